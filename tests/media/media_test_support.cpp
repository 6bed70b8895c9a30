/*
 * Builds the H.264 input for the media tests and holds the small helpers they share. EncodeH264
 * draws a moving pattern and runs it through libx264, or loads a recorded stream when that encoder
 * is absent. ParameterSetsOf then cuts the headers out of such a packet, and TagOf makes the tags
 * that tests compare bit for bit.
 */
#include "tests/media/media_test_support.h"

#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "tests/support/diagnostics.h"
#include "tests/support/recorded_stream.h"
#include "tests/support/test_environment.h"

namespace media_test {
namespace {

// Diagnostics go to a throw-away settings folder, never the real home.
test_support::ScopedFolderVariable config_home("XDG_CONFIG_HOME", "zelvo-media-test");

}  // namespace

std::vector<Packet> EncodeH264(int width, int height, int frames) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    return test_support::RecordedAccessUnits(std::string(ZELVO_RECORDED_STREAMS) + "/moving_" +
                                                 std::to_string(width) + "x" + std::to_string(height) + ".h264",
                                             static_cast<size_t>(frames));
  }
  AVCodecContext* encoder = avcodec_alloc_context3(codec);
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->time_base = AVRational{1, 30};
  // A keyframe interval as long as the stream keeps later pictures dependent on the first one.
  encoder->gop_size = frames;
  encoder->max_b_frames = 0;
  av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
  av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(encoder, codec, nullptr) != 0) throw std::runtime_error("libx264 open failed");

  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::vector<Packet> out;
  // Stops on any nonzero result: the encoder wants another frame or, after the flush, has nothing
  // left.
  auto drain = [&] {
    while (avcodec_receive_packet(encoder, packet) == 0) {
      out.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the buffer it was last sent; this gives the frame
    // its own copy before the pixels change.
    av_frame_make_writable(frame);
    for (int plane = 0; plane < 3; ++plane) {
      const int h = plane ? height / 2 : height;
      const int w = plane ? width / 2 : width;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // Values wrap at 256: luma at x=200, y=100, i=2 is 306, stored as 50.
          frame->data[plane][y * frame->linesize[plane] + x] =
              static_cast<uint8_t>(plane ? 128 + y - i : x + y + 3 * i);
        }
      }
    }
    frame->pts = i;
    avcodec_send_frame(encoder, frame);
    drain();
  }
  // A null frame starts the flush, so packets still held inside come out.
  avcodec_send_frame(encoder, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&encoder);
  return out;
}

Packet ParameterSetsOf(const Packet& unit) {
  // Annex B: units start after 00 00 01; the type is the low five bits of the next byte.
  std::vector<size_t> starts;
  // The bound guarantees that a type byte follows each start code recorded.
  for (size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
  }
  Packet out;
  for (size_t n = 0; n < starts.size(); ++n) {
    // Stepping back 3 removes the next start code; if that code has four bytes, its leading zero
    // stays at the end of this unit.
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
    const int type = unit[starts[n]] & 0x1F;
    if (type != 7 && type != 8) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin() + static_cast<long>(starts[n]),
               unit.begin() + static_cast<long>(end));
  }
  return out;
}

FrameTag TagOf(float value) {
  FrameTag tag;
  // Copies the bit pattern, not the number: 1.0f gives 0x3F800000.
  std::memcpy(&tag.bits, &value, sizeof tag.bits);
  return tag;
}

std::string TakeDiagnostic() { return test_support::TakeDiagnostic(); }

void RecordingListener::ReadSize(const AVFrame* picture, int* width, int* height) {
  *width = picture->width;
  *height = picture->height;
}

}  // namespace media_test

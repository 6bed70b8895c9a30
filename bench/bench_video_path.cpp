// End-to-end video path: from a VideoData message entering PhoneSession::OnMessage to its
// picture standing ready in the virtual camera channel, next to FFmpeg's own decode plus one
// sws_scale of the same H.264 stream, in the same run.
//
//   bench_video_path [frames per size, default 120] [passes, default 3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "bench/ffmpeg_floor.h"
#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "platform/clock.h"
#include "platform/shared_objects.h"
#include "tests/support/fake_transport.h"
#include "tests/support/null_host_events.h"
#include "tests/support/test_environment.h"
#include "tools/phone_simulator/camera_picture.h"

namespace {

// Encodes a drawn picture sequence to H.264 in memory and times the same packets through two
// paths, FfmpegFloor and a CameraInstance that fills a shared-memory channel. RunEngine plays both
// phone and camera source on one thread: it sends a message, sleeps until the picture with the
// matching time tag is ready, and frees the buffer before sending the next. Both paths return
// seconds per picture, which main gathers over the passes and Summarise turns into milliseconds.
constexpr uint32_t kSlot = 3;
// Applies to one packet, not to the run; past it the picture counts as lost.
constexpr double kWaitLimitSeconds = 5.0;

using Packet = std::vector<uint8_t>;

// The simulator's camera-like picture, encoded the way a phone would: H.264, no B-frames.
std::vector<Packet> EncodeStream(int w, int h, int frames) {
  // Comes back empty when the encoder is missing or does not open, which main takes as a reason to
  // stop.
  std::vector<Packet> packets;
  sim::CameraPicture camera;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return packets;
  AVCodecContext* enc = avcodec_alloc_context3(codec);
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 30};
  enc->framerate = {30, 1};
  enc->gop_size = 60;
  enc->max_b_frames = 0;
  // 0.16 bit per pixel: 4,423,680 bit/s at 1280x720 and 9,953,280 at 1920x1080, both at 30 fps.
  enc->bit_rate = static_cast<int64_t>(w) * h * 30 * 16 / 100;  // about what phones send
  // Private libx264 options, which must be set before avcodec_open2. zerolatency turns off
  // lookahead, so packets are not held back behind later frames.
  av_opt_set(enc->priv_data, "preset", "veryfast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(enc, codec, nullptr) != 0) {
    avcodec_free_context(&enc);
    return packets;
  }
  AVFrame* frame = av_frame_alloc();
  frame->width = w;
  frame->height = h;
  frame->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  // Stops when the encoder wants more input or has ended, as both return non-zero. The bytes are
  // copied because av_packet_unref gives up the packet's buffer.
  auto drain = [&] {
    while (avcodec_receive_packet(enc, packet) == 0) {
      packets.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  };
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the last picture; drawing into a shared buffer
    // would change what it encodes.
    av_frame_make_writable(frame);
    camera.Draw(i / 30.0, w, h, frame->data[0], frame->linesize[0], frame->data[1],
                frame->linesize[1], frame->data[2], frame->linesize[2]);
    frame->pts = i;
    if (avcodec_send_frame(enc, frame) == 0) drain();
  }
  // A null frame marks the end of input, so the second drain collects whatever the encoder still
  // holds.
  avcodec_send_frame(enc, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
  return packets;
}

struct Stats {
  double mean_ms = 0, median_ms = 0, p95_ms = 0;
  size_t count = 0;
};

// Takes a copy because it sorts. With 360 samples the median is index 180 and p95 index 342. No
// samples gives zeros, so callers must check count before dividing.
Stats Summarise(std::vector<double> seconds) {
  Stats s;
  s.count = seconds.size();
  if (seconds.empty()) return s;
  std::sort(seconds.begin(), seconds.end());
  s.mean_ms = 1000.0 * std::accumulate(seconds.begin(), seconds.end(), 0.0) / seconds.size();
  s.median_ms = 1000.0 * seconds[seconds.size() / 2];
  s.p95_ms = 1000.0 * seconds[std::min(seconds.size() - 1, seconds.size() * 95 / 100)];
  return s;
}

// FFmpeg alone: decode (same threading as the engine's decoder) and one conversion into a
// preallocated buffer of the output's size and format.
std::vector<double> RunFfmpeg(const std::vector<Packet>& packets, int w, int h, int passes) {
  std::vector<double> times;
  bench::FfmpegFloor floor;
  if (!floor.Open(w, h, kOutputRgb24)) return times;
  for (int pass = 0; pass < passes; ++pass) {
    for (const Packet& p : packets) {
      const double took = floor.Run(p);
      // Only positive times become samples, so a packet without one does not pull the mean down.
      if (took > 0) times.push_back(took);
    }
  }
  return times;
}

// Stop() runs while the object is still a BenchInstance; from the base destructor a virtual call
// would no longer reach the ReportStatus defined here.
class BenchInstance : public CameraInstance {
 public:
  explicit BenchInstance(HostEvents* host) : CameraInstance(4, kSlot, host) {}
  ~BenchInstance() override { Stop(); }  // before the derived part goes
  void ReportStatus(const PhoneId&, int32_t) override {}
};

// The engine: messages into OnMessage, a consumer that sleeps on the frame event and then
// reads the ready flags, as a camera source does (a spinning consumer would steal a core).
std::vector<double> RunEngine(const std::vector<Packet>& packets, int w, int h, int passes) {
  std::vector<double> times;
  auto channel = platform::SharedMemory::Create(channel::kChannelNames[kSlot], channel::kChannelBytes);
  if (!channel) {
    std::fprintf(stderr, "cannot create the channel\n");
    return times;
  }
  uint8_t* base = channel->data();
  msg::WriteU32(base + channel::kVersionOffset, channel::kChannelVersion);
  {
    test_support::NullHostEvents host;
    test_support::NullTransport transport;
    BenchInstance instance(&host);
    if (instance.Open() != 0) {
      std::fprintf(stderr, "cannot open the output\n");
      return times;
    }
    // Same size and format as the FfmpegFloor run, so both sides convert to the same kind of
    // picture.
    instance.output()->ApplyFormat(30.0f, w, h, kOutputRgb24);
    std::vector<uint8_t> hello(12);
    msg::WriteHeader(hello.data(), 12, msg::kHello);
    // Must precede the video messages: the check below expects a decoder once the hello has been
    // handled.
    instance.OnMessage(&transport, hello.data(), hello.size());
    if (!instance.has_decoder()) {
      std::fprintf(stderr, "no decoder\n");
      return times;
    }

    auto frame_event = platform::NamedEvent::Create(channel::kFrameEventNames[kSlot]);
    if (!frame_event) {
      std::fprintf(stderr, "cannot open the frame event\n");
      return times;
    }

    std::vector<uint8_t> message(msg::kMaxMessageLength);
    // A different whole number for each message, carried through to the buffer's time field. Whole
    // floats this small are exact, so comparing with == is sound.
    float tag = 1.0f;
    size_t lost = 0;
    for (int pass = 0; pass < passes; ++pass) {
      for (const Packet& p : packets) {
        // The picture data starts at byte 8, after a 4-byte header and the 4-byte tag, so a
        // 1000-byte packet makes a 1008-byte message. The total must fit in kMaxMessageLength.
        const uint32_t length = static_cast<uint32_t>(p.size() + 8);
        msg::WriteHeader(message.data(), length, msg::kVideoData);
        msg::WriteF32(&message[4], tag);
        std::memcpy(&message[8], p.data(), p.size());

        // Clears any signal left from the previous picture before the clock starts.
        frame_event->Reset();
        const double t0 = MonotonicSeconds();
        instance.OnMessage(&transport, message.data(), length);
        bool seen = false;
        while (!seen && MonotonicSeconds() - t0 < kWaitLimitSeconds) {
          frame_event->Wait(100);
          // Reset before the flags are read: a signal that arrives during the scan then stays set
          // and ends the next Wait at once. Resetting after the scan could wipe it out.
          frame_event->Reset();
          for (int i = 0; i < 2 && !seen; ++i) {
            FrameBufferView b = instance.output()->buffer(i);
            if (b.ready() == 1 && b.time() == tag) {
              times.push_back(MonotonicSeconds() - t0);
              b.set_ready(0);  // consumed
              seen = true;
            }
          }
        }
        // Lost pictures add no sample. The tag moves on regardless, so a late picture is not
        // mistaken for the next one.
        if (!seen) ++lost;
        tag += 1.0f;
      }
    }
    if (lost != 0) std::fprintf(stderr, "%zu pictures never reached the channel\n", lost);
  }
  // The instance was destroyed with the inner block, so nothing of it still uses the mapping.
  // Removing the names lets the next pass start from new objects.
  channel.reset();
  platform::RemoveSharedObject(channel::kChannelNames[kSlot]);
  platform::RemoveSharedObject(channel::kFrameEventNames[kSlot]);
  platform::RemoveSharedObject(channel::kFormatLockNames[kSlot]);
  return times;
}

void Print(const char* label, const Stats& s) {
  std::printf("  %-34s n=%4zu  mean %7.3f ms  median %7.3f ms  p95 %7.3f ms\n", label, s.count,
              s.mean_ms, s.median_ms, s.p95_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, which max raises to 1. The defaults give up to 120
  // * 3 = 360 samples per side.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 120;
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  test_support::UsePrivateObjectNamespace("bench");
  av_log_set_level(AV_LOG_ERROR);

  struct Size {
    const char* name;
    int w, h;
  };
  int status = 0;
  for (const Size& size : {Size{"720p", 1280, 720}, Size{"1080p", 1920, 1080}}) {
    const std::vector<Packet> packets = EncodeStream(size.w, size.h, frames);
    if (packets.empty()) {
      std::fprintf(stderr, "libx264 is not available\n");
      return 1;
    }
    size_t bytes = 0;
    for (const Packet& p : packets) bytes += p.size();
    std::printf("%s H.264, %zu packets, %.1f KiB average, output %dx%d RGB24, %d passes\n",
                size.name, packets.size(), bytes / 1024.0 / packets.size(), size.w, size.h,
                passes);
    // Passes alternate so that load from other processes hits both sides alike.
    std::vector<double> ffmpeg_times, engine_times;
    for (int pass = 0; pass < passes; ++pass) {
      // One pass per call, so each engine pass gets a new instance and begins at the stream's
      // first packet.
      const std::vector<double> f = RunFfmpeg(packets, size.w, size.h, 1);
      const std::vector<double> e = RunEngine(packets, size.w, size.h, 1);
      ffmpeg_times.insert(ffmpeg_times.end(), f.begin(), f.end());
      engine_times.insert(engine_times.end(), e.begin(), e.end());
    }
    const Stats ffmpeg = Summarise(ffmpeg_times);
    const Stats engine = Summarise(engine_times);
    Print("FFmpeg decode + sws_scale", ffmpeg);
    Print("engine OnMessage -> channel ready", engine);
    // A side without samples has means of zero, so the ratio is skipped; the other size still
    // runs, but the exit status stays 1.
    if (ffmpeg.count == 0 || engine.count == 0) {
      status = 1;
      continue;
    }
    std::printf("  ratio engine / FFmpeg: mean %.2f, median %.2f\n",
                engine.mean_ms / ffmpeg.mean_ms, engine.median_ms / ffmpeg.median_ms);
  }
  return status;
}

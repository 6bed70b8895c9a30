// Which capture format to ask the phone for, the decoder start at Hello, and the formats
// advertised to the camera source.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "engine/base/host_events.h"
#include "engine/core/camera_instance.h"
#include "engine/base/message_protocol.h"
#include "engine/media/video_decoder.h"
#include "engine/output/camera_output.h"
#include "engine/transport/transport.h"

namespace {

constexpr VideoFormat kDefaultFormat{640, 480, 30.0f};
constexpr int kFormatLockWaitMs = 1000;
constexpr uint32_t kCodecH264 = 1;
constexpr uint32_t kCodecHevc = 2;

//   Hello:  0 header | 4 unused(2) | 6 flags | 7 unused | 8 count u32 | 12 count x {w, h, rate}
constexpr size_t kHelloFlagsOffset = 6;
constexpr size_t kHelloCountOffset = 8;
constexpr size_t kHelloFormatsOffset = 12;
constexpr size_t kVideoFormatBytes = 12;

struct Size {
  uint32_t width, height;
};

// Index 1 to 10 of the host's format list.
constexpr Size kFormatTable[10] = {{640, 360},   {640, 480},   {960, 540},  {1280, 720},
                                   {1280, 960},  {1920, 1080}, {2560, 1440}, {3840, 2160},
                                   {720, 1280},  {1080, 1920}};

bool IsTableIndex(int index) { return index >= 1 && index <= 10; }

uint32_t PixelCount(const VideoFormat& f) { return f.width * f.height; }  // wraps like the phone's u32

bool AspectWithin(const VideoFormat& f, double aspect, double tolerance) {
  if (f.height == 0) return false;
  return std::fabs(static_cast<double>(f.width) / f.height - aspect) <= tolerance;
}

VideoFormat PickFormat(const std::vector<VideoFormat>& formats, int64_t W, int64_t H,
                       float output_rate) {
  const double aspect = H == 0 ? 1.33 : static_cast<double>(W) / static_cast<double>(H);
  const VideoFormat* found = nullptr;
  for (double t = 0.01; t < 0.5 && found == nullptr; t += 0.05) {
    for (const VideoFormat& f : formats) {
      if (f.width >= W && f.height >= H && AspectWithin(f, aspect, t)) {
        found = &f;
        break;
      }
    }
    if (found != nullptr) break;
    for (const VideoFormat& f : formats) {
      if (AspectWithin(f, aspect, t) && (found == nullptr || PixelCount(f) > PixelCount(*found))) {
        found = &f;
      }
    }
  }

  VideoFormat result = kDefaultFormat;
  if (found != nullptr) {
    result = *found;
  } else {
    for (const VideoFormat& f : formats) {
      if (std::llabs(int64_t{f.width} - W) < std::llabs(int64_t{result.width} - W)) result = f;
    }
  }

  for (const VideoFormat& f : formats) {
    if (f.width == result.width && f.height == result.height &&
        std::fabs(f.frame_rate - output_rate) < 0.5f) {
      return f;
    }
  }
  return result;
}

uint32_t CodecOf(const VideoDecoder& decoder) {
  return decoder.codec_id() == VideoDecoder::kCodecHevc ? kCodecHevc : kCodecH264;
}

}  // namespace

const char* CameraInstance::FormatListText(bool with_portrait) {
  static constexpr const char* kLandscape =
      "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/2560 x 1440/"
      "3840 x 2160";
  static constexpr const char* kWithPortrait =
      "Automatic/640 x 360/640 x 480/960 x 540/1280 x 720/1280 x 960/1920 x 1080/2560 x 1440/"
      "3840 x 2160/Portrait formats:/720 x 1280/1080 x 1920";
  return with_portrait ? kWithPortrait : kLandscape;
}

// The phone must hear the format request and the in-use value 0 before anything else the
// instance has to say, however long the host takes over its format list. So the transport
// becomes the sending transport only once both went out; until then the worker and the host's
// commands have no sender and send nothing.
void CameraInstance::OnHello(Transport* transport, const uint8_t* message, size_t length) {
  set_sending_transport(nullptr);

  // The count comes from the phone: take only the records the message really holds.
  std::vector<VideoFormat> formats;
  if (length >= kHelloFormatsOffset) {
    const size_t fitting = (length - kHelloFormatsOffset) / kVideoFormatBytes;
    const size_t count = std::min<size_t>(msg::ReadU32(message + kHelloCountOffset), fitting);
    formats.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = message + kHelloFormatsOffset + i * kVideoFormatBytes;
      formats.push_back({msg::ReadU32(p), msg::ReadU32(p + 4), msg::ReadF32(p + 8)});
    }
  }
  if (formats.empty()) formats.push_back(kDefaultFormat);
  std::sort(formats.begin(), formats.end(), [](const VideoFormat& a, const VideoFormat& b) {
    return PixelCount(a) < PixelCount(b);
  });
  const bool any_portrait = std::any_of(formats.begin(), formats.end(),
                                        [](const VideoFormat& f) { return f.width < f.height; });
  const bool hevc = length > kHelloFlagsOffset && (message[kHelloFlagsOffset] & 1) != 0;
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    supported_formats_ = std::move(formats);
  }

  const bool portrait = any_portrait && output_ && output_->has_channel() &&
                        output_->channel_revision() != 0;
  const int index = host_events_ ? host_events_->ReportFormatList(FormatListText(portrait)) : 0;
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    format_index_ = index;
  }
  const VideoFormat current = ChooseCaptureFormat();
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    current_format_ = current;
  }

  // The old decode thread is joined without the decoder lock: it may be inside the host's
  // video-size callback, and the host may call ESetVideoFormat from there.
  std::unique_ptr<VideoDecoder> decoder;
  {
    std::lock_guard<std::mutex> lock(decoder_lock_);
    decoder = std::move(decoder_);
  }
  if (decoder) decoder->Shutdown();
  frame_pool_.Reset();
  decoder = VideoDecoder::Create(&frame_pool_, this, hevc);
  if (!decoder) decoder = VideoDecoder::Create(&frame_pool_, this, false);
  const uint32_t codec = decoder ? CodecOf(*decoder) : 0;
  {
    std::lock_guard<std::mutex> lock(decoder_lock_);
    std::swap(decoder_, decoder);
  }
  if (decoder) decoder->Shutdown();  // one another Hello started meanwhile

  if (codec != 0) transport->Send(msg::FormatRequest(codec, current));
  transport->Send(msg::InstanceInfo(static_cast<uint32_t>(count_), index_, 0));
  PublishSender(transport);

  if (output_) {
    output_->ReopenMicrophoneIfLost();
    output_->video_active = true;
    output_->Clear();
  }
}

VideoFormat CameraInstance::ChooseCaptureFormat() {
  int64_t W = 640;
  int64_t H = 360;
  float output_rate = 30.0f;
  if (output_) {
    output_rate = output_->frame_rate();
    if (output_->IsInUse()) {
      W = output_->width();
      H = std::llabs(int64_t{output_->height()});
    } else if (preview_flag()) {
      W = 1280;
      H = 720;
    }
  } else if (preview_flag()) {
    W = 1280;
    H = 720;
  }

  std::lock_guard<std::mutex> lock(format_lock_);
  if (IsTableIndex(format_index_)) {
    W = kFormatTable[format_index_ - 1].width;
    H = kFormatTable[format_index_ - 1].height;
  }
  return PickFormat(supported_formats_, W, H, output_rate);
}

void CameraInstance::SetVideoFormat(int format_index) {
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    format_index_ = format_index;
  }

  if (output_) {
    CameraOutput::AdvertisedFormat list[2];
    int count = 0;
    if (IsTableIndex(format_index) && output_->has_channel() && output_->channel_revision() != 0) {
      const Size& size = kFormatTable[format_index - 1];
      list[0] = {size.width, size.height, 30.0f};
      list[1] = {size.width, size.height, 60.06f};
      count = 2;
    }
    // Without the lock the camera source may be reading the table: leave it alone.
    if (output_->LockFormat(kFormatLockWaitMs)) {
      if (output_->has_channel()) output_->WriteAdvertisedFormats(list, count);
      output_->UnlockFormat();
    }
  }

  const VideoFormat current = ChooseCaptureFormat();
  {
    std::lock_guard<std::mutex> lock(format_lock_);
    current_format_ = current;
  }

  uint32_t codec = 0;
  {
    std::lock_guard<std::mutex> lock(decoder_lock_);
    if (decoder_) codec = CodecOf(*decoder_);
  }
  if (codec != 0 && sending_transport() != nullptr) {
    SendToPhone(msg::FormatRequest(codec, current));
  }
}

int CameraInstance::format_index() const {
  std::lock_guard<std::mutex> lock(format_lock_);
  return format_index_;
}

VideoFormat CameraInstance::current_format() const {
  std::lock_guard<std::mutex> lock(format_lock_);
  return current_format_;
}

std::vector<VideoFormat> CameraInstance::supported_formats() const {
  std::lock_guard<std::mutex> lock(format_lock_);
  return supported_formats_;
}

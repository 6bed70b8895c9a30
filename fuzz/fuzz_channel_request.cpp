// Plays a camera source whose side of the channel holds arbitrary values: the requested size,
// rate and format, the consumer state, reader fields and revision, and the buffers' ready and
// time fields. The engine's output reads them, applies what it accepts, and the present step
// converts a decoded picture into the channel in the applied format.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/media/frame_pool.h"
#include "engine/output/camera_output.h"
#include "engine/output/channel_layout.h"
#include "engine/output/output_listener.h"
#include "engine/output/present_step.h"
#include "platform/shared_objects.h"

namespace {

// The source-written words, in the order the input fills them.
constexpr size_t kFields[] = {
    channel::kRequestedWidthOffset,
    channel::kRequestedHeightOffset,
    channel::kRequestedRateOffset,
    channel::kRequestedFormatOffset,
    channel::kRevisionOffset,
    channel::kActiveFlagOffset,
    channel::kStateByteOffset,
    channel::kReaderActiveOffset,
    channel::kReaderValueOffset,
    channel::kFrameBuffer0Offset + channel::kReadyOffset,
    channel::kFrameBuffer0Offset + channel::kTimeOffset,
    channel::kFrameBuffer1Offset + channel::kReadyOffset,
    channel::kFrameBuffer1Offset + channel::kTimeOffset,
};

class IgnoringListener : public OutputListener {
 public:
  void OnReaderValue(uint32_t) override {}
  void OnReaderActive(bool) override {}
};

std::unique_ptr<platform::SharedMemory> g_channel;
IgnoringListener g_listener;
CameraOutput* g_output = nullptr;
FramePool* g_pool = nullptr;
PresentStep* g_present = nullptr;

void RemoveObjects() {
  platform::RemoveSharedObject(channel::kChannelNames[0]);
  platform::RemoveSharedObject(channel::kFrameEventNames[0]);
  platform::RemoveSharedObject(channel::kFormatLockNames[0]);
}

// A small decoded picture in the pool, as the decoder leaves it.
void DecodedPicture(uint8_t shade) {
  AVFrame* picture = g_pool->Acquire();
  if (picture == nullptr) abort();
  if (picture->data[0] == nullptr) {
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = 64;
    picture->height = 48;
    if (av_frame_get_buffer(picture, 0) != 0) abort();
  }
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? picture->height : picture->height / 2;
    std::memset(picture->data[plane], shade, static_cast<size_t>(picture->linesize[plane]) * rows);
  }
  g_pool->MarkReady(picture, FrameTag{});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A namespace of our own, so that no real source or engine sees these objects.
  static std::string space = "fuzz" + std::to_string(getpid());
  setenv("ZELVO_OBJECT_NAMESPACE", space.c_str(), 1);
  static char settings[] = "/tmp/zelvo-fuzz-XXXXXX";
  static char devices[] = "/tmp/zelvo-fuzz-XXXXXX";
  if (mkdtemp(settings) == nullptr || mkdtemp(devices) == nullptr) abort();
  setenv("XDG_CONFIG_HOME", settings, 1);
  setenv("ZELVO_DEVICE_DIR", devices, 1);

  bool created = false;
  g_channel = platform::SharedMemory::Create(channel::kChannelNames[0], channel::kChannelBytes,
                                             &created);
  if (!g_channel) abort();
  std::atexit(RemoveObjects);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(g_channel->data() + channel::kVersionOffset))
      .store(channel::kChannelVersion, std::memory_order_release);

  g_output = new CameraOutput(0, &g_listener);
  if (g_output->Open() != CameraOutput::kOk || !g_output->has_channel()) abort();
  g_output->video_active = true;
  g_pool = new FramePool();
  g_present = new PresentStep();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t* view = g_channel->data();
  for (size_t offset : kFields) {
    uint8_t word[4] = {};
    const size_t n = size < 4 ? size : 4;
    std::memcpy(word, data, n);
    data += n;
    size -= n;
    std::memcpy(view + offset, word, offset == channel::kStateByteOffset ? 1 : 4);
  }
  g_output->PumpOnce();
  DecodedPicture(size > 0 ? data[0] : 0x80);
  PresentStep::Timing timing;
  g_present->Present(false, *g_pool, *g_output, false, nullptr, timing);
  return 0;
}

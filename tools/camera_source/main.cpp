// camera_source: a reference virtual-camera source. It creates the channel of one slot, asks
// the engine for a size and format, reads the pictures by their ready flags and saves them.
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"
#include "platform/clock.h"
#include "platform/shared_objects.h"
#include "tools/camera_source/frame_writer.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

struct Options {
  uint32_t slot = 0;
  uint32_t revision = 2;
  PictureFormat request{640, 360, kOutputYuy2};
  float fps = 30.0f;
  bool streaming = true;
  uint32_t reader_value = 0;
  uint32_t reader_active = 0;
  uint64_t frames = 0;      // 0: no limit
  double seconds = 10.0;    // 0: no limit
  uint64_t switch_after = 0;
  int32_t switch_width = 0, switch_height = 0;
  std::string png, first_png, raw, y4m;
  bool per_frame = false;
};

void Usage() {
  std::fprintf(stderr,
      "usage: camera_source [--slot N] [--revision R] [--size WxH] [--fps F]\n"
      "         [--format rgb24|yuy2|i420|argb32] [--idle] [--reader-value V] [--reader-active A]\n"
      "         [--frames N] [--seconds T] [--switch-after N WxH]\n"
      "         [--png FILE] [--first-png FILE] [--raw FILE] [--y4m FILE] [--per-frame]\n");
}

bool ParseSize(const char* text, int32_t* w, int32_t* h) {
  return text && std::sscanf(text, "%dx%d", w, h) == 2;
}

bool ParseFormat(const std::string& text, uint32_t* format) {
  static const char* const kNames[] = {"rgb24", "yuy2", "i420", "argb32"};
  for (uint32_t i = 0; i < 4; ++i) {
    if (text == kNames[i] || text == std::to_string(i)) {
      *format = i;
      return true;
    }
  }
  return false;
}

const char* FormatName(uint32_t format) {
  static const char* const kNames[] = {"rgb24", "yuy2", "i420", "argb32"};
  return format < 4 ? kNames[format] : "?";
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--idle") { o->streaming = false; continue; }
    if (a == "--per-frame") { o->per_frame = true; continue; }
    if (a == "--switch-after") {
      const char* n = next();
      if (!n || !ParseSize(next(), &o->switch_width, &o->switch_height)) return false;
      o->switch_after = std::strtoull(n, nullptr, 10);
      continue;
    }
    if (!(v = next())) return false;
    if (a == "--slot") o->slot = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--revision") o->revision = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    else if (a == "--size") { if (!ParseSize(v, &o->request.width, &o->request.height)) return false; }
    else if (a == "--fps") o->fps = std::strtof(v, nullptr);
    else if (a == "--format") { if (!ParseFormat(v, &o->request.format)) return false; }
    else if (a == "--reader-value") o->reader_value = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--reader-active") o->reader_active = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--frames") o->frames = std::strtoull(v, nullptr, 10);
    else if (a == "--seconds") o->seconds = std::strtod(v, nullptr);
    else if (a == "--png") o->png = v;
    else if (a == "--first-png") o->first_png = v;
    else if (a == "--raw") o->raw = v;
    else if (a == "--y4m") o->y4m = v;
    else return false;
  }
  return o->slot < 4;
}

std::atomic_ref<uint32_t> Word(uint8_t* view, size_t offset) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view + offset));
}

uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

float BitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

void WriteRequest(uint8_t* view, const PictureFormat& f, float fps) {
  Word(view, channel::kRequestedHeightOffset).store(static_cast<uint32_t>(f.height));
  Word(view, channel::kRequestedRateOffset).store(FloatBits(fps));
  Word(view, channel::kRequestedFormatOffset).store(f.format);
  Word(view, channel::kRequestedWidthOffset).store(static_cast<uint32_t>(f.width), std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  const std::string name = channel::kChannelNames[o.slot];
  bool created = false;
  int error = 0;
  auto memory = platform::SharedMemory::Create(name, channel::kChannelBytes, &created, &error);
  if (!memory) {
    std::fprintf(stderr, "camera_source: cannot create the channel %s: %s\n",
                 platform::SharedObjectName(name).c_str(), std::strerror(error));
    return 1;
  }
  if (!created) std::fprintf(stderr, "camera_source: reusing an existing channel\n");
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  auto frame_event = platform::NamedEvent::Create(channel::kFrameEventNames[o.slot]);

  uint8_t* view = memory->data();
  // Everything but the version first, so an engine that sees version 6 sees a whole channel.
  Word(view, channel::kVersionOffset).store(0);
  Word(view, channel::kRevisionOffset).store(o.revision);
  Word(view, channel::kReaderValueOffset).store(o.reader_value);
  Word(view, channel::kReaderActiveOffset).store(o.reader_active);
  WriteRequest(view, o.request, o.fps);
  if (o.revision < 2) {
    Word(view, channel::kActiveFlagOffset).store(o.streaming ? 1 : 0);
  } else {
    std::atomic_ref<uint8_t>(view[channel::kStateByteOffset]).store(o.streaming ? 2 : 0);
  }
  Word(view, channel::kVersionOffset).store(channel::kChannelVersion, std::memory_order_release);
  std::printf("channel %s slot %u revision %u request %dx%d %s %.2f fps\n",
              platform::SharedObjectName(name).c_str(), o.slot, o.revision, o.request.width,
              o.request.height, FormatName(o.request.format), o.fps);
  std::fflush(stdout);

  FILE* raw = o.raw.empty() ? nullptr : std::fopen(o.raw.c_str(), "wb");
  if (!o.raw.empty() && !raw) std::fprintf(stderr, "camera_source: cannot write %s\n", o.raw.c_str());
  FrameWriter writer;
  std::vector<uint8_t> picture(channel::kPixelBytes);
  PictureFormat current = o.request;
  PictureFormat last_format{};
  bool have_picture = false;
  uint64_t frames = 0;
  const double start = MonotonicSeconds();
  double first_time = 0, last_time = 0;

  while (!stop_requested) {
    const double now = MonotonicSeconds();
    if (o.seconds > 0 && now - start >= o.seconds) break;
    if (o.frames && frames >= o.frames) break;
    if (frame_event) {
      frame_event->Wait(10);
      frame_event->Reset();
    } else {
      platform::SleepMilliseconds(10);
    }
    // Take ready buffers oldest first.
    uint8_t* buffers[2] = {view + channel::kFrameBuffer0Offset, view + channel::kFrameBuffer1Offset};
    const bool ready0 = Word(buffers[0], channel::kReadyOffset).load(std::memory_order_acquire) == 1;
    const bool ready1 = Word(buffers[1], channel::kReadyOffset).load(std::memory_order_acquire) == 1;
    float times[2] = {BitsFloat(Word(buffers[0], channel::kTimeOffset).load()),
                      BitsFloat(Word(buffers[1], channel::kTimeOffset).load())};
    int order[2] = {0, 1};
    if (times[1] < times[0]) std::swap(order[0], order[1]);
    for (int k = 0; k < 2; ++k) {
      const int i = order[k];
      if (!(i == 0 ? ready0 : ready1)) continue;
      uint8_t* b = buffers[i];
      const size_t expected = std::min(current.Bytes(), channel::kPixelBytes);
      const uint32_t size = Word(b, channel::kSizeOffset).load();
      // The size field tells pictures of an earlier request apart: the engine writes the
      // whole picture size (only ARGB32 pictures may be smaller, fitted into the frame), or 0
      // for frames that do not set it.
      const bool usable = size == 0 || size == expected ||
                          (current.format == kOutputArgb32 && size < expected);
      if (usable) std::memcpy(picture.data(), b, expected);
      Word(b, channel::kReadyOffset).store(0, std::memory_order_release);
      if (!usable) continue;
      ++frames;
      last_time = MonotonicSeconds();
      if (frames == 1) first_time = last_time;
      have_picture = true;
      last_format = current;
      if (o.per_frame) {
        std::printf("frame %llu %dx%d %s time %.3f size %u\n", static_cast<unsigned long long>(frames),
                    current.width, current.height, FormatName(current.format), times[i], size);
        std::fflush(stdout);
      }
      if (frames == 1 && !o.first_png.empty()) writer.WritePng(o.first_png, picture.data(), current);
      if (raw) std::fwrite(picture.data(), 1, expected, raw);
      if (!o.y4m.empty()) writer.AppendY4m(o.y4m, picture.data(), current, o.fps);
      if (o.switch_after && frames == o.switch_after) {
        current.width = o.switch_width;
        current.height = o.switch_height;
        WriteRequest(view, current, o.fps);
        std::printf("switch %dx%d\n", current.width, current.height);
        std::fflush(stdout);
      }
    }
  }

  if (have_picture && !o.png.empty()) writer.WritePng(o.png, picture.data(), last_format);
  if (raw) std::fclose(raw);
  const double span = last_time - first_time;
  std::printf("frames %llu fps %.2f size %dx%d %s attached %d\n",
              static_cast<unsigned long long>(frames), frames > 1 && span > 0 ? (frames - 1) / span : 0.0,
              last_format.width, last_format.height, FormatName(last_format.format),
              view[channel::kAttachedByteOffset]);
  memory.reset();
  platform::RemoveSharedObject(name);
  return o.frames && frames < o.frames ? 3 : 0;
}

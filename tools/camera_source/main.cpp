// camera_source: a reference virtual-camera source. It creates the channel of one slot, asks
// the engine for a size and format, reads the pictures by their ready flags and saves them.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"
#include "platform/clock.h"
#include "tools/camera_source/frame_writer.h"
#include "tools/source_channel/source_channel.h"

namespace {

double WallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A signal can interrupt main anywhere, so the handler does nothing but set this flag, using a
// type the language lets a handler write. The loop then ends normally, and the last PNG, the
// summary and the release of the channel still happen after Ctrl+C.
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
  bool stamps = false;
  std::string stop_file;
};

void Usage() {
  std::fprintf(stderr,
      "usage: camera_source [--slot N] [--revision R] [--size WxH] [--fps F]\n"
      "         [--format rgb24|yuy2|i420|argb32] [--idle] [--reader-value V] [--reader-active A]\n"
      "         [--frames N] [--seconds T] [--switch-after N WxH]\n"
      "         [--png FILE] [--first-png FILE] [--raw FILE] [--y4m FILE] [--per-frame]\n"
      "         [--stamps] [--stop-file FILE]\n");
}

// Null counts as a failure, so ParseArgs can pass in next() unchecked when the arguments have run
// out. Text after the height is ignored, and a failed parse may already have written the width.
bool ParseSize(const char* text, int32_t* w, int32_t* h) {
  return text && std::sscanf(text, "%dx%d", w, h) == 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--idle") { o->streaming = false; continue; }
    if (a == "--per-frame") { o->per_frame = true; continue; }
    if (a == "--stamps") { o->stamps = true; continue; }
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
    else if (a == "--format") { if (!ParseFormatName(v, &o->request.format)) return false; }
    else if (a == "--reader-value") o->reader_value = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--reader-active") o->reader_active = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    else if (a == "--frames") o->frames = std::strtoull(v, nullptr, 10);
    else if (a == "--seconds") o->seconds = std::strtod(v, nullptr);
    else if (a == "--png") o->png = v;
    else if (a == "--first-png") o->first_png = v;
    else if (a == "--raw") o->raw = v;
    else if (a == "--y4m") o->y4m = v;
    else if (a == "--stop-file") o->stop_file = v;
    else return false;
  }
  return o->slot < 4;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  SourceChannel::Settings settings;
  settings.revision = o.revision;
  settings.reader_value = o.reader_value;
  settings.reader_active = o.reader_active;
  settings.request = o.request;
  settings.fps = o.fps;
  settings.streaming = o.streaming;
  std::string error;
  auto source = SourceChannel::Open(o.slot, settings, &error);
  if (!source) {
    std::fprintf(stderr, "camera_source: %s\n", error.c_str());
    return 1;
  }
  if (source->reused()) std::fprintf(stderr, "camera_source: reusing an existing channel\n");
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("channel %s slot %u revision %u request %dx%d %s %.2f fps\n",
              source->object_name().c_str(), o.slot, o.revision, o.request.width,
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
  double next_stop_check = start;
  double first_time = 0, last_time = 0;

  while (!stop_requested) {
    const double now = MonotonicSeconds();
    if (o.seconds > 0 && now - start >= o.seconds) break;
    if (o.frames && frames >= o.frames) break;
    // Looked for ten times a second, away from the path of each picture.
    if (!o.stop_file.empty() && now >= next_stop_check) {
      next_stop_check = now + 0.1;
      std::error_code no_file;
      if (std::filesystem::exists(o.stop_file, no_file)) break;
    }
    source->WaitFrame(10);
    // Take ready buffers oldest first.
    std::array<SourceChannel::Picture, 2> ready;
    const int n = source->ReadyPictures(&ready);
    const double seen = n > 0 && o.stamps ? WallClockSeconds() : 0.0;
    for (int k = 0; k < n; ++k) {
      const SourceChannel::Picture& p = ready[k];
      const size_t expected = std::min(current.Bytes(), channel::kPixelBytes);
      // The size field tells pictures of an earlier request apart.
      const bool usable = PictureMatches(p.size, current);
      if (usable) std::memcpy(picture.data(), p.pixels, expected);
      source->Release(p.index);
      if (!usable) continue;
      if (o.stamps) {
        // The tag's bits and the wall clock, which the phone's side shares across processes
        // (and across Wine): a latency is matched by the tag.
        uint32_t bits;
        std::memcpy(&bits, &p.time, sizeof bits);
        std::printf("stamp tag_bits=0x%08x seen=%.6f\n", bits, seen);
      }
      ++frames;
      last_time = MonotonicSeconds();
      if (frames == 1) first_time = last_time;
      have_picture = true;
      last_format = current;
      if (o.per_frame) {
        std::printf("frame %llu %dx%d %s time %.3f size %u\n", static_cast<unsigned long long>(frames),
                    current.width, current.height, FormatName(current.format), p.time, p.size);
        std::fflush(stdout);
      }
      if (frames == 1 && !o.first_png.empty()) writer.WritePng(o.first_png, picture.data(), current);
      if (raw) std::fwrite(picture.data(), 1, expected, raw);
      if (!o.y4m.empty()) writer.AppendY4m(o.y4m, picture.data(), current, o.fps);
      if (o.switch_after && frames == o.switch_after) {
        current.width = o.switch_width;
        current.height = o.switch_height;
        source->Request(current, o.fps);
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
              source->EngineAttached() ? 1 : 0);
  source.reset();
  return o.frames && frames < o.frames ? 3 : 0;
}

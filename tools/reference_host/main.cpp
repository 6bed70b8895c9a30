// Reference host for libengine.so (engine.dll): loads the engine at run time, calls the exports in the
// documented order, prints every callback as one line and takes commands on standard input.
// See README.md for the command line and the output lines.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/api/engine_api.h"
#include "tools/reference_host/engine_library.h"
#include "tools/reference_host/png_file.h"
#include "tools/reference_host/shared_library.h"
#include "tools/reference_host/status_words.h"

namespace {

// Callbacks are registered for this many instances, and --instances may not exceed it.
constexpr int kSlots = 4;

using Engine = EngineLibrary;

// Never held together with g_state_lock: the code that uses the shared state lets go of that lock
// before it prints, so the two cannot deadlock.
std::mutex g_out_lock;
// Host state touched by callbacks on engine threads; guarded by g_state_lock.
std::mutex g_state_lock;
// Stays 0 for an instance until a format command sets it.
int g_format_choice[kSlots] = {};                 // answer to the format-list callback
std::map<std::string, uint64_t> g_hashes;         // id text -> passcode hash
std::map<std::string, std::string> g_full_ids;    // id text -> 16 raw bytes seen in a lookup

// One output line, written whole and flushed: scripts read it as it comes.
void Line(const char* format, ...) {
  // Held until the flush, so lines from several engine threads cannot mix.
  std::lock_guard<std::mutex> lock(g_out_lock);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Texts from the engine (phone names) are printed quoted, with quotes, backslashes and
// control characters escaped, so that one callback is always one line.
std::string Quote(const char* text) {
  std::string out = "\"";
  // A null text prints as an empty pair of quotes.
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    // Without the cast, bytes from 0x80 up could be negative and would be taken for control
    // characters; this way UTF-8 names pass through unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // A newline becomes the four characters \x0a.
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Reads the first four bytes, lowest first, as a signed number: 02 01 00 00 gives "258" and FF FF
// FF FF gives "-1". Ids that differ only in later bytes share one text.
std::string IdTextOf(const uint8_t* id) {
  const int32_t word = static_cast<int32_t>(static_cast<uint32_t>(id[0]) | id[1] << 8 |
                                            id[2] << 16 | static_cast<uint32_t>(id[3]) << 24);
  return std::to_string(word);
}

void OnStatus(int index, int code) { Line("status %d %d", index, code); }

// The commands, for `help`.
constexpr const char* kCommands[] = {
    "select <idx> <idtext>        pick a phone for an instance (ESelectPhone)",
    "format <idx> <n>             capture size by index (ESetVideoFormat; also the answer to format lists)",
    "focus <idx> <x> <y> <flag>   focus at a point, 0..1 (EFocus)",
    "focus-distance <idx> <mode> <distance>   (EFocusDistance)",
    "button <idx> <code> <value>  (ButtonEvent)",
    "blank 0|1                    pause every camera (ESetBlank)",
    "passcode <idtext> <text>     (ESetPasscode); the hash answers later lookups",
    "active <idx>                 instance shown by the preview (ESetActiveIdx)",
    "preview <w> <h> <file>       render the preview at w x h and save it as PNG",
    "refresh                      look for phones again (ERefresh)",
    "audio <idx>                  (EAudioDisabled)",
    "explain <code>               what a status number means",
    "help                         this list and the status numbers",
    "quit                         uninitialise and exit",
};

void Explain(int code) {
  const StatusWords w = DescribeStatus(code);
  Line("explain %d %s %s %s", code, w.name, Quote(w.words).c_str(), Quote(w.advice).c_str());
}
// This callback and those down to OnNameList only print, so the output lock inside Line is all
// they need.
void OnButton(int index, uint32_t a, uint32_t b) { Line("button %d %u %u", index, a, b); }
void OnVideoSize(int index, int w, int h) { Line("video-size %d %d %d", index, w, h); }
void OnPhoneList(int index, int position, const char* id_text, const char* name, int active) {
  Line("phone-list %d %d %s %s %d", index, position, id_text, Quote(name).c_str(), active);
}
void OnValues19(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Line("values19 %d %u %u %u %u", index, a, b, c, d);
}
void OnValues20(int index, float x, float y, float z, uint32_t n) {
  Line("values20 %d %g %g %g %u", index, x, y, z, n);
}
void OnValues21(int index, float a, float b, float c, float d) {
  Line("values21 %d %g %g %g %g", index, a, b, c, d);
}
void OnValues22(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Line("values22 %d %u %u %u %u", index, a, b, c, d);
}
void OnFocusDistance(int index, uint32_t n, float x) {
  Line("focus-distance %d %u %g", index, n, x);
}
void OnNameList(int index, const char* text, uint32_t n) {
  Line("name-list %d %s %u", index, Quote(text).c_str(), n);
}
// The value returned is the engine's answer: the last choice from the format command, or 0 for an
// index outside the slots.
int OnFormatList(int index, const char* text) {
  int choice = 0;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    if (index >= 0 && index < kSlots) choice = g_format_choice[index];
  }
  Line("format-list %d %s -> %d", index, Quote(text).c_str(), choice);
  return choice;
}
// Does two jobs: it remembers the full id, so that a later passcode command can pass all 16 bytes
// to the engine, and it answers with the hash stored for this id text, or 0 when no passcode was
// set.
uint64_t OnPasscodeLookup(int index, const uint8_t* id, const char* name) {
  const std::string id_text = IdTextOf(id);
  uint64_t hash = 0;
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    // The length is given because an id may contain zero bytes, which would end a plain C string.
    g_full_ids[id_text] = std::string(reinterpret_cast<const char*>(id), 16);
    auto it = g_hashes.find(id_text);
    if (it != g_hashes.end()) hash = it->second;
  }
  Line("passcode-lookup %d %s %s -> %" PRIu64, index, id_text.c_str(), Quote(name).c_str(), hash);
  return hash;
}

// The phone id for a passcode: the full id the engine showed in a lookup for this id text,
// else the id text's 32-bit word followed by zero bytes.
void PhoneIdFor(const std::string& id_text, uint8_t out[16]) {
  // Cleared first, so bytes 4 to 15 are zero when only the id text is known.
  std::memset(out, 0, 16);
  {
    std::lock_guard<std::mutex> lock(g_state_lock);
    auto it = g_full_ids.find(id_text);
    if (it != g_full_ids.end()) {
      std::memcpy(out, it->second.data(), 16);
      return;
    }
  }
  // Undoes IdTextOf: "-1" becomes FF FF FF FF and "258" becomes 02 01 00 00. Text that is not a
  // number gives 0.
  const uint32_t word = static_cast<uint32_t>(std::strtol(id_text.c_str(), nullptr, 10));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

void Usage() {
  std::fprintf(stderr,
               "usage: reference_host [--engine PATH] [--instances N] [--count C]\n"
               "  --engine PATH   engine library (default: libengine.so next to this program)\n"
               "  --instances N   instances to open with EOpen, 0 to 4 (default 1)\n"
               "  --count C       count passed to EInitialize (default: N)\n");
}

// Returns false only for quit and exit. A malformed or unknown command prints an error line and
// returns true, so one bad line does not end the session. Blank lines and lines starting with #
// are skipped, and words left over after the arguments are ignored.
bool RunCommand(const Engine& e, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd) || cmd[0] == '#') return true;
  auto bad = [&] { Line("error %s", Quote(line.c_str()).c_str()); };
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "select") {
    unsigned idx;
    std::string id_text;
    if (!(in >> idx >> id_text)) return bad(), true;
    e.ESelectPhone(idx, id_text.c_str());
  } else if (cmd == "format") {
    unsigned idx;
    int n;
    if (!(in >> idx >> n)) return bad(), true;
    // Only a valid slot has a stored choice, but the engine gets the call either way. The choice
    // is stored before that call so a format list it brings about finds the new value, and the
    // lock ends with this block because OnFormatList takes it too.
    if (idx < kSlots) {
      std::lock_guard<std::mutex> lock(g_state_lock);
      g_format_choice[idx] = n;
    }
    e.ESetVideoFormat(idx, n);
  } else if (cmd == "focus") {
    unsigned idx, flag;
    float x, y;
    if (!(in >> idx >> x >> y >> flag)) return bad(), true;
    e.EFocus(idx, x, y, flag);
  } else if (cmd == "focus-distance") {
    unsigned idx;
    int mode;
    float distance;
    if (!(in >> idx >> mode >> distance)) return bad(), true;
    e.EFocusDistance(idx, mode, distance);
  } else if (cmd == "button") {
    unsigned idx;
    int code, value;
    if (!(in >> idx >> code >> value)) return bad(), true;
    e.ButtonEvent(idx, code, value);
  } else if (cmd == "blank") {
    int on;
    if (!(in >> on)) return bad(), true;
    e.ESetBlank(on != 0 ? 1 : 0);
  } else if (cmd == "passcode") {
    std::string id_text, text;
    if (!(in >> id_text)) return bad(), true;
    // Takes the rest of the line, so a passcode may contain spaces; without any text an empty one
    // is passed on.
    std::getline(in >> std::ws, text);
    uint8_t id[16];
    PhoneIdFor(id_text, id);
    // Called without g_state_lock, which OnPasscodeLookup needs. The hash is then kept under the
    // id text, where that callback looks for it.
    const uint64_t hash = e.ESetPasscode(id, text.c_str());
    {
      std::lock_guard<std::mutex> lock(g_state_lock);
      g_hashes[id_text] = hash;
    }
    Line("passcode %s %" PRIu64, id_text.c_str(), hash);
  } else if (cmd == "active") {
    int idx;
    if (!(in >> idx)) return bad(), true;
    e.ESetActiveIdx(idx);
  } else if (cmd == "preview") {
    unsigned width, height;
    std::string path;
    if (!(in >> width >> height >> path)) return bad(), true;
    // As a host does per display frame: the surface, then the newest picture into it.
    ZHRESULT hr = e.SetSize(width, height);
    void* surface = nullptr;
    // Each step runs only if the one before succeeded, so hr ends up with the first failure. A
    // null surface counts as a failure too.
    if (hr == Z_S_OK) hr = e.GetBackBufferNoRef(&surface);
    if (hr == Z_S_OK && surface != nullptr) hr = e.Render();
    // The picture is written with the size and pitch the surface reports, not with the size that
    // was asked for. The pointer is used only within this command.
    const auto* view = static_cast<const ZPreviewSurface*>(surface);
    if (hr != Z_S_OK || view == nullptr) {
      Line("preview-failed 0x%08" PRIx32, static_cast<uint32_t>(hr));
    } else if (!WritePngFromBgrx(path, view->width, view->height, view->pitch, view->bits)) {
      Line("preview-failed write %s", Quote(path.c_str()).c_str());
    } else {
      Line("preview %ux%u %s", view->width, view->height, Quote(path.c_str()).c_str());
    }
  } else if (cmd == "help") {
    for (const char* c : kCommands) Line("help %s", c);
    for (int code : {0, 1, 2, 3, 4, -3, -4, -5, -6}) Explain(code);
  } else if (cmd == "explain") {
    int code;
    if (!(in >> code)) return bad(), true;
    Explain(code);
  } else if (cmd == "refresh") {
    e.ERefresh();
  } else if (cmd == "audio") {
    unsigned idx;
    if (!(in >> idx)) return bad(), true;
    Line("audio-disabled %u %d", idx, e.EAudioDisabled(idx));
  } else {
    bad();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine_path;
  int instances = 1;
  int count = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--engine" && i + 1 < argc) {
      engine_path = argv[++i];
    } else if (arg == "--instances" && i + 1 < argc) {
      instances = std::atoi(argv[++i]);
    } else if (arg == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else {
      Usage();
      return 2;
    }
  }
  if (instances < 0 || instances > kSlots) {
    Usage();
    return 2;
  }
  if (count < 0) count = instances;
  if (engine_path.empty()) engine_path = ProgramFolder() + "/" + kEngineFileName;

  Engine e{};
  std::string error;
  if (!e.Load(engine_path, &error)) {
    std::fprintf(stderr, "reference_host: %s\n", error.c_str());
    return 1;
  }

  e.EInitialize(count, OnStatus);
  for (uint32_t i = 0; i < kSlots; ++i) {
    e.SetCallback(i, OnButton, OnVideoSize, OnPhoneList, OnValues19, OnValues20, OnValues21,
                  OnValues22, OnFocusDistance, OnNameList, OnFormatList);
    e.SetIdleCallback(i, OnPasscodeLookup);
  }
  for (int i = 0; i < instances; ++i) Line("open %d", e.EOpen());
  Line("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!RunCommand(e, line)) break;
  }
  for (uint32_t i = 0; i < kSlots; ++i) e.EUninitialize(i);
  Line("bye");
  return 0;
}

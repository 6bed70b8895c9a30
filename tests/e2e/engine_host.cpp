/*
 * Binds the engine's exports at run time and records its callbacks as text lines that tests wait
 * for. The callbacks carry no context pointer, so they reach the log and the preset answers
 * through the one static host. Load must succeed before Start, which registers the callbacks and
 * opens the slots; Stop then releases what Start initialized. The passcode and format callbacks
 * also return a value to the engine, taken from atomics that the test sets.
 */
#include "tests/e2e/engine_host.h"

#include <dlfcn.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace e2e {

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // Output is cut at 1023 characters, so a very long name or list is logged shortened.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// Spaces would split a field; tests use names without them, this keeps others readable.
std::string Token(const char* text) {
  // A null text becomes an empty field.
  std::string s = text ? text : "";
  for (char& c : s)
    if (c == ' ') c = '_';
  return s;
}

}  // namespace

EngineHost& EngineHost::Get() {
  static EngineHost host;
  return host;
}

bool EngineHost::Load(std::string* error) {
  // RTLD_NOW makes an unresolved function fail here and not at its first call; RTLD_LOCAL keeps
  // the engine's symbols out of later symbol lookups. The handle stays open for the life of the
  // process.
  library_ = dlopen(ZELVO_ENGINE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) return *error = dlerror(), false;
  bool ok = true;
  auto bind = [&](auto& fn, const char* name) {
    // decltype(fn) is a reference to the table's pointer, so the reference is removed to get the
    // type to cast to.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(library_, name));
    // Goes on after a missing export so that *error names each one; the text is appended, so
    // *error should start empty.
    if (fn == nullptr) {
      ok = false;
      *error += std::string("missing export ") + name + "; ";
    }
  };
  bind(api_.EInitialize, "EInitialize");
  bind(api_.EUninitialize, "EUninitialize");
  bind(api_.EOpen, "EOpen");
  bind(api_.SetIdleCallback, "SetIdleCallback");
  bind(api_.SetCallback, "SetCallback");
  bind(api_.ButtonEvent, "ButtonEvent");
  bind(api_.EFocus, "EFocus");
  bind(api_.EFocusDistance, "EFocusDistance");
  bind(api_.ESetVideoFormat, "ESetVideoFormat");
  bind(api_.ESelectPhone, "ESelectPhone");
  bind(api_.ESetPasscode, "ESetPasscode");
  bind(api_.ESetActiveIdx, "ESetActiveIdx");
  bind(api_.SetSize, "SetSize");
  bind(api_.GetBackBufferNoRef, "GetBackBufferNoRef");
  bind(api_.Render, "Render");
  bind(api_.Destroy, "Destroy");
  return ok;
}

bool EngineHost::Start(int count, std::string* error) {
  // The status callback goes in first, because each EOpen below is judged by the status line it
  // produces.
  api_.EInitialize(count, &OnStatus);
  for (int i = 0; i < count; ++i) {
    api_.SetCallback(uint32_t(i), &OnButton, &OnVideoSize, &OnPhone, &OnValues19, &OnValues20,
                     &OnValues21, &OnValues22, &OnFocusDistance, &OnNameList, &OnFormatList);
    api_.SetIdleCallback(uint32_t(i), &OnPasscode);
  }
  // Set before the opens, so Stop also releases the slots when one of them fails.
  started_ = count;
  for (int i = 0; i < count; ++i) {
    int slot = api_.EOpen();
    size_t cursor = 0;
    // Searches from the start of the log for this slot's first status line. With a wait of only 1
    // ms, the line has to be there practically as soon as EOpen returns.
    auto open = log_.Wait(Event("status", {{"index", std::to_string(i)}}),
                          std::chrono::milliseconds(1), &cursor);
    // Slots must be handed out in order: the third EOpen has to return 2 and log code 0.
    if (slot != i || !open || Field(*open, "code") != "0") {
      *error = Format("EOpen #%d returned %d, open status %s", i, slot,
                      open ? open->c_str() : "missing");
      return false;
    }
  }
  return true;
}

void EngineHost::Stop() {
  // Does nothing before Start or on a second call, since started_ is then 0.
  for (int i = 0; i < started_; ++i) api_.EUninitialize(uint32_t(i));
  started_ = 0;
}

void EngineHost::OnStatus(int index, int code) {
  Get().log_.Append(Format("status index=%d code=%d", index, code));
}
void EngineHost::OnButton(int index, uint32_t a, uint32_t b) {
  Get().log_.Append(Format("button index=%d a=%u b=%u", index, a, b));
}
void EngineHost::OnVideoSize(int index, int width, int height) {
  Get().log_.Append(Format("size index=%d width=%d height=%d", index, width, height));
}
void EngineHost::OnPhone(int index, int position, const char* id, const char* name, int active) {
  // Only the name goes through Token: "PhoneA [WiFi]" is logged as "PhoneA_[WiFi]", the form tests
  // must match.
  Get().log_.Append(Format("phone index=%d pos=%d id=%s active=%d name=%s", index, position,
                           id ? id : "", active, Token(name).c_str()));
}
void EngineHost::OnValues19(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Get().log_.Append(Format("values19 index=%d a=%u b=%u c=%u d=%u", index, a, b, c, d));
}
void EngineHost::OnValues20(int index, float x, float y, float z, uint32_t n) {
  // %g drops trailing zeros, so 1.0 is logged as 1 and 2.5 as 2.5; expected fields must be written
  // that way.
  Get().log_.Append(
      Format("values20 index=%d x=%g y=%g z=%g n=%u", index, double(x), double(y), double(z), n));
}
void EngineHost::OnValues21(int index, float a, float b, float c, float d) {
  Get().log_.Append(Format("values21 index=%d a=%g b=%g c=%g d=%g", index, double(a), double(b),
                           double(c), double(d)));
}
void EngineHost::OnValues22(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Get().log_.Append(Format("values22 index=%d a=%u b=%u c=%u d=%u", index, a, b, c, d));
}
void EngineHost::OnFocusDistance(int index, uint32_t n, float x) {
  Get().log_.Append(Format("focus-distance index=%d n=%u x=%g", index, n, double(x)));
}
void EngineHost::OnNameList(int index, const char* text, uint32_t n) {
  Get().log_.Append(Format("namelist index=%d n=%u text=%s", index, n, Token(text).c_str()));
}
int EngineHost::OnFormatList(int index, const char* text) {
  Get().log_.Append(Format("formatlist index=%d text=%s", index, Token(text).c_str()));
  return Get().format_index_.load();
}
uint64_t EngineHost::OnPasscode(int index, const uint8_t* id16, const char* name) {
  int32_t first = 0;
  if (id16 != nullptr) {
    // Reads the first four id bytes as a little-endian signed number: a1 a2 a3 a4 gives
    // 0xa4a3a2a1, logged as -1532779871.
    uint32_t w = uint32_t(id16[0]) | uint32_t(id16[1]) << 8 | uint32_t(id16[2]) << 16 |
                 uint32_t(id16[3]) << 24;
    first = int32_t(w);
  }
  Get().log_.Append(Format("passcode index=%d id=%d name=%s", index, first, Token(name).c_str()));
  return Get().passcode_hash_.load();
}

}  // namespace e2e

/*
 * Connects C callbacks that carry no context to one object through a global pointer, and carries
 * their data from engine threads to the UI thread. Most callbacks become an event in a queue
 * guarded by a mutex, which Drain empties. The format and passcode callbacks also return a value,
 * so they call the host directly and queue an event for the UI on the side. Start publishes the
 * pointer before it touches the engine, and Stop clears it after the engine is shut down, so
 * callbacks raised in between find their host.
 */
#include "tools/desktop_app/engine_host.h"

#include <cstdio>

namespace desktop {

namespace {

// The one host of this process, for the context-free C callbacks. Set by Start, cleared by
// Stop after the engine has emptied every callback slot.
std::atomic<EngineHost*> g_host{nullptr};

void Post(EngineEvent::Kind kind, int camera, int a, int b, std::string text = {},
          std::string text2 = {}) {
  // With no host the event is dropped. The acquire load makes the fields written before Start
  // published the pointer visible on the engine thread.
  if (EngineHost* host = g_host.load(std::memory_order_acquire))
    host->Queue(EngineEvent{kind, camera, a, b, std::move(text), std::move(text2)});
}

// Building a std::string from a null pointer is undefined, so null becomes empty text.
std::string Safe(const char* text) { return text != nullptr ? text : ""; }

// All four values travel as double, which holds every uint32_t exactly, so %.0f prints them
// without loss. A format may use fewer than four, since snprintf ignores the extra arguments.
std::string Format(const char* format, double a, double b, double c, double d) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

void OnStatus(int index, int code) { Post(EngineEvent::kStatus, index, code, 0); }
void OnButton(int index, uint32_t a, uint32_t b) {
  Post(EngineEvent::kReport, index, 0, 0, "Button", Format("%.0f %.0f", a, b, 0, 0));
}
void OnVideoSize(int index, int width, int height) {
  Post(EngineEvent::kVideoSize, index, width, height);
}
void OnPhoneList(int index, int position, const char* id_text, const char* name, int active) {
  Post(EngineEvent::kPhone, index, position, active != 0, Safe(id_text), Safe(name));
}
void OnValues19(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Post(EngineEvent::kReport, index, 0, 0, "Values 19", Format("%.0f %.0f %.0f %.0f", a, b, c, d));
}
void OnValues20(int index, float x, float y, float z, uint32_t n) {
  Post(EngineEvent::kReport, index, 0, 0, "Values 20", Format("%g %g %g %.0f", x, y, z, n));
}
void OnValues21(int index, float a, float b, float c, float d) {
  Post(EngineEvent::kReport, index, 0, 0, "Values 21", Format("%g %g %g %g", a, b, c, d));
}
void OnValues22(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Post(EngineEvent::kReport, index, 0, 0, "Values 22", Format("%.0f %.0f %.0f %.0f", a, b, c, d));
}
void OnFocusDistance(int index, uint32_t n, float x) {
  Post(EngineEvent::kReport, index, 0, 0, "Focus distance", Format("%.0f %g", n, x, 0, 0));
}
void OnNameList(int index, const char* text, uint32_t n) {
  Post(EngineEvent::kReport, index, 0, 0, "Names", Safe(text) + " (" + std::to_string(n) + ")");
}
int OnFormatList(int index, const char* text) {
  EngineHost* host = g_host.load(std::memory_order_acquire);
  return host != nullptr ? host->AnswerFormatList(index, Safe(text)) : 0;
}
uint64_t OnPasscodeLookup(int index, const uint8_t* phone_id16, const char* name) {
  EngineHost* host = g_host.load(std::memory_order_acquire);
  if (host == nullptr || phone_id16 == nullptr) return 0;
  // The id is raw bytes and may contain zeros, so its length is given explicitly instead of
  // stopping at the first zero.
  return host->AnswerPasscodeLookup(
      index, std::string(reinterpret_cast<const char*>(phone_id16), 16), Safe(name));
}

}  // namespace

// The engine and the passcode store are not owned and must outlive this object, as the destructor
// may still call the engine through Stop.
EngineHost::EngineHost(const EngineLibrary& engine, PasscodeStore* passcodes, Wake wake,
                       void* context)
    : engine_(engine), passcodes_(passcodes), wake_(wake), context_(context) {}

EngineHost::~EngineHost() { Stop(); }

bool EngineHost::Start(int cameras) {
  EngineHost* expected = nullptr;
  // Succeeds only while no host is registered, so a second host, or a second Start without a Stop,
  // returns false before touching the engine.
  if (!g_host.compare_exchange_strong(expected, this)) return false;
  running_ = true;
  engine_.EInitialize(cameras, OnStatus);
  for (uint32_t i = 0; i < kMaxCameras; ++i) {
    engine_.SetCallback(i, OnButton, OnVideoSize, OnPhoneList, OnValues19, OnValues20, OnValues21,
                        OnValues22, OnFocusDistance, OnNameList, OnFormatList);
    engine_.SetIdleCallback(i, OnPasscodeLookup);
  }
  for (int i = 0; i < cameras; ++i) engine_.EOpen();
  return true;
}

void EngineHost::Stop() {
  // Makes repeated calls harmless, so the destructor can follow an explicit Stop.
  if (!running_) return;
  running_ = false;
  // Each instance empties its callbacks before it stops, so none runs after this.
  for (uint32_t i = 0; i < kMaxCameras; ++i) engine_.EUninitialize(i);
  engine_.Destroy();
  g_host.store(nullptr, std::memory_order_release);
}

void EngineHost::Queue(EngineEvent event) {
  // Runs on the calling thread before the event is queued, so the passcode store hears of it
  // without waiting for the UI. The mutex guards only the queue, not this call.
  if (event.kind == EngineEvent::kStatus && event.a == 3) passcodes_->Streaming(event.camera);
  bool was_empty;
  {
    std::lock_guard<std::mutex> guard(lock_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(event));
  }
  // Called after the mutex is released, so a wake function that drains at once does not deadlock.
  // Three events queued before a drain cause one wake.
  if (was_empty && wake_ != nullptr) wake_(context_);
}

std::vector<EngineEvent> EngineHost::Drain() {
  std::vector<EngineEvent> out;
  std::lock_guard<std::mutex> guard(lock_);
  // Takes the whole batch in arrival order and leaves the queue empty, so the next event wakes the
  // UI again.
  out.swap(queue_);
  return out;
}

void EngineHost::SetFormatChoice(int camera, int choice) {
  // Atomic because the UI thread writes it while an engine thread may be reading it.
  if (camera >= 0 && camera < kMaxCameras) format_choice_[camera].store(choice);
}

int EngineHost::AnswerFormatList(int camera, const std::string& text) {
  Queue(EngineEvent{EngineEvent::kFormats, camera, 0, 0, text, {}});
  // Returns the choice stored earlier; the UI has yet to handle the list just queued. An unknown
  // camera gets 0, automatic.
  return camera >= 0 && camera < kMaxCameras ? format_choice_[camera].load() : 0;
}

uint64_t EngineHost::AnswerPasscodeLookup(int camera, const std::string& phone_id,
                                          const std::string& name) {
  uint64_t hash = 0;
  const PasscodeStore::Answer answer = passcodes_->Lookup(camera, phone_id, &hash);
  // Any answer but a stored hash makes the UI ask the user, with b set to 1 if the last passcode
  // was wrong. The engine is not kept waiting for that: it gets the hash variable at once, which
  // starts at 0.
  if (answer != PasscodeStore::Answer::kHash)
    Queue(EngineEvent{EngineEvent::kPasscode, camera, 0,
                      answer == PasscodeStore::Answer::kAskAgainWrong, phone_id, name});
  return hash;
}

}  // namespace desktop

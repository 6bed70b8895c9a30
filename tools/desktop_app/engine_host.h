#pragma once
// The desktop app's side of the engine: installs the callbacks and opens the cameras in the
// order the engine expects, and turns each callback (on an engine thread) into an event queued
// for the UI thread. A callback only copies its arguments and queues them; the first event
// into an empty queue wakes the UI thread, which drains the queue. The passcode lookup and the
// format list need an answer at once: they are answered from state kept here.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/desktop_app/app_state.h"
#include "tools/desktop_app/passcode_store.h"
#include "tools/reference_host/engine_library.h"

namespace desktop {

struct EngineEvent {
  enum Kind { kStatus, kPhone, kFormats, kVideoSize, kReport, kPasscode };
  Kind kind = kStatus;
  int camera = 0;
  int a = 0;  // status code, list position, width
  int b = 0;  // active flag, height, "after a wrong passcode"
  std::string text;   // id text, format list, report name, phone id bytes
  std::string text2;  // phone name, report value
};

class EngineHost {
 public:
  using Wake = void (*)(void* context);

  EngineHost(const EngineLibrary& engine, PasscodeStore* passcodes, Wake wake, void* context);
  ~EngineHost();  // Stop.
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // EInitialize(cameras), callbacks for every slot, then EOpen once per camera. One host per
  // process: the engine's callbacks carry no context.
  bool Start(int cameras);
  // Uninitialises every slot (no callback fires after it) and drops the preview.
  void Stop();
  bool running() const { return running_; }

  // On the UI thread, after a wake: everything queued so far.
  std::vector<EngineEvent> Drain();

  // The answer to the next format-list callback of that camera.
  void SetFormatChoice(int camera, int choice);

  // Exposed for tests: what the C callbacks do.
  void Queue(EngineEvent event);
  uint64_t AnswerPasscodeLookup(int camera, const std::string& phone_id, const std::string& name);
  int AnswerFormatList(int camera, const std::string& text);

 private:
  const EngineLibrary& engine_;
  PasscodeStore* passcodes_;
  Wake wake_;
  void* context_;
  bool running_ = false;
  std::mutex lock_;
  std::vector<EngineEvent> queue_;
  std::atomic<int> format_choice_[kMaxCameras] = {};
};

}  // namespace desktop

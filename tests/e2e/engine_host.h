#pragma once
// Loads the real libengine.so the way a host application does (dlopen, exports by name) and
// turns every callback into one line in a LineLog:
//   status index=I code=C
//   phone index=I pos=P id=ID active=A name=NAME
//   size index=I width=W height=H
//   button index=I a=A b=B
//   values19|values22 index=I a=.. b=.. c=.. d=..
//   values20 index=I x=.. y=.. z=.. n=..      values21 index=I a=.. b=.. c=.. d=..
//   focus-distance index=I n=N x=X            namelist index=I n=N text=TEXT
//   formatlist index=I text=TEXT              passcode index=I id=ID name=NAME
// The engine keeps process-wide state (the opened count never falls), so one process loads it
// once; the test main runs each test in a process of its own.

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/api/engine_api.h"
#include "tests/e2e/line_log.h"

namespace e2e {

struct EngineExports {
  decltype(&::EInitialize) EInitialize = nullptr;
  decltype(&::EUninitialize) EUninitialize = nullptr;
  decltype(&::EOpen) EOpen = nullptr;
  decltype(&::SetIdleCallback) SetIdleCallback = nullptr;
  decltype(&::SetCallback) SetCallback = nullptr;
  decltype(&::ButtonEvent) ButtonEvent = nullptr;
  decltype(&::EFocus) EFocus = nullptr;
  decltype(&::EFocusDistance) EFocusDistance = nullptr;
  decltype(&::ESetVideoFormat) ESetVideoFormat = nullptr;
  decltype(&::ESelectPhone) ESelectPhone = nullptr;
  decltype(&::ESetPasscode) ESetPasscode = nullptr;
  decltype(&::ESetActiveIdx) ESetActiveIdx = nullptr;
  decltype(&::SetSize) SetSize = nullptr;
  decltype(&::GetBackBufferNoRef) GetBackBufferNoRef = nullptr;
  decltype(&::Render) Render = nullptr;
  decltype(&::Destroy) Destroy = nullptr;
};

class EngineHost {
 public:
  // The one host of this process.
  static EngineHost& Get();

  // dlopen + dlsym; false with *error on failure.
  bool Load(std::string* error);
  // EInitialize(count), callbacks and passcode lookup for every slot, then EOpen `count` times.
  // Returns false when an open did not report 0.
  bool Start(int count, std::string* error);
  // EUninitialize every started slot.
  void Stop();

  const EngineExports& api() const { return api_; }
  LineLog& log() { return log_; }
  void set_passcode_hash(uint64_t h) { passcode_hash_ = h; }
  void set_format_index(int i) { format_index_ = i; }

  // Callback trampolines (C function pointers carry no context).
  static void OnStatus(int index, int code);
  static void OnButton(int index, uint32_t a, uint32_t b);
  static void OnVideoSize(int index, int width, int height);
  static void OnPhone(int index, int position, const char* id, const char* name, int active);
  static void OnValues19(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  static void OnValues20(int index, float x, float y, float z, uint32_t n);
  static void OnValues21(int index, float a, float b, float c, float d);
  static void OnValues22(int index, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  static void OnFocusDistance(int index, uint32_t n, float x);
  static void OnNameList(int index, const char* text, uint32_t n);
  static int OnFormatList(int index, const char* text);
  static uint64_t OnPasscode(int index, const uint8_t* id16, const char* name);

 private:
  void* library_ = nullptr;
  EngineExports api_;
  LineLog log_;
  int started_ = 0;
  std::atomic<uint64_t> passcode_hash_{0};
  std::atomic<int> format_index_{0};
};

}  // namespace e2e

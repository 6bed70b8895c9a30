#include "engine/discovery/usbmux_watcher.h"

#include "engine/base/diagnostic_log.h"

// The watcher of a build without the USB multiplexer library (a Windows build where the
// library's source could not be had): no iPhone is found over USB, and the diagnostic entry
// says why at start-up. Network and Android phones are unaffected.
namespace {
constexpr int kMultiplexerAbsentCode = 1;
}  // namespace

UsbmuxWatcher::UsbmuxWatcher(IosPhoneListener* listener) : listener_(listener) {
  RecordDiagnostic("um", kMultiplexerAbsentCode);
}

UsbmuxWatcher::~UsbmuxWatcher() = default;

void UsbmuxWatcher::SetListener(IosPhoneListener* listener) {
  std::lock_guard<std::mutex> calls(listener_lock_);
  listener_ = listener;
}

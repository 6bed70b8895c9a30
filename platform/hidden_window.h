#pragma once
// A hidden window that only receives system notifications: a registered window class and
// CreateWindowExW on Windows (its messages handled on a thread of its own), a stand-in elsewhere. Its handle serves as a device's focus window. The display-change
// notification calls `on_display_change` on the thread that delivers it; where the platform
// delivers no display notifications (a headless machine), it is never called.

#include <memory>
#include <string>

namespace platform {

class HiddenWindow {
 public:
  using DisplayChangeHandler = void (*)();

  // Registers the class (once per name in the process) and creates the window; null when the
  // class is already registered by another owner.
  static std::unique_ptr<HiddenWindow> Create(const std::string& class_name, DisplayChangeHandler on_display_change);
  ~HiddenWindow();  // destroys the window and unregisters its class

  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;

#ifdef _WIN32
  const void* handle() const { return hwnd_; }  // the HWND
#else
  const void* handle() const { return this; }
#endif

 private:
  HiddenWindow(std::string class_name, DisplayChangeHandler handler)
      : class_name_(std::move(class_name)), handler_(handler) {}
  std::string class_name_;
  [[maybe_unused]] DisplayChangeHandler handler_;
#ifdef _WIN32
  struct Win32Window;
  Win32Window* window_ = nullptr;  // owned; the destructor deletes it
  const void* hwnd_ = nullptr;
#endif
};

}  // namespace platform

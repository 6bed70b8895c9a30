#pragma once
// A hidden top-level window on a thread of its own that runs its message loop and hands each
// message to a handler on that thread. Top-level (not message-only) so that broadcasts such as
// WM_DISPLAYCHANGE, WM_POWERBROADCAST and WM_QUERYENDSESSION reach it.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::win32 {

class MessageWindow {
 public:
  // Returns true when it handled the message, with the result in *result.
  using Handler = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT* result)>;

  // Registers `class_name` and creates the window; null when the class is registered already
  // or the window cannot be made.
  static std::unique_ptr<MessageWindow> Create(const std::wstring& class_name, Handler handler);
  ~MessageWindow();  // closes the window, joins the thread, unregisters the class

  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  HWND hwnd() const { return hwnd_; }

 private:
  MessageWindow(std::wstring class_name, Handler handler)
      : class_name_(std::move(class_name)), handler_(std::move(handler)) {}
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Run(HANDLE created);

  std::wstring class_name_;
  Handler handler_;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

}  // namespace platform::win32

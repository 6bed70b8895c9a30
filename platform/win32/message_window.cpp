/*
 * Runs a hidden window on its own thread and offers each message to a handler before the default
 * handling. Create waits until Run has made the window or failed; Run then pumps messages until
 * WM_DESTROY posts the quit. A handler must not claim WM_CLOSE without destroying the window, or
 * the destructor's join would never return.
 */
#include "platform/win32/message_window.h"

namespace platform::win32 {

std::unique_ptr<MessageWindow> MessageWindow::Create(const std::wstring& class_name, Handler handler) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &MessageWindow::Procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name.c_str();
  if (!RegisterClassExW(&window_class)) return nullptr;
  std::unique_ptr<MessageWindow> window(new MessageWindow(class_name, std::move(handler)));
  HANDLE created = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!created) {
    UnregisterClassW(class_name.c_str(), GetModuleHandleW(nullptr));
    return nullptr;
  }
  window->thread_ = std::thread(&MessageWindow::Run, window.get(), created);
  WaitForSingleObject(created, INFINITE);
  CloseHandle(created);
  if (!window->hwnd_) return nullptr;  // the destructor joins the thread and unregisters
  return window;
}

MessageWindow::~MessageWindow() {
  // Posted because only the thread that created a window may destroy it.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
  UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
}

void MessageWindow::Run(HANDLE created) {
  // Created here because a window's messages go to the thread that made it. It is a top-level
  // window, not a message-only one, so it receives broadcasts.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, class_name_.c_str(), L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
  // Stored before the event is set, so Create reads the final value after its wait.
  hwnd_ = hwnd;
  SetEvent(created);
  if (!hwnd) return;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

LRESULT CALLBACK MessageWindow::Procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages that arrive earlier than this one find no self and get the default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  LRESULT result = 0;
  if (self && self->handler_ && self->handler_(hwnd, message, wparam, lparam, &result)) return result;
  if (message == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace platform::win32

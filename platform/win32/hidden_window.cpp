/*
 * Wraps a message window so that a caller hears of display changes through a callback, which runs
 * on the window's thread. The message handler returns false for every message, so MessageWindow's
 * own handling still follows, including the close that lets its thread end.
 */
#include "platform/hidden_window.h"

#include "platform/win32/message_window.h"
#include "platform/win32/wide_text.h"

namespace platform {

struct HiddenWindow::Win32Window {
  std::unique_ptr<win32::MessageWindow> window;
};

std::unique_ptr<HiddenWindow> HiddenWindow::Create(const std::string& class_name,
                                                   DisplayChangeHandler on_display_change) {
  auto window = win32::MessageWindow::Create(
      win32::Widen(class_name), [on_display_change](HWND, UINT message, WPARAM, LPARAM, LRESULT*) {
        if (message == WM_DISPLAYCHANGE && on_display_change) on_display_change();
        return false;
      });
  if (!window) return nullptr;
  std::unique_ptr<HiddenWindow> hidden(new HiddenWindow(class_name, on_display_change));
  hidden->hwnd_ = window->hwnd();
  hidden->window_ = new Win32Window{std::move(window)};
  return hidden;
}

HiddenWindow::~HiddenWindow() { delete window_; }

}  // namespace platform

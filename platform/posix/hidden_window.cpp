#include "platform/hidden_window.h"

#include <mutex>
#include <set>

namespace platform {
namespace {

std::mutex g_classes_lock;
std::set<std::string>& RegisteredClasses() {
  static std::set<std::string> classes;
  return classes;
}

}  // namespace

std::unique_ptr<HiddenWindow> HiddenWindow::Create(const std::string& class_name,
                                                   DisplayChangeHandler on_display_change) {
  std::lock_guard<std::mutex> lock(g_classes_lock);
  if (!RegisteredClasses().insert(class_name).second) return nullptr;
  // No display server is asked here: displays come from platform::ListDisplays, which has no
  // change notification, so the handler is kept but not called.
  return std::unique_ptr<HiddenWindow>(new HiddenWindow(class_name, on_display_change));
}

HiddenWindow::~HiddenWindow() {
  std::lock_guard<std::mutex> lock(g_classes_lock);
  RegisteredClasses().erase(class_name_);
}

}  // namespace platform

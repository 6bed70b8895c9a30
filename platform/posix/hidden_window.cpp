#include "platform/hidden_window.h"

#include <mutex>
#include <set>

namespace platform {
namespace {

// Never destroyed: a window may outlive static destruction (a host that exits without
// destroying its preview).
struct ClassTable {
  std::mutex lock;
  std::set<std::string> names;
};
ClassTable& Classes() {
  static ClassTable* table = new ClassTable();
  return *table;
}

}  // namespace

std::unique_ptr<HiddenWindow> HiddenWindow::Create(const std::string& class_name,
                                                   DisplayChangeHandler on_display_change) {
  ClassTable& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.lock);
  if (!classes.names.insert(class_name).second) return nullptr;
  // No display server is asked here: displays come from platform::ListDisplays, which has no
  // change notification, so the handler is kept but not called.
  return std::unique_ptr<HiddenWindow>(new HiddenWindow(class_name, on_display_change));
}

HiddenWindow::~HiddenWindow() {
  ClassTable& classes = Classes();
  std::lock_guard<std::mutex> lock(classes.lock);
  classes.names.erase(class_name_);
}

}  // namespace platform

#include "platform/module_resource.h"

namespace platform {

// ELF libraries carry no resource section: data a library needs is compiled into it instead.
ModuleResource FindModuleResource(const void*, int) { return {}; }

}  // namespace platform

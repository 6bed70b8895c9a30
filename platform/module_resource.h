#pragma once
// Read-only data carried inside a program or library and found by number: an RCDATA resource
// of the module (compiled in with windres) on Windows. Linux libraries have no resource
// section; there the engine compiles its data in as plain bytes and finds nothing here.

#include <cstddef>
#include <cstdint>

namespace platform {

struct ModuleResource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool empty() const { return data == nullptr; }
};

// RCDATA resource `id` of the module that holds `address_in_module` (a function or object of
// that module); empty when the module has none. The bytes stay valid while the module is loaded.
ModuleResource FindModuleResource(const void* address_in_module, int id);

}  // namespace platform

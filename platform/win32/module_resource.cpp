#include "platform/module_resource.h"

#include <windows.h>

namespace platform {

ModuleResource FindModuleResource(const void* address_in_module, int id) {
  // The module is found without a reference of its own: the caller's code lives in it, so it
  // stays loaded while the caller runs.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address_in_module), &module)) {
    return {};
  }
  const HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!info) return {};
  const DWORD size = SizeofResource(module, info);
  const HGLOBAL loaded = LoadResource(module, info);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || size == 0) return {};
  return {static_cast<const uint8_t*>(data), size};
}

}  // namespace platform

#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace platform {

// SetThreadDescription exists from Windows 10 1607 on: looked up, so older systems still load us.
void NameCurrentThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win32::Widen(name).c_str());
}

}  // namespace platform

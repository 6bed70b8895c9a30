/*
 * Fills the caller's version record through RtlGetVersion, looked up by name in ntdll.dll at run
 * time; a failed lookup or call returns false and leaves *out untouched.
 */
#include "platform/os_version.h"

#include <windows.h>

namespace platform {

// RtlGetVersion reports the true version, where GetVersionEx answers what the manifest allows.
bool QueryOsVersion(OsVersion* out) {
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get_version =
      ntdll ? reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  if (!get_version) return false;
  OSVERSIONINFOW info{};
  // The call uses this size to tell which structure it was given, so it is set first.
  info.dwOSVersionInfoSize = sizeof info;
  if (get_version(&info) != 0) return false;
  *out = OsVersion{};
  out->windows = true;
  out->major = info.dwMajorVersion;
  out->minor = info.dwMinorVersion;
  out->build = info.dwBuildNumber;
  return true;
}

}  // namespace platform

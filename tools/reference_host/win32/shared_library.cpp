#include "tools/reference_host/shared_library.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

const char* const kEngineFileName = "engine.dll";

using platform::win32::Narrow;
using platform::win32::Widen;

void* OpenSharedLibrary(const std::string& path, std::string* error) {
  // The library's own folder is searched for what it loads in turn.
  HMODULE lib = LoadLibraryExW(Widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (lib == nullptr) *error = "cannot load " + path + ": error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* FindExport(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string ProgramFolder() {
  wchar_t self[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return ".";
  std::wstring dir(self, n);
  const size_t slash = dir.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string(".") : Narrow(dir.substr(0, slash));
}

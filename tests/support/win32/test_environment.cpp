#include "tests/support/test_environment.h"

#include <windows.h>

#include <stdlib.h>

namespace test_support {

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// The C runtime's copy of the environment is what getenv reads; _putenv_s keeps the process's
// own block in step with it, so child processes see the change too. An empty value removes.
void SetEnvironmentValue(const char* name, const char* value) {
  _putenv_s(name, value != nullptr ? value : "");
}

// A folder that did not exist before: CreateDirectoryW fails on an existing name, so the
// counter moves on until a name is free. A new folder inherits its parent's access, which in the
// user's temporary folder is the user's own.
std::filesystem::path MakeTempFolder(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return {};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path candidate =
        base / (prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64() % 100000) + "-" + std::to_string(counter++));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

}  // namespace test_support

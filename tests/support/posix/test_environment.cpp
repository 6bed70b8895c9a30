/*
 * Supplies the POSIX side of the process, environment and temporary-folder helpers.
 */
#include "tests/support/test_environment.h"

#include <stdlib.h>
#include <unistd.h>

namespace test_support {

int CurrentProcessId() { return static_cast<int>(getpid()); }

void SetEnvironmentValue(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp writes the unique part over the X's in place, so `pattern` then holds the path.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace test_support

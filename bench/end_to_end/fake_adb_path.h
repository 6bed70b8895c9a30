#pragma once

#include <stdlib.h>

#include <string>

namespace bench {

// The engine's adb watcher runs "adb" from PATH. The stand-in goes first (without FAKE_ADB_DIR it
// knows no devices), so a benchmark never starts the machine's adb server, which would outlive it.
inline void UseFakeAdb() {
#ifdef ZELVO_FAKE_ADB_DIR
  const char* path = getenv("PATH");
  const std::string value = std::string(ZELVO_FAKE_ADB_DIR) + (path ? std::string(":") + path : "");
  setenv("PATH", value.c_str(), 1);
  unsetenv("FAKE_ADB_DIR");
#endif
}

}  // namespace bench

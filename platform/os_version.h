#pragma once
// The operating system's version, as the DNS-SD browse-restart rule needs it.

#include <cstdint>

namespace platform {

struct OsVersion {
  bool windows = false;  // only a Windows system reports its Windows version numbers
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// False when the version cannot be read. Linux reports its kernel version, never as Windows.
bool QueryOsVersion(OsVersion* out);

}  // namespace platform

/*
 * Reads the running kernel's version through uname: a release of "6.1.0-13-amd64" gives major 6,
 * minor 1; a missing minor stays 0.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cstdio>

namespace platform {

bool QueryOsVersion(OsVersion* out) {
  utsname name{};
  if (uname(&name) != 0) return false;
  *out = OsVersion{};
  unsigned major = 0, minor = 0;
  if (std::sscanf(name.release, "%u.%u", &major, &minor) < 1) return false;
  out->major = major;
  out->minor = minor;
  return true;
}

}  // namespace platform

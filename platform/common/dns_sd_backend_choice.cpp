#include <cstdlib>
#include <cstring>

#include "platform/dns_service.h"

namespace platform {

DnsSdBackendChoice ForcedDnsSdBackend() {
  const char* value = std::getenv("ZELVO_DNSSD_BACKEND");
  if (value == nullptr) return DnsSdBackendChoice::kAny;
  if (std::strcmp(value, "library") == 0) return DnsSdBackendChoice::kLibrary;
  if (std::strcmp(value, "system") == 0) return DnsSdBackendChoice::kSystem;
  if (std::strcmp(value, "none") == 0) return DnsSdBackendChoice::kNone;
  return DnsSdBackendChoice::kAny;
}

}  // namespace platform

#include "platform/dns_service.h"

#include <windows.h>

namespace platform {

// The system's DNS-SD functions (DnsServiceBrowse, DnsServiceResolve, DnsServiceBrowseCancel)
// exist from Windows 10 on and are looked up at run time. Where they are missing (older systems,
// Wine) there is no connection and discovery falls back to the library and multicast.
// Not done yet: the connection over them where they exist; until then it is reported absent too.
std::unique_ptr<DnsService> DnsService::Connect() { return nullptr; }

int DnsService::LastError() { return static_cast<int>(GetLastError()); }

}  // namespace platform

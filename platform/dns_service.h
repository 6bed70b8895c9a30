#pragma once
// The system's own DNS-SD service (the DnsService* functions of "dnsapi.dll" on Windows; the
// avahi daemon through its client library, loaded at run time, on Linux). Callbacks arrive on
// the service's own thread, never on the caller's, as on Windows.
//
// One DnsService is one connection. Its callbacks may call Resolve and the cancel functions;
// other threads may call anything at any time. After a cancel returns, the cancelled request
// calls back no more; after the destructor returns, nothing calls back at all.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Results and statuses, numbered as the Windows functions number them.
constexpr uint32_t kDnsStatusSuccess = 0;
constexpr uint32_t kDnsRequestPending = 9506;  // DNS_REQUEST_PENDING
constexpr uint32_t kDnsStatusCancelled = 1223;  // ERROR_CANCELLED
constexpr uint32_t kDnsStatusTimeout = 1460;    // ERROR_TIMEOUT
constexpr uint32_t kDnsStatusFailure = 9002;    // DNS_ERROR_RCODE_SERVER_FAILURE

// What a resolve found. Texts and addresses are valid during the callback only.
struct DnsServiceInstance {
  const char* instance_name = nullptr;  // "<instance>.<type>.<domain>", labels unescaped
  uint16_t port = 0;                    // host byte order
  bool has_ip4 = false;
  uint8_t ip4[4] = {};  // network order
  bool has_ip6 = false;
  uint8_t ip6[16] = {};
};

// One request's cancel handle; empty when none is running.
struct DnsCancelHandle {
  void* request = nullptr;
  bool empty() const { return request == nullptr; }
};

// `owner_names`: the browse answers, "<instance>.<type>.<domain>" each (labels unescaped).
using DnsServiceBrowseCallback = void (*)(uint32_t status, void* context,
                                          const char* const* owner_names, size_t count);
// `instance` is null unless status is success.
using DnsServiceResolveCallback = void (*)(uint32_t status, void* context,
                                           const DnsServiceInstance* instance);

class DnsService {
 public:
  // Connects to the system's service; null when its library or the service is unavailable.
  static std::unique_ptr<DnsService> Connect();

  virtual ~DnsService() = default;

  // `query_name` "<type>.<domain>", for example "_zelvowebcam._tcp.local". kDnsRequestPending
  // when the browse runs (and `cancel` is filled), otherwise an error status.
  virtual uint32_t Browse(const char* query_name, DnsServiceBrowseCallback callback,
                          void* context, DnsCancelHandle* cancel) = 0;
  virtual uint32_t BrowseCancel(DnsCancelHandle* cancel) = 0;
  // `query_name` an owner name from a browse. Both address families are looked up; the
  // callback comes once, with whatever was found.
  virtual uint32_t Resolve(const char* query_name, DnsServiceResolveCallback callback,
                           void* context, DnsCancelHandle* cancel) = 0;
  virtual uint32_t ResolveCancel(DnsCancelHandle* cancel) = 0;

  // The system's last error number on this thread (GetLastError).
  static int LastError();
};

// Which DNS-SD back end network discovery may use: $ZELVO_DNSSD_BACKEND "library", "system" or
// "none"; unset or anything else = the usual order (library first, then system).
enum class DnsSdBackendChoice { kAny, kLibrary, kSystem, kNone };
DnsSdBackendChoice ForcedDnsSdBackend();

}  // namespace platform

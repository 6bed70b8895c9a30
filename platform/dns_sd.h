#pragma once
// The published DNS-SD client interface (dns_sd.h), bound by name at run time from the system's
// DNS-SD client library ("dnssd.dll" on Windows, the compatibility library "libdns_sd.so.1" on
// Linux). Only the calls network discovery uses are declared, with the library's own names.
//
// Every call goes through a wrapper: when the library is not loaded or lacks the function, the
// wrapper returns kDNSServiceErr_ServiceNotRunning (the socket query returns -1) and the next
// call looks the function up again. Where the library has no DNSServiceGetAddrInfo, the wrapper
// answers it from DNSServiceQueryRecord for the host's A and AAAA records.
//
// References are this layer's own handles: one library reference, or the pair of record
// queries behind an emulated address query. Handlers run on the thread that calls
// DNSServiceProcessResult and may deallocate any reference, their own included.

#include <cstdint>

#include "platform/socket.h"

namespace platform {
namespace dnssd {

using DNSServiceFlags = uint32_t;
using DNSServiceErrorType = int32_t;
using DNSServiceProtocol = uint32_t;

constexpr DNSServiceErrorType kDNSServiceErr_NoError = 0;
constexpr DNSServiceErrorType kDNSServiceErr_Unknown = -65537;
constexpr DNSServiceErrorType kDNSServiceErr_NoMemory = -65539;
constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;
constexpr DNSServiceFlags kDNSServiceFlagsAdd = 0x2;

struct DnsSdRef;
using DNSServiceRef = DnsSdRef*;

using DNSServiceBrowseReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags,
                                       uint32_t interface_index, DNSServiceErrorType error,
                                       const char* service_name, const char* regtype,
                                       const char* reply_domain, void* context);
// `port_be` in network byte order.
using DNSServiceResolveReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags,
                                        uint32_t interface_index, DNSServiceErrorType error,
                                        const char* fullname, const char* hosttarget,
                                        uint16_t port_be, uint16_t txt_len,
                                        const unsigned char* txt_record, void* context);
using DNSServiceGetAddrInfoReply = void (*)(DNSServiceRef ref, DNSServiceFlags flags,
                                            uint32_t interface_index, DNSServiceErrorType error,
                                            const char* hostname, const sockaddr* address,
                                            uint32_t ttl, void* context);

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags,
                                     uint32_t interface_index, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply reply,
                                     void* context);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags,
                                      uint32_t interface_index, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply reply, void* context);
// `protocol` 0 asks for both address families.
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* ref, DNSServiceFlags flags,
                                          uint32_t interface_index, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply reply,
                                          void* context);
// The descriptor to wait on before DNSServiceProcessResult; -1 when unavailable.
int DNSServiceRefSockFD(DNSServiceRef ref);
// Reads the pending answers of `ref` and runs its handlers on this thread. Call only when the
// descriptor is readable: the library blocks otherwise.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref);
void DNSServiceRefDeallocate(DNSServiceRef ref);

// Waits up to `timeout_ms` for the descriptor of `ref` to become readable.
bool WaitForResult(DNSServiceRef ref, int timeout_ms);

// Test seam: the library's file name (null restores "libdns_sd.so.1"); unloads the current one.
// Only while no reference is open.
void SetLibraryNameForTesting(const char* file_name);

}  // namespace dnssd
}  // namespace platform

#include "platform/dns_sd.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "platform/win32/wide_text.h"

namespace platform {
namespace dnssd {

// The library's own reference type and handler signatures (x64 has one calling convention).
namespace lib {
using Ref = void*;
using BrowseReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const char*,
                             const char*, void*);
using ResolveReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const char*,
                              uint16_t, uint16_t, const unsigned char*, void*);
using AddrInfoReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const sockaddr*,
                               uint32_t, void*);
using BrowseFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, const char*, const char*, BrowseReply,
                                         void*);
using ResolveFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, const char*, const char*, const char*,
                                          ResolveReply, void*);
using GetAddrInfoFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, DNSServiceProtocol, const char*,
                                              AddrInfoReply, void*);
using SockFdFn = uintptr_t (*)(Ref);  // dnssd_sock_t: a SOCKET
using ProcessResultFn = DNSServiceErrorType (*)(Ref);
using DeallocateFn = void (*)(Ref);
}  // namespace lib

struct DnsSdRef {
  lib::Ref lib = nullptr;
  void* reply = nullptr;  // the caller's handler, of the kind that made the ref
  void* context = nullptr;
  int processing = 0;     // depth of DNSServiceProcessResult calls on this ref
  bool released = false;  // deallocated by a handler; freed when processing ends
};

namespace {

constexpr wchar_t kDefaultLibrary[] = L"dnssd.dll";

// The module stays loaded for the life of the process once found; a missing module or function
// is looked up again on the next call.
class Library {
 public:
  void* Find(const char* name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!module_) module_ = LoadLibraryW(file_name_.c_str());
    return module_ ? reinterpret_cast<void*>(GetProcAddress(module_, name)) : nullptr;
  }
  void SetFileName(const char* file_name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    file_name_ = file_name ? win32::Widen(file_name) : kDefaultLibrary;
  }

 private:
  std::mutex lock_;
  HMODULE module_ = nullptr;
  std::wstring file_name_ = kDefaultLibrary;
};

Library& TheLibrary() {
  static Library* library = new Library();  // used by handlers until the process ends
  return *library;
}

template <typename Fn>
Fn Lookup(const char* name) {
  return reinterpret_cast<Fn>(TheLibrary().Find(name));
}

void OnBrowse(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error, const char* name,
              const char* type, const char* domain, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (!ref->released)
    reinterpret_cast<DNSServiceBrowseReply>(ref->reply)(ref, flags, index, error, name, type, domain, ref->context);
}

void OnResolve(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error, const char* full_name,
               const char* host, uint16_t port_be, uint16_t txt_length, const unsigned char* txt, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (!ref->released)
    reinterpret_cast<DNSServiceResolveReply>(ref->reply)(ref, flags, index, error, full_name, host, port_be,
                                                         txt_length, txt, ref->context);
}

void OnAddrInfo(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error, const char* host,
                const sockaddr* address, uint32_t ttl, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (!ref->released)
    reinterpret_cast<DNSServiceGetAddrInfoReply>(ref->reply)(ref, flags, index, error, host, address, ttl,
                                                             ref->context);
}

// Runs `start` with a new reference as the library's context; *out is set on success only.
template <typename Start>
DNSServiceErrorType Begin(DNSServiceRef* out, void* reply, void* context, Start start) {
  auto* ref = new DnsSdRef;
  ref->reply = reply;
  ref->context = context;
  const DNSServiceErrorType r = start(ref);
  if (r != kDNSServiceErr_NoError) {
    delete ref;
    return r;
  }
  *out = ref;
  return r;
}

}  // namespace

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* out, DNSServiceFlags flags, uint32_t interface_index,
                                     const char* regtype, const char* domain, DNSServiceBrowseReply reply,
                                     void* context) {
  const auto fn = Lookup<lib::BrowseFn>("DNSServiceBrowse");
  if (!fn) return kDNSServiceErr_ServiceNotRunning;
  return Begin(out, reinterpret_cast<void*>(reply), context, [&](DnsSdRef* ref) {
    return fn(&ref->lib, flags, interface_index, regtype, domain, &OnBrowse, ref);
  });
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* out, DNSServiceFlags flags, uint32_t interface_index,
                                      const char* name, const char* regtype, const char* domain,
                                      DNSServiceResolveReply reply, void* context) {
  const auto fn = Lookup<lib::ResolveFn>("DNSServiceResolve");
  if (!fn) return kDNSServiceErr_ServiceNotRunning;
  return Begin(out, reinterpret_cast<void*>(reply), context, [&](DnsSdRef* ref) {
    return fn(&ref->lib, flags, interface_index, name, regtype, domain, &OnResolve, ref);
  });
}

// Bonjour for Windows has DNSServiceGetAddrInfo; a library without it is reported as not running.
DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* out, DNSServiceFlags flags, uint32_t interface_index,
                                          DNSServiceProtocol protocol, const char* hostname,
                                          DNSServiceGetAddrInfoReply reply, void* context) {
  const auto fn = Lookup<lib::GetAddrInfoFn>("DNSServiceGetAddrInfo");
  if (!fn) return kDNSServiceErr_ServiceNotRunning;
  return Begin(out, reinterpret_cast<void*>(reply), context, [&](DnsSdRef* ref) {
    return fn(&ref->lib, flags, interface_index, protocol, hostname, &OnAddrInfo, ref);
  });
}

int DNSServiceRefSockFD(DNSServiceRef ref) {
  const auto fn = Lookup<lib::SockFdFn>("DNSServiceRefSockFD");
  if (!ref || !fn) return -1;
  const uintptr_t s = fn(ref->lib);
  // Socket handles are small numbers; one that does not fit is not usable through this call.
  return s == INVALID_SOCKET || s > 0x7FFFFFFF ? -1 : static_cast<int>(s);
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
  const auto fn = Lookup<lib::ProcessResultFn>("DNSServiceProcessResult");
  if (!ref || !fn) return kDNSServiceErr_ServiceNotRunning;
  ++ref->processing;
  const DNSServiceErrorType r = fn(ref->lib);
  // A handler may have deallocated this reference: free it now that the library is done with it.
  if (--ref->processing == 0 && ref->released) {
    if (const auto deallocate = Lookup<lib::DeallocateFn>("DNSServiceRefDeallocate")) deallocate(ref->lib);
    delete ref;
  }
  return r;
}

void DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (!ref) return;
  if (ref->processing > 0) {
    ref->released = true;
    return;
  }
  if (const auto deallocate = Lookup<lib::DeallocateFn>("DNSServiceRefDeallocate")) deallocate(ref->lib);
  delete ref;
}

bool WaitForResult(DNSServiceRef ref, int timeout_ms) {
  const int fd = DNSServiceRefSockFD(ref);
  if (fd < 0) return false;
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(fd);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

void SetLibraryNameForTesting(const char* file_name) { TheLibrary().SetFileName(file_name); }

}  // namespace dnssd
}  // namespace platform

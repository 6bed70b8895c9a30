/*
 * Puts a layer over the DNS-SD client library, which is loaded at run time. Each call that starts
 * an operation makes a DnsSdRef with the library's reference and the caller's handler and context,
 * and hands that ref to the library as context, so a trampoline can find the caller again. The
 * caller waits on the descriptor and calls DNSServiceProcessResult, inside which the handlers run.
 * If the library has no address query of its own, one is put together from an A and an AAAA record
 * query.
 */
#include "platform/dns_sd.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace platform {
namespace dnssd {

// The library's own reference type and handler signatures, as the published interface has them.
namespace lib {
using Ref = void*;
using BrowseReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                             const char*, const char*, void*);
using ResolveReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                              const char*, uint16_t, uint16_t, const unsigned char*, void*);
using QueryRecordReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                  const char*, uint16_t, uint16_t, uint16_t, const void*,
                                  uint32_t, void*);
using AddrInfoReply = void (*)(Ref, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*,
                               const sockaddr*, uint32_t, void*);
using BrowseFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, const char*,
                                         const char*, BrowseReply, void*);
using ResolveFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, const char*,
                                          const char*, const char*, ResolveReply, void*);
using QueryRecordFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t, const char*,
                                              uint16_t, uint16_t, QueryRecordReply, void*);
using GetAddrInfoFn = DNSServiceErrorType (*)(Ref*, DNSServiceFlags, uint32_t,
                                              DNSServiceProtocol, const char*, AddrInfoReply,
                                              void*);
using SockFdFn = int (*)(Ref);
using ProcessResultFn = DNSServiceErrorType (*)(Ref);
using DeallocateFn = void (*)(Ref);
}  // namespace lib

// Exactly one kind of operation lives in a ref. An epoll_fd of 0 or more marks the emulated
// address query; otherwise only lib[0] is in use.
struct DnsSdRef {
  lib::Ref lib[2] = {nullptr, nullptr};  // [1]: the AAAA query of an emulated address query
  int epoll_fd = -1;                     // emulated address query: readable when either is
  // Stored without its type, so the trampoline must cast it back to the very type the starting
  // function was given. Each starting function registers the matching trampoline.
  void* reply = nullptr;                 // the caller's handler, of the kind that made the ref
  void* context = nullptr;
  bool failed[2] = {false, false};  // emulated address query: which record query failed
  // A count and not a flag, because a handler may process the same ref again; only the outermost
  // call may free it.
  int processing = 0;     // depth of DNSServiceProcessResult calls on this ref
  bool released = false;  // deallocated by a handler; freed when processing ends
};

namespace {

constexpr char kDefaultLibrary[] = "libdns_sd.so.1";
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;
constexpr DNSServiceProtocol kProtocolIPv4 = 1;
constexpr DNSServiceProtocol kProtocolIPv6 = 2;

// The module and its functions; looked up on demand, so a missing one is tried again next time.
// The module stays loaded for the life of the process: the library keeps allocations in its own
// globals, which unloading it would leak.
class Library {
 public:
  // Null means either that the library can't be loaded or that it lacks the function. Most callers
  // answer kDNSServiceErr_ServiceNotRunning, while DNSServiceGetAddrInfo takes it as the cue to
  // emulate.
  void* Find(const char* name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (module_ == nullptr) {
      // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
      // library's names out of the lookup of other modules.
      module_ = dlopen(file_name_.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module_ == nullptr) return nullptr;
    }
    return dlsym(module_, name);
  }

  // Closes the loaded module, so no ref made with it may still be alive. A null name restores the
  // default.
  void SetFileName(const char* file_name) {
    // Called before the lock is taken, since Unload takes the same non-recursive mutex.
    Unload();
    std::lock_guard<std::mutex> hold(lock_);
    file_name_ = file_name != nullptr ? file_name : kDefaultLibrary;
  }

 private:
  void Unload() {
    std::lock_guard<std::mutex> hold(lock_);
    if (module_ != nullptr) dlclose(module_);
    module_ = nullptr;
  }

  std::mutex lock_;
  std::string file_name_ = kDefaultLibrary;
  void* module_ = nullptr;
};

Library& TheLibrary() {
  static Library library;
  return library;
}

template <typename Fn>
Fn Lookup(const char* name) {
  return reinterpret_cast<Fn>(TheLibrary().Find(name));
}

// The library's references go first, because until then the library holds `ref` as its handlers'
// context. If the deallocate function can't be found, the ref itself is still freed.
void Destroy(DnsSdRef* ref) {
  if (auto deallocate = Lookup<lib::DeallocateFn>("DNSServiceRefDeallocate")) {
    for (lib::Ref r : ref->lib) {
      if (r != nullptr) deallocate(r);
    }
  }
  if (ref->epoll_fd >= 0) close(ref->epoll_fd);
  delete ref;
}

// Trampolines from the library's handlers to the caller's, with this layer's reference.

void OnBrowse(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error,
              const char* name, const char* type, const char* domain, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  // One process call can deliver several results. Once a handler has deallocated the ref, its
  // context may be gone, so the remaining results are dropped here.
  if (ref->released) return;
  reinterpret_cast<DNSServiceBrowseReply>(ref->reply)(ref, flags, index, error, name, type,
                                                      domain, ref->context);
}

void OnResolve(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error,
               const char* fullname, const char* host, uint16_t port_be, uint16_t txt_len,
               const unsigned char* txt, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (ref->released) return;
  reinterpret_cast<DNSServiceResolveReply>(ref->reply)(ref, flags, index, error, fullname, host,
                                                       port_be, txt_len, txt, ref->context);
}

void OnAddrInfo(lib::Ref, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error,
                const char* host, const sockaddr* address, uint32_t ttl, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (ref->released) return;
  reinterpret_cast<DNSServiceGetAddrInfoReply>(ref->reply)(ref, flags, index, error, host,
                                                           address, ttl, ref->context);
}

// An A or AAAA answer becomes the socket address an address query delivers. Answers of the
// wrong size, and removals, are not passed on.
void OnAddressRecord(lib::Ref query, DNSServiceFlags flags, uint32_t index, DNSServiceErrorType error,
                     const char* fullname, uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                     const void* rdata, uint32_t ttl, void* context) {
  auto* ref = static_cast<DnsSdRef*>(context);
  if (ref->released) return;
  auto reply = reinterpret_cast<DNSServiceGetAddrInfoReply>(ref->reply);
  if (error != kDNSServiceErr_NoError) {
    // The query has failed only once none of its record queries can still answer.
    for (int k = 0; k < 2; ++k) ref->failed[k] = ref->failed[k] || ref->lib[k] == query;
    // With both queries running, a failed A query sets failed to {true, false} and returns
    // quietly, as AAAA may still answer. When AAAA fails too, the caller is told. If only IPv4 was
    // asked for, lib[1] is null and the first failure is passed on.
    for (int k = 0; k < 2; ++k) {
      if (ref->lib[k] != nullptr && !ref->failed[k]) return;
    }
    reply(ref, flags, index, error, fullname, nullptr, 0, ref->context);
    return;
  }
  if (!(flags & kDNSServiceFlagsAdd) || rrclass != kClassIN || rdata == nullptr) return;
  // The length is checked before copying, since rdata holds only rdlen bytes. The address built
  // here is on the stack, so the handler must copy it if it needs it later.
  if (rrtype == kTypeA && rdlen == 4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, rdata, 4);
    reply(ref, flags, index, error, fullname, reinterpret_cast<sockaddr*>(&a), ttl, ref->context);
  } else if (rrtype == kTypeAAAA && rdlen == 16) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, rdata, 16);
    // A link-local address is ambiguous without its interface, so the one that answered becomes
    // the scope.
    if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) a.sin6_scope_id = index;
    reply(ref, flags, index, error, fullname, reinterpret_cast<sockaddr*>(&a), ttl, ref->context);
  }
}

DNSServiceErrorType EmulatedGetAddrInfo(DNSServiceRef* out, DNSServiceFlags flags,
                                        uint32_t interface_index, DNSServiceProtocol protocol,
                                        const char* hostname, DNSServiceGetAddrInfoReply reply,
                                        void* context) {
  auto query = Lookup<lib::QueryRecordFn>("DNSServiceQueryRecord");
  auto sock_fd = Lookup<lib::SockFdFn>("DNSServiceRefSockFD");
  if (query == nullptr || sock_fd == nullptr) return kDNSServiceErr_ServiceNotRunning;
  auto* ref = new (std::nothrow) DnsSdRef;
  if (ref == nullptr) return kDNSServiceErr_NoMemory;
  ref->reply = reinterpret_cast<void*>(reply);
  ref->context = context;
  // Protocol 0 asks for both families. Protocol 2 gives want4 false and want6 true, which leaves
  // lib[0] null, so later loops over lib must skip null entries.
  const bool want4 = protocol == 0 || (protocol & kProtocolIPv4);
  const bool want6 = protocol == 0 || (protocol & kProtocolIPv6);
  DNSServiceErrorType result = kDNSServiceErr_NoError;
  if (want4) {
    result = query(&ref->lib[0], flags, interface_index, hostname, kTypeA, kClassIN,
                   OnAddressRecord, ref);
  }
  // Not started when the A query was refused, so result keeps the first error.
  if (result == kDNSServiceErr_NoError && want6) {
    result = query(&ref->lib[1], flags, interface_index, hostname, kTypeAAAA, kClassIN,
                   OnAddressRecord, ref);
  }
  if (result == kDNSServiceErr_NoError) {
    // One descriptor for the caller to wait on: readable when either query is.
    ref->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    for (lib::Ref r : ref->lib) {
      if (r == nullptr || ref->epoll_fd < 0) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      // Registered level-triggered, so the epoll descriptor stays readable until the query's
      // pending data has been read.
      if (epoll_ctl(ref->epoll_fd, EPOLL_CTL_ADD, sock_fd(r), &e) != 0) {
        close(ref->epoll_fd);
        // The -1 makes the loop skip the remaining query and turns the whole call into an error
        // below.
        ref->epoll_fd = -1;
      }
    }
    if (ref->epoll_fd < 0) result = kDNSServiceErr_Unknown;
  }
  // Undoes what had started, such as the A query when AAAA was refused. `*out` is written only on
  // success.
  if (result != kDNSServiceErr_NoError) {
    Destroy(ref);
    return result;
  }
  *out = ref;
  return kDNSServiceErr_NoError;
}

}  // namespace

// The ref is created before the library call because it has to be passed along as the handler's
// context. The caller's handler then gets this layer's ref, which it may pass to the other
// functions here.
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* out, DNSServiceFlags flags,
                                     uint32_t interface_index, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply reply,
                                     void* context) {
  auto browse = Lookup<lib::BrowseFn>("DNSServiceBrowse");
  if (browse == nullptr) return kDNSServiceErr_ServiceNotRunning;
  auto* ref = new (std::nothrow) DnsSdRef;
  if (ref == nullptr) return kDNSServiceErr_NoMemory;
  ref->reply = reinterpret_cast<void*>(reply);
  ref->context = context;
  DNSServiceErrorType result =
      browse(&ref->lib[0], flags, interface_index, regtype, domain, OnBrowse, ref);
  if (result != kDNSServiceErr_NoError) {
    // After a failed start the library's reference isn't valid, so it is cleared to keep Destroy
    // from deallocating it.
    ref->lib[0] = nullptr;
    Destroy(ref);
    return result;
  }
  *out = ref;
  return result;
}

// Works like DNSServiceBrowse, with OnResolve as the trampoline. The port reaches the caller in
// network byte order, just as the library delivers it.
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* out, DNSServiceFlags flags,
                                      uint32_t interface_index, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply reply, void* context) {
  auto resolve = Lookup<lib::ResolveFn>("DNSServiceResolve");
  if (resolve == nullptr) return kDNSServiceErr_ServiceNotRunning;
  auto* ref = new (std::nothrow) DnsSdRef;
  if (ref == nullptr) return kDNSServiceErr_NoMemory;
  ref->reply = reinterpret_cast<void*>(reply);
  ref->context = context;
  DNSServiceErrorType result =
      resolve(&ref->lib[0], flags, interface_index, name, regtype, domain, OnResolve, ref);
  if (result != kDNSServiceErr_NoError) {
    ref->lib[0] = nullptr;
    Destroy(ref);
    return result;
  }
  *out = ref;
  return result;
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* out, DNSServiceFlags flags,
                                          uint32_t interface_index, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply reply,
                                          void* context) {
  auto get = Lookup<lib::GetAddrInfoFn>("DNSServiceGetAddrInfo");
  // Also the path taken when the library can't be loaded at all; the emulation then finds no query
  // function either and returns kDNSServiceErr_ServiceNotRunning.
  if (get == nullptr) {
    return EmulatedGetAddrInfo(out, flags, interface_index, protocol, hostname, reply, context);
  }
  auto* ref = new (std::nothrow) DnsSdRef;
  if (ref == nullptr) return kDNSServiceErr_NoMemory;
  ref->reply = reinterpret_cast<void*>(reply);
  ref->context = context;
  DNSServiceErrorType result =
      get(&ref->lib[0], flags, interface_index, protocol, hostname, OnAddrInfo, ref);
  if (result != kDNSServiceErr_NoError) {
    ref->lib[0] = nullptr;
    Destroy(ref);
    return result;
  }
  *out = ref;
  return result;
}

// The descriptor is for waiting only and stays owned by the ref; the data must be read through
// DNSServiceProcessResult.
int DNSServiceRefSockFD(DNSServiceRef ref) {
  if (ref == nullptr) return -1;
  if (ref->epoll_fd >= 0) return ref->epoll_fd;
  auto sock_fd = Lookup<lib::SockFdFn>("DNSServiceRefSockFD");
  return sock_fd != nullptr ? sock_fd(ref->lib[0]) : -1;
}

// Handlers run inside this call and may deallocate the ref. The caller must then not touch it
// after the return, because it is freed at the end.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef ref) {
  if (ref == nullptr) return kDNSServiceErr_Unknown;
  auto process = Lookup<lib::ProcessResultFn>("DNSServiceProcessResult");
  auto sock_fd = Lookup<lib::SockFdFn>("DNSServiceRefSockFD");
  if (process == nullptr || sock_fd == nullptr) return kDNSServiceErr_ServiceNotRunning;
  DNSServiceErrorType result = kDNSServiceErr_NoError;
  ++ref->processing;
  // A plain ref goes straight to the library without a readiness check, so the call can block
  // unless the descriptor was readable.
  if (ref->epoll_fd < 0) {
    result = process(ref->lib[0]);
  } else {
    // Only the queries that have something: the library blocks on an empty one.
    for (lib::Ref r : ref->lib) {
      // If the A query's handler deallocated the ref, the AAAA query isn't processed any more.
      if (r == nullptr || ref->released) continue;
      pollfd p{sock_fd(r), POLLIN, 0};
      if (poll(&p, 1, 0) > 0) {
        DNSServiceErrorType e = process(r);
        // An error in one query doesn't stop the other; if both fail, the later error is returned.
        if (e != kDNSServiceErr_NoError) result = e;
      }
    }
  }
  --ref->processing;
  if (ref->released && ref->processing == 0) Destroy(ref);
  return result;
}

// The depth is a plain int, so processing and deallocating one ref must not overlap on different
// threads.
void DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (ref == nullptr) return;
  if (ref->processing > 0) {
    ref->released = true;  // inside its own handler: freed once the library has returned
    return;
  }
  Destroy(ref);
}

// False means a time-out, a failed poll or a ref without a descriptor. A negative time-out waits
// without limit.
bool WaitForResult(DNSServiceRef ref, int timeout_ms) {
  const int fd = DNSServiceRefSockFD(ref);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // A signal starts the wait over with the full time-out, so the total can exceed timeout_ms.
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void SetLibraryNameForTesting(const char* file_name) { TheLibrary().SetFileName(file_name); }

}  // namespace dnssd
}  // namespace platform

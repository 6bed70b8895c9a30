// The system DNS-SD service on Linux: the avahi daemon, reached through its client library
// (libavahi-client, libavahi-common), loaded by name at run time. A threaded poll of our own
// runs the library's callbacks on its thread; every call from another thread takes its lock.

#include "platform/dns_service.h"

#include <dlfcn.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

namespace platform {
namespace {

// The avahi client interface, declared from its published signatures.
namespace av {
using IfIndex = int;
using Protocol = int;
// No library header is included, so these numbers must equal the ones libavahi uses in its binary
// interface. Nothing at compile time would catch a mismatch.
constexpr IfIndex kIfUnspec = -1;
constexpr Protocol kProtoInet = 0;
constexpr Protocol kProtoInet6 = 1;
constexpr Protocol kProtoUnspec = -1;
constexpr int kBrowserNew = 0;
constexpr int kBrowserFailure = 4;
constexpr int kResolverFound = 0;
constexpr int kClientFailure = 100;

// proto tells which union member is valid, so OnResolved checks it before copying any bytes.
struct Address {
  Protocol proto;
  union {
    uint8_t ipv6[16];
    uint32_t ipv4;  // network order
  } data;
};
struct Timeout;
using TimeoutCallback = void (*)(Timeout*, void*);
// Filled in by the library and read here through a pointer, so the order and types of the fields
// must match its layout exactly. This code calls timeout_new and timeout_free from it.
struct Poll {
  void* userdata;
  void* (*watch_new)(const Poll*, int, int, void*, void*);
  void (*watch_update)(void*, int);
  int (*watch_get_events)(void*);
  void (*watch_free)(void*);
  Timeout* (*timeout_new)(const Poll*, const timeval*, TimeoutCallback, void*);
  void (*timeout_update)(Timeout*, const timeval*);
  void (*timeout_free)(Timeout*);
};
using ClientCallback = void (*)(void* client, int state, void* userdata);
using BrowserCallback = void (*)(void* browser, IfIndex, Protocol, int event, const char* name,
                                 const char* type, const char* domain, int flags, void* userdata);
using ResolverCallback = void (*)(void* resolver, IfIndex, Protocol, int event, const char* name,
                                  const char* type, const char* domain, const char* host_name,
                                  const Address* address, uint16_t port, void* txt, int flags,
                                  void* userdata);

// The library's objects travel as void* here, so the compiler cannot tell a client from a browser
// or a poll. Each signature must match the C function bound to it in LoadApi, because the cast
// there checks nothing.
struct Api {
  void* (*threaded_poll_new)();
  void (*threaded_poll_free)(void*);
  const Poll* (*threaded_poll_get)(void*);
  int (*threaded_poll_start)(void*);
  int (*threaded_poll_stop)(void*);
  void (*threaded_poll_lock)(void*);
  void (*threaded_poll_unlock)(void*);
  void* (*client_new)(const Poll*, int flags, ClientCallback, void*, int* error);
  void (*client_free)(void*);
  void* (*service_browser_new)(void* client, IfIndex, Protocol, const char* type,
                               const char* domain, int flags, BrowserCallback, void*);
  int (*service_browser_free)(void*);
  void* (*service_resolver_new)(void* client, IfIndex, Protocol, const char* name,
                                const char* type, const char* domain, Protocol aprotocol,
                                int flags, ResolverCallback, void*);
  int (*service_resolver_free)(void*);
};
}  // namespace av

// Loaded once for the life of the process; null when a library or a function is missing.
const av::Api* LoadApi() {
  static std::once_flag once;
  static av::Api api;
  static bool ok = false;
  // Runs once even when several threads connect together, and its outcome is final: after a failed
  // load, ok stays false and later calls return null without trying again. The handles are not
  // closed, since the function pointers in api point into the loaded libraries.
  std::call_once(once, [] {
    void* common = dlopen("libavahi-common.so.3", RTLD_NOW | RTLD_LOCAL);
    void* client = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_LOCAL);
    if (common == nullptr || client == nullptr) return;
    bool all = true;
    auto bind = [&all](void* module, const char* name, auto& fn) {
      // fn is deduced as a reference to the field, so the reference is stripped to get the
      // function pointer type that the dlsym result is cast to.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(module, name));
      if (fn == nullptr) all = false;
    };
    bind(common, "avahi_threaded_poll_new", api.threaded_poll_new);
    bind(common, "avahi_threaded_poll_free", api.threaded_poll_free);
    bind(common, "avahi_threaded_poll_get", api.threaded_poll_get);
    bind(common, "avahi_threaded_poll_start", api.threaded_poll_start);
    bind(common, "avahi_threaded_poll_stop", api.threaded_poll_stop);
    bind(common, "avahi_threaded_poll_lock", api.threaded_poll_lock);
    bind(common, "avahi_threaded_poll_unlock", api.threaded_poll_unlock);
    bind(client, "avahi_client_new", api.client_new);
    bind(client, "avahi_client_free", api.client_free);
    bind(client, "avahi_service_browser_new", api.service_browser_new);
    bind(client, "avahi_service_browser_free", api.service_browser_free);
    bind(client, "avahi_service_resolver_new", api.service_resolver_new);
    bind(client, "avahi_service_resolver_free", api.service_resolver_free);
    ok = all;
  });
  return ok ? &api : nullptr;
}

// Set while a library callback runs: the poll's lock is then already held by this thread.
thread_local bool t_in_callback = false;

// Puts back the previous value instead of clearing the flag, so a scope nested in another leaves
// it set for the outer callback.
struct CallbackScope {
  CallbackScope() : was(t_in_callback) { t_in_callback = true; }
  ~CallbackScope() { t_in_callback = was; }
  bool was;
};

// How long a resolve that found one address family waits for the other.
constexpr int kSecondFamilyGraceMs = 1000;

class AvahiDnsService;

// Doubles as the browser's userdata, so the browser must be freed before the request is deleted.
// Once Browse succeeds, browses_ tracks it and the caller's cancel handle holds the same raw
// pointer.
struct BrowseRequest {
  AvahiDnsService* owner = nullptr;
  DnsServiceBrowseCallback callback = nullptr;
  void* context = nullptr;
  void* browser = nullptr;
};

struct ResolveRequest;
// One address family's resolver; its callback's userdata.
struct FamilyResolve {
  ResolveRequest* request = nullptr;
  int index = 0;  // 0 IPv4, 1 IPv6
};

// The two resolvers hold pointers into family, so a request must stay at one heap address until
// both are freed. It ends in Discard, reached through Finish, ResolveCancel, the destructor or a
// failed Resolve.
struct ResolveRequest {
  AvahiDnsService* owner = nullptr;
  FamilyResolve family[2];
  DnsServiceResolveCallback callback = nullptr;
  void* context = nullptr;
  std::string full_name;
  void* resolver[2] = {nullptr, nullptr};  // IPv4, IPv6
  bool done[2] = {false, false};
  av::Timeout* grace = nullptr;
  DnsServiceInstance found;
};

class AvahiDnsService : public DnsService {
 public:
  AvahiDnsService(const av::Api* api, void* poll) : api_(api), poll_(poll) {}

  bool Start() {
    int error = 0;
    // The library may call OnClient before this call returns, while client_ is still null;
    // OnClient reads nothing but browses_, which is empty then. The poll thread starts only after
    // the client exists, so no lock is needed here. With flags 0 the call fails if the daemon is
    // not running.
    client_ = api_->client_new(api_->threaded_poll_get(poll_), 0, OnClient, this, &error);
    if (client_ == nullptr) return false;
    return api_->threaded_poll_start(poll_) == 0;
  }

  ~AvahiDnsService() override {
    // Must not run on the poll thread or with its lock held, since a thread cannot join itself.
    // After the join no callback can arrive, so the rest works without the lock. Pending requests
    // are dropped without a final callback.
    api_->threaded_poll_stop(poll_);  // joins the callback thread
    for (ResolveRequest* r : resolves_) Discard(r);
    for (BrowseRequest* b : browses_) {
      if (b->browser != nullptr) api_->service_browser_free(b->browser);
      delete b;
    }
    // Freeing a client also frees the browsers and resolvers still attached to it, so those go
    // first. The poll goes last, because the client and the grace timers are built on it.
    if (client_ != nullptr) api_->client_free(client_);
    api_->threaded_poll_free(poll_);
  }

  uint32_t Browse(const char* query_name, DnsServiceBrowseCallback callback, void* context,
                  DnsCancelHandle* cancel) override {
    try {
      std::string type, domain;
      if (query_name == nullptr || !SplitTypeAndDomain(query_name, &type, &domain)) {
        return kInvalidParameter;
      }
      // Until this lock is released the poll thread cannot deliver a result, so the request is in
      // browses_ and in the cancel handle before its first callback from that thread.
      Locked hold(this);
      auto b = std::make_unique<BrowseRequest>(BrowseRequest{this, callback, context, nullptr});
      b->browser = api_->service_browser_new(client_, av::kIfUnspec, av::kProtoUnspec,
                                             type.c_str(), domain.c_str(), 0, OnBrowse, b.get());
      if (b->browser == nullptr) return kDnsStatusFailure;
      try {
        browses_.insert(b.get());
      } catch (...) {
        // The browser still points at the request, so it is freed before unwinding lets the
        // unique_ptr delete it.
        api_->service_browser_free(b->browser);
        throw;
      }
      cancel->request = b.release();
      return kDnsRequestPending;
    } catch (...) {
      // DnsService::LastError reads errno, so the reason for a failure is left there.
      errno = ENOMEM;
      return kDnsStatusFailure;
    }
  }

  uint32_t BrowseCancel(DnsCancelHandle* cancel) override {
    Locked hold(this);
    auto* b = static_cast<BrowseRequest*>(cancel->request);
    cancel->request = nullptr;
    // The pointer is looked up by value before it is followed. A null or already cancelled handle
    // is not in the set, so the call fails without touching the request.
    if (browses_.erase(b) == 0) return kDnsStatusFailure;
    api_->service_browser_free(b->browser);
    delete b;
    return kDnsStatusSuccess;
  }

  uint32_t Resolve(const char* query_name, DnsServiceResolveCallback callback, void* context,
                   DnsCancelHandle* cancel) override {
    try {
      std::string instance, type, domain;
      if (query_name == nullptr || !SplitOwnerName(query_name, &instance, &type, &domain)) {
        errno = EINVAL;
        return kInvalidParameter;
      }
      Locked hold(this);
      auto* r = new ResolveRequest;
      r->owner = this;
      r->callback = callback;
      r->context = context;
      try {
        r->full_name = query_name;
        const av::Protocol families[2] = {av::kProtoInet, av::kProtoInet6};
        for (int k = 0; k < 2; ++k) {
          // The address of this element becomes the resolver's userdata, which lets the single
          // OnResolved tell which family answered.
          r->family[k] = FamilyResolve{r, k};
          // Each family over its own transport: A records are published over IPv4 only.
          r->resolver[k] = api_->service_resolver_new(client_, av::kIfUnspec, families[k],
                                                      instance.c_str(), type.c_str(),
                                                      domain.c_str(), families[k], 0, OnResolved,
                                                      &r->family[k]);
          if (r->resolver[k] == nullptr) {
            errno = ENOMEM;
            // When the IPv6 resolver cannot be created, the IPv4 one is already open; Discard
            // frees whichever slots are filled. The request is not in resolves_ yet, so there is
            // nothing to erase.
            Discard(r);
            return kDnsStatusFailure;
          }
        }
        resolves_.insert(r);
      } catch (...) {
        Discard(r);
        throw;
      }
      cancel->request = r;
      return kDnsRequestPending;
    } catch (...) {
      errno = ENOMEM;
      return kDnsStatusFailure;
    }
  }

  uint32_t ResolveCancel(DnsCancelHandle* cancel) override {
    Locked hold(this);
    auto* r = static_cast<ResolveRequest*>(cancel->request);
    cancel->request = nullptr;
    // Finish removes a request from the set before calling back, so cancelling one that has
    // completed finds no entry and returns failure.
    if (resolves_.erase(r) == 0) return kDnsStatusFailure;
    Discard(r);
    return kDnsStatusSuccess;
  }

 private:
  static constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

  // Takes the poll's lock unless this thread is inside one of its callbacks.
  class Locked {
   public:
    // The poll's lock is not taken twice by one thread, so a user callback can call Browse,
    // Resolve or a cancel directly. The choice is stored so that the destructor unlocks only what
    // was locked here.
    explicit Locked(AvahiDnsService* s) : s_(s), take_(!t_in_callback) {
      if (take_) s_->api_->threaded_poll_lock(s_->poll_);
    }
    ~Locked() {
      if (take_) s_->api_->threaded_poll_unlock(s_->poll_);
    }

   private:
    AvahiDnsService* s_;
    bool take_;
  };

  // "_svc._tcp.local" -> "_svc._tcp", "local".
  static bool SplitTypeAndDomain(const std::string& text, std::string* type, std::string* domain) {
    size_t first = text.find('.');
    if (first == std::string::npos) return false;
    size_t second = text.find('.', first + 1);
    // For "_svc._tcp.local" the dots are at 4 and 9, giving type "_svc._tcp" and domain "local". A
    // name that ends at the second dot has no domain and is refused.
    if (second == std::string::npos || second + 1 >= text.size()) return false;
    *type = text.substr(0, second);
    *domain = text.substr(second + 1);
    return true;
  }

  // "<instance>._svc._tcp.local" -> parts; the instance label may itself hold dots.
  static bool SplitOwnerName(const std::string& text, std::string* instance, std::string* type,
                             std::string* domain) {
    // Searches from the end because the instance may contain dots. In "My.Phone._svc._tcp.local"
    // proto is 13 and service is 8, giving "My.Phone", then nine characters from 9, "_svc._tcp",
    // then "local" from 19.
    size_t proto = text.rfind("._tcp.");
    if (proto == std::string::npos) proto = text.rfind("._udp.");
    if (proto == std::string::npos || proto == 0) return false;
    // Starts one before proto so that the protocol label does not match itself. The test for proto
    // == 0 above keeps this subtraction from wrapping round.
    size_t service = text.rfind("._", proto - 1);
    if (service == std::string::npos || service == 0) return false;
    *instance = text.substr(0, service);
    *type = text.substr(service + 1, proto + 5 - (service + 1));
    *domain = text.substr(proto + 6);
    return !domain->empty();
  }

  // The library calls these inside its own C frames: nothing may be thrown through them.

  static void OnClient(void*, int state, void* userdata) {
    CallbackScope scope;
    auto* self = static_cast<AvahiDnsService*>(userdata);
    if (state != av::kClientFailure) return;
    // The daemon went away: every browse has failed.
    for (BrowseRequest* b : self->browses_) b->callback(kDnsStatusFailure, b->context, nullptr, 0);
  }

  static void OnBrowse(void*, av::IfIndex, av::Protocol, int event, const char* name,
                       const char* type, const char* domain, int, void* userdata) {
    CallbackScope scope;
    auto* b = static_cast<BrowseRequest*>(userdata);
    if (event == av::kBrowserFailure) {
      b->callback(kDnsStatusFailure, b->context, nullptr, 0);
      return;
    }
    // Other events, such as a service going away or the end of the cached results, are not passed
    // on.
    if (event != av::kBrowserNew || name == nullptr || type == nullptr || domain == nullptr) return;
    try {
      // Rebuilds the full name that Resolve accepts: "My.Phone", "_svc._tcp" and "local" become
      // "My.Phone._svc._tcp.local". The string and the array live only until the callback returns,
      // so a receiver must copy what it keeps.
      const std::string owner = std::string(name) + "." + type + "." + domain;
      const char* names[1] = {owner.c_str()};
      b->callback(kDnsStatusSuccess, b->context, names, 1);
    } catch (...) {
    }
  }

  static void OnResolved(void* resolver, av::IfIndex, av::Protocol, int event, const char*,
                         const char*, const char*, const char*, const av::Address* address,
                         uint16_t port, void*, int, void* userdata) {
    CallbackScope scope;
    auto* family = static_cast<FamilyResolve*>(userdata);
    ResolveRequest* r = family->request;
    AvahiDnsService* self = r->owner;
    const int k = family->index;
    // A resolver left open would go on reporting changes, so each is freed after its first answer.
    // Clearing its slot keeps Discard from freeing it again.
    self->api_->service_resolver_free(resolver);
    r->resolver[k] = nullptr;
    // Set on failure too, so a family that finds nothing still counts as answered and does not
    // hold up the other.
    r->done[k] = true;
    if (event == av::kResolverFound && address != nullptr) {
      if (address->proto == av::kProtoInet && k == 0) {
        r->found.has_ip4 = true;
        std::memcpy(r->found.ip4, &address->data.ipv4, 4);
        r->found.port = port;
      } else if (address->proto == av::kProtoInet6 && k == 1) {
        r->found.has_ip6 = true;
        std::memcpy(r->found.ip6, address->data.ipv6, 16);
        r->found.port = port;
      }
    }
    // If IPv4 answers first, the timer is set for one second later. IPv6 answering after 0.4 s
    // ends the request here and Discard drops the timer; otherwise OnGraceOver reports IPv4 alone.
    // If the first answer found nothing, no timer starts and the other family gets its full time.
    // Finish deletes r, so nothing may use it afterwards.
    if (r->done[0] && r->done[1]) {
      self->Finish(r);
    } else if ((r->found.has_ip4 || r->found.has_ip6) && r->grace == nullptr) {
      // A phone without the other family would otherwise wait for the library's time-out.
      timeval at{};
      // Avahi timers take an absolute wall-clock time, not a delay. The division keeps whole
      // seconds only, so a grace of 1500 ms would also add just 1.
      gettimeofday(&at, nullptr);
      at.tv_sec += kSecondFamilyGraceMs / 1000;
      const av::Poll* poll = self->api_->threaded_poll_get(self->poll_);
      r->grace = poll->timeout_new(poll, &at, OnGraceOver, r);
    }
  }

  static void OnGraceOver(av::Timeout*, void* userdata) {
    CallbackScope scope;
    auto* r = static_cast<ResolveRequest*>(userdata);
    r->owner->Finish(r);
  }

  // Calls back once with what was found and forgets the request.
  void Finish(ResolveRequest* r) {
    // Everything the callback needs is copied or moved out first, because Discard deletes r. The
    // request is then already gone when user code runs, which may start a new resolve from there.
    resolves_.erase(r);
    DnsServiceInstance instance = r->found;
    const std::string name = std::move(r->full_name);  // a move: nothing to allocate
    instance.instance_name = name.c_str();
    const bool any = instance.has_ip4 || instance.has_ip6;
    DnsServiceResolveCallback callback = r->callback;
    void* context = r->context;
    Discard(r);
    // One address family is enough for success. With neither, the result is a time-out and a null
    // instance, whatever the library reported. instance_name points into the local name, so it is
    // valid only during the call.
    callback(any ? kDnsStatusSuccess : kDnsStatusTimeout, context, any ? &instance : nullptr);
  }

  // Frees a request's library objects and the request (poll lock held or poll stopped).
  void Discard(ResolveRequest* r) {
    for (void*& resolver : r->resolver) {
      if (resolver != nullptr) api_->service_resolver_free(resolver);
      resolver = nullptr;
    }
    if (r->grace != nullptr) api_->threaded_poll_get(poll_)->timeout_free(r->grace);
    delete r;
  }

  const av::Api* api_;
  void* poll_;
  void* client_ = nullptr;
  std::set<BrowseRequest*> browses_;   // live requests; guarded by the poll's lock
  std::set<ResolveRequest*> resolves_;
};

}  // namespace

std::unique_ptr<DnsService> DnsService::Connect() {
  const av::Api* api = LoadApi();
  if (api == nullptr) return nullptr;
  void* poll = api->threaded_poll_new();
  if (poll == nullptr) return nullptr;
  auto service = std::make_unique<AvahiDnsService>(api, poll);
  // The service already owns the poll, so on failure its destructor frees the poll, and the client
  // if one was made.
  if (!service->Start()) return nullptr;
  return service;
}

// errno belongs to the calling thread, so ask on the thread whose call failed, before another call
// changes it.
int DnsService::LastError() { return errno; }

}  // namespace platform

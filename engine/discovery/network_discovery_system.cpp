// The system DNS-SD back end of network discovery: browse and resolve callbacks on the
// service's own thread, the process-wide pending-resolve list and the browse-restart rule.

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "engine/base/diagnostic_log.h"
#include "engine/discovery/network_discovery.h"
#include "platform/clock.h"
#include "platform/socket.h"

namespace {

constexpr char kQueryName[] = "_zelvowebcam._tcp.local";
constexpr int kBrowseFailedCode = 686;
constexpr int kResolveNotStartedCode = 704;
constexpr int kShortInstanceCode = 568;
constexpr double kRestartAfterSeconds = 8.0;
constexpr int kDrainSleeps = 20;
constexpr int kSleepMs = 100;
constexpr uint32_t kRestartMajor = 10;
constexpr uint32_t kRestartBelowBuild = 21996;

// One resolve that has not called back yet. The cancel handle is filled by the service.
struct PendingResolve {
  platform::DnsCancelHandle cancel;
  NetworkDiscovery* discovery;  // the browse context
};

// Shared between the service's callbacks and the discovery threads; taken only for list work.
std::mutex g_pending_lock;
std::list<PendingResolve*> g_pending;

enum class RestartPolicy { kUndecided, kRestart, kNoRestart };
std::once_flag g_policy_once;
RestartPolicy g_policy = RestartPolicy::kUndecided;

RestartPolicy DecidedPolicy() {
  std::call_once(g_policy_once, [] {
    platform::OsVersion version;
    const bool known = platform::QueryOsVersion(&version);
    g_policy = NetworkDiscovery::RestartWanted(known ? &version : nullptr) ? RestartPolicy::kRestart
                                                                           : RestartPolicy::kNoRestart;
  });
  return g_policy;
}

bool HasNetworkedTypeSuffix(const char* name) {
  // "<32 hex digits>.": only such owner names are phones.
  return std::strlen(name) >= NetworkDiscovery::kIdDigits + 1 &&
         name[NetworkDiscovery::kIdDigits] == '.';
}

}  // namespace

bool NetworkDiscovery::RestartWanted(const platform::OsVersion* version) {
  return version != nullptr && version->windows && version->major == kRestartMajor &&
         version->build < kRestartBelowBuild;
}

bool NetworkDiscovery::StartSystemBrowse() {
  system_ = platform::DnsService::Connect();
  if (!system_) return false;
  callback_service_ = system_.get();
  browse_cancel_ = {};
  system_->Browse(kQueryName, OnSystemBrowse, this, &browse_cancel_);  // result ignored
  browse_start_ = MonotonicSeconds();
  return true;
}

void NetworkDiscovery::ApplyRestartRule() {
  if (DecidedPolicy() != RestartPolicy::kRestart) return;
  if (restart_budget_ <= 0 || MonotonicSeconds() - browse_start_ <= kRestartAfterSeconds) return;
  --restart_budget_;
  RestartSystemBrowse();
}

// A new browse lists every phone the service holds, including those reported before.
void NetworkDiscovery::RestartSystemBrowse() {
  if (!browse_cancel_.empty()) system_->BrowseCancel(&browse_cancel_);
  browse_cancel_ = {};
  system_->Browse(kQueryName, OnSystemBrowse, this, &browse_cancel_);
  browse_start_ = MonotonicSeconds();
}

// The service runs these inside its own C frames: nothing may be thrown through them.
void NetworkDiscovery::OnSystemBrowse(uint32_t status, void* context, const char* const* owner_names,
                                      size_t count) {
  auto* self = static_cast<NetworkDiscovery*>(context);
  try {
    if (status != platform::kDnsStatusSuccess && status != platform::kDnsStatusCancelled) {
      self->service_lost_ = true;  // the browse has ended
      RecordDiagnostic("mc", kBrowseFailedCode);
    }
    for (size_t i = 0; owner_names != nullptr && i < count; ++i) {
      const char* name = owner_names[i];
      if (name == nullptr || !HasNetworkedTypeSuffix(name)) continue;
      auto owned = std::make_unique<PendingResolve>(PendingResolve{{}, self});
      PendingResolve* entry = owned.get();
      {
        std::lock_guard<std::mutex> hold(g_pending_lock);
        g_pending.push_back(entry);
      }
      owned.release();
      // A resolve that failed to start keeps its entry until the stop sequence drops it.
      platform::DnsService* service = self->callback_service_;
      const uint32_t result = service != nullptr
                                  ? service->Resolve(name, OnSystemResolve, entry, &entry->cancel)
                                  : platform::kDnsStatusFailure;
      if (result != platform::kDnsRequestPending) {
        RecordFormattedDiagnostic(kResolveNotStartedCode, "mc.gle%lld",
                                  static_cast<long long>(platform::DnsService::LastError()));
      }
    }
  } catch (...) {
  }
}

void NetworkDiscovery::OnSystemResolve(uint32_t status, void* context,
                                       const platform::DnsServiceInstance* instance) {
  NetworkDiscovery* self = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
      if (*it != context) continue;
      self = (*it)->discovery;
      delete *it;
      g_pending.erase(it);
      break;
    }
  }
  if (self == nullptr || status != platform::kDnsStatusSuccess || instance == nullptr) return;
  try {
    self->ReportResolved(*instance);
  } catch (...) {
  }
}

void NetworkDiscovery::ReportResolved(const platform::DnsServiceInstance& instance) {
  const char* name = instance.instance_name;
  if (name == nullptr || std::strlen(name) < kIdDigits) {
    RecordDiagnostic("mc", kShortInstanceCode);
    return;
  }
  const PhoneId id = PhoneId::FromHexPrefix(name);
  const uint8_t port_bytes[2] = {static_cast<uint8_t>(instance.port >> 8),
                                 static_cast<uint8_t>(instance.port & 0xff)};
  uint16_t port_be = 0;
  std::memcpy(&port_be, port_bytes, sizeof port_be);
  if (instance.has_ip4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port_be;
    std::memcpy(&a.sin_addr, instance.ip4, sizeof instance.ip4);
    Report(id, reinterpret_cast<const sockaddr*>(&a), port_be);
  }
  if (instance.has_ip6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = port_be;
    std::memcpy(&a.sin6_addr, instance.ip6, sizeof instance.ip6);
    Report(id, reinterpret_cast<const sockaddr*>(&a), port_be);
  }
}

// The service is closed before the entries left are collected: closing it waits for a
// callback that is running and guarantees that none comes later, so no entry is added after.
// Without a connection no answer can come, so there is nothing to wait for.
void NetworkDiscovery::DrainPendingResolves(bool wait) {
  for (int i = 0; wait && system_ && i < kDrainSleeps && PendingResolveCount() > 0; ++i) {
    platform::SleepMilliseconds(kSleepMs);
  }
  system_.reset();
  callback_service_ = nullptr;
  std::list<PendingResolve*> mine;
  {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    for (auto it = g_pending.begin(); it != g_pending.end();) {
      auto next = std::next(it);
      if ((*it)->discovery == this) mine.splice(mine.end(), g_pending, it);
      it = next;
    }
  }
  for (PendingResolve* entry : mine) delete entry;
}

size_t NetworkDiscovery::PendingResolveCount() const {
  std::lock_guard<std::mutex> hold(g_pending_lock);
  size_t n = 0;
  for (const PendingResolve* entry : g_pending) n += entry->discovery == this ? 1 : 0;
  return n;
}

void* NetworkDiscovery::AddPendingResolveForTesting() {
  auto* entry = new PendingResolve{{}, this};
  std::lock_guard<std::mutex> hold(g_pending_lock);
  g_pending.push_back(entry);
  return entry;
}

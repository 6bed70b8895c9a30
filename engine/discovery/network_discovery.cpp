#include "engine/discovery/network_discovery.h"

#include <algorithm>
#include <cstring>

#include "engine/base/diagnostic_log.h"
#include "engine/discovery/multicast_socket.h"
#include "platform/clock.h"
#include "platform/thread_name.h"

namespace sd = platform::dnssd;

namespace {
constexpr int kInitialRestartBudget = 10;
constexpr int kPassSleeps = 5;
constexpr int kSleepMs = 100;
constexpr int kReferenceWaitMs = 10;
constexpr int kShortNameCode = 493;
constexpr char kServiceType[] = "_zelvowebcam._tcp.";
// Past the cache's one-second goodbye grace, so a phone that said goodbye is gone by then.
constexpr double kRebrowseDelaySeconds = 2.0;
// A phone still cached but gone is reported again by each browse: bounds the retries.
constexpr double kRebrowseSpacingSeconds = 10.0;
constexpr double kFirstReconnectDelaySeconds = 1.0;
constexpr double kLastReconnectDelaySeconds = 30.0;
}  // namespace

NetworkDiscovery::NetworkDiscovery() = default;

NetworkDiscovery::~NetworkDiscovery() { Stop(); }

void NetworkDiscovery::Start(NetworkPhoneListener* listener) {
  std::lock_guard<std::mutex> hold(control_lock_);
  StopThread();
  listener_ = listener;
  if (listener == nullptr) return;
  running_ = true;
  try {
    thread_ = std::thread(&NetworkDiscovery::ThreadMain, this);
  } catch (...) {
    // No thread to be had (the process's limit, memory): discovery stays stopped.
    running_ = false;
  }
}

void NetworkDiscovery::Stop() {
  std::lock_guard<std::mutex> hold(control_lock_);
  StopThread();
  listener_ = nullptr;
}

void NetworkDiscovery::StopThread() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void NetworkDiscovery::ThreadMain() {
  platform::NameCurrentThread("zelvo-discovery");
  restart_budget_ = kInitialRestartBudget;
  rebrowse_wanted_ = false;
  rebrowse_due_ = 0.0;
  last_rebrowse_ = 0.0;
  try {
    Run();
  } catch (...) {
    // Out of memory: this run of discovery ends, the host goes on.
  }
  StopDnsSd();
  running_ = false;
}

void NetworkDiscovery::Run() {
  service_lost_ = false;
  reconnect_delay_ = kFirstReconnectDelaySeconds;
  reconnect_due_ = 0.0;
  if (ConnectDnsSd()) {
    connected_at_ = MonotonicSeconds();
  } else if (platform::ForcedDnsSdBackend() != platform::DnsSdBackendChoice::kNone) {
    ScheduleReconnect(MonotonicSeconds());  // the service may be starting
  }

  MulticastSocketList sockets;
  CreateMulticastSockets(sockets);
  while (running_) {
    ProcessPolledReferences();
    if (system_) ApplyRestartRule();
    FollowServiceLoss();
    FollowRebrowseRequest();
    ReadMulticastSockets(sockets, listener_.load(), running_);
    for (int i = 0; i < kPassSleeps && running_; ++i) platform::SleepMilliseconds(kSleepMs);
  }
}

bool NetworkDiscovery::ConnectDnsSd() {
  const platform::DnsSdBackendChoice choice = platform::ForcedDnsSdBackend();
  using Choice = platform::DnsSdBackendChoice;
  if ((choice == Choice::kAny || choice == Choice::kLibrary) && StartLibraryBrowse()) return true;
  return (choice == Choice::kAny || choice == Choice::kSystem) && StartSystemBrowse();
}

void NetworkDiscovery::ScheduleReconnect(double now) {
  reconnect_due_ = now + reconnect_delay_;
  reconnect_delay_ = std::min(reconnect_delay_ * 2, kLastReconnectDelaySeconds);
}

// A service that went away (a daemon restart) takes its browse with it: everything of it is
// closed, and a new connection is tried after a back-off, 1 s doubling to 30 s; one that held
// for 30 s starts the back-off afresh.
void NetworkDiscovery::FollowServiceLoss() {
  const double now = MonotonicSeconds();
  if (service_lost_.exchange(false) && (library_browse_ != nullptr || system_)) {
    CloseDnsSd(/*wait_for_resolves=*/false);
    if (now - connected_at_ >= kLastReconnectDelaySeconds) reconnect_delay_ = kFirstReconnectDelaySeconds;
    ScheduleReconnect(now);
  }
  if (reconnect_due_ == 0.0 || now < reconnect_due_) return;
  if (ConnectDnsSd()) {
    reconnect_due_ = 0.0;
    connected_at_ = now;
  } else {
    ScheduleReconnect(now);
  }
}

bool NetworkDiscovery::StartLibraryBrowse() {
  sd::DNSServiceRef browse = nullptr;
  if (sd::DNSServiceBrowse(&browse, 0, 0, kServiceType, nullptr, OnBrowseReply, this) !=
      sd::kDNSServiceErr_NoError) {
    return false;
  }
  AddPolled(browse);
  library_browse_ = browse;
  return true;
}

void NetworkDiscovery::FollowRebrowseRequest() {
  const double now = MonotonicSeconds();
  if (rebrowse_wanted_.exchange(false) && rebrowse_due_ == 0.0) {
    rebrowse_due_ = now + kRebrowseDelaySeconds;
    if (last_rebrowse_ != 0.0) {
      rebrowse_due_ = std::max(rebrowse_due_, last_rebrowse_ + kRebrowseSpacingSeconds);
    }
  }
  if (rebrowse_due_ == 0.0 || now < rebrowse_due_) return;
  rebrowse_due_ = 0.0;
  last_rebrowse_ = now;
  if (library_browse_ != nullptr) {
    RemovePolled(library_browse_);
    library_browse_ = nullptr;
    StartLibraryBrowse();
  }
  if (system_) RestartSystemBrowse();
}

// Handlers add and remove references while this runs, so the list is read afresh at each step.
void NetworkDiscovery::ProcessPolledReferences() {
  for (size_t i = 0; i < polled_.size() && running_; ++i) {
    sd::DNSServiceRef ref = polled_[i];
    if (!sd::WaitForResult(ref, kReferenceWaitMs)) continue;
    // The browse's connection failing means the service went away.
    if (sd::DNSServiceProcessResult(ref) != sd::kDNSServiceErr_NoError && ref == library_browse_) {
      service_lost_ = true;
    }
  }
}

void NetworkDiscovery::StopDnsSd() { CloseDnsSd(/*wait_for_resolves=*/true); }

void NetworkDiscovery::CloseDnsSd(bool wait_for_resolves) {
  for (sd::DNSServiceRef ref : polled_) sd::DNSServiceRefDeallocate(ref);
  polled_.clear();
  polled_count_ = 0;
  library_browse_ = nullptr;
  address_queries_.clear();
  if (system_) {
    if (!browse_cancel_.empty()) system_->BrowseCancel(&browse_cancel_);
    browse_cancel_ = {};
    DrainPendingResolves(wait_for_resolves);
  }
}

void NetworkDiscovery::RemovePolled(sd::DNSServiceRef ref) {
  for (size_t i = 0; i < polled_.size(); ++i) {
    if (polled_[i] != ref) continue;
    polled_.erase(polled_.begin() + static_cast<std::ptrdiff_t>(i));
    polled_count_ = polled_.size();
    sd::DNSServiceRefDeallocate(ref);
    return;
  }
}

void NetworkDiscovery::Report(const PhoneId& id, const sockaddr* address, uint16_t port_be) {
  NetworkPhoneListener* listener = listener_.load();
  if (running_ && listener != nullptr) listener->OnNetworkPhoneFound(id, kDnsSdKind, "", address, port_be);
}

void NetworkDiscovery::AddPolled(sd::DNSServiceRef ref) {
  try {
    polled_.push_back(ref);
    polled_count_ = polled_.size();
  } catch (...) {
    sd::DNSServiceRefDeallocate(ref);
    throw;
  }
}

// The library runs the handlers inside its own C frames: nothing may be thrown through them.
// A query left half made is closed.

// Every answer starts a resolve, removals included: a phone that still answers is reported.
void NetworkDiscovery::OnBrowseReply(sd::DNSServiceRef, sd::DNSServiceFlags, uint32_t interface_index,
                                     sd::DNSServiceErrorType error, const char* service_name,
                                     const char* regtype, const char* domain, void* context) {
  auto* self = static_cast<NetworkDiscovery*>(context);
  if (error != sd::kDNSServiceErr_NoError) {
    self->service_lost_ = true;  // the browse has ended
    return;
  }
  if (service_name == nullptr) return;
  try {
    sd::DNSServiceRef resolve = nullptr;
    if (sd::DNSServiceResolve(&resolve, 0, interface_index, service_name, regtype, domain,
                              OnResolveReply, self) == sd::kDNSServiceErr_NoError) {
      self->AddPolled(resolve);
    }
  } catch (...) {
  }
}

// A resolve is needed until its address query answers; one that fails, or leads nowhere, is
// closed at once.
void NetworkDiscovery::OnResolveReply(sd::DNSServiceRef ref, sd::DNSServiceFlags, uint32_t interface_index,
                                      sd::DNSServiceErrorType error, const char* fullname,
                                      const char* hosttarget, uint16_t port_be, uint16_t,
                                      const unsigned char*, void* context) {
  auto* self = static_cast<NetworkDiscovery*>(context);
  try {
    if (error != sd::kDNSServiceErr_NoError) {
      self->RemovePolled(ref);
      return;
    }
    if (fullname == nullptr || std::strlen(fullname) < kIdDigits) {
      self->RemovePolled(ref);
      RecordDiagnostic("mc", kShortNameCode);
      return;
    }
    const PhoneId id = PhoneId::FromHexPrefix(fullname);
    sd::DNSServiceRef query = nullptr;
    if (hosttarget == nullptr ||
        sd::DNSServiceGetAddrInfo(&query, 0, interface_index, 0, hosttarget, OnAddressReply, self) !=
            sd::kDNSServiceErr_NoError) {
      self->RemovePolled(ref);
      return;
    }
    try {
      self->address_queries_[query] = AddressQuery{ref, port_be, id};
    } catch (...) {
      sd::DNSServiceRefDeallocate(query);
      throw;
    }
    self->AddPolled(query);
  } catch (...) {
  }
}

// Only the first answer of an address query counts; its query and resolve are then closed.
// A query that fails is closed the same way.
void NetworkDiscovery::OnAddressReply(sd::DNSServiceRef ref, sd::DNSServiceFlags, uint32_t,
                                      sd::DNSServiceErrorType error, const char*,
                                      const sockaddr* address, uint32_t, void* context) {
  auto* self = static_cast<NetworkDiscovery*>(context);
  if (error == sd::kDNSServiceErr_NoError) {
    if (address == nullptr) return;
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return;
  }
  sd::DNSServiceRef resolve = nullptr;
  auto found = self->address_queries_.find(ref);
  if (found != self->address_queries_.end()) {
    const AddressQuery query = found->second;
    resolve = query.resolve;
    self->address_queries_.erase(found);
    if (error == sd::kDNSServiceErr_NoError) {
      try {
        self->Report(query.id, address, query.port_be);
      } catch (...) {
      }
    }
  }
  self->RemovePolled(ref);
  if (resolve != nullptr) {
    // Other queries started by the same resolve keep their answers but lose the reference.
    for (auto& entry : self->address_queries_) {
      if (entry.second.resolve == resolve) entry.second.resolve = nullptr;
    }
    self->RemovePolled(resolve);
  }
}

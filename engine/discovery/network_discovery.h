#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/phone_id.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/dns_sd.h"
#include "platform/dns_service.h"
#include "platform/os_version.h"

class MulticastSocket;

// The network discovery thread: DNS-SD browsing for "_zelvowebcam._tcp" (through the DNS-SD
// client library, else the system's DNS-SD service) and the UDP multicast announcement
// sockets, reported to one NetworkPhoneListener.
//
// Threads: Start, Stop and the destructor run on the owner's threads; the library back end's
// handlers run on the discovery thread; the system back end's callbacks on the service's own
// thread. The polled references and address queries belong to the discovery thread alone.
class NetworkDiscovery {
 public:
  static constexpr uint16_t kDnsSdKind = 7;
  static constexpr size_t kIdDigits = 32;

  NetworkDiscovery();
  ~NetworkDiscovery();  // Stops and joins the thread.

  NetworkDiscovery(const NetworkDiscovery&) = delete;
  NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

  // Stops a running thread first; then, when `listener` is not null, starts a new one.
  void Start(NetworkPhoneListener* listener);
  // Clears running, joins the thread and forgets the listener.
  void Stop();

  // ERefresh: allows the browse to be restarted again up to 10 times.
  void SetRestartBudget(int budget) { restart_budget_ = budget; }
  int restart_budget() const { return restart_budget_; }
  bool running() const { return running_; }

  // A phone was lost: browse afresh a little later. The service reports a phone once while
  // its records stay cached, and a phone that comes back within the cache's goodbye grace
  // (or before its records expire) is never reported as new again.
  void RequestRebrowse() { rebrowse_wanted_ = true; }

  // Library back end handlers; `context` is the NetworkDiscovery.
  static void OnBrowseReply(platform::dnssd::DNSServiceRef ref, platform::dnssd::DNSServiceFlags flags,
                            uint32_t interface_index, platform::dnssd::DNSServiceErrorType error,
                            const char* service_name, const char* regtype, const char* domain,
                            void* context);
  static void OnResolveReply(platform::dnssd::DNSServiceRef ref, platform::dnssd::DNSServiceFlags flags,
                             uint32_t interface_index, platform::dnssd::DNSServiceErrorType error,
                             const char* fullname, const char* hosttarget, uint16_t port_be,
                             uint16_t txt_len, const unsigned char* txt, void* context);
  static void OnAddressReply(platform::dnssd::DNSServiceRef ref, platform::dnssd::DNSServiceFlags flags,
                             uint32_t interface_index, platform::dnssd::DNSServiceErrorType error,
                             const char* hostname, const sockaddr* address, uint32_t ttl,
                             void* context);

  // System back end callbacks: the browse's context is the NetworkDiscovery, a resolve's its
  // pending-resolve entry.
  static void OnSystemBrowse(uint32_t status, void* context, const char* const* owner_names,
                             size_t count);
  static void OnSystemResolve(uint32_t status, void* context,
                              const platform::DnsServiceInstance* instance);

  // The browse-restart rule's decision for a system version (null: the version is unknown).
  static bool RestartWanted(const platform::OsVersion* version);

  // Open DNS-SD references of the library back end (the browse, resolves, address queries).
  size_t PolledReferenceCount() const { return polled_count_; }
  // Pending-resolve entries of this discovery (system back end).
  size_t PendingResolveCount() const;
  // For tests: a new entry (as a browse answer adds) whose resolve never started; its pointer
  // is the resolve callback's context.
  void* AddPendingResolveForTesting();
  // Runs the system back end's stop sequence for entries added by the test.
  void DrainPendingResolvesForTesting() { DrainPendingResolves(); }
  void set_listener_for_testing(NetworkPhoneListener* listener) { listener_ = listener; }
  void set_running_for_testing(bool running) { running_ = running; }

 private:
  struct AddressQuery {
    platform::dnssd::DNSServiceRef resolve;  // null once that reference is gone
    uint16_t port_be;
    PhoneId id;
  };

  void ThreadMain();
  void Run();  // the thread's work, up to the stop sequence
  // Starts browsing with the first back end that connects (library, then system).
  bool ConnectDnsSd();
  void ScheduleReconnect(double now);
  void FollowServiceLoss();
  bool StartLibraryBrowse();
  bool StartSystemBrowse();
  void ProcessPolledReferences();
  void ApplyRestartRule();
  void FollowRebrowseRequest();
  void RestartSystemBrowse();
  void StopDnsSd();
  // Closes every reference and the service connection; with `wait_for_resolves`, gives the
  // system back end's pending resolves up to 2 s first.
  void CloseDnsSd(bool wait_for_resolves);
  // Adds `ref` to the polled references; deallocates it and throws when it cannot.
  void AddPolled(platform::dnssd::DNSServiceRef ref);
  // Removes `ref` from the polled references and deallocates it, if it is there.
  void RemovePolled(platform::dnssd::DNSServiceRef ref);
  // Waits up to 2 s (with `wait`) for this discovery's pending resolves, closes the service
  // connection and drops the rest.
  void DrainPendingResolves(bool wait = true);
  void Report(const PhoneId& id, const sockaddr* address, uint16_t port_be);
  void ReportResolved(const platform::DnsServiceInstance& instance);
  void StopThread();  // requires control_lock_

  std::mutex control_lock_;  // serialises Start and Stop, which run on different threads

  std::atomic<NetworkPhoneListener*> listener_{nullptr};
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<int> restart_budget_{0};
  std::atomic<bool> rebrowse_wanted_{false};
  double rebrowse_due_ = 0.0;   // discovery thread only; 0: none pending
  double last_rebrowse_ = 0.0;

  // Library back end (discovery thread only).
  std::vector<platform::dnssd::DNSServiceRef> polled_;
  std::atomic<size_t> polled_count_{0};  // its size, for other threads
  std::map<platform::dnssd::DNSServiceRef, AddressQuery> address_queries_;
  platform::dnssd::DNSServiceRef library_browse_ = nullptr;

  // The service went away (a browse failed): set by handlers and callbacks, taken by the thread.
  std::atomic<bool> service_lost_{false};
  double reconnect_due_ = 0.0;  // discovery thread only; 0: none pending
  double reconnect_delay_ = 0.0;
  double connected_at_ = 0.0;

  // System back end: one connection, replaced after it is lost. Only the discovery thread
  // touches the owner; the service's callbacks use the plain pointer, which stays set until
  // the connection is closed (and its callbacks with it).
  std::unique_ptr<platform::DnsService> system_;
  std::atomic<platform::DnsService*> callback_service_{nullptr};
  platform::DnsCancelHandle browse_cancel_;
  double browse_start_ = 0.0;
};

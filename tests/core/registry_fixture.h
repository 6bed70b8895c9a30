#pragma once
// A camera instance without output or worker, recording what it reports, and small builders
// for the phone registry tests.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/camera_instance.h"
#include "engine/core/phone_registry.h"
#include "engine/transport/tcp_transport.h"
#include "tests/core/camera_instance_fixture.h"
#include "tests/support/fake_transport.h"
#include "tests/support/manual_worker_clock.h"
#include "tests/support/null_host_events.h"
#include "tests/support/phone_ids.h"
#include "tests/support/socket_addresses.h"

namespace regtest {

// Records each phone list it is given.
class RecordingHost : public test_support::NullHostEvents {
 public:
  void ReportPhoneList(const std::vector<PhoneListEntry>& entries) override {
    std::lock_guard<std::mutex> hold(lock_);
    lists_.push_back(entries);
  }

  std::vector<std::vector<PhoneListEntry>> lists() {
    std::lock_guard<std::mutex> hold(lock_);
    return lists_;
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<PhoneListEntry>> lists_;
};

// Not opened unless the test asks: an opened one has a channel of its own and a worker that
// runs only as far as the test moves its clock.
class TestInstance : public CameraInstance {
 public:
  explicit TestInstance(uint32_t index, int count = 1) : CameraInstance(count, index, &host) {
    set_clock(&clock);
  }
  ~TestInstance() override {
    Unregister();
    clock.Release();
    Stop();
  }

  // Its worker then waits out the start-up delay until the clock moves; events stay queued.
  bool OpenOnChannel() {
    channel_ = std::make_unique<citest::TestChannel>(static_cast<int>(index()));
    return channel_->ok() && Open() == 0;
  }

  // Reports made on the test's own thread also note whether the transport lock was free: the
  // host may call back into the engine from its status callback.
  void ReportStatus(const PhoneId& id, int32_t state) override {
    const bool lock_free = std::this_thread::get_id() != creator_ || TransportLockFree();
    std::lock_guard<std::mutex> hold(lock_);
    statuses_.emplace_back(id, state);
    if (!lock_free) ++reports_under_lock_;
  }
  int reports_under_lock() {
    std::lock_guard<std::mutex> hold(lock_);
    return reports_under_lock_;
  }
  void PhoneListChanged() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++list_changes_;
    }
    CameraInstance::PhoneListChanged();
  }

  std::vector<std::pair<PhoneId, int32_t>> statuses() {
    std::lock_guard<std::mutex> hold(lock_);
    return statuses_;
  }
  int list_changes() {
    std::lock_guard<std::mutex> hold(lock_);
    return list_changes_;
  }
  void ResetCounts() {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_.clear();
    list_changes_ = 0;
  }
  std::vector<PhoneId> QueuedSelects() {
    std::vector<PhoneId> ids;
    for (const EngineEvent& e : PendingEventsForTesting()) {
      if (e.kind == EngineEvent::kSelectPhone) ids.push_back(e.phone_id);
    }
    return ids;
  }
  TcpTransport* tcp() const { return tcp_transport_.get(); }
  std::unique_ptr<Transport>& mux() { return mux_transport_; }
  // Whether another thread could take the transport lock right now.
  bool TransportLockFree() {
    bool free = false;
    std::thread probe([&] {
      free = transport_lock_.try_lock();
      if (free) transport_lock_.unlock();
    });
    probe.join();
    return free;
  }

  RecordingHost host;
  test_support::ManualWorkerClock clock;

 private:
  std::unique_ptr<citest::TestChannel> channel_;
  std::mutex lock_;
  std::vector<std::pair<PhoneId, int32_t>> statuses_;
  int list_changes_ = 0;
  int reports_under_lock_ = 0;
  const std::thread::id creator_ = std::this_thread::get_id();
};

// A transport whose phone id, USB flag and peer address a test sets.
using FakeTransport = test_support::NullTransport;

using test_support::PhoneIdOf;
inline PhoneId Id(uint8_t first, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0) {
  return PhoneIdOf(first, b1, b2, b3);
}

inline sockaddr_in V4(const char* text, uint16_t port = 0) { return test_support::V4Address(text, port); }
inline sockaddr_in6 V6(const char* text, uint16_t port = 0) { return test_support::V6Address(text, port); }

inline const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }
inline const sockaddr* Sa(const sockaddr_in6& a) { return reinterpret_cast<const sockaddr*>(&a); }

// A copy of the record with `id`, or a record with a zero id when there is none.
inline PhoneRecord Snapshot(const PhoneId& id) {
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  PhoneRecord* r = reg.FindLocked(id);
  return r != nullptr ? *r : PhoneRecord{};
}

inline bool Exists(const PhoneId& id) { return !Snapshot(id).id.IsZero(); }

template <typename F>
void Edit(const PhoneId& id, F change) {
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  if (PhoneRecord* r = reg.FindLocked(id)) change(*r);
}

inline size_t RecordCount() {
  PhoneRegistry& reg = PhoneRegistry::Get();
  std::lock_guard<std::mutex> hold(reg.lock());
  return reg.records().size();
}

}  // namespace regtest

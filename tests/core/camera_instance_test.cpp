// Camera instance behaviour that needs no worker thread: the instance registry, event
// fan-out, stream stop, forwarding to the host and sending through the sending transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "engine/transport/tcp_transport.h"
#include "tests/core/camera_instance_fixture.h"

namespace {

using citest::Id;
using citest::RecordingTransport;
using citest::TestInstance;

using CameraInstanceTest = citest::InstanceTest;

TEST_F(CameraInstanceTest, InstancesAreListedBySlotWhileTheyLive) {
  {
    TestInstance a(0), c(2);
    EXPECT_EQ(CameraInstance::InstanceAt(0), &a);
    EXPECT_EQ(CameraInstance::InstanceAt(1), nullptr);
    EXPECT_EQ(CameraInstance::InstanceAt(2), &c);
    EXPECT_EQ(CameraInstance::InstanceAt(4), nullptr);
    EXPECT_EQ(CameraInstance::InstanceAt(-1), nullptr);
  }
  EXPECT_EQ(CameraInstance::InstanceAt(0), nullptr);
  EXPECT_EQ(CameraInstance::InstanceAt(2), nullptr);
}

// Opened instances keep their queues while their workers wait out the start-up delay.
TEST_F(CameraInstanceTest, PhoneListChangedStaggersEverySlotAndSkipsGaps) {
  citest::TestChannel channel0(0), channel2(2);
  ASSERT_TRUE(channel0.ok() && channel2.ok());
  TestInstance a(0), c(2);
  ASSERT_EQ(a.Open(), 0);
  ASSERT_EQ(c.Open(), 0);
  c.PhoneListChanged();  // whichever instance learns of the change
  const auto first = a.PendingEventsForTesting();
  const auto third = c.PendingEventsForTesting();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(first[0].kind, EngineEvent::kRefreshList);
  EXPECT_DOUBLE_EQ(first[0].delay, 0.0);
  EXPECT_EQ(third[0].kind, EngineEvent::kRefreshList);
  EXPECT_DOUBLE_EQ(third[0].delay, 1.0);
}

TEST_F(CameraInstanceTest, EventsGoOnlyToRunningWorkersAndRefreshesCollapse) {
  citest::TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  TestInstance opened(0), never_opened(1);
  ASSERT_EQ(opened.Open(), 0);
  for (int i = 0; i < 10000; ++i) never_opened.PhoneListChanged();
  opened.PushEvent(citest::Select(Id(3)));
  opened.StreamStopped();
  EXPECT_TRUE(never_opened.PendingEventsForTesting().empty());
  const auto events = opened.PendingEventsForTesting();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EngineEvent::kRefreshList);
  EXPECT_DOUBLE_EQ(events[0].delay, 0.0);
  EXPECT_EQ(events[1].kind, EngineEvent::kSelectPhone);
}

TEST_F(CameraInstanceTest, StreamStoppedUnbindsAndQueuesAnImmediateRefresh) {
  citest::TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  RecordingTransport phone;
  TestInstance a(0);
  ASSERT_EQ(a.Open(), 0);
  a.set_sending_transport(&phone);
  a.set_current_phone(Id(9));
  a.StreamStopped();
  EXPECT_EQ(a.sending_transport(), nullptr);
  EXPECT_TRUE(a.current_phone().IsZero());
  const auto events = a.PendingEventsForTesting();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EngineEvent::kRefreshList);
  EXPECT_DOUBLE_EQ(events[0].delay, 0.0);
}

TEST_F(CameraInstanceTest, PhoneNotificationsReachTheHostWithTheirFields) {
  TestInstance a(0);
  a.OnButton(3, 4);
  a.OnValues19(1, 2, 3, 4);
  a.OnValues20(0.5f, 1.5f, 2.5f, 7);
  a.OnValues21(1.25f, 2.25f, 3.25f, 4.25f);
  a.OnValues22(5, 6, 7, 8);
  a.OnFocusDistance(2, 0.75f);
  a.OnNameList("a/b/c", 11);
  const auto calls = a.host.calls();
  const std::vector<std::pair<std::string, std::vector<double>>> expected = {
      {"button", {3, 4}},          {"values19", {1, 2, 3, 4}},
      {"values20", {0.5, 1.5, 2.5, 7}}, {"values21", {1.25, 2.25, 3.25, 4.25}},
      {"values22", {5, 6, 7, 8}},  {"focus", {2, 0.75}},
      {"names", {11}},
  };
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].what, expected[i].first);
    EXPECT_EQ(calls[i].values, expected[i].second) << calls[i].what;
  }
  EXPECT_EQ(calls.back().text, "a/b/c");
}

TEST_F(CameraInstanceTest, PasscodeLookupNamesThePhoneFromTheRegistry) {
  TestInstance a(0);
  citest::AddPhone(Id(5), "Pixel", sockaddr_in{});
  EXPECT_EQ(a.LookupPasscodeHash(Id(5)), 0x1122334455667788ULL);
  EXPECT_EQ(a.LookupPasscodeHash(Id(6)), 0x1122334455667788ULL);
  const auto calls = a.host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "Pixel");
  EXPECT_EQ(calls[0].values[0], 5);
  EXPECT_EQ(calls[1].text, "Phone");

  class NoHost : public CameraInstance {
   public:
    NoHost() : CameraInstance(1, 1, nullptr) {}
    void ReportStatus(const PhoneId&, int32_t) override {}
  } bare;
  EXPECT_EQ(bare.LookupPasscodeHash(Id(5)), 0u);
}

TEST_F(CameraInstanceTest, MessagesGoThroughTheSendingTransportOnly) {
  RecordingTransport phone;
  TestInstance a(0);
  a.SendToPhone(msg::PingReply());  // none: dropped
  a.set_sending_transport(&phone);
  a.SendToPhone(msg::Button(4, 9));
  a.set_sending_transport(nullptr);
  a.SendToPhone(msg::Button(4, 10));
  const auto sent = phone.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(msg::ReadU32(&sent[0][8]), 9u);
}

// Notes any send that overlaps its destruction. Sends linger a little and so does the
// destructor, so that an overlap, if the instance allows one, is seen without a sanitizer.
class WatchedTransport : public RecordingTransport {
 public:
  explicit WatchedTransport(std::atomic<int>* overlaps) : overlaps_(overlaps) {}
  ~WatchedTransport() override {
    dying_ = true;
    for (int i = 0; i < 3; ++i) {
      if (sending_ > 0) ++*overlaps_;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  bool Send(const uint8_t* bytes, size_t length) override {
    ++sending_;
    if (dying_) ++*overlaps_;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (dying_) ++*overlaps_;
    ++sends_;
    --sending_;
    return RecordingTransport::Send(bytes, length);
  }
  using Transport::Send;
  int sends() const { return sends_; }

 private:
  std::atomic<int>* overlaps_;
  std::atomic<int> sending_{0};
  std::atomic<int> sends_{0};
  std::atomic<bool> dying_{false};
};

// A transport torn down while other threads keep sending: no send may reach it once it is
// being destroyed.
TEST_F(CameraInstanceTest, SendsNeverReachADestroyedTransport) {
  TestInstance a(0);
  std::atomic<int> overlaps{0};
  std::atomic<bool> sending{true};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      while (sending) a.SendToPhone(msg::Button(4, 1));
    });
  }
  for (int round = 0; round < 20; ++round) {
    auto owned = std::make_unique<WatchedTransport>(&overlaps);
    WatchedTransport* phone = owned.get();
    a.mux() = std::move(owned);
    a.set_sending_transport(phone);
    ASSERT_TRUE(citest::WaitFor([&] { return phone->sends() >= 5; }));
    a.DestroyMuxTransport();
    EXPECT_EQ(a.sending_transport(), nullptr);
  }
  sending = false;
  for (auto& t : senders) t.join();
  EXPECT_EQ(overlaps, 0) << "sends reached a transport being destroyed";
}

// A Hello handled on the transport's own thread while the worker is destroying that transport
// must not make it the sending transport, neither for the rest of the teardown nor after.
class HelloDuringTeardown : public TestInstance {
 public:
  HelloDuringTeardown() : TestInstance(0) {}
  void OnMessage(Transport* transport, const uint8_t*, size_t) override {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return retiring_; });
    set_sending_transport(transport);  // what the Hello handling does
    became_sender_ = sending_transport() == transport;
  }
  bool became_sender() {
    std::lock_guard<std::mutex> hold(lock_);
    return became_sender_;
  }
  bool WaitArrived() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return arrived_; });
  }

 protected:
  void OnTransportDestroyed(Transport* transport) override {
    TestInstance::OnTransportDestroyed(transport);
    std::lock_guard<std::mutex> hold(lock_);
    retiring_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool retiring_ = false;
  bool became_sender_ = false;
};

TEST_F(CameraInstanceTest, AHelloDuringTeardownLeavesNoSendingTransport) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  HelloDuringTeardown instance;
  instance.tcp() = std::make_unique<TcpTransport>(&instance, 10.0);
  ASSERT_TRUE(instance.tcp()->Connect(reinterpret_cast<sockaddr*>(&address), nullptr));
  const int phone = accept(listener, nullptr, nullptr);
  ASSERT_GE(phone, 0);
  const uint8_t message[4] = {4, 0, 0, 9};
  ASSERT_EQ(send(phone, message, sizeof message, 0), 4);
  ASSERT_TRUE(instance.WaitArrived());
  instance.DestroyTcpTransport();
  EXPECT_FALSE(instance.became_sender()) << "sends could reach it while it is torn down";
  EXPECT_EQ(instance.sending_transport(), nullptr);
  close(phone);
  close(listener);
}

// A transport whose sends hang, like a socket whose peer stopped reading, until it is aborted
// (what its owner does before destroying it) or the test lets go.
class StuckTransport : public RecordingTransport {
 public:
  bool Send(const uint8_t*, size_t) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++sending_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return freed_; });
    --sending_;
    return false;
  }
  using Transport::Send;
  void Abort() override { LetGo(); }
  void LetGo() {
    std::lock_guard<std::mutex> hold(lock_);
    freed_ = true;
    changed_.notify_all();
  }
  bool WaitSending() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return sending_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int sending_ = 0;
  bool freed_ = false;
};

// Runs `step` on a thread of its own; false when it has not finished within five seconds, in
// which case `unstick` is called so that it can.
bool FinishesPromptly(const std::function<void()>& step, const std::function<void()>& unstick) {
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  std::thread runner([&] {
    step();
    std::lock_guard<std::mutex> hold(lock);
    done = true;
    finished.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> hold(lock);
    in_time = finished.wait_for(hold, std::chrono::seconds(5), [&] { return done; });
  }
  if (!in_time) unstick();
  runner.join();
  return in_time;
}

TEST_F(CameraInstanceTest, AStuckSendHoldsUpNeitherStreamStopNorTeardown) {
  TestInstance a(0);
  auto owned = std::make_unique<StuckTransport>();
  StuckTransport* phone = owned.get();
  a.mux() = std::move(owned);
  a.set_sending_transport(phone);
  std::thread sender([&] { a.SendToPhone(msg::Button(4, 1)); });
  ASSERT_TRUE(phone->WaitSending());

  EXPECT_TRUE(FinishesPromptly([&] { a.StreamStopped(); }, [&] { phone->LetGo(); }));
  EXPECT_TRUE(FinishesPromptly([&] { a.DestroyMuxTransport(); }, [&] { phone->LetGo(); }));
  sender.join();
  EXPECT_EQ(a.sending_transport(), nullptr);
}

// Instances come and go while another instance's thread keeps telling every slot about list
// changes (the sanitizers see any access to a destroyed one).
TEST_F(CameraInstanceTest, NoThreadReachesADestroyedInstance) {
  TestInstance a(0);
  std::atomic<bool> announcing{true};
  std::thread announcer([&] {
    while (announcing) a.PhoneListChanged();
  });
  for (int round = 0; round < 2000; ++round) std::make_unique<TestInstance>(1).reset();
  announcing = false;
  announcer.join();
}

// The rule behind it: an instance held through an InstanceRef is not destroyed before the
// reference goes.
TEST_F(CameraInstanceTest, DestructionWaitsForEveryHolder) {
  auto other = std::make_unique<TestInstance>(1);
  std::atomic<bool> destroyed{false};
  std::thread host;
  {
    CameraInstance::InstanceRef held{1};
    ASSERT_EQ(held.get(), other.get());
    host = std::thread([&] {
      other.reset();
      destroyed = true;
    });
    platform::SleepMilliseconds(100);  // time enough for a destruction that does not wait
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(held->current_phone().IsZero());  // still alive
    EXPECT_FALSE(CameraInstance::InstanceRef{1}) << "no new holder once destruction began";
  }
  host.join();
  EXPECT_TRUE(destroyed);
}

// Any slot that prunes the registry asks slot 0 to look for the lost phones again; the host may
// uninitialise slot 0 meanwhile, and that must wait until the asking is over.
TEST_F(CameraInstanceTest, SlotZeroAskedForLostPhonesOutlivesTheAsking) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false, answer = false, destroyed = false, destroyed_while_asked = false;
  } gate;
  class SlotZero : public TestInstance {
   public:
    explicit SlotZero(Gate& gate) : TestInstance(0, 2), gate_(gate) {}
    ~SlotZero() override {
      Unregister();
      std::lock_guard<std::mutex> hold(gate_.lock);
      gate_.destroyed = true;
    }
    void PhonesLost() override {
      std::unique_lock<std::mutex> hold(gate_.lock);
      gate_.asked = true;
      gate_.changed.notify_all();
      gate_.changed.wait(hold, [&] { return gate_.answer || gate_.destroyed; });
      gate_.destroyed_while_asked = gate_.destroyed;
    }

   private:
    Gate& gate_;
  };

  auto zero = std::make_unique<SlotZero>(gate);
  TestInstance one(1, 2);
  std::thread pruning([&] { one.PhonesLost(); });
  bool asked;
  {
    std::unique_lock<std::mutex> hold(gate.lock);
    asked = gate.changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate.asked; });
  }
  if (!asked) {
    pruning.join();
    FAIL() << "slot 1 did not ask slot 0";
  }
  std::thread host([&] { zero.reset(); });
  ASSERT_TRUE(citest::WaitFor([] { return CameraInstance::InstanceAt(0) == nullptr; }));
  {
    std::lock_guard<std::mutex> hold(gate.lock);
    gate.answer = true;
    gate.changed.notify_all();
  }
  pruning.join();
  host.join();
  EXPECT_FALSE(gate.destroyed_while_asked);
  EXPECT_TRUE(gate.destroyed);
}

TEST_F(CameraInstanceTest, FailedOpenEmptiesThePhoneRegistry) {
  citest::AddPhone(Id(1), "One", sockaddr_in{});
  TestInstance a(3);  // no channel and no camera device for slot 3
  EXPECT_LT(a.Open(), 0);
  EXPECT_EQ(PhoneRegistry::Get().GetPhoneState(Id(1)), 0);
  std::lock_guard<std::mutex> hold(PhoneRegistry::Get().lock());
  EXPECT_TRUE(PhoneRegistry::Get().records().empty());
}

}  // namespace

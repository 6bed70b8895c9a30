#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/message_protocol.h"

#include "tests/core/registry_fixture.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/wait.h"

using namespace regtest;

namespace {

using Listener = test_support::LoopbackListener;

// A port nobody listens on: bound, then closed.
uint16_t ClosedPort() {
  Listener l;
  return l.port();
}

struct Phone {
  PhoneId id;
  uint32_t kind;
  int32_t state;
  const char* name;
  int32_t net_score = 0;
  int32_t usb_score = 0;
};

// Adds phones in order, each with a network route so that none is pruned.
void AddPhones(TestInstance& via, const std::vector<Phone>& phones) {
  uint8_t host = 10;
  for (const Phone& p : phones) {
    std::string address = "10.1.0." + std::to_string(host++);
    sockaddr_in a = V4(address.c_str());
    via.OnNetworkPhoneFound(p.id, static_cast<uint16_t>(p.kind), p.name, Sa(a), htons(4699));
    Edit(p.id, [&](PhoneRecord& r) {
      r.state = p.state;
      r.net_score = p.net_score;
      r.usb_score = p.usb_score;
    });
  }
}

bool WaitFor(const std::function<bool()>& done) {
  return test_support::WaitUntil(done, std::chrono::seconds(5));
}

// Moves the instance's clock a tick at a time until `done` holds, for what a real connection
// thread decides meanwhile (a few seconds of real time at most).
bool AdvanceUntil(TestInstance& instance, const std::function<bool()>& done) {
  for (int tick = 0; tick < 500 && !done(); ++tick) {
    if (!instance.clock.Advance(0.1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

void SendAll(int connection, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// A Hello offering no formats: what a phone sends first on every connection.
void SendHello(int connection) {
  std::vector<uint8_t> hello(12);
  msg::WriteHeader(hello.data(), 12, msg::kHello);
  SendAll(connection, hello);
}

// Stands for an adb forward with nothing behind it: it accepts every connection and closes
// it at once.
class DroppingListener {
 public:
  DroppingListener() : thread_([this] { Run(); }) {}
  ~DroppingListener() {
    running_ = false;
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (running_) {
      const int c = listener_.Accept(20);
      if (c < 0) continue;
      ::shutdown(c, SHUT_RDWR);
      ++connections_;
    }
  }
  Listener listener_{16};
  std::atomic<bool> running_{true};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The phone's side of a stream: it keeps telling the engine that it streams, so the connection
// neither idles out nor looks anything but streaming.
class StreamingPhone {
 public:
  explicit StreamingPhone(int connection) : connection_(connection), thread_([this] { Run(); }) {}
  ~StreamingPhone() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      running_ = false;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::vector<uint8_t> active(4);
    msg::WriteHeader(active.data(), 4, msg::kStreamActive);
    std::unique_lock<std::mutex> hold(lock_);
    while (running_) {
      ::send(connection_, active.data(), active.size(), MSG_NOSIGNAL);
      wake_.wait_for(hold, std::chrono::milliseconds(200));
    }
  }
  int connection_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = true;
  std::thread thread_;
};

class PhoneSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    citest::UsePrivateEnvironment();
    PhoneRegistry::Get().Clear();
  }
  void TearDown() override { PhoneRegistry::Get().Clear(); }

  // Hands a SelectPhone event to the opened instance's worker and lets it run (past the
  // start-up delay the first time).
  static bool SelectThroughWorker(TestInstance& instance, const PhoneId& id) {
    instance.PushEvent(citest::Select(id));
    return instance.clock.Advance(2.1);
  }
};

TEST_F(PhoneSelectionTest, SelectByIdTextMatchesSelectablePhonesOnly) {
  TestInstance instance(0);
  ASSERT_TRUE(instance.OpenOnChannel());
  const PhoneId minus_one = Id(0xFF, 0xFF, 0xFF, 0xFF);
  const PhoneId forty_two = Id(0x2A);
  PhoneId forty_two_again = Id(0x2A);
  forty_two_again.bytes[8] = 1;
  AddPhones(instance, {{minus_one, 2, kPhoneStreaming, "A"},
                       {Id(0x07), 3, kPhoneIdle, "Kind three"},
                       {forty_two, 7, kPhoneFailed, "B"},
                       {forty_two_again, 2, kPhoneIdle, "C"}});
  struct Case {
    const char* text;
    bool queued;
    PhoneId expected;
  };
  const Case cases[] = {
      {"-1", true, minus_one},   // state plays no part
      {"42", true, forty_two},   // the earlier of two sharing the first word
      {"7", false, {}},          // kind 3 is not selectable
      {"042", false, {}},
      {"4294967295", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t before = instance.QueuedSelects().size();
    instance.SelectPhoneByIdText(c.text);
    std::vector<PhoneId> queued = instance.QueuedSelects();
    ASSERT_EQ(queued.size(), before + (c.queued ? 1 : 0));
    if (c.queued) {
      EXPECT_EQ(queued.back(), c.expected);
    }
  }
}

TEST_F(PhoneSelectionTest, AutoPickTakesTheBestFreeSelectablePhone) {
  struct Case {
    const char* what;
    std::vector<Phone> phones;
    bool picks;
    PhoneId expected;
  };
  const std::vector<Case> cases = {
      {"equal scores: first discovered", {{Id(1), 2, kPhoneIdle, "a"}, {Id(2), 7, kPhoneIdle, "b"}}, true, Id(1)},
      {"larger of the two scores counts",
       {{Id(1), 2, kPhoneIdle, "a", 2, 0}, {Id(2), 7, kPhoneFailed, "b", -6, 3}}, true, Id(2)},
      {"busy and passcode phones are never picked",
       {{Id(1), 2, kPhoneConnecting, "a", 9},
        {Id(2), 2, kPhoneStreaming, "b", 9},
        {Id(3), 2, kPhonePasscodeRequired, "c", 9},
        {Id(4), 2, kPhoneFailed, "d", -10}},
       true, Id(4)},
      {"unselectable kinds are never picked", {{Id(1), 3, kPhoneIdle, "a", 5}, {Id(2), 0, kPhoneIdle, "b"}}, false, {}},
      {"empty registry", {}, false, {}},
  };
  TestInstance instance(0);
  ASSERT_TRUE(instance.OpenOnChannel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneRegistry::Get().Clear();
    instance.set_current_phone(PhoneId{});
    const size_t before = instance.QueuedSelects().size();
    AddPhones(instance, c.phones);
    instance.PublishPhoneList();
    std::vector<PhoneId> queued = instance.QueuedSelects();
    ASSERT_EQ(queued.size(), before + (c.picks ? 1u : 0u));
    if (!c.picks) {
      EXPECT_TRUE(instance.current_phone().IsZero());
      continue;
    }
    EXPECT_EQ(queued.back(), c.expected);
    EXPECT_EQ(instance.current_phone(), c.expected);  // bound before connecting
    EXPECT_TRUE(instance.host.lists().empty());      // an unbound instance reports no list
  }
}

TEST_F(PhoneSelectionTest, HigherSlotWaitsForLowerSlotsThenPicksAnotherPhone) {
  TestInstance first(0, 2);
  TestInstance second(1, 2);
  ASSERT_TRUE(first.OpenOnChannel() && second.OpenOnChannel());
  AddPhones(first, {{Id(1), 2, kPhoneIdle, "a", 3}, {Id(2), 2, kPhoneIdle, "b", 1}});

  second.PublishPhoneList();
  EXPECT_TRUE(second.current_phone().IsZero());
  EXPECT_TRUE(second.QueuedSelects().empty());
  EXPECT_FALSE(second.PendingEventsForTesting().empty()) << "the discoveries queued refreshes";

  first.PublishPhoneList();
  EXPECT_EQ(first.current_phone(), Id(1));
  second.PublishPhoneList();
  EXPECT_EQ(second.current_phone(), Id(2));
  ASSERT_EQ(second.QueuedSelects().size(), 1u);
  EXPECT_EQ(second.QueuedSelects()[0], Id(2));
}

TEST_F(PhoneSelectionTest, ListShowsUsablePhonesAndLabelsTheStreamingOne) {
  TestInstance instance(0);
  ASSERT_TRUE(instance.OpenOnChannel());
  AddPhones(instance, {{Id(1), 2, kPhoneStreaming, "Alpha"},
                       {Id(2), 2, kPhoneIdle, "Beta"},
                       {Id(3), 2, kPhoneIdle, ""},
                       {Id(4), 2, kPhoneFailed, "Delta"},
                       {Id(5), 2, kPhoneConnecting, "Echo"},
                       {Id(6), 3, kPhonePasscodeRequired, "Fox"},
                       {Id(7), 7, kPhoneStreaming, "Golf"}});
  instance.set_current_phone(Id(1));
  instance.PublishPhoneList();
  ASSERT_EQ(instance.host.lists().size(), 1u);
  const std::vector<PhoneListEntry> list = instance.host.lists()[0];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].display_name, "Alpha [WiFi]");
  EXPECT_TRUE(list[0].active);
  EXPECT_EQ(list[0].id_text, Id(1).IdText());
  EXPECT_EQ(list[1].display_name, "Beta");
  EXPECT_EQ(list[2].display_name, "Fox");
  EXPECT_EQ(list[3].display_name, "Golf");  // streamed elsewhere: no label
  for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].active);
  EXPECT_TRUE(instance.QueuedSelects().empty());

  // The bound phone while not streaming is listed like any other.
  Edit(Id(1), [](PhoneRecord& r) { r.state = kPhoneIdle; });
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Alpha");
  EXPECT_FALSE(instance.host.lists().back()[0].active);
  Edit(Id(1), [](PhoneRecord& r) { r.state = kPhoneConnecting; });
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Beta");
}

// The list is for picking a phone by hand: a crowded network does not make it longer, and the
// phone streaming is always on it.
TEST_F(PhoneSelectionTest, ListStaysShortAndKeepsTheStreamingPhone) {
  TestInstance instance(0);
  std::vector<Phone> phones;
  std::vector<std::string> names;
  for (uint8_t n = 1; n <= 40; ++n) names.push_back("Phone " + std::to_string(n));
  for (uint8_t n = 1; n <= 40; ++n) phones.push_back({Id(n), 2, kPhoneIdle, names[n - 1].c_str()});
  phones.push_back({Id(99), 2, kPhoneStreaming, "Mine"});
  AddPhones(instance, phones);
  instance.set_current_phone(Id(99));
  instance.PublishPhoneList();
  ASSERT_EQ(instance.host.lists().size(), 1u);
  const std::vector<PhoneListEntry> list = instance.host.lists()[0];
  EXPECT_LE(list.size(), 16u);
  EXPECT_GE(list.size(), 8u);
  EXPECT_EQ(list.front().display_name, "Phone 1");
  EXPECT_EQ(list.back().display_name, "Mine [WiFi]");
  EXPECT_TRUE(list.back().active);
}

TEST_F(PhoneSelectionTest, EmptyListCallsNoHostCallback) {
  TestInstance instance(0);
  AddPhones(instance, {{Id(1), 2, kPhoneIdle, ""}, {Id(2), 2, kPhoneFailed, "Failed"}});
  instance.set_current_phone(Id(9));
  instance.PublishPhoneList();
  EXPECT_TRUE(instance.host.lists().empty());
}

TEST_F(PhoneSelectionTest, WifiStreamReconnectsOverAdbOnceUsbAppears) {
  Listener wifi, usb;
  TestInstance instance(0);
  ASSERT_TRUE(instance.OpenOnChannel());
  const PhoneId id = Id(0x2A);
  sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(id, 2, "Pixel", Sa(route), htons(wifi.port()));

  ASSERT_TRUE(SelectThroughWorker(instance, id));
  EXPECT_EQ(instance.current_phone(), id);
  EXPECT_FALSE(instance.usb_link());
  ASSERT_GE(wifi.Accept(), 0);
  EXPECT_EQ(Snapshot(id).state, kPhoneConnecting);
  instance.SetPhoneState(instance.tcp(), kPhoneStreaming);

  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Pixel [WiFi]");
  EXPECT_TRUE(instance.QueuedSelects().empty());

  // Plugged in: the Wi-Fi stream stays until the phone answered over USB as well.
  instance.OnAdbPhoneFound(id, 2, "", usb.port());
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Pixel [WiFi]");
  EXPECT_TRUE(instance.QueuedSelects().empty());
  ASSERT_TRUE(instance.clock.Advance(1.0));
  const int trial = usb.Accept();
  ASSERT_GE(trial, 0) << "the USB route is tried on a connection of its own";
  EXPECT_FALSE(instance.usb_link());
  SendHello(trial);

  ASSERT_TRUE(AdvanceUntil(instance, [&] { return instance.usb_link(); }))
      << "a USB route that answered takes the stream";
  ASSERT_GE(usb.Accept(), 0);
  instance.SetPhoneState(instance.tcp(), kPhoneStreaming);
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Pixel [USB]");
  EXPECT_EQ(Snapshot(id).usb_score, 2);  // adb gave 1, the USB stream one more
}

// A phone streaming over Wi-Fi is plugged in, but its USB route leads nowhere: adb forwards
// to a port that drops every connection at once, or the multiplexer refuses the tunnel. The
// stream goes on untouched, and the USB route is tried again only after a back-off of 1 s
// doubling to 30 s: a handful of times in a minute, not at every publication.
TEST_F(PhoneSelectionTest, DeadUsbRouteNeitherStarvesNorRestartsAWifiStream) {
  for (const bool multiplexer : {false, true}) {
    SCOPED_TRACE(multiplexer ? "multiplexer refuses the tunnel" : "adb forward drops connections");
    PhoneRegistry::Get().Clear();
    Listener wifi;
    DroppingListener dead_forward;
    TestInstance instance(0);
    ASSERT_TRUE(instance.OpenOnChannel());
    const PhoneId id = Id(0x2A);
    const sockaddr_in route = V4("127.0.0.1");
    instance.OnNetworkPhoneFound(id, 2, "Pixel", Sa(route), htons(wifi.port()));
    instance.set_current_phone(id);  // or the first publication would pick it as well
    ASSERT_TRUE(SelectThroughWorker(instance, id));
    const int phone = wifi.Accept();
    ASSERT_GE(phone, 0);
    StreamingPhone streaming(phone);
    ASSERT_TRUE(WaitFor([&] { return Snapshot(id).state == kPhoneStreaming; }));
    const TcpTransport* stream = instance.tcp();
    instance.ResetCounts();

    if (multiplexer) {
      instance.OnIosPhoneFound(id, 2, 7, /*over_usb=*/true, "");
    } else {
      instance.OnAdbPhoneFound(id, 2, "", dead_forward.port());
    }
    const int32_t first_score = Snapshot(id).usb_score;
    for (int second = 0; second < 60; ++second) ASSERT_TRUE(instance.clock.Advance(1.0));

    EXPECT_EQ(instance.tcp(), stream) << "the Wi-Fi stream was restarted";
    EXPECT_EQ(Snapshot(id).state, kPhoneStreaming);
    EXPECT_FALSE(instance.usb_link());
    EXPECT_TRUE(instance.statuses().empty()) << "the host saw the phone change state";
    const int tries = first_score - Snapshot(id).usb_score;  // each failed try costs one
    EXPECT_GE(tries, 3) << "the USB route is still tried";
    EXPECT_LE(tries, 7);
    if (!multiplexer) {
      const int connections = dead_forward.connections();
      EXPECT_TRUE(connections == tries || connections == tries + 1)  // the last may be under way
          << connections << " connections for " << tries << " failed tries";
    }
  }
}

// A fresh arrival of the device gives its failed USB route a fresh start; reports of a device
// that stays attached do not.
TEST_F(PhoneSelectionTest, UsbBackoffDoublesToThirtySecondsAndRestartsOnArrival) {
  TestInstance instance(0);
  const PhoneId id = Id(0x2A);
  const sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(id, 2, "Pixel", Sa(route), htons(9));
  instance.OnAdbPhoneFound(id, 2, "", 9);
  const double waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (double wait : waits) {
    Edit(id, [](PhoneRecord& r) { r.NoteUsbFailure(100.0); });
    EXPECT_EQ(Snapshot(id).usb_backoff, wait);
    EXPECT_TRUE(Snapshot(id).UsbBackingOff(100.0 + wait - 0.1));
    EXPECT_FALSE(Snapshot(id).UsbBackingOff(100.0 + wait));
  }
  instance.OnAdbPhoneFound(id, 2, "", 9);  // the watcher's next listing
  EXPECT_EQ(Snapshot(id).usb_backoff, 30);
  instance.OnAdbPhoneLost(id);
  instance.OnAdbPhoneFound(id, 2, "", 9);
  EXPECT_EQ(Snapshot(id).usb_backoff, 0) << "plugged in again";
}

// The connect itself skips a USB route that waits out its back-off when the network reaches
// the phone, but never leaves a phone without a try when USB is all it has.
TEST_F(PhoneSelectionTest, ConnectSkipsABackingOffUsbRouteOnlyForAnotherRoute) {
  Listener wifi, usb;
  TestInstance instance(0);
  const sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(Id(1), 2, "Both", Sa(route), htons(wifi.port()));
  instance.OnAdbPhoneFound(Id(1), 2, "", usb.port());
  instance.OnAdbPhoneFound(Id(2), 2, "UsbOnly", usb.port());
  for (const PhoneId& id : {Id(1), Id(2)}) {
    Edit(id, [](PhoneRecord& r) { r.NoteUsbFailure(0.0); });
  }
  ASSERT_TRUE(instance.ConnectToPhone(Id(1)));
  EXPECT_FALSE(instance.usb_link());
  EXPECT_GE(wifi.Accept(), 0);
  instance.ReleasePhone();
  ASSERT_TRUE(instance.ConnectToPhone(Id(2)));
  EXPECT_TRUE(instance.usb_link());
  EXPECT_GE(usb.Accept(), 0);
}

// A connection the phone's side ends before the phone said Hello did not work: a route that
// accepts and drops every connection must count against itself.
TEST_F(PhoneSelectionTest, ConnectionEndingBeforeHelloIsAFailure) {
  DroppingListener dead_forward;
  TestInstance instance(0);
  const sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(Id(1), 2, "Pixel", Sa(route), htons(9));
  instance.OnAdbPhoneFound(Id(1), 2, "", dead_forward.port());
  ASSERT_TRUE(instance.ConnectToPhone(Id(1)));
  EXPECT_TRUE(instance.usb_link());
  ASSERT_TRUE(WaitFor([&] {
    auto s = instance.statuses();
    return !s.empty() && s.back().second == kPhoneFailed;
  }));
  const PhoneRecord r = Snapshot(Id(1));
  EXPECT_EQ(r.state, kPhoneFailed);
  EXPECT_EQ(r.adb_route.sin_family, 0) << "the failed adb route is dropped";
  EXPECT_GT(r.usb_backoff, 0.0);
}

// The app keeps announcing itself on Wi-Fi once it is plugged in: those sightings must not
// hide the USB route, or the reconnect over USB never comes.
TEST_F(PhoneSelectionTest, WifiSightingsAfterPlugInStillReconnectOverUsb) {
  for (const bool multiplexer : {false, true}) {
    SCOPED_TRACE(multiplexer ? "multiplexer" : "adb");
    PhoneRegistry::Get().Clear();
    TestInstance instance(0);
    ASSERT_TRUE(instance.OpenOnChannel());
    const PhoneId id = Id(0x2B);
    const sockaddr_in wifi = V4("127.0.0.1");
    instance.OnNetworkPhoneFound(id, 2, "Phone", Sa(wifi), htons(4699));
    instance.set_current_phone(id);
    Edit(id, [](PhoneRecord& r) { r.state = kPhoneStreaming; });

    if (multiplexer) {
      instance.OnIosPhoneFound(id, 2, 7, /*over_usb=*/true, "");
    } else {
      instance.OnAdbPhoneFound(id, 2, "", 4700);
    }
    instance.OnNetworkPhoneFound(id, 2, "Phone", Sa(wifi), htons(4699));
    EXPECT_TRUE(Snapshot(id).usb_present);
    instance.PublishPhoneList();
    EXPECT_EQ(instance.host.lists().back()[0].display_name, "Phone [WiFi]");
    // Nothing answers there: the try fails and the route backs off.
    ASSERT_TRUE(AdvanceUntil(instance, [&] { return Snapshot(id).usb_backoff > 0.0; }))
        << "the USB route was never tried";
  }
  // Without a USB route the network sighting still decides: off a tethering adapter, not on USB.
  PhoneRegistry::Get().Clear();
  TestInstance instance(0);
  const sockaddr_in wifi = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(Id(0x2C), 2, "Phone", Sa(wifi), htons(4699));
  Edit(Id(0x2C), [](PhoneRecord& r) { r.usb_present = true; });
  instance.OnNetworkPhoneFound(Id(0x2C), 2, "Phone", Sa(wifi), htons(4699));
  EXPECT_FALSE(Snapshot(Id(0x2C)).usb_present);
}

TEST_F(PhoneSelectionTest, ConnectRefusesBusyUnknownAndRoutelessPhones) {
  TestInstance instance(0);
  AddPhones(instance, {{Id(1), 2, kPhoneConnecting, "a"},
                       {Id(2), 2, kPhoneStreaming, "b"},
                       {Id(3), 2, kPhonePasscodeRequired, "c"}});
  instance.OnIosPhoneFound(Id(4), 7, 33, /*over_usb=*/true, "Only the multiplexer");
  instance.ResetCounts();
  for (const PhoneId& id : {Id(1), Id(2), Id(3), Id(9)}) {
    SCOPED_TRACE(id.IdText());
    int32_t before = Snapshot(id).state;
    EXPECT_FALSE(instance.ConnectToPhone(id));
    EXPECT_EQ(Snapshot(id).state, before);
    EXPECT_EQ(instance.tcp(), nullptr);
  }
  EXPECT_TRUE(instance.statuses().empty());

  // No multiplexer service here: the tunnel fails, and with no IP route to fall back to the
  // phone is reported Failed and its USB score drops; its handle keeps the record.
  EXPECT_FALSE(instance.ConnectToPhone(Id(4)));
  EXPECT_EQ(instance.tcp(), nullptr);
  EXPECT_EQ(Snapshot(Id(4)).state, kPhoneFailed);
  EXPECT_EQ(Snapshot(Id(4)).usb_score, -1);
  ASSERT_EQ(instance.statuses().size(), 1u);
  EXPECT_EQ(instance.statuses()[0].second, kPhoneFailed);
  EXPECT_TRUE(Exists(Id(4)));
}

// Joining a transport's thread under the transport lock would stall another instance's worker
// that releases this instance's phone meanwhile.
TEST_F(PhoneSelectionTest, ReplacedTunnelsAreJoinedWithoutTheTransportLock) {
  class JoinWatch : public FakeTransport {
   public:
    JoinWatch(TestInstance& owner, bool& free) : FakeTransport(Id(4)), owner_(owner), free_(free) {}
    ~JoinWatch() override { free_ = owner_.TransportLockFree(); }

   private:
    TestInstance& owner_;
    bool& free_;
  };
  TestInstance instance(0);
  instance.OnIosPhoneFound(Id(4), 7, 33, /*over_usb=*/true, "");
  bool free_at_join = false;
  instance.mux() = std::make_unique<JoinWatch>(instance, free_at_join);
  EXPECT_FALSE(instance.ConnectToPhone(Id(4)));  // no multiplexer service: the tunnel fails
  EXPECT_EQ(instance.mux(), nullptr);
  EXPECT_TRUE(free_at_join);
}

// Nothing else changes in the list when a slot opens: it must look for a free phone by itself.
TEST_F(PhoneSelectionTest, SlotOpenedLaterPicksAFreePhoneUnprompted) {
  Listener phone_a, phone_b;
  TestInstance first(0, 2);
  ASSERT_TRUE(first.OpenOnChannel());
  const sockaddr_in route = V4("127.0.0.1");
  first.OnNetworkPhoneFound(Id(1), 2, "a", Sa(route), htons(phone_a.port()));
  first.OnNetworkPhoneFound(Id(2), 2, "b", Sa(route), htons(phone_b.port()));
  Edit(Id(1), [](PhoneRecord& r) { r.net_score = 3; });
  ASSERT_TRUE(first.clock.Advance(3.0));
  ASSERT_EQ(first.current_phone(), Id(1));
  ASSERT_GE(phone_a.Accept(), 0);

  TestInstance second(1, 2);
  ASSERT_TRUE(second.OpenOnChannel());
  ASSERT_TRUE(second.clock.Advance(2.5));
  EXPECT_EQ(second.current_phone(), Id(2));
  EXPECT_GE(phone_b.Accept(), 0);
}

TEST_F(PhoneSelectionTest, MultiplexerPhoneFallsBackToItsNetworkRouteAsWifi) {
  Listener wifi;
  TestInstance instance(0);
  sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(Id(1), 7, "iPhone", Sa(route), htons(wifi.port()));
  instance.OnIosPhoneFound(Id(1), 7, 33, /*over_usb=*/true, "");
  ASSERT_TRUE(instance.ConnectToPhone(Id(1)));
  EXPECT_GE(wifi.Accept(), 0);
  EXPECT_FALSE(instance.usb_link());
}

TEST_F(PhoneSelectionTest, RefusedConnectionEndsFailedNotConnecting) {
  TestInstance instance(0);
  sockaddr_in closed = V4("127.0.0.1");
  sockaddr_in6 spare = V6("::1", 9);  // keeps the record once the IPv4 route is dropped
  instance.OnNetworkPhoneFound(Id(1), 2, "p", Sa(closed), htons(ClosedPort()));
  instance.OnNetworkPhoneFound(Id(1), 2, "", Sa(spare), htons(9));
  ASSERT_TRUE(instance.ConnectToPhone(Id(1)));
  ASSERT_TRUE(WaitFor([&] {
    auto s = instance.statuses();
    return !s.empty() && s.back().second == kPhoneFailed;
  }));
  PhoneRecord r = Snapshot(Id(1));
  EXPECT_EQ(r.state, kPhoneFailed);
  EXPECT_EQ(r.ipv4_route.sin_family, 0);
  EXPECT_EQ(r.net_score, -1);
  EXPECT_EQ(instance.statuses().front().second, kPhoneConnecting);
  EXPECT_EQ(instance.reports_under_lock(), 0) << "the status callback ran under the transport lock";
}

TEST_F(PhoneSelectionTest, ReleaseFreesThePhoneSilently) {
  Listener wifi;
  TestInstance instance(0);
  ASSERT_TRUE(instance.OpenOnChannel());
  sockaddr_in route = V4("127.0.0.1");
  instance.OnNetworkPhoneFound(Id(1), 2, "p", Sa(route), htons(wifi.port()));
  ASSERT_TRUE(SelectThroughWorker(instance, Id(1)));
  ASSERT_EQ(instance.current_phone(), Id(1));
  ASSERT_GE(wifi.Accept(), 0);
  instance.ResetCounts();
  instance.ReleasePhone();
  EXPECT_EQ(instance.tcp(), nullptr);
  EXPECT_TRUE(instance.current_phone().IsZero());
  EXPECT_EQ(Snapshot(Id(1)).state, kPhoneIdle);
  EXPECT_TRUE(instance.statuses().empty());
  EXPECT_EQ(instance.list_changes(), 0);
}

// Moving a phone to another instance leaves its old instance unbound with nothing else queued
// to make it look again: it must still pick the phone the mover let go of.
TEST_F(PhoneSelectionTest, InstanceThatLostItsPhoneToASelectPicksTheFreedOne) {
  Listener phone_a, phone_b;
  TestInstance first(0, 2);
  TestInstance second(1, 2);
  ASSERT_TRUE(first.OpenOnChannel() && second.OpenOnChannel());
  sockaddr_in route = V4("127.0.0.1");
  first.OnNetworkPhoneFound(Id(1), 2, "a", Sa(route), htons(phone_a.port()));
  first.OnNetworkPhoneFound(Id(2), 2, "b", Sa(route), htons(phone_b.port()));
  Edit(Id(1), [](PhoneRecord& r) { r.net_score = 3; });

  ASSERT_TRUE(first.clock.Advance(2.1));
  ASSERT_TRUE(second.clock.Advance(3.0));  // its refreshes come half a second later
  ASSERT_EQ(first.current_phone(), Id(1));
  ASSERT_EQ(second.current_phone(), Id(2));
  ASSERT_TRUE(first.clock.Advance(1.0));  // the refresh that second's pick queued
  ASSERT_TRUE(first.PendingEventsForTesting().empty());

  second.PushEvent(citest::Select(Id(1)));
  ASSERT_TRUE(second.clock.Advance(0.1));
  EXPECT_EQ(second.current_phone(), Id(1));
  EXPECT_EQ(Snapshot(Id(2)).state, kPhoneIdle);

  ASSERT_TRUE(first.clock.Advance(1.0));
  EXPECT_EQ(first.current_phone(), Id(2));
  EXPECT_EQ(Snapshot(Id(2)).state, kPhoneConnecting);
}

}  // namespace

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

  instance.OnAdbPhoneFound(id, 2, "", usb.port());
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Pixel [WiFi]");
  ASSERT_EQ(instance.QueuedSelects().size(), 1u);
  EXPECT_EQ(instance.QueuedSelects()[0], id);

  ASSERT_TRUE(instance.clock.Advance(0.2));  // the worker takes the queued select
  EXPECT_TRUE(instance.usb_link()) << "adb route preferred over the network route";
  ASSERT_GE(usb.Accept(), 0);
  instance.SetPhoneState(instance.tcp(), kPhoneStreaming);
  instance.PublishPhoneList();
  EXPECT_EQ(instance.host.lists().back()[0].display_name, "Pixel [USB]");
  EXPECT_EQ(Snapshot(id).usb_score, 2);  // adb gave 1, the USB stream one more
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
    ASSERT_EQ(instance.QueuedSelects().size(), 1u);
    EXPECT_EQ(instance.QueuedSelects()[0], id);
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

#include <gtest/gtest.h>

#include <atomic>

#include "engine/base/message_protocol.h"
#include "engine/core/passcode.h"
#include "platform/adapters.h"
#include "tests/core/registry_fixture.h"

using namespace regtest;

namespace {

std::atomic<int> g_adapter_reads{0};

// One phone-tethering adapter on 192.168.42.0/24 beside an ordinary one.
bool TetheredAdapters(std::vector<platform::Adapter>& out) {
  ++g_adapter_reads;
  platform::Adapter usb;
  usb.friendly_name = "usb0";
  usb.description = "Remote NDIS based Internet Sharing Device";
  usb.up = true;
  sockaddr_storage s{};
  sockaddr_in a = V4("192.168.42.129");
  std::memcpy(&s, &a, sizeof a);
  usb.unicast.push_back(s);
  platform::Adapter eth = usb;
  eth.friendly_name = "eth0";
  eth.description = "e1000e";
  a = V4("10.0.0.5");
  std::memcpy(&eth.unicast[0], &a, sizeof a);
  out = {usb, eth};
  return true;
}

// The adapter source and the registry are both shared by the whole process, so a test built on
// this fixture must not run in parallel with another one in the same process.
class PhoneRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PhoneRegistry::Get().Clear();
    platform::SetAdapterSourceForTesting(TetheredAdapters);
  }
  void TearDown() override {
    // Withdraws this file's adapter function, so that later tests in the same binary do not see
    // the made-up tethering subnet.
    platform::SetAdapterSourceForTesting(nullptr);
    PhoneRegistry::Get().Clear();
  }

  // Takes the port in host order and converts it here, because OnNetworkPhoneFound expects network
  // order. The defaults describe a named phone of kind 2, so a test spells out only what it is
  // about.
  void FoundOnNetwork(const PhoneId& id, const sockaddr* address, uint16_t port = 4699,
                      const char* name = "Pixel", uint16_t kind = 2) {
    phone.OnNetworkPhoneFound(id, kind, name, address, htons(port));
  }

  TestInstance phone{0};
};

TEST(PhoneRecordTest, SetNameKeepsOldNameOnEmptyAndCutsAt255) {
  PhoneRecord r;
  r.SetName("First");
  r.SetName("");
  EXPECT_STREQ(r.name, "First");
  // 300 characters overrun the limit by 45. Comparing the whole string with 255 x's also proves
  // that the cut name is still terminated.
  std::string longer(300, 'x');
  r.SetName(longer.c_str());
  EXPECT_EQ(std::string(r.name), std::string(255, 'x'));
}

TEST_F(PhoneRegistryTest, UnknownPhoneReadsAsIdleNamedPhone) {
  EXPECT_EQ(PhoneRegistry::Get().GetPhoneState(Id(9)), kPhoneIdle);
  EXPECT_EQ(PhoneRegistry::Get().PhoneName(Id(9)), "Phone");
  sockaddr_in a = V4("10.0.0.9");
  // An empty name still creates the record, so the "Phone" fallback stands for a missing record
  // and not for a missing name.
  FoundOnNetwork(Id(9), Sa(a), 4699, "");
  EXPECT_EQ(PhoneRegistry::Get().PhoneName(Id(9)), "");  // known but nameless
}

TEST_F(PhoneRegistryTest, TetheredSubnetMarksUsbOnlyFromTheSecondSighting) {
  sockaddr_in a = V4("192.168.42.17", 1234);
  FoundOnNetwork(Id(1), Sa(a));
  PhoneRecord r = Snapshot(Id(1));
  EXPECT_FALSE(r.usb_present);
  EXPECT_EQ(ntohs(r.ipv4_route.sin_port), 4699);  // the given port, not the address's
  EXPECT_EQ(r.kind, 2u);
  EXPECT_STREQ(r.name, "Pixel");

  FoundOnNetwork(Id(1), Sa(a));
  EXPECT_TRUE(Snapshot(Id(1)).usb_present);

  sockaddr_in wifi = V4("10.0.0.17");
  FoundOnNetwork(Id(1), Sa(wifi));
  EXPECT_FALSE(Snapshot(Id(1)).usb_present);
  EXPECT_EQ(phone.list_changes(), 3);  // every sighting republishes
}

// Announcements come many times a second; the adapter list is read for the first, and again
// only after the computer's addresses change (none do here; where the system cannot say, the
// change watch itself compares the list now and then).
TEST_F(PhoneRegistryTest, SightingsDoNotReadTheAdapterListEachTime) {
  g_adapter_reads = 0;
  sockaddr_in a = V4("192.168.42.17");
  for (int i = 0; i < 20; ++i) FoundOnNetwork(Id(1), Sa(a));
  EXPECT_TRUE(Snapshot(Id(1)).usb_present);
  EXPECT_LE(g_adapter_reads.load(), 3);
}

TEST_F(PhoneRegistryTest, NetworkSightingsKeepTheOtherFamilysRoute) {
  sockaddr_in v4 = V4("10.0.0.17");
  sockaddr_in6 v6 = V6("fe80::1");
  FoundOnNetwork(Id(1), Sa(v4), 4699, "Pixel", 2);
  // The IPv6 sighting changes port, name and kind at once, which shows that each is handled by its
  // own rule: the port goes with the new route, the empty name is ignored and the kind is
  // overwritten.
  FoundOnNetwork(Id(1), Sa(v6), 4700, "", 7);
  PhoneRecord r = Snapshot(Id(1));
  EXPECT_EQ(r.ipv4_route.sin_family, AF_INET);
  EXPECT_EQ(r.ipv6_route.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(r.ipv6_route.sin6_port), 4700);
  EXPECT_STREQ(r.name, "Pixel");  // empty name leaves it
  EXPECT_EQ(r.kind, 7u);          // network discovery updates the kind

  sockaddr_in v4b = V4("10.0.0.18");
  FoundOnNetwork(Id(1), Sa(v4b));
  r = Snapshot(Id(1));
  EXPECT_EQ(r.ipv6_route.sin6_family, AF_INET6);
  EXPECT_EQ(r.ipv4_route.sin_addr.s_addr, v4b.sin_addr.s_addr);
  // The three sightings shared one id, so they were merged into one record although their
  // addresses differ.
  EXPECT_EQ(RecordCount(), 1u);
}

TEST_F(PhoneRegistryTest, IosSightingScoresKnownPhonesOnly) {
  sockaddr_in v4 = V4("10.0.0.17");
  FoundOnNetwork(Id(1), Sa(v4), 4699, "Known", 7);
  // The sighting of a known phone lifts usb_score from 0 to 5 and stores handle 11 as the USB one.
  // The passed kind 3 is ignored, since the record already has kind 7, but the name is replaced.
  phone.OnIosPhoneFound(Id(1), 3, 11, /*over_usb=*/true, "iPhone");
  phone.OnIosPhoneFound(Id(2), 7, 12, /*over_usb=*/false, "New");

  PhoneRecord known = Snapshot(Id(1));
  EXPECT_EQ(known.usb_score, 5);
  EXPECT_EQ(known.mux_usb_handle, 11u);
  EXPECT_TRUE(known.usb_present);
  EXPECT_EQ(known.kind, 7u);  // kind of an existing record is kept
  EXPECT_STREQ(known.name, "iPhone");

  PhoneRecord fresh = Snapshot(Id(2));
  EXPECT_EQ(fresh.usb_score, 0);
  // over_usb decides which handle field is filled: 12 lands in the network handle and leaves
  // usb_present false.
  EXPECT_EQ(fresh.mux_network_handle, 12u);
  EXPECT_FALSE(fresh.usb_present);

  // Losing the device handles: the network phone keeps its record, the other goes.
  phone.ResetCounts();
  phone.OnIosDeviceLost(11);
  phone.OnIosDeviceLost(12);
  known = Snapshot(Id(1));
  EXPECT_EQ(known.mux_usb_handle, 0u);
  EXPECT_FALSE(known.usb_present);
  EXPECT_FALSE(Exists(Id(2)));
  // Only the removal of Id(2) republishes. Id(1) merely lost its handle and lives on through its
  // IPv4 route.
  EXPECT_EQ(phone.list_changes(), 1);
}

TEST_F(PhoneRegistryTest, AdbLostRemovesOnlyAdbOnlyPhones) {
  sockaddr_in v4 = V4("10.0.0.17");
  FoundOnNetwork(Id(1), Sa(v4), 4699, "Both", 2);
  // Unlike a network sighting, an adb sighting does not overwrite the kind of an existing record,
  // so 5 is dropped. The port is passed in host order here and is stored in network order with the
  // loopback address.
  phone.OnAdbPhoneFound(Id(1), 5, "", 4600);
  phone.OnAdbPhoneFound(Id(2), 2, "Cable", 4601);

  PhoneRecord both = Snapshot(Id(1));
  EXPECT_TRUE(both.usb_present);
  EXPECT_EQ(both.usb_score, 1);
  EXPECT_EQ(both.kind, 2u);
  EXPECT_EQ(both.adb_route.sin_family, AF_INET);
  EXPECT_EQ(ntohl(both.adb_route.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(both.adb_route.sin_port), 4600);

  phone.ResetCounts();
  phone.OnAdbPhoneLost(Id(1));
  both = Snapshot(Id(1));
  EXPECT_FALSE(both.usb_present);
  EXPECT_EQ(both.adb_route.sin_family, 0);
  EXPECT_EQ(phone.list_changes(), 0);  // nothing removed, nothing republished

  // Id(2) was found through adb alone, so losing that route leaves nothing to reach it by and the
  // record goes.
  phone.OnAdbPhoneLost(Id(2));
  EXPECT_FALSE(Exists(Id(2)));
  EXPECT_EQ(phone.list_changes(), 1);
}

TEST_F(PhoneRegistryTest, StreamingMovesTheMatchingScore) {
  // A stream counts for USB when its transport is USB, or when a phone of kind 2 is marked present
  // on USB. Otherwise it counts for the network. The chosen score goes up by one, except that a
  // negative one returns to 0: 3 becomes 4, but -4 becomes 0 and not -3.
  struct Case {
    const char* what;
    uint32_t kind;
    bool usb_present;
    bool transport_usb;
    int32_t net_before, usb_before, net_after, usb_after;
  };
  const Case cases[] = {
      {"negative net score resets", 7, false, false, -4, 0, 0, 0},
      {"positive net score grows", 7, false, false, 3, 0, 4, 0},
      {"USB transport counts for USB", 7, false, true, 0, -2, 0, 0},
      {"Android phone on USB counts for USB", 2, true, false, 0, 6, 0, 7},
      {"other kinds on USB count for network", 7, true, false, 1, 6, 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneRegistry::Get().Clear();
    sockaddr_in v4 = V4("10.0.0.17");
    FoundOnNetwork(Id(1), Sa(v4), 4699, "P", static_cast<uint16_t>(c.kind));
    // The edit has to follow the sighting, which creates the record and would clear usb_present
    // for an address off the tethering subnet.
    Edit(Id(1), [&](PhoneRecord& r) {
      r.usb_present = c.usb_present;
      r.net_score = c.net_before;
      r.usb_score = c.usb_before;
    });
    FakeTransport t(Id(1), c.transport_usb);
    phone.SetPhoneState(&t, kPhoneStreaming);
    PhoneRecord r = Snapshot(Id(1));
    EXPECT_EQ(r.state, kPhoneStreaming);
    EXPECT_EQ(r.net_score, c.net_after);
    EXPECT_EQ(r.usb_score, c.usb_after);
  }
}

TEST_F(PhoneRegistryTest, FailureBookkeepingFollowsThePeer) {
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  const sockaddr_in6 v6 = V6("fe80::17", 4699);
  const sockaddr_in adb = V4("127.0.0.1", 4600);
  const sockaddr_in elsewhere = V4("10.0.0.99", 4699);
  struct Case {
    const char* what;
    uint32_t kind;
    bool transport_usb;
    const sockaddr* peer;
    int32_t usb_before;
    bool adb_kept, usb_present_kept, v4_kept, v6_kept;
    int32_t net_after, usb_after;
  };
  // The USB limit is tested against the score before this failure is counted. Starting at -10, the
  // score falls to -11 and usb_present stays; starting at -11, it falls to -12 and the flag goes.
  // Both rows use the IPv4 peer, yet keep that route, because a USB transport is judged before its
  // address.
  const Case cases[] = {
      {"adb route of an Android phone", 2, false, Sa(adb), 0, false, false, true, true, 0, 0},
      {"adb route of another kind is no adb failure", 7, false, Sa(adb), 0, true, true, true, true, -1, 0},
      {"USB failure, score not yet below -10", 2, true, Sa(v4), -10, true, true, true, true, 0, -11},
      {"USB failure below -10 drops usbPresent", 2, true, Sa(v4), -11, true, false, true, true, 0, -12},
      {"IPv4 route", 7, false, Sa(v4), 0, true, true, false, true, -1, 0},
      {"IPv6 route", 7, false, Sa(v6), 0, true, true, true, false, -1, 0},
      {"unrecorded address", 7, false, Sa(elsewhere), 0, true, true, true, true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneRegistry::Get().Clear();
    FoundOnNetwork(Id(1), Sa(v4), 4699, "P", static_cast<uint16_t>(c.kind));
    FoundOnNetwork(Id(1), Sa(v6), 4699, "P", static_cast<uint16_t>(c.kind));
    phone.OnAdbPhoneFound(Id(1), 0, "", 4600);
    // Needed after OnAdbPhoneFound, which raises usb_score itself and would otherwise shift each
    // expected value by one.
    Edit(Id(1), [&](PhoneRecord& r) { r.usb_score = c.usb_before; });
    FakeTransport t(Id(1), c.transport_usb, c.peer);
    phone.SetPhoneState(&t, kPhoneFailed);
    PhoneRecord r = Snapshot(Id(1));
    EXPECT_EQ(r.state, kPhoneFailed);
    // A zero address family marks a route as absent, so these comparisons ask whether each route
    // survived.
    EXPECT_EQ(r.adb_route.sin_family != 0, c.adb_kept);
    EXPECT_EQ(r.usb_present, c.usb_present_kept);
    EXPECT_EQ(r.ipv4_route.sin_family != 0, c.v4_kept);
    EXPECT_EQ(r.ipv6_route.sin6_family != 0, c.v6_kept);
    EXPECT_EQ(r.net_score, c.net_after);
    EXPECT_EQ(r.usb_score, c.usb_after);
  }
}

TEST_F(PhoneRegistryTest, RouteFailuresFloorAtMinusTenButStrayOnesDropBothRoutes) {
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  const sockaddr_in6 v6 = V6("fe80::17", 4699);
  FoundOnNetwork(Id(1), Sa(v4));
  FoundOnNetwork(Id(1), Sa(v6));
  Edit(Id(1), [](PhoneRecord& r) { r.net_score = -10; });
  FakeTransport on_route(Id(1), false, Sa(v4));
  phone.SetPhoneState(&on_route, kPhoneFailed);
  EXPECT_EQ(Snapshot(Id(1)).net_score, -10);  // known route: floored
  // The failure above dropped the IPv4 route, while the IPv6 one kept the record alive. This
  // sighting restores it, so that the loop starts with both routes and a score of 0.
  FoundOnNetwork(Id(1), Sa(v4));
  Edit(Id(1), [](PhoneRecord& r) { r.net_score = 0; });

  const sockaddr_in stray = V4("10.0.0.99", 4699);
  FakeTransport t(Id(1), false, Sa(stray));
  // Failures from an address matching no route cost a point each but leave the routes alone while
  // the score found is -10 or higher. The eleventh finds -10 and leaves -11; the next one finds
  // -11, drops both routes and with them the record.
  for (int failure = 1; failure <= 11; ++failure) {
    phone.SetPhoneState(&t, kPhoneFailed);
    PhoneRecord r = Snapshot(Id(1));
    ASSERT_EQ(r.net_score, -failure);
    ASSERT_NE(r.ipv4_route.sin_family, 0) << "failure " << failure;
    ASSERT_NE(r.ipv6_route.sin6_family, 0) << "failure " << failure;
  }
  phone.ResetCounts();
  phone.SetPhoneState(&t, kPhoneFailed);  // the twelfth finds -11
  EXPECT_FALSE(Exists(Id(1)));
  EXPECT_GE(phone.list_changes(), 1);
  ASSERT_EQ(phone.statuses().size(), 1u);
  // The status still goes out although the record was removed during the same call.
  EXPECT_EQ(phone.statuses()[0].second, kPhoneFailed);
}

TEST_F(PhoneRegistryTest, FailureOnTheOnlyRouteRemovesThePhoneAndRepublishes) {
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  FoundOnNetwork(Id(1), Sa(v4));
  FakeTransport t(Id(1), false, Sa(v4));
  // Puts the phone in another state first, so the failure is a real change and not a repeated
  // report.
  phone.SetPhoneState(&t, kPhoneConnecting);
  phone.ResetCounts();
  phone.SetPhoneState(&t, kPhoneFailed);
  EXPECT_FALSE(Exists(Id(1)));
  EXPECT_EQ(phone.list_changes(), 2);  // the removal and the state change
  ASSERT_EQ(phone.statuses().size(), 1u);
  EXPECT_EQ(phone.statuses()[0], std::make_pair(Id(1), static_cast<int32_t>(kPhoneFailed)));
}

TEST_F(PhoneRegistryTest, StateChangesReportEveryTimeButRepublishOnlyRealChanges) {
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  FoundOnNetwork(Id(1), Sa(v4));
  FakeTransport t(Id(1), false, Sa(v4));
  phone.ResetCounts();

  phone.SetPhoneState(&t, kPhoneConnecting);  // changed, but Connecting is not republished
  EXPECT_EQ(phone.list_changes(), 0);
  phone.SetPhoneState(&t, kPhoneStreaming);
  EXPECT_EQ(phone.list_changes(), 1);
  phone.SetPhoneState(&t, kPhoneStreaming);  // unchanged
  EXPECT_EQ(phone.list_changes(), 1);
  EXPECT_EQ(phone.statuses().size(), 3u);

  // The stranger uses the same peer address as Id(1), which shows that records are looked up by
  // id. An id without a record still has its status reported, but nothing is republished.
  FakeTransport stranger(Id(5), false, Sa(v4));
  phone.SetPhoneState(&stranger, kPhoneStreaming);
  EXPECT_EQ(phone.list_changes(), 1);
  EXPECT_EQ(phone.statuses().back(), std::make_pair(Id(5), static_cast<int32_t>(kPhoneStreaming)));
  // Both Streaming reports counted, 0 to 1 to 2, even though the second changed no state.
  EXPECT_EQ(Snapshot(Id(1)).net_score, 2);  // the stranger touched nothing
}

// A clock the test sets; nothing waits on it.
class SetClock : public WorkerClock {
 public:
  double Now() override { return now; }
  void Sleep(int) override {}
  // Atomic, so another thread may read the time while the test moves it.
  std::atomic<double> now{0.0};
};

// Each id from the network costs a record: a flood of them (one host announced 400 in 20 s)
// keeps the registry bounded, and pushes out neither phones in use or reached over USB nor a
// phone that keeps announcing itself.
TEST_F(PhoneRegistryTest, NetworkIdFloodIsBoundedAndSparesPhonesInUse) {
  SetClock clock;
  phone.set_clock(&clock);
  const sockaddr_in a = V4("10.0.0.7");
  const struct {
    PhoneId id;
    int32_t state;
  } kept[] = {{Id(1), kPhoneStreaming}, {Id(2), kPhoneConnecting}, {Id(3), kPhonePasscodeRequired}};
  for (const auto& k : kept) {
    FoundOnNetwork(k.id, Sa(a));
    Edit(k.id, [&](PhoneRecord& r) { r.state = k.state; });
  }
  phone.OnAdbPhoneFound(Id(4), 2, "Usb", 5000);
  FoundOnNetwork(Id(5), Sa(a), 4699, "Regular");
  for (int i = 0; i < 400; ++i) {
    // Written out because atomic<double> has no += before C++20. 400 steps of 0.05 s make 20 s,
    // far less than the two quiet minutes after which phones expire, so age alone cannot keep the
    // registry small here.
    clock.now = clock.now + 0.05;
    // The counter is split over two id bytes to make 400 distinct ids: 399 is 0x18F, giving 0x8F
    // and 0x01. The leading 0x10 keeps them apart from ids 1 to 5.
    FoundOnNetwork(Id(0x10, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)), Sa(a), 4699,
                   "Flood");
    if (i % 10 == 0) FoundOnNetwork(Id(5), Sa(a), 4699, "Regular");
  }
  EXPECT_LE(RecordCount(), PhoneRegistry::kCapacity);
  for (uint8_t n = 1; n <= 5; ++n) EXPECT_TRUE(Exists(Id(n))) << "phone " << int(n);
  EXPECT_TRUE(Exists(Id(0x10, 399 & 0xFF, 399 >> 8))) << "the newest sighting is kept";
  // The local clock dies with this body, but the fixture's phone lives on through TearDown, so it
  // must get its own clock back. An ASSERT added above could return early and skip this.
  phone.set_clock(&phone.clock);
}

// A phone known only from the network and not heard for two minutes goes when another appears.
TEST_F(PhoneRegistryTest, QuietNetworkPhonesExpireWhenAnotherAppears) {
  SetClock clock;
  phone.set_clock(&clock);
  const sockaddr_in a = V4("10.0.0.7");
  FoundOnNetwork(Id(1), Sa(a), 4699, "Quiet");
  FoundOnNetwork(Id(2), Sa(a), 4699, "Streaming");
  Edit(Id(2), [](PhoneRecord& r) { r.state = kPhoneStreaming; });
  phone.OnIosPhoneFound(Id(3), 7, 21, /*over_usb=*/true, "Cable");
  clock.now = 100.0;
  // A new id triggers the expiry check, but Id(1) has been quiet for only 100 s and stays.
  FoundOnNetwork(Id(4), Sa(a), 4699, "Talkative");
  EXPECT_TRUE(Exists(Id(1)));
  clock.now = 200.0;
  FoundOnNetwork(Id(4), Sa(a), 4699, "Talkative");
  EXPECT_TRUE(Exists(Id(1))) << "a known phone's sighting removes nothing";
  phone.ResetCounts();
  // Now Id(1) has been quiet for 200 s and goes. Id(2) is just as old but streaming, Id(3) is held
  // by its USB handle, and Id(4) was heard at this very time.
  FoundOnNetwork(Id(5), Sa(a), 4699, "New");
  EXPECT_FALSE(Exists(Id(1)));
  for (uint8_t n = 2; n <= 5; ++n) EXPECT_TRUE(Exists(Id(n))) << "phone " << int(n);
  EXPECT_GE(phone.list_changes(), 1);
  phone.set_clock(&phone.clock);
}

TEST_F(PhoneRegistryTest, SetPasscodeReturnsTheHashAndFreesThePhone) {
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  FoundOnNetwork(Id(1), Sa(v4));
  Edit(Id(1), [](PhoneRecord& r) { r.state = kPhonePasscodeRequired; });
  phone.ResetCounts();

  // Without an instance the call returns 0 and must leave the phone waiting for its passcode.
  EXPECT_EQ(SetPasscodeForPhone(nullptr, Id(1), "1234"), 0u);
  EXPECT_EQ(Snapshot(Id(1)).state, kPhonePasscodeRequired);

  EXPECT_EQ(SetPasscodeForPhone(&phone, Id(1), "1234"), PasscodeHash("1234"));
  EXPECT_EQ(Snapshot(Id(1)).state, kPhoneIdle);
  EXPECT_EQ(phone.list_changes(), 1);
  EXPECT_TRUE(phone.statuses().empty());  // silently
}

TEST_F(PhoneRegistryTest, StoppingAnyInstanceEmptiesTheRegistry) {
  TestInstance second(1, 2);
  const sockaddr_in v4 = V4("10.0.0.17", 4699);
  FoundOnNetwork(Id(1), Sa(v4));
  // The phone was found through the other instance, which keeps running, yet its record goes too,
  // since the instances share one registry.
  second.Stop();
  EXPECT_EQ(RecordCount(), 0u);
}

}  // namespace

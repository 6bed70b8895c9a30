// The network followed end to end, through the real libengine.so: a phone found by DNS-SD
// alone (each back end forced), lost and found again; a new address restarting discovery; a
// phone on a tethering adapter's subnet counted as USB.
//
// The DNS-SD and address cases run inside scripts/avahi-netns.sh (ctest: test_e2e_network);
// under scripts/netns-run.sh they skip.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/avahi_fixture.h"
#include "tests/support/test_environment.h"

namespace e2e {
namespace {

constexpr char kPhoneId[] = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

// Starts the simulator on the phone side of the avahi fixture.
void StartPhoneOnPhoneSide(const std::vector<std::string>& args, SimulatedPhone* phone) {
  std::vector<std::string> argv = {ZELVO_SIMULATOR_PATH, "--quit-on-eof"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  phone->process = ChildProcess::Start(test_support::OnPhoneSide(argv), &error);
  ASSERT_TRUE(phone->process) << error;
  size_t cursor = 0;
  std::string id = Expect(phone->log(), Event("phone"), &cursor, "simulator id line");
  phone->id_hex = Field(id, "id");
  phone->id_text = Field(id, "id_text");
  Expect(phone->log(), Event("ready"), &cursor, "simulator ready");
  ASSERT_FALSE(phone->id_text.empty());
  phone->cursor = cursor;
}

class NetworkFixtureTest : public OnePhoneTest<testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    if (!test_support::InAvahiFixture()) GTEST_SKIP() << "runs inside scripts/avahi-netns.sh";
    OnePhoneTest::SetUp();
  }
};

using DnssdE2eTest = NetworkFixtureTest;

TEST_P(DnssdE2eTest, PhoneFoundByDnsSdAloneStreamsIsLostAndComesBack) {
  setenv("ZELVO_DNSSD_BACKEND", GetParam(), 1);
  const std::vector<std::string> args = {"--iface", "veth1", "--id", kPhoneId, "--name", "Pixel",
                                         "--dnssd", "--no-announce"};
  ASSERT_NO_FATAL_FAILURE(StartPhoneOnPhoneSide(args, &phone_));
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;

  size_t engine = 0;
  Expect(phone_.log(), Event("FormatRequest", {{"conn", "1"}}), &phone_.cursor, "connection");
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), &engine, "streaming");
  Expect(host_.log(), Event("size", {{"index", "0"}}), &engine, "decoded pictures");
  // Found at the address that answers: the simulator listens on 10.77.0.2 only.
  EXPECT_EQ(CountLines(phone_.log(), Event("malformed")), 0u);

  // Gone: its service is withdrawn and it no longer answers, so the next connect fails.
  phone_.process.reset();
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "1"}}), &engine, "phone lost");

  // Back, without restarting the host.
  SimulatedPhone again;
  ASSERT_NO_FATAL_FAILURE(StartPhoneOnPhoneSide(args, &again));
  Expect(again.log(), Event("FormatRequest", {{"conn", "1"}}), &again.cursor, "reconnection");
  Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), &engine, "streaming again");
  phone_.process = std::move(again.process);
}

INSTANTIATE_TEST_SUITE_P(Backends, DnssdE2eTest, testing::Values("library", "system"));

using AddressWatchE2eTest = NetworkFixtureTest;

// A phone that announces only on a link that appears after the engine started is found once
// the address change has restarted discovery with sockets for the new address.
TEST_P(AddressWatchE2eTest, NewAddressRestartsDiscoveryWithSocketsForIt) {
  setenv("ZELVO_DNSSD_BACKEND", "none", 1);
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;
  const std::string ns = std::getenv("ZELVO_PHONE_NETNS");
  const std::string pid = ns.substr(6, ns.find("/ns/") - 6);  // "/proc/<pid>/ns/net"
  ASSERT_EQ(std::system(("ip link add veth2 type veth peer name veth3 netns " + pid +
                         " && ip addr add 10.77.1.1/24 dev veth2 && ip -6 addr add fd78::1/64 dev veth2 "
                         "nodad && ip link set veth2 up")
                            .c_str()),
            0);
  ASSERT_EQ(test_support::RunOnPhoneSide(
                "ip addr add 10.77.1.2/24 dev veth3 && ip -6 addr add fd78::2/64 dev veth3 nodad && "
                "ip link set veth3 up"),
            0);
  ASSERT_NO_FATAL_FAILURE(
      StartPhoneOnPhoneSide({"--iface", "veth3", "--id", kPhoneId, "--name", "Late"}, &phone_));
  Expect(phone_.log(), Event("FormatRequest", {{"conn", "1"}}), &phone_.cursor,
         "connection over the new link");
}

INSTANTIATE_TEST_SUITE_P(Multicast, AddressWatchE2eTest, testing::Values("none"));

// Runs where test_e2e runs (scripts/netns-run.sh): both ends of the pair are on this side.
TEST(TetheringE2eTest, PhoneOnATetheringAdaptersSubnetIsListedAsUsb) {
  if (test_support::InAvahiFixture()) GTEST_SKIP() << "runs under scripts/netns-run.sh";
  // veth0 (10.77.0.1/24) plays a phone's RNDIS link; the phone answers from 10.77.0.2.
  setenv("ZELVO_ADAPTER_DRIVERS", "veth0=rndis_host", 1);
  std::string error;
  auto channel = TestChannel::Create(0, &error);
  ASSERT_TRUE(channel) << error;
  EngineHost& host = EngineHost::Get();
  ASSERT_TRUE(host.Load(&error)) << error;
  SimulatedPhone phone;
  ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth1", "--name", "Tethered"}, &phone));
  ASSERT_TRUE(host.Start(1, &error)) << error;
  size_t engine = 0;
  Expect(host.log(), Event("phone", {{"active", "1"}, {"name", "Tethered_[USB]"}}), &engine,
         "the phone listed as connected over USB");
  host.Stop();
}

}  // namespace
}  // namespace e2e

// DNS-SD discovery: the handlers of both back ends fed directly, then both back ends against a
// real avahi-daemon across a veth pair (tests/support/avahi_fixture.h).

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/discovery/address_change_watch.h"
#include "engine/discovery/network_discovery.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/dns_sd.h"
#include "platform/os_version.h"
#include "tests/support/avahi_fixture.h"
#include "tests/support/diagnostics.h"
#include "tests/support/failing_allocation.h"
#include "tests/support/test_environment.h"

#if defined(__SANITIZE_THREAD__)
// libdbus (under avahi's client library, not instrumented) takes two of its own locks in one
// order while connecting and in the other while disconnecting, on the same thread.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both texts name the same 16 bytes in kIdBytes, two hex digits to a byte: 0A or 0a gives 0x0a,
// and the closing F9 or f9 gives 0xf9.
constexpr char kUpperId[] = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";
constexpr char kLowerId[] = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr uint8_t kIdBytes[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                                  0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};

// One report, held by value: the name and address pointers a report comes with are copied, so a
// test can look at them after the callback has returned. The port stays in network byte order.
struct Found {
  PhoneId id;
  uint16_t kind;
  std::string name;
  sockaddr_storage address;
  uint16_t port_be;
};

// Collects reports from whichever thread runs the callback. Every access to found_ takes lock_,
// since a back end can report while the test thread is reading or waiting.
class RecordingListener : public NetworkPhoneListener {
 public:
  void OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name, const sockaddr* address,
                           uint16_t port_be) override {
    Found f{id, kind, name, {}, port_be};
    // Only the bytes the family defines are read: copying a whole sockaddr_storage would run past
    // the end of a caller's sockaddr_in. Anything other than AF_INET is taken as IPv6.
    std::memcpy(&f.address, address,
                address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::lock_guard<std::mutex> hold(lock_);
    found_.push_back(f);
    changed_.notify_all();
  }
  std::vector<Found> All() {
    std::lock_guard<std::mutex> hold(lock_);
    return found_;
  }
  // Waits until `enough` holds for the reports so far.
  template <typename Predicate>
  bool WaitFor(Predicate enough, milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is tested before the first wait, so reports that came earlier count. It runs
    // with lock_ held and must not call All(), which would lock the same mutex again. The result
    // is false when the timeout passes first.
    return changed_.wait_for(hold, timeout, [&] { return enough(found_); });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Found> found_;
};

std::string AddressText(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof text);
  }
  return text;
}

using test_support::TakeDiagnostic;

// Calls the static handlers directly on the test thread, with no back end started. The running
// flag is set by hand because answers are ignored while discovery isn't running.
class DnsSdHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_home_.ok());
    TakeDiagnostic();
    discovery_.set_listener_for_testing(&listener_);
    discovery_.set_running_for_testing(true);
  }
  void TearDown() override { discovery_.set_running_for_testing(false); }

  // A resolve answer for a fresh pending entry.
  void Resolved(uint32_t status, const platform::DnsServiceInstance* instance) {
    NetworkDiscovery::OnSystemResolve(status, discovery_.AddPendingResolveForTesting(), instance);
  }

  // Members are built in this order and destroyed in reverse: XDG_CONFIG_HOME is set before
  // discovery_ is constructed, and the listener outlives the discovery that points at it.
  test_support::ScopedFolderVariable config_home_{"XDG_CONFIG_HOME", "zelvo-dnssd"};
  RecordingListener listener_;
  NetworkDiscovery discovery_;
};

TEST_F(DnsSdHandlerTest, SystemResolveReportsIPv4ThenIPv6AsKind7WithoutName) {
  // Only the first 32 characters form the id. The Pixel label after the dot isn't passed on as the
  // phone's name, which is reported empty.
  const std::string name = std::string(kUpperId) + ".Pixel._zelvowebcam._tcp.local";
  platform::DnsServiceInstance instance;
  instance.instance_name = name.c_str();
  instance.port = 4699;
  instance.has_ip4 = true;
  inet_pton(AF_INET, "10.77.0.2", instance.ip4);
  instance.has_ip6 = true;
  inet_pton(AF_INET6, "fd77::2", instance.ip6);
  void* entry = discovery_.AddPendingResolveForTesting();
  NetworkDiscovery::OnSystemResolve(platform::kDnsStatusSuccess, entry, &instance);
  // The entry is gone: a second answer for it reports nothing.
  NetworkDiscovery::OnSystemResolve(platform::kDnsStatusSuccess, entry, &instance);
  EXPECT_EQ(discovery_.PendingResolveCount(), 0u);

  auto found = listener_.All();
  // One answer with both addresses gives two reports, IPv4 first. The instance holds its port in
  // host order (4699), while a report carries htons(4699).
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].address.ss_family, AF_INET);
  EXPECT_EQ(AddressText(found[0].address), "10.77.0.2");
  EXPECT_EQ(found[1].address.ss_family, AF_INET6);
  EXPECT_EQ(AddressText(found[1].address), "fd77::2");
  for (const Found& f : found) {
    EXPECT_EQ(std::memcmp(f.id.bytes, kIdBytes, 16), 0);
    EXPECT_EQ(f.kind, 7);
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.port_be, htons(4699));
  }
}

TEST_F(DnsSdHandlerTest, SystemResolveIgnoresShortNamesFailuresAndAStoppedDiscovery) {
  platform::DnsServiceInstance instance;
  instance.instance_name = "0a1b2c3d4e5f60718293a4b5c6d7e8f";  // 31 characters
  instance.has_ip4 = true;
  Resolved(platform::kDnsStatusSuccess, &instance);
  EXPECT_EQ(TakeDiagnostic(), "we:mc:568");

  // From here the name is valid, so the status alone rejects the next two answers and the stopped
  // state alone the last. None of them logs anything, and each still releases its pending entry.
  instance.instance_name = kLowerId;
  Resolved(platform::kDnsStatusTimeout, nullptr);
  Resolved(platform::kDnsStatusTimeout, &instance);
  discovery_.set_running_for_testing(false);
  Resolved(platform::kDnsStatusSuccess, &instance);
  EXPECT_TRUE(listener_.All().empty());
  EXPECT_EQ(discovery_.PendingResolveCount(), 0u);
  EXPECT_EQ(TakeDiagnostic(), "");
}

TEST_F(DnsSdHandlerTest, HexDigitsOfEitherCaseGiveOneIdAndStopAtANonDigit) {
  struct Case {
    std::string text;
    uint8_t first;
    uint8_t second;
  };
  // Adding 2 to the pointer skips the first two digits, so each text keeps 32 characters and the
  // other 15 bytes stay the same. Each pair is read on its own: g1 has no leading digit and gives
  // 0x00, 1g gives 0x01 from its first digit, and the bytes after them aren't shifted.
  const Case cases[] = {
      {kUpperId, 0x0a, 0x1b},
      {kLowerId, 0x0a, 0x1b},
      {std::string("g1") + (kLowerId + 2), 0x00, 0x1b},  // no valid digit gives 0
      {std::string("1g") + (kLowerId + 2), 0x01, 0x1b},  // stops at the first non-digit
  };
  for (const Case& c : cases) {
    const std::string name = c.text + "._zelvowebcam._tcp.local";
    platform::DnsServiceInstance instance;
    instance.instance_name = name.c_str();
    instance.has_ip4 = true;
    Resolved(platform::kDnsStatusSuccess, &instance);
    auto found = listener_.All();
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.back().id.bytes[0], c.first) << c.text;
    EXPECT_EQ(found.back().id.bytes[1], c.second) << c.text;
    EXPECT_EQ(std::memcmp(found.back().id.bytes + 2, kIdBytes + 2, 14), 0) << c.text;
  }
}

// Without a connection to the service every resolve fails to start: that shows which names
// would have been resolved.
TEST_F(DnsSdHandlerTest, SystemBrowseResolvesOnlyNamesWithADotAfterTheId) {
  const std::string good = std::string(kLowerId) + "._zelvowebcam._tcp.local";
  const std::string labelled = std::string(kUpperId) + ".Pixel 7._zelvowebcam._tcp.local";
  const std::string spaced = std::string(kLowerId) + " Pixel._zelvowebcam._tcp.local";
  const std::string short_name = "abc._zelvowebcam._tcp.local";
  // The count passed below includes the null pointer, which has to be skipped. Of the four names,
  // two have a dot right after 32 digits and become pending; the third has a space there and the
  // fourth is too short.
  const char* names[] = {good.c_str(), labelled.c_str(), spaced.c_str(), short_name.c_str(), nullptr};
  NetworkDiscovery::OnSystemBrowse(platform::kDnsStatusSuccess, &discovery_, names, 5);
  EXPECT_EQ(discovery_.PendingResolveCount(), 2u);
  EXPECT_EQ(TakeDiagnostic().rfind("we:mc.gle", 0), 0u);

  NetworkDiscovery::OnSystemBrowse(platform::kDnsStatusCancelled, &discovery_, nullptr, 0);
  EXPECT_EQ(TakeDiagnostic(), "");
  NetworkDiscovery::OnSystemBrowse(platform::kDnsStatusFailure, &discovery_, nullptr, 0);
  EXPECT_EQ(TakeDiagnostic(), "we:mc:686");

  // The stop sequence waits for them, then drops them.
  discovery_.DrainPendingResolvesForTesting();
  EXPECT_EQ(discovery_.PendingResolveCount(), 0u);
}

TEST_F(DnsSdHandlerTest, LibraryResolveOfAShortNameIsLoggedAndIgnored) {
  // The error code is looked at before the name: this name is short too, yet nothing is logged,
  // whereas a short name with error 0 gives a diagnostic.
  NetworkDiscovery::OnResolveReply(nullptr, 0, 0, -65537, "abc", "host.local.", htons(4699), 0,
                                   nullptr, &discovery_);
  EXPECT_EQ(TakeDiagnostic(), "");
  NetworkDiscovery::OnResolveReply(nullptr, 0, 0, 0, "0a1b2c3d4e5f60718293a4b5c6d7e8f", "host.local.",
                                   htons(4699), 0, nullptr, &discovery_);
  EXPECT_EQ(TakeDiagnostic(), "we:mc:493");
  // An address answer nobody asked for reports nothing.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  NetworkDiscovery::OnAddressReply(nullptr, 0, 0, 0, "host.local.", reinterpret_cast<sockaddr*>(&a), 0,
                                   &discovery_);
  EXPECT_TRUE(listener_.All().empty());
}

// The library and the system service run the handlers inside their own C frames, and Start
// runs on engine threads: a failed allocation there (memory, a thread) throws nothing, and
// leaves no entry behind.
TEST_F(DnsSdHandlerTest, NoExceptionLeavesAHandlerOrStart) {
  const std::string good = std::string(kLowerId) + "._zelvowebcam._tcp.local";
  const char* names[] = {good.c_str(), good.c_str()};
  platform::DnsServiceInstance instance;
  instance.instance_name = good.c_str();
  instance.has_ip4 = true;
  instance.has_ip6 = true;
  void* entry = nullptr;
  test_support::ScopedEnvironmentVariable no_dnssd{"ZELVO_DNSSD_BACKEND", "none"};
  NetworkDiscovery started;
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<void()> step;
  };
  // The prepare step restores what a run uses up: a resolve needs a fresh entry, as an answer
  // removes it, and Start needs a stopped discovery. The lambdas capture entry by reference, so
  // the step sees the one made just before.
  const Case cases[] = {
      {"system browse", [] {},
       [&] { NetworkDiscovery::OnSystemBrowse(platform::kDnsStatusFailure, &discovery_, names, 2); }},
      {"system resolve", [&] { entry = discovery_.AddPendingResolveForTesting(); },
       [&] { NetworkDiscovery::OnSystemResolve(platform::kDnsStatusSuccess, entry, &instance); }},
      {"library resolve of a short name", [] {},
       [&] {
         NetworkDiscovery::OnResolveReply(nullptr, 0, 0, 0, "abc", "host.local.", htons(4699), 0,
                                          nullptr, &discovery_);
       }},
      {"start", [&] { started.Stop(); }, [&] { started.Start(&listener_); }},
  };
  for (const Case& c : cases) {
    test_support::FailEachAllocation(c.prepare, [&](long k) {
      EXPECT_NO_THROW(c.step()) << c.what << ", allocation " << k << " fails";
    });
    discovery_.DrainPendingResolvesForTesting();
  }
  EXPECT_TRUE(started.running());
  started.Stop();
  TakeDiagnostic();
}

TEST(DnsSdRestartTest, OnlyWindows10BeforeBuild21996RestartsTheBrowse) {
  struct Case {
    bool windows;
    uint32_t major;
    uint32_t build;
    bool restart;
  };
  // Three conditions have to hold together: Windows, major version 10 and a build below 21996.
  // Builds 21995 and 21996 sit on either side of the limit; 9600 is below it but has major version
  // 6.
  const Case cases[] = {
      {true, 10, 19045, true}, {true, 10, 21995, true},  {true, 10, 21996, false},
      {true, 10, 22631, false}, {true, 6, 9600, false}, {false, 10, 0, false},
  };
  for (const Case& c : cases) {
    platform::OsVersion v;
    v.windows = c.windows;
    v.major = c.major;
    v.build = c.build;
    EXPECT_EQ(NetworkDiscovery::RestartWanted(&v), c.restart) << c.major << "." << c.build;
  }
  EXPECT_FALSE(NetworkDiscovery::RestartWanted(nullptr));
  platform::OsVersion here;
  ASSERT_TRUE(platform::QueryOsVersion(&here));
  EXPECT_FALSE(here.windows);
}

TEST(DnsSdLibraryTest, MissingLibraryOrFunctionReportsServiceNotRunning) {
  namespace sd = platform::dnssd;
  auto browse = [] {
    sd::DNSServiceRef ref = nullptr;
    return sd::DNSServiceBrowse(&ref, 0, 0, "_zelvowebcam._tcp.", nullptr, nullptr, nullptr);
  };
  auto addresses = [] {
    sd::DNSServiceRef ref = nullptr;
    return sd::DNSServiceGetAddrInfo(&ref, 0, 0, 0, "host.local.", nullptr, nullptr);
  };
  // Two ways to fail are tried: no such library to load, and a library that loads but lacks the
  // functions. Both have to give the same error code, so a caller needs only one check.
  sd::SetLibraryNameForTesting("libzelvo-no-such-library.so");
  EXPECT_EQ(browse(), sd::kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(sd::DNSServiceRefSockFD(nullptr), -1);
  sd::SetLibraryNameForTesting("libc.so.6");  // loads, but has none of the functions
  EXPECT_EQ(browse(), sd::kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(addresses(), sd::kDNSServiceErr_ServiceNotRunning);
  // Clears the override, so that later cases in this process don't keep the test's library name.
  sd::SetLibraryNameForTesting(nullptr);
}

// ---- Against real avahi-daemons -------------------------------------------------------------

TEST(DnsSdFixture, BackendCasesPassInsideTheAvahiFixture) {
  if (test_support::InAvahiFixture()) GTEST_SKIP() << "already inside";
  const int status = test_support::RunInAvahiFixture("*/DnsSdBackendTest.*:*/DnsSdStopTest.*:*/DnsSdReferenceTest.*:*/DnsSdServiceRestartTest.*:"
      "AddressWatchTest.*");
  // A fixture that can't be made is told apart from cases that failed in it: the first skips, the
  // second fails.
  if (status == test_support::kAvahiFixtureUnavailable) {
    GTEST_SKIP() << "the avahi fixture cannot be made here (needs root and network namespaces)";
  }
  EXPECT_EQ(status, 0) << "the cases inside the fixture failed";
}

// Runs a case against a real daemon with the back end that the parameter names. Skipping or a
// fatal failure in SetUp keeps the case's body from running, but TearDown still runs, so Stop must
// also cope with a discovery that was never started or is already stopped.
class DnsSdBackendTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!test_support::InAvahiFixture()) GTEST_SKIP() << "runs inside the avahi fixture";
    ASSERT_TRUE(config_home_.ok());
    TakeDiagnostic();
  }
  void TearDown() override { discovery_.Stop(); }

  // avahi-publish on the phone side, with extra arguments before the service's.
  std::unique_ptr<test_support::BackgroundProcess> Publish(const std::string& instance,
                                                           std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"avahi-publish", "-s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Options go before the positional arguments: instance name, service type and port.
    // avahi-publish keeps the service registered for as long as it runs, so the caller has to hold
    // the returned process.
    argv.insert(argv.end(), {instance, "_zelvowebcam._tcp", "4699"});
    auto p = std::make_unique<test_support::BackgroundProcess>(test_support::OnPhoneSide(argv));
    EXPECT_TRUE(p->started());
    return p;
  }

  test_support::ScopedFolderVariable config_home_{"XDG_CONFIG_HOME", "zelvo-dnssd"};
  test_support::ScopedEnvironmentVariable backend_{"ZELVO_DNSSD_BACKEND", GetParam()};
  RecordingListener listener_;
  NetworkDiscovery discovery_;
};

TEST_P(DnsSdBackendTest, FindsAPhoneThatOnlyAdvertisesByDnsSd) {
  auto phone = Publish(std::string(kUpperId) + ".Pixel 7");
  discovery_.Start(&listener_);
  const bool system = std::string(GetParam()) == "system";
  // The system back end reports each answer's IPv4 address, then its IPv6 address.
  auto enough = [&](const std::vector<Found>& f) {
    bool v4 = false, v6 = false;
    for (const Found& x : f) (x.address.ss_family == AF_INET ? v4 : v6) = true;
    return system ? v4 && v6 : !f.empty();
  };
  ASSERT_TRUE(listener_.WaitFor(enough, milliseconds(30000))) << "no answer";
  auto found = listener_.All();
  for (const Found& f : found) {
    EXPECT_EQ(std::memcmp(f.id.bytes, kIdBytes, 16), 0);
    EXPECT_EQ(f.kind, 7);
    EXPECT_EQ(f.name, "");
    EXPECT_EQ(f.port_be, htons(4699));
    if (f.address.ss_family == AF_INET) {
      EXPECT_EQ(AddressText(f.address), "10.77.0.2");
    }
  }
  if (system) {
    EXPECT_EQ(found[0].address.ss_family, AF_INET);
  }
}

TEST_P(DnsSdBackendTest, ShortInstanceNamesAreIgnored) {
  auto phone = Publish("abc");
  discovery_.Start(&listener_);
  // The library back end resolves it and logs it; the system back end never resolves it.
  const std::string expected = std::string(GetParam()) == "library" ? "we:mc:493" : "";
  std::string got;
  // When a diagnostic is expected, this waits for it up to 300 times 100 ms, that is 30 s. Taking
  // a diagnostic also clears it, so the text is kept in got.
  for (int i = 0; i < 300 && got.empty() && !expected.empty(); ++i) {
    got = TakeDiagnostic();
    if (got.empty()) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(listener_.All().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, DnsSdBackendTest, ::testing::Values("library", "system"));

// A host name without addresses keeps the resolve waiting.
class DnsSdStopTest : public DnsSdBackendTest {};

TEST_P(DnsSdStopTest, StopWithResolvesOutstandingReturnsWithinTheDrainAndAPass) {
  auto phone = Publish(std::string(kLowerId) + ".Ghost", {"-H", "ghost-without-address.local"});
  discovery_.Start(&listener_);
  const auto deadline = steady_clock::now() + std::chrono::seconds(20);
  // Stop is timed only once a resolve is known to be outstanding; without one it would have
  // nothing to drain and the limit would prove nothing.
  while (discovery_.PendingResolveCount() == 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GT(discovery_.PendingResolveCount(), 0u) << "no resolve started";
  const auto start = steady_clock::now();
  discovery_.Stop();
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  EXPECT_LT(seconds, 2.0 + 1.5) << "the drain is 2 s, a pass at most about 1 s";
  EXPECT_EQ(discovery_.PendingResolveCount(), 0u);
  EXPECT_TRUE(listener_.All().empty());
}

// A class of its own lets this case run with the system back end only, as an instantiation covers
// every case of its suite.
INSTANTIATE_TEST_SUITE_P(System, DnsSdStopTest, ::testing::Values("system"));

// Every browse answer starts a resolve, a removal's too. One that fails must not keep its
// reference (with the compatibility library a connection and a socket pair) until discovery
// stops.
class DnsSdReferenceTest : public DnsSdBackendTest {
 protected:
  // The predicate is a plain function pointer, so only lambdas without captures can be passed. The
  // count is read again after the loop, and that last reading decides the result.
  bool WaitForReferences(bool (*enough)(size_t)) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(60);
    while (!enough(discovery_.PolledReferenceCount()) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    return enough(discovery_.PolledReferenceCount());
  }
};

TEST_P(DnsSdReferenceTest, AResolveThatFailsIsClosed) {
  auto phone = Publish(std::string(kUpperId) + ".Pixel 7");
  discovery_.Start(&listener_);
  ASSERT_TRUE(listener_.WaitFor([](const std::vector<Found>& f) { return !f.empty(); },
                                milliseconds(30000)));
  // The answer's resolve and address query are closed with it: the browse is left.
  ASSERT_TRUE(WaitForReferences([](size_t n) { return n == 1; }));
  // Ending the publisher withdraws the service. The count has to rise above 1 first, which shows
  // that the removal started a resolve; checking for 1 straight away would pass before anything
  // had happened.
  phone->Stop();
  ASSERT_TRUE(WaitForReferences([](size_t n) { return n > 1; })) << "no resolve for the removal";
  EXPECT_TRUE(WaitForReferences([](size_t n) { return n == 1; }))
      << discovery_.PolledReferenceCount() << " references open";
}

INSTANTIATE_TEST_SUITE_P(Library, DnsSdReferenceTest, ::testing::Values("library"));

// The service restarts (a package upgrade): discovery connects again by itself, after a
// back-off, and finds a phone that appears afterwards.
class DnsSdServiceRestartTest : public DnsSdBackendTest {};

TEST_P(DnsSdServiceRestartTest, DiscoveryComesBackAfterTheServiceRestarts) {
  auto first = Publish(std::string(kUpperId) + ".Pixel 7");
  discovery_.Start(&listener_);
  ASSERT_TRUE(listener_.WaitFor([](const std::vector<Found>& f) { return !f.empty(); },
                                milliseconds(30000)));
  // The command comes from the environment. The inner quotes let its path contain spaces, and
  // std::system returns only when it has finished, so the second phone is published after it.
  ASSERT_EQ(std::system("\"$ZELVO_RESTART_HOST_AVAHI\""), 0);
  // An id of each back end's own: the daemon's cache outlives a case.
  const bool system = std::string(GetParam()) == "system";
  auto second = Publish(std::string(system ? "22" : "11") + "2233445566778899AABBCCDDEEFF00.Pixel 8");
  auto found_second = [&](const std::vector<Found>& f) {
    for (const Found& x : f) {
      // First byte 0x22 or 0x11 and last byte 0x00 tell the second phone from the first, whose id
      // starts with 0x0a and ends with 0xf9.
      if (x.id.bytes[0] == (system ? 0x22 : 0x11) && x.id.bytes[15] == 0x00) return true;
    }
    return false;
  };
  EXPECT_TRUE(listener_.WaitFor(found_second, milliseconds(60000)));
}

INSTANTIATE_TEST_SUITE_P(Backends, DnsSdServiceRestartTest, ::testing::Values("library", "system"));

TEST(AddressWatchTest, ABurstOfAddressChangesIsSignalledOnce) {
  if (!test_support::InAvahiFixture()) GTEST_SKIP() << "runs inside the avahi fixture";
  AddressChangeWatch watch;
  watch.Arm();
  EXPECT_FALSE(watch.Poll());
  // std::system returns after both commands, so the two changes are made before the polling below
  // starts. They have to give one true result from Poll and then false.
  ASSERT_EQ(std::system("ip addr add 10.77.5.1/24 dev veth0 && ip addr add 10.77.6.1/24 dev veth0"), 0);
  bool changed = false;
  for (int i = 0; i < 100 && !changed; ++i) {
    changed = watch.Poll();
    if (!changed) std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(changed);
  EXPECT_FALSE(watch.Poll());
  // Takes the addresses away again, since veth0 is shared with other cases in the fixture.
  ASSERT_EQ(std::system("ip addr del 10.77.5.1/24 dev veth0 && ip addr del 10.77.6.1/24 dev veth0"), 0);
}

}  // namespace

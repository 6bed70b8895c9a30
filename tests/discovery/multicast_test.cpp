// Multicast announcements over real UDP sockets. The cases need a network of their own: the
// outer test re-runs this executable inside a fresh user and network namespace with a veth
// pair (10.77.0.1/24 and 10.77.0.2/24, fd77::1 and fd77::2) and a second pair left down.
// Announcements are sent from the same namespace through veth0.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/message_protocol.h"
#include "engine/discovery/announcement.h"
#include "engine/discovery/multicast_socket.h"
#include "engine/discovery/network_discovery.h"
#include "engine/discovery/network_phone_listener.h"
#include "platform/adapters.h"

namespace {

// Exported by the outer test's shell script, so the inner run knows that it has the private
// network. Any value counts, as only its presence is tested.
constexpr char kInsideVariable[] = "ZELVO_TEST_IN_NETNS";

bool InsideNamespace() { return std::getenv(kInsideVariable) != nullptr; }

struct Found {
  PhoneId id;
  uint16_t kind;
  std::string name;
  sockaddr_storage address;
  uint16_t port_be;
};

class RecordingListener : public NetworkPhoneListener {
 public:
  void OnNetworkPhoneFound(const PhoneId& id, uint16_t kind, const char* name, const sockaddr* address,
                           uint16_t port_be) override {
    Found f{id, kind, name, {}, port_be};
    std::memcpy(&f.address, address, platform::AddressLength(address));
    std::lock_guard<std::mutex> hold(lock_);
    found_.push_back(f);
  }
  std::vector<Found> TakeAll() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Found> all;
    // Swapping empties found_, so each call gives just the reports since the one before. The
    // multicast cases rely on this to tell one read pass from the next.
    all.swap(found_);
    return all;
  }

 private:
  std::mutex lock_;
  std::vector<Found> found_;
};

// An announcement datagram of `size` bytes with the given header fields.
std::vector<uint8_t> Announcement(uint8_t id_byte, size_t size = 280, uint32_t length_field = 280,
                                  uint8_t type = 1, const char* name = "Pixel") {
  std::vector<uint8_t> d(size, 0);
  msg::WriteHeader(d.data(), length_field, type);
  // After the header, the id starts at byte 4, the kind at byte 20 and the name at byte 24. Only
  // the first byte of the id is set, which is enough to tell datagrams apart.
  d[4] = id_byte;
  d[20] = 2;
  if (name != nullptr && size >= 24 + std::strlen(name)) std::memcpy(&d[24], name, std::strlen(name));
  return d;
}

// Sends to the IPv4 group out of veth0. Both ends of the pair live in this namespace, so the
// copy that crosses the pair is dropped as coming from a local address; the multicast loopback
// copy is what the engine's sockets on veth0 receive, through the ordinary receive path.
void SendV4(const std::vector<uint8_t>& datagram) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr out{};
  inet_pton(AF_INET, "10.77.0.1", &out);
  // Without this the kernel would choose the sending interface by its routing table, and the group
  // has to be reached through veth0.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(4698);
  inet_pton(AF_INET, "239.255.188.58", &to.sin_addr);
  ssize_t n = ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(n, static_cast<ssize_t>(datagram.size())) << std::strerror(errno);
  ::close(s);
}

void SendV6(const std::vector<uint8_t>& datagram) {
  int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  unsigned index = if_nametoindex("veth0");
  setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(4698);
  // A link-local group exists once per interface, so the destination needs veth0's index as its
  // scope.
  to.sin6_scope_id = index;
  inet_pton(AF_INET6, "ff02::2:d644", &to.sin6_addr);
  ssize_t n = ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  EXPECT_EQ(n, static_cast<ssize_t>(datagram.size())) << std::strerror(errno);
  ::close(s);
}

std::string AddressText(const sockaddr_storage& s) {
  char text[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof text);
  }
  return text;
}

TEST(MulticastNamespaceTest, CasesPassInsideAFreshNetworkNamespace) {
  if (InsideNamespace()) GTEST_SKIP() << "already inside";
  // Probes for the needed rights first, so a machine without namespaces skips the case rather than
  // failing it.
  if (std::system("unshare -rnm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "user and network namespaces are not available here";
  }
  char self[4096] = {};
  // readlink adds no terminating zero; leaving out the last byte of the zeroed buffer keeps the
  // path terminated.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The script runs as root of its new namespaces. Mounting sysfs again makes /sys show the new
  // network's interfaces, nodad makes the IPv6 addresses usable at once, and set -e stops at the
  // first failed step. veth2 gets an address but is never brought up. exec replaces the shell, so
  // the status waited for below is that of the test run; $0 is the executable's path.
  const std::string setup =
      "set -e; mount -t sysfs sysfs /sys; ip link set lo up; "
      "ip link add veth0 type veth peer name veth1; "
      "ip addr add 10.77.0.1/24 dev veth0; ip addr add 10.77.0.2/24 dev veth1; "
      "ip -6 addr add fd77::1/64 dev veth0 nodad; ip -6 addr add fd77::2/64 dev veth1 nodad; "
      "ip link set veth0 up; ip link set veth1 up; "
      "ip link add veth2 type veth peer name veth3; ip addr add 10.78.0.1/24 dev veth2; "
      "export " + std::string(kInsideVariable) + "=1; "
      "exec \"$0\" --gtest_filter='MulticastTest.*:NetworkDiscoveryTest.*'";
  // No outer shell: the script and the executable's path go to sh as separate arguments.
  const char* argv[] = {"unshare", "-rnm", "sh", "-c", setup.c_str(), self, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "inner run failed, status " << status;
}

class MulticastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InsideNamespace()) GTEST_SKIP() << "runs inside its own network namespace";
    // veth carriers come up shortly after the links are set up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Both ends must be up before a case opens sockets, because adapters that are down get none.
    // The list is read every 20 ms for up to 10 s; a fatal failure here keeps the case's body from
    // running.
    for (;;) {
      std::vector<platform::Adapter> list;
      platform::ListAdapters(list);
      int up = 0;
      for (const auto& a : list) {
        if ((a.friendly_name == "veth0" || a.friendly_name == "veth1") && a.up) ++up;
      }
      if (up == 2) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "veth pair never came up";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> running_{true};
};

TEST_F(MulticastTest, SocketsOnlyForAddressesOfUpNonLoopbackAdapters) {
  MulticastSocketList list;
  CreateMulticastSockets(list);
  // A multiset, so that two sockets for one address would show up as a duplicate. IPv6 sockets are
  // compared by interface index alone, where a set is enough.
  std::multiset<std::string> v4;
  std::set<uint32_t> v6;
  for (auto& s : list) {
    if (s->is_ipv4()) {
      v4.insert(AddressText(*reinterpret_cast<const sockaddr_storage*>(&s->interface_address())));
    } else {
      v6.insert(s->interface_index());
    }
  }
  // Not lo (127.0.0.1, ::1) and not the down veth2 (10.78.0.1).
  EXPECT_EQ(v4, (std::multiset<std::string>{"10.77.0.1", "10.77.0.2"}));
  EXPECT_EQ(v6, (std::set<uint32_t>{if_nametoindex("veth0"), if_nametoindex("veth1")}));
}

// The rule itself, over a made-up list whose addresses exist in this namespace.
TEST_F(MulticastTest, TunnelLoopbackAndDownAdaptersAreSkipped) {
  auto fake = [](std::vector<platform::Adapter>& out) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &a->sin_addr);
    platform::Adapter base;
    base.friendly_name = "x";
    base.description = "x";
    base.up = true;
    base.unicast = {s};
    platform::Adapter loop = base, tunnel = base, down = base, good = base;
    loop.if_type = platform::kIfTypeSoftwareLoopback;
    tunnel.if_type = platform::kIfTypeTunnel;
    down.up = false;
    inet_pton(AF_INET, "10.77.0.2", &reinterpret_cast<sockaddr_in*>(&good.unicast[0])->sin_addr);
    out = {loop, tunnel, down, good};
    return true;
  };
  platform::SetAdapterSourceForTesting(fake);
  MulticastSocketList list;
  CreateMulticastSockets(list);
  // Put back before the assertions: ASSERT_EQ leaves the function on failure, and the fake list
  // would stay in place for later cases.
  platform::SetAdapterSourceForTesting(nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(AddressText(*reinterpret_cast<const sockaddr_storage*>(&list[0]->interface_address())),
            "10.77.0.2");
}

TEST_F(MulticastTest, DatagramsBecomePhonesOnlyWhenTheyAreAnnouncements) {
  MulticastSocketList list;
  auto socket = std::make_unique<MulticastSocketV4>([] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    return a;
  }());
  ASSERT_TRUE(socket->Open());
  list.push_back(std::move(socket));
  RecordingListener listener;

  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool reported;
    bool ends_turn;  // the marker that follows waits for the next pass
  };
  // The arguments after the id byte are the datagram's size and then its length field. 279 is one
  // below the smallest announcement and 561 one above the 560-byte buffer. Those two sizes also
  // end the read pass, whereas a wrong length field or type is passed over and reading goes on.
  const Case cases[] = {
      {"280 bytes, length field 280", Announcement(1), true, false},
      {"length field 279", Announcement(2, 280, 279), false, false},
      {"279-byte datagram", Announcement(3, 279, 280), false, true},
      {"other message type", Announcement(4, 280, 280, 2), false, false},
      {"full 560-byte buffer", Announcement(5, 560, 560), true, false},
      {"longer than the buffer", Announcement(6, 561, 561), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendV4(c.datagram);
    // The marker's id byte 0xEE shows how far a pass read. After the 279-byte datagram the first
    // pass reports nothing and the second reports the marker; after the row with type 2 the first
    // pass already reports it.
    SendV4(Announcement(0xEE));  // marker
    ReadMulticastSockets(list, &listener, running_);
    std::vector<Found> first = listener.TakeAll();
    ReadMulticastSockets(list, &listener, running_);
    std::vector<Found> second = listener.TakeAll();

    std::vector<uint8_t> expected_first;
    if (c.reported) expected_first.push_back(c.datagram[4]);
    if (!c.ends_turn) expected_first.push_back(0xEE);
    std::vector<uint8_t> got_first, got_second;
    for (const Found& f : first) got_first.push_back(f.id.bytes[0]);
    for (const Found& f : second) got_second.push_back(f.id.bytes[0]);
    EXPECT_EQ(got_first, expected_first);
    EXPECT_EQ(got_second, c.ends_turn ? std::vector<uint8_t>{0xEE} : std::vector<uint8_t>{});
  }
}

TEST_F(MulticastTest, ReportCarriesSenderStreamPortKindAndName) {
  MulticastSocketList list;
  list.push_back(std::make_unique<MulticastSocketV6>(if_nametoindex("veth0")));
  ASSERT_TRUE(list[0]->Open());
  RecordingListener listener;

  std::vector<uint8_t> d = Announcement(7, 300, 300, 1, nullptr);
  // Bytes 24 to 279 are all filled, so the name takes its whole 256 bytes. The X at byte 280 would
  // show up in the name if the reader ran on looking for a zero.
  std::memset(&d[24], 'n', 256);  // no terminating zero in the name field
  d[280] = 'X';
  SendV6(d);
  ReadMulticastSockets(list, &listener, running_);
  std::vector<Found> found = listener.TakeAll();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id.bytes[0], 7);
  EXPECT_EQ(found[0].kind, 2);
  EXPECT_EQ(found[0].name, std::string(256, 'n'));
  EXPECT_EQ(found[0].port_be, htons(4699));
  EXPECT_EQ(found[0].address.ss_family, AF_INET6);
}

TEST(NetworkDiscoveryTest, ThreadReportsAnnouncedPhonesAndStopsPromptly) {
  if (!InsideNamespace()) GTEST_SKIP() << "runs inside its own network namespace";
  RecordingListener listener;
  NetworkDiscovery discovery;
  discovery.Start(&listener);
  EXPECT_TRUE(discovery.running());

  std::vector<Found> found;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (found.empty() && std::chrono::steady_clock::now() < deadline) {
    // Sends again on each round, as a datagram sent before the discovery thread has its sockets
    // open is lost.
    SendV4(Announcement(9));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    found = listener.TakeAll();
  }
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].id.bytes[0], 9);
  EXPECT_EQ(AddressText(found[0].address), "10.77.0.1");

  auto before = std::chrono::steady_clock::now();
  discovery.Stop();
  EXPECT_FALSE(discovery.running());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  // Empties out repeats from the loop above, so that a later report can only come from the
  // datagram sent after Stop.
  listener.TakeAll();
  SendV4(Announcement(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(listener.TakeAll().empty());
}

TEST(AnnouncementTest, ShortOrForeignDatagramsAreNotReported) {
  RecordingListener listener;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  std::vector<uint8_t> good = Announcement(1);
  EXPECT_TRUE(ReportAnnouncement(good.data(), good.size(), reinterpret_cast<sockaddr*>(&from), &listener));
  // The size argument counts, not the buffer: one byte short of 280 is refused although the bytes
  // and the length field are unchanged.
  EXPECT_FALSE(ReportAnnouncement(good.data(), 279, reinterpret_cast<sockaddr*>(&from), &listener));
  EXPECT_FALSE(ReportAnnouncement(nullptr, 0, reinterpret_cast<sockaddr*>(&from), &listener));
  std::vector<uint8_t> big_field = Announcement(1, 280, 0xFFFFFF);  // length field beyond the datagram
  EXPECT_TRUE(ReportAnnouncement(big_field.data(), big_field.size(), reinterpret_cast<sockaddr*>(&from), &listener));
  // Only the two accepted calls reported. A length field larger than the datagram is accepted,
  // while one of 279 is refused in the socket cases.
  EXPECT_EQ(listener.TakeAll().size(), 2u);
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/phone_registry.h"
#include "engine/transport/stored_error.h"
#include "engine/discovery/usbmux_watcher.h"
#include "engine/transport/transport_listener.h"
#include "engine/transport/usbmux_device_list.h"
#include "engine/transport/usbmux_transport.h"
#include "tests/core/registry_fixture.h"
#include "tests/e2e/child_process.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_environment.h"
#include "tests/usb/usb_test_support.h"

namespace {

using namespace usbtest;
using test_support::ScopedEnvironmentVariable;
using test_support::ScopedFolderVariable;
using test_support::TempFolder;

// Real libusbmuxd against the fake multiplexer service on a private socket; device ports lead
// to PortDoubles on loopback.
class UsbmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok() && config_.ok());
    // Each test has its own settings folder: nothing may be remembered as pending from before.
    ForwardStoredError(nullptr);
    UsbmuxDeviceList::Get().Clear();
    StartService();
  }
  void TearDown() override {
    watcher_.reset();
    service_.reset();
    UsbmuxDeviceList::Get().Clear();
  }

  void StartService() {
    std::string error;
    service_ = e2e::ChildProcess::Start({ZELVO_FAKE_USBMUXD, "--socket", socket_path_}, &error);
    ASSERT_TRUE(service_) << error;
    size_t cursor = 0;
    ASSERT_TRUE(service_->log().Wait([](const std::string& l) { return l == "ready"; }, kWait,
                                     &cursor));
  }
  void Command(const std::string& line) {
    size_t cursor = service_->log().Lines().size();
    service_->Send(line);
    const std::string word = line.substr(0, line.find(' '));
    ASSERT_TRUE(service_->log().Wait([&](const std::string& l) { return l == "ok " + word; },
                                     kWait, &cursor))
        << line;
  }
  // Device port `port` of `handle` leads to `phone`.
  void Route(uint32_t handle, uint16_t port, const PortDouble& phone) {
    Command("port " + std::to_string(handle) + " " + std::to_string(port) + " 127.0.0.1:" +
            std::to_string(phone.port()));
  }
  void StartWatcher() { watcher_ = std::make_unique<UsbmuxWatcher>(&listener_); }

  std::string FoundLine(uint8_t id, uint32_t handle) {
    return "ios-found " + Id(id).IdText() + " 2 " + std::to_string(handle) + " USB";
  }

  TempFolder folder_{"zelvo-mux"};
  std::string socket_path_ = (folder_.path() / "usbmuxd.sock").string();
  ScopedEnvironmentVariable address_{"USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket_path_).c_str()};
  ScopedFolderVariable config_{"XDG_CONFIG_HOME", "zelvo-mux-config"};
  std::unique_ptr<e2e::ChildProcess> service_;
  RecordingListener listener_;
  std::unique_ptr<UsbmuxWatcher> watcher_;
};

TEST_F(UsbmuxTest, WatcherReadsTheAnnouncementAndFallsBackToTheStreamPort) {
  PortDouble announce, stream_only;
  announce.SetGreetings({Announcement(Id(1), 2, "a")});
  stream_only.SetGreetings({Announcement(Id(2), 2, "b")});
  Command("attach 5 udid-five usb");
  Route(5, 4697, announce);
  Command("attach 6 udid-six usb");
  Route(6, 4699, stream_only);  // this app listens on its stream port only
  StartWatcher();
  size_t cursor = 0;
  EXPECT_TRUE(listener_.Expect(FoundLine(1, 5), &cursor)) << listener_.log().Dump();
  cursor = 0;
  EXPECT_TRUE(listener_.Expect(FoundLine(2, 6), &cursor)) << listener_.log().Dump();

  // Replay to a listener attached later; detaching reports the handle lost.
  RecordingListener late;
  watcher_->SetListener(&late);
  EXPECT_EQ(late.Count(FoundLine(1, 5)), 1u);
  watcher_->SetListener(&listener_);
  Command("detach 5");
  EXPECT_TRUE(listener_.Expect("ios-lost 5", &cursor)) << listener_.log().Dump();
}

TEST_F(UsbmuxTest, ShortAnnouncementIsDiscardedAndTheDeviceProbedAgain) {
  PortDouble phone;
  phone.SetGreetings({Announcement(Id(3), 2, "c", 279), Announcement(Id(3), 2, "c")});
  Command("attach 7 udid-seven usb");
  Route(7, 4697, phone);
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect(FoundLine(3, 7), &cursor)) << listener_.log().Dump();
  // The double counts a connection after its greeting went out, so the report can come first.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (phone.connections() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(phone.connections(), 2);
  EXPECT_EQ(listener_.Count(FoundLine(3, 7)), 1u);
}

TEST_F(UsbmuxTest, AnnouncementWithoutPhoneIdIsNeverReported) {
  PortDouble phone;
  phone.SetGreetings({Announcement(PhoneId{}, 2, "nobody")});
  Command("attach 8 udid-eight usb");
  Route(8, 4697, phone);
  StartWatcher();
  // Long enough for a second probe, were the device still probing.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (watcher_->pass_count() < 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(phone.connections(), 1);
  EXPECT_TRUE(listener_.log().Lines().empty()) << listener_.log().Dump();
}

TEST_F(UsbmuxTest, BrokenOrRestartedServiceIsSurvivedAndFollowedAgain) {
  PortDouble phone;
  phone.SetGreetings({Announcement(Id(4), 2, "d")});
  Command("attach 9 udid-nine usb");
  Route(9, 4697, phone);
  StartWatcher();
  size_t cursor = 0;
  ASSERT_TRUE(listener_.Expect(FoundLine(4, 9), &cursor)) << listener_.log().Dump();

  // A frame announcing about 2 GB, then a dropped connection: the library reports the device
  // gone, reconnects, hears of it again and the watcher reads it afresh.
  Command("garbage oversized");
  ASSERT_TRUE(listener_.Expect("ios-lost 9", &cursor)) << listener_.log().Dump();
  ASSERT_TRUE(listener_.Expect(FoundLine(4, 9), &cursor)) << listener_.log().Dump();

  Command("garbage truncated");
  ASSERT_TRUE(listener_.Expect("ios-lost 9", &cursor)) << listener_.log().Dump();
  ASSERT_TRUE(listener_.Expect(FoundLine(4, 9), &cursor)) << listener_.log().Dump();

  // The service goes away and a new one starts on the same socket.
  service_.reset();
  ASSERT_TRUE(listener_.Expect("ios-lost 9", &cursor)) << listener_.log().Dump();
  StartService();
  Command("attach 9 udid-nine usb");
  Route(9, 4697, phone);
  EXPECT_TRUE(listener_.Expect(FoundLine(4, 9), &cursor)) << listener_.log().Dump();
}

// Records a transport's reports as lines.
class TransportRecorder : public TransportListener {
 public:
  void OnFirstMessage(Transport*) override { log.Append("first"); }
  void OnFailed(Transport*) override { log.Append("failed"); }
  void OnClosed(Transport*) override { log.Append("closed"); }
  void OnMessage(Transport*, const uint8_t* message, size_t length) override {
    log.Append("message " + std::to_string(length) + " " +
               std::to_string(length > 4 ? message[4] : 0));
  }
  bool Expect(const std::string& line, size_t* cursor) {
    return log.Wait([&](const std::string& l) { return l == line; }, kWait, cursor).has_value();
  }
  e2e::LineLog log;
};

std::vector<uint8_t> Message(uint32_t length, uint8_t type, uint8_t fill) {
  std::vector<uint8_t> m(length, fill);
  const uint32_t header = length | (uint32_t{type} << 24);
  std::memcpy(m.data(), &header, 4);
  return m;
}

bool ReadExactly(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

class UsbmuxTransportTest : public UsbmuxTest {
 protected:
  void SetUp() override {
    UsbmuxTest::SetUp();
    Command("attach 11 udid-eleven usb");
    UsbmuxDeviceInfo info;
    info.handle = 11;
    info.connection_type = kUsbmuxConnectionUsb;
    UsbmuxDeviceList::Get().Add(info);
    phone_.SetGreetings({{}}, /*keep_open=*/true);
    Route(11, 4699, phone_);
  }
  bool RemovedHandleQueued(uint32_t handle) {
    UsbmuxDeviceList& list = UsbmuxDeviceList::Get();
    std::lock_guard<std::mutex> hold(list.lock());
    for (uint32_t h : list.removed_handles_locked()) {
      if (h == handle) return true;
    }
    return false;
  }
  PortDouble phone_;
  TransportRecorder recorder_;
};

TEST_F(UsbmuxTransportTest, CutsTheStreamIntoMessagesAndNeverInterleavesSends) {
  UsbmuxTransport transport(&recorder_);
  ASSERT_TRUE(transport.Connect(Id(1), 11));
  EXPECT_TRUE(transport.usb_flag());
  const int fd = phone_.WaitConnection(kWait);
  ASSERT_GE(fd, 0);

  // A header split from its body, then a message that arrives with the next one's header.
  const auto small = Message(10, 5, 0xA1), large = Message(300, 6, 0xB2), tail = Message(4, 7, 0);
  std::vector<uint8_t> wire(small.begin(), small.begin() + 2);
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wire.assign(small.begin() + 2, small.end());
  wire.insert(wire.end(), large.begin(), large.end());
  wire.insert(wire.end(), tail.begin(), tail.end());
  ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  size_t cursor = 0;
  EXPECT_TRUE(recorder_.Expect("first", &cursor));
  EXPECT_TRUE(recorder_.Expect("message 10 161", &cursor));
  EXPECT_TRUE(recorder_.Expect("message 300 178", &cursor));
  EXPECT_TRUE(recorder_.Expect("message 4 0", &cursor)) << recorder_.log.Dump();

  // Four threads send at once; each message must arrive whole, its bytes all its own.
  constexpr int kThreads = 4, kEach = 200;
  constexpr uint32_t kLength = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      const auto m = Message(kLength, 9, static_cast<uint8_t>(0x10 + t));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(transport.Send(m.data(), m.size()));
    });
  }
  std::vector<uint8_t> got(kLength);
  for (int i = 0; i < kThreads * kEach; ++i) {
    ASSERT_TRUE(ReadExactly(fd, got.data(), got.size()));
    ASSERT_EQ(got[3], 9);
    for (size_t b = 5; b < got.size(); ++b) ASSERT_EQ(got[b], got[4]) << "message " << i;
  }
  for (auto& s : senders) s.join();

  // The phone closes: the stream ends once, and the device is queued for a fresh probe.
  ::shutdown(fd, SHUT_RDWR);
  EXPECT_TRUE(recorder_.Expect("closed", &cursor)) << recorder_.log.Dump();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!RemovedHandleQueued(11) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(RemovedHandleQueued(11));
  EXPECT_FALSE(transport.Send(small.data(), small.size()));
}

TEST_F(UsbmuxTransportTest, OversizedHeaderIsRecordedAndEndsTheStream) {
  UsbmuxTransport transport(&recorder_);
  ASSERT_TRUE(transport.Connect(Id(1), 11));
  const int fd = phone_.WaitConnection(kWait);
  ASSERT_GE(fd, 0);
  const uint32_t header = 5000001u | (9u << 24);
  ASSERT_EQ(::send(fd, &header, 4, 0), 4);
  size_t cursor = 0;
  EXPECT_TRUE(recorder_.Expect("closed", &cursor)) << recorder_.log.Dump();
  EXPECT_EQ(ReadFile(config_.string() + "/zelvo/Software/Zelvo/webcam/erd"),
            "we:ub.5000001.9:302");
}

TEST_F(UsbmuxTransportTest, RefusedTunnelFailsToConnect) {
  UsbmuxTransport transport(&recorder_);
  EXPECT_FALSE(transport.Connect(Id(1), 12));  // no such device
  Command("unport 11 4699");
  UsbmuxTransport refused(&recorder_);
  EXPECT_FALSE(refused.Connect(Id(1), 11));
  EXPECT_TRUE(recorder_.log.Lines().empty());
}

// A phone that stopped reading but still sends: a ping every few milliseconds keeps its stream
// from going idle.
class StalledPhone {
 public:
  explicit StalledPhone(int fd) : thread_([this, fd] {
    const auto ping = Message(4, 7, 0);
    while (running_) {
      if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != 4) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~StalledPhone() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// More than the tunnel, the service and the phone's socket can hold together.
constexpr int kMaxStalledSends = 200;
const std::vector<uint8_t> kLargeMessage = Message(1000000, 9, 0x5A);

TEST_F(UsbmuxTransportTest, SendThatRunsOutOfTimeEndsTheConnection) {
  UsbmuxTransport transport(&recorder_);
  ASSERT_TRUE(transport.Connect(Id(1), 11));
  const int fd = phone_.WaitConnection(kWait);
  ASSERT_GE(fd, 0);
  StalledPhone stalled(fd);
  int sends = 0;
  while (transport.Send(kLargeMessage.data(), kLargeMessage.size())) {
    ASSERT_LT(++sends, kMaxStalledSends) << "the tunnel never filled";
  }
  // The stream ends although the phone still sends, and later senders do not wait on it.
  size_t cursor = 0;
  EXPECT_TRUE(recorder_.Expect("closed", &cursor)) << recorder_.log.Dump();
  EXPECT_FALSE(transport.Send(kLargeMessage.data(), kLargeMessage.size()));
}

TEST_F(UsbmuxTransportTest, AbortEndsSendsUnderWayAndToComeAndReportsNothing) {
  // The clock stands still: no send runs out of time, only Abort can end one.
  test_support::ManualClock clock;
  UsbmuxTransport transport(&recorder_, clock);
  ASSERT_TRUE(transport.Connect(Id(1), 11));
  const int fd = phone_.WaitConnection(kWait);
  ASSERT_GE(fd, 0);
  StalledPhone stalled(fd);
  e2e::LineLog sender_log;
  auto logged = [&](const std::string& line) {
    const auto lines = sender_log.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  std::thread sender([&] {
    int sends = 0;
    while (sends < kMaxStalledSends && transport.Send(kLargeMessage.data(), kLargeMessage.size())) {
      sender_log.Append("sent " + std::to_string(++sends));
    }
    // After the first failure every send fails at once.
    for (int i = 0; i < kMaxStalledSends; ++i) {
      if (transport.Send(kLargeMessage.data(), kLargeMessage.size())) sender_log.Append("late");
    }
    sender_log.Append("done");
  });
  size_t cursor = 0;
  ASSERT_TRUE(sender_log.Wait([](const std::string& l) { return l == "sent 3"; }, kWait, &cursor));
  transport.Abort();
  const bool done =
      sender_log.Wait([](const std::string& l) { return l == "done"; }, kWait, &cursor).has_value();
  if (!done) {
    // Let a send that Abort did not end run out of time, so the thread can be joined.
    for (int i = 0; i < 1000 && !logged("done"); ++i) {
      clock.Advance(5.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  sender.join();
  EXPECT_TRUE(done) << "a send under way outlived Abort";
  EXPECT_FALSE(logged("late"));
  const auto reports = recorder_.log.Lines();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "closed"), 0) << recorder_.log.Dump();
}

// Which route ConnectToPhone takes when a phone has several: the endpoint behind the preferred
// one takes the connection. Each row drops the route the row before preferred.
enum RouteKind { kMuxUsb, kMuxNetwork, kAdb, kIpv4, kIpv6, kRouteKinds };

struct RouteCase {
  const char* what;
  std::vector<RouteKind> routes;
  RouteKind taken;
  bool usb_link;
  bool tunnel_refused = false;  // the USB device is attached, its stream port refuses
};

class RoutePreferenceTest : public UsbmuxTest, public ::testing::WithParamInterface<RouteCase> {
 protected:
  void SetUp() override {
    citest::UsePrivateEnvironment();
    PhoneRegistry::Get().Clear();
    UsbmuxTest::SetUp();
  }
  void TearDown() override {
    UsbmuxTest::TearDown();
    PhoneRegistry::Get().Clear();
  }
};

TEST_P(RoutePreferenceTest, PreferredRouteTakesTheConnection) {
  const RouteCase& c = GetParam();
  std::vector<std::unique_ptr<PortDouble>> ends;
  for (int k = 0; k < kRouteKinds; ++k) {
    ends.push_back(std::make_unique<PortDouble>(0, /*ipv6=*/k == kIpv6));
    ASSERT_TRUE(ends.back()->ok());
    // Kept open: a connection dropped before the phone's Hello would count as a failed route.
    ends.back()->SetGreetings({}, /*keep_open=*/true);
  }
  constexpr uint32_t kUsbHandle = 21, kNetworkHandle = 22;
  Command("attach 21 udid-usb usb");
  Command("attach 22 udid-net network");
  if (!c.tunnel_refused) Route(kUsbHandle, 4699, *ends[kMuxUsb]);
  Route(kNetworkHandle, 4699, *ends[kMuxNetwork]);
  // The instance's own watcher probes both devices; with an announcement port to read (that
  // says nothing) it never falls back to the stream ports, which then see only the connect.
  PortDouble silent;
  Route(kUsbHandle, 4697, silent);
  Route(kNetworkHandle, 4697, silent);

  regtest::TestInstance instance(0);
  const PhoneId id = Id(0x33);
  for (RouteKind k : c.routes) {
    const uint16_t port = ends[k]->port();
    switch (k) {
      case kMuxUsb: instance.OnIosPhoneFound(id, 2, kUsbHandle, true, ""); break;
      case kMuxNetwork: instance.OnIosPhoneFound(id, 2, kNetworkHandle, false, ""); break;
      case kAdb: instance.OnAdbPhoneFound(id, 2, "", port); break;
      case kIpv4: {
        const sockaddr_in a = regtest::V4("127.0.0.1");
        instance.OnNetworkPhoneFound(id, 2, "p", regtest::Sa(a), htons(port));
        break;
      }
      default: {
        const sockaddr_in6 a = regtest::V6("::1");
        instance.OnNetworkPhoneFound(id, 2, "p", regtest::Sa(a), htons(port));
      }
    }
  }
  const int32_t usb_score = regtest::Snapshot(id).usb_score;

  ASSERT_TRUE(instance.ConnectToPhone(id));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ends[c.taken]->connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int k = 0; k < kRouteKinds; ++k) {
    EXPECT_EQ(ends[k]->connections() > 0, k == c.taken) << "route " << k;
  }
  EXPECT_EQ(instance.usb_link(), c.usb_link);
  EXPECT_EQ(regtest::Snapshot(id).usb_score, usb_score - (c.tunnel_refused ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutePreferenceTest,
    ::testing::Values(
        RouteCase{"mux_usb_first", {kIpv6, kIpv4, kAdb, kMuxNetwork, kMuxUsb}, kMuxUsb, true},
        RouteCase{"then_mux_network", {kIpv6, kIpv4, kAdb, kMuxNetwork}, kMuxNetwork, false},
        RouteCase{"then_adb", {kIpv6, kIpv4, kAdb}, kAdb, true},
        RouteCase{"then_ipv4", {kIpv6, kIpv4}, kIpv4, false},
        RouteCase{"then_ipv6", {kIpv6}, kIpv6, false},
        RouteCase{"refused_tunnel_falls_back_to_ipv4", {kIpv4, kMuxUsb}, kIpv4, false, true}),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return info.param.what; });

}  // namespace

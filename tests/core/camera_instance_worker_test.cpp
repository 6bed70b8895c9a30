// The worker loop of opened camera instances on real channels: start-up delay, refresh
// deadlines, in-use reports, renegotiation and moving a phone between instances.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "engine/output/camera_output.h"
#include "tests/core/camera_instance_fixture.h"
#include "tests/support/loopback_listener.h"

namespace {

using citest::Hello;
using citest::Id;
using citest::RecordingTransport;
using citest::TestChannel;
using citest::TestInstance;
using citest::WaitFor;

using WorkerTest = citest::InstanceTest;

using PhonePort = test_support::LoopbackListener;

TEST_F(WorkerTest, PublishesAfterTheStartupDelayAndKeepsAPendingDeadline) {
  TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  TestInstance a(0);
  sockaddr_in unused{};
  citest::AddPhone(Id(1), "Pixel", unused);
  a.set_current_phone(Id(1));  // a bound instance reports its list

  ASSERT_EQ(a.Open(), 0);
  a.PushEvent(citest::Refresh(0.0));
  ASSERT_TRUE(a.clock.Advance(1.9));
  EXPECT_TRUE(a.host.lists().empty()) << "published within the start-up delay";
  ASSERT_TRUE(a.clock.Advance(0.3));
  ASSERT_EQ(a.host.lists().size(), 1u);
  const auto first = a.host.lists()[0];
  EXPECT_GE(first.at, 2.0);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].id_text, "1");
  EXPECT_EQ(first.entries[0].display_name, "Pixel");
  EXPECT_FALSE(first.entries[0].active);

  // The later, shorter request does not pull the pending publication forward.
  const double pushed = a.clock.Now();
  a.PushEvent(citest::Refresh(1.5));
  a.PushEvent(citest::Refresh(0.0));
  ASSERT_TRUE(a.clock.Advance(1.4));
  EXPECT_EQ(a.host.lists().size(), 1u) << "published before the pending deadline";
  ASSERT_TRUE(a.clock.Advance(0.4));
  ASSERT_EQ(a.host.lists().size(), 2u);
  EXPECT_GE(a.host.lists()[1].at - pushed, 1.5);
  ASSERT_TRUE(a.clock.Advance(1.0));
  EXPECT_EQ(a.host.lists().size(), 2u) << "both requests must lead to one publication";
}

TEST_F(WorkerTest, ReportsUseOfTheCameraAndRenegotiatesTheFormat) {
  TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  RecordingTransport phone;  // outlives the instance that sends through it
  TestInstance a(0, /*count=*/3);
  ASSERT_EQ(a.Open(), 0);
  const auto hello = Hello({{640, 360, 30.0f}, {1280, 720, 30.0f}});
  a.OnHello(&phone, hello.data(), hello.size());
  ASSERT_TRUE(a.has_decoder()) << "the H.264 decoder must be available";
  ASSERT_EQ(phone.sent_of_type(msg::kFormatRequest).size(), 1u);

  auto in_use_values = [&] {
    std::vector<uint32_t> values;
    for (auto& m : phone.sent_of_type(msg::kInstanceInfo)) {
      EXPECT_EQ(msg::ReadU32(&m[4]), 3u);
      EXPECT_EQ(msg::ReadU32(&m[8]), 0u);
      values.push_back(msg::ReadU32(&m[12]));
    }
    return values;
  };
  using V = std::vector<uint32_t>;
  ASSERT_TRUE(a.RunUntil([&] { return in_use_values() == V{0, 1}; })) << in_use_values().size();
  channel.SetReaderActive(true);
  ASSERT_TRUE(a.RunUntil([&] { return in_use_values() == V{0, 1, 2}; }))
      << ::testing::PrintToString(in_use_values()) << " in use " << a.output()->IsInUse();
  channel.SetReaderActive(false);
  ASSERT_TRUE(a.RunUntil([&] { return in_use_values() == V{0, 1, 2, 1}; }));

  // The preview raises the wanted size; the worker asks the phone for it.
  a.set_preview_flag(true);
  ASSERT_TRUE(a.RunUntil([&] { return phone.sent_of_type(msg::kFormatRequest).size() == 2; }));
  const auto request = phone.sent_of_type(msg::kFormatRequest)[1];
  EXPECT_EQ(msg::ReadU32(&request[8]), 1u);  // H.264
  EXPECT_EQ(msg::ReadU32(&request[12]), 1280u);
  EXPECT_EQ(msg::ReadU32(&request[16]), 720u);
  EXPECT_EQ(a.current_format().width, 1280u);
  a.set_sending_transport(nullptr);
}

// Whatever the host's speed, a phone that says Hello first hears the format request and the
// in-use value 0, and only then what the worker has to say.
TEST_F(WorkerTest, AHelloIsAnsweredBeforeTheWorkerSendsAnything) {
  TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  RecordingTransport first_phone, second_phone;
  TestInstance a(0);
  ASSERT_EQ(a.Open(), 0);
  ASSERT_TRUE(a.clock.Advance(2.5));  // past the start-up delay
  const auto first_hello = Hello({{640, 360, 30.0f}, {1280, 720, 30.0f}});
  a.OnHello(&first_phone, first_hello.data(), first_hello.size());
  ASSERT_TRUE(a.has_decoder());
  ASSERT_TRUE(a.clock.Advance(0.5));
  ASSERT_EQ(first_phone.sent_of_type(msg::kInstanceInfo).size(), 2u);

  // The second phone offers another size, so the worker has a format to ask for at once; its
  // Hello waits on the host while the worker goes on.
  a.host.HoldFormatList();
  const auto second_hello = Hello({{960, 540, 30.0f}});
  std::thread connection([&] { a.OnHello(&second_phone, second_hello.data(), second_hello.size()); });
  ASSERT_TRUE(a.host.WaitFormatListAsked());
  const bool advanced = a.clock.Advance(1.5);
  a.host.AnswerFormatList();
  connection.join();
  ASSERT_TRUE(advanced);
  ASSERT_TRUE(a.clock.Advance(0.5));

  std::vector<std::string> heard;
  for (const auto& m : second_phone.sent()) {
    if (msg::HeaderType(m.data()) == msg::kFormatRequest) {
      heard.push_back("format " + std::to_string(msg::ReadU32(&m[12])));
    } else if (msg::HeaderType(m.data()) == msg::kInstanceInfo) {
      heard.push_back("in use " + std::to_string(msg::ReadU32(&m[12])));
    }
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"format 960", "in use 0", "in use 1"}));
  a.set_sending_transport(nullptr);
}

// Announcements arrive many times a second, on every multicast socket. The host sees the list
// after each real change, but not the same list again and again.
TEST_F(WorkerTest, RepeatedAnnouncementsDoNotFloodTheHost) {
  TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  TestInstance a(0);
  ASSERT_EQ(a.Open(), 0);
  ASSERT_TRUE(a.clock.Advance(2.5));  // past the start-up delay
  a.set_current_phone(Id(9));         // bound elsewhere: it lists rather than picks
  sockaddr_in first{}, second{};
  first.sin_family = second.sin_family = AF_INET;
  first.sin_addr.s_addr = htonl(0x0A000001);
  second.sin_addr.s_addr = htonl(0x0A000002);
  auto announce = [&](const sockaddr_in& from) {
    a.OnNetworkPhoneFound(Id(1), 2, "Pixel", reinterpret_cast<const sockaddr*>(&from), htons(4699));
  };

  // A steady phone: ten datagrams a tick for two seconds.
  for (int tick = 0; tick < 20; ++tick) {
    for (int i = 0; i < 10; ++i) announce(first);
    ASSERT_TRUE(a.clock.Advance(0.1));
  }
  ASSERT_TRUE(a.clock.Advance(1.0));
  ASSERT_EQ(a.host.lists().size(), 1u) << "only the first sighting changed the list";

  // A phone seen at two addresses in turn changes its record every tick.
  const double flapping_from = a.clock.Now();
  for (int tick = 0; tick < 20; ++tick) {
    announce(tick % 2 == 0 ? second : first);
    ASSERT_TRUE(a.clock.Advance(0.1));
  }
  const double last_change = a.clock.Now() - 0.1;
  ASSERT_TRUE(a.clock.Advance(1.0));
  const auto lists = a.host.lists();
  const size_t flapping = lists.size() - 1;
  EXPECT_GE(flapping, 2u);
  EXPECT_LE(flapping, 5u) << "at most one list each half second";
  for (size_t i = 2; i < lists.size(); ++i) EXPECT_GE(lists[i].at - lists[i - 1].at, 0.5);
  EXPECT_GT(lists.back().at, last_change) << "the last change reached the host";
  EXPECT_GT(lists[1].at, flapping_from);
}

TEST_F(WorkerTest, SelectingAPhoneTakesItFromTheInstanceThatHasIt) {
  TestChannel channel0(0), channel1(1);
  ASSERT_TRUE(channel0.ok() && channel1.ok());
  PhonePort port;
  ASSERT_TRUE(port.ok());
  const PhoneId phone = Id(42);
  citest::AddPhone(phone, "Pixel", port.address());

  TestInstance a(0, 2), b(1, 2);
  ASSERT_EQ(a.Open(), 0);
  ASSERT_EQ(b.Open(), 0);

  b.PushEvent(citest::Select(phone));
  ASSERT_TRUE(b.clock.Advance(2.5));
  const int first = port.Accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return b.current_phone() == phone; }));

  a.PushEvent(citest::Select(phone));
  ASSERT_TRUE(a.clock.Advance(2.5));
  const int second = port.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitFor([&] { return a.current_phone() == phone; }));
  EXPECT_TRUE(b.current_phone().IsZero());
  EXPECT_TRUE(PhonePort::ClosedByPeer(first)) << "instance 1 must let the phone go";
  EXPECT_EQ(PhoneRegistry::Get().GetPhoneState(phone), kPhoneConnecting);
}

}  // namespace

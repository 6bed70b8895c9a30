// The worker loop of opened camera instances on real channels: start-up delay, refresh
// deadlines, in-use reports, renegotiation and moving a phone between instances.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

  const double opened = MonotonicSeconds();
  ASSERT_EQ(a.Open(), 0);
  a.PushEvent(citest::Refresh(0.0));
  ASSERT_TRUE(WaitFor([&] { return a.host.lists().size() == 1; }));
  const auto first = a.host.lists()[0];
  EXPECT_GE(first.at - opened, 2.0);
  ASSERT_EQ(first.entries.size(), 1u);
  EXPECT_EQ(first.entries[0].id_text, "1");
  EXPECT_EQ(first.entries[0].display_name, "Pixel");
  EXPECT_FALSE(first.entries[0].active);

  // The later, shorter request does not pull the pending publication forward.
  const double pushed = MonotonicSeconds();
  a.PushEvent(citest::Refresh(1.5));
  a.PushEvent(citest::Refresh(0.0));
  ASSERT_TRUE(WaitFor([&] { return a.host.lists().size() == 2; }));
  EXPECT_GE(a.host.lists()[1].at - pushed, 1.5);
  platform::SleepMilliseconds(600);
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
  ASSERT_TRUE(WaitFor([&] { return in_use_values() == V{0, 1}; })) << in_use_values().size();
  channel.SetReaderActive(true);
  ASSERT_TRUE(WaitFor([&] { return in_use_values() == V{0, 1, 2}; }))
      << ::testing::PrintToString(in_use_values()) << " in use " << a.output()->IsInUse();
  channel.SetReaderActive(false);
  ASSERT_TRUE(WaitFor([&] { return in_use_values() == V{0, 1, 2, 1}; }));

  // The preview raises the wanted size; the worker asks the phone for it.
  a.set_preview_flag(true);
  ASSERT_TRUE(WaitFor([&] { return phone.sent_of_type(msg::kFormatRequest).size() == 2; }));
  const auto request = phone.sent_of_type(msg::kFormatRequest)[1];
  EXPECT_EQ(msg::ReadU32(&request[8]), 1u);  // H.264
  EXPECT_EQ(msg::ReadU32(&request[12]), 1280u);
  EXPECT_EQ(msg::ReadU32(&request[16]), 720u);
  EXPECT_EQ(a.current_format().width, 1280u);
  a.set_sending_transport(nullptr);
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
  const int first = port.Accept();
  ASSERT_GE(first, 0);
  ASSERT_TRUE(WaitFor([&] { return b.current_phone() == phone; }));

  a.PushEvent(citest::Select(phone));
  const int second = port.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitFor([&] { return a.current_phone() == phone; }));
  EXPECT_TRUE(b.current_phone().IsZero());
  EXPECT_TRUE(PhonePort::ClosedByPeer(first)) << "instance 1 must let the phone go";
  EXPECT_EQ(PhoneRegistry::Get().GetPhoneState(phone), kPhoneConnecting);
}

}  // namespace

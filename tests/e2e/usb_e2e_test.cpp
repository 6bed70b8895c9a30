// Phones over USB end to end: a phone reachable only through adb's port forwards, or only
// through a USB multiplexer tunnel, streams to an instance; a phone streaming over Wi-Fi that
// is plugged in moves to USB. The adb stand-in and the fake multiplexer service play the device
// side; the engine's process spawning and libusbmuxd are the real ones.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/output/output_format.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/test_environment.h"

namespace e2e {
namespace {

using test_support::TempFolder;

// Loopback ports the USB-only simulator listens on; the device ports 4697/4699 lead there.
constexpr const char* kAnnouncePort = "5697";
constexpr const char* kStreamPort = "5699";

enum class UsbRoute { kAdb, kMultiplexer };

class UsbE2eTest : public OnePhoneTest<> {
 protected:
  void SetUp() override {
    OnePhoneTest::SetUp();
    ASSERT_TRUE(scratch_.ok());
  }
  void TearDown() override {
    OnePhoneTest::TearDown();  // the engine first: its watchers use the doubles below
    if (service_ && std::getenv("ZELVO_E2E_DUMP") != nullptr)
      std::printf("multiplexer:\n%s", service_->log().Dump().c_str());
    service_.reset();
  }

  void WriteState(const std::string& name, const std::string& text) {
    std::ofstream(scratch_.path() / name) << text;
  }

  // One attached Android device whose ports 4697 and 4699 lead to `host`'s announcement and
  // stream ports. The engine's adb watcher sees it on its first refresh.
  void PlayAdbDevice(const std::string& host, const std::string& announce,
                     const std::string& stream) {
    std::filesystem::create_directory(scratch_.path() / "adb");
    WriteState("adb/devices", "List of devices attached\nE2EUSB01\tdevice\n\n");
    WriteState("adb/targets", "E2EUSB01 4697 " + host + ":" + announce + "\nE2EUSB01 4699 " +
                                  host + ":" + stream + "\n");
    setenv("FAKE_ADB_DIR", (scratch_.path() / "adb").c_str(), 1);
  }

  // The fake multiplexer service, with libusbmuxd pointed at it; no device attached yet.
  void StartMultiplexer() {
    const std::string socket = (scratch_.path() / "usbmuxd.sock").string();
    std::string error;
    service_ = ChildProcess::Start({ZELVO_FAKE_USBMUXD, "--socket", socket}, &error);
    ASSERT_TRUE(service_) << error;
    size_t cursor = 0;
    ASSERT_FALSE(Expect(service_->log(), Event("ready"), &cursor, "multiplexer ready").empty());
    setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + socket).c_str(), 1);
  }
  void MuxCommand(const std::string& line) {
    size_t cursor = service_->log().Lines().size();
    service_->Send(line);
    const std::string word = line.substr(0, line.find(' '));
    Expect(service_->log(), [&](const std::string& l) { return l == "ok " + word; }, &cursor,
           "multiplexer answer to '" + line + "'");
  }
  // Device `handle` appears over USB with its ports 4697 and 4699 leading to `host`.
  void AttachIosDevice(int handle, const std::string& host, const std::string& announce,
                       const std::string& stream) {
    const std::string h = std::to_string(handle);
    MuxCommand("port " + h + " 4697 " + host + ":" + announce);
    MuxCommand("port " + h + " 4699 " + host + ":" + stream);
    MuxCommand("attach " + h + " e2e-udid-" + h + " usb");
  }

  // The phone on the far side of the veth pair, streaming to slot 0 over the network.
  void StreamOverWifi(const std::string& name, size_t* host_cursor) {
    ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth1", "--name", name}, &phone_));
    channel_->Request(640, 480, 30.0f, kOutputRgb24);
    std::string error;
    ASSERT_TRUE(host_.Start(1, &error)) << error;
    Expect(host_.log(),
           Event("phone", {{"index", "0"}, {"active", "1"}, {"name", name + "_[WiFi]"}}),
           host_cursor, "the phone streaming over Wi-Fi");
    ASSERT_FALSE(HasFailure());
  }

  // Streaming, the consumer's picture, and the phone listed as active and " [USB]".
  void ExpectStreamingOverUsb(size_t* host_cursor, const std::string& name) {
    Expect(host_.log(), Event("status", {{"index", "0"}, {"code", "3"}}), host_cursor,
           "Streaming");
    ChannelPicture last;
    EXPECT_TRUE(channel_->WaitPicture(ShowsTestPicture, kEventTimeout, &last))
        << DescribePicture(last);
    // The multiplexer path learns no name (the phone is then listed by its label alone).
    const std::string label = "_[USB]";
    const LinePredicate active =
        Event("phone", {{"index", "0"}, {"id", phone_.id_text}, {"active", "1"}});
    auto listed = [&](const std::string& line) {
      const std::string n = Field(line, "name");
      const bool labelled = n.size() >= label.size() &&
                            n.compare(n.size() - label.size(), label.size(), label) == 0;
      return active(line) && labelled && (name.empty() || n == name + label);
    };
    Expect(host_.log(), listed, host_cursor, "the streaming phone listed as '" + name + " [USB]'");
  }

  TempFolder scratch_{"zelvo-e2e-usb"};
  std::unique_ptr<ChildProcess> service_;
};

class UsbPhoneTest : public UsbE2eTest, public testing::WithParamInterface<UsbRoute> {};

TEST_P(UsbPhoneTest, PhoneReachableOnlyOverUsbStreamsVideo) {
  if (GetParam() == UsbRoute::kAdb) {
    PlayAdbDevice("127.0.0.1", kAnnouncePort, kStreamPort);
  } else {
    ASSERT_NO_FATAL_FAILURE(StartMultiplexer());
    AttachIosDevice(3, "127.0.0.1", kAnnouncePort, kStreamPort);
  }
  // On loopback only and silent: no announcement or address leads to it but the USB route.
  ASSERT_NO_FATAL_FAILURE(StartPhone({"--bind4", "127.0.0.1", "--announce-port", kAnnouncePort,
                                      "--port", kStreamPort, "--no-announce", "--name", "UsbPhone"},
                                     &phone_));
  channel_->Request(640, 480, 30.0f, kOutputRgb24);
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;

  size_t st = 0;
  ExpectStreamingOverUsb(&st, GetParam() == UsbRoute::kAdb ? "UsbPhone" : "");
  if (GetParam() == UsbRoute::kMultiplexer) {
    EXPECT_GE(CountLines(service_->log(), Event("connect 3 4699 ok")), 1u)
        << service_->log().Dump();
  }
  EXPECT_EQ(CountLines(phone_.log(), Event("malformed")), 0u) << phone_.log().Dump();
}

// A phone streaming over Wi-Fi whose USB route leads nowhere: adb lists it but its stream
// forward closes every connection at once, or the multiplexer refuses the tunnel to its stream
// port. The Wi-Fi stream goes on without a restart while the dead route is tried now and then.
// $ZELVO_E2E_WATCH_SECONDS (10 unless set) is how long the stream is watched.
TEST_P(UsbPhoneTest, WifiStreamOutlastsADeadUsbRoute) {
  const bool adb = GetParam() == UsbRoute::kAdb;
  if (adb) {
    PlayAdbDevice("10.77.0.2", "4697", "1");  // nothing listens on port 1
  } else {
    ASSERT_NO_FATAL_FAILURE(StartMultiplexer());
    MuxCommand("port 4 4697 10.77.0.2:4697");  // the stream port stays refused
    MuxCommand("attach 4 e2e-udid-4 usb");
  }
  size_t st = 0;
  ASSERT_NO_FATAL_FAILURE(StreamOverWifi("DeadUsb", &st));
  const size_t refused_before =
      adb ? 0 : CountLines(service_->log(), Event("connect 4 4699 refused"));
  const char* watch = std::getenv("ZELVO_E2E_WATCH_SECONDS");
  const auto window = std::chrono::seconds(watch != nullptr ? std::atoi(watch) : 10);
  size_t phone_cursor = phone_.log().Lines().size();
  const auto closed = phone_.log().Wait(Event("closed"), window, &phone_cursor);
  EXPECT_FALSE(closed) << "the Wi-Fi stream was restarted: " << *closed;
  size_t status_cursor = st;
  EXPECT_FALSE(host_.log().Wait(Event("status"), std::chrono::milliseconds(0), &status_cursor))
      << "the host saw the phone change state";
  if (!adb) {
    const size_t tries = CountLines(service_->log(), Event("connect 4 4699 refused")) - refused_before;
    std::printf("USB route tried %zu times in %lld s\n", tries,
                static_cast<long long>(window.count()));
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 7u);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, UsbPhoneTest,
                         testing::Values(UsbRoute::kAdb, UsbRoute::kMultiplexer),
                         [](const testing::TestParamInfo<UsbRoute>& info) {
                           return info.param == UsbRoute::kAdb ? std::string("Adb")
                                                               : std::string("Multiplexer");
                         });

// The multiplexer plays the cable here: its attach event reaches the engine at once, where
// adb's would wait for the next listing.
TEST_F(UsbE2eTest, PhoneStreamingOverWifiIsReconnectedOverUsbWhenPluggedIn) {
  ASSERT_NO_FATAL_FAILURE(StartMultiplexer());
  size_t st = 0;
  ASSERT_NO_FATAL_FAILURE(StreamOverWifi("BothWays", &st));

  // Plugged in: the device's ports lead to the same app, on its Wi-Fi address.
  AttachIosDevice(4, "10.77.0.2", "4697", "4699");
  // The USB route is tried on a connection of its own; the stream moves once it answered.
  Expect(phone_.log(), Event("connected", {{"conn", "2"}}), &phone_.cursor, "USB route tried");
  Expect(phone_.log(), Event("closed", {{"conn", "1"}}), &phone_.cursor, "Wi-Fi stream closed");
  Expect(phone_.log(), Event("connected", {{"conn", "3"}}), &phone_.cursor, "USB connection");
  ExpectStreamingOverUsb(&st, "BothWays");
  EXPECT_GE(CountLines(service_->log(), Event("connect 4 4699 ok")), 1u)
      << service_->log().Dump();
}

}  // namespace
}  // namespace e2e

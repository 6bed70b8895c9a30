/*
 * Checks how the text of an adb device listing becomes serial numbers, and how devices built from
 * serials get their two ports. The parser cases come from a table. The port cases merge serials
 * into a device list and then assign ports in list order, storing each result at once so that the
 * next search sees it as taken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/discovery/adb_device_list.h"

namespace {

struct ListingCase {
  const char* what;
  std::string output;
  std::vector<std::string> serials;
};

class AdbListingTest : public ::testing::TestWithParam<ListingCase> {};

TEST_P(AdbListingTest, TakesTheSerialsOfUsableDevices) {
  EXPECT_EQ(ParseAdbDeviceSerials(GetParam().output), GetParam().serials);
}

// The what text becomes part of the test name, so it must be unique and use only letters, digits
// and underscores. The garbage row passes its length explicitly, because its first byte is zero
// and a plain literal would end there.
INSTANTIATE_TEST_SUITE_P(
    Lines, AdbListingTest,
    ::testing::Values(
        ListingCase{"crlf", "List of devices attached\r\n0123456789ABCDEF\tdevice\r\n\r\n",
                    {"0123456789ABCDEF"}},
        ListingCase{"bare_lf", "List of devices attached\nemulator-5554\tdevice\n\n",
                    {"emulator-5554"}},
        ListingCase{"not_ready",
                    "List of devices attached\r\nR58M1\tunauthorized\r\nR58M2\toffline\r\n"
                    "R58M3\tno permissions\r\n",
                    {}},
        ListingCase{"network_device", "192.168.1.7:5555\tdevice\r\nUSB1\tdevice\r\n", {"USB1"}},
        ListingCase{"unterminated_last_line", "A\tdevice\r\nB\tdevice", {"A"}},
        ListingCase{"blank_serial", "\tdevice\r\n   device\n", {}},
        ListingCase{"trailing_spaces", "SER 1  \t device\r\n", {"SER 1"}},
        ListingCase{"order_kept", "Z\tdevice\nA\tdevice\nM\tdevice\n", {"Z", "A", "M"}},
        ListingCase{"error_text", "err", {}},
        ListingCase{"garbage", std::string("\x00\xff\n\r\rdevice\ndevice\x00\n", 18), {}}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.what; });

std::vector<std::pair<uint16_t, uint16_t>> AssignAll(std::vector<AdbDevice>& devices) {
  std::vector<std::pair<uint16_t, uint16_t>> ports;
  for (AdbDevice& d : devices) {
    d.announcement_port = NextFreePort(devices, &AdbDevice::announcement_port, 4600);
    d.stream_port = NextFreePort(devices, &AdbDevice::stream_port, 4699);
    ports.emplace_back(d.announcement_port, d.stream_port);
  }
  return ports;
}

TEST(AdbPortsTest, NewDevicesTakeTheFirstFreePairsAndMoveWhenAnotherIsAdded) {
  std::vector<AdbDevice> devices;
  ASSERT_TRUE(MergeAdbSerials(devices, {"A", "B"}));
  using Pairs = std::vector<std::pair<uint16_t, uint16_t>>;
  EXPECT_EQ(AssignAll(devices), (Pairs{{4600, 4699}, {4601, 4700}}));

  // Known serials add nothing; a new one adds and every device gets a fresh pair, since each
  // device's own current port counts as taken.
  EXPECT_FALSE(MergeAdbSerials(devices, {"B", "A"}));
  ASSERT_TRUE(MergeAdbSerials(devices, {"A", "B", "C"}));
  // A gets 4602 because A and B still hold 4600 and 4601. That frees 4600 for B, and B's move then
  // frees 4601 for C.
  EXPECT_EQ(AssignAll(devices), (Pairs{{4602, 4701}, {4600, 4699}, {4601, 4700}}));
}

TEST(AdbPortsTest, ListingCannotGrowTheDeviceListPastItsCap) {
  std::vector<std::string> serials;
  for (size_t i = 0; i < kMaxAdbDevices + 10; ++i) serials.push_back("S" + std::to_string(i));
  std::vector<AdbDevice> devices;
  MergeAdbSerials(devices, serials);
  EXPECT_EQ(devices.size(), kMaxAdbDevices);
  AssignAll(devices);
  // With n devices at most n ports are taken, so the first free one is at most 4699 + n, which is
  // within this bound.
  for (const AdbDevice& d : devices) EXPECT_LT(d.stream_port, 4699 + 2 * kMaxAdbDevices);
}


}  // namespace

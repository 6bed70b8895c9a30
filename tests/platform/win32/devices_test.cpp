// Device enumeration, DNS-SD back ends where the system has none, displays.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "platform/device_registry.h"
#include "platform/displays.h"
#include "platform/dns_sd.h"
#include "platform/dns_service.h"

namespace {

TEST(DeviceRegistryTest, EnumerationOfACategoryWithoutDevicesIsAnEmptySuccess) {
  // Starts with one blank entry, whose empty path would fail the loop below if the call added to
  // the list without clearing it. For the same reason absent starts as true: success has to
  // overwrite it.
  std::vector<platform::DeviceInterfaceInfo> interfaces(1);
  bool absent = true;
  EXPECT_TRUE(platform::EnumerateDeviceInterfaces("{65E8773D-8F56-11D0-A3B9-00A0C9223196}", &interfaces, &absent));
  EXPECT_FALSE(absent);
  for (const auto& i : interfaces) EXPECT_FALSE(i.path.empty());
  // Text that is not a GUID is a failure, unlike a category with no devices, and the list is still
  // left empty.
  EXPECT_FALSE(platform::EnumerateDeviceInterfaces("not a guid", &interfaces));
  EXPECT_TRUE(interfaces.empty());
}

TEST(DeviceRegistryTest, OpeningAMissingDeviceGivesTheSystemError) {
  int error = 0;
  EXPECT_EQ(platform::DeviceHandle::Open("\\\\?\\root#zelvo#0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}", &error),
            nullptr);
  EXPECT_NE(error, 0);
  // error still holds the code from Open, so the exact comparison below shows that Publish stores
  // its own.
  EXPECT_EQ(platform::PublishedDevice::Publish({}, nullptr, &error), nullptr);
  EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
}

TEST(DnsSdTest, MissingLibraryReportsTheServiceAsNotRunning) {
  // The name has to be replaced before the first DNS-SD call of this test, so that loading the
  // library fails.
  platform::dnssd::SetLibraryNameForTesting("zelvo-no-such-dnssd.dll");
  platform::dnssd::DNSServiceRef ref = nullptr;
  EXPECT_EQ(platform::dnssd::DNSServiceBrowse(&ref, 0, 0, "_zelvowebcam._tcp", nullptr, nullptr, nullptr),
            platform::dnssd::kDNSServiceErr_ServiceNotRunning);
  EXPECT_EQ(ref, nullptr);
  // ref is still null here: the socket query answers -1 and the wait answers false instead of
  // failing hard.
  EXPECT_EQ(platform::dnssd::DNSServiceRefSockFD(ref), -1);
  EXPECT_FALSE(platform::dnssd::WaitForResult(ref, 0));
  // Without this, later tests in the same process would go on looking for the missing library.
  platform::dnssd::SetLibraryNameForTesting(nullptr);
}

TEST(DnsServiceTest, NoConnectionWhereTheSystemLacksTheFunctions) {
  // A failed Connect can be expected only where dnsapi.dll has no DnsServiceBrowse export, so
  // other systems skip the test.
  if (GetProcAddress(LoadLibraryW(L"dnsapi.dll"), "DnsServiceBrowse") != nullptr)
    GTEST_SKIP() << "this system has the DNS-SD functions";
  EXPECT_EQ(platform::DnsService::Connect(), nullptr);
}

TEST(DisplaysTest, EveryPointOfAListedDisplayMapsToIt) {
  const auto displays = platform::ListDisplays();
  ASSERT_FALSE(displays.empty());
  for (size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    EXPECT_EQ(platform::MonitorFromPoint(d.x, d.y), static_cast<int>(i));
    // The last column and row belong to the display, the next ones do not: a display at x = 0 that
    // is 1920 wide ends at 1919.
    EXPECT_EQ(platform::MonitorFromPoint(d.x + d.width - 1, d.y + d.height - 1), static_cast<int>(i));
  }
  EXPECT_EQ(platform::MonitorFromPoint(-100000, -100000), -1);
}

}  // namespace

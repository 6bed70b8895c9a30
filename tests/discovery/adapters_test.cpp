/*
 * Checks which network adapters count as a phone's tethering link and whether a phone's address is
 * reached through one. The rule and address cases use hand-made adapters, so their results don't
 * depend on the machine. The two list cases go through the adapter source, which the whole process
 * shares: the first replaces it and has to put it back, because the second expects the system's
 * real adapters.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/adapters.h"

namespace {

sockaddr_storage V4(const char* text) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

platform::Adapter Tethering(const char* address, const char* description = "Remote NDIS Device") {
  platform::Adapter a;
  a.friendly_name = "usb0";
  a.description = description;
  a.up = true;
  a.unicast.push_back(V4(address));
  return a;
}

TEST(TetheringAdapterTest, DescriptionRuleIsCaseSensitive) {
  struct Case {
    const char* friendly_name;
    const char* description;
    bool tethering;
  };
  // Both fields count: a matching description isn't enough without a friendly name, and usb0 isn't
  // enough without a matching description. The rows with RNDIS and the one with rndis differ in
  // outcome by letter case.
  const Case cases[] = {
      {"usb0", "Acme RNDIS-compatible phone link", true},
      {"usb0", "Remote NDIS based Internet Sharing Device", true},
      {"usb0", "USB Ethernet/RNDIS Gadget", true},
      {"usb0", "Generic USB Ethernet", true},
      {"usb0", "Apple Mobile Device Ethernet", true},
      {"usb0", "acme rndis link", false},
      {"usb0", "USB serial", false},
      {"eth0", "Gigabit Ethernet", false},
      {"eth0", "e1000e", false},
      {"", "Remote NDIS Device", false},
      {"usb0", "", false},
  };
  for (const Case& c : cases) {
    platform::Adapter a;
    a.friendly_name = c.friendly_name;
    a.description = c.description;
    EXPECT_EQ(platform::IsTetheringAdapter(a), c.tethering) << c.friendly_name << " / " << c.description;
  }
}

TEST(TetheredAddressTest, ComparesTheFirstThreeBytesOfTetheringAdaptersOnly) {
  std::vector<platform::Adapter> adapters = {Tethering("172.20.10.2"),  // a /28 in practice
                                             Tethering("192.168.1.5", "Realtek PCIe GbE")};
  struct Case {
    const char* phone;
    bool tethered;
  };
  const Case cases[] = {
      {"172.20.10.1", true},
      {"172.20.10.200", true},  // outside the /28, inside the /24
      {"172.20.11.1", false},
      {"192.168.1.7", false},  // same subnet, but not a tethering adapter
  };
  for (const Case& c : cases) {
    sockaddr_storage phone = V4(c.phone);
    EXPECT_EQ(platform::IsTetheredPhoneAddress(reinterpret_cast<sockaddr*>(&phone), adapters), c.tethered)
        << c.phone;
  }

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  std::memcpy(&v6.sin6_addr, "\xac\x14\x0a\x01", 4);  // starts like 172.20.10.1
  EXPECT_FALSE(platform::IsTetheredPhoneAddress(reinterpret_cast<sockaddr*>(&v6), adapters));
  EXPECT_FALSE(platform::IsTetheredPhoneAddress(nullptr, adapters));
}

TEST(AdapterListTest, UnavailableListMeansNotTethered) {
  // The source returns false, which ListAdapters passes on. The overload without a list then has
  // nothing to compare with, although this address matches a tethering adapter in the case above.
  platform::SetAdapterSourceForTesting([](std::vector<platform::Adapter>&) { return false; });
  sockaddr_storage phone = V4("172.20.10.1");
  std::vector<platform::Adapter> list;
  EXPECT_FALSE(platform::ListAdapters(list));
  EXPECT_FALSE(platform::IsTetheredPhoneAddress(reinterpret_cast<sockaddr*>(&phone)));
  platform::SetAdapterSourceForTesting(nullptr);
}

TEST(AdapterListTest, SystemListHasALoopbackAdapter) {
  std::vector<platform::Adapter> list;
  ASSERT_TRUE(platform::ListAdapters(list));
  bool found = false;
  for (const platform::Adapter& a : list) {
    if (a.friendly_name == "lo") {
      found = true;
      EXPECT_EQ(a.if_type, platform::kIfTypeSoftwareLoopback);
      EXPECT_NE(a.ipv6_index, 0u);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace

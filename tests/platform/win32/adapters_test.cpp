// Adapters from GetAdaptersAddresses, and address changes noticed without a notification.
#include "platform/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "platform/address_watch.h"
#include "platform/clock.h"

namespace {

TEST(AdaptersTest, SystemListHoldsTheLoopbackWithItsAddress) {
  std::vector<platform::Adapter> adapters;
  ASSERT_TRUE(platform::ListAdapters(adapters));
  bool loopback = false;
  for (const platform::Adapter& a : adapters) {
    EXPECT_FALSE(a.friendly_name.empty());
    for (const sockaddr_storage& s : a.unicast) {
      ASSERT_TRUE(s.ss_family == AF_INET || s.ss_family == AF_INET6);
      if (s.ss_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(&s)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        loopback = true;
    }
  }
  EXPECT_TRUE(loopback);
}

std::atomic<int> g_fake_address{1};

bool FakeAdapters(std::vector<platform::Adapter>& out) {
  platform::Adapter a;
  a.friendly_name = "Ethernet 2";
  a.description = "Remote NDIS based Internet Sharing Device";
  a.up = true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0xC0A82A00 | static_cast<uint32_t>(g_fake_address.load()));
  sockaddr_storage s{};
  std::memcpy(&s, &address, sizeof address);
  a.unicast.push_back(s);
  out.push_back(a);
  return true;
}

// The system's notification may never come (Wine never sends it): a changed address list is
// noticed anyway, once, within a few seconds.
TEST(AddressWatchTest, ChangedAddressListIsNoticedOnceWithoutANotification) {
  platform::SetAdapterSourceForTesting(&FakeAdapters);
  platform::AddressChangeNotifier notifier;
  notifier.Arm();  // false where the system refuses; the list is still compared
  EXPECT_FALSE(notifier.TakeChange());

  sockaddr_in phone{};
  phone.sin_family = AF_INET;
  phone.sin_addr.s_addr = htonl(0xC0A82A81);
  EXPECT_TRUE(platform::IsTetheredPhoneAddress(reinterpret_cast<sockaddr*>(&phone)));

  g_fake_address = 2;
  bool changed = false;
  const double deadline = platform::MonotonicSeconds() + 10;
  while (!changed && platform::MonotonicSeconds() < deadline) {
    changed = notifier.TakeChange();
    if (!changed) platform::SleepMilliseconds(100);
  }
  EXPECT_TRUE(changed);
  EXPECT_FALSE(notifier.TakeChange());
  platform::SetAdapterSourceForTesting(nullptr);
}

}  // namespace

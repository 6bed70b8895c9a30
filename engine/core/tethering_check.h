#pragma once

#include <mutex>
#include <vector>

#include "platform/address_watch.h"
#include "platform/adapters.h"

// Whether a phone's address lies on a tethering adapter's subnet, from the adapter list as last
// read: it is read again only after the computer's addresses changed, not for each of the many
// announcements a second that ask. Where changes cannot be followed it is read each time.
class TetheringCheck {
 public:
  TetheringCheck() = default;
  TetheringCheck(const TetheringCheck&) = delete;
  TetheringCheck& operator=(const TetheringCheck&) = delete;

  bool IsTetheredPhoneAddress(const sockaddr* address);

 private:
  std::mutex lock_;
  platform::AddressChangeNotifier notifier_;  // guarded by lock_, like the rest
  bool armed_ = false;
  bool tried_ = false;
  bool read_ = false;
  std::vector<platform::Adapter> adapters_;
};

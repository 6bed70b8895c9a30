#pragma once
// Notification of changes to the computer's IP addresses (NotifyAddrChange on Windows; a
// netlink route socket subscribed to address changes on Linux). Polled, never blocking.

namespace platform {

class AddressChangeNotifier {
 public:
  AddressChangeNotifier() = default;
  ~AddressChangeNotifier();
  AddressChangeNotifier(const AddressChangeNotifier&) = delete;
  AddressChangeNotifier& operator=(const AddressChangeNotifier&) = delete;

  // Starts listening; false when the system refuses (the notifier then never fires).
  bool Arm();
  // True when an address was added or removed since the last call (or since Arm). Consumes
  // every pending notification, so a burst of changes gives one true.
  bool TakeChange();

 private:
  int socket_ = -1;
};

}  // namespace platform

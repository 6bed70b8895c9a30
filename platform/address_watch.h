#pragma once
// Notification of changes to the computer's IP addresses (NotifyAddrChange on Windows, backed by
// comparing the address list every few seconds where the notification never comes; a netlink
// route socket subscribed to address changes on Linux). Polled, never blocking.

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
#ifdef _WIN32
  struct Win32State;
  Win32State* state_ = nullptr;  // owned; the destructor deletes it
#else
  int socket_ = -1;
#endif
};

}  // namespace platform

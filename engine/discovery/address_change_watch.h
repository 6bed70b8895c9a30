#pragma once

#include "platform/address_watch.h"

// Follows changes of the computer's IP addresses for the camera instance in slot 0, whose
// worker polls it about once a second and restarts network discovery after a change.
class AddressChangeWatch {
 public:
  // Starts listening; records "qc" 75 when the system refuses, and the watch stays inactive.
  void Arm();
  // True once per signalled change (however many changes the system folded into it); the
  // watch is armed again for the next one.
  bool Poll();

 private:
  platform::AddressChangeNotifier notifier_;
};

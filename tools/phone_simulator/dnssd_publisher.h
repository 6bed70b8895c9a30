#pragma once
// Publishes the phone's DNS-SD service "_zelvowebcam._tcp" through the avahi daemon (the
// system bus in $DBUS_SYSTEM_BUS_ADDRESS), the way the phone app advertises itself.
// Prints "dnssd published name=..." once the daemon has established it, "dnssd withdrawn"
// after Withdraw, and "dnssd error problem=..." when publishing fails.

#include <cstdint>
#include <string>

#include "tools/phone_simulator/line_printer.h"
#include "tools/phone_simulator/sim_wire.h"

namespace sim {

// The instance name the app uses: the id's 32 hexadecimal digits, ".", then the display name,
// cut so that the label stays within DNS's 63 bytes.
std::string DnssdInstanceName(const PhoneIdBytes& id, const std::string& name);

class DnssdPublisher {
 public:
  DnssdPublisher(std::string instance_name, uint16_t port, LinePrinter* printer);
  ~DnssdPublisher();  // withdraws the service and disconnects
  DnssdPublisher(const DnssdPublisher&) = delete;
  DnssdPublisher& operator=(const DnssdPublisher&) = delete;

  // Connects to the daemon; the service is published as soon as the daemon runs.
  bool Start(std::string* error);
  void Withdraw();
  void Publish();

  struct State;

 private:
  State* state_;
};

}  // namespace sim

/*
 * Builds the adapter list in two passes. The first walks the getifaddrs chain, in which an
 * interface appears again for each of its addresses, folds entries of one name into a single
 * Adapter and keeps the interface flags in a parallel vector. The second fills in index, type, up
 * state and description, mostly from sysfs, and goes by the kept flags where sysfs has nothing to
 * read. The passes are tied by position alone: flags[i] belongs to out[i].
 */
#include "platform/adapters.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

// Returns the first line only. A file that is missing or can't be read gives an empty string,
// which the callers take as "sysfs doesn't say".
std::string ReadSysText(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (in) std::getline(in, text);
  return text;
}

// Test seam: $ZELVO_ADAPTER_DRIVERS "if=driver[,if=driver...]" names the driver behind an
// interface, so a test can give a veth the description of a phone's tethering driver.
std::string DriverOverride(const std::string& if_name) {
  const char* value = std::getenv("ZELVO_ADAPTER_DRIVERS");
  if (value == nullptr) return {};
  const std::string list = value;
  size_t start = 0;
  // With "a=x,b=y" (size 7) the items start at 0 and 4; the second ends at 7, so start becomes 8
  // and the loop stops.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && item.compare(0, eq, if_name) == 0 && eq == if_name.size()) {
      return item.substr(eq + 1);
    }
    start = end + 1;
  }
  return {};
}

// Basename of /sys/class/net/<if>/device/driver; empty for virtual interfaces.
std::string DriverName(const std::string& sys_dir, const std::string& if_name) {
  std::string forced = DriverOverride(if_name);
  if (!forced.empty()) return forced;
  char target[512];
  // readlink writes no terminator, so one byte of the buffer is held back for the one added below.
  ssize_t n = readlink((sys_dir + "/device/driver").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  // A target of "../../bus/usb/drivers/cdc_ether" gives "cdc_ether".
  const char* slash = std::strrchr(target, '/');
  return slash != nullptr ? slash + 1 : target;
}

// Descriptions in the words the phone drivers' own descriptions use, so that the tethering rule
// recognises them; any other driver is described by its name.
std::string DescribeDriver(const std::string& driver, const std::string& if_name) {
  struct Known {
    const char* driver;
    const char* description;
  };
  static const Known kKnown[] = {
      {"rndis_host", "Remote NDIS based Internet Sharing Device"},
      {"ipheth", "Apple Mobile Device Ethernet"},
      {"cdc_ether", "USB Ethernet/RNDIS Gadget"},
      {"cdc_ncm", "USB Ethernet (NCM)"},
  };
  for (const Known& k : kKnown) {
    if (driver == k.driver) return k.description;
  }
  return driver.empty() ? if_name : driver;
}

// Any hardware type not listed counts as Ethernet.
uint32_t TypeFromArphrd(long arphrd) {
  switch (arphrd) {
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ip6gre
    case ARPHRD_NONE:  // tun, wireguard
      return kIfTypeTunnel;
    default:
      return kIfTypeEthernet;
  }
}

// An interface that is administratively down is down whatever operstate says. Drivers that don't
// track their state report "unknown", and there IFF_RUNNING decides. Other words, such as
// "dormant", count as down.
bool IsOperUp(const std::string& operstate, unsigned flags) {
  if (!(flags & IFF_UP)) return false;
  if (operstate.empty() || operstate == "unknown") return (flags & IFF_RUNNING) != 0;
  return operstate == "up";
}

// The pointer returned holds only until the next call, because emplace_back may move the whole
// list.
Adapter* FindOrAdd(std::vector<Adapter>& list, const char* name) {
  for (Adapter& a : list) {
    if (a.friendly_name == name) return &a;
  }
  list.emplace_back();
  list.back().friendly_name = name;
  return &list.back();
}

}  // namespace

// `out` has to be empty on entry: flags grows only for adapters added here, so an earlier entry
// would shift the indexes.
bool ListSystemAdapters(std::vector<Adapter>& out) {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return false;
  std::vector<unsigned> flags;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    size_t before = out.size();
    Adapter* a = FindOrAdd(out, ifa->ifa_name);
    if (out.size() != before) flags.push_back(ifa->ifa_flags);
    // An interface without an address still stays in the list, with an empty unicast vector.
    if (ifa->ifa_addr == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage s{};
    // Copies only as much as the family's own structure holds; the rest of the storage stays zero.
    std::memcpy(&s, ifa->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    a->unicast.push_back(s);
  }
  freeifaddrs(head);

  for (size_t i = 0; i < out.size(); ++i) {
    Adapter& a = out[i];
    const std::string dir = "/sys/class/net/" + a.friendly_name;
    a.ipv6_index = if_nametoindex(a.friendly_name.c_str());
    std::string type_text = ReadSysText(dir + "/type");
    if (!type_text.empty()) {
      a.if_type = TypeFromArphrd(std::strtol(type_text.c_str(), nullptr, 10));
    } else {
      // sysfs belongs to another network namespace: go by the interface flags alone.
      a.if_type = (flags[i] & IFF_LOOPBACK) ? kIfTypeSoftwareLoopback
                  : (flags[i] & IFF_POINTOPOINT) ? kIfTypeTunnel
                                                 : kIfTypeEthernet;
    }
    a.up = IsOperUp(ReadSysText(dir + "/operstate"), flags[i]);
    a.description = DescribeDriver(DriverName(dir, a.friendly_name), a.friendly_name);
  }
  return true;
}

}  // namespace platform

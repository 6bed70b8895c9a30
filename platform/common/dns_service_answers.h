#pragma once
// What the system's DNS-SD service answers, in the terms of platform/dns_service.h. The answers
// come from the network through the service and are untrusted: texts of any length and content,
// any record types, in any order. Kept apart from the system calls so that it is tested on
// every platform.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns_service.h"

namespace platform {

// Longest name taken, in UTF-16 units: a DNS name has at most 255 bytes, each of which the
// service may spell as a four-character escape.
constexpr size_t kMaxDnsNameUnits = 1024;
// Most records of one answer looked at; the rest are ignored.
constexpr size_t kMaxDnsAnswerRecords = 1024;

constexpr uint16_t kDnsTypePtr = 12;
constexpr uint16_t kDnsTypeTxt = 16;
constexpr uint16_t kDnsTypeSrv = 33;

// UTF-16 to UTF-8. False for an empty text, one longer than kMaxDnsNameUnits, or one with an
// unpaired surrogate or a NUL: such a name is dropped rather than guessed at.
bool DnsNameToUtf8(std::u16string_view name, std::string* out);

// The service instances a browse answer names: the target of each PTR record and the owner of
// each SRV and TXT record ("<instance>.<type>.<domain>"), once each, in the order first named.
// Other records (a host's addresses) name no instance.
class BrowseAnswer {
 public:
  // `target` is read for PTR records only.
  void AddRecord(uint16_t type, std::u16string_view owner, std::u16string_view target);

  size_t count() const { return pointers_.size(); }
  // `count()` NUL-terminated names, valid while this object lives and no record is added.
  const char* const* names() const { return pointers_.data(); }

 private:
  void AddName(std::u16string_view name);

  std::vector<std::string> names_;
  std::vector<const char*> pointers_;
};

// A resolved instance: its name converted (empty when it was unusable, which the caller
// then rejects), port in host order, and each address when the service gave one.
class ResolvedInstance {
 public:
  ResolvedInstance(std::u16string_view name, uint16_t port, const uint8_t* ip4, const uint8_t* ip6);
  ResolvedInstance(const ResolvedInstance&) = delete;
  ResolvedInstance& operator=(const ResolvedInstance&) = delete;

  // Its name points into this object.
  const DnsServiceInstance& instance() const { return instance_; }

 private:
  std::string name_;
  DnsServiceInstance instance_;
};

}  // namespace platform

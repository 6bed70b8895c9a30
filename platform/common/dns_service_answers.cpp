#include "platform/common/dns_service_answers.h"

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool DnsNameToUtf8(std::u16string_view name, std::string* out) {
  out->clear();
  if (name.empty() || name.size() > kMaxDnsNameUnits) return false;
  out->reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t u = name[i];
    if (IsHighSurrogate(u) && i + 1 < name.size() && IsLowSurrogate(name[i + 1])) {
      AppendUtf8(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{name[i + 1]} - 0xDC00), out);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u) || u == 0) {
      out->clear();
      return false;
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

void BrowseAnswer::AddRecord(uint16_t type, std::u16string_view owner, std::u16string_view target) {
  if (type == kDnsTypePtr) {
    AddName(target);
  } else if (type == kDnsTypeSrv || type == kDnsTypeTxt) {
    AddName(owner);
  }
}

void BrowseAnswer::AddName(std::u16string_view name) {
  std::string text;
  if (!DnsNameToUtf8(name, &text)) return;
  if (std::find(names_.begin(), names_.end(), text) != names_.end()) return;
  names_.push_back(std::move(text));
  // The strings may have moved with the vector: point at them afresh.
  pointers_.clear();
  for (const std::string& n : names_) pointers_.push_back(n.c_str());
}

ResolvedInstance::ResolvedInstance(std::u16string_view name, uint16_t port, const uint8_t* ip4, const uint8_t* ip6) {
  DnsNameToUtf8(name, &name_);
  instance_.instance_name = name_.c_str();
  instance_.port = port;
  if (ip4 != nullptr) {
    instance_.has_ip4 = true;
    std::memcpy(instance_.ip4, ip4, sizeof instance_.ip4);
  }
  if (ip6 != nullptr) {
    instance_.has_ip6 = true;
    std::memcpy(instance_.ip6, ip6, sizeof instance_.ip6);
  }
}

}  // namespace platform

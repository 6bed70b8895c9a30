#pragma once
// A GUID in its 16-byte memory layout, written from its usual text form at compile time.

#include <cstdint>
#include <cstring>

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

namespace kernel {
namespace guid_detail {
constexpr uint32_t Hex(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    v = v * 16 + d;
  }
  return v;
}
}  // namespace guid_detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", without braces.
constexpr GUID MakeGuid(const char (&s)[37]) {
  using guid_detail::Hex;
  GUID g{Hex(s, 8), static_cast<uint16_t>(Hex(s + 9, 4)), static_cast<uint16_t>(Hex(s + 14, 4)), {}};
  g.Data4[0] = static_cast<uint8_t>(Hex(s + 19, 2));
  g.Data4[1] = static_cast<uint8_t>(Hex(s + 21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(Hex(s + 24 + 2 * i, 2));
  return g;
}

// "{XXXXXXXX-...}" in upper case, as device files and logs show it.
inline void FormatGuid(const GUID& g, char out[39]) {
  static const char kDigits[] = "0123456789ABCDEF";
  int p = 0;
  auto put = [&](uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out[p++] = kDigits[(v >> (4 * i)) & 15];
  };
  out[p++] = '{';
  put(g.Data1, 8);
  out[p++] = '-';
  put(g.Data2, 4);
  out[p++] = '-';
  put(g.Data3, 4);
  out[p++] = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out[p++] = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out[p++] = '}';
  out[p] = 0;
}

}  // namespace kernel

constexpr GUID GUID_NULL{};

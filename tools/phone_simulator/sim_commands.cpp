/*
 * Turns one line of text into a PhoneCommand holding the bytes to send, or a close or challenge
 * marker for the caller to act on. BuildPhoneCommand splits the line at white space, takes the
 * first word as the name and checks the count and form of the arguments before building the
 * message. Nothing is sent here, and a problem is returned as text along with false.
 */
#include "tools/phone_simulator/sim_commands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tools/phone_simulator/sim_wire.h"

namespace sim {

namespace {

// Base 0 accepts prefixes: 0x10 is 16 and 010 is 8. A minus sign is refused up front because
// strtoull would wrap -1 to the largest value; overflow shows up in errno.
bool ToU64(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end != '\0' || errno != 0) return false;
  *out = v;
  return true;
}

bool ToU32(const std::string& s, uint32_t* out) {
  uint64_t v = 0;
  if (!ToU64(s, &v) || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

bool ToF32(const std::string& s, float* out) {
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  // The whole word must be a number, so 1.5x is refused and not read as 1.5.
  if (end == s.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

// Empty items in the middle are kept but one after a final separator is not: "a,,b" gives three
// items, "a,b," gives two.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

}  // namespace

bool BuildPhoneCommand(const std::string& line, PhoneCommand* out, std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  *out = PhoneCommand{};
  if (w.empty()) return *error = "empty command", false;
  out->name = w[0];
  const std::string& c = w[0];
  // The name itself is in w, hence n + 1: button with two arguments has three words.
  auto args = [&](size_t n) {
    if (w.size() != n + 1) *error = c + " needs " + std::to_string(n) + " argument(s)";
    return w.size() == n + 1;
  };
  auto u32s = [&](uint8_t type, size_t n) {
    if (!args(n)) return false;
    std::vector<uint32_t> v(n);
    for (size_t i = 0; i < n; ++i)
      if (!ToU32(w[i + 1], &v[i])) return *error = "not a u32: " + w[i + 1], false;
    out->message = U32Fields(type, v);
    return true;
  };
  auto f32s = [&](size_t n, float* v) {
    for (size_t i = 0; i < n; ++i)
      if (!ToF32(w[i + 1], &v[i])) return *error = "not a number: " + w[i + 1], false;
    return true;
  };

  if (c == "ping") {
    if (!args(0)) return false;
    out->message = Empty(kPing);
  } else if (c == "stream-active") {
    if (!args(0)) return false;
    out->message = Empty(kStreamActive);
  } else if (c == "stream-stop") {
    if (!args(0)) return false;
    out->message = Empty(kStreamStop);
  } else if (c == "close") {
    if (!args(0)) return false;
    // The message stays empty; the flag tells the caller to close the connection.
    out->is_close = true;
  } else if (c == "challenge") {
    if (!args(1)) return false;
    if (!ToU64(w[1], &out->nonce)) return *error = "not a 64-bit nonce: " + w[1], false;
    out->is_challenge = true;
    out->message = Challenge(out->nonce);
  } else if (c == "button") {
    return u32s(kPhoneButton, 2);
  } else if (c == "values19") {
    return u32s(kValues19, 4);
  } else if (c == "values22") {
    return u32s(kValues22, 4);
  } else if (c == "values20") {
    float f[3];
    uint32_t n = 0;
    if (!args(4) || !f32s(3, f)) return false;
    if (!ToU32(w[4], &n)) return *error = "not a u32: " + w[4], false;
    out->message = Values20(f[0], f[1], f[2], n);
  } else if (c == "values21") {
    float f[4];
    if (!args(4) || !f32s(4, f)) return false;
    out->message = Values21(f[0], f[1], f[2], f[3]);
  } else if (c == "namelist") {
    uint32_t value = 0;
    if (!args(2)) return false;
    if (!ToU32(w[2], &value)) return *error = "not a u32: " + w[2], false;
    std::vector<std::string> names;
    // A lone dash stands for an empty list, since splitting at white space cannot yield an empty
    // word.
    if (w[1] != "-") names = Split(w[1], ',');
    out->message = NameList(names, value);
  } else if (c == "focus-distance") {
    uint32_t n = 0;
    float x = 0;
    if (!args(2)) return false;
    if (!ToU32(w[1], &n)) return *error = "not a u32: " + w[1], false;
    if (!ToF32(w[2], &x)) return *error = "not a number: " + w[2], false;
    out->message = FocusDistance(n, x);
  } else if (c == "raw") {
    // Any bytes, header included, for probing how the engine handles malformed input.
    if (!args(1)) return false;
    const std::string& hex = w[1];
    // Two digits make one byte, so 0a1B becomes 0x0a 0x1b. On a bad digit the bytes already parsed
    // remain in out, so callers must check the result first.
    if (hex.size() % 2 != 0 || hex.empty())
      return *error = "raw needs an even count of hex digits", false;
    for (size_t i = 0; i < hex.size(); i += 2) {
      if (!std::isxdigit(uint8_t(hex[i])) || !std::isxdigit(uint8_t(hex[i + 1])))
        return *error = "raw needs hex digits", false;
      out->message.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
  } else {
    return *error = "unknown command " + c, false;
  }
  return true;
}

}  // namespace sim

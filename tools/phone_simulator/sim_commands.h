#pragma once
// Turns a command line typed by a person or a script into the phone message it sends.

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PhoneCommand {
  std::string name;
  std::vector<uint8_t> message;
  bool is_challenge = false;
  uint64_t nonce = 0;
  bool is_close = false;  // drop the connection instead of sending
};

// Commands: ping | challenge NONCE | stream-active | stream-stop | button A B |
// values19 A B C D | values20 X Y Z N | values21 A B C D | values22 A B C D |
// namelist NAME,NAME,...|- VALUE | focus-distance N X | raw HEX | close
bool BuildPhoneCommand(const std::string& line, PhoneCommand* out, std::string* error);

}  // namespace sim

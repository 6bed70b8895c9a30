#pragma once
// Everything the simulator is told on its command line.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/phone_simulator/camera_picture.h"
#include "tools/phone_simulator/sim_wire.h"

namespace sim {

struct SimConfig {
  std::string iface;  // announcements go out here; listen addresses come from it
  std::string bind4;  // overrides the interface's IPv4 address
  std::string bind6;  // overrides the interface's IPv6 address
  PhoneIdBytes id{};
  std::string name = "Simulated phone";
  uint16_t kind = 2;
  std::vector<Format> formats;
  bool hevc = false;
  PictureKind picture = PictureKind::kCamera;
  int slices = 1;  // per picture, as phone encoders send by default
  uint16_t stream_port = 4699;
  uint16_t announce_port = 4697;
  int announce_interval_ms = 1000;
  bool announce = true;
  bool dnssd = false;      // publish the DNS-SD service
  std::string dnssd_name;  // its instance name; empty = DnssdInstanceName(id, name)
  bool video = true;
  bool audio = false;  // an Opus tone once the stream starts
  double audio_hz = 440.0;
  double audio_speed = 1.0;  // > 1 sends packets faster than real time
  bool verbose = false;
  bool read_stdin = true;
  bool quit_on_eof = false;  // end of stdin ends the run (a test harness that died)
  bool passcode_set = false;
  std::string passcode;
  int64_t frames_limit = 0;             // 0 = no limit
  double seconds_limit = 0;             // 0 = no limit
  std::vector<std::string> on_connect;  // commands run after each Hello
};

// Fills `config` from argv; on failure returns false with a message in `error`.
// Sets `*help` for --help.
bool ParseCommandLine(int argc, char** argv, SimConfig* config, bool* help, std::string* error);
const char* UsageText();

}  // namespace sim

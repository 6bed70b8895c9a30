#pragma once
// What the adb stand-in does differently on each system: its forwarders outlive the command
// that starts them (a forked child on Linux, a second process of this program on Windows), and
// each is known by the process id in "fwd-<local port>.pid" of the state folder.

#include <cstdint>
#include <string>
#include <vector>

namespace fake_adb {

struct Target {
  std::string host;
  uint16_t port = 0;
};

// The state folder ($FAKE_ADB_DIR) and the path of `name` in it.
const std::string& StateFolder();
std::string StatePath(const std::string& name);
bool Exists(const std::string& path);

// Standard output, byte for byte.
void WriteOutput(const std::string& text);
// Never returns: a broken adb that hangs.
[[noreturn]] void Hang();

// Starts a forwarder from 127.0.0.1:local to `target` that outlives this command; returns once
// it listens (or could not). Its pid file is written before this returns.
void StartForwarder(const std::string& local, const Target& target);
// Ends the forwarder on `local`, if one runs, and removes its pid file.
void StopForwarder(const std::string& local);

// When `args` is the command line of a forwarder process started by StartForwarder, runs it
// and never returns; otherwise returns false. (On Linux forwarders are forked: always false.)
bool RunForwarderProcess(const std::vector<std::string>& args);

}  // namespace fake_adb

// Stand-in for the adb tool in tests and the demo, built as a program named "adb" ("adb.exe"
// on Windows).
//
// Without $FAKE_ADB_DIR it knows no devices and does nothing else, so tests never reach a real
// adb server. With $FAKE_ADB_DIR it plays the attached devices described there:
//
//   devices   printed verbatim for "adb devices" (default: an empty listing)
//   targets   lines "SERIAL DEVICE_PORT HOST:PORT": where a device's port really is
//   hang      if present, every command hangs (a broken adb) once it has logged "hanging"
//   log       each command line is appended here, arguments separated by spaces
//
// "adb -s SERIAL forward tcp:LOCAL tcp:REMOTE" starts a background forwarder from
// 127.0.0.1:LOCAL to the target of (SERIAL, REMOTE), replacing an earlier one on LOCAL;
// "adb kill-server" ends all forwarders. Forwarders also end when $FAKE_ADB_DIR disappears.
//
// Compiled rather than a script: the engine runs adb many times per test, and an interpreter's
// start costs seconds on a loaded machine.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tools/fake_adb/forwarder.h"

namespace fake_adb {
namespace {

std::string g_state;

void Log(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  std::ofstream(StatePath("log"), std::ios::app | std::ios::binary) << line << "\n";
}

// The target of (serial, device port) from the targets file; false when none is listed.
bool FindTarget(const std::string& serial, const std::string& remote, Target* out) {
  std::ifstream in(StatePath("targets"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string s, port, where, extra;
    if (!(fields >> s >> port >> where) || (fields >> extra)) continue;
    const size_t colon = where.rfind(':');
    if (s != serial || port != remote || colon == std::string::npos) continue;
    out->host = where.substr(0, colon);
    out->port = static_cast<uint16_t>(std::atoi(where.c_str() + colon + 1));
    return true;
  }
  return false;
}

void Forward(const std::string& serial, const std::string& local, const std::string& remote) {
  Target target;
  const bool known = FindTarget(serial, remote, &target);
  StopForwarder(local);
  if (known) StartForwarder(local, target);
}

void KillServer() {
  std::error_code error;
  std::vector<std::string> locals;
  for (const auto& entry : std::filesystem::directory_iterator(g_state, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 8 && name.rfind("fwd-", 0) == 0 &&
        name.compare(name.size() - 4, 4, ".pid") == 0)
      locals.push_back(name.substr(4, name.size() - 8));
  }
  for (const std::string& local : locals) StopForwarder(local);
}

}  // namespace

const std::string& StateFolder() { return g_state; }

std::string StatePath(const std::string& name) { return g_state + "/" + name; }

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace fake_adb

int main(int argc, char** argv) {
  using namespace fake_adb;
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* state = std::getenv("FAKE_ADB_DIR");
  g_state = state != nullptr ? state : "";
  if (g_state.empty()) {
    if (!args.empty() && args[0] == "devices") WriteOutput("List of devices attached\n\n");
    return 0;
  }
  if (RunForwarderProcess(args)) return 0;
  Log(args);
  if (Exists(StatePath("hang"))) {
    Log({"hanging"});
    Hang();
  }
  std::string serial;
  if (args.size() >= 2 && args[0] == "-s") {
    serial = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && args[0] == "devices") {
    std::ifstream in(StatePath("devices"), std::ios::binary);
    WriteOutput(in ? std::string(std::istreambuf_iterator<char>(in), {})
                   : "List of devices attached\n\n");
  } else if (args.size() == 3 && args[0] == "forward" && !serial.empty()) {
    if (args[1].rfind("tcp:", 0) == 0 && args[2].rfind("tcp:", 0) == 0)
      Forward(serial, args[1].substr(4), args[2].substr(4));
  } else if (!args.empty() && args[0] == "kill-server") {
    KillServer();
  }
  return 0;
}

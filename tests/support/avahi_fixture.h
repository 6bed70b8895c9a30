#pragma once
// Tests that need real DNS-SD across a link run inside scripts/avahi-netns.sh: two network
// namespaces joined by a veth pair (host side veth0 10.77.0.1/24, phone side veth1
// 10.77.0.2/24), each with a private D-Bus system bus and avahi-daemon. The test executable
// re-runs the selected tests of itself inside the fixture; where the fixture cannot be made
// (no root, no namespaces) the outer test skips with the script's reason.
//
// The suite's CMake target defines ZELVO_AVAHI_FIXTURE as the script's path.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Exit status of the script when it cannot make the namespaces.
constexpr int kAvahiFixtureUnavailable = 125;

// True inside the fixture.
inline bool InAvahiFixture() { return std::getenv("ZELVO_PHONE_NETNS") != nullptr; }

// Runs this executable's tests matching `filter` inside the fixture and returns the exit
// status (kAvahiFixtureUnavailable when the fixture cannot be made, -1 when nothing ran).
inline int RunInAvahiFixture(const std::string& filter) {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  const std::string filter_arg = "--gtest_filter=" + filter;
  const char* argv[] = {"bash", ZELVO_AVAHI_FIXTURE, self, filter_arg.c_str(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "bash", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The full path of a program on $PATH (for runners that take no search), else `name`.
inline std::string ProgramPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string candidate = list.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// `argv` run on the phone side, talking to the phone side's avahi-daemon.
inline std::vector<std::string> OnPhoneSide(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {ProgramPath("nsenter"),
                                  std::string("--net=") + std::getenv("ZELVO_PHONE_NETNS"),
                                  ProgramPath("env"),
                                  std::string("DBUS_SYSTEM_BUS_ADDRESS=") + std::getenv("ZELVO_PHONE_BUS")};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A program run in the background for the length of a scope (an avahi-publish, say); ended
// with SIGTERM and reaped on destruction. Its output goes to /dev/null.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BackgroundProcess() { Stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// A shell command line run on the phone side (for `ip` and the like); its exit status.
inline int RunOnPhoneSide(const std::string& command) {
  const std::string line = "nsenter --net=\"$ZELVO_PHONE_NETNS\" sh -c '" + command + "'";
  return std::system(line.c_str());
}

}  // namespace test_support

// Forwarders on Linux: forked children that outlive the command, like the adb server.

#include "tools/fake_adb/forwarder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "tools/fake_adb/relay.h"

namespace fake_adb {

void WriteOutput(const std::string& text) {
  const char* data = text.data();
  size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Hang() {
  for (;;) ::pause();
}

void StopForwarder(const std::string& local) {
  const std::string pid_file = StatePath("fwd-" + local + ".pid");
  std::ifstream in(pid_file);
  long pid = 0;
  if (in >> pid && pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  ::unlink(pid_file.c_str());
}

void StartForwarder(const std::string& local, const Target& target) {
  const Socket listener = ListenOnLoopback(static_cast<uint16_t>(std::atoi(local.c_str())));
  if (listener == kNoSocket) return;
  const pid_t child = ::fork();
  if (child != 0) {
    // The pid is on file before this command returns, so a kill-server right after finds it.
    if (child > 0) std::ofstream(StatePath("fwd-" + local + ".pid")) << child;
    CloseSocket(listener);
    return;
  }
  // The forwarder outlives this command, like the adb server: detach from the caller's pipe.
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
  Serve(listener, target);
}

bool RunForwarderProcess(const std::vector<std::string>&) { return false; }

}  // namespace fake_adb

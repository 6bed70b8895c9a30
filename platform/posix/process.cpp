/*
 * Runs one child process from start to reaping: it makes the output pipe, spawns the child onto
 * it, collects what it writes, then waits for it or kills it. The caller's stop flag ends both the
 * reading and the waiting. A child that was started gives kOk even when a limit or a stop request
 * cut it short.
 */
#include "platform/process.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"

extern char** environ;

namespace platform {
namespace {

// Upper bound on one poll or sleep, so a cleared stop flag or a passed limit is noticed within
// about this time.
constexpr int kPollSliceMs = 20;

bool StillRunning(const RunOptions& options) {
  return options.running == nullptr || options.running->load();
}

// Reads until end of file, the size cap, the time limits or a stop request.
void ReadOutput(int fd, const RunOptions& options, std::string* out) {
  const double start = MonotonicSeconds();
  bool any = false;
  char block[2000];
  while (StillRunning(options) && out->size() < options.max_output) {
    const double elapsed_ms = (MonotonicSeconds() - start) * 1000.0;
    // Both limits count from the same start. With the defaults, silence ends the reading at 6000
    // ms; once a byte has come, it may go on to 10000 ms.
    const int limit = any ? std::max(options.output_limit_ms, options.first_output_limit_ms)
                          : options.first_output_limit_ms;
    if (elapsed_ms >= limit) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    if (r == 0) continue;
    // Keeps the output within the cap: with the default 1048576, after 524 full blocks only 576
    // bytes are asked for.
    const size_t room = std::min(sizeof block, options.max_output - out->size());
    const ssize_t got = ::read(fd, block, room);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out->append(block, static_cast<size_t>(got));
    any = true;
  }
}

// Waits for the child to exit; one that outlives the limit, or a stop request, is killed.
void WaitOrKill(pid_t pid, const RunOptions& options) {
  const double deadline = MonotonicSeconds() + options.exit_limit_ms / 1000.0;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (MonotonicSeconds() >= deadline || !StillRunning(options)) break;
    SleepMilliseconds(kPollSliceMs);
  }
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait ends; without it the child would stay a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
  RunResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.status = RunStatus::kPipeFailed;
    result.error = errno;
    return result;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // The child starts with default signal handling and its own process group, so a terminal's
  // interrupt meant for the host does not reach it and it does not inherit ignored SIGPIPE.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    result.status = RunStatus::kStartFailed;
    result.error = spawned;
    return result;
  }

  // End of file comes only when all write ends are closed, hence the parent closed its own first.
  // Closing the read end before the wait makes a child that still writes get SIGPIPE, reset to its
  // default above, rather than block on a full pipe.
  if (options.wait_for_output) ReadOutput(pipe_fds[0], options, &result.output);
  ::close(pipe_fds[0]);
  WaitOrKill(pid, options);
  return result;
}

}  // namespace platform

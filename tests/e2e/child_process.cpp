/*
 * Runs a helper program with pipes on its stdin and stdout and collects its output line by line.
 * Start spawns the child, and the constructor starts a thread that moves stdout into log_ until
 * end of file. The calling thread writes commands, sends signals and polls for the exit, keeping
 * the result in status_ and reaped_.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace e2e {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  std::string* error) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these descriptors out of the child; the copies made on 0 and 1 below do
  // not inherit the flag and stay open.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return *error = "pipe", nullptr;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return *error = "pipe", nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end, or ReadLoop would never see end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, in_pipe[1], out_pipe[0]));
}

ChildProcess::ChildProcess(pid_t pid, int in_fd, int out_fd)
    : pid_(pid), in_fd_(in_fd), out_fd_(out_fd) {
  reader_ = std::thread(&ChildProcess::ReadLoop, this);
}

ChildProcess::~ChildProcess() {
  Send("quit");
  if (WaitExit(std::chrono::milliseconds(5000)) == -1 && !reaped_) {
    kill(pid_, SIGTERM);
    if (WaitExit(std::chrono::milliseconds(3000)) == -1 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  close(in_fd_);
  // The join returns once stdout reaches end of file, so out_fd_ may only be closed after it.
  reader_.join();
  close(out_fd_);
}

void ChildProcess::Send(const std::string& line) {
  std::string text = line + "\n";
  // The child may have gone; a broken pipe must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_fd_, text.data(), text.size());
}

void ChildProcess::Signal(int signal_number) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) kill(pid_, signal_number);
}

// The status is kept, so later calls return it at once. Death by a signal gives 128 plus its
// number, for example 137 for SIGKILL.
int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(10000);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ChildProcess::ReadLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t nl;
    // A read can end in mid-line: "fra" and then "me 1\nfr" log "frame 1" and keep "fr" pending.
    while ((nl = pending.find('\n')) != std::string::npos) {
      log_.Append(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) log_.Append(pending);
  log_.Close();
}

}  // namespace e2e

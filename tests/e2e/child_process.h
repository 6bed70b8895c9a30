#pragma once
// A helper program run by a test: its stdout lines go into a LineLog, commands go to its stdin.
// The destructor ends it (quit on stdin, then SIGTERM, then SIGKILL) and reaps it.

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/line_log.h"

namespace e2e {

class ChildProcess {
 public:
  // nullptr with *error set when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             std::string* error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Send(const std::string& line);
  // Sends a signal (SIGINT, SIGTERM) to a child that is still running.
  void Signal(int signal_number);
  LineLog& log() { return log_; }
  // Waits up to the timeout for the child to exit by itself; its exit status, or -1.
  int WaitExit(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, int in_fd, int out_fd);
  void ReadLoop();

  pid_t pid_;
  int in_fd_;
  int out_fd_;
  int status_ = -1;
  bool reaped_ = false;
  LineLog log_;
  std::thread reader_;
};

}  // namespace e2e

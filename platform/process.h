#pragma once
// Child programs started by name, standing in for CreateProcess with a pipe for the output.

#include <atomic>
#include <string>
#include <vector>

namespace platform {

enum class RunStatus {
  kOk,           // the program ran (its own exit status is not examined)
  kPipeFailed,   // no pipe for its output
  kStartFailed,  // it could not be started (for example, not found on PATH)
};

struct RunResult {
  RunStatus status = RunStatus::kOk;
  int error = 0;       // the system's error number when status is not kOk
  std::string output;  // standard output and error together, as far as they were read
};

struct RunOptions {
  // Read the output (up to max_output bytes) until the program closes it.
  bool wait_for_output = true;
  // How long to wait for the first output byte, and for the whole output.
  int first_output_limit_ms = 6000;
  int output_limit_ms = 10000;  // never less than the first-byte limit
  // How long to wait for the program to exit after its output; then it is killed.
  int exit_limit_ms = 5000;
  size_t max_output = 1 << 20;
  // Checked at least every 20 ms while waiting; clearing it stops the reading and kills a
  // child that has not exited yet.
  const std::atomic<bool>* running = nullptr;
};

// Starts `program` (searched on PATH, never through a shell) with `arguments` as its argument
// vector, standard output and error on one pipe and standard input on /dev/null. Never leaves
// the child behind: one that outlives the exit limit is killed and reaped.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                     const RunOptions& options);

}  // namespace platform

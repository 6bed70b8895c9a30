/*
 * Runs ordinary command-line programs through RunProgram and checks the status, system error and
 * output it hands back. The options passed in set an output cap, whether output is awaited, and
 * time limits. They can also carry a pointer to a flag that another thread clears to end a run
 * early. The tests share no state, and time bounds are loose so that a slow machine still passes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "tests/support/test_environment.h"

namespace {

using platform::RunOptions;
using platform::RunProgram;
using platform::RunStatus;

TEST(RunProgramTest, CollectsOutputAndErrorOnOnePipe) {
  const auto r = RunProgram("sh", {"-c", "echo out; echo err >&2"}, RunOptions());
  ASSERT_EQ(r.status, RunStatus::kOk);
  EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(RunProgramTest, ArgumentsAreNeverInterpretedByAShell) {
  test_support::TempFolder folder("zelvo-run");
  ASSERT_TRUE(folder.ok());
  const std::string marker = (folder.path() / "made").string();
  // A shell would split this at the semicolon or expand the $(...), and either would create the
  // marker file. Passed as one argument, it is printed back unchanged.
  const std::string hostile = "x; touch " + marker + " $(touch " + marker + ")";
  const auto r = RunProgram("printf", {"%s", hostile}, RunOptions());
  ASSERT_EQ(r.status, RunStatus::kOk);
  EXPECT_EQ(r.output, hostile);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProgramTest, MissingProgramIsAStartFailureWithTheSystemError) {
  const auto r = RunProgram("zelvo-no-such-program", {"devices"}, RunOptions());
  EXPECT_EQ(r.status, RunStatus::kStartFailed);
  EXPECT_EQ(r.error, ENOENT);
  EXPECT_TRUE(r.output.empty());
}

TEST(RunProgramTest, OutputIsCappedAndNotReadWithoutWaiting) {
  RunOptions capped;
  capped.max_output = 1000;
  const auto big = RunProgram("head", {"-c", "100000", "/dev/zero"}, capped);
  EXPECT_EQ(big.output.size(), 1000u);

  RunOptions no_wait;
  no_wait.wait_for_output = false;
  EXPECT_TRUE(RunProgram("echo", {"hello"}, no_wait).output.empty());
}

// A program that never answers and never exits must not keep the caller for ever, nor be left
// behind: it is killed and reaped once the limits pass or the caller stops.
TEST(RunProgramTest, HangingProgramIsKilledAtTheLimitOrOnStop) {
  RunOptions limited;
  limited.first_output_limit_ms = 100;
  limited.exit_limit_ms = 100;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProgram("sleep", {"30"}, limited);
  // Being cut off at the limit still counts as kOk; kStartFailed is what a program that cannot be
  // started gives.
  EXPECT_EQ(r.status, RunStatus::kOk);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  std::atomic<bool> running{true};
  RunOptions stoppable;
  // The flag is passed by address, so it must outlive the call. With the limits left at their
  // defaults, clearing it after 200 ms is what should end the 30-second sleep early.
  stoppable.running = &running;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    running = false;
  });
  start = std::chrono::steady_clock::now();
  r = RunProgram("sleep", {"30"}, stoppable);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace

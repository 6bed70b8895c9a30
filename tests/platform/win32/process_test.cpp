// Child programs with CreateProcessW and a pipe: the child is this test program in a role.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/wide_text.h"
#include "tests/platform/win32/win_test_support.h"

namespace {

// Roles: print each argument as the C runtime parsed it, one per line between brackets (on
// standard output and error); print a lot; hang.
[[maybe_unused]] const bool kRoleRun = [] {
  const std::string role = win_test::ChildRole();
  if (role.rfind("process:", 0) == 0) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
  }
  if (role == "process:echo") {
    for (int i = 1; i < __argc; ++i) std::fprintf(i % 2 ? stdout : stderr, "[%s]\n", __argv[i]);
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(0);
  }
  if (role == "process:flood") {
    std::string line(1000, 'x');
    for (int i = 0; i < 1000; ++i) std::fprintf(stdout, "%s\n", line.c_str());
    ExitProcess(0);
  }
  if (role == "process:hang") {
    std::fputs("started\n", stdout);
    std::fflush(stdout);
    Sleep(INFINITE);
  }
  return true;
}();

class RunProgramTest : public ::testing::Test {
 protected:
  platform::RunResult Run(const std::string& role, const std::vector<std::string>& arguments,
                          platform::RunOptions options = {}) {
    _putenv_s("ZELVO_TEST_ROLE", role.c_str());
    platform::RunResult r = platform::RunProgram(platform::win32::Narrow(win_test::ThisProgram()), arguments, options);
    _putenv_s("ZELVO_TEST_ROLE", "");
    return r;
  }
};

TEST_F(RunProgramTest, ArgumentsReachTheChildExactlyAsGiven) {
  // Spaces, quotes, backslashes before quotes and at the end, an empty argument, shell syntax.
  const std::vector<std::string> arguments = {
      "plain", "two words", "say \"hi\"", "C:\\dir\\", "a\\\\\"b", "", "tab\there", "& echo x | y > z", "%PATH%",
      "\\\\server\\share\\", "trail\\"};
  platform::RunResult r = Run("process:echo", arguments);
  ASSERT_EQ(r.status, platform::RunStatus::kOk);
  for (const std::string& a : arguments) EXPECT_NE(r.output.find("[" + a + "]\n"), std::string::npos) << a;
  // Standard output and error both reach the one pipe.
  size_t lines = 0;
  for (char c : r.output) lines += c == '\n';
  EXPECT_EQ(lines, arguments.size());
}

TEST_F(RunProgramTest, MissingProgramIsAStartFailureWithTheSystemError) {
  platform::RunResult r = platform::RunProgram("zelvo-no-such-program-here", {"x"}, {});
  EXPECT_EQ(r.status, platform::RunStatus::kStartFailed);
  EXPECT_EQ(r.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(platform::RunProgram("bad\"name", {}, {}).status, platform::RunStatus::kStartFailed);
}

TEST_F(RunProgramTest, OutputIsCappedAndNotReadWithoutWaiting) {
  platform::RunOptions options;
  options.max_output = 5000;
  EXPECT_EQ(Run("process:flood", {}, options).output.size(), 5000u);
  options.wait_for_output = false;
  platform::RunResult r = Run("process:flood", {}, options);
  EXPECT_EQ(r.status, platform::RunStatus::kOk);
  EXPECT_TRUE(r.output.empty());
}

TEST_F(RunProgramTest, HangingProgramIsKilledAtTheLimitOrOnStop) {
  platform::RunOptions options;
  options.first_output_limit_ms = 3000;
  options.output_limit_ms = 100;
  options.exit_limit_ms = 100;
  platform::RunResult r = Run("process:hang", {}, options);
  EXPECT_EQ(r.status, platform::RunStatus::kOk);
  EXPECT_EQ(r.output, "started\n");

  std::atomic<bool> running{false};
  options.running = &running;
  options.output_limit_ms = 60000;
  options.exit_limit_ms = 60000;
  r = Run("process:hang", {}, options);  // returns at once: stopped before it began
  EXPECT_EQ(r.status, platform::RunStatus::kOk);
}

}  // namespace

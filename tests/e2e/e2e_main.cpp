// Runs each end-to-end test in a process of its own: the engine's process-wide state (instance
// table, opened count, phone registry) belongs to one host process for its whole life.
// With --gtest_filter (or inside such a child) the selected tests run here directly.
// Needs the veth pair of scripts/netns-run.sh:  scripts/netns-run.sh build/tests/test_e2e
// $ZELVO_E2E_DUMP=1 prints the engine's and the phones' event lines after each test;
// $ZELVO_E2E_SIMULATOR runs another phone_simulator binary (a sanitizer build, say).

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_environment.h"

extern char** environ;

namespace {

// A test that has not ended by then is stopped (a hang in shutdown, say) and counts as failed.
constexpr int kPerTestSeconds = 300;

// Objects, settings and devices of one test process; removed again when it has ended, however
// it ended.
class Isolation {
 public:
  explicit Isolation(const std::string& object_namespace) : namespace_(object_namespace) {}
  ~Isolation() {
    std::error_code ignored;
    // Named objects a crashed or stopped test left behind ("/zelvo.N.*", "/zelvo.u<uid>.N.*").
    const std::string mark = "." + namespace_ + ".";
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("zelvo.", 0) == 0 && name.find(mark) != std::string::npos)
        shm_unlink(("/" + name).c_str());
    }
  }
  void Apply() const {
    setenv("ZELVO_OBJECT_NAMESPACE", namespace_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", settings_.path().c_str(), 1);
    setenv("ZELVO_DEVICE_DIR", devices_.path().c_str(), 1);
  }

 private:
  std::string namespace_;
  test_support::TempFolder settings_{"zelvo-e2e"};
  test_support::TempFolder devices_{"zelvo-e2e"};
};

int RunOne(const char* self, const std::string& name, int number) {
  Isolation isolation("e2e" + std::to_string(getpid()) + "x" + std::to_string(number));
  isolation.Apply();
  setenv("ZELVO_E2E_CHILD", "1", 1);
  std::string filter = "--gtest_filter=" + name;
  std::vector<char*> args = {const_cast<char*>(self), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPerTestSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stdout, "[ TIMEOUT  ] %s did not end within %d s; stopped\n", name.c_str(),
                   kPerTestSeconds);
      std::fflush(stdout);
      kill(pid, SIGKILL);  // its phones follow: they quit when their stdin closes
      waitpid(pid, &status, 0);
      return 1;
    }
    usleep(20000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HasFilterArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_filter", 14) == 0 ||
        std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
      return true;
  return false;
}

// $ZELVO_E2E_ONLY "A,B": only tests whose full name contains A or B (the runs inside the
// avahi fixture); unset: all.
bool Selected(const std::string& name) {
  const char* only = std::getenv("ZELVO_E2E_ONLY");
  if (only == nullptr || *only == '\0') return true;
  std::string list = only;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start && name.find(list.substr(start, end - start)) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool direct = HasFilterArgument(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (direct) {
    if (std::getenv("ZELVO_E2E_CHILD") != nullptr) return RUN_ALL_TESTS();
    Isolation isolation("e2e" + std::to_string(getpid()));
    isolation.Apply();
    return RUN_ALL_TESTS();
  }
  if (if_nametoindex("veth0") == 0) {
    std::fprintf(stderr, "test_e2e: no veth pair; run it as scripts/netns-run.sh %s\n", argv[0]);
    return 1;
  }
  std::vector<std::string> names;
  auto* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
      if (name.find("DISABLED_") == std::string::npos && Selected(name)) names.push_back(name);
    }
  }
  std::vector<std::string> failed;
  for (size_t i = 0; i < names.size(); ++i) {
    std::fprintf(stdout, "[ e2e      ] %s\n", names[i].c_str());
    std::fflush(stdout);
    if (RunOne(argv[0], names[i], int(i)) != 0) failed.push_back(names[i]);
  }
  std::fprintf(stdout, "[ e2e      ] %zu tests, %zu failed\n", names.size(), failed.size());
  for (const std::string& name : failed) std::fprintf(stdout, "[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

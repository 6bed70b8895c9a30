// Runs each end-to-end test in a process of its own: the engine's process-wide state (instance
// table, opened count, phone registry) belongs to one host process for its whole life.
// With --gtest_filter (or inside such a child) the selected tests run here directly.
// Needs the veth pair of scripts/netns-run.sh:  scripts/netns-run.sh build/tests/test_e2e
// $ZELVO_E2E_DUMP=1 prints the engine's and the phones' event lines after each test;
// $ZELVO_E2E_SIMULATOR runs another phone_simulator binary (a sanitizer build, say).

#include <gtest/gtest.h>
#include <net/if.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Every test process gets objects, settings and devices of its own; returns the folders made.
std::vector<std::string> IsolateProcess() {
  std::string ns = "e2e" + std::to_string(getpid());
  setenv("ZELVO_OBJECT_NAMESPACE", ns.c_str(), 1);
  std::vector<std::string> made;
  for (const char* var : {"XDG_CONFIG_HOME", "ZELVO_DEVICE_DIR"}) {
    char dir[] = "/tmp/zelvo-e2e-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      setenv(var, dir, 1);
      made.push_back(dir);
    }
  }
  return made;
}

int RunOne(const char* self, const std::string& name) {
  std::string filter = "--gtest_filter=" + name;
  std::vector<char*> args = {const_cast<char*>(self), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool HasFilterArgument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_filter", 14) == 0 ||
        std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
      return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  bool direct = HasFilterArgument(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (direct) {
    auto folders = IsolateProcess();
    int rc = RUN_ALL_TESTS();
    std::error_code ignored;
    for (const std::string& f : folders) std::filesystem::remove_all(f, ignored);
    return rc;
  }
  if (if_nametoindex("veth1") == 0) {
    std::fprintf(stderr, "test_e2e: no veth pair; run it as scripts/netns-run.sh %s\n", argv[0]);
    return 1;
  }
  std::vector<std::string> names;
  auto* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      std::string name = std::string(suite->name()) + "." + suite->GetTestInfo(j)->name();
      if (name.find("DISABLED_") == std::string::npos) names.push_back(name);
    }
  }
  std::vector<std::string> failed;
  for (const std::string& name : names) {
    std::fprintf(stdout, "[ e2e      ] %s\n", name.c_str());
    std::fflush(stdout);
    if (RunOne(argv[0], name) != 0) failed.push_back(name);
  }
  std::fprintf(stdout, "[ e2e      ] %zu tests, %zu failed\n", names.size(), failed.size());
  for (const std::string& name : failed) std::fprintf(stdout, "[  FAILED  ] %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

// Named shared memory, events and mutexes across real processes (fork).
#include "platform/shared_objects.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "tests/support/test_environment.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// ThreadSanitizer keeps lock state per process, so a mutex locked in one process and seen in
// another looks like a misuse to it; these tests run in the other builds.
#define SKIP_IF_CROSS_PROCESS_LOCKS_UNTRACKED()                                   \
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot follow a mutex shared by processes"

class SharedObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::UsePrivateObjectNamespace("p"); }
  void TearDown() override {
    for (const char* n : {"Local\\mem", "Local\\event", "Global\\event", "Local\\mutex"}) {
      platform::RemoveSharedObject(n);
    }
  }
  // Runs `body` in a child process; returns its exit status.
  template <typename F>
  static pid_t Fork(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  }
  static int Join(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
};

TEST_F(SharedObjectsTest, NamesMapToPosixNames) {
  const std::string uid = std::to_string(getuid());
  struct Case {
    const char* ns;
    const char* windows;
    std::string posix;
  } cases[] = {
      {"", "Global\\242C35CFE1974E5AB3C65625F6B417DD", "/zelvo.242C35CFE1974E5AB3C65625F6B417DD"},
      {"", "Local\\877A906B2F5F43268C9E6D05A19783C9", "/zelvo.u" + uid + ".877A906B2F5F43268C9E6D05A19783C9"},
      {"t1", "Global\\ABC", "/zelvo.t1.ABC"},
      {"t1", "Local\\ABC", "/zelvo.u" + uid + ".t1.ABC"},
      {"a/b", "Global\\x/y", "/zelvo.a_b.x_y"},
  };
  for (const Case& c : cases) {
    setenv("ZELVO_OBJECT_NAMESPACE", c.ns, 1);
    EXPECT_EQ(platform::SharedObjectName(c.windows), c.posix);
  }
}

TEST_F(SharedObjectsTest, OpenExistingNeedsTheWholeSize) {
  int error = 0;
  EXPECT_EQ(platform::SharedMemory::OpenExisting("Local\\mem", 4096, &error), nullptr);
  EXPECT_EQ(error, ENOENT);

  bool created = false;
  auto made = platform::SharedMemory::Create("Local\\mem", 4096, &created);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(created);
  made->data()[4095] = 0x5A;
  EXPECT_EQ(platform::SharedMemory::OpenExisting("Local\\mem", 8192, &error), nullptr);
  EXPECT_EQ(error, EINVAL);
  auto opened = platform::SharedMemory::OpenExisting("Local\\mem", 4096);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->data()[4095], 0x5A);
  auto again = platform::SharedMemory::Create("Local\\mem", 4096, &created);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(again->data()[4095], 0x5A);
}

TEST_F(SharedObjectsTest, EventIsManualResetAcrossProcesses) {
  auto event = platform::NamedEvent::Create("Global\\event");
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->Wait(20));

  // The child waits on its own handle; the parent's Set wakes it.
  pid_t child = Fork([] {
    auto e = platform::NamedEvent::Create("Global\\event");
    return e && e->Wait(20000) ? 0 : 1;
  });
  platform::SleepMilliseconds(20);
  event->Set();
  EXPECT_EQ(Join(child), 0);
  EXPECT_TRUE(event->Wait(0)) << "stays set until reset";
  EXPECT_TRUE(event->IsSet());
  event->Reset();
  EXPECT_FALSE(event->Wait(20));
}

TEST_F(SharedObjectsTest, MutexHeldByADeadProcessIsTakenOver) {
  SKIP_IF_CROSS_PROCESS_LOCKS_UNTRACKED();
  auto mutex = platform::NamedMutex::Create("Local\\mutex");
  ASSERT_NE(mutex, nullptr);
  // One child dies holding it with the block still mapped (as a crash would leave it); one
  // drops its handle while holding it.
  pid_t crashed = Fork([] {
    auto m = platform::NamedMutex::Create("Local\\mutex");
    if (m && m->Lock(1000)) _exit(0);
    return 1;
  });
  ASSERT_EQ(Join(crashed), 0);
  EXPECT_TRUE(mutex->Lock(2000));
  mutex->Unlock();
  pid_t dropped = Fork([] {
    auto m = platform::NamedMutex::Create("Local\\mutex");
    return m && m->Lock(1000) ? 0 : 1;
  });
  ASSERT_EQ(Join(dropped), 0);
  EXPECT_TRUE(mutex->Lock(2000));
  mutex->Unlock();
  EXPECT_TRUE(mutex->Lock(100)) << "usable again after recovery";
  mutex->Unlock();
}

TEST_F(SharedObjectsTest, MutexTimesOutWhileALiveProcessHoldsIt) {
  SKIP_IF_CROSS_PROCESS_LOCKS_UNTRACKED();
  auto mutex = platform::NamedMutex::Create("Local\\mutex");
  ASSERT_NE(mutex, nullptr);
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = Fork([&] {
    auto m = platform::NamedMutex::Create("Local\\mutex");
    if (!m || !m->Lock(1000)) return 1;
    char c = 1;
    if (write(locked[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) return 2;
    m->Unlock();
    return 0;
  });
  char c;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  const double start = MonotonicSeconds();
  EXPECT_FALSE(mutex->Lock(150));
  EXPECT_GE(MonotonicSeconds() - start, 0.14);
  ASSERT_EQ(write(release[1], &c, 1), 1);
  EXPECT_TRUE(mutex->Lock(10000));
  mutex->Unlock();
  EXPECT_EQ(Join(child), 0);
  for (int fd : {locked[0], locked[1], release[0], release[1]}) close(fd);
}

// Several processes create the same mutex at once; all must end with one initialised mutex
// that excludes the others.
TEST_F(SharedObjectsTest, ConcurrentCreationGivesOneWorkingMutex) {
  SKIP_IF_CROSS_PROCESS_LOCKS_UNTRACKED();
  struct Shared {
    std::atomic<int> start;
    int counter;  // guarded by the named mutex only
  };
  void* raw = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  Shared* shared = new (raw) Shared{};
  constexpr int kProcesses = 6, kRounds = 2000;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(Fork([shared] {
      while (shared->start.load() == 0) {
      }
      auto m = platform::NamedMutex::Create("Local\\mutex");
      auto e = platform::NamedEvent::Create("Local\\event");
      if (!m || !e) return 1;
      for (int r = 0; r < kRounds; ++r) {
        if (!m->Lock(10000)) return 2;
        int v = shared->counter;
        shared->counter = v + 1;
        m->Unlock();
      }
      return 0;
    }));
  }
  shared->start.store(1);
  for (pid_t child : children) EXPECT_EQ(Join(child), 0);
  EXPECT_EQ(shared->counter, kProcesses * kRounds);
  munmap(raw, sizeof(Shared));
}

// A process that claimed a new mutex block and died before initialising it must not leave
// the name unusable. Block layout: u32 ready magic, i32 pid of the initialiser, mutex.
TEST_F(SharedObjectsTest, AbandonedInitialisationIsTakenOver) {
  pid_t dead = Fork([] { return 0; });
  Join(dead);
  auto raw = platform::SharedMemory::Create("Local\\mutex", 64);
  ASSERT_NE(raw, nullptr);
  reinterpret_cast<int32_t*>(raw->data())[1] = static_cast<int32_t>(dead);
  auto mutex = platform::NamedMutex::Create("Local\\mutex");
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(mutex->Lock(1000));
  mutex->Unlock();
}

}  // namespace

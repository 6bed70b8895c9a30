// Named file mappings, events and mutexes across two Windows processes.
#include "platform/shared_objects.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "tests/platform/win32/win_test_support.h"

namespace {

// Both processes build the real names from these constants and $ZELVO_OBJECT_NAMESPACE, which the
// child inherits with the environment. Local names belong to one session, Global ones to the whole
// machine.
const char* const kMemory = "Local\\zt-memory";
const char* const kEvent = "Global\\zt-event";
const char* const kMutex = "Local\\zt-mutex";
const char* const kReady = "Local\\zt-ready";
const char* const kRelease = "Local\\zt-release";
constexpr size_t kSize = 1 << 20;

// Roles of the second process.
int RunRole(const std::string& role) {
  if (role == "write-and-signal") {
    // Opened, not created, so the parent must have made the memory before it starts this role.
    auto memory = platform::SharedMemory::OpenExisting(kMemory, kSize);
    auto event = platform::NamedEvent::Create(kEvent);
    // Exit code 2 means that a role could not get its objects, and 3 below means an unknown role;
    // the parent sees either through child.Wait().
    if (!memory || !event) return 2;
    // Fills the last page, offsets 1044480 to 1048575, which also shows that the mapping reaches
    // its full size.
    std::memset(memory->data() + kSize - 4096, 0x5A, 4096);
    // Set only after the write, since the parent reads the memory once the event wakes it.
    event->Set();
    return 0;
  }
  if (role == "lock-and-die" || role == "lock-until-released") {
    auto mutex = platform::NamedMutex::Create(kMutex);
    auto ready = platform::NamedEvent::Create(kReady);
    auto release = platform::NamedEvent::Create(kRelease);
    if (!mutex || !ready || !release || !mutex->Lock(5000)) return 2;
    // Signalled with the lock already held, so a parent that has seen ready knows who owns the
    // mutex.
    ready->Set();
    if (role == "lock-and-die") ExitProcess(0);  // no unlock, no destructors
    // The limit keeps the child from lingering when the parent fails before it sets the event; the
    // mutex is unlocked in either case.
    release->Wait(20000);
    mutex->Unlock();
    return 0;
  }
  return 3;
}

// Runs during static initialisation, before main, and a child leaves through ExitProcess, so it
// never gets to the tests. "objects:" is 8 characters long, hence substr(8):
// "objects:lock-and-die" becomes "lock-and-die".
[[maybe_unused]] const bool kRoleRun = [] {
  const std::string role = win_test::ChildRole();
  if (!role.empty() && role.rfind("objects:", 0) == 0) ExitProcess(static_cast<UINT>(RunRole(role.substr(8))));
  return true;
}();

class SharedObjectsTest : public ::testing::Test {
 protected:
  win_test::ScopedObjectNamespace namespace_;
};

TEST_F(SharedObjectsTest, NamesKeepTheirWindowsFormInsideTheNamespace) {
  const std::string& n = namespace_.name();
  EXPECT_EQ(platform::SharedObjectName("Global\\242C35CFE1974E5AB3C65625F6B417DD"),
            "Global\\" + n + ".242C35CFE1974E5AB3C65625F6B417DD");
  EXPECT_EQ(platform::SharedObjectName("Local\\a\\b"), "Local\\" + n + ".a_b");
  EXPECT_EQ(platform::SharedObjectName("plain"), "Local\\" + n + ".plain");
  // _putenv_s with an empty value removes the variable, and names then pass through with no
  // namespace added.
  _putenv_s("ZELVO_OBJECT_NAMESPACE", "");
  EXPECT_EQ(platform::SharedObjectName("Global\\X"), "Global\\X");
}

TEST_F(SharedObjectsTest, OpenExistingNeedsTheObjectAndTheWholeSize) {
  int error = 0;
  EXPECT_EQ(platform::SharedMemory::OpenExisting(kMemory, kSize, &error), nullptr);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(platform::RemoveSharedObject(kMemory));

  bool created = false;
  auto made = platform::SharedMemory::Create(kMemory, kSize, &created);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(created);
  EXPECT_TRUE(platform::RemoveSharedObject(kMemory));  // exists while a handle does
  EXPECT_EQ(platform::SharedMemory::OpenExisting(kMemory, 2 * kSize, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
  // made still holds the object, so this opens the same one and created turns false:
  // RemoveSharedObject has not taken the name away.
  auto again = platform::SharedMemory::Create(kMemory, kSize, &created);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(created);
}

TEST_F(SharedObjectsTest, MemoryAndManualResetEventWorkAcrossProcesses) {
  auto memory = platform::SharedMemory::Create(kMemory, kSize);
  auto event = platform::NamedEvent::Create(kEvent);
  ASSERT_TRUE(memory && event);
  EXPECT_FALSE(event->IsSet());
  EXPECT_FALSE(event->Wait(10));

  win_test::ChildProcess child("objects:write-and-signal");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(event->Wait(20000));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(memory->data()[kSize - 1], 0x5A);
  // Offset 1044479 is the last byte before the child's block and keeps the zero of a new mapping.
  EXPECT_EQ(memory->data()[kSize - 4097], 0);
  EXPECT_TRUE(event->IsSet());  // manual reset: stays set for every waiter
  event->Reset();
  EXPECT_FALSE(event->IsSet());
}

TEST_F(SharedObjectsTest, MutexHeldByADeadProcessIsTakenOver) {
  // The parent's handle must exist before the child starts. Otherwise the mutex would vanish
  // together with the child, and the Lock below would only meet a new, free one.
  auto mutex = platform::NamedMutex::Create(kMutex);
  auto ready = platform::NamedEvent::Create(kReady);
  ASSERT_TRUE(mutex && ready);
  win_test::ChildProcess child("objects:lock-and-die");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(ready->Wait(20000));
  EXPECT_EQ(child.Wait(), 0);
  // Windows reports such a mutex as abandoned but still gives it to the waiter, so Lock has to
  // count that as success.
  EXPECT_TRUE(mutex->Lock(2000));
  mutex->Unlock();
}

TEST_F(SharedObjectsTest, MutexTimesOutWhileALiveProcessHoldsIt) {
  auto mutex = platform::NamedMutex::Create(kMutex);
  auto ready = platform::NamedEvent::Create(kReady);
  auto release = platform::NamedEvent::Create(kRelease);
  ASSERT_TRUE(mutex && ready && release);
  win_test::ChildProcess child("objects:lock-until-released");
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(ready->Wait(20000));
  EXPECT_FALSE(mutex->Lock(50));
  release->Set();
  // The child unlocks some time after release is set, so this call waits for it instead of
  // expecting the mutex at once.
  EXPECT_TRUE(mutex->Lock(20000));
  mutex->Unlock();
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(SharedObjectsTest, DestroyingAHeldMutexReleasesIt) {
  auto mutex = platform::NamedMutex::Create(kMutex);
  ASSERT_NE(mutex, nullptr);
  ASSERT_TRUE(mutex->Lock(1000));
  mutex.reset();
  auto ready = platform::NamedEvent::Create(kReady);
  auto release = platform::NamedEvent::Create(kRelease);
  // Set before the child exists. The event is manual-reset and this handle keeps it alive, so the
  // child still finds it set.
  release->Set();
  win_test::ChildProcess child("objects:lock-until-released");
  // The child sets ready only if it gets the mutex within 5 s, so this wait shows that the reset
  // above let it go.
  EXPECT_TRUE(ready->Wait(20000));
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace

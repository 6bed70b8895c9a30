// The small system queries: clock, thread name, version, prefaulted memory.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/os_version.h"
#include "platform/prefaulted_buffer.h"
#include "platform/thread_name.h"

namespace {

// The last reading of a test like this has no upper neighbour to compare with, so the order of the
// three clock readings matters: each later one may only be equal or larger.
TEST(BasicsTest, MonotonicClockAdvancesAcrossASleep) {
  const double before = platform::MonotonicSeconds();
  platform::SleepMilliseconds(20);
  const double after = platform::MonotonicSeconds();
  // The bound is below the 20 ms asked for, since a Windows sleep can end a little early by the
  // timer's granularity. The 5 s bound below leaves room for a busy machine.
  EXPECT_GE(after - before, 0.015);
  EXPECT_LT(after - before, 5.0);
  EXPECT_GE(platform::SystemClock().Now(), after);
}

TEST(BasicsTest, VersionIsReportedAsWindows) {
  platform::OsVersion version;
  ASSERT_TRUE(platform::QueryOsVersion(&version));
  EXPECT_TRUE(version.windows);
  // Major version 6 is Windows Vista, the oldest the test accepts.
  EXPECT_GE(version.major, 6u);
  EXPECT_GT(version.build, 0u);
}

TEST(BasicsTest, ThreadNameIsSetWhereTheSystemKeepsOne) {
  platform::NameCurrentThread("zelvo-test-thread");
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older systems lack this export, and a direct import would keep
  // the whole test program from loading there.
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get_description) GTEST_SKIP() << "this system keeps no thread names";
  PWSTR name = nullptr;
  ASSERT_TRUE(SUCCEEDED(get_description(GetCurrentThread(), &name)));
  EXPECT_STREQ(name, L"zelvo-test-thread");
  // GetThreadDescription allocates the string, and its caller must free it with LocalFree.
  LocalFree(name);
}

TEST(BasicsTest, PrefaultedBufferIsZeroedAndCommitted) {
  EXPECT_EQ(platform::PrefaultedBuffer::Allocate(0), nullptr);
  auto buffer = platform::PrefaultedBuffer::Allocate(7u << 20);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->size(), 7u << 20);
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery returns the number of bytes it filled in, so the full structure size means
  // success and 0 means failure.
  ASSERT_EQ(VirtualQuery(buffer->data(), &info, sizeof info), sizeof info);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
  EXPECT_EQ(buffer->data()[0], 0);
  EXPECT_EQ(buffer->data()[buffer->size() - 1], 0);
  buffer->data()[buffer->size() - 1] = 1;
}

}  // namespace

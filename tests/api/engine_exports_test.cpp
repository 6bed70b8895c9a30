// The exports of the real libengine.so, loaded with dlopen. Each test loads a fresh copy of the
// library so that its process-wide instance table starts empty.
#include <dlfcn.h>
#include <usbmuxd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <new>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/api/engine_api.h"
#include "engine/base/message_protocol.h"
#include "tests/core/camera_instance_fixture.h"
#include "tests/support/failing_allocation.h"
#include "tests/support/test_environment.h"

namespace {

struct Engine {
  decltype(&::EInitialize) EInitialize = nullptr;
  decltype(&::EUninitialize) EUninitialize = nullptr;
  decltype(&::EOpen) EOpen = nullptr;
  decltype(&::EAudioDisabled) EAudioDisabled = nullptr;
  decltype(&::SetIdleCallback) SetIdleCallback = nullptr;
  decltype(&::SetCallback) SetCallback = nullptr;
  decltype(&::ButtonEvent) ButtonEvent = nullptr;
  decltype(&::EFocus) EFocus = nullptr;
  decltype(&::EFocusDistance) EFocusDistance = nullptr;
  decltype(&::ESetActiveIdx) ESetActiveIdx = nullptr;
  decltype(&::ESetBlank) ESetBlank = nullptr;
  decltype(&::ESetVideoFormat) ESetVideoFormat = nullptr;
  decltype(&::ESelectPhone) ESelectPhone = nullptr;
  decltype(&::ERefresh) ERefresh = nullptr;
  decltype(&::ESetPasscode) ESetPasscode = nullptr;
  decltype(&::SetSize) SetSize = nullptr;
  decltype(&::SetAlpha) SetAlpha = nullptr;
  decltype(&::SetNumDesiredSamples) SetNumDesiredSamples = nullptr;
  decltype(&::SetAdapter) SetAdapter = nullptr;
  decltype(&::GetBackBufferNoRef) GetBackBufferNoRef = nullptr;
  decltype(&::Render) Render = nullptr;
  decltype(&::Destroy) Destroy = nullptr;
};

template <typename F>
void Resolve(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  EXPECT_NE(*out, nullptr) << name;
}

// A private copy of the library: its own instance table, phone registry and statics.
bool LoadFreshEngine(Engine* e) {
  static int copies = 0;
  const std::string path =
      "/tmp/zelvo-api-" + std::to_string(getpid()) + "-" + std::to_string(++copies) + ".so";
  {
    std::ifstream in(ZELVO_ENGINE_PATH, std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!in || !out) return false;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  unlink(path.c_str());
  if (lib == nullptr) {
    ADD_FAILURE() << dlerror();
    return false;
  }
  Resolve(lib, "EInitialize", &e->EInitialize);
  Resolve(lib, "EUninitialize", &e->EUninitialize);
  Resolve(lib, "EOpen", &e->EOpen);
  Resolve(lib, "EAudioDisabled", &e->EAudioDisabled);
  Resolve(lib, "SetIdleCallback", &e->SetIdleCallback);
  Resolve(lib, "SetCallback", &e->SetCallback);
  Resolve(lib, "ButtonEvent", &e->ButtonEvent);
  Resolve(lib, "EFocus", &e->EFocus);
  Resolve(lib, "EFocusDistance", &e->EFocusDistance);
  Resolve(lib, "ESetActiveIdx", &e->ESetActiveIdx);
  Resolve(lib, "ESetBlank", &e->ESetBlank);
  Resolve(lib, "ESetVideoFormat", &e->ESetVideoFormat);
  Resolve(lib, "ESelectPhone", &e->ESelectPhone);
  Resolve(lib, "ERefresh", &e->ERefresh);
  Resolve(lib, "ESetPasscode", &e->ESetPasscode);
  Resolve(lib, "SetSize", &e->SetSize);
  Resolve(lib, "SetAlpha", &e->SetAlpha);
  Resolve(lib, "SetNumDesiredSamples", &e->SetNumDesiredSamples);
  Resolve(lib, "SetAdapter", &e->SetAdapter);
  Resolve(lib, "GetBackBufferNoRef", &e->GetBackBufferNoRef);
  Resolve(lib, "Render", &e->Render);
  Resolve(lib, "Destroy", &e->Destroy);
  // Internal classes stay inside the library.
  EXPECT_EQ(dlsym(lib, "_ZN13InstanceTable7ProcessEv"), nullptr);
  EXPECT_EQ(dlsym(lib, "_Z17RecordDiagnosticRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi"),
            nullptr);
  return !::testing::Test::HasFailure();
}

std::mutex g_status_lock;
std::vector<std::pair<int, int>> g_statuses;

void RecordStatus(int index, int code) {
  std::lock_guard<std::mutex> hold(g_status_lock);
  g_statuses.emplace_back(index, code);
}

std::vector<std::pair<int, int>> Statuses() {
  std::lock_guard<std::mutex> hold(g_status_lock);
  return g_statuses;
}

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    citest::UsePrivateEnvironment();
    {
      std::lock_guard<std::mutex> hold(g_status_lock);
      g_statuses.clear();
    }
    ASSERT_TRUE(LoadFreshEngine(&e));
  }
  void TearDown() override {
    for (uint32_t i = 0; i < 4; ++i) e.EUninitialize(i);
  }
  Engine e;
};

using Statuses_t = std::vector<std::pair<int, int>>;

TEST_F(ExportsTest, OpensEachSlotOnceInOrder) {
  citest::TestChannel c0(0), c1(1), c2(2), c3(3);
  ASSERT_TRUE(c0.ok() && c1.ok() && c2.ok() && c3.ok());
  e.EInitialize(4, RecordStatus);
  EXPECT_EQ(e.EAudioDisabled(0), 0) << "not opened yet";
  for (int expected : {0, 1, 2, 3, -1}) EXPECT_EQ(e.EOpen(), expected);
  EXPECT_EQ(Statuses(), (Statuses_t{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));
  // Opened instances have no microphone yet.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(e.EAudioDisabled(i), 1);
  e.EUninitialize(1);
  EXPECT_EQ(e.EAudioDisabled(1), 1);
  EXPECT_EQ(e.EOpen(), -1) << "a destroyed slot is not opened again";
}

TEST_F(ExportsTest, FewerInstancesLeaveTheLastSlotsEmpty) {
  citest::TestChannel c0(0), c1(1);
  e.EInitialize(2, RecordStatus);
  EXPECT_EQ(e.EOpen(), 0);
  EXPECT_EQ(e.EOpen(), 1);
  EXPECT_EQ(e.EOpen(), -1);
  EXPECT_EQ(Statuses(), (Statuses_t{{0, 0}, {1, 0}}));
}

TEST_F(ExportsTest, AFailedOpenIsReportedAndStillUsesUpTheSlot) {
  e.EInitialize(2, RecordStatus);  // no channel and no camera device for any slot
  EXPECT_EQ(e.EOpen(), 0);
  EXPECT_EQ(e.EOpen(), 1);
  const auto statuses = Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].first, 0);
  EXPECT_LT(statuses[0].second, 0);
  EXPECT_EQ(statuses[1].first, 1);
  EXPECT_LT(statuses[1].second, 0);
  EXPECT_EQ(e.EOpen(), -1);
}

TEST_F(ExportsTest, BadIndexesAndEmptySlotsAreIgnored) {
  EXPECT_EQ(e.EOpen(), -1) << "nothing initialised";
  EXPECT_EQ(e.ESetPasscode(nullptr, "1234"), 0u) << "no instance 0";
  e.ERefresh();
  e.ESetBlank(1);
  e.ESetActiveIdx(0);

  e.EInitialize(1, nullptr);  // an empty status callback is never called
  for (uint32_t index : {1u, 3u, 4u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(e.EAudioDisabled(index), 1) << index;
    e.SetCallback(index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr);
    e.SetIdleCallback(index, nullptr);
    e.ButtonEvent(index, 4, 1);
    e.EFocus(index, 0.5f, 0.5f, 1);
    e.EFocusDistance(index, 1, 0.5f);
    e.ESetVideoFormat(index, 4);
    e.ESelectPhone(index, "1");
    e.EUninitialize(index);
  }
  e.ESetActiveIdx(-1);
  e.ESetActiveIdx(7);
  e.ESelectPhone(0, nullptr);
  EXPECT_EQ(e.EOpen(), 0);
  EXPECT_EQ(e.EOpen(), -1);
}

TEST_F(ExportsTest, PasscodeGivesTheHashWhileInstanceZeroExists) {
  e.EInitialize(1, RecordStatus);
  const uint8_t id[16] = {1, 2, 3, 4};
  EXPECT_EQ(e.ESetPasscode(id, "1234"), PasscodeHash("1234"));
  EXPECT_EQ(e.ESetPasscode(id, ""), 0xCBF29CE484222325ULL);
}

// The renderer is made by the first export that needs it; Render alone makes nothing and
// Destroy starts everything again from the initial values.
TEST_F(ExportsTest, PreviewSurfaceComesFromTheFirstExportAndDestroyStartsAfresh) {
  EXPECT_EQ(e.Render(), 0);
  e.Destroy();
  void* surface = nullptr;
  ASSERT_EQ(e.GetBackBufferNoRef(&surface), 0);
  ASSERT_NE(surface, nullptr);
  const auto* view = static_cast<const ZPreviewSurface*>(surface);
  EXPECT_EQ(view->width, 1024u);
  EXPECT_EQ(view->height, 1024u);
  EXPECT_EQ(view->format, 22u);
  EXPECT_EQ(view->pitch, 1024u * 4);
  EXPECT_EQ(view->bits[4 * 1024 * 1024 - 1], 0);  // readable to its last byte

  EXPECT_EQ(e.SetSize(320, 180), 0);
  EXPECT_EQ(e.SetAlpha(1), 0);
  EXPECT_EQ(e.SetNumDesiredSamples(0), 0);
  EXPECT_EQ(e.SetAdapter(10, 10), 0);
  ASSERT_EQ(e.GetBackBufferNoRef(&surface), 0);
  view = static_cast<const ZPreviewSurface*>(surface);
  EXPECT_EQ(view->width, 320u);
  EXPECT_EQ(view->format, 21u);
  EXPECT_EQ(e.Render(), 0);

  e.Destroy();
  EXPECT_EQ(e.Render(), 0);
  ASSERT_EQ(e.GetBackBufferNoRef(&surface), 0);
  view = static_cast<const ZPreviewSurface*>(surface);
  EXPECT_EQ(view->width, 1024u);
  EXPECT_EQ(view->format, 22u);
  e.Destroy();
}

// The names of the process's threads, for a failure message.
std::string ThreadNames() {
  std::string names;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names += name + " ";
    }
    closedir(tasks);
  }
  return names;
}

size_t CountThreads();

// The thread count once it has not changed for 300 ms (at most 5 s).
size_t SettledThreadCount() {
  size_t last = CountThreads();
  for (int stable = 0, i = 0; stable < 30 && i < 500; ++i) {
    usleep(10000);
    const size_t now = CountThreads();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// A joined thread may still be listed for a moment while the kernel finishes its exit: wait
// (up to 5 s) for the count to come down to `limit` before reading it.
size_t ThreadCount(size_t limit = SIZE_MAX) {
  for (int i = 0; i < 500 && CountThreads() > limit; ++i) usleep(10000);
  return CountThreads();
}

size_t CountThreads() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// Every allocation an export makes on the host's thread is failed in turn: no exception may
// leave the library, and an open that fails half-way leaves no thread of it running.
TEST_F(ExportsTest, NoExceptionLeavesAnExportAndAFailedOpenIsUndone) {
  citest::TestChannel c0(0), c1(1), c2(2), c3(3);
  ASSERT_TRUE(c0.ok() && c1.ok() && c2.ok() && c3.ok());

  test_support::FailEachAllocation([&](long k) {
    EXPECT_NO_THROW(e.EInitialize(4, RecordStatus)) << "allocation " << k << " of EInitialize fails";
  });

  int opened = 0;
  for (long k = 1;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of EOpen fails");
    if (opened == 4) {
      ASSERT_TRUE(LoadFreshEngine(&e));
      e.EInitialize(4, RecordStatus);
      opened = 0;
    }
    {
      std::lock_guard<std::mutex> hold(g_status_lock);
      g_statuses.clear();
    }
    // Slot 0's USB watchers run from EInitialize until slot 0 is destroyed, and the USB
    // multiplexer library starts its event thread a moment after they subscribe: the count to
    // come back to is the settled one just before this open.
    const size_t threads = SettledThreadCount();
    int slot = -2;
    t_allocations_left = k;
    EXPECT_NO_THROW(slot = e.EOpen());
    const bool hit = t_allocations_left == 0;
    t_allocations_left = 0;
    ASSERT_EQ(slot, opened);
    ++opened;
    const auto statuses = Statuses();
    ASSERT_EQ(statuses.size(), 1u);
    if (statuses[0].second != 0) {
      EXPECT_LE(ThreadCount(threads), threads) << "a failed open left threads: " << ThreadNames();
    }
    e.EUninitialize(static_cast<uint32_t>(slot));
    EXPECT_LE(ThreadCount(threads), threads);
    if (!hit) break;
  }

  test_support::FailEachAllocation([&](long k) {
    EXPECT_NO_THROW(e.ESelectPhone(3, "1")) << "allocation " << k << " of ESelectPhone fails";
  });
}

size_t InotifyDescriptors() {
  size_t count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(path.c_str(), target, sizeof target - 1) > 0 &&
          std::strcmp(target, "anon_inode:inotify") == 0) {
        ++count;
      }
    }
    closedir(fds);
  }
  return count;
}

// Each start of the engine subscribes to the multiplexer service's events, each end cancels
// that, and nothing of it may stay: waiting for the service's default socket, the library
// once left an inotify descriptor per cycle.
TEST_F(ExportsTest, InitialiseCyclesLeaveNoDescriptorBehind) {
  if (access("/var/run/usbmuxd", F_OK) == 0) GTEST_SKIP() << "a multiplexer service runs here";
  test_support::ScopedEnvironmentVariable default_socket{"USBMUXD_SOCKET_ADDRESS", nullptr};
  libusbmuxd_set_use_inotify(1);  // the library's own default, as in a host's process
  const size_t before = InotifyDescriptors();
  for (int i = 0; i < 5; ++i) {
    e.EInitialize(1, RecordStatus);
    e.EUninitialize(0);
  }
  EXPECT_EQ(InotifyDescriptors(), before);
}

// The preview exports make their renderer and its surfaces on first use: a failed allocation
// there is an error result, never an exception in the host.
TEST_F(ExportsTest, NoExceptionLeavesAPreviewExport) {
  const std::pair<const char*, std::function<ZHRESULT()>> calls[] = {
      {"SetSize", [&] { return e.SetSize(320, 240); }},
      {"SetAlpha", [&] { return e.SetAlpha(1); }},
      {"SetNumDesiredSamples", [&] { return e.SetNumDesiredSamples(4); }},
      {"SetAdapter", [&] { return e.SetAdapter(0, 0); }},
      {"GetBackBufferNoRef", [&] {
         void* surface = nullptr;
         return e.GetBackBufferNoRef(&surface);
       }},
      {"Render", [&] { return e.Render(); }},
      {"Destroy", [&] {
         e.Destroy();
         return Z_S_OK;
       }},
  };
  // Each export with no renderer, then with one already made.
  for (const auto& call : calls) {
    for (const bool made : {false, true}) {
      test_support::FailEachAllocation(
          [&] {
            e.Destroy();
            if (made) {
              EXPECT_EQ(e.SetSize(320, 240), Z_S_OK);
            }
          },
          [&](long k) {
            EXPECT_NO_THROW(call.second())
                << call.first << (made ? " on a renderer" : "") << ", allocation " << k << " fails";
          });
    }
  }
  e.Destroy();
}

}  // namespace

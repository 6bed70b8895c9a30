// The instance table and HostCameraInstance linked in directly, so that a test can stand in
// for the phone (a recording sending transport) and watch each host callback.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/api/button_payload.h"
#include "engine/api/instance_table.h"
#include "engine/discovery/network_discovery.h"
#include "engine/output/camera_output.h"
#include "tests/core/camera_instance_fixture.h"

namespace {

using citest::Id;
using citest::RecordingTransport;
using citest::WaitFor;

// Drives the instance table the way a host does and checks both directions: messages that leave
// for the phone through a recording transport, and callbacks that arrive in a shared record. The
// fixture points the global record at its own log, gives each test a fresh table and takes the
// instances down before the record goes away. Some tests call an instance's report methods
// straight from the test thread. Others open channels and control the worker through a manual
// clock or a gate inside a callback, so that queues and shutdown can be looked at in a known
// state.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Host callbacks are plain functions: they write into this record.
struct HostLog {
  // Held by each callback that writes here, since a host callback can come from an instance's
  // worker thread as well as from the test.
  std::mutex lock;
  std::vector<std::vector<int>> sizes;
  std::vector<std::string> lists;
  std::vector<std::pair<int, int>> statuses;
  std::string lookup_name;
  uint8_t lookup_id[16] = {};
};
// Points at the running test's log between SetUp and TearDown. The callbacks that record use it
// without a null check, so none of them may run outside that span.
HostLog* g_log = nullptr;

void OnVideoSize(int index, int w, int h) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->sizes.push_back({index, w, h});
}
// Joins the arguments with spaces, so a whole list compares as plain text: slot 1, position 0, id
// 3, "Pixel [WiFi]", active gives "1 0 3 Pixel [WiFi] 1".
void OnPhoneList(int index, int position, const char* id, const char* name, int active) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->lists.push_back(std::to_string(index) + " " + std::to_string(position) + " " + id + " " +
                         name + " " + std::to_string(active));
}
void OnStatus(int index, int code) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  g_log->statuses.emplace_back(index, code);
}
// The answer only has to differ from the 0 that an instance without this callback gives.
int OnFormatList(int, const char*) { return 6; }
uint64_t OnLookup(int, const uint8_t* id, const char* name) {
  std::lock_guard<std::mutex> hold(g_log->lock);
  std::memcpy(g_log->lookup_id, id, 16);
  g_log->lookup_name = name;
  return 77;
}

// Members are destroyed in reverse order, so the table goes first, then the clock its workers use,
// then the log its callbacks write to. Keep that order when adding members.
class HostSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    citest::UsePrivateEnvironment();
    PhoneRegistry::Get().Clear();
    g_log = &log;
  }
  void TearDown() override {
    // The clock is released first, so that no worker is still held in a delay when its instance is
    // taken down.
    clock.Release();
    // Covers all four slots, whether or not the test filled them.
    for (uint32_t i = 0; i < 4; ++i) table.Uninitialize(i);
    PhoneRegistry::Get().Clear();
    // Cleared only after the instances are gone, as a late callback would otherwise write through
    // null.
    g_log = nullptr;
  }

  HostLog log;
  test_support::ManualWorkerClock clock;  // for the workers of the instances a test opens
  InstanceTable table;
};

// Each row gives a code, the host's value and the expected payload bits. Codes 7 and 8 carry a
// float of value / 10000, so 25000 becomes 2.5, but -5 under code 7 becomes -1.0. Code 4 passes
// the integer on, so -7 becomes 0xFFFFFFF9 in two's complement. Code 11 sends 2 although the value
// is 99, and codes 2 and 10 send 0.
TEST_F(HostSideTest, ButtonEventSendsThePayloadOfItsCode) {
  RecordingTransport phone;
  table.Initialize(1, nullptr);
  table.At(0)->set_sending_transport(&phone);
  const struct {
    int code, value;
    bool sent;
    uint32_t payload;
  } cases[] = {
      {7, -5, true, FloatBits(-1.0f)},   {7, 25000, true, FloatBits(2.5f)},
      {7, 0, true, FloatBits(0.0f)},     {8, -25000, true, FloatBits(-2.5f)},
      {8, 5, true, FloatBits(0.0005f)},  {11, 99, true, 2},
      {4, -7, true, 0xFFFFFFF9u},        {14, 3, true, 3},
      {2, 5, true, 0},                   {10, 1, true, 0},
      {12, 1, false, 0},                 {1, 1, false, 0},
      {-1, 1, false, 0},
  };
  for (const auto& c : cases) {
    // Counting before and after the call shows whether this row sent anything, whatever earlier
    // rows left in the record.
    const size_t before = phone.sent().size();
    table.ButtonEvent(0, c.code, c.value);
    const auto sent = phone.sent();
    if (!c.sent) {
      EXPECT_EQ(sent.size(), before) << "code " << c.code;
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1) << "code " << c.code;
    const auto& m = sent.back();
    // Twelve bytes: a four-byte header, the code at offset 4 and the payload at offset 8.
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(msg::HeaderType(m.data()), msg::kButton);
    EXPECT_EQ(msg::ReadU32(&m[4]), static_cast<uint32_t>(c.code));
    EXPECT_EQ(msg::ReadU32(&m[8]), c.payload) << "code " << c.code << " value " << c.value;
  }
  // The transport is a local that dies before TearDown runs, so the instance must let go of it
  // here.
  table.At(0)->set_sending_transport(nullptr);
  table.ButtonEvent(0, 4, 1);  // no phone: dropped
  // Ten rows of the table are marked as sent, so the event without a phone added nothing.
  EXPECT_EQ(phone.sent().size(), 10u);
}

TEST_F(HostSideTest, FocusMessagesCarryTheirFields) {
  RecordingTransport phone;
  table.Initialize(1, nullptr);
  table.At(0)->set_sending_transport(&phone);
  // 0x1FF is wider than a byte and goes out as 0xFF. The coordinates are exact in binary, which is
  // why the floats can be compared for equality.
  table.Focus(0, 0.25f, 0.75f, 0x1FF);
  table.FocusDistance(0, 3, 1.5f);
  const auto sent = phone.sent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].size(), 16u);
  EXPECT_EQ(msg::HeaderType(sent[0].data()), msg::kFocus);
  EXPECT_EQ(msg::ReadF32(&sent[0][4]), 0.25f);
  EXPECT_EQ(msg::ReadF32(&sent[0][8]), 0.75f);
  EXPECT_EQ(msg::ReadU32(&sent[0][12]), 0xFFu);
  ASSERT_EQ(sent[1].size(), 12u);
  EXPECT_EQ(msg::HeaderType(sent[1].data()), msg::kFocusDistance);
  EXPECT_EQ(msg::ReadU32(&sent[1][4]), 3u);
  EXPECT_EQ(msg::ReadF32(&sent[1][8]), 1.5f);
  table.At(0)->set_sending_transport(nullptr);
}

TEST_F(HostSideTest, VideoSizeIsReportedOnlyWhenItChanges) {
  table.Initialize(1, nullptr);
  HostCameraInstance* instance = table.At(0);
  instance->ReportVideoSize(1280, 720);  // no callback: skipped, and not remembered
  HostCameraInstance::Callbacks callbacks;
  callbacks.video_size = OnVideoSize;
  table.SetCallbacks(0, callbacks);
  // Had the report without a callback been remembered, this one would count as unchanged and the
  // first entry would be missing.
  instance->ReportVideoSize(1280, 720);
  instance->ReportVideoSize(1280, 720);
  instance->ReportVideoSize(640, 360);
  // Only the last reported size counts: going back to 1280x720 after 640x360 is a change and is
  // reported again.
  instance->ReportVideoSize(1280, 720);
  EXPECT_EQ(log.sizes, (std::vector<std::vector<int>>{{0, 1280, 720}, {0, 640, 360}, {0, 1280, 720}}));
}

TEST_F(HostSideTest, EmptyCallbacksAreSkippedAndAnswerZero) {
  // Slot 1 is used so that the index in the recorded lines differs from a default of 0.
  table.Initialize(2, nullptr);
  HostCameraInstance* instance = table.At(1);
  citest::AddPhone(Id(3), "Pixel", sockaddr_in{});
  EXPECT_EQ(instance->ReportFormatList("Automatic"), 0);
  EXPECT_EQ(instance->LookupPasscodeHash(Id(3)), 0u);
  instance->ReportPhoneList({{"3", "Pixel", true}});
  instance->ReportStatus(Id(3), kPhoneStreaming);  // no status callback either
  EXPECT_TRUE(log.lists.empty());

  HostCameraInstance::Callbacks callbacks;
  callbacks.phone_list = OnPhoneList;
  callbacks.format_list = OnFormatList;
  table.SetCallbacks(1, callbacks);
  table.SetPasscodeLookup(1, OnLookup);
  EXPECT_EQ(instance->ReportFormatList("Automatic"), 6);
  EXPECT_EQ(instance->LookupPasscodeHash(Id(3)), 77u);
  // The call passed only the id, so the name must come from the registered phone.
  EXPECT_EQ(log.lookup_name, "Pixel");
  EXPECT_EQ(std::memcmp(log.lookup_id, Id(3).bytes, 16), 0);
  instance->ReportPhoneList({{"3", "Pixel [WiFi]", true}, {"-1", "Other", false}});
  EXPECT_EQ(log.lists, (std::vector<std::string>{"1 0 3 Pixel [WiFi] 1", "1 1 -1 Other 0"}));
}

TEST_F(HostSideTest, StatusGoesToTheProcessCallbackWithTheSlot) {
  table.Initialize(3, OnStatus);
  // The phone was never added to the registry, yet its status is reported. The callback gets the
  // slot and the code, here 2 and 4, but not the phone's id.
  table.At(2)->ReportStatus(Id(1), kPhonePasscodeRequired);
  EXPECT_EQ(log.statuses, (std::vector<std::pair<int, int>>{{2, 4}}));
}

TEST_F(HostSideTest, MoreThanFourInstancesAreReportedAsAskedButFourExist) {
  table.Initialize(6, nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_NE(table.At(i), nullptr);
    EXPECT_EQ(table.At(i)->instance_count(), 6);
  }
  EXPECT_EQ(table.At(4), nullptr);
}

TEST_F(HostSideTest, ActiveIndexAndBlankReachTheOpenedInstances) {
  table.Initialize(4, nullptr);
  table.Open();  // no channels here: the opens fail, but the slots count as opened
  table.Open();
  // Every flag starts out true, so that a cleared one can be told from one left alone.
  for (uint32_t i = 0; i < 4; ++i) table.At(i)->set_preview_flag(true);
  // No slot has index 7, so both opened instances lose the flag and none gains it.
  table.SetActiveIdx(7);
  EXPECT_FALSE(table.At(0)->preview_flag());
  EXPECT_FALSE(table.At(1)->preview_flag());
  EXPECT_TRUE(table.At(3)->preview_flag()) << "never opened: left alone";
  table.SetActiveIdx(1);
  EXPECT_FALSE(table.At(0)->preview_flag());
  EXPECT_TRUE(table.At(1)->preview_flag());

  table.SetBlank(1);
  EXPECT_TRUE(table.At(0)->output()->blank);
  EXPECT_TRUE(table.At(1)->output()->blank);
  // Slot 2 was never opened and has no output, so SetBlank has to pass over it.
  EXPECT_EQ(table.At(2)->output(), nullptr);
  table.SetBlank(0);
  EXPECT_FALSE(table.At(1)->output()->blank);
}

TEST_F(HostSideTest, RefreshSelectAndPasscodeReachTheirInstances) {
  // Both channels must exist before Open is called, and stay until the test ends.
  citest::TestChannel channel0(0), channel1(1);
  ASSERT_TRUE(channel0.ok() && channel1.ok());
  table.Initialize(2, nullptr);
  for (uint32_t i = 0; i < 2; ++i) {
    // Set before Open, which starts the worker that is to wait on this clock.
    table.At(i)->set_clock(&clock);  // held in the start-up delay: the queue stays as it is
    ASSERT_EQ(table.Open(), static_cast<int>(i));
  }
  table.Refresh();
  ASSERT_NE(table.At(0)->network_discovery(), nullptr);
  EXPECT_EQ(table.At(0)->network_discovery()->restart_budget(), 10);

  citest::AddPhone(Id(42), "Pixel", sockaddr_in{});
  table.SelectPhone(1, "42");
  const auto events = table.At(1)->PendingEventsForTesting();
  // The selection is the only event in the queue, and the text "42" has become the id of the
  // registered phone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EngineEvent::kSelectPhone);
  EXPECT_EQ(events[0].phone_id, Id(42));

  {
    PhoneRegistry& registry = PhoneRegistry::Get();
    // FindLocked expects the caller to hold the registry lock. The block ends before SetPasscode,
    // because std::mutex is not recursive and must not be locked twice by one thread.
    std::lock_guard<std::mutex> hold(registry.lock());
    registry.FindLocked(Id(42))->state = kPhonePasscodeRequired;
  }
  EXPECT_EQ(table.SetPasscode(Id(42).bytes, "1234"), PasscodeHash("1234"));
  EXPECT_EQ(PhoneRegistry::Get().GetPhoneState(Id(42)), kPhoneIdle);
}

// The worker is held inside a host callback while the instance is destroyed: the callbacks
// must already be empty by then, and nothing may be called after the held one.
std::mutex g_gate_lock;
// Signals both ways: the worker announces that it has entered the callback, then waits here until
// the test lets it go. Both flags are guarded by g_gate_lock.
std::condition_variable g_gate;
bool g_entered = false;
bool g_released = false;
// Atomic because the worker counts before it takes the gate lock.
std::atomic<int> g_list_calls{0};

void HeldPhoneList(int, int, const char*, const char*, int) {
  ++g_list_calls;
  std::unique_lock<std::mutex> hold(g_gate_lock);
  g_entered = true;
  g_gate.notify_all();
  // The predicate keeps a spurious wake-up from ending the wait. After the release a further call
  // would pass straight through, but would still be counted.
  g_gate.wait(hold, [] { return g_released; });
}

TEST_F(HostSideTest, DestructionEmptiesTheCallbacksBeforeStopping) {
  citest::TestChannel channel(0);
  ASSERT_TRUE(channel.ok());
  table.Initialize(1, nullptr);
  HostCameraInstance* instance = table.At(0);
  clock.Release();  // the worker runs freely
  instance->set_clock(&clock);
  HostCameraInstance::Callbacks callbacks;
  callbacks.phone_list = HeldPhoneList;
  table.SetCallbacks(0, callbacks);
  citest::AddPhone(Id(1), "Pixel", sockaddr_in{});
  instance->set_current_phone(Id(1));
  ASSERT_EQ(table.Open(), 0);
  instance->PushEvent(citest::Refresh(0.0));
  {
    std::unique_lock<std::mutex> hold(g_gate_lock);
    // Destruction may start only once the worker is inside the callback. The time limit turns a
    // missing call into a failure instead of a hang.
    ASSERT_TRUE(g_gate.wait_for(hold, std::chrono::seconds(10), [] { return g_entered; }));
  }

  // Needs its own thread: Uninitialize cannot finish while the worker is held, and it is the test
  // thread that releases the worker.
  std::thread host([&] { table.Uninitialize(0); });
  // The worker is still inside the callback, so the instance is still alive here.
  const bool emptied = WaitFor([&] { return !instance->has_callbacks(); }, 5.0);
  // Queued while the first call is still held. If the worker handled it with a callback still set,
  // the count would reach 2.
  instance->PushEvent(citest::Refresh(0.0));
  {
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_released = true;
  }
  g_gate.notify_all();
  // The checks wait until after the join, when the count is final. Returning earlier would destroy
  // a joinable thread, which ends the process.
  host.join();
  EXPECT_TRUE(emptied);
  EXPECT_EQ(g_list_calls, 1);
  EXPECT_EQ(table.At(0), nullptr);
}

}  // namespace

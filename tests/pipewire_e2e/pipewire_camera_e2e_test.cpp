// The phone as a desktop camera, on real parts: phone_simulator -> engine (reference_host) ->
// channel -> pipewire_camera -> PipeWire -> gst-launch-1.0 pipewiresrc. The consumer's format
// reaches the phone as a FormatRequest, its presence as the phone's in-use value, and its
// pictures show the simulator's quadrant colours. Runs under scripts/netns-run.sh and
// scripts/pipewire-session.sh (see tests.cmake); skips without a PipeWire of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/output/channel_layout.h"
#include "platform/shared_objects.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/line_log.h"
#include "tests/support/test_environment.h"
#include "tools/phone_simulator/test_picture.h"

namespace {

using e2e::ChildProcess;
using e2e::Event;
using e2e::LineLog;
using std::chrono::milliseconds;

// Generous: the machine is shared and discovery reads each socket with a 500 ms time-out.
constexpr milliseconds kTimeout{30000};
// Encoding, scaling and two colour conversions move colours a little; wrong quadrants, swapped
// channels or a foreign picture move them a lot.
constexpr int kTolerance = 45;

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t colon = dirs.find(':', at);
    std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return "";
}

// Processes still parented to this one (with it as the subreaper, orphans of its helpers come
// here too), as "pid name"; zombies are reaped and not listed.
std::vector<std::string> LiveChildren() {
  std::vector<std::string> live;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      const size_t open = text.find('(');
      if (close == std::string::npos || open == std::string::npos) continue;  // gone meanwhile
      if (close + 2 < text.size() && text[close + 2] == 'Z') {
        waitpid(pid, nullptr, WNOHANG);
        continue;
      }
      live.push_back(std::to_string(pid) + " " + text.substr(open + 1, close - open - 1));
    }
  }
  return live;
}

// One helper process and a cursor into its lines.
struct Helper {
  std::unique_ptr<ChildProcess> process;
  size_t cursor = 0;
  LineLog& log() { return process->log(); }
};

class PipeWireCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || !std::filesystem::exists(std::string(runtime) + "/pipewire-0") ||
        std::getenv("ZELVO_PW_RESTART") == nullptr)
      GTEST_SKIP() << "no private PipeWire: run under scripts/pipewire-session.sh";
    gst_ = FindProgram("gst-launch-1.0");
    if (gst_.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    test_support::UsePrivateObjectNamespace("pw");
    ASSERT_TRUE(settings_.ok() && devices_.ok() && frames_.ok());
    // The engine runs "adb" from PATH: it must be the stand-in, or the machine's adb server
    // is started and outlives the test.
    ASSERT_EQ(FindProgram("adb"), std::string(ZELVO_FAKE_ADB_DIR) + "/adb");
    // Whatever a helper leaves running (a daemon it forks) becomes this process's child, so
    // TearDown sees it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void TearDown() override {
    if (::testing::Test::HasFailure()) {
      for (auto* h : {&camera_, &phone_, &host_})
        if (h->process) std::printf("--- log:\n%s", h->log().Dump().c_str());
    }
    consumer_.reset();
    host_.process.reset();
    camera_.process.reset();
    phone_.process.reset();
    platform::RemoveSharedObject(channel::kChannelNames[0]);
    platform::RemoveSharedObject(channel::kFrameEventNames[0]);
    platform::RemoveSharedObject(channel::kFormatLockNames[0]);
    ExpectNothingLeftRunning();
  }

  // Every helper has been stopped: nothing it started may still run. A leftover gets a moment
  // to finish exiting, then is reported and killed. The session's own daemons, which a PipeWire
  // restart from here makes our children too, are the session script's to stop.
  static void ExpectNothingLeftRunning() {
    auto leftovers = [] {
      std::vector<std::string> live = LiveChildren();
      const char* pid_file = std::getenv("ZELVO_PW_PID");
      if (pid_file == nullptr) return live;
      const std::filesystem::path pw_pid = pid_file;
      for (const auto& file : {pw_pid, pw_pid.parent_path() / "wireplumber.pid"}) {
        std::ifstream in(file);
        std::string pid;
        if (!(in >> pid)) continue;
        std::erase_if(live, [&](const std::string& c) { return c.rfind(pid + " ", 0) == 0; });
      }
      return live;
    };
    std::vector<std::string> live = leftovers();
    for (int i = 0; i < 40 && !live.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      live = leftovers();
    }
    for (const std::string& child : live) {
      ADD_FAILURE() << "left running: " << child;
      const pid_t pid = std::atoi(child.c_str());
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  std::string Expect(Helper& h, const e2e::LinePredicate& match, const std::string& what) {
    auto line = h.log().Wait(match, kTimeout, &h.cursor);
    if (!line) {
      ADD_FAILURE() << "no " << what << "; lines:\n" << h.log().Dump();
      return "";
    }
    return *line;
  }

  // Whether PipeWire lists the camera's node, asked until it does or 10 s have passed.
  static bool NodeListed() {
    for (int i = 0; i < 200; ++i) {
      if (std::system("pw-cli ls Node 2>/dev/null | grep -q 'Zelvo Camera'") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Both lines, in either order, after the phone's cursor; the cursor moves past both.
  void ExpectPhoneLines(const e2e::LinePredicate& a, const std::string& what_a,
                        const e2e::LinePredicate& b, const std::string& what_b) {
    const size_t from = phone_.cursor;
    Expect(phone_, a, what_a);
    const size_t after_a = phone_.cursor;
    phone_.cursor = from;
    Expect(phone_, b, what_b);
    phone_.cursor = std::max(phone_.cursor, after_a);
  }

  void Start(Helper* h, const std::vector<std::string>& argv) {
    std::string error;
    h->process = ChildProcess::Start(argv, &error);
    ASSERT_TRUE(h->process) << error;
    h->cursor = 0;
  }

  void StartCamera() {
    ASSERT_NO_FATAL_FAILURE(Start(&camera_, {ZELVO_PIPEWIRE_CAMERA, "--slots", "0"}));
    ASSERT_FALSE(Expect(camera_, Event("connected"), "PipeWire connection").empty());
  }
  // SIGTERM; the camera withdraws its node and exits 0.
  void StopCamera() {
    camera_.process->Signal(SIGTERM);
    EXPECT_EQ(camera_.process->WaitExit(milliseconds(10000)), 0);
    camera_.process.reset();
  }

  void StartPhone() {
    ASSERT_NO_FATAL_FAILURE(Start(&phone_, {ZELVO_SIMULATOR_PATH, "--iface", "veth1", "--name",
                                            "DeskPhone", "--picture", "test", "--formats",
                                            "640x360@30,640x480@30,1280x720@30"}));
    ASSERT_FALSE(Expect(phone_, Event("ready"), "simulator start").empty());
  }

  void StartHost() {
    ASSERT_NO_FATAL_FAILURE(
        Start(&host_, {ZELVO_REFERENCE_HOST, "--engine", ZELVO_ENGINE_PATH, "--instances", "1"}));
    ASSERT_FALSE(Expect(host_, [](const std::string& l) { return l == "status 0 0"; },
                        "open of slot 0 on the channel")
                     .empty());
  }
  void StopHost() {
    host_.process->Send("quit");
    EXPECT_EQ(host_.process->WaitExit(milliseconds(15000)), 0);
    host_.process.reset();
  }

  // A desktop app: pipewiresrc on "Zelvo Camera" asking for YUY2 at this size, every picture
  // converted to RGB and kept as a file (the last few).
  void StartConsumer(int width, int height) {
    consumer_ = StartApp(width, height, &consumer_dir_);
    ASSERT_TRUE(consumer_);
  }
  // Another app of that kind, writing into a folder of its own (*dir); nullptr on failure.
  std::unique_ptr<ChildProcess> StartApp(int width, int height, std::filesystem::path* dir) {
    *dir = frames_.path() / (std::to_string(width) + "x" + std::to_string(height) + "_" +
                             std::to_string(consumers_++));
    std::filesystem::create_directories(*dir);
    const std::string caps = "video/x-raw,format=YUY2,width=" + std::to_string(width) +
                             ",height=" + std::to_string(height);
    std::string error;
    auto app = ChildProcess::Start(
        {gst_, "-q", "-e", "pipewiresrc", "target-object=Zelvo Camera", "!", caps, "!",
         "videoconvert", "!", "video/x-raw,format=RGB", "!", "multifilesink",
         "location=" + (*dir / "f%06d.rgb").string(), "max-files=4"},
        &error);
    EXPECT_TRUE(app) << error;
    return app;
  }
  void StopConsumer() {
    consumer_->Signal(SIGINT);
    if (consumer_->WaitExit(milliseconds(5000)) == -1) consumer_->Signal(SIGKILL);
    consumer_.reset();
  }

  // Highest picture number the consumer has written, or -1.
  int NewestFrameNumber() const { return NewestFrameNumber(consumer_dir_); }
  static int NewestFrameNumber(const std::filesystem::path& dir) {
    int newest = -1;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(dir, ignored)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name[0] == 'f') newest = std::max(newest, std::atoi(name.c_str() + 1));
    }
    return newest;
  }
  // Waits until the consumer has written `count` more pictures than `after`.
  bool WaitFrames(int after, int count) { return WaitFrames(consumer_dir_, after, count, kTimeout); }
  static bool WaitFrames(const std::filesystem::path& dir, int after, int count,
                         milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (NewestFrameNumber(dir) >= after + count) return true;
      usleep(50000);
    }
    return false;
  }

  // The newest whole RGB picture of a stopped consumer shows the test picture.
  void ExpectTestPicture(int width, int height) {
    const int n = NewestFrameNumber();
    ASSERT_GE(n, 0) << "the consumer wrote no picture";
    char name[32];
    std::snprintf(name, sizeof name, "f%06d.rgb", n);
    std::ifstream in(consumer_dir_ / name, std::ios::binary);
    std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rgb.size(), size_t(width) * height * 3) << "picture " << name;
    for (int q = 0; q < 4; ++q) {
      const int cx = int(sim::ProbeX(q) * width), cy = int(sim::ProbeY(q) * height);
      long sum[3] = {0, 0, 0};
      int count = 0;
      for (int y = cy - 2; y <= cy + 2; ++y)
        for (int x = cx - 2; x <= cx + 2; ++x, ++count)
          for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t(y) * width + x) * 3 + c];
      const sim::Rgb want = sim::kQuadrantColours[q];
      const int got[3] = {int(sum[0] / count), int(sum[1] / count), int(sum[2] / count)};
      EXPECT_NEAR(got[0], want.r, kTolerance) << "quadrant " << q << " red";
      EXPECT_NEAR(got[1], want.g, kTolerance) << "quadrant " << q << " green";
      EXPECT_NEAR(got[2], want.b, kTolerance) << "quadrant " << q << " blue";
    }
  }

  // What a consumer changes besides getting pictures: kNodeFormat, the node fixes the format
  // now (else it still holds it from an earlier consumer: PipeWire keeps a format while the
  // idle node is not suspended); kPhoneRequest, the phone also hears "in use" and the size.
  enum Changes { kPicturesOnly, kNodeFormat, kPhoneRequest };

  // A consumer at this size gets the phone's pictures.
  void ConsumeAndCheck(int width, int height, Changes changes) {
    ASSERT_NO_FATAL_FAILURE(StartConsumer(width, height));
    const std::string w = std::to_string(width), h = std::to_string(height);
    if (changes != kPicturesOnly) {
      ASSERT_FALSE(Expect(camera_, Event("format", {{"width", w}, {"height", h}}),
                          "fixed consumer format " + w + "x" + h)
                       .empty());
    }
    Expect(camera_, Event("streaming", {{"on", "1"}}), "streaming consumer state");
    if (changes == kPhoneRequest) {
      ExpectPhoneLines(Event("InstanceInfo", {{"inuse", "2"}}), "in-use report to the phone",
                       Event("FormatRequest", {{"width", w}, {"height", h}}),
                       "FormatRequest " + w + "x" + h + " at the phone");
    }
    // Pictures from after the request: the engine has switched by then.
    EXPECT_TRUE(WaitFrames(NewestFrameNumber(), 10)) << "the consumer received too few pictures";
    StopConsumer();
    Expect(camera_, Event("streaming", {{"on", "0"}}), "not-streaming consumer state");
    ExpectTestPicture(width, height);
  }

  static bool ChannelExists() {
    return platform::SharedMemory::OpenExisting(channel::kChannelNames[0], 4) != nullptr;
  }

  test_support::ScopedFolderVariable settings_{"XDG_CONFIG_HOME", "zelvo-pw-e2e"};
  test_support::ScopedFolderVariable devices_{"ZELVO_DEVICE_DIR", "zelvo-pw-e2e"};
  test_support::TempFolder frames_{"zelvo-pw-frames"};
  std::string gst_;
  Helper camera_, phone_, host_;
  std::unique_ptr<ChildProcess> consumer_;
  std::filesystem::path consumer_dir_;
  int consumers_ = 0;
};

TEST_F(PipeWireCameraTest, ConsumerFormatsReachThePhoneAndItsPicturesTheConsumer) {
  ASSERT_NO_FATAL_FAILURE(StartCamera());
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Nobody watches yet: the phone hears "not in use" (before or after its stream starts).
  ExpectPhoneLines(Event("stream-start"), "stream start", Event("InstanceInfo", {{"inuse", "1"}}),
                   "not-in-use report to the phone");

  ASSERT_NO_FATAL_FAILURE(ConsumeAndCheck(640, 480, kPhoneRequest));
  // Not in use, the engine goes back to its idle size; then another app, another size,
  // nothing restarted.
  ExpectPhoneLines(Event("InstanceInfo", {{"inuse", "1"}}), "not in use once the consumer left",
                   Event("FormatRequest", {{"width", "640"}, {"height", "360"}}),
                   "idle FormatRequest 640x360");
  ASSERT_NO_FATAL_FAILURE(ConsumeAndCheck(1280, 720, kPhoneRequest));
}

TEST_F(PipeWireCameraTest, SurvivesPipeWireRestartsAndSourceAndEngineComingBack) {
  // The engine first: it needs a channel, so the camera comes up and the host opens after it;
  // the engine then outlives a camera restart.
  ASSERT_NO_FATAL_FAILURE(StartCamera());
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_FALSE(Expect(phone_, Event("stream-start"), "stream start").empty());

  // PipeWire restarts: the node comes back on the new daemon.
  ASSERT_EQ(std::system(std::getenv("ZELVO_PW_RESTART")), 0) << "PipeWire did not restart";
  ASSERT_FALSE(Expect(camera_, Event("disconnected"), "loss of PipeWire").empty());
  ASSERT_FALSE(Expect(camera_, Event("connected"), "reconnection").empty());
  // The camera may first reach the stopping daemon and lose it again; only the new daemon runs
  // once the restart returned, so the node listed there is the one a consumer will meet.
  ASSERT_TRUE(NodeListed()) << "the camera's node is not on the restarted PipeWire";
  ASSERT_NO_FATAL_FAILURE(ConsumeAndCheck(640, 480, kPhoneRequest));

  // The camera stops while the engine is attached: the channel stays, the next camera reuses
  // it and the engine's pictures flow again without reopening.
  StopCamera();
  EXPECT_TRUE(ChannelExists()) << "channel removed under an attached engine";
  ASSERT_NO_FATAL_FAILURE(Start(&camera_, {ZELVO_PIPEWIRE_CAMERA, "--slots", "0"}));
  EXPECT_FALSE(Expect(camera_, Event("channel", {{"reused", "1"}}), "reused channel").empty());
  ASSERT_FALSE(Expect(camera_, Event("connected"), "PipeWire connection").empty());
  // The engine may not have seen the short gap, so the phone need not hear anything new.
  ASSERT_NO_FATAL_FAILURE(ConsumeAndCheck(640, 480, kNodeFormat));

  // The engine goes away and comes back.
  StopHost();
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Until the phone streams again the consumer would see the placeholder.
  ASSERT_FALSE(Expect(host_, [](const std::string& l) { return l == "status 0 3"; },
                      "Streaming on the new engine")
                   .empty());
  ASSERT_NO_FATAL_FAILURE(ConsumeAndCheck(640, 480, kPicturesOnly));

  // With no engine attached, stopping the camera removes the channel.
  StopHost();
  StopCamera();
  EXPECT_FALSE(ChannelExists());
}

// Desktop apps that crash (SIGKILL) while watching cost nothing beyond themselves: after twenty
// of them, one after another, an app watching all along and a new app are served at the rate
// the watcher had before the first crash. (PipeWire never hands back the buffers a dead app
// held; without the camera taking them back, the node starved after a few crashes.)
TEST_F(PipeWireCameraTest, CrashedAppsCostNothingBeyondThemselves) {
  ASSERT_NO_FATAL_FAILURE(StartCamera());
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  ASSERT_NO_FATAL_FAILURE(StartHost());
  std::filesystem::path watcher_dir;
  auto watcher = StartApp(1280, 720, &watcher_dir);
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(WaitFrames(watcher_dir, -1, 10, kTimeout)) << "the watching app gets no pictures";
  // Pictures per second an app gets over 3 s.
  auto rate = [](const std::filesystem::path& dir) {
    const int from = NewestFrameNumber(dir);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return (NewestFrameNumber(dir) - from) / 3.0;
  };
  const double before = rate(watcher_dir);
  ASSERT_GT(before, 5.0) << "too slow to tell anything";

  for (int crash = 0; crash < 20; ++crash) {
    std::filesystem::path dir;
    auto app = StartApp(1280, 720, &dir);
    ASSERT_TRUE(app);
    // It holds buffers once it receives pictures; it dies about a second after it started.
    WaitFrames(dir, -1, 1, milliseconds(5000));
    std::this_thread::sleep_for(milliseconds(300));
    app->Signal(SIGKILL);
  }
  const double watcher_after = rate(watcher_dir);
  std::filesystem::path fresh_dir;
  auto fresh = StartApp(1280, 720, &fresh_dir);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(WaitFrames(fresh_dir, -1, 1, milliseconds(10000))) << "a new app gets no pictures";
  const double fresh_rate = rate(fresh_dir);
  std::printf("pictures per second: watcher %.1f before the crashes, %.1f after; new app %.1f\n",
              before, watcher_after, fresh_rate);
  // A loaded machine moves the rates a little; lost buffers take them to nothing.
  EXPECT_GE(watcher_after, before * 0.7);
  EXPECT_GE(fresh_rate, before * 0.7);

  // An app that insists on another size while others watch is refused at once (PipeWire keeps
  // the fixed format; GStreamer reports "not-negotiated" on stderr), and the others go on.
  std::filesystem::path other_dir;
  auto other = StartApp(640, 480, &other_dir);
  ASSERT_TRUE(other);
  const int status = other->WaitExit(milliseconds(15000));
  EXPECT_NE(status, -1) << "an app asking for another size waits instead of failing";
  EXPECT_NE(status, 0);
  EXPECT_LT(NewestFrameNumber(other_dir), 0);
  EXPECT_TRUE(WaitFrames(fresh_dir, NewestFrameNumber(fresh_dir), 10, kTimeout));
}

}  // namespace

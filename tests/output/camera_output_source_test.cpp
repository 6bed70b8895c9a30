// The engine's output against the reference camera source, run as a separate process.
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "platform/clock.h"
#include "tests/output/camera_output_fixture.h"

#ifdef ZELVO_CAMERA_SOURCE

namespace output_test {
namespace {

class CameraSourceTest : public OutputTest {};

TEST_F(CameraSourceTest, SourceReadsFramesAndSwitchesSize) {
  const std::string raw = (root_.path() / "frames.raw").string();
  const std::string png = (root_.path() / "last.png").string();
  pid_t source = fork();
  if (source == 0) {
    execl(ZELVO_CAMERA_SOURCE, "camera_source", "--slot", "2", "--revision", "1", "--size", "64x-48",
          "--format", "rgb24", "--frames", "6", "--switch-after", "3", "32x-24", "--seconds", "30",
          "--raw", raw.c_str(), "--png", png.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(source, 0);

  // The source creates the channel; the engine output attaches once its version is 6.
  CameraOutput out(2, &listener_);
  out.video_active = true;  // this test plays the present step: no placeholder in between
  const double deadline = MonotonicSeconds() + 20;
  int opened = -1;
  while (MonotonicSeconds() < deadline) {
    auto probe = platform::SharedMemory::OpenExisting(channel::kChannelNames[2], channel::kChannelBytes);
    if (probe && std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(probe->data())).load() == 6) {
      opened = out.Open();
      break;
    }
    platform::SleepMilliseconds(10);
  }
  ASSERT_EQ(opened, CameraOutput::kOk);
  out.video_active = true;  // no placeholder pictures in between the test's own
  EXPECT_EQ(out.width(), 64);
  EXPECT_EQ(out.height(), -48);
  EXPECT_EQ(out.format(), kOutputRgb24);
  EXPECT_TRUE(out.IsInUse());  // revision 1: the active flag
  EXPECT_EQ(out.channel_revision(), 1u);

  std::vector<uint8_t> picture(64 * 48 * 3, 0x3C);
  int status = -1;
  while (MonotonicSeconds() < deadline) {
    if (waitpid(source, &status, WNOHANG) == source) break;
    // One picture at a time, so the source never reads a buffer being written.
    if (out.buffer(0).ready() == 0 && out.buffer(1).ready() == 0) {
      const uint32_t bytes = static_cast<uint32_t>(out.width() * std::abs(out.height()) * 3);
      out.WriteFrame(picture.data(), bytes);
    }
    platform::SleepMilliseconds(5);
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out.width(), 32);
  EXPECT_EQ(out.height(), -24);

  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved.size(), 3u * 64 * 48 * 3 + 3u * 32 * 24 * 3);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), 0x3C), static_cast<long>(saved.size()));
  EXPECT_GT(std::filesystem::file_size(png), 0u);
  // The engine still uses the channel, so the source left it in place.
  EXPECT_NE(platform::SharedMemory::OpenExisting(channel::kChannelNames[2], 4), nullptr);
}

}  // namespace
}  // namespace output_test

#endif

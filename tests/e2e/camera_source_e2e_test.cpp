// The real camera source program against the real engine: a source stopped while the engine
// streams into its channel, then started again, gets pictures again.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "engine/output/channel_layout.h"
#include "platform/shared_objects.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/engine_host.h"

namespace e2e {
namespace {

std::unique_ptr<ChildProcess> StartCameraSource() {
  std::string error;
  auto source = ChildProcess::Start({ZELVO_CAMERA_SOURCE_PATH, "--slot", "0", "--size", "640x360",
                                     "--format", "yuy2", "--seconds", "0", "--per-frame"},
                                    &error);
  EXPECT_TRUE(source) << error;
  return source;
}

// The program's lines are "frame N WxH FORMAT time T size S" and, at its end,
// "frames N fps F size WxH FORMAT attached A".
LinePredicate WholePicture() {
  return [](const std::string& line) {
    return StartsWith(line, "frame") && line.find(" size 460800") != std::string::npos;
  };
}

using CameraSourceTest = OnePhoneTest<>;

TEST_F(CameraSourceTest, ASourceRestartedWhileStreamingGetsPicturesAgain) {
  // The program makes the channel itself.
  channel_.reset();
  auto source = StartCameraSource();
  ASSERT_TRUE(source);
  size_t at = 0;
  ASSERT_FALSE(Expect(source->log(), Event("channel"), &at, "the source's channel").empty());

  ASSERT_NO_FATAL_FAILURE(StartPhone({"--iface", "veth1", "--name", "CamPhone", "--formats",
                                      "640x360@30,1280x720@30"},
                                     &phone_));
  std::string error;
  ASSERT_TRUE(host_.Start(1, &error)) << error;
  ASSERT_FALSE(Expect(source->log(), WholePicture(), &at,
                      "pictures in the first source")
                   .empty());

  // Stopped the way a service manager stops it, while the engine is attached.
  source->Signal(SIGTERM);
  ASSERT_EQ(source->WaitExit(kEventTimeout), 0);
  const std::string summary = Expect(source->log(), Event("frames"), &at, "the summary");
  EXPECT_NE(summary.find("attached 1"), std::string::npos) << summary;

  auto restarted = StartCameraSource();
  ASSERT_TRUE(restarted);
  size_t again = 0;
  Expect(restarted->log(), WholePicture(), &again,
         "pictures in the restarted source");
  restarted->Signal(SIGTERM);
  EXPECT_EQ(restarted->WaitExit(kEventTimeout), 0);
  // The source left the channel to the attached engine; once that is gone, so is the channel.
  host_.Stop();
  platform::RemoveSharedObject(channel::kChannelNames[0]);
}

}  // namespace
}  // namespace e2e

// The channel as a camera source keeps it: complete before the engine may see it, left in place
// while an engine uses it, reused by the next source.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "engine/output/channel_layout.h"
#include "tests/support/test_environment.h"
#include "tools/source_channel/source_channel.h"

namespace {

// Plays both sides of a shared channel: SourceChannel acts as the camera source, while the test
// writes the engine's bytes straight into the mapped view. It checks the fields a new channel
// holds, who keeps the shared objects alive, and how ready pictures and the advertised table are
// read back. Offsets are in bytes from the start of the view, and values go through memcpy so that
// alignment does not matter.
uint32_t U32(const uint8_t* view, size_t offset) {
  uint32_t v;
  std::memcpy(&v, view + offset, 4);
  return v;
}

void PutU32(uint8_t* view, size_t offset, uint32_t v) { std::memcpy(view + offset, &v, 4); }

class SourceChannelTest : public ::testing::Test {
 protected:
  // A private namespace keeps these objects apart from those of a real source or engine on the
  // same machine.
  void SetUp() override { test_support::UsePrivateObjectNamespace("sc"); }
  void TearDown() override {
    // Removes whatever a test left in any of the four slots, even one that stopped halfway, so
    // that the next test does not find a channel to reuse.
    for (int slot = 0; slot < 4; ++slot) {
      platform::RemoveSharedObject(channel::kChannelNames[slot]);
      platform::RemoveSharedObject(channel::kFrameEventNames[slot]);
      platform::RemoveSharedObject(channel::kFormatLockNames[slot]);
    }
  }
  static bool ChannelExists(int slot) {
    // The mapping is only a temporary and is dropped at once, so the check itself does not keep
    // the channel open.
    return platform::SharedMemory::OpenExisting(channel::kChannelNames[slot], 4) != nullptr;
  }
};

TEST_F(SourceChannelTest, WritesAWholeChannelAndRequestsWidthLast) {
  SourceChannel::Settings s;
  s.revision = 2;
  s.request = {1280, 720, 1};
  s.fps = 25.0f;
  s.streaming = true;
  std::string error;
  auto c = SourceChannel::Open(1, s, &error);
  ASSERT_TRUE(c) << error;
  EXPECT_FALSE(c->reused());
  const uint8_t* v = c->view();
  EXPECT_EQ(U32(v, channel::kVersionOffset), 6u);
  EXPECT_EQ(U32(v, channel::kRevisionOffset), 2u);
  EXPECT_EQ(U32(v, channel::kRequestedWidthOffset), 1280u);
  EXPECT_EQ(U32(v, channel::kRequestedHeightOffset), 720u);
  EXPECT_EQ(U32(v, channel::kRequestedFormatOffset), 1u);
  // Streaming shows in two places that change together: the state byte is 2 and the active flag 1,
  // and both are 0 once streaming stops.
  EXPECT_EQ(v[channel::kStateByteOffset], 2);
  EXPECT_EQ(U32(v, channel::kActiveFlagOffset), 1u);

  c->SetStreaming(false);
  EXPECT_EQ(v[channel::kStateByteOffset], 0);
  EXPECT_EQ(U32(v, channel::kActiveFlagOffset), 0u);
}

TEST_F(SourceChannelTest, LeavesAChannelTheEngineUsesAndTheNextSourceReusesIt) {
  std::string error;
  SourceChannel::Settings s;
  s.streaming = true;
  auto first = SourceChannel::Open(0, s, &error);
  ASSERT_TRUE(first) << error;
  uint8_t* v = first->view();
  v[channel::kAttachedByteOffset] = 1;  // an engine output attached
  PutU32(v, channel::kFrameBuffer0Offset + channel::kReadyOffset, 1);
  // Closing the source would normally remove the channel. The attached byte set above is what
  // keeps it.
  first.reset();
  ASSERT_TRUE(ChannelExists(0)) << "removed under an attached engine";

  auto second = SourceChannel::Open(0, SourceChannel::Settings{}, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_TRUE(second->reused());
  // The old pointer belonged to the closed source, so the view has to be fetched again.
  v = second->view();
  EXPECT_EQ(U32(v, channel::kVersionOffset), 6u);
  EXPECT_EQ(v[channel::kStateByteOffset], 0) << "the old source's streaming state stayed";
  // The engine's picture is still there for the new source.
  std::array<SourceChannel::Picture, 2> ready;
  EXPECT_EQ(second->ReadyPictures(&ready), 1);

  v[channel::kAttachedByteOffset] = 0;  // the engine let go
  // With the attached byte back at 0, closing the last source removes the channel.
  second.reset();
  EXPECT_FALSE(ChannelExists(0));
}

// The frame event and the format lock are shared by the source and the engine: they stay while
// either uses them and are gone once both have let go, whichever goes first.
TEST_F(SourceChannelTest, FrameEventAndFormatLockGoWithTheirLastUser) {
  auto exists = [](const char* name) {
    return platform::SharedMemory::OpenExisting(name, 1) != nullptr;
  };
  // Runs both orders of leaving, as neither side may take the objects away from the other.
  for (bool source_last : {false, true}) {
    SCOPED_TRACE(source_last ? "source leaves last" : "engine leaves last");
    std::string error;
    auto source = SourceChannel::Open(0, SourceChannel::Settings{}, &error);
    ASSERT_TRUE(source) << error;
    // The engine's handles, as its output opens them.
    auto event = platform::NamedEvent::Create(channel::kFrameEventNames[0]);
    auto lock = platform::NamedMutex::Create(channel::kFormatLockNames[0]);
    ASSERT_TRUE(event && lock);
    ASSERT_TRUE(exists(channel::kFrameEventNames[0]) && exists(channel::kFormatLockNames[0]));
    if (source_last) {
      event.reset();
      lock.reset();
    } else {
      source.reset();
    }
    EXPECT_TRUE(exists(channel::kFrameEventNames[0]));
    EXPECT_TRUE(exists(channel::kFormatLockNames[0]));
    // Resetting an empty pointer does nothing, so these three lines finish either order.
    source.reset();
    event.reset();
    lock.reset();
    EXPECT_FALSE(exists(channel::kFrameEventNames[0]));
    EXPECT_FALSE(exists(channel::kFormatLockNames[0]));
  }
}

TEST_F(SourceChannelTest, ReadyPicturesComeOldestFirst) {
  std::string error;
  auto c = SourceChannel::Open(2, SourceChannel::Settings{}, &error);
  ASSERT_TRUE(c) << error;
  uint8_t* v = c->view();
  // Buffer 0 has the later time, so order by time (1, then 0) differs from order by index.
  const float t0 = 5.0f, t1 = 4.0f;
  std::memcpy(v + channel::kFrameBuffer0Offset + channel::kTimeOffset, &t0, 4);
  std::memcpy(v + channel::kFrameBuffer1Offset + channel::kTimeOffset, &t1, 4);
  PutU32(v, channel::kFrameBuffer0Offset + channel::kReadyOffset, 1);
  PutU32(v, channel::kFrameBuffer1Offset + channel::kReadyOffset, 1);
  PutU32(v, channel::kFrameBuffer1Offset + channel::kSizeOffset, 77);
  std::array<SourceChannel::Picture, 2> ready;
  ASSERT_EQ(c->ReadyPictures(&ready), 2);
  EXPECT_EQ(ready[0].index, 1);
  // The size was written to buffer 1 only, which shows that it is read from the same buffer as the
  // index.
  EXPECT_EQ(ready[0].size, 77u);
  EXPECT_EQ(ready[1].index, 0);
  // Takes the buffer's index, not its place in the list: place 1 held buffer 0, and buffer 0 is
  // the one still ready afterwards.
  c->Release(1);
  ASSERT_EQ(c->ReadyPictures(&ready), 1);
  EXPECT_EQ(ready[0].index, 0);
}

TEST_F(SourceChannelTest, AdvertisedTableIsBoundedAndImpossibleEntriesSkipped) {
  std::string error;
  auto c = SourceChannel::Open(3, SourceChannel::Settings{}, &error);
  ASSERT_TRUE(c) << error;
  uint8_t* v = c->view();
  // Width, height and rate in thousandths come first in each row. The second row has no width and
  // is skipped. The third is valid but lies beyond the two entries that are read, so one remains.
  const uint32_t entries[3][4] = {{1280, 720, 30000, 0}, {0, 720, 60060, 0}, {640, 480, 30000, 0}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k)
      PutU32(v, channel::kAdvertisedEntriesOffset + 16 * i + 4 * k, entries[i][k]);
  PutU32(v, channel::kAdvertisedCountOffset, 0xFFFFFFFF);  // garbage count: only two are read
  AdvertisedFormats table;
  ASSERT_TRUE(c->ReadAdvertised(&table, 1000));
  ASSERT_EQ(table.count, 1u);
  EXPECT_EQ(table.entries[0].width, 1280u);
  EXPECT_FLOAT_EQ(table.entries[0].rate, 30.0f);
}

}  // namespace

// What the PipeWire camera offers and what it asks the engine for.
#include <gtest/gtest.h>

#include "tools/pipewire_camera/camera_formats.h"
#include "tools/pipewire_camera/camera_node.h"

namespace {

// Checks how a table of advertised formats becomes an offer of sizes and rates, how a fixed format
// becomes a channel request or is refused, and how slots are named. The functions under test are
// called directly with plain values, so no engine or media server has to run.
TEST(CameraFormatsTest, OffersTheAdvertisedSizesElseTheUsualOnes) {
  AdvertisedFormats none;
  CameraOffer usual = OfferFor(none);
  ASSERT_FALSE(usual.sizes.empty());
  EXPECT_EQ(usual.sizes[0], (Size{1280, 720}));
  EXPECT_NE(std::find(usual.sizes.begin(), usual.sizes.end(), Size{640, 480}), usual.sizes.end());
  EXPECT_EQ(usual.rates[0], (Rate{30, 1}));

  AdvertisedFormats engine;
  engine.count = 2;
  engine.entries[0] = {720, 1280, 30.0f};
  engine.entries[1] = {720, 1280, 60.06f};
  CameraOffer offer = OfferFor(engine);
  // Both entries have the same size, so it is offered once, with the two rates beside it.
  ASSERT_EQ(offer.sizes.size(), 1u);
  EXPECT_EQ(offer.sizes[0], (Size{720, 1280}));
  ASSERT_EQ(offer.rates.size(), 2u);
  EXPECT_EQ(offer.rates[0], (Rate{30, 1}));
  // A whole rate gets the denominator 1, while 60.06 is expressed in thousandths as 60060/1000.
  EXPECT_EQ(offer.rates[1], (Rate{60060, 1000}));
}

TEST(CameraFormatsTest, FixedFormatsBecomeRequestsOnlyWhenTheEngineCanServeThem) {
  const struct {
    uint32_t format, width, height;
    Rate rate;
    bool ok;
    float fps;
  } cases[] = {
      {1, 640, 480, {30, 1}, true, 30.0f},
      {2, 1920, 1080, {60000, 1001}, true, 59.94f},
      {0, 3840, 2160, {30, 1}, true, 30.0f},
      {3, 3840, 2160, {30, 1}, false, 0},  // ARGB32 at 4K does not fit a frame
      {1, 641, 480, {30, 1}, false, 0},    // odd YUY2 width
      {2, 640, 481, {30, 1}, false, 0},    // odd I420 height
      {0, 641, 481, {30, 1}, true, 30.0f}, // RGB24 takes any size
      {4, 640, 480, {30, 1}, false, 0},    // no such format
      {1, 0, 480, {30, 1}, false, 0},
      {1, 640, 480, {0, 1}, true, 0.0f},   // variable rate: the engine keeps its own
  };
  for (const auto& c : cases) {
    ChannelRequest r;
    // Names the failing row, as the checks below are shared by all rows.
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width << "x" << c.height);
    ASSERT_EQ(RequestFor(c.format, c.width, c.height, c.rate, &r), c.ok);
    // A refused format has no request to compare.
    if (!c.ok) continue;
    EXPECT_EQ(r.picture.width, static_cast<int32_t>(c.width));
    EXPECT_EQ(r.picture.height, static_cast<int32_t>(c.height));
    EXPECT_EQ(r.picture.format, c.format);
    // The tolerance is for rates that are not whole: 60000/1001 is about 59.9401, compared with
    // 59.94.
    EXPECT_NEAR(r.fps, c.fps, 0.01);
  }
}

TEST(CameraFormatsTest, NodeNamesFollowTheSlot) {
  EXPECT_EQ(CameraNode::NodeName(0), "Zelvo Camera");
  // The first slot has no number, and the others count from one: slot 1 is "2", slot 3 is "4".
  EXPECT_EQ(CameraNode::NodeName(1), "Zelvo Camera 2");
  EXPECT_EQ(CameraNode::NodeName(3), "Zelvo Camera 4");
}

}  // namespace

#pragma once
// What a camera node offers PipeWire, and how a format a consumer fixed becomes the channel's
// request. Kept free of PipeWire types so it can be checked on its own.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/source_channel/picture_format.h"
#include "tools/source_channel/source_channel.h"

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};

// A rate as PipeWire writes it: num / denom frames per second.
struct Rate {
  uint32_t num = 0;
  uint32_t denom = 1;
  bool operator==(const Rate& o) const { return num == o.num && denom == o.denom; }
};

// The sizes and rates a node offers in every pixel format; the first of each is the default.
struct CameraOffer {
  std::vector<Size> sizes;
  std::vector<Rate> rates;
};

// The engine's advertised formats when there are any (sizes in table order, each rate once);
// otherwise the usual webcam sizes at 30, 60 and 15 frames per second. Sizes a pixel format
// cannot carry (odd widths or heights for the YUV formats) are left out there.
CameraOffer OfferFor(const AdvertisedFormats& advertised);

// The channel's output formats in the order they are offered, YUY2 first (what webcams send).
constexpr uint32_t kOfferedFormats[] = {1 /*YUY2*/, 2 /*I420*/, 0 /*RGB24*/, 3 /*ARGB32*/};

// Whether a picture of this size fits the channel's frame and the format's sampling.
bool CanCarry(uint32_t format, uint32_t width, uint32_t height);

// A consumer's fixed format as a channel request. false for anything the engine would ignore
// (unknown format, zero or odd sizes for the format, a picture larger than a frame).
struct ChannelRequest {
  PictureFormat picture;  // height always positive: PipeWire pictures are top row first
  float fps = 30.0f;
};
bool RequestFor(uint32_t format, uint32_t width, uint32_t height, Rate rate, ChannelRequest* out);

// Bytes per row of the first plane (I420: the Y plane), as PipeWire's chunk stride.
uint32_t RowStride(uint32_t format, uint32_t width);

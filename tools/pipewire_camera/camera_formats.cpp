/*
 * Translates between the engine's picture formats and the sizes, rates and strides a camera node
 * negotiates. OfferFor turns the advertised table into the lists to offer, CanCarry filters sizes
 * for a pixel format, and RequestFor applies the same test to what a consumer finally fixed. The
 * functions keep no state.
 */
#include "tools/pipewire_camera/camera_formats.h"

#include <algorithm>
#include <cmath>

#include "engine/output/channel_layout.h"
#include "engine/output/output_format.h"

namespace {

// The sizes desktop apps expect of a webcam, from the host's format table.
constexpr Size kUsualSizes[] = {{1280, 720}, {640, 360}, {640, 480},  {960, 540},
                                {1280, 960}, {1920, 1080}};
constexpr Rate kUsualRates[] = {{30, 1}, {60, 1}, {15, 1}};

// 30.0 becomes 30/1 and 60.06 becomes 60060/1000. The fraction is not reduced, but equal
// thousandths give equal pairs, which the duplicate search in OfferFor relies on.
Rate RateOf(float fps) {
  // The table keeps rates in thousandths (60060 for 60.06).
  const uint32_t milli = static_cast<uint32_t>(std::lround(fps * 1000.0));
  if (milli % 1000 == 0) return {milli / 1000, 1};
  return {milli, 1000};
}

}  // namespace

CameraOffer OfferFor(const AdvertisedFormats& advertised) {
  CameraOffer offer;
  for (uint32_t i = 0; i < advertised.count && i < advertised.entries.size(); ++i) {
    const AdvertisedFormat& f = advertised.entries[i];
    const Size s{f.width, f.height};
    const Rate r = RateOf(f.rate);
    if (std::find(offer.sizes.begin(), offer.sizes.end(), s) == offer.sizes.end())
      offer.sizes.push_back(s);
    if (r.num != 0 && std::find(offer.rates.begin(), offer.rates.end(), r) == offer.rates.end())
      offer.rates.push_back(r);
  }
  // Both lists are replaced even if just one is empty: a table with sizes but only zero rates
  // falls back entirely. Callers may therefore take the first element of either list.
  if (offer.sizes.empty() || offer.rates.empty()) {
    offer.sizes.assign(std::begin(kUsualSizes), std::end(kUsualSizes));
    offer.rates.assign(std::begin(kUsualRates), std::end(kUsualRates));
  }
  return offer;
}

bool CanCarry(uint32_t format, uint32_t width, uint32_t height) {
  if (!IsValidOutputFormat(format) || width == 0 || height == 0) return false;
  if ((format == kOutputYuy2 || format == kOutputI420) && width % 2 != 0) return false;
  if (format == kOutputI420 && height % 2 != 0) return false;
  PictureFormat p{static_cast<int32_t>(width), static_cast<int32_t>(height), format};
  // The side limits, 15360 each, are tested before Bytes() is called, so it is never asked about
  // larger sides.
  return width <= 3840 * 4 && height <= 3840 * 4 && p.Bytes() <= channel::kPixelBytes;
}

// Leaves *out untouched when it returns false. A rate of 30000/1001 becomes about 29.97.
bool RequestFor(uint32_t format, uint32_t width, uint32_t height, Rate rate, ChannelRequest* out) {
  if (!CanCarry(format, width, height)) return false;
  out->picture = PictureFormat{static_cast<int32_t>(width), static_cast<int32_t>(height), format};
  // A rate of 0/1 means "variable" in PipeWire; the engine keeps its rate for a non-positive one.
  out->fps = rate.num != 0 && rate.denom != 0 ? static_cast<float>(rate.num) / rate.denom : 0.0f;
  return true;
}

// Rows are tightly packed: a width of 1280 gives 3840 for RGB24, 2560 for YUY2, 1280 for I420 and
// 5120 for ARGB32. An unknown format gives 0.
uint32_t RowStride(uint32_t format, uint32_t width) {
  switch (format) {
    case kOutputRgb24: return width * 3;
    case kOutputYuy2: return width * 2;
    case kOutputI420: return width;
    case kOutputArgb32: return width * 4;
  }
  return 0;
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;
struct SwsContext;
namespace libyuv {
struct YuvConstants;
}

// Converts one decoded picture into a destination of the output's pixel format and size, keeping
// the colour matrix and range the stream signals. 8-bit 4:2:0 pictures go through libyuv,
// straight into the destination (a scaled picture passes through one reused 4:2:0 scratch
// picture), or through a cached swscale context where that is faster on this machine: the two
// are timed in turn on the first pictures of each kind, because figures taken on a picture in
// the cache do not tell which is faster on one just decoded. Anything libyuv cannot do exactly
// goes through swscale. An unscaled 4:2:0 picture always goes through libyuv, row by row the
// same whether converted whole or a band of rows at a time (RowJob).
class PictureConverter {
 public:
  // Destination planes: one for packed formats, three (Y, U, V) for I420. Pitches may be
  // negative (bottom row first).
  // The preview image's format (bytes blue, green, red, alpha), beside the OutputFormat codes.
  static constexpr uint32_t kPreviewBgra = 0x100;

  struct Target {
    uint32_t format = 0;  // OutputFormat or kPreviewBgra
    int width = 0;
    int height = 0;
    uint8_t* plane[3] = {};
    int pitch[3] = {};
  };

  PictureConverter() = default;
  ~PictureConverter();

  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // False when the picture's format cannot be converted; nothing is written then.
  bool Convert(const AVFrame& picture, const Target& target);

  // The swscale path alone, for comparison and for pictures libyuv does not take.
  bool ConvertWithScaler(const AVFrame& picture, const Target& target);

  // An unscaled 8-bit 4:2:0 conversion by libyuv, done a band of rows at a time with the same
  // bytes as in one go. Holds pointers only: the picture's planes and the target must outlive it.
  struct RowJob {
    const uint8_t* plane[3] = {};
    int pitch[3] = {};
    int width = 0;
    int height = 0;
    const libyuv::YuvConstants* matrix = nullptr;
    const libyuv::YuvConstants* swapped = nullptr;  // for V and U passed in each other's place
    Target target;
  };
  // False when this picture and target are not such a conversion.
  static bool PrepareRows(const AVFrame& picture, const Target& target, RowJob* job);
  // Rows [first, first + count) of the picture; `first` is even unless it is the last row.
  static bool ConvertRows(const RowJob& job, int first, int count);

 private:
  // Only for pictures LibyuvTakes; false when its scratch picture could not be had.
  bool ConvertWithLibyuv(const AVFrame& picture, const Target& target);
  // libyuv, or swscale where libyuv fails.
  bool ConvertWithLibyuvFirst(const AVFrame& picture, const Target& target);
  static bool LibyuvTakes(const AVFrame& picture, const Target& target);
  // Builds the swscale context for this picture and target, unless it is built already.
  bool PrepareScaler(const AVFrame& picture, const Target& target);
  // Converts a picture libyuv takes, by the way chosen for its kind, timing the two in turn
  // until one is chosen.
  bool ConvertTimed(const AVFrame& picture, const Target& target);
  uint8_t* Scratch(size_t bytes);
  // Scales the picture's 4:2:0 planes into width x height 4:2:0 planes.
  bool ScalePlanes(const AVFrame& picture, int width, int height, uint8_t* const planes[3],
                   const int pitches[3]);

  // What scaler_ was built and given colours for; it is rebuilt only when this changes.
  struct ScalerKey {
    int source_width, source_height, source_format;
    int width, height, format;
    int colorspace, range;
    bool operator==(const ScalerKey&) const = default;
  };
  static ScalerKey KeyOf(const AVFrame& picture, const Target& target);
  SwsContext* scaler_ = nullptr;
  ScalerKey scaler_key_{};
  struct PlaneScalerKey {
    int source_width, source_height, width, height;
    bool operator==(const PlaneScalerKey&) const = default;
  };
  SwsContext* plane_scaler_ = nullptr;
  PlaneScalerKey plane_scaler_key_{};
  std::unique_ptr<uint8_t[]> scratch_;  // allocated once, at the largest size, on first need

  static constexpr int kTimedRounds = 8;  // pictures timed each way
  ScalerKey way_key_{};                   // the kind of conversion the choice was made for
  bool way_known_ = false;                // a key has been seen (way_key_ is valid)
  int way_pictures_ = 0;                  // pictures of this kind converted so far
  bool use_scaler_ = false;               // the choice, once the timed pictures are done
  float libyuv_seconds_[kTimedRounds] = {};
  float scaler_seconds_[kTimedRounds] = {};
};

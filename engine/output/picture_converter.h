#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct AVFrame;
struct SwsContext;

// Converts one decoded picture into a destination of the output's pixel format and size, keeping
// the colour matrix and range the stream signals. 8-bit 4:2:0 pictures go through libyuv,
// straight into the destination (a scaled picture passes through one reused 4:2:0 scratch
// picture); anything libyuv cannot do exactly goes through a cached swscale context.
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

 private:
  bool ConvertWithLibyuv(const AVFrame& picture, const Target& target);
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
  SwsContext* scaler_ = nullptr;
  ScalerKey scaler_key_{};
  struct PlaneScalerKey {
    int source_width, source_height, width, height;
    bool operator==(const PlaneScalerKey&) const = default;
  };
  SwsContext* plane_scaler_ = nullptr;
  PlaneScalerKey plane_scaler_key_{};
  std::unique_ptr<uint8_t[]> scratch_;  // allocated once, at the largest size, on first need
};

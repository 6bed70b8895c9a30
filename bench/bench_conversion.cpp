// One decoded 4:2:0 picture into each output, through the present step's converter (libyuv where
// it converts exactly) and through swscale alone (fast bilinear), on a camera-like picture.
// Wall-clock figures need a quiet machine; for a figure that load does not move, count
// instructions with callgrind, one case at a time:
//   valgrind --tool=callgrind --toggle-collect='PictureConverter::Convert*'
//       build/bench/bench_conversion --benchmark_filter=<case> --benchmark_min_time=0.001
#include <benchmark/benchmark.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/output/output_format.h"
#include "engine/output/picture_converter.h"
#include "tools/phone_simulator/camera_picture.h"

namespace {

AVFrame* CameraFrame(int w, int h) {
  AVFrame* f = av_frame_alloc();
  f->width = w;
  f->height = h;
  f->format = AV_PIX_FMT_YUV420P;
  f->colorspace = AVCOL_SPC_BT709;
  f->color_range = AVCOL_RANGE_MPEG;
  av_frame_get_buffer(f, 0);
  sim::CameraPicture camera;
  camera.Draw(0.5, w, h, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
              f->linesize[2]);
  return f;
}

// state.range: source height, output width, output height, format, 1 = swscale only.
void Convert(benchmark::State& state) {
  const int source_height = int(state.range(0));
  const int width = int(state.range(1)), height = int(state.range(2));
  const uint32_t format = uint32_t(state.range(3));
  const bool scaler_only = state.range(4) != 0;
  AVFrame* frame = CameraFrame(source_height * 16 / 9, source_height);
  std::vector<uint8_t> out(size_t(width) * height * 4);
  PictureConverter::Target t;
  t.format = format;
  t.width = width;
  t.height = height;
  t.plane[0] = out.data();
  t.pitch[0] = width * (format == kOutputRgb24 ? 3 : format == kOutputYuy2 ? 2 : 4);
  if (format == kOutputI420) {
    t.plane[1] = out.data() + width * height;
    t.plane[2] = t.plane[1] + width * height / 4;
    t.pitch[0] = width;
    t.pitch[1] = t.pitch[2] = width / 2;
  }
  PictureConverter converter;
  for (auto _ : state) {
    bool ok = scaler_only ? converter.ConvertWithScaler(*frame, t) : converter.Convert(*frame, t);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  av_frame_free(&frame);
}

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"source", "w", "h", "format", "swscale"});
  for (int64_t scaler : {0, 1}) {
    for (int64_t format : {kOutputYuy2, kOutputI420, kOutputRgb24, kOutputArgb32}) {
      b->Args({1080, 1920, 1080, format, scaler});
      b->Args({1080, 1280, 720, format, scaler});
    }
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Convert)->Apply(Cases);

}  // namespace

BENCHMARK_MAIN();

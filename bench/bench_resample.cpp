// Lanczos3 resampling of 24-bit images into the 120 x 90 thumbnail box: the
// size a scaled JPEG decode delivers (500 x 375) and a full camera frame
// (4000 x 3000). bench/compare_resample.sh times Pillow and vips on the same
// pictures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "imaging/container/bitmap.h"
#include "imaging/processing/processing.h"

namespace {

// The same deterministic picture the comparison script makes: smooth
// gradients with a hash-based noise on top, so no pass can skip work.
void MakePicture(img::TImgBitmap& bitmap, int w, int h) {
  bitmap.Allocate(w, h, img::imgBGR24);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      const uint32_t noise = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
      row[3 * x] = uint8_t(x * 255 / w);
      row[3 * x + 1] = uint8_t(y * 255 / h);
      row[3 * x + 2] = uint8_t((noise >> 13) & 0xFF);
    }
  }
}

void ResampleLanczos(benchmark::State& state) {
  const int sw = int(state.range(0)), sh = int(state.range(1));
  img::TImgBitmap source;
  MakePicture(source, sw, sh);
  img::TImgBitmap target;
  target.Allocate(120, 90, img::imgBGR24);
  for (auto _ : state) {
    img::ResampleTo(source, target, img::rfLanczos3);
    benchmark::DoNotOptimize(target.GetScanline(0));
  }
  state.counters["source_Mpx"] = double(sw) * sh / 1e6;
}

// The whole processing-object road of the thumbnail component: allocate the
// target, resample, assign it back.
void ProcessingObjectResample(benchmark::State& state) {
  img::TImgBitmap original;
  MakePicture(original, 500, 375);
  img::TImageProc proc;
  proc.AutoUndo = false;
  for (auto _ : state) {
    state.PauseTiming();
    proc.Image().Assign(&original);
    state.ResumeTiming();
    proc.Resample(-1, 90, img::rfLanczos3);
    benchmark::DoNotOptimize(proc.Image().GetScanline(0));
  }
}

}  // namespace

BENCHMARK(ResampleLanczos)->Args({500, 375})->Args({4000, 3000})->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessingObjectResample)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

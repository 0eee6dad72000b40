// TIFF decoding on page-sized files: a 4000 x 3000 RGB image with LZW and
// the horizontal predictor, and a 4000 x 3000 bilevel page in Group 4.
// Each benchmark reads the whole file through the registry's TIFF reader
// into a bitmap and reports MB/s of decoded pixel data (3 bytes a pixel for
// RGB, 1 for the page: the samples libtiff hands out).
//
// The files come from bench/compare_tiff.sh (kept in $LUMORA_TIFF_DIR,
// default /tmp/lumora_bench_tiff), which also times tiff2rgba (libtiff) on
// the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"

namespace {

std::string TiffPath(const char* name) {
  const char* folder = std::getenv("LUMORA_TIFF_DIR");
  return std::string(folder != nullptr && *folder != 0 ? folder : "/tmp/lumora_bench_tiff") + "/" + name;
}

void DecodeTiff(benchmark::State& state, const char* name, int bytesPerPixel) {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
  const std::string path = TiffPath(name);
  int64_t pixels = 0;
  for (auto _ : state) {
    img::TImageIO io;
    io.LoadTiffFile(path);
    if (io.AbortFlag != 0) {
      state.SkipWithError(("cannot read " + path).c_str());
      return;
    }
    pixels = int64_t(io.Image()->Width()) * io.Image()->Height();
    benchmark::DoNotOptimize(io.Image()->GetScanline(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * pixels * bytesPerPixel);
}

void BM_TiffRgbLzw(benchmark::State& state) { DecodeTiff(state, "rgb_lzw.tif", 3); }
void BM_TiffG4Page(benchmark::State& state) { DecodeTiff(state, "page_g4.tif", 1); }

BENCHMARK(BM_TiffRgbLzw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffG4Page)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

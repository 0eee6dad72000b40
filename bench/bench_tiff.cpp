// TIFF decoding on page-sized files, one benchmark per layout: a 4000 x 3000
// RGB image with LZW and the horizontal predictor (stripped and tiled),
// uncompressed, PackBits, Deflate with the predictor, 16-bit RGB and 8-bit
// grey with LZW and the predictor, and a 4000 x 3000 bilevel page in
// Group 4. Each benchmark reads the whole file through the registry's TIFF
// reader into a bitmap and reports MB/s of decoded pixel data (the samples
// libtiff hands out: 3 bytes a pixel for RGB, 6 for 16-bit RGB, 1 for grey,
// 1 for the page).
//
// The files come from bench/compare_tiff.sh (kept in $LUMORA_TIFF_DIR,
// default /tmp/lumora_bench_tiff), which also times tiffcp and tiff2rgba
// (libtiff) on the same files; a missing file ends its benchmark with an
// error.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"

namespace {

struct TLayout {
  const char* file;
  int bytesPerPixel;
};

constexpr TLayout kLayouts[] = {
    {"rgb_lzw.tif", 3},  {"rgb_tiled_lzw.tif", 3}, {"rgb_none.tif", 3},  {"rgb_packbits.tif", 3},
    {"rgb_zip.tif", 3},  {"rgb16_lzw.tif", 6},     {"grey_lzw.tif", 1},  {"page_g4.tif", 1},
};

std::string TiffPath(const char* name) {
  const char* folder = std::getenv("LUMORA_TIFF_DIR");
  return std::string(folder != nullptr && *folder != 0 ? folder : "/tmp/lumora_bench_tiff") + "/" + name;
}

void DecodeTiff(benchmark::State& state, const TLayout& layout) {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
  const std::string path = TiffPath(layout.file);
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
  state.SetBytesProcessed(int64_t(state.iterations()) * pixels * layout.bytesPerPixel);
}

}  // namespace

int main(int argc, char** argv) {
  // Names are "tiff/<file>", the file the compare script times the
  // references on.
  for (const TLayout& layout : kLayouts)
    benchmark::RegisterBenchmark((std::string("tiff/") + layout.file).c_str(), DecodeTiff, layout)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

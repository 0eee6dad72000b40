// Decoding a 4000 x 3000 RGB PNG, the same with an alpha channel, and a
// 4000 x 3000 JP2 through the image I/O object (file read, codec, 24-bit
// bitmap and its alpha), one full decode per iteration.
//
// The files come from bench/compare_png_jp2.sh (ImageMagick plasma for the
// PNG, a grey ramp for its alpha, opj_compress lossless for the JP2), kept in
// $LUMORA_PNGJP2_DIR (default /tmp/lumora_bench_png_jp2) as big.png,
// big_alpha.png and big.jp2; the script also times Pillow on the PNGs and
// opj_decompress on the JP2.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"

namespace {

std::string Folder() {
  const char* folder = std::getenv("LUMORA_PNGJP2_DIR");
  return folder != nullptr && *folder != 0 ? folder : "/tmp/lumora_bench_png_jp2";
}

void Decode(benchmark::State& state, const std::string& name, bool png) {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
  const std::string path = Folder() + "/" + name;
  for (auto _ : state) {
    img::TImageIO io;
    if (png)
      io.LoadPngFile(path);
    else
      io.LoadJp2File(path);
    if (io.AbortFlag != 0 || io.Image()->Width() != 4000) {
      state.SkipWithError(("cannot decode " + path).c_str());
      break;
    }
    benchmark::DoNotOptimize(io.Image()->GetScanline(0));
  }
}

void PngDecode(benchmark::State& state) { Decode(state, "big.png", true); }
void PngAlphaDecode(benchmark::State& state) { Decode(state, "big_alpha.png", true); }
void Jp2Decode(benchmark::State& state) { Decode(state, "big.jp2", false); }

}  // namespace

BENCHMARK(PngDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PngAlphaDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Jp2Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

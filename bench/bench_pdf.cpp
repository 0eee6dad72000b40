// Saving a 4000 x 3000 RGB image as a one-page PDF with JPEG compression
// (quality 80) through the image I/O object: JPEG encoding, the document's
// objects and cross-reference table, and the file written through its
// temporary name. One full save per iteration; the pixels stay in memory.
//
// The pixels come from bench/compare_pdf.sh (ImageMagick plasma), kept in
// $LUMORA_PDF_DIR (default /tmp/lumora_bench_pdf) as big.ppm; the script
// also times img2pdf and ImageMagick convert on the same pixels.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"

namespace {

constexpr int kQuality = 80;
constexpr uint8_t kPdfJpeg = 4;

std::string Folder() {
  const char* folder = std::getenv("LUMORA_PDF_DIR");
  return folder != nullptr && *folder != 0 ? folder : "/tmp/lumora_bench_pdf";
}

int64_t FileSize(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
}

void PdfJpegSave(benchmark::State& state) {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
  const std::string source = Folder() + "/big.ppm";
  const std::string target = Folder() + "/ours.pdf";
  img::TImageIO io;
  io.LoadFromFile(source);
  if (io.AbortFlag != 0 || io.Image()->Width() != 4000 || io.Image()->Height() != 3000) {
    state.SkipWithError(("cannot read " + source).c_str());
    return;
  }
  io.IOParams().PdfCompression = kPdfJpeg;
  io.IOParams().JpegQuality = kQuality;
  for (auto _ : state) {
    io.SavePdfFile(target);
    if (io.AbortFlag != 0 || FileSize(target) <= 0) {
      state.SkipWithError(("cannot write " + target).c_str());
      break;
    }
  }
  state.counters["bytes"] = double(FileSize(target));
}

}  // namespace

BENCHMARK(PdfJpegSave)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

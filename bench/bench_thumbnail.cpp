// The thumbnail road on large camera-sized JPEG files: load scaled into the
// 120 x 90 box (DCT scaling picks 1/8 for 4000 x 3000), Lanczos3 resample,
// clear the metadata and save a progressive JPEG at quality 75.
//
// The pictures come from bench/compare_thumbnail.sh (ImageMagick plasma with
// noise, 4000 x 3000, quality 90), kept in $LUMORA_THUMB_DIR (default
// /tmp/lumora_bench_thumbnail) as pic01.jpg .. pic12.jpg; the script also times
// djpeg -scale 1/8 and vipsthumbnail on the same files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/processing/processing.h"

namespace {

constexpr int kPictures = 12;
constexpr int kBoxWidth = 120;
constexpr int kBoxHeight = 90;

std::string PictureFolder() {
  const char* folder = std::getenv("LUMORA_THUMB_DIR");
  return folder != nullptr && *folder != 0 ? folder : "/tmp/lumora_bench_thumbnail";
}

std::string PicturePath(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "/pic%02d.jpg", index);
  return PictureFolder() + name;
}

// One thumbnail, as the thumbnail component makes it; false when the load or
// the save failed.
bool MakeThumbnail(const std::string& source, const std::string& target) {
  img::TImageIO io;
  img::TIOParamsVals& params = io.IOParams();
  params.JpegScale = 0;  // smallest DCT scale that still covers the box
  params.ImageWidth = kBoxWidth;
  params.ImageHeight = kBoxHeight;
  io.LoadJpegFile(source);
  if (io.AbortFlag != 0) return false;

  img::TImgBitmap& image = *io.Image();
  int width = 0, height = 0;
  img::ScaleToFit(image.Width(), image.Height(), kBoxWidth, kBoxHeight, width, height);
  img::TImgBitmap thumbnail;
  if (!thumbnail.Allocate(width, height, img::imgBGR24)) return false;
  img::ResampleTo(image, thumbnail, img::rfLanczos3);
  image.Assign(static_cast<img::TImgBaseBitmap*>(&thumbnail));

  params.ClearMetadata();
  params.JpegProgressive = true;
  params.JpegQuality = 75;
  io.SaveJpegFile(target);
  return io.AbortFlag == 0;
}

void ThumbnailRoad(benchmark::State& state) {
  const std::string source = PicturePath(int(state.range(0)));
  if (access(source.c_str(), R_OK) != 0) {
    state.SkipWithError(("missing " + source + ": run bench/compare_thumbnail.sh").c_str());
    return;
  }
  const std::string target = PictureFolder() + "/thumb_" + std::to_string(state.range(0)) + ".jpg";
  for (auto _ : state) {
    if (!MakeThumbnail(source, target)) {
      state.SkipWithError(("thumbnail failed for " + source).c_str());
      return;
    }
  }
}

// The decode step alone, for the breakdown.
void ScaledLoadOnly(benchmark::State& state) {
  const std::string source = PicturePath(int(state.range(0)));
  if (access(source.c_str(), R_OK) != 0) {
    state.SkipWithError(("missing " + source).c_str());
    return;
  }
  for (auto _ : state) {
    img::TImageIO io;
    io.IOParams().JpegScale = 0;
    io.IOParams().ImageWidth = kBoxWidth;
    io.IOParams().ImageHeight = kBoxHeight;
    io.LoadJpegFile(source);
    benchmark::DoNotOptimize(io.Image()->GetScanline(0));
  }
}

}  // namespace

BENCHMARK(ThumbnailRoad)->DenseRange(1, kPictures)->Unit(benchmark::kMillisecond);
BENCHMARK(ScaledLoadOnly)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  img::RegisterBuiltInFormats();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

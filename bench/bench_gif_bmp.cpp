// Decoding a 4000 x 3000 GIF (256 colours) and the same picture as an 8-bit
// run-length BMP, from memory, through the codecs' own entry points (GifRead
// with the LZW decoder, BmpRead). The files are written by our own writers
// into $LUMORA_BENCH_DIR (default /tmp/lumora_bench_gif_bmp) when missing,
// so that bench/compare_gif_bmp.sh can time Pillow on the same files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "imaging/codecs/bmp_codec.h"
#include "imaging/codecs/gif_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

std::string BenchDir() {
  const char* dir = std::getenv("LUMORA_BENCH_DIR");
  return dir != nullptr && *dir != 0 ? dir : "/tmp/lumora_bench_gif_bmp";
}

// 256 colours in bands and blobs with some noise: runs for RLE, repeats
// and variety for LZW.
void MakePicture(img::TImgBitmap& bitmap) {
  bitmap.Allocate(kWidth, kHeight, img::imgBGR24);
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t noise = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
      uint32_t index = uint32_t((x / 16 + y / 24) % 64) * 4 + ((noise >> 29) & 3);
      if ((x / 40 + y / 30) % 5 == 0) index = (index & 0xF0) | 1;
      row[3 * x] = uint8_t(index * 7);
      row[3 * x + 1] = uint8_t(index * 13 + 50);
      row[3 * x + 2] = uint8_t(255 - index);
    }
  }
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The bench file, written once by our writer.
const std::vector<uint8_t>& BenchFile(bool gif) {
  static std::vector<uint8_t> files[2];
  std::vector<uint8_t>& file = files[gif ? 1 : 0];
  if (!file.empty()) return file;
  img::RegisterBuiltInFormats();
  const std::string dir = BenchDir();
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + (gif ? "/picture.gif" : "/picture_rle8.bmp");
  file = ReadAll(path);
  if (!file.empty()) return file;
  img::TImgBitmap picture;
  MakePicture(picture);
  img::TIOParamsVals params;
  params.ResetParams();
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.BmpCompression = true;
  uint8_t abort = 0;
  img::TCodecProgress progress;
  progress.Abort = &abort;
  img::TImgMemoryStream stream;
  if (gif)
    img::GifWrite(stream, picture, params, progress);
  else
    img::BmpWrite(stream, picture, params, progress);
  file = stream.Data();
  WriteAll(path, file);
  return file;
}

// range(0): 0 decodes to 24-bit colour (the thumbnail road), 1 keeps the
// indices (KeepNativeFormat), which is what Pillow's load delivers.
void DecodeGif(benchmark::State& state) {
  const std::vector<uint8_t>& file = BenchFile(true);
  for (auto _ : state) {
    img::TImgMemStream stream(file.data(), int64_t(file.size()));
    img::TImgBitmap bitmap;
    img::TIOParamsVals params;
    params.KeepNativeFormat = state.range(0) != 0;
    params.GifLzwDecoder = img::GifLzwDecoderCell;
    uint8_t abort = 0;
    img::TCodecProgress progress;
    progress.Abort = &abort;
    std::unique_ptr<img::TImgMask> mask;
    int32_t frames = 0;
    img::GifRead(stream, bitmap, frames, params, progress, false, mask, false);
    if (abort != 0) state.SkipWithError("GIF decode failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  state.counters["Mpx"] = double(kWidth) * kHeight / 1e6;
}

void DecodeRle8Bmp(benchmark::State& state) {
  const std::vector<uint8_t>& file = BenchFile(false);
  for (auto _ : state) {
    img::TImgMemStream stream(file.data(), int64_t(file.size()));
    img::TImgBitmap bitmap;
    img::TIOParamsVals params;
    uint8_t abort = 0;
    img::TCodecProgress progress;
    progress.Abort = &abort;
    std::unique_ptr<img::TImgMask> mask;
    img::BmpRead(stream, bitmap, int64_t(file.size()), params, progress, false, false, mask, false);
    if (abort != 0) state.SkipWithError("BMP decode failed");
    benchmark::DoNotOptimize(bitmap.GetScanline(0));
  }
  state.counters["Mpx"] = double(kWidth) * kHeight / 1e6;
}

}  // namespace

// The fastest repetition: on a shared machine it is the one least disturbed.
double Fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(DecodeGif)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(DecodeRle8Bmp)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK_MAIN();

#include "imaging/sources/avi_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "imaging/io/image_io.h"
#include "imaging/sources/register_sources.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_cpu_time.h"
#include "tests/support/required_tool.h"

namespace {

using lumora_test::ReadFileBytes;
using lumora_test::RunTool;
using lumora_test::TempDir;
using lumora_test::WriteFileBytes;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 30;

bool HaveFfmpeg() { return RunTool("ffmpeg -version") == 0; }

// An AVI of the moving test pattern, key frames every 5 frames.
std::string MakeAvi(const TempDir& dir, const std::string& name, const std::string& codecArgs) {
  const std::string path = dir.File(name);
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
                              std::to_string(kHeight) + ":rate=25 -frames:v " + std::to_string(kFrames) + " " +
                              codecArgs + " '" + path + "'";
  return RunTool(command) == 0 ? path : std::string();
}

// ffmpeg's own decode of frame n as RGB bytes.
std::vector<uint8_t> ReferenceFrame(const TempDir& dir, const std::string& avi, int n) {
  const std::string out = dir.File("ref_" + std::to_string(n) + ".rgb");
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + avi + "' -vf 'select=eq(n\\," +
                              std::to_string(n) + ")' -vframes 1 -f rawvideo -pix_fmt rgb24 '" + out + "'";
  if (RunTool(command) != 0) return {};
  return ReadFileBytes(out);
}

// ffmpeg's own decode of every frame, in order, as RGB bytes.
std::vector<uint8_t> ReferenceFrames(const TempDir& dir, const std::string& avi) {
  const std::string out = dir.File("all.rgb");
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + avi +
                              "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 '" + out + "'";
  if (RunTool(command) != 0) return {};
  return ReadFileBytes(out);
}

// Largest difference of any sample between the bitmap (BGR) and RGB bytes.
int MaxDifference(img::TImgBitmap& image, const std::vector<uint8_t>& rgb) {
  int worst = 0;
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.GetScanline(y);
    for (int x = 0; x < image.Width(); ++x) {
      const uint8_t* want = rgb.data() + (size_t(y) * image.Width() + x) * 3;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(row[x * 3 + 2 - c]) - int(want[c])));
    }
  }
  return worst;
}

TEST(AviFrameDelayMs, RateOverScaleWithoutDividingByZero) {
  struct Case {
    uint32_t rate, scale;
    int32_t ms;
  };
  const Case cases[] = {
      {25, 1, 40}, {30000, 1001, 33}, {1, 1, 1000}, {0, 1, 0}, {25, 0, 0}, {0, 0, 0},
      {1, 0xFFFFFFFFu, 0},  // beyond an int32 of milliseconds
  };
  for (const Case& c : cases) EXPECT_EQ(img::AviFrameDelayMs(c.rate, c.scale), c.ms) << c.rate << "/" << c.scale;
}

TEST(TImgAviSource, AMissingFileFailsAsAnUnavailableSource) {
  img::TImgAviSource source;
  img::TIOParamsVals params;
  params.AviFrameCount = 7;
  params.FormatId = 3;
  uint8_t abortFlag = 0;
  EXPECT_EQ(source.Open("/nonexistent/clip.avi", params, abortFlag), 0);
  EXPECT_EQ(abortFlag, 1);
  EXPECT_FALSE(source.IsOpen());
  EXPECT_EQ(params.AviFrameCount, 0);
  EXPECT_EQ(params.FormatId, 0);
  EXPECT_EQ(params.SourceFileName, "/nonexistent/clip.avi");

  img::TImgBitmap image;
  EXPECT_FALSE(source.ReadFrame(0, image, params));
  EXPECT_FALSE(source.ReadFrame(-1, image, params));
  EXPECT_TRUE(image.IsEmpty());
  source.Close();
  source.Close();
}

// Every frame asked, in an order that seeks forward and back across key
// frames, equals ffmpeg's own decode of it: exactly for lossless codecs, and
// within a small tolerance where only the YUV-to-RGB rounding may differ.
TEST(TImgAviSource, FramesEqualFfmpegsOwnDecode) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  TempDir dir("lumora_avi");
  struct Case {
    const char* name;
    const char* args;
    int tolerance;
    int bits, samples;
  };
  const Case cases[] = {
      {"raw.avi", "-c:v rawvideo -pix_fmt bgr24", 0, 8, 3},
      {"pal8.avi", "-c:v rawvideo -pix_fmt pal8", 0, 8, 1},
      {"huffyuv.avi", "-c:v huffyuv -pix_fmt rgb24", 0, 8, 3},
      {"mjpeg.avi", "-c:v mjpeg -q:v 3 -g 5", 3, 8, 3},
      {"mpeg4.avi", "-c:v mpeg4 -q:v 3 -g 5 -bf 0", 3, 8, 3},
      {"msmpeg4v2.avi", "-c:v msmpeg4v2 -q:v 3 -g 5", 3, 8, 3},
  };
  // Forward, back across key frames, and every frame once.
  std::vector<int> order = {13, 29, 3, 4, 5, 24, 1};
  for (int n = 0; n < kFrames; ++n) order.push_back(n);
  const size_t frameBytes = size_t(kWidth) * kHeight * 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string avi = MakeAvi(dir, c.name, c.args);
    if (avi.empty()) {
      ADD_FAILURE() << "ffmpeg could not write " << c.name;
      continue;
    }
    img::TImgAviSource source;
    img::TIOParamsVals params;
    uint8_t abortFlag = 0;
    ASSERT_EQ(source.Open(avi, params, abortFlag), kFrames);
    EXPECT_EQ(abortFlag, 0);
    EXPECT_TRUE(source.IsOpen());
    EXPECT_EQ(params.AviFrameCount, kFrames);
    EXPECT_EQ(params.AviFrameDelay, 0);
    const std::vector<uint8_t> all = ReferenceFrames(dir, avi);
    ASSERT_EQ(all.size(), frameBytes * kFrames);
    // The one-frame selection of ffmpeg agrees with its whole decode.
    if (std::string(c.name) == "mpeg4.avi") {
      ASSERT_EQ(ReferenceFrame(dir, avi, 13),
                std::vector<uint8_t>(all.begin() + 13 * frameBytes, all.begin() + 14 * frameBytes));
    }
    for (int n : order) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> want(all.begin() + n * frameBytes, all.begin() + (n + 1) * frameBytes);
      img::TImgBitmap image;
      ASSERT_TRUE(source.ReadFrame(n, image, params));
      ASSERT_EQ(image.Width(), kWidth);
      ASSERT_EQ(image.Height(), kHeight);
      EXPECT_EQ(image.PixelFormat(), img::imgBGR24);
      EXPECT_LE(MaxDifference(image, want), c.tolerance);
      EXPECT_EQ(params.ImageWidth, kWidth);
      EXPECT_EQ(params.ImageHeight, kHeight);
      EXPECT_EQ(params.BitsPerSample, c.bits);
      EXPECT_EQ(params.SamplesPerPixel, c.samples);
      EXPECT_EQ(params.AviFrameCount, kFrames);
      EXPECT_EQ(params.AviFrameDelay, 40);
    }
    // At and past the frame count nothing is read and the image stays.
    img::TImgBitmap image;
    image.Allocate(2, 2, img::imgBGR24);
    EXPECT_FALSE(source.ReadFrame(kFrames, image, params));
    EXPECT_FALSE(source.ReadFrame(-1, image, params));
    EXPECT_EQ(image.Width(), 2);
  }
}

TEST(TImgAviSource, TheFrameRateGivesTheDelay) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  TempDir dir("lumora_avi");
  const std::string avi = dir.File("ntsc.avi");
  ASSERT_EQ(RunTool("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x16:rate=30000/1001 -frames:v 4 "
                    "-c:v mjpeg '" + avi + "'"),
            0);
  img::TImgAviSource source;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_EQ(source.Open(avi, params, abortFlag), 4);
  img::TImgBitmap image;
  ASSERT_TRUE(source.ReadFrame(3, image, params));
  EXPECT_EQ(params.AviFrameDelay, 33);
  EXPECT_EQ(source.Info().rate, 30000u);
  EXPECT_EQ(source.Info().scale, 1001u);
}

// The I/O object reaches the source through the registered procedures.
TEST(TImgAviSource, TheImageObjectReadsAFrame) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  img::RegisterSourceProcs();
  TempDir dir("lumora_avi");
  const std::string avi = MakeAvi(dir, "raw.avi", "-c:v rawvideo -pix_fmt bgr24");
  ASSERT_FALSE(avi.empty());
  img::TImgBitmap image;
  img::TImageIO io;
  io.SetAttachedImgBitmap(&image);
  ASSERT_EQ(io.OpenAVIFile(avi), kFrames);
  EXPECT_TRUE(io.IsAVIOpen());
  io.ReadAVIFrame(5);
  EXPECT_EQ(io.AbortFlag, 0);
  ASSERT_EQ(image.Width(), kWidth);
  EXPECT_EQ(MaxDifference(image, ReferenceFrame(dir, avi, 5)), 0);
  // Past the last frame nothing is read and nothing failed.
  io.ReadAVIFrame(kFrames);
  EXPECT_EQ(io.AbortFlag, 0);
  io.CloseAVIFile();
  EXPECT_FALSE(io.IsAVIOpen());

  // A file cut inside its first frame announces frames it cannot give: the
  // load fails instead of reporting the untouched image as read.
  const std::vector<uint8_t> whole = ReadFileBytes(avi);
  const std::string cut = dir.File("cut.avi");
  const size_t insideFirstFrame =
      whole.size() - size_t(kFrames - 1) * (size_t(kWidth) * kHeight * 3 + 8) - 16 * kFrames - 100;
  WriteFileBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + insideFirstFrame));
  img::TImgBitmap lost;
  img::TImageIO cutIo;
  cutIo.SetAttachedImgBitmap(&lost);
  if (cutIo.OpenAVIFile(cut) > 0) {
    cutIo.ReadAVIFrame(0);
    EXPECT_EQ(cutIo.AbortFlag, 1);
    cutIo.CloseAVIFile();
  }
  cutIo.LoadFromFile(cut);
  EXPECT_EQ(cutIo.AbortFlag, 1);
}

// A file cut short keeps the frames it still holds, even without the index
// at its end; the frames it lost are not read, and nothing takes long.
TEST(TImgAviSource, TruncatedFilesKeepTheirFramesAndFailFast) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  TempDir dir("lumora_avi");
  const std::string avi = MakeAvi(dir, "raw.avi", "-c:v rawvideo -pix_fmt bgr24");
  ASSERT_FALSE(avi.empty());
  const std::vector<uint8_t> whole = ReadFileBytes(avi);
  const std::vector<uint8_t> frame5 = ReferenceFrame(dir, avi, 5);
  const size_t frameBytes = size_t(kWidth) * kHeight * 3;
  // Cut in the middle of the ninth frame's data, after the header.
  const size_t cut = whole.size() - size_t(kFrames - 8) * (frameBytes + 8) - 16 * kFrames - 100;
  img::TImgAviSource source;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_GT(source.OpenStream(std::make_unique<img::TImgMemStream>(whole.data(), int64_t(cut)), "cut.avi", params,
                              abortFlag),
            0);
  img::TImgBitmap image;
  ASSERT_TRUE(source.ReadFrame(5, image, params));
  EXPECT_EQ(MaxDifference(image, frame5), 0);
  const auto start = lumora_test::ThreadCpuTime();
  EXPECT_FALSE(source.ReadFrame(20, image, params));
  EXPECT_LT(lumora_test::ThreadCpuTime() - start, std::chrono::seconds(2));
  // A failed read leaves the file readable.
  img::TImgBitmap again;
  ASSERT_TRUE(source.ReadFrame(5, again, params));
  EXPECT_EQ(MaxDifference(again, frame5), 0);

  // Every cut of a lossy file opens or aborts, and reads end, quickly.
  const std::string lossy = MakeAvi(dir, "mpeg4.avi", "-c:v mpeg4 -g 5 -bf 0");
  ASSERT_FALSE(lossy.empty());
  const std::vector<uint8_t> bytes = ReadFileBytes(lossy);
  for (size_t length = 0; length < bytes.size(); length += std::max<size_t>(1, bytes.size() / 97)) {
    SCOPED_TRACE(length);
    const auto begin = lumora_test::ThreadCpuTime();
    img::TImgAviSource part;
    uint8_t abort = 0;
    const int frames =
        part.OpenStream(std::make_unique<img::TImgMemStream>(bytes.data(), int64_t(length)), "cut", params, abort);
    if (frames == 0) {
      EXPECT_EQ(abort, 1);
      EXPECT_FALSE(part.IsOpen());
    } else {
      EXPECT_EQ(abort, 0);
      img::TImgBitmap picture;
      for (int n : {0, 7, frames - 1}) part.ReadFrame(n, picture, params);
    }
    EXPECT_LT(lumora_test::ThreadCpuTime() - begin, std::chrono::seconds(2));
  }
}

// Files that are no AVI, or AVI headers over garbage, end with the abort flag.
TEST(TImgAviSource, GarbageEndsWithTheAbortFlag) {
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.push_back({});
  inputs.push_back({'R', 'I', 'F', 'F'});
  std::vector<uint8_t> noise(70000);
  for (auto& b : noise) b = uint8_t(random());
  inputs.push_back(noise);
  std::vector<uint8_t> riff = noise;
  const uint8_t head[] = {'R', 'I', 'F', 'F', 0xF0, 0xFF, 0xFF, 0x7F, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'};
  std::copy(std::begin(head), std::end(head), riff.begin());
  inputs.push_back(riff);
  const std::string text = "not a video file\n";
  inputs.emplace_back(text.begin(), text.end());
  if (HaveFfmpeg()) {
    // A real header with its stream list damaged by noise.
    TempDir dir("lumora_avi");
    const std::string avi = MakeAvi(dir, "m.avi", "-c:v mjpeg");
    std::vector<uint8_t> bytes = ReadFileBytes(avi);
    for (size_t i = 24; i < std::min<size_t>(bytes.size(), 400); i += 3) bytes[i] = uint8_t(random());
    inputs.push_back(bytes);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto start = lumora_test::ThreadCpuTime();
    img::TImgAviSource source;
    img::TIOParamsVals params;
    uint8_t abortFlag = 0;
    const int frames = source.OpenStream(
        std::make_unique<img::TImgMemStream>(inputs[i].data(), int64_t(inputs[i].size())), "x.avi", params,
        abortFlag);
    if (frames == 0) {
      EXPECT_EQ(abortFlag, 1);
    } else {
      // Noise that left the header readable still reads no frame it lacks.
      img::TImgBitmap image;
      source.ReadFrame(0, image, params);
    }
    if (i < 5) {
      EXPECT_EQ(frames, 0);
    }
    EXPECT_LT(lumora_test::ThreadCpuTime() - start, std::chrono::seconds(2));
  }
}

// The time limit ends an open, and a read, that has run out of time; the
// same source reads again once it is given time.
TEST(TImgAviSource, TheTimeLimitEndsOpenAndRead) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  TempDir dir("lumora_avi");
  const std::string avi = MakeAvi(dir, "m.avi", "-c:v mjpeg");
  img::TImgAviSource source;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  source.TimeLimitMs = 0;
  EXPECT_EQ(source.Open(avi, params, abortFlag), 0);
  EXPECT_EQ(abortFlag, 1);
  source.TimeLimitMs = 10000;
  abortFlag = 0;
  ASSERT_EQ(source.Open(avi, params, abortFlag), kFrames);
  img::TImgBitmap image;
  source.TimeLimitMs = 0;
  EXPECT_FALSE(source.ReadFrame(3, image, params));
  EXPECT_TRUE(image.IsEmpty());
  source.TimeLimitMs = 10000;
  EXPECT_TRUE(source.ReadFrame(3, image, params));
}

// A frame size beyond the pixel budget is refused before decoding.
TEST(TImgAviSource, FramesBeyondThePixelBudgetAreRefused) {
  LUMORA_REQUIRE_TOOL(HaveFfmpeg(), "ffmpeg");
  TempDir dir("lumora_avi");
  const std::string avi = MakeAvi(dir, "raw.avi", "-c:v rawvideo -pix_fmt bgr24");
  const int64_t saved = img::GlobalMaxImagePixels;
  img::GlobalMaxImagePixels = int64_t(kWidth) * kHeight - 1;
  img::TImgAviSource source;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  EXPECT_EQ(source.Open(avi, params, abortFlag), 0);
  EXPECT_EQ(abortFlag, 1);
  img::GlobalMaxImagePixels = saved;
}

}  // namespace

// Resampling filters: the exact values of the fixed-point arithmetic, and the
// kernel filters against ImageMagick and Pillow on small generated images.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/processing/processing.h"
#include "imaging/processing/resample_filters.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

using image_test::EncodePpm;
using image_test::kPython;
using image_test::MakeColourImage;
using image_test::PixelOf;
using image_test::PythonWithPillowAvailable;
using image_test::ReadPpm;
using image_test::TempFolder;
using image_test::ToolAvailable;
using image_test::WriteFile;

// Rows of blue, green, red triples, top row first.
using Pixels = std::vector<std::vector<TRGB>>;

void Fill24(TImgBitmap& bitmap, const Pixels& pixels) {
  ASSERT_TRUE(MakeColourImage(bitmap, int(pixels[0].size()), int(pixels.size()),
                              [&](int x, int y) { return pixels[y][x]; }));
}

TRGB Grey(uint8_t v) { return TRGB{v, v, v}; }

Pixels Read24(TImgBitmap& bitmap) {
  Pixels out(size_t(bitmap.Height()), std::vector<TRGB>(size_t(bitmap.Width())));
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) out[y][x] = PixelOf(bitmap, x, y);
  return out;
}

std::vector<int> BlueRow(TImgBitmap& bitmap, int y) {
  std::vector<int> out;
  const uint8_t* row = bitmap.GetScanline(y);
  for (int x = 0; x < bitmap.Width(); ++x) out.push_back(row[3 * x]);
  return out;
}

// A one-row grey image whose rows all carry the given values.
void FillRows(TImgBitmap& bitmap, const std::vector<uint8_t>& values, int rows) {
  Pixels p(static_cast<size_t>(rows));
  for (auto& r : p)
    for (uint8_t v : values) r.push_back(Grey(v));
  Fill24(bitmap, p);
}

TEST(ResampleKernels, ShapesAtKeyPoints) {
  struct Case {
    TResampleFilter filter;
    double x;
    long double expected;
  } cases[] = {
      {rfTriangle, 0.5, 0.5},   {rfTriangle, 1.0, 0.0},  {rfHermite, 0.5, 0.5},
      {rfBell, 0.0, 0.75},      {rfBell, 1.0, 0.125},     {rfBSpline, 0.0, 2.0 / 3.0},
      {rfBSpline, 1.0, 1.0 / 6}, {rfLanczos3, 0.0, 1.0},   {rfLanczos3, 3.0, 0.0},
      {rfMitchell, 0.0, 8.0 / 9}, {rfNearest, 0.5, 1.0},   {rfNearest, -0.5, 0.0},
      {rfLinear, -0.25, 0.75},  {rfLinear, 1.0, 0.0},
  };
  for (const Case& c : cases) {
    const TResampleKernel* k = ResampleKernelOf(c.filter);
    ASSERT_NE(k, nullptr);
    EXPECT_NEAR(double(k->function(c.x)), double(c.expected), 1e-12)
        << int(c.filter) << " at " << c.x;
  }
  EXPECT_EQ(ResampleKernelOf(rfNone), nullptr);
  EXPECT_EQ(ResampleKernelOf(rfFastLinear), nullptr);
}

TEST(ResampleKernels, Lanczos3ShrinkGathersUpToThirteenTaps) {
  const double xs = ResampleScale(100, 50);
  EXPECT_EQ(xs, 49.0 / 99.0);
  const auto lists = BuildContributors(100, 50, xs, *ResampleKernelOf(rfLanczos3));
  ASSERT_EQ(lists.size(), 50u);
  for (const auto& list : lists) {
    EXPECT_LE(list.size(), 13u);
    EXPECT_GE(list.size(), 7u);
  }
}

TEST(ResampleKernels, NearestEnlargeTakesOneSourcePerColumn) {
  const double xs = ResampleScale(2, 4);
  EXPECT_EQ(xs, 3.0);
  const auto lists = BuildContributors(2, 4, xs, *ResampleKernelOf(rfNearest));
  ASSERT_EQ(lists[1].size(), 1u);
  EXPECT_EQ(lists[1][0].index, 0);
  EXPECT_EQ(lists[1][0].weight, 256);
  ASSERT_EQ(lists[2].size(), 1u);
  EXPECT_EQ(lists[2][0].index, 1);
}

TEST(ResampleKernels, TriangleEnlargeTwoToThree) {
  const auto lists = BuildContributors(2, 3, ResampleScale(2, 3), *ResampleKernelOf(rfTriangle));
  ASSERT_EQ(lists[1].size(), 2u);  // the outer taps weigh 0 and are dropped
  EXPECT_EQ(lists[1][0].weight, 128);
  EXPECT_EQ(lists[1][1].weight, 128);
  TImgBitmap src, dst;
  FillRows(src, {0, 255}, 2);
  ASSERT_TRUE(dst.Allocate(3, 3, imgBGR24));
  ResampleFiltered(src, dst, rfTriangle, nullptr, {});
  for (int y = 0; y < 3; ++y) EXPECT_EQ(BlueRow(dst, y), (std::vector<int>{0, 127, 255}));
}

TEST(ResampleKernels, MirroredEdgesAndChannelValue) {
  // Taps before the first pixel mirror onto the image.
  const auto lists = BuildContributors(10, 4, ResampleScale(10, 4), *ResampleKernelOf(rfLanczos3));
  for (const auto& list : lists)
    for (const auto& c : list) {
      EXPECT_GE(c.index, 0);
      EXPECT_LT(c.index, 10);
    }
  // A weight sum of 0 divides nothing: the sum is shifted right by 8 as an
  // unsigned value, so a negative sum gives 255.
  struct Case {
    int32_t sum, weightSum;
    int expected;
  } cases[] = {{-512, 0, 255}, {512, 0, 2}, {1000, 256, 3}, {-5, 256, 0},
               {70000, 256, 255}, {-600, -2, 255}, {0, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(ResampleChannelValue(c.sum, c.weightSum), c.expected);
}

TEST(ResampleKernels, UniformImageStaysUniformWithEveryKernel) {
  const TResampleFilter filters[] = {rfTriangle, rfHermite, rfBell,    rfBSpline,
                                     rfLanczos3, rfMitchell, rfNearest, rfLinear};
  const std::pair<int, int> sizes[] = {{50, 50}, {130, 70}, {7, 200}, {1, 1}, {100, 1}};
  TImgBitmap src;
  Fill24(src, Pixels(100, std::vector<TRGB>(100, TRGB{10, 120, 250})));
  for (TResampleFilter f : filters)
    for (auto [w, h] : sizes) {
      TImgBitmap dst;
      ASSERT_TRUE(dst.Allocate(w, h, imgBGR24));
      ResampleFiltered(src, dst, f, nullptr, {});
      for (const auto& row : Read24(dst))
        for (const TRGB& p : row) ASSERT_EQ(p, (TRGB{10, 120, 250})) << int(f) << " " << w << "x" << h;
    }
}

TEST(ResampleKernels, ExtremeShrinkIsNotBlack) {
  // Shrinking 1200 to 2 rounds every Lanczos weight to zero; the columns
  // still take a source pixel instead of turning black.
  TImgBitmap src, dst;
  Fill24(src, Pixels(2, std::vector<TRGB>(1200, Grey(200))));
  ASSERT_TRUE(dst.Allocate(2, 2, imgBGR24));
  ResampleFiltered(src, dst, rfLanczos3, nullptr, {});
  for (const auto& row : Read24(dst))
    for (const TRGB& p : row) EXPECT_EQ(p, Grey(200));
}

TEST(ResampleKernels, ProgressCountsRowsThenColumnsBelowHundred) {
  TImgBitmap src, dst;
  Fill24(src, Pixels(30, std::vector<TRGB>(40, Grey(9))));
  ASSERT_TRUE(dst.Allocate(12, 9, imgBGR24));
  std::vector<int> events;
  int sender = 0;
  ResampleFiltered(src, dst, rfLanczos3, &sender, [&](void* s, int per) {
    EXPECT_EQ(s, &sender);
    events.push_back(per);
  });
  ASSERT_EQ(events.size(), 30u + 12u);
  const double p = 100.0 / (30 + 12 + 0.5);
  for (size_t k = 0; k < events.size(); ++k) EXPECT_EQ(events[k], int((k + 1) * p));
  EXPECT_LT(events.back(), 100);
}

// The two passes written out plainly from the contributor lists: the
// optimised engine (paired taps, merged duplicates, vector arithmetic, double
// division) must give exactly these bytes.
Pixels PlainKernelResample(const Pixels& src, int dw, int dh, TResampleFilter filter) {
  const int sw = int(src[0].size()), sh = int(src.size());
  const TResampleKernel& k = *ResampleKernelOf(filter);
  const auto horizontal = BuildContributors(sw, dw, ResampleScale(sw, dw), k);
  const auto vertical = BuildContributors(sh, dh, ResampleScale(sh, dh), k);
  // One output pixel: the taps of a list over the pixels pixelAt(j), j limited to the size.
  auto apply = [](const TContributorList& taps, int size, auto pixelAt) {
    int32_t sums[3] = {0, 0, 0}, weights = 0;
    for (const TContributor& c : taps) {
      const TRGB p = pixelAt(std::clamp(c.index, 0, size - 1));
      sums[0] += p.b * c.weight;
      sums[1] += p.g * c.weight;
      sums[2] += p.r * c.weight;
      weights += c.weight;
    }
    return TRGB{uint8_t(ResampleChannelValue(sums[0], weights)),
                uint8_t(ResampleChannelValue(sums[1], weights)),
                uint8_t(ResampleChannelValue(sums[2], weights))};
  };
  Pixels work(static_cast<size_t>(sh), std::vector<TRGB>(static_cast<size_t>(dw)));
  for (int y = 0; y < sh; ++y)
    for (int i = 0; i < dw; ++i)
      work[y][i] = apply(horizontal[size_t(i)], sw, [&](int j) { return src[y][j]; });
  Pixels out(static_cast<size_t>(dh), std::vector<TRGB>(static_cast<size_t>(dw)));
  for (int x = 0; x < dw; ++x)
    for (int i = 0; i < dh; ++i)
      out[i][x] = apply(vertical[size_t(i)], sh, [&](int j) { return work[j][x]; });
  return out;
}

TEST(ResampleKernels, FastPassesEqualThePlainArithmetic) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return uint8_t(seed >> 16);
  };
  const TResampleFilter filters[] = {rfTriangle, rfHermite, rfBell,    rfBSpline,
                                     rfLanczos3, rfMitchell, rfNearest, rfLinear};
  const std::pair<int, int> sourceSizes[] = {{37, 23}, {2, 9}, {5, 1}};
  const std::pair<int, int> targetSizes[] = {{11, 7}, {80, 50}, {1, 3}, {37, 4}, {3, 60}};
  for (auto [sw, sh] : sourceSizes) {
    Pixels src(static_cast<size_t>(sh), std::vector<TRGB>(static_cast<size_t>(sw)));
    for (auto& row : src)
      for (auto& p : row) p = TRGB{next(), next(), next()};
    // Hard edges make the negative lobes reach below 0 and above 255.
    src[0][0] = Grey(0);
    src[size_t(sh) - 1][size_t(sw) - 1] = Grey(255);
    TImgBitmap source;
    Fill24(source, src);
    for (TResampleFilter f : filters)
      for (auto [dw, dh] : targetSizes) {
        TImgBitmap target;
        ASSERT_TRUE(target.Allocate(dw, dh, imgBGR24));
        ResampleFiltered(source, target, f, nullptr, {});
        ASSERT_EQ(Read24(target), PlainKernelResample(src, dw, dh, f))
            << int(f) << " " << sw << "x" << sh << " -> " << dw << "x" << dh;
      }
  }
}

TEST(ResampleKernels, HandlerMayResampleAgain) {
  Pixels p(20, std::vector<TRGB>(30));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) p[y][x] = TRGB{uint8_t(x * 8), uint8_t(y * 12), uint8_t(x * y)};
  TImgBitmap src, expected, nested;
  Fill24(src, p);
  ASSERT_TRUE(expected.Allocate(13, 9, imgBGR24));
  ResampleFiltered(src, expected, rfLanczos3, nullptr, {});
  TImgBitmap other, otherTarget, target;
  Fill24(other, Pixels(40, std::vector<TRGB>(50, Grey(3))));
  ASSERT_TRUE(otherTarget.Allocate(17, 11, imgBGR24));
  ASSERT_TRUE(target.Allocate(13, 9, imgBGR24));
  ResampleFiltered(src, target, rfLanczos3, nullptr,
                   [&](void*, int) { ResampleFiltered(other, otherTarget, rfLanczos3, nullptr, {}); });
  EXPECT_EQ(Read24(target), Read24(expected));
}

TEST(ResampleFast, WorkedValues) {
  struct Case {
    std::vector<uint8_t> row;
    int dw;
    std::vector<int> expected;
  } cases[] = {
      {{0, 255}, 4, {0, 127, 255, 255}},     // enlarging: 17-bit fractions
      {{0, 100, 200, 40}, 2, {100, 200}},    // shrinking: boxes 0..2 and 2..2
  };
  for (const Case& c : cases) {
    TImgBitmap src, dst;
    FillRows(src, c.row, 3);
    ASSERT_TRUE(dst.Allocate(c.dw, 3, imgBGR24));
    ResampleFastLinear(src, dst, nullptr, {});
    for (int y = 0; y < 3; ++y) EXPECT_EQ(BlueRow(dst, y), c.expected);
  }
}

TEST(ResampleFast, BilevelEqualSizeStaysBilevel) {
  TImgBitmap src, dst;
  ASSERT_TRUE(src.Allocate(9, 3, imgBW1));
  src.GetScanline(1)[0] = 0xA5;
  ASSERT_TRUE(dst.Allocate(9, 3, imgBGR24));
  ResampleFastLinearBilevel(src, dst, nullptr, {});
  EXPECT_EQ(dst.PixelFormat(), imgBW1);
  EXPECT_EQ(dst.GetScanline(1)[0], 0xA5);
}

TEST(ResampleFast, BilevelShrinkAveragesBoxes) {
  TImgBitmap src, dst;
  ASSERT_TRUE(src.Allocate(8, 8, imgBW1));
  for (int y = 0; y < 8; ++y) src.GetScanline(y)[0] = 0xF0;  // left half white
  ASSERT_TRUE(dst.Allocate(2, 2, imgBGR24));
  ResampleFastLinearBilevel(src, dst, nullptr, {});
  // Boxes: columns -2..2 limited to 0..2 (all white), then 2..6 (two of five).
  EXPECT_EQ(BlueRow(dst, 0), (std::vector<int>{255, 2 * 255 / 5}));
}

TEST(ResampleProject, LineArtSurvivesOrIsLost) {
  struct Case {
    int blackColumn;
    std::vector<int> expectedRow;
  } cases[] = {{2, {255, 0, 255}}, {8, {255, 255, 255}}};
  for (const Case& c : cases) {
    Pixels p(10, std::vector<TRGB>(10, Grey(255)));
    for (auto& row : p) row[size_t(c.blackColumn)] = Grey(0);
    TImgBitmap src, dst;
    Fill24(src, p);
    ASSERT_TRUE(dst.Allocate(3, 3, imgBGR24));
    ResampleFiltered(src, dst, rfProjectBW, nullptr, {});
    for (int y = 0; y < 3; ++y) EXPECT_EQ(BlueRow(dst, y), c.expectedRow) << c.blackColumn;
  }
  // White on black: a light pixel lights its box.
  Pixels p(10, std::vector<TRGB>(10, Grey(0)));
  p[5][2] = Grey(200);
  TImgBitmap src, dst;
  Fill24(src, p);
  ASSERT_TRUE(dst.Allocate(3, 3, imgBGR24));
  ResampleFiltered(src, dst, rfProjectWB, nullptr, {});
  EXPECT_EQ(BlueRow(dst, 2), (std::vector<int>{0, 255, 0}));
}

TEST(ResampleArea, UniformStaysUniformInEveryMode) {
  // Modes: both grow, only the width grows, only the height grows, both shrink.
  const std::pair<int, int> sizes[] = {{50, 40}, {50, 7}, {9, 40}, {7, 5}, {20, 15}};
  for (bool bicubic : {false, true})
    for (auto [w, h] : sizes) {
      TImgBitmap src, dst;
      Fill24(src, Pixels(15, std::vector<TRGB>(20, TRGB{0, 128, 255})));
      ASSERT_TRUE(dst.Allocate(w, h, imgBGR24));
      ResampleFiltered(src, dst, bicubic ? rfBicubic : rfBilinear, nullptr, {});
      for (const auto& row : Read24(dst))
        for (const TRGB& p : row) {
          // Trunc of an area sum may lose a level to floating-point
          // rounding; bicubic truncates twice (rows, then the column).
          const int slack = bicubic ? 2 : 1;
          EXPECT_LE(std::abs(p.b - 0), slack) << w << "x" << h;
          EXPECT_LE(std::abs(p.g - 128), slack) << w << "x" << h;
          EXPECT_LE(std::abs(p.r - 255), slack) << w << "x" << h;
        }
    }
}

TEST(ResampleArea, ShrinkingIsAnAreaAverage) {
  // 4 x 2 to 2 x 1: each target pixel averages a 2 x 2 block.
  TImgBitmap src, dst;
  Fill24(src, {{Grey(0), Grey(100), Grey(200), Grey(40)}, {Grey(20), Grey(60), Grey(0), Grey(0)}});
  ASSERT_TRUE(dst.Allocate(2, 1, imgBGR24));
  std::vector<int> events;
  ResampleFiltered(src, dst, rfBilinear, nullptr, [&](void*, int per) { events.push_back(per); });
  const std::vector<int> row = BlueRow(dst, 0);
  EXPECT_NEAR(row[0], 45, 1);
  EXPECT_NEAR(row[1], 60, 1);
  EXPECT_EQ(events, (std::vector<int>{100}));
}

TEST(ResampleArea, EnlargingKeepsAGradientInOrder) {
  TImgBitmap src, dst;
  FillRows(src, {0, 60, 120, 180, 240}, 3);
  for (bool bicubic : {false, true}) {
    ASSERT_TRUE(dst.Allocate(17, 7, imgBGR24));
    ResampleFiltered(src, dst, bicubic ? rfBicubic : rfBilinear, nullptr, {});
    const std::vector<int> row = BlueRow(dst, 3);
    // The cubic kernel (a = -1) overshoots at the last pixels; the linear
    // one stays in order but for the level a truncated area sum may lose.
    if (!bicubic) {
      for (size_t x = 1; x < row.size(); ++x) EXPECT_GE(row[x] + 1, row[x - 1]);
    }
    EXPECT_LE(row.front(), 20);
    EXPECT_GE(row.back(), 220);
  }
}

// --- against real tools ------------------------------------------------------

// Smooth test picture: gradients and low-frequency waves, so that the
// different pixel-centre conventions of the tools shift values only a little.
void MakePicture(TImgBitmap& bitmap, int w, int h) {
  ASSERT_TRUE(MakeColourImage(bitmap, w, h, [&](int x, int y) {
    const double u = double(x) / w, v = double(y) / h;
    return TRGB{uint8_t(std::lround(255 * u)),
                uint8_t(std::lround(127.5 + 120 * std::sin(2 * M_PI * (1.5 * u + v)))),
                uint8_t(std::lround(200 * v * (1 - u) + 30 * std::cos(3 * M_PI * v) * u + 40))};
  }));
}

struct Difference {
  double mean = 0;
  int max = 0;
};

Difference Compare(TImgBitmap& a, TImgBitmap& b) {
  Difference d;
  double total = 0;
  int n = 0;
  for (int y = 0; y < a.Height(); ++y) {
    const uint8_t* ra = a.GetScanline(y);
    const uint8_t* rb = b.GetScanline(y);
    for (int x = 0; x < a.Width() * 3; ++x) {
      const int diff = std::abs(int(ra[x]) - int(rb[x]));
      total += diff;
      d.max = std::max(d.max, diff);
      ++n;
    }
  }
  d.mean = total / n;
  return d;
}

// The reference tools compute in floating point and place pixel centres at
// (i + 0.5) * scale, while ours maps the first and last pixels onto each
// other ((dw - 1) / (sw - 1)) and truncates an 8-bit value after each pass.
// Shrinking 96 to 40 moves a sample by up to 0.7 source pixel against the
// tools, and the steepest channel of the smooth picture changes by about 12
// levels a pixel; near the edges the tools also clip their taps where we
// mirror them. Measured: means 0.4 to 1.7 levels, maxima 3 to 15. The
// tolerance (mean below 2, maximum below 20) still fails a wrong kernel,
// weight or normalisation, which are off by tens of levels.
constexpr double kMeanTolerance = 2.0;
constexpr int kMaxTolerance = 20;

TEST(ResampleAgainstTools, KernelFiltersMatchImageMagick) {
  LUMORA_REQUIRE_TOOL(ToolAvailable("/usr/bin/convert"), "imagemagick");
  const TempFolder dir("lumora-resample");
  TImgBitmap src;
  MakePicture(src, 96, 72);
  WriteFile(dir / "in.ppm", EncodePpm(src));
  struct Case {
    TResampleFilter filter;
    const char* name;
  } filters[] = {{rfLanczos3, "Lanczos"}, {rfTriangle, "Triangle"}, {rfHermite, "Hermite"},
                 {rfBell, "Quadratic"},   {rfBSpline, "Spline"},     {rfMitchell, "Mitchell"}};
  const std::pair<int, int> sizes[] = {{40, 30}, {120, 90}, {60, 100}};
  for (const Case& c : filters)
    for (auto [w, h] : sizes) {
      const std::string outPath = dir / "out.ppm";
      std::ostringstream cmd;
      cmd << "/usr/bin/convert '" << dir / "in.ppm" << "' -filter " << c.name << " -resize " << w
          << "x" << h << "! -depth 8 '" << outPath << "'";
      ASSERT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
      TImgBitmap reference, ours;
      ASSERT_TRUE(ReadPpm(outPath, reference));
      ASSERT_TRUE(ours.Allocate(w, h, imgBGR24));
      ResampleFiltered(src, ours, c.filter, nullptr, {});
      const Difference d = Compare(ours, reference);
      EXPECT_LT(d.mean, kMeanTolerance) << c.name << " " << w << "x" << h;
      EXPECT_LT(d.max, kMaxTolerance) << c.name << " " << w << "x" << h;
    }
}

TEST(ResampleAgainstTools, KernelAndAreaFiltersMatchPillow) {
  LUMORA_REQUIRE_TOOL(PythonWithPillowAvailable(), "python3-pil");
  const TempFolder dir("lumora-resample");
  TImgBitmap src;
  MakePicture(src, 96, 72);
  WriteFile(dir / "in.ppm", EncodePpm(src));
  struct Case {
    TResampleFilter filter;
    const char* name;
    double meanTolerance;
    int maxTolerance;
  } filters[] = {{rfLanczos3, "LANCZOS", kMeanTolerance, kMaxTolerance},
                 {rfTriangle, "BILINEAR", kMeanTolerance, kMaxTolerance},
                 // Both shrink by box averages on the same grid, but Pillow
                 // takes whole pixels whose centres fall in the target where
                 // we weight the partly covered ones by area, and truncates
                 // less. Measured: mean 1.03, maximum 7.
                 {rfBilinear, "BOX", 1.5, 10}};
  for (const Case& c : filters) {
    const int w = 40, h = 30;
    const std::string outPath = dir / "pil.ppm";
    std::ostringstream cmd;
    cmd << kPython << " -c \"from PIL import Image; Image.open('" << dir / "in.ppm"
        << "').resize((" << w << "," << h << "), Image.Resampling." << c.name << ").save('"
        << outPath << "')\"";
    ASSERT_EQ(std::system(cmd.str().c_str()), 0) << cmd.str();
    TImgBitmap reference, ours;
    ASSERT_TRUE(ReadPpm(outPath, reference));
    ASSERT_TRUE(ours.Allocate(w, h, imgBGR24));
    ResampleFiltered(src, ours, c.filter, nullptr, {});
    const Difference d = Compare(ours, reference);
    EXPECT_LT(d.mean, c.meanTolerance) << c.name;
    EXPECT_LT(d.max, c.maxTolerance) << c.name;
  }
}

}  // namespace
}  // namespace img

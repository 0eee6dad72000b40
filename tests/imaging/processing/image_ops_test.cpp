// Soft shadow, Gaussian blur, histogram matching and the HSL colour model;
// kernel weights and HSL values are checked against Python's math and
// colorsys modules.
#include "imaging/processing/image_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/processing/processing.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

using image_test::TempFolder;

void FillBGR(TImgBitmap& bitmap, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  ASSERT_TRUE(bitmap.Allocate(w, h, imgBGR24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bitmap.GetScanline(y) + 3 * x;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
}

std::vector<double> Numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  double v;
  while (in >> v) values.push_back(v);
  return values;
}

TEST(GaussianKernel, WorkedWeightsAndHalfWidths) {
  GaussianKernel k;
  BuildGaussianKernel(k, 1);
  EXPECT_EQ(k.Weight(0), 26145);
  EXPECT_EQ(k.n, 4);
  BuildGaussianKernel(k, 3);
  EXPECT_EQ(k.Weight(0), 8715);
  EXPECT_EQ(k.n, 13);
  BuildGaussianKernel(k, 0);
  EXPECT_EQ(k.Weight(0), 65536);
  EXPECT_EQ(k.n, 1);
}

TEST(GaussianKernel, WeightsMatchPythonsExp) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder;
  const double radii[] = {0.4, 1, 2.5, 3, 7.25, 40};
  const std::string script = R"(import math, sys
for r in map(float, sys.argv[1:]):
    w = [math.exp(-(i / r) ** 2 / 2) for i in range(-100, 101)]
    s = 0.0
    for v in w:
        s += v
    print(' '.join(str(round(v * 65536 / s)) for v in w))
)";
  std::string args, output;
  for (double r : radii) args += " " + std::to_string(r);
  ASSERT_TRUE(image_test::RunPython(folder, script, args, output));
  const std::vector<double> values = Numbers(output);
  ASSERT_EQ(values.size(), std::size(radii) * 201);
  for (size_t j = 0; j < std::size(radii); ++j) {
    GaussianKernel k;
    BuildGaussianKernel(k, radii[j]);
    int mismatches = 0;
    for (int i = -100; i <= 100; ++i)
      if (k.Weight(i) != int(values[j * 201 + size_t(i + 100)])) ++mismatches;
    // exp and 2^(x log2 e) may differ in the last bit; a weight may then
    // round the other way, never by more.
    EXPECT_LE(mismatches, 2) << radii[j];
  }
}

TEST(GaussianBlur, UniformImagesStayUniformAndOtherFormatsAreLeftAlone) {
  for (double radius : {0.7, 1.0, 3.0, 12.5}) {
    TImgBitmap image;
    FillBGR(image, 17, 9, 10, 128, 255);
    GaussianBlur(image, nullptr, {}, radius);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 17; ++x) ASSERT_EQ(GetPixelRGB(image, x, y), (TRGB{10, 128, 255})) << radius;
    TImgBitmap grey;
    ASSERT_TRUE(grey.Allocate(5, 30, imgGray8));
    grey.Fill(77);
    GaussianBlur(grey, nullptr, {}, radius);
    for (int y = 0; y < 30; ++y) ASSERT_EQ(grey.GetScanline(y)[4], 77);
  }
  TImgBitmap wide;
  ASSERT_TRUE(wide.Allocate(3, 3, imgRGB48));
  wide.GetScanline(1)[6] = 200;
  GaussianBlur(wide, nullptr, {}, 2);
  EXPECT_EQ(wide.GetScanline(1)[6], 200);
}

TEST(GaussianBlur, SpreadsAnEdgeSymmetricallyAndReportsProgress) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(21, 1, imgGray8));
  for (int x = 0; x < 21; ++x) image.GetScanline(0)[x] = x < 10 ? 0 : x == 10 ? 128 : 255;
  std::vector<int> percents;
  GaussianBlur(image, nullptr, [&](void*, int p) { percents.push_back(p); }, 2);
  const uint8_t* row = image.GetScanline(0);
  EXPECT_EQ(row[10], 128);
  for (int d = 1; d <= 8; ++d) EXPECT_NEAR(row[10 + d] + row[10 - d], 255, 1) << d;
  EXPECT_GT(row[9], 0);
  EXPECT_LT(row[11], 255);
  EXPECT_EQ(percents.size(), 22u);  // one row, then 21 columns
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LE(percents.back(), 100);
}

TEST(SoftShadow, GrownOpaqueImageGetsAShadowTowardsTheOffset) {
  TImageProc processor;
  FillBGR(processor.Image(), 20, 20, 255, 255, 255);
  AddSoftShadow(processor, 3, 3, 3, true, 0 /* black */);
  TImgBitmap& image = processor.Image();
  ASSERT_EQ(image.Width(), 41);  // 20 + 2 * 3 + Trunc(3 * 5)
  ASSERT_EQ(image.Height(), 41);
  TImgBitmap* alpha = image.GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  EXPECT_FALSE(alpha->Full());
  // The picture sits in the middle, opaque and unchanged.
  for (int y = 10; y < 30; ++y)
    for (int x = 10; x < 30; ++x) {
      ASSERT_EQ(alpha->GetScanline(y)[x], 255);
      ASSERT_EQ(GetPixelRGB(image, x, y), (TRGB{255, 255, 255}));
    }
  // Shadow pixels are black, partly transparent, stronger at the lower right.
  const int lowerRight = alpha->GetScanline(31)[31];
  const int upperLeft = alpha->GetScanline(9)[9];
  EXPECT_GT(lowerRight, 0);
  EXPECT_LT(lowerRight, 255);
  EXPECT_GT(lowerRight, upperLeft);
  EXPECT_EQ(GetPixelRGB(image, 31, 31), (TRGB{0, 0, 0}));
  EXPECT_EQ(alpha->GetScanline(0)[0], 0);
  EXPECT_EQ(processor.UndoCount(), 1);
  EXPECT_EQ(processor.UndoCaption(0), "AddSoftShadow");
}

TEST(SoftShadow, WithoutGrowAnOpaqueImageLooksUnchanged) {
  TImgBitmap image;
  FillBGR(image, 12, 8, 1, 2, 3);
  SoftShadow(image, 4, -2, nullptr, {}, TRGB{9, 9, 9}, false, 2);
  ASSERT_EQ(image.Width(), 12);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 12; ++x) {
      ASSERT_EQ(image.GetAlphaChannel()->GetScanline(y)[x], 255);
      ASSERT_EQ(GetPixelRGB(image, x, y), (TRGB{1, 2, 3}));
    }
}

TEST(SoftShadow, BilevelShadowClearsBitsAndHugeMarginsAreRefused) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(16, 16, imgBW1));
  image.Fill(1);  // white
  TImgBitmap* alpha = image.GetAlphaChannel();
  alpha->Fill(0);
  alpha->FillRect(4, 4, 7, 7, 255);  // an opaque square in a transparent field
  SoftShadow(image, 4, 4, nullptr, {}, TRGB{}, false, 0);
  // Hard-edged shadow (radius 0) moved by (4, 4): black bits under it.
  const uint8_t* row = image.GetScanline(10);
  EXPECT_EQ((row[1] >> (7 - 2)) & 1, 0);  // x = 10
  EXPECT_EQ(image.GetAlphaChannel()->GetScanline(10)[10], 255);
  EXPECT_EQ((image.GetScanline(1)[0] >> 6) & 1, 1);  // no shadow at (1, 1)

  TImgBitmap small;
  FillBGR(small, 4, 4, 0, 0, 0);
  SoftShadow(small, 0, 0, nullptr, {}, TRGB{}, true, 1e12);
  EXPECT_EQ(small.Width(), 4);  // the margin would pass the pixel budget
}

// Photo-like pixels from the shared depth-test picture.
void MakePhoto(TImgBitmap& image, int w, int h) {
  image_test::MakeColourImage(image, w, h, [&](int x, int y) {
    return image_test::PhotoLikeColour(x, y, w, h);
  });
}

TEST(MatchHistogram, SelfReferenceKeepsTheImageAndDarkReferenceDarkens) {
  TImgBitmap image, reference;
  MakePhoto(image, 64, 48);
  reference.Assign(&image);
  MatchHistogram(reference, image);
  // Equalising truncates each level down to a whole number before the
  // inverse curve is searched, so the sparse ends of a histogram can move
  // (a lone darkest sample maps to level 0); the bulk stays where it was.
  double total = 0;
  int far = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 3; ++x) {
      const int d = std::abs(int(image.GetScanline(y)[x]) - int(reference.GetScanline(y)[x]));
      total += d;
      if (d > 3) ++far;
    }
  EXPECT_LT(total / (64 * 48 * 3), 1.0);
  EXPECT_LT(far, 64 * 48 * 3 / 100);

  TImgBitmap dark;
  MakePhoto(dark, 32, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32 * 3; ++x) dark.GetScanline(y)[x] /= 4;
  MatchHistogram(dark, image);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64 * 3; ++x) ASSERT_LE(image.GetScanline(y)[x], 70);
}

TEST(MatchHistogram, WideSamplesFollowTheirHighByte) {
  TImgBitmap colour, wide, reference;
  MakePhoto(colour, 20, 10);
  ASSERT_TRUE(wide.Allocate(20, 10, imgRGB48));
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      const uint8_t* c = colour.GetScanline(y) + 3 * x;
      uint8_t* p = wide.GetScanline(y) + 6 * x;
      const uint8_t words[3] = {c[2], c[1], c[0]};  // red, green, blue
      for (int k = 0; k < 3; ++k) {
        p[2 * k] = 0x5A;  // low bytes must not matter
        p[2 * k + 1] = words[k];
      }
    }
  MakePhoto(reference, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16 * 3; ++x) reference.GetScanline(y)[x] = uint8_t(255 - reference.GetScanline(y)[x]);
  MatchHistogram(reference, colour);
  MatchHistogram(reference, wide);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      const uint8_t* c = colour.GetScanline(y) + 3 * x;
      const uint8_t* p = wide.GetScanline(y) + 6 * x;
      ASSERT_EQ(p[1], c[2]);
      ASSERT_EQ(p[3], c[1]);
      ASSERT_EQ(p[5], c[0]);
      ASSERT_EQ(p[0] | p[2] | p[4], 0);
    }
  // Unsuitable references and images change nothing.
  TImgBitmap grey;
  ASSERT_TRUE(grey.Allocate(4, 4, imgGray8));
  grey.Fill(9);
  MatchHistogram(reference, grey);
  MatchHistogram(grey, colour);
  EXPECT_EQ(grey.GetScanline(0)[0], 9);
}

TEST(HSL, WorkedValues) {
  double h, s, l;
  RGBToHSL(TRGB{0, 0, 255}, h, s, l);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(l, 0.5);
  EXPECT_EQ(HSLToRGB(0, 1, 0.5), (TRGB{0, 0, 255}));
  EXPECT_EQ(HSLToRGB(1.0 / 3.0 + 1, 1, 0.5), (TRGB{0, 255, 0}));  // hue brought into 0..1
  EXPECT_EQ(HSLToRGB(0.5, -3, 2), (TRGB{255, 255, 255}));         // s and l limited
}

TEST(HSL, AgreesWithPythonColorsys) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder;
  // Python prints, for each colour of a grid, h s l; then, for each (h, s, l)
  // of a grid, the rounded 0..255 channels of hls_to_rgb.
  const std::string script = R"(import colorsys
levels = range(0, 256, 15)
for r in levels:
    for g in levels:
        for b in levels:
            h, l, s = colorsys.rgb_to_hls(r / 255, g / 255, b / 255)
            print(repr(h), repr(s), repr(l))
for hi in range(0, 25):
    for si in range(0, 6):
        for li in range(0, 11):
            h, s, l = hi / 24, si / 5, li / 10
            rgb = colorsys.hls_to_rgb(h, l, s)
            print(' '.join(str(min(255, max(0, round(v * 255)))) for v in rgb))
)";
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, script, "", output));
  const std::vector<double> v = Numbers(output);
  const int levels = 18, colours = levels * levels * levels;
  ASSERT_EQ(v.size(), size_t(colours * 3 + 25 * 6 * 11 * 3));
  size_t i = 0;
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        double h, s, l;
        RGBToHSL(TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}, h, s, l);
        // colorsys reduces the hue modulo 1 on a different path: allow ulps.
        ASSERT_NEAR(h, v[i], 1e-12) << r << "," << g << "," << b;
        ASSERT_NEAR(s, v[i + 1], 1e-12) << r << "," << g << "," << b;
        ASSERT_NEAR(l, v[i + 2], 1e-12) << r << "," << g << "," << b;
        i += 3;
      }
  for (int hi = 0; hi < 25; ++hi)
    for (int si = 0; si < 6; ++si)
      for (int li = 0; li < 11; ++li) {
        const TRGB c = HSLToRGB(hi / 24.0, si / 5.0, li / 10.0);
        EXPECT_EQ(c.r, int(v[i])) << hi << " " << si << " " << li;
        EXPECT_EQ(c.g, int(v[i + 1])) << hi << " " << si << " " << li;
        EXPECT_EQ(c.b, int(v[i + 2])) << hi << " " << si << " " << li;
        i += 3;
      }
}

}  // namespace
}  // namespace img

// Conversions between the pixel formats and the pixel operations of
// TImgBitmap: fills, rectangle copies, canvas changes, whole-image tests.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/container/bitmap.h"
#include "imaging/container/pixel_formats.h"

namespace img {
namespace {

// x counts pixels of 4 bytes. The copy through memcpy avoids reading or writing a float through a
// byte pointer, which would break the aliasing rules.
void PutFloat(uint8_t* row, int x, float v) { std::memcpy(row + 4 * x, &v, 4); }
float GetFloat(const uint8_t* row, int x) {
  float v;
  std::memcpy(&v, row + 4 * x, 4);
  return v;
}

// A 3 x 2 image of one pixel value per format (1-bit: white, black, white).
void MakeSource(TImgBitmap& b, TImgPixelFormat format) {
  // The location is set before Allocate, so the pixels are held in memory from the start whatever
  // the image's size.
  b.SetLocation(imgInMemory);
  // A failed ASSERT returns from this function alone, and it compiles here only because the return
  // type is void.
  ASSERT_TRUE(b.Allocate(3, 2, format));
  // TRGB lists blue first, so this entry is R 200 G 100 B 50, the same colour as the 24-bit
  // source.
  if (format == imgPal8) b.SetPaletteEntry(5, TRGB{50, 100, 200});
  for (int y = 0; y < 2; ++y) {
    uint8_t* row = b.GetScanline(y);
    for (int x = 0; x < 3; ++x) {
      switch (format) {
        // 0xA0 is 1010 0000. The leftmost pixel is the highest bit, so one byte holds the whole
        // row and each x just writes it again.
        case imgBW1: row[0] = 0xA0; break;
        case imgPal8: row[x] = 5; break;
        case imgGray8: row[x] = 100; break;
        // The low byte comes first, so these two bytes are the value 0x1234, or 4660.
        case imgGray16: row[2 * x] = 0x34; row[2 * x + 1] = 0x12; break;
        case imgBGR24: row[3 * x] = 50; row[3 * x + 1] = 100; row[3 * x + 2] = 200; break;
        case ie32f: PutFloat(row, x, 0.5f); break;
        case imgCMYK: {
          // Each colour byte is scaled by the fourth: 255 * 100 / 255 = 100 for red, 128 * 100 /
          // 255 = 50 for green and 0 for blue. Larger values are lighter, so white is four times
          // 255.
          const uint8_t p[4] = {255, 128, 0, 100};
          std::memcpy(row + 4 * x, p, 4);
          break;
        }
        case imgRGB48: {
          // Three 16-bit values in the order red, green, blue, low byte first. Their high bytes
          // are 200, 100 and 50, so an 8-bit target gets the same colour as from the 24-bit
          // source.
          const uint8_t p[6] = {0x12, 0xC8, 0x34, 0x64, 0x56, 0x32};
          std::memcpy(row + 6 * x, p, 6);
          break;
        }
        default: break;
      }
    }
  }
}

// Values of pixel x of a row: 1-bit {bit}; palette {index, r, g, b};
// grey {value}; 24-bit {b, g, r}; float {value}; CMYK {4 bytes}; 48-bit {r, g, b}.
std::vector<double> PixelValues(TImgBitmap& b, int x, int y) {
  const uint8_t* row = b.GetScanline(y);
  switch (b.GetPixelFormat()) {
    // For x = 1 the shift is 6, and 0xA0 >> 6 is binary 10, whose last bit is 0: the black middle
    // pixel.
    case imgBW1: return {double((row[x / 8] >> (7 - x % 8)) & 1)};
    case imgPal8: {
      TRGB c;
      // Looking the index up here lets a test check the colour even where the index itself is free
      // to vary.
      b.GetPaletteEntry(row[x], c);
      return {double(row[x]), double(c.r), double(c.g), double(c.b)};
    }
    case imgGray8: return {double(row[x])};
    // The shift binds tighter than the OR, so bytes 0x34 and 0x12 give 0x34 | 0x1200 = 4660.
    case imgGray16: return {double(row[2 * x] | row[2 * x + 1] << 8)};
    case imgBGR24: return {double(row[3 * x]), double(row[3 * x + 1]), double(row[3 * x + 2])};
    case ie32f: return {double(GetFloat(row, x))};
    case imgCMYK: return {double(row[4 * x]), double(row[4 * x + 1]), double(row[4 * x + 2]), double(row[4 * x + 3])};
    case imgRGB48:
      return {double(row[6 * x] | row[6 * x + 1] << 8), double(row[6 * x + 2] | row[6 * x + 3] << 8),
              double(row[6 * x + 4] | row[6 * x + 5] << 8)};
    // A format without a case gives an empty list, which fails the size comparison in the pair
    // test instead of passing unnoticed.
    default: return {};
  }
}

// One conversion and the values expected at pixel (0, 0), laid out as PixelValues returns them for
// the target format. The number of values must therefore match that layout.
struct PairCase {
  TImgPixelFormat from;
  TImgPixelFormat to;
  std::vector<double> pixel0;  // a palette index of -1 is not checked
};

// Worked by hand from the conversion rules for the source pixels above:
// palette/24-bit colour R 200 G 100 B 50 (grey 117), grey 100, grey16 0x1234,
// float 0.5, CMYK 255 128 0 100 (R 100 G 50 B 0), 48-bit 0xC812 0x6434 0x3256.
const PairCase kPairs[] = {
    {imgBW1, imgPal8, {1, 255, 255, 255}},
    {imgBW1, imgGray8, {255}},
    {imgBW1, imgGray16, {65535}},
    {imgBW1, imgBGR24, {255, 255, 255}},
    {imgBW1, ie32f, {1.0}},
    {imgBW1, imgCMYK, {255, 255, 255, 255}},
    {imgBW1, imgRGB48, {65535, 65535, 65535}},
    {imgPal8, imgBW1, {1}},
    {imgPal8, imgGray8, {117}},
    {imgPal8, imgGray16, {30067}},
    {imgPal8, imgBGR24, {50, 100, 200}},
    {imgPal8, ie32f, {0.4613725543022156}},
    {imgPal8, imgCMYK, {255, 127, 63, 200}},
    {imgPal8, imgRGB48, {51200, 25600, 12800}},
    {imgGray8, imgBW1, {1}},
    {imgGray8, imgPal8, {100, 100, 100, 100}},
    {imgGray8, imgGray16, {25600}},
    {imgGray8, imgBGR24, {100, 100, 100}},
    {imgGray8, ie32f, {0.3921568691730499}},
    {imgGray8, imgCMYK, {255, 255, 255, 100}},
    {imgGray8, imgRGB48, {25600, 25600, 25600}},
    {imgGray16, imgBW1, {1}},
    {imgGray16, imgPal8, {18, 18, 18, 18}},
    {imgGray16, imgGray8, {18}},
    {imgGray16, imgBGR24, {18, 18, 18}},
    {imgGray16, ie32f, {0.07110704481601715}},
    {imgGray16, imgCMYK, {255, 255, 255, 18}},
    {imgGray16, imgRGB48, {4660, 4660, 4660}},
    {imgBGR24, imgBW1, {1}},
    {imgBGR24, imgPal8, {-1, 200, 100, 50}},
    {imgBGR24, imgGray8, {117}},
    {imgBGR24, imgGray16, {30067}},
    {imgBGR24, ie32f, {0.4613725543022156}},
    {imgBGR24, imgCMYK, {255, 127, 63, 200}},
    {imgBGR24, imgRGB48, {51200, 25600, 12800}},
    {ie32f, imgBW1, {1}},
    {ie32f, imgPal8, {127, 127, 127, 127}},
    {ie32f, imgGray8, {127}},
    {ie32f, imgGray16, {32767}},
    {ie32f, imgBGR24, {127, 127, 127}},
    {ie32f, imgCMYK, {255, 255, 255, 127}},
    {ie32f, imgRGB48, {32767, 32767, 32767}},
    {imgCMYK, imgBW1, {1}},
    {imgCMYK, imgPal8, {-1, 100, 50, 0}},
    {imgCMYK, imgGray8, {56}},
    {imgCMYK, imgGray16, {14553}},
    {imgCMYK, imgBGR24, {0, 50, 100}},
    {imgCMYK, ie32f, {0.2236078381538391}},
    {imgCMYK, imgRGB48, {25600, 12800, 0}},
    {imgRGB48, imgBW1, {1}},
    {imgRGB48, imgPal8, {-1, 200, 100, 50}},
    {imgRGB48, imgGray8, {117}},
    {imgRGB48, imgGray16, {30114}},
    {imgRGB48, imgBGR24, {50, 100, 200}},
    {imgRGB48, ie32f, {0.4620960056781769}},
    {imgRGB48, imgCMYK, {255, 127, 63, 200}},
};

// Runs each pair in kPairs from a fresh source image. Grey is weighted separately for each target
// depth: R 200 G 100 B 50 gives (21 * 200 + 71 * 100 + 8 * 50) / 100 = 117 in 8 bits, but 30067 in
// 16 bits, which is not 117 * 256 = 29952. For CMYK the largest channel, 200, becomes the fourth
// byte and the others are scaled by it: 100 * 255 / 200 = 127 after the fraction is dropped.
TEST(PixelFormatConversion, EveryPairGivesTheRuleValues) {
  for (const PairCase& c : kPairs) {
    // The same values are expected with both settings. Pixel (0, 0) lies under matrix value 0, so
    // a dithered mid grey is white there, and a uniform image is white when compared with its own
    // average.
    for (int bw : {0, 1}) {
      SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to) << " bw " << bw);
      TImgBitmap b;
      MakeSource(b, c.from);
      // Must be set before SetPixelFormat, which uses it while reducing to 1 bit.
      b.BWConversion = uint8_t(bw);
      b.SetPixelFormat(c.to);
      ASSERT_EQ(b.GetPixelFormat(), c.to);
      ASSERT_EQ(b.GetWidth(), 3);
      ASSERT_EQ(b.GetHeight(), 2);
      const std::vector<double> got = PixelValues(b, 0, 0);
      // Fatal, because the loop below indexes both lists by the same i.
      ASSERT_EQ(got.size(), c.pixel0.size());
      for (size_t i = 0; i < got.size(); ++i) {
        // A palette built from the image's colours may put the colour at any index, so just the
        // index is skipped and r, g and b are still compared.
        if (i == 0 && c.pixel0[0] < 0) continue;
        // The tolerance leaves room for float rounding. Whole-number results must match exactly,
        // since the nearest wrong value is 1 away.
        EXPECT_NEAR(got[i], c.pixel0[i], 1e-7) << "value " << i;
      }
      // Every row is written and the row slack is zero.
      if (c.from != imgBW1 && c.to != imgBW1) {
        // The source is uniform, so the far corner must equal pixel (0, 0). 1-bit images are left
        // out because a dithered result depends on the pixel's position.
        EXPECT_EQ(PixelValues(b, 2, 1), got);
      }
      // Bytes that hold pixels, rounded up: 3 pixels take (3 + 7) / 8 = 1 byte at 1 bit and (72 +
      // 7) / 8 = 9 bytes at 24 bits. From there to the row length is slack.
      const int used = (3 * b.GetBitCount() + 7) / 8;
      for (int y = 0; y < 2; ++y)
        for (int i = used; i < b.GetRowLength(); ++i) EXPECT_EQ(b.GetScanline(y)[i], 0) << "slack";
    }
  }
}

// Pixel 1 is the black one in the 0xA0 source row. In the palette, black takes index 0 and white
// index 1.
TEST(PixelFormatConversion, BlackFromOneBitAndPaletteEntries) {
  TImgBitmap b;
  MakeSource(b, imgBW1);
  b.SetPixelFormat(imgPal8);
  EXPECT_EQ(PixelValues(b, 1, 0), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(PixelValues(b, 2, 1), (std::vector<double>{1, 255, 255, 255}));
  TImgBitmap c;
  MakeSource(c, imgBW1);
  c.SetPixelFormat(imgCMYK);  // black: m taken as 1
  // The fourth byte is normally the largest channel, by which the others are divided. For black
  // that would be 0, so 1 is stored, and 0 * 255 / 1 leaves the other three at 0.
  EXPECT_EQ(PixelValues(c, 1, 0), (std::vector<double>{0, 0, 0, 1}));
}

TEST(PixelFormatConversion, PureRed) {
  // Sets just the red byte of one pixel; blue and green rely on Allocate having cleared the image.
  auto red = [](TImgPixelFormat to) {
    TImgBitmap b;
    b.Allocate(1, 1, imgBGR24);
    b.GetScanline(0)[2] = 255;
    b.SetPixelFormat(to);
    return PixelValues(b, 0, 0);
  };
  EXPECT_EQ(red(imgGray8), std::vector<double>{53});  // 255 * 21 div 100
  // More than 53 * 256 = 13568, so the 16-bit grey is weighted from the colour and not widened
  // from the 8-bit result.
  EXPECT_EQ(red(imgGray16), std::vector<double>{13839});
  EXPECT_EQ(red(imgCMYK), (std::vector<double>{255, 0, 0, 255}));
}

// The scaled value is cut to its low byte and not clamped: 510 is 0x1FE, which leaves 0xFE = 254,
// and -255 leaves 1. NaN and infinity give 0. Reading a pixel's colour behaves differently; see
// FloatPixelColoursStayWithinTheByteRange.
TEST(PixelFormatConversion, FloatsOutOfRangeKeepLowBits) {
  TImgBitmap b;
  b.Allocate(4, 1, ie32f);
  PutFloat(b.GetScanline(0), 0, std::numeric_limits<float>::quiet_NaN());
  PutFloat(b.GetScanline(0), 1, 2.0f);   // 510
  PutFloat(b.GetScanline(0), 2, -1.0f);  // -255
  PutFloat(b.GetScanline(0), 3, std::numeric_limits<float>::infinity());
  b.SetPixelFormat(imgGray8);
  const uint8_t* row = b.GetScanline(0);
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 254);
  EXPECT_EQ(row[2], 1);
  EXPECT_EQ(row[3], 0);
}

TEST(PixelFormatConversion, AlphaSurvivesEveryRoute) {
  TImgBitmap b;
  MakeSource(b, imgCMYK);
  // Marks the last pixel alone, so a channel that was dropped and made anew, or copied just in
  // part, would not show 33 there.
  b.GetAlphaChannel()->GetScanline(1)[2] = 33;
  b.SetPixelFormat(imgPal8);  // through 24 bits
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.GetAlpha(2, 1), 33);
  b.SetPixelFormat(imgRGB48);
  EXPECT_EQ(b.GetAlpha(2, 1), 33);
}

// Asking for the current format must do nothing at all. The same scanline address shows that the
// pixels were not reallocated, and the marked byte beyond the 9 pixel bytes shows that the row was
// not rewritten, since a conversion clears the slack.
TEST(PixelFormatConversion, UnchangedFormatLeavesPixelsAlone) {
  TImgBitmap b;
  MakeSource(b, imgBGR24);
  uint8_t* before = b.GetScanline(0);
  b.GetScanline(0)[11] = 77;  // slack byte
  b.SetPixelFormat(imgBGR24);
  EXPECT_EQ(b.GetScanline(0), before);
  EXPECT_EQ(b.GetScanline(0)[11], 77);
}

TEST(PixelFormatConversion, OrderedDitherWhitensOnlyBelowTheLevel) {
  TImgBitmap b;
  b.Allocate(16, 16, imgGray8);
  // The level is grey / 4, so 4 gives level 1, and a pixel turns white where its matrix value is
  // below the level.
  b.Fill(4);  // level 1: white only where the matrix holds 0
  b.BWConversion = 0;
  b.SetPixelFormat(imgBW1);
  int white = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (PixelValues(b, x, y)[0] == 1) {
        ++white;
        EXPECT_EQ(x % 8, 0);
        EXPECT_EQ(y % 8, 0);
      }
  // The 8 x 8 matrix repeats four times over 16 x 16 pixels, with one white pixel in each tile:
  // (0, 0), (8, 0), (0, 8) and (8, 8).
  EXPECT_EQ(white, 4);
}

TEST(PixelFormatConversion, ThresholdSplitsAtTheAverageGrey) {
  TImgBitmap b;
  b.Allocate(4, 1, imgGray8);
  const uint8_t values[4] = {0, 120, 140, 255};  // average 128
  std::memcpy(b.GetScanline(0), values, 4);
  b.BWConversion = 1;
  b.SetPixelFormat(imgBW1);
  // The sum 515 / 4 gives 128 after truncation. 140 and 255 are above it, so pixels 2 and 3 are
  // white: 0011 0000.
  EXPECT_EQ(b.GetScanline(0)[0], 0x30);
}

// With so few colours the palette can hold each one unaltered. The test compares colours and not
// indices, so the order of the palette entries stays free.
TEST(PixelFormatConversion, PaletteTargetKeepsFewColoursExactly) {
  TImgBitmap b;
  b.Allocate(3, 1, imgBGR24);
  const uint8_t pixels[9] = {0, 0, 255, 0, 255, 0, 12, 34, 56};
  std::memcpy(b.GetScanline(0), pixels, 9);
  b.SetPixelFormat(imgPal8);
  EXPECT_EQ(GetPixelRGB(b, 0, 0), (TRGB{0, 0, 255}));
  EXPECT_EQ(GetPixelRGB(b, 1, 0), (TRGB{0, 255, 0}));
  EXPECT_EQ(GetPixelRGB(b, 2, 0), (TRGB{12, 34, 56}));
}

TEST(PixelFormatConversion, FileLocatedImagesConvertAlike) {
  TImgBitmap memory, file;
  memory.SetLocation(imgInMemory);
  // A threshold of 0 makes Allocate put even this small image in a temporary file, which the check
  // after the loop confirms.
  file.MemoryThreshold = 0;
  for (TImgBitmap* b : {&memory, &file}) {
    ASSERT_TRUE(b->Allocate(50, 40, imgBGR24));
    // The pattern differs along and across the rows, wrapping at 256, so a shifted or swapped row
    // would show up.
    for (int y = 0; y < 40; ++y)
      for (int i = 0; i < 150; ++i) b->GetScanline(y)[i] = uint8_t(i * 3 + y);
  }
  ASSERT_EQ(file.Location(), imgTempFile);
  // The conversions are chained, each starting from the last one's result, and the image must stay
  // in its file throughout.
  for (TImgPixelFormat f : {imgGray16, imgCMYK, imgBW1}) {
    memory.SetPixelFormat(f);
    file.SetPixelFormat(f);
    ASSERT_EQ(file.Location(), imgTempFile);
    for (int y = 0; y < 40; ++y) {
      // Whole rows are compared, slack included, so the bytes after the last pixel must agree
      // between the two locations too.
      std::vector<uint8_t> a(memory.GetScanline(y), memory.GetScanline(y) + memory.GetRowLength());
      std::vector<uint8_t> c(file.GetScanline(y), file.GetScanline(y) + file.GetRowLength());
      ASSERT_EQ(a, c) << int(f) << " row " << y;
    }
  }
}

TEST(PixelFormatConversion, ClassLibraryLocationConvertsOneAndTwentyFourBits) {
  TImgBitmap b;
  b.SetLocation(imgTBitmap);
  ASSERT_TRUE(b.Allocate(10, 2, imgBW1));
  // Whitens just the first pixel of the second row, so the checks below see one white and one
  // black pixel side by side.
  b.GetScanline(1)[0] = 0x80;
  b.SetPixelFormat(imgBGR24);
  EXPECT_EQ(b.GetVclBitmap()->PixelFormat(), pf24bit);
  EXPECT_EQ(GetPixelRGB(b, 0, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(GetPixelRGB(b, 1, 1), (TRGB{0, 0, 0}));
  b.SetPixelFormat(imgBW1);
  EXPECT_EQ(b.GetVclBitmap()->PixelFormat(), pf1bit);
  b.SetPixelFormat(ie32f);  // not held by a class-library bitmap
  // A refused conversion leaves the image in its former format.
  EXPECT_EQ(b.GetPixelFormat(), imgBW1);
}

TEST(PixelFormatConversion, NearWhiteDithersWhiteOnlyInTheClassLibraryLocation) {
  // 255, 255, 254 is grey 254, level 63: the plain dither leaves black the
  // one pixel of 64 under matrix value 63; the class-library reduction takes
  // near-white as level 64, so every pixel turns white.
  for (TImgLocation location : {imgInMemory, imgTBitmap}) {
    TImgBitmap b;
    b.SetLocation(location);
    ASSERT_TRUE(b.Allocate(8, 8, imgBGR24));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        uint8_t* p = b.GetScanline(y) + 3 * x;
        // Blue is 254 and the rest 255, so the grey is (21 * 255 + 71 * 255 + 8 * 254) / 100 = 254
        // and the level 254 / 4 = 63.
        p[0] = 254;
        p[1] = p[2] = 255;
      }
    b.BWConversion = 0;
    b.SetPixelFormat(imgBW1);
    ASSERT_EQ(b.GetPixelFormat(), imgBW1);
    int black = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        if (GetPixelRGB(b, x, y) == TRGB{0, 0, 0}) ++black;
    // The image covers the matrix exactly once, so each matrix value is met by one pixel and the
    // count can be exact.
    EXPECT_EQ(black, location == imgTBitmap ? 0 : 1) << "location " << int(location);
  }
}

TEST(PixelFormatConversion, OutOfRangeFloatsThresholdAsTheirLimits) {
  // A stray 10.0 counts as 255 in the average, not 2550, so the bright
  // pixels beside it still turn white.
  TImgBitmap b;
  ASSERT_TRUE(b.Allocate(4, 1, ie32f));
  const float values[4] = {10.0f, 0.9f, 0.9f, 0.0f};
  for (int x = 0; x < 4; ++x) PutFloat(b.GetScanline(0), x, values[x]);
  b.BWConversion = 1;
  b.SetPixelFormat(imgBW1);
  // 10.0 counts as 255 and 0.9 as 229, so the average is about 178 and three pixels are white:
  // 1110 0000. With 2550 in the sum the average would be about 752, and 229 would fall below it.
  EXPECT_EQ(b.GetScanline(0)[0], 0xE0);
}

TEST(PixelOperations, FloatPixelColoursStayWithinTheByteRange) {
  // Just above white reads white, not the wrapped low byte (black).
  TImgBitmap b;
  ASSERT_TRUE(b.Allocate(5, 1, ie32f));
  const float values[5] = {0.5f, 1.01f, 40.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()};
  // 0.5 * 255 is cut to 127. Values above 1 stop at 255, and negative values and NaN read as 0.
  const uint8_t expected[5] = {127, 255, 255, 0, 0};
  for (int x = 0; x < 5; ++x) PutFloat(b.GetScanline(0), x, values[x]);
  for (int x = 0; x < 5; ++x) {
    const uint8_t v = expected[x];
    EXPECT_EQ(GetPixelRGB(b, x, 0), (TRGB{v, v, v})) << "pixel " << x;
  }
}

TEST(PixelOperations, FillAndFillRect) {
  TImgBitmap f;
  f.Allocate(2, 2, ie32f);
  f.Fill(0.7);
  EXPECT_FLOAT_EQ(GetFloat(f.GetScanline(1), 1), 0.7f);
  // Both corners belong to the rectangle, so this covers one pixel. The same 0.7 that Fill stores
  // in full arrives as 0 through FillRect.
  f.FillRect(0, 0, 0, 0, 0.7);
  EXPECT_EQ(GetFloat(f.GetScanline(0), 0), 0.0f);
  f.Fill(1.0);
  EXPECT_TRUE(f.Full());

  TImgBitmap c;
  c.Allocate(2, 2, imgBGR24);
  c.Fill(0x0000FF);  // red in the low byte
  EXPECT_EQ(GetPixelRGB(c, 1, 1), (TRGB{0, 0, 255}));
  EXPECT_FALSE(c.Full());
  // The corners are clipped to the image, which leaves the whole of row 1; row 0 keeps its red.
  c.FillRect(-5, 1, 99, 99, 0xFFFFFF);
  EXPECT_EQ(GetPixelRGB(c, 0, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(GetPixelRGB(c, 0, 0), (TRGB{0, 0, 255}));

  TImgBitmap bw;
  bw.Allocate(10, 1, imgBW1);
  bw.Fill(1);
  EXPECT_TRUE(bw.Full());
  bw.FillRect(3, 0, 4, 0, 0);
  // Pixels 3 and 4 are cleared, the end column included: 1111 1111 becomes 1110 0111.
  EXPECT_EQ(bw.GetScanline(0)[0], 0xE7);
}

// The arguments after the target are source x and y, target x and y, then width and height.
// Offsets that are not multiples of 8 force the copy to shift bits across byte borders.
TEST(PixelOperations, CopyRectClipsAndCopiesBitRuns) {
  TImgBitmap src, dst;
  src.Allocate(16, 2, imgBW1);
  dst.Allocate(16, 2, imgBW1);
  src.GetScanline(0)[0] = 0xF0;  // bits 0..3
  dst.Fill(0);
  src.CopyRectTo(dst, 1, 0, 5, 0, 4, 1);  // bits 1..3 land at 5..7, bit 4 (0) at 8
  EXPECT_EQ(dst.GetScanline(0)[0], 0x07);
  EXPECT_EQ(dst.GetScanline(0)[1], 0x00);
  // A negative destination moves the source forward.
  dst.Fill(0);
  src.CopyRectTo(dst, 0, 0, -2, 0, 8, 1);
  // Two columns are cut off at the left, so source pixels 2 to 7 land at 0 to 5, and just bits 2
  // and 3 of those are set.
  EXPECT_EQ(dst.GetScanline(0)[0], 0xC0);
  // Outside rectangles copy nothing.
  dst.Fill(0);
  src.CopyRectTo(dst, 0, 0, 16, 0, 8, 1);
  EXPECT_TRUE(IsAllZero(dst));

  TImgBitmap colour;
  colour.Allocate(4, 1, imgBGR24);
  // Copying from 1 bit to 24 bits is supported: source pixels 2 and 3 arrive as white, 4 and 5 as
  // black.
  src.CopyRectTo(colour, 2, 0, 0, 0, 4, 1);
  EXPECT_EQ(GetPixelRGB(colour, 1, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(GetPixelRGB(colour, 2, 0), (TRGB{0, 0, 0}));

  TImgBitmap grey;
  grey.Allocate(4, 1, imgGray8);
  colour.CopyRectTo(grey, 0, 0, 0, 0, 4, 1);  // different formats: nothing
  EXPECT_TRUE(IsAllZero(grey));
}

TEST(PixelOperations, ResizeCanvasKeepsTheAlignedPart) {
  TImgBitmap b;
  b.Allocate(4, 4, imgGray8);
  // The tens digit is the row and the units digit the column, so each value tells where a pixel
  // came from.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) b.GetScanline(y)[x] = uint8_t(10 * y + x);
  // Alignment 1 centres: (4 - 2) / 2 = 1 row and column are cut from each side, so the new corner
  // is old pixel (1, 1), value 11.
  b.ResizeCanvas(2, 2, 0, 255, 1, 1);
  ASSERT_EQ(b.GetWidth(), 2);
  EXPECT_EQ(b.GetScanline(0)[0], 11);
  EXPECT_EQ(b.GetScanline(0)[1], 12);
  EXPECT_EQ(b.GetScanline(1)[0], 21);
  EXPECT_EQ(b.GetScanline(1)[1], 22);

  // Creates the alpha channel, opaque at first, so that the next canvas change has to carry it
  // along.
  b.GetAlphaChannel();
  // The old image moves to column (4 - 2) / 2 = 1 and row 4 - 2 = 2. New pixels get grey 200 and
  // alpha 0, while the moved ones keep alpha 255.
  b.ResizeCanvas(4, 4, 200, 0, 1, 2);  // centred across, at the bottom
  ASSERT_EQ(b.GetHeight(), 4);
  EXPECT_EQ(b.GetScanline(2)[1], 11);
  EXPECT_EQ(b.GetScanline(3)[2], 22);
  EXPECT_EQ(b.GetScanline(0)[1], 200);
  EXPECT_EQ(b.GetScanline(2)[0], 200);
  EXPECT_EQ(b.GetAlpha(1, 2), 255);
  EXPECT_EQ(b.GetAlpha(1, 0), 0);
}

TEST(PixelOperations, MergeAlphaTakesTheMaximum) {
  TImgBitmap a, b;
  a.Allocate(2, 1, imgBGR24);
  b.Allocate(2, 1, imgBGR24);
  a.GetAlphaChannel()->Fill(100);
  b.GetAlphaChannel()->GetScanline(0)[0] = 50;
  b.GetAlphaChannel()->GetScanline(0)[1] = 150;
  // The larger alpha wins for each pixel: 100 over 50 at the first, 150 over 100 at the second.
  a.MergeAlphaRectTo(b, 0, 0, 0, 0, 2, 1);
  EXPECT_EQ(b.GetAlpha(0, 0), 100);
  EXPECT_EQ(b.GetAlpha(1, 0), 150);
}

TEST(PixelOperations, WholeImageTests) {
  TImgBitmap a;
  a.Allocate(3, 2, imgGray8);
  for (int y = 0; y < 2; ++y) std::memset(a.GetScanline(y), 255, 3);  // slack stays 0
  // Clears the stored flag first, so a true result can come just from CheckAlphaFull.
  a.SetFull(false);
  CheckAlphaFull(a);
  EXPECT_TRUE(a.Full());
  // The very last pixel is changed, so the check must read to the end of the last row to notice
  // it.
  a.GetScanline(1)[2] = 254;
  CheckAlphaFull(a);
  EXPECT_FALSE(a.Full());

  TImgBitmap c;
  c.Allocate(2, 1, imgBGR24);
  EXPECT_TRUE(IsAllZero(c));
  EXPECT_TRUE(IsGrayscale(c));
  // Byte 4 is the green of pixel 1. Its blue and red stay 0, so the pixel is neither zero nor
  // grey.
  c.GetScanline(0)[4] = 1;
  EXPECT_FALSE(IsAllZero(c));
  EXPECT_FALSE(IsGrayscale(c));
  TImgBitmap p;
  p.Allocate(1, 1, imgPal8);
  EXPECT_TRUE(IsGrayscale(p));
  // No pixel uses entry 255, yet the result changes: for palette images the palette decides, not
  // the entries in use.
  p.SetPaletteEntry(255, TRGB{1, 2, 3});
  EXPECT_FALSE(IsGrayscale(p));
}

}  // namespace
}  // namespace img

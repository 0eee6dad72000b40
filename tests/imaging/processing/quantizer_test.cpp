/*
 * Builds palettes from small synthetic pictures and checks both the entries and the mapping of
 * colours onto them. The constructor does the work and writes into a palette array owned by the
 * caller, so the tests inspect that array directly afterwards. Pictures with few enough colours
 * keep them exactly, grey ones get a ramp, and palette images reuse their own table. Of the rest,
 * requests for 128 or 256 colours go to the network and those for 2 or 16 to the box method.
 * RGBToIndex is the raw lookup and can return a value outside the palette, whereas MapToIndex
 * settles on an entry, which is why the error measure uses it.
 */
#include "imaging/container/quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <sstream>
#include <string>

#include "imaging/processing/color_depth.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {

using image_test::MakeColourImage;
using image_test::PixelOf;
using img::TImgBitmap;
using img::TImgQuantizer;
using img::TRGB;

// Packs the channels into separate bytes, so two colours share a key only if they are equal. This
// gives std::set an ordered value to work with.
uint32_t Key(const TRGB& c) { return (uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b; }

// Mean absolute channel error of an image mapped through the quantizer.
double MeanAbsoluteError(TImgBitmap& image, const TImgQuantizer& quantizer) {
  const auto& palette = quantizer.PaletteEntries();
  double sum = 0;
  for (int y = 0; y < image.GetHeight(); ++y)
    for (int x = 0; x < image.GetWidth(); ++x) {
      const TRGB c = PixelOf(image, x, y);
      const int index = quantizer.MapToIndex(c);
      // These are EXPECT checks because the fatal ASSERT forms cannot be used in a function that
      // returns a value.
      EXPECT_GE(index, 0);
      EXPECT_LT(index, quantizer.Colors());
      const TRGB& p = palette[size_t(index)];
      sum += std::abs(int(p.r) - c.r) + std::abs(int(p.g) - c.g) + std::abs(int(p.b) - c.b);
    }
  // The sum covers three channels per pixel, so the result is on the 0..255 scale of one channel.
  // The image must not be empty, or this divides by zero.
  return sum / (3.0 * image.GetWidth() * image.GetHeight());
}

TEST(Quantizer, ExactlyNColoursAreKeptInOrderOfFirstAppearance) {
  TImgBitmap image;
  // 16 colours; pixel order visits colour 5 first, then 6, ... wrapping.
  auto colour = [](int x, int y) {
    // x + 4y runs through 0..15 in the first four rows, so those hold every colour once and the
    // other four rows repeat them. Pixel (0, 0) gives i = 5.
    const int i = (x + y * 4 + 5) % 16;
    return TRGB{uint8_t(i * 16), uint8_t(200 - i), uint8_t(i * 3)};
  };
  MakeColourImage(image, 4, 8, colour);
  std::vector<TRGB> palette(16);
  TImgQuantizer quantizer(image, palette.data(), 16);
  ASSERT_TRUE(quantizer.HasExactColors());
  EXPECT_FALSE(quantizer.Grayscale());
  EXPECT_EQ(quantizer.ColorCount(), 16);
  // colour(i % 4, i / 4) is the i-th pixel in scan order, so entry 0 must be colour 5 and entry 11
  // colour 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette[size_t(i)], colour(i % 4, i / 4)) << i;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(palette[size_t(quantizer.RGBToIndex(colour(x, y)))], colour(x, y));
  // A colour the image does not hold: -1 raw, the nearest entry when mapped.
  const TRGB absent{1, 199, 1};
  // The entry expected for this colour differs from it by only one in each channel, which makes it
  // the clear nearest.
  EXPECT_EQ(quantizer.RGBToIndex(absent), -1);
  EXPECT_EQ(palette[size_t(quantizer.MapToIndex(absent))], colour(3, 2));  // i = 0: (0, 200, 0)
}

TEST(Quantizer, AnImageOfAtMost256ColoursIsReproducedExactly) {
  for (const int colours : {2, 77, 256}) {
    TImgBitmap image;
    auto colour = [&](int x, int y) {
      // The first channel is i itself, so different values of i never give the same colour, and a
      // picture cannot exceed the stated count, including the full 256.
      const int i = (x * 13 + y * 29) % colours;
      return TRGB{uint8_t(i), uint8_t((i * 7) & 255), uint8_t(255 - i)};
    };
    MakeColourImage(image, 61, 43, colour);
    // QuantizeInPlace overwrites the pixels, so the comparison needs a copy taken beforehand.
    TImgBitmap original;
    original.Assign(static_cast<img::TImgBaseBitmap*>(&image));
    std::vector<TRGB> palette(256);
    img::QuantizeInPlace(image, 256, palette.data());
    for (int y = 0; y < 43; ++y)
      for (int x = 0; x < 61; ++x) ASSERT_EQ(PixelOf(image, x, y), PixelOf(original, x, y)) << colours;
  }
}

TEST(Quantizer, NetworkSampleFactorBySizeAndQuality) {
  struct Case {
    int quality;
    int64_t pixels;
    int factor;
  };
  // Quality -1 derives the step from the pixel count: 1 below 2000, then a line from 2 at 2000 up
  // to 15 at 150000, with a cap of 30. For 30000 the line gives 2.46 + 2 = 4.46, rounded to 4.
  // Other qualities run the opposite way, from 30 at 0 down to 1 at 100.
  const Case cases[] = {
      {-1, 1999, 1},       {-1, 2000, 2},      {-1, 30000, 4},  // Round(13 * 28000 / 148000 + 2)
      {-1, 150000, 15},    {-1, 100000000, 30}, {100, 0, 1},    {0, 0, 30},
      {50, 0, 15},         {200, 0, 1},         {-50, 0, 30},   // out-of-range qualities stay in 1..30
  };
  for (const Case& c : cases)
    EXPECT_EQ(TImgQuantizer::NetworkSampleFactor(c.quality, c.pixels), c.factor)
        << c.quality << " " << c.pixels;
}

TEST(Quantizer, GreyImagesGetARampAndTheGreyFormula) {
  TImgBitmap image;
  MakeColourImage(image, 16, 16, [](int x, int y) {
    // The 256 pixels take each grey level once, far more than the 16 entries asked for, so the
    // ramp cannot come from keeping exact colours.
    const uint8_t v = uint8_t(x * 16 + y);
    return TRGB{v, v, v};
  });
  std::vector<TRGB> palette(16);
  TImgQuantizer quantizer(image, palette.data(), 16);
  EXPECT_TRUE(quantizer.Grayscale());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette[size_t(i)], (TRGB{uint8_t(i * 16), uint8_t(i * 16), uint8_t(i * 16)}));
  // The index follows from the level alone: 15 * 16 / 256 gives 0, 16 gives 1, 100 gives 6 and 255
  // gives 15.
  for (int v : {0, 15, 16, 100, 255}) EXPECT_EQ(quantizer.RGBToIndex(uint8_t(v), uint8_t(v), uint8_t(v)), v * 16 / 256);

  TImgBitmap grey8;
  grey8.Allocate(3, 3, img::imgGray8);
  std::vector<TRGB> ramp(3);
  TImgQuantizer third(grey8, ramp.data(), 3);
  EXPECT_EQ(ramp[1].r, 85);   // Trunc(256 / 3 * 1)
  EXPECT_EQ(ramp[2].g, 170);  // Trunc(256 / 3 * 2)
}

TEST(Quantizer, PaletteImagesUseTheirOwnPalette) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(4, 1, img::imgPal8));
  // Blue rises as red falls, so all 256 entries differ and the table is not grey. The four pixels
  // play no part in the expected values.
  for (int i = 0; i < 256; ++i) image.Palette()[i] = TRGB{uint8_t(i), 0, uint8_t(255 - i)};
  std::vector<TRGB> palette(8);
  TImgQuantizer quantizer(image, palette.data(), 8);
  EXPECT_FALSE(quantizer.Grayscale());
  EXPECT_EQ(palette[7], (TRGB{7, 0, 248}));
  EXPECT_EQ(quantizer.RGBToIndex(TRGB{5, 0, 250}), 5);
  EXPECT_EQ(quantizer.RGBToIndex(TRGB{200, 0, 55}), 200);   // beyond the 8 asked for
  // The raw lookup covers the whole 256-entry table, so here a missing colour gives 256, one past
  // the last index, and not the -1 of the exact-colour case.
  EXPECT_EQ(quantizer.RGBToIndex(TRGB{5, 5, 5}), 256);      // not in the palette
  EXPECT_EQ(quantizer.MapToIndex(TRGB{200, 0, 55}), 7);     // nearest of the 8
  // Entries 5, 6 and 7 all have channel differences adding up to 250 (0 + 5 + 245 for entry 5),
  // and the lowest index is expected. Squared distance would favour entry 7, so changing the
  // metric breaks this line.
  EXPECT_EQ(quantizer.MapToIndex(TRGB{5, 5, 5}), 5);
}

TEST(Quantizer, AGreyPaletteInAnyOrderMapsGreyLevelsToTheirOwnGrey) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(2, 1, img::imgPal8));
  // The table runs from white down to black, so an entry's index and its grey level differ.
  for (int i = 0; i < 256; ++i) image.Palette()[i] = TRGB{uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)};
  std::vector<TRGB> palette(256);
  TImgQuantizer quantizer(image, palette.data(), 256);
  EXPECT_TRUE(quantizer.Grayscale());
  for (int v : {0, 1, 77, 200, 255}) {
    const TRGB grey{uint8_t(v), uint8_t(v), uint8_t(v)};
    // The raw result is the grey level, not a palette position. For 77 it is 77, while the entry
    // holding that grey is number 178, which MapToIndex has to find.
    EXPECT_EQ(quantizer.RGBToIndex(grey), v);
    EXPECT_EQ(palette[size_t(quantizer.MapToIndex(grey))], grey);
  }
}

TEST(Quantizer, NetworkFor256ColoursOnATenThousandColourImage) {
  TImgBitmap image;
  MakeColourImage(image, 200, 150, [](int x, int y) {
    // The first two channels encode i, giving 10,000 different pairs that repeat three times over
    // the 30,000 pixels. That rules out an exact palette.
    const int i = (x + y * 200) % 10000;
    return TRGB{uint8_t(i % 100 * 2), uint8_t(i / 100 * 2), uint8_t((x + y) & 255)};
  });
  std::vector<TRGB> palette(256);
  TImgQuantizer quantizer(image, palette.data(), 256);
  EXPECT_EQ(quantizer.Method(), TImgQuantizer::qmNetwork);
  // This is the automatic step for 30,000 pixels, the same value as in the table of sample factors
  // above.
  EXPECT_EQ(quantizer.SampleFactor(), 4);
  EXPECT_EQ(quantizer.ColorCount(), 256);
  EXPECT_LT(MeanAbsoluteError(image, quantizer), 12.0);
  // The same image gives the same palette: the arithmetic is integer.
  std::vector<TRGB> again(256);
  // Building a second quantizer from the unchanged image also shows that no state carries over
  // from the first run.
  TImgQuantizer second(image, again.data(), 256);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(palette[size_t(i)], again[size_t(i)]);
}

TEST(Quantizer, NetworkOnAnImageSmallerThanItsSampleStep) {
  // 150 pixels, all different: fewer pixels than the prime step of 499.
  TImgBitmap image;
  // The first two channels identify x and y, so all 150 pixels differ. That exceeds the 128
  // entries requested and keeps the exact-colour route out of play.
  MakeColourImage(image, 15, 10, [](int x, int y) { return TRGB{uint8_t(x * 17), uint8_t(y * 25), uint8_t(x * y)}; });
  std::vector<TRGB> palette(128);
  TImgQuantizer quantizer(image, palette.data(), 128);
  EXPECT_EQ(quantizer.Method(), TImgQuantizer::qmNetwork);
  EXPECT_LT(MeanAbsoluteError(image, quantizer), 20.0);
}

TEST(Quantizer, BoxQuantizerPaletteIsOnTheFiveBitGrid) {
  TImgBitmap image;
  const int w = 160, h = 120;
  MakeColourImage(image, w, h, [&](int x, int y) { return image_test::PhotoLikeColour(x, y, w, h); });
  std::vector<TRGB> palette(16);
  TImgQuantizer quantizer(image, palette.data(), 16);
  EXPECT_EQ(quantizer.Method(), TImgQuantizer::qmBoxes);
  EXPECT_LE(quantizer.ColorCount(), 16);
  // The box method may stop short of the 16 entries, so the count is held to a range and the
  // checks below cover only the entries in use.
  EXPECT_GE(quantizer.ColorCount(), 12);
  std::set<uint32_t> distinct;
  for (int i = 0; i < quantizer.ColorCount(); ++i) {
    const TRGB& c = palette[size_t(i)];
    // Box colours are 5-bit cells shifted back by three bits, so the low three bits of each
    // channel must be zero.
    EXPECT_EQ(c.r % 8, 0);
    EXPECT_EQ(c.g % 8, 0);
    EXPECT_EQ(c.b % 8, 0);
    distinct.insert(Key(c));
  }
  // A repeated entry would shrink the set, so equal sizes mean that no palette slot is wasted.
  EXPECT_EQ(distinct.size(), size_t(quantizer.ColorCount()));
}

TEST(Quantizer, ColoursSharingOneCellCannotBeSplit) {
  // 20 colours that differ only below the 5-bit cell size.
  TImgBitmap image;
  // There are 20 different colours, too many to keep exactly in 16 entries. Yet 100..103 all shift
  // down to cell 12, 50 to cell 6 and 64..68 to cell 8, which leaves one box with nothing to
  // split.
  MakeColourImage(image, 20, 2, [](int x, int) { return TRGB{uint8_t(100 + x % 4), 50, uint8_t(64 + x / 4)}; });
  // The 9s are a marker: the zeros expected later in entry 1 show that unused slots were actually
  // written.
  std::vector<TRGB> palette(16, TRGB{9, 9, 9});
  TImgQuantizer quantizer(image, palette.data(), 16);
  EXPECT_EQ(quantizer.Method(), TImgQuantizer::qmBoxes);
  EXPECT_EQ(quantizer.ColorCount(), 1);
  EXPECT_EQ(palette[0], (TRGB{96, 48, 64}));  // cells 12, 6, 8 shifted back by 3 bits
  EXPECT_EQ(palette[1], (TRGB{0, 0, 0}));      // unused entries cleared
  EXPECT_EQ(quantizer.MapToIndex(TRGB{101, 50, 66}), 0);
}

// More than 65,535 pixels of one colour: counts kept in 16 bits would wrap
// and pull the box mean towards the minority colour.
TEST(Quantizer, BoxCountsAboveSixtyFiveThousandDoNotWrap) {
  const int w = 300, h = 300;  // 90,000 pixels
  // 248 is 31 * 8, the top cell of the 5-bit grid, so pure red can come back unchanged from its
  // box.
  const TRGB black{0, 0, 0}, red{0, 0, 248}, blue{248, 0, 0};
  TImgBitmap image;
  MakeColourImage(image, w, h, [&](int x, int y) {
    // The first 80,000 pixels are black and the remaining 10,000 alternate, 5,000 red and 5,000
    // blue. Kept in 16 bits, the black count would become 80000 - 65536 = 14464, and the mean 31 *
    // 5000 / 19464 would round to cell 8, which is 64.
    const int i = y * w + x;
    return i < 80000 ? black : (i % 2 ? red : blue);
  });
  std::vector<TRGB> palette(2);
  TImgQuantizer quantizer(image, palette.data(), 2);
  ASSERT_EQ(quantizer.Method(), TImgQuantizer::qmBoxes);
  ASSERT_EQ(quantizer.ColorCount(), 2);
  // Red splits off; black and blue share a box whose blue mean is
  // 31 * 5000 / 85000 = 1.82 -> 2 -> 16 (with wrapped counts it would be 64).
  EXPECT_EQ(palette[0], (TRGB{16, 0, 0}));
  EXPECT_EQ(palette[1], red);
  // The shared entry is not pure black, but it is still much closer to black than red is.
  EXPECT_EQ(quantizer.MapToIndex(black), 0);
  EXPECT_EQ(quantizer.MapToIndex(red), 1);
}

// A photo-like picture reduced to 256, 16 and 2 colours stays within a stated
// mean error, and within a margin of Pillow's median cut on the same pixels.
TEST(Quantizer, PhotoLikeImageErrorAgainstPillow) {
  const int w = 160, h = 120;
  TImgBitmap image;
  MakeColourImage(image, w, h, [&](int x, int y) { return image_test::PhotoLikeColour(x, y, w, h); });
  struct Case {
    int colours;
    double bound;  // mean absolute error per channel, 0..255
  };
  // The order has to match the loop in the Python script, because its output lines are paired with
  // these cases by position.
  const Case cases[] = {{256, 4.0}, {16, 12.0}, {2, 30.0}};
  // Our errors are measured and checked against the fixed bounds before the tool requirement, so
  // that part runs even where Pillow is absent.
  std::vector<double> ours;
  for (const Case& c : cases) {
    std::vector<TRGB> palette(size_t(c.colours));
    TImgQuantizer quantizer(image, palette.data(), c.colours);
    ours.push_back(MeanAbsoluteError(image, quantizer));
    EXPECT_LT(ours.back(), c.bound) << c.colours;
  }
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  image_test::TempFolder folder;
  image_test::WriteFile(folder.File("photo.ppm"), image_test::EncodePpm(image));
  // len(src) counts bytes, three per pixel, so the script prints the same per-channel mean as
  // MeanAbsoluteError. Dithering is off because it would add error of its own to the comparison.
  const char* script = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1]).convert('RGB')
src = im.tobytes()
for n in (256, 16, 2):
    q = im.quantize(colors=n, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).convert('RGB').tobytes()
    print(sum(abs(a - b) for a, b in zip(src, q)) / len(src))
)";
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, script, folder.File("photo.ppm"), output));
  std::istringstream lines(output);
  for (size_t i = 0; i < 3; ++i) {
    // The margin is part factor and part constant: a Pillow error of 2.0 allows ours up to 4.2.
    // The constant keeps the limit reasonable when the reference error is close to zero.
    double pillow = 0;
    ASSERT_TRUE(lines >> pillow);
    // Different algorithms; ours may not be far worse than the reference.
    EXPECT_LE(ours[i], pillow * 1.6 + 1.0) << cases[i].colours << " colours, Pillow " << pillow;
    std::printf("%d colours: mean error %.3f (Pillow median cut %.3f)\n", cases[i].colours, ours[i], pillow);
  }
}

TEST(Quantizer, NothingToDoForNoColoursOrAnEmptyImage) {
  TImgBitmap empty;
  std::vector<TRGB> palette(4, TRGB{9, 9, 9});
  TImgQuantizer quantizer(empty, palette.data(), 4);
  // With no pixels to learn from, mapping still returns index 0, so callers get an in-range value
  // for their four-entry array.
  EXPECT_EQ(quantizer.MapToIndex(TRGB{1, 2, 3}), 0);
  TImgBitmap image;
  MakeColourImage(image, 3, 3, [](int x, int) { return TRGB{uint8_t(x), 1, 2}; });
  // A null palette is accepted together with a count of 0. The 0 returned below is then only a
  // default, as there is no entry behind it.
  TImgQuantizer none(image, nullptr, 0);
  EXPECT_EQ(none.MapToIndex(TRGB{1, 1, 2}), 0);
  img::QuantizeInPlace(image, 0, nullptr);
  // Asking for no colours leaves the pixels as they were: x = 2 still gives (2, 1, 2).
  EXPECT_EQ(PixelOf(image, 2, 0), (TRGB{2, 1, 2}));
}

}  // namespace

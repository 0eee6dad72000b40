/*
 * Checks the routines that change how many bits a pixel takes, on small images whose result can be
 * worked out by hand. The images are built with MakeBilevel or MakeColourImage, converted, and
 * read back pixel by pixel with BitAt or PixelOf. It goes from 1-bit expansion through reduction
 * to a palette, black and white or grey, down to the bit and row routines. Pillow serves as an
 * independent reader for a PBM and for palette BMPs.
 */
#include "imaging/processing/color_depth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "imaging/container/quantizer.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {

using image_test::MakeColourImage;
using image_test::PixelOf;
using img::TImgBitmap;
using img::TRGB;

// TRGB lists blue first, then green and red, so TRGB{0, 0, 255} is pure red. The colours below
// must be read in that order.
constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// Builds a 1-bit image from packed bytes, where a set bit is white. There must be an entry in rows
// for each line, and none may be longer than the image's row. A failed ASSERT returns from this
// helper only and not from the calling test.
void MakeBilevel(TImgBitmap& bitmap, int width, int height, const std::vector<std::vector<uint8_t>>& rows) {
  ASSERT_TRUE(bitmap.Allocate(width, height, img::imgBW1));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    // A stored row can be longer than the bytes given, so the rest is cleared to keep its contents
    // defined.
    std::memset(row, 0, size_t(bitmap.GetRowLength()));
    std::memcpy(row, rows[size_t(y)].data(), rows[size_t(y)].size());
  }
}

// Pixel 0 is the top bit of the first byte.
bool BitAt(TImgBitmap& bitmap, int x, int y) { return img::TestBit(bitmap.GetScanline(y), x); }

// --- 1-bit expansion -------------------------------------------------------------

TEST(ExpandBilevel, TenPixelRowFollowsTheBitsMostSignificantFirst) {
  TImgBitmap image;
  // 0xA5 is 10100101 and fills pixels 0 to 7; the top two bits of 0xC0 are pixels 8 and 9. The six
  // bits after them are padding and must not become pixels.
  MakeBilevel(image, 10, 1, {{0xA5, 0xC0}});
  img::ConvertImageTo24Bit(image);
  ASSERT_EQ(image.GetPixelFormat(), img::imgBGR24);
  ASSERT_EQ(image.GetWidth(), 10);
  const bool white[10] = {true, false, true, false, false, true, false, true, true, true};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(PixelOf(image, x, 0), white[x] ? kWhite : kBlack) << "x=" << x;
}

TEST(ExpandBilevel, LeavesOtherFormatsAlone) {
  TImgBitmap image;
  MakeColourImage(image, 3, 2, [](int x, int y) { return TRGB{uint8_t(x), uint8_t(y), 7}; });
  img::ConvertImageTo24Bit(image);
  EXPECT_EQ(image.GetPixelFormat(), img::imgBGR24);
  EXPECT_EQ(PixelOf(image, 2, 1), (TRGB{2, 1, 7}));
}

TEST(ExpandBilevel, KeepsTheAlphaChannelAndReportsProgressUpTo100) {
  TImgBitmap image;
  MakeBilevel(image, 9, 3, {{0xFF, 0x80}, {0x00, 0x00}, {0x55, 0x00}});
  // Expansion replaces the pixel storage, so the alpha rows must survive that. They hold one byte
  // a pixel, and index 8 is the last of a row.
  image.GetAlphaChannel()->Fill(77);
  std::vector<int> percents;
  img::ConvertImageTo24Bit(image, nullptr, [&](void*, int p) { percents.push_back(p); });
  ASSERT_TRUE(image.HasAlphaChannel());
  EXPECT_EQ(image.GetAlphaChannel()->GetScanline(2)[8], 77);
  EXPECT_EQ(percents, (std::vector<int>{28, 57, 85}));  // Trunc(100 / 3.5 * (y + 1))
  // Pixel 8 is the first bit of the second byte, so this catches an expansion that stops at the
  // byte boundary.
  EXPECT_EQ(PixelOf(image, 8, 0), kWhite);
}

// The thumbnail road: a 1-bit class-library bitmap attached to an image is
// expanded in place, and a 24-bit one reduced to its palette colours in place.
TEST(ExpandBilevel, AttachedClassLibraryBitmapBecomes24BitInPlace) {
  img::TBitmap vcl;
  vcl.SetPixelFormat(img::pf1bit);
  vcl.SetSize(10, 2);
  vcl.ScanLine(1)[0] = 0xA5;
  vcl.ScanLine(1)[1] = 0xC0;
  TImgBitmap image;
  // The image works on the pixels of vcl itself: after the conversion below it is vcl that has
  // become 24-bit.
  image.AttachTBitmap(&vcl, true);
  ASSERT_EQ(image.GetPixelFormat(), img::imgBW1);
  img::ConvertImageTo24Bit(image);
  EXPECT_EQ(vcl.PixelFormat(), img::pf24bit);
  EXPECT_EQ(image.GetPixelFormat(), img::imgBGR24);
  ASSERT_EQ(vcl.Width(), 10);
  // Row 1 is the one that was filled, so a mix-up of row order would show. Bytes 0 and 3 begin
  // pixels 0 and 1, and byte 29 = 9 * 3 + 2 is the last of pixel 9.
  EXPECT_EQ(vcl.ScanLine(1)[0], 255);
  EXPECT_EQ(vcl.ScanLine(1)[3], 0);
  EXPECT_EQ(vcl.ScanLine(1)[29], 255);
  EXPECT_EQ(vcl.ScanLine(0)[29], 0);

  // 300 colours reduced to 256 through the network, still in the TBitmap.
  vcl.SetPixelFormat(img::pf24bit);
  vcl.SetSize(30, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 30; ++x) {
      uint8_t* p = vcl.ScanLine(y) + x * 3;
      // Blue differs for each x (up to 29 * 8 = 232) and green for each y (up to 225), so the 300
      // pixels have 300 different colours and cannot fit a palette of 256.
      p[0] = uint8_t(x * 8);
      p[1] = uint8_t(y * 25);
      p[2] = uint8_t((x * y) & 255);
    }
  // Attached again because the bitmap was given a new format and size since the first time.
  image.AttachTBitmap(&vcl, true);
  std::vector<TRGB> palette(256);
  img::ConvertImageToPalette(image, 256, palette.data(), img::dcThreshold);
  std::set<uint32_t> inPalette, inImage;
  // Both sets pack red, green and blue into one number in the same way, which makes the colours
  // sortable and comparable.
  for (const TRGB& c : palette) inPalette.insert((uint32_t(c.r) << 16) | (uint32_t(c.g) << 8) | c.b);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 30; ++x) {
      const uint8_t* p = vcl.ScanLine(y) + x * 3;
      inImage.insert((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]);
    }
  EXPECT_LE(inImage.size(), 256u);
  // Having few enough colours is not sufficient: each must also be an entry of the palette handed
  // back to the caller.
  for (uint32_t c : inImage) EXPECT_TRUE(inPalette.count(c)) << std::hex << c;
}

// The expansion agrees with Pillow's reading of the same bits as a PBM file
// (where a set bit is black, so the bits are complemented on the way out).
TEST(ExpandBilevel, AgreesWithPillowOnAPbmOfTheSameBits) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  const int width = 37;
  const int height = 5;
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>((width + 7) / 8));
  for (auto& row : rows)
    for (auto& b : row) b = uint8_t(random());
  // With 37 pixels the last byte holds 37 % 8 = 5 of them, so the mask is 0xFF << 3, cut to 0xF8.
  // This works only for widths that are not a multiple of 8; otherwise the shift by 8 would clear
  // the whole byte.
  for (auto& row : rows) row.back() &= uint8_t(0xFF << (8 - width % 8));  // padding bits clear
  TImgBitmap image;
  MakeBilevel(image, width, height, rows);
  TImgBitmap expanded;
  img::ExpandBilevel(image, expanded);

  image_test::TempFolder folder;
  // P4 is the binary PBM form. Its rows start on a byte boundary, so the packed rows can follow
  // the header as they are.
  std::string header = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  std::vector<uint8_t> pbm(header.begin(), header.end());
  for (const auto& row : rows)
    for (uint8_t b : row) pbm.push_back(uint8_t(~b));
  image_test::WriteFile(folder.File("bits.pbm"), pbm);
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, image_test::kPillowDumpRgb, folder.File("bits.pbm"), output));
  std::string format;
  const auto rgb = image_test::ParsePillowDump(output, format);
  // Stops here if the sizes differ, since the loop indexes rgb without further checks.
  ASSERT_EQ(rgb.size(), size_t(width * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const TRGB ours = PixelOf(expanded, x, y);
      const size_t i = size_t(y * width + x) * 3;
      // Pillow gives red first and TRGB takes blue first, hence the reversed indices.
      ASSERT_EQ(ours, (TRGB{rgb[i + 2], rgb[i + 1], rgb[i]})) << x << "," << y;
    }
}

TEST(ExpandBilevel, ClassLibraryBitmapsAndTheirCopies) {
  img::TBitmap source;
  source.SetPixelFormat(img::pf1bit);
  source.SetSize(10, 2);
  source.ScanLine(0)[0] = 0xA5;
  source.ScanLine(0)[1] = 0xC0;
  img::TBitmap expanded;
  // Unlike the in-place conversion, this fills a second bitmap, which takes on the 24-bit format
  // and the size of the source.
  img::ExpandBilevelTBitmap(source, expanded);
  ASSERT_EQ(expanded.PixelFormat(), img::pf24bit);
  ASSERT_EQ(expanded.Width(), 10);
  EXPECT_EQ(expanded.ScanLine(0)[0], 255);
  EXPECT_EQ(expanded.ScanLine(0)[3], 0);
  EXPECT_EQ(expanded.ScanLine(0)[27], 255);  // pixel 9: bit 1 of 0xC0
  EXPECT_EQ(expanded.ScanLine(1)[0], 0);

  auto clone = img::CloneTBitmap(source);
  EXPECT_EQ(clone->Width(), 10);
  EXPECT_EQ(clone->PixelFormat(), img::pf1bit);
  // The copy keeps the packed 1-bit rows; nothing is expanded on the way.
  EXPECT_EQ(clone->ScanLine(0)[0], 0xA5);

  img::TBitmap empty;
  empty.SetPixelFormat(img::pf24bit);
  img::TBitmap target;
  // Copying a bitmap without any size gives a target of one pixel, still in the format of the
  // source.
  img::CopyTBitmap(empty, target);
  EXPECT_EQ(target.Width(), 1);
  EXPECT_EQ(target.Height(), 1);
  EXPECT_EQ(target.PixelFormat(), img::pf24bit);
}

// --- reduction to black and white ---------------------------------------------------

TEST(ConvertToPalette, TwoColoursByThresholdKeepTheBlackAndWhitePicture) {
  TImgBitmap image;
  MakeColourImage(image, 16, 4, [](int x, int) { return x < 8 ? kBlack : kWhite; });
  // The nines are no possible result, so black and white below prove that both entries were
  // written.
  std::vector<TRGB> palette(2, TRGB{9, 9, 9});
  img::ConvertImageToPalette(image, 2, palette.data(), img::dcThreshold);
  ASSERT_EQ(image.GetPixelFormat(), img::imgBW1);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(BitAt(image, x, y), x >= 8);
  EXPECT_EQ(palette[0], kBlack);
  EXPECT_EQ(palette[1], kWhite);
}

TEST(ConvertToPalette, OneColourWritesOnlyTheEntryTheCallerHas) {
  TImgBitmap image;
  MakeColourImage(image, 4, 4, [](int x, int) { return x < 2 ? kBlack : kWhite; });
  auto palette = std::make_unique<TRGB[]>(1);  // ASan guards the entry after it
  img::ConvertImageToPalette(image, 1, palette.get(), img::dcOrderedDither);
  // Asking for one colour still gives a 1-bit image, which could show white too, but only the
  // black entry is reported.
  EXPECT_EQ(image.GetPixelFormat(), img::imgBW1);
  EXPECT_EQ(palette[0], kBlack);
}

TEST(ConvertToPalette, AtMost256DistinctColoursLeaveEveryPixelUnchanged) {
  TImgBitmap image;
  auto colour = [](int x, int y) {
    // The index reaches 0 to 199 within the first ten rows and then repeats. Green is 255 - i, so
    // the 200 colours all differ, which is few enough for an exact palette.
    const int i = (x + y * 20) % 200;
    return TRGB{uint8_t(i * 37), uint8_t(255 - i), uint8_t(i * 11 + 3)};
  };
  MakeColourImage(image, 20, 30, colour);
  std::vector<TRGB> palette(256);
  img::ConvertImageToPalette(image, 256, palette.data(), img::dcThreshold);
  ASSERT_EQ(image.GetPixelFormat(), img::imgBGR24);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(PixelOf(image, x, y), colour(x, y));
  // Entries stand in the order in which the colours are first met, row by row: 19 + 9 * 20 = 199.
  EXPECT_EQ(palette[199], colour(19, 9));
  EXPECT_EQ(palette[200], kBlack);  // unused entries are cleared, not stale
}

TEST(ConvertToPalette, MoreThan1024ColoursAndOtherFormatsChangeNothing) {
  TImgBitmap image;
  MakeColourImage(image, 8, 8, [](int x, int y) { return TRGB{uint8_t(x * 30), uint8_t(y * 30), 1}; });
  // 1025 is one more than the largest count accepted. The call has to return before it touches the
  // palette, which is null here.
  img::ConvertImageToPalette(image, 1025, nullptr, img::dcThreshold);
  EXPECT_EQ(PixelOf(image, 7, 7), (TRGB{210, 210, 1}));
  TImgBitmap grey;
  grey.Allocate(4, 4, img::imgGray8);
  grey.Fill(100);
  // An 8-bit grey source is left as it is even for two colours, where a 24-bit one would become
  // 1-bit.
  img::ConvertImageToPalette(grey, 2, nullptr, img::dcThreshold);
  EXPECT_EQ(grey.GetPixelFormat(), img::imgGray8);
}

TEST(OrderedDither, UniformColoursAgainstTheMatrix) {
  struct Case {
    TRGB colour;
    int level;  // expected dither level
  };
  const Case cases[] = {
      {{254, 255, 255}, 64},  // all channels above 250: white everywhere
      {{128, 128, 128}, 32},
      {{0, 0, 0}, 0},
      {{4, 4, 4}, 1},
  };
  for (const Case& c : cases) {
    TImgBitmap image;
    MakeColourImage(image, 16, 16, [&](int, int) { return c.colour; });
    img::OrderedDither(image);
    ASSERT_EQ(image.GetPixelFormat(), img::imgBW1);
    int white = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        // A pixel is white when the level is above its matrix value. Level 0 therefore lights
        // nothing, and level 1 only the places where the value is 0.
        EXPECT_EQ(BitAt(image, x, y), c.level > img::OrderedDitherThreshold(x, y));
        white += BitAt(image, x, y);
      }
    // The 16 by 16 image holds the pattern of 64 values four times over: level 1 gives 4 white
    // pixels, level 32 gives 128 and level 64 gives 256.
    EXPECT_EQ(white, 256 * std::min(c.level, 64) / 64) << int(c.colour.r);
  }
  EXPECT_EQ(img::OrderedDitherThreshold(0, 0), 0);
  EXPECT_EQ(img::OrderedDitherThreshold(7, 7), 21);
  EXPECT_EQ(img::OrderedDitherThreshold(0, 1), 32);  // [x][y]: the column selects the row
}

TEST(ThresholdToBilevel, GreyLevelOfEveryFormatAgainstTheThreshold) {
  // Two pixels per image: grey 99 and grey 100 in each format; threshold 100.
  struct Case {
    img::TImgPixelFormat format;
    std::function<void(TImgBitmap&)> fill;
  };
  // Shows that the threshold applies to the grey of the palette colour and not to the index:
  // indices 0 and 1 would both lie far below 100.
  auto palette = [](TImgBitmap& b) {
    // palette colours whose grey is 99 and 100: (R*21 + G*71 + B*8) div 100
    b.Palette()[0] = TRGB{99, 99, 99};
    b.Palette()[1] = TRGB{100, 100, 100};
    b.GetScanline(0)[0] = 0;
    b.GetScanline(0)[1] = 1;
  };
  const Case cases[] = {
      {img::imgPal8, palette},
      {img::imgGray8, [](TImgBitmap& b) { b.GetScanline(0)[0] = 99; b.GetScanline(0)[1] = 100; }},
      {img::imgGray16,
       [](TImgBitmap& b) {
         // Only the high byte counts. The first value is the largest 16-bit one whose high byte is
         // still 99.
         const uint16_t v[2] = {99 * 256 + 255, 100 * 256};
         std::memcpy(b.GetScanline(0), v, 4);
       }},
      {img::imgBGR24,
       [](TImgBitmap& b) {
         // The weights 21, 71 and 8 add up to 100, so three equal channels give exactly their own
         // value as grey.
         const uint8_t v[6] = {99, 99, 99, 100, 100, 100};
         std::memcpy(b.GetScanline(0), v, 6);
       }},
      {img::ie32f,
       [](TImgBitmap& b) {
         // Floats are scaled by 255. 99.9 must not be rounded up to 100, while the small addition
         // to the second value keeps float rounding from pushing it below 100.
         const float v[2] = {99.9f / 255.0f, 100.0f / 255.0f + 1e-6f};
         std::memcpy(b.GetScanline(0), v, 8);
       }},
  };
  for (const Case& c : cases) {
    TImgBitmap source;
    ASSERT_TRUE(source.Allocate(2, 1, c.format));
    c.fill(source);
    TImgBitmap bilevel;
    img::ThresholdToBilevel(source, bilevel, 100);
    ASSERT_EQ(bilevel.GetPixelFormat(), img::imgBW1) << int(c.format);
    // The limit itself belongs to white: 99 is below the threshold and black, 100 is equal to it
    // and white.
    EXPECT_FALSE(BitAt(bilevel, 0, 0)) << int(c.format);
    EXPECT_TRUE(BitAt(bilevel, 1, 0)) << int(c.format);
  }
}

TEST(ThresholdToBilevel, AutomaticThresholdIsTheGreyOfTheAverageColour) {
  TImgBitmap image;
  // Row averages 50 and 150: average 100, so grey 99 is black and 100 white.
  MakeColourImage(image, 4, 2, [](int x, int y) {
    // Row 0 is 0, 0, 100, 100 and row 1 is 99, 99, 201, 201. The values 99 and 100 lie on either
    // side of the computed threshold, so an error of one shows.
    const uint8_t v = y == 0 ? uint8_t(x < 2 ? 0 : 100) : uint8_t(x < 2 ? 99 : 201);
    return TRGB{v, v, v};
  });
  EXPECT_EQ(img::AverageColor(image), (TRGB{100, 100, 100}));
  // The -1 asks for the threshold to be computed from the image.
  img::ConvertByThreshold(image, -1);
  ASSERT_EQ(image.GetPixelFormat(), img::imgBW1);
  EXPECT_FALSE(BitAt(image, 1, 0));
  EXPECT_TRUE(BitAt(image, 2, 0));
  EXPECT_FALSE(BitAt(image, 0, 1));
  EXPECT_TRUE(BitAt(image, 3, 1));
}

TEST(ThresholdToBilevel, ABilevelSourceIsCopiedAndNaNFloatsAreBlack) {
  TImgBitmap source;
  MakeBilevel(source, 8, 1, {{0x5A}});
  TImgBitmap copy;
  // The threshold has no meaning for pixels that are already black or white, so the bits come
  // through unchanged.
  img::ThresholdToBilevel(source, copy, 200);
  EXPECT_EQ(copy.GetScanline(0)[0], 0x5A);

  TImgBitmap floats;
  floats.Allocate(3, 1, img::ie32f);
  // In C++ the result of converting a float to an integer is undefined for NaN and for values out
  // of range. Such pixels must be dealt with before any conversion: the huge value is white, the
  // other two are black.
  const float v[3] = {std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f};
  std::memcpy(floats.GetScanline(0), v, sizeof v);
  TImgBitmap bilevel;
  img::ThresholdToBilevel(floats, bilevel, 128);
  EXPECT_FALSE(BitAt(bilevel, 0, 0));
  EXPECT_TRUE(BitAt(bilevel, 1, 0));
  EXPECT_FALSE(BitAt(bilevel, 2, 0));
}

TEST(AverageColor, DividesEachRowByTheWidthThenTheSumByTheHeight) {
  TImgBitmap image;
  // Row 0 red sums 0+1+1 = 2 -> 0; row 1: 5+5+6 = 16 -> 5. (0 + 5) div 2 = 2.
  MakeColourImage(image, 3, 2, [](int x, int y) {
    const uint8_t r = y == 0 ? uint8_t(x == 0 ? 0 : 1) : uint8_t(x == 2 ? 6 : 5);
    return TRGB{255, 10, r};
  });
  // The order of division matters: 18 / 6 over the whole image would give 3, not 2.
  EXPECT_EQ(img::AverageColor(image), (TRGB{255, 10, 2}));

  TImgBitmap bilevel;
  MakeBilevel(bilevel, 4, 1, {{0xC0}});
  // Two of the four pixels are white: 2 * 255 / 4 = 127.
  EXPECT_EQ(img::AverageColor(bilevel), (TRGB{127, 127, 127}));
  TImgBitmap empty;
  // An image without pixels gives black, so neither division is made with a zero width or height.
  EXPECT_EQ(img::AverageColor(empty), kBlack);
}

// A bitmap comes back only for exactly two colours; one colour or six give null. The darker colour
// becomes colour 0, and a set bit stands for colour 1.
TEST(ReduceToBilevel, TwoColourImagesAndTheOthers) {
  const TRGB red{0, 0, 200};
  const TRGB navy{90, 0, 0};
  struct Case {
    std::function<TRGB(int, int)> colour;
    bool expectBitmap;
    TRGB colour0, colour1;
    bool firstPixelBit;  // bit of pixel (0, 0)
  };
  const Case cases[] = {
      // white met first, black second: exchanged so that black is colour 0
      {[](int x, int) { return x < 3 ? kWhite : kBlack; }, true, kBlack, kWhite, true},
      {[](int x, int) { return x < 3 ? kBlack : kWhite; }, true, kBlack, kWhite, false},
      // grey of red (42) above grey of navy (7): navy becomes colour 0
      {[&](int x, int) { return x % 2 ? navy : red; }, true, navy, red, true},
      {[](int, int) { return kWhite; }, false, {}, {}, false},
      {[](int x, int) { return TRGB{uint8_t(x), 0, 0}; }, false, {}, {}, false},
  };
  for (const Case& c : cases) {
    TImgBitmap image;
    MakeColourImage(image, 6, 3, c.colour);
    TRGB c0{1, 2, 3}, c1{1, 2, 3};
    auto bilevel = img::ReduceToBilevel(image, c0, c1);
    ASSERT_EQ(bilevel != nullptr, c.expectBitmap);
    // Without a bitmap there is nothing more to compare.
    if (!bilevel) continue;
    EXPECT_EQ(c0, c.colour0);
    EXPECT_EQ(c1, c.colour1);
    EXPECT_EQ(BitAt(*bilevel, 0, 0), c.firstPixelBit);
    // Checks the bits against the returned colours and not against the order of meeting, so an
    // exchange of the colours without one of the bits would fail.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) EXPECT_EQ(BitAt(*bilevel, x, y), c.colour(x, y) == c1);
  }
}

TEST(ReduceToBilevel, EqualRoundedLevelsKeepTheFirstColourAsColourZero) {
  // Two colours of equal weighted sum, so equal rounded levels.
  const TRGB a{0, 0, 71};   // 71*21 = 1491 -> 15
  const TRGB b{0, 21, 0};   // 21*71 = 1491 -> 15
  TImgBitmap image;
  MakeColourImage(image, 2, 1, [&](int x, int) { return x == 0 ? a : b; });
  TRGB c0, c1;
  auto bilevel = img::ReduceToBilevel(image, c0, c1);
  ASSERT_TRUE(bilevel);
  // 14.91 rounds to 15 for both colours. They are exchanged only when the first is strictly
  // brighter, so the one met first stays colour 0.
  EXPECT_EQ(c0, a);
  EXPECT_FALSE(BitAt(*bilevel, 0, 0));
}

TEST(NearestPaletteIndex, FirstOfEqualEntriesAndEmptyPalette) {
  const TRGB palette[] = {{10, 10, 10}, {50, 50, 50}, {50, 50, 50}, {200, 0, 0}};
  // Entries 1 and 2 are the same colour and equally near. The search keeps the first, so a later
  // entry must be strictly nearer to replace it.
  EXPECT_EQ(img::NearestPaletteIndex(palette, 4, TRGB{48, 52, 50}), 1);
  EXPECT_EQ(img::NearestPaletteIndex(palette, 4, TRGB{180, 10, 10}), 3);
  // With a count of zero the answer is 0, which is then no valid index; a caller with an empty
  // palette must not use it.
  EXPECT_EQ(img::NearestPaletteIndex(palette, 0, TRGB{180, 10, 10}), 0);
}

TEST(ConvertToGray, OnlyTheRectangleTurnsGreyAndProgressStaysWithin100) {
  TImgBitmap image;
  MakeColourImage(image, 4, 3, [](int, int) { return TRGB{0, 0, 255}; });  // pure red
  std::vector<int> percents;
  // The limit of 10 lies beyond the width of 4 and is cut back, so column 3 is grey and nothing
  // past the row is touched. Column 0 and row 0 lie outside the rectangle and stay red.
  img::ConvertRectToGray(image, 1, 1, 10, 2, nullptr, [&](void*, int p) { percents.push_back(p); });
  EXPECT_EQ(PixelOf(image, 0, 1), (TRGB{0, 0, 255}));
  EXPECT_EQ(PixelOf(image, 1, 1), (TRGB{53, 53, 53}));  // 255 * 21 div 100
  EXPECT_EQ(PixelOf(image, 3, 1), (TRGB{53, 53, 53}));
  EXPECT_EQ(PixelOf(image, 1, 0), (TRGB{0, 0, 255}));
  // Progress is measured against the rows of the rectangle, not of the image, so its single row
  // reports 100 straight away.
  EXPECT_EQ(percents, (std::vector<int>{100}));
}

// --- bits ----------------------------------------------------------------------------

TEST(Bits, TestAndPutFollowTheMaskTable) {
  uint8_t buffer[2] = {0, 0};
  img::PutBit(buffer, 0, true);
  img::PutBit(buffer, 9, true);
  img::PutBit(buffer, 15, true);
  EXPECT_EQ(buffer[0], 0x80);
  // Bit 9 is the second bit of the second byte, 0x40, and bit 15 its last, 0x01. Together they
  // make 0x41.
  EXPECT_EQ(buffer[1], 0x41);
  img::PutBit(buffer, 9, false);
  EXPECT_EQ(buffer[1], 0x01);
  EXPECT_TRUE(img::TestBit(buffer, 15));
  EXPECT_FALSE(img::TestBit(buffer, 14));
}

TEST(Bits, CopyBitsMatchesABitByBitCopyAtEveryOffset) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<uint8_t> source(1 + random() % 9);
    for (auto& b : source) b = uint8_t(random());
    // Twelve bytes are 96 bits. The copy starts at bit 23 at the latest and has at most 59 bits,
    // so it stays inside the destination.
    std::vector<uint8_t> destination(12);
    for (auto& b : destination) b = uint8_t(random());
    const int64_t p = random() % (source.size() * 8 + 4);  // may start past the end
    const int64_t a = random() % 24;
    const int64_t c = random() % 60;
    // Starting from the same random bytes means that bits before and after the copied range must
    // survive too.
    std::vector<uint8_t> expected = destination;
    for (int64_t i = 0; i < c; ++i) {
      const int64_t bit = p + i;
      // Bits past the end of the source count as zero, and they are still written to the
      // destination.
      const bool v = (bit >> 3) < int64_t(source.size()) && img::TestBit(source.data(), bit);
      img::PutBit(expected.data(), a + i, v);
    }
    // Offsets and count are in bits, but the source length is in bytes. The first offset belongs
    // to the destination and the last to the source.
    img::CopyBits(destination.data(), source.data(), a, int64_t(source.size()), c, p);
    ASSERT_EQ(destination, expected) << "a=" << a << " c=" << c << " p=" << p;
  }
  uint8_t d = 0x55;
  const uint8_t s = 0xFF;
  // A negative destination offset or a count of zero changes nothing, so the byte keeps its 0x55.
  img::CopyBits(&d, &s, -1, 1, 3, 0);
  img::CopyBits(&d, &s, 0, 1, 0, 0);
  EXPECT_EQ(d, 0x55);
}

TEST(Bits, InvertBitsAndRedBlueSwaps) {
  TImgBitmap image;
  MakeBilevel(image, 12, 2, {{0xF0, 0x0F}, {0x00, 0xFF}});
  img::InvertBits(image);
  EXPECT_EQ(image.GetScanline(0)[0], 0x0F);
  // Twelve pixels use only half of the second byte, yet all of it is inverted. Code that needs
  // zero padding must clear it afterwards.
  EXPECT_EQ(image.GetScanline(1)[1], 0x00);

  const uint8_t pixels[6] = {1, 2, 3, 4, 5, 6};
  uint8_t out[6];
  img::CopySwapRedBlue(out, pixels, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  // The swap is its own inverse: a second one, this time in place, brings back the original bytes.
  img::SwapRedBlue(out, 2);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  TRGB palette[1] = {{1, 2, 3}};
  img::SwapPaletteRedBlue(palette, 1);
  EXPECT_EQ(palette[0], (TRGB{3, 2, 1}));
}

// --- row conversion ------------------------------------------------------------------

TEST(ConvertRowDepth, TableOfDepthPairs) {
  const std::vector<TRGB> pal = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  // The size of expected is also the length that ConvertRowDepth must return for the row.
  struct Case {
    int sourceBits, destinationBits, width;
    std::vector<uint8_t> source;
    std::vector<uint8_t> expected;
  };
  // Indices are packed from the top of the byte down. From 1 to 4 bits, 0xA0 holds the pixels 1,
  // 0, 1 and becomes 0x10, 0x10, with the unused low half zero. Nine 1-bit pixels need two bytes.
  // A destination depth of 32 has no row length, so 0 comes back and nothing is written.
  const Case cases[] = {
      {32, 24, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 5, 6, 7}},
      {1, 1, 10, {0xA5, 0xC0}, {0xA5, 0xC0}},
      {1, 4, 3, {0xA0}, {0x10, 0x10}},
      {1, 8, 4, {0x50}, {0, 1, 0, 1}},
      {1, 24, 2, {0x40}, {10, 20, 30, 40, 50, 60}},
      {4, 4, 3, {0x12, 0x30}, {0x12, 0x30}},
      {4, 8, 3, {0x12, 0x30}, {1, 2, 3}},
      {4, 24, 2, {0x20}, {70, 80, 90, 10, 20, 30}},
      {8, 1, 10, {1, 0, 1, 0, 0, 1, 0, 1, 1, 1}, {0xA5, 0xC0}},
      {8, 8, 3, {7, 8, 9}, {7, 8, 9}},
      // index 5 lies beyond the three entries given: black, never read past them
      {8, 24, 2, {2, 5}, {70, 80, 90, 0, 0, 0}},
      {24, 24, 1, {1, 2, 3}, {1, 2, 3}},
      {24, 1, 9, {}, {0, 0}},  // no rule: zeros of the destination length
      {8, 32, 4, {1, 2, 3, 4}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> source = c.source;
    // Gives each case at least four bytes a pixel, so that even the row without listed source
    // bytes is backed by readable memory.
    source.resize(std::max<size_t>(source.size(), size_t(c.width) * 4), 0);
    // Longer than any row in the table and filled with a marker, so that a byte written too many
    // can be seen.
    std::vector<uint8_t> destination(64, 0xEE);
    // The palette is a heap block of exactly three entries.
    auto palette = std::make_unique<TRGB[]>(3);
    std::copy(pal.begin(), pal.end(), palette.get());
    const int length = img::ConvertRowDepth(source.data(), destination.data(), c.sourceBits, nullptr,
                                            3, palette.get(), c.width, c.destinationBits);
    ASSERT_EQ(length, int(c.expected.size())) << c.sourceBits << "->" << c.destinationBits;
    EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + length), c.expected)
        << c.sourceBits << "->" << c.destinationBits;
    EXPECT_EQ(destination[size_t(length)], 0xEE);  // nothing beyond the row
  }
}

TEST(ConvertRowDepth, TwentyFourBitRowsGoThroughTheQuantizerAndStayInRange) {
  // Twenty colours: an exact 256-entry quantizer returns indices 0..19, which
  // a 4-bit row cannot hold; those pixels take the nearest of the 16 entries.
  TImgBitmap image;
  auto colour = [](int x, int) { return TRGB{uint8_t(x * 12), uint8_t(x * 12), uint8_t(x * 12 + 1)}; };
  // The grey-like colours rise steadily by 12 a step. For pixels 16 to 19 the nearest of the first
  // 16 entries is therefore the last, index 15.
  MakeColourImage(image, 20, 1, colour);
  std::vector<TRGB> palette(256);
  img::TImgQuantizer quantizer(image, palette.data(), 256);
  // Without exact colours the indices would not follow the order of the pixels, and the
  // comparisons below would mean nothing.
  ASSERT_TRUE(quantizer.HasExactColors());
  std::vector<uint8_t> row(image.GetScanline(0), image.GetScanline(0) + 60);
  std::vector<uint8_t> eight(20), four(10);
  ASSERT_EQ(img::ConvertRowDepth(row.data(), eight.data(), 24, &quantizer, 256, palette.data(), 20, 8), 20);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(eight[size_t(x)], x);
  ASSERT_EQ(img::ConvertRowDepth(row.data(), four.data(), 24, &quantizer, 256, palette.data(), 20, 4), 10);
  for (int x = 0; x < 20; ++x) {
    // Even pixels sit in the high half of a byte and odd ones in the low half.
    const int index = (x & 1) ? four[size_t(x / 2)] & 15 : four[size_t(x / 2)] >> 4;
    EXPECT_EQ(index, std::min(x, 15)) << x;
  }
}

// A palette image made by our quantizer and row converter, written as an
// 8-bit and a 4-bit BMP by the test, reads back in Pillow as the same picture.
TEST(ConvertRowDepth, PaletteBmpOfTheRowsReadsBackInPillowAsTheOriginal) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  image_test::TempFolder folder;
  struct Case {
    int bits;
    int colours;
  };
  for (const Case c : {Case{8, 256}, Case{4, 16}}) {
    const int width = 23;
    const int height = 11;
    auto colour = [&](int x, int y) {
      // Keeps i below the number of colours, so the palette can hold each one. The factors 5, 3
      // and 97 are odd, so i gives different bytes even where the products wrap at 256.
      const int i = (x * 7 + y * 3) % c.colours;
      return TRGB{uint8_t(i * 5), uint8_t(255 - i * 3), uint8_t((i * 97) & 255)};
    };
    TImgBitmap image;
    MakeColourImage(image, width, height, colour);
    std::vector<TRGB> palette(size_t(c.colours));
    img::TImgQuantizer quantizer(image, palette.data(), c.colours);
    // One byte a pixel is enough for either depth while converting.
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; ++y) {
      std::vector<uint8_t> source(image.GetScanline(y), image.GetScanline(y) + width * 3);
      const int length = img::ConvertRowDepth(source.data(), rows[size_t(y)].data(), 24, &quantizer,
                                              c.colours, palette.data(), width, c.bits);
      // Cuts the buffer to the bytes really used: at 4 bits, 23 pixels take 12 bytes.
      rows[size_t(y)].resize(size_t(length));
    }
    const std::string file = folder.File("pal" + std::to_string(c.bits) + ".bmp");
    image_test::WriteFile(file, image_test::EncodePaletteBmp(width, height, c.bits, rows, palette));
    std::string output;
    ASSERT_TRUE(image_test::RunPython(folder, image_test::kPillowDumpRgb, file, output));
    std::string header;
    const auto rgb = image_test::ParsePillowDump(output, header);
    // Mode P means that Pillow took the file as a palette image, so the colours compared below
    // went through the index rows and the palette.
    EXPECT_EQ(header, "BMP P");
    ASSERT_EQ(rgb.size(), size_t(width * height * 3));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const size_t i = size_t(y * width + x) * 3;
        ASSERT_EQ((TRGB{rgb[i + 2], rgb[i + 1], rgb[i]}), colour(x, y)) << c.bits << ": " << x << "," << y;
      }
  }
}

}  // namespace

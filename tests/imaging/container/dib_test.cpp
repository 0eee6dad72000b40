// Packed DIBs: export read back by Pillow, import checked against Pillow's
// BMP reader, worked 16-bit and YUV values, and a table of damaged blocks
// that must be refused without a read outside them.
#include "imaging/container/dib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

using image_test::Put16;
using image_test::Put32;
using image_test::TempFolder;

// The tests fill this with braces, so the order of the members matters; those left out keep their
// defaults. MakeDib({0, 1, 24}, ...) is an uncompressed 24-bit block with a 40-byte header.
struct TDibSpec {
  int32_t width = 1;
  int32_t height = 1;
  uint16_t bitCount = 24;
  uint32_t compression = BI_RGB;
  uint32_t colorsUsed = 0;
  uint32_t headerSize = 40;
};

// Writes the eleven header fields in their file order, then whatever follows, be it masks, colour
// table or pixels, as the caller gives it. Nothing is checked, so damaged blocks can be built too.
std::vector<uint8_t> MakeDib(const TDibSpec& s, const std::vector<uint8_t>& afterHeader) {
  std::vector<uint8_t> out;
  Put32(out, s.headerSize);
  Put32(out, uint32_t(s.width));
  Put32(out, uint32_t(s.height));
  Put16(out, 1);
  Put16(out, s.bitCount);
  Put32(out, s.compression);
  Put32(out, 0);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, s.colorsUsed);
  Put32(out, 0);
  // The fields above make 40 bytes. A larger size is filled up with zeros, so 4000 gives a header
  // of 4000 bytes; 12 shortens nothing, and only the size field says 12.
  out.resize(std::max<size_t>(out.size(), s.headerSize), 0);
  out.insert(out.end(), afterHeader.begin(), afterHeader.end());
  return out;
}

void AppendColour(std::vector<uint8_t>& out, uint8_t b, uint8_t g, uint8_t r) {
  out.insert(out.end(), {b, g, r, 0});
}

// A BMP file around a packed DIB: the pixels start after header and table.
std::vector<uint8_t> WrapInBmpFile(const std::vector<uint8_t>& dib, uint32_t pixelOffsetInDib) {
  std::vector<uint8_t> out = {'B', 'M'};
  Put32(out, uint32_t(14 + dib.size()));
  Put32(out, 0);
  Put32(out, 14 + pixelOffsetInDib);
  out.insert(out.end(), dib.begin(), dib.end());
  return out;
}

uint32_t PixelOffsetOf(const std::vector<uint8_t>& dib) {
  TDibHeader h;
  EXPECT_TRUE(ReadDibHeader(dib, h));
  uint32_t entries = h.colorsUsed;
  // Zero colours used means a full table up to 8 bits, for example 16 entries at 4 bits. Above 8
  // bits it means no table.
  if (entries == 0 && h.bitCount <= 8) entries = 1u << h.bitCount;
  const uint32_t masks = h.compression == BI_BITFIELDS ? 12 : 0;
  return h.size + masks + 4 * entries;
}

// Pillow reads each file and prints one line of RGB hex per file.
constexpr const char* kPillowRgbLines = R"(import sys
from PIL import Image
for name in sys.argv[1:]:
    im = Image.open(name)
    im.load()
    sys.stdout.write('%d %d %s\n' % (im.size[0], im.size[1], im.convert('RGB').tobytes().hex()))
)";

struct TPillowImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Runs Python once for the whole list and parses one line for each file. The count check at the
// end matters because the callers index images by the number of the file; a mismatch comes back as
// false.
bool PillowRead(const TempFolder& folder, const std::vector<std::string>& files,
                std::vector<TPillowImage>& images) {
  std::string args, output;
  for (const std::string& f : files) args += " " + f;
  if (!image_test::RunPython(folder, kPillowRgbLines, args, output)) return false;
  size_t pos = 0;
  images.clear();
  while (pos < output.size()) {
    const size_t end = output.find('\n', pos);
    // Without a final newline end is npos; end - pos is then still huge, and substr cuts it at the
    // end of the text.
    const std::string line = output.substr(pos, end - pos);
    pos = end == std::string::npos ? output.size() : end + 1;
    TPillowImage im;
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    im.width = std::stoi(line.substr(0, a));
    im.height = std::stoi(line.substr(a + 1, b - a - 1));
    for (size_t i = b + 1; i + 1 < line.size(); i += 2)
      im.rgb.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    images.push_back(im);
  }
  return images.size() == files.size();
}

// Colours of an image (any format) as RGB bytes, top row first.
std::vector<uint8_t> RgbOf(TImgBitmap& image, int x1, int y1, int x2, int y2) {
  // x2 and y2 lie just outside the rectangle. Bytes come out red first, as Pillow writes them,
  // although TRGB starts with blue.
  std::vector<uint8_t> out;
  for (int y = y1; y < y2; ++y)
    for (int x = x1; x < x2; ++x) {
      const TRGB c = GetPixelRGB(image, x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

// A fixed hash of its arguments, so each run sees the same pattern and a failure can be repeated.
// Unsigned arithmetic wraps by definition. k selects a separate pattern, for example one for each
// channel.
uint8_t Noise(int x, int y, int k) {
  uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(k) * 97u;
  v ^= v >> 15;
  v *= 0x2c1b3c6du;
  v ^= v >> 12;
  return uint8_t(v);
}

// Fills the used bytes of each row with noise and leaves the padding alone. Palette entries, where
// the format has them, differ from one another, because green 255 - i does, so a wrong index shows
// as a wrong colour.
void MakeNoise(TImgBitmap& image, int w, int h, TImgPixelFormat format) {
  ASSERT_TRUE(image.Allocate(w, h, format));
  const int bits = image.BitCount();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image.GetScanline(y);
    for (int i = 0; i < (w * bits + 7) / 8; ++i) row[i] = Noise(i, y, bits);
    // Noise bytes taken as a float could be a NaN or a huge number, so float pixels are written
    // again with values from 0 to 1. memcpy avoids writing a float through a byte pointer.
    if (format == ie32f)
      for (int x = 0; x < w; ++x) {
        const float f = float(Noise(x, y, 5)) / 255.0f;
        std::memcpy(row + 4 * x, &f, 4);
      }
  }
  for (int i = 0; i < image.GetPaletteLength(); ++i)
    image.SetPaletteEntry(i, TRGB{uint8_t(i * 3), uint8_t(255 - i), uint8_t(i ^ 0x5A)});
}

TEST(Dib, ExportOfThreeByTwoHoldsBottomRowFirst) {
  TImgBitmap image;
  MakeNoise(image, 3, 2, imgBGR24);
  const std::vector<uint8_t> dib = BitmapToDIB(image, 0, 0, 0, 0);
  // A 9-byte row is padded to 12. The block ends with 4 bytes more than the header and rows need.
  ASSERT_EQ(dib.size(), 40u + 12 * 2 + 4);
  TDibHeader h;
  ASSERT_TRUE(ReadDibHeader(dib, h));
  EXPECT_EQ(h.size, 40u);
  EXPECT_EQ(h.width, 3);
  EXPECT_EQ(h.height, 2);
  EXPECT_EQ(h.planes, 1);
  EXPECT_EQ(h.bitCount, 24);
  EXPECT_EQ(h.compression, BI_RGB);
  EXPECT_EQ(std::memcmp(dib.data() + 40, image.GetScanline(1), 9), 0);
  EXPECT_EQ(std::memcmp(dib.data() + 52, image.GetScanline(0), 9), 0);
}

TEST(Dib, ExportOfGreyCarriesAGreyRamp) {
  TImgBitmap image;
  MakeNoise(image, 5, 3, imgGray8);
  const std::vector<uint8_t> dib = BitmapToDIB(image);
  TDibHeader h;
  ASSERT_TRUE(ReadDibHeader(dib, h));
  EXPECT_EQ(h.bitCount, 8);
  ASSERT_EQ(dib.size(), 40u + 1024 + 8 * 3 + 4);
  for (int i = 0; i < 256; ++i) {
    const uint8_t* e = dib.data() + 40 + 4 * i;
    ASSERT_EQ(e[0], i);
    ASSERT_EQ(e[1], i);
    ASSERT_EQ(e[2], i);
    ASSERT_EQ(e[3], 0);
  }
}

TEST(Dib, ExportedRectanglesReadBackInPillowAndOurImport) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder;
  const TImgPixelFormat formats[] = {imgBW1, imgPal8, imgGray8, imgBGR24,
                                     imgGray16, ie32f, imgCMYK, imgRGB48};
  struct TRect {
    int x1, y1, x2, y2;
  };
  // The whole image, an inner rectangle at an odd bit offset, and one that
  // runs past the edges (cut to the image).
  const TRect rects[] = {{0, 0, 0, 0}, {3, 1, 12, 4}, {9, -2, 40, 30}};
  std::vector<std::string> files;
  struct TExpected {
    std::vector<uint8_t> rgb;
    int w, h;
    TImgPixelFormat format;
  };
  std::vector<TExpected> expected;
  for (TImgPixelFormat format : formats)
    for (const TRect& r : rects) {
      TImgBitmap image;
      MakeNoise(image, 13, 5, format);
      const std::vector<uint8_t> dib = BitmapToDIB(image, r.x1, r.y1, r.x2, r.y2);
      ASSERT_FALSE(dib.empty());
      // Files and expected values are added in step, so index i means the same case in both lists
      // and in the images read later. Python starts once for all 24 files.
      const std::string name = folder.File("e" + std::to_string(files.size()) + ".bmp");
      image_test::WriteFile(name, WrapInBmpFile(dib, PixelOffsetOf(dib)));
      files.push_back(name);
      // The colours the export should carry: a 24-bit copy for other formats.
      TImgBitmap colours;
      colours.Assign(&image);
      // The cutting is worked out by hand here, with a zero x2 or y2 standing for the edge. {9,
      // -2, 40, 30} becomes x 9 to 13 and y 0 to 5, so 4 x 5 pixels; {3, 1, 12, 4} gives 9 x 3.
      const int x1 = std::max(r.x1, 0), y1 = std::max(r.y1, 0);
      const int x2 = r.x2 == 0 ? 13 : std::min(r.x2, 13), y2 = r.y2 == 0 ? 5 : std::min(r.y2, 5);
      expected.push_back({RgbOf(colours, x1, y1, x2, y2), x2 - x1, y2 - y1, format});

      // Our own import gives the same colours back.
      TImgBitmap back;
      // The result is the depth of the block, not of the image made from it: an imgPal8 export
      // returns 8, yet arrives as imgBGR24.
      const int bits = DIBToBitmap(dib, back);
      EXPECT_EQ(bits, format == imgBW1 ? 1 : (format == imgPal8 || format == imgGray8) ? 8 : 24);
      EXPECT_EQ(back.PixelFormat(), format == imgBW1 ? imgBW1 : imgBGR24);
      EXPECT_EQ(RgbOf(back, 0, 0, x2 - x1, y2 - y1), expected.back().rgb) << int(format);
    }
  std::vector<TPillowImage> images;
  ASSERT_TRUE(PillowRead(folder, files, images));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + " format " + std::to_string(int(expected[i].format)));
    EXPECT_EQ(images[i].width, expected[i].w);
    EXPECT_EQ(images[i].height, expected[i].h);
    EXPECT_EQ(images[i].rgb, expected[i].rgb);
  }
}

// Rows of index bytes (bottom row first) packed at 1, 4 or 8 bits.
std::vector<uint8_t> PackRows(const std::vector<std::vector<int>>& bottomUp, int bits) {
  std::vector<uint8_t> out;
  for (const auto& row : bottomUp) {
    // Rows are padded to 4 bytes with zeros: 7 pixels at 4 bits are 28 bits, so 4 bytes, and at 8
    // bits 7 bytes become 8.
    std::vector<uint8_t> packed(size_t(DibRowLength(int64_t(row.size()), bits)), 0);
    for (size_t x = 0; x < row.size(); ++x) {
      // The leftmost pixel takes the highest bits. At 4 bits pixel 0 shifts by 4 and pixel 1 by 0.
      // Values must already fit in the given bits, or the OR would spill into the neighbour.
      const int64_t bit = int64_t(x) * bits;
      packed[size_t(bit / 8)] |= uint8_t(row[x] << (8 - bits - bit % 8));
    }
    out.insert(out.end(), packed.begin(), packed.end());
  }
  return out;
}

TEST(Dib, ImportAgreesWithPillowOnEveryLayout) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder;
  std::vector<std::vector<uint8_t>> dibs;
  // Seven pixels fill no whole number of bytes at 1 and 4 bits and leave padding at 8 and 24, so a
  // wrong row length shows.
  const int w = 7, h = 3;
  std::vector<uint8_t> table16, table256, bw;
  for (int i = 0; i < 16; ++i) AppendColour(table16, uint8_t(i * 16), uint8_t(255 - i * 9), uint8_t(i * 5));
  for (int i = 0; i < 256; ++i) AppendColour(table256, uint8_t(i), uint8_t(i * 3), uint8_t(255 - i));
  AppendColour(bw, 0, 0, 0);
  AppendColour(bw, 255, 255, 255);
  std::vector<std::vector<int>> rows(h, std::vector<int>(w));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) rows[size_t(y)][size_t(x)] = Noise(x, y, 9);
  auto masked = [&](int bits) {
    auto r = rows;
    for (auto& row : r)
      for (int& v : row) v &= (1 << bits) - 1;
    return r;
  };
  auto append = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  dibs.push_back(MakeDib({w, h, 1, BI_RGB, 0}, append(bw, PackRows(masked(1), 1))));
  dibs.push_back(MakeDib({w, h, 4, BI_RGB, 16}, append(table16, PackRows(masked(4), 4))));
  dibs.push_back(MakeDib({w, h, 8, BI_RGB, 0}, append(table256, PackRows(masked(8), 8))));
  std::vector<uint8_t> rgb24, rgb32;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      rgb24.insert(rgb24.end(), {Noise(x, y, 1), Noise(x, y, 2), Noise(x, y, 3)});
      rgb32.insert(rgb32.end(), {Noise(x, y, 1), Noise(x, y, 2), Noise(x, y, 3), 0});
    }
    // Each row adds 21 bytes of pixels, and this pads the total to 24 x (y + 1). The 32-bit rows
    // are 28 bytes long and need no padding.
    rgb24.resize(size_t(DibRowLength(w, 24) * (y + 1)), 0);
  }
  dibs.push_back(MakeDib({w, h, 24, BI_RGB, 0}, rgb24));
  dibs.push_back(MakeDib({w, -h, 24, BI_RGB, 0}, rgb24));  // top-down
  dibs.push_back(MakeDib({w, h, 32, BI_RGB, 0}, rgb32));
  // RLE8 rows: a run and an absolute run; one long run; a run and an odd
  // absolute run with its pad byte. Then end of bitmap.
  dibs.push_back(MakeDib({w, h, 8, BI_RLE8, 0},
                         append(table256, {3, 10, 0, 4, 20, 21, 22, 23, 0, 0, 7, 99, 0, 0, 2, 5,
                                           0, 5, 1, 2, 3, 4, 5, 0, 0, 1})));
  // RLE4: alternating nibbles; an absolute run of 6 nibbles (3 bytes and a
  // pad byte) and a run; two runs. (Pillow drops the last nibble of an odd
  // absolute run, so odd runs are checked on their own below.)
  dibs.push_back(MakeDib({w, h, 4, BI_RLE4, 16},
                         append(table16, {7, 0x1F, 0, 0, 0, 6, 0x23, 0x45, 0x67, 0, 1, 0x80, 0, 0,
                                          4, 0xAB, 3, 0xCD, 0, 1})));

  std::vector<std::string> files;
  for (size_t i = 0; i < dibs.size(); ++i) {
    const std::string name = folder.File("d" + std::to_string(i) + ".bmp");
    image_test::WriteFile(name, WrapInBmpFile(dibs[i], PixelOffsetOf(dibs[i])));
    files.push_back(name);
  }
  std::vector<TPillowImage> images;
  ASSERT_TRUE(PillowRead(folder, files, images));
  for (size_t i = 0; i < dibs.size(); ++i) {
    SCOPED_TRACE("layout " + std::to_string(i));
    TImgBitmap image;
    ASSERT_NE(DIBToBitmap(dibs[i], image), 0);
    EXPECT_EQ(image.Width(), images[i].width);
    EXPECT_EQ(image.Height(), images[i].height);
    const std::vector<uint8_t> ours = RgbOf(image, 0, 0, image.Width(), image.Height());
    ASSERT_EQ(ours.size(), images[i].rgb.size());
    for (size_t k = 0; k < ours.size(); ++k)
      ASSERT_EQ(ours[k], images[i].rgb[k]) << "pixel " << k / 3 << " of row-major " << image.Width();
  }
}

// Each channel scales from its own width: the largest value of 5 or 6 bits
// is 255, as ImageMagick and Pillow read it; 32-bit pixels honour their
// masks. Reference: by hand, round(value x 255 / largest value).
TEST(Dib, BitFieldPixelsScaleEachChannelFromItsWidth) {
  struct TCase {
    uint16_t bits;
    uint32_t compression;
    uint32_t masks[3];
    uint32_t pixel;
    TRGB expected;
  };
  // 0x4000 has 16 in the 5-bit red field: 16 x 255 / 31 = 131.6, so 132. With the masks 0x30, 0x0E
  // and 0x01, the pixel 0x17 holds red 1 of 3, green 3 of 7 and blue 1 of 1: 85, 109 and 255. A
  // 10-bit 0x200 is 512 of 1023, so 128.
  const TCase cases[] = {
      {16, BI_RGB, {0, 0, 0}, 0x7FFF, {255, 255, 255}},
      {16, BI_RGB, {0, 0, 0}, 0x7C00, {0, 0, 255}},
      {16, BI_RGB, {0, 0, 0}, 0x03E0, {0, 255, 0}},
      {16, BI_RGB, {0, 0, 0}, 0x4000, {0, 0, 132}},
      {16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0xF800, {0, 0, 255}},
      {16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0x07E0, {0, 255, 0}},
      {16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0x001F, {255, 0, 0}},
      {16, BI_BITFIELDS, {0x30, 0x0E, 0x01}, 0x17, {255, 109, 85}},
      {32, BI_BITFIELDS, {0xFF, 0xFF00, 0xFF0000}, 0x00332211, {0x33, 0x22, 0x11}},
      {32, BI_BITFIELDS, {0xFF000000, 0xFF0000, 0xFF00}, 0x11223344, {0x33, 0x22, 0x11}},
      {32, BI_BITFIELDS, {0x3FF00000, 0xFFC00, 0x3FF}, 0x3FFu << 20 | 0x200, {128, 0, 255}},
  };
  for (const TCase& c : cases) {
    std::vector<uint8_t> rest;
    // The masks stand between header and pixel only for BI_BITFIELDS. Without them 16 bits are
    // read as 5-5-5, which is why 0x7FFF gives white.
    if (c.compression == BI_BITFIELDS)
      for (uint32_t m : c.masks) Put32(rest, m);
    if (c.bits == 16) {
      Put16(rest, uint16_t(c.pixel));
      Put16(rest, 0);
    } else {
      Put32(rest, c.pixel);
    }
    TImgBitmap image;
    ASSERT_EQ(DIBToBitmap(MakeDib({1, 1, c.bits, c.compression, 0}, rest), image), c.bits);
    EXPECT_EQ(GetPixelRGB(image, 0, 0), c.expected) << std::hex << c.pixel;
  }
}

TEST(Dib, SeparatePixelDataIsReadFromBits) {
  std::vector<uint8_t> table;
  AppendColour(table, 1, 2, 3);
  AppendColour(table, 4, 5, 6);
  // The block ends after its two colours; the index row comes in its own vector. Index 1 is the
  // second colour, so the first pixel is {4, 5, 6}.
  const std::vector<uint8_t> dib = MakeDib({2, 1, 8, BI_RGB, 2}, table);
  const std::vector<uint8_t> bits = {1, 0, 0, 0};
  TImgBitmap image;
  ASSERT_EQ(DIBToBitmap(dib, image, bits), 8);
  EXPECT_EQ(GetPixelRGB(image, 0, 0), (TRGB{4, 5, 6}));
  EXPECT_EQ(GetPixelRGB(image, 1, 0), (TRGB{1, 2, 3}));
}

TEST(Dib, YuvToRgbLimits) {
  EXPECT_EQ(YUVToRGB(16, 128, 128), (TRGB{0, 0, 0}));
  EXPECT_EQ(YUVToRGB(235, 128, 128), (TRGB{255, 255, 255}));
  // Red and blue fall below zero and are cut to 0, while U and V under 128 both push green up.
  EXPECT_EQ(YUVToRGB(0, 0, 0), (TRGB{0, 135, 0}));
  // Red of studio-range YUV: Y 81, U 90, V 240.
  EXPECT_EQ(YUVToRGB(81, 90, 240), (TRGB{0, 0, 254}));
}

TEST(Dib, YuvFramesFillEveryColumnInTheirRowOrder) {
  // Three pixels wide: the last group is half used, and must still be drawn.
  struct TCase {
    const char* code;
    int bitCount;
    int width;
    std::vector<uint8_t> frame;  // two rows
    bool firstFrameRowOnTop;
    std::vector<int> lumaTop;  // Y of the top row's pixels (U = V = 128)
  };
  // In YUY2 a group of 4 bytes carries two pixels, Y U Y V, so 3 pixels take 8 bytes a row and the
  // last luma, 0, must not appear. Y211 has one group for four pixels, and each luma serves two:
  // 50, 50, 70. IYU1 packs four pixels in 6 bytes, here padded to 8.
  const TCase cases[] = {
      {"YUY2", 16, 3, {50, 128, 60, 128, 70, 128, 0, 128, 90, 128, 100, 128, 110, 128, 0, 128}, true, {50, 60, 70}},
      {"UYVY", 16, 3, {128, 50, 128, 60, 128, 70, 128, 0, 128, 90, 128, 100, 128, 110, 128, 0}, true, {50, 60, 70}},
      {"YVYU", 16, 3, {50, 128, 60, 128, 70, 128, 0, 128, 90, 128, 100, 128, 110, 128, 0, 128}, true, {50, 60, 70}},
      {"cyuv", 16, 3, {128, 50, 128, 60, 128, 70, 128, 0, 128, 90, 128, 100, 128, 110, 128, 0}, false, {90, 100, 110}},
      {"IYU2", 24, 3, {128, 50, 128, 128, 60, 128, 128, 70, 128, 0, 0, 0, 128, 90, 128, 128, 100, 128, 128, 110, 128, 0, 0, 0}, true, {50, 60, 70}},
      {"IYU1", 12, 3, {128, 50, 60, 128, 70, 0, 0, 0, 128, 90, 100, 128, 110, 0, 0, 0}, true, {50, 60, 70}},
      {"Y211", 8, 3, {50, 128, 70, 128, 90, 128, 110, 128}, true, {50, 50, 70}},
      // Y41P stores the bottom row first.
      {"Y41P", 12, 8, {128, 10, 128, 11, 128, 12, 128, 13, 14, 15, 16, 17,
                       128, 20, 128, 21, 128, 22, 128, 23, 24, 25, 26, 27}, false,
       {20, 21, 22, 23, 24, 25, 26, 27}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.code);
    const uint32_t code = FourCC(c.code[0], c.code[1], c.code[2], c.code[3]);
    ASSERT_TRUE(IsYUVFourCC(code));
    TImgBitmap image;
    ASSERT_EQ(DIBToBitmap(MakeDib({c.width, 2, uint16_t(c.bitCount), code, 0}, {}), image, c.frame),
              c.bitCount);
    ASSERT_EQ(image.Width(), c.width);
    ASSERT_EQ(image.Height(), 2);
    for (int x = 0; x < c.width; ++x)
      EXPECT_EQ(GetPixelRGB(image, x, 0), YUVToRGB(c.lumaTop[size_t(x)], 128, 128)) << x;
  }
}

TEST(Dib, CirrusWordsWidenTheirFields) {
  // Four 5-bit lumas 4, 8, 16, 31 from bit 12 up; 6-bit U 32 (bits 6-11) and V 63.
  const uint32_t word = 4u << 12 | 8u << 17 | 16u << 22 | 31u << 27 | 32u << 6 | 63u;
  std::vector<uint8_t> frame;
  Put32(frame, word);
  TImgBitmap image;
  ASSERT_EQ(DIBToBitmap(MakeDib({4, 1, 8, FourCC('C', 'L', 'J', 'R'), 0}, {}), image, frame), 8);
  // Fields are widened by repeating their top bits below: 4 becomes 4 << 3 | 4 >> 2 = 33, and 31
  // becomes 255. The 6-bit U of 32 gives 128 | 2 = 130, and the V of 63 gives 255.
  const int lumas[4] = {4 << 3 | 4 >> 2, 8 << 3 | 8 >> 2, 16 << 3 | 16 >> 2, 255};
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(GetPixelRGB(image, x, 0), YUVToRGB(lumas[x], 32 << 2 | 32 >> 4, 255)) << x;
}

TEST(Dib, PlanarYuvTakesChromaFromItsPlanes) {
  // 4 x 2 I420: Y plane, then U (2 x 1), then V (2 x 1). YV12 swaps U and V.
  std::vector<uint8_t> frame = {16, 50, 100, 235, 20, 60, 110, 200, /*U*/ 90, 128, /*V*/ 240, 128};
  for (const char* code : {"I420", "YV12"}) {
    SCOPED_TRACE(code);
    TImgBitmap image;
    ASSERT_EQ(DIBToBitmap(MakeDib({4, 2, 12, FourCC(code[0], code[1], code[2], code[3]), 0}, {}),
                          image, frame),
              12);
    const bool yv12 = code[1] == 'V';
    // The same bytes serve both codes; only the meaning of the two small planes changes, so for
    // YV12 the 90 is V.
    const int u = yv12 ? 240 : 90, v = yv12 ? 90 : 240;
    // Each chroma sample covers 2 x 2 pixels: (0, 0) and (1, 1) take the first one, (3, 0) and (2,
    // 1) the second, which is 128 in both planes.
    EXPECT_EQ(GetPixelRGB(image, 0, 0), YUVToRGB(16, u, v));
    EXPECT_EQ(GetPixelRGB(image, 1, 1), YUVToRGB(60, u, v));
    EXPECT_EQ(GetPixelRGB(image, 3, 0), YUVToRGB(235, 128, 128));
    EXPECT_EQ(GetPixelRGB(image, 2, 1), YUVToRGB(110, 128, 128));
  }
}

TEST(Dib, DamagedBlocksAreRefusedWithoutReadingOutside) {
  std::vector<uint8_t> masksBad;  // blue mask of 9 bits: it shares bits with green
  for (uint32_t m : {0x0000F800u, 0x000007E0u, 0x000001FFu}) Put32(masksBad, m);
  // Adds a full pixel row, so that the masks are the only reason for refusal.
  masksBad.resize(masksBad.size() + 4, 0);
  std::vector<uint8_t> masksWide;  // masks that are all one another's bits
  for (uint32_t m : {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}) Put32(masksWide, m);
  masksWide.resize(masksWide.size() + 4, 0);
  // Twelve bytes are enough for the 1 x 1 blocks below, so there the damaged header field is what
  // must be refused.
  const std::vector<uint8_t> fourPixels(12, 0x80);

  struct TCase {
    const char* what;
    std::vector<uint8_t> dib;
    std::vector<uint8_t> bits;
  };
  // The short frames miss sizes that can be worked out: I420 at 8 x 8 needs 64 + 16 + 16 = 96
  // bytes and gets 64, YVU9 needs 64 + 4 + 4 = 72 and gets 65, Y41P at 16 x 2 needs 24 x 2 = 48
  // and gets 30. At 1 x 8, I420 has a chroma width of 1 / 2 = 0. INT32_MIN has no positive
  // counterpart in 32 bits, so it cannot simply be negated.
  std::vector<TCase> cases = {
      {"empty", {}, {}},
      {"short header", std::vector<uint8_t>(39, 0), {}},
      {"header size below 40", MakeDib({1, 1, 24, BI_RGB, 0, 12}, fourPixels), {}},
      {"header size past the block", MakeDib({1, 1, 24, BI_RGB, 0, 4000}, {}), {}},
      {"zero width", MakeDib({0, 1, 24}, fourPixels), {}},
      {"negative width", MakeDib({-4, 1, 24}, fourPixels), {}},
      {"zero height", MakeDib({1, 0, 24}, fourPixels), {}},
      {"most negative height", MakeDib({1, INT32_MIN, 24}, fourPixels), {}},
      {"beyond the pixel budget", MakeDib({1000000, 1000000, 24}, fourPixels), {}},
      {"24-bit rows cut short", MakeDib({10, 10, 24}, fourPixels), {}},
      {"huge size claimed by a tiny block", MakeDib({16000, 16000, 24}, fourPixels), {}},
      {"8-bit colour table cut short", MakeDib({4, 1, 8, BI_RGB, 0}, std::vector<uint8_t>(100, 1)), {}},
      {"colour count far too large", MakeDib({1, 1, 8, BI_RGB, 0x7FFFFFFF}, fourPixels), {}},
      {"colour count above 256", MakeDib({1, 1, 8, BI_RGB, 300}, std::vector<uint8_t>(1300, 1)), {}},
      {"bit-field masks missing", MakeDib({1, 1, 16, BI_BITFIELDS}, {1, 2}), {}},
      {"bit-field masks share bits", MakeDib({1, 1, 16, BI_BITFIELDS}, masksBad), {}},
      {"bit-field masks all the same", MakeDib({1, 1, 16, BI_BITFIELDS}, masksWide), {}},
      {"separate bits too short", MakeDib({8, 8, 8, BI_RGB, 2}, std::vector<uint8_t>(8, 0)), {1, 2, 3}},
      {"YUY2 frame too short", MakeDib({8, 8, 16, FourCC('Y', 'U', 'Y', '2')}, {}), {1, 2, 3, 4}},
      {"I420 frame too short", MakeDib({8, 8, 12, FourCC('I', '4', '2', '0')}, {}), std::vector<uint8_t>(64, 0)},
      {"I420 without chroma", MakeDib({1, 8, 12, FourCC('I', '4', '2', '0')}, {}), std::vector<uint8_t>(64, 0)},
      {"YVU9 frame too short", MakeDib({8, 8, 9, FourCC('Y', 'V', 'U', '9')}, {}), std::vector<uint8_t>(65, 0)},
      {"Y41P frame too short", MakeDib({16, 2, 12, FourCC('Y', '4', '1', 'P')}, {}), std::vector<uint8_t>(30, 0)},
      {"no bit count (embedded JPEG)", MakeDib({4, 4, 0, 4}, std::vector<uint8_t>(64, 0xFF)), {}},
      {"top-down run lengths", MakeDib({4, -2, 8, BI_RLE8, 2}, std::vector<uint8_t>(20, 0)), {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Blocks live in exactly sized heap copies, so any overrun is caught.
    std::vector<uint8_t> dib(c.dib), bits(c.bits);
    TImgBitmap image;
    // The image starts with content, so that a refused import can be seen to leave format and
    // pixels as they were. The draw target starts empty and must stay so.
    ASSERT_TRUE(image.Allocate(2, 2, imgGray8));
    image.GetScanline(0)[0] = 77;
    EXPECT_EQ(DIBToBitmap(dib, image, bits), 0);
    EXPECT_EQ(image.PixelFormat(), imgGray8);  // untouched
    EXPECT_EQ(image.GetScanline(0)[0], 77);
    TImgDibbitmap target;
    EXPECT_EQ(DrawDIB(dib, target, bits), 0);
    EXPECT_EQ(target.GetWidth(), 0);
  }
}

TEST(Dib, RunLengthsThatLeaveTheImageAreCut) {
  // Runs far longer than the image, deltas past it, an absolute run longer
  // than the data: drawn as far as they fit, nothing outside.
  std::vector<uint8_t> table;
  for (int i = 0; i < 256; ++i) AppendColour(table, uint8_t(i), uint8_t(i), uint8_t(i));
  std::vector<uint8_t> data = table;
  // For rows of 3 pixels this asks for 255 pixels of value 9 twice, a delta of 250 by 250, a run
  // of 7, then an absolute run of 200 with only two bytes present. The result is still the depth,
  // 8, since cut runs are not an error.
  data.insert(data.end(), {255, 9, 255, 9, 0, 2, 250, 250, 7, 1, 0, 200, 1, 2});
  std::vector<uint8_t> dib = MakeDib({3, 2, 8, BI_RLE8, 256}, data);
  TImgBitmap image;
  ASSERT_EQ(DIBToBitmap(dib, image), 8);
  EXPECT_EQ(GetPixelRGB(image, 0, 1), (TRGB{9, 9, 9}));  // bottom row first
  // An odd absolute run of nibbles takes (n + 1) / 2 bytes plus its pad.
  std::vector<uint8_t> nibbles;
  for (int i = 0; i < 16; ++i) AppendColour(nibbles, uint8_t(i), uint8_t(i), uint8_t(i));
  // {0, 3, 0x12, 0x30} gives the nibbles 1, 2, 3; its two data bytes are an even number, so no pad
  // byte follows. {2, 0x55} adds two pixels of 5.
  nibbles.insert(nibbles.end(), {0, 3, 0x12, 0x30, 2, 0x55, 0, 1});
  ASSERT_EQ(DIBToBitmap(MakeDib({5, 1, 4, BI_RLE4, 16}, nibbles), image), 4);
  for (int x = 0; x < 5; ++x) EXPECT_EQ(GetPixelRGB(image, x, 0).b, (std::vector<int>{1, 2, 3, 5, 5})[size_t(x)]);
  std::vector<uint8_t> rle4 = MakeDib({3, 2, 4, BI_RLE4, 0}, std::vector<uint8_t>(64, 0));
  rle4.insert(rle4.end(), {0, 255, 0x12});
  ASSERT_EQ(DIBToBitmap(rle4, image), 4);
}

TEST(Dib, DrawDibGivesOneOr24BitTargets) {
  std::vector<uint8_t> table;
  AppendColour(table, 10, 20, 30);
  AppendColour(table, 40, 50, 60);
  TImgDibbitmap target;
  // Two rows of three indexes, each padded to 4 bytes. The target takes only 1 or 24 bits, so the
  // indexes have to arrive as colours.
  ASSERT_EQ(DrawDIB(MakeDib({3, 2, 8, BI_RGB, 2}, [&] {
                      auto d = table;
                      d.insert(d.end(), {0, 1, 0, 0, 1, 1, 0, 0});
                      return d;
                    }()),
                    target),
            8);
  ASSERT_EQ(target.GetBitCount(), 24);
  ASSERT_EQ(target.GetWidth(), 3);
  // Bottom DIB row 0,1,0 is the bottom image row.
  const uint8_t* bottom = target.GetScanline(1);
  EXPECT_EQ(bottom[0], 10);
  EXPECT_EQ(bottom[3], 40);
  const uint8_t* top = target.GetScanline(0);
  EXPECT_EQ(top[0], 40);

  TImgDibbitmap bilevel;
  // After the two table entries come nine pixels: eight in 0xA5 and the ninth in the top bit of
  // 0x80. The bits arrive unchanged.
  ASSERT_EQ(DrawDIB(MakeDib({9, 1, 1, BI_RGB, 0}, {0, 0, 0, 0, 255, 255, 255, 0, 0xA5, 0x80, 0, 0}),
                    bilevel),
            1);
  EXPECT_EQ(bilevel.GetBitCount(), 1);
  EXPECT_EQ(bilevel.GetScanline(0)[0], 0xA5);
  EXPECT_EQ(bilevel.GetScanline(0)[1], 0x80);

  TImgDibbitmap unsupported;
  // A depth that cannot be drawn still returns its bit count, 2, while the target stays empty. A
  // nonzero result therefore does not prove that something was drawn; the width does.
  EXPECT_EQ(DrawDIB(MakeDib({2, 2, 2, BI_RGB, 0}, std::vector<uint8_t>(40, 0)), unsupported), 2);
  EXPECT_EQ(unsupported.GetWidth(), 0);
}

TEST(Dib, EmptyImageOrRectangleExportsNothing) {
  TImgBitmap empty;
  EXPECT_TRUE(BitmapToDIB(empty).empty());
  TImgBitmap image;
  MakeNoise(image, 4, 4, imgBGR24);
  // The right edge 2 lies left of 3, so this rectangle is empty. The next one starts at 5, outside
  // the 4 x 4 image, and nothing is left after cutting.
  EXPECT_TRUE(BitmapToDIB(image, 3, 0, 2, 4).empty());
  EXPECT_TRUE(BitmapToDIB(image, 5, 5, 9, 9).empty());
}

}  // namespace
}  // namespace img

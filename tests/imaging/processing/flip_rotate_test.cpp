// Mirrors and turns: exact agreement with ImageMagick for every pixel format,
// the worked sizes of the shear rotation, its direction, and the alpha
// channel following the pixels.
#include "imaging/processing/flip_rotate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

using image_test::ReadFile;
using image_test::TempFolder;
using image_test::WriteFile;

constexpr const char* kConvert = "/usr/bin/convert";

bool ConvertAvailable() { return image_test::ToolAvailable(kConvert); }

// Deterministic bytes for test pictures.
uint8_t NoiseByte(int x, int y, int k) {
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(k) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return uint8_t(v);
}

// A bitmap of the format whose every pixel byte (bit for imgBW1) is noise.
void MakeNoise(TImgBitmap& bitmap, int w, int h, TImgPixelFormat format) {
  ASSERT_TRUE(bitmap.Allocate(w, h, format));
  const int bits = bitmap.BitCount();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    if (bits == 1) {
      for (int x = 0; x < w; ++x)
        SetRowBit(row, x, NoiseByte(x, y, 0) & 1);
    } else {
      for (int i = 0; i < w * bits / 8; ++i) row[i] = NoiseByte(i, y, 1);
    }
  }
  for (int i = 0; i < bitmap.GetPaletteLength(); ++i)
    bitmap.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
}

// The meaningful bytes of every row, top first (1-bit rows: unused bits 0).
std::vector<uint8_t> PixelBytes(TImgBitmap& bitmap) {
  const int w = bitmap.Width(), h = bitmap.Height(), bits = bitmap.BitCount();
  const int rowBytes = (w * bits + 7) / 8;
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    out.insert(out.end(), row, row + rowBytes);
    if (bits == 1 && w % 8) out.back() &= uint8_t(0xFF << (8 - w % 8));
  }
  return out;
}

// How one pixel format travels to ImageMagick and back: a file header (empty
// for raw input that needs -size/-depth) and a byte transform both ways.
struct TMagickFormat {
  TImgPixelFormat format;
  const char* name;
};

constexpr TMagickFormat kFormats[] = {
    {imgBW1, "imgBW1"},     {imgPal8, "imgPal8"}, {imgGray8, "imgGray8"}, {imgGray16, "imgGray16"},
    {imgBGR24, "imgBGR24"}, {ie32f, "ie32f"},     {imgCMYK, "imgCMYK"},   {imgRGB48, "imgRGB48"},
};

// The file a format travels in: PNM where it holds the format, else raw bytes.
std::string FileOf(TImgPixelFormat format, const std::string& base) {
  switch (format) {
    case imgBW1: return base + ".pbm";
    case imgGray8:
    case imgGray16: return base + ".pgm";
    case imgBGR24:
    case imgRGB48: return base + ".ppm";
    default: return base + ".raw";
  }
}

// ImageMagick's coder prefix for the formats kept as raw bytes (no header):
// palette indices as grey, 4-byte pixels as RGBA; empty for the others.
std::string RawCoderOf(TImgPixelFormat format) {
  switch (format) {
    case imgBW1:
    case imgGray8:
    case imgGray16:
    case imgBGR24:
    case imgRGB48: return "";
    case imgPal8: return "gray:";
    default: return "rgba:";
  }
}

// File name and ImageMagick prefix/options for a format.
std::string MagickSpec(TImgPixelFormat format, const std::string& base, int w, int h) {
  const std::string coder = RawCoderOf(format);
  if (coder.empty()) return FileOf(format, base);
  return "-size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 " + coder +
         FileOf(format, base);
}

// Name of an output file for -write (the input's -depth setting carries over).
std::string OutputSpec(TImgPixelFormat format, const std::string& base) {
  return RawCoderOf(format) + FileOf(format, base);
}

// Our pixel bytes in the file's byte order and meaning.
std::vector<uint8_t> ToFileBytes(TImgPixelFormat format, int w, int h, std::vector<uint8_t> px) {
  std::string header;
  switch (format) {
    case imgBW1:
      header = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
      for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(~px[i]);  // PBM: 1 is black
      break;
    case imgGray8: header = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n"; break;
    case imgGray16:
    case imgRGB48:
      header = std::string(format == imgGray16 ? "P5\n" : "P6\n") + std::to_string(w) + " " +
               std::to_string(h) + "\n65535\n";
      for (size_t i = 0; i + 1 < px.size(); i += 2) std::swap(px[i], px[i + 1]);  // big-endian
      break;
    case imgBGR24:
      header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
      for (size_t i = 0; i + 2 < px.size(); i += 3) std::swap(px[i], px[i + 2]);
      break;
    default: break;
  }
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), px.begin(), px.end());
  return out;
}

// Skips the PNM header (magic, width, height and, except P4, maxval).
size_t PnmDataOffset(const std::vector<uint8_t>& file) {
  size_t i = 2;
  const int fields = file.size() > 1 && file[1] == '4' ? 2 : 3;
  for (int f = 0; f < fields; ++f) {
    while (i < file.size() && (std::isspace(file[i]) || file[i] == '#')) {
      if (file[i] == '#')
        while (i < file.size() && file[i] != '\n') ++i;
      else
        ++i;
    }
    while (i < file.size() && std::isdigit(file[i])) ++i;
  }
  return i + 1;  // one whitespace byte ends the header
}

std::vector<uint8_t> FromFileBytes(TImgPixelFormat format, const std::vector<uint8_t>& file) {
  const bool pnm = format == imgBW1 || format == imgGray8 || format == imgGray16 ||
                   format == imgBGR24 || format == imgRGB48;
  std::vector<uint8_t> px(file.begin() + std::ptrdiff_t(pnm ? PnmDataOffset(file) : 0), file.end());
  if (format == imgBW1)
    for (auto& b : px) b = uint8_t(~b);
  if (format == imgGray16 || format == imgRGB48)
    for (size_t i = 0; i + 1 < px.size(); i += 2) std::swap(px[i], px[i + 1]);
  if (format == imgBGR24)
    for (size_t i = 0; i + 2 < px.size(); i += 3) std::swap(px[i], px[i + 2]);
  return px;
}

void MaskBitRows(std::vector<uint8_t>& px, int w, int h) {
  const int rowBytes = (w + 7) / 8;
  if (w % 8 == 0) return;
  for (int y = 0; y < h; ++y)
    if (size_t((y + 1) * rowBytes) <= px.size()) px[size_t((y + 1) * rowBytes - 1)] &= uint8_t(0xFF << (8 - w % 8));
}

struct TOperation {
  const char* magick;
  std::function<void(TImgBitmap&)> apply;
};

TEST(FlipRotate, AgreesWithImageMagickForEveryPixelFormat) {
  LUMORA_REQUIRE_TOOL(ConvertAvailable(), "imagemagick");
  TempFolder folder;
  // ImageMagick turns clockwise for positive angles; we turn counter-clockwise.
  const TOperation operations[] = {
      {"-flop", [](TImgBitmap& b) { FlipBitmap(b, FlipHorizontal); }},
      {"-flip", [](TImgBitmap& b) { FlipBitmap(b, FlipVertical); }},
      {"-rotate 90", [](TImgBitmap& b) { RotateBitmap(b, false, nullptr, {}, 0, -90); }},
      {"-rotate -90", [](TImgBitmap& b) { RotateBitmap(b, false, nullptr, {}, 0, 90); }},
      {"-rotate 180", [](TImgBitmap& b) { RotateBitmap(b, true, nullptr, {}, 0, 180); }},
      {"-rotate 270", [](TImgBitmap& b) { RotateBitmap(b, false, nullptr, {}, 0, -630); }},
  };
  // Widths that leave spare bits in 1-bit rows and odd row padding elsewhere.
  const std::pair<int, int> sizes[] = {{13, 5}};
  // All inputs first, then one shell runs every conversion (each run writes
  // the results of all operations), then the comparisons.
  // One thread each: these pictures are tiny, and idle OpenMP workers only
  // slow the runs down on a busy machine.
  std::string script = "export OMP_NUM_THREADS=1\n";
  int caseNumber = 0;
  for (const TMagickFormat& f : kFormats)
    for (auto [w, h] : sizes) {
      TImgBitmap source;
      MakeNoise(source, w, h, f.format);
      const std::string base = "c" + std::to_string(caseNumber++);
      WriteFile(FileOf(f.format, folder.File(base + "in")), ToFileBytes(f.format, w, h, PixelBytes(source)));
      script += std::string(kConvert) + " " + MagickSpec(f.format, folder.File(base + "in"), w, h);
      for (size_t i = 0; i < std::size(operations); ++i)
        script += std::string(" \\( +clone ") + operations[i].magick + " -write " +
                  OutputSpec(f.format, folder.File(base + "out" + std::to_string(i))) + " +delete \\)";
      script += " null: || exit 1\n";
    }
  WriteFile(folder.File("run.sh"), std::vector<uint8_t>(script.begin(), script.end()));
  ASSERT_EQ(std::system(("/bin/sh " + folder.File("run.sh") + " 2>&1").c_str()), 0) << script;

  caseNumber = 0;
  for (const TMagickFormat& f : kFormats)
    for (auto [w, h] : sizes) {
      TImgBitmap source;
      MakeNoise(source, w, h, f.format);
      const std::string base = "c" + std::to_string(caseNumber++);
      for (size_t i = 0; i < std::size(operations); ++i) {
        const TOperation& op = operations[i];
        SCOPED_TRACE(std::string(f.name) + " " + op.magick + " " + std::to_string(w) + "x" +
                     std::to_string(h));
        std::vector<uint8_t> expected = FromFileBytes(
            f.format, ReadFile(FileOf(f.format, folder.File(base + "out" + std::to_string(i)))));
        TImgBitmap image;
        image.Assign(&source);
        op.apply(image);
        EXPECT_EQ(image.PixelFormat(), f.format);
        const bool turned = i >= 2 && i != 4;
        const int ew = turned ? h : w, eh = turned ? w : h;
        ASSERT_EQ(image.Width(), ew);
        ASSERT_EQ(image.Height(), eh);
        if (f.format == imgBW1) MaskBitRows(expected, ew, eh);
        EXPECT_EQ(PixelBytes(image), expected);
      }
    }
}

TEST(FlipRotate, QuarterTurnRoutinesPlaceTheCorners) {
  TImgBitmap image;
  MakeNoise(image, 3, 2, imgBGR24);
  auto pixel = [](TImgBitmap& b, int x, int y) {
    const uint8_t* p = b.GetScanline(y) + 3 * x;
    return std::vector<uint8_t>(p, p + 3);
  };
  TImgBitmap ccw, cw;
  Rotate90CCW(image, ccw);
  Rotate90CW(image, cw);
  ASSERT_EQ(ccw.Width(), 2);
  ASSERT_EQ(ccw.Height(), 3);
  EXPECT_EQ(pixel(ccw, 0, 0), pixel(image, 2, 0));  // top-right becomes top-left
  EXPECT_EQ(pixel(cw, 0, 0), pixel(image, 0, 1));   // bottom-left becomes top-left

  TImgBitmap by90, byMinus90, by450;
  by90.Assign(&image);
  byMinus90.Assign(&image);
  by450.Assign(&image);
  RotateBitmap(by90, false, nullptr, {}, 0, 90);
  RotateBitmap(byMinus90, false, nullptr, {}, 0, -90);
  RotateBitmap(by450, false, nullptr, {}, 0, 450);
  EXPECT_EQ(PixelBytes(by90), PixelBytes(ccw));
  EXPECT_EQ(PixelBytes(byMinus90), PixelBytes(cw));
  EXPECT_EQ(PixelBytes(by450), PixelBytes(ccw));
}

std::vector<int> BitsOfRow(TImgBitmap& b, int y) {
  std::vector<int> bits;
  const uint8_t* row = b.GetScanline(y);
  for (int x = 0; x < b.Width(); ++x) bits.push_back(RowBit(row, x));
  return bits;
}

TEST(FlipRotate, BilevelRowsMirrorWithTheirSpareBits) {
  const std::vector<int> expected = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  for (int way = 0; way < 2; ++way) {
    TImgBitmap image;
    ASSERT_TRUE(image.Allocate(10, 1, imgBW1));
    image.GetScanline(0)[0] = 0xC0;
    if (way == 0)
      FlipBitmap(image, FlipHorizontal);
    else
      RotateBilevel(image, false, nullptr, {}, 180);
    EXPECT_EQ(BitsOfRow(image, 0), expected) << way;
    // Nothing may leak into the row's spare bits.
    EXPECT_EQ(image.GetScanline(0)[1] & 0x3F, 0);
  }
}

TEST(FlipRotate, FlipTwiceRestoresAndAlphaFollows) {
  for (int direction : {FlipHorizontal, FlipVertical}) {
    TImgBitmap image;
    MakeNoise(image, 9, 6, imgBGR24);
    TImgBitmap* alpha = image.GetAlphaChannel();
    // Alpha equal to each pixel's blue byte, so it can be checked after moves.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x) alpha->GetScanline(y)[x] = image.GetScanline(y)[3 * x];
    const std::vector<uint8_t> original = PixelBytes(image);
    FlipBitmap(image, direction);
    EXPECT_NE(PixelBytes(image), original);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 9; ++x)
        ASSERT_EQ(image.GetAlphaChannel()->GetScanline(y)[x], image.GetScanline(y)[3 * x]);
    FlipBitmap(image, direction);
    EXPECT_EQ(PixelBytes(image), original);
  }
}

TEST(FlipRotate, TurnsKeepAlphaChannelAndPaletteWithTheImage) {
  for (double angle : {90.0, -90.0, 180.0, 30.0, -20.0}) {
    SCOPED_TRACE(angle);
    TImgBitmap image;
    MakeNoise(image, 11, 7, imgBGR24);
    image.GetAlphaChannel()->Fill(255);
    image.GetAlphaChannel()->GetScanline(0)[10] = 17;  // top-right corner
    RotateBitmap(image, true, nullptr, {}, 0x00FFFFFF, angle);
    ASSERT_TRUE(image.HasAlphaChannel());
    EXPECT_EQ(image.GetAlphaChannel()->Width(), image.Width());
    EXPECT_EQ(image.GetAlphaChannel()->Height(), image.Height());
    if (angle == 90) {
      EXPECT_EQ(image.GetAlphaChannel()->GetScanline(0)[0], 17);
    }
  }
  TImgBitmap palette;
  MakeNoise(palette, 5, 4, imgPal8);
  RotateBitmap(palette, false, nullptr, {}, 0, 90);
  EXPECT_EQ(palette.PixelFormat(), imgPal8);
  TRGB entry;
  palette.GetPaletteEntry(9, entry);
  EXPECT_EQ(entry, (TRGB{9, 246, 63}));

  TImgBitmap grey;
  MakeNoise(grey, 5, 4, imgGray16);
  RotateBitmap(grey, false, nullptr, {}, 0, 30);
  EXPECT_EQ(grey.PixelFormat(), imgBGR24);  // the shear mixes 24-bit colour
}

TEST(FlipRotate, ShearRotationSizesAndDirection) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(100, 100, imgBGR24));
  image.Fill(0);
  // A white 3 x 3 block to the right of the centre.
  for (int y = 49; y <= 51; ++y)
    for (int x = 79; x <= 81; ++x) std::memset(image.GetScanline(y) + 3 * x, 255, 3);
  std::vector<int> percents;
  RotateBitmap(image, false, nullptr, [&](void*, int p) { percents.push_back(p); }, 0, 30);
  ASSERT_EQ(image.Width(), 138);
  ASSERT_EQ(image.Height(), 137);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GE(percents.front(), 0);
  EXPECT_LE(percents.back(), 100);

  // Counter-clockwise: (+30, 0) from the centre goes to (+26, -15).
  double sx = 0, sy = 0;
  int n = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (image.GetScanline(y)[3 * x] > 128) {
        sx += x;
        sy += y;
        ++n;
      }
  ASSERT_GT(n, 0);
  EXPECT_NEAR(sx / n - image.Width() / 2.0, 30 * std::cos(M_PI / 6), 2.0);
  EXPECT_NEAR(sy / n - image.Height() / 2.0, -30 * std::sin(M_PI / 6), 2.0);
}

TEST(FlipRotate, AntialiasedShearKeepsAUniformColour) {
  for (uint8_t level : {uint8_t(0), uint8_t(201), uint8_t(255)}) {
    TImgBitmap image;
    ASSERT_TRUE(image.Allocate(40, 30, imgBGR24));
    for (int y = 0; y < 30; ++y) std::memset(image.GetScanline(y), level, 40 * 3);
    RotateBitmap(image, true, nullptr, {}, level << 16 | level << 8 | level, 10);
    // Background equals the picture, so mixing must give the level back.
    for (int y = 0; y < image.Height(); ++y)
      for (int x = 0; x < image.Width() * 3; ++x)
        ASSERT_EQ(image.GetScanline(y)[x], level) << int(level) << " at " << x / 3 << "," << y;
  }
}

TEST(FlipRotate, BilevelFreeAngleFillsOutsideWithTheBackgroundBit) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(20, 10, imgBW1));
  image.Fill(0);
  TImgBitmap* alpha = image.GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  RotateBitmap(image, false, nullptr, {}, 0x00FFFFFF, 45);
  EXPECT_EQ(image.PixelFormat(), imgBW1);
  EXPECT_GT(image.Width(), 20);
  // The corner lies outside the turned picture: background (white) there.
  EXPECT_EQ(BitsOfRow(image, 0)[0], 1);
  EXPECT_EQ(image.GetAlphaChannel()->Width(), image.Width());
  EXPECT_EQ(image.GetAlphaChannel()->GetScanline(0)[0], 0);
  const int midRow = image.Height() / 2;
  EXPECT_EQ(BitsOfRow(image, midRow)[size_t(image.Width() / 2)], 0);
}

TEST(FlipRotate, EmptyImagesAndAngleZeroDoNothing) {
  TImgBitmap empty;
  FlipBitmap(empty, FlipHorizontal);
  RotateBitmap(empty, true, nullptr, {}, 0, 33);
  RotateBilevel(empty, true, nullptr, {}, 90);
  EXPECT_TRUE(empty.IsEmpty());
  TImgBitmap image;
  MakeNoise(image, 4, 3, imgBGR24);
  const auto before = PixelBytes(image);
  RotateBitmap(image, true, nullptr, {}, 0, 0);
  FlipBitmap(image, 7);
  EXPECT_EQ(PixelBytes(image), before);
}

}  // namespace
}  // namespace img

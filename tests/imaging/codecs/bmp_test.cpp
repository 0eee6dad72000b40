// BMP codec: files made by Pillow, ImageMagick and netpbm read as Pillow reads
// them; files we write read equal in Pillow; the edge cases of the format
// made by hand; damaged files end with the abort flag.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "imaging/codecs/bmp_codec.h"
#include "tests/imaging/codecs/rgba_test_support.h"
#include "tests/support/thread_cpu_time.h"

namespace img {
namespace {

using namespace rgba_test;

void Put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// A BMP with a 40-byte header; palette entries as 0xRRGGBB.
Bytes MakeBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const std::vector<uint32_t>& palette,
              const Bytes& pixels, uint32_t coloursUsed = 0, const std::vector<uint32_t>& masks = {}) {
  Bytes file;
  const uint32_t offset = uint32_t(14 + 40 + palette.size() * 4 + masks.size() * 4);
  file.insert(file.end(), {'B', 'M'});
  Put32(file, uint32_t(offset + pixels.size()));
  Put32(file, 0);
  Put32(file, offset);
  Put32(file, 40);
  Put32(file, uint32_t(width));
  Put32(file, uint32_t(height));
  Put16(file, 1);
  Put16(file, bits);
  Put32(file, compression);
  Put32(file, uint32_t(pixels.size()));
  Put32(file, 2835);
  Put32(file, 2835);
  Put32(file, coloursUsed);
  Put32(file, 0);
  for (uint32_t c : palette) Put32(file, c & 0xFFFFFF);
  for (uint32_t m : masks) Put32(file, m);
  file.insert(file.end(), pixels.begin(), pixels.end());
  return file;
}

// Any header version: 12 (core), 16 and 64 (OS/2), 40, 52, 56, 108, 124.
// Masks go inside headers of 52 bytes and more, right after a 40-byte one
// (before the palette). Without the file header it is a clipboard DIB.
struct BmpParts {
  uint32_t headerSize = 40;
  int32_t width = 1, height = 1;
  uint16_t planes = 1, bits = 24;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;
  std::vector<uint32_t> masks;
  std::vector<uint32_t> palette;  // 0xRRGGBB
  Bytes pixels;
};

Bytes HeaderOf(const BmpParts& p) {
  Bytes header;
  Put32(header, p.headerSize);
  if (p.headerSize == 12) {
    Put16(header, uint16_t(p.width));
    Put16(header, uint16_t(p.height));
    Put16(header, p.planes);
    Put16(header, p.bits);
  } else {
    Put32(header, uint32_t(p.width));
    Put32(header, uint32_t(p.height));
    Put16(header, p.planes);
    Put16(header, p.bits);
    Put32(header, p.compression);
    Put32(header, uint32_t(p.pixels.size()));
    Put32(header, 2835);
    Put32(header, 2835);
    Put32(header, p.coloursUsed);
    Put32(header, 0);
    if (p.headerSize >= 52)
      for (uint32_t m : p.masks) Put32(header, m);
  }
  header.resize(p.headerSize, 0);
  if (p.headerSize == 40)
    for (uint32_t m : p.masks) Put32(header, m);
  for (uint32_t c : p.palette) {
    Put16(header, uint16_t(c & 0xFFFF));
    header.push_back(uint8_t(c >> 16));
    if (p.headerSize != 12) header.push_back(0);
  }
  return header;
}

Bytes DibOf(const BmpParts& p) {
  Bytes dib = HeaderOf(p);
  dib.insert(dib.end(), p.pixels.begin(), p.pixels.end());
  return dib;
}

Bytes FileOf(const BmpParts& p) {
  const Bytes header = HeaderOf(p);
  Bytes file = {'B', 'M'};
  Put32(file, uint32_t(14 + header.size() + p.pixels.size()));
  Put32(file, 0);
  Put32(file, uint32_t(14 + header.size()));
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), p.pixels.begin(), p.pixels.end());
  return file;
}

class BmpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }

  // Loads through the I/O object; the abort flag in `abort`.
  Rgba Load(const std::string& path, uint8_t* abort = nullptr, TImgPixelFormat* format = nullptr) {
    io_.LoadFromFile(path);
    if (abort != nullptr) *abort = io_.AbortFlag;
    if (format != nullptr) *format = io_.Image()->PixelFormat();
    return RgbaOf(*io_.Image());
  }
  Rgba LoadBytes(const Bytes& file, uint8_t* abort = nullptr) {
    const std::string path = dir_.File("made.bmp");
    WriteFileBytes(path, file);
    return Load(path, abort);
  }

  lumora_test::TempDir dir_{"lumora_bmp"};
  TImageIO io_;
};

const std::vector<uint32_t> kColours = {0x000000, 0xFFFFFF, 0xFF0000, 0x00C000, 0x0000FF, 0x808080,
                                        0xFFFF00, 0x40E0D0, 0x800000, 0x123456, 0xFEDCBA};

struct ToolCase {
  const char* name;
  const char* command;  // made from source.png, bw.png, alpha.png in the folder
  bool compareAlpha;
};

TEST_F(BmpTest, ToolFilesReadAsPillowReadsThem) {
  // Sources: 11 colours, black and white, and RGBA with graded alpha.
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
def pattern(w, h, colours, alpha=False):
    im = Image.new('RGBA', (w, h))
    im.putdata([colours[(x // 3 + y * 5 + (x * y) % 7) % len(colours)] + (((x * 37 + y * 11) % 256) if alpha else 255,)
                for y in range(h) for x in range(w)])
    return im
colours = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 192, 0), (0, 0, 255), (128, 128, 128), (255, 255, 0),
           (64, 224, 208), (128, 0, 0), (18, 52, 86), (254, 220, 186)]
pattern(37, 23, colours).save('source.png')
pattern(45, 17, colours[:2]).convert('RGB').save('bw.png')
pattern(19, 13, colours, True).save('alpha.png')
Image.open('bw.png').convert('1').save('pillow_1bit.bmp')
Image.open('source.png').convert('L').save('pillow_grey.bmp')
Image.open('source.png').convert('RGB').quantize(7).save('pillow_palette.bmp')
Image.open('source.png').convert('RGB').save('pillow_rgb.bmp')
Image.open('alpha.png').save('pillow_rgba.bmp')
)", "", {dir_.Path()});
  const ToolCase cases[] = {
      {"pillow_1bit", "", true},
      {"pillow_grey", "", true},
      {"pillow_palette", "", true},
      {"pillow_rgb", "", true},
      {"pillow_rgba", "", false},
      // One ImageMagick run writes all six of its files: each run costs time.
      {"im_rle8_16",
       "/usr/bin/convert-im6.q16 source.png"
       " \\( +clone -colors 16 -compress RLE -write BMP3:im_rle8_16.bmp +delete \\)"
       " \\( +clone -define bmp:subtype=RGB565 -write BMP:im_rgb565.bmp +delete \\)"
       " \\( +clone -define bmp:subtype=RGB555 -write BMP:im_rgb555.bmp +delete \\)"
       " -write BMP2:im_os2.bmp +delete"
       " \\( bw.png -type Palette -compress RLE -write BMP3:im_rle8_bw.bmp +delete \\)"
       " alpha.png BMP:im_argb.bmp",
       true},
      {"im_rle8_bw", "", true},
      {"im_rgb565", "", true},
      {"im_rgb555", "", true},
      {"im_os2", "", true},
      {"im_argb", "", true},
      {"netpbm_4bit", "pngtopnm source.png | ppmtobmp -bpp 4 -windows > netpbm_4bit.bmp", true},
      {"netpbm_1bit", "pngtopnm bw.png | ppmtobmp -bpp 1 -windows > netpbm_1bit.bmp", true},
      {"netpbm_os2_8bit", "pngtopnm source.png | ppmtobmp -bpp 8 -os2 > netpbm_os2_8bit.bmp", true},
  };
  std::string script = "cd " + lumora_test::ShellQuoted(dir_.Path());
  std::vector<std::pair<std::string, int>> files;
  for (const ToolCase& c : cases) {
    if (*c.command != 0) script += " && " + std::string(c.command);
    files.push_back({dir_.File(std::string(c.name) + ".bmp"), 0});
  }
  ASSERT_EQ(RunTool(script), 0) << script;
  files.push_back({dir_.File("alpha.png"), 0});
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ToolCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Rgba expected = decoded[i];
    ASSERT_GT(expected.width, 0);
    uint8_t abort = 1;
    Rgba ours = Load(files[i].first, &abort);
    EXPECT_EQ(abort, 0);
    if (!c.compareAlpha) {
      // Pillow drops the fourth byte of plain 32-bit files; the source has it.
      const Bytes& sourceAlpha = decoded.back().pixels;
      for (size_t k = 3; k < expected.pixels.size(); k += 4) expected.pixels[k] = sourceAlpha[k];
    }
    EXPECT_EQ(ours, expected) << FirstDifference(ours, expected);
  }
}

struct WriteCase {
  const char* name;
  int bitsPerSample, samplesPerPixel;
  bool rle;
  uint8_t version;
  bool withAlpha;
  int expectedBits;
};

TEST_F(BmpTest, WrittenFilesReadEqualInPillow) {
  const WriteCase cases[] = {
      {"1bit", 1, 1, false, 1, false, 1},        {"4bit", 4, 1, false, 1, false, 4},
      {"4bit_rle", 4, 1, true, 1, false, 4},     {"8bit", 8, 1, false, 1, false, 8},
      {"8bit_rle", 8, 1, true, 1, false, 8},     {"24bit", 8, 3, false, 1, false, 24},
      {"32bit", 8, 3, false, 1, true, 32},       {"core_8bit", 8, 1, false, 2, false, 8},
      {"core_24bit", 8, 3, false, 2, false, 24}, {"os2v2_4bit", 4, 1, false, 3, false, 4},
      {"win1_8bit_rle", 8, 1, true, 0, false, 8},
  };
  std::vector<Rgba> pictures;
  std::vector<std::pair<std::string, int>> files;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // At most 11 colours, so that 4 and 8 bits keep every one.
    Rgba picture = Pattern(41, 19, c.bitsPerSample == 1 ? std::vector<uint32_t>{0, 0xFFFFFF} : kColours);
    if (c.withAlpha)
      for (size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = uint8_t(i * 5);
    BitmapFromRgba(picture, *io_.Image());
    io_.IOParams().BitsPerSample = c.bitsPerSample;
    io_.IOParams().SamplesPerPixel = c.samplesPerPixel;
    io_.IOParams().BmpCompression = c.rle;
    io_.IOParams().BmpVersion = c.version;
    const std::string out = dir_.File(std::string(c.name) + ".bmp");
    io_.SaveToFile(out);
    ASSERT_EQ(io_.AbortFlag, 0);
    const Bytes file = ReadFileBytes(out);
    ASSERT_GT(file.size(), 30u);
    const uint32_t headerSize = file[14] | file[15] << 8;
    const int bitsAt = headerSize == 12 ? 24 : 28;
    EXPECT_EQ(file[size_t(bitsAt)], c.expectedBits);
    EXPECT_EQ(uint32_t(file[2] | file[3] << 8 | file[4] << 16 | file[5] << 24), file.size());
    const Rgba ours = Load(out);
    EXPECT_EQ(ours, picture) << FirstDifference(ours, picture);
    pictures.push_back(picture);
    files.push_back({out, 0});
  }
  // Pillow misreads RLE4 literal runs of odd length: ImageMagick reads that
  // file, and Pillow its PNG.
  ASSERT_EQ(RunTool(std::string(kConvert) + " " + dir_.File("4bit_rle.bmp") + " " + dir_.File("4bit_rle.png")), 0);
  files[2].first = dir_.File("4bit_rle.png");
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Rgba theirs = decoded[i];
    if (cases[i].withAlpha) {
      // Pillow reads the fourth byte of a plain 32-bit file as padding.
      for (size_t k = 3; k < theirs.pixels.size(); k += 4) theirs.pixels[k] = pictures[i].pixels[k];
    }
    EXPECT_EQ(theirs, pictures[i]) << FirstDifference(theirs, pictures[i]);
  }
}

TEST_F(BmpTest, WhiteBlackPaletteIsComplementedOtherColoursLoadInColour) {
  // 8 x 2, rows bottom-up: first row 0xF0, second 0x0F.
  const Bytes pixels = {0xF0, 0, 0, 0, 0x0F, 0, 0, 0};
  struct Case {
    std::vector<uint32_t> palette;
    uint8_t topLeftBit;
  } cases[] = {{{0xFFFFFF, 0x000000}, 1}, {{0x000000, 0xFFFFFF}, 0}};
  for (const Case& c : cases) {
    io_.LoadFromFile([&] {
      const std::string path = dir_.File("bw.bmp");
      WriteFileBytes(path, MakeBmp(8, 2, 1, 0, c.palette, pixels));
      return path;
    }());
    ASSERT_EQ(io_.Image()->PixelFormat(), imgBW1);
    // Top row is the second stored row, 0x0F: its first pixel is bit 0.
    EXPECT_EQ(RowBit(io_.Image()->GetScanline(0), 0), c.topLeftBit != 0);
    EXPECT_EQ(io_.Image()->GetScanline(0)[0], c.topLeftBit ? 0xF0 : 0x0F);
  }
  // Any other pair of colours is a colour picture: red where the bit is 0.
  TImgPixelFormat format = imgNone;
  uint8_t abort = 1;
  const std::string path = dir_.File("redblue.bmp");
  WriteFileBytes(path, MakeBmp(8, 2, 1, 0, {0xFF0000, 0x0000FF}, pixels));
  const Rgba image = Load(path, &abort, &format);
  EXPECT_EQ(abort, 0);
  EXPECT_NE(format, imgBW1);
  EXPECT_EQ(Bytes(image.pixels.begin(), image.pixels.begin() + 8), (Bytes{255, 0, 0, 255, 255, 0, 0, 255}));
  EXPECT_EQ(Bytes(image.pixels.begin() + 16, image.pixels.begin() + 24), (Bytes{0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST_F(BmpTest, SixteenBitMasks) {
  // One pixel of each: default 5-5-5, and 5-6-5 through bit fields.
  const Bytes pixels555 = {0x1F, 0x7C, 0xE0, 0x03};  // red ones in 555 order: 0x7C1F = red+blue
  Rgba image = LoadBytes(MakeBmp(2, 1, 16, 0, {}, pixels555));
  EXPECT_EQ(Bytes(image.pixels.begin(), image.pixels.begin() + 8), (Bytes{0xFF, 0, 0xFF, 255, 0, 0xFF, 0, 255}));
  const Bytes pixels565 = {0x00, 0xF8, 0xE0, 0x07};  // pure red, pure green
  image = LoadBytes(MakeBmp(2, 1, 16, 3, {}, pixels565, 0, {0xF800, 0x07E0, 0x001F}));
  EXPECT_EQ(Bytes(image.pixels.begin(), image.pixels.begin() + 8), (Bytes{0xFF, 0, 0, 255, 0, 0xFF, 0, 255}));
}

TEST_F(BmpTest, ThirtyTwoBitAlpha) {
  // Top-down 2 x 2: each alpha stays on its own pixel.
  const Bytes pixels = {1, 2, 3, 10, 4, 5, 6, 20, 7, 8, 9, 30, 10, 11, 12, 40};
  Rgba image = LoadBytes(MakeBmp(2, -2, 32, 0, {}, pixels));
  EXPECT_EQ(image.pixels, (Bytes{3, 2, 1, 10, 6, 5, 4, 20, 9, 8, 7, 30, 12, 11, 10, 40}));
  // All alpha bytes 0: the bytes are padding, the image is opaque.
  const Bytes zero = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
  LoadBytes(MakeBmp(2, 2, 32, 0, {}, zero));
  EXPECT_FALSE(io_.Image()->HasAlphaChannel());
}

TEST_F(BmpTest, RunLengthEndings) {
  // Two rows of 4: runs, end of line, end of bitmap; the same without the
  // final escape.
  const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00};
  const Bytes withEnd = {4, 1, 0, 0, 2, 2, 2, 1, 0, 0, 0, 1};
  const Bytes withoutEnd = {4, 1, 0, 0, 2, 2, 2, 1, 0, 0};
  const Rgba a = LoadBytes(MakeBmp(4, 2, 8, 1, palette, withEnd, 3));
  const Rgba b = LoadBytes(MakeBmp(4, 2, 8, 1, palette, withoutEnd, 3));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.pixels[0], 0);     // top row: the second coded row, green first
  EXPECT_EQ(a.pixels[1], 0xFF);
  EXPECT_EQ(a.pixels[16], 0xFF);  // bottom row red
}

TEST_F(BmpTest, RunLengthCodesStayInsideTheBitmap) {
  // Deltas past the right edge and past the last row, runs longer than the
  // row, absolute runs cut by the end of the data. Data that end before the
  // last row (no end-of-bitmap code) set the abort flag: rows were made up.
  // So does a code that leaves the picture (past the row's padding, or a
  // jump past the last row). Width 5 pads to 8 pixels at 8 and at 4 bits.
  const std::vector<uint32_t> palette = {0x000000, 0xFFFFFF};
  const struct {
    Bytes data;
    uint8_t abortRle8, abortRle4;
  } hostile[] = {
      {{0, 2, 200, 0, 255, 1, 0, 0, 255, 1}, 1, 1},
      {{0, 2, 0, 250, 5, 1}, 1, 1},
      {{0, 2, 0, 3, 0, 1}, 0, 0},  // a jump to the end of the last row
      {{0, 2, 9, 0, 0, 0, 0, 0, 0, 1}, 1, 1},
      {{8, 1, 0, 0, 0, 0, 0, 1}, 0, 0},  // a run to the end of the padding
      {{9, 1, 0, 0, 0, 0, 0, 1}, 1, 1},
      {{0, 255, 1, 1, 1}, 1, 1},
      {{0, 2, 3, 1, 0, 5, 1, 1, 1, 1, 1, 0, 0, 0}, 1, 1},
      // At 4 bits the padding byte of the absolute run is a run of one
      // pixel more, the ninth of the row.
      {{0, 2, 3, 1, 0, 5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1}, 0, 1},
  };
  for (uint32_t compression : {1u, 2u}) {
    for (const auto& item : hostile) {
      uint8_t abort = 2;
      LoadBytes(MakeBmp(5, 3, uint16_t(compression == 1 ? 8 : 4), compression, palette, item.data, 2), &abort);
      EXPECT_EQ(abort, compression == 1 ? item.abortRle8 : item.abortRle4)
          << "compression " << compression << ", " << item.data.size() << " bytes";
    }
  }
  // A run beyond the row (writers code the padding pixels) leaves the
  // row's last pixel alone.
  Rgba image = LoadBytes(MakeBmp(2, 1, 8, 1, palette, {1, 0, 1, 1, 2, 0, 0, 1}, 2));
  EXPECT_EQ(image.pixels[4], 0xFF);
}

TEST_F(BmpTest, Rle4OddLiteralEndsInTheHighNibble) {
  const uint8_t row[] = {1, 2, 3, 4, 5};
  uint8_t out[64] = {};
  const int length = BmpEncodeRle4Row(row, 5, out);
  // Escape, count 5, three data bytes (the last with its pixel high), a pad
  // byte to an even count, then end of line.
  ASSERT_EQ(length, 2 + 3 + 1 + 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[2], 0x12);
  EXPECT_EQ(out[3], 0x34);
  EXPECT_EQ(out[4], 0x50);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 0);
}

TEST_F(BmpTest, RunLengthRowsDecodeBack) {
  // Rows with long runs, long literals (over 255) and pairs, both coders.
  std::vector<uint8_t> row(700);
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i < 300 ? i % 13 : i < 600 ? 7 : i % 3);
  for (bool rle4 : {false, true}) {
    std::vector<uint8_t> indices = row;
    if (rle4)
      for (auto& v : indices) v &= 15;
    std::vector<uint8_t> coded(indices.size() * 10 + 4);
    const int length = rle4 ? BmpEncodeRle4Row(indices.data(), int32_t(indices.size()), coded.data())
                            : BmpEncodeRle8Row(indices.data(), int32_t(indices.size()), coded.data());
    std::vector<uint8_t> plane(indices.size(), 0xEE);
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    if (rle4)
      BmpDecodeRle4(coded.data(), length, int32_t(indices.size()), 1, plane.data(), progress);
    else
      BmpDecodeRle8(coded.data(), length, int32_t(indices.size()), 1, plane.data(), progress);
    EXPECT_EQ(plane, indices) << (rle4 ? "RLE4" : "RLE8");
  }
}

TEST_F(BmpTest, IndicesBeyondAShortPaletteReadBlack) {
  // Two colours used, indices up to 255.
  const Bytes pixels = {0, 1, 200, 255};
  Rgba image = LoadBytes(MakeBmp(4, 1, 8, 0, {0x102030, 0x405060}, pixels, 2));
  EXPECT_EQ(image.pixels, (Bytes{0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST_F(BmpTest, ManyColoursAtOneBitGiveBlackAndWhite) {
  BitmapFromRgba(Pattern(20, 10, kColours), *io_.Image());
  io_.IOParams().BitsPerSample = 1;
  io_.IOParams().SamplesPerPixel = 1;
  io_.SaveToFile(dir_.File("out.bmp"));
  ASSERT_EQ(io_.AbortFlag, 0);
  const Bytes file = ReadFileBytes(dir_.File("out.bmp"));
  EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 62), (Bytes{0, 0, 0, 0, 255, 255, 255, 0}));
}

TEST_F(BmpTest, PreviewOnlyFillsParamsWithoutPixels) {
  const std::string path = dir_.File("p.bmp");
  WriteFileBytes(path, MakeBmp(3, 2, 24, 0, {}, Bytes(16, 9)));
  io_.ParamsFromFile(path);
  EXPECT_EQ(io_.IOParams().FormatId, ioBMP);
  EXPECT_EQ(io_.IOParams().ImageWidth, 3);
  EXPECT_EQ(io_.IOParams().ImageHeight, 2);
  EXPECT_EQ(io_.IOParams().DotsPerInchX, 72);
  EXPECT_EQ(io_.IOParams().BitsPerSample, 8);
  EXPECT_EQ(io_.IOParams().SamplesPerPixel, 3);
}

// Files of a few hundred bytes that declare pictures of hundreds of
// megapixels, which the file cannot hold: refused at once (in CPU time, no
// picture's worth of memory set aside and filled), as Pillow refuses them
// (a truncated file).
TEST_F(BmpTest, TinyFilesDeclaringHugePicturesAreRefusedAtOnce) {
  const Bytes rows(580, 0x5A);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"24-bit, 198 Mpx", MakeBmp(14071, 14071, 24, 0, {}, rows)},
      {"8-bit, 198 Mpx", MakeBmp(14071, 14071, 8, 0, kColours, rows)},
      {"32-bit bit fields", MakeBmp(9000, 9000, 32, 3, {}, rows, 0, {0xFF0000, 0xFF00, 0xFF})},
      // Runs of 255 pixels with no end of line or of bitmap: cut.
      {"RLE8 without an end", MakeBmp(14071, 14071, 8, 1, kColours, Bytes(580, 0xFF))},
      {"RLE4 without an end", MakeBmp(14071, 14071, 4, 2, kColours, Bytes(580, 0xFF))},
  };
  std::vector<std::pair<std::string, int>> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File("huge" + std::to_string(files.size()) + ".bmp");
    WriteFileBytes(path, c.file);
    files.push_back({path, 0});
    uint8_t abort = 0;
    const auto started = lumora_test::ThreadCpuTime();
    Load(path, &abort);
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
    EXPECT_NE(abort, 0);
  }
  const std::vector<Rgba> theirs = PillowRgbaAll(files);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(theirs[i].width, 0) << cases[i].name;
}

TEST_F(BmpTest, DamagedFilesFailCleanly) {
  const Bytes good = MakeBmp(7, 5, 8, 1, {0, 0xFFFFFF}, {7, 1, 0, 0, 0, 2, 3, 3, 7, 0, 0, 0, 0, 1}, 2);
  struct Case {
    const char* name;
    Bytes file;
    bool mustAbort;
  };
  std::vector<Case> cases;
  cases.push_back({"not BM", Bytes{'B', 'X'}, true});
  for (size_t cut : {1u, 10u, 14u, 20u, 40u, 54u, 60u}) cases.push_back({"truncated", Bytes(good.begin(), good.begin() + long(cut)), cut < 30});
  Bytes huge = good;
  huge[18] = huge[19] = huge[20] = 0xFF;
  huge[21] = 0x7F;
  huge[22] = huge[23] = huge[24] = 0xFF;
  huge[25] = 0x7F;
  cases.push_back({"huge", huge, true});
  Bytes negativeWidth = good;
  negativeWidth[21] = 0x80;
  cases.push_back({"negative width", negativeWidth, true});
  Bytes minHeight = good;
  minHeight[22] = minHeight[23] = minHeight[24] = 0;
  minHeight[25] = 0x80;
  cases.push_back({"INT_MIN height", minHeight, true});
  for (uint32_t headerSize : {0u, 1u, 13u, 0xFFFFFFF0u}) {
    Bytes bad = good;
    bad[14] = uint8_t(headerSize);
    bad[15] = uint8_t(headerSize >> 8);
    bad[16] = uint8_t(headerSize >> 16);
    bad[17] = uint8_t(headerSize >> 24);
    cases.push_back({"header size", bad, headerSize < 12});
  }
  Bytes farOffset = good;
  farOffset[13] = 0x70;
  cases.push_back({"data offset past the end", farOffset, false});
  Bytes bigRle = good;
  bigRle[34] = bigRle[35] = 0xFF;
  cases.push_back({"image size beyond the file", bigRle, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t abort = 0;
    LoadBytes(c.file, &abort);
    if (c.mustAbort) {
      EXPECT_NE(abort, 0);
    }
  }
}

// The fixtures of the format's faults. Reference: ImageMagick where it reads
// the file right (its PNG read by Pillow); by hand where no tool here reads
// it (2 and 64 bits) or where ImageMagick shifts narrow channels (4-4-4-4).
// Files that break the format are refused, as ImageMagick refuses them.
TEST_F(BmpTest, FaultFixturesLoadAsTheirNamesSay) {
  const std::string data = std::string(LUMORA_TEST_DATA) + "/imaging/bmp-faults/";
  struct Case {
    const char* name;
    const char* reference;  // "convert", "hand", "refused" (ImageMagick too) or "damaged"
    const char* handRgba;   // hex, rows from the top
  };
  const Case cases[] = {
      {"ctrl_rgb24", "convert", ""},
      {"ctrl_pal1_bw", "convert", ""},
      {"pal1_redblue", "convert", ""},
      {"rgb16_white", "convert", ""},
      {"rgb16_565_pal", "convert", ""},
      {"rgb32_bf_rgbx", "convert", ""},
      {"rgb32_bf_high", "convert", ""},
      {"rgba16_4444", "hand", "ff0000ffff000000"},
      {"pal2", "hand", "000000ff555555ffaaaaaaffffffffff"},
      {"rgba64", "hand", "ff0000ff"},
      {"pal8_rle4code", "refused", ""},
      {"rgb24_comp99", "refused", ""},
      {"jpeg_compression", "refused", ""},
      {"badbitcount", "refused", ""},
      {"badplanes", "refused", ""},
      // ImageMagick loads what it can and drops the jump out of the picture.
      {"badrle8", "damaged", ""},
  };
  std::vector<std::pair<std::string, int>> pngs;
  std::string script = "cd " + lumora_test::ShellQuoted(dir_.Path());
  for (const Case& c : cases) {
    if (std::string(c.reference) != "convert") continue;
    script += std::string(" && ") + kConvert + " " + data + c.name + ".bmp " + c.name + ".png";
    pngs.push_back({dir_.File(std::string(c.name) + ".png"), 0});
  }
  ASSERT_EQ(RunTool(script), 0) << script;
  const std::vector<Rgba> decoded = PillowRgbaAll(pngs);
  size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = c.reference;
    uint8_t abort = 0;
    const Rgba ours = Load(data + c.name + ".bmp", &abort);
    if (reference == "damaged") {
      EXPECT_NE(abort, 0);
      continue;
    }
    if (reference == "refused") {
      EXPECT_NE(abort, 0);
      EXPECT_NE(RunTool(std::string(kConvert) + " " + data + c.name + ".bmp " + dir_.File("refused.png") +
                        " 2>/dev/null"),
                0);
      continue;
    }
    EXPECT_EQ(abort, 0);
    Rgba expected;
    if (reference == "convert") {
      expected = decoded[next++];
    } else {
      expected = Rgba{ours.width, ours.height, FromHex(c.handRgba)};
    }
    EXPECT_EQ(ours, expected) << FirstDifference(ours, expected);
  }
}

// Bit fields of every width scale to 0..255 from their own width (the
// largest value is 255); masks in any order and place. Reference: by hand,
// round(value x 255 / largest value).
TEST_F(BmpTest, BitFieldsScaleFromTheirOwnWidth) {
  struct Case {
    const char* name;
    uint32_t headerSize;
    uint16_t bits;
    uint32_t compression;
    std::vector<uint32_t> masks;  // red, green, blue (, alpha)
    uint32_t pixel;
    uint8_t rgba[4];
  };
  const Case cases[] = {
      {"5-5-5 white", 40, 16, 3, {0x7C00, 0x03E0, 0x001F}, 0x7FFF, {255, 255, 255, 255}},
      {"5-6-5 white", 40, 16, 3, {0xF800, 0x07E0, 0x001F}, 0xFFFF, {255, 255, 255, 255}},
      {"2-3-1", 40, 16, 3, {0x30, 0x0E, 0x01}, 0x1 << 4 | 0x3 << 1 | 1, {85, 109, 255, 255}},
      {"3-10-3", 40, 16, 3, {0xE000, 0x1FF8, 0x0007}, 0x2000 | 0x200 << 3 | 0x7, {36, 128, 255, 255}},
      {"1-bit channels", 40, 16, 3, {0x4, 0x2, 0x1}, 0x5, {255, 0, 255, 255}},
      {"4-4-4-4 in a 124-byte header", 124, 16, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x8F31,
       {255, 51, 17, 136}},
      {"4-4-4-4 by compression 6", 40, 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}, 0x7A05, {170, 0, 85, 119}},
      {"32-bit R,G,B,A byte order", 40, 32, 6, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 0x80332211,
       {0x11, 0x22, 0x33, 0x80}},
      {"32-bit high bytes, no alpha", 40, 32, 3, {0xFF000000, 0xFF0000, 0xFF00}, 0x11223344,
       {0x11, 0x22, 0x33, 255}},
      {"10-10-10-2", 56, 32, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000}, 0x40000000u | 0x3FFu << 20 | 0x200,
       {255, 0, 128, 85}},
      {"16 and 32-bit wide channels", 40, 32, 3, {0xFFFF0000, 0, 0x0000FFFF}, 0x8000FFFF, {128, 0, 255, 255}},
      {"a 32-bit wide channel", 40, 32, 3, {0xFFFFFFFF, 0, 0}, 0xFFFFFFFF, {255, 0, 0, 255}},
      {"zero alpha mask in a 108-byte header", 108, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0}, 0x00405060,
       {0x40, 0x50, 0x60, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BmpParts parts;
    parts.headerSize = c.headerSize;
    parts.bits = c.bits;
    parts.compression = c.compression;
    parts.masks = c.masks;
    if (c.headerSize >= 56) parts.masks.resize(4, 0);
    // The palette after the masks is no mask.
    parts.palette = {0x123456, 0x654321};
    parts.coloursUsed = 2;
    Put32(parts.pixels, c.bits == 16 ? (c.pixel & 0xFFFF) | 0xFFFF0000u : c.pixel);  // one pixel, padded
    uint8_t abort = 1;
    const Rgba image = LoadBytes(FileOf(parts), &abort);
    EXPECT_EQ(abort, 0);
    EXPECT_EQ(image.pixels, Bytes(c.rgba, c.rgba + 4));
  }
}

// Header fields, bit counts and compressions that no reader can decode are
// refused (the abort flag, never a picture of zeros). Reference: the
// format's own rules; ImageMagick refuses the same fixtures.
TEST_F(BmpTest, InvalidOrUndecodableHeadersAreRefused) {
  auto base = [] {
    BmpParts p;
    p.width = 2;
    p.height = 2;
    p.bits = 8;
    p.palette = {0xFF0000, 0x00FF00};
    p.coloursUsed = 2;
    p.pixels = Bytes(8, 1);
    return p;
  };
  struct Case {
    const char* name;
    BmpParts parts;
    bool refused;
  };
  std::vector<Case> cases;
  cases.push_back({"sound 8-bit", base(), false});
  for (uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u}) {
    BmpParts p = base();
    p.headerSize = size;
    if (size <= 16) p.coloursUsed = 0, p.palette.resize(256, 0);
    cases.push_back({"known header size", p, false});
  }
  for (uint32_t size : {20u, 41u, 100u, 200u}) {
    BmpParts p = base();
    p.headerSize = size;
    cases.push_back({"unknown header size", p, true});
  }
  for (uint16_t planes : {0, 2, 3}) {
    BmpParts p = base();
    p.planes = planes;
    cases.push_back({"planes", p, true});
    p.headerSize = 12;
    p.palette.resize(256, 0);
    cases.push_back({"planes in a core header", p, true});
  }
  {
    BmpParts p = base();
    p.bits = 1;
    p.coloursUsed = 3;
    p.palette = {0, 0xFFFFFF, 0xFF};
    cases.push_back({"three colours at one bit", p, true});
    p.bits = 4;
    p.coloursUsed = 17;
    p.palette.resize(17, 0);
    cases.push_back({"17 colours at four bits", p, true});
  }
  {
    BmpParts p = base();
    p.height = -2;
    p.compression = 1;
    p.pixels = {2, 1, 0, 0, 2, 1, 0, 1};
    cases.push_back({"RLE8 in top-down rows", p, true});
    p.height = 2;
    cases.push_back({"RLE8 bottom-up", p, false});
    p.bits = 4;
    p.compression = 2;
    p.height = -2;
    cases.push_back({"RLE4 in top-down rows", p, true});
  }
  const struct {
    const char* name;
    uint16_t bits;
    uint32_t compression;
    uint32_t headerSize;
  } undecodable[] = {
      {"JPEG inside", 0, 4, 40},       {"PNG inside", 0, 5, 124},    {"Huffman 1-D", 1, 3, 64},
      {"24-bit RLE of OS/2", 24, 4, 64}, {"30000 bits", 30000, 0, 40}, {"0 bits", 0, 0, 40},
      {"8-bit RLE4", 8, 2, 40},        {"4-bit RLE8", 4, 1, 40},     {"24-bit bit fields", 24, 3, 40},
      {"24-bit compression 99", 24, 99, 40}, {"1-bit RLE8", 1, 1, 40}, {"bit fields with 8 bits", 8, 3, 40},
  };
  for (const auto& u : undecodable) {
    BmpParts p = base();
    p.bits = u.bits;
    p.compression = u.compression;
    p.headerSize = u.headerSize;
    p.palette.clear();
    p.coloursUsed = 0;
    if (u.compression == 3 && u.headerSize == 40) p.masks = {0xFF0000, 0xFF00, 0xFF};
    p.pixels = Bytes(64, 1);
    cases.push_back({u.name, p, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.parts.headerSize));
    uint8_t abort = 0;
    LoadBytes(FileOf(c.parts), &abort);
    EXPECT_EQ(abort != 0, c.refused);
    if (!c.refused) {
      EXPECT_EQ(io_.Image()->Width(), 2);
    }
  }
}

// A bitmap without its file header (a clipboard .dib) loads as the same
// file with it. Reference: Pillow's reading of the whole file.
TEST_F(BmpTest, HeaderlessDibLoadsLikeTheFile) {
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
im = Image.new('RGB', (13, 7))
im.putdata([((x * 40) % 256, (y * 30) % 256, (x * y * 7) % 256) for y in range(7) for x in range(13)])
im.save('rgb.png')
)", "", {dir_.Path()});
  ASSERT_EQ(RunTool("cd " + lumora_test::ShellQuoted(dir_.Path()) + " && " + kConvert +
                    " rgb.png \\( +clone -colors 16 -write BMP3:pal.bmp +delete \\)"
                    " \\( +clone -colors 16 -compress RLE -write BMP3:rle.bmp +delete \\)"
                    " \\( +clone -write BMP2:os2.bmp +delete \\)"
                    " \\( +clone -write BMP3:rgb.bmp +delete \\)"
                    " -define bmp:subtype=RGB565 BMP:rgb565.bmp"),
            0);
  const char* names[] = {"pal", "rle", "rgb565", "os2", "rgb"};
  std::vector<std::pair<std::string, int>> files;
  for (const char* name : names) files.push_back({dir_.File(std::string(name) + ".bmp"), 0});
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    const Bytes file = ReadFileBytes(files[i].first);
    ASSERT_GT(file.size(), 14u);
    const std::string dib = dir_.File(std::string(names[i]) + ".dib");
    WriteFileBytes(dib, Bytes(file.begin() + 14, file.end()));
    uint8_t abort = 1;
    const Rgba ours = Load(dib, &abort);
    EXPECT_EQ(abort, 0);
    const Rgba whole = Load(files[i].first, &abort);
    EXPECT_EQ(ours, whole) << FirstDifference(ours, whole);
    // Pillow truncates where we round when it widens 5 and 6-bit channels.
    ASSERT_EQ(ours.pixels.size(), decoded[i].pixels.size());
    int largest = 0;
    for (size_t k = 0; k < ours.pixels.size(); ++k)
      largest = std::max(largest, std::abs(int(ours.pixels[k]) - int(decoded[i].pixels[k])));
    EXPECT_LE(largest, std::string(names[i]) == "rgb565" ? 1 : 0);
  }
  // Masks right after a 40-byte header, then a palette, then the pixels.
  BmpParts parts;
  parts.width = 2;
  parts.bits = 16;
  parts.compression = 3;
  parts.masks = {0xF800, 0x07E0, 0x001F};
  parts.palette = {0x0A141E};
  parts.coloursUsed = 1;
  parts.pixels = {0xFF, 0xFF, 0x00, 0xF8};
  WriteFileBytes(dir_.File("masks.dib"), DibOf(parts));
  uint8_t abort = 1;
  const Rgba image = Load(dir_.File("masks.dib"), &abort);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(image.pixels, (Bytes{255, 255, 255, 255, 255, 0, 0, 255}));
}

TEST_F(BmpTest, ShortWriteSetsTheAbortByte) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(10, 10, imgBGR24));
  TIOParamsVals params;
  params.SamplesPerPixel = 3;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  std::vector<uint8_t> block(1);
  TImgMemStream readOnly(block.data(), 1);  // takes no bytes
  BmpWrite(readOnly, bitmap, params, progress);
  EXPECT_NE(abort, 0);
}

}  // namespace
}  // namespace img

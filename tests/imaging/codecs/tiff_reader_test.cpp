// TIFF reader against libtiff: sources made by Pillow and ImageMagick, every
// compression, tiling, plane and byte-order variant made from them by tiffcp,
// our pixels compared with tiff2rgba's. Then the structure cases of the reader
// (image index, chains, strips, resolution) and damaged files that must end
// with the abort flag and nothing worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <map>
#include <random>

#include <zlib.h>

#include "imaging/codecs/tiff_structure.h"
#include "tests/imaging/codecs/tiff_test_support.h"

// The largest single request through operator new while a watch is armed
// on this thread (pixel buffers come from the platform's zeroed memory and
// are checked through the bitmap instead).
namespace {
thread_local bool allocationWatchArmed = false;
thread_local std::size_t allocationLargest = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (allocationWatchArmed && size > allocationLargest) allocationLargest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace img::tiff_test {
namespace {

class TAllocationWatch {
 public:
  TAllocationWatch() {
    allocationLargest = 0;
    allocationWatchArmed = true;
  }
  ~TAllocationWatch() { allocationWatchArmed = false; }
  std::size_t Largest() const { return allocationLargest; }
};

using lumora_test::ShellQuoted;
using lumora_test::TempDir;

// Sources shared by the whole matrix, made once.
class TiffSources {
 public:
  static TiffSources& Get() {
    static TiffSources sources;
    return sources;
  }
  std::string Path(const std::string& name) const { return folder_.File(name + ".tif"); }
  bool ok = false;

 private:
  TiffSources() : folder_("lumora_tiff_sources") {
    const std::string script = R"(import sys, os
from PIL import Image
d = sys.argv[1]
w, h = 37, 23
def px(x, y):
    return ((x * 7 + y * 3) % 256, (x * 2 + y * 11) % 256, (x * y + 40) % 256)
rgb = Image.new('RGB', (w, h)); rgb.putdata([px(x, y) for y in range(h) for x in range(w)]); rgb.save(os.path.join(d, 'rgb.tif'))
# Rows narrower than the readers' blocks of pixels, and just one block wide.
for n in (5, 6):
    narrow = Image.new('RGB', (n, 4)); narrow.putdata([px(x * 40, y) for y in range(4) for x in range(n)]); narrow.save(os.path.join(d, 'rgb%d.tif' % n))
rgba = Image.new('RGBA', (w, h)); rgba.putdata([px(x, y) + ((x * 9 + y * 5) % 256,) for y in range(h) for x in range(w)]); rgba.save(os.path.join(d, 'rgba.tif'))
grey = Image.new('L', (w, h)); grey.putdata([(x * 7 + y * 11) % 256 for y in range(h) for x in range(w)]); grey.save(os.path.join(d, 'grey.tif'))
g16 = Image.new('I;16', (w, h)); g16.putdata([(x * 1771 + y * 901) % 65536 for y in range(h) for x in range(w)]); g16.save(os.path.join(d, 'grey16.tif'))
bw = Image.new('1', (67, 29)); bw.putdata([255 if ((x // 3 + y // 2) % 3 == 0 or x * x + y * y < 200) else 0 for y in range(29) for x in range(67)]); bw.save(os.path.join(d, 'bw.tif'))
# A strip of typed page: words of letter-sized marks, rules wider than the
# longest make-up code of the base tables.
from PIL import ImageDraw
import random
random.seed(5)
page = Image.new('1', (1900, 40), 1)
draw = ImageDraw.Draw(page)
for top in (3, 23):
    x = 10
    while x < 1850:
        word = random.randint(20, 200)
        for letter in range(x, min(x + word, 1880), 9):
            draw.rectangle([letter, top + random.choice((1, 4, 7)), letter + random.randint(2, 6), top + 12], fill=0)
        x += word + random.randint(6, 30)
draw.rectangle([0, 17, 1899, 19], fill=0)
draw.rectangle([40, 36, 1870, 36], fill=0)
page.save(os.path.join(d, 'page.tif'))
pal = rgb.quantize(200); pal.save(os.path.join(d, 'pal.tif'))
cmyk = Image.new('CMYK', (w, h)); cmyk.putdata([px(x, y) + ((x + y) % 256,) for y in range(h) for x in range(w)]); cmyk.save(os.path.join(d, 'cmyk.tif'))
print('ok')
)";
    const std::string answer = lumora_test::RunPython(script, "", {folder_.Path()});
    ok = answer.find("ok") != std::string::npos &&
         RunTool("convert " + ShellQuoted(Path("grey")) + " -depth 4 " + ShellQuoted(Path("grey4"))) == 0 &&
         RunTool("cp " + ShellQuoted(Path("grey")) + " " + ShellQuoted(Path("greywhite")) + " && tiffset -s 262 0 " +
                 ShellQuoted(Path("greywhite"))) == 0 &&
         RunTool("convert " + ShellQuoted(Path("rgb")) + " -depth 16 " + ShellQuoted(Path("rgb16"))) == 0 &&
         RunTool("convert " + ShellQuoted(Path("bw")) + " -compress Group4 " + ShellQuoted(Path("bwwhite"))) == 0;
  }
  TempDir folder_;
};

struct MatrixCase {
  const char* source;
  const char* tiffcp;  // options, empty to take the source as it is
  int tolerance;
};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.source << " [" << c.tiffcp << "]"; }

class TiffLibtiffMatrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(TiffLibtiffMatrix, PixelsEqualTiff2rgba) {
  const MatrixCase& c = GetParam();
  TiffSources& sources = TiffSources::Get();
  ASSERT_TRUE(sources.ok);
  TempDir folder("lumora_tiff_case");
  std::string path = sources.Path(c.source);
  if (*c.tiffcp != 0) {
    const std::string made = folder.File("case.tif");
    ASSERT_EQ(RunTool(std::string("tiffcp ") + c.tiffcp + " " + ShellQuoted(path) + " " + ShellQuoted(made)), 0);
    path = made;
  }
  // tiff2rgba premultiplies colours by alpha; Pillow keeps them apart.
  const bool alpha = std::string(c.source) == "rgba";
  const Rgba expected = alpha ? PillowRgba(path, folder) : LibtiffRgba(path, folder);
  ASSERT_GT(expected.width, 0);
  const Decoded ours = DecodeBytes(ReadFileBytes(path));
  ASSERT_TRUE(ours.ok);
  EXPECT_LE(MaxDifference(ours.rgba, expected), c.tolerance);
  // The native formats (16-bit grey and RGB, palette, grey, CMYK) show the
  // same pixels.
  const Decoded native = DecodeBytes(ReadFileBytes(path), 0, true);
  ASSERT_TRUE(native.ok);
  EXPECT_LE(MaxDifference(native.rgba, expected), c.tolerance) << "native format " << int(native.format);
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, TiffLibtiffMatrix,
    testing::Values(
        MatrixCase{"rgb", "", 0}, MatrixCase{"rgb", "-c lzw", 0}, MatrixCase{"rgb", "-c lzw:2", 0},
        MatrixCase{"rgb", "-c packbits", 0}, MatrixCase{"rgb", "-c zip", 0}, MatrixCase{"rgb", "-c zip:2", 0},
        MatrixCase{"rgb", "-c jpeg", 2}, MatrixCase{"rgb", "-c jpeg:r", 2},
        MatrixCase{"rgb", "-c lzw -t -w 16 -l 16", 0}, MatrixCase{"rgb", "-c none -t -w 32 -l 16 -B", 0},
        MatrixCase{"rgb", "-c jpeg -t -w 16 -l 16", 2},
        MatrixCase{"rgb", "-c none -p separate", 0}, MatrixCase{"rgb", "-c lzw:2 -p separate -r 5", 0},
        MatrixCase{"rgb", "-c lzw -B", 0}, MatrixCase{"rgb", "-c packbits -r 5 -B", 0},
        MatrixCase{"rgba", "", 0}, MatrixCase{"rgba", "-c lzw:2", 0}, MatrixCase{"rgba", "-c zip -t -w 16 -l 16", 0},
        MatrixCase{"grey", "", 0}, MatrixCase{"grey", "-c lzw:2", 0}, MatrixCase{"grey", "-c packbits -B", 0},
        MatrixCase{"grey", "-c jpeg", 2}, MatrixCase{"grey", "-c zip -t -w 16 -l 32", 0},
        MatrixCase{"grey16", "", 0}, MatrixCase{"grey16", "-c none -B", 0}, MatrixCase{"grey16", "-c lzw:2", 0},
        MatrixCase{"grey16", "-c zip:2 -B", 0}, MatrixCase{"grey4", "", 0}, MatrixCase{"grey4", "-c lzw", 0},
        MatrixCase{"grey4", "-c packbits -B", 0}, MatrixCase{"rgb16", "", 1}, MatrixCase{"rgb16", "-c lzw:2", 1},
        MatrixCase{"rgb16", "-c none -B", 1}, MatrixCase{"pal", "", 0}, MatrixCase{"pal", "-c lzw", 0},
        MatrixCase{"pal", "-c packbits -B", 0}, MatrixCase{"pal", "-c zip -t -w 16 -l 16", 0},
        MatrixCase{"cmyk", "", 2}, MatrixCase{"cmyk", "-c lzw:2 -B", 2},
        MatrixCase{"rgb16", "-c lzw:2 -t -w 16 -l 16", 1},
        MatrixCase{"rgb", "-c packbits -t -w 32 -l 16", 0}, MatrixCase{"rgb5", "-c lzw:2", 0},
        MatrixCase{"rgb6", "-c lzw:2", 0}, MatrixCase{"rgb6", "", 0}, MatrixCase{"rgb5", "-c packbits", 0},
        MatrixCase{"greywhite", "", 0}, MatrixCase{"greywhite", "-c lzw:2", 0}));

INSTANTIATE_TEST_SUITE_P(
    Bilevel, TiffLibtiffMatrix,
    testing::Values(MatrixCase{"bw", "", 0}, MatrixCase{"bw", "-c g3", 0}, MatrixCase{"bw", "-c g3:2d", 0},
                    MatrixCase{"bw", "-c g4", 0}, MatrixCase{"bw", "-c g3 -f lsb2msb", 0},
                    MatrixCase{"bw", "-c g3:2d -f lsb2msb -r 7", 0}, MatrixCase{"bw", "-c g4 -f lsb2msb", 0},
                    MatrixCase{"bw", "-c g4 -r 8 -B", 0}, MatrixCase{"bw", "-c g3:fill", 0},
                    MatrixCase{"bw", "-c lzw", 0}, MatrixCase{"bw", "-c packbits", 0},
                    MatrixCase{"bw", "-c g4 -t -w 16 -l 16", 0}, MatrixCase{"bwwhite", "", 0},
                    MatrixCase{"bwwhite", "-c g3:2d", 0}, MatrixCase{"bwwhite", "-c none", 0},
                    MatrixCase{"bwwhite", "-c lzw -B", 0}, MatrixCase{"page", "-c g4", 0},
                    MatrixCase{"page", "-c g3:2d -f lsb2msb", 0}, MatrixCase{"page", "-c g3", 0}));

// --- structure -----------------------------------------------------------------------

// Our decode whatever the outcome: the pixels and whether it was reported
// sound.
Decoded DecodeEvenDamaged(const Bytes& file) {
  EnsureRegistered();
  Decoded d;
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TiffRead(bitmap, stream, d.count, &params, progress, nullptr, TTiffReadOptions{});
  d.ok = abort == 0;
  if (!bitmap.IsEmpty()) d.rgba = ToRgba(bitmap, nullptr);
  return d;
}

// A small TIFF made by hand: one IFD per image, entries little-endian.
class TiffBuilder {
 public:
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  void Put16(uint32_t v) {
    data_.push_back(uint8_t(v));
    data_.push_back(uint8_t(v >> 8));
  }
  void Put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(uint8_t(v >> (8 * i)));
  }
  uint32_t Here() const { return uint32_t(data_.size()); }
  uint32_t AddData(const Bytes& bytes) {
    const uint32_t at = Here();
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    if (data_.size() & 1) data_.push_back(0);
    return at;
  }
  // Writes an IFD; returns its offset. The next offset is patched later.
  uint32_t AddIfd(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t at = Here();
    Put16(uint32_t(entries.size()));
    for (const Entry& e : entries) {
      Put16(e.tag);
      Put16(e.type);
      Put32(e.count);
      Put32(e.value);
    }
    nextFields_.push_back(Here());
    Put32(0);
    return at;
  }
  void Link(size_t ifd, uint32_t next) {
    for (int i = 0; i < 4; ++i) data_[nextFields_[ifd] + size_t(i)] = uint8_t(next >> (8 * i));
  }
  Bytes Finish(uint32_t first) {
    for (int i = 0; i < 4; ++i) data_[4 + size_t(i)] = uint8_t(first >> (8 * i));
    return data_;
  }

 private:
  Bytes data_{'I', 'I', 42, 0, 0, 0, 0, 0};
  std::vector<size_t> nextFields_;
};

// A grey image of width x height whose pixels are `value`, uncompressed.
std::vector<TiffBuilder::Entry> GreyImage(TiffBuilder& b, int width, int height, uint8_t value,
                                          int rowsPerStrip = 0) {
  const uint32_t strip = b.AddData(Bytes(size_t(width) * size_t(height), value));
  std::vector<TiffBuilder::Entry> e = {{256, 3, 1, uint32_t(width)},  {257, 3, 1, uint32_t(height)},
                                       {258, 3, 1, 8},                {262, 3, 1, 1},
                                       {273, 4, 1, strip},            {279, 4, 1, uint32_t(width * height)}};
  if (rowsPerStrip > 0) e.push_back({278, 3, 1, uint32_t(rowsPerStrip)});
  return e;
}

TEST(TiffReaderStructure, ImageIndexChoosesTheIfdAndCountsTheChain) {
  TiffBuilder b;
  const uint32_t a = b.AddIfd(GreyImage(b, 4, 3, 10));
  const uint32_t c = b.AddIfd(GreyImage(b, 5, 2, 20));
  const uint32_t d = b.AddIfd(GreyImage(b, 6, 1, 30));
  b.Link(0, c);
  b.Link(1, d);
  const Bytes file = b.Finish(a);
  const Decoded second = DecodeBytes(file, 1);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.count, 3);
  EXPECT_EQ(second.rgba.width, 5);
  EXPECT_EQ(second.rgba.At(0, 0, 0), 20);
  const Decoded beyond = DecodeBytes(file, 3);
  EXPECT_FALSE(beyond.ok);
  EXPECT_EQ(beyond.count, 3);
  TImgMemStream stream(file.data(), int64_t(file.size()));
  EXPECT_EQ(TiffImageCount(stream), 3);
}

TEST(TiffReaderStructure, ChainsThatLoopEnd) {
  // A -> A, A -> B -> A, and A -> B -> C -> B.
  const std::vector<std::vector<int>> links = {{0}, {1, 0}, {1, 2, 1}};
  for (const auto& chain : links) {
    TiffBuilder b;
    std::vector<uint32_t> at;
    for (size_t i = 0; i < chain.size(); ++i) at.push_back(b.AddIfd(GreyImage(b, 2, 2, uint8_t(i))));
    for (size_t i = 0; i < chain.size(); ++i) b.Link(i, at[size_t(chain[i])]);
    const Bytes file = b.Finish(at[0]);
    const Decoded d = DecodeBytes(file, 0);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.count, int(chain.size()));
    EXPECT_FALSE(DecodeBytes(file, 7).ok);
  }
}

TEST(TiffReaderStructure, StripsOfRowsPerStripAndMissingByteCounts) {
  // 200 x 100 grey, rows per strip 64: strips of 64 and 36 rows.
  TiffBuilder b;
  Bytes top(200 * 64, 50), bottom(200 * 36, 200);
  const uint32_t s1 = b.AddData(top), s2 = b.AddData(bottom);
  const uint32_t offsets = b.AddData({uint8_t(s1), uint8_t(s1 >> 8), uint8_t(s1 >> 16), 0, uint8_t(s2),
                                      uint8_t(s2 >> 8), uint8_t(s2 >> 16), 0});
  const uint32_t ifd = b.AddIfd({{256, 3, 1, 200}, {257, 3, 1, 100}, {258, 3, 1, 8}, {262, 3, 1, 1},
                                 {273, 4, 2, offsets}, {278, 3, 1, 64}});
  const Decoded d = DecodeBytes(b.Finish(ifd));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.rgba.At(10, 63, 0), 50);
  EXPECT_EQ(d.rgba.At(10, 64, 0), 200);
  EXPECT_EQ(d.rgba.At(199, 99, 0), 200);
}

// A Deflate strip whose stream holds fewer rows than the strip (the rest is
// made up: blank, and the read reports it) or more (the surplus is not
// read; the picture is whole).
TEST(TiffReaderStructure, DeflateStreamsShorterOrLongerThanTheStrip) {
  const int width = 200, height = 100;
  for (const int streamRows : {0, 1, 60, 99, 100, 120}) {
    SCOPED_TRACE(streamRows);
    Bytes rows(size_t(width) * size_t(streamRows));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(1 + (i * 7 + i / width) % 250);
    Bytes packed(compressBound(uLong(rows.size())));
    uLongf packedSize = uLongf(packed.size());
    ASSERT_EQ(compress(packed.data(), &packedSize, rows.data(), uLong(rows.size())), Z_OK);
    packed.resize(packedSize);
    TiffBuilder b;
    const uint32_t strip = b.AddData(packed);
    const uint32_t ifd = b.AddIfd({{256, 3, 1, uint32_t(width)}, {257, 3, 1, uint32_t(height)}, {258, 3, 1, 8},
                                   {259, 3, 1, 8}, {262, 3, 1, 1}, {273, 4, 1, strip},
                                   {279, 4, 1, uint32_t(packed.size())}});
    const Decoded d = DecodeEvenDamaged(b.Finish(ifd));
    EXPECT_EQ(d.ok, streamRows >= height);
    ASSERT_EQ(d.rgba.height, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; x += 37)
        ASSERT_EQ(d.rgba.At(x, y, 0), y < streamRows ? rows[size_t(y) * width + size_t(x)] : 0) << x << "," << y;
  }
}

TEST(TiffReaderStructure, BilevelWithoutPhotometricIsWhiteIsZero) {
  TiffBuilder b;
  const uint32_t strip = b.AddData({0x0F});  // 4 white then 4 black pixels, bit 1 = black
  const uint32_t ifd = b.AddIfd({{256, 3, 1, 8}, {257, 3, 1, 1}, {273, 4, 1, strip}, {279, 4, 1, 1}});
  const Decoded d = DecodeBytes(b.Finish(ifd));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.format, imgBW1);
  EXPECT_EQ(d.rgba.At(0, 0, 0), 255);
  EXPECT_EQ(d.rgba.At(7, 0, 0), 0);
}

TEST(TiffReaderStructure, ResolutionInCentimetres) {
  TiffBuilder b;
  const uint32_t res = b.AddData({0x6B, 0x2E, 0x01, 0x00, 0xE8, 0x03, 0x00, 0x00});  // 77419 / 1000... (77.419)
  const uint32_t res2 = b.AddData({0x5E, 0x2E, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00});  // 11870 / 100 = 118.7
  auto e = GreyImage(b, 2, 2, 1);
  e.push_back({282, 5, 1, res2});
  e.push_back({283, 5, 1, res});
  e.push_back({296, 3, 1, 3});
  const Bytes file = b.Finish(b.AddIfd(e));
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  int32_t count = 0;
  TTiffReadOptions options;
  options.PreviewOnly = true;
  TiffRead(bitmap, stream, count, &params, progress, nullptr, options);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(params.DotsPerInchX, 301);  // Trunc(118.7 x 2.54)
  EXPECT_EQ(params.DotsPerInchY, 196);  // Trunc(77.419 x 2.54)
}

TEST(TiffReaderStructure, KeepNativeFormatKeepsSixteenBitGrey) {
  TiffSources& sources = TiffSources::Get();
  ASSERT_TRUE(sources.ok);
  const Bytes file = ReadFileBytes(sources.Path("grey16"));
  EXPECT_EQ(DecodeBytes(file, 0, true).format, imgGray16);
  EXPECT_EQ(DecodeBytes(file, 0, false).format, imgBGR24);
  EXPECT_EQ(DecodeBytes(ReadFileBytes(sources.Path("pal")), 0, true).format, imgPal8);
}

TEST(TiffReaderStructure, PaletteWithoutUsableColourMapFails) {
  for (uint32_t count : {0u, 3u * 256u - 1u}) {
    TiffBuilder b;
    auto e = GreyImage(b, 2, 2, 1);
    e.erase(std::remove_if(e.begin(), e.end(), [](const TiffBuilder::Entry& x) { return x.tag == 262; }), e.end());
    e.push_back({262, 3, 1, 3});
    if (count > 0) e.push_back({320, 3, count, b.AddData(Bytes(size_t(count) * 2, 0x80))});
    EXPECT_FALSE(DecodeBytes(b.Finish(b.AddIfd(e))).ok) << count;
  }
}

TEST(TiffReaderStructure, RegisteredForLoadByNameAndContent) {
  EnsureRegistered();
  TiffSources& sources = TiffSources::Get();
  ASSERT_TRUE(sources.ok);
  TImageIO io;
  io.LoadFromFile(sources.Path("rgb"));
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.Image()->Width(), 37);
  const Bytes file = ReadFileBytes(sources.Path("rgba"));
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImageIO byContent;
  byContent.LoadFromStream(stream);
  EXPECT_EQ(byContent.AbortFlag, 0);
  EXPECT_EQ(byContent.IOParams().FormatId, ioTIFF);
  ASSERT_TRUE(byContent.Image()->HasAlphaChannel());
  EXPECT_EQ(byContent.Image()->GetAlpha(1, 0), 9);
}

// --- damaged files ---------------------------------------------------------------------

class TiffDamage : public testing::TestWithParam<const char*> {};

// Every cut of the file, and bytes changed at random, end cleanly.
TEST_P(TiffDamage, CutAndCorruptedFilesEndCleanly) {
  TPixelBudget budget(1 << 16);
  TiffSources& sources = TiffSources::Get();
  ASSERT_TRUE(sources.ok);
  TempDir folder("lumora_tiff_damage");
  const std::string made = folder.File("case.tif");
  ASSERT_EQ(RunTool(std::string("tiffcp ") + GetParam() + " " + ShellQuoted(sources.Path("rgb")) + " " +
                    ShellQuoted(made)),
            0);
  const Bytes file = ReadFileBytes(made);
  ASSERT_TRUE(DecodeBytes(file).ok);
  const size_t step = std::max<size_t>(file.size() / 97, 1);
  for (size_t cut = 0; cut < file.size(); cut += step) {
    const Bytes part(file.begin(), file.begin() + long(cut));
    (void)DecodeBytes(part);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    Bytes bad = file;
    for (int k = 0; k < 8; ++k) bad[random() % bad.size()] = uint8_t(random());
    (void)DecodeBytes(bad);
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, TiffDamage,
                         testing::Values("-c none", "-c lzw:2", "-c packbits", "-c zip", "-c jpeg",
                                         "-c lzw -t -w 16 -l 16", "-c none -p separate", "-8 -c lzw -B",
                                         "-8 -c zip -t -w 16 -l 16", "-c lzw -p separate -t -w 16 -l 16",
                                         "-f lsb2msb -c lzw:2"));

// A strip cut short: the rows its data cover come out as in the whole file,
// the read reports the damage, and the rows after the cut stay blank (the
// row the cut falls in may be made up of what is left). One strip of 600 x
// 400 RGB, so that Deflate spans more than one block of inflated rows.
class TiffCutStrip : public testing::TestWithParam<const char*> {};

// The inline StripByteCounts value of the first IFD (a single strip),
// little-endian, set to `count`; false when the file has no such entry.
bool SetSingleByteCount(Bytes& file, uint32_t count) {
  if (file.size() < 8 || file[0] != 'I') return false;
  const uint32_t ifd = uint32_t(file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24);
  if (size_t(ifd) + 2 > file.size()) return false;
  const int entries = file[ifd] | file[ifd + 1] << 8;
  for (int i = 0; i < entries; ++i) {
    uint8_t* e = &file[ifd + 2 + size_t(i) * 12];
    if ((e[0] | e[1] << 8) != 279 || (e[4] | e[5] << 8) != 1) continue;
    const int type = e[2] | e[3] << 8;
    if (type == 3) {
      e[8] = uint8_t(count);
      e[9] = uint8_t(count >> 8);
    } else {
      for (int k = 0; k < 4; ++k) e[8 + k] = uint8_t(count >> (8 * k));
    }
    return true;
  }
  return false;
}

uint32_t SingleByteCount(const Bytes& file) {
  const uint32_t ifd = uint32_t(file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24);
  const int entries = file[ifd] | file[ifd + 1] << 8;
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = &file[ifd + 2 + size_t(i) * 12];
    if ((e[0] | e[1] << 8) == 279)
      return (e[2] | e[3] << 8) == 3 ? uint32_t(e[8] | e[9] << 8)
                                     : uint32_t(e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24);
  }
  return 0;
}

// An RGB picture drawn by Pillow, its pixel (x, y) given by a Python
// expression (random seeded), laid out by tiffcp with the given options; the
// file's bytes, none when either tool failed.
Bytes PictureThroughTiffcp(const TempDir& folder, int seed, int width, int height, const std::string& pixel,
                           const std::string& tiffcpOptions) {
  const std::string source = folder.File("source.tif"), made = folder.File("case.tif");
  const std::string answer = lumora_test::RunPython(
      "import sys, random\nfrom PIL import Image\nrandom.seed(" + std::to_string(seed) + ")\nw, h = " +
          std::to_string(width) + ", " + std::to_string(height) + "\nim = Image.new('RGB', (w, h))\nim.putdata([" +
          pixel + " for y in range(h) for x in range(w)])\nim.save(sys.argv[1])\nprint('ok')\n",
      "", {source});
  if (answer.find("ok") == std::string::npos ||
      RunTool("tiffcp " + tiffcpOptions + " " + ShellQuoted(source) + " " + ShellQuoted(made)) != 0)
    return {};
  return ReadFileBytes(made);
}

TEST_P(TiffCutStrip, RowsBeforeTheCutStay) {
  TempDir folder("lumora_tiff_cut");
  const Bytes file = PictureThroughTiffcp(
      folder, 4, 600, 400, "((x * 3 + y) % 256, (x ^ y) % 256, random.randrange(256) if (x + y) % 5 == 0 else 9)",
      std::string("-r 400 ") + GetParam());
  ASSERT_FALSE(file.empty());
  const Decoded whole = DecodeBytes(file);
  ASSERT_TRUE(whole.ok);
  const uint32_t count = SingleByteCount(file);
  ASSERT_GT(count, 0u);
  for (const double part : {0.02, 0.3, 0.55, 0.8, 0.97}) {
    SCOPED_TRACE(part);
    Bytes cut = file;
    ASSERT_TRUE(SetSingleByteCount(cut, uint32_t(count * part)));
    const Decoded d = DecodeEvenDamaged(cut);
    EXPECT_FALSE(d.ok);
    ASSERT_EQ(d.rgba.height, 400);
    const size_t rowBytes = size_t(600) * 4;
    int same = 0;
    while (same < 400 && std::equal(d.rgba.pixels.begin() + long(same * rowBytes),
                                    d.rgba.pixels.begin() + long((same + 1) * rowBytes),
                                    whole.rgba.pixels.begin() + long(same * rowBytes)))
      ++same;
    // Most of what the data cover, and nothing after the row of the cut.
    EXPECT_GE(same, int(400 * part * 0.5));
    EXPECT_LT(same, 400);
    for (int y = same + 1; y < 400; ++y)
      for (int x = 0; x < 600; ++x)
        ASSERT_EQ(d.rgba.At(x, y, 0) | d.rgba.At(x, y, 1) | d.rgba.At(x, y, 2), 0) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, TiffCutStrip,
                         testing::Values("-c none", "-c lzw", "-c lzw:2", "-c packbits", "-c zip", "-c zip:2"));

// A tile cut short, in the image's inside (decoded in place) and at its
// right and bottom edges (decoded through a buffer kept from tile to tile):
// every other tile comes out as in the whole file, the tile's rows before the
// cut too, and its rows after the row of the cut are blank, never a
// neighbour's pixels left in the buffer. 72 x 72 RGB in 16 x 16 tiles, every
// pixel with a non-zero red.
class TiffCutTile : public testing::TestWithParam<const char*> {};

// The byte counts of the tiles of the first IFD (tag 325), little-endian.
struct TTileCounts {
  int type = 0;
  size_t at = 0;  // where the items lie in the file
  uint32_t n = 0;
};

TTileCounts FindTileCounts(const Bytes& file) {
  TTileCounts counts;
  const uint32_t ifd = uint32_t(file[4] | file[5] << 8 | file[6] << 16 | uint32_t(file[7]) << 24);
  const int entries = file[ifd] | file[ifd + 1] << 8;
  for (int i = 0; i < entries; ++i) {
    const size_t e = ifd + 2 + size_t(i) * 12;
    if ((file[e] | file[e + 1] << 8) != 325) continue;
    counts.type = file[e + 2] | file[e + 3] << 8;
    counts.n = uint32_t(file[e + 4] | file[e + 5] << 8 | file[e + 6] << 16 | uint32_t(file[e + 7]) << 24);
    const size_t size = counts.type == 3 ? 2 : 4;
    counts.at = size * counts.n <= 4
                    ? e + 8
                    : size_t(file[e + 8] | file[e + 9] << 8 | file[e + 10] << 16 | uint32_t(file[e + 11]) << 24);
  }
  return counts;
}

uint32_t TileCount(const Bytes& file, const TTileCounts& counts, uint32_t tile) {
  const uint8_t* p = &file[counts.at + tile * (counts.type == 3 ? 2 : 4)];
  return counts.type == 3 ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
}

void SetTileCount(Bytes& file, const TTileCounts& counts, uint32_t tile, uint32_t value) {
  uint8_t* p = &file[counts.at + tile * (counts.type == 3 ? 2 : 4)];
  for (int k = 0; k < (counts.type == 3 ? 2 : 4); ++k) p[k] = uint8_t(value >> (8 * k));
}

TEST_P(TiffCutTile, RowsAfterTheCutAreBlank) {
  TempDir folder("lumora_tiff_cut_tile");
  const Bytes file = PictureThroughTiffcp(folder, 5, 72, 72,
                                          "(1 + (x * 5 + y * 3) % 250, random.randrange(256), (x * y) % 256)",
                                          std::string("-t -w 16 -l 16 ") + GetParam());
  ASSERT_FALSE(file.empty());
  const Decoded whole = DecodeBytes(file);
  ASSERT_TRUE(whole.ok);
  const TTileCounts counts = FindTileCounts(file);
  ASSERT_EQ(counts.n, 25u);
  // Inside; right edge after another right-edge tile; bottom edge; corner.
  for (const uint32_t tile : {6u, 9u, 21u, 24u}) {
    for (const double part : {0.1, 0.45, 0.8}) {
      SCOPED_TRACE(testing::Message() << "tile " << tile << ", part " << part);
      const int x0 = int(tile % 5) * 16, y0 = int(tile / 5) * 16;
      const int x1 = std::min(x0 + 16, 72), y1 = std::min(y0 + 16, 72);
      // A bottom tile holds 8 rows of the image in its 16: the cut falls in those.
      const double share = part * (y1 - y0) / 16.0;
      Bytes cut = file;
      SetTileCount(cut, counts, tile, std::max<uint32_t>(uint32_t(TileCount(file, counts, tile) * share), 1));
      const Decoded d = DecodeEvenDamaged(cut);
      EXPECT_FALSE(d.ok);
      ASSERT_EQ(d.rgba.width, 72);
      ASSERT_EQ(d.rgba.height, 72);
      const auto inTile = [&](int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
      const auto rowSame = [&](int y) {
        for (int x = x0; x < x1; ++x)
          for (int c = 0; c < 3; ++c)
            if (d.rgba.At(x, y, c) != whole.rgba.At(x, y, c)) return false;
        return true;
      };
      int same = y0;
      while (same < y1 && rowSame(same)) ++same;
      EXPECT_LT(same, y1);
      for (int y = 0; y < 72; ++y)
        for (int x = 0; x < 72; ++x) {
          if (inTile(x, y) && y <= same) continue;
          for (int c = 0; c < 3; ++c) {
            const int expected = inTile(x, y) ? 0 : whole.rgba.At(x, y, c);
            ASSERT_EQ(d.rgba.At(x, y, c), expected) << x << "," << y << " channel " << c;
          }
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Compressions, TiffCutTile,
                         testing::Values("-c none", "-c lzw", "-c lzw:2", "-c packbits", "-c zip:2"));

// Two-dimensional fax rows whose coder wrote runs of no pixels (a white
// and a black run of 0 at a row's start, a black run of 0 at its end): the
// next row's b1 and b2 count them as changes, as libtiff's decoder does.
// 16-pixel rows made by hand, in Group 4 and in two-dimensional Group 3
// (after a first row coded one-dimensionally).
TEST(TiffReaderStructure, FaxRowsWithRunsOfNoPixels) {
  const std::string h = "001", pass = "0001", v0 = "1", eol = "000000000001";
  const std::string white0 = "00110101", white2 = "0111", white4 = "1011", white8 = "10011";
  const std::string black0 = "0000110111", black3 = "10", black4 = "011";
  // A row of ....####........ with runs of no pixels at 0 and at 16, and a
  // row that passes over the first of them, not over the run at 4:
  // ..###...........
  const std::string zeroRuns = h + white0 + black0 + h + white4 + black4 + h + white8 + black0;
  const std::string passing = pass + h + white2 + black3 + v0;
  struct Case {
    const char* name;
    int compression;
    uint32_t t4Options;
    std::string bits;
    Bytes rows;  // two bytes a row, 1 for black
  } cases[] = {
      {"group 4", 4, 0, zeroRuns + passing + eol + eol, {0x0F, 0x00, 0x38, 0x00}},
      {"group 3, two-dimensional", 3, 1,
       eol + "1" + white4 + black4 + white8 + eol + "0" + zeroRuns + eol + "0" + passing + eol,
       {0x0F, 0x00, 0x0F, 0x00, 0x38, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes strip((c.bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < c.bits.size(); ++i)
      if (c.bits[i] == '1') strip[i / 8] |= uint8_t(0x80 >> (i % 8));
    const int height = int(c.rows.size() / 2);
    TiffBuilder b;
    const uint32_t at = b.AddData(strip);
    const Bytes file = b.Finish(b.AddIfd({{256, 3, 1, 16}, {257, 3, 1, uint32_t(height)}, {258, 3, 1, 1},
                                          {259, 3, 1, uint32_t(c.compression)}, {262, 3, 1, 0}, {273, 4, 1, at},
                                          {279, 4, 1, uint32_t(strip.size())}, {292, 4, 1, c.t4Options}}));
    const Decoded ours = DecodeBytes(file);
    ASSERT_TRUE(ours.ok);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 16; ++x) {
        const bool black = (c.rows[size_t(y * 2 + x / 8)] >> (7 - x % 8)) & 1;
        EXPECT_EQ(ours.rgba.At(x, y, 0), black ? 0 : 255) << x << "," << y;
      }
    TempDir folder("lumora_tiff_fax");
    const std::string path = folder.File("fax.tif");
    WriteFileBytes(path, file);
    EXPECT_EQ(MaxDifference(ours.rgba, LibtiffRgba(path, folder)), 0);
  }
}

TEST(TiffDamage, BilevelCodersSurviveGarbage) {
  TPixelBudget budget(1 << 16);
  TiffSources& sources = TiffSources::Get();
  ASSERT_TRUE(sources.ok);
  for (const char* options : {"-c g3", "-c g3:2d", "-c g4"}) {
    TempDir folder("lumora_tiff_damage");
    const std::string made = folder.File("case.tif");
    ASSERT_EQ(RunTool(std::string("tiffcp ") + options + " " + ShellQuoted(sources.Path("bw")) + " " +
                      ShellQuoted(made)),
              0);
    const Bytes file = ReadFileBytes(made);
    std::mt19937 random(11);
    for (int round = 0; round < 80; ++round) {
      Bytes bad = file;
      for (int k = 0; k < 6; ++k) bad[random() % bad.size()] = uint8_t(random());
      (void)DecodeBytes(bad);
    }
  }
}

TEST(TiffDamage, HostileSizesAreRefusedBeforeAllocation) {
  const struct {
    uint32_t width, height, tileWidth, tileLength, samples;
  } cases[] = {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 1}, {1u << 20, 1u << 20, 0, 0, 1}, {100, 100, 0xFFFFFFF0, 16, 1},
               {100, 100, 16, 0, 1},              {100, 100, 0, 0, 60000},     {100, 100, 1, 1, 1}};
  for (const auto& c : cases) {
    TiffBuilder b;
    std::vector<TiffBuilder::Entry> e = {{256, 4, 1, c.width}, {257, 4, 1, c.height}, {258, 3, 1, 8},
                                         {262, 3, 1, 1},       {277, 3, 1, c.samples}, {273, 4, 1, 8},
                                         {279, 4, 1, 4}};
    if (c.tileWidth > 0 || c.tileLength > 0) {
      e.push_back({322, 4, 1, c.tileWidth});
      e.push_back({323, 4, 1, c.tileLength});
      e.push_back({324, 4, 1, 8});
    }
    const Bytes file = b.Finish(b.AddIfd(e));
    EnsureRegistered();
    TImgMemStream stream(file.data(), int64_t(file.size()));
    TImgBitmap bitmap;
    TIOParamsVals params;
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    std::unique_ptr<TImgMask> mask;
    int32_t count = 0;
    TAllocationWatch watch;
    TiffRead(bitmap, stream, count, &params, progress, &mask, TTiffReadOptions{});
    const size_t largest = watch.Largest();
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tiles " << c.tileWidth << "x" << c.tileLength
                                    << ", " << c.samples << " samples");
    EXPECT_EQ(abort, 1);
    // Nothing in proportion to the claimed size: no pixels beyond the small
    // picture the last case really describes, no buffer of megabytes.
    EXPECT_LE(int64_t(bitmap.Width()) * bitmap.Height(), 100 * 100);
    EXPECT_LT(largest, size_t(1) << 20);
  }
}

}  // namespace
}  // namespace img::tiff_test

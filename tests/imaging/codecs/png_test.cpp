// PNG codec: files made by Pillow and ImageMagick over every colour type, bit
// depth, tRNS, gamma and interlace read to Pillow's pixels; our files pass
// pngcheck and read back in Pillow as written; damaged files end with the
// abort byte.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/png_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "tests/imaging/codecs/codec_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {
namespace png_test_local {  // apart from the names of the other sources of a unity batch

using codec_test::Bytes;
using codec_test::RgbaOf;
using image_test::TempFolder;

// Pillow's pixels as RGBA, 8 bits: 16-bit grey by its high byte (Pillow's
// own conversion would clip it instead).
constexpr const char* kPillowRgba = R"(import sys
from PIL import Image
for path in sys.argv[1:]:
    im = Image.open(path)
    im.load()
    if im.mode in ('I;16', 'I;16B', 'I'):
        data = bytearray()
        for v in im.getdata():
            g = max(0, min(65535, v)) >> 8
            data += bytes((g, g, g, 255))
    else:
        data = im.convert('RGBA').tobytes()
    print(path.split('/')[-1], im.size[0], im.size[1], im.mode, data.hex())
)";

// Pillow fixtures: every colour type and depth it writes, with tRNS.
constexpr const char* kPillowFixtures = R"(import sys
from PIL import Image
d = sys.argv[1]
W, H = 13, 7
def px(x, y): return ((x * 19 + y * 7) % 256, (x * 5 + y * 31) % 256, (x * 11 + y * 3 + 90) % 256)
rgb = Image.new('RGB', (W, H))
rgb.putdata([px(x, y) for y in range(H) for x in range(W)])
rgb.save(d + '/rgb8.png')
rgba = rgb.copy(); rgba.putalpha(Image.new('L', (W, H), 0)); rgba.putdata([px(x, y) + ((x * 20 + y * 9) % 256,) for y in range(H) for x in range(W)]); rgba.save(d + '/rgba8.png')
grey = Image.new('L', (W, H)); grey.putdata([(x * 17 + y * 23) % 256 for y in range(H) for x in range(W)]); grey.save(d + '/g8.png')
grey.save(d + '/g8t.png', transparency=grey.getpixel((3, 2)))
la = Image.merge('LA', (grey, grey.point(lambda v: 255 - v))); la.save(d + '/la8.png')
bw = grey.point(lambda v: 255 if v > 120 else 0).convert('1'); bw.save(d + '/g1.png')
g16 = Image.new('I;16', (W, H)); g16.putdata([(x * 4099 + y * 9001) % 65536 for y in range(H) for x in range(W)]); g16.save(d + '/g16.png')
rgb.save(d + '/rgbt.png', transparency=px(4, 4))
for bits in (1, 2, 4, 8):
    n = 1 << bits
    p = Image.new('P', (W, H))
    pal = []
    for i in range(n): pal += [(i * 67 + 10) % 256, (i * 29 + 200) % 256, (i * 101) % 256]
    p.putpalette(pal + [0] * (768 - len(pal)))
    p.putdata([(x + y * 3) % n for y in range(H) for x in range(W)])
    p.save(d + '/p%d.png' % bits, bits=bits)
    if bits == 8:
        p.save(d + '/p8t.png', transparency=bytes([0, 128, 255, 7]))
    if bits == 2:
        p.save(d + '/p2t.png', bits=2, transparency=bytes([255, 0]))
bwp = Image.new('P', (W, H)); bwp.putpalette([0, 0, 0, 255, 255, 255]); bwp.putdata([(x ^ y) & 1 for y in range(H) for x in range(W)]); bwp.save(d + '/p1bw.png', bits=1)
rgb.save(d + '/dpi.png', dpi=(300, 300))
)";

// ImageMagick fixtures: low grey depths, 16-bit colour, grey-alpha 16,
// interlace (Adam7), and the gAMA and cHRM chunks it writes by default.
const std::vector<std::pair<std::string, std::string>> kMagickFixtures = {
    {"g2.png", "-size 13x7 gradient: -define png:color-type=0 -define png:bit-depth=2 -depth 2"},
    {"g4.png", "-size 13x7 gradient: -define png:color-type=0 -define png:bit-depth=4 -depth 4"},
    {"rgb16.png", "-size 13x7 gradient:red-blue -depth 16 -define png:color-type=2"},
    {"rgba16.png",
     "-size 13x7 gradient:yellow-navy \\( -size 13x7 gradient:gray90-gray20 \\) -alpha off -compose copy_opacity "
     "-composite -depth 16 -define png:color-type=6"},
    {"la16.png",
     "-size 13x7 gradient: \\( -size 13x7 gradient:gray30-gray80 -rotate 90 -resize 13x7! \\) -alpha off -compose "
     "copy_opacity -composite -depth 16 -define png:color-type=4"},
    {"rgbi.png", "-size 31x17 plasma:fractal -seed 3 -depth 8 -define png:color-type=2 -interlace PNG"},
    {"rgbai.png",
     "-size 31x17 gradient:red-green \\( -size 31x17 gradient:gray0-gray100 \\) -alpha off -compose copy_opacity "
     "-composite -depth 8 -define png:color-type=6 -interlace PNG"},
    {"g4i.png", "-size 31x17 gradient: -define png:color-type=0 -define png:bit-depth=4 -depth 4 -interlace PNG"},
    {"gamma.png", "-size 13x7 gradient:red-blue -gamma 1.7 -depth 8 -define png:color-type=2"},
    // Colour rows a few pixels either side of the widths turned four at a time.
    {"rgb6.png", "-size 6x3 plasma:fractal -seed 5 -depth 8 -define png:color-type=2"},
    {"rgb37.png", "-size 37x5 plasma:fractal -seed 6 -depth 8 -define png:color-type=2"},
};

// Takes what one PngRead call gives back. A mask left null after the read means the picture came
// without alpha. The progress object points at abort, so the struct has to outlive the read.
// Params start with their defaults, and a test may set some of them, such as PngBackground, before
// reading.
struct ReadResult {
  TImgBitmap bitmap;
  std::unique_ptr<TImgMask> mask;
  std::unique_ptr<TIOParamsVals> params = std::make_unique<TIOParamsVals>();
  uint8_t abort = 0;
};

// Opens the file and decodes it into result. Only KeepNativeFormat is overwritten in the params,
// so a background set by the caller beforehand still reaches the reader. With ignoreAlpha the
// transparency is blended into the pixels and no mask comes back.
void ReadPngFile(const std::string& path, ReadResult& result, bool keepNative = false, bool ignoreAlpha = false) {
  TImgFileStream stream(path, TImgFileStream::fmOpenRead);
  TCodecProgress progress;
  progress.Abort = &result.abort;
  result.params->KeepNativeFormat = keepNative;
  PngRead(stream, result.bitmap, *result.params, progress, false, &result.mask, ignoreAlpha);
}

// Same read from memory, for data that was damaged on purpose. KeepNativeFormat stays as the
// params have it, and alpha is always asked for as a mask.
void ReadPngBytes(const Bytes& data, ReadResult& result) {
  TImgMemStream stream(data.data(), int64_t(data.size()));
  TCodecProgress progress;
  progress.Abort = &result.abort;
  PngRead(stream, result.bitmap, *result.params, progress, false, &result.mask, false);
}

// Pillow's view of files: name -> "width height mode hex".
std::map<std::string, std::vector<std::string>> PillowView(const TempFolder& folder, const std::vector<std::string>& names) {
  std::string args;
  for (const std::string& name : names) args += " '" + folder / name + "'";
  std::string output;
  // The script's success is not looked at here. If it stops early, files are missing from the map,
  // and callers notice through count() or through at() throwing.
  image_test::RunPython(folder, kPillowRgba, args, output);
  std::map<std::string, std::vector<std::string>> view;
  std::istringstream lines(output);
  // Takes five fields per file, split at white space, in the order the script prints them. The key
  // is the bare file name, since the script cuts the folder off. A file name with a space in it
  // would shift all the fields that follow.
  for (std::string name, width, height, mode, hex; lines >> name >> width >> height >> mode >> hex;)
    view[name] = {width, height, mode, hex};
  return view;
}

// Only the outcome reported by RunCommand counts; the text pngcheck prints is collected and
// dropped.
bool PngcheckPasses(const std::string& path) {
  std::string output;
  return image_test::RunCommand("pngcheck -q '" + path + "' 2>&1", output);
}

class PngTest : public ::testing::Test {
 protected:
  // The tests that go through the format registry, by FormatByType or TImageIO::LoadFromFile, need
  // the formats registered first. Once for the whole suite is enough.
  static void SetUpTestSuite() { RegisterBuiltInFormats(); }
  void SetUp() override {
    LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  }
};

// Pillow and ImageMagick make the fixtures, Pillow decodes all of them in one run, and our reader
// must give the same RGBA bytes. Adding a fixture to either table is enough to have it tested, as
// the files are found by listing the folder.
TEST_F(PngTest, FilesOfEveryKindReadAsPillowReadsThem) {
  TempFolder folder("lumora-png");
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, kPillowFixtures, "'" + folder.Path() + "'", output));
  // The PNG: prefix fixes the output format for ImageMagick, whatever the file name says.
  for (const auto& [name, options] : kMagickFixtures)
    ASSERT_TRUE(image_test::RunCommand("convert " + options + " 'PNG:" + folder / name + "' 2>&1", output))
        << name << output;
  std::vector<std::string> names;
  for (const std::string& name : folder.Entries())
    if (name.size() > 4 && name.substr(name.size() - 4) == ".png") names.push_back(name);
  // Guards against a loop over next to nothing: the two tables make 27 files, 16 from Pillow and
  // 11 from ImageMagick, so fewer than 20 means the fixtures went wrong.
  ASSERT_GE(names.size(), 20u);
  const auto view = PillowView(folder, names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(view.count(name), 1u);
    const std::vector<std::string>& expected = view.at(name);
    // Keeping the native format may change how the bitmap stores its pixels, but not the colours,
    // so both reads are held to the same expected bytes.
    for (bool keepNative : {false, true}) {
      ReadResult result;
      ReadPngFile(folder / name, result, keepNative);
      ASSERT_EQ(result.abort, 0);
      EXPECT_EQ(std::to_string(result.bitmap.Width()), expected[0]);
      EXPECT_EQ(std::to_string(result.bitmap.Height()), expected[1]);
      // Entry 3 is the hex dump of the pixels; entry 2, Pillow's mode, is not compared. The mask
      // supplies the alpha bytes, and a null mask has to come out as opaque to match Pillow.
      EXPECT_EQ(codec_test::Hex(RgbaOf(result.bitmap, result.mask.get())), expected[3]) << "native " << keepNative;
    }
  }
}

TEST_F(PngTest, PixelFormatsAndParamsFollowTheFile) {
  TempFolder folder("lumora-png");
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, kPillowFixtures, "'" + folder.Path() + "'", output));
  // Picks rgb16.png by its place in the table, so an entry inserted before it would have to move
  // this index too.
  ASSERT_TRUE(image_test::RunCommand("convert " + kMagickFixtures[2].second + " 'PNG:" + folder / "rgb16.png'", output));
  struct Case {
    const char* file;
    bool keepNative;
    TImgPixelFormat format;
    int bits;
    int samples;
    bool mask;
  };
  // Bits and samples describe the file, not the bitmap: p1.png is expanded to imgBGR24 yet still
  // reports 1 bit and 1 sample. A one-bit palette of plain black and white (p1bw.png) becomes
  // imgBW1, while the coloured one in p1.png does not. A mask is expected for tRNS as well as for
  // a real alpha channel.
  const Case cases[] = {
      {"g1.png", false, imgBW1, 1, 1, false},       {"p1bw.png", false, imgBW1, 1, 1, false},
      {"p1.png", false, imgBGR24, 1, 1, false},     {"p1.png", true, imgPal8, 1, 1, false},
      {"p8.png", false, imgBGR24, 8, 1, false},     {"p8.png", true, imgPal8, 8, 1, false},
      {"p8t.png", true, imgPal8, 8, 1, true},       {"g8.png", true, imgGray8, 8, 1, false},
      {"g8t.png", true, imgGray8, 8, 1, true},      {"rgb16.png", false, imgBGR24, 16, 3, false},
      {"rgba8.png", false, imgBGR24, 8, 4, true},   {"la8.png", false, imgBGR24, 8, 2, true},
      {"g16.png", false, imgBGR24, 16, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ReadResult result;
    ReadPngFile(folder / c.file, result, c.keepNative);
    ASSERT_EQ(result.abort, 0);
    EXPECT_EQ(result.bitmap.PixelFormat(), c.format);
    EXPECT_EQ(result.params->BitsPerSample, c.bits);
    EXPECT_EQ(result.params->SamplesPerPixel, c.samples);
    EXPECT_EQ(result.mask != nullptr, c.mask);
  }
  // The file's palette goes to the params and to a native bitmap.
  ReadResult palette;
  ReadPngFile(folder / "p2.png", palette, true);
  // Asserted, not just expected, before entry 1 is looked at. The fixture script gives that entry
  // red 1 * 67 + 10 = 77 and green 1 * 29 + 200 = 229.
  ASSERT_EQ(palette.params->PaletteCount, 4);
  EXPECT_EQ(palette.params->Palette[1].r, 77);
  EXPECT_EQ(palette.bitmap.Palette()[1].g, 229);
  // pHYs of 11811 pixels per metre is 300 DPI; none gives the default.
  ReadResult dpi, plain;
  ReadPngFile(folder / "dpi.png", dpi);
  ReadPngFile(folder / "rgb8.png", plain);
  EXPECT_EQ(dpi.params->DotsPerInchX, 300);
  EXPECT_EQ(dpi.params->DotsPerInchY, 300);
  EXPECT_EQ(plain.params->DotsPerInchX, DefaultDpiX);
}

TEST_F(PngTest, IgnoringAlphaCompositesOnTheBackground) {
  TempFolder folder("lumora-png");
  std::string output;
  // The insertion point 33 is the 8-byte signature plus the 25 bytes of the IHDR chunk. bKGD has
  // to come before IDAT, and its three values are 16 bits wide even in an 8-bit file. The chunk's
  // CRC covers its type and data but not its length.
  const char* script = R"(import sys
from PIL import Image
im = Image.new('RGBA', (3, 1)); im.putdata([(200, 100, 50, 0), (10, 20, 30, 255), (250, 250, 250, 128)])
im.save(sys.argv[1] + '/plain.png')
# Pillow writes no bKGD: the chunk goes in after IHDR by hand.
import struct, zlib
data = open(sys.argv[1] + '/plain.png', 'rb').read()
body = b'bKGD' + struct.pack('>HHH', 0, 128, 255)
chunk = struct.pack('>I', 6) + body + struct.pack('>I', zlib.crc32(body))
open(sys.argv[1] + '/bkgd.png', 'wb').write(data[:33] + chunk + data[33:])
)";
  ASSERT_TRUE(image_test::RunPython(folder, script, "'" + folder.Path() + "'", output));
  ReadResult plain;
  plain.params->PngBackground = TRGB{40, 80, 120};
  ReadPngFile(folder / "plain.png", plain, false, true);
  ASSERT_EQ(plain.abort, 0);
  EXPECT_FALSE(plain.mask);
  // TRGB lists blue first, so {40, 80, 120} has red 120. Alpha 0 gives exactly the background, and
  // the opaque pixel (10, 20, 30) next to it comes back as {30, 20, 10}.
  EXPECT_EQ(GetPixelRGB(plain.bitmap, 0, 0), (TRGB{40, 80, 120}));
  EXPECT_EQ(GetPixelRGB(plain.bitmap, 1, 0), (TRGB{30, 20, 10}));
  // Blend of red 250 over 120 at alpha 128, rounded by adding 127: (32000 + 15240 + 127) / 255 =
  // 185.
  EXPECT_EQ(GetPixelRGB(plain.bitmap, 2, 0).r, (250 * 128 + 120 * 127 + 127) / 255);

  // A bKGD chunk wins over PngBackground and comes back in 8 bits.
  ReadResult bkgd;
  bkgd.params->PngBackground = TRGB{40, 80, 120};
  ReadPngFile(folder / "bkgd.png", bkgd, false, true);
  ASSERT_EQ(bkgd.abort, 0);
  EXPECT_EQ(GetPixelRGB(bkgd.bitmap, 0, 0), (TRGB{255, 128, 0}));
  EXPECT_EQ(bkgd.params->PngBackground, (TRGB{255, 128, 0}));

  // A palette with tRNS, native format asked for: composited in colour.
  ASSERT_TRUE(image_test::RunPython(folder, R"(import sys
from PIL import Image
p = Image.new('P', (2, 1)); p.putpalette([200, 100, 50, 10, 20, 30]); p.putdata([0, 1])
p.save(sys.argv[1] + '/pt.png', transparency=bytes([0, 255]))
)", "'" + folder.Path() + "'", output));
  ReadResult palette;
  palette.params->PngBackground = TRGB{40, 80, 120};
  ReadPngFile(folder / "pt.png", palette, true, true);
  ASSERT_EQ(palette.abort, 0);
  // The background colour is not among the two palette entries of the file, so a paletted bitmap
  // could not show the blended pixel. Hence the request for the native format gives way here.
  EXPECT_EQ(palette.bitmap.PixelFormat(), imgBGR24);
  EXPECT_EQ(GetPixelRGB(palette.bitmap, 0, 0), (TRGB{40, 80, 120}));
  EXPECT_EQ(GetPixelRGB(palette.bitmap, 1, 0), (TRGB{30, 20, 10}));
}

// --- writing -------------------------------------------------------------------------

void FillColours(TImgBitmap& bitmap, int width, int height, int colours) {
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with whatever the
  // bitmap then holds.
  ASSERT_TRUE(bitmap.Allocate(width, height, imgBGR24));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      // With a positive count the index cycles through at most that many values, and the odd
      // factors below keep up to 256 of them distinct. The picture's size limits it too: 200
      // colours at 21 by 9 reach only x + 2y = 36, so 37 colours. With 0 the index just grows and
      // the bytes wrap.
      const int i = colours > 0 ? (x + 2 * y) % colours : x * 7 + y * 13;
      row[3 * x] = uint8_t(i * 53 + 7);
      row[3 * x + 1] = uint8_t(i * 97 + 100);
      row[3 * x + 2] = uint8_t(i * 31 + 200);
    }
  }
}

// Three equal channels in each pixel let the writer choose a grey file where one sample per pixel
// is asked for. Values wrap at 256, so dark and bright greys both occur even in a small picture.
void FillGrey(TImgBitmap& bitmap, int width, int height) {
  ASSERT_TRUE(bitmap.Allocate(width, height, imgBGR24));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = uint8_t(x * 23 + y * 41);
  }
}

// The caller owns the abort byte and it is not cleared here. The stream is local and gone on
// return, so the file can be opened again straight away.
void WritePngFile(const std::string& path, TImgBitmap& bitmap, TIOParamsVals& params, const TImgMask* mask,
                  uint8_t& abort) {
  TImgFileStream stream(path, TImgFileStream::fmCreate);
  TCodecProgress progress;
  progress.Abort = &abort;
  PngWrite(stream, bitmap, params, progress, mask);
}

// The IHDR's bit depth and colour type.
std::pair<int, int> HeaderOf(const Bytes& file) {
  if (file.size() < 33) return {-1, -1};
  // The signature takes 8 bytes, chunk length and type 8 more, width and height another 8, which
  // puts the bit depth at 24 and the colour type at 25. A file too short for a whole IHDR gave
  // {-1, -1} above, which matches no real header.
  return {file[24], file[25]};
}

// Each case is written, checked by pngcheck, compared with the expected IHDR and decoded by
// Pillow. The expected pixels are worked out from the source bitmap, not from our own reader, so a
// mistake shared by writer and reader would still show.
TEST_F(PngTest, WrittenFilesPassPngcheckAndReadBackInPillow) {
  LUMORA_REQUIRE_TOOL(image_test::ToolAvailable("/usr/bin/pngcheck"), "pngcheck");
  TempFolder folder("lumora-png");
  struct Case {
    const char* name;
    int colours;  // 0: many colours; -1: grey
    int bits;
    int samples;
    bool interlaced;
    int depth;
    int colourType;
  };
  // The last two columns are what the IHDR must say. One sample per pixel gives a palette (type 3)
  // for coloured pictures, but type 0 for grey ones and for 1 bit. The same two colours thus
  // become a palette at 2 bits in pal1.png and black and white at 1 bit in bilevel.png.
  const Case cases[] = {
      {"rgb.png", 0, 8, 3, false, 8, 2},         {"rgbi.png", 0, 8, 3, true, 8, 2},
      {"pal1.png", 2, 2, 1, false, 2, 3},        {"pal2.png", 4, 2, 1, false, 2, 3},
      {"pal4.png", 16, 4, 1, false, 4, 3},       {"pal4i.png", 11, 4, 1, true, 4, 3},
      {"pal8.png", 200, 8, 1, false, 8, 3},      {"grey2.png", -1, 2, 1, false, 2, 0},
      {"grey4.png", -1, 4, 1, false, 4, 0},      {"grey8.png", -1, 8, 1, false, 8, 0},
      {"grey16.png", -1, 16, 1, false, 16, 0},   {"bilevel.png", 2, 1, 1, false, 1, 0},
  };
  std::vector<std::string> names;
  std::map<std::string, Bytes> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImgBitmap bitmap;
    if (c.colours < 0)
      FillGrey(bitmap, 21, 9);
    else
      FillColours(bitmap, 21, 9, c.colours);
    TIOParamsVals params;
    params.BitsPerSample = c.bits;
    params.SamplesPerPixel = c.samples;
    params.PngInterlaced = c.interlaced;
    uint8_t abort = 0;
    WritePngFile(folder / c.name, bitmap, params, nullptr, abort);
    ASSERT_EQ(abort, 0);
    EXPECT_TRUE(PngcheckPasses(folder / c.name));
    EXPECT_EQ(HeaderOf(image_test::ReadFile(folder / c.name)), std::make_pair(c.depth, c.colourType));
    Bytes rgba = RgbaOf(bitmap, nullptr);
    // Depth 16 needs no correction: the Pillow script takes the high byte of each sample, which is
    // the 8-bit grey that went in.
    if (c.colours < 0 && c.bits < 8) {
      // Grey of fewer bits keeps the top bits; readers scale them back up.
      const int levels = (1 << c.bits) - 1;
      // Every fourth byte is alpha and stays. For 2 bits, grey 100 gives 100 >> 6 = 1, then 1 *
      // 255 / 3 = 85; for 4 bits it gives 6, then 6 * 255 / 15 = 102.
      for (size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgba[i] = uint8_t((rgba[i] >> (8 - c.bits)) * 255 / levels);
    }
    if (c.bits == 1) {
      // Two colours become black and white, the darker one black.
      for (size_t i = 0; i < rgba.size(); i += 4) {
        // FillColours gives index 0 red 200 and index 1 red 31 + 200 = 231, so the red byte alone
        // tells the two colours apart. Changing its formula means changing this number.
        const uint8_t v = rgba[i] == 200 ? 0 : 255;
        rgba[i] = rgba[i + 1] = rgba[i + 2] = v;
      }
    }
    expected[c.name] = rgba;
    names.push_back(c.name);
  }
  const auto view = PillowView(folder, names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(view.count(name), 1u);
    EXPECT_EQ(view.at(name)[3], codec_test::Hex(expected[name]));
  }
}

TEST_F(PngTest, AlphaIsWrittenOnlyWhenTheMaskHasTransparency) {
  TempFolder folder("lumora-png");
  TImgBitmap bitmap;
  FillColours(bitmap, 9, 5, 6);
  TImgMask opaque, partial;
  ASSERT_TRUE(opaque.Allocate(9, 5, 8));
  opaque.Fill(255);
  ASSERT_TRUE(partial.Allocate(9, 5, 8));
  partial.Fill(255);
  partial.SetPixel(2, 1, 0);
  partial.SetPixel(4, 3, 0);
  partial.SetPixel(5, 3, 90);

  TIOParamsVals params;
  uint8_t abort = 0;
  // A mask that is 255 throughout adds nothing, so the file stays colour type 2; one transparent
  // pixel is enough for type 6.
  WritePngFile(folder / "opaque.png", bitmap, params, &opaque, abort);
  EXPECT_EQ(HeaderOf(image_test::ReadFile(folder / "opaque.png")).second, 2);
  WritePngFile(folder / "rgba.png", bitmap, params, &partial, abort);
  EXPECT_EQ(HeaderOf(image_test::ReadFile(folder / "rgba.png")).second, 6);
  ASSERT_EQ(abort, 0);

  // A palette with alpha: index 0 is the background and fully transparent.
  params.SamplesPerPixel = 1;
  params.BitsPerSample = 8;
  params.PngBackground = TRGB{1, 2, 3};
  WritePngFile(folder / "palpha.png", bitmap, params, &partial, abort);
  ASSERT_EQ(abort, 0);
  EXPECT_TRUE(PngcheckPasses(folder / "palpha.png"));
  ReadResult back;
  ReadPngFile(folder / "palpha.png", back, true);
  ASSERT_EQ(back.abort, 0);
  ASSERT_TRUE(back.mask);
  EXPECT_EQ(back.bitmap.PixelFormat(), imgPal8);
  // Reads the raw palette index, not a colour: pixel (2, 1) has mask value 0 and must point at
  // entry 0, which is set aside for transparency.
  EXPECT_EQ(back.bitmap.GetScanline(1)[2], 0);
  EXPECT_EQ(back.mask->GetPixel(2, 1), 0);
  EXPECT_EQ(back.mask->GetPixel(5, 3), 0);  // partial alpha has no entry of its own
  EXPECT_EQ(back.mask->GetPixel(0, 0), 255);
  // Opaque pixels keep their exact colour, as the six colours and the background entry fit easily
  // into 256 entries.
  EXPECT_EQ(GetPixelRGB(back.bitmap, 0, 0), GetPixelRGB(bitmap, 0, 0));
  EXPECT_EQ(back.params->PngBackground, (TRGB{1, 2, 3}));

  // In Pillow the RGBA file shows the mask as alpha.
  const auto view = PillowView(folder, {"rgba.png"});
  EXPECT_EQ(view.at("rgba.png")[3], codec_test::Hex(RgbaOf(bitmap, &partial)));
}

TEST_F(PngTest, SixteenBitImagesKeepTheirSamples) {
  TempFolder folder("lumora-png");
  TImgBitmap grey, colour;
  ASSERT_TRUE(grey.Allocate(5, 3, imgGray16));
  ASSERT_TRUE(colour.Allocate(5, 3, imgRGB48));
  for (int y = 0; y < 3; ++y) {
    auto* g = reinterpret_cast<uint16_t*>(grey.GetScanline(y));
    // The largest sample is 4 * 12345 + 2 * 301 = 49982, so nothing wraps. The low bytes vary,
    // which would reveal a writer that goes through 8 bits.
    for (int x = 0; x < 5; ++x) g[x] = uint16_t(x * 12345 + y * 301);
    auto* c = reinterpret_cast<uint16_t*>(colour.GetScanline(y));
    for (int x = 0; x < 15; ++x) c[x] = uint16_t(x * 4001 + y * 77);
  }
  TIOParamsVals params;
  params.BitsPerSample = 16;
  params.SamplesPerPixel = 1;
  uint8_t abort = 0;
  WritePngFile(folder / "g16.png", grey, params, nullptr, abort);
  params.SamplesPerPixel = 3;
  WritePngFile(folder / "c16.png", colour, params, nullptr, abort);
  ASSERT_EQ(abort, 0);
  EXPECT_TRUE(PngcheckPasses(folder / "g16.png"));
  EXPECT_TRUE(PngcheckPasses(folder / "c16.png"));
  std::string output;
  // Prints the full 16-bit samples. PillowView would not do, because its script keeps only the
  // high byte of 16-bit grey.
  ASSERT_TRUE(image_test::RunPython(folder, R"(import sys
from PIL import Image
print(' '.join(str(v) for v in Image.open(sys.argv[1]).getdata()))
)", "'" + folder / "g16.png" + "'", output));
  std::string expected;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) expected += (expected.empty() ? "" : " ") + std::to_string(uint16_t(x * 12345 + y * 301));
  EXPECT_EQ(output, expected + "\n");
  // The colour file is compared in 8 bits per channel only, as the script converts it to RGBA.
  const auto view = PillowView(folder, {"c16.png"});
  EXPECT_EQ(view.at("c16.png")[3], codec_test::Hex(RgbaOf(colour, nullptr)));
}

TEST_F(PngTest, ResolutionAndBackgroundAreStored) {
  TempFolder folder("lumora-png");
  TImgBitmap bitmap;
  FillColours(bitmap, 4, 4, 0);
  TIOParamsVals params;
  params.SetDotsPerInchX(300);
  params.SetDotsPerInchY(72);
  params.PngBackground = TRGB{30, 20, 10};
  uint8_t abort = 0;
  WritePngFile(folder / "dpi.png", bitmap, params, nullptr, abort);
  ASSERT_EQ(abort, 0);
  std::string output;
  ASSERT_TRUE(image_test::RunCommand("pngcheck -v '" + folder / "dpi.png" + "'", output));
  // PNG stores whole pixels per metre: 300 / 0.0254 = 11811.02 and 72 / 0.0254 = 2834.6, rounded
  // to 11811 and 2835.
  EXPECT_NE(output.find("11811x2835 pixels/meter"), std::string::npos) << output;
  // Red 10, green 20 and blue 30 in hex, which also proves the blue-first order of TRGB is turned
  // round on writing.
  EXPECT_NE(output.find("red = 0x000a, green = 0x0014, blue = 0x001e"), std::string::npos) << output;
  ReadResult back;
  ReadPngFile(folder / "dpi.png", back);
  EXPECT_EQ(back.params->DotsPerInchX, 300);
  EXPECT_EQ(back.params->DotsPerInchY, 72);
  EXPECT_EQ(back.params->PngBackground, (TRGB{30, 20, 10}));
  EXPECT_EQ(PngPixelsPerMetre(300), 11811);
  // The way back has to round: 11811 * 0.0254 is 299.9994, and cutting the fraction off would give
  // 299.
  EXPECT_EQ(PngDotsPerInch(11811), 300);
}

// --- damaged data, streams, the I/O object ----------------------------------------------

// A small valid PNG made by our writer.
Bytes SmallPng(bool interlaced = false) {
  // Tests depend on this size and pattern: the damaged headers reuse 23 and 11, and the stream
  // test rebuilds the same picture to compare pixels. The abort byte is not passed on, so a failed
  // write shows only when the data is read.
  TImgBitmap bitmap;
  FillColours(bitmap, 23, 11, 0);
  TIOParamsVals params;
  params.PngInterlaced = interlaced;
  TImgMemoryStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  PngWrite(stream, bitmap, params, progress, nullptr);
  return stream.Data();
}

// Bit-by-bit CRC-32 as PNG defines it, with all ones at the start and the result inverted. Being
// separate from the codec, it lets a test alter a chunk and still give it a valid checksum.
uint32_t Crc(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320 ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Sets IHDR width and height and mends the chunk's CRC.
Bytes WithSize(Bytes file, uint32_t width, uint32_t height) {
  // PNG numbers are big-endian, so the highest byte goes first: a height of 500 becomes 0, 0, 1,
  // 0xF4. Width starts at offset 16 and height at 20.
  for (int i = 0; i < 4; ++i) {
    file[16 + i] = uint8_t(width >> (24 - 8 * i));
    file[20 + i] = uint8_t(height >> (24 - 8 * i));
  }
  // The sum runs over the 4 type bytes and 13 data bytes of IHDR, from offset 12, and is stored at
  // 29. With a valid CRC the reader has to object to the size itself and not to the checksum.
  const uint32_t crc = Crc(file.data() + 12, 17);
  for (int i = 0; i < 4; ++i) file[29 + i] = uint8_t(crc >> (24 - 8 * i));
  return file;
}

TEST_F(PngTest, DamagedFilesEndWithTheAbortFlag) {
  const Bytes good = SmallPng();
  const Bytes interlaced = SmallPng(true);
  std::vector<std::pair<std::string, Bytes>> cases;
  // The cuts fall at telling places: an empty file, inside the signature, inside IHDR, inside the
  // header of the next chunk, and halfway. IEND is 12 bytes long, so 13 off the end also takes a
  // byte of the chunk before it, and 1 off the end breaks only IEND's own CRC.
  for (size_t cut : {size_t(0), size_t(5), size_t(20), size_t(40), good.size() / 2, good.size() - 13, good.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + long(cut))});
  cases.push_back({"interlaced cut", Bytes(interlaced.begin(), interlaced.begin() + long(interlaced.size() * 2 / 3))});
  Bytes badCrc = good;
  // The stored CRC is left as it was, so it no longer fits the changed data.
  badCrc[good.size() / 2] ^= 0x55;
  cases.push_back({"damaged IDAT", badCrc});
  Bytes badSignature = good;
  badSignature[1] = 'Q';
  cases.push_back({"signature", badSignature});
  cases.push_back({"beyond the pixel budget", WithSize(good, 1000000, 1000000)});
  cases.push_back({"zero width", WithSize(good, 0, 11)});
  // The header promises 500 rows while the compressed data holds 11; running out of rows must
  // count as a failure, not as a short picture.
  cases.push_back({"rows missing", WithSize(good, 23, 500)});
  Bytes hugeChunk(good.begin(), good.begin() + 33);
  // The length 0x7FFFFFF0 is still within PNG's limit of 2^31 - 1, so only the real size of the
  // stream shows it to be wrong. The chunk goes in right after IHDR, at offset 33.
  const uint8_t header[8] = {0x7F, 0xFF, 0xFF, 0xF0, 'z', 'T', 'X', 't'};
  hugeChunk.insert(hugeChunk.end(), header, header + 8);
  hugeChunk.insert(hugeChunk.end(), good.begin() + 33, good.end());
  cases.push_back({"chunk longer than the file", hugeChunk});
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    ReadResult result;
    ReadPngBytes(data, result);
    EXPECT_NE(result.abort, 0);
  }
  // The control case: the undamaged data must read well, or the failures above would prove
  // nothing.
  ReadResult fine;
  ReadPngBytes(good, fine);
  EXPECT_EQ(fine.abort, 0);
}

TEST_F(PngTest, ReadsAtTheStreamPositionAndStopsAfterIend) {
  Bytes data(17, 0xAB);
  const Bytes png = SmallPng(true);
  data.insert(data.end(), png.begin(), png.end());
  data.insert(data.end(), {1, 2, 3});
  TImgMemStream stream(data.data(), int64_t(data.size()));
  stream.SetPosition(17);
  EXPECT_TRUE(PngSignatureTest(stream));
  // The signature test has to put the position back, since the read that follows starts from it.
  EXPECT_EQ(stream.Position(), 17);
  // The registry's procedure is what icon entries read through.
  const FormatRecord* record = FormatByType(ioPNG);
  ASSERT_TRUE(record && record->ReadProc);
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TCodecReadArgs args;
  record->ReadProc(stream, bitmap, params, progress, args);
  ASSERT_EQ(abort, 0);
  EXPECT_EQ(bitmap.Width(), 23);
  // The three bytes after the PNG must stay unread. A reader that fetches in blocks would end too
  // far on, and data following the picture in a container would be lost.
  EXPECT_EQ(stream.Position(), int64_t(17 + png.size()));
  TImgBitmap original;
  FillColours(original, 23, 11, 0);
  EXPECT_EQ(RgbaOf(bitmap, nullptr), RgbaOf(original, nullptr));
}

// Accepts a few bytes, then writes nothing more.
class ShortStream : public TImgMemoryStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    // A write is refused whole if it would take the stream past 100 bytes: at size 95, 8 bytes are
    // turned down while 4 still go in. It returns 0 and does not throw, so the writer has to
    // compare the count.
    if (Size() + count > 100) return 0;
    return TImgMemoryStream::Write(buffer, count);
  }
};

// The picture has 64 * 64 * 3 = 12288 bytes of pixels, far beyond the 100 the stream takes. A
// stream that stops accepting data is reported by the abort byte alone, without an exception.
TEST_F(PngTest, AShortWriteSetsTheAbortFlag) {
  TImgBitmap bitmap;
  FillColours(bitmap, 64, 64, 0);
  TIOParamsVals params;
  params.PngCompression = 0;
  ShortStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  EXPECT_NO_THROW(PngWrite(stream, bitmap, params, progress, nullptr));
  EXPECT_NE(abort, 0);
}

TEST_F(PngTest, ALibraryErrorRaisesInvalidGraphic) {
  // Wider than the library writes: its error leaves the writer as the
  // exception, never through the library's frames.
  TImgBitmap bitmap;
  // One pixel over a width of 1000000; a single row keeps the bitmap at about 3 MB.
  ASSERT_TRUE(bitmap.Allocate(1000001, 1, imgBGR24));
  TIOParamsVals params;
  TImgMemoryStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  // Written out by hand because the message is checked along with the type. An exception of
  // another type is not caught here and fails the test through the framework.
  try {
    PngWrite(stream, bitmap, params, progress, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EInvalidGraphic& error) {
    EXPECT_STREQ(error.what(), "Error on creating PNG");
  }
  // The caller gets both signals: the exception and the abort byte, so code that looks only at the
  // flag notices the failure too.
  EXPECT_NE(abort, 0);
}

TEST_F(PngTest, TheImageObjectKeepsAlphaThroughSaveAndLoad) {
  TempFolder folder("lumora-png");
  TImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(6, 4, imgBGR24));
  io.Image()->Fill(0x102030);
  // The right and bottom edges belong to the rectangle: it covers x 0 to 2 and y 0 to 1, which is
  // why (1, 1) is expected to be transparent below.
  io.Image()->GetAlphaChannel()->FillRect(0, 0, 2, 1, 0);
  // Marks the channel as no longer wholly opaque, since alpha is written only for a mask that has
  // transparency.
  io.Image()->GetAlphaChannel()->SetFull(false);
  io.SavePngFile(folder / "a.png");
  ASSERT_EQ(io.AbortFlag, 0);
  TImageIO reader;
  // Loads without naming the format, so the PNG reader has to be found through the registered
  // formats; FormatId at the end confirms the choice.
  reader.LoadFromFile(folder / "a.png");
  ASSERT_EQ(reader.AbortFlag, 0);
  ASSERT_TRUE(reader.Image()->HasAlphaChannel());
  EXPECT_EQ(reader.Image()->GetAlpha(1, 1), 0);
  EXPECT_EQ(reader.Image()->GetAlpha(4, 3), 255);
  EXPECT_EQ(reader.IOParams().FormatId, ioPNG);
}

}  // namespace png_test_local
}  // namespace
}  // namespace img

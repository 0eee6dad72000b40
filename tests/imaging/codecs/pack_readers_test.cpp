// The image-format pack's readers against real tools: ImageMagick writes the
// SGI, Photoshop and Photo-CD files and decodes them again (Pillow for
// indexed Photoshop files, which ImageMagick cannot read back); the other
// formats come from fixtures written here from their published layouts, read
// back by ImageMagick where it reads them (Dr. Halo, the EPS's TIFF preview)
// and otherwise compared with the pixels the fixture was made from.
#include <gtest/gtest.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imaging/codecs/pack_eps.h"
#include "tests/imaging/codecs/pack_test_support.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {
namespace pack_readers_test_local {  // apart from the names of the other sources of a unity batch

using namespace pack_test;
using image_test::TempFolder;

bool HaveConvert() { return image_test::ToolAvailable("/usr/bin/convert"); }

bool Convert(const std::string& arguments) {
  std::string output;
  return image_test::RunCommand("/usr/bin/convert " + arguments + " 2>/dev/null", output);
}

// The tools' test picture: a gradient with a filled rectangle, 8 bits.
std::string MakeSource(const TempFolder& folder) {
  const std::string name = folder / "source.png";
  EXPECT_TRUE(Convert("-size 37x23 gradient:red-blue -fill green -draw 'rectangle 5,5 15,12' -fill '#c08040' "
                      "-draw 'circle 28,15 31,18' -depth 8 " + name));
  return name;
}

// Largest difference of any sample between our image and a PPM the tool wrote.
int MaxDifference(img::TImgBitmap& ours, const std::string& ppm) {
  img::TImgBitmap theirs;
  if (!image_test::ReadPpm(ppm, theirs)) return 1000;
  if (ours.Width() != theirs.Width() || ours.Height() != theirs.Height()) return 1001;
  int worst = 0;
  for (int y = 0; y < ours.Height(); ++y) {
    const uint8_t* a = ours.GetScanline(y);
    const uint8_t* b = theirs.GetScanline(y);
    for (int i = 0; i < ours.Width() * 3; ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  }
  return worst;
}

void ExpectPixels(img::TImgBitmap& ours, int width, int height, const Bytes& rgb) {
  ASSERT_EQ(ours.Width(), width);
  ASSERT_EQ(ours.Height(), height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const img::TRGB p = image_test::PixelOf(ours, x, y);
      const uint8_t* e = &rgb[size_t((y * width + x) * 3)];
      ASSERT_EQ((std::array<int, 3>{p.r, p.g, p.b}), (std::array<int, 3>{e[0], e[1], e[2]})) << x << "," << y;
    }
}

struct ToolCase {
  const char* name;
  const char* options;  // how ImageMagick writes the file
  const char* prefix;   // the format ImageMagick is told, when the name does not say it
  img::TPackFormat format;
  int tolerance;
  int bitsPerSample;
  int samplesPerPixel;
};

class PackToolFiles : public ::testing::TestWithParam<ToolCase> {};

TEST_P(PackToolFiles, DecodeAsTheToolDoes) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  const ToolCase& c = GetParam();
  TempFolder folder("lumora-pack");
  const std::string source = MakeSource(folder);
  const std::string file = folder / c.name;
  ASSERT_TRUE(Convert(source + " " + c.options + " " + c.prefix + file));
  const std::string ppm = folder / "oracle.ppm";
  ASSERT_TRUE(Convert(file + "[0] -alpha off -depth 8 " + ppm));
  auto decoded = PackDecode(image_test::ReadFile(file));
  ASSERT_EQ(decoded->format, c.format);
  ASSERT_TRUE(decoded->ok);
  EXPECT_EQ(decoded->aborted, 0);
  EXPECT_LE(MaxDifference(decoded->bitmap, ppm), c.tolerance);
  EXPECT_EQ(decoded->bitsPerSample, c.bitsPerSample);
  EXPECT_EQ(decoded->samplesPerPixel, c.samplesPerPixel);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PackToolFiles,
    ::testing::Values(ToolCase{"rle.sgi", "-compress RLE", "", img::pfSgi, 0, 8, 3},
                      ToolCase{"raw.sgi", "-compress none", "", img::pfSgi, 0, 8, 3},
                      ToolCase{"deep.sgi", "-depth 16 -compress RLE", "", img::pfSgi, 1, 16, 3},
                      ToolCase{"deepraw.sgi", "-depth 16 -compress none", "", img::pfSgi, 1, 16, 3},
                      ToolCase{"grey.bw", "-colorspace gray -compress RLE", "sgi:", img::pfSgi, 0, 8, 1},
                      ToolCase{"alpha.rgba", "-alpha set -channel A -evaluate set 50% +channel", "sgi:", img::pfSgi,
                               0, 8, 4},
                      ToolCase{"rle.psd", "-type TrueColor", "", img::pfPhotoshop, 0, 8, 3},
                      ToolCase{"raw.psd", "-type TrueColor -compress none", "", img::pfPhotoshop, 0, 8, 3},
                      ToolCase{"deep.psd", "-type TrueColor -depth 16", "", img::pfPhotoshop, 1, 16, 3},
                      ToolCase{"grey.psd", "-colorspace gray", "", img::pfPhotoshop, 0, 8, 1},
                      ToolCase{"greydeep.pdd", "-colorspace gray -depth 16", "psd:", img::pfPhotoshop, 1, 16, 1},
                      ToolCase{"cmyk.psd", "-colorspace cmyk", "", img::pfPhotoshop, 2, 8, 4}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == '.') ch = '_';
      return name;
    });

// ImageMagick writes the pack; Pillow decodes it as the published PhotoYCC
// equations say (ImageMagick's own decode maps the colours through a tone
// curve of its own). The tolerance covers the two programs' rounding.
TEST(PackPhotoCd, BaseImageAsPillowDecodesIt) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder("lumora-pack");
  const std::string source = MakeSource(folder);
  const std::string file = folder / "photo.pcd";
  ASSERT_TRUE(Convert(source + " -resize 768x512! " + file));
  // Pillow writes the raw RGB bytes: a hex dump of the whole image is slow to parse.
  const char* script = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())
print(im.format, im.mode)
)";
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder, script, file + " " + folder / "pillow.rgb", output));
  EXPECT_EQ(output, "PCD RGB\n");
  const Bytes expected = image_test::ReadFile(folder / "pillow.rgb");
  const Bytes bytes = image_test::ReadFile(file);
  auto decoded = PackDecode(bytes);
  ASSERT_EQ(decoded->format, img::pfPhotoCd);
  ASSERT_TRUE(decoded->ok);
  ASSERT_EQ(decoded->bitmap.Width(), 768);
  ASSERT_EQ(decoded->bitmap.Height(), 512);
  ASSERT_EQ(expected.size(), size_t(768 * 512 * 3));
  int worst = 0;
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 768; ++x) {
      const img::TRGB p = image_test::PixelOf(decoded->bitmap, x, y);
      const uint8_t* e = &expected[size_t((y * 768 + x) * 3)];
      worst = std::max({worst, std::abs(p.r - e[0]), std::abs(p.g - e[1]), std::abs(p.b - e[2])});
    }
  EXPECT_LE(worst, 4);

  // Without the Base image the pack falls back to Base/4, then Base/16.
  auto quarter = PackDecode(Bytes(bytes.begin(), bytes.begin() + 0x30000));
  ASSERT_TRUE(quarter->ok);
  EXPECT_EQ(quarter->bitmap.Width(), 384);
  auto sixteenth = PackDecode(Bytes(bytes.begin(), bytes.begin() + 0xB800));
  ASSERT_TRUE(sixteenth->ok);
  EXPECT_EQ(sixteenth->bitmap.Width(), 192);
}

// The pack's orientation byte turns the image as ImageMagick turns it: 1 a
// quarter counter-clockwise (the right half goes up), 3 clockwise.
TEST(PackPhotoCd, OrientationTurnsAsImageMagickDoes) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  TempFolder folder("lumora-pack");
  const std::string file = folder / "halves.pcd";
  ASSERT_TRUE(Convert("-size 384x512 xc:black -size 384x512 xc:white +append -depth 8 " + file));
  Bytes bytes = image_test::ReadFile(file);
  ASSERT_GT(bytes.size(), size_t(0xE02));
  for (const auto& [orientation, topIsWhite] : {std::pair{1, true}, std::pair{3, false}}) {
    bytes[0xE02] = uint8_t(orientation);
    image_test::WriteFile(folder / "turned.pcd", bytes);
    ASSERT_TRUE(Convert(folder / "turned.pcd" + " -depth 8 " + folder / "oracle.ppm"));
    img::TImgBitmap theirs;
    ASSERT_TRUE(image_test::ReadPpm(folder / "oracle.ppm", theirs));
    auto decoded = PackDecode(bytes);
    ASSERT_TRUE(decoded->ok);
    ASSERT_EQ(decoded->bitmap.Width(), 512);
    ASSERT_EQ(decoded->bitmap.Height(), 768);
    ASSERT_EQ(theirs.Width(), 512);
    for (int y : {10, 757}) {
      const bool white = (y == 10) == topIsWhite;
      EXPECT_EQ(image_test::PixelOf(decoded->bitmap, 256, y).g > 128, white) << orientation << " row " << y;
      EXPECT_EQ(image_test::PixelOf(theirs, 256, y).g > 128, white) << orientation << " row " << y;
    }
  }
}

TEST(PackPhotoshop, IndexedAsPillowDecodesIt) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder("lumora-pack");
  const std::string source = MakeSource(folder);
  const std::string file = folder / "indexed.psd";
  ASSERT_TRUE(Convert(source + " -type palette " + file));
  std::string output, header;
  ASSERT_TRUE(image_test::RunPython(folder, image_test::kPillowDumpRgb, file, output));
  const Bytes expected = image_test::ParsePillowDump(output, header);
  EXPECT_EQ(header, "PSD P");
  auto decoded = PackDecode(image_test::ReadFile(file));
  ASSERT_TRUE(decoded->ok);
  ExpectPixels(decoded->bitmap, 37, 23, expected);
}

TEST(PackPhotoshop, BitmapModeOneIsBlack) {
  // 10 x 2: row 0 alternates black and white, row 1 is black then white.
  const Bytes rows = {0xAA, 0x80, 0xF8, 0x00};
  auto decoded = PackDecode(MakePsdBitmap(10, 2, rows));
  ASSERT_TRUE(decoded->ok);
  EXPECT_EQ(decoded->bitsPerSample, 1);
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(image_test::PixelOf(decoded->bitmap, x, 0).g, x % 2 == 0 ? 0 : 255) << x;
    EXPECT_EQ(image_test::PixelOf(decoded->bitmap, x, 1).g, x < 5 ? 0 : 255) << x;
  }
}

TEST(PackHalo, GreyIndicesAsImageMagickReadsThem) {
  const int width = 300, height = 7;  // rows longer than one literal packet
  Bytes indices;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) indices.push_back(uint8_t(x > 250 ? 99 : (x * 7 + y * 31) % 256));
  const Bytes file = MakeCut(width, height, indices);
  auto decoded = PackDecode(file);
  ASSERT_EQ(decoded->format, img::pfHalo);
  ASSERT_TRUE(decoded->ok);
  Bytes grey;
  for (uint8_t v : indices) grey.insert(grey.end(), {v, v, v});
  ExpectPixels(decoded->bitmap, width, height, grey);
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  TempFolder folder("lumora-pack");
  image_test::WriteFile(folder / "picture.cut", file);
  ASSERT_TRUE(Convert(folder / "picture.cut" + " -depth 8 " + folder / "oracle.ppm"));
  EXPECT_EQ(MaxDifference(decoded->bitmap, folder / "oracle.ppm"), 0);
}

TEST(PackAutodesk, PaletteScaledFromSixBits) {
  const int width = 9, height = 4;
  Bytes palette(768, 0), indices, expected;
  for (int i = 0; i < 256; ++i) {
    palette[size_t(3 * i)] = uint8_t(i % 64);
    palette[size_t(3 * i + 1)] = uint8_t((i * 3) % 64);
    palette[size_t(3 * i + 2)] = uint8_t(63 - i % 64);
  }
  for (int i = 0; i < width * height; ++i) {
    const uint8_t index = uint8_t(i * 11);
    indices.push_back(index);
    for (int c = 0; c < 3; ++c) expected.push_back(uint8_t(palette[size_t(3 * index + c)] * 255 / 63));
  }
  auto decoded = PackDecode(MakeCel(width, height, palette, indices));
  ASSERT_EQ(decoded->format, img::pfAutodesk);
  ASSERT_TRUE(decoded->ok);
  ExpectPixels(decoded->bitmap, width, height, expected);
}

TEST(PackWavefront, RowsBottomFirstRunsAndLiterals) {
  for (int channels : {3, 1}) {
    const int width = 200, height = 5;
    Bytes rgb = TestPicture(width, height);
    if (channels == 1)
      for (size_t i = 0; i < rgb.size(); i += 3) rgb[i + 1] = rgb[i + 2] = rgb[i];
    auto decoded = PackDecode(MakeRla(width, height, channels, rgb));
    ASSERT_EQ(decoded->format, img::pfWavefront) << channels;
    ASSERT_TRUE(decoded->ok) << channels;
    EXPECT_EQ(decoded->samplesPerPixel, channels);
    ExpectPixels(decoded->bitmap, width, height, rgb);
  }
}

// PostScript behind a DOS EPS binary header that gives no TIFF preview.
Bytes DosEpsWithoutPreview(const std::string& text) {
  Bytes binary = {0xC5, 0xD0, 0xD3, 0xC6};
  Le32(binary, 30);
  Le32(binary, uint32_t(text.size()));
  for (int i = 0; i < 4; ++i) Le32(binary, 0);
  binary.push_back(0xFF);
  binary.push_back(0xFF);
  binary.insert(binary.end(), text.begin(), text.end());
  return binary;
}

TEST(PackEps, TiffPreviewAsImageMagickReadsIt) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  TempFolder folder("lumora-pack");
  const std::string source = MakeSource(folder);
  ASSERT_TRUE(Convert(source + " -compress lzw " + folder / "preview.tif"));
  ASSERT_TRUE(Convert(folder / "preview.tif" + " -depth 8 " + folder / "oracle.ppm"));
  auto decoded = PackDecode(MakeEps(image_test::ReadFile(folder / "preview.tif")));
  ASSERT_EQ(decoded->format, img::pfEps);
  ASSERT_TRUE(decoded->ok);
  EXPECT_EQ(MaxDifference(decoded->bitmap, folder / "oracle.ppm"), 0);

  // PostScript without a preview is drawn over its bounding box.
  const std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
  auto plain = PackDecode(Bytes(text.begin(), text.end()));
  EXPECT_EQ(plain->format, img::pfEps);
  ASSERT_TRUE(plain->ok);
  EXPECT_EQ(plain->bitmap.Width(), 10);
  EXPECT_EQ(plain->bitmap.Height(), 10);
}

// An EPS without a preview: a small drawing, written by hand, with an
// offset bounding box. Our picture equals Ghostscript's own PPM of it.
TEST(PackEps, PostScriptWithoutPreviewAsGhostscriptDrawsIt) {
  TempFolder folder("lumora-pack");
  const std::string text =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 20 30 83 71\n%%EndComments\n"
      "1 0 0 setrgbcolor 20 30 40 25 rectfill\n"
      "0 0 1 setrgbcolor 60 50 moveto 83 71 lineto 83 50 lineto closepath fill\n"
      "0 0.5 0 setrgbcolor 3 setlinewidth 25 65 moveto 75 35 lineto stroke\n"
      "showpage\n%%EOF\n";
  const std::string eps = folder / "drawing.eps";
  image_test::WriteFile(eps, Bytes(text.begin(), text.end()));
  ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -dNOINTERPOLATE -sDEVICE=ppmraw -r72 -dEPSCrop "
                         "-sOutputFile=" + folder / "oracle.ppm" + " " + eps + " >/dev/null 2>&1").c_str()),
            0);
  auto decoded = PackDecode(Bytes(text.begin(), text.end()));
  ASSERT_EQ(decoded->format, img::pfEps);
  ASSERT_TRUE(decoded->ok);
  EXPECT_EQ(decoded->bitmap.Width(), 63);
  EXPECT_EQ(decoded->bitmap.Height(), 41);
  EXPECT_EQ(MaxDifference(decoded->bitmap, folder / "oracle.ppm"), 0);

  // The same PostScript behind a binary header with no TIFF preview.
  auto viaHeader = PackDecode(DosEpsWithoutPreview(text));
  ASSERT_TRUE(viaHeader->ok);
  EXPECT_EQ(MaxDifference(viaHeader->bitmap, folder / "oracle.ppm"), 0);
}

// EPS files without a preview in the layouts writers use, each drawn as
// Ghostscript draws it with -dEPSCrop at 72 dpi: the file itself where
// Ghostscript finds its box, else the same drawing with the box written at
// the top of the header comments, where Ghostscript looks for it.
TEST(PackEps, EveryLayoutIsDrawnAsGhostscriptCropsIt) {
  TempFolder folder("lumora-pack");
  const std::string drawing =
      "1 0 0 setrgbcolor 12 22 40 20 rectfill\n"
      "0 0 1 setrgbcolor 60 30 moveto 100 65 lineto 100 30 lineto closepath fill\n"
      "0 0.5 0 setrgbcolor 3 setlinewidth 15 60 moveto 95 25 lineto stroke\n";
  const std::string top = "%!PS-Adobe-3.0 EPSF-3.0\n";
  auto lines = [](std::string text, const char* end) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string(end) : std::string(1, c);
    return out;
  };
  struct Case {
    const char* name;
    std::string file;       // the EPS as written
    std::string reference;  // what Ghostscript is shown; empty: the file
    int width, height;
  };
  const std::string box = "%%BoundingBox: 10 20 110 70\n";
  const std::string body = "%%EndComments\n" + drawing + "showpage\n";
  const std::string plain = top + box + body;
  std::vector<Case> cases = {
      {"box first", plain, "", 100, 50},
      {"box among other comments",
       top + "%%Title: (layout)\n%%Creator: (hand)\n%%CreationDate: (today)\n%%Pages: 1\n" + box + body, "", 100, 50},
      {"box at the end", top + "%%BoundingBox: (atend)\n" + body + "%%Trailer\n" + box + "%%EOF\n", plain, 100, 50},
      {"box at the end, a stale one in an embedded document",
       top + "%%BoundingBox: (atend)\n%%EndComments\n%%BeginDocument: inner.eps\n%%BoundingBox: 0 0 500 500\n"
             "%%EndDocument\n" + drawing + "showpage\n%%Trailer\n" + box,
       plain, 100, 50},
      {"box after the comments", top + "%%Title: (late)\n%%EndComments\n" + box + drawing + "showpage\n", plain, 100,
       50},
      {"CR LF line ends", lines(plain, "\r\n"), "", 100, 50},
      {"CR line ends", lines(plain, "\r"), "", 100, 50},
      {"CR line ends, box at the end",
       lines(top + "%%BoundingBox: (atend)\n" + body + "%%Trailer\n" + box, "\r"), plain, 100, 50},
      {"no showpage", top + box + "%%EndComments\n" + drawing, "", 100, 50},
      // Sides of 100.1 and 50.2 points round to the nearest pixel.
      {"fractional box", top + "%%BoundingBox: 10.4 20.5 110.5 70.7\n" + body, "", 100, 50},
      {"exact box beside the whole one",
       top + box + "%%HiResBoundingBox: 10.3 20.6 109.4 69.5\n" + body, "", 99, 49},
      {"exact box larger than the whole one",
       top + "%%BoundingBox: 10 20 40 40\n%%HiResBoundingBox: 10 20 110.5 70.4\n" + body, "", 101, 50},
      {"exact box at the end",
       top + "%%BoundingBox: (atend)\n%%HiResBoundingBox: (atend)\n" + body + "%%Trailer\n" + box +
           "%%HiResBoundingBox: 10.3 20.6 109.4 69.5\n",
       top + box + "%%HiResBoundingBox: 10.3 20.6 109.4 69.5\n" + body, 99, 49},
  };
  // A DOS EPS binary header, no TIFF preview, over the CR LF text.
  {
    const std::string text = lines(plain, "\r\n");
    const Bytes binary = DosEpsWithoutPreview(text);
    cases.push_back({"DOS binary header", std::string(binary.begin(), binary.end()), text, 100, 50});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = c.reference.empty() ? c.file : c.reference;
    const std::string eps = folder / "reference.eps";
    image_test::WriteFile(eps, Bytes(shown.begin(), shown.end()));
    std::remove((folder / "oracle.ppm").c_str());
    ASSERT_EQ(std::system(("gs -q -dSAFER -dBATCH -dNOPAUSE -dNOINTERPOLATE -sDEVICE=ppmraw -r72 -dEPSCrop "
                           "-sOutputFile=" + folder / "oracle.ppm" + " " + eps + " >/dev/null 2>&1").c_str()),
              0);
    img::TImgBitmap oracle;
    ASSERT_TRUE(image_test::ReadPpm(folder / "oracle.ppm", oracle));
    EXPECT_EQ(oracle.Width(), c.width);
    EXPECT_EQ(oracle.Height(), c.height);
    auto decoded = PackDecode(Bytes(c.file.begin(), c.file.end()));
    ASSERT_EQ(decoded->format, img::pfEps);
    ASSERT_TRUE(decoded->ok);
    EXPECT_EQ(decoded->bitmap.Width(), c.width);
    EXPECT_EQ(decoded->bitmap.Height(), c.height);
    EXPECT_EQ(MaxDifference(decoded->bitmap, folder / "oracle.ppm"), 0);
  }
}

// The size rule alone: each side of the box rounded to the nearest point,
// halves upwards, the exact box before the whole one.
TEST(PackEps, BoundingBoxAndPictureSize) {
  struct Case {
    const char* text;
    bool found;
    int64_t width, height;
  };
  const Case cases[] = {
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100.5 50.5\n", true, 101, 51},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100.49 50.51\n", true, 100, 51},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0.7 0.2 100.1 50.9\n", true, 99, 51},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: -10.5 -5.5 90 44.5\n", true, 101, 50},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 200 200\n%%HiResBoundingBox: 0 0 30.6 20.2\n", true, 31, 20},
      // An exact box of no area gives way to the whole one.
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 30 20\n%%HiResBoundingBox: 0 0 0 0\n", true, 30, 20},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox:0 0 30 20\n", true, 30, 20},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: (atend)\nshowpage\n", false, 0, 0},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 nan 20\n", false, 0, 0},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1e300 20\n", false, 0, 0},
      {"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 30 0 10 20\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    img::TEpsBox box;
    const bool found =
        img::EpsBoundingBox(img::TPackBytes(reinterpret_cast<const uint8_t*>(text.data()), int64_t(text.size())), box);
    ASSERT_EQ(found, c.found);
    if (!found) continue;
    int64_t width = 0, height = 0;
    img::EpsPictureSize(box, width, height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

// PostScript that never ends is stopped at the time bound and ends with the
// abort flag; so does PostScript Ghostscript refuses.
TEST(PackEps, HostilePostScriptEndsWithinTheTimeBound) {
  const double saved = img::EpsRenderSeconds;
  img::EpsRenderSeconds = 3;
  for (const std::string body : {"{ } loop\n", "{ 1 1 add pop } loop\n", "(/etc/passwd) (r) file\n",
                                 "nonsense-operator\n"}) {
    const std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 50 50\n" + body + "showpage\n";
    const auto started = std::chrono::steady_clock::now();
    auto decoded = PackDecode(Bytes(text.begin(), text.end()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << body;
    EXPECT_FALSE(decoded->ok) << body;
    EXPECT_EQ(decoded->aborted, 1) << body;
  }
  // No bounding box, or one of no area: nothing to size the picture by.
  for (const std::string head : {"", "%%BoundingBox: 0 0 0 50\n", "%%BoundingBox: (atend)\n"}) {
    const std::string text = "%!PS-Adobe-3.0 EPSF-3.0\n" + head + "showpage\n";
    auto decoded = PackDecode(Bytes(text.begin(), text.end()));
    EXPECT_FALSE(decoded->ok) << head;
  }
  img::EpsRenderSeconds = saved;
}

TEST(PackPaintShopPro, CompositeInEveryCompression) {
  const int width = 13, height = 6;
  const Bytes rgb = TestPicture(width, height);
  Bytes paletteRgb, indices, indexed;
  for (int i = 0; i < 16; ++i) paletteRgb.insert(paletteRgb.end(), {uint8_t(i * 16), uint8_t(255 - i * 9), 77});
  for (int i = 0; i < width * height; ++i) {
    const uint8_t index = uint8_t((i * 5) % 16);
    indices.push_back(index);
    indexed.insert(indexed.end(), paletteRgb.begin() + 3 * index, paletteRgb.begin() + 3 * index + 3);
  }
  for (int compression : {0, 1, 2}) {
    auto full = PackDecode(MakePsp(width, height, 24, compression, rgb, {}, {}));
    ASSERT_EQ(full->format, img::pfPaintShopPro);
    ASSERT_TRUE(full->ok) << compression;
    ExpectPixels(full->bitmap, width, height, rgb);
    auto paletted = PackDecode(MakePsp(width, height, 8, compression, {}, indices, paletteRgb));
    ASSERT_TRUE(paletted->ok) << compression;
    ExpectPixels(paletted->bitmap, width, height, indexed);
  }
  // Version 3 files (Paint Shop Pro 5) are known but not read.
  Bytes old = MakePsp(width, height, 24, 0, rgb, {}, {});
  old[32] = 3;
  auto refused = PackDecode(old);
  EXPECT_EQ(refused->format, img::pfPaintShopPro);
  EXPECT_FALSE(refused->ok);
}

}  // namespace pack_readers_test_local
}  // namespace

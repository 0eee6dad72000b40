// The Photoshop reader beyond raw and PackBits RGB: zip data with and without
// prediction, Lab and multichannel modes, and the merged transparency kept as
// the alpha mask. ImageMagick writes the files with alpha and decodes them
// again; zip and Lab files are written here from the published layout, with
// Pillow reading their raw twins, LittleCMS (through Pillow) converting Lab
// and ImageMagick decoding multichannel images.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "tests/imaging/codecs/pack_test_support.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {

using namespace pack_test;
using image_test::TempFolder;

// The sides differ, so swapped axes or a wrong row length show up as wrong pixels. The expected
// arrays are built from the same two constants.
constexpr int kWidth = 19, kHeight = 7;

bool HaveConvert() { return image_test::ToolAvailable("/usr/bin/convert"); }

// The arguments become part of a shell line as they stand, so callers must quote what the shell
// would interpret, such as colours that start with #. Error output is discarded and only the
// result tells of a failure.
bool Convert(const std::string& arguments) {
  std::string output;
  return image_test::RunCommand("/usr/bin/convert " + arguments + " 2>/dev/null", output);
}

// Samples of `count` interleaved channels as planes; 16-bit planes carry a
// low byte the reader must drop.
std::vector<Bytes> Planes(const Bytes& samples, int count, int depth) {
  std::vector<Bytes> planes(static_cast<size_t>(count));
  for (size_t i = 0; i < samples.size(); ++i) {
    Bytes& plane = planes[i % size_t(count)];
    plane.push_back(samples[i]);
    // The low byte follows the high one, as the file is big-endian. Sample 4 gets the low byte 4 *
    // 37 + 11 = 159, so a reader that rounded to the nearest 8-bit value would come out one too
    // high there.
    if (depth == 16) plane.push_back(uint8_t(i * 37 + 11));
  }
  return planes;
}

// Pixels of kWidth x kHeight with `count` channels, different in every channel.
Bytes Samples(int count) {
  Bytes out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < count; ++c) out.push_back(uint8_t(x * (23 + 9 * c) + y * (41 - 5 * c) + 60 * c));
  return out;
}

// Compares the picture with interleaved RGB, top row first. The assertions leave only this helper,
// at the first wrong pixel, so the calling test goes on with its remaining checks.
void ExpectPixels(img::TImgBitmap& ours, int width, int height, const Bytes& rgb, int tolerance = 0) {
  ASSERT_EQ(ours.Width(), width);
  ASSERT_EQ(ours.Height(), height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const img::TRGB p = image_test::PixelOf(ours, x, y);
      const uint8_t* e = &rgb[size_t((y * width + x) * 3)];
      // The tolerance applies to the worst of the three components, not to their sum.
      const int worst = std::max({std::abs(p.r - e[0]), std::abs(p.g - e[1]), std::abs(p.b - e[2])});
      ASSERT_LE(worst, tolerance) << x << "," << y << ": " << int(p.r) << " " << int(p.g) << " " << int(p.b)
                                  << " against " << int(e[0]) << " " << int(e[1]) << " " << int(e[2]);
    }
}

// The mask's values, top row first; empty without a mask.
Bytes MaskValues(const img::TImgMask* mask) {
  Bytes out;
  // A missing mask gives the same empty result as an empty expectation, which lets a table of
  // cases compare masked and unmasked files in one way.
  if (mask == nullptr) return out;
  for (int y = 0; y < mask->Height(); ++y)
    for (int x = 0; x < mask->Width(); ++x) out.push_back(uint8_t(mask->GetPixel(x, y)));
  return out;
}

// The channel c of interleaved samples.
Bytes Channel(const Bytes& samples, int count, int c) {
  Bytes out;
  // Starts at sample c and steps over whole pixels. With c equal to the number of colour channels
  // it picks out the first extra channel.
  for (size_t i = size_t(c); i < samples.size(); i += size_t(count)) out.push_back(samples[i]);
  return out;
}

// --- zip data ---------------------------------------------------------------

struct ZipCase {
  const char* name;
  // 1 is grey, 3 RGB and 4 CMYK here; the test derives the number of channels from it.
  int mode;
  int depth;
  // 2 is plain zip and 3 is zip with prediction.
  int compression;
  // True gives every channel a zip stream of its own; false puts all the planes into one stream.
  bool streamPerChannel;
};

class PsdZip : public ::testing::TestWithParam<ZipCase> {};

TEST_P(PsdZip, PlanesComeBackAsStored) {
  const ZipCase& c = GetParam();
  const int colour = c.mode == 3 ? 3 : c.mode == 4 ? 4 : 1;
  const Bytes samples = Samples(colour);
  PsdPlanes p{kWidth, kHeight, c.depth, c.mode, Planes(samples, colour, c.depth), c.compression,
              c.streamPerChannel};
  Bytes expected;
  // Inks are multiplied by black and divided by 255 with truncation. The first CMYK pixel is 0,
  // 60, 120, 180, which gives 0, 60 * 180 / 255 = 42 and 120 * 180 / 255 = 84. No tolerance is
  // allowed below, so a reader that rounded the last one to 85 would fail.
  for (size_t i = 0; i < samples.size(); i += size_t(colour)) {
    const uint8_t* s = &samples[i];
    if (colour == 1)
      expected.insert(expected.end(), {s[0], s[0], s[0]});
    else if (colour == 3)
      expected.insert(expected.end(), {s[0], s[1], s[2]});
    else  // inverted inks: 255 is none
      expected.insert(expected.end(),
                      {uint8_t(s[0] * s[3] / 255), uint8_t(s[1] * s[3] / 255), uint8_t(s[2] * s[3] / 255)});
  }
  auto decoded = PackDecode(MakePsd(p));
  ASSERT_EQ(decoded->format, img::pfPhotoshop);
  ASSERT_TRUE(decoded->ok);
  // This is the depth of the file, 16 for the deep cases, although the pixels compared below have
  // 8 bits.
  EXPECT_EQ(decoded->bitsPerSample, c.depth);
  EXPECT_EQ(decoded->samplesPerPixel, colour);
  // The file has exactly the channels its mode needs, so none is left over to become a mask.
  EXPECT_EQ(decoded->mask, nullptr);
  ExpectPixels(decoded->bitmap, kWidth, kHeight, expected);
}

// The case names replace the numbers gtest would append, so they must be unique and consist of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Codings, PsdZip,
                         ::testing::Values(ZipCase{"rgb8", 3, 8, 2, false}, ZipCase{"rgb8predicted", 3, 8, 3, false},
                                           ZipCase{"rgb16", 3, 16, 2, true},
                                           ZipCase{"rgb16predicted", 3, 16, 3, false},
                                           ZipCase{"rgb16predictedPerChannel", 3, 16, 3, true},
                                           ZipCase{"grey8predictedPerChannel", 1, 8, 3, true},
                                           ZipCase{"grey16", 1, 16, 2, false},
                                           ZipCase{"cmyk8predicted", 4, 8, 3, false},
                                           ZipCase{"cmyk16predicted", 4, 16, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PsdZipFiles, BitmapModeUnpredicted) {
  // 10 x 2: row 0 alternates black and white, row 1 is black then white.
  PsdPlanes p{10, 2, 1, 0, {{0xAA, 0x80, 0xF8, 0x00}}, 2};
  auto decoded = PackDecode(MakePsd(p));
  ASSERT_TRUE(decoded->ok);
  for (int x = 0; x < 10; ++x) {
    EXPECT_EQ(image_test::PixelOf(decoded->bitmap, x, 0).g, x % 2 == 0 ? 0 : 255) << x;
    EXPECT_EQ(image_test::PixelOf(decoded->bitmap, x, 1).g, x < 5 ? 0 : 255) << x;
  }
}

// The writer's layout checked by a reader we did not write: Pillow reads the
// raw twin of the zip files.
TEST(PsdZipFiles, RawTwinAsPillowReadsIt) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder("lumora-psd");
  const Bytes samples = Samples(3);
  // No compression is given here, so the planes are stored raw, which Pillow can read.
  const Bytes raw = MakePsd(PsdPlanes{kWidth, kHeight, 8, 3, Planes(samples, 3, 8)});
  image_test::WriteFile(folder / "raw.psd", raw);
  std::string output, header;
  ASSERT_TRUE(image_test::RunPython(folder, image_test::kPillowDumpRgb, folder / "raw.psd", output));
  const Bytes expected = image_test::ParsePillowDump(output, header);
  EXPECT_EQ(header, "PSD RGB");
  // Pillow returning exactly the samples shows that the writer's header and plane order are right.
  // Only then do its pixels serve as the reference for the zip file made from the same planes.
  EXPECT_EQ(expected, samples);
  auto decoded = PackDecode(MakePsd(PsdPlanes{kWidth, kHeight, 8, 3, Planes(samples, 3, 8), 3}));
  ASSERT_TRUE(decoded->ok);
  ExpectPixels(decoded->bitmap, kWidth, kHeight, expected);
}

// --- Lab --------------------------------------------------------------------

// 8-bit Lab samples over the whole range: L, a, b with 128 as zero.
Bytes LabSamples() {
  Bytes out;
  // Five values of L, five of a and four of b make 100 colours, which the test lays out as a
  // picture 100 pixels wide and one high.
  for (int l : {0, 40, 128, 200, 255})
    for (int a : {0, 60, 128, 170, 255})
      for (int b : {10, 90, 128, 220}) out.insert(out.end(), {uint8_t(l), uint8_t(a), uint8_t(b)});
  return out;
}

// LittleCMS's conversion of 8-bit D50 Lab to sRGB (relative colorimetric,
// intent 1), computed without its precalculated tables, whose
// interpolation strays near the gamut's edges.
bool LabOracle(const TempFolder& folder, const Bytes& lab, Bytes& rgb) {
  // The script takes the Lab triples as an image of one row, converts it and writes the bare RGB
  // bytes, so input and output pixels correspond by position.
  const char* script = R"(import sys
from PIL import Image, ImageCms
data = open(sys.argv[1], 'rb').read()
n = len(data) // 3
im = Image.new('LAB', (n, 1))
im.putdata([tuple(data[3 * i:3 * i + 3]) for i in range(n)])
t = ImageCms.buildTransform(ImageCms.createProfile('LAB', 5000), ImageCms.createProfile('sRGB'), 'LAB', 'RGB',
                            renderingIntent=1, flags=ImageCms.FLAGS['NOTPRECALC'])
open(sys.argv[2], 'wb').write(ImageCms.applyTransform(im, t).tobytes())
)";
  image_test::WriteFile(folder / "lab.bin", lab);
  std::string output;
  // Both paths travel in one argument string. The blank at the end of the first file name is what
  // separates them for the script.
  if (!image_test::RunPython(folder, script, folder / "lab.bin " + folder / "rgb.bin", output)) return false;
  rgb = image_test::ReadFile(folder / "rgb.bin");
  // Three bytes go in and three come out for each colour, so any other length counts as a failed
  // conversion.
  return rgb.size() == lab.size();
}

TEST(PsdLab, ConvertedAsLittleCmsDoes) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  TempFolder folder("lumora-psd");
  const Bytes lab = LabSamples();
  Bytes expected;
  ASSERT_TRUE(LabOracle(folder, lab, expected));
  const int width = int(lab.size() / 3);
  // 16-bit twins hold the same colours: L scaled by 257, a and b by 256.
  std::vector<Bytes> deep(3);
  // 255 * 257 = 65535 keeps full lightness at the top of the 16-bit range. For a and b, 128 * 256
  // = 32768 is the exact middle, while a factor of 257 would give 32896 and tint the neutral
  // colours.
  for (size_t i = 0; i < lab.size(); ++i) Be16(deep[i % 3], i % 3 == 0 ? lab[i] * 257u : lab[i] * 256u);
  struct Case {
    const char* name;
    PsdPlanes planes;
  };
  const Case cases[] = {
      {"8-bit raw", {width, 1, 8, 9, Planes(lab, 3, 8), 0}},
      {"8-bit zip predicted", {width, 1, 8, 9, Planes(lab, 3, 8), 3}},
      {"16-bit zip", {width, 1, 16, 9, deep, 2}},
      {"16-bit zip predicted per channel", {width, 1, 16, 9, deep, 3, true}},
  };
  for (const Case& c : cases) {
    auto decoded = PackDecode(MakePsd(c.planes));
    ASSERT_TRUE(decoded->ok) << c.name;
    EXPECT_EQ(decoded->samplesPerPixel, 3) << c.name;
    EXPECT_EQ(decoded->bitsPerSample, c.planes.depth) << c.name;
    // The messages of ExpectPixels give only the position and the values; the trace adds which of
    // the four files was being read.
    SCOPED_TRACE(c.name);
    // Two steps of difference are allowed because the reader's result is compared with another
    // implementation's arithmetic.
    ExpectPixels(decoded->bitmap, width, 1, expected, 2);
  }
}

// --- multichannel -----------------------------------------------------------

TEST(PsdMultichannel, FirstThreeAsInksAsImageMagickShowsThem) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  TempFolder folder("lumora-psd");
  // With four channels the result must still have three samples per pixel: the fourth takes no
  // part in the colours.
  for (int channels : {3, 4}) {
    const Bytes samples = Samples(channels);
    const Bytes file = MakePsd(PsdPlanes{kWidth, kHeight, 8, 7, Planes(samples, channels, 8)});
    image_test::WriteFile(folder / "multi.psd", file);
    ASSERT_TRUE(Convert(folder / "multi.psd" + " -depth 8 " + folder / "oracle.ppm"));
    img::TImgBitmap theirs;
    ASSERT_TRUE(image_test::ReadPpm(folder / "oracle.ppm", theirs));
    auto decoded = PackDecode(file);
    ASSERT_TRUE(decoded->ok) << channels;
    EXPECT_EQ(decoded->samplesPerPixel, 3);
    // The reference comes from the decoded PPM instead of a formula in the test, and must be met
    // exactly.
    Bytes expected;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const img::TRGB t = image_test::PixelOf(theirs, x, y);
        expected.insert(expected.end(), {t.r, t.g, t.b});
      }
    ExpectPixels(decoded->bitmap, kWidth, kHeight, expected);
  }
}

TEST(PsdMultichannel, OneOrTwoChannelsAsGrey) {
  for (int channels : {1, 2}) {
    for (int depth : {8, 16}) {
      const Bytes samples = Samples(channels);
      auto decoded = PackDecode(MakePsd(PsdPlanes{kWidth, kHeight, depth, 7, Planes(samples, channels, depth), 3}));
      ASSERT_TRUE(decoded->ok) << channels << " " << depth;
      EXPECT_EQ(decoded->samplesPerPixel, 1);
      EXPECT_EQ(decoded->mask, nullptr);
      Bytes expected;
      // Grey comes from the first channel alone. The second is neither mixed in nor kept as a
      // mask, which the null check above makes sure of.
      for (uint8_t v : Channel(samples, channels, 0)) expected.insert(expected.end(), {v, v, v});
      ExpectPixels(decoded->bitmap, kWidth, kHeight, expected);
    }
  }
}

// --- alpha ------------------------------------------------------------------

struct AlphaToolCase {
  // Used as the file name too, so its extension makes ImageMagick write a Photoshop file.
  const char* name;
  const char* options;  // how ImageMagick writes the file
  int tolerance;        // of the colours (ImageMagick's own CMYK conversion)
  int bitsPerSample;
  // Counts the alpha channel: 2 for grey, 4 for RGB and 5 for CMYK.
  int samplesPerPixel;
};

class PsdAlphaFiles : public ::testing::TestWithParam<AlphaToolCase> {};

TEST_P(PsdAlphaFiles, MaskAndColoursAsTheToolDecodes) {
  LUMORA_REQUIRE_TOOL(HaveConvert(), "imagemagick");
  const AlphaToolCase& c = GetParam();
  TempFolder folder("lumora-psd");
  const std::string file = folder / c.name;
  // Alpha grows with i + j over 60. The far corner of the 37 x 23 picture reaches 58 / 60, so the
  // ramp runs from fully transparent to nearly opaque, and the half-transparent circle is drawn
  // over it.
  ASSERT_TRUE(Convert("-size 37x23 gradient:red-blue -fill green -draw 'rectangle 5,5 15,12' -alpha set "
                      "-channel A -fx '(i+j)/60' +channel -fill '#c0804080' -draw 'circle 28,15 31,18' " +
                      std::string(c.options) + " " + file));
  // The colours as stored: ImageMagick would otherwise take them as blended
  // with white, which its own writer does not do.
  const std::string read = "-define psd:alpha-unblend=off " + file + "[0] ";
  ASSERT_TRUE(Convert(read + "-alpha off -depth 8 " + folder / "colour.ppm"));
  // The extracted alpha is a grey picture, so any one component holds it; the loop below takes
  // green.
  ASSERT_TRUE(Convert(read + "-alpha extract -depth 8 " + folder / "alpha.ppm"));
  img::TImgBitmap colours, alpha;
  ASSERT_TRUE(image_test::ReadPpm(folder / "colour.ppm", colours));
  ASSERT_TRUE(image_test::ReadPpm(folder / "alpha.ppm", alpha));
  auto decoded = PackDecode(image_test::ReadFile(file));
  ASSERT_TRUE(decoded->ok);
  EXPECT_EQ(decoded->bitsPerSample, c.bitsPerSample);
  EXPECT_EQ(decoded->samplesPerPixel, c.samplesPerPixel);
  Bytes expected, expectedAlpha;
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) {
      const img::TRGB t = image_test::PixelOf(colours, x, y);
      expected.insert(expected.end(), {t.r, t.g, t.b});
      expectedAlpha.push_back(image_test::PixelOf(alpha, x, y).g);
    }
  ExpectPixels(decoded->bitmap, 37, 23, expected, c.tolerance);
  ASSERT_NE(decoded->mask, nullptr);
  const Bytes ours = MaskValues(decoded->mask.get());
  // The sizes must agree before the loop, which indexes both arrays by the length of the first.
  ASSERT_EQ(ours.size(), expectedAlpha.size());
  // At 16 bits one step of difference is allowed: the reader drops the low byte, while the tool's
  // reduction to 8 bits may round up.
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_LE(std::abs(ours[i] - expectedAlpha[i]), c.bitsPerSample == 16 ? 1 : 0) << i;
  // The ramp starts at zero in the top left corner, so the mask cannot be marked as fully opaque.
  EXPECT_FALSE(decoded->mask->Full);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PsdAlphaFiles,
    ::testing::Values(AlphaToolCase{"rgba.psd", "-type TrueColorAlpha -depth 8", 0, 8, 4},
                      AlphaToolCase{"rgbaraw.psd", "-type TrueColorAlpha -depth 8 -compress none", 0, 8, 4},
                      AlphaToolCase{"rgbadeep.psd", "-type TrueColorAlpha -depth 16", 1, 16, 4},
                      AlphaToolCase{"greya.psd", "-colorspace gray -depth 8", 0, 8, 2},
                      AlphaToolCase{"cmyka.psd", "-colorspace cmyk -depth 8", 2, 8, 5}),
    [](const auto& info) {
      // Test names may not contain a dot, so "rgba.psd" becomes "rgba".
      std::string name = info.param.name;
      return name.substr(0, name.find('.'));
    });

// A layer section holding only the layer count (the reader reads no further).
Bytes LayerSection(int16_t count) {
  Bytes out;
  // The length covers the two bytes of the count and the two of padding after it.
  Be32(out, 4);
  // The sign is what the reader looks at: -2 is stored as 0xFFFE.
  Be16(out, uint16_t(count));
  Be16(out, 0);
  Be32(out, 0);  // global layer mask
  return out;
}

// Deep files: an empty layer info, the count in an "Lr16" block after
// another block.
Bytes DeepLayerSection(int16_t count) {
  Bytes out;
  // Both lengths are zero, for the layer info and for the global mask, so the count can be found
  // only in the blocks that follow.
  Be32(out, 0);
  Be32(out, 0);
  for (const char* key : {"8BIMPatt", "8BIMLr16"}) {
    out.insert(out.end(), key, key + 8);
    Be32(out, 4);
    // The eighth character is 6 only in "8BIMLr16"; the block before it gets 0. A reader that does
    // not skip the first block by its length would take the wrong value.
    Be16(out, uint16_t(key[7] == '6' ? count : 0));
    Be16(out, 0);
  }
  return out;
}

TEST(PsdAlpha, FirstExtraChannelIsTransparencyOnlyWhenTheLayersSaySo) {
  struct Case {
    const char* name;
    int mode;
    int depth;
    int channels;
    Bytes layers;
    bool masked;
  };
  // With no layer section, an empty one or a negative count, the first extra channel is the
  // transparency; a positive count makes it a saved selection. The files with five channels check
  // that the second extra channel is not the one taken.
  const Case cases[] = {
      {"rgb, no layer section", 3, 8, 4, {}, true},
      {"rgb, layer info empty", 3, 8, 5, {0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"rgb, negative count", 3, 8, 5, LayerSection(-2), true},
      {"rgb, positive count: saved selections", 3, 8, 4, LayerSection(2), false},
      {"rgb 16, count in Lr16, negative", 3, 16, 4, DeepLayerSection(-1), true},
      {"rgb 16, count in Lr16, positive", 3, 16, 4, DeepLayerSection(1), false},
      {"grey 16 zip, negative count", 1, 16, 2, LayerSection(-1), true},
      {"lab, negative count", 9, 8, 4, LayerSection(-1), true},
      {"rgb without extra channel", 3, 8, 3, LayerSection(-1), false},
      {"multichannel keeps no alpha", 7, 8, 4, {}, false},
      {"indexed keeps no alpha", 2, 8, 2, {}, false},
  };
  for (const Case& c : cases) {
    const Bytes samples = Samples(c.channels);
    PsdPlanes p{kWidth, kHeight, c.depth, c.mode, Planes(samples, c.channels, c.depth), c.depth == 16 ? 3 : 0};
    // Indexed files need a palette of 256 entries with three components each; the same value
    // throughout will do, as no colours are compared here.
    if (c.mode == 2) p.modeData = Bytes(768, 40);
    p.layerSection = c.layers;
    auto decoded = PackDecode(MakePsd(p));
    ASSERT_TRUE(decoded->ok) << c.name;
    // Serves twice: as the position of the first extra channel, counted from 0, and as the number
    // of colour samples reported. Indexed files have one, and multichannel files with four
    // channels have three.
    const int colour = c.mode == 1 || c.mode == 2 ? 1 : 3;
    const Bytes wanted = c.masked ? Channel(samples, c.channels, colour) : Bytes();
    EXPECT_EQ(MaskValues(decoded->mask.get()), wanted) << c.name;
    EXPECT_EQ(decoded->samplesPerPixel, colour + (c.masked ? 1 : 0)) << c.name;
  }
}

TEST(PsdAlpha, OpaqueChannelGivesAFullMask) {
  Bytes samples = Samples(4);
  // Index 3 is the fourth channel of the first pixel, and steps of 4 stay on that channel, so the
  // colours are unchanged.
  for (size_t i = 3; i < samples.size(); i += 4) samples[i] = 255;
  auto decoded = PackDecode(MakePsd(PsdPlanes{kWidth, kHeight, 8, 3, Planes(samples, 4, 8), 2}));
  ASSERT_TRUE(decoded->ok);
  // An opaque channel is still kept as a mask; only its Full flag tells that nothing is
  // transparent.
  ASSERT_NE(decoded->mask, nullptr);
  EXPECT_TRUE(decoded->mask->Full);
}

// --- damage -----------------------------------------------------------------

TEST(PsdDamage, BrokenZipAndCodingsFailCleanly) {
  const Bytes samples = Samples(3);
  const PsdPlanes zip{kWidth, kHeight, 8, 3, Planes(samples, 3, 8), 3};
  const Bytes good = MakePsd(zip);
  // The header takes 26 bytes and the three empty sections a four-byte length each, so the
  // two-byte compression code is at 38 and the data at 40. Palette data or a layer section would
  // move both.
  constexpr size_t kCompressionAt = 38, kDataAt = 40;  // all sections empty
  auto cutTo = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  // The bytes are taken by value, so the intact file can be used again for the next case.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  PsdPlanes perChannel = zip;
  perChannel.streamPerChannel = true;
  const Bytes separate = MakePsd(perChannel);
  // The same file with the streams of the first two channels only.
  const size_t lastStream = Deflate(PsdPredicted(zip.channels[2], kWidth, 8)).size();
  PsdPlanes bitmap{16, 2, 1, 0, {Bytes(4, 0x5A)}, 3};
  // Cutting two bytes leaves half of the four-byte checksum that ends a zlib stream: the samples
  // are complete, yet the file must be refused. The XOR with 0x5A is certain to change its byte,
  // whatever value was there.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"zip cut in its middle", cutTo(good, good.size() - 40)},
      {"zip without its checksum", cutTo(good, good.size() - 2)},
      {"zip data damaged", with(good, good.size() - 30, uint8_t(good[good.size() - 30] ^ 0x5A))},
      {"zip header damaged", with(good, kDataAt, 0x00)},
      {"last channel's stream missing", cutTo(separate, separate.size() - lastStream)},
      {"unknown compression", with(good, kCompressionAt + 1, 4)},
      {"prediction on a 1-bit image", MakePsd(bitmap)},
  };
  for (const auto& c : cases) {
    auto decoded = PackDecode(c.bytes);
    // The damage lies behind the header, so the content test still knows the format and the
    // failure has to come from the reader.
    EXPECT_EQ(decoded->format, img::pfPhotoshop) << c.what;
    EXPECT_FALSE(decoded->ok) << c.what;
  }
}

TEST(PsdDamage, HugeSizeWithLittleZipDataIsRefusedBeforeAllocating) {
  Bytes psd = MakePsd(PsdPlanes{2, 2, 8, 3, Planes(Samples(3), 3, 8), 2});
  // The picture now needs 768 million bytes. Deflate expands roughly a thousandfold at best, so a
  // file of a few hundred bytes cannot supply them, and this can be told before anything is
  // unpacked.
  base::StoreBE32(psd.data() + 14, 16000);
  base::StoreBE32(psd.data() + 18, 16000);
  auto decoded = PackDecode(psd);
  EXPECT_FALSE(decoded->ok);
  EXPECT_TRUE(decoded->bitmap.IsEmpty());
}

TEST(PsdDamage, ModesWithTooFewChannelsAreNotPhotoshopImagesWeTake) {
  for (int mode : {3, 4, 9}) {
    // One channel fewer than the mode needs: three for CMYK, two for RGB and Lab.
    const int channels = mode == 4 ? 3 : 2;
    const Bytes file = MakePsd(PsdPlanes{kWidth, kHeight, 8, mode, Planes(Samples(channels), channels, 8)});
    // The content test itself has to turn these files down, unlike the damaged ones above, which
    // are recognised and then fail.
    EXPECT_EQ(PackDecode(file)->format, img::pfNone) << mode;
  }
}

}  // namespace

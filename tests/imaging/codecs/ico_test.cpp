// ICO and CUR codecs: icons and cursors made by icotool read as Pillow (and
// icotool's own extraction) read them; icons we write list and extract
// equal in icotool and Pillow; the edge cases made by hand; damaged files
// end with the abort flag.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "imaging/codecs/ico_codec.h"
#include "imaging/io/format_registry.h"
#include "tests/imaging/codecs/rgba_test_support.h"
#include "tests/support/thread_cpu_time.h"

namespace img {
namespace {
namespace ico_test_local {  // apart from the names of the other sources of a unity batch

using namespace rgba_test;

void Put16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void Put32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }

// One-entry icon (type 1) or cursor (type 2) around a DIB made here.
Bytes MakeIcon(int type, int width, int height, int bits, const std::vector<uint32_t>& palette, const Bytes& xorRows,
               const Bytes& andRows, uint16_t planes = 1, uint16_t bitCount = 0, uint8_t colourCount = 0) {
  Bytes dib;
  Put32(dib, 40);
  Put32(dib, uint32_t(width));
  Put32(dib, uint32_t(height * 2));
  Put16(dib, 1);
  Put16(dib, uint16_t(bits));
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  for (uint32_t c : palette) Put32(dib, c & 0xFFFFFF);
  dib.insert(dib.end(), xorRows.begin(), xorRows.end());
  dib.insert(dib.end(), andRows.begin(), andRows.end());
  Bytes file;
  Put16(file, 0);
  Put16(file, uint16_t(type));
  Put16(file, 1);
  file.insert(file.end(), {uint8_t(width), uint8_t(height), colourCount, 0});
  Put16(file, planes);
  Put16(file, bitCount);
  Put32(file, uint32_t(dib.size()));
  Put32(file, 22);
  file.insert(file.end(), dib.begin(), dib.end());
  return file;
}

class IcoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterOnce(); }

  Rgba Load(const std::string& path, int index = 0, uint8_t* abort = nullptr) {
    io_.IOParams().IcoImageIndex = index;
    io_.IOParams().CurImageIndex = index;
    io_.LoadFromFile(path);
    if (abort != nullptr) *abort = io_.AbortFlag;
    return RgbaOf(*io_.Image());
  }
  Rgba LoadBytes(const Bytes& file, const char* name = "made.ico", uint8_t* abort = nullptr) {
    const std::string path = dir_.File(name);
    WriteFileBytes(path, file);
    return Load(path, 0, abort);
  }

  lumora_test::TempDir dir_{"lumora_ico"};
  TImageIO io_;
};

TEST_F(IcoTest, IcotoolFilesReadAsPillowReadsThem) {
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
def pattern(w, h, colours):
    im = Image.new('RGBA', (w, h))
    im.putdata([colours[(x // 2 + y * 3) % len(colours)] + (0 if (x * 3 + y) % 7 == 0 else 255,)
                for y in range(h) for x in range(w)])
    return im
few = [(0, 0, 0), (255, 0, 0), (0, 128, 255), (20, 200, 20), (250, 250, 10)]
pattern(16, 16, few).save('few.png')
pattern(32, 32, few).save('few32.png')
pattern(24, 24, [(0, 0, 0), (255, 255, 255)]).save('bw.png')
many = [((i * 37) % 256, (i * 91) % 256, (i * 53) % 256) for i in range(200)]
pattern(32, 32, many).save('many.png')
)", "", {dir_.Path()});
  struct Case {
    const char* name;
    const char* command;
    bool cursor;
  } cases[] = {
      {"b1.ico", "icotool -c -b 1 bw.png -o b1.ico", false},
      {"b4.ico", "icotool -c -b 4 few.png -o b4.ico", false},
      {"b8.ico", "icotool -c -b 8 few.png -o b8.ico", false},
      {"b8_many.ico", "icotool -c -b 8 many.png -o b8_many.ico", false},
      {"b24.ico", "icotool -c -b 24 few.png -o b24.ico", false},
      {"b32.ico", "icotool -c -b 32 many.png -o b32.ico", false},
      {"c4.cur", "icotool -c --cursor -X 3 -Y 5 -b 4 few.png -o c4.cur && icotool -x -o c4.cur.png c4.cur", true},
      {"c8.cur", "icotool -c --cursor -X 1 -Y 2 -b 8 few32.png -o c8.cur && icotool -x -o c8.cur.png c8.cur", true},
      {"c1.cur", "icotool -c --cursor -b 1 bw.png -o c1.cur && icotool -x -o c1.cur.png c1.cur", true},
  };
  std::string script = "cd " + lumora_test::ShellQuoted(dir_.Path());
  std::vector<std::pair<std::string, int>> files;
  for (const Case& c : cases) {
    script += " && " + std::string(c.command);
    // Pillow reads no AND plane of cursors: icotool's extraction stands in.
    files.push_back({dir_.File(std::string(c.name) + (c.cursor ? ".png" : "")), 0});
  }
  ASSERT_EQ(RunTool(script), 0);
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_GT(decoded[i].width, 0);
    uint8_t abort = 1;
    const Rgba ours = ClearTransparent(Load(dir_.File(cases[i].name), 0, &abort));
    EXPECT_EQ(abort, 0);
    const Rgba theirs = ClearTransparent(decoded[i]);
    EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
  }
  Load(dir_.File("c4.cur"));
  EXPECT_EQ(io_.IOParams().CurHotSpotX, 3);
  EXPECT_EQ(io_.IOParams().CurHotSpotY, 5);
  EXPECT_EQ(io_.IOParams().BitsPerSample, 4);
  EXPECT_EQ(io_.IOParams().SamplesPerPixel, 1);
}

TEST_F(IcoTest, EveryEntryOfAnIconReadsAsIcotoolExtractsIt) {
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
for size in (16, 32, 48):
    im = Image.new('RGBA', (size, size))
    im.putdata([((x * 255) // size, (y * 255) // size, 99, 255 if x + y > 3 else 0) for y in range(size) for x in range(size)])
    im.save('s%d.png' % size)
)", "", {dir_.Path()});
  const std::string folder = lumora_test::ShellQuoted(dir_.Path());
  ASSERT_EQ(RunTool("cd " + folder + " && icotool -c -b 32 s16.png -b 24 s32.png -b 32 s48.png -o three.ico" +
                    " && mkdir out && icotool -x -o out three.ico"),
            0);
  const auto listed = lumora_test::SplitLines(Output("ls " + folder + "/out"));
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::pair<std::string, int>> files;
  for (const auto& name : listed) files.push_back({dir_.File("out/" + name), 0});
  const std::vector<Rgba> extracted = PillowRgbaAll(files);
  EXPECT_EQ(ImageCountOfFile(dir_.File("three.ico")), 3);
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    const Rgba ours = ClearTransparent(Load(dir_.File("three.ico"), index));
    EXPECT_EQ(io_.IOParams().IcoSizes[size_t(index)].Width, ours.width);
    EXPECT_EQ(io_.IOParams().IcoBitCounts[size_t(index)], index == 1 ? 24 : 32);
    // icotool names its extractions by index, width and depth, in order.
    const Rgba theirs = ClearTransparent(extracted[size_t(index)]);
    EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
  }
  // An index past the directory reads nothing and is no failure.
  uint8_t abort = 1;
  Load(dir_.File("three.ico"), 3, &abort);
  EXPECT_EQ(abort, 0);
}

TEST_F(IcoTest, WrittenIconsListAndReadEqualInIcotoolAndPillow) {
  // Opaque, 13 colours: exact at 4 bits (15 colours) and above.
  Rgba picture = Pattern(32, 32, {0x000000, 0xFFFFFF, 0xFF0000, 0x00C000, 0x0000FF, 0x808080, 0xFFFF00, 0x40E0D0,
                                  0x800000, 0x123456, 0xFEDCBA, 0x0F0F0F, 0xA0B0C0});
  struct Case {
    int bits;
    const char* listed;  // icotool -l text for the entry
  } cases[] = {{4, "--bit-depth=4 --palette-size=16"},
               {8, "--bit-depth=8 --palette-size=256"},
               {24, "--bit-depth=24 --palette-size=0"},
               {32, "--bit-depth=32 --palette-size=0"}};
  std::vector<std::pair<std::string, int>> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    BitmapFromRgba(picture, *io_.Image());
    io_.IOParams().IcoSizes = {};
    io_.IOParams().IcoSizes[0] = TIcoSize{32, 32};
    io_.IOParams().IcoBitCounts = {};
    io_.IOParams().IcoBitCounts[0] = c.bits;
    const std::string path = dir_.File("w" + std::to_string(c.bits) + ".ico");
    io_.SaveIcoFile(path);
    ASSERT_EQ(io_.AbortFlag, 0);
    EXPECT_NE(Output("icotool -l " + path).find(c.listed), std::string::npos) << Output("icotool -l " + path);
    const Rgba ours = Load(path);
    EXPECT_EQ(ours, picture) << FirstDifference(ours, picture);
    files.push_back({path, 0});
  }
  for (const Rgba& theirs : PillowRgbaAll(files)) EXPECT_EQ(theirs, picture) << FirstDifference(theirs, picture);
}

TEST_F(IcoTest, TwoSizesAtFourAndThirtyTwoBits) {
  Rgba picture = Pattern(48, 48, {0x000000, 0xFF0000, 0x00FF00, 0x0000FF});
  for (size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = (i / 4) % 9 == 0 ? 0 : 255;
  BitmapFromRgba(picture, *io_.Image());
  io_.IOParams().IcoSizes = {};
  io_.IOParams().IcoSizes[0] = TIcoSize{16, 16};
  io_.IOParams().IcoSizes[1] = TIcoSize{32, 32};
  io_.IOParams().IcoBitCounts = {};
  io_.IOParams().IcoBitCounts[0] = 4;
  io_.IOParams().IcoBitCounts[1] = 32;
  const std::string path = dir_.File("two.ico");
  io_.SaveIcoFile(path);
  ASSERT_EQ(io_.AbortFlag, 0);
  const Bytes file = ReadFileBytes(path);
  ASSERT_GT(file.size(), 38u);
  EXPECT_EQ(file[4], 2);
  EXPECT_EQ(file[6], 16);
  EXPECT_EQ(file[6 + 2], 16);   // colour count of the 4-bit entry
  EXPECT_EQ(file[22], 32);
  EXPECT_EQ(file[22 + 2], 0);   // and of the 32-bit one
  const std::string folder = lumora_test::ShellQuoted(dir_.Path());
  ASSERT_EQ(RunTool("cd " + folder + " && mkdir two && icotool -x -o two two.ico"), 0);
  const auto listed = lumora_test::SplitLines(Output("ls " + folder + "/two"));
  ASSERT_EQ(listed.size(), 2u);
  const std::vector<Rgba> extracted =
      PillowRgbaAll({{dir_.File("two/" + listed[0]), 0}, {dir_.File("two/" + listed[1]), 0}});
  for (int index = 0; index < 2; ++index) {
    SCOPED_TRACE(index);
    const Rgba ours = ClearTransparent(Load(path, index));
    const Rgba theirs = ClearTransparent(extracted[size_t(index)]);
    EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
    EXPECT_TRUE(io_.Image()->HasAlphaChannel());
  }
}

TEST_F(IcoTest, BilevelImagesWriteAtOneAndTwentyFourBits) {
  const Rgba picture = Pattern(24, 16, {0x000000, 0xFFFFFF});
  TImgBitmap colour;
  BitmapFromRgba(picture, colour);
  colour.SetPixelFormat(imgBW1);
  std::vector<std::pair<std::string, int>> files;
  for (int bits : {1, 24}) {
    SCOPED_TRACE(bits);
    io_.Image()->Assign(&colour);
    ASSERT_EQ(io_.Image()->PixelFormat(), imgBW1);
    io_.IOParams().IcoSizes = {};
    io_.IOParams().IcoSizes[0] = TIcoSize{24, 16};
    io_.IOParams().IcoBitCounts = {};
    io_.IOParams().IcoBitCounts[0] = bits;
    const std::string path = dir_.File("bw" + std::to_string(bits) + ".ico");
    io_.SaveIcoFile(path);
    ASSERT_EQ(io_.AbortFlag, 0);
    const Rgba ours = Load(path);
    EXPECT_EQ(ours, picture) << FirstDifference(ours, picture);
    EXPECT_EQ(io_.Image()->PixelFormat(), bits == 1 ? imgBW1 : imgBGR24);
    files.push_back({path, 0});
  }
  for (const Rgba& theirs : PillowRgbaAll(files)) EXPECT_EQ(theirs, picture) << FirstDifference(theirs, picture);
}

TEST_F(IcoTest, OneBitIconTakesTheBackgroundThroughItsXorBit) {
  // 8 x 1: XOR 0b10100000, AND 0b11000000: pixel 0 (XOR 1) and pixel 1 (XOR 0)
  // are transparent.
  const Bytes xorRows = {0xA0, 0, 0, 0}, andRows = {0xC0, 0, 0, 0};
  LoadBytes(MakeIcon(1, 8, 1, 1, {0x000000, 0xFFFFFF}, xorRows, andRows));
  ASSERT_EQ(io_.Image()->PixelFormat(), imgBW1);
  const uint8_t* row = io_.Image()->GetScanline(0);
  EXPECT_FALSE(RowBit(row, 0));  // XOR 1 on white: black
  EXPECT_TRUE(RowBit(row, 1));   // XOR 0 on white: white
  EXPECT_TRUE(RowBit(row, 2));
  ASSERT_TRUE(io_.Image()->HasAlphaChannel());
  EXPECT_EQ(io_.Image()->GetAlphaChannel()->GetScanline(0)[0], 0);
  EXPECT_EQ(io_.Image()->GetAlphaChannel()->GetScanline(0)[2], 255);
}

// A 1-bit entry shows the colours of its palette, as Pillow shows them and
// as the BMP reader shows a 1-bit bitmap: pixels 0 then 1 of a 2 x 1 entry.
TEST_F(IcoTest, OneBitEntriesShowTheirPalette) {
  const std::string shared = std::string(LUMORA_TEST_DATA) + "/imaging/ico1_rb_2x1.ico";
  EXPECT_EQ(Load(shared).pixels, (Bytes{255, 0, 0, 255, 0, 0, 255, 255}));
  struct Case {
    int type;  // 1 icon, 2 cursor
    uint32_t colour0, colour1;
    Bytes shown;  // RGBA of the two pixels
  };
  const Case cases[] = {
      {1, 0xFFFFFF, 0x000000, {255, 255, 255, 255, 0, 0, 0, 255}},
      {1, 0x000000, 0xFFFFFF, {0, 0, 0, 255, 255, 255, 255, 255}},
      {1, 0x00FF00, 0x102030, {0, 255, 0, 255, 0x10, 0x20, 0x30, 255}},
      {2, 0xFF0000, 0x0000FF, {255, 0, 0, 255, 0, 0, 255, 255}},
      {2, 0xFFFFFF, 0x000000, {255, 255, 255, 255, 0, 0, 0, 255}},
  };
  std::vector<std::pair<std::string, int>> files = {{shared, 0}};
  std::vector<Rgba> ours = {Load(shared)};
  for (const Case& c : cases) {
    const std::string name = "pal" + std::to_string(files.size()) + (c.type == 1 ? ".ico" : ".cur");
    SCOPED_TRACE(name);
    ours.push_back(LoadBytes(MakeIcon(c.type, 2, 1, 1, {c.colour0, c.colour1}, {0x40, 0, 0, 0}, {0, 0, 0, 0}), name.c_str()));
    EXPECT_EQ(ours.back().pixels, c.shown);
    files.push_back({dir_.File(name), 0});
  }
  const std::vector<Rgba> theirs = PillowRgbaAll(files);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ours[i].pixels, theirs[i].pixels) << files[i].first;
}

// An entry of a few hundred bytes whose header declares 196 Mpx (the
// directory's 0 leaves the size to the header) is refused at once, as Pillow
// refuses it.
TEST_F(IcoTest, TinyEntriesDeclaringHugePicturesAreRefusedAtOnce) {
  for (int type : {1, 2}) {
    Bytes file = MakeIcon(type, 14000, 14000, 24, {}, Bytes(580, 0x5A), {});
    file[6] = file[7] = 0;
    const std::string name = type == 1 ? "huge.ico" : "huge.cur";
    SCOPED_TRACE(name);
    uint8_t abort = 0;
    const auto started = lumora_test::ThreadCpuTime();
    LoadBytes(file, name.c_str(), &abort);
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
    EXPECT_NE(abort, 0);
    if (type == 1) EXPECT_EQ(PillowRgbaAll({{dir_.File(name), 0}})[0].width, 0);
  }
}

TEST_F(IcoTest, OpaqueEntriesLoadWithoutMask) {
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 0, 0};
  LoadBytes(MakeIcon(1, 2, 1, 24, {}, rgb, {0, 0, 0, 0}));
  EXPECT_FALSE(io_.Image()->HasAlphaChannel());
  const Bytes bgra = {1, 2, 3, 255, 4, 5, 6, 255};
  LoadBytes(MakeIcon(1, 2, 1, 32, {}, bgra, {0, 0, 0, 0}));
  EXPECT_FALSE(io_.Image()->HasAlphaChannel());
}

// A 24-bit entry's AND plane marks transparent pixels as the paletted
// entries' does: a 2 x 1 icon of a red pixel and a green one whose AND bit
// is set reads as Pillow reads it (the transparent pixel taking the icon
// background here), and the same plane in a cursor.
TEST_F(IcoTest, TwentyFourBitEntriesApplyTheirAndPlane) {
  const std::string path = std::string(LUMORA_TEST_DATA) + "/image-faults/ico24_mask_2x1.ico";
  const Rgba theirs = PillowRgbaAll({{path, 0}})[0];
  EXPECT_EQ(theirs.pixels, (Bytes{255, 0, 0, 255, 0, 255, 0, 0}));
  uint8_t abort = 1;
  const Rgba icon = Load(path, 0, &abort);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(icon.pixels, (Bytes{255, 0, 0, 255, 255, 255, 255, 0}));
  EXPECT_EQ(ClearTransparent(icon), ClearTransparent(theirs));
  // The same entry as a cursor, with its own background.
  Bytes cursor = ReadFileBytes(path);
  cursor[2] = 2;
  io_.IOParams().CurBackground = TRGB{10, 20, 30};
  EXPECT_EQ(LoadBytes(cursor, "mask24.cur").pixels, (Bytes{255, 0, 0, 255, 30, 20, 10, 0}));
}

TEST_F(IcoTest, CursorTransparentPixelsTakeTheCursorBackground) {
  const Bytes xorRows = {0x12, 0x30, 0, 0}, andRows = {0xA0, 0, 0, 0};
  io_.IOParams().CurBackground = TRGB{10, 20, 30};
  const Rgba image = LoadBytes(MakeIcon(2, 4, 1, 4, std::vector<uint32_t>(16, 0x445566), xorRows, andRows, 7, 9), "made.cur");
  EXPECT_EQ(image.pixels, (Bytes{30, 20, 10, 0, 0x44, 0x55, 0x66, 255, 30, 20, 10, 0, 0x44, 0x55, 0x66, 255}));
  EXPECT_EQ(io_.IOParams().CurHotSpotX, 7);
  EXPECT_EQ(io_.IOParams().CurHotSpotY, 9);
}

TEST_F(IcoTest, ShortPalettesAndBitmapFilesAsIcons) {
  // A cursor whose entry says 2 colours but whose 8-bit pixels use 255.
  const Bytes xorRows = {0, 1, 255, 0}, andRows = {0, 0, 0, 0};
  uint8_t abort = 1;
  const Rgba image = LoadBytes(MakeIcon(2, 3, 1, 8, {0x111111, 0x222222}, xorRows, andRows, 0, 0, 2), "short.cur", &abort);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(Bytes(image.pixels.begin(), image.pixels.begin() + 12),
            (Bytes{0x11, 0x11, 0x11, 255, 0x22, 0x22, 0x22, 255, 0, 0, 0, 255}));
  // A BMP named .ico loads through the BMP reader.
  ASSERT_EQ(RunTool(std::string(kConvert) + " -size 5x4 xc:red BMP3:" + dir_.File("red.ico")), 0);
  const Rgba red = Load(dir_.File("red.ico"), 0, &abort);
  EXPECT_EQ(abort, 0);
  EXPECT_EQ(red.width, 5);
  EXPECT_EQ(Bytes(red.pixels.begin(), red.pixels.begin() + 4), (Bytes{255, 0, 0, 255}));
}

TEST_F(IcoTest, PngEntriesGoThroughThePngReader) {
  lumora_test::RunPython("import sys\nfrom PIL import Image\nImage.new('RGBA', (20, 20), (9, 8, 7, 255)).save(sys.argv[1])\n",
                         "", {dir_.File("p.png")});
  ASSERT_EQ(RunTool("cd " + lumora_test::ShellQuoted(dir_.Path()) + " && icotool -c -r p.png -o p.ico"), 0);
  uint8_t abort = 0;
  const Rgba image = Load(dir_.File("p.ico"), 0, &abort);
  const FormatRecord* png = FormatByType(ioPNG);
  if (png == nullptr || !png->ReadProc) {
    EXPECT_NE(abort, 0);  // no PNG reader yet: a clean failure
  } else {
    EXPECT_EQ(abort, 0);
    EXPECT_EQ(image.width, 20);
  }
}

// Cursors of every depth read as icotool extracts them, a 32-bit cursor's
// shape from its alpha; directories of no entries are refused. Reference:
// icotool's extraction, read by Pillow.
TEST_F(IcoTest, CursorsOfEveryDepthReadAsIcotoolExtractsThem) {
  lumora_test::RunPython(R"(import sys, os
from PIL import Image
os.chdir(sys.argv[1])
im = Image.new('RGBA', (16, 16), (0, 0, 0, 0))
im.putdata([(200, (x * 16) % 256, 40, 255) if (x - 8) ** 2 + (y - 8) ** 2 < 30 else
            (0, 0, 0, 0) for y in range(16) for x in range(16)])
im.save('shape.png')
)", "", {dir_.Path()});
  const char* depths[] = {"1", "4", "8", "24", "32"};
  std::string script = "cd " + lumora_test::ShellQuoted(dir_.Path());
  std::vector<std::pair<std::string, int>> files;
  for (const char* bits : depths) {
    const std::string name = std::string("c") + bits + ".cur";
    script += " && icotool -c --cursor -X 2 -Y 3 -b " + std::string(bits) + " shape.png -o " + name +
              " && icotool -x -o " + name + ".png " + name;
    files.push_back({dir_.File(name + ".png"), 0});
  }
  ASSERT_EQ(RunTool(script), 0) << script;
  const std::vector<Rgba> decoded = PillowRgbaAll(files);
  for (size_t i = 0; i < std::size(depths); ++i) {
    SCOPED_TRACE(depths[i]);
    ASSERT_GT(decoded[i].width, 0);
    uint8_t abort = 1;
    const Rgba ours = ClearTransparent(Load(dir_.File(std::string("c") + depths[i] + ".cur"), 0, &abort));
    EXPECT_EQ(abort, 0);
    // Transparent pixels take the cursor background: compare alpha only there.
    const Rgba theirs = ClearTransparent(decoded[i]);
    EXPECT_EQ(ours, theirs) << FirstDifference(ours, theirs);
  }
  // No entries: nothing to show, for either kind.
  for (int type : {1, 2}) {
    Bytes empty;
    Put16(empty, 0);
    Put16(empty, uint16_t(type));
    Put16(empty, 0);
    empty.resize(64, 0);
    uint8_t abort = 0;
    LoadBytes(empty, type == 1 ? "empty.ico" : "empty.cur", &abort);
    EXPECT_NE(abort, 0) << "type " << type;
  }
  // An entry of a bit count no decoder here reads (16) is no picture.
  Bytes sixteen = MakeIcon(2, 2, 2, 16, {}, Bytes(8, 0x7F), Bytes(8, 0));
  uint8_t abort = 0;
  LoadBytes(sixteen, "sixteen.cur", &abort);
  EXPECT_NE(abort, 0);
}

TEST_F(IcoTest, HeaderTestsAndDamagedFiles) {
  const Bytes good = MakeIcon(1, 8, 2, 4, std::vector<uint32_t>(16, 0x123456), Bytes(8, 0x12), Bytes(8, 0));
  TImgMemStream stream(good.data(), int64_t(good.size()));
  EXPECT_TRUE(IcoHeaderTest(stream));
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(IcoImageCount(stream), 1);
  Bytes reserved = good;
  reserved[6 + 3] = 1;
  TImgMemStream reservedStream(reserved.data(), int64_t(reserved.size()));
  EXPECT_FALSE(IcoHeaderTest(reservedStream));
  Bytes badOffset = good;
  badOffset[18] = 5;
  TImgMemStream badOffsetStream(badOffset.data(), int64_t(badOffset.size()));
  EXPECT_FALSE(CurHeaderTest(badOffsetStream));

  const int64_t savedBudget = GlobalMaxImagePixels;
  GlobalMaxImagePixels = 1 << 16;
  for (size_t cut = 0; cut < good.size(); cut += 5) {
    uint8_t abort = 0;
    LoadBytes(Bytes(good.begin(), good.begin() + long(cut)), "cut.ico", &abort);
    EXPECT_NE(abort, 0) << "cut at " << cut;
  }
  std::mt19937 random(3);
  for (int round = 0; round < 60; ++round) {
    Bytes bad = good;
    for (int k = 0; k < 3; ++k) bad[random() % bad.size()] = uint8_t(random());
    uint8_t abort = 0;
    LoadBytes(bad, "bad.ico", &abort);
  }
  // Found by fuzzing: an entry of 512 x 4096 pixels (sizes from its header)
  // with no pixel data made the reader walk every row of nothing. A file
  // that cannot hold the rows is refused before a bitmap is made.
  {
    Bytes huge = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 24, 0};
    for (uint8_t b : {40, 0, 0, 0, 22, 0, 0, 0}) huge.push_back(b);  // size, offset
    for (uint32_t v : {40u, 512u, 8192u}) for (int i = 0; i < 4; ++i) huge.push_back(uint8_t(v >> (8 * i)));
    for (uint8_t b : {1, 0, 24, 0}) huge.push_back(b);
    huge.resize(huge.size() + 24, 0);
    huge.resize(huge.size() + 100, 0x5A);
    GlobalMaxImagePixels = savedBudget;
    TImgMemStream hugeStream(huge.data(), int64_t(huge.size()));
    TImgBitmap bitmap;
    TIOParamsVals params;
    uint8_t hugeAbort = 0;
    TCodecProgress progress;
    progress.Abort = &hugeAbort;
    std::unique_ptr<TImgMask> mask;
    const auto started = lumora_test::ThreadCpuTime();
    IcoRead(hugeStream, bitmap, params, false, progress, mask, true);
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(1));
    EXPECT_NE(hugeAbort, 0);
    EXPECT_EQ(bitmap.Width(), 0);
    GlobalMaxImagePixels = 1 << 16;
  }
  // Widths from the header beyond the budget, and no bit count anywhere.
  Bytes wide = good;
  wide[6] = 0;
  wide[22 + 4] = wide[22 + 5] = wide[22 + 6] = 0x7F;
  uint8_t abort = 0;
  LoadBytes(wide, "wide.ico", &abort);
  EXPECT_NE(abort, 0);
  Bytes noBits = good;
  noBits[22 + 14] = 0;
  abort = 0;
  LoadBytes(noBits, "nobits.ico", &abort);
  EXPECT_NE(abort, 0);
  GlobalMaxImagePixels = savedBudget;
}

}  // namespace ico_test_local
}  // namespace
}  // namespace img

// Targa codec: files made by Pillow in every mode, compression and origin
// read equal to what Pillow stored; files we write read equal in Pillow and
// ImageMagick; the extension area's fields; hand-made files for the layouts
// the tools do not write (16-bit colour, right-to-left, packets across rows,
// maps beyond 256 entries); damaged files fail through the abort flag.
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/tga_codec.h"
#include "tests/imaging/codecs/raster_test_support.h"
#include "tests/support/thread_cpu_time.h"

namespace img {
namespace {
namespace tga_test_local {  // apart from the names of the other sources of a unity batch

using raster_test::Bytes;
using raster_test::Decoded;
using raster_test::RgbOf;

// Every test gets a fresh fixture with its own temporary folder, and the formats are registered
// before its body runs. The tests drive TImageIO: they fill Image and IOParams and save, or load
// bytes or a file, then compare flat RGB and alpha arrays. AbortFlag is checked before the pixels,
// since 0 is the only sign that a load or save succeeded.
class TgaTest : public ::testing::Test {
 protected:
  void SetUp() override { raster_test::RegisterOnce(); }
  std::string File(const std::string& name) const { return folder_.File(name); }
  lumora_test::TempDir folder_{"lumora_tga"};
};

// A hand-made Targa: header fields, then the ID, map and pixel bytes.
Bytes MakeTga(int imageType, int depth, int width, int height, uint8_t descriptor, const Bytes& body,
              int mapType = 0, int mapFirst = 0, int mapLength = 0, int mapEntrySize = 0, int idLength = 0) {
  // The 18-byte header, with 16-bit values low byte first: width 14071 (0x36F7) is stored as F7
  // 36. The casts keep only the low bits, so sizes and map numbers must stay within 0 to 65535.
  Bytes file = {uint8_t(idLength),        uint8_t(mapType),     uint8_t(imageType),   uint8_t(mapFirst),
                uint8_t(mapFirst >> 8),   uint8_t(mapLength),   uint8_t(mapLength >> 8), uint8_t(mapEntrySize),
                0,                        0,                    0,                    0,
                uint8_t(width),           uint8_t(width >> 8),  uint8_t(height),      uint8_t(height >> 8),
                uint8_t(depth),           descriptor};
  // The body is appended without checking it against the header, which is what lets the
  // damaged-file cases declare more than they hold.
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Reads a Targa from memory through the I/O object.
struct Loaded {
  // Starts as failure, so a result that was never filled in cannot pass for a good load.
  uint8_t abort = 1;
  Bytes rgb;
  Bytes alpha;
  // Points into the TImageIO that did the loading, so it must not be used after that object is
  // gone.
  TIOParamsVals* params = nullptr;
};

// The caller supplies the I/O object because the returned params pointer refers to it. Pixels are
// collected even when the load aborts, so check `abort` before trusting them.
Loaded LoadTga(TImageIO& io, const Bytes& file) {
  TImgMemStream stream(file.data(), int64_t(file.size()));
  io.LoadTgaStream(stream);
  Loaded loaded;
  loaded.abort = io.AbortFlag;
  loaded.rgb = RgbOf(*io.Image());
  loaded.alpha = raster_test::AlphaOf(*io.Image());
  loaded.params = &io.IOParams();
  return loaded;
}

void MakeWithAlpha(TImageIO& io, int width, int height) {
  raster_test::MakeGradient(*io.Image(), width, height);
  TImgBitmap* alpha = io.Image()->GetAlphaChannel();
  // Neighbours in a row differ by 37 modulo 256, so no two adjacent alpha values are equal; x = 7,
  // y = 0 gives 259 % 256 = 3.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) alpha->GetScanline(y)[x] = uint8_t((x * 37 + y * 91) % 256);
  alpha->SetFull(false);
}

// Modes such as L, P and 1 cannot keep the source colours, so the loaded pixels are compared with
// the ".meant" file beside each Targa, not with the gradient that went in.
TEST_F(TgaTest, ReadsPillowFilesOfEveryModeCompressionAndOrigin) {
  struct Case {
    const char* mode;
    bool rle;
    int orientation;  // Pillow: -1 bottom-up, 1 top-down
    bool alpha;
  };
  const Case cases[] = {{"RGB", false, -1, false}, {"RGB", true, 1, false},   {"RGB", true, -1, false},
                        {"RGBA", false, 1, true},  {"RGBA", true, -1, true},  {"L", false, -1, false},
                        {"L", true, 1, false},     {"P16", false, 1, false},  {"P", true, -1, false},
                        {"1", false, -1, false},   {"LA", true, 1, true}};
  std::vector<raster_test::PillowJob> jobs;
  for (const Case& c : cases) {
    TImageIO source;
    MakeWithAlpha(source, 37, 5);
    Bytes rgba;
    const Bytes rgb = RgbOf(*source.Image());
    const Bytes alpha = raster_test::AlphaOf(*source.Image());
    // Interleaves three colour bytes and one alpha byte per pixel; `i` counts pixels, so the
    // colour index is 3 * i.
    for (size_t i = 0; i < alpha.size(); ++i) rgba.insert(rgba.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha[i]});
    // The file number is the job count before this push, which gives pillow0.tga, pillow1.tga and
    // so on without clashes.
    jobs.push_back({rgba, 37, 5, true, c.mode, File("pillow" + std::to_string(jobs.size()) + ".tga"),
                    std::string("rle=") + (c.rle ? "True" : "False") + ", orientation=" + std::to_string(c.orientation)});
  }
  ASSERT_TRUE(raster_test::PillowWriteAll(jobs));
  // Each case pushed exactly one job, so the same index serves both lists.
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.mode) + (c.rle ? " rle " : " raw ") + std::to_string(c.orientation));
    TImageIO io;
    const Loaded loaded = LoadTga(io, raster_test::ReadFileBytes(jobs[i].path));
    ASSERT_EQ(loaded.abort, 0);
    const Bytes meant = raster_test::ReadFileBytes(jobs[i].path + ".meant");
    EXPECT_EQ(loaded.rgb, raster_test::RgbOfRgba(meant));
    Bytes meantAlpha;
    // For modes without alpha, an opaque 255 is expected whatever the fourth byte of the ".meant"
    // file says.
    for (size_t k = 3; k < meant.size(); k += 4) meantAlpha.push_back(c.alpha ? meant[k] : 255);
    EXPECT_EQ(loaded.alpha, meantAlpha);
    EXPECT_EQ(io.IOParams().TgaCompressed, c.rle);
  }
}

TEST_F(TgaTest, WrittenFilesReadEqualInPillowAndImageMagick) {
  struct Case {
    const char* name;
    int bits;
    int samples;
    bool compressed;
    bool gray;
    bool withAlpha;
    int type;   // expected image type
    int depth;  // expected pixel depth
  };
  // Asking for compression does not always give it: "32 alpha" and "1 bit" set it, yet the
  // uncompressed types 2 and 3 are expected. "16 colours" asks for 4 bits but is stored as 8-bit
  // indices with a short map.
  const Case cases[] = {{"24 raw", 8, 3, false, false, false, 2, 24},  {"24 rle", 8, 3, true, false, false, 10, 24},
                        {"32 alpha", 8, 3, true, false, true, 2, 32},  {"8 map", 8, 1, false, false, false, 1, 8},
                        {"8 map rle", 8, 1, true, false, false, 9, 8}, {"8 grey rle", 8, 1, true, true, false, 11, 8},
                        {"8 grey", 8, 1, false, true, false, 3, 8},    {"16 colours", 4, 1, true, false, false, 9, 8},
                        {"1 bit", 1, 1, true, false, false, 3, 1}};
  // These three lists run in parallel: each path pushed needs one RGB and one alpha entry, or the
  // later comparisons pair the wrong pictures.
  std::vector<std::string> paths;
  std::vector<Bytes> expectedRgb, expectedAlpha;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    if (c.withAlpha) {
      MakeWithAlpha(io, 150, 4);  // rows longer than one packet
    } else if (c.bits == 1) {
      ASSERT_TRUE(io.Image()->Allocate(150, 4, imgBW1));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 150; ++x) SetRowBit(io.Image()->GetScanline(y), x, (x / 3 + y) % 2 == 0);
    } else if (c.gray) {
      // Equal bytes in all three channels make a true grey. Each row has runs of 40, 40, 40 and 30
      // pixels, and the largest value, (3 + 3) * 30 = 180, fits a byte.
      ASSERT_TRUE(io.Image()->Allocate(150, 4, imgBGR24));
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 150; ++x) std::memset(io.Image()->GetScanline(y) + 3 * x, (x / 40 + y) * 30, 3);
    } else if (c.bits <= 8 && c.samples == 1) {
      // Pixels are compared exactly, so a mapped file can match only if the picture has no more
      // colours than the map has entries, 16 in the 4-bit case.
      raster_test::MakeFewColours(*io.Image(), 150, 4);
    } else {
      raster_test::MakeGradient(*io.Image(), 150, 4);
      // Long runs as well as changing pixels.
      for (int x = 60; x < 150; ++x) std::memset(io.Image()->GetScanline(1) + 3 * x, 77, 3);
    }
    // These settings and the alpha channel choose the layout: three 8-bit samples give depth 24,
    // or 32 with alpha; one 8-bit sample gives a colour map, or plain grey when TgaGrayLevel is
    // set.
    io.IOParams().BitsPerSample = c.bits;
    io.IOParams().SamplesPerPixel = c.samples;
    io.IOParams().TgaCompressed = c.compressed;
    io.IOParams().TgaGrayLevel = c.gray;
    const std::string path = File("ours" + std::to_string(paths.size()) + ".tga");
    io.SaveTgaFile(path);
    ASSERT_EQ(io.AbortFlag, 0);
    const Bytes file = raster_test::ReadFileBytes(path);
    // Header, extension area and footer take 18 + 495 + 26 bytes, so a file with any pixels is
    // larger. This also keeps the fixed offsets read below in range.
    ASSERT_GT(file.size(), 18u + 495 + 26);
    EXPECT_EQ(file[2], c.type);
    EXPECT_EQ(file[16], c.depth);
    if (c.bits == 4) {
      EXPECT_EQ(file[5] | file[6] << 8, 16);  // a 16-entry map
    }
    paths.push_back(path);
    expectedRgb.push_back(RgbOf(*io.Image()));
    expectedAlpha.push_back(raster_test::AlphaOf(*io.Image()));

    // The skip comes after the pushes above, so the 1-bit file is still checked by Pillow and by
    // our own reader.
    if (c.depth == 1) continue;  // ImageMagick reads no 1-bit Targa
    ASSERT_EQ(raster_test::RunTool("/usr/bin/convert " + path + " " + path + ".ppm"), 0);
    paths.push_back(path + ".ppm");
    expectedRgb.push_back(expectedRgb.back());
    // PPM has no alpha channel, so the converted copy must decode as opaque even when the Targa
    // was translucent.
    expectedAlpha.push_back(Bytes(expectedAlpha.back().size(), 255));
  }
  const std::vector<Decoded> decoded = raster_test::PillowDecodeAll(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(decoded[i].ok);
    EXPECT_EQ(decoded[i].Rgb(), expectedRgb[i]);
    EXPECT_EQ(decoded[i].Alpha(), expectedAlpha[i]);
    // The converted copies end in ".tga.ppm" and are left out here; only our own files go back
    // through the Targa reader.
    if (paths[i].substr(paths[i].size() - 4) == ".tga") {
      TImageIO back;
      back.LoadTgaFile(paths[i]);
      ASSERT_EQ(back.AbortFlag, 0);
      EXPECT_EQ(RgbOf(*back.Image()), expectedRgb[i]);
      EXPECT_EQ(raster_test::AlphaOf(*back.Image()), expectedAlpha[i]);
    }
  }
}

TEST_F(TgaTest, ExtensionAreaRoundTrips) {
  TImageIO io;
  raster_test::MakeGradient(*io.Image(), 4, 2);
  TIOParamsVals& params = io.IOParams();
  params.TgaAuthor = "Ann Author";
  params.TgaImageName = "Job seven";
  params.TgaDescriptor = "picture id";
  params.TgaBackground = TRGB{3, 2, 1};
  params.TgaGamma = 2.2;
  params.TgaAspectRatio = 0.5;
  // A new object must already hold a usable date; this has to be checked before the next line
  // replaces it.
  ASSERT_TRUE(std::isfinite(params.TgaDate));
  params.TgaDate = 45000.5;  // 2023-03-15 12:00:00
  TImgMemoryStream stream;
  io.SaveTgaStream(stream);
  ASSERT_EQ(io.AbortFlag, 0);
  const Bytes file = stream.Data();
  const size_t footer = file.size() - 26;
  // The length is passed explicitly because the signature includes its closing 0 byte: 17
  // characters and the zero make 18.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&file[footer + 8]), 18), std::string("TRUEVISION-XFILE.\0", 18));
  // The footer starts with the extension area's offset, low byte first; three bytes are plenty for
  // a file this small.
  const size_t extension = file[footer] | file[footer + 1] << 8 | file[footer + 2] << 16;
  // The area must end exactly where the footer begins, which also keeps every offset read below
  // inside the file.
  ASSERT_EQ(extension + 495, footer);
  auto word = [&](size_t offset) { return file[extension + offset] | file[extension + offset + 1] << 8; };
  EXPECT_EQ(word(0), 495);
  // Gamma is stored as a ratio of two words: 22000 / 10000 = 2.2.
  EXPECT_EQ(word(478), 22000);
  EXPECT_EQ(word(480), 10000);
  EXPECT_EQ(word(367), 3);
  EXPECT_EQ(word(369), 15);
  EXPECT_EQ(word(371), 2023);
  EXPECT_EQ(word(373), 12);
  EXPECT_EQ(file[0], 11);  // "picture id" and its 0 byte

  // Read back, written again and read again: nothing grows or drifts.
  Bytes current = file;
  // Each round loads what the previous one saved. Comparing sizes catches an ID that gains another
  // 0 byte on every save.
  for (int round = 0; round < 2; ++round) {
    TImageIO back;
    ASSERT_EQ(LoadTga(back, current).abort, 0);
    EXPECT_EQ(back.IOParams().TgaDescriptor, "picture id");
    EXPECT_EQ(back.IOParams().TgaAuthor, "Ann Author");
    EXPECT_EQ(back.IOParams().TgaImageName, "Job seven");
    EXPECT_DOUBLE_EQ(back.IOParams().TgaGamma, 2.2);
    EXPECT_DOUBLE_EQ(back.IOParams().TgaAspectRatio, 0.5);
    EXPECT_DOUBLE_EQ(back.IOParams().TgaDate, 45000.5);
    EXPECT_EQ(back.IOParams().TgaBackground, (TRGB{3, 2, 1}));
    TImgMemoryStream again;
    back.SaveTgaStream(again);
    current = again.Data();
    EXPECT_EQ(current.size(), file.size());
  }
}

TEST_F(TgaTest, FilesWithoutFooterOrWithAnImpossibleDateKeepTheDefaults) {
  const Bytes pixels(3 * 2, 50);
  TImageIO plain;
  ASSERT_EQ(LoadTga(plain, MakeTga(2, 24, 2, 1, 0, pixels)).abort, 0);
  EXPECT_DOUBLE_EQ(plain.IOParams().TgaGamma, 2.2);
  EXPECT_DOUBLE_EQ(plain.IOParams().TgaAspectRatio, 1.0);
  EXPECT_DOUBLE_EQ(plain.IOParams().TgaDate, TodayDate());

  Bytes file = MakeTga(2, 24, 2, 1, 0, pixels);
  // The area starts after 18 header and 6 pixel bytes, at offset 24, so setting the footer's first
  // byte alone is enough to point to it.
  const size_t extension = file.size();
  Bytes area(495, 0);
  area[367] = 2;    // February
  area[369] = 31;   // the 31st
  area[371] = 0xE7;  // 2023
  area[372] = 0x07;
  file.insert(file.end(), area.begin(), area.end());
  Bytes footer(26, 0);
  footer[0] = uint8_t(extension);
  // Copies the 17 visible characters; the signature's closing 0 is already there because the
  // footer was filled with zeros.
  std::memcpy(&footer[8], "TRUEVISION-XFILE.", 17);
  file.insert(file.end(), footer.begin(), footer.end());
  TImageIO dated;
  ASSERT_EQ(LoadTga(dated, file).abort, 0);
  EXPECT_DOUBLE_EQ(dated.IOParams().TgaDate, TodayDate());
}

TEST_F(TgaTest, HandMadeLayouts) {
  struct Case {
    const char* name;
    Bytes file;
    Bytes rgb;  // top-down
    Bytes alpha;
  };
  // Descriptor 0x20 means rows from the top, 0x10 pixels from the right. In "right to left" the
  // file's first row, 1 2, is the bottom one and is mirrored to 2 1, so the picture reads 4 3,
  // then 2 1. Packet 0x83 is a run of 3 + 1 pixels.
  const Case cases[] = {
      // 16-bit colour: blue, green, red in 5 bits each, scaled by 8.
      {"16-bit", MakeTga(2, 16, 2, 1, 0x20, {0x1F, 0x00, 0x00, 0x7C}), {0, 0, 248, 248, 0, 0}, {255, 255}},
      // Bit 4 alone: right-to-left, still bottom-up.
      {"right to left", MakeTga(2, 24, 2, 2, 0x10, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}),
       {4, 4, 4, 3, 3, 3, 2, 2, 2, 1, 1, 1}, {255, 255, 255, 255}},
      // One run packet of 4 pixels covers two rows of 2.
      {"packet across rows", MakeTga(10, 24, 2, 2, 0x20, {0x83, 9, 8, 7}), {7, 8, 9, 7, 8, 9, 7, 8, 9, 7, 8, 9},
       {255, 255, 255, 255}},
      // 32-bit run-length pixels keep their own alpha.
      {"rle alpha", MakeTga(10, 32, 3, 1, 0x28, {0x81, 1, 2, 3, 40, 0x00, 4, 5, 6, 90}), {3, 2, 1, 3, 2, 1, 6, 5, 4},
       {40, 40, 90}},
      // A map of 300 entries from index 0: entries past 255 are read and
      // dropped, and the pixels after the map are found.
      {"map beyond 256", [] {
         // Entry i holds blue i, green i + 1, red i + 2, wrapping at 256, so pixel 255 is RGB 1,
         // 0, 255 and pixel 7 is 9, 8, 7. A reader that stepped over only 256 entries would look
         // for pixels 44 * 3 = 132 bytes too early.
         Bytes body;
         for (int i = 0; i < 300; ++i) body.insert(body.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2)});
         body.insert(body.end(), {255, 7});
         return MakeTga(1, 8, 2, 1, 0x20, body, 1, 0, 300, 24);
       }(),
       {1, 0, 255, 9, 8, 7}, {255, 255}},
      // 16-bit map entries, decoded as 16-bit pixels are.
      {"16-bit map", MakeTga(1, 8, 2, 1, 0x20, {0x1F, 0x00, 0x00, 0x7C, 1, 0}, 1, 0, 2, 16), {248, 0, 0, 0, 0, 248},
       {255, 255}},
      // 32-bit map entries bring their alpha to the pixels.
      {"map alpha", MakeTga(1, 8, 2, 1, 0x20, {10, 20, 30, 128, 40, 50, 60, 255, 1, 0}, 1, 0, 2, 32),
       {60, 50, 40, 30, 20, 10}, {255, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    const Loaded loaded = LoadTga(io, c.file);
    ASSERT_EQ(loaded.abort, 0);
    EXPECT_EQ(loaded.rgb, c.rgb);
    EXPECT_EQ(loaded.alpha, c.alpha);
  }
}

TEST_F(TgaTest, EncodeRowMakesRunAndRawPackets) {
  // The header's low seven bits hold the count less one, and the top bit marks a run: 1 2 is raw
  // (0x01), 3 3 3 is a run (0x82), and the last 4 is raw (0x00).
  Bytes row = {1, 2, 3, 3, 3, 4};
  // Twice the row is enough for one-byte pixels: every packet covers at least one pixel and adds
  // one header byte.
  Bytes coded(row.size() * 2);
  coded.resize(size_t(TgaEncodeRow(row.data(), int(row.size()), 1, coded.data())));
  EXPECT_EQ(coded, (Bytes{0x01, 1, 2, 0x82, 3, 0x00, 4}));
  // A long raw stretch: 127 pixels, then the rest.
  Bytes ramp(200);
  // No two neighbours are equal, so everything is raw: 127 pixels under header 126, then 73 under
  // header 72 at offset 1 + 127 = 128. With two headers that makes 202 bytes.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = uint8_t(i);
  Bytes long_coded(ramp.size() * 2);
  long_coded.resize(size_t(TgaEncodeRow(ramp.data(), int(ramp.size()), 1, long_coded.data())));
  ASSERT_EQ(long_coded.size(), 202u);
  EXPECT_EQ(long_coded[0], 126);
  EXPECT_EQ(long_coded[128], 72);
}

TEST_F(TgaTest, DamagedAndUnsupportedFilesFailCleanly) {
  struct Case {
    const char* name;
    Bytes file;
  };
  // The first three cases carry a value the codec does not know. The cut ones hold less than they
  // declare: 10 of 48 pixel bytes, one packet of 128 pixels out of 1600, 5 of 600 map bytes, 5 of
  // 18 header bytes.
  const Case cases[] = {
      {"unknown type", MakeTga(5, 24, 2, 1, 0, Bytes(6, 0))},
      {"unknown depth", MakeTga(2, 12, 2, 1, 0, Bytes(6, 0))},
      {"map entry size", MakeTga(1, 8, 2, 1, 0, Bytes(40, 0), 1, 0, 4, 7)},
      {"pixels cut", MakeTga(2, 24, 4, 4, 0, Bytes(10, 0))},
      {"packets cut", MakeTga(10, 24, 40, 40, 0, {0xFF, 1, 2, 3})},
      {"map cut", MakeTga(1, 8, 2, 1, 0, Bytes(5, 0), 1, 0, 200, 24)},
      {"header cut", Bytes{0, 0, 2, 0, 0}},
      {"4-bit pixels", MakeTga(1, 4, 2, 1, 0, Bytes(60, 0), 1, 0, 16, 24)},
      {"run-length 1-bit", MakeTga(11, 1, 8, 1, 0, {0x80, 0xFF})},
      {"no width", MakeTga(2, 24, 0, 5, 0, Bytes(6, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    EXPECT_EQ(LoadTga(io, c.file).abort, 1);
  }
}

// Files of a few hundred bytes declaring pictures of hundreds of megapixels,
// far more than their data can make (a run-length packet makes 128 pixels):
// refused at once, before the picture's memory is set aside and filled.
TEST_F(TgaTest, TinyFilesDeclaringHugePicturesAreRefusedAtOnce) {
  // The first case would need 14071 * 14071 * 3 bytes, about 594 MB. In the run-length cases each
  // 0xFF header is a full run, so 580 bytes make at most 116 * 128 = 14848 pixels in 32-bit and
  // 290 * 128 = 37120 in grey, against well over a hundred million declared.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"uncompressed 24-bit", MakeTga(2, 24, 14071, 14071, 0, Bytes(580, 0x5A))},
      {"run-length 32-bit", MakeTga(10, 32, 14071, 14071, 0, Bytes(580, 0xFF))},
      {"run-length grey", MakeTga(11, 8, 20000, 9000, 0, Bytes(580, 0xFF))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    // CPU time of this thread, not wall-clock time, so other work on a busy machine does not count
    // against the limit.
    const auto started = lumora_test::ThreadCpuTime();
    EXPECT_NE(LoadTga(io, c.file).abort, 0);
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
  }
}

TEST_F(TgaTest, HeaderTestFollowsTypeDepthAndMapType) {
  // A mapped type with map type 0 and no pixel data still passes: the test judges the header
  // fields, not whether the file can be decoded.
  const Bytes good = MakeTga(9, 8, 1, 1, 0, {});
  // Type 2 at depth 24 is valid, so only the map type of 2 can cause the refusal.
  const Bytes badMap = MakeTga(2, 24, 1, 1, 0, {}, 2);
  TImgMemStream goodStream(good.data(), int64_t(good.size()));
  TImgMemStream badStream(badMap.data(), int64_t(badMap.size()));
  EXPECT_TRUE(TgaHeaderTest(goodStream));
  // The test must put the stream back where it was, so that a loader can then read the header from
  // the start.
  EXPECT_EQ(goodStream.Position(), 0);
  EXPECT_FALSE(TgaHeaderTest(badStream));
}

}  // namespace tga_test_local
}  // namespace
}  // namespace img

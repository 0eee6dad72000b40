// PCX and DCX codecs: files made by Pillow, netpbm (ppmtopcx) and
// ImageMagick read equal to those tools' own decoding; files we write read
// equal in Pillow, pcxtoppm and ImageMagick; page tables of DCX containers; damaged
// headers and data fail through the abort flag.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/pcx_codec.h"
#include "tests/imaging/codecs/raster_test_support.h"
#include "tests/support/thread_cpu_time.h"

namespace img {
namespace {
namespace pcx_test_local {  // apart from the names of the other sources of a unity batch

using raster_test::Bytes;
using raster_test::Decoded;
using raster_test::RgbOf;

class PcxTest : public ::testing::Test {
 protected:
  void SetUp() override { raster_test::RegisterOnce(); }
  std::string File(const std::string& name) const { return folder_.File(name); }

  // Reads a file through the I/O object's PCX (or DCX) method.
  bool Load(TImageIO& io, const std::string& path, int32_t format = ioPCX) {
    if (format == ioDCX)
      io.LoadDcxFile(path);
    else
      io.LoadPcxFile(path);
    return io.AbortFlag == 0;
  }

  lumora_test::TempDir folder_{"lumora_pcx"};
};

// A hand-made PCX: header fields given, then the data bytes.
Bytes MakePcx(int bits, int planes, int width, int height, int bytesPerLine, bool runLength, const Bytes& data,
              int dpiX = 72, int dpiY = 72) {
  Bytes file(128, 0);
  file[0] = 10;
  file[1] = 5;
  file[2] = runLength ? 1 : 0;
  file[3] = uint8_t(bits);
  file[8] = uint8_t(width - 1);
  file[9] = uint8_t((width - 1) >> 8);
  file[10] = uint8_t(height - 1);
  file[11] = uint8_t((height - 1) >> 8);
  file[12] = uint8_t(dpiX);
  file[14] = uint8_t(dpiY);
  for (int i = 0; i < 16; ++i) {
    file[16 + 3 * i] = uint8_t(i * 16);
    file[17 + 3 * i] = uint8_t(255 - i * 16);
    file[18 + 3 * i] = uint8_t(i * 5);
  }
  file[65] = uint8_t(planes);
  file[66] = uint8_t(bytesPerLine);
  file[67] = uint8_t(bytesPerLine >> 8);
  file[68] = 1;
  file.insert(file.end(), data.begin(), data.end());
  return file;
}


TEST_F(PcxTest, ReadsPillowFilesOfEveryMode) {
  struct Case {
    const char* mode;
    int width;
    int height;
    int bits;
    int samples;
  };
  const Case cases[] = {{"1", 13, 5, 1, 1}, {"L", 7, 4, 8, 1}, {"P", 9, 3, 8, 1},
                        {"RGB", 5, 6, 8, 3}, {"RGB", 3, 1, 8, 3}, {"P", 64, 2, 8, 1}};
  std::vector<raster_test::PillowJob> jobs;
  for (const Case& c : cases) {
    TImgBitmap source;
    raster_test::MakeGradient(source, c.width, c.height);
    jobs.push_back({RgbOf(source), c.width, c.height, false, c.mode, File("pillow" + std::to_string(jobs.size()) + ".pcx"), ""});
  }
  ASSERT_TRUE(raster_test::PillowWriteAll(jobs));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.width));
    TImageIO io;
    ASSERT_TRUE(Load(io, jobs[i].path));
    // Compared with what Pillow stored: its own reader mistakes the padding
    // of odd-width 24-bit lines.
    EXPECT_EQ(RgbOf(*io.Image()), raster_test::RgbOfRgba(raster_test::ReadFileBytes(jobs[i].path + ".meant")));
    EXPECT_EQ(io.IOParams().BitsPerSample, c.bits);
    EXPECT_EQ(io.IOParams().SamplesPerPixel, c.samples);
    EXPECT_EQ(io.IOParams().FormatId, ioPCX);
  }
}

TEST_F(PcxTest, ReadsNetpbmPlanarAndPackedFiles) {
  // ppmtopcx picks bit planes for up to 16 colours; -packed puts the bits
  // into one plane; -8bit and -24bit force the other layouts.
  struct Case {
    const char* options;
    int colours;
    int bits;
    int samples;
  };
  const Case cases[] = {{"", 15, 4, 1}, {"", 6, 3, 1}, {"", 4, 2, 1}, {"-packed", 15, 4, 1},
                        {"-packed", 4, 2, 1}, {"-8bit", 15, 8, 1}, {"-24bit", 15, 8, 3}};
  const int width = 11, height = 4;
  std::vector<raster_test::PillowJob> jobs;
  for (const Case& c : cases) {
    Bytes rgb;
    for (int i = 0; i < width * height; ++i) {
      const int k = (i * 7 + i / width) % c.colours;
      rgb.insert(rgb.end(), {uint8_t(k * 17), uint8_t(255 - k * 13), uint8_t(k % 3 * 100)});
    }
    jobs.push_back({rgb, width, height, false, "RGB", File("source" + std::to_string(jobs.size()) + ".ppm"), ""});
  }
  ASSERT_TRUE(raster_test::PillowWriteAll(jobs));
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.colours));
    ASSERT_EQ(raster_test::RunTool("ppmtopcx " + std::string(c.options) + " " + jobs[i].path + " > " + File("netpbm.pcx")), 0);
    TImageIO io;
    ASSERT_TRUE(Load(io, File("netpbm.pcx")));
    EXPECT_EQ(RgbOf(*io.Image()), jobs[i].pixels);
    EXPECT_EQ(io.IOParams().BitsPerSample, c.bits);
    EXPECT_EQ(io.IOParams().SamplesPerPixel, c.samples);
  }
}

TEST_F(PcxTest, WrittenFilesReadEqualInPillowNetpbmAndImageMagick) {
  struct Case {
    int bits;
    int samples;
    bool compressed;
  };
  const Case cases[] = {{1, 1, true}, {1, 1, false}, {4, 1, true}, {4, 1, false},
                        {8, 1, true}, {8, 1, false}, {8, 3, true}, {8, 3, false}};
  struct Written {
    Case c;
    int width;
    std::string path;
    Bytes expected;
  };
  std::vector<Written> written;
  for (const Case& c : cases) {
    for (int width : {1, 13}) {
      TImageIO io;
      if (c.bits == 1) {
        ASSERT_TRUE(io.Image()->Allocate(width, 5, imgBW1));
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < width; ++x) SetRowBit(io.Image()->GetScanline(y), x, (x * 3 + y) % 4 == 0);
      } else {
        raster_test::MakeFewColours(*io.Image(), width, 5);
      }
      io.IOParams().BitsPerSample = c.bits;
      io.IOParams().SamplesPerPixel = c.samples;
      io.IOParams().PcxCompression = c.compressed;
      const std::string path = File("ours" + std::to_string(written.size()) + ".pcx");
      io.SavePcxFile(path);
      ASSERT_EQ(io.AbortFlag, 0);
      written.push_back({c, width, path, RgbOf(*io.Image())});
    }
  }
  // pcxtoppm and Pillow read run-length data only; ImageMagick reads plain
  // lines too, but takes a set bit of a 1-bit image as black, against the
  // other two: plain 1- and 4-bit files are checked by our own reader.
  std::vector<std::string> decodable;
  std::vector<Bytes> expected;
  for (const Written& w : written) {
    const std::string converted = w.path + ".ppm";
    if (w.c.compressed) {
      ASSERT_EQ(raster_test::RunTool("pcxtoppm " + w.path + " > " + converted), 0);
      // Pillow has no packed 4-bit layout and misreads 24-bit lines of one pixel.
      if (w.c.bits != 4 && !(w.c.samples == 3 && w.width == 1)) {
        decodable.push_back(w.path);
        expected.push_back(w.expected);
      }
    } else if (w.c.bits >= 8) {
      ASSERT_EQ(raster_test::RunTool("/usr/bin/convert " + w.path + " " + converted), 0);
    } else {
      continue;
    }
    decodable.push_back(converted);
    expected.push_back(w.expected);
  }
  const std::vector<Decoded> decoded = raster_test::PillowDecodeAll(decodable);
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(decodable[i]);
    ASSERT_TRUE(decoded[i].ok);
    EXPECT_EQ(decoded[i].Rgb(), expected[i]);
  }
  for (const Written& w : written) {
    SCOPED_TRACE(w.path);
    TImageIO back;
    ASSERT_TRUE(Load(back, w.path));
    EXPECT_EQ(RgbOf(*back.Image()), w.expected);
  }
}

TEST_F(PcxTest, RunSpanningTwoPlaneLinesFillsBoth) {
  // 3 planes of 4 bytes: one run of 8 covers the red and the green line.
  const Bytes data = {0xC8, 0x40, 0x01, 0x02, 0x03, 0x04};
  const Bytes file = MakePcx(8, 3, 4, 1, 4, true, data);
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImageIO io;
  io.LoadPcxStream(stream);
  ASSERT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(RgbOf(*io.Image()), (Bytes{0x40, 0x40, 1, 0x40, 0x40, 2, 0x40, 0x40, 3, 0x40, 0x40, 4}));
}

TEST_F(PcxTest, ZeroResolutionTakesTheDefaultsInBothDirections) {
  const Bytes file = MakePcx(8, 3, 2, 1, 2, false, Bytes(6, 9), 150, 0);
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImageIO io;
  io.LoadPcxStream(stream);
  ASSERT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().DotsPerInchX, DefaultDpiX);
  EXPECT_EQ(io.IOParams().DotsPerInchY, DefaultDpiY);
}

TEST_F(PcxTest, FivePixelWideBilevelLinesAreTwoBytesWithPadding) {
  TImageIO io;
  ASSERT_TRUE(io.Image()->Allocate(5, 2, imgBW1));
  io.Image()->GetScanline(0)[0] = 0xA8;  // 10101
  io.Image()->GetScanline(1)[0] = 0xF8;  // 11111: coded as a count because >= 0xC0
  io.IOParams().BitsPerSample = 1;
  io.IOParams().SamplesPerPixel = 1;
  TImgMemoryStream stream;
  io.SavePcxStream(stream);
  ASSERT_EQ(io.AbortFlag, 0);
  const Bytes& file = stream.Data();
  ASSERT_EQ(file.size(), 128u + 2 + 3);
  EXPECT_EQ(file[66] | file[67] << 8, 2);
  EXPECT_EQ(Bytes(file.begin() + 128, file.end()), (Bytes{0xA8, 0x00, 0xC1, 0xF8, 0x00}));
}

TEST_F(PcxTest, EncodeLineCodesLongRunsAndHighBytes) {
  Bytes source(70, 7);
  source[69] = 0xC5;
  Bytes coded(2 * source.size() + 1);
  const int length = PcxEncodeLine(coded.data(), source.data(), int(source.size()), 1, 0);
  coded.resize(size_t(length));
  EXPECT_EQ(coded, (Bytes{0xFF, 7, 0xC6, 7, 0xC1, 0xC5}));
}

TEST_F(PcxTest, DamagedFilesFailCleanly) {
  Bytes valid = MakePcx(8, 1, 4, 4, 4, true, {0xC4, 1, 0xC4, 2, 0xC4, 3, 0xC4, 4});
  valid.push_back(12);
  for (int i = 0; i < 768; ++i) valid.push_back(uint8_t(i));
  struct Case {
    const char* name;
    size_t offset;
    int value;  // -1: cut the file at the offset instead
  };
  const Case cases[] = {{"manufacturer", 0, 9},     {"sixteen bits", 3, 16},  {"encoding", 2, 2},
                        {"two planes of 8", 65, 2}, {"line too short", 66, 3}, {"xmax below xmin", 4, 9},
                        {"no palette room", 200, -1}, {"header cut", 60, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = valid;
    if (c.value < 0)
      file.resize(c.offset);
    else
      file[c.offset] = uint8_t(c.value);
    TImgMemStream stream(file.data(), int64_t(file.size()));
    TImageIO io;
    io.LoadPcxStream(stream);
    EXPECT_EQ(io.AbortFlag, 1);
  }
  // Data cut short: the rows decoded stay, the read fails.
  Bytes cut = MakePcx(8, 3, 4, 3, 4, false, Bytes(20, 0x55));
  TImgMemStream stream(cut.data(), int64_t(cut.size()));
  TImageIO io;
  io.LoadPcxStream(stream);
  EXPECT_EQ(io.AbortFlag, 1);
  ASSERT_EQ(io.Image()->Height(), 3);
  EXPECT_EQ(io.Image()->GetScanline(0)[0], 0x55);
  EXPECT_EQ(io.Image()->GetScanline(2)[0], 0);
}

// Files of a few hundred bytes declaring pictures of hundreds of megapixels,
// far more than their data can make (a run of two bytes makes 63): refused at
// once, before the picture's memory is set aside and filled.
TEST_F(PcxTest, TinyFilesDeclaringHugePicturesAreRefusedAtOnce) {
  Bytes palette(769, 0);
  palette[0] = 0x0C;
  Bytes runs(580, 0xFF);
  runs.insert(runs.end(), palette.begin(), palette.end());
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"run-length 256 colours", MakePcx(8, 1, 14071, 14071, 14072, true, runs)},
      {"run-length RGB", MakePcx(8, 3, 9000, 9000, 9000, true, Bytes(580, 0xFF))},
      {"uncompressed bilevel", MakePcx(1, 1, 20000, 9000, 2500, false, Bytes(580, 0x5A))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raster_test::WriteFileBytes(File("huge.pcx"), c.file);
    TImageIO io;
    const auto started = lumora_test::ThreadCpuTime();
    EXPECT_FALSE(Load(io, File("huge.pcx")));
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
  }
}

TEST_F(PcxTest, ParamsOnlyReadLeavesTheImage) {
  const Bytes file = MakePcx(1, 4, 20, 10, 4, false, Bytes(160, 0));
  raster_test::WriteFileBytes(File("planes.pcx"), file);
  TImageIO io;
  io.ParamsFromFile(File("planes.pcx"));
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().FormatId, ioPCX);
  EXPECT_EQ(io.IOParams().ImageWidth, 20);
  EXPECT_EQ(io.IOParams().BitsPerSample, 4);
  EXPECT_EQ(io.IOParams().PaletteCount, 16);
  EXPECT_TRUE(io.Image()->IsEmpty());
}

// --- DCX --------------------------------------------------------------------------

// Inserts a uniform picture of one colour at `index`; the abort byte.
uint8_t InsertPage(TStream& stream, int index, uint8_t shade, int width = 6) {
  TImgBitmap page;
  EXPECT_TRUE(page.Allocate(width, 3, imgBGR24));
  for (int y = 0; y < 3; ++y) std::memset(page.GetScanline(y), shade, size_t(width) * 3);
  TIOParamsVals params;
  params.DcxPageIndex = index;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  stream.SetPosition(0);
  DcxInsertPage(stream, page, params, progress);
  return abort;
}

uint8_t ShadeOfPage(TStream& stream, int index, int* pageIndexAfter = nullptr) {
  TImgBitmap page;
  TIOParamsVals params;
  params.DcxPageIndex = index;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  stream.SetPosition(0);
  DcxReadPage(stream, page, params, false, progress);
  if (pageIndexAfter) *pageIndexAfter = params.DcxPageIndex;
  return abort == 0 && !page.IsEmpty() ? page.GetScanline(0)[0] : 0;
}

TEST_F(PcxTest, DcxInsertionPlacesPagesWhereAsked) {
  TImgMemoryStream stream;
  ASSERT_EQ(InsertPage(stream, 0, 10), 0);
  ASSERT_EQ(InsertPage(stream, 1, 20), 0);
  ASSERT_EQ(InsertPage(stream, 0, 30), 0);  // first of three
  ASSERT_EQ(InsertPage(stream, 3, 40), 0);  // index == count appends
  stream.SetPosition(0);
  ASSERT_TRUE(DcxHeaderTest(stream));
  EXPECT_EQ(DcxPageCount(stream), 4);
  EXPECT_EQ(ShadeOfPage(stream, 0), 30);
  EXPECT_EQ(ShadeOfPage(stream, 1), 10);
  EXPECT_EQ(ShadeOfPage(stream, 2), 20);
  EXPECT_EQ(ShadeOfPage(stream, 3), 40);
  int clamped = 0;
  EXPECT_EQ(ShadeOfPage(stream, 9, &clamped), 40);
  EXPECT_EQ(clamped, 3);

  // Pillow reads the container page by page.
  raster_test::WriteFileBytes(File("ours.dcx"), stream.Data());
  const std::string script = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
shades = []
for i in range(im.n_frames):
    im.seek(i)
    shades.append(str(im.convert('RGB').getpixel((0, 0))[0]))
print(' '.join(shades))
)";
  EXPECT_EQ(lumora_test::RunPython(script, {}, {File("ours.dcx")}), "30 10 20 40\n");
  EXPECT_EQ(ImageCountOfFile(File("ours.dcx")), 4);
}

TEST_F(PcxTest, DcxRefusesOutOfRangeInsertsAndEmptyTables) {
  TImgMemoryStream stream;
  ASSERT_EQ(InsertPage(stream, 0, 10), 0);
  ASSERT_EQ(InsertPage(stream, 1, 20), 0);
  const Bytes before = stream.Data();
  EXPECT_EQ(InsertPage(stream, 3, 30), 1);
  EXPECT_EQ(InsertPage(stream, -1, 30), 1);
  EXPECT_EQ(stream.Data(), before);

  // A non-empty stream that is no container is left alone.
  TImgMemoryStream other;
  other.Write("not a container", 15);
  EXPECT_EQ(InsertPage(other, 0, 10), 1);
  EXPECT_EQ(other.Size(), 15);

  const Bytes empty = {0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0};
  TImgMemStream emptyStream(empty.data(), int64_t(empty.size()));
  TImageIO io;
  io.LoadDcxStream(emptyStream);
  EXPECT_EQ(io.AbortFlag, 1);
}

TEST_F(PcxTest, DcxReadsImageMagickPages) {
  TImgBitmap first, second;
  raster_test::MakeGradient(first, 9, 4);
  raster_test::MakeFewColours(second, 5, 7);
  ASSERT_TRUE(raster_test::PillowWriteAll({{RgbOf(first), 9, 4, false, "RGB", File("a.ppm"), ""},
                                           {RgbOf(second), 5, 7, false, "RGB", File("b.ppm"), ""}}));
  ASSERT_EQ(raster_test::RunTool("/usr/bin/convert " + File("a.ppm") + " " + File("b.ppm") + " " + File("im.dcx")), 0);
  EXPECT_EQ(ImageCountOfFile(File("im.dcx")), 2);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    TImageIO io;
    io.IOParams().DcxPageIndex = page;
    ASSERT_TRUE(Load(io, File("im.dcx"), ioDCX));
    EXPECT_EQ(RgbOf(*io.Image()), page == 0 ? RgbOf(first) : RgbOf(second));
    EXPECT_EQ(io.IOParams().FormatId, ioDCX);
    // Saving what was read gives a one-page container whichever page it was.
    io.SaveDcxFile(File("saved.dcx"));
    EXPECT_EQ(io.AbortFlag, 0);
    EXPECT_EQ(ImageCountOfFile(File("saved.dcx")), 1);
    EXPECT_EQ(io.IOParams().DcxPageIndex, page);
  }
}

}  // namespace pcx_test_local
}  // namespace
}  // namespace img

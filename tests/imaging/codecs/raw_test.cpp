// Camera raw reader: a tiny DNG written by the test decodes at the sizes
// raw-identify and dcraw_emu report (less the one-pixel trim of the
// interpolated border); the embedded preview is the one simple_dcraw -e
// extracts; heap containers, the 45-degree turn and the white level are
// checked on small made-up data; damaged files end with the abort byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/raw_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/image_io.h"
#include "tests/imaging/codecs/codec_test_support.h"
#include "tests/imaging/codecs/raw_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {
namespace raw_test_local {  // apart from the names of the other sources of a unity batch

using codec_test::Bytes;
using image_test::TempFolder;

// The fixture script gets these as the sensor size. Both are even, so the 2 x 2 colour pattern
// fits a whole number of times, and the trimmed result is 62 x 46.
constexpr int kDngWidth = 64;
constexpr int kDngHeight = 48;

// Input and output of one read: tests set options in params before the call and look at the values
// the reader left there afterwards. The abort byte starts at 0, and the read helpers never clear
// it, so use a fresh object for each read.
struct Decoded {
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
};

void ReadRawFile(const std::string& path, Decoded& decoded, bool previewOnly = false) {
  TImgFileStream stream(path, TImgFileStream::fmOpenRead);
  TCodecProgress progress;
  // RawRead's outcome is seen only through this byte. It lives in the caller's object because the
  // progress record itself ends with this function.
  progress.Abort = &decoded.abort;
  RawRead(stream, decoded.bitmap, decoded.params, progress, previewOnly);
}

// The same read from memory, so that cut or made-up data needs no file.
void ReadRawBytes(const Bytes& data, Decoded& decoded) {
  TImgMemStream stream(data.data(), int64_t(data.size()));
  TCodecProgress progress;
  progress.Abort = &decoded.abort;
  RawRead(stream, decoded.bitmap, decoded.params, progress, false);
}

class RawTest : public ::testing::Test {
 protected:
  // Detection and TImageIO go through the format registry, so it must be filled before the tests
  // run. Asking again while it is filled enters nothing new.
  static void SetUpTestSuite() { RegisterBuiltInFormats(); }

  // The DNG, or a skip when the tools are missing.
  bool MakeDng(const std::string& name = "t.dng", const std::string& make = "Lumora") {
    // A missing tool and a failed script both come back as false, so the callers treat them alike.
    if (!image_test::PythonWithPillowAvailable() || !image_test::ToolAvailable("/usr/bin/raw-identify") ||
        !image_test::ToolAvailable("/usr/bin/dcraw_emu"))
      return false;
    std::string output;
    // The arguments follow the order in which the script reads them: output path, width, height,
    // make. The single quotes keep spaces inside one argument, so neither name nor make may
    // contain a single quote.
    return image_test::RunPython(folder_, raw_test::kMakeDng,
                                 "'" + folder_ / name + "' " + std::to_string(kDngWidth) + " " +
                                     std::to_string(kDngHeight) + " '" + make + "'",
                                 output);
  }

  // gtest builds a new fixture object for each test, so a test that needs the DNG has to call
  // MakeDng itself.
  TempFolder folder_{"lumora-raw"};
};

// "Output size: W x H" of raw-identify.
std::pair<int, int> IdentifiedSize(const std::string& path, const std::string& options = "") {
  std::string output;
  image_test::RunCommand("raw-identify " + options + " -v '" + path + "'", output);
  std::smatch match;
  static const std::regex pattern("Output size:\\s+(\\d+) x (\\d+)");
  // "Output size: 64 x 48" gives {64, 48}. Without a match the result is {-1, -1}, which equals no
  // real size, so the comparison in the test fails instead of the conversion throwing.
  if (!std::regex_search(output, match, pattern)) return {-1, -1};
  return {std::stoi(match[1]), std::stoi(match[2])};
}

// The tool leaves its picture beside the input as path + ".ppm", and the size is read from there.
// Runs with different options share that name, so each size has to be taken before the next run.
std::pair<int, int> DcrawEmuSize(const std::string& path, const std::string& options) {
  std::string output;
  image_test::RunCommand("dcraw_emu " + options + " '" + path + "'", output);
  codec_test::Pnm pnm;
  if (!codec_test::ReadPnm(path + ".ppm", pnm)) return {-1, -1};
  return {pnm.width, pnm.height};
}

TEST_F(RawTest, ADngDecodesAtTheReportedSize) {
  LUMORA_REQUIRE_TOOL(MakeDng(), "python3-pil libraw-bin");
  const std::string path = folder_ / "t.dng";
  const auto identified = IdentifiedSize(path);
  // Comparing with the constants first matters: both size helpers return {-1, -1} on failure, so
  // comparing them only with each other would pass when both tools failed.
  EXPECT_EQ(identified, std::make_pair(kDngWidth, kDngHeight));
  EXPECT_EQ(DcrawEmuSize(path, ""), identified);
  Decoded decoded;
  ReadRawFile(path, decoded);
  ASSERT_EQ(decoded.abort, 0);
  // The interpolated border pixel is trimmed on every side.
  EXPECT_EQ(decoded.bitmap.Width(), identified.first - 2);
  EXPECT_EQ(decoded.bitmap.Height(), identified.second - 2);
  EXPECT_EQ(decoded.bitmap.PixelFormat(), imgBGR24);
  EXPECT_EQ(decoded.params.ImageWidth, identified.first - 2);
  EXPECT_EQ(decoded.params.BitsPerSample, 8);
  EXPECT_NE(decoded.params.RawCameraText.find("Lumora Test Camera"), std::string::npos);
  // The right size alone could come from a bitmap that was allocated but never filled.
  EXPECT_FALSE(IsAllZero(decoded.bitmap));

  // Half size: no interpolation, no trim, as dcraw_emu -h.
  Decoded half;
  // The option has to be set before the read. Each 2 x 2 cell of the pattern gives one pixel, so
  // 64 x 48 becomes 32 x 24.
  half.params.RawHalfSize = true;
  ReadRawFile(path, half);
  ASSERT_EQ(half.abort, 0);
  EXPECT_EQ(std::make_pair(half.bitmap.Width(), half.bitmap.Height()), DcrawEmuSize(path, "-h"));
  EXPECT_EQ(half.bitmap.Width(), (kDngWidth + 1) / 2);

  // Keeping the native format changes the sample depth from 8 to 16 bits but not the geometry: the
  // border trim still applies and the width stays 62.
  Decoded native;
  native.params.KeepNativeFormat = true;
  ReadRawFile(path, native);
  ASSERT_EQ(native.abort, 0);
  EXPECT_EQ(native.bitmap.PixelFormat(), imgRGB48);
  EXPECT_EQ(native.params.BitsPerSample, 16);
  EXPECT_EQ(native.bitmap.Width(), decoded.bitmap.Width());

  // Preview only: the params, no pixels.
  Decoded preview;
  ReadRawFile(path, preview, true);
  EXPECT_EQ(preview.abort, 0);
  EXPECT_TRUE(preview.bitmap.IsEmpty());
  // The trimmed height, 46, is reported even though nothing was decoded, so a params-only read
  // agrees with a full one.
  EXPECT_EQ(preview.params.ImageHeight, kDngHeight - 2);
}

TEST_F(RawTest, TheEmbeddedPreviewIsWhatSimpleDcrawExtracts) {
  LUMORA_REQUIRE_TOOL(MakeDng(), "python3-pil libraw-bin");
  LUMORA_REQUIRE_TOOL(image_test::ToolAvailable("/usr/bin/simple_dcraw"), "libraw-bin");
  const std::string path = folder_ / "t.dng";
  std::string output;
  // Running inside the folder with a bare file name puts t.dng.thumb.jpg next to the DNG, where
  // the next line looks for it.
  ASSERT_TRUE(image_test::RunCommand("cd '" + folder_.Path() + "' && simple_dcraw -e t.dng", output));
  const Bytes thumb = image_test::ReadFile(folder_ / "t.dng.thumb.jpg");
  ASSERT_FALSE(thumb.empty());
  TImgBitmap expected;
  {
    TImgMemStream stream(thumb.data(), int64_t(thumb.size()));
    TIOParamsVals params;
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    // The extracted file goes through our own JPEG reader, so the pixels can be compared exactly,
    // with no rounding differences between two decoders.
    JpegRead(stream, nullptr, expected, params, progress, false, false, false);
    ASSERT_EQ(abort, 0);
  }
  Decoded decoded;
  decoded.params.RawUseEmbeddedPreview = true;
  ReadRawFile(path, decoded);
  ASSERT_EQ(decoded.abort, 0);
  EXPECT_TRUE(decoded.params.RawUseEmbeddedPreview);
  // The width tells which picture was returned: the preview is 32 wide, while the sensor data
  // would give 62.
  ASSERT_EQ(decoded.bitmap.Width(), 32);
  EXPECT_EQ(codec_test::RgbaOf(decoded.bitmap, nullptr), codec_test::RgbaOf(expected, nullptr));
  // The preview is expected as the Exif thumbnail too, not only as the main bitmap.
  ASSERT_TRUE(decoded.params.ExifThumbnail);
  EXPECT_EQ(decoded.params.ExifThumbnail->Height(), 24);
}

TEST_F(RawTest, DetectionAndTheImageObject) {
  LUMORA_REQUIRE_TOOL(MakeDng(), "python3-pil libraw-bin");
  const Bytes dng = image_test::ReadFile(folder_ / "t.dng");
  TImgMemStream stream(dng.data(), int64_t(dng.size()));
  // Starting away from the beginning shows two things: the test still recognises the file, and it
  // puts the position back where the caller had it.
  stream.SetPosition(5);
  EXPECT_TRUE(RawHeaderTest(stream));
  EXPECT_EQ(stream.Position(), 5);
  const Bytes noise(4000, 0x5A);
  TImgMemStream noiseStream(noise.data(), int64_t(noise.size()));
  EXPECT_FALSE(RawHeaderTest(noiseStream));
  // A raw extension over a TIFF structure is camera raw.
  image_test::WriteFile(folder_ / "t.nef", dng);
  EXPECT_EQ(DetectFileFormat(folder_ / "t.nef", true), ioRAW);
  TImageIO io;
  io.LoadFromFile(folder_ / "t.nef");
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().FormatId, ioRAW);
  EXPECT_EQ(io.Image()->Width(), kDngWidth - 2);
}

// The cuts cover an empty file, the bare 8-byte header whose directory offset now points past the
// end, and two longer pieces. The sensor data alone is 64 x 48 x 2 = 6144 bytes, so the cut at 300
// stays within the file.
TEST_F(RawTest, DamagedFilesEndWithTheAbortFlag) {
  LUMORA_REQUIRE_TOOL(MakeDng(), "python3-pil libraw-bin");
  const Bytes dng = image_test::ReadFile(folder_ / "t.dng");
  std::vector<std::pair<std::string, Bytes>> cases;
  // The directories sit at the end: every cut loses them.
  for (size_t cut : {size_t(0), size_t(8), size_t(300), dng.size() / 2})
    cases.push_back({"cut at " + std::to_string(cut), Bytes(dng.begin(), dng.begin() + long(cut))});
  cases.push_back({"noise", Bytes(5000, 0x33)});
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    // Declared inside the loop so that an abort byte set by one case cannot make the next one
    // pass.
    Decoded decoded;
    ReadRawBytes(data, decoded);
    EXPECT_NE(decoded.abort, 0);
  }
}

// --- heap containers ------------------------------------------------------------

void Put16(Bytes& out, uint32_t v) { out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)}); }
// Low half first, so the value is little-endian: 640 (0x280) is stored as 80 02 00 00.
void Put32(Bytes& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct HeapRecord {
  uint16_t type;
  Bytes data;            // stored in the heap (types below 0x4000)
  bool selfLoop = false;  // a subdirectory naming its own heap
};

// A heap: the records' data, the directory, the directory's offset.
Bytes MakeHeap(const std::vector<HeapRecord>& records) {
  Bytes heap;
  std::vector<uint32_t> offsets;
  for (const HeapRecord& record : records) {
    offsets.push_back(uint32_t(heap.size()));
    heap.insert(heap.end(), record.data.begin(), record.data.end());
  }
  const uint32_t directory = uint32_t(heap.size());
  Put16(heap, uint32_t(records.size()));
  // The size of the finished heap, needed before it is complete: the data, 2 bytes of record
  // count, 10 bytes per record (type 2, size 4, offset 4) and the closing 4-byte offset. One
  // record with 6 bytes of data gives 6 + 2 + 10 + 4 = 22.
  const uint32_t total = directory + 2 + 10 * uint32_t(records.size()) + 4;
  for (size_t i = 0; i < records.size(); ++i) {
    Put16(heap, records[i].type);
    // A self-loop record covers the whole heap from offset 0, its own directory included. A reader
    // that followed it without a limit would never finish.
    Put32(heap, records[i].selfLoop ? total : uint32_t(records[i].data.size()));
    Put32(heap, records[i].selfLoop ? 0 : offsets[i]);
  }
  // A reader starts from these last 4 bytes. Offsets count from the start of the heap, not of the
  // file, so a finished heap can be nested as a record of another one unchanged.
  Put32(heap, directory);
  return heap;
}

// One flat colour is enough, because the heap test tells these pictures apart by size alone.
Bytes SmallJpeg(int width, int height) {
  TImgBitmap bitmap;
  EXPECT_TRUE(bitmap.Allocate(width, height, imgBGR24));
  bitmap.Fill(0x406080);
  TIOParamsVals params;
  TImgMemoryStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  JpegWrite(stream, bitmap, params, progress);
  return stream.Data();
}

// Adds no terminating zero; a caller that wants one appends it.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST_F(RawTest, HeapContainersGiveTheirTextsAndTheSmallestJpeg) {
  // Make and model share one record as two zero-terminated strings, one after the other.
  Bytes makeModel = Text("Canon");
  makeModel.push_back(0);
  const Bytes model = Text("PowerShot X");
  makeModel.insert(makeModel.end(), model.begin(), model.end());
  makeModel.push_back(0);
  Bytes dimensions;
  Put32(dimensions, 640);
  Put32(dimensions, 480);
  // The firmware text is built with an explicit length of 17 (12 characters, a zero, 4 more),
  // since a plain literal would stop at the zero and lose the bytes the reader has to ignore.
  const Bytes child = MakeHeap({
      {0x080A, makeModel},
      {0x0805, Text("A description")},  // no terminating zero: ends with the record
      {0x080B, Text(std::string("Firmware 1.0\0junk", 17))},
      {0x1810, dimensions},
      {0x102A, Bytes(6, 0x11)},
      {0x102D, Bytes(4, 0x22)},
  });
  // The smallest JPEG is neither first nor last, so taking either end would fail. The texts lie
  // only in the nested heap and are found only if the reader descends into it.
  const Bytes root = MakeHeap({
      {0x2007, SmallJpeg(40, 30)},
      {0x300A, child},
      {0x2008, SmallJpeg(16, 12)},
      {0x2007, SmallJpeg(20, 10)},  // lower but wider than the smallest so far
      {0x300B, {}, true},
  });
  Bytes file = {'I', 'I'};
  Put32(file, 26);
  const Bytes signature = Text("HEAPCCDR");
  file.insert(file.end(), signature.begin(), signature.end());
  // Mark, offset and signature take 2 + 4 + 8 = 14 bytes; zeros fill up to 26, the heap start
  // announced in the header.
  file.resize(26, 0);
  file.insert(file.end(), root.begin(), root.end());

  TImgMemStream stream(file.data(), int64_t(file.size()));
  TIOParamsVals params;
  ASSERT_TRUE(RawReadContainer(stream, params));
  EXPECT_EQ(params.ExifMake, "Canon");
  EXPECT_EQ(params.ExifModel, "PowerShot X");
  EXPECT_EQ(params.ExifImageDescription, "A description");
  EXPECT_EQ(params.ExifSoftware, "Firmware 1.0");
  EXPECT_EQ(params.ExifPixelXDimension, 640);
  EXPECT_EQ(params.ExifPixelYDimension, 480);
  ASSERT_TRUE(params.ExifThumbnail);
  EXPECT_EQ(params.ExifThumbnail->Width(), 16);
  EXPECT_EQ(params.ExifThumbnail->Height(), 12);
  // The maker note: SHORT values, as many as the record's bytes hold.
  ASSERT_EQ(params.ExifMakerNote.TagCount, 2);
  // Entries keep the order of the records, not of the tags: 0x102A comes first as tag 4, with 6
  // bytes making 3 values, then 0x102D as tag 1, with 4 bytes making 2.
  EXPECT_EQ(params.ExifMakerNote.Entries[0].Tag, 4);
  EXPECT_EQ(params.ExifMakerNote.Entries[0].Type, 3);
  EXPECT_EQ(params.ExifMakerNote.Entries[0].Count, 3u);
  EXPECT_EQ(params.ExifMakerNote.Entries[1].Tag, 1);
  EXPECT_EQ(params.ExifMakerNote.Entries[1].Count, 2u);
  // 36 bytes: 2, then 12 for each of the two entries, then the 6 + 4 bytes of the records.
  EXPECT_EQ(params.ExifMakerNote.Data.Size(), 2 + 2 * 12 + 10);

  // Another header leaves the params alone; damaged directories end quietly.
  TIOParamsVals untouched;
  Bytes other = file;
  // Byte 7 is the second letter of the signature, which starts at 6.
  other[7] = 'X';
  TImgMemStream otherStream(other.data(), int64_t(other.size()));
  EXPECT_FALSE(RawReadContainer(otherStream, untouched));
  EXPECT_TRUE(untouched.ExifMake.empty());
  // The last four bytes are the root directory's offset: flipping the final one turns its zero
  // high byte into 0xFF and sends the offset far past the end, while size - 4 changes its low
  // byte. Positions 40 and 30 fall in the first JPEG, which starts at 26. Nothing is asserted
  // about the result; the calls only have to return.
  for (size_t at : {file.size() - 1, file.size() - 4, size_t(40), size_t(30)}) {
    Bytes damaged = file;
    damaged[at] ^= 0xFF;
    TImgMemStream damagedStream(damaged.data(), int64_t(damaged.size()));
    TIOParamsVals params2;
    RawReadContainer(damagedStream, params2);
  }
}

// --- tone curve and the 45-degree turn ----------------------------------------------

TEST(RawToneTest, FujifilmTakesHalfAPercentForTheWhiteLevel) {
  std::vector<uint32_t> histogram(0x2000, 0);
  // Of 1000 pixels, 6 are in the top bin. Half a percent is 5, which those 6 exceed, so the level
  // is the top bin times 16. One percent is 10, so the search goes on down to bin 100 and gives
  // 1600. An empty histogram gives 1, not 0.
  histogram[0x1FFF] = 6;
  histogram[100] = 994;
  EXPECT_EQ(RawWhiteLevel(histogram.data(), 1000, 0.005), 0x1FFF * 16);
  EXPECT_EQ(RawWhiteLevel(histogram.data(), 1000, 0.01), 100 * 16);
  std::vector<uint32_t> empty(0x2000, 0);
  EXPECT_EQ(RawWhiteLevel(empty.data(), 1000, 0.01), 1);

  // One entry for each 16-bit value. The level 1600 passed below is the one found above for one
  // percent.
  std::vector<double> table(65536);
  RawToneTable(1600, 0.6, 1.0, table.data());
  EXPECT_EQ(table[0], 0);
  EXPECT_DOUBLE_EQ(table[800], 442.0 / 1600);  // v x 2 = level: the power is 1
  EXPECT_GT(table[100], table[800]);           // darker values are lifted
}

// The bitmap must already be allocated with 24-bit pixels at this size. Without blackFirstRow,
// only x = 2 to 5 of row 0 are coloured. Coloured samples run from 10 to 167 for 8 x 6, so none is
// black by accident or overflows a byte.
void FillDiamond(TImgBitmap& bitmap, int width, int height, bool blackFirstRow) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const bool black = (blackFirstRow && y == 0) || (y == 0 && (x < 2 || x > 5));
        row[3 * x + c] = black ? 0 : uint8_t(10 + x * 20 + y * 3 + c);
      }
  }
}

TEST(RawRotateTest, TheLayoutIsTurnedUprightAndABlackFirstRowIsLeftAlone) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(8, 6, imgBGR24));
  FillDiamond(bitmap, 8, 6, false);
  RawRotateFuji24(bitmap);
  // First non-black 2, last 5: half width 5, height 2 x 8 - 4 - 4.
  EXPECT_EQ(bitmap.Width(), 10);
  EXPECT_EQ(bitmap.Height(), 8);
  EXPECT_FALSE(IsAllZero(bitmap));

  TImgBitmap black;
  ASSERT_TRUE(black.Allocate(8, 6, imgBGR24));
  FillDiamond(black, 8, 6, true);
  // With no coloured pixel in row 0 there are no corners to measure from, so both size and pixels
  // must stay as they were.
  const Bytes before = codec_test::RgbaOf(black, nullptr);
  RawRotateFuji24(black);
  EXPECT_EQ(black.Width(), 8);
  EXPECT_EQ(codec_test::RgbaOf(black, nullptr), before);

  TImgBitmap deep;
  ASSERT_TRUE(deep.Allocate(8, 6, imgRGB48));
  for (int y = 0; y < 6; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(deep.GetScanline(y));
    // 24 samples are 8 pixels of three. The values start at 1000, so no pixel of the first row is
    // black.
    for (int x = 0; x < 24; ++x) row[x] = uint16_t(1000 + x * 100 + y);
  }
  RawRotateFuji48(deep);
  // The first non-black pixel is 0 and the last 7, so the half width is 7 and the result 14 x 12.
  EXPECT_EQ(deep.Width(), 2 * 7);
  EXPECT_EQ(deep.Height(), 2 * 8 - 4);
  // A one-pixel image has nothing to turn.
  TImgBitmap tiny;
  ASSERT_TRUE(tiny.Allocate(1, 1, imgBGR24));
  // White, so that the black first row is not what stops the turn. First and last non-black are
  // both 0, and a half width of 0 would leave an empty picture.
  tiny.Fill(0xFFFFFF);
  RawRotateFuji24(tiny);
  EXPECT_EQ(tiny.Width(), 1);
}

}  // namespace raw_test_local
}  // namespace
}  // namespace img

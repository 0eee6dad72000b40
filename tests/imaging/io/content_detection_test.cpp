/*
 * Tests how an image format is recognised from the leading bytes of a stream or file. Most cases
 * build a byte array, wrap it in a memory stream and compare the detected format id. Detection
 * tries formats added at run time first, then the built-in signatures and codec tests in a fixed
 * order, and puts the stream position back afterwards. File detection can also weigh the extension
 * against the content. The format registry is shared by the whole process, so the fixture resets
 * it around each test.
 */
#include "imaging/io/content_detection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/format_registry.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {
namespace content_detection_test_local {  // apart from the names of the other sources of a unity batch

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fills up to size but never shortens, so a signature longer than the requested size stays whole.
Bytes Padded(Bytes bytes, size_t size, uint8_t fill = 0x55) {
  bytes.resize(std::max(size, bytes.size()), fill);
  return bytes;
}

// Writing leaves the position at the end, so it is moved back to 0 for detection to begin at the
// first byte.
TImgMemoryStream StreamOf(const Bytes& bytes) {
  TImgMemoryStream stream;
  stream.Write(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  return stream;
}

int32_t Detect(const Bytes& bytes) {
  TImgMemoryStream stream = StreamOf(bytes);
  return DetectStreamFormat(stream);
}

// A stream that claims a larger size than it holds, as a truncated file
// behind a stale directory entry would.
class OverstatedStream : public TImgMemoryStream {
 public:
  OverstatedStream(const Bytes& bytes, int64_t claimed) : claimed_(claimed) {
    Write(bytes.data(), int64_t(bytes.size()));
    SetPosition(0);
  }
  // Just the size is overstated. Read still stops at the bytes really written, so a size check
  // passes and the read after it comes up short.
  int64_t Size() override { return claimed_; }

 private:
  int64_t claimed_;
};

class ContentDetectionTest : public ::testing::Test {
 protected:
  // Starts from a fresh registry holding the built-in records. A failed assertion here keeps the
  // test body from running.
  void SetUp() override {
    InitFormatRegistry();
    EnterBuiltInFormatRecords();
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override {
    // Drops formats and codec tests that a test added, which would otherwise answer in later
    // tests.
    InitFormatRegistry();
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = temp_.File(name);
    // The qualified name is needed because this member hides the helper of the same name.
    image_test::WriteFile(path, bytes);
    return path;
  }

  // A codec's icon test: reserved 0, type 1 (icon) or 2 (cursor), count > 0.
  static void RegisterIconTests() {
    auto header = [](uint16_t type) {
      return [type](TStream& stream) {
        uint8_t b[6] = {};
        // The count is a 16-bit number in bytes 4 and 5, so the OR is non-zero when either byte
        // is. A short read fails before the bytes are looked at.
        return stream.Read(b, 6) == 6 && b[0] == 0 && b[1] == 0 && b[2] == type && b[3] == 0 &&
               (b[4] | b[5]) != 0;
      };
    };
    TFormatProcs ico, cur;
    ico.Test = header(1);
    cur.Test = header(2);
    SetFormatProcs(ioICO, ico);
    SetFormatProcs(ioCUR, cur);
  }

  const image_test::TempFolder temp_{"lumora-detect"};
  // Must stay declared after temp_, since members are initialised in order of declaration and this
  // one reads temp_.
  const std::string folder_ = temp_.Path();
};

// An icon directory with one 16 x 16, 32-bit image. Its data offset of 22 is the 6-byte header
// plus the 16-byte entry.
const Bytes kIconHeader = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0x68, 4, 0, 0, 22, 0, 0, 0};
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// BigTIFF files as tiffcp -8 writes them, in both byte orders.
TEST_F(ContentDetectionTest, BigTiffInBothByteOrders) {
  for (const char* name : {"big-rgb-none.tif", "big-rgb-lzw-be.tif", "big-grey16-tiles-zip.tif"}) {
    const std::string path = std::string(LUMORA_TEST_DATA) + "/imaging/tiff/" + name;
    EXPECT_EQ(DetectFileFormat(path, true), ioTIFF) << name;
  }
  // Version 43 with its first directory past the end is no TIFF.
  EXPECT_EQ(Detect(Padded({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, 20, 0)), ioUnknown);
}

// Many signatures are tried just inside and just outside a limit: a GIF needs 14 bytes, a BMP 15,
// a PCX header 129 and a PNG 9. The JPEG marker is searched for at offsets 0 to 99, so at 100 it
// is no longer found. The TIFF rows show that the offset is checked while the version number after
// II is not.
TEST_F(ContentDetectionTest, SignaturesOfTheCore) {
  const struct {
    const char* what;
    Bytes bytes;
    int32_t id;
  } cases[] = {
      {"JPEG stream header", Padded(Concat(Text("JFIF"), Bytes(8, 0)), 40), ioJPEG},
      {"GIF of 14 bytes", Padded(Text("GIF89a"), 14), ioGIF},
      {"GIF of 13 bytes", Padded(Text("GIF89a"), 13, 0), ioUnknown},
      {"PCX2 stream header", Padded(Concat(Text("PCX2"), Bytes(8, 0)), 40), ioPCX},
      {"old PCX tag", Padded(Concat(Text("PCX"), Bytes(1, 0)), 20), ioPCX},
      {"BMP", Padded(Text("BM"), 15), ioBMP},
      {"BMP of 14 bytes", Padded(Text("BM"), 14, 0), ioUnknown},
      {"PCX header", Padded({10, 5, 1, 8}, 129), ioPCX},
      {"PCX header of 128 bytes", Padded({10, 5, 1, 8}, 128, 0), ioUnknown},
      {"PCX version above 5", Padded({10, 6, 1, 8}, 129, 0), ioUnknown},
      {"TIFF stream header", Padded(Concat(Text("TIFF"), Bytes(8, 0)), 40), ioTIFF},
      {"II with a small offset, not a TIFF at all", Padded({'I', 'I', 0, 0, 8, 0, 0, 0}, 20, 0), ioTIFF},
      {"II with an offset past the end", Padded({'I', 'I', 42, 0, 20, 0, 0, 0}, 20, 0), ioUnknown},
      {"MM big-endian", Padded({'M', 'M', 0, 42, 0, 0, 0, 8}, 20, 0), ioTIFF},
      {"MM with 0xBA at byte 8", Concat({'M', 'M', 0, 42, 0, 0, 0, 8, 0xBA}, Bytes(11, 0)), ioUnknown},
      {"PNG", Padded(kPng, 9, 0), ioPNG},
      {"PNG of 8 bytes", kPng, ioUnknown},
      {"JPEG at offset 0", Padded({0xFF, 0xD8, 0xFF, 0xE0}, 30, 0), ioJPEG},
      {"JPEG at offset 99", Concat(Bytes(99, 0), {0xFF, 0xD8, 0xFF, 0}), ioJPEG},
      {"JPEG at offset 100", Concat(Bytes(100, 0), {0xFF, 0xD8, 0xFF, 0}), ioUnknown},
      {"JP2", Padded({0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, 20, 0), ioJP2},
      {"J2K", Padded({0xFF, 0x4F, 0xFF, 0x51}, 20, 0), ioJ2K},
      {"AVI", Padded(Concat(Concat(Text("RIFF"), Bytes(4, 1)), Text("AVI ")), 20, 0), ioAVI},
      {"WAVE", Padded(Concat(Concat(Text("RIFF"), Bytes(4, 1)), Text("WAVE")), 20, 0), ioUnknown},
      {"WMF", Padded({1, 0, 9, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 30, 0), ioWMF},
      {"placeable WMF",
       Concat(Padded({0xD7, 0xCD, 0xC6, 0x9A}, 22, 0), Padded({1, 0, 9, 0, 0, 3}, 18, 0)), ioWMF},
      {"EMF", Concat(Concat(Padded({1, 0, 0, 0}, 40, 0), Text(" EMF")), Bytes(56, 0)), ioEMF},
      {"empty", {}, ioUnknown},
      {"noise", Padded({1, 2, 3}, 200, 0x33), ioUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.bytes), c.id) << c.what;
}

TEST_F(ContentDetectionTest, RealFilesMadeByImageMagick) {
  const struct {
    const char* extension;
    int32_t id;
  } cases[] = {{"gif", ioGIF}, {"bmp", ioBMP}, {"png", ioPNG}, {"jpg", ioJPEG}, {"tif", ioTIFF},
               {"pcx", ioPCX}, {"jp2", ioJP2}, {"j2k", ioJ2K}};
  for (const auto& c : cases) {
    const std::string path = folder_ + "/sample." + c.extension;
    // Needs ImageMagick's convert at this path. If it is missing the command fails, and the
    // assertion below stops the test.
    const std::string command =
        "/usr/bin/convert -size 16x12 gradient:red-blue '" + path + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(DetectFileFormat(path, false), c.id) << path;
    EXPECT_EQ(DetectFileFormat(path, true), c.id) << path;
  }
}

TEST_F(ContentDetectionTest, PositionIsKeptAndByteEightIsAbsolute) {
  // From position 1 the big-endian offset ends on byte 8 of the stream, which
  // the test reads from the stream's start, not from the header's.
  Bytes bytes(200, 0);
  // Placed at byte 1, the header's last byte lands on absolute byte 8. Its offset of 0xBA = 186
  // lies within the 200 bytes, so it is the value at byte 8, not the offset, that rules the stream
  // out.
  const Bytes header = {'M', 'M', 0, 42, 0, 0, 0, 0xBA};
  std::copy(header.begin(), header.end(), bytes.begin() + 1);
  TImgMemoryStream stream = StreamOf(bytes);
  stream.SetPosition(1);
  EXPECT_EQ(DetectStreamFormat(stream), ioUnknown);
  EXPECT_EQ(stream.Position(), 1);

  // Now the offset is 8 and absolute byte 8 holds 8, so the stream passes, although the ninth byte
  // of the header is 0xBA.
  bytes[8] = 8;
  bytes[9] = 0xBA;  // byte 8 counted from the header start
  stream = StreamOf(bytes);
  // The new stream starts at position 0 again, so the position has to be set once more.
  stream.SetPosition(1);
  EXPECT_EQ(DetectStreamFormat(stream), ioTIFF);
  EXPECT_EQ(stream.Position(), 1);
}

TEST_F(ContentDetectionTest, ReadsOnlyWhatTheStreamHolds) {
  // Each claims room for its test but ends early: no match, nothing read
  // beyond the bytes that are there.
  const Bytes cases[] = {
      Text("JFIF"),
      {'M', 'M', 0, 42, 0, 0, 0, 8},
      {0x89, 'P', 'N', 'G'},
      {10},
      Text("GI"),
  };
  for (const Bytes& bytes : cases) {
    // A claim of 1000 bytes gets past the minimum sizes, so the outcome depends on how short reads
    // are handled.
    OverstatedStream stream(bytes, 1000);
    EXPECT_EQ(DetectStreamFormat(stream), ioUnknown) << std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(stream.Position(), 0);
  }
}

TEST_F(ContentDetectionTest, RunTimeFormatsComeFirst) {
  FormatRecord record;
  record.FormatId = 10001;
  record.DisplayName = "Test";
  record.ExtensionList = "TST";
  int64_t seenAt = -1;
  // Records where the stream stood when the test was called: it must be the caller's position, not
  // the start of the stream.
  record.TestProc = [&seenAt](TStream& stream) {
    seenAt = stream.Position();
    uint8_t byte = 0;
    return stream.Read(&byte, 1) == 1 && byte == 'G';
  };
  AddFormat(record);
  // From position 1 these bytes are a valid GIF signature, so getting 10001 shows that the added
  // format was asked before the built-in one.
  Bytes gif = Padded(Text("xGIF89a"), 30);
  TImgMemoryStream stream = StreamOf(gif);
  stream.SetPosition(1);
  EXPECT_EQ(DetectStreamFormat(stream), 10001);
  EXPECT_EQ(seenAt, 1);
  EXPECT_EQ(stream.Position(), 1);
  EXPECT_EQ(Detect(Padded(Text("BM"), 30)), ioBMP);  // the test answered no
}

TEST_F(ContentDetectionTest, CodecTestsRunInTheirPlace) {
  int tgaCalls = 0;
  TFormatProcs tga;
  tga.Test = [&tgaCalls](TStream&) {
    ++tgaCalls;
    return true;  // a very permissive test, as Targa's is
  };
  SetFormatProcs(ioTGA, tga);
  // PNG comes before Targa, a JPEG found by scanning after it.
  EXPECT_EQ(Detect(Padded(kPng, 20, 0)), ioPNG);
  EXPECT_EQ(tgaCalls, 0);
  // The permissive Targa test claims this JPEG because the scan for a JPEG marker comes later. A
  // codec test that accepts too much therefore hides the formats after it.
  EXPECT_EQ(Detect(Padded({0xFF, 0xD8, 0xFF, 0xE0}, 30, 0)), ioTGA);
  EXPECT_EQ(tgaCalls, 1);

  // The Targa test accepts whatever it is given, so it is removed before the next case.
  ClearFormatProcs(ioTGA);
  TFormatProcs raw;
  raw.Test = [](TStream&) -> bool { throw std::runtime_error("decoder failed"); };
  SetFormatProcs(ioRAW, raw);
  TImgMemoryStream stream = StreamOf(Padded({1, 2, 3}, 50, 7));
  stream.SetPosition(3);
  EXPECT_EQ(DetectStreamFormat(stream), ioUnknown);  // an exception ends detection
  // The position is put back even when a codec test throws.
  EXPECT_EQ(stream.Position(), 3);
}

// Each file is detected twice, by content and then with the extension checked as well. GIF data
// named .bmp, or without an extension, is plainly a GIF but unknown once verified. Icon data
// follows the extension to ioCUR or ioBMP. TIFF data named .nef is reported as raw in both modes,
// so the extension counts even without verification. Upper-case extensions match too.
TEST_F(ContentDetectionTest, FileDetectionAgainstTheExtension) {
  RegisterIconTests();
  const Bytes icon = Padded(kIconHeader, 200, 0);
  const Bytes gif = Padded(Text("GIF89a"), 40, 0);
  const Bytes tiff = Padded({'I', 'I', 42, 0, 8, 0, 0, 0}, 40, 0);
  const struct {
    const char* name;
    const Bytes* bytes;
    int32_t plain;
    int32_t verified;
  } cases[] = {
      {"icon.ico", &icon, ioICO, ioICO},
      {"icon.cur", &icon, ioICO, ioCUR},
      {"icon.bmp", &icon, ioICO, ioBMP},
      {"icon.xyz", &icon, ioICO, ioUnknown},
      {"picture.bmp", &gif, ioGIF, ioUnknown},
      {"picture.GIF", &gif, ioGIF, ioGIF},
      {"picture", &gif, ioGIF, ioUnknown},
      {"camera.nef", &tiff, ioRAW, ioRAW},
      {"camera.TIF", &tiff, ioTIFF, ioTIFF},
  };
  for (const auto& c : cases) {
    const std::string path = WriteFile(c.name, *c.bytes);
    EXPECT_EQ(DetectFileFormat(path, false), c.plain) << c.name;
    EXPECT_EQ(DetectFileFormat(path, true), c.verified) << c.name;
  }
  // An empty name, a missing file and a folder all give ioUnknown instead of an exception.
  EXPECT_EQ(DetectFileFormat("", true), ioUnknown);
  EXPECT_EQ(DetectFileFormat(folder_ + "/missing.gif", false), ioUnknown);
  EXPECT_EQ(DetectFileFormat(folder_, false), ioUnknown);  // a folder
}

TEST_F(ContentDetectionTest, AviHeaderAndStreamHeaderTag) {
  TImgMemoryStream avi = StreamOf(Concat(Concat(Text("RIFF"), Bytes(4, 9)), Text("AVI LIST")));
  avi.SetPosition(0);
  EXPECT_TRUE(AviHeaderTest(avi));
  EXPECT_EQ(avi.Position(), 0);
  // 11 bytes, one short of the 12 that the RIFF tag, the size and the AVI tag take up.
  TImgMemoryStream shortAvi = StreamOf(Text("RIFF1234AVI"));
  EXPECT_FALSE(AviHeaderTest(shortAvi));

  TImgMemoryStream header = StreamOf(Concat(Text("PCX"), Bytes(9, 0)));
  // The tag ends at the first zero byte, so the padding is not part of it.
  EXPECT_EQ(StreamHeaderTag(header), "PCX");
  TImgMemoryStream five = StreamOf(Padded(Text("JFIFX"), 12, 0));
  EXPECT_EQ(StreamHeaderTag(five), "JFIFX");
  TImgMemoryStream tooShort = StreamOf(Text("JFIF"));
  // The four letters are there, but the header is shorter than the 12 bytes of the cases above, so
  // the tag is empty.
  EXPECT_EQ(StreamHeaderTag(tooShort), "");
}

// The result keeps its dot and its case. A dot in a folder name does not count, with either kind
// of slash, and a dot at the end gives just the dot.
TEST(FileExtension, TakesTheLastDotOfTheName) {
  EXPECT_EQ(ExtractFileExt("a/b.c/name.JPG"), ".JPG");
  EXPECT_EQ(ExtractFileExt("C:\\pics.old\\name"), "");
  EXPECT_EQ(ExtractFileExt("name."), ".");
  EXPECT_EQ(ExtractFileExt("archive.tar.gz"), ".gz");
  EXPECT_EQ(ExtractFileExt(""), "");
}

}  // namespace content_detection_test_local
}  // namespace
}  // namespace img

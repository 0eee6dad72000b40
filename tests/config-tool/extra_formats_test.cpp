// The configuration tool's extra formats: the nine registry records, the
// read procedure behind all of them (format told by content, failures only
// through the abort flag) and the I/O object reaching them by extension and
// by content.
#include "config-tool/extra_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"
#include "tests/imaging/codecs/pack_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace cfg {
namespace {

using pack_test::Bytes;

// Each test starts with the built-in formats and the pack in the registry, in that order, because
// a lookup by extension gives a shared extension to the record that came first.
class ExtraFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    img::InitFormatRegistry();
    img::RegisterBuiltInFormats();
    RegisterExtraFormats();
  }
  // The first test has already unregistered the pack when this runs, so a second call in a row
  // must do no harm.
  void TearDown() override { UnregisterExtraFormats(); }
};

// A small RGB Wavefront image and its pixels.
constexpr int kWidth = 11, kHeight = 4;
// Three bytes a pixel in the order red, green, blue, row after row; the bitmap tests below depend
// on that layout.
Bytes Picture() { return pack_test::TestPicture(kWidth, kHeight); }
Bytes Rla() { return pack_test::MakeRla(kWidth, kHeight, 3, Picture()); }

// The reader's abort pointer is aimed at the flag in here, so the object has to exist before the
// read and outlast it.
struct ReadResult {
  uint8_t aborted = 0;
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
};

// Runs the read procedure on bytes held in memory, with the stream first moved to startAt. An
// exception counts as a failure, since callers are told of trouble through the flag alone.
std::unique_ptr<ReadResult> Read(const Bytes& bytes, int64_t startAt = 0) {
  auto result = std::make_unique<ReadResult>();
  img::TImgMemStream stream(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(startAt);
  img::TCodecProgress progress;
  progress.Abort = &result->aborted;
  EXPECT_NO_THROW(ReadExtraFormat(stream, result->bitmap, result->params, progress));
  return result;
}

TEST_F(ExtraFormatsTest, NineRecordsWithReaderAndTestButNoWriter) {
  struct Expected {
    int32_t id;
    const char* name;
    const char* extensions;
  };
  const Expected records[] = {
      {10001, "GFI Fax Image", "fax"},
      {10002, "SGI Image", "bw;rgb;rgba;sgi"},
      {10003, "Autodesk Image", "cel;pic"},
      {10004, "Kodak Photo-CD Image", "pcd"},
      {10005, "SGI Wavefront Image", "rla;rpf"},
      {10006, "Dr. Halo Image", "cut;pal"},
      {10007, "Photoshop Image", "psd;pdd"},
      {10008, "Paintshop Pro Image", "psp;pspimage"},
      {10009, "Encapsulated Postscript images", "eps"},
  };
  for (const Expected& e : records) {
    const img::FormatRecord* record = img::FormatByType(e.id);
    ASSERT_NE(record, nullptr) << e.id;
    EXPECT_EQ(record->DisplayName, e.name);
    // The list is compared as one string, so the order of the extensions counts as well as their
    // presence.
    EXPECT_EQ(record->ExtensionList, e.extensions);
    EXPECT_TRUE(record->ReadProc);
    EXPECT_TRUE(record->TestProc);
    EXPECT_FALSE(record->WriteProc);
  }
  // The built-in records come first: "fax" stays TIFF's, "eps" PostScript's.
  EXPECT_EQ(img::FormatByExtension("fax")->FormatId, img::ioTIFF);
  // The lookup takes a leading dot and ignores case; "rpf" in the next check shows that later
  // entries of a list are found too.
  EXPECT_EQ(img::FormatByExtension(".PSPIMAGE")->FormatId, 10008);
  EXPECT_EQ(img::FormatByExtension("rpf")->FormatId, 10005);

  // Taking the pack out must remove its records by number and by extension. "psd" is a good probe
  // because no built-in format claims it.
  UnregisterExtraFormats();
  for (const Expected& e : records) EXPECT_EQ(img::FormatByType(e.id), nullptr) << e.id;
  EXPECT_EQ(img::FormatByExtension("psd"), nullptr);
}

TEST_F(ExtraFormatsTest, FaxTestAcceptsNothing) {
  const img::FormatRecord* fax = img::FormatByType(10001);
  // The inputs are a real picture of another pack format, the start of a little-endian TIFF file
  // and a run of zeros, so the fax test must refuse valid and meaningless data alike.
  for (const Bytes& bytes : {Rla(), Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}, Bytes(1000, 0)}) {
    img::TImgMemStream stream(bytes.data(), int64_t(bytes.size()));
    EXPECT_FALSE(fax->TestProc(stream));
  }
}

TEST_F(ExtraFormatsTest, StreamInNoFormatSetsTheAbortFlagOnly) {
  const std::string text = "neither a picture nor anything the pack knows";
  // Text, an empty stream and 4096 equal bytes: even with nothing to read the result is the flag
  // and an empty bitmap, not an exception.
  for (const Bytes& bytes : {Bytes(text.begin(), text.end()), Bytes(), Bytes(4096, 0xFF)}) {
    auto result = Read(bytes);
    EXPECT_EQ(result->aborted, 1);
    EXPECT_TRUE(result->bitmap.IsEmpty());
  }
}

TEST_F(ExtraFormatsTest, ReadsFromTheStartAndFillsTheParams) {
  // The percentage is shared by all reads, so it is set back to 0 first; a value above 0
  // afterwards then comes from this read.
  ExtraProgressPercent = 0;
  auto result = Read(Rla(), 300);  // the position on entry does not matter
  ASSERT_EQ(result->aborted, 0);
  ASSERT_EQ(result->bitmap.PixelFormat(), img::imgBGR24);
  EXPECT_EQ(result->params.ImageWidth, kWidth);
  EXPECT_EQ(result->params.ImageHeight, kHeight);
  EXPECT_EQ(result->params.BitsPerSample, 8);
  EXPECT_EQ(result->params.SamplesPerPixel, 3);
  EXPECT_EQ(result->params.DotsPerInchX, 1);
  EXPECT_EQ(result->params.DotsPerInchY, 1);
  EXPECT_GT(ExtraProgressPercent.load(), 0);
  const Bytes rgb = Picture();
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      // The bitmap stores blue, green, red, the reverse of the source. For x = 2, y = 1 the source
      // pixel starts at (1 * 11 + 2) * 3 = 39 and the bitmap pixel at byte 6 of row 1, and p[2] is
      // compared with e[0].
      const uint8_t* p = result->bitmap.GetScanline(y) + 3 * x;
      const uint8_t* e = &rgb[size_t((y * kWidth + x) * 3)];
      EXPECT_EQ(p[2], e[0]);
      EXPECT_EQ(p[1], e[1]);
      EXPECT_EQ(p[0], e[2]);
    }
}

// Damage cases through the read procedure: each must end with the abort flag.
TEST_F(ExtraFormatsTest, DamagedStreamsSetTheAbortFlag) {
  Bytes palette(768, 1), indices(kWidth * kHeight, 3);
  const Bytes cel = pack_test::MakeCel(kWidth, kHeight, palette, indices);
  const Bytes cut = pack_test::MakeCut(kWidth, kHeight, indices);
  const Bytes psp = pack_test::MakePsp(kWidth, kHeight, 24, 2, Picture(), {}, {});
  struct Case {
    const char* what;
    Bytes bytes;
  };
  auto cutTo = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  // Takes the bytes by value, so the damage goes into a copy and the good picture can be used for
  // the next case.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Each case spoils a valid picture in one place. Cutting kWidth bytes from the Autodesk picture
  // drops its last row of 11 one-byte indices, and the exclusive or with 0x55 flips four bits, so
  // that byte is sure to change whatever it held.
  const Case cases[] = {
      {"wavefront without its last byte", cutTo(Rla(), Rla().size() - 1)},
      {"wavefront row offset past the end", with(Rla(), 740, 0x7F)},
      {"autodesk without its last row", cutTo(cel, cel.size() - kWidth)},
      {"halo without its last byte", cutTo(cut, cut.size() - 1)},
      {"halo row longer than the image", with(cut, 8, 0x7F)},
      {"paint shop pro cut in its composite", cutTo(psp, psp.size() - 10)},
      {"paint shop pro deflate damaged", with(psp, psp.size() - 5, uint8_t(psp[psp.size() - 5] ^ 0x55))},
  };
  for (const Case& c : cases) {
    auto result = Read(c.bytes);
    EXPECT_EQ(result->aborted, 1) << c.what;
  }
}

TEST_F(ExtraFormatsTest, ImageIoReachesThePackByExtensionAndByContent) {
  lumora_test::TempDir dir("extra-formats");
  const Bytes rla = Rla();
  // The upper-case extension must still match the lower-case "rla" of the record.
  const std::string file = dir.File("picture.RLA");
  lumora_test::WriteFileBytes(file, rla.data(), rla.size());
  img::TImageIO io;
  io.LoadFromFile(file);
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.Image()->Width(), kWidth);
  EXPECT_EQ(io.IOParams().FormatId, 10005);

  // A stream carries no file name, so here the format can be told only from the bytes.
  img::TImgMemStream stream(rla.data(), int64_t(rla.size()));
  img::TImageIO byContent;
  byContent.LoadFromStream(stream);
  EXPECT_EQ(byContent.AbortFlag, 0);
  EXPECT_EQ(byContent.IOParams().FormatId, 10005);
  EXPECT_EQ(byContent.Image()->Height(), kHeight);

  // A file named as a pack format but holding none: the abort flag, no exception.
  const std::string bogus = dir.File("bogus.psd");
  // 13 is the length of the text without its closing null.
  lumora_test::WriteFileBytes(bogus, "not a picture", 13);
  img::TImageIO failing;
  EXPECT_NO_THROW(failing.LoadFromFile(bogus));
  EXPECT_EQ(failing.AbortFlag, 1);
}

// The pack's transparency reaches the image as its alpha channel, as the
// built-in readers' masks do; an image without any gets none.
TEST_F(ExtraFormatsTest, PhotoshopTransparencyBecomesTheAlphaChannel) {
  const Bytes rgb = Picture();
  std::vector<Bytes> planes(4);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    for (int c = 0; c < 3; ++c) planes[size_t(c)].push_back(rgb[size_t(i * 3 + c)]);
    // The product wraps at 256: pixel 15 gets 255 and pixel 16 gets 272 - 256 = 16. As 17 is odd,
    // the 44 values all differ, so a pixel read from the wrong place shows up.
    planes[3].push_back(uint8_t(i * 17));
  }
  for (const bool withAlpha : {true, false}) {
    std::vector<Bytes> used = planes;
    // Dropping the fourth plane leaves plain colour, for which the image must report three samples
    // and no alpha channel.
    if (!withAlpha) used.pop_back();
    const Bytes psd = pack_test::MakePsd(pack_test::PsdPlanes(kWidth, kHeight, 8, 3, used, 3));
    img::TImgMemStream stream(psd.data(), int64_t(psd.size()));
    img::TImageIO io;
    io.LoadFromStream(stream);
    ASSERT_EQ(io.AbortFlag, 0) << withAlpha;
    EXPECT_EQ(io.IOParams().FormatId, 10007);
    EXPECT_EQ(io.IOParams().SamplesPerPixel, withAlpha ? 4 : 3);
    ASSERT_EQ(io.Image()->HasAlphaChannel(), withAlpha);
    if (!withAlpha) continue;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) EXPECT_EQ(io.Image()->GetAlpha(x, y), planes[3][size_t(y * kWidth + x)]);
  }
}

}  // namespace
}  // namespace cfg

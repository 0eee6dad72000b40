// TIFF writer: every layout and compression it writes must pass tiffinfo -D
// and read back in Pillow (through libtiff) with the pixels we wrote; the
// structure cases (strip sizes, page numbers, padded blocks, signed
// rationals, maker notes) are checked on the written bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/codecs/tiff_structure.h"
#include "imaging/io/exif.h"
#include "tests/imaging/codecs/tiff_test_support.h"

namespace img::tiff_test {
namespace {

using lumora_test::ShellQuoted;
using lumora_test::TempDir;

// Writes small generated pictures through the TIFF writer and checks the resulting bytes from
// three sides: command-line tools, Pillow, and the project's own reader. MakeSource paints a
// picture for a Source value. The parameterised test takes its layouts from one table of WriteCase
// rows and compares decoded pixels. The structure tests mostly use Parse to open the written bytes
// as a directory and look up tags by number. The writer may change the parameters it is given, so
// tests build a new TIOParamsVals for each write.
enum class Source { colour, grey, bilevel, rgba, rgb48, grey16 };

// Fills a bitmap passed in by the caller, because ASSERT_TRUE needs a function that returns void.
// The default width of 45 is deliberately awkward: a one-bit row takes five full bytes and five
// bits of a sixth, and a 24-bit row takes 135 bytes, not a multiple of four.
void MakeSource(TImgBitmap& bitmap, Source kind, int width = 45, int height = 31) {
  switch (kind) {
    case Source::bilevel:
      ASSERT_TRUE(bitmap.Allocate(width, height, imgBW1));
      // Blocks five wide and three high form diagonal steps with one block in four clear: x=0, y=0
      // gives 0 and is clear, x=5, y=0 gives 1 and is set. The top right corner is cleared as
      // well, which adds longer runs.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          SetRowBit(bitmap.GetScanline(y), x, ((x / 5 + y / 3) % 4 != 0) && !(x > 30 && y < 9));
      return;
    case Source::rgb48:
      ASSERT_TRUE(bitmap.Allocate(width, height, imgRGB48));
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          uint8_t* p = bitmap.GetScanline(y) + 6 * x;
          // At the default size the first two channels stay within 16 bits (at most 61630 and
          // 60007). The third can reach 44 * 30 * 97 = 128040, so the mask wraps it to 62504.
          // Samples are stored low byte first.
          const uint16_t v[3] = {uint16_t(x * 1400 + y), uint16_t(y * 2000 + 7), uint16_t((x * y * 97) & 0xFFFF)};
          for (int c = 0; c < 3; ++c) {
            p[2 * c] = uint8_t(v[c]);
            p[2 * c + 1] = uint8_t(v[c] >> 8);
          }
        }
      return;
    case Source::grey16:
      ASSERT_TRUE(bitmap.Allocate(width, height, imgGray16));
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const uint16_t v = uint16_t(x * 1300 + y * 50);
          bitmap.GetScanline(y)[2 * x] = uint8_t(v);
          bitmap.GetScanline(y)[2 * x + 1] = uint8_t(v >> 8);
        }
      return;
    // The colour, grey and rgba sources share the 24-bit code below.
    default:
      break;
  }
  ASSERT_TRUE(bitmap.Allocate(width, height, imgBGR24));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = bitmap.GetScanline(y) + 3 * x;
      if (kind == Source::grey) {
        // The levels are multiples of 17, from 0 to 14 * 17 = 238 at the default width. These are
        // exactly the values a 4-bit grey sample n expands to as n * 17, so the 4-bit case can
        // demand a tolerance of 0.
        p[0] = p[1] = p[2] = uint8_t((x / 3) * 17 % 256);
      } else {
        // Blue depends on x alone and green on y alone, and neither wraps at the default size, so
        // the 45 * 31 = 1395 pixels all have different colours. That is more than a 256-entry
        // palette holds, so a palette layout has to quantize.
        p[0] = uint8_t(x * 5);
        p[1] = uint8_t(y * 8);
        p[2] = uint8_t((x * y) % 256);
      }
    }
  if (kind == Source::rgba) {
    TImgBitmap* alpha = bitmap.GetAlphaChannel();
    // The alpha ramp wraps past 255 and includes 0, so colours under fully transparent pixels are
    // compared too.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) alpha->GetScanline(y)[x] = uint8_t((x * 11 + y) % 256);
    alpha->SetFull(false);
  }
}

// The compression field holds the writer's own parameter number, not the value of tag 259:
// parameter 0 is written as tag value 1. The tolerance limits the largest channel difference,
// except for compression 7, where it limits the mean. The 16-bit cases don't use it.
struct WriteCase {
  const char* name;
  Source source;
  int bits, samples, compression, photometric, jpegColorSpace;
  int tolerance;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class TiffWriterMatrix : public testing::TestWithParam<WriteCase> {};

TEST_P(TiffWriterMatrix, PassesTiffinfoAndReadsBackInPillow) {
  const WriteCase& c = GetParam();
  TImgBitmap bitmap;
  MakeSource(bitmap, c.source);
  TIOParamsVals params;
  params.BitsPerSample = c.bits;
  params.SamplesPerPixel = c.samples;
  params.TiffCompression = uint8_t(c.compression);
  params.TiffPhotometric = uint8_t(c.photometric);
  params.TiffJpegColorSpace = uint8_t(c.jpegColorSpace);
  const Bytes file = WriteTiffBytes(bitmap, params);
  ASSERT_FALSE(file.empty());
  TempDir folder("lumora_tiff_write");
  const std::string path = folder.File("written.tif");
  WriteFileBytes(path, file);

  // Output keeps the error stream, where libtiff puts its complaints, so the two searches below
  // can see them.
  const std::string info = Output("tiffinfo -D " + ShellQuoted(path));
  EXPECT_EQ(info.find("Error"), std::string::npos) << info;
  EXPECT_EQ(info.find("Warning"), std::string::npos) << info;

  // What we wrote, as we mean it: the source's colours (the quantized
  // palette's for a palette layout, read back through our own reader).
  Rgba meant;
  // Picks the palette layouts. The one-bit colour case is left out by bits > 1 and is compared
  // with its source under a tolerance of 255, which accepts any pixel values but still fails on a
  // size mismatch, reported as 256.
  if (c.samples == 1 && c.bits > 1 && c.bits <= 8 && c.source == Source::colour) {
    const Decoded ours = DecodeBytes(file);
    ASSERT_TRUE(ours.ok);
    meant = ours.rgba;
  } else {
    // ToRgba takes alpha from a separate mask, so the bitmap's alpha is copied into one. For the
    // other sources the null mask gives 255, which is also what Pillow fills in for a file without
    // alpha.
    TImgMask mask;
    TImgMask* alpha = nullptr;
    if (c.source == Source::rgba) {
      ASSERT_TRUE(mask.Allocate(bitmap.Width(), bitmap.Height(), 8));
      for (int y = 0; y < bitmap.Height(); ++y)
        for (int x = 0; x < bitmap.Width(); ++x) mask.SetPixel(x, y, bitmap.GetAlpha(x, y));
      alpha = &mask;
    }
    meant = ToRgba(bitmap, alpha);
  }
  const Rgba pillow = PillowRgba(path, folder);
  // PillowRgba returns a zero-sized picture when its script gives no size, so this stops the test
  // there and shows what tiffinfo said.
  ASSERT_GT(pillow.width, 0) << info;
  if (c.source == Source::rgb48 || c.source == Source::grey16) {
    // Pillow reduces 16-bit samples in its own way; compare with our reader.
    const Decoded ours = DecodeBytes(file);
    ASSERT_TRUE(ours.ok);
    // A failed tool run yields an empty picture, which counts as a difference of 256 and can't
    // pass. The 1 allows for rounding when 16 bits are reduced to 8.
    EXPECT_LE(MaxDifference(ours.rgba, LibtiffRgba(path, folder)), 1);
  } else if (c.compression == 7) {
    // Lossy: libtiff's decode and ours agree, and both stay near the source.
    const Decoded ours = DecodeBytes(file);
    ASSERT_TRUE(ours.ok);
    // Two decoders of the same JPEG data may differ slightly in rounding, so their limit is tight
    // and applies to the worst channel. The loss against the source varies from pixel to pixel and
    // is judged by its mean.
    EXPECT_LE(MaxDifference(pillow, ours.rgba), 2);
    EXPECT_LE(MeanDifference(pillow, meant), c.tolerance);
  } else {
    EXPECT_LE(MaxDifference(pillow, meant), c.tolerance);
    // Our reader agrees with what we meant too.
    const Decoded back = DecodeBytes(file);
    ASSERT_TRUE(back.ok);
    EXPECT_LE(MaxDifference(back.rgba, meant), c.tolerance);
  }
}

// After the name and source, the columns are bits, samples, compression, photometric, JPEG colour
// space and tolerance. Compressions 1 to 4 appear only with one-bit layouts, since a colour or
// palette layout asking for 4 is written uncompressed.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffWriterMatrix,
    testing::Values(WriteCase{"rgb_none", Source::colour, 8, 3, 0, 2, 0, 0},
                    WriteCase{"rgb_lzw_predictor", Source::colour, 8, 3, 5, 2, 0, 0},
                    WriteCase{"rgb_packbits", Source::colour, 8, 3, 8, 2, 0, 0},
                    WriteCase{"rgb_jpeg_ycbcr", Source::colour, 8, 3, 7, 2, 2, 12},
                    WriteCase{"rgb_jpeg_rgb", Source::colour, 8, 3, 7, 2, 0, 12},
                    WriteCase{"grey_jpeg", Source::grey, 8, 3, 7, 2, 1, 6},
                    WriteCase{"rgba_none", Source::rgba, 8, 3, 0, 2, 0, 0},
                    WriteCase{"rgba_lzw", Source::rgba, 8, 3, 5, 2, 0, 0},
                    WriteCase{"palette8_lzw", Source::colour, 8, 1, 5, 3, 0, 0},
                    WriteCase{"palette4", Source::colour, 4, 1, 0, 3, 0, 0},
                    WriteCase{"grey4_packbits", Source::grey, 4, 1, 8, 1, 0, 0},
                    WriteCase{"grey8", Source::grey, 8, 1, 0, 1, 0, 0},
                    WriteCase{"cmyk", Source::colour, 8, 4, 0, 5, 0, 2},
                    WriteCase{"rgb48", Source::rgb48, 16, 3, 0, 2, 0, 0},
                    WriteCase{"rgb48_lzw", Source::rgb48, 16, 3, 5, 2, 0, 0},
                    WriteCase{"grey16", Source::grey16, 16, 1, 0, 1, 0, 0},
                    WriteCase{"bilevel_none", Source::bilevel, 1, 1, 0, 1, 0, 0},
                    WriteCase{"bilevel_mh", Source::bilevel, 1, 1, 1, 0, 0, 0},
                    WriteCase{"bilevel_g3", Source::bilevel, 1, 1, 2, 0, 0, 0},
                    WriteCase{"bilevel_g3_2d", Source::bilevel, 1, 1, 3, 0, 0, 0},
                    WriteCase{"bilevel_g4", Source::bilevel, 1, 1, 4, 0, 0, 0},
                    WriteCase{"bilevel_lzw", Source::bilevel, 1, 1, 5, 1, 0, 0},
                    WriteCase{"bilevel_packbits", Source::bilevel, 1, 1, 8, 1, 0, 0},
                    WriteCase{"colour_to_g4", Source::colour, 1, 1, 4, 0, 0, 255}));

// --- structure ---------------------------------------------------------------------------

struct Parsed {
  // Member order matters: destruction runs from last to first, so the file goes before the stream
  // and the stream before the bytes. Moving a Parsed keeps the vector's buffer and both pointed-to
  // objects at their addresses.
  Bytes bytes;
  std::unique_ptr<TImgMemStream> stream;
  std::unique_ptr<TTiffFile> file;
};

Parsed Parse(const Bytes& bytes) {
  Parsed p;
  // The stream is built over this copy, because the argument is often a temporary that ends with
  // the calling statement.
  p.bytes = bytes;
  p.stream = std::make_unique<TImgMemStream>(p.bytes.data(), int64_t(p.bytes.size()));
  bool little = false;
  uint32_t first = 0;
  // ReadHeader fills in the byte order and the first directory's offset, which the constructor and
  // WalkIfds need next. EXPECT is used because ASSERT can't appear in a function that returns a
  // value.
  EXPECT_TRUE(TTiffFile::ReadHeader(*p.stream, 0, int64_t(p.bytes.size()), little, first));
  p.file = std::make_unique<TTiffFile>(*p.stream, 0, int64_t(p.bytes.size()), little);
  int32_t count = 0;
  EXPECT_TRUE(p.file->WalkIfds(first, 0, count));
  return p;
}

TEST(TiffWriterStructure, StripsHoldAboutHalfAMegabyte) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(3000, 2000, imgBGR24));
  TIOParamsVals params;
  Parsed p = Parse(WriteTiffBytes(bitmap, params));
  // A row takes 9000 bytes and the picture 18,000,000, which is 34 whole half-megabytes. That
  // gives 2000 / 34 = 58 rows, or 522,000 bytes, per strip: 34 full strips and a last one of 28
  // rows, 35 in all.
  EXPECT_EQ(p.file->Integer(278, 0), 2000 / 34);
  EXPECT_EQ(p.file->Find(273)->Count, 35u);
  EXPECT_EQ(p.file->Find(279)->Count, 35u);

  TImgBitmap small;
  MakeSource(small, Source::colour);
  TIOParamsVals defaults;
  Parsed q = Parse(WriteTiffBytes(small, defaults));
  EXPECT_EQ(q.file->Integer(277, 0), 3);
  EXPECT_EQ(q.file->Integer(262, 0), 2);
  EXPECT_EQ(q.file->Integer(259, 0), 1);
  EXPECT_EQ(q.file->Find(273)->Count, 1u);
  EXPECT_EQ(q.file->Find(317), nullptr);  // no predictor without LZW
}

TEST(TiffWriterStructure, PageNumberAndPaletteForcing) {
  TImgBitmap bitmap;
  MakeSource(bitmap, Source::colour);
  TIOParamsVals params;
  params.TiffPageNumber = 2;
  params.TiffPageCount = 5;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 1;
  params.TiffCompression = 4;  // a palette forces no compression (LZW and PackBits stay)
  Parsed p = Parse(WriteTiffBytes(bitmap, params));
  // The -1 fallback tells a missing tag from a stored 0, which matters for the default parameters
  // at the end of this test.
  EXPECT_EQ(p.file->IntegerItem(297, 0, -1), 2);
  EXPECT_EQ(p.file->IntegerItem(297, 1, -1), 5);
  EXPECT_EQ(p.file->Find(320)->Count, 768u);
  EXPECT_EQ(p.file->Integer(259, 0), 1);
  // The writer puts the settings it really used back into the caller's parameters.
  EXPECT_EQ(params.TiffCompression, 0);
  EXPECT_EQ(params.TiffPhotometric, 3);
  // The colour map's components are scaled to 16 bits by 257.
  const std::vector<uint32_t> map = p.file->IntegerArray(320, 768);
  // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and full intensity
  // stays full.
  for (uint32_t v : map) EXPECT_EQ(v % 257, 0u);

  TIOParamsVals none;
  Parsed q = Parse(WriteTiffBytes(bitmap, none));
  EXPECT_EQ(q.file->IntegerItem(297, 0, -1), 0);
  EXPECT_EQ(q.file->IntegerItem(297, 1, -1), 0);
}

TEST(TiffWriterStructure, CcittOnColourLayoutsAndPredictorOnlyWhereApplied) {
  TImgBitmap bitmap;
  MakeSource(bitmap, Source::colour);
  TIOParamsVals g4;
  g4.TiffCompression = 4;  // on a 24-bit layout: uncompressed
  Parsed p = Parse(WriteTiffBytes(bitmap, g4));
  EXPECT_EQ(p.file->Integer(259, 0), 1);
  TIOParamsVals greyLzw;
  greyLzw.BitsPerSample = 8;
  greyLzw.SamplesPerPixel = 1;
  greyLzw.TiffCompression = 5;
  Parsed q = Parse(WriteTiffBytes(bitmap, greyLzw));
  EXPECT_EQ(q.file->Integer(259, 0), 5);
  // A reader undoes differencing only when tag 317 asks for it, so the tag has to match what was
  // done to the rows. Here LZW is kept for the one-sample layout, but without a predictor.
  EXPECT_EQ(q.file->Find(317), nullptr);
  TIOParamsVals rgbLzw;
  rgbLzw.TiffCompression = 5;
  Parsed r = Parse(WriteTiffBytes(bitmap, rgbLzw));
  EXPECT_EQ(r.file->Integer(317, 0), 2);
}

TEST(TiffWriterStructure, IptcIsPaddedAsDeclaredAndReadsInExiftool) {
  TImgBitmap bitmap;
  MakeSource(bitmap, Source::colour, 8, 8);
  TIOParamsVals params;
  const std::string caption = "Harbour at dusk";
  params.IptcInfo.AddRecord(2, 120, caption.data(), int(caption.size()));
  const Bytes bytes = WriteTiffBytes(bitmap, params);
  Parsed p = Parse(bytes);
  const TTiffEntry* iptc = p.file->Find(33723);
  ASSERT_NE(iptc, nullptr);
  EXPECT_EQ(iptc->Type, ttLong);
  const size_t length = params.IptcInfo.SaveToBuffer(false).size();
  // The entry counts 4-byte units, so the length is rounded up: 21 bytes would count as 6 units,
  // or 24 bytes. The data has to be padded to that full size.
  EXPECT_EQ(iptc->Count, (length + 3) / 4);
  EXPECT_EQ(p.file->Data(*iptc).size(), size_t(iptc->Count) * 4);
  TempDir folder("lumora_tiff_iptc");
  WriteFileBytes(folder.File("iptc.tif"), bytes);
  EXPECT_NE(Output("exiftool -s -s -s -IPTC:Caption-Abstract " + ShellQuoted(folder.File("iptc.tif"))).find(caption),
            std::string::npos);
  const Decoded back = DecodeBytes(bytes);
  EXPECT_TRUE(back.ok);
}

TEST(TiffWriterStructure, RationalsNeverDivideByZeroAndNegativesAreSigned) {
  // The value 1e12 is expected to be clamped to 2147483647, the largest signed 32-bit number.
  const std::pair<double, double> cases[] = {{0.0, 0.0}, {1.0 / 3, 1.0 / 3}, {-0.7, -0.7}, {1e12, 2147483647.0},
                                             {72, 72}};
  for (const auto& [value, expected] : cases) {
    const auto [numerator, denominator] = RationalFromDouble(value);
    EXPECT_GT(denominator, 0u);
    EXPECT_NEAR(double(numerator) / denominator, expected, 1e-5) << value;
  }
  TIOParamsVals params;
  params.HasExif = true;
  params.ExifExposureBiasValue = -0.7;
  params.ExifExposureTime = 1.0 / 250;
  const std::vector<uint8_t> block = SaveExifToBuffer(params);
  ASSERT_GT(block.size(), 6u);
  TempDir folder("lumora_tiff_rational");
  // The first 6 bytes are the Exif marker that precedes the data in a JPEG segment. What follows
  // is a TIFF structure of its own, which exiftool can open as a file.
  WriteFileBytes(folder.File("exif.tif"), Bytes(block.begin() + 6, block.end()));
  const std::string bias = Output("exiftool -n -s -s -s -ExposureCompensation " + ShellQuoted(folder.File("exif.tif")));
  EXPECT_NEAR(std::atof(bias.c_str()), -0.7, 1e-6) << bias;
}

TEST(TiffWriterStructure, MakerNoteIsRelocatedTheSameEachTime) {
  TIOParamsVals params;
  params.HasExif = true;
  // Two entries: one inline, one with 8 bytes of data after the directory.
  Bytes note = {2, 0, 1, 0, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 7, 0, 8, 0, 0, 0, 26, 0, 0, 0, 'L', 'U', 'M',
                'O', 'R', 'A', '!', '!'};
  // The directory takes 2 + 2 * 12 = 26 bytes, so the second entry's offset of 26 points right
  // behind it, counted from the start of the note.
  params.ExifMakerNote.Data.Write(note.data(), int64_t(note.size()));
  params.ExifMakerNote.ParseDirectory();
  const std::vector<uint8_t> first = SaveExifToBuffer(params);
  const std::vector<uint8_t> second = SaveExifToBuffer(params);
  // Offsets shifted in the caller's own note would be shifted again by the second save, so both
  // the equal blocks and the unchanged note are checked.
  EXPECT_EQ(first, second);
  EXPECT_EQ(params.ExifMakerNote.Data.Data(), note);
  TIOParamsVals back;
  ASSERT_TRUE(LoadExifFromApp1(first.data(), int64_t(first.size()), back, false));
  ASSERT_EQ(back.ExifMakerNote.TagCount, 2);
  const TImgTiffDirEntry& e = back.ExifMakerNote.Entries[1];
  EXPECT_EQ(e.Count, 8u);
  const Bytes& data = back.ExifMakerNote.Data.Data();
  // Checked before the string is built, since an offset left relative to the whole block could
  // lead past the end of the note.
  ASSERT_LE(size_t(e.ValueOrOffset) + 8, data.size());
  EXPECT_EQ(std::string(data.begin() + e.ValueOrOffset, data.begin() + e.ValueOrOffset + 8), "LUMORA!!");
  // This value sits inside the entry itself and must not be shifted like an offset.
  EXPECT_EQ(back.ExifMakerNote.Entries[0].ValueOrOffset, 7u);
}

// A stream that takes only so many bytes.
class TShortStream : public TImgMemoryStream {
 public:
  explicit TShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // The limit is on position, not on the total written: with room for 40, a write of 10 bytes at
    // position 36 stores 4 and returns a short count. The outer max keeps the count from going
    // negative once the position is past the limit.
    const int64_t n = std::max<int64_t>(std::min(count, room_ - Position()), 0);
    return TImgMemoryStream::Write(buffer, n);
  }

 private:
  int64_t room_;
};

TEST(TiffWriterStructure, ShortWritesSetTheAbortFlag) {
  TImgBitmap bitmap;
  MakeSource(bitmap, Source::bilevel);
  for (int compression : {0, 1, 2, 3, 4, 5, 8}) {
    TIOParamsVals params;
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    params.TiffCompression = uint8_t(compression);
    // Forty bytes hold the 8-byte header and at most two 12-byte directory entries, so no complete
    // file fits, however well the pixels compress.
    TShortStream stream(40);
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    TiffWrite(stream, &bitmap, params, progress);
    EXPECT_NE(abort, 0) << compression;
  }
}

TEST(TiffWriterStructure, OnePixelWideBilevelRows) {
  for (int compression : {1, 2, 3, 4}) {
    TImgBitmap bitmap;
    ASSERT_TRUE(bitmap.Allocate(1, 9, imgBW1));
    // Alternating rows make each row differ from the one above, which matters for the
    // two-dimensional codings, where a row is described by its changes from the previous one.
    for (int y = 0; y < 9; ++y) SetRowBit(bitmap.GetScanline(y), 0, y % 2 == 0);
    TIOParamsVals params;
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
    params.TiffCompression = uint8_t(compression);
    const Decoded back = DecodeBytes(WriteTiffBytes(bitmap, params));
    ASSERT_TRUE(back.ok) << compression;
    for (int y = 0; y < 9; ++y) EXPECT_EQ(back.rgba.At(0, y, 0), y % 2 == 0 ? 255 : 0) << compression;
  }
}

}  // namespace
}  // namespace img::tiff_test

namespace img::tiff_test {
namespace {

TEST(TiffWriterStructure, SavedStreamsLoadBackWithAndWithoutStreamHeaders) {
  EnsureRegistered();
  for (bool headers : {false, true}) {
    TImageIO out;
    MakeSource(*out.Image(), Source::colour);
    out.StreamHeaders = headers;
    out.IOParams().TiffCompression = 5;
    TImgMemoryStream stream;
    out.SaveTiffStream(stream);
    ASSERT_EQ(out.AbortFlag, 0);
    // Saving leaves the position behind the written data, so it is set back before loading. Both
    // ends use the same StreamHeaders setting, because the loader has to know whether a header
    // comes first.
    stream.SetPosition(0);
    TImageIO in;
    in.StreamHeaders = headers;
    EXPECT_EQ(in.LoadTiffStream(stream), 1);
    ASSERT_EQ(in.AbortFlag, 0) << headers;
    // LZW is lossless, so the difference has to be exactly 0. Both pictures are converted without
    // a mask, so only their colours are compared.
    EXPECT_EQ(MaxDifference(ToRgba(*in.Image(), nullptr), ToRgba(*out.Image(), nullptr)), 0) << headers;
  }
}

}  // namespace
}  // namespace img::tiff_test

/*
 * Checks the process-wide table of image formats: which records are entered and in which order,
 * how they are found by number, index or extension, how run-time records are added and removed,
 * and how codec procedures are attached to them. The fixture rebuilds the table and enters the
 * built-in records before a test, then rebuilds it afterwards, since the table outlives a test
 * body. The built-in records start without procedures, so tests that need a reader or writer
 * install small lambdas first. The last test leaves the table alone and checks the text built from
 * a parameter set.
 */
#include "imaging/io/format_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/io_params.h"

namespace img {
namespace {

class FormatRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rebuild comes first because it drops run-time records and procedures that earlier code
    // in the same process may have left; the built-in records then go into a fresh table.
    InitFormatRegistry();
    EnterBuiltInFormatRecords();
  }
  void TearDown() override { InitFormatRegistry(); }
};

struct BuiltIn {
  int32_t id;
  const char* name;
  const char* extensions;
  uint16_t pages;
};

TEST_F(FormatRegistryTest, BuiltInRecordsInListOrder) {
  // The position in this list is part of what is checked, and it does not follow the number: 16
  // stands between 12 and 13, so index 12 holds number 16 and index 13 holds number 13. Number 15
  // has no record, which gives 19 rows for numbers up to 20.
  const BuiltIn expected[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF", ppTIFF},
      {2, "CompuServe Bitmap", "GIF", ppGIF},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE", ppJPEG},
      {4, "PaintBrush", "PCX", ppPCX},
      {5, "Windows Bitmap", "BMP;DIB;RLE", ppBMP},
      {6, "Windows Icon", "ICO", 0},
      {7, "Windows Cursor", "CUR", 0},
      {8, "Portable Network Graphics", "PNG", ppPNG},
      {9, "Windows Metafile", "WMF", 0},
      {10, "Enhanced Windows Metafile", "EMF", 0},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", ppTGA},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM", 0},
      {16, "Wireless Bitmap", "WBMP", 0},
      {13, "JPEG2000", "JP2", ppJ2000},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", ppJ2000},
      {17, "PostScript Level 2", "PS;EPS", 0},
      {18, "Adobe PDF", "PDF", 0},
      {19, "Multipage PCX", "DCX", 0},
      {20, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR", 0},
  };
  // Must be an ASSERT: the loop runs to FormatCount(), and with a longer registry expected[i]
  // would be read past the end of the array.
  ASSERT_EQ(FormatCount(), int(std::size(expected)));
  for (int i = 0; i < FormatCount(); ++i) {
    const FormatRecord* record = FormatAt(i);
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(record->FormatId, expected[i].id);
    EXPECT_EQ(record->DisplayName, expected[i].name);
    EXPECT_EQ(record->ExtensionList, expected[i].extensions);
    EXPECT_EQ(record->OptionsPages, expected[i].pages);
    // Entered without procedures: a record without them makes the I/O
    // object fail instead of pretending to read or write.
    EXPECT_FALSE(record->ReadProc);
    EXPECT_FALSE(record->WriteProc);
    EXPECT_FALSE(record->TestProc);
  }
  // Both ends of the index range answer with a null pointer, and so does a number that has a
  // constant but no record, such as ioAVI. Callers have to test the result before using it.
  EXPECT_EQ(FormatAt(-1), nullptr);
  EXPECT_EQ(FormatAt(FormatCount()), nullptr);
  EXPECT_EQ(FormatByType(ioAVI), nullptr);
  EXPECT_EQ(FormatByExtension("avi"), nullptr);
}

TEST_F(FormatRegistryTest, ExtensionLookupIgnoresCaseAndOneDot) {
  const struct {
    const char* extension;
    int32_t id;
  } cases[] = {
      {".JPEG", 3}, {"jpeg", 3}, {"JPEG", 3}, {".jpe", 3}, {"pix", 11}, {".PIX", 11}, {"xif", 1},
      {"dcr", 20},  {"pbm", 12}, {"pnm", 12}, {"eps", 17}, {"J2C", 14}, {"wbmp", 16},
  };
  for (const auto& c : cases) {
    const FormatRecord* record = FormatByExtension(c.extension);
    ASSERT_NE(record, nullptr) << c.extension;
    EXPECT_EQ(record->FormatId, c.id) << c.extension;
  }
  // One leading dot is dropped and the rest must equal a whole list entry. "..jpg" becomes ".jpg"
  // and fails, "jp" fails as a mere prefix of "jpg", and "tiff;" fails because the separator
  // belongs to no entry.
  for (const char* unknown : {"win", "..jpg", "", ".", "jp", "avi", "tiff;"})
    EXPECT_EQ(FormatByExtension(unknown), nullptr) << unknown;
}

TEST_F(FormatRegistryTest, ExtensionCountAndAt) {
  EXPECT_EQ(FormatExtensionCount(20), 12);
  EXPECT_EQ(FormatExtensionCount(1), 6);
  // A number without a record counts as having no extensions; it is not an error.
  EXPECT_EQ(FormatExtensionCount(15), 0);
  EXPECT_EQ(FormatExtensionAt(1, 0), "TIF");
  EXPECT_EQ(FormatExtensionAt(1, 5), "XIF");
  // Number 1 has six extensions, so the valid indexes are 0 to 5. An index outside them or an
  // unknown number gives an empty string.
  EXPECT_EQ(FormatExtensionAt(1, 6), "");
  EXPECT_EQ(FormatExtensionAt(1, -1), "");
  EXPECT_EQ(FormatExtensionAt(99, 0), "");
}

TEST_F(FormatRegistryTest, EmptyPartEndsTheExtensionList) {
  FormatRecord record;
  record.FormatId = 10001;
  record.DisplayName = "Test";
  // Parsing stops at the empty part between the two semicolons, so the count is 1 and BBB cannot
  // be found although it is in the text.
  record.ExtensionList = "AAA;;BBB";
  AddFormat(record);
  EXPECT_EQ(FormatExtensionCount(10001), 1);
  EXPECT_NE(FormatByExtension("aaa"), nullptr);
  EXPECT_EQ(FormatByExtension("bbb"), nullptr);
}

TEST_F(FormatRegistryTest, RunTimeFormatsAppendCopyAndRemove) {
  const int builtIn = FormatCount();
  FormatRecord record;
  record.FormatId = 10001;
  // Longer than the registry keeps: the stored name is cut to kFormatTextLimit, 80 characters,
  // while the caller's record keeps all 100.
  record.DisplayName = std::string(100, 'N');
  record.ExtensionList = "SGI;RGB";
  int calls = 0;
  // The lambda refers to a local counter, so the record must not be called after this test; it is
  // removed below. The count proves that the stored copy calls this very procedure.
  record.TestProc = [&calls](TStream&) { ++calls; return true; };
  const int index = AddFormat(record);
  EXPECT_EQ(index, FormatCount() - 1);
  record.ExtensionList = "changed";  // the registry holds its own copy

  const FormatRecord* added = FormatByType(10001);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->DisplayName.size(), kFormatTextLimit);
  EXPECT_EQ(added->ExtensionList, "SGI;RGB");
  EXPECT_EQ(FormatByExtension(".rgb"), added);
  TImgMemoryStream stream;
  EXPECT_TRUE(added->TestProc(stream));
  EXPECT_EQ(calls, 1);

  // A second record of the same number is refused: the first one stays
  // the only one.
  FormatRecord second = record;
  second.DisplayName = "Second";
  EXPECT_EQ(AddFormat(second), -1);
  EXPECT_EQ(FormatCount(), builtIn + 1);
  EXPECT_EQ(FormatByType(10001)->DisplayName, std::string(100, 'N').substr(0, 80));
  RemoveFormat(10001);
  EXPECT_EQ(FormatByType(10001), nullptr);
  RemoveFormat(10001);  // nothing left: no effect
  EXPECT_EQ(FormatCount(), builtIn);
}

TEST_F(FormatRegistryTest, NumbersInUseAreRefusedAndFreeOnesHandedOut) {
  // The built-in block's next free number: the one the format recipe gives
  // the next format (21 while none has been added).
  int32_t next = ioFirstNewBuiltInFormat;
  // Takes the highest number below the run-time range, plus one. With 20 as the highest built-in
  // number this is 20 + 1 = 21. Run-time numbers are skipped, as they would lift the result out of
  // the block.
  for (int i = 0; i < FormatCount(); ++i)
    if (FormatAt(i)->FormatId < ioFirstRunTimeFormat) next = std::max(next, FormatAt(i)->FormatId + 1);
  FormatRecord record;
  record.DisplayName = "Run time";
  record.ExtensionList = "RT1";
  const struct {
    int32_t id;
    bool accepted;
  } cases[] = {{ioJPEG, false}, {ioAVI, false}, {-3, false}, {ioRAW, false}, {next - 1, false}, {next, true},
               {10001, true}};
  // A refused number must leave the table as it was, so the count is compared around each call.
  // ioAVI is refused even though it has no record, hence a missing record does not mean that a
  // number is free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    record.FormatId = c.id;
    const int before = FormatCount();
    EXPECT_EQ(AddFormat(record) >= 0, c.accepted);
    EXPECT_EQ(FormatCount(), before + (c.accepted ? 1 : 0));
  }
  // Both accepted records list RT1. The lookup returns the one entered first, numbered next, and
  // not the later 10001.
  EXPECT_EQ(FormatByExtension("rt1")->FormatId, next);

  // Number 0 asks for the next free one, from 10010 on (10001 to 10009 are
  // the configuration tool's), past numbers already taken.
  record.FormatId = 10010;
  ASSERT_GE(AddFormat(record), 0);
  EXPECT_EQ(NextFreeFormatId(), 10011);
  record.FormatId = 0;
  const int index = AddFormat(record);
  ASSERT_GE(index, 0);
  EXPECT_EQ(FormatAt(index)->FormatId, 10011);
  EXPECT_EQ(NextFreeFormatId(), 10012);
  // Removing 10010 opens a gap below 10011, and the search returns that gap. The next number is
  // therefore the lowest free one from 10010 on, not the highest in use plus one.
  RemoveFormat(10010);
  EXPECT_EQ(NextFreeFormatId(), 10010);
}

TEST_F(FormatRegistryTest, RebuildCountsGenerations) {
  const int generation = FormatRegistryGeneration();
  FormatRecord record;
  record.FormatId = 10001;
  AddFormat(record);
  // Adding a record leaves the generation unchanged; the rebuild below raises it by exactly one
  // and drops the added record.
  EXPECT_EQ(FormatRegistryGeneration(), generation);
  InitFormatRegistry();
  EXPECT_EQ(FormatRegistryGeneration(), generation + 1);
  EXPECT_EQ(FormatByType(10001), nullptr);
}

TEST_F(FormatRegistryTest, CodecProceduresFillBuiltInRecords) {
  TFormatProcs procs;
  procs.Read = [](TStream&, TImgBitmap&, TIOParamsVals&, TCodecProgress&, TCodecReadArgs&) {};
  EXPECT_TRUE(SetFormatProcs(ioPNG, procs));
  EXPECT_TRUE(FormatByType(ioPNG)->ReadProc);
  EXPECT_FALSE(FormatByType(ioPNG)->WriteProc);
  // Setting procedures merges them into the record, so a null member cannot remove a reader.
  // Taking one out needs ClearFormatProcs, as the end of this test shows.
  procs.Read = nullptr;
  procs.Write = [](TStream&, TImgBitmap&, TIOParamsVals&, TCodecProgress&, const TCodecWriteArgs&) {};
  EXPECT_TRUE(SetFormatProcs(ioPNG, procs));
  EXPECT_TRUE(FormatByType(ioPNG)->ReadProc);  // an empty member keeps what is there
  EXPECT_TRUE(FormatByType(ioPNG)->WriteProc);
  // Without a record there is nothing to fill, and the call reports this by returning false.
  EXPECT_FALSE(SetFormatProcs(ioAVI, procs));
  EXPECT_TRUE(ClearFormatProcs(ioPNG));
  EXPECT_FALSE(FormatByType(ioPNG)->ReadProc);
}

TEST_F(FormatRegistryTest, GifRecordFollowsTheLzwCells) {
  // The cells are global variables, so their values are saved here and put back at the end. The
  // checks in between are EXPECTs, which do not leave the body early, so the restore is reached
  // even when one fails.
  const TGifLzwDecodeProc savedDecoder = GifLzwDecoderCell;
  const TGifLzwEncodeProc savedEncoder = GifLzwEncoderCell;
  TFormatProcs procs;
  procs.Read = [](TStream&, TImgBitmap&, TIOParamsVals&, TCodecProgress&, TCodecReadArgs&) {};
  procs.Write = [](TStream&, TImgBitmap&, TIOParamsVals&, TCodecProgress&, const TCodecWriteArgs&) {};
  // Installed before the first sync, so that there is a reader and a writer to hide and later
  // bring back.
  SetFormatProcs(ioGIF, procs);

  GifLzwDecoderCell = nullptr;
  GifLzwEncoderCell = nullptr;
  SyncGifRecord();
  EXPECT_FALSE(FormatByType(ioGIF)->ReadProc);
  EXPECT_FALSE(FormatByType(ioGIF)->WriteProc);

  // Only the decoder cell is filled. Reading and writing follow their own cells, so the writer
  // stays hidden.
  GifLzwDecoderCell = [](TStream&, int32_t, int32_t, uint8_t*, bool) { return true; };
  SyncGifRecord();
  EXPECT_TRUE(FormatByType(ioGIF)->ReadProc);  // the codec's reader comes back
  EXPECT_FALSE(FormatByType(ioGIF)->WriteProc);

  GifLzwDecoderCell = savedDecoder;
  GifLzwEncoderCell = savedEncoder;
}

TEST_F(FormatRegistryTest, FormatDescriptions) {
  TIOParamsVals params;
  // Resets all parameters before each case so that an option set for one format cannot show up in
  // the next. The setter runs last, since a reset after it would wipe its value.
  const auto describe = [&params](int32_t id, auto&& set) {
    params.ResetParams();
    params.FormatId = id;
    set();
    return FormatDescription(params);
  };
  // The text is the display name, the first extension in parentheses and then a detail if the
  // option calls for one. Compression 5 on format 1 gives "TIFF Bitmap", "(TIF)" and "LZW".
  EXPECT_EQ(describe(1, [&] { params.TiffCompression = 5; }), "TIFF Bitmap (TIF) LZW");
  EXPECT_EQ(describe(1, [&] { params.TiffCompression = 8; }), "TIFF Bitmap (TIF) PackBits RLE");
  EXPECT_EQ(describe(2, [&] { params.GifInterlaced = true; }), "CompuServe Bitmap (GIF) Interlaced");
  EXPECT_EQ(describe(2, [&] { params.GifInterlaced = false; }), "CompuServe Bitmap (GIF)");
  EXPECT_EQ(describe(3, [&] { params.JpegColorSpace = 3; }), "JPEG Bitmap (JPG) CMYK");
  EXPECT_EQ(describe(3, [&] { params.JpegColorSpace = 0; }), "JPEG Bitmap (JPG)");
  EXPECT_EQ(describe(4, [&] { params.PcxCompression = false; }), "PaintBrush (PCX) Uncompressed");
  EXPECT_EQ(describe(5, [&] { params.BmpVersion = 2; }), "Windows Bitmap (BMP) OS/2 v.1");
  EXPECT_EQ(describe(8, [&] { params.PngInterlaced = true; }),
            "Portable Network Graphics (PNG) Interlaced");
  EXPECT_EQ(describe(11, [&] { params.TgaCompressed = false; }), "Targa Bitmap (TGA) Uncompressed");
  EXPECT_EQ(describe(14, [&] { params.J2kColorSpace = 2; }), "JPEG2000 Code Stream (J2K) YCbCr");
  EXPECT_EQ(describe(20, [&] { params.RawCameraText = "Canon EOS"; }),
            "Camera RAW (CRW) (Canon EOS)");
  // Numbers without a record, 0 among them, give an empty text.
  EXPECT_EQ(describe(15, [] {}), "");
  EXPECT_EQ(describe(0, [] {}), "");
}

}  // namespace
}  // namespace img

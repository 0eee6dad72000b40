// Every registered format's record against itself and against tools we did
// not write: each extension leads back to the record (through the registry's
// lookups and through the I/O object's save by file name), the traits match
// the procedures the codec entered, the content test recognises what the
// format's writer wrote, and libmagic (`file`) and ImageMagick (`identify`)
// name the written file as that format; a format read but not written reads
// what ImageMagick writes in it. A new format without a line in the
// reference table below fails here until someone says what the tools call it.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "imaging/codecs/built_in_formats.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"
#include "tests/imaging/codecs/raster_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {
namespace format_records_test_local {  // apart from the names of the other sources of a unity batch

struct Reference {
  std::set<std::string> mime;      // what `file --mime-type` may say
  std::set<std::string> identify;  // what `identify -format %m` may say
};

// What the tools call the files our writers make.
const std::map<int32_t, Reference>& ReferenceOfFormat() {
  static const std::map<int32_t, Reference> table = {
      {ioTIFF, {{"image/tiff"}, {"TIFF"}}},
      {ioGIF, {{"image/gif"}, {"GIF"}}},
      {ioJPEG, {{"image/jpeg"}, {"JPEG"}}},
      {ioPCX, {{"image/x-pcx"}, {"PCX"}}},
      {ioBMP, {{"image/bmp", "image/x-ms-bmp"}, {"BMP", "BMP3"}}},
      {ioICO, {{"image/vnd.microsoft.icon", "image/x-icon"}, {"ICO"}}},
      // libmagic names a cursor an icon.
      {ioCUR, {{"image/vnd.microsoft.icon", "image/x-icon"}, {"CUR"}}},
      {ioPNG, {{"image/png"}, {"PNG"}}},
      {ioTGA, {{"image/x-tga"}, {"TGA"}}},
      {ioPXM, {{"image/x-portable-pixmap", "image/x-portable-greymap", "image/x-portable-bitmap"},
               {"PPM", "PGM", "PBM", "PNM"}}},
      // WBMP has no signature: libmagic cannot tell it, ImageMagick goes by the name.
      {ioWBMP, {{}, {"WBMP"}}},
      {ioJP2, {{"image/jp2"}, {"JP2"}}},
      {ioJ2K, {{"image/x-jp2-codestream"}, {"J2K"}}},
      {ioPS, {{"application/postscript"}, {}}},
      {ioPDF, {{"application/pdf"}, {}}},
      {ioDCX, {{"image/x-dcx"}, {"DCX"}}},
      // Camera raw files: no tool here writes one.
      {ioRAW, {{}, {}}},
  };
  return table;
}

std::string Trimmed(const std::string& text) { return std::string(base::TrimSpaceAndControls(text)); }

bool Recognised(const FormatRecord& record, const std::string& file) {
  const std::vector<uint8_t> bytes = image_test::ReadFile(file);
  TImgMemStream stream(bytes.data(), int64_t(bytes.size()));
  return record.TestProc(stream) && stream.Position() == 0;
}

class FormatRecords : public ::testing::Test {
 protected:
  void SetUp() override { raster_test::RegisterOnce(); }
  const image_test::TempFolder temp_{"lumora-formats"};
};

TEST_F(FormatRecords, ExtensionsAndTraitsAgreeWithTheProcedures) {
  ASSERT_GT(FormatCount(), 0);
  for (int i = 0; i < FormatCount(); ++i) {
    const FormatRecord& record = *FormatAt(i);
    SCOPED_TRACE(record.DisplayName);
    const TFormatTraits& traits = record.Traits;
    // Metafiles are played into a bitmap rather than read by a procedure.
    EXPECT_TRUE(record.ReadProc || record.WriteProc || traits.Metafile) << "a format nothing can read or write";
    for (const std::string& extension : SplitExtensionList(record.ExtensionList)) {
      ASSERT_NE(FormatByExtension(extension), nullptr) << extension;
      EXPECT_EQ(FormatByExtension(extension)->FormatId, record.FormatId) << extension;
      EXPECT_EQ(FormatOfFileExtension("." + base::AsciiLowerCase(extension))->FormatId, record.FormatId);
    }
    for (const std::string& extension : SplitExtensionList(record.OtherExtensions)) {
      EXPECT_EQ(FormatByExtension(extension), nullptr) << extension;
      ASSERT_NE(FormatOfFileExtension(extension), nullptr) << extension;
      EXPECT_EQ(FormatOfFileExtension(extension)->FormatId, record.FormatId) << extension;
    }
    if (traits.OwnSave || traits.ContentSave) EXPECT_TRUE(record.WriteProc);
    if ((traits.OwnLoad && !traits.Metafile) || traits.ContentLoad) EXPECT_TRUE(record.ReadProc);
    if (traits.ContentLoad || traits.ContentSave) EXPECT_TRUE(record.TestProc);
    if (record.ReadProc && record.FormatId != ioWBMP) EXPECT_TRUE(record.TestProc) << "no content test";
    EXPECT_TRUE(traits.StreamTag.empty() || traits.StreamTag.size() == 4);
  }
}

TEST_F(FormatRecords, WrittenFilesAreWhatTheRecordAndTheToolsSay) {
  const std::string file = "/usr/bin/file", identify = "/usr/bin/identify";
  int written = 0;
  for (int i = 0; i < FormatCount(); ++i) {
    const FormatRecord& record = *FormatAt(i);
    if (!record.WriteProc) continue;
    SCOPED_TRACE(record.DisplayName);
    const auto reference = ReferenceOfFormat().find(record.FormatId);
    ASSERT_NE(reference, ReferenceOfFormat().end()) << "no reference for format " << record.FormatId;

    std::vector<std::string> extensions = SplitExtensionList(record.ExtensionList);
    for (const std::string& other : SplitExtensionList(record.OtherExtensions)) extensions.push_back(other);
    for (const std::string& extension : extensions) {
      // Saved by name: the extension alone picks the writer.
      const std::string path = temp_ / ("picture." + base::AsciiLowerCase(extension));
      TImageIO io;
      raster_test::MakeFewColours(*io.Image(), 24, 16);
      io.SaveToFile(path);
      ASSERT_EQ(io.AbortFlag, 0) << extension;
      if (record.TestProc) EXPECT_TRUE(Recognised(record, path)) << extension;
      if (extension != extensions.front()) continue;

      ++written;
      const std::string mime = Trimmed(lumora_test::ToolOutput(file + " -b --mime-type '" + path + "'"));
      if (!reference->second.mime.empty()) EXPECT_TRUE(reference->second.mime.count(mime)) << mime;
      if (!reference->second.identify.empty()) {
        const std::string named =
            Trimmed(lumora_test::ToolOutput(identify + " -format '%m\\n' '" + path + "' | head -n 1"));
        EXPECT_TRUE(reference->second.identify.count(named)) << named;
      }
    }
  }
  int writers = 0;
  for (const auto& [id, reference] : ReferenceOfFormat()) {
    ASSERT_NE(FormatByType(id), nullptr) << "a reference for no format: " << id;
    if (FormatByType(id)->WriteProc) ++writers;
  }
  EXPECT_EQ(written, writers);
}

// A format read but not written: ImageMagick writes a picture in it (under
// the first name of its `identify` list; none when no tool writes it), which
// the record's content test must recognise and the I/O object read as
// ImageMagick reads it back (a lossy writer may move a sample a little).
TEST_F(FormatRecords, ReadOnlyFormatsReadWhatTheToolsWrite) {
  const std::string file = "/usr/bin/file", convert = "/usr/bin/convert";
  for (int i = 0; i < FormatCount(); ++i) {
    const FormatRecord& record = *FormatAt(i);
    if (!record.ReadProc || record.WriteProc || record.Traits.Metafile) continue;
    SCOPED_TRACE(record.DisplayName);
    const auto reference = ReferenceOfFormat().find(record.FormatId);
    ASSERT_NE(reference, ReferenceOfFormat().end()) << "no reference for format " << record.FormatId;
    if (reference->second.identify.empty()) continue;
    const std::string path =
        temp_ / ("picture." + base::AsciiLowerCase(SplitExtensionList(record.ExtensionList).front()));
    ASSERT_EQ(lumora_test::RunTool(convert + " -size 24x16 gradient:red-blue '" +
                                   *reference->second.identify.begin() + ":" + path + "'"),
              0);
    EXPECT_TRUE(Recognised(record, path));
    const std::string mime = Trimmed(lumora_test::ToolOutput(file + " -b --mime-type '" + path + "'"));
    if (!reference->second.mime.empty()) EXPECT_TRUE(reference->second.mime.count(mime)) << mime;
    TImageIO io;
    io.LoadFromFile(path);
    ASSERT_EQ(io.AbortFlag, 0);
    EXPECT_EQ(io.Image()->Width(), 24);
    EXPECT_EQ(io.Image()->Height(), 16);
    const std::string samples = path + ".rgb";
    ASSERT_EQ(lumora_test::RunTool(convert + " '" + path + "' -depth 8 'rgb:" + samples + "'"), 0);
    EXPECT_LE(raster_test::MaxDifference(raster_test::RgbOf(*io.Image()), image_test::ReadFile(samples)), 8);
  }
}

// Numbers have one owner: the built-in list and its codecs are checked when
// a program starts, and AddFormat hands out numbers from a block of its own.
TEST(FormatNumbers, BuiltInNumbersAndCodecsAreCheckedAtStart) {
  const std::vector<TFormatFacts>& builtIn = BuiltInFormatFacts();
  EXPECT_EQ(BuiltInFormatNumbersFault(builtIn), "");

  auto with = [&builtIn](int32_t id) {
    std::vector<TFormatFacts> changed = builtIn;
    changed.push_back({.FormatId = id, .DisplayName = "New Image", .ExtensionList = "new"});
    return BuiltInFormatNumbersFault(changed);
  };
  // The number the format recipe gives the next format: one above the
  // highest of the list under 10000.
  int32_t highest = 0;
  for (const TFormatFacts& facts : builtIn)
    if (facts.FormatId < ioFirstRunTimeFormat) highest = std::max(highest, facts.FormatId);
  EXPECT_EQ(with(std::max<int32_t>(highest + 1, ioFirstNewBuiltInFormat)), "");
  EXPECT_EQ(with(ioLastNewBuiltInFormat), "");
  EXPECT_EQ(with(ioPNG), "New Image has format number 8, which another record has");
  EXPECT_NE(with(ioFirstFreeFormatId), "");  // AddFormat's: the recipe once said so
  EXPECT_NE(with(ioAVI), "");
  EXPECT_NE(with(0), "");

  raster_test::RegisterOnce();
  const int32_t handedOut = NextFreeFormatId();
  EXPECT_GE(handedOut, ioFirstFreeFormatId);
  EXPECT_FALSE(IsBuiltInFormatNumber(handedOut));

  // A codec whose record is missing stops the program instead of leaving its
  // pictures filed as "other".
  TFormatCodec orphan;
  orphan.FormatId = ioLastNewBuiltInFormat;
  EXPECT_THROW(EnterCodecs({orphan}), std::logic_error);
}

}  // namespace format_records_test_local
}  // namespace
}  // namespace img

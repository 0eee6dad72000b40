// A format added at run time reaches every list that names formats: both
// programs' thumbnails, the catalogue's file types (and so the search's
// file-type filter) and content detection, from its registry record alone.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/catalogue_schema.h"
#include "catalogue/thumbnail_naming.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/streams.h"
#include "catalogue/catalogue_writer.h"

namespace catalogue {
namespace {

// A farbfeld-like format: "farbfeld" magic, two 32-bit sizes, 16-bit RGBA.
img::FormatRecord FarbfeldRecord() {
  img::FormatRecord record;
  record.DisplayName = "Farbfeld";
  record.ExtensionList = "FF";
  record.TestProc = [](img::TStream& stream) {
    char magic[8] = {};
    return stream.Read(magic, 8) == 8 && std::string(magic, 8) == "farbfeld";
  };
  record.Listing = img::TFormatListing::Image();
  return record;
}

class FormatListingTest : public ::testing::Test {
 protected:
  void SetUp() override { img::InitFormatRegistry(); }
  void TearDown() override { img::InitFormatRegistry(); }
};

TEST_F(FormatListingTest, AddedFormatReachesEveryList) {
  const std::string source = "C:\\Pics\\sunset.ff";
  ThumbnailNaming tool;
  ThumbnailNaming engine;
  engine.Masks = EngineImageMasks();
  ASSERT_EQ(ThumbnailPath(source, tool), "");
  ASSERT_EQ(ThumbnailPath(source, engine), "");
  ASSERT_EQ(FileTypeOfExtension("ff"), kFileOther);

  const int index = img::AddFormat(FarbfeldRecord());
  ASSERT_GE(index, 0);
  const int32_t id = img::FormatAt(index)->FormatId;
  EXPECT_EQ(id, img::ioFirstFreeFormatId);

  ThumbnailNaming toolAfter;
  ThumbnailNaming engineAfter;
  engineAfter.Masks = EngineImageMasks();
  EXPECT_EQ(ThumbnailPath(source, toolAfter), "C:\\Pics\\sunset_thb.jpg");
  EXPECT_EQ(ThumbnailPath(source, engineAfter), "C:\\Pics\\sunset_thb.jpg");
  // The catalogue files it as an image, which the search's file-type
  // filter (KRVFileType = 1) then finds.
  EXPECT_EQ(FileTypeOfExtension("ff"), kFileImage);
  EXPECT_EQ(FileTypeOfExtension("FF"), kFileImage);

  const std::string bytes = std::string("farbfeld") + std::string(8, '\0');
  img::TImgMemoryStream stream;
  stream.Write(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  EXPECT_EQ(img::DetectStreamFormat(stream), id);

  // Removed, it leaves every list again.
  img::RemoveFormat(id);
  ThumbnailNaming toolGone;
  EXPECT_EQ(ThumbnailPath(source, toolGone), "");
  EXPECT_EQ(FileTypeOfExtension("ff"), kFileOther);
}

TEST_F(FormatListingTest, ListingSaysWhichListsAFormatJoins) {
  // A format only the tool thumbnails, filed as a document.
  img::FormatRecord record = FarbfeldRecord();
  record.FormatId = 10020;
  record.ExtensionList = "QDOC;QDC";
  record.Listing = {"QDOC", "", "", img::cfText};
  ASSERT_GE(img::AddFormat(record), 0);
  ThumbnailNaming tool;
  ThumbnailNaming engine;
  engine.Masks = EngineImageMasks();
  EXPECT_NE(ThumbnailPath("a.qdoc", tool), "");
  EXPECT_EQ(ThumbnailPath("a.qdc", tool), "");
  EXPECT_EQ(ThumbnailPath("a.qdoc", engine), "");
  EXPECT_EQ(FileTypeOfExtension("qdc"), kFileText);
}

// The thumbnail builds take what the catalogue files as an image, and a file
// a catalogue stored as another type before a format record filed its
// extension as an image.
TEST_F(FormatListingTest, ThumbnailBuildsTakeEveryFileARecordFilesAsAnImage) {
  const struct {
    std::int32_t stored;
    const char* name;
    bool before, after;  // before and after the format is added
  } cases[] = {
      {kFileImage, "C:\\Pics\\a.xyz", true, true}, {kFileOther, "C:\\Pics\\a.ff", false, true},
      {kFileOther, "/srv/a.FF", false, true},        {kFileOther, "C:\\Pics.ff\\a", false, false},
      {kFileText, "a.txt", false, false},            {kFileOther, "a.psd", true, true},
      {kFileOther, "a.jpg", true, true},             {kFileOther, "a.pdf", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildsThumbnailOf(c.stored, c.name), c.before) << c.name;
  ASSERT_GE(img::AddFormat(FarbfeldRecord()), 0);
  for (const auto& c : cases) EXPECT_EQ(BuildsThumbnailOf(c.stored, c.name), c.after) << c.name;
}

TEST_F(FormatListingTest, BuiltInFileTypesOfTheCatalogue) {
  const struct {
    const char* extension;
    std::int32_t type;
  } cases[] = {
      {"jpg", kFileImage}, {"JPEG", kFileImage}, {"tif", kFileImage}, {"fax", kFileImage},
      {"cr2", kFileImage}, {"pdf", kFileText},   {"ps", kFileOther},  {"psd", kFileImage},
      {"txt", kFileText},  {"avi", kFileVideo},  {"wav", kFileSound}, {"xyz", kFileOther},
      {"", kFileOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(FileTypeOfExtension(c.extension), c.type);
  }
}

}  // namespace
}  // namespace catalogue

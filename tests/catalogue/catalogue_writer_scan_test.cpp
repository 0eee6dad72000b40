// The catalogue writer's folder scan: thumbnails of both naming kinds (and a
// build's temporaries) are never rows, a skipped folder is left out whole,
// and the '%' form stores folders below the scanned one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "catalogue/thumbnail_naming.h"
#include "tests/support/temp_dir.h"
#include "catalogue/catalogue_writer.h"

namespace catalogue {
namespace {

namespace fs = std::filesystem;

void Touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << path;
}

std::set<std::string> Names(const CatalogueRows& rows) {
  std::set<std::string> names;
  for (const CatalogueFileRow& f : rows.Files) names.insert(rows.Folders[std::size_t(f.FolderIndex)] + "|" + f.Filename);
  return names;
}

TEST(CatalogueWriterScan, ThumbnailNamesAreNotFiles) {
  struct Case {
    const char* name;
    bool thumbnail;
  } cases[] = {
      {"sunset_thb.jpg", true},
      {"SUNSET_THB.JPG", true},
      {"~x30123456F4321_thb.jpg", true},
      {".lumora-thumb-77-3_thb.jpg", true},
      {"sunset_thb.jpeg", false},
      {"sunset_thb.png", false},
      {"thb.jpg", false},
      {"sunset.jpg", false},
      {"_thb.jpg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsThumbnailName(c.name), c.thumbnail) << c.name;
  // Every name the naming rule gives is one.
  ThumbnailNaming beside;
  EXPECT_TRUE(IsThumbnailName(ThumbnailPath("\\srv\\p\\a b.JPG", beside)));
  ThumbnailNaming common;
  common.UseThumbsFolder = true;
  common.ThumbsFolder = "\\srv\\thumbs";
  const std::string inFolder = ThumbnailPath("\\srv\\p\\a b.png", common);
  EXPECT_TRUE(IsThumbnailName(inFolder.substr(inFolder.rfind('\\') + 1))) << inFolder;
}

TEST(CatalogueWriterScan, ScanAgainAfterAThumbnailBuildKeepsTheFiles) {
  lumora_test::TempDir dir("lumora_scan");
  const std::string pics = dir.Path() + "/pics";
  Touch(pics + "/a.jpg");
  Touch(pics + "/Caf\xC3\xA9 & #1/b 100%.png");
  Touch(pics + "/notes.txt");
  const CatalogueRows before = ScanFolderRows(pics);
  ASSERT_EQ(before.Files.size(), 3u);
  // What a thumbnail build leaves: thumbnails beside the pictures, a common
  // folder's names, a temporary.
  Touch(pics + "/a_thb.jpg");
  Touch(pics + "/Caf\xC3\xA9 & #1/b 100%_thb.jpg");
  Touch(pics + "/Thumbs/~x30123F456_thb.jpg");
  Touch(pics + "/.lumora-thumb-9-1_thb.jpg");
  const CatalogueRows after = ScanFolderRows(pics);
  EXPECT_EQ(Names(after), Names(before));
  EXPECT_EQ(after.Keywords, before.Keywords);
}

TEST(CatalogueWriterScan, SkippedFolderIsLeftOutWhole) {
  lumora_test::TempDir dir("lumora_scan");
  const std::string pics = dir.Path() + "/pics";
  Touch(pics + "/a.jpg");
  Touch(pics + "/catalogue/KRV_File.DAT");
  Touch(pics + "/catalogue/Thumbs/x.jpg");
  Touch(pics + "/catalogue2/c.jpg");
  ScanOptions options;
  options.SkipFolders.push_back(pics + "/./catalogue/");
  const CatalogueRows rows = ScanFolderRows(pics, options);
  std::set<std::string> files;
  for (const CatalogueFileRow& f : rows.Files) files.insert(f.Filename);
  EXPECT_EQ(files, (std::set<std::string>{"a.jpg", "c.jpg"}));
}

TEST(CatalogueWriterScan, WildcardFormStoresFoldersBelowTheScannedOne) {
  lumora_test::TempDir dir("lumora_scan");
  const std::string pics = dir.Path() + "/pics";
  Touch(pics + "/a.jpg");
  Touch(pics + "/2019/Caf\xC3\xA9 \xE2\x82\xAC/b.jpg");
  ScanOptions options;
  options.StoreWildcard = true;
  // The same with a trailing separator and a step through the parent.
  for (const std::string& root : {pics, pics + "/", dir.Path() + "/pics/../pics"}) {
    const CatalogueRows rows = ScanFolderRows(root, options);
    EXPECT_EQ(Names(rows), (std::set<std::string>{"%|a.jpg", "%\\2019\\Caf\xE9 \x80|b.jpg"})) << root;
  }
}

// The description is the name as the visitor reads it: every character
// Windows-1252 can spell is kept, so that a text search for what the page
// shows finds it.
TEST(CatalogueWriterScan, DescriptionKeepsEveryCharacterWindows1252Spells) {
  struct Case {
    const char* name;  // on disk, UTF-8 unless said
    const char* description;  // Windows-1252
  } cases[] = {
      {"price \xE2\x82\xAC" "100 tag", "price \x80" "100 tag"},
      {"ham & eggs", "ham & eggs"},
      {"it's", "it's"},
      {"plus+size", "plus+size"},
      {"#tag", "#tag"},
      {"50%", "50%"},
      {"snake_case-and.dots (1) [x] {y} @~!$^=;,`", "snake_case-and.dots (1) [x] {y} @~!$^=;,`"},
      {"\xC2\xA9 \xC2\xBD \xC3\x97 \xC3\xB7 \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x93",
       "\xA9 \xBD \xD7 \xF7 \x93q\x94 \x96"},
      // What it cannot spell, and control characters, part words like blanks.
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 smile", "caf\xE9 smile"},
      {"\xE6\x97\xA5\xE6\x9C\xAC" "photo", "photo"},
      {"tab\there\nline", "tab here line"},
      {"  many   blanks  ", "many blanks"},
      // A name that is no UTF-8 is its own Windows-1252 bytes.
      {"caf\xE9 \x80" "5", "caf\xE9 \x80" "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescriptionOfName(c.name), c.description) << c.name;

  // The scan stores it, and the keywords are still the name's words.
  lumora_test::TempDir dir("lumora_scan");
  Touch(dir.Path() + "/pics/ham & eggs #2 50%.jpg");
  const CatalogueRows rows = ScanFolderRows(dir.Path() + "/pics");
  ASSERT_EQ(rows.Files.size(), 1u);
  EXPECT_EQ(rows.Files[0].Description, "ham & eggs #2 50%");
  EXPECT_EQ(rows.Keywords, (std::vector<std::string>{"ham", "eggs"}));
}

}  // namespace
}  // namespace catalogue

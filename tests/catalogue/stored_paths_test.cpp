/*
 * Checks how stored catalogue paths are turned into usable ones, and spot-checks the genre and
 * Exif tables. Most cases compare plain strings. The last test works on real files in a temporary
 * folder and changes the drive mapping, so it has to put that mapping back before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalogue/media_tables.h"
#include "catalogue/stored_paths.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

// A value of one letter gains a colon, and separators are not doubled where the parts meet:
// "%\Pics" with "E:\CD\" gives "E:\CD\Pics". An empty value leaves the path unexpanded.
TEST(StoredPaths, ExpandWildcard) {
  struct Case {
    const char* path;
    const char* value;
    const char* expected;
  } cases[] = {
      {"%\\Pics\\a.jpg", "D", "D:\\Pics\\a.jpg"},
      {"%:\\Pics", "D:", "D:\\Pics"},
      {"%:\\Pics", "E:\\CD", "E:\\CD\\Pics"},
      {"%\\Pics", "E:\\CD\\", "E:\\CD\\Pics"},
      {"%", "D", "D:"},
      {"%:", "D:\\", "D:\\"},
      {"%pics/a.jpg", "http://host/", "http://host/pics/a.jpg"},
      {"%\\100%.jpg", "D:", "D:\\100%.jpg"},  // only the leading '%'
      {"C:\\x", "D", "C:\\x"},
      {"%\\x", "", "%\\x"},
      {"", "D", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandWildcard(c.path, c.value), c.expected) << c.path << " / " << c.value;
}

TEST(StoredPaths, VolumeNamesAndTrailingSlashes) {
  EXPECT_EQ(RemoveVolumeName("!Vol1!C:\\x"), "C:\\x");
  // Without a closing '!' only the leading mark goes.
  EXPECT_EQ(RemoveVolumeName("!Vol1"), "Vol1");
  EXPECT_EQ(RemoveVolumeName("C:\\x!y!"), "C:\\x!y!");
  EXPECT_EQ(RemoveTrailingSlash(" C:\\x\\ "), "C:\\x");
  EXPECT_EQ(RemoveTrailingSlash("/"), "");
  // One slash is removed per call, not the whole run.
  EXPECT_EQ(RemoveTrailingSlash("a//"), "a/");
}

TEST(MediaTables, GenresAndExifItems) {
  EXPECT_EQ(Id3Genres().front(), "Blues");
  EXPECT_EQ(Id3Genres()[79], "Hard Rock");
  EXPECT_EQ(Id3Genres().back(), "Synthpop");
  EXPECT_EQ(Id3GenreNumber("Jazz"), 8);
  // The lookup is case-sensitive, and -1 means not found.
  EXPECT_EQ(Id3GenreNumber("jazz"), -1);
  for (const EXIF_Item& item : ExifItems()) {
    EXPECT_FALSE(item.Name.empty());
    EXPECT_TRUE(item.Flag == 0 || item.Flag == 1);
  }
}

TEST(StoredPaths, FileSystemPathKeepsTheStoredTextAndFindsOtherCase) {
  lumora_test::TempDir dir("lumora_stored");
  std::filesystem::create_directories(dir.Path() + "/Photos/Beach");
  std::ofstream(dir.Path() + "/Photos/Beach/Sunset.JPG") << "x";
  const std::string previous = plat::DriveRoot('Q');
  plat::SetDriveRoot('Q', dir.Path());
  const std::string stored = "Q:\\photos\\BEACH\\sunset.jpg";
  // EXPECT rather than ASSERT lets a failing test still reach the line that restores the drive.
  EXPECT_EQ(StoredPathToFileSystem(stored), dir.Path() + "/Photos/Beach/Sunset.JPG");
  // A path that is already a file-system path maps to itself.
  EXPECT_EQ(StoredPathToFileSystem(dir.Path() + "/Photos/Beach/Sunset.JPG"), dir.Path() + "/Photos/Beach/Sunset.JPG");
  plat::SetDriveRoot('Q', previous);
}

}  // namespace
}  // namespace catalogue

// Shared text helpers: ASCII-only case folding (checked against Python's
// bytes.upper/lower, which fold exactly a-z and A-Z), trimming, replacing and
// file-name parts of Windows path text.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/python_oracle.h"

namespace {

TEST(AsciiCase, FoldsOnlyAsciiLettersAsPythonBytesDo) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  const std::string oracle = lumora_test::RunPython(
      "import sys\ndata = sys.stdin.buffer.read()\nsys.stdout.buffer.write(data.upper() + b'|' + data.lower())\n",
      all);
  ASSERT_EQ(oracle.size(), 2 * all.size() + 1);
  EXPECT_EQ(base::AsciiUpperCase(all), oracle.substr(0, all.size()));
  EXPECT_EQ(base::AsciiLowerCase(all), oracle.substr(all.size() + 1));
  EXPECT_TRUE(base::SameTextIgnoringCase("KRV_File.dat", "krv_FILE.DAT"));
  EXPECT_FALSE(base::SameTextIgnoringCase("\xC9t\xE9", "\xE9T\xC9"));  // 1252 letters stay apart
  EXPECT_FALSE(base::SameTextIgnoringCase("abc", "abcd"));
}

TEST(TextHelpers, TrimAndReplace) {
  EXPECT_EQ(base::TrimSpaceAndControls("\t\r\n  a b \x01 "), "a b");
  EXPECT_EQ(base::TrimSpaceAndControls(" \x1F "), "");
  struct Case {
    const char* sub;
    const char* replacement;
    const char* text;
    bool ignoreCase;
    const char* result;
  } const cases[] = {
      {"%", "C:\\Photos", "%\\a.jpg", false, "C:\\Photos\\a.jpg"},
      {"aa", "a", "aaaa", false, "aa"},   // replaced text is not scanned again
      {"ab", "x", "AbaBab", true, "xxx"},
      {"ab", "x", "AbaBab", false, "AbaBx"},
      {"", "x", "text", false, "text"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(base::ReplaceAllOccurrences(c.sub, c.replacement, c.text, c.ignoreCase), c.result) << c.text;
}

TEST(FileNames, PartsOfWindowsPaths) {
  struct Case {
    const char* path;
    const char* extension;
    const char* name;
  } const cases[] = {
      {"C:\\Photos\\Holiday.2004.JPG", "", "Holiday.2004"},
      {"C:\\Photos\\Holiday.JPG", ".jpg", "Holiday"},
      {"C:\\Photos\\Holiday.JPG", "DAT", "Holiday.JPG"},
      {"/srv/thumbs/a.b/c", "", "c"},
      {"D:readme", "", "readme"},
      {"C:\\dir.ext\\", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FileNameWithoutExtension(c.path, c.extension), c.name) << c.path;
  EXPECT_EQ(base::StripFileExtension("dir.ext\\name", ""), "dir.ext\\name");
  EXPECT_EQ(base::AddTrailingSeparator(" C:\\Photos "), "C:\\Photos\\");
  EXPECT_EQ(base::AddTrailingSeparator("/srv/thumbs", '/'), "/srv/thumbs/");
  EXPECT_EQ(base::AddTrailingSeparator("/srv/thumbs/"), "/srv/thumbs/");
  EXPECT_EQ(base::AddTrailingSeparator("  "), "");
}

}  // namespace

/*
 * Checks the search engine's small text and path helpers with pairs of input and expected result.
 * They percent-encode text, trim or turn slashes, put a value in place of a leading % in a path,
 * and tell whether a directory exists.
 */
#include "search-engine/engine_routines.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// The ampersand is encoded only when the flag asks for it. Bytes above ASCII are encoded as
// stored, so E9 gives %E9 with no UTF-8 step.
TEST(EngineRoutines, URLEncode) {
  struct Case {
    std::string text;
    bool ampersand;
    std::string expected;
  };
  const Case cases[] = {
      {"a b&c", false, "a%20b&c"},
      {"a b&c", true, "a%20b%26c"},
      {"x<y>", false, "x%3Cy%3E"},
      {"", false, ""},
      {"4,9", false, "4,9"},
      {"#%*+", false, "%23%25%2A%2B"},
      {"tab\there\r\n", false, "tab%09here%0D%0A"},
      {"caf\xE9\xFF", false, "caf%E9%FF"},
      {"a=b?c/d'\"", false, "a=b?c/d'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(search::URLEncode(c.text, c.ampersand), c.expected) << c.text;
}

TEST(EngineRoutines, PathTexts) {
  EXPECT_EQ(search::RemoveTrailingSlash(" C:\\x\\ "), "C:\\x");
  EXPECT_EQ(search::RemoveTrailingSlash("/"), "");
  EXPECT_EQ(search::RemoveTrailingSlash("C:\\x\\\\"), "C:\\x\\");
  EXPECT_EQ(search::RemoveTrailingSlash("C:\\x"), "C:\\x");
  EXPECT_EQ(search::SlashesToBackslashes("../DB/"), "..\\DB\\");
}

// The join never doubles a colon or backslash: "%:\Pics" with "D:" gives "D:\Pics". A bare letter
// gains a colon, "." does not, and an empty value leaves the % standing.
TEST(EngineRoutines, ExpandWildcard) {
  struct Case {
    const char* path;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"%\\Pics\\a.jpg", "D", "D:\\Pics\\a.jpg"},
      {"%:\\Pics", "D:", "D:\\Pics"},
      {"%:\\Pics", "E:\\CD", "E:\\CD\\Pics"},
      {"%\\Pics", "E:\\CD\\", "E:\\CD\\Pics"},
      {"%", "D", "D:"},
      {"%:", "D:\\", "D:\\"},
      {"%:\\x", "D", "D:\\x"},
      {"%a.jpg", "http://host/pics/", "http://host/pics/a.jpg"},
      {"%\\x", ".", ".\\x"},
      {"C:\\Pics", "D", "C:\\Pics"},
      {"", "D", ""},
      {"%\\Pics", "", "%\\Pics"},
  };
  for (const Case& c : cases) EXPECT_EQ(search::ExpandWildcard(c.path, c.value), c.expected) << c.path << " " << c.value;
}

TEST(EngineRoutines, DirectoryExistsQuiet) {
  lumora_test::TempDir dir("lumora_se");
  EXPECT_TRUE(search::DirectoryExistsQuiet(dir.Path()));
  EXPECT_FALSE(search::DirectoryExistsQuiet(dir.File("missing")));
  EXPECT_FALSE(search::DirectoryExistsQuiet(""));
}

}  // namespace

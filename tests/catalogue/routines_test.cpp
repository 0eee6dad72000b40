/*
 * Pins down the small text, path and file helpers by their results on edge inputs. The text and
 * path tests are plain calls compared with literals or with tables of cases, where the trace names
 * the failing input. The file tests work in a temporary folder held by a fixture and look at the
 * disk itself, through std::filesystem and stat, as well as at return values. Folder creation gets
 * its dialogs as callbacks, so the test can play the user and count what was asked.
 */
#include "catalogue/routines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/text_routines.h"
#include "tests/support/temp_dir.h"

namespace catalogue {
namespace {

TEST(RoutinesStrings, SmallRoutines) {
  EXPECT_EQ(CutLeft("abc", 0), "abc");
  // A negative count leaves the text whole in both CutLeft and KeepLeft. For KeepLeft, -1 and 0
  // are therefore opposites: everything against nothing.
  EXPECT_EQ(CutLeft("abc", -3), "abc");
  EXPECT_EQ(CutLeft("abc", 1), "bc");
  EXPECT_EQ(CutLeft("abc", 5), "");
  EXPECT_EQ(KeepLeft("abc", 5), "abc");
  EXPECT_EQ(KeepLeft("abc", -1), "abc");
  EXPECT_EQ(KeepLeft("abc", 2), "ab");
  EXPECT_EQ(KeepLeft("abc", 0), "");
  EXPECT_EQ(IntMax(-3, 2), 2);
  EXPECT_EQ(IfThenInt(false, 1, 2), 2);

  EXPECT_EQ(BoolToText(true), "True");
  EXPECT_EQ(BoolToText(false), "False");
  // The second argument is the answer for text that is neither word. Case is ignored but blanks
  // are not trimmed, so " TRUE" falls back to false.
  EXPECT_TRUE(TextToBool("true", false));
  EXPECT_FALSE(TextToBool("fAlSe", true));
  EXPECT_TRUE(TextToBool("yes", true));
  EXPECT_FALSE(TextToBool("", false));
  EXPECT_FALSE(TextToBool(" TRUE", false));

  EXPECT_TRUE(IsInCommaList("b", "a,b,c"));
  EXPECT_TRUE(IsInCommaList("a", "a"));
  // Items are compared exactly: the second item here is " b", with its blank.
  EXPECT_FALSE(IsInCommaList("b", "a, b,c"));
  EXPECT_FALSE(IsInCommaList("B", "a,b,c"));

  // The last argument asks for a case-sensitive match; with false, both X and x are replaced.
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "--", false), "a--b--c");
  EXPECT_EQ(ReplaceAllText("aXbxc", "x", "--", true), "aXb--c");
  EXPECT_EQ(ReplaceAllText("aaa", "a", "aa", true), "aaaaaa");  // no rescan
  EXPECT_EQ(ReplaceAllText("abc", "", "z", true), "abc");
  EXPECT_EQ(ReplaceAllText("xAx", "a", "a", false), "xax");  // the replacement's own case
  EXPECT_EQ(ReplaceAllText("\xe9\xc9", "\xe9", "e", false), "e\xc9");  // ASCII letters only fold
  EXPECT_EQ(ReplaceChar("a\\b\\c", '\\', "/"), "a/b/c");
  EXPECT_EQ(ReplaceChar("a\\b", '\\', "\\\\"), "a\\\\b");  // would never end if rescanned
  EXPECT_EQ(ReplaceChar("", 'x', "y"), "");
}

// Leading blanks pass and trailing ones fail. Hex may start with $, 0x or x and fills all 32 bits,
// so $FFFFFFFF is -1, while decimal 2147483648 is out of range and fails.
TEST(RoutinesStrings, IntegerConversion) {
  struct Case {
    const char* text;
    bool converts;
    std::int32_t value;
  } cases[] = {
      {"12", true, 12},           {"1.5", false, 0},       {"-12345", true, -12345},
      {" 7", true, 7},            {"7 ", false, 0},        {"", false, 0},
      {"+5", true, 5},            {"$1F", true, 31},       {"0x1f", true, 31},
      {"x10", true, 16},          {"$FFFFFFFF", true, -1}, {"2147483647", true, 2147483647},
      {"2147483648", false, 0},   {"-2147483648", true, INT32_MIN},
      {"99999999999999999999", false, 0}, {"-", false, 0}, {"$", false, 0},
      {"All", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t value = 0;
    EXPECT_EQ(TryStrToInt(c.text, value), c.converts);
    // The value is compared only after a conversion that worked; the 0 in the failing rows is a
    // filler.
    if (c.converts) {
      EXPECT_EQ(value, c.value);
    }
    EXPECT_EQ(StrToIntDef(c.text, 42), c.converts ? c.value : 42);
  }
  EXPECT_TRUE(IsIntegerText("12"));
  EXPECT_FALSE(IsIntegerText("1.5"));
  // Stricter than TryStrToInt, which accepts this same text: a minus sign is refused here, so one
  // cannot stand in for the other.
  EXPECT_FALSE(IsIntegerText("-12345"));
}

// Quotes are stripped but do not group: "x y" in quotes still splits at the blank. Empty text
// gives no items even with keep_empty, whereas a leading separator then gives an empty first item.
TEST(RoutinesStrings, SplitToList) {
  struct Case {
    const char* text;
    const char* separator;
    bool keep_empty;
    bool strip_quotes;
    std::vector<std::string> items;
  } cases[] = {
      {"a\\b\\c", "\\", false, false, {"a", "b", "c"}},
      {"a\\\\b", "\\", false, false, {"a", "b"}},
      {"a\\\\b", "\\", true, false, {"a", "", "b"}},
      {"\\", "\\", false, false, {}},
      {"", "\\", true, false, {}},
      {"a\\b\\", "\\", false, false, {"a", "b"}},
      {" one  two\t", " ", false, false, {"one", "two"}},
      {"\"x y\" \"z\"", " ", false, true, {"x", "y", "z"}},
      {"\"quoted\"", " ", false, true, {"quoted"}},
      {"\"quoted\"", " ", false, false, {"\"quoted\""}},
      {"\\a", "\\", true, false, {"", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry shows that the list is replaced, not appended to.
    std::vector<std::string> list = {"stale"};
    SplitToList(list, c.text, c.separator, c.keep_empty, c.strip_quotes);
    EXPECT_EQ(list, c.items);
  }
}

TEST(RoutinesPaths, SlashAndRelativePaths) {
  EXPECT_EQ(AddSlash("  C:\\x  "), "C:\\x\\");
  EXPECT_EQ(AddSlash("x/"), "x/");
  // Empty text stays empty; a slash added here would turn "no folder" into the root folder.
  EXPECT_EQ(AddSlash(""), "");
  EXPECT_EQ(AddSlash("C:\\x\\"), "C:\\x\\");

  // The root loses its trailing slash even when the path lies elsewhere. In the first row it
  // becomes D:\Pictures, matches regardless of case, and "%" takes its place before \2003\a.jpg. A
  // root of "\" shrinks to nothing and then matches nothing.
  struct Case {
    const char* path;
    const char* root;
    const char* result;
    const char* root_after;
  } cases[] = {
      {"d:\\pictures\\2003\\a.jpg", "D:\\Pictures\\", "%\\2003\\a.jpg", "D:\\Pictures"},
      {"D:\\x", "D", "%\\x", "D"},
      {"E:\\a", "D:\\", "E:\\a", "D:"},
      {"E:\\a", "", "E:\\a", ""},
      {"E:\\a", "\\", "E:\\a", ""},
      {"/srv/pics/a.jpg", "/srv/pics/", "%/a.jpg", "/srv/pics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A fresh copy for each row, because MakeRelative changes the root it is given.
    std::string root = c.root;
    EXPECT_EQ(MakeRelative(c.path, root), c.result);
    EXPECT_EQ(root, c.root_after);
  }

  // Only the last dot starts the extension, dots in folder names do not count, and a drive colon
  // ends the folder part just as a slash does.
  EXPECT_EQ(FileNameNoExt("C:\\Pics\\holiday.2003.jpg"), "holiday.2003");
  EXPECT_EQ(FileNameNoExt("C:\\Pics.d\\readme"), "readme");
  EXPECT_EQ(FileNameNoExt("C:a.b"), "a");
}

class RoutinesFiles : public ::testing::Test {
 protected:
  lumora_test::TempDir temp_{"lumora_routines"};
  // Must stay below temp_: members are initialised in declaration order, and this one reads temp_.
  const std::string folder_ = temp_.Path();
};

TEST_F(RoutinesFiles, EnsureFolderAsksAndReports) {
  int questions = 0;
  int warnings = 0;
  bool answer = true;
  std::string last_warning;
  FolderDialogs dialogs;
  // Captures by reference, so changing answer between calls changes the next reply.
  dialogs.AskOkCancel = [&](const std::string& message) {
    ++questions;
    EXPECT_NE(message.find("does not exist.  Would you like to create it?"), std::string::npos);
    return answer;
  };
  dialogs.Warn = [&](const std::string& message) {
    ++warnings;
    last_warning = message;
  };

  // A drive root is turned down silently, even with both asking and warning switched on.
  EXPECT_FALSE(EnsureFolder("C:\\", true, true, dialogs));
  EXPECT_EQ(questions + warnings, 0);

  const std::string deep = folder_ + "/a/b/c";
  answer = false;
  EXPECT_FALSE(EnsureFolder(deep, true, true, dialogs));
  EXPECT_FALSE(std::filesystem::exists(deep));
  answer = true;
  EXPECT_TRUE(EnsureFolder(deep, true, true, dialogs));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // One question per call, not one per missing level: a, b and c were all created after a single
  // yes.
  EXPECT_EQ(questions, 2);
  EXPECT_TRUE(EnsureFolder(deep, false, false));  // already there

  // Windows text is mapped: separators and case-insensitive components.
  EXPECT_TRUE(EnsureFolder(folder_ + "\\A\\b\\new", false, false));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ + "/a/b/new"));

  // A plain file in the middle of the path makes creation fail whatever rights the test runs with.
  std::ofstream(folder_ + "/file") << "x";
  EXPECT_FALSE(EnsureFolder(folder_ + "/file/sub", false, false, dialogs));
  EXPECT_EQ(warnings, 0);
  EXPECT_FALSE(EnsureFolder(folder_ + "/file/sub", false, true, dialogs));
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(last_warning, "An error was encountered whilst trying to create the folder, " + folder_ + "/file/sub.");
}

TEST_F(RoutinesFiles, FileDatesAndExistence) {
  const std::string file = folder_ + "/Photo.JPG";
  std::ofstream(file) << "x";
  EXPECT_TRUE(FileExistsQuiet(file));
  EXPECT_TRUE(FileExistsQuiet(folder_ + "\\photo.jpg"));
  EXPECT_FALSE(FileExistsQuiet(folder_));
  EXPECT_FALSE(FileExistsQuiet(""));

  // 15 June 2003, 12:34:56 local time.
  const double when = ldb::DayNumberFromCivil(2003, 6, 15) + (12 * 3600 + 34 * 60 + 56) / 86400.0;
  // The time of day is 45296 of 86400 seconds, about 0.524 of a day.
  ASSERT_TRUE(SetFileDateTime(file, when));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  std::tm local{};
  ::localtime_r(&info.st_mtime, &local);
  EXPECT_EQ(local.tm_year + 1900, 2003);
  EXPECT_EQ(local.tm_mon + 1, 6);
  EXPECT_EQ(local.tm_mday, 15);
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_min, 34);
  EXPECT_EQ(local.tm_sec, 56);  // DOS keeps even seconds

  EXPECT_TRUE(SetFileDateTime(file, 0.0));  // nothing to do
  // Read again, to show that a zero date reports success and leaves the earlier time in place.
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  ::localtime_r(&info.st_mtime, &local);
  EXPECT_EQ(local.tm_year + 1900, 2003);

  EXPECT_FALSE(SetFileDateTime(file, ldb::DayNumberFromCivil(1975, 1, 1)));  // no DOS form
  EXPECT_FALSE(SetFileDateTime(folder_ + "/missing.jpg", when));
  // Unlike SetFileDateTime, this returns a code rather than a bool, and -1 stands for the missing
  // file.
  EXPECT_EQ(SetFileDate(folder_ + "/missing.jpg", DateTimeToDosDateTime(when)), -1);
  EXPECT_NE(SetFileDate(file, 0x00000000), 0);  // month 0 is no date
  EXPECT_EQ(GetTempDir().back(), '/');
}

}  // namespace
}  // namespace catalogue

/*
 * Checks the engine's calendar, search, trimming, path, counter and file-name routines, mostly by
 * running small tables of inputs against literal results. The calendar part walks a day table
 * printed by Python, so the expected values come from a second implementation. Texts and paths
 * follow the engine's own conventions: positions count from 1, 0 means not found, and paths use
 * backslashes even where the disk does not. The unique-name tests create real files in the
 * temporary folder held by their fixture.
 */
#include "engine/services/text_routines.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/python_oracle.h"

namespace ldb {
namespace {

// Every day from 1900 to 2100 against Python's calendar: day number (days
// since 1899-12-30), civil date, ISO week, ISO weekday and day of the year.
TEST(TextRoutinesDates, AgreeWithPythonForEveryDayOf1900To2100) {
  // Prints one row of seven integers per day. z is Python's ordinal of 1899-12-30, so the first
  // row, 1900-01-01, has the serial 2.
  const std::string table = lumora_test::RunPython(
      "import datetime as d\n"
      "z = d.date(1899, 12, 30).toordinal()\n"
      "day = d.date(1900, 1, 1)\n"
      "out = []\n"
      "while day.year <= 2100:\n"
      "    out.append(\"%d %d %d %d %d %d %d\" % (day.toordinal() - z, day.year, day.month, day.day,\n"
      "               day.isocalendar()[1], day.isoweekday(), day.timetuple().tm_yday))\n"
      "    day += d.timedelta(days=1)\n"
      "print(\"\\n\".join(out))\n");
  std::istringstream rows(table);
  int serial, year, month, day, week, weekday, yday;
  int checked = 0;
  int failures = 0;
  // Reading stops at the end of the text or at the first thing that is not a number. A cut or
  // broken table therefore ends the loop early and shows up in the row count below.
  while (rows >> serial >> year >> month >> day >> week >> weekday >> yday) {
    ++checked;
    int y = 0, m = 0, dd = 0;
    CivilFromDayNumber(serial, y, m, dd);
    // A time of day in the fraction must not move the date.
    const double noon = serial + 0.5;
    // Both directions are compared: the date must encode to the serial and the serial must decode
    // to the date.
    const bool ok = DayNumberFromCivil(year, month, day) == serial && y == year && m == month &&
                    dd == day && IsoWeekOfYear(serial) == week && IsoWeekOfYear(noon) == week &&
                    IsoDayOfWeek(noon) == weekday && DayOfYear(noon) == yday;
    // The counter goes up for each bad day, but only the first ten are written out, so one broken
    // rule does not flood the log.
    if (!ok && ++failures <= 10) {
      ADD_FAILURE() << year << "-" << month << "-" << day << " serial " << serial << ": week "
                    << IsoWeekOfYear(serial) << " vs " << week << ", weekday " << IsoDayOfWeek(serial)
                    << " vs " << weekday << ", yday " << DayOfYear(serial) << " vs " << yday;
    }
  }
  // 201 * 365 = 73365, plus 49 leap days: 1904 to 2096 in steps of four. 1900 and 2100 are not
  // leap years.
  EXPECT_EQ(checked, 73414);  // 201 years of days
  EXPECT_EQ(failures, 0);
}

TEST(TextRoutinesDates, NamedDaysAndOutOfRangeValues) {
  // An ISO week belongs to the year that holds its Thursday. Saturday 2005-01-01 is thus still in
  // week 53 of 2004, and Wednesday 2008-12-31 is already in week 1 of 2009.
  EXPECT_EQ(IsoWeekOfYear(DayNumberFromCivil(2005, 1, 1)), 53);
  EXPECT_EQ(IsoWeekOfYear(DayNumberFromCivil(2005, 1, 3)), 1);
  EXPECT_EQ(IsoWeekOfYear(DayNumberFromCivil(2008, 12, 31)), 1);
  EXPECT_EQ(IsoWeekOfYear(DayNumberFromCivil(2009, 12, 28)), 53);
  EXPECT_EQ(IsoDayOfWeek(DayNumberFromCivil(2004, 12, 26)), 7);
  EXPECT_EQ(DayOfYear(DayNumberFromCivil(2004, 12, 31)), 366);
  // The result is the Monday of week 1, which can lie in the calendar year before the one asked
  // for.
  EXPECT_EQ(StartOfIsoYear(2009), DayNumberFromCivil(2008, 12, 29));
  EXPECT_EQ(StartOfIsoYear(2010), DayNumberFromCivil(2010, 1, 4));
  // A time alone lies on 1899-12-30, a Saturday.
  EXPECT_EQ(IsoDayOfWeek(0.75), 6);
  // 1899 has 365 days, so December 30 is day 364.
  EXPECT_EQ(DayOfYear(0.75), 364);
  // Garbage numbers give some day of the run time's range, never a crash.
  for (double bad : {1e300, -1e300, std::nan(""), 1e10}) {
    // Which week comes out is left open; only the range is checked. NaN and 1e300 fit no integer
    // type, and 1e10 does not fit 32 bits, so a plain cast of them would be undefined or out of
    // range.
    const int week = IsoWeekOfYear(bad);
    EXPECT_GE(week, 1);
    EXPECT_LE(week, 53);
  }
}

TEST(TextRoutinesTexts, SearchAndReplaceExamples) {
  // Matches do not overlap when counted: "aa" is in "aaaa" twice, not three times. An empty search
  // text is found nowhere, so all three results are 0.
  struct Case {
    const char* sub;
    const char* text;
    int position;
    int count;
    int last;
  } cases[] = {
      {"b", "abc", 2, 1, 2},  {"aa", "aaaa", 1, 2, 3}, {"x", "", 0, 0, 0},
      {"", "abc", 0, 0, 0},   {"abc", "ab", 0, 0, 0},  {"ab", "abxab", 1, 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " in " + c.text);
    EXPECT_EQ(TextPosition(c.sub, c.text), c.position);
    EXPECT_EQ(CountOccurrences(c.sub, c.text), c.count);
    EXPECT_EQ(LastPosition(c.sub, c.text), c.last);
  }

  // The search goes on behind the inserted text. Replacing "a" by "aa" in "aba" gives "aabaa" and
  // does not find its own output again; "aaaaa" is taken in pairs from the left, which leaves one
  // "a" over.
  struct Replace {
    const char* sub;
    const char* replacement;
    const char* text;
    const char* expected;
  } replaces[] = {
      {"a", "aa", "aba", "aabaa"},  {"aa", "b", "aaaaa", "bba"}, {"x", "y", "abc", "abc"},
      {"ab", "ab", "abab", "abab"}, {"", "z", "abc", "abc"},     {"abc", "", "abcabc", ""},
  };
  for (const Replace& r : replaces) {
    SCOPED_TRACE(std::string(r.sub) + " -> " + r.replacement + " in " + r.text);
    EXPECT_EQ(ReplaceAllOccurrences(r.sub, r.replacement, r.text), r.expected);
    // The length routine must agree with the real replacement: for "aba" it is 3 + 2 * (2 - 1) =
    // 5.
    EXPECT_EQ(ReplacedTextLength(r.sub, r.replacement, r.text), std::string(r.expected).size());
  }
}

TEST(TextRoutinesTexts, LikeInLanguageZero) {
  // '%' stands for any run of characters, also an empty one, and '_' for exactly one. Case counts
  // here. A backslash is an ordinary character and no escape, so "%\%" does not match "ab%".
  struct Case {
    const char* value;
    const char* pattern;
    bool match;
  } cases[] = {
      {"ABC", "A_C", true},    {"ABC", "%C", true},      {"ABC", "A%", true},
      {"ABC", "%", true},      {"abc", "A%", false},     {"", "%", true},
      {"AXBXC", "%X%C", true}, {"ABC", "ABC", true},     {"ABC", "AB", false},
      {"AB", "ABC", false},    {"ABC", "A_", false},     {"A", "%B", false},
      {"", "_", false},        {"", "", true},           {"A", "", false},
      {"XAXB", "%A%B", true},  {"AAB", "%AB", true},     {"ABAB", "%AB%AB", true},
      {"ABAC", "%AB%AB", false}, {"_%", "_%", true},     {"ab%", "%\\%", false},
      // A rest of several '%' matches as one '%' does.
      {"ABC", "ABC%%", true},  {"", "%%", true},         {"ABCD", "AB%%", true},
      {"ABXC", "A%%C", true},  {"ABC", "ABC%%D", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchLikePattern(0, 0, c.value, c.pattern), c.match)
        << "'" << c.value << "' LIKE '" << c.pattern << "'";
  }
  // Long inputs stay fast: the single restart point is quadratic at worst.
  const std::string value(4000, 'A');
  // The value holds no 'B', so each attempt fails. Trying all placements of the three 'A's would
  // take more than ten billion steps.
  EXPECT_FALSE(MatchLikePattern(0, 0, value, "%A%A%A%B"));
}

TEST(TextRoutinesTexts, LikeWithALanguageComparesCharactersByLocale) {
  // The texts are single-byte: \xC9 and \xE9 are the capital and the small e with an acute accent.
  constexpr std::uint16_t kFrench = 1036;
  // Accents do not count in a language compare, case does.
  EXPECT_TRUE(MatchLikePattern(kFrench, 0, "\xC9t\xE9", "Ete"));
  EXPECT_TRUE(MatchLikePattern(kFrench, 0, "\xC9t\xE9", "E%"));
  EXPECT_FALSE(MatchLikePattern(kFrench, 0, "\xC9t\xE9", "e%"));
  // The accented e matches the plain one in the middle of a pattern too, and the two '%' at the
  // end match the empty rest.
  EXPECT_TRUE(MatchLikePattern(kFrench, 0, "caf\xE9", "%fe%%"));
  // Without a language the same pair differs, because the bytes themselves are compared.
  EXPECT_FALSE(MatchLikePattern(0, 0, "\xC9t\xE9", "Ete"));
}

TEST(TextRoutinesTexts, TrimsQuotesAndSplits) {
  struct Trim {
    const char* text;
    const char* leading;
    const char* trailing;
    const char* both;
  } trims[] = {{"xxaxx", "axx", "xxa", "a"}, {"xxx", "", "", ""}, {"", "", "", ""}, {"axa", "axa", "axa", "axa"}};
  for (const Trim& t : trims) {
    // The trim routines change their argument in place, so each one gets its own copy.
    std::string a = t.text, b = t.text, c = t.text;
    TrimLeadingChar(a, 'x');
    TrimTrailingChar(b, 'x');
    TrimChar(c, 'x');
    EXPECT_EQ(a, t.leading) << t.text;
    EXPECT_EQ(b, t.trailing) << t.text;
    EXPECT_EQ(c, t.both) << t.text;
  }

  // The first argument selects which doubled quotes are halved: a single or a double quote means
  // that kind only, another character such as 'x' means both kinds. Pairs are taken from the left
  // and the result is not reduced again, so four quotes become two, not one.
  EXPECT_EQ(UndoubleQuotes('\'', "it''s"), "it's");
  EXPECT_EQ(UndoubleQuotes('\'', "''''"), "''");
  EXPECT_EQ(UndoubleQuotes('\'', "a\"\"b''c"), "a\"\"b'c");
  EXPECT_EQ(UndoubleQuotes('"', "a\"\"b''c"), "a\"b''c");
  EXPECT_EQ(UndoubleQuotes('x', "a\"\"b''c"), "a\"b'c");
  EXPECT_EQ(UndoubleQuotes('x', "'\""), "'\"");

  EXPECT_EQ(StripLineBreaks("a\r\nb\nc\r"), "abc");

  std::string rest = "one,two,three";
  std::string head;
  // The text before the first separator moves to head, the separator is dropped and the remainder
  // stays in rest. Without a separator everything moves and rest becomes empty, so a loop can run
  // until rest is empty.
  SplitAtSeparator(rest, ",", head);
  EXPECT_EQ(head, "one");
  EXPECT_EQ(rest, "two,three");
  rest = "alone";
  SplitAtSeparator(rest, ",", head);
  EXPECT_EQ(head, "alone");
  EXPECT_EQ(rest, "");

  EXPECT_EQ(LeftPad("7", 3, '0'), "007");
  // A text already longer than the width comes back whole; padding never cuts.
  EXPECT_EQ(LeftPad("1234", 3, '0'), "1234");
  EXPECT_EQ(LeftCopy("abcdef", 2), "ab");
  EXPECT_EQ(RightCopy("abcdef", 2), "ef");
  EXPECT_EQ(RightCopy("ab", 5), "ab");
}

TEST(TextRoutinesPaths, SeparatorsAndExtensions) {
  EXPECT_EQ(NormalizePathSeparators("C:/a/b"), "C:\\a\\b");
  // Blanks around the path go first. The strip routines then take off one backslash at most, and
  // adding does nothing if a separator is already there. An empty or blank path stays empty, since
  // a lone backslash would mean the root. A '/' at the end is not stripped, but it does count as a
  // separator when adding.
  struct Sep {
    const char* path;
    const char* add;
    const char* strip_trailing;
    const char* strip_leading;
  } seps[] = {
      {"  C:\\TMP  ", "C:\\TMP\\", "C:\\TMP", "C:\\TMP"},
      {"C:\\TMP\\\\", "C:\\TMP\\\\", "C:\\TMP\\", "C:\\TMP\\\\"},
      {"\\\\srv\\x", "\\\\srv\\x\\", "\\\\srv\\x", "\\srv\\x"},
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"/tmp/", "/tmp/", "/tmp/", "/tmp/"},
  };
  for (const Sep& s : seps) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(AddTrailingSeparator(s.path), s.add);
    EXPECT_EQ(StripTrailingSeparator(s.path), s.strip_trailing);
    EXPECT_EQ(StripLeadingSeparator(s.path), s.strip_leading);
  }
  // The plural forms remove the whole run at their end of the path; separators inside stay.
  EXPECT_EQ(StripTrailingSeparators("\\a\\\\"), "\\a");
  EXPECT_EQ(StripLeadingSeparators("\\\\a\\"), "a\\");
  EXPECT_EQ(TrimPathSeparators("\\\\a\\b\\\\"), "a\\b");

  // An empty name counts as having path characters; otherwise a colon or a backslash decides.
  EXPECT_TRUE(HasPathCharacters(""));
  EXPECT_TRUE(HasPathCharacters("C:CUSTOMER"));
  EXPECT_TRUE(HasPathCharacters("DIR\\CUSTOMER"));
  EXPECT_FALSE(HasPathCharacters("CUSTOMER.DAT"));

  // The extension is compared without regard to case and may lack its dot. An empty one strips
  // whatever extension there is, but a dot in a folder name, as in "DIR.X\NAME", does not start an
  // extension.
  struct Ext {
    const char* name;
    const char* extension;
    const char* stripped;
  } exts[] = {
      {"CUSTOMER.DAT", ".DAT", "CUSTOMER"}, {"customer.dat", ".DAT", "customer"},
      {"CUSTOMER.IDX", ".DAT", "CUSTOMER.IDX"}, {"CUSTOMER.IDX", "", "CUSTOMER"},
      {"DIR.X\\NAME", "", "DIR.X\\NAME"},   {"NAME", ".DAT", "NAME"},
      {"A.B.DAT", "DAT", "A.B"},
  };
  for (const Ext& e : exts) {
    EXPECT_EQ(StripFileExtension(e.name, e.extension), e.stripped) << e.name;
  }
  EXPECT_EQ(ExtractTableName("C:\\DATA\\KRV_File.DAT", ".DAT"), "KRV_File");
  EXPECT_EQ(ExtractTableName("C:KRV_File.dat", ".DAT"), "KRV_File");
  // An extension other than the given one is kept as part of the table name.
  EXPECT_EQ(ExtractTableName("KRV_File.IDX", ".DAT"), "KRV_File.IDX");
  // The old extension is exchanged if it is there. Otherwise the new one is appended, so
  // "CUSTOMER.TXT" becomes "CUSTOMER.TXT.DBK" and keeps its own.
  EXPECT_EQ(ReplaceFileExtension(" CUSTOMER.DAT ", ".DAT", ".DBK"), "CUSTOMER.DBK");
  EXPECT_EQ(ReplaceFileExtension("CUSTOMER.idx", ".IDX", ".IBK"), "CUSTOMER.IBK");
  EXPECT_EQ(ReplaceFileExtension("CUSTOMER", ".DAT", ".DBK"), "CUSTOMER.DBK");
  EXPECT_EQ(ReplaceFileExtension("CUSTOMER.TXT", ".DAT", ".DBK"), "CUSTOMER.TXT.DBK");
}

TEST(TextRoutinesCounters, IdentityNeverWrapsButChangeCountersDo) {
  EXPECT_EQ(NextIdentity(0), 1);
  EXPECT_EQ(NextIdentity(41), 42);
  // The maximum itself is still handed out; only the step after it fails.
  EXPECT_EQ(NextIdentity(kMaxIdentity - 1), kMaxIdentity);
  for (std::int32_t full : {kMaxIdentity, -1}) {
    try {
      NextIdentity(full, "C:\\CAT", "KRV_File");
      // Reached only when the call above did not throw.
      ADD_FAILURE() << "no error for " << full;
    } catch (const ELDBEngineError& error) {
      EXPECT_EQ(GetExceptionErrorCode(error), LDB_TABLEFULL);
      EXPECT_NE(std::string(error.what()).find("KRV_File"), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(NextChangeCounter(0), 1);
  // A change counter starts again at 1 after the maximum, and also from a negative value. It skips
  // 0.
  EXPECT_EQ(NextChangeCounter(kMaxIdentity), 1);
  EXPECT_EQ(NextChangeCounter(-7), 1);
  EXPECT_EQ(NextChangeCounter(5), 6);
}

TEST(TextRoutinesCounters, CharacterClassesAndTokenTests) {
  for (int c = 0; c < 256; ++c) {
    // Unsigned, because a plain char may be signed and would turn the upper 128 bytes negative.
    const auto b = static_cast<unsigned char>(c);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Bytes from 128 to 254 can start a name, as letters do; 255 cannot.
    EXPECT_EQ(IsIdentStartChar(b), letter || c == '_' || (c >= 128 && c <= 254)) << c;
    EXPECT_EQ(IsDigitChar(b), c >= '0' && c <= '9') << c;
    EXPECT_EQ(IsIdentChar(b), IsIdentStartChar(b) || IsDigitChar(b)) << c;
    EXPECT_EQ(IsIdentExtraChar(b), c == '!' || c == '$' || c == '@') << c;
    const bool separator = std::string_view("*+,-./:;<=>\\`").find(static_cast<char>(c)) != std::string_view::npos;
    EXPECT_EQ(IsWordSeparatorChar(b), separator && c != 0) << c;
  }
  EXPECT_TRUE(IsUpperFunctionToken(10, 36));
  EXPECT_FALSE(IsUpperFunctionToken(10, 37));
  EXPECT_TRUE(IsCaseFunctionOfColumn(10, 37, 1, 4));
  EXPECT_FALSE(IsCaseFunctionOfColumn(10, 37, 2, 4));
  EXPECT_FALSE(IsCaseFunctionOfColumn(10, 36, 1, 3));
  EXPECT_TRUE(IsTextSearchToken(10, 69));
}

class UniqueNameTest : public ::testing::Test {
 protected:
  lumora_test::TempDir temp_{"lumora_unique"};
  // Must stay below temp_: members are initialised in the order of their declaration, and this one
  // reads temp_.
  const std::string folder_ = temp_.Path();
};

TEST_F(UniqueNameTest, DiskNamesAreClaimedAndNeverShared) {
  constexpr int kThreads = 8;
  constexpr int kNamesEach = 25;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNamesEach; ++i) names[t].push_back(MakeUniqueFileName(folder_, ".TMP", false));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : names) {
    for (const auto& name : list) {
      // rfind with start 0 looks at the beginning only, so this is a "starts with" test.
      EXPECT_EQ(name.rfind(folder_ + "\\", 0), 0u) << name;  // engine path text
      EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
      // The file already exists when the name is returned, which is what keeps other callers from
      // getting the same one.
      EXPECT_TRUE(std::filesystem::is_regular_file(plat::ToNativePath(name))) << name;  // claimed
      all.insert(name);
    }
  }
  // The set drops duplicates, so a size of 8 * 25 = 200 means that no name came twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kNamesEach));
}

TEST_F(UniqueNameTest, WindowsFolderTextIsKeptAndMemoryNamesDoNotTouchDisk) {
  // The folder text already ends in the separator here.
  const std::string name = MakeUniqueFileName(folder_ + "\\", ".DAT", false);
  EXPECT_EQ(name.rfind(folder_ + "\\", 0), 0u) << name;
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/" + name.substr(folder_.size() + 1)));

  const std::string memory = MakeUniqueFileName(folder_, ".IDX", true);
  EXPECT_EQ(memory.rfind(folder_ + "\\", 0), 0u) << memory;
  EXPECT_EQ(memory.substr(memory.size() - 4), ".IDX");
  std::size_t entries = 0;
  // One entry is left by the disk name above; the memory name must add none.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A missing folder is an error and is not created on the way.
  EXPECT_THROW(MakeUniqueFileName(folder_ + "/missing", ".TMP", false), ELDBEngineError);
}

}  // namespace
}  // namespace ldb

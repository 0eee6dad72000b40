// Collation and case mapping: language 0 against SQLite's BINARY order and
// Python's cp1252 case mapping; other languages through ICU as each
// language sorts.
#include "engine/services/locales.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include "tests/support/python_oracle.h"

namespace ldb {
namespace {

// Moves the case flag to the end so that it can default to false; the engine function takes it
// between the two texts. With no length passed, whole strings are compared.
int Compare(uint16_t language, uint16_t sort, const std::string& a, const std::string& b, bool ci = false) {
  return CompareLocaleStrings(language, sort, a, ci, b);
}

// Returns eleven fixed texts followed by count random ones of up to eight bytes, some with an
// earlier text put in front. The caller's fixed seed makes a failing run repeatable. Duplicates
// can occur, and the SQLite test relies on that to see ties.
std::vector<std::string> RandomAnsiTexts(unsigned seed, int count) {
  std::mt19937 random(seed);
  std::vector<std::string> texts = {"", "a", "A", "B", "Zebra", "apple", "AB", "ABC", "\xe9", "\xc9", "\xff"};
  for (int i = 0; i < count; ++i) {
    std::string s(random() % 9, ' ');
    // The range is 1 to 255, leaving out zero, because the texts are later passed through c_str()
    // and a zero byte would cut the comparison short.
    for (char& c : s) c = static_cast<char>(1 + random() % 255);
    if (i % 3 == 0 && !texts.empty()) s = texts[random() % texts.size()] + s;  // shared prefixes
    texts.push_back(s);
  }
  return texts;
}

// Sorts the same texts twice, once in SQLite and once with CompareLocaleStrings, and expects
// identical lists. BINARY compares bytes as unsigned values, so bytes from 0x80 up must come after
// ASCII in both.
TEST(Locales, LanguageZeroOrdersLikeSqliteBinary) {
  std::vector<std::string> texts = RandomAnsiTexts(42, 600);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(s TEXT)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(s) VALUES(?)", -1, &insert, nullptr);
  for (const auto& t : texts) {
    // The explicit size binds an empty text as a text and not as NULL. SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_text(insert, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  std::vector<std::string> bySqlite;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT s FROM t ORDER BY s COLLATE BINARY", -1, &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    bySqlite.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(select, 0)));
  }
  // Both statements are finalized before the close, since sqlite3_close refuses while a statement
  // is still open.
  sqlite3_finalize(select);
  sqlite3_close(db);

  std::vector<std::string> ours = texts;
  // Texts that compare equal here are byte for byte the same, so the order within a tie cannot
  // make the two lists differ.
  std::stable_sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
    return CompareLocaleStrings(0, 0, a.c_str(), false, 0, b.c_str()) < 0;
  });
  EXPECT_EQ(ours, bySqlite);
  for (size_t i = 1; i < ours.size(); ++i) {
    int order = CompareLocaleStrings(0, 0, ours[i - 1].c_str(), false, 0, ours[i].c_str());
    // Checks the exact result and not just its sign: neighbours in the sorted list must give -1,
    // or 0 when they are duplicates.
    ASSERT_EQ(order, ours[i - 1] == ours[i] ? 0 : -1) << i;
  }
}

TEST(Locales, LanguageZeroExamples) {
  // Upper case comes first in byte order: Z is 0x5A and a is 0x61. Ignoring case turns the pair
  // round, as the third check shows.
  EXPECT_EQ(Compare(0, 0, "Zebra", "apple"), -1);
  EXPECT_EQ(Compare(0, 0, "apple", "APPLE", true), 0);
  EXPECT_EQ(Compare(0, 0, "apple", "Zebra", true), -1);
  EXPECT_EQ(Compare(0, 0, "AB", "ABC"), -1);
  EXPECT_EQ(Compare(0, 0, "\xe9t\xe9", "\xc9T\xc9", true), 0);  // été / ÉTÉ
  // A length above zero limits the comparison: the first three bytes of ABCD and ABCE are equal.
  // With four bytes and case ignored, D against e decides the next check.
  EXPECT_EQ(CompareLocaleStrings(0, 0, "ABCD", false, 3, "ABCE"), 0);
  EXPECT_EQ(CompareLocaleStrings(0, 0, "abcD", true, 4, "ABCe"), -1);
  // Key parts: texts padded with zeros compare as their texts.
  const char partA[6] = {'A', 'B', 0, 0, 0, 0}, partB[6] = {'A', 'B', 'C', 0, 0, 0};
  // The third byte decides: zero in the first part against C in the second, so the shorter text
  // comes first, just as AB does before ABC.
  EXPECT_EQ(CompareLocaleStrings(0, 0, partA, false, 6, partB), -1);
  EXPECT_EQ(CompareLocaleChars(0, 0, 'B', 'a'), -1);
  // The byte 0xFF must count as 255. Taken as a signed char it would be -1 and sort before the
  // letter a.
  EXPECT_EQ(CompareLocaleChars(0, 0, '\xff', 'a'), 1);
}

// Python prints the expected upper and lower case of each byte value as a pair of numbers. A byte
// maps to itself when it is undefined in the code page, or when its other case does not fit in one
// byte of that page, as with ß, whose capital is SS.
TEST(Locales, LanguageZeroCaseMappingMatchesPythonCp1252) {
  const char* script =
      "for b in range(256):\n"
      "    try:\n"
      "        c = bytes([b]).decode('cp1252')\n"
      "    except UnicodeDecodeError:\n"
      "        print(b, b); continue\n"
      "    def back(s):\n"
      "        try:\n"
      "            e = s.encode('cp1252')\n"
      "            return e[0] if len(e) == 1 else b\n"
      "        except UnicodeEncodeError:\n"
      "            return b\n"
      "    print(back(c.upper()), back(c.lower()))\n";
  std::istringstream lines(lumora_test::RunPython(script));
  for (int b = 0; b < 256; ++b) {
    int upper = -1, lower = -1;
    // Stops at the first missing pair, so that a script that failed early is reported once and not
    // as a mismatch for the remaining bytes.
    ASSERT_TRUE(lines >> upper >> lower) << "python output ends at " << b;
    // The cast to uint8_t matters from 0x80 up, where a signed char would be negative and could
    // not equal Python's 128 to 255.
    EXPECT_EQ(static_cast<uint8_t>(UpperCaseLocaleChar(0, 0, static_cast<char>(b))), upper) << "byte " << b;
    EXPECT_EQ(static_cast<uint8_t>(LowerCaseLocaleChar(0, 0, static_cast<char>(b))), lower) << "byte " << b;
  }
  // The literal is split after \xdf because the following e is a hex digit and would be read as
  // part of the escape. The array is writable, as the mapping works in place and keeps the length.
  char text[] = "stra\xdf" "e \xe0 \xff";
  UpperCaseLocale(0, 0, text);
  EXPECT_STREQ(text, "STRA\xdf" "E \xc0 \x9f");  // ß has no single capital
  LowerCaseLocale(0, 0, text);
  EXPECT_STREQ(text, "stra\xdf" "e \xe0 \xff");
}

// Each row is compared both ways round, so a wrong sign in one direction shows up. The bytes are
// read in the code page of the row's language: 0xE1 is a Cyrillic letter in the Russian row and
// alpha in the Greek one.
TEST(Locales, LanguagesSortAsTheirSpeakersExpect) {
  struct Case {
    const char* what;
    uint16_t language, sort;
    const char* a;
    const char* b;
    bool caseInsensitive;
    int expected;
  };
  // Accents and case are treated differently. Without the case flag, Äpfel equals Apfel in German,
  // yet apple comes before Apple in English. The sort id matters too: the phone book order makes
  // Müller equal to Mueller, while the default order makes it equal to Muller.
  const Case cases[] = {
      {"German: umlaut sorts with its letter", 1031, 0, "\xc4pfel", "Birne", false, -1},
      {"German: accents ignored", 1031, 0, "\xc4pfel", "Apfel", false, 0},
      {"German: Ö before Z", 1031, 0, "\xd6l", "Zebra", false, -1},
      {"Swedish: Ö after Z", 1053, 0, "\xd6rn", "Zebra", false, 1},
      {"Danish: Å after Z", 1030, 0, "\xc5rhus", "Zealand", false, 1},
      {"German phone book: ü as ue", 1031, kGermanPhoneBookSortId, "M\xfcller", "Mueller", false, 0},
      {"German phone book: ü after ul", 1031, kGermanPhoneBookSortId, "M\xfcller", "Muller", false, -1},
      {"German default: ü as u", 1031, 0, "M\xfcller", "Muller", false, 0},
      {"Castilian: ch after cu", 1034, 0, "chico", "cuna", false, 1},
      {"Modern Spanish: ch before cu", 3082, 0, "chico", "cuna", false, -1},
      {"Spanish: ñ after n", 3082, 0, "\xf1u", "nz", false, 1},
      {"Czech: ch after h", 1029, 0, "chata", "hrad", false, 1},
      {"English: lower case first", 1033, 0, "apple", "Apple", false, -1},
      {"English: case ignored on request", 1033, 0, "apple", "APPLE", true, 0},
      {"English: letters before case", 1033, 0, "apple", "Banana", false, -1},
      {"English: punctuation counts", 1033, 0, "co-op", "coop", false, -1},
      {"Russian (cp1251): б before в", 1049, 0, "\xe1", "\xe2", false, -1},
      {"Russian: ё as е", 1049, 0, "\xb8\xe6", "\xe5\xe6", false, 0},
      {"Russian: Я after а", 1049, 0, "\xdf\xe1\xeb\xee\xea\xee", "\xe0\xf0\xe1\xf3\xe7", false, 1},
      {"Greek (cp1253): α before β", 1032, 0, "\xe1", "\xe2", false, -1},
      {"Polish (cp1250): ł after l", 1045, 0, "\xb3\xf3" "d\xbc", "lz", false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareLocaleStrings(c.language, c.sort, c.a, c.caseInsensitive, 0, c.b), c.expected) << c.what;
    // Swapping the texts must negate the result; a tie stays 0.
    EXPECT_EQ(CompareLocaleStrings(c.language, c.sort, c.b, c.caseInsensitive, 0, c.a), -c.expected) << c.what;
  }
  EXPECT_EQ(CompareLocaleChars(1053, 0, '\xd6', 'Z'), 1);
  EXPECT_EQ(CompareLocaleChars(1031, 0, 'a', 'A'), -1);
}

TEST(Locales, LanguageCaseMapping) {
  struct Case {
    const char* what;
    uint16_t language;
    char c, upper, lower;
  };
  const Case cases[] = {
      {"Turkish dotted i", 1055, 'i', '\xdd', 'i'},
      {"Turkish dotless I", 1055, 'I', 'I', '\xfd'},
      {"English i", 1033, 'i', 'I', 'i'},
      {"Russian а", 1049, '\xe0', '\xc0', '\xe0'},
      {"Russian Ё", 1049, '\xa8', '\xa8', '\xb8'},
      {"Greek Σ", 1032, '\xd3', '\xd3', '\xf3'},
      {"German ß stays", 1031, '\xdf', '\xdf', '\xdf'},
      {"Polish ł", 1045, '\xb3', '\xa3', '\xb3'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpperCaseLocaleChar(c.language, 0, c.c), c.upper) << c.what;
    EXPECT_EQ(LowerCaseLocaleChar(c.language, 0, c.c), c.lower) << c.what;
  }
  // The string form changes the text in place. Its first letter is the one that shows whether
  // Turkish rules were applied.
  std::string text = "istanbul";
  UpperCaseLocale(1055, 0, text);
  EXPECT_EQ(text, "\xddSTANBUL");
}

// A character map lists the 256 byte values in sort order: the index is the place and the entry is
// the character. Language 0 sorts by byte value, so its map is the identity.
TEST(Locales, CollationMaps) {
  uint8_t map[256];
  // The two calls below may add just one to the build count, so the second has to be answered from
  // a kept map. This holds only while nothing earlier in the process has asked for the language 0
  // map.
  size_t builds = LanguageCharMapBuildCount();
  GetLanguageCharMap(0, 0, map);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(map[i], i);
  GetLanguageCharMap(0, 0, map);
  EXPECT_EQ(LanguageCharMapBuildCount(), builds + 1);

  for (uint16_t language : {uint16_t(1053), uint16_t(1049)}) {
    GetLanguageCharMap(language, 0, map);
    // 256 distinct entries in a table of 256 bytes mean that no character is missing or repeated.
    std::set<uint8_t> seen(map, map + 256);
    EXPECT_EQ(seen.size(), 256u) << "a permutation";
    for (int i = 1; i < 256; ++i) {
      // Neighbours may tie, because a language can rank different characters as equal; they must
      // not be in falling order.
      ASSERT_LE(CompareLocaleChars(language, 0, static_cast<char>(map[i - 1]), static_cast<char>(map[i])), 0)
          << language << " at " << i;
    }
  }
  GetLanguageCharMap(1053, 0, map);
  // Turns the map round by searching for the entry, which gives the place of a character in the
  // sort order.
  auto place = [&](uint8_t c) { return std::find(map, map + 256, c) - map; };
  EXPECT_GT(place(0xD6), place('Z'));  // Ö after Z in Swedish
  EXPECT_LT(place('a'), place('b'));
  // Asks for a first entry that ranks equal to the zero byte and not for the zero byte itself,
  // since ties leave open which one comes first.
  EXPECT_EQ(CompareLocaleChars(1053, 0, static_cast<char>(map[0]), '\0'), 0);
}

TEST(Locales, LanguageListAndSortOrders) {
  EXPECT_EQ(LanguageCount(), 99);
  EXPECT_EQ(LanguageNameAt(0), "ANSI Standard");
  EXPECT_EQ(LanguageNameAt(97), "Ukranian");
  EXPECT_EQ(LanguageNameToId("english (usa)"), 1033);
  // An unknown name yields 0, which is also the id of ANSI Standard. IsValidLanguageName tells the
  // two apart. Lookups go by the stored spelling and ignore case.
  EXPECT_EQ(LanguageNameToId("Klingon"), 0);
  EXPECT_TRUE(IsValidLanguageName("ANSI Standard"));
  EXPECT_FALSE(IsValidLanguageName("Ukrainian"));
  EXPECT_EQ(LanguageIdToIndex(0), 0);
  EXPECT_EQ(LanguageIdToIndex(1031), 48);
  EXPECT_EQ(LanguageIdToIndex(1066), 98);
  EXPECT_EQ(LanguageIdToIndex(1), -1);
  // The language id is the second number times 1024 plus the first: 1 * 1024 + 9 = 1033 and 5 *
  // 1024 + 7 = 5127. A locale id puts the sort id above the low 16 bits, so 1031 (0x407) with sort
  // 1 gives 0x10407.
  EXPECT_EQ(MakeLangId(9, 1), 1033);
  EXPECT_EQ(MakeLangId(7, 5), 5127);
  EXPECT_EQ(MakeLocaleId(1031, 1), 0x10407u);

  // The old entry must be gone afterwards: the call replaces the list and does not append to it.
  std::vector<std::string> names = {"stale"};
  GetSortOrderNames(50, names);
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order", "German Phone Book Order"}));
  GetSortOrderNames(43, names);
  EXPECT_EQ(names, (std::vector<std::string>{"Default Order"}));
  EXPECT_TRUE(IsValidSortName(1031, "German Phone Book Order"));
  EXPECT_FALSE(IsValidSortName(1036, "German Phone Book Order"));
  EXPECT_TRUE(IsValidSortName(1036, "default order"));
  EXPECT_TRUE(IsValidSortName(0, "Default Order"));
  EXPECT_EQ(SortNameToId(1031, "german phone book order"), kGermanPhoneBookSortId);
  EXPECT_EQ(SortNameToId(1031, "Default Order"), 0);
  // A sort name that the language does not offer gives 0, the same as the default order, so
  // validity has to be asked with IsValidSortName.
  EXPECT_EQ(SortNameToId(1036, "German Phone Book Order"), 0);

  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(0, 0)));
  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(1033, 0)));
  EXPECT_TRUE(IsLocaleInstalled(MakeLocaleId(5127, 1)));
  // A locale counts as installed only if the language is known and offers that sort: 1036 has no
  // sort 1, and 9999 is no language in the list.
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(1036, 1)));
  EXPECT_FALSE(IsLocaleInstalled(MakeLocaleId(9999, 0)));
}

// Add keeps the list sorted and drops a word that differs only in case from one already there, so
// five words leave four and the first spelling, Alpha, stays.
TEST(Locales, StringListFindsWithoutCase) {
  TLanguageStringList list(0, 0);
  for (const char* word : {"beta", "Alpha", "gamma", "ALPHA", "delta"}) list.Add(word);
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list[0], "Alpha");
  EXPECT_EQ(list[3], "gamma");
  int index = -1;
  EXPECT_TRUE(list.Find("BETA", index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.Find("epsilon", index));
  // When nothing is found, the index is the place where the word would go: epsilon belongs after
  // delta and before gamma.
  EXPECT_EQ(index, 3);
  // The index is still 3 from the failed search, so it is changed first; otherwise the check after
  // FindPrefix would prove nothing. Five characters are compared, so GAMMAS finds gamma.
  index = 2;
  EXPECT_TRUE(list.FindPrefix("GAMMAS", index, 5));
  EXPECT_EQ(index, 3);

  TLanguageStringList unsorted(1031, 0);
  for (const char* word : {"Zug", "\xc4pfel", "birne"}) unsorted.Append(word);
  // Append adds at the end without sorting, so Sort has to run before Find can be used on the
  // list.
  unsorted.Sort();
  EXPECT_EQ(unsorted[0], "\xc4pfel");
  EXPECT_EQ(unsorted[2], "Zug");
  EXPECT_TRUE(unsorted.Find("APFEL", index));  // accents and case ignored
  EXPECT_EQ(index, 0);
  unsorted.Delete(0);
  unsorted.Delete(7);  // out of range: nothing happens
  EXPECT_EQ(unsorted.Count(), 2);
}

// Month and day arrays start at 0, with January and Sunday first. Texts are in the language's code
// page, hence the single bytes for ä and the euro sign. Language 0 has its own fixed formats and
// an empty currency text.
TEST(Locales, FormatSettings) {
  LocaleFormatSettings ansi;
  GetLocaleFormatSettings(0, 0, ansi);
  EXPECT_EQ(ansi.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(ansi.LongTimeFormat, "hh:mm:ss AMPM");
  EXPECT_EQ(ansi.DateSeparator, '-');
  EXPECT_EQ(ansi.CurrencyString, "");
  EXPECT_EQ(ansi.LongMonthNames[11], "December");
  EXPECT_EQ(ansi.ShortDayNames[0], "Sun");

  LocaleFormatSettings german;
  GetLocaleFormatSettings(1031, 0, german);
  EXPECT_EQ(german.DecimalSeparator, ',');
  EXPECT_EQ(german.ThousandSeparator, '.');
  EXPECT_EQ(german.DateSeparator, '.');
  EXPECT_EQ(german.LongMonthNames[0], "Januar");
  EXPECT_EQ(german.LongMonthNames[2], "M\xe4rz");
  EXPECT_EQ(german.LongDayNames[0], "Sonntag");
  EXPECT_EQ(german.CurrencyString, "\x80");  // the euro sign in Windows-1252
  EXPECT_EQ(german.LongTimeFormat, "hh:mm:ss");

  LocaleFormatSettings us;
  GetLocaleFormatSettings(1033, 0, us);
  EXPECT_EQ(us.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(us.CurrencyString, "$");
  EXPECT_EQ(us.CurrencyDecimals, 2);

  LocaleFormatSettings saved;
  // RestoreFormatSettings replaces the current settings, so it serves here to install the German
  // ones as well as to put the saved ones back. The lock is held from the save to the final
  // restore, which keeps the temporary change inside one locked section.
  EnterLibraryLock();
  SaveFormatSettings(saved);
  RestoreFormatSettings(german);
  EXPECT_EQ(CurrentFormatSettings().DecimalSeparator, ',');
  RestoreFormatSettings(saved);
  LeaveLibraryLock();
  EXPECT_EQ(CurrentFormatSettings().DecimalSeparator, saved.DecimalSeparator);
}

// Four threads compare texts and then ask for the same map. Each adds to its own slot of failures,
// which has its full size before the threads start, so the counters need no lock.
TEST(Locales, ConcurrentComparesAndMaps) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      uint8_t map[256];
      for (int i = 0; i < 200; ++i) {
        if (CompareLocaleStrings(1053, 0, "\xd6rn", false, 0, "Zebra") != 1) ++failures[t];
        // Ignoring case, b comes after a and the result is 1; by plain byte value B would come
        // first and give -1.
        if (CompareLocaleStrings(0, 0, "B", true, 0, "a") != 1) ++failures[t];
      }
      // No other test here asks for language 1061, so the map is not yet built by them and the
      // threads can meet while it is being made.
      GetLanguageCharMap(1061, 0, map);  // the same new map from every thread
      std::set<uint8_t> seen(map, map + 256);
      if (seen.size() != 256) ++failures[t];
    });
  }
  // The counters are read only after the joins, when the threads have finished writing.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ldb

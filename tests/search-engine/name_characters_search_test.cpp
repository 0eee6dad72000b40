// What a visitor sees in a file name, the text search finds: the catalogue
// writer keeps &, ', +, #, %, € and the rest in the description, the
// request's value arrives whole (a '+' sent as %2B, a '%' as %25), and the
// search takes % and _ as themselves, never as wildcards. Counts are checked
// against the descriptions of the catalogue writer's SQLite twin.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

class NameCharactersSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_namechars");
    ASSERT_EQ(WriteNamedCatalogue(*dir_, {"price €100 tag.jpg", "ham & eggs.jpg", "it's mine.png", "plus+size.gif",
                                          "#tag holiday.jpg", "50% off.jpg", "snake_case.jpg", "price 100 tag.jpg",
                                          "ham eggs.jpg", "its mine.png", "plus size.gif", "tag holiday.jpg",
                                          "50 off.jpg", "snake case.jpg"}),
              0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // How many of the descriptions SQLite holds contain the text, byte for
  // byte, with or without regard to ASCII case (SQLite's upper() would read
  // the Windows-1252 bytes as UTF-8).
  static std::int64_t Oracle(const std::string& text, bool matchCase) {
    const auto upper = [](std::string s) {
      for (char& c : s) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
      return s;
    };
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir_->File("cat.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT CAST(Description AS BLOB) FROM KRV_File", -1, &st, nullptr), SQLITE_OK);
    std::int64_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
      const std::string description(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(st, 0)));
      if ((matchCase ? description : upper(description)).find(matchCase ? text : upper(text)) != std::string::npos) ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  static TCgiAnswer Ask(const std::string& query, const std::string& method) {
    return RunCgi(dir_->Path(), query, [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); },
                  method);
  }

  static lumora_test::TempDir* dir_;
};

lumora_test::TempDir* NameCharactersSearch::dir_ = nullptr;

TEST_F(NameCharactersSearch, EachCharacterOfTheNameIsFound) {
  struct TText {
    const char* text;  // Windows-1252, as the description holds it
    const char* sent;  // as a form sends it (UTF-8, percent-encoded)
  } texts[] = {
      {"\x80" "100", "%E2%82%AC100"}, {"ham & eggs", "ham+%26+eggs"}, {"it's", "it%27s"},
      {"plus+size", "plus%2Bsize"},   {"#tag", "%23tag"},              {"50%", "50%25"},
      {"%", "%25"},                   {"_", "_"},                      {"e_c", "e_c"},
      {"HAM & EGGS", "HAM+%26+EGGS"},
  };
  for (const TText& t : texts) {
    for (bool matchCase : {false, true}) {
      for (const char* method : {"GET", "POST"}) {
        const std::string query = std::string("postaction=searchdescription&searchfield=Description&maxhits=50&") +
                                  "matchcase=" + (matchCase ? "True" : "False") + "&searchtext=" + t.sent;
        SCOPED_TRACE(query + " by " + method);
        const TCgiAnswer answer = Ask(query, method);
        EXPECT_EQ(answer.page.find("Status:"), std::string::npos) << answer.page.substr(0, 200);
        EXPECT_EQ(answer.total, Oracle(t.text, matchCase));
      }
    }
  }
  // The oracle is no empty answer: each text is in one file's name alone (the
  // look-alikes without the character are not found), and % and _ are no
  // wildcards.
  for (const char* text : {"\x80" "100", "ham & eggs", "it's", "plus+size", "#tag", "50%", "%", "_"})
    EXPECT_EQ(Oracle(text, true), 1) << text;
  EXPECT_EQ(Oracle("HAM & EGGS", false), 1);
}

}  // namespace
}  // namespace search::test

// Search text from a UTF-8 site (a link or a form on a UTF-8 page) finds what
// the same text sent as Windows-1252 by the system's own pages finds: in
// either text field, in the keyword list, by GET and by POST, and on the
// next page. A character Windows-1252 cannot spell finds nothing. The
// counts are checked against SQLite over the catalogue writer's twin.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

struct TWord {
  const char* text;  // Windows-1252, as the catalogue holds it
  const char* utf8;  // the same, percent-encoded as UTF-8
  const char* cp1252;  // the same, percent-encoded as Windows-1252
};
constexpr TWord kWords[] = {
    {"caf\xE9", "caf%C3%A9", "caf%E9"},
    {"M\xFCller", "M%C3%BCller", "M%FCller"},
    {"\x80", "%E2%82%AC", "%80"},
};

class Utf8Search : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_utf8");
    // Names as the disk spells them (UTF-8); keywords come from their words.
    ASSERT_EQ(WriteNamedCatalogue(*dir_, {"café 1.txt", "Müller 2.txt", "€ 3.txt", "Müller café 5.txt",
                                          "Preis€ 7.txt", "cafe 8.txt", "Muller 9.txt", "plain 10.txt", "what?.txt"}),
              0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // SQLite's count for a statement with one text parameter.
  static std::int64_t Oracle(const char* sql, const std::string& word) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(dir_->File("cat.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_blob(st, 1, word.data(), int(word.size()), SQLITE_TRANSIENT);
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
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

lumora_test::TempDir* Utf8Search::dir_ = nullptr;

TEST_F(Utf8Search, EitherEncodingFindsTheSameFiles) {
  // The stored bytes compared as they are: the words' case is the names' own.
  const char* inFileName = "SELECT count(*) FROM KRV_File WHERE instr(CAST(FileName AS BLOB), ?1) > 0";
  const char* inDescription = "SELECT count(*) FROM KRV_File WHERE instr(CAST(Description AS BLOB), ?1) > 0";
  const char* byKeyword =
      "SELECT count(DISTINCT l.FileID) FROM KRV_Link l JOIN KRV_Keyw k ON k.KeywordID = l.KeywordID "
      "WHERE CAST(k.KeywordName AS BLOB) = ?1";
  for (const TWord& word : kWords) {
    for (const char* method : {"GET", "POST"}) {
      for (bool utf8 : {true, false}) {
        const std::string sent = utf8 ? word.utf8 : word.cp1252;
        SCOPED_TRACE(sent + " by " + method);
        struct TField {
          std::string query;
          const char* oracle;
        };
        for (const TField& f :
             {TField{"postaction=searchdescription&searchfield=Filename&maxhits=50&searchtext=" + sent, inFileName},
              TField{"postaction=searchdescription&searchfield=Description&maxhits=50&searchtext=" + sent,
                     inDescription},
              TField{"postaction=search&searchtype=anyselect&maxhits=50&Keywords=" + sent, byKeyword}}) {
          SCOPED_TRACE(f.query);
          const TCgiAnswer answer = Ask(f.query, method);
          EXPECT_EQ(answer.page.find("Status:"), std::string::npos) << answer.page.substr(0, 200);
          EXPECT_EQ(answer.total, Oracle(f.oracle, word.text));
        }
      }
    }
  }
  // The names are there to be found: the oracle is no empty answer.
  EXPECT_EQ(Oracle(inFileName, "caf\xE9"), 2);
  EXPECT_EQ(Oracle(inFileName, "\x80"), 2);
  EXPECT_EQ(Oracle(byKeyword, "M\xFCller"), 2);
}

// The next page carries the text as Windows-1252, and finds the rest.
TEST_F(Utf8Search, NextPageCarriesTheText) {
  const TCgiAnswer first = Ask("postaction=searchdescription&searchfield=Filename&maxhits=1&searchtext=caf%C3%A9", "GET");
  EXPECT_EQ(first.total, 2);
  const std::size_t link = first.page.find("searchtext=caf%E9&amp;postaction=searchdescagain");
  ASSERT_NE(link, std::string::npos) << first.page;
  const TCgiAnswer second = Ask(
      "searchtext=caf%E9&postaction=searchdescagain&searchfield=Filename&matchcase=FALSE&filetypes=0&thumbstyle=1&"
      "maxhits=1&currentpos=0&direction=next",
      "GET");
  EXPECT_NE(second.page.find("Displaying images 2 to 2."), std::string::npos);
}

// A character with no Windows-1252 form matches nothing: neither a stored
// '?' nor, on its own, every file.
TEST_F(Utf8Search, TextWindows1252CannotSpellFindsNothing) {
  EXPECT_EQ(Ask("postaction=searchdescription&searchfield=Filename&searchtext=what%3F", "GET").total, 1);
  for (const std::string query :
       {"postaction=searchdescription&searchfield=Filename&searchtext=%F0%9F%98%80",
        "postaction=searchdescription&searchfield=Filename&searchtext=what%F0%9F%98%80",
        "postaction=searchdescription&searchfield=Filename&searchtext=caf%C3%A9%E2%80%8B",
        "postaction=searchdescription&searchfield=Description&searchtext=%D7%90",
        "postaction=search&searchtype=anyselect&Keywords=M%C3%BCller%E2%98%83"}) {
    SCOPED_TRACE(query);
    const TCgiAnswer answer = Ask(query, "GET");
    EXPECT_EQ(answer.page.find("Status:"), std::string::npos);
    EXPECT_EQ(answer.total, 0);
    EXPECT_NE(answer.page.find("Your search failed to return any hits."), std::string::npos);
  }
}

}  // namespace
}  // namespace search::test

// Searches of every kind on a catalogue written by the catalogue writer,
// checked against SQLite holding the same rows; hostile requests leave the
// catalogue byte-identical and the page free of injected markup.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include "engine/services/shared_files.h"
#include "search-engine/catalogue_access.h"
#include "search-engine/search_statements.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

class SearchCatalogue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_secat");
    ASSERT_EQ(WriteGeneratedCatalogue(*dir_, 300, 11), 0);
    std::ofstream(dir_->File("lumorafind.ini"))
        << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nAllowDescription=False\nShowFilename=True\n"
        << "MaxSelection=999\nDatabasePath=" << dir_->File("db") << "\nTempPath=" << dir_->File("tmp") << "\n";
    ASSERT_EQ(sqlite3_open(dir_->File("cat.sqlite").c_str(), &db_), SQLITE_OK);
  }
  static void TearDownTestSuite() {
    sqlite3_close(db_);
    delete dir_;
  }

  static std::vector<std::string> Sqlite(const std::string& sql, const std::string& param = {}) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  static TCatalogueOpener Opener() {
    return [](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}); };
  }
  // The file names of the page's description cells, in page order.
  static std::vector<std::string> Names(const std::string& page) {
    static const std::regex cell("<TD>(?:<A HREF=[^>]*>([^<]*)</A><BR>)");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static TCgiAnswer Ask(const std::string& query) { return RunCgi(dir_->Path(), query, Opener(), "POST"); }
  static std::map<std::string, std::vector<std::uint8_t>> CatalogueBytes() {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& e : fs::directory_iterator(dir_->File("db"))) {
      files[e.path().filename()] = lumora_test::ReadFileBytes(e.path());
    }
    return files;
  }

  static lumora_test::TempDir* dir_;
  static sqlite3* db_;
};
lumora_test::TempDir* SearchCatalogue::dir_ = nullptr;
sqlite3* SearchCatalogue::db_ = nullptr;

const std::string kPage = "&thumbstyle=2&maxhits=999";

// A result too large to hold in memory spills to a file in the temp folder,
// there while the page is built; the last-request step removes it before
// the page goes out, though it leaves the catalogue's own tables open.
TEST(SpilledResult, IsRemovedBeforeThePageGoesOut) {
  // Held below the result's size, whatever the default.
  const std::int64_t held = ldb::HeldTemporaryBytes();
  ldb::SetHeldTemporaryBytes(64 * 1024);
  lumora_test::TempDir dir("lumora_spill");
  ASSERT_EQ(WriteGeneratedCatalogue(dir, 2000, 7), 0);
  std::ofstream(dir.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=True\nMaxSelection=999\nDatabasePath="
      << dir.File("db") << "\nTempPath=" << dir.File("tmp") << "\n";
  auto tempFiles = [&dir] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir.File("tmp"))) n += entry.is_regular_file() ? 1 : 0;
    return n;
  };
  std::optional<std::size_t> whileBuilt, atPage;
  const TCgiAnswer answer = RunCgi(
      dir.Path(), "mode=all",
      [](const TCatalogueOpenArgs& a) {
        return OpenEngineCatalogue(a, {}, TTableOpening::kOnFirstUse, TSearchRoad::kWholeResult);
      },
      "GET",
      // Asked for a thumbnail as each hit is written: the result is open.
      [&](const std::string&, const std::string&, std::string&) {
        if (!whileBuilt) whileBuilt = tempFiles();
        return false;
      },
      [&] { atPage = tempFiles(); }, FoldersTakeThumbnails);
  EXPECT_EQ(answer.total, 2000);
  ASSERT_TRUE(whileBuilt.has_value());
  EXPECT_GE(*whileBuilt, 1u);
  ldb::SetHeldTemporaryBytes(held);
  ASSERT_TRUE(atPage.has_value());
  EXPECT_EQ(*atPage, 0u);
}

TEST_F(SearchCatalogue, FourKindsAgreeWithSqlite) {
  const std::vector<std::string> kw = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 3");
  ASSERT_EQ(kw.size(), 3u);
  const std::string ids = "(SELECT KeywordID FROM KRV_Keyw WHERE KeywordName IN ('" + kw[0] + "','" + kw[1] + "'))";

  TCgiAnswer a = Ask("postaction=search&searchtype=anyselect&searchorder=alphabetical&Keywords=" + kw[0] +
                     "&Keywords=" + kw[1] + kPage);
  std::vector<std::string> expected =
      Sqlite("SELECT f.Filename FROM KRV_File f JOIN KRV_Link l ON l.FileID = f.FileID WHERE l.KeywordID IN " + ids +
             " GROUP BY f.FileID ORDER BY f.Filename");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(a.total, std::int64_t(expected.size()));
  EXPECT_EQ(Names(a.page), expected);

  a = Ask("postaction=search&searchtype=allselect&Keywords=" + kw[0] + "&Keywords=" + kw[1] + kPage);
  expected = Sqlite("SELECT f.Filename FROM KRV_File f JOIN KRV_Link l ON l.FileID = f.FileID WHERE l.KeywordID IN " +
                    ids + " GROUP BY f.FileID HAVING COUNT(*) >= 2 ORDER BY f.FileDate, f.FileID");
  ASSERT_GT(expected.size(), 1u);
  EXPECT_EQ(a.total, std::int64_t(expected.size()));
  EXPECT_EQ(Names(a.page), expected);
  // A keyword named twice needs two links to it, which no file has.
  const std::string first = Sqlite("SELECT KeywordID FROM KRV_Keyw ORDER BY KeywordID LIMIT 1")[0];
  ASSERT_FALSE(Sqlite("SELECT FileID FROM KRV_Link WHERE KeywordID = " + first).empty());
  a = Ask("postaction=searchagain&searchtype=allselect&keywordlist=" + first + "%2C" + first + kPage);
  EXPECT_EQ(a.total, 0);

  a = Ask("postaction=search&searchtype=allfiles&filetypes=1" + kPage);
  expected = Sqlite("SELECT Filename FROM KRV_File WHERE KRVFileType = 1 ORDER BY FileDate");
  EXPECT_EQ(a.total, std::int64_t(expected.size()));
  EXPECT_EQ(Names(a.page), expected);

  // Without match case both sides are upper-cased; with it the case counts.
  const std::string word = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 1 OFFSET 4")[0];
  std::string upperWord = word;
  for (char& c : upperWord) c = char(std::toupper(static_cast<unsigned char>(c)));
  a = Ask("postaction=searchdescription&searchfield=Description&searchtext=" + upperWord + kPage);
  expected = Sqlite("SELECT Filename FROM KRV_File WHERE instr(upper(Description), upper(?)) > 0", upperWord);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(a.total, std::int64_t(expected.size()));
  EXPECT_EQ(Sorted(Names(a.page)), Sorted(expected));
  a = Ask("postaction=searchdescription&searchfield=Description&matchcase=TRUE&searchtext=" + upperWord + kPage);
  EXPECT_EQ(a.total, 0);
  a = Ask("postaction=searchdescription&searchfield=filename&matchcase=TRUE&searchtext=" + word + kPage);
  expected = Sqlite("SELECT Filename FROM KRV_File WHERE instr(Filename, ?) > 0", word);
  EXPECT_EQ(Sorted(Names(a.page)), Sorted(expected));
}

// Every hit's description cell holds that file's own description, whichever
// kind of search found it.
// Each hit links to the file in its own folder and shows its own
// description, both looked up by key for the page's rows.
TEST_F(SearchCatalogue, EachHitShowsItsOwnFolderAndDescription) {
  const std::vector<std::string> kw = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 2");
  ASSERT_EQ(kw.size(), 2u);
  static const std::regex cell("<TD><A HREF=\"([^\"]*)\">([^<]*)</A><BR><FONT SIZE=-1>([^<]*)</FONT>");
  // The stored folder and name as the page links them (the generated names
  // hold letters, digits, spaces and dots only).
  auto linkOf = [](std::string path) {
    std::string link;
    for (char c : path) link += c == '\\' ? std::string("/") : c == ' ' ? std::string("%20") : std::string(1, c);
    return link;
  };
  for (const std::string& query :
       {"postaction=search&searchtype=anyselect&searchorder=date&Keywords=" + kw[0] + "&Keywords=" + kw[1],
        std::string("postaction=search&searchtype=allfiles&filetypes=2"),
        "postaction=searchdescription&searchfield=Description&searchtext=" + kw[1]}) {
    const TCgiAnswer a = Ask(query + kPage);
    std::size_t hits = 0;
    for (auto it = std::sregex_iterator(a.page.begin(), a.page.end(), cell); it != std::sregex_iterator(); ++it) {
      const std::vector<std::string> own = Sqlite(
          "SELECT f.Description || '|' || p.Path || '\\' || f.Filename FROM KRV_File f JOIN KRV_Path p ON "
          "p.PathID = f.PathID WHERE f.Filename = ?",
          (*it)[2]);
      ASSERT_EQ(own.size(), 1u) << query << ": " << (*it)[2];
      const std::size_t bar = own[0].rfind('|');
      EXPECT_EQ((*it)[3], own[0].substr(0, bar)) << query << ": " << (*it)[2];
      EXPECT_EQ((*it)[1], linkOf(own[0].substr(bar + 1))) << query << ": " << (*it)[2];
      ++hits;
    }
    EXPECT_GT(hits, 1u) << query;
    EXPECT_EQ(std::int64_t(hits), a.total) << query;
  }
}

// Descriptions whose BLOB file is damaged cost the page its descriptions,
// never its hits.
TEST_F(SearchCatalogue, DamagedDescriptionsLeaveTheHitsWithoutThem) {
  lumora_test::TempDir copy("lumora_secat_damaged");
  fs::copy(dir_->File("db"), copy.File("db"));
  fs::create_directory(copy.File("tmp"));
  std::ofstream(copy.File("lumorafind.ini"))
      << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nAllowDescription=False\nShowFilename=True\n"
      << "MaxSelection=999\nDatabasePath=" << copy.File("db") << "\nTempPath=" << copy.File("tmp") << "\n";
  // Every block of the BLOB file overwritten, its header left whole.
  const std::string blb = copy.File("db/KRV_File.BLB");
  std::vector<std::uint8_t> bytes = lumora_test::ReadFileBytes(blb);
  ASSERT_GT(bytes.size(), 512u);
  std::fill(bytes.begin() + 512, bytes.end(), std::uint8_t(0xA5));
  lumora_test::WriteFileBytes(blb, bytes);

  const std::vector<std::string> kw = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 1");
  ASSERT_EQ(kw.size(), 1u);
  const std::string query = "postaction=search&searchtype=anyselect&searchorder=date&Keywords=" + kw[0] + kPage;
  const TCgiAnswer sound = Ask(query);
  const TCgiAnswer damaged = RunCgi(copy.Path(), query, Opener(), "POST");
  EXPECT_EQ(damaged.page.find("Status: 500"), std::string::npos);
  EXPECT_EQ(damaged.total, sound.total);
  EXPECT_GT(damaged.total, 1);
  EXPECT_EQ(Names(damaged.page), Names(sound.page));
  EXPECT_NE(sound.page.find("<FONT SIZE=-1>"), std::string::npos);
  EXPECT_EQ(damaged.page.find("<FONT SIZE=-1>"), std::string::npos);
}

// A search for any of one keyword lists the files linked to it, in each
// order as the grouped search over several keywords would (equal scores
// and equal keys in file order).
TEST_F(SearchCatalogue, AnyOfOneKeywordAgreesWithSqlite) {
  const std::vector<std::string> kw = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 2");
  ASSERT_EQ(kw.size(), 2u);
  const struct {
    const char* order;
    const char* orderBy;
  } cases[] = {{"relevancy", "COUNT(*) DESC, f.FileID"},
               {"date", "f.FileDate, f.FileID"},
               {"alphabetical", "f.Filename, f.FileID"}};
  for (const std::string& keyword : kw) {
    for (const auto& c : cases) {
      SCOPED_TRACE(keyword + " " + c.order);
      const TCgiAnswer a =
          Ask("postaction=search&searchtype=anyselect&searchorder=" + std::string(c.order) + "&Keywords=" + keyword + kPage);
      const std::vector<std::string> expected =
          Sqlite("SELECT f.Filename FROM KRV_File f JOIN KRV_Link l ON l.FileID = f.FileID JOIN KRV_Keyw k ON "
                 "k.KeywordID = l.KeywordID WHERE k.KeywordName = ? GROUP BY f.FileID ORDER BY " +
                     std::string(c.orderBy),
                 keyword);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(a.total, std::int64_t(expected.size()));
      EXPECT_EQ(Names(a.page), expected);
    }
  }
}

TEST_F(SearchCatalogue, KeywordPageListsTheCatalogueKeywords) {
  const TCgiAnswer a = Ask("");
  const std::vector<std::string> names = Sqlite("SELECT KeywordName FROM KRV_Keyw");
  for (const std::string& n : {names.front(), names.back()}) {
    EXPECT_NE(a.page.find("<OPTION>" + n + "</OPTION>"), std::string::npos) << n;
  }
}

TEST_F(SearchCatalogue, HostileRequestsChangeNothingAndInjectNothing) {
  const auto before = CatalogueBytes();
  // Every page is checked by Python's own HTML parser: no element or
  // attribute that runs script may appear.
  const std::string script = R"(
import sys
from html.parser import HTMLParser
pages = sys.stdin.buffer.read().decode('latin-1').split('\x00PAGE\x00')
for i, page in enumerate(pages):
    bad = []
    class P(HTMLParser):
        def handle_starttag(self, tag, attrs):
            if tag in ('script', 'iframe', 'svg', 'object', 'embed', 'img') and tag != 'img':
                bad.append(tag)
            for k, v in attrs:
                if k.startswith('on'):
                    bad.append(k)
                if k in ('href', 'src', 'action') and v and v.strip().lower().startswith('javascript:') and not v.startswith('javascript:openWin('):
                    bad.append(v)
    P().feed(page)
    print(i, 'BAD' if bad else 'CLEAN', bad)
)";
  const std::string payloads[] = {
      // quotes, a semicolon and a second statement
      "x%22%27%29%3B%20DELETE%20FROM%20KRV_File%3B%20DROP%20TABLE%20KRV_Link%3B--",
      // markup and script
      "%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E",
      "javascript%3Aalert(1)",
      std::string(5000, 'A'),
      "%01%02%FF%FE%C3%28",
      "99999999999999999999999999",
  };
  // Each request carries the payload in every variable its road reads.
  const std::vector<std::string> roads = {
      "postaction=searchdescription&searchtext=P&searchfield=P&matchcase=P&filetypes=P&maxhits=P&thumbstyle=P&DBName=P",
      "postaction=searchagain&searchtype=allselect&keywordlist=P&searchorder=P&currentpos=P&direction=P&maxhits=P",
      "postaction=search&searchtype=anyselect&Keywords=beach&Keywords=P&searchorder=P&filetypes=P&thumbstyle=0",
      "mode=P&DBName=P",
  };
  std::string pages;
  std::vector<std::string> asked;
  for (const std::string& payload : payloads) {
    for (const std::string& road : roads) {
      std::string query;
      for (char c : road) {
        if (c == 'P') query += payload;
        else query += c;
      }
      const TCgiAnswer a = Ask(query);
      ASSERT_FALSE(a.page.empty()) << query;
      EXPECT_EQ(a.sql.find("DELETE"), std::string::npos) << query;
      EXPECT_EQ(a.sql.find("DROP"), std::string::npos) << query;
      EXPECT_EQ(a.sql.find("alert"), std::string::npos) << query;
      if (!asked.empty()) pages += std::string("\0PAGE\0", 6);
      pages += a.page;
      asked.push_back(query);
    }
  }
  const std::vector<std::string> verdicts = lumora_test::SplitLines(lumora_test::RunPython(script, pages));
  ASSERT_EQ(verdicts.size(), asked.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    EXPECT_NE(verdicts[i].find(" CLEAN "), std::string::npos) << asked[i].substr(0, 200) << "\n" << verdicts[i];
  }
  EXPECT_EQ(CatalogueBytes(), before);
}

// Search texts of every length, in both fields, with and without match case:
// a page with hits or the text page's own warning, never a server error.
TEST_F(SearchCatalogue, SearchTextsOfAnyLengthGetAPageNeverAnError) {
  const std::string word = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 1")[0];
  for (std::size_t length : {0, 1, 250, 251, 1000, 10000}) {
    // A text that matches when it can: the word, then blanks, then 'e's.
    std::string text = word.substr(0, std::min(length, word.size()));
    while (text.size() < length) text += text.size() < word.size() + 3 ? ' ' : 'e';
    std::string encoded;
    for (char c : text) encoded += c == ' ' ? std::string("+") : std::string(1, c);
    for (const char* field : {"Description", "Filename"}) {
      for (const char* matchCase : {"TRUE", "FALSE"}) {
        const std::string what = std::to_string(length) + " " + field + " " + matchCase;
        const TCgiAnswer a = Ask("postaction=searchdescription&searchfield=" + std::string(field) +
                                 "&matchcase=" + matchCase + "&searchtext=" + encoded + kPage);
        // No "Status:" header: the page goes out as 200.
        EXPECT_EQ(a.page.find("Status: "), std::string::npos) << what << "\n" << a.page.substr(0, 300);
        if (length == 0) {
          EXPECT_NE(a.page.find(std::string(kNoTextWarning)), std::string::npos) << what;
        } else if (length > kMaxSearchTextLength) {
          EXPECT_NE(a.page.find(std::string(kLongTextWarning)), std::string::npos) << what;
          EXPECT_NE(a.page.find("MAXLENGTH=\"250\""), std::string::npos) << what;
          EXPECT_FALSE(a.sqlRun) << what;
        } else {
          EXPECT_TRUE(a.sqlRun) << what;
          EXPECT_NE(a.page.find("Image Hits"), std::string::npos) << what;
        }
        if (length == 1 && std::string(field) == "Description" && std::string(matchCase) == "FALSE") {
          EXPECT_GT(a.total, 0) << what;
        }
      }
    }
  }
  // The paging road of a text search takes the same limit.
  const TCgiAnswer again = Ask("postaction=searchdescagain&searchfield=Description&searchtext=" +
                               std::string(251, 'x') + "&currentpos=0" + kPage);
  EXPECT_NE(again.page.find(std::string(kLongTextWarning)), std::string::npos);
}

// A file type no file has keeps no file, however large; 0 or less keeps all.
TEST_F(SearchCatalogue, FileTypesAboveTheKnownOnesKeepNoFile) {
  const std::int64_t all = std::stoll(Sqlite("SELECT COUNT(*) FROM KRV_File")[0]);
  const std::int64_t images = std::stoll(Sqlite("SELECT COUNT(*) FROM KRV_File WHERE KRVFileType = 1")[0]);
  struct Case {
    const char* value;
    std::int64_t expected;
  } cases[] = {{"0", all},   {"-3", all},   {"x", all},          {"1", images},
               {"1000", 0},  {"1001", 0},   {"2147483647", 0},   {"2147483648", 0},
               {"99999999999999", 0}};
  for (const Case& c : cases) {
    const TCgiAnswer a = Ask("postaction=search&searchtype=allfiles&filetypes=" + std::string(c.value) + kPage);
    EXPECT_EQ(a.total, c.expected) << c.value;
    const TCgiAnswer t =
        Ask("postaction=searchdescription&searchfield=Filename&searchtext=.&filetypes=" + std::string(c.value) + kPage);
    EXPECT_EQ(t.total, c.expected) << "text search, " << c.value;
  }
}

// The rows above a page are stepped over without being read: the walk ends
// where as many single steps end (the base class's walk), on every road and
// every kind of result, short of the end, at it and past it.
TEST_F(SearchCatalogue, SkippingRowsEndsWhereSteppingEnds) {
  const std::string word = Sqlite("SELECT KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 1 OFFSET 4")[0];
  std::vector<std::int32_t> ids;
  for (const std::string& id : Sqlite("SELECT KeywordID FROM KRV_Keyw ORDER BY KeywordID LIMIT 3"))
    ids.push_back(std::stoi(id));
  const std::vector<TSearchStatement> statements = {
      AllFilesSQL(0),
      AllFilesSQL(1),
      SearchStatement(-1, {}, word, "Description", false, 0, ""),
      SearchStatement(1, ids, "", "", false, 0, "relevancy"),
      SearchStatement(2, {ids[0], ids[1]}, "", "", false, 0, ""),
      SearchPageStatement(-1, {}, word, "Description", false, 0, "", 20, 10),
      SearchPageStatement(3, {}, "", "", false, 1, "", 10, 10),
  };
  TCatalogueOpenArgs args;
  args.Folder = dir_->File("db") + "/";
  args.PrivateFolder = dir_->File("tmp");
  for (const TSearchRoad road : {TSearchRoad::kPageAndCount, TSearchRoad::kWholeResult}) {
    auto catalogue = OpenEngineCatalogue(args, {}, TTableOpening::kOnFirstUse, road);
    for (const TSearchStatement& statement : statements) {
      SCOPED_TRACE(statement.Sql);
      std::int64_t rows = 0;
      for (auto all = catalogue->OpenSearch(statement); !all->Eof(); all->Next()) ++rows;
      ASSERT_GT(rows, 2);
      for (const std::int64_t n : {std::int64_t(1), std::int64_t(2), std::int64_t(7), rows - 1, rows, rows + 1,
                                   rows + 5, std::int64_t(1) << 40}) {
        SCOPED_TRACE(n);
        auto skipping = catalogue->OpenSearch(statement);
        auto stepping = catalogue->OpenSearch(statement);
        EXPECT_EQ(skipping->Skip(n), stepping->TResultRows::Skip(std::min<std::int64_t>(n, rows + 1)));
        for (int i = 0; i < 2; ++i) {
          ASSERT_EQ(skipping->Eof(), stepping->Eof());
          if (stepping->Eof()) break;
          EXPECT_EQ(skipping->Row().FileName, stepping->Row().FileName);
          skipping->Next();
          stepping->Next();
        }
      }
    }
  }
}

}  // namespace
}  // namespace search::test

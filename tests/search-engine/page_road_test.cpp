// A hits page read as the page's rows plus a count is the page the whole
// result gives: the same bytes and the same log lines (the statement logged
// is the search's own), on every kind of request and every page of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

class PageRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_pgroad");
    ASSERT_EQ(WriteGeneratedCatalogue(*dir_, 400, 23), 0);
    WriteSettings("");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_->File("cat.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT KeywordID, KeywordName FROM KRV_Keyw ORDER BY KeywordID LIMIT 3", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ids_.push_back(sqlite3_column_int(st, 0));
      names_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(names_.size(), 3u);
  }
  static void TearDownTestSuite() { delete dir_; }

  static void WriteSettings(const std::string& extra) {
    std::ofstream(dir_->File("lumorafind.ini"))
        << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nMaxSelection=999\nDatabasePath="
        << dir_->File("db") << "\nTempPath=" << dir_->File("tmp") << "\n"
        << extra;
  }
  static TCgiAnswer Ask(const std::string& query, TSearchRoad road) {
    return RunCgi(
        dir_->Path(), query,
        [road](const TCatalogueOpenArgs& a) { return OpenEngineCatalogue(a, {}, TTableOpening::kOnFirstUse, road); },
        "GET");
  }
  // The request as the whole result and the page answer it (and the page
  // counted by the count statement); the total of the page.
  static std::int64_t ExpectSamePage(const std::string& query, bool countStatementToo = false) {
    const TCgiAnswer whole = Ask(query, TSearchRoad::kWholeResult);
    for (const TSearchRoad road : {TSearchRoad::kPageAndCount, TSearchRoad::kPageAndCountStatement}) {
      if (road == TSearchRoad::kPageAndCountStatement && !countStatementToo) continue;
      const TCgiAnswer page = Ask(query, road);
      EXPECT_EQ(page.page, whole.page) << query;
      EXPECT_EQ(page.log, whole.log) << query;
      EXPECT_EQ(page.total, whole.total) << query;
      EXPECT_EQ(page.sql, whole.sql) << query;
    }
    return whole.total;
  }
  static std::string IdList(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? "%2C" : "") + std::to_string(ids_[i]);
    return out;
  }

  static lumora_test::TempDir* dir_;
  static std::vector<std::int32_t> ids_;
  static std::vector<std::string> names_;
};
lumora_test::TempDir* PageRoad::dir_ = nullptr;
std::vector<std::int32_t> PageRoad::ids_;
std::vector<std::string> PageRoad::names_;

TEST_F(PageRoad, EveryRequestKindAndPageIsTheWholeResultsPage) {
  const std::string k1 = "&Keywords=" + names_[0];
  const std::string k3 = k1 + "&Keywords=" + names_[1] + "&Keywords=" + names_[2];
  // The first page of each kind, from the search form.
  const std::vector<std::string> firsts = {
      "postaction=search&searchtype=anyselect&searchorder=relevancy" + k1,
      "postaction=search&searchtype=anyselect&searchorder=relevancy" + k3,
      "postaction=search&searchtype=anyselect&searchorder=alphabetical" + k3,
      "postaction=search&searchtype=anyselect&searchorder=date" + k3,
      "postaction=search&searchtype=anyselect&searchorder=relevancy&filetypes=1" + k3,
      "postaction=search&searchtype=allselect" + k1,
      "postaction=search&searchtype=allselect" + k3,
      "postaction=search&searchtype=allselect&Keywords=" + names_[0] + "&Keywords=" + names_[1],
      "postaction=search&searchtype=anyselect&Keywords=nosuchkeywordanywhere",
      "postaction=searchdescription&searchfield=Description&searchtext=" + names_[0],
      "postaction=searchdescription&searchfield=Description&searchtext=" + names_[0] + "&filetypes=1",
      "postaction=searchdescription&searchfield=filename&matchcase=TRUE&searchtext=a",
      "postaction=searchdescription&searchfield=Description&searchtext=zzzznothingzzzz",
      "mode=all",
      "postaction=search&searchtype=allfiles&filetypes=1",
      "postaction=search&searchtype=allfiles&filetypes=2",
      "postaction=search&searchtype=allfiles&filetypes=99",
  };
  std::int64_t shown = 0;
  for (const std::string& q : firsts) {
    ExpectSamePage(q + "&maxhits=5", true);
    for (const char* variant : {"", "&maxhits=1", "&maxhits=7", "&maxhits=999", "&thumbstyle=0", "&thumbstyle=2"})
      shown += ExpectSamePage(q + variant);
  }
  EXPECT_GT(shown, 0);

  // Every page of each kind through the paging links, and pages past the
  // last: currentpos is the page before, "next" moves on by one page.
  const std::vector<std::string> agains = {
      "postaction=searchagain&searchtype=anyselect&searchorder=relevancy&keywordlist=" + IdList(1),
      "postaction=searchagain&searchtype=anyselect&searchorder=relevancy&keywordlist=" + IdList(3),
      "postaction=searchagain&searchtype=anyselect&searchorder=alphabetical&keywordlist=" + IdList(3),
      "postaction=searchagain&searchtype=allselect&keywordlist=" + IdList(2),
      "postaction=searchdescagain&searchfield=Description&searchtext=" + names_[1],
      "postaction=searchagain&searchtype=allfiles",
      "postaction=searchagain&searchtype=allfiles&filetypes=1",
  };
  for (const std::string& q : agains) {
    const std::int64_t total = ExpectSamePage(q + "&maxhits=50");
    for (std::int64_t pos = 0; pos <= total + 50; pos += 50) {
      ExpectSamePage(q + "&maxhits=50&currentpos=" + std::to_string(pos) + "&direction=next");
      ExpectSamePage(q + "&maxhits=50&currentpos=" + std::to_string(pos + 50) + "&direction=previous");
    }
    for (const std::int64_t pos : {total - 1, total, total + 1, std::int64_t(2400), std::int64_t(1) << 40}) {
      ExpectSamePage(q + "&maxhits=50&currentpos=" + std::to_string(pos) + "&direction=next");
      ExpectSamePage(q + "&maxhits=1&currentpos=" + std::to_string(pos));
    }
  }
}

// With OnlyJPEGandGIF a page leaves some rows out but still walks them: the
// page's rows and its next link are those of the whole result.
TEST_F(PageRoad, RowsLeftOutOfAPageCountAsTheWholeResultCountsThem) {
  WriteSettings("OnlyJPEGandGIF=TRUE\n");
  for (const char* q : {"mode=all&maxhits=9", "postaction=searchagain&searchtype=allfiles&maxhits=9&currentpos=27",
                        "postaction=searchagain&searchtype=allfiles&maxhits=9&currentpos=27&direction=next"})
    ExpectSamePage(q);
  WriteSettings("");
}

}  // namespace
}  // namespace search::test

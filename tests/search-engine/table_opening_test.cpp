// Tables opened on first use: every request kind gives the same page, byte for
// byte, as with every table opened at once, and opens only the tables its page
// reads (a search form none, a keyword form the keywords).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

class TableOpening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_tblopen");
    fs::create_directories(dir_->File("db"));
    fs::create_directories(dir_->File("tmp"));
    fs::create_directories(dir_->File("empty"));
    const std::string tool = std::string(LUMORA_TOOLS_DIR) + "/catalogue-writer";
    ASSERT_EQ(lumora_test::RunTool(tool + " --generate 300 --seed 11 --sqlite " + dir_->File("cat.sqlite") + " " +
                                   dir_->File("db")),
              0);
    // One program folder per debug mode: with 1 and 2 a search form runs
    // the silent query after the page.
    for (const char* mode : {"0", "1", "2"}) {
      const std::string folder = dir_->File(std::string("cgi") + mode);
      fs::create_directories(folder);
      std::ofstream(folder + "/lumorafind.ini")
          << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nShowFilename=True\nShowFileDate=True\n"
          << "MaxSelection=999\nDebugMode=" << mode << "\nDatabasePath=" << dir_->File("db")
          << "\nTempPath=" << dir_->File("tmp") << "\n[DBAliases]\nnone=" << dir_->File("empty") << "\n";
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  struct TAnswer : TCgiAnswer {
    std::set<std::string> opened;  // the tables, from the catalogue's log
  };
  static TAnswer Ask(const std::string& mode, const std::string& query, TTableOpening opening) {
    auto opened = std::make_shared<std::set<std::string>>();
    TCatalogueOpener opener = [opening, opened](const TCatalogueOpenArgs& a) {
      auto log = [opened](std::string_view line) {
        if (line.substr(0, 14) == "Opening table ") opened->emplace(line.substr(14));
      };
      return OpenEngineCatalogue(a, log, opening);
    };
    TAnswer answer;
    static_cast<TCgiAnswer&>(answer) = RunCgi(dir_->File("cgi" + mode), query, opener, "POST");
    answer.opened = *opened;
    return answer;
  }

  static lumora_test::TempDir* dir_;
};
lumora_test::TempDir* TableOpening::dir_ = nullptr;

TEST_F(TableOpening, EveryRequestKindGivesTheSamePageAndOpensOnlyWhatItReads) {
  const std::set<std::string> none;
  const std::set<std::string> keywords = {"KRV_Keyw.DAT"};
  // A page of hits looks each folder and description up.
  const std::set<std::string> hits = {"KRV_File.DAT", "KRV_Path.DAT"};
  const std::set<std::string> keywordHits = {"KRV_Keyw.DAT", "KRV_File.DAT", "KRV_Path.DAT"};
  struct Case {
    const char* mode;
    std::string query;
    std::set<std::string> opened;
  } cases[] = {
      {"0", "", keywords},
      {"0", "mode=DESCRIPTION", none},
      {"0", "mode=description&DBName=none", none},
      {"0", "DBName=none", none},
      {"1", "", keywords},
      {"1", "mode=DESCRIPTION", none},
      {"2", "mode=DESCRIPTION&maxhits=10", hits},
      {"0", "postaction=search&searchtype=anyselect&searchorder=relevancy&Keywords=beach", keywordHits},
      {"0", "postaction=search&searchtype=anyselect&searchorder=alphabetical&Keywords=beach&Keywords=sunset"
            "&Keywords=mountain&thumbstyle=0",
       keywordHits},
      {"0", "postaction=search&searchtype=anyselect&searchorder=date&Keywords=beach&Keywords=Sunset&thumbstyle=1",
       keywordHits},
      {"0", "postaction=search&searchtype=allselect&Keywords=beach&Keywords=sunset&Keywords=mountain", keywordHits},
      {"0", "postaction=search&searchtype=anyselect&Keywords=no+such+keyword", keywords},
      {"0", "postaction=searchagain&searchtype=anyselect&keywordlist=1%2C2%2C3&currentpos=0&direction=next"
            "&maxhits=10",
       hits},
      {"0", "postaction=searchdescription&searchfield=Description&searchtext=sunset", hits},
      {"0", "postaction=searchdescription&searchfield=Filename&matchcase=TRUE&searchtext=.&filetypes=1", hits},
      {"0", "postaction=searchdescagain&searchfield=Description&searchtext=sunset&currentpos=0&maxhits=10", hits},
      {"0", "mode=all", hits},
      {"0", "mode=all&thumbstyle=2&maxhits=All", hits},
      {"0", "postaction=searchagain&searchtype=allfiles&currentpos=100&direction=next&maxhits=50", hits},
      {"0", "postaction=searchagain&searchtype=allfiles&currentpos=100&direction=previous", hits},
      {"0", "postaction=search&searchtype=allfiles&filetypes=2", hits},
      {"0", "postaction=search&searchtype=allfiles&filetypes=1&currentpos=40", hits},
      {"0", "postaction=search&searchtype=allfiles&filetypes=999", none},
      {"0", "mode=all&DBName=none", none},
  };
  for (const Case& c : cases) {
    const std::string what = std::string("DebugMode=") + c.mode + " " + c.query;
    const TAnswer eager = Ask(c.mode, c.query, TTableOpening::kAllAtOnce);
    const TAnswer lazy = Ask(c.mode, c.query, TTableOpening::kOnFirstUse);
    ASSERT_FALSE(eager.page.empty()) << what;
    EXPECT_EQ(lazy.page, eager.page) << what;
    EXPECT_EQ(lazy.total, eager.total) << what;
    EXPECT_EQ(lazy.opened, c.opened) << what;
  }
}

// A folder without a catalogue is reported on every page, though the form
// opens no table to find out.
TEST_F(TableOpening, MissingCatalogueIsReportedOnTheForms) {
  for (const char* query : {"DBName=none", "mode=DESCRIPTION&DBName=none"}) {
    const TAnswer a = Ask("0", query, TTableOpening::kOnFirstUse);
    EXPECT_NE(a.page.find("Error Encountered opening the database."), std::string::npos) << query;
    EXPECT_TRUE(a.opened.empty()) << query;
  }
}

}  // namespace
}  // namespace search::test

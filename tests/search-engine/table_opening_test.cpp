// Tables opened on first use: every request kind gives the same page, byte for
// byte, as with every table opened at once, and opens only the tables its page
// reads (a search form none, a keyword form the keywords); the program itself,
// watched by strace, opens no other table file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>

#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/required_tool.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

class TableOpening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_tblopen");
    fs::create_directories(dir_->File("empty"));
    ASSERT_EQ(WriteGeneratedCatalogue(*dir_, 300, 11), 0);
    // A copy whose keyword table is cut short after its first bytes.
    fs::copy(dir_->File("db"), dir_->File("damaged"));
    fs::resize_file(dir_->File("damaged") + "/KRV_Keyw.DAT", 100);
    // A copy with its file names in lower case, as copied from a file system
    // that ignores case: the engine finds each table without case.
    fs::create_directories(dir_->File("lower"));
    for (const auto& entry : fs::directory_iterator(dir_->File("db"))) {
      std::string name = entry.path().filename().string();
      for (char& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      fs::copy_file(entry.path(), dir_->File("lower") + "/" + name);
    }
    // One program folder per debug mode: with 1 and 2 a search form runs
    // the silent query after the page.
    for (const char* mode : {"0", "1", "2"}) {
      const std::string folder = dir_->File(std::string("cgi") + mode);
      fs::create_directories(folder);
      std::ofstream(folder + "/lumorafind.ini")
          << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nShowFilename=True\nShowFileDate=True\n"
          << "MaxSelection=999\nDebugMode=" << mode << "\nDatabasePath=" << dir_->File("db")
          << "\nTempPath=" << dir_->File("tmp") << "\n[DBAliases]\nnone=" << dir_->File("empty") << "\ndamaged=" << dir_->File("damaged")
          << "\nlower=" << dir_->File("lower") << "\nmissing=" << dir_->File("no such folder") << "\n";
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
      {"0", "mode=DESCRIPTION&DBName=missing", none},
      {"0", "mode=all&DBName=missing", none},
      {"0", "mode=DESCRIPTION&DBName=lower", none},
      {"1", "mode=DESCRIPTION&DBName=lower", none},
      {"0", "DBName=lower", keywords},
      {"0", "postaction=search&searchtype=allfiles&filetypes=2&DBName=lower", hits},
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

// A folder without a catalogue, or no folder at all, is reported on every
// page, though the form opens no table to find out.
TEST_F(TableOpening, MissingCatalogueIsReportedOnTheForms) {
  for (const char* query : {"DBName=none", "mode=DESCRIPTION&DBName=none", "DBName=missing",
                            "mode=DESCRIPTION&DBName=missing"}) {
    const TAnswer a = Ask("0", query, TTableOpening::kOnFirstUse);
    EXPECT_NE(a.page.find("Error Encountered opening the database."), std::string::npos) << query;
    EXPECT_TRUE(a.opened.empty()) << query;
  }
}

// A keyword table that cannot be read is reported on the keyword form as
// before, at the top and in place of the list; a page or search that does not
// read that table now answers.
TEST_F(TableOpening, UnreadableKeywordTableIsReportedOnTheKeywordForm) {
  for (const char* mode : {"0", "1"}) {
    const TAnswer eager = Ask(mode, "DBName=damaged", TTableOpening::kAllAtOnce);
    const TAnswer lazy = Ask(mode, "DBName=damaged", TTableOpening::kOnFirstUse);
    EXPECT_EQ(lazy.page, eager.page) << mode;
    EXPECT_NE(lazy.page.find("Error Encountered opening the database."), std::string::npos) << mode;
    EXPECT_NE(lazy.page.find("Error encountered accessing your database!"), std::string::npos) << mode;
  }
  const TAnswer text = Ask("0", "mode=DESCRIPTION&DBName=damaged", TTableOpening::kOnFirstUse);
  EXPECT_EQ(text.page.find("Error Encountered"), std::string::npos);
  const TAnswer all = Ask("0", "mode=all&DBName=damaged", TTableOpening::kOnFirstUse);
  EXPECT_EQ(all.page.find("Status:"), std::string::npos);
  EXPECT_GT(all.total, 0);
  const TAnswer keyword =
      Ask("0", "postaction=search&searchtype=anyselect&Keywords=beach&DBName=damaged", TTableOpening::kOnFirstUse);
  EXPECT_NE(keyword.page.find("Status: 500"), std::string::npos);
}

// The built program, one process per request as a web server runs it: strace
// lists every file it opens. A form opens no table file (the silent query of
// DebugMode 1 reads the files table); no request opens a table it does not read.
TEST_F(TableOpening, TheProgramOpensOnlyTheTableFilesItReads) {
  LUMORA_REQUIRE_TOOL(lumora_test::RunTool("strace -f -o /dev/null true") == 0, "strace");
  const std::string program = std::string(LUMORA_TOOLS_DIR) + "/../search-engine/lumorafind";
  ASSERT_TRUE(fs::exists(program)) << program;
  const std::set<std::string> none;
  const std::set<std::string> keywords = {"KRV_Keyw"};
  const std::set<std::string> hits = {"KRV_File", "KRV_Path"};
  const std::set<std::string> keywordHits = {"KRV_Keyw", "KRV_File", "KRV_Link", "KRV_Path"};
  struct Case {
    const char* mode;
    const char* query;
    std::set<std::string> opened;
  } cases[] = {
      {"0", "mode=DESCRIPTION", none},
      {"0", "", keywords},
      {"1", "mode=DESCRIPTION", {"KRV_File"}},
      {"1", "", {"KRV_Keyw", "KRV_File"}},
      {"0", "postaction=search&searchtype=anyselect&searchorder=relevancy&Keywords=beach&Keywords=sunset",
       keywordHits},
      {"0", "postaction=search&searchtype=allselect&Keywords=beach&Keywords=sunset", keywordHits},
      {"0", "postaction=searchdescription&searchfield=Description&searchtext=sunset", hits},
      {"0", "mode=all", hits},
      {"0", "postaction=searchagain&searchtype=allfiles&filetypes=2&currentpos=10&direction=previous", hits},
  };
  // The tables are read from the generation the catalogue's name leads to.
  const std::regex tableFile(R"re(openat\(AT_FDCWD, "[^"]*/db(?:\.[0-9]+)?/(KRV_[A-Za-z]+)\.(DAT|IDX|BLB)")re");
  for (const Case& c : cases) {
    const std::string folder = dir_->File(std::string("cgi") + c.mode);
    fs::copy_file(program, folder + "/lumorafind", fs::copy_options::overwrite_existing);
    const std::string trace = dir_->File("trace.txt");
    const std::string command = "cd " + folder + " && REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/lumorafind CGI_LOG_DIR=" +
                                dir_->File("log") + " QUERY_STRING='" + c.query +
                                "' strace -f -e trace=openat,open -o " + trace + " ./lumorafind";
    const std::string page = lumora_test::ToolOutput(command);
    const std::string what = std::string("DebugMode=") + c.mode + " " + c.query;
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << what;
    EXPECT_EQ(page.find("Status: 500"), std::string::npos) << what;
    std::ifstream in(trace);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_NE(text.find("lumorafind.ini"), std::string::npos) << what << ": no trace";
    std::set<std::string> opened;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tableFile); it != std::sregex_iterator(); ++it) {
      opened.insert((*it)[1]);
    }
    EXPECT_EQ(opened, c.opened) << what;
  }
}

}  // namespace
}  // namespace search::test

// The built program over a catalogue whose keyword table collates in a
// language other than 0. Linked whole (release trees), lumorafind cannot open
// ICU and hands the request to lumorafind-shared beside it, body and all: the
// page is the twin's own, and the hits are those of the same catalogue in
// language 0. Without the twin the page is an error page, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

namespace fs = std::filesystem;

const std::string kBuilt = std::string(LUMORA_TOOLS_DIR) + "/../search-engine/";

class ProgramLanguage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new lumora_test::TempDir("lumora_proglang");
    ASSERT_EQ(WriteGeneratedCatalogue(*dir_, 200, 7), 0);
    fs::copy(dir_->File("db"), dir_->File("german"));
    {
      ldb::TDataSession session;
      session.SetPrivateDir(dir_->File("tmp"));
      ldb::TDataDirectory& db = session.OpenDatabase("german", dir_->File("german"));
      ldb::TQueryStatement alter(db);
      alter.Prepare("ALTER TABLE KRV_Keyw ADD Spare INTEGER LANGUAGE 'German (Standard)'");
      alter.Execute();  // ALTER changes a column too: one the program never reads
    }
    // "with" holds the program and, where it was built, its twin; "alone"
    // the program only.
    for (const char* name : {"with", "alone"}) {
      const std::string folder = dir_->File(name);
      fs::create_directories(folder);
      fs::copy_file(kBuilt + "lumorafind", folder + "/lumorafind");
      std::ofstream(folder + "/lumorafind.ini")
          << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nMaxSelection=999\nDebugMode=0\n"
          << "DatabasePath=" << dir_->File("db") << "\nTempPath=" << dir_->File("tmp") << "\n[DBAliases]\ngerman="
          << dir_->File("german") << "\n";
    }
    if (fs::exists(kBuilt + "lumorafind-shared"))
      fs::copy_file(kBuilt + "lumorafind-shared", dir_->File("with") + "/lumorafind-shared");
  }
  static void TearDownTestSuite() { delete dir_; }

  // One request as a web server makes it; a POST's body goes to standard input.
  static std::string Ask(const std::string& folder, const std::string& program, const std::string& query,
                         bool post) {
    std::string command = "cd " + dir_->File(folder) + " && SCRIPT_NAME=/cgi-bin/lumorafind CGI_LOG_DIR=" +
                          dir_->File("log") + " ";
    if (post) {
      const std::string body = dir_->File("body.txt");
      std::ofstream(body) << query;
      command += "REQUEST_METHOD=POST CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=" +
                 std::to_string(query.size()) + " ./" + program + " < " + body;
    } else {
      command += "REQUEST_METHOD=GET QUERY_STRING='" + query + "' ./" + program + " < /dev/null";
    }
    return lumora_test::ToolOutput(command);
  }
  static std::string Hits(const std::string& page) {
    std::smatch m;
    return std::regex_search(page, m, std::regex("Your search returned [0-9]+ hits")) ? m.str() : "no hits line";
  }

  static lumora_test::TempDir* dir_;
};
lumora_test::TempDir* ProgramLanguage::dir_ = nullptr;

TEST_F(ProgramLanguage, ATableInAnotherLanguageIsAnsweredWholeOrRefusedClearly) {
  const bool whole = lumora_test::ToolOutput("readelf -l " + kBuilt + "lumorafind").find("INTERP") == std::string::npos;
  if (whole) ASSERT_TRUE(fs::exists(kBuilt + "lumorafind-shared"));
  struct Case {
    const char* query;
    bool post;
    bool hits;
  } cases[] = {
      {"DBName=german", false, false},  // the keyword form: every keyword, in the table's order
      {"postaction=search&searchtype=anyselect&Keywords=beach&Keywords=sunset&DBName=german", true, true},
      {"postaction=search&searchtype=allselect&Keywords=beach&Keywords=sunset&DBName=german", false, true},
  };
  for (const Case& c : cases) {
    const std::string page = Ask("with", "lumorafind", c.query, c.post);
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << c.query;
    EXPECT_EQ(page.find("Status: 500"), std::string::npos) << c.query;
    if (whole) EXPECT_EQ(page, Ask("with", "lumorafind-shared", c.query, c.post)) << c.query;
    if (c.hits) {
      std::string plain = c.query;
      plain.erase(plain.find("&DBName=german"));
      EXPECT_EQ(Hits(page), Hits(Ask("with", "lumorafind", plain, c.post))) << c.query;
      EXPECT_NE(Hits(page), "no hits line") << c.query;
    }
    // Alone, the program linked whole cannot open the table: the page says
    // so (the form in its own words, a search with a status).
    const std::string alone = Ask("alone", "lumorafind", c.query, c.post);
    if (whole) {
      EXPECT_TRUE(alone.find("Status: 500") != std::string::npos ||
                  alone.find("Error Encountered opening the database.") != std::string::npos)
          << c.query << "\n" << alone;
    } else {
      EXPECT_EQ(alone, page) << c.query;
    }
  }
}

}  // namespace
}  // namespace search::test

// The request handling end to end over a catalogue stand-in: the pages, the
// warnings, template files, the log lines and searches that run no SQL.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "search-engine/engine_routines.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

// Sends requests through RunCgi with a temporary folder as the engine's directory and a catalogue
// opener supplied by the test, then looks for text in the answer's page and log. The settings file
// has to be in that folder before the call, so a test writes it first or leaves it out on purpose.
// The opener carries the hit count and a pointer to the test's statement list into the fake
// catalogue, which notes the SQL it receives; an empty list therefore shows that no search was
// opened. The closing group checks path rules and settings reading directly, and watches which
// folders a request hands to the opener.
struct TFakeCatalogue : TSearchCatalogue {
  int hits = 0;
  // Borrowed from the test, which must keep the vector alive while requests run; null means the
  // SQL is not recorded.
  std::vector<std::string>* statements = nullptr;
  bool FilesTableOpen() override { return true; }
  // The third name contains markup, so the keyword page can be checked for escaping.
  std::vector<std::string> KeywordNames() override { return {"Sky", "Sea", "<b>Bold</b>"}; }
  // Returns -1 for a name without an ID, which includes the listed "<b>Bold</b>" as well as
  // unknown names.
  std::int32_t KeywordToKeywordID(const std::string& name) override {
    if (name == "Sky") return 4;
    if (name == "Sea") return 9;
    return -1;
  }
  // The SQL is noted but not interpreted: whatever the statement asks for, the result holds the
  // configured number of rows.
  std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement& s) override {
    if (statements) statements->push_back(s.Sql);
    std::vector<THitRow> rows;
    // With hits at 2 the rows are p1.jpg and p2.jpg in "pics\", the folder being written with the
    // backslash of the stored form.
    for (int i = 1; i <= hits; ++i) rows.push_back({"pics\\", "p" + std::to_string(i) + ".jpg", "", ""});
    return std::make_unique<TFakeResult>(rows);
  }
};

// The lambda copies the count and the pointer, so it outlives this call, and it builds a new
// catalogue per opening. The opening arguments are ignored.
TCatalogueOpener Fake(int hits, std::vector<std::string>* statements = nullptr) {
  return [hits, statements](const TCatalogueOpenArgs&) {
    auto c = std::make_unique<TFakeCatalogue>();
    c->hits = hits;
    c->statements = statements;
    return c;
  };
}

// The extra text follows the [Configuration] lines directly: a bare "Key=value" joins that
// section, while text that begins with its own bracketed header starts a new one. The stream is a
// temporary, closed at the end of the statement, so the file is complete before a request reads
// it; a second call replaces the file.
void WriteIni(const lumora_test::TempDir& dir, const std::string& extra = {}) {
  std::ofstream(dir.File("lumorafind.ini")) << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\n"
                                            << extra;
}

TEST(SearchModule, KeywordPageWithItsListAndTheSilentQuery) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  std::vector<std::string> statements;
  const TCgiAnswer a = RunCgi(dir.Path(), "", Fake(0, &statements));
  EXPECT_NE(a.page.find("<SELECT NAME=\"Keywords\" MULTIPLE SIZE=\"14\">"), std::string::npos);
  // The markup in the fake's third keyword must arrive as entities, not as tags.
  EXPECT_NE(a.page.find("&lt;b&gt;Bold&lt;/b&gt;"), std::string::npos);
  // Comparing the whole vector also proves that the silent query was the one statement run.
  EXPECT_EQ(statements, (std::vector<std::string>{SilentQuerySQL(1)}));
  for (const char* line : {"Commencing Logging", "Settings Read", "Opening DB: ", "Temp Folder: ",
                           "Opening DB complete", "ExecRequest Commencement", "Mode=0", "LastExecRequest end"}) {
    EXPECT_TRUE(HasLine(a, line)) << line;
  }
}

// The settings hold the catalogue's folder in its stored form; the log
// names the folders as the system's own paths.
TEST(SearchModule, TheLogNamesFoldersAsNativePaths) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir, "DatabasePath=" + dir.File("db") + "\nTempPath=" + dir.File("tmp") + "\n");
  const TCgiAnswer a = RunCgi(dir.Path(), "", Fake(0));
  // Counts the lines checked; without it the loop would pass on a log that has none of these
  // labels.
  int named = 0;
  for (const std::string& line : a.log) {
    for (const char* label : {"Opening DB: ", "Temp Folder: ", "Load Database: "}) {
      // rfind with position 0 tests for a prefix, so a label in the middle of a line does not
      // count.
      if (line.rfind(label, 0) != 0) continue;
      ++named;
      EXPECT_EQ(line.find('\\'), std::string::npos) << line;
      EXPECT_NE(line.find(dir.Path()), std::string::npos) << line;
    }
  }
  EXPECT_EQ(named, 3) << ::testing::PrintToString(a.log);
}

TEST(SearchModule, MissingSettingsAndUnmappedAliasWarn) {
  lumora_test::TempDir dir("lumora_se");
  // Runs before WriteIni, so there is no settings file yet. The page must carry the warning and
  // still offer the description form.
  TCgiAnswer a = RunCgi(dir.Path(), "mode=description", Fake(0));
  EXPECT_NE(a.page.find("could not be located in your cgi-bin directory!"), std::string::npos);
  EXPECT_NE(a.page.find("value=\"searchdescription\""), std::string::npos);

  WriteIni(dir, "[DBAliases]\nshop=" + dir.Path() + "\n");
  // The alias decodes to "<img src=x>". The warning repeats what the request sent, so the page
  // must hold the escaped form and nowhere the raw tag.
  a = RunCgi(dir.Path(), "DBName=%3Cimg%20src%3Dx%3E", Fake(0));
  EXPECT_NE(a.page.find("The DB Alias, &lt;img src=x&gt;, is not mapped"), std::string::npos);
  EXPECT_EQ(a.page.find("<img src=x>"), std::string::npos);
  // A mapped alias gives no warning and is written back into the form, so that the next request
  // names the same catalogue.
  a = RunCgi(dir.Path(), "DBName=shop", Fake(0));
  EXPECT_EQ(a.page.find("is not mapped"), std::string::npos);
  EXPECT_NE(a.page.find("name=\"DBName\" value=\"shop\""), std::string::npos);
}

// A settings file the web server cannot read: the page says what is wrong
// without the server's paths (and blames no write access); the log has the path.
TEST(SearchModule, UnreadableSettingsPageKeepsThePathForTheLog) {
  lumora_test::TempDir dir("lumora_se");
  std::filesystem::create_directory(dir.File("lumorafind.ini"));  // unreadable as a file, even by root
  const TCgiAnswer a = RunCgi(dir.Path(), "", Fake(0));
  // The text in brackets is the system's wording for opening a directory as a file; the page names
  // the file alone, without its folder.
  EXPECT_NE(a.page.find("cannot read its configuration file, lumorafind.ini (Is a directory)"), std::string::npos)
      << a.page;
  EXPECT_EQ(a.page.find(dir.Path()), std::string::npos);
  EXPECT_EQ(a.page.find("write-access"), std::string::npos);
  EXPECT_TRUE(HasLine(a, "Settings file unreadable: " + dir.File("lumorafind.ini") + ": Is a directory"))
      << ::testing::PrintToString(a.log);
}

TEST(SearchModule, TemplateFilesReplaceThePages) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  // The template uses one placeholder in lower case and one in upper case. "Custom Lumora" can
  // appear only if the file was used and its heading placeholder filled.
  std::ofstream(dir.File("KSearch.htm")) << "<HTML>\n<BODY>\nCustom %heading_text%\n%KEYWORDS%\n</BODY>\n</HTML>\n";
  // Three lines without a BODY: the description page must not show this text, so a template file
  // that merely exists is not enough to be used.
  std::ofstream(dir.File("DSearch.htm")) << "<HTML>\nshort\n</HTML>\n";
  TCgiAnswer a = RunCgi(dir.Path(), "", Fake(0));
  EXPECT_NE(a.page.find("Custom Lumora"), std::string::npos);
  a = RunCgi(dir.Path(), "mode=description", Fake(0));
  EXPECT_EQ(a.page.find("short"), std::string::npos);
}

TEST(SearchModule, KeywordNamesWithoutIDsGiveNoHitsWithoutSql) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  std::vector<std::string> statements;
  // The fake knows no ID for "Gone". It would return five rows to any search, so the no-hits text
  // together with an empty statement list shows that the request was answered without SQL.
  TCgiAnswer a = RunCgi(dir.Path(), "postaction=search&searchtype=anyselect&Keywords=Gone", Fake(5, &statements));
  EXPECT_TRUE(statements.empty());
  EXPECT_NE(a.page.find("Your search failed to return any hits."), std::string::npos);
  // The list decodes to "1) OR (1=1". It does not run as a search for keyword 1 either: the
  // vector, shared with the request before, stays empty.
  a = RunCgi(dir.Path(), "postaction=searchagain&searchtype=allselect&keywordlist=1)%20OR%20(1=1", Fake(5, &statements));
  EXPECT_TRUE(statements.empty());
  // The repeated Keywords field gives two names, which the fake turns into 4 and 9. This is the
  // first request here that reaches OpenSearch.
  a = RunCgi(dir.Path(), "postaction=search&searchtype=allselect&Keywords=Sky&Keywords=Sea", Fake(5, &statements),
             "POST");
  // An assertion that stops the test, because the next lines index the first statement.
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_NE(statements[0].find("(KeywordID IN (4,9))"), std::string::npos);
  // A file must match all the selected keywords, so the count required equals the number of IDs,
  // here 2.
  EXPECT_NE(statements[0].find("HAVING Count(KeywordID)>=2"), std::string::npos);
  EXPECT_TRUE(HasLine(a, "Search SQL= SELECT DISTINCT D.FileID"));
  EXPECT_TRUE(HasLine(a, "Image Total: 5"));
}

TEST(SearchModule, PagingTexts) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  // Positions count from 0 and texts from 1. With 120 hits, "next" from 50 moves to 100 and shows
  // 101 to 120, the last page, so only the previous link remains. The pairs with 50 and 51 hits
  // sit on either side of a full page: 50 offers no next link, 51 does. Position 500 of 10 hits
  // lies past the end and must say so, still with a way back.
  struct Case {
    int hits;
    std::string query;
    std::string description;
    bool next;
    bool previous;
  } cases[] = {
      {120, "mode=all", "Your search returned 120 hits.  Displaying images 1 to 50.", true, false},
      {120, "postaction=searchagain&currentpos=50&direction=next",
       "Your search returned 120 hits.  Displaying images 101 to 120.", false, true},
      {50, "mode=all", "Displaying images 1 to 50.", false, false},
      {51, "mode=all", "Displaying images 1 to 50.", true, false},
      {51, "postaction=searchagain&currentpos=0&direction=next", "Displaying images 51 to 51.", false, true},
      {51, "postaction=searchagain&currentpos=0&direction=previous", "Displaying images 1 to 50.", true, false},
      {10, "postaction=searchagain&currentpos=500&direction=next",
       "There are no remaining images for the current search.", false, true},
  };
  for (const Case& c : cases) {
    const TCgiAnswer a = RunCgi(dir.Path(), c.query, Fake(c.hits));
    EXPECT_NE(a.page.find(c.description), std::string::npos) << c.query << " " << c.hits;
    // Compares presence with the expected flag, so a link that should not be there fails as well
    // as one that is absent.
    EXPECT_EQ(a.page.find(">Next 50 Hits</A>") != std::string::npos, c.next) << c.query << " " << c.hits;
    EXPECT_EQ(a.page.find(">Previous 50 Hits</A>") != std::string::npos, c.previous) << c.query << " " << c.hits;
  }
}

TEST(SearchModule, FailuresGiveAGenericPageAndDetailsInTheLog) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void, which does not fit an opener.
  TCatalogueOpener failing = [](const TCatalogueOpenArgs&) -> std::unique_ptr<TSearchCatalogue> {
    throw std::runtime_error("secret detail /srv/db/KRV_File.DAT");
  };
  // A plain keyword page needs the catalogue too, so the failed opening shows in its text, while
  // the exception's message goes to the log alone.
  TCgiAnswer a = RunCgi(dir.Path(), "", failing);
  EXPECT_NE(a.page.find("Error Encountered opening the database."), std::string::npos);
  EXPECT_NE(a.page.find("Error encountered accessing your database!"), std::string::npos);
  EXPECT_EQ(a.page.find("secret detail"), std::string::npos);
  EXPECT_TRUE(HasLine(a, "Opening DB Error: secret detail"));
  // The same failure met by a search must not reveal the message either.
  a = RunCgi(dir.Path(), "mode=all", failing);
  EXPECT_EQ(a.page.find("secret detail"), std::string::npos);
  EXPECT_NE(a.page.find("500"), std::string::npos);
}

// A catalogue that cannot be read, on opening or during a search, never
// answers a page of no hits: every kind of page shows the database error,
// keeps its form, logs one line with the cause and goes out as 503 with
// Retry-After when the cause passes, 500 otherwise; a HEAD gets the same.
TEST(SearchModule, AnUnreadableCatalogueIsAnErrorPageNeverNoHits) {
  lumora_test::TempDir dir("lumora_se");
  WriteIni(dir);
  // Opens normally and fails at the search, which separates this path from a catalogue that fails
  // on opening.
  struct TFailingSearch : TFakeCatalogue {
    // Handed to the exception as its second argument; true is expected to give 503, false 500.
    bool passing = false;
    std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement&) override {
      throw ECatalogueUnavailable("KRV_Link.DAT: header corrupt", passing);
    }
  };
  const auto failingSearch = [](bool passing) -> TCatalogueOpener {
    return [passing](const TCatalogueOpenArgs&) {
      auto c = std::make_unique<TFailingSearch>();
      c->passing = passing;
      return c;
    };
  };
  // Fails before any catalogue exists, so both keyword pages and searches meet it.
  const auto failingOpen = [](bool passing) -> TCatalogueOpener {
    return [passing](const TCatalogueOpenArgs&) -> std::unique_ptr<TSearchCatalogue> {
      throw ECatalogueUnavailable("the catalogue /srv/db is being switched", passing);
    };
  };
  // Pairs a request with the place of the failure and whether it passes. The form column tells the
  // keyword page's error text from the text search's input field, so a failed text search must
  // come back to its own form.
  struct Case {
    const char* query;
    bool failsOnOpening;
    bool passing;
    const char* form;  // the form the page shows
  } cases[] = {
      {"postaction=search&searchtype=anyselect&Keywords=Sky", false, false, "Error encountered accessing your database!"},
      {"mode=all", false, true, "Error encountered accessing your database!"},
      {"postaction=searchdescription&searchtext=sun&searchfield=Description", false, false, "NAME=\"searchtext\""},
      {"postaction=search&searchtype=anyselect&Keywords=Sky", true, true, "Error encountered accessing your database!"},
      {"postaction=searchdescription&searchtext=sun&searchfield=Description", true, false, "NAME=\"searchtext\""},
      {"", true, true, "Error encountered accessing your database!"},
      {"mode=description", true, false, "NAME=\"searchtext\""},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.query) + (c.failsOnOpening ? " (opening)" : " (search)");
    const TCatalogueOpener opener = c.failsOnOpening ? failingOpen(c.passing) : failingSearch(c.passing);
    const TCgiAnswer a = RunCgi(dir.Path(), c.query, opener);
    EXPECT_EQ(a.page.find("failed to return any hits"), std::string::npos) << what;
    EXPECT_NE(a.page.find("Error Encountered opening the database."), std::string::npos) << what;
    EXPECT_NE(a.page.find(c.form), std::string::npos) << what;
    // The status and Retry-After are matched as adjacent lines, so their order counts too.
    EXPECT_NE(a.page.find(c.passing ? "Status: 503 Service Unavailable\r\nRetry-After: 5\r\n"
                                    : "Status: 500 Internal Server Error\r\n"),
              std::string::npos)
        << what;
    // Also rules out Retry-After on a lasting failure, where waiting would not help.
    EXPECT_EQ(a.page.find("Retry-After") != std::string::npos, c.passing) << what;
    EXPECT_TRUE(HasLine(a, c.failsOnOpening ? "Opening DB Error: the catalogue /srv/db is being switched"
                                            : "Search failed: KRV_Link.DAT: header corrupt"))
        << what;
    // The opener builds its failure anew for each request, so it can serve twice. The HEAD answer
    // must equal the GET answer up to its blank line; the 4 added is the length of "\r\n\r\n",
    // which keeps that line in the comparison.
    const TCgiAnswer head = RunCgi(dir.Path(), c.query, opener, "HEAD");
    EXPECT_EQ(head.page, a.page.substr(0, a.page.find("\r\n\r\n") + 4)) << what;
  }
}

}  // namespace
}  // namespace search::test

namespace search::test {
namespace {

TEST(EnginePaths, SettingsPathRules) {
  const TEnginePaths p("/srv/cgi-bin/", "D");
  // A relative folder is appended to the base as it is: ".." is not resolved and the backslashes
  // stay.
  EXPECT_EQ(p.GetTruePath(SlashesToBackslashes("../DB/")), "/srv/cgi-bin/..\\DB\\");
  EXPECT_EQ(p.GetTruePath("\\DB"), "\\DB");  // rooted: absolute on Linux
  EXPECT_EQ(p.GetTruePath("D:\\Cat"), "D:\\Cat");
  // The D given to the constructor takes the marker's place, and true asks for a closing
  // backslash. A bare marker gives an empty string, not a lone backslash.
  EXPECT_EQ(p.fixpath("!Vol!%\\Pics", true), "D:\\Pics\\");
  EXPECT_EQ(p.fixpath("!Vol!", true), "");
  // With false the closing backslash goes, and the blanks around the path are trimmed.
  EXPECT_EQ(p.fixpath("  C:\\Pics\\  ", false), "C:\\Pics");
  // A path with a drive becomes a file URL with forward slashes and its space left as it is; a
  // relative path only has its slashes turned.
  EXPECT_EQ(p.dogetfileref("C:\\Pics\\a b.jpg"), "file:///C:/Pics/a b.jpg");
  EXPECT_EQ(p.dogetfileref("pics\\a.jpg"), "pics/a.jpg");
}

TEST(EnginePaths, AliasAndWildcardFromTheSettingsFile) {
  lumora_test::TempDir dir("lumora_se");
  std::ofstream(dir.File("lumorafind.ini")) << "[Configuration]\nVersion=x\nWildCardValue=D:\\\nDatabasePath=../DB/\n"
                                            << "[DBAliases]\nshop=D:\\Cat\nshop_Keyword=/k.htm\n";
  // Shared by both reads below, so the second one also shows what is reset between them.
  TPageData data;
  std::string folder = ReadEngineSettings(dir.Path(), "shop", data, {});
  EXPECT_EQ(folder, "D:\\Cat");
  EXPECT_EQ(data.Alias, "shop");
  EXPECT_EQ(data.AliasKeywordLink, "/k.htm");
  // The setting is written as "D:\" and comes back without its closing backslash.
  EXPECT_EQ(data.Settings.WildCardValue, "D:");
  EXPECT_TRUE(data.Warning.empty());
  // An unmapped alias falls back to DatabasePath and sets the warning; "shop" from the first read
  // must not remain in Alias.
  folder = ReadEngineSettings(dir.Path(), "none", data, {});
  EXPECT_EQ(folder, "../DB/");
  EXPECT_EQ(data.Warning, "The DB Alias, none, is not mapped to a path in your configuration file!");
  EXPECT_TRUE(data.Alias.empty());
}

TEST(EnginePaths, TempPathDbPutsThePrivateFolderInTheCatalogue) {
  lumora_test::TempDir dir("lumora_se");
  std::ofstream(dir.File("lumorafind.ini")) << "[Configuration]\nVersion=x\nTempPath=db\nDatabasePath=" << dir.Path()
                                            << "/cat\n";
  std::string privateFolder, folder;
  // Notes the folders it is given and returns no catalogue, since only the arguments matter here.
  TCatalogueOpener spy = [&](const TCatalogueOpenArgs& a) -> std::unique_ptr<TSearchCatalogue> {
    privateFolder = a.PrivateFolder;
    folder = a.Folder;
    return nullptr;
  };
  RunCgi(dir.Path(), "", spy);
  // Two empty strings would pass this if the opener were not called; the check of the folder's
  // value that follows excludes that.
  EXPECT_EQ(privateFolder, folder);
  // The setting has forward slashes and no closing one; the opener receives backslashes and a
  // closing one.
  EXPECT_EQ(folder, SlashesToBackslashes(dir.Path() + "/cat") + "\\");
}

}  // namespace
}  // namespace search::test

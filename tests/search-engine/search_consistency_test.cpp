// A hits page tells of one committed state of the catalogue while other
// processes commit: the total it gives is the number of rows it lists.
// Writers mark and unmark six files at a time in one statement each; a page
// of a search for the mark lists every hit, so its total is a multiple of
// six and equals its rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "platform/os/system.h"
#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace {

constexpr int kGroup = 6;

// Marks (or unmarks) the six files of group g: one statement, one commit.
std::string MarkSql(int g, bool mark) {
  return "UPDATE \"KRV_File.DAT\" SET Description = '" + std::string(mark ? "zqmark" : "plain") +
         "' WHERE FileID > " + std::to_string(g * kGroup) + " AND FileID <= " + std::to_string((g + 1) * kGroup);
}

// Runs statements in a process of its own (a session of its own on the
// catalogue); the exit code counts the statements that committed. An
// impatient writer tries each lock once, where others wait as the file
// layer does.
template <class Statements>
pid_t StartWriter(const std::string& folder, const std::string& privateDir, Statements statements,
                  bool impatient = false) {
  const pid_t child = fork();
  if (child != 0) return child;
  int committed = 0;
  try {
    if (impatient) plat::SetLockRetryPolicy({1, std::chrono::milliseconds(0)});
    ldb::FreeFileList();
    ldb::TDataSession session;
    session.SetPrivateDir(privateDir);
    session.SetLockRetryCount(0);
    session.SetLockWaitTime(0);
    ldb::TDataDirectory& directory = session.OpenDatabase("db", folder);
    for (const std::string& sql : statements()) {
      try {
        ldb::TQueryStatement statement(directory);
        statement.Prepare(sql);
        statement.Execute();
        ++committed;
      } catch (const ldb::ELDBEngineError&) {
        // A reader holds the table: this change waits for a later turn.
      }
    }
  } catch (...) {
    _exit(250);
  }
  _exit(std::min(committed, 249));
}

int WaitForWriter(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The rows a page lists, from its description line.
std::int64_t RowsListed(const std::string& page) {
  static const std::regex listed("Your search returned [0-9]+ hits\\.  Displaying images [0-9]+ to ([0-9]+)\\.");
  std::smatch m;
  if (std::regex_search(page, m, listed)) return std::stoll(m[1]);
  return 0;
}

// The engine's catalogue, with a step that runs once its search is open.
class TSteppedCatalogue : public TSearchCatalogue {
 public:
  TSteppedCatalogue(std::unique_ptr<TSearchCatalogue> inner, std::function<void()> afterOpen)
      : inner_(std::move(inner)), afterOpen_(std::move(afterOpen)) {}
  bool FilesTableOpen() override { return inner_->FilesTableOpen(); }
  std::vector<std::string> KeywordNames() override { return inner_->KeywordNames(); }
  std::int32_t KeywordToKeywordID(const std::string& name) override { return inner_->KeywordToKeywordID(name); }
  std::unique_ptr<TSearchResult> OpenSearch(const TSearchStatement& statement) override {
    auto result = inner_->OpenSearch(statement);
    if (afterOpen_) std::exchange(afterOpen_, nullptr)();
    return result;
  }
  std::shared_ptr<void> HoldReading(const TSearchStatement& s) override { return inner_->HoldReading(s); }

 private:
  std::unique_ptr<TSearchCatalogue> inner_;
  std::function<void()> afterOpen_;
};

class SearchConsistency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WriteGeneratedCatalogue(dir_, 120, 7), 0);
    std::ofstream(dir_.File("lumorafind.ini"))
        << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nMaxSelection=999\nDatabasePath="
        << dir_.File("db") << "\nTempPath=" << dir_.File("tmp") << "\n";
  }
  TCgiAnswer Search(std::function<void()> afterOpen = {}) {
    return RunCgi(dir_.Path(), "postaction=searchdescription&searchfield=Description&searchtext=zqmark&maxhits=999",
                  [afterOpen](const TCatalogueOpenArgs& a) {
                    return std::make_unique<TSteppedCatalogue>(OpenEngineCatalogue(a, {}), afterOpen);
                  });
  }
  lumora_test::TempDir dir_{"lumora_consist"};
};

// A writer that commits between the count and the rows' reading cannot
// make the page contradict itself: it waits for the page.
TEST_F(SearchConsistency, ACommitWhileThePageIsReadWaitsForThePage) {
  const std::string folder = dir_.File("db"), tmp = dir_.File("tmp");
  ASSERT_EQ(WaitForWriter(StartWriter(folder, tmp, [] { return std::vector<std::string>{MarkSql(0, true)}; })), 1);
  int committedMeanwhile = -1;
  const TCgiAnswer a = Search([&] {
    committedMeanwhile = WaitForWriter(
        StartWriter(folder, tmp, [] { return std::vector<std::string>{MarkSql(1, true)}; }, true));
  });
  EXPECT_EQ(committedMeanwhile, 0);
  EXPECT_EQ(a.total, kGroup);
  EXPECT_EQ(RowsListed(a.page), a.total) << a.page;
  // Once the page is out the writer goes on.
  ASSERT_EQ(WaitForWriter(StartWriter(folder, tmp, [] { return std::vector<std::string>{MarkSql(1, true)}; })), 1);
  const TCgiAnswer after = Search();
  EXPECT_EQ(after.total, 2 * kGroup);
  EXPECT_EQ(RowsListed(after.page), after.total);
}

// Two writers commit over and over while pages are read: every page's
// total is one the writers can leave, and it equals the rows listed.
TEST_F(SearchConsistency, PagesReadWhileWritersCommitAgreeWithThemselves) {
  const std::string folder = dir_.File("db"), tmp = dir_.File("tmp");
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    writers.push_back(StartWriter(folder, tmp, [w] {
      std::vector<std::string> statements;
      for (int round = 0; round < 150; ++round) statements.push_back(MarkSql(w, round % 2 == 0));
      return statements;
    }));
  }
  int pagesWithHits = 0;
  for (int i = 0; i < 40; ++i) {
    const TCgiAnswer a = Search();
    SCOPED_TRACE("page " + std::to_string(i) + ": total " + std::to_string(a.total));
    EXPECT_EQ(a.total % kGroup, 0);
    EXPECT_EQ(RowsListed(a.page), a.total);
    if (a.total > 0) ++pagesWithHits;
  }
  for (const pid_t w : writers) EXPECT_GE(WaitForWriter(w), 0);
  RecordProperty("PagesWithHits", pagesWithHits);
}

}  // namespace
}  // namespace search::test

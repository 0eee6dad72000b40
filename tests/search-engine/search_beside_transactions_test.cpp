// Searches of every kind go on beside programs whose transactions insert,
// change and delete files and their links: no search waits on a commit that
// waits on it, every search is answered in good time, and the commits keep
// coming. Real processes, as on a site: each search is a process of its own
// (a CGI request), each writer a program with its own session.
//
// LUMORA_SOAK_SECONDS makes it a soak of that many seconds with six search
// loops and a minute's patience (bench/search_beside_writers.sh); the
// figures go to the test's output either way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "platform/os/system.h"
#include "search-engine/catalogue_access.h"
#include "tests/search-engine/cgi_support.h"
#include "tests/support/temp_dir.h"

namespace search::test {
namespace beside_transactions {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One line to the process's own report file, written whole at once so that a
// process killed later has said everything up to then.
void Report(const std::string& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

struct TSoak {
  int seconds = 15;
  int searchLoops = 4;
  int writers = 2;
  // A search not answered in this time is a search that got no answer.
  double patienceMs = 20000;
};

TSoak SoakSettings() {
  TSoak soak;
  if (const char* text = std::getenv("LUMORA_SOAK_SECONDS"); text && std::atoi(text) > 0) {
    soak.seconds = std::atoi(text);
    soak.searchLoops = 6;
    soak.patienceMs = 60000;
  }
  return soak;
}

// The statements of writer w's transaction number r: a file of its own is
// added with two links, changed with a link moved, then deleted with its
// links; each transaction also edits an existing file's description and
// links in place, as the configuration tool's edits do.
std::vector<std::string> Transaction(int w, int r) {
  const std::string name = "soak_w" + std::to_string(w) + "_" + std::to_string(r / 3) + ".jpg";
  const std::string own = "(SELECT FileID FROM \"KRV_File.DAT\" WHERE Filename = '" + name + "')";
  const std::string existing = std::to_string(1 + w * 20 + r % 20);
  std::vector<std::string> s = {"UPDATE \"KRV_File.DAT\" SET Description = 'edited " + std::to_string(r) +
                                    "' WHERE FileID = " + existing,
                                "DELETE FROM \"KRV_Link.DAT\" WHERE FileID = " + existing + " AND KeywordID = 9",
                                "INSERT INTO \"KRV_Link.DAT\" SELECT FileID, 9 FROM \"KRV_File.DAT\" WHERE FileID = " +
                                    existing};
  switch (r % 3) {
    case 0:
      s.push_back("INSERT INTO \"KRV_File.DAT\" (Filename, PathID, KRVFileType, Description) VALUES ('" + name +
                  "', 1, 1, 'sunset soak')");
      s.push_back("INSERT INTO \"KRV_Link.DAT\" SELECT FileID, 1 FROM \"KRV_File.DAT\" WHERE Filename = '" + name +
                  "'");
      s.push_back("INSERT INTO \"KRV_Link.DAT\" SELECT FileID, 2 FROM \"KRV_File.DAT\" WHERE Filename = '" + name +
                  "'");
      break;
    case 1:
      s.push_back("UPDATE \"KRV_File.DAT\" SET Description = 'sunset soak changed' WHERE Filename = '" + name + "'");
      s.push_back("UPDATE \"KRV_Link.DAT\" SET KeywordID = 3 WHERE KeywordID = 2 AND FileID IN " + own);
      break;
    default:
      s.push_back("DELETE FROM \"KRV_Link.DAT\" WHERE FileID IN " + own);
      s.push_back("DELETE FROM \"KRV_File.DAT\" WHERE Filename = '" + name + "'");
      break;
  }
  return s;
}

// A writer: transactions until the deadline. Each commit reports "c <ms>",
// each transaction that failed "f <code> <ms>" (rolled back; the next one
// goes on).
[[noreturn]] void RunWriter(const std::string& folder, const std::string& privateDir, int w,
                            Clock::time_point deadline, const std::string& report) {
  try {
    ldb::FreeFileList();
    ldb::TDataSession session;
    session.SetPrivateDir(privateDir);
    ldb::TDataDirectory& directory = session.OpenDatabase("db", folder);
    for (int r = 0; Clock::now() < deadline; ++r) {
      const Clock::time_point start = Clock::now();
      try {
        directory.StartTransaction();
        for (const std::string& sql : Transaction(w, r)) {
          ldb::TQueryStatement statement(directory);
          statement.Prepare(sql);
          statement.Execute();
        }
        directory.CommitTransaction(true, false);
        Report(report, "c " + std::to_string(MillisecondsSince(start)));
      } catch (const ldb::ELDBEngineError& error) {
        try {
          directory.RollbackTransaction();
        } catch (...) {
        }
        Report(report, "f " + std::to_string(error.ErrorCode) + " " + std::to_string(MillisecondsSince(start)));
      }
    }
  } catch (const std::exception& error) {
    Report(report, std::string("x ") + error.what());
    _exit(2);
  }
  _exit(0);
}

// One search in a process of its own: exits 0 for a page of hits (or of
// none), 3 for a 503, 5 for a 500, 4 for anything else; the log of a search
// that failed goes to the report.
[[noreturn]] void RunOneSearch(const std::string& programFolder, const std::string& query,
                               const std::string& report) {
  int code = 4;
  try {
    ldb::FreeFileList();
    const TCgiAnswer a = RunCgi(programFolder, query, [](const TCatalogueOpenArgs& args) {
      return OpenEngineCatalogue(args, {});
    });
    if (a.page.find("Status: 503") != std::string::npos)
      code = 3;
    else if (a.page.find("Status: 500") != std::string::npos)
      code = 5;
    else if (a.page.find("Your search returned") != std::string::npos ||
             a.page.find("Your search failed to return any hits") != std::string::npos)
      code = 0;
    if (code != 0)
      for (const std::string& line : a.log)
        if (line.find("fail") != std::string::npos || line.find("Error") != std::string::npos)
          Report(report, "log " + query + ": " + line);
  } catch (const std::exception& error) {
    Report(report, "log " + query + ": " + error.what());
  }
  _exit(code);
}

// A search loop: one search after another until the deadline, each reported
// as "s <exit code> <ms>"; a search that outlasts the patience is killed
// and reported as "s hung <ms>".
[[noreturn]] void RunSearchLoop(const std::string& programFolder, const std::string& query,
                                Clock::time_point deadline, double patienceMs, const std::string& report) {
  while (Clock::now() < deadline) {
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) RunOneSearch(programFolder, query, report);
    if (child < 0) _exit(2);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (MillisecondsSince(start) > patienceMs) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        Report(report, "s hung " + std::to_string(MillisecondsSince(start)));
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (status == -1) continue;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Report(report, "s " + std::to_string(code) + " " + std::to_string(MillisecondsSince(start)));
  }
  _exit(0);
}

struct TFigures {
  int commits = 0;
  int failedCommits = 0;
  double slowestCommitMs = 0;
  int searches = 0;
  int unanswered = 0;
  int errorPages = 0;
  double slowestSearchMs = 0;
  std::vector<std::string> odd;
};

void ReadReport(const std::string& file, TFigures& f) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, first;
    double ms = 0;
    words >> kind >> first;
    if (kind == "c") {
      ++f.commits;
      f.slowestCommitMs = std::max(f.slowestCommitMs, std::stod(first));
    } else if (kind == "f") {
      ++f.failedCommits;
      words >> ms;
      f.slowestCommitMs = std::max(f.slowestCommitMs, ms);
      f.odd.push_back(line);
    } else if (kind == "s") {
      ++f.searches;
      words >> ms;
      f.slowestSearchMs = std::max(f.slowestSearchMs, ms);
      if (first == "hung" || first == "3") ++f.unanswered;
      if (first != "0" && first != "hung" && first != "3") ++f.errorPages;
      if (first != "0") f.odd.push_back(line);
    } else {
      f.odd.push_back(line);
    }
  }
}

class SearchBesideTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WriteGeneratedCatalogue(dir_, 120, 11), 0);
    std::ofstream(dir_.File("lumorafind.ini"))
        << "[Configuration]\nVersion=Lumora v3.0\nAutoCreateThumbs=False\nDatabasePath=" << dir_.File("db")
        << "\nTempPath=" << dir_.File("tmp") << "\n";
  }
  lumora_test::TempDir dir_{"lumora_beside"};
};

// Keyword searches hold the files table while they read the links table;
// a commit over both tables must never hold one and wait for the other the
// other way round.
TEST_F(SearchBesideTransactions, EverySearchIsAnsweredAndTheCommitsGoOn) {
  const TSoak soak = SoakSettings();
  const std::vector<std::string> queries = {
      "postaction=search&searchorder=relevancy&Keywords=sunset",
      "postaction=search&searchtype=allselect&searchorder=date&Keywords=river&Keywords=city",
      "postaction=searchdescription&searchfield=Description&searchtext=sunset",
      "postaction=search&searchtype=allfiles",
      "postaction=search&searchtype=anyselect&searchorder=alphabetical&Keywords=beach&Keywords=garden",
      "postaction=searchdescription&searchfield=Description&searchtext=soak&maxhits=50"};
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(soak.seconds);
  std::vector<pid_t> children;
  std::vector<std::string> reports;
  for (int w = 0; w < soak.writers; ++w) {
    reports.push_back(dir_.File("writer" + std::to_string(w) + ".txt"));
    const pid_t child = fork();
    if (child == 0) RunWriter(dir_.File("db"), dir_.File("tmp"), w, deadline, reports.back());
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (int s = 0; s < soak.searchLoops; ++s) {
    reports.push_back(dir_.File("search" + std::to_string(s) + ".txt"));
    const pid_t child = fork();
    if (child == 0)
      RunSearchLoop(dir_.Path(), queries[std::size_t(s) % queries.size()], deadline, soak.patienceMs,
                    reports.back());
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  // A writer caught in a wait past the search loops' patience is stopped.
  const Clock::time_point last = deadline + std::chrono::milliseconds(std::int64_t(soak.patienceMs) + 5000);
  for (const pid_t child : children) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > last) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TFigures f;
  for (const std::string& report : reports) ReadReport(report, f);
  std::ostringstream figures;
  figures << soak.seconds << " s, " << soak.searchLoops << " search loops, " << soak.writers
          << " writers: " << f.commits << " commits, " << f.failedCommits << " failed, slowest commit "
          << f.slowestCommitMs << " ms; " << f.searches << " searches, " << f.unanswered << " unanswered, "
          << f.errorPages << " error pages, slowest search " << f.slowestSearchMs << " ms";
  std::cout << figures.str() << std::endl;
  RecordProperty("Figures", figures.str());
  std::string odd;
  for (std::size_t i = 0; i < std::min<std::size_t>(f.odd.size(), 20); ++i) odd += f.odd[i] + "\n";
  SCOPED_TRACE(figures.str() + "\n" + odd);
  EXPECT_GT(f.searches, soak.searchLoops);
  EXPECT_EQ(f.unanswered, 0);
  EXPECT_EQ(f.errorPages, 0);
  EXPECT_EQ(f.failedCommits, 0);
  // A commit every few seconds at least (a deadlock leaves a handful in
  // minutes), none kept waiting as long as a search may be.
  EXPECT_GE(f.commits, soak.seconds / 3);
  EXPECT_LT(f.slowestCommitMs, soak.patienceMs * 3 / 4);
}

// A writer that keeps the files table longer than the search may wait: the
// search gives up holding nothing and says the catalogue is busy for the
// moment (503), not that the program failed (500).
TEST_F(SearchBesideTransactions, ASearchKeptWaitingPastItsPatienceAnswers503) {
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    char c = '?';
    try {
      ldb::FreeFileList();
      ldb::TDataSession session;
      session.SetPrivateDir(dir_.File("tmp"));
      ldb::TDataTable* table = nullptr;
      session.OpenDatabase("db", dir_.File("db")).OpenTable("KRV_File", false, false, false, false, false, false, table);
      table->WriteLock();
      c = 'w';
      // Held until the parent is done.
      [[maybe_unused]] ssize_t n = write(toParent[1], &c, 1);
      n = read(toChild[0], &c, 1);
    } catch (...) {
      [[maybe_unused]] ssize_t n = write(toParent[1], &c, 1);
    }
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  ASSERT_EQ(c, 'w');
  for (const char* query : {"postaction=search&searchorder=relevancy&Keywords=sunset",
                            "postaction=searchdescription&searchfield=Description&searchtext=sunset",
                            "postaction=search&searchtype=allfiles"}) {
    SCOPED_TRACE(query);
    plat::ScopedRetryPolicy brief({20, std::chrono::milliseconds(1)});
    const TCgiAnswer a = RunCgi(dir_.Path(), query, [](const TCatalogueOpenArgs& args) {
      return OpenEngineCatalogue(args, {});
    });
    std::string log;
    for (const std::string& line : a.log) log += line + "\n";
    EXPECT_NE(a.page.find("Status: 503"), std::string::npos) << log;
  }
  [[maybe_unused]] ssize_t n = write(toChild[1], &c, 1);
  int status = 0;
  waitpid(writer, &status, 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

}  // namespace beside_transactions
}  // namespace search::test

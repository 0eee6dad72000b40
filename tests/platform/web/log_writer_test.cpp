#include "platform/web/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/web/http_engine.h"
#include "tests/platform/os/child_process.h"
#include "tests/platform/web/cgi_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/process_state.h"

namespace {
namespace log_writer_test_local {  // apart from the names of the other sources of a unity batch

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(LogWriter, LineFormat) {
  plat::LocalDateTime when;
  when.year = 2026;
  when.month = 12;
  when.day = 3;
  when.hour = 9;
  when.minute = 5;
  when.second = 7;
  EXPECT_EQ(web::TLogWriter::FormatLine(when, 42, "Settings Read"), "2026-12-03 09:05:07,  42 : Settings Read\r\n");
  // A value from the request cannot start a line of its own.
  EXPECT_EQ(web::TLogWriter::FormatLine(when, 7, "Search SQL= x\r\n2026-01-01 00:00:00,  1 : forged"),
            "2026-12-03 09:05:07,  7 : Search SQL= x  2026-01-01 00:00:00,  1 : forged\r\n");
  const std::string flood(100000, 'x');
  EXPECT_LE(web::TLogWriter::FormatLine(when, 1, flood).size(), web::TLogWriter::kMaxText + 40);
}

// The stamp and tag against the C library's own formatting, over dates
// across four centuries and the whole range of tags.
TEST(LogWriter, LineStampsMatchStrftime) {
  for (long long t = -2208988800LL; t < 32503680000LL; t += 86400LL * 97 + 3607 * 5 + 13) {
    const time_t seconds = time_t(t);
    std::tm parts{};
    ASSERT_NE(gmtime_r(&seconds, &parts), nullptr);
    plat::LocalDateTime when;
    when.year = parts.tm_year + 1900;
    when.month = parts.tm_mon + 1;
    when.day = parts.tm_mday;
    when.hour = parts.tm_hour;
    when.minute = parts.tm_min;
    when.second = parts.tm_sec;
    char stamp[64];
    ASSERT_GT(std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &parts), 0u);
    const int tag = int((t / 7) % 10000 + 10000) % 10000;
    EXPECT_EQ(web::TLogWriter::FormatLine(when, tag, "x"), std::string(stamp) + ",  " + std::to_string(tag) + " : x\r\n");
  }
}

TEST(LogWriter, FolderFromTheEnvironmentOrBesideTheProgram) {
  lumora_test::TempDir dir("lumora_log");
  const std::string program = dir.File("lumorafind");
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::nullopt), dir.Path() + "/log/lumorafind.Log");
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::string("logs\\web")), dir.Path() + "/logs/web/lumorafind.Log");
  EXPECT_EQ(web::TLogWriter::LogFilePath(dir.File("find.cgi"), dir.File("abs")), dir.Path() + "/abs/find.Log");
  // Folders that are there now: as spelt, and in another case.
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::nullopt), dir.Path() + "/log/lumorafind.Log");
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::string("LOGS\\Web")), dir.Path() + "/logs/web/lumorafind.Log");
  // A folder that cannot be made: a file is in its way.
  std::ofstream(dir.File("blocked")) << "x";
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::string("blocked/sub")), dir.Path() + "/lumorafind.Log");
}

// A writer told the program's path opens the log beside that program, with
// the lines held until then.
TEST(LogWriter, OpensBesideTheProgramItIsGiven) {
  lumora_test::TempDir dir("lumora_log");
  const char* saved = std::getenv("CGI_LOG_DIR");
  const std::string savedDir = saved != nullptr ? saved : "";
  unsetenv("CGI_LOG_DIR");
  {
    web::TLogWriter log;
    log.HoldLines();
    ASSERT_TRUE(log.OpenForProgram(dir.File("finder.cgi")));
    log.Add("first");
    log.SetEnabled(true);
  }
  if (saved != nullptr) setenv("CGI_LOG_DIR", savedDir.c_str(), 1);
  EXPECT_NE(ReadAll(dir.Path() + "/log/finder.Log").find(" : first\r\n"), std::string::npos);
}

// The log folder is made on first use, missing parents too; a folder that
// is there but takes no log file for this user gives way to the program's
// folder, as one that cannot be made does. A file or a dangling link in the
// log file's place stops root as well as anyone.
TEST(LogWriter, MadeOnFirstUseOrBesideTheProgram) {
  const char* saved = std::getenv("CGI_LOG_DIR");
  const std::string savedDir = saved != nullptr ? saved : "";
  struct TCase {
    const char* name;
    const char* logDir;  // CGI_LOG_DIR, or nullptr
    std::function<void(const std::string& dir)> prepare;
    const char* expected;  // where the line lands, from the program's folder
  };
  // Root obeys the folders' modes here, as every other user does.
  const lumora_test::FilePermissionsBind bind;
  ASSERT_TRUE(bind.Binds());
  const TCase cases[] = {
      {"missing log folder", nullptr, [](const std::string&) {}, "log/finder.Log"},
      {"missing nested folder", "logs/a/b", [](const std::string&) {}, "logs/a/b/finder.Log"},
      {"folder in the log file's place", nullptr,
       [](const std::string& dir) { std::filesystem::create_directories(dir + "/log/finder.Log"); }, "finder.Log"},
      {"dangling link in the log file's place", nullptr,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/log");
         std::filesystem::create_symlink(dir + "/nowhere", dir + "/log/finder.Log");
       },
       "finder.Log"},
      {"folder without write permission", nullptr,
       [](const std::string& dir) {
         std::filesystem::create_directories(dir + "/log");
         std::filesystem::permissions(dir + "/log", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       "finder.Log"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    lumora_test::TempDir dir("lumora_log");
    c.prepare(dir.Path());
    if (c.logDir) {
      setenv("CGI_LOG_DIR", c.logDir, 1);
    } else {
      unsetenv("CGI_LOG_DIR");
    }
    {
      web::TLogWriter log;
      log.HoldLines();
      EXPECT_TRUE(log.OpenForProgram(dir.File("finder.cgi")));
      log.Add("first");
      log.SetEnabled(true);
    }
    std::error_code ignored;
    std::filesystem::permissions(dir.Path() + "/log", std::filesystem::perms::owner_all, ignored);
    EXPECT_NE(ReadAll(dir.File(c.expected)).find(" : first\r\n"), std::string::npos);
  }
  if (saved != nullptr) {
    setenv("CGI_LOG_DIR", savedDir.c_str(), 1);
  } else {
    unsetenv("CGI_LOG_DIR");
  }
}

TEST(LogWriter, ProcessesAppendWholeLines) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  constexpr int kChildren = 4;
  constexpr int kLines = 200;
  const std::vector<int> codes = lumora_test::RunInChildren(kChildren, [&](int c) {
    web::TLogWriter log;
    if (!log.Open(path)) return 2;
    log.SetRequestTag(c);
    for (int i = 0; i < kLines; ++i) log.Add(std::string(300, char('a' + c)) + " " + std::to_string(i));
    return 0;
  });
  for (int code : codes) ASSERT_EQ(code, 0);
  std::istringstream text(ReadAll(path));
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  (\d) : ([a-d])\2{299} \d+\r)");
  int count = 0;
  for (std::string l; std::getline(text, l); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
  }
  EXPECT_EQ(count, kChildren * kLines);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST(LogWriter, RequestTagsStayInRange) {
  web::TLogWriter log;
  for (int i = 0; i < 200; ++i) {
    log.NewRequestTag();
    EXPECT_GE(log.RequestTag(), 0);
    EXPECT_LE(log.RequestTag(), 9999);
  }
}

TEST(LogWriter, WritingWithoutAFileIsIgnored) {
  web::TLogWriter log;
  EXPECT_FALSE(log.Open("/nonexistent-folder-for-lumora/x.Log"));
  log.Add("nothing happens");
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::int64_t SizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? std::int64_t(info.st_size) : 0;
}

// One request through the engine, its handler logging about 3 KB as the
// search engine does; `logging` is the site's switch (nullopt: not read).
std::string AnswerOneRequest(web::TLogWriter& log, std::optional<bool> logging, int number) {
  auto cgi = web_test::Get("searchtext=" + std::to_string(number));
  web::TGeneralHttpEngine engine(&log);
  engine.Timeout = std::chrono::milliseconds(0);
  engine.OnFirstExecRequest = [logging](web::TGeneralHttpEngine& e) {
    e.Log("Commencing Logging");
    if (logging) e.SetLogEnabled(*logging);
  };
  engine.OnExecRequest = [number](web::TGeneralHttpEngine& e) {
    for (int i = 0; i < 3; ++i) e.Log("Search SQL= " + std::string(1000, char('a' + i)) + std::to_string(number));
    e.Response().Write("page " + std::to_string(number));
  };
  engine.Execute(cgi.Source(), cgi.Sink());
  return *cgi.output;
}

TEST(LogWriter, StaysWithinItsBoundOverTenThousandRequests) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  const std::string older = web::TLogWriter::OlderFilePath(path);
  constexpr std::int64_t kBound = 64 * 1024;
  constexpr std::int64_t kLongestLine = 1100;
  web::TLogWriter log;
  log.SetMaxBytes(kBound);
  ASSERT_TRUE(log.Open(path));
  std::int64_t largest = 0;
  for (int request = 0; request < 10000; ++request) {
    const std::string page = AnswerOneRequest(log, true, request);
    ASSERT_NE(page.find("page " + std::to_string(request)), std::string::npos);
    largest = std::max(largest, SizeOf(path));
    ASSERT_LE(SizeOf(path), kBound + kLongestLine) << request;
    ASSERT_LE(SizeOf(older), kBound + kLongestLine) << request;
  }
  EXPECT_GT(largest, kBound / 2);
  // The newest lines are in the file, whole; the older file holds the ones
  // before them.
  const std::string text = ReadAll(path);
  EXPECT_NE(text.find("c9999\r\n"), std::string::npos);
  EXPECT_GT(SizeOf(older), kBound);
  EXPECT_EQ(ReadAll(older).back(), '\n');
}

TEST(LogWriter, ProcessesRollingOverTogetherKeepTheBoundAndWholeLines) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  constexpr std::int64_t kBound = 32 * 1024;
  constexpr int kChildren = 4;
  const std::vector<int> codes = lumora_test::RunInChildren(kChildren, [&](int c) {
    web::TLogWriter log;
    log.SetMaxBytes(kBound);
    if (!log.Open(path)) return 2;
    log.SetRequestTag(c);
    for (int i = 0; i < 1500; ++i) {
      log.Add(std::string(300, char('a' + c)) + " " + std::to_string(i));
      if (SizeOf(path) > kBound + kChildren * 400 || SizeOf(web::TLogWriter::OlderFilePath(path)) > kBound + kChildren * 400)
        return 3;
    }
    return 0;
  });
  for (int code : codes) EXPECT_EQ(code, 0);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  (\d) : ([a-d])\2{299} \d+\r)");
  for (const std::string& file : {path, web::TLogWriter::OlderFilePath(path)}) {
    std::istringstream text(ReadAll(file));
    for (std::string l; std::getline(text, l);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << file << ": " << l.substr(0, 80);
      EXPECT_EQ(m[1].str()[0] - '0', m[2].str()[0] - 'a');
    }
  }
}

TEST(LogWriter, TheSiteSwitchDecidesWhetherAnythingIsWritten) {
  lumora_test::TempDir dir("lumora_log");
  // Logging=FALSE: no file at all, the page as usual.
  {
    web::TLogWriter log;
    log.HoldLines();
    ASSERT_TRUE(log.Open(dir.File("off.Log")));
    EXPECT_NE(AnswerOneRequest(log, false, 1).find("page 1"), std::string::npos);
    log.Add("after the request");
    EXPECT_FALSE(PathExists(dir.File("off.Log")));
  }
  // On: the lines held before the settings were read come first.
  {
    web::TLogWriter log;
    log.HoldLines();
    ASSERT_TRUE(log.Open(dir.File("on.Log")));
    log.Add("Application.Initialize");
    EXPECT_FALSE(PathExists(dir.File("on.Log")));
    AnswerOneRequest(log, true, 2);
    const std::string text = ReadAll(dir.File("on.Log"));
    EXPECT_LT(text.find("Application.Initialize"), text.find("Commencing Logging"));
    EXPECT_NE(text.find("Search SQL= ccc"), std::string::npos);
  }
  // Not decided (the request ended before the settings): the lines are kept.
  {
    web::TLogWriter log;
    log.HoldLines();
    ASSERT_TRUE(log.Open(dir.File("undecided.Log")));
    AnswerOneRequest(log, std::nullopt, 3);
    EXPECT_NE(ReadAll(dir.File("undecided.Log")).find("Commencing Logging"), std::string::npos);
  }
}

TEST(LogWriter, AFailedLogWriteNeverFailsTheRequest) {
  // A full disk, and a folder that disappears under the log.
  {
    web::TLogWriter log;
    log.SetMaxBytes(1);
    ASSERT_TRUE(log.Open("/dev/full"));
    for (int i = 0; i < 3; ++i) {
      const std::string page = AnswerOneRequest(log, true, i);
      EXPECT_NE(page.find("page " + std::to_string(i)), std::string::npos);
      EXPECT_EQ(page.find("Status: "), std::string::npos);
    }
  }
  {
    auto dir = std::make_unique<lumora_test::TempDir>("lumora_log");
    web::TLogWriter log;
    log.SetMaxBytes(2000);
    ASSERT_TRUE(log.Open(dir->File("gone.Log")));
    const std::string folder = dir->Path();
    dir.reset();
    EXPECT_FALSE(PathExists(folder));
    for (int i = 0; i < 3; ++i) EXPECT_NE(AnswerOneRequest(log, true, i).find("page " + std::to_string(i)), std::string::npos);
  }
}

// Requests of several processes, each writing its lines as one batch at the
// end, of lengths that cross the batch's room: every line whole, none lost,
// each process's lines in order.
TEST(LogWriter, ProcessesAppendWholeBatches) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  constexpr int kChildren = 4;
  constexpr int kRequests = 40;
  const std::vector<std::size_t> lengths = {1, 300, web::TLogWriter::kMaxText - 10, 5000};
  const std::vector<int> codes = lumora_test::RunInChildren(kChildren, [&](int c) {
    web::TLogWriter log;
    if (!log.Open(path)) return 2;
    log.SetRequestTag(c);
    for (int r = 0; r < kRequests; ++r) {
      auto cgi = web_test::Get("");
      web::TGeneralHttpEngine engine(&log);
      engine.Timeout = std::chrono::milliseconds(0);
      engine.OnExecRequest = [&](web::TGeneralHttpEngine& e) {
        for (std::size_t i = 0; i < lengths.size(); ++i)
          e.Log(std::string(lengths[i], char('a' + c)) + " " + std::to_string(r * 10 + int(i)));
      };
      engine.Execute(cgi.Source(), cgi.Sink());
    }
    return 0;
  });
  for (int code : codes) ASSERT_EQ(code, 0);
  std::istringstream text(ReadAll(path));
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,  (\d) : ([a-d])\2* (\d+)\r)");
  std::vector<int> next(kChildren, 0);
  for (std::string l; std::getline(text, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    const int child = m[1].str()[0] - '0';
    ASSERT_EQ(child, m[2].str()[0] - 'a');
    const int number = std::stoi(m[3].str());
    EXPECT_EQ(number, next[child] / int(lengths.size()) * 10 + next[child] % int(lengths.size()));
    ++next[child];
  }
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(next[c], kRequests * int(lengths.size())) << c;
}

// A failed request's lines are on disk when its error page is made, before
// anything else runs.
TEST(LogWriter, AnErrorPageWritesTheLinesBeforeIt) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  web::TLogWriter log;
  ASSERT_TRUE(log.Open(path));
  auto cgi = web_test::Get("");
  web::TGeneralHttpEngine engine(&log);
  engine.Timeout = std::chrono::milliseconds(0);
  std::string onDisk;
  engine.OnExecRequest = [](web::TGeneralHttpEngine& e) {
    e.Log("Searching");
    throw std::runtime_error("table damaged");
  };
  engine.OnLastExecRequest = [&](web::TGeneralHttpEngine&) { onDisk = ReadAll(path); };
  engine.Execute(cgi.Source(), cgi.Sink());
  EXPECT_NE(onDisk.find(" : Searching\r\n"), std::string::npos) << onDisk;
  EXPECT_NE(onDisk.find(" : Request failed: table damaged\r\n"), std::string::npos) << onDisk;
  EXPECT_NE(cgi.output->find("Status: 500"), std::string::npos);
}

}  // namespace log_writer_test_local
}  // namespace

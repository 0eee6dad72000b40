#include "platform/web/log_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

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

TEST(LogWriter, FolderFromTheEnvironmentOrBesideTheProgram) {
  lumora_test::TempDir dir("lumora_log");
  const std::string program = dir.File("lumorafind");
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::nullopt), dir.Path() + "/log/lumorafind.Log");
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::string("logs\\web")), dir.Path() + "/logs/web/lumorafind.Log");
  EXPECT_EQ(web::TLogWriter::LogFilePath(dir.File("find.cgi"), dir.File("abs")), dir.Path() + "/abs/find.Log");
  // A folder that cannot be made: a file is in its way.
  std::ofstream(dir.File("blocked")) << "x";
  EXPECT_EQ(web::TLogWriter::LogFilePath(program, std::string("blocked/sub")), dir.Path() + "/lumorafind.Log");
}

TEST(LogWriter, ProcessesAppendWholeLines) {
  lumora_test::TempDir dir("lumora_log");
  const std::string path = dir.File("lumorafind.Log");
  constexpr int kChildren = 4;
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      web::TLogWriter log;
      if (!log.Open(path)) _exit(2);
      log.SetRequestTag(c);
      for (int i = 0; i < kLines; ++i) log.Add(std::string(300, char('a' + c)) + " " + std::to_string(i));
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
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

}  // namespace

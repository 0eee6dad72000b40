/*
 * Exercises the process helpers against the real system: environment variables, the program's own
 * path, replacing the process, and the append-only file. Results are judged from outside, by exit
 * codes or by reading files back. Replacing the process happens in a child, since success would
 * otherwise end the test program itself.
 */
#include "platform/os/process_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ProcessIo, EnvironmentVariables) {
  ::setenv("LUMORA_PROCESS_IO_TEST", "a=b c", 1);
  EXPECT_EQ(plat::EnvironmentVariable("LUMORA_PROCESS_IO_TEST"), std::optional<std::string>("a=b c"));
  ::unsetenv("LUMORA_PROCESS_IO_TEST");
  EXPECT_FALSE(plat::EnvironmentVariable("LUMORA_PROCESS_IO_TEST").has_value());
}

TEST(ProcessIo, ProgramPathNamesThisTest) {
  const std::string path = plat::ProgramPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

// The program run in place of the process reads the bytes given, NULs and
// all, as its standard input; a program that cannot be run leaves the caller
// running.
TEST(ProcessIo, ReplaceProcessHandsOverTheInput) {
  lumora_test::TempDir dir("lumora_replace");
  const std::string out = dir.File("out.txt");
  const char bytes[] = "key=a%20b&x=\0\xff";
  // The explicit length, less the closing NUL, keeps all 14 bytes; built from the pointer alone
  // the string would stop at the embedded NUL, after 12.
  const std::string input(bytes, sizeof bytes - 1);
  const int code = lumora_test::RunInChild([&] {
    // This call has to return for the rest to run. Exit code 3 then means the redirection failed,
    // 4 that cat was not started, and 0 comes from cat itself.
    plat::ReplaceProcess(dir.File("no such program"), "ignored");
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) return 3;
    plat::ReplaceProcess("/bin/cat", input);
    return 4;
  });
  EXPECT_EQ(code, 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), input);
}

TEST(ProcessIo, AppendOnlyFileAppendsAndRefusesLinks) {
  lumora_test::TempDir dir("lumora_append");
  const std::string path = dir.File("x.Log");
  std::ofstream(path, std::ios::binary) << "old\n";
  {
    plat::AppendOnlyFile file;
    ASSERT_TRUE(file.Open(path));
    EXPECT_TRUE(file.Append("one\n"));
    plat::AppendOnlyFile moved = std::move(file);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_TRUE(moved.Append("two\n"));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "old\none\ntwo\n");

  // A link planted in the log's place is not followed.
  const std::string target = dir.File("target");
  // The target exists, so a refusal comes from the link and not from a missing file.
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), dir.File("link.Log").c_str()), 0);
  plat::AppendOnlyFile link;
  EXPECT_FALSE(link.Open(dir.File("link.Log")));
  EXPECT_FALSE(link.Append("x"));
}

}  // namespace

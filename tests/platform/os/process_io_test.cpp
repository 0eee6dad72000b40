#include "platform/os/process_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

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
  std::ofstream(target) << "";
  ASSERT_EQ(::symlink(target.c_str(), dir.File("link.Log").c_str()), 0);
  plat::AppendOnlyFile link;
  EXPECT_FALSE(link.Open(dir.File("link.Log")));
  EXPECT_FALSE(link.Append("x"));
}

}  // namespace

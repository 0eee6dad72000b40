// The memory of pictures whose thumbnail could not be made, over real files
// and, for its lock, real processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "search-engine/thumbnail_failures.h"
#include "tests/support/temp_dir.h"

namespace search {
namespace {
namespace thumbnail_failures_test_local {

namespace fs = std::filesystem;

std::string MemoryText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each step changes the picture (or not) and then asks a memory: the one
// that noted the failure, or a fresh one (another process).
TEST(ThumbnailFailures, RememberedUntilThePictureChanges) {
  lumora_test::TempDir dir("lumora_tf");
  const std::string picture = dir.File("bad pic\xE9.jpg");
  const std::string memoryFile = dir.File(kThumbnailFailuresName);
  std::ofstream(picture) << "not a jpeg";
  TThumbnailFailures noted([&] { return memoryFile; });
  EXPECT_FALSE(noted.FailedBefore(picture));
  EXPECT_TRUE(noted.Remember(picture));
  const auto touch = [&](int seconds) {
    fs::last_write_time(picture, fs::last_write_time(picture) + std::chrono::seconds(seconds));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool fresh;
    bool failedBefore;
    bool rememberLogs;
  };
  const Step steps[] = {
      {"unchanged, same process", [] {}, false, true, false},
      {"unchanged, another process", [] {}, true, true, false},
      {"a new time, same size", [&] { touch(3); }, true, false, true},
      {"a nanosecond later", [&] { fs::last_write_time(picture, fs::last_write_time(picture) +
                                                                    std::chrono::nanoseconds(1)); },
       false, false, true},
      {"a new size", [&] { std::ofstream(picture, std::ios::app) << "x"; }, false, false, true},
  };
  for (const Step& step : steps) {
    step.change();
    TThumbnailFailures fresh([&] { return memoryFile; });
    TThumbnailFailures& memory = step.fresh ? fresh : noted;
    EXPECT_EQ(memory.FailedBefore(picture), step.failedBefore) << step.what;
    EXPECT_EQ(memory.Remember(picture), step.rememberLogs) << step.what;
    EXPECT_TRUE(TThumbnailFailures([&] { return memoryFile; }).FailedBefore(picture)) << step.what;
  }
  // Nowhere to keep it: nothing is remembered, every failure is logged.
  TThumbnailFailures nowhere([] { return std::string(); });
  EXPECT_TRUE(nowhere.Remember(picture));
  EXPECT_FALSE(nowhere.FailedBefore(picture));
  // A picture that is gone is not remembered.
  EXPECT_TRUE(noted.Remember(dir.File("gone.jpg")));
  EXPECT_FALSE(noted.FailedBefore(dir.File("gone.jpg")));
}

// A line cut short (a writer that died) is ended before the next one; a
// memory past its bound starts again with the new line alone.
TEST(ThumbnailFailures, CutLinesAndTheBound) {
  lumora_test::TempDir dir("lumora_tf");
  const std::string picture = dir.File("a.jpg");
  const std::string memoryFile = dir.File(kThumbnailFailuresName);
  std::ofstream(picture) << "x";
  const std::string line = PictureStamp(picture) + " " + picture + "\n";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"cut line", "12 34 /pics/half", "12 34 /pics/half\n" + line},
      {"the picture's own line cut short", line.substr(0, line.size() - 1), line.substr(0, line.size() - 1) + "\n" + line},
      {"past the bound", std::string(TThumbnailFailures::kMaxBytes + 1, '\n'), line},
  };
  for (const Case& k : cases) {
    std::ofstream(memoryFile, std::ios::binary | std::ios::trunc) << k.before;
    TThumbnailFailures memory([&] { return memoryFile; });
    EXPECT_FALSE(memory.FailedBefore(picture)) << k.what;
    EXPECT_TRUE(memory.Remember(picture)) << k.what;
    EXPECT_EQ(MemoryText(memoryFile), k.after) << k.what;
    EXPECT_TRUE(TThumbnailFailures([&] { return memoryFile; }).FailedBefore(picture)) << k.what;
  }
}

// Processes that fail on the same picture at once: one of them notes it
// (and logs it), and the memory holds one line.
TEST(ThumbnailFailures, ProcessesAtOnceNoteAPictureOnce) {
  lumora_test::TempDir dir("lumora_tf");
  const std::string picture = dir.File("a.jpg");
  const std::string memoryFile = dir.File(kThumbnailFailuresName);
  std::ofstream(picture) << "x";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[1]);
      char go;
      const bool started = read(pipeFds[0], &go, 1) >= 0;  // all start on the pipe's close
      TThumbnailFailures memory([&] { return memoryFile; });
      _exit(started && memory.Remember(picture) ? 1 : 0);
    }
    children.push_back(pid);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  int noted = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    noted += WEXITSTATUS(status);
  }
  EXPECT_EQ(noted, 1);
  EXPECT_EQ(MemoryText(memoryFile), PictureStamp(picture) + " " + picture + "\n");
}

}  // namespace thumbnail_failures_test_local
}  // namespace
}  // namespace search

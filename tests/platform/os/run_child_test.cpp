// Child programs run with an argument vector and no shell, bounded in time
// and in output, their whole process group ended with them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os/process_io.h"
#include "platform/os/system.h"
#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(RunChild, OutputExitCodeAndArgumentsTakenAsTheyStand) {
  lumora_test::TempDir folder("lumora_child");
  const std::string marker = folder.File("made");
  // Shell characters in an argument are text: nothing runs them.
  const plat::ChildResult printed = plat::RunChild({"printf", "%s", "a; touch " + marker}, 10, 1000);
  EXPECT_TRUE(printed.started);
  EXPECT_EQ(printed.exitCode, 0);
  EXPECT_EQ(printed.output, "a; touch " + marker);
  EXPECT_FALSE(std::filesystem::exists(marker));

  const plat::ChildResult failed = plat::RunChild({"sh", "-c", "exit 3"}, 10, 1000);
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_FALSE(failed.timedOut);

  EXPECT_FALSE(plat::RunChild({"lumora-no-such-program"}, 10, 1000).started);
  EXPECT_FALSE(plat::RunChild({}, 10, 1000).started);
}

TEST(RunChild, TimeBoundEndsTheChildAndWhatItStarted) {
  lumora_test::TempDir folder("lumora_child");
  const std::string late = folder.File("late");
  const auto started = std::chrono::steady_clock::now();
  // A grandchild that would write a file after the bound: the group is killed.
  const plat::ChildResult run =
      plat::RunChild({"sh", "-c", "(sleep 3; touch " + late + ") & while :; do :; done"}, 1, 1000);
  EXPECT_TRUE(run.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(late));
}

TEST(RunChild, OutputBeyondTheLimitIsCutAndTheChildEnded) {
  const plat::ChildResult run = plat::RunChild({"yes"}, 10, 5000);
  EXPECT_TRUE(run.outputCut);
  EXPECT_EQ(run.output.size(), 5000u);
}

// The ids are kept once asked: a forked child and another thread still
// get their own, asked before the fork or not.
TEST(ProcessIds, AForkedChildAndAnotherThreadSeeTheirOwn) {
  const std::uint32_t mine = plat::ProcessId();
  const std::uint32_t myThread = plat::ThreadId();
  EXPECT_EQ(mine, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(myThread, static_cast<std::uint32_t>(gettid()));
  const int child = lumora_test::RunInChild([&] {
    const bool own = plat::ProcessId() == static_cast<std::uint32_t>(getpid()) && plat::ProcessId() != mine &&
                     plat::ThreadId() == static_cast<std::uint32_t>(gettid()) && plat::ThreadId() != myThread;
    // A grandchild forked from a child that asked.
    const int grandchild = lumora_test::RunInChild(
        [] { return plat::ProcessId() == static_cast<std::uint32_t>(getpid()) ? 0 : 1; });
    return own && grandchild == 0 ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  std::uint32_t other = 0;
  std::thread([&] { other = plat::ThreadId(); }).join();
  EXPECT_NE(other, myThread);
  EXPECT_NE(other, 0u);
  EXPECT_EQ(plat::ProcessId(), mine);
}

TEST(ThreadCpuSeconds, GrowsWithWorkOnThisThread) {
  const double before = plat::ThreadCpuSeconds();
  volatile double sink = 0;
  for (int i = 0; i < 20000000; ++i) sink = sink + i * 0.5;
  EXPECT_GT(plat::ThreadCpuSeconds(), before);
}

}  // namespace

#include "platform/os/name_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/os/files.h"
#include "tests/platform/os/child_process.h"
#include "tests/support/process_io.h"
#include "tests/support/temp_dir.h"

namespace {

using lumora_test::RunInChild;

// The identity of a file made at `path`.
plat::FileIdentity MakeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  plat::FileIdentity identity;
  EXPECT_TRUE(plat::OpenFileIdentity(fd, identity));
  close(fd);
  return identity;
}

// A fork's child shares the parent's event queue: what the child reads there
// must not be lost to the parent. Here the child takes its own watch, reads
// after another child replaced the file, and the parent must still find the
// name naming another file.
TEST(NameWatch, AForkedChildLeavesItsParentsEventsAlone) {
  lumora_test::TempDir dir("lumora_name_watch");
  const std::string path = dir.File("T.DAT");
  const plat::FileIdentity identity = MakeFile(path);
  plat::NameWatch watch;
  std::int32_t attributes = 0;
  ASSERT_EQ(watch.PathNamesFile(path, identity, attributes), 1);
  plat::CollectNameChanges();
  ASSERT_EQ(watch.PathNamesFile(path, identity, attributes), 1);

  ASSERT_EQ(RunInChild([&] {
              MakeFile(dir.File("new"));
              std::filesystem::rename(dir.File("new"), path);
              return 0;
            }),
            0);
  ASSERT_EQ(RunInChild([&] {
              plat::CollectNameChanges();
              plat::NameWatch own;
              std::int32_t found = 0;
              return own.PathNamesFile(path, identity, found) == 0 ? 0 : 1;
            }),
            0);
  plat::CollectNameChanges();
  EXPECT_EQ(watch.PathNamesFile(path, identity, attributes), 0);
}

// A round's asks are served by a read of the queue begun since the round
// began, and only by such a read: a change made before a round began is
// found in it, though an earlier round (or the round around it) read the
// queue already, and with no round open every ask reads.
TEST(NameWatch, ARoundIsServedOnlyByAReadBegunSinceItBegan) {
  lumora_test::TempDir dir("lumora_name_watch");
  const std::string path = dir.File("T.DAT");
  int made = 0;
  // Puts another file at `path`, as another process's restructure would.
  const auto swap = [&] {
    const std::string other = dir.File("new" + std::to_string(++made));
    const plat::FileIdentity identity = MakeFile(other);
    std::filesystem::rename(other, path);
    return identity;
  };
  plat::NameWatch watch;
  std::int32_t attributes = 0;
  enum TRoad { kNextRound, kInnerRound, kNoRound };
  for (const TRoad road : {kNextRound, kInnerRound, kNoRound}) {
    SCOPED_TRACE(road);
    const plat::FileIdentity held = swap();
    plat::CollectNameChanges();
    ASSERT_EQ(watch.PathNamesFile(path, held, attributes), 1);
    {
      plat::NameChangeRound round;
      plat::CollectNameChangesOfRound();
      ASSERT_EQ(watch.PathNamesFile(path, held, attributes), 1);
      if (road == kInnerRound) {
        swap();
        plat::NameChangeRound inner;
        plat::CollectNameChangesOfRound();
        EXPECT_EQ(watch.PathNamesFile(path, held, attributes), 0);
        continue;
      }
    }
    swap();
    std::optional<plat::NameChangeRound> next;
    if (road == kNextRound) next.emplace();
    plat::CollectNameChangesOfRound();
    EXPECT_EQ(watch.PathNamesFile(path, held, attributes), 0);
  }
}

// A round asks the queue only when the kernel told the asking thread that
// events came; whichever thread asks, a change another process made before
// is found: by the thread the queue signals, by a thread asking after it,
// by one asking after it ended, and by one that blocks the signal.
TEST(NameWatch, ARoundSkipsTheReadOnlyWhileNoChangeCame) {
  lumora_test::TempDir dir("lumora_name_watch");
  const std::string path = dir.File("T.DAT");
  int made = 0;
  plat::FileIdentity held = MakeFile(path);
  plat::NameWatch watch;
  std::int32_t attributes = 0;
  const auto ask = [&] {
    plat::NameChangeRound round;
    plat::CollectNameChangesOfRound();
    return watch.PathNamesFile(path, held, attributes);
  };
  // Puts another file at `path`, as a restructure would, in another
  // process or this one; `now` becomes what the name then names.
  const auto swap = [&](bool inChild, plat::FileIdentity& now) {
    const std::string other = dir.File("new" + std::to_string(++made));
    const auto body = [&] {
      MakeFile(other);
      std::filesystem::rename(other, path);
      return 0;
    };
    if (inChild) {
      ASSERT_EQ(RunInChild(body), 0);
    } else {
      body();
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(plat::OpenFileIdentity(fd, now));
    close(fd);
  };
  ASSERT_EQ(ask(), 1);
  ASSERT_EQ(ask(), 1);

  ASSERT_GE(lumora_test::ReadSystemCallsSoFar(), 0) << "no read count in /proc/self/io";
  const auto started = std::chrono::steady_clock::now();
  const long before = lumora_test::ReadSystemCallsSoFar();
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(ask(), 1);
  const long reads = lumora_test::ReadSystemCallsSoFar() - before;
  // A read at most every few milliseconds as a safety net, not one a round.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(reads, 3 + ms.count() / 5) << "over " << ms.count() << " ms";

  // Where the signals are when the file is swapped, and which thread asks
  // next. The main thread swaps (fast, within the safety net's period), or
  // another process does.
  enum TCase {
    kOwnerAsks,
    kOwnerAsksAfterAnotherProcessSwapped,
    kAnotherAsksWhileTheOwnerLives,
    kAnotherAsksAfterTheOwnerEnded,
    kOwnerBlocksTheSignal
  };
  for (const TCase c : {kOwnerAsksAfterAnotherProcessSwapped, kAnotherAsksWhileTheOwnerLives,
                        kAnotherAsksAfterTheOwnerEnded, kOwnerBlocksTheSignal, kOwnerAsks}) {
    SCOPED_TRACE(c);
    const bool onMain = c == kOwnerAsks || c == kOwnerAsksAfterAnotherProcessSwapped;
    std::promise<void> ready, swapped;
    int first = -1, answer = -1;
    std::thread worker;
    if (onMain) {
      first = ask();
    } else {
      // A change first, so that the worker's ask must read and take the
      // signals.
      ASSERT_NO_FATAL_FAILURE(swap(false, held));
      worker = std::thread([&] {
        if (c == kOwnerBlocksTheSignal) {
          sigset_t urgent;
          sigemptyset(&urgent);
          sigaddset(&urgent, SIGURG);
          pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
        }
        first = ask();
        ready.set_value();
        if (c == kAnotherAsksAfterTheOwnerEnded) return;
        swapped.get_future().wait();
        if (c == kOwnerBlocksTheSignal) answer = ask();
      });
      ready.get_future().wait();
      if (c == kAnotherAsksAfterTheOwnerEnded) worker.join();
    }
    ASSERT_EQ(first, 1);
    plat::FileIdentity now;
    ASSERT_NO_FATAL_FAILURE(swap(c == kOwnerAsksAfterAnotherProcessSwapped, now));
    if (c != kOwnerBlocksTheSignal) answer = ask();
    if (worker.joinable()) {
      swapped.set_value();
      worker.join();
    }
    EXPECT_EQ(answer, 0) << "the name was still said to name the file swapped out";
    held = now;
  }
}

}  // namespace

#include "platform/os/name_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os/files.h"
#include "tests/platform/os/child_process.h"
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

}  // namespace

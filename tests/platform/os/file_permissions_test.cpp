// A file that takes another's place takes its permission bits, owner and
// group; whatever else stands at the name (a link, a FIFO, a folder) is
// refused and left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "tests/support/temp_dir.h"

namespace {

struct TModes {
  mode_t Mode;
  uid_t Owner;
  gid_t Group;
  bool operator==(const TModes&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TModes& m) {
  return out << std::oct << m.Mode << std::dec << " " << m.Owner << ":" << m.Group;
}

TModes ModesOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_mode & 07777, info.st_uid, info.st_gid};
}

void MakeFile(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Another owner and group where the test may give them (as root).
const bool kRoot = ::geteuid() == 0;
const uid_t kOwner = kRoot ? 4321 : ::geteuid();
const gid_t kGroup = kRoot ? 1234 : ::getegid();

TEST(FilePermissionsTest, ARegularFileTakesTheModelsBitsOwnerAndGroup) {
  lumora_test::TempDir dir{"lumora_modes"};
  for (mode_t mode : {0644, 0640, 0600, 02640}) {
    SCOPED_TRACE(mode);
    const std::string model = dir.File("model"), file = dir.File("file");
    ::unlink(model.c_str());
    ::unlink(file.c_str());
    MakeFile(model, 0600);
    ASSERT_EQ(::chown(model.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(model.c_str(), mode), 0);
    MakeFile(file, 0600);
    ASSERT_TRUE(plat::CopyFilePermissions(model, file));
    EXPECT_EQ(ModesOf(file), (TModes{mode, kOwner, kGroup}));

    // Between open files the same.
    ::unlink(file.c_str());
    MakeFile(file, 0600);
    const int from = ::open(model.c_str(), O_RDONLY);
    const int to = ::open(file.c_str(), O_RDWR);
    ASSERT_TRUE(from >= 0 && to >= 0);
    EXPECT_TRUE(plat::CopyOpenFilePermissions(from, to));
    ::close(from);
    ::close(to);
    EXPECT_EQ(ModesOf(file), (TModes{mode, kOwner, kGroup}));
  }
}

TEST(FilePermissionsTest, ALinkOrSomethingElseAtTheNameIsRefusedUntouched) {
  enum class TKind { kLink, kFifo, kFolder, kMissing };
  struct TCase {
    TKind Kind;
    int Error;
  };
  lumora_test::TempDir dir{"lumora_modes"};
  const std::string model = dir.File("model"), victim = dir.File("victim"), name = dir.File("name");
  MakeFile(model, 0644);
  MakeFile(victim, 0600);
  for (const TCase& c : {TCase{TKind::kLink, ELOOP}, TCase{TKind::kFifo, EINVAL}, TCase{TKind::kFolder, EINVAL},
                         TCase{TKind::kMissing, ENOENT}}) {
    SCOPED_TRACE(int(c.Kind));
    if (c.Kind == TKind::kLink) ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    if (c.Kind == TKind::kFifo) ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    if (c.Kind == TKind::kFolder) ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    const TModes before = c.Kind == TKind::kMissing ? TModes{} : ModesOf(name);
    EXPECT_FALSE(plat::CopyFilePermissions(model, name));
    EXPECT_EQ(plat::GetLastOSError(), c.Error);
    if (c.Kind != TKind::kMissing) EXPECT_EQ(ModesOf(name), before);
    EXPECT_EQ(ModesOf(victim).Mode, 0600u);
    if (c.Kind == TKind::kFolder) {
      ::rmdir(name.c_str());
    } else {
      ::unlink(name.c_str());
    }
  }
  // A model that is not there gives nothing to take.
  MakeFile(name, 0600);
  EXPECT_FALSE(plat::CopyFilePermissions(dir.File("absent"), name));
  EXPECT_EQ(plat::GetLastOSError(), ENOENT);
  EXPECT_EQ(ModesOf(name).Mode, 0600u);
}

}  // namespace

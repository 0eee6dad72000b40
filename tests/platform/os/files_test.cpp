#include "platform/os/files.h"

#include <gtest/gtest.h>

#include "tests/support/proc_locks.h"
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/fault_injection.h"
#include "platform/os/last_error.h"
#include "platform/os/system.h"
#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/required_tool.h"

namespace {

using lumora_test::RunInChild;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(path_) << "0123456789"; }
  void TearDown() override { plat::DisarmAllFaults(); }

  // 0 when the child could open the file with the given share mode.
  int ChildOpen(plat::FileShare share) {
    return RunInChild([&] {
      plat::OpenOptions options;
      options.share = share;
      const int fd = plat::OpenFile(path_, options);
      if (fd >= 0) return 0;
      return plat::GetLastOSError() == plat::kSharingViolation ? 1 : 2;
    });
  }

  // 0 when the child was granted the range, 1 when it was refused.
  int ChildLock(std::int64_t offset, std::int64_t length) {
    return RunInChild([&] {
      plat::OpenOptions options;
      const int fd = plat::OpenFile(path_, options);
      if (fd < 0) return 3;
      if (plat::LockRange(fd, offset, length)) return 0;
      return plat::GetLastOSError() == plat::kLockViolation ? 1 : 2;
    });
  }

  lumora_test::TempDir temp_{"lumora_files"};
  const std::string dir_ = temp_.Path();
  const std::string path_ = temp_.File("table.dat");
};

TEST_F(FilesTest, ExclusiveOpenRefusesOtherProcessesAndSharedOpensCoexist) {
  plat::OpenOptions exclusive;
  exclusive.share = plat::FileShare::Exclusive;
  const int held = plat::OpenFile(path_, exclusive);
  ASSERT_GE(held, 0);
  EXPECT_EQ(ChildOpen(plat::FileShare::Shared), 1);
  EXPECT_EQ(ChildOpen(plat::FileShare::Exclusive), 1);
  // A second open inside this process is refused as well.
  EXPECT_EQ(plat::OpenFile(path_, plat::OpenOptions{}), -1);
  EXPECT_EQ(plat::GetLastOSError(), plat::kSharingViolation);
  ASSERT_TRUE(plat::CloseFile(held));

  const int shared = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(shared, 0);
  EXPECT_EQ(ChildOpen(plat::FileShare::Shared), 0);
  EXPECT_EQ(ChildOpen(plat::FileShare::Exclusive), 1);
  plat::CloseFile(shared);
  EXPECT_EQ(ChildOpen(plat::FileShare::Exclusive), 0);
}

TEST_F(FilesTest, CreateRefusesAFileAnotherProcessHoldsAndLeavesItWhole) {
  const int shared = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(shared, 0);
  const int child = RunInChild([&] {
    const int fd = plat::CreateFile(path_);
    return fd >= 0 ? 0 : (plat::GetLastOSError() == plat::kSharingViolation ? 1 : 2);
  });
  EXPECT_EQ(child, 1);
  EXPECT_EQ(ReadAll(path_), "0123456789");
  plat::CloseFile(shared);

  const int created = plat::CreateFile(path_);
  ASSERT_GE(created, 0);
  EXPECT_EQ(plat::FileSize(created), 0);
  EXPECT_EQ(ChildOpen(plat::FileShare::Shared), 1);  // created files are unshared
  plat::CloseFile(created);
}

TEST_F(FilesTest, RangeLocksConflictAcrossProcessesAndDescriptors) {
  const int fd = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(plat::LockRange(fd, 1000, 10));

  EXPECT_EQ(ChildLock(1005, 1), 1);
  EXPECT_EQ(ChildLock(1010, 5), 0);  // ranges that only touch do not overlap
  EXPECT_EQ(ChildLock(990, 10), 0);

  // A second descriptor of this process is refused too.
  const int other = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(other, 0);
  EXPECT_FALSE(plat::LockRange(other, 1009, 1));
  EXPECT_EQ(plat::GetLastOSError(), plat::kLockViolation);

  // The kernel lists the lock with its offsets.
  const std::vector<std::string> ranges = lumora_test::OfdLockRanges(path_);
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "1000-1009"), ranges.end()) << ReadAll("/proc/locks");

  // Closing the other descriptor keeps our lock; releasing it grants the range.
  plat::CloseFile(other);
  EXPECT_EQ(ChildLock(1005, 1), 1);
  ASSERT_TRUE(plat::UnlockRange(fd, 1000, 10));
  EXPECT_EQ(ChildLock(1005, 1), 0);
  plat::CloseFile(fd);
}

TEST_F(FilesTest, ReadOnlyDescriptorTakesReadLocks) {
  plat::OpenOptions reading;
  reading.access = plat::FileAccess::Read;
  const int fd = plat::OpenFile(path_, reading);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(plat::LockRange(fd, 2000, 1));
  EXPECT_EQ(ChildLock(2000, 1), 1);  // a writer's lock conflicts with it
  EXPECT_FALSE(plat::LockRange(fd, -1, 1));
  EXPECT_FALSE(plat::LockRange(fd, 0, 0));
  EXPECT_FALSE(plat::LockRange(fd, INT64_MAX, 2));
  plat::CloseFile(fd);
}

TEST_F(FilesTest, InjectedFaultsFailLikeTheRealCondition) {
  const int fd = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(fd, 0);
  {
    plat::ScopedFault full(plat::FaultKind::NoSpace, 1);
    EXPECT_EQ(plat::WriteFile(fd, "x", 1), -1);
    EXPECT_EQ(plat::GetLastOSError(), ENOSPC);
    EXPECT_EQ(plat::WriteFile(fd, "x", 1), 1);  // one use only
  }
  {
    plat::ScopedFault busy(plat::FaultKind::LockBusy);
    EXPECT_FALSE(plat::LockRange(fd, 0, 1));
    EXPECT_EQ(plat::GetLastOSError(), plat::kLockViolation);
  }
  EXPECT_TRUE(plat::LockRange(fd, 0, 1));
  plat::CloseFile(fd);
  {
    plat::ScopedFault readOnly(plat::FaultKind::ReadOnlyMedia);
    EXPECT_EQ(plat::OpenFile(path_, plat::OpenOptions{}), -1);
    EXPECT_EQ(plat::GetLastOSError(), EROFS);
    plat::OpenOptions reading;
    reading.access = plat::FileAccess::Read;
    const int readFd = plat::OpenFile(path_, reading);
    EXPECT_GE(readFd, 0);
    plat::CloseFile(readFd);
    EXPECT_EQ(plat::CreateFile(dir_ + "/new.dat"), -1);
  }
}

// The crash seam: a child is killed with SIGKILL just before its third
// write, after two went through; writes are counted either way.
TEST_F(FilesTest, AnArmedCrashKillsTheWriterBeforeTheWriteItNames) {
  plat::ResetWriteCount();
  const int fd = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(fd, 0);
  ASSERT_EQ(plat::WriteFileAt(fd, "a", 1, 0), 1);
  EXPECT_EQ(plat::CountedWrites(), 1);
  plat::CloseFile(fd);
  const pid_t child = fork();
  if (child == 0) {
    const int out = plat::OpenFile(path_, plat::OpenOptions{});
    plat::ArmCrashAfterWrites(2);
    for (int i = 0; i < 3; ++i) plat::WriteFileAt(out, "xyz" + i, 1, i);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(ReadAll(path_).substr(0, 3), "xy2");
}

TEST_F(FilesTest, PositionedTransfersMoveWholeRangesAndRefuseImpossibleOnes) {
  const int fd = plat::OpenFile(path_, plat::OpenOptions{});
  ASSERT_GE(fd, 0);
  EXPECT_EQ(plat::WriteFileAt(fd, "abc", 3, 12), 3);  // past the end: a gap, then the bytes
  char buffer[16] = {};
  EXPECT_EQ(plat::ReadFileAt(fd, buffer, 16, 8), 7);  // short at the end of the file
  EXPECT_EQ(std::string(buffer, 7), std::string("89\0\0abc", 7));
  EXPECT_EQ(plat::ReadFileAt(fd, buffer, 0, 3), 0);
  struct Case {
    std::int64_t count;
    std::int64_t offset;
  } refused[] = {{-1, 0}, {1, -1}, {8, INT64_MAX - 4}};
  for (const Case& c : refused) {
    EXPECT_EQ(plat::ReadFileAt(fd, buffer, c.count, c.offset), -1) << c.count << " at " << c.offset;
    EXPECT_EQ(plat::GetLastOSError(), EINVAL);
    EXPECT_EQ(plat::WriteFileAt(fd, buffer, c.count, c.offset), -1) << c.count << " at " << c.offset;
    EXPECT_EQ(plat::GetLastOSError(), EINVAL);
  }
  EXPECT_EQ(ReadAll(path_), std::string("0123456789\0\0abc", 15));
  plat::CloseFile(fd);
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFile) {
  plat::OpenOptions options;
  options.deleteOnClose = true;
  const int fd = plat::OpenFile(path_, options);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(plat::FileExists(path_));
  plat::CloseFile(fd);
  EXPECT_FALSE(plat::FileExists(path_));
}

TEST_F(FilesTest, UniqueFilesAreNewAndNeverFollowLinks) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    plat::UniqueFile file;
    ASSERT_TRUE(plat::CreateUniqueFile(dir_, "tmp", ".jpg", file));
    EXPECT_TRUE(file.file.IsOpen());
    EXPECT_EQ(file.path.rfind(dir_ + "/tmp" + std::to_string(plat::ProcessId()) + "_", 0), 0u);
    EXPECT_EQ(file.path.substr(file.path.size() - 4), ".jpg");
    names.insert(file.path);
  }
  EXPECT_EQ(names.size(), 20u);

  // An existing name, or a link planted at it, is refused, not opened.
  EXPECT_FALSE(plat::CreateNewFile(path_).IsOpen());
  EXPECT_EQ(plat::GetLastOSError(), EEXIST);
  const std::string link = dir_ + "/planted";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_FALSE(plat::CreateNewFile(link).IsOpen());
  EXPECT_EQ(ReadAll(path_), "0123456789");
}

TEST_F(FilesTest, MoveRefusesAnExistingTargetAndCopiesAcrossFileSystems) {
  const std::string other = dir_ + "/other.dat";
  std::ofstream(other) << "other";
  EXPECT_FALSE(plat::MoveFile(path_, other));
  EXPECT_EQ(plat::GetLastOSError(), EEXIST);
  EXPECT_EQ(ReadAll(other), "other");

  const std::string moved = dir_ + "/moved.dat";
  ASSERT_TRUE(plat::MoveFile(path_, moved));
  EXPECT_EQ(ReadAll(moved), "0123456789");
  EXPECT_FALSE(plat::FileExists(path_));

  // /dev/shm is a separate file system here: rename(2) gives EXDEV.
  LUMORA_REQUIRE(plat::DirectoryExists("/dev/shm"), "a tmpfs at /dev/shm");
  const std::string far = "/dev/shm/lumora_move_" + std::to_string(plat::ProcessId());
  ASSERT_TRUE(plat::MoveFile(moved, far));
  EXPECT_EQ(ReadAll(far), "0123456789");
  EXPECT_FALSE(plat::FileExists(moved));
  ASSERT_TRUE(plat::ReplaceFile(far, other));
  EXPECT_EQ(ReadAll(other), "0123456789");
  EXPECT_FALSE(plat::FileExists(far));
}

TEST_F(FilesTest, AnInjectedCrossDeviceMoveCopiesAndRemovesTheSource) {
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  const std::string moved = dir_ + "/moved.dat";
  {
    plat::ScopedFault crossDevice(plat::FaultKind::CrossDevice, 1);
    ASSERT_TRUE(plat::MoveFile(path_, moved));
  }
  struct stat after {};
  ASSERT_EQ(stat(moved.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a copy, not a rename
  EXPECT_EQ(ReadAll(moved), "0123456789");
  EXPECT_FALSE(plat::FileExists(path_));
  // The copy too refuses an existing target.
  std::ofstream(path_) << "new";
  {
    plat::ScopedFault crossDevice(plat::FaultKind::CrossDevice, 1);
    EXPECT_FALSE(plat::MoveFile(path_, moved));
  }
  EXPECT_EQ(ReadAll(moved), "0123456789");
  EXPECT_EQ(ReadAll(path_), "new");
}

TEST_F(FilesTest, SyncFolderNeedsAFolder) {
  EXPECT_TRUE(plat::SyncFolder(dir_));
  EXPECT_FALSE(plat::SyncFolder(dir_ + "/missing"));
  EXPECT_FALSE(plat::SyncFolder(path_));
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevel) {
  const std::string deep = dir_ + "/a/b/c";
  EXPECT_TRUE(plat::CreateDirectories(deep));
  EXPECT_TRUE(plat::DirectoryExists(deep));
  EXPECT_TRUE(plat::CreateDirectories(deep));  // existing is fine
  EXPECT_FALSE(plat::CreateDirectories(path_ + "/x"));  // below a file
}

TEST_F(FilesTest, FoldersAreNeverOpenedAsFiles) {
  for (plat::FileAccess access : {plat::FileAccess::Read, plat::FileAccess::Write, plat::FileAccess::ReadWrite}) {
    plat::OpenOptions options;
    options.access = access;
    EXPECT_EQ(plat::OpenFile(dir_, options), -1) << int(access);
    EXPECT_EQ(plat::GetLastOSError(), EISDIR) << int(access);
  }
}

TEST_F(FilesTest, AttributesAndAge) {
  EXPECT_EQ(plat::FileAttributes(dir_), plat::kAttributeDirectory);
  EXPECT_EQ(plat::FileAttributes(path_) & plat::kAttributeReadOnly, 0);
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_NE(plat::FileAttributes(path_) & plat::kAttributeReadOnly, 0);
  EXPECT_EQ(plat::FileAttributes(dir_ + "/missing"), -1);
  EXPECT_EQ(plat::GetLastOSError(), ENOENT);

  // The open descriptor reports what the name reports, a folder included.
  plat::OpenOptions reading;
  reading.access = plat::FileAccess::Read;
  const int file = plat::OpenFile(path_, reading);
  ASSERT_GE(file, 0);
  EXPECT_EQ(plat::OpenFileAttributes(file), plat::FileAttributes(path_));
  plat::CloseFile(file);
  const int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(plat::OpenFileAttributes(folder), plat::kAttributeDirectory);
  close(folder);
  EXPECT_EQ(plat::OpenFileAttributes(-1), -1);

  std::tm local{};
  local.tm_year = 2004 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 6;
  local.tm_hour = 7;
  local.tm_min = 8;
  local.tm_sec = 11;
  local.tm_isdst = -1;
  const utimbuf times{std::mktime(&local), std::mktime(&local)};
  ASSERT_EQ(utime(path_.c_str(), &times), 0);
  // 2004-05-06 07:08:10 (seconds in 2 s steps).
  EXPECT_EQ(plat::FileAgeDos(path_), 0x30A63905);
  EXPECT_EQ(plat::FileAgeDos(dir_), -1);
  EXPECT_EQ(plat::PackDosDateTime(1979, 12, 31, 0, 0, 0), -1);
  EXPECT_EQ(plat::PackDosDateTime(1980, 1, 1, 0, 0, 0), 0x00210000);
}

// The shell's answer to a command, without its line end.
std::string ShellOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(FilesTest, SetFileAgeDosIsTheInverseOfFileAgeDos) {
  // 2004-05-06 07:08:10 local time.
  ASSERT_EQ(plat::SetFileAgeDos(path_, 0x30A63905), 0);
  EXPECT_EQ(plat::FileAgeDos(path_), 0x30A63905);
  EXPECT_EQ(ShellOutput("stat -c %Y '" + path_ + "'"), ShellOutput("date -d '2004-05-06 07:08:10' +%s"));
  EXPECT_EQ(std::to_string(plat::FileModifiedTime(path_)), ShellOutput("stat -c %Y '" + path_ + "'"));
  EXPECT_EQ(plat::FileModifiedTime(dir_ + "/missing"), -1);
  EXPECT_EQ(plat::SetFileAgeDos(path_, 0x30A63905 | (13 << 21)), EINVAL);  // month 13
  EXPECT_EQ(plat::FileAgeDos(path_), 0x30A63905);
  EXPECT_EQ(plat::SetFileAgeDos(dir_ + "/missing", 0x30A63905), -1);
  ASSERT_EQ(symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_EQ(plat::SetFileAgeDos(dir_ + "/link", 0x00210000), -1);  // a link is not followed
  EXPECT_EQ(plat::FileAgeDos(path_), 0x30A63905);
}

TEST_F(FilesTest, SizesOfNamedFiles) {
  EXPECT_EQ(plat::FileSizeByName(path_), 10);
  EXPECT_EQ(plat::FileSizeByName(dir_ + "/missing"), -1);
  EXPECT_EQ(plat::GetLastOSError(), ENOENT);
}

TEST_F(FilesTest, SmallFilesAreReadWholeOrRefused) {
  const std::string big = dir_ + "/big";
  std::ofstream(big) << std::string(101, 'x');
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  struct Case {
    std::string path;
    int error;
    std::string text;
  } const cases[] = {
      {path_, 0, "0123456789"},
      {dir_ + "/missing", ENOENT, ""},
      {dir_ + "/folder", EISDIR, ""},
      {big, EFBIG, ""},
  };
  for (const Case& c : cases) {
    std::string text = "stale";
    EXPECT_EQ(plat::ReadSmallFile(c.path, 100, text), c.error) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
  }
}

TEST_F(FilesTest, AtomicWritesReplaceWholeAndKeepStricterModes) {
  const mode_t mask = umask(0);
  umask(mask);
  const std::string fresh = dir_ + "/fresh.ini";
  ASSERT_EQ(plat::WriteFileAtomically(fresh, "new", 0640), 0);
  EXPECT_EQ(ReadAll(fresh), "new");
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the mode asked for, not the umask's

  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_EQ(plat::WriteFileAtomically(path_, "replaced", 0644), 0);
  EXPECT_EQ(ReadAll(path_), "replaced");
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A link in the target's place is replaced, its target left alone.
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(plat::WriteFileAtomically(link, "own", 0600), 0);
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(ReadAll(path_), "replaced");

  EXPECT_EQ(plat::WriteFileAtomically(dir_ + "/no/such/folder.ini", "x", 0600), ENOENT);
  EXPECT_EQ(ShellOutput("ls -A '" + dir_ + "' | paste -sd' '"), "fresh.ini link.ini table.dat");
}

TEST_F(FilesTest, LockFilesSerialiseProcesses) {
  const std::string lockPath = dir_ + "/store.lock";
  // 0 when the child could take the lock at once, 1 when it was held.
  auto childTries = [&] {
    return RunInChild([&] {
      const int fd = open(lockPath.c_str(), O_RDWR);
      if (fd < 0) return 2;
      return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
  };
  {
    const plat::FileDescriptor held = plat::LockFileExclusively(lockPath);
    ASSERT_TRUE(held.IsOpen());
    EXPECT_EQ(childTries(), 1);
  }
  EXPECT_EQ(childTries(), 0);
  EXPECT_FALSE(plat::LockFileExclusively(dir_ + "/no/such/folder.lock").IsOpen());
}

TEST_F(FilesTest, MappedTempFilesLeaveNoName) {
  plat::MappedTempFile mapping;
  const std::string name = dir_ + "/pixels.tmp";
  ASSERT_EQ(mapping.Create(name, 1 << 20), 1);
  EXPECT_EQ(access(name.c_str(), F_OK), -1);  // unlinked at once
  ASSERT_NE(mapping.Data(), nullptr);
  EXPECT_EQ(mapping.Size(), 1 << 20);
  mapping.Data()[0] = 1;
  mapping.Data()[(1 << 20) - 1] = 2;
  EXPECT_EQ(mapping.Data()[(1 << 20) - 1], 2);

  plat::MappedTempFile other;
  EXPECT_EQ(other.Create(path_, 4096), 0);  // the name exists
  EXPECT_EQ(other.Data(), nullptr);
  EXPECT_EQ(other.Create(dir_ + "/zero.tmp", 0), -1);
  EXPECT_EQ(other.Create(dir_ + "/no/such/folder.tmp", 4096), -1);
  mapping.Close();
  EXPECT_EQ(mapping.Data(), nullptr);
  EXPECT_EQ(ReadAll(path_), "0123456789");
}

TEST(SystemFacts, LocalClockMemoryAndHome) {
  // The local wall clock as date(1) tells it, to the minute (retried once
  // across a minute boundary).
  for (int attempt = 0; attempt < 2; ++attempt) {
    const plat::LocalDateTime now = plat::LocalNow();
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour,
                  now.minute);
    if (ShellOutput("date '+%Y-%m-%d %H:%M'") == text || attempt == 1) {
      EXPECT_EQ(ShellOutput("date '+%Y-%m-%d %H:%M'"), text);
      EXPECT_GE(now.millisecond, 0);
      EXPECT_LT(now.millisecond, 1000);
      break;
    }
  }
  const std::int64_t total = std::atoll(ShellOutput("awk '/MemTotal/ {print $2}' /proc/meminfo").c_str()) * 1024;
  EXPECT_GT(plat::AvailablePhysicalMemory(), 0);
  EXPECT_LE(plat::AvailablePhysicalMemory(), total);

  const char* saved = std::getenv("HOME");
  const std::string savedHome = saved != nullptr ? saved : "";
  setenv("HOME", "/some/home", 1);
  EXPECT_EQ(plat::HomeFolder(), "/some/home");
  // A home that is no absolute path gives way to the password database.
  setenv("HOME", "relative", 1);
  EXPECT_EQ(plat::HomeFolder(), ShellOutput("getent passwd $(id -u) | cut -d: -f6"));
  if (saved != nullptr)
    setenv("HOME", savedHome.c_str(), 1);
  else
    unsetenv("HOME");
}

// A large block freed and taken again comes back on the pages it had, not
// as a fresh mapping faulted in anew.
TEST(SystemFacts, LargeBlocksStayInTheHeap) {
  constexpr std::size_t kBytes = std::size_t(1) << 20;
  plat::KeepLargeBlocksInHeap(kBytes);
  auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  auto fill = [](char* block, std::size_t bytes, int round) {
    for (std::size_t at = 0; at < bytes; at += 512) block[at] = char(round + at / 512);
  };
  constexpr std::size_t kBlock = kBytes / 2;
  char* first = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(first, nullptr);
  fill(first, kBlock, 1);
  std::free(first);
  char* again = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(again, nullptr);
  const long beforeAgain = faults();
  fill(again, kBlock, 2);
  const long againTaken = faults() - beforeAgain;
  for (std::size_t at = 0; at < kBlock; at += 512) ASSERT_EQ(again[at], char(2 + at / 512));
  std::free(again);
#if !defined(__SANITIZE_ADDRESS__)
  // 128 pages, found again; a fresh mapping would fault each of them. (The
  // sanitizer's allocator keeps a heap of its own.)
  EXPECT_LT(againTaken, 16);
#else
  (void)againTaken;
#endif
  plat::KeepLargeBlocksInHeap(0);  // nothing to do
}

// A one-request process lays its heap out once on huge pages: buffers taken
// from it later fault a huge page at a time, also after a smaller request
// to keep blocks (which must not trim the laid-out heap back).
TEST(SystemFacts, HeapLaidOutOnHugePagesFaultsRarely) {
  EXPECT_FALSE(plat::LayOutHeapOnHugePages(std::size_t(1) << 20));  // too small to be worth it
  std::ifstream modeFile("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(modeFile, mode);
  const bool hugePages = !mode.empty() && mode.find("[never]") == std::string::npos;
  // In a child: the layout stays with the process that made it.
  const int code = RunInChild([hugePages]() -> int {
    const bool laidOut = plat::LayOutHeapOnHugePages(std::size_t(24) << 20);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps a heap of its own.
    return laidOut ? 1 : 0;
#else
    if (!laidOut) return 2;
    plat::KeepLargeBlocksInHeap(std::size_t(768) << 10);
    // Taken, touched page by page and freed twice: the second round must
    // find the laid-out pages again, not a heap trimmed by the first free.
    constexpr std::size_t kBlock = std::size_t(16) << 20;
    for (int round = 0; round < 2; ++round) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      char* block = static_cast<char*>(std::malloc(kBlock));
      if (block == nullptr) return 3;
      for (std::size_t at = 0; at < kBlock; at += 4096) block[at] = char(round + (at >> 12));
      getrusage(RUSAGE_SELF, &after);
      for (std::size_t at = 0; at < kBlock; at += 4096)
        if (block[at] != char(round + (at >> 12))) return 4;
      std::free(block);
      // 4,096 small pages, or 8 or 9 huge ones (and some small ones where
      // the system had no huge page free at once).
      if (hugePages && after.ru_minflt - before.ru_minflt >= 1024) return 5 + round;
    }
    return 0;
#endif
  });
  EXPECT_EQ(code, 0);
}

// The local time of a second is worked out once and kept: a call in the
// next second must see that second, not the kept one.
TEST(SystemFacts, LocalClockFollowsTheSecondsAsTheyPass) {
  auto same = [](const plat::LocalDateTime& a, time_t at) {
    tm local{};
    localtime_r(&at, &local);
    return a.year == local.tm_year + 1900 && a.month == local.tm_mon + 1 && a.day == local.tm_mday &&
           a.hour == local.tm_hour && a.minute == local.tm_min && a.second == local.tm_sec &&
           a.weekday == local.tm_wday;
  };
  for (int step = 0; step < 2; ++step) {
    const time_t start = time(nullptr);
    while (time(nullptr) == start) usleep(10000);
    // Read between two looks at the clock that agree, so the second is known.
    for (int attempt = 0;; ++attempt) {
      const time_t before = time(nullptr);
      const plat::LocalDateTime now = plat::LocalNow();
      if (time(nullptr) == before || attempt == 5) {
        EXPECT_TRUE(same(now, before)) << now.hour << ":" << now.minute << ":" << now.second;
        break;
      }
    }
  }
}

bool AllZero(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t zeros[1 << 16] = {};
  for (std::size_t done = 0; done < size; done += sizeof zeros) {
    if (std::memcmp(data + done, zeros, std::min(sizeof zeros, size - done)) != 0) return false;
  }
  return true;
}

TEST(ZeroedMemory, BlocksOfEverySizeStartZeroedAndMoveWhole) {
  // Both sides of the heap / own mapping split.
  const std::size_t sizes[] = {1, 4096, (std::size_t(4) << 20) - 1, std::size_t(4) << 20, std::size_t(9) << 20};
  plat::ZeroedMemory block;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t size : sizes) {
      ASSERT_TRUE(block.Allocate(size)) << size;
      ASSERT_EQ(block.Size(), size);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.Data()) % 16, 0u);
      const std::uint8_t* data = block.Data();
      EXPECT_TRUE(AllZero(data, size)) << size;
      std::memset(block.Data(), 0xA5, size);  // the next block must not show this
    }
  }
  plat::ZeroedMemory moved(std::move(block));
  EXPECT_EQ(block.Data(), nullptr);
  EXPECT_EQ(moved.Data()[0], 0xA5);
  EXPECT_FALSE(moved.Allocate(0));
  EXPECT_EQ(moved.Data(), nullptr);
  EXPECT_FALSE(moved.Allocate(std::size_t(-1) / 2));  // more than any machine has
  EXPECT_EQ(moved.Size(), 0u);
}

TEST(RetryWithPause, StopsAtTheFirstSuccessOrAfterTheAttempts) {
  plat::ScopedRetryPolicy quick({5, std::chrono::milliseconds(0)});
  int calls = 0;
  EXPECT_FALSE(plat::RetryWithPause([&] { return ++calls == 0; }));
  EXPECT_EQ(calls, 5);
  calls = 0;
  EXPECT_TRUE(plat::RetryWithPause([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(plat::LockRetryPolicy().attempts, 5);
}

TEST(RetryWithPause, DefaultsToTheFileLayerLoop) {
  const plat::RetryPolicy policy = plat::LockRetryPolicy();
  EXPECT_EQ(policy.attempts, 32767);
  EXPECT_EQ(policy.pause, std::chrono::milliseconds(3));
}

}  // namespace

#include "engine/services/os_layer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/os/fault_injection.h"
#include "platform/os/last_error.h"
#include "tests/platform/os/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using lumora_test::RunInChild;
using namespace ldb;

class OsLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine names files in Windows form; they are mapped at the edge.
    name_ = dir_ + "\\CUSTOMER.DAT";
    std::ofstream(dir_ + "/customer.dat") << "0123456789";
  }
  void TearDown() override { plat::DisarmAllFaults(); }
  lumora_test::TempDir temp_{"lumora_oslayer"};
  const std::string dir_ = temp_.Path();
  std::string name_;
};

TEST(MapOSError, TranslatesSystemErrorsToEngineCodes) {
  struct Case {
    int error;
    TErrorCode code;
  } cases[] = {
      {ENOENT, LDB_OSENOENT},   {ENOTDIR, LDB_OSENOENT},
      {EMFILE, LDB_OSEMFILE},   {EACCES, LDB_OSEACCES},
      {plat::kSharingViolation, LDB_OSEACCES},
      {EBADF, LDB_OSEBADF},     {ENOMEM, LDB_OSENOMEM},
      {ENODEV, LDB_OSENODEV},   {EXDEV, LDB_OSENOTSAM},
      {plat::kLockViolation, LDB_OSUNKNOWN},
      {ENOSPC, LDB_OSUNKNOWN},  {ENAMETOOLONG, LDB_OSUNKNOWN},
      {0, LDB_OSUNKNOWN},
  };
  for (const Case& c : cases) {
    plat::SetLastOSError(c.error);
    EXPECT_EQ(MapOSError(), c.code) << "errno " << c.error;
  }
}

TEST_F(OsLayerTest, SharingModesBetweenProcesses) {
  const TOSHandle exclusive = OpenDiskFile(name_, kShareExclusive | kOpenReadWrite, false);
  ASSERT_NE(exclusive, kInvalidOSHandle);
  // In this process a second open is a sharing violation.
  EXPECT_EQ(OpenDiskFile(name_, kShareDenyNone | kOpenRead, false), kInvalidOSHandle);
  EXPECT_EQ(MapOSError(), LDB_OSEACCES);
  const int childCode = RunInChild([&] {
    const TOSHandle handle = OpenDiskFile(name_, kShareDenyNone | kOpenReadWrite, false);
    return handle == kInvalidOSHandle ? static_cast<int>(MapOSError() - 11000) : 0;
  });
  EXPECT_EQ(childCode, LDB_OSEACCES - 11000);
  CloseDiskFile(exclusive);

  const TOSHandle shared = OpenDiskFile(name_, kShareDenyNone | kOpenReadWrite, false);
  ASSERT_NE(shared, kInvalidOSHandle);
  EXPECT_EQ(RunInChild([&] {
              return OpenDiskFile(name_, kShareDenyNone | kOpenRead, false) == kInvalidOSHandle;
            }),
            0);
  EXPECT_EQ(RunInChild([&] {
              return OpenDiskFile(name_, kShareExclusive | kOpenRead, false) == kInvalidOSHandle;
            }),
            1);
  CloseDiskFile(shared);
}

TEST_F(OsLayerTest, CreateEmptiesAnExistingFileAndHoldsItUnshared) {
  const TOSHandle handle = CreateDiskFile(name_, false);
  ASSERT_NE(handle, kInvalidOSHandle);
  EXPECT_EQ(SeekDiskFile(handle, 0, 2), 0);
  EXPECT_EQ(OpenDiskFile(name_, kShareDenyNone | kOpenRead, false), kInvalidOSHandle);
  EXPECT_EQ(MapOSError(), LDB_OSEACCES);
  EXPECT_EQ(WriteDiskFile(handle, "abcdef", 6), 6);
  EXPECT_EQ(SeekDiskFile(handle, 2, 0), 2);
  EXPECT_TRUE(TruncateDiskFile(handle));
  EXPECT_EQ(SeekDiskFile(handle, 0, 2), 2);
  char buffer[8] = {};
  EXPECT_EQ(SeekDiskFile(handle, 0, 0), 0);
  EXPECT_EQ(ReadDiskFile(handle, buffer, 8), 2);
  EXPECT_EQ(std::string(buffer), "ab");
  EXPECT_TRUE(CloseDiskFile(handle));
}

TEST_F(OsLayerTest, InjectedFailuresGiveTheirEngineCodes) {
  const TOSHandle handle = OpenDiskFile(name_, kShareDenyNone | kOpenReadWrite, false);
  ASSERT_NE(handle, kInvalidOSHandle);
  {
    plat::ScopedFault full(plat::FaultKind::NoSpace);
    EXPECT_EQ(WriteDiskFile(handle, "x", 1), -1);
    EXPECT_EQ(MapOSError(), LDB_OSUNKNOWN);
    EXPECT_FALSE(TruncateDiskFile(handle));
    EXPECT_FALSE(FlushDiskFile(handle));
  }
  {
    plat::ScopedFault busy(plat::FaultKind::LockBusy);
    EXPECT_FALSE(LockDiskRange(handle, 10, 1));
    EXPECT_EQ(MapOSError(), LDB_OSUNKNOWN);
  }
  {
    plat::ScopedFault readOnly(plat::FaultKind::ReadOnlyMedia);
    EXPECT_EQ(CreateDiskFile(dir_ + "\\NEW.DAT", false), kInvalidOSHandle);
    EXPECT_EQ(MapOSError(), LDB_OSEACCES);
  }
  CloseDiskFile(handle);
}

TEST_F(OsLayerTest, LockedRangeRefusesAnotherProcessUntilReleased) {
  const TOSHandle handle = OpenDiskFile(name_, kShareDenyNone | kOpenReadWrite, false);
  ASSERT_NE(handle, kInvalidOSHandle);
  const std::int64_t high = 0x7FFFFFF0LL * 4;  // beyond 32 bits
  ASSERT_TRUE(LockDiskRange(handle, high, 1));
  auto childLocks = [&] {
    return RunInChild([&] {
      const TOSHandle other = OpenDiskFile(name_, kShareDenyNone | kOpenReadWrite, false);
      return LockDiskRange(other, high, 1) ? 0 : 1;
    });
  };
  EXPECT_EQ(childLocks(), 1);
  ASSERT_TRUE(UnlockDiskRange(handle, high, 1));
  EXPECT_EQ(childLocks(), 0);
  CloseDiskFile(handle);
}

TEST_F(OsLayerTest, ExistenceAttributesAndAge) {
  EXPECT_FALSE(DiskFileExists(dir_));  // a folder does not count
  EXPECT_EQ(DiskFileAge(dir_), -1);
  EXPECT_TRUE(DiskFileExists(name_));
  ASSERT_EQ(chmod((dir_ + "/customer.dat").c_str(), 0444), 0);
  EXPECT_TRUE(DiskFileExists(name_));
  EXPECT_NE(GetDiskFileAttributes(name_) & FILE_ATTRIBUTE_READONLY, 0);
  EXPECT_NE(DiskFileAge(name_), -1);
  EXPECT_EQ(GetDiskFileAttributes(dir_ + "\\missing.dat"), -1);
  EXPECT_EQ(MapOSError(), LDB_OSENOENT);
}

TEST_F(OsLayerTest, OverlongNamesAreRefusedNotCut) {
  const std::string longName = dir_ + "\\" + std::string(300 - dir_.size(), 'a') + ".DAT";
  ASSERT_GT(longName.size(), kMaxFileNameLength);
  EXPECT_EQ(CreateDiskFile(longName, false), kInvalidOSHandle);
  EXPECT_EQ(GetLastOSError(), ENAMETOOLONG);
  EXPECT_EQ(OpenDiskFile(longName, kShareDenyNone, false), kInvalidOSHandle);
  EXPECT_FALSE(DiskFileExists(longName));
  EXPECT_FALSE(RenameDiskFile(name_, longName));
  EXPECT_TRUE(DiskFileExists(name_));
  // Nothing was made under a shortened name either.
  EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);

  std::string exactly255 = dir_ + "/" + std::string(255 - dir_.size() - 1, 'b');
  ASSERT_EQ(exactly255.size(), kMaxFileNameLength);
  const TOSHandle fits = CreateDiskFile(exactly255, false);
  EXPECT_NE(fits, kInvalidOSHandle);
  CloseDiskFile(fits);
}

TEST_F(OsLayerTest, RenameRefusesAnExistingTarget) {
  const std::string other = dir_ + "\\OTHER.DAT";
  EXPECT_TRUE(RenameDiskFile(name_, other));
  EXPECT_TRUE(DiskFileExists(dir_ + "/OTHER.DAT"));
  std::ofstream(dir_ + "/third.dat") << "3";
  EXPECT_FALSE(RenameDiskFile(dir_ + "\\THIRD.DAT", other));
  EXPECT_TRUE(DeleteDiskFile(other));
  EXPECT_FALSE(DeleteDiskFile(other));
  EXPECT_EQ(MapOSError(), LDB_OSENOENT);
}

TEST(GrowBuffer, GrowsInZeroFilledStepsAndNeverShrinks) {
  std::vector<std::uint8_t> buffer;
  GrowBuffer(1, 4096, buffer);
  ASSERT_EQ(buffer.size(), 4096u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 4096);
  buffer[0] = 7;
  GrowBuffer(100, 4096, buffer);
  EXPECT_EQ(buffer.size(), 4096u);
  EXPECT_EQ(buffer[0], 7);
  GrowBuffer(5000, 4096, buffer);
  ASSERT_EQ(buffer.size(), 8192u);
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(buffer[8191], 0);
  GrowBuffer(0, 4096, buffer);
  EXPECT_EQ(buffer.size(), 0u);
  GrowBuffer(-5, 4096, buffer);
  EXPECT_EQ(buffer.size(), 0u);
  GrowBuffer(4096, 4096, buffer);
  EXPECT_EQ(buffer.size(), 4096u);
}

// A fill that stops short (a read at a file's end) must leave nothing of the
// buffer's earlier use, nor unset heap bytes, in the part it did not write.
TEST(GrowBuffer, ShortFillLeavesTheRestZero) {
  struct TCase {
    std::int64_t size;
    std::int64_t wrote;  // what the fill reports
  };
  const TCase cases[] = {{5000, 5000}, {5000, 1234}, {5000, 0}, {5000, -1}, {100, 100}, {9000, 4097}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes, fill wrote " << c.wrote);
    TOverwriteBuffer buffer;
    GrowBufferForOverwrite(8192, 4096, buffer);
    std::fill(buffer.begin(), buffer.end(), std::uint8_t(0xEE));  // an earlier use
    const std::int64_t got = FillBuffer(c.size, 4096, buffer, [&](std::uint8_t* data, std::int64_t room) {
      EXPECT_EQ(room, c.size);
      if (c.wrote > 0) std::memset(data, 0x5A, std::size_t(c.wrote));
      return c.wrote;
    });
    EXPECT_EQ(got, c.wrote);
    ASSERT_GE(std::int64_t(buffer.size()), c.size);
    ASSERT_EQ(buffer.size() % 4096, 0u);
    const std::int64_t filled = std::max<std::int64_t>(c.wrote, 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + filled, 0x5A), filled);
    EXPECT_EQ(std::count(buffer.begin() + filled, buffer.begin() + c.size, 0), c.size - filled);
  }
  TOverwriteBuffer buffer(10, 1);
  EXPECT_EQ(FillBuffer(0, 4096, buffer, [](std::uint8_t*, std::int64_t room) { return room; }), 0);
  EXPECT_TRUE(buffer.empty());
}

TEST(OSVersion, ReadsTheMinorNumberAsDecimals) {
  EXPECT_EQ(VersionAsCurrency(4, 0), 40000);
  EXPECT_EQ(VersionAsCurrency(4, 10), 41000);
  EXPECT_EQ(VersionAsCurrency(4, 1), 41000);
  EXPECT_EQ(VersionAsCurrency(6, 1), 61000);
  EXPECT_EQ(VersionAsCurrency(5, 12345), 51235);
  EXPECT_TRUE(IsWindows95(VersionAsCurrency(4, 0), 1));
  EXPECT_FALSE(IsWindows95(VersionAsCurrency(4, 10), 1));
  EXPECT_FALSE(IsWindows95(VersionAsCurrency(4, 0), 2));
  EXPECT_FALSE(IsWindows95(GetOSVersion(), GetOSPlatform()));
}

TEST(Folders, TempAndCurrentFolderAndComputerName) {
  const std::string temp = GetTempFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_EQ(temp.back(), '/');
  EXPECT_FALSE(GetCurrentFolder().empty());
  EXPECT_LE(GetComputerNameText().size(), 15u);
}

TEST(CriticalSections, AreReentrant) {
  TCriticalSectionPtr section = AllocCriticalSection();
  InitCriticalSection(section);
  EnterCriticalSectionLock(section.get());
  EnterCriticalSectionLock(section.get());
  LeaveCriticalSectionLock(section.get());
  LeaveCriticalSectionLock(section.get());
  DeleteCriticalSectionLock(section);
  FreeCriticalSection(section);
  EXPECT_EQ(section, nullptr);
}

}  // namespace

// The read-only shared mapping of a file's first bytes, made from an open
// descriptor, sees writes made through another descriptor at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

// Returns void because ASSERT_* leaves the function by a plain return, so a failure here ends the
// helper, not the calling test. Without O_TRUNC, a second call on the same path changes only the
// bytes from `at` on and keeps the file's length.
void WriteBytes(const std::string& path, const void* data, std::size_t n, off_t at) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, n, at), ssize_t(n));
  ::close(fd);
}

TEST(MappedFileHead, SeesWritesThroughOtherDescriptorsAfterItsOwnCloses) {
  lumora_test::TempDir dir("lumora_maphead");
  const std::string path = dir.File("t.dat");
  const std::uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WriteBytes(path, first, sizeof first, 0);
  plat::MappedFileHead head;
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Maps 4 of the 8 bytes; the descriptor is closed before the first read, so the checks below
  // rely on the mapping alone.
  ASSERT_TRUE(head.Map(fd, 4));
  ::close(fd);
  EXPECT_EQ(head.Size(), 4u);
  EXPECT_EQ(head.Data()[3], 4);
  const std::uint8_t next = 99;
  // Offset 3 is the last mapped byte: it goes from 4 to 99 with no second Map call.
  WriteBytes(path, &next, 1, 3);
  EXPECT_EQ(head.Data()[3], 99);
  head.Close();
  EXPECT_EQ(head.Data(), nullptr);
}

TEST(MappedFileHead, RefusesShortFilesBadDescriptorsAndOversizedRequests) {
  lumora_test::TempDir dir("lumora_maphead");
  const std::string path = dir.File("short.dat");
  const std::uint8_t two[2] = {1, 2};
  WriteBytes(path, two, sizeof two, 0);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  plat::MappedFileHead head;
  // The file holds 2 bytes, fewer than the 4 asked for.
  EXPECT_FALSE(head.Map(fd, 4));
  EXPECT_FALSE(head.Map(-1, 4));
  EXPECT_FALSE(head.Map(folder, 4));
  EXPECT_FALSE(head.Map(fd, 0));
  EXPECT_FALSE(head.Map(fd, 8192));
  // The same object took all five refusals, and none left it holding a mapping.
  EXPECT_EQ(head.Data(), nullptr);
  ::close(folder);
  ::close(fd);
}

}  // namespace

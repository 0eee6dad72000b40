// The read-only shared mapping of a file's first bytes sees writes made
// through another descriptor at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "platform/os/files.h"
#include "tests/support/temp_dir.h"

namespace {

void WriteBytes(const std::string& path, const void* data, std::size_t n, off_t at) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data, n, at), ssize_t(n));
  ::close(fd);
}

TEST(MappedFileHead, SeesWritesThroughOtherDescriptors) {
  lumora_test::TempDir dir("lumora_maphead");
  const std::string path = dir.File("t.dat");
  const std::uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WriteBytes(path, first, sizeof first, 0);
  plat::MappedFileHead head;
  ASSERT_TRUE(head.Open(path, 4));
  EXPECT_EQ(head.Size(), 4u);
  EXPECT_EQ(head.Data()[3], 4);
  const std::uint8_t next = 99;
  WriteBytes(path, &next, 1, 3);
  EXPECT_EQ(head.Data()[3], 99);
  head.Close();
  EXPECT_EQ(head.Data(), nullptr);
}

TEST(MappedFileHead, RefusesShortMissingAndOversizedRequests) {
  lumora_test::TempDir dir("lumora_maphead");
  const std::string path = dir.File("short.dat");
  const std::uint8_t two[2] = {1, 2};
  WriteBytes(path, two, sizeof two, 0);
  plat::MappedFileHead head;
  EXPECT_FALSE(head.Open(path, 4));
  EXPECT_FALSE(head.Open(dir.File("missing.dat"), 4));
  EXPECT_FALSE(head.Open(path, 0));
  EXPECT_FALSE(head.Open(path, 8192));
  EXPECT_EQ(head.Data(), nullptr);
}

}  // namespace

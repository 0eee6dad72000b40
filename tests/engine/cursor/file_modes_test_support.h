// Permission bits, owners and groups of table files, for the tests of the
// roads that replace a table's files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace ldb::cursortest {

// Permission bits, owner and group as one text: "0640 4321:1234".
inline std::string ModesText(unsigned mode, unsigned owner, unsigned group) {
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", mode, owner, group);
  return text;
}

// A file's, asked without following a link.
inline std::string ModesOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  return ModesText(unsigned(info.st_mode & 07777), unsigned(info.st_uid), unsigned(info.st_gid));
}

// The table's files are given away to another owner and group where the
// test may (as root), so that keeping them shows.
struct TOwnership {
  uid_t Owner = ::geteuid() == 0 ? 4321 : ::geteuid();
  gid_t Group = ::geteuid() == 0 ? 1234 : ::getegid();

  void Give(const std::string& path, mode_t mode) const {
    ASSERT_EQ(::chown(path.c_str(), Owner, Group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  std::string Expected(mode_t mode) const { return ModesText(unsigned(mode), unsigned(Owner), unsigned(Group)); }
};

}  // namespace ldb::cursortest

/*
 * Checks plat::UserStore, which keeps values by key path and name in an ini file. The tests cover
 * where the file lies by default, that values outlive the object that wrote them, that several
 * processes can write at once, and that a file which cannot be read is left alone. Apart from the
 * path test, each gives the store an explicit path in the fixture's temporary folder.
 */
#include "platform/settings/user_store.h"

#include "platform/settings/ini_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "tests/support/temp_dir.h"

namespace {

const char kKey[] = "SOFTWARE\\Taviro\\Korvia Manager";

class UserStoreTest : public ::testing::Test {
 protected:
  lumora_test::TempDir temp_{"lumora_store"};
  // Must stay declared after temp_: members are initialized in order of declaration, and this one
  // reads temp_.
  const std::string folder_ = temp_.Path();
};

// Sets a variable, or removes it when given a null value, and puts the earlier state back on
// leaving the scope. A variable that was unset is unset again, not left empty.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, as the pointer from getenv may not outlive the
    // change.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST_F(UserStoreTest, FileLiesUnderTheXdgConfigFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (folder_ + "/cfg/").c_str());
    EXPECT_EQ(plat::UserStore::DefaultFilePath(), folder_ + "/cfg/lumora/user.ini");
  }
  ScopedEnv home("HOME", folder_.c_str());
  // Unset, empty and relative values all fall back to .config under HOME.
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/path"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(plat::UserStore::DefaultFilePath(), folder_ + "/.config/lumora/user.ini");
  }
}

TEST_F(UserStoreTest, ValuesPersistPrivately) {
  const std::string path = folder_ + "/deep/lumora/user.ini";
  plat::UserStore store(path);
  EXPECT_EQ(store.ReadValue(kKey, "LastConfigFile", "none"), "none");
  ASSERT_TRUE(store.WriteValue(kKey, "LastConfigFile", "/srv/cgi-bin/lumorafind.ini"));
  ASSERT_TRUE(store.WriteValue(kKey, "LastDatabase", "/srv/catalogue"));
  // Differs from the name above only in case, so it replaces that value.
  ASSERT_TRUE(store.WriteValue(kKey, "lastdatabase", "/srv/other"));

  plat::UserStore reopened(path);
  EXPECT_EQ(reopened.ReadValue(kKey, "LASTCONFIGFILE", ""), "/srv/cgi-bin/lumorafind.ini");
  EXPECT_EQ(reopened.ReadValue(kKey, "LastDatabase", ""), "/srv/other");
  EXPECT_TRUE(reopened.DeleteValue(kKey, "LastDatabase"));
  EXPECT_FALSE(reopened.HasValue(kKey, "LastDatabase"));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Neither group nor others may have any access, to the file or to the folder made for it.
  EXPECT_EQ(info.st_mode & 077, 0u);
  ASSERT_EQ(::stat((folder_ + "/deep/lumora").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(UserStoreTest, ConcurrentWritersFromSeveralProcessesKeepEveryValue) {
  const std::string path = folder_ + "/user.ini";
  constexpr int kChildren = 6;
  constexpr int kValuesEach = 15;
  pid_t children[kChildren];
  for (int c = 0; c < kChildren; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    // The child opens its own store and leaves through _exit, so it never runs the rest of the
    // test or the parent's cleanup.
    if (children[c] == 0) {
      plat::UserStore store(path);
      bool ok = true;
      for (int v = 0; v < kValuesEach; ++v) {
        // The write stands before "&& ok", so one failure does not skip the writes after it.
        ok = store.WriteValue(kKey, "P" + std::to_string(c) + "V" + std::to_string(v), std::to_string(v)) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  plat::UserStore store(path);
  for (int c = 0; c < kChildren; ++c) {
    for (int v = 0; v < kValuesEach; ++v) {
      // All 90 values must be there; a writer that saved over another's change would show up as
      // "lost".
      EXPECT_EQ(store.ReadValue(kKey, "P" + std::to_string(c) + "V" + std::to_string(v), "lost"),
                std::to_string(v));
    }
  }
}

TEST_F(UserStoreTest, UnreadableStoreIsNotOverwritten) {
  // An oversized file cannot be read (as root a mode-000 file still could).
  const std::string path = folder_ + "/user.ini";
  // A=1 stands well within the limit, so getting the default shows that no part of the oversized
  // file is used.
  const std::string huge = "[" + std::string(kKey) + "]\nA=1\n;" + std::string(plat::IniFile::kMaxFileSize, 'x');
  std::ofstream(path, std::ios::binary) << huge;
  plat::UserStore store(path);
  EXPECT_EQ(store.ReadValue(kKey, "A", "default"), "default");
  EXPECT_FALSE(store.WriteValue(kKey, "B", "2"));
  EXPECT_EQ(std::filesystem::file_size(path), huge.size());
}

}  // namespace

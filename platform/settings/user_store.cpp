#include "platform/settings/user_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os/paths.h"
#include "platform/settings/ini_file.h"

namespace plat {
namespace {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/tmp";
}

// mkdir -p with the given mode for the folders it makes.
bool MakeFolders(const std::string& folder, mode_t mode) {
  if (folder.empty()) return false;
  std::string path;
  std::size_t start = 0;
  while (start <= folder.size()) {
    const auto slash = folder.find('/', start);
    const auto end = slash == std::string::npos ? folder.size() : slash;
    path = folder.substr(0, end);
    if (!path.empty() && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Holds an exclusive flock on the store's lock file for one update.
class UpdateLock {
 public:
  explicit UpdateLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~UpdateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

UserStore::UserStore(std::string file_path) : file_path_(std::move(file_path)) {}

std::string UserStore::DefaultFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base = (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) : HomeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/lumora/user.ini";
}

UserStore UserStore::ForCurrentUser() { return UserStore(DefaultFilePath()); }

std::string UserStore::ReadValue(std::string_view key_path, std::string_view name,
                                 std::string_view default_value) const {
  IniFile file;
  file.Load(file_path_);
  return file.ReadString(key_path, name, default_value);
}

bool UserStore::HasValue(std::string_view key_path, std::string_view name) const {
  IniFile file;
  file.Load(file_path_);
  return file.HasKey(key_path, name);
}

template <typename Change>
bool UserStore::Update(Change change) {
  if (!MakeFolders(ParentFolder(file_path_), 0700)) return false;
  UpdateLock lock(file_path_ + ".lock");
  if (!lock.held()) return false;
  IniFile file;
  if (!file.Load(file_path_).ok()) return false;
  if (!change(file)) return true;
  return file.Save(file_path_, 0600);
}

bool UserStore::WriteValue(std::string_view key_path, std::string_view name, std::string_view value) {
  return Update([&](IniFile& file) {
    file.WriteString(key_path, name, value);
    return true;
  });
}

bool UserStore::DeleteValue(std::string_view key_path, std::string_view name) {
  return Update([&](IniFile& file) { return file.DeleteKey(key_path, name); });
}

}  // namespace plat

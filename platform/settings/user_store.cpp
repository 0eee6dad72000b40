/*
 * Turns each read into a fresh parse of the whole INI file, and each write into a small change
 * function run by Update. Update alone takes the lock and saves; reads take no lock and rely on
 * Save's rename to see either the old file or the new one. The object holds only the path, so no
 * value is cached between calls.
 */
#include "platform/settings/user_store.h"

#include <cstdlib>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"
#include "platform/settings/ini_file.h"

namespace plat {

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
  // The result can be ignored: a missing and an unreadable file both leave the content empty, so
  // the default comes back.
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
  if (!CreateDirectories(ParentFolder(file_path_), 0700)) return false;
  // Held until the update is written: two processes never interleave their
  // read-change-write cycles.
  const FileDescriptor lock = LockFileExclusively(file_path_ + ".lock");
  if (!lock.IsOpen()) return false;
  IniFile file;
  // A missing file passes ok(), so the first write starts from empty content.
  if (!file.Load(file_path_).ok()) return false;
  // False from the change means there is nothing to save, which still counts as success.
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

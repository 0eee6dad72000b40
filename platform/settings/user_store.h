// Per-user store of small named values: what the programs kept in the
// current user's registry keys.
//
// Contract:
// - One INI file, "user.ini" under $XDG_CONFIG_HOME/lumora/ (~/.config/lumora/
//   when XDG_CONFIG_HOME is unset, empty or not absolute). A registry key path
//   such as "SOFTWARE\Taviro\Korvia Manager" is the section name as written;
//   value names compare without regard to case.
// - Every read looks at the file afresh; every write takes an exclusive lock
//   on "<file>.lock", re-reads the file, changes the one value and replaces
//   the file atomically, so two programs writing different values at once
//   both keep theirs. The folder is made with mode 0700, the file 0600.
// - Reads of a missing or unreadable file give the default; a write never
//   replaces a file it could not read (it fails instead).
#pragma once

#include <string>
#include <string_view>

namespace plat {

class UserStore {
 public:
  // A store in the given file (tests); the folder is created on first write.
  explicit UserStore(std::string file_path);

  // The store of the user running this process.
  static UserStore ForCurrentUser();
  // $XDG_CONFIG_HOME/lumora/user.ini as described above.
  static std::string DefaultFilePath();

  const std::string& file_path() const { return file_path_; }

  std::string ReadValue(std::string_view key_path, std::string_view name,
                        std::string_view default_value) const;
  bool HasValue(std::string_view key_path, std::string_view name) const;
  bool WriteValue(std::string_view key_path, std::string_view name, std::string_view value);
  bool DeleteValue(std::string_view key_path, std::string_view name);

 private:
  template <typename Change>
  bool Update(Change change);

  std::string file_path_;
};

}  // namespace plat

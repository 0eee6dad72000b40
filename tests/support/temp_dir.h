// A fresh private folder for one test, removed with everything in it when
// the object goes. The folder is made with mkdtemp under the system's
// temporary folder, so tests running in parallel never share one; a folder
// that cannot be made throws, which fails the test that wanted it rather
// than letting it write somewhere else. Removal goes through
// std::filesystem (no shell), and a forked child that returns from a test
// body never removes its parent's folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace lumora_test {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "lumora") : owner_(::getpid()) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (std::string(tag) + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // The path of a file in the folder.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  pid_t owner_;
  std::string path_;
};

}  // namespace lumora_test

// Guards for the process-wide state a test changes: each puts it back when it
// goes, so an assertion that ends the test early leaves the next case of the
// suite where it started (the suite runs in one process). The test main also
// checks the working folder and the umask after every case
// (support/gtest_main.cpp).
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <clocale>
#include <stdexcept>
#include <string>

namespace lumora_test {

// The working folder, entered again when the guard goes.
class TCurrentDirectoryGuard {
 public:
  TCurrentDirectoryGuard() {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) throw std::runtime_error("no working folder to come back to");
    saved_ = buffer;
  }
  ~TCurrentDirectoryGuard() { (void)!::chdir(saved_.c_str()); }
  TCurrentDirectoryGuard(const TCurrentDirectoryGuard&) = delete;
  TCurrentDirectoryGuard& operator=(const TCurrentDirectoryGuard&) = delete;
  const std::string& Path() const { return saved_; }

 private:
  std::string saved_;
};

// Sets the umask for the guard's life.
class TUmaskGuard {
 public:
  explicit TUmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~TUmaskGuard() { ::umask(saved_); }
  TUmaskGuard(const TUmaskGuard&) = delete;
  TUmaskGuard& operator=(const TUmaskGuard&) = delete;

 private:
  mode_t saved_;
};

// Switches one locale category for the guard's life; Active() is false when
// the machine lacks the locale (the category is then left alone).
class TLocaleGuard {
 public:
  TLocaleGuard(int category, const char* name) : category_(category) {
    const char* current = std::setlocale(category, nullptr);
    saved_ = current != nullptr ? current : "C";
    active_ = std::setlocale(category, name) != nullptr;
  }
  ~TLocaleGuard() {
    if (active_) std::setlocale(category_, saved_.c_str());
  }
  TLocaleGuard(const TLocaleGuard&) = delete;
  TLocaleGuard& operator=(const TLocaleGuard&) = delete;
  bool Active() const { return active_; }

 private:
  int category_;
  std::string saved_;
  bool active_ = false;
};

// Makes root obey file modes for the guard's life: the calling thread (and
// the threads it starts meanwhile) gives up the capabilities that override
// read, write and search permissions, and takes them back at the end. CI runs
// as root, where a check of "cannot read/write there" would otherwise pass
// or be skipped without showing anything. A child that execs a program gets
// root's full set again, so such checks run in this process or its forks.
class FilePermissionsBind {
 public:
  FilePermissionsBind() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~FilePermissionsBind() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }
  FilePermissionsBind(const FilePermissionsBind&) = delete;
  FilePermissionsBind& operator=(const FilePermissionsBind&) = delete;
  // False only when root could not give the override up (the test cannot
  // show what it means to).
  bool Binds() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool active_ = false;
};

}  // namespace lumora_test

#include "platform/web/log_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/process_io.h"
#include "platform/web/escaping.h"

namespace web {
namespace {

std::string BaseNameWithoutExtension(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? std::string("lumorafind") : name;
}

int OpenForAppending(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

TLogWriter::~TLogWriter() {
  Flush();
  Close();
}

std::string TLogWriter::LogFilePath(const std::string& programPath, const std::optional<std::string>& logDir) {
  const std::string programFolder = programPath.empty() ? plat::CurrentDirectory() : plat::ParentFolder(programPath);
  const std::string fileName = BaseNameWithoutExtension(programPath) + ".Log";
  std::string folder = plat::WindowsPathToPosix(logDir ? *logDir : std::string(".\\log"));
  if (folder.empty() || folder.front() != '/') folder = programFolder + "/" + folder;
  folder = std::filesystem::path(folder).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // A folder that is there as spelt needs no mapping (the usual case: one
  // look instead of three at every request).
  if (plat::DirectoryExists(folder)) return folder + "/" + fileName;
  folder = plat::ToNativePath(folder);
  if (!plat::DirectoryExists(folder) && !plat::CreateDirectories(folder, 0750)) folder = programFolder;
  return folder + "/" + fileName;
}

bool TLogWriter::OpenForProgram() { return OpenForProgram(std::string()); }

bool TLogWriter::OpenForProgram(std::string programPath) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
  forProgram_ = true;
  programPath_ = std::move(programPath);
  path_.clear();
  if (state_ == TState::kHolding) return true;
  return OpenNow();
}

bool TLogWriter::Open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
  forProgram_ = false;
  path_ = path;
  if (state_ == TState::kHolding) return true;
  return OpenNow();
}

bool TLogWriter::OpenNow() {
  Close();
  if (state_ == TState::kOff) return false;
  try {
    if (forProgram_) {
      path_ = LogFilePath(programPath_.empty() ? plat::ProgramPath() : programPath_,
                          plat::EnvironmentVariable("CGI_LOG_DIR"));
    }
  } catch (...) {
    return false;
  }
  if (path_.empty()) return false;
  fd_ = OpenForAppending(path_);
  if (fd_ < 0 && forProgram_) {
    // A log folder that is there but takes no file for this user (made by
    // another user, say by a run by hand) is one that cannot be used: the
    // program's folder serves, as when it cannot be made.
    try {
      const std::string program = programPath_.empty() ? plat::ProgramPath() : programPath_;
      const std::string beside = (program.empty() ? plat::CurrentDirectory() : plat::ParentFolder(program)) + "/" +
                                 BaseNameWithoutExtension(program) + ".Log";
      if (beside != path_) {
        fd_ = OpenForAppending(beside);
        if (fd_ >= 0) path_ = beside;
      }
    } catch (...) {
      return false;
    }
  }
  return fd_ >= 0;
}

void TLogWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TLogWriter::HoldLines() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_ == TState::kOn) state_ = TState::kHolding;
}

void TLogWriter::SetEnabled(bool enabled) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!enabled) {
    // Lines already let through stay; nothing more is written.
    FlushLocked();
    state_ = TState::kOff;
    held_.clear();
    Close();
    return;
  }
  const bool wasHolding = state_ == TState::kHolding;
  state_ = TState::kOn;
  if (!wasHolding) return;
  if (fd_ < 0 && (forProgram_ || !path_.empty())) OpenNow();
  std::vector<std::string> lines;
  lines.swap(held_);
  // The held lines go out together.
  const bool wasBatching = batching_;
  batching_ = true;
  for (const std::string& line : lines) Write(line);
  if (!wasBatching) {
    FlushLocked();
    batching_ = false;
  }
}

void TLogWriter::ReleaseHeldLines() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_ == TState::kHolding) SetEnabled(true);
}

void TLogWriter::NewRequestTag() { tag_ = static_cast<int>(plat::RandomBits() % 10000u); }

void TLogWriter::Add(std::string_view text) {
  try {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (state_ == TState::kOff) return;
    std::string line = FormatLine(plat::LocalNow(), tag_, text);
    if (state_ == TState::kHolding) {
      if (held_.size() < kMaxHeldLines) held_.push_back(std::move(line));
      return;
    }
    Write(line);
  } catch (...) {
    // No memory for a log line: the request goes on without it.
  }
}

void TLogWriter::Write(const std::string& line) {
  if (fd_ < 0) return;
  if (!batching_) {
    WriteLines(line.data(), line.size());
    return;
  }
  std::size_t used = batchSize_.load(std::memory_order_relaxed);
  if (used + line.size() > kBatchBytes) {
    FlushLocked();
    used = 0;
  }
  if (line.size() > kBatchBytes) {
    WriteLines(line.data(), line.size());
    return;
  }
  // Not zeroed: only the bytes copied in are ever written out.
  if (!batch_) batch_ = std::make_unique_for_overwrite<char[]>(kBatchBytes);
  std::memcpy(batch_.get() + used, line.data(), line.size());
  batchSize_.store(used + line.size(), std::memory_order_release);
}

void TLogWriter::BeginBatch() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  batching_ = true;
}

void TLogWriter::Flush() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
}

void TLogWriter::EndBatch() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FlushLocked();
  batching_ = false;
}

void TLogWriter::FlushLocked() {
  const std::size_t used = batchSize_.load(std::memory_order_acquire);
  if (used == 0) return;
  WriteLines(batch_.get(), used);
  batchSize_.store(0, std::memory_order_release);
}

void TLogWriter::FlushFromSignal(std::string_view line) noexcept {
  const int fd = fd_;
  if (fd < 0 || state_ != TState::kOn) return;
  const std::size_t used = batchSize_.load(std::memory_order_acquire);
  iovec parts[2] = {{batch_.get(), batch_ ? used : 0}, {const_cast<char*>(line.data()), line.size()}};
  // One write: O_APPEND keeps the lines together, as a Flush would.
  while (::writev(fd, parts, 2) < 0 && errno == EINTR) {
  }
}

void TLogWriter::WriteLines(const char* data, std::size_t size) {
  // Each write is whole lines in one call: O_APPEND places them at the end
  // atomically. A short write (full disk) is not retried, since a second
  // write could be separated from the first by another process's line.
  while (size > 0 && fd_ >= 0) {
    struct stat info {};
    const bool sized = ::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode);
    if (sized && info.st_size > maxBytes_) {
      // Full already (another process's lines, or one after a failed roll):
      // roll over first.
      RollOverWhenFull();
      if (fd_ < 0) return;
      if (::fstat(fd_, &info) != 0) return;
    }
    std::size_t take = size;
    if (sized && info.st_size + std::int64_t(size) > maxBytes_) {
      // Up to and including the line that passes the bound.
      take = 0;
      while (take < size) {
        const void* end = std::memchr(data + take, '\n', size - take);
        take = end ? std::size_t(static_cast<const char*>(end) - data) + 1 : size;
        if (info.st_size + std::int64_t(take) > maxBytes_) break;
      }
    }
    ssize_t n;
    do {
      n = ::write(fd_, data, take);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || std::size_t(n) != take) return;
    data += take;
    size -= take;
    if (sized && info.st_size + std::int64_t(take) > maxBytes_) RollOverWhenFull();
  }
}

void TLogWriter::RollOverWhenFull() {
  struct stat mine {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_size <= maxBytes_) return;
  // One process rolls the file over; the others wait here and find the name
  // taken by the new file.
  if (::flock(fd_, LOCK_EX) == 0) {
    struct stat named {};
    if (::stat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
      if (::rename(path_.c_str(), OlderFilePath(path_).c_str()) != 0) {
        // A folder that allows no renaming: start the file afresh rather
        // than let it grow.
        if (::ftruncate(fd_, 0) != 0) {
          // Nothing more can be done: the next line tries again.
        }
        ::flock(fd_, LOCK_UN);
        return;
      }
    }
    ::flock(fd_, LOCK_UN);
  }
  Close();
  fd_ = OpenForAppending(path_);
}

std::string TLogWriter::FormatLine(const plat::LocalDateTime& when, int tag, std::string_view text) {
  // Written out by hand: a request logs some fifty lines, and a formatted
  // print per line cost more than the rest of the line.
  text = text.substr(0, kMaxText);
  char head[48];
  char* at = head;
  auto digits = [&at](int value, int width) {
    if (value < 0) value = 0;
    for (int i = width - 1; i >= 0; --i) {
      at[i] = char('0' + value % 10);
      value /= 10;
    }
    at += width;
  };
  if (when.year > 9999 || when.year < 0) {
    at = std::to_chars(at, head + 12, when.year).ptr;
  } else {
    digits(when.year, 4);
  }
  *at++ = '-';
  digits(when.month, 2);
  *at++ = '-';
  digits(when.day, 2);
  *at++ = ' ';
  digits(when.hour, 2);
  *at++ = ':';
  digits(when.minute, 2);
  *at++ = ':';
  digits(when.second, 2);
  for (char c : std::string_view(",  ")) *at++ = c;
  at = std::to_chars(at, head + sizeof head - 3, tag).ptr;
  for (char c : std::string_view(" : ")) *at++ = c;
  std::string line;
  line.reserve(std::size_t(at - head) + text.size() + 2);
  line.append(head, at);
  AppendOneLine(line, text);
  line += "\r\n";
  return line;
}

}  // namespace web

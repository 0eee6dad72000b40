#include "platform/os/process_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/last_error.h"

namespace plat {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t ReadStandardInput(void* buffer, std::int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(STDIN_FILENO, bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      return -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool WriteStandardOutput(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastOSError(errno);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ProgramPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

void ExitProcessNow(int code) { ::_exit(code); }

AppendOnlyFile::~AppendOnlyFile() { Close(); }

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool AppendOnlyFile::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    SetLastOSError(errno);
    return false;
  }
  fd_ = fd;
  return true;
}

bool AppendOnlyFile::Append(std::string_view text) {
  if (fd_ < 0) return false;
  // One call for the whole line: O_APPEND places it at the end atomically.
  // A short write (full disk) is not retried, since a second write could be
  // separated from the first by another process's line.
  for (;;) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetLastOSError(errno);
    return n == static_cast<ssize_t>(text.size());
  }
}

void AppendOnlyFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace plat

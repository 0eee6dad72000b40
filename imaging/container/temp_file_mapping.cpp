#include "imaging/container/temp_file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace img {

int TTempFileMapping::TryCreate(const std::string& name, int64_t size) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? 0 : -1;
  // Unlinked at once: the pixels vanish with the descriptor, even after a crash.
  ::unlink(name.c_str());
  // Reserve the blocks now; a sparse file on a full disk would fault later,
  // when a mapped row is written.
  if (::posix_fallocate(fd, 0, off_t(size)) != 0) {
    ::close(fd);
    return -1;
  }
  void* map = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  data_ = static_cast<uint8_t*>(map);
  size_ = size;
  name_ = name;
  return 1;
}

void TTempFileMapping::Close() {
  if (data_) ::munmap(data_, size_t(size_));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  name_.clear();
}

}  // namespace img

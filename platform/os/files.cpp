// Every POSIX file call of the programs lives in this file.
#include "platform/os/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/os/fault_injection.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace plat {
namespace {

// Names of descriptors to unlink when they are closed (delete-on-close opens).
// The file is identified by device and inode too, so that a descriptor
// number reused after a close elsewhere never unlinks another file.
struct DeleteOnClose {
  std::string path;
  dev_t device;
  ino_t inode;
};
std::mutex deleteOnCloseMutex;
std::unordered_map<int, DeleteOnClose> deleteOnClose;

void RememberDeleteOnClose(int fd, const std::string& path, bool remember) {
  std::lock_guard<std::mutex> guard(deleteOnCloseMutex);
  deleteOnClose.erase(fd);
  struct stat info {};
  if (remember && fstat(fd, &info) == 0) deleteOnClose[fd] = {path, info.st_dev, info.st_ino};
}

bool Fail(int error) {
  SetLastOSError(error);
  return false;
}

int FailHandle(int error) {
  SetLastOSError(error);
  return -1;
}

bool WantsWrite(FileAccess access) { return access != FileAccess::Read; }

int AccessFlags(FileAccess access) {
  switch (access) {
    case FileAccess::Read: return O_RDONLY;
    case FileAccess::Write: return O_WRONLY;
    case FileAccess::ReadWrite: return O_RDWR;
  }
  return O_RDONLY;
}

// Emulates the Windows share mode on a descriptor.
bool HoldShareLock(int fd, FileShare share) {
  const int operation = (share == FileShare::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    return Fail((errno == EWOULDBLOCK) ? kSharingViolation : errno);
  }
  return true;
}

// The same on a fresh descriptor, closed when the mode is refused.
int TakeShareLock(int fd, FileShare share) {
  if (HoldShareLock(fd, share)) return fd;
  close(fd);
  return -1;
}

// Windows refuses to open a folder as a file; POSIX lets a read-only open pass.
int RefuseDirectory(int fd) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    return FailHandle(EISDIR);
  }
  return fd;
}

std::int32_t AttributesOf(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return kAttributeDirectory;
  std::int32_t attributes = kAttributeArchive;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
  return attributes;
}

bool ValidRange(std::int64_t offset, std::int64_t length) {
  return offset >= 0 && length > 0 && offset <= INT64_MAX - length;
}

// A positioned transfer whose last byte still has a 64-bit offset.
bool ValidTransfer(std::int64_t offset, std::int64_t count) {
  return offset >= 0 && count >= 0 && offset <= INT64_MAX - count;
}

// Repeats a partial transfer until `count` bytes have moved; step(done)
// moves some of the rest. A read that returns nothing has met the end of
// the file and gives the count so far; a write that moves nothing means the
// device is full.
template <class Step>
std::int64_t TransferAll(std::int64_t count, bool writing, Step step) {
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t moved = step(done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return FailHandle(errno);
    }
    if (moved == 0) {
      if (writing) return FailHandle(ENOSPC);
      break;
    }
    done += moved;
  }
  return done;
}

bool SetRangeLock(int fd, short type, std::int64_t offset, std::int64_t length) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = static_cast<off_t>(offset);
  request.l_len = static_cast<off_t>(length);
  request.l_pid = 0;  // required for open-file-description locks
  while (fcntl(fd, F_OFD_SETLK, &request) != 0) {
    if (errno == EINTR) continue;
    return Fail((errno == EACCES || errno == EAGAIN) ? kLockViolation : errno);
  }
  return true;
}

bool CopyDescriptor(int from, int to) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const std::int64_t got = ReadFile(from, buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (got < 0) return false;
    if (got == 0) return true;
    if (WriteFile(to, buffer.data(), got) != got) return false;
  }
}

// Copies `from` into the new file `to` (created with O_EXCL unless replace is
// wanted through a temporary), flushes it and removes the source.
bool MoveByCopy(const std::string& from, const std::string& to, bool replace) {
  struct stat info {};
  if (stat(from.c_str(), &info) != 0) return Fail(errno);
  if (!S_ISREG(info.st_mode)) return Fail(EXDEV);
  FileDescriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.IsOpen()) return Fail(errno);

  std::string written;
  FileDescriptor target;
  if (replace) {
    UniqueFile temp;
    if (!CreateUniqueFile(ParentFolder(to), ".move", ".tmp", temp)) return false;
    written = temp.path;
    target = std::move(temp.file);
  } else {
    target = CreateNewFile(to, static_cast<int>(info.st_mode & 07777));
    if (!target.IsOpen()) return false;
    written = to;
  }
  fchmod(target.Get(), info.st_mode & 07777);
  bool ok = CopyDescriptor(source.Get(), target.Get()) && FlushFile(target.Get());
  int error = ok ? 0 : GetLastOSError();
  target.Reset();
  if (ok && replace && rename(written.c_str(), to.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(written.c_str());
    return Fail(error);
  }
  // The copy's name is made durable before the original goes, so a crash
  // leaves at least one whole file.
  FileDescriptor folder(open(ParentFolder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsOpen()) fsync(folder.Get());
  if (unlink(from.c_str()) != 0) return Fail(errno);
  return true;
}

}  // namespace

void FileDescriptor::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool ReleaseShareMode(int fd) {
  while (flock(fd, LOCK_UN) != 0) {
    if (errno == EINTR) continue;
    return Fail(errno);
  }
  return true;
}

bool RetakeShareMode(int fd, FileShare share) { return HoldShareLock(fd, share); }

int PathNamesOpenFile(const std::string& path, int fd) {
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) {
    Fail(errno);
    return -1;
  }
  struct stat held {};
  if (fstat(fd, &held) != 0) {
    Fail(errno);
    return -1;
  }
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? 1 : 0;
}

bool OpenFileIdentity(int fd, FileIdentity& identity) {
  struct stat held {};
  if (fstat(fd, &held) != 0) return Fail(errno);
  identity.device = std::uint64_t(held.st_dev);
  identity.inode = std::uint64_t(held.st_ino);
  return true;
}

int PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes) {
  bool isLink = false;
  return PathNamesFile(path, identity, attributes, isLink);
}

int PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes, bool& isLink) {
  // Asked without following first: a plain file, the usual case, takes one call.
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || ((isLink = S_ISLNK(named.st_mode)) && stat(path.c_str(), &named) != 0)) {
    Fail(errno);
    return -1;
  }
  if (std::uint64_t(named.st_dev) != identity.device || std::uint64_t(named.st_ino) != identity.inode) return 0;
  attributes = AttributesOf(named);
  return 1;
}

int OpenFile(const std::string& path, const OpenOptions& options) {
  if (WantsWrite(options.access) && ConsumeFault(FaultKind::ReadOnlyMedia))
    return FailHandle(EROFS);
  int fd = open(path.c_str(), AccessFlags(options.access) | O_CLOEXEC);
  if (fd < 0) return FailHandle(errno);
  // The system itself refuses to open a folder for writing (EISDIR); only a
  // read-only open needs the check.
  if (!WantsWrite(options.access)) {
    fd = RefuseDirectory(fd);
    if (fd < 0) return -1;
  }
  fd = TakeShareLock(fd, options.share);
  if (fd < 0) return -1;
  RememberDeleteOnClose(fd, path, options.deleteOnClose);
  return fd;
}

int CreateFile(const std::string& path) {
  if (ConsumeFault(FaultKind::ReadOnlyMedia)) return FailHandle(EROFS);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return FailHandle(errno);
  // Empty the file only once it is ours alone: O_TRUNC would cut a file that
  // another process still has open.
  fd = TakeShareLock(fd, FileShare::Exclusive);
  if (fd < 0) return -1;
  // A file that is empty already is left alone: on ext4 a truncation to
  // zero marks the file to be written out at its close, which made every
  // result table of a statement wait for the disk.
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size != 0) {
    if (ftruncate(fd, 0) != 0) {
      const int error = errno;
      close(fd);
      return FailHandle(error);
    }
  }
  RememberDeleteOnClose(fd, path, false);
  return fd;
}

bool CloseFile(int fd) {
  if (fd < 0) return Fail(EBADF);
  std::string unlinkPath;
  {
    std::lock_guard<std::mutex> guard(deleteOnCloseMutex);
    auto found = deleteOnClose.find(fd);
    if (found != deleteOnClose.end()) {
      struct stat info {};
      if (fstat(fd, &info) == 0 && info.st_dev == found->second.device &&
          info.st_ino == found->second.inode)
        unlinkPath = found->second.path;
      deleteOnClose.erase(found);
    }
  }
  if (!unlinkPath.empty()) unlink(unlinkPath.c_str());
  if (close(fd) != 0 && errno != EINTR) return Fail(errno);
  return true;
}

std::int64_t SeekFile(int fd, std::int64_t offset, SeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == SeekOrigin::Current) whence = SEEK_CUR;
  if (origin == SeekOrigin::End) whence = SEEK_END;
  const off_t result = lseek(fd, static_cast<off_t>(offset), whence);
  if (result < 0) return FailHandle(errno);
  return static_cast<std::int64_t>(result);
}

std::int64_t ReadFile(int fd, void* buffer, std::int64_t count) {
  if (count < 0) return FailHandle(EINVAL);
  char* out = static_cast<char*>(buffer);
  return TransferAll(count, false, [&](std::int64_t done) {
    return read(fd, out + done, static_cast<std::size_t>(count - done));
  });
}

std::int64_t WriteFile(int fd, const void* buffer, std::int64_t count) {
  if (count < 0) return FailHandle(EINVAL);
  if (count > 0 && ConsumeFault(FaultKind::NoSpace)) return FailHandle(ENOSPC);
  if (count > 0) BeforeFileWrite();
  const char* in = static_cast<const char*>(buffer);
  return TransferAll(count, true, [&](std::int64_t done) {
    return write(fd, in + done, static_cast<std::size_t>(count - done));
  });
}

std::int64_t ReadFileAt(int fd, void* buffer, std::int64_t count, std::int64_t offset) {
  if (!ValidTransfer(offset, count)) return FailHandle(EINVAL);
  char* out = static_cast<char*>(buffer);
  return TransferAll(count, false, [&](std::int64_t done) {
    return pread(fd, out + done, static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
  });
}

std::int64_t WriteFileAt(int fd, const void* buffer, std::int64_t count, std::int64_t offset) {
  if (!ValidTransfer(offset, count)) return FailHandle(EINVAL);
  if (count > 0 && ConsumeFault(FaultKind::NoSpace)) return FailHandle(ENOSPC);
  if (count > 0) BeforeFileWrite();
  const char* in = static_cast<const char*>(buffer);
  return TransferAll(count, true, [&](std::int64_t done) {
    return pwrite(fd, in + done, static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
  });
}

bool TruncateFileHere(int fd) {
  const off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return Fail(errno);
  return TruncateFile(fd, here);
}

bool TruncateFile(int fd, std::int64_t length) {
  if (length < 0) return Fail(EINVAL);
  if (ConsumeFault(FaultKind::NoSpace)) return Fail(ENOSPC);
  while (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return Fail(errno);
  }
  return true;
}

bool FlushFile(int fd) {
  if (ConsumeFault(FaultKind::NoSpace)) return Fail(ENOSPC);
  // The data and what reading it back needs (the size); a changed time
  // stamp alone is not worth a write of the file's metadata.
  if (fdatasync(fd) != 0) return Fail(errno);
  return true;
}

std::int64_t FileSize(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return FailHandle(errno);
  return static_cast<std::int64_t>(info.st_size);
}

bool LockRange(int fd, std::int64_t offset, std::int64_t length, RangeLockKind kind) {
  if (!ValidRange(offset, length)) return Fail(EINVAL);
  if (ConsumeFault(FaultKind::LockBusy)) return Fail(kLockViolation);
  if (kind == RangeLockKind::Auto) {
    // The system refuses a write lock on a read-only descriptor (EBADF)
    // before it looks for conflicts: trying it first spares asking how
    // every descriptor was opened, once per lock.
    if (SetRangeLock(fd, F_WRLCK, offset, length)) return true;
    if (GetLastOSError() != EBADF) return false;
    return SetRangeLock(fd, F_RDLCK, offset, length);
  }
  return SetRangeLock(fd, kind == RangeLockKind::Shared ? F_RDLCK : F_WRLCK, offset, length);
}

bool UnlockRange(int fd, std::int64_t offset, std::int64_t length) {
  if (!ValidRange(offset, length)) return Fail(EINVAL);
  return SetRangeLock(fd, F_UNLCK, offset, length);
}

bool DeleteFile(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Fail(EISDIR);
  BeforeNameChange();
  if (unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

bool MoveFile(const std::string& from, const std::string& to) {
  if (ConsumeFault(FaultKind::CrossDevice)) return MoveByCopy(from, to, false);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // The file system cannot refuse a replace by itself: a hard link can.
    if (link(from.c_str(), to.c_str()) == 0) {
      if (unlink(from.c_str()) != 0) return Fail(errno);
      return true;
    }
    error = errno;
  }
  if (error == EXDEV) return MoveByCopy(from, to, false);
  return Fail(error);
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EXDEV) return MoveByCopy(from, to, true);
  return Fail(errno);
}

bool SyncFolder(const std::string& path) {
  FileDescriptor folder(open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.IsOpen()) return Fail(errno);
  if (fsync(folder.Get()) != 0) return Fail(errno);
  return true;
}

bool CopyFileContents(const std::string& from, const std::string& to) {
  FileDescriptor source(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.IsOpen()) return Fail(errno);
  if (RefuseDirectory(source.Get()) < 0) {
    source.Release();  // already closed
    return false;
  }
  if (ConsumeFault(FaultKind::ReadOnlyMedia)) return Fail(EROFS);
  FileDescriptor target(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!target.IsOpen()) return Fail(errno);
  return CopyDescriptor(source.Get(), target.Get());
}

std::int32_t FileAttributes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return FailHandle(errno);
  return AttributesOf(info);
}

std::int32_t OpenFileAttributes(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return FailHandle(errno);
  return AttributesOf(info);
}

namespace {

// Owner and group go first: changing them may clear the set-id bits, which
// the mode then gives back.
bool TakePermissions(int fd, const struct stat& model) {
  if (fchown(fd, model.st_uid, model.st_gid) != 0) {
    [[maybe_unused]] const int groupOnly = fchown(fd, static_cast<uid_t>(-1), model.st_gid);
  }
  if (fchmod(fd, model.st_mode & 07777) != 0) return Fail(errno);
  return true;
}

}  // namespace

bool CopyFilePermissions(const std::string& from, const std::string& to) {
  struct stat model {};
  if (stat(from.c_str(), &model) != 0) return Fail(errno);
  // O_NONBLOCK: a FIFO planted at the name must not hold the open up.
  FileDescriptor file(open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.IsOpen()) return Fail(errno);
  struct stat info {};
  if (fstat(file.Get(), &info) != 0) return Fail(errno);
  if (!S_ISREG(info.st_mode)) return Fail(EINVAL);
  return TakePermissions(file.Get(), model);
}

bool CopyOpenFilePermissions(int from, int to) {
  struct stat model {};
  if (fstat(from, &model) != 0) return Fail(errno);
  return TakePermissions(to, model);
}

std::int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return -1;
  const std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) |
                             (static_cast<std::uint32_t>(month) << 5) |
                             static_cast<std::uint32_t>(day);
  const std::uint32_t time = (static_cast<std::uint32_t>(hour) << 11) |
                             (static_cast<std::uint32_t>(minute) << 5) |
                             static_cast<std::uint32_t>(second / 2);
  return static_cast<std::int32_t>((date << 16) | time);
}

std::int64_t FileModifiedTime(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return FailHandle(errno);
  return static_cast<std::int64_t>(info.st_mtime);
}

std::int32_t FileAgeDos(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return FailHandle(errno);
  if (S_ISDIR(info.st_mode)) return -1;
  tm local {};
  const time_t when = info.st_mtime;
  if (!localtime_r(&when, &local)) return -1;
  return PackDosDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min, local.tm_sec);
}

std::int32_t SetFileAgeDos(const std::string& path, std::int32_t dosDateTime) {
  FileDescriptor file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!file.IsOpen()) return FailHandle(errno);
  const auto packed = static_cast<std::uint32_t>(dosDateTime);
  const unsigned date = packed >> 16;
  const unsigned time = packed & 0xFFFF;
  tm local{};
  local.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>(time & 0x1F) * 2;
  local.tm_isdst = -1;
  const bool valid = local.tm_mon >= 0 && local.tm_mon < 12 && local.tm_mday >= 1 && local.tm_hour < 24 &&
                     local.tm_min < 60 && local.tm_sec < 60;
  const time_t when = valid ? mktime(&local) : static_cast<time_t>(-1);
  if (when == static_cast<time_t>(-1)) {
    SetLastOSError(EINVAL);
    return EINVAL;
  }
  const timespec times[2] = {{when, 0}, {when, 0}};
  if (futimens(file.Get(), times) != 0) {
    const int error = errno;
    SetLastOSError(error);
    return error;
  }
  return 0;
}

std::int64_t FileSizeByName(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return FailHandle(errno);
  return static_cast<std::int64_t>(info.st_size);
}

bool FileExists(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail(errno);
  return !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail(errno);
  return S_ISDIR(info.st_mode);
}

bool CreateDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) return Fail(errno);
  return true;
}

bool CreateDirectories(const std::string& path, int mode) {
  if (path.empty()) return Fail(ENOENT);
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(errno);
    if (slash == std::string::npos) break;
  }
  return DirectoryExists(path);
}

FileDescriptor CreateNewFile(const std::string& path, int mode) {
  if (ConsumeFault(FaultKind::ReadOnlyMedia)) {
    SetLastOSError(EROFS);
    return FileDescriptor();
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
  if (fd < 0)
    SetLastOSError(errno);
  else
    RememberDeleteOnClose(fd, path, false);
  return FileDescriptor(fd);
}

std::uint32_t RandomBits() {
  std::uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<std::uint32_t>(fallback());
}

bool CreateUniqueFile(const std::string& folder, std::string_view prefix,
                      std::string_view extension, UniqueFile& result, int attempts, int mode) {
  std::string base = folder.empty() ? std::string(".") : folder;
  if (base.back() != '/') base += '/';
  base += prefix;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string path = UniqueFileName(base, extension);
    FileDescriptor file = CreateNewFile(path, mode);
    if (file.IsOpen()) {
      result.path = std::move(path);
      result.file = std::move(file);
      return true;
    }
    if (GetLastOSError() != EEXIST) return false;
  }
  return Fail(EEXIST);
}

int ReadSmallFile(const std::string& path, std::size_t maxSize, std::string& text) {
  text.clear();
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsOpen()) {
    const int error = errno;
    SetLastOSError(error);
    return error;
  }
  struct stat info {};
  int failure = 0;
  if (fstat(file.Get(), &info) != 0) {
    failure = errno;
  } else if (S_ISDIR(info.st_mode)) {
    failure = EISDIR;
  } else if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > maxSize) {
    failure = EFBIG;
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t n = read(file.Get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > maxSize) {  // grew while we read it
        failure = EFBIG;
        break;
      }
    }
  }
  if (failure != 0) {
    text.clear();
    SetLastOSError(failure);
  }
  return failure;
}

int WriteFileAtomically(const std::string& path, std::string_view text, int mode) {
  mode &= 0777;
  struct stat existing {};
  const bool hadFile = lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  if (hadFile) mode &= static_cast<int>(existing.st_mode & 0777);  // never loosen what the operator set

  // The new text goes to a uniquely named file beside the target first, so
  // the rename that replaces the target is atomic.
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFile temp;
  if (!CreateUniqueFile(ParentFolder(path), "." + base + ".", ".tmp", temp)) return GetLastOSError();
  const int fd = temp.file.Get();
  int error = 0;
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
  if (hadFile) {
    // Keep the group so a web server that reads through its group still can.
    [[maybe_unused]] const int ignored = fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
  }
  const auto size = static_cast<std::int64_t>(text.size());
  if (error == 0 && WriteFile(fd, text.data(), size) != size) error = GetLastOSError();
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(temp.file.Release()) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.path.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.path.c_str());
    SetLastOSError(error);
    return error;
  }
  FileDescriptor folder(open(ParentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsOpen()) fsync(folder.Get());
  return 0;
}

FileDescriptor LockFileExclusively(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  // flock needs no write access: a lock file another user made, which this
  // one may only read, is still theirs to share.
  if (!file.IsOpen() && errno == EACCES) file = FileDescriptor(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.IsOpen()) {
    SetLastOSError(errno);
    return file;
  }
  while (flock(file.Get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    SetLastOSError(errno);
    return FileDescriptor();
  }
  return file;
}

int MappedTempFile::Create(const std::string& path, std::int64_t size) {
  Close();
  if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) {
    SetLastOSError(EINVAL);
    return -1;
  }
  FileDescriptor file(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.IsOpen()) {
    const int error = errno;
    SetLastOSError(error);
    return error == EEXIST ? 0 : -1;
  }
  // Unlinked at once: the contents vanish with the descriptor, even after a crash.
  unlink(path.c_str());
  // Reserve the blocks now; a sparse file on a full disk would fault later,
  // when a mapped byte is written.
  if (const int error = posix_fallocate(file.Get(), 0, static_cast<off_t>(size)); error != 0) {
    SetLastOSError(error);
    return -1;
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, file.Get(), 0);
  if (map == MAP_FAILED) {
    SetLastOSError(errno);
    return -1;
  }
  file_ = std::move(file);
  data_ = static_cast<std::uint8_t*>(map);
  size_ = size;
  return 1;
}

void MappedTempFile::Close() {
  if (data_ != nullptr) munmap(data_, static_cast<std::size_t>(size_));
  file_.Reset();
  data_ = nullptr;
  size_ = 0;
}

bool MappedFileHead::Map(int fd, std::size_t bytes) {
  Close();
  if (bytes == 0 || bytes > 4096) {
    SetLastOSError(EINVAL);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetLastOSError(errno);
    return false;
  }
  // A mapped byte beyond the end of the file would fault when read.
  if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(bytes)) {
    SetLastOSError(EINVAL);
    return false;
  }
  // Populated at once: the first read then takes no page fault.
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    SetLastOSError(errno);
    return false;
  }
  data_ = static_cast<const volatile std::uint8_t*>(map);
  size_ = bytes;
  return true;
}

void MappedFileHead::Close() {
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

bool MappedFileView::Map(int fd, bool populate) {
  Close();
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    SetLastOSError(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode) || info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > SIZE_MAX) {
    SetLastOSError(EINVAL);
    return false;
  }
  void* map = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0),
                   fd, 0);
  if (map == MAP_FAILED) {
    SetLastOSError(errno);
    return false;
  }
  data_ = static_cast<const std::uint8_t*>(map);
  size_ = info.st_size;
  return true;
}

void MappedFileView::Close() {
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

int CreateClaimedFile(const std::string& path) {
  FileDescriptor file = CreateNewFile(path);
  if (!file.IsOpen() || !HoldShareLock(file.Get(), FileShare::Exclusive)) return -1;
  return file.Release();
}

bool RemoveFileName(const std::string& path) {
  if (unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

std::string UniqueFileName(std::string_view prefix, std::string_view extension) {
  // One random draw per process, then a counter: the names stay apart from
  // those a crashed process of the same id left behind, without a system
  // call per name (a small query's result table is named on every run).
  static std::atomic<std::uint32_t> next{RandomBits()};
  std::uint32_t digits = next.fetch_add(1, std::memory_order_relaxed);
  char hex[8];
  for (int i = 7; i >= 0; --i, digits >>= 4) hex[i] = "0123456789abcdef"[digits & 15];
  std::string name;
  name.reserve(prefix.size() + 32 + extension.size());
  name.append(prefix).append(std::to_string(ProcessId())).append(1, '_');
  name.append(std::to_string(ThreadId())).append(1, '_').append(hex, sizeof hex).append(extension);
  return name;
}

}  // namespace plat

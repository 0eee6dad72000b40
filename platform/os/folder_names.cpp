// The POSIX calls behind folder_names.h.
#include "platform/os/folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/os/fault_injection.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"

namespace plat {
namespace {

// Always returns false, so callers can end with `call() == 0 || Fail(errno)`; errno is copied into
// the argument before anything here can change it.
bool Fail(int error) {
  SetLastOSError(error);
  return false;
}

}  // namespace

bool ReadSymbolicLink(const std::string& path, std::string& target) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Fail(errno);
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // may hold a cut text: 256 bytes in the 256-byte buffer lead to another try with 512.
    if (std::size_t(n) < buffer.size()) {
      buffer.resize(std::size_t(n));
      target = std::move(buffer);
      return true;
    }
    // With a PATH_MAX of 4096 the buffer doubles from 256 up to 16384, and a target that fills
    // even that is refused.
    if (buffer.size() >= PATH_MAX * 4) return Fail(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

bool CreateSymbolicLink(const std::string& target, const std::string& path) {
  BeforeNameChange();
  return symlink(target.c_str(), path.c_str()) == 0 || Fail(errno);
}

bool RenameName(const std::string& from, const std::string& to) {
  BeforeNameChange();
  return rename(from.c_str(), to.c_str()) == 0 || Fail(errno);
}

bool ExchangeNames(const std::string& first, const std::string& second) {
  BeforeNameChange();
#ifdef SYS_renameat2
  // Called through syscall(): older C libraries have no wrapper.
  constexpr unsigned kRenameExchange = 1u << 1;
  if (syscall(SYS_renameat2, AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), kRenameExchange) == 0) return true;
  return Fail(errno);
#else
  return Fail(ENOSYS);
#endif
}

bool CreateHardLink(const std::string& existing, const std::string& path) {
  return link(existing.c_str(), path.c_str()) == 0 || Fail(errno);
}

bool ListFolder(const std::string& path, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* folder = opendir(path.c_str());
  if (!folder) return Fail(errno);
  const int fd = dirfd(folder);
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e;
    e.Name = name;
    struct stat info {};
    // An entry that cannot be examined, for instance because it has just vanished, is still
    // listed, with both flags false.
    if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      e.IsFolder = S_ISDIR(info.st_mode);
      e.IsLink = S_ISLNK(info.st_mode);
    }
    entries.push_back(std::move(e));
    // A failed fstatat above would otherwise look like a readdir error once the loop ends.
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  const int error = errno;
  closedir(folder);
  return error == 0 || Fail(error);
}

// Works depth first. ListFolder has closed its folder before the recursion starts, so deep trees
// do not pile up open descriptors. A name that another process removes meanwhile counts as
// removed.
bool RemoveTree(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT || Fail(errno);
  BeforeNameChange();
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT || Fail(errno);
  std::vector<FolderEntry> entries;
  if (!ListFolder(path, entries)) return false;
  bool removed = true;
  // The recursive call stands left of && so that one failure does not keep the remaining entries
  // from being tried.
  for (const FolderEntry& e : entries) removed = RemoveTree(path + "/" + e.Name) && removed;
  if (!removed) return false;
  BeforeNameChange();
  return rmdir(path.c_str()) == 0 || errno == ENOENT || Fail(errno);
}

bool RemoveEmptyFolder(const std::string& path) {
  BeforeNameChange();
  return rmdir(path.c_str()) == 0 || Fail(errno);
}

bool SyncFolderFiles(const std::string& path) {
  std::vector<FolderEntry> entries;
  if (!ListFolder(path, entries)) return false;
  for (const FolderEntry& e : entries) {
    if (e.IsFolder || e.IsLink) continue;
    // O_NOFOLLOW refuses a name that became a link after it was listed.
    FileDescriptor file(open((path + "/" + e.Name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.IsOpen()) return Fail(errno);
    // A write the disk had no room for may first fail here, at writeback.
    if (ConsumeFault(FaultKind::NoSpace)) return Fail(ENOSPC);
    if (fsync(file.Get()) != 0) return Fail(errno);
  }
  return SyncFolder(path);
}

bool CopyFolderPermissions(const std::string& from, const std::string& to) {
  struct stat info {};
  if (stat(from.c_str(), &info) != 0) return Fail(errno);
  if (!S_ISDIR(info.st_mode)) return Fail(ENOTDIR);
  // An owner of uid_t(-1) leaves the owner unchanged.
  if (chown(to.c_str(), uid_t(-1), info.st_gid) != 0) {
    // Only an owner in that group, or root, may give it; the bits still go over.
  }
  // Must follow chown, which can clear the set-user-ID and set-group-ID bits.
  return chmod(to.c_str(), info.st_mode & 07777) == 0 || Fail(errno);
}

bool ReadPermissions(const std::string& path, Permissions& result) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Fail(errno);
  result.Mode = int(info.st_mode & 07777);
  result.Group = long(info.st_gid);
  return true;
}

bool ApplyPermissions(const std::string& path, const Permissions& permissions) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return Fail(errno);
  // chmod would follow the link and change its target instead.
  if (S_ISLNK(info.st_mode)) return true;
  // A negative Group, the default, leaves the group alone, and a group that already matches needs
  // no chown.
  if (permissions.Group >= 0 && gid_t(permissions.Group) != info.st_gid &&
      chown(path.c_str(), uid_t(-1), gid_t(permissions.Group)) != 0) {
    // Only an owner in that group, or root, may give it; the bits still go on.
  }
  return chmod(path.c_str(), mode_t(permissions.Mode & 07777)) == 0 || Fail(errno);
}

bool CanonicalPath(const std::string& path, std::string& result) {
  // Given a null buffer, realpath allocates the result, which has to be freed here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(errno);
  result = resolved;
  std::free(resolved);
  return true;
}

}  // namespace plat

// Files by descriptor and by name: the only place where the engine and the
// programs meet the POSIX file API (platform/os as a whole is the only place
// with POSIX calls; see system.h).
//
// Contract:
//   - Names are native Linux paths; pass stored Windows text through
//     ToNativePath (paths.h) first. The routines never cut a name.
//   - Every routine returns -1 / false on failure and leaves the errno value
//     in GetLastOSError (last_error.h); none throws.
//   - Descriptors are opened with O_CLOEXEC. Offsets and lengths are 64-bit.
//   - Share modes: a Windows share mode has no POSIX equivalent, so an open
//     takes a non-blocking flock on its own open file description: exclusive
//     opens take LOCK_EX, shared ones LOCK_SH. A second open (from this or
//     another process) that conflicts is refused with kSharingViolation, as
//     Windows refuses it.
//   - Byte ranges: open-file-description locks (F_OFD_SETLK). Unlike classic
//     fcntl locks they conflict between descriptors even inside one process
//     and closing another descriptor of the same file does not drop them.
//     Locks on one descriptor do not conflict with each other, so callers that
//     share a descriptor keep their own overlap bookkeeping (the engine's file
//     objects do).
//   - A file opened for deletion on close is unlinked when its descriptor is
//     closed through CloseFile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

enum class FileAccess { Read, Write, ReadWrite };
enum class FileShare { Exclusive, Shared };

struct OpenOptions {
  FileAccess access = FileAccess::ReadWrite;
  FileShare share = FileShare::Shared;
  bool deleteOnClose = false;
};

// Opens an existing file; the descriptor or -1.
int OpenFile(const std::string& path, const OpenOptions& options);
// Creates or empties a file for exclusive read/write use; the descriptor or
// -1. The file is emptied only after the exclusive share lock is held, so a
// file that another process has open is refused untouched.
int CreateFile(const std::string& path);
bool CloseFile(int fd);

enum class SeekOrigin { Begin = 0, Current = 1, End = 2 };
// The new position, or -1.
std::int64_t SeekFile(int fd, std::int64_t offset, SeekOrigin origin);
// Transfer at the descriptor's position; loops over short transfers. Read
// returns fewer bytes only at the end of the file. -1 on failure.
std::int64_t ReadFile(int fd, void* buffer, std::int64_t count);
std::int64_t WriteFile(int fd, const void* buffer, std::int64_t count);
// Positioned transfer that leaves the descriptor's position alone.
std::int64_t ReadFileAt(int fd, void* buffer, std::int64_t count, std::int64_t offset);
std::int64_t WriteFileAt(int fd, const void* buffer, std::int64_t count, std::int64_t offset);
// Sets the end of the file at the current position.
bool TruncateFileHere(int fd);
bool TruncateFile(int fd, std::int64_t length);
bool FlushFile(int fd);
// Size of the open file, or -1.
std::int64_t FileSize(int fd);

// Byte-range locks. Auto takes a write lock on a writable descriptor and a
// read lock on a read-only one (which cannot hold a write lock). Offset must
// be >= 0 and length > 0 with no overflow; a refused lock leaves
// kLockViolation.
enum class RangeLockKind { Auto, Exclusive, Shared };
bool LockRange(int fd, std::int64_t offset, std::int64_t length,
               RangeLockKind kind = RangeLockKind::Auto);
bool UnlockRange(int fd, std::int64_t offset, std::int64_t length);

// Lets go of a descriptor's share mode (taken by OpenFile) while it stays
// open, and takes it again; false (errno left, kSharingViolation when
// another open holds a conflicting mode) when it cannot be taken. A file
// kept open between uses does not stand in anyone's way meanwhile.
bool ReleaseShareMode(int fd);
bool RetakeShareMode(int fd, FileShare share);
// 1 when `path` names the very file `fd` has open (same device and inode),
// 0 when it names another file, -1 (errno left; ENOENT) when it names
// nothing or cannot be asked.
int PathNamesOpenFile(const std::string& path, int fd);
// A file's device and inode, asked once of its open descriptor, so that a
// later look at its name takes one stat. False (errno left) on failure.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
bool OpenFileIdentity(int fd, FileIdentity& identity);
// PathNamesOpenFile against a known identity; with 1 the named file's
// attribute bits (as FileAttributes gives them) are in `attributes`.
int PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes);
// The same, telling whether the name itself is a symbolic link (followed).
int PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes, bool& isLink);

// Files by name.
bool DeleteFile(const std::string& path);
// Moves a file; refuses an existing target (as MoveFile does). Across file
// systems the file is copied, flushed and the source removed.
bool MoveFile(const std::string& from, const std::string& to);
// Moves a file over any existing target atomically where the file system
// allows it (write to a temporary, then replace); copies across file systems.
bool ReplaceFile(const std::string& from, const std::string& to);
// Copies a file's contents to a new or emptied target.
bool CopyFileContents(const std::string& from, const std::string& to);
// Flushes a folder's entries (names made, moved or removed in it) to disk.
bool SyncFolder(const std::string& path);

// Windows-style attribute bits of a name; -1 when nothing has that name.
inline constexpr std::int32_t kAttributeReadOnly = 0x01;
inline constexpr std::int32_t kAttributeDirectory = 0x10;
inline constexpr std::int32_t kAttributeArchive = 0x20;
std::int32_t FileAttributes(const std::string& path);
// The same bits for an open descriptor: one fstat instead of a second path
// lookup when the file is open already. -1 on failure.
std::int32_t OpenFileAttributes(int fd);
// Gives the regular file `to` the permission bits of `from`, and its owner
// and group where the process may (else its group where it may; a refused
// owner or group is no failure). `from` is asked through a link; `to` is
// opened without following one, and anything there but a regular file is
// refused (ELOOP, EINVAL) and left alone. False (errno left) when `from`
// cannot be asked or the bits cannot be set.
bool CopyFilePermissions(const std::string& from, const std::string& to);
// The same between open files.
bool CopyOpenFilePermissions(int from, int to);
// Last-write time as a local DOS date-time (date high, time low); -1 when the
// name does not exist, is a folder, or the time is outside 1980-2107.
std::int32_t FileAgeDos(const std::string& path);
std::int32_t PackDosDateTime(int year, int month, int day, int hour, int minute, int second);
// Last-write time in seconds since 1970-01-01 UTC (a link is followed); -1
// when nothing has that name.
std::int64_t FileModifiedTime(const std::string& path);
// Sets a file's access and modification times from a local DOS date-time,
// the inverse of FileAgeDos. The file is opened for writing (without
// following a link), as Windows asks for write access to set a time. 0 on
// success, -1 when the file cannot be opened, else the errno value (EINVAL
// for a date-time that names no time).
std::int32_t SetFileAgeDos(const std::string& path, std::int32_t dosDateTime);
// Size of a named file as the file system lists it (a link is followed); -1
// when nothing has that name.
std::int64_t FileSizeByName(const std::string& path);
bool FileExists(const std::string& path);     // a file, not a folder
bool DirectoryExists(const std::string& path);
bool CreateDirectory(const std::string& path);
// mkdir -p; the folders made get `mode` before the umask. True when the
// folder exists at the end.
bool CreateDirectories(const std::string& path, int mode = 0777);

// Whole small files (settings). ReadSmallFile fills `text` with a regular
// file of at most maxSize bytes: 0, or the errno value (ENOENT for a missing
// file, EISDIR for a folder, EFBIG for anything but a regular file and for a
// file beyond maxSize, also one that grows beyond it while it is read).
int ReadSmallFile(const std::string& path, std::size_t maxSize, std::string& text);
// Replaces a file's content atomically: the text goes to a new, uniquely
// named file beside the target with permission bits `mode` (an existing
// target's stricter bits and its group are kept), is flushed, and is renamed
// over the target; then the folder is flushed. A reader never sees half a
// file, and a symbolic link in the target's place is replaced, not followed.
// 0, or the errno value; on failure the target is untouched and nothing is
// left behind.
int WriteFileAtomically(const std::string& path, std::string_view text, int mode);

// Move-only owner of a descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Creates a file that did not exist (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600
// before umask), read/write. Never opens or empties an existing file.
FileDescriptor CreateNewFile(const std::string& path, int mode = 0600);

struct UniqueFile {
  std::string path;     // folder + "/" + name
  FileDescriptor file;  // open read/write
};
// Creates a new file in `folder` named prefix + process id + "_" + thread id
// + "_" + 8 random hex digits + extension, drawing new random bits on a
// collision (up to `attempts` times). False with the errno left when none
// could be made. `mode` is the creation mode before the umask.
bool CreateUniqueFile(const std::string& folder, std::string_view prefix,
                      std::string_view extension, UniqueFile& result, int attempts = 100,
                      int mode = 0600);

// 32 random bits from the system's source (getrandom), for names and slots.
std::uint32_t RandomBits();

// Waits for an exclusive lock on a whole lock file (flock), creating the file
// (mode 0600, no link followed) when it is missing. The lock is held until
// the descriptor is closed; an invalid descriptor when the file cannot be
// opened (one this user may only read is opened to read). Serialises read-change-write cycles of a file between processes.
FileDescriptor LockFileExclusively(const std::string& path);

// A new file, unlinked at once, given its blocks up front and mapped
// read-write whole: memory backed by the disk that vanishes with the
// mapping, even when the process dies. Reserving the blocks at once means a
// write through the mapping cannot fault on a full disk later. Not copyable;
// closing unmaps.
class MappedTempFile {
 public:
  MappedTempFile() = default;
  ~MappedTempFile() { Close(); }
  MappedTempFile(const MappedTempFile&) = delete;
  MappedTempFile& operator=(const MappedTempFile&) = delete;

  // 1 made, 0 the name exists already, -1 failed (errno left); nothing is
  // open after 0 or -1.
  int Create(const std::string& path, std::int64_t size);
  void Close();
  std::uint8_t* Data() const { return data_; }
  std::int64_t Size() const { return size_; }

 private:
  FileDescriptor file_;
  std::uint8_t* data_ = nullptr;
  std::int64_t size_ = 0;
};

// The first bytes of an open file mapped read-only and shared, so that
// header fields another process writes (change counters) can be read with no
// system call. The mapping is made from a descriptor the caller already
// holds (read-only or read/write), so it shows the very file that descriptor
// reads, whatever happens to its name; it keeps the file mapped after the
// descriptor closes. It covers at most one page and never more than the file
// held when it was made, so a read inside Size() cannot fault unless the file
// is cut shorter. Not copyable; unmaps when closed or destroyed.
class MappedFileHead {
 public:
  MappedFileHead() = default;
  ~MappedFileHead() { Close(); }
  MappedFileHead(const MappedFileHead&) = delete;
  MappedFileHead& operator=(const MappedFileHead&) = delete;

  // Maps up to `bytes` (at most 4096) of the open file `fd`; false (errno
  // left) when the file holds fewer than `bytes` or cannot be mapped.
  bool Map(int fd, std::size_t bytes);
  void Close();
  const volatile std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  const volatile std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A whole open file mapped read-only and shared, as far as it reached when
// it was mapped, with no page read in up front: a read of scattered bytes
// then costs a page fault the first time and no system call after. The
// mapping shows the very file the descriptor reads and stays after the
// descriptor closes. A read inside Size() cannot fault unless the file is
// cut shorter, so whoever cuts it closes the view first. Not copyable;
// unmaps when closed or destroyed.
class MappedFileView {
 public:
  MappedFileView() = default;
  ~MappedFileView() { Close(); }
  MappedFileView(const MappedFileView&) = delete;
  MappedFileView& operator=(const MappedFileView&) = delete;

  // False (errno left) when the file is empty, not a regular file or cannot
  // be mapped. `populate` maps every page at once, for a reader that will
  // touch them all: one call instead of a fault a page.
  bool Map(int fd, bool populate = false);
  void Close();
  const std::uint8_t* Data() const { return data_; }
  std::int64_t Size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::int64_t size_ = 0;
};

// A name this process claims and keeps open: a file that did not exist,
// created as CreateNewFile does and held under the share lock of an
// exclusive open (OpenFile), so no other open takes it over. The descriptor,
// or -1 (errno left; EEXIST when the name exists).
int CreateClaimedFile(const std::string& path);
// Removes a name in one call, for a file this process made and still holds
// (unlink itself refuses a folder).
bool RemoveFileName(const std::string& path);

// prefix + process id + "_" + thread id + "_" + 8 hex digits + extension:
// the names CreateUniqueFile tries, for a name made up before (or without)
// its file. The digits count on from a random start drawn once per process,
// so no two calls of a process give the same name.
std::string UniqueFileName(std::string_view prefix, std::string_view extension);

}  // namespace plat

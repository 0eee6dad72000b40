// The engine's operating-system layer: free routines over platform/os that
// every storage unit uses instead of calling the platform itself.
//
// Contract:
//   - Names are the engine's Windows path text (at most 255 characters); they
//     are mapped to Linux paths here. A longer name is refused (ENAMETOOLONG),
//     never cut to another name.
//   - Nothing here throws. A handle is a descriptor, -1 on failure; counts are
//     -1 on failure; Booleans are false. The reason stays in GetLastOSError for
//     MapOSError, which the caller calls directly after the failing routine.
//   - Open modes: access in bits 0-1 (0 read, 1 write, 2 read/write) and
//     sharing in bits 4-7 (0/1 exclusive, 2 deny write, 3 deny read, 4 deny
//     none). Exclusive kinds refuse any second open, from this process or
//     another; "deny write" and "deny read" are treated as shared opens.
//   - Handles share one file pointer; seek + transfer pairs are the caller's
//     to keep together.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/services/engine_errors.h"
#include "platform/os/critical_section.h"
#include "platform/os/files.h"
#include "platform/os/name_watch.h"

namespace ldb {

using TOSHandle = std::int32_t;
inline constexpr TOSHandle kInvalidOSHandle = -1;
inline constexpr std::size_t kMaxFileNameLength = 255;

inline constexpr std::uint8_t kOpenRead = 0x00;
inline constexpr std::uint8_t kOpenWrite = 0x01;
inline constexpr std::uint8_t kOpenReadWrite = 0x02;
inline constexpr std::uint8_t kShareCompat = 0x00;
inline constexpr std::uint8_t kShareExclusive = 0x10;
inline constexpr std::uint8_t kShareDenyWrite = 0x20;
inline constexpr std::uint8_t kShareDenyRead = 0x30;
inline constexpr std::uint8_t kShareDenyNone = 0x40;

// Windows attribute bits as GetDiskFileAttributes reports them.
inline constexpr std::int32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr std::int32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::int32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;

// Files by handle.
TOSHandle OpenDiskFile(const std::string& name, std::uint8_t mode, bool temporary);
TOSHandle CreateDiskFile(const std::string& name, bool temporary);
// Creates a file that must not exist yet (no link followed), held under an
// exclusive share; nativePath receives the Linux path it was made at. The
// exact spelling is tried first: a name this process made up is looked up
// without regard to case only when its folder is spelled otherwise on disk.
TOSHandle ClaimDiskFile(const std::string& name, std::string& nativePath);
bool CloseDiskFile(TOSHandle handle);
std::int64_t SeekDiskFile(TOSHandle handle, std::int64_t offset, int origin);
std::int64_t ReadDiskFile(TOSHandle handle, void* buffer, std::int64_t count);
std::int64_t WriteDiskFile(TOSHandle handle, const void* buffer, std::int64_t count);
bool TruncateDiskFile(TOSHandle handle);
bool FlushDiskFile(TOSHandle handle);
bool LockDiskRange(TOSHandle handle, std::int64_t offset, std::int64_t length);
bool UnlockDiskRange(TOSHandle handle, std::int64_t offset, std::int64_t length);
// A file kept open between uses lets go of its share mode and takes it
// again (false when another open's mode refuses it).
bool ReleaseDiskShareMode(TOSHandle handle);
bool RetakeDiskShareMode(TOSHandle handle, bool exclusive);
// Whether the name still names the file the handle has open (not replaced,
// renamed away or removed meanwhile).
bool DiskFileNamesHandle(const std::string& name, TOSHandle handle);
// The same question for a file whose identity the caller took once
// (plat::OpenFileIdentity) and whose exact Linux spelling it keeps in
// `native` (plat::WindowsPathToPosix of `name`): a table taken back from
// idle asks it of each file at every open. With true the named file's
// attribute bits are in `attributes`. The exact spelling is asked through
// `watch`, which answers without a system call while no change came that
// may concern the name (CollectDiskNameChanges, called first).
bool DiskFileNamesIdentity(const std::string& name, const std::string& native, const plat::FileIdentity& identity,
                           plat::NameWatch& watch, std::int32_t& attributes);
// Reads the name changes that came since it was last called; see
// plat::CollectNameChanges.
void CollectDiskNameChanges();
// The same for asks about files of which nothing was taken back, served by
// any read begun since the open round began (plat::NameChangeRound, which
// a statement opens as TDiskNameRound).
void CollectDiskNameChangesOfRound();
using TDiskNameRound = plat::NameChangeRound;

// Files by name.
bool DeleteDiskFile(const std::string& name);
bool RenameDiskFile(const std::string& oldName, const std::string& newName);
// Makes the names created, moved or removed in a folder durable.
bool SyncDiskFolder(const std::string& folder);
std::int32_t GetDiskFileAttributes(const std::string& name);
// The attribute bits of an open file, without a second lookup of its name.
std::int32_t GetOpenFileAttributes(TOSHandle handle);
// A file about to take another's place is read by the same users: `name`
// gets the permission bits, and where the process may the owner and group,
// of `replaced`, or of `fallback` when nothing has that name (a file new to
// its table takes its data file's). A link at `name` is not followed.
bool TakeDiskFilePermissions(const std::string& name, const std::string& replaced, const std::string& fallback);
// The same between open files: `file` takes those of `model`.
bool TakeOpenFilePermissions(TOSHandle file, TOSHandle model);
std::int32_t DiskFileAge(const std::string& name);
bool DiskFileExists(const std::string& name);

// Folders, names and errors.
std::string GetCurrentFolder();
std::string GetTempFolder();
std::string GetComputerNameText();
inline const std::string DirectorySeparator = "\\";
inline const std::string AltDirectorySeparator = "/";
inline const std::string DriveSeparator = ":";
inline const std::string ExtensionSeparator = ".";
std::int32_t GetLastOSError();
std::int32_t GetLastSocketError();
// The engine code of the thread's last OS error (LDB_OSUNKNOWN for 0 and any
// value without a closer code).
TErrorCode MapOSError();
TErrorCode MapOSErrorCode(std::int32_t osError);

// Critical sections. Owners normally hold a plat::CriticalSection member; these
// keep the allocate/init/enter/leave/delete/free life of the engine's locks.
using TCriticalSection = plat::CriticalSection;
using TCriticalSectionPtr = std::unique_ptr<TCriticalSection>;
TCriticalSectionPtr AllocCriticalSection();
void InitCriticalSection(TCriticalSectionPtr& section);
void EnterCriticalSectionLock(TCriticalSection* section);
void LeaveCriticalSectionLock(TCriticalSection* section);
void DeleteCriticalSectionLock(TCriticalSectionPtr& section);
void FreeCriticalSection(TCriticalSectionPtr& section);

// Operating-system version as a currency value scaled by 10000 (4.10 gives
// 41000), the platform id (2, the NT family) and the Windows 95 flag.
std::int64_t GetOSVersion();
std::int32_t GetOSPlatform();
std::int64_t VersionAsCurrency(int major, int minor);
bool IsWindows95(std::int64_t version, std::int32_t platform);

// Grows a zero-filled buffer in steps: capacity is buffer.size(), always a
// multiple of step or 0. A size <= 0 frees it; it never shrinks otherwise.
void GrowBuffer(std::int64_t size, std::int64_t step, std::vector<std::uint8_t>& buffer);

// Default-initialises the elements a vector grows by: bytes that are about to
// be overwritten are not zeroed first.
template <class T>
struct TOverwriteAllocator {
  using value_type = T;
  TOverwriteAllocator() = default;
  template <class U>
  TOverwriteAllocator(const TOverwriteAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TOverwriteAllocator<U>&) const noexcept {
    return true;
  }
};
using TOverwriteBuffer = std::vector<std::uint8_t, TOverwriteAllocator<std::uint8_t>>;

// GrowBuffer for a buffer its caller overwrites: the new bytes are unset.
void GrowBufferForOverwrite(std::int64_t size, std::int64_t step, TOverwriteBuffer& buffer);

// Grows the buffer for size bytes (unset), lets fill(data, size) write the
// front of them and return how many it wrote (< 0 for none), then zeroes the
// rest up to size: no byte of an earlier use or of the heap shows after a
// short fill. Returns what fill returned.
template <class Fill>
std::int64_t FillBuffer(std::int64_t size, std::int64_t step, TOverwriteBuffer& buffer, Fill&& fill) {
  GrowBufferForOverwrite(size, step, buffer);
  const std::int64_t got = fill(buffer.data(), size);
  if (size > 0) {
    const std::int64_t filled = got < 0 ? 0 : got < size ? got : size;
    std::memset(buffer.data() + filled, 0, std::size_t(size - filled));
  }
  return got;
}

}  // namespace ldb

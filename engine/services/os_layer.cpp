#include "engine/services/os_layer.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"
#include "platform/os/system.h"

namespace ldb {
namespace {

// The engine's names are at most 255 characters; a longer one is refused
// rather than cut, which would name another file.
bool NameFits(const std::string& name) {
  if (name.size() <= kMaxFileNameLength) return true;
  plat::SetLastOSError(ENAMETOOLONG);
  return false;
}

std::string Native(const std::string& name) { return plat::ToNativePath(name); }

bool Succeeded(int result) { return result >= 0; }
bool Succeeded(bool result) { return result; }

// Runs `operation` on the exact Linux spelling of a stored name first; the
// case-blind search (a folder read per component) runs only when the exact
// name is missing. Every open of a table file would otherwise pay a path
// lookup of its own before the open does the same lookup again.
template <class Operation>
auto OnNativeName(const std::string& name, Operation operation) {
  const std::string exact = plat::WindowsPathToPosix(name);
  const auto result = operation(exact);
  if (Succeeded(result) || plat::GetLastOSError() != ENOENT) return result;
  const std::string resolved = plat::ResolveCaseInsensitive(exact);
  if (resolved == exact) {
    plat::SetLastOSError(ENOENT);
    return result;
  }
  return operation(resolved);
}

plat::FileAccess AccessOfMode(std::uint8_t mode) {
  switch (mode & 0x03) {
    case kOpenWrite: return plat::FileAccess::Write;
    case kOpenReadWrite: return plat::FileAccess::ReadWrite;
    default: return plat::FileAccess::Read;
  }
}

// Compatible and exclusive sharing refuse every other open. flock offers
// only exclusive and shared, so "deny write" and "deny read" (which the engine
// never asks for) share.
plat::FileShare ShareOfMode(std::uint8_t mode) {
  const int sharing = (mode >> 4) & 0x0F;
  return sharing <= 1 ? plat::FileShare::Exclusive : plat::FileShare::Shared;
}

}  // namespace

TOSHandle OpenDiskFile(const std::string& name, std::uint8_t mode, bool temporary) {
  if (!NameFits(name)) return kInvalidOSHandle;
  plat::OpenOptions options;
  options.access = AccessOfMode(mode);
  options.share = ShareOfMode(mode);
  options.deleteOnClose = temporary;
  return OnNativeName(name, [&](const std::string& path) { return plat::OpenFile(path, options); });
}

TOSHandle CreateDiskFile(const std::string& name, bool /*temporary*/) {
  // The temporary flag is only a caching hint for a created file.
  if (!NameFits(name)) return kInvalidOSHandle;
  return plat::CreateFile(Native(name));
}

TOSHandle ClaimDiskFile(const std::string& name, std::string& nativePath) {
  if (!NameFits(name)) return kInvalidOSHandle;
  return OnNativeName(name, [&](const std::string& path) {
    nativePath = path;
    return plat::CreateClaimedFile(path);
  });
}

bool CloseDiskFile(TOSHandle handle) { return plat::CloseFile(handle); }

std::int64_t SeekDiskFile(TOSHandle handle, std::int64_t offset, int origin) {
  plat::SeekOrigin from = plat::SeekOrigin::Begin;
  if (origin == 1) from = plat::SeekOrigin::Current;
  if (origin == 2) from = plat::SeekOrigin::End;
  return plat::SeekFile(handle, offset, from);
}

std::int64_t ReadDiskFile(TOSHandle handle, void* buffer, std::int64_t count) {
  return plat::ReadFile(handle, buffer, count);
}

std::int64_t WriteDiskFile(TOSHandle handle, const void* buffer, std::int64_t count) {
  return plat::WriteFile(handle, buffer, count);
}

bool TruncateDiskFile(TOSHandle handle) { return plat::TruncateFileHere(handle); }

bool FlushDiskFile(TOSHandle handle) { return plat::FlushFile(handle); }

bool LockDiskRange(TOSHandle handle, std::int64_t offset, std::int64_t length) {
  return plat::LockRange(handle, offset, length);
}

bool UnlockDiskRange(TOSHandle handle, std::int64_t offset, std::int64_t length) {
  return plat::UnlockRange(handle, offset, length);
}

bool DeleteDiskFile(const std::string& name) {
  return NameFits(name) && plat::DeleteFile(Native(name));
}

bool RenameDiskFile(const std::string& oldName, const std::string& newName) {
  if (!NameFits(oldName) || !NameFits(newName)) return false;
  return plat::MoveFile(Native(oldName), Native(newName));
}

bool SyncDiskFolder(const std::string& folder) {
  if (!NameFits(folder)) return false;
  return plat::SyncFolder(Native(folder));
}

std::int32_t GetDiskFileAttributes(const std::string& name) {
  if (!NameFits(name)) return -1;
  return OnNativeName(name, [](const std::string& path) { return plat::FileAttributes(path); });
}

std::int32_t GetOpenFileAttributes(TOSHandle handle) { return plat::OpenFileAttributes(handle); }

bool ReleaseDiskShareMode(TOSHandle handle) { return plat::ReleaseShareMode(handle); }

bool RetakeDiskShareMode(TOSHandle handle, bool exclusive) {
  return plat::RetakeShareMode(handle, exclusive ? plat::FileShare::Exclusive : plat::FileShare::Shared);
}

bool DiskFileNamesHandle(const std::string& name, TOSHandle handle) {
  if (!NameFits(name)) return false;
  return OnNativeName(name, [&](const std::string& path) { return plat::PathNamesOpenFile(path, handle); }) == 1;
}

bool DiskFileNamesIdentity(const std::string& name, const std::string& native, const plat::FileIdentity& identity,
                           plat::NameWatch& watch, std::int32_t& attributes) {
  if (!NameFits(name)) return false;
  // As OnNativeName: the exact spelling first, the case-blind search only
  // when nothing has it.
  const int named = watch.PathNamesFile(native, identity, attributes);
  if (named >= 0 || plat::GetLastOSError() != ENOENT) return named == 1;
  const std::string resolved = plat::ResolveCaseInsensitive(native);
  if (resolved == native) return false;
  return plat::PathNamesFile(resolved, identity, attributes) == 1;
}

void CollectDiskNameChanges() { plat::CollectNameChanges(); }

void CollectDiskNameChangesOfRound() { plat::CollectNameChangesOfRound(); }

bool TakeDiskFilePermissions(const std::string& name, const std::string& replaced, const std::string& fallback) {
  if (!NameFits(name) || !NameFits(replaced) || !NameFits(fallback)) return false;
  const std::string& model = DiskFileExists(replaced) ? replaced : fallback;
  return plat::CopyFilePermissions(Native(model), Native(name));
}

bool TakeOpenFilePermissions(TOSHandle file, TOSHandle model) { return plat::CopyOpenFilePermissions(model, file); }

std::int32_t DiskFileAge(const std::string& name) {
  if (!NameFits(name)) return -1;
  return plat::FileAgeDos(Native(name));
}

bool DiskFileExists(const std::string& name) {
  // Asked directly rather than through the age: a file older than 1980 has
  // no DOS time but still exists.
  return NameFits(name) && OnNativeName(name, [](const std::string& path) { return plat::FileExists(path); });
}

std::string GetCurrentFolder() { return plat::CurrentDirectory(); }

std::string GetTempFolder() { return plat::TempFolder(); }

std::string GetComputerNameText() { return plat::ComputerName(); }

std::int32_t GetLastOSError() { return plat::GetLastOSError(); }

std::int32_t GetLastSocketError() { return plat::GetLastSocketError(); }

TErrorCode MapOSError() { return MapOSErrorCode(plat::GetLastOSError()); }

TErrorCode MapOSErrorCode(std::int32_t osError) {
  switch (osError) {
    case ENOENT:
    case ENOTDIR:
      return LDB_OSENOENT;
    case EMFILE:
    case ENFILE:
      return LDB_OSEMFILE;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case plat::kSharingViolation:
      return LDB_OSEACCES;
    case EBADF:
      return LDB_OSEBADF;
    case ENOMEM:
      return LDB_OSENOMEM;
    case ENODEV:
    case ENXIO:
      return LDB_OSENODEV;
    case EXDEV:
      return LDB_OSENOTSAM;
    default:
      // Lock violations, a full disk, over-long names and "no error" alike.
      return LDB_OSUNKNOWN;
  }
}

TCriticalSectionPtr AllocCriticalSection() { return std::make_unique<TCriticalSection>(); }

void InitCriticalSection(TCriticalSectionPtr& section) {
  if (!section) section = AllocCriticalSection();
}

void EnterCriticalSectionLock(TCriticalSection* section) {
  if (section) section->Enter();
}

void LeaveCriticalSectionLock(TCriticalSection* section) {
  if (section) section->Leave();
}

void DeleteCriticalSectionLock(TCriticalSectionPtr& /*section*/) {
  // The mutex is destroyed with its record in FreeCriticalSection.
}

void FreeCriticalSection(TCriticalSectionPtr& section) { section.reset(); }

std::int64_t VersionAsCurrency(int major, int minor) {
  // The minor number is read as the digits after the decimal separator, so
  // 4.10 is 4.1 and 4.5 is 4.5; currency keeps four places, rounded.
  if (minor < 0) minor = 0;
  std::int64_t fraction = minor;
  int digits = 1;
  for (int value = minor; value >= 10; value /= 10) ++digits;
  for (int d = digits; d < 4; ++d) fraction *= 10;
  for (int d = digits; d > 4; --d) fraction = (fraction + (d == 5 ? 5 : 0)) / 10;
  return static_cast<std::int64_t>(major) * 10000 + fraction;
}

std::int64_t GetOSVersion() {
  const plat::OsVersion version = plat::GetOsVersion();
  return VersionAsCurrency(version.major, version.minor);
}

std::int32_t GetOSPlatform() { return plat::GetOsVersion().platformId; }

bool IsWindows95(std::int64_t version, std::int32_t platform) {
  return version == 40000 && platform == 1;
}

namespace {

// Capacity is a multiple of step or 0; a size <= 0 frees the buffer, which
// otherwise never shrinks. The new bytes are Buffer's value-initialised ones.
template <class Buffer>
void GrowInSteps(std::int64_t size, std::int64_t step, Buffer& buffer) {
  if (size <= 0) {
    if (!buffer.empty()) {
      buffer.clear();
      buffer.shrink_to_fit();
    }
    return;
  }
  if (step <= 0) step = 1;
  if (size > INT64_MAX - step) throw std::bad_alloc();
  const std::int64_t rounded = (size + step - 1) / step * step;
  if (rounded <= static_cast<std::int64_t>(buffer.size())) return;
  buffer.resize(static_cast<std::size_t>(rounded));
}

}  // namespace

void GrowBuffer(std::int64_t size, std::int64_t step, std::vector<std::uint8_t>& buffer) {
  GrowInSteps(size, step, buffer);  // new bytes are zero
}

void GrowBufferForOverwrite(std::int64_t size, std::int64_t step, TOverwriteBuffer& buffer) {
  GrowInSteps(size, step, buffer);  // new bytes are unset
}

}  // namespace ldb

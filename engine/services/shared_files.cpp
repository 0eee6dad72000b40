#include "engine/services/shared_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "base/text.h"
#include "engine/services/compression.h"
#include "engine/services/engine_exception.h"
#include "engine/services/locales.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "platform/os/paths.h"

namespace ldb {
namespace {

constexpr std::int64_t kCopyChunk = 65536;
constexpr std::int64_t kMemoryStep = 4096;
// Memory files keep a 32-bit capacity.
constexpr std::int64_t kMaxMemoryFileSize = 0xFFFFF000LL;
// A temporary table's file is held in memory up to this size, so a
// statement's result of some thousand rows never reaches the disk (writing
// it, reading it back for the sort and again for the rows costs some hundred
// system calls); a larger one goes to the disk.
std::atomic<std::int64_t> heldFileBytes{2 << 20};
// The room the held files of the process take together stays within twice
// that: several results open at once go to the disk rather than add up in
// memory.
std::atomic<std::int64_t> heldProcessRoom{0};
// Idle handles in the process, so the registry asks the hook only when
// there may be some.
std::atomic<std::int32_t> idleHandles{0};
std::atomic<TCloseIdleUsers> closeIdleUsers{nullptr};

unsigned char FoldCp1252(unsigned char c) { return c == '/' ? '\\' : AnsiLowerChar(c); }

// Registered names match after trimming blanks, without regard to case, and
// with either slash.
bool SameRegisteredName(std::string_view a, std::string_view b) {
  a = base::TrimSpaces(a);
  b = base::TrimSpaces(b);
  if (a.size() != b.size()) return false;
  // From the end: names in one folder share their path and differ in the
  // file name, so a mismatch shows within the first few bytes.
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i] && FoldCp1252(static_cast<unsigned char>(a[i])) != FoldCp1252(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::int32_t RefuseLongName(const std::string& name) {
  if (name.size() <= kMaxFileNameLength) return 0;
  plat::SetLastOSError(ENAMETOOLONG);
  return -static_cast<std::int32_t>(MapOSError());
}

std::int32_t NegatedOSError() { return -static_cast<std::int32_t>(MapOSError()); }

// A create that must make a new file finds its name taken: refused like a
// file in use.
std::int32_t RefusedClaim() { return GetLastOSError() == EEXIST ? -LDB_OSEACCES : NegatedOSError(); }

// The name up to the dot of its extension; the whole name when it has none.
std::string_view WithoutExtension(std::string_view name) {
  name = base::TrimSpaces(name);
  const std::size_t dot = name.rfind('.');
  const std::size_t separator = name.find_last_of("\\/:");
  if (dot == std::string_view::npos || (separator != std::string_view::npos && separator > dot)) return name;
  return name.substr(0, dot);
}

// `file` takes the permissions, owner and group of `model`; 0 or a negative
// code. A file in memory, or a temporary one held there, has none to pass
// on or take.
std::int32_t TakePermissions(TAbstractFile& file, TAbstractFile& model) {
  if (file.IsInMemory() || model.IsInMemory()) return 0;
  plat::CriticalSectionGuard modelGuard(model.Lock());
  plat::CriticalSectionGuard fileGuard(file.Lock());
  const TOSHandle from = static_cast<const TPhysicalFile&>(model).OSHandle();
  const TOSHandle to = static_cast<const TPhysicalFile&>(file).OSHandle();
  if (from == kInvalidOSHandle || to == kInvalidOSHandle) return 0;
  return TakeOpenFilePermissions(to, from) ? 0 : NegatedOSError();
}

std::mutex registryMutex;
std::unique_ptr<TFileList> registry;

}  // namespace

// ---------------------------------------------------------------------------
// TAbstractFile

TAbstractFile::TAbstractFile() = default;
TAbstractFile::~TAbstractFile() = default;

int TAbstractFile::FindHandle(std::int32_t id) const {
  plat::CriticalSectionGuard guard(Lock_);
  if (OpenCount_ == 0) return -1;
  for (std::size_t i = 0; i < Handles_.size(); ++i)
    if (Handles_[i].id == id) return static_cast<int>(i);
  return -1;
}

std::int64_t TAbstractFile::GetSize() {
  plat::CriticalSectionGuard guard(Lock_);
  return Size_;
}

std::int32_t TAbstractFile::AddHandle() {
  if (OpenCount_ == UINT16_MAX || LastHandleId_ == INT32_MAX) return -LDB_OSEMFILE;
  ++LastHandleId_;
  Handles_.push_back({LastHandleId_, 0});
  ++OpenCount_;
  return LastHandleId_;
}

std::int32_t TAbstractFile::CreateFile() {
  plat::CriticalSectionGuard guard(Lock_);
  Size_ = 0;
  return AddHandle();
}

std::int32_t TAbstractFile::OpenHandle() {
  plat::CriticalSectionGuard guard(Lock_);
  return AddHandle();
}

void TAbstractFile::CloseHandle(std::int32_t id) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0) return;
  if (Handles_[std::size_t(index)].idle) {
    --IdleCount_;
    --idleHandles;
  }
  Handles_.erase(Handles_.begin() + index);
  --OpenCount_;
}

bool TAbstractFile::SetHandleIdle(std::int32_t id, bool idle) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0) return false;
  THandleEntry& handle = Handles_[std::size_t(index)];
  if (handle.idle == idle) return true;
  handle.idle = idle;
  if (idle) {
    ++IdleCount_;
    ++idleHandles;
  } else {
    --IdleCount_;
    --idleHandles;
  }
  return true;
}

std::int32_t TAbstractFile::Rename(const std::string& newName) {
  plat::CriticalSectionGuard guard(Lock_);
  FileName = newName;
  return 0;
}

std::int32_t TAbstractFile::Delete() { return 0; }

std::int64_t TAbstractFile::Read(std::int32_t id, void* /*buffer*/, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0 || count <= 0) return 0;
  std::int64_t& position = Handles_[static_cast<std::size_t>(index)].position;
  if (position < 0 || position > Size_) return 0;
  if (count > Size_ - position) {
    const std::int64_t available = Size_ - position;
    position = Size_;
    return available;
  }
  position += count;
  return count;
}

std::int64_t TAbstractFile::Write(std::int32_t id, const void* /*buffer*/, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0) return 0;
  std::int64_t& position = Handles_[static_cast<std::size_t>(index)].position;
  // A write before the start or past 64 bits has nowhere to go.
  if (count < 0 || position < 0 || position > INT64_MAX - count) return -1;
  if (count == 0) {
    Size_ = position;
    return 0;
  }
  if (position + count > Size_) Size_ = position + count;
  position += count;
  return count;
}

bool TAbstractFile::Flush() { return true; }

std::int64_t TAbstractFile::Seek(std::int32_t id, int origin, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0) return 0;
  std::int64_t& position = Handles_[static_cast<std::size_t>(index)].position;
  std::int64_t base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = Size_; break;
    default: return position;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset))
    return position;
  position = base + offset;
  return position;
}

std::int64_t TAbstractFile::ReadAt(std::int32_t id, void* buffer, std::int64_t count, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (Seek(id, 0, offset) != offset) return -1;
  return Read(id, buffer, count);
}

std::int64_t TAbstractFile::WriteAt(std::int32_t id, const void* buffer, std::int64_t count, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (count <= 0 || Seek(id, 0, offset) != offset) return -1;
  return Write(id, buffer, count);
}

bool TAbstractFile::RecordLock(std::int64_t offset, std::int64_t length) {
  if (length <= 0 || offset > INT64_MAX - (length - 1)) return false;
  const std::int64_t last = offset + length - 1;
  // The range that starts last at or before `last` is the only one that may
  // reach into the new one.
  auto after = Locks_.upper_bound(last);
  if (after != Locks_.begin() && std::prev(after)->second.end >= offset) return false;
  Locks_.emplace_hint(after, offset, TLockEntry{offset, last, length});
  return true;
}

bool TAbstractFile::ForgetLock(std::int64_t offset, std::int64_t length) {
  const auto entry = Locks_.find(offset);
  if (entry == Locks_.end() || entry->second.length != length) return false;
  Locks_.erase(entry);
  return true;
}

bool TAbstractFile::LockRange(std::int64_t offset, std::int64_t length) {
  plat::CriticalSectionGuard guard(Lock_);
  return RecordLock(offset, length);
}

bool TAbstractFile::UnlockRange(std::int64_t offset, std::int64_t length) {
  plat::CriticalSectionGuard guard(Lock_);
  return ForgetLock(offset, length);
}

bool TAbstractFile::MayLockOver(std::int64_t offset, std::int64_t length,
                                const std::function<bool(std::int64_t start)>& own) const {
  if (length <= 0 || offset < 0 || offset > INT64_MAX - (length - 1)) return false;
  const std::int64_t last = offset + length - 1;
  auto entry = Locks_.lower_bound(offset);
  if (entry != Locks_.begin() && std::prev(entry)->second.end >= offset) return false;
  for (; entry != Locks_.end() && entry->first <= last; ++entry)
    if (entry->second.end > last || !own(entry->first)) return false;
  return true;
}

void TAbstractFile::RecordLockOver(std::int64_t offset, std::int64_t length) {
  const std::int64_t last = offset + length - 1;
  Locks_.erase(Locks_.lower_bound(offset), Locks_.upper_bound(last));
  Locks_.emplace(offset, TLockEntry{offset, last, length});
}

bool TAbstractFile::MayUnlockBut(std::int64_t offset, std::int64_t length,
                                 const std::vector<std::int64_t>& kept) const {
  const auto entry = Locks_.find(offset);
  if (entry == Locks_.end() || entry->second.length != length) return false;
  std::int64_t before = offset - 1;
  for (const std::int64_t byte : kept) {
    if (byte <= before || byte > entry->second.end) return false;
    before = byte;
  }
  return true;
}

void TAbstractFile::ForgetLockBut(std::int64_t offset, const std::vector<std::int64_t>& kept) {
  Locks_.erase(offset);
  for (const std::int64_t byte : kept) Locks_.emplace_hint(Locks_.end(), byte, TLockEntry{byte, byte, 1});
}

bool TAbstractFile::LockRangeOver(std::int64_t offset, std::int64_t length,
                                  const std::function<bool(std::int64_t start)>& own) {
  plat::CriticalSectionGuard guard(Lock_);
  if (!MayLockOver(offset, length, own)) return false;
  RecordLockOver(offset, length);
  return true;
}

bool TAbstractFile::UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept) {
  plat::CriticalSectionGuard guard(Lock_);
  if (!MayUnlockBut(offset, length, kept)) return false;
  ForgetLockBut(offset, kept);
  return true;
}

// ---------------------------------------------------------------------------
// TMemoryFile. Invariant: Size_ <= capacity and every byte from Size_ to the
// capacity is zero, so a file that grows again never shows old contents.

TMemoryFile::TMemoryFile() = default;
TMemoryFile::~TMemoryFile() = default;

void TMemoryFile::SetCapacity(std::int64_t bytes) { GrowBuffer(bytes, kMemoryStep, Data_); }

std::int32_t TMemoryFile::CreateFile() {
  plat::CriticalSectionGuard guard(Lock_);
  SetCapacity(0);
  return TAbstractFile::CreateFile();
}

std::int64_t TMemoryFile::Read(std::int32_t id, void* buffer, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  const std::int64_t got = TAbstractFile::Read(id, buffer, count);
  if (got <= 0) return got;
  const std::int64_t end = Handles_[static_cast<std::size_t>(FindHandle(id))].position;
  if (end > Capacity()) return 0;  // cannot happen while the invariant holds
  std::memcpy(buffer, Data_.data() + (end - got), static_cast<std::size_t>(got));
  return got;
}

std::int64_t TMemoryFile::Write(std::int32_t id, const void* buffer, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  const int index = FindHandle(id);
  if (index < 0) return 0;
  const std::int64_t position = Handles_[static_cast<std::size_t>(index)].position;
  if (count < 0 || position < 0 || position > kMaxMemoryFileSize - count) return -1;
  try {
    if (count == 0) {
      if (position == 0) {
        SetCapacity(0);
      } else {
        SetCapacity(position);
        std::memset(Data_.data() + position, 0, static_cast<std::size_t>(Capacity() - position));
      }
    } else {
      SetCapacity(position + count);
    }
  } catch (const std::bad_alloc&) {
    plat::SetLastOSError(ENOMEM);
    return -1;
  }
  const std::int64_t written = TAbstractFile::Write(id, buffer, count);
  if (written > 0) std::memcpy(Data_.data() + position, buffer, static_cast<std::size_t>(written));
  return written;
}

// ---------------------------------------------------------------------------
// TPhysicalFile

TPhysicalFile::TPhysicalFile() = default;

TPhysicalFile::~TPhysicalFile() {
  if (OSHandle_ != kInvalidOSHandle) CloseDiskFile(OSHandle_);
  ForgetHeldRoom();
}

void TPhysicalFile::ForgetHeldRoom() {
  heldProcessRoom.fetch_sub(HeldRoom_, std::memory_order_relaxed);
  HeldRoom_ = 0;
}

std::int64_t TPhysicalFile::GetSize() {
  plat::CriticalSectionGuard guard(Lock_);
  if (Held_) return std::int64_t(HeldBytes_.size());
  if (OSHandle_ == kInvalidOSHandle) return 0;
  const std::int64_t here = SeekDiskFile(OSHandle_, 0, 1);
  const std::int64_t size = SeekDiskFile(OSHandle_, 0, 2);
  if (here >= 0) SeekDiskFile(OSHandle_, here, 0);
  position_ = here;
  return size;
}

void TPhysicalFile::Hold() {
  plat::CriticalSectionGuard guard(Lock_);
  Held_ = Parked_ = CreateNew = true;
  HeldBytes_.clear();
  position_ = 0;
}

void TPhysicalFile::DropHeld() {
  std::vector<std::uint8_t>().swap(HeldBytes_);
  ForgetHeldRoom();
  Held_ = Parked_ = DeleteOnClose_ = false;
  Locks_.clear();
}

void TPhysicalFile::CloseDescriptor() {
  CloseDiskFile(OSHandle_);  // drops every range lock of the descriptor
  OSHandle_ = kInvalidOSHandle;
  identityKnown_ = false;
  shareReleased_ = false;
  position_ = -1;
  Locks_.clear();
  NativePath_.clear();
  Parked_ = DeleteOnClose_ = false;
}

std::int32_t TPhysicalFile::Spill() {
  std::string path;
  const TOSHandle handle = ClaimDiskFile(FileName, path);
  if (handle == kInvalidOSHandle) return RefusedClaim();
  const auto size = std::int64_t(HeldBytes_.size());
  bool moved = plat::WriteFileAt(handle, HeldBytes_.data(), size, 0) == size &&
               (position_ == 0 || SeekDiskFile(handle, position_, 0) == position_);
  for (auto lock = Locks_.begin(); moved && lock != Locks_.end(); ++lock)
    moved = LockDiskRange(handle, lock->second.start, lock->second.length);
  if (!moved) {
    const std::int32_t error = NegatedOSError();
    plat::RemoveFileName(path);
    CloseDiskFile(handle);
    return error;
  }
  OSHandle_ = handle;
  identityKnown_ = false;
  NativePath_ = path;
  std::vector<std::uint8_t>().swap(HeldBytes_);
  ForgetHeldRoom();
  Held_ = false;
  return 0;
}

std::int64_t TPhysicalFile::ReadHeld(void* buffer, std::int64_t count, std::int64_t offset) const {
  if (count < 0 || offset < 0) {
    plat::SetLastOSError(EINVAL);
    return -1;
  }
  const auto size = std::int64_t(HeldBytes_.size());
  const std::int64_t got = offset >= size ? 0 : std::min(count, size - offset);
  if (got > 0) std::memcpy(buffer, HeldBytes_.data() + offset, std::size_t(got));
  return got;
}

// At the shared position; a count of 0 sets the end there. Contents that
// would grow past HeldTemporaryBytes go to the disk first: -2 asks the caller
// to go on there.
std::int64_t TPhysicalFile::WriteHeld(const void* buffer, std::int64_t count) {
  if (count < 0 || position_ < 0 || position_ > INT64_MAX - count) {
    plat::SetLastOSError(EINVAL);
    return -1;
  }
  const std::int64_t end = position_ + count;
  const std::int64_t limit = heldFileBytes.load(std::memory_order_relaxed);
  if (end > limit) {
    // The OS error of a failed spill stays for the caller.
    return Spill() < 0 ? -1 : -2;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  const auto size = std::int64_t(HeldBytes_.size());
  try {
    // Room grows by doubling from 32 KB: a small result's files are blocks
    // the allocator hands out again statement after statement, where room
    // for all a held file may take would be fresh heap each time (each page
    // faulted in anew, dear on virtual machines); a large one is copied a
    // few times at most before it goes to the disk.
    if (end > std::int64_t(HeldBytes_.capacity())) {
      const std::int64_t doubled = std::max<std::int64_t>(2 * std::int64_t(HeldBytes_.capacity()), 32 * 1024);
      const std::int64_t room = std::max(end, std::min(limit, doubled));
      // Past the process's room for held files, this one goes to the disk.
      const std::int64_t added = room - HeldRoom_;
      if (heldProcessRoom.fetch_add(added, std::memory_order_relaxed) + added > 2 * limit) {
        heldProcessRoom.fetch_sub(added, std::memory_order_relaxed);
        return Spill() < 0 ? -1 : -2;
      }
      try {
        HeldBytes_.reserve(std::size_t(room));
      } catch (const std::bad_alloc&) {
        heldProcessRoom.fetch_sub(added, std::memory_order_relaxed);
        throw;
      }
      HeldRoom_ = room;
    }
    if (count > 0 && position_ >= size) {
      // An append, after the zeros of any gap, is copied once.
      HeldBytes_.resize(std::size_t(position_));
      HeldBytes_.insert(HeldBytes_.end(), bytes, bytes + count);
    } else {
      if (count == 0 || end > size) HeldBytes_.resize(std::size_t(end));  // zero-filled
      if (count > 0) std::memcpy(HeldBytes_.data() + position_, bytes, std::size_t(count));
    }
  } catch (const std::bad_alloc&) {
    plat::SetLastOSError(ENOMEM);
    return -1;
  }
  position_ = end;
  return count;
}

std::int32_t TPhysicalFile::CreateFile() {
  plat::CriticalSectionGuard guard(Lock_);
  if (StaysOpen()) {
    if (OpenCount_ > 0) return -LDB_OSEACCES;
    if (Held_) {
      HeldBytes_.clear();
      position_ = 0;
      // A table made to be kept under a claimed name goes to the disk now.
      if (!Temporary)
        if (const std::int32_t error = Spill(); error < 0) return error;
    } else if (!plat::TruncateFile(OSHandle_, 0)) {
      return NegatedOSError();
    }
  } else if (OSHandle_ != kInvalidOSHandle) {
    return -LDB_OSEACCES;
  } else if (Temporary) {
    Held_ = true;
    HeldBytes_.clear();
    position_ = 0;
  } else {
    std::string path;
    const TOSHandle handle = CreateNew ? ClaimDiskFile(FileName, path) : CreateDiskFile(FileName, false);
    if (handle == kInvalidOSHandle) return CreateNew ? RefusedClaim() : NegatedOSError();
    TakeDescriptor(handle);
  }
  // Only a temporary file stays parked; one created to be kept closes as
  // any other.
  Parked_ = Temporary;
  if (!Parked_) NativePath_.clear();
  DeleteOnClose_ = false;
  ReadOnly = false;
  ReadOnlyAttribute = false;
  Locks_.clear();
  const std::int32_t id = TAbstractFile::CreateFile();
  if (id < 0 && OpenCount_ == 0 && !StaysOpen()) CloseDescriptor();
  return id;
}

// A read-only attribute opens the file read-only; read-only media and files
// we may not write are opened read-only too. The attribute is read from the
// open descriptor: a lookup of the name beside the open would cost two more
// system calls on every open of every table file.
std::int32_t TPhysicalFile::OpenDisk() {
  ReadOnly = false;
  ReadOnlyAttribute = false;
  // Closing a file deleted on close removes it, so it cannot be opened on
  // trial; its attribute is asked by name first.
  if (Temporary) return OpenDiskByAttribute();
  const std::uint8_t share = Exclusive ? kShareExclusive : kShareDenyNone;
  TOSHandle handle = OpenDiskFile(FileName, share | kOpenReadWrite, false);
  if (handle == kInvalidOSHandle) {
    // A missing file needs no second try.
    if (GetLastOSError() == ENOENT) return NegatedOSError();
    handle = OpenDiskFile(FileName, share | kOpenRead, false);
    if (handle == kInvalidOSHandle) return NegatedOSError();
    ReadOnly = true;
  }
  const std::int32_t attributes = GetOpenFileAttributes(handle);
  if (attributes < 0) {
    const std::int32_t error = NegatedOSError();
    CloseDiskFile(handle);
    return error;
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ReadOnlyAttribute = true;
    if (!ReadOnly) {
      // Allowed to write anyway (the owner is root, say): the attribute still
      // wins, and a read-only descriptor takes read locks.
      CloseDiskFile(handle);
      handle = OpenDiskFile(FileName, share | kOpenRead, false);
      if (handle == kInvalidOSHandle) return NegatedOSError();
      ReadOnly = true;
    }
  }
  TakeDescriptor(handle);
  return 0;
}

std::int32_t TPhysicalFile::OpenDiskByAttribute() {
  const std::int32_t attributes = GetDiskFileAttributes(FileName);
  if (attributes < 0) return NegatedOSError();
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    ReadOnly = true;
    ReadOnlyAttribute = true;
  }
  const std::uint8_t share = Exclusive ? kShareExclusive : kShareDenyNone;
  const std::uint8_t access = ReadOnly ? kOpenRead : kOpenReadWrite;
  TOSHandle handle = OpenDiskFile(FileName, share | access, true);
  if (handle == kInvalidOSHandle) {
    if (ReadOnly) return NegatedOSError();
    // Read-only media and the like: the file can still be read.
    handle = OpenDiskFile(FileName, share | kOpenRead, true);
    if (handle == kInvalidOSHandle) return NegatedOSError();
    ReadOnly = true;
  }
  TakeDescriptor(handle);
  return 0;
}

void TPhysicalFile::TakeDescriptor(TOSHandle handle) {
  OSHandle_ = handle;
  identityKnown_ = false;
  position_ = 0;
  Locks_.clear();
}

std::int32_t TPhysicalFile::OpenHandle() {
  plat::CriticalSectionGuard guard(Lock_);
  if (shareReleased_) {
    // Only idle handles hold the file: a user takes the share mode back.
    if (!RetakeDiskShareMode(OSHandle_, Exclusive)) return NegatedOSError();
    shareReleased_ = false;
  }
  if (OpenCount_ == 0) {
    if (StaysOpen() && Exclusive) {
      // Our parked file, reopened as it was made: read-write and exclusive.
      ReadOnly = ReadOnlyAttribute = false;
      DeleteOnClose_ = Temporary;
    } else {
      // A shared open goes to the disk like any other: held contents go
      // there first, and the exclusive share of the spilled file goes.
      if (Held_)
        if (const std::int32_t error = Spill(); error < 0) return error;
      if (StaysOpen()) CloseDescriptor();
      const std::int32_t result = OpenDisk();
      if (result < 0) return result;
    }
  }
  const std::int32_t id = TAbstractFile::OpenHandle();
  if (id < 0 && OpenCount_ == 0) {
    if (StaysOpen())
      DeleteOnClose_ = false;
    else
      CloseDescriptor();
  }
  return id;
}

void TPhysicalFile::KeepCreatedHandle() {
  plat::CriticalSectionGuard guard(Lock_);
  // As the reopen of our parked file would: a temporary one goes at its last close.
  if (StaysOpen() && Exclusive) DeleteOnClose_ = Temporary;
}

bool TPhysicalFile::SetHandleIdle(std::int32_t id, bool idle) {
  plat::CriticalSectionGuard guard(Lock_);
  if (!idle && shareReleased_) {
    if (!RetakeDiskShareMode(OSHandle_, Exclusive)) return false;
    shareReleased_ = false;
  }
  if (!TAbstractFile::SetHandleIdle(id, idle)) return false;
  // The share mode goes only when no handle of the process uses the file.
  if (idle && IdleCount_ == OpenCount_ && !shareReleased_ && !Held_ && !Parked_ &&
      OSHandle_ != kInvalidOSHandle && ReleaseDiskShareMode(OSHandle_))
    shareReleased_ = true;
  return true;
}

bool TPhysicalFile::NameStillNamesFile() {
  plat::CriticalSectionGuard guard(Lock_);
  if (Held_ || OSHandle_ == kInvalidOSHandle) return true;
  if (!identityKnown_) {
    if (!plat::OpenFileIdentity(OSHandle_, identity_)) return false;
    identityKnown_ = true;
  }
  if (nativeOf_ != FileName) {
    native_ = plat::WindowsPathToPosix(FileName);
    nativeOf_ = FileName;
  }
  // The named file is the one held, so its attributes are the held file's.
  std::int32_t attributes = -1;
  if (!DiskFileNamesIdentity(FileName, native_, identity_, nameWatch_, attributes)) return false;
  return ((attributes & FILE_ATTRIBUTE_READONLY) != 0) == ReadOnlyAttribute;
}

void TPhysicalFile::CloseHandle(std::int32_t id) {
  plat::CriticalSectionGuard guard(Lock_);
  TAbstractFile::CloseHandle(id);
  if (OpenCount_ > 0) return;
  if (DeleteOnClose_) {
    if (Held_) {
      DropHeld();
      return;
    }
    // The name goes while the descriptor still holds the file: no lookup
    // of it is needed to know it is ours.
    plat::RemoveFileName(NativePath_);
  } else if (StaysOpen()) {
    // Parked: no range lock outlives the handles that took it.
    if (!Held_)
      for (const auto& [start, lock] : Locks_) UnlockDiskRange(OSHandle_, lock.start, lock.length);
    Locks_.clear();
    return;
  }
  if (OSHandle_ != kInvalidOSHandle) CloseDescriptor();
}

std::int32_t TPhysicalFile::Rename(const std::string& newName) {
  plat::CriticalSectionGuard guard(Lock_);
  // Held contents take the old name on disk first, then move with it.
  if (Held_)
    if (const std::int32_t error = Spill(); error < 0) return error;
  if (!RenameDiskFile(FileName, newName)) return NegatedOSError();
  FileName = newName;
  return 0;
}

std::int32_t TPhysicalFile::Delete() {
  plat::CriticalSectionGuard guard(Lock_);
  if (Held_) {
    DropHeld();
    return 0;
  }
  if (StaysOpen()) {
    const std::int32_t result = plat::RemoveFileName(NativePath_) ? 0 : NegatedOSError();
    CloseDescriptor();
    return result;
  }
  return DeleteDiskFile(FileName) ? 0 : NegatedOSError();
}

std::int64_t TPhysicalFile::Read(std::int32_t id, void* buffer, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (Held_) {
    const std::int64_t got = ReadHeld(buffer, count, position_);
    if (got > 0) position_ += got;
    return got;
  }
  return Moved(ReadDiskFile(OSHandle_, buffer, count));
}

std::int64_t TPhysicalFile::Moved(std::int64_t transferred) {
  if (transferred < 0 || position_ < 0)
    position_ = -1;  // a failed transfer may have moved part of the way
  else
    position_ += transferred;
  return transferred;
}

std::int64_t TPhysicalFile::Write(std::int32_t id, const void* buffer, std::int64_t count) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (Held_) {
    const std::int64_t written = WriteHeld(buffer, count);
    if (written != -2) return written;
  }
  if (count > 0) return Moved(WriteDiskFile(OSHandle_, buffer, count));
  if (count < 0) return -1;
  // A failed truncation is a failed write, not a success. A known position
  // spares asking the descriptor for it.
  const bool cut = position_ >= 0 ? plat::TruncateFile(OSHandle_, position_) : TruncateDiskFile(OSHandle_);
  return cut ? 0 : -1;
}

bool TPhysicalFile::Flush() {
  plat::CriticalSectionGuard guard(Lock_);
  // Held contents are gone with the process whatever is done: nothing to flush.
  if (Held_) return true;
  return OSHandle_ != kInvalidOSHandle && FlushDiskFile(OSHandle_);
}

std::int64_t TPhysicalFile::Seek(std::int32_t id, int origin, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  // The engine seeks before every transfer, mostly to where the last one
  // ended: a known position spares the system call.
  if (origin == 0 && offset >= 0 && offset == position_) return position_;
  if (origin == 1 && offset == 0 && position_ >= 0) return position_;
  if (origin < 0 || origin > 2) {
    if (position_ >= 0) return position_;
    origin = 1;
    offset = 0;
  }
  if (Held_) {
    const std::int64_t base = origin == 0 ? 0 : origin == 1 ? position_ : std::int64_t(HeldBytes_.size());
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
      plat::SetLastOSError(EINVAL);
      return -1;
    }
    position_ = base + offset;
    return position_;
  }
  position_ = SeekDiskFile(OSHandle_, offset, origin);
  return position_;
}

std::int64_t TPhysicalFile::ReadAt(std::int32_t id, void* buffer, std::int64_t count, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (Held_) return ReadHeld(buffer, count, offset);
  return plat::ReadFileAt(OSHandle_, buffer, count, offset);
}

// One positioned system call; the shared descriptor's position stays.
std::int64_t TPhysicalFile::WriteAt(std::int32_t id, const void* buffer, std::int64_t count, std::int64_t offset) {
  plat::CriticalSectionGuard guard(Lock_);
  if (FindHandle(id) < 0) return 0;
  if (count <= 0) return -1;
  // Held contents may spill to the disk on the way: the ordinary road.
  if (Held_) return TAbstractFile::WriteAt(id, buffer, count, offset);
  return plat::WriteFileAt(OSHandle_, buffer, count, offset);
}

// All handles of the process share one descriptor, and the system does not
// refuse overlapping locks on one descriptor: the recorded ranges do that, so
// a second handle of this process is refused as another process would be.
// Held contents have no other process to meet: the record is all.
bool TPhysicalFile::LockRange(std::int64_t offset, std::int64_t length) {
  plat::CriticalSectionGuard guard(Lock_);
  if (OSHandle_ == kInvalidOSHandle && !Held_) {
    plat::SetLastOSError(EBADF);
    return false;
  }
  if (!RecordLock(offset, length)) {
    plat::SetLastOSError(length > 0 && offset >= 0 ? plat::kLockViolation : EINVAL);
    return false;
  }
  if (!Held_ && !LockDiskRange(OSHandle_, offset, length)) {
    ForgetLock(offset, length);
    return false;
  }
  return true;
}

bool TPhysicalFile::UnlockRange(std::int64_t offset, std::int64_t length) {
  plat::CriticalSectionGuard guard(Lock_);
  if (OSHandle_ == kInvalidOSHandle && !Held_) {
    plat::SetLastOSError(EBADF);
    return false;
  }
  // Like UnlockFile, only a range locked exactly so can be released.
  if (!ForgetLock(offset, length)) {
    plat::SetLastOSError(EINVAL);
    return false;
  }
  if (!Held_ && !UnlockDiskRange(OSHandle_, offset, length)) {
    RecordLock(offset, length);
    return false;
  }
  return true;
}

// One system lock over the process's own: the system merges them into it.
bool TPhysicalFile::LockRangeOver(std::int64_t offset, std::int64_t length,
                                  const std::function<bool(std::int64_t start)>& own) {
  plat::CriticalSectionGuard guard(Lock_);
  if (OSHandle_ == kInvalidOSHandle && !Held_) {
    plat::SetLastOSError(EBADF);
    return false;
  }
  if (!MayLockOver(offset, length, own)) {
    plat::SetLastOSError(length > 0 && offset >= 0 ? plat::kLockViolation : EINVAL);
    return false;
  }
  if (!Held_ && !LockDiskRange(OSHandle_, offset, length)) return false;
  RecordLockOver(offset, length);
  return true;
}

// Unlocking a byte inside a range unlocks it whatever locked it: only the
// gaps between the kept bytes are unlocked, so they stay locked throughout.
bool TPhysicalFile::UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept) {
  plat::CriticalSectionGuard guard(Lock_);
  if (OSHandle_ == kInvalidOSHandle && !Held_) {
    plat::SetLastOSError(EBADF);
    return false;
  }
  if (!MayUnlockBut(offset, length, kept)) {
    plat::SetLastOSError(EINVAL);
    return false;
  }
  if (!Held_) {
    const std::int64_t end = offset + length;
    std::int64_t from = offset;
    bool unlocked = true;
    for (std::size_t i = 0; unlocked && i <= kept.size(); ++i) {
      const std::int64_t to = i < kept.size() ? kept[i] : end;
      if (to > from) unlocked = UnlockDiskRange(OSHandle_, from, to - from);
      from = to + 1;
    }
    if (!unlocked) {
      // What was let go is taken back where nobody took it meanwhile: the
      // range stays recorded as held.
      LockDiskRange(OSHandle_, offset, length);
      return false;
    }
  }
  ForgetLockBut(offset, kept);
  return true;
}

// ---------------------------------------------------------------------------
// TFileList: one record per open file per process. POSIX locks and
// descriptors belong to the process, so a second descriptor of a file we
// already hold would escape our share-mode emulation and its range locks would
// not see ours (the reason SQLite's os_unix keeps one record per inode).

TFileList::TFileList() = default;

TFileList::~TFileList() {
  plat::CriticalSectionGuard guard(Lock_);
  for (const auto& file : Files_) idleHandles -= file->IdleCount();
  Files_.clear();
}

std::size_t TFileList::Count() const {
  plat::CriticalSectionGuard guard(Lock_);
  return Files_.size();
}

TAbstractFile* TFileList::Find(const std::string& name, bool inMemory) const {
  for (const auto& file : Files_)
    if (file->IsInMemory() == inMemory && SameRegisteredName(file->FileName, name))
      return file.get();
  return nullptr;
}

void TFileList::Remove(TAbstractFile* fileObject) {
  for (auto it = Files_.begin(); it != Files_.end(); ++it) {
    if (it->get() == fileObject) {
      Files_.erase(it);
      return;
    }
  }
}

void SetCloseIdleUsers(TCloseIdleUsers hook) { closeIdleUsers = hook; }

void TFileList::CloseIdleUsers(const std::string& name, bool inMemory, bool evenBesideUsers) {
  const TCloseIdleUsers hook = closeIdleUsers.load();
  if (hook == nullptr || idleHandles.load() == 0) return;
  const TAbstractFile* file = nullptr;
  {
    plat::CriticalSectionGuard guard(Lock_);
    file = Find(name, inMemory);
    if (file == nullptr || file->IdleCount() == 0) return;
    if (!evenBesideUsers && file->IdleCount() < file->OpenCount()) return;
  }
  hook(file);
}

std::int32_t TFileList::CreateFile(const std::string& name, bool inMemory, bool temporary,
                                   TAbstractFile*& fileObject) {
  CloseIdleUsers(name, inMemory);
  return MakeFile(name, inMemory, temporary, false, fileObject);
}

std::int32_t TFileList::MakeFile(const std::string& name, bool inMemory, bool temporary, bool claim,
                                 TAbstractFile*& fileObject) {
  plat::CriticalSectionGuard guard(Lock_);
  if (const std::int32_t refused = RefuseLongName(name)) return refused;
  if (TAbstractFile* found = Find(name, inMemory)) {
    if (found->OpenCount() > 0) return -LDB_OSEACCES;
    found->Exclusive = true;
    found->Temporary = temporary;
    const std::int32_t id = found->CreateFile();
    if (id > 0) fileObject = found;
    return id;
  }
  std::unique_ptr<TAbstractFile> file;
  if (inMemory) {
    file = std::make_unique<TMemoryFile>();
  } else {
    auto physical = std::make_unique<TPhysicalFile>();
    if (TakeReservation(name)) {
      // Our own empty file goes; the name is made anew, exclusively.
      DeleteDiskFile(name);
      physical->CreateNew = true;
    } else if (!temporary) {
      // A temporary file goes to the disk exclusively in any case.
      physical->CreateNew = claim || HasReservedCompanion(name);
    }
    file = std::move(physical);
  }
  file->FileName = name;
  file->Exclusive = true;
  file->Temporary = temporary;
  const std::int32_t id = file->CreateFile();
  if (id < 0) return id;
  fileObject = file.get();
  Files_.push_back(std::move(file));
  return id;
}

std::int32_t TFileList::OpenFile(const std::string& name, bool inMemory, bool exclusive,
                                 bool temporary, bool& readOnly, bool& readOnlyAttribute,
                                 TAbstractFile*& fileObject) {
  // A file only idle handles hold is opened anew, as if they had closed it:
  // its name may name another file by now.
  CloseIdleUsers(name, inMemory, exclusive);
  plat::CriticalSectionGuard guard(Lock_);
  if (const std::int32_t refused = RefuseLongName(name)) return refused;
  TAbstractFile* file = Find(name, inMemory);
  std::unique_ptr<TAbstractFile> made;
  if (file) {
    if (file->OpenCount() > 0 && (file->Exclusive || exclusive)) return -LDB_OSEACCES;
    if (file->OpenCount() == 0) {
      file->Exclusive = exclusive;
      file->Temporary = temporary;
    }
  } else {
    if (inMemory) return -LDB_OSENOENT;
    made = std::make_unique<TPhysicalFile>();
    made->FileName = name;
    made->Exclusive = exclusive;
    made->Temporary = temporary;
    file = made.get();
  }
  const std::int32_t id = file->OpenHandle();
  if (id < 0) return id;  // a new object goes with `made`
  readOnly = file->ReadOnly;
  readOnlyAttribute = file->ReadOnlyAttribute;
  fileObject = file;
  if (made) Files_.push_back(std::move(made));
  return id;
}

std::int32_t TFileList::CloseFile(TAbstractFile* fileObject, bool inMemory, std::int32_t handleId) {
  plat::CriticalSectionGuard guard(Lock_);
  bool registered = false;
  for (const auto& file : Files_)
    if (file.get() == fileObject) registered = true;
  if (!registered || fileObject->IsInMemory() != inMemory || fileObject->OpenCount() == 0 ||
      fileObject->FindHandle(handleId) < 0)
    return -LDB_OSENOENT;
  fileObject->CloseHandle(handleId);
  // A memory file keeps its contents until it is deleted, a parked disk
  // file its descriptor.
  if (fileObject->OpenCount() == 0 && !inMemory && !fileObject->StaysOpen()) Remove(fileObject);
  return 0;
}

std::int32_t TFileList::RenameFile(const std::string& name, bool inMemory, const std::string& newName) {
  CloseIdleUsers(name, inMemory);
  CloseIdleUsers(newName, inMemory);
  plat::CriticalSectionGuard guard(Lock_);
  if (const std::int32_t refused = RefuseLongName(name)) return refused;
  if (const std::int32_t refused = RefuseLongName(newName)) return refused;
  if (!inMemory) TakeReservation(name);
  if (TAbstractFile* found = Find(name, inMemory)) {
    if (found->OpenCount() > 0) return -LDB_OSEACCES;
    const std::int32_t result = found->Rename(newName);
    // A parked disk file is held no more once its name has moved.
    if (found->StaysOpen() && result == 0) Remove(found);
    return result;
  }
  if (inMemory) return -LDB_OSENOENT;
  TPhysicalFile transient;
  transient.FileName = name;
  return transient.Rename(newName);
}

std::int32_t TFileList::DeleteFile(const std::string& name, bool inMemory) {
  CloseIdleUsers(name, inMemory);
  plat::CriticalSectionGuard guard(Lock_);
  if (const std::int32_t refused = RefuseLongName(name)) return refused;
  if (!inMemory) TakeReservation(name);
  if (TAbstractFile* found = Find(name, inMemory)) {
    if (found->OpenCount() > 0) return -LDB_OSEACCES;
    const std::int32_t result = found->Delete();
    Remove(found);
    return result;
  }
  if (inMemory) return -LDB_OSENOENT;
  TPhysicalFile transient;
  transient.FileName = name;
  return transient.Delete();
}

bool TFileList::IsRegistered(const std::string& name, bool inMemory) const {
  plat::CriticalSectionGuard guard(Lock_);
  return Find(name, inMemory) != nullptr;
}

std::int32_t TFileList::AddHeldClaim(const std::string& name) {
  plat::CriticalSectionGuard guard(Lock_);
  if (const std::int32_t refused = RefuseLongName(name)) return refused;
  if (Find(name, false)) return -LDB_OSEACCES;
  auto file = std::make_unique<TPhysicalFile>();
  file->FileName = name;
  file->Exclusive = true;
  file->Hold();
  Files_.push_back(std::move(file));
  return 0;
}

void TFileList::AddReservedName(const std::string& name) {
  plat::CriticalSectionGuard guard(Lock_);
  Reserved_.push_back(name);
}

bool TFileList::TakeReservation(const std::string& name) {
  const auto found = std::find_if(Reserved_.begin(), Reserved_.end(),
                                  [&](const std::string& reserved) { return SameRegisteredName(reserved, name); });
  if (found == Reserved_.end()) return false;
  Reserved_.erase(found);
  return true;
}

bool TFileList::HasReservedCompanion(const std::string& name) const {
  const std::string_view stem = WithoutExtension(name);
  if (stem.size() == base::TrimSpaces(name).size()) return false;
  for (const auto& file : Files_)
    if (!file->IsInMemory() && static_cast<const TPhysicalFile&>(*file).CreateNew &&
        SameRegisteredName(WithoutExtension(file->FileName), stem))
      return true;
  return false;
}

std::vector<std::string> TFileList::Names(bool inMemory) const {
  plat::CriticalSectionGuard guard(Lock_);
  std::vector<std::string> names;
  for (const auto& file : Files_)
    if (file->IsInMemory() == inMemory) names.push_back(file->FileName);
  return names;
}

bool TFileList::FileExists(const std::string& name, bool inMemory) {
  plat::CriticalSectionGuard guard(Lock_);
  // A file only idle handles hold counts as closed: the disk tells.
  if (const TAbstractFile* file = Find(name, inMemory))
    if (inMemory || file->IdleCount() == 0 || file->IdleCount() < file->OpenCount()) return true;
  if (inMemory) return false;
  return DiskFileExists(name);
}

std::int32_t TFileList::CopyBetween(TAbstractFile* reader, std::int32_t readerId,
                                    TAbstractFile* writer, std::int32_t writerId,
                                    bool truncateWriter, bool compress,
                                    const TProgressEvent& progress, std::uint16_t progressStep) {
  plat::CriticalSectionGuard readerGuard(reader->Lock());
  plat::CriticalSectionGuard writerGuard(writer->Lock());
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kCopyChunk));

  const std::int64_t total = reader->Seek(readerId, 2, 0);
  if (total < 0 || reader->Seek(readerId, 0, 0) != 0) return -LDB_READERR;
  if (truncateWriter && writer->Seek(writerId, 0, 0) != 0) return -LDB_WRITEERR;

  std::int64_t done = 0;
  std::int64_t lastReported = 0;
  std::int64_t count = 0;
  do {
    count = reader->Read(readerId, buffer.data(), kCopyChunk);
    if (count < 0) return -LDB_READERR;
    if (count == 0) break;
    const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(count));
    if (compress) {
      TByteBuffer packed;
      try {
        packed = CompressBuffer(chunk);
      } catch (const ELDBEngineError&) {
        return -LDB_COMPRESS;
      }
      const auto size = static_cast<std::int64_t>(packed.size());
      if (writer->Write(writerId, packed.data(), size) != size) return -LDB_WRITEERR;
    } else if (writer->Write(writerId, chunk.data(), count) != count) {
      return -LDB_WRITEERR;
    }
    if (progress) {
      done += count;
      std::int64_t percent = total > 0 ? done * 100 / total : 100;
      if (percent > 100) percent = 100;  // the source grew while we copied
      if (percent >= lastReported + progressStep) {
        progress(static_cast<std::uint16_t>(percent));
        lastReported = percent;
      }
    }
  } while (count == kCopyChunk);

  // Cut the target at the copied length: a longer old target must not keep
  // its tail. A failed truncation is a failed copy.
  if (truncateWriter && writer->Write(writerId, nullptr, 0) != 0) return -LDB_WRITEERR;
  return 0;
}

std::int32_t TFileList::CopyToFile(TAbstractFile* source, std::int32_t sourceHandleId,
                                   bool inMemory, const std::string& destinationName,
                                   bool compress, const TProgressEvent& progress,
                                   std::uint16_t progressStep) {
  CloseIdleUsers(destinationName, inMemory);
  plat::CriticalSectionGuard guard(Lock_);
  if (!source) return -LDB_OSENOENT;
  TAbstractFile* destination = nullptr;
  // A copy of a table's file (an index backup) is read by whoever reads the
  // file, and by nobody else: made anew, it is this process's alone until
  // it carries the file's permissions, before any byte goes in.
  const bool fresh = !inMemory && !Find(destinationName, false) && !DiskFileExists(destinationName);
  const std::int32_t destinationId = MakeFile(destinationName, inMemory, false, fresh, destination);
  if (destinationId < 0) return destinationId;
  std::int32_t result = TakePermissions(*destination, *source);
  if (result == 0)
    result = CopyBetween(source, sourceHandleId, destination, destinationId, false, compress, progress,
                         progressStep);
  CloseFile(destination, inMemory, destinationId);
  return result;
}

std::int32_t TFileList::CopyFromFile(TAbstractFile* target, std::int32_t targetHandleId,
                                     bool inMemory, const std::string& sourceName, bool compress,
                                     const TProgressEvent& progress, std::uint16_t progressStep) {
  CloseIdleUsers(sourceName, inMemory);
  plat::CriticalSectionGuard guard(Lock_);
  if (!target) return -LDB_OSENOENT;
  TAbstractFile* source = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  const std::int32_t sourceId =
      OpenFile(sourceName, inMemory, true, false, readOnly, readOnlyAttribute, source);
  if (sourceId < 0) return sourceId;
  const std::int32_t result = CopyBetween(source, sourceId, target, targetHandleId, true,
                                          compress, progress, progressStep);
  CloseFile(source, inMemory, sourceId);
  return result;
}

std::int64_t HeldTemporaryBytes() { return heldFileBytes.load(); }

void SetHeldTemporaryBytes(std::int64_t bytes) { heldFileBytes.store(std::max<std::int64_t>(bytes, 0)); }

TFileList& FileList() {
  std::lock_guard<std::mutex> guard(registryMutex);
  if (!registry) registry = std::make_unique<TFileList>();
  return *registry;
}

void CreateFileList() {
  std::lock_guard<std::mutex> guard(registryMutex);
  if (!registry) registry = std::make_unique<TFileList>();
}

void FreeFileList() {
  std::lock_guard<std::mutex> guard(registryMutex);
  registry.reset();
}

bool RegisteredFileExists(const std::string& name, bool inMemory) {
  return FileList().FileExists(name, inMemory);
}

// ---------------------------------------------------------------------------
// TFileHandler

TFileHandler::TFileHandler() = default;

TFileHandler::~TFileHandler() {
  if (Opened) {
    try {
      TFileHandler::Close();
    } catch (...) {
      // A destructor cannot report; the registry keeps its state consistent.
    }
  }
}

void TFileHandler::RaiseFileError(TErrorCode code) const {
  // The raise records errno; give it the failure's own value, which clean-up
  // calls since then may have overwritten.
  errno = plat::GetLastOSError();
  RaiseEngineError(code, {}, {}, {}, FileName);
}

void TFileHandler::Open() {
  if (Opened) return;
  if (const std::int32_t refused = RefuseLongName(FileName))
    RaiseFileError(static_cast<TErrorCode>(-refused));
  // The open itself reports a missing file (LDB_OSENOENT): no stat of its own.
  ReadOnlyAttribute = false;
  TAbstractFile* file = nullptr;
  bool readOnly = false;
  bool readOnlyAttribute = false;
  const std::int32_t id =
      FileList().OpenFile(FileName, InMemory, Exclusive, Temporary, readOnly, readOnlyAttribute, file);
  if (id < 0) RaiseFileError(static_cast<TErrorCode>(-id));
  Attach(id, file, readOnly, readOnlyAttribute);
}

void TFileHandler::Attach(std::int32_t id, TAbstractFile* file, bool readOnly, bool readOnlyAttribute) {
  HandleId = id;
  FileObject = file;
  ReadOnly = readOnly;
  ReadOnlyAttribute = readOnlyAttribute;
  Opened = true;
}

void TFileHandler::Close() {
  if (HandleId > 0 && FileObject) FileList().CloseFile(FileObject, InMemory, HandleId);
  FileObject = nullptr;
  HandleId = 0;
  Opened = false;
}

void TFileHandler::CreateFile() {
  TAbstractFile* file = nullptr;
  const std::int32_t id = FileList().CreateFile(FileName, InMemory, Temporary, file);
  if (id < 0) RaiseFileError(static_cast<TErrorCode>(-id));
  Attach(id, file, false, false);
}

void TFileHandler::KeepCreatedHandle() {
  if (Opened && FileObject) FileObject->KeepCreatedHandle();
}

void TFileHandler::DeleteFile() {
  const std::int32_t result = FileList().DeleteFile(FileName, InMemory);
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result));
}

void TFileHandler::RenameFile(const std::string& newName) {
  const std::int32_t result = FileList().RenameFile(FileName, InMemory, newName);
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result));
  FileName = newName;
}

void TFileHandler::CopyTo(const std::string& destinationName, bool compress,
                          const TProgressEvent& progress, std::uint16_t progressStep) {
  if (!Opened) return;
  const std::int32_t result = FileList().CopyToFile(FileObject, HandleId, InMemory, destinationName,
                                                    compress, progress, progressStep);
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result));
}

void TFileHandler::TakePermissionsOf(TFileHandler& model) {
  if (!FileObject || !model.FileObject) return;
  const std::int32_t result = TakePermissions(*FileObject, *model.FileObject);
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result));
}

void TFileHandler::CopyFrom(const std::string& sourceName, bool compress,
                            const TProgressEvent& progress, std::uint16_t progressStep) {
  if (!Opened) return;
  const std::int32_t result = FileList().CopyFromFile(FileObject, HandleId, InMemory, sourceName,
                                                      compress, progress, progressStep);
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result));
}

std::int64_t TFileHandler::Read(void* buffer, std::int64_t count, bool allowShort) {
  if (!FileObject) RaiseFileError(LDB_READERR);
  const std::int64_t got = FileObject->Read(HandleId, buffer, count);
  if (got < 0 || (got < count && !allowShort)) RaiseFileError(LDB_READERR);
  return got;
}

std::int64_t TFileHandler::ReadAt(void* buffer, std::int64_t count, std::int64_t offset, bool allowShort) {
  if (!FileObject) RaiseFileError(LDB_READERR);
  const std::int64_t got = FileObject->ReadAt(HandleId, buffer, count, offset);
  if (got < 0 || (got < count && !allowShort)) RaiseFileError(LDB_READERR);
  return got;
}

std::int64_t TFileHandler::WriteAt(const void* buffer, std::int64_t count, std::int64_t offset) {
  if (!FileObject) RaiseFileError(LDB_WRITEERR);
  const std::int64_t written = FileObject->WriteAt(HandleId, buffer, count, offset);
  if (written < 0 || written < count) RaiseFileError(LDB_WRITEERR);
  return written;
}

std::int64_t TFileHandler::Write(const void* buffer, std::int64_t count) {
  if (!FileObject) RaiseFileError(LDB_WRITEERR);
  const std::int64_t written = FileObject->Write(HandleId, buffer, count);
  if (written < 0 || written < count) RaiseFileError(LDB_WRITEERR);
  return written;
}

void TFileHandler::Flush() {
  if (!FileObject) return;
  if (!FileObject->Flush()) RaiseFileError(LDB_WRITEERR);
}

std::int64_t TFileHandler::Seek(int origin, std::int64_t offset) {
  return FileObject ? FileObject->Seek(HandleId, origin, offset) : 0;
}

std::int64_t TFileHandler::GetSize() {
  if (!FileObject) return 0;
  plat::CriticalSectionGuard guard(FileObject->Lock());
  const std::int64_t here = Seek(1, 0);
  const std::int64_t size = Seek(2, 0);
  Seek(0, here);
  return size;
}

bool TFileHandler::LockRange(bool lock, std::int64_t offset, std::int64_t length) {
  if (!FileObject) return false;
  return lock ? FileObject->LockRange(offset, length) : FileObject->UnlockRange(offset, length);
}

bool TFileHandler::LockRangeOver(std::int64_t offset, std::int64_t length,
                                 const std::function<bool(std::int64_t start)>& own) {
  return FileObject && FileObject->LockRangeOver(offset, length, own);
}

bool TFileHandler::UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept) {
  return FileObject && FileObject->UnlockRangeBut(offset, length, kept);
}

bool TFileHandler::FileExists() { return FileList().FileExists(FileName, InMemory); }

void TFileHandler::BeginAccess() {
  if (FileObject) FileObject->Lock().Enter();
}

void TFileHandler::EndAccess() {
  if (FileObject) FileObject->Lock().Leave();
}

}  // namespace ldb

// Shared files and handles.
//
// A process holds each file it uses once, as one file object in the
// process-wide registry (TFileList), however many tables, cursors or sessions
// use it; each user holds a handle id on that object. This mirrors why
// SQLite's os_unix keeps one record per inode: POSIX descriptors and locks
// belong to the process, and a second descriptor on the same file would both
// dodge our share-mode emulation and fight over range locks, so every handle
// of a disk file shares the one descriptor and its file pointer.
//
// Invariants:
//   - A file object's lock guards its fields and, for disk files, the shared
//     file pointer; BeginAccess/EndAccess hold it across a seek and transfer.
//   - Lock order: registry lock, then a file object's lock.
//   - Handle ids of one object run 1, 2, 3, ... and are never reused.
//   - Memory files keep a position per handle; disk files use the descriptor's.
//   - Range locks of one file object never overlap: a second handle of the
//     same process is refused like another process would be. The one way
//     over held ranges is LockRangeOver, for the caller's own: the range then
//     stands for them (see there).
//   - Registry results are handle ids > 0, 0 for success or negative engine
//     codes; TFileHandler turns negative codes into engine errors that carry
//     the file name as the table name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/services/engine_errors.h"
#include "engine/services/os_layer.h"
#include "platform/os/critical_section.h"

namespace ldb {

// Receives the percentage done of a copy.
using TProgressEvent = std::function<void(std::uint16_t percent)>;

struct TLockEntry {
  std::int64_t start;
  std::int64_t end;  // start + length - 1
  std::int64_t length;
};

struct THandleEntry {
  std::int32_t id;
  std::int64_t position;
  // Held by a table kept open between uses (idle); see SetHandleIdle.
  bool idle = false;
};

class TAbstractFile {
 public:
  TAbstractFile();
  virtual ~TAbstractFile();
  TAbstractFile(const TAbstractFile&) = delete;
  TAbstractFile& operator=(const TAbstractFile&) = delete;

  int FindHandle(std::int32_t id) const;  // index in Handles, -1 when absent
  virtual std::int64_t GetSize();
  virtual std::int32_t CreateFile();  // handle id or negative code
  virtual std::int32_t OpenHandle();  // handle id or negative code
  // Its creator goes on with the handle CreateFile gave instead of closing
  // the file and opening it again: the file then stands as that open leaves it.
  virtual void KeepCreatedHandle() {}
  virtual void CloseHandle(std::int32_t id);
  virtual std::int32_t Rename(const std::string& newName);  // 0 or negative code
  virtual std::int32_t Delete();                            // 0 or negative code
  virtual std::int64_t Read(std::int32_t id, void* buffer, std::int64_t count);
  // A count of 0 sets the end of the file at the handle's position.
  virtual std::int64_t Write(std::int32_t id, const void* buffer, std::int64_t count);
  virtual bool Flush();
  virtual std::int64_t Seek(std::int32_t id, int origin, std::int64_t offset);
  // Reads at an offset; the handle's position afterwards is unspecified.
  virtual std::int64_t ReadAt(std::int32_t id, void* buffer, std::int64_t count, std::int64_t offset);
  // Writes at an offset (count > 0); the handle's position afterwards is
  // unspecified.
  virtual std::int64_t WriteAt(std::int32_t id, const void* buffer, std::int64_t count, std::int64_t offset);
  virtual bool LockRange(std::int64_t offset, std::int64_t length);
  virtual bool UnlockRange(std::int64_t offset, std::int64_t length);
  // Locks a range over locked ranges that lie wholly inside it and that the
  // caller holds (`own` says so of each by its start), which the one range
  // then stands for: the system keeps one lock instead of many, and asking
  // it for another costs the same however many the caller had. Refused,
  // changing nothing, when a recorded range inside is not the caller's or
  // reaches out of it, or when another process holds a byte of it.
  virtual bool LockRangeOver(std::int64_t offset, std::int64_t length,
                             const std::function<bool(std::int64_t start)>& own);
  // Releases a range locked so, but for the single bytes `kept` (ascending,
  // inside it), which stay locked on their own with no moment unlocked.
  virtual bool UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept);

  // A handle of a table kept open between uses is idle: it stays open but
  // uses nothing. When every handle of a disk file is idle, the file lets go
  // of its share mode, so another open (here or in another process) may take
  // the file exclusively, rename or delete it as if it were closed; the first
  // handle to become active again (or a new one) takes the mode back. False
  // when it cannot be taken back (the handle stays idle).
  virtual bool SetHandleIdle(std::int32_t id, bool idle);
  std::uint16_t IdleCount() const { return IdleCount_; }
  // Whether the file's name still names the file held open, with the
  // read-only attribute it was opened with. Asked after the share mode is
  // taken back and CollectDiskNameChanges called.
  virtual bool NameStillNamesFile() { return true; }

  virtual bool IsInMemory() const = 0;
  // The file stays open (and registered) while no handle holds it.
  virtual bool StaysOpen() const { return false; }

  plat::CriticalSection& Lock() { return Lock_; }
  std::uint16_t OpenCount() const { return OpenCount_; }
  std::int32_t LastHandleId() const { return LastHandleId_; }

  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Temporary = false;
  std::string FileName;

 protected:
  // Overlap bookkeeping shared by both kinds; callers hold Lock_.
  bool RecordLock(std::int64_t offset, std::int64_t length);
  bool ForgetLock(std::int64_t offset, std::int64_t length);
  // The bookkeeping of LockRangeOver: whether the range may be taken, and
  // taking it in place of the ranges inside.
  bool MayLockOver(std::int64_t offset, std::int64_t length,
                   const std::function<bool(std::int64_t start)>& own) const;
  void RecordLockOver(std::int64_t offset, std::int64_t length);
  // The bookkeeping of UnlockRangeBut; false when the range is not recorded
  // as locked exactly so or a kept byte lies outside it.
  bool MayUnlockBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept) const;
  void ForgetLockBut(std::int64_t offset, const std::vector<std::int64_t>& kept);
  std::int32_t AddHandle();

  mutable plat::CriticalSection Lock_;
  std::int64_t Size_ = 0;
  // By start; the ranges never overlap. A transaction holds a lock for each
  // record it changed: looked up and released in logarithmic time.
  std::map<std::int64_t, TLockEntry> Locks_;
  std::uint16_t OpenCount_ = 0;
  std::uint16_t IdleCount_ = 0;
  std::vector<THandleEntry> Handles_;
  std::int32_t LastHandleId_ = 0;
};

// The whole file in a heap buffer, for in-memory tables.
class TMemoryFile : public TAbstractFile {
 public:
  TMemoryFile();
  ~TMemoryFile() override;
  void SetCapacity(std::int64_t bytes);
  std::int32_t CreateFile() override;
  std::int64_t Read(std::int32_t id, void* buffer, std::int64_t count) override;
  std::int64_t Write(std::int32_t id, const void* buffer, std::int64_t count) override;
  bool IsInMemory() const override { return true; }
  std::int64_t Capacity() const { return static_cast<std::int64_t>(Data_.size()); }

 private:
  std::vector<std::uint8_t> Data_;
};

// A disk file: one descriptor shared by every handle of the process (or, for
// a temporary table, contents held in memory until they grow).
class TPhysicalFile : public TAbstractFile {
 public:
  TPhysicalFile();
  ~TPhysicalFile() override;
  std::int64_t GetSize() override;
  std::int32_t CreateFile() override;
  std::int32_t OpenHandle() override;
  void KeepCreatedHandle() override;
  void CloseHandle(std::int32_t id) override;
  std::int32_t Rename(const std::string& newName) override;
  std::int32_t Delete() override;
  std::int64_t Read(std::int32_t id, void* buffer, std::int64_t count) override;
  std::int64_t Write(std::int32_t id, const void* buffer, std::int64_t count) override;
  bool Flush() override;
  std::int64_t Seek(std::int32_t id, int origin, std::int64_t offset) override;
  bool LockRange(std::int64_t offset, std::int64_t length) override;
  bool UnlockRange(std::int64_t offset, std::int64_t length) override;
  bool LockRangeOver(std::int64_t offset, std::int64_t length,
                     const std::function<bool(std::int64_t start)>& own) override;
  bool UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept) override;
  bool IsInMemory() const override { return false; }
  bool SetHandleIdle(std::int32_t id, bool idle) override;
  bool NameStillNamesFile() override;
  bool StaysOpen() const override { return Parked_ && (Held_ || OSHandle_ != kInvalidOSHandle); }
  // One positioned system call; the shared descriptor's position stays.
  std::int64_t ReadAt(std::int32_t id, void* buffer, std::int64_t count, std::int64_t offset) override;
  std::int64_t WriteAt(std::int32_t id, const void* buffer, std::int64_t count, std::int64_t offset) override;
  // No descriptor while the contents are held in memory.
  TOSHandle OSHandle() const { return OSHandle_; }
  // Starts the file held in memory, claimed under its name (see Held_).
  void Hold();
  // Made under a reserved name: created only where nothing has its name
  // yet (no leftover emptied, no link followed, no folder taken), else
  // refused. The registry makes a table's other files the same way while
  // such a file of theirs is registered.
  bool CreateNew = false;

 private:
  std::int32_t OpenDisk();
  std::int32_t OpenDiskByAttribute();
  // Makes a fresh descriptor the file's: at its start, with no range locks.
  void TakeDescriptor(TOSHandle handle);
  std::int64_t Moved(std::int64_t transferred);
  void CloseDescriptor();
  // Writes the held contents to a file made exclusively under the name and
  // goes on there; 0 or a negative code (the contents stay held then).
  std::int32_t Spill();
  void DropHeld();
  // Gives the room of HeldBytes_ back to the process's count.
  void ForgetHeldRoom();
  std::int64_t ReadHeld(void* buffer, std::int64_t count, std::int64_t offset) const;
  std::int64_t WriteHeld(const void* buffer, std::int64_t count);
  TOSHandle OSHandle_ = kInvalidOSHandle;
  // A temporary table's files are this process's alone. They start held:
  // the contents live in HeldBytes_ and no file exists, until they grow
  // past HeldTemporaryBytes (or the process's room for them) and spill to a
  // file created exclusively (no leftover of the name is taken over, no link
  // followed) at NativePath_.
  // Between their creation and their reopening, and until they are
  // deleted, they stay open (parked) instead of being closed, so that
  // neither the reopen nor the delete looks the name up again.
  bool Held_ = false;
  std::vector<std::uint8_t> HeldBytes_;
  // The bytes of room HeldBytes_ counts for in the process's total.
  std::int64_t HeldRoom_ = 0;
  std::string NativePath_;
  bool Parked_ = false;
  // Reopened as a temporary file: the last close removes it.
  bool DeleteOnClose_ = false;
  // The descriptor's position as our own seeks and transfers left it; -1
  // when unknown. Positioned transfers on OSHandle() leave it alone.
  std::int64_t position_ = -1;
  // Every handle is idle and the descriptor holds no share mode.
  bool shareReleased_ = false;
  // What NameStillNamesFile asks each time, found once: the identity of the
  // file OSHandle_ holds (forgotten whenever the descriptor changes) and the
  // exact Linux spelling of the name it was made from.
  bool identityKnown_ = false;
  plat::FileIdentity identity_;
  std::string nativeOf_;
  std::string native_;
  plat::NameWatch nameWatch_;
};

// The process-wide registry of open files.
class TFileList {
 public:
  TFileList();
  ~TFileList();
  TFileList(const TFileList&) = delete;
  TFileList& operator=(const TFileList&) = delete;

  std::int32_t CreateFile(const std::string& name, bool inMemory, bool temporary,
                          TAbstractFile*& fileObject);
  std::int32_t OpenFile(const std::string& name, bool inMemory, bool exclusive, bool temporary,
                        bool& readOnly, bool& readOnlyAttribute, TAbstractFile*& fileObject);
  std::int32_t CloseFile(TAbstractFile* fileObject, bool inMemory, std::int32_t handleId);
  std::int32_t RenameFile(const std::string& name, bool inMemory, const std::string& newName);
  std::int32_t DeleteFile(const std::string& name, bool inMemory);
  bool FileExists(const std::string& name, bool inMemory);
  // Whether the registry holds a file of that kind and name (no disk lookup).
  bool IsRegistered(const std::string& name, bool inMemory) const;
  // Claims `name` for a temporary table's disk file, held in memory (see
  // TPhysicalFile) until it is created over or deleted; 0, or -LDB_OSEACCES
  // when a file of that name is registered already.
  std::int32_t AddHeldClaim(const std::string& name);
  // Records `name` as a work file this process made empty on disk to
  // reserve it: the create over it removes that file and makes the name
  // anew, exclusively, so nothing put in its place meanwhile is taken over.
  void AddReservedName(const std::string& name);
  // The names of the registered files of that kind.
  std::vector<std::string> Names(bool inMemory) const;
  std::int32_t CopyToFile(TAbstractFile* source, std::int32_t sourceHandleId, bool inMemory,
                          const std::string& destinationName, bool compress,
                          const TProgressEvent& progress, std::uint16_t progressStep);
  std::int32_t CopyFromFile(TAbstractFile* target, std::int32_t targetHandleId, bool inMemory,
                            const std::string& sourceName, bool compress,
                            const TProgressEvent& progress, std::uint16_t progressStep);

  std::size_t Count() const;  // registered file objects
  plat::CriticalSection& Lock() { return Lock_; }

 private:
  // Before the name is made, renamed, deleted or opened exclusively: its
  // idle handles are closed by their owners (see SetCloseIdleUsers); before
  // another open, only when no handle but idle ones holds the file.
  // Called without the registry lock.
  void CloseIdleUsers(const std::string& name, bool inMemory, bool evenBesideUsers = true);
  TAbstractFile* Find(const std::string& name, bool inMemory) const;
  // CreateFile; a disk file of a name nothing has yet is made exclusively
  // when `claim` is set (see TPhysicalFile::CreateNew).
  std::int32_t MakeFile(const std::string& name, bool inMemory, bool temporary, bool claim,
                        TAbstractFile*& fileObject);
  // Whether a registered disk file made under a reserved name has the same
  // name but for the extension (the table `name` belongs to was reserved).
  bool HasReservedCompanion(const std::string& name) const;
  // Forgets a reservation of AddReservedName; whether there was one.
  bool TakeReservation(const std::string& name);
  void Remove(TAbstractFile* fileObject);
  std::int32_t CopyBetween(TAbstractFile* reader, std::int32_t readerId, TAbstractFile* writer,
                           std::int32_t writerId, bool truncateWriter, bool compress,
                           const TProgressEvent& progress, std::uint16_t progressStep);

  mutable plat::CriticalSection Lock_;
  std::vector<std::unique_ptr<TAbstractFile>> Files_;
  std::vector<std::string> Reserved_;
};

// The owners of idle handles (tables kept open between uses, a layer above
// this one) close them when asked: the registry asks before it makes,
// renames, deletes or opens exclusively a file that has idle handles, so an
// idle user never refuses what a closed one would allow. The hook is called
// with no registry lock held and may close the handles through the registry.
using TCloseIdleUsers = void (*)(const TAbstractFile* file);
void SetCloseIdleUsers(TCloseIdleUsers hook);

// The process's registry. Made and freed with the engine's globals; made on
// first use when they have not been.
TFileList& FileList();
void CreateFileList();
void FreeFileList();

// How many bytes of a temporary table's file are held in memory before the
// file goes to the disk (2 MB unless set; 0 sends it there at its first
// write). Process-wide; the held files together take at most twice that
// room, past which a growing one goes to the disk too.
std::int64_t HeldTemporaryBytes();
void SetHeldTemporaryBytes(std::int64_t bytes);

// True when a file of that kind and name exists (registered, or on disk).
bool RegisteredFileExists(const std::string& name, bool inMemory);

// The engine's handle on a shared file; base of the data, index and BLOB file
// classes. A subclass that overrides Close closes in its own destructor.
class TFileHandler {
 public:
  TFileHandler();
  virtual ~TFileHandler();
  TFileHandler(const TFileHandler&) = delete;
  TFileHandler& operator=(const TFileHandler&) = delete;

  virtual void Open();
  virtual void Close();
  virtual void CreateFile();
  // After CreateFile, for a creator that goes on using the file.
  void KeepCreatedHandle();
  virtual void DeleteFile();
  virtual void RenameFile(const std::string& newName);
  virtual void CopyTo(const std::string& destinationName, bool compress,
                      const TProgressEvent& progress = {}, std::uint16_t progressStep = 0);
  virtual void CopyFrom(const std::string& sourceName, bool compress,
                        const TProgressEvent& progress = {}, std::uint16_t progressStep = 0);
  // Gives this open disk file the permissions, owner and group of another:
  // a table's file made anew is read by whoever reads its data file.
  void TakePermissionsOf(TFileHandler& model);
  virtual std::int64_t Read(void* buffer, std::int64_t count, bool allowShort = false);
  virtual std::int64_t Write(const void* buffer, std::int64_t count);
  virtual void Flush();

  // Read of count bytes at offset in one call where the file allows it.
  std::int64_t ReadAt(void* buffer, std::int64_t count, std::int64_t offset, bool allowShort = false);
  // Write of count bytes at offset in one call where the file allows it.
  std::int64_t WriteAt(const void* buffer, std::int64_t count, std::int64_t offset);
  std::int64_t Seek(int origin, std::int64_t offset);
  std::int64_t GetSize();
  bool LockRange(bool lock, std::int64_t offset, std::int64_t length);
  // See TAbstractFile::LockRangeOver and UnlockRangeBut.
  bool LockRangeOver(std::int64_t offset, std::int64_t length, const std::function<bool(std::int64_t start)>& own);
  bool UnlockRangeBut(std::int64_t offset, std::int64_t length, const std::vector<std::int64_t>& kept);
  bool FileExists();
  void BeginAccess();
  void EndAccess();

  bool InMemory = false;
  TAbstractFile* FileObject = nullptr;  // owned by the registry
  std::string FileName;
  std::int32_t HandleId = 0;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Opened = false;
  bool Temporary = false;

 protected:
  [[noreturn]] void RaiseFileError(TErrorCode code) const;

 private:
  // Takes the handle the registry gave and marks the handler open.
  void Attach(std::int32_t id, TAbstractFile* file, bool readOnly, bool readOnlyAttribute);
};

// Holds a handler's file object lock for a seek and the transfer after it.
class TFileAccess {
 public:
  explicit TFileAccess(TFileHandler& handler) : handler_(handler) { handler_.BeginAccess(); }
  ~TFileAccess() { handler_.EndAccess(); }
  TFileAccess(const TFileAccess&) = delete;
  TFileAccess& operator=(const TFileAccess&) = delete;

 private:
  TFileHandler& handler_;
};

}  // namespace ldb

// The index file (.IDX) of one open table: header page, index descriptors,
// lock bytes and the per-slot page cache.
//
// Layout: page 0 is the header (change counter, version 5, next page number,
// secondary index count, 33 index descriptors of 120 bytes, active record
// count, internal-primary flag); every other page n lies at n * 4096 and
// belongs to one index slot as a B-tree page, a raw data page or a free page.
// All integers are little-endian; every offset is computed in 64 bits.
//
// Invariants:
//   - The header image is checked when read: version 5, at most 32 secondary
//     indexes, a next page number of at least 1, key sizes within 526 bytes.
//     Damaged values give the header corruption error, never a wild access.
//   - A page is fetched (and pinned) only through GetPage and released with
//     ReleasePage; a pinned or dirty page is never given up. Dirty pages are
//     written back in runs of consecutive page numbers.
//   - Page numbers taken from pages and descriptors are checked against the
//     slot's next page number before they are fetched.
//   - Temporary indexes keep their pages in a separate file that lives while
//     the table is open; the header as written never shows them.
// The table that owns the file implements TIndexFileHost; the cursor that
// works on an index implements TIndexCursor (cursor_callbacks.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/files/btree_pages.h"
#include "engine/files/cursor_callbacks.h"
#include "engine/services/engine_errors.h"
#include "engine/files/index_page_cache.h"
#include "engine/services/shared_files.h"

namespace ldb {

inline constexpr int kIndexSlotCount = 33;
inline constexpr int kPrimarySlot = 0;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kDeletedIndexSlot = 31;
inline constexpr int kMaxIndexFields = 16;
inline constexpr int kIndexDescriptorSize = 120;
inline constexpr std::uint8_t kIndexTableVersion = 5;

// Page limits: the next page number stays at most 2,000,000,000 and no page
// ends beyond byte 4,000,000,000 of the file.
inline constexpr std::int64_t kMaxNextPageNumber = 2000000000;
inline constexpr std::int64_t kMaxIndexFileBytes = 4000000000;
// Pages a slot may cache when the file is open exclusively (1 MB of images).
inline constexpr std::size_t kExclusivePageCapacity = 256;
// Interior pages a slot may keep beyond its capacity: every search passes
// them again, and a list of two pages would give up the root for each leaf.
inline constexpr std::size_t kInteriorPagesKept = 16;
// Pages written with one write at most (256 KB).
inline constexpr std::size_t kMaxWriteRunPages = 64;

// Lock bytes, far beyond any page.
inline constexpr std::int64_t kIndexWriteLockOffset = 0xFFFEFFFF;
inline constexpr std::int64_t kIndexWriteLockLength = 65536;
inline constexpr std::int64_t kIndexReadLockBase = 0xFFFFFFFF;

// Header page offsets.
namespace idxhdr {
inline constexpr int kChangeCounter = 0;
inline constexpr int kVersion = 8;
inline constexpr int kNextPage = 9;
inline constexpr int kSecondaryCount = 13;
inline constexpr int kDescriptors = 14;
inline constexpr int kRecordCount = 3974;
inline constexpr int kInternalPrimary = 3978;
inline constexpr int kModifiedFlag = 3979;
// 1 on disk from before a flush writes the records whose keys it changes
// until its last index header write: a writer stopped in between left
// indexes that need not match the records. Older engines leave it zero and
// ignore it.
inline constexpr int kCommitUnderWay = 3980;
}  // namespace idxhdr

// One 120-byte index descriptor; also the in-memory form of an index
// definition.
class TIndexDescriptor {
 public:
  static constexpr int kName = 0;             // str[30]
  static constexpr int kKeySize = 31;         // u16
  static constexpr int kDescending = 33;
  static constexpr int kNoCase = 34;
  static constexpr int kUnique = 35;
  static constexpr int kCompression = 36;
  static constexpr int kFieldCount = 37;
  static constexpr int kFieldDescending = 38;  // 16 x u8
  static constexpr int kFieldNumbers = 54;     // 16 x u16
  static constexpr int kRootPage = 86;         // i32
  static constexpr int kFreePage = 90;         // i32
  static constexpr int kRebuildMark = 94;
  static constexpr int kDropMark = 95;
  static constexpr int kDataRootPage = 96;     // i32
  static constexpr int kNoSubtreeCounts = 100;
  static constexpr int kTemporary = 101;
  static constexpr int kReserved = 102;        // 18 bytes
  // Text index only, first reserved byte: every record's keys were made by
  // an engine that also keys a record whose text its words cannot stand for
  // (the empty word). Files of older engines carry zero here.
  static constexpr int kTextMarks = kReserved;

  std::array<std::uint8_t, kIndexDescriptorSize> Bytes{};

  std::string Name() const;
  void SetName(const std::string& name);  // at most 30 characters kept
  std::uint16_t KeySize() const { return U16(kKeySize); }
  void SetKeySize(std::uint16_t v) { SetU16(kKeySize, v); }
  bool Descending() const { return Bytes[kDescending] != 0; }
  void SetDescending(bool v) { Bytes[kDescending] = v; }
  bool NoCase() const { return Bytes[kNoCase] != 0; }
  void SetNoCase(bool v) { Bytes[kNoCase] = v; }
  bool Unique() const { return Bytes[kUnique] != 0; }
  void SetUnique(bool v) { Bytes[kUnique] = v; }
  std::uint8_t Compression() const { return Bytes[kCompression]; }
  void SetCompression(std::uint8_t v) { Bytes[kCompression] = v; }
  std::uint8_t FieldCount() const { return Bytes[kFieldCount]; }
  void SetFieldCount(std::uint8_t v) { Bytes[kFieldCount] = v; }
  bool FieldDescending(int i) const { return Bytes[kFieldDescending + i] != 0; }
  void SetFieldDescending(int i, bool v) { Bytes[kFieldDescending + i] = v; }
  std::uint16_t FieldNumber(int i) const { return U16(kFieldNumbers + 2 * i); }
  void SetFieldNumber(int i, std::uint16_t v) { SetU16(kFieldNumbers + 2 * i, v); }
  std::int32_t RootPage() const { return I32(kRootPage); }
  void SetRootPage(std::int32_t v) { SetI32(kRootPage, v); }
  std::int32_t FreePage() const { return I32(kFreePage); }
  void SetFreePage(std::int32_t v) { SetI32(kFreePage, v); }
  bool RebuildMark() const { return Bytes[kRebuildMark] != 0; }
  void SetRebuildMark(bool v) { Bytes[kRebuildMark] = v; }
  bool DropMark() const { return Bytes[kDropMark] != 0; }
  std::int32_t DataRootPage() const { return I32(kDataRootPage); }
  void SetDataRootPage(std::int32_t v) { SetI32(kDataRootPage, v); }
  bool NoSubtreeCounts() const { return Bytes[kNoSubtreeCounts] != 0; }
  void SetNoSubtreeCounts(bool v) { Bytes[kNoSubtreeCounts] = v; }
  bool Temporary() const { return Bytes[kTemporary] != 0; }
  void SetTemporary(bool v) { Bytes[kTemporary] = v; }
  bool TextMarks() const { return Bytes[kTextMarks] != 0; }
  void SetTextMarks(bool v) { Bytes[kTextMarks] = v; }

 private:
  std::uint16_t U16(int at) const { return LoadLE16(Bytes.data() + at); }
  void SetU16(int at, std::uint16_t v) { StoreLE16(Bytes.data() + at, v); }
  std::int32_t I32(int at) const { return LoadLE32(Bytes.data() + at); }
  void SetI32(int at, std::int32_t v) { StoreLE32(Bytes.data() + at, v); }
};

// What the index file needs of the table that owns it.
class TIndexFileHost {
 public:
  virtual ~TIndexFileHost() = default;
  virtual std::string TableName() const = 0;
  virtual std::string DatabaseLocation() const = 0;
  virtual bool IsEncrypted() const = 0;
  // The table scrambler with the data pair, in place.
  virtual void ScrambleBlock(std::uint8_t* data, std::size_t count) = 0;
  virtual void UnscrambleBlock(std::uint8_t* data, std::size_t count) = 0;
  // Session settings.
  virtual std::int32_t IndexBufferSize() const = 0;
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  // Table state.
  virtual bool InTransaction() const = 0;
  virtual bool WrittenFlag() const = 0;
  virtual void SetWrittenFlag() = 0;
  // True with the field's name when a key field is a BLOB field.
  virtual bool IsBlobField(std::uint16_t fieldNumber, std::string& fieldName) const = 0;
  // A new unique name for the temporary index file in the private directory.
  virtual std::string MakeTemporaryIndexFileName() = 0;
};

class TIndexFile : public TFileHandler {
 public:
  explicit TIndexFile(TIndexFileHost& table);
  ~TIndexFile() override;

  void Open() override;
  void Close() override;
  void CreateFile() override;
  // Set by the table's verify and repair: Open then takes a header whose
  // page numbers, sizes or version would be refused, makes those values safe
  // in memory (not marked modified) and notes it in HeaderMendedAtOpen; a
  // header page cut short reads as zeros. The indexes are then rebuilt
  // from the records.
  bool OpenForRepair = false;
  bool HeaderMendedAtOpen() const { return MendedAtOpen; }
  // The text parameters' page link was out of range and dropped at open.
  bool TextParamsLinkMendedAtOpen() const { return TextParamsMendedAtOpen; }

  // Header.
  void ReadHeader();
  bool HeaderChanged();
  bool WriteHeader(bool force);
  void MarkHeaderModified();
  void Empty();
  bool HeaderModified() const { return Modified; }
  const std::uint8_t* HeaderImage() const { return Header.data(); }
  // The header as it stands on disk, marked as a commit under way (the held
  // header, whose next write clears the mark, may already name new pages).
  // False when the file holds no whole header yet.
  bool WriteCommitUnderWay();
  // A writer stopped between those writes (as the header was read).
  bool CommitStoppedUnderWay() const { return Header[idxhdr::kCommitUnderWay] != 0; }
  void ClearCommitUnderWay();
  bool HasDirtyPages() const;

  std::int32_t GetRecordCount() const;
  void SetRecordCount(std::int32_t n);
  void IncRecordCount();
  void DecRecordCount();
  std::int32_t GetChangeCount() const;
  int GetSecondaryIndexCount() const { return Header[idxhdr::kSecondaryCount]; }
  void SetSecondaryIndexCount(int n);
  bool GetInternalPrimaryIndex() const { return Header[idxhdr::kInternalPrimary] != 0; }
  void SetInternalPrimaryIndex(bool flag);

  // Keys held back by a run of appends: a cursor appending into an empty
  // table inside a transaction gathers its rows' keys and builds the trees
  // from them sorted, later. It leaves `finish` here, and every look at a
  // tree of the file (a root or data-root page number, a page) runs it first,
  // once, so nothing reads a tree that still lacks rows of the run; the
  // commit runs it before it writes. `drop` forgets the keys (a rollback).
  void HoldKeys(const void* owner, std::function<void()> finish, std::function<void()> drop);
  const void* HeldKeysOwner() const { return heldOwner_; }
  void FinishHeldKeys() const;
  void DropHeldKeys();
  // A finish that failed left trees without some rows of the run: the
  // transaction can only be rolled back (which clears this).
  bool HeldKeysFailed() const { return heldFailed_; }

  // Per-slot page numbers.
  std::int32_t RootPageNumber(int slot) const;
  void SetRootPage(int slot, std::int32_t n);
  std::int32_t DataRootPageNumber(int slot) const;
  void SetDataRootPage(int slot, std::int32_t n);
  std::int32_t FreePageNumber(int slot) const;
  void SetFreePageNumber(int slot, std::int32_t n);
  std::int32_t NextPageNumber(int slot) const;
  void SetNextPageNumber(int slot, std::int32_t n);
  std::int32_t GetPageCount() const;

  // Descriptors.
  TIndexDescriptor GetIndexDescriptor(int slot) const;
  std::array<std::uint8_t, 32> GetIndexFieldNumbers(int slot) const;
  bool IndexNameExists(const std::string& name) const;
  void SetIndexDescriptor(int slot, const TIndexDescriptor& definition);
  void UpdateIndexDescriptor(int slot, const std::string& name,
                             const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers);
  void SetPrimaryIndex(const TIndexDescriptor& definition);
  void AddIndexDescriptor(const TIndexDescriptor& definition);
  void DeleteIndexDescriptor(int slot, bool remove);
  void ClearIndexDescriptor(int slot);
  void DropTemporaryIndexes();
  bool IsTemporarySlot(int slot) const;
  // Whether any secondary slot holds a temporary index.
  bool HasTemporarySlot() const;
  // For verification and repair: the 120 bytes as given, and the version
  // byte; neither marks the header modified.
  void StoreRawDescriptor(int slot, const TIndexDescriptor& d) {
    CheckSlot(slot);
    StoreDescriptor(slot, d);
  }
  void SetVersionByte(std::uint8_t version) { Header[idxhdr::kVersion] = version; }

  // Locks; true when granted. Once: a single try, no wait.
  bool WriteLock(bool once = false);
  bool WriteUnlock();
  bool ReadLock(std::int32_t& r, bool once = false);
  bool ReadUnlock(std::int32_t r);

  // Page cache.
  bool GetPage(TIndexCursor& cursor, std::int32_t n, TPage*& page, bool startEmpty = false);
  void ReleasePage(TPage*& page) {
    if (!page) return;
    page->Unpin();
    page = nullptr;
  }
  // Page n of the cursor's slot as the disk holds it, unscrambled, into
  // image (kIndexPageSize bytes), not cached: a walk that reads a leaf once
  // pays neither for loading a page object nor for what that page would
  // push out of the cache. Nothing in the image is checked. kCached: the
  // cache holds the page (it may be newer than the disk) or the read came
  // short, and GetPage is the road; kChanged: another process changed the
  // table since the cursor looked (start over). With inRun, a page that a
  // read run holds as it stands on disk is not copied: *inRun points at it
  // there, good until the next page read of this file, or else at image.
  enum class TImageRead { kRead, kCached, kChanged };
  TImageRead ReadUncachedImage(TIndexCursor& cursor, std::int32_t n, std::uint8_t* image,
                               const std::uint8_t** inRun = nullptr);
  void NewPage(TIndexCursor& cursor, TPage*& page);
  void FreePage(TIndexCursor& cursor, TPage& page);
  bool GetRootPage(TIndexCursor& cursor, TPage*& page, bool& retry);
  bool GetDataRootPage(TIndexCursor& cursor, TPage*& page, bool& retry);
  bool WriteDirtyPages(bool temporary);
  void DiscardPages(bool temporary);
  void TrimPageCache();
  // A run over a whole index (verification, repair) keeps at least `pages`
  // pages of the slot cached, until the next TrimPageCache.
  void ReservePageList(int slot, std::size_t pages);
  int CachedPageCount(int slot) const;
  int PageListCapacity(int slot) const;

  // For pages and the B-tree code.
  void ScramblePage(std::uint8_t* image);
  void UnscramblePage(std::uint8_t* image);
  [[noreturn]] void RaiseError(TErrorCode code) const;
  TIndexFileHost& Table() { return Host; }
  TPageIndexInfo SlotInfo(int slot) const;
  // A link to a page of the slot: 1 up to below the next page number.
  bool ValidPageLink(int slot, std::int64_t n) const;
  TFileHandler* TemporaryFile() { return TempFile.get(); }
  std::int64_t PageWrites() const { return WriteCount; }

 private:
  mutable const void* heldOwner_ = nullptr;
  mutable std::function<void()> heldFinish_;
  mutable std::function<void()> heldDrop_;
  mutable bool heldFailed_ = false;
  bool MendedAtOpen = false;
  bool TextParamsMendedAtOpen = false;
  struct TSlotCache {
    // By page number. The cache owns these objects: they come from and go
    // back to the pool (ReleaseToPool).
    TPageTable Pages;
    std::size_t Capacity = 2;
    TPage* Head = nullptr;  // most recent
    TPage* Tail = nullptr;  // least recent
  };

  std::uint8_t* DescriptorBytes(int slot) { return Header.data() + idxhdr::kDescriptors + slot * kIndexDescriptorSize; }
  const std::uint8_t* DescriptorBytes(int slot) const {
    return Header.data() + idxhdr::kDescriptors + slot * kIndexDescriptorSize;
  }
  TIndexDescriptor Descriptor(int slot) const;
  void StoreDescriptor(int slot, const TIndexDescriptor& d);
  void CheckSlot(int slot) const;
  void CheckHeaderImage();
  void MendHeaderImage();
  void ReadHeaderImage(std::uint8_t* image, bool allowShort = false);
  std::size_t DefaultCapacity() const;
  // Each slot's list capacity from the settings and the open mode.
  void ResetCapacities();
  void CreateTemporaryFile();
  TFileHandler& FileOf(int slot);
  static TPhysicalFile* DiskFileOf(TFileHandler& file);
  std::int64_t ReadAt(TFileHandler& file, std::uint8_t* buffer, std::int64_t count, std::int64_t offset);
  void WriteAt(TFileHandler& file, const std::uint8_t* buffer, std::int64_t count, std::int64_t offset);
  [[noreturn]] void RaiseIndexError(TErrorCode code, const std::string& index,
                                    const std::string& field = {}) const;
  void CheckNewDefinition(const TIndexDescriptor& d, const std::string& indexName) const;

  // Cache internals.
  bool IsFreePage(int slot, const TPage& page, bool cached) const;
  TPage* FindRecentPage(int slot, std::int32_t n);
  TPage* FindCachedPage(int slot, std::int32_t n) const;
  TPage* ObtainPageObject(int slot, std::int32_t n, bool fullLoad);
  // victim: LeastRecentFree as the caller found it.
  TPage* RecyclePage(int slot, std::int32_t n, TPage* victim);
  TPage* ReadPage(TIndexCursor& cursor, int slot, std::int32_t n, bool startEmpty);
  // Raises the index corruption error for a page just read that contradicts
  // itself or the header; cached pages were checked when they were read.
  // orderKnown: the page's image was found in key order before (see
  // orderedPages_), so its keys are not compared again.
  void CheckReadPage(TIndexCursor& cursor, int slot, const TPage& page, bool orderKnown = false) const;
  // Page n's image from the file: one read, or, when the reads of the file
  // go on page after page (a walk along leaves), from a run read at once;
  // with inRun, as ReadUncachedImage tells.
  std::int64_t ReadPageImage(TFileHandler& file, int slot, std::int32_t n, std::uint8_t* image,
                             const std::uint8_t** inRun = nullptr);
  void DropReadRun() { readRun_.Count = 0; }
  bool KnownOrdered(std::int32_t n) const {
    const std::size_t word = std::size_t(n) / 64;
    return word < orderedPages_.size() && (orderedPages_[word] >> (std::size_t(n) % 64) & 1) != 0;
  }
  void MarkOrdered(std::int32_t n);
  // Pages first .. first + count - 1 of the file itself.
  void ForgetOrdered(std::int64_t first, std::int64_t count);
  bool EvictPage(int slot);
  void DropCachedPage(int slot, std::int32_t n);
  void DiscardSlot(int slot);
  void ReleaseToPool(TPage* page);
  void PushRecent(int slot, TPage* page);
  void TouchPage(int slot, TPage* page);
  void UnlinkRecent(int slot, TPage* page);
  TPage* LeastRecentFree(int slot) const;
  std::unique_ptr<TPage> TakeFromList(int slot, TPage* page);

  TIndexFileHost& Host;
  std::array<std::uint8_t, kIndexPageSize> Header{};
  bool Modified = false;
  std::vector<std::uint8_t> WriteBuffer;
  TPageStack Pool;
  std::array<TSlotCache, kIndexSlotCount> Caches;
  std::unique_ptr<TFileHandler> TempFile;
  std::int32_t TempNextPage = 1;
  std::int64_t WriteCount = 0;
  // The pages read ahead with the last page read in order: raw images as
  // the disk held them, valid until this process writes a page or its
  // caches are discarded (as a cached page would go).
  struct TReadRun {
    const TFileHandler* File = nullptr;
    std::int32_t First = 0;
    std::int32_t Count = 0;
    const TFileHandler* LastFile = nullptr;
    std::int32_t Last = 0;  // the last page read from the file
    std::vector<std::uint8_t> Bytes;
  } readRun_;
  // The pages of the file itself (not the temporary indexes') whose image,
  // read from disk, had its keys in order, a bit each by page number. A page
  // evicted and read again is not compared key by key again while its image
  // cannot have changed: its bit goes when this process writes the page and
  // all go when the caches are discarded (as after another process's
  // commit), the same span a cached page or the read run is trusted for.
  std::vector<std::uint64_t> orderedPages_;
};

// Holds one fetched page and releases it when leaving the scope.
class TPageRef {
 public:
  explicit TPageRef(TIndexFile& file) : File(file) {}
  ~TPageRef() { File.ReleasePage(Page); }
  TPageRef(const TPageRef&) = delete;
  TPageRef& operator=(const TPageRef&) = delete;
  TPage* operator->() const { return Page; }
  TPage& operator*() const { return *Page; }
  TPage*& Out() { return Page; }
  TPage* Get() const { return Page; }
  void Release() { File.ReleasePage(Page); }

 private:
  TIndexFile& File;
  TPage* Page = nullptr;
};

}  // namespace ldb

// The data file (.DAT) of one open table: a 127-byte header, one 768-byte
// field descriptor per field, then records of one fixed size numbered from 1.
//
// Layout (little-endian): record n starts at 127 + 768 * fields +
// (n - 1) * record size; its bytes 0-8 are the deleted flag, its own number
// (or, deleted, the next free record) and the record ID; the fields follow at
// their record offsets, each a null byte and its stored bytes. The 768-byte
// descriptor is also how table definitions pass between the engine's layers.
//
// Invariants:
//   - Every value taken from the header or a descriptor is checked before it
//     sizes a buffer, divides or addresses the file: a record size below 9 or
//     a next record number below 1 refuse record access with the header
//     corruption error; lengths of short strings are capped at their field.
//   - The header image is the file's image (description and password stay
//     scrambled in it for an encrypted table); byte 111 is the in-memory
//     header-modified flag. Descriptors are held unscrambled.
//   - File offsets are computed in 64 bits.
//   - Records are reached only through GetRecord/NewRecord, which give one
//     use, and ReleaseRecord; the cache itself is record_cache.h.
// The table implements TDataFileHost (data_callbacks.h).
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "engine/services/field_types.h"
#include "engine/files/cached_file.h"
#include "engine/files/data_callbacks.h"
#include "engine/files/live_records.h"
#include "engine/services/engine_errors.h"
#include "engine/files/record_cache.h"

namespace ldb {

inline constexpr std::int64_t kDataHeaderSize = 127;
inline constexpr std::int64_t kFieldDescriptorSize = 768;
// What an open reads from the start of the file in its first call: the
// header and the descriptors of up to five fields, one page.
inline constexpr std::int64_t kOpenReadBytes = 4096;
inline constexpr std::uint8_t kDataTableVersion = 5;
inline constexpr int kMaxFieldCount = 1024;
inline constexpr int kMaxBlobFieldCount = 128;
inline constexpr std::int64_t kMaxRecordSize = 65535;
inline constexpr std::int32_t kRecordPrefixSize = 9;
inline constexpr std::int64_t kMaxRecordCount = 200000000;
inline constexpr std::int64_t kMaxDataFileBytes = 4000000000;
inline constexpr std::int32_t kDefaultBlobBlockSize = 512;
// Written as the engine version, 3.3000 as a four-place fixed-point number.
inline constexpr std::int64_t kEngineVersionStamp = 33000;
// Date-time numbers are stored as this much less than the days since 1899-12-30.
inline constexpr double kLastUpdateBias = 693594.0;
inline constexpr std::int64_t kReadAheadBytes = 8192;
// Records of a file up to this size are kept whole once read, when copied.
inline constexpr std::int64_t kWholeFileBytes = 1 << 20;

// Lock bytes, far beyond any record.
inline constexpr std::int64_t kRecordLockBase = 0xFFFFFFFE;  // record n at base - n
inline constexpr std::int64_t kTableLockOffset = 0xF4143DFD;
inline constexpr std::int64_t kTableLockLength = 200000001;
inline constexpr std::int64_t kSemaphoreOffset = 0xFFFFFFFF;

// Header offsets.
namespace dathdr {
inline constexpr int kChangeCounter = 0;
inline constexpr int kBlobBlockSize = 4;
inline constexpr int kVersion = 8;
inline constexpr int kFreeListHead = 9;
inline constexpr int kNextRecord = 13;
inline constexpr int kLastRecordId = 17;
inline constexpr int kRecordSize = 21;
inline constexpr int kFieldCount = 23;
inline constexpr int kBlobFieldCount = 25;
inline constexpr int kLastUpdate = 27;
inline constexpr int kDescription = 35;  // str[50]
inline constexpr int kEncrypted = 86;
inline constexpr int kPassword = 87;     // str[15]
inline constexpr int kLanguageId = 103;
inline constexpr int kSortId = 105;
inline constexpr int kUserMajor = 107;
inline constexpr int kUserMinor = 109;
inline constexpr int kModifiedFlag = 111;
inline constexpr int kLastBlobStamp = 112;
inline constexpr int kEngineVersion = 116;
inline constexpr int kReserved = 124;
}  // namespace dathdr

inline constexpr int kDescriptionLength = 50;
inline constexpr int kPasswordLength = 15;

// One 768-byte field descriptor.
class TFieldDescriptor {
 public:
  static constexpr int kNumber = 0;          // u16
  static constexpr int kName = 2;            // str[30]
  static constexpr int kDescription = 33;    // str[50]
  static constexpr int kType = 84;
  static constexpr int kSubtype = 85;
  static constexpr int kDeclaredSize = 86;
  static constexpr int kDeclaredDecimals = 87;
  static constexpr int kStoredSize = 88;
  static constexpr int kStoredDecimals = 89;
  static constexpr int kOffset = 90;         // u16
  static constexpr int kRequired = 92;
  static constexpr int kCharCase = 93;
  static constexpr int kMinimum = 94;        // str[50]
  static constexpr int kMaximum = 145;       // str[50]
  static constexpr int kDefault = 196;       // str[50]
  static constexpr int kNotStored = 247;
  static constexpr int kExpressionLink = 248;
  static constexpr int kColumnFlag = 252;
  static constexpr int kSortDescending = 253;
  static constexpr int kOrigin = 254;        // str[100]
  static constexpr int kOriginField = 355;   // i16
  static constexpr int kFoundPosition = 357; // u16
  static constexpr int kOriginDatabase = 359;  // str[100]
  static constexpr int kReserved = 460;

  static constexpr int kNameLength = 30;
  static constexpr int kTextLength = 50;
  static constexpr int kOriginLength = 100;

  std::array<std::uint8_t, kFieldDescriptorSize> Bytes{};

  std::uint16_t Number() const { return U16(kNumber); }
  void SetNumber(std::uint16_t n) { SetU16(kNumber, n); }
  std::string Name() const { return ShortString(kName, kNameLength); }
  void SetName(const std::string& s) { SetShortString(kName, kNameLength, s); }
  std::string Description() const { return ShortString(kDescription, kTextLength); }
  void SetDescription(const std::string& s) { SetShortString(kDescription, kTextLength, s); }
  std::uint8_t Type() const { return Bytes[kType]; }
  void SetType(std::uint8_t t) { Bytes[kType] = t; }
  std::uint8_t Subtype() const { return Bytes[kSubtype]; }
  void SetSubtype(std::uint8_t t) { Bytes[kSubtype] = t; }
  std::uint8_t DeclaredSize() const { return Bytes[kDeclaredSize]; }
  void SetDeclaredSize(std::uint8_t n) { Bytes[kDeclaredSize] = n; }
  std::uint8_t DeclaredDecimals() const { return Bytes[kDeclaredDecimals]; }
  void SetDeclaredDecimals(std::uint8_t n) { Bytes[kDeclaredDecimals] = n; }
  std::uint8_t StoredSize() const { return Bytes[kStoredSize]; }
  void SetStoredSize(std::uint8_t n) { Bytes[kStoredSize] = n; }
  std::uint8_t StoredDecimals() const { return Bytes[kStoredDecimals]; }
  void SetStoredDecimals(std::uint8_t n) { Bytes[kStoredDecimals] = n; }
  std::uint16_t Offset() const { return U16(kOffset); }
  void SetOffset(std::uint16_t n) { SetU16(kOffset, n); }
  bool Required() const { return Bytes[kRequired] != 0; }
  void SetRequired(bool b) { Bytes[kRequired] = b ? 1 : 0; }
  std::uint8_t CharCase() const { return Bytes[kCharCase]; }
  void SetCharCase(std::uint8_t c) { Bytes[kCharCase] = c; }
  std::string Minimum() const { return ShortString(kMinimum, kTextLength); }
  void SetMinimum(const std::string& s) { SetShortString(kMinimum, kTextLength, s); }
  std::string Maximum() const { return ShortString(kMaximum, kTextLength); }
  void SetMaximum(const std::string& s) { SetShortString(kMaximum, kTextLength, s); }
  std::string Default() const { return ShortString(kDefault, kTextLength); }
  void SetDefault(const std::string& s) { SetShortString(kDefault, kTextLength, s); }
  bool NotStored() const { return Bytes[kNotStored] != 0; }
  void SetNotStored(bool b) { Bytes[kNotStored] = b ? 1 : 0; }
  // A working column of an SQL result (an average's count): the result
  // keeps it, but it is no column the statement asked for.
  bool Hidden() const { return Bytes[kColumnFlag] != 0; }
  void SetHidden(bool b) { Bytes[kColumnFlag] = b ? 1 : 0; }
  bool SortDescending() const { return Bytes[kSortDescending] != 0; }
  void SetSortDescending(bool b) { Bytes[kSortDescending] = b ? 1 : 0; }
  std::string Origin() const { return ShortString(kOrigin, kOriginLength); }
  void SetOrigin(const std::string& s) { SetShortString(kOrigin, kOriginLength, s); }
  std::uint16_t FoundPosition() const { return U16(kFoundPosition); }
  void SetFoundPosition(std::uint16_t n) { SetU16(kFoundPosition, n); }

  bool IsAutoInc() const { return Type() == kFieldInteger && Subtype() == kSubtypeAutoInc; }
  bool IsBlob() const { return Type() == kFieldBlob; }
  // Bytes the field takes in the record: 0 for auto-increment and
  // not-stored fields, else its null byte and stored size.
  std::int64_t RecordBytes() const;
  // True when the null byte and the value lie inside a record of that size.
  bool FitsRecord(std::int64_t recordSize) const;

  // A short string at `at` of at most `capacity` characters; a length byte
  // beyond the capacity reads as the capacity.
  std::string ShortString(int at, int capacity) const;
  // Stores at most `capacity` characters, zero-filling the rest.
  void SetShortString(int at, int capacity, const std::string& s);

 private:
  std::uint16_t U16(int at) const { return LoadLE16(Bytes.data() + at); }
  void SetU16(int at, std::uint16_t v) { StoreLE16(Bytes.data() + at, v); }
};

// Sets stored size, stored decimals and record offsets of a definition (an
// auto-increment field at 5, every other stored field after the ones before
// it) and returns the record size; not checked against the limit.
std::int64_t LayoutFields(std::vector<TFieldDescriptor>& fields);

// Local date and time as a date-time number (days since 1899-12-30).
double CurrentDateTime();

// The header routines (read, write, change detection) and the cache's disk
// side come from TCachedTableFile (cached_file.h).
class TDataFile : public TCachedTableFile {
 public:
  explicit TDataFile(TDataFileHost& table);
  ~TDataFile() override;

  void Open() override;
  void Close() override;
  // A write of nothing cuts the file: records may go with it.
  std::int64_t Write(const void* buffer, std::int64_t count) override;

  // ---- header -----------------------------------------------------------------
  void CopyHeader(std::uint8_t* out) const;

  // From `read` when the readBytes read with the header hold them all.
  void ReadFieldDescriptors(const std::uint8_t* read = nullptr, std::int64_t readBytes = 0);
  bool WriteFieldDescriptors();
  // Raises the header corruption error for a descriptor whose value would
  // not lie inside the record or whose size does not match its type.
  void CheckFieldLayout() const;
  // Set by the table's verify and repair, which must open a file whose
  // descriptors are damaged to report and mend them; nothing else may read
  // fields through the descriptors until the repair has run.
  bool OpenForRepair = false;
  // At such an open a field count that disagrees with the descriptors
  // stored after the header is taken from the descriptors (in memory, not
  // marked modified); the count the header held is kept here, -1 when none
  // was mended.
  std::int32_t FieldCountOnDisk() const { return FieldCountOnDisk_; }
  void SetFieldCount(std::uint16_t n);
  bool DescriptorsModified() const { return DescriptorsModified_; }
  void MarkDescriptorsModified() { DescriptorsModified_ = true; }
  // A repair that cannot go on leaves the descriptors on disk as they are.
  void ForgetDescriptorChanges() { DescriptorsModified_ = false; }

  void InitHeader(std::uint16_t languageId, std::uint16_t sortId,
                  const std::vector<TFieldDescriptor>& descriptors, std::uint32_t blobBlockSize,
                  const std::string& description, const std::string& password, bool encrypted,
                  std::uint16_t userMinorVersion, std::uint16_t userMajorVersion);
  void Empty();
  // A header image and descriptors that a database server sent for a table
  // of a remote session: checked like a file's (field count against the
  // descriptors, record size against the layout) before anything is taken.
  void LoadRemoteHeader(const std::uint8_t* image, std::vector<TFieldDescriptor> descriptors);

  std::uint16_t GetFieldCount() const { return U16(dathdr::kFieldCount); }
  std::uint16_t GetBlobFieldCount() const { return U16(dathdr::kBlobFieldCount); }
  std::int32_t GetLastRecordID() const { return I32(dathdr::kLastRecordId); }
  std::uint16_t GetRecordSize() const { return U16(dathdr::kRecordSize); }
  std::uint16_t GetLocaleId() const { return U16(dathdr::kLanguageId); }
  std::uint16_t GetSortOrderId() const { return U16(dathdr::kSortId); }
  std::uint16_t GetUserMajorVersion() const { return U16(dathdr::kUserMajor); }
  std::uint16_t GetUserMinorVersion() const { return U16(dathdr::kUserMinor); }
  std::uint8_t GetTableVersion() const { return Header[dathdr::kVersion]; }
  bool IsEncrypted() const { return Header[dathdr::kEncrypted] == 1; }
  std::uint32_t GetBlobBlockSize() const;
  // Negative for a damaged header (next record number below 1); saturates
  // instead of wrapping at the lowest 32-bit value.
  std::int32_t GetPhysicalRecordCount() const {
    return std::int32_t(std::max<std::int64_t>(std::int64_t(GetNextRecordNumber()) - 1, INT32_MIN));
  }
  std::int32_t GetNextRecordNumber() const { return I32(dathdr::kNextRecord); }
  std::int32_t GetFreeListHead() const { return I32(dathdr::kFreeListHead); }
  std::int32_t GetLastBlobStamp() const { return I32(dathdr::kLastBlobStamp); }
  double GetLastUpdate() const;
  std::string GetDescription() const;
  std::string GetPassword() const;

  std::int32_t NextRecordID();
  void SetLastRecordID(std::int32_t id);
  std::int32_t NextChangeStamp();
  // Repair raises the counter to the highest stamp a live value carries, so
  // no new value is given a stamp already in use.
  void SetLastBlobStamp(std::int32_t stamp);
  // Before the records of a flush that gave new BLOB values their stamps:
  // the header as it stands on disk, with the stamp counter raised to the
  // held one, so a writer stopped before its own header write leaves no
  // record whose stamp the file has not counted. Nothing when the file
  // already counts it.
  void WriteBlobStampAhead();
  void SetTableInfo(const std::string& password, const std::string& description,
                    std::uint16_t userMajor, std::uint16_t userMinor, std::int32_t lastRecordId);
  // For the header check and repair: plain header stores, header modified.
  void SetNextRecordNumber(std::int32_t n);
  void SetRecordSize(std::uint16_t n);
  void SetBlobFieldCount(std::uint16_t n);
  void SetBlobBlockSize(std::uint32_t n);
  void SetTableVersion(std::uint8_t v);
  void SetLocale(std::uint16_t languageId, std::uint16_t sortId);

  // ---- descriptors ------------------------------------------------------------
  // Position is 1-based. False (output untouched) when absent.
  bool GetFieldDescriptor(int position, TFieldDescriptor& out) const;
  // The descriptor at position (1-based) as held, null outside the fields;
  // valid until the descriptors are read or changed again.
  const TFieldDescriptor* FieldDescriptorAt(int position) const {
    return position >= 1 && std::size_t(position) <= Fields.size() ? &Fields[std::size_t(position) - 1] : nullptr;
  }
  bool FindFieldDescriptor(std::uint16_t fieldNumber, TFieldDescriptor& out) const;
  bool FindFieldDescriptorByName(const std::string& name, TFieldDescriptor& out) const;
  int FieldNumberByName(const std::string& name) const;
  void UpdateFieldDescriptor(int position, const TFieldDescriptor& descriptor);
  const std::vector<TFieldDescriptor>& Descriptors() const { return Fields; }
  std::vector<TFieldDescriptor>& MutableDescriptors() { return Fields; }

  // ---- lock bytes (one attempt each, except the semaphore) --------------------
  bool LockRecordByte(std::int32_t n);
  bool UnlockRecordByte(std::int32_t n);
  bool LockTableRange();
  bool UnlockTableRange();
  bool LockSemaphore();
  // One try, no retry: for a caller that bounds its own wait.
  bool TryLockSemaphore();
  bool UnlockSemaphore();

  // ---- records and cache (record_cache.cpp) -----------------------------------
  // Physical record n with one use. False, with no record, when the cursor
  // found changes by another process and the caller must repeat its operation.
  bool GetRecord(TFileCursor* cursor, std::int32_t n, bool readAhead, bool countByCursor,
                 bool forward, TRecord*& record);
  void ReleaseRecord(TRecord*& record);
  // A copy of physical record n (at most size bytes; copied says how many),
  // as GetRecord would give it, without holding it. Records read ahead stay
  // in kept runs (cached_file.h) rather than each taking a cache entry, and
  // a read far from the record copied before reads no more than that record.
  bool CopyRecord(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward, std::uint8_t* out,
                  std::size_t size, std::size_t& copied) {
    if (readAhead && CopyWalkedRecord(n, out, size, copied)) return true;
    return CopyRecordFully(cursor, n, readAhead, forward, out, size, copied);
  }
  // Record n is about to be copied: its memory is asked for ahead
  // (PrefetchUnit); nothing is read or checked.
  void PrefetchRecord(std::int32_t n) const { PrefetchUnit(n); }
  // CopyRecord with read-ahead when the walk's window holds record n (and
  // the cache does not); false, with nothing done, otherwise.
  bool CopyWalkedRecord(std::int32_t n, std::uint8_t* out, std::size_t size, std::size_t& copied) {
    const std::uint8_t* image = WalkedRecord(n);
    if (!image) return false;
    CopyPeeked(n, image, out, size, copied);
    return true;
  }
  // The image of physical record n where it lies (a cached record, a kept
  // run, a block of a file kept whole, the mapping), found with the reads and
  // change checks of CopyRecord, so that a test may read it before anything
  // is copied. It has the record's full size; its deleted flag and fields
  // read as a copy's, but its bytes 1-4 may hold what the disk holds rather
  // than the record's number. Valid until the file is next asked for a
  // record. False as CopyRecord.
  bool PeekRecord(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward, const std::uint8_t*& image) {
    if ((image = readAhead ? WalkedRecord(n) : nullptr)) return true;
    return PeekRecordFully(cursor, n, readAhead, forward, image);
  }
  // PeekRecord with read-ahead for a scan of records n..last: n's image
  // where it lies in the walk's window, and in `count` the records from n
  // on that lie side by side with it there, each `stride` bytes after the
  // one before. Their images read as PeekRecord's until the file is next
  // asked for a record, except where RecordCached says the cache holds one
  // (a change of this process): PeekRecord's road gives that one. Null
  // (count 0) where that road must be taken for n.
  const std::uint8_t* PeekWalkedRun(std::int32_t n, std::int32_t last, std::int32_t& count, std::int64_t& stride) {
    count = 0;
    const std::uint8_t* image = WalkedRecord(n);
    if (!image) return nullptr;
    const std::int32_t end = std::min({last, WindowLastFrom(n, stride), GetNextRecordNumber() - 1});
    count = end > n ? end - n + 1 : 1;
    LastCopied_ = n + count - 1;
    return image;
  }
  bool RecordCached(std::int32_t n) const { return Cache.Find(n) != nullptr; }
  // What CopyRecord gives, from the image PeekRecord just gave for n.
  void CopyPeeked(std::int32_t n, const std::uint8_t* image, std::uint8_t* out, std::size_t size,
                  std::size_t& copied) const {
    copied = std::min(size, std::size_t(GetRecordSize()));
    // As DecodeRecordImage has it, the first byte read from the image rather
    // than from the bytes just written.
    const bool numbered = PeekedRaw_ && image[0] == 0;
    std::memcpy(out, image, copied);
    if (numbered && copied >= 5) StoreLE32(out + 1, n);
  }
  // Copies of the physical records `numbers` (ascending, each in the file)
  // into out + i * stride, `size` bytes each, as CopyRecord gives them, for
  // one caller that takes them all (a delete of many rows): what the cache
  // or a kept run holds comes from there, the rest is read in runs of
  // numbers close together, one call a run, and kept nowhere. A record not
  // in the file is the corruption error. False as CopyRecord.
  bool CopyRecordSet(TFileCursor* cursor, std::span<const std::int32_t> numbers, std::uint8_t* out,
                     std::size_t stride, std::size_t size);
  // Record n with one use, for a caller that holds its lock and copied it
  // (`image`, `size` bytes as CopyRecord gave them) with no change of the
  // file since: the cached record when there is one, else an entry made
  // from the copy, with nothing read.
  TRecord* HoldCopiedRecord(std::int32_t n, const std::uint8_t* image, std::size_t size);
  // FreeRecord for each of the records `numbers` in turn, one call for a
  // run of them, each held locked by the caller and copied (CopyRecordSet)
  // with no change of the file since: record i's field bytes become those
  // of images + i * stride (its first `stride` bytes at most), and it goes
  // to the head of the free list, its cache entry (made from that image
  // when there is none) left dirty and unheld. `freed` counts those done
  // from the front, also when one raises.
  void FreeCopiedRecords(std::span<const std::int32_t> numbers, const std::uint8_t* images, std::size_t stride,
                         std::size_t& freed);
  // The record for a new row, with one use: a deleted one from the free list
  // or an appended one. The caller initialises it.
  TRecord* NewRecord(TFileCursor* cursor);
  void FreeRecord(TRecord& record);
  std::int32_t GetFreeRecordNumber() const;
  void SetFreeListHead(std::int32_t n);
  bool WriteDirtyRecords();
  void DiscardRecords();
  void TrimRecordCache();
  std::unique_ptr<TRecord> AllocRecordObject();
  void FreeRecordObject(std::unique_ptr<TRecord> record);

  std::size_t CachedRecordCount() const { return Cache.Count(); }
  std::size_t RecordCacheCapacity() const { return Cache.Capacity(); }
  std::int32_t RecordsPerRead() const { return RecordsPerRead_; }
  const TEntryCache& RecordCache() const { return Cache; }
  std::size_t RecordsInUse() const { return Cache.InUseCount(); }
  std::int64_t RecordOffset(std::int32_t n) const;
  std::int64_t FirstRecordOffset() const;

  std::int64_t RecordWrites() const { return UnitWrites(); }

  // The live records as a cursor of this table last worked them out, for
  // the next one to copy (live_records.h).
  TLiveRecords& LiveRecords() { return LiveRecords_; }

 private:
  // TCacheClient
  std::unique_ptr<TCacheEntry> CreateEntry() override;
  void CreateEntries(std::size_t count, std::vector<std::unique_ptr<TCacheEntry>>& out) override;
  void ResetEntry(TCacheEntry& entry) override;
  [[noreturn]] void RaiseCacheCorrupt() override { RaiseError(LDB_FILECORRUPT); }
  // TCachedTableFile
  std::int64_t UnitOffset(std::int32_t n) const override { return RecordOffset(n); }
  std::int64_t UnitSize() const override { return GetRecordSize(); }
  void StampHeader() override;
  void CheckChangedHeader(const std::vector<std::uint8_t>& image) const override;
  void TookHeader() override { LiveRecords_.Forget(); }

  std::string HeaderText(int at, int capacity) const;
  void SetHeaderText(int at, int capacity, const std::string& text, bool scramble);
  void SetCacheSize();
  std::size_t CacheTarget() const;
  void RequireRecordLayout() const;
  // A walk's record n as it lies in the window of its walk (cached_file.h),
  // unless the cache holds it (this process's change): the image, as
  // PeekRecord gives it, or null when the full road must be taken.
  const std::uint8_t* WalkedRecord(std::int32_t n) {
    const std::uint8_t* image = WindowImage(n);
    if (!image || n >= GetNextRecordNumber() || Cache.Lookup(n)) return nullptr;
    LastCopied_ = n;
    PeekedRaw_ = true;
    return image;
  }
  bool CopyRecordFully(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward, std::uint8_t* out,
                       std::size_t size, std::size_t& copied);
  bool PeekRecordFully(TFileCursor* cursor, std::int32_t n, bool readAhead, bool forward,
                       const std::uint8_t*& image);
  void ReadRecordBlock(std::int32_t n, std::int32_t count, bool forward, bool strided);
  // Records to read from n with read-ahead (at least 1, inside the file).
  std::int32_t ReadAheadCount(TFileCursor* cursor, std::int32_t n, bool countByCursor, bool forward, bool& strided);

  void MendFieldCount();

  std::vector<TFieldDescriptor> Fields;
  bool DescriptorsModified_ = false;
  std::int32_t FieldCountOnDisk_ = -1;
  std::int32_t RecordsPerRead_ = 1;
  // Last record of the latest run read from disk: a miss a little past it
  // means a reader walks forward in strides (an index whose entries skip a
  // few records), which a whole run serves better than one record at a time.
  std::int32_t LastRunEnd_ = 0;
  std::int32_t LastCopied_ = 0;
  // The records a walk takes from the file's copy before it looks for
  // changes again (cached_file.h, WalkedImage).
  std::int32_t WalkWindowFirst_ = 1;
  std::int32_t WalkWindowLast_ = 0;
  std::vector<std::uint8_t> ImageScratch;
  // Whether the image PeekRecord gave last is the disk's, not yet numbered.
  bool PeekedRaw_ = false;
  TLiveRecords LiveRecords_;
};

// Holds one fetched record and releases it when leaving the scope.
class TRecordRef {
 public:
  explicit TRecordRef(TDataFile& file) : File(file) {}
  ~TRecordRef() { File.ReleaseRecord(Record); }
  TRecordRef(const TRecordRef&) = delete;
  TRecordRef& operator=(const TRecordRef&) = delete;
  TRecord* operator->() const { return Record; }
  TRecord& operator*() const { return *Record; }
  TRecord*& Out() { return Record; }
  TRecord* Get() const { return Record; }
  void Reset(TRecord* record) {
    File.ReleaseRecord(Record);
    Record = record;
  }

 private:
  TDataFile& File;
  TRecord* Record = nullptr;
};

}  // namespace ldb

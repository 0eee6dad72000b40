/*
 * Keeps the data file of a table: a header image held in memory, the field descriptors that follow
 * it, and then the records, cached by the base class. Opening reads header and descriptors, in one
 * call where they fit, refuses a layout that records could not be read through, and sizes the
 * cache last because that needs the record size. Setters change the image or the descriptor list
 * in memory and mark it modified; WriteHeader and WriteFieldDescriptors bring the two to disk
 * separately. Code that cuts the file or moves the next record number also makes LiveRecords_
 * forget what it holds.
 */
#include "engine/files/data_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/text.h"
#include "engine/services/compression.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/text_routines.h"
#include "platform/os/system.h"

namespace ldb {

// ---- field descriptors ----------------------------------------------------------

std::string TFieldDescriptor::ShortString(int at, int capacity) const {
  return LoadShortString(Bytes.data() + at, capacity);
}

void TFieldDescriptor::SetShortString(int at, int capacity, const std::string& s) {
  StoreShortString(Bytes.data() + at, capacity, s);
}

// A stored value takes one byte more than its stored size. An autoinc field adds nothing, because
// its value lies inside the record prefix that each record has anyway.
std::int64_t TFieldDescriptor::RecordBytes() const {
  if (IsAutoInc() || NotStored()) return 0;
  return std::int64_t(StoredSize()) + 1;
}

bool TFieldDescriptor::FitsRecord(std::int64_t recordSize) const {
  if (IsAutoInc()) return recordSize >= kRecordPrefixSize;
  if (NotStored()) return false;  // it has no bytes in a record
  // Summed in 64 bits, so that a damaged offset near 65535 cannot wrap round and seem to fit. A
  // field at offset 14 with stored size 10 ends at 25 and needs a record of at least 25 bytes.
  return Offset() >= kRecordPrefixSize && std::int64_t(Offset()) + RecordBytes() <= recordSize;
}

// Places the fields one after another behind the record prefix and returns the record size. With a
// prefix of 9 bytes and stored sizes 4 and 10, the first field lies at 9 and takes 5 bytes, the
// second lies at 14 and takes 11, and the record is 25 bytes.
std::int64_t LayoutFields(std::vector<TFieldDescriptor>& fields) {
  std::int64_t offset = kRecordPrefixSize;
  for (TFieldDescriptor& field : fields) {
    field.SetStoredSize(FieldPhysicalSize(field.Type(), field.DeclaredSize()));
    field.SetStoredDecimals(field.DeclaredDecimals());
    if (field.IsAutoInc()) {
      // Offset 5 lies within the record prefix, so the running offset does not move and the next
      // field takes the place this one would have had.
      field.SetOffset(5);
      continue;
    }
    // The clamp only keeps the 16-bit offset from wrapping. The running total stays unclamped, so
    // InitHeader still compares the real size with the record limit.
    field.SetOffset(std::uint16_t(std::min<std::int64_t>(offset, 0xFFFF)));
    offset += field.RecordBytes();
  }
  return offset;
}

// Local time as a day number plus the fraction of the day gone by: 18:00 is 64800 seconds, which
// adds 0.75.
double CurrentDateTime() {
  const plat::LocalDateTime local = plat::LocalNow();
  const std::int32_t day = DayNumberFromCivil(local.year, local.month, local.day);
  const double secondOfDay = local.hour * 3600.0 + local.minute * 60.0 + local.second +
                             double(local.millisecond) / 1000.0;
  return double(day) + secondOfDay / 86400.0;
}

// ---- construction -----------------------------------------------------------------

TDataFile::TDataFile(TDataFileHost& table)
    : TCachedTableFile(table, std::size_t(kDataHeaderSize), dathdr::kModifiedFlag, false, kRecordCacheGrowStep,
                       kRecordPoolCapacity) {}

TDataFile::~TDataFile() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; the file registry stays consistent.
  }
}

// ---- open and close -----------------------------------------------------------------

void TDataFile::Open() {
  if (Opened) return;
  TFileHandler::Open();
  try {
    // The field descriptors follow the header: a table of a few fields comes
    // in with it, in one read.
    TOverwriteBuffer image;
    // `following` is the number of descriptor bytes that really arrived, which may be fewer than
    // asked for in a short file.
    const std::int64_t following = ReadHeader(kOpenReadBytes - kDataHeaderSize, image);
    if (GetTableVersion() != kDataTableVersion) RaiseError(LDB_OLDVERSION);
    FieldCountOnDisk_ = -1;
    // The count must be mended before the descriptors are read, since ReadFieldDescriptors takes
    // its length from the header.
    if (OpenForRepair) MendFieldCount();
    ReadFieldDescriptors(image.data() + kDataHeaderSize, following);  // refuses a count beyond the limit
    // A repair has to be able to open a table whose descriptors are damaged, so only a normal open
    // insists on a sound layout.
    if (!OpenForRepair) CheckFieldLayout();
    SetCacheSize();
  } catch (...) {
    // A failed open leaves no descriptors behind and closes the handle again before the error goes
    // on to the caller.
    Fields.clear();
    TFileHandler::Close();
    throw;
  }
}

void TDataFile::Close() {
  if (!Opened) return;
  Fields.clear();
  // A closed file keeps no more spares than a new one: lowered first, so
  // that the records beyond go at once instead of through the pool.
  Cache.SetPoolCapacity(kRecordPoolCapacity);
  DiscardRecords();
  LiveRecords_.Release();
  TFileHandler::Close();
}

std::int64_t TDataFile::Write(const void* buffer, std::int64_t count) {
  // Writing nothing cuts the file at the position, and what is remembered about live records may
  // then no longer hold.
  if (count == 0) LiveRecords_.Forget();
  return TCachedTableFile::Write(buffer, count);
}

std::size_t TDataFile::CacheTarget() const {
  return TCachedTableFile::CacheTarget(Host.RecordBufferCount(), Host.RecordBufferBytes());
}

// Works from the current record size and the session's buffer settings, so it has to run again
// whenever the record size changes.
void TDataFile::SetCacheSize() {
  RecordsPerRead_ = UnitsPerRead(kReadAheadBytes);
  // The capacity is not set below what is cached now: with 300 records held and a target of 200 it
  // stays 300, so resizing alone forces nothing out.
  Cache.SetCapacity(std::max(Cache.Count(), CacheTarget()));
  // The pool is bounded by bytes, object and image together, so small records may keep more spares
  // than large ones, but the bound does not fall below the fixed minimum.
  Cache.SetPoolCapacity(std::max(kRecordPoolCapacity, kRecordPoolBytes / (sizeof(TRecord) + GetRecordSize())));
}

// ---- header ---------------------------------------------------------------------------

void TDataFile::StampHeader() {
  const std::int64_t version = kEngineVersionStamp;
  // Stored low byte first whatever the machine's own byte order, like the other integers of the
  // header.
  for (int i = 0; i < 8; ++i) Header[dathdr::kEngineVersion + i] = std::uint8_t(std::uint64_t(version) >> (8 * i));
  const double lastUpdate = CurrentDateTime() - kLastUpdateBias;
  std::memcpy(Header.data() + dathdr::kLastUpdate, &lastUpdate, sizeof lastUpdate);
}

void TDataFile::CheckChangedHeader(const std::vector<std::uint8_t>& image) const {
  // Another process cannot restructure a table we hold open; a different
  // layout on disk means the header was damaged, and taking it would leave
  // our descriptors and cached records describing another record shape.
  if (LoadLE16(image.data() + dathdr::kRecordSize) != GetRecordSize() ||
      LoadLE16(image.data() + dathdr::kFieldCount) != GetFieldCount())
    RaiseError(LDB_HEADERCORRUPT);
}

void TDataFile::CopyHeader(std::uint8_t* out) const { std::memcpy(out, Header.data(), kDataHeaderSize); }

// Gives the value as it is stored, with kLastUpdateBias already taken off by StampHeader and not
// added back here.
double TDataFile::GetLastUpdate() const {
  double value = 0;
  std::memcpy(&value, Header.data() + dathdr::kLastUpdate, sizeof value);
  return value;
}

// A header that holds 0 stands for the default block size; callers never see the 0.
std::uint32_t TDataFile::GetBlobBlockSize() const {
  const std::uint32_t size = std::uint32_t(I32(dathdr::kBlobBlockSize));
  return size == 0 ? std::uint32_t(kDefaultBlobBlockSize) : size;
}

// Unscrambles a copy, so the header image keeps the text in the form it has on disk. The length is
// read first, as it is not scrambled.
std::string TDataFile::HeaderText(int at, int capacity) const {
  std::string text = LoadShortString(Header.data() + at, capacity);
  if (IsEncrypted() && !text.empty())
    UnscrambleBuffer(reinterpret_cast<std::uint8_t*>(text.data()), std::uint32_t(text.size()), kTextScrambleSeed);
  return text;
}

void TDataFile::SetHeaderText(int at, int capacity, const std::string& text, bool scramble) {
  const std::size_t length = StoreShortString(Header.data() + at, capacity, text);
  // Scrambling starts one byte in, past the length byte, because HeaderText needs the length
  // before it can unscramble. It covers the length actually stored, which capacity may have made
  // shorter than the text.
  if (scramble && length > 0) ScrambleBuffer(Header.data() + at + 1, std::uint32_t(length), kTextScrambleSeed);
}

std::string TDataFile::GetDescription() const { return HeaderText(dathdr::kDescription, kDescriptionLength); }

std::string TDataFile::GetPassword() const {
  if (!IsEncrypted()) return {};
  return HeaderText(dathdr::kPassword, kPasswordLength);
}

void TDataFile::ReadFieldDescriptors(const std::uint8_t* read, std::int64_t readBytes) {
  const int count = GetFieldCount();
  // Checked before the count sizes a buffer or a read.
  if (count > kMaxFieldCount) RaiseError(LDB_HEADERCORRUPT);
  const std::int64_t bytes = std::int64_t(count) * kFieldDescriptorSize;
  TOverwriteBuffer area;
  if (bytes > 0) {
    const auto fill = [&](std::uint8_t* data, std::int64_t room) {
      // Seek and read share one file access, so that they work on the same position.
      TFileAccess access(*this);
      Seek(0, kDataHeaderSize);
      return Read(data, room, true);
    };
    // The bytes that came in with the header serve only when they cover all descriptors. At 768
    // bytes each, three fields need 2304; with 2000 at hand the whole area is read again from its
    // start.
    if (bytes <= readBytes) area.assign(read, read + bytes);
    else if (FillBuffer(bytes, kFieldDescriptorSize, area, fill) != bytes) RaiseError(LDB_READERR);
    // The area is scrambled as one run, not per descriptor, so it can only be unscrambled once all
    // of it is there.
    if (IsEncrypted()) UnscrambleBuffer(area.data(), std::uint32_t(bytes), kDataScrambleSeed);
  }
  Fields.resize(std::size_t(count));  // every byte of each is copied below
  for (int i = 0; i < count; ++i)
    std::memcpy(Fields[std::size_t(i)].Bytes.data(), area.data() + std::int64_t(i) * kFieldDescriptorSize,
                kFieldDescriptorSize);
  DescriptorsModified_ = false;
}

// Records are read through the descriptors: a damaged one must not make a
// reader (or a key builder) reach past the record or past a value's room.
void TDataFile::CheckFieldLayout() const {
  const std::int64_t recordSize = GetRecordSize();
  for (const TFieldDescriptor& field : Fields) {
    const std::uint8_t expected = FieldPhysicalSize(field.Type(), field.DeclaredSize());
    // An expected size of 0 is refused by itself; a damaged type with a stored size of 0 would
    // otherwise pass the comparison that follows.
    if (field.NotStored() || expected == 0 || field.StoredSize() != expected || !field.FitsRecord(recordSize))
      RaiseError(LDB_HEADERCORRUPT);
  }
}

namespace {

bool KnownFieldType(std::uint8_t type) {
  return (type >= kFieldString && type <= kFieldVarBytes) || type == kFieldLargeint;
}

// Whether 768 bytes at position i (0-based) read as a field descriptor: its
// field number, or a known type with a name or with the stored size the type
// gives, so that one damaged value does not end the list.
// A block without its number where the header's count ends is taken as
// the first record.
bool LooksLikeDescriptor(const std::uint8_t* bytes, int i, int headerCount) {
  TFieldDescriptor d;
  std::memcpy(d.Bytes.data(), bytes, kFieldDescriptorSize);
  // Numbers count from 1, so the block at position 2 must carry 3. A matching number is enough
  // even past the header's count, which is how a count that is too low gets raised.
  if (d.Number() == i + 1) return true;
  if (i == headerCount || !KnownFieldType(d.Type())) return false;
  const std::uint8_t nameLength = d.Bytes[TFieldDescriptor::kName];
  // Two sizes of 0 agree but prove nothing, so a block of zeros is not taken for a descriptor on
  // that ground.
  return (nameLength >= 1 && nameLength <= TFieldDescriptor::kNameLength) ||
         (d.StoredSize() != 0 && d.StoredSize() == FieldPhysicalSize(d.Type(), d.DeclaredSize()));
}

}  // namespace

// The descriptors lie between the header and the first record; the header's
// count only says how many. A damaged count (0 would make every record nine
// bytes of nothing) is taken from the descriptors themselves.
void TDataFile::MendFieldCount() {
  if (IsEncrypted()) return;  // scrambled descriptors cannot be probed one by one
  // Only whole descriptors that the file has room for are probed: 2000 bytes after the header
  // allow two.
  const std::int64_t room = std::max<std::int64_t>(0, GetSize() - kDataHeaderSize) / kFieldDescriptorSize;
  const int limit = int(std::min<std::int64_t>(room, kMaxFieldCount));
  std::vector<std::uint8_t> area(std::size_t(limit) * kFieldDescriptorSize, 0);
  if (limit > 0) {
    TFileAccess access(*this);
    Seek(0, kDataHeaderSize);
    // When the area does not arrive in full, the header's count is left as it stands.
    if (Read(area.data(), std::int64_t(area.size()), true) != std::int64_t(area.size())) return;
  }
  int count = 0;
  // Counts from the front and stops at the first block that does not pass. A header count of 0
  // before three descriptors numbered 1 to 3 gives 3, provided the block after them fails the
  // test.
  while (count < limit &&
         LooksLikeDescriptor(area.data() + std::size_t(count) * kFieldDescriptorSize, count, GetFieldCount()))
    ++count;
  // Finding none is no evidence for a count of 0, so the header keeps its own.
  if (count == 0 || count == GetFieldCount()) return;
  // The damaged value is remembered before the next line replaces it; Open sets this to -1, which
  // means nothing was mended.
  FieldCountOnDisk_ = GetFieldCount();
  // Unlike SetFieldCount this does not call SetHeaderModified: mending on open changes the image
  // in memory without asking for a write.
  SetU16(dathdr::kFieldCount, std::uint16_t(count));
}

void TDataFile::SetFieldCount(std::uint16_t n) {
  SetU16(dathdr::kFieldCount, n);
  SetHeaderModified();
}

// Answers true only when there was something to write. The modified flag is cleared last, so an
// error on the way leaves the descriptors marked for another try.
bool TDataFile::WriteFieldDescriptors() {
  if (!DescriptorsModified_) return false;
  const std::int64_t bytes = std::int64_t(Fields.size()) * kFieldDescriptorSize;
  // With no fields the write must be skipped altogether, since a write of 0 bytes would cut the
  // file after the header.
  if (bytes > 0) {
    TOverwriteBuffer image;  // every byte is copied from a descriptor
    GrowBufferForOverwrite(bytes, kFieldDescriptorSize, image);
    for (std::size_t i = 0; i < Fields.size(); ++i)
      std::memcpy(image.data() + std::int64_t(i) * kFieldDescriptorSize, Fields[i].Bytes.data(),
                  kFieldDescriptorSize);
    if (IsEncrypted()) ScrambleBuffer(image.data(), std::uint32_t(bytes), kDataScrambleSeed);
    TFileAccess access(*this);
    Seek(0, kDataHeaderSize);
    Write(image.data(), bytes);
  }
  if (Host.ForceBufferFlush()) Flush();
  DescriptorsModified_ = false;
  return true;
}

// Takes a header and descriptors that come from elsewhere instead of this file. Everything is
// checked before a member changes, so refused input leaves the object as it was.
void TDataFile::LoadRemoteHeader(const std::uint8_t* image, std::vector<TFieldDescriptor> descriptors) {
  std::vector<std::uint8_t> header(image, image + kDataHeaderSize);
  const std::uint16_t fieldCount = LoadLE16(header.data() + dathdr::kFieldCount);
  const std::uint16_t recordSize = LoadLE16(header.data() + dathdr::kRecordSize);
  if (fieldCount != descriptors.size() || fieldCount > kMaxFieldCount) RaiseError(LDB_HEADERCORRUPT);
  for (const TFieldDescriptor& d : descriptors) {
    if (std::int64_t(d.Offset()) + d.StoredSize() + 1 > recordSize) RaiseError(LDB_HEADERCORRUPT);
  }
  std::copy(header.begin(), header.end(), Header.begin());
  LiveRecords_.Forget();
  Fields = std::move(descriptors);
  DescriptorsModified_ = false;
}

void TDataFile::InitHeader(std::uint16_t languageId, std::uint16_t sortId,
                           const std::vector<TFieldDescriptor>& descriptors, std::uint32_t blobBlockSize,
                           const std::string& description, const std::string& password, bool encrypted,
                           std::uint16_t userMinorVersion, std::uint16_t userMajorVersion) {
  // All limits are checked before the header is touched, so an error here leaves the old header
  // and descriptors in place.
  if (descriptors.size() > std::size_t(kMaxFieldCount)) RaiseError(LDB_FLDLIMIT);
  // Works on a copy, because LayoutFields fills in stored sizes and offsets and the caller's list
  // must stay unchanged.
  std::vector<TFieldDescriptor> fields = descriptors;
  int blobFields = 0;
  for (const TFieldDescriptor& field : fields)
    if (field.IsBlob() && ++blobFields > kMaxBlobFieldCount) RaiseError(LDB_BLOBLIMIT);
  const std::int64_t recordSize = LayoutFields(fields);
  if (recordSize > kMaxRecordSize) RaiseError(LDB_RECTOOBIG);

  std::fill(Header.begin(), Header.end(), 0);
  SetU16(dathdr::kLanguageId, languageId);
  SetU16(dathdr::kSortId, sortId);
  SetU16(dathdr::kUserMajor, userMajorVersion);
  SetU16(dathdr::kUserMinor, userMinorVersion);
  Header[dathdr::kEncrypted] = encrypted ? 1 : 0;
  SetHeaderText(dathdr::kDescription, kDescriptionLength, description, encrypted);
  SetHeaderText(dathdr::kPassword, kPasswordLength, encrypted ? password : std::string(), encrypted);
  SetI32(dathdr::kBlobBlockSize, std::int32_t(blobBlockSize));
  Fields = std::move(fields);
  // WriteFieldDescriptors does nothing without this flag, and a new table's descriptors are not
  // written here.
  DescriptorsModified_ = true;
  SetU16(dathdr::kFieldCount, std::uint16_t(Fields.size()));
  SetU16(dathdr::kBlobFieldCount, std::uint16_t(blobFields));
  Header[dathdr::kVersion] = kDataTableVersion;
  SetI32(dathdr::kFreeListHead, 0);
  // Records are numbered from 1, so a table without records has 1 as its next number, and a free
  // list head of 0 names no record.
  SetI32(dathdr::kNextRecord, 1);
  SetI32(dathdr::kLastRecordId, 0);
  SetU16(dathdr::kRecordSize, std::uint16_t(recordSize));
  SetI32(dathdr::kChangeCounter, 0);
  SetHeaderModified();
  // Records cached under the former layout must go before the new file exists, or they could be
  // written into it.
  DiscardRecords();
  TFileHandler::CreateFile();
  SetCacheSize();
}

void TDataFile::Empty() {
  // The units are dropped first, while the header still describes them; the field layout is kept,
  // only record numbers and ids start over.
  TruncateUnits();
  LiveRecords_.Forget();
  // The counter moves on rather than restarting: a process that last saw a
  // small value must still notice that the table was emptied.
  SetI32(dathdr::kChangeCounter, NextChangeCounter(GetChangeCount()));
  SetI32(dathdr::kFreeListHead, 0);
  SetI32(dathdr::kNextRecord, 1);
  SetI32(dathdr::kLastRecordId, 0);
  SetHeaderModified();
}

// The new id is taken from the header in memory and reaches the disk only when the header is next
// written. Location and table name are passed along as context.
std::int32_t TDataFile::NextRecordID() {
  const std::int32_t id = NextIdentity(GetLastRecordID(), Host.DatabaseLocation(), Host.TableName());
  SetI32(dathdr::kLastRecordId, id);
  SetHeaderModified();
  return id;
}

void TDataFile::SetLastRecordID(std::int32_t id) {
  // An unchanged id leaves the header unmarked, which saves a needless header write.
  if (id == GetLastRecordID()) return;
  SetI32(dathdr::kLastRecordId, id);
  SetHeaderModified();
}

std::int32_t TDataFile::NextChangeStamp() {
  const std::int32_t stamp = NextChangeCounter(GetLastBlobStamp());
  SetI32(dathdr::kLastBlobStamp, stamp);
  SetHeaderModified();
  return stamp;
}

// Brings the last BLOB stamp to disk ahead of the rest of the header. The header in memory is not
// changed and stays marked modified, so its other changes still wait for WriteHeader.
void TDataFile::WriteBlobStampAhead() {
  if (GetBlobFieldCount() == 0 || !HeaderModified()) return;
  std::array<std::uint8_t, kDataHeaderSize> image{};
  TFileAccess access(*this);
  // Starts from the image on disk rather than the one in memory, so that no other pending change,
  // such as a new next record number, gets out early. A file without a full header is left alone.
  if (ReadAt(image.data(), kDataHeaderSize, 0, true) != kDataHeaderSize) return;
  // Nothing is written, and the change counter does not move, when the disk already has this
  // stamp.
  if (std::int32_t(LoadLE32(image.data() + dathdr::kLastBlobStamp)) == GetLastBlobStamp()) return;
  StoreLE32(image.data() + dathdr::kLastBlobStamp, GetLastBlobStamp());
  // Counted as a change: a program that holds the header reads it again.
  StoreLE32(image.data() + dathdr::kChangeCounter,
            NextChangeCounter(std::int32_t(LoadLE32(image.data() + dathdr::kChangeCounter))));
  WriteAt(image.data(), kDataHeaderSize, 0);
}

void TDataFile::SetLastBlobStamp(std::int32_t stamp) {
  if (stamp == GetLastBlobStamp()) return;
  SetI32(dathdr::kLastBlobStamp, stamp);
  SetHeaderModified();
}

void TDataFile::SetTableInfo(const std::string& password, const std::string& description,
                             std::uint16_t userMajor, std::uint16_t userMinor, std::int32_t lastRecordId) {
  const bool encrypted = IsEncrypted();
  // A table that is not encrypted stores an empty password whatever the caller passes; encryption
  // itself is not switched here.
  SetHeaderText(dathdr::kPassword, kPasswordLength, encrypted ? password : std::string(), encrypted);
  SetHeaderText(dathdr::kDescription, kDescriptionLength, description, encrypted);
  SetI32(dathdr::kLastRecordId, lastRecordId);
  SetU16(dathdr::kUserMajor, userMajor);
  SetU16(dathdr::kUserMinor, userMinor);
  SetHeaderModified();
}

void TDataFile::SetNextRecordNumber(std::int32_t n) {
  SetI32(dathdr::kNextRecord, n);
  LiveRecords_.Forget();
  SetHeaderModified();
}

void TDataFile::SetRecordSize(std::uint16_t n) {
  // Cached records have the old size; writing them would not fit the new one.
  if (n != GetRecordSize()) DiscardRecords();
  SetU16(dathdr::kRecordSize, n);
  SetHeaderModified();
  // The records per read and the pool size both follow from the record size, so they are worked
  // out again once the new one is in the header.
  SetCacheSize();
}

void TDataFile::SetBlobFieldCount(std::uint16_t n) {
  SetU16(dathdr::kBlobFieldCount, n);
  SetHeaderModified();
}

void TDataFile::SetBlobBlockSize(std::uint32_t n) {
  SetI32(dathdr::kBlobBlockSize, std::int32_t(n));
  SetHeaderModified();
}

void TDataFile::SetLocale(std::uint16_t languageId, std::uint16_t sortId) {
  SetU16(dathdr::kLanguageId, languageId);
  SetU16(dathdr::kSortId, sortId);
  SetHeaderModified();
}

void TDataFile::SetTableVersion(std::uint8_t v) {
  Header[dathdr::kVersion] = v;
  SetHeaderModified();
}

// ---- descriptor lookups -----------------------------------------------------------------

bool TDataFile::GetFieldDescriptor(int position, TFieldDescriptor& out) const {
  // Positions count from 1. When the answer is false, `out` is left untouched.
  if (position < 1 || std::size_t(position) > Fields.size()) return false;
  out = Fields[std::size_t(position) - 1];
  return true;
}

// Searches by the number a descriptor carries, which need not equal its place in the list; the
// place, counted from 1, goes into the copy as its found position. The first match wins.
bool TDataFile::FindFieldDescriptor(std::uint16_t fieldNumber, TFieldDescriptor& out) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (Fields[i].Number() != fieldNumber) continue;
    out = Fields[i];
    out.SetFoundPosition(std::uint16_t(i + 1));
    return true;
  }
  return false;
}

// Field names compare as language 0 maps case, so that a name the engine
// upper-cases elsewhere still finds its field.
bool TDataFile::FindFieldDescriptorByName(const std::string& name, TFieldDescriptor& out) const {
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    if (!base::SameTextAnsiCase(Fields[i].Name(), name)) continue;
    out = Fields[i];
    out.SetFoundPosition(std::uint16_t(i + 1));
    return true;
  }
  return false;
}

// Returns the place in the list counted from 1, not the number stored in the descriptor; 0 means
// no field has that name.
int TDataFile::FieldNumberByName(const std::string& name) const {
  for (std::size_t i = 0; i < Fields.size(); ++i)
    if (base::SameTextAnsiCase(Fields[i].Name(), name)) return int(i) + 1;
  return 0;
}

// Copies only what leaves the record layout alone. Type, sizes and offset keep their values,
// because existing records were written by them. The change reaches the disk with the next
// WriteFieldDescriptors.
void TDataFile::UpdateFieldDescriptor(int position, const TFieldDescriptor& descriptor) {
  if (position < 1 || std::size_t(position) > Fields.size()) RaiseError(LDB_INVALIDFIELDNAME);
  TFieldDescriptor& field = Fields[std::size_t(position) - 1];
  field.SetNumber(descriptor.Number());
  field.SetName(descriptor.Name());
  field.SetSubtype(descriptor.Subtype());
  field.SetDescription(descriptor.Description());
  field.SetRequired(descriptor.Required());
  field.SetMinimum(descriptor.Minimum());
  field.SetMaximum(descriptor.Maximum());
  field.SetDefault(descriptor.Default());
  DescriptorsModified_ = true;
}

// ---- lock bytes ---------------------------------------------------------------------------

bool TDataFile::LockRecordByte(std::int32_t n) {
  // Record numbers start at 1; 0 or less would name a byte at or above the lock base, which
  // belongs to no record.
  if (n < 1) return false;
  // Lock bytes run downwards from the base: record 1 has the byte just below it, record 10 the one
  // ten below. UnlockRecordByte must compute the same place.
  return LockRange(true, kRecordLockBase - n, 1);
}

bool TDataFile::UnlockRecordByte(std::int32_t n) {
  if (n < 1) return false;
  return LockRange(false, kRecordLockBase - n, 1);
}

bool TDataFile::LockTableRange() { return LockRange(true, kTableLockOffset, kTableLockLength); }
bool TDataFile::UnlockTableRange() { return LockRange(false, kTableLockOffset, kTableLockLength); }

// Repeats the single attempt of TryLockSemaphore with pauses in between; callers that must not
// wait use that one directly. The answer says whether the lock was got, and only then is
// UnlockSemaphore due.
bool TDataFile::LockSemaphore() {
  return plat::RetryWithPause([&] { return TryLockSemaphore(); });
}

bool TDataFile::TryLockSemaphore() { return LockRange(true, kSemaphoreOffset, 1); }

bool TDataFile::UnlockSemaphore() { return LockRange(false, kSemaphoreOffset, 1); }

}  // namespace ldb

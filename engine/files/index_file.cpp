#include "engine/files/index_file.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "engine/files/cached_file.h"
#include "engine/services/compression.h"
#include "engine/services/engine_exception.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "platform/os/files.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

bool ValidIndexNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

constexpr std::int64_t PageOffset(std::int64_t n) { return n * kIndexPageSize; }

}  // namespace

// ---- descriptor ---------------------------------------------------------------

std::string TIndexDescriptor::Name() const {
  const int length = std::min<int>(Bytes[kName], 30);
  return std::string(reinterpret_cast<const char*>(Bytes.data() + 1), std::size_t(length));
}

void TIndexDescriptor::SetName(const std::string& name) {
  const std::size_t length = std::min<std::size_t>(name.size(), 30);
  std::memset(Bytes.data() + kName, 0, 31);
  Bytes[kName] = std::uint8_t(length);
  std::memcpy(Bytes.data() + 1, name.data(), length);
}

// ---- construction -------------------------------------------------------------

TIndexFile::TIndexFile(TIndexFileHost& table) : Host(table), Pool(this) {
  const std::size_t capacity = DefaultCapacity();
  for (auto& cache : Caches) cache.Capacity = capacity;
}

TIndexFile::~TIndexFile() {
  Close();
  DiscardPages(true);
  DiscardPages(false);
}

void TIndexFile::ReleaseToPool(TPage* page) {
  std::unique_ptr<TPage> owned(page);
  Pool.Put(owned);
}

std::size_t TIndexFile::DefaultCapacity() const {
  const std::int32_t bytes = Host.IndexBufferSize();
  const std::size_t pages = bytes > 0 ? std::size_t(bytes / 8192) : 0;
  // No other process reads an exclusive file before it is flushed, so its
  // pages may stay longer: with two pages a slot, bulk changes would write
  // and read back the same pages for almost every key.
  return Exclusive ? std::max(pages, kExclusivePageCapacity) : pages;
}

void TIndexFile::ResetCapacities() {
  const std::size_t capacity = DefaultCapacity();
  for (auto& cache : Caches) cache.Capacity = std::max(capacity, cache.Pages.Size());
}

void TIndexFile::RaiseError(TErrorCode code) const {
  RaiseEngineError(code, {}, {}, Host.DatabaseLocation(), Host.TableName());
}

void TIndexFile::RaiseIndexError(TErrorCode code, const std::string& index,
                                 const std::string& field) const {
  RaiseEngineError(code, {}, {}, Host.DatabaseLocation(), Host.TableName(), field, index);
}

void TIndexFile::CheckSlot(int slot) const {
  if (slot < 0 || slot >= kIndexSlotCount) RaiseError(LDB_INDEXCORRUPT);
}

// ---- open, close, create ------------------------------------------------------

void TIndexFile::Open() {
  if (Opened) return;
  TFileHandler::Open();
  MendedAtOpen = false;
  TextParamsMendedAtOpen = false;
  try {
    if (OpenForRepair) {
      ReadHeaderImage(Header.data(), true);
      Modified = false;
      MendHeaderImage();
    } else {
      ReadHeader();
    }
    CheckHeaderImage();
  } catch (...) {
    TFileHandler::Close();
    throw;
  }
  ResetCapacities();
}

// The values every later step relies on. The full descriptor check runs when
// the table opens; these keep the page code itself safe.
void TIndexFile::CheckHeaderImage() {
  if (Header[idxhdr::kVersion] != kIndexTableVersion) RaiseError(LDB_OLDVERSION);
  if (Header[idxhdr::kSecondaryCount] > 32) RaiseError(LDB_HEADERCORRUPT);
  const std::int32_t next = LoadLE32(Header.data() + idxhdr::kNextPage);
  if (next < 1 || next > kMaxNextPageNumber) RaiseError(LDB_HEADERCORRUPT);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const TIndexDescriptor d = Descriptor(slot);
    if (d.KeySize() > kMaxKeySize || d.FieldCount() > kMaxIndexFields)
      RaiseError(LDB_HEADERCORRUPT);
    if (d.Temporary()) continue;
    for (std::int32_t page : {d.RootPage(), d.FreePage(), d.DataRootPage()})
      if (page < 0 || page >= next) RaiseError(LDB_HEADERCORRUPT);
  }
}

// The same values as CheckHeaderImage, made safe instead of refused: the
// page numbers an index walk would follow go, sizes are cut to their
// limits. What a repair can mend better (key sizes, field counts) is left
// to the header verification that follows.
void TIndexFile::MendHeaderImage() {
  auto mend = [&](std::uint8_t* at, std::int32_t value, int width) {
    if (width == 1)
      *at = std::uint8_t(value);
    else if (width == 2)
      StoreLE16(at, std::uint16_t(value));
    else
      StoreLE32(at, value);
    MendedAtOpen = true;
  };
  if (Header[idxhdr::kVersion] != kIndexTableVersion) mend(Header.data() + idxhdr::kVersion, kIndexTableVersion, 1);
  if (Header[idxhdr::kSecondaryCount] > kMaxSecondaryIndexes)
    mend(Header.data() + idxhdr::kSecondaryCount, kMaxSecondaryIndexes, 1);
  const std::int64_t pagesOnDisk = std::max<std::int64_t>(1, GetSize() / kIndexPageSize);
  const std::int32_t next = LoadLE32(Header.data() + idxhdr::kNextPage);
  if (next < 1 || next > kMaxNextPageNumber || next > pagesOnDisk)
    mend(Header.data() + idxhdr::kNextPage, std::int32_t(std::min<std::int64_t>(pagesOnDisk, kMaxNextPageNumber)), 4);
  const std::int32_t pages = LoadLE32(Header.data() + idxhdr::kNextPage);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    std::uint8_t* d = DescriptorBytes(slot);
    if (LoadLE16(d + TIndexDescriptor::kKeySize) > kMaxKeySize) mend(d + TIndexDescriptor::kKeySize, kMaxKeySize, 2);
    if (d[TIndexDescriptor::kFieldCount] > kMaxIndexFields) mend(d + TIndexDescriptor::kFieldCount, kMaxIndexFields, 1);
    if (d[TIndexDescriptor::kCompression] > kcBoth) mend(d + TIndexDescriptor::kCompression, kcNone, 1);
    // A temporary index never reaches the file; one there is damage.
    if (d[TIndexDescriptor::kTemporary] != 0) mend(d + TIndexDescriptor::kTemporary, 0, 1);
    for (int at : {TIndexDescriptor::kRootPage, TIndexDescriptor::kFreePage, TIndexDescriptor::kDataRootPage}) {
      const std::int32_t page = std::int32_t(LoadLE32(d + at));
      if (page >= 0 && page < pages) continue;
      if (slot == kTextIndexSlot && at == TIndexDescriptor::kDataRootPage) {
        // The text parameters' link: the repair reports it as the parameters'
        // own damage and writes the defaults.
        StoreLE32(d + at, 0);
        TextParamsMendedAtOpen = true;
      } else {
        mend(d + at, 0, 4);
      }
    }
  }
}

void TIndexFile::Close() {
  if (!Opened) return;
  DropTemporaryIndexes();
  DiscardPages(true);
  DiscardPages(false);
  TFileHandler::Close();
}

void TIndexFile::CreateFile() {
  TFileHandler::CreateFile();
  Header.fill(0);
  Header[idxhdr::kVersion] = kIndexTableVersion;
  StoreLE32(Header.data() + idxhdr::kNextPage, 1);
  TIndexDescriptor deleted;
  deleted.SetName("Sys Deleted");
  deleted.SetKeySize(5);
  deleted.SetCompression(kcNone);
  StoreDescriptor(kDeletedIndexSlot, deleted);
  TIndexDescriptor text;
  text.SetName("Sys Text");
  text.SetKeySize(68);
  text.SetCompression(kcBoth);
  text.SetTextMarks(true);
  StoreDescriptor(kTextIndexSlot, text);
  Modified = true;
  ResetCapacities();
}

// ---- header -------------------------------------------------------------------

void TIndexFile::ReadHeaderImage(std::uint8_t* image, bool allowShort) {
  {
    TFileAccess access(*this);
    Seek(0, 0);
    const std::int64_t got = Read(image, kIndexPageSize, allowShort);
    if (got >= 0 && got < kIndexPageSize) std::memset(image + got, 0, std::size_t(kIndexPageSize - got));
  }
  if (Host.IsEncrypted()) Host.UnscrambleBlock(image, kIndexPageSize);
}

void TIndexFile::ReadHeader() {
  ReadHeaderImage(Header.data());
  Modified = false;
}

bool TIndexFile::HeaderChanged() {
  std::array<std::uint8_t, kIndexPageSize> image{};
  ReadHeaderImage(image.data());
  if (LoadLE32(image.data()) == GetChangeCount()) return false;
  // Keep the descriptors of our own temporary indexes, which the file never shows.
  std::array<std::uint8_t, kIndexPageSize> old = Header;
  Header = image;
  CheckHeaderImage();
  for (int slot = 1; slot <= kMaxSecondaryIndexes && TempFile; ++slot) {
    const std::uint8_t* d = old.data() + idxhdr::kDescriptors + slot * kIndexDescriptorSize;
    if (d[TIndexDescriptor::kTemporary]) {
      const int count = Header[idxhdr::kSecondaryCount];
      if (count < kMaxSecondaryIndexes) {
        std::memcpy(DescriptorBytes(count + 1), d, kIndexDescriptorSize);
        Header[idxhdr::kSecondaryCount] = std::uint8_t(count + 1);
      }
    }
  }
  return true;
}

bool TIndexFile::WriteHeader(bool force) {
  if (!force && !Modified) return false;
  StoreLE32(Header.data() + idxhdr::kChangeCounter, GetChangeCount() + 1);
  Header[idxhdr::kModifiedFlag] = Modified ? 1 : 0;
  std::array<std::uint8_t, kIndexPageSize> image = Header;
  int count = image[idxhdr::kSecondaryCount];
  for (int slot = 0; slot <= std::min(count, kMaxSecondaryIndexes); ++slot) {
    std::uint8_t* d = image.data() + idxhdr::kDescriptors + slot * kIndexDescriptorSize;
    if (d[TIndexDescriptor::kTemporary]) {
      std::memset(d, 0, kIndexDescriptorSize);
      if (slot > 0) --count;
    }
  }
  image[idxhdr::kSecondaryCount] = std::uint8_t(count);
  if (Host.IsEncrypted()) Host.ScrambleBlock(image.data(), kIndexPageSize);
  {
    TFileAccess access(*this);
    Seek(0, 0);
    Write(image.data(), kIndexPageSize);
  }
  Host.SetWrittenFlag();
  Modified = false;
  return true;
}

bool TIndexFile::WriteCommitUnderWay() {
  std::array<std::uint8_t, kIndexPageSize> image{};
  TFileAccess access(*this);
  Seek(0, 0);
  // A file whose header was never written (one just made) has no mark to carry.
  if (Read(image.data(), kIndexPageSize, true) != kIndexPageSize) return false;
  if (Host.IsEncrypted()) Host.UnscrambleBlock(image.data(), kIndexPageSize);
  image[idxhdr::kCommitUnderWay] = 1;
  if (Host.IsEncrypted()) Host.ScrambleBlock(image.data(), kIndexPageSize);
  Seek(0, 0);
  Write(image.data(), kIndexPageSize);
  return true;
}

void TIndexFile::ClearCommitUnderWay() {
  if (!CommitStoppedUnderWay()) return;
  Header[idxhdr::kCommitUnderWay] = 0;
  Modified = true;
}

// Pages of the file itself (a temporary index's go to its own file).
bool TIndexFile::HasDirtyPages() const {
  bool dirty = false;
  for (int slot = 0; slot < kIndexSlotCount && !dirty; ++slot) {
    if (slot <= kMaxSecondaryIndexes && IsTemporarySlot(slot)) continue;
    Caches[std::size_t(slot)].Pages.ForEach([&](TPage* page) { dirty = dirty || page->Dirty; });
  }
  return dirty;
}

void TIndexFile::MarkHeaderModified() {
  StoreLE32(Header.data() + idxhdr::kChangeCounter, GetChangeCount() + 1);
  Modified = true;
  Host.SetWrittenFlag();
}

void TIndexFile::Empty() {
  // Cached pages describe the old contents; writing them later would
  // re-extend the file with stale pages.
  DiscardPages(false);
  {
    TFileAccess access(*this);
    Seek(0, kIndexPageSize);
    Write(nullptr, 0);
  }
  if (Host.ForceBufferFlush()) Flush();
  Header[idxhdr::kVersion] = kIndexTableVersion;
  StoreLE32(Header.data() + idxhdr::kNextPage, 1);
  StoreLE32(Header.data() + idxhdr::kRecordCount, 0);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    std::uint8_t* d = DescriptorBytes(slot);
    StoreLE32(d + TIndexDescriptor::kRootPage, 0);
    StoreLE32(d + TIndexDescriptor::kFreePage, 0);
    StoreLE32(d + TIndexDescriptor::kDataRootPage, 0);
  }
  // No key is left: every one the text index gets from now on is ours.
  DescriptorBytes(kTextIndexSlot)[TIndexDescriptor::kTextMarks] = 1;
  // Nor any a stopped commit left: the rebuild files every record anew.
  Header[idxhdr::kCommitUnderWay] = 0;
  Modified = true;
}

std::int32_t TIndexFile::GetRecordCount() const { return LoadLE32(Header.data() + idxhdr::kRecordCount); }
void TIndexFile::SetRecordCount(std::int32_t n) {
  if (n == GetRecordCount()) return;
  StoreLE32(Header.data() + idxhdr::kRecordCount, n);
  Modified = true;
}
void TIndexFile::IncRecordCount() {
  StoreLE32(Header.data() + idxhdr::kRecordCount, GetRecordCount() + 1);
  Modified = true;
}
void TIndexFile::DecRecordCount() {
  StoreLE32(Header.data() + idxhdr::kRecordCount, GetRecordCount() - 1);
  Modified = true;
}
std::int32_t TIndexFile::GetChangeCount() const { return LoadLE32(Header.data() + idxhdr::kChangeCounter); }

void TIndexFile::SetSecondaryIndexCount(int n) {
  Header[idxhdr::kSecondaryCount] = std::uint8_t(n);
  Modified = true;
}

void TIndexFile::SetInternalPrimaryIndex(bool flag) {
  if (GetInternalPrimaryIndex() == flag) return;
  Header[idxhdr::kInternalPrimary] = flag ? 1 : 0;
  if (flag) ClearIndexDescriptor(kPrimarySlot);
  Modified = true;
}

// ---- per-slot page numbers ----------------------------------------------------

void TIndexFile::HoldKeys(const void* owner, std::function<void()> finish, std::function<void()> drop) {
  heldOwner_ = owner;
  heldFinish_ = std::move(finish);
  heldDrop_ = std::move(drop);
}

void TIndexFile::FinishHeldKeys() const {
  if (!heldOwner_) return;
  // Cleared first: the finish itself reads and writes the trees.
  const std::function<void()> finish = std::move(heldFinish_);
  heldOwner_ = nullptr;
  heldFinish_ = nullptr;
  heldDrop_ = nullptr;
  try {
    finish();
  } catch (...) {
    heldFailed_ = true;
    throw;
  }
}

void TIndexFile::DropHeldKeys() {
  const std::function<void()> drop = std::move(heldDrop_);
  heldOwner_ = nullptr;
  heldFinish_ = nullptr;
  heldDrop_ = nullptr;
  heldFailed_ = false;
  if (drop) drop();
}

std::int32_t TIndexFile::RootPageNumber(int slot) const {
  if (heldOwner_) FinishHeldKeys();
  CheckSlot(slot);
  return LoadLE32(DescriptorBytes(slot) + TIndexDescriptor::kRootPage);
}
void TIndexFile::SetRootPage(int slot, std::int32_t n) {
  CheckSlot(slot);
  if (RootPageNumber(slot) == n) return;
  StoreLE32(DescriptorBytes(slot) + TIndexDescriptor::kRootPage, n);
  Modified = true;
}
std::int32_t TIndexFile::DataRootPageNumber(int slot) const {
  if (heldOwner_) FinishHeldKeys();
  CheckSlot(slot);
  return LoadLE32(DescriptorBytes(slot) + TIndexDescriptor::kDataRootPage);
}
void TIndexFile::SetDataRootPage(int slot, std::int32_t n) {
  CheckSlot(slot);
  if (DataRootPageNumber(slot) == n) return;
  StoreLE32(DescriptorBytes(slot) + TIndexDescriptor::kDataRootPage, n);
  Modified = true;
}
std::int32_t TIndexFile::FreePageNumber(int slot) const {
  CheckSlot(slot);
  const std::int32_t head = LoadLE32(DescriptorBytes(slot) + TIndexDescriptor::kFreePage);
  return head != 0 ? head : NextPageNumber(slot);
}
void TIndexFile::SetFreePageNumber(int slot, std::int32_t n) {
  CheckSlot(slot);
  if (LoadLE32(DescriptorBytes(slot) + TIndexDescriptor::kFreePage) == n) return;
  StoreLE32(DescriptorBytes(slot) + TIndexDescriptor::kFreePage, n);
  Modified = true;
}
std::int32_t TIndexFile::NextPageNumber(int slot) const {
  if (IsTemporarySlot(slot)) return TempNextPage;
  return LoadLE32(Header.data() + idxhdr::kNextPage);
}
void TIndexFile::SetNextPageNumber(int slot, std::int32_t n) {
  if (IsTemporarySlot(slot)) {
    TempNextPage = n;
    return;
  }
  if (LoadLE32(Header.data() + idxhdr::kNextPage) == n) return;
  StoreLE32(Header.data() + idxhdr::kNextPage, n);
  Modified = true;
}
std::int32_t TIndexFile::GetPageCount() const { return LoadLE32(Header.data() + idxhdr::kNextPage) - 1; }

bool TIndexFile::IsTemporarySlot(int slot) const {
  if (slot < 0 || slot > kMaxSecondaryIndexes) return false;
  return DescriptorBytes(slot)[TIndexDescriptor::kTemporary] != 0;
}

bool TIndexFile::HasTemporarySlot() const {
  for (int slot = 0; slot <= kMaxSecondaryIndexes; ++slot)
    if (DescriptorBytes(slot)[TIndexDescriptor::kTemporary] != 0) return true;
  return false;
}

bool TIndexFile::ValidPageLink(int slot, std::int64_t n) const {
  return n >= 1 && n < NextPageNumber(slot);
}

// ---- descriptors --------------------------------------------------------------

TIndexDescriptor TIndexFile::Descriptor(int slot) const {
  TIndexDescriptor d;
  std::memcpy(d.Bytes.data(), DescriptorBytes(slot), kIndexDescriptorSize);
  return d;
}

void TIndexFile::StoreDescriptor(int slot, const TIndexDescriptor& d) {
  std::memcpy(DescriptorBytes(slot), d.Bytes.data(), kIndexDescriptorSize);
}

TIndexDescriptor TIndexFile::GetIndexDescriptor(int slot) const {
  CheckSlot(slot);
  return Descriptor(slot);
}

std::array<std::uint8_t, 32> TIndexFile::GetIndexFieldNumbers(int slot) const {
  CheckSlot(slot);
  std::array<std::uint8_t, 32> out{};
  std::memcpy(out.data(), DescriptorBytes(slot) + TIndexDescriptor::kFieldNumbers, 32);
  return out;
}

bool TIndexFile::IndexNameExists(const std::string& name) const {
  const int last = std::min(GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (int slot = 0; slot <= last; ++slot)
    if (SameTextIgnoringCase(Descriptor(slot).Name(), name)) return true;
  return false;
}

TPageIndexInfo TIndexFile::SlotInfo(int slot) const {
  CheckSlot(slot);
  const TIndexDescriptor d = Descriptor(slot);
  TPageIndexInfo info;
  info.KeySize = d.KeySize();
  info.IndexSlot = std::uint8_t(slot);
  info.Descending = d.Descending();
  info.Unique = d.Unique();
  info.NoSubtreeCounts = d.NoSubtreeCounts();
  info.Compression = d.Compression();
  if (info.KeySize < 1 || info.KeySize > kMaxKeySize ||
      (!info.Unique && info.KeySize < kRecordIdTailSize))
    RaiseError(LDB_INDEXCORRUPT);
  return info;
}

void TIndexFile::SetIndexDescriptor(int slot, const TIndexDescriptor& definition) {
  CheckSlot(slot);
  TIndexDescriptor d = Descriptor(slot);
  d.SetName(definition.Name());
  d.SetKeySize(definition.KeySize());
  d.SetDescending(definition.Descending());
  d.SetNoCase(definition.NoCase());
  d.SetUnique(definition.Unique());
  d.SetNoSubtreeCounts(definition.NoSubtreeCounts());
  d.SetCompression(definition.Compression());
  d.SetFieldCount(definition.FieldCount());
  for (int i = 0; i < kMaxIndexFields; ++i) {
    d.SetFieldDescending(i, definition.FieldDescending(i));
    d.SetFieldNumber(i, definition.FieldNumber(i));
  }
  d.SetTemporary(definition.Temporary());
  d.SetRootPage(0);
  d.SetRebuildMark(false);
  std::memset(d.Bytes.data() + TIndexDescriptor::kReserved, 0, 18);
  // The index starts empty here, so every key it will hold is ours.
  if (slot == kTextIndexSlot) d.SetTextMarks(true);
  StoreDescriptor(slot, d);
  Modified = true;
}

void TIndexFile::UpdateIndexDescriptor(int slot, const std::string& name,
                                       const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers) {
  CheckSlot(slot);
  TIndexDescriptor d = Descriptor(slot);
  d.SetName(name);
  for (int i = 0; i < kMaxIndexFields; ++i) d.SetFieldNumber(i, fieldNumbers[std::size_t(i)]);
  StoreDescriptor(slot, d);
  Modified = true;
}

void TIndexFile::CheckNewDefinition(const TIndexDescriptor& d, const std::string& indexName) const {
  // Key fields of at most 522 bytes plus the record-ID tail.
  if (d.KeySize() > kMaxKeySize) RaiseIndexError(LDB_INDEXLIMIT, indexName);
  const int fields = std::min<int>(d.FieldCount(), kMaxIndexFields);
  for (int i = 0; i < fields; ++i) {
    std::string fieldName;
    if (Host.IsBlobField(d.FieldNumber(i), fieldName))
      RaiseIndexError(LDB_SEARCHCOLREQD, indexName, fieldName);
  }
}

void TIndexFile::SetPrimaryIndex(const TIndexDescriptor& definition) {
  const std::string name = "Primary";
  if (Descriptor(kPrimarySlot).KeySize() != 0) RaiseIndexError(LDB_PRIMARYKEYREDEFINE, name);
  if (definition.FieldCount() > kMaxIndexFields) RaiseIndexError(LDB_INDEXLIMIT, name);
  if (definition.FieldCount() == 0) {
    SetInternalPrimaryIndex(true);
    return;
  }
  CheckNewDefinition(definition, name);
  Header[idxhdr::kInternalPrimary] = 0;
  TIndexDescriptor d = Descriptor(kPrimarySlot);
  d.SetName("");
  d.SetKeySize(definition.KeySize());
  d.SetDescending(definition.Descending());
  d.SetNoCase(definition.NoCase());
  d.SetUnique(true);
  d.SetNoSubtreeCounts(definition.NoSubtreeCounts());
  d.SetCompression(definition.Compression());
  d.SetFieldCount(definition.FieldCount());
  for (int i = 0; i < kMaxIndexFields; ++i) {
    d.SetFieldNumber(i, definition.FieldNumber(i));
    d.SetFieldDescending(i, definition.FieldDescending(i));
  }
  StoreDescriptor(kPrimarySlot, d);
  Modified = true;
}

void TIndexFile::AddIndexDescriptor(const TIndexDescriptor& definition) {
  const std::string name = definition.Name();
  const int count = GetSecondaryIndexCount();
  if (count >= kMaxSecondaryIndexes || definition.FieldCount() > kMaxIndexFields)
    RaiseIndexError(LDB_INDEXLIMIT, name);
  if (name.empty()) RaiseIndexError(LDB_INDEXNAMEREQUIRED, name);
  if (!ValidIndexNameStart(static_cast<unsigned char>(name[0])))
    RaiseIndexError(LDB_INVALIDINDEXNAME, name);
  const std::string_view trimmed = base::TrimSpaces(name);
  for (int slot = 1; slot <= count; ++slot)
    if (SameTextIgnoringCase(base::TrimSpaces(Descriptor(slot).Name()), trimmed))
      RaiseIndexError(LDB_INDEXEXISTS, name);
  CheckNewDefinition(definition, name);
  if (definition.Temporary() && !TempFile) CreateTemporaryFile();
  const int slot = count + 1;
  SetIndexDescriptor(slot, definition);
  Header[idxhdr::kSecondaryCount] = std::uint8_t(slot);
  Modified = true;
}

void TIndexFile::DeleteIndexDescriptor(int slot, bool remove) {
  CheckSlot(slot);
  if (slot == kPrimarySlot) {
    SetInternalPrimaryIndex(true);
    Modified = true;
    return;
  }
  const int count = GetSecondaryIndexCount();
  if (remove && slot >= 1 && slot <= count && count <= kMaxSecondaryIndexes) {
    // The removed descriptor keeps its page numbers just past the used slots.
    const TIndexDescriptor removed = Descriptor(slot);
    for (int s = slot; s < count; ++s) std::memcpy(DescriptorBytes(s), DescriptorBytes(s + 1), kIndexDescriptorSize);
    StoreDescriptor(count, removed);
    Header[idxhdr::kSecondaryCount] = std::uint8_t(count - 1);
  }
  Modified = true;
}

void TIndexFile::ClearIndexDescriptor(int slot) {
  CheckSlot(slot);
  TIndexDescriptor d = Descriptor(slot);
  const std::int32_t freeHead = d.FreePage();
  const std::int32_t dataRoot = d.DataRootPage();
  const std::uint8_t dropMark = d.Bytes[TIndexDescriptor::kDropMark];
  d.Bytes.fill(0);
  d.SetFreePage(freeHead);
  d.SetDataRootPage(dataRoot);
  d.Bytes[TIndexDescriptor::kDropMark] = dropMark;
  StoreDescriptor(slot, d);
}

void TIndexFile::DropTemporaryIndexes() {
  int count = GetSecondaryIndexCount();
  if (count > 32) return;
  const int last = std::min(count, kMaxSecondaryIndexes);
  for (int slot = 0; slot <= last; ++slot) {
    if (!IsTemporarySlot(slot)) continue;
    // Its pages live in the temporary file that goes away below.
    DiscardSlot(slot);
    std::memset(DescriptorBytes(slot), 0, kIndexDescriptorSize);
    if (slot > 0) --count;
  }
  Header[idxhdr::kSecondaryCount] = std::uint8_t(count);
  if (TempFile) {
    TempFile->Close();
    try {
      TempFile->DeleteFile();
    } catch (const std::exception&) {
      // A temporary file that cannot be removed is left behind, not fatal.
    }
    TempFile.reset();
  }
  TempNextPage = 1;
}

void TIndexFile::CreateTemporaryFile() {
  auto file = std::make_unique<TFileHandler>();
  file->FileName = Host.MakeTemporaryIndexFileName();
  file->InMemory = InMemory;
  file->Exclusive = true;
  try {
    file->CreateFile();
  } catch (...) {
    // The name was claimed on disk when it was made: give it back.
    if (!InMemory) DeleteDiskFile(file->FileName);
    throw;
  }
  // A new file may sit where the old one's handler stood.
  DropReadRun();
  TempFile = std::move(file);
  TempNextPage = 1;
}

TFileHandler& TIndexFile::FileOf(int slot) {
  if (IsTemporarySlot(slot)) {
    if (!TempFile) RaiseError(LDB_INDEXCORRUPT);
    return *TempFile;
  }
  return *this;
}

// ---- scrambling ---------------------------------------------------------------

void TIndexFile::ScramblePage(std::uint8_t* image) {
  if (Host.IsEncrypted()) Host.ScrambleBlock(image, kIndexPageSize);
}
void TIndexFile::UnscramblePage(std::uint8_t* image) {
  if (Host.IsEncrypted()) Host.UnscrambleBlock(image, kIndexPageSize);
}

// ---- locks --------------------------------------------------------------------

bool TIndexFile::WriteLock(bool once) {
  return plat::RetryWithPause([&] { return LockRange(true, kIndexWriteLockOffset, kIndexWriteLockLength); },
                              once ? plat::RetryPolicy{1, {}} : plat::LockRetryPolicy());
}

bool TIndexFile::WriteUnlock() { return LockRange(false, kIndexWriteLockOffset, kIndexWriteLockLength); }

bool TIndexFile::ReadLock(std::int32_t& r, bool once) {
  return plat::RetryWithPause(
      [&] {
        // Drawn from the process's generator: no system call per statement.
        r = DrawReadSlot();
        return LockRange(true, kIndexReadLockBase - r, 1);
      },
      once ? plat::RetryPolicy{1, {}} : plat::LockRetryPolicy());
}

bool TIndexFile::ReadUnlock(std::int32_t r) { return LockRange(false, kIndexReadLockBase - r, 1); }

// ---- page transfers -----------------------------------------------------------

// The registry makes a TPhysicalFile for every file that is not in memory;
// one whose contents are held in memory has no descriptor yet.
TPhysicalFile* TIndexFile::DiskFileOf(TFileHandler& file) {
  if (!file.FileObject || file.FileObject->IsInMemory()) return nullptr;
  auto* disk = static_cast<TPhysicalFile*>(file.FileObject);
  return disk->OSHandle() == kInvalidOSHandle ? nullptr : disk;
}

// A disk file's pages move with positioned transfers: one system call each,
// and the shared file pointer that other handles seek with stays untouched.
// Memory files keep their per-handle positions.
std::int64_t TIndexFile::ReadAt(TFileHandler& file, std::uint8_t* buffer, std::int64_t count,
                                std::int64_t offset) {
  TFileAccess access(file);
  auto* disk = DiskFileOf(file);
  if (!disk) {
    if (!file.FileObject) RaiseError(LDB_READERR);
    file.Seek(0, offset);
    return file.Read(buffer, count, true);
  }
  const std::int64_t got = plat::ReadFileAt(disk->OSHandle(), buffer, count, offset);
  if (got < 0) RaiseError(LDB_READERR);
  return got;
}

void TIndexFile::WriteAt(TFileHandler& file, const std::uint8_t* buffer, std::int64_t count,
                         std::int64_t offset) {
  DropReadRun();
  // Every page write passes here: the common single page costs a few
  // instructions.
  if (&file == this && !orderedPages_.empty() && offset >= 0 && count > 0) {
    const std::uint64_t first = std::uint64_t(offset) / kIndexPageSize;
    if (count <= kIndexPageSize && std::uint64_t(offset) % kIndexPageSize == 0) {
      if (first / 64 < orderedPages_.size()) orderedPages_[first / 64] &= ~(std::uint64_t(1) << (first % 64));
    } else {
      ForgetOrdered(std::int64_t(first), (offset + count + kIndexPageSize - 1) / kIndexPageSize - std::int64_t(first));
    }
  }
  TFileAccess access(file);
  auto* disk = DiskFileOf(file);
  if (!disk) {
    if (!file.FileObject) RaiseError(LDB_WRITEERR);
    file.Seek(0, offset);
    file.Write(buffer, count);
    return;
  }
  if (plat::WriteFileAt(disk->OSHandle(), buffer, count, offset) != count) RaiseError(LDB_WRITEERR);
}

// ---- page cache ---------------------------------------------------------------

int TIndexFile::CachedPageCount(int slot) const {
  CheckSlot(slot);
  return int(Caches[std::size_t(slot)].Pages.Size());
}

void TIndexFile::ReservePageList(int slot, std::size_t pages) {
  CheckSlot(slot);
  TSlotCache& c = Caches[std::size_t(slot)];
  c.Capacity = std::max(c.Capacity, pages);
}

int TIndexFile::PageListCapacity(int slot) const {
  CheckSlot(slot);
  return int(Caches[std::size_t(slot)].Capacity);
}

void TIndexFile::PushRecent(int slot, TPage* page) {
  TSlotCache& c = Caches[std::size_t(slot)];
  page->MoreRecent = nullptr;
  page->LessRecent = c.Head;
  if (c.Head) c.Head->MoreRecent = page;
  c.Head = page;
  if (!c.Tail) c.Tail = page;
}

void TIndexFile::UnlinkRecent(int slot, TPage* page) {
  TSlotCache& c = Caches[std::size_t(slot)];
  if (page->MoreRecent)
    page->MoreRecent->LessRecent = page->LessRecent;
  else
    c.Head = page->LessRecent;
  if (page->LessRecent)
    page->LessRecent->MoreRecent = page->MoreRecent;
  else
    c.Tail = page->MoreRecent;
  page->LessRecent = page->MoreRecent = nullptr;
}

void TIndexFile::TouchPage(int slot, TPage* page) {
  if (Caches[std::size_t(slot)].Head == page) return;
  UnlinkRecent(slot, page);
  PushRecent(slot, page);
}

TPage* TIndexFile::LeastRecentFree(int slot) const {
  // Leaves go before interior pages, which the next search passes again.
  TPage* interior = nullptr;
  for (TPage* p = Caches[std::size_t(slot)].Tail; p; p = p->MoreRecent) {
    if (p->Dirty || p->PinCount != 0) continue;
    if (!p->IsInternal()) return p;
    if (!interior) interior = p;
  }
  return interior;
}

TPage* TIndexFile::FindRecentPage(int slot, std::int32_t n) {
  TPage* head = Caches[std::size_t(slot)].Head;
  if (head && head->PageNumber == std::uint32_t(n)) return head;
  if (head && head->LessRecent && head->LessRecent->PageNumber == std::uint32_t(n)) return head->LessRecent;
  return nullptr;
}

TPage* TIndexFile::FindCachedPage(int slot, std::int32_t n) const {
  return Caches[std::size_t(slot)].Pages.Find(std::uint32_t(n));
}

std::unique_ptr<TPage> TIndexFile::TakeFromList(int slot, TPage* page) {
  auto& pages = Caches[std::size_t(slot)].Pages;
  if (pages.Find(page->PageNumber) != page) RaiseError(LDB_INDEXCORRUPT);
  pages.Erase(page->PageNumber);
  return std::unique_ptr<TPage>(page);
}

// Gives up the least recently used clean page and files it under n.
TPage* TIndexFile::RecyclePage(int slot, std::int32_t n, TPage* victim) {
  if (!victim && !Host.InTransaction()) {
    WriteDirtyPages(IsTemporarySlot(slot));
    victim = LeastRecentFree(slot);
  }
  TSlotCache& c = Caches[std::size_t(slot)];
  if (!victim) {
    // The failed look walked every page: growing by a part of the list keeps
    // those walks to a few per doubling of a long transaction.
    c.Capacity += std::max<std::size_t>(4, c.Capacity / 2);
    std::unique_ptr<TPage> page = Pool.Get();
    PushRecent(slot, page.get());
    c.Pages.Insert(std::uint32_t(n), page.get());
    return page.release();
  }
  if (c.Pages.Find(victim->PageNumber) != victim) RaiseError(LDB_INDEXCORRUPT);
  c.Pages.Erase(victim->PageNumber);
  c.Pages.Insert(std::uint32_t(n), victim);
  TouchPage(slot, victim);
  return victim;
}

TPage* TIndexFile::ObtainPageObject(int slot, std::int32_t n, bool fullLoad) {
  const TPageIndexInfo info = SlotInfo(slot);
  TSlotCache& c = Caches[std::size_t(slot)];
  TPage* page;
  TPage* victim = c.Pages.Size() >= c.Capacity ? LeastRecentFree(slot) : nullptr;
  const bool keepInterior = victim && victim->IsInternal() && c.Pages.Size() < c.Capacity + kInteriorPagesKept;
  if (c.Pages.Size() >= c.Capacity && !keepInterior) {
    page = RecyclePage(slot, n, victim);
  } else {
    std::unique_ptr<TPage> fresh = Pool.Get();
    PushRecent(slot, fresh.get());
    c.Pages.Insert(std::uint32_t(n), fresh.get());
    page = fresh.release();
  }
  page->File = this;
  page->SetupForIndex(info);
  // A page about to be loaded whole skips zeroing a buffer it overwrites.
  if (fullLoad)
    page->ResetFields();
  else
    page->Clear();
  page->PageNumber = std::uint32_t(n);
  return page;
}

// Leaves written in key order lie in page order, so a walk along them reads
// the file page after page: from the second page in a row on, the pages
// that follow come with it in one read. Leaves split while keys went in
// lie a few pages apart (the table's other indexes took the pages between)
// and, for keys that went in falling, in falling page order: a walk that
// steps a few pages either way reads the pages ahead of it in its direction.
std::int64_t TIndexFile::ReadPageImage(TFileHandler& file, int slot, std::int32_t n, std::uint8_t* image,
                                       const std::uint8_t** inRun) {
  constexpr std::int32_t kRunPages = 16;
  constexpr std::int32_t kNearStep = 4;
  TReadRun& run = readRun_;
  const std::int64_t step = run.LastFile == &file ? std::int64_t(n) - run.Last : 0;
  const bool forward = step >= 1 && step <= kNearStep;
  const bool backward = step <= -1 && step >= -kNearStep;
  run.LastFile = &file;
  run.Last = n;
  if (inRun) *inRun = image;
  // The run's buffer keeps its size once made, so a page it holds stays
  // where it is until the next run is read over it.
  const auto take = [&](const std::uint8_t* at) {
    if (inRun)
      *inRun = at;
    else
      std::memcpy(image, at, kIndexPageSize);
  };
  if (run.Count > 0 && run.File == &file && n >= run.First && n - run.First < run.Count) {
    take(run.Bytes.data() + std::size_t(n - run.First) * kIndexPageSize);
    return kIndexPageSize;
  }
  // Page 0 is the file header; every page from 1 to n lies in the file.
  const std::int32_t pages = forward    ? std::min(kRunPages, NextPageNumber(slot) - n)
                             : backward ? std::min(kRunPages, n)
                                        : 0;
  if (pages < 2 || !DiskFileOf(file)) return ReadAt(file, image, kIndexPageSize, PageOffset(n));
  const std::int32_t first = forward ? n : n - pages + 1;
  run.Count = 0;
  run.Bytes.resize(std::size_t(kRunPages) * kIndexPageSize);
  const std::int64_t got = ReadAt(file, run.Bytes.data(), std::int64_t(pages) * kIndexPageSize, PageOffset(first));
  // A run that does not reach page n (a file cut short) reads n alone, and
  // fails as a single read would.
  if (got < std::int64_t(n - first + 1) * kIndexPageSize) return ReadAt(file, image, kIndexPageSize, PageOffset(n));
  run.File = &file;
  run.First = first;
  run.Count = std::int32_t(got / kIndexPageSize);
  take(run.Bytes.data() + std::size_t(n - first) * kIndexPageSize);
  return kIndexPageSize;
}

TPage* TIndexFile::ReadPage(TIndexCursor& cursor, int slot, std::int32_t n, bool startEmpty) {
  TFileHandler& file = FileOf(slot);
  // Decided before the page object is taken: recycling one may write pages
  // back, which sets the written flag.
  const bool shortAllowed =
      Host.WrittenFlag() && (&file != this || Exclusive || Host.InTransaction());
  TPage* page = ObtainPageObject(slot, n, !startEmpty);
  try {
    // The image goes straight into the page's own buffer.
    std::uint8_t* image = page->ReadTarget();
    const std::int64_t got = ReadPageImage(file, slot, n, image);
    if (got < kIndexPageSize) {
      if (!shortAllowed) RaiseError(LDB_READERR);
      std::fill(image + std::max<std::int64_t>(got, 0), image + kIndexPageSize, std::uint8_t(0));
    }
    page->LoadFromBuffer(image, startEmpty);
    if (!startEmpty) {
      const bool own = &file == this;
      CheckReadPage(cursor, slot, *page, own && KnownOrdered(n));
      if (own) MarkOrdered(n);
    }
  } catch (...) {
    // A page that could not be read or loaded must not stay cached as if it
    // were valid.
    UnlinkRecent(slot, page);
    std::unique_ptr<TPage> bad = TakeFromList(slot, page);
    bad->Clear();
    Pool.Put(bad);
    throw;
  }
  return page;
}

// What one B-tree page can show of damage, checked once per read so that
// every road that answers from a page meets it: level links that leave the
// index or name the page itself, a root with neighbours, an internal entry
// whose child lies outside the index, keys out of order, and a root whose
// keys are not the table's records. The last holds only for a file as
// another process committed it: this process's own changes may stand half
// made.
void TIndexFile::CheckReadPage(TIndexCursor& cursor, int slot, const TPage& page, bool orderKnown) const {
  const std::int32_t own = std::int32_t(page.PageNumber);
  const auto linkOk = [&](std::uint32_t n) {
    return n == 0 || (n <= std::uint32_t(INT32_MAX) && ValidPageLink(slot, n) && std::int32_t(n) != own);
  };
  // Free pages and raw data chains are checked by those who follow them.
  if (page.EntryCount == 0 || page.Kind == pkRawData) return;
  if (!linkOk(page.PrevPage) || !linkOk(page.NextPage)) RaiseError(LDB_INDEXCORRUPT);
  if (page.IsRoot() && (page.PrevPage != 0 || page.NextPage != 0)) RaiseError(LDB_INDEXCORRUPT);
  if (page.IsInternal()) {
    for (int i = 1; i <= page.EntryCount; ++i) {
      const std::int32_t child = page.GetEntryLink(i);
      if (!ValidPageLink(slot, child) || child == own) RaiseError(LDB_INDEXCORRUPT);
    }
  }
  if (!orderKnown && !page.KeysInOrder(cursor)) RaiseError(LDB_INDEXCORRUPT);
  if (page.IsRoot() && page.KeepsSubtreeCounts() && slot <= kMaxSecondaryIndexes && !IsTemporarySlot(slot) &&
      !Host.WrittenFlag() && !Host.InTransaction() && own == RootPageNumber(slot) &&
      page.SubtreeTotal() != GetRecordCount())
    RaiseError(LDB_INDEXCORRUPT);
}

bool TIndexFile::GetPage(TIndexCursor& cursor, std::int32_t n, TPage*& page, bool startEmpty) {
  page = nullptr;
  if (heldOwner_) FinishHeldKeys();
  const int slot = cursor.IndexSlot();
  CheckSlot(slot);
  if (n <= 0) RaiseError(LDB_INDEXCORRUPT);
  const std::int32_t next = NextPageNumber(slot);
  if (n == next) {
    if (std::int64_t(n) > kMaxNextPageNumber || PageOffset(n) + kIndexPageSize > kMaxIndexFileBytes)
      RaiseError(LDB_TABLEFULL);
    page = ObtainPageObject(slot, n, false);
    page->Pin();
    SetNextPageNumber(slot, n + 1);
    if (!IsTemporarySlot(slot)) Modified = true;
    return true;
  }
  if (n > next) RaiseError(LDB_INDEXCORRUPT);  // beyond the end of the index file
  TPage* hit = FindRecentPage(slot, n);
  if (!hit) hit = FindCachedPage(slot, n);
  if (hit) {
    // The order of use matters only once the slot is full and must give a
    // page up: below that, a hit writes nothing but its pin (no list links
    // of other pages, which a look-up at random would miss in the caches).
    const TSlotCache& c = Caches[std::size_t(slot)];
    if (c.Pages.Size() >= c.Capacity) TouchPage(slot, hit);
    hit->Pin();
    page = hit;
    return true;
  }
  TPage* read = nullptr;
  if (!Host.StrictChangeDetection()) {
    if (cursor.SyncWithTable()) return false;
    read = FindCachedPage(slot, n);  // the sync may have fetched it
  }
  if (!read) {
    try {
      read = ReadPage(cursor, slot, n, startEmpty);
    } catch (const ELDBEngineError& e) {
      // A page another process committed after this cursor last looked at
      // the headers need not fit them: look again and start the move over
      // before calling it damage.
      if (e.ErrorCode != LDB_INDEXCORRUPT || Host.StrictChangeDetection() || !cursor.SyncWithTable()) throw;
      return false;
    }
  }
  if (!read || read->PageNumber != std::uint32_t(n)) RaiseError(LDB_INDEXCORRUPT);
  read->Pin();
  page = read;
  return true;
}

TIndexFile::TImageRead TIndexFile::ReadUncachedImage(TIndexCursor& cursor, std::int32_t n, std::uint8_t* image,
                                                     const std::uint8_t** inRun) {
  if (heldOwner_) FinishHeldKeys();
  const int slot = cursor.IndexSlot();
  CheckSlot(slot);
  // Page n must already exist: at the next page number GetPage would make one.
  if (!ValidPageLink(slot, n)) RaiseError(LDB_INDEXCORRUPT);
  if (FindCachedPage(slot, n)) return TImageRead::kCached;
  // The same look at the headers as a page read through the cache takes.
  if (!Host.StrictChangeDetection() && cursor.SyncWithTable()) return TImageRead::kChanged;
  if (FindCachedPage(slot, n)) return TImageRead::kCached;
  // A scrambled page is unscrambled in image, never in the run.
  const bool plain = !Host.IsEncrypted();
  if (inRun) *inRun = image;
  if (ReadPageImage(FileOf(slot), slot, n, image, plain ? inRun : nullptr) < kIndexPageSize) return TImageRead::kCached;
  if (!plain) UnscramblePage(image);
  return TImageRead::kRead;
}

void TIndexFile::NewPage(TIndexCursor& cursor, TPage*& page) {
  const int slot = cursor.IndexSlot();
  CheckSlot(slot);
  const std::int32_t n = FreePageNumber(slot);
  const bool reused = n != NextPageNumber(slot);
  if (reused && !ValidPageLink(slot, n)) RaiseError(LDB_INDEXCORRUPT);
  const bool cached = reused && FindCachedPage(slot, n) != nullptr;
  if (!GetPage(cursor, n, page, true)) RaiseError(LDB_INDEXCORRUPT);
  if (reused) {
    // A damaged free list must not hand out a live page (the caller would
    // wipe it), nor lead back to itself or past the end of the file.
    const std::int32_t nextFree = std::int32_t(page->NextPage);
    const bool badLink = nextFree != 0 && (!ValidPageLink(slot, nextFree) || nextFree == n);
    if (!IsFreePage(slot, *page, cached) || badLink) {
      ReleasePage(page);
      // Read to be reused, the page object holds no entries: it must not
      // stand in the cache for the live page it names.
      if (!cached) DropCachedPage(slot, std::int32_t(n));
      RaiseError(LDB_INDEXCORRUPT);
    }
    SetFreePageNumber(slot, nextFree);
  }
  page->SetupForIndex(SlotInfo(slot));
  page->Clear();
  page->Dirty = true;
}

// A page at the head of a free list: one freed since it was read, or one
// whose disk image has no entries. A raw data page carries no entries even
// while in use, so the head of the slot's data chain never counts as free.
bool TIndexFile::IsFreePage(int slot, const TPage& page, bool cached) const {
  if (page.PinCount > 1) return false;
  if (page.Kind == pkRawData) return page.Freed || std::int32_t(page.PageNumber) != DataRootPageNumber(slot);
  if (page.Kind > pkRawData) return false;
  if (!cached) return LoadLE16(page.DiskHeader + 1) == 0;
  return page.Freed || (!page.Dirty && page.EntryCount == 0);
}

void TIndexFile::FreePage(TIndexCursor& cursor, TPage& page) {
  const int slot = cursor.IndexSlot();
  CheckSlot(slot);
  const std::int32_t head = LoadLE32(DescriptorBytes(slot) + TIndexDescriptor::kFreePage);
  page.NextPage = std::uint32_t(head);
  page.Freed = true;
  page.Dirty = true;
  SetFreePageNumber(slot, std::int32_t(page.PageNumber));
}

bool TIndexFile::GetRootPage(TIndexCursor& cursor, TPage*& page, bool& retry) {
  retry = false;
  page = nullptr;
  const int slot = cursor.IndexSlot();
  const std::int32_t root = RootPageNumber(slot);
  if (root == 0) return false;
  if (!ValidPageLink(slot, root)) RaiseError(LDB_INDEXCORRUPT);
  if (!GetPage(cursor, root, page)) {
    retry = true;
    return false;
  }
  return true;
}

bool TIndexFile::GetDataRootPage(TIndexCursor& cursor, TPage*& page, bool& retry) {
  retry = false;
  page = nullptr;
  const int slot = cursor.IndexSlot();
  // Each failed fetch resynchronised with the table; a fetch that keeps
  // failing means the file keeps changing under us or is damaged.
  for (int attempt = 0; attempt < kMaxCursorSyncRetries; ++attempt) {
    const std::int32_t root = DataRootPageNumber(slot);
    if (root == 0) return false;
    if (!ValidPageLink(slot, root)) RaiseError(LDB_INDEXCORRUPT);
    if (GetPage(cursor, root, page)) return true;
  }
  RaiseError(LDB_INDEXCORRUPT);
}

bool TIndexFile::WriteDirtyPages(bool temporary) {
  if (GetSecondaryIndexCount() > 32) return false;
  std::vector<TPage*> dirty;
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const bool wanted = slot <= kMaxSecondaryIndexes ? IsTemporarySlot(slot) == temporary : !temporary;
    if (!wanted) continue;
    Caches[std::size_t(slot)].Pages.ForEach([&](TPage* page) {
      if (page->Dirty && page->PinCount == 0) dirty.push_back(page);
    });
  }
  if (dirty.empty()) return false;
  std::sort(dirty.begin(), dirty.end(), [](TPage* a, TPage* b) { return a->PageNumber < b->PageNumber; });
  TFileHandler* file = temporary ? TempFile.get() : this;
  if (!file) RaiseError(LDB_INDEXCORRUPT);
  std::size_t first = 0;
  while (first < dirty.size()) {
    std::size_t end = first + 1;
    // A run is cut at kMaxWriteRunPages so that the write buffer stays small
    // when a large cache of an exclusive file is written back.
    while (end < dirty.size() && end - first < kMaxWriteRunPages &&
           dirty[end]->PageNumber == dirty[end - 1]->PageNumber + 1)
      ++end;
    const std::size_t bytes = (end - first) * kIndexPageSize;
    if (WriteBuffer.size() < bytes) WriteBuffer.resize((bytes + 4095) / 4096 * 4096);
    if (end - first == 1) {
      // A lone page is written from its own buffer when it can be.
      const std::uint8_t* image = dirty[first]->SaveImage(WriteBuffer.data());
      WriteAt(*file, image, kIndexPageSize, PageOffset(dirty[first]->PageNumber));
    } else {
      for (std::size_t i = first; i < end; ++i)
        dirty[i]->SaveToBuffer(WriteBuffer.data() + (i - first) * kIndexPageSize);
      WriteAt(*file, WriteBuffer.data(), std::int64_t(bytes), PageOffset(dirty[first]->PageNumber));
    }
    ++WriteCount;
    first = end;
  }
  Host.SetWrittenFlag();
  return true;
}

void TIndexFile::DiscardPages(bool temporary) {
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const bool wanted = slot <= kMaxSecondaryIndexes ? IsTemporarySlot(slot) == temporary : !temporary;
    if (wanted) DiscardSlot(slot);
  }
}

void TIndexFile::DiscardSlot(int slot) {
  DropReadRun();
  if (!IsTemporarySlot(slot)) orderedPages_.clear();
  TSlotCache& c = Caches[std::size_t(slot)];
  // Most slots of a table never cache a page: closing one is then free.
  if (c.Pages.Size() == 0) {
    c.Head = c.Tail = nullptr;
    return;
  }
  c.Pages.ForEach([&](TPage* page) { ReleaseToPool(page); });
  c.Pages.Clear();
  c.Head = c.Tail = nullptr;
}

void TIndexFile::MarkOrdered(std::int32_t n) {
  if (n <= 0) return;
  const std::size_t word = std::size_t(n) / 64;
  if (word >= orderedPages_.size()) orderedPages_.resize(word + 1, 0);
  orderedPages_[word] |= std::uint64_t(1) << (std::size_t(n) % 64);
}

void TIndexFile::ForgetOrdered(std::int64_t first, std::int64_t count) {
  const std::int64_t end = std::min<std::int64_t>(first + count, std::int64_t(orderedPages_.size()) * 64);
  for (std::int64_t n = std::max<std::int64_t>(first, 0); n < end; ++n)
    orderedPages_[std::size_t(n / 64)] &= ~(std::uint64_t(1) << (n % 64));
}

void TIndexFile::DropCachedPage(int slot, std::int32_t n) {
  DropReadRun();
  if (!IsTemporarySlot(slot)) ForgetOrdered(n, 1);
  TPage* page = FindCachedPage(slot, n);
  if (!page || page->PinCount > 0) return;
  UnlinkRecent(slot, page);
  std::unique_ptr<TPage> owned = TakeFromList(slot, page);
  owned->Clear();
  Pool.Put(owned);
}

bool TIndexFile::EvictPage(int slot) {
  TPage* victim = LeastRecentFree(slot);
  if (!victim) {
    WriteDirtyPages(IsTemporarySlot(slot));
    victim = LeastRecentFree(slot);
  }
  if (!victim) return false;
  UnlinkRecent(slot, victim);
  std::unique_ptr<TPage> owned = TakeFromList(slot, victim);
  Pool.Put(owned);
  return true;
}

void TIndexFile::TrimPageCache() {
  if (GetSecondaryIndexCount() > 32) return;
  const std::size_t limit = DefaultCapacity();
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    TSlotCache& c = Caches[std::size_t(slot)];
    while (c.Pages.Size() > limit && EvictPage(slot)) {
    }
    c.Capacity = std::max(limit, c.Pages.Size());
  }
}

}  // namespace ldb

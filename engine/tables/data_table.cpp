#include <algorithm>
#include "engine/tables/data_table.h"

#include <cstring>
#include <exception>
#include <utility>

#include "engine/files/verify_data_file.h"
#include "engine/files/verify_index_file.h"
#include "engine/services/compression.h"
#include "engine/services/engine_exception.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/first_failure.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

// Room for 8192 records before the first resize.
constexpr std::int32_t kInitialBitmapBytes = 8192 / 8;

// The descriptor an open disk file reads through; -1 for a file in memory.
int DescriptorOf(const TFileHandler& file) {
  if (!file.Opened || file.FileObject == nullptr || file.FileObject->IsInMemory()) return -1;
  return static_cast<const TPhysicalFile*>(file.FileObject)->OSHandle();
}

std::int32_t CounterOf(const plat::MappedFileHead& head) {
  const volatile std::uint8_t* p = head.Data();
  return std::int32_t(std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24);
}

}  // namespace

TDataTable::TDataTable(TDataDirectory& directory)
    : directory_(directory), data_(*this), index_(*this), blob_(*this) {
  blob_.DeferFrees = true;
  heldLocks_.SetCapacity(kInitialBitmapBytes);
  recordsInUse_.SetCapacity(kInitialBitmapBytes);
  deferredUnlocks_.SetCapacity(kInitialBitmapBytes);
}

TDataTable::~TDataTable() {
  try {
    inTransaction_ = false;
    openCount_ = 0;
    if (open_) {
      ++openCount_;
      Close(true);
    }
  } catch (...) {
    // A destructor cannot report; the files close below in any case.
  }
  try {
    CloseFiles();
  } catch (...) {
  }
}

TDataSession& TDataTable::Session() const { return directory_.Session(); }

// ---- host callbacks ---------------------------------------------------------------

std::string TDataTable::DatabaseLocation() const { return directory_.GetLocation(); }
std::int32_t TDataTable::RecordBufferBytes() const { return Session().DataBufferBytes; }
std::int32_t TDataTable::RecordBufferCount() const { return Session().DataBufferRecords; }
std::int32_t TDataTable::BlobBufferBytes() const { return Session().BlobBufferBytes; }
std::int32_t TDataTable::BlobBufferCount() const { return Session().BlobBufferBlocks; }
std::int32_t TDataTable::IndexBufferSize() const { return Session().IndexBufferBytes; }
bool TDataTable::ForceBufferFlush() const { return Session().ForceBufferFlush(); }
bool TDataTable::StrictChangeDetection() const { return Session().StrictChangeDetection(); }

void TDataTable::ScrambleBlock(std::uint8_t* data, std::size_t count) {
  ScrambleBuffer(data, std::uint32_t(count), kDataScrambleSeed);
}

void TDataTable::UnscrambleBlock(std::uint8_t* data, std::size_t count) {
  UnscrambleBuffer(data, std::uint32_t(count), kDataScrambleSeed);
}

bool TDataTable::IsBlobField(std::uint16_t fieldNumber, std::string& fieldName) const {
  TFieldDescriptor d;
  if (!data_.FindFieldDescriptor(fieldNumber, d) || !d.IsBlob()) return false;
  fieldName = d.Name();
  return true;
}

std::string TDataTable::MakeTemporaryIndexFileName() {
  return MakeUniqueFileName(Session().GetPrivateDir(), ".IDX", inMemory_);
}

// ---- names --------------------------------------------------------------------

namespace {

std::string NameWithExtension(const std::string& base, const char* extension) {
  // Any extension of the name gives way ("T.DAT" opens "T.IDX" beside it).
  std::string text(TrimSpaceAndControls(base));
  const std::size_t dot = text.find_last_of('.');
  const std::size_t separator = text.find_last_of("\\/:");
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator)) text.resize(dot);
  return text + extension;
}

}  // namespace

std::string TDataTable::FileNameWith(const char* extension) const {
  return NameWithExtension(directory_.Path() + name_, extension);
}

void TDataTable::SetFileFlags(TFileHandler& file, const std::string& name) {
  file.FileName = name;
  file.Exclusive = exclusive_;
  file.InMemory = inMemory_;
  file.Temporary = temporary_;
}

bool TDataTable::IsRemote() const { return directory_.ServerTables(); }

void TDataTable::ReadRemoteTableInfo() {
  TDataSession& session = Session();
  auto exact = [&](void* destination, std::size_t size) {
    if (session.ReadReplyItem(destination, size) != size) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  };
  auto flag = [&] {
    std::uint8_t byte = 0;
    exact(&byte, 1);
    return byte != 0;
  };
  bool readOnly = false;
  if (session.ServerVersion() >= 30800) readOnly = flag();
  const bool readOnlyFiles = flag();
  std::array<std::uint8_t, kDataHeaderSize> header{};
  exact(header.data(), header.size());
  const std::uint16_t fieldCount = LoadLE16(header.data() + dathdr::kFieldCount);
  if (fieldCount > kMaxFieldCount) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  std::vector<TFieldDescriptor> fields(fieldCount);
  for (TFieldDescriptor& d : fields) exact(d.Bytes.data(), d.Bytes.size());
  std::uint8_t counter[4];
  exact(counter, 4);
  const std::int32_t indexChanges = std::int32_t(LoadLE32(counter));
  exact(counter, 4);
  const std::int32_t blobChanges = std::int32_t(LoadLE32(counter));
  data_.LoadRemoteHeader(header.data(), std::move(fields));
  remoteIndexChangeCount_ = indexChanges;
  remoteBlobChangeCount_ = blobChanges;
  readOnlyFiles_ = readOnlyFiles;
  readOnly_ = readOnly || readOnlyFiles;
}

void TDataTable::SetFileNames() {
  // The three names differ only in their extensions: the base is made once.
  const std::string base = FileNameWith("");
  SetFileFlags(data_, base + ".DAT");
  SetFileFlags(index_, base + ".IDX");
  SetFileFlags(blob_, base + ".BLB");
}

// ---- open and close ---------------------------------------------------------------

void TDataTable::Open(bool repairIndex, bool verifyOpen) {
  ++openCount_;
  reused_ = unparked_;
  unparked_ = false;
  if (open_) return;
  data_.OpenForRepair = verifyOpen;
  index_.OpenForRepair = verifyOpen;
  if (IsRemote()) {
    open_ = true;
    return;
  }
  indexFileRecreated_ = false;
  open_ = true;
  try {
    SetFileNames();
    data_.Open();
    OpenIndexFile(repairIndex);
    blobBlockSizeMismatch_ = false;
    if (data_.GetBlobFieldCount() > 0 || (DescriptorsHaveBlob() && blob_.FileExists())) OpenBlobFile();
  } catch (...) {
    try {
      CloseFiles();
    } catch (...) {
    }
    open_ = false;
    openCount_ = 0;
    indexFileRecreated_ = false;
    modifiedSinceOpen_ = false;
    throw;
  }
  readOnly_ = data_.ReadOnly || index_.ReadOnly || (blob_.Opened && blob_.ReadOnly);
  readOnlyFiles_ = data_.ReadOnlyAttribute || index_.ReadOnlyAttribute || (blob_.Opened && blob_.ReadOnlyAttribute);
  if (readOnlyFiles_) readOnly_ = true;
  readIndexSlot_ = readBlobSlot_ = heldIndexSlot_ = heldBlobSlot_ = 0;
}

void TDataTable::OpenIndexFile(bool repairIndex) {
  try {
    index_.Open();
    return;
  } catch (const ELDBEngineError& error) {
    // The lookup is case-blind, so "missing" here means no file of that name
    // in any case. Without a repair that rebuilds them, a new empty .IDX would
    // silently drop every index definition.
    if (error.ErrorCode != LDB_OSENOENT || !repairIndex) throw;
  }
  indexFileRecreated_ = true;
  index_.CreateFile();
  // Its keys are the data's: read by whoever reads the data file.
  index_.TakePermissionsOf(data_);
  index_.WriteHeader(true);
  index_.Close();
  index_.Open();
}

bool TDataTable::DescriptorsHaveBlob() const {
  for (const TFieldDescriptor& d : data_.Descriptors())
    if (d.IsBlob()) return true;
  return false;
}

// The block size is the data header's. When the file's size and next block
// number do not fit it but fit one other size, that size is the file's: the
// header field was damaged, and reading with it would take every chain for
// garbage. Such a table is only verified or repaired (CheckHeaders refuses).
void TDataTable::OpenBlobFile() {
  const std::uint32_t stated = data_.GetBlobBlockSize();
  const bool statedValid = stated > std::uint32_t(kBlockHeaderSize) && stated <= kMaxBlobBlockSize;
  blob_.SetBlockSize(statedValid ? stated : std::uint32_t(kDefaultBlobBlockSize));
  blob_.AllowOtherVersion = true;
  blob_.Open();
  const std::uint32_t used = blob_.GetBlockSize();
  // A file that is whole blocks of the stated size and reads sensibly with
  // it keeps it: only its next block number is off (a stop between writes).
  if (!blob_.LayoutFits(used) && !(statedValid && blob_.PlausibleLayout(used))) {
    const std::uint32_t layout = blob_.LayoutBlockSize();
    if (layout != 0 && layout != used && blob_.PlausibleLayout(layout)) blob_.SetBlockSize(layout);
  }
  blobBlockSizeMismatch_ = blob_.GetBlockSize() != stated;
}

void TDataTable::BeforeEarlyWrite(const void* file) {
  if (file != &data_ || readOnly_) return;
  StartIndexedCommit();
  data_.WriteBlobStampAhead();
  if (!blob_.Opened) return;
  // The blocks go first: the records about to be written may name them.
  StartBlobListing();
  blob_.WriteHeader(false);
  blob_.WriteDirtyBlocks();
  blob_.ForgetFreshBlocks();
}

void TDataTable::StartIndexedCommit() {
  if (commitMarked_ || inMemory_ || !index_.Opened || !data_.Opened) return;
  if (!index_.HasDirtyPages() && !index_.HeaderModified()) return;
  commitMarked_ = index_.WriteCommitUnderWay();
}

void TDataTable::StartBlobListing() {
  if (blobListing_ || !blob_.ListsBlocks()) return;
  // Another writer stopped (a kill) between the first and last header
  // writes of its listing: the chains the records name are walked and every
  // other block is listed again before this writer's blocks are written.
  // Blocks this process took or still gives back stay as they are.
  if (blob_.ListingUnderWay()) {
    std::vector<std::uint8_t> live(std::size_t(std::max<std::int64_t>(blob_.GetBlockCount(), 0)) + 1, 0);
    bool known = false;
    try {
      known = MarkLiveBlobChains(live);
    } catch (const std::exception&) {
      // A record that cannot be read leaves the blocks to a repair.
    }
    if (known) blob_.RelistStoppedListing(live);
  }
  blob_.SetListingUnderWay(true);
  blobListing_ = true;
}

// Every chain a live record names, as the records read through the cache
// (one at a time: the records this flush appends are only in the cache).
// False when one cannot be followed: the blocks then stay as they are, for
// a repair.
bool TDataTable::MarkLiveBlobChains(std::vector<std::uint8_t>& live) {
  return VisitLiveBlobValues(
      false, [&](std::int32_t first, std::int32_t stamp) { return blob_.MarkLiveChain(first, stamp, live); });
}

bool TDataTable::BlobValueStartsAt(std::int32_t n) {
  // A record that cannot be read cannot be ruled out.
  return !VisitLiveBlobValues(true, [n](std::int32_t first, std::int32_t) { return first != n; });
}

bool TDataTable::VisitLiveBlobValues(bool readAhead, const std::function<bool(std::int32_t, std::int32_t)>& visit) {
  std::vector<std::size_t> offsets;
  const std::size_t recordSize = data_.GetRecordSize();
  for (int p = 1; p <= data_.GetFieldCount(); ++p) {
    const TFieldDescriptor* d = data_.FieldDescriptorAt(p);
    if (d == nullptr || !d->IsBlob()) continue;
    if (std::size_t(d->Offset()) + 9 > recordSize) return false;
    offsets.push_back(d->Offset());
  }
  const std::int32_t physical = data_.GetPhysicalRecordCount();
  for (std::int32_t r = 1; r <= physical; ++r) {
    TRecord* record = nullptr;
    // No cursor: nothing resynchronises half-way through a store.
    if (!data_.GetRecord(nullptr, r, readAhead, false, true, record) || record == nullptr) return false;
    bool going = true;
    if (!record->GetDeleted()) {
      const std::uint8_t* image = record->GetBuffer();
      for (std::size_t at : offsets) {
        const std::int32_t first = std::int32_t(LoadLE32(image + at + 1));
        if (going && image[at] != 0 && first != 0) going = visit(first, std::int32_t(LoadLE32(image + at + 5)));
      }
    }
    data_.ReleaseRecord(record);
    if (!going) return false;
  }
  return true;
}

void TDataTable::CloseFiles() {
  UnmapFileHeads();
  TFirstFailure failure;
  if (index_.Opened) failure.Run([&] { index_.Close(); });
  if (blob_.Opened) failure.Run([&] { blob_.Close(); });
  if (data_.Opened) failure.Run([&] { data_.Close(); });
  failure.Rethrow();
}

void TDataTable::Close(bool discardTemporary) {
  if (!open_) return;
  if (openCount_ > 0) --openCount_;
  if (inTransaction_ || openCount_ > 0) return;
  if (idle_ && idleProcess_ != plat::ProcessId()) {
    // Kept idle by the parent of this forked process: the registry's file
    // objects it names are the parent's (a child starts a registry of its
    // own), so the files are let go of without asking it.
    for (TFileHandler* file : {static_cast<TFileHandler*>(&data_), static_cast<TFileHandler*>(&index_),
                               static_cast<TFileHandler*>(&blob_)}) {
      file->FileObject = nullptr;
      file->HandleId = 0;
    }
  }
  idle_ = false;
  describedOnly_ = false;
  if (IsRemote()) {
    // Locks of a remote table are the server's; nothing is held here.
    heldLocks_.SetSize(0);
    recordsInUse_.SetSize(0);
    deferredUnlocks_.SetSize(0);
    tableLocked_ = false;
    open_ = false;
    return;
  }
  TFirstFailure failure;
  if (exclusive_ && !readOnly_) {
    if (discardTemporary && temporary_) {
      failure.Run([&] { DiscardBuffers(true, false); });
    } else {
      failure.Run([&] { FlushBuffers(true, false, false, false, false); });
    }
  }
  failure.Run([&] { ReleaseAllLocks(); });
  readIndexSlot_ = readBlobSlot_ = heldIndexSlot_ = heldBlobSlot_ = 0;
  failure.Run([&] { CloseFiles(); });
  indexFileRecreated_ = false;
  modifiedSinceOpen_ = false;
  open_ = false;
  failure.Rethrow();
}

// ---- kept open between uses -----------------------------------------------------------

bool TDataTable::CanGoIdle() const {
  return open_ && !idle_ && openCount_ == 1 && !inTransaction_ && !exclusive_ && !inMemory_ && !temporary_ &&
         !IsRemote() && !data_.OpenForRepair && !index_.OpenForRepair && !indexFileRecreated_ &&
         !blobBlockSizeMismatch_ && data_.Opened && index_.Opened && !HasTemporaryIndex();
}

// A temporary index lives while its table is open: an open after the last
// close must not find it.
bool TDataTable::HasTemporaryIndex() const {
  // Every close of a table asks this: one call, not one per slot.
  return index_.HasTemporarySlot();
}

namespace {

std::array<TFileHandler*, 3> OpenHandlers(TDataFile& data, TIndexFile& index, TBlobFile& blob) {
  return {&data, &index, blob.Opened ? &blob : nullptr};
}

}  // namespace

bool TDataTable::GoIdle() {
  // A table lent for its description alone never took its handles back:
  // no lock can have been taken through them, and clearing the lock maps
  // (sized by the table's records) would cost more than the lend.
  const bool handlesIdle = describedOnly_;
  // What a close lets others see goes first: a shared table writes its
  // changes as it makes them, so only the locks are left to release.
  if (!handlesIdle) ReleaseAllLocks();
  reused_ = false;
  readIndexSlot_ = readBlobSlot_ = heldIndexSlot_ = heldBlobSlot_ = 0;
  describedOnly_ = false;
  const auto files = OpenHandlers(data_, index_, blob_);
  for (std::size_t i = 0; i < files.size() && !handlesIdle; ++i) {
    TFileHandler* file = files[i];
    if (file == nullptr) continue;
    if (file->FileObject == nullptr || !file->FileObject->SetHandleIdle(file->HandleId, true)) {
      for (std::size_t j = 0; j < i; ++j)
        if (files[j] != nullptr) files[j]->FileObject->SetHandleIdle(files[j]->HandleId, false);
      return false;
    }
  }
  openCount_ = 0;
  userCursorCount_ = 0;
  modifiedSinceOpen_ = false;
  idle_ = true;
  idleProcess_ = plat::ProcessId();
  return true;
}

bool TDataTable::Reuse() {
  if (!idle_ || idleProcess_ != plat::ProcessId()) return false;
  if (!TakeBackFiles() || CountersMovedOnDisk()) return false;
  idle_ = false;
  openCount_ = 1;
  reused_ = true;
  return true;
}

namespace {

// Whether the names of the files held still name them, the changes read.
bool HeldFilesStillNamed(TDataFile& data, TIndexFile& index, TBlobFile& blob) {
  for (TFileHandler* file : OpenHandlers(data, index, blob))
    if (file != nullptr && !file->FileObject->NameStillNamesFile()) return false;
  return true;
}

}  // namespace

bool TDataTable::Describe() {
  if (!idle_ || idleProcess_ != plat::ProcessId()) return false;
  // A table another process restructured, renamed or deleted since is
  // described anew, or found missing, by the ordinary open. Nothing is
  // taken back: a read of the changes begun since the statement's round
  // began serves every table it describes.
  CollectDiskNameChangesOfRound();
  if (!HeldFilesStillNamed(data_, index_, blob_)) return false;
  idle_ = false;
  openCount_ = 1;
  // The headers held serve the first cursor as a reused table's do.
  reused_ = true;
  describedOnly_ = true;
  return true;
}

bool TDataTable::Activate() {
  if (!describedOnly_) return true;
  // Rows another process changed meanwhile are found as a table in use
  // finds them: the next operation sees the counters moved.
  if (!TakeBackFiles()) return false;
  describedOnly_ = false;
  return true;
}

bool TDataTable::TakeBackFiles() {
  for (TFileHandler* file : OpenHandlers(data_, index_, blob_))
    if (file != nullptr && !file->FileObject->SetHandleIdle(file->HandleId, false)) return false;
  // Another process's restructure swaps the files, a rename or delete takes
  // the name away: the files held are no longer the table's. A read-only
  // attribute given or taken meanwhile changes how the table opens. What
  // another process changed before it let go of the share modes just taken
  // back is among the changes read here, so a name no change concerned
  // needs no stat.
  return NamesStillNameFiles() && MapFileHeads();
}

bool TDataTable::NamesStillNameFiles() {
  CollectDiskNameChanges();
  return HeldFilesStillNamed(data_, index_, blob_);
}

bool TDataTable::UsesFile(const TAbstractFile* file) const {
  return file != nullptr && ((data_.Opened && data_.FileObject == file) ||
                             (index_.Opened && index_.FileObject == file) ||
                             (blob_.Opened && blob_.FileObject == file));
}

void TDataTable::CreateFiles(const TTableDefinition& definition) {
  ++openCount_;
  open_ = true;
  if (IsRemote()) return;
  try {
    SetFileNames();
    data_.InitHeader(definition.LanguageId, definition.SortId, definition.Fields, definition.BlobBlockSize,
                     definition.Description, definition.Password, definition.Encrypted,
                     definition.UserMinorVersion, definition.UserMajorVersion);
    index_.CreateFile();
    index_.SetPrimaryIndex(definition.Indexes[kPrimarySlot]);
    const int secondaries = std::min(definition.SecondaryIndexCount, kMaxSecondaryIndexes);
    for (int i = 1; i <= secondaries; ++i) index_.AddIndexDescriptor(definition.Indexes[std::size_t(i)]);
    // An empty entry means "no text index given": the new file's default stays.
    const TIndexDescriptor& text = definition.Indexes[kTextIndexSlot];
    if (text.KeySize() != 0 || text.FieldCount() != 0) index_.SetIndexDescriptor(kTextIndexSlot, text);
    if (data_.GetBlobFieldCount() > 0) {
      blob_.SetBlockSize(data_.GetBlobBlockSize());
      blob_.CreateFile();
    }
  } catch (...) {
    // The files this create made go again: half a table would only fail to
    // open later. A temporary table's claimed name goes with them.
    std::vector<std::string> made;
    for (TFileHandler* file : {static_cast<TFileHandler*>(&data_), static_cast<TFileHandler*>(&index_),
                               static_cast<TFileHandler*>(&blob_)})
      if (file->Opened || (temporary_ && file == &data_)) made.push_back(file->FileName);
    try {
      CloseFiles();
    } catch (...) {
    }
    for (const std::string& file : made) FileList().DeleteFile(file, inMemory_);
    open_ = false;
    openCount_ = 0;
    modifiedSinceOpen_ = false;
    throw;
  }
  readOnly_ = readOnlyFiles_ = false;
  statementResult_ = definition.Reusable && temporary_;
  madeShape_.reset();
  if (definition.Reusable && temporary_ && !IsRemote() && definition.SecondaryIndexCount == 0 && !blob_.Opened &&
      !definition.Encrypted) {
    auto shape = std::make_unique<TMadeShape>();
    shape->DataHeader.assign(data_.HeaderImage(), data_.HeaderImage() + kDataHeaderSize);
    shape->Fields = data_.Descriptors();
    shape->Primary = index_.GetIndexDescriptor(kPrimarySlot);
    shape->Text = index_.GetIndexDescriptor(kTextIndexSlot);
    shape->InternalPrimary = index_.GetInternalPrimaryIndex();
    madeShape_ = std::move(shape);
  }
}

// ---- kept emptied for the next result of its shape ---------------------------------------

namespace {

// The bytes of an index descriptor that define the index, not where its
// pages lie.
bool SameIndexDefinition(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  constexpr int kDefinedUpTo = TIndexDescriptor::kRootPage;
  constexpr int kMarksFrom = TIndexDescriptor::kRebuildMark;
  constexpr int kMarksUpTo = TIndexDescriptor::kDataRootPage;
  constexpr int kFlagsFrom = TIndexDescriptor::kNoSubtreeCounts;
  constexpr int kFlagsUpTo = TIndexDescriptor::kReserved;
  return std::memcmp(a.Bytes.data(), b.Bytes.data(), kDefinedUpTo) == 0 &&
         std::memcmp(a.Bytes.data() + kMarksFrom, b.Bytes.data() + kMarksFrom, kMarksUpTo - kMarksFrom) == 0 &&
         std::memcmp(a.Bytes.data() + kFlagsFrom, b.Bytes.data() + kFlagsFrom, kFlagsUpTo - kFlagsFrom) == 0;
}

// Whether the file's contents lie in memory alone (a table in memory, or a
// temporary one held), and are small: a table kept so leaves nothing on the
// disk, and the room its files keep (emptied, they keep their capacity)
// takes little of the process's room for held files, which larger results
// need.
bool SmallInMemory(const TFileHandler& file) {
  constexpr std::int64_t kKeptFileBytes = 32 * 1024;
  if (file.FileObject == nullptr) return false;
  if (!file.FileObject->IsInMemory()) {
    const auto* physical = dynamic_cast<const TPhysicalFile*>(file.FileObject);
    if (physical == nullptr || physical->OSHandle() != kInvalidOSHandle) return false;
  }
  return file.FileObject->GetSize() <= kKeptFileBytes;
}

bool SameFields(const std::vector<TFieldDescriptor>& a, const std::vector<TFieldDescriptor>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.Bytes == y.Bytes;
         });
}

}  // namespace

bool TDataTable::CanPark() const {
  if (!madeShape_ || !open_ || idle_ || openCount_ != 1 || inTransaction_ || !exclusive_ || !temporary_ ||
      readOnly_ || IsRemote() || !data_.Opened || !index_.Opened || blob_.Opened || data_.OpenForRepair ||
      index_.OpenForRepair || indexFileRecreated_ || HasTemporaryIndex() || !SmallInMemory(data_) ||
      !SmallInMemory(index_))
    return false;
  // A user may have changed the description, the fields or the indexes
  // since: such a table is no longer what the next create asks for.
  const TMadeShape& made = *madeShape_;
  const std::uint8_t* header = data_.HeaderImage();
  constexpr std::pair<int, int> kDefined[] = {{dathdr::kBlobBlockSize, dathdr::kFreeListHead},
                                              {dathdr::kRecordSize, dathdr::kLastUpdate},
                                              {dathdr::kDescription, dathdr::kModifiedFlag}};
  for (const auto& [from, to] : kDefined)
    if (std::memcmp(header + from, made.DataHeader.data() + from, std::size_t(to - from)) != 0) return false;
  return SameFields(data_.Descriptors(), made.Fields) && index_.GetSecondaryIndexCount() == 0 &&
         index_.GetInternalPrimaryIndex() == made.InternalPrimary &&
         SameIndexDefinition(index_.GetIndexDescriptor(kPrimarySlot), made.Primary) &&
         SameIndexDefinition(index_.GetIndexDescriptor(kTextIndexSlot), made.Text);
}

void TDataTable::Park() {
  ReleaseAllLocks();
  // A table that never held a row nor an index page is as a create or the
  // last park left it.
  if (data_.GetNextRecordNumber() != 1 || index_.GetPageCount() != 0 || index_.GetRecordCount() != 0) {
    EmptyTable();
    MarkHeadersModified(true, true, false);
  }
  openCount_ = 0;
  userCursorCount_ = 0;
  reused_ = unparked_ = false;
  modifiedSinceOpen_ = false;
  readIndexSlot_ = readBlobSlot_ = heldIndexSlot_ = heldBlobSlot_ = 0;
  // Kept as an idle table is: a forked child that ends lets the files go
  // without deleting its parent's (Close).
  idle_ = true;
  idleProcess_ = plat::ProcessId();
}

bool TDataTable::Unpark() {
  if (!idle_ || idleProcess_ != plat::ProcessId()) return false;
  idle_ = false;
  unparked_ = true;
  return true;
}

void TDataTable::KeepDefinitionGiven(TTableDefinition given) {
  if (madeShape_) madeShape_->Given = std::make_unique<TTableDefinition>(std::move(given));
}

bool TDataTable::MadeAs(const TTableDefinition& definition) const {
  if (!madeShape_ || !madeShape_->Given) return false;
  const TTableDefinition& made = *madeShape_->Given;
  if (definition.SecondaryIndexCount != made.SecondaryIndexCount || definition.LanguageId != made.LanguageId ||
      definition.SortId != made.SortId || definition.UserMajorVersion != made.UserMajorVersion ||
      definition.UserMinorVersion != made.UserMinorVersion || definition.Encrypted != made.Encrypted ||
      definition.BlobBlockSize != made.BlobBlockSize || definition.Description != made.Description ||
      definition.Password != made.Password || !SameFields(definition.Fields, made.Fields))
    return false;
  // Without secondary indexes a create reads only these two entries.
  return definition.Indexes[kPrimarySlot].Bytes == made.Indexes[kPrimarySlot].Bytes &&
         definition.Indexes[kTextIndexSlot].Bytes == made.Indexes[kTextIndexSlot].Bytes;
}

void TDataTable::KeepCreatedOpen() {
  if (IsRemote()) return;
  if (exclusive_ && !readOnly_) FlushBuffers(true, false, false, false, false);
  for (TFileHandler* file : {static_cast<TFileHandler*>(&data_), static_cast<TFileHandler*>(&index_),
                             static_cast<TFileHandler*>(&blob_)})
    file->KeepCreatedHandle();
  data_.OpenForRepair = index_.OpenForRepair = false;
  indexFileRecreated_ = false;
  blobBlockSizeMismatch_ = false;
  modifiedSinceOpen_ = false;
  readIndexSlot_ = readBlobSlot_ = heldIndexSlot_ = heldBlobSlot_ = 0;
}

void TDataTable::DeleteFiles() {
  if (IsRemote()) return;
  SetFileNames();
  // Every file is checked before the first goes, so a refusal never leaves
  // half a table: the .DAT and .IDX must exist, and no handle anywhere (this
  // process or another) may hold any of them.
  const bool hasBlob = blob_.FileExists();
  std::vector<TFileHandler*> files{&data_, &index_};
  if (hasBlob) files.push_back(&blob_);
  for (TFileHandler* file : files) {
    if (!file->FileExists()) RaiseEngineError(LDB_OSENOENT, {}, {}, {}, file->FileName);
  }
  for (TFileHandler* file : files) {
    TFileHandler probe;
    probe.FileName = file->FileName;
    probe.InMemory = inMemory_;
    probe.Exclusive = true;
    probe.Open();
    probe.Close();
  }
  for (TFileHandler* file : files) file->DeleteFile();
}

void TDataTable::RenameFiles(const std::string& newName, bool backup) {
  if (IsRemote()) return;
  SetFileNames();
  const std::string base =
      (HasPathCharacters(newName) || inMemory_) ? newName : directory_.Path() + newName;
  struct TStep {
    TFileHandler* file;
    const char* extension;
    const char* backupExtension;
  };
  const TStep steps[] = {{&data_, ".DAT", ".DBK"}, {&index_, ".IDX", ".IBK"}, {&blob_, ".BLB", ".BBK"}};
  for (const TStep& step : steps) {
    if (!step.file->FileExists()) continue;
    const std::string target = NameWithExtension(base, backup ? step.backupExtension : step.extension);
    if (backup && !inMemory_ && RegisteredFileExists(target, false)) {
      const std::int32_t result = FileList().DeleteFile(target, false);
      if (result < 0) RaiseEngineError(TErrorCode(-result), {}, {}, {}, target);
    }
    step.file->RenameFile(target);
  }
}

// ---- whole-file operations -----------------------------------------------------------

void TDataTable::EmptyTable() {
  if (IsRemote()) return;
  data_.Empty();
  index_.Empty();
  if (HasBlobFile()) blob_.Empty();
  // The index file dropped its cached pages as it emptied.
  DiscardBuffers(true, false, false);
}

void TDataTable::EmptyIndexFile() {
  index_.Empty();
  index_.DiscardPages(false);
}

void TDataTable::BackupIndexFile() {
  FlushBuffers(false, false, false, false, false);
  index_.CopyTo(FileNameWith(".IBK"), false);
}

void TDataTable::RestoreIndexFile(bool skipCopy, bool deleteBackup) {
  const std::string backup = FileNameWith(".IBK");
  if (!skipCopy) index_.CopyFrom(backup, false);
  if (deleteBackup && DiskFileExists(backup)) {
    const std::int32_t result = FileList().DeleteFile(backup, false);
    if (result < 0) RaiseEngineError(TErrorCode(-result), {}, {}, {}, backup);
  }
}

void TDataTable::VerifyHeaders(TFileCursor& dataCursor, TIndexCursor& indexCursor, bool repair, bool& dataOk,
                               bool& indexOk, bool& blobOk) {
  dataOk = VerifyDataHeader(data_, dataCursor, !repair);
  indexOk = VerifyIndexHeader(index_, indexCursor, !repair, data_.Descriptors());
  blobOk = VerifyBlobHeader(dataCursor, repair);
}

// The BLOB side of the header step: the block size the data header gives,
// then the BLOB file's own header against the file.
bool TDataTable::VerifyBlobHeader(TFileCursor& cursor, bool repair) {
  if (!HasBlobFile()) return true;
  bool sound = true;
  if (blobBlockSizeMismatch_) {
    sound = false;
    cursor.DoVerifyLog(std::string("Invalid BLOB block size in table header") + (repair ? ", error fixed" : ""));
    if (repair) {
      data_.SetBlobBlockSize(blob_.GetBlockSize());
      blobBlockSizeMismatch_ = false;
    }
  }
  if (!blob_.VerifyFile(cursor, !repair)) sound = false;
  return sound;
}

// The session keeps folders with the engine's "\\" separator; run files are
// opened by the platform, which takes "/".
std::string TDataTable::PrivateDirectory() const {
  std::string folder = Session().GetPrivateDir();
  std::replace(folder.begin(), folder.end(), '\\', '/');
  return folder;
}

void TDataTable::CheckHeaders() {
  if (IsRemote()) return;
  CheckDataHeader(data_);
  if (!indexFileRecreated_) CheckIndexHeader(index_, data_.Descriptors());
  // A BLOB field count that disagrees with the descriptors would have
  // values stored or freed as if the table had no BLOBs: only a repair,
  // which counts them again, may open such a table.
  int blobFields = 0;
  for (const TFieldDescriptor& d : data_.Descriptors()) blobFields += d.IsBlob() ? 1 : 0;
  if (data_.GetBlobFieldCount() != blobFields) data_.RaiseError(LDB_HEADERCORRUPT);
  if (HasBlobFile()) {
    if (blobBlockSizeMismatch_) blob_.RaiseError(LDB_HEADERCORRUPT);
    blob_.CheckHeader();
  }
}

// ---- change detection and buffers ----------------------------------------------------

bool TDataTable::RefreshIfChanged() {
  if (exclusive_ || (inTransaction_ && transactionLock_)) return false;
  // The mapped heads show the counters the files hold: unchanged, no header
  // is read again.
  if (headsMapped_ && !CountersMovedOnDisk()) return false;
  return RereadChangedHeaders();
}

bool TDataTable::MapFileHeads() {
  if (headsMapped_) return true;
  if (!open_ || inMemory_ || IsRemote()) return false;
  // Mapped through the descriptors the files are read with, the heads show
  // the very files whose headers the table holds, with no second open.
  headsMapped_ = heads_[0].Map(DescriptorOf(data_), 4) && heads_[1].Map(DescriptorOf(index_), 4) &&
                 (!HasBlobFile() || heads_[2].Map(DescriptorOf(blob_), 4));
  if (!headsMapped_) UnmapFileHeads();
  return headsMapped_;
}

void TDataTable::UnmapFileHeads() {
  headsMapped_ = false;
  for (plat::MappedFileHead& head : heads_) head.Close();
}

bool TDataTable::CountersMovedOnDisk() const {
  if (!headsMapped_) return true;
  if (CounterOf(heads_[0]) != data_.GetChangeCount()) return true;
  if (CounterOf(heads_[1]) != index_.GetChangeCount()) return true;
  return heads_[2].Data() != nullptr && CounterOf(heads_[2]) != GetBlobChangeCount();
}

bool TDataTable::RereadChangedHeaders() {
  if (IsRemote()) return false;
  bool changed = false;
  if (index_.HeaderChanged()) {
    index_.DiscardPages(false);
    data_.HeaderChanged();
    data_.DiscardRecords();
    changed = true;
  } else if (data_.HeaderChanged()) {
    data_.DiscardRecords();
    changed = true;
  }
  if (HasBlobFile() && blob_.HeaderChanged()) {
    blob_.DiscardBlocks();
    changed = true;
  }
  return changed;
}

void TDataTable::FlushBuffers(bool trim, bool forceData, bool forceIndex, bool forceBlob, bool flushToDisk) {
  if (IsRemote()) return;
  if (readOnly_) return;
  if (inTransaction_) {
    MarkHeadersModified(forceData, forceIndex, forceBlob);
    return;
  }
  const bool flush = flushToDisk || ForceBufferFlush();
  // Each row stays whole at every instant: the new BLOB blocks (taken from
  // free space) are written first, then the records and keys that name
  // them, and only then are the blocks the old values used given back.
  // The BLOB header goes before the blocks, marked while the listing is
  // under way: a writer stopped before the end leaves blocks no value uses
  // off the list, and the next one to list blocks lists them again.
  if (HasBlobFile()) {
    StartBlobListing();
    bool wrote = blob_.WriteHeader(forceBlob);
    wrote = blob_.WriteDirtyBlocks() || wrote;
    if (wrote && flush) blob_.Flush();
  }
  // Records go before the keys that name them: a writer stopped between
  // the two leaves the index header marked, and the next open builds the
  // indexes again from the records.
  StartIndexedCommit();
  if (data_.Opened) {
    data_.WriteBlobStampAhead();
    bool wrote = data_.WriteDirtyRecords();
    wrote = data_.WriteHeader(forceData) || wrote;
    wrote = data_.WriteFieldDescriptors() || wrote;
    if (wrote && flush) data_.Flush();
    if (trim) data_.TrimRecordCache();
  }
  if (index_.Opened) {
    bool wrote = index_.WriteDirtyPages(false);
    wrote = index_.WriteHeader(forceIndex || commitMarked_) || wrote;
    commitMarked_ = false;
    if (wrote && flush) index_.Flush();
    if (trim) index_.TrimPageCache();
  }
  if (HasBlobFile()) {
    blob_.ForgetFreshBlocks();
    if (blob_.ReleasePendingFrees(nullptr) || blobListing_) {
      bool wrote = blob_.WriteDirtyBlocks();
      // The mark goes with the header that lists the last block.
      blob_.SetListingUnderWay(false);
      blobListing_ = false;
      wrote = blob_.WriteHeader(false) || wrote;
      if (wrote && flush) blob_.Flush();
    }
    if (trim) blob_.TrimBlockCache();
  }
}

void TDataTable::MarkHeadersModified(bool data, bool index, bool blob) {
  if (IsRemote()) return;
  if (data && data_.Opened) data_.MarkHeaderModified();
  if (index && index_.Opened) index_.MarkHeaderModified();
  if (blob && HasBlobFile()) blob_.MarkHeaderModified();
}

void TDataTable::DiscardBuffers(bool trim, bool reread, bool indexPages) {
  if (IsRemote()) return;
  if (data_.Opened) {
    data_.DiscardRecords();
    if (trim) data_.TrimRecordCache();
    if (reread) data_.ReadHeader();
  }
  if (index_.Opened) {
    if (indexPages) index_.DiscardPages(false);
    if (trim) index_.TrimPageCache();
    if (reread) index_.ReadHeader();
  }
  if (HasBlobFile()) {
    blob_.DiscardBlocks();
    if (trim) blob_.TrimBlockCache();
    if (reread) blob_.ReadHeader();
  }
}

// ---- transactions ----------------------------------------------------------------

void TDataTable::BeginTransaction() {
  if (readOnly_ || inTransaction_) return;
  // A statement's result stays what its run wrote: the rows of a run inside
  // the transaction are its answer still after a rollback, and its emptying
  // (the files cut short, which no rollback gives back) must not meet a
  // rollback that reads again headers naming the records cut away.
  if (statementResult_ && !IsRemote()) return;
  // The server carries a remote table's transaction.
  if (IsRemote()) {
    inTransaction_ = true;
    return;
  }
  if (exclusive_) FlushBuffers(false, false, false, false, false);
  index_.WriteDirtyPages(true);
  inTransaction_ = true;
  transactionLock_ = false;
  try {
    TransactionLock();
  } catch (...) {
    // Nothing of the transaction is held: the table stays outside it.
    inTransaction_ = false;
    throw;
  }
}

void TDataTable::CommitTransaction(bool end, bool flush) {
  if (readOnly_ || !inTransaction_) return;
  if (IsRemote()) return;
  inTransaction_ = false;
  // A table no cursor holds is closed once the transaction ends: trimming
  // its caches first would only hand entries back one by one before the
  // close drops them all.
  const bool trim = end && openCount_ > 0;
  try {
    FlushBuffers(trim, false, false, false, flush);
    index_.WriteDirtyPages(true);
  } catch (...) {
    inTransaction_ = true;
    throw;
  }
  inTransaction_ = true;
}

void TDataTable::EndTransaction(bool end) {
  if (readOnly_ || !inTransaction_) return;
  if (IsRemote()) {
    inTransaction_ = false;
    return;
  }
  if (end) {
    TFirstFailure failure;
    failure.Run([&] { WriteUnlock(); });
    failure.Run([&] { TransactionUnlock(); });
    inTransaction_ = false;
    failure.Rethrow();
    return;
  }
  // The transaction goes on: the unlocks it deferred run now, outside it.
  inTransaction_ = false;
  transactionLock_ = false;
  TFirstFailure failure;
  if (!tableLocked_) {
    failure.Run([&] { UnlockRecords(true); });
  } else if (!tableLockedAtTransaction_) {
    failure.Run([&] { UnlockTable(); });
  }
  inTransaction_ = true;
  transactionLock_ = true;
  failure.Run([&] { WriteUnlock(); });
  failure.Rethrow();
}

void TDataTable::RollbackTransaction() {
  if (readOnly_ || !inTransaction_) return;
  inTransaction_ = false;
  if (IsRemote()) return;
  TFirstFailure failure;
  // Keys held back for rows that are about to go.
  failure.Run([&] { index_.DropHeldKeys(); });
  // A commit that failed half-way may have left write locks behind.
  failure.Run([&] { WriteUnlock(); });
  failure.Run([&] {
    DiscardBuffers(true, true);
    index_.DiscardPages(true);
  });
  failure.Run([&] { TransactionUnlock(); });
  failure.Rethrow();
}

}  // namespace ldb

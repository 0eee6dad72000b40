// Upgrade of a table stored in an older file version (versions 0 to 4) to
// the current one.
//
// The run never changes the old files in place. It writes the new data,
// index and BLOB files under unique temporary names beside the table (same
// folder, so that a rename moves them in as a whole; extensions no table
// file has, so a file a killed run left behind never passes for a table),
// and only when all of
// them are complete and flushed does it swap them in, each old file staying
// as its backup (".DUP", ".IUP", ".BUP"). Any failure before the swap ends
// deletes the temporaries and leaves the old table as it was, so the upgrade
// can run again; a failure inside the swap puts the renamed files back.
// Then a repair rebuilds every index from the records.
//
// Everything read from the old files is checked before use: field count,
// record size, each field's old offset and size against the old record, the
// record and block counts against the file sizes, and every BLOB link.
// Texts of the old descriptors are read in the table locale's notation,
// passed explicitly: the process's current format settings are not touched.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/verify_texts.h"
#include "engine/expressions/value_conversion.h"
#include "engine/files/blob_file.h"
#include "engine/services/compression.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "engine/services/shared_files.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// An old header page whose links name pages its own file never had is
// damaged: those links (all of them, when its page count is impossible) are
// dropped, so the new header opens and the repair rebuilds what they held.
void DropLinksPastTheOldFile(std::uint8_t* page) {
  std::int64_t next = std::int32_t(LoadLE32(page + idxhdr::kNextPage));
  if (next < 1 || next > kMaxNextPageNumber) {
    next = 1;
    StoreLE32(page + idxhdr::kNextPage, 1);
  }
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    if (idxhdr::kDescriptors + std::int64_t(slot + 1) * kIndexDescriptorSize > idxhdr::kRecordCount) break;
    std::uint8_t* d = page + idxhdr::kDescriptors + std::size_t(slot) * kIndexDescriptorSize;
    for (int link : {TIndexDescriptor::kRootPage, TIndexDescriptor::kFreePage, TIndexDescriptor::kDataRootPage}) {
      const std::int32_t number = std::int32_t(LoadLE32(d + link));
      if (number < 0 || number >= next) StoreLE32(d + link, 0);
    }
  }
}

// Closes a file on every way out of a step; a close that fails there has
// nothing left to report to.
struct TFileCloser {
  TFileHandler& f;
  ~TFileCloser() {
    try {
      if (f.Opened) f.Close();
    } catch (...) {
    }
  }
};

constexpr std::uint8_t kCurrentTableVersion = 5;
const char* const kVersionText = "3.00";
constexpr int kOldDescriptorSize = 265;
constexpr std::int64_t kOldIndexHeaderSize = 2560;
constexpr int kOldIndexDescriptorSize = 76;
constexpr std::int64_t kIndexHeaderPage = 4096;
constexpr std::int64_t kUpgradedEngineVersion = 33000;  // 3.30 in the currency form
constexpr std::size_t kWriteChunk = 1 << 16;

struct TOldField {
  TFieldDescriptor New;
  std::uint16_t OldOffset = 0;
  std::uint8_t OldDecimals = 0;
};

// One file written front to back in large pieces.
class TSequentialWriter {
 public:
  explicit TSequentialWriter(TFileHandler& file) : file_(file) {}
  void Append(const std::uint8_t* bytes, std::size_t count) {
    buffer_.insert(buffer_.end(), bytes, bytes + count);
    if (buffer_.size() >= kWriteChunk) Drain();
  }
  void Finish() {
    Drain();
    file_.Flush();
  }

 private:
  void Drain() {
    if (buffer_.empty()) return;
    {
      TFileAccess access(file_);
      file_.Seek(0, at_);
      file_.Write(buffer_.data(), std::int64_t(buffer_.size()));
    }
    at_ += std::int64_t(buffer_.size());
    buffer_.clear();
  }
  TFileHandler& file_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t at_ = 0;
};

std::int32_t BlobOffsetToBlock(std::int32_t offset, std::uint32_t blockSize) {
  if (offset <= 0) return 0;
  if (offset < kBlobHeaderSize || (std::int64_t(offset) - kBlobHeaderSize) % blockSize != 0) return -1;
  return std::int32_t((std::int64_t(offset) - kBlobHeaderSize) / blockSize + 1);
}

std::string Text(const std::string& table, const char* what) {
  return std::string(what) + " of " + table + " upgraded to " + "latest table version " + kVersionText;
}

}  // namespace

// The state of one upgrade: the old files' names and facts, and the new
// files written so far (deleted again unless the swap took them).
struct TTableMaintenance::TUpgradeRun {
  std::string Base;  // folder + table name
  bool InMemory = false;
  std::uint8_t Version = 0;
  bool Encrypted = false;
  std::uint32_t BlockSize = 512;
  std::int32_t PhysicalCount = 0;
  std::uint16_t OldRecordSize = 0;
  std::uint16_t NewRecordSize = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t BlobFieldCount = 0;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  std::array<std::uint8_t, kDataHeaderSize> Header{};
  std::vector<TOldField> Fields;
  std::vector<std::string> Temporaries;
  int Step = 1;
  int LastPercent = 0;

  std::string Live(const char* extension) const { return Base + extension; }
};

void TTableMaintenance::UpgradeCheckpoint(const char* step) {
  if (cursor_.Callbacks().UpgradeStepHook) cursor_.Callbacks().UpgradeStepHook(step);
}

void TTableMaintenance::UpgradeProgress(TUpgradeRun& run, const std::string& text, std::int64_t done,
                                        std::int64_t total) {
  const int percent = total <= 0 ? 100 : int(done * 100 / total);
  if (percent >= run.LastPercent + run.Step || (percent == 100 && run.LastPercent < 100)) {
    run.LastPercent = percent;
    cursor_.Callbacks().DoUpgradeProgress(text, percent);
  }
}

void TTableMaintenance::UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
  RequireClosed();
  RequireExclusiveTable();
  if (cursor_.GetOptions().ReadOnly) RaiseError(LDB_OSEACCES);
  if (remote_) return remote_->RemoteUpgradeTable(progressCallbackAssigned, logCallbackAssigned);
  // Another cursor of this process that has the table open would keep its
  // old files under it.
  if (TDataTable* open = cursor_.GetDatabase().FindTable(cursor_.Layout().TableName, cursor_.GetOptions().InMemory);
      open && open->IsOpen())
    RaiseError(LDB_TABLEOPEN);

  TUpgradeRun run;
  run.Base = cursor_.GetOptions().InMemory ? cursor_.Layout().TableName : cursor_.GetDatabase().Path() + cursor_.Layout().TableName;
  run.InMemory = cursor_.GetOptions().InMemory;
  run.Step = std::max(1, ProgressPercentStep());
  try {
    if (!UpgradeFiles(run)) {
      cursor_.Callbacks().UpgradeProgressCallback = nullptr;
      cursor_.Callbacks().UpgradeLogCallback = nullptr;
      return;
    }
  } catch (...) {
    DropTemporaries(run);
    throw;
  }
  UpgradeCheckpoint("swapped");
  cursor_.Callbacks().SetVerifyProgressCallback([this](TDataCursor&, const std::string& text, int percent) {
    cursor_.Callbacks().DoUpgradeProgress(text, percent);
  });
  cursor_.Callbacks().SetVerifyLogCallback(
      [this](TDataCursor&, const std::string& text) { cursor_.Callbacks().DoUpgradeLog(text); });
  VerifyTable(false, true, progressCallbackAssigned, logCallbackAssigned, true);
  cursor_.Callbacks().DoUpgradeLog("Upgrade of table " + cursor_.Layout().TableName + " to version " + kVersionText +
                                   " completed at " + NowDateTimeText());
  cursor_.Callbacks().UpgradeProgressCallback = nullptr;
  cursor_.Callbacks().UpgradeLogCallback = nullptr;
}

void TTableMaintenance::DropTemporaries(TUpgradeRun& run) {
  for (const std::string& name : run.Temporaries) {
    if (RegisteredFileExists(name, run.InMemory)) FileList().DeleteFile(name, run.InMemory);
  }
  run.Temporaries.clear();
}

// False when the table needs no upgrade (the reason is logged).
bool TTableMaintenance::UpgradeFiles(TUpgradeRun& run) {
  TFileHandler oldData;
  oldData.FileName = run.Live(".DAT");
  oldData.InMemory = run.InMemory;
  oldData.Exclusive = true;
  oldData.Open();
  std::string newData, newIndex, newBlob;
  {
    TFileCloser closer{oldData};
    oldData.ReadAt(run.Header.data(), kDataHeaderSize, 0);
    run.Version = run.Header[dathdr::kVersion];
    if (run.Version == kCurrentTableVersion) {
      cursor_.Callbacks().DoUpgradeLog(cursor_.Layout().TableName + " is already at the highest " + "table version of " +
                                       kVersionText + ", upgrade aborted");
      return false;
    }
    if (run.Version > kCurrentTableVersion) {
      cursor_.Callbacks().DoUpgradeLog(cursor_.Layout().TableName + " is already at a higher " +
                                       "table version then the current engine version" + ", upgrade aborted");
      return false;
    }
    ReadOldHeader(run, oldData);
    cursor_.Callbacks().DoUpgradeLog("Upgrade of table " + cursor_.Layout().TableName + " to version " + kVersionText +
                                     " started at " + NowDateTimeText());
    newData = WriteNewDataFile(run, oldData);
  }
  UpgradeCheckpoint("data written");
  newIndex = WriteNewIndexFile(run);
  UpgradeCheckpoint("index written");
  if (run.BlobFieldCount > 0) {
    newBlob = WriteNewBlobFile(run);
    UpgradeCheckpoint("BLOB written");
  }
  SwapInFiles(run, newData, newIndex, newBlob);
  run.Temporaries.clear();
  return true;
}

void TTableMaintenance::ReadOldHeader(TUpgradeRun& run, TFileHandler& oldData) {
  const std::uint8_t* h = run.Header.data();
  run.Encrypted = h[dathdr::kEncrypted] != 0;
  run.BlockSize = LoadLE32(h + dathdr::kBlobBlockSize);
  if (run.BlockSize == 0) run.BlockSize = 512;
  run.PhysicalCount = std::int32_t(LoadLE32(h + dathdr::kNextRecord)) - 1;
  run.OldRecordSize = LoadLE16(h + dathdr::kRecordSize);
  run.FieldCount = LoadLE16(h + dathdr::kFieldCount);
  run.BlobFieldCount = LoadLE16(h + dathdr::kBlobFieldCount);
  run.LanguageId = LoadLE16(h + dathdr::kLanguageId);
  run.SortId = LoadLE16(h + dathdr::kSortId);
  // The old header is taken as it stands, but nothing it says may make the
  // run read or write past a buffer or the file.
  const std::int64_t descriptorSize = run.Version >= 3 ? kFieldDescriptorSize : kOldDescriptorSize;
  const std::int64_t records = kDataHeaderSize + std::int64_t(run.FieldCount) * descriptorSize;
  if (run.FieldCount == 0 || run.FieldCount > kMaxCursorFields || run.OldRecordSize < 9 || run.PhysicalCount < 0 ||
      run.BlockSize <= std::uint32_t(kBlockHeaderSize) || run.BlockSize > std::uint32_t(kMaxBlobBlockSize) ||
      records + std::int64_t(run.PhysicalCount) * run.OldRecordSize > oldData.GetSize())
    RaiseError(LDB_HEADERCORRUPT);
  if (!run.Encrypted) return;
  std::string password = LoadShortString(h + dathdr::kPassword, kPasswordLength);
  if (!password.empty())
    UnscrambleBuffer(reinterpret_cast<std::uint8_t*>(password.data()), std::uint32_t(password.size()),
                     kTextScrambleSeed);
  while (!cursor_.GetDatabase().Session().HasPassword(password)) {
    if (!cursor_.Callbacks().CallPasswordCallback()) RaiseError(LDB_NOTSUFFTABLERIGHTS);
  }
}

std::string TTableMaintenance::MakeUpgradeTemporary(TUpgradeRun& run, const char* extension, TFileHandler& file) {
  const std::string folder = run.InMemory ? std::string() : cursor_.GetDatabase().Path();
  const std::string name = MakeUniqueFileName(folder, extension, run.InMemory);
  run.Temporaries.push_back(name);
  file.FileName = name;
  file.InMemory = run.InMemory;
  file.Exclusive = true;
  file.CreateFile();
  return name;
}

void TTableMaintenance::ReadOldDescriptors(TUpgradeRun& run, TFileHandler& oldData) {
  const int size = run.Version >= 3 ? kFieldDescriptorSize : kOldDescriptorSize;
  std::vector<std::uint8_t> area(std::size_t(run.FieldCount) * std::size_t(size));
  oldData.ReadAt(area.data(), std::int64_t(area.size()), kDataHeaderSize);
  if (run.Encrypted) {
    // Older versions scrambled the block with a 16-bit length.
    const std::uint32_t length = run.Version >= 4 ? std::uint32_t(area.size()) : std::uint32_t(area.size() % 65536);
    UnscrambleBuffer(area.data(), length, kDataScrambleSeed);
  }
  LocaleFormatSettings notation;
  GetLocaleFormatSettings(run.LanguageId, run.SortId, notation);
  run.Fields.clear();
  run.Fields.reserve(run.FieldCount);
  std::int64_t offset = 9;
  run.LastPercent = 0;
  const std::string progress = "Upgrading field definitions for " + cursor_.Layout().TableName;
  for (int i = 0; i < run.FieldCount; ++i) {
    const std::uint8_t* d = area.data() + std::size_t(i) * std::size_t(size);
    TOldField f;
    TFieldDescriptor& n = f.New;
    n.SetNumber(LoadLE16(d));
    n.SetName(LoadShortString(d + 2, TFieldDescriptor::kNameLength));
    n.SetDescription(LoadShortString(d + 33, TFieldDescriptor::kTextLength));
    n.SetType(d[84]);
    n.SetSubtype(d[85]);
    n.SetDeclaredSize(d[86]);
    n.SetDeclaredDecimals(d[87]);
    std::string minimum, maximum, fallback;
    if (run.Version >= 3) {
      f.OldOffset = LoadLE16(d + TFieldDescriptor::kOffset);
      f.OldDecimals = d[TFieldDescriptor::kStoredDecimals];
      n.SetRequired(d[TFieldDescriptor::kRequired] != 0);
      n.SetCharCase(run.Version == 4 ? d[TFieldDescriptor::kCharCase] : 0);
      minimum = LoadShortString(d + TFieldDescriptor::kMinimum, TFieldDescriptor::kTextLength);
      maximum = LoadShortString(d + TFieldDescriptor::kMaximum, TFieldDescriptor::kTextLength);
      fallback = LoadShortString(d + TFieldDescriptor::kDefault, TFieldDescriptor::kTextLength);
    } else {
      f.OldOffset = LoadLE16(d + 88);
      f.OldDecimals = d[87];
      n.SetRequired(d[90] != 0);
      minimum = LoadShortString(d + 92, TFieldDescriptor::kTextLength);
      maximum = LoadShortString(d + 143, TFieldDescriptor::kTextLength);
      fallback = LoadShortString(d + 194, TFieldDescriptor::kTextLength);
    }
    auto converted = [&](const std::string& text) {
      std::string value = UpgradeDefaultValueText(text, n.Type(), notation);
      if (value.size() > std::size_t(TFieldDescriptor::kTextLength)) value.resize(TFieldDescriptor::kTextLength);
      return value;
    };
    n.SetMinimum(converted(minimum));
    n.SetMaximum(converted(maximum));
    n.SetDefault(converted(fallback));
    n.SetStoredSize(FieldPhysicalSize(n.Type(), n.DeclaredSize()));
    n.SetStoredDecimals(n.DeclaredDecimals());
    if (n.Type() == 0 || (n.StoredSize() == 0 && !n.IsAutoInc())) RaiseError(LDB_HEADERCORRUPT);
    if (n.IsAutoInc()) {
      n.SetOffset(5);
    } else {
      n.SetOffset(std::uint16_t(std::min<std::int64_t>(offset, 0xFFFF)));
      offset += n.StoredSize() + 1;
    }
    if (offset > 0xFFFF || std::int64_t(f.OldOffset) + OldFieldBytes(run, n) > run.OldRecordSize)
      RaiseError(LDB_HEADERCORRUPT);
    run.Fields.push_back(f);
    UpgradeProgress(run, progress, i + 1, run.FieldCount);
  }
  run.NewRecordSize = std::uint16_t(offset);
}

// Bytes a field takes in an old record, null byte included.
std::int64_t TTableMaintenance::OldFieldBytes(const TUpgradeRun& run, const TFieldDescriptor& d) {
  if (d.IsAutoInc()) return 0;
  if (d.Type() == kFieldBlob) return run.Version == 4 ? 9 : 5;
  if (d.Type() == kFieldBcd) return 9;
  return std::int64_t(d.StoredSize()) + 1;
}

std::string TTableMaintenance::WriteNewDataFile(TUpgradeRun& run, TFileHandler& oldData) {
  ReadOldDescriptors(run, oldData);
  std::uint8_t* h = run.Header.data();
  h[dathdr::kVersion] = kCurrentTableVersion;
  if (run.Version < 4)
    StoreLE32(h + dathdr::kLastBlobStamp,
              std::uint32_t(std::int64_t(run.BlobFieldCount) * std::int64_t(run.PhysicalCount)));
  for (int i = 0; i < 8; ++i) h[dathdr::kEngineVersion + i] = std::uint8_t(std::uint64_t(kUpgradedEngineVersion) >> (8 * i));
  StoreLE16(h + dathdr::kRecordSize, run.NewRecordSize);
  h[dathdr::kModifiedFlag] = 0;

  TFileHandler file;
  const std::string name = MakeUpgradeTemporary(run, ".UPGDAT", file);
  TFileCloser closer{file};
  TSequentialWriter out(file);
  out.Append(h, kDataHeaderSize);
  std::vector<std::uint8_t> descriptors;
  descriptors.reserve(run.Fields.size() * kFieldDescriptorSize);
  for (const TOldField& f : run.Fields) descriptors.insert(descriptors.end(), f.New.Bytes.begin(), f.New.Bytes.end());
  if (run.Encrypted) ScrambleBuffer(descriptors.data(), std::uint32_t(descriptors.size()), kDataScrambleSeed);
  out.Append(descriptors.data(), descriptors.size());
  if (run.LastPercent < 100)
    cursor_.Callbacks().DoUpgradeProgress("Upgrading field definitions for " + cursor_.Layout().TableName, 100);
  cursor_.Callbacks().DoUpgradeLog(Text(cursor_.Layout().TableName, "Field definitions"));

  const std::int64_t start = kDataHeaderSize + std::int64_t(run.FieldCount) *
                                                   (run.Version >= 3 ? kFieldDescriptorSize : kOldDescriptorSize);
  std::vector<std::uint8_t> oldRecord(run.OldRecordSize);
  std::vector<std::uint8_t> newRecord(run.NewRecordSize);
  const std::string progress = "Upgrading records for " + cursor_.Layout().TableName;
  run.LastPercent = 0;
  for (std::int32_t r = 1; r <= run.PhysicalCount; ++r) {
    oldData.ReadAt(oldRecord.data(), run.OldRecordSize, start + std::int64_t(r - 1) * run.OldRecordSize);
    if (run.Encrypted) UnscrambleBuffer(oldRecord.data(), run.OldRecordSize, kDataScrambleSeed);
    ConvertRecord(run, r, oldRecord.data(), newRecord.data());
    if (run.Encrypted) ScrambleBuffer(newRecord.data(), run.NewRecordSize, kDataScrambleSeed);
    out.Append(newRecord.data(), newRecord.size());
    UpgradeProgress(run, progress, r, run.PhysicalCount);
    if (r == 1) UpgradeCheckpoint("first record");
  }
  out.Finish();
  file.Close();
  if (run.LastPercent < 100) cursor_.Callbacks().DoUpgradeProgress(progress, 100);
  cursor_.Callbacks().DoUpgradeLog(std::to_string(run.PhysicalCount) + " records of " + cursor_.Layout().TableName +
                                   " upgraded to " + "latest table version " + kVersionText);
  return name;
}

void TTableMaintenance::ConvertRecord(const TUpgradeRun& run, std::int32_t r, const std::uint8_t* in,
                                      std::uint8_t* out) {
  std::memset(out, 0, run.NewRecordSize);
  std::memcpy(out, in, 9);
  int blobOrdinal = 0;
  for (const TOldField& f : run.Fields) {
    const TFieldDescriptor& d = f.New;
    if (d.IsAutoInc()) continue;
    const std::uint8_t* from = in + f.OldOffset;
    std::uint8_t* to = out + d.Offset();
    if (d.Type() == kFieldBlob) {
      ++blobOrdinal;
      to[0] = from[0];
      const std::int32_t block = BlobOffsetToBlock(std::int32_t(LoadLE32(from + 1)), run.BlockSize);
      // A link that names no block start is left for the repair to report.
      StoreLE32(to + 1, std::uint32_t(block < 0 ? 0x7FFFFFFF : block));
      const std::int64_t stamp = run.Version == 4
                                     ? std::int64_t(LoadLE32(from + 5))
                                     : std::int64_t(r - 1) * run.BlobFieldCount + blobOrdinal;
      StoreLE32(to + 5, std::uint32_t(stamp));
      continue;
    }
    if (d.Type() == kFieldBcd) {
      // A NULL value stays all zeros; only a present value is converted.
      to[0] = from[0];
      if (from[0] == 0) continue;
      const TCurrency value = PackedDecimalToCurrency(std::int64_t(base::LoadLE64(from + 1)));
      TBcd bcd{};
      CurrencyToBcd(f.OldDecimals, bcd, value);
      BcdToBytes(bcd, to + 1);
      continue;
    }
    std::memcpy(to, from, std::size_t(d.StoredSize()) + 1);
  }
}

std::string TTableMaintenance::WriteNewIndexFile(TUpgradeRun& run) {
  TFileHandler old;
  old.FileName = run.Live(".IDX");
  old.InMemory = run.InMemory;
  old.Exclusive = true;
  old.Open();
  std::vector<std::uint8_t> page(kIndexHeaderPage, 0);
  {
    TFileCloser closer{old};
    if (run.Version >= 3) {
      old.ReadAt(page.data(), kIndexHeaderPage, 0);
      if (run.Encrypted) UnscrambleBuffer(page.data(), std::uint32_t(kIndexHeaderPage), kDataScrambleSeed);
      // The header keeps its page links although no index page comes
      // along: the repair finds them dangling, reports what they held (the
      // text-index parameters among them) and rebuilds every index.
      page[idxhdr::kVersion] = kCurrentTableVersion;
      DropLinksPastTheOldFile(page.data());
      cursor_.Callbacks().DoUpgradeLog(Text(cursor_.Layout().TableName, "Index header"));
    } else {
      std::vector<std::uint8_t> header(kOldIndexHeaderSize);
      old.ReadAt(header.data(), kOldIndexHeaderSize, 0);
      if (run.Encrypted) UnscrambleBuffer(header.data(), std::uint32_t(kOldIndexHeaderSize), kDataScrambleSeed);
      ConvertOldIndexHeader(run, header.data(), page.data());
    }
  }
  if (run.Encrypted) ScrambleBuffer(page.data(), std::uint32_t(kIndexHeaderPage), kDataScrambleSeed);
  TFileHandler file;
  const std::string name = MakeUpgradeTemporary(run, ".UPGIDX", file);
  TSequentialWriter out(file);
  out.Append(page.data(), page.size());
  out.Finish();
  file.Close();
  return name;
}

// A header made from an old-format one points at no page: the old pages
// have another layout, and the repair builds new ones.
void TTableMaintenance::ClearIndexPages(std::uint8_t* page) {
  StoreLE32(page + idxhdr::kNextPage, 1);
  StoreLE32(page + idxhdr::kRecordCount, 0);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    std::uint8_t* d = page + idxhdr::kDescriptors + std::size_t(slot) * kIndexDescriptorSize;
    if (idxhdr::kDescriptors + std::int64_t(slot + 1) * kIndexDescriptorSize > idxhdr::kRecordCount) break;
    StoreLE32(d + TIndexDescriptor::kRootPage, 0);
    StoreLE32(d + TIndexDescriptor::kFreePage, 0);
    StoreLE32(d + TIndexDescriptor::kDataRootPage, 0);
  }
}

void TTableMaintenance::ConvertOldIndexHeader(TUpgradeRun& run, const std::uint8_t* old, std::uint8_t* page) {
  const std::string progress = "Upgrading index definitions for " + cursor_.Layout().TableName;
  StoreLE32(page + idxhdr::kChangeCounter, LoadLE32(old));
  page[idxhdr::kVersion] = kCurrentTableVersion;
  const int secondaries = std::min<int>(old[13], kMaxSecondaryIndexes);
  page[idxhdr::kSecondaryCount] = std::uint8_t(secondaries);
  run.LastPercent = 0;
  for (int slot = 0; slot <= secondaries; ++slot) {
    const std::uint8_t* from = old + 14 + std::size_t(slot) * kOldIndexDescriptorSize;
    std::uint8_t* to = page + idxhdr::kDescriptors + std::size_t(slot) * kIndexDescriptorSize;
    std::memcpy(to + TIndexDescriptor::kName, from, 31);
    StoreLE16(to + TIndexDescriptor::kKeySize, from[31]);
    to[TIndexDescriptor::kDescending] = from[32];
    to[TIndexDescriptor::kNoCase] = from[33];
    to[TIndexDescriptor::kUnique] = from[34];
    to[TIndexDescriptor::kFieldCount] = std::min<std::uint8_t>(from[35], kMaxIndexFields);
    for (int k = 0; k < kMaxIndexFields; ++k) {
      to[TIndexDescriptor::kFieldDescending + k] = from[32];
      StoreLE16(to + TIndexDescriptor::kFieldNumbers + 2 * k, LoadLE16(from + 36 + 2 * k));
    }
    if (slot == kPrimarySlot && from[35] == 0) page[idxhdr::kInternalPrimary] = 1;
    if (slot > 0) UpgradeProgress(run, progress, slot, secondaries);
  }
  // The system slots (record IDs, full text) have fixed definitions, as in
  // a new index file.
  TIndexDescriptor deleted;
  deleted.SetName("Sys Deleted");
  deleted.SetKeySize(5);
  deleted.SetCompression(kcNone);
  std::memcpy(page + idxhdr::kDescriptors + std::size_t(kDeletedIndexSlot) * kIndexDescriptorSize,
              deleted.Bytes.data(), kIndexDescriptorSize);
  TIndexDescriptor text;
  text.SetName("Sys Text");
  text.SetKeySize(68);
  text.SetCompression(kcBoth);
  std::memcpy(page + idxhdr::kDescriptors + std::size_t(kTextIndexSlot) * kIndexDescriptorSize, text.Bytes.data(),
              kIndexDescriptorSize);
  ClearIndexPages(page);
  if (run.LastPercent < 100) cursor_.Callbacks().DoUpgradeProgress(progress, 100);
  cursor_.Callbacks().DoUpgradeLog(Text(cursor_.Layout().TableName, "Index definitions"));
}

std::string TTableMaintenance::WriteNewBlobFile(TUpgradeRun& run) {
  TFileHandler old;
  old.FileName = run.Live(".BLB");
  old.InMemory = run.InMemory;
  old.Exclusive = true;
  old.Open();
  TFileCloser closeOld{old};
  std::vector<std::uint8_t> header(kBlobHeaderSize);
  old.ReadAt(header.data(), kBlobHeaderSize, 0);
  const bool scrambled = run.Encrypted;
  if (scrambled) UnscrambleBuffer(header.data(), std::uint32_t(kBlobHeaderSize), kDataScrambleSeed);
  header[blbhdr::kVersion] = kCurrentTableVersion;
  const std::int32_t freeHead = BlobOffsetToBlock(std::int32_t(LoadLE32(header.data() + blbhdr::kFreeListHead)), run.BlockSize);
  const std::int64_t nextOffset = std::int32_t(LoadLE32(header.data() + blbhdr::kNextBlock));
  const std::int64_t blocks = nextOffset <= kBlobHeaderSize ? 0 : (nextOffset - kBlobHeaderSize) / run.BlockSize;
  if (freeHead < 0 || blocks > kMaxBlockCount || kBlobHeaderSize + blocks * run.BlockSize > old.GetSize())
    RaiseError(LDB_HEADERCORRUPT);
  StoreLE32(header.data() + blbhdr::kFreeListHead, std::uint32_t(freeHead));
  StoreLE32(header.data() + blbhdr::kNextBlock, std::uint32_t(blocks + 1));
  header[blbhdr::kModifiedFlag] = 0;
  cursor_.Callbacks().DoUpgradeLog(Text(cursor_.Layout().TableName, "BLOB header"));
  if (scrambled) ScrambleBuffer(header.data(), std::uint32_t(kBlobHeaderSize), kDataScrambleSeed);

  TFileHandler file;
  const std::string name = MakeUpgradeTemporary(run, ".UPGBLB", file);
  TFileCloser closeNew{file};
  TSequentialWriter out(file);
  out.Append(header.data(), header.size());
  const std::string progress = "Upgrading BLOB blocks for " + cursor_.Layout().TableName;
  std::vector<std::uint8_t> block(run.BlockSize);
  const std::uint32_t dataBytes = run.BlockSize - std::uint32_t(kBlockHeaderSize);
  run.LastPercent = 0;
  for (std::int64_t n = 1; n <= blocks; ++n) {
    old.ReadAt(block.data(), run.BlockSize, kBlobHeaderSize + (n - 1) * run.BlockSize);
    if (scrambled) {
      UnscrambleBuffer(block.data(), kBlockHeaderSize, kDataScrambleSeed);
      UnscrambleBuffer(block.data() + kBlockHeaderSize, dataBytes, kDataScrambleSeed);
    }
    for (int link : {blkhdr::kPrevious, blkhdr::kNext}) {
      const std::int32_t number = BlobOffsetToBlock(std::int32_t(LoadLE32(block.data() + link)), run.BlockSize);
      // A link that names no block start, or a block past the end, is cut:
      // the repair then reports the chain.
      StoreLE32(block.data() + link, std::uint32_t(number < 0 || number > blocks ? 0 : number));
    }
    if (scrambled) {
      ScrambleBuffer(block.data(), kBlockHeaderSize, kDataScrambleSeed);
      ScrambleBuffer(block.data() + kBlockHeaderSize, dataBytes, kDataScrambleSeed);
    }
    out.Append(block.data(), block.size());
    UpgradeProgress(run, progress, n, blocks);
  }
  out.Finish();
  file.Close();
  if (run.LastPercent < 100) cursor_.Callbacks().DoUpgradeProgress(progress, 100);
  cursor_.Callbacks().DoUpgradeLog(std::to_string(blocks) + " BLOB blocks of " + cursor_.Layout().TableName + " upgraded to " +
                                   "latest table version " + kVersionText);
  return name;
}

// Old files become backups and the new ones take their names. A failure
// part-way puts back what was moved, so the table is either all old or all new.
void TTableMaintenance::SwapInFiles(TUpgradeRun& run, const std::string& data, const std::string& index,
                                    const std::string& blob) {
  struct TSwap {
    std::string Temporary, Live, Backup;
    bool Moved = false, Placed = false;
  };
  std::vector<TSwap> swaps = {{data, run.Live(".DAT"), run.Live(".DUP")},
                              {index, run.Live(".IDX"), run.Live(".IUP")}};
  if (!blob.empty()) swaps.push_back({blob, run.Live(".BLB"), run.Live(".BUP")});
  auto check = [](std::int32_t result, const std::string& name) {
    if (result < 0) RaiseEngineError(TErrorCode(-result), {}, {}, {}, name);
  };
  try {
    // Made for this process alone, the new files are now readable by
    // whoever read the ones they replace.
    for (TSwap& s : swaps)
      if (!run.InMemory && !TakeDiskFilePermissions(s.Temporary, s.Live, run.Live(".DAT")))
        RaiseEngineError(LDB_FILENOACCESS, {}, {}, {}, s.Temporary);
    for (TSwap& s : swaps)
      if (!run.InMemory && RegisteredFileExists(s.Backup, false)) check(FileList().DeleteFile(s.Backup, false), s.Backup);
    for (TSwap& s : swaps) {
      check(FileList().RenameFile(s.Live, run.InMemory, s.Backup), s.Live);
      s.Moved = true;
      UpgradeCheckpoint("backup made");
    }
    for (TSwap& s : swaps) {
      check(FileList().RenameFile(s.Temporary, run.InMemory, s.Live), s.Temporary);
      s.Placed = true;
    }
  } catch (...) {
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
      if (it->Placed) FileList().RenameFile(it->Live, run.InMemory, it->Temporary);
      if (it->Moved) FileList().RenameFile(it->Backup, run.InMemory, it->Live);
    }
    throw;
  }
}

}  // namespace ldb

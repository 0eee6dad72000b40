// Verification and repair of a whole table.
//
// One pass over the physical records checks each record's ID, its keys in
// every index, its BLOB chains and its full-text keys; then the B-trees are
// walked. When the indexes do not match the records (or a rebuild is asked
// for), a second pass empties the index file and inserts every key again.
//
// Invariants of a repair:
//   - No row vanishes silently: a record renumbered for an invalid ID and a
//     record removed for a unique-key violation are logged and listed in
//     LastRepairReport(), with or without a log callback.
//   - A record that violates a unique index during the rebuild is removed
//     only after the rebuild pass has run over every record, so the pass never
//     walks a free list or a key set that it is changing under itself.
//   - A missing record-ID key is an index fault, mended by the rebuild: it
//     never gives the record a new ID (callers key on record IDs).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/cursor/verify_texts.h"
#include "engine/files/verify_data_file.h"
#include "engine/files/verify_index_file.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

// ---- date texts ----------------------------------------------------------------------------

namespace {

std::string Padded(int value, std::size_t width) {
  std::string text = std::to_string(value);
  while (text.size() < width) text.insert(text.begin(), '0');
  return text;
}

std::size_t RunOf(const std::string& format, std::size_t at) {
  std::size_t end = at;
  const char c = char(std::tolower(static_cast<unsigned char>(format[at])));
  while (end < format.size() && std::tolower(static_cast<unsigned char>(format[end])) == c) ++end;
  return end - at;
}

std::string FormatMoment(const std::string& format, const LocaleFormatSettings& s, int year, int month, int day,
                         int hour, int minute, int second) {
  const bool twelveHour = format.find("AMPM") != std::string::npos || format.find("ampm") != std::string::npos;
  std::string out;
  bool afterHour = false;
  for (std::size_t i = 0; i < format.size();) {
    const char c = char(std::tolower(static_cast<unsigned char>(format[i])));
    if (format.compare(i, 4, "AMPM") == 0 || format.compare(i, 4, "ampm") == 0) {
      const std::string& marker = hour < 12 ? s.TimeAMString : s.TimePMString;
      out += marker.empty() ? (hour < 12 ? "AM" : "PM") : marker;
      i += 4;
      continue;
    }
    const std::size_t run = RunOf(format, i);
    switch (c) {
      case 'd':
        out += Padded(day, run >= 2 ? 2 : 1);
        break;
      case 'm':
        if (afterHour)
          out += Padded(minute, run >= 2 ? 2 : 1);
        else
          out += Padded(month, run >= 2 ? 2 : 1);
        afterHour = false;
        break;
      case 'y':
        out += run <= 2 ? Padded(year % 100, 2) : Padded(year, 4);
        break;
      case 'h': {
        int h = hour;
        if (twelveHour) h = hour % 12 == 0 ? 12 : hour % 12;
        out += Padded(h, run >= 2 ? 2 : 1);
        afterHour = true;
        i += run;
        continue;
      }
      case 'n':
        out += Padded(minute, run >= 2 ? 2 : 1);
        break;
      case 's':
        out += Padded(second, run >= 2 ? 2 : 1);
        break;
      case '/':
        out += s.DateSeparator;
        i += 1;
        continue;
      case ':':
        out += s.TimeSeparator;
        i += 1;
        continue;
      default:
        out += format[i];
        i += 1;
        continue;
    }
    i += run;
  }
  return out;
}

}  // namespace

std::string DefaultDateTimeText(const LocaleFormatSettings& settings, int year, int month, int day, int hour,
                                int minute, int second) {
  return FormatMoment(settings.ShortDateFormat, settings, year, month, day, hour, minute, second) + " " +
         FormatMoment(settings.LongTimeFormat, settings, year, month, day, hour, minute, second);
}

std::string NowDateTimeText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::lock_guard<std::recursive_mutex> guard(LibraryLock());
  return DefaultDateTimeText(CurrentFormatSettings(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                             local.tm_hour, local.tm_min, local.tm_sec);
}

// ---- the run -------------------------------------------------------------------------------

struct TTableMaintenance::TVerifyRun {
  bool VerifyOnly = true;
  bool Tolerant = false;
  bool Rebuild = false;
  bool Result = true;
  bool IndexOk = true;
  std::int32_t IdCounter = 0;
  std::int32_t HighestId = 0;
  // The highest stamp a kept BLOB reference carries.
  std::int32_t HighestStamp = 0;
  std::int32_t ActiveCount = 0;
  std::int32_t Physical = 0;
  int LastPercent = 0;
  int Step = 1;
  // The records cannot be read field by field (a descriptor no repair can mend).
  bool SkipRecords = false;
  // Records rewritten since the cache last wrote its dirty records.
  int PendingWrites = 0;
  // Records that broke a unique index during the rebuild, removed after it.
  std::vector<std::int32_t> Violators;
  // BLOB blocks of the chains kept (index = block number); cleared when a
  // record could not be checked, since its chain is then unknown.
  std::vector<std::uint8_t> LiveBlocks;
  bool LiveBlocksKnown = true;
  // The keys of the records, checked against the indexes after the pass
  // and, when every record gave them, built into the trees by a rebuild.
  bool GatherKeys = false;
  std::vector<TGatheredKeys> KeyLists;
  // Per record whose keys were gathered, in record order: whether it is live.
  std::vector<bool> KeyedLive;
  // The full-text keys the live records give, all found in the index: the
  // index holds no other when its leaves hold exactly as many.
  std::int64_t TextKeys = 0;
  std::string Fixed(const char* text) const { return VerifyOnly ? std::string(text) : std::string(text) + ", error fixed"; }
};

namespace {

std::string N(std::int64_t n) { return std::to_string(n); }

// Rewritten records written out together.
constexpr int kRepairWriteRun = 32;

}  // namespace

void TTableMaintenance::RequireExclusiveTable() const {
  if (!cursor_.GetOptions().Exclusive) RaiseError(LDB_NEEDEXCLACCESS);
}

bool TTableMaintenance::FindRepairRecord(std::int32_t recordID, std::int32_t& position) const {
  const auto at = std::lower_bound(RepairList.begin(), RepairList.end(), recordID);
  position = std::int32_t(at - RepairList.begin());
  return at != RepairList.end() && *at == recordID;
}

void TTableMaintenance::VerifyHeaders(bool verifyOnly, bool& dataOk, bool& indexOk, bool& blobOk) {
  RequireOpen();
  cursor_.GetTable()->VerifyHeaders(cursor_, cursor_, !verifyOnly, dataOk, indexOk, blobOk);
}

// A file shorter than the pages its header counts lost pages; a repair
// would read their missing part as zeros and could find nothing wrong.
bool TTableMaintenance::IndexFileWhole() {
  TIndexFile& index = cursor_.GetTable()->IndexFile();
  const std::int64_t pages = index.NextPageNumber(kPrimarySlot);
  return pages <= 1 || index.GetSize() >= pages * std::int64_t(kIndexPageSize);
}

// The run looks keys up in record order, which is random order for every
// index: with the two pages a slot caches by default nearly each look-up
// reads from the file. The run's slots share a bounded larger cache.
void TTableMaintenance::ReserveVerifyCaches() {
  constexpr std::size_t kBudgetPages = (16 << 20) / kIndexPageSize;
  const int secondaries = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
  const std::size_t slots = std::size_t(secondaries) + 3;  // primary, secondaries, record IDs, full text
  TIndexFile& index = cursor_.GetTable()->IndexFile();
  for (int slot = 0; slot <= secondaries; ++slot) index.ReservePageList(slot, kBudgetPages / slots);
  index.ReservePageList(kDeletedIndexSlot, kBudgetPages / slots);
  index.ReservePageList(kTextIndexSlot, kBudgetPages / slots);
}

void TTableMaintenance::ReportVerifyProgress(TVerifyRun& run, const std::string& text, std::int64_t done,
                                             std::int64_t total) {
  if (total <= 0) return;
  const int percent = int(done * 100 / total);
  if (percent >= run.LastPercent + run.Step) {
    run.LastPercent = percent;
    cursor_.Callbacks().DoVerifyProgress(text, percent);
  }
}

bool TTableMaintenance::VerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                    bool rebuildIndexes) {
  RequireClosed();
  RequireExclusiveTable();
  if (!verifyOnly && cursor_.GetOptions().ReadOnly) RaiseError(LDB_OSEACCES);
  if (remote_)
    return remote_->RemoteRepairTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
  repairReport_ = TRepairReport{};
  TVerifyRun run;
  run.VerifyOnly = verifyOnly;
  run.Tolerant = tolerantStamps;
  run.Rebuild = rebuildIndexes;
  const char* mode = verifyOnly ? "Verification of table " : "Repair of table ";
  verifying_ = true;
  // A repair rebuilds a lost index file; a verification reports it.
  const bool repairIndex = cursor_.GetOptions().RepairIndex;
  if (!verifyOnly) RunOptions().RepairIndex = true;
  try {
    cursor_.Open();
    RunOptions().RepairIndex = repairIndex;
    ReserveVerifyCaches();
    cursor_.Callbacks().DoVerifyLog(mode + cursor_.Layout().TableName + " " + "started at " + NowDateTimeText());
    run.Step = std::max(1, ProgressPercentStep());

    cursor_.Callbacks().DoVerifyProgress(verifyOnly ? "Verifying headers" : "Repairing headers", 0);
    bool dataOk = true, indexOk = true, blobOk = true;
    VerifyHeaders(verifyOnly, dataOk, indexOk, blobOk);
    run.Result = dataOk && indexOk && blobOk;
    run.IndexOk = indexOk && IndexFileWhole();
    // A writer stopped between the records and the keys of a commit: the
    // indexes are built again, whatever the checks below would find.
    if (cursor_.GetTable()->CommitStoppedUnderWay()) {
      cursor_.Callbacks().DoVerifyLog(run.Fixed("Indexes of a commit a stopped writer left under way"));
      run.IndexOk = false;
    }
    if (!VerifyOpenFindings(run)) {
      RepairList.clear();
      cursor_.Close(true);
      verifying_ = false;
      return false;
    }
    // Counted through the mended layout: a damaged record size must not make
    // sound references look lost.
    if (!verifyOnly && !run.SkipRecords) RefuseBlobLosingRepair(run);
    try {
      if (cursor_.GetTable()->IndexFile().TextParamsLinkMendedAtOpen()) RaiseError(LDB_INDEXCORRUPT);
      cursor_.TextIndex().LoadTextIndexParams();
    } catch (const std::exception&) {
      cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid or corrupt text indexing parameters in index"));
      run.Result = false;
      if (!verifyOnly) {
        // The defaults take their place; the rebuild files the text keys by
        // them and writes them with the index.
        TLanguageStringList stopWords;
        TTextCharSet spaceChars{}, includeChars{};
        GetDefaultTextIndexParams(stopWords, spaceChars, includeChars);
        cursor_.TextIndex().SetTextIndexParams(&stopWords, spaceChars, includeChars);
        run.IndexOk = false;
      }
    }
    cursor_.Callbacks().DoVerifyProgress(verifyOnly ? "Verifying headers" : "Repairing headers", 100);

    if (!run.SkipRecords) {
      run.Physical = PhysicalRecordCount(cursor_);
      VerifyFreeList(run);
      if (cursor_.GetTable()->HasBlobFile()) {
        // Sized by the blocks the file holds: the header's count may be damaged.
        const std::int64_t blocks =
            std::min<std::int64_t>(cursor_.GetTable()->GetBlobBlockCount(), cursor_.GetTable()->BlobFile().BlocksOnDisk());
        run.LiveBlocks.assign(std::size_t(std::max<std::int64_t>(blocks, 0)) + 1, 0);
        cursor_.GetTable()->BlobFile().TrackLiveBlocks(&run.LiveBlocks);
      }
      try {
        VerifyRecordPass(run);
      } catch (...) {
        cursor_.GetTable()->BlobFile().TrackLiveBlocks(nullptr);
        throw;
      }
      cursor_.GetTable()->BlobFile().TrackLiveBlocks(nullptr);
      VerifyBlobFreeList(run);
    }
    if (!run.SkipRecords && TableRecordCount(cursor_) != run.ActiveCount) run.IndexOk = false;
    if (!run.SkipRecords) VerifyIndexTrees(run);
    if (!run.SkipRecords && run.IndexOk && run.GatherKeys)
      run.IndexOk = VerifyKeysMatchIndexes(run.KeyLists, run.Physical, !verifyOnly && rebuildIndexes) ||
                    KeysFoundByLookUps(run.Physical);
    if (verifyOnly) run.KeyLists.clear();
    if (!run.SkipRecords && (rebuildIndexes || !run.IndexOk)) {
      if (!verifyOnly) {
        RebuildIndexesFromRecords(run);
      } else if (!rebuildIndexes) {
        cursor_.Callbacks().DoVerifyLog("Indexes do not match record data and are invalid");
      }
    }
    run.KeyLists.clear();
    if (!run.IndexOk) run.Result = false;

    if (!verifyOnly) {
      if (cursor_.GetTable()->DataFile().GetLastRecordID() < run.HighestId) {
        cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid next available record ID (auto-increment)"));
        cursor_.GetTable()->DataFile().SetLastRecordID(run.HighestId);
        run.Result = false;
      }
      if (cursor_.GetTable()->DataFile().GetLastBlobStamp() < run.HighestStamp) {
        cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid last BLOB stamp"));
        cursor_.GetTable()->DataFile().SetLastBlobStamp(run.HighestStamp);
        run.Result = false;
      }
      cursor_.GetTable()->MarkHeadersModified(true, true, cursor_.GetTable()->HasBlobFile());
      // The free list, the record count and the deleted records' keys were
      // laid again: no bitmap of live records worked out before stands.
      cursor_.GetTable()->DataFile().LiveRecords().Forget();
    } else {
      if (run.IdCounter < run.HighestId) {
        cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid next available record ID (auto-increment)"));
        run.Result = false;
      }
      if (cursor_.GetTable()->DataFile().GetLastBlobStamp() < run.HighestStamp) {
        cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid last BLOB stamp"));
        run.Result = false;
      }
    }
    cursor_.Callbacks().DoVerifyLog(mode + cursor_.Layout().TableName + " " + "completed at " + NowDateTimeText());
    RepairList.clear();
    cursor_.GetTable()->IndexFile().TrimPageCache();
    cursor_.Close(true);
  } catch (...) {
    RunOptions().RepairIndex = repairIndex;
    RepairList.clear();
    try {
      cursor_.Close(true);
    } catch (...) {
    }
    verifying_ = false;
    throw;
  }
  verifying_ = false;
  return run.Result;
}

// ---- what the open and the header checks leave -----------------------------------------

// The open took headers that reading and writing would refuse; the header
// checks have reported (and in a repair mended) what they know. Here: an
// index file that was missing or whose header had to be made safe is
// rebuilt from the records; a changed language files the keys again; and
// records are read only through a layout that describes them. False when
// the run cannot go on: a repair then leaves the files as they were.
bool TTableMaintenance::VerifyOpenFindings(TVerifyRun& run) {
  TIndexFile& index = cursor_.GetTable()->IndexFile();
  if (cursor_.GetTable()->IndexFileRecreated()) {
    cursor_.Callbacks().DoVerifyLog(run.Fixed("Missing or unreadable index file"));
    run.Result = run.IndexOk = false;
  } else if (index.HeaderMendedAtOpen()) {
    cursor_.Callbacks().DoVerifyLog(run.Fixed("Invalid page pointers or sizes in index header"));
    run.Result = run.IndexOk = false;
  }
  if (!DataLayoutSound(cursor_.GetTable()->DataFile())) {
    run.Result = false;
    if (!run.VerifyOnly) {
      // Nothing of the repair reaches the files.
      cursor_.GetTable()->DataFile().ForgetDescriptorChanges();
      cursor_.GetTable()->DiscardBuffers(true, true);
    }
    run.SkipRecords = true;
    return run.VerifyOnly;
  }
  // Keys made in another language or sort order than the header's now are
  // in the wrong order.
  const bool localeMoved = cursor_.GetTable()->DataFile().GetLocaleId() != cursor_.Layout().LocaleID ||
                           cursor_.GetTable()->DataFile().GetSortOrderId() != cursor_.Layout().SortID;
  if (!run.VerifyOnly || localeMoved) cursor_.Fields().TakeTableLayout();
  if (localeMoved) run.IndexOk = false;
  return true;
}


// The free list as the file holds it: each link in range, to a deleted
// record, on no cycle. A repair lays the list again in the record pass.
void TTableMaintenance::VerifyFreeList(TVerifyRun& run) {
  std::int32_t n = cursor_.GetTable()->DataFile().GetFreeListHead();
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  std::vector<bool> seen(std::size_t(std::max<std::int32_t>(0, run.Physical)) + 1, false);
  std::int32_t from = 0;
  while (n != 0) {
    bool sound = n > 0 && n <= run.Physical && !seen[std::size_t(n)];
    bool deleted = false;
    if (sound) {
      seen[std::size_t(n)] = true;
      try {
        sound = TryReadPhysicalRecord(cursor_, n, false, image.data(), deleted) && deleted;
      } catch (const std::exception&) {
        sound = false;
      }
    }
    if (!sound) {
      cursor_.Callbacks().DoVerifyLog(
          from == 0 ? run.Fixed("Invalid next free record pointer")
                    : run.Fixed(("Invalid next free record pointer for physical record # " + N(from)).c_str()));
      run.Result = false;
      return;
    }
    from = n;
    n = std::int32_t(LoadLE32(image.data() + 1));
  }
}

// ---- the record pass -------------------------------------------------------------------------

void TTableMaintenance::VerifyRecordPass(TVerifyRun& run) {
  if (cursor_.Index().Slot != kPhysicalOrderSlot) cursor_.SetIndexSlot(cursor_.Index().Slot);
  run.IdCounter = cursor_.GetTable()->DataFile().GetLastRecordID();
  run.HighestId = 0;
  run.HighestStamp = 0;
  run.ActiveCount = 0;
  run.Physical = PhysicalRecordCount(cursor_);
  RepairList.clear();
  RepairList.reserve(std::size_t(std::max<std::int32_t>(0, run.Physical)));
  // The free list is laid again record by record from the deleted ones.
  if (!run.VerifyOnly) cursor_.GetTable()->DataFile().SetFreeListHead(0);
  run.GatherKeys = run.IndexOk && GatherVerifyKeys(run.KeyLists, run.Physical);
  run.KeyedLive.clear();
  if (run.GatherKeys) run.KeyedLive.reserve(std::size_t(std::max<std::int32_t>(0, run.Physical)));
  const std::string text =
      run.VerifyOnly ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data";
  run.LastPercent = 0;
  for (std::int32_t n = 1; n <= run.Physical; ++n) {
    try {
      VerifyOneRecord(run, n);
    } catch (const std::exception& e) {
      const char* where = run.VerifyOnly ? " during verification for physical record # " : " during repair for physical record # ";
      const char* tail = run.VerifyOnly ? ", continuing with verification" : ", continuing with repair";
      cursor_.Callbacks().DoVerifyLog("Unexpected error " + N(GetExceptionErrorCode(e)) + where + N(n) + tail);
      run.Result = false;
      run.LiveBlocksKnown = false;
    }
    ReportVerifyProgress(run, text, n, run.Physical);
  }
  if (run.GatherKeys) {
    bool made = false;
    try {
      made = FinishVerifyKeys(run.KeyLists);
    } catch (const std::exception&) {
    }
    if (!made) {
      run.GatherKeys = run.IndexOk = false;
      run.KeyLists.clear();
    }
  }
  RepairList.clear();
  if (run.LastPercent < 100) cursor_.Callbacks().DoVerifyProgress(text, 100);
}

void TTableMaintenance::VerifyOneRecord(TVerifyRun& run, std::int32_t n) {
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  const bool deleted = ReadPhysicalRecord(n, true, image.data());
  bool write = false;
  VerifyRecordID(run, n, image.data(), write);
  if (deleted)
    VerifyDeletedRecord(run, n, image.data(), write);
  else
    VerifyActiveRecord(run, n, image.data(), write);
  if (!write || run.VerifyOnly) return;
  TRecord* record = nullptr;
  if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, false, false, true, record) || !record)
    RaiseError(LDB_READERR);
  std::memcpy(record->GetBuffer(), image.data(), std::min<std::size_t>(record->Size(), cursor_.Layout().RecordSize));
  record->SetDirty();
  cursor_.GetTable()->DataFile().ReleaseRecord(record);
  // Dirty records are never evicted: without this a repair that rewrites
  // every record (new record IDs) would grow the cache to the whole table,
  // each insert into it moving all the others. The records go out in runs.
  if (++run.PendingWrites >= kRepairWriteRun) {
    run.PendingWrites = 0;
    cursor_.GetTable()->DataFile().WriteDirtyRecords();
    cursor_.GetTable()->DataFile().TrimRecordCache();
  }
}

void TTableMaintenance::VerifyRecordID(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write) {
  std::int32_t id = GetRecordIDOf(image);
  std::int32_t position = 0;
  if (id == 0 || FindRepairRecord(id, position)) {
    cursor_.Callbacks().DoVerifyLog("Logical record ID for physical record # " + N(n) + " is " + run.Fixed("invalid"));
    if (run.VerifyOnly) {
      run.IdCounter = run.IdCounter >= kMaxIdentity ? 1 : run.IdCounter + 1;
      id = run.IdCounter;
    } else {
      id = cursor_.GetTable()->DataFile().NextRecordID();
      write = true;
      repairReport_.RenumberedRecords.push_back(n);
    }
    SetRecordIDOf(id, image);
    run.Result = false;
    FindRepairRecord(id, position);
  }
  RepairList.insert(RepairList.begin() + position, id);
  run.HighestId = std::max(run.HighestId, id);
}

// The record's key in every user index (none for a deleted record) and its
// record-ID key; false at the first that is missing (or present for a
// deleted record).
bool TTableMaintenance::RecordKeysPresent(std::int32_t n, const std::uint8_t* image, bool deleted) {
  const int first = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  for (int slot = first; slot <= cursor_.GetTable()->IndexFile().GetSecondaryIndexCount(); ++slot) {
    cursor_.SetIndexSlot(slot);
    TKeyBuffer key{};
    if (!BuildIndexKey(cursor_, image, key.data())) {
      if (!deleted) return false;
      continue;
    }
    if (VerifyKey(key.data(), n) == deleted) return false;
  }
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  TKeyBuffer key{};
  cursor_.Index().BuildRecordIDKey(image, key.data(), image);
  return VerifyKey(key.data(), n);
}

bool TTableMaintenance::KeysFoundByLookUps(std::int32_t physical) {
  // A record that cannot be read was reported by the record pass and is not
  // held against the indexes.
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  for (std::int32_t n = 1; n <= physical; ++n) {
    bool deleted = false;
    try {
      if (!TryReadPhysicalRecord(cursor_, n, false, image.data(), deleted)) continue;
    } catch (const std::exception&) {
      continue;
    }
    try {
      if (!RecordKeysPresent(n, image.data(), deleted)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void TTableMaintenance::CheckRecordKeys(TVerifyRun& run, std::int32_t n, const std::uint8_t* image, bool deleted) {
  // A repair keeps gathering after the indexes were found wrong: the rebuild
  // that follows takes the keys instead of reading every record again.
  const bool gather = run.GatherKeys && (run.IndexOk || !run.VerifyOnly);
  if (!gather && !run.IndexOk) return;
  try {
    if (gather) {
      if (AddVerifyKeys(run.KeyLists, n, image, deleted)) {
        run.KeyedLive.push_back(!deleted);
        return;
      }
      run.GatherKeys = false;
      run.KeyLists.clear();
    } else if (RecordKeysPresent(n, image, deleted)) {
      return;
    }
  } catch (const std::exception&) {
    run.GatherKeys = false;
    run.KeyLists.clear();
  }
  run.IndexOk = false;
}

void TTableMaintenance::VerifyDeletedRecord(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write) {
  CheckRecordKeys(run, n, image, true);
  if (!run.VerifyOnly) {
    // Relink onto the free list being laid again.
    std::int32_t link = cursor_.GetTable()->DataFile().GetFreeRecordNumber();
    if (link == cursor_.GetTable()->DataFile().GetNextRecordNumber()) link = 0;
    if (std::int32_t(LoadLE32(image + 1)) != link) {
      StoreLE32(image + 1, std::uint32_t(link));
      write = true;
    }
    cursor_.GetTable()->DataFile().SetFreeListHead(n);
  }
  if (cursor_.GetTable()->HasBlobFile()) VerifyRecordBlobs(run, n, image, true, write);
}

void TTableMaintenance::VerifyActiveRecord(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool& write) {
  ++run.ActiveCount;
  CheckRecordKeys(run, n, image, false);
  if (cursor_.GetTable()->HasBlobFile()) VerifyRecordBlobs(run, n, image, false, write);
  if (run.IndexOk) {
    try {
      std::int64_t keys = 0;
      if (!cursor_.TextIndex().RecordTextKeysPresent(image, &keys)) run.IndexOk = false;
      run.TextKeys += keys;
    } catch (const std::exception&) {
      run.IndexOk = false;
    }
  }
}

void TTableMaintenance::VerifyRecordBlobs(TVerifyRun& run, std::int32_t n, std::uint8_t* image, bool deleted,
                                          bool& write) {
  const std::int32_t blockCount = cursor_.GetTable()->GetBlobBlockCount();
  const std::string line = run.Fixed(("Invalid BLOB offset into BLOB file for physical record # " + N(n)).c_str());
  for (const TFieldDescriptor& d : cursor_.Layout().Fields) {
    if (d.Type() != kFieldBlob) continue;
    const std::size_t at = d.Offset();
    if (at + 9 > cursor_.Layout().RecordSize) RaiseError(LDB_FILECORRUPT);
    const bool isNull = image[at] == 0;
    std::int32_t first = std::int32_t(LoadLE32(image + at + 1));
    const std::int32_t stamp = std::int32_t(LoadLE32(image + at + 5));
    if (first == 0) continue;
    if (deleted || isNull) {
      cursor_.Callbacks().DoVerifyLog(line);
      run.Result = false;
      if (!run.VerifyOnly) {
        image[at] = 0;
        StoreLE32(image + at + 1, 0);
        write = true;
      }
      continue;
    }
    if (first < 1 || first > blockCount) {
      cursor_.Callbacks().DoVerifyLog(line);
      run.Result = false;
      if (!run.VerifyOnly) {
        StoreLE32(image + at + 1, 0);
        write = true;
      }
      continue;
    }
    if (!cursor_.Blobs().VerifyBlob(run.VerifyOnly, first, run.Tolerant, n, stamp)) run.Result = false;
    if (!run.VerifyOnly && first != std::int32_t(LoadLE32(image + at + 1))) {
      StoreLE32(image + at + 1, std::uint32_t(first));
      write = true;
    }
    if (first != 0) run.HighestStamp = std::max(run.HighestStamp, stamp);
  }
}

// ---- the BLOB file against the records ------------------------------------------------------

// The references a repair would empty: a first block the file does not hold
// whole, or one that carries another stamp. Read straight from the files,
// before the header step changes anything.
void TTableMaintenance::CountUnservableBlobs(const TVerifyRun& run, std::int64_t& lost, std::int64_t& total) {
  lost = total = 0;
  TBlobFile& blob = cursor_.GetTable()->BlobFile();
  std::int32_t physical = 0;
  try {
    physical = PhysicalRecordCount(cursor_);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  for (std::int32_t n = 1; n <= physical; ++n) {
    try {
      if (ReadPhysicalRecord(n, true, image.data())) continue;
    } catch (const std::exception&) {
      continue;
    }
    for (const TFieldDescriptor& d : cursor_.Layout().Fields) {
      if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 9 > cursor_.Layout().RecordSize) continue;
      const std::uint8_t* at = image.data() + d.Offset();
      const std::int32_t first = std::int32_t(LoadLE32(at + 1));
      if (at[0] == 0 || first == 0) continue;
      ++total;
      std::int32_t stamp = 0, length = 0;
      bool served = false;
      try {
        served = blob.PeekBlockHeader(first, stamp, length) && (run.Tolerant || stamp == std::int32_t(LoadLE32(at + 5)));
      } catch (const std::exception&) {
      }
      if (!served) ++lost;
    }
  }
}

// A repair that would empty more than a few BLOB references, and a large
// part of them, is not a repair of a few lost values but a sign that the
// files disagree in a way it cannot see (a block size or a BLOB file from
// elsewhere): it stops, says so, and changes nothing.
void TTableMaintenance::RefuseBlobLosingRepair(const TVerifyRun& run) {
  constexpr std::int64_t kFewReferences = 8;
  if (!cursor_.GetTable()->HasBlobFile()) return;
  std::int64_t lost = 0, total = 0;
  CountUnservableBlobs(run, lost, total);
  if (lost <= kFewReferences || lost * 4 <= total) return;
  cursor_.Callbacks().DoVerifyLog("Repair stopped: " + N(lost) + " of " + N(total) +
                      " BLOB references cannot be served by the BLOB file; the table was left as it was");
  cursor_.GetTable()->DataFile().ForgetDescriptorChanges();
  cursor_.GetTable()->DiscardBuffers(true, true);
  RaiseError(LDB_MEMOCORRUPT);
}

void TTableMaintenance::VerifyBlobFreeList(TVerifyRun& run) {
  if (!cursor_.GetTable()->HasBlobFile()) return;
  TBlobFile& blob = cursor_.GetTable()->BlobFile();
  if (!run.LiveBlocksKnown) {
    // A chain that could not be walked may use any block: the list is
    // emptied (blocks are lost, none handed out twice) instead of laid again.
    if (!run.VerifyOnly) blob.SetFreeListHead(0);
    return;
  }
  try {
    if (!blob.VerifyFreeList(cursor_, run.VerifyOnly, run.LiveBlocks)) run.Result = false;
  } catch (const std::exception& e) {
    const char* where = run.VerifyOnly ? " during verification of the BLOB free list" : " during repair of the BLOB free list";
    cursor_.Callbacks().DoVerifyLog("Unexpected error " + N(GetExceptionErrorCode(e)) + where);
    run.Result = false;
    if (!run.VerifyOnly) blob.SetFreeListHead(0);
  }
}

// ---- the B-trees -----------------------------------------------------------------------------

void TTableMaintenance::VerifyIndexTrees(TVerifyRun& run) {
  if (!run.IndexOk) return;
  const std::string text = run.VerifyOnly ? "Verifying index data" : "Repairing index data";
  const int secondaries = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
  const int first = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  run.LastPercent = 0;
  std::vector<int> slots;
  for (int slot = first; slot <= secondaries; ++slot) slots.push_back(slot);
  // The record-ID index is walked like the others: its leaf links too.
  slots.push_back(kDeletedIndexSlot);
  // So is the full-text index, whose searches step along its leaves.
  if (cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0) slots.push_back(kTextIndexSlot);
  for (int slot : slots) {
    if (!run.IndexOk) break;
    try {
      const std::int32_t root = cursor_.GetTable()->IndexFile().RootPageNumber(slot);
      if (slot == kTextIndexSlot) {
        cursor_.SetIndexSlot(slot);
        if (root != 0 && !VerifySubtree(root, nullptr)) run.IndexOk = false;
        if (run.IndexOk && !VerifyIndexPages(cursor_.GetTable()->IndexFile(), cursor_, true)) run.IndexOk = false;
        if (run.IndexOk && CountLeafEntries(root) != run.TextKeys) {
          cursor_.Callbacks().DoVerifyLog(run.Fixed("Full-text index holds keys no record gives"));
          run.IndexOk = false;
        }
      } else if (slot == kDeletedIndexSlot ? PhysicalRecordCount(cursor_) >= 1 : TableRecordCount(cursor_) >= 1) {
        cursor_.SetIndexSlot(slot);
        if (root == 0 || !VerifySubtree(root, nullptr)) run.IndexOk = false;
        if (run.IndexOk && !VerifyIndexPages(cursor_.GetTable()->IndexFile(), cursor_, true)) run.IndexOk = false;
      }
    } catch (const std::exception&) {
      run.IndexOk = false;
    }
    if (secondaries > 0 && slot <= secondaries) ReportVerifyProgress(run, text, slot, secondaries);
  }
  if (run.LastPercent < 100) cursor_.Callbacks().DoVerifyProgress(text, 100);
}

// ---- the rebuild -----------------------------------------------------------------------------

// Every key of active record n, or none: the unique indexes and the record-ID
// index are asked first, so a violation leaves no key of the record behind.
bool TTableMaintenance::InsertRecordKeys(std::int32_t n, const std::uint8_t* image) {
  const int first = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  const int last = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
  std::vector<TKeyBuffer> keys(std::size_t(last + 2));
  for (int slot = first; slot <= last; ++slot) {
    cursor_.SetIndexSlot(slot);
    if (!BuildIndexKey(cursor_, image, keys[std::size_t(slot)].data())) RaiseError(LDB_INVALIDKEY);
    if (DuplicateKey(keys[std::size_t(slot)].data())) return false;
  }
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  TKeyBuffer& idKey = keys[std::size_t(last + 1)];
  cursor_.Index().BuildRecordIDKey(image, idKey.data(), image);
  if (DuplicateKey(idKey.data())) return false;
  for (int slot = first; slot <= last; ++slot) {
    cursor_.SetIndexSlot(slot);
    InsertKey(keys[std::size_t(slot)].data(), n);
  }
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  InsertKey(idKey.data(), n);
  cursor_.TextIndex().RebuildRecordTextKeys(image);
  return true;
}

void TTableMaintenance::RebuildIndexesFromRecords(TVerifyRun& run) {
  repairReport_.IndexesRebuilt = true;
  if (!run.Rebuild) cursor_.Callbacks().DoVerifyLog("Indexes do not match record data and are invalid, starting to fix indexes");
  const std::string text = run.Rebuild ? "Rebuilding indexes" : "Repairing indexes";
  cursor_.GetTable()->EmptyIndexFile();
  std::int32_t active = 0;
  run.LastPercent = 0;
  run.Violators.clear();
  // The sorted build takes a table whose records all give their keys without
  // a clash; anything else goes record by record, which logs and settles
  // each case in record order. Nothing is in the index file before then.
  if (!RebuildIndexesSorted(run, text, active)) {
    run.LastPercent = 0;
    active = RebuildIndexesByRecord(run, text);
  }
  for (std::int32_t n : run.Violators) {
    try {
      DropViolatingRecord(run, n);
    } catch (const std::exception& e) {
      cursor_.Callbacks().DoVerifyLog("Unexpected error " + N(GetExceptionErrorCode(e)) +
                          " during rebuild of index keys for physical record # " + N(n) + ", continuing with repair");
      run.Result = false;
    }
  }
  if (run.LastPercent < 100) cursor_.Callbacks().DoVerifyProgress(text, 100);
  cursor_.GetTable()->IndexFile().SetRecordCount(active);
  cursor_.TextIndex().WriteTextIndexParams();
  if (!run.Rebuild) cursor_.Callbacks().DoVerifyLog("Invalid indexes fixed");
}

// Gathers every key of every record, then sorts and builds each index. False,
// with nothing written, when a record cannot be read or keyed, when keys
// clash in a unique index or the record-ID index, or when the keys would
// not fit the memory allowed.
bool TTableMaintenance::RebuildIndexesSorted(TVerifyRun& run, const std::string& text, std::int32_t& active) {
  const int first = cursor_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  const int last = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
  std::vector<int> slots;
  for (int slot = first; slot <= last; ++slot) slots.push_back(slot);
  slots.push_back(kDeletedIndexSlot);
  std::vector<TGatheredKeys> lists;
  std::vector<bool> liveId;
  // The record pass gathered the same keys of every record when it could.
  const bool handed = run.GatherKeys && run.KeyedLive.size() == std::size_t(run.Physical) &&
                      run.KeyLists.size() == slots.size();
  if (handed) {
    lists = std::move(run.KeyLists);
    liveId = std::move(run.KeyedLive);
  } else if (!PrepareGatheredKeys(slots, run.Physical, lists)) {
    return false;
  }
  run.KeyLists.clear();
  TGatheredKeys& ids = lists.back();
  liveId.reserve(std::size_t(run.Physical));
  const bool withText = cursor_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0;
  std::vector<std::int32_t> live;
  if (handed && withText) {
    for (std::int32_t n = 1; n <= run.Physical; ++n)
      if (liveId[std::size_t(n - 1)]) live.push_back(n);
  }
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  std::vector<TKeyBuffer> keys(slots.size());
  for (std::int32_t n = 1; n <= run.Physical && !handed; ++n) {
    try {
      bool deleted = false;
      if (!TryReadPhysicalRecord(cursor_, n, true, image.data(), deleted)) return false;
      if (!deleted) {
        for (std::size_t k = 0; k + 1 < lists.size(); ++k) {
          cursor_.SetIndexSlot(lists[k].Slot);
          if (!BuildIndexKey(cursor_, image.data(), keys[k].data())) return false;
        }
        for (std::size_t k = 0; k + 1 < lists.size(); ++k) lists[k].Add(keys[k].data(), n);
        if (withText) live.push_back(n);
      }
      cursor_.SetIndexSlot(kDeletedIndexSlot);
      cursor_.Index().BuildRecordIDKey(image.data(), keys.back().data(), image.data());
      ids.Add(keys.back().data(), n);
      liveId.push_back(!deleted);
    } catch (const std::exception&) {
      return false;
    }
    ReportVerifyProgress(run, text, n, run.Physical);
  }
  std::vector<std::vector<const std::uint8_t*>> sorted;
  for (std::size_t k = 0; k + 1 < lists.size(); ++k) {
    sorted.push_back(SortGatheredKeys(lists[k]));
    if (CurrentIndex().Unique() && HasRepeatedKey(sorted.back())) return false;
  }
  // Record IDs are unique among live records; deleted ones may repeat.
  sorted.push_back(SortGatheredKeys(ids));
  std::vector<const std::uint8_t*> liveSorted;
  liveSorted.reserve(sorted.back().size());
  for (const std::uint8_t* key : sorted.back())
    if (liveId[std::size_t(key - ids.Bytes.data()) / ids.KeySize]) liveSorted.push_back(key);
  if (HasRepeatedKey(liveSorted)) return false;
  for (std::size_t k = 0; k < lists.size(); ++k) BuildGatheredIndex(lists[k], sorted[k]);
  active = std::int32_t(liveSorted.size());
  for (std::int32_t n : live) {
    try {
      ReadPhysicalRecord(n, true, image.data());
      cursor_.TextIndex().RebuildRecordTextKeys(image.data());
    } catch (const std::exception& e) {
      cursor_.Callbacks().DoVerifyLog("Unexpected error " + N(GetExceptionErrorCode(e)) +
                          " during rebuild of index keys for physical record # " + N(n) + ", continuing with repair");
      run.Result = false;
    }
  }
  return true;
}

std::int32_t TTableMaintenance::RebuildIndexesByRecord(TVerifyRun& run, const std::string& text) {
  std::int32_t active = 0;
  std::vector<std::uint8_t> image(cursor_.Layout().RecordSize);
  for (std::int32_t n = 1; n <= run.Physical; ++n) {
    try {
      const bool deleted = ReadPhysicalRecord(n, true, image.data());
      if (deleted) {
        cursor_.SetIndexSlot(kDeletedIndexSlot);
        TKeyBuffer key{};
        cursor_.Index().BuildRecordIDKey(image.data(), key.data(), image.data());
        InsertKey(key.data(), n);
      } else if (InsertRecordKeys(n, image.data())) {
        ++active;
      } else {
        cursor_.Callbacks().DoVerifyLog("Error rebuilding index keys for physical record # " + N(n) + ", " +
                            "error fixed but physical record deleted");
        run.Violators.push_back(n);
        run.Result = false;
      }
    } catch (const std::exception& e) {
      cursor_.Callbacks().DoVerifyLog("Unexpected error " + N(GetExceptionErrorCode(e)) +
                          " during rebuild of index keys for physical record # " + N(n) + ", continuing with repair");
      run.Result = false;
    }
    ReportVerifyProgress(run, text, n, run.Physical);
  }
  return active;
}

// A record that broke a unique index: its BLOB chains and full-text keys go,
// the record goes on the free list, and its deleted record-ID key is filed.
void TTableMaintenance::DropViolatingRecord(TVerifyRun& run, std::int32_t n) {
  TRecord* record = nullptr;
  if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, false, false, true, record) || !record)
    RaiseError(LDB_READERR);
  std::vector<std::uint8_t> image(record->GetBuffer(),
                                  record->GetBuffer() + std::min<std::size_t>(record->Size(), cursor_.Layout().RecordSize));
  cursor_.GetTable()->DataFile().ReleaseRecord(record);
  if (cursor_.GetTable()->DataFile().GetBlobFieldCount() > 0) {
    for (const TFieldDescriptor& d : cursor_.Layout().Fields) {
      if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 9 > cursor_.Layout().RecordSize) continue;
      std::int32_t first = std::int32_t(LoadLE32(image.data() + d.Offset() + 1));
      const std::int32_t stamp = std::int32_t(LoadLE32(image.data() + d.Offset() + 5));
      if (first > 0) cursor_.GetTable()->FreeBlob(&cursor_, first, run.Tolerant, n, stamp);
      image[d.Offset()] = 0;
      StoreLE32(image.data() + d.Offset() + 1, 0);
    }
  }
  cursor_.TextIndex().DeleteRecordTextKeys(image.data());
  if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, n, false, false, true, record) || !record)
    RaiseError(LDB_READERR);
  record->PutFieldData(image.data());
  cursor_.GetTable()->DataFile().FreeRecord(*record);
  record->SetDirty();
  std::memcpy(image.data(), record->GetBuffer(), std::min<std::size_t>(record->Size(), cursor_.Layout().RecordSize));
  cursor_.GetTable()->DataFile().ReleaseRecord(record);
  cursor_.SetIndexSlot(kDeletedIndexSlot);
  TKeyBuffer key{};
  cursor_.Index().BuildRecordIDKey(image.data(), key.data(), image.data());
  InsertKey(key.data(), n);
  repairReport_.DroppedRecords.push_back(n);
}

}  // namespace ldb

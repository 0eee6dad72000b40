// Record changes of the cursor: defaults and constraints of a new image, the
// record lock protocols, and append, modify and delete with their write
// order (keys, record and record-ID key, counts, full-text keys, BLOBs, one
// flush).
//
// Invariants:
//   - Every change runs between BeginWrite and EndWrite; the index slot, the
//     record lock and the write lock are given back on every path.
//   - No index is changed before every unique test has passed.
//   - A change that fails once it began writing keys takes back, in reverse
//     order, every key step it made and the record slot an append took, and
//     flushes that state, so the files verify clean afterwards. BLOB data a
//     failed change already stored is the one thing not taken back: it is
//     rewritten in place and the record still names it.
//   - LockedRecord names the one record lock this cursor holds for an edit;
//     other cursors of the process see it through the table's in-use marks.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "engine/services/value_texts.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Keys read a record image from its record ID on (the prefix before it,
// the deleted mark and record number, goes into none).
constexpr std::size_t kKeyedFrom = 5;
// A BLOB field's bytes in a record: the null byte, first block and stamp.
constexpr std::size_t kBlobHandleBytes = 9;

// A record whose BLOB chains would go back onto a free list that names no
// block is refused before any of its keys change, instead of half deleted.
void RequireBlobFreeList(TDataTable& table, const std::vector<TFieldDescriptor>& fields, const std::uint8_t* image) {
  if (!table.HasBlobFile()) return;
  for (const TFieldDescriptor& d : fields)
    if (d.IsBlob() && LoadLE32(image + d.Offset() + 1) != 0) return table.BlobFile().RequireFreeListHead();
}

// RequireBlobFreeList for `count` images `size` bytes apart: the free list
// is asked once, for the first image that names a chain.
void RequireRunBlobFreeList(TDataTable& table, const std::vector<TFieldDescriptor>& fields, const std::uint8_t* images,
                            std::size_t size, std::size_t count) {
  if (!table.HasBlobFile()) return;
  std::vector<std::size_t> chains;
  for (const TFieldDescriptor& d : fields)
    if (d.IsBlob()) chains.push_back(std::size_t(d.Offset()) + 1);
  for (std::size_t i = 0; i < count && !chains.empty(); ++i)
    for (const std::size_t at : chains)
      if (LoadLE32(images + i * size + at) != 0) return table.BlobFile().RequireFreeListHead();
}

// Runs body, then cleanup; when body raises, cleanup still runs and the first
// failure is the one reported.
template <class Body, class Cleanup>
void WithCleanup(Body&& body, Cleanup&& cleanup) {
  try {
    body();
  } catch (...) {
    try {
      cleanup();
    } catch (...) {
    }
    throw;
  }
  cleanup();
}

std::int64_t DecimalInteger(const std::string& text) {
  const std::string_view t = base::TrimSpaces(text);
  const char* begin = t.data();
  if (!t.empty() && t[0] == '+') ++begin;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size())
    RaiseConvertError("'%s' is not a valid integer value", text);
  return value;
}

std::int32_t MillisecondsOfDay(double dateTime) {
  const double fraction = std::fabs(dateTime - std::trunc(dateTime));
  const auto ms = std::int64_t(std::llround(fraction * double(kMsPerDay)));
  return std::int32_t(std::min<std::int64_t>(ms, kMsPerDay - 1));
}

// The stored form (day number, milliseconds, or both joined) of an ANSI date,
// time or timestamp text.
void DateTimeText(const std::string& text, std::uint8_t type, std::uint8_t* out) {
  std::uint8_t buffer[256] = {};
  std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), 255));
  if (!AnsiStrToDateTimeValue(buffer, type))
    RaiseConvertError(type == kFieldDate ? kInvalidDateMessage
                                         : (type == kFieldTime ? kInvalidTimeMessage : kInvalidDateTimeMessage),
                      text);
  std::memcpy(out, buffer, type == kFieldTimestamp ? 8 : 4);
}

template <class T>
T Load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// -1, 0 or 1 for the stored value against the limit text; false in `known`
// for the types that take no limit.
int CompareWithLimit(const TFieldDescriptor& d, const std::uint8_t* value, const std::string& limit,
                     std::uint16_t localeId, std::uint16_t sortId, bool& known) {
  known = true;
  auto order = [](auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); };
  switch (d.Type()) {
    case kFieldString: {
      const std::string text(reinterpret_cast<const char*>(value),
                             strnlen(reinterpret_cast<const char*>(value), d.StoredSize()));
      const int c = CompareLocaleStrings(localeId, sortId, text, false, limit);
      return c < -1 ? -1 : c;
    }
    case kFieldDate:
    case kFieldTime: {
      std::uint8_t bound[8] = {};
      DateTimeText(limit, d.Type(), bound);
      return order(Load<std::int32_t>(value), Load<std::int32_t>(bound));
    }
    case kFieldTimestamp: {
      std::uint8_t bound[8] = {};
      DateTimeText(limit, d.Type(), bound);
      return order(Load<double>(value), Load<double>(bound));
    }
    case kFieldSmallint:
      return order(std::int64_t(Load<std::int16_t>(value)), DecimalInteger(limit));
    case kFieldInteger:
      return order(std::int64_t(Load<std::int32_t>(value)), DecimalInteger(limit));
    case kFieldWord:
      return order(std::int64_t(Load<std::uint16_t>(value)), DecimalInteger(limit));
    case kFieldLargeint:
      return order(Load<std::int64_t>(value), DecimalInteger(limit));
    case kFieldFloat:
      return order(Load<double>(value), AnsiTextToFloat(limit));
    case kFieldBcd:
      return order(BcdToCurrency(BcdFromBytes(value)), AnsiTextToCurrency(limit));
    default:
      known = false;
      return 0;
  }
}

}  // namespace

// What a change did so far, so that a failure can take it back.
struct TCursorChanges::TChangeUndo {
  struct TCursorKeyStep {
    int Slot = 0;
    bool Inserted = false;  // else removed
    std::int32_t Link = 0;
    TKeyBuffer Key{};
  };
  // A change keeps a few steps of over 500 bytes each: the lists are handed
  // from change to change instead of being allocated for every row.
  TChangeUndo() {
    if (Spare().empty()) return;
    Keys = std::move(Spare().back());
    Spare().pop_back();
  }
  ~TChangeUndo() {
    if (Keys.capacity() == 0 || Spare().size() >= 4) return;
    Keys.clear();
    Spare().push_back(std::move(Keys));
  }
  TChangeUndo(const TChangeUndo&) = delete;
  TChangeUndo& operator=(const TChangeUndo&) = delete;
  static std::vector<std::vector<TCursorKeyStep>>& Spare() {
    thread_local std::vector<std::vector<TCursorKeyStep>> spare;
    return spare;
  }
  std::vector<TCursorKeyStep> Keys;
  // An append's record slot: its number, whether it came from the free list
  // and the record ID it had there.
  std::int32_t Record = 0;
  bool ReusedFree = false;
  std::int32_t FreeRecordID = 0;
  std::int32_t NewRecordID = 0;
  int CountChange = 0;
  bool TextKeysAdded = false;
  std::vector<std::uint8_t> TextImage;
};

// ---- small helpers ------------------------------------------------------------------------

bool TCursorChanges::RecordLocksOff() const { return cursor_.GetOptions().Exclusive || cursor_.GetOptions().ReadOnlyFiles; }

bool TCursorChanges::OptimisticLocking() const { return cursor_.GetDatabase().Session().LockProtocol() == 1; }

TCursorChanges::TCursorChanges(TDataCursor& cursor) : cursor_(cursor), remote_(cursor.IsRemote()) {}

void TCursorChanges::RequireOpen() const {
  if (!cursor_.IsActive()) RaiseCursorError(LDB_NOTINITIALIZED);
}

void TCursorChanges::RaiseCursorError(TErrorCode code) const {
  RaiseTableError(code, Location(), cursor_.Layout().TableName);
}

void TCursorChanges::SuppressAutoInc(bool value) {
  if (!cursor_.Layout().HasAutoInc || value == cursor_.GetOptions().KeepRecordIDs) return;
  cursor_.Maintenance().RunOptions().KeepRecordIDs = value;
  if (remote_) cursor_.Remote().RemoteSuppressAutoInc(value);
}

std::int32_t TCursorChanges::CurrentRecordNumber() const {
  if (cursor_.Position().Bof || cursor_.Position().Eof) return 0;
  return cursor_.Navigator().PhysicalRecordNumber();
}

void TCursorChanges::SlotKey(int slot, const std::uint8_t* image, std::uint8_t* key, bool deletedFlag, bool select) {
  if (select || cursor_.Index().Slot != slot) cursor_.SetIndexSlot(slot);
  if (slot == kDeletedIndexSlot) {
    cursor_.Index().BuildRecordIDKey(image, key, image);
    key[0] = deletedFlag ? 1 : 0;
    return;
  }
  if (!BuildIndexKey(cursor_, image, key, image))
    RaiseEngineError(LDB_INVALIDKEY, {}, {}, Location(), cursor_.Layout().TableName, {}, cursor_.Index().Name);
}

bool TCursorChanges::SkipUniqueTests() const { return cursor_.GetOptions().Internal && !cursor_.GetOptions().QuerySource; }

void TCursorChanges::IncTableRecordCount() { Table().IndexFile().IncRecordCount(); }
void TCursorChanges::DecTableRecordCount() { Table().IndexFile().DecRecordCount(); }

// ---- defaults and constraints -------------------------------------------------------------

void TCursorChanges::StoreDefault(int fieldNo, const TFieldDescriptor& d, std::uint8_t* buffer) {
  const std::string text = d.Default();
  const std::string name = base::AnsiUpperCase(base::TrimSpaces(text));
  std::vector<std::uint8_t> value(std::max<std::size_t>(256, std::size_t(d.StoredSize()) + 1), 0);
  const double now = CurrentDateTime();
  switch (d.Type()) {
    case kFieldString:
      std::memcpy(value.data(), text.data(), std::min<std::size_t>(text.size(), value.size() - 1));
      break;
    case kFieldDate:
      if (name == "CURRENT_DATE")
        Store(value.data(), DateTimeToDayNumber(now));
      else
        DateTimeText(text, kFieldDate, value.data());
      break;
    case kFieldTime:
      if (name == "CURRENT_TIME")
        Store(value.data(), MillisecondsOfDay(now));
      else
        DateTimeText(text, kFieldTime, value.data());
      break;
    case kFieldTimestamp:
      if (name == "CURRENT_TIMESTAMP")
        Store(value.data(), JoinTimestamp(DateTimeToDayNumber(now), MillisecondsOfDay(now)));
      else if (name == "CURRENT_DATE")
        Store(value.data(), JoinTimestamp(DateTimeToDayNumber(now), 0));
      else if (name == "CURRENT_TIME")
        Store(value.data(), JoinTimestamp(kDateDelta, MillisecondsOfDay(now)));
      else
        DateTimeText(text, kFieldTimestamp, value.data());
      break;
    case kFieldBoolean:
      Store(value.data(), std::uint16_t(AnsiTextToBoolean(std::string(base::TrimSpaces(text))) ? 1 : 0));
      break;
    case kFieldSmallint:
      Store(value.data(), std::int16_t(DecimalInteger(text)));
      break;
    case kFieldInteger:
      Store(value.data(), std::int32_t(DecimalInteger(text)));
      break;
    case kFieldWord:
      Store(value.data(), std::uint16_t(DecimalInteger(text)));
      break;
    case kFieldLargeint:
      Store(value.data(), DecimalInteger(text));
      break;
    case kFieldFloat:
      Store(value.data(), AnsiTextToFloat(std::string(base::TrimSpaces(text))));
      break;
    case kFieldBcd: {
      TBcd bcd;
      CurrencyToBcd(d.StoredDecimals(), bcd, AnsiTextToCurrency(std::string(base::TrimSpaces(text))));
      BcdToBytes(bcd, value.data());
      break;
    }
    case kFieldBytes:
    case kFieldVarBytes:
      break;  // zero bytes, marked present
    default:
      return;  // BLOBs and the types without a value text stay NULL
  }
  cursor_.Fields().SetTableField(fieldNo, buffer, false, value.data());
}

inline TDataTable& TCursorChanges::Table() const { return *cursor_.GetTable(); }

inline std::vector<std::uint8_t>& TCursorChanges::Buffer() const { return cursor_.Records().RecordBuffer(); }

std::string TCursorChanges::Location() const { return cursor_.GetDatabase().GetLocation(); }

void TCursorChanges::InitRecordDefaults(std::uint8_t* buffer) {
  std::memset(buffer, 0, cursor_.Layout().RecordSize);
  if (!cursor_.Layout().HasDefaults || !cursor_.GetTable()) return;
  // Computed fields lie behind the table's own and have no default.
  const int stored = std::min<int>(cursor_.Layout().FieldCount, cursor_.GetTable()->DataFile().GetFieldCount());
  for (int fieldNo = 1; fieldNo <= stored; ++fieldNo) {
    const TFieldDescriptor& d = cursor_.Fields().GetTableFieldDescriptor(fieldNo);
    if (d.Default().empty() || d.IsAutoInc() || d.NotStored()) continue;
    StoreDefault(fieldNo, d, buffer);
  }
}

bool TCursorChanges::CheckFieldLimit(const TFieldDescriptor& d, const std::uint8_t* value, const std::string& limit,
                                  bool minimum) const {
  bool known = false;
  const int order = CompareWithLimit(d, value, limit, cursor_.Layout().LocaleID, cursor_.Layout().SortID, known);
  if (!known) return true;
  return minimum ? order >= 0 : order <= 0;
}

void TCursorChanges::CheckRecordConstraints(const std::uint8_t* image) {
  if (!cursor_.Layout().HasChecks || !cursor_.GetTable()) return;
  const int stored = std::min<int>(cursor_.Layout().FieldCount, cursor_.GetTable()->DataFile().GetFieldCount());
  for (int fieldNo = 1; fieldNo <= stored; ++fieldNo) {
    const TFieldDescriptor& d = cursor_.Fields().GetTableFieldDescriptor(fieldNo);
    const std::string minimum = d.Minimum(), maximum = d.Maximum();
    if (!d.Required() && minimum.empty() && maximum.empty()) continue;
    std::uint8_t value[256] = {};
    bool isNull = true;
    cursor_.Fields().GetTableField(fieldNo, image, isNull, value);
    TErrorCode code = LDB_NONE;
    if (d.Required() && isNull)
      code = LDB_REQDERR;
    else if (!minimum.empty() && !CheckFieldLimit(d, value, minimum, true))
      code = LDB_MINVALERR;
    else if (!maximum.empty() && !CheckFieldLimit(d, value, maximum, false))
      code = LDB_MAXVALERR;
    if (code != LDB_NONE) RaiseEngineError(code, {}, {}, Location(), cursor_.Layout().TableName, d.Name());
  }
}

// ---- record locks ---------------------------------------------------------------------------

// Without strict change detection the record lock takes the operation read
// lock to see other processes' changes; true when it did, the lock then ours
// to give back. The record is noted as held (the cursor's edit lock, or one
// of a run's) before a resynchronisation that may raise.
bool TCursorChanges::TakeRecordLock(std::int32_t n, const TPositionMark& mark, std::vector<std::int32_t>* lockedHere) {
  const bool hadReadLock = Table().HasReadLock();
  const bool changed = Table().LockRecord(n);
  const bool tookReadLock = !hadReadLock && Table().HasReadLock();
  Table().MarkRecordInUse(n);
  if (lockedHere)
    lockedHere->push_back(n);
  else
    lockedRecord_ = n;
  try {
    cursor_.Navigator().ResyncAfterLock(changed, mark);
  } catch (...) {
    if (tookReadLock) Table().ReadUnlock();
    throw;
  }
  return tookReadLock;
}

inline void TCursorChanges::LockRecordNumber(std::int32_t number, bool keepReadLock) {
  if (remote_ || !cursor_.GetTable() || RecordLocksOff()) return;
  const TPositionMark mark = cursor_.Navigator().MarkPosition();
  const std::int32_t n = number != 0 ? number : CurrentRecordNumber();
  if (n <= 0) RaiseCursorError(LDB_NOCURRREC);
  // A second edit start of this cursor on its own locked record holds it on.
  if (lockedRecord_ == n && Table().RecordInUse(n)) return;
  if (Table().RecordInUse(n)) RaiseCursorError(LDB_RECLOCKFAILED);
  if (!TakeRecordLock(n, mark, nullptr)) return;
  // Inside an operation the read lock lasts until the operation ends, so the
  // record read next is read under it.
  if (!keepReadLock || !cursor_.Locks().KeepReadLockForOperation()) Table().ReadUnlock();
}

inline void TCursorChanges::UnlockCurrentRecord(std::int32_t number, bool localOnly) {
  if (remote_) {
    if (!localOnly) cursor_.Remote().RemoteUnlockRecord(number != 0 ? number : lockedRecord_);
    lockedRecord_ = 0;
    return;
  }
  if (!cursor_.GetTable() || RecordLocksOff()) return;
  // Only a lock this cursor holds is given back: the current record may be
  // one that another cursor of the process has locked.
  const std::int32_t n = number != 0 ? number : lockedRecord_;
  if (n <= 0) return;
  if (lockedRecord_ == n) lockedRecord_ = 0;
  Table().UnmarkRecordInUse(n);
  Table().UnlockRecord(n);
}

void TCursorChanges::StartEdit(const std::uint8_t* buffer) {
  const bool optimistic = OptimisticLocking();
  // One edit at a time: the lock of an edit left without post or cancel on
  // another record goes before this one is taken.
  if (!optimistic && lockedRecord_ != 0 && lockedRecord_ != CurrentRecordNumber()) UnlockCurrentRecord(lockedRecord_);
  if (!optimistic) LockRecordNumber(0, true);
  if (!optimistic && cursor_.GetOptions().Exclusive) return;
  // The record as stored now, not as this cursor last read it.
  cursor_.Navigator().LoadCurrentRecord(1);
  if (!buffer || std::memcmp(Buffer().data(), buffer, cursor_.Layout().RecordSize) == 0) return;
  if (!optimistic) UnlockCurrentRecord(0);
  RaiseCursorError(LDB_KEYORRECDELETED);
}

void TCursorChanges::CancelRecord() {
  if (remote_) return cursor_.Remote().RemoteCancelRecord();
  if (OptimisticLocking())
    othersChanged_ = false;
  else
    UnlockCurrentRecord(0);
}

// ---- flush ----------------------------------------------------------------------------------

// The record reads' flush is written here, beside the changes that flush
// after every record, so that they take it inline.
void TCursorRecords::FlushBuffers(bool force, bool toDisk, bool dataChanged, bool indexChanged, bool blobsChanged) {
  // A remote cursor has no table of its own: its flush is the server's.
  TDataTable* table = cursor_.GetTable();
  if (!table) {
    if (cursor_.IsRemote())
      cursor_.Remote().RemoteFlushBuffers(force, toDisk, dataChanged, indexChanged, blobsChanged);
    return;
  }
  // An exclusive table keeps its changes cached until it is flushed or
  // closed; shared tables write every change at once.
  if (!cursor_.GetOptions().Exclusive || force)
    table->FlushBuffers(false, dataChanged, indexChanged, blobsChanged, toDisk);
  else
    table->MarkHeadersModified(dataChanged, indexChanged, blobsChanged);
  cursor_.Locks().SaveChangeCounters();
}

// ---- taking a change back -------------------------------------------------------------------

namespace {

// A record of the table held for one scope.
class THeldRecord {
 public:
  explicit THeldRecord(TDataTable& table) : table_(table) {}
  ~THeldRecord() {
    if (record_) table_.DataFile().ReleaseRecord(record_);
  }
  THeldRecord(const THeldRecord&) = delete;
  THeldRecord& operator=(const THeldRecord&) = delete;
  TRecord*& Out() { return record_; }
  TRecord* operator->() const { return record_; }
  TRecord* Get() const { return record_; }

 private:
  TDataTable& table_;
  TRecord* record_ = nullptr;
};

bool FetchRecord(TDataTable& table, TFileCursor* cursor, std::int32_t n, THeldRecord& held) {
  // A fetch that saw the table change is repeated once.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (table.DataFile().GetRecord(cursor, n, false, false, true, held.Out()) && held.Get()) return true;
  return false;
}

// Each step is taken back on its own: one that fails does not stop the rest.
void UndoQuietly(const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

void TCursorChanges::TakeBackKeys(const TChangeUndo& undo) {
  for (auto step = undo.Keys.rbegin(); step != undo.Keys.rend(); ++step)
    UndoQuietly([&] {
      cursor_.SetIndexSlot(step->Slot);
      if (step->Inserted) {
        if (KeyExists(step->Key.data())) DeleteKey(step->Key.data());
      } else {
        InsertKey(step->Key.data(), step->Link);
      }
    });
}

// ---- append ---------------------------------------------------------------------------------

void TCursorChanges::AppendRecord(std::uint8_t* image, bool reposition) {
  if (remote_) return cursor_.Remote().RemoteAppendRecord(image, reposition);
  RequireOpen();
  TDataTable& table = Table();
  if (cursor_.GetOptions().ReadOnly) RaiseCursorError(LDB_OSEACCES);
  // Most tables check nothing: no call for them on every change.
  if (cursor_.Layout().HasChecks) CheckRecordConstraints(image);
  cursor_.Locks().BeginWrite();
  WithCleanup(
      [&] {
        const std::int32_t n = table.DataFile().GetFreeRecordNumber();
        const std::int32_t editLock = lockedRecord_;
        // Under the transaction's lock no other process writes the table,
        // and none sees a record appended before the commit: locking its
        // byte (and unlocking it at the end) would guard nothing. Cursors
        // of the process still see it in use while the append runs.
        const bool byteLock = RecordLocksOff() || !table.HasTransactionLock() || !table.InTransaction();
        if (byteLock) {
          LockRecordNumber(n, false);
        } else {
          if (table.RecordInUse(n)) RaiseCursorError(LDB_RECLOCKFAILED);
          table.MarkRecordInUse(n);
          lockedRecord_ = n;
        }
        const std::uint8_t savedSlot = cursor_.Index().Slot;
        const std::vector<std::uint8_t> savedImage = Buffer();
        bool done = false;
        WithCleanup(
            [&] {
              TChangeUndo undo;
              bool blobsChanged = false;
              AppendLocked(image, n, blobsChanged, undo);
              done = true;
            },
            [&] {
              // Loading a slot costs more than many a key: kept when the append stayed on it.
              if (cursor_.Index().Slot != savedSlot) cursor_.SetIndexSlot(savedSlot);
              if (!done) Buffer() = savedImage;
              // The cursor's own change moves no change counter: its counts
              // and visible set follow it here, its position only on request.
              cursor_.Navigator().FollowOwnChange(TOwnChange::Appended, std::span<const std::int32_t>(&n, done ? 1 : 0),
                                      reposition, done);
              if (byteLock)
                UnlockCurrentRecord(n);
              else
                table.UnmarkRecordInUse(n);
              lockedRecord_ = editLock;
            });
      },
      [&] { cursor_.Locks().EndWrite(); });
}

void TCursorChanges::AppendLocked(std::uint8_t* image, std::int32_t n, bool& blobsChanged, TChangeUndo& undo) {
  TDataTable& table = Table();
  const bool suppressed = cursor_.GetOptions().KeepRecordIDs;
  if (!suppressed) SetRecordIDOf(NextIdentity(table.DataFile().GetLastRecordID(), Location(), cursor_.Layout().TableName), image);
  image[0] = 0;
  TTableMaintenance& maintenance = cursor_.Maintenance();
  TTableMaintenance::TDeferredKeys* deferred = maintenance.DeferredKeys();
  const std::vector<int> slots = deferred ? std::vector<int>() : ChangedIndexSlots(table.IndexFile());
  const std::size_t count = deferred ? deferred->Slots.size() - 1 : slots.size();
  // Each key is made whole where it is used: the buffers are kept, not cleared.
  std::vector<TKeyBuffer>& keys = appendKeys_;
  keys.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (!deferred) {
      SlotKey(slots[k], image, keys[k].data());
      if (!SkipUniqueTests() && DuplicateKey(keys[k].data())) RaiseKeyViolation();
    } else if (deferred->MadeAtOnce(k)) {
      // Deferred appends stand on a slot from record to record.
      SlotKey(deferred->Slots[k], image, keys[k].data(), false, false);
      if (!SkipUniqueTests() && deferred->Holds(k, keys[k].data())) RaiseKeyViolation();
    }
  }
  if (suppressed && !SkipUniqueTests()) {
    if (deferred) {
      if (deferred->Ids->Holds(maintenance.LiveRecordIDKey(image).data())) RaiseKeyViolation();
    } else {
      TKeyBuffer idKey{};
      SlotKey(kDeletedIndexSlot, image, idKey.data());
      if (DuplicateKey(idKey.data())) RaiseKeyViolation();
    }
  }
  try {
    for (std::size_t k = 0; k < slots.size() && !deferred; ++k) {
      cursor_.SetIndexSlot(slots[k]);
      InsertKey(keys[k].data(), n);
      undo.Keys.push_back({slots[k], true, n, keys[k]});
    }
    StoreNewRecord(image, n, blobsChanged, undo, deferred != nullptr, deferred && deferred->Text);
    cursor_.Records().FlushBuffers(false, false, true, true, blobsChanged);
    if (deferred) maintenance.KeepDeferredKeys(keys, image, n);
  } catch (...) {
    // Keys in reverse order, then the record slot, then the state on disk.
    TakeBackKeys(undo);
    if (undo.TextKeysAdded) UndoQuietly([&] { cursor_.TextIndex().DeleteRecordTextKeys(undo.TextImage.data()); });
    if (undo.CountChange > 0) UndoQuietly([&] { DecTableRecordCount(); });
    if (undo.Record != 0)
      UndoQuietly([&] {
        THeldRecord record(table);
        if (!FetchRecord(table, &cursor_, undo.Record, record)) return;
        const std::int32_t id = undo.ReusedFree ? undo.FreeRecordID : undo.NewRecordID;
        if (!undo.ReusedFree) {
          // The slot stays in the file as a free record, with its record-ID
          // entry marked deleted as every free record has.
          TKeyBuffer idKey{};
          std::vector<std::uint8_t> idImage(std::max<std::size_t>(cursor_.Layout().RecordSize, kRecordPrefixSize), 0);
          SetRecordIDOf(id, idImage.data());
          SlotKey(kDeletedIndexSlot, idImage.data(), idKey.data(), true);
          if (!KeyExists(idKey.data())) InsertKey(idKey.data(), undo.Record);
        }
        if (record->GetDeleted()) {
          // Still as the free list held it: it only has to head the list again.
          table.DataFile().SetFreeListHead(undo.Record);
          return;
        }
        record->SetRecordID(id);
        table.DataFile().FreeRecord(*record.Get());
      });
    undo.Keys.clear();
    undo.Record = 0;
    undo.CountChange = 0;
    undo.TextKeysAdded = false;
    UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, false); });
    throw;
  }
}

void TCursorChanges::StoreNewRecord(std::uint8_t* image, std::int32_t n, bool& blobsChanged, TChangeUndo& undo,
                                    bool deferred, bool deferredText) {
  TDataTable& table = Table();
  const bool atEnd = n > PhysicalRecordCount(cursor_);
  THeldRecord record(table);
  record.Out() = table.DataFile().NewRecord(&cursor_);
  if (!record.Get()) RaiseCursorError(LDB_FILECORRUPT);
  if (record->Number != n) RaiseCursorError(LDB_FILECORRUPT);
  undo.Record = n;
  undo.ReusedFree = !atEnd;
  undo.FreeRecordID = record->GetRecordID();
  undo.NewRecordID = GetRecordIDOf(image);
  if (!atEnd) {
    // The freed record's entry (deleted flag set, its former ID) gives way.
    std::vector<std::uint8_t> oldImage(record->GetBuffer(), record->GetBuffer() + record->Size());
    TKeyBuffer oldKey{};
    SlotKey(kDeletedIndexSlot, oldImage.data(), oldKey.data(), true);
    RemoveKey(oldKey.data());
    undo.Keys.push_back({kDeletedIndexSlot, false, n, oldKey});
  }
  if (!deferred) {
    TKeyBuffer idKey{};
    SlotKey(kDeletedIndexSlot, image, idKey.data());
    InsertKey(idKey.data(), n);
    undo.Keys.push_back({kDeletedIndexSlot, true, n, idKey});
  }
  const std::int32_t id = GetRecordIDOf(image);
  record->Initialize(false);
  // Unsuppressed, id is the next identity; suppressed, a larger given ID
  // moves the counter on so later appends do not collide with it.
  if (id > table.DataFile().GetLastRecordID()) table.DataFile().SetLastRecordID(id);
  record->PutFieldData(image);
  record->SetRecordID(id);
  record->SetDirty();
  IncTableRecordCount();
  undo.CountChange = 1;
  if (deferredText) {
    // Kept with the run's other keys once the append stands.
    cursor_.TextIndex().GatherAppendTextKeys(record->GetBuffer());
  } else {
    cursor_.TextIndex().AddRecordTextKeys(record->GetBuffer());
    if (table.IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0) {
      undo.TextKeysAdded = true;
      undo.TextImage.assign(record->GetBuffer(), record->GetBuffer() + record->Size());
    }
  }
  if (table.DataFile().GetBlobFieldCount() > 0) {
    cursor_.Blobs().AssignBlobStamps(record->GetBuffer(), false);
    blobsChanged = cursor_.Blobs().SaveModifiedBlobs();
    cursor_.Blobs().StoreBlobHandles(record->GetBuffer(), false);
    cursor_.Blobs().FreeAllBlobs(false);
  }
  Buffer().assign(cursor_.Layout().RecordSize, 0);
  std::memcpy(Buffer().data(), record->GetBuffer(), std::min<std::size_t>(record->Size(), cursor_.Layout().RecordSize));
  if (cursor_.Layout().HasComputedFields) cursor_.Records().ComputeFields(Buffer().data());
}

// ---- modify ---------------------------------------------------------------------------------

void TCursorChanges::ModifyRecord(std::uint8_t* image, bool releaseLock, bool reposition) {
  if (remote_) return cursor_.Remote().RemoteModifyRecord(image, releaseLock, reposition);
  RequireOpen();
  if (cursor_.GetOptions().ReadOnly) RaiseCursorError(LDB_OSEACCES);
  // Most tables check nothing: no call for them on every change.
  if (cursor_.Layout().HasChecks) CheckRecordConstraints(image);
  const bool optimistic = OptimisticLocking();
  std::vector<std::uint8_t> asRead;
  if (optimistic) asRead = Buffer();
  cursor_.Locks().BeginWrite();
  WithCleanup(
      [&] {
        const std::uint8_t savedSlot = cursor_.Index().Slot;
        const std::int32_t n = CurrentRecordNumber();
        bool lockedForPost = false;
        bool done = false;
        WithCleanup(
            [&] {
              if (n <= 0) RaiseCursorError(LDB_NOCURRREC);
              // Taking in others' changes may have moved the cursor off a
              // record that was deleted: the image must not land on the next.
              const std::int32_t imageRecord = GetRecordLinkOf(image);
              if (Buffer()[0] != 0 || (imageRecord != 0 && imageRecord != n))
                RaiseCursorError(LDB_KEYORRECDELETED);
              if (optimistic && !cursor_.GetOptions().Exclusive) {
                if (othersChanged_ || Buffer() != asRead) {
                  othersChanged_ = true;
                  RaiseCursorError(LDB_KEYORRECDELETED);
                }
                LockRecordNumber(0, false);
                lockedForPost = true;
              }
              TChangeUndo undo;
              bool blobsChanged = false;
              ModifyLocked(image, releaseLock, optimistic, blobsChanged, undo);
              done = true;
            },
            [&] {
              if (lockedForPost) UnlockCurrentRecord(0);
              cursor_.SetIndexSlot(savedSlot);
              cursor_.Navigator().FollowOwnChange(TOwnChange::Modified, std::span<const std::int32_t>(&n, done ? 1 : 0),
                                      reposition, done);
            });
      },
      [&] { cursor_.Locks().EndWrite(); });
}

void TCursorChanges::ModifyLocked(std::uint8_t* image, bool releaseLock, bool optimistic, bool& blobsChanged,
                               TChangeUndo& undo) {
  const std::int32_t n = CurrentRecordNumber();
  const std::vector<std::uint8_t> before = Buffer();
  const bool suppressed = cursor_.GetOptions().KeepRecordIDs;
  if (!suppressed) SetRecordIDOf(GetRecordIDOf(before.data()), image);
  image[0] = 0;
  StoreLE32(image + 1, std::uint32_t(n));

  struct TChange {
    int Slot;
    TKeyBuffer Old, New;
  };
  // A key is made from the record ID and the fields of its index. When the
  // images differ only in the handles of BLOB fields (a change of BLOB
  // values alone), which no index takes, every key stays as it was.
  const bool blobHandlesOnly = [&] {
    const std::uint8_t* was = before.data();
    std::size_t at = kKeyedFrom;
    const auto differs = [&](std::size_t from, std::size_t to) {
      return std::memcmp(image + from, was + from, to - from) != 0;
    };
    for (const TFieldDescriptor& d : cursor_.Layout().Fields) {
      if (d.Type() != kFieldBlob || d.NotStored()) continue;
      const std::size_t from = std::size_t(d.Offset());
      const std::size_t to = from + kBlobHandleBytes;
      if (from < at || to > cursor_.Layout().RecordSize) return false;
      if (differs(at, from)) return false;
      at = to;
    }
    return !differs(at, cursor_.Layout().RecordSize);
  }();
  const auto takesBlobField = [&](int slot) {
    const TIndexDescriptor d = Table().IndexFile().GetIndexDescriptor(slot);
    TFieldDescriptor field;
    for (int i = 0; i < std::min<int>(d.FieldCount(), kMaxIndexFields); ++i)
      if (!Table().DataFile().FindFieldDescriptor(d.FieldNumber(i), field) || field.Type() == kFieldBlob) return true;
    return false;
  };
  std::vector<int> slots = ChangedIndexSlots(Table().IndexFile());
  if (blobHandlesOnly) std::erase_if(slots, [&](int slot) { return !takesBlobField(slot); });
  if (suppressed && !blobHandlesOnly) slots.push_back(kDeletedIndexSlot);
  std::vector<TChange> changes;
  for (int slot : slots) {
    TChange c{slot, {}, {}};
    SlotKey(slot, image, c.New.data());
    SlotKey(slot, before.data(), c.Old.data());
    if (std::memcmp(c.New.data(), c.Old.data(), cursor_.Index().KeySize) == 0) continue;
    if (!SkipUniqueTests() && DuplicateKey(c.New.data())) RaiseKeyViolation();
    changes.push_back(c);
  }
  const std::int32_t id = GetRecordIDOf(image);
  const std::int32_t lastID = Table().DataFile().GetLastRecordID();
  bool blobsStored = false;
  const std::size_t freeMark = cursor_.Blobs().BlobFreeMark();
  try {
    if (suppressed && id > lastID) Table().DataFile().SetLastRecordID(id);
    bool keysChanged = false;
    for (const TChange& c : changes) {
      cursor_.SetIndexSlot(c.Slot);
      RemoveKey(c.Old.data());
      undo.Keys.push_back({c.Slot, false, n, c.Old});
      InsertKey(c.New.data(), n);
      undo.Keys.push_back({c.Slot, true, n, c.New});
      keysChanged = true;
    }
    if (cursor_.TextIndex().UpdateRecordTextKeys(image, before.data())) keysChanged = true;
    undo.TextKeysAdded = true;
    const std::size_t stored = std::min<std::size_t>(cursor_.Layout().RecordSize, Table().DataFile().GetRecordSize());
    std::memcpy(Buffer().data() + kRecordPrefixSize, image + kRecordPrefixSize,
                stored > std::size_t(kRecordPrefixSize) ? stored - kRecordPrefixSize : 0);
    SetRecordIDOf(id, Buffer().data());
    if (Table().DataFile().GetBlobFieldCount() > 0) {
      const auto dropped = cursor_.Blobs().DroppedChains(before.data(), image);
      cursor_.Blobs().AssignBlobStamps(Buffer().data(), false);
      blobsChanged = cursor_.Blobs().SaveModifiedBlobs();
      blobsStored = true;
      cursor_.Blobs().StoreBlobHandles(Buffer().data(), false);
      cursor_.Blobs().FreeAllBlobs(false);
      cursor_.Blobs().FreeDroppedChains(dropped, Buffer().data(), n);
      if (!dropped.empty()) blobsChanged = true;
    }
    WriteCurrentRecord(n);
    if (cursor_.Layout().HasComputedFields) cursor_.Records().ComputeFields(Buffer().data());
    cursor_.Records().FlushBuffers(false, false, true, keysChanged, blobsChanged);
  } catch (...) {
    // The new values are stored in new chains; the record on file still
    // names the old ones, which therefore stay. From here the change goes
    // forward: the buffers already name the new chains.
    if (blobsStored) {
      cursor_.Blobs().TakeBackBlobFrees(freeMark);
      throw;
    }
    TakeBackKeys(undo);
    if (undo.TextKeysAdded) UndoQuietly([&] { cursor_.TextIndex().UpdateRecordTextKeys(before.data(), image); });
    UndoQuietly([&] { Table().DataFile().SetLastRecordID(lastID); });
    UndoQuietly([&] {
      Buffer() = before;
      WriteCurrentRecord(n);
    });
    UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, false); });
    throw;
  }
  if (!optimistic && releaseLock) UnlockCurrentRecord(0);
}

void TCursorChanges::WriteCurrentRecord(std::int32_t n) {
  THeldRecord record(Table());
  if (!FetchRecord(Table(), &cursor_, n, record)) RaiseCursorError(LDB_READERR);
  if (record->GetDeleted()) RaiseCursorError(LDB_KEYORRECDELETED);
  record->PutFieldData(Buffer().data());
  record->SetRecordID(GetRecordIDOf(Buffer().data()));
  record->SetDirty();
}

// ---- delete ---------------------------------------------------------------------------------

void TCursorChanges::DeleteRecord(const std::uint8_t* image, bool reposition) {
  if (remote_) return cursor_.Remote().RemoteDeleteRecord(image, reposition);
  RequireOpen();
  if (cursor_.GetOptions().ReadOnly) RaiseCursorError(LDB_OSEACCES);
  cursor_.Locks().BeginWrite();
  WithCleanup(
      [&] {
        const std::int32_t n = CurrentRecordNumber();
        if (n <= 0) RaiseCursorError(LDB_NOCURRREC);
        const std::int32_t editLock = lockedRecord_;
        if (!RecordLocksOff() && Table().RecordInUse(n)) {
          if (lockedRecord_ != n) RaiseCursorError(LDB_RECLOCKFAILED);
          if (Table().DataFile().GetBlobFieldCount() > 0) cursor_.Blobs().FreeAllBlobs(true);
        } else {
          if (!cursor_.GetOptions().Exclusive && std::memcmp(Buffer().data(), image, cursor_.Layout().RecordSize) != 0)
            RaiseCursorError(LDB_KEYORRECDELETED);
          LockRecordNumber(n, false);
        }
        const std::uint8_t savedSlot = cursor_.Index().Slot;
        bool done = false;
        WithCleanup(
            [&] {
              TChangeUndo undo;
              bool blobsChanged = false;
              DeleteLocked(n, blobsChanged, undo);
              done = true;
            },
            [&] {
              cursor_.SetIndexSlot(savedSlot);
              cursor_.Navigator().FollowOwnChange(TOwnChange::Deleted, std::span<const std::int32_t>(&n, done ? 1 : 0),
                                      reposition, done);
              UnlockCurrentRecord(n);
              // An edit lock this cursor holds on another record stays.
              if (editLock != n) lockedRecord_ = editLock;
            });
      },
      [&] { cursor_.Locks().EndWrite(); });
}

void TCursorChanges::DeleteLocked(std::int32_t n, bool& blobsChanged, TChangeUndo& undo) {
  const std::vector<std::uint8_t> before = Buffer();
  RequireBlobFreeList(Table(), cursor_.Layout().Fields, before.data());
  try {
    for (int slot : ChangedIndexSlots(Table().IndexFile())) {
      TKeyBuffer key{};
      SlotKey(slot, before.data(), key.data());
      RemoveKey(key.data());
      undo.Keys.push_back({slot, false, n, key});
    }
    TKeyBuffer live{}, deleted{};
    SlotKey(kDeletedIndexSlot, before.data(), live.data(), false);
    SlotKey(kDeletedIndexSlot, before.data(), deleted.data(), true);
    RemoveKey(live.data());
    undo.Keys.push_back({kDeletedIndexSlot, false, n, live});
    InsertKey(deleted.data(), n);
    undo.Keys.push_back({kDeletedIndexSlot, true, n, deleted});
    DecTableRecordCount();
    undo.CountChange = -1;
  } catch (...) {
    TakeBackKeys(undo);
    if (undo.CountChange < 0) UndoQuietly([&] { IncTableRecordCount(); });
    UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, false); });
    throw;
  }
  FreeDeletedRecord(n, before.data(), blobsChanged);
  cursor_.Records().FlushBuffers(false, false, true, true, blobsChanged);
}

void TCursorChanges::FreeDeletedRecord(std::int32_t n, const std::uint8_t* before, bool& blobsChanged, bool copied) {
  // From here on BLOB chains are freed: nothing is taken back any more,
  // except the frees themselves while the record still names the chains.
  const std::size_t freeMark = cursor_.Blobs().BlobFreeMark();
  try {
    if (Table().DataFile().GetBlobFieldCount() > 0) {
      const bool freed = cursor_.Blobs().EmptyRecordBlobs(Buffer().data());
      cursor_.TextIndex().DeleteRecordTextKeys(before);
      // A run's record whose chains all went back by their headers left no
      // buffer to stamp, store or let go.
      if (copied && cursor_.Blobs().OpenBlobCount() == 0) {
        blobsChanged = freed || blobsChanged;
      } else {
        cursor_.Blobs().AssignBlobStamps(Buffer().data(), false);
        blobsChanged = cursor_.Blobs().SaveModifiedBlobs() || freed || blobsChanged;
        cursor_.Blobs().StoreBlobHandles(Buffer().data(), false);
        cursor_.Blobs().FreeAllBlobs(false);
      }
    } else {
      cursor_.TextIndex().DeleteRecordTextKeys(before);
    }
    {
      THeldRecord record(Table());
      if (copied)
        record.Out() = Table().DataFile().HoldCopiedRecord(n, before, cursor_.Layout().RecordSize);
      else if (!FetchRecord(Table(), &cursor_, n, record))
        RaiseCursorError(LDB_READERR);
      record->PutFieldData(Buffer().data());
      Table().DataFile().FreeRecord(*record.Get());
      std::memcpy(Buffer().data(), record->GetBuffer(), std::min<std::size_t>(record->Size(), cursor_.Layout().RecordSize));
    }
  } catch (...) {
    cursor_.Blobs().TakeBackBlobFrees(freeMark);
    throw;
  }
}

// ---- delete of many records -------------------------------------------------------------------

namespace {

// Sorts key images of `size` bytes in byte order: their first eight bytes,
// read as one number, settle nearly every comparison.
void SortKeyImages(std::vector<const std::uint8_t*>& keys, std::size_t size) {
  struct TEntry {
    std::uint64_t Head;
    const std::uint8_t* Key;
  };
  std::vector<TEntry> entries;
  entries.reserve(keys.size());
  const std::size_t headSize = std::min<std::size_t>(size, 8);
  for (const std::uint8_t* key : keys) {
    std::uint8_t head[8] = {};
    std::memcpy(head, key, headSize);
    entries.push_back({__builtin_bswap64(base::LoadLE64(head)), key});
  }
  // The heads in radix passes of a byte each, lowest byte first, passing
  // over the bytes all heads share (an index of few values shares most).
  std::vector<TEntry> other(entries.size());
  for (int shift = 0; shift < 64; shift += 8) {
    std::array<std::size_t, 257> at{};
    for (const TEntry& e : entries) ++at[((e.Head >> shift) & 0xFF) + 1];
    if (std::find(at.begin() + 1, at.end(), entries.size()) != at.end()) continue;
    for (std::size_t b = 1; b < at.size(); ++b) at[b] += at[b - 1];
    for (const TEntry& e : entries) other[at[(e.Head >> shift) & 0xFF]++] = e;
    entries.swap(other);
  }
  // Equal heads of longer keys: the rest decides.
  if (size > 8) {
    for (std::size_t first = 0; first < entries.size();) {
      std::size_t end = first + 1;
      while (end < entries.size() && entries[end].Head == entries[first].Head) ++end;
      if (end - first > 1)
        std::sort(entries.begin() + std::ptrdiff_t(first), entries.begin() + std::ptrdiff_t(end),
                  [size](const TEntry& a, const TEntry& b) { return std::memcmp(a.Key + 8, b.Key + 8, size - 8) < 0; });
      first = end;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) keys[i] = entries[i].Key;
}

// Bytes of a key image the order tests read as one number.
constexpr std::size_t kKeyHeadBytes = 8;

// The first eight bytes of a key image as one number in byte order; a
// shorter key's bytes past its end (within the run's slack) count as none.
inline std::uint64_t KeyHead(const std::uint8_t* key, std::size_t size) {
  if (size == 0) return 0;
  std::uint64_t head = __builtin_bswap64(base::LoadLE64(key));
  if (size < kKeyHeadBytes) head &= ~std::uint64_t(0) << (8 * (kKeyHeadBytes - size));
  return head;
}

// Whether the keys (`size` bytes each, with kKeyHeadBytes of readable
// slack after the last) rise strictly or stay level in byte order, read
// first to last or, with backwards, last to first.
bool KeyImagesRise(const std::vector<const std::uint8_t*>& keys, std::size_t size, bool backwards) {
  const std::size_t n = keys.size();
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint8_t* a = keys[backwards ? n - i : i - 1];
    const std::uint8_t* b = keys[backwards ? n - i - 1 : i];
    const std::uint64_t ha = KeyHead(a, size), hb = KeyHead(b, size);
    if (ha != hb) {
      if (ha > hb) return false;
      continue;
    }
    if (size > kKeyHeadBytes && std::memcmp(a + kKeyHeadBytes, b + kKeyHeadBytes, size - kKeyHeadBytes) > 0)
      return false;
  }
  return true;
}

}  // namespace

std::int64_t TCursorChanges::DeleteRecords(std::span<const std::int32_t> numbers) {
  // The remote protocol has no request for it: such a cursor deletes with
  // DeleteRecord.
  if (remote_) RaiseCursorError(LDB_INTERNALLIMIT);
  RequireOpen();
  if (cursor_.GetOptions().ReadOnly) RaiseCursorError(LDB_OSEACCES);
  // Outside a transaction a shared table writes every change as it is made,
  // and a crash part-way keeps whole records: one record per flush then.
  if (cursor_.GetOptions().Exclusive || Table().InTransaction()) return DeleteRecordRun(numbers);
  std::int64_t deleted = 0;
  for (std::size_t i = 0; i < numbers.size(); ++i) deleted += DeleteRecordRun(numbers.subspan(i, 1));
  return deleted;
}

// The keys of one index for the records of a run, and how far their
// removal (or, for the deleted forms of the record-ID keys, insertion) got.
struct TCursorChanges::TRunKeys {
  int Slot = 0;
  bool Inserted = false;
  std::size_t Stride = 0;
  TOverwriteBuffer Images;                // record i's key at i * Stride
  std::vector<const std::uint8_t*> Order;  // the keys in the index's order
  std::size_t Done = 0;                   // of Order
  std::size_t RecordOf(const std::uint8_t* key) const { return std::size_t(key - Images.data()) / Stride; }
};

std::int64_t TCursorChanges::DeleteRecordRun(std::span<const std::int32_t> numbers) {
  // A number given twice would have its keys removed twice. The records
  // are read in file order; a run handed over in it, or against it (a key
  // range over rows stored in key order), needs no sort.
  std::vector<std::int32_t> unique;
  std::vector<std::int32_t> fileOrder(numbers.begin(), numbers.end());
  enum class TGiven { Rising, Falling, Mixed } given = TGiven::Mixed;
  if (std::is_sorted(fileOrder.begin(), fileOrder.end())) {
    given = TGiven::Rising;
  } else if (std::is_sorted(fileOrder.rbegin(), fileOrder.rend())) {
    given = TGiven::Falling;
    std::reverse(fileOrder.begin(), fileOrder.end());
  } else {
    std::sort(fileOrder.begin(), fileOrder.end());
  }
  if (std::adjacent_find(fileOrder.begin(), fileOrder.end()) != fileOrder.end()) {
    std::unordered_set<std::int32_t> seen;
    for (std::int32_t n : numbers)
      if (seen.insert(n).second) unique.push_back(n);
    numbers = unique;
    fileOrder.erase(std::unique(fileOrder.begin(), fileOrder.end()), fileOrder.end());
    given = TGiven::Mixed;
  }
  cursor_.Locks().BeginWrite();
  std::int64_t result = 0;
  WithCleanup(
      [&] {
        const std::uint8_t savedSlot = cursor_.Index().Slot;
        const std::int32_t editLock = lockedRecord_;
        const std::vector<std::uint8_t> savedImage = Buffer();
        std::vector<std::int32_t> lockedHere;  // by this call, given back at its end
        bool editLockDoomed = false;
        std::vector<std::int32_t> doomed;  // read live; the first `gone` deleted
        std::size_t gone = 0;
        TOverwriteBuffer images;  // each written whole before it is read
        bool keysChanged = false;
        WithCleanup(
            [&] {
              // Each record locked, then all read as they stand now, in
              // file order, runs of neighbours in one call.
              const bool blobFields = Table().DataFile().GetBlobFieldCount() > 0;
              const std::int32_t next = Table().DataFile().GetNextRecordNumber();
              std::vector<bool> ownEdits(numbers.size());
              for (const std::int32_t n : numbers)
                if (n <= 0 || n >= next) RaiseCursorError(LDB_NOCURRREC);
              // As LockRecordNumber locks each, in one call for the run and
              // with the position marked once: nothing moves it between the
              // locks but a refresh, which returns to the mark.
              if (!RecordLocksOff()) {
                const TPositionMark mark = cursor_.Navigator().MarkPosition();
                lockedHere.reserve(numbers.size());
                const bool hadReadLock = Table().HasReadLock();
                bool changed = false;
                try {
                  for (std::size_t at = 0; at < numbers.size(); ++at) {
                    std::size_t locked = 0;
                    try {
                      changed = Table().LockRecordRun(numbers.subspan(at), locked) || changed;
                    } catch (...) {
                      lockedHere.insert(lockedHere.end(), numbers.begin() + std::ptrdiff_t(at),
                                        numbers.begin() + std::ptrdiff_t(at + locked));
                      throw;
                    }
                    lockedHere.insert(lockedHere.end(), numbers.begin() + std::ptrdiff_t(at),
                                      numbers.begin() + std::ptrdiff_t(at + locked));
                    at += locked;
                    if (at == numbers.size()) break;
                    // A record another cursor of the process holds may only
                    // be this cursor's own edit.
                    if (editLock != numbers[at]) RaiseCursorError(LDB_RECLOCKFAILED);
                    ownEdits[at] = true;
                    if (blobFields) cursor_.Blobs().FreeAllBlobs(true);
                  }
                  cursor_.Navigator().ResyncAfterLock(changed, mark);
                } catch (...) {
                  if (!hadReadLock) Table().ReadUnlock();
                  throw;
                }
                if (!hadReadLock) Table().ReadUnlock();
              }
              TOverwriteBuffer read(fileOrder.size() * cursor_.Layout().RecordSize);
              // A read that saw the table change is repeated once.
              if (!Table().DataFile().CopyRecordSet(&cursor_, fileOrder, read.data(), cursor_.Layout().RecordSize, cursor_.Layout().RecordSize) &&
                  !Table().DataFile().CopyRecordSet(&cursor_, fileOrder, read.data(), cursor_.Layout().RecordSize, cursor_.Layout().RecordSize))
                RaiseCursorError(LDB_READERR);
              const std::size_t size = cursor_.Layout().RecordSize;
              doomed.reserve(numbers.size());
              // Read in the order given, all live and nothing computed: the
              // copies are the run's images as they lie.
              bool asRead = given == TGiven::Rising && !cursor_.Layout().HasComputedFields;
              for (std::size_t i = 0; asRead && i < numbers.size(); ++i) asRead = read[i * size] == 0;
              if (asRead) {
                images.swap(read);
                doomed.assign(numbers.begin(), numbers.end());
                editLockDoomed = std::find(ownEdits.begin(), ownEdits.end(), true) != ownEdits.end();
              } else {
                images.resize(numbers.size() * size);
                for (std::size_t i = 0; i < numbers.size(); ++i) {
                  const std::size_t at =
                      given == TGiven::Rising    ? i
                      : given == TGiven::Falling ? numbers.size() - 1 - i
                                                 : std::size_t(std::lower_bound(fileOrder.begin(), fileOrder.end(),
                                                                                numbers[i]) -
                                                               fileOrder.begin());
                  std::uint8_t* image = read.data() + at * size;
                  if (image[0] != 0) continue;  // deleted already
                  if (cursor_.Layout().HasComputedFields) cursor_.Records().ComputeFields(image);
                  editLockDoomed = editLockDoomed || ownEdits[i];
                  std::memcpy(images.data() + doomed.size() * size, image, size);
                  doomed.push_back(numbers[i]);
                }
                images.resize(doomed.size() * size);
              }
              if (doomed.empty()) return;
              RequireRunBlobFreeList(Table(), cursor_.Layout().Fields, images.data(), size, doomed.size());

              // Every index loses the records' keys in its own order; the
              // record-ID keys change to their deleted form.
              const std::vector<int> slots = ChangedIndexSlots(Table().IndexFile());
              std::vector<TRunKeys> runs;
              runs.reserve(slots.size() + 2);
              std::int64_t counted = 0;
              const auto keysOf = [&](int slot) -> TRunKeys& {
                cursor_.SetIndexSlot(slot);
                TRunKeys& run = runs.emplace_back();
                run.Slot = slot;
                run.Stride = std::size_t(cursor_.Index().KeySize);
                // Slack after the last key: the order tests read eight bytes at once.
                run.Images.resize(doomed.size() * run.Stride + kKeyHeadBytes);
                std::memset(run.Images.data() + doomed.size() * run.Stride, 0, kKeyHeadBytes);
                if (slot == kDeletedIndexSlot)
                  cursor_.Index().BuildRecordIDKeyRun(images.data(), size, doomed.size(), run.Images.data(), 0);
                else if (BuildIndexKeyRun(cursor_, images.data(), size, doomed.size(), run.Images.data()) != doomed.size())
                  RaiseEngineError(LDB_INVALIDKEY, {}, {}, Location(), cursor_.Layout().TableName, {}, cursor_.Index().Name);
                run.Order.resize(doomed.size());
                for (std::size_t i = 0; i < doomed.size(); ++i) run.Order[i] = run.Images.data() + i * run.Stride;
                // Records taken in key order (a key range) need no sort; nor
                // do those taken against it (a range whose rows went back
                // into slots the free list gave out last freed first).
                const int keySize = cursor_.Index().KeySize;
                if (static_cast<const TIndexCursor&>(cursor_).KeysCompareAsBytes()) {
                  if (KeyImagesRise(run.Order, std::size_t(keySize), false)) return run;
                  if (KeyImagesRise(run.Order, std::size_t(keySize), true)) {
                    std::reverse(run.Order.begin(), run.Order.end());
                    return run;
                  }
                  SortKeyImages(run.Order, std::size_t(keySize));
                  return run;
                }
                const auto below = [&](const std::uint8_t* a, const std::uint8_t* b) {
                  return cursor_.CompareKeys(a, b, keySize) < 0;
                };
                if (std::is_sorted(run.Order.begin(), run.Order.end(), below)) return run;
                if (std::is_sorted(run.Order.rbegin(), run.Order.rend(), below)) {
                  std::reverse(run.Order.begin(), run.Order.end());
                  return run;
                }
                std::sort(run.Order.begin(), run.Order.end(), below);
                return run;
              };
              // Takes back the key steps for the records from `first` on:
              // removed keys go in again and inserted ones out, last first,
              // and the table's record count gets back `count`.
              const auto takeBack = [&](std::size_t first, std::int64_t count) {
                for (auto run = runs.rbegin(); run != runs.rend(); ++run)
                  for (std::size_t k = run->Done; k-- > 0;) {
                    const std::uint8_t* key = run->Order[k];
                    const std::size_t record = run->RecordOf(key);
                    if (record < first) continue;
                    UndoQuietly([&] {
                      cursor_.SetIndexSlot(run->Slot);
                      if (run->Inserted) {
                        if (KeyExists(key)) DeleteKey(key);
                      } else {
                        InsertKey(key, doomed[record]);
                      }
                    });
                  }
                for (std::int64_t i = 0; i < count; ++i) UndoQuietly([&] { IncTableRecordCount(); });
              };
              try {
                for (int slot : slots) {
                  TRunKeys& run = keysOf(slot);
                  keysChanged = true;
                  RemoveKeysInOrder(run.Order, run.Done);
                }
                TRunKeys& live = keysOf(kDeletedIndexSlot);
                keysChanged = true;
                RemoveKeysInOrder(live.Order, live.Done);
                // The deleted forms differ from the live keys in their first
                // byte alone, and so keep their order.
                TRunKeys& marked = runs.emplace_back();
                marked.Slot = kDeletedIndexSlot;
                marked.Inserted = true;
                marked.Stride = live.Stride;
                marked.Images = live.Images;
                for (std::size_t i = 0; i < doomed.size(); ++i) marked.Images[i * marked.Stride] = 1;
                marked.Order.reserve(live.Order.size());
                for (const std::uint8_t* key : live.Order)
                  marked.Order.push_back(marked.Images.data() + (key - live.Images.data()));
                std::vector<std::int32_t> links;
                links.reserve(marked.Order.size());
                for (const std::uint8_t* key : marked.Order) links.push_back(doomed[marked.RecordOf(key)]);
                InsertKeysInOrder(marked.Order, links, marked.Done);
                for (; counted < std::int64_t(doomed.size()); ++counted) DecTableRecordCount();
              } catch (...) {
                takeBack(0, counted);
                UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, false); });
                throw;
              }

              // Then each record's BLOBs, full-text keys and slot, in the
              // order given (the free lists take them so).
              bool blobsChanged = false;
              Buffer().resize(size);
              // The BLOB fields, found once for the run, when every chain may
              // go back by its block headers alone: stored, not in the
              // full-text index, nothing open, and no record naming an open
              // value's handle in place of a chain. Then the run's records
              // lose their BLOBs and full-text keys one by one and go to the
              // free list in one call; else each record goes its own way.
              std::vector<const TFieldDescriptor*> chains;
              // (A run is local: its cursor reads the table's files.)
              bool asRun = !blobFields || cursor_.Blobs().OpenBlobCount() == 0;
              for (int field = 1; blobFields && asRun && field <= cursor_.Layout().FieldCount; ++field) {
                const TFieldDescriptor& d = cursor_.Fields().GetTableFieldDescriptor(field);
                if (d.Type() != kFieldBlob) continue;
                asRun = !d.NotStored() && std::size_t(d.Offset()) + 9 <= size &&
                        !cursor_.TextIndex().IsTextIndexField(d.Number());
                chains.push_back(&d);
              }
              std::size_t chainCount = 0;
              for (std::size_t i = 0; asRun && i < doomed.size(); ++i)
                for (const TFieldDescriptor* d : chains) {
                  const std::int32_t first = std::int32_t(LoadLE32(images.data() + i * size + d->Offset() + 1));
                  if (first < 0) asRun = false;
                  if (first > 0) ++chainCount;
                }
              if (asRun) {
                // Most chains are a block or two long.
                if (chainCount > 0) Table().BlobFile().ReservePendingFrees(2 * chainCount);
                std::vector<std::size_t> marks(doomed.size() + 1);
                std::size_t emptied = 0, freed = 0;
                // A table without a full-text index has no keys to take out.
                const bool textKeys = Table().IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0;
                try {
                  for (; emptied < doomed.size(); ++emptied) {
                    marks[emptied] = cursor_.Blobs().BlobFreeMark();
                    std::uint8_t* image = images.data() + emptied * size;
                    if (textKeys) cursor_.TextIndex().DeleteRecordTextKeys(image);
                    for (const TFieldDescriptor* d : chains) {
                      std::uint8_t* field = image + d->Offset();
                      std::int32_t first = std::int32_t(LoadLE32(field + 1));
                      if (first > 0) {
                        Table().FreeBlob(&cursor_, first, false, std::int32_t(LoadLE32(image + 1)),
                                         std::int32_t(LoadLE32(field + 5)));
                        blobsChanged = true;
                      }
                      // As EmptyRecordBlobs leaves each field: no chain, NULL.
                      field[0] = 0;
                      std::memset(field + 1, 0, 4);
                    }
                  }
                  marks[emptied] = cursor_.Blobs().BlobFreeMark();
                  Table().DataFile().FreeCopiedRecords(doomed, images.data(), size, freed);
                  gone = freed;
                } catch (...) {
                  // The record that failed, in its BLOBs or its slot, fails as
                  // DeleteRecord would leave it: those before it are deleted,
                  // those after it keep their keys and BLOBs.
                  const std::size_t failed = emptied < doomed.size() ? emptied : freed;
                  UndoQuietly([&] { cursor_.Blobs().TakeBackBlobFrees(marks[failed]); });
                  if (emptied < doomed.size())
                    UndoQuietly([&] {
                      Table().DataFile().FreeCopiedRecords(std::span(doomed).first(failed), images.data(), size, freed);
                    });
                  gone = std::min(freed, failed);
                  takeBack(failed + 1, std::int64_t(doomed.size() - failed - 1));
                  UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, blobsChanged); });
                  throw;
                }
              }
              for (std::size_t i = 0; !asRun && i < doomed.size(); ++i) {
                const std::uint8_t* before = images.data() + i * size;
                std::memcpy(Buffer().data(), before, size);
                try {
                  FreeDeletedRecord(doomed[i], before, blobsChanged, true);
                  gone = i + 1;
                } catch (...) {
                  // This record fails as DeleteRecord would leave it; the
                  // ones after it keep their keys.
                  takeBack(i + 1, std::int64_t(doomed.size() - i - 1));
                  gone = i;
                  UndoQuietly([&] { cursor_.Records().FlushBuffers(false, false, true, true, blobsChanged); });
                  throw;
                }
              }
              cursor_.Records().FlushBuffers(false, false, true, true, blobsChanged);
            },
            [&] {
              Buffer() = savedImage;
              cursor_.SetIndexSlot(savedSlot);
              cursor_.Navigator().FollowOwnChange(TOwnChange::Deleted, std::span<const std::int32_t>(doomed.data(), gone), false, keysChanged);
              if (cursor_.GetTable() && !RecordLocksOff()) Table().UnlockRecordRun(lockedHere);
              // An edit lock this cursor held on one of the records is given
              // back as DeleteRecord gives it back; on another record it stays.
              if (editLockDoomed) UnlockCurrentRecord(editLock);
              lockedRecord_ = editLockDoomed ? 0 : editLock;
              result = std::int64_t(gone);
            });
      },
      [&] { cursor_.Locks().EndWrite(); });
  return result;
}

}  // namespace ldb

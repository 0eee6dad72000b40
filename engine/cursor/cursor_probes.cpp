// The unique-key probes: one row looked up by the whole key of the current
// unique index without moving the position, or only asked whether it
// exists, through the leaf the last key was found in when keys come in
// ascending order.
#include "engine/cursor/cursor_probes.h"

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// One record wanted: no read-ahead on the strength of the position's
// neighbours, which are not this record's. The buffer's tail past what the
// record holds is cleared.
bool CopyOneRecord(TDataCursor& c, TCursorPosition& pos, std::int32_t n, std::uint8_t* buffer, std::size_t size,
                   std::size_t& loaded) {
  pos.PointRead = true;
  bool read = false;
  try {
    read = c.Records().CopyRecordSteadily(n, true, true, buffer, loaded);
  } catch (...) {
    pos.PointRead = false;
    throw;
  }
  pos.PointRead = false;
  if (read && loaded < size) std::memset(buffer + loaded, 0, size - loaded);
  return read;
}

}  // namespace

void TCursorProbes::RequireOpen() const {
  if (!c_.IsActive()) RaiseError(LDB_NOTINITIALIZED);
}

void TCursorProbes::RaiseError(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), layout_.TableName);
}

bool TCursorProbes::ProbesUniqueKeyInIndex() const {
  return c_.GetTable() != nullptr && !c_.IsPhysicalOrder() && index_.Unique && !range_.Active && index_.Slot != kDeletedIndexSlot &&
         index_.Slot != kTextIndexSlot;
}

// The look-ups read no key byte past KeySize: the buffer past a short key
// need not be cleared.
bool TCursorProbes::BuildProbeKey(const std::uint8_t* source, std::uint8_t* key) const {
  if (index_.FieldCount != 1 || !index_.Unique || index_.KeySize != 5 || index_.Slot == kDeletedIndexSlot ||
      index_.Slot == kTextIndexSlot)
    return BuildIndexKey(c_, source, key);
  const TFieldDescriptor& f = index_.Fields[0];
  if (f.Type() != kFieldInteger || f.IsAutoInc() || f.StoredSize() != 4 || index_.FieldDescending[0] ||
      std::size_t(f.Offset()) + 5 > std::size_t(layout_.RecordSize))
    return BuildIndexKey(c_, source, key);
  // As BuildKey's integer part: the presence byte, then the value's
  // order-preserving bytes (a NULL's those of zero).
  const std::uint8_t* stored = source + f.Offset();
  std::memset(key, 0, 8);
  key[0] = stored[0] != 0 ? 1 : 0;
  EncodeIntegerKey(stored[0] != 0 ? std::int32_t(LoadLE32(stored + 1)) : 0, key + 1);
  return true;
}

std::int32_t TCursorProbes::UniqueKeyLink(const std::uint8_t* source) {
  TKeyBuffer key;  // BuildProbeKey writes every byte a look-up reads
  if (!BuildProbeKey(source, key.data())) RaiseError(LDB_INVALIDKEY);
  const auto linkOf = [&](const std::uint8_t* k) { return WithRestarts([&] { return c_.IndexWalk().LinkOfKey(k); }); };
  std::int32_t link = linkOf(key.data());
  // As FindKey: a miss without a lock on a shared table may have met an
  // index another process was writing; look again under the read lock.
  if (link == 0 && !(WritersShutOut(c_) || c_.Locks().HoldsOperationLock())) {
    c_.Locks().SyncUnderLock();
    link = linkOf(key.data());
  }
  TKeyBuffer older;  // OlderNullKey fills it whole
  if (link == 0 && index_.OlderNullKey(layout_, key.data(), older.data(), index_.KeySize)) link = linkOf(older.data());
  return link;
}

bool TCursorProbes::ProbeUniqueKey(const std::uint8_t* source, std::uint8_t* recordBuffer) {
  std::int32_t descend = -1;
  return ProbeUniqueKeyNear(source, recordBuffer, descend);
}

// A negative leaf: no leaf is looked at first, nor kept.
bool TCursorProbes::ProbeUniqueKeyNear(const std::uint8_t* source, std::uint8_t* recordBuffer, std::int32_t& leaf) {
  RequireOpen();
  if (source == nullptr || recordBuffer == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) return c_.FindKey(source, false, 0, 0, false, recordBuffer);
  TOperationScope scope(c_.Locks());
  for (int attempt = 0;; ++attempt) {
    const std::int32_t link = leaf < 0 ? UniqueKeyLink(source) : UniqueKeyLinkNear(source, leaf);
    if (link == 0) return false;
    // The record's memory is asked for as soon as its number is known, and
    // arrives while the read's checks run: a key met at random finds its
    // record far from the last one read.
    c_.GetTable()->DataFile().PrefetchRecord(link);
    std::size_t loaded = 0;
    if (!CopyOneRecord(c_, pos_, link, recordBuffer, layout_.RecordSize, loaded)) RaiseError(LDB_READERR);
    if (loaded < std::size_t(kRecordPrefixSize) || ProbedRecordFits(source, recordBuffer)) break;
    // The entry may be older than the record (another process's change
    // between the two reads): once more under the read lock, with the
    // headers looked at again; a record that still is not the key's is
    // index damage.
    if (attempt > 0 || !(c_.Locks().SyncUnderLock() || c_.Locks().ResyncIfChanged())) RaiseError(LDB_INDEXCORRUPT);
  }
  if (layout_.HasComputedFields) c_.Fields().Compute(recordBuffer);
  return true;
}

bool TCursorProbes::ProbedRecordFits(const std::uint8_t* source, const std::uint8_t* record) {
  if (record[0] != 0) return false;  // deleted
  TKeyBuffer wanted, found;
  if (!BuildProbeKey(source, wanted.data()) || !BuildProbeKey(record, found.data())) return true;
  return c_.CompareKeys(wanted.data(), found.data(), index_.KeySize) == 0;
}

bool TCursorProbes::HasUniqueKey(const std::uint8_t* source) {
  RequireOpen();
  if (source == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) {
    std::vector<std::uint8_t> record(layout_.RecordSize, 0);
    return ProbeUniqueKey(source, record.data());
  }
  TOperationScope scope(c_.Locks());
  return UniqueKeyLink(source) != 0;
}

bool TCursorProbes::HasUniqueKeyNear(const std::uint8_t* source, std::int32_t& leaf) {
  RequireOpen();
  if (source == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) return HasUniqueKey(source);
  TOperationScope scope(c_.Locks());
  return UniqueKeyLinkNear(source, leaf) != 0;
}

std::int32_t TCursorProbes::UniqueKeyLinkNear(const std::uint8_t* source, std::int32_t& leaf) {
  TKeyBuffer key;  // BuildProbeKey writes every byte a look-up reads
  if (!BuildProbeKey(source, key.data())) RaiseError(LDB_INVALIDKEY);
  const std::int32_t link = WithRestarts([&] {
    try {
      return c_.IndexWalk().LinkOfKeyNear(key.data(), leaf);
    } catch (const TCursorRestartTag&) {
      leaf = 0;
      throw;
    }
  });
  if (link != 0) return link;
  // A miss on a shared table may have met an index another process was
  // writing: ProbeUniqueKey's whole road looks again under the read lock.
  // While this process holds the table's read lock (or no other process
  // writes it) the index the miss saw is the index, and only a key in the
  // older NULL form remains to be asked.
  if (!(WritersShutOut(c_) || c_.Locks().HoldsOperationLock() || c_.GetTable()->HasHeldReadLock()))
    return UniqueKeyLink(source);
  TKeyBuffer older;  // OlderNullKey fills it whole
  if (!index_.OlderNullKey(layout_, key.data(), older.data(), index_.KeySize)) return 0;
  return WithRestarts([&] { return c_.IndexWalk().LinkOfKey(older.data()); });
}

bool TCursorProbes::LinksOfFirstField(const std::uint8_t* source, std::vector<std::int32_t>& links,
                                      std::int32_t& leaf) {
  RequireOpen();
  links.clear();
  if (source == nullptr || c_.GetTable() == nullptr || c_.IsPhysicalOrder() || range_.Active ||
      index_.FieldCount == 0 || index_.Slot == kDeletedIndexSlot || index_.Slot == kTextIndexSlot)
    return false;
  std::uint8_t value[256] = {};
  bool isNull = true;
  c_.Fields().ReadFieldValue(index_.Fields[0], source, isNull, value);
  if (isNull) return false;
  TKeyBuffer low, high;
  const TFieldDescriptor& f = index_.Fields[0];
  const int part = 1 + FieldKeySize(f.Type(), f.StoredSize());
  if (!index_.Descending && !index_.FieldDescending[0] && part <= int(index_.KeySize)) {
    // The range ComparisonKeyRange gives an equality on an ascending first
    // field: the value's key part, the rest of each side padded to its edge
    // (the bytes a look-up reads, and those up to the next eight, written).
    std::memset(low.data(), 0, std::min<std::size_t>(kKeyBufferSize, std::size_t(index_.KeySize) + 8));
    low[0] = 1;
    if (!BuildFieldKey(f.Type(), f.IsAutoInc() ? 4 : f.StoredSize(), value, low.data(), layout_.LocaleID,
                       layout_.SortID, false, index_.NoCase))
      RaiseError(LDB_INVALIDKEY);
    std::memcpy(high.data(), low.data(), std::min<std::size_t>(kKeyBufferSize, std::size_t(index_.KeySize) + 8));
    index_.PadKey(low.data(), part, false, layout_);
    index_.PadKey(high.data(), part, true, layout_);
  } else if (!c_.Filters().ComparisonKeyRange(opEqual, value, 0, low.data(), high.data())) {
    return false;
  }
  TOperationScope scope(c_.Locks());
  WithRestarts([&] {
    links.clear();
    try {
      c_.IndexWalk().AppendRangeLinks(low.data(), high.data(), links, leaf);
    } catch (const TCursorRestartTag&) {
      leaf = 0;
      throw;
    }
  });
  return true;
}

bool TCursorProbes::FirstIntegersOfKeys(std::vector<std::pair<std::int32_t, std::int32_t>>& entries) {
  RequireOpen();
  entries.clear();
  if (c_.GetTable() == nullptr || c_.IsPhysicalOrder() || range_.Active || index_.FieldCount == 0 ||
      index_.Slot == kDeletedIndexSlot || index_.Slot == kTextIndexSlot || index_.Descending ||
      index_.FieldDescending[0])
    return false;
  const TFieldDescriptor& f = index_.Fields[0];
  if (f.Type() != kFieldInteger || f.IsAutoInc() || f.StoredSize() != 4 || FieldKeySize(kFieldInteger, 4) != 4 ||
      int(index_.KeySize) < 5)
    return false;
  TOperationScope scope(c_.Locks());
  WithRestarts([&] {
    entries.clear();
    c_.IndexWalk().AppendFirstIntegers(entries);
  });
  return true;
}

bool TCursorProbes::ReadEntryRecord(std::int32_t n, std::uint8_t* recordBuffer) {
  RequireOpen();
  if (recordBuffer == nullptr || c_.GetTable() == nullptr) return false;
  TOperationScope scope(c_.Locks());
  std::size_t loaded = 0;
  if (!CopyOneRecord(c_, pos_, n, recordBuffer, layout_.RecordSize, loaded)) RaiseError(LDB_READERR);
  if (loaded < std::size_t(kRecordPrefixSize) || recordBuffer[0] != 0) return false;
  if (layout_.HasComputedFields) c_.Fields().Compute(recordBuffer);
  return true;
}

}  // namespace ldb

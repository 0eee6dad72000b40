// Key order, descents, steps, key searches, ranges and index maintenance of
// the cursor.
//
// The position in an index order is a private copy of the leaf page that
// holds the current key, the entry in it and the key's sequence number in
// the whole index (from the subtree counts). A page fetch that reports a
// change of the table throws TRestart; the public operations repeat from
// their start then, a bounded number of times.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/files/btree.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

constexpr int kMaxRestarts = 1000;

// Runs body again while it reports a changed table.
template <class F>
auto WithRestarts(const TDataCursor& cursor, F&& body) -> decltype(body()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return body();
    } catch (const TCursorRestartTag&) {
      if (attempt >= kMaxRestarts) throw;
    }
  }
  (void)cursor;
}

}  // namespace

// ---- key order ---------------------------------------------------------------------

bool TDataCursor::KeysCompareAsBytes() const {
  if (index_.Slot == kDeletedIndexSlot) return true;
  if (index_.Slot == kTextIndexSlot) return false;
  return layout_.LocaleID == 0 && !index_.Descending;
}

int TDataCursor::CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) {
  if (n <= 0) return 0;
  if (index_.Slot == kDeletedIndexSlot) return CompareKeyBytes(a, b, std::uint16_t(n), false);
  if (index_.Slot == kTextIndexSlot) {
    // Neighbouring keys mostly hold one field and word: equal bytes compare
    // equal in any locale, without the locale's tables.
    if (std::memcmp(a, b, 64) != 0) {
      int c = CompareKeyBytes(a, b, 3, false);
      if (c != 0) return c;
      c = CompareLocaleStrings(layout_.LocaleID, layout_.SortID, reinterpret_cast<const char*>(a + 3), false, 61,
                               reinterpret_cast<const char*>(b + 3));
      if (c != 0) return c < 0 ? -1 : 1;
    }
    const std::uint32_t x = base::LoadBE32(a + 64), y = base::LoadBE32(b + 64);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (layout_.LocaleID == 0) return CompareKeyBytes(a, b, std::uint16_t(n), index_.Descending);
  int at = 0;
  for (int i = 0; i < index_.FieldCount && at < n; ++i) {
    const TFieldDescriptor& f = index_.Fields[std::size_t(i)];
    const bool d = index_.Descending || index_.FieldDescending[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    int c;
    int used;
    if (f.Type() == kFieldString) {
      c = CompareKeyBytes(a + at, b + at, 1, d);
      used = 1;
      if (c == 0 && at + 1 < n) {
        const int chars = std::min(size, n - at - 1);
        c = CompareLocaleStrings(layout_.LocaleID, layout_.SortID, reinterpret_cast<const char*>(a + at + 1), index_.NoCase,
                                 std::uint16_t(chars), reinterpret_cast<const char*>(b + at + 1));
        c = c < 0 ? -1 : (c > 0 ? 1 : 0);
        if (d) c = -c;
        used = chars + 1;
      }
    } else {
      used = std::min(size + 1, n - at);
      c = CompareKeyBytes(a + at, b + at, std::uint16_t(used), d);
    }
    if (c != 0) return c;
    at += used;
  }
  if (at >= n) return 0;
  return CompareKeyBytes(a + at, b + at, std::uint16_t(n - at), index_.Descending);
}

// ---- pages -------------------------------------------------------------------------

bool TDataCursor::Visible(const TPage& leaf, int entry) const {
  return filtersPart_->VisibleBitmap().IsSet(leaf.GetEntryLink(entry));
}

bool TDataCursor::AboveEnd(const TPage& leaf, int entry) {
  return CompareKeys(leaf.GetEntryKey(entry), range_.EndKey.data(), index_.KeySize) > 0;
}

bool TDataCursor::BelowStart(const TPage& leaf, int entry) {
  return CompareKeys(leaf.GetEntryKey(entry), range_.StartKey.data(), index_.KeySize) < 0;
}

// ---- steps ---------------------------------------------------------------------------

bool TDataCursor::StepPlainNext(TPage& leaf, int& entry, std::int64_t& recordNo) {
  if (entry < leaf.EntryCount) {
    ++entry;
  } else if (!walk_->NextLeafPage(leaf, entry)) {
    return false;
  }
  ++recordNo;
  return true;
}

bool TDataCursor::StepPlainPrior(TPage& leaf, int& entry, std::int64_t& recordNo) {
  if (entry > 1) {
    --entry;
  } else if (!walk_->PriorLeafPage(leaf, entry)) {
    return false;
  }
  --recordNo;
  return true;
}

bool TDataCursor::StepForward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved) {
  moved = false;
  // Each step passes one key; more steps than keys means a loop in the links.
  // The count is asked only once a step passes a hidden key (a plain walk's
  // steps never do).
  std::int64_t limit = -1;
  for (std::int64_t i = 0;; ++i) {
    if (!StepPlainNext(leaf, entry, recordNo)) return false;
    moved = true;
    if (range_.Active && AboveEnd(leaf, entry)) return false;
    if (!filtersPart_->UseBitmap() || Visible(leaf, entry)) return true;
    if (limit < 0) limit = std::int64_t(TableRecordCount()) + 2;
    if (i >= limit) RaiseCursorError(LDB_INDEXCORRUPT);
  }
}

bool TDataCursor::StepBackward(TPage& leaf, int& entry, std::int64_t& recordNo, bool& moved) {
  moved = false;
  std::int64_t limit = -1;
  for (std::int64_t i = 0;; ++i) {
    if (!StepPlainPrior(leaf, entry, recordNo)) return false;
    moved = true;
    if (range_.Active && BelowStart(leaf, entry)) return false;
    if (!filtersPart_->UseBitmap() || Visible(leaf, entry)) return true;
    if (limit < 0) limit = std::int64_t(TableRecordCount()) + 2;
    if (i >= limit) RaiseCursorError(LDB_INDEXCORRUPT);
  }
}

void TDataCursor::StorePosition(const TPage& leaf, int entry, std::int64_t recordNo) {
  pos_.CrackBefore = pos_.LeafStale = false;
  if (&leaf != pos_.Page.get()) pos_.Page->Assign(leaf);
  pos_.Entry = entry;
  pos_.RecordNo = std::int32_t(std::clamp<std::int64_t>(recordNo, 0, INT32_MAX));
  pos_.Bof = pos_.Eof = false;
}

// ---- first, last, move -----------------------------------------------------------------

// The first (last) visible entry of the index or of its range: descend to
// the range's start (end) key or the index's edge, step inward when the
// entry found lies outside the range, then skip entries the bitmap hides.
bool TDataCursor::IndexPositionEdge(bool last) {
  if (RecordCount() == 0 || (range_.Active && (range_.First <= 0 || range_.Last <= 0))) return false;
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  bool moved = false;
  if (range_.Active) {
    walk_->DescendTo(last ? range_.EndKey.data() : range_.StartKey.data(), !last, leaf, entry, recordNo);
    if (entry == 0) return false;
    if (last ? AboveEnd(leaf, entry) : BelowStart(leaf, entry)) {
      const bool stepped = last ? StepPlainPrior(leaf, entry, recordNo) : StepPlainNext(leaf, entry, recordNo);
      if (!stepped) return false;
    }
    if (BelowStart(leaf, entry) || AboveEnd(leaf, entry)) return false;
  } else {
    walk_->DescendToEdge(last, leaf, entry, recordNo);
    if (entry == 0) return false;
  }
  if (filtersPart_->UseBitmap() && !Visible(leaf, entry)) {
    const bool found = last ? StepBackward(leaf, entry, recordNo, moved) : StepForward(leaf, entry, recordNo, moved);
    if (!found) return false;
  }
  StorePosition(leaf, entry, recordNo);
  return true;
}

void TDataCursor::IndexMoveBy(std::int32_t n) {
  TPage& leaf = *pos_.Page;
  if (leaf.EntryCount == 0) {
    pos_.Clear();
    return;
  }
  int entry = std::clamp<int>(pos_.Entry, 1, leaf.EntryCount);
  std::int64_t recordNo = pos_.RecordNo;
  const bool forward = n > 0;
  const std::int64_t steps = n > 0 ? std::int64_t(n) : -std::int64_t(n);
  for (std::int64_t i = 0; i < steps; ++i) {
    bool moved = false;
    if (forward ? StepForward(leaf, entry, recordNo, moved) : StepBackward(leaf, entry, recordNo, moved)) {
      StorePosition(leaf, entry, recordNo);
      if (pos_.WalkedVisible >= 0) ++pos_.WalkedVisible;
      continue;
    }
    if (forward && pos_.WalkedVisible >= 0) {
      // The whole walk met fewer (or more) visible entries than the bitmap
      // holds records: an entry names another record than its own, and its
      // own would be left out unseen. A change by another process since the
      // walk began is no judge of that.
      const bool missed = pos_.WalkedVisible != filtersPart_->FilteredCount();
      pos_.WalkedVisible = -1;
      if (missed && !ChangedByOthers() && !SyncWithTable()) RaiseCursorError(LDB_INDEXCORRUPT);
    }
    const bool inRange = !range_.Active || (forward ? !AboveEnd(leaf, entry) : !BelowStart(leaf, entry));
    const bool acceptable = !moved && inRange && (!filtersPart_->UseBitmap() || Visible(leaf, entry));
    if (!acceptable) {
      bool back = false;
      if (!(forward ? StepBackward(leaf, entry, recordNo, back) : StepForward(leaf, entry, recordNo, back))) {
        pos_.Clear();
        return;
      }
    }
    StorePosition(leaf, entry, recordNo);
    pos_.Eof = forward;
    pos_.Bof = !forward;
    return;
  }
}

// ---- search ------------------------------------------------------------------------------

bool TDataCursor::KeySearchOnce(const std::uint8_t* key, bool nearest) {
  if (OrderRecordCount() == 0 || RecordCount() == 0) {
    pos_.Clear();
    return false;
  }
  if (range_.Active) {
    if (CompareKeys(key, range_.StartKey.data(), index_.KeySize) < 0) {
      PositionFirst();
      return false;
    }
    if (CompareKeys(key, range_.EndKey.data(), index_.KeySize) > 0) {
      PositionLast();
      return false;
    }
  }
  // The leaf is searched where the page cache keeps it; a hit copies it
  // once, into the position, and a miss of an exact search not at all.
  TPageRef found(walk_->Index());
  int entry = 0;
  std::int64_t recordNo = 0;
  const bool equal = walk_->DescendTo(key, nearest, found, entry, recordNo);
  if (entry == 0) {
    pos_.Clear();
    return false;
  }
  if (equal && (!filtersPart_->UseBitmap() || Visible(*found, entry))) {
    StorePosition(*found, entry, recordNo);
    return true;
  }
  if (!nearest) return false;
  // Steps may move on to other leaves: they work on a copy.
  TPage leaf;
  leaf.Assign(*found);
  found.Release();
  const bool acceptableHere = CompareKeys(leaf.GetEntryKey(entry), key, index_.KeySize) >= 0 &&
                              (!range_.Active || !AboveEnd(leaf, entry)) &&
                              (!filtersPart_->UseBitmap() || Visible(leaf, entry));
  if (acceptableHere) {
    StorePosition(leaf, entry, recordNo);
    return false;
  }
  bool moved = false;
  if (StepForward(leaf, entry, recordNo, moved)) {
    StorePosition(leaf, entry, recordNo);
    return false;
  }
  const bool acceptable =
      (!range_.Active || !AboveEnd(leaf, entry)) && (!filtersPart_->UseBitmap() || Visible(leaf, entry));
  if (!acceptable && !StepBackward(leaf, entry, recordNo, moved)) {
    pos_.Clear();
    return false;
  }
  StorePosition(leaf, entry, recordNo);
  pos_.Eof = true;
  return false;
}

void TDataCursor::ReturnToCrack(bool wasBof, bool wasEof) {
  if (pos_.Bof && pos_.Eof) return;
  if (wasBof) {
    MoveBy(-1);
    if (!pos_.Bof) MoveBy(1);
  } else if (wasEof) {
    MoveBy(1);
    if (!pos_.Eof) MoveBy(-1);
  }
}

bool TDataCursor::KeySearch(const std::uint8_t* key, bool nearest, bool keepCrack) {
  const bool wasBof = pos_.Bof;
  const bool wasEof = pos_.Eof;
  pos_.WalkedVisible = -1;
  const bool found = WithRestarts(*this, [&] { return KeySearchOnce(key, nearest); });
  if (keepCrack) ReturnToCrack(wasBof, wasEof);
  return found;
}

// ---- search keys ------------------------------------------------------------------------

int TCursorIndex::CompareLength(int fields, int partialLength) const {
  if (fields <= 0 && partialLength <= 0) fields = FieldCount;
  int length = 0;
  const int given = std::min<int>(fields, FieldCount);
  for (int i = 0; i < given; ++i) {
    const TFieldDescriptor& f = Fields[std::size_t(i)];
    length += FieldKeySize(f.Type(), f.StoredSize()) + 1;
  }
  if (partialLength > 0 && given < FieldCount) {
    const TFieldDescriptor& f = Fields[std::size_t(given)];
    length += std::min<int>(partialLength, FieldKeySize(f.Type(), f.StoredSize())) + 1;
  }
  return std::min<int>(length, KeySize);
}

void TDataCursor::MakeSearchKey(const std::uint8_t* source, bool sourceIsKey, int fields, int partialLength,
                                bool high, std::uint8_t* key, int& compareLength) const {
  std::memset(key, 0, kKeyBufferSize);
  if (sourceIsKey)
    std::memcpy(key, source, index_.KeySize);
  else if (!BuildKey(source, key))
    RaiseCursorError(LDB_INVALIDKEY);
  compareLength = index_.KeySize;
  const bool partial = (fields > 0 && fields < index_.FieldCount) || !index_.Unique || (fields <= 0 && partialLength > 0);
  if (!partial) return;
  compareLength = index_.CompareLength(fields, partialLength);
  index_.PadKey(key, compareLength, high, layout_);
}

bool TDataCursor::FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                          bool nearest, std::uint8_t* recordBuffer) {
  RequireOpen();
  if (IsPhysicalOrder() || source == nullptr) return false;
  if (remote_) return remote_->RemoteFindKey(source, sourceIsKey, keyFields, partialLength, nearest, recordBuffer);
  TOperationScope scope(*this);
  TKeyBuffer key;  // MakeSearchKey clears it
  int compareLength = index_.KeySize;
  MakeSearchKey(source, sourceIsKey, keyFields, partialLength, false, key.data(), compareLength);
  bool found = false;
  for (int attempt = 0; attempt < 2 && !found; ++attempt) {
    if (attempt == 1) {
      // Not found without a lock while the table is shared: another
      // process may have been writing the index under the search. Look
      // again under the table's read lock.
      if (WritersShutOut() || operationLock_) break;
      SyncUnderLock();
    }
    if (compareLength < index_.KeySize) {
      // A prefix search lands on the first key at or above the padded key; it
      // found something when that key starts with the prefix.
      TPage saved;
      saved.Assign(*pos_.Page);
      const std::int32_t savedEntry = pos_.Entry, savedNo = pos_.RecordNo;
      const bool savedBof = pos_.Bof, savedEof = pos_.Eof;
      KeySearch(key.data(), true, false);
      found = !pos_.Eof && !pos_.Bof && pos_.Page->EntryCount > 0 && CompareKeys(CurrentKey(), key.data(), compareLength) == 0;
      if (!found && !nearest) {
        pos_.Page->Assign(saved);
        pos_.Entry = savedEntry;
        pos_.RecordNo = savedNo;
        pos_.Bof = savedBof;
        pos_.Eof = savedEof;
      }
    } else {
      found = KeySearch(key.data(), nearest, false);
    }
  }
  TKeyBuffer older;  // OlderNullKey fills it whole
  if (!found && index_.OlderNullKey(layout_, key.data(), older.data(), compareLength)) {
    // The row may carry its key in the older NULL form; when it does not,
    // the cursor stays where the search left it.
    TPage after;
    after.Assign(*pos_.Page);
    const std::int32_t afterEntry = pos_.Entry, afterNo = pos_.RecordNo;
    const bool afterBof = pos_.Bof, afterEof = pos_.Eof;
    if (compareLength < index_.KeySize) {
      KeySearch(older.data(), true, false);
      found = !pos_.Eof && !pos_.Bof && pos_.Page->EntryCount > 0 &&
              CompareKeys(CurrentKey(), older.data(), compareLength) == 0;
    } else {
      found = KeySearch(older.data(), false, false);
    }
    if (!found) {
      pos_.Page->Assign(after);
      pos_.Entry = afterEntry;
      pos_.RecordNo = afterNo;
      pos_.Bof = afterBof;
      pos_.Eof = afterEof;
    }
  }
  if (pos_.Eof && !pos_.Bof) PositionLast();
  pos_.PointRead = !nearest;
  try {
    LoadCurrentRecord(1);
  } catch (...) {
    pos_.PointRead = false;
    throw;
  }
  pos_.PointRead = false;
  if (recordBuffer) std::memcpy(recordBuffer, currentImage_.data(), layout_.RecordSize);
  return found;
}

bool TDataCursor::ProbesUniqueKeyInIndex() const {
  return ReadsTableFiles() && !IsPhysicalOrder() && index_.Unique && !range_.Active && index_.Slot != kDeletedIndexSlot &&
         index_.Slot != kTextIndexSlot;
}

// The look-ups read no key byte past KeySize: the buffer past a short key
// need not be cleared.
bool TDataCursor::BuildProbeKey(const std::uint8_t* source, std::uint8_t* key) const {
  if (index_.FieldCount != 1 || !index_.Unique || index_.KeySize != 5 || index_.Slot == kDeletedIndexSlot ||
      index_.Slot == kTextIndexSlot)
    return BuildKey(source, key);
  const TFieldDescriptor& f = index_.Fields[0];
  if (f.Type() != kFieldInteger || f.IsAutoInc() || f.StoredSize() != 4 || index_.FieldDescending[0] ||
      std::size_t(f.Offset()) + 5 > std::size_t(layout_.RecordSize))
    return BuildKey(source, key);
  // As BuildKey's integer part: the presence byte, then the value's
  // order-preserving bytes (a NULL's those of zero).
  const std::uint8_t* stored = source + f.Offset();
  std::memset(key, 0, 8);
  key[0] = stored[0] != 0 ? 1 : 0;
  EncodeIntegerKey(stored[0] != 0 ? std::int32_t(LoadLE32(stored + 1)) : 0, key + 1);
  return true;
}

std::int32_t TDataCursor::UniqueKeyLink(const std::uint8_t* source) {
  TKeyBuffer key;  // BuildProbeKey writes every byte a look-up reads
  if (!BuildProbeKey(source, key.data())) RaiseCursorError(LDB_INVALIDKEY);
  const auto linkOf = [&](const std::uint8_t* k) { return WithRestarts(*this, [&] { return walk_->LinkOfKey(k); }); };
  std::int32_t link = linkOf(key.data());
  // As FindKey: a miss without a lock on a shared table may have met an
  // index another process was writing; look again under the read lock.
  if (link == 0 && !(WritersShutOut() || operationLock_)) {
    SyncUnderLock();
    link = linkOf(key.data());
  }
  TKeyBuffer older;  // OlderNullKey fills it whole
  if (link == 0 && index_.OlderNullKey(layout_, key.data(), older.data(), index_.KeySize)) link = linkOf(older.data());
  return link;
}

bool TDataCursor::ProbeUniqueKey(const std::uint8_t* source, std::uint8_t* recordBuffer) {
  std::int32_t descend = -1;
  return ProbeUniqueKeyNear(source, recordBuffer, descend);
}

// A negative leaf: no leaf is looked at first, nor kept.
bool TDataCursor::ProbeUniqueKeyNear(const std::uint8_t* source, std::uint8_t* recordBuffer, std::int32_t& leaf) {
  RequireOpen();
  if (source == nullptr || recordBuffer == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) return FindKey(source, false, 0, 0, false, recordBuffer);
  TOperationScope scope(*this);
  for (int attempt = 0;; ++attempt) {
    const std::int32_t link = leaf < 0 ? UniqueKeyLink(source) : UniqueKeyLinkNear(source, leaf);
    if (link == 0) return false;
    // The record's memory is asked for as soon as its number is known, and
    // arrives while the read's checks run: a key met at random finds its
    // record far from the last one read.
    table_->DataFile().PrefetchRecord(link);
    // One record wanted: no read-ahead on the strength of the position's
    // neighbours, which are not this record's.
    pos_.PointRead = true;
    std::size_t loaded = 0;
    bool read = false;
    try {
      read = CopyRecordSteadily(link, true, true, recordBuffer, loaded);
    } catch (...) {
      pos_.PointRead = false;
      throw;
    }
    pos_.PointRead = false;
    if (!read) RaiseCursorError(LDB_READERR);
    if (loaded < layout_.RecordSize) std::memset(recordBuffer + loaded, 0, layout_.RecordSize - loaded);
    if (loaded < std::size_t(kRecordPrefixSize) || ProbedRecordFits(source, recordBuffer)) break;
    // The entry may be older than the record (another process's change
    // between the two reads): once more under the read lock, with the
    // headers looked at again; a record that still is not the key's is
    // index damage.
    if (attempt > 0 || !(SyncUnderLock() || ResyncIfChanged())) RaiseCursorError(LDB_INDEXCORRUPT);
  }
  if (layout_.HasComputedFields) Fields().Compute(recordBuffer);
  return true;
}

bool TDataCursor::ProbedRecordFits(const std::uint8_t* source, const std::uint8_t* record) {
  if (record[0] != 0) return false;  // deleted
  TKeyBuffer wanted, found;
  if (!BuildProbeKey(source, wanted.data()) || !BuildProbeKey(record, found.data())) return true;
  return CompareKeys(wanted.data(), found.data(), index_.KeySize) == 0;
}

bool TDataCursor::HasUniqueKey(const std::uint8_t* source) {
  RequireOpen();
  if (source == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) {
    std::vector<std::uint8_t> record(layout_.RecordSize, 0);
    return ProbeUniqueKey(source, record.data());
  }
  TOperationScope scope(*this);
  return UniqueKeyLink(source) != 0;
}

bool TDataCursor::HasUniqueKeyNear(const std::uint8_t* source, std::int32_t& leaf) {
  RequireOpen();
  if (source == nullptr) return false;
  if (!ProbesUniqueKeyInIndex()) return HasUniqueKey(source);
  TOperationScope scope(*this);
  return UniqueKeyLinkNear(source, leaf) != 0;
}

std::int32_t TDataCursor::UniqueKeyLinkNear(const std::uint8_t* source, std::int32_t& leaf) {
  TKeyBuffer key;  // BuildProbeKey writes every byte a look-up reads
  if (!BuildProbeKey(source, key.data())) RaiseCursorError(LDB_INVALIDKEY);
  const std::int32_t link = WithRestarts(*this, [&] {
    try {
      return walk_->LinkOfKeyNear(key.data(), leaf);
    } catch (const TRestartTag&) {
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
  if (!(WritersShutOut() || operationLock_ ||
        table_->HasHeldReadLock()))
    return UniqueKeyLink(source);
  TKeyBuffer older;  // OlderNullKey fills it whole
  if (!index_.OlderNullKey(layout_, key.data(), older.data(), index_.KeySize)) return 0;
  return WithRestarts(*this, [&] { return walk_->LinkOfKey(older.data()); });
}

// ---- ranges -------------------------------------------------------------------------------

void TDataCursor::SetRangeStartKey(const std::uint8_t* key) {
  if (IsPhysicalOrder()) return;
  range_.StartKey.fill(0);
  std::memcpy(range_.StartKey.data(), key, index_.KeySize);
}

void TDataCursor::SetRangeEndKey(const std::uint8_t* key) {
  if (IsPhysicalOrder()) return;
  range_.EndKey.fill(0);
  std::memcpy(range_.EndKey.data(), key, index_.KeySize);
}

void TDataCursor::ActivateRange() {
  if (!IsPhysicalOrder()) range_.Active = true;
}

void TDataCursor::ClearRange() {
  range_.StartKey.fill(0);
  range_.EndKey.fill(0xFF);
  range_.First = 1;
  range_.Last = OrderRecordCount();
  range_.Active = false;
}

std::int32_t TDataCursor::OrderRecordCount() const {
  if (!table_) return 0;
  if (IsPhysicalOrder()) return filtersPart_->FilteredCount();
  return table_->IndexFile().GetRecordCount();
}

std::int32_t TDataCursor::LocateBound(const std::uint8_t* key, bool first) {
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  walk_->DescendTo(key, first, leaf, entry, recordNo);
  if (entry == 0) return 0;
  if (first) {
    if (BelowStart(leaf, entry) && !StepPlainNext(leaf, entry, recordNo)) return 0;
    if (BelowStart(leaf, entry)) return 0;
  } else {
    if (AboveEnd(leaf, entry) && !StepPlainPrior(leaf, entry, recordNo)) return 0;
    if (AboveEnd(leaf, entry)) return 0;
  }
  return std::int32_t(std::clamp<std::int64_t>(recordNo, 0, INT32_MAX));
}

void TDataCursor::ComputeRangeBounds() {
  if (range_.ComputingBounds || !table_) return;
  if (IsPhysicalOrder() || !range_.Active) {
    range_.First = 1;
    range_.Last = OrderRecordCount();
    return;
  }
  if (CompareKeys(range_.StartKey.data(), range_.EndKey.data(), index_.KeySize) > 0) {
    range_.First = range_.Last = 0;
    return;
  }
  range_.ComputingBounds = true;
  try {
    WithRestarts(*this, [&] {
      range_.First = LocateBound(range_.StartKey.data(), true);
      range_.Last = LocateBound(range_.EndKey.data(), false);
      if (range_.First == 0 || range_.Last == 0 || range_.Last < range_.First) range_.First = range_.Last = 0;
      return 0;
    });
  } catch (...) {
    range_.ComputingBounds = false;
    throw;
  }
  range_.ComputingBounds = false;
}

void TDataCursor::SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,
                           int endFields) {
  RequireOpen();
  if (IsPhysicalOrder()) return;
  if (remote_) return remote_->RemoteSetRange(sourcesAreKeys, start, startFields, end, endFields);
  TOperationScope scope(*this);
  TKeyBuffer startKey{}, endKey{};
  int length = 0;
  // A missing side is open: the lowest or highest key of the order.
  if (start)
    MakeSearchKey(start, sourcesAreKeys, startFields, 0, false, startKey.data(), length);
  else
    index_.PadKey(startKey.data(), 0, false, layout_);
  if (end)
    MakeSearchKey(end, sourcesAreKeys, endFields, 0, true, endKey.data(), length);
  else
    index_.PadKey(endKey.data(), 0, true, layout_);
  SetKeyRange(startKey.data(), endKey.data());
}

void TDataCursor::SetKeyRange(const std::uint8_t* start, const std::uint8_t* end) {
  const TPositionMark mark = MarkPosition();
  SetRangeStartKey(start);
  SetRangeEndKey(end);
  ActivateRange();
  filtersPart_->RefreshFilters();
  ReturnToMark(mark);
}

void TDataCursor::ResetRange() {
  RequireOpen();
  if (IsPhysicalOrder()) return;
  if (remote_) return remote_->RemoteResetRange();
  TOperationScope scope(*this);
  const TPositionMark mark = MarkPosition();
  ClearRange();
  filtersPart_->RefreshFilters();
  ReturnToMark(mark);
}

bool TDataCursor::RepositionOnCurrent(const TPositionMark& mark) {
  pos_.Bof = mark.Bof;
  pos_.Eof = mark.Eof;
  return KeySearch(mark.Key.data(), true, true);
}

// ---- by number ----------------------------------------------------------------------------

void TDataCursor::IndexPositionByNumber(std::int32_t n) {
  pos_.WalkedVisible = -1;
  if (RecordCount() == 0 || !IndexPositionEdge(false)) {
    pos_.Clear();
    return;
  }
  if (n < RecordNumber()) {
    pos_.Bof = true;
    return;
  }
  if (!IndexPositionEdge(true)) {
    pos_.Clear();
    return;
  }
  if (RecordNumber() < n) {
    pos_.Eof = true;
    return;
  }
  // Absolute sequence number of the wanted key, found through the counts.
  std::int64_t target = std::int64_t(range_.Active ? range_.First : 1) + n - 1;
  TPageRef page(walk_->Index());
  const int entry = walk_->DescendToSequence(target, page);
  if (entry == 0) {
    pos_.Clear();
    return;
  }
  TPage leaf;
  leaf.Assign(*page);
  int e = entry;
  std::int64_t recordNo = target;
  bool moved = false;
  if (filtersPart_->UseBitmap() && !Visible(leaf, e) && !StepForward(leaf, e, recordNo, moved)) {
    if (!StepBackward(leaf, e, recordNo, moved)) {
      pos_.Clear();
      return;
    }
    StorePosition(leaf, e, recordNo);
    pos_.Eof = true;
    return;
  }
  StorePosition(leaf, e, recordNo);
}

void TDataCursor::PositionByNumber(std::int32_t n) {
  pos_.CrackBefore = false;
  if (IsPhysicalOrder()) {
    if (RecordCount() == 0) {
      pos_.Clear();
      return;
    }
    if (n < 1) {
      PositionFirst();
      pos_.Bof = true;
      return;
    }
    pos_.Bof = pos_.Eof = false;
    filtersPart_->BuildPendingFilters();
    std::int32_t p = 0, counter = 0;
    if (filtersPart_->VisibleBitmap().StepForward(p, n, counter)) {
      pos_.PhysicalRecord = p;
      pos_.RecordNo = n;
    } else {
      PositionLast();
      pos_.Eof = true;
    }
    return;
  }
  WithRestarts(*this, [&] {
    IndexPositionByNumber(n);
    return 0;
  });
}

void TDataCursor::PositionByPhysicalNumber(std::int32_t n) {
  pos_.CrackBefore = false;
  if (!IsPhysicalOrder() || n == 0) return;
  if (RecordCount() == 0) {
    pos_.Clear();
    return;
  }
  pos_.Bof = pos_.Eof = false;
  n = std::clamp(n, 1, std::max(1, PhysicalRecordCount()));
  if (filtersPart_->FiltersPending()) {
    // Records 1..FilteredCount are all visible; none follows the last.
    if (n > filtersPart_->FilteredCount()) return PositionLast();
    pos_.PhysicalRecord = pos_.RecordNo = n;
    return;
  }
  if (filtersPart_->VisibleBitmap().IsSet(n)) {
    pos_.PhysicalRecord = n;
    pos_.RecordNo = filtersPart_->VisibleBitmap().CountSetBefore(n) + 1;
    return;
  }
  // The nearest visible record: the next one, else the one before.
  std::int32_t p = n, counter = filtersPart_->VisibleBitmap().CountSetBefore(n);
  if (filtersPart_->VisibleBitmap().StepForward(p, 1, counter)) {
    pos_.PhysicalRecord = p;
    pos_.RecordNo = counter;
    return;
  }
  PositionLast();
}

// ---- index maintenance ----------------------------------------------------------------------

bool TCursorChanges::KeyExists(const std::uint8_t* key) {
  return WithRestarts(cursor_, [&] { return IndexKeyExists(cursor_.IndexWalk().Index(), cursor_, key); });
}

// Keys written before a NULL was keyed as the image of the zero value hold
// zeros after the null byte (inverted with it for a descending field of a
// language-0 table). The older form of the key's first `length` bytes goes
// to `older`; false when it is the key itself.
bool TCursorIndex::OlderNullKey(const TCursorLayout& layout, const std::uint8_t* key, std::uint8_t* older,
                                int length) const {
  if (Slot == kDeletedIndexSlot || Slot == kTextIndexSlot) return false;
  std::memcpy(older, key, kKeyBufferSize);
  bool changed = false;
  int at = 0;
  for (int i = 0; i < FieldCount && at < length; ++i) {
    const TFieldDescriptor& f = Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    if (at + 1 + size > kMaxKeyFieldBytes) break;
    const bool inverted = FieldDescending[std::size_t(i)] && !Descending && layout.LocaleID == 0;
    if (key[at] == (inverted ? 0xFF : 0x00)) {
      std::memset(older + at, 0, std::size_t(size) + 1);
      if (inverted) InvertKeyBytes(older + at, std::uint16_t(f.Type() == kFieldString ? size : size + 1));
      changed = changed || std::memcmp(older + at, key + at, std::size_t(size) + 1) != 0;
    }
    at += size + 1;
  }
  return changed;
}

bool TCursorChanges::DuplicateKey(const std::uint8_t* key) {
  if (!cursor_.Index().Unique && cursor_.Index().Slot != kDeletedIndexSlot && cursor_.Index().Slot != kTextIndexSlot) return false;
  if (KeyExists(key)) return true;
  TKeyBuffer older{};
  return cursor_.Index().OlderNullKey(cursor_.Layout(), key, older.data(), cursor_.Index().KeySize) && KeyExists(older.data());
}

void TCursorChanges::RaiseKeyViolation() const {
  RaiseEngineError(LDB_KEYVIOL, {}, {}, Location(), cursor_.Layout().TableName, {}, cursor_.Index().Name);
}

void TCursorChanges::InsertKey(const std::uint8_t* key, std::int32_t link) { InsertIndexKey(cursor_.IndexWalk().Index(), cursor_, key, link); }

void TCursorChanges::DeleteKey(const std::uint8_t* key) { DeleteIndexKey(cursor_.IndexWalk().Index(), cursor_, key); }

void TCursorChanges::RemoveKey(const std::uint8_t* key) {
  // One descent finds and removes the key; after a fetch that took in
  // another writer's changes the look-up, which starts over, decides.
  const auto remove = [&](const std::uint8_t* k) {
    const TKeyRemoval removal = RemoveIndexKeyIfPresent(cursor_.IndexWalk().Index(), cursor_, k);
    if (removal != TKeyRemoval::Resynced) return removal == TKeyRemoval::Removed;
    if (!KeyExists(k)) return false;
    DeleteKey(k);
    return true;
  };
  if (remove(key)) return;
  TKeyBuffer older{};
  if (cursor_.Index().OlderNullKey(cursor_.Layout(), key, older.data(), cursor_.Index().KeySize) && remove(older.data())) return;
  RaiseEngineError(LDB_INDEXCORRUPT, {}, {}, Location(), cursor_.Layout().TableName, {}, cursor_.Index().Name);
}

void TCursorChanges::RemoveKeysInOrder(std::span<const std::uint8_t* const> keys, std::size_t& removed) {
  while (removed < keys.size()) {
    const std::size_t run = RemoveIndexKeysInLeaf(cursor_.IndexWalk().Index(), cursor_, keys.subspan(removed));
    if (run > 0) {
      removed += run;
      continue;
    }
    // Not where the order puts it (an older NULL form), or a fetch took in
    // another writer's changes: the single removal decides. It takes a
    // whole key buffer; the run's keys lie packed, each KeySize bytes.
    TKeyBuffer key{};
    std::memcpy(key.data(), keys[removed], std::size_t(cursor_.Index().KeySize));
    RemoveKey(key.data());
    ++removed;
  }
}

void TCursorChanges::InsertKeysInOrder(std::span<const std::uint8_t* const> keys, std::span<const std::int32_t> links,
                                    std::size_t& inserted) {
  while (inserted < keys.size()) {
    std::size_t run = InsertIndexKeysInLeaf(cursor_.IndexWalk().Index(), cursor_, keys.subspan(inserted), links.subspan(inserted));
    if (run == 0) {
      InsertKey(keys[inserted], links[inserted]);
      run = 1;
    }
    inserted += run;
  }
}

void TCursorChanges::ReplaceKey(const std::uint8_t* oldKey, const std::uint8_t* newKey, std::int32_t link) {
  RemoveKey(oldKey);
  InsertKey(newKey, link);
}

}  // namespace ldb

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
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/files/btree.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_table.h"

namespace ldb {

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

// ---- steps ---------------------------------------------------------------------------

// ---- first, last, move -----------------------------------------------------------------

// ---- search ------------------------------------------------------------------------------

// ---- search keys ------------------------------------------------------------------------

void TCursorIndex::BuildRecordIDKey(const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource) const {
  std::memset(key, 0, std::max<int>(KeySize, 5));
  key[0] = image[0];
  EncodeIntegerKey(GetRecordIDOf(idSource ? idSource : image), key + 1);
}

void TCursorIndex::BuildRecordIDKeyRun(const std::uint8_t* images, std::size_t imageStride, std::size_t count,
                                       std::uint8_t* keys, std::uint8_t mark) const {
  const std::size_t stride = KeySize;
  const std::size_t head = std::min<std::size_t>(stride, 5);
  std::uint8_t built[5] = {mark};
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* key = keys + i * stride;
    EncodeIntegerKey(GetRecordIDOf(images + i * imageStride), built + 1);
    if (head == 5) {
      std::memcpy(key, built, 5);
      if (stride > 5) std::memset(key + 5, 0, stride - 5);
    } else {
      std::memcpy(key, built, head);
    }
  }
}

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

bool TDataCursor::FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                          bool nearest, std::uint8_t* recordBuffer) {
  RequireOpen();
  if (IsPhysicalOrder() || source == nullptr) return false;
  if (remote_) return remote_->RemoteFindKey(source, sourceIsKey, keyFields, partialLength, nearest, recordBuffer);
  TOperationScope scope(Locks());
  TKeyBuffer key;  // MakeSearchKey clears it
  int compareLength = index_.KeySize;
  nav_->MakeSearchKey(source, sourceIsKey, keyFields, partialLength, false, key.data(), compareLength);
  bool found = false;
  for (int attempt = 0; attempt < 2 && !found; ++attempt) {
    if (attempt == 1) {
      // Not found without a lock while the table is shared: another
      // process may have been writing the index under the search. Look
      // again under the table's read lock.
      if (WritersShutOut(*this) || Locks().HoldsOperationLock()) break;
      Locks().SyncUnderLock();
    }
    if (compareLength < index_.KeySize) {
      // A prefix search lands on the first key at or above the padded key; it
      // found something when that key starts with the prefix.
      TPage saved;
      saved.Assign(*pos_.Page);
      const std::int32_t savedEntry = pos_.Entry, savedNo = pos_.RecordNo;
      const bool savedBof = pos_.Bof, savedEof = pos_.Eof;
      nav_->KeySearch(key.data(), true, false);
      found = !pos_.Eof && !pos_.Bof && pos_.Page->EntryCount > 0 && CompareKeys(nav_->CurrentKey(), key.data(), compareLength) == 0;
      if (!found && !nearest) {
        pos_.Page->Assign(saved);
        pos_.Entry = savedEntry;
        pos_.RecordNo = savedNo;
        pos_.Bof = savedBof;
        pos_.Eof = savedEof;
      }
    } else {
      found = nav_->KeySearch(key.data(), nearest, false);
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
      nav_->KeySearch(older.data(), true, false);
      found = !pos_.Eof && !pos_.Bof && pos_.Page->EntryCount > 0 &&
              CompareKeys(nav_->CurrentKey(), older.data(), compareLength) == 0;
    } else {
      found = nav_->KeySearch(older.data(), false, false);
    }
    if (!found) {
      pos_.Page->Assign(after);
      pos_.Entry = afterEntry;
      pos_.RecordNo = afterNo;
      pos_.Bof = afterBof;
      pos_.Eof = afterEof;
    }
  }
  if (pos_.Eof && !pos_.Bof) nav_->PositionLast();
  pos_.PointRead = !nearest;
  try {
    nav_->LoadCurrentRecord(1);
  } catch (...) {
    pos_.PointRead = false;
    throw;
  }
  pos_.PointRead = false;
  if (recordBuffer) std::memcpy(recordBuffer, Records().RecordBuffer().data(), layout_.RecordSize);
  return found;
}

// ---- ranges -------------------------------------------------------------------------------

void TDataCursor::SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,
                           int endFields) {
  RequireOpen();
  if (IsPhysicalOrder()) return;
  if (remote_) return remote_->RemoteSetRange(sourcesAreKeys, start, startFields, end, endFields);
  TOperationScope scope(Locks());
  TKeyBuffer startKey{}, endKey{};
  int length = 0;
  // A missing side is open: the lowest or highest key of the order.
  if (start)
    nav_->MakeSearchKey(start, sourcesAreKeys, startFields, 0, false, startKey.data(), length);
  else
    index_.PadKey(startKey.data(), 0, false, layout_);
  if (end)
    nav_->MakeSearchKey(end, sourcesAreKeys, endFields, 0, true, endKey.data(), length);
  else
    index_.PadKey(endKey.data(), 0, true, layout_);
  bounds_->SetKeyRange(startKey.data(), endKey.data());
}

void TDataCursor::ResetRange() {
  RequireOpen();
  if (IsPhysicalOrder()) return;
  if (remote_) return remote_->RemoteResetRange();
  TOperationScope scope(Locks());
  const TPositionMark mark = nav_->MarkPosition();
  bounds_->ClearRange();
  filtersPart_->RefreshFilters();
  nav_->ReturnToMark(mark);
}

// ---- by number ----------------------------------------------------------------------------

// ---- index maintenance ----------------------------------------------------------------------

bool TCursorChanges::KeyExists(const std::uint8_t* key) {
  return WithRestarts([&] { return IndexKeyExists(cursor_.IndexWalk().Index(), cursor_, key); });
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

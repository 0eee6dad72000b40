// Appending many rows to a table nobody else can see (a statement's result):
// no record or table locks, no record cache, the records of a call written
// at once. Into an empty table the record-ID keys are gathered and the tree is
// built from them at the end, as an index rebuild builds it; otherwise they
// go in one by one as the row road puts them.
#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>

#include "base/byte_order.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/btree.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_table.h"

namespace ldb {

bool TTableMaintenance::CanAppendInBulk() const {
  const TDataCursor& c = cursor_;
  if (!c.GetTable() || remote_ || c.GetOptions().ReadOnly || c.GetOptions().ReadOnlyFiles || !c.GetOptions().Exclusive ||
      !c.GetOptions().Internal || !WritesPlainRecords(c))
    return false;
  const TDataFile& file = c.GetTable()->DataFile();
  return c.GetTable()->IndexFile().GetInternalPrimaryIndex() && c.GetTable()->IndexFile().GetSecondaryIndexCount() == 0 &&
         c.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() == 0 &&
         c.GetTable()->DataFile().GetBlobFieldCount() == 0 &&
         !deferredKeys_ && cursor_.Filters().List().empty() && !c.Range().Active && !file.IsEncrypted() &&
         file.GetRecordSize() == c.Layout().RecordSize && file.GetFreeListHead() == 0;
}

void TTableMaintenance::AppendInBulk(std::uint8_t* images, std::size_t count) {
  TDataCursor& c = cursor_;
  const std::size_t size = c.Layout().RecordSize;
  TDataFile* file = CanAppendInBulk() ? &c.GetTable()->DataFile() : nullptr;
  const std::int32_t first = file ? file->GetNextRecordNumber() : 0;
  // The row road raises the table-full error at the row that does not fit.
  if (file == nullptr || first < 1 || std::int64_t(first) - 1 + std::int64_t(count) > kMaxRecordCount ||
      file->RecordOffset(first) + std::int64_t(count * size) > kMaxDataFileBytes) {
    FinishBulkAppend();
    for (std::size_t i = 0; i < count; ++i) c.Changes().AppendRecord(images + i * size, false);
    return;
  }
  if (count == 0) return;
  const std::uint8_t savedSlot = c.Index().Slot;
  c.SetIndexSlot(kDeletedIndexSlot);
  const std::size_t keySize = c.GetTable()->IndexFile().SlotInfo(kDeletedIndexSlot).KeySize;
  const std::int32_t gathered = std::int32_t(bulkKeys_.size() / std::max<std::size_t>(keySize, 1));
  // The gathered keys, with a pointer and a link each at the end, stay
  // within BulkKeyMemory; past that the tree is built and keys go in singly.
  const bool fits = std::int64_t(gathered + std::int64_t(count)) * std::int64_t(keySize + 12) <= BulkKeyMemory;
  const bool defer = fits && (bulkFirst_ != 0 ? bulkFirst_ + gathered == first
                                              : Index().RootPageNumber(kDeletedIndexSlot) == 0);
  if (!defer) FinishBulkAppend();
  std::vector<std::uint8_t> keys(count * keySize);
  std::int32_t id = c.GetTable()->DataFile().GetLastRecordID();
  const std::string location = Location();
  // A key that fills no more than its own slot is built in place.
  const bool inPlace = std::size_t(std::max<int>(CurrentKeySize(), 5)) <= keySize;
  try {
    // Nothing counts until every record is on disk: a failure leaves the
    // table as it was, with bytes past its last record that the next append
    // overwrites.
    TKeyBuffer scratch{};
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* image = images + i * size;
      id = NextIdentity(id, location, c.Layout().TableName);
      SetRecordIDOf(id, image);
      image[0] = 0;
      StoreLE32(image + 1, std::uint32_t(first + std::int32_t(i)));
      std::uint8_t* key = keys.data() + i * keySize;
      if (inPlace) {
        c.Index().BuildRecordIDKey(image, key, image);
        key[0] = 0;
      } else {
        scratch.fill(0);
        c.Index().BuildRecordIDKey(image, scratch.data(), image);
        scratch[0] = 0;
        std::memcpy(key, scratch.data(), keySize);
      }
    }
    {
      const std::int64_t bytes = std::int64_t(count * size);
      TFileAccess access(*file);
      file->Seek(0, file->RecordOffset(first));
      if (file->Write(images, bytes) != bytes) file->RaiseError(LDB_WRITEERR);
    }
    if (!defer) {
      for (std::size_t i = 0; i < count; ++i) InsertKey(keys.data() + i * keySize, first + std::int32_t(i));
    }
  } catch (...) {
    c.SetIndexSlot(savedSlot);
    throw;
  }
  if (defer) {
    if (bulkFirst_ == 0) bulkFirst_ = first;
    bulkKeys_.insert(bulkKeys_.end(), keys.begin(), keys.end());
  }
  file->SetNextRecordNumber(first + std::int32_t(count));
  if (id > file->GetLastRecordID()) file->SetLastRecordID(id);
  c.GetTable()->IndexFile().SetRecordCount(c.GetTable()->IndexFile().GetRecordCount() + std::int32_t(count));
  c.Records().FlushBuffers(false, false, true, true, false);
  c.SetIndexSlot(savedSlot);
  // The visible set and the counts take the new records as the row road's
  // FilterRecordChanged does one at a time (a bulk table has no filter or range).
  c.Bounds().ComputeRangeBounds();
  c.Filters().RecordsAppended(first, count);
}

void TTableMaintenance::FinishBulkAppend() {
  TDataCursor& c = cursor_;
  if (bulkFirst_ == 0) return;
  std::vector<std::uint8_t> bytes = std::move(bulkKeys_);
  const std::int32_t first = bulkFirst_;
  bulkKeys_.clear();
  bulkFirst_ = 0;
  if (!c.GetTable()) return;
  const std::uint8_t savedSlot = c.Index().Slot;
  try {
    c.SetIndexSlot(kDeletedIndexSlot);
    const std::size_t keySize = c.GetTable()->IndexFile().SlotInfo(kDeletedIndexSlot).KeySize;
    const std::size_t count = keySize == 0 ? 0 : bytes.size() / keySize;
    std::vector<const std::uint8_t*> keys(count);
    std::vector<std::int32_t> links(count);
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = bytes.data() + i * keySize;
      links[i] = first + std::int32_t(i);
    }
    // IDs rise with the records, so the keys come in order; should the key
    // order say otherwise they are sorted, links alongside. Record-ID keys
    // order by their bytes (CompareKeys in this slot), compared here in line.
    bool ordered = true;
    for (std::size_t i = 1; i < count && ordered; ++i) ordered = std::memcmp(keys[i - 1], keys[i], keySize) < 0;
    if (!ordered) {
      std::vector<std::size_t> order(count);
      std::iota(order.begin(), order.end(), std::size_t(0));
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return Keys().CompareKeys(keys[a], keys[b], int(keySize)) < 0;
      });
      std::vector<const std::uint8_t*> k(count);
      std::vector<std::int32_t> l(count);
      for (std::size_t i = 0; i < count; ++i) {
        k[i] = keys[order[i]];
        l[i] = links[order[i]];
      }
      keys.swap(k);
      links.swap(l);
    }
    if (Index().RootPageNumber(kDeletedIndexSlot) == 0) {
      BulkLoadIndex(Index(), c, keys, links);
    } else {
      for (std::size_t i = 0; i < count; ++i) InsertKey(keys[i], links[i]);
    }
    c.Records().FlushBuffers(false, false, false, true, false);
  } catch (...) {
    c.SetIndexSlot(savedSlot);
    throw;
  }
  c.SetIndexSlot(savedSlot);
  // The range of an index order was taken while these keys waited outside
  // the tree; now the tree holds them, the count must see them.
  c.Bounds().ComputeRangeBounds();
}

}  // namespace ldb

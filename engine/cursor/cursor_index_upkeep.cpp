// Index upkeep of the table as a whole: indexes added (and filled from the
// records), dropped with their pages, and their descriptors changed.
#include <algorithm>
#include <vector>

#include "base/text.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

void TTableMaintenance::AddIndex(TIndexDescriptor descriptor) {
  RequireOpen();
  const bool temporary = descriptor.Bytes[TIndexDescriptor::kTemporary] != 0;
  if (!temporary && !cursor_.GetOptions().Exclusive) RaiseError(LDB_NEEDEXCLACCESS);
  if (!temporary && cursor_.GetOptions().ReadOnly) RaiseError(LDB_OSEACCES);
  int keySize = 0, fields = 0;
  for (; fields < kMaxIndexFields; ++fields) {
    const std::uint16_t number = descriptor.FieldNumber(fields);
    if (number == 0) break;
    TFieldDescriptor f;
    if (!cursor_.GetTable()->DataFile().FindFieldDescriptor(number, f))
      RaiseEngineError(LDB_INVALIDKEY, {}, {}, Location(), cursor_.Layout().TableName, {}, descriptor.Name());
    keySize += FieldKeySize(f.Type(), f.StoredSize()) + 1;
  }
  if (keySize == 0 || keySize > kMaxKeyFieldBytes)
    RaiseEngineError(LDB_INVALIDKEY, {}, {}, Location(), cursor_.Layout().TableName, {}, descriptor.Name());
  if (!descriptor.Unique()) keySize += kRecordIdKeySize;
  descriptor.SetKeySize(std::uint16_t(keySize));
  descriptor.SetFieldCount(std::uint8_t(fields));
  // A remote table's index descriptors stay on the server, which fills the index.
  if (remote_) return remote_->RemoteAddIndex(descriptor, false);
  cursor_.GetTable()->IndexFile().AddIndexDescriptor(descriptor);
  const int newSlot = cursor_.GetTable()->IndexFile().GetSecondaryIndexCount();
  const std::uint8_t saved = cursor_.Index().Slot;
  const int progressStep = std::max(1, ProgressPercentStep());
  int reported = 0;
  auto report = [&](std::int32_t done, std::int32_t total) {
    if (!cursor_.Callbacks().IndexProgressCallback || total <= 0) return;
    const int percent = int(std::int64_t(done) * 100 / total);
    if (percent - reported >= progressStep) {
      reported = percent;
      cursor_.Callbacks().IndexProgressCallback(cursor_, percent);
    }
  };
  try {
    const std::int32_t physical = PhysicalRecordCount(cursor_);
    for (std::int32_t i = 1; i <= physical; ++i) {
      TRecord* record = nullptr;
      if (!cursor_.GetTable()->DataFile().GetRecord(&cursor_, i, true, false, true, record) || !record) {
        --i;  // the table changed under us: read the record again
        continue;
      }
      std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + cursor_.Layout().RecordSize);
      const bool deleted = record->GetDeleted();
      cursor_.GetTable()->DataFile().ReleaseRecord(record);
      if (!deleted) {
        cursor_.SetIndexSlot(newSlot);
        TKeyBuffer key{};
        if (!BuildKey(image.data(), key.data())) RaiseError(LDB_INVALIDKEY);
        // Rows that share a key refuse the unique index: no row is lost
        // to make room for it.
        if (DuplicateKey(key.data())) RaiseKeyViolation();
        InsertKey(key.data(), i);
      }
      report(i, physical);
    }
    if (cursor_.Callbacks().IndexProgressCallback && physical > 0 && reported < 100)
      cursor_.Callbacks().IndexProgressCallback(cursor_, 100);
  } catch (...) {
    // The half-filled index goes again, so the table is as it was.
    try {
      DeleteIndexSlot(newSlot, true);
      cursor_.GetTable()->MarkHeadersModified(true, true, false);
      cursor_.GetTable()->FlushBuffers(false, false, false, false, false);
    } catch (...) {
    }
    cursor_.SetIndexSlot(saved);
    throw;
  }
  cursor_.SetIndexSlot(saved);
  cursor_.GetTable()->MarkHeadersModified(true, true, false);
  cursor_.GetTable()->FlushBuffers(false, false, false, false, false);
  cursor_.Filters().RefreshFilters();
  cursor_.SetToBegin();
}

void TTableMaintenance::FreeIndexPages(std::int32_t pageNumber, int depth) {
  if (depth > kMaxIndexLevels) RaiseError(LDB_INDEXCORRUPT);
  TPageRef page(Index());
  FetchPage(page, pageNumber);
  if (page->IsInternal()) {
    std::vector<std::int32_t> children;
    for (int i = 1; i <= page->EntryCount; ++i) children.push_back(page->GetEntryLink(i));
    page.Release();
    for (std::int32_t child : children) FreeIndexPages(child, depth + 1);
    FetchPage(page, pageNumber);
  }
  cursor_.GetTable()->IndexFile().FreePage(cursor_, *page);
}

void TTableMaintenance::DeleteIndex(const std::string& name, bool removeSlot) {
  RequireOpen();
  if (!cursor_.GetOptions().Exclusive) RaiseError(LDB_NEEDEXCLACCESS);
  if (cursor_.GetOptions().ReadOnly) RaiseError(LDB_OSEACCES);
  // The index descriptors of a remote table stay on the server.
  if (remote_) return remote_->RemoteDeleteIndex(name, removeSlot);
  int found = -1;
  for (int slot = 0; slot <= cursor_.GetTable()->IndexFile().GetSecondaryIndexCount() && slot < kDeletedIndexSlot; ++slot)
    if (base::SameTextAnsiCase(base::TrimSpaces(cursor_.GetTable()->IndexFile().GetIndexDescriptor(slot).Name()),
                               base::TrimSpaces(name))) {
      found = slot;
      break;
    }
  if (found < 0)
    RaiseEngineError(LDB_INVALIDINDEXNAME, {}, {}, Location(), cursor_.Layout().TableName, {}, name);
  DeleteIndexSlot(found, removeSlot);
  // No range outlives its index, whatever order the cursor is left in.
  cursor_.Bounds().LimitToFirstRows(-1);
  cursor_.Filters().RefreshFilters();
  cursor_.SetToBegin();
}

// Frees the slot's pages and removes its descriptor; the later slots move
// down, so the cursor is left on the primary index.
void TTableMaintenance::DeleteIndexSlot(int slot, bool removeSlot) {
  RequireOpen();
  if (slot < 0 || slot > cursor_.GetTable()->IndexFile().GetSecondaryIndexCount())
    RaiseError(LDB_INVALIDINDEXNAME);
  const std::uint8_t saved = cursor_.Index().Slot;
  const std::int32_t root = cursor_.GetTable()->IndexFile().RootPageNumber(slot);
  if (root != 0) {
    cursor_.SetIndexSlot(slot);
    try {
      FreeIndexPages(root, 1);
    } catch (...) {
      cursor_.SetIndexSlot(saved == slot ? kPrimarySlot : saved);
      throw;
    }
    cursor_.GetTable()->IndexFile().SetRootPage(slot, 0);
  }
  cursor_.GetTable()->IndexFile().DeleteIndexDescriptor(slot, removeSlot);
  cursor_.SetIndexSlot(kPrimarySlot);
}

void TTableMaintenance::UpdateIndexDescriptor(int slot, const std::string& name,
                                              const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers) {
  RequireOpen();
  cursor_.GetTable()->IndexFile().UpdateIndexDescriptor(slot, name, fieldNumbers);
  if (slot == cursor_.Index().Slot) cursor_.SetIndexSlot(slot);
}

void TTableMaintenance::SetSecondaryIndexCount(int n) { cursor_.GetTable()->IndexFile().SetSecondaryIndexCount(n); }

void TTableMaintenance::SetInternalPrimaryIndex(bool flag) {
  cursor_.GetTable()->IndexFile().SetInternalPrimaryIndex(flag);
}

void TTableMaintenance::SetIndexDescriptor(int slot, const TIndexDescriptor& d) {
  cursor_.GetTable()->IndexFile().SetIndexDescriptor(slot, d);
  if (slot == cursor_.Index().Slot) cursor_.SetIndexSlot(slot);
}

// A writer stopped between the records and the keys of a commit left the
// index header marked. The first to open the table, when it can have it
// alone, repairs it before anything reads through an index: the records
// stand, and the indexes are built again from them. A table others hold is
// opened as it is (a key that names a record that does not give it is
// index damage to a read) until one of them can. True when the table was
// let go, to be opened again.
bool TDataCursor::MendStoppedCommit() {
  if (!table_ || table_->IsRemote() || !table_->CommitStoppedUnderWay()) return false;
  if ((maintenance_ && maintenance_->Verifying()) || options_.ReadOnly || options_.DescribeOnly ||
      options_.RestructureMode || table_->ReadOnly() || table_->OpenCount() != 1 || table_->InTransaction())
    return false;
  TDataTable* table = table_;
  table_ = nullptr;
  const std::int32_t closed = database_.CloseTable(table, false, options_.QuerySource, options_.Internal);
  if (closed < 0) RaiseCursorError(TErrorCode(-closed));
  try {
    TDataCursor repair(database_);
    repair.SetTableName(layout_.TableName);
    repair.Options().Exclusive = true;
    repair.Maintenance().VerifyTable(false, false, false, false, false);
  } catch (const std::exception&) {
    // Held elsewhere, or past mending here: opened as it stands.
  }
  return true;
}

}  // namespace ldb

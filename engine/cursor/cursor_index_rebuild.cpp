// Index descriptor updates and the rebuild of the record-ID index after the
// index file was lost.

#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/tables/data_table.h"

namespace ldb {

void TDataCursor::UpdateIndexDescriptor(int slot, const std::string& name,
                                        const std::array<std::uint16_t, kMaxIndexFields>& fieldNumbers) {
  RequireOpen();
  table_->IndexFile().UpdateIndexDescriptor(slot, name, fieldNumbers);
  if (slot == IndexSlot_) LoadIndexInfo();
}

// A new index file knows no index: the primary order becomes the record
// order, and the record-ID keys and the count of live records come from the
// data file.
void TDataCursor::RebuildRecordIDIndex() {
  RequireOpen();
  BeginWrite();
  const std::uint8_t saved = IndexSlot_;
  try {
    table_->SetInternalPrimaryIndex(true);
    table_->SetRecordCount(0);
    SetIndexSlot(kDeletedIndexSlot);
    const std::int32_t physical = PhysicalRecordCount();
    std::vector<std::uint8_t> image(RecordSize);
    for (std::int32_t i = 1; i <= physical; ++i) {
      TRecord* record = nullptr;
      if (!table_->GetRecord(this, i, false, false, true, record) || !record) RaiseCursorError(LDB_READERR);
      std::copy(record->GetBuffer(), record->GetBuffer() + RecordSize, image.begin());
      const bool deleted = record->GetDeleted();
      table_->ReleaseRecord(record);
      if (!deleted) table_->IncRecordCount();
      TKeyBuffer key{};
      BuildRecordIDKey(image.data(), key.data(), image.data());
      InsertKey(key.data(), i);
    }
    table_->MarkHeadersModified(true, true, false);
    table_->FlushBuffers(true, false, false, true, false);
  } catch (...) {
    SetIndexSlot(saved);
    EndWrite();
    throw;
  }
  SetIndexSlot(saved);
  EndWrite();
}

}  // namespace ldb

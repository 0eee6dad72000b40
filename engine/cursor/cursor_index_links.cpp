// The links of an index's entries in key order, for a reader that fetches
// the records itself, in an order of its own: one pass over the leaves as
// they link one another, with no record read and no position kept per entry.
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/tables/data_directory.h"

namespace ldb {

bool TIndexWalk::IndexLinks(std::vector<std::int32_t>& links) {
  if (!c_.IsActive()) RaiseTableError(LDB_NOTINITIALIZED, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
  links.clear();
  TDataTable* table = c_.GetTable();
  if (table == nullptr || c_.IsRemote() || Slot() == kPhysicalOrderSlot ||
      (Slot() == kPrimarySlot && table->IndexFile().GetInternalPrimaryIndex()) || c_.Range().Active ||
      c_.Filters().UseBitmap())
    return false;
  TOperationScope scope(c_.Locks());
  for (int attempt = 0;; ++attempt) {
    try {
      links.clear();
      TPage leaf;
      int entry = 0;
      std::int64_t recordNo = 0;
      if (c_.Navigator().RecordCount() > 0) DescendToEdge(false, leaf, entry, recordNo);
      if (entry == 0) return true;
      do {
        for (int e = entry; e <= leaf.EntryCount; ++e) links.push_back(leaf.GetEntryLink(e));
      } while (NextLeafPage(leaf, entry));
      return true;
    } catch (const TCursorRestartTag&) {
      // A page showed another process's change: the pass starts again.
      if (attempt > 1000) throw;
    }
  }
}

}  // namespace ldb

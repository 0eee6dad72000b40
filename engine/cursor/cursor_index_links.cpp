// The links of an index's entries in key order, for a reader that fetches
// the records itself, in an order of its own: one pass over the leaves as
// they link one another, with no record read and no position kept per entry.
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

bool TDataCursor::IndexLinks(std::vector<std::int32_t>& links) {
  RequireOpen();
  links.clear();
  if (IsPhysicalOrder() || RangeActive || filtersPart_->UseBitmap() || remote_) return false;
  TOperationScope scope(*this);
  for (int attempt = 0;; ++attempt) {
    try {
      links.clear();
      TPage leaf;
      int entry = 0;
      std::int64_t recordNo = 0;
      if (RecordCount() > 0) walk_.DescendToEdge(false, leaf, entry, recordNo);
      if (entry == 0) return true;
      do {
        for (int e = entry; e <= leaf.EntryCount; ++e) links.push_back(leaf.GetEntryLink(e));
      } while (walk_.NextLeafPage(leaf, entry));
      return true;
    } catch (const TRestartTag&) {
      // A page showed another process's change: the pass starts again.
      if (attempt > 1000) throw;
    }
  }
}

}  // namespace ldb

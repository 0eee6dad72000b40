// Upgrade of a table stored in an older file version.
#include "engine/cursor/data_cursor.h"

namespace ldb {

void TDataCursor::RemoteUpgradeTable(bool, bool) { RaiseCursorError(LDB_REMOTEINVREQUEST); }

void TDataCursor::UpgradeTable(bool progressCallbackAssigned, bool logCallbackAssigned) {
  RequireClosed();
  RequireExclusiveTable();
  if (IsRemote()) return RemoteUpgradeTable(progressCallbackAssigned, logCallbackAssigned);
}

}  // namespace ldb

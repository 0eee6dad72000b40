// Options, the table's name, errors, change counters and record access of
// the cursor: what needs none of its collaborators. Its life (making them,
// open, close, clone, refresh) is cursor_life.cpp, which stands above them.
#include "engine/cursor/data_cursor.h"

#include <string>
#include <string_view>

#include "base/text.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Scanned by hand: find_last_of asks memchr once per character.
std::string FileNamePart(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] != '\\' && name[start - 1] != ':' && name[start - 1] != '/') --start;
  return start == 0 ? name : name.substr(start);
}

bool EndsWithDat(const std::string& name) {
  if (name.size() < 4) return false;
  return base::SameTextIgnoringCase(std::string_view(name).substr(name.size() - 4), ".DAT");
}

// A name that walks out of the folder: an absolute path, a drive, or a ".."
// part. Scanned by hand, as FileNamePart is.
bool LeavesFolder(const std::string& name) {
  if (name.empty()) return false;
  if (name[0] == '/' || name[0] == '\\') return true;
  std::size_t partLength = 0;
  bool dots = true;
  for (const char c : name) {
    if (c == ':') return true;
    if (c == '/' || c == '\\') {
      if (dots && partLength == 2) return true;
      partLength = 0;
      dots = true;
      continue;
    }
    ++partLength;
    dots = dots && c == '.';
  }
  return dots && partLength == 2;
}

}  // namespace

// ---- options ----------------------------------------------------------------------------

void TDataCursor::RequireClosed() const {
  if (Active) RaiseCursorError(LDB_TABLEOPEN);
}

void TDataCursor::RequireOpen() const {
  if (!Active) RaiseCursorError(LDB_NOTINITIALIZED);
}

void TDataCursor::RaiseCursorError(TErrorCode code) const {
  RaiseTableError(code, GetDatabaseLocation(), layout_.TableName);
}

TCursorOptions& TDataCursor::Options() {
  RequireClosed();
  return options_;
}

void TDataCursor::SetTableName(const std::string& name, bool allowPath) {
  RequireClosed();
  if (!allowPath && LeavesFolder(name)) RaiseTableError(LDB_FILENOACCESS, GetDatabaseLocation(), name);
  std::string part = FileNamePart(name);
  if (EndsWithDat(part)) part.resize(part.size() - 4);
  if (part.size() > 255) part.resize(255);
  layout_.TableName = part;
}

bool TDataCursor::ReadsTableFiles() const { return !remote_; }

TRemoteRequests& TDataCursor::Remote() const {
  // Only a cursor of a remote session has them, made with the cursor: the
  // table files' road never builds a request.
  if (!remote_) RaiseCursorError(LDB_NOTINITIALIZED);
  return *remote_;
}

// ---- information ----------------------------------------------------------------------------

std::string TDataCursor::GetDatabaseLocation() const { return database_.GetLocation(); }

// ---- what open, close and clone share -------------------------------------------------------

void TDataCursor::FreeFieldInfo() {
  layout_.Fields.clear();
  layout_.FieldCount = layout_.RecordSize = 0;
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  index_.FieldCount = 0;
}

// A clone opens the same table the same way; an exclusive table is shared
// with its clones.
void CopyOpenOptions(const TDataCursor& from, TDataCursor& copy) {
  // The name as SetTableName kept it, with the ".DAT" it takes off once put
  // back: a name that itself ends in ".DAT" keeps that ending.
  copy.SetTableName(from.Layout().TableName + ".DAT", true);
  const TCursorOptions& given = from.GetOptions();
  TCursorOptions& taken = copy.Options();
  taken.Exclusive = given.Exclusive;
  taken.ShareExclusive = given.Exclusive;
  taken.ReadOnly = given.ReadOnly;
  taken.InMemory = given.InMemory;
  taken.Internal = given.Internal;
  taken.QuerySource = given.QuerySource;
}

// ---- record access ----------------------------------------------------------------------

std::int32_t TDataCursor::GetLastRecordID() { return table_ ? table_->DataFile().GetLastRecordID() : 0; }


bool WritesPlainRecords(const TDataCursor& cursor) {
  const TCursorOptions& o = cursor.GetOptions();
  return !cursor.Layout().HasChecks && !cursor.Layout().HasComputedFields && !o.KeepRecordIDs && !o.ShareExclusive;
}

}  // namespace ldb

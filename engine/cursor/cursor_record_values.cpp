// The current record cloned with fresh copies of its BLOBs, and the column
// values the expressions read (BLOBs whole): the cursor's field reads that go
// through its open BLOBs, so this file stands above both.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_table.h"

namespace ldb {

bool TDataCursor::BindColumnToken(TExpToken& token) {
  const int n = fields_->FieldNumberByName(token.Name);
  if (n == 0) return false;
  const TFieldDescriptor& d = layout_.Fields[std::size_t(n - 1)];
  token.FieldNumber = std::uint16_t(n);
  token.DataType = d.Type();
  token.SubType = d.Subtype();
  token.Size = d.StoredSize();
  token.Scale = d.StoredDecimals();
  token.Cursor = this;
  return true;
}

void TDataCursor::FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) {
  const TFieldDescriptor& d = fields_->GetFieldDescriptor(valueToken.FieldNumber);
  bool isNull = true;
  fields_->ReadFieldValue(d, record, isNull, nullptr);
  valueToken.IsNull = isNull;
  if (isNull) return;
  if (d.Type() == kFieldBlob) {
    // Opening writes a handle into the record: work on a copy.
    std::vector<std::uint8_t> image(record, record + layout_.RecordSize);
    const bool memo = d.Subtype() == kSubtypeMemo;
    // A value stored on file is read from its chain at once, without an open
    // BLOB to register, copy out of and give back (a text search reads every
    // memo of the table this way); the other cases go through OpenBlob.
    std::vector<std::uint8_t> stored;
    if (Blobs().ReadStoredBlob(valueToken.FieldNumber, image.data(), image.size(), stored)) {
      // The token holds the value and a terminator.
      if (stored.size() >= std::size_t(INT32_MAX)) RaiseCursorError(LDB_BLOBLIMIT);
      const auto bytes = std::int32_t(stored.size());
      valueToken.SetValueBuffer(bytes + 1);
      if (bytes > 0) std::memcpy(valueToken.Value(), stored.data(), std::size_t(bytes));
      valueToken.Value()[bytes] = 0;
      valueToken.SetValueSize(bytes + (memo ? 1 : 0));
      return;
    }
    std::int64_t size = 0;
    if (const TErrorCode code = Blobs().OpenBlob(valueToken.FieldNumber, image.data(), size, false, false))
      CheckCursorResult(*this, code, d.Name());
    try {
      if (size + (memo ? 1 : 0) > INT32_MAX) RaiseCursorError(LDB_BLOBLIMIT);
      valueToken.SetValueBuffer(std::int32_t(size + 1));
      std::int64_t count = 0;
      if (const TErrorCode code = Blobs().GetBlob(valueToken.FieldNumber, image.data(), false, count, 0, valueToken.Value(), size))
        CheckCursorResult(*this, code, d.Name());
      valueToken.Value()[size] = 0;
      valueToken.SetValueSize(std::int32_t(size + (memo ? 1 : 0)));
    } catch (...) {
      Blobs().FreeBlob(valueToken.FieldNumber, image.data(), false, false);
      throw;
    }
    Blobs().FreeBlob(valueToken.FieldNumber, image.data(), false, false);
    return;
  }
  // Read straight into the token, which holds the value and a terminator.
  const std::int32_t size = d.IsAutoInc() ? 4 : d.StoredSize();
  valueToken.SetValueBuffer(std::max<std::int32_t>(size + 1, kTokenDefaultValueSize));
  fields_->ReadFieldValue(d, record, isNull, valueToken.Value());
  if (d.Type() == kFieldString) {
    valueToken.Value()[size] = 0;
    valueToken.SetValueSize(std::int32_t(strnlen(valueToken.ValueText(), std::size_t(size))) + 1);
  } else {
    valueToken.SetValueSize(size);
  }
}

}  // namespace ldb

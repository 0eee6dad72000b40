#include "engine/components/ldb_blob_stream.h"

#include "engine/components/component_errors.h"
#include "engine/components/ldb_dataset.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"

namespace ldb {

namespace {

TLDBDataSet& BlobDataSet(TField& field) {
  if (!field.IsBlob()) DatabaseErrorFmt("Invalid class typecast: %s is not a BLOB field", field.FieldName());
  auto* dataset = dynamic_cast<TLDBDataSet*>(&field.DataSet());
  if (!dataset) DatabaseErrorFmt("Field %s does not belong to an engine dataset", field.FieldName());
  return *dataset;
}

}  // namespace

TLDBBlobStream::TLDBBlobStream(TField& field, int mode) : field_(field), dataset_(BlobDataSet(field)), mode_(mode) {
  buffer_ = dataset_.ActiveRecordBuffer();
  if (!buffer_) return;
  fieldNo_ = field.FieldNo;
  auto& blobField = static_cast<TBlobField&>(field);
  const TDataSetState state = dataset_.State();
  const bool special = state == dsFilter || state == dsOldValue;
  if (special || !blobField.Modified) {
    const bool write = mode != 0;
    if (write) {
      if (field.ReadOnly || !dataset_.CanModify()) DatabaseErrorFmt("Field %s cannot be modified.", field.DisplayName());
      if (state != dsEdit && state != dsInsert) DatabaseError("Table is not in edit or insert mode.");
    }
    TDataCursor& cursor = dataset_.Cursor();
    TErrorCode code = OpenBlob(write);
    if (code == LDB_KEYORRECDELETED && !write) {
      // Another user changed the record since it was read: read it again once.
      cursor.Refresh();
      dataset_.FetchCurrent(*buffer_, true);
      code = OpenBlob(write);
    }
    if (code != LDB_NONE) RaiseFieldError(code);
  }
  opened_ = true;
  if (mode == 1) Truncate();
}

TLDBBlobStream::~TLDBBlobStream() {
  if (!opened_) return;
  auto& blobField = static_cast<TBlobField&>(field_);
  try {
    if (written_) blobField.Modified = true;
    const TDataSetState state = dataset_.State();
    if (state == dsFilter || state == dsOldValue || !blobField.Modified)
      dataset_.Cursor().Blobs().FreeBlob(fieldNo_, buffer_->Data.data(), false, false);
    if (written_) dataset_.DataEvent(deFieldChange, &field_);
  } catch (...) {
    // A destructor cannot report; the open BLOB is dropped with the record.
  }
}

// The cursor answers some failures and raises others (a BLOB chain that
// changed under the record); both come back as a code here.
std::uint16_t TLDBBlobStream::OpenBlob(bool write) {
  std::int64_t size = 0;
  try {
    return dataset_.Cursor().Blobs().OpenBlob(fieldNo_, buffer_->Data.data(), size, write, false, write ? 2 : 1);
  } catch (const ELDBEngineError& e) {
    return e.ErrorCode;
  }
}

void TLDBBlobStream::RaiseFieldError(std::uint16_t code) const {
  const TDataCursor& c = dataset_.Cursor();
  RaiseEngineError(code, {}, {}, c.GetDatabase().GetLocation(), c.Layout().TableName, field_.FieldName());
}

std::int64_t TLDBBlobStream::Read(std::uint8_t* buffer, std::int64_t count) {
  if (!opened_ || count <= 0) return 0;
  std::int64_t got = 0;
  TErrorCode code = LDB_NONE;
  try {
    code = dataset_.Cursor().Blobs().GetBlob(fieldNo_, buffer_->Data.data(), false, got, position_, buffer, count);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
  }
  switch (code) {
    case LDB_NONE:
    case LDB_ENDOFBLOB:
      position_ += got;
      return got;
    case LDB_INVALIDBLOBOFFSET:
      return 0;
    default:
      RaiseFieldError(code);
  }
}

std::int64_t TLDBBlobStream::Write(const std::uint8_t* buffer, std::int64_t count) {
  if (!opened_) return 0;
  if (count <= 0) return 0;
  const TErrorCode code = dataset_.Cursor().Blobs().PutBlob(fieldNo_, buffer_->Data.data(), false, position_, buffer, count);
  if (code != LDB_NONE) RaiseFieldError(code);
  position_ += count;
  written_ = true;
  return count;
}

std::int64_t TLDBBlobStream::Seek(std::int64_t offset, int origin) {
  switch (origin) {
    case 0: position_ = offset; break;
    case 1: position_ += offset; break;
    case 2: position_ = Size() + offset; break;
    default: break;
  }
  return position_;
}

std::int64_t TLDBBlobStream::Size() {
  if (!opened_) return 0;
  std::int64_t size = 0;
  const TErrorCode code = dataset_.Cursor().Blobs().GetBlobSize(fieldNo_, buffer_->Data.data(), false, size);
  if (code != LDB_NONE) RaiseFieldError(code);
  return size;
}

void TLDBBlobStream::Truncate() {
  if (!opened_) return;
  const TErrorCode code = dataset_.Cursor().Blobs().TruncateBlob(fieldNo_, buffer_->Data.data(), false, position_);
  if (code != LDB_NONE) RaiseFieldError(code);
  written_ = true;
}

}  // namespace ldb

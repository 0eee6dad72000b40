// Computed fields of a cursor, evaluated into every loaded record image.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expressions/evaluation.h"
#include "engine/services/field_types.h"

namespace ldb {

void TDataCursor::TComputedFields::SetExpression(int fieldNo, TExpTree expression) {
  if (fieldNo < 1 || fieldNo > int(c_.layout_.Fields.size()))
    RaiseEngineError(LDB_OUTOFRANGE, {}, {}, c_.GetDatabaseLocation(), c_.layout_.TableName, std::to_string(fieldNo));
  if (expressions_.size() < c_.layout_.Fields.size()) expressions_.resize(c_.layout_.Fields.size());
  expressions_[std::size_t(fieldNo - 1)] = std::move(expression);
}

void TDataCursor::TComputedFields::Compute(std::uint8_t* image) {
  if (!c_.layout_.HasComputedFields || !image) return;
  const int count = std::min<int>(c_.layout_.FieldCount, int(std::min(c_.layout_.Fields.size(), expressions_.size())));
  for (int fieldNo = 1; fieldNo <= count; ++fieldNo) {
    const TFieldDescriptor& d = c_.layout_.Fields[std::size_t(fieldNo - 1)];
    const TExpToken* expression = expressions_[std::size_t(fieldNo - 1)].get();
    if (!d.NotStored() || !expression || d.IsBlob()) continue;
    TExpTokenPtr result = EvaluateExpression(*expression, image, this, c_.layout_.LocaleID, c_.layout_.SortID);
    if (!result || result->IsNull) {
      c_.SetField(fieldNo, image, false, true, nullptr);
      continue;
    }
    const std::uint8_t* source = result->Value();
    std::int32_t available = result->ValueCapacity;
    TExpTokenPtr cast;
    if (result->DataType != d.Type()) {
      // The value in the field's own type, as a constant written into a
      // column would be.
      cast = MakeExpToken();
      cast->DataType = d.Type();
      cast->SubType = d.Subtype();
      cast->Size = d.StoredSize();
      cast->Scale = d.StoredDecimals();
      EvalCast(*cast, *result);
      if (cast->IsNull) {
        c_.SetField(fieldNo, image, false, true, nullptr);
        continue;
      }
      source = cast->Value();
      available = cast->ValueCapacity;
    }
    // The field takes its stored size from the buffer: never read past the
    // value the evaluator made.
    std::vector<std::uint8_t> value(std::max<std::size_t>(256, std::size_t(d.StoredSize()) + 1), 0);
    if (source && available > 0)
      std::memcpy(value.data(), source, std::min<std::size_t>(std::size_t(available), value.size() - 1));
    c_.SetField(fieldNo, image, false, true, value.data());
  }
}

void TDataCursor::TComputedFields::FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) {
  if (computing_) return;
  computing_ = true;
  try {
    c_.FetchColumnValue(record, valueToken);
  } catch (...) {
    computing_ = false;
    throw;
  }
  computing_ = false;
}

}  // namespace ldb

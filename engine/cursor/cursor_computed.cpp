// Computed fields of a cursor, evaluated into every loaded record image, and
// the progress and question callbacks of long operations.
#include <algorithm>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/evaluation.h"
#include "engine/services/field_types.h"

namespace ldb {

// The evaluator's column source for a computed field's expression.
class TDataCursor::TComputedColumns final : public IColumnValueSource {
 public:
  explicit TComputedColumns(TDataCursor& cursor) : cursor_(cursor) {}
  void FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) override {
    cursor_.ComputedFieldValue(record, valueToken);
  }

 private:
  TDataCursor& cursor_;
};

void TDataCursor::SetFieldExpression(int fieldNo, TExpTree expression) {
  if (fieldNo < 1 || fieldNo > int(Fields.size()))
    RaiseEngineError(LDB_OUTOFRANGE, {}, {}, GetDatabaseLocation(), TableName, std::to_string(fieldNo));
  if (FieldExpressions.size() < Fields.size()) FieldExpressions.resize(Fields.size());
  FieldExpressions[std::size_t(fieldNo - 1)] = std::move(expression);
}

void TDataCursor::ComputeFields(std::uint8_t* image) {
  if (!HasComputedFields || !image) return;
  TComputedColumns columns(*this);
  const int count = std::min<int>(FieldCount, int(std::min(Fields.size(), FieldExpressions.size())));
  for (int fieldNo = 1; fieldNo <= count; ++fieldNo) {
    const TFieldDescriptor& d = Fields[std::size_t(fieldNo - 1)];
    const TExpToken* expression = FieldExpressions[std::size_t(fieldNo - 1)].get();
    if (!d.NotStored() || !expression || d.IsBlob()) continue;
    TExpTokenPtr result = EvaluateExpression(*expression, image, &columns, LocaleID, SortID);
    if (!result || result->IsNull) {
      SetField(fieldNo, image, false, true, nullptr);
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
        SetField(fieldNo, image, false, true, nullptr);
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
    SetField(fieldNo, image, false, true, value.data());
  }
}

bool TDataCursor::ComputedFieldValue(const std::uint8_t* image, TExpToken& node) {
  if (computingField_) return true;
  computingField_ = true;
  try {
    FetchColumnValue(image, node);
  } catch (...) {
    computingField_ = false;
    throw;
  }
  computingField_ = false;
  return true;
}

}  // namespace ldb

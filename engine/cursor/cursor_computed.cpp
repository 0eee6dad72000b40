// Computed fields of a cursor, evaluated into every loaded record image.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expressions/evaluation.h"
#include "engine/services/field_types.h"
#include "engine/tables/data_directory.h"

namespace ldb {

// The list is sized to the layout at the first call, and slots not yet set hold empty trees, which
// Compute passes over.
void TComputedFields::SetExpression(int fieldNo, TExpTree expression) {
  if (fieldNo < 1 || fieldNo > int(c_.Layout().Fields.size()))
    RaiseEngineError(LDB_OUTOFRANGE, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName, std::to_string(fieldNo));
  if (expressions_.size() < c_.Layout().Fields.size()) expressions_.resize(c_.Layout().Fields.size());
  expressions_[std::size_t(fieldNo - 1)] = std::move(expression);
}

void TComputedFields::Compute(std::uint8_t* image) {
  if (!c_.Layout().HasComputedFields || !image) return;
  // The three counts can differ: with 10 fields and 8 expressions held, only fields 1 to 8 are
  // looked at.
  const int count = std::min<int>(c_.Layout().FieldCount, int(std::min(c_.Layout().Fields.size(), expressions_.size())));
  for (int fieldNo = 1; fieldNo <= count; ++fieldNo) {
    const TFieldDescriptor& d = c_.Layout().Fields[std::size_t(fieldNo - 1)];
    const TExpToken* expression = expressions_[std::size_t(fieldNo - 1)].get();
    if (!d.NotStored() || !expression || d.IsBlob()) continue;
    // Passing this as the column source sends the expression's field reads through
    // FetchColumnValue and its guard.
    TExpTokenPtr result = EvaluateExpression(*expression, image, this, c_.Layout().LocaleID, c_.Layout().SortID);
    if (!result || result->IsNull) {
      write_(fieldNo, image, nullptr);
      continue;
    }
    const std::uint8_t* source = result->Value();
    std::int32_t available = result->ValueCapacity;
    TExpTokenPtr cast;
    // source ends up pointing into result or cast, so cast is declared outside this block to
    // outlive the copy below.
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
        write_(fieldNo, image, nullptr);
        continue;
      }
      source = cast->Value();
      available = cast->ValueCapacity;
    }
    // The field takes its stored size from the buffer: never read past the
    // value the evaluator made.
    std::vector<std::uint8_t> value(std::max<std::size_t>(256, std::size_t(d.StoredSize()) + 1), 0);
    // A 4-byte value for a field of stored size 20 fills 4 of 256 zeroed bytes, and the last byte
    // stays zero whatever the value's length, so a string ends inside the buffer.
    if (source && available > 0)
      std::memcpy(value.data(), source, std::min<std::size_t>(std::size_t(available), value.size() - 1));
    // SetField runs Compute again only after writing a stored field, so this write does not
    // recurse.
    write_(fieldNo, image, value.data());
  }
}

void TComputedFields::FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) {
  // A nested call returns with valueToken untouched, which stops a computed field from evaluating
  // itself without end.
  if (computing_) return;
  computing_ = true;
  try {
    static_cast<IColumnValueSource&>(c_).FetchColumnValue(record, valueToken);
  } catch (...) {
    // Left set after an exception, the flag would turn every later fetch into a silent no-op.
    computing_ = false;
    throw;
  }
  computing_ = false;
}

}  // namespace ldb

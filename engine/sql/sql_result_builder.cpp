// The result rows of a SELECT (TResultBuilder): the columns copied or
// computed for each joined row, grouping and aggregates, DISTINCT, ORDER BY
// and UNION done by sorting the result table in place.
#include "engine/sql/sql_result_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/type_rules.h"
#include "engine/expressions/value_conversion.h"
#include "engine/files/record_sort.h"
#include "engine/services/numbers.h"
#include "engine/sql/sql_column_copy.h"
#include "engine/sql/sql_group_folder.h"
#include "engine/sql/sql_internal.h"
#include "engine/services/stored_integers.h"
#include "engine/sql/sql_top_walk.h"

namespace ldb {

namespace {

// The most bytes of a value a result column takes over.
constexpr std::size_t kPlainValueBytes = 250;


// A timestamp counts as a number here because ReadDouble and WriteDouble handle it as a plain
// double, exactly like a float. WriteContribution uses this test to choose between numeric
// conversion and ConvertFieldValue.
bool IsNumberType(std::uint8_t type) {
  return IsIntegerType(type) || type == kFieldFloat || type == kFieldTimestamp || type == kFieldBcd;
}

// Brings any number type to one double so that mixed types can be compared and added. Integers
// beyond 2^53 are rounded on the way, which is why integer sums and integer comparisons read the
// stored integer instead.
double ReadDouble(std::uint8_t type, const std::uint8_t* bytes) {
  if (type == kFieldFloat || type == kFieldTimestamp) {
    double d;
    std::memcpy(&d, bytes, sizeof d);
    return d;
  }
  // A BCD passes through currency, an integer scaled by kCurrencyScale, and is divided back down,
  // so digits finer than that scale do not survive.
  if (type == kFieldBcd) return static_cast<double>(BcdToCurrency(BcdFromBytes(bytes))) / kCurrencyScale;
  return static_cast<double>(ReadStoredInteger(type, bytes));
}


// The inverse of ReadDouble. Integer targets are rounded by nearbyint, in the default rounding
// mode halves to even, so 2.5 is stored as 2 and 3.5 as 4. The scale matters for BCD alone, and
// the buffer must have room for the type's stored form.
void WriteDouble(std::uint8_t type, double value, std::uint8_t scale, std::uint8_t* bytes) {
  if (type == kFieldFloat || type == kFieldTimestamp) {
    std::memcpy(bytes, &value, sizeof value);
  } else if (type == kFieldBcd) {
    TBcd bcd{};
    CurrencyToBcd(scale, bcd, static_cast<TCurrency>(std::nearbyint(value * kCurrencyScale)));
    BcdToBytes(bcd, bytes);
  } else {
    WriteStoredInteger(type, static_cast<std::int64_t>(std::nearbyint(value)), bytes);
  }
}

// Orders two values of one type as -1, 0 or 1, for MIN and MAX. Text compares byte by byte up to
// its terminator, so letter case counts and no language order applies. Both buffers must be
// readable for 8 bytes whatever the type's size, because of the last case.
int CompareValues(std::uint8_t type, const std::uint8_t* a, const std::uint8_t* b) {
  if (type == kFieldString) {
    const int c = std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    return c < 0 ? -1 : c > 0;
  }
  if (type == kFieldFloat || type == kFieldTimestamp || type == kFieldBcd) {
    const double x = ReadDouble(type, a), y = ReadDouble(type, b);
    return x < y ? -1 : x > y;
  }
  if (IsIntegerType(type)) {
    const std::int64_t x = ReadStoredInteger(type, a), y = ReadStoredInteger(type, b);
    return x < y ? -1 : x > y;
  }
  // The remaining types compare as 8 raw bytes even when the value is shorter. The bytes past the
  // value must therefore be equal on both sides, which FoldGroupRow ensures by clearing them.
  const int c = std::memcmp(a, b, 8);
  return c < 0 ? -1 : c > 0;
}

}  // namespace

// ---- result rows ---------------------------------------------------------------------------------

namespace {

// Copies a BLOB value of a source record into a record of another cursor.
void CopyBlob(TDataCursor& from, int fromField, std::uint8_t* fromRecord, bool fromTableNumbering, TDataCursor& to,
              int toField, std::uint8_t* toRecord) {
  std::int64_t size = 0;
  CheckCursorResult(from, from.Blobs().OpenBlob(fromField, fromRecord, size, false, fromTableNumbering, 1));
  // The whole BLOB passes through memory. A negative size is taken as empty, since it would
  // otherwise turn into a huge vector length.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
  std::int64_t count = 0;
  if (size > 0)
    CheckCursorResult(from,
                      from.Blobs().GetBlob(fromField, fromRecord, fromTableNumbering, count, 0, bytes.data(), size));
  from.Blobs().FreeBlob(fromField, fromRecord, false, fromTableNumbering);
  std::int64_t ignored = 0;
  // The target BLOB is opened even when there is nothing to put, so an empty source BLOB still
  // goes through the open. It is not freed here: AppendUnionBranches, for one, frees it after the
  // record is appended.
  CheckCursorResult(to, to.Blobs().OpenBlob(toField, toRecord, ignored, false, false, 2));
  if (count > 0) CheckCursorResult(to, to.Blobs().PutBlob(toField, toRecord, false, 0, bytes.data(), count));
}

}  // namespace

// The row's contribution of a column: aggregates turn their value into the
// type they accumulate in; COUNT counts a value that is not NULL.
TResultBuilder::TContribution TResultBuilder::ContributionOf(const TExpToken& value) {
  return {.Bytes = value.Value(), .Capacity = value.ValueCapacity, .IsNull = value.IsNull, .DataType = value.DataType,
          .Size = value.Size, .Scale = value.Scale};
}

// Settles a value in three steps: a count writes 1, a missing value writes NULL, and anything else
// is brought to the column's type. A COUNT over a NULL argument thus leaves NULL in the row, which
// the fold turns into 0 at the group's first row.
void TResultBuilder::WriteContribution(const TResultField& column, std::uint8_t* record, const TContribution& value) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  const int field = column.ResultFieldNumber;
  const TFieldDescriptor& d = result.Fields().GetFieldDescriptor(field);
  std::uint8_t bytes[kValueBytes] = {};
  // This has to come before the NULL test: COUNT(*) arrives with an empty contribution, whose
  // Bytes is null, and must still count one.
  if (column.CountStar || (column.Aggregate == agCount && value.Bytes != nullptr && !value.IsNull)) {
    WriteStoredInteger(d.Type(), 1, bytes);
    result.Fields().SetField(field, record, false, false, bytes);
    return;
  }
  if (value.Bytes == nullptr || value.IsNull) {
    result.Fields().SetField(field, record, false, false, nullptr);
    return;
  }
  // Negative sizes become 0 and longer values are cut at kPlainValueBytes: a 300-byte text
  // contributes 250 bytes. The bound also keeps the length within the 8 bits it is cast to for
  // ConvertFieldValue.
  const std::size_t have = static_cast<std::size_t>(std::clamp<std::int32_t>(value.Size, 0, static_cast<std::int32_t>(kPlainValueBytes)));
  // Equal types are copied as they are. When either side is not a number, the bytes are copied
  // first and then converted in place. Two different number types take one of the branches below.
  if (value.DataType == d.Type() || !IsNumberType(d.Type()) || !IsNumberType(value.DataType)) {
    // Takes no more than the value's own buffer holds. The target buffer starts zeroed, so
    // whatever is not copied reads as zero.
    std::memcpy(bytes, value.Bytes, std::min<std::size_t>(have, static_cast<std::size_t>(value.Capacity)));
    if (value.DataType != d.Type() && !ConvertFieldValue(value.DataType, static_cast<std::uint8_t>(have), value.Scale,
                                                        d.Type(), d.StoredSize(), d.StoredDecimals(), bytes))
      RaiseSqlError("Type mismatch between column " + column.Name + " and its value");
  } else if (IsIntegerType(d.Type()) && IsIntegerType(value.DataType)) {
    // Integer to integer goes through 64 bits rather than a double, so a large value such as 2^53
    // + 1 keeps its last digit.
    WriteStoredInteger(d.Type(), ReadStoredInteger(value.DataType, value.Bytes), bytes);
  } else {
    WriteDouble(d.Type(), ReadDouble(value.DataType, value.Bytes), d.StoredDecimals(), bytes);
  }
  result.Fields().SetField(field, record, false, false, bytes);
}

// The copy gives what reading the value and setting it would: a NULL stays
// NULL with its bytes cleared, a text loses its trailing blanks (and is NULL
// when nothing is left), any other value goes over as stored.
void TResultBuilder::PlanColumnCopies() {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  // Columns skipped below keep the default entry, which CopyPlannedColumn reads as having no plan
  // because its Size is 0. The list gets its full length before the early return, so the callers'
  // size check sees the planning as done and does not repeat it for each row.
  Run.ColumnCopies.assign(Query.Columns().size(), {});
  // With computed fields in the result every value has to go through SetField, which a raw byte
  // copy would bypass, so no column gets a plan.
  if (HasComputedFields(result)) return;
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    if (column.Computed || column.CountStar || column.Table == nullptr) continue;
    TDataCursor* cursor = column.Table->Cursor();
    if (cursor == nullptr || cursor->GetOptions().RestructureMode) continue;
    const TFieldDescriptor& from = cursor->Fields().GetTableFieldDescriptor(column.FieldNumber);
    const TFieldDescriptor& to = result.Fields().GetFieldDescriptor(column.ResultFieldNumber);
    const std::uint8_t type = from.Type();
    if (type == kFieldBlob || to.IsAutoInc() || to.NotStored()) continue;
    // An autoincrement field is 4 bytes with no presence byte, while other fields have one byte
    // ahead of the value. At offset 10 a 4-byte integer therefore ends at 15 and an autoincrement
    // field at 14.
    const std::size_t fromSize = from.IsAutoInc() ? 4 : from.StoredSize();
    const std::size_t fromEnd = from.Offset() + (from.IsAutoInc() ? 0 : 1) + fromSize;
    const std::size_t size = to.StoredSize();
    // A field that would end beyond either record gets no plan and stays with the field calls in
    // FillResultColumn.
    if (fromEnd > cursor->Layout().RecordSize || to.Offset() + 1 + size > result.Layout().RecordSize) continue;
    if (column.Aggregate == agCount) {
      // A value that is there counts one, in the count's own type.
      if (!IsNumberType(to.Type()) || size == 0 || size > sizeof(TQueryRun::TColumnCopy::One)) continue;
      TQueryRun::TColumnCopy copy{.From = from.Offset(),
                                  .To = to.Offset(),
                                  .Size = static_cast<std::uint8_t>(size),
                                  .AutoInc = from.IsAutoInc(),
                                  .Count = true};
      std::uint8_t one[kValueBytes] = {};
      // The 1 is encoded once in the count's own type, so each row copies ready bytes instead of
      // converting a number.
      WriteStoredInteger(to.Type(), 1, one);
      std::memcpy(copy.One, one, size);
      Run.ColumnCopies[i] = copy;
      continue;
    }
    // Any other aggregate takes its argument over unchanged when the types
    // agree, as a plain column does.
    if (type != to.Type() || type == kFieldBoolean) continue;
    // A raw copy needs both sides equally long, and the length must fit the plan's 8-bit Size,
    // which the 250-byte limit guarantees. Texts of different declared lengths take the slower
    // path.
    if (size == 0 || size > kPlainValueBytes || fromSize != size) continue;
    // Copying bytes cannot change letter case, so a result text with a case setting gets no plan.
    if (type == kFieldString && to.CharCase() != 0) continue;
    Run.ColumnCopies[i] = {.From = from.Offset(),
                           .To = to.Offset(),
                           .Size = static_cast<std::uint8_t>(size),
                           .Text = type == kFieldString,
                           .AutoInc = from.IsAutoInc()};
  }
}

namespace {

// A planned copy of a column from its source record; false where the plan
// has none for it or the source row is not there as planned.
inline bool CopyPlannedColumn(const TQueryRun::TColumnCopy& copy, const TSourceTable* source, std::uint8_t* record) {
  // Size is tested first because it also guards the pointer: PlanColumnCopies plans no column
  // without a table, so source can be null only where Size is 0.
  return copy.Size != 0 && !source->AtEnd &&
         CopyStoredColumn(copy, source->RecordBuffer.data(), source->RecordBuffer.size(), record);
}

}  // namespace

// Fills the columns that come straight from source tables, trying the planned copy before the
// general path. Computed columns are left untouched for EvaluateComputedColumns. The plan is made
// on the first row, or again if the number of columns has changed.
void TResultBuilder::FillResultRow(std::uint8_t* record) {
  if (Run.ColumnCopies.size() != Query.Columns().size()) PlanColumnCopies();
  for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
    const TResultField& column = *Query.Columns()[i];
    if (!column.Computed && !CopyPlannedColumn(Run.ColumnCopies[i], column.Table, record)) FillResultColumn(i, record);
  }
}

// Fills one column by its index in the query's column list. It can be called without
// FillResultRow, so it makes the plan and tries the copy itself. After that the cases run from
// COUNT(*) through a missing row, a BLOB and a same-typed plain value to an aggregate's argument.
void TResultBuilder::FillResultColumn(std::size_t index, std::uint8_t* record) {
  const TResultField& column = *Query.Columns()[index];
  if (Run.ColumnCopies.size() != Query.Columns().size()) PlanColumnCopies();
  if (CopyPlannedColumn(Run.ColumnCopies[index], column.Table, record)) return;
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  // COUNT(*) counts the joined row itself, so it is settled before the test below, which would
  // give NULL for a column without a table or a current row.
  if (column.CountStar) {
    WriteContribution(column, record, {});
    return;
  }
  TSourceTable* table = column.Table;
  // A source table with no current row gives NULL to its columns. A COUNT over such a column gets
  // NULL as well and so adds nothing to the group.
  if (table == nullptr || table->AtEnd || table->Cursor() == nullptr) {
    result.Fields().SetField(column.ResultFieldNumber, record, false, false, nullptr);
    return;
  }
  TDataCursor& cursor = *table->Cursor();
  const TFieldDescriptor& field = cursor.Fields().GetTableFieldDescriptor(column.FieldNumber);
  // Only a plain column needs the BLOB's content. Under an aggregate it falls through to
  // WriteContribution, where COUNT looks only at whether the value is NULL.
  if (field.Type() == kFieldBlob && column.Aggregate == agNone) {
    bool isNull = true;
    std::uint8_t probe[kValueBytes] = {};
    cursor.Fields().GetTableField(column.FieldNumber, table->RecordBuffer.data(), isNull, probe);
    if (isNull) result.Fields().SetField(column.ResultFieldNumber, record, false, false, nullptr);
    else CopyBlob(cursor, column.FieldNumber, table->RecordBuffer.data(), true, result, column.ResultFieldNumber, record);
    return;
  }
  const TFieldDescriptor& target = result.Fields().GetFieldDescriptor(column.ResultFieldNumber);
  // The source field's bytes, read whole; the result column reads no more
  // than its own stored size of them, so only a wider column's rest is cleared.
  std::uint8_t bytes[kValueBytes];
  bool isNull = true;
  cursor.Fields().GetTableField(column.FieldNumber, table->RecordBuffer.data(), isNull, bytes);
  // The number of bytes at the start of the buffer that hold the value, 4 for an autoincrement or
  // BLOB field. The buffer is not initialised, so anything read past this point has to be cleared
  // first.
  const std::size_t filled = field.IsAutoInc() || field.IsBlob() ? 4 : field.StoredSize();
  if (column.Aggregate == agNone && target.Type() == field.Type()) {
    // A plain column goes over as it is stored: no value token, no
    // conversion.
    if (target.StoredSize() > filled) std::memset(bytes + filled, 0, target.StoredSize() - filled);
    result.Fields().SetField(column.ResultFieldNumber, record, false, false, isNull ? nullptr : bytes);
    return;
  }
  // An aggregate's argument: the field's bytes as a value token would
  // carry them, without making one for every row.
  std::memset(bytes + filled, 0, kValueBytes - filled);
  WriteContribution(column, record,
                    {.Bytes = bytes, .Capacity = std::int32_t(kValueBytes), .IsNull = isNull, .DataType = field.Type(),
                     .Size = field.StoredSize(), .Scale = field.StoredDecimals()});
}

// Evaluates the expression columns with the query as the source of field values, so the source
// tables must still stand on the joined row being stored. For an aggregate this yields just the
// row's contribution; the adding up belongs to FoldGroupRow.
void TResultBuilder::EvaluateComputedColumns(std::uint8_t* record) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  for (const auto& column : Query.Columns()) {
    if (!column->Computed) continue;
    const TExpToken* expression = column->Expression.get();
    // For SUM(a * b) the expression is the aggregate node, and its first argument, a * b, is what
    // each row contributes. An aggregate without an argument is evaluated as it stands.
    if (column->Aggregate != agNone && expression->GetArgument(0) != nullptr) expression = expression->GetArgument(0);
    TExpTokenPtr value =
        EvaluateExpression(*expression, nullptr, &Query, Query.LanguageId(), static_cast<std::uint16_t>(Query.SortId()));
    // A BLOB value is written through the BLOB calls, not as field bytes. A NULL one goes on to
    // WriteContribution, which sets the column to NULL.
    if (column->ResultType == kFieldBlob && !value->IsNull) {
      std::int64_t ignored = 0;
      CheckCursorResult(result, result.Blobs().OpenBlob(column->ResultFieldNumber, record, ignored, false, false, 2));
      std::int64_t length = std::max<std::int32_t>(value->Size, 0);
      // A text value can carry its terminator within its size. It is dropped, so "abc" with size 4
      // is stored as 3 bytes.
      if ((value->DataType == kFieldString || value->SubType == kSubtypeMemo) && length > 0 &&
          value->Value()[length - 1] == 0)
        --length;
      if (length > 0)
        CheckCursorResult(result,
                          result.Blobs().PutBlob(column->ResultFieldNumber, record, false, 0, value->Value(), length));
      continue;
    }
    WriteContribution(*column, record, ContributionOf(*value));
  }
}

// ---- grouping callbacks -----------------------------------------------------------------------

namespace {

// A running SUM (or COUNT) of integers in its result type: a total the type
// cannot hold is refused, never wrapped.
std::int64_t AddToTotal(const TResultField& column, std::uint8_t type, std::int64_t a, std::int64_t b) {
  std::int64_t total;
  // Two limits apply: the 64-bit addition itself, and then the range of the column's type. For a
  // Smallint, 32000 + 1000 adds up without trouble in 64 bits but is refused because 33000 does
  // not fit the type.
  if (__builtin_add_overflow(a, b, &total) || !TypeHolds(type, total))
    RaiseNumericOverflow(column.Aggregate == agCount    ? "COUNT"
                         : column.Aggregate == agRunSum ? "RUNSUM"
                         : column.Aggregate == agAvg    ? "AVG"
                                                        : "SUM",
                         type);
  return total;
}

}  // namespace

// A COUNT or an integer SUM folded on the records' stored bytes, as the
// fold below would through the fields; false where it does not serve.
bool TResultBuilder::FoldStoredInteger(const TResultField& column, const TFieldDescriptor& descriptor, bool first,
                                       const std::uint8_t* incoming, std::uint8_t* kept) {
  const std::uint8_t type = descriptor.Type();
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  // Working on raw bytes is limited to SUM and COUNT in plain integer columns that lie wholly
  // inside the record. A false return leaves both records unchanged, so the caller can fold the
  // column through the fields instead.
  if ((column.Aggregate != agSum && column.Aggregate != agCount) || !IsPlainIntegerType(type) ||
      descriptor.IsAutoInc() || descriptor.NotStored() || size == 0 || size > 8 ||
      at + 1 + size > Query.Outcome().ResultCursorObject->Layout().RecordSize)
    return false;
  // The byte at the field's offset tells whether a value is present, and the value follows it.
  const bool outPresent = kept[at] != 0;
  std::int64_t total = 0;
  if (first) {
    // The group's first row stands as written; a count of nothing is 0.
    if (column.Aggregate != agCount || outPresent) return true;
  } else {
    // A NULL adds nothing, yet the column is dealt with, hence true.
    if (incoming[at] == 0) return true;
    total = ReadStoredInteger(type, incoming + at + 1);
    // While the kept value is NULL, the incoming one becomes the total. A group of NULL, 5, NULL
    // and 7 goes from NULL to 5, stays at 5 and ends at 12.
    if (outPresent) total = AddToTotal(column, type, total, ReadStoredInteger(type, kept + at + 1));
  }
  std::uint8_t bytes[8] = {};
  WriteStoredInteger(type, total, bytes);
  std::memcpy(kept + at + 1, bytes, size);
  // The presence byte is set along with the value, since the kept field may have been NULL until
  // now.
  kept[at] = 1;
  return true;
}

// Merges one row into its group's kept row, column by column. With first set, the kept row already
// is the group's first row, so most aggregates stand as written. Columns without an aggregate keep
// the kept row's value.
bool TResultBuilder::FoldGroupRow(bool first, const std::uint8_t* incoming, std::uint8_t* kept) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  // A computed column follows the stored values it reads as each is set.
  const bool storedOnly = !HasComputedFields(result);
  for (const auto& column : Query.Columns()) {
    if (column->Aggregate == agNone) continue;
    const int field = column->ResultFieldNumber;
    const TFieldDescriptor& descriptor = result.Fields().GetFieldDescriptor(field);
    const std::uint8_t type = descriptor.Type();
    const std::uint8_t scale = descriptor.StoredDecimals();
    // A value fills its stored size; past it only a few bytes are read (a
    // compare of 8 bytes, a text's terminator), so only those are cleared:
    // clearing both whole buffers took a good part of each fold.
    const std::size_t size = descriptor.StoredSize();
    if (storedOnly && FoldStoredInteger(*column, descriptor, first, incoming, kept)) continue;
    const std::size_t tail = std::min<std::size_t>(8, kValueBytes - size);
    std::uint8_t in[kValueBytes], out[kValueBytes];
    bool inNull = true, outNull = true;
    result.Fields().GetField(field, incoming, inNull, in);
    result.Fields().GetField(field, kept, outNull, out);
    std::memset(in + size, 0, tail);
    std::memset(out + size, 0, tail);
    // RUNSUM is combined at the start of later groups too, so its total runs on across them; only
    // the very first fold of the run leaves it as written. Group sums of 10 and 5 thus show as 10
    // and 15.
    const bool combine = !first || (column->Aggregate == agRunSum && !Run.FirstFold);
    // Tells the average below whether this row had a value to count.
    bool considered = false;
    if (combine) {
      considered = !inNull;
      if (!inNull) {
        switch (column->Aggregate) {
          case agSum:
          case agRunSum:
          case agAvg:
            // The first value that is not NULL replaces a NULL total instead of being added to it.
            if (outNull) std::memcpy(out, in, kValueBytes);
            else if (IsIntegerType(type))
              WriteStoredInteger(type, AddToTotal(*column, type, ReadStoredInteger(type, out), ReadStoredInteger(type, in)), out);
            else WriteDouble(type, ReadDouble(type, out) + ReadDouble(type, in), scale, out);
            break;
          case agMin:
          case agMax: {
            const int c = outNull ? 0 : CompareValues(type, in, out);
            // Both comparisons are strict, so between equal values the one already kept stays.
            // While nothing is kept, the incoming value is taken without comparing.
            if (outNull || (column->Aggregate == agMin ? c < 0 : c > 0)) std::memcpy(out, in, kValueBytes);
            break;
          }
          case agCount:
            WriteStoredInteger(type, (outNull ? 0 : ReadStoredInteger(type, out)) + ReadStoredInteger(type, in), out);
            break;
          default: break;
        }
        result.Fields().SetField(field, kept, false, false, out);
      }
    } else {
      // At a group's first row the value to judge is the one already in the kept row. A COUNT that
      // is NULL there becomes 0, so a group without values shows 0 and later counts have a number
      // to add to.
      considered = !outNull;
      if (column->Aggregate == agCount && outNull) {
        WriteStoredInteger(type, 0, out);
        result.Fields().SetField(field, kept, false, false, out);
      }
    }
    // Until FinishAverages runs, an AVG column holds the sum, and its count field holds how many
    // values went into it. The count restarts at each group's first row. For 4, NULL and 8 the
    // pair goes from 4 and 1, unchanged by the NULL, to 12 and 2.
    if (column->Aggregate == agAvg && column->CountFieldNumber > 0) {
      std::uint8_t count[kValueBytes] = {};
      bool countNull = true;
      result.Fields().GetField(column->CountFieldNumber, kept, countNull, count);
      std::int64_t k = countNull || first ? 0 : ReadStoredInteger(kFieldInteger, count);
      if (considered) ++k;
      WriteStoredInteger(kFieldInteger, k, count);
      result.Fields().SetField(column->CountFieldNumber, kept, false, false, count);
    }
  }
  // Cleared after the loop, so every RUNSUM column in the first folded row sees the same state.
  Run.FirstFold = false;
  return true;
}

namespace {

// Every value of integer type `from` is one of integer type `to`.
bool HoldsEveryValueOf(std::uint8_t to, std::uint8_t from) {
  return to == from || to == kFieldLargeint ||
         (to == kFieldInteger && (from == kFieldSmallint || from == kFieldWord));
}

}  // namespace

// Plans COUNT and SUM columns to be totalled in memory, without writing and folding a result row
// for each joined row. It is all or nothing: one unsuitable column returns false and leaves
// Run.AddedUp empty. After a true return, AddUpRow takes each row and WriteAddedUp stores the
// totals.
bool TResultBuilder::BeginAddingUp() {
  Run.AddedUp.clear();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  if (HasComputedFields(result)) return false;
  std::vector<TQueryRun::TAddedUp> plan;
  for (const auto& column : Query.Columns()) {
    TQueryRun::TAddedUp item;
    const TFieldDescriptor& to = result.Fields().GetFieldDescriptor(column->ResultFieldNumber);
    if (!IsPlainIntegerType(to.Type()) || to.NotStored() || to.IsAutoInc()) return false;
    item.Type = to.Type();
    // The item's Table stays null, which is how AddUpRow recognises a COUNT(*).
    if (column->CountStar) {
      item.CountOnly = true;
      plan.push_back(item);
      continue;
    }
    if ((column->Aggregate != agCount && column->Aggregate != agSum) || column->Computed || column->Table == nullptr)
      return false;
    const TSourceTable* table = column->Table;
    const TDataCursor* cursor = table->CursorObject.get();
    if (cursor == nullptr || cursor->GetOptions().RestructureMode) return false;
    const TFieldDescriptor& from = cursor->Fields().GetTableFieldDescriptor(column->FieldNumber);
    if (from.IsBlob() || from.NotStored()) return false;
    item.CountOnly = column->Aggregate == agCount;
    if (!item.CountOnly) {
      // A sum reads the value in its own type and totals it in the result's.
      if (!IsPlainIntegerType(from.Type()) || !HoldsEveryValueOf(to.Type(), from.Type())) return false;
      item.Type = from.Type();
    }
    const std::size_t size = from.IsAutoInc() ? 4 : from.StoredSize();
    item.HasPresence = !from.IsAutoInc();
    item.From = from.Offset();
    item.Table = table;
    // AddUpRow reads the row buffer without bounds checks, so the field's end and the buffer's
    // size are checked here once. The buffer must not become smaller while rows are being added.
    if (from.Offset() + (item.HasPresence ? 1u : 0u) + size > cursor->Layout().RecordSize ||
        table->RecordBuffer.size() < cursor->Layout().RecordSize)
      return false;
    plan.push_back(item);
  }
  // The plan is stored only once all columns have passed, so a refusal halfway leaves no partial
  // plan behind.
  Run.AddedUp = std::move(plan);
  return true;
}

// Adds the current joined row to the totals straight from the source tables' row buffers. Nothing
// is written to the result until WriteAddedUp.
void TResultBuilder::AddUpRow() {
  for (TQueryRun::TAddedUp& item : Run.AddedUp) {
    if (item.Table == nullptr) {
      ++item.Total;
      continue;
    }
    if (item.Table->AtEnd) continue;
    const std::uint8_t* stored = item.Table->RecordBuffer.data() + item.From;
    // Reading the presence byte also moves the pointer on to the value. An autoincrement field has
    // no such byte, so there the pointer already stands on its value.
    if (item.HasPresence && *stored++ == 0) continue;
    // Separates a sum that happens to be 0 from a sum of no values, which WriteAddedUp stores as
    // NULL.
    item.Present = true;
    if (item.CountOnly) ++item.Total;
    else if (__builtin_add_overflow(item.Total, ReadStoredInteger(item.Type, stored), &item.Total))
      RaiseNumericOverflow("SUM", kFieldLargeint);
  }
}

void TResultBuilder::WriteAddedUp(std::uint8_t* total) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  for (std::size_t i = 0; i < Query.Columns().size() && i < Run.AddedUp.size(); ++i) {
    const TQueryRun::TAddedUp& item = Run.AddedUp[i];
    const int field = Query.Columns()[i]->ResultFieldNumber;
    // A sum of no values has none; a count of none is 0.
    if (!item.CountOnly && !item.Present) {
      result.Fields().SetField(field, total, false, false, nullptr);
      continue;
    }
    std::uint8_t bytes[kValueBytes] = {};
    const std::uint8_t type = result.Fields().GetFieldDescriptor(field).Type();
    // Only the final total has to fit the result's type: a Smallint sum may pass through 33000 and
    // come back to 31000.
    if (!TypeHolds(type, item.Total)) RaiseNumericOverflow("SUM", type);
    WriteStoredInteger(type, item.Total, bytes);
    result.Fields().SetField(field, total, false, false, bytes);
  }
}

// Replaces each AVG column's sum with the average, in place. It must therefore run once per group
// and after its last fold, since a second run would divide the average again.
void TResultBuilder::FinishAverages(std::uint8_t* kept) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  for (const auto& column : Query.Columns()) {
    if (column->Aggregate != agAvg || column->CountFieldNumber <= 0) continue;
    const int field = column->ResultFieldNumber;
    const TFieldDescriptor& d = result.Fields().GetFieldDescriptor(field);
    std::uint8_t sum[kValueBytes] = {}, count[kValueBytes] = {};
    bool sumNull = true, countNull = true;
    result.Fields().GetField(field, kept, sumNull, sum);
    result.Fields().GetField(column->CountFieldNumber, kept, countNull, count);
    const std::int64_t k = countNull ? 0 : ReadStoredInteger(kFieldInteger, count);
    const double total = sumNull ? 0 : ReadDouble(d.Type(), sum);
    // A group with no values gets 0, which also avoids dividing by zero. In an integer column
    // WriteDouble rounds the result, so a sum of 11 over 4 values, 2.75, is stored as 3.
    const double average = k == 0 ? 0 : total / static_cast<double>(k);
    std::uint8_t out[kValueBytes] = {};
    WriteDouble(d.Type(), average, d.StoredDecimals(), out);
    result.Fields().SetField(field, kept, false, false, out);
  }
}

// Evaluates the HAVING condition with the folded row as the source of values. A query without one
// lets every group through, and a condition that comes out NULL drops the group, just as a false
// one does.
bool TResultBuilder::HavingHolds(const std::uint8_t* kept) {
  if (!Query.HasHaving() || !Query.Having()) return true;
  TResultRowSource source(*Query.Outcome().ResultCursorObject);
  TExpTokenPtr value = EvaluateExpression(*Query.Having(), kept, &source, Query.LanguageId(),
                                          static_cast<std::uint16_t>(Query.SortId()));
  return !value->IsNull && value->GetWord() != 0;
}

// ---- sorting the result ---------------------------------------------------------------------------

void TResultBuilder::SortResult(const std::vector<std::pair<std::int16_t, bool>>& keys, bool caseInsensitive,
                                bool distinct, bool grouping, std::int64_t limit) {
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  // No row: nothing to order, fold or cut.
  if (TDataTable* table = result.GetTable(); table != nullptr && table->IndexFile().GetRecordCount() == 0) return;
  TSortRequest request;
  for (const auto& [field, descending] : keys) {
    // The descriptor is a copy, so the sort direction set on it does not alter the result's own
    // field.
    TFieldDescriptor d = result.Fields().GetFieldDescriptor(field);
    d.SetSortDescending(descending);
    request.KeyFields.push_back(d);
  }
  // A caller that wants all rows passes -1, as RemoveUnionDuplicates does.
  request.RowLimit = limit;
  request.Distinct = distinct;
  request.Grouping = grouping;
  request.CaseInsensitive = caseInsensitive;
  if (grouping) {
    // The callbacks refer to this builder and its result cursor. They live in the local request,
    // which is used for the SortRecords call below.
    request.Fold = [this](bool start, const std::uint8_t* source, std::uint8_t* target) {
      FoldGroupRow(start, source, target);
    };
    // The callback may also be set for hidden columns alone; FinishAverages passes over every
    // column that is not an AVG with a count field.
    if (Query.HasAverage() || Query.Road().HiddenColumnCount > 0)
      request.Finish = [this](std::uint8_t* row) { FinishAverages(row); };
    if (Query.HasHaving() && Query.Having()) {
      // A lone comparison of an aggregate with a constant reads the folded
      // row without the evaluator.
      if (TFilterCallback test = StoredIntegerTest(result, *Query.Having()))
        request.Filter = [test = std::move(test), &result](std::uint8_t* row) { return test(nullptr, result, row, 0); };
      else
        request.Filter = [this](std::uint8_t* row) { return HavingHolds(row); };
    }
  }
  result.Maintenance().SortRecords(request);
}

// An ORDER BY with a row limit and no index to walk keeps only the first
// rows in memory, so the result stores what it shows; the sort that follows
// then only orders those. Not for results whose rows carry blobs, or whose
// table the sort leaves alone, or when the rows kept would take much memory.
std::unique_ptr<TTopRecords> TResultBuilder::TopRowsKeeper(bool groupsMade) {
  constexpr std::int64_t kTopRowBytes = 8 << 20;
  const std::int64_t limit = Query.OutputLimit();
  // Rows may be discarded early only if nothing later changes which rows count. A grouped query
  // qualifies once its groups are made. With DISTINCT or UNION, removing duplicates afterwards
  // could leave fewer rows than the limit asks for. A negative limit means there is nothing to
  // cut.
  if (!Query.HasOrderBy() || Query.Road().OrderBySatisfied || Run.OrderedByWalk || (Query.Grouped() && !groupsMade) ||
      Query.Distinct() || Query.HasUnion() || Query.UnionBranch() || Query.Road().HasBlobColumns ||
      Query.Road().HasComputedBlob || limit < 0)
    return nullptr;
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  TDataTable* table = result.GetTable();
  // The memory bound is the limit times the record size, at most 8 MiB. With 1024-byte records a
  // limit of 8192 is still accepted and 8193 is not.
  if (result.IsRemote() || table == nullptr || table->IndexFile().GetSecondaryIndexCount() != 0 ||
      !table->IndexFile().GetInternalPrimaryIndex() || limit * std::int64_t(result.Layout().RecordSize) > kTopRowBytes)
    return nullptr;
  // Keys, directions and case handling must match what ApplyOrderBy passes to SortResult. If they
  // differed, the rows kept here would not be the ones that sort puts first.
  TSortRequest request;
  for (const auto& item : Query.OrderBy()) {
    TFieldDescriptor d = result.Fields().GetFieldDescriptor(item->ColumnNumber);
    d.SetSortDescending(item->Descending);
    request.KeyFields.push_back(d);
  }
  request.RowLimit = limit;
  request.CaseInsensitive = Query.OrderByNoCase();
  return std::make_unique<TTopRecords>(table->DataFile(), request);
}

// Does nothing when the rows already come in order, either from the chosen road or from a walk.
// Otherwise it sorts by the ORDER BY columns, the first item being the most significant.
void TResultBuilder::ApplyOrderBy(std::int64_t limit) {
  if (!Query.HasOrderBy() || Query.Road().OrderBySatisfied || Run.OrderedByWalk) return;
  std::vector<std::pair<std::int16_t, bool>> keys;
  for (const auto& item : Query.OrderBy()) keys.emplace_back(item->ColumnNumber, item->Descending);
  SortResult(keys, Query.OrderByNoCase(), false, false, limit);
}

void TResultBuilder::AppendUnionBranches() {
  if (Query.NextUnion() == nullptr) return;
  // The next branch first gathers all branches after it into its own result, so the chain is
  // worked from its end. For a, b and c, the rows of c go into b, and the combined rows of b then
  // go into a.
  TResultBuilder(*Query.NextUnion(), Query.NextUnion()->Run()).AppendUnionBranches();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  TDataCursor& branch = *Query.NextUnion()->Outcome().ResultCursorObject;
  std::vector<std::uint8_t> in(branch.Layout().RecordSize, 0), out(result.Layout().RecordSize, 0);
  branch.SetToBegin();
  while (true) {
    const TErrorCode code = branch.GetNextRecord(in.data());
    if (code == LDB_EOF) break;
    CheckCursorResult(branch, code);
    // Cleared for each row, so nothing of the previous one remains in bytes that SetField does not
    // write.
    std::memset(out.data(), 0, result.Layout().RecordSize);
    for (std::size_t i = 0; i < Query.Columns().size(); ++i) {
      const int to = static_cast<int>(i + 1);
      // Columns are matched by position. In a live branch result the field to read is the column's
      // source field number; otherwise it is the position itself, counted from 1.
      const int from =
          Query.NextUnion()->LiveResult() ? Query.NextUnion()->Columns()[i]->FieldNumber : static_cast<int>(i + 1);
      std::uint8_t value[kValueBytes] = {};
      bool isNull = true;
      if (result.Fields().GetFieldDescriptor(to).Type() == kFieldBlob) {
        branch.Fields().GetField(from, in.data(), isNull, value);
        if (isNull) result.Fields().SetField(to, out.data(), false, false, nullptr);
        else CopyBlob(branch, from, in.data(), false, result, to, out.data());
        continue;
      }
      branch.Fields().GetField(from, in.data(), isNull, value);
      result.Fields().SetField(to, out.data(), false, false, isNull ? nullptr : value);
    }
    result.Changes().AppendRecord(out.data(), false);
    // CopyBlob leaves the target's BLOBs open, and they are needed until the record is appended.
    // Freeing them comes after that, before the buffer is reused for the next row.
    result.Blobs().FreeAllBlobs(true);
  }
  RemoveUnionDuplicates();
}

// Sorting by all columns brings equal rows together so that the sort can drop the repeats, which
// also leaves the result ordered by its columns. The comparison respects case and no row limit
// applies. UNION ALL skips this and keeps the rows as appended.
void TResultBuilder::RemoveUnionDuplicates() {
  if (!Query.UnionAll()) {
    std::vector<std::pair<std::int16_t, bool>> keys;
    for (const auto& column : Query.Columns()) keys.emplace_back(column->ResultFieldNumber, false);
    SortResult(keys, false, true, false, -1);
  }
  // Needed in both cases, since the rows were appended or rearranged beneath the cursor. It leaves
  // the cursor at the first row.
  Query.Outcome().ResultCursorObject->Refresh();
  Query.Outcome().ResultCursorObject->SetToBegin();
}

// Offers a direct walk over a single table that feeds the top-rows keeper from the stored bytes of
// the key columns. A null return means the query does not qualify. The entries of keyColumns are
// indexes into the query's column list.
std::unique_ptr<TTopRowWalk> TResultBuilder::TopRowWalk(TTopRecords& top, const std::vector<std::size_t>& keyColumns) {
  // The walk is given only the cursor, the keeper, the key copies and the record size. A join, a
  // row test, a condition or a progress callback would go unnoticed by it, so each of them rules
  // it out.
  if (keyColumns.empty() || Query.Sources().size() != 1 || Query.HasJoins() || !Run.RowTests.empty() ||
      Run.RowCondition || (Query.HasJoinRowCondition() && Query.JoinRowCondition()) ||
      Query.Statement()->ProgressCallback)
    return nullptr;
  TSourceTable& driving = *Query.FirstSource();
  TDataCursor* cursor = driving.Cursor();
  if (!driving.Joins.empty() || driving.TableCondition || cursor == nullptr || cursor->IsRemote() ||
      cursor->GetTable() == nullptr)
    return nullptr;
  // The keys are taken from the column plan, and this can be called before any row has been
  // filled.
  if (Run.ColumnCopies.size() != Query.Columns().size()) PlanColumnCopies();
  std::vector<TQueryRun::TColumnCopy> keys;
  for (const std::size_t column : keyColumns) {
    if (column >= Query.Columns().size() || Query.Columns()[column]->Table != &driving ||
        Query.Columns()[column]->Computed)
      return nullptr;
    // A computed field has its value only in a record the cursor loaded.
    if (cursor->Fields().GetTableFieldDescriptor(Query.Columns()[column]->FieldNumber).NotStored()) return nullptr;
    const TQueryRun::TColumnCopy& copy = Run.ColumnCopies[column];
    // A key needs its stored bytes copied as they are. A column without a plan has none to copy,
    // and a count's plan writes 1 instead of the value.
    if (copy.Size == 0 || copy.Count) return nullptr;
    keys.push_back(copy);
  }
  return std::make_unique<TTopRowWalk>(*cursor, top, std::move(keys), Run.ResultRecord.size());
}

}  // namespace ldb

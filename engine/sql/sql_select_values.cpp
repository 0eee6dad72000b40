// x IN (SELECT ...): the sub-select ran once, before the statement that
// tests it, into a result of its own (or a view of its table). The filter road puts the condition
// "column = outer value" on that result for every outer row and counts what
// is left, a walk of the whole result per row. Where the result's column
// compares as its stored form does (integers, dates, times, booleans,
// floats, texts of the standard language), its values are gathered once
// into a hashed set instead and each outer value, converted to the column's
// type as the filter road converts it, is looked up. Comparisons are
// two-valued: a NULL outer value finds a NULL in the result.
#include <cmath>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/services/locales.h"
#include "engine/sql/sql_statement_model.h"
#include "engine/sql/statement_queries.h"

namespace ldb {

namespace {

// The result's column as a comparison reads it from the result cursor.
TExpToken* ResultColumnToken(const TExpToken& subSelect, TDataCursor* result) {
  TExpToken* column = NewExpToken();
  column->AssignNode(subSelect);
  column->TokenClass = tcColumn;
  column->Query = nullptr;
  column->SourceTable = nullptr;
  column->Cursor = result;
  return column;
}

bool GathersType(std::uint8_t type) {
  switch (type) {
    case kFieldSmallint:
    case kFieldWord:
    case kFieldInteger:
    case kFieldLargeint:
    case kFieldDate:
    case kFieldTime:
    case kFieldBoolean:
    case kFieldFloat:
    case kFieldTimestamp:
    case kFieldString: return true;
    default: return false;
  }
}

// The key of a value that is not NULL, equal for exactly the values "="
// finds equal; false for a value equal to nothing (a float that is not a
// number).
bool NumberKey(std::uint8_t type, const TExpToken& value, std::int64_t& key) {
  switch (type) {
    case kFieldSmallint: key = value.GetInt16(); return true;
    case kFieldWord: key = value.GetWord(); return true;
    case kFieldInteger:
    case kFieldDate:
    case kFieldTime: key = value.GetInt32(); return true;
    case kFieldLargeint: key = value.GetInt64(); return true;
    case kFieldBoolean: key = value.GetWord() != 0; return true;
    default: {
      double d = value.GetDouble();
      if (std::isnan(d)) return false;
      if (d == 0) d = 0;  // -0 equals 0
      std::memcpy(&key, &d, sizeof key);
      return true;
    }
  }
}

std::string TextKey(const TExpToken& value) {
  const auto* text = reinterpret_cast<const char*>(value.Value());
  if (text == nullptr || value.ValueCapacity <= 0) return {};
  return std::string(text, strnlen(text, std::size_t(value.ValueCapacity)));
}

}  // namespace

// The outer value becomes a constant of the sub-select column's type; the
// comparison filters the sub-select's result cursor, added the first time
// and replaced for every further outer row.
void TDataQuery::ApplySubQueryFilter(TExpToken& condition) {
  if (Outcome.ResultCursorObject == nullptr || condition.Left == nullptr || condition.Right == nullptr)
    RaiseSqlError("Sub-select query has no result to filter");
  TExpToken* column = condition.Right;
  TExpToken* value = condition.Left;
  bool swapped = false;
  if (column->Query != this) {
    std::swap(column, value);
    swapped = true;
  }
  TExpTree tree(NewExpToken());
  tree->AssignNode(condition);
  tree->TokenClass = tcBinary;
  tree->Code = condition.Code;
  tree->DataType = kFieldBoolean;
  tree->Size = 2;
  TExpToken* left = ResultColumnToken(*column, Outcome.ResultCursorObject);
  left->Parent = tree.get();
  tree->Left = left;
  TExpTokenPtr constant =
      EvalConstantForColumn(*left, *value, nullptr, LanguageId, static_cast<std::uint16_t>(SortId));
  constant->TokenClass = tcConstant;
  constant->Parent = tree.get();
  tree->Right = constant.release();
  if (swapped) MirrorComparison(*tree);
  if (Run.SubQueryFilter == 0) {
    const TFilterHandle filter =
        Outcome.ResultCursorObject->Filters().AddFilter({.Tree = tree.get(), .OwnsTree = true, .Late = true});
    tree.release();
    Outcome.ResultCursorObject->Filters().ActivateFilter(filter);
    Run.SubQueryFilter = filter;
  } else {
    Outcome.ResultCursorObject->Filters().ReplaceFilterExpression(tree.get(), Run.SubQueryFilter);
    tree.release();
  }
}

bool TDataQuery::SubSelectHolds(TExpToken& condition) {
  TQueryRun::TValueSet& set = Run.Values;
  TDataCursor* result = Outcome.ResultCursorObject;
  if (result == nullptr || condition.Left == nullptr || condition.Right == nullptr)
    RaiseSqlError("Sub-select query has no result to filter");
  TExpToken* column = condition.Right;
  TExpToken* value = condition.Left;
  if (column->Query != this) std::swap(column, value);
  if (!set.Decided) {
    set.Decided = true;
    // A result of its own stays as it was for the whole outer run. A live
    // one is its source table's cursor through the sub-select's filters,
    // which only a SELECT leaves alone, and it must show the table's whole
    // records. Only a filter road not yet taken may be left.
    const std::uint8_t type = column->DataType;
    const TDataQuery* master = Statement != nullptr ? Statement->MasterQuery : nullptr;
    const bool steady = !LiveResult || (master != nullptr && master->Kind == skSelect && !LiveView &&
                                        ViewFields.empty() && OutputLimit() < 0);
    const bool columnFits = steady && Run.SubQueryFilter == 0 && condition.Code == opEqual &&
                            column->FieldNumber >= 1 && column->FieldNumber <= result->GetFieldCount() &&
                            result->GetFieldDescriptor(column->FieldNumber).Type() == type && GathersType(type);
    const bool textsFit = type != kFieldString || (result->GetLocaleID() == kAnsiStandardLanguage);
    if (columnFits && textsFit && !result->IsRemote()) {
      set.Column.reset(ResultColumnToken(*column, result));
      std::vector<std::uint8_t> record(std::size_t(result->GetRecordSize()), 0);
      TExpTokenPtr read = MakeExpToken();
      read->AssignNode(*set.Column);
      result->SetToBegin();
      for (;;) {
        const TErrorCode code = result->GetNextRecord(record.data());
        if (code == LDB_EOF) break;
        CheckCursorResult(*result, code);
        static_cast<IColumnValueSource&>(*result).FetchColumnValue(record.data(), *read);
        std::int64_t key = 0;
        if (read->IsNull) set.HasNull = true;
        else if (type == kFieldString) set.Texts.insert(TextKey(*read));
        else if (NumberKey(type, *read, key)) set.Numbers.insert(key);
      }
      result->SetToBegin();
      set.Usable = true;
    }
  }
  if (!set.Usable) {
    ApplySubQueryFilter(condition);
    return ResultRecordCount() != 0;
  }
  const std::uint8_t type = set.Column->DataType;
  std::int64_t key = 0;
  // A number of the column's own type needs no conversion.
  if (value->DataType == type && type != kFieldString && !value->IsNull && value->Value() != nullptr &&
      value->ValueCapacity >= 8)
    return NumberKey(type, *value, key) && set.Numbers.contains(key);
  TExpTokenPtr constant =
      EvalConstantForColumn(*set.Column, *value, nullptr, LanguageId, static_cast<std::uint16_t>(SortId));
  if (constant->IsNull) return set.HasNull;
  if (type == kFieldString) return set.Texts.contains(TextKey(*constant));
  return NumberKey(type, *constant, key) && set.Numbers.contains(key);
}

}  // namespace ldb

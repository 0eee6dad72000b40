// x IN (SELECT ...): the sub-select ran once, before the statement that
// tests it, into a result of its own (or a view of its table). The filter road puts the condition
// "column = outer value" on that result for every outer row and counts what
// is left, a walk of the whole result per row. Where the result's column
// compares as its stored form does (integers, dates, times, booleans,
// floats, texts of the standard language), its values are gathered once
// into a set instead (numbers in a TIntegerSet) and each outer value,
// converted to the column's type as the filter road converts it, is looked
// up. A canned sub-select that nothing else reads gathers them as it walks
// its rows and writes none. Comparisons are two-valued: a NULL outer value
// finds a NULL in the result.
#include <cmath>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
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

namespace {

// The value of the result column in `record`, added to the set.
void AddRecordValue(TQueryRun::TValueSet& set, TDataCursor& result, const std::uint8_t* record, TExpToken& read) {
  const std::uint8_t type = set.Column->DataType;
  static_cast<IColumnValueSource&>(result).FetchColumnValue(record, read);
  std::int64_t key = 0;
  if (read.IsNull) set.HasNull = true;
  else if (type == kFieldString) set.Texts.insert(TextKey(read));
  else if (NumberKey(type, read, key)) set.Numbers.Add(key);
}

// Whether the result's field holds values the set keys as equality finds them.
bool GathersField(TDataCursor& result, int field, std::uint8_t type) {
  return field >= 1 && field <= result.GetFieldCount() && result.GetFieldDescriptor(field).Type() == type &&
         GathersType(type) && (type != kFieldString || result.GetLocaleID() == kAnsiStandardLanguage) &&
         !result.IsRemote();
}

}  // namespace

const TQueryRun::TValueSet* TDataQuery::GatheredValues(const TExpToken& column) {
  TQueryRun::TValueSet& set = Run.Values;
  TDataCursor* result = Outcome.ResultCursorObject;
  if (result == nullptr) return nullptr;
  if (!set.Decided) {
    set.Decided = true;
    // A result of its own stays as it was for the whole outer run. A live
    // one is its source table's cursor through the sub-select's filters,
    // which only a SELECT leaves alone, and it must show the table's whole
    // records. Only a filter road not yet taken may be left.
    const TDataQuery* master = Statement != nullptr ? Statement->MasterQuery : nullptr;
    const bool steady = !LiveResult || (master != nullptr && master->Kind == skSelect && !LiveView &&
                                        ViewFields.empty() && OutputLimit() < 0);
    if (steady && Run.SubQueryFilter == 0 && GathersField(*result, column.FieldNumber, column.DataType)) {
      set.Column.reset(ResultColumnToken(column, result));
      std::vector<std::uint8_t> record(std::size_t(result->GetRecordSize()), 0);
      TExpTokenPtr read = MakeExpToken();
      read->AssignNode(*set.Column);
      result->SetToBegin();
      for (;;) {
        const TErrorCode code = result->GetNextRecord(record.data());
        if (code == LDB_EOF) break;
        CheckCursorResult(*result, code);
        AddRecordValue(set, *result, record.data(), *read);
      }
      result->SetToBegin();
      set.Numbers.Seal();
      set.Usable = true;
    }
  } else if (set.Usable && set.FromRun) {
    // Gathered by the run itself: outer values are converted as the outer
    // query's token for the column says.
    set.Column.reset(ResultColumnToken(column, result));
    set.FromRun = false;
  }
  return set.Usable ? &set : nullptr;
}

bool TDataQuery::GathersValuesOnly() const {
  // Nothing but x IN (SELECT ...) reads a sub-select's result; a set needs
  // neither its order nor its duplicates, but a row limit picks rows.
  const TDataCursor* result = Outcome.ResultCursorObject;
  if (!InOperand || Kind != skSelect || LiveResult || result == nullptr || Columns.size() != 1 || Grouped ||
      HasUnion || UnionBranch || HasBlobColumns || HasComputedBlob || OutputLimit() >= 0 ||
      Columns.front()->Aggregate != agNone)
    return false;
  const int field = Columns.front()->ResultFieldNumber;
  auto& cursor = const_cast<TDataCursor&>(*result);
  return GathersField(cursor, field, cursor.GetFieldDescriptor(field).Type());
}

void TQueryRun::TValueSet::BeginGathering(TDataCursor& result, int field) {
  *this = {};
  TExpTokenPtr column = MakeExpToken();
  const TFieldDescriptor& d = result.GetFieldDescriptor(field);
  column->TokenClass = tcColumn;
  column->FieldNumber = static_cast<std::uint16_t>(field);
  column->DataType = d.Type();
  column->SubType = d.Subtype();
  column->Size = d.StoredSize();
  column->Scale = d.StoredDecimals();
  column->Cursor = &result;
  Column = std::move(column);
  Read = MakeExpToken();
  Read->AssignNode(*Column);
  Decided = true;
  FromRun = true;
}

void TQueryRun::TValueSet::Gather(TDataCursor& result, const std::uint8_t* record) {
  AddRecordValue(*this, result, record, *Read);
}

void TQueryRun::TValueSet::EndGathering() {
  Numbers.Seal();
  Read.reset();
  Usable = true;
}

bool TDataQuery::SubSelectHolds(TExpToken& condition) {
  TDataCursor* result = Outcome.ResultCursorObject;
  if (result == nullptr || condition.Left == nullptr || condition.Right == nullptr)
    RaiseSqlError("Sub-select query has no result to filter");
  TExpToken* column = condition.Right;
  TExpToken* value = condition.Left;
  if (column->Query != this) std::swap(column, value);
  // A set the run gathered is the only form of the result there is.
  const bool gathered = Run.Values.Decided && Run.Values.Usable;
  const TQueryRun::TValueSet* set = condition.Code == opEqual || gathered ? GatheredValues(*column) : nullptr;
  if (set == nullptr) {
    if (!Run.Values.Decided) Run.Values.Decided = true;
    ApplySubQueryFilter(condition);
    return ResultRecordCount() != 0;
  }
  const std::uint8_t type = set->Column->DataType;
  std::int64_t key = 0;
  // A number of the column's own type needs no conversion.
  if (value->DataType == type && type != kFieldString && !value->IsNull && value->Value() != nullptr &&
      value->ValueCapacity >= 8)
    return NumberKey(type, *value, key) && set->Numbers.Contains(key);
  TExpTokenPtr constant =
      EvalConstantForColumn(*set->Column, *value, nullptr, LanguageId, static_cast<std::uint16_t>(SortId));
  if (constant->IsNull) return set->HasNull;
  if (type == kFieldString) return set->Texts.contains(TextKey(*constant));
  // A value the column's type cannot hold exactly (4294967298 against an
  // INTEGER, 2.5 against a SMALLINT) equals none of its values: its bytes
  // are never read as the column's, which would cut it to the column's
  // width. Only a BCD against floats may still meet one, a float that
  // rounds to its currency value: the nearest is looked up.
  if (constant->DataType != type) {
    if (type != kFieldFloat || constant->DataType != kFieldBcd) return false;
    double nearest = 0;
    try {
      nearest = static_cast<double>(BcdToCurrency(BcdFromBytes(constant->Value()))) / kCurrencyScale;
    } catch (const EConvertError&) {
      return false;
    }
    TExpTokenPtr probe = MakeExpToken();
    probe->SetDouble(nearest);
    return NumberKey(type, *probe, key) && set->Numbers.Contains(key);
  }
  return NumberKey(type, *constant, key) && set->Numbers.Contains(key);
}

}  // namespace ldb

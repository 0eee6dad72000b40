// Helpers several SQL classes share: value types, expression trees, the
// stored-integer tests placed on cursors and the column binders.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/cursor_fields.h"
#include "engine/sql/statement_queries.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/services/stored_integers.h"

namespace ldb {

constexpr std::size_t kValueBytes = 256;

inline bool IsIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint ||
         type == kFieldDate || type == kFieldTime;
}

// Reads the columns of one record of a result cursor.
class TResultRowSource : public IColumnValueSource {
 public:
  explicit TResultRowSource(TDataCursor& cursor) : cursor_(cursor) {}
  void FetchColumnValue(const std::uint8_t* record, TExpToken& token) override {
    if (record == nullptr || token.FieldNumber == 0 || token.FieldNumber > cursor_.Layout().FieldCount) {
      token.IsNull = true;
      return;
    }
    static_cast<IColumnValueSource&>(cursor_).FetchColumnValue(record, token);
  }

 private:
  TDataCursor& cursor_;
};

// Every source table a tree refers to. A sub-select's value comes from its
// own query, whose table its token may name: that is no table of this one.
inline void CollectTables(const TExpToken* node, std::vector<TSourceTable*>& tables) {
  if (node == nullptr || node->TokenClass == tcSubSelect) return;
  if (auto* table = dynamic_cast<TSourceTable*>(node->SourceTable)) {
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  CollectTables(node->Left, tables);
  CollectTables(node->Right, tables);
  CollectTables(node->Third, tables);
  for (const TExpToken* argument : node->Arguments) CollectTables(argument, tables);
}

inline bool IsComparisonNode(const TExpToken* node) {
  return node != nullptr && node->TokenClass == tcBinary && node->Code >= opEqual && node->Code <= opLessEqual;
}

inline void LinkChild(TExpToken* parent, TExpToken*& slot, TExpTokenPtr replacement) {
  TExpToken* old = slot;
  slot = replacement.release();
  slot->Parent = parent;
  FreeExpressionTree(old);
}

// Integers compare, and their keys order, like their values, whatever the
// locale.
inline bool IsPlainIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}

// A column token whose field the cursor holds as an integer of that kind, in
// at most 8 bytes (a damaged descriptor may claim more).
inline bool StoredAsInteger(const TDataCursor& cursor, const TExpToken& column) {
  if (column.FieldNumber < 1 || column.FieldNumber > cursor.Layout().FieldCount) return false;
  const TFieldDescriptor& field = cursor.Fields().GetFieldDescriptor(column.FieldNumber);
  return IsPlainIntegerType(field.Type()) && field.Type() == column.DataType && field.StoredSize() <= 8;
}

// A comparison of a local table's integer column with an integer constant
// that no index answers, tested on the stored bytes of each record as the
// evaluator compares the values (a NULL column equals no constant, differs
// from every one and orders against none); empty for any other condition.
inline TFilterCallback StoredIntegerTest(TDataCursor& cursor, const TExpToken& condition) {
  if (!IsComparisonNode(&condition) || condition.Left == nullptr || condition.Right == nullptr) return {};
  const bool turned = condition.Left->TokenClass == tcConstant;
  const TExpToken& column = turned ? *condition.Right : *condition.Left;
  const TExpToken& constant = turned ? *condition.Left : *condition.Right;
  const TDataTable* table = cursor.GetTable();
  if (table == nullptr || table->IsRemote() || column.TokenClass != tcColumn || constant.TokenClass != tcConstant ||
      constant.IsNull || constant.Value() == nullptr || constant.ValueCapacity < 8 ||
      !IsPlainIntegerType(constant.DataType) || !StoredAsInteger(cursor, column))
    return {};
  // The field's place is read once: a field that does not fit the record
  // is damage, which the evaluator reports.
  const TFieldDescriptor& descriptor = cursor.Fields().GetFieldDescriptor(column.FieldNumber);
  const std::size_t at = descriptor.Offset(), size = descriptor.StoredSize();
  const bool autoInc = descriptor.IsAutoInc();
  if (at + (autoInc ? 4 : 1 + size) > cursor.Layout().RecordSize) return {};
  const std::uint8_t type = column.DataType;
  const std::int64_t value = ReadStoredInteger(constant.DataType, constant.Value());
  // A constant on the left orders the column the other way.
  std::uint8_t code = condition.Code;
  if (turned && code == opGreater) code = opLess;
  else if (turned && code == opLess) code = opGreater;
  else if (turned && code == opGreaterEqual) code = opLessEqual;
  else if (turned && code == opLessEqual) code = opGreaterEqual;
  // An AUTOINC field has no NULL flag.
  return TStoredIntegerTest{.At = at,
                                         .Nullable = !autoInc,
                                         .Code = code,
                                         .Type = type,
                                         .Width = static_cast<std::uint8_t>(autoInc ? 4 : size),
                                         .Value = value};
}

// Whether an integer type holds the value.
inline bool TypeHolds(std::uint8_t type, std::int64_t value) {
  switch (type) {
    case kFieldSmallint: return value >= INT16_MIN && value <= INT16_MAX;
    case kFieldWord: return value >= 0 && value <= UINT16_MAX;
    case kFieldInteger: return value >= INT32_MIN && value <= INT32_MAX;
    default: return true;
  }
}

// Binds column references of a query's clauses to its source tables.
class TSourceColumnBinder : public IColumnBinder {
 public:
  explicit TSourceColumnBinder(TDataQuery& query) : query_(query) {}
  bool BindColumnToken(TExpToken& token) override { return query_.BindSourceColumn(token); }

 private:
  TDataQuery& query_;
};

// The result column an ORDER BY or GROUP BY name stands for, or null. With
// a table name: the plain column of that table and name. Without one, GROUP
// BY groups the rows read, so a plain column of that name is looked for
// first and an item's own name second; ORDER BY orders the rows given, so
// an item's own name (AS) comes first. Two different columns that fit
// equally well are refused, never one of them picked: in "SELECT b AS a,
// a AS b ... GROUP BY a, b" the first-fitting item would take both names.
// HAVING (anyColumn) may name an aggregate's column too.
inline const TResultField* NamedResultColumn(const TDataQuery& query, const std::string& name, const std::string& table,
                                      bool sourceFirst, const std::string& clause, bool anyColumn = false) {
  const auto bySource = [&](const TResultField& column) {
    return (anyColumn || column.Aggregate == agNone) && SameTextIgnoringCase(column.ColumnName(), name) &&
           (table.empty() || SameTextIgnoringCase(column.TableName, table));
  };
  const auto byName = [&](const TResultField& column) {
    return table.empty() && SameTextIgnoringCase(column.Name, name);
  };
  for (int tier = 0; tier < 2; ++tier) {
    const bool source = (tier == 0) == sourceFirst;
    const TResultField* found = nullptr;
    for (const auto& column : query.Columns()) {
      if (!(source ? bySource(*column) : byName(*column))) continue;
      if (found == nullptr) {
        found = column.get();
      } else if (!SameTextIgnoringCase(found->TableName, column->TableName) ||
                 !SameTextIgnoringCase(found->ColumnName(), column->ColumnName())) {
        // The same source column twice gives the same values; two do not.
        RaiseSqlError("Ambiguous column name '" + name + "'" + " specified in " + clause);
      }
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

// `tree` AND `condition`, the condition taking no parent of its own along.
inline void AndInto(TExpTree& tree, TExpTree condition) {
  if (!condition) return;
  condition->Parent = nullptr;
  TExpToken* raw = tree.release();
  AndCondition(raw, condition.release());
  raw->Parent = nullptr;
  tree.reset(raw);
}

}  // namespace ldb

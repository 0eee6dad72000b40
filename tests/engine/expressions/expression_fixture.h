// Test stand-ins for what the cursor and the SQL layer give the expression
// language: a small in-memory table that binds column names and supplies
// the current row's values, plus helpers to parse, check and evaluate texts
// and to print a tree in a canonical form.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/type_check.h"
#include "engine/services/engine_exception.h"
#include "engine/services/numbers.h"
#include "engine/services/text_routines.h"

namespace lumora_test {

using namespace ldb;

// Every test program of this folder evaluates with the engine's token pool,
// as the engine does once started.
inline const bool kTokenPoolCreated = (CreateExpTokenPool(), true);

// The defaults describe a four-byte integer. Tests usually give name, type and size and leave
// subtype and scale at 0.
struct FakeColumn {
  std::string name;
  std::uint8_t type = kFieldInteger;
  std::int32_t size = 4;
  std::uint8_t subType = 0;
  std::uint8_t scale = 0;
};

// A value as the raw bytes of its stored form. A default one is NULL with no bytes, which is the
// state of every cell in a newly added row.
struct FakeValue {
  bool isNull = true;
  std::vector<std::uint8_t> bytes;
};

// One table: columns, rows, and the row the evaluator reads (the record
// pointer passed to the evaluator is ignored).
class FakeTable : public IColumnBinder, public IColumnValueSource {
 public:
  explicit FakeTable(std::vector<FakeColumn> columns) : columns_(std::move(columns)) {}

  // Matches the name without regard to case and copies the column's description into the token; an
  // unknown name returns false and leaves the token as it was. A table qualifier is not compared,
  // just cleared, so Dump prints bound columns without a prefix.
  bool BindColumnToken(TExpToken& token) override {
    ++bindCalls;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!SameTextIgnoringCase(columns_[i].name, token.Name)) continue;
      // Field numbers count from 1; FetchColumnValue takes the 1 off again.
      token.FieldNumber = static_cast<std::uint16_t>(i + 1);
      token.DataType = columns_[i].type;
      token.SubType = columns_[i].subType;
      token.Size = columns_[i].size;
      token.Scale = columns_[i].scale;
      token.TableName.clear();
      return true;
    }
    return false;
  }

  // Delivers the selected row's value into the token. Both indexes go through at(), so a row that
  // does not exist throws here and not in SelectRow.
  void FetchColumnValue(const std::uint8_t*, TExpToken& token) override {
    ++fetchCalls;
    const std::size_t column = token.FieldNumber - 1u;
    const FakeValue& value = rows_.at(current_).at(column);
    // Takes the larger of the declared size and the data plus one byte, so a text longer than its
    // column still has room for its terminator.
    const std::int32_t size = std::max<std::int32_t>(columns_[column].size, static_cast<std::int32_t>(value.bytes.size()) + 1);
    token.SetValueBuffer(size);
    // Zeroing first terminates texts and gives a NULL number a buffer of zeros, which the engine's
    // comparison of two NULL numbers depends on.
    std::memset(token.Value(), 0, token.ValueCapacity);
    if (!value.bytes.empty()) std::memcpy(token.Value(), value.bytes.data(), value.bytes.size());
    token.IsNull = value.isNull;
    // A text reports its actual length plus the terminator, not the column width: 'ab' in a column
    // of 21 has Size 3. Other types report the declared size.
    token.Size = columns_[column].type == kFieldString ? static_cast<std::int32_t>(value.bytes.size()) + 1
                                                       : columns_[column].size;
  }

  // Adds a row with every column NULL and returns its index. The selected row does not change; it
  // is row 0 until SelectRow is called.
  std::size_t AddRow() {
    rows_.emplace_back(columns_.size());
    return rows_.size() - 1;
  }
  void SelectRow(std::size_t row) { current_ = row; }
  std::size_t RowCount() const { return rows_.size(); }
  // Compares names exactly, unlike BindColumnToken, and throws on a misspelt one so that a test
  // fails at the line that sets up its data.
  int ColumnIndex(const std::string& name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
      if (columns_[i].name == name) return static_cast<int>(i);
    throw std::runtime_error("no column " + name);
  }
  template <typename T>
  void Set(std::size_t row, const std::string& name, T value) {
    // The object's bytes are copied as they are, so T has to be the type the engine reads for that
    // column: std::int32_t for an integer or a date, double for a float. Callers name it
    // explicitly to avoid a deduced type of another width.
    FakeValue& v = rows_[row][ColumnIndex(name)];
    v.isNull = false;
    v.bytes.assign(reinterpret_cast<const std::uint8_t*>(&value), reinterpret_cast<const std::uint8_t*>(&value) + sizeof(T));
  }
  void SetText(std::size_t row, const std::string& name, const std::string& text) {
    FakeValue& v = rows_[row][ColumnIndex(name)];
    v.isNull = text.empty();  // the engine's rule: an empty text is NULL
    v.bytes.assign(text.begin(), text.end());
  }
  void SetBcd(std::size_t row, const std::string& name, TCurrency currency, std::uint8_t scale) {
    TBcd bcd;
    // The amount takes the given scale on its way into a TBcd, and the cell holds that in byte
    // form; ConstantDump goes the opposite way.
    CurrencyToBcd(scale, bcd, currency);
    FakeValue& v = rows_[row][ColumnIndex(name)];
    v.isNull = false;
    v.bytes.resize(sizeof(TBcd));
    BcdToBytes(bcd, v.bytes.data());
  }
  // A fresh FakeValue also drops the old bytes, so a later fetch sees zeros and not the previous
  // number.
  void SetNull(std::size_t row, const std::string& name) { rows_[row][ColumnIndex(name)] = FakeValue{}; }

  // Running totals that tests read to see how often the engine asked; they may be set to 0 at any
  // point.
  int bindCalls = 0;
  int fetchCalls = 0;

 private:
  std::vector<FakeColumn> columns_;
  std::vector<std::vector<FakeValue>> rows_;
  std::size_t current_ = 0;
};

// The engine error's code and message of a call that must fail.
struct CaughtError {
  // 0 means that no engine error was raised.
  TErrorCode code = 0;
  std::string text;
};

// Only engine errors are turned into a result. Other exceptions, such as the one for an unknown
// column in ColumnIndex, pass through and fail the test.
inline CaughtError CatchEngineError(const std::function<void()>& action) {
  try {
    action();
  } catch (const ELDBEngineError& error) {
    return {error.ErrorCode, error.ErrorText};
  }
  return {0, "(no error)"};
}

inline TExpTree ParseText(const std::string& text, std::uint8_t flags = pfExtended,
                          const std::string& context = "filter expression", TErrorCode code = LDB_INVALIDFILTER) {
  TExpressionParser parser;
  parser.ErrorCode = code;
  parser.ContextText = context;
  parser.SetText(text);
  // ParseExpression starts from the current token, so the first one has to be read beforehand.
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(flags);
  // The parser stops where the expression ends. Without this check, leftover text after a complete
  // expression would be silently accepted.
  if (!parser.IsTokenKind(tkEnd)) parser.RaiseError("Unexpected '" + parser.TokenText() + "'");
  return tree;
}

// The binder is held as a plain pointer and has to stay alive through the type check. Callers may
// adjust the returned copy, as EvaluateText does with WrapBooleans.
inline TTypeCheckContext FilterContext(IColumnBinder* binder) {
  TTypeCheckContext context;
  context.ErrorCode = LDB_INVALIDFILTER;
  context.ContextText = "filter expression";
  context.Binder = binder;
  return context;
}

// Parsed and type checked as a filter over `table`.
inline TExpTree CheckedFilter(const std::string& text, FakeTable& table) {
  TExpTree tree = ParseText(text);
  CheckExpressionTypes(FilterContext(&table), *tree, nullptr, true);
  return tree;
}

// The record pointer is null because FakeTable reads its own selected row; call SelectRow first to
// test another one.
inline bool ConditionHolds(const TExpToken& tree, FakeTable& table) {
  return EvaluateCondition(tree, nullptr, &table, 0, 0);
}

// Keyed by the numeric codes, so renumbering an operator shows up as a changed dump. POS stands
// for two codes, 16 and 48, which the dump tells apart only by the number of operands. An unlisted
// code prints as "op" and its number.
inline std::string CodeName(const TExpToken& t) {
  static const std::map<int, std::string> names = {
      {3, "="},        {4, "<>"},       {5, ">"},         {6, "<"},         {7, ">="},      {8, "<="},
      {9, "NOT"},      {10, "AND"},     {11, "OR"},       {15, "NEG"},      {16, "POS"},    {17, "+"},
      {18, "-"},       {19, "*"},       {20, "/"},        {23, "SUM"},      {24, "RUNSUM"}, {25, "COUNT"},
      {26, "MIN"},     {27, "MAX"},     {28, "AVG"},      {32, "LIKE"},     {33, "IN"},     {34, "IN-SELECT"},
      {36, "UPPER"},   {37, "LOWER"},   {41, "BETWEEN"},  {42, "NOT-BETWEEN"}, {43, "NOT-LIKE"}, {44, "NOT-IN"},
      {45, "NOT-IN-SELECT"}, {46, "SUBSTRING"}, {47, "REPLACE"}, {48, "POS"}, {49, "OCCURS"}, {50, "TRIM-LEADING"},
      {51, "TRIM-TRAILING"}, {52, "TRIM-BOTH"}, {53, "LENGTH"}, {54, "CAST"}, {55, "YEAR"}, {56, "MONTH"},
      {57, "WEEK"},    {58, "DAY"},     {59, "DAYOFWEEK"}, {60, "DAYOFYEAR"}, {61, "HOUR"}, {62, "MINUTE"},
      {63, "SECOND"},  {64, "IF"},      {65, "COALESCE"}, {66, "IFNULL"},   {67, "ABS"},    {68, "ROUND"},
      {69, "TEXTSEARCH"}, {70, "TEXTOCCURS"}, {71, "LASTAUTOINC"}, {72, "IDENT_CURRENT"}};
  const auto found = names.find(t.Code);
  return found == names.end() ? "op" + std::to_string(t.Code) : found->second;
}

// The prefix keeps types apart that hold the same number, as in i:5 and s:5. Parameters print as
// "?" whatever their value, and a NULL string prints its text in quotes.
inline std::string ConstantDump(const TExpToken& t) {
  if (t.IsParameter) return "?";
  if (t.IsNull && t.DataType != kFieldString) return "NULL";
  switch (t.DataType) {
    case kFieldString:
      return "'" + std::string(t.ValueText()) + "'";
    case kFieldInteger:
      return "i:" + std::to_string(t.GetInt32());
    case kFieldLargeint:
      return "L:" + std::to_string(t.GetInt64());
    case kFieldSmallint:
      return "s:" + std::to_string(t.GetInt16());
    case kFieldWord:
      return "w:" + std::to_string(t.GetWord());
    case kFieldFloat: {
      char buffer[64];
      // Seventeen significant digits identify a double exactly, which is why 2.35 appears as
      // 2.3500000000000001 in expected texts.
      std::snprintf(buffer, sizeof buffer, "f:%.17g", t.GetDouble());
      return buffer;
    }
    case kFieldBoolean:
      return t.GetWord() ? "TRUE" : "FALSE";
    case kFieldDate:
      return "d:" + std::to_string(t.GetInt32());
    case kFieldTime:
      return "t:" + std::to_string(t.GetInt32());
    // Printed as the currency's scaled integer with four implied decimals, so -1.25 gives
    // bcd:-12500.
    case kFieldBcd:
      return "bcd:" + std::to_string(BcdToCurrency(BcdFromBytes(t.Value())));
    default:
      return "c" + std::to_string(t.DataType) + ":" + t.Text;
  }
}

// Canonical S-expression of a tree.
inline std::string Dump(const TExpToken* t) {
  // An absent operand prints as nil, so a malformed tree can still be dumped.
  if (t == nullptr) return "nil";
  switch (t->TokenClass) {
    case tcUnary:
      return "(" + CodeName(*t) + " " + Dump(t->Left) + ")";
    case tcBinary:
      return "(" + CodeName(*t) + " " + Dump(t->Left) + " " + Dump(t->Right) + ")";
    // Written as operator, optional "i" for ignoring case, then the compared length: a
    // case-insensitive match on three characters begins with (~=i/3.
    case tcPartialMatch:
      return "(" + std::string(t->Code == opEqual ? "~=" : "~<>") + (t->CaseInsensitive ? "i" : "") + "/" +
             std::to_string(t->PartialLength) + " " + Dump(t->Left) + " " + Dump(t->Right) + ")";
    case tcColumn:
      return "col:" + (t->TableName.empty() ? "" : t->TableName + ".") + t->Name;
    case tcConstant:
      return ConstantDump(*t);
    case tcSubSelect:
      return "SELECT";
    case tcFunction:
    case tcPredicate: {
      std::string text = "(" + CodeName(*t);
      for (const TExpToken* argument : t->Arguments) text += " " + Dump(argument);
      return text + ")";
    }
    default:
      return "?class" + std::to_string(t->TokenClass);
  }
}

inline std::string Dump(const TExpTree& tree) { return Dump(tree.get()); }

}  // namespace lumora_test

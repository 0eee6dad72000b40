// The SQL statement parser: recursive descent over the tokens of the
// statement's expression parser, filling one TDataQuery per statement.
//
// The parser only knows keywords, table references, lists, clause order and
// statement ends; every expression (select items, conditions, values, column
// names with their data types) is parsed by the expression parser. Keywords
// match plain symbols only, so a quoted word never acts as one.
//
// Every error raises LDB_SQLPARSE with the message as the extra text; a
// message that ends in "instead found '" is completed with the current
// token's text and "'". Queries made before the error stay in the
// statement's list, which frees them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statement_queries.h"

namespace ldb {

// Appends a new element of a query's list and returns it.
template <class T>
T& Append(std::vector<std::unique_ptr<T>>& list, TDataQuery& query) {
  list.push_back(std::make_unique<T>(query));
  return *list.back();
}

// Sets the expression parser's context text for one clause and restores the
// statement context however the clause parse ends.
class TContextScope {
 public:
  TContextScope(TExpressionParser& parser, const char* context) : parser_(parser) { parser_.ContextText = context; }
  ~TContextScope() { parser_.ContextText = "SQL statement"; }
  TContextScope(const TContextScope&) = delete;
  TContextScope& operator=(const TContextScope&) = delete;

 private:
  TExpressionParser& parser_;
};

class TSqlParser {
 public:
  explicit TSqlParser(TDataQuery& query);

  void ParseStatement(bool subQuery, bool branch, TDataQuery* holder);

 private:
  using TWords = std::initializer_list<TKeyword>;
  using TWordList = std::span<const TKeyword>;
  enum class TLevel { Full, Additive, Unary, Primary };

  // ---- tokens ----
  bool Is(TKeyword word) const { return p_.IsKeyword(word); }
  bool IsAny(TWords words) const;
  bool IsAnyOf(TWordList words) const;
  bool IsChar(char c) const { return p_.IsTokenKind(static_cast<std::uint8_t>(c)); }
  void Next() { p_.NextToken(); }
  // Messages are string views so that a message is made only on a failure.
  [[noreturn]] void Fail(std::string_view messageStart) const;
  void Expect(bool condition, std::string_view messageStart) const {
    if (!condition) Fail(messageStart);
  }
  void ExpectWord(TKeyword word, std::string_view messageStart);
  void ExpectChar(char c, std::string_view messageStart);
  std::string ExpectName(std::string_view messageStart);
  std::int32_t ExpectInteger(std::string_view messageStart);
  bool ReadInteger(std::int32_t& value) const;
  std::string ExpectString(std::string_view messageStart);
  std::int16_t ExpectColumnNumber(const char* clause);
  bool AtClauseEnd() const;

  // ---- clauses ----
  TExpTree ParseClause(const char* context, std::uint8_t flags, TLevel level, const char* emptyMessage,
                       std::string* captured = nullptr);
  TExpTree ParseTableColumn(const char* context, TLevel level, const char* emptyMessage, std::string* captured);
  std::string EvaluateText(const char* context, const char* emptyMessage);

  // ---- statements ----
  void ParseSelect();
  void ParseSelectItems();
  void ParseSelectItem();
  void ParseInto();
  void ParseSelectOptions();
  void ParseOrderBy();
  void ParseGroupBy();
  void ParseTop();
  void ParseUnion();
  void ParseInsert();
  void ParseUpdate();
  void ParseDelete();
  void ParseCommitOptions();
  void ParseCreateTable();
  void ParseCreateIndex();
  void ParseAlterTable();
  void ParseDropTable();
  void ParseDropIndex();
  void ParseTransaction();
  void RequireStatementEnd() const;

  // ---- tables ----
  struct TTableText {
    std::string Text;
    bool InMemory = false;
  };
  TTableText ParseTableText(std::string_view missingMessage, std::string_view afterMemoryMessage);
  TSourceTable& AddSource(const TTableText& table, const char* clause);
  // A correlation name after a table: AS name, or a name token that is none
  // of the end words and begins no statement.
  void ParseAlias(TSourceTable& table, TWordList endWords, TWordList moreEndWords = {});
  void CheckDuplicateAlias(const TSourceTable& table) const;
  void ParseSourceList(TWordList endWords, TWordList moreEndWords, const TSourceTable* updateTarget);
  void ParseJoins(int& openParentheses);
  void ParseDefinitionTable(std::string_view missingMessage, const char* clause);

  // ---- definitions ----
  void ParseIfNotExists();
  void ParseIfExists();
  void ParseColumnDefinition(TCreateField& field, bool typeRequired);
  void ParseRedefineNames(TCreateField& field);
  void ParseColumnAttributes(TCreateField& field, bool allowPosition);
  std::string ParseDefaultValue(std::string_view missingMessage);
  TCreateIndex& ParsePrimaryKey(bool requirePrimary);
  void ParseIndexColumns(TCreateIndex& index);
  void ParseCompression(TCreateIndex& index);
  void ParseIndexWords(TCreateIndex& index);
  void ParseTableOptions(bool alter);
  void ParseLanguage();
  void ParseEncryption();

  void CollectFunctionTables();

  TDataQuery& q_;
  TStatementQueries& s_;
  TExpressionParser& p_;
  bool insertSource_ = false;
};

}  // namespace ldb

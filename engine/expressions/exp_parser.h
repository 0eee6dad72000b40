// The expression parser: the lexical layer that SQL statements and table
// filters share, and the recursive-descent grammar of the expression
// language down to its primaries and SQL data types.
//
// Token state is shared with the SQL statement parser: whoever calls the
// grammar leaves the parser on the first token of the expression and finds
// it on the first token after it. Every error is raised at once as an engine
// error with the parser's code (LDB_SQLPARSE for SQL, LDB_INVALIDFILTER for
// filters), its database and table names and the message, which ends in
// " in " + ContextText. No message carries a position.
//
// Trees come back as TExpTree: the caller owns them. On an error every token
// built so far is back in the pool. Nesting deeper than kMaxExpressionDepth
// is refused, so a hostile text cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/expressions/exp_token.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/function_table.h"
#include "engine/services/engine_errors.h"

namespace ldb {

class IQueryStatement;

// Token kinds of NextToken; single characters are their own codes.
enum TTokenKind : std::uint8_t {
  tkEnd = 0,
  tkSymbol = 1,
  tkBracketName = 2,
  tkSingleQuoted = 3,
  tkDoubleQuoted = 4,
  tkCharConstant = 5,
  tkInteger = 6,
  tkFloat = 7,
};

// Caller flags of the grammar.
enum TParseFlags : std::uint8_t {
  pfAggregates = 1,
  pfAllColumns = 2,
  pfExtended = 4,
  pfParameters = 8,
  pfSubSelects = 16,
};

class TExpressionParser {
 public:
  // `owner` is the SQL statement that owns the parser (parameters and
  // sub-selects go to it), or nullptr for a filter.
  explicit TExpressionParser(IQueryStatement* owner = nullptr) : OwnerObject(owner) {}

  IQueryStatement* OwnerObject = nullptr;
  TErrorCode ErrorCode = LDB_SQLPARSE;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextText;

  // ---- Lexical layer ----
  void Reset();
  void SetText(std::string_view text);
  std::uint8_t NextToken();
  std::string TokenText() const;
  bool IsKeyword(std::string_view word) const;
  bool IsNameToken() const { return kind_ >= tkSymbol && kind_ <= tkDoubleQuoted; }
  bool IsTokenKind(std::uint8_t kind) const { return kind_ == kind; }
  std::uint8_t TokenKind() const { return kind_; }
  void MarkStart() { captureStart_ = static_cast<std::int64_t>(tokenStart_); }
  std::string CapturedText() const;
  bool HasText() const { return loaded_; }

  // ---- Grammar ----
  TExpTree ParseExpression(std::uint8_t flags);
  TExpTree ParseAnd(std::uint8_t flags);
  TExpTree ParseNot(std::uint8_t flags);
  TExpTree ParseComparison(std::uint8_t flags);
  TExpTree ParseAdditive(std::uint8_t flags);
  TExpTree ParseMultiplicative(std::uint8_t flags);
  TExpTree ParseUnary(std::uint8_t flags);
  TExpTree ParsePrimary(std::uint8_t flags);
  // A whole expression that is one column name, qualified or not, with no
  // operator after it: the very tree ParseExpression gives, without the
  // descent. Anything else gives an empty tree and leaves the parser where
  // it was, for ParseExpression.
  TExpTree ParseLoneColumn(std::uint8_t flags);
  // Reads an SQL data type into target's DataType, SubType and argument
  // slots 1 and 2; with `optional` and no type word nothing is read.
  // Returns whether a type word was read.
  bool ParseDataType(TExpToken& target, std::uint8_t flags, bool optional);

  // Raises the parser's error with `message` + " in " + ContextText.
  [[noreturn]] void RaiseError(const std::string& message) const;
  // Raises with `message` as it stands (the caller built the whole text).
  [[noreturn]] void RaiseErrorText(const std::string& message) const;

 private:
  void SkipBlanksAndComments();
  // Where the text goes on from `position` past blanks and comments;
  // npos inside a comment that never ends.
  std::size_t PastBlanksAndComments(std::size_t position) const;
  void ScanQuoted(char quote, std::uint8_t kind, const char* message);
  void ScanNumber();
  char At(std::size_t position) const { return position < text_.size() ? text_[position] : '\0'; }
  std::string TokenFound() const { return "'" + TokenText() + "'"; }
  // A symbol token as it stands in the text, without a copy.
  std::string_view SymbolText() const { return std::string_view(text_).substr(tokenStart_, position_ - tokenStart_); }
  void Require(bool condition, const std::string& messageStart) const;

  TExpTree NewNode(std::uint8_t tokenClass, std::uint8_t code, std::string text);
  TExpTree BinaryNode(std::uint8_t code, std::string text, TExpTree left, TExpTree right);
  TExpTree ParsePredicate(TExpTree left, std::uint8_t flags, bool negated, const std::string& notText);
  TExpTree ParseInList(TExpTree node, std::uint8_t flags, bool negated);
  TExpTree ParseColumnOrConstant(std::uint8_t flags);
  TExpTree ParseQualified(const std::string& qualifier, std::uint8_t flags);
  TExpTree ParseNumber();
  TExpTree ParseCharConstant();
  TExpTree ParseReservedWord(std::uint8_t flags);
  TExpTree ParseAggregate(std::uint8_t flags, std::uint8_t code);
  // The call of a scalar function whose name (`nameText`) was read; the
  // current token is its '('.
  TExpTree ParseScalarFunction(std::uint8_t flags, const TFunctionDescriptor& function, const std::string& nameText);
  void AddArgument(TExpToken& node, TExpTree argument);
  void ExpectKeyword(const char* word, const std::string& messageStart);
  void ExpectChar(char c, const std::string& messageStart);

  struct TDepthGuard {
    explicit TDepthGuard(TExpressionParser& parser);
    ~TDepthGuard() { parser_.depth_ -= added_; }
    void Step();
    TExpressionParser& parser_;
    int added_ = 0;
  };

  std::string text_;  // the text; reading past its end gives the terminator
  bool loaded_ = false;
  std::size_t position_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t tokenEnd_ = 0;
  std::uint8_t kind_ = tkEnd;
  std::int64_t captureStart_ = -1;
  std::size_t previousEnd_ = 0;
  int depth_ = 0;
};

}  // namespace ldb

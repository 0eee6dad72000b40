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

// A keyword as the parser compares it with a symbol token: ASCII letters
// matched without regard to case, packed upper-cased into three words when
// the program is compiled, so that a test is a few integer comparisons. A
// word longer than kMaxKeywordLength does not compile.
class TKeyword {
 public:
  static constexpr std::size_t kMaxKeywordLength = 24;

  template <std::size_t N>
  consteval TKeyword(const char (&word)[N]) {  // NOLINT: words convert where they are written
    std::size_t length = 0;
    while (length < N && word[length] != '\0') ++length;
    if (length == 0 || length > kMaxKeywordLength) throw "a keyword has 1 to 24 characters";
    Length = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) Add(i, word[i]);
  }

  // No keyword: equal to no word.
  constexpr TKeyword() = default;
  // The keyword form of a symbol as the text holds it.
  static TKeyword OfSymbol(std::string_view symbol);

  constexpr bool operator==(const TKeyword&) const = default;

  // Byte i of the upper-cased word is byte i % 8 (from the lowest) of
  // Words[i / 8]; the rest are zero.
  std::uint64_t Words[3] = {};
  std::uint8_t Length = 0;  // 0: no keyword (a token too long to be one)

 private:
  constexpr void Add(std::size_t index, char c) {
    const std::uint64_t upper = static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    Words[index / 8] |= upper << (8 * (index % 8));
  }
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
  bool IsKeyword(TKeyword word) const { return kind_ == tkSymbol && symbolKey_ == word; }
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
  // it was, for ParseExpression; a column it read there serves that
  // descent as its first primary.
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
  void Require(bool condition, std::string_view messageStart) const {
    if (!condition) FailExpecting(messageStart);
  }
  // Raises messageStart + the current token's text + "'".
  [[noreturn]] void FailExpecting(std::string_view messageStart) const;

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
  void ExpectKeyword(TKeyword word, std::string_view messageStart);
  void ExpectChar(char c, std::string_view messageStart);

  struct TDepthGuard {
    explicit TDepthGuard(TExpressionParser& parser);
    ~TDepthGuard() { parser_.depth_ -= added_; }
    void Step();
    TExpressionParser& parser_;
    int added_ = 0;
  };

  // Where the tokenizer stands: enough to go back to a token.
  struct TTokenState {
    std::size_t Position;
    std::size_t TokenStart;
    std::size_t TokenEnd;
    std::size_t PreviousEnd;
    std::uint8_t Kind;
    TKeyword SymbolKey;
  };
  TTokenState TokenState() const;
  void SetTokenState(const TTokenState& state);

  std::string text_;  // the text; reading past its end gives the terminator
  bool loaded_ = false;
  std::size_t position_ = 0;
  std::size_t tokenStart_ = 0;
  std::size_t tokenEnd_ = 0;
  std::uint8_t kind_ = tkEnd;
  // A symbol token as IsKeyword compares it.
  TKeyword symbolKey_;
  std::int64_t captureStart_ = -1;
  std::size_t previousEnd_ = 0;
  int depth_ = 0;
  // The column ParseLoneColumn read from the token at loneStart_ before it
  // found an operator after it, and the tokenizer's state after the column.
  TExpTree lonePrimary_;
  std::size_t loneStart_ = 0;
  TTokenState loneAfter_{};
};

}  // namespace ldb

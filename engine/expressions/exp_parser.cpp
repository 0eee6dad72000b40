/*
 * Parses an expression text into an owned tree of tokens by recursive descent. A lexical layer
 * moves one current token over text_, and a chain of methods, one per precedence level from OR
 * down to primaries, consumes tokens and builds nodes bottom-up. SetText loads the text but reads
 * no token, so NextToken has to run before a grammar method looks at the current one. A grammar
 * method starts on the first token of its construct and leaves the token after it current. The
 * flags passed down decide which constructs are allowed, and errors leave by exception while
 * TExpTree locals still own the unfinished subtrees.
 */
#include "engine/expressions/exp_parser.h"

#include <array>

#include "engine/services/engine_exception.h"
#include "engine/services/sql_callbacks.h"
#include "engine/services/text_routines.h"
#include "engine/services/value_texts.h"
#include "platform/os/system.h"

namespace ldb {

namespace {

// Counts 1 January of year 1 as day 1. LocalNow adds it to DayNumberFromCivil's result, so the
// constants for the current date carry day numbers of that larger scale.
constexpr std::int32_t kDayNumberOf18991230 = 693594;

// Digits are absent here, which lets NextToken tell a symbol from a number by the first byte
// alone. Bytes 128 to 254 count as letters; 255 does not.
constexpr bool IsStartChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// The extra characters count from the second position on: "A$1" is one symbol, while "$A" gives a
// token '$' followed by the symbol A.
constexpr bool IsSymbolChar(unsigned char c) {
  return IsStartChar(c) || IsDigit(c) || c == '!' || c == '$' || c == '@';
}
// IsSymbolChar by table, for the scan of a symbol's characters.
constexpr auto kSymbolChars = [] {
  // Has an entry for each byte value, so a lookup needs no range check, provided the index is cast
  // to unsigned char first; a plain char may be negative.
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = IsSymbolChar(static_cast<unsigned char>(c));
  return table;
}();

// The system clock in local time, as day number and milliseconds of the day.
void LocalNow(std::int32_t& dayNumber, std::int32_t& milliseconds) {
  const plat::LocalDateTime now = plat::LocalNow();
  dayNumber = DayNumberFromCivil(now.year, now.month, now.day) + kDayNumberOf18991230;
  // For example 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004. The last
  // millisecond of a day, 86399999, is far inside the 32-bit range.
  milliseconds = ((now.hour * 60 + now.minute) * 60 + now.second) * 1000 + now.millisecond;
}

// The words that are constants wherever they stand.
constexpr TKeyword kConstantWords[] = {"TRUE", "FALSE", "NULL", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP"};

// Constants and the functions whose names are reserved; other function
// names are functions only before '('. `key` is the word's keyword form.
bool IsReservedWord(std::string_view word, const TKeyword& key) {
  // Compares keyword forms, in which ASCII letters are already upper case, so "true" and "TRUE"
  // both match.
  for (const TKeyword& constant : kConstantWords)
    if (key == constant) return true;
  const TFunctionDescriptor* function = FunctionByName(word);
  return function != nullptr && function->Reserved;
}

// The SQL data type words.
struct TTypeWord {
  template <std::size_t N>
  consteval TTypeWord(const char (&name)[N], std::uint8_t type, std::uint8_t subType, char arguments)
      : key(name), type(type), subType(subType), arguments(arguments) {
    // Copies the terminating zero as well. "LONGVARBINARY" needs 13 + 1 = 14 bytes and fills the
    // array; a longer word would fail to compile, since the constructor runs at compile time.
    for (std::size_t i = 0; i < N; ++i) word[i] = name[i];
  }
  char word[14] = {};  // held, not pointed to: no relocation at start-up
  TKeyword key;
  std::uint8_t type;
  std::uint8_t subType;
  char arguments;  // 'n' none, 'o' optional pair, 'r' required length, 'b' BLOB pair
};
// Synonyms end up with the same type and subtype, so the tree does not show whether INT or INTEGER
// was written. AUTOINC and MONEY differ from INTEGER and FLOAT in the subtype, and in MONEY's case
// also in taking no arguments.
constexpr TTypeWord kTypeWords[] = {
    {"SMALLINT", kFieldSmallint, 0, 'n'},   {"WORD", kFieldWord, 0, 'n'},
    {"INTEGER", kFieldInteger, 0, 'n'},     {"INT", kFieldInteger, 0, 'n'},
    {"LARGEINT", kFieldLargeint, 0, 'n'},   {"AUTOINC", kFieldInteger, kSubtypeAutoInc, 'n'},
    {"DECIMAL", kFieldBcd, 0, 'o'},         {"NUMERIC", kFieldBcd, 0, 'o'},
    {"FLOAT", kFieldFloat, 0, 'o'},         {"MONEY", kFieldFloat, kSubtypeMoney, 'n'},
    {"CHARACTER", kFieldString, 0, 'r'},    {"CHAR", kFieldString, 0, 'r'},
    {"VARCHAR", kFieldString, 0, 'r'},      {"BYTES", kFieldBytes, 0, 'r'},
    {"VARBYTES", kFieldBytes, 0, 'r'},      {"BINARY", kFieldBytes, 0, 'r'},
    {"VARBINARY", kFieldBytes, 0, 'r'},     {"DATE", kFieldDate, 0, 'n'},
    {"TIME", kFieldTime, 0, 'n'},           {"TIMESTAMP", kFieldTimestamp, 0, 'n'},
    {"BOOLEAN", kFieldBoolean, 0, 'n'},     {"BOOL", kFieldBoolean, 0, 'n'},
    {"BIT", kFieldBoolean, 0, 'n'},         {"BLOB", kFieldBlob, kSubtypeBinary, 'b'},
    {"LONGVARBINARY", kFieldBlob, kSubtypeBinary, 'n'}, {"LONGVARCHAR", kFieldBlob, kSubtypeMemo, 'n'},
    {"MEMO", kFieldBlob, kSubtypeMemo, 'n'}, {"GRAPHIC", kFieldBlob, kSubtypeGraphic, 'n'},
};

}  // namespace

// ---- Keywords --------------------------------------------------------------------

TKeyword TKeyword::OfSymbol(std::string_view symbol) {
  // Packs the symbol eight characters to a 64-bit word, the first character in the lowest byte,
  // and upper-cases it there. Keyword tests then compare a few integers instead of strings.
  TKeyword key;
  const std::size_t length = symbol.size();
  // A symbol longer than any keyword gives the empty key. Cutting it to length instead would let a
  // long column name match a keyword that it merely begins with.
  if (length > kMaxKeywordLength) return key;
  for (std::size_t i = 0; i < length; ++i)
    key.Words[i / 8] |= std::uint64_t(static_cast<unsigned char>(symbol[i])) << (8 * (i % 8));
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  for (std::size_t w = 0; w * 8 < length; ++w) {
    // Eight bytes at once: those from 'a' to 'z' lose 0x20. The low seven
    // bits plus 0x1F reach 0x80 from 'a' on, plus 0x05 from past 'z' on;
    // neither sum carries into the next byte, and bytes from 0x80 up stay.
    const std::uint64_t word = key.Words[w];
    const std::uint64_t low = word & (0x7F * kOnes);
    const std::uint64_t lower = (low + 0x1F * kOnes) & ~(low + 0x05 * kOnes) & ~word & (0x80 * kOnes);
    // Each lower-case byte has 0x80 set in lower, and shifting by two turns that into 0x20, the
    // distance between the cases. No byte borrows from its neighbour because each one reduced is
    // at least 0x61. "or" is 0x726F, lower is 0x8080, and 0x726F - 0x2020 = 0x524F, which is "OR".
    key.Words[w] = word - (lower >> 2);
  }
  key.Length = static_cast<std::uint8_t>(length);
  return key;
}

// ---- Errors ----------------------------------------------------------------------

void TExpressionParser::RaiseErrorText(const std::string& message) const {
  // The cut at 255 bytes drops the end of a long message, which is where the callers put the
  // context.
  RaiseEngineError(ErrorCode, {}, {}, DatabaseName, TableName, {}, {}, message.substr(0, 255));
}

// For messages that do not mention the context yet. Callers that write "found in" themselves go to
// RaiseErrorText, or the context would appear twice.
void TExpressionParser::RaiseError(const std::string& message) const {
  RaiseErrorText(message + " in " + ContextText);
}

// messageStart has to end with an opening quote, since the current token's text and the closing
// quote are appended here. At the end of the text the quotes enclose nothing.
void TExpressionParser::FailExpecting(std::string_view messageStart) const {
  RaiseError(std::string(messageStart) + TokenText() + "'");
}

// Construction counts as the first step. ParseExpression, ParseAnd, ParseAdditive,
// ParseMultiplicative and ParsePrimary each hold a guard, so one pair of parentheses costs five
// steps of the limit, not one: three nested pairs cost fifteen.
TExpressionParser::TDepthGuard::TDepthGuard(TExpressionParser& parser) : parser_(parser) { Step(); }

// Each nesting level and each operator of a left-associative chain adds one
// level to the tree, so both count against the depth limit.
void TExpressionParser::TDepthGuard::Step() {
  ++parser_.depth_;
  ++added_;
  // The step is taken back before raising because the constructor calls Step too: when a
  // constructor throws, its destructor does not run, and depth_ would stay one too high.
  if (parser_.depth_ > kMaxExpressionDepth) {
    --parser_.depth_;
    --added_;
    parser_.RaiseError("Expression nested too deeply");
  }
}

// ---- Lexical layer -------------------------------------------------------------

void TExpressionParser::Reset() {
  // Returns at once when no text is loaded, so repeated calls cost nothing. That is also why
  // SetText cannot rely on it to set the members.
  if (!loaded_) return;
  text_.clear();
  loaded_ = false;
  position_ = tokenStart_ = tokenEnd_ = previousEnd_ = 0;
  kind_ = tkEnd;
  symbolKey_ = {};
  captureStart_ = -1;
  lonePrimary_.reset();
}

// The text must not be a view into this parser's own text_, which Reset clears before the copy is
// made. Afterwards kind_ is tkEnd as a placeholder until the first NextToken.
void TExpressionParser::SetText(std::string_view text) {
  Reset();
  // The text ends at its first zero byte, as a zero-terminated copy would.
  text_.assign(text.substr(0, text.find('\0')));
  loaded_ = true;
  // Set here again because Reset leaves these members alone when nothing was loaded before.
  position_ = tokenStart_ = tokenEnd_ = 0;
  kind_ = tkEnd;
  symbolKey_ = {};
  captureStart_ = -1;
  previousEnd_ = 0;
  depth_ = 0;
  lonePrimary_.reset();
}

// Looks ahead without moving the parser, so ParseLoneColumn can use it to peek. Every byte up to
// 32 is a blank, control characters included. The result is npos for an unclosed comment and
// otherwise the next position that matters, which may be the end of the text.
std::size_t TExpressionParser::PastBlanksAndComments(std::size_t position) const {
  for (;;) {
    while (position < text_.size() && static_cast<unsigned char>(text_[position]) <= 32) ++position;
    if (At(position) != '/' || At(position + 1) != '*') return position;
    const std::size_t end = text_.find("*/", position + 2);
    if (end == std::string::npos) return std::string::npos;
    position = end + 2;
  }
}

void TExpressionParser::SkipBlanksAndComments() {
  const std::size_t next = PastBlanksAndComments(position_);
  if (next == std::string::npos) {
    position_ = text_.size();
    RaiseError("Missing ending comment slash and asterisk");
  }
  position_ = next;
}

// Starts on the opening delimiter and leaves both delimiters inside the token; TokenText takes
// them off. For "'it''s'" at position 0 tokenEnd_ becomes 7, and TokenText cuts the five
// characters "it''s" before undoubling the quote.
void TExpressionParser::ScanQuoted(char quote, std::uint8_t kind, const char* message) {
  std::size_t p = position_ + 1;
  while (p < text_.size()) {
    if (text_[p] == quote) {
      // A doubled quote is content and is stepped over as a pair. Bracketed names have no such
      // form: their first ']' ends them.
      if (quote != ']' && At(p + 1) == quote) {
        p += 2;
        continue;
      }
      position_ = tokenEnd_ = p + 1;
      kind_ = kind;
      return;
    }
    ++p;
  }
  // Unterminated: the token ends on the last character of the text.
  position_ = tokenEnd_ = text_.empty() ? 0 : text_.size() - 1;
  // Has to be set before the message is built, because TokenText chooses by kind_ whether to cut
  // between the delimiters.
  kind_ = kind;
  RaiseErrorText(std::string(message) + TokenText() + "'" + " in " + ContextText);
}

// Finds where a number ends and whether it is an integer or a float, without checking that it is
// well formed. "1.2.3" comes out as a single tkFloat token, and ParseNumber decides about its
// validity.
void TExpressionParser::ScanNumber() {
  std::size_t p = position_;
  kind_ = tkInteger;
  if (text_[p] == '.') {
    kind_ = tkFloat;
    ++p;
    for (;; ++p) {
      const char c = At(p);
      if (IsDigit(c) || c == 'E' || c == 'e') continue;
      // A sign belongs to the number only directly after the exponent letter: in "1E+5-2" the '+'
      // is taken and the '-' ends the token, leaving "1E+5".
      if ((c == '+' || c == '-') && (text_[p - 1] == 'E' || text_[p - 1] == 'e')) continue;
      break;
    }
  } else {
    while (IsDigit(At(p))) ++p;
    for (;; ++p) {
      const char c = At(p);
      if (IsDigit(c) || c == '.' || c == 'E' || c == 'e' ||
          ((c == '+' || c == '-') && (text_[p - 1] == 'E' || text_[p - 1] == 'e'))) {
        kind_ = tkFloat;
        continue;
      }
      break;
    }
  }
  position_ = p;
}

std::uint8_t TExpressionParser::NextToken() {
  // Taken before blanks are skipped, so it marks the exact end of the token being left, without
  // the blanks or comments behind it. CapturedText depends on that.
  previousEnd_ = position_;
  SkipBlanksAndComments();
  tokenStart_ = position_;
  const unsigned char c = static_cast<unsigned char>(At(position_));
  // SetText cut the text at its first zero byte, so a zero here means the end. position_ does not
  // move, and further calls keep giving tkEnd.
  if (c == 0) {
    kind_ = tkEnd;
  } else if (IsStartChar(c)) {
    std::size_t p = position_ + 1;
    while (p < text_.size() && kSymbolChars[static_cast<unsigned char>(text_[p])]) ++p;
    // The keyword form, made once here for the many tests of the token.
    symbolKey_ = TKeyword::OfSymbol(std::string_view(text_).substr(position_, p - position_));
    position_ = p;
    kind_ = tkSymbol;
  } else if (c == '#') {
    std::size_t p = position_ + 1;
    while (IsDigit(At(p))) ++p;
    position_ = p;
    kind_ = tkCharConstant;
  } else if (c == '\'') {
    ScanQuoted('\'', tkSingleQuoted, "Missing single quote after '");
  } else if (c == '"') {
    ScanQuoted('"', tkDoubleQuoted, "Missing double quote after '");
  } else if (c == '[') {
    ScanQuoted(']', tkBracketName, "Missing right bracket after '");
  } else if (IsDigit(c) || (c == '.' && IsDigit(At(position_ + 1)))) {
    ScanNumber();
  } else {
    // Any other character is a token whose kind is its own code, which is why the grammar compares
    // kind_ with '(' or ','. The named tk kinds must stay apart from these codes. Operators such
    // as "<=" and "||" arrive as two tokens and are joined by the grammar.
    ++position_;
    kind_ = c;
  }
  return kind_;
}

// Describes the current token only, as it works from the positions NextToken overwrites. Grammar
// methods therefore copy the text before they advance.
std::string TExpressionParser::TokenText() const {
  if (kind_ == tkBracketName || kind_ == tkSingleQuoted || kind_ == tkDoubleQuoted) {
    // Between the delimiters; an unterminated token leaves tokenEnd_ on the
    // text's last character, which can lie before the first one inside.
    const std::int64_t first = static_cast<std::int64_t>(tokenStart_) + 1;
    const std::int64_t length = static_cast<std::int64_t>(tokenEnd_) - 1 - first;
    if (length <= 0 || first > static_cast<std::int64_t>(text_.size())) return {};
    const std::string_view inside = std::string_view(text_).substr(first, length);
    const char quote = kind_ == tkSingleQuoted ? '\'' : kind_ == tkDoubleQuoted ? '"' : '[';
    return UndoubleQuotes(quote, inside);
  }
  if (kind_ == tkEnd) return {};
  return text_.substr(tokenStart_, position_ - tokenStart_);
}

// Returns the text from captureStart_ up to the end of the token before the current one. With "A +
// B )" captured from 0 and ')' current, previousEnd_ is 5 and the result is "A + B". It is empty
// when no capture is running, which -1 marks.
std::string TExpressionParser::CapturedText() const {
  if (captureStart_ < 0 || static_cast<std::size_t>(captureStart_) > previousEnd_) return {};
  return StripLineBreaks(std::string_view(text_).substr(captureStart_, previousEnd_ - captureStart_));
}

// ---- Grammar -------------------------------------------------------------------

TExpTree TExpressionParser::NewNode(std::uint8_t tokenClass, std::uint8_t code, std::string text) {
  TExpTree node(NewExpToken());
  node->TokenClass = tokenClass;
  node->Code = code;
  node->Text = std::move(text);
  return node;
}

// Joins two operands under one operator and takes both over. Neither may be empty, since their
// Parent links are set without a test.
TExpTree TExpressionParser::BinaryNode(std::uint8_t code, std::string text, TExpTree left, TExpTree right) {
  TExpTree node = NewNode(tcBinary, code, std::move(text));
  // The range test relies on the codes from opGreater to opLessEqual being consecutive and
  // belonging to comparisons alone.
  if (code == opEqual || code == opNotEqual || (code >= opGreater && code <= opLessEqual) || code == opAnd ||
      code == opOr) {
    node->DataType = kFieldBoolean;
    node->Size = 2;
  } else if (left) {
    // Arithmetic takes the left operand's type for now: "1 + 2.5" is marked integer at this point,
    // and "2.5 + 1" float.
    node->DataType = left->DataType;
  }
  // The links between nodes are plain pointers, so the children are released into the node, which
  // is then responsible for them.
  node->Left = left.release();
  node->Right = right.release();
  node->Left->Parent = node.get();
  node->Right->Parent = node.get();
  return node;
}

void TExpressionParser::AddArgument(TExpToken& node, TExpTree argument) {
  // Set while the handle still holds the argument; after release it is empty.
  argument->Parent = &node;
  node.Arguments.push_back(argument.release());
}

// OR binds loosest, so "A OR B AND C" becomes A OR (B AND C). The loop makes chains lean left: "A
// OR B OR C" is (A OR B) OR C, and each turn puts one more level on top of the tree, hence the
// extra guard step.
TExpTree TExpressionParser::ParseExpression(std::uint8_t flags) {
  TDepthGuard guard(*this);
  TExpTree left = ParseAnd(flags);
  while (IsKeyword("OR")) {
    guard.Step();
    std::string text = TokenText();
    NextToken();
    TExpTree right = ParseAnd(flags);
    left = BinaryNode(opOr, std::move(text), std::move(left), std::move(right));
  }
  return left;
}

TExpTree TExpressionParser::ParseAnd(std::uint8_t flags) {
  TDepthGuard guard(*this);
  TExpTree left = ParseNot(flags);
  while (IsKeyword("AND")) {
    guard.Step();
    std::string text = TokenText();
    NextToken();
    TExpTree right = ParseNot(flags);
    left = BinaryNode(opAnd, std::move(text), std::move(left), std::move(right));
  }
  return left;
}

// The operand is a whole comparison, so "NOT A = 1" negates A = 1 rather than A, while "NOT A AND
// B" is (NOT A) AND B.
TExpTree TExpressionParser::ParseNot(std::uint8_t flags) {
  if (!IsKeyword("NOT")) return ParseComparison(flags);
  TExpTree node = NewNode(tcUnary, opNot, TokenText());
  node->DataType = kFieldBoolean;
  node->Size = 2;
  NextToken();
  TExpTree operand = ParseComparison(flags);
  operand->Parent = node.get();
  node->Left = operand.release();
  return node;
}

TExpTree TExpressionParser::ParseComparison(std::uint8_t flags) {
  TExpTree left = ParseAdditive(flags);
  std::uint8_t code = 0;
  // NOT is in the set because it can follow the left operand, as in "A NOT LIKE B". A NOT in front
  // of an operand was already taken by ParseNot.
  const bool predicate =
      IsKeyword("NOT") || IsKeyword("LIKE") || IsKeyword("BETWEEN") || IsKeyword("IN") || IsKeyword("IS");
  if (kind_ != '=' && kind_ != '<' && kind_ != '>' && !predicate) return left;
  std::string text = TokenText();
  if (IsTokenKind('=')) {
    code = opEqual;
    NextToken();
  } else if (IsTokenKind('<')) {
    // The second character is a token of its own, so "< =" with a blank works like "<=". Either
    // way the node's text becomes "< =".
    NextToken();
    code = opLess;
    if (IsTokenKind('>') || IsTokenKind('=')) {
      code = IsTokenKind('>') ? opNotEqual : opLessEqual;
      text += " " + TokenText();
      NextToken();
    }
  } else if (IsTokenKind('>')) {
    NextToken();
    code = opGreater;
    if (IsTokenKind('=')) {
      code = opGreaterEqual;
      text += " " + TokenText();
      NextToken();
    }
  } else {
    if (!(flags & pfExtended)) RaiseError("Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed");
    const bool negated = IsKeyword("NOT");
    if (negated) NextToken();
    // When negated, text holds the word NOT as written, and the current token is already the word
    // after it.
    return ParsePredicate(std::move(left), flags, negated, text);
  }
  TExpTree right = ParseAdditive(flags);
  return BinaryNode(code, std::move(text), std::move(left), std::move(right));
}

// Called with the token after '(' current and the tested value already stored as argument 0. "A IN
// (1, 2)" ends with the three arguments A, 1 and 2. An empty list raises, because ParsePrimary
// finds ')' where it needs an operand.
TExpTree TExpressionParser::ParseInList(TExpTree node, std::uint8_t flags, bool negated) {
  const std::string word = negated ? "NOT IN" : "IN";
  if (IsKeyword("SELECT")) {
    if (!(flags & pfSubSelects) || OwnerObject == nullptr) RaiseError("Sub-select queries are not allowed");
    node->Code = negated ? prNotInSelect : prInSelect;
    TExpTree subSelect = NewNode(tcSubSelect, 0, TokenText());
    IDataQuery& query = OwnerObject->CreateQuery();
    subSelect->Query = &query;
    AddArgument(*node, std::move(subSelect));
    query.SetLiveResultRequested(true);
    // The sub-query reads on with this same parser, starting at SELECT, and has to stop with the
    // closing parenthesis as the current token.
    query.ParseSubQuery(*this);
    if (!IsTokenKind(')')) FailExpecting("Expected right parentheses for " + word + " operator, instead found '");
    NextToken();
    return node;
  }
  node->Code = negated ? prNotIn : prIn;
  AddArgument(*node, ParseAdditive(flags));
  while (IsTokenKind(',')) {
    NextToken();
    AddArgument(*node, ParseAdditive(flags));
  }
  if (!IsTokenKind(')')) FailExpecting("Expected right parentheses after " + word + " operator, instead found '");
  NextToken();
  return node;
}

// Argument 0 of a predicate node is the tested value, and what follows the operator comes after
// it. IS NULL makes no predicate node: it turns into opEqual or opNotEqual against a NULL
// constant, told apart from a typed "=" by the text "IS NULL".
TExpTree TExpressionParser::ParsePredicate(TExpTree left, std::uint8_t flags, bool negated,
                                           const std::string& notText) {
  if (IsKeyword("IS") && !negated) {
    std::string text = TokenText();
    NextToken();
    std::uint8_t code = opEqual;
    if (IsKeyword("NOT")) {
      text += " " + TokenText();
      NextToken();
      code = opNotEqual;
    }
    if (!IsKeyword("NULL")) RaiseErrorText("Unknown or unexpected symbol '" + TokenText() + "'" + " found in " + ContextText);
    text += " " + TokenText();
    TExpTree nullConstant = NewNode(tcConstant, 0, "NULL");
    nullConstant->IsNull = true;
    NextToken();
    return BinaryNode(code, std::move(text), std::move(left), std::move(nullConstant));
  }
  const std::string prefix = negated ? notText + " " : std::string();
  TExpTree node = NewNode(tcPredicate, 0, prefix + TokenText());
  node->DataType = kFieldBoolean;
  node->Size = 2;
  AddArgument(*node, std::move(left));
  if (IsKeyword("BETWEEN")) {
    node->Code = negated ? prNotBetween : prBetween;
    NextToken();
    // Bounds are read below the level of AND, so the first AND stays unread for the test that
    // follows. In "A BETWEEN 1 AND 5 AND B" the second AND then goes back to ParseAnd.
    AddArgument(*node, ParseAdditive(flags));
    Require(IsKeyword("AND"), negated ? "Expected AND operator in NOT BETWEEN operator, instead found '"
                                      : "Expected AND operator in BETWEEN operator, instead found '");
    NextToken();
    AddArgument(*node, ParseAdditive(flags));
    return node;
  }
  if (IsKeyword("LIKE")) {
    node->Code = negated ? prNotLike : prLike;
    NextToken();
    AddArgument(*node, ParseAdditive(flags));
    return node;
  }
  if (IsKeyword("IN")) {
    NextToken();
    Require(IsTokenKind('('), negated ? "Expected left parentheses for NOT IN operator, instead found '"
                                      : "Expected left parentheses for IN operator, instead found '");
    NextToken();
    return ParseInList(std::move(node), flags, negated);
  }
  // Reached when NOT follows an operand but none of BETWEEN, LIKE or IN comes next, "A NOT IS
  // NULL" included.
  RaiseError("Unknown or unexpected symbol '" + TokenText() + "'");
}

TExpTree TExpressionParser::ParseAdditive(std::uint8_t flags) {
  TDepthGuard guard(*this);
  TExpTree left = ParseMultiplicative(flags);
  for (;;) {
    if (kind_ != '+' && kind_ != '-' && kind_ != '|') return left;
    std::uint8_t code;
    std::string text = TokenText();
    if (IsTokenKind('+')) {
      code = opAdd;
      NextToken();
    } else if (IsTokenKind('-')) {
      code = opSubtract;
      NextToken();
    } else if (IsTokenKind('|')) {
      NextToken();
      // Concatenation shares opAdd with addition; the node's text "||" keeps the two apart.
      Require(IsTokenKind('|'),
              "Second concatenation symbol '|' expected after first concatentation symbol, instead found '");
      text = "||";
      code = opAdd;
      NextToken();
    } else {
      return left;
    }
    guard.Step();
    TExpTree right = ParseMultiplicative(flags);
    left = BinaryNode(code, std::move(text), std::move(left), std::move(right));
  }
}

// Leans left like the levels above: "8 / 4 / 2" is (8 / 4) / 2, while "A - B * C" hands the
// finished product to ParseAdditive as its right operand.
TExpTree TExpressionParser::ParseMultiplicative(std::uint8_t flags) {
  TDepthGuard guard(*this);
  TExpTree left = ParseUnary(flags);
  while (IsTokenKind('*') || IsTokenKind('/')) {
    guard.Step();
    const std::uint8_t code = IsTokenKind('*') ? opMultiply : opDivide;
    std::string text = TokenText();
    NextToken();
    TExpTree right = ParseUnary(flags);
    left = BinaryNode(code, std::move(text), std::move(left), std::move(right));
  }
  return left;
}

// A sign covers one primary, so "-A * B" is (-A) * B. A second sign directly after the first
// raises in ParsePrimary. Number tokens carry no leading sign, so "-5" is opNegate over the
// constant 5.
TExpTree TExpressionParser::ParseUnary(std::uint8_t flags) {
  if (!IsTokenKind('+') && !IsTokenKind('-')) return ParsePrimary(flags);
  TExpTree node = NewNode(tcUnary, IsTokenKind('-') ? opNegate : opPlusSign, TokenText());
  NextToken();
  TExpTree operand = ParsePrimary(flags);
  node->DataType = operand->DataType;
  operand->Parent = node.get();
  node->Left = operand.release();
  return node;
}

// ---- Primaries -----------------------------------------------------------------

TExpTree TExpressionParser::ParsePrimary(std::uint8_t flags) {
  TDepthGuard guard(*this);
  if (lonePrimary_) {
    // Taken at the token it was read from, else dropped.
    TExpTree lone = std::move(lonePrimary_);
    // The column set aside by ParseLoneColumn is valid only at the token it was read from.
    // Restoring the state after it skips tokens that were already read; at another token the
    // column is dropped and parsing goes on as usual.
    if (kind_ == tkSymbol && tokenStart_ == loneStart_) {
      SetTokenState(loneAfter_);
      return lone;
    }
  }
  switch (kind_) {
    case tkSymbol:
      // Only a bare symbol can be a reserved word, so "[TRUE]" in brackets is still a column name.
      if (IsReservedWord(SymbolText(), symbolKey_)) return ParseReservedWord(flags);
      return ParseColumnOrConstant(flags);
    case tkBracketName:
    case tkSingleQuoted:
    case tkDoubleQuoted:
      return ParseColumnOrConstant(flags);
    case tkCharConstant:
      return ParseCharConstant();
    case tkInteger:
    case tkFloat:
      return ParseNumber();
    case '(': {
      NextToken();
      // Parentheses leave no node of their own; the grouping survives in the shape of the tree.
      TExpTree inner = ParseExpression(flags);
      Require(IsTokenKind(')'), "Right parentheses expected, instead found '");
      NextToken();
      return inner;
    }
    case '*': {
      // Reached only where an operand is expected. A '*' after an operand was consumed as
      // multiplication by ParseMultiplicative.
      if (!(flags & pfAllColumns)) RaiseError("* (all columns) symbol is not allowed");
      TExpTree node = NewNode(tcColumn, 0, "*");
      node->Name = "*";
      NextToken();
      return node;
    }
    case '?': {
      if (!(flags & pfParameters)) RaiseError("Parameters are not allowed");
      TExpTree node = NewNode(tcConstant, 0, "?");
      node->IsParameter = true;
      // The statement lists its parameters in the order of the text; a parse
      // error makes the statement discard the list with the tree.
      if (OwnerObject != nullptr) OwnerObject->AddParameter(*node);
      NextToken();
      return node;
    }
    default:
      RaiseErrorText("Unknown or unexpected symbol '" + TokenText() + "'" + " found in " + ContextText);
  }
}

// One token of lookahead settles the meaning. A '.' makes any name a table qualifier, even a
// quoted one; a '(' makes a bare symbol a function call; otherwise symbols and bracketed names are
// columns and quoted texts are string constants.
TExpTree TExpressionParser::ParseColumnOrConstant(std::uint8_t flags) {
  const std::uint8_t kind = kind_;
  std::string text = TokenText();
  NextToken();
  if (IsTokenKind('.')) return ParseQualified(text, flags);
  if (kind == tkSymbol && IsTokenKind('(')) {
    // A function whose name is not reserved: its name stays free for columns.
    if (const TFunctionDescriptor* function = FunctionByName(text)) return ParseScalarFunction(flags, *function, text);
    RaiseErrorText("Unknown or unexpected function '" + text + "'" + " found in " + ContextText);
  }
  if (kind == tkSymbol || kind == tkBracketName) {
    TExpTree node = NewNode(tcColumn, 0, text);
    // Name is cut to the limit while the node's Text keeps the full spelling.
    node->Name = text.substr(0, kMaxTokenNameLength);
    return node;
  }
  TExpTree node = NewNode(tcConstant, 0, text);
  node->DataType = kFieldString;
  node->SetText(text);
  // A quoted text with nothing between its delimiters becomes a NULL constant, not a zero-length
  // string.
  node->IsNull = text.empty();
  return node;
}

// Shortcut for an expression that is a single column: it returns the node without the descent. If
// an operator follows, the result is empty, the parser is back at the starting token and the
// column waits in lonePrimary_, so the caller goes on with ParseExpression. An empty result
// without a waiting column means the shortcut did not apply.
TExpTree TExpressionParser::ParseLoneColumn(std::uint8_t flags) {
  lonePrimary_.reset();
  // NOT begins a negation; reserved words are functions or constants.
  if (kind_ != tkSymbol || depth_ != 0 || IsKeyword("NOT") || IsReservedWord(SymbolText(), symbolKey_)) return {};
  // A name before '(' calls a function: the ordinary road parses it (once,
  // so that its parameters are listed once).
  const std::size_t next = PastBlanksAndComments(position_);
  // An unclosed comment also takes the ordinary road, where NextToken raises the error.
  if (next == std::string::npos || At(next) == '(') return {};
  const TTokenState start = TokenState();
  TExpTree node = ParseColumnOrConstant(flags);
  // What the descent would go on with after its primary.
  switch (kind_) {
    // These cases and the words below have to cover each operator the grammar accepts after a
    // primary. One added to the grammar but not here would end the expression after its first
    // column.
    case '*': case '/': case '+': case '-': case '|': case '=': case '<': case '>': break;
    case tkSymbol:
      if (IsKeyword("AND") || IsKeyword("OR") || IsKeyword("NOT") || IsKeyword("LIKE") || IsKeyword("BETWEEN") ||
          IsKeyword("IN") || IsKeyword("IS"))
        break;
      return node;
    default: return node;
  }
  // The descent reads the expression from its start; its first primary,
  // at this same token, takes the column read here.
  lonePrimary_ = std::move(node);
  loneAfter_ = TokenState();
  loneStart_ = start.TokenStart;
  SetTokenState(start);
  return {};
}

// The members here describe the current token as a set and have to be saved and restored together.
// The capture start and the depth are not part of it, so rewinding leaves them alone.
TExpressionParser::TTokenState TExpressionParser::TokenState() const {
  return {position_, tokenStart_, tokenEnd_, previousEnd_, kind_, symbolKey_};
}

void TExpressionParser::SetTokenState(const TTokenState& state) {
  position_ = state.Position;
  tokenStart_ = state.TokenStart;
  tokenEnd_ = state.TokenEnd;
  previousEnd_ = state.PreviousEnd;
  kind_ = state.Kind;
  symbolKey_ = state.SymbolKey;
}

// Called with '.' current. For "T.A" the node's Text is "T.A" and its Name is "A", with the table
// kept in TableName.
TExpTree TExpressionParser::ParseQualified(const std::string& qualifier, std::uint8_t flags) {
  NextToken();
  if (!IsNameToken() && !IsTokenKind('*'))
    RaiseError("Symbol or string expression expected after table correlation name separator '.', instead found '" +
               TokenText() + "'");
  if (IsTokenKind('*') && !(flags & pfAllColumns)) RaiseError("* (all columns) symbol is not allowed");
  std::string name = TokenText();
  TExpTree node = NewNode(tcColumn, 0, qualifier + "." + name);
  if (name.size() > kMaxTokenNameLength) name.resize(kMaxTokenNameLength);
  node->Name = std::move(name);
  // No longer than the qualifier's first kMaxTokenNameLength characters.
  node->TableName = ExtractTableName(std::string_view(qualifier).substr(0, kMaxTokenNameLength), ".DAT");
  NextToken();
  return node;
}

TExpTree TExpressionParser::ParseCharConstant() {
  const std::string digits = TokenText().substr(1);
  NextToken();
  int value = digits.empty() ? -1 : 0;
  for (char digit : digits) {
    value = value * 10 + (digit - '0');
    // Stopping here also keeps a long run of digits from overflowing int: "#256" goes 2, 25, 256
    // and is refused below. A '#' without digits starts at -1 and is refused by the same test.
    if (value > 255) break;  // leading zeros count for nothing, long runs stop here
  }
  if (value < 0 || value > 255) RaiseError("Character constants (#) must be within the range of 0 to 255");
  TExpTree node = NewNode(tcConstant, 0, digits);
  node->DataType = kFieldString;
  node->Size = 2;
  node->Value()[0] = static_cast<std::uint8_t>(value);
  // The constant is one character and a terminating zero, hence Size 2. "#65" stores the byte 65,
  // the letter A in ASCII.
  node->Value()[1] = 0;
  return node;
}

TExpTree TExpressionParser::ParseNumber() {
  TExpTree node = NewNode(tcConstant, 0, TokenText());
  const std::string& text = node->Text;
  std::int32_t integer = 0;
  std::int64_t large = 0;
  // Tries the narrowest type first: 2147483647 is an integer, 2147483648 goes on to the 64-bit
  // test. Digits too long for that reach the float test, which does not ask for tkFloat.
  if (kind_ == tkInteger && TryTextToInt(text, integer)) {
    node->DataType = kFieldInteger;
    node->Size = 4;
    node->SetInt32(integer);
  } else if (kind_ == tkInteger && TryTextToInt64(text, large)) {
    node->DataType = kFieldLargeint;
    node->Size = 8;
    node->SetInt64(large);
  } else if (IsValidFloatText(text)) {
    node->DataType = kFieldFloat;
    node->Size = 8;
    node->SetDouble(AnsiTextToFloat(text));
  } else {
    RaiseError("Constant '" + text + "'" + " is not a valid number ");
  }
  NextToken();
  return node;
}

void TExpressionParser::ExpectKeyword(TKeyword word, std::string_view messageStart) {
  Require(IsKeyword(word), messageStart);
  NextToken();
}

void TExpressionParser::ExpectChar(char c, std::string_view messageStart) {
  Require(IsTokenKind(static_cast<std::uint8_t>(c)), messageStart);
  NextToken();
}

TExpTree TExpressionParser::ParseReservedWord(std::uint8_t flags) {
  const std::string text = TokenText();
  const std::string upper = AsciiUpperCase(text);
  const TFunctionDescriptor* function = FunctionByName(upper);
  if (function != nullptr && function->Form == TArgumentForm::aggregate) return ParseAggregate(flags, function->Code);
  if (upper == "TRUE" || upper == "FALSE") {
    TExpTree node = NewNode(tcConstant, 0, text);
    node->DataType = kFieldBoolean;
    node->Size = 2;
    // One word, zero or non-zero, the form EvaluateCondition tests.
    node->SetWord(upper == "TRUE" ? 1 : 0);
    NextToken();
    return node;
  }
  if (upper == "NULL") {
    TExpTree node = NewNode(tcConstant, 0, text);
    // No DataType is set here, since a bare NULL has no type of its own.
    node->IsNull = true;
    NextToken();
    return node;
  }
  if (upper == "CURRENT_DATE" || upper == "CURRENT_TIME" || upper == "CURRENT_TIMESTAMP") {
    TExpTree node = NewNode(tcConstant, 0, text);
    std::int32_t day = 0, milliseconds = 0;
    // The clock is read while parsing, so the value is fixed in the tree and the same for every
    // record evaluated later. Two such words in one text are read separately and may differ by
    // milliseconds.
    LocalNow(day, milliseconds);
    if (upper == "CURRENT_DATE") {
      node->DataType = kFieldDate;
      node->Size = 4;
      node->SetInt32(day);
    } else if (upper == "CURRENT_TIME") {
      node->DataType = kFieldTime;
      node->Size = 4;
      node->SetInt32(milliseconds);
    } else {
      node->DataType = kFieldTimestamp;
      node->Size = 8;
      // Converted to double before multiplying, because the product is about 6e13 for present-day
      // dates and would overflow 32 bits. A double still holds it exactly.
      node->SetDouble(static_cast<double>(day) * kMillisecondsPerDay + milliseconds);
    }
    NextToken();
    // Empty parentheses after the word are accepted and add nothing to the node.
    if (IsTokenKind('(')) {
      NextToken();
      ExpectChar(')', "Right parentheses expected after first " + upper + " function parentheses, instead found '");
    }
    return node;
  }
  if (function == nullptr) RaiseErrorText("Unknown word '" + text + "'" + " found in " + ContextText);
  NextToken();
  // The '(' is only checked, not consumed: ParseScalarFunction expects it as the current token.
  if (!IsTokenKind('(')) FailExpecting("Left parentheses expected after " + upper + " keyword, instead found '");
  return ParseScalarFunction(flags, *function, text);
}

TExpTree TExpressionParser::ParseAggregate(std::uint8_t flags, std::uint8_t code) {
  const std::string name = TokenText();
  if (!(flags & pfAggregates)) RaiseError("Aggregate functions are not allowed");
  TExpTree node = NewNode(tcFunction, code, name);
  NextToken();
  if (!IsTokenKind('('))
    FailExpecting("Left parentheses expected after aggregate function '" + name + "'" + ", instead found '");
  NextToken();
  // The flags go on unchanged, so '*' as the argument also needs pfAllColumns.
  AddArgument(*node, ParseAdditive(flags));
  if (!IsTokenKind(')'))
    FailExpecting("Right parentheses expected after aggregate " + name + " function argument, instead found '");
  NextToken();
  return node;
}

// Called with '(' current. The descriptor's form selects which separators are expected between the
// arguments, which are stored in the order they are written, and the forms that parse through meet
// at the shared test for ')'.
TExpTree TExpressionParser::ParseScalarFunction(std::uint8_t flags, const TFunctionDescriptor& function,
                                                const std::string& nameText) {
  const std::string& upper = function.Name;
  TExpTree node = NewNode(tcFunction, function.Code, nameText);
  node->DataType = function.ParsedType;
  NextToken();
  // The message of a missing ')' is made only when it is missing.
  enum class TClose { one, many, coalesce };
  // Arguments are read below the comparison level, so words such as IN stay unread and can serve
  // as separators: in "x IN y" ParseAdditive stops before IN instead of making a predicate of it.
  auto additive = [&] { AddArgument(*node, ParseAdditive(flags)); };
  auto primary = [&] { AddArgument(*node, ParsePrimary(flags)); };
  auto expectIn = [&] {
    if (!IsKeyword("IN"))
      FailExpecting("IN keyword expected after first " + upper + " function argument, instead found '");
    NextToken();
  };
  TClose close = TClose::many;
  switch (function.Form) {
  case TArgumentForm::one:
    additive();
    close = TClose::one;
    break;
  case TArgumentForm::substring:
    additive();
    ExpectKeyword("FROM", "FROM keyword expected after first SUBSTRING function argument, instead found '");
    additive();
    if (IsKeyword("FOR")) {
      NextToken();
      additive();
    }
    break;
  case TArgumentForm::replace:
    additive();
    ExpectKeyword("WITH", "WITH keyword expected after first REPLACE function argument, instead found '");
    additive();
    ExpectKeyword("IN", "IN keyword expected after second REPLACE function argument, instead found '");
    additive();
    break;
  case TArgumentForm::inText:
    additive();
    expectIn();
    additive();
    break;
  case TArgumentForm::cast:
    additive();
    ExpectKeyword("AS", "AS keyword expected after first CAST function argument, instead found '");
    // Overwrites the node's type with the target type. The value stays argument 0, and a length or
    // precision goes to arguments 1 and 2.
    ParseDataType(*node, flags, false);
    break;
  case TArgumentForm::trim:
    // The keyword picks one of three codes in place of the descriptor's, so it needs no argument
    // of its own.
    if (IsKeyword("LEADING")) node->Code = fnTrimLeading;
    else if (IsKeyword("TRAILING")) node->Code = fnTrimTrailing;
    else if (IsKeyword("BOTH")) node->Code = fnTrimBoth;
    else Require(false, "LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found '");
    NextToken();
    primary();
    ExpectKeyword("FROM", "FROM keyword expected after second TRIM function argument, instead found '");
    additive();
    break;
  case TArgumentForm::extract: {
    // Zero marks "no part found yet" and ends the loop as soon as a code is set. The order of the
    // words must follow the codes counted from fnExtractYear: DAY is at index 3 and gives
    // fnExtractYear + 3.
    node->Code = 0;
    static constexpr TKeyword parts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",   "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND"};
    for (int i = 0; i < 9 && node->Code == 0; ++i)
      if (IsKeyword(parts[i])) node->Code = static_cast<std::uint8_t>(fnExtractYear + i);
    Require(node->Code != 0,
            "YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, "
            "instead found '");
    NextToken();
    ExpectKeyword("FROM", "FROM keyword expected after second EXTRACT function argument, instead found '");
    additive();
    break;
  }
  case TArgumentForm::round:
    additive();
    // The result takes over what is known of its argument's type at this point, in place of the
    // descriptor's ParsedType.
    node->DataType = node->Arguments[0]->DataType;
    node->Size = node->Arguments[0]->Size;
    node->Scale = node->Arguments[0]->Scale;
    if (IsKeyword("TO")) {
      NextToken();
      primary();
    }
    break;
  case TArgumentForm::ifThenElse:
    // IF allows LIKE, BETWEEN, IN and IS NULL inside its condition even where the caller's flags
    // do not; the two result arguments keep the caller's flags. "IF(A IS NULL THEN 0 ELSE A)" and
    // "IF(A IS NULL, 0, A)" give the same arguments.
    AddArgument(*node, ParseExpression(upper == "IF" ? static_cast<std::uint8_t>(flags | pfExtended) : flags));
    if (!IsKeyword("THEN") && !IsTokenKind(','))
      FailExpecting("THEN keyword or comma expected after first " + upper + " function argument, instead found '");
    NextToken();
    additive();
    if (!IsKeyword("ELSE") && !IsTokenKind(','))
      FailExpecting("ELSE keyword or comma expected after second " + upper + " function argument, instead found '");
    NextToken();
    additive();
    break;
  case TArgumentForm::list:
    additive();
    while (IsTokenKind(',')) {
      NextToken();
      additive();
    }
    if (function.Code == fnCoalesce) close = TClose::coalesce;
    break;
  case TArgumentForm::textInColumn:
    additive();
    expectIn();
    primary();
    close = TClose::one;
    break;
  case TArgumentForm::tableName:
    primary();
    close = TClose::one;
    break;
  case TArgumentForm::aggregate:
    RaiseErrorText("Unknown or unexpected function '" + upper + "'" + " found in " + ContextText);
  }
  if (!IsTokenKind(')')) {
    if (close == TClose::coalesce)
      FailExpecting("Expected right parentheses after COALESCE expression arguments, instead found '");
    FailExpecting("Right parentheses expected after " + upper +
                  (close == TClose::one ? " function argument, instead found '"
                                        : " function arguments, instead found '"));
  }
  NextToken();
  return node;
}

// ---- SQL data types -------------------------------------------------------------

bool TExpressionParser::ParseDataType(TExpToken& target, std::uint8_t flags, bool optional) {
  const TTypeWord* match = nullptr;
  for (const TTypeWord& word : kTypeWords)
    if (IsKeyword(word.key)) {
      match = &word;
      break;
    }
  if (match == nullptr) {
    if (optional) return false;
    RaiseError("SQL data type keyword expected, instead found '" + TokenText() + "'");
  }
  target.DataType = match->type;
  target.SubType = match->subType;
  const std::string word = match->word;
  NextToken();
  auto slot = [&](std::size_t index) {
    // Parsed before the old argument is freed, so an error here leaves target with its former
    // argument intact. Slot 0 is not touched, as CAST keeps its value there.
    TExpTree argument = ParsePrimary(flags);
    argument->Parent = &target;
    TExpToken* old = target.GetArgument(index);
    FreeExpressionTree(old);
    target.SetArgument(index, argument.release());
  };
  switch (match->arguments) {
    case 'o':
      if (!IsTokenKind('(')) break;
      NextToken();
      slot(1);
      // "DECIMAL", "DECIMAL(10)" and "DECIMAL(10, 2)" are all accepted: the 10 goes to argument 1
      // and the 2 to argument 2.
      if (IsTokenKind(')')) {
        NextToken();
        break;
      }
      if (!IsTokenKind(',')) FailExpecting("Comma expected after first " + word + " argument, instead found '");
      NextToken();
      slot(2);
      ExpectChar(')', "Right parentheses expected after " + word + " data type arguments, instead found '");
      break;
    case 'r':
      ExpectChar('(', "Left parentheses expected after " + word + " data type, instead found '");
      slot(1);
      ExpectChar(')', "Right parentheses expected after " + word + " data type arguments, instead found '");
      break;
    case 'b':
      if (!IsTokenKind('(')) break;
      NextToken();
      slot(1);
      // Unlike the optional pair above, both arguments are required once the parenthesis is open.
      ExpectChar(',', "Comma expected after first BLOB argument, instead found '");
      slot(2);
      ExpectChar(')', "Right parentheses expected after BLOB data type arguments, instead found '");
      // With arguments given, the binary subtype taken from the table no longer applies; a bare
      // BLOB keeps it.
      target.SubType = 0;
      break;
    default:
      break;
  }
  return true;
}

}  // namespace ldb

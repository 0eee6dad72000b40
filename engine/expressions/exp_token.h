// Expression tokens: the node, value holder and transfer unit of every
// expression the engine handles, and the process-wide pool they come from.
//
// Ownership: a token owns its value buffer and its argument list, never the
// tokens its links and list refer to. A tree is owned by whoever built it and
// is given back whole with FreeExpressionTree (exp_tree.h); a token must never
// go back to the pool while a tree still links to it. Assign shares argument
// tokens, so a copy made with it must have its argument list emptied or be
// the only owner of those arguments before either tree is freed.
//
// The pool keeps at most 256 idle tokens so that evaluating a filter record by
// record allocates nothing once warm. It lives while the engine is started:
// the engine's globals create and free it. Without a pool, acquiring makes a
// new token and releasing frees it. In front of it every thread keeps a few
// idle tokens of its own (at most 64), taken from and given back to the pool
// in batches, so that a request takes no lock per value; a thread's tokens are
// freed when the thread ends.
//
// Serialised records (remote transport) are read with every item length
// checked against the buffer and the width of the field it fills.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/services/field_types.h"

namespace ldb {

class IDataQuery;
class ISourceTable;
class IExpressionCursor;

// TokenClass values.
enum TTokenClass : std::uint8_t {
  tcNone = 0,
  tcUnary = 1,
  tcBinary = 2,
  tcPartialMatch = 3,
  tcColumn = 4,
  tcConstant = 5,
  tcSubSelect = 6,
  tcFunction = 10,
  tcPredicate = 12,
};

// Operator, function and predicate codes.
enum TExpCode : std::uint8_t {
  opNone = 0,
  opEqual = 3,
  opNotEqual = 4,
  opGreater = 5,
  opLess = 6,
  opGreaterEqual = 7,
  opLessEqual = 8,
  opNot = 9,
  opAnd = 10,
  opOr = 11,
  opNegate = 15,
  opPlusSign = 16,
  opAdd = 17,
  opSubtract = 18,
  opMultiply = 19,
  opDivide = 20,
  fnSum = 23,
  fnRunSum = 24,
  fnCount = 25,
  fnMin = 26,
  fnMax = 27,
  fnAvg = 28,
  prLike = 32,
  prIn = 33,
  prInSelect = 34,
  fnUpper = 36,
  fnLower = 37,
  prBetween = 41,
  prNotBetween = 42,
  prNotLike = 43,
  prNotIn = 44,
  prNotInSelect = 45,
  fnSubstring = 46,
  fnReplace = 47,
  fnPos = 48,
  fnOccurs = 49,
  fnTrimLeading = 50,
  fnTrimTrailing = 51,
  fnTrimBoth = 52,
  fnLength = 53,
  fnCast = 54,
  fnExtractYear = 55,
  fnExtractMonth = 56,
  fnExtractWeek = 57,
  fnExtractDay = 58,
  fnExtractDayOfWeek = 59,
  fnExtractDayOfYear = 60,
  fnExtractHour = 61,
  fnExtractMinute = 62,
  fnExtractSecond = 63,
  fnIf = 64,
  fnCoalesce = 65,
  fnIfNull = 66,
  fnAbs = 67,
  fnRound = 68,
  fnTextSearch = 69,
  fnTextOccurs = 70,
  fnLastAutoInc = 71,
  fnIdentCurrent = 72,
  // A new function's code goes above this line: the last one's plus one.
};

inline constexpr std::int32_t kTokenValueBlock = 256;
// A fresh or cleared token holds 251 bytes of value (a 256-byte buffer).
inline constexpr std::int32_t kTokenDefaultValueSize = 251;
inline constexpr std::size_t kMaxTokenNameLength = 255;

class TExpToken {
 public:
  TExpToken();
  ~TExpToken() = default;
  TExpToken(const TExpToken&) = delete;
  TExpToken& operator=(const TExpToken&) = delete;

  std::int32_t ValueCapacity = 0;
  std::string Text;
  std::uint8_t TokenClass = tcNone;
  std::uint8_t Code = opNone;
  std::uint8_t OptimizeLevel = 0;
  bool IndexDeclined = false;
  std::int32_t EstimatedCount = 0;
  std::int32_t EstimatedCost = 0;
  std::int32_t ChainDepth = 0;
  std::string Name;
  std::uint16_t FieldNumber = 0;
  std::string TableName;
  // The cursor that supplies a column's current value, when its binder sets
  // one (TEXTSEARCH and TEXTOCCURS ask it); not owned.
  IExpressionCursor* Cursor = nullptr;
  // LASTAUTOINC / IDENT_CURRENT: the source table the SQL layer made for the
  // named table; not owned.
  ISourceTable* SourceTable = nullptr;
  // Sub-select: the query that holds it; owned by its statement.
  IDataQuery* Query = nullptr;
  bool IsNull = false;
  bool IsParameter = false;
  std::int32_t PartialLength = 0;
  bool CaseInsensitive = false;
  std::uint8_t DataType = 0;
  std::uint8_t SubType = 0;
  std::int32_t Size = 0;
  std::uint8_t Scale = 0;
  bool FromStringConstant = false;
  std::uint8_t SavedType = 0;
  std::uint8_t SavedSubType = 0;
  std::int32_t SavedSize = 0;
  std::uint8_t SavedScale = 0;
  TExpToken* Parent = nullptr;
  TExpToken* Left = nullptr;
  TExpToken* Right = nullptr;
  TExpToken* Third = nullptr;
  std::vector<TExpToken*> Arguments;
  std::int32_t LeftOffset = 0;
  std::int32_t RightOffset = 0;
  std::int32_t ThirdOffset = 0;
  std::int32_t ArgumentsOffset = 0;
  std::int32_t WritePosition = 0;
  std::int32_t ReadPosition = 0;

  std::uint8_t* Value() { return value_.get(); }
  const std::uint8_t* Value() const { return value_.get(); }
  // The value as a zero-terminated text (strings and memos).
  const char* ValueText() const { return reinterpret_cast<const char*>(value_.get()); }
  char* ValueText() { return reinterpret_cast<char*>(value_.get()); }

  // Grows the buffer to `bytes` rounded up to 256 (new bytes zero, old kept);
  // 0 frees it.
  void SetValueBuffer(std::int32_t bytes);
  void SetValueSize(std::int32_t n);
  void Clear();
  // Copies everything but the offsets, positions and Third; the argument list
  // becomes a copy of the source's list (the argument tokens are shared).
  void Assign(const TExpToken& source);
  // As Assign, with an empty argument list: the form every copy that gets its
  // own arguments afterwards uses, so that nothing is shared by accident.
  void AssignNode(const TExpToken& source);
  // Becomes what Clear followed by AssignNode makes of it, without clearing
  // first: the cheap start of a value token that is used again and again.
  void ResetTo(const TExpToken& source);
  // Takes the source's value (buffer, type, size, scale, NULL flag) by
  // exchanging buffers: the source is left with this token's old buffer.
  void TakeValue(TExpToken& source);
  TExpToken* GetArgument(std::size_t index) const;
  void SetArgument(std::size_t index, TExpToken* token);
  bool SameNode(const TExpToken& other) const;

  // Typed access to the value buffer (unaligned-safe).
  std::int16_t GetInt16() const;
  std::uint16_t GetWord() const;
  std::int32_t GetInt32() const;
  std::int64_t GetInt64() const;
  double GetDouble() const;
  void SetInt16(std::int16_t v);
  void SetWord(std::uint16_t v);
  void SetInt32(std::int32_t v);
  void SetInt64(std::int64_t v);
  void SetDouble(double v);
  // Stores a text with its terminator; Size becomes length + 1.
  void SetText(std::string_view text);

  // Serialised records. Writers append to `buffer`; readers check every
  // length against the buffer and return -1 for a record that does not fit.
  std::int32_t RecordSize(bool legacy) const;
  std::int32_t WriteRecord(std::vector<std::uint8_t>& buffer, std::int32_t position, bool legacy);
  std::int32_t ReadRecord(const std::uint8_t* buffer, std::int32_t length, std::int32_t position);

 private:
  void CopyFields(const TExpToken& source);
  void WriteItem(std::vector<std::uint8_t>& buffer, const void* bytes, std::int32_t length);

  std::unique_ptr<std::uint8_t[]> value_;
};

// The pool of idle tokens.
class TExpTokenStack {
 public:
  static constexpr std::size_t kCapacity = 256;

  TExpTokenStack();
  ~TExpTokenStack();
  TExpTokenStack(const TExpTokenStack&) = delete;
  TExpTokenStack& operator=(const TExpTokenStack&) = delete;

  TExpToken* Acquire();
  // Keeps the token (or frees it when 256 are idle) and clears the variable.
  void Release(TExpToken*& token);
  std::size_t IdleCount();
  // Up to `count` idle tokens, uncleared, appended to `out`, under one lock.
  void TakeIdle(std::vector<TExpToken*>& out, std::size_t count);
  // Keeps what fits among the 256 and frees the rest, under one lock; empties
  // `tokens`.
  void GiveIdle(std::vector<TExpToken*>& tokens);

 private:
  std::mutex lock_;
  std::vector<TExpToken*> idle_;
};

// The process-wide pool, created and freed by the engine's globals.
void CreateExpTokenPool();
void FreeExpTokenPool();
bool ExpTokenPoolExists();
// Idle tokens of the pool and of the calling thread.
std::size_t PooledExpTokenCount();

TExpToken* NewExpToken();
void ReleaseExpToken(TExpToken*& token);

// One token owned by a scope: returned to the pool when the scope ends.
struct TExpTokenReleaser {
  void operator()(TExpToken* token) const { ReleaseExpToken(token); }
};
using TExpTokenPtr = std::unique_ptr<TExpToken, TExpTokenReleaser>;
inline TExpTokenPtr MakeExpToken() { return TExpTokenPtr(NewExpToken()); }

}  // namespace ldb

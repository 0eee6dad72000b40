/*
 * Implements the expression token, its value buffer and record form, and the two-level store that
 * idle tokens are reused from. SetValueBuffer keeps the buffer's capacity in 256-byte steps, and
 * the copy, access and record methods rely on it. WriteRecord and ReadRecord move one node at a
 * time; links to other nodes travel as offsets that the caller sets and resolves. NewExpToken
 * looks first in the calling thread's store, which refills from the shared pool and drains to it,
 * and ReleaseExpToken goes the same way back. A released token keeps its old contents until it is
 * handed out again, when Clear resets it.
 */
#include "engine/expressions/exp_token.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

// Integer division drops the remainder, so 251 gives 506 / 256 * 256 = 256 and 257 gives 512. The
// 64-bit parameter keeps the addition from overflowing.
std::int32_t RoundUpToBlock(std::int64_t bytes) {
  return static_cast<std::int32_t>((bytes + kTokenValueBlock - 1) / kTokenValueBlock * kTokenValueBlock);
}

}  // namespace

// The estimates start at 0 here, whereas Clear sets them to -1, so a constructed token and a
// cleared one differ in these two fields.
TExpToken::TExpToken() {
  SetValueBuffer(kTokenDefaultValueSize);
  EstimatedCount = 0;
  EstimatedCost = 0;
}

void TExpToken::SetValueBuffer(std::int32_t bytes) {
  if (bytes <= 0) {
    value_.reset();
    ValueCapacity = 0;
    return;
  }
  // A request within the capacity leaves the buffer where it is. Growing replaces it, so a pointer
  // obtained from Value() before the call is then dangling.
  if (bytes <= ValueCapacity) return;
  const std::int32_t capacity = RoundUpToBlock(bytes);
  std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]());
  if (value_ && ValueCapacity > 0) std::memcpy(grown.get(), value_.get(), ValueCapacity);
  value_ = std::move(grown);
  ValueCapacity = capacity;
}

void TExpToken::SetValueSize(std::int32_t n) {
  // An unchanged size returns without looking at the buffer, so code that sets Size directly must
  // also have made the buffer large enough.
  if (n == Size) return;
  if (n > 0) SetValueBuffer(n);  // a size of 0 keeps the buffer
  Size = n;
}

// Links and arguments are dropped, not released: whoever owns those tokens must still be able to
// reach them some other way.
void TExpToken::Clear() {
  Text.clear();
  TokenClass = tcNone;
  Code = opNone;
  OptimizeLevel = 0;
  IndexDeclined = false;
  EstimatedCount = -1;
  EstimatedCost = -1;
  ChainDepth = 0;
  Name.clear();
  TableName.clear();
  FieldNumber = 0;
  Cursor = nullptr;
  SourceTable = nullptr;
  Query = nullptr;
  // A 256-byte buffer is kept (zeroed); only a grown one is given back.
  if (ValueCapacity > kTokenValueBlock || !value_) {
    value_.reset();
    // The capacity must be 0 before the next call; with the old figure SetValueBuffer would take
    // 251 bytes as already present and leave the token without a buffer.
    ValueCapacity = 0;
    SetValueBuffer(kTokenDefaultValueSize);
  } else {
    std::memset(value_.get(), 0, ValueCapacity);
  }
  IsNull = false;
  IsParameter = false;
  PartialLength = 0;
  CaseInsensitive = false;
  DataType = 0;
  SubType = 0;
  Size = 0;
  Scale = 0;
  FromStringConstant = false;
  SavedType = 0;
  SavedSubType = 0;
  SavedSize = 0;
  SavedScale = 0;
  Parent = Left = Right = Third = nullptr;
  Arguments.clear();
  LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = 0;
  WritePosition = ReadPosition = 0;
}

// The part shared by Assign, AssignNode and ResetTo. It leaves Third, the argument list, the
// offsets and the positions alone, so each caller decides what becomes of them.
void TExpToken::CopyFields(const TExpToken& source) {
  Text = source.Text;
  TokenClass = source.TokenClass;
  Code = source.Code;
  OptimizeLevel = source.OptimizeLevel;
  IndexDeclined = source.IndexDeclined;
  EstimatedCount = source.EstimatedCount;
  EstimatedCost = source.EstimatedCost;
  ChainDepth = source.ChainDepth;
  Name = source.Name;
  FieldNumber = source.FieldNumber;
  TableName = source.TableName;
  Cursor = source.Cursor;
  SourceTable = source.SourceTable;
  Query = source.Query;
  IsNull = source.IsNull;
  IsParameter = source.IsParameter;
  PartialLength = source.PartialLength;
  CaseInsensitive = source.CaseInsensitive;
  DataType = source.DataType;
  SubType = source.SubType;
  Size = source.Size;
  Scale = source.Scale;
  FromStringConstant = source.FromStringConstant;
  SavedType = source.SavedType;
  SavedSubType = source.SavedSubType;
  SavedSize = source.SavedSize;
  SavedScale = source.SavedScale;
  // The copy points at the source's own parent and children until the caller links it elsewhere.
  Parent = source.Parent;
  Left = source.Left;
  Right = source.Right;
  // The target's buffer never shrinks here: bytes beyond the source's capacity keep their old
  // contents, and a source without a buffer leaves all of them as they were.
  if (source.ValueCapacity > 0) SetValueBuffer(source.ValueCapacity);
  if (source.ValueCapacity > 0 && value_) std::memcpy(value_.get(), source.value_.get(), source.ValueCapacity);
}

void TExpToken::Assign(const TExpToken& source) {
  // Assigning a vector from its own range is undefined, so a token assigned to itself must stop
  // here.
  if (&source == this) return;
  CopyFields(source);
  // Reserves the source's capacity rather than its size, so the copy has the same room to add
  // arguments before its list reallocates.
  Arguments.reserve(source.Arguments.capacity());
  Arguments.assign(source.Arguments.begin(), source.Arguments.end());
}

void TExpToken::AssignNode(const TExpToken& source) {
  // Without this test a token assigned to itself would lose its argument list.
  if (&source == this) return;
  CopyFields(source);
  Arguments.clear();
}

void TExpToken::ResetTo(const TExpToken& source) {
  // The buffer Clear and AssignNode would leave: the source's bytes, then
  // zeros, in max(256, the source's capacity) bytes.
  const std::int32_t sourceCapacity = source.value_ ? std::max<std::int32_t>(0, source.ValueCapacity) : 0;
  const std::int32_t capacity = std::max(kTokenValueBlock, sourceCapacity);
  // The capacity must match exactly, not just suffice: a 1024-byte buffer is replaced by a
  // 256-byte one when the source holds 256, as CopyFields would leave the old bytes beyond that.
  if (ValueCapacity != capacity || !value_) {
    value_.reset();
    ValueCapacity = 0;
    SetValueBuffer(capacity);
  }
  CopyFields(source);
  // With capacities in 256-byte steps this clears either nothing or, for a source without a
  // buffer, all 256 bytes, since CopyFields copied none.
  std::memset(value_.get() + sourceCapacity, 0, capacity - sourceCapacity);
  Third = nullptr;
  Arguments.clear();
  LeftOffset = RightOffset = ThirdOffset = ArgumentsOffset = 0;
  WritePosition = ReadPosition = 0;
}

// The source keeps its own type and Size while holding a buffer they no longer describe, so it
// needs a new value before it is read again. Cursor and FieldNumber come along with the value.
void TExpToken::TakeValue(TExpToken& source) {
  value_.swap(source.value_);
  std::swap(ValueCapacity, source.ValueCapacity);
  DataType = source.DataType;
  SubType = source.SubType;
  Size = source.Size;
  Scale = source.Scale;
  IsNull = source.IsNull;
  Cursor = source.Cursor;
  FieldNumber = source.FieldNumber;
}

// Null means either an index past the end or a gap left by SetArgument.
TExpToken* TExpToken::GetArgument(std::size_t index) const {
  return index < Arguments.size() ? Arguments[index] : nullptr;
}

// Setting index 3 of an empty list makes four entries, the first three null. A token already at
// the index is overwritten without being released, and the new one's Parent is not set.
void TExpToken::SetArgument(std::size_t index, TExpToken* token) {
  if (index >= Arguments.size()) Arguments.resize(index + 1, nullptr);
  Arguments[index] = token;
}

// Compares this node alone. Children and arguments are not visited, so a caller comparing whole
// trees has to walk them itself.
bool TExpToken::SameNode(const TExpToken& other) const {
  if (TokenClass != other.TokenClass || Code != other.Code || IsParameter != other.IsParameter ||
      PartialLength != other.PartialLength || CaseInsensitive != other.CaseInsensitive ||
      DataType != other.DataType || SubType != other.SubType || Size != other.Size || Scale != other.Scale)
    return false;
  if (!SameTextIgnoringCase(Name, other.Name) || !SameTextIgnoringCase(TableName, other.TableName)) return false;
  // Only a constant's value belongs to the expression, so the value and NULL flag of other nodes
  // are ignored.
  if (TokenClass == tcConstant) {
    if (IsNull != other.IsNull) return false;
    const std::int32_t n = std::max<std::int32_t>(0, Size);
    // Both sizes are equal by now. A size that exceeds either buffer counts as a difference, which
    // keeps memcmp inside both.
    if (n > ValueCapacity || n > other.ValueCapacity) return false;
    if (n > 0 && std::memcmp(value_.get(), other.value_.get(), n) != 0) return false;
  }
  return true;
}

// The getters do not check Size or DataType: the buffer must exist and hold at least the width
// read, in the host's byte order.
std::int16_t TExpToken::GetInt16() const { return static_cast<std::int16_t>(GetWord()); }
std::uint16_t TExpToken::GetWord() const {
  std::uint16_t v;
  std::memcpy(&v, value_.get(), sizeof v);
  return v;
}
std::int32_t TExpToken::GetInt32() const {
  std::int32_t v;
  std::memcpy(&v, value_.get(), sizeof v);
  return v;
}
std::int64_t TExpToken::GetInt64() const {
  std::int64_t v;
  std::memcpy(&v, value_.get(), sizeof v);
  return v;
}
double TExpToken::GetDouble() const {
  double v;
  std::memcpy(&v, value_.get(), sizeof v);
  return v;
}
// The setters write only the bytes. Size, DataType and IsNull are left for the caller to set.
void TExpToken::SetInt16(std::int16_t v) { std::memcpy(value_.get(), &v, sizeof v); }
void TExpToken::SetWord(std::uint16_t v) { std::memcpy(value_.get(), &v, sizeof v); }
void TExpToken::SetInt32(std::int32_t v) { std::memcpy(value_.get(), &v, sizeof v); }
void TExpToken::SetInt64(std::int64_t v) { std::memcpy(value_.get(), &v, sizeof v); }
void TExpToken::SetDouble(double v) { std::memcpy(value_.get(), &v, sizeof v); }

// The text must not be a view of this token's own buffer, because growing frees that buffer before
// the copy. "abc" gives a Size of 4.
void TExpToken::SetText(std::string_view text) {
  const std::int32_t size = static_cast<std::int32_t>(text.size()) + 1;
  SetValueBuffer(size);
  std::memcpy(value_.get(), text.data(), text.size());
  value_[text.size()] = 0;
  Size = size;
}

// ---- Serialised records ------------------------------------------------------

std::int32_t TExpToken::RecordSize(bool legacy) const {
  const std::int32_t items = legacy ? 17 : 18;
  // Each item carries a 4-byte length prefix. A token with empty text, name and value takes 72 +
  // 26 + 8 = 106 bytes, or 68 + 26 + 4 = 98 in the legacy form.
  std::int64_t bytes = 4LL * items;
  bytes += static_cast<std::int64_t>(Text.size()) + Name.size() + std::max<std::int32_t>(0, Size);
  bytes += 1 + 1 + 1 + 2 + 4 + 1 + 4 + 1 + 1 + 1 + 1 + 4 + 4;  // fixed items 2-4, 6, 7, 9-16
  bytes += legacy ? 4 : 8;
  return static_cast<std::int32_t>(bytes);
}

// Writes a little-endian length and then the bytes, and moves WritePosition past them. The buffer
// grows only when the item ends beyond it, so earlier contents can be overwritten in place. With
// length 0, bytes may be null.
void TExpToken::WriteItem(std::vector<std::uint8_t>& buffer, const void* bytes, std::int32_t length) {
  const std::size_t end = static_cast<std::size_t>(WritePosition) + 4 + length;
  if (buffer.size() < end) buffer.resize(end);
  StoreLE32(buffer.data() + WritePosition, length);
  if (length > 0) std::memcpy(buffer.data() + WritePosition + 4, bytes, length);
  WritePosition = static_cast<std::int32_t>(end);
}

// The order of items is the format: ReadRecord takes them in the same sequence, so a change here
// needs the same change there and in RecordSize. Returns the position just after the record.
std::int32_t TExpToken::WriteRecord(std::vector<std::uint8_t>& buffer, std::int32_t position, bool legacy) {
  WritePosition = position;
  // ReadRecord rejects a name of more than 255 bytes, so a longer one is cut here.
  const std::string name = Name.substr(0, kMaxTokenNameLength);
  // Limits the copy to bytes the buffer really has; a negative Size is written as 0.
  const std::int32_t size = std::clamp<std::int32_t>(Size, 0, ValueCapacity);
  std::uint8_t isNull = IsNull, caseInsensitive = CaseInsensitive;
  auto le32 = [](std::int32_t v) {
    std::uint8_t b[4];
    StoreLE32(b, v);
    return std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]};
  };
  auto write32 = [&](std::int32_t v) {
    auto b = le32(v);
    WriteItem(buffer, b.data(), 4);
  };
  WriteItem(buffer, Text.data(), static_cast<std::int32_t>(Text.size()));
  WriteItem(buffer, &TokenClass, 1);
  WriteItem(buffer, &Code, 1);
  WriteItem(buffer, &OptimizeLevel, 1);
  WriteItem(buffer, name.data(), static_cast<std::int32_t>(name.size()));
  std::uint8_t field[2];
  StoreLE16(field, FieldNumber);
  WriteItem(buffer, field, 2);
  // The size goes out as an item of its own and again as the value's length prefix; ReadRecord
  // requires the two to agree.
  write32(size);
  WriteItem(buffer, value_.get(), size);
  WriteItem(buffer, &isNull, 1);
  write32(PartialLength);
  WriteItem(buffer, &caseInsensitive, 1);
  WriteItem(buffer, &DataType, 1);
  WriteItem(buffer, &SubType, 1);
  WriteItem(buffer, &Scale, 1);
  write32(LeftOffset);
  write32(RightOffset);
  // The legacy form ends with the third link's offset, the other with the argument count and
  // offset. ReadRecord expects the latter.
  if (legacy) {
    write32(ThirdOffset);
  } else {
    write32(static_cast<std::int32_t>(Arguments.size()));
    write32(ArgumentsOffset);
  }
  return WritePosition;
}

namespace {

// Reads records from a buffer that came over the wire: every item must lie
// inside the buffer and carry exactly the width of the field it fills.
class TRecordReader {
 public:
  TRecordReader(const std::uint8_t* buffer, std::int32_t length, std::int32_t position)
      : buffer_(buffer), length_(length), position_(position) {}

  bool Item(const std::uint8_t*& bytes, std::int32_t& n) {
    // The sum is made in 64 bits, so a position near the 32-bit limit cannot wrap round and pass
    // the test.
    if (!ok_ || position_ < 0 || static_cast<std::int64_t>(position_) + 4 > length_) return Fail();
    n = LoadLE32(buffer_ + position_);
    // With 10 bytes in the buffer and an item at position 4, a length of 2 ends exactly at 10 and
    // passes, while 3 fails.
    if (n < 0 || static_cast<std::int64_t>(position_) + 4 + n > length_) return Fail();
    // This points into the caller's buffer, so it is valid only as long as that buffer is.
    bytes = buffer_ + position_ + 4;
    position_ += 4 + n;
    return true;
  }
  bool Text(std::string& target, std::size_t maxLength) {
    const std::uint8_t* bytes;
    std::int32_t n;
    if (!Item(bytes, n) || static_cast<std::size_t>(n) > maxLength) return Fail();
    target.assign(reinterpret_cast<const char*>(bytes), n);
    return true;
  }
  template <typename T>
  bool Fixed(T& target) {
    // The bytes are copied as they stand, so the caller must convert fields wider than one byte
    // from little-endian.
    const std::uint8_t* bytes;
    std::int32_t n;
    if (!Item(bytes, n) || n != static_cast<std::int32_t>(sizeof(T))) return Fail();
    std::memcpy(&target, bytes, sizeof(T));
    return true;
  }
  bool Flag(bool& target) {
    std::uint8_t b = 0;
    if (!Fixed(b)) return false;
    target = b != 0;
    return true;
  }
  std::int32_t Position() const { return ok_ ? position_ : -1; }
  bool Ok() const { return ok_; }

 private:
  bool Fail() {
    // Failure is lasting: each later read fails too and Position gives -1, so a chain of reads
    // needs only one test at its end.
    ok_ = false;
    return false;
  }
  const std::uint8_t* buffer_;
  std::int64_t length_;
  std::int32_t position_;
  bool ok_ = true;
};

// Texts of a record are bounded: a node text never needs more than this.
constexpr std::size_t kMaxRecordTextLength = 65536;
// A value larger than this did not come from our own writer.
constexpr std::int32_t kMaxRecordValueSize = 1 << 24;

}  // namespace

// Fields are stored as they are read, so after -1 the token is a mix of old and new values and
// should be cleared or dropped.
std::int32_t TExpToken::ReadRecord(const std::uint8_t* buffer, std::int32_t length, std::int32_t position) {
  ReadPosition = position;
  TRecordReader reader(buffer, length, position);
  std::int32_t size = 0, argumentCount = 0;
  std::uint16_t fieldNumber = 0;
  if (!reader.Text(Text, kMaxRecordTextLength) || !reader.Fixed(TokenClass) || !reader.Fixed(Code) ||
      !reader.Fixed(OptimizeLevel) || !reader.Text(Name, kMaxTokenNameLength) || !reader.Fixed(fieldNumber) ||
      !reader.Fixed(size))
    return -1;
  size = static_cast<std::int32_t>(LoadLE32(reinterpret_cast<const std::uint8_t*>(&size)));
  if (size < 0 || size > kMaxRecordValueSize) return -1;
  FieldNumber = LoadLE16(reinterpret_cast<const std::uint8_t*>(&fieldNumber));
  const std::uint8_t* valueBytes;
  std::int32_t valueLength;
  if (!reader.Item(valueBytes, valueLength) || valueLength != size) return -1;
  // Even an empty value gets the default buffer, so the typed getters have memory to read.
  SetValueBuffer(std::max(size, kTokenDefaultValueSize));
  if (size > 0) std::memcpy(value_.get(), valueBytes, size);
  Size = size;
  std::int32_t partial = 0, left = 0, right = 0, args = 0, argsOffset = 0;
  if (!reader.Flag(IsNull) || !reader.Fixed(partial) || !reader.Flag(CaseInsensitive) ||
      !reader.Fixed(DataType) || !reader.Fixed(SubType) || !reader.Fixed(Scale) || !reader.Fixed(left) ||
      !reader.Fixed(right) || !reader.Fixed(args) || !reader.Fixed(argsOffset))
    return -1;
  auto le = [](std::int32_t v) { return LoadLE32(reinterpret_cast<const std::uint8_t*>(&v)); };
  PartialLength = le(partial);
  LeftOffset = le(left);
  RightOffset = le(right);
  // The count is tested against the remaining bytes before the list is sized, so a huge count
  // cannot cause a huge allocation. The 72 is the eighteen length prefixes of a record: with 144
  // bytes left, at most 3 arguments pass.
  argumentCount = le(args);
  ArgumentsOffset = le(argsOffset);
  // Every argument needs at least one record of its own after this one.
  if (argumentCount < 0 || argumentCount > (length - reader.Position()) / 72 + 1) return -1;
  // The list gets its length but only null entries; the caller reads the arguments from
  // ArgumentsOffset and fills them in.
  Arguments.assign(static_cast<std::size_t>(argumentCount), nullptr);
  return reader.Position();
}

// ---- Pool --------------------------------------------------------------------

TExpTokenStack::TExpTokenStack() { idle_.reserve(kCapacity); }

// Frees only idle tokens; those handed out stay with their holders. No lock is taken, so no other
// thread may be using the pool.
TExpTokenStack::~TExpTokenStack() {
  while (!idle_.empty()) {
    delete idle_.back();
    idle_.pop_back();
  }
}

TExpToken* TExpTokenStack::Acquire() {
  std::lock_guard<std::mutex> guard(lock_);
  if (idle_.empty()) return new TExpToken();
  TExpToken* token = idle_.back();
  idle_.pop_back();
  token->Clear();
  return token;
}

// The token is not cleared here, so its strings and any grown buffer stay allocated while it is
// idle.
void TExpTokenStack::Release(TExpToken*& token) {
  if (token == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_.size() >= kCapacity) delete token;
    else idle_.push_back(token);
  }
  token = nullptr;
}

std::size_t TExpTokenStack::IdleCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return idle_.size();
}

// May add fewer than count, or none, so the caller must be ready for an empty result.
void TExpTokenStack::TakeIdle(std::vector<TExpToken*>& out, std::size_t count) {
  std::lock_guard<std::mutex> guard(lock_);
  for (; count > 0 && !idle_.empty(); --count) {
    out.push_back(idle_.back());
    idle_.pop_back();
  }
}

void TExpTokenStack::GiveIdle(std::vector<TExpToken*>& tokens) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    while (!tokens.empty() && idle_.size() < kCapacity) {
      idle_.push_back(tokens.back());
      tokens.pop_back();
    }
  }
  // Whatever did not fit is freed after the lock is dropped, so other threads do not wait for it.
  // With 250 idle and 32 given, 6 are kept and 26 freed here.
  for (TExpToken* token : tokens) delete token;
  tokens.clear();
}

namespace {
// The pool is created when the engine starts and freed when it stops, while
// no statement or filter is at work; the pointer is read without a lock.
std::atomic<TExpTokenStack*> gPool{nullptr};

// Set when the thread's own tokens are gone (at thread or process end): a
// token released later, from some other object's destructor, goes straight
// to the pool.
thread_local bool tThreadTokensGone = false;

// A thread's own idle tokens: taken and given back without a lock, refilled
// from and drained to the pool half at a time.
class TThreadTokens {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kBatch = kCapacity / 2;

  // The list reaches at most 65 entries before Release drains it, so this reservation means it
  // never reallocates.
  TThreadTokens() { idle_.reserve(kCapacity + kBatch); }
  // A thread may end while the engine stops: its tokens are freed, never
  // handed to a pool that may be going.
  ~TThreadTokens() {
    for (TExpToken* token : idle_) delete token;
    idle_.clear();
    tThreadTokensGone = true;
  }
  TThreadTokens(const TThreadTokens&) = delete;
  TThreadTokens& operator=(const TThreadTokens&) = delete;

  // Without a pool (no engine started) the thread's own tokens still serve:
  // a statement's tokens then cost no allocation either.
  TExpToken* Acquire(TExpTokenStack* pool) {
    if (idle_.empty() && pool != nullptr) pool->TakeIdle(idle_, kBatch);
    if (idle_.empty()) {
      TExpToken* token = new TExpToken();
      // Without a pool a new token gets estimates of -1, like a reused one; with a pool it keeps
      // the constructor's 0.
      if (pool == nullptr) token->Clear();
      return token;
    }
    TExpToken* token = idle_.back();
    idle_.pop_back();
    token->Clear();
    return token;
  }

  void Release(TExpToken* token) {
    idle_.push_back(token);
    // The 65th token triggers a drain that leaves 33, so the thread can then take 33 or give back
    // 31 before it needs the pool again.
    if (idle_.size() > kCapacity) Drain(kBatch);
  }

  std::size_t Count() const { return idle_.size(); }

  // The last `count` idle tokens back to the pool, freed when there is none.
  void Drain(std::size_t count) {
    count = std::min(count, idle_.size());
    // The tokens are moved to a second list because GiveIdle empties the list it receives. Being a
    // member, it keeps its memory from one drain to the next.
    spill_.assign(idle_.end() - std::ptrdiff_t(count), idle_.end());
    idle_.resize(idle_.size() - count);
    if (TExpTokenStack* pool = gPool.load(std::memory_order_acquire)) pool->GiveIdle(spill_);
    // GiveIdle has already emptied the list when there is a pool, so this loop frees tokens only
    // when there is none.
    for (TExpToken* token : spill_) delete token;
    spill_.clear();
  }

 private:
  std::vector<TExpToken*> idle_;
  std::vector<TExpToken*> spill_;
};

// Built at a thread's first call. Callers must test tThreadTokensGone first, since after the
// thread's cleanup this would return a destroyed object.
TThreadTokens& ThreadTokens() {
  thread_local TThreadTokens tokens;
  return tokens;
}
}  // namespace

void CreateExpTokenPool() {
  TExpTokenStack* fresh = new TExpTokenStack();
  TExpTokenStack* expected = nullptr;
  // If a pool already exists it stays in place, and the new one is freed.
  if (!gPool.compare_exchange_strong(expected, fresh)) delete fresh;
}

void FreeExpTokenPool() {
  // The stopping thread's own tokens go with the pool; other threads free
  // theirs when they end.
  TExpTokenStack* pool = gPool.exchange(nullptr);
  if (pool == nullptr) return;
  // The pool pointer is already null here, so Drain frees the tokens instead of handing them to
  // the pool about to be deleted.
  if (!tThreadTokensGone) ThreadTokens().Drain(ThreadTokens().Count());
  delete pool;
}

bool ExpTokenPoolExists() { return gPool.load() != nullptr; }

std::size_t PooledExpTokenCount() {
  TExpTokenStack* pool = gPool.load();
  // Tokens idle in other threads are not counted, and without a pool the result is 0 even if this
  // thread holds some.
  return pool ? pool->IdleCount() + (tThreadTokensGone ? 0 : ThreadTokens().Count()) : 0;
}

TExpToken* NewExpToken() {
  TExpTokenStack* pool = gPool.load(std::memory_order_acquire);
  if (!tThreadTokensGone) return ThreadTokens().Acquire(pool);
  if (pool != nullptr) return pool->Acquire();
  TExpToken* token = new TExpToken();
  token->Clear();
  return token;
}

// Only this token is given back; its children and arguments are not followed. The caller's
// variable becomes null, so a second call through it does nothing, but other pointers to the token
// are not cleared.
void ReleaseExpToken(TExpToken*& token) {
  if (token == nullptr) return;
  if (!tThreadTokensGone) {
    ThreadTokens().Release(token);
  } else if (TExpTokenStack* pool = gPool.load(std::memory_order_acquire)) {
    pool->Release(token);
  } else {
    delete token;
  }
  token = nullptr;
}

}  // namespace ldb

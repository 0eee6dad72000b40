// Sets of record numbers, one bit per record, and the process-wide pool of
// free bitmaps.
//
// Record n (1-based) is bit (n - 1) mod 32 of 32-bit word (n - 1) div 32, least
// significant bit first. The buffer grows in steps of 256 zero-filled bytes
// and only shrinks to nothing. SetAll and Invert may leave ones past Size in
// the last word and in the spare capacity; counting and stepping ignore
// records past Size, and growing the size clears the bits it brings in, so
// those ones never show up as records.
//
// A bitmap is not locked: it belongs to one cursor or filter at a time. Bit
// operations on record numbers outside 1..Size do nothing (IsSet gives false),
// so a stray number never reaches past the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace ldb {

class TRecordsBitmap {
 public:
  static constexpr std::int32_t kCapacityStep = 256;
  // Largest size whose rounded form still fits 32 bits.
  static constexpr std::int32_t kMaxSize = 0x7FFFFFE0;

  TRecordsBitmap() = default;
  TRecordsBitmap(const TRecordsBitmap&) = delete;
  TRecordsBitmap& operator=(const TRecordsBitmap&) = delete;

  // Grows the buffer to `bytes` rounded up to 256; 0 or less frees it, and
  // the bitmap then covers no records.
  void SetCapacity(std::int32_t bytes);
  // Makes the bitmap cover records 1..n (n of 0 or less frees the buffer).
  void SetSize(std::int32_t n);

  std::int32_t Size() const { return Size_; }
  std::int32_t RoundedSize() const { return RoundedSize_; }
  std::int32_t WordCount() const { return WordCount_; }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(Bits_.size() * 4); }
  const std::uint32_t* Bits() const { return Bits_.data(); }

  // In line: a run of changes (a filter's scan, a statement's record locks)
  // calls them once a record.
  bool IsSet(std::int32_t n) const { return InRange(n) && (Bits_[WordOf(n)] & MaskOf(n)) != 0; }
  void SetBit(std::int32_t n) {
    if (!InRange(n)) return;
    std::uint32_t& word = Bits_[WordOf(n)];
    if (n <= countedLast_ && (word & MaskOf(n)) == 0) ++countedSet_;
    word |= MaskOf(n);
  }
  void ClearBit(std::int32_t n) {
    if (!InRange(n)) return;
    std::uint32_t& word = Bits_[WordOf(n)];
    if (n <= countedLast_ && (word & MaskOf(n)) != 0) --countedSet_;
    word &= ~MaskOf(n);
  }

  // A list of record numbers a word at a time: the leading numbers that lie
  // in one word and in 1..last, none given twice, as that word's bits.
  struct TWordGroup {
    std::int32_t Word = 0;
    std::uint32_t Mask = 0;
    // How many numbers it took from the front; 0 when the first lies
    // outside 1..last.
    std::size_t Count = 0;
  };
  static TWordGroup FirstWordGroup(std::span<const std::int32_t> numbers, std::int32_t last);

  // SetBit (ClearBit) for each of `numbers`, in any order, numbers outside
  // 1..Size ignored: neighbours that share a word take one write. How many
  // records changed, each counted once.
  std::int32_t SetRun(std::span<const std::int32_t> numbers);
  std::int32_t ClearRun(std::span<const std::int32_t> numbers);

  // Word w's bits of records within 1..Size; 0 for a word past WordCount.
  std::uint32_t WordAt(std::int32_t w) const {
    return w >= 0 && w < WordCount_ ? Bits_[static_cast<std::size_t>(w)] & SizeMask(w) : 0u;
  }
  // Sets (clears) the bits of `mask` in word w that stand for records within
  // 1..Size, the kept count mended; how many changed.
  std::int32_t SetInWord(std::int32_t w, std::uint32_t mask);
  std::int32_t ClearInWord(std::int32_t w, std::uint32_t mask);
  // Keeps of word w (records 32w+1..32w+32) only the bits set in `keep`; a
  // word past WordCount is left alone. For a scan that gathers a word's
  // verdicts before it writes them.
  void KeepInWord(std::int32_t w, std::uint32_t keep);

  // The first set record after n (from 1 when n < 1), 0 when there is none;
  // a word at a time.
  std::int32_t NextSet(std::int32_t n) const;

  // Set records among 1..Size.
  std::int32_t CountSet() const;
  // Set records among 1..n-1: the 0-based place of record n within the set.
  std::int32_t CountSetBefore(std::int32_t n) const;

  // Walk up from record p + 1 (down from p - 1) passing k set records. Each
  // record found one by one becomes p; `counter` moves by every record passed
  // (+1 forward, -1 backward), whole words of ones included. True when k set
  // records were passed, and then p is exactly the k-th.
  bool StepForward(std::int32_t& p, std::int32_t k, std::int32_t& counter) const;
  bool StepBackward(std::int32_t& p, std::int32_t k, std::int32_t& counter) const;

  // Word by word over this bitmap's words; a shorter operand counts as zeros.
  void AndWith(const TRecordsBitmap& other);
  void OrWith(const TRecordsBitmap& other);
  // Complements every bit of the WordCount words, those past Size included.
  void Invert();
  // Every byte of the buffer, spare capacity included.
  void ClearAll();
  void SetAll();
  // Takes the other's capacity, size and every byte of its buffer.
  void Assign(const TRecordsBitmap& other);

 private:
  void ClearRecordsFrom(std::int32_t first, std::int32_t last);
  // Set records among first..last (both in 1..Size).
  std::int32_t CountRecords(std::int32_t first, std::int32_t last) const;
  void ForgetCount() const { countedLast_ = 0; }
  // Records past Size do not exist, whatever their bits hold.
  bool InRange(std::int32_t n) const { return n > 0 && n <= Size_; }
  static std::size_t WordOf(std::int32_t n) { return static_cast<std::size_t>(n - 1) / 32; }
  static std::uint32_t MaskOf(std::int32_t n) { return 1u << ((n - 1) % 32); }
  // The bits of word w (below WordCount) that stand for records 1..Size.
  std::uint32_t SizeMask(std::int32_t w) const {
    const std::int32_t past = Size_ - w * 32;
    return past >= 32 ? 0xFFFFFFFFu : (1u << past) - 1u;
  }
  // The count kept moves by `changed`'s bits of word w that lie within it.
  void MendCount(std::int32_t w, std::uint32_t changed, std::int32_t sign);

  std::vector<std::uint32_t> Bits_;
  std::int32_t Size_ = 0;
  std::int32_t RoundedSize_ = 0;
  std::int32_t WordCount_ = 0;
  // The last count: countedSet_ records set among 1..countedLast_ (none
  // known at 0), kept true by SetBit and ClearBit. A walk that asks for the
  // place of record after record then counts only the words between.
  mutable std::int32_t countedLast_ = 0;
  mutable std::int32_t countedSet_ = 0;
};

using TRecordsBitmapPtr = std::unique_ptr<TRecordsBitmap>;

// A pool of free bitmaps so that evaluating a filter does not allocate one per
// node. It keeps at most 64; a reused bitmap comes back cleared but keeps its
// size and buffer, and callers set the size they need.
class TRecordsBitmapStack {
 public:
  static constexpr std::size_t kMaxPooled = 64;

  TRecordsBitmapStack() { Pool.reserve(kMaxPooled); }
  TRecordsBitmapStack(const TRecordsBitmapStack&) = delete;
  TRecordsBitmapStack& operator=(const TRecordsBitmapStack&) = delete;

  TRecordsBitmapPtr Acquire();
  // Takes the bitmap back (or frees it when the pool is full) and empties the
  // reference; nothing for an empty reference.
  void Release(TRecordsBitmapPtr& bitmap);
  std::size_t PooledCount();

 private:
  std::mutex Lock;
  std::vector<TRecordsBitmapPtr> Pool;
};

// The process-wide pool lives while the engine is started: the engine's
// globals create and free it. Without a pool, acquiring makes a new bitmap and
// releasing frees it.
void CreateRecordsBitmapPool();
void FreeRecordsBitmapPool();
bool RecordsBitmapPoolExists();
std::size_t PooledRecordsBitmapCount();

TRecordsBitmapPtr AcquireRecordsBitmap();
void ReleaseRecordsBitmap(TRecordsBitmapPtr& bitmap);

}  // namespace ldb

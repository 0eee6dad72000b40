#include "engine/services/records_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ldb {
namespace {

constexpr std::uint32_t kAllOnes = 0xFFFFFFFFu;

// Ones for the lowest `bits` bits of a word (bits 0..32).
std::uint32_t LowBits(std::int32_t bits) {
  return bits >= 32 ? kAllOnes : (1u << bits) - 1u;
}

std::int32_t PopCount(std::uint32_t word) { return std::popcount(word); }

// A word of neighbours changed whole is common in a run and costs no count.
std::int32_t ChangedCount(std::uint32_t changed) { return changed == kAllOnes ? 32 : PopCount(changed); }

}  // namespace

void TRecordsBitmap::SetCapacity(std::int32_t bytes) {
  ForgetCount();
  if (bytes <= 0) {
    // Without a buffer the bitmap covers no records.
    Bits_.clear();
    Bits_.shrink_to_fit();
    Size_ = RoundedSize_ = WordCount_ = 0;
    return;
  }
  const std::int64_t rounded =
      (static_cast<std::int64_t>(bytes) + kCapacityStep - 1) / kCapacityStep * kCapacityStep;
  const auto words = static_cast<std::size_t>(rounded / 4);
  if (words > Bits_.size()) Bits_.resize(words, 0u);  // new bytes are zero
}

void TRecordsBitmap::SetSize(std::int32_t n) {
  n = std::clamp<std::int32_t>(n, 0, kMaxSize);
  if (n == Size_) return;
  const std::int32_t oldSize = Size_;
  ForgetCount();
  Size_ = n;
  RoundedSize_ = (n + 31) / 32 * 32;
  WordCount_ = RoundedSize_ / 32;
  if (n == 0) {
    SetCapacity(0);
    return;
  }
  const std::int64_t heldRecords = static_cast<std::int64_t>(Bits_.size()) * 32;
  SetCapacity(RoundedSize_ / 8);
  // Ones left past the old size by SetAll, Invert or a larger past size must
  // not turn into records that were never set; the words the buffer grew by
  // are zero already.
  const std::int32_t last = static_cast<std::int32_t>(std::min<std::int64_t>(n, heldRecords));
  if (last > oldSize) ClearRecordsFrom(oldSize + 1, last);
}

void TRecordsBitmap::ClearRecordsFrom(std::int32_t first, std::int32_t last) {
  const std::int64_t bufferRecords = static_cast<std::int64_t>(Bits_.size()) * 32;
  last = static_cast<std::int32_t>(std::min<std::int64_t>(last, bufferRecords));
  std::int32_t n = first;
  while (n <= last && (n - 1) % 32 != 0) ClearBit(n++);
  if (last - n >= 31) {
    // Whole words at once.
    const std::size_t words = static_cast<std::size_t>(last - n + 1) / 32;
    std::fill_n(Bits_.begin() + static_cast<std::ptrdiff_t>(WordOf(n)), words, 0u);
    n += static_cast<std::int32_t>(words * 32);
  }
  while (n <= last) ClearBit(n++);
}

TRecordsBitmap::TWordGroup TRecordsBitmap::FirstWordGroup(std::span<const std::int32_t> numbers,
                                                          std::int32_t last) {
  TWordGroup group;
  if (numbers.empty()) return group;
  const std::int32_t n = numbers[0];
  if (n < 1 || n > last) return group;
  group.Word = (n - 1) / 32;
  const std::int32_t bit = (n - 1) % 32;
  const std::int32_t low = group.Word * 32 + 1;
  const auto high = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(low) + 31, last));
  const std::size_t size = numbers.size();
  group.Mask = 1u << bit;
  std::size_t taken = 1;
  // A key range over rows stored in key order (or against it) hands over
  // neighbours: the rest of the word in one comparison of the whole stretch.
  const std::size_t up = std::min<std::size_t>(size, static_cast<std::size_t>(high - n + 1));
  const std::size_t down = std::min<std::size_t>(size, static_cast<std::size_t>(n - low + 1));
  if (up > 1 && numbers[up - 1] == n + static_cast<std::int32_t>(up - 1)) {
    // Without an early exit the test runs several numbers to an instruction.
    std::uint32_t differ = 0;
    for (std::uint32_t j = 1; j < static_cast<std::uint32_t>(up); ++j)
      differ |= (static_cast<std::uint32_t>(numbers[j]) - j) ^ static_cast<std::uint32_t>(n);
    if (differ == 0) {
      group.Mask = LowBits(static_cast<std::int32_t>(up)) << bit;
      taken = up;
    }
  } else if (down > 1 && numbers[down - 1] == n - static_cast<std::int32_t>(down - 1)) {
    std::uint32_t differ = 0;
    for (std::uint32_t j = 1; j < static_cast<std::uint32_t>(down); ++j)
      differ |= (static_cast<std::uint32_t>(numbers[j]) + j) ^ static_cast<std::uint32_t>(n);
    if (differ == 0) {
      group.Mask = LowBits(static_cast<std::int32_t>(down)) << (bit + 1 - static_cast<std::int32_t>(down));
      taken = down;
    }
  }
  // On, number by number, while they stay in the word.
  for (; taken < size; ++taken) {
    const std::int32_t m = numbers[taken];
    if (m < low || m > high) break;
    const std::uint32_t mask = MaskOf(m);
    if (group.Mask & mask) break;  // given twice
    group.Mask |= mask;
  }
  group.Count = taken;
  return group;
}

namespace {

// Each word group of the numbers, in order, through `change` (SetInWord or
// ClearInWord); a number past the bitmap is stepped over, as SetBit and
// ClearBit do nothing for it. The bits changed.
template <class Change>
std::int32_t ChangeWordGroups(std::span<const std::int32_t> numbers, std::int32_t size, Change change) {
  if (size == 0) return 0;
  std::int32_t changed = 0;
  while (!numbers.empty()) {
    const TRecordsBitmap::TWordGroup group = TRecordsBitmap::FirstWordGroup(numbers, size);
    if (group.Count == 0) {
      numbers = numbers.subspan(1);
      continue;
    }
    changed += change(group.Word, group.Mask);
    numbers = numbers.subspan(group.Count);
  }
  return changed;
}

}  // namespace

std::int32_t TRecordsBitmap::SetRun(std::span<const std::int32_t> numbers) {
  return ChangeWordGroups(numbers, Size_, [this](std::int32_t w, std::uint32_t mask) { return SetInWord(w, mask); });
}

std::int32_t TRecordsBitmap::ClearRun(std::span<const std::int32_t> numbers) {
  return ChangeWordGroups(numbers, Size_, [this](std::int32_t w, std::uint32_t mask) { return ClearInWord(w, mask); });
}

void TRecordsBitmap::MendCount(std::int32_t w, std::uint32_t changed, std::int32_t sign) {
  if (countedLast_ <= w * 32) return;  // the count ends before this word
  const std::int32_t countedBits = countedLast_ - w * 32;
  if (countedBits < 32) changed &= LowBits(countedBits);
  countedSet_ += sign * ChangedCount(changed);
}

std::int32_t TRecordsBitmap::SetInWord(std::int32_t w, std::uint32_t mask) {
  if (w < 0 || w >= WordCount_) return 0;
  std::uint32_t& word = Bits_[static_cast<std::size_t>(w)];
  const std::uint32_t changed = mask & SizeMask(w) & ~word;
  if (changed == 0) return 0;
  word |= changed;
  MendCount(w, changed, 1);
  return ChangedCount(changed);
}

std::int32_t TRecordsBitmap::ClearInWord(std::int32_t w, std::uint32_t mask) {
  if (w < 0 || w >= WordCount_) return 0;
  std::uint32_t& word = Bits_[static_cast<std::size_t>(w)];
  const std::uint32_t changed = mask & SizeMask(w) & word;
  if (changed == 0) return 0;
  word &= ~changed;
  MendCount(w, changed, -1);
  return ChangedCount(changed);
}

void TRecordsBitmap::KeepInWord(std::int32_t w, std::uint32_t keep) {
  if (w < 0 || w >= WordCount_) return;
  ForgetCount();
  Bits_[static_cast<std::size_t>(w)] &= keep;
}

std::int32_t TRecordsBitmap::NextSet(std::int32_t n) const {
  if (n < 0) n = 0;
  if (n >= Size_) return 0;
  // Bit n of the bitmap is record n + 1.
  std::size_t word = static_cast<std::size_t>(n) / 32;
  std::uint32_t bits = Bits_[word] & ~LowBits(n % 32);
  const std::size_t words = static_cast<std::size_t>(WordCount_);
  while (bits == 0) {
    if (++word >= words) return 0;
    bits = Bits_[word];
  }
  const std::int32_t found = static_cast<std::int32_t>(word * 32) + std::countr_zero(bits) + 1;
  return found <= Size_ ? found : 0;
}

std::int32_t TRecordsBitmap::CountSet() const { return CountSetBefore(Size_ + 1); }

std::int32_t TRecordsBitmap::CountSetBefore(std::int32_t n) const {
  const std::int32_t last = std::min(n, Size_ + 1) - 1;  // count records 1..last
  if (last < 1) return 0;
  std::int32_t count;
  if (countedLast_ > 0 && countedLast_ <= last)
    count = countedSet_ + CountRecords(countedLast_ + 1, last);
  else if (countedLast_ > last && countedLast_ - last < last)
    count = countedSet_ - CountRecords(last + 1, countedLast_);
  else
    count = CountRecords(1, last);
  countedLast_ = last;
  countedSet_ = count;
  return count;
}

std::int32_t TRecordsBitmap::CountRecords(std::int32_t first, std::int32_t last) const {
  if (first > last) return 0;
  const std::size_t firstWord = WordOf(first), lastWord = WordOf(last);
  const std::uint32_t head = ~LowBits((first - 1) % 32);
  const std::uint32_t tail = LowBits((last - 1) % 32 + 1);
  if (firstWord == lastWord) return PopCount(Bits_[firstWord] & head & tail);
  std::int32_t count = PopCount(Bits_[firstWord] & head) + PopCount(Bits_[lastWord] & tail);
  for (std::size_t w = firstWord + 1; w < lastWord; ++w) {
    const std::uint32_t word = Bits_[w];
    if (word == kAllOnes)
      count += 32;
    else if (word != 0)
      count += PopCount(word);
  }
  return count;
}

bool TRecordsBitmap::StepForward(std::int32_t& p, std::int32_t k,
                                 std::int32_t& counter) const {
  if (k <= 0) return true;
  if (p < 0) p = 0;
  if (p >= Size_) return false;
  if (k == 1) {
    // The usual step, to the next record: a word at a time.
    const std::int32_t next = NextSet(p);
    if (next == 0) return false;
    p = next;
    ++counter;
    return true;
  }
  std::int32_t found = 0;
  std::int32_t n = p + 1;
  // From the start, the last count or step counted the records up to where
  // it ended: places asked in rising order (a sample of rows by number)
  // each go on from there instead of from record 1.
  const bool fromStart = p == 0;
  const std::int32_t startCounter = counter;
  if (fromStart && countedLast_ > 0 && countedSet_ < k) {
    n = countedLast_ + 1;
    found = countedSet_;
    counter += countedSet_;
  }
  while (n <= Size_) {
    if ((n - 1) % 32 == 0) {
      // Whole words whose set records all come before the k-th are passed
      // by their count: a far position in a sparse bitmap (a sample of a
      // filtered table's rows) costs a word, not 32 tests, per 32 records.
      while (n + 31 <= Size_) {
        const std::uint32_t word = Bits_[WordOf(n)];
        const std::int32_t inWord = PopCount(word);
        if (found + inWord >= k) break;
        if (word != 0) {
          p = n + 31 - std::countl_zero(word);
          counter += inWord;
          found += inWord;
        }
        n += 32;
      }
      if (n > Size_) break;
    }
    // Record by record inside the word that holds the k-th, and the last one.
    if (Bits_[WordOf(n)] & MaskOf(n)) {
      p = n;
      ++counter;
      if (++found == k) {
        if (fromStart) {
          countedLast_ = p;
          countedSet_ = k;
        }
        return true;
      }
    }
    ++n;
  }
  if (fromStart && found > 0 && p == 0) {
    // Every record set lay before where the count went on from: the last of
    // them is found by a walk from the start.
    ForgetCount();
    p = 0;
    counter = startCounter;
    return StepForward(p, k, counter);
  }
  return false;
}

bool TRecordsBitmap::StepBackward(std::int32_t& p, std::int32_t k,
                                  std::int32_t& counter) const {
  if (k <= 0) return true;
  if (p < 2 || Size_ == 0) return false;
  std::int32_t found = 0;
  std::int32_t n = std::min(p, Size_ + 1) - 1;
  while (n >= 1) {
    // Record by record down to the start of the current word.
    do {
      if (Bits_[WordOf(n)] & MaskOf(n)) {
        p = n;
        --counter;
        if (++found == k) return true;
      }
      --n;
    } while (n >= 1 && n % 32 != 0);
    // n now ends a whole word (records n - 31..n), all within Size.
    while (n >= 32) {
      const std::uint32_t word = Bits_[WordOf(n)];
      if (word == kAllOnes && found + 32 < Size_ && found + 32 < k) {
        counter -= 32;
        found += 32;
        n -= 32;
      } else if (word == 0) {
        n -= 32;
      } else {
        break;
      }
    }
  }
  return false;
}

void TRecordsBitmap::AndWith(const TRecordsBitmap& other) {
  ForgetCount();
  const auto words = static_cast<std::size_t>(WordCount_);
  for (std::size_t w = 0; w < words; ++w)
    Bits_[w] &= w < other.Bits_.size() ? other.Bits_[w] : 0u;
}

void TRecordsBitmap::OrWith(const TRecordsBitmap& other) {
  ForgetCount();
  const std::size_t words = std::min(static_cast<std::size_t>(WordCount_), other.Bits_.size());
  for (std::size_t w = 0; w < words; ++w) Bits_[w] |= other.Bits_[w];
}

void TRecordsBitmap::Invert() {
  ForgetCount();
  const auto words = static_cast<std::size_t>(WordCount_);
  for (std::size_t w = 0; w < words; ++w) Bits_[w] = ~Bits_[w];
}

void TRecordsBitmap::ClearAll() {
  ForgetCount();
  std::fill(Bits_.begin(), Bits_.end(), 0u);
}

void TRecordsBitmap::SetAll() {
  ForgetCount();
  std::fill(Bits_.begin(), Bits_.end(), kAllOnes);
}

void TRecordsBitmap::Assign(const TRecordsBitmap& other) {
  if (&other == this) return;
  // A filter's visible set is taken again from a bitmap that differs from it
  // in a record or two after each change: the last count stays known,
  // mended by the words that differ below its place.
  const std::int32_t keptLast = Size_ == other.Size_ ? countedLast_ : 0;
  std::int32_t keptSet = countedSet_;
  ForgetCount();
  SetCapacity(other.Capacity());
  // Take the size without the growth clearing: the other's bits come next.
  Size_ = other.Size_;
  RoundedSize_ = other.RoundedSize_;
  WordCount_ = other.WordCount_;
  if (Size_ == 0 && other.Bits_.empty()) {
    SetCapacity(0);
    return;
  }
  if (keptLast > 0) {
    const std::size_t lastWord = WordOf(keptLast);
    // Equal stretches are passed a block of words at a time.
    constexpr std::size_t kBlockWords = 64;
    for (std::size_t block = 0; block <= lastWord; block += kBlockWords) {
      const std::size_t end = std::min(block + kBlockWords, lastWord + 1);
      if (std::memcmp(Bits_.data() + block, other.Bits_.data() + block, (end - block) * sizeof(std::uint32_t)) == 0)
        continue;
      for (std::size_t w = block; w < end; ++w) {
        const std::uint32_t was = Bits_[w], now = other.Bits_[w];
        if (was == now) continue;
        const std::uint32_t mask = w < lastWord ? kAllOnes : LowBits((keptLast - 1) % 32 + 1);
        keptSet += PopCount(now & mask) - PopCount(was & mask);
      }
    }
  }
  std::copy(other.Bits_.begin(), other.Bits_.end(), Bits_.begin());
  if (keptLast > 0) {
    countedLast_ = keptLast;
    countedSet_ = keptSet;
  }
}

TRecordsBitmapPtr TRecordsBitmapStack::Acquire() {
  std::lock_guard<std::mutex> guard(Lock);
  if (Pool.empty()) return std::make_unique<TRecordsBitmap>();
  TRecordsBitmapPtr bitmap = std::move(Pool.back());
  Pool.pop_back();
  bitmap->ClearAll();
  return bitmap;
}

void TRecordsBitmapStack::Release(TRecordsBitmapPtr& bitmap) {
  if (!bitmap) return;
  std::lock_guard<std::mutex> guard(Lock);
  if (Pool.size() < kMaxPooled) Pool.push_back(std::move(bitmap));
  bitmap.reset();
}

std::size_t TRecordsBitmapStack::PooledCount() {
  std::lock_guard<std::mutex> guard(Lock);
  return Pool.size();
}

namespace {

// Both live for the whole process: the engine may be stopped from a static
// destructor (a session component's), after function-local statics made
// later than it are gone.
std::mutex& PoolPointerLock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}

std::unique_ptr<TRecordsBitmapStack>& ProcessPool() {
  static std::unique_ptr<TRecordsBitmapStack>& pool = *new std::unique_ptr<TRecordsBitmapStack>;
  return pool;
}

}  // namespace

void CreateRecordsBitmapPool() {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  ProcessPool() = std::make_unique<TRecordsBitmapStack>();
}

void FreeRecordsBitmapPool() {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  ProcessPool().reset();
}

bool RecordsBitmapPoolExists() {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  return ProcessPool() != nullptr;
}

std::size_t PooledRecordsBitmapCount() {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  return ProcessPool() ? ProcessPool()->PooledCount() : 0;
}

TRecordsBitmapPtr AcquireRecordsBitmap() {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  if (!ProcessPool()) return std::make_unique<TRecordsBitmap>();
  return ProcessPool()->Acquire();
}

void ReleaseRecordsBitmap(TRecordsBitmapPtr& bitmap) {
  std::lock_guard<std::mutex> guard(PoolPointerLock());
  if (ProcessPool())
    ProcessPool()->Release(bitmap);
  else
    bitmap.reset();
}

}  // namespace ldb

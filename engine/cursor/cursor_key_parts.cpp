// The second key part of an index's entries whose first part is one of a few
// values, read from the leaves alone: a join that needs only these two
// columns of a table's rows gets them without reading a record.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "engine/cursor/cursor_probes.h"

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/key_images.h"

namespace ldb {

namespace {

constexpr std::int64_t kMaxKeyPartLeafSteps = std::int64_t(1) << 31;

}  // namespace

// The second integers as the walk meets them: each entry's (One), or the
// rest of a leaf inside a range at once (Whole: n slots `stride` apart, the
// part's null byte at `at`, its image after it); a range's end (EndRun),
// and a new pass after another process's change (Restart).
class TSecondsOut {
 public:
  virtual ~TSecondsOut() = default;
  virtual void Restart() = 0;
  // The number of values the ranges are expected to hold, at most `room`.
  virtual void Expect(std::int64_t expected) = 0;
  virtual void One(std::int32_t value) = 0;
  virtual void Whole(const std::uint8_t* key, std::size_t stride, std::size_t n, int at) = 0;
  virtual void EndRun() = 0;
};

namespace {

// The values listed, a run per range.
class TSecondsList final : public TSecondsOut {
 public:
  TSecondsList(std::vector<std::int32_t>& seconds, std::vector<std::size_t>& runEnds)
      : seconds_(seconds), runEnds_(runEnds) {}
  void Restart() override {
    seconds_.clear();
    runEnds_.clear();
  }
  // Grown step by step, a large list would be copied at each step.
  void Expect(std::int64_t expected) override { seconds_.reserve(std::size_t(expected)); }
  void One(std::int32_t value) override { seconds_.push_back(value); }
  void Whole(const std::uint8_t* key, std::size_t stride, std::size_t n, int at) override {
    // Each number read where it stands (a type of file holds hundreds of
    // thousands).
    std::size_t kept = seconds_.size();
    seconds_.resize(kept + n);
    for (std::size_t i = 0; i < n; ++i, key += stride) {
      seconds_[kept] = DecodeIntegerKey(key + at + 1);
      // A NULL joins nothing.
      kept += key[at] != 0 ? 1 : 0;
    }
    seconds_.resize(kept);
  }
  void EndRun() override { runEnds_.push_back(seconds_.size()); }

 private:
  std::vector<std::int32_t>& seconds_;
  std::vector<std::size_t>& runEnds_;
};

// The values from `least` on marked, a byte each (one store, where a bit
// would cost a load, shift and store more); the others passed.
class TSecondsMarks final : public TSecondsOut {
 public:
  TSecondsMarks(std::int64_t least, std::vector<std::uint8_t>& marks)
      : least_(least), span_(std::uint64_t(marks.size())), marks_(marks) {}
  // Every pass starts from no marks; the first finds them so.
  void Restart() override {
    if (passes_++ > 0) std::fill(marks_.begin(), marks_.end(), std::uint8_t(0));
  }
  void Expect(std::int64_t) override {}
  void One(std::int32_t value) override { Mark(value); }
  void Whole(const std::uint8_t* key, std::size_t stride, std::size_t n, int at) override {
    const bool in32 =
        least_ >= std::numeric_limits<std::int32_t>::min() && least_ <= std::numeric_limits<std::int32_t>::max();
    if (!in32) {
      for (std::size_t i = 0; i < n; ++i, key += stride)
        if (key[at] != 0) Mark(DecodeIntegerKey(key + at + 1));
      return;
    }
    // A leaf of a common type holds hundreds of values: each is one load,
    // a byte swap, a subtraction and a store. The image is the value with
    // its sign bit flipped, so the image less least's image is the value
    // less least, modulo 2^32; a value below least wraps past any span
    // that does not hold it.
    std::uint8_t* const bytes = marks_.data();
    const std::uint64_t span = span_;
    const std::uint32_t base = std::uint32_t(std::int32_t(least_)) ^ 0x80000000u;
    for (const std::uint8_t* const end = key + n * stride; key != end; key += stride) {
      std::uint32_t image = 0;
      std::memcpy(&image, key + at + 1, sizeof image);
      if constexpr (std::endian::native == std::endian::little) image = __builtin_bswap32(image);
      const std::uint32_t d = image - base;
      if (std::uint64_t(d) < span && key[at] != 0) bytes[d] = 1;
    }
  }
  void EndRun() override {}

 private:
  void Mark(std::int32_t value) {
    const std::uint64_t d = std::uint64_t(std::int64_t(value) - least_);
    if (d < span_) marks_[std::size_t(d)] = 1;
  }
  const std::int64_t least_;
  const std::uint64_t span_;
  std::vector<std::uint8_t>& marks_;
  int passes_ = 0;
};

}  // namespace

bool TCursorProbes::SecondIntegersOfKeys(const std::vector<std::vector<std::uint8_t>>& firsts,
                                         std::vector<std::int32_t>& seconds, std::vector<std::size_t>& runEnds) {
  seconds.clear();
  runEnds.clear();
  TSecondsList out(seconds, runEnds);
  return WalkSecondIntegers(firsts, out, nullptr);
}

bool TCursorProbes::MarkSecondIntegersOfKeys(const std::vector<std::vector<std::uint8_t>>& firsts, std::int64_t least,
                                             std::vector<std::uint8_t>& marks, bool& othersMarked) {
  TSecondsMarks out(least, marks);
  return WalkSecondIntegers(firsts, out, &othersMarked);
}

bool TCursorProbes::WalkSecondIntegers(const std::vector<std::vector<std::uint8_t>>& firsts, TSecondsOut& out,
                                       bool* othersTaken) {
  RequireOpen();
  if (othersTaken != nullptr) *othersTaken = false;
  if (c_.IsPhysicalOrder() || c_.GetTable() == nullptr || index_.FieldCount < 2 || index_.Descending || index_.FieldDescending[1] ||
      index_.Fields.size() < 2)
    return false;
  const TFieldDescriptor& second = index_.Fields[1];
  if (second.Type() != kFieldInteger || second.StoredSize() != 4 || FieldKeySize(kFieldInteger, 4) != 4) return false;
  const int at = 1 + FieldKeySize(index_.Fields[0].Type(), index_.Fields[0].StoredSize());
  if (at + 1 + 4 > int(index_.KeySize)) return false;
  // The part as keys hold it: a null byte, then the value's image.
  {
    std::uint8_t value[4] = {0x39, 0x30, 0xFF, 0xFF};  // -53191, both halves of the sign
    std::uint8_t part[8] = {};
    if (!BuildFieldKey(kFieldInteger, 4, value, part, layout_.LocaleID, layout_.SortID, false, index_.NoCase) ||
        DecodeIntegerKey(part + 1) != std::int32_t(0xFFFF3039u))
      return false;
  }
  TOperationScope scope(c_.Locks());
  for (int attempt = 0;; ++attempt) {
    try {
      out.Restart();
      struct TRange {
        TKeyBuffer Low{}, High{};
        bool Any = false;
      };
      std::vector<TRange> ranges(firsts.size());
      std::int64_t expected = 0;
      for (std::size_t i = 0; i < firsts.size(); ++i) {
        TRange& r = ranges[i];
        r.Any = c_.Filters().ComparisonKeyRange(opEqual, firsts[i].data(), 0, r.Low.data(), r.High.data()) &&
                c_.CompareKeys(r.Low.data(), r.High.data(), index_.KeySize) <= 0;
        // The subtree counts tell each range's size without walking it.
        if (r.Any && !index_.NoSubtreeCounts) expected += c_.Filters().CountKeyRange(r.Low.data(), r.High.data());
      }
      // The counts of a damaged index may say anything: no more is expected
      // than the index's pages can hold.
      const std::int64_t room =
          std::int64_t(std::max(c_.IndexWalk().Index().NextPageNumber(index_.Slot), 0)) * (kIndexPageSize / std::max<int>(index_.KeySize, 1));
      // The keys outside one range: from the first entry to the last below
      // low (a leaf that ends below it taken whole), then from the first
      // above high to the last.
      const auto walkOutside = [&](const std::uint8_t* low, const std::uint8_t* high) {
        TIndexWalk& walk = c_.IndexWalk();
        const int size = index_.KeySize;
        TPage leaf;
        int entry = 0;
        std::int64_t recordNo = 0;
        walk.DescendToEdge(false, leaf, entry, recordNo);
        bool more = entry != 0;
        for (std::int64_t steps = 0; more; ++steps) {
          if (steps >= kMaxKeyPartLeafSteps) RaiseError(LDB_INDEXCORRUPT);
          if (entry < 1) entry = 1;
          if (leaf.EntryCount > 0 && c_.CompareKeys(leaf.GetEntryKey(leaf.EntryCount), low, size) < 0) {
            if (entry <= leaf.EntryCount)
              out.Whole(leaf.GetEntryKey(entry), std::size_t(leaf.EntrySize()), std::size_t(leaf.EntryCount - entry + 1), at);
            entry = leaf.EntryCount + 1;
          } else {
            for (; entry <= leaf.EntryCount; ++entry) {
              const std::uint8_t* key = leaf.GetEntryKey(entry);
              if (c_.CompareKeys(key, low, size) >= 0) {
                more = false;
                break;
              }
              if (key[at] != 0) out.One(DecodeIntegerKey(key + at + 1));
            }
          }
          if (more) more = walk.NextLeafPage(leaf, entry);
        }
        // From the first entry above high to the last.
        walk.DescendTo(high, true, leaf, entry, recordNo);
        more = entry != 0;
        bool past = false;
        for (std::int64_t steps = 0; more; ++steps) {
          if (steps >= kMaxKeyPartLeafSteps) RaiseError(LDB_INDEXCORRUPT);
          if (entry < 1) entry = 1;
          for (; entry <= leaf.EntryCount && !past; ++entry) {
            const std::uint8_t* key = leaf.GetEntryKey(entry);
            if (c_.CompareKeys(key, high, size) <= 0) continue;
            past = true;
            break;
          }
          if (past && entry <= leaf.EntryCount)
            out.Whole(leaf.GetEntryKey(entry), std::size_t(leaf.EntrySize()), std::size_t(leaf.EntryCount - entry + 1), at);
          entry = leaf.EntryCount + 1;
          more = walk.NextLeafPage(leaf, entry);
        }
      };
      // One value that holds most of the index's entries: the entries of
      // every other first field (a NULL's too) are fewer, and read instead.
      if (othersTaken != nullptr && ranges.size() == 1 && ranges[0].Any && !index_.NoSubtreeCounts &&
          expected * 2 > std::int64_t(c_.Navigator().OrderRecordCount())) {
        *othersTaken = true;
        walkOutside(ranges[0].Low.data(), ranges[0].High.data());
        return true;
      }
      out.Expect(std::clamp<std::int64_t>(expected, 0, room));
      for (const TRange& range : ranges) {
        const TKeyBuffer& low = range.Low;
        const TKeyBuffer& high = range.High;
        if (!range.Any) {
          out.EndRun();
          continue;
        }
        TPage leaf;
        int entry = 0;
        std::int64_t recordNo = 0;
        c_.IndexWalk().DescendTo(low.data(), true, leaf, entry, recordNo);
        bool more = entry != 0;
        bool reached = false;
        // From the first entry at or above the low key to the last at or
        // below the high one; a leaf whose last key is in the range is taken
        // whole.
        for (std::int64_t steps = 0; more; ++steps) {
          if (steps >= kMaxKeyPartLeafSteps) RaiseError(LDB_INDEXCORRUPT);
          if (entry < 1) entry = 1;
          const bool whole = leaf.EntryCount > 0 && c_.CompareKeys(leaf.GetEntryKey(leaf.EntryCount), high.data(), index_.KeySize) <= 0;
          for (; entry <= leaf.EntryCount; ++entry) {
            if (reached && whole) {
              // The rest of a leaf inside the range: its slots lie one after
              // another.
              out.Whole(leaf.GetEntryKey(entry), std::size_t(leaf.EntrySize()), std::size_t(leaf.EntryCount - entry + 1), at);
              entry = leaf.EntryCount + 1;
              break;
            }
            const std::uint8_t* key = leaf.GetEntryKey(entry);
            if (!reached) {
              if (c_.CompareKeys(key, low.data(), index_.KeySize) < 0) continue;
              reached = true;
            }
            if (!whole && c_.CompareKeys(key, high.data(), index_.KeySize) > 0) {
              more = false;
              break;
            }
            // A NULL joins nothing.
            if (key[at] != 0) out.One(DecodeIntegerKey(key + at + 1));
          }
          if (more) more = c_.IndexWalk().NextLeafPage(leaf, entry);
        }
        out.EndRun();
      }
      return true;
    } catch (const TCursorRestartTag&) {
      // A page showed another process's change: the pass starts again.
      if (attempt > 1000) throw;
      if (othersTaken != nullptr) *othersTaken = false;
    }
  }
}

}  // namespace ldb

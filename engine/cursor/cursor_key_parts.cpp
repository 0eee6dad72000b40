// The second key part of an index's entries whose first part is one of a few
// values, read from the leaves alone: a join that needs only these two
// columns of a table's rows gets them without reading a record.
#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_probes.h"

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/key_images.h"

namespace ldb {

namespace {

constexpr std::int64_t kMaxKeyPartLeafSteps = std::int64_t(1) << 31;

}  // namespace

bool TCursorProbes::SecondIntegersOfKeys(const std::vector<std::vector<std::uint8_t>>& firsts,
                                       std::vector<std::int32_t>& seconds, std::vector<std::size_t>& runEnds) {
  RequireOpen();
  seconds.clear();
  runEnds.clear();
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
      seconds.clear();
      runEnds.clear();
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
      // Grown step by step, a large list would be copied at each step. The
      // counts of a damaged index may say anything: no more is reserved than
      // the index's pages can hold.
      const std::int64_t room =
          std::int64_t(std::max(c_.IndexWalk().Index().NextPageNumber(index_.Slot), 0)) * (kIndexPageSize / std::max<int>(index_.KeySize, 1));
      seconds.reserve(std::size_t(std::clamp<std::int64_t>(expected, 0, room)));
      for (const TRange& range : ranges) {
        const TKeyBuffer& low = range.Low;
        const TKeyBuffer& high = range.High;
        if (!range.Any) {
          runEnds.push_back(seconds.size());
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
              // another, each number read where it stands (a type of file
              // holds hundreds of thousands).
              const std::uint8_t* key = leaf.GetEntryKey(entry);
              const std::size_t stride = std::size_t(leaf.EntrySize()), n = std::size_t(leaf.EntryCount - entry + 1);
              std::size_t kept = seconds.size();
              seconds.resize(kept + n);
              for (std::size_t i = 0; i < n; ++i, key += stride) {
                const std::uint8_t* image = key + at + 1;
                // As DecodeIntegerKey reads it: big-endian, the sign bit flipped.
                const std::uint32_t bits = (std::uint32_t(image[0]) << 24) | (std::uint32_t(image[1]) << 16) |
                                           (std::uint32_t(image[2]) << 8) | image[3];
                seconds[kept] = std::int32_t(bits ^ 0x80000000u);
                // A NULL joins nothing.
                kept += key[at] != 0 ? 1 : 0;
              }
              seconds.resize(kept);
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
            if (key[at] != 0) seconds.push_back(DecodeIntegerKey(key + at + 1));
          }
          if (more) more = c_.IndexWalk().NextLeafPage(leaf, entry);
        }
        runEnds.push_back(seconds.size());
      }
      return true;
    } catch (const TCursorRestartTag&) {
      // A page showed another process's change: the pass starts again.
      if (attempt > 1000) throw;
    }
  }
}

}  // namespace ldb

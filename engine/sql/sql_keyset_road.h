// The keys of an index's key ranges as a set: each key once with the number
// of rows it had, ascending, and the first keys of an order of the key and
// that number picked without sorting the rest. A join grouped on (or
// ordered by) its inner table's unique key answers from these alone and
// reads only its page's inner records (TKeysetRoad).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ldb {

class TDataCursor;
class TDataQuery;
class TResultBuilder;
class TResultField;
class TSourceTable;

// Elements left as they are when a vector grows: the counted keys are
// written over whole, and zeroing them first would touch every page twice.
template <class T>
struct TUnsetAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUnsetAllocator<U>;
  };
  TUnsetAllocator() = default;
  template <class U>
  TUnsetAllocator(const TUnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct TKeyRows {
  std::vector<std::int32_t> Keys;
  // Each key's number of rows: a byte each when counted in a span of
  // bytes (Narrow, the counting's own bytes), else in Rows.
  std::vector<std::uint32_t, TUnsetAllocator<std::uint32_t>> Rows;
  std::vector<std::uint8_t> Narrow;
  bool NarrowRows = false;

  std::uint32_t RowsOf(std::size_t i) const { return NarrowRows ? Narrow[i] : Rows[i]; }
  // Keeps the keys keep(key, rows) holds for, in their order.
  template <class Keep>
  void KeepIf(Keep&& keep) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < Keys.size(); ++i) {
      if (!keep(Keys[i], RowsOf(i))) continue;
      Keys[kept] = Keys[i];
      if (NarrowRows) Narrow[kept] = Narrow[i];
      else Rows[kept] = Rows[i];
      ++kept;
    }
    Keys.resize(kept);
    (NarrowRows ? Narrow.resize(kept) : Rows.resize(kept));
  }
  void Clear() {
    Keys.clear();
    Rows.clear();
    Narrow.clear();
    NarrowRows = false;
  }
  // The room of keys counted and dropped given back: the rest of the run
  // takes it again instead of pages never touched.
  void Trim() {
    if (Keys.size() * 4 >= Keys.capacity()) return;
    Keys.shrink_to_fit();
    Rows.shrink_to_fit();
    Narrow.shrink_to_fit();
  }
  // Every key's rows added up.
  std::uint64_t TotalRows() const;
};

// The keys of ascending runs ([0, runEnds[0]), [runEnds[0], runEnds[1]),
// ...), each once with the number of times it occurs in all of them, where
// keepRows (asked once per number) holds for that number, or every key
// without it. The keys' storage may be taken for the keys counted.
void CountKeysOfRuns(std::vector<std::int32_t>& keys, const std::vector<std::size_t>& runEnds, TKeyRows& out,
                     const std::function<bool(std::uint32_t)>& keepRows = {});

// One ORDER BY item: the number of rows (a count) or the key, either way.
struct TKeyOrderItem {
  bool ByRows = false;
  bool Descending = false;
};

// The indexes into `keyed` of its first keys in the order of `items`, equal
// ones by ascending key, until `wanted` rows are reached: a key is one row
// (grouped) or as many rows as it had (ungrouped, each of them alike).
std::vector<std::uint32_t> FirstKeysInOrder(const TKeyRows& keyed, const std::vector<TKeyOrderItem>& items,
                                            bool grouped, std::uint64_t wanted);

// One state of a table for a road that reads several of its ranges: the
// table's read lock held (unless it already was) and, given a slot, the
// cursor switched to that index; both given back at the end, errors on the
// way back swallowed (the road's own error, if any, is the one raised).
class TReadLockedOrder {
 public:
  explicit TReadLockedOrder(TDataCursor& cursor, int slot = -1);
  ~TReadLockedOrder();
  TReadLockedOrder(const TReadLockedOrder&) = delete;
  TReadLockedOrder& operator=(const TReadLockedOrder&) = delete;

 private:
  void GiveBack() noexcept;
  TDataCursor& cursor_;
  bool held_ = false;
  int slot_ = -1;
};

// A unique index of the inner key alone that holds every integer from its
// first key to its last: a key is then held when it lies in between, which
// two records tell instead of a walk along every leaf (a catalogue whose
// files were never removed). False, first and last untouched, otherwise.
bool DenseKeyRange(TSourceTable& inner, int keyField, std::uint8_t keyType, std::int64_t& first, std::int64_t& last);

// The end of a join on its inner table's unique integer key, answered from
// the outer rows' keys counted (TKeyRows): grouped on that key with counts
// of the outer rows, or ungrouped (a row per outer row). Each road below
// writes the page's rows into the result, reading only those rows' inner
// records, or returns false with nothing written when it does not apply.
// The run lends what the rows are written with: the result's record and
// fillKnown, which writes a group's key and counts ([key, rows...]) into
// it.
class TKeysetRoad {
 public:
  TKeysetRoad(TDataQuery& query, TResultBuilder& builder, TSourceTable& inner, std::uint8_t keyType, int keyField,
              std::int16_t keyResultField, std::vector<std::uint8_t>& record,
              const std::function<void(const std::int64_t*)>& fillKnown)
      : Query(query), Builder(builder), Inner(inner), KeyType(keyType), KeyField(keyField),
        KeyResultField(keyResultField), Record(record), FillKnown(fillKnown) {}

  // Groups (or rows) whose order reads only the counts and the key: the
  // keys the inner table holds counted, the page's first ones picked in
  // order without sorting the rest.
  bool FinishFromKeys(TKeyRows& keyed, const std::vector<std::int16_t>& countFields);
  // Ordered by one inner column (ungrouped: that column, then the key) that
  // an index of that column and the key orders as the result's sort does:
  // the index walked from its start, each entry's key tested against the
  // kept keys, until the page's rows are met.
  bool FinishInIndexOrder(TKeyRows& keyed);
  // Ordered by one inner text column (ungrouped: then the key), when the
  // kept keys are many: the key's index walked once beside them gives each
  // kept record, its text read where it lies, and the page's first keys kept
  // by the result sort's own order (the text's bytes, then the key).
  bool FinishByColumnScan(TKeyRows& keyed, std::size_t countColumns);

 private:
  // The keys the inner table holds kept, the others dropped.
  void KeepHeldKeys(TKeyRows& keyed);
  // The one inner column the page is ordered by, ascending (ungrouped, the
  // key after it), with a row limit (limit, onlyCounted); null when the
  // statement or the inner cursor (remote, a range or filter bitmap,
  // physical order) does not fit the roads that walk in its order.
  const TResultField* InnerOrderColumn(std::int64_t& limit, std::int64_t& onlyCounted);
  // The slot of an index of the ordered column and the key that orders its
  // entries as the result's sort orders the rows (-1 none).
  int IndexInResultOrder(const TResultField& ordered);

  TDataQuery& Query;
  TResultBuilder& Builder;
  TSourceTable& Inner;
  const std::uint8_t KeyType;
  const int KeyField;
  const std::int16_t KeyResultField;
  std::vector<std::uint8_t>& Record;
  const std::function<void(const std::int64_t*)> FillKnown;
};

}  // namespace ldb

#include "engine/sql/sql_keyset_road.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "base/byte_order.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_leaf_entries.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/index_file.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/sql/engine_services.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/services/stored_integers.h"
#include "engine/tables/data_table.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_probes.h"

namespace ldb {

std::uint64_t TKeyRows::TotalRows() const {
  std::uint64_t total = 0;
  if (NarrowRows) {
    for (const std::uint8_t rows : Narrow) total += rows;
  } else {
    for (const std::uint32_t rows : Rows) total += rows;
  }
  return total;
}

namespace {

// The page's rows as they are made, into the result: gathered and appended
// in one run where the result takes rows in bulk (no BLOB column), one by
// one otherwise. A run left open by an error is finished on the way out,
// its own errors swallowed (the road's error is the one raised).
class TResultRowsOut {
 public:
  TResultRowsOut(TDataQuery& query, TDataCursor& result, std::vector<std::uint8_t>& record)
      : result_(result), record_(record) {
    bulk_ = !query.Road().HasBlobColumns && !query.Road().HasComputedBlob && result.Maintenance().CanAppendInBulk();
  }
  ~TResultRowsOut() {
    try {
      if (bulk_) result_.Maintenance().FinishBulkAppend();
    } catch (...) {
    }
  }
  TResultRowsOut(const TResultRowsOut&) = delete;
  TResultRowsOut& operator=(const TResultRowsOut&) = delete;

  // The record as it stands now.
  void Append() {
    if (!bulk_) {
      result_.Changes().AppendRecord(record_.data(), false);
      return;
    }
    pending_.insert(pending_.end(), record_.begin(), record_.end());
    // Appended a block at a time: a far page's rows above it never stand
    // in memory all at once.
    if (pending_.size() >= kBlockBytes) Flush();
  }
  void Finish() {
    Flush();
    if (bulk_) {
      bulk_ = false;
      result_.Maintenance().FinishBulkAppend();
    }
  }

 private:
  void Flush() {
    if (!pending_.empty()) result_.Maintenance().AppendInBulk(pending_.data(), pending_.size() / record_.size());
    pending_.clear();
  }

  static constexpr std::size_t kBlockBytes = std::size_t(256) << 10;
  TDataCursor& result_;
  std::vector<std::uint8_t>& record_;
  bool bulk_ = false;
  std::vector<std::uint8_t> pending_;
};

// The answers of keepRows, asked once for each number of rows.
class TRowsAnswers {
 public:
  explicit TRowsAnswers(const std::function<bool(std::uint32_t)>& keepRows) : keepRows_(keepRows) {}
  bool KeepsAll() const { return !keepRows_; }
  bool Keeps(std::uint32_t rows) {
    if (!keepRows_) return true;
    if (rows >= answers_.size()) answers_.resize(std::size_t(rows) + 1, -1);
    if (answers_[rows] < 0) answers_[rows] = keepRows_(rows) ? 1 : 0;
    return answers_[rows] == 1;
  }

 private:
  const std::function<bool(std::uint32_t)>& keepRows_;
  std::vector<std::int8_t> answers_;
};

// Counting in a byte per integer of the keys' span, when the span is not
// much wider than the keys are many: each key is one increment, and the
// span is read back a word at a time. The keys found are written over the
// keys counted and their numbers over the counts (the n-th key found lies
// at or past the n-th byte), so no page is touched anew. False, with
// nothing kept, when a key occurs more often than a byte counts.
bool CountInSpan(std::vector<std::int32_t>& keys, std::size_t used, std::int64_t least, std::int64_t span,
                 std::uint32_t bound, TRowsAnswers& answers, TKeyRows& out) {
  std::vector<std::uint8_t> counts(std::size_t(span) + 8, 0);
  if (bound > 0) {
    // No key counted more often than there are runs: no byte can fill.
    for (std::size_t i = 0; i < used; ++i) ++counts[std::size_t(std::int64_t(keys[i]) - least)];
  } else {
    for (std::size_t i = 0; i < used; ++i) {
      std::uint8_t& c = counts[std::size_t(std::int64_t(keys[i]) - least)];
      if (c == std::numeric_limits<std::uint8_t>::max()) return false;
      ++c;
    }
  }
  std::int32_t* key = keys.data();
  std::uint8_t* rows = counts.data();
  // The keys found and their counts, handed over where they were written.
  const auto handOver = [&] {
    const std::size_t found = std::size_t(key - keys.data());
    out.Keys.swap(keys);
    out.Keys.resize(found);
    out.Narrow.swap(counts);
    out.Narrow.resize(found);
    out.NarrowRows = true;
    return true;
  };
  // The numbers kept, when they are those from some number up (every
  // number, or all of several keywords): each word's bytes at or above it
  // found at once, the rest never looked at one by one.
  std::uint32_t from = 0;
  if (bound > 0) {
    bool monotone = true;
    for (std::uint32_t count = 1; count <= bound && monotone; ++count) {
      const bool kept = answers.Keeps(count);
      if (kept && from == 0) from = count;
      else if (!kept && from != 0) monotone = false;
    }
    if (from == 0) from = bound + 1;
    if (!monotone) from = 0;
  }
  if (from > 0) {
    // A count is at most 127: adding 128 - from carries into a byte's top
    // bit exactly when the count reaches `from`, never past the byte.
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kTops = 0x8080808080808080ull;
    const std::uint64_t add = std::uint64_t(128 - from) * kOnes;
    // The write positions and the span in locals: the lambdas hold the
    // outer ones by reference, which would keep them in memory, a load and
    // a store for every key found.
    std::int32_t* keyAt = key;
    std::uint8_t* rowsAt = rows;
    const std::uint8_t* const bytes = counts.data();
    const std::size_t end = std::size_t(span);
    for (std::size_t at = 0; at < end; at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + at, sizeof word);
      for (std::uint64_t tops = (word + add) & kTops; tops != 0; tops &= tops - 1) {
        const int bit = std::countr_zero(tops) & ~7;
        *keyAt++ = std::int32_t(least + std::int64_t(at) + (bit >> 3));
        *rowsAt++ = std::uint8_t(word >> bit);
      }
    }
    key = keyAt;
    rows = rowsAt;
    return handOver();
  }
  const auto scan = [&](auto&& keeps) {
    for (std::size_t at = 0; at < std::size_t(span); at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, &counts[at], sizeof word);
      // Each byte that counts a key, lowest first (the bytes past the span
      // are zero).
      while (word != 0) {
        const int bit = std::countr_zero(word);
        const std::uint32_t count = std::uint32_t(word >> (bit & ~7)) & 0xFF;
        word &= ~(std::uint64_t(0xFF) << (bit & ~7));
        if (!keeps(count)) continue;
        *key++ = std::int32_t(least + std::int64_t(at) + (bit >> 3));
        *rows++ = std::uint8_t(count);
      }
    }
  };
  if (answers.KeepsAll()) {
    scan([](std::uint32_t) { return true; });
  } else {
    // Each count's answer, asked once: a byte's worth of them.
    std::int8_t keeps[256];
    std::fill(std::begin(keeps), std::end(keeps), std::int8_t(-1));
    scan([&](std::uint32_t count) {
      if (keeps[count] < 0) keeps[count] = answers.Keeps(count) ? 1 : 0;
      return keeps[count] == 1;
    });
  }
  return handOver();
}

}  // namespace

void CountKeysOfRuns(std::vector<std::int32_t>& keys, const std::vector<std::size_t>& runEnds, TKeyRows& out,
                     const std::function<bool(std::uint32_t)>& keepRows) {
  out.Clear();
  TRowsAnswers answers(keepRows);
  std::vector<std::size_t> at, ends;
  std::size_t begin = 0;
  std::int64_t least = std::numeric_limits<std::int64_t>::max(), most = std::numeric_limits<std::int64_t>::min();
  for (const std::size_t end : runEnds) {
    if (end > begin && end <= keys.size()) {
      at.push_back(begin);
      ends.push_back(end);
      // Each run ascends: its ends are its least and greatest keys.
      least = std::min<std::int64_t>(least, keys[begin]);
      most = std::max<std::int64_t>(most, keys[end - 1]);
    }
    begin = std::max(begin, end);
  }
  if (at.empty()) return;
  const std::size_t used = std::min(begin, keys.size());
  const std::int64_t span = most - least + 1;
  // A span much wider than the keys are many is read in runs instead.
  constexpr std::int64_t kSpanPerKey = 32, kSmallSpan = 1 << 16;
  if (at.size() > 1 && span <= std::max<std::int64_t>(std::int64_t(used) * kSpanPerKey, kSmallSpan)) {
    // Runs that each strictly ascend count a key at most once each.
    bool strict = at.size() < 128;
    for (std::size_t r = 0; r < at.size() && strict; ++r) {
      bool ascends = true;
      for (std::size_t i = at[r] + 1; i < ends[r]; ++i) ascends &= keys[i] > keys[i - 1];
      strict = ascends;
    }
    // Keys between the runs are counted too: they must be none.
    std::size_t covered = 0;
    for (std::size_t r = 0; r < at.size(); ++r) covered += ends[r] - at[r];
    if (covered != used) strict = false;
    if (CountInSpan(keys, used, least, span, strict ? std::uint32_t(at.size()) : 0, answers, out)) return;
    out.Clear();
  }
  // One run that strictly ascends (the links of one keyword) is its own
  // keys, each once: they are handed over where they lie.
  if (at.size() == 1) {
    const std::size_t first = at[0], count = ends[0] - at[0];
    bool strict = true;
    for (std::size_t i = first + 1; i < ends[0] && strict; ++i) strict = keys[i] > keys[i - 1];
    if (strict) {
      if (!answers.Keeps(1)) return;
      if (first > 0) std::memmove(keys.data(), keys.data() + first, count * sizeof(std::int32_t));
      keys.resize(count);
      out.Keys.swap(keys);
      out.Narrow.assign(count, 1);
      out.NarrowRows = true;
      return;
    }
  }
  const auto emit = [&](std::int32_t key, std::uint32_t rows) {
    if (!answers.Keeps(rows)) return;
    out.Keys.push_back(key);
    out.Rows.push_back(rows);
  };
  // One run, or many, read in order (many sorted as one).
  if (at.size() == 1 || at.size() > 8) {
    std::vector<std::int32_t> sorted;
    const std::int32_t* first = keys.data() + at[0];
    std::size_t count = ends[0] - at[0];
    if (at.size() > 1) {
      sorted.assign(keys.begin(), keys.begin() + std::ptrdiff_t(used));
      std::sort(sorted.begin(), sorted.end());
      first = sorted.data();
      count = sorted.size();
    }
    for (std::size_t i = 0; i < count;) {
      std::size_t end = i + 1;
      while (end < count && first[end] == first[i]) ++end;
      emit(first[i], std::uint32_t(end - i));
      i = end;
    }
    return;
  }
  // A few runs: merged head by head, each key counted as it passes.
  std::size_t live = at.size();
  while (live > 0) {
    std::int32_t key = keys[at[0]];
    for (std::size_t j = 1; j < live; ++j) key = std::min(key, keys[at[j]]);
    std::uint32_t rows = 0;
    for (std::size_t j = 0; j < live;) {
      while (at[j] < ends[j] && keys[at[j]] == key) {
        ++at[j];
        ++rows;
      }
      if (at[j] == ends[j]) {
        // A run at its end leaves the heads.
        --live;
        at[j] = at[live];
        ends[j] = ends[live];
        continue;
      }
      ++j;
    }
    emit(key, rows);
  }
}

std::vector<std::uint32_t> FirstKeysInOrder(const TKeyRows& keyed, const std::vector<TKeyOrderItem>& items,
                                            bool grouped, std::uint64_t wanted) {
  // Every count is the key's number of rows: the first count item decides
  // among counts, a key item decides every tie left (keys are distinct, or
  // their rows alike), and the items after it are never reached.
  bool byRows = false, rowsDescending = false, keyDescending = false;
  for (const TKeyOrderItem& item : items) {
    if (!item.ByRows) {
      keyDescending = item.Descending;
      break;
    }
    if (!byRows) {
      byRows = true;
      rowsDescending = item.Descending;
    }
  }
  std::vector<std::uint32_t> picked;
  const std::size_t n = keyed.Keys.size();
  std::uint64_t rows = 0;
  const auto take = [&](std::size_t i) {
    picked.push_back(std::uint32_t(i));
    rows += grouped ? 1 : keyed.RowsOf(i);
    return rows >= wanted;
  };
  if (wanted == 0 || n == 0) return picked;
  if (!byRows) {
    if (!keyDescending) {
      for (std::size_t i = 0; i < n && !take(i);) ++i;
    } else {
      for (std::size_t i = n; i-- > 0 && !take(i);) {
      }
    }
    return picked;
  }
  // By number of rows, when the numbers are few: the keys of each number
  // counted first.
  constexpr std::uint32_t kFewNumbers = 64;
  std::vector<std::uint32_t> keysWith(kFewNumbers + 1, 0);
  bool few = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = keyed.RowsOf(i);
    if (r > kFewNumbers) {
      few = false;
      break;
    }
    ++keysWith[r];
  }
  if (few && grouped) {
    // How many keys each number gives, in the order of the numbers, until
    // the rows wanted; then one walk in key order hands each key to its
    // number while that wants more, and ends when none does.
    std::uint32_t needs[kFewNumbers + 1] = {};
    std::uint64_t needed = 0;
    for (std::uint32_t step = 0; step <= kFewNumbers && needed < wanted; ++step) {
      const std::uint32_t r = rowsDescending ? kFewNumbers - step : step;
      needs[r] = std::uint32_t(std::min<std::uint64_t>(keysWith[r], wanted - needed));
      needed += needs[r];
    }
    // Each number's keys go to their own stretch of the picked keys.
    std::uint32_t start[kFewNumbers + 1] = {}, filled[kFewNumbers + 1] = {};
    std::uint32_t at = 0;
    for (std::uint32_t step = 0; step <= kFewNumbers; ++step) {
      const std::uint32_t r = rowsDescending ? kFewNumbers - step : step;
      start[r] = at;
      at += needs[r];
    }
    picked.resize(at);
    std::uint64_t found = 0;
    const auto hand = [&](std::size_t i) {
      const std::uint32_t r = keyed.RowsOf(i);
      if (filled[r] >= needs[r]) return false;
      picked[start[r] + filled[r]++] = std::uint32_t(i);
      return ++found == needed;
    };
    if (!keyDescending) {
      for (std::size_t i = 0; i < n && !hand(i);) ++i;
    } else {
      for (std::size_t i = n; i-- > 0 && !hand(i);) {
      }
    }
    return picked;
  }
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t ra = keyed.RowsOf(a), rb = keyed.RowsOf(b);
    if (ra != rb) return rowsDescending ? ra > rb : ra < rb;
    return keyDescending ? keyed.Keys[a] > keyed.Keys[b] : keyed.Keys[a] < keyed.Keys[b];
  };
  // Grouped, a key is a row; ungrouped the rows of the first keys may fall
  // short of those wanted, so all are ordered.
  const std::size_t head = grouped ? std::size_t(std::min<std::uint64_t>(wanted, n)) : n;
  std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(head), order.end(), before);
  for (std::size_t i = 0; i < head; ++i)
    if (take(order[i])) break;
  return picked;
}

bool DenseKeyRange(TSourceTable& inner, int keyField, std::uint8_t keyType, std::int64_t& denseFirst,
                   std::int64_t& denseLast) {
  TDataCursor& innerCursor = *inner.Cursor();
  if (innerCursor.IsRemote() || innerCursor.GetTable() == nullptr || innerCursor.Index().Slot == kPhysicalOrderSlot ||
      innerCursor.Range().Active || innerCursor.Filters().UseBitmap())
    return false;
  const TIndexDescriptor d = TableIndexDescriptor(innerCursor, innerCursor.Index().Slot);
  const std::int32_t keys = innerCursor.Navigator().RecordCount();
  if (!d.Unique() || d.FieldCount() != 1 || d.FieldNumber(0) != keyField || d.Descending() || d.FieldDescending(0) ||
      d.RebuildMark() || d.DropMark() || keys <= 0)
    return false;
  const auto edge = [&](bool last, std::int64_t& value) {
    if (last) {
      innerCursor.SetToEnd();
      if (innerCursor.GetPriorRecord(inner.RecordBuffer.data()) != LDB_NONE) return false;
    } else {
      innerCursor.SetToBegin();
      if (innerCursor.GetNextRecord(inner.RecordBuffer.data()) != LDB_NONE) return false;
    }
    std::uint8_t stored[256] = {};
    bool isNull = true;
    innerCursor.Fields().GetField(keyField, inner.RecordBuffer.data(), isNull, stored);
    if (isNull) return false;
    value = ReadStoredInteger(keyType, stored);
    return true;
  };
  std::int64_t first = 0, last = 0;
  if (!edge(false, first) || !edge(true, last) || last < first || last - first + 1 != keys) return false;
  denseFirst = first;
  denseLast = last;
  return true;
}

void TKeysetRoad::KeepHeldKeys(TKeyRows& keyed) {
  TDataCursor& innerCursor = *Inner.Cursor();
  // The keys the inner table holds: those of a dense index's span are one
  // block of the ascending keys; the others are asked of the index.
  if (!keyed.Keys.empty()) {
    std::int64_t first = 0, last = -1;
    DenseKeyRange(Inner, KeyField, KeyType, first, last);
    std::size_t low = 0, high = 0;
    if (last >= first) {
      low = std::size_t(std::lower_bound(keyed.Keys.begin(), keyed.Keys.end(), first) - keyed.Keys.begin());
      high = std::size_t(std::upper_bound(keyed.Keys.begin(), keyed.Keys.end(), last) - keyed.Keys.begin());
    }
    const std::size_t outside = keyed.Keys.size() - (high - low);
    if (outside > 0) {
      std::vector<std::uint8_t> images(outside * 8, 0), found;
      std::size_t k = 0;
      for (std::size_t i = 0; i < keyed.Keys.size(); ++i)
        if (i < low || i >= high) WriteStoredInteger(KeyType, keyed.Keys[i], &images[8 * k++]);
      innerCursor.Probes().HasUniqueKeysInOrder(KeyField, images.data(), 8, outside, found);
      std::size_t i = 0;
      k = 0;
      keyed.KeepIf([&](std::int32_t, std::uint32_t) {
        const bool inside = i >= low && i < high;
        ++i;
        return inside || found[k++] != 0;
      });
    }
  }
}

namespace {

// Types whose index key orders as the result's sort compares them, a NULL
// aside: a number's or a date's image.
bool KeyOrdersAsValue(std::uint8_t type) {
  switch (type) {
    case kFieldDate:
    case kFieldTime:
    case kFieldTimestamp:
    case kFieldSmallint:
    case kFieldInteger:
    case kFieldWord:
    case kFieldLargeint:
      return true;
    default:
      return false;
  }
}

// Keys passed per kept group before the walk gives up: an index entry costs
// a small share of what reading one group's record does.
constexpr std::uint64_t kWalkKeysPerGroup = 128;

// Groups per record of the table below which reading each kept group's
// record through the key's index costs less than one walk along it.
constexpr std::uint64_t kRecordsPerScannedGroup = 64;

// Entries of a packed index passed for the cost of one record read: the
// walk reads leaves after the first from their images, an entry at a time,
// in file order, where the records of the kept groups lie scattered (their
// reads cost the system more than the walk's).
constexpr std::uint64_t kPackedEntriesPerRecord = 16;

}  // namespace

const TResultField* TKeysetRoad::InnerOrderColumn(std::int64_t& limit, std::int64_t& onlyCounted) {
  // Grouped, the rows come in key order, so equal values keep it; ungrouped,
  // the key must be asked for after the column (rows of one key are alike).
  const bool grouped = Query.Grouped();
  if (!Query.HasOrderBy() || Query.OrderBy().size() != (grouped ? 1u : 2u) || Query.OrderBy().front()->Descending ||
      KeyType != kFieldInteger)
    return nullptr;
  if (!grouped && (Query.OrderBy().back()->ColumnNumber != KeyResultField || Query.OrderBy().back()->Descending))
    return nullptr;
  limit = Query.OutputLimit(&onlyCounted);
  if (limit < 0) return nullptr;
  const TResultField* ordered = nullptr;
  for (const auto& c : Query.Columns())
    if (c->ResultFieldNumber == Query.OrderBy().front()->ColumnNumber) ordered = c.get();
  if (ordered == nullptr || ordered->Computed || ordered->Aggregate != agNone || ordered->Table != &Inner ||
      ordered->FieldNumber == KeyField)
    return nullptr;
  TDataCursor& innerCursor = *Inner.Cursor();
  if (innerCursor.IsRemote() || innerCursor.GetTable() == nullptr || innerCursor.Range().Active ||
      innerCursor.Filters().UseBitmap() || innerCursor.Index().Slot == kPhysicalOrderSlot)
    return nullptr;
  return ordered;
}

int TKeysetRoad::IndexInResultOrder(const TResultField& ordered) {
  TDataCursor& innerCursor = *Inner.Cursor();
  const TFieldDescriptor& column = innerCursor.Fields().GetTableFieldDescriptor(ordered.FieldNumber);
  if (column.NotStored()) return -1;
  if (!KeyOrdersAsValue(column.Type())) {
    // A text: the result's sort builds its key as a case-sensitive index of
    // the result's language builds it, and compares it alike (bytes in a
    // table without a language, the language's order else, NULL first). The
    // two agree when both tables have one language and the result keeps the
    // text as stored, in a field as wide (the compared room is the field's).
    TDataCursor& result = *Query.Outcome().ResultCursorObject;
    const TFieldDescriptor copy = result.Fields().GetFieldDescriptor(ordered.ResultFieldNumber);
    if (column.Type() != kFieldString || copy.Type() != kFieldString || copy.StoredSize() != column.StoredSize() ||
        copy.CharCase() != 0 || Query.OrderByNoCase() || result.Layout().LocaleID != innerCursor.Layout().LocaleID ||
        result.Layout().SortID != innerCursor.Layout().SortID)
      return -1;
  }
  const int secondary = SecondaryIndexCount(innerCursor);
  for (int slot = 1; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(innerCursor, slot);
    if (d.FieldCount() == 2 && d.FieldNumber(0) == ordered.FieldNumber && d.FieldNumber(1) == KeyField &&
        !d.Descending() && !d.FieldDescending(0) && !d.FieldDescending(1) && !d.NoCase() && !d.RebuildMark() &&
        !d.DropMark() && !d.Temporary())
      return slot;
  }
  return -1;
}

bool TKeysetRoad::FinishInIndexOrder(TKeyRows& keyed) {
  // The order of an index of the column and the key: equal values by key.
  std::int64_t limit = 0, onlyCounted = 0;
  const TResultField* ordered = InnerOrderColumn(limit, onlyCounted);
  if (ordered == nullptr) return false;
  TDataCursor& innerCursor = *Inner.Cursor();
  const int chosen = IndexInResultOrder(*ordered);
  if (chosen < 0) return false;
  if (Inner.RecordBuffer.size() < innerCursor.Layout().RecordSize) Inner.RecordBuffer.assign(innerCursor.Layout().RecordSize, 0);
  KeepHeldKeys(keyed);
  const bool grouped = Query.Grouped();
  // Ungrouped, a key (by its place in keyed) is as many rows as it had,
  // each alike.
  const auto rowsOf = [&](std::uint32_t i) -> std::uint64_t { return grouped ? 1 : keyed.RowsOf(i); };
  const std::uint64_t total = grouped ? keyed.Keys.size() : keyed.TotalRows();
  const std::uint64_t shown = std::min<std::uint64_t>(total, std::uint64_t(limit));
  // A walk expected to pass many more entries than reading every group's
  // record would cost is not begun; one that meets more than that stops.
  const std::uint64_t records = std::uint64_t(std::max<std::int32_t>(innerCursor.Navigator().RecordCount(), 0));
  const std::uint64_t budget = std::max<std::uint64_t>(total * kWalkKeysPerGroup, 4096);
  if (total > 0 && shown * (records / total + 1) > budget / 2) return false;
  // An entry of a packed leaf passed costs about a sixteenth of what reading
  // one kept group's record where it lies does, so a walk expected to pass
  // more entries than that is left to the road that reads those records
  // (FinishByColumnScan), where it applies.
  const bool packed = TableIndexDescriptor(innerCursor, chosen).Compression() != 0;
  if (packed && total > 0 && total * kRecordsPerScannedGroup >= records &&
      shown * (records / total + 1) > total * kPackedEntriesPerRecord)
    return false;

  // The page's keys (their places in keyed), walking the index until
  // `shown` rows are met.
  std::vector<std::uint32_t> picked;
  if (shown > 0) {
    const std::int64_t least = keyed.Keys.front(), most = keyed.Keys.back();
    std::vector<std::uint64_t> member(std::size_t((most - least) / 64 + 1), 0);
    for (const std::int32_t key : keyed.Keys) {
      const std::uint64_t at = std::uint64_t(std::int64_t(key) - least);
      member[at / 64] |= std::uint64_t(1) << (at % 64);
    }
    // The keys below each word of the bitmap: a member's place in keyed is
    // that and the members below it in its word, with no search.
    std::vector<std::uint32_t> below(member.size(), 0);
    for (std::size_t w = 1; w < member.size(); ++w)
      below[w] = below[w - 1] + std::uint32_t(std::popcount(member[w - 1]));
    const TReadLockedOrder locked(innerCursor, chosen);
    const TCursorIndex& index = innerCursor.Index();
    if (index.Slot != chosen || index.Fields.size() < 2 ||
        (!KeyOrdersAsValue(index.Fields[0].Type()) && index.Fields[0].Type() != kFieldString) ||
        index.Fields[1].Type() != kFieldInteger || index.Fields[1].StoredSize() != 4 ||
        FieldKeySize(kFieldInteger, 4) != 4)
      return false;
    // Each key: a null byte and the value's image per field.
    const int at = 1 + FieldKeySize(index.Fields[0].Type(), index.Fields[0].StoredSize());
    if (at + 1 + 4 > int(index.KeySize)) return false;
    std::uint64_t met = 0;
    try {
      TLeafEntries entries(innerCursor);
      std::uint64_t passed = 0;
      // Of each entry only the key's last field: its null byte and image.
      const bool walked = entries.Each(at, 1 + 4, [&](const std::uint8_t* field) {
        if (++passed > budget) return false;
        if (field[0] == 0) return true;
        const std::int64_t id = DecodeIntegerKey(field + 1);
        if (id < least || id > most) return true;
        const std::uint64_t bit = std::uint64_t(id - least), word = member[bit / 64];
        if ((word >> (bit % 64) & 1) == 0) return true;
        // A NULL comes first in the index as in the result's sort, equal
        // ones by key alike.
        const std::uint32_t i =
            below[bit / 64] + std::uint32_t(std::popcount(word & ((std::uint64_t(1) << (bit % 64)) - 1)));
        picked.push_back(i);
        met += rowsOf(i);
        return met < shown;
      });
      if (!walked || passed > budget) return false;
    } catch (const TCursorRestartTag&) {
      // Another process's change under way: the records tell instead.
      return false;
    }
    // An index short of keys the table holds is damaged or changing.
    if (met < shown) return false;
  }

  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  Query.Outcome().RowsBeforeLimit = std::int64_t(total);
  std::vector<std::uint8_t> image(innerCursor.Layout().RecordSize, 0);
  std::int64_t group[2] = {0, 0};
  std::uint64_t written = 0;
  std::int32_t leaf = 0;
  TResultRowsOut out(Query, result, Record);
  for (const std::uint32_t i : picked) {
    const std::int32_t key = keyed.Keys[i];
    group[0] = key;
    group[1] = std::int64_t(keyed.RowsOf(i));
    const std::uint64_t rows = std::min<std::uint64_t>(rowsOf(i), shown - written);
    bool read = false, held = true;
    for (std::uint64_t r = 0; r < rows && held; ++r) {
      result.Changes().InitRecordDefaults(Record.data());
      // Rows above the page hold only what the keys tell; no record is read.
      if (written++ >= std::uint64_t(onlyCounted)) {
        if (!read) {
          read = true;
          std::fill(image.begin(), image.end(), std::uint8_t(0));
          std::uint8_t bytes[8] = {};
          WriteStoredInteger(KeyType, key, bytes);
          innerCursor.Fields().SetTableField(KeyField, image.data(), false, bytes);
          leaf = 0;
          // A partner another process removed since gives no row.
          held = innerCursor.Probes().ProbeUniqueKeyNear(image.data(), Inner.RecordBuffer.data(), leaf);
          if (!held) continue;
          Inner.AtEnd = false;
        }
        Builder.FillResultRow(Record.data());
      }
      FillKnown(group);
      out.Append();
    }
  }
  out.Finish();
  return true;
}

namespace {

// A text's place in the result sort of a language-free table: NULL first,
// then the bytes up to the terminator (at most the field's room less one)
// compared unsigned, a shorter text before a longer one it begins.
struct TTextKey {
  const std::uint8_t* Bytes = nullptr;
  std::size_t Length = 0;
  bool Null = true;
};

TTextKey TextKeyOf(const std::uint8_t* field, std::size_t room) {
  TTextKey k;
  if (field[0] == 0) return k;
  k.Null = false;
  k.Bytes = field + 1;
  k.Length = room == 0 ? 0 : strnlen(reinterpret_cast<const char*>(field + 1), room - 1);
  return k;
}

int CompareTextKeys(const TTextKey& a, const TTextKey& b) {
  if (a.Null != b.Null) return a.Null ? -1 : 1;
  if (a.Null) return 0;
  const int c = std::memcmp(a.Bytes, b.Bytes, std::min(a.Length, b.Length));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.Length < b.Length ? -1 : (a.Length > b.Length ? 1 : 0);
}

}  // namespace

bool TKeysetRoad::FinishByColumnScan(TKeyRows& keyed, std::size_t countColumns) {
  if (Query.OrderByNoCase()) return false;
  std::int64_t limit = 0, onlyCounted = 0;
  const TResultField* ordered = InnerOrderColumn(limit, onlyCounted);
  if (ordered == nullptr) return false;
  TDataCursor& innerCursor = *Inner.Cursor();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  if (result.Layout().LocaleID != kAnsiStandardLanguage) return false;
  // The sort compares the result's copy of the text: it must be the text
  // as stored, in a field as wide.
  const TFieldDescriptor& text = innerCursor.Fields().GetTableFieldDescriptor(ordered->FieldNumber);
  const TFieldDescriptor copy = result.Fields().GetFieldDescriptor(ordered->ResultFieldNumber);
  const TFieldDescriptor& key = innerCursor.Fields().GetTableFieldDescriptor(KeyField);
  const std::size_t recordSize = innerCursor.Layout().RecordSize;
  if (text.Type() != kFieldString || text.NotStored() || copy.Type() != kFieldString || copy.StoredSize() != text.StoredSize() ||
      copy.CharCase() != 0 || text.StoredSize() == 0 || std::size_t(text.Offset()) + text.StoredSize() + 1 > recordSize ||
      key.Type() != kFieldInteger || key.StoredSize() != 4 || std::size_t(key.Offset()) + 5 > recordSize)
    return false;
  const TIndexDescriptor d = TableIndexDescriptor(innerCursor, innerCursor.Index().Slot);
  if (!d.Unique() || d.FieldCount() != 1 || d.FieldNumber(0) != KeyField || d.Descending() || d.FieldDescending(0) ||
      d.RebuildMark() || d.DropMark())
    return false;
  if (Inner.RecordBuffer.size() < recordSize) Inner.RecordBuffer.assign(recordSize, 0);
  KeepHeldKeys(keyed);
  const std::uint64_t total = keyed.Keys.size();
  const std::uint64_t shown = std::min<std::uint64_t>(total, std::uint64_t(limit));
  const std::uint64_t records = std::uint64_t(std::max<std::int32_t>(innerCursor.Navigator().RecordCount(), 0));
  if (total * kRecordsPerScannedGroup < records) return false;
  // Ungrouped, each key is one row here (the links of one keyword name each
  // file once): a key of several rows is left to the result's sort.
  if (!Query.Grouped() && keyed.TotalRows() != total) return false;

  // The page's groups: the kept keys' texts, the first `shown` of them by
  // text and key. The texts met go to a buffer half as long again as the
  // page's rows; when it fills, those past the first `shown` are dropped at
  // once (a partition, not a heap kept in order at every text), and the last
  // one kept bounds the texts taken after.
  struct TKept {
    std::int32_t Key;
    std::uint32_t At;  // its text's place in `texts`
    TTextKey Text;     // that text, measured once
  };
  const std::size_t room = text.StoredSize();
  std::vector<std::uint8_t> texts;
  std::vector<TKept> kept;
  std::vector<std::uint32_t> freeAt;
  const auto before = [&](const TKept& a, const TKept& b) {
    const int c = CompareTextKeys(a.Text, b.Text);
    return c != 0 ? c < 0 : a.Key < b.Key;
  };
  // The first `shown` texts of the buffer kept, the others' room freed.
  const auto cut = [&] {
    if (kept.size() <= shown) return;
    std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(shown - 1), kept.end(), before);
    for (std::size_t i = std::size_t(shown); i < kept.size(); ++i) freeAt.push_back(kept[i].At);
    kept.resize(std::size_t(shown));
  };
  if (shown > 0) {
    const TReadLockedOrder locked(innerCursor);
    const TCursorIndex& index = innerCursor.Index();
    if (index.Fields.empty() || index.Fields[0].Type() != kFieldInteger || index.KeySize < 5) return false;
    const std::size_t capacity = std::size_t(shown) + std::max<std::size_t>(std::size_t(shown) / 2, 64);
    texts.reserve(capacity * (room + 1));
    kept.reserve(capacity);
    const std::size_t textAt = text.Offset(), keyAt = key.Offset();
    const bool autoKey = key.IsAutoInc();
    bool damaged = false;
    std::int32_t wanted = 0;
    // The last text kept at the last cut: a text not before it is not kept.
    bool bounded = false;
    TTextKey bound;
    const auto offer = [&](const std::uint8_t* image) {
      // A record that is not the live one of the key its entry names is
      // another process's change under way.
      // The key where the cursor's field reader finds it: an automatic
      // number has no null byte.
      const std::uint8_t* stored = image + keyAt + (autoKey ? 0 : 1);
      if (image[0] != 0 || (!autoKey && image[keyAt] == 0) || ReadStoredInteger(kFieldInteger, stored) != wanted) {
        damaged = true;
        return;
      }
      // Keys come ascending: an equal text comes after those kept.
      if (bounded && CompareTextKeys(TextKeyOf(image + textAt, room), bound) >= 0) return;
      if (kept.size() == capacity) {
        cut();
        bounded = true;
        // The cut's last text stays where it is until the next cut.
        bound = kept[std::size_t(shown - 1)].Text;
        if (CompareTextKeys(TextKeyOf(image + textAt, room), bound) >= 0) return;
      }
      std::uint32_t at = 0;
      if (!freeAt.empty()) {
        at = freeAt.back();
        freeAt.pop_back();
      } else {
        at = std::uint32_t(texts.size());
        texts.resize(texts.size() + room + 1);
      }
      std::memcpy(texts.data() + at, image + textAt, room + 1);
      // The text points into `texts`, which is reserved whole above and
      // never moves.
      kept.push_back({wanted, at, TextKeyOf(texts.data() + at, room)});
    };
    TIndexWalk& walk = innerCursor.IndexWalk();
    try {
      TPage leaf;
      int entry = 0;
      std::int64_t recordNo = 0;
      walk.DescendToEdge(false, leaf, entry, recordNo);
      std::size_t next = 0, met = 0;
      const std::size_t count = keyed.Keys.size();
      std::vector<std::uint8_t> scratch(recordSize, 0);
      // An entry's key, a NULL before every number.
      const auto idAt = [&](int e) -> std::int64_t {
        const std::uint8_t* entryKey = leaf.GetEntryKey(e);
        return entryKey[0] == 0 ? std::numeric_limits<std::int64_t>::min() : DecodeIntegerKey(entryKey + 1);
      };
      for (bool more = entry != 0; more && next < count && !damaged;) {
        while (entry <= leaf.EntryCount && next < count) {
          // The kept keys are a few of the entries: the first entry at or
          // past the next kept key is found by doubling steps and then
          // halving them, never entry by entry (the leaf's keys ascend).
          const std::int64_t sought = keyed.Keys[next];
          if (idAt(entry) < sought) {
            int below = entry, step = 1;
            while (below + step <= leaf.EntryCount && idAt(below + step) < sought) {
              below += step;
              step *= 2;
            }
            for (step /= 2; step > 0; step /= 2)
              if (below + step <= leaf.EntryCount && idAt(below + step) < sought) below += step;
            entry = below + 1;
            if (entry > leaf.EntryCount) break;
          }
          const int at = entry++;
          const std::int64_t id = idAt(at);
          // Kept keys the index lacks are passed (and counted short below).
          while (next < count && keyed.Keys[next] < id) ++next;
          if (next == count || keyed.Keys[next] != id) continue;
          ++next;
          ++met;
          wanted = std::int32_t(id);
          std::size_t copied = 0;
          if (!innerCursor.Records().CopyRecordSteadily(leaf.GetEntryLink(at), true, true, scratch.data(), copied) ||
              copied < recordSize)
            return false;
          offer(scratch.data());
          if (damaged) return false;
        }
        if (next < count) more = walk.NextLeafPage(leaf, entry);
      }
      // Every kept key is held: an index short of one is changing.
      if (met != count) return false;
    } catch (const TCursorRestartTag&) {
      return false;
    }
    cut();
    if (damaged || kept.size() != shown) return false;
  }
  // Only the number of the rows above the page is wanted: they are the
  // first ones, in no order among themselves, and only the page's are
  // sorted.
  const std::size_t above = std::min(kept.size(), std::size_t(std::max<std::int64_t>(onlyCounted, 0)));
  if (above > 0 && above < kept.size())
    std::nth_element(kept.begin(), kept.begin() + std::ptrdiff_t(above), kept.end(), before);
  std::sort(kept.begin() + std::ptrdiff_t(above), kept.end(), before);

  Query.Outcome().RowsBeforeLimit = std::int64_t(total);
  std::vector<std::uint8_t> image(recordSize, 0);
  // Each count of a group is its number of rows.
  std::vector<std::int64_t> group(countColumns + 1, 0);
  std::uint64_t written = 0;
  std::int32_t leaf = 0;
  TResultRowsOut out(Query, result, Record);
  for (const TKept& row : kept) {
    group[0] = row.Key;
    const std::uint32_t rows =
        keyed.RowsOf(std::size_t(std::lower_bound(keyed.Keys.begin(), keyed.Keys.end(), row.Key) - keyed.Keys.begin()));
    for (std::size_t c = 1; c < group.size(); ++c) group[c] = rows;
    result.Changes().InitRecordDefaults(Record.data());
    // Rows above the page hold only what the keys tell; no record is read.
    if (written++ >= std::uint64_t(onlyCounted)) {
      std::fill(image.begin(), image.end(), std::uint8_t(0));
      std::uint8_t bytes[8] = {};
      WriteStoredInteger(KeyType, row.Key, bytes);
      innerCursor.Fields().SetTableField(KeyField, image.data(), false, bytes);
      leaf = 0;
      // A partner another process removed since gives no row.
      if (!innerCursor.Probes().ProbeUniqueKeyNear(image.data(), Inner.RecordBuffer.data(), leaf)) continue;
      Inner.AtEnd = false;
      Builder.FillResultRow(Record.data());
    }
    FillKnown(group.data());
    out.Append();
  }
  out.Finish();
  return true;
}

bool TKeysetRoad::FinishFromKeys(TKeyRows& keyed, const std::vector<std::int16_t>& countFields) {
  const bool grouped = Query.Grouped();
  TDataCursor& innerCursor = *Inner.Cursor();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  if (Inner.RecordBuffer.size() < innerCursor.Layout().RecordSize) Inner.RecordBuffer.assign(innerCursor.Layout().RecordSize, 0);

  KeepHeldKeys(keyed);

  const std::uint64_t total = grouped ? keyed.Keys.size() : keyed.TotalRows();
  std::int64_t onlyCounted = 0;
  const std::int64_t limit = Query.OutputLimit(&onlyCounted);
  const std::uint64_t shown = limit < 0 ? total : std::min<std::uint64_t>(total, std::uint64_t(limit));
  std::vector<TKeyOrderItem> items;
  if (Query.HasOrderBy() && !Query.Road().OrderBySatisfied)
    for (const auto& item : Query.OrderBy())
      items.push_back({std::find(countFields.begin(), countFields.end(), item->ColumnNumber) != countFields.end() &&
                           item->ColumnNumber != KeyResultField,
                       item->Descending});
  // As the grouping sort tells it: a run cut at the limit before ORDER BY
  // did not count every row.
  const bool cutBefore = grouped && (!Query.HasOrderBy() || Query.Road().OrderBySatisfied) && limit >= 0 &&
                         std::int64_t(total) >= limit;
  Query.Outcome().RowsBeforeLimit = cutBefore ? -1 : std::int64_t(total);

  // The page's rows, each from its inner record; a partner another process
  // removed since the count gives no row, and takes its place. Keys asked
  // in ascending order find their leaf from the one before. The rows come
  // in their order: they go to the result a block at a time.
  std::vector<std::uint8_t> image(innerCursor.Layout().RecordSize, 0);
  std::vector<std::int64_t> group(countFields.size() + 1, 0);
  TResultRowsOut out(Query, result, Record);
  std::uint64_t passed = 0;
  std::int32_t leaf = 0;
  std::int64_t lastKey = std::numeric_limits<std::int64_t>::min();
  for (const std::uint32_t i : FirstKeysInOrder(keyed, items, grouped, shown)) {
    if (passed >= shown) break;
    std::uint64_t rows = std::min<std::uint64_t>(grouped ? 1 : keyed.RowsOf(i), shown - passed);
    // Rows above the page hold only what the keys tell; no record is read.
    const std::uint64_t blank =
        passed >= std::uint64_t(onlyCounted) ? 0 : std::min<std::uint64_t>(rows, std::uint64_t(onlyCounted) - passed);
    passed += rows;
    group[0] = keyed.Keys[i];
    for (std::size_t c = 1; c < group.size(); ++c) group[c] = std::int64_t(keyed.RowsOf(i));
    for (std::uint64_t r = 0; r < blank; ++r) {
      result.Changes().InitRecordDefaults(Record.data());
      FillKnown(group.data());
      out.Append();
    }
    rows -= blank;
    if (rows == 0) continue;
    std::fill(image.begin(), image.end(), std::uint8_t(0));
    std::uint8_t bytes[8] = {};
    WriteStoredInteger(KeyType, keyed.Keys[i], bytes);
    innerCursor.Fields().SetTableField(KeyField, image.data(), false, bytes);
    if (keyed.Keys[i] < lastKey) leaf = 0;
    lastKey = keyed.Keys[i];
    if (!innerCursor.Probes().ProbeUniqueKeyNear(image.data(), Inner.RecordBuffer.data(), leaf)) continue;
    Inner.AtEnd = false;
    for (std::uint64_t r = 0; r < rows; ++r) {
      result.Changes().InitRecordDefaults(Record.data());
      Builder.FillResultRow(Record.data());
      FillKnown(group.data());
      out.Append();
    }
  }
  out.Finish();
  return true;
}

TReadLockedOrder::TReadLockedOrder(TDataCursor& cursor, int slot) : cursor_(cursor) {
  TDataTable* table = cursor.GetTable();
  const bool hold = table != nullptr && !table->HasHeldReadLock();
  if (hold) cursor.Locks().HoldReadLock();
  held_ = hold && table->HasHeldReadLock();
  if (slot < 0) return;
  slot_ = cursor.Index().Slot;
  try {
    cursor.SetIndexNumber(slot);
  } catch (...) {
    GiveBack();
    throw;
  }
}

TReadLockedOrder::~TReadLockedOrder() { GiveBack(); }

void TReadLockedOrder::GiveBack() noexcept {
  try {
    if (slot_ >= 0) cursor_.SetIndexNumber(slot_);
  } catch (...) {
  }
  try {
    if (held_) cursor_.Locks().ReleaseHeldReadLock();
  } catch (...) {
  }
  slot_ = -1;
  held_ = false;
}

}  // namespace ldb

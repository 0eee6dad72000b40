#include "engine/sql/sql_keyset_road.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <numeric>

#include "engine/cursor/table_maintenance.h"
#include "engine/sql/sql_select_run.h"
#include "engine/sql/sql_stored_integers.h"

namespace ldb {

std::uint64_t TKeyRows::TotalRows() const {
  std::uint64_t total = 0;
  for (const std::uint32_t rows : Rows) total += rows;
  return total;
}

namespace {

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
// span is read back a word at a time. False, with nothing kept, when a key
// occurs more often than a byte counts.
bool CountInSpan(const std::vector<std::int32_t>& keys, std::size_t used, std::int64_t least, std::int64_t span,
                 TRowsAnswers& answers, TKeyRows& out) {
  std::vector<std::uint8_t> counts(std::size_t(span) + 8, 0);
  for (std::size_t i = 0; i < used; ++i) {
    std::uint8_t& c = counts[std::size_t(std::int64_t(keys[i]) - least)];
    if (c == std::numeric_limits<std::uint8_t>::max()) return false;
    ++c;
  }
  // Room for every key at once: the keys found are written in place.
  out.Keys.resize(used);
  out.Rows.resize(used);
  std::int32_t* key = out.Keys.data();
  std::uint32_t* rows = out.Rows.data();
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
        *rows++ = count;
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
  out.Keys.resize(std::size_t(key - out.Keys.data()));
  out.Rows.resize(out.Keys.size());
  return true;
}

}  // namespace

void CountKeysOfRuns(const std::vector<std::int32_t>& keys, const std::vector<std::size_t>& runEnds, TKeyRows& out,
                     const std::function<bool(std::uint32_t)>& keepRows) {
  out.Keys.clear();
  out.Rows.clear();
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
    if (CountInSpan(keys, used, least, span, answers, out)) return;
    out.Keys.clear();
    out.Rows.clear();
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
    rows += grouped ? 1 : keyed.Rows[i];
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
  for (const std::uint32_t r : keyed.Rows) {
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
    const std::uint32_t* const rowsOf = keyed.Rows.data();
    std::uint64_t found = 0;
    const auto hand = [&](std::size_t i) {
      const std::uint32_t r = rowsOf[i];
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
    if (keyed.Rows[a] != keyed.Rows[b]) return rowsDescending ? keyed.Rows[a] > keyed.Rows[b] : keyed.Rows[a] < keyed.Rows[b];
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

bool TSelectRun::FinishFromKeys(TSourceTable& inner, std::uint8_t keyType, int keyField, TKeyRows& keyed,
                                const std::vector<std::int16_t>& countFields, std::int16_t keyResultField,
                                std::vector<std::uint8_t>& record,
                                const std::function<void(const std::int64_t*)>& fillKnown) {
  const bool grouped = Query.Grouped();
  TDataCursor& innerCursor = *inner.Cursor();
  TDataCursor& result = *Query.Outcome().ResultCursorObject;
  if (inner.RecordBuffer.size() < innerCursor.GetRecordSize()) inner.RecordBuffer.assign(innerCursor.GetRecordSize(), 0);

  // The keys the inner table holds: those of a dense index's span are one
  // block of the ascending keys; the others are asked of the index.
  if (!keyed.Keys.empty()) {
    std::int64_t first = 0, last = -1;
    DenseKeyRange(inner, keyField, keyType, first, last);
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
        if (i < low || i >= high) WriteStoredInteger(keyType, keyed.Keys[i], &images[8 * k++]);
      innerCursor.HasUniqueKeysInOrder(keyField, images.data(), 8, outside, found);
      std::size_t i = 0;
      k = 0;
      keyed.KeepIf([&](std::int32_t, std::uint32_t) {
        const bool inside = i >= low && i < high;
        ++i;
        return inside || found[k++] != 0;
      });
    }
  }

  const std::uint64_t total = grouped ? keyed.Keys.size() : keyed.TotalRows();
  std::int64_t onlyCounted = 0;
  const std::int64_t limit = Query.OutputLimit(&onlyCounted);
  const std::uint64_t shown = limit < 0 ? total : std::min<std::uint64_t>(total, std::uint64_t(limit));
  std::vector<TKeyOrderItem> items;
  if (Query.HasOrderBy() && !Query.Road().OrderBySatisfied)
    for (const auto& item : Query.OrderBy())
      items.push_back({std::find(countFields.begin(), countFields.end(), item->ColumnNumber) != countFields.end() &&
                           item->ColumnNumber != keyResultField,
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
  std::vector<std::uint8_t> image(innerCursor.GetRecordSize(), 0);
  std::vector<std::int64_t> group(countFields.size() + 1, 0);
  const bool bulk = !Query.Road().HasBlobColumns && !Query.Road().HasComputedBlob && result.Maintenance().CanAppendInBulk();
  std::vector<std::uint8_t> pending;
  struct TBulkKeys {
    TDataCursor& result;
    bool bulk;
    ~TBulkKeys() {
      try {
        if (bulk) result.Maintenance().FinishBulkAppend();
      } catch (...) {
      }
    }
  } bulkKeys{result, bulk};
  std::uint64_t passed = 0;
  std::int32_t leaf = 0;
  std::int64_t lastKey = std::numeric_limits<std::int64_t>::min();
  for (const std::uint32_t i : FirstKeysInOrder(keyed, items, grouped, shown)) {
    if (passed >= shown) break;
    std::uint64_t rows = std::min<std::uint64_t>(grouped ? 1 : keyed.Rows[i], shown - passed);
    // Rows above the page hold only what the keys tell; no record is read.
    const std::uint64_t blank =
        passed >= std::uint64_t(onlyCounted) ? 0 : std::min<std::uint64_t>(rows, std::uint64_t(onlyCounted) - passed);
    passed += rows;
    group[0] = keyed.Keys[i];
    for (std::size_t c = 1; c < group.size(); ++c) group[c] = std::int64_t(keyed.Rows[i]);
    for (std::uint64_t r = 0; r < blank; ++r) {
      result.InitRecordDefaults(record.data());
      fillKnown(group.data());
      if (bulk) pending.insert(pending.end(), record.begin(), record.end());
      else result.AppendRecord(record.data(), false);
    }
    rows -= blank;
    if (rows == 0) continue;
    std::fill(image.begin(), image.end(), std::uint8_t(0));
    std::uint8_t bytes[8] = {};
    WriteStoredInteger(keyType, keyed.Keys[i], bytes);
    innerCursor.Fields().SetTableField(keyField, image.data(), false, bytes);
    if (keyed.Keys[i] < lastKey) leaf = 0;
    lastKey = keyed.Keys[i];
    if (!innerCursor.ProbeUniqueKeyNear(image.data(), inner.RecordBuffer.data(), leaf)) continue;
    inner.AtEnd = false;
    for (std::uint64_t r = 0; r < rows; ++r) {
      result.InitRecordDefaults(record.data());
      Builder.FillResultRow(record.data());
      fillKnown(group.data());
      if (bulk) pending.insert(pending.end(), record.begin(), record.end());
      else result.AppendRecord(record.data(), false);
    }
  }
  if (!pending.empty()) result.Maintenance().AppendInBulk(pending.data(), pending.size() / record.size());
  if (bulk) {
    bulkKeys.bulk = false;
    result.Maintenance().FinishBulkAppend();
  }
  return true;
}

}  // namespace ldb

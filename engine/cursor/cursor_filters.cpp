// The filters of a cursor and the bitmaps that decide which records are
// visible.
//
// filterBitmap_ = range records (when a range is set) AND valid (undeleted)
// records AND every active filter's records. It is used while any filter is
// active or the order is physical (useBitmap_); navigation and counting then
// cost one bit test per record. The range and valid bitmaps
// (rangeBitmap_, validBitmap_) are kept beside it so that one
// filter can be evaluated again without rebuilding the others, and record
// changes made through this cursor update all of them in place.
//
// A page or record read that finds the table changed under it throws
// TRestartTag; the rebuild then starts again from the beginning.

#include "engine/cursor/cursor_filters.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"
#include "engine/services/stored_integers.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

constexpr int kMaxFilterRestarts = 1000;
constexpr int kCandidateMode = opAnd;

template <class F>
void RepeatWhileChanged(F&& body) {
  for (int attempt = 0;; ++attempt) {
    try {
      body();
      return;
    } catch (const TCursorRestartTag&) {
      if (attempt >= kMaxFilterRestarts) RaiseEngineError(LDB_READERR);
    }
  }
}

}  // namespace

// The filters' life, their list and its evaluation are cursor_filter_list.cpp;
// here are the scans and key ranges the single filters answer through, and
// the bitmaps of the visible set.

// ---- errors -------------------------------------------------------------------------------------

void TCursorFilters::RequireOpen() const {
  if (!c_.IsActive()) RaiseError(LDB_NOTINITIALIZED);
}

void TCursorFilters::RaiseError(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
}

// ---- bitmaps ------------------------------------------------------------------------------------

void TCursorFilters::UpdateUseBitmap() {
  useBitmap_ = HasActiveFilter() || c_.IsPhysicalOrder();
  if (!useBitmap_) filtersPending_ = false;
  if (!useBitmap_ && !remote_) {
    filterBitmap_->SetSize(0);
    rangeBitmap_->SetSize(0);
    validBitmap_->SetSize(0);
  }
}

bool TCursorFilters::DeferFilters() {
  filtersPending_ = false;
  if (!c_.IsPhysicalOrder() || !useBitmap_ || HasActiveFilter() || c_.Range().Active || !c_.GetTable() || remote_ ||
      filterBitmap_->Size() != 0)
    return false;
  const std::int32_t count = TableRecordCount(c_);
  pendingGaps_ = count != PhysicalRecordCount(c_);
  visibleSparseKnown_ = false;
  visibleSparse_.clear();
  filteredCount_ = std::max(0, count);
  bounds_.ComputeRangeBounds();
  filtersPending_ = true;
  return true;
}

bool TCursorFilters::FiltersPending() {
  if (filtersPending_ && pendingGaps_) BuildPendingFilters();
  return filtersPending_;
}

void TCursorFilters::BuildPendingFilters() {
  if (!filtersPending_) return;
  filtersPending_ = false;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
}

void TCursorFilters::RefreshFilters() {
  bounds_.ComputeRangeBounds();
  if (!useBitmap_) filtersPending_ = false;
  if (!useBitmap_ || !c_.GetTable() || remote_) return;
  // While nothing filters, bitmaps not built yet need only the new count.
  if (filtersPending_ && DeferFilters()) return;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
  // In physical order the bounds count the visible records.
  if (c_.IsPhysicalOrder()) bounds_.ComputeRangeBounds();
}

void TCursorFilters::RebuildFilterBitmaps() {
  if (building_ || c_.Range().ComputingBounds || !c_.GetTable() || remote_ || !useBitmap_) return;
  filtersPending_ = false;
  building_ = true;
  try {
    RepeatWhileChanged([&] { RebuildFilterBitmapsOnce(); });
  } catch (...) {
    building_ = false;
    throw;
  }
  building_ = false;
}

bool TCursorFilters::GuardedBitmapPass(const std::function<void()>& pass) {
  bool changed = false;
  building_ = true;
  try {
    pass();
  } catch (const TRestartTag&) {
    changed = true;
  } catch (...) {
    building_ = false;
    filterBitmap_->SetSize(0);
    throw;
  }
  building_ = false;
  return changed;
}

bool TCursorFilters::BitmapsCover(std::int32_t records) const {
  return useBitmap_ && !filtersPending_ && !building_ && filterBitmap_->Size() > 0 &&
         filterBitmap_->Size() == records && validBitmap_->Size() == records;
}

void TCursorFilters::ForgetVisible(bool bitmaps) {
  useBitmap_ = false;
  filteredCount_ = 0;
  if (!bitmaps) return;
  filtersPending_ = false;
  filterBitmap_->SetSize(0);
  rangeBitmap_->SetSize(0);
  validBitmap_->SetSize(0);
}

void TCursorFilters::RecordsAppended(std::int32_t first, std::size_t count) {
  BuildPendingFilters();
  if (!useBitmap_) return;
  const std::int32_t total = std::max(0, PhysicalRecordCount(c_));
  filterBitmap_->SetSize(total);
  validBitmap_->SetSize(total);
  for (std::size_t i = 0; i < count; ++i) validBitmap_->SetBit(first + std::int32_t(i));
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) bounds_.ComputeRangeBounds();
}

void TCursorFilters::BuildRangeBitmap() {
  TRecordsBitmap& range = *rangeBitmap_;
  if (!c_.Range().Active || c_.IsPhysicalOrder()) {
    range.SetSize(0);
    return;
  }
  range.SetSize(filterBitmap_->Size());
  const std::int32_t rangeCount =
      c_.Range().First > 0 && c_.Range().Last >= c_.Range().First ? c_.Range().Last - c_.Range().First + 1 : 0;
  if (c_.Layout().LocaleID == 0 && TableRecordCount(c_) - rangeCount < rangeCount)
    ScanOutsideKeys(c_.Range().StartKey.data(), c_.Range().EndKey.data(), range);
  else
    ScanKeyRange(c_.Range().StartKey.data(), c_.Range().EndKey.data(), range);
}

void TCursorFilters::ScanOutsideKeys(const std::uint8_t* start, const std::uint8_t* end, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  TKeyBuffer lowest{}, highest{}, below{}, above{};
  c_.Index().PadKey(lowest.data(), 0, false, c_.Layout());
  c_.Index().PadKey(highest.data(), 0, true, c_.Layout());
  std::memcpy(below.data(), start, c_.Index().KeySize);
  std::memcpy(above.data(), end, c_.Index().KeySize);
  // Byte steps are steps of the order, reversed for a descending index.
  const bool hasBelow =
      c_.Index().Descending ? IncrementKey(below.data(), c_.Index().KeySize) : DecrementKey(below.data(), c_.Index().KeySize);
  const bool hasAbove =
      c_.Index().Descending ? DecrementKey(above.data(), c_.Index().KeySize) : IncrementKey(above.data(), c_.Index().KeySize);
  if (hasBelow) ScanKeyRangeInto(lowest.data(), below.data(), bitmap, nullptr);
  if (hasAbove) ScanKeyRangeInto(above.data(), highest.data(), bitmap, nullptr);
  bitmap.Invert();
}

void TCursorFilters::BuildValidBitmap() {
  TRecordsBitmap& valid = *validBitmap_;
  const std::int32_t physical = filterBitmap_->Size();
  valid.SetSize(physical);
  const std::int32_t live = TableRecordCount(c_);
  const std::int32_t deleted = physical - live;
  if (deleted == 0) {
    valid.SetAll();
    return;
  }
  // Another cursor of the table may have worked it out since the last
  // change to which records are live: a copy costs what SetAll does.
  TLiveRecords& kept = c_.GetTable()->DataFile().LiveRecords();
  if (kept.CopyTo(valid, physical, live)) return;
  const std::uint64_t version = kept.Version();
  // The record-ID index keeps deleted records under a first byte of 1;
  // when it does not account for every deleted record the data file is
  // read instead, and what it gives is not kept (a damaged index, a change
  // half made).
  const std::uint8_t saved = c_.Index().Slot;
  try {
    c_.SetIndexSlot(kDeletedIndexSlot);
    TKeyBuffer low{}, high{};
    low[0] = high[0] = 1;
    std::memset(high.data() + 1, 0xFF, 4);
    ScanKeyRange(low.data(), high.data(), valid);
  } catch (...) {
    c_.SetIndexSlot(saved);
    throw;
  }
  c_.SetIndexSlot(saved);
  if (deleted > 0 && valid.CountSet() == deleted) {
    valid.Invert();
    kept.Keep(valid, version);
    return;
  }
  ReadValidBitmap();
}

void TCursorFilters::ReadValidBitmap() {
  TRecordsBitmap& valid = *validBitmap_;
  valid.ClearAll();
  for (std::int32_t n = 1; n <= valid.Size(); ++n) {
    std::uint8_t deleted = 0;
    std::size_t copied = 0;
    // Reading the record after the last would append one.
    if (n > PhysicalRecordCount(c_) || !c_.GetTable()->DataFile().CopyRecord(&c_, n, true, true, &deleted, 1, copied))
      throw TRestartTag{};
    if (!deleted) valid.SetBit(n);
  }
}

// ResyncPosition in physical order over the known list of visible records.
bool TCursorFilters::ResyncSparse(TCursorPosition& pos) {
  if (!c_.IsPhysicalOrder() || !visibleSparseKnown_ || !useBitmap_) return false;
  const bool wasBof = pos.Bof;
  const bool wasEof = pos.Eof;
  const bool hadRecord = !(wasBof && wasEof) && pos.PhysicalRecord > 0;
  pos.CrackBefore = false;
  if (visibleSparse_.empty()) {
    pos.Clear();
  } else {
    const std::int32_t from = hadRecord ? pos.PhysicalRecord : 1;
    auto at = std::lower_bound(visibleSparse_.begin(), visibleSparse_.end(), from);
    if (at == visibleSparse_.end()) --at;
    const bool first = at == visibleSparse_.begin();
    const bool last = at + 1 == visibleSparse_.end();
    pos.PhysicalRecord = *at;
    pos.RecordNo = std::int32_t(at - visibleSparse_.begin()) + 1;
    pos.Bof = pos.Eof = false;
    if (!hadRecord || (wasBof && first))
      pos.Bof = true;
    else if (wasEof && last)
      pos.Eof = true;
  }
  return true;
}

bool TCursorFilters::SparseEdge(TCursorPosition& pos, bool last) {
  if (!visibleSparseKnown_ || !useBitmap_) return false;
  if (visibleSparse_.empty()) {
    pos.Clear();
    return true;
  }
  pos.PhysicalRecord = last ? visibleSparse_.back() : visibleSparse_.front();
  pos.RecordNo = last ? std::int32_t(visibleSparse_.size()) : 1;
  return true;
}

bool TCursorFilters::SparseMove(TCursorPosition& pos, std::int32_t n) {
  if (!visibleSparseKnown_ || !useBitmap_ || n == 0) return false;
  const std::int64_t size = std::int64_t(visibleSparse_.size());
  if (n > 0) {
    const std::int64_t next =
        std::upper_bound(visibleSparse_.begin(), visibleSparse_.end(), pos.PhysicalRecord) - visibleSparse_.begin();
    const std::int64_t target = next + n - 1;
    if (target >= size) {
      if (next < size) {
        pos.PhysicalRecord = visibleSparse_.back();
        pos.RecordNo = std::int32_t(size);
      }
      pos.Eof = true;
      pos.Bof = false;
      return true;
    }
    pos.PhysicalRecord = visibleSparse_[std::size_t(target)];
    pos.RecordNo = std::int32_t(target + 1);
  } else {
    const std::int64_t prior =
        std::lower_bound(visibleSparse_.begin(), visibleSparse_.end(), pos.PhysicalRecord) - visibleSparse_.begin() - 1;
    const std::int64_t target = prior + std::int64_t(n) + 1;
    if (target < 0) {
      if (prior >= 0) {
        pos.PhysicalRecord = visibleSparse_.front();
        pos.RecordNo = 1;
      }
      pos.Bof = true;
      pos.Eof = false;
      return true;
    }
    pos.PhysicalRecord = visibleSparse_[std::size_t(target)];
    pos.RecordNo = std::int32_t(target + 1);
  }
  pos.Bof = pos.Eof = false;
  return true;
}

// ---- upkeep after changes made through this cursor ----------------------------------------------

bool TCursorFilters::KeyInRange(const std::uint8_t* image) {
  TKeyBuffer key{};
  if (!BuildIndexKey(c_, image, key.data())) return false;
  return c_.CompareKeys(key.data(), c_.Range().StartKey.data(), c_.Index().KeySize) >= 0 &&
         c_.CompareKeys(key.data(), c_.Range().EndKey.data(), c_.Index().KeySize) <= 0;
}

// ---- record-by-record evaluation ------------------------------------------------------------------

bool TCursorFilters::TestFilterRecord(const TExpToken* tree, const TFilterCallback& callback, void* userData,
                                      const std::uint8_t* record, std::int32_t n) {
  if (tree) {
    return EvaluateFilterCondition(*tree, record, &c_, c_.Layout().LocaleID, c_.Layout().SortID);
  }
  if (callback) return callback(userData, c_, record, n);
  return true;
}

template <class Test>
void TCursorFilters::ScanRecordsWith(TRecordsBitmap& bitmap, int mode, bool inPlace, Test&& test) {
  TDataFile& file = c_.GetTable()->DataFile();
  std::vector<std::uint8_t> image(inPlace ? 0 : c_.Layout().RecordSize);
  struct TScanState {
    TCursorScan& Scan;
    ~TScanState() {
      Scan.At = 0;
      Scan.Candidates = nullptr;
    }
  } scanning{scan_};
  scan_.Candidates = mode == kCandidateMode ? &bitmap : nullptr;
  scan_.Last = bitmap.Size();
  // What a visit found; the caller clears the bits.
  enum TVerdict { kDeleted, kPasses, kFails };
  const auto visit = [&](std::int32_t n) {
    // A bitmap longer than the table means the table changed under it (and
    // reading the record after the last would append one).
    if (n > PhysicalRecordCount(c_)) throw TRestartTag{};
    scan_.At = n;
    const std::uint8_t* record = image.data();
    if (inPlace) {
      if (!file.PeekRecord(&c_, n, true, true, record)) throw TRestartTag{};
    } else {
      std::size_t copied = 0;
      if (!file.CopyRecord(&c_, n, true, true, image.data(), image.size(), copied)) throw TRestartTag{};
      if (copied < image.size()) std::fill(image.begin() + std::ptrdiff_t(copied), image.end(), std::uint8_t(0));
    }
    if (record[0] != 0) return kDeleted;
    return test(record, n) ? kPasses : kFails;
  };
  // A test that reads only fields leaves the file alone: the records that
  // lie side by side in the walk's window are tested where they lie, the
  // checks of `visit` made once for them all. Any other visit may move the
  // window, and the run ends.
  const std::uint8_t* runBase = nullptr;
  std::int32_t runFirst = 0, runEnd = 0;
  std::int64_t stride = 0;
  const auto visitInRun = [&](std::int32_t n) {
    if (n > runFirst && n < runEnd && file.RecordCached(n)) {
      runEnd = 0;
      return visit(n);
    }
    if (n < runFirst || n >= runEnd) {
      runEnd = 0;
      const std::int32_t present = PhysicalRecordCount(c_);
      std::int32_t count = 0;
      runBase = inPlace && n <= present
                    ? file.PeekWalkedRun(n, std::min(bitmap.Size(), present), count, stride)
                    : nullptr;
      if (runBase == nullptr) return visit(n);
      runFirst = n;
      runEnd = n + count;
    }
    scan_.At = n;
    const std::uint8_t* record = runBase + (std::int64_t(n) - runFirst) * stride;
    if (record[0] != 0) return kDeleted;
    return test(record, n) ? kPasses : kFails;
  };
  if (mode == kCandidateMode) {
    // The candidates a word at a time: a word is read before its records
    // are visited, which clear only their own bits of it.
    const std::int32_t size = bitmap.Size();
    const std::int32_t words = std::min<std::int32_t>(bitmap.WordCount(), (size + 31) / 32);
    for (std::int32_t w = 0; w < words; ++w) {
      for (std::uint32_t word = bitmap.Bits()[w]; word != 0; word &= word - 1) {
        const std::int32_t n = w * 32 + std::countr_zero(word) + 1;
        if (n > size) break;
        if (visitInRun(n) != kPasses) bitmap.ClearBit(n);
      }
    }
    return;
  }
  // Every record: a deleted one keeps its bit here. Each word's verdicts are
  // gathered in a register and written once.
  bitmap.SetAll();
  const std::int32_t size = bitmap.Size();
  for (std::int32_t first = 1, w = 0; first <= size; first += 32, ++w) {
    const std::int32_t count = std::min<std::int32_t>(32, size - first + 1);
    std::uint32_t keep = ~0u;
    for (std::int32_t i = 0; i < count; ++i)
      if (visitInRun(first + i) == kFails) keep &= ~(1u << i);
    if (keep != ~0u) bitmap.KeepInWord(w, keep);
  }
}

void TCursorFilters::ReadValueLists(TRecordsBitmap& candidates, const TFieldDescriptor& d,
                                    std::vector<std::pair<std::int64_t, std::int32_t>>& lists) {
  // The field read as GetField reads it, its place worked out once: a NULL
  // byte first (AUTOINC has none), then the stored value.
  const std::uint8_t type = d.Type();
  const bool nullable = !d.IsAutoInc();
  const std::size_t at = d.Offset() + (nullable ? 1 : 0);
  const std::size_t size = std::min<std::size_t>(nullable ? d.StoredSize() : 4, 8);
  if (at + size > c_.Layout().RecordSize) RaiseError(LDB_FILECORRUPT);
  // An integer field alone is read: each record is read where it lies.
  const bool inPlace = c_.GetTable()->DataFile().GetRecordSize() >= c_.Layout().RecordSize;
  ScanRecordsWith(candidates, kCandidateMode, inPlace, [&](const std::uint8_t* record, std::int32_t n) {
    if (nullable && record[at - 1] == 0) return true;
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, record + at, size);
    lists.emplace_back(ReadStoredInteger(type, bytes), n);
    return true;
  });
}

void TCursorFilters::ScanRecords(TRecordsBitmap& bitmap, const TExpToken* tree, const TFilterCallback& callback,
                                 void* userData, int mode, bool readsFieldsOnly) {
  if (!c_.GetTable()) return;
  const bool hasCallback = static_cast<bool>(callback);
  // A callback that reads only fields tests each record where it lies.
  const bool inPlace =
      readsFieldsOnly && hasCallback && tree == nullptr && c_.GetTable()->DataFile().GetRecordSize() >= c_.Layout().RecordSize;
  if (tree != nullptr)
    return ScanRecordsWith(bitmap, mode, inPlace, [&](const std::uint8_t* record, std::int32_t) {
      return EvaluateFilterCondition(*tree, record, &c_, c_.Layout().LocaleID, c_.Layout().SortID);
    });
  if (const auto* integers = hasCallback ? callback.target<TStoredIntegerTest>() : nullptr)
    return ScanRecordsWith(bitmap, mode, inPlace,
                           [integers](const std::uint8_t* record, std::int32_t) { return integers->Passes(record); });
  if (!hasCallback) return ScanRecordsWith(bitmap, mode, inPlace, [](const std::uint8_t*, std::int32_t) { return true; });
  ScanRecordsWith(bitmap, mode, inPlace,
                  [&](const std::uint8_t* record, std::int32_t n) { return callback(userData, c_, record, n); });
}

void TCursorFilters::ReturnToIndex(int slot) { c_.SetIndexSlot(slot); }

void TCursorFilters::ScanKeyRangeFromSmallerSide(const std::uint8_t* low, const std::uint8_t* high,
                                                 TRecordsBitmap& bitmap) {
  if (c_.Layout().LocaleID == 0 && !c_.Index().NoSubtreeCounts) {
    const std::int32_t count = CountKeyRange(low, high);
    if (TableRecordCount(c_) - count < count) return ScanOutsideKeys(low, high, bitmap);
  }
  ScanKeyRange(low, high, bitmap);
}

int TCursorFilters::CompareIndexKeys(const std::uint8_t* a, const std::uint8_t* b) const {
  return c_.CompareKeys(a, b, c_.Index().KeySize);
}

}  // namespace ldb

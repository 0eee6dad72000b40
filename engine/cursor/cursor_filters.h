// The filters of one cursor: adding, dropping, activating and replacing
// them, and the record scans and key-range look-ups the filter code and the
// SQL statements build their record sets with.
//
// Callers reach them through TDataCursor::Filters(). The class holds the
// filters, their bitmaps and the set of visible records, with the code that
// keeps them in step with the cursor's position and changes
// (cursor_filters.cpp, filter.*, filter_analysis.cpp,
// cursor_range_narrowing.cpp); the cursor's moves and counts read the
// visible set. On a remote table the server keeps and evaluates the
// filters: the list here holds their handles. A collaborator of the cursor:
// it holds the cursor and reaches it through its public calls and its
// parts' accessors (cursor_parts.h); the cursor hands its position to the
// moves over the visible list.
//
// Invariants:
//   - A handle names at most one filter for the cursor's life; a dropped
//     filter's handle finds nothing.
//   - The cursor's index is the same after AnalyzeOptimization as before;
//     FindIndexForField switches it only when it answers true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/cursor/cursor_records.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_types.h"

namespace ldb {

class TCursorFilters {
 public:
  // remote: the cursor's requests when its table lies on a server, which
  // then keeps and evaluates the filters; bounds: the range's calls, which
  // work out its first and last records again when the visible set changed.
  TCursorFilters(TDataCursor& cursor, TRemoteRequests* remote, TRangeBoundsUpkeep& bounds);
  ~TCursorFilters();
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  // An expression filter from text or from a condition tree, or a callback
  // filter; new filters are inactive. Late filters go last, the others before
  // the first late one.
  TFilterHandle AddFilter(TFilterOptions options);
  // kAllFilters means every filter of the cursor.
  void DropFilter(TFilterHandle filter);
  void ActivateFilter(TFilterHandle filter);
  void DeactivateFilter(TFilterHandle filter);
  // A new condition for an active expression filter, evaluated at once.
  void ReplaceFilterExpression(TExpToken* tree, TFilterHandle filter);
  // The same condition with new constant values written into its tree, the
  // shape and the constants' key fitness unchanged: evaluated at once,
  // without a second analysis.
  void ReevaluateFilter(TFilterHandle filter);
  // The filter a handle names; nullptr once it was dropped.
  TFilter* FindFilter(TFilterHandle filter) const;
  // Its place in List(); raises LDB_NOSUCHFILTER for a handle of none.
  std::size_t FindFilterIndex(TFilterHandle filter) const;
  bool HasActiveFilter() const;
  // Whether the filters are evaluated here, over the table files (false:
  // the server keeps and evaluates them).
  bool EvaluatedHere() const { return remote_ == nullptr; }
  // Incremental upkeep after this cursor changed record n (image as stored);
  // the cursor's record changes call it themselves.
  void FilterRecordChanged(std::int32_t n, const std::uint8_t* image);
  void FilterRecordDeleted(std::int32_t n);
  // The same for a run of records deleted together, the shared steps once.
  void FilterRecordsDeleted(std::span<const std::int32_t> records);
  // The cursor's filters in evaluation order (late ones last).
  std::vector<TFilterPtr>& List() { return filters_; }
  // Gives copy (a clone of this cursor) every filter with its options and
  // state.
  void CopyFiltersTo(TDataCursor& copy);

  // A test of the records a walk (GetNextRecord) comes to, with the terms
  // of a ReadsFieldsOnly filter callback: a record that fails it is passed
  // over where it lies, uncopied. Empty for none.
  void SetWalkTest(TFilterCallback test) { walkTest_ = std::move(test); }
  const TFilterCallback& WalkTest() const { return walkTest_; }
  // Whether a row about to be served (image of record n) passes every
  // active filter whose full-text entries were taken unchecked. One that
  // fails while the table is as it was then was named wrongly by the index.
  // Every row a walk loads asks: while no filter trusts its full-text
  // entries it costs one test of a flag.
  bool ServedRowPasses(const std::uint8_t* image, std::int32_t n) {
    return !trustsText_ || TrustedTextRowPasses(image, n);
  }
  // A filter took full-text entries unchecked (TFilter::TrustText): the rows
  // served from now on are checked until no filter trusts its entries.
  void NoteTrustedText() { trustsText_ = true; }

  // Record-by-record evaluation: mode 10 reads only the records set in the
  // bitmap; any other mode sets every bit and reads every record.
  void ScanRecords(TRecordsBitmap& bitmap, const TExpToken* tree, const TFilterCallback& callback, void* userData,
                   int mode, bool readsFieldsOnly = false);
  bool TestFilterRecord(const TExpToken* tree, const TFilterCallback& callback, void* userData,
                        const std::uint8_t* record, std::int32_t n);
  // A copy of record n into out (RecordSize bytes at most) under the same
  // change checks as a walk's, read ahead when asked; copied gives its size.
  bool CopyRecordSteadily(std::int32_t n, bool readAhead, bool forward, std::uint8_t* out, std::size_t& copied) {
    return c_.Records().CopyRecordSteadily(n, readAhead, forward, out, copied);
  }

  // Optimisation analysis (filter_analysis.cpp). The cursor's index is the
  // same on return as on entry.
  int AnalyzeOptimization(TExpToken* node, bool estimateCounts, bool costCheck);
  void OrderConditions(TExpToken* node);
  // On success the cursor is switched to the index found.
  bool FindIndexForField(int fieldNo, bool wantNoCase, bool anyCase);
  // Back to the order that was current before FindIndexForField switched
  // it: the slot alone, range and filters as they stand.
  void ReturnToIndex(int slot);

  // Key ranges of the current index.
  std::int32_t CountKeyRange(const std::uint8_t* low, const std::uint8_t* high);
  // Clears the bitmap, then sets the records of the keys low..high.
  void ScanKeyRange(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap);
  // As ScanKeyRange without clearing first; records set are appended to
  // collected when given.
  void ScanKeyRangeInto(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap,
                        std::vector<std::int32_t>* collected);
  // Sets the records of every key outside start..end (index order), then
  // inverts: the records of the range, found from its smaller side.
  void ScanOutsideKeys(const std::uint8_t* start, const std::uint8_t* end, TRecordsBitmap& bitmap);
  // ScanKeyRange, or ScanOutsideKeys when the range holds more than half
  // the table's records (counted through the subtree counts, when the index
  // keeps them and compares bytes).
  void ScanKeyRangeFromSmallerSide(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap);
  // Two whole keys of the current index compared in its order.
  int CompareIndexKeys(const std::uint8_t* a, const std::uint8_t* b) const;
  // The key ranges of a comparison on the current index's first field (two
  // when a string comparison below a text also takes the NULL strings);
  // returns how many of lows/highs (room for two) it filled.
  int FilterKeyRanges(int code, const std::uint8_t* value, int partialLength, TKeyBuffer* lows, TKeyBuffer* highs);
  // Keys of one comparison (an expression operator code; a null value is a
  // NULL constant) on the first field of the current index, in key order;
  // false when the comparison can select no key (cursor_key_steps.cpp).
  bool ComparisonKeyRange(int code, const std::uint8_t* value, int partialLength, std::uint8_t* low,
                          std::uint8_t* high) const;
  // Makes that key range the cursor's range; false when it holds no record.
  bool SetComparisonRange(int code, const std::uint8_t* value, int partialLength = 0);
  // Successor (predecessor) of the first n key bytes of the current index;
  // false, with the key at the highest (lowest) key, when every byte is
  // already at its end.
  bool IncrementKey(std::uint8_t* key, int n) const;
  bool DecrementKey(std::uint8_t* key, int n) const;
  // The constant's stored bytes for a key of the column (isNull for a
  // missing or NULL constant); false when no key range answers it exactly.
  static bool ConstantKeyValue(const TExpToken& column, const TExpToken* constant, std::vector<std::uint8_t>& value,
                               bool& isNull);

  // ---- the visible records, as the cursor's moves and counts read them ----
  // Range bounds and every filter bitmap again.
  void RefreshFilters();
  void UpdateUseBitmap();
  void RebuildFilterBitmaps();
  void CombineFilterBitmaps();
  bool DeferFilters();
  void BuildPendingFilters();
  // Physical-order moves over visibleSparse_ (false when it is not known),
  // with the results of the bitmap walks they replace.
  bool SparseEdge(TCursorPosition& pos, bool last);
  bool SparseMove(TCursorPosition& pos, std::int32_t n);
  // True when it found the position; the caller loads its record.
  bool ResyncSparse(TCursorPosition& pos);
  // After the range was cut inside the one the filters were answered for
  // (LimitToFirstRows): its bitmap again, combined with the filters'.
  void NarrowFilteredRange();
  // The visible set as the cursor's moves and counts read it: whether it
  // is used (any filter active, or physical order), its bitmap and its count.
  bool UseBitmap() const { return useBitmap_; }
  void SetUseBitmap(bool use) { useBitmap_ = use; }
  const TRecordsBitmap& VisibleBitmap() const { return *filterBitmap_; }
  std::int32_t FilteredCount() const { return filteredCount_; }
  // Bitmaps not built yet: records 1..FilteredCount() are all visible. When
  // the table has deleted records that does not hold, so the bitmaps are
  // built here first and the answer is false.
  bool FiltersPending();
  // Bitmaps not built yet over a table with deleted records: moves in
  // physical order build them first (FiltersPending).
  bool PendingOverGaps() const { return filtersPending_ && pendingGaps_; }
  // Whether the visible records are known as a short list (SparseMove).
  bool VisibleListKnown() const { return visibleSparseKnown_; }
  // Whether the bitmaps answer for every one of `records` physical records
  // as they stand, whatever the order (filters hold record numbers).
  bool BitmapsCover(std::int32_t records) const;
  // The cursor closed or opened: no visible set until the filters are
  // refreshed; with bitmaps, their sizes go too.
  void ForgetVisible(bool bitmaps);
  // Records first..first+count-1 appended in bulk, none of them filtered
  // (a bulk table has no filter or range): taken into the visible set as
  // FilterRecordChanged takes one.
  void RecordsAppended(std::int32_t first, std::size_t count);
  // The record scan under way (ScanRecords), which the cursor's read-ahead
  // follows.
  const TCursorScan& Scan() const { return scan_; }

 private:
  bool TrustedTextRowPasses(const std::uint8_t* image, std::int32_t n);
  using TRestartTag = TCursorRestartTag;
  void RequireOpen() const;
  [[noreturn]] void RaiseError(TErrorCode code) const;
  TExpTree ParseFilterText(const std::string& text);
  void CheckFilterType(TExpToken& tree);
  // A comparison of a constant with a column becomes column-first.
  static void NormalizeComparison(TExpToken* node);
  void EvaluateFilter(TFilter& filter);
  void RebuildFilterBitmapsOnce();
  void EvaluateFilterOnce(TFilter& filter);
  void PrepareFilterCandidates(TFilter& filter);
  // Whether an active filter other than `changed` is exact only over the
  // records the others kept.
  bool OtherFilterRestricted(const TFilter* changed) const;
  void BuildRangeBitmap();
  // One pass over the bitmaps (pass()) with building_ set; true when the
  // table changed under it. A pass that fails otherwise leaves the bitmaps
  // to be built again from the start.
  bool GuardedBitmapPass(const std::function<void()>& pass);
  void BuildValidBitmap();
  void ReadValidBitmap();
  // FilterBitmap from the short list of one filter's records.
  bool CombineSparse();
  bool KeyInRange(const std::uint8_t* image);
  // ScanRecords with its record test chosen: test(record, n).
  template <class Test>
  void ScanRecordsWith(TRecordsBitmap& bitmap, int mode, bool inPlace, Test&& test);
  // The (value, record) pairs of the candidates, in physical order, with the
  // value of the integer field `d` describes (none where it is NULL), for
  // EvaluateByValueLists.
  void ReadValueLists(TRecordsBitmap& candidates, const TFieldDescriptor& d,
                      std::vector<std::pair<std::int64_t, std::int32_t>>& lists);
  std::int32_t LocateKey(const std::uint8_t* key, bool first);
  // Keys of the current index that the comparison selects.
  std::int32_t EstimateCount(int code, const TExpToken& column, int partialLength, const TExpToken* constant);
  // The steps of a key byte in the current index's collation, and the
  // padding of a comparison's bounds to the edges of their side.
  bool CollatedStringByte(int position) const;
  bool StepChar(std::uint8_t& c, bool up) const;
  bool StepKeyBytes(std::uint8_t* key, int from, int n, bool up) const;
  bool MapComparisonRange(std::uint8_t* low, int lowPrefix, std::uint8_t* high, int highPrefix) const;
  void PadFieldBytes(std::uint8_t* key, int from, bool high) const;
  int AnalyzeNode(TExpToken* node, bool estimateCounts, bool costCheck, int depth);
  void MarkNode(TExpToken& node, std::int32_t count, bool estimateCounts, bool costCheck);

  // A filter made again for each outer row of a join (added Repeated, or
  // evaluated again), whose AND chain holds "column = constant" on an
  // integer column no index answers: the records of each value are listed
  // in one pass over the table, at its first evaluation when Repeated, and
  // each evaluation from then on tests only the records of its value.
  // False, with nothing done, for any other filter.
  struct TValueLists;
  bool EvaluateByValueLists(TFilter& filter);
  std::unique_ptr<TValueLists> valueLists_;
  bool reevaluating_ = false;

  // filterBitmap_ = range records (when a range is set) AND valid (undeleted)
  // records AND every active filter's records; used while any filter is
  // active or the order is physical (useBitmap_). filteredCount_ counts its
  // records.
  bool useBitmap_ = false;
  TRecordsBitmapPtr filterBitmap_;
  std::int32_t filteredCount_ = 0;
  // The range and valid bitmaps, kept beside it so that one filter can be
  // evaluated again without rebuilding the others.
  TRecordsBitmapPtr rangeBitmap_;
  TRecordsBitmapPtr validBitmap_;
  // A physical-order open with no filter or range leaves the bitmaps unbuilt:
  // a statement that only adds rows, or goes on to walk an index, never
  // builds them, so its open does not cost a walk of the deleted records.
  // Filters and changes build them first (BuildPendingFilters). Without
  // deleted records, records 1..filteredCount_ are all visible and physical
  // moves need no bitmap; with them (pendingGaps_) the first physical move
  // builds them (FiltersPending).
  bool filtersPending_ = false;
  bool pendingGaps_ = false;
  // Set while the bitmaps are being built.
  bool building_ = false;
  // When visibleSparseKnown_, the set bits of filterBitmap_ are exactly
  // visibleSparse_ (ascending).
  std::vector<std::int32_t> visibleSparse_;
  bool visibleSparseKnown_ = false;
  TFilterCallback walkTest_;
  TCursorScan scan_;

  TDataCursor& c_;
  TRemoteRequests* const remote_;
  // The range's calls, above the filters: the bounds again after the
  // visible set changed.
  TRangeBoundsUpkeep& bounds_;
  std::vector<TFilterPtr> filters_;
  // Set by NoteTrustedText, cleared by the check when no active filter
  // trusts its entries any more.
  bool trustsText_ = false;
  TFilterHandle NextFilterId = 1;
};

}  // namespace ldb

// The filters of one cursor: adding, dropping, activating and replacing
// them, and the record scans and key-range look-ups the filter code and the
// SQL statements build their record sets with.
//
// Callers reach them through TDataCursor::Filters(). Each entry point passes
// on to the cursor, whose filter code (cursor_filters.cpp, filter.*,
// filter_analysis.cpp, cursor_range_narrowing.cpp) keeps the filters, their
// bitmaps and the visible records in step with its position and changes.
// The class is nested in the cursor so that it reaches that code without
// the cursor naming another friend; it holds nothing but the cursor.
//
// Invariants:
//   - A handle names at most one filter for the cursor's life; a dropped
//     filter's handle finds nothing.
//   - The cursor's index is the same after AnalyzeOptimization as before;
//     FindIndexForField switches it only when it answers true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter_types.h"

namespace ldb {

class TDataCursor::TCursorFilters {
 public:
  explicit TCursorFilters(TDataCursor& cursor) : c_(cursor) {}
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  // An expression filter from text or from a condition tree, or a callback
  // filter; new filters are inactive. Late filters go last, the others before
  // the first late one.
  TFilterHandle AddFilter(TFilterOptions options) { return c_.AddFilter(std::move(options)); }
  // kAllFilters means every filter of the cursor.
  void DropFilter(TFilterHandle filter) { c_.DropFilter(filter); }
  void ActivateFilter(TFilterHandle filter) { c_.ActivateFilter(filter); }
  void DeactivateFilter(TFilterHandle filter) { c_.DeactivateFilter(filter); }
  // A new condition for an active expression filter, evaluated at once.
  void ReplaceFilterExpression(TExpToken* tree, TFilterHandle filter) { c_.ReplaceFilterExpression(tree, filter); }
  // The same condition with new constant values written into its tree, the
  // shape and the constants' key fitness unchanged: evaluated at once,
  // without a second analysis.
  void ReevaluateFilter(TFilterHandle filter) { c_.ReevaluateFilter(filter); }
  // The filter a handle names; nullptr once it was dropped.
  TFilter* FindFilter(TFilterHandle filter) const { return c_.FindFilter(filter); }
  bool HasActiveFilter() const { return c_.HasActiveFilter(); }
  // Incremental upkeep after this cursor changed record n (image as stored);
  // the cursor's record changes call it themselves.
  void FilterRecordChanged(std::int32_t n, const std::uint8_t* image) { c_.FilterRecordChanged(n, image); }
  void FilterRecordDeleted(std::int32_t n) { c_.FilterRecordDeleted(n); }
  // The cursor's filters in evaluation order (late ones last).
  std::vector<TFilterPtr>& List() { return c_.filters_; }

  // A test of the records a walk (GetNextRecord) comes to, with the terms
  // of a ReadsFieldsOnly filter callback: a record that fails it is passed
  // over where it lies, uncopied. Empty for none.
  void SetWalkTest(TFilterCallback test) { c_.SetWalkTest(std::move(test)); }
  const TFilterCallback& WalkTest() const { return c_.WalkTest(); }

  // Record-by-record evaluation: mode 10 reads only the records set in the
  // bitmap; any other mode sets every bit and reads every record.
  void ScanRecords(TRecordsBitmap& bitmap, const TExpToken* tree, const TFilterCallback& callback, void* userData,
                   int mode, bool readsFieldsOnly = false) {
    c_.ScanRecords(bitmap, tree, callback, userData, mode, readsFieldsOnly);
  }
  bool TestFilterRecord(const TExpToken* tree, const TFilterCallback& callback, void* userData,
                        const std::uint8_t* record, std::int32_t n) {
    return c_.TestFilterRecord(tree, callback, userData, record, n);
  }
  // A copy of record n into out (RecordSize bytes at most) under the same
  // change checks as a walk's, read ahead when asked; copied gives its size.
  bool CopyRecordSteadily(std::int32_t n, bool readAhead, bool forward, std::uint8_t* out, std::size_t& copied) {
    return c_.CopyRecordSteadily(n, readAhead, forward, out, copied);
  }

  // Optimisation analysis (filter_analysis.cpp). The cursor's index is the
  // same on return as on entry.
  int AnalyzeOptimization(TExpToken* node, bool estimateCounts, bool costCheck) {
    return c_.AnalyzeOptimization(node, estimateCounts, costCheck);
  }
  void OrderConditions(TExpToken* node) { c_.OrderConditions(node); }
  // On success the cursor is switched to the index found.
  bool FindIndexForField(int fieldNo, bool wantNoCase, bool anyCase) {
    return c_.FindIndexForField(fieldNo, wantNoCase, anyCase);
  }

  // Key ranges of the current index.
  std::int32_t CountKeyRange(const std::uint8_t* low, const std::uint8_t* high) { return c_.CountKeyRange(low, high); }
  // Clears the bitmap, then sets the records of the keys low..high.
  void ScanKeyRange(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap) {
    c_.ScanKeyRange(low, high, bitmap);
  }
  // As ScanKeyRange without clearing first; records set are appended to
  // collected when given.
  void ScanKeyRangeInto(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap,
                        std::vector<std::int32_t>* collected) {
    c_.ScanKeyRangeInto(low, high, bitmap, collected);
  }
  // Sets the records of every key outside start..end (index order), then
  // inverts: the records of the range, found from its smaller side.
  void ScanOutsideKeys(const std::uint8_t* start, const std::uint8_t* end, TRecordsBitmap& bitmap) {
    c_.ScanOutsideKeys(start, end, bitmap);
  }
  // The key ranges of a comparison on the current index's first field (two
  // when a string comparison below a text also takes the NULL strings);
  // returns how many of lows/highs (room for two) it filled.
  int FilterKeyRanges(int code, const std::uint8_t* value, int partialLength, TKeyBuffer* lows, TKeyBuffer* highs) {
    return c_.FilterKeyRanges(code, value, partialLength, lows, highs);
  }
  // The constant's stored bytes for a key of the column (isNull for a
  // missing or NULL constant); false when no key range answers it exactly.
  static bool ConstantKeyValue(const TExpToken& column, const TExpToken* constant, std::vector<std::uint8_t>& value,
                               bool& isNull) {
    return TDataCursor::ConstantKeyValue(column, constant, value, isNull);
  }

 private:
  TDataCursor& c_;
};

using TCursorFilters = TDataCursor::TCursorFilters;

}  // namespace ldb

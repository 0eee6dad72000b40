// One filter of a cursor: an optimised condition tree or a record callback,
// and the records bitmap that holds the records passing it.
//
// Contract:
//   - On entry to Evaluate, Bitmap holds the candidates (the cursor's valid
//     records, limited to the range and, for late filters, to the earlier
//     filters); on exit it holds the records that pass. Index scans,
//     complements and OR may set bits outside the candidates (deleted records
//     included): the cursor intersects every filter's bitmap with its valid
//     records again, so those never become visible.
//   - Each node is answered from an index when the analysis marked it and the
//     index costs fewer bytes than reading the candidates; otherwise record
//     by record. Both roads give the same records.
//   - Every temporary switch of the cursor's index is undone on every path.
//   - A page or record read that finds the table changed throws the cursor's
//     TRestartTag: the cursor starts the whole filter computation again.
//   - Work bitmaps come from the pool and go back to it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/records_bitmap.h"

namespace ldb {

struct TTextPartQuery;

class TFilter {
 public:
  // A callback filter when callback is set (tree ignored); otherwise an
  // expression filter over tree, analysed at once on a local cursor.
  TFilter(TDataCursor& cursor, TExpToken* tree, bool ownsTree, bool late, bool estimateCounts, bool costCheck,
          void* callbackData, TFilterCallback callback);
  ~TFilter();
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  void Activate() { Active = true; }
  void Deactivate() { Active = false; }
  // Turns Bitmap (the candidates) into the records that pass.
  void Evaluate();
  // Upkeep for one written record (image as stored) and one deleted record.
  void TestRecord(std::int32_t n, const std::uint8_t* record);
  void ExcludeRecord(std::int32_t n);
  // Takes a new condition (the old one is freed when owned) and returns its
  // optimisation level, analysed without estimates.
  int ReplaceExpression(TExpToken* tree);
  bool IndexWorthUsing(int level, std::int32_t cost, std::int32_t candidates) const;
  // A condition answered by key ranges alone (a comparison, IN, BETWEEN or
  // a NULL test on an indexed column) is evaluated without touching the
  // rest of the bitmap: the bits of the last answer are cleared one by one
  // and the new ones listed in Sparse. False, with nothing done, for any
  // other condition; the cursor then prepares the candidates and calls
  // Evaluate.
  bool EvaluateSparse();

  TDataCursor& Cursor;
  bool OwnsTree = false;
  TExpToken* Tree = nullptr;
  void* CallbackData = nullptr;
  TFilterCallback Callback;
  TRecordsBitmapPtr Bitmap;
  bool Active = false;
  bool IsCallback = false;
  bool ReadsFieldsOnly = false;  // of the callback: see TFilterOptions
  std::uint8_t Level = 0;
  bool Late = false;
  bool Repeated = false;  // see TFilterOptions
  bool EstimateCounts = false;
  bool CostCheck = false;
  std::int32_t RemoteHandle = 0;
  // The cursor's handle of this filter.
  TFilterHandle Id = 0;
  // When SparseKnown, the set bits of Bitmap are exactly Sparse (ascending).
  std::vector<std::int32_t> Sparse;
  bool SparseKnown = false;
  // Whether the condition reads the stored text of each record the
  // full-text index names (OCCURS answered with the index, alone or in an
  // AND chain). Such a filter is evaluated over the records the cursor's
  // other filters keep, so that the texts of the records they reject are
  // never read.
  bool ReadsCandidateTexts() const;
  // Its Bitmap is exact only over the records the other active filters
  // kept when it was evaluated: a change of any of them evaluates it again.
  bool Restricted = false;
  // Evaluated since the cursor last began to build its bitmaps.
  bool Settled = false;
  // Whether the last evaluation took full-text entries without reading
  // their records, and the table's data and index change counts then: a
  // row served through this filter while they stand must pass the tests
  // of those conditions (TCursorFilters::ServedRowPasses).
  bool TrustedText = false;
  std::int32_t TrustedCounts[2] = {};
  std::vector<TFilterCallback> ServedTests;
  void TrustText(const TTextPartQuery& query);

 private:
  void FreeTree();
  // A BETWEEN whose bound is NULL selects nothing on either road: such
  // nodes become constant conditions before the tree is analysed.
  void SettleNullBounds(TExpToken*& node, int depth);
  // Runs body with the cursor switched to an index on the field; false,
  // without running it, when the table has none.
  bool OnIndex(int fieldNo, bool wantNoCase, bool anyCase, const std::function<void()>& body);
  void EvaluateNode(TRecordsBitmap& b, TExpToken& n, int parentCode);
  void EvaluateUnary(TRecordsBitmap& b, TExpToken& n, int parentCode);
  void EvaluateBinary(TRecordsBitmap& b, TExpToken& n, int parentCode);
  void EvaluateComparison(TRecordsBitmap& b, TExpToken& n, int parentCode, bool partialMatch);
  void EvaluatePredicate(TRecordsBitmap& b, TExpToken& n, int parentCode);
  bool WorthIt(const TExpToken& n, const TRecordsBitmap& b) const;
  // The column a node tests: the operand itself or, for a case-insensitive
  // node, the column inside UPPER/LOWER; nullptr when there is none.
  static const TExpToken* TestedColumn(const TExpToken* operand, bool caseInsensitive);
  // The scans answer on the current index; false when the constant has no
  // exact key range (the caller then reads the records instead).
  bool IndexRangeScan(TRecordsBitmap& b, int code, int partialLength, const TExpToken* constant,
                      const TExpToken& column);
  bool RangeScanBetween(TRecordsBitmap& b, const TExpToken* low, const TExpToken* high, const TExpToken& column);
  // For an AND of a lower and an upper bound on one indexed column, runs
  // scan over the one key range both select (not at all when they select
  // none); false, without scanning, when the node is not such a pair or a
  // bound has no single exact key range.
  bool ScanBoundedRange(const TExpToken& n,
                        const std::function<void(const std::uint8_t*, const std::uint8_t*)>& scan);
  // The records of one key range; with CostCheck a range holding more than
  // half of the table is found as the complement of the keys outside it.
  void ScanRange(TRecordsBitmap& b, const std::uint8_t* low, const std::uint8_t* high);
  // The full-text index's answer to a TEXTSEARCH call; false when the index
  // cannot answer it.
  bool TextSearch(TRecordsBitmap& b, const TExpToken& call);
  void ScanRecords(TRecordsBitmap& b, const TExpToken* node, int parentCode);
  void ForgetSparse();
  // Keeps the records found, in order, when the list is short enough to
  // serve instead of the bitmap; always true.
  bool KeepSparse(std::vector<std::int32_t>& found, std::int32_t size);
};

}  // namespace ldb

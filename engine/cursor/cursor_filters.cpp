// The filters of a cursor and the bitmaps that decide which records are
// visible.
//
// FilterBitmap = range records (when a range is set) AND valid (undeleted)
// records AND every active filter's records. It is used while any filter is
// active or the order is physical (UseBitmap); navigation and counting then
// cost one bit test per record. The range and valid bitmaps
// (FilterWorkBitmap1, FilterWorkBitmap2) are kept beside it so that one
// filter can be evaluated again without rebuilding the others, and record
// changes made through this cursor update all of them in place.
//
// A page or record read that finds the table changed under it throws
// TRestartTag; the rebuild then starts again from the beginning.

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/filter.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"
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

// ---- the list of filters ---------------------------------------------------------------------

bool TDataCursor::HasActiveFilter() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const TFilterPtr& f) { return f->Active; });
}

std::size_t TDataCursor::FindFilterIndex(TFilterHandle filter) const {
  for (std::size_t i = 0; i < filters_.size(); ++i)
    if (filter != kAllFilters && filters_[i]->Id == filter) return i;
  RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, GetDatabaseLocation(), TableName);
}

TFilter* TDataCursor::FindFilter(TFilterHandle filter) const {
  for (const TFilterPtr& f : filters_)
    if (filter != kAllFilters && f->Id == filter) return f.get();
  return nullptr;
}

TExpTree TDataCursor::ParseFilterText(const std::string& text) {
  TExpressionParser parser;
  parser.ErrorCode = LDB_INVALIDFILTER;
  parser.DatabaseName = GetDatabaseLocation();
  parser.TableName = TableName;
  parser.ContextText = "filter expression";
  parser.SetText(text);
  parser.NextToken();
  if (parser.IsTokenKind(tkEnd)) return nullptr;
  TExpTree tree = parser.ParseExpression(pfExtended);
  if (!parser.IsTokenKind(tkEnd)) parser.RaiseError("Unexpected '" + parser.TokenText() + "'");
  return tree;
}

void TDataCursor::CheckFilterType(TExpToken& tree) {
  TTypeCheckContext context;
  context.ErrorCode = LDB_INVALIDFILTER;
  context.DatabaseName = GetDatabaseLocation();
  context.TableName = TableName;
  context.ContextText = "filter expression";
  context.Binder = this;
  CheckExpressionTypes(context, tree, nullptr, true);
  if (tree.DataType != kFieldBoolean)
    RaiseEngineError(LDB_INVALIDFILTER, {}, {}, GetDatabaseLocation(), TableName, {}, {},
                     "filter expression must be a boolean expression");
}

void TDataCursor::NormalizeComparison(TExpToken* node) {
  for (int depth = 0; node && depth < kMaxExpressionDepth; ++depth) {
    if (node->TokenClass != tcUnary) break;
    node = node->Left;
  }
  if (node == nullptr || node->TokenClass != tcBinary || node->Code < opEqual || node->Code > opLessEqual) return;
  if (node->Left && node->Right && ContainsColumn(node->Right) && !ContainsColumn(node->Left))
    SwapComparisonOperands(*node);
}

TFilterHandle TDataCursor::AddFilter(TFilterOptions options) {
  void* const userData = options.UserData;
  const std::string& text = options.Text;
  TExpToken* const tree = options.Tree;
  const bool ownsTree = options.OwnsTree;
  TFilterCallback& callback = options.Callback;
  const bool late = options.Late;
  const bool estimateCounts = options.EstimateCounts;
  const bool costCheck = options.CostCheck;
  RequireOpen();
  if (filters_.size() >= kMaxFilters) RaiseEngineError(LDB_INTERNALLIMIT, {}, {}, GetDatabaseLocation(), TableName);
  TFilterPtr filter;
  if (!text.empty() || (!tree && !callback)) {
    if (text.empty() && !callback)
      RaiseEngineError(LDB_INVALIDFILTER, {}, {}, GetDatabaseLocation(), TableName, {}, {},
                       "filter expression is invalid");
    TExpTree parsed = ParseFilterText(text);
    if (!parsed)
      RaiseEngineError(LDB_INVALIDFILTER, {}, {}, GetDatabaseLocation(), TableName, {}, {},
                       "filter expression is empty");
    CheckFilterType(*parsed);
    NormalizeComparison(parsed.get());
    TExpTree optimised =
        OptimizeConditionTree(*parsed, this, LocaleID, SortID, options.CaseInsensitive, options.NoPartialCompare);
    parsed.reset();
    // The copy is the filter's own whatever the caller asked.
    filter.reset(new TFilter(*this, optimised.get(), true, late, estimateCounts, costCheck, nullptr, nullptr));
    optimised.release();
  } else if (tree) {
    filter.reset(new TFilter(*this, tree, ownsTree, late, estimateCounts, costCheck, nullptr, nullptr));
  } else {
    filter.reset(new TFilter(*this, nullptr, false, late, estimateCounts, costCheck, userData, std::move(callback)));
    filter->ReadsFieldsOnly = options.ReadsFieldsOnly;
  }
  TFilter* added = filter.get();
  added->Id = NextFilterId++;
  access_->FilterAdded(*added);
  auto place = filters_.end();
  if (!late)
    place = std::find_if(filters_.begin(), filters_.end(), [](const TFilterPtr& f) { return f->Late; });
  filters_.insert(place, std::move(filter));
  return added->Id;
}

void TDataCursor::DropFilter(TFilterHandle filter) {
  RequireOpen();
  access_->DropFilter(filter);
}

void TDataCursor::LocalDropFilter(TFilterHandle filter) {
  // Without filters there is nothing to drop: what the cursor shows and where
  // it stands stay as they are, and its record need not be read again (each
  // run of a statement drops all filters of every table first).
  if (filter == kAllFilters && filters_.empty()) return;
  if (filter == kAllFilters)
    filters_.clear();
  else
    filters_.erase(filters_.begin() + std::ptrdiff_t(FindFilterIndex(filter)));
  UpdateUseBitmap();
  TOperationScope scope(*this);
  if (OtherFilterRestricted(nullptr)) RebuildFilterBitmaps();
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
  ResyncPosition();
}

void TDataCursor::ActivateFilter(TFilterHandle filter) {
  RequireOpen();
  access_->ActivateFilter(filter);
}

void TDataCursor::LocalActivateFilter(TFilterHandle filter) {
  if (filter == kAllFilters) {
    for (TFilterPtr& f : filters_) f->Activate();
  } else {
    filters_[FindFilterIndex(filter)]->Activate();
  }
  UpdateUseBitmap();
  TOperationScope scope(*this);
  if (filter == kAllFilters)
    RebuildFilterBitmaps();
  else
    EvaluateFilter(*filters_[FindFilterIndex(filter)]);
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
  ResyncPosition();
}

void TDataCursor::DeactivateFilter(TFilterHandle filter) {
  RequireOpen();
  access_->DeactivateFilter(filter);
}

void TDataCursor::LocalDeactivateFilter(TFilterHandle filter) {
  if (filter == kAllFilters) {
    for (TFilterPtr& f : filters_) f->Deactivate();
  } else {
    filters_[FindFilterIndex(filter)]->Deactivate();
  }
  UpdateUseBitmap();
  TOperationScope scope(*this);
  if (OtherFilterRestricted(nullptr)) RebuildFilterBitmaps();
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
  ResyncPosition();
}

void TDataCursor::ReplaceFilterExpression(TExpToken* tree, TFilterHandle filter) {
  if (tree == nullptr) return;
  RequireOpen();
  access_->ReplaceFilterExpression();
  TOperationScope scope(*this);
  const std::size_t at = FindFilterIndex(filter);
  if (!filters_[at]->Active || filters_[at]->IsCallback)
    RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, GetDatabaseLocation(), TableName);
  filters_[at]->ReplaceExpression(tree);
  EvaluateFilter(*filters_[at]);
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
  ResyncPosition();
}

void TDataCursor::ReevaluateFilter(TFilterHandle filter) {
  RequireOpen();
  access_->ReevaluateFilter();
  TOperationScope scope(*this);
  const std::size_t at = FindFilterIndex(filter);
  if (!filters_[at]->Active || filters_[at]->IsCallback || filters_[at]->Tree == nullptr)
    RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, GetDatabaseLocation(), TableName);
  EvaluateFilter(*filters_[at]);
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
  ResyncPosition();
}

void TDataCursor::CopyFiltersTo(TDataCursor& copy) {
  for (const TFilterPtr& f : filters_) {
    TFilterHandle added = kAllFilters;
    if (f->IsCallback) {
      added = copy.AddFilter({.UserData = f->CallbackData,
                              .Callback = f->Callback,
                              .ReadsFieldsOnly = f->ReadsFieldsOnly,
                              .Late = f->Late,
                              .EstimateCounts = f->EstimateCounts,
                              .CostCheck = f->CostCheck});
    } else {
      TExpTree tree(CopyExpressionTree(f->Tree));
      added = copy.AddFilter({.Tree = tree.get(),
                              .OwnsTree = true,
                              .Late = f->Late,
                              .EstimateCounts = f->EstimateCounts,
                              .CostCheck = f->CostCheck});
      tree.release();
    }
    copy.FindFilter(added)->Active = f->Active;
  }
  copy.UpdateUseBitmap();
  copy.RefreshFilters();
}

// ---- bitmaps ------------------------------------------------------------------------------------

void TDataCursor::UpdateUseBitmap() {
  UseBitmap = HasActiveFilter() || IsPhysicalOrder();
  if (!UseBitmap) filtersPending_ = false;
  if (!UseBitmap && access_->ReadsTableFiles()) {
    FilterBitmap->SetSize(0);
    FilterWorkBitmap1->SetSize(0);
    FilterWorkBitmap2->SetSize(0);
  }
}

bool TDataCursor::DeferFilters() {
  filtersPending_ = false;
  if (!IsPhysicalOrder() || !UseBitmap || HasActiveFilter() || RangeActive || !table_ ||
      !access_->ReadsTableFiles() || FilterBitmap->Size() != 0)
    return false;
  const std::int32_t count = TableRecordCount();
  if (count != PhysicalRecordCount()) return false;
  visibleSparseKnown_ = false;
  visibleSparse_.clear();
  FilteredCount = std::max(0, count);
  ComputeRangeBounds();
  filtersPending_ = true;
  return true;
}

void TDataCursor::BuildPendingFilters() {
  if (!filtersPending_) return;
  filtersPending_ = false;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
}

void TDataCursor::RefreshFilters() {
  ComputeRangeBounds();
  if (!UseBitmap) filtersPending_ = false;
  if (!UseBitmap || !table_ || !access_->ReadsTableFiles()) return;
  // While nothing filters, bitmaps not built yet need only the new count.
  if (filtersPending_ && DeferFilters()) return;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
  // In physical order the bounds count the visible records.
  if (IsPhysicalOrder()) ComputeRangeBounds();
}

void TDataCursor::RebuildFilterBitmaps() {
  if (BuildingFilters || computingBounds_ || !table_ || !access_->ReadsTableFiles() || !UseBitmap) return;
  filtersPending_ = false;
  BuildingFilters = true;
  try {
    RepeatWhileChanged([&] { RebuildFilterBitmapsOnce(); });
  } catch (...) {
    BuildingFilters = false;
    throw;
  }
  BuildingFilters = false;
}

void TDataCursor::RebuildFilterBitmapsOnce() {
  const std::int32_t count = std::max(0, PhysicalRecordCount());
  FilterBitmap->SetSize(count);
  if (count == 0) {
    FilterWorkBitmap1->SetSize(0);
    FilterWorkBitmap2->SetSize(0);
    for (TFilterPtr& f : filters_)
      if (f->Bitmap) f->Bitmap->SetSize(0);
    return;
  }
  BuildRangeBitmap();
  BuildValidBitmap();
  for (TFilterPtr& f : filters_) f->Settled = false;
  // Filters that read the texts of their candidates come last, over what
  // the others keep.
  for (TFilterPtr& f : filters_)
    if (f->Active && !f->ReadsCandidateTexts()) EvaluateFilterOnce(*f);
  for (TFilterPtr& f : filters_)
    if (f->Active && f->ReadsCandidateTexts()) EvaluateFilterOnce(*f);
}

bool TDataCursor::OtherFilterRestricted(const TFilter* changed) const {
  return std::any_of(filters_.begin(), filters_.end(),
                     [&](const TFilterPtr& f) { return f.get() != changed && f->Active && f->Restricted; });
}

void TDataCursor::EvaluateFilter(TFilter& filter) {
  if (!filter.Active || !table_ || !access_->ReadsTableFiles()) return;
  const std::int32_t count = std::max(0, PhysicalRecordCount());
  // The range and valid bitmaps are kept current; they are built again
  // only when they do not cover the table.
  if (FilterBitmap->Size() == 0 || FilterBitmap->Size() != count || FilterWorkBitmap2->Size() != count ||
      (RangeActive && FilterWorkBitmap1->Size() != count)) {
    RebuildFilterBitmaps();
    return;
  }
  if (BuildingFilters || computingBounds_) return;
  // A filter evaluated over this one's records must see its new answer.
  if (OtherFilterRestricted(&filter)) {
    RebuildFilterBitmaps();
    return;
  }
  BuildingFilters = true;
  bool changed = false;
  try {
    EvaluateFilterOnce(filter);
  } catch (const TRestartTag&) {
    changed = true;
  } catch (...) {
    BuildingFilters = false;
    // A failed pass leaves the bitmaps to be built again from the start.
    FilterBitmap->SetSize(0);
    throw;
  }
  BuildingFilters = false;
  // The table changed under the evaluation: every bitmap again, sized anew.
  if (changed) RebuildFilterBitmaps();
}

void TDataCursor::PrepareFilterCandidates(TFilter& filter) {
  TRecordsBitmap& b = *filter.Bitmap;
  if (RangeActive && FilterWorkBitmap1->Size() > 0) {
    b.Assign(*FilterWorkBitmap1);
    b.AndWith(*FilterWorkBitmap2);
  } else {
    b.Assign(*FilterWorkBitmap2);
  }
  if (filter.Late && filter.Level != 2) {
    for (TFilterPtr& earlier : filters_) {
      if (earlier.get() == &filter) break;
      if (earlier->Active && earlier->Bitmap && earlier->Settled) b.AndWith(*earlier->Bitmap);
    }
  }
  // The texts of records another filter rejects are not read: the answer is
  // exact over the records every other filter keeps, which is all their AND
  // needs.
  filter.Restricted = false;
  if (filter.ReadsCandidateTexts()) {
    for (TFilterPtr& other : filters_) {
      if (other.get() == &filter || !other->Active || !other->Bitmap || !other->Settled) continue;
      if (other->Bitmap->Size() != b.Size()) continue;
      b.AndWith(*other->Bitmap);
      filter.Restricted = true;
    }
  }
}

void TDataCursor::EvaluateFilterOnce(TFilter& filter) {
  if (!filter.Bitmap) return;
  filter.Settled = false;
  filter.Restricted = false;
  if (filter.EvaluateSparse()) {
    filter.Settled = true;
    return;
  }
  // The candidates replace whatever the last answer's list described.
  filter.SparseKnown = false;
  filter.Sparse.clear();
  PrepareFilterCandidates(filter);
  filter.Evaluate();
  filter.Settled = true;
}

void TDataCursor::BuildRangeBitmap() {
  TRecordsBitmap& range = *FilterWorkBitmap1;
  if (!RangeActive || IsPhysicalOrder()) {
    range.SetSize(0);
    return;
  }
  range.SetSize(FilterBitmap->Size());
  const std::int32_t rangeCount = RangeFirst > 0 && RangeLast >= RangeFirst ? RangeLast - RangeFirst + 1 : 0;
  if (LocaleID == 0 && TableRecordCount() - rangeCount < rangeCount)
    ScanOutsideKeys(RangeStartKey.data(), RangeEndKey.data(), range);
  else
    ScanKeyRange(RangeStartKey.data(), RangeEndKey.data(), range);
}

void TDataCursor::ScanOutsideKeys(const std::uint8_t* start, const std::uint8_t* end, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  TKeyBuffer lowest{}, highest{}, below{}, above{};
  PadKey(lowest.data(), 0, false);
  PadKey(highest.data(), 0, true);
  std::memcpy(below.data(), start, KeySize);
  std::memcpy(above.data(), end, KeySize);
  // Byte steps are steps of the order, reversed for a descending index.
  const bool hasBelow = IndexDescending ? IncrementKey(below.data(), KeySize) : DecrementKey(below.data(), KeySize);
  const bool hasAbove = IndexDescending ? DecrementKey(above.data(), KeySize) : IncrementKey(above.data(), KeySize);
  if (hasBelow) ScanKeyRangeInto(lowest.data(), below.data(), bitmap, nullptr);
  if (hasAbove) ScanKeyRangeInto(above.data(), highest.data(), bitmap, nullptr);
  bitmap.Invert();
}

void TDataCursor::BuildValidBitmap() {
  TRecordsBitmap& valid = *FilterWorkBitmap2;
  const std::int32_t physical = FilterBitmap->Size();
  valid.SetSize(physical);
  const std::int32_t deleted = physical - TableRecordCount();
  if (deleted == 0) {
    valid.SetAll();
    return;
  }
  // The record-ID index keeps deleted records under a first byte of 1;
  // when it does not account for every deleted record the data file is
  // read instead.
  const std::uint8_t saved = IndexSlot_;
  try {
    SetIndexSlot(kDeletedIndexSlot);
    TKeyBuffer low{}, high{};
    low[0] = high[0] = 1;
    std::memset(high.data() + 1, 0xFF, 4);
    ScanKeyRange(low.data(), high.data(), valid);
  } catch (...) {
    SetIndexSlot(saved);
    throw;
  }
  SetIndexSlot(saved);
  if (deleted > 0 && valid.CountSet() == deleted) {
    valid.Invert();
    return;
  }
  ReadValidBitmap();
}

void TDataCursor::ReadValidBitmap() {
  TRecordsBitmap& valid = *FilterWorkBitmap2;
  valid.ClearAll();
  for (std::int32_t n = 1; n <= valid.Size(); ++n) {
    std::uint8_t deleted = 0;
    std::size_t copied = 0;
    // Reading the record after the last would append one.
    if (n > PhysicalRecordCount() || !table_->DataFile().CopyRecord(this, n, true, true, &deleted, 1, copied))
      throw TRestartTag{};
    if (!deleted) valid.SetBit(n);
  }
}

void TDataCursor::CombineFilterBitmaps() {
  if (BuildingFilters || computingBounds_ || !UseBitmap || !access_->ReadsTableFiles()) return;
  if (filtersPending_) return BuildPendingFilters();
  if (FilterBitmap->Size() == 0) {
    FilteredCount = 0;
    return;
  }
  if (CombineSparse()) return;
  visibleSparseKnown_ = false;
  visibleSparse_.clear();
  TRecordsBitmap& visible = *FilterBitmap;
  if (RangeActive && FilterWorkBitmap1->Size() > 0) {
    visible.Assign(*FilterWorkBitmap1);
    visible.AndWith(*FilterWorkBitmap2);
  } else {
    visible.Assign(*FilterWorkBitmap2);
    if (!HasActiveFilter() && !RangeActive) {
      FilteredCount = TableRecordCount();
      return;
    }
  }
  for (TFilterPtr& f : filters_)
    if (f->Active && f->Bitmap) visible.AndWith(*f->Bitmap);
  FilteredCount = visible.CountSet();
}

// When an active filter holds a short known list of records, the visible
// records are that list's members that pass the rest: the cost follows the
// list, not the table (the keyword join replaces such a filter per row).
bool TDataCursor::CombineSparse() {
  const TFilter* driver = nullptr;
  for (const TFilterPtr& f : filters_)
    if (f->Active && f->SparseKnown && (!driver || f->Sparse.size() < driver->Sparse.size())) driver = f.get();
  if (driver == nullptr) return false;
  TRecordsBitmap& visible = *FilterBitmap;
  const std::int32_t size = visible.Size();
  if (FilterWorkBitmap2->Size() != size) return false;
  if (visibleSparseKnown_) {
    for (std::int32_t r : visibleSparse_) visible.ClearBit(r);
  } else {
    visible.ClearAll();
    visible.SetSize(size);
  }
  visibleSparse_.clear();
  const bool range = RangeActive && FilterWorkBitmap1->Size() > 0;
  for (std::int32_t r : driver->Sparse) {
    if (!FilterWorkBitmap2->IsSet(r) || (range && !FilterWorkBitmap1->IsSet(r))) continue;
    bool passes = true;
    for (const TFilterPtr& f : filters_)
      if (f.get() != driver && f->Active && f->Bitmap && !f->Bitmap->IsSet(r)) passes = false;
    if (!passes) continue;
    visible.SetBit(r);
    visibleSparse_.push_back(r);
  }
  visibleSparseKnown_ = true;
  FilteredCount = std::int32_t(visibleSparse_.size());
  return true;
}

// ResyncPosition in physical order over the known list of visible records.
bool TDataCursor::ResyncSparse() {
  if (!IsPhysicalOrder() || !visibleSparseKnown_ || !UseBitmap) return false;
  const bool wasBof = Bof;
  const bool wasEof = Eof;
  const bool hadRecord = !(wasBof && wasEof) && PhysicalRecord > 0;
  crackBefore_ = false;
  if (visibleSparse_.empty()) {
    ClearPosition();
  } else {
    const std::int32_t from = hadRecord ? PhysicalRecord : 1;
    auto at = std::lower_bound(visibleSparse_.begin(), visibleSparse_.end(), from);
    if (at == visibleSparse_.end()) --at;
    const bool first = at == visibleSparse_.begin();
    const bool last = at + 1 == visibleSparse_.end();
    PhysicalRecord = *at;
    RecordNo = std::int32_t(at - visibleSparse_.begin()) + 1;
    Bof = Eof = false;
    if (!hadRecord || (wasBof && first))
      Bof = true;
    else if (wasEof && last)
      Eof = true;
  }
  LoadCurrentRecord(1);
  return true;
}

bool TDataCursor::SparseEdge(bool last) {
  if (!visibleSparseKnown_ || !UseBitmap) return false;
  if (visibleSparse_.empty()) {
    ClearPosition();
    return true;
  }
  PhysicalRecord = last ? visibleSparse_.back() : visibleSparse_.front();
  RecordNo = last ? std::int32_t(visibleSparse_.size()) : 1;
  return true;
}

bool TDataCursor::SparseMove(std::int32_t n) {
  if (!visibleSparseKnown_ || !UseBitmap || n == 0) return false;
  const std::int64_t size = std::int64_t(visibleSparse_.size());
  if (n > 0) {
    const std::int64_t next = std::upper_bound(visibleSparse_.begin(), visibleSparse_.end(), PhysicalRecord) -
                              visibleSparse_.begin();
    const std::int64_t target = next + n - 1;
    if (target >= size) {
      if (next < size) {
        PhysicalRecord = visibleSparse_.back();
        RecordNo = std::int32_t(size);
      }
      Eof = true;
      Bof = false;
      return true;
    }
    PhysicalRecord = visibleSparse_[std::size_t(target)];
    RecordNo = std::int32_t(target + 1);
  } else {
    const std::int64_t prior = std::lower_bound(visibleSparse_.begin(), visibleSparse_.end(), PhysicalRecord) -
                               visibleSparse_.begin() - 1;
    const std::int64_t target = prior + std::int64_t(n) + 1;
    if (target < 0) {
      if (prior >= 0) {
        PhysicalRecord = visibleSparse_.front();
        RecordNo = 1;
      }
      Bof = true;
      Eof = false;
      return true;
    }
    PhysicalRecord = visibleSparse_[std::size_t(target)];
    RecordNo = std::int32_t(target + 1);
  }
  Bof = Eof = false;
  return true;
}

// ---- upkeep after changes made through this cursor ----------------------------------------------

bool TDataCursor::KeyInRange(const std::uint8_t* image) {
  TKeyBuffer key{};
  if (!BuildKey(image, key.data())) return false;
  return CompareKeys(key.data(), RangeStartKey.data(), KeySize) >= 0 &&
         CompareKeys(key.data(), RangeEndKey.data(), KeySize) <= 0;
}

void TDataCursor::FilterRecordChanged(std::int32_t n, const std::uint8_t* image) {
  BuildPendingFilters();
  ComputeRangeBounds();
  if (!UseBitmap || !access_->ReadsTableFiles() || n <= 0) return;
  const std::int32_t count = std::max(0, PhysicalRecordCount());
  FilterBitmap->SetSize(count);
  if (count == 0) {
    FilterWorkBitmap1->SetSize(0);
    FilterWorkBitmap2->SetSize(0);
  } else {
    if (RangeActive && !IsPhysicalOrder()) {
      FilterWorkBitmap1->SetSize(count);
      if (image && KeyInRange(image))
        FilterWorkBitmap1->SetBit(n);
      else
        FilterWorkBitmap1->ClearBit(n);
    }
    FilterWorkBitmap2->SetSize(count);
    FilterWorkBitmap2->SetBit(n);
    for (TFilterPtr& f : filters_)
      if (f->Active && image) f->TestRecord(n, image);
  }
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
}

void TDataCursor::FilterRecordDeleted(std::int32_t n) {
  BuildPendingFilters();
  ComputeRangeBounds();
  if (UseBitmap && access_->ReadsTableFiles() && FilterBitmap->Size() > 0) {
    FilterWorkBitmap1->ClearBit(n);
    FilterWorkBitmap2->ClearBit(n);
    for (TFilterPtr& f : filters_)
      if (f->Active) f->ExcludeRecord(n);
    if (FilterBitmap->IsSet(n)) --FilteredCount;
    FilterBitmap->ClearBit(n);
  }
  CombineFilterBitmaps();
  if (IsPhysicalOrder()) ComputeRangeBounds();
}

void TDataCursor::ResyncPosition() {
  if (ResyncSparse()) return;
  const bool wasBof = Bof;
  const bool wasEof = Eof;
  const bool hadRecord = !(wasBof && wasEof) && PhysicalRecordNumber() > 0;
  TKeyBuffer key{};
  if (hadRecord && IsPhysicalOrder()) {
    PositionByPhysicalNumber(PhysicalRecord);
  } else if (hadRecord && currentImage_.size() >= RecordSize && BuildKey(currentImage_.data(), key.data())) {
    KeySearch(key.data(), true, false);
  } else {
    PositionFirst();
    MoveBy(-1);
  }
  if (hadRecord) ReturnToCrack(wasBof, wasEof);
  LoadCurrentRecord(1);
}

// ---- record-by-record evaluation ------------------------------------------------------------------

bool TDataCursor::FilterColumnValue(const std::uint8_t* image, TExpToken& token) {
  if (token.Cursor == nullptr) token.Cursor = this;
  FetchColumnValue(image, token);
  return true;
}

bool TDataCursor::ResolveFilterColumn(TExpToken& token) {
  if (!BindColumnToken(token)) return false;
  token.TableName.clear();
  return true;
}

bool TDataCursor::TestFilterRecord(const TExpToken* tree, const TFilterCallback& callback, void* userData,
                                   const std::uint8_t* record, std::int32_t n) {
  if (tree) {
    return EvaluateFilterCondition(*tree, record, this, LocaleID, SortID);
  }
  if (callback) return callback(userData, *this, record, n);
  return true;
}

template <class Test>
void TDataCursor::ScanRecordsWith(TRecordsBitmap& bitmap, int mode, bool inPlace, Test&& test) {
  TDataFile& file = table_->DataFile();
  std::vector<std::uint8_t> image(inPlace ? 0 : RecordSize);
  struct TScanState {
    TDataCursor& Cursor;
    ~TScanState() {
      Cursor.scanAt_ = 0;
      Cursor.scanCandidates_ = nullptr;
    }
  } scanning{*this};
  scanCandidates_ = mode == kCandidateMode ? &bitmap : nullptr;
  scanLast_ = bitmap.Size();
  // Clears the bit of a record that fails; false for a deleted record.
  const auto visit = [&](std::int32_t n) {
    // A bitmap longer than the table means the table changed under it (and
    // reading the record after the last would append one).
    if (n > LocalPhysicalRecordCount()) throw TRestartTag{};
    scanAt_ = n;
    const std::uint8_t* record = image.data();
    if (inPlace) {
      if (!file.PeekRecord(this, n, true, true, record)) throw TRestartTag{};
    } else {
      std::size_t copied = 0;
      if (!file.CopyRecord(this, n, true, true, image.data(), image.size(), copied)) throw TRestartTag{};
      if (copied < image.size()) std::fill(image.begin() + std::ptrdiff_t(copied), image.end(), std::uint8_t(0));
    }
    if (record[0] != 0) return false;  // deleted
    if (!test(record, n)) bitmap.ClearBit(n);
    return true;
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
        if (!visit(n)) bitmap.ClearBit(n);
      }
    }
    return;
  }
  bitmap.SetAll();
  for (std::int32_t n = 1; n <= bitmap.Size(); ++n) visit(n);
}

void TDataCursor::ScanRecords(TRecordsBitmap& bitmap, const TExpToken* tree, const TFilterCallback& callback,
                              void* userData, int mode, bool readsFieldsOnly) {
  if (!table_) return;
  const bool hasCallback = static_cast<bool>(callback);
  // A callback that reads only fields tests each record where it lies.
  const bool inPlace =
      readsFieldsOnly && hasCallback && tree == nullptr && table_->DataFile().GetRecordSize() >= RecordSize;
  if (tree != nullptr)
    return ScanRecordsWith(bitmap, mode, inPlace, [&](const std::uint8_t* record, std::int32_t) {
      return EvaluateFilterCondition(*tree, record, this, LocaleID, SortID);
    });
  if (const auto* integers = hasCallback ? callback.target<TStoredIntegerTest>() : nullptr)
    return ScanRecordsWith(bitmap, mode, inPlace,
                           [integers](const std::uint8_t* record, std::int32_t) { return integers->Passes(record); });
  if (!hasCallback) return ScanRecordsWith(bitmap, mode, inPlace, [](const std::uint8_t*, std::int32_t) { return true; });
  ScanRecordsWith(bitmap, mode, inPlace, [&](const std::uint8_t* record, std::int32_t n) {
    return callback(userData, *this, record, n);
  });
}

}  // namespace ldb

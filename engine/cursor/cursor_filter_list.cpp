// The list of a cursor's filters: adding, dropping, switching and
// evaluating them, their bitmaps combined into the visible set, and their
// upkeep for each record the cursor changes. It drives the single filters
// (filter.h), which answer through the filters' scans and key ranges
// (cursor_filters.cpp): so this file stands above both, and the scans know
// no filter.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"
#include "engine/services/value_offsets.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

bool IsPlainIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}

// The integer of a constant of an integer type; false for any other.
bool ConstantInteger(const TExpToken& constant, std::int64_t& value) {
  if (constant.TokenClass != tcConstant || constant.IsNull || constant.Value() == nullptr ||
      !IsPlainIntegerType(constant.DataType))
    return false;
  switch (constant.DataType) {
    case kFieldSmallint: value = constant.GetInt16(); break;
    case kFieldWord: value = constant.GetWord(); break;
    case kFieldLargeint: value = constant.GetInt64(); break;
    default: value = constant.GetInt32(); break;
  }
  return true;
}

}  // namespace

// The records of each value of one integer column, for one filter, read
// while the table's data had the change count kept.
struct TCursorFilters::TValueLists {
  TFilterHandle Filter = 0;
  int FieldNumber = 0;
  std::int32_t ChangeCount = 0;
  std::int32_t Records = 0;
  // An indexed filter's reevaluations counted before the lists are read.
  std::int32_t Asked = 0;
  bool Built = false;
  // The records grouped by value, the values ascending and a value's
  // records in physical order.
  std::vector<std::int32_t> Listed;
  // Values close together: each value's run in Listed. Otherwise Values[i]
  // is Listed[i]'s.
  TValueOffsets Offsets;
  std::vector<std::int64_t> Values;

  // From (value, record) pairs in physical order: counted out by value
  // where the values span little more than the records (one pass each way),
  // else sorted.
  void Build(std::vector<std::pair<std::int64_t, std::int32_t>>& pairs) {
    Listed.resize(pairs.size());
    if (pairs.empty()) return;
    std::int64_t low = pairs.front().first, high = low;
    for (const auto& [value, n] : pairs) {
      low = std::min(low, value);
      high = std::max(high, value);
    }
    if (TValueOffsets::Close(low, high, pairs.size())) {
      Offsets.Start(low, high);
      for (const auto& [value, n] : pairs) Offsets.Add(value);
      Offsets.Finish();
      std::vector<std::int32_t> next(Offsets.First.begin(), Offsets.First.end() - 1);
      for (const auto& [value, n] : pairs) Listed[std::size_t(next[std::size_t(value - low)]++)] = n;
      return;
    }
    std::sort(pairs.begin(), pairs.end());
    Values.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Values[i] = pairs[i].first;
      Listed[i] = pairs[i].second;
    }
  }

  std::span<const std::int32_t> Of(std::int64_t value) const {
    if (!Offsets.First.empty()) {
      const auto [from, to] = Offsets.Run(value);
      return {Listed.data() + from, std::size_t(to - from)};
    }
    const auto [from, to] = std::equal_range(Values.begin(), Values.end(), value);
    return {Listed.data() + (from - Values.begin()), std::size_t(to - from)};
  }
};

TCursorFilters::TCursorFilters(TDataCursor& cursor, TRemoteRequests* remote, TRangeBoundsUpkeep& bounds)
    : filterBitmap_(AcquireRecordsBitmap()),
      rangeBitmap_(AcquireRecordsBitmap()),
      validBitmap_(AcquireRecordsBitmap()),
      c_(cursor),
      remote_(remote),
      bounds_(bounds) {}

TCursorFilters::~TCursorFilters() {
  ReleaseRecordsBitmap(filterBitmap_);
  ReleaseRecordsBitmap(rangeBitmap_);
  ReleaseRecordsBitmap(validBitmap_);
}

// ---- the list of filters ---------------------------------------------------------------------

bool TCursorFilters::HasActiveFilter() const {
  return std::any_of(filters_.begin(), filters_.end(), [](const TFilterPtr& f) { return f->Active; });
}

std::size_t TCursorFilters::FindFilterIndex(TFilterHandle filter) const {
  for (std::size_t i = 0; i < filters_.size(); ++i)
    if (filter != kAllFilters && filters_[i]->Id == filter) return i;
  RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
}

TFilter* TCursorFilters::FindFilter(TFilterHandle filter) const {
  for (const TFilterPtr& f : filters_)
    if (filter != kAllFilters && f->Id == filter) return f.get();
  return nullptr;
}

TExpTree TCursorFilters::ParseFilterText(const std::string& text) {
  TExpressionParser parser;
  parser.ErrorCode = LDB_INVALIDFILTER;
  parser.DatabaseName = c_.GetDatabase().GetLocation();
  parser.TableName = c_.Layout().TableName;
  parser.ContextText = "filter expression";
  parser.SetText(text);
  parser.NextToken();
  if (parser.IsTokenKind(tkEnd)) return nullptr;
  TExpTree tree = parser.ParseExpression(pfExtended);
  if (!parser.IsTokenKind(tkEnd)) parser.RaiseError("Unexpected '" + parser.TokenText() + "'");
  return tree;
}

void TCursorFilters::CheckFilterType(TExpToken& tree) {
  TTypeCheckContext context;
  context.ErrorCode = LDB_INVALIDFILTER;
  context.DatabaseName = c_.GetDatabase().GetLocation();
  context.TableName = c_.Layout().TableName;
  context.ContextText = "filter expression";
  context.Binder = &c_;
  CheckExpressionTypes(context, tree, nullptr, true);
  if (tree.DataType != kFieldBoolean)
    RaiseEngineError(LDB_INVALIDFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName, {}, {},
                     "filter expression must be a boolean expression");
}

void TCursorFilters::NormalizeComparison(TExpToken* node) {
  for (int depth = 0; node && depth < kMaxExpressionDepth; ++depth) {
    if (node->TokenClass != tcUnary) break;
    node = node->Left;
  }
  if (node == nullptr || node->TokenClass != tcBinary || node->Code < opEqual || node->Code > opLessEqual) return;
  if (node->Left && node->Right && ContainsColumn(node->Right) && !ContainsColumn(node->Left))
    SwapComparisonOperands(*node);
}

TFilterHandle TCursorFilters::AddFilter(TFilterOptions options) {
  void* const userData = options.UserData;
  const std::string& text = options.Text;
  TExpToken* const tree = options.Tree;
  const bool ownsTree = options.OwnsTree;
  TFilterCallback& callback = options.Callback;
  const bool late = options.Late;
  const bool estimateCounts = options.EstimateCounts;
  const bool costCheck = options.CostCheck;
  RequireOpen();
  if (filters_.size() >= kMaxFilters)
    RaiseEngineError(LDB_INTERNALLIMIT, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
  TFilterPtr filter;
  if (!text.empty() || (!tree && !callback)) {
    if (text.empty() && !callback)
      RaiseEngineError(LDB_INVALIDFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName, {}, {},
                       "filter expression is invalid");
    TExpTree parsed = ParseFilterText(text);
    if (!parsed)
      RaiseEngineError(LDB_INVALIDFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName, {}, {},
                       "filter expression is empty");
    CheckFilterType(*parsed);
    NormalizeComparison(parsed.get());
    TExpTree optimised =
        OptimizeConditionTree(*parsed, &c_, c_.Layout().LocaleID, c_.Layout().SortID, options.CaseInsensitive, options.NoPartialCompare);
    parsed.reset();
    // The copy is the filter's own whatever the caller asked.
    filter.reset(new TFilter(c_, optimised.get(), true, late, estimateCounts, costCheck, nullptr, nullptr));
    optimised.release();
  } else if (tree) {
    filter.reset(new TFilter(c_, tree, ownsTree, late, estimateCounts, costCheck, nullptr, nullptr));
  } else {
    filter.reset(new TFilter(c_, nullptr, false, late, estimateCounts, costCheck, userData, std::move(callback)));
    filter->ReadsFieldsOnly = options.ReadsFieldsOnly;
  }
  TFilter* added = filter.get();
  added->Id = NextFilterId++;
  added->Repeated = options.Repeated;
  // The server keeps and evaluates a remote cursor's filters.
  if (remote_) remote_->RemoteFilterAdded(*added);
  auto place = filters_.end();
  if (!late)
    place = std::find_if(filters_.begin(), filters_.end(), [](const TFilterPtr& f) { return f->Late; });
  filters_.insert(place, std::move(filter));
  return added->Id;
}

// A remote cursor's server moves its cursor for each filter request; its
// state comes back with the reply, so nothing is evaluated here.
void TCursorFilters::DropFilter(TFilterHandle filter) {
  RequireOpen();
  // Without filters there is nothing to drop: what the cursor shows and where
  // it stands stay as they are, and its record need not be read again (each
  // run of a statement drops all filters of every table first).
  if (remote_)
    remote_->RemoteDropFilter(remote_->ServerFilterHandle(filter));
  else if (filter == kAllFilters && filters_.empty())
    return;
  if (filter == kAllFilters)
    filters_.clear();
  else
    filters_.erase(filters_.begin() + std::ptrdiff_t(FindFilterIndex(filter)));
  if (remote_) return;
  UpdateUseBitmap();
  TOperationScope scope(c_.Locks());
  if (OtherFilterRestricted(nullptr)) RebuildFilterBitmaps();
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
  c_.Navigator().ResyncPosition();
}

void TCursorFilters::ActivateFilter(TFilterHandle filter) {
  RequireOpen();
  if (remote_) remote_->RemoteActivateFilter(remote_->ServerFilterHandle(filter));
  if (filter == kAllFilters) {
    for (TFilterPtr& f : filters_) f->Activate();
  } else {
    filters_[FindFilterIndex(filter)]->Activate();
  }
  if (remote_) return;
  UpdateUseBitmap();
  TOperationScope scope(c_.Locks());
  if (filter == kAllFilters)
    RebuildFilterBitmaps();
  else
    EvaluateFilter(*filters_[FindFilterIndex(filter)]);
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
  c_.Navigator().ResyncPosition();
}

void TCursorFilters::DeactivateFilter(TFilterHandle filter) {
  RequireOpen();
  if (remote_) remote_->RemoteDeactivateFilter(remote_->ServerFilterHandle(filter));
  if (filter == kAllFilters) {
    for (TFilterPtr& f : filters_) f->Deactivate();
  } else {
    filters_[FindFilterIndex(filter)]->Deactivate();
  }
  if (remote_) return;
  UpdateUseBitmap();
  TOperationScope scope(c_.Locks());
  if (OtherFilterRestricted(nullptr)) RebuildFilterBitmaps();
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
  c_.Navigator().ResyncPosition();
}

void TCursorFilters::ReplaceFilterExpression(TExpToken* tree, TFilterHandle filter) {
  if (tree == nullptr) return;
  RequireOpen();
  if (remote_) remote_->RemoteFilterRequest(REQUEST_ADDEXPRFILTER);
  TOperationScope scope(c_.Locks());
  const std::size_t at = FindFilterIndex(filter);
  if (!filters_[at]->Active || filters_[at]->IsCallback)
    RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
  filters_[at]->ReplaceExpression(tree);
  EvaluateFilter(*filters_[at]);
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
  c_.Navigator().ResyncPosition();
}

void TCursorFilters::ReevaluateFilter(TFilterHandle filter) {
  RequireOpen();
  if (remote_) remote_->RemoteFilterRequest(REQUEST_ADDEXPRFILTER);
  TOperationScope scope(c_.Locks());
  const std::size_t at = FindFilterIndex(filter);
  if (!filters_[at]->Active || filters_[at]->IsCallback || filters_[at]->Tree == nullptr)
    RaiseEngineError(LDB_NOSUCHFILTER, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
  reevaluating_ = true;
  try {
    EvaluateFilter(*filters_[at]);
  } catch (...) {
    reevaluating_ = false;
    throw;
  }
  reevaluating_ = false;
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
  c_.Navigator().ResyncPosition();
}

bool TCursorFilters::EvaluateByValueLists(TFilter& filter) {
  // A filter to be made again lists at once: its first evaluation would
  // otherwise test every record, and its second read them all again.
  if (!(reevaluating_ || filter.Repeated) || !filter.Bitmap || filter.IsCallback || filter.Tree == nullptr || filter.ReadsCandidateTexts() ||
      !c_.GetTable() || remote_)
    return false;
  // The first "column = constant" of the AND chain on an integer column.
  const TExpToken* column = nullptr;
  const TExpToken* equality = nullptr;
  std::int64_t wanted = 0;
  std::vector<const TExpToken*> pending{filter.Tree};
  while (!pending.empty() && column == nullptr) {
    const TExpToken* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (IsAndCondition(node)) {
      pending.push_back(node->Right);
      pending.push_back(node->Left);
      continue;
    }
    if (node->TokenClass != tcBinary || node->Code != opEqual || node->Left == nullptr || node->Right == nullptr)
      continue;
    for (const auto& [side, other] : {std::pair{node->Left, node->Right}, std::pair{node->Right, node->Left}}) {
      if (side->TokenClass != tcColumn || !IsPlainIntegerType(side->DataType) || side->FieldNumber < 1 ||
          side->FieldNumber > c_.Layout().FieldCount || c_.Fields().GetFieldDescriptor(side->FieldNumber).Type() != side->DataType ||
          !ConstantInteger(*other, wanted))
        continue;
      column = side;
      equality = node;
      break;
    }
  }
  if (column == nullptr) return false;
  const std::int32_t size = filterBitmap_->Size();
  if (validBitmap_->Size() != size) return false;
  const std::int32_t changes = c_.GetTable()->DataFile().GetChangeCount();
  TValueLists* lists = valueLists_.get();
  const bool current = lists != nullptr && lists->Filter == filter.Id && lists->FieldNumber == column->FieldNumber &&
                       lists->ChangeCount == changes && lists->Records == size;
  if (!current || !lists->Built) {
    const auto fresh = [&] {
      auto made = std::make_unique<TValueLists>();
      made->Filter = filter.Id;
      made->FieldNumber = column->FieldNumber;
      made->ChangeCount = changes;
      made->Records = size;
      return made;
    };
    // An index finds one value's records by a descent of its own: the
    // lists, a read of every record, pay only for a filter asked again
    // about as often as a thirty-second of the records (a join edge).
    if (filter.Tree->OptimizeLevel == 2) {
      if (!current) {
        valueLists_ = fresh();
        lists = valueLists_.get();
      }
      if (++lists->Asked <= size / 32 + 64) return false;
    }
    valueLists_.reset();
    auto made = fresh();
    made->Built = true;
    TRecordsBitmap& candidates = *filter.Bitmap;
    candidates.Assign(*validBitmap_);
    filter.SparseKnown = false;
    filter.Sparse.clear();
    std::vector<std::pair<std::int64_t, std::int32_t>> pairs;
    pairs.reserve(std::size_t(std::max(TableRecordCount(c_), 0)));
    ReadValueLists(candidates, c_.Fields().GetFieldDescriptor(column->FieldNumber), pairs);
    made->Build(pairs);
    valueLists_ = std::move(made);
    lists = valueLists_.get();
  }
  // The last answer's bits go one by one; the bitmap is otherwise clear.
  TRecordsBitmap& b = *filter.Bitmap;
  if (filter.SparseKnown && b.Size() == size) {
    for (std::int32_t r : filter.Sparse) b.ClearBit(r);
  } else {
    b.SetSize(size);
    b.ClearAll();
  }
  filter.SparseKnown = false;
  filter.Sparse.clear();
  const std::span<const std::int32_t> listed = lists->Of(wanted);
  std::vector<std::int32_t> records(listed.begin(), listed.end());
  std::vector<std::int32_t> kept;
  // A filter that is the equality alone holds for every record of the
  // value's list: those records are as they were read, the change count
  // being the same.
  if (equality == filter.Tree) {
    for (const std::int32_t n : records) {
      if (n > PhysicalRecordCount(c_)) throw TRestartTag{};
      b.SetBit(n);
    }
    if (records.size() <= std::size_t(size) / 32 + 64) {
      filter.Sparse = std::move(records);
      filter.SparseKnown = true;
    }
    return true;
  }
  std::vector<std::uint8_t> image(c_.Layout().RecordSize);
  for (const std::int32_t n : records) {
    if (n > PhysicalRecordCount(c_)) throw TRestartTag{};
    std::size_t copied = 0;
    if (!c_.GetTable()->DataFile().CopyRecord(&c_, n, true, true, image.data(), image.size(), copied)) throw TRestartTag{};
    if (copied < image.size()) std::fill(image.begin() + std::ptrdiff_t(copied), image.end(), std::uint8_t(0));
    if (image[0] != 0 || !EvaluateFilterCondition(*filter.Tree, image.data(), &c_, c_.Layout().LocaleID, c_.Layout().SortID)) continue;
    b.SetBit(n);
    kept.push_back(n);
  }
  // A long list costs more than the bitmap operations it saves.
  if (kept.size() <= std::size_t(size) / 32 + 64) {
    filter.Sparse = std::move(kept);
    filter.SparseKnown = true;
  }
  return true;
}

void TCursorFilters::CopyFiltersTo(TDataCursor& copy) {
  for (const TFilterPtr& f : filters_) {
    TFilterHandle added = kAllFilters;
    if (f->IsCallback) {
      added = copy.Filters().AddFilter({.UserData = f->CallbackData,
                                            .Callback = f->Callback,
                                            .ReadsFieldsOnly = f->ReadsFieldsOnly,
                                            .Late = f->Late,
                                            .EstimateCounts = f->EstimateCounts,
                                            .CostCheck = f->CostCheck});
    } else {
      TExpTree tree(CopyExpressionTree(f->Tree));
      added = copy.Filters().AddFilter({.Tree = tree.get(),
                                            .OwnsTree = true,
                                            .Late = f->Late,
                                            .Repeated = f->Repeated,
                                            .EstimateCounts = f->EstimateCounts,
                                            .CostCheck = f->CostCheck});
      tree.release();
    }
    copy.Filters().FindFilter(added)->Active = f->Active;
  }
  copy.Filters().UpdateUseBitmap();
  copy.Filters().RefreshFilters();
}

void TCursorFilters::RebuildFilterBitmapsOnce() {
  const std::int32_t count = std::max(0, PhysicalRecordCount(c_));
  filterBitmap_->SetSize(count);
  if (count == 0) {
    rangeBitmap_->SetSize(0);
    validBitmap_->SetSize(0);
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

bool TCursorFilters::OtherFilterRestricted(const TFilter* changed) const {
  return std::any_of(filters_.begin(), filters_.end(),
                     [&](const TFilterPtr& f) { return f.get() != changed && f->Active && f->Restricted; });
}

void TCursorFilters::EvaluateFilter(TFilter& filter) {
  if (!filter.Active || !c_.GetTable() || remote_) return;
  const std::int32_t count = std::max(0, PhysicalRecordCount(c_));
  // The range and valid bitmaps are kept current; they are built again
  // only when they do not cover the table.
  if (filterBitmap_->Size() == 0 || filterBitmap_->Size() != count || validBitmap_->Size() != count ||
      (c_.Range().Active && rangeBitmap_->Size() != count)) {
    RebuildFilterBitmaps();
    return;
  }
  if (building_ || c_.Range().ComputingBounds) return;
  // A filter evaluated over this one's records must see its new answer.
  if (OtherFilterRestricted(&filter)) {
    RebuildFilterBitmaps();
    return;
  }
  // The table changed under the evaluation: every bitmap again, sized anew.
  if (GuardedBitmapPass([&] { EvaluateFilterOnce(filter); })) RebuildFilterBitmaps();
}

void TCursorFilters::PrepareFilterCandidates(TFilter& filter) {
  TRecordsBitmap& b = *filter.Bitmap;
  if (c_.Range().Active && rangeBitmap_->Size() > 0) {
    b.Assign(*rangeBitmap_);
    b.AndWith(*validBitmap_);
  } else {
    b.Assign(*validBitmap_);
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

void TCursorFilters::EvaluateFilterOnce(TFilter& filter) {
  if (!filter.Bitmap) return;
  filter.Settled = false;
  filter.Restricted = false;
  if (EvaluateByValueLists(filter) || filter.EvaluateSparse()) {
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

void TCursorFilters::CombineFilterBitmaps() {
  if (building_ || c_.Range().ComputingBounds || !useBitmap_ || remote_) return;
  if (filtersPending_) return BuildPendingFilters();
  if (filterBitmap_->Size() == 0) {
    filteredCount_ = 0;
    return;
  }
  if (CombineSparse()) return;
  visibleSparseKnown_ = false;
  visibleSparse_.clear();
  TRecordsBitmap& visible = *filterBitmap_;
  if (c_.Range().Active && rangeBitmap_->Size() > 0) {
    visible.Assign(*rangeBitmap_);
    visible.AndWith(*validBitmap_);
  } else {
    visible.Assign(*validBitmap_);
    if (!HasActiveFilter() && !c_.Range().Active) {
      filteredCount_ = TableRecordCount(c_);
      return;
    }
  }
  for (TFilterPtr& f : filters_)
    if (f->Active && f->Bitmap) visible.AndWith(*f->Bitmap);
  filteredCount_ = visible.CountSet();
}

// When an active filter holds a short known list of records, the visible
// records are that list's members that pass the rest: the cost follows the
// list, not the table (the keyword join replaces such a filter per row).
bool TCursorFilters::CombineSparse() {
  const TFilter* driver = nullptr;
  for (const TFilterPtr& f : filters_)
    if (f->Active && f->SparseKnown && (!driver || f->Sparse.size() < driver->Sparse.size())) driver = f.get();
  if (driver == nullptr) return false;
  TRecordsBitmap& visible = *filterBitmap_;
  const std::int32_t size = visible.Size();
  if (validBitmap_->Size() != size) return false;
  if (visibleSparseKnown_) {
    for (std::int32_t r : visibleSparse_) visible.ClearBit(r);
  } else {
    visible.ClearAll();
    visible.SetSize(size);
  }
  visibleSparse_.clear();
  const bool range = c_.Range().Active && rangeBitmap_->Size() > 0;
  for (std::int32_t r : driver->Sparse) {
    if (!validBitmap_->IsSet(r) || (range && !rangeBitmap_->IsSet(r))) continue;
    bool passes = true;
    for (const TFilterPtr& f : filters_)
      if (f.get() != driver && f->Active && f->Bitmap && !f->Bitmap->IsSet(r)) passes = false;
    if (!passes) continue;
    visible.SetBit(r);
    visibleSparse_.push_back(r);
  }
  visibleSparseKnown_ = true;
  filteredCount_ = std::int32_t(visibleSparse_.size());
  return true;
}

void TCursorFilters::FilterRecordChanged(std::int32_t n, const std::uint8_t* image) {
  // Bitmaps put off while nothing filters stay put off: the change only
  // moves the count. Building them here would cost a walk of the whole
  // table for the first row each newly opened cursor writes.
  if (filtersPending_) {
    if (DeferFilters()) return;
    filtersPending_ = true;
  }
  BuildPendingFilters();
  c_.Bounds().ComputeRangeBounds();
  if (!useBitmap_ || remote_ || n <= 0) return;
  const std::int32_t count = std::max(0, PhysicalRecordCount(c_));
  // A combined bitmap in step with its parts before the change only needs
  // record n's bit again: combining them whole would copy the whole bitmap
  // for every inserted or changed row. A sparse combination keeps a list of
  // its own, which only combining mends.
  const bool oneBit = filterBitmap_->Size() > 0 && filterBitmap_->Size() <= count && n <= count &&
                      !visibleSparseKnown_ && !filtersPending_ && !building_ && !c_.Range().ComputingBounds;
  const bool wasVisible = oneBit && filterBitmap_->IsSet(n);
  filterBitmap_->SetSize(count);
  if (count == 0) {
    rangeBitmap_->SetSize(0);
    validBitmap_->SetSize(0);
  } else {
    if (c_.Range().Active && !c_.IsPhysicalOrder()) {
      rangeBitmap_->SetSize(count);
      if (image && KeyInRange(image))
        rangeBitmap_->SetBit(n);
      else
        rangeBitmap_->ClearBit(n);
    }
    validBitmap_->SetSize(count);
    validBitmap_->SetBit(n);
    for (TFilterPtr& f : filters_)
      if (f->Active && image) f->TestRecord(n, image);
    const bool sparse = std::any_of(filters_.begin(), filters_.end(),
                                    [](const TFilterPtr& f) { return f->Active && f->SparseKnown; });
    if (oneBit && !sparse) {
      // Record n as CombineFilterBitmaps would combine it.
      bool visible = validBitmap_->IsSet(n);
      if (c_.Range().Active && rangeBitmap_->Size() > 0) visible = visible && rangeBitmap_->IsSet(n);
      for (const TFilterPtr& f : filters_)
        if (f->Active && f->Bitmap) visible = visible && f->Bitmap->IsSet(n);
      if (visible)
        filterBitmap_->SetBit(n);
      else
        filterBitmap_->ClearBit(n);
      if (!HasActiveFilter() && !c_.Range().Active)
        filteredCount_ = TableRecordCount(c_);
      else
        filteredCount_ += std::int32_t(visible) - std::int32_t(wasVisible);
      if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
      return;
    }
  }
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
}

void TCursorFilters::FilterRecordDeleted(std::int32_t n) { FilterRecordsDeleted(std::span<const std::int32_t>(&n, 1)); }

void TCursorFilters::FilterRecordsDeleted(std::span<const std::int32_t> records) {
  if (records.empty()) return;
  BuildPendingFilters();
  c_.Bounds().ComputeRangeBounds();
  if (useBitmap_ && !remote_ && filterBitmap_->Size() > 0) {
    // Each bitmap a word at a time: a statement's run deletes neighbours.
    rangeBitmap_->ClearRun(records);
    validBitmap_->ClearRun(records);
    for (TFilterPtr& f : filters_) {
      if (!f->Active || !f->Bitmap) continue;
      if (f->SparseKnown) {
        // Its list of records goes along, one by one.
        for (const std::int32_t n : records) f->ExcludeRecord(n);
      } else {
        f->Bitmap->ClearRun(records);
      }
    }
    filteredCount_ -= filterBitmap_->ClearRun(records);
    // The combined bitmap lost the bits its parts lost: combining them again
    // would copy the whole bitmap for every deleted row. A sparse
    // combination keeps a list of its own, which only combining mends.
    const bool sparse = visibleSparseKnown_ || std::any_of(filters_.begin(), filters_.end(), [](const TFilterPtr& f) {
                          return f->Active && f->SparseKnown;
                        });
    if (!sparse && !filtersPending_ && !building_ && !c_.Range().ComputingBounds) {
      if (!HasActiveFilter() && !c_.Range().Active) filteredCount_ = TableRecordCount(c_);
      if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
      return;
    }
  }
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
}

bool TCursorFilters::TrustedTextRowPasses(const std::uint8_t* image, std::int32_t n) {
  bool trusting = false;
  for (const TFilterPtr& f : filters_) {
    if (!f->TrustedText) continue;
    // An inactive one keeps the flag: it may be switched on again.
    trusting = true;
    if (!f->Active) continue;
    bool passes = true;
    for (const TFilterCallback& test : f->ServedTests) passes = passes && test(nullptr, c_, image, n);
    if (passes) continue;
    // A bitmap is as old as its evaluation: a change made since (by another
    // process, or inside this one's transaction) is not damage.
    TDataTable& table = *c_.GetTable();
    if (table.InTransaction()) continue;
    const bool hadLock = table.HasReadLock();
    table.ReadLock();
    const bool tookLock = !hadLock && table.HasReadLock();
    const bool moved = table.DataFile().GetChangeCount() != f->TrustedCounts[0] ||
                       table.IndexFile().GetChangeCount() != f->TrustedCounts[1];
    if (tookLock) table.ReadUnlock();
    if (!moved) return false;
  }
  trustsText_ = trusting;
  return true;
}

}  // namespace ldb

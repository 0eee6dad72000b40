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

#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/expressions/type_check.h"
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

bool IsPlainIntegerType(std::uint8_t type) {
  return type == kFieldSmallint || type == kFieldInteger || type == kFieldWord || type == kFieldLargeint;
}

std::int64_t StoredInteger(std::uint8_t type, const std::uint8_t* value) {
  switch (type) {
    case kFieldSmallint: return static_cast<std::int16_t>(LoadLE16(value));
    case kFieldWord: return LoadLE16(value);
    case kFieldLargeint: return static_cast<std::int64_t>(base::LoadLE64(value));
    default: return static_cast<std::int32_t>(LoadLE32(value));
  }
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
  // (value, record) pairs in order: a value's records are one run, in
  // physical order.
  std::vector<std::pair<std::int64_t, std::int32_t>> Lists;
};

TCursorFilters::TCursorFilters(TDataCursor& cursor, TRemoteRequests* remote)
    : filterBitmap_(AcquireRecordsBitmap()),
      rangeBitmap_(AcquireRecordsBitmap()),
      validBitmap_(AcquireRecordsBitmap()),
      c_(cursor),
      remote_(remote) {}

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
  if (!reevaluating_ || !filter.Bitmap || filter.IsCallback || filter.Tree == nullptr || filter.ReadsCandidateTexts() ||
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
    const std::uint8_t type = column->DataType;
    const int field = column->FieldNumber;
    ScanRecordsWith(candidates, kCandidateMode, false, [&](const std::uint8_t* record, std::int32_t n) {
      std::uint8_t value[16] = {};
      bool isNull = true;
      c_.Fields().GetField(field, record, isNull, value);
      if (!isNull) made->Lists.emplace_back(StoredInteger(type, value), n);
      return true;
    });
    std::sort(made->Lists.begin(), made->Lists.end());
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
  const auto [from, to] = std::equal_range(
      lists->Lists.begin(), lists->Lists.end(), std::pair{wanted, std::int32_t(0)},
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::int32_t> records;
  records.reserve(std::size_t(to - from));
  for (auto at = from; at != to; ++at) records.push_back(at->second);
  std::vector<std::int32_t> kept;
  // A filter that is the equality alone holds for every record of the
  // value's list: those records are as they were read, the change count
  // being the same.
  if (equality == filter.Tree) {
    for (const std::int32_t n : records) {
      if (n > c_.PhysicalRecordCount()) throw TRestartTag{};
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
    if (n > c_.PhysicalRecordCount()) throw TRestartTag{};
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

void TCursorFilters::RequireOpen() const {
  if (!c_.IsActive()) RaiseError(LDB_NOTINITIALIZED);
}

void TCursorFilters::RaiseError(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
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
                                            .EstimateCounts = f->EstimateCounts,
                                            .CostCheck = f->CostCheck});
      tree.release();
    }
    copy.Filters().FindFilter(added)->Active = f->Active;
  }
  copy.Filters().UpdateUseBitmap();
  copy.Filters().RefreshFilters();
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
  const std::int32_t count = c_.TableRecordCount();
  if (count != c_.PhysicalRecordCount()) return false;
  visibleSparseKnown_ = false;
  visibleSparse_.clear();
  filteredCount_ = std::max(0, count);
  c_.Bounds().ComputeRangeBounds();
  filtersPending_ = true;
  return true;
}

void TCursorFilters::BuildPendingFilters() {
  if (!filtersPending_) return;
  filtersPending_ = false;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
}

void TCursorFilters::RefreshFilters() {
  c_.Bounds().ComputeRangeBounds();
  if (!useBitmap_) filtersPending_ = false;
  if (!useBitmap_ || !c_.GetTable() || remote_) return;
  // While nothing filters, bitmaps not built yet need only the new count.
  if (filtersPending_ && DeferFilters()) return;
  RebuildFilterBitmaps();
  CombineFilterBitmaps();
  // In physical order the bounds count the visible records.
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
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

void TCursorFilters::RebuildFilterBitmapsOnce() {
  const std::int32_t count = std::max(0, c_.PhysicalRecordCount());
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
  const std::int32_t count = std::max(0, c_.PhysicalRecordCount());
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
  const std::int32_t total = std::max(0, c_.PhysicalRecordCount());
  filterBitmap_->SetSize(total);
  validBitmap_->SetSize(total);
  for (std::size_t i = 0; i < count; ++i) validBitmap_->SetBit(first + std::int32_t(i));
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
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

void TCursorFilters::BuildRangeBitmap() {
  TRecordsBitmap& range = *rangeBitmap_;
  if (!c_.Range().Active || c_.IsPhysicalOrder()) {
    range.SetSize(0);
    return;
  }
  range.SetSize(filterBitmap_->Size());
  const std::int32_t rangeCount =
      c_.Range().First > 0 && c_.Range().Last >= c_.Range().First ? c_.Range().Last - c_.Range().First + 1 : 0;
  if (c_.Layout().LocaleID == 0 && c_.TableRecordCount() - rangeCount < rangeCount)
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
  const std::int32_t deleted = physical - c_.TableRecordCount();
  if (deleted == 0) {
    valid.SetAll();
    return;
  }
  // The record-ID index keeps deleted records under a first byte of 1;
  // when it does not account for every deleted record the data file is
  // read instead.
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
    if (n > c_.PhysicalRecordCount() || !c_.GetTable()->DataFile().CopyRecord(&c_, n, true, true, &deleted, 1, copied))
      throw TRestartTag{};
    if (!deleted) valid.SetBit(n);
  }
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
      filteredCount_ = c_.TableRecordCount();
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
  if (!c_.BuildKey(image, key.data())) return false;
  return c_.CompareKeys(key.data(), c_.Range().StartKey.data(), c_.Index().KeySize) >= 0 &&
         c_.CompareKeys(key.data(), c_.Range().EndKey.data(), c_.Index().KeySize) <= 0;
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
  const std::int32_t count = std::max(0, c_.PhysicalRecordCount());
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
        filteredCount_ = c_.TableRecordCount();
      else
        filteredCount_ += std::int32_t(visible) - std::int32_t(wasVisible);
      if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
      return;
    }
  }
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
}

void TCursorFilters::FilterRecordDeleted(std::int32_t n) {
  BuildPendingFilters();
  c_.Bounds().ComputeRangeBounds();
  if (useBitmap_ && !remote_ && filterBitmap_->Size() > 0) {
    rangeBitmap_->ClearBit(n);
    validBitmap_->ClearBit(n);
    for (TFilterPtr& f : filters_)
      if (f->Active) f->ExcludeRecord(n);
    if (filterBitmap_->IsSet(n)) --filteredCount_;
    filterBitmap_->ClearBit(n);
    // The combined bitmap lost the bit its parts lost: combining them again
    // would copy the whole bitmap for every deleted row. A sparse
    // combination keeps a list of its own, which only combining mends.
    const bool sparse = visibleSparseKnown_ || std::any_of(filters_.begin(), filters_.end(), [](const TFilterPtr& f) {
                          return f->Active && f->SparseKnown;
                        });
    if (!sparse && !filtersPending_ && !building_ && !c_.Range().ComputingBounds) {
      if (!HasActiveFilter() && !c_.Range().Active) filteredCount_ = c_.TableRecordCount();
      if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
      return;
    }
  }
  CombineFilterBitmaps();
  if (c_.IsPhysicalOrder()) c_.Bounds().ComputeRangeBounds();
}

// ---- record-by-record evaluation ------------------------------------------------------------------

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
    if (n > c_.PhysicalRecordCount()) throw TRestartTag{};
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
      const std::int32_t present = c_.PhysicalRecordCount();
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
    if (c_.TableRecordCount() - count < count) return ScanOutsideKeys(low, high, bitmap);
  }
  ScanKeyRange(low, high, bitmap);
}

int TCursorFilters::CompareIndexKeys(const std::uint8_t* a, const std::uint8_t* b) const {
  return c_.CompareKeys(a, b, c_.Index().KeySize);
}

}  // namespace ldb

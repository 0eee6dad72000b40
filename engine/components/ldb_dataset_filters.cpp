// Filters of the engine dataset: the Filter text and OnFilterRecord become
// cursor filters, which the cursor evaluates into its visible records.
#include "engine/components/component_errors.h"
#include "engine/components/ldb_dataset.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/cursor_filters.h"

namespace ldb {

// Handle 0 means "no filter" for the methods here, so callers test the handle rather than the
// text. The filter is only added to the cursor; it affects no record until its handle is
// activated.
std::uint64_t TLDBDataSet::MakeExpressionFilter(const std::string& text, unsigned options) {
  if (text.empty()) return 0;
  return Cursor().Filters().AddFilter({.Text = text,
                             .CaseInsensitive = (options & foCaseInsensitive) != 0,
                             .NoPartialCompare = (options & foNoPartialCompare) != 0});
}

// The callback gets the dataset back through UserData as a plain pointer, so the filter must not
// be evaluated once the dataset is gone.
std::uint64_t TLDBDataSet::MakeCallbackFilter() {
  if (!onFilterRecord_) return 0;
  return Cursor().Filters().AddFilter(
      {.UserData = this, .Callback = [](void* owner, TDataCursor&, const std::uint8_t* image, std::int32_t) {
         return static_cast<TLDBDataSet*>(owner)->FilterCallback(image);
       }});
}

// The record under test shows in the filter state; a handler that raises
// leaves the record accepted.
bool TLDBDataSet::FilterCallback(const std::uint8_t* image) {
  TRecordBuffer record;
  NewBuffer(record);
  std::copy(image, image + recordSize_, record.Data.begin());
  // The handler runs with the state switched to dsFilter and filterBuffer_ pointing at the local
  // record. Both old values must come back before returning, or filterBuffer_ would point at a
  // destroyed buffer. The catch swallows every exception, so the restoring lines are reached after
  // a failing handler too.
  const TDataSetState saved = state_;
  TRecordBuffer* savedFilter = filterBuffer_;
  state_ = dsFilter;
  filterBuffer_ = &record;
  bool accept = true;
  try {
    onFilterRecord_(*this, accept);
  } catch (...) {
    // The application's handler reports its own failures.
  }
  state_ = saved;
  filterBuffer_ = savedFilter;
  return accept;
}

// Both filters are built even while filtered_ is off, because SetFiltered and FindRecord later
// activate them by handle without building them.
void TLDBDataSet::CreateFilters() {
  exprFilter_ = MakeExpressionFilter(filterText_, filterOptions_);
  callbackFilter_ = MakeCallbackFilter();
  if (!filtered_) return;
  if (exprFilter_) cursor_->Filters().ActivateFilter(exprFilter_);
  if (callbackFilter_) cursor_->Filters().ActivateFilter(callbackFilter_);
}

void TLDBDataSet::ForgetFilters() {
  // The cursor drops its filters when it closes.
  exprFilter_ = 0;
  callbackFilter_ = 0;
}

// The caller builds the replacement first, so text that fails to compile leaves the old filter in
// place. While filtering is on, the swap changes which records are visible, so the position is
// marked as moved and the lookup cursor is freed. An inactive filter is swapped without touching
// either.
void TLDBDataSet::ReplaceFilter(std::uint64_t& handle, std::uint64_t replacement) {
  TDataCursor& c = Cursor();
  if (filtered_) {
    cursorMoved_ = true;
    FreeLookupCursor();
    if (handle) c.Filters().DropFilter(handle);
    handle = replacement;
    if (handle) c.Filters().ActivateFilter(handle);
  } else {
    if (handle) c.Filters().DropFilter(handle);
    handle = replacement;
  }
}

void TLDBDataSet::SetFilter(const std::string& text) {
  if (!Active()) {
    filterText_ = text;
    return;
  }
  CheckBrowseMode();
  if (text == filterText_) return;
  // The new text is stored only after the filter was made and swapped in, so an exception keeps
  // filterText_ matching the active filter.
  const std::uint64_t made = MakeExpressionFilter(text, filterOptions_);
  ReplaceFilter(exprFilter_, made);
  filterText_ = text;
  if (filtered_) First();
}

void TLDBDataSet::SetFilterOptions(unsigned options) {
  if (!Active()) {
    filterOptions_ = options;
    return;
  }
  CheckBrowseMode();
  if (options == filterOptions_) return;
  // The options are part of the filter definition, so unchanged text still needs a new filter.
  const std::uint64_t made = MakeExpressionFilter(filterText_, options);
  ReplaceFilter(exprFilter_, made);
  filterOptions_ = options;
  if (filtered_) First();
}

void TLDBDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (!Active()) {
    onFilterRecord_ = std::move(handler);
    return;
  }
  CheckBrowseMode();
  // The handler must be stored before MakeCallbackFilter, which returns 0 when the member is
  // empty. An empty handler therefore just drops the old filter.
  onFilterRecord_ = std::move(handler);
  const std::uint64_t made = MakeCallbackFilter();
  ReplaceFilter(callbackFilter_, made);
  if (filtered_) First();
}

void TLDBDataSet::SetFiltered(bool value) {
  if (!Active()) {
    filtered_ = value;
    return;
  }
  CheckBrowseMode();
  if (value != filtered_) {
    FreeLookupCursor();
    TDataCursor& c = Cursor();
    if (value) {
      if (exprFilter_) c.Filters().ActivateFilter(exprFilter_);
      if (callbackFilter_) c.Filters().ActivateFilter(callbackFilter_);
    } else {
      if (callbackFilter_) c.Filters().DeactivateFilter(callbackFilter_);
      if (exprFilter_) c.Filters().DeactivateFilter(exprFilter_);
    }
    filtered_ = value;
    cursorMoved_ = true;
  }
  // Also when nothing changed.
  First();
}

bool TLDBDataSet::FindRecord(bool restart, bool forward) {
  CheckBrowseMode();
  if (BeforeScroll) BeforeScroll(*this);
  TDataCursor& c = Cursor();
  SyncCursor();
  if (hasRecord_) InternalSetToRecord(active_);
  cursorMoved_ = true;
  // With Filtered off, the filters are switched on only for this search and off again on both the
  // normal and the exception path. With Filtered on they are already active and stay untouched.
  const bool switchOn = !filtered_;
  const auto activate = [&](bool on) {
    if (!switchOn) return;
    for (std::uint64_t f : {exprFilter_, callbackFilter_})
      if (f) on ? c.Filters().ActivateFilter(f) : c.Filters().DeactivateFilter(f);
  };
  TRecordBuffer buffer;
  NewBuffer(buffer);
  bool found = false;
  activate(true);
  try {
    if (restart) forward ? c.SetToBegin() : c.SetToEnd();
    found = GetRecord(buffer, forward ? gmNext : gmPrior, true) == grOK;
  } catch (...) {
    activate(false);
    throw;
  }
  activate(false);
  if (found) {
    // Back in the unfiltered order the record is where the cursor stood.
    c.Navigator().SetToBookmark(buffer.Bookmark.data());
    if (!LoadActive()) return false;
    bof_ = eof_ = false;
    DataEvent(deDataSetChange);
    if (AfterScroll) AfterScroll(*this);
  } else if (hasRecord_) {
    // Without a match the cursor returns to the record still shown.
    InternalSetToRecord(active_);
  }
  return found;
}

}  // namespace ldb

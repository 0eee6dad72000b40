// The page road of a cursor's index order (cursor_index_walk.h).
#include "engine/cursor/cursor_index_walk.h"

#include <algorithm>
#include <utility>

#include "base/byte_order.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

TIndexFile& TIndexWalk::Index() const { return c_.GetTable()->IndexFile(); }

int TIndexWalk::Slot() const { return c_.Index().Slot; }

void TIndexWalk::RaiseCorrupt() const {
  RaiseTableError(LDB_INDEXCORRUPT, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
}

std::int32_t TIndexWalk::VisibleLink(const TPage& leaf, int position) const {
  const std::int32_t link = leaf.GetEntryLink(position);
  if (link <= 0) RaiseCorrupt();
  const TCursorFilters& filters = c_.Filters();
  return !filters.UseBitmap() || filters.VisibleBitmap().IsSet(link) ? link : 0;
}

// Another process commits by writing its pages first and its headers last,
// under its write lock: a page read in between need not fit the headers this
// cursor holds, and the counters on disk do not show the change yet. Waiting
// for that lock tells a commit under way from damage: the headers then
// moved, or nothing was being written.
bool TIndexWalk::WaitedOutWriter() {
  TDataTable* table = c_.GetTable();
  if (table == nullptr || table->HasReadLock()) return false;
  // ReadLock neither locks nor waits where this process's own lock keeps
  // every writer out (or nobody else writes: exclusive, read-only files).
  bool moved = false;
  try {
    moved = table->ReadLock();
  } catch (...) {
    table->ReadUnlock();
    throw;
  }
  table->ReadUnlock();
  return moved;
}

bool TIndexWalk::GetPage(std::int32_t n, TPage*& page) {
  try {
    return Index().GetPage(c_, n, page);
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode == LDB_INDEXCORRUPT && WaitedOutWriter()) return false;
    throw;
  }
}

bool TIndexWalk::FetchRoot(TPageRef& root) {
  bool retry = false;
  bool found = false;
  try {
    found = Index().GetRootPage(c_, root.Out(), retry);
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode != LDB_INDEXCORRUPT || !WaitedOutWriter()) throw;
    retry = true;
  }
  if (!found) {
    if (retry) throw TCursorRestartTag{};
    return false;
  }
  return root->EntryCount > 0;
}

void TIndexWalk::FetchPage(TPageRef& ref, std::int32_t n) {
  ref.Release();
  if (!GetPage(n, ref.Out())) throw TCursorRestartTag{};
  if (ref->EntryCount == 0) RaiseIndexDamage();
}

bool TIndexWalk::ReadLeafImage(std::int32_t n, std::uint8_t* image, const std::uint8_t** inRun) {
  if (!Index().ValidPageLink(Slot(), n)) RaiseIndexDamage();
  switch (Index().ReadUncachedImage(c_, n, image, inRun)) {
    case TIndexFile::TImageRead::kRead:
      return true;
    case TIndexFile::TImageRead::kCached:
      return false;
    case TIndexFile::TImageRead::kChanged:
      break;
  }
  throw TCursorRestartTag{};
}

bool TIndexWalk::OpenLeafImage(std::optional<TPackedLeafReader>& reader, const std::uint8_t* image,
                               const TPageIndexInfo& info, int slot, std::uint32_t previous, std::uint32_t number) const {
  try {
    reader.emplace(image, info, INT32_MAX);
    const std::uint32_t after = reader->NextPage();
    return image[0] == pkLeaf && reader->Count() > 0 && std::uint32_t(LoadLE32(image + 3)) == previous &&
           after != number && (after == 0 || Index().ValidPageLink(slot, after));
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode != LDB_INDEXCORRUPT) throw;
  }
  return false;
}

bool TIndexWalk::FollowsLeafImage(const TPage& sibling, std::uint32_t previous, const std::uint8_t* last,
                                  int keySize) const {
  return sibling.IsLeaf() && !sibling.IsRoot() && sibling.PrevPage == previous && sibling.KeySize == keySize &&
         c_.CompareKeys(last, sibling.GetEntryKey(1), keySize) <= 0;
}

// The parent stays pinned while the child is read, so the two are compared
// as one descent met them.
void TIndexWalk::FetchChild(TPageRef& page, int position) {
  const std::int32_t link = page->GetEntryLink(position);
  if (!Index().ValidPageLink(Slot(), link)) RaiseIndexDamage();
  TPageRef child(Index());
  if (!GetPage(link, child.Out())) throw TCursorRestartTag{};
  if (!page->HoldsChild(c_, position, *child)) RaiseIndexDamage();
  page.Release();
  std::swap(page.Out(), child.Out());
}

// The cursor's copy of its leaf may be older than the tree (a change since
// the copy was taken may have merged or freed that leaf), so a sibling that
// does not fit the copy is judged against the leaf as it stands now: damage
// only when that leaf still links to the sibling.
void TIndexWalk::CheckLeafStep(const TPage& leaf, const TPage& sibling, bool forward) {
  if (!sibling.IsLeaf()) RaiseIndexDamage();
  const auto fits = [&](const TPage& from) {
    return !sibling.IsRoot() && (forward ? from.Precedes(c_, sibling) : sibling.Precedes(c_, from));
  };
  if (fits(leaf) || !Index().ValidPageLink(Slot(), leaf.PageNumber)) return;
  TPageRef now(Index());
  if (!GetPage(std::int32_t(leaf.PageNumber), now.Out())) throw TCursorRestartTag{};
  const std::uint32_t link = forward ? now->NextPage : now->PrevPage;
  if (now->IsLeaf() && now->EntryCount > 0 && link == sibling.PageNumber && !fits(*now)) RaiseIndexDamage();
}

// Pages that do not fit each other may be a held page and one another process
// committed since, or is committing: the headers are looked at again (after
// the commit under way) and the move starts over; only pages of one
// unchanged state that disagree are damage.
void TIndexWalk::RaiseIndexDamage() {
  if (static_cast<TIndexCursor&>(c_).SyncWithTable() || WaitedOutWriter()) throw TCursorRestartTag{};
  RaiseCorrupt();
}

bool TIndexWalk::DescendTo(const std::uint8_t* key, bool nearest, TPageRef& page, int& entry,
                            std::int64_t& recordNo) {
  leafStepsForward_ = leafStepsBackward_ = 0;
  if (!FetchRoot(page)) {
    page.Release();
    return false;
  }
  std::int64_t count = 0;
  for (int level = 1;; ++level) {
    if (level > kMaxIndexLevels) RaiseIndexDamage();
    int position = 0;
    const bool equal = page->FindKeyCounted(c_, key, nearest, position, count);
    if (page->IsLeaf()) {
      entry = position;
      recordNo = count + 1;
      return equal;
    }
    FetchChild(page, position);
  }
}

bool TIndexWalk::DescendTo(const std::uint8_t* key, bool nearest, TPage& leaf, int& entry,
                            std::int64_t& recordNo) {
  TPageRef page(Index());
  const bool equal = DescendTo(key, nearest, page, entry, recordNo);
  if (page.Get()) leaf.Assign(*page);
  return equal;
}

std::int32_t TIndexWalk::LinkOfKey(const std::uint8_t* key) {
  TPageRef page(Index());
  if (!FetchRoot(page)) return 0;
  for (int level = 1;; ++level) {
    if (level > kMaxIndexLevels) RaiseIndexDamage();
    int position = 0;
    // Interior pages lead to the same child as FindKeyCounted's, without
    // adding up the counts of the subtrees passed.
    const bool equal = page->FindKey(c_, key, position);
    if (page->IsLeaf()) {
      if (!equal) return 0;
      return VisibleLink(*page, position);
    }
    FetchChild(page, position);
  }
}

void TIndexWalk::DescendToEdge(bool last, TPage& leaf, int& entry, std::int64_t& recordNo) {
  leafStepsForward_ = leafStepsBackward_ = 0;
  TPageRef page(Index());
  entry = 0;
  if (!FetchRoot(page)) return;
  std::int64_t count = 0;
  for (int level = 1;; ++level) {
    if (level > kMaxIndexLevels) RaiseIndexDamage();
    const int position = last ? page->EntryCount : 1;
    count += page->CountBefore(position);
    if (page->IsLeaf()) {
      leaf.Assign(*page);
      entry = position;
      recordNo = count + 1;
      return;
    }
    FetchChild(page, position);
  }
}

void TIndexWalk::CountLeafStep(bool forward) {
  std::int64_t& steps = forward ? leafStepsForward_ : leafStepsBackward_;
  (forward ? leafStepsBackward_ : leafStepsForward_) = 0;
  if (++steps >= std::max<std::int64_t>(1, Index().NextPageNumber(Slot()))) RaiseIndexDamage();
}

bool TIndexWalk::NextLeafPage(TPage& leaf, int& entry) {
  if (leaf.NextPage == 0) return false;
  CountLeafStep(true);
  TPageRef next(Index());
  FetchPage(next, std::int32_t(leaf.NextPage));
  CheckLeafStep(leaf, *next, true);
  leaf.Assign(*next);
  entry = 1;
  return true;
}

bool TIndexWalk::PriorLeafPage(TPage& leaf, int& entry) {
  if (leaf.PrevPage == 0) return false;
  CountLeafStep(false);
  TPageRef prior(Index());
  FetchPage(prior, std::int32_t(leaf.PrevPage));
  CheckLeafStep(leaf, *prior, false);
  leaf.Assign(*prior);
  entry = leaf.EntryCount;
  return true;
}

std::int32_t TIndexWalk::LinkOfKeyNear(const std::uint8_t* key, std::int32_t& leaf) {
  TPageRef page(Index());
  // The leaf is only a hint: another process may have split, freed or cut
  // it off since (a number at or past the index's end would be made or
  // refused), and then a descent from the root answers.
  const std::int32_t pages = Index().NextPageNumber(Slot());
  const auto fetchLeaf = [&](std::int32_t number) {
    page.Release();
    return number > 0 && number < pages && GetPage(number, page.Out()) &&
           page.Get() != nullptr && page->IsLeaf() && page->EntryCount > 0;
  };
  // Keys asked in ascending order mostly fall in the same leaf or in the
  // one after it: two pages looked at instead of a descent.
  for (int step = 0; step < 2 && fetchLeaf(leaf); ++step) {
    // A leaf holds every key between its first and its last.
    const int place = page->PlaceOfKey(c_, key);
    if (place < 0) break;
    if (place == 0) {
      int position = 0;
      if (!page->FindKey(c_, key, position)) return 0;
      return VisibleLink(*page, position);
    }
    const std::int32_t next = std::int32_t(page->NextPage);
    if (next == leaf) break;  // a leaf that names itself next leads nowhere
    leaf = next;
  }
  page.Release();
  leaf = 0;
  if (!FetchRoot(page)) return 0;
  std::int32_t number = 0;
  for (int level = 1;; ++level) {
    if (level > kMaxIndexLevels) RaiseIndexDamage();
    int position = 0;
    const bool equal = page->FindKey(c_, key, position);
    if (page->IsLeaf()) {
      leaf = number;
      if (!equal) return 0;
      return VisibleLink(*page, position);
    }
    number = page->GetEntryLink(position);
    FetchChild(page, position);
  }
}

void TIndexWalk::AppendRangeLinks(const std::uint8_t* low, const std::uint8_t* high, std::vector<std::int32_t>& links,
                                  std::int32_t& leaf) {
  const int keySize = c_.Index().KeySize;
  TPageRef page(Index());
  int entry = 0;
  // The leaf is only a hint, checked as LinkOfKeyNear checks it: the range
  // starts inside it, or at the first entry of the one after it when the
  // low key lies between the two.
  const std::int32_t pages = Index().NextPageNumber(Slot());
  for (int step = 0; step < 2 && entry == 0 && leaf > 0 && leaf < pages; ++step) {
    page.Release();
    if (!GetPage(leaf, page.Out()) || page.Get() == nullptr || !page->IsLeaf() || page->EntryCount == 0) break;
    const int place = page->PlaceOfKey(c_, low);
    if (place < 0) {
      if (step == 1) entry = 1;
      break;
    }
    if (place == 0) {
      int position = 0;
      entry = page->FindKey(c_, low, position) ? position : position + 1;
      break;
    }
    const std::int32_t next = std::int32_t(page->NextPage);
    if (next == leaf) break;  // a leaf that names itself next leads nowhere
    leaf = next;
  }
  leafStepsForward_ = leafStepsBackward_ = 0;
  if (entry == 0) {
    page.Release();
    leaf = 0;
    if (!FetchRoot(page)) return;
    std::int32_t number = 0;
    for (int level = 1;; ++level) {
      if (level > kMaxIndexLevels) RaiseIndexDamage();
      int position = 0;
      const bool equal = page->FindKey(c_, low, position);
      if (page->IsLeaf()) {
        leaf = number;
        // The entry at or below the low key; the range starts there or at
        // the next one (maybe in the next leaf).
        entry = equal || c_.CompareKeys(page->GetEntryKey(position), low, keySize) >= 0 ? position : position + 1;
        break;
      }
      number = page->GetEntryLink(position);
      FetchChild(page, position);
    }
  }
  for (;;) {
    for (; entry <= page->EntryCount; ++entry) {
      if (c_.CompareKeys(page->GetEntryKey(entry), high, keySize) > 0) return;
      if (const std::int32_t link = VisibleLink(*page, entry)) links.push_back(link);
    }
    const std::int32_t next = std::int32_t(page->NextPage);
    if (next == 0) return;
    CountLeafStep(true);
    TPageRef sibling(Index());
    FetchPage(sibling, next);
    CheckLeafStep(*page, *sibling, true);
    page.Release();
    std::swap(page.Out(), sibling.Out());
    leaf = next;
    entry = 1;
  }
}

void TIndexWalk::AppendFirstIntegers(std::vector<std::pair<std::int32_t, std::int32_t>>& entries) {
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  DescendToEdge(false, leaf, entry, recordNo);
  if (entry == 0) return;
  for (;;) {
    for (; entry <= leaf.EntryCount; ++entry) {
      const std::uint8_t* key = leaf.GetEntryKey(entry);
      if (key[0] == 0) continue;
      if (const std::int32_t link = VisibleLink(leaf, entry)) entries.emplace_back(DecodeIntegerKey(key + 1), link);
    }
    if (!NextLeafPage(leaf, entry)) return;
  }
}

int TIndexWalk::DescendToSequence(std::int64_t target, TPageRef& page) {
  if (!FetchRoot(page)) return 0;
  std::int64_t before = 0;
  for (int level = 1;; ++level) {
    if (level > kMaxIndexLevels) RaiseIndexDamage();
    if (page->IsLeaf()) {
      const std::int64_t entry = target - before;
      if (entry < 1 || entry > page->EntryCount) RaiseIndexDamage();
      return int(entry);
    }
    FetchChild(page, page->ChildHoldingSequence(target, before));
  }
}

// The files fill in the descent path the cursor's walk owns.
TDescentPath& TDataCursor::DescentPath() { return walk_->Path(); }

}  // namespace ldb

/*
 * Walks an index's leaves from its first entry, taking each leaf either as a page object or as a
 * packed disk image stepped by reader_. First descends to the edge and starts on a page object;
 * from then on NextLeaf chooses the source for each following leaf. The two exclude each other:
 * pageCount_ is above zero only on a page object, reader_ is set only on an image, and whichever
 * road is entered clears the other's state.
 */
#include "engine/cursor/cursor_leaf_entries.h"

#include <climits>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_exception.h"
#include "engine/tables/data_table.h"

namespace ldb {

TLeafEntries::TLeafEntries(TDataCursor& cursor)
    : c_(cursor), walk_(cursor.IndexWalk()), held_(cursor.GetTable()->IndexFile()) {
  info_ = walk_.Index().SlotInfo(cursor.Index().Slot);
  packed_ = info_.Compression >= kcLeading && info_.Compression <= kcBoth;
  // The files' call-back tells how the current index's keys compare.
  bytes_ = static_cast<const TIndexCursor&>(cursor).KeysCompareAsBytes();
}

bool TLeafEntries::First() {
  reader_.reset();
  imageInBytes_ = false;
  held_.Release();
  pageCount_ = 0;
  std::int64_t recordNo = 0;
  walk_.DescendToEdge(false, edge_, entry_, recordNo);
  if (entry_ < 1 || entry_ > edge_.EntryCount) return false;
  leaf_ = &edge_;
  keySize_ = edge_.KeySize;
  // Images are read only as the index describes its keys.
  packed_ = packed_ && info_.KeySize == keySize_ && keySize_ <= kMaxKeySize;
  page_ = edge_.PageNumber;
  TakePageEntry();
  return true;
}

bool TLeafEntries::NextOutsidePage() {
  if (reader_) return NextInImage();
  return NextLeaf();
}

// key_ points into the page itself, so leaf_ has to stay held for as long as the key is read.
void TLeafEntries::TakePageEntry() {
  key_ = leaf_->GetEntryKey(entry_);
  link_ = leaf_->GetEntryLink(entry_);
  pageCount_ = leaf_->EntryCount;
  stride_ = std::size_t(leaf_->EntrySize());
}

void TLeafEntries::RaiseDamage() { walk_.RaiseIndexDamage(); }

void TLeafEntries::LeaveRun() {
  inRun_ = false;
  if (imageAt_ == image_) return;
  if (reader_) {
    // The reader still points into the run, so its bytes move to image_ and Rebase tells it the
    // new address.
    std::memcpy(image_, imageAt_, kIndexPageSize);
    reader_->Rebase(image_);
  }
  imageAt_ = image_;
}

// A step of the reader; its corruption error is the walk's damage.
bool TLeafEntries::ReadEntry(bool& ascending) {
  try {
    if (bytes_) return reader_->NextInByteOrder(key_, link_, ascending);
    // A leaf's first entry is judged against before_ as it stands.
    if (key_ != before_) std::memcpy(before_, key_, std::size_t(keySize_));
    if (!reader_->Next(key_, link_)) return false;
    // Equal keys count as ascending, so duplicates pass.
    ascending = c_.CompareKeys(before_, key_, keySize_) <= 0;
    return true;
  } catch (const ELDBEngineError& e) {
    if (e.ErrorCode != LDB_INDEXCORRUPT) throw;
  }
  RaiseDamage();
}

bool TLeafEntries::NextInImage() {
  bool ascending = true;
  if (!ReadEntry(ascending)) return NextLeaf();
  if (!ascending) RaiseDamage();
  return true;
}

void TLeafEntries::EnterImage(std::uint32_t number) {
  held_.Release();
  leaf_ = nullptr;
  pageCount_ = 0;
  imageInBytes_ = false;
  if (!walk_.OpenLeafImage(reader_, imageAt_, info_, c_.Index().Slot, page_, number)) RaiseDamage();
  page_ = number;
  // The first key is judged against the last of the leaf before.
  reader_->Follow(before_);
  // Makes ReadEntry's pointer test skip its copy, which would otherwise overwrite the previous
  // leaf's last key.
  key_ = before_;
  bool ascending = true;
  // An image without a single entry is damage too, not an empty leaf to step over.
  if (!ReadEntry(ascending) || !ascending) RaiseDamage();
  imageInBytes_ = bytes_;
}

bool TLeafEntries::NextLeaf() {
  const std::uint32_t next = reader_ ? reader_->NextPage() : leaf_->NextPage;
  if (next == 0) return false;
  // Saved before the current leaf or reader is replaced, since key_ may point into it.
  std::memcpy(before_, key_, std::size_t(keySize_));
  const bool fromImage = reader_.has_value();
  walk_.CountLeafStep(true);
  const std::uint8_t* at = image_;
  if (packed_ && walk_.ReadLeafImage(std::int32_t(next), image_, inRun_ ? &at : nullptr)) {
    imageAt_ = at;
    EnterImage(next);
    return true;
  }
  TPageRef sibling(walk_.Index());
  walk_.FetchPage(sibling, std::int32_t(next));
  if (!fromImage) {
    // Needs the old leaf still pinned, so held_ is released only after this check. Coming from an
    // image there is no old page object, and the saved page number and key stand in for it.
    walk_.CheckLeafStep(*leaf_, *sibling, true);
  } else if (!walk_.FollowsLeafImage(*sibling, page_, before_, keySize_)) {
    RaiseDamage();
  }
  reader_.reset();
  imageInBytes_ = false;
  held_.Release();
  // The pin moves to held_, so the page outlives the local sibling.
  std::swap(held_.Out(), sibling.Out());
  leaf_ = held_.Get();
  page_ = next;
  entry_ = 1;
  TakePageEntry();
  return true;
}

}  // namespace ldb

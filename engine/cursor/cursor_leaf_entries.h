// The current index's entries in key order from its first, for a reader
// that passes many of them once (a result's page taken in an index's order).
//
// The leaf the descent ends in and every leaf the page cache holds are read
// as page objects, held pinned in the cache rather than copied; the other
// leaves, when the index packs its keys, straight from their disk images
// one entry at a time (TPackedLeafReader), at a fraction of what loading
// each costs: no slot is unpacked, no page measured or cached. What a load
// checks of a page is then checked as the entries go by: the leaf's kind,
// count and links, its packed form (the reader) and the order of its keys,
// the first against the last key of the leaf before. Keys that order as
// bytes are compared while they unpack; others through the cursor.
//
// Damage goes through the walk's RaiseIndexDamage, and a change by another
// process throws TCursorRestartTag: the caller starts over or takes another
// road. The key and link read are good until the next step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/byte_order.h"
#include "engine/files/btree_pages.h"
#include "engine/files/index_file.h"
#include "engine/services/engine_exception.h"

namespace ldb {

class TDataCursor;
class TIndexWalk;

class TLeafEntries {
 public:
  explicit TLeafEntries(TDataCursor& cursor);
  TLeafEntries(const TLeafEntries&) = delete;
  TLeafEntries& operator=(const TLeafEntries&) = delete;

  // To the index's first entry; false for an empty index.
  bool First();
  // The next entry; false after the last. Within a page object's leaf a
  // step is a slot's width on.
  bool Next() {
    if (entry_ < pageCount_) {
      ++entry_;
      key_ += stride_;
      link_ = LoadLE32(key_ + keySize_);
      return true;
    }
    if (imageInBytes_) {
      // An image's entry whose order the unpacking tells.
      bool ascending = true, more = false;
      try {
        more = reader_->NextInByteOrder(key_, link_, ascending);
      } catch (const ELDBEngineError& e) {
        if (e.ErrorCode != LDB_INDEXCORRUPT) throw;
        RaiseDamage();
      }
      if (!more) return NextLeaf();
      if (!ascending) RaiseDamage();
      return true;
    }
    return NextOutsidePage();
  }
  const std::uint8_t* Key() const { return key_; }
  std::int32_t Link() const { return link_; }
  // The walk from the index's first entry for a reader that needs of each
  // key only `width` bytes from `from` on: fn(bytes) sees them (good during
  // the call only) and returns false to stop. A leaf is passed in one loop,
  // a packed one read from its image unpacked only as far as its keys'
  // order and those bytes need; the checks and errors are First's and
  // Next's. False, with nothing walked, when the bytes fall outside the key.
  template <class Fn>
  bool Each(int from, int width, Fn&& fn);

 private:
  bool NextOutsidePage();
  void TakePageEntry();
  [[noreturn]] void RaiseDamage();
  bool ReadEntry(bool& ascending);
  bool NextInImage();
  bool NextLeaf();
  // The image just read as the next leaf, after page page_: its reader made
  // and its first entry read.
  void EnterImage(std::uint32_t number);
  // Each's images are read where the index file's read run holds them; any
  // other step may read pages over that, so the reader's leaf is copied
  // home when Each ends.
  void LeaveRun();
  struct TRunScope {
    explicit TRunScope(TLeafEntries& e) : E(e) { E.inRun_ = true; }
    ~TRunScope() { E.LeaveRun(); }
    TRunScope(const TRunScope&) = delete;
    TRunScope& operator=(const TRunScope&) = delete;
    TLeafEntries& E;
  };

  TDataCursor& c_;
  TIndexWalk& walk_;
  TPageIndexInfo info_;
  bool packed_ = false;
  bool bytes_ = false;
  // On the image road with keys that compare as bytes.
  bool imageInBytes_ = false;
  int keySize_ = 0;
  // The page road's leaf: the descent's copy, then leaves pinned in the
  // cache.
  TPage edge_;
  TPageRef held_;
  const TPage* leaf_ = nullptr;
  int entry_ = 0;
  // The page object's entry count (0 on the image road) and slot width.
  int pageCount_ = 0;
  std::size_t stride_ = 0;
  // The image road's leaf.
  std::optional<TPackedLeafReader> reader_;
  std::uint32_t page_ = 0;
  const std::uint8_t* key_ = nullptr;
  std::int32_t link_ = 0;
  // The key before the current one, for the order checks.
  std::uint8_t before_[kMaxKeySize] = {};
  std::uint8_t image_[kIndexPageSize];
  // Where the image road's leaf lies: image_, or within Each the read run.
  const std::uint8_t* imageAt_ = image_;
  bool inRun_ = false;
};

template <class Fn>
bool TLeafEntries::Each(int from, int width, Fn&& fn) {
  const TRunScope scope(*this);
  for (bool more = First(); more; more = Next()) {
    if (from < 0 || width < 1 || from + width > keySize_) return false;
    if (!fn(key_ + from)) return true;
    if (pageCount_ > 0) {
      // The rest of a page object's leaf, slot after slot.
      bool stopped = false;
      while (!stopped && entry_ < pageCount_) {
        ++entry_;
        key_ += stride_;
        stopped = !fn(key_ + from);
      }
      link_ = LoadLE32(key_ + keySize_);
      if (stopped) return true;
    } else if (imageInBytes_) {
      auto how = TPackedLeafReader::TScan::kEnd;
      try {
        how = reader_->ScanInByteOrder(from, width, key_, link_, fn);
      } catch (const ELDBEngineError& e) {
        if (e.ErrorCode != LDB_INDEXCORRUPT) throw;
        RaiseDamage();
      }
      if (how == TPackedLeafReader::TScan::kOutOfOrder) RaiseDamage();
      if (how == TPackedLeafReader::TScan::kStopped) return true;
    }
  }
  return true;
}

}  // namespace ldb

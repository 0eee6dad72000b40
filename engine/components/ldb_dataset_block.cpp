// Block reading: the cursor fills a buffer with many records in one call and
// the dataset steps through it; for one pass over many records, forward only.
#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_dataset.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_errors.h"

namespace ldb {

namespace {
// The largest size means "as many as fit the default block".
constexpr std::uint64_t kDefaultBlockBytes = 65536;
// A block never takes more than this, whatever size is asked: the size only
// sets how many records one read fetches.
constexpr std::uint64_t kMaxBlockBytes = 16u << 20;
}  // namespace

void TLDBDataSet::SetBlockReadSize(std::int32_t size) {
  if (size < 1) {
    if (state_ == dsBlockRead) LeaveBlockRead();
    blockReadSize_ = 0;
    return;
  }
  if (size == blockReadSize_) return;
  if (state_ == dsBlockRead) LeaveBlockRead();
  CheckBrowseMode();
  // At the end (or with nothing to show) there is no block to read.
  if (eof_ || !hasRecord_ || recordSize_ == 0) return;
  TDataCursor& c = Cursor();
  InternalSetToRecord(active_);
  // The first read starts with the active record itself.
  (void)c.GetPriorRecord(nullptr);
  std::uint64_t bytes = size == std::numeric_limits<std::int32_t>::max()
                            ? kDefaultBlockBytes
                            : std::uint64_t(size) * std::uint64_t(recordSize_);
  bytes = std::min(bytes, kMaxBlockBytes);
  blockCapacity_ = std::int32_t(std::max<std::uint64_t>(1, bytes / recordSize_));
  block_.assign(std::size_t(blockCapacity_) * recordSize_, 0);
  blockPos_ = blockCount_ = blockCapacity_;
  blockTotal_ = 0;
  blockHitEnd_ = false;
  blockReadSize_ = size;
  SetState(dsBlockRead);
  BlockReadNext();
}

void TLDBDataSet::BlockReadNext() {
  if (blockPos_ + 1 < blockCount_) {
    ++blockPos_;
  } else if (blockHitEnd_) {
    eof_ = true;
    return;
  } else {
    std::int32_t count = blockCapacity_;
    const TErrorCode code = Cursor().ReadRecordBlock(count, block_.data());
    if (code != LDB_NONE && code != LDB_EOF) CheckCursorResult(Cursor(), code);
    // Only what fits the block is used, whatever count comes back.
    count = std::clamp(count, 0, blockCapacity_);
    blockHitEnd_ = count < blockCapacity_;
    if (count == 0) {
      eof_ = true;
      if (blockCount_ > 0) blockPos_ = std::min(blockPos_, blockCount_ - 1);
      return;
    }
    blockTotal_ += count;
    blockCount_ = count;
    blockPos_ = 0;
  }
  bof_ = false;
  ShowBlockRecord();
  DataEvent(deDataSetScroll);
}

void TLDBDataSet::ShowBlockRecord() {
  NewBuffer(blockRecord_);
  std::memcpy(blockRecord_.Data.data(), block_.data() + std::size_t(blockPos_) * recordSize_, recordSize_);
  blockRecord_.RecNo = -1;
  if (CalcFieldsSize() > 0) CalculateFields(blockRecord_);
}

// The dataset goes back to browsing on the record last shown.
void TLDBDataSet::LeaveBlockRead() {
  const bool shown = blockCount_ > 0 && blockPos_ < blockCount_;
  std::int32_t back = shown ? blockCount_ - 1 - blockPos_ : 0;
  if (shown && blockHitEnd_) ++back;  // the cursor stands past the last record read
  block_.clear();
  block_.shrink_to_fit();
  blockCapacity_ = blockCount_ = blockPos_ = 0;
  blockReadSize_ = 0;
  SetState(dsBrowse);
  if (shown && cursor_) {
    for (std::int32_t i = 0; i < back; ++i) (void)cursor_->GetPriorRecord(nullptr);
    if (LoadActive()) {
      bof_ = false;
      eof_ = false;
    } else {
      cursorMoved_ = true;
    }
  }
  DataEvent(deDataSetChange);
}

}  // namespace ldb

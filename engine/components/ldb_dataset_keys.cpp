// Key search through the set-key state: a key buffer is edited like a
// record (only the current index's key fields may be assigned), then the
// cursor searches its index for it.
#include <algorithm>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_dataset.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

void TLDBDataSet::EditKeyBuffer(int which, bool clear) {
  CheckBrowseMode();
  Cursor();
  if (keyFieldCount_ == 0) DatabaseError("The dataset has no current index to search.");
  TKeyBuffer& key = keys_[std::size_t(which)];
  if (key.Image.size() != recordSize_) ClearKeyBuffer(key);
  // Cancel puts the key back as it was.
  keys_[kKeySaved] = key;
  if (clear) ClearKeyBuffer(key);
  NewBuffer(keyEditBuffer_);
  keyEditBuffer_.Data = key.Image;
  keyEditBuffer_.Data.resize(recordSize_ + CalcFieldsSize(), 0);
  editedKey_ = which;
  SetState(dsSetKey);
  modified_ = key.Modified;
  DataEvent(deDataSetChange);
}

void TLDBDataSet::EndKeyEditing(bool post) {
  if (editedKey_ >= 0) {
    TKeyBuffer& key = keys_[std::size_t(editedKey_)];
    if (post) {
      key.Image.assign(keyEditBuffer_.Data.begin(),
                       keyEditBuffer_.Data.begin() + std::ptrdiff_t(std::min(recordSize_, keyEditBuffer_.Data.size())));
      key.Image.resize(recordSize_, 0);
      key.Modified = Modified();
      key.FieldCount = AssignedKeyFields(key.Image);
    } else {
      key = keys_[kKeySaved];
    }
  }
  editedKey_ = -1;
  SetState(dsBrowse);
  DataEvent(deDataSetChange);
}

int TLDBDataSet::AssignedKeyFields(const std::vector<std::uint8_t>& image) const {
  if (!cursor_ || image.size() < recordSize_) return 0;
  int count = 0;
  for (; count < keyFieldCount_; ++count) {
    const int number = keyFieldNumbers_[std::size_t(count)];
    const TFieldDescriptor& d = cursor_->Fields().GetFieldDescriptor(number);
    std::vector<std::uint8_t> value(std::size_t(d.IsBlob() ? 4 : d.StoredSize()) + 1, 0);
    bool isNull = true;
    cursor_->Fields().GetField(number, image.data(), isNull, value.data());
    if (isNull) break;
  }
  return count;
}

bool TLDBDataSet::SeekKey(bool nearest) {
  CheckBrowseMode();
  const TKeyBuffer& key = keys_[kKeyLookup];
  if (keyFieldCount_ == 0 || key.Image.size() != recordSize_) return false;
  // Nothing assigned: every record is at or after the key.
  if (key.FieldCount == 0) {
    if (nearest) First();
    return false;
  }
  if (BeforeScroll) BeforeScroll(*this);
  std::vector<std::uint8_t> found(recordSize_, 0);
  cursorMoved_ = true;
  const bool hit = Cursor().FindKey(key.Image.data(), false, key.FieldCount, 0, nearest, found.data());
  if (!hit && !nearest) return false;
  if (!LoadActive()) {
    // Past the last key: the nearest record is the last one.
    Last();
    return false;
  }
  bof_ = eof_ = false;
  DataEvent(deDataSetChange);
  if (AfterScroll) AfterScroll(*this);
  return hit;
}

}  // namespace ldb

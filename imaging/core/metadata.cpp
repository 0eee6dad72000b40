/*
 * Holds image metadata in memory: marker lists, IPTC records, an ICC profile, TIFF-style tag
 * directories and annotation objects. The containers copy the bytes they are given, so a caller's
 * buffer may go away after the call. IPTC records are turned into a byte stream and parsed back by
 * a matching pair of methods, and UserChanged tells edits from a fresh load. The tag handler keeps
 * the raw stream and derives its entry list from it, so the list has to be parsed again whenever
 * the stream is replaced.
 */
#include "imaging/core/metadata.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "imaging/core/processing.h"

namespace img {

namespace {

// Shifts in one byte at a time, most significant first, so 01 2C gives 300. A count above 4 would
// push the leading bytes out of the result.
uint32_t ReadBigEndian(const uint8_t* p, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | p[i];
  return value;
}

void AppendBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

// Each byte is widened to unsigned before shifting, because a top byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int.
int32_t ReadLE32(const uint8_t* p) {
  return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void AppendLE32(std::vector<uint8_t>& out, int32_t value) {
  const uint32_t v = uint32_t(value);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}

void WriteLE32At(std::vector<uint8_t>& out, size_t position, int32_t value) {
  const uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) out[position + size_t(i)] = uint8_t(v >> (8 * i));
}

// Null data or a length of zero or less gives an empty vector, so callers here pass their
// arguments on unchecked.
std::vector<uint8_t> CopyBytes(const void* data, int64_t length) {
  if (data == nullptr || length <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + length);
}

}  // namespace

// --- TImgMarkerList -----------------------------------------------------------------

const uint8_t* TImgMarkerList::GetMarkerData(int index) const {
  // An index out of range gives null here and length 0 in GetMarkerLength. Read the two together,
  // since the pointer for an empty marker must not be dereferenced.
  if (index < 0 || index >= GetCount()) return nullptr;
  return markers_[size_t(index)].data.data();
}

int TImgMarkerList::GetMarkerLength(int index) const {
  if (index < 0 || index >= GetCount()) return 0;
  return int(markers_[size_t(index)].data.size());
}

uint8_t TImgMarkerList::GetMarkerType(int index) const {
  if (index < 0 || index >= GetCount()) return 0;
  return markers_[size_t(index)].type;
}

// Gives the first match when several markers share a type, or -1 when none has it.
int TImgMarkerList::IndexOfType(uint8_t type) const {
  for (int i = 0; i < GetCount(); ++i)
    if (markers_[size_t(i)].type == type) return i;
  return -1;
}

void TImgMarkerList::AddMarker(uint8_t type, const void* data, uint16_t length) {
  markers_.push_back(Marker{type, CopyBytes(data, length)});
}

void TImgMarkerList::SetMarker(int index, uint8_t type, const void* data, uint16_t length) {
  if (index < 0 || index >= GetCount()) return;
  // Copy first: data may point into the marker being replaced.
  std::vector<uint8_t> copy = CopyBytes(data, length);
  markers_[size_t(index)] = Marker{type, std::move(copy)};
}

void TImgMarkerList::DeleteMarker(int index) {
  if (index < 0 || index >= GetCount()) return;
  // Later markers move down by one, so indexes held by a caller beyond this one go stale.
  markers_.erase(markers_.begin() + index);
}

void TImgMarkerList::Assign(const TImgMarkerList* other) {
  if (other == nullptr || other == this) return;
  markers_ = other->markers_;
}

// --- TImgIPTCInfoList -----------------------------------------------------------------

int TImgIPTCInfoList::GetRecordNumber(int index) const {
  // -1 marks a bad index, because 0 is a possible record or data set number.
  if (index < 0 || index >= GetCount()) return -1;
  return records_[size_t(index)].record;
}

int TImgIPTCInfoList::GetDataSet(int index) const {
  if (index < 0 || index >= GetCount()) return -1;
  return records_[size_t(index)].dataset;
}

int TImgIPTCInfoList::GetDataLength(int index) const {
  if (index < 0 || index >= GetCount()) return 0;
  return int(records_[size_t(index)].data.size());
}

const uint8_t* TImgIPTCInfoList::GetData(int index) const {
  if (index < 0 || index >= GetCount() || records_[size_t(index)].data.empty()) return nullptr;
  return records_[size_t(index)].data.data();
}

std::string TImgIPTCInfoList::GetText(int index) const {
  if (index < 0 || index >= GetCount()) return {};
  const std::vector<uint8_t>& data = records_[size_t(index)].data;
  // The bytes are taken as they are, with no character set conversion and no stop at a zero byte.
  return std::string(data.begin(), data.end());
}

// Returns the index of the new record. Null data still adds a record, but an empty one, which
// SaveToBuffer leaves out.
int TImgIPTCInfoList::AddRecord(int record, int dataset, const void* data, int length) {
  records_.push_back(Record{record, dataset, CopyBytes(data, length)});
  UserChanged = true;
  return GetCount() - 1;
}

void TImgIPTCInfoList::Clear() {
  records_.clear();
  UserChanged = true;
}

void TImgIPTCInfoList::Assign(const TImgIPTCInfoList* other) {
  if (other == nullptr) return;
  if (other != this) records_ = other->records_;
  // Set even on self-assignment, and not copied from the source: the receiving list counts as
  // edited whatever state the other was in.
  UserChanged = true;
}

namespace {

constexpr uint8_t IptcTag = 0x1C;
// Largest length that fits two bytes with the high bit clear; that bit announces the extended
// form.
constexpr int64_t IptcShortLengthLimit = 32767;
constexpr uint8_t PhotoshopPrefix[TImgIPTCInfoList::PhotoshopPrefixLength] = {
    'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,  //
    '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0};
// A complete record in itself: tag, record 2, data set 0, length 2, value 2. LoadFromBuffer
// therefore returns it as an ordinary first record.
constexpr uint8_t PlainPrefix[TImgIPTCInfoList::PlainPrefixLength] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
// The size field follows 14 bytes of name with its terminator, 4 of signature, 2 of identifier and
// 2 zero bytes: 14 + 4 + 2 + 2 = 22. It takes the last four bytes of the prefix.
constexpr size_t PhotoshopSizeOffset = 22;

}  // namespace

std::vector<uint8_t> TImgIPTCInfoList::SaveToBuffer(bool photoshopWrapping) const {
  if (records_.empty()) return {};
  std::vector<uint8_t> out;
  if (photoshopWrapping)
    out.assign(std::begin(PhotoshopPrefix), std::end(PhotoshopPrefix));
  else
    out.assign(std::begin(PlainPrefix), std::end(PlainPrefix));
  uint64_t recordBytes = 0;
  for (const Record& r : records_) {
    // The plain prefix already carries record 2, data set 0, so writing a stored one, such as one
    // from an earlier load, would duplicate it.
    const bool isVersionRecord = r.record == 2 && r.dataset == 0;
    if (isVersionRecord || r.data.empty()) continue;
    out.push_back(IptcTag);
    out.push_back(uint8_t(r.record));
    out.push_back(uint8_t(r.dataset));
    const uint64_t length = r.data.size();
    // 300 bytes are written as 01 2C after a 5-byte header in total. 40000 bytes exceed the limit
    // and give 80 04 00 00 9C 40, a 9-byte header.
    if (length <= uint64_t(IptcShortLengthLimit)) {
      out.push_back(uint8_t(length >> 8));
      out.push_back(uint8_t(length));
      recordBytes += 5;
    } else {
      // Extended form: high bit set, then the number of length bytes (4).
      out.push_back(0x80);
      out.push_back(0x04);
      AppendBigEndian32(out, uint32_t(length));
      recordBytes += 9;
    }
    out.insert(out.end(), r.data.begin(), r.data.end());
    recordBytes += length;
  }
  // Pads the whole buffer to an even size. The pad byte is not added to recordBytes: one record of
  // 4 data bytes makes 26 + 9 = 35, padded to 36, while the size field says 9.
  if (out.size() % 2 != 0) out.push_back(0);
  if (photoshopWrapping) {
    // The size is known only after the loop, so it is patched over the prefix's zeros, high byte
    // first.
    for (int i = 0; i < 4; ++i)
      out[PhotoshopSizeOffset + size_t(i)] = uint8_t(uint32_t(recordBytes) >> (24 - 8 * i));
  }
  return out;
}

// Replaces the list with the records found from the first tag byte onward. Parsing stops at the
// first byte that is not a tag or at a record that does not fit, and the records read before that
// point are kept.
void TImgIPTCInfoList::LoadFromBuffer(const uint8_t* data, int64_t length) {
  Clear();
  if (data != nullptr && length > 0) {
    const uint8_t* first = std::find(data, data + length, IptcTag);
    int64_t pos = first - data;
    // Five bytes are the smallest header: tag, record, data set and two length bytes. A trailing
    // pad byte of zero fails the tag test and ends the loop.
    while (pos < length && data[pos] == IptcTag && length - pos >= 5) {
      const int record = data[pos + 1];
      const int dataset = data[pos + 2];
      const uint8_t* lengthBytes = data + pos + 3;
      int64_t dataStart = pos + 5;
      uint64_t recordLength = 0;
      if (lengthBytes[0] & 0x80) {
        // Extended form: the low 15 bits count the length bytes that follow.
        const uint32_t count = ReadBigEndian(lengthBytes, 2) & 0x7FFF;
        // At most four length bytes fit the 32-bit reader, and they must lie inside the buffer
        // before they are read.
        if (count < 1 || count > 4 || int64_t(count) > length - dataStart) break;
        recordLength = ReadBigEndian(data + dataStart, int(count));
        dataStart += count;
      } else {
        recordLength = ReadBigEndian(lengthBytes, 2);
      }
      // Comparing with the bytes left, rather than adding to the position, avoids overflow. The
      // second test protects the narrowing to int for AddRecord.
      if (recordLength > uint64_t(length - dataStart) ||
          recordLength > uint64_t(std::numeric_limits<int>::max()))
        break;
      AddRecord(record, dataset, data + dataStart, int(recordLength));
      pos = dataStart + int64_t(recordLength);
    }
  }
  // Clear and AddRecord both raised the flag; loading is not an edit, so it is lowered last.
  UserChanged = false;
}

// --- TImgICC --------------------------------------------------------------------------

void TImgICC::LoadFromBuffer(const void* data, int64_t length) {
  // The copy is complete before the old profile is dropped, so data may point into the current
  // profile. Null or empty input clears it.
  std::vector<uint8_t> copy = CopyBytes(data, length);
  profile_ = std::move(copy);
}

void TImgICC::Assign(const TImgICC* other) {
  if (other == nullptr || other == this) return;
  profile_ = other->profile_;
}

// --- TImgTagsHandler --------------------------------------------------------------------

void TImgTagsHandler::ParseDirectory() {
  Entries.clear();
  TagCount = 0;
  const std::vector<uint8_t>& bytes = Data.Data();
  const int64_t base = BasePosition;
  if (base < 0 || int64_t(bytes.size()) - base < 2) return;
  const uint8_t* p = bytes.data() + base;
  // Whole entries that fit after the count. With 40 bytes and base 8 this is (40 - 8 - 2) / 12 =
  // 2, so a declared count of 5 is cut to 2 and no read passes the end.
  const int64_t available = (int64_t(bytes.size()) - base - 2) / 12;
  const int64_t count = std::min<int64_t>(ReadLE16(p), available);
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 2 + i * 12;
    Entries.push_back(TImgTiffDirEntry{ReadLE16(e), ReadLE16(e + 2), uint32_t(ReadLE32(e + 4)),
                                       uint32_t(ReadLE32(e + 8))});
  }
  TagCount = int(count);
}

void TImgTagsHandler::Clear() {
  Data.SetSize(0);
  Data.Seek(0, soBeginning);
  LittleEndian = true;
  BasePosition = 0;
  // With the stream emptied, this just resets Entries and TagCount.
  ParseDirectory();
}

void TImgTagsHandler::CopyFrom(const TImgTagsHandler& other) {
  if (&other == this) return;
  Clear();
  const std::vector<uint8_t>& bytes = other.Data.Data();
  if (!bytes.empty()) Data.Write(bytes.data(), int64_t(bytes.size()));
  Data.Seek(0, soBeginning);
  // Entries are derived again from the copied bytes instead of being copied from the other
  // handler.
  ParseDirectory();
}

// --- annotations: objects ---------------------------------------------------------------

int32_t TImgImagingObject::MarkType() const { return HasAttributes ? ReadLE32(Attributes.data()) : 0; }

int32_t TImgImagingObject::FontHeight() const {
  return ReadLE32(Attributes.data() + WangAttributesFontHeightOffset);
}

void TImgImagingObject::SetFontHeight(int32_t height) {
  const uint32_t v = uint32_t(height);
  for (int i = 0; i < 4; ++i) Attributes[size_t(WangAttributesFontHeightOffset + i)] = uint8_t(v >> (8 * i));
}

void TImgImagingObject::CopyFrom(const TImgImagingObject& other) {
  if (&other == this) return;
  HasAttributes = other.HasAttributes;
  Attributes = other.Attributes;
  Points = other.Points;
  HasText = other.HasText;
  Text = other.Text;
  // The old bitmap goes first, so a source without an image leaves none here. Otherwise a new
  // bitmap is made, and each object owns its own.
  Image.reset();
  if (other.Image) {
    Image = std::make_unique<TImgBitmap>();
    Image->Assign(static_cast<TImgBaseBitmap*>(other.Image.get()));
  }
}

// The object is held through its own pointer, so the returned reference survives later additions,
// until the object is removed.
TImgImagingObject& TImgImagingAnnot::Add() {
  Objects.push_back(std::make_unique<TImgImagingObject>());
  Changed = true;
  return *Objects.back();
}

void TImgImagingAnnot::Clear() {
  Objects.clear();
  Changed = true;
}

void TImgImagingAnnot::Assign(const TImgImagingAnnot* other) {
  if (other == nullptr || other == this) return;
  Clear();
  // Clear and Add raise Changed, so the target counts as changed even when the source is empty or
  // unchanged.
  for (const auto& object : other->Objects) Add().CopyFrom(*object);
}

}  // namespace img

namespace img {
bool LoadWangAnnotations(TImgImagingAnnot& annotations, const uint8_t*, int64_t) {
  annotations.Clear();
  annotations.Changed = false;
  return true;
}
std::vector<uint8_t> SaveWangAnnotations(const TImgImagingAnnot&) { return {}; }
}  // namespace img

/*
 * Holds the non-pixel blocks of an image file (JPEG markers, IPTC records, ICC bytes, a tag
 * directory, Wang annotations) and converts some of them to and from raw bytes. The containers
 * keep copies of what they are given. The loaders check each stored size against the bytes that
 * remain before using it, and keep what they read before a damaged spot. Wang blocks collect in a
 * pending mark, which becomes an annotation object when the next mark starts or the data ends;
 * saving writes the same block layout back. Adding and clearing set the change flags, so the IPTC
 * and Wang loaders reset them last.
 */
#include "imaging/io/metadata.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/byte_order.h"
#include "imaging/container/dib.h"
#include "imaging/container/numeric.h"

namespace img {

namespace {

// Null data or a length of zero or less gives an empty vector, so the callers need no check of
// their own.
std::vector<uint8_t> CopyBytes(const void* data, int64_t length) {
  if (data == nullptr || length <= 0) return {};
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + length);
}

}  // namespace

// --- TImgMarkerList -----------------------------------------------------------------

const uint8_t* TImgMarkerList::GetMarkerData(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  // The pointer looks into the list's own bytes, so it must not be used after that marker is
  // replaced or deleted. For an empty payload it may or may not be null: go by GetMarkerLength.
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

// Finds the first marker in list order; further markers of the same type need a walk by index.
int TImgMarkerList::IndexOfType(uint8_t type) const {
  for (int i = 0; i < GetCount(); ++i)
    if (markers_[size_t(i)].type == type) return i;
  return -1;
}

void TImgMarkerList::AddMarker(uint8_t type, const void* data, uint16_t length) {
  // The bytes are copied before the list grows, so data may point into a marker already held.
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
  // Later markers move down by one index, so a loop that deletes while counting up would skip the
  // next one.
  markers_.erase(markers_.begin() + index);
}

void TImgMarkerList::Assign(const TImgMarkerList* other) {
  if (other == nullptr || other == this) return;
  markers_ = other->markers_;
}

// --- TImgIPTCInfoList -----------------------------------------------------------------

int TImgIPTCInfoList::GetRecordNumber(int index) const {
  // -1 marks a bad index because 0 is a possible number, as in the version record 2:0.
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
  // An empty record gives nullptr just like a bad index; GetDataLength is 0 in both cases.
  if (index < 0 || index >= GetCount() || records_[size_t(index)].data.empty()) return nullptr;
  return records_[size_t(index)].data.data();
}

// The bytes become the string unchanged: no character set conversion, and zero bytes stay in it.
std::string TImgIPTCInfoList::GetText(int index) const {
  if (index < 0 || index >= GetCount()) return {};
  const std::vector<uint8_t>& data = records_[size_t(index)].data;
  return std::string(data.begin(), data.end());
}

// Returns the index of the new record. SaveToBuffer writes record and dataset as one byte each, so
// both belong in 0 to 255.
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
  // Set even when the list is assigned to itself; only a null source leaves the flag alone.
  UserChanged = true;
}

namespace {

constexpr uint8_t IptcTag = 0x1C;
// The top bit of the two-byte length marks the extended form, so 32767 is the longest length the
// short form can express.
constexpr int64_t IptcShortLengthLimit = 32767;
// Signature with its zero byte (14 bytes), "8BIM", resource number 0x0404, an empty padded name (2
// bytes) and a four-byte size that SaveToBuffer fills in.
constexpr uint8_t PhotoshopPrefix[TImgIPTCInfoList::PhotoshopPrefixLength] = {
    'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0,  //
    '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0, 0, 0, 0, 0};
// A complete record in itself: tag, record 2, dataset 0, length 2, value 2.
constexpr uint8_t PlainPrefix[TImgIPTCInfoList::PlainPrefixLength] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
// 14 signature bytes + 4 for "8BIM" + 2 for the number + 2 for the name = 22.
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
    const bool isVersionRecord = r.record == 2 && r.dataset == 0;
    // The plain prefix already holds record 2:0, so a stored one would appear twice. Records
    // without data are not written either.
    if (isVersionRecord || r.data.empty()) continue;
    out.push_back(IptcTag);
    out.push_back(uint8_t(r.record));
    out.push_back(uint8_t(r.dataset));
    const uint64_t length = r.data.size();
    if (length <= uint64_t(IptcShortLengthLimit)) {
      out.push_back(uint8_t(length >> 8));
      out.push_back(uint8_t(length));
      // Tag, record, dataset and two length bytes. A 300-byte record has the length bytes 01 2C
      // and adds 305 in all.
      recordBytes += 5;
    } else {
      // Extended form: high bit set, then the number of length bytes (4).
      out.push_back(0x80);
      out.push_back(0x04);
      base::AppendBE32(out, uint32_t(length));
      // The short header's five bytes plus four length bytes. A 40000-byte record starts with the
      // tag, its two numbers, then 80 04 00 00 9C 40.
      recordBytes += 9;
    }
    out.insert(out.end(), r.data.begin(), r.data.end());
    recordBytes += length;
  }
  // Pads the output to an even length. The zero is not counted in recordBytes, and a reader stops
  // at it because it is not the record tag.
  if (out.size() % 2 != 0) out.push_back(0);
  if (photoshopWrapping) {
    // Big-endian, highest byte first: 305 is stored as 00 00 01 31.
    for (int i = 0; i < 4; ++i)
      out[PhotoshopSizeOffset + size_t(i)] = uint8_t(uint32_t(recordBytes) >> (24 - 8 * i));
  }
  return out;
}

namespace {

constexpr char PhotoshopSignature[] = "Photoshop 3.0";  // with its zero byte: 14 bytes
constexpr int64_t PhotoshopSignatureLength = 14;
constexpr uint16_t IptcResourceId = 0x0404;

// In an APP13 payload the IPTC records are resource 0x0404 among other
// Photoshop resources, whose data may hold 0x1C bytes of their own: finds that
// resource's data. False when the payload is not a resource list or has no
// IPTC resource.
bool FindIptcResource(const uint8_t* data, int64_t length, int64_t& start, int64_t& size) {
  if (length < PhotoshopSignatureLength || std::memcmp(data, PhotoshopSignature, PhotoshopSignatureLength) != 0)
    return false;
  int64_t pos = PhotoshopSignatureLength;
  // 12 bytes is the smallest resource head: signature 4, number 2, empty name 2, size 4. The test
  // also makes the name length byte readable.
  while (length - pos >= 12 && std::memcmp(data + pos, "8BIM", 4) == 0) {
    const uint16_t id = uint16_t(base::LoadOrdered(data + pos + 4, 2, false));
    // The name is a Pascal string padded to an even length.
    const int64_t nameLength = (int64_t(data[pos + 6]) + 2) & ~int64_t(1);
    // The name field counts its length byte and padding: a name of 0 characters takes 2 bytes, 3
    // take 4, and 4 take 6.
    const int64_t sizeAt = pos + 6 + nameLength;
    if (length - sizeAt < 4) return false;
    const int64_t resourceSize = base::LoadOrdered(data + sizeAt, 4, false);
    const int64_t dataAt = sizeAt + 4;
    if (resourceSize > length - dataAt) return false;
    if (id == IptcResourceId) {
      start = dataAt;
      size = resourceSize;
      return true;
    }
    // Resource data is padded to an even length that the size leaves out: after 305 bytes the next
    // resource starts at 306.
    pos = dataAt + resourceSize + (resourceSize & 1);
  }
  return false;
}

}  // namespace

void TImgIPTCInfoList::LoadFromBuffer(const uint8_t* data, int64_t length) {
  // The old records go first, so data must not point into this list. Null or empty input leaves
  // the list empty.
  Clear();
  int64_t resourceStart = 0;
  int64_t resourceSize = 0;
  // When no IPTC resource is found, the whole buffer is searched for records instead, which also
  // covers plain record data.
  if (data != nullptr && FindIptcResource(data, length, resourceStart, resourceSize)) {
    data += resourceStart;
    length = resourceSize;
  }
  if (data != nullptr && length > 0) {
    const uint8_t* first = std::find(data, data + length, IptcTag);
    int64_t pos = first - data;
    // Five bytes are the shortest record head. Anything else at this position ends the reading,
    // and the records found so far stay.
    while (pos < length && data[pos] == IptcTag && length - pos >= 5) {
      const int record = data[pos + 1];
      const int dataset = data[pos + 2];
      const uint8_t* lengthBytes = data + pos + 3;
      int64_t dataStart = pos + 5;
      uint64_t recordLength = 0;
      if (lengthBytes[0] & 0x80) {
        // Extended form: the low 15 bits count the length bytes that follow.
        const uint32_t count = base::LoadOrdered(lengthBytes, 2, false) & 0x7FFF;
        // At most four length bytes fit the 32-bit read, and they must lie inside the buffer.
        if (count < 1 || count > 4 || int64_t(count) > length - dataStart) break;
        recordLength = base::LoadOrdered(data + dataStart, int(count), false);
        dataStart += count;
      } else {
        recordLength = base::LoadOrdered(lengthBytes, 2, false);
      }
      // The second test is needed because AddRecord takes an int, while four length bytes can
      // express nearly twice its range.
      if (recordLength > uint64_t(length - dataStart) ||
          recordLength > uint64_t(std::numeric_limits<int>::max()))
        break;
      AddRecord(record, dataset, data + dataStart, int(recordLength));
      pos = dataStart + int64_t(recordLength);
    }
  }
  // Clear and AddRecord set the flag, but loading from a file is not a user's change.
  UserChanged = false;
}

// --- TImgICC --------------------------------------------------------------------------

void TImgICC::LoadFromBuffer(const void* data, int64_t length) {
  // Copied before the old profile is replaced, so data may point into it. Null or empty input
  // leaves an empty profile.
  std::vector<uint8_t> copy = CopyBytes(data, length);
  profile_ = std::move(copy);
}

void TImgICC::Assign(const TImgICC* other) {
  if (other == nullptr || other == this) return;
  profile_ = other->profile_;
}

// --- TImgTagsHandler --------------------------------------------------------------------

void TImgTagsHandler::ParseDirectory() {
  // Rebuilds the entry list from the bytes at BasePosition: a two-byte count, then 12 bytes per
  // entry. It must run again whenever Data or BasePosition changes; with no room for the count the
  // list stays empty.
  Entries.clear();
  TagCount = 0;
  const std::vector<uint8_t>& bytes = Data.Data();
  const int64_t base = BasePosition;
  if (base < 0 || int64_t(bytes.size()) - base < 2) return;
  const uint8_t* p = bytes.data() + base;
  // Limits a damaged count to the whole entries present: 40 bytes from base 0 hold (40 - 2) / 12 =
  // 3, so a count of 5 becomes 3.
  const int64_t available = (int64_t(bytes.size()) - base - 2) / 12;
  const int64_t count = std::min<int64_t>(base::LoadLE16(p), available);
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 2 + i * 12;
    Entries.push_back(TImgTiffDirEntry{base::LoadLE16(e), base::LoadLE16(e + 2), uint32_t(base::LoadLEInt32(e + 4)),
                                       uint32_t(base::LoadLEInt32(e + 8))});
  }
  TagCount = int(count);
}

void TImgTagsHandler::Clear() {
  Data.SetSize(0);
  Data.Seek(0, soBeginning);
  LittleEndian = true;
  BasePosition = 0;
  // Runs after the data is emptied, so it just drops the old entries and the tag count.
  ParseDirectory();
}

void TImgTagsHandler::CopyFrom(const TImgTagsHandler& other) {
  if (&other == this) return;
  Clear();
  const std::vector<uint8_t>& bytes = other.Data.Data();
  // Clear left the stream at position 0, so the copy starts at the beginning; the seek below
  // rewinds it again.
  if (!bytes.empty()) Data.Write(bytes.data(), int64_t(bytes.size()));
  Data.Seek(0, soBeginning);
  ParseDirectory();
}

// --- annotations: objects ---------------------------------------------------------------

int32_t TImgImagingObject::MarkType() const { return HasAttributes ? base::LoadLEInt32(Attributes.data()) : 0; }

int32_t TImgImagingObject::FontHeight() const {
  return base::LoadLEInt32(Attributes.data() + WangAttributesFontHeightOffset);
}

void TImgImagingObject::SetFontHeight(int32_t height) {
  // Unsigned, so that the shifts give the two's complement bytes of a negative height: -12 is
  // stored as F4 FF FF FF.
  const uint32_t v = uint32_t(height);
  for (int i = 0; i < 4; ++i) Attributes[size_t(WangAttributesFontHeightOffset + i)] = uint8_t(v >> (8 * i));
}

void TImgImagingObject::CopyFrom(const TImgImagingObject& other) {
  // Without this test Image.reset() would destroy the very image that is to be copied.
  if (&other == this) return;
  HasAttributes = other.HasAttributes;
  Attributes = other.Attributes;
  Points = other.Points;
  HasText = other.HasText;
  Text = other.Text;
  Image.reset();
  if (other.Image) {
    Image = std::make_unique<TImgBitmap>();
    Image->Assign(static_cast<TImgBaseBitmap*>(other.Image.get()));
  }
}

// Each object is held by its own pointer, so the returned reference stays valid while more are
// added, until the object is removed.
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
  // The self test must come before Clear, which would empty the source too.
  if (other == nullptr || other == this) return;
  Clear();
  for (const auto& object : other->Objects) Add().CopyFrom(*object);
}

// --- annotations: the Wang format ------------------------------------------------------

namespace {

// Block types: a named block with defaults for the file, the attributes that open a new mark, and
// a named block belonging to the open mark.
constexpr int32_t BlockDefaultNamed = 2;
constexpr int32_t BlockNewMark = 5;
constexpr int32_t BlockMarkNamed = 6;
// Two int32 values, type and data size; the size does not count these 8 bytes.
constexpr int64_t BlockHeaderSize = 8;
constexpr int64_t NamedBlockNameSize = 8;
constexpr int64_t AnTextHeaderSize = 16;
constexpr int64_t AnTextScaleOffset = 8;
constexpr int64_t PointsHeaderSize = 8;
constexpr int64_t PointSize = 8;
constexpr int32_t AnnotScaleBase = 1000;
constexpr int AnoDatImageSize = 56;

// The data pointer looks into the buffer being loaded and owns nothing, so a NamedBlock must not
// outlive that buffer.
struct NamedBlock {
  std::string name;
  const uint8_t* data = nullptr;
  int64_t size = 0;
};

// Stops at the end of the range when there is no zero, as with "OiAnoDat", which fills its 8-byte
// name field completely.
std::string TextUpToZero(const uint8_t* data, int64_t size) {
  const uint8_t* end = std::find(data, data + size, uint8_t(0));
  return std::string(data, end);
}

// A named block inside [block, block + blockSize): an 8-byte name, an int32
// data size (followed by four more bytes when the file uses 16-bit integers)
// and the data, which must lie inside the block.
bool ParseNamedBlock(const uint8_t* block, int64_t blockSize, bool intIs32Bit, NamedBlock& named) {
  // 12 bytes with 32-bit integers, 16 otherwise.
  const int64_t header = NamedBlockNameSize + 4 + (intIs32Bit ? 0 : 4);
  if (blockSize < header) return false;
  const int32_t size = base::LoadLEInt32(block + NamedBlockNameSize);
  // Data shorter than the block is accepted and the bytes after it are ignored.
  if (size < 0 || size > blockSize - header) return false;
  named.name = TextUpToZero(block, NamedBlockNameSize);
  named.data = block + header;
  named.size = size;
  return true;
}

// What the blocks of one mark collect before the mark is completed.
struct PendingMark {
  bool hasAttributes = false;
  std::array<uint8_t, WangMarkAttributesSize> attributes{};
  std::vector<uint8_t> anoDat;
  std::vector<uint8_t> dib;
  std::vector<uint8_t> anText;
  // Tells a block that is missing from one that is present but empty; a missing one is no error.
  bool hasDib = false;
  bool hasAnText = false;
  std::string fileName;
  std::string group;
  std::string index;

  // 0 until a new-mark block has given the attributes; CompleteMark then adds no object.
  int32_t MarkType() const { return hasAttributes ? base::LoadLEInt32(attributes.data()) : 0; }
};

// A repeated name replaces the earlier data, and unknown names are ignored.
void KeepNamedBlock(const NamedBlock& named, PendingMark& mark) {
  const std::vector<uint8_t> bytes(named.data, named.data + named.size);
  if (named.name == "OiAnoDat") {
    mark.anoDat = bytes;
  } else if (named.name == "OiDIB") {
    mark.dib = bytes;
    mark.hasDib = true;
  } else if (named.name == "OiAnText") {
    mark.anText = bytes;
    mark.hasAnText = true;
  } else if (named.name == "OiFilNam") {
    mark.fileName = TextUpToZero(named.data, named.size);
  } else if (named.name == "OiGroup") {
    mark.group = TextUpToZero(named.data, named.size);
  } else if (named.name == "OiIndex") {
    mark.index = TextUpToZero(named.data, named.size);
  }
}

// Points of a line mark: int32 maximum, int32 count, then count pairs. A count
// that does not fit the block drops the points.
bool TakePoints(const std::vector<uint8_t>& anoDat, TImgImagingObject& object) {
  if (int64_t(anoDat.size()) < PointsHeaderSize) return false;
  const int32_t count = base::LoadLEInt32(anoDat.data() + 4);
  // Dividing the available bytes avoids an overflow in count * 8. A 24-byte block holds (24 - 8) /
  // 8 = 2 points, so a count of 3 is refused.
  if (count < 0 || count > (int64_t(anoDat.size()) - PointsHeaderSize) / PointSize) return false;
  object.Points.resize(size_t(count));
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* p = anoDat.data() + PointsHeaderSize + int64_t(i) * PointSize;
    object.Points[size_t(i)] = TImgAnnotPoint{base::LoadLEInt32(p), base::LoadLEInt32(p + 4)};
  }
  return true;
}

// Text of a text mark (from the 16th byte of its block) and its font height,
// which the file gives at the creation scale stored at offset 8.
bool TakeText(const std::vector<uint8_t>& anText, TImgImagingObject& object) {
  if (int64_t(anText.size()) < AnTextHeaderSize) return false;
  object.Text = TextUpToZero(anText.data() + AnTextHeaderSize, int64_t(anText.size()) - AnTextHeaderSize);
  object.HasText = true;
  const int32_t scale = base::LoadLEInt32(anText.data() + AnTextScaleOffset);
  // Zero cannot be divided by. The text is already taken and stays, though the mark is reported as
  // unsound.
  if (scale == 0) return false;  // height left as stored
  // The scale is 72000 / pixels per inch. With scale 750 and a stored height of 12: 72000 / 750 =
  // 96, 96 * 12 / 72 = 16, kept as -16.
  const long double height =
      -static_cast<long double>(RoundHalfEven(72000.0L / scale * object.FontHeight() / 72.0L));
  // Tested before the cast, since converting a value outside the int32 range is undefined; a tiny
  // scale can give one.
  if (height < std::numeric_limits<int32_t>::min() || height > std::numeric_limits<int32_t>::max()) return false;
  object.SetFontHeight(int32_t(height));
  return true;
}

// An uncompressed DIB must hold all its rows; checked before the image is
// allocated, so that a damaged height cannot ask for a huge image.
bool DibRowsFitBlock(const std::vector<uint8_t>& dib) {
  TDibHeader header;
  if (!ReadDibHeader(std::span<const uint8_t>(dib), header)) return false;
  // The length of compressed rows does not follow from the width, so those are left to the
  // decoder.
  if (header.compression != BI_RGB && header.compression != BI_BITFIELDS) return true;
  // Widened before the sign change, because the lowest int32 has no positive counterpart.
  const int64_t rows = header.height < 0 ? -int64_t(header.height) : int64_t(header.height);
  const int64_t rowLength = DibRowLength(header.width, header.bitCount);
  // Divides instead of multiplying, so nothing overflows, and a row length of 0 counts as 1. With
  // 1000 bytes and 100-byte rows, 10 rows pass and 11 fail.
  return rowLength >= 0 && rows <= int64_t(dib.size()) / std::max<int64_t>(rowLength, 1);
}

// Turns the collected blocks into one object and empties the pending mark. Damaged data costs the
// object only that part: it stays in the list and the result is false.
bool CompleteMark(PendingMark& mark, TImgImagingAnnot& annotations) {
  const int32_t type = mark.MarkType();
  bool sound = true;
  if (type >= 1) {
    TImgImagingObject& object = annotations.Add();
    object.HasAttributes = true;
    object.Attributes = mark.attributes;
    if (type == imkImageEmbedded && mark.hasDib) {
      auto image = std::make_unique<TImgBitmap>();
      if (DibRowsFitBlock(mark.dib) && DIBToBitmap(std::span<const uint8_t>(mark.dib), *image) != 0)
        object.Image = std::move(image);
      else
        sound = false;
    } else if (type == imkStraightLine || type == imkFreehandLine) {
      // A line mark without an "OiAnoDat" block also counts as unsound, unlike an image or text
      // mark that lacks its block.
      sound = TakePoints(mark.anoDat, object);
    } else if (type >= imkTypedText && type <= imkAttachANote && mark.hasAnText) {
      sound = TakeText(mark.anText, object);
    }
  }
  // Reset in every case, or blocks of this mark would pass to the next.
  mark = PendingMark{};
  return sound;
}

}  // namespace

// False means that damage was found; the marks read up to there remain in the list. Null or empty
// data is sound and gives an empty list.
bool LoadWangAnnotations(TImgImagingAnnot& annotations, const uint8_t* data, int64_t length) {
  annotations.Clear();
  annotations.Changed = false;
  if (data == nullptr || length <= 0) return true;
  if (length < BlockHeaderSize) return false;
  // The second int32 of the file header; zero selects the longer named-block header in
  // ParseNamedBlock.
  const bool intIs32Bit = base::LoadLEInt32(data + 4) != 0;
  bool sound = true;
  PendingMark mark;
  int64_t pos = BlockHeaderSize;
  while (pos < length) {
    if (length - pos < BlockHeaderSize) {
      sound = false;
      break;
    }
    const int32_t type = base::LoadLEInt32(data + pos);
    const int32_t size = base::LoadLEInt32(data + pos + 4);
    pos += BlockHeaderSize;
    // Keeps every later read of this block inside the buffer and pos from moving backwards.
    if (size < 0 || size > length - pos) {
      sound = false;
      break;
    }
    const uint8_t* block = data + pos;
    NamedBlock named;
    if (type == BlockDefaultNamed) {
      // File-wide defaults are checked for soundness but not kept.
      if (!ParseNamedBlock(block, size, intIs32Bit, named)) sound = false;
    } else if (type == BlockNewMark) {
      // Must come before the new attributes are copied in, as they would overwrite the previous
      // mark's. For the first mark there is nothing pending and nothing is added.
      if (!CompleteMark(mark, annotations)) sound = false;
      if (size < WangMarkAttributesSize) {
        sound = false;
        break;
      }
      std::memcpy(mark.attributes.data(), block, WangMarkAttributesSize);
      mark.hasAttributes = true;
    } else if (type == BlockMarkNamed) {
      if (ParseNamedBlock(block, size, intIs32Bit, named))
        KeepNamedBlock(named, mark);
      else
        sound = false;
    }
    // Also steps over blocks of unknown type.
    pos += size;
  }
  // No further new-mark block follows the last mark, so it is completed here.
  if (!CompleteMark(mark, annotations)) sound = false;
  annotations.Changed = false;
  return sound;
}

namespace {

// Builds the byte stream in order: Header first, then the blocks, and Take last, because it moves
// the buffer out.
class AnnotWriter {
 public:
  void Header() {
    base::AppendLE32(out_, 0);
    base::AppendLE32(out_, 1);  // 32-bit integers
  }
  // A block whose size field is filled in once its data is written.
  size_t BeginBlock(int32_t type) {
    base::AppendLE32(out_, type);
    // Kept as an offset, not a pointer, since appending may move the buffer.
    const size_t sizeField = out_.size();
    base::AppendLE32(out_, 0);
    return sizeField;
  }
  // The size counts what follows the four-byte field, hence the - 4.
  void EndBlock(size_t sizeField) { base::StoreLE32(out_.data() + sizeField, int32_t(out_.size() - sizeField - 4)); }

  // Inside this class the name means this method, not the struct above. Five data bytes give a
  // block size of 8 + 4 + 5 = 17.
  void NamedBlock(int32_t type, const char* name, const std::vector<uint8_t>& data) {
    const size_t block = BeginBlock(type);
    char padded[NamedBlockNameSize] = {};
    // Copies at most 8 characters: a full-length name gets no zero byte, and a shorter one is
    // padded by the zeroed array.
    std::strncpy(padded, name, sizeof padded);
    out_.insert(out_.end(), padded, padded + sizeof padded);
    base::AppendLE32(out_, int32_t(data.size()));
    out_.insert(out_.end(), data.begin(), data.end());
    EndBlock(block);
  }
  void NamedText(int32_t type, const char* name, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    NamedBlock(type, name, data);
  }
  void Attributes(const TImgImagingObject& object) {
    const size_t block = BeginBlock(BlockNewMark);
    out_.insert(out_.end(), object.Attributes.begin(), object.Attributes.end());
    EndBlock(block);
  }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

std::vector<uint8_t> ImageAnoDat() {
  std::vector<uint8_t> data;
  base::AppendLE32(data, 1);
  base::AppendLE32(data, AnnotScaleBase);
  for (int i = 0; i < 2; ++i) {
    base::AppendLE32(data, AnnotScreenPixelsPerInch);
    base::AppendLE32(data, AnnotScreenPixelsPerInch);
  }
  // The six values above take 24 bytes; the rest up to 56 is zero.
  data.resize(AnoDatImageSize, 0);
  return data;
}

std::vector<uint8_t> PointsAnoDat(const TImgImagingObject& object) {
  std::vector<uint8_t> data;
  // The maximum and the count are the same here; TakePoints uses the second.
  base::AppendLE32(data, int32_t(object.Points.size()));
  base::AppendLE32(data, int32_t(object.Points.size()));
  for (const TImgAnnotPoint& point : object.Points) {
    base::AppendLE32(data, point.X);
    base::AppendLE32(data, point.Y);
  }
  return data;
}

std::vector<uint8_t> TextBlock(const TImgImagingObject& object) {
  std::vector<uint8_t> data;
  base::AppendLE32(data, 0);
  base::AppendLE32(data, AnnotScaleBase);
  // This value lands at offset 8, where TakeText looks for the scale; at 96 pixels per inch it
  // would be 750.
  base::AppendLE32(data, 72000 / AnnotScreenPixelsPerInch);
  base::AppendLE32(data, int32_t(object.Text.size()));
  data.insert(data.end(), object.Text.begin(), object.Text.end());
  // Ends the text for TextUpToZero; the length written above leaves it out.
  data.push_back(0);
  return data;
}

}  // namespace

std::vector<uint8_t> SaveWangAnnotations(const TImgImagingAnnot& annotations) {
  // Without objects not even the header is written.
  if (annotations.Objects.empty()) return {};
  AnnotWriter writer;
  writer.Header();
  writer.NamedText(BlockDefaultNamed, "OiGroup", "0");
  writer.NamedText(BlockDefaultNamed, "OiIndex", "1");
  for (size_t i = 0; i < annotations.Objects.size(); ++i) {
    const TImgImagingObject& object = *annotations.Objects[i];
    writer.Attributes(object);
    const int32_t type = object.MarkType();
    if (type == imkImageEmbedded) {
      writer.NamedBlock(BlockMarkNamed, "OiAnoDat", ImageAnoDat());
      // A mark without pixels gets no "OiDIB" block, which the loader accepts as a mark with no
      // image.
      if (object.Image && !object.Image->IsEmpty())
        writer.NamedBlock(BlockMarkNamed, "OiDIB", BitmapToDIB(*object.Image));
    } else if (type == imkStraightLine || type == imkFreehandLine) {
      // Written even when there are no points, because the loader reports a line mark without this
      // block as unsound.
      writer.NamedBlock(BlockMarkNamed, "OiAnoDat", PointsAnoDat(object));
    } else if (type >= imkTypedText && type <= imkAttachANote) {
      writer.NamedBlock(BlockMarkNamed, "OiAnText", TextBlock(object));
    }
    // These follow the attributes block, so they belong to this mark; its index is its zero-based
    // place in the list.
    writer.NamedText(BlockMarkNamed, "OiGroup", "0");
    writer.NamedText(BlockMarkNamed, "OiIndex", std::to_string(i));
  }
  return writer.Take();
}

}  // namespace img

/*
 * Parses the skeleton of a TIFF or BigTIFF stream: the header, the chain of directories and the
 * values their entries hold or point to. ReadHeader yields the byte order, the file kind and the
 * first offset; a TTiffFile built from them loads one directory through WalkIfds or LoadIfd, and
 * the tag getters search that directory until another load replaces it. Data behind the header
 * come in through ReadAt, which checks offsets from the base against the data size. Getters answer
 * a missing or unreadable value with the caller's default, zero or an empty result.
 */
#include "imaging/codecs/tiff_structure.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "imaging/codecs/tiff_reader.h"

namespace img {

// Indexed by the type number. The zeros at 0, 14 and 15 mark numbers without a known size; callers
// treat size 0 as a value they cannot read.
int TiffTypeSize(uint32_t type) {
  static constexpr int kSizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type <= 18 ? kSizes[type] : 0;
}

bool TTiffFile::ReadHeader(TStream& stream, int64_t at, int64_t end, bool& littleEndian, bool& big,
                           uint64_t& firstIfd) {
  uint8_t header[16];
  if (end - at < 8) return false;
  stream.SetPosition(at);
  if (stream.Read(header, 8) != 8) return false;
  if (header[0] == 'I' && header[1] == 'I')
    littleEndian = true;
  else if (header[0] == 'M' && header[1] == 'M')
    littleEndian = false;
  else
    return false;
  TTiffFile probe(stream, at, end, littleEndian);
  const int version = probe.Get16(header + 2);
  if (version == 42) {
    big = false;
    firstIfd = probe.Get32(header + 4);
    return firstIfd != 0;
  }
  // BigTIFF: offset size 8, a zero word, then the eight-byte first offset.
  if (version != 43 || end - at < 16 || probe.Get16(header + 4) != 8 || probe.Get16(header + 6) != 0) return false;
  // The first read left the stream right behind its eight bytes, so this one continues the header
  // without a seek.
  if (stream.Read(header + 8, 8) != 8) return false;
  big = true;
  firstIfd = probe.Get64(header + 8);
  return firstIfd != 0;
}

bool TTiffFile::ReadHeader(TStream& stream, int64_t at, int64_t end, bool& littleEndian, uint32_t& firstIfd) {
  bool big = false;
  uint64_t first = 0;
  if (!ReadHeader(stream, at, end, littleEndian, big, first) || big) return false;
  firstIfd = uint32_t(first);
  return true;
}

uint16_t TTiffFile::Get16(const uint8_t* p) const {
  return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8);
}

uint32_t TTiffFile::Get32(const uint8_t* p) const {
  return little_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                 : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

uint64_t TTiffFile::Get64(const uint8_t* p) const {
  // The low half comes first in little-endian data and second in big-endian data; Get32 orders the
  // bytes within each half.
  const uint64_t low = Get32(little_ ? p : p + 4), high = Get32(little_ ? p + 4 : p);
  return high << 32 | low;
}

bool TTiffFile::ReadAt(int64_t offset, void* buffer, int64_t count) {
  // Comparing count with the bytes that remain, instead of adding it to offset, keeps the test
  // free of overflow.
  if (offset < 0 || count < 0 || offset > DataSize() || count > DataSize() - offset) return false;
  if (count == 0) return true;
  stream_.SetPosition(base_ + offset);
  return stream_.Read(buffer, count) == count;
}

bool TTiffFile::LoadIfd(uint64_t offset) {
  // Cleared before anything can fail, so a failed load leaves no entries of the previous directory
  // behind. Pointers obtained from Find end here too.
  entries_.clear();
  ifdCut_ = false;
  if (offset > uint64_t(INT64_MAX)) return false;
  const int countSize = big_ ? 8 : 2, entrySize = big_ ? 20 : 12;
  uint8_t countBytes[8];
  if (!ReadAt(int64_t(offset), countBytes, countSize)) return false;
  const uint64_t count = big_ ? Get64(countBytes) : Get16(countBytes);
  // Only entries that lie inside the data are kept.
  const int64_t available = std::max<int64_t>((DataSize() - int64_t(offset) - countSize) / entrySize, 0);
  // With 100 bytes of data, a classic directory at 8 that claims 10 entries has room for (100 - 8
  // - 2) / 12 = 7; those are kept and the directory is marked as cut.
  const int64_t n = count > uint64_t(available) ? available : int64_t(count);
  std::vector<uint8_t> raw(size_t(n * entrySize));
  if (!ReadAt(int64_t(offset) + countSize, raw.data(), n * entrySize)) return false;
  entries_.resize(size_t(n));
  ifdCut_ = uint64_t(n) < count;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + i * entrySize;
    TTiffEntry& e = entries_[size_t(i)];
    e.Tag = Get16(p);
    e.Type = Get16(p + 2);
    e.Count = big_ ? Get64(p + 4) : Get32(p + 4);
    std::memcpy(e.Value, p + (big_ ? 12 : 8), size_t(InlineSize()));
    const int size = TiffTypeSize(e.Type);
    // A count no file of this size can hold: the value is outside the data.
    if (size > 0 && e.Count > uint64_t(DataSize()) / uint64_t(size) + uint64_t(InlineSize())) {
      ifdCut_ = true;
      continue;
    }
    // The count test above bounds this product to the data size plus a few bytes, so it cannot
    // overflow. An unknown type gives 0 bytes and does not mark the directory as cut.
    const int64_t bytes = int64_t(size) * int64_t(e.Count);
    if (bytes > InlineSize() && (ValueOffset(e) > uint64_t(DataSize()) || int64_t(ValueOffset(e)) + bytes > DataSize()))
      ifdCut_ = true;
  }
  return true;
}

// The walk goes on after the wanted directory is loaded, so count covers the chain as far as it
// can be followed. With -1 nothing matches, because count starts at 0.
bool TTiffFile::WalkIfds(uint64_t firstIfd, int32_t wanted, int32_t& count) {
  count = 0;
  bool found = false;
  std::unordered_set<uint64_t> visited;
  uint64_t offset = firstIfd;
  const int countSize = big_ ? 8 : 2, entrySize = big_ ? 20 : 12, nextSize = big_ ? 8 : 4;
  while (offset != 0 && count < TiffMaxIfdCount) {
    if (offset < 8 || offset >= uint64_t(DataSize()) || !visited.insert(offset).second) break;
    uint8_t countBytes[8];
    if (!ReadAt(int64_t(offset), countBytes, countSize)) break;
    const uint64_t entries = big_ ? Get64(countBytes) : Get16(countBytes);
    // Bounds the entry count so that the multiplication for nextAt cannot overflow.
    if (entries > uint64_t(DataSize()) / uint64_t(entrySize)) break;
    const int64_t nextAt = int64_t(offset) + countSize + int64_t(entries) * entrySize;
    // An IFD whose entries run past the end is not counted.
    if (nextAt >= DataSize()) break;
    if (count == wanted) found = LoadIfd(offset);
    ++count;
    uint8_t next[8];
    // A directory whose link field is cut off has already been counted and, if wanted, loaded;
    // only the walk ends here.
    if (!ReadAt(nextAt, next, nextSize)) break;
    offset = big_ ? Get64(next) : Get32(next);
  }
  return found;
}

const TTiffEntry* TTiffFile::Find(uint16_t tag) const {
  for (const TTiffEntry& e : entries_)
    if (e.Tag == tag) return &e;
  return nullptr;
}

std::vector<uint8_t> TTiffFile::Data(const TTiffEntry& entry, int64_t limit) {
  const int size = TiffTypeSize(entry.Type);
  if (size == 0 || entry.Count > uint64_t(INT32_MAX)) return {};
  const int64_t bytes = int64_t(entry.Count) * size;
  if (bytes == 0 || bytes > limit) return {};
  if (bytes <= InlineSize()) return std::vector<uint8_t>(entry.Value, entry.Value + bytes);
  std::vector<uint8_t> data;
  // Checked before the allocation, so a false count cannot ask for more memory than the data take
  // up.
  if (bytes > DataSize() || ValueOffset(entry) > uint64_t(DataSize())) return {};
  data.resize(size_t(bytes));
  if (!ReadAt(int64_t(ValueOffset(entry)), data.data(), bytes)) return {};
  return data;
}

bool TTiffFile::ItemBytes(const TTiffEntry& entry, int64_t at, uint8_t* out, int size) {
  const uint64_t inlineSize = uint64_t(InlineSize());
  // Testing the count alone first keeps the product from wrapping. In a classic file two SHORTs (4
  // bytes) are read from the entry, three (6 bytes) from the offset.
  if (entry.Count <= inlineSize && entry.Count * uint64_t(TiffTypeSize(entry.Type)) <= inlineSize) {
    if (at < 0 || at + size > InlineSize()) return false;
    std::memcpy(out, entry.Value + at, size_t(size));
    return true;
  }
  const uint64_t offset = ValueOffset(entry);
  if (offset > uint64_t(DataSize())) return false;
  return ReadAt(int64_t(offset) + at, out, size);
}

namespace {
int64_t ItemOf(const TTiffFile& file, const uint8_t* p, uint16_t type) {
  switch (type) {
    case ttByte: case ttUndefined: return p[0];
    case ttSByte: return int8_t(p[0]);
    case ttShort: return file.Get16(p);
    case ttSShort: return int16_t(file.Get16(p));
    case ttLong: return file.Get32(p);
    case ttSLong: return int32_t(file.Get32(p));
    // Larger unsigned values are capped at INT64_MAX, since a plain cast would make them negative.
    case ttLong8: case ttIfd8: return int64_t(std::min<uint64_t>(file.Get64(p), uint64_t(INT64_MAX)));
    case ttSLong8: return int64_t(file.Get64(p));
    default: return 0;
  }
}

bool IsIntegerType(uint16_t type) {
  return type == ttByte || type == ttShort || type == ttLong || type == ttSByte || type == ttSShort ||
         type == ttSLong || type == ttUndefined || type == ttLong8 || type == ttSLong8 || type == ttIfd8;
}
}  // namespace

int64_t TTiffFile::Integer(uint16_t tag, int64_t absent) { return IntegerItem(tag, 0, absent); }

int64_t TTiffFile::IntegerItem(uint16_t tag, uint32_t n, int64_t absent) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || n >= e->Count) return absent;
  const int size = TiffTypeSize(e->Type);
  uint8_t item[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!ItemBytes(*e, int64_t(n) * size, item, size)) return absent;
  return ItemOf(*this, item, e->Type);
}

// All or nothing: a failed read or one negative item gives an empty result, so a caller does not
// get part of an array.
std::vector<uint64_t> TTiffFile::IntegerArray64(uint16_t tag, uint32_t limit) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || e->Count > limit) return {};
  const std::vector<uint8_t> data = Data(*e);
  const int size = TiffTypeSize(e->Type);
  if (data.size() != size_t(e->Count) * size_t(size)) return {};
  std::vector<uint64_t> items(size_t(e->Count));
  for (size_t i = 0; i < items.size(); ++i) {
    const int64_t item = ItemOf(*this, data.data() + i * size_t(size), e->Type);
    if (item < 0) return {};
    items[i] = uint64_t(item);
  }
  return items;
}

std::vector<uint32_t> TTiffFile::IntegerArray(uint16_t tag, uint32_t limit) {
  const std::vector<uint64_t> wide = IntegerArray64(tag, limit);
  std::vector<uint32_t> items(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] > UINT32_MAX) return {};
    items[i] = uint32_t(wide[i]);
  }
  return items;
}

double TTiffFile::Rational(uint16_t tag, uint32_t n) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || n >= e->Count) return 0;
  // Integer tags are accepted too: a SHORT 72 comes back as 72.0, while types that are neither
  // rational nor integer give 0.
  if (e->Type != ttRational && e->Type != ttSRational) {
    const int64_t v = IntegerItem(tag, n, 0);
    return double(v);
  }
  uint8_t item[8];
  if (!ItemBytes(*e, int64_t(n) * 8, item, 8)) return 0;
  const uint32_t num = Get32(item), den = Get32(item + 4);
  if (e->Type == ttSRational) return double(int32_t(num)) / (den == 0 ? 1.0 : double(int32_t(den)));
  return double(num) / (den == 0 ? 1.0 : double(den));
}

std::string TTiffFile::Ascii(uint16_t tag, const std::string& absent) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || e->Count == 0 || e->Count > 0xFFFFF) return absent;
  if (e->Type != ttAscii && e->Type != ttByte && e->Type != ttUndefined) return absent;
  const std::vector<uint8_t> data = Data(*e);
  if (data.empty()) return absent;
  std::string text(data.begin(), data.end());
  // Text that starts with a zero byte gives an empty string, not the absent value.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// The type is not checked: up to four bytes are taken from the value field as stored.
std::string TTiffFile::InlineBytes(uint16_t tag, const std::string& absent) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || e->Count == 0 || e->Count > 4) return absent;
  return std::string(reinterpret_cast<const char*>(e->Value), size_t(e->Count));
}

}  // namespace img

#include "imaging/codecs/tiff_structure.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "imaging/codecs/tiff_reader.h"

namespace img {

int TiffTypeSize(uint32_t type) {
  static constexpr int kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type <= 12 ? kSizes[type] : 0;
}

bool TTiffFile::ReadHeader(TStream& stream, int64_t at, int64_t end, bool& littleEndian, uint32_t& firstIfd) {
  uint8_t header[8];
  if (end - at < 8) return false;
  stream.SetPosition(at);
  if (stream.Read(header, 8) != 8) return false;
  if (header[0] == 'I' && header[1] == 'I')
    littleEndian = true;
  else if (header[0] == 'M' && header[1] == 'M')
    littleEndian = false;
  else
    return false;
  // Any other version (BigTIFF's 43 among them) is not this layout.
  const int version = littleEndian ? header[2] | header[3] << 8 : header[3] | header[2] << 8;
  if (version != 42) return false;
  firstIfd = littleEndian ? uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 |
                                uint32_t(header[7]) << 24
                          : uint32_t(header[7]) | uint32_t(header[6]) << 8 | uint32_t(header[5]) << 16 |
                                uint32_t(header[4]) << 24;
  return firstIfd != 0;
}

uint16_t TTiffFile::Get16(const uint8_t* p) const {
  return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8);
}

uint32_t TTiffFile::Get32(const uint8_t* p) const {
  return little_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                 : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

bool TTiffFile::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (offset < 0 || count < 0 || offset > DataSize() || count > DataSize() - offset) return false;
  if (count == 0) return true;
  stream_.SetPosition(base_ + offset);
  return stream_.Read(buffer, count) == count;
}

bool TTiffFile::LoadIfd(uint32_t offset) {
  entries_.clear();
  ifdCut_ = false;
  uint8_t countBytes[2];
  if (!ReadAt(offset, countBytes, 2)) return false;
  const int64_t count = Get16(countBytes);
  // Only entries that lie inside the data are kept.
  const int64_t available = std::max<int64_t>((DataSize() - offset - 2) / 12, 0);
  const int64_t n = std::min(count, available);
  std::vector<uint8_t> raw(size_t(n * 12));
  if (!ReadAt(int64_t(offset) + 2, raw.data(), n * 12)) return false;
  entries_.resize(size_t(n));
  ifdCut_ = n < count;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + i * 12;
    TTiffEntry& e = entries_[size_t(i)];
    e.Tag = Get16(p);
    e.Type = Get16(p + 2);
    e.Count = Get32(p + 4);
    std::memcpy(e.Value, p + 8, 4);
    const int64_t size = int64_t(TiffTypeSize(e.Type)) * e.Count;
    if (size > 4 && int64_t(Get32(e.Value)) + size > DataSize()) ifdCut_ = true;
  }
  return true;
}

bool TTiffFile::WalkIfds(uint32_t firstIfd, int32_t wanted, int32_t& count) {
  count = 0;
  bool found = false;
  std::unordered_set<uint32_t> visited;
  uint32_t offset = firstIfd;
  while (offset != 0 && count < TiffMaxIfdCount) {
    if (offset < 8 || int64_t(offset) >= DataSize() || !visited.insert(offset).second) break;
    uint8_t countBytes[2];
    if (!ReadAt(offset, countBytes, 2)) break;
    const int64_t entries = Get16(countBytes);
    const int64_t nextAt = int64_t(offset) + 2 + entries * 12;
    // An IFD whose entries run past the end is not counted.
    if (nextAt >= DataSize()) break;
    if (count == wanted) found = LoadIfd(offset);
    ++count;
    uint8_t next[4];
    if (!ReadAt(nextAt, next, 4)) break;
    offset = Get32(next);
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
  const int64_t bytes = int64_t(entry.Count) * size;
  if (size == 0 || bytes == 0 || bytes > limit) return {};
  if (bytes <= 4) return std::vector<uint8_t>(entry.Value, entry.Value + bytes);
  std::vector<uint8_t> data;
  if (bytes > DataSize()) return {};
  data.resize(size_t(bytes));
  if (!ReadAt(ValueOffset(entry), data.data(), bytes)) return {};
  return data;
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
    default: return 0;
  }
}

bool IsIntegerType(uint16_t type) {
  return type == ttByte || type == ttShort || type == ttLong || type == ttSByte || type == ttSShort ||
         type == ttSLong || type == ttUndefined;
}
}  // namespace

int64_t TTiffFile::Integer(uint16_t tag, int64_t absent) { return IntegerItem(tag, 0, absent); }

int64_t TTiffFile::IntegerItem(uint16_t tag, uint32_t n, int64_t absent) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || n >= e->Count) return absent;
  const int size = TiffTypeSize(e->Type);
  const int64_t at = int64_t(n) * size;
  if (int64_t(e->Count) * size <= 4) return ItemOf(*this, e->Value + at, e->Type);
  uint8_t item[4] = {0, 0, 0, 0};
  if (!ReadAt(int64_t(ValueOffset(*e)) + at, item, size)) return absent;
  return ItemOf(*this, item, e->Type);
}

std::vector<uint32_t> TTiffFile::IntegerArray(uint16_t tag, uint32_t limit) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || !IsIntegerType(e->Type) || e->Count > limit) return {};
  const std::vector<uint8_t> data = Data(*e);
  const int size = TiffTypeSize(e->Type);
  if (data.size() != size_t(e->Count) * size_t(size)) return {};
  std::vector<uint32_t> items(e->Count);
  for (uint32_t i = 0; i < e->Count; ++i) items[i] = uint32_t(ItemOf(*this, data.data() + size_t(i) * size, e->Type));
  return items;
}

double TTiffFile::Rational(uint16_t tag, uint32_t n) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || n >= e->Count) return 0;
  if (e->Type != ttRational && e->Type != ttSRational) {
    const int64_t v = IntegerItem(tag, n, 0);
    return double(v);
  }
  uint8_t item[8];
  if (!ReadAt(int64_t(ValueOffset(*e)) + int64_t(n) * 8, item, 8)) return 0;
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
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::string TTiffFile::InlineBytes(uint16_t tag, const std::string& absent) {
  const TTiffEntry* e = Find(tag);
  if (e == nullptr || e->Count == 0 || e->Count > 4) return absent;
  return std::string(reinterpret_cast<const char*>(e->Value), e->Count);
}

}  // namespace img

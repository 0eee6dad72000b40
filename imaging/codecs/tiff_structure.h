// The TIFF file structure shared by the reader and the writer: type sizes,
// a loaded IFD with checked access to its values, and the walk of an IFD
// chain. Everything taken from the file is checked against the data limit
// before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/io/streams.h"

namespace img {

enum TTiffType : uint16_t {
  ttByte = 1, ttAscii = 2, ttShort = 3, ttLong = 4, ttRational = 5, ttSByte = 6,
  ttUndefined = 7, ttSShort = 8, ttSLong = 9, ttSRational = 10, ttFloat = 11, ttDouble = 12,
  ttLong8 = 16, ttSLong8 = 17, ttIfd8 = 18,  // BigTIFF's eight-byte integers
};

// Bytes of one item of a type (1 to 12, and BigTIFF's 16 to 18); 0 for
// other types.
int TiffTypeSize(uint32_t type);

struct TTiffEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint64_t Count = 0;
  // The value field as in the file: four bytes, eight in a BigTIFF.
  uint8_t Value[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// A TIFF structure in a stream: byte order, base position, the end of its
// data, and the loaded entries of one IFD. A BigTIFF (version 43) has
// eight-byte offsets and counts, 20-byte entries and eight-byte value
// fields; everything else is the same.
class TTiffFile {
 public:
  TTiffFile(TStream& stream, int64_t base, int64_t end, bool littleEndian, bool big = false)
      : stream_(stream), base_(base), end_(end), little_(littleEndian), big_(big) {}

  // Reads a classic "II"/"MM" header (version 42) at `at`; false for
  // anything else.
  static bool ReadHeader(TStream& stream, int64_t at, int64_t end, bool& littleEndian, uint32_t& firstIfd);
  // The same, also taking a BigTIFF header (version 43, offset size 8).
  static bool ReadHeader(TStream& stream, int64_t at, int64_t end, bool& littleEndian, bool& big,
                         uint64_t& firstIfd);

  TStream& Stream() { return stream_; }
  int64_t Base() const { return base_; }
  int64_t End() const { return end_; }
  bool LittleEndian() const { return little_; }
  bool Big() const { return big_; }
  // Bytes of an entry's value field: values up to this size are held in it.
  int InlineSize() const { return big_ ? 8 : 4; }
  // Bytes of the file from the base.
  int64_t DataSize() const { return end_ - base_; }

  uint16_t Get16(const uint8_t* p) const;
  uint32_t Get32(const uint8_t* p) const;
  uint64_t Get64(const uint8_t* p) const;

  // Reads `count` bytes at base + offset; false when they are not all inside.
  bool ReadAt(int64_t offset, void* buffer, int64_t count);

  // Walks the chain from `firstIfd`: loads the entries of IFD `wanted` (none
  // for -1) and counts the IFDs. True when the wanted IFD was loaded.
  bool WalkIfds(uint64_t firstIfd, int32_t wanted, int32_t& count);
  // Loads the IFD at `offset` (relative to the base); false when unreadable.
  bool LoadIfd(uint64_t offset);

  const std::vector<TTiffEntry>& Entries() const { return entries_; }
  const TTiffEntry* Find(uint16_t tag) const;
  // Whether the loaded directory lost entries or values to the end of the
  // data (a cut file).
  bool IfdCut() const { return ifdCut_; }

  // The value's bytes (count x type size), inline or at the offset; empty
  // when the tag is missing or its data lie outside. `limit` caps the bytes.
  std::vector<uint8_t> Data(const TTiffEntry& entry, int64_t limit = INT32_MAX);
  // Offset of a value stored outside the entry.
  uint64_t ValueOffset(const TTiffEntry& entry) const { return big_ ? Get64(entry.Value) : Get32(entry.Value); }

  // First item of an integer tag (BYTE, SHORT, LONG and signed forms).
  int64_t Integer(uint16_t tag, int64_t absent);
  // Item n of an integer tag; `absent` when missing.
  int64_t IntegerItem(uint16_t tag, uint32_t n, int64_t absent);
  // All items of an integer tag (at most `limit` items; empty when more,
  // or when an item does not fit in 32 bits).
  std::vector<uint32_t> IntegerArray(uint16_t tag, uint32_t limit);
  // The same with 64-bit items (BigTIFF's strip and tile offsets); empty
  // when an item is negative.
  std::vector<uint64_t> IntegerArray64(uint16_t tag, uint32_t limit);
  // RATIONAL / SRATIONAL item n as a double (zero denominator read as 1);
  // 0 when missing or beyond the count.
  double Rational(uint16_t tag, uint32_t n = 0);
  // ASCII text up to its first zero byte; `absent` when missing.
  std::string Ascii(uint16_t tag, const std::string& absent = "");
  // The first count bytes of the value field (counts 1 to 4); `absent` else.
  std::string InlineBytes(uint16_t tag, const std::string& absent = "");

 private:
  // Bytes [at, at + size) of an entry's value, inline or at its offset;
  // false when they lie outside the data.
  bool ItemBytes(const TTiffEntry& entry, int64_t at, uint8_t* out, int size);

  TStream& stream_;
  int64_t base_;
  int64_t end_;
  bool little_;
  bool big_;
  std::vector<TTiffEntry> entries_;
  bool ifdCut_ = false;
};

}  // namespace img

#include "imaging/codecs/ccitt_coder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace img {

namespace {

// --- code tables (T.4 modified Huffman) ---------------------------------------------

struct TRunCode {
  int run;
  const char* bits;
};

constexpr TRunCode kWhiteCodes[] = {
    {0, "00110101"},   {1, "000111"},     {2, "0111"},       {3, "1000"},       {4, "1011"},
    {5, "1100"},       {6, "1110"},       {7, "1111"},       {8, "10011"},      {9, "10100"},
    {10, "00111"},     {11, "01000"},     {12, "001000"},    {13, "000011"},    {14, "110100"},
    {15, "110101"},    {16, "101010"},    {17, "101011"},    {18, "0100111"},   {19, "0001100"},
    {20, "0001000"},   {21, "0010111"},   {22, "0000011"},   {23, "0000100"},   {24, "0101000"},
    {25, "0101011"},   {26, "0010011"},   {27, "0100100"},   {28, "0011000"},   {29, "00000010"},
    {30, "00000011"},  {31, "00011010"},  {32, "00011011"},  {33, "00010010"},  {34, "00010011"},
    {35, "00010100"},  {36, "00010101"},  {37, "00010110"},  {38, "00010111"},  {39, "00101000"},
    {40, "00101001"},  {41, "00101010"},  {42, "00101011"},  {43, "00101100"},  {44, "00101101"},
    {45, "00000100"},  {46, "00000101"},  {47, "00001010"},  {48, "00001011"},  {49, "01010010"},
    {50, "01010011"},  {51, "01010100"},  {52, "01010101"},  {53, "00100100"},  {54, "00100101"},
    {55, "01011000"},  {56, "01011001"},  {57, "01011010"},  {58, "01011011"},  {59, "01001010"},
    {60, "01001011"},  {61, "00110010"},  {62, "00110011"},  {63, "00110100"},  {64, "11011"},
    {128, "10010"},    {192, "010111"},   {256, "0110111"},  {320, "00110110"}, {384, "00110111"},
    {448, "01100100"}, {512, "01100101"}, {576, "01101000"}, {640, "01100111"}, {704, "011001100"},
    {768, "011001101"}, {832, "011010010"}, {896, "011010011"}, {960, "011010100"}, {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"}, {1728, "010011011"},
};

constexpr TRunCode kBlackCodes[] = {
    {0, "0000110111"},    {1, "010"},           {2, "11"},            {3, "10"},
    {4, "011"},           {5, "0011"},          {6, "0010"},          {7, "00011"},
    {8, "000101"},        {9, "000100"},        {10, "0000100"},      {11, "0000101"},
    {12, "0000111"},      {13, "00000100"},     {14, "00000111"},     {15, "000011000"},
    {16, "0000010111"},   {17, "0000011000"},   {18, "0000001000"},   {19, "00001100111"},
    {20, "00001101000"},  {21, "00001101100"},  {22, "00000110111"},  {23, "00000101000"},
    {24, "00000010111"},  {25, "00000011000"},  {26, "000011001010"}, {27, "000011001011"},
    {28, "000011001100"}, {29, "000011001101"}, {30, "000001101000"}, {31, "000001101001"},
    {32, "000001101010"}, {33, "000001101011"}, {34, "000011010010"}, {35, "000011010011"},
    {36, "000011010100"}, {37, "000011010101"}, {38, "000011010110"}, {39, "000011010111"},
    {40, "000001101100"}, {41, "000001101101"}, {42, "000011011010"}, {43, "000011011011"},
    {44, "000001010100"}, {45, "000001010101"}, {46, "000001010110"}, {47, "000001010111"},
    {48, "000001100100"}, {49, "000001100101"}, {50, "000001010010"}, {51, "000001010011"},
    {52, "000000100100"}, {53, "000000110111"}, {54, "000000111000"}, {55, "000000100111"},
    {56, "000000101000"}, {57, "000001011000"}, {58, "000001011001"}, {59, "000000101011"},
    {60, "000000101100"}, {61, "000001011010"}, {62, "000001100110"}, {63, "000001100111"},
    {64, "0000001111"},   {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Make-up codes of 1792 to 2560, the same for both colours.
constexpr TRunCode kExtendedCodes[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// Codes made only of fill before a 1 that carry no run: consumed, nothing painted.
constexpr const char* kFillCodes[] = {"000000001", "0000000001", "00000000001"};

enum TCodeKind : uint8_t { ckNone = 0, ckTerminating, ckMakeUp, ckFill, ckEol, ckEnd };

struct TCode {
  int16_t run = 0;
  uint8_t length = 0;
  uint8_t kind = ckNone;
};

constexpr int kLookupBits = 13;

struct TCodeBook {
  // Codes of up to 13 bits by the next 13 input bits, per colour.
  std::array<std::vector<TCode>, 2> lookup;
  // Encoding: code bits and length by run, per colour (0..63 terminating,
  // then make-up by run / 64 at 64 + run / 64 - 1).
  struct TEmit {
    uint32_t bits = 0;
    int length = 0;
  };
  std::array<std::array<TEmit, 64 + 40>, 2> emit{};

  TCodeBook() {
    for (int colour = 0; colour < 2; ++colour) {
      lookup[colour].assign(size_t(1) << kLookupBits, TCode{});
      const auto add = [&](int run, const char* bits, uint8_t kind) {
        const int length = int(std::strlen(bits));
        uint32_t code = 0;
        for (int i = 0; i < length; ++i) code = (code << 1) | uint32_t(bits[i] == '1');
        const int free = kLookupBits - length;
        for (uint32_t tail = 0; tail < (1u << free); ++tail)
          lookup[colour][(code << free) | tail] = TCode{int16_t(run), uint8_t(length), kind};
        if (kind == ckTerminating) emit[colour][run] = {code, length};
        if (kind == ckMakeUp) emit[colour][63 + run / 64] = {code, length};
      };
      const auto addTable = [&](const TRunCode* table, size_t n) {
        for (size_t i = 0; i < n; ++i) add(table[i].run, table[i].bits, table[i].run < 64 ? ckTerminating : ckMakeUp);
      };
      if (colour == 0)
        addTable(kWhiteCodes, std::size(kWhiteCodes));
      else
        addTable(kBlackCodes, std::size(kBlackCodes));
      addTable(kExtendedCodes, std::size(kExtendedCodes));
      for (const char* fill : kFillCodes) add(-1, fill, ckFill);
    }
  }
};

const TCodeBook& CodeBook() {
  static const TCodeBook book;
  return book;
}

const std::array<uint8_t, 256>& ReversedBytes() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
      uint8_t v = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) v |= uint8_t(0x80 >> b);
      t[size_t(i)] = v;
    }
    return t;
  }();
  return table;
}

// A word loaded from memory as the bytes' big-endian value: the first byte's
// bits highest, as the codes and the rows are read.
inline uint64_t FromBigEndian(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return __builtin_bswap64(word);
#else
  return word;
#endif
}

// --- input bits ----------------------------------------------------------------------

class TBitReader {
 public:
  explicit TBitReader(const TCcittInput& input)
      : data_(input.Data), length_(input.Data ? std::max<int64_t>(input.Length, 0) : 0),
        bitLength_(length_ * 8), reversed_(input.FillOrder == 2) {}

  int64_t BitLength() const { return bitLength_; }

  // The 32 bits from `position`, first bit highest; bits past the end are 0.
  uint32_t Window(int64_t position) const {
    const int64_t byte = position >> 3;
    if (!reversed_ && byte >= 0 && byte + 8 <= length_) {
      uint64_t word;
      std::memcpy(&word, data_ + byte, 8);
      return uint32_t((FromBigEndian(word) << (position & 7)) >> 32);
    }
    uint64_t w = 0;
    for (int i = 0; i < 5; ++i) w = (w << 8) | ByteAt(byte + i);
    return uint32_t(w >> (8 - (position & 7)));
  }

  int Bit(int64_t position) const { return int(Window(position) >> 31); }

 private:
  uint8_t ByteAt(int64_t i) const {
    if (i < 0 || i >= length_) return 0;
    return reversed_ ? ReversedBytes()[data_[i]] : data_[i];
  }

  const uint8_t* data_;
  int64_t length_;
  int64_t bitLength_;
  bool reversed_;
};

// An EOL: at least 11 zero bits and a 1; its length, or 0.
int EolLength(uint32_t window) {
  if ((window >> 21) != 0 || window == 0) return 0;
  const int zeros = __builtin_clz(window);
  return zeros >= 11 ? zeros + 1 : 0;
}

TCode LookupCode(const TBitReader& bits, const TCodeBook& book, int64_t position, bool black) {
  if (position >= bits.BitLength()) return TCode{0, 0, ckEnd};
  const uint32_t window = bits.Window(position);
  const TCode& code = book.lookup[black ? 1 : 0][window >> (32 - kLookupBits)];
  if (code.kind != ckNone) {
    if (position + code.length > bits.BitLength()) return TCode{0, 0, ckEnd};
    return code;
  }
  const int eol = EolLength(window);
  if (eol > 0 && position + eol <= bits.BitLength()) return TCode{-3, uint8_t(eol), ckEol};
  return TCode{};
}

// --- rows ------------------------------------------------------------------------------

// First position >= start whose pixel has the bit value `one`, or width.
// The row is searched a byte, then eight bytes at a time, the bits sought
// turned to ones; nothing past the row's last byte is read.
int FindBit(const uint8_t* row, int start, int width, bool one) {
  const int p = std::max(start, 0);
  if (p >= width) return width;
  const int rowBytes = (width + 7) / 8;
  const uint8_t flip = one ? 0x00 : 0xFF;
  int byte = p >> 3;
  uint32_t bits = uint8_t((row[byte] ^ flip) & (0xFF >> (p & 7)));
  while (bits == 0) {
    ++byte;
    if (byte + 8 <= rowBytes) {
      uint64_t word;
      std::memcpy(&word, row + byte, 8);
      word = FromBigEndian(word) ^ (one ? 0 : ~uint64_t(0));
      if (word == 0) {
        byte += 7;
        continue;
      }
      return std::min(width, byte * 8 + __builtin_clzll(word));
    }
    if (byte >= rowBytes) return width;
    bits = uint8_t(row[byte] ^ flip);
  }
  return std::min(width, byte * 8 + __builtin_clz(bits << 24));
}

// Sets bits [from, to) to `one`: masks on the end bytes, whole bytes between.
void SetBits(uint8_t* row, int from, int to, bool one) {
  if (from >= to) return;
  const int first = from >> 3, last = (to - 1) >> 3;
  const uint8_t head = uint8_t(0xFF >> (from & 7));
  const uint8_t tail = uint8_t(0xFF << (7 - ((to - 1) & 7)));
  const auto apply = [&](int i, uint8_t mask) { row[i] = one ? uint8_t(row[i] | mask) : uint8_t(row[i] & ~mask); };
  if (first == last) {
    apply(first, uint8_t(head & tail));
    return;
  }
  apply(first, head);
  if (last > first + 1) std::memset(row + first + 1, one ? 0xFF : 0x00, size_t(last - first - 1));
  apply(last, tail);
}

// Rows of either convention: `whiteIsOne` for decoded rows (the encoder's
// rows have it false; the decoder walks lists of changes instead).
struct TRowColours {
  bool whiteIsOne;
  bool BlackBit() const { return !whiteIsOne; }
  bool IsBlack(const uint8_t* row, int p) const { return p >= 0 && RowBit(row, p) == BlackBit(); }
  int Find(const uint8_t* row, int start, int width, bool black) const {
    return FindBit(row, start, width, black ? BlackBit() : !BlackBit());
  }
};

// b1: the first changing element after a0 on the reference row whose colour
// is the opposite of the current one (pixel -1 counting as white).
int FindB1(const uint8_t* reference, int a0, bool black, int width, TRowColours colours) {
  const int start = a0 < 0 ? 0 : a0 + 1;
  if (start >= width) return width;
  const bool previousBlack = start == 0 ? false : colours.IsBlack(reference, start - 1);
  int p = start;
  if (previousBlack != black) p = colours.Find(reference, p, width, black);
  return colours.Find(reference, p, width, !black);
}

int FindB2(const uint8_t* reference, int b1, bool black, int width, TRowColours colours) {
  return b1 >= width ? width : colours.Find(reference, b1, width, black);
}

constexpr TRowColours kToEncode{false};

void PaintBlack(uint8_t* row, int64_t from, int64_t to, int width) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, width);
  if (from < to) SetBits(row, int(from), int(to), false);
}

int RowBytes(int width) { return (std::max(width, 0) + 7) / 8; }

// A run of one colour: make-up codes closed by a terminating code; -1 when
// anything else comes first.
int ReadRun(const TBitReader& bits, const TCodeBook& book, int64_t& position, bool black) {
  int64_t total = 0;
  for (;;) {
    const TCode code = LookupCode(bits, book, position, black);
    if (code.kind != ckTerminating && code.kind != ckMakeUp) return -1;
    position += code.length;
    total += code.run;
    if (code.kind == ckTerminating) return int(std::min<int64_t>(total, 1 << 30));
  }
}

// --- two-dimensional modes ------------------------------------------------------------

enum TMode : uint8_t { mdNone, mdPass, mdHorizontal, mdVertical, mdExtension2D, mdExtension1D, mdEol, mdEnd };

struct TModeCode {
  TMode mode = mdNone;
  int length = 0;
  int offset = 0;  // vertical: a1 - b1
};

// The modes whose codes fit in 7 bits, by the next 7 input bits; the rest
// (extensions, EOL, no code) begin with six zeros and take the slow road.
struct TModeTable {
  std::array<TModeCode, 128> byPrefix{};
  TModeTable() {
    const auto add = [&](uint32_t code, int length, TMode mode, int offset) {
      const int free = 7 - length;
      for (uint32_t tail = 0; tail < (1u << free); ++tail) byPrefix[(code << free) | tail] = {mode, length, offset};
    };
    add(0x1, 1, mdVertical, 0);
    add(0x3, 3, mdVertical, 1);
    add(0x2, 3, mdVertical, -1);
    add(0x1, 3, mdHorizontal, 0);
    add(0x1, 4, mdPass, 0);
    add(0x3, 6, mdVertical, 2);
    add(0x2, 6, mdVertical, -2);
    add(0x3, 7, mdVertical, 3);
    add(0x2, 7, mdVertical, -3);
  }
};

const TModeTable& ModeTable() {
  static const TModeTable table;
  return table;
}

TModeCode LookupMode(const TBitReader& bits, const TModeTable& table, int64_t position) {
  if (position >= bits.BitLength()) return {mdEnd, 0, 0};
  const uint32_t w = bits.Window(position);
  TModeCode m = table.byPrefix[w >> 25];
  if (m.mode == mdNone) {
    if ((w >> 22) == 0xF) m = {mdExtension2D, 10, 0};
    else if ((w >> 20) == 0xF) m = {mdExtension1D, 12, 0};
    else if (const int eol = EolLength(w); eol > 0) m = {mdEol, eol, 0};
  }
  if (m.mode != mdNone && position + m.length > bits.BitLength()) return {mdEnd, 0, 0};
  return m;
}

// A row as its changing elements: the positions where the colour flips,
// alternately to black and back to white, never decreasing; a black run
// that reaches the row's end closes at the width. Followed by kPadding
// copies of the width, so that b1 and b2 are read past the last change
// without a bounds check.
constexpr int kPadding = 4;

class TChanges {
 public:
  // Room for a row's changes, up to a bound: the width comes from the file,
  // and a list only grows as far as a row really changes colour.
  void Reserve(int width) { positions_.reserve(size_t(std::clamp(width, 0, 1 << 14)) + 2 + kPadding); }
  void Clear() { positions_.clear(); }
  // Black over [from, to): runs come in order, each at or after the last.
  // A run of no pixels, black or white, is kept as two changes at one
  // place: coders write them, and the next row's b1 and b2 count them.
  // With `adjoin` a run that starts where the last ended extends it
  // (pixels coded one by one).
  void AddBlack(int64_t from, int64_t to, int width, bool adjoin = false) {
    from = std::clamp<int64_t>(from, 0, width);
    to = std::min<int64_t>(to, width);
    if (from > to) return;
    if (adjoin && !positions_.empty() && positions_.back() == from) {
      positions_.back() = int(to);
    } else {
      positions_.push_back(int(from));
      positions_.push_back(int(to));
    }
  }
  void Pad(int width) { positions_.insert(positions_.end(), kPadding, width); }
  const int* Data() const { return positions_.data(); }
  size_t Size() const { return positions_.size(); }

  // Bits of a decoded row (1 white): whole bytes set, the black runs cleared.
  void Render(uint8_t* row, int width, size_t count) const {
    std::memset(row, 0xFF, size_t(RowBytes(width)));
    for (size_t i = 0; i + 1 < count; i += 2) SetBits(row, positions_[i], positions_[i + 1], false);
  }

  // The changes of a row of bits (decoded convention), padded.
  void FromBits(const uint8_t* row, int width) {
    Clear();
    int p = 0;
    while (p < width) {
      const int from = FindBit(row, p, width, false);
      if (from >= width) break;
      const int to = FindBit(row, from, width, true);
      positions_.push_back(from);
      positions_.push_back(to);
      p = to;
    }
    Pad(width);
  }

 private:
  std::vector<int> positions_;
};

// Uncompressed mode: "0..01" of n bits is n - 1 white pixels and a black one,
// 000001 five white pixels; "0000001T" to "00000000001T" leave the mode after
// 0 to 4 white pixels with T the colour that follows.
void ReadUncompressed(const TBitReader& bits, int64_t& position, TChanges& row, int width, int64_t& a0,
                      bool& black) {
  if (a0 < 0) a0 = 0;
  while (a0 < width && position < bits.BitLength()) {
    const uint32_t w = bits.Window(position);
    const int zeros = w == 0 ? 32 : __builtin_clz(w);
    if (zeros <= 4) {
      a0 += zeros;
      row.AddBlack(a0, a0 + 1, width, true);
      a0 += 1;
      position += zeros + 1;
    } else if (zeros == 5) {
      a0 += 5;
      position += 6;
    } else if (zeros <= 10) {
      a0 += zeros - 6;
      position += zeros + 1;
      if (position < bits.BitLength()) black = bits.Bit(position) == 1;
      position += 1;
      return;
    } else {
      return;  // not a code of this mode: leave it to the caller
    }
  }
}

enum class TRowEnd { changes, bits };

// One two-dimensional row from `position` against the reference row's
// changes, into `row`'s changes; a row that turns out one-dimensional (G3,
// after its EOL and tag) is decoded into `bits` instead. Every position is
// clipped to the row, and a0 never moves back, so the reference is walked
// once from its start.
TRowEnd DecodeChanges2D(const TBitReader& bits, const TCcittInput& input, bool eolHandling, int64_t& position,
                        const int* reference, TChanges& row, uint8_t* rowBits, int width) {
  const TModeTable& modes = ModeTable();
  const auto& book = CodeBook();
  row.Clear();
  int64_t a0 = -1;
  bool black = false;
  bool first = true;
  // Where the black run under way began: it is added when it ends, so that
  // a pass over it does not split it.
  int64_t blackFrom = 0;
  const auto endBlack = [&](int64_t to) {
    if (black) row.AddBlack(blackFrom, to, width);
  };
  size_t next = 0;  // the first reference change at or after a0 + 1
  // b1: the first reference change after a0 to the colour opposite to the
  // current one (changes to black at even indices); b2 the change after it.
  const auto findB1 = [&](int64_t from) {
    const int start = from < 0 ? 0 : int(from) + 1;
    while (reference[next] < start) ++next;
    return next + ((next & 1) != size_t(black));
  };
  while (a0 < width) {
    const TModeCode m = LookupMode(bits, modes, position);
    if (m.mode == mdEnd) {
      endBlack(width);
      input.MarkDamaged();
      return TRowEnd::changes;
    }
    if (m.mode == mdNone) {
      input.MarkDamaged();
      ++position;
      continue;
    }
    if (m.mode == mdEol) {
      if (eolHandling && first) {
        position += m.length;
        if (position >= bits.BitLength()) break;
        const int tag = bits.Bit(position++);
        if (tag == 1) {
          position = CcittDecodeRow1D(rowBits, input, position, width);
          return TRowEnd::bits;
        }
        continue;
      }
      // The next row starts at this EOL.
      endBlack(width);
      input.MarkDamaged();
      return TRowEnd::changes;
    }
    position += m.length;
    first = false;
    const int at = int(std::max<int64_t>(a0, 0));
    switch (m.mode) {
      case mdPass: {
        const size_t b1 = findB1(a0);
        a0 = std::max(reference[b1 + 1], at);
        break;
      }
      case mdHorizontal: {
        const int run1 = ReadRun(bits, book, position, black);
        const int run2 = run1 < 0 ? -1 : ReadRun(bits, book, position, !black);
        if (run1 < 0 || run2 < 0) {
          input.MarkDamaged();
          break;
        }
        if (int64_t(at) + run1 + run2 > width) input.MarkDamaged();
        const int64_t a1 = std::min<int64_t>(at + int64_t(run1), width);
        const int64_t a2 = std::min<int64_t>(a1 + run2, width);
        if (black) {
          endBlack(a1);
          blackFrom = a2;
        } else {
          row.AddBlack(a1, a2, width);
        }
        a0 = a2;
        break;
      }
      case mdVertical: {
        const int b1 = reference[findB1(a0)];
        if (b1 + m.offset < at || b1 + m.offset > width) input.MarkDamaged();
        const int a1 = std::clamp(b1 + m.offset, at, width);
        endBlack(a1);
        blackFrom = a1;
        a0 = a1;
        black = !black;
        break;
      }
      case mdExtension2D:
      case mdExtension1D:
        // Pixels coded one by one join the runs they touch.
        if (black) row.AddBlack(blackFrom, std::max<int64_t>(a0, 0), width, true);
        ReadUncompressed(bits, position, row, width, a0, black);
        blackFrom = std::max<int64_t>(a0, 0);
        break;
      default:
        break;
    }
  }
  endBlack(width);
  return TRowEnd::changes;
}

}  // namespace

std::vector<std::pair<uint32_t, int>> CcittRunCodes(int run, bool black) {
  const auto& emit = CodeBook().emit[black ? 1 : 0];
  std::vector<std::pair<uint32_t, int>> codes;
  while (run >= 64) {
    const int makeUp = std::min(run / 64, 40);
    codes.emplace_back(emit[size_t(63 + makeUp)].bits, emit[size_t(63 + makeUp)].length);
    run -= makeUp * 64;
  }
  codes.emplace_back(emit[size_t(run)].bits, emit[size_t(run)].length);
  return codes;
}

int64_t CcittDecodeRow1D(uint8_t* row, const TCcittInput& input, int64_t startBit, int width) {
  std::memset(row, 0xFF, size_t(RowBytes(width)));
  const TBitReader bits(input);
  const auto& book = CodeBook();
  int64_t position = std::max<int64_t>(startBit, 0);
  int64_t a0 = 0;
  bool black = false;
  bool coded = false;
  bool afterMakeUp = false;
  while (a0 < width || afterMakeUp) {
    const TCode code = LookupCode(bits, book, position, black);
    if (code.kind == ckEnd) {
      if (black) PaintBlack(row, a0, width, width);
      input.MarkDamaged();
      break;
    }
    if (code.kind == ckNone) {
      input.MarkDamaged();
      ++position;
      continue;
    }
    if (code.kind == ckEol) {
      if (!coded) {
        position += code.length;  // an EOL ahead of the row
        continue;
      }
      // Too few pixels before the next EOL: the row ends here and the next
      // one starts at that EOL.
      if (black) PaintBlack(row, a0, width, width);
      input.MarkDamaged();
      break;
    }
    position += code.length;
    if (code.kind == ckFill) continue;
    coded = true;
    if (black) PaintBlack(row, a0, a0 + code.run, width);
    a0 += code.run;
    afterMakeUp = code.kind == ckMakeUp;
    if (!afterMakeUp) black = !black;
  }
  if (a0 > width) input.MarkDamaged();
  return position;
}

int64_t CcittDecodeRowMH(uint8_t* row, const TCcittInput& input, int width) {
  const int64_t end = CcittDecodeRow1D(row, input, 0, width);
  return std::min((end + 7) / 8, std::max<int64_t>(input.Length, 0));
}

int64_t CcittDecodeRow2D(uint8_t* row, const TCcittInput& input, bool eolHandling, int64_t startBit,
                         uint8_t* reference, int width) {
  width = std::max(width, 0);
  TChanges previous, current;
  if (reference != nullptr)
    previous.FromBits(reference, width);
  else
    previous.Pad(width);
  current.Reserve(width);
  const TBitReader bits(input);
  int64_t position = std::max<int64_t>(startBit, 0);
  if (DecodeChanges2D(bits, input, eolHandling, position, previous.Data(), current, row, width) == TRowEnd::changes)
    current.Render(row, width, current.Size());
  if (reference != nullptr) std::memcpy(reference, row, size_t(RowBytes(width)));
  return position;
}

struct TCcittDecoder2D::TState {
  TChanges reference, current;
};

TCcittDecoder2D::TCcittDecoder2D(int width) : width_(std::max(width, 0)), state_(std::make_unique<TState>()) {
  state_->reference.Reserve(width_);
  state_->current.Reserve(width_);
  state_->reference.Pad(width_);
}

TCcittDecoder2D::~TCcittDecoder2D() = default;

int64_t TCcittDecoder2D::DecodeRow(uint8_t* row, const TCcittInput& input, bool eolHandling, int64_t startBit) {
  const TBitReader bits(input);
  int64_t position = std::max<int64_t>(startBit, 0);
  TChanges& current = state_->current;
  if (DecodeChanges2D(bits, input, eolHandling, position, state_->reference.Data(), current, row, width_) ==
      TRowEnd::changes) {
    current.Render(row, width_, current.Size());
    current.Pad(width_);
  } else {
    // As libtiff takes them, one-dimensional rows keep no runs of no pixels.
    current.FromBits(row, width_);
  }
  std::swap(state_->reference, state_->current);
  return position;
}

// --- encoding -------------------------------------------------------------------------

TCcittEncoder::TCcittEncoder(TCcittScheme scheme, int width, TStream& stream, bool& aborted)
    : scheme_(scheme), width_(std::max(width, 0)), stream_(stream), aborted_(aborted),
      reference_(size_t(RowBytes(width_)), 0) {}

void TCcittEncoder::PutBits(uint32_t code, int length) {
  pending_ = (pending_ << length) | (code & ((1u << length) - 1));
  pendingCount_ += length;
  while (pendingCount_ >= 8) {
    pendingCount_ -= 8;
    bytes_.push_back(uint8_t(pending_ >> pendingCount_));
  }
  pending_ &= (1u << pendingCount_) - 1;
}

void TCcittEncoder::PutRun(int run, bool black) {
  for (const auto& [bits, length] : CcittRunCodes(run, black)) PutBits(bits, length);
}

void TCcittEncoder::CodeRuns1D(const uint8_t* row) {
  int a = 0;
  bool black = false;
  while (a < width_) {
    const int b = kToEncode.Find(row, a, width_, !black);
    PutRun(b - a, black);
    a = b;
    black = !black;
  }
}

void TCcittEncoder::CodeRow2D(const uint8_t* row) {
  const uint8_t* reference = reference_.data();
  int a0 = -1;
  bool black = false;
  while (a0 < width_) {
    const int a1 = kToEncode.Find(row, a0 + 1, width_, !black);
    const int b1 = FindB1(reference, a0, black, width_, kToEncode);
    const int b2 = FindB2(reference, b1, black, width_, kToEncode);
    if (b2 < a1) {
      PutBits(0x1, 4);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      static constexpr uint32_t kCodes[7] = {0x2, 0x2, 0x2, 0x1, 0x3, 0x3, 0x3};
      static constexpr int kLengths[7] = {7, 6, 3, 1, 3, 6, 7};
      const int d = a1 - b1 + 3;
      PutBits(kCodes[d], kLengths[d]);
      a0 = a1;
      black = !black;
    } else {
      const int a2 = kToEncode.Find(row, a1, width_, black);
      PutBits(0x1, 3);
      PutRun(a1 - std::max(a0, 0), black);
      PutRun(a2 - a1, !black);
      a0 = a2;
    }
  }
}

void TCcittEncoder::FlushWholeBytes() {
  if (!bytes_.empty()) WriteOrAbort(stream_, aborted_, bytes_.data(), int64_t(bytes_.size()));
  bytes_.clear();
}

void TCcittEncoder::PadToByte() {
  if (pendingCount_ > 0) PutBits(0, 8 - pendingCount_);
}

void TCcittEncoder::EncodeRow(const uint8_t* row) {
  constexpr uint32_t kEol = 0x001;
  switch (scheme_) {
    case TCcittScheme::MH:
      CodeRuns1D(row);
      PadToByte();
      break;
    case TCcittScheme::G3OneD:
      // Readers find the rows of a one-dimensional G3 strip by their EOLs.
      PutBits(kEol, 12);
      CodeRuns1D(row);
      break;
    case TCcittScheme::G3TwoD:
      PutBits(kEol, 12);
      PutBits(firstRow_ ? 1 : 0, 1);
      if (firstRow_)
        CodeRuns1D(row);
      else
        CodeRow2D(row);
      break;
    case TCcittScheme::G4:
      CodeRow2D(row);
      break;
  }
  if (scheme_ == TCcittScheme::G3TwoD || scheme_ == TCcittScheme::G4)
    std::memcpy(reference_.data(), row, reference_.size());
  firstRow_ = false;
  FlushWholeBytes();
}

void TCcittEncoder::Finish() {
  constexpr uint32_t kEol = 0x001;
  if (scheme_ == TCcittScheme::G3TwoD) PutBits(kEol, 12);
  if (scheme_ == TCcittScheme::G4) {
    PutBits(kEol, 12);
    PutBits(kEol, 12);
  }
  PadToByte();
  FlushWholeBytes();
}

}  // namespace img

#include "imaging/codecs/tiff_lzw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace img {

namespace {

constexpr int kClear = 256;
constexpr int kEoi = 257;
constexpr int kFirstFree = 258;
constexpr int kTableSize = 4096;

// Every string of the table is a run of bytes already decoded: an entry is
// just (offset, length) into the output buffer, and adding one costs two
// stores. The buffer's first 256 bytes hold the byte values, so the single-byte
// codes are entries like the others and every code is written by one copy.
// Strings of up to 16 bytes (nearly all of them) are copied as two 8-byte
// words, which is why the buffer keeps 16 bytes of slack past any string.
//
// The bytes an entry points at stay put until the next Clear (no entry
// reaches back before it); rows already handed out before that point are
// dropped from the front when the buffer needs room.
constexpr size_t kOutputStart = 256 + 16;
constexpr size_t kSlack = 32;
constexpr int kLongestString = kTableSize - kFirstFree + 1;

struct TLzwDecoder {
  const uint8_t* data = nullptr;
  int64_t dataLength = 0;
  int64_t bitLength = 0;
  int64_t bitPosition = 0;
  std::unique_ptr<uint8_t[]> buffer;
  size_t capacity = 0;
  size_t start = kOutputStart;       // first byte not handed out
  size_t end = kOutputStart;         // past the last decoded byte
  size_t clearMark = kOutputStart;   // where the strings of the table begin
  size_t handedOut = 0;              // bytes of the last row handed out
  uint32_t offset[kTableSize];
  uint16_t length[kTableSize];
  int nextCode = kFirstFree;
  int width = 9;
  int previous = -1;
  uint32_t previousOffset = 0;
  uint32_t previousLength = 0;
  bool ended = false;
  bool failed = false;
  bool shortRow = false;

  TLzwDecoder() {
    for (int i = 0; i < 256; ++i) {
      offset[i] = uint32_t(i);
      length[i] = 1;
    }
  }

  // The code at the bit position, most significant bit first, without
  // looking past the data (missing bits read as 0); -1 once the strip's
  // bits are used up.
  int SlowCode() {
    if (bitPosition + width > bitLength) return -1;
    const int64_t byte = bitPosition >> 3;
    uint32_t window = 0;
    for (int i = 0; i < 3; ++i) window = (window << 8) | (byte + i < dataLength ? data[byte + i] : 0);
    const int shift = 24 - int(bitPosition & 7) - width;
    bitPosition += width;
    return int((window >> shift) & ((1u << width) - 1));
  }

  // Room for the next row plus its longest string, kept by dropping the
  // rows handed out before the last Clear, or by growing.
  void MakeRoom(size_t rowLength) {
    const size_t needed = rowLength + size_t(kLongestString) + kSlack;
    if (capacity >= end + needed) return;
    const size_t keepFrom = std::min(start, clearMark);
    const size_t shift = keepFrom - kOutputStart;
    if (shift > 0 && capacity >= end - shift + needed && shift >= (end - kOutputStart) / 2) {
      std::memmove(buffer.get() + kOutputStart, buffer.get() + keepFrom, end - keepFrom);
      for (int c = kFirstFree; c < nextCode; ++c) offset[c] -= uint32_t(shift);
      if (previous >= 0) previousOffset -= uint32_t(shift);
      start -= shift;
      end -= shift;
      clearMark -= shift;
      return;
    }
    const size_t size = std::max(capacity * 2, end + needed);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
    std::memcpy(bigger.get(), buffer.get(), end);
    buffer = std::move(bigger);
    capacity = size;
  }

  // Writes string `code` at `at`: two 8-byte words, or more for long
  // strings. Words are loaded before they are stored, so a string that ends
  // where it is written (the KwKwK case) copies its own bytes correctly.
  static void CopyString(uint8_t* out, size_t at, uint32_t from, uint32_t n) {
    uint64_t a, b;
    std::memcpy(&a, out + from, 8);
    std::memcpy(&b, out + from + 8, 8);
    std::memcpy(out + at, &a, 8);
    std::memcpy(out + at + 8, &b, 8);
    // A string never overlaps the place it is copied to (it was decoded
    // before it), so long ones are one plain copy.
    if (n > 16) std::memcpy(out + at + 16, out + from + 16, n - 16);
  }

  // Decodes until a row is buffered or the strip ends; false on damage.
  bool Fill(size_t rowLength) {
    uint8_t* __restrict const out = buffer.get();
    const size_t want = start + rowLength;
    size_t e = end;
    int64_t position = bitPosition;
    // The input pointer in a register: every byte stored to the output may
    // alias a member, and reloading it would put a load between each
    // string's store and the next code.
    const uint8_t* const in = data;
    // Up to here a code can be read as one 8-byte load inside the data.
    const int64_t fastLimit = (dataLength - 8) * 8;
    int next = nextCode, w = width, prev = previous;
    uint32_t prevOffset = previousOffset, prevLength = previousLength;
    bool ok = true;
    const auto save = [&] {
      end = e;
      bitPosition = position;
      nextCode = next;
      width = w;
      previous = prev;
      previousOffset = prevOffset;
      previousLength = prevLength;
    };
    while (e < want) {
      int code;
      if (position < fastLimit) {
        uint64_t word;
        std::memcpy(&word, in + (position >> 3), 8);
        word = __builtin_bswap64(word) << (position & 7);
        code = int(word >> (64 - w));
        position += w;
      } else {
        bitPosition = position;
        width = w;
        code = SlowCode();
        position = bitPosition;
        if (code < 0) {
          ended = true;
          break;
        }
      }
      if (__builtin_expect(prev < 0 || unsigned(code - kClear) < 2u, 0)) {
        if (code == kEoi) {
          ended = true;
          break;
        }
        if (code == kClear) {
          next = kFirstFree;
          w = 9;
          clearMark = e;
          prev = -1;
          continue;
        }
        // The first code of a strip or after a Clear: a single byte, which
        // adds no entry.
        if (code >= 256) {
          ok = false;
          break;
        }
        out[e] = uint8_t(code);
        prev = code;
        prevOffset = uint32_t(e);
        prevLength = 1;
        ++e;
        continue;
      }
      uint32_t n;
      if (__builtin_expect(code < next, 1)) {
        n = length[code];
        CopyString(out, e, offset[code], n);
      } else if (code == next) {
        // The previous string followed by its own first byte.
        n = prevLength + 1;
        CopyString(out, e, prevOffset, prevLength);
        out[e + prevLength] = out[prevOffset];
      } else {
        ok = false;
        break;
      }
      if (next >= kTableSize) {
        ok = false;
        break;
      }
      offset[next] = prevOffset;
      length[next] = uint16_t(prevLength + 1);
      ++next;
      if (next == 511 || next == 1023 || next == 2047) ++w;
      prev = code;
      prevOffset = uint32_t(e);
      prevLength = n;
      e += n;
    }
    save();
    return ok;
  }

  uint8_t* NextRow(size_t rowLength) {
    if (failed) return nullptr;
    start += handedOut;
    handedOut = 0;
    MakeRoom(rowLength);
    if (!ended && end < start + rowLength && !Fill(rowLength)) {
      failed = true;
      return nullptr;
    }
    shortRow = end < start + rowLength;
    if (shortRow) {
      std::memset(buffer.get() + end, 0, start + rowLength - end);
      end = start + rowLength;
    }
    handedOut = rowLength;
    return buffer.get() + start;
  }
};

constexpr int kHashSize = 5003;
constexpr int kOutputSize = 254;

struct TLzwEncoder {
  TStream* stream = nullptr;
  uint8_t output[kOutputSize];
  int outputCount = 0;
  uint32_t accumulator = 0;
  int accumulatedBits = 0;
  int width = 9;
  int maxCode = 511;
  int nextCode = kFirstFree;
  int prefix = -1;
  int32_t hashKey[kHashSize];
  int16_t hashCode[kHashSize];

  void ClearHash() { std::fill(std::begin(hashKey), std::end(hashKey), -1); }

  void FlushOutput() {
    if (outputCount > 0) stream->Write(output, outputCount);
    outputCount = 0;
  }

  void PutByte(uint8_t byte) {
    output[outputCount++] = byte;
    if (outputCount == kOutputSize) FlushOutput();
  }

  void Emit(int code) {
    accumulator = (accumulator << width) | uint32_t(code);
    accumulatedBits += width;
    while (accumulatedBits >= 8) {
      accumulatedBits -= 8;
      PutByte(uint8_t(accumulator >> accumulatedBits));
    }
    accumulator &= (1u << accumulatedBits) - 1;
  }

  void Start(uint8_t firstByte) {
    ClearHash();
    Emit(kClear);
    prefix = firstByte;
  }

  void Add(uint8_t c) {
    const int32_t key = (int32_t(c) << 12) + prefix;
    int index = (int(c) << 4) ^ prefix;
    if (hashKey[index] == key) {
      prefix = hashCode[index];
      return;
    }
    if (hashKey[index] >= 0) {
      const int step = index == 0 ? 1 : kHashSize - index;
      do {
        index -= step;
        if (index < 0) index += kHashSize;
        if (hashKey[index] == key) {
          prefix = hashCode[index];
          return;
        }
      } while (hashKey[index] >= 0);
    }
    Emit(prefix);
    prefix = c;
    if (nextCode <= 4093) {
      hashKey[index] = key;
      hashCode[index] = int16_t(nextCode++);
      if (nextCode > maxCode && width < 12) {
        ++width;
        maxCode = (1 << width) - 1;
      }
    } else {
      Emit(kClear);
      ClearHash();
      nextCode = kFirstFree;
      width = 9;
      maxCode = 511;
    }
  }

  void Finish() {
    if (prefix >= 0) Emit(prefix);
    // The decoder grows its width one entry after us; EOI must be read with
    // the width it expects after the last code.
    if (prefix >= 0 && nextCode <= 4093) {
      ++nextCode;
      if (nextCode > maxCode && width < 12) {
        ++width;
        maxCode = (1 << width) - 1;
      }
    }
    Emit(kEoi);
    if (accumulatedBits > 0) PutByte(uint8_t(accumulator << (8 - accumulatedBits)));
    accumulatedBits = 0;
    FlushOutput();
  }
};

}  // namespace

uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state) {
  if (data == nullptr) {
    delete static_cast<TLzwDecoder*>(state);
    state = nullptr;
    return nullptr;
  }
  if (rowLength <= 0) return nullptr;
  auto* decoder = static_cast<TLzwDecoder*>(state);
  if (decoder == nullptr) {
    decoder = new TLzwDecoder();
    state = decoder;
    decoder->data = data;
    decoder->dataLength = std::max<int64_t>(dataLength, 0);
    decoder->bitLength = decoder->dataLength * 8;
    decoder->capacity = kOutputStart + size_t(rowLength) + size_t(kLongestString) + kSlack;
    decoder->buffer.reset(new uint8_t[decoder->capacity]);
    for (int i = 0; i < 256; ++i) decoder->buffer[size_t(i)] = uint8_t(i);
    std::memset(decoder->buffer.get() + 256, 0, kOutputStart - 256);
  }
  return decoder->NextRow(size_t(rowLength));
}

bool TiffLzwLastRowShort(const void* state) {
  return state != nullptr && static_cast<const TLzwDecoder*>(state)->shortRow;
}

void TiffLzwEncode(const uint8_t* row, int32_t length, TStream* stream, void*& state) {
  auto* encoder = static_cast<TLzwEncoder*>(state);
  if (row == nullptr) {
    if (encoder != nullptr) encoder->Finish();
    delete encoder;
    state = nullptr;
    return;
  }
  if (length <= 0 || stream == nullptr) return;
  int32_t i = 0;
  if (encoder == nullptr) {
    encoder = new TLzwEncoder();
    state = encoder;
    encoder->stream = stream;
    encoder->Start(row[0]);
    i = 1;
  }
  for (; i < length; ++i) encoder->Add(row[i]);
}

}  // namespace img

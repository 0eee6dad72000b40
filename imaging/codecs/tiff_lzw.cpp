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

// The table holds each string as (prefix code, last byte, first byte,
// length) plus its first 8 bytes: most strings are that short and are copied
// in one move; longer ones are finished back to front by walking their
// prefixes. No entry owns memory, so a Clear costs nothing.
struct TLzwDecoder {
  const uint8_t* data = nullptr;
  int64_t bitLength = 0;
  int64_t bitPosition = 0;
  int32_t rowLength = 0;
  std::unique_ptr<uint8_t[]> buffer;  // decoded bytes not yet handed out
  size_t capacity = 0;
  size_t buffered = 0;          // bytes valid in buffer
  size_t handedOut = 0;         // bytes of the last row handed out
  int16_t prefix[kTableSize];
  uint8_t suffix[kTableSize];
  uint8_t first[kTableSize];
  uint16_t length[kTableSize];
  uint8_t head[kTableSize][8];  // the string's first min(length, 8) bytes
  int nextCode = kFirstFree;
  int width = 9;
  int previous = -1;
  bool ended = false;
  bool shortRow = false;

  TLzwDecoder() {
    for (int i = 0; i < 256; ++i) {
      prefix[i] = -1;
      suffix[i] = first[i] = uint8_t(i);
      length[i] = 1;
      std::memset(head[i], 0, 8);
      head[i][0] = uint8_t(i);
    }
  }

  // Next code, or EOI once the strip's bits are used up.
  int ReadCode() {
    if (bitPosition + width > bitLength) return kEoi;
    const int64_t byte = bitPosition >> 3;
    const int64_t byteLength = bitLength >> 3;
    uint32_t window;
    if (byte + 3 <= byteLength) {
      window = uint32_t(data[byte]) << 16 | uint32_t(data[byte + 1]) << 8 | data[byte + 2];
    } else {
      window = 0;
      for (int i = 0; i < 3; ++i) window = (window << 8) | (byte + i < byteLength ? data[byte + i] : 0);
    }
    const int shift = 24 - int(bitPosition & 7) - width;
    bitPosition += width;
    return int((window >> shift) & ((1u << width) - 1));
  }

  void Output(int code) {
    const size_t n = length[code];
    // 8 bytes of slack: the head is always copied whole.
    if (capacity < buffered + n + 8) Grow(buffered + n + 8);
    uint8_t* start = buffer.get() + buffered;
    std::memcpy(start, head[code], 8);
    if (n > 8) {
      uint8_t* end = start + n;
      int c = code;
      for (size_t k = n; k > 8; --k, c = prefix[c]) *--end = suffix[c];
    }
    buffered += n;
  }

  void Grow(size_t needed) {
    const size_t size = std::max(capacity * 2, needed);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
    if (buffered > 0) std::memcpy(bigger.get(), buffer.get(), buffered);
    buffer = std::move(bigger);
    capacity = size;
  }

  // Adds previous string + byte; false when the table is full.
  bool AddEntry(uint8_t byte) {
    if (nextCode >= kTableSize) return false;
    prefix[nextCode] = int16_t(previous);
    suffix[nextCode] = byte;
    first[nextCode] = first[previous];
    length[nextCode] = uint16_t(length[previous] + 1);
    std::memcpy(head[nextCode], head[previous], 8);
    if (length[previous] < 8) head[nextCode][length[previous]] = byte;
    ++nextCode;
    if (nextCode == 511) width = 10;
    else if (nextCode == 1023) width = 11;
    else if (nextCode == 2047) width = 12;
    return true;
  }

  // Decodes until a row is buffered or the strip ends; false on damage.
  bool Fill() {
    while (!ended && buffered < size_t(rowLength)) {
      int code = ReadCode();
      if (code == kEoi) {
        ended = true;
        break;
      }
      if (code == kClear) {
        nextCode = kFirstFree;
        width = 9;
        code = ReadCode();
        if (code == kEoi) {
          ended = true;
          break;
        }
        if (code >= 256) return false;
        Output(code);
        previous = code;
        continue;
      }
      if (previous < 0) {
        // A strip that does not start with Clear: its first code stands alone.
        if (code >= 256) return false;
        Output(code);
        previous = code;
        continue;
      }
      if (code < nextCode) {
        if (code == kClear || code == kEoi) return false;
        Output(code);
        if (!AddEntry(first[code])) return false;
      } else if (code == nextCode) {
        if (!AddEntry(first[previous])) return false;
        Output(code);
      } else {
        return false;
      }
      previous = code;
    }
    return true;
  }

  uint8_t* NextRow() {
    if (handedOut > 0) {
      std::memmove(buffer.get(), buffer.get() + handedOut, buffered - handedOut);
      buffered -= handedOut;
      handedOut = 0;
    }
    if (!Fill()) return nullptr;
    shortRow = buffered < size_t(rowLength);
    if (shortRow) {
      if (capacity < size_t(rowLength) + 8) Grow(size_t(rowLength) + 8);
      std::memset(buffer.get() + buffered, 0, size_t(rowLength) - buffered);
      buffered = size_t(rowLength);
    }
    handedOut = size_t(rowLength);
    return buffer.get();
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
    decoder->bitLength = std::max<int64_t>(dataLength, 0) * 8;
    decoder->Grow(size_t(rowLength) + kTableSize + 8);
  }
  decoder->rowLength = rowLength;
  return decoder->NextRow();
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

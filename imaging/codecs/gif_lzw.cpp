/*
 * Unpacks the LZW data of a GIF image into one index byte per pixel and packs such a buffer again.
 * Decoding first gathers the sub-blocks into one array, so the stream already stands behind the
 * data when the code loop starts. Interlaced images are decoded in stored order and then spread by
 * the row walker, which also picks the rows for the encoder. Both directions must widen their
 * codes before the same code, or the rest of the data is misread.
 */
#include "imaging/codecs/gif_lzw.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace img {

// Returns the next row, or -1, which then stays. Interlaced with height 10 the order is 0, 8, 4,
// 2, 6, 1, 3, 5, 7, 9.
int32_t TGifRowWalker::Next() {
  if (row_ < 0) return row_;
  if (!interlaced_) {
    row_ = row_ + 1 < height_ ? row_ + 1 : -1;
    return row_;
  }
  row_ += step_;
  // A loop, because low images have passes without rows: height 2 goes from row 0 past 4 and 2
  // straight to row 1.
  while (row_ >= height_) {
    ++pass_;
    // Four passes; rows left over after the last one are dropped, never
    // written over the first pass again.
    if (pass_ >= 4) {
      row_ = -1;
      return row_;
    }
    // The step stays 8 for the second pass, then becomes 4 and 2; half of it is the first row of
    // the pass.
    if (pass_ >= 2) step_ /= 2;
    row_ = step_ / 2;
  }
  return row_;
}

namespace {

constexpr int kMaxCodes = 4096;
constexpr int kMaxBits = 12;

// Every data sub-block at the stream's position, up to the zero length (or
// the end of the stream), as one array.
std::vector<uint8_t> ReadSubBlocks(TStream& stream) {
  std::vector<uint8_t> data;
  const int64_t left = std::max<int64_t>(0, stream.Size() - stream.Position());
  // Reserving address space touches no memory: the whole rest at once.
  data.reserve(size_t(std::min<int64_t>(left, int64_t(64) << 20)));
  uint8_t block[256];
  for (;;) {
    uint8_t length = 0;
    if (stream.Read(&length, 1) != 1 || length == 0) break;
    const int64_t got = stream.Read(block, length);
    // A short read keeps the bytes it got, so a cut file still yields its first part.
    data.insert(data.end(), block, block + std::max<int64_t>(got, 0));
    if (got < length) break;
  }
  return data;
}

// Codes least significant bit first out of the collected data.
class TCodeReader {
 public:
  explicit TCodeReader(const std::vector<uint8_t>& data) : data_(data) {}
  // False when the data hold no whole code any more.
  bool Read(int bits, int& code) {
    // Fewer than 12 bits wait here when a byte is added, so at most 19 of the 32 bits are in use.
    while (count_ < bits) {
      if (next_ >= data_.size()) return false;
      accumulator_ |= uint32_t(data_[next_++]) << count_;
      count_ += 8;
    }
    code = int(accumulator_ & ((1u << bits) - 1));
    accumulator_ >>= bits;
    count_ -= bits;
    return true;
  }
  // Bits already loaded do not count, so the padding after an End code is not taken for more data.
  bool WholeBytesLeft() const { return next_ < data_.size(); }

 private:
  const std::vector<uint8_t>& data_;
  size_t next_ = 0;
  uint32_t accumulator_ = 0;
  int count_ = 0;
};

// A code's string is the string of its prefix plus its suffix byte. A prefix is lower than its
// entry, which ends the walks along the chain; length and first spare such a walk.
struct TDecoderTables {
  std::array<uint16_t, kMaxCodes> prefix{};
  std::array<uint16_t, kMaxCodes> length{};
  std::array<uint8_t, kMaxCodes> suffix{};
  std::array<uint8_t, kMaxCodes> first{};
  std::array<uint8_t, kMaxCodes> scratch{};
};

enum class TDecodeResult { ok, failed };

// Decodes into `out` (total bytes, in stored order); `at` ends as the
// number of bytes written. Strings are written
// from their end straight into place, so each pixel costs one store; the
// last string is cut at the end of the buffer, where decoding stops.
TDecodeResult DecodeCodes(const std::vector<uint8_t>& data, int minCodeSize, uint8_t* out, int64_t total,
                          int64_t& at) {
  auto tables = std::make_unique<TDecoderTables>();
  TDecoderTables& t = *tables;
  // Codes below clear are pixel values. With a minimum code size of 2, Clear is 4, End is 5, the
  // first free entry is 6 and codes start at 3 bits.
  const int clear = 1 << minCodeSize;
  const int end = clear + 1;
  for (int i = 0; i < clear; ++i) {
    t.suffix[size_t(i)] = uint8_t(i);
    t.first[size_t(i)] = uint8_t(i);
    t.length[size_t(i)] = 1;
  }
  int codeSize = minCodeSize + 1;
  int nextFree = end + 1;
  int limit = 1 << codeSize;
  // True from the start, so data without a leading Clear decode too.
  bool afterClear = true;
  int previous = 0;
  at = 0;
  TCodeReader reader(data);

  // Writes a code's string (which must exist); false once the buffer is full.
  auto emit = [&](int code) {
    const int length = t.length[size_t(code)];
    if (at + length <= total) {
      uint8_t* p = out + at + length - 1;
      while (code >= clear) {
        *p-- = t.suffix[size_t(code)];
        code = t.prefix[size_t(code)];
      }
      *p = uint8_t(code);
      at += length;
      return at < total;
    }
    // A string comes out last pixel first, so one that has to be cut is built in scratch and its
    // front part copied.
    int k = length;
    while (code >= clear) {
      t.scratch[size_t(--k)] = t.suffix[size_t(code)];
      code = t.prefix[size_t(code)];
    }
    t.scratch[size_t(--k)] = uint8_t(code);
    std::memcpy(out + at, t.scratch.data(), size_t(total - at));
    at = total;
    return false;
  };
  auto enter = [&](int prefixCode, uint8_t character) {
    if (nextFree >= kMaxCodes) return;  // full: 12-bit codes go on until a Clear
    t.prefix[size_t(nextFree)] = uint16_t(prefixCode);
    t.suffix[size_t(nextFree)] = character;
    t.first[size_t(nextFree)] = t.first[size_t(prefixCode)];
    t.length[size_t(nextFree)] = uint16_t(t.length[size_t(prefixCode)] + 1);
    ++nextFree;
    // Entering code 7 with 3-bit codes makes nextFree 8, so the next code is read with 4 bits.
    if (nextFree >= limit && codeSize < kMaxBits) {
      ++codeSize;
      limit <<= 1;
    }
  };

  if (total <= 0) return TDecodeResult::ok;
  int code = 0;
  for (;;) {
    if (!reader.Read(codeSize, code)) return TDecodeResult::ok;
    if (code == clear) {
      codeSize = minCodeSize + 1;
      nextFree = end + 1;
      limit = 1 << codeSize;
      afterClear = true;
      continue;
    }
    if (code == end) {
      if (afterClear && reader.WholeBytesLeft()) return TDecodeResult::failed;
      return TDecodeResult::ok;
    }
    bool more = true;
    if (afterClear) {
      // A code beyond the fresh table right after a Clear counts as index 0, not as an error.
      if (code >= nextFree) code = 0;
      more = emit(code);
      afterClear = false;
    } else if (code > nextFree) {
      return TDecodeResult::failed;
    } else if (code == nextFree) {
      if (nextFree >= kMaxCodes) return TDecodeResult::failed;
      // The code names the entry about to be made: the previous string plus its own first pixel.
      // It must be entered before emit can follow it.
      enter(previous, t.first[size_t(previous)]);
      more = emit(code);
    } else {
      more = emit(code);
      enter(previous, t.first[size_t(code)]);
    }
    if (!more) return TDecodeResult::ok;
    previous = code;
  }
}

}  // namespace

bool GifLzwDecode(TStream& stream, int32_t height, int32_t width, uint8_t* indexBuffer, bool interlaced) {
  bool whole = true;
  return GifLzwDecodeWhole(stream, height, width, indexBuffer, interlaced, whole);
}

bool GifLzwDecodeWhole(TStream& stream, int32_t height, int32_t width, uint8_t* indexBuffer, bool interlaced,
                       bool& whole) {
  whole = true;
  const int64_t start = stream.Position();
  uint8_t minCodeSize = 0;
  if (stream.Read(&minCodeSize, 1) != 1 || minCodeSize < 2 || minCodeSize > 9) {
    stream.SetPosition(start);
    return false;
  }
  const std::vector<uint8_t> data = ReadSubBlocks(stream);
  // Tested after the sub-blocks are read, so a call without a buffer skips the image data and
  // succeeds.
  if (indexBuffer == nullptr || width <= 0 || height <= 0) return true;
  const int64_t total = int64_t(width) * height;
  // Interlaced rows are decoded in stored order and put in place after.
  std::unique_ptr<uint8_t[]> stored;
  if (interlaced) stored.reset(new uint8_t[size_t(total)]);
  uint8_t* out = interlaced ? stored.get() : indexBuffer;
  int64_t decoded = 0;
  if (DecodeCodes(data, minCodeSize, out, total, decoded) == TDecodeResult::failed) {
    stream.SetPosition(start);
    return false;
  }
  // Pixels the data do not reach are index 0.
  whole = decoded >= total;
  // Done in stored order, before the rows are spread, so missing interlaced pixels become 0 in
  // their proper rows.
  std::memset(out + decoded, 0, size_t(total - decoded));
  if (interlaced) {
    TGifRowWalker walker(height, true);
    for (int64_t k = 0; k < height && walker.Row() >= 0; ++k, walker.Next())
      std::memcpy(indexBuffer + int64_t(walker.Row()) * width, stored.get() + k * width, size_t(width));
  }
  return true;
}

// --- encoder ------------------------------------------------------------------------

namespace {

// A prime above the 4096 possible codes: the probing can reach each slot, and a free one is left
// to end the search.
constexpr int kHashSize = 5003;
constexpr int kHashShift = 4;

class TGifLzwEncoder {
 public:
  TGifLzwEncoder(TStream& stream, int minCodeSize) : stream_(stream), minCodeSize_(minCodeSize) {
    clear_ = 1 << minCodeSize;
    end_ = clear_ + 1;
    codeSize_ = minCodeSize + 1;
    maxCode_ = (1 << codeSize_) - 1;
    nextFree_ = clear_ + 2;
  }

  // Codes the pixels in the order the walker gives the rows.
  void Encode(const uint8_t* buffer, int32_t width, int32_t height, bool interlaced);

 private:
  void Output(int code);
  void WriteBlock();

  TStream& stream_;
  int minCodeSize_;
  int clear_ = 0;
  int end_ = 0;
  int codeSize_ = 0;
  int maxCode_ = 0;
  int nextFree_ = 0;
  bool clearFlag_ = false;
  // A key of -1 marks a free slot. An entry of codes_ counts just where its key is set, so a Clear
  // resets the keys alone.
  std::array<int32_t, kHashSize> keys_{};
  std::array<uint16_t, kHashSize> codes_{};
  uint32_t accumulator_ = 0;
  int bitCount_ = 0;
  std::array<uint8_t, 255> block_{};
  int blockLength_ = 0;
};

// Extends the prefix pixel by pixel while the pair is known; at an unknown pair the prefix goes
// out, the pair becomes an entry and the pixel starts the next prefix. Index bytes must be below
// clear_, since a pixel value is its own code.
void TGifLzwEncoder::Encode(const uint8_t* buffer, int32_t width, int32_t height, bool interlaced) {
  keys_.fill(-1);
  Output(clear_);
  if (buffer != nullptr && width > 0 && height > 0) {
    TGifRowWalker walker(height, interlaced);
    const uint8_t* row = buffer + int64_t(walker.Row()) * width;
    int prefix = row[0];
    int x = 1;
    for (;;) {
      if (x == width) {
        if (walker.Next() < 0) break;
        row = buffer + int64_t(walker.Row()) * width;
        x = 0;
      }
      const int c = row[x++];
      // The pixel sits above the 12 prefix bits, so a key belongs to one pair: pixel 3 after
      // prefix 5 gives 12293, and slot 48 ^ 5 = 53.
      const int32_t key = (int32_t(c) << 12) + prefix;
      int slot = (c << kHashShift) ^ prefix;
      if (keys_[size_t(slot)] == key) {
        prefix = codes_[size_t(slot)];
        continue;
      }
      if (keys_[size_t(slot)] >= 0) {
        // Slot 0 needs its own step, as kHashSize would lead back to the same slot.
        const int step = slot == 0 ? 1 : kHashSize - slot;
        bool found = false;
        do {
          slot -= step;
          if (slot < 0) slot += kHashSize;
          if (keys_[size_t(slot)] == key) {
            found = true;
            break;
          }
        } while (keys_[size_t(slot)] >= 0);
        if (found) {
          prefix = codes_[size_t(slot)];
          continue;
        }
      }
      Output(prefix);
      prefix = c;
      if (nextFree_ < kMaxCodes) {
        codes_[size_t(slot)] = uint16_t(nextFree_++);
        keys_[size_t(slot)] = key;
      } else {
        // The table is full. The flag is set before Output, so the Clear itself still goes out at
        // the old width and the codes after it are short again.
        keys_.fill(-1);
        nextFree_ = clear_ + 2;
        clearFlag_ = true;
        Output(clear_);
      }
    }
    Output(prefix);
  }
  Output(end_);
  while (bitCount_ > 0) {
    block_[size_t(blockLength_++)] = uint8_t(accumulator_);
    accumulator_ >>= 8;
    bitCount_ = std::max(0, bitCount_ - 8);
    if (blockLength_ == 254) WriteBlock();
  }
  if (blockLength_ > 0) WriteBlock();
  const uint8_t terminator = 0;
  stream_.Write(&terminator, 1);
}

void TGifLzwEncoder::Output(int code) {
  accumulator_ |= uint32_t(code) << bitCount_;
  bitCount_ += codeSize_;
  while (bitCount_ >= 8) {
    block_[size_t(blockLength_++)] = uint8_t(accumulator_);
    accumulator_ >>= 8;
    bitCount_ -= 8;
    if (blockLength_ == 254) WriteBlock();
  }
  // Tested after the code is out and before its entry is made, which keeps pace with the decoder,
  // whose table is one entry behind. With minimum size 2, the third code after the Clear is the
  // last one of 3 bits.
  if (nextFree_ > maxCode_ || clearFlag_) {
    if (clearFlag_) {
      codeSize_ = minCodeSize_ + 1;
      maxCode_ = (1 << codeSize_) - 1;
      clearFlag_ = false;
    } else {
      ++codeSize_;
      // nextFree_ cannot exceed 4096, so the width stops at 12 bits.
      maxCode_ = codeSize_ == kMaxBits ? kMaxCodes : (1 << codeSize_) - 1;
    }
  }
}

void TGifLzwEncoder::WriteBlock() {
  const uint8_t length = uint8_t(blockLength_);
  stream_.Write(&length, 1);
  stream_.Write(block_.data(), blockLength_);
  blockLength_ = 0;
}

}  // namespace

void GifLzwEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                  const uint8_t* indexBuffer, bool interlaced) {
  // Two-colour images use 2 as well, since GIF has no minimum code size of 1.
  const int minCodeSize = std::clamp(bitsPerPixel, 2, 8);
  const uint8_t sizeByte = uint8_t(minCodeSize);
  stream.Write(&sizeByte, 1);
  TGifLzwEncoder encoder(stream, minCodeSize);
  encoder.Encode(indexBuffer, width, height, interlaced);
}

}  // namespace img

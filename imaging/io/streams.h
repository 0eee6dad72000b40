// Small containers, streams and encoders shared by the codecs and the
// processing code: a colour hash set, a growable byte array, a read-only
// memory stream, the write routine through which codecs report short writes,
// the ASCII85, run-length and Base64 text encoders, CIELab conversions and
// bit and byte-order routines.
//
// Contract: nothing here keeps global state. Streams are positioned in 64
// bits; Read and Write return the byte count actually moved (never negative).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // New position; positions are clamped at 0.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t size) = 0;
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }
};

// A growable memory stream that owns its bytes.
class TImgMemoryStream : public TStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return int64_t(data_.size()); }
  void SetSize(int64_t size) override;
  const std::vector<uint8_t>& Data() const { return data_; }
  std::string Text() const { return std::string(data_.begin(), data_.end()); }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = 0;
};

// Reads a block owned by the caller; writing writes nothing and setting the
// size does nothing.
class TImgMemStream : public TStream {
 public:
  TImgMemStream(const void* block, int64_t size);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}

 private:
  const uint8_t* block_;
  int64_t size_;
  int64_t position_ = 0;
};

// A set of 32-bit keys in 2^bits buckets with chains.
class THash1 {
 public:
  explicit THash1(int bits);
  uint32_t Hash(uint32_t key) const { return key & mask_; }
  // True when added, false when present.
  bool Insert(uint32_t key);
  bool Add(uint32_t key) { return Insert(key); }
  int Count() const { return count_; }
  int Bits() const { return bits_; }

 private:
  struct Item {
    uint32_t key;
    std::unique_ptr<Item> next;
  };
  struct Bucket {
    uint8_t state = 0;  // 0 empty, 1 one key, 2 chain
    uint32_t key = 0;
    std::unique_ptr<Item> chain;
  };
  int bits_;
  uint32_t mask_;
  std::vector<Bucket> buckets_;
  int count_ = 0;
};

class TImgByteArray {
 public:
  void SetSize(int32_t size);
  // Grows by n, reads into the new tail and keeps what was read.
  int32_t AppendFromStream(TStream& stream, int32_t n);
  int32_t Size() const { return size_; }
  int32_t Capacity() const { return capacity_; }
  uint8_t* Data() { return data_.get(); }

 private:
  int32_t size_ = 0;
  int32_t capacity_ = 8192;
  int32_t step_ = 8192;
  std::unique_ptr<uint8_t[]> data_ = std::make_unique<uint8_t[]>(8192);
};

// Writes the data; a short write sets `aborted` (never cleared here).
void WriteOrAbort(TStream& stream, bool& aborted, const void* data, int64_t length);
void ScaleToFit(int width, int height, int boxWidth, int boxHeight, int& newWidth, int& newHeight);

// ASCII85 with "z" for zero groups, CR LF after a group that leaves more than
// 74 characters on the line, and "~>" CR LF at the end. Appends to
// `destination`, adds the characters written to `count` and returns them.
int64_t Ascii85Encode(const uint8_t* source, int64_t length, std::string& destination, int64_t& count);
// PostScript RunLength (PackBits) with the end-of-data byte 128.
int64_t EncodeRunLength(const uint8_t* source, int64_t length, std::vector<uint8_t>& destination);
void WriteTextLine(TStream& stream, const std::string& text);

// Four Base64 characters of up to three bytes (`count` of them present).
void Base64Group(const uint8_t* bytes, char* destination, int count);
// Base64 of the stream from its position to its end, lines of `lineLength`
// characters ended by CR LF.
void WriteBase64Lines(TStream& stream, TStream& text, int lineLength);

void RGBToLab8(const TRGB& colour, uint8_t lab[3]);
TRGB LabToRGB8(const uint8_t lab[3]);

int MaskWidth(uint32_t mask);
int MaskEnd(uint32_t mask);
void ReverseBits8(uint8_t& value);
void ReverseBits32(uint32_t& value);
uint32_t ByteSwap16(uint32_t value);
uint32_t ByteSwap32(uint32_t value);
uint32_t ByteSwapIf16(uint32_t value, bool swap);
uint32_t ByteSwapIf32(uint32_t value, bool swap);
long double IntPower(int exponent, long double base);
long double FloatPower(long double exponent, long double base);
inline double IfThenFloat(bool condition, double ifTrue, double ifFalse) {
  return condition ? ifTrue : ifFalse;
}

}  // namespace img

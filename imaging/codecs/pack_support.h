// Shared pieces of the image-format pack (the extra read-only formats of the
// configuration tool): the file held whole in memory behind bounds-checked
// reads, the 24-bit output image (and its alpha mask, for readers that keep
// transparency) with the properties the reader found, and the error a reader throws for data it cannot use.
//
// Contract and invariants:
// - Every read goes through TPackBytes / TPackCursor, which throw
//   EPackFormatError instead of reading outside the file; offsets, lengths and
//   counts are 64-bit before they are compared.
// - A reader allocates its bitmap only after the size passed the pixel budget
//   (ImageSizeAllowed), and fills it row by row, reporting progress and
//   stopping (with EPackFormatError) once the abort byte is set.
// - Readers throw; the pack's entry point (pack_formats.h) catches and turns
//   any failure into the abort byte.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"
#include "imaging/io/image_io.h"
#include "imaging/io/streams.h"

namespace img {

class EPackFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest file the pack loads into memory.
inline constexpr int64_t PackMaxFileBytes = int64_t(1) << 30;

// The bytes of a file, with reads that refuse to leave them.
class TPackBytes {
 public:
  TPackBytes() = default;
  TPackBytes(const uint8_t* data, int64_t size) : data_(data), size_(size) {}

  // Reads the stream from its position to its end (at most
  // PackMaxFileBytes); false when it is longer or cannot be read.
  bool Load(TStream& stream);

  int64_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }
  bool Has(int64_t offset, int64_t length) const {
    return offset >= 0 && length >= 0 && offset <= size_ && length <= size_ - offset;
  }
  // The address of `length` bytes at `offset`; throws when they are not all there.
  const uint8_t* At(int64_t offset, int64_t length) const;
  uint8_t U8(int64_t offset) const { return *At(offset, 1); }
  uint16_t Be16(int64_t offset) const { return base::LoadBE16(At(offset, 2)); }
  uint32_t Be32(int64_t offset) const { return base::LoadBE32(At(offset, 4)); }
  uint16_t Le16(int64_t offset) const { return base::LoadLE16(At(offset, 2)); }
  uint32_t Le32(int64_t offset) const { return base::LoadLE32(At(offset, 4)); }
  bool Matches(int64_t offset, const char* text) const;

 private:
  std::vector<uint8_t> owned_;
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0;
};

// A read position in a TPackBytes.
class TPackCursor {
 public:
  TPackCursor(const TPackBytes& bytes, int64_t position) : bytes_(bytes), position_(position) {}
  int64_t Position() const { return position_; }
  void Seek(int64_t position) { position_ = position; }
  void Skip(int64_t count);
  uint8_t U8() { return Take(1)[0]; }
  uint16_t Be16() { return base::LoadBE16(Take(2)); }
  uint32_t Be32() { return base::LoadBE32(Take(4)); }
  uint16_t Le16() { return base::LoadLE16(Take(2)); }
  uint32_t Le32() { return base::LoadLE32(Take(4)); }
  const uint8_t* Take(int64_t count);
  bool AtEnd() const { return position_ >= bytes_.Size(); }

 private:
  const TPackBytes& bytes_;
  int64_t position_;
};

// What a pack reader produces: a 24-bit image, its transparency when the
// file has some, and the properties it read.
struct TPackImage {
  explicit TPackImage(TImgBitmap& bitmap) : Bitmap(bitmap) {}

  TImgBitmap& Bitmap;  // imgBGR24 once read
  // 8-bit, 255 opaque, the size of the bitmap (the readers' mask protocol);
  // none when the reader keeps no alpha.
  std::unique_ptr<TImgMask> Mask;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int Width = 0;
  int Height = 0;
};

// Allocates the 24-bit bitmap after the pixel budget; throws when refused.
void PackAllocate(TPackImage& image, int64_t width, int64_t height, int bitsPerSample, int samplesPerPixel);
// Makes the image's mask (all opaque) for the allocated bitmap; throws when refused.
TImgMask& PackAllocateMask(TPackImage& image);
// Refuses an image whose coded data are too short to make `samples` samples
// even at the coding's best ratio (samples per coded byte): a few bytes must
// not make the reader allocate a huge bitmap.
void PackCheckExpansion(int64_t codedBytes, int64_t samples, int64_t bestRatio);
// Progress before row `row` of `rows`; throws once the abort byte is set.
void PackRowProgress(TCodecProgress& progress, int64_t row, int64_t rows);
[[noreturn]] void PackFail(const char* what);
// Stores pixel x of a 24-bit row given as red, green, blue.
inline void PackPutRGB(uint8_t* row, int64_t x, uint8_t r, uint8_t g, uint8_t b) {
  row[3 * x] = b;
  row[3 * x + 1] = g;
  row[3 * x + 2] = r;
}

}  // namespace img

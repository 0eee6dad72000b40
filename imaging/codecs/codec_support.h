// Small pieces the raster codecs share: reads that tolerate a short file,
// converted copies for writing, and DIB rows of direct colour.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/streams.h"

namespace img {

// Reads up to `length` bytes; whatever the stream does not hold reads as 0.
// False when the stream held fewer than `length` bytes.
bool ReadZeroFilled(TStream& stream, uint8_t* buffer, int64_t length);

// A copy of `image` without its alpha channel, converted to `format`.
std::unique_ptr<TImgBitmap> CopyInFormat(TImgBitmap& image, TImgPixelFormat format);

// One bottom-up DIB row of 24 or 32 bits from a BGR scan line; without an
// alpha row the 32-bit pixels are opaque.
void PackDibDirectRow(const uint8_t* bgr, const uint8_t* alphaRow, int width, int bits, uint8_t* row);

// Whether the processor has the SSSE3 byte shuffles (asked once).
bool HasByteShuffles();

// Three-byte pixels with their first and third bytes exchanged (RGB to BGR
// and back), from `source` into another row.
void SwapRedBlueRow(const uint8_t* source, uint8_t* target, int width);

// Writes through a codec's progress: nothing once the abort byte is set, and a
// short write sets it.
class TProgressWriter {
 public:
  TProgressWriter(TStream& stream, TCodecProgress& progress) : stream_(stream), progress_(progress) {}
  bool Write(const void* data, int64_t length);
  // Progress before each row; false once the abort byte is set.
  bool NextRow(int32_t done);
  TStream& Stream() { return stream_; }

 private:
  TStream& stream_;
  TCodecProgress& progress_;
};

// Whether the stream holds `signature` (at most 8 characters) at its
// position; the position stays.
bool StreamStartsWith(TStream& stream, const char* signature);

}  // namespace img

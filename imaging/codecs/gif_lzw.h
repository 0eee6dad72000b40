// GIF LZW coder: the variable-length LZW decoder and encoder of GIF image
// data, over a buffer of one index byte per pixel (width x height bytes,
// rows from the top). The GIF codec reaches them only through the procedure
// cells of the parameters (GifLzwDecoderCell / GifLzwEncoderCell), which
// RegisterBuiltInFormats fills.
//
// Contract:
// - The decoder trusts nothing in the data: a code beyond the table, a
//   minimum code size outside 2..9 or an End code after a Clear with data
//   left fails (false, stream put back where it was); codes are never read
//   past the collected data, pixels never written past the buffer. Encoders
//   that defer the Clear after the table fills (12-bit codes without new
//   entries) are accepted, as other readers accept them.
// - Decoding stops when the data run out (success) or when every pixel of
//   the buffer has been written, so no stream makes it spin on dropped pixels.
//   On success every byte of the buffer is written: pixels the data do not
//   reach are index 0.
// - The encoder writes the minimum-code-size byte, sub-blocks of at most 254
//   bytes and the zero-length terminator; it reports nothing.
#pragma once

#include <cstdint>

#include "imaging/io/streams.h"

namespace img {

bool GifLzwDecode(TStream& stream, int32_t height, int32_t width, uint8_t* indexBuffer, bool interlaced);
// The same; `whole` tells whether the data reached every pixel.
bool GifLzwDecodeWhole(TStream& stream, int32_t height, int32_t width, uint8_t* indexBuffer, bool interlaced,
                       bool& whole);
void GifLzwEncode(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                  const uint8_t* indexBuffer, bool interlaced);

// Rows of an interlaced GIF in the order they are stored: pass 1 rows
// 0, 8, 16, ...; pass 2 rows 4, 12, ...; pass 3 rows 2, 6, ...; pass 4 rows
// 1, 3, .... Next() returns -1 after the last row.
class TGifRowWalker {
 public:
  TGifRowWalker(int32_t height, bool interlaced) : height_(height), interlaced_(interlaced) {
    if (height_ <= 0) row_ = -1;
  }
  int32_t Row() const { return row_; }
  int32_t Next();

 private:
  int32_t height_;
  bool interlaced_;
  int32_t row_ = 0;
  int32_t step_ = 8;
  int32_t pass_ = 0;
};

}  // namespace img

// TIFF LZW coder (compression 5): codes of 9 to 12 bits, most significant
// bit first, Clear 256, EOI 257, first free code 258, and the code width
// growing one code early (at 511, 1023 and 2047), as TIFF readers expect.
//
// Neither procedure is called by name from the codecs: RegisterBuiltInFormats
// puts them into the TiffLzwDecoderCell / TiffLzwEncoderCell procedure cells
// (io_params.h), which every parameters object copies at reset.
//
// Contract:
// - The decoder never reads past the strip length it was given: the end of
//   the strip counts as EOI. A code that the table cannot hold yet makes the
//   call return nullptr (the strip is damaged).
// - A strip that ends before a row is complete gives the bytes decoded so far
//   with the rest of the row zero.
// - One state per strip, owned through the caller's `state` pointer; the call
//   with no data frees it.
#pragma once

#include <cstdint>

#include "imaging/io/streams.h"

namespace img {

// TTiffLzwDecodeProc: see io_params.h.
uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state);
// Whether the last row TiffLzwDecode handed out through `state` was cut short
// by the end of the strip.
bool TiffLzwLastRowShort(const void* state);
// TTiffLzwEncodeProc: see io_params.h.
void TiffLzwEncode(const uint8_t* row, int32_t length, TStream* stream, void*& state);

}  // namespace img

// Targa codec: colour-mapped, true-colour and black-and-white images,
// uncompressed or run-length coded, with the version 2.0 extension area and
// footer.
//
// Contract and invariants:
// - The header is checked before anything is allocated: image type, pixel
//   depth, colour-map type and entry size, and the size against the pixel
//   budget. Colour maps are read whole (so the pixel data are found) but only
//   entries 0..255 are kept: an index never reaches outside the palette.
// - Rows run top-down only when bit 5 of the descriptor says so; bit 4 means
//   right-to-left. Run-length packets that reach past the end of a row go on
//   into the next row, as many writers emit them.
// - A truncated file delivers what was decoded (the rest black) and sets the
//   abort byte. Depths without a decoder (4 bits, run-length 1-bit) are
//   refused through the abort byte rather than delivered blank.
// - The writer never writes a 4-bit Targa: 16 colours are stored as an 8-bit
//   colour-mapped image with a 16-entry map. The ID field is written from
//   TgaDescriptor without its trailing zero bytes plus one terminating 0, and
//   the reader drops trailing zeros, so a round trip keeps the text as it was.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

inline constexpr int TgaExtensionSize = 495;
inline constexpr char TgaSignature[] = "TRUEVISION-XFILE.";

bool TgaHeaderTest(TStream& stream);

// Reads the image at the stream's position. Unless noMask, transparency
// (32-bit pixels with 8 attribute bits, or 32-bit map entries) comes back in
// `mask` (made when empty).
void TgaRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly, std::unique_ptr<TImgMask>& mask, bool noMask);

// Writes an imgBGR24 or imgBW1 image; `mask`, when given and not fully
// opaque, becomes the alpha of a 32-bit image.
void TgaWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, const TImgMask* mask,
              TCodecProgress& progress);

// Run-length codes one row of `count` pixels of `pixelBytes` bytes each into
// `destination` (room for count x (pixelBytes + 1) bytes); the coded length.
int64_t TgaEncodeRow(const uint8_t* source, int count, int pixelBytes, uint8_t* destination);

// The registry's procedures for Targa.
TFormatCodec TgaCodec();

}  // namespace img

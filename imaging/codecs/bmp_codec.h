// BMP codec: reads Windows and OS/2 bitmap files (and bitmap streams inside
// other containers, such as icons) into a TImgBitmap, with the alpha of
// 32-bit pixels as a mask, and writes 1, 4, 8, 24 or 32-bit files, 4 and 8
// bits optionally run-length encoded.
//
// Contract:
// - Failure is reported through the abort byte of the progress record; no
//   call raises for bad data.
// - Nothing read from the file is trusted: the size is checked against the
//   pixel budget (64-bit arithmetic) before the bitmap is made, the palette
//   is padded to 256 entries so that any index names a colour, pixel data
//   that end early read as zeros and set the abort byte, and run-length
//   codes (runs and deltas) never write outside the bitmap: a code that
//   leaves the picture sets the abort byte.
// - Header fields that make the file invalid (planes other than 1, a header
//   size no version of the format has, more colours than the bit count can
//   index, run-length codes in top-down rows) and a bit count or compression
//   the reader does not decode set the abort byte: never a made-up picture.
// - Bit-field channels of any width are scaled to 0..255; masks follow a
//   40-byte header (before the palette) or lie inside longer headers, whose
//   alpha mask is honoured.
// - A 1-bit file whose two colours are not black and white loads in colour.
// - The writer patches the file header (size, data offset) and the bit count
//   at the end; after a short write it stops and patches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

// Reads one bitmap from the stream's position. size: bytes that belong to
// it (0 = unknown: the file header's size). headerless: the stream starts at
// the bitmap header (no file header; the pixels follow the masks and
// palette). The registry's reader takes a stream that starts with a bitmap
// header's size instead of "BM" as headerless.
void BmpRead(TStream& stream, TImgBitmap& bitmap, int64_t size, TIOParamsVals& params,
             TCodecProgress& progress, bool previewOnly, bool headerless, std::unique_ptr<TImgMask>& mask,
             bool noMask);

void BmpWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// The metafile content tests, EmfHeaderTest and WmfHeaderTest, live with
// content detection.

// Run-length decoding into an index plane of width x height bytes in file
// row order (plane row k = file row k). Pixels the codes do not reach stay as
// they were. Each end of line reports a row to the progress record; a set
// abort byte stops decoding.
void BmpDecodeRle8(const uint8_t* data, int64_t length, int32_t width, int32_t height, uint8_t* plane,
                   TCodecProgress& progress);
void BmpDecodeRle4(const uint8_t* data, int64_t length, int32_t width, int32_t height, uint8_t* plane,
                   TCodecProgress& progress);

// Codes one row of indices (one per byte; 4-bit indices for RLE4) into
// `out`, which holds at least count x 10 bytes (and 4 for an empty row);
// ends with the end-of-line escape. Returns the bytes written.
int BmpEncodeRle8Row(const uint8_t* row, int32_t count, uint8_t* out);
int BmpEncodeRle4Row(const uint8_t* row, int32_t count, uint8_t* out);

// A two-colour palette loads as a 1-bit picture only when its colours are
// black and white (either way round); any other pair needs its colours.
bool BmpPaletteIsBlackAndWhite(const TRGB* palette);

// The palette as blue, green, red, 0 quads.
std::vector<uint8_t> BmpWritePaletteQuads(const TRGB* palette, int count);

// The registry's procedures for BMP.
TFormatCodec BmpCodec();

}  // namespace img

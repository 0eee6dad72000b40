// TIFF writer: stores one TImgBitmap as a single-image little-endian TIFF
// (or, with no bitmap, a TIFF of tags only, which is how the EXIF block of a
// JPEG is built). The sample layout follows the params; colour images are
// reduced to a palette with TImgQuantizer where one is asked for. Strips are
// stored uncompressed, CCITT MH/G3/G4, LZW (through the procedure cell),
// PackBits or as one JPEG stream.
//
// Contract:
// - All output goes through WriteOrAbort: a short write sets the abort byte,
//   the strip loop stops and the IFD is not written (the caller discards
//   the incomplete output).
// - The params receive the layout the writer settled on (BitsPerSample,
//   SamplesPerPixel, TiffPhotometric, and TiffCompression when a palette
//   forces it).
// - Every value written is declared with the type and count it has in the
//   file: negative rationals are SRATIONAL, padded blocks are declared with
//   their padding, and a predictor is declared only where it was applied.
#pragma once

#include <cstdint>
#include <utility>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

// Writes the TIFF at the stream's position; returns 1 (the images written).
int TiffWrite(TStream& stream, TImgBitmap* bitmap, TIOParamsVals& params, TCodecProgress& progress);

// The EXIF fields of the params as a TIFF structure (exif.h's WriteExif).
void TiffWriteExif(TIOParamsVals& params, TStream& stream);

// Numerator and denominator for a double: the denominator starts at
// 1,000,000 and shrinks by tens until the numerator fits; never 0.
std::pair<int64_t, uint32_t> RationalFromDouble(double x);

// The registry's procedures for TIFF (TiffRead and TiffWrite).
TFormatCodec TiffCodec();

}  // namespace img

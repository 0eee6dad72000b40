// PNM codec (the six portable-anymap forms P1 to P6 read, P4, P5 and P6
// written) and the wireless bitmap (WBMP, type 0).
//
// Contract and invariants:
// - Header numbers are checked before use: width and height above 0, the
//   maximum sample value from 1 to 65535 (values above 255 are the two-byte
//   raw samples), the image against the pixel budget. Samples are scaled to
//   0..255 by Trunc(v / maximum x 255) whatever the maximum, and values above
//   the maximum read as the maximum.
// - Short data (a truncated raster, text that ends early) leaves the rows
//   read so far and sets the abort byte.
// - WBMP width and height are the format's multi-byte integers, so the
//   writer stores any size whole and never changes the caller's image.
// - Comment lines written into a PNM header never carry a line break of
//   their own: one would end the comment and break the header.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

// The next header token at the stream's position (see PnmRead); "#" + the
// trimmed line for a comment; empty at the end of the stream. The byte that
// ends a token is consumed.
void PnmReadToken(TStream& stream, std::string& token);
// Whether the stream holds a PNM header with a positive width and height;
// the position is put back.
bool PnmHeaderTest(TStream& stream);
void PnmRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress);
void PnmWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// Whether the stream holds a type-0 WBMP header whose rows the stream holds;
// the position is put back.
bool WbmpHeaderTest(TStream& stream);
void WbmpRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
              TCodecProgress& progress);
void WbmpWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// The registry's procedures for PNM and for WBMP.
TFormatCodec PnmCodec();
TFormatCodec WbmpCodec();

}  // namespace img

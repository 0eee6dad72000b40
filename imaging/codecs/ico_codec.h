// ICO and CUR codecs: read one image of a Windows icon or cursor file (the
// 1-bit AND plane and the alpha of 32-bit entries as a mask), test streams
// for the two formats, count the images of a directory, and write an icon
// file with one entry per requested size and bit count, each resampled from
// the image.
//
// Contract:
// - Failure is reported through the abort byte of the progress record; no
//   call raises for bad data. An entry index out of range reads nothing and
//   is no failure; a directory of no entries, or an entry of a bit count
//   with no decoder, is.
// - Icon and cursor entries decode alike (1, 4, 8, 24 and 32 bits, the
//   alpha of 32-bit entries as the mask).
// - Nothing read from the file is trusted: directory entries and image data
//   are checked against the stream's size, sizes against the pixel budget,
//   and palettes are padded to 256 entries so that any index names a colour.
// - Entries that hold PNG data are read through the format registry's PNG
//   read procedure; without one they fail through the abort byte.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

// True for an icon or cursor directory at the stream's position (the two
// tests are the same); the position is restored.
bool IcoHeaderTest(TStream& stream);
bool CurHeaderTest(TStream& stream);
// The count word of the header; the position is restored.
int IcoImageCount(TStream& stream);

void IcoRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask);
void CurRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask);

// One entry per element of sizes (1..256 each way), at the bit count of the
// same element of bitCounts (0 when missing).
void IcoWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, const std::vector<int32_t>& bitCounts,
              const std::vector<TIcoSize>& sizes, TCodecProgress& progress);

// The registry's procedures for icons and for cursors (read only).
TFormatCodec IcoCodec();
TFormatCodec CurCodec();

}  // namespace img

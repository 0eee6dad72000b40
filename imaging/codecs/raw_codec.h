// Camera raw reader: turns a camera's raw file into a 24-bit or 48-bit
// bitmap, or delivers the camera's embedded preview instead. Identifying the
// camera, unpacking, white balance, demosaicing and conversion to RGB are
// LibRaw's; here are the options taken from the params, the EXIF data and
// previews of the container, the output tone curve, the pixel copy, the
// upright turn of the 45-degree sensor layout and the colour match to the
// preview.
//
// Contract and invariants:
// - The reader reads the whole stream from its start. Sizes the decoder
//   reports are checked against the pixel budget before it unpacks, and
//   every failure inside the decoder (it reports by return codes) sets the
//   abort byte; nothing is thrown for bad data.
// - The heap ("HEAPCCDR") container walk trusts nothing: every directory,
//   record and text is checked to lie inside its heap, nesting is bounded
//   and the number of records visited is capped; a heap is walked once, so a
//   directory that points back up ends the walk.
// - The decoder state, the memory copy of the file and the tone table live
//   for one call; ExifThumbnail keeps the embedded preview afterwards.
#pragma once

#include <cstdint>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

void RawRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly);
// The same decode with the decoder reading the stream as it goes, through a
// small buffer, instead of from a whole copy in memory (the search engine's
// build: no second copy of a large file while a request waits).
void RawReadStreamed(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                     bool previewOnly);

// True when the decoder identifies a camera in the stream; position restored.
bool RawHeaderTest(TStream& stream);

// EXIF texts, maker-note records and the smallest embedded JPEG of a heap
// container at the stream's position into the params; nothing changes when
// the header is not a heap container's. False then.
bool RawReadContainer(TStream& stream, TIOParamsVals& params);

// Turn the 45-degree layout upright (24-bit and 48-bit bitmaps). A first row
// with nothing but black, or a layout too small to turn, leaves the bitmap
// as it is.
void RawRotateFuji24(TImgBitmap& bitmap);
void RawRotateFuji48(TImgBitmap& bitmap);

// Output tone table (65,536 entries) for a white level, gamma and
// brightness: entry v = (v x 2 / level)^(gamma - 1) x brightness x 442 / level.
void RawToneTable(double level, double gamma, double brightness, double* table);

// White level from a histogram of 0x2000 luminance bins (luminance >> 3):
// walking down from the top, 16 x the bin at which the count first exceeds
// `fraction` of the pixels; 1 instead of 0.
double RawWhiteLevel(const uint32_t* histogram, int64_t pixels, double fraction);

// Largest stream the reader copies into memory.
inline constexpr int64_t RawMaxFileSize = int64_t(1) << 30;

// The registry's procedures for camera raw: a reader only.
TFormatCodec RawCodec();

}  // namespace img

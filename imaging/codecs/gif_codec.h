// GIF codec: reads one frame of a GIF file (87a or 89a) with its transparent
// colour as a mask and the screen, frame, timing and comment data into the
// parameters; writes an image as a one-frame GIF with a graphic control and a
// comment extension; rewrites a file without one of its frames (or, asked to
// remove none, counts them). The LZW data go through the procedure values of
// the parameters, or the process-wide cells when those are empty.
//
// Contract:
// - Failure is reported through the abort byte of the progress record; no
//   call raises for bad data. The parameters set before a failure stay.
// - Nothing read from the file is trusted: colour tables shorter than 256
//   entries are padded (black), so any index a frame holds (transparent and
//   background included) names an entry; frame sizes are checked against the
//   pixel budget before the index buffer is made; block walks end at the end
//   of the stream.
// - Frames are read from the stream's position; the frame counter counts every
//   image block met up to the trailer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

// Reads frame params.GifFrameIndex. frameCounter ends as the number of frames
// in the file. With noMask the mask is not touched; otherwise a transparent
// frame returns its transparency there (made when empty), an opaque one
// leaves it empty.
void GifRead(TStream& stream, TImgBitmap& bitmap, int32_t& frameCounter, TIOParamsVals& params,
             TCodecProgress& progress, bool previewOnly, std::unique_ptr<TImgMask>& mask, bool noMask);

// Writes one frame at the stream's position; short writes set the abort byte.
void GifWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);
// Writes the file through a save file that replaces it only when complete.
void GifWriteFile(const std::string& fileName, TImgBitmap& bitmap, TIOParamsVals& params,
                  TCodecProgress& progress);

// Copies the GIF read from `source` (from its position) into `copy` without
// frame n (-1: none) and returns the number of frames kept; 0 when the data
// are no GIF. `copy` may be nullptr to count only.
int GifRemoveFrameStream(TStream& source, int32_t n, TStream* copy);
// The same on a file; with writeBack the file is replaced by the copy.
// Raises EFOpenError when the file cannot be opened.
int GifRemoveFrame(const std::string& fileName, int32_t n, bool writeBack);

// The registry's procedures for GIF.
TFormatCodec GifCodec();

}  // namespace img

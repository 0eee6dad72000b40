// PNG codec: the glue between TImgBitmap / TIOParamsVals and libpng 1.6.
// Chunk parsing, filtering, interlacing and compression are the library's;
// here are the stream callbacks, the choice of transformations, the mapping
// of the file's description to the params and back, alpha, palette and
// resolution.
//
// Contract and invariants:
// - The library's error callback never returns into the library: it jumps
//   back to the glue (setjmp/longjmp around each library call, with no C++
//   object alive between the two). No C++ exception crosses library frames:
//   the stream callbacks catch everything and report through the library's
//   error path. The reader then sets the abort byte; the writer raises
//   EInvalidGraphic "Error on creating PNG" once the library is left.
// - The reader reads the PNG at the stream's position (an icon entry, for
//   instance) and leaves the stream after its IEND chunk. Sizes are checked
//   against the pixel budget before anything is allocated, and every row the
//   library hands out is checked to fit the row it is read into.
// - 24-bit rows are blue, green, red; 1-bit rows hold 1 for white. Alpha
//   comes back as an 8-bit mask (255 opaque) and goes out from one.
// - Each call owns its library structures; nothing survives a call except
//   what is written into the params, the bitmap and the mask.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

// Raised by the PNG writer when the library refuses the image.
class EInvalidGraphic : public std::runtime_error {
 public:
  explicit EInvalidGraphic(const std::string& message) : std::runtime_error(message) {}
};

// Reads the PNG at the stream's position. previewOnly: params only.
// alphaMask: receives the transparency (made when empty) unless ignoreAlpha;
// with ignoreAlpha the image is composited on the file's bKGD colour, or on
// PngBackground without one. Failure sets the abort byte; the rows read so
// far stay in the bitmap.
void PngRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly, std::unique_ptr<TImgMask>* alphaMask, bool ignoreAlpha);

// Writes the bitmap as PNG at the stream's position; the mask (8-bit, 255
// opaque) supplies alpha when it is not fully opaque. A short write sets the
// abort byte; a library error raises EInvalidGraphic.
void PngWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
              const TImgMask* mask);

// PngSignatureTest lives with content detection.

// Pixels per metre for a resolution in dots per inch and back (nearest
// integer, halves to even).
int32_t PngPixelsPerMetre(int32_t dotsPerInch);
int32_t PngDotsPerInch(uint32_t pixelsPerMetre);

// The library version the codec was built against.
std::string PngLibraryVersion();

// The registry's procedures for PNG.
TFormatCodec PngCodec();

}  // namespace img

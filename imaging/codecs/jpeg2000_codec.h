// JPEG 2000 codec: JP2 files and bare code streams (J2K) through OpenJPEG 2.
// The coding is the library's; here are the library streams over our
// streams, the mapping of the decoded components to 24-bit or 1-bit rows,
// and the components and coding options of the writer.
//
// Contract and invariants:
// - The library reports errors by return values and callbacks; the glue turns
//   every failure (unrecognised data, decoding error, truncated data, an
//   unsupported colour space, a failed or short write) into the abort byte.
//   No exception leaves the reader or the writer for bad data, and none
//   crosses library frames: the stream callbacks catch everything.
// - The image size and every decoded component are checked against the
//   pixel budget before the library decodes, and only the components the
//   bitmap needs are decoded.
// - A code stream without a colour space counts as grey for one or two
//   components and RGB for three or more.
// - Each call owns its codec, stream and image.
#pragma once

#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

enum TJpeg2000Output { j2kJp2File, j2kCodeStream };

// Jp2HeaderTest and J2kHeaderTest live with content detection.

// Reads a JP2 file or a code stream at the stream's position.
void Jpeg2000Read(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                  bool previewOnly);

// Writes a 24-bit or 1-bit bitmap (others from a 24-bit copy) in the form
// asked for. Failure sets the abort byte.
void Jpeg2000Write(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                   TJpeg2000Output output);

// The coding options of the writer as text: "rate=" and J2kRate (decimal
// point whatever the locale), then " prg=lrcp" or " prg=rlcp".
std::string Jpeg2000OptionText(const TIOParamsVals& params);

// The YCbCr tables of the reader, by 8-bit sample.
struct TYCbCrTables {
  int RedFromCr[256];
  int BlueFromCb[256];
  int GreenFromCr[256];
  int GreenFromCb[256];
};
const TYCbCrTables& YCbCrTables();

}  // namespace img

namespace img {

// The registry's procedures for JP2 files and for bare code streams.
TFormatCodec Jp2Codec();
TFormatCodec J2kCodec();

}  // namespace img

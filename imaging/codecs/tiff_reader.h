// TIFF reader: decodes one image (IFD) of a TIFF stream into a TImgBitmap,
// its alpha channel into a TImgMask, and fills TIOParamsVals with the
// image's description and its EXIF, IPTC, ICC and annotation metadata.
// Compressions: none, CCITT MH/G3/G4, LZW (through the procedure cell),
// PackBits, Deflate (zlib) and JPEG (new style per strip or tile, old style
// as one interchange stream, both through the JPEG codec).
//
// Contract ("trust nothing from the file"):
// - Every offset, count and size read from the file is checked against the
//   data before use, in 64-bit arithmetic; the bitmap passes the pixel budget
//   before anything is decoded; tiles and strip arrays are validated.
// - IFD chains end on a pointer back to any IFD already visited, on a cap of
//   IFDs and on anything outside the data.
// - Bad data sets the abort byte of the progress record and returns; no
//   exception leaves the reader for bad data. Params written before the
//   failure (description, metadata) stay.
// - A strip whose data are shorter than its rows leaves the rows it cannot
//   cover as decoded so far (zero, or white for CCITT); nothing is read past
//   the data.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

namespace img {

struct TTiffReadOptions {
  bool PreviewOnly = false;
  // Offsets count from the stream's position on entry; otherwise from the
  // stream's start (the writer's offsets when a stream header precedes it).
  bool FromCurrentPosition = true;
  bool IgnoreAlpha = false;
  // Decoding an EXIF thumbnail: images over 400 pixels are refused.
  bool ExifThumbnail = false;
  // Bytes from the entry position that belong to the file; -1 to the end.
  int64_t DataLimit = -1;
  // The search engine's build: a JPEG-compressed page (compression 7) that
  // also carries an interchange offset (tag 513, JPEG process below 2) is
  // decoded from that interchange stream, as old-style JPEG pages are.
  bool OldJpegWithInterchange = false;
  // Measures the old-style interchange stream (bytes from the position to
  // its EOI, the position left); unset: JpegStreamLength.
  int64_t (*JpegStreamLength)(TStream& stream) = nullptr;
};

// Reads image params->TiffImageIndex. Without params only the image count is
// produced (and the read reports failure, as no image was chosen).
// `mask`: the alpha mask; the reader makes one when the image has alpha and
// none was given (unless alpha is ignored).
void TiffRead(TImgBitmap& bitmap, TStream& stream, int32_t& imageCount, TIOParamsVals* params,
              TCodecProgress& progress, std::unique_ptr<TImgMask>* mask, const TTiffReadOptions& options);

// Number of images of the TIFF at the stream's position (the position is
// restored); 0 for anything that is not a TIFF.
int32_t TiffImageCount(TStream& stream);

// The EXIF procedures of exif.h over this reader.
bool TiffReadExifParams(TStream& stream, TIOParamsVals& params);
bool TiffReadExifImage(TStream& stream, TIOParamsVals& params, TImgBitmap& bitmap);

// Largest number of IFDs followed in one chain.
inline constexpr int TiffMaxIfdCount = 65536;

}  // namespace img

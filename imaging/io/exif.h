// EXIF: turning an EXIF block (a TIFF structure inside a JPEG APP1 segment,
// or at the start of a camera-raw container) into the EXIF fields and the
// EXIF thumbnail of a parameters object, and back.
//
// Contract:
// - The TIFF structure itself is read and written by the TIFF codec, which
//   lives in the codec layer above this one. The codec layer installs its
//   procedures with SetExifTiffProcs at start; until it has, no EXIF is
//   found (the loaders answer false) and no EXIF block is written.
// - An APP1 block is taken only when it is at least 6 bytes long and starts
//   with "Exif" 00 00; the TIFF structure after it is handed to the reader
//   together with its exact length.
// - A damaged EXIF block yields whatever fields and thumbnail the TIFF reader
//   could deliver; nothing here reads outside the given data.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

// The TIFF codec's services that the EXIF routines use.
struct TExifTiffProcs {
  // Reads the tags of image `params.TiffImageIndex` of the TIFF structure that
  // starts at the stream's position into `params`, without pixels. False when
  // no TIFF structure was found.
  bool (*ReadParams)(TStream& stream, TIOParamsVals& params) = nullptr;
  // Decodes image `params.TiffImageIndex` of the TIFF structure that starts at
  // the stream's position into `bitmap`. False when nothing was decoded.
  bool (*ReadImage)(TStream& stream, TIOParamsVals& params, TImgBitmap& bitmap) = nullptr;
  // Writes the params' EXIF fields (with the maker note) as a TIFF structure
  // to the stream.
  void (*WriteExif)(TIOParamsVals& params, TStream& stream) = nullptr;
};

// Installs (or, with a default-made record, removes) the TIFF procedures.
void SetExifTiffProcs(const TExifTiffProcs& procs);
const TExifTiffProcs& GetExifTiffProcs();

inline constexpr int ExifHeaderLength = 6;  // "Exif" 00 00
inline constexpr int64_t TiffHeaderSearchLimit = 131072;

// Fills the params' EXIF fields (HasExif set) from an APP1 payload and, with
// decodeThumbnail, the EXIF thumbnail (IFD1, turned upright). False, with
// HasExif untouched, for a payload that is not an EXIF block, one whose TIFF
// structure cannot be read, or when no TIFF reader is present.
bool LoadExifFromApp1(const uint8_t* data, int64_t length, TIOParamsVals& params,
                      bool decodeThumbnail = true);
// Only the thumbnail step of LoadExifFromApp1, for a reader that defers it
// until the thumbnail is wanted; call it after LoadExifFromApp1 (it uses the
// TiffOrientation that step set). False when no thumbnail was decoded (the
// thumbnail is then empty).
bool LoadExifThumbnailFromApp1(const uint8_t* data, int64_t length, TIOParamsVals& params);
// Decodes the thumbnail of the first saved APP1 marker of params.JpegMarkers.
bool LoadPendingExifThumbnail(TIOParamsVals& params);
// "Exif" 00 00 followed by the TIFF structure of the params' EXIF fields;
// empty when no TIFF writer is present.
std::vector<uint8_t> SaveExifToBuffer(TIOParamsVals& params);
// EXIF fields and thumbnail of a camera-raw container whose TIFF structure
// starts at the stream's position; the position is restored. False when no
// TIFF reader is present or no TIFF structure could be read there.
bool LoadExifFromTiff(TStream& stream, TIOParamsVals& params);
// Copies the EXIF fields through the destination's setters (so orientation
// and resolution carry TiffOrientation and the DPI along); the destination's
// ExifImageDescription comes from the source's TiffImageDescription.
// HasExif and the thumbnail are not copied.
void CopyExif(const TIOParamsVals& source, TIOParamsVals& destination);
// Offset from the stream's position of the first TIFF header ("II"/"MM", 42,
// 20306 or 21330, a first-IFD offset inside the stream) within the next 128 KB,
// or -1. The position is restored.
int64_t FindTiffHeader(TStream& stream);
// Turns an image upright by an EXIF/TIFF orientation (2 to 8; others do
// nothing).
void ApplyExifOrientation(TImgBitmap& bitmap, int orientation);
// The same turn for a reader's 8-bit transparency mask, so that it still
// covers its picture; other masks are left alone.
void ApplyExifOrientation(TImgMask& mask, int orientation);

}  // namespace img

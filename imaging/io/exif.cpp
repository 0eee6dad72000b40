/*
 * Moves EXIF data between its TIFF form and a parameters object, and turns pictures upright by
 * their orientation value. The TIFF work is done by three installed procedures, and each routine
 * that needs one checks for it first. Loading reads into a scratch parameters object, copies the
 * EXIF fields across and only then deals with the thumbnail, because turning an APP1 thumbnail
 * uses the orientation just copied. A thumbnail from an APP1 block can be left pending and decoded
 * later from the saved marker. Saving runs the other way, putting the signature in front of what
 * the TIFF writer produced.
 */
#include "imaging/io/exif.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "imaging/processing/flip_rotate.h"

namespace img {

namespace {

TExifTiffProcs& InstalledProcs() {
  // Created on first use, so procedures can be installed even during static initialisation of
  // another source file.
  static TExifTiffProcs procs;
  return procs;
}

constexpr uint8_t ExifSignature[ExifHeaderLength] = {'E', 'x', 'i', 'f', 0, 0};

bool IsExifBlock(const uint8_t* data, int64_t length) {
  // The null and length checks come first, so the comparison never reads past a block shorter than
  // the signature.
  return data != nullptr && length >= ExifHeaderLength &&
         std::memcmp(data, ExifSignature, ExifHeaderLength) == 0;
}

// The old thumbnail is dropped before a new decode, so a failed decode cannot leave the previous
// picture's thumbnail in place.
TImgBitmap& EmptiedThumbnail(TIOParamsVals& params) {
  TImgBitmap& thumbnail = params.GetExifThumbnail();
  thumbnail.FreeImage(true);
  return thumbnail;
}

// Decodes image `index` of the TIFF structure at `start` into the thumbnail;
// false when nothing was decoded.
bool DecodeTiffImage(TStream& stream, int64_t start, TIOParamsVals& scratch, int index, TImgBitmap& thumbnail) {
  const TExifTiffProcs& procs = InstalledProcs();
  if (procs.ReadImage == nullptr) return false;
  scratch.TiffImageIndex = index;
  // Offsets in a TIFF structure count from its start, and earlier reads have moved the stream, so
  // each decode begins with a seek back.
  stream.Seek(start, soBeginning);
  return procs.ReadImage(stream, scratch, thumbnail) && !thumbnail.IsEmpty();
}

}  // namespace

void SetExifTiffProcs(const TExifTiffProcs& procs) { InstalledProcs() = procs; }
const TExifTiffProcs& GetExifTiffProcs() { return InstalledProcs(); }

bool LoadExifFromApp1(const uint8_t* data, int64_t length, TIOParamsVals& params, bool decodeThumbnail) {
  const TExifTiffProcs& procs = InstalledProcs();
  // Returning here leaves `params` entirely as it was. Past this point the old thumbnail is gone
  // even when the read fails, but the EXIF fields are still untouched because the reader fills
  // `scratch`.
  if (!IsExifBlock(data, length) || procs.ReadParams == nullptr) return false;
  TIOParamsVals scratch(params.Owner);
  TImgMemStream stream(data + ExifHeaderLength, length - ExifHeaderLength);
  params.ExifThumbnailPending = false;
  EmptiedThumbnail(params);
  if (!procs.ReadParams(stream, scratch)) return false;
  // Must precede the thumbnail step, which turns the picture by the TiffOrientation set through
  // this copy.
  CopyExif(scratch, params);
  params.HasExif = true;
  // Decoding the thumbnail costs a second JPEG decode; most loads never look
  // at it, so it waits in the saved APP1 marker until asked for.
  if (decodeThumbnail)
    LoadExifThumbnailFromApp1(data, length, params);
  else
    params.ExifThumbnailPending = true;
  return true;
}

bool LoadExifThumbnailFromApp1(const uint8_t* data, int64_t length, TIOParamsVals& params) {
  if (!IsExifBlock(data, length)) return false;
  params.ExifThumbnailPending = false;  // this decode answers any pending one
  TImgBitmap& thumbnail = EmptiedThumbnail(params);
  TIOParamsVals scratch(params.Owner);
  TImgMemStream stream(data + ExifHeaderLength, length - ExifHeaderLength);
  // Index 1 is the second image of the structure, where EXIF keeps the thumbnail; index 0
  // describes the main picture. A failed decode may leave partial pixels, so the bitmap is freed
  // again.
  if (!DecodeTiffImage(stream, 0, scratch, 1, thumbnail)) {
    thumbnail.FreeImage(true);
    return false;
  }
  ApplyExifOrientation(thumbnail, params.TiffOrientation);
  return true;
}

bool LoadPendingExifThumbnail(TIOParamsVals& params) {
  constexpr uint8_t kApp1Marker = 0xE1;
  // Only the first APP1 marker is considered. If it holds something other than EXIF, the signature
  // check in LoadExifThumbnailFromApp1 answers false.
  const int exif = params.JpegMarkers.IndexOfType(kApp1Marker);
  if (exif < 0) return false;
  return LoadExifThumbnailFromApp1(params.JpegMarkers.GetMarkerData(exif), params.JpegMarkers.GetMarkerLength(exif),
                                   params);
}

std::vector<uint8_t> SaveExifToBuffer(TIOParamsVals& params) {
  const TExifTiffProcs& procs = InstalledProcs();
  if (procs.WriteExif == nullptr) return {};
  TImgMemoryStream stream;
  procs.WriteExif(params, stream);
  // When the writer produced nothing, the result is empty rather than a bare signature. Otherwise
  // it is 6 bytes longer than the structure: 200 bytes written give a buffer of 206.
  if (stream.Size() == 0) return {};
  std::vector<uint8_t> buffer(std::begin(ExifSignature), std::end(ExifSignature));
  buffer.insert(buffer.end(), stream.Data().begin(), stream.Data().end());
  return buffer;
}

bool LoadExifFromTiff(TStream& stream, TIOParamsVals& params) {
  const TExifTiffProcs& procs = InstalledProcs();
  if (procs.ReadParams == nullptr) return false;
  // Remembered because the container may start anywhere in the stream; both decodes and the final
  // seek return to it.
  const int64_t start = stream.Position();
  TIOParamsVals scratch(params.Owner);
  scratch.TiffImageIndex = 0;
  TImgBitmap& thumbnail = EmptiedThumbnail(params);
  const bool found = procs.ReadParams(stream, scratch);
  if (found) {
    // Copied before the decodes, which are handed `scratch` as well, so whatever they change in it
    // does not reach the caller's fields.
    CopyExif(scratch, params);
    params.HasExif = true;
    // The first image of a raw container is often an empty (all black)
    // placeholder; the preview is then the second one.
    if (!DecodeTiffImage(stream, start, scratch, 0, thumbnail) || IsAllZero(thumbnail)) {
      thumbnail.FreeImage(true);
      // The second image is held to the same test, so an all-black one leaves the thumbnail empty.
      // Unlike an APP1 thumbnail, the preview is not turned here.
      if (!DecodeTiffImage(stream, start, scratch, 1, thumbnail) || IsAllZero(thumbnail))
        thumbnail.FreeImage(true);
    }
  }
  stream.Seek(start, soBeginning);
  return found;
}

void CopyExif(const TIOParamsVals& source, TIOParamsVals& destination) {
  // Copying an object onto itself would replace its ExifImageDescription with its
  // TiffImageDescription, so that case is left alone.
  if (&source == &destination) return;
  destination.CopyExifTags(source);
  destination.SetExifOrientation(source.ExifOrientation);
  destination.SetExifXResolution(source.ExifXResolution);
  destination.SetExifYResolution(source.ExifYResolution);
  destination.ExifImageDescription = source.TiffImageDescription;
}

namespace {


bool IsTiffMagic(uint32_t magic) { return magic == 42 || magic == 20306 || magic == 21330; }

}  // namespace

int64_t FindTiffHeader(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  // Covers what is left of the stream up to the search limit; a position at or past the end gives
  // an empty buffer, no read and the result -1.
  std::vector<uint8_t> buffer(size_t(std::clamp<int64_t>(size - start, 0, TiffHeaderSearchLimit)));
  const int64_t n = buffer.empty() ? 0 : stream.Read(buffer.data(), int64_t(buffer.size()));
  stream.Seek(start, soBeginning);
  // All 8 header bytes must lie in the buffer, so a header cut off by the search limit is not
  // found.
  for (int64_t i = 0; i + 8 <= n; ++i) {
    const uint8_t* p = buffer.data() + i;
    const bool little = p[0] == 'I' && p[1] == 'I';
    const bool big = p[0] == 'M' && p[1] == 'M';
    if (!little && !big) continue;
    // The number is read in the order the two letters announce, so "II" followed by 2A 00 gives
    // 42, while "II" followed by 00 2A gives 10752 and the search moves on.
    if (!IsTiffMagic(base::LoadOrdered(p + 2, 2, little))) continue;
    // An offset of 0x80000000 or more turns negative in the cast and is rejected by the next
    // check. The upper bound is the size of the whole stream, not the distance from this
    // candidate.
    const int32_t offset = int32_t(base::LoadOrdered(p + 4, 4, little));
    if (offset >= 0 && offset < size) return i;
  }
  return -1;
}

namespace {
void RotateQuarter(TImgBitmap& bitmap, double angle) { RotateBitmap(bitmap, false, nullptr, {}, 0, angle); }
}  // namespace

// The corrections the orientation tag (274) defines for its eight values;
// positive angles turn counter-clockwise.
void ApplyExifOrientation(TImgBitmap& bitmap, int orientation) {
  // Values 2 to 4 keep the picture's size; 5 to 8 swap width and height.
  switch (orientation) {
    case 2:
      FlipBitmap(bitmap, FlipHorizontal);
      break;
    case 3:
      FlipBitmap(bitmap, FlipVertical);
      FlipBitmap(bitmap, FlipHorizontal);
      break;
    case 4:
      FlipBitmap(bitmap, FlipVertical);
      break;
    case 5:
      // The turn must come before the flip. For 5, pixel (x, y) goes to (H-1-y, x) and then to (y,
      // x), a mirror along the main diagonal; flipping first would give the result meant for 7.
      RotateQuarter(bitmap, -90);
      FlipBitmap(bitmap, FlipHorizontal);
      break;
    case 6:
      RotateQuarter(bitmap, -90);
      break;
    case 7:
      RotateQuarter(bitmap, 90);
      FlipBitmap(bitmap, FlipHorizontal);
      break;
    case 8:
      RotateQuarter(bitmap, 90);
      break;
    default:
      break;
  }
}

void ApplyExifOrientation(TImgMask& mask, int orientation) {
  if (orientation < 2 || orientation > 8 || mask.BitsPerPixel() != 8 || mask.Width() <= 0) return;
  // Turned as a picture of three equal channels: the turns are made for
  // 24-bit images.
  TImgBitmap plane;
  plane.SetLocation(imgInMemory);
  if (!plane.Allocate(mask.Width(), mask.Height(), imgBGR24)) return;
  for (int y = 0; y < mask.Height(); ++y) {
    const uint8_t* from = mask.GetScanline(y);
    uint8_t* to = plane.GetScanline(y);
    for (int x = 0; x < mask.Width(); ++x) to[3 * x] = to[3 * x + 1] = to[3 * x + 2] = from[x];
  }
  ApplyExifOrientation(plane, orientation);
  // Asked before Allocate, which gives the mask new storage and size.
  const bool empty = mask.IsEmpty();
  if (!mask.Allocate(plane.Width(), plane.Height(), 8)) return;
  for (int y = 0; y < mask.Height(); ++y) {
    const uint8_t* from = plane.GetScanline(y);
    uint8_t* to = mask.GetScanline(y);
    // The three channels are equal, so reading one of them recovers the mask value.
    for (int x = 0; x < mask.Width(); ++x) to[x] = from[3 * x];
  }
  // The bounds still describe the unturned mask, so they are reset to the full new area: a 40 x 30
  // mask with orientation 6 ends with Right 30 and Bottom 40.
  if (!empty) {
    mask.Left = mask.Top = 0;
    mask.Right = mask.Width();
    mask.Bottom = mask.Height();
  }
  mask.CheckFull();
}

}  // namespace img

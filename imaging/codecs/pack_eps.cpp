#include "imaging/codecs/pack_eps.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "imaging/codecs/codec_support.h"
#include "imaging/codecs/tiff_reader.h"
#include "imaging/io/io_params.h"

namespace img {

namespace {

bool HasBinaryHeader(const TPackBytes& file) {
  return file.Has(0, EpsBinaryHeaderSize) && file.Le32(0) == 0xC6D3D0C5u;
}

bool IsEpsfText(const TPackBytes& file) {
  if (!file.Matches(0, "%!PS-Adobe-")) return false;
  // "EPSF" on the first line.
  const int64_t limit = std::min<int64_t>(file.Size(), 256);
  for (int64_t i = 0; i + 4 <= limit; ++i) {
    const uint8_t c = file.Data()[i];
    if (c == '\r' || c == '\n') break;
    if (std::memcmp(file.Data() + i, "EPSF", 4) == 0) return true;
  }
  return false;
}

}  // namespace

bool EpsHeaderTest(const TPackBytes& head) { return HasBinaryHeader(head) || IsEpsfText(head); }

void EpsReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  if (!HasBinaryHeader(file)) PackFail("EPS without a TIFF preview");
  const int64_t tiffOffset = file.Le32(20);
  const int64_t tiffLength = file.Le32(24);
  if (tiffOffset == 0 || tiffLength == 0) PackFail("EPS without a TIFF preview");
  TImgMemStream preview(file.At(tiffOffset, tiffLength), tiffLength);
  TImgBitmap decoded;
  TIOParamsVals params;
  uint8_t aborted = 0;
  TCodecProgress tiffProgress = progress;
  tiffProgress.Abort = &aborted;
  int32_t count = 0;
  TiffRead(decoded, preview, count, &params, tiffProgress, nullptr, TTiffReadOptions{});
  if (aborted != 0 || decoded.IsEmpty()) PackFail("TIFF preview unreadable");
  PackAllocate(image, decoded.Width(), decoded.Height(), params.BitsPerSample, params.SamplesPerPixel);
  if (decoded.PixelFormat() == imgBGR24) {
    image.Bitmap.AssignImage(decoded);
  } else {
    std::unique_ptr<TImgBitmap> rgb = CopyInFormat(decoded, imgBGR24);
    if (rgb->IsEmpty() || rgb->PixelFormat() != imgBGR24) PackFail("TIFF preview not convertible");
    image.Bitmap.AssignImage(*rgb);
  }
  if (image.Bitmap.PixelFormat() != imgBGR24 || image.Bitmap.Width() != image.Width)
    PackFail("TIFF preview not convertible");
}

}  // namespace img

/*
 * Implements the bounds checks, allocation and progress calls that the pack's readers share. Load
 * reports failure by its result, while the other checks end in PackFail, which throws.
 * PackAllocate records the image size that PackAllocateMask later relies on, so it has to run
 * first.
 */
#include "imaging/codecs/pack_support.h"

#include <cstring>

namespace img {

bool TPackBytes::Load(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t total = stream.Size();
  if (start < 0 || total < start || total - start > PackMaxFileBytes) return false;
  owned_.assign(size_t(total - start), 0);
  if (stream.Read(owned_.data(), int64_t(owned_.size())) != int64_t(owned_.size())) return false;
  // data_ points into owned_, so it holds only as long as that buffer is neither resized nor
  // released.
  data_ = owned_.data();
  size_ = int64_t(owned_.size());
  return true;
}

const uint8_t* TPackBytes::At(int64_t offset, int64_t length) const {
  if (!Has(offset, length)) PackFail("read past the end of the file");
  return data_ + offset;
}

bool TPackBytes::Matches(int64_t offset, const char* text) const {
  const int64_t length = int64_t(std::strlen(text));
  return Has(offset, length) && std::memcmp(data_ + offset, text, size_t(length)) == 0;
}

void TPackCursor::Skip(int64_t count) {
  if (count < 0 || !bytes_.Has(position_, count)) PackFail("skip past the end of the file");
  position_ += count;
}

const uint8_t* TPackCursor::Take(int64_t count) {
  // At throws before the position moves, so a failed Take leaves the cursor where it was.
  const uint8_t* p = bytes_.At(position_, count);
  position_ += count;
  return p;
}

void PackAllocate(TPackImage& image, int64_t width, int64_t height, int bitsPerSample, int samplesPerPixel) {
  if (width <= 0 || height <= 0 || !ImageSizeAllowed(width, height, imgBGR24) ||
      !image.Bitmap.Allocate(int(width), int(height), imgBGR24))
    PackFail("image size refused");
  image.Width = int(width);
  image.Height = int(height);
  image.BitsPerSample = bitsPerSample;
  image.SamplesPerPixel = samplesPerPixel;
}

TImgMask& PackAllocateMask(TPackImage& image) {
  image.Mask = std::make_unique<TImgMask>();
  if (!image.Mask->Allocate(image.Width, image.Height, 8)) {
    // The mask is dropped before throwing, so that image.Mask never points to one without memory.
    image.Mask.reset();
    PackFail("image size refused");
  }
  image.Mask->Fill(255);
  return *image.Mask;
}

void PackCheckExpansion(int64_t codedBytes, int64_t samples, int64_t bestRatio) {
  // The limit of 2^40 coded bytes keeps the product within 64 bits: at a ratio of 64 it stays at
  // or below 2^46.
  if (codedBytes < 0 || samples < 0 || bestRatio <= 0 || codedBytes > (int64_t(1) << 40) ||
      codedBytes * bestRatio < samples)
    PackFail("coded data too short for the image");
}

void PackRowProgress(TCodecProgress& progress, int64_t row, int64_t rows) {
  progress.PerRowFactor = rows > 0 ? 100.0 / double(rows) : 0;
  progress.RowCounter = int32_t(row);
  if (!progress.ReportRow()) PackFail("cancelled");
}

void PackFail(const char* what) { throw EPackFormatError(what); }

}  // namespace img

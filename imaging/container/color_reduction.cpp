/*
 * Turns images into 1-bit ones by a dither or a threshold, and supplies colour, bit and
 * channel-order helpers for row work. The conversions read a source row, build the packed output
 * in a zeroed buffer and hand it to StoreRow, so padding bits come out as zero. OrderedDither and
 * ConvertByThreshold work on a separate bitmap and assign it to the image at the end, because the
 * source rows must stay intact while they are read. CopyBits and the other raw-buffer routines
 * know nothing of bitmaps, so their callers must supply buffers that are large enough.
 */
#include "imaging/container/color_reduction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "imaging/container/numeric.h"
#include "imaging/container/pixel_formats.h"

namespace img {

namespace {

// Holds each value from 0 to 63 once, so a uniform grey level of n turns on n pixels in every 8x8
// block.
constexpr uint8_t kDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

constexpr TRGB kBlack{0, 0, 0};

// Eight source bits from bit `bit`, zeros beyond the source's length.
uint8_t SourceByteAt(const uint8_t* source, int64_t length, int64_t bit) {
  // Joins two neighbouring bytes into a 16-bit window and shifts the wanted bits into its upper
  // half. For bytes 0xB3, 0x40 and bit 3, 0xB340 << 3 = 0x59A00; dropping the low 8 bits and
  // keeping one byte gives 0x9A.
  const int64_t index = bit >> 3;
  const int shift = int(bit & 7);
  const unsigned hiByte = index < length ? source[index] : 0;
  const unsigned loByte = index + 1 < length ? source[index + 1] : 0;
  return uint8_t((((hiByte << 8) | loByte) << shift) >> 8);
}

bool SourceBitAt(const uint8_t* source, int64_t length, int64_t bit) {
  return (bit >> 3) < length && TestBit(source, bit);
}


}  // namespace

int RowPercent(int y, int height) {
  // The added 0.5 avoids a division by zero for height 0 and keeps the last row just under 100:
  // row 9 of 10 gives 100 / 10.5 * 10 = 95.
  const int percent = int(100.0 / (double(height) + 0.5) * double(y + 1));
  return std::clamp(percent, 0, 100);
}

void ReportPercent(const TImgProgressEvent& progress, void* sender, int percent) {
  if (progress) progress(sender, percent);
}

void ReadRowColours(TImgBitmap& image, int y, std::vector<TRGB>& out) {
  const int width = image.GetWidth();
  // The output gets its full width before the row is fetched, so a missing row reads as black and
  // callers can index up to width - 1.
  out.assign(size_t(std::max(width, 0)), kBlack);
  const uint8_t* row = image.GetScanline(y);
  if (row == nullptr) return;
  const TImgPixelFormat format = image.GetPixelFormat();
  const TRGB* palette = image.Palette();
  for (int x = 0; x < width; ++x) out[size_t(x)] = RowPixelRGB(format, row, palette, x);
}

bool AllocateBilevelLike(TImgBitmap& image, TImgBitmap& target) {
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  // A target that already fits keeps its old pixels, so the caller has to overwrite every row.
  if (target.GetPixelFormat() == imgBW1 && target.GetWidth() == width &&
      target.GetHeight() == height && !target.IsEmpty())
    return true;
  return target.Allocate(width, height, imgBW1);
}

void StoreRow(TImgBitmap& bitmap, int y, const std::vector<uint8_t>& bytes) {
  uint8_t* row = bitmap.GetScanline(y);
  // The buffer must not be longer than the bitmap's row; the callers here size it with
  // GetRowLength.
  if (row != nullptr) std::memcpy(row, bytes.data(), bytes.size());
}

int OrderedDitherThreshold(int x, int y) { return kDitherMatrix[x & 7][y & 7]; }

// Compares each pixel's grey level, reduced to 0..63, with the matrix value at its position. The
// image is replaced only after all rows are done, so the early returns leave it as it was.
void OrderedDither(TImgBitmap& image, void* sender, const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty()) return;
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  TImgBitmap bilevel;
  if (!bilevel.Allocate(width, height, imgBW1)) return;
  std::vector<uint8_t> out(size_t(bilevel.GetRowLength()));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.GetScanline(y);
    if (row == nullptr) return;
    std::fill(out.begin(), out.end(), 0);
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + size_t(x) * 3;
      // Near-white pixels get level 64, above every threshold. Otherwise 255 >> 2 = 63 would not
      // exceed the matrix value 63, and white areas would show black dots.
      const int level = (px[0] > 250 && px[1] > 250 && px[2] > 250)
                            ? 64
                            : (GrayOfRGB(px[2], px[1], px[0]) >> 2);
      if (level > OrderedDitherThreshold(x, y)) PutBit(out.data(), x, true);
    }
    StoreRow(bilevel, y, out);
    ReportPercent(progress, sender, RowPercent(y, height));
  }
  image.AssignImage(bilevel);
}

void ThresholdToBilevel(TImgBitmap& source, TImgBitmap& destination, int threshold, void* sender,
                        const TImgProgressEvent& progress) {
  if (source.IsEmpty() || source.GetPixelFormat() == imgNone) return;
  if (source.GetPixelFormat() == imgBW1) {
    if (&source != &destination) destination.AssignImage(source);
    return;
  }
  if (&source == &destination) return;  // the rows would be overwritten while read
  int t = threshold;
  if (threshold == -1) {
    // The average is itself turned into a grey level, and pixels equal to it become white. An
    // evenly coloured image therefore comes out all white.
    const TRGB average = AverageColor(source);
    t = GrayOfColor(average);
  }
  if (!AllocateBilevelLike(source, destination)) return;
  const int width = source.GetWidth();
  const int height = source.GetHeight();
  std::vector<TRGB> colours;
  std::vector<uint8_t> out(size_t(destination.GetRowLength()));
  for (int y = 0; y < height; ++y) {
    ReadRowColours(source, y, colours);
    std::fill(out.begin(), out.end(), 0);
    for (int x = 0; x < width; ++x)
      if (GrayOfColor(colours[size_t(x)]) >= t) PutBit(out.data(), x, true);
    StoreRow(destination, y, out);
    ReportPercent(progress, sender, RowPercent(y, height));
  }
}

// Goes through a second bitmap because ThresholdToBilevel does nothing when source and destination
// are the same non-bilevel image. The size already matches, so that routine writes into this
// bitmap without a new allocation.
void ConvertByThreshold(TImgBitmap& image, int threshold, void* sender,
                        const TImgProgressEvent& progress) {
  if (image.IsEmpty()) return;
  TImgBitmap bilevel;
  if (!bilevel.Allocate(image.GetWidth(), image.GetHeight(), imgBW1)) return;
  ThresholdToBilevel(image, bilevel, threshold, sender, progress);
  image.AssignImage(bilevel);
}

TRGB AverageColor(TImgBitmap& image) {
  if (image.IsEmpty()) return kBlack;
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  if (width <= 0 || height <= 0) return kBlack;
  int64_t red = 0, green = 0, blue = 0;
  std::vector<TRGB> colours;
  for (int y = 0; y < height; ++y) {
    ReadRowColours(image, y, colours);
    int64_t rowRed = 0, rowGreen = 0, rowBlue = 0;
    for (const TRGB& c : colours) {
      rowRed += c.r;
      rowGreen += c.g;
      rowBlue += c.b;
    }
    // Both divisions cut off the fraction: a row of 10, 10, 11 counts as 31 / 3 = 10. Averaging by
    // row also keeps the column totals small.
    red += rowRed / width;
    green += rowGreen / width;
    blue += rowBlue / width;
  }
  // TRGB is initialised in the order blue, green, red.
  return TRGB{uint8_t(blue / height), uint8_t(green / height), uint8_t(red / height)};
}

int NearestPaletteIndex(const TRGB* palette, int count, const TRGB& colour) {
  if (palette == nullptr || count <= 0) return 0;
  // The largest possible distance is 3 * 255 = 765, so the first entry always beats this start
  // value. The strict comparison below then keeps the earliest of equal entries.
  int best = 1000;
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const TRGB& p = palette[i];
    const int d = std::abs(int(p.r) - colour.r) + std::abs(int(p.g) - colour.g) +
                  std::abs(int(p.b) - colour.b);
    if (d < best) {
      best = d;
      result = i;
    }
  }
  return result;
}

bool TestBit(const uint8_t* buffer, int64_t n) {
  if (buffer == nullptr || n < 0) return false;
  return RowBit(buffer, n);
}

void PutBit(uint8_t* buffer, int64_t n, bool value) {
  if (buffer == nullptr || n < 0) return;
  SetRowBit(buffer, n, value);
}

// Works in three stages so that the middle one can write whole bytes. For destBitOffset = 3 and
// bitCount = 20, the head copies 5 bits, the body one byte and the tail 7 bits. The source may be
// at a different bit position, which SourceByteAt evens out.
void CopyBits(uint8_t* destination, const uint8_t* source, int64_t destBitOffset,
              int64_t sourceLength, int64_t bitCount, int64_t sourceBitOffset) {
  if (destination == nullptr || source == nullptr) return;
  if (bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  int64_t done = 0;
  // Head: single bits up to a destination byte boundary.
  while (done < bitCount && ((destBitOffset + done) & 7) != 0) {
    PutBit(destination, destBitOffset + done, SourceBitAt(source, sourceLength, sourceBitOffset + done));
    ++done;
  }
  // Body: whole destination bytes.
  while (bitCount - done >= 8) {
    destination[(destBitOffset + done) >> 3] =
        SourceByteAt(source, sourceLength, sourceBitOffset + done);
    done += 8;
  }
  // Tail: the bits after the run keep their values.
  while (done < bitCount) {
    PutBit(destination, destBitOffset + done, SourceBitAt(source, sourceLength, sourceBitOffset + done));
    ++done;
  }
}

void CopySwapRedBlue(uint8_t* destination, const uint8_t* source, int64_t n) {
  if (destination == nullptr || source == nullptr) return;
  for (int64_t i = 0; i < n; ++i) {
    // All three bytes are read before the first write, so destination and source may be the same
    // buffer.
    const uint8_t b0 = source[i * 3];
    const uint8_t b1 = source[i * 3 + 1];
    const uint8_t b2 = source[i * 3 + 2];
    destination[i * 3] = b2;
    destination[i * 3 + 1] = b1;
    destination[i * 3 + 2] = b0;
  }
}

// Here n counts 3-byte pixels, not bytes; the middle byte stays in place.
void SwapRedBlue(uint8_t* pixels, int64_t n) {
  if (pixels == nullptr) return;
  for (int64_t i = 0; i < n; ++i) std::swap(pixels[i * 3], pixels[i * 3 + 2]);
}

void SwapPaletteRedBlue(TRGB* palette, int64_t n) {
  if (palette == nullptr) return;
  for (int64_t i = 0; i < n; ++i) std::swap(palette[i].r, palette[i].b);
}

}  // namespace img

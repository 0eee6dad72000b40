/*
 * Converts images between colour depths at two levels. The whole-image operations check the
 * format, work row by row and report progress after each row; those that change an image's format
 * build the result in a second bitmap or read from a copy, because reallocating would destroy the
 * pixels still to be read. The row and bit helpers at the end work on plain buffers, where pixels
 * are packed with the leftmost one in the highest bits and colours are stored blue, green, red.
 * Calls with an unsuitable format or an empty image mostly return without doing anything.
 */
#include "imaging/core/color_depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/core/pixel_formats.h"
#include "imaging/core/processing.h"
#include "imaging/core/quantizer.h"

namespace img {

namespace {

// Holds each value from 0 to 63 exactly once, so a level of k, compared with a strict
// greater-than, sets k of the 64 cells.
constexpr uint8_t kDitherMatrix[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},  {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// Trunc(100 / (height + 0.5) * (y + 1)), the per-row progress of these loops.
int RowPercent(int y, int height) {
  // The half in the divisor keeps the last row just below 100: with 10 rows it gives 100 / 10.5 *
  // 10 = 95.2, reported as 95.
  const int percent = int(100.0 / (double(height) + 0.5) * double(y + 1));
  return std::clamp(percent, 0, 100);
}

void Report(const TImgProgressEvent& progress, void* sender, int percent) {
  if (progress) progress(sender, percent);
}

// One row of any pixel format as colours (the rules of GetPixelRGB).
void ReadRowColours(TImgBitmap& image, int y, std::vector<TRGB>& out) {
  const int width = image.GetWidth();
  // Filling with black first fixes the length at width and makes a row that cannot be read count
  // as black.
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
  // A target that already fits is reused with its old pixels, which is harmless because the caller
  // stores complete rows over them.
  if (target.GetPixelFormat() == imgBW1 && target.GetWidth() == width &&
      target.GetHeight() == height && !target.IsEmpty())
    return true;
  return target.Allocate(width, height, imgBW1);
}

// Writes a prepared row (row length bytes) into a bitmap row.
void StoreRow(TImgBitmap& bitmap, int y, const std::vector<uint8_t>& bytes) {
  uint8_t* row = bitmap.GetScanline(y);
  // Copies as many bytes as the vector holds, so the vector must be sized from the row length of
  // this same bitmap.
  if (row != nullptr) std::memcpy(row, bytes.data(), bytes.size());
}

// Bytes used by the pixels alone, without row padding: 10 pixels take 2 bytes at 1 bit, 5 at 4
// bits and 30 at 24 bits. The result 0 marks an unsupported depth, and ConvertRowDepth gives up on
// it.
int DestinationLength(int width, int bits) {
  switch (bits) {
    case 1: return (width + 7) / 8;
    case 4: return (width + 1) / 2;
    case 8: return width;
    case 24: return width * 3;
    default: return 0;
  }
}

uint8_t NibbleAt(const uint8_t* row, int x) {
  return (x & 1) == 0 ? uint8_t(row[x / 2] >> 4) : uint8_t(row[x / 2] & 0x0F);
}

// One 1-bit row as width blue, green, red triples through the expansion table.
void ExpandBilevelRow(const uint8_t* in, uint8_t* out, int width) {
  const auto& table = BilevelExpansionTable();
  // For 10 pixels, one whole source byte gives 24 output bytes and the 2 remaining pixels give 6
  // more from the next byte. When width is a multiple of 8 there is no next byte, hence the test
  // on rest.
  const int whole = width / 8;
  const int rest = width % 8;
  for (int i = 0; i < whole; ++i) std::memcpy(out + size_t(i) * 24, table[in[i]].data(), 24);
  if (rest > 0) std::memcpy(out + size_t(whole) * 24, table[in[whole]].data(), size_t(rest) * 3);
}

}  // namespace

const TBilevelExpansionTable& BilevelExpansionTable() {
  // Built on the first call and then shared; the language makes the initialisation of a local
  // static happen once even with several threads.
  static const TBilevelExpansionTable table = [] {
    TBilevelExpansionTable t{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 8; ++k) {
        // The highest bit is the leftmost pixel, so for b = 0x80 only the first three bytes of the
        // entry are 255.
        const uint8_t v = (b >> (7 - k)) & 1 ? 255 : 0;
        t[size_t(b)][size_t(k) * 3] = v;
        t[size_t(b)][size_t(k) * 3 + 1] = v;
        t[size_t(b)][size_t(k) * 3 + 2] = v;
      }
    return t;
  }();
  return table;
}

// The x coordinate picks the outer index, so (1, 0) gives 48 and (0, 1) gives 32. Masking with 7
// repeats the pattern every 8 pixels both ways.
int OrderedDitherThreshold(int x, int y) { return kDitherMatrix[x & 7][y & 7]; }

// --- whole-image operations -----------------------------------------------------

void ExpandBilevel(TImgBitmap& source, TImgBitmap& destination, void* sender,
                   const TImgProgressEvent& progress) {
  if (source.GetPixelFormat() != imgBW1 || source.IsEmpty()) return;
  const int width = source.GetWidth();
  const int height = source.GetHeight();
  // The destination is reallocated before the first source row is read, so it must not be the
  // source itself; ConvertImageTo24Bit passes a copy for this reason.
  if (!destination.Allocate(width, height, imgBGR24)) return;
  std::vector<uint8_t> sourceRow(size_t(source.GetRowLength()));
  std::vector<uint8_t> out(size_t(destination.GetRowLength()), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = source.GetScanline(y);
    if (in == nullptr) return;
    std::memcpy(sourceRow.data(), in, sourceRow.size());
    ExpandBilevelRow(sourceRow.data(), out.data(), width);
    StoreRow(destination, y, out);
    Report(progress, sender, RowPercent(y, height));
  }
}

void ExpandBilevelTBitmap(const TBitmap& source, TBitmap& destination, void* sender,
                          const TImgProgressEvent& progress) {
  if (source.PixelFormat() != pf1bit) return;
  const int width = source.Width();
  const int height = source.Height();
  // This clears the pixels when the format changes, so source and destination must be different
  // bitmaps.
  destination.SetPixelFormat(pf24bit);
  destination.SetSize(width, height);
  if (destination.Width() != width || destination.Height() != height) return;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = source.ScanLine(y);
    uint8_t* out = destination.ScanLine(y);
    if (in == nullptr || out == nullptr) return;
    // A destination that already had this format and size was not reallocated and still holds old
    // bytes; clearing the row also zeroes its padding.
    std::memset(out, 0, size_t(destination.RowLength()));
    ExpandBilevelRow(in, out, width);
    Report(progress, sender, RowPercent(y, height));
  }
}

void CopyTBitmap(const TBitmap& source, TBitmap& destination) {
  if (&source == &destination) return;
  // An empty source turns into a bitmap of size 1 x 1 in the source's format, and its palette is
  // not copied. A clone of an empty bitmap therefore is not empty.
  if (source.Empty()) {
    destination.SetPixelFormat(source.PixelFormat());
    destination.SetSize(1, 1);
    return;
  }
  destination.Assign(source);
}

std::unique_ptr<TBitmap> CloneTBitmap(const TBitmap& bitmap) {
  auto copy = std::make_unique<TBitmap>();
  CopyTBitmap(bitmap, *copy);
  return copy;
}

void QuantizeInPlace(TImgBitmap& image, int n, TRGB* palette, void* sender,
                     const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty() || n <= 0) return;
  std::vector<TRGB> own;
  if (palette == nullptr) {
    own.assign(size_t(n), kBlack);
    palette = own.data();
  }
  // The quantizer reads the image only while it is constructed, so the loop below may overwrite
  // the pixels it was built from.
  const TImgQuantizer quantizer(image, palette, n, -1);
  const auto& entries = quantizer.PaletteEntries();
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.GetScanline(y);
    if (row == nullptr) return;
    for (int x = 0; x < width; ++x) {
      uint8_t* px = row + size_t(x) * 3;
      // MapToIndex stays within 0..n-1 and n is positive here, so the entry exists. The image
      // keeps its 24-bit format; only its colours are reduced.
      const TRGB& c = entries[size_t(quantizer.MapToIndex(TRGB{px[0], px[1], px[2]}))];
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
    }
    Report(progress, sender, RowPercent(y, height));
  }
}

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
      // A grey of 0..255 shifted right by 2 gives at most 63, which cannot exceed the threshold
      // 63, so near-white pixels get 64 to come out fully white. A grey of 128 gives 32 and sets
      // the cells with thresholds 0..31, half of them.
      const int level = (px[0] > 250 && px[1] > 250 && px[2] > 250)
                            ? 64
                            : (GrayOfRGB(px[2], px[1], px[0]) >> 2);
      if (level > OrderedDitherThreshold(x, y)) PutBit(out.data(), x, true);
    }
    StoreRow(bilevel, y, out);
    Report(progress, sender, RowPercent(y, height));
  }
  // The image is replaced only after the last row, so an early return above leaves it unchanged.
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
  // With -1 the threshold is the grey of the image's average colour. Because the comparison below
  // includes equality, an image of one single colour has all its bits set, even if that colour is
  // black.
  if (threshold == -1) {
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
    Report(progress, sender, RowPercent(y, height));
  }
}

void ConvertByThreshold(TImgBitmap& image, int threshold, void* sender,
                        const TImgProgressEvent& progress) {
  if (image.IsEmpty()) return;
  // A separate bitmap is needed because ThresholdToBilevel refuses to write into its own source.
  // It already has the right size and format, so it is reused there.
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
    // Each row's mean is truncated before the rows are averaged, so the result can fall below the
    // true mean: rows of 0, 1 and 1, 2 give 0 and 1, then 0, although the mean is 1.
    red += rowRed / width;
    green += rowGreen / width;
    blue += rowBlue / width;
  }
  return TRGB{uint8_t(blue / height), uint8_t(green / height), uint8_t(red / height)};
}

std::unique_ptr<TImgBitmap> ReduceToBilevel(TImgBitmap& image, TRGB& colour0, TRGB& colour1) {
  if (image.IsEmpty() || image.GetPixelFormat() == imgNone) return nullptr;
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  auto bilevel = std::make_unique<TImgBitmap>();
  if (!bilevel->Allocate(width, height, imgBW1)) return nullptr;
  std::vector<TRGB> met;  // distinct colours in order of appearance (at most 3 kept)
  size_t distinct = 0;
  std::vector<TRGB> colours;
  std::vector<uint8_t> out(size_t(bilevel->GetRowLength()));
  // Reading stops after the row in which a third colour turns up, since the result is then refused
  // anyway.
  for (int y = 0; y < height && distinct <= 2; ++y) {
    ReadRowColours(image, y, colours);
    std::fill(out.begin(), out.end(), 0);
    for (int x = 0; x < width; ++x) {
      const TRGB& c = colours[size_t(x)];
      if (std::find(met.begin(), met.end(), c) == met.end()) {
        ++distinct;
        if (met.size() < 3) met.push_back(c);
      }
      // The very first pixel's colour becomes bit 0 and the other colour bit 1.
      if (!(c == met[0])) PutBit(out.data(), x, true);
    }
    StoreRow(*bilevel, y, out);
  }
  // Exactly two colours are required, so an image of one colour gives nullptr as well.
  if (distinct != 2) return nullptr;
  auto level = [](const TRGB& c) {
    const int g = c.r * GrayWeightRed + c.g * GrayWeightGreen + c.b * GrayWeightBlue;
    return std::nearbyint(double(g) / 100.0);
  };
  TRGB first = met[0];
  TRGB second = met[1];
  // Makes colour0 the darker of the two. If white is met first, its bits are 0; inverting makes
  // them 1, and the swap puts black in colour0. Colours of equal level stay in order of
  // appearance.
  if (level(second) < level(first)) {
    InvertBits(*bilevel);
    std::swap(first, second);
  }
  colour0 = first;
  colour1 = second;
  return bilevel;
}

int NearestPaletteIndex(const TRGB* palette, int count, const TRGB& colour) {
  if (palette == nullptr || count <= 0) return 0;
  // Larger than the greatest possible distance, 3 * 255 = 765, so the first entry is accepted. The
  // strict comparison below lets the lowest index win among equally near entries.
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

void InvertBits(TImgBitmap& bitmap) {
  if (bitmap.IsEmpty()) return;
  const int height = bitmap.GetHeight();
  const int length = bitmap.GetRowLength();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    if (row == nullptr) return;
    // Inverts the full row length, padding bits included.
    for (int i = 0; i < length; ++i) row[i] = uint8_t(~row[i]);
  }
}

// --- the processing object's conversions ----------------------------------------

void ConvertImageTo24Bit(TImgBitmap& image, void* sender, const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBW1 || image.IsEmpty()) return;
  TImgBitmap copy;
  // ExpandBilevel reallocates its destination, so the pixels must be read from a copy; the copy
  // also keeps the alpha channel for the step after it.
  copy.Assign(static_cast<TImgBaseBitmap*>(&image));
  if (copy.IsEmpty()) return;
  ExpandBilevel(copy, image, sender, progress);
  // Reallocation drops the alpha channel; it still fits the same size.
  if (copy.HasAlphaChannel() && !image.HasAlphaChannel() && image.Location() != imgTBitmap &&
      image.GetPixelFormat() == imgBGR24) {
    if (TImgBitmap* alpha = image.GetAlphaChannel())
      alpha->Assign(static_cast<TImgBaseBitmap*>(copy.GetAlphaChannel()));
  }
}

void ConvertImageToPalette(TImgBitmap& image, int n, TRGB* palette, int ditherChoice, void* sender,
                           const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty()) return;
  // Two colours or fewer, zero and negative counts included, lead to a 1-bit image instead of a
  // reduced 24-bit one.
  if (n < 3) {
    if (ditherChoice == dcOrderedDither)
      OrderedDither(image, sender, progress);
    else
      ConvertByThreshold(image, -1, sender, progress);
    // Only the entries the caller has room for (n of them).
    if (palette != nullptr && n >= 1) palette[0] = kBlack;
    // Black and white in this order match the stored bits, where a set bit is a light pixel.
    if (palette != nullptr && n >= 2) palette[1] = kWhite;
  } else if (n <= 1024) {
    // Counts above 1024 match neither branch and leave image and palette untouched.
    QuantizeInPlace(image, n, palette, sender, progress);
  }
}

void ConvertRectToGray(TImgBitmap& image, int x1, int y1, int x2, int y2, void* sender,
                       const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  // The right and bottom edges are exclusive, so a rectangle clipped to nothing returns below
  // without a report.
  x2 = std::min(x2, image.GetWidth());
  y2 = std::min(y2, image.GetHeight());
  if (x1 >= x2 || y1 >= y2) return;
  // Unlike RowPercent this reaches 100: four rows give 28, 57, 85 and 114, the last limited to 100
  // by the clamp.
  const double factor = 100.0 / (double(y2 - y1 - 1) + 0.5);
  for (int y = y1; y < y2; ++y) {
    uint8_t* row = image.GetScanline(y);
    if (row == nullptr) return;
    for (int x = x1; x < x2; ++x) {
      uint8_t* px = row + size_t(x) * 3;
      const uint8_t g = uint8_t(GrayOfRGB(px[2], px[1], px[0]));
      px[0] = px[1] = px[2] = g;
    }
    Report(progress, sender, std::clamp(int(double(y - y1 + 1) * factor), 0, 100));
  }
}

// --- bits and channels ---------------------------------------------------------------

bool TestBit(const uint8_t* buffer, int64_t n) {
  // Null and negative positions read as 0, but there is no upper limit, so the caller must keep n
  // inside the buffer.
  if (buffer == nullptr || n < 0) return false;
  return RowBit(buffer, n);
}

void PutBit(uint8_t* buffer, int64_t n, bool value) {
  if (buffer == nullptr || n < 0) return;
  SetRowBit(buffer, n, value);
}

namespace {

// Eight source bits from bit `bit`, zeros beyond the source's length.
uint8_t SourceByteAt(const uint8_t* source, int64_t length, int64_t bit) {
  const int64_t index = bit >> 3;
  const int shift = int(bit & 7);
  const unsigned hiByte = index < length ? source[index] : 0;
  const unsigned loByte = index + 1 < length ? source[index + 1] : 0;
  // Shifts a 16-bit window of two neighbouring bytes and keeps its upper byte: for 0xAB, 0xCD and
  // bit 3 the result is 0x5E.
  return uint8_t((((hiByte << 8) | loByte) << shift) >> 8);
}

bool SourceBitAt(const uint8_t* source, int64_t length, int64_t bit) {
  // The length counts bytes while bit counts bits; positions past the end read as 0.
  return (bit >> 3) < length && TestBit(source, bit);
}

}  // namespace

void CopyBits(uint8_t* destination, const uint8_t* source, int64_t destBitOffset,
              int64_t sourceLength, int64_t bitCount, int64_t sourceBitOffset) {
  if (destination == nullptr || source == nullptr) return;
  if (bitCount < 1 || destBitOffset < 0 || sourceBitOffset < 0) return;
  // Counts the bits copied so far. For destination offset 5 and 20 bits, the head copies 3 bits,
  // the body 2 bytes and the tail 1 bit.
  int64_t done = 0;
  // Head: single bits up to a destination byte boundary.
  while (done < bitCount && ((destBitOffset + done) & 7) != 0) {
    PutBit(destination, destBitOffset + done, SourceBitAt(source, sourceLength, sourceBitOffset + done));
    ++done;
  }
  // Body: whole destination bytes.
  while (bitCount - done >= 8) {
    // Only the destination is byte-aligned here; the source position may fall inside a byte, so
    // each byte is assembled from two.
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
    // All three bytes are read before the first is written, so destination and source may be the
    // same buffer.
    const uint8_t b0 = source[i * 3];
    const uint8_t b1 = source[i * 3 + 1];
    const uint8_t b2 = source[i * 3 + 2];
    destination[i * 3] = b2;
    destination[i * 3 + 1] = b1;
    destination[i * 3 + 2] = b0;
  }
}

void SwapRedBlue(uint8_t* pixels, int64_t n) {
  if (pixels == nullptr) return;
  for (int64_t i = 0; i < n; ++i) std::swap(pixels[i * 3], pixels[i * 3 + 2]);
}

void SwapPaletteRedBlue(TRGB* palette, int64_t n) {
  if (palette == nullptr) return;
  for (int64_t i = 0; i < n; ++i) std::swap(palette[i].r, palette[i].b);
}

int ConvertRowDepth(const uint8_t* source, uint8_t* destination, int sourceBits,
                    const TImgQuantizer* quantizer, int paletteCount, const TRGB* palette,
                    int width, int destinationBits) {
  // The upper limit keeps width * 3 within an int. A return of 0 means nothing was written;
  // otherwise the result is the number of bytes filled, without padding.
  if (width <= 0 || width > INT32_MAX / 4 || destination == nullptr) return 0;
  // Only the entries the caller has; missing ones read as black.
  std::array<TRGB, 256> pal{};
  const int count = palette == nullptr ? 0 : std::clamp(paletteCount, 0, 256);
  std::copy(palette, palette + count, pal.begin());

  const int length = DestinationLength(width, destinationBits);
  if (length == 0) return 0;
  // The packed cases below only set bits or OR nibbles in, so they depend on a zeroed row. A null
  // source leaves these zeros as the result.
  std::memset(destination, 0, size_t(length));
  if (source == nullptr) return length;

  // A quantizer index that does not fit the destination depth or the palette,
  // or no quantizer at all, falls back to the nearest palette entry.
  auto indexOf = [&](const uint8_t* px, int limit) {
    const TRGB c{px[0], px[1], px[2]};
    // The limit keeps an index within the destination depth: for 4 bits, only the first 16 entries
    // of a 256-entry palette can be chosen, so the index fits a nibble.
    const int entries = count > 0 ? std::min(count, limit) : limit;
    int index = quantizer != nullptr ? quantizer->MapToIndex(c) : -1;
    if (index < 0 || index >= entries) index = count > 0 ? NearestPaletteIndex(pal.data(), entries, c) : 0;
    return index;
  };
  auto putColour = [&](int x, const TRGB& c) {
    destination[size_t(x) * 3] = c.b;
    destination[size_t(x) * 3 + 1] = c.g;
    destination[size_t(x) * 3 + 2] = c.r;
  };

  // Source and destination depth form one key, so 24 to 8 bits becomes 2408.
  const int pair = sourceBits * 100 + destinationBits;
  switch (pair) {
    case 101:
      std::memcpy(destination, source, size_t(length));
      break;
    case 104:
      for (int x = 0; x < width; ++x)
        if (TestBit(source, x)) destination[x / 2] |= uint8_t((x & 1) == 0 ? 0x10 : 0x01);
      break;
    case 108:
      for (int x = 0; x < width; ++x) destination[x] = TestBit(source, x) ? 1 : 0;
      break;
    case 124:
      // The two colours come from the caller's palette, not from a fixed black and white.
      for (int x = 0; x < width; ++x) putColour(x, pal[TestBit(source, x) ? 1 : 0]);
      break;
    case 404:
      std::memcpy(destination, source, size_t(length));
      break;
    case 408:
      for (int x = 0; x < width; ++x) destination[x] = NibbleAt(source, x);
      break;
    case 424:
      for (int x = 0; x < width; ++x) putColour(x, pal[NibbleAt(source, x)]);
      break;
    case 801:
      // Any index except 0 becomes a set bit; the palette is not consulted.
      for (int x = 0; x < width; ++x)
        if (source[x] != 0) PutBit(destination, x, true);
      break;
    case 808:
      std::memcpy(destination, source, size_t(length));
      break;
    case 824:
      for (int x = 0; x < width; ++x) putColour(x, pal[source[x]]);
      break;
    case 2404:
      for (int x = 0; x < width; ++x) {
        const int index = indexOf(source + size_t(x) * 3, 16);
        // The even pixel takes the high nibble: indices 3 and 10 give the byte 0x3A.
        destination[x / 2] |= uint8_t((x & 1) == 0 ? index << 4 : index);
      }
      break;
    case 2408:
      for (int x = 0; x < width; ++x) destination[x] = uint8_t(indexOf(source + size_t(x) * 3, 256));
      break;
    case 2424:
      std::memcpy(destination, source, size_t(length));
      break;
    case 3224:
      // Keeps the first three bytes of each pixel and drops the fourth.
      for (int x = 0; x < width; ++x) std::memcpy(destination + size_t(x) * 3, source + size_t(x) * 4, 3);
      break;
    default:
      // Pairs such as 24 to 1 end here and still return the row length.
      break;  // no rule: the zeros stay
  }
  return length;
}

}  // namespace img

/*
 * Changes the colour depth of whole bitmaps and of single rows. Bilevel images are widened through
 * a shared table of 256 expanded bytes, while 24-bit images are reduced by a quantizer, by black
 * and white conversion, or to two exact colours. Whole-image routines check format and emptiness
 * first and return quietly when these do not fit; those that take a progress event report after
 * each row. ConvertRowDepth works on caller-owned rows and needs no bitmap.
 */
#include "imaging/processing/color_depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/container/color_reduction.h"
#include "imaging/container/pixel_formats.h"
#include "imaging/processing/processing.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {

constexpr TRGB kBlack{0, 0, 0};
constexpr TRGB kWhite{255, 255, 255};

// Bytes in a packed row without alignment padding: 10 pixels take 2 bytes at 1 bit and 5 at 4
// bits. 0 marks a depth that cannot be written.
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
  // The even pixel of each pair is in the high half of the byte.
  return (x & 1) == 0 ? uint8_t(row[x / 2] >> 4) : uint8_t(row[x / 2] & 0x0F);
}

// One 1-bit row as width blue, green, red triples through the expansion table.
void ExpandBilevelRow(const uint8_t* in, uint8_t* out, int width) {
  const auto& table = BilevelExpansionTable();
  const int whole = width / 8;
  const int rest = width % 8;
  for (int i = 0; i < whole; ++i) std::memcpy(out + size_t(i) * 24, table[in[i]].data(), 24);
  // A partial last byte copies just the pixels that exist, so nothing is written past the row: a
  // width of 10 copies 24 bytes and then 6. With no rest, in[whole] is not read, as it may lie
  // beyond the row.
  if (rest > 0) std::memcpy(out + size_t(whole) * 24, table[in[whole]].data(), size_t(rest) * 3);
}

}  // namespace

// Built on the first call and shared afterwards; initialising a local static is thread-safe in
// C++. Bit 7 is the leftmost pixel, so entry 0x80 starts with one white triple followed by seven
// black ones.
const TBilevelExpansionTable& BilevelExpansionTable() {
  static const TBilevelExpansionTable table = [] {
    TBilevelExpansionTable t{};
    for (int b = 0; b < 256; ++b)
      for (int k = 0; k < 8; ++k) {
        const uint8_t v = (b >> (7 - k)) & 1 ? 255 : 0;
        t[size_t(b)][size_t(k) * 3] = v;
        t[size_t(b)][size_t(k) * 3 + 1] = v;
        t[size_t(b)][size_t(k) * 3 + 2] = v;
      }
    return t;
  }();
  return table;
}

// --- whole-image operations -----------------------------------------------------

void ExpandBilevel(TImgBitmap& source, TImgBitmap& destination, void* sender,
                   const TImgProgressEvent& progress) {
  if (source.GetPixelFormat() != imgBW1 || source.IsEmpty()) return;
  const int width = source.GetWidth();
  const int height = source.GetHeight();
  // The destination is reallocated before the source rows are read, so the two must be different
  // bitmaps; ConvertImageTo24Bit makes a copy for this reason.
  if (!destination.Allocate(width, height, imgBGR24)) return;
  std::vector<uint8_t> sourceRow(size_t(source.GetRowLength()));
  // Sized to the full destination row and zeroed, so bytes after the last pixel are stored as 0.
  std::vector<uint8_t> out(size_t(destination.GetRowLength()), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = source.GetScanline(y);
    if (in == nullptr) return;
    std::memcpy(sourceRow.data(), in, sourceRow.size());
    ExpandBilevelRow(sourceRow.data(), out.data(), width);
    StoreRow(destination, y, out);
    ReportPercent(progress, sender, RowPercent(y, height));
  }
}

void ExpandBilevelTBitmap(const TBitmap& source, TBitmap& destination, void* sender,
                          const TImgProgressEvent& progress) {
  if (source.PixelFormat() != pf1bit) return;
  const int width = source.Width();
  const int height = source.Height();
  destination.SetPixelFormat(pf24bit);
  destination.SetSize(width, height);
  // The size is read back to find out whether the bitmap really took it; if not, no row is
  // touched.
  if (destination.Width() != width || destination.Height() != height) return;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = source.ScanLine(y);
    uint8_t* out = destination.ScanLine(y);
    if (in == nullptr || out == nullptr) return;
    // Clears the whole row first, since the expansion writes width * 3 bytes and would leave old
    // data in any padding.
    std::memset(out, 0, size_t(destination.RowLength()));
    ExpandBilevelRow(in, out, width);
    ReportPercent(progress, sender, RowPercent(y, height));
  }
}

// An empty source does not make the destination empty: it becomes 1 by 1 in the source's pixel
// format. CloneTBitmap inherits this rule.
void CopyTBitmap(const TBitmap& source, TBitmap& destination) {
  if (&source == &destination) return;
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

// Replaces each pixel by its quantized colour while the image stays 24-bit. A caller's palette
// must have room for n entries; without one, a local array takes its place for the duration of the
// call.
void QuantizeInPlace(TImgBitmap& image, int n, TRGB* palette, void* sender,
                     const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty() || n <= 0) return;
  std::vector<TRGB> own;
  if (palette == nullptr) {
    own.assign(size_t(n), kBlack);
    palette = own.data();
  }
  // The quantizer is built from the untouched image, so this has to come before the loop that
  // overwrites the pixels.
  const TImgQuantizer quantizer(image, palette, n, -1);
  const auto& entries = quantizer.PaletteEntries();
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.GetScanline(y);
    if (row == nullptr) return;
    for (int x = 0; x < width; ++x) {
      uint8_t* px = row + size_t(x) * 3;
      const TRGB& c = entries[size_t(quantizer.MapToIndex(TRGB{px[0], px[1], px[2]}))];
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
    }
    ReportPercent(progress, sender, RowPercent(y, height));
  }
}

// Succeeds for images with exactly two distinct colours and returns null otherwise, also for a
// single colour. In the result, 0 bits stand for colour0 and 1 bits for colour1; on null both
// outputs keep their values.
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
  // A third colour settles the outcome, so the scan stops after the row where it appears.
  for (int y = 0; y < height && distinct <= 2; ++y) {
    ReadRowColours(image, y, colours);
    std::fill(out.begin(), out.end(), 0);
    for (int x = 0; x < width; ++x) {
      const TRGB& c = colours[size_t(x)];
      // With three colours stored, further ones are counted again at each pixel; this is harmless
      // because the tests only ask whether the count is above or equal to two.
      if (std::find(met.begin(), met.end(), c) == met.end()) {
        ++distinct;
        if (met.size() < 3) met.push_back(c);
      }
      if (!(c == met[0])) PutBit(out.data(), x, true);
    }
    StoreRow(*bilevel, y, out);
  }
  if (distinct != 2) return nullptr;
  auto level = [](const TRGB& c) {
    const int g = c.r * GrayWeightRed + c.g * GrayWeightGreen + c.b * GrayWeightBlue;
    return std::nearbyint(double(g) / 100.0);
  };
  TRGB first = met[0];
  TRGB second = met[1];
  // The darker colour must be colour0, so if the second one met is darker, bits and colours are
  // swapped together. Equal levels keep the order of appearance.
  if (level(second) < level(first)) {
    InvertBits(*bilevel);
    std::swap(first, second);
  }
  colour0 = first;
  colour1 = second;
  return bilevel;
}

void InvertBits(TImgBitmap& bitmap) {
  if (bitmap.IsEmpty()) return;
  const int height = bitmap.GetHeight();
  const int length = bitmap.GetRowLength();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    if (row == nullptr) return;
    // Inverts the full row length, including unused bits after the last pixel.
    for (int i = 0; i < length; ++i) row[i] = uint8_t(~row[i]);
  }
}

// --- the processing object's conversions ----------------------------------------

void ConvertImageTo24Bit(TImgBitmap& image, void* sender, const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBW1 || image.IsEmpty()) return;
  // The expansion reallocates its destination, so the pixels are first copied aside and image then
  // serves as the target.
  TImgBitmap copy;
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
  // Below 3 the image is reduced to black and white, even for n of 0 or less; 3 to 1024 goes to
  // the quantizer, and larger values leave the image unchanged.
  if (n < 3) {
    if (ditherChoice == dcOrderedDither)
      OrderedDither(image, sender, progress);
    else
      ConvertByThreshold(image, -1, sender, progress);
    // Only the entries the caller has room for (n of them).
    if (palette != nullptr && n >= 1) palette[0] = kBlack;
    if (palette != nullptr && n >= 2) palette[1] = kWhite;
  } else if (n <= 1024) {
    QuantizeInPlace(image, n, palette, sender, progress);
  }
}

void ConvertRectToGray(TImgBitmap& image, int x1, int y1, int x2, int y2, void* sender,
                       const TImgProgressEvent& progress) {
  if (image.GetPixelFormat() != imgBGR24 || image.IsEmpty()) return;
  // The rectangle excludes x2 and y2 and is cut to the image; whatever is empty after that returns
  // without change.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, image.GetWidth());
  y2 = std::min(y2, image.GetHeight());
  if (x1 >= x2 || y1 >= y2) return;
  // The added half avoids a division by zero for a single row. Ten rows give about 10.5 a row, so
  // the last one reaches 105 and is clamped to 100.
  const double factor = 100.0 / (double(y2 - y1 - 1) + 0.5);
  for (int y = y1; y < y2; ++y) {
    uint8_t* row = image.GetScanline(y);
    if (row == nullptr) return;
    for (int x = x1; x < x2; ++x) {
      uint8_t* px = row + size_t(x) * 3;
      const uint8_t g = uint8_t(GrayOfRGB(px[2], px[1], px[0]));
      px[0] = px[1] = px[2] = g;
    }
    ReportPercent(progress, sender, std::clamp(int(double(y - y1 + 1) * factor), 0, 100));
  }
}

// --- bits and channels ---------------------------------------------------------------

int ConvertRowDepth(const uint8_t* source, uint8_t* destination, int sourceBits,
                    const TImgQuantizer* quantizer, int paletteCount, const TRGB* palette,
                    int width, int destinationBits) {
  // The width limit keeps the width * 3 in DestinationLength within an int.
  if (width <= 0 || width > INT32_MAX / 4 || destination == nullptr) return 0;
  // Only the entries the caller has; missing ones read as black.
  std::array<TRGB, 256> pal{};
  const int count = palette == nullptr ? 0 : std::clamp(paletteCount, 0, 256);
  std::copy(palette, palette + count, pal.begin());

  const int length = DestinationLength(width, destinationBits);
  if (length == 0) return 0;
  // Zeroing matters beyond tidiness: the 1-bit and 4-bit cases below only set bits, and a null
  // source or an unknown pair returns this black or zero row with its normal length.
  std::memset(destination, 0, size_t(length));
  if (source == nullptr) return length;

  // A quantizer index that does not fit the destination depth or the palette,
  // or no quantizer at all, falls back to the nearest palette entry.
  auto indexOf = [&](const uint8_t* px, int limit) {
    const TRGB c{px[0], px[1], px[2]};
    // The usable range is the smaller of palette and depth: 256 entries at 4 bits leave 16, so a
    // quantizer index of 20 is replaced by the nearest of the first 16. Without a palette, an
    // unusable index becomes 0.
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

  // Encodes both depths in one number for the switch: 1 to 4 bits is 104, 24 to 8 bits is 2408.
  const int pair = sourceBits * 100 + destinationBits;
  switch (pair) {
    case 101:
      std::memcpy(destination, source, size_t(length));
      break;
    // Indices are kept, not colours: a set bit becomes index 1 in its nibble.
    case 104:
      for (int x = 0; x < width; ++x)
        if (TestBit(source, x)) destination[x / 2] |= uint8_t((x & 1) == 0 ? 0x10 : 0x01);
      break;
    case 108:
      for (int x = 0; x < width; ++x) destination[x] = TestBit(source, x) ? 1 : 0;
      break;
    case 124:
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
    // Any nonzero index becomes 1, whatever colour the palette gives it.
    case 801:
      for (int x = 0; x < width; ++x)
        if (source[x] != 0) PutBit(destination, x, true);
      break;
    case 808:
      std::memcpy(destination, source, size_t(length));
      break;
    case 824:
      // The local palette has 256 entries, so any byte is a valid index, and those beyond the
      // caller's count read as black.
      for (int x = 0; x < width; ++x) putColour(x, pal[source[x]]);
      break;
    case 2404:
      for (int x = 0; x < width; ++x) {
        const int index = indexOf(source + size_t(x) * 3, 16);
        // Two pixels share a byte: the even one is shifted into the high half and the odd one
        // joins it by OR.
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
      // Copies the first three bytes of each four-byte pixel and drops the fourth.
      for (int x = 0; x < width; ++x) std::memcpy(destination + size_t(x) * 3, source + size_t(x) * 4, 3);
      break;
    default:
      break;  // no rule: the zeros stay
  }
  return length;
}

}  // namespace img

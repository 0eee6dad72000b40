// Fills, rectangle copies, canvas changes and whole-image tests of TImgBitmap.
#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/container/pixel_formats.h"
#include "imaging/container/numeric.h"

namespace img {

namespace {

// The bytes of one pixel of value n (or the float value) in a format.
std::vector<uint8_t> PixelBytes(TImgPixelFormat format, int64_t n, float floatValue) {
  // The value is read as a packed colour even for the grey formats, which then ignore c and use n
  // itself. Only the low 32 bits of n take part in the colour.
  const TRGB c = TColorToRGB(int32_t(uint32_t(n)));
  switch (format) {
    case imgPal8:
    case imgGray8: return {uint8_t(n)};
    // The low byte comes first, so RowPixelRGB finds the significant half at 2 * x + 1. The value
    // 0x1234 gives the bytes 0x34, 0x12.
    case imgGray16: return {uint8_t(n), uint8_t(n >> 8)};
    case imgBGR24: return {c.b, c.g, c.r};
    case ie32f: {
      std::vector<uint8_t> bytes(4);
      std::memcpy(bytes.data(), &floatValue, 4);
      return bytes;
    }
    case imgCMYK: {
      std::vector<uint8_t> bytes(4);
      CMYKFromRGB(c.r, c.g, c.b, bytes.data());
      return bytes;
    }
    case imgRGB48: {
      // Each channel lands in the high byte of its 16-bit word and the low byte is 0: 200 * 256 =
      // 51200 = 0xC800 is stored as 0x00, 0xC8.
      const int r = c.r * 256, g = c.g * 256, b = c.b * 256;
      return {uint8_t(r), uint8_t(r >> 8), uint8_t(g), uint8_t(g >> 8), uint8_t(b), uint8_t(b >> 8)};
    }
    // An empty result makes FillPixels copy nothing. imgBW1 ends here too, which is why both fill
    // methods handle its bits themselves.
    default: return {};
  }
}

// Repeats one pixel over columns x1 to x2, both included. There is no clipping here, so the caller
// must keep the range inside the row.
void FillPixels(uint8_t* row, int x1, int x2, const std::vector<uint8_t>& pixel) {
  const size_t n = pixel.size();
  for (int x = x1; x <= x2; ++x) std::memcpy(row + size_t(x) * n, pixel.data(), n);
}

int BytesPerPixel(TImgPixelFormat format) { return BitsOfPixelFormat(format) / 8; }

}  // namespace

// Writes every pixel and then sets full_ from the fill value alone, with no scan of the image.
// Integer formats use the truncated value, while ie32f keeps the fraction, since PixelBytes gets
// float(value).
void TImgBitmap::Fill(double value) {
  if (IsEmpty()) return;
  const int64_t n = SafeTrunc(value);
  const TImgPixelFormat format = GetPixelFormat();
  const int w = GetWidth(), h = GetHeight();
  const size_t rowLength = size_t(GetRowLength());
  const TRGB c = TColorToRGB(int32_t(uint32_t(n)));
  const bool white = c.r == 255 && c.g == 255 && c.b == 255;
  const std::vector<uint8_t> pixel = PixelBytes(format, n, float(value));
  for (int y = 0; y < h; ++y) {
    uint8_t* row = GetScanline(y);
    if (!row) continue;
    if (format == imgBW1)
      std::memset(row, n != 0 ? 255 : 0, rowLength);
    else if (format == imgPal8 || format == imgGray8)
      std::memset(row, uint8_t(n), rowLength);
    else
      FillPixels(row, 0, w - 1, pixel);
  }
  // What counts as full depends on the format: any non-zero value for 1-bit, 255 for 8-bit, 65535
  // for 16-bit grey, 1.0 for float, and white for the colour formats.
  switch (format) {
    case imgBW1: full_ = n != 0; break;
    case imgPal8:
    case imgGray8: full_ = n == 255; break;
    case imgGray16: full_ = n == 65535; break;
    case ie32f: full_ = float(value) == 1.0f; break;
    default: full_ = white; break;
  }
}

// Both corners are included: x1 = 2, x2 = 4 fills three columns. The rectangle is cut to the
// bitmap, and one that ends up empty or reversed changes nothing.
void TImgBitmap::FillRect(int x1, int y1, int x2, int y2, double value) {
  if (IsEmpty()) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, GetWidth() - 1);
  y2 = std::min(y2, GetHeight() - 1);
  if (x2 < x1 || y2 < y1) return;
  const int64_t n = SafeTrunc(value);
  const TImgPixelFormat format = GetPixelFormat();
  const std::vector<uint8_t> pixel = PixelBytes(format, n, float(n));
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = GetScanline(y);
    if (!row) continue;
    if (format == imgBW1)
      for (int x = x1; x <= x2; ++x) SetRowBit(row, x, n != 0);
    else
      FillPixels(row, x1, x2, pixel);
  }
}

namespace {

// Clips a rectangle copy; false when nothing is left.
bool ClipCopy(int sourceW, int sourceH, int destW, int destH, int& sx, int& sy, int& dx, int& dy,
              int& w, int& h) {
  if (sourceW <= 0 || sourceH <= 0 || destW <= 0 || destH <= 0) return false;
  // A negative destination start drops the part that would fall outside: dx = -3, sx = 0, w = 10
  // becomes dx = 0, sx = 3, w = 7. This has to come before the tests below, because it can push sx
  // past the source's edge.
  if (dx < 0) { sx -= dx; w += dx; dx = 0; }
  if (dy < 0) { sy -= dy; h += dy; dy = 0; }
  // A rectangle that starts outside copies nothing.
  if (dx >= destW || dy >= destH || sx >= sourceW || sy >= sourceH) return false;
  // A source start that is still negative is moved to 0, while dx stays as it is and w is limited
  // only by the lines below.
  sx = std::max(sx, 0);
  sy = std::max(sy, 0);
  w = std::min({w, sourceW - sx, destW - dx});
  h = std::min({h, sourceH - sy, destH - dy});
  return w > 0 && h > 0;
}

}  // namespace

// Copies between bitmaps of the same format, or from 1-bit to imgBGR24; for other pairs the call
// does nothing. Each row passes through span, so when source and destination are one bitmap and
// the columns overlap, no pixel is read after being overwritten.
void TImgBitmap::CopyRectTo(TImgBitmap& destination, int sx, int sy, int dx, int dy, int w, int h) {
  if (IsEmpty() || destination.IsEmpty()) return;
  if (!ClipCopy(GetWidth(), GetHeight(), destination.GetWidth(), destination.GetHeight(), sx, sy,
                dx, dy, w, h))
    return;
  const TImgPixelFormat from = GetPixelFormat(), to = destination.GetPixelFormat();
  const bool bitsToBits = from == imgBW1 && to == imgBW1;
  const bool bitsToColour = from == imgBW1 && to == imgBGR24;
  const bool sameBytes = from == to && from != imgBW1 && from != imgNone;
  if (!bitsToBits && !bitsToColour && !sameBytes) return;
  const int bpp = BytesPerPixel(from);
  std::vector<uint8_t> span;
  // Copying within one bitmap downwards must start from the bottom row.
  const bool bottomUp = &destination == this && dy > sy;
  for (int i = 0; i < h; ++i) {
    // With sy = 0, dy = 1, h = 3 in one bitmap, the order is k = 2, 1, 0: row 2 reaches row 3
    // before row 1 replaces it.
    const int k = bottomUp ? h - 1 - i : i;
    const uint8_t* s = GetScanline(sy + k);
    if (!s) continue;
    if (bitsToBits) {
      span.resize(size_t(w));
      for (int x = 0; x < w; ++x) span[size_t(x)] = RowBit(s, sx + x);
    } else if (bitsToColour) {
      span.resize(size_t(w) * 3);
      // One source bit becomes three equal bytes, so a set bit turns white and a clear bit black.
      for (int x = 0; x < w; ++x) std::memset(&span[size_t(x) * 3], RowBit(s, sx + x) ? 255 : 0, 3);
    } else {
      span.assign(s + size_t(sx) * bpp, s + size_t(sx + w) * bpp);
    }
    uint8_t* d = destination.GetScanline(dy + k);
    if (!d) continue;
    if (bitsToBits)
      for (int x = 0; x < w; ++x) SetRowBit(d, dx + x, span[size_t(x)] != 0);
    else
      std::memcpy(d + size_t(dx) * (bitsToColour ? 3 : bpp), span.data(), span.size());
  }
}

// Combines the alpha channels of the two bitmaps and leaves their colour pixels alone. Both
// channels must exist and be imgGray8. The rectangle is clipped against the alpha bitmaps' own
// sizes.
void TImgBitmap::MergeAlphaRectTo(TImgBitmap& destination, int sx, int sy, int dx, int dy, int w,
                                  int h) {
  TImgBitmap* a = GetAlphaChannel();
  TImgBitmap* b = destination.GetAlphaChannel();
  if (!a || !b || a->IsEmpty() || b->IsEmpty()) return;
  if (a->GetPixelFormat() != imgGray8 || b->GetPixelFormat() != imgGray8) return;
  if (!ClipCopy(a->GetWidth(), a->GetHeight(), b->GetWidth(), b->GetHeight(), sx, sy, dx, dy, w, h))
    return;
  std::vector<uint8_t> span(static_cast<size_t>(w), 0);
  for (int k = 0; k < h; ++k) {
    const uint8_t* s = a->GetScanline(sy + k);
    if (!s) continue;
    std::memcpy(span.data(), s + sx, size_t(w));
    uint8_t* d = b->GetScanline(dy + k);
    if (!d) continue;
    // The larger alpha wins: 180 over 100 gives 180, and 180 over 200 leaves 200. Merging thus
    // never makes the destination more transparent.
    for (int x = 0; x < w; ++x) d[dx + x] = std::max(d[dx + x], span[size_t(x)]);
  }
}

// Cuts the rectangle out into a temporary bitmap, fills its old place and then pastes it at the
// new one. The fill must come before the paste, because the two places may overlap and the fill
// would erase moved pixels.
void TImgBitmap::MoveRect(int x1, int y1, int x2, int y2, int newX, int newY, double fillValue) {
  if (IsEmpty() || x2 < x1 || y2 < y1) return;
  // The size is computed in 64 bits, as x2 - x1 + 1 could overflow an int for extreme corners.
  // ImageSizeAllowed then judges it before the casts back to int.
  const int64_t w = int64_t(x2) - x1 + 1, h = int64_t(y2) - y1 + 1;
  if (!ImageSizeAllowed(w, h, GetPixelFormat())) return;
  TImgBitmap temp;
  temp.Allocate(int(w), int(h), GetPixelFormat());
  CopyRectTo(temp, x1, y1, 0, 0, int(w), int(h));
  FillRect(x1, y1, x2, y2, fillValue);
  temp.CopyRectTo(*this, 0, 0, newX, newY, int(w), int(h));
}

// Changes the canvas without scaling the picture. An axis that shrinks has its kept part moved to
// the origin before the resize, while the columns or rows still exist; an axis that grows is
// filled and shifted after it.
void TImgBitmap::ResizeCanvas(int newWidth, int newHeight, double fillColour, double alphaFill,
                              int horizontalAlign, int verticalAlign) {
  if (IsEmpty() || newWidth <= 0 || newHeight <= 0) return;
  if (!ImageSizeAllowed(newWidth, newHeight, GetPixelFormat())) return;
  const int oldW = GetWidth(), oldH = GetHeight();
  // Alignment 1 centres, 2 puts the picture at the right or bottom edge, and other values keep it
  // at the left or top.
  auto offset = [](int align, int bigger, int smaller) {
    return align == 1 ? (bigger - smaller) / 2 : align == 2 ? bigger - smaller : 0;
  };
  // Moves in this bitmap and, alike, in its alpha channel.
  auto move = [&](int x1, int y1, int x2, int y2, int nx, int ny) {
    MoveRect(x1, y1, x2, y2, nx, ny, fillColour);
    if (alpha_) alpha_->MoveRect(x1, y1, x2, y2, nx, ny, alphaFill);
  };
  auto fill = [&](int x1, int y1, int x2, int y2) {
    FillRect(x1, y1, x2, y2, fillColour);
    if (alpha_) alpha_->FillRect(x1, y1, x2, y2, alphaFill);
  };

  if (newWidth < oldW) {
    // Going from 100 to 60 columns with alignment 1 gives start = 20: columns 20..99 move to 0,
    // and the cut at 60 leaves the former columns 20..79.
    const int start = offset(horizontalAlign, oldW, newWidth);
    if (start > 0) move(start, 0, oldW - 1, oldH - 1, 0, 0);
  }
  if (newHeight < oldH) {
    const int start = offset(verticalAlign, oldH, newHeight);
    // Columns beyond the new width are about to be cut off, so they are left out of the vertical
    // move.
    if (start > 0) move(0, start, std::min(oldW, newWidth) - 1, oldH - 1, 0, 0);
  }
  SetWidth(newWidth);
  SetHeight(newHeight);
  // If the bitmap did not take the new size, the fills and shifts below would work with
  // coordinates that do not fit it.
  if (GetWidth() != newWidth || GetHeight() != newHeight) return;
  if (newWidth > oldW) {
    // The added columns are filled first. The shift then moves the old picture, and MoveRect fills
    // the strip it leaves: from 60 to 100 columns, centred, columns 0..59 go to 20..79.
    fill(oldW, 0, newWidth - 1, newHeight - 1);
    const int shift = offset(horizontalAlign, newWidth, oldW);
    if (shift > 0) move(0, 0, oldW - 1, newHeight - 1, shift, 0);
  }
  if (newHeight > oldH) {
    fill(0, oldH, newWidth - 1, newHeight - 1);
    const int shift = offset(verticalAlign, newHeight, oldH);
    if (shift > 0) move(0, 0, newWidth - 1, oldH - 1, 0, shift);
  }
}

// Reduces a pixel of any handled format to 8-bit colour. It does not check x, which must lie
// inside the row; GetPixelRGB does that for single pixels.
TRGB RowPixelRGB(TImgPixelFormat format, const uint8_t* row, const TRGB* palette, int x) {
  switch (format) {
    case imgBW1: { const uint8_t v = RowBit(row, x) ? 255 : 0; return TRGB{v, v, v}; }
    case imgPal8: return palette ? palette[row[x]] : TRGB{};
    case imgGray8: return TRGB{row[x], row[x], row[x]};
    case imgGray16: { const uint8_t v = row[2 * x + 1]; return TRGB{v, v, v}; }
    case imgBGR24: return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    case ie32f: {
      float f;
      std::memcpy(&f, row + 4 * x, 4);
      // Limited to 0..255: a value just above 1.0 must not wrap to black.
      const double scaled = double(f) * 255.0;
      // The negated test also sends NaN to 0. A value of 0.5 scales to 127.5 and is cut to 127.
      const uint8_t v = !(scaled > 0.0) ? 0 : scaled >= 255.0 ? 255 : uint8_t(int(scaled));
      return TRGB{v, v, v};
    }
    case imgCMYK: return RGBFromCMYK(row + 4 * x);
    // Only the high byte of each 16-bit channel is kept, the reverse of what PixelBytes stores.
    case imgRGB48: return TRGB{row[6 * x + 5], row[6 * x + 3], row[6 * x + 1]};
    default: return TRGB{};
  }
}

TRGB GetPixelRGB(TImgBitmap& bitmap, int x, int y) {
  if (x < 0 || x >= bitmap.GetWidth()) return TRGB{};
  const uint8_t* row = bitmap.GetScanline(y);
  if (!row) return TRGB{};
  return RowPixelRGB(bitmap.GetPixelFormat(), row, bitmap.Palette(), x);
}

namespace {

// Whether every pixel byte (bits of a 1-bit row) equals `value`; row slack
// is not looked at, since nothing guarantees what it holds.
bool AllPixelBytesAre(TImgBitmap& bitmap, uint8_t value) {
  if (bitmap.IsEmpty()) return false;
  const int w = bitmap.GetWidth(), h = bitmap.GetHeight();
  const int bits = bitmap.GetBitCount();
  const int64_t bitsInRow = int64_t(w) * bits;
  const size_t wholeBytes = size_t(bitsInRow / 8);
  const int restBits = int(bitsInRow % 8);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    if (!row) return false;
    for (size_t i = 0; i < wholeBytes; ++i)
      if (row[i] != value) return false;
    if (restBits) {
      // Pixels fill a byte from its top bit. A 1-bit row of 13 pixels has one whole byte and 5
      // rest bits, so the mask is 0xF8 and the low 3 bits are ignored.
      const uint8_t mask = uint8_t(0xFF << (8 - restBits));
      if ((row[wholeBytes] & mask) != (value & mask)) return false;
    }
  }
  return true;
}

}  // namespace

void CheckAlphaFull(TImgBitmap& bitmap) { bitmap.SetFull(AllPixelBytesAre(bitmap, 255)); }

bool IsAllZero(TImgBitmap& bitmap) { return AllPixelBytesAre(bitmap, 0); }

// Inspects the palette for imgPal8 and the pixels for imgBGR24; other formats return true
// unexamined. One coloured palette entry is enough for false, even if no pixel uses it.
bool IsGrayscale(TImgBitmap& bitmap) {
  const TImgPixelFormat format = bitmap.GetPixelFormat();
  if (format == imgPal8) {
    for (int i = 0; i < bitmap.GetPaletteLength(); ++i) {
      TRGB c;
      bitmap.GetPaletteEntry(i, c);
      if (c.r != c.g || c.g != c.b) return false;
    }
    return true;
  }
  if (format == imgBGR24) {
    const int w = bitmap.GetWidth(), h = bitmap.GetHeight();
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = bitmap.GetScanline(y);
      if (!row) continue;
      for (int x = 0; x < w; ++x)
        if (row[3 * x] != row[3 * x + 1] || row[3 * x + 1] != row[3 * x + 2]) return false;
    }
  }
  return true;
}

void CopyPaletteEntries(TImgBitmap& source, TImgBitmap& destination) {
  // Only the entries both palettes have are copied, so a longer destination keeps its remaining
  // ones.
  const int n = std::min(source.GetPaletteLength(), destination.GetPaletteLength());
  for (int i = 0; i < n; ++i) {
    TRGB entry;
    source.GetPaletteEntry(i, entry);
    destination.SetPaletteEntry(i, entry);
  }
}

}  // namespace img

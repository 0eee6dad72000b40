/*
 * Keeps a selection as a 1 or 8-bit raster, copies pixels between bitmaps through it, and converts
 * it to and from an alpha channel. Allocate makes a blank raster; SetPixel writes to it and widens
 * Left, Top, Right and Bottom, the inclusive rectangle that CopyThroughMask walks. Fill and
 * MaskFromBitmap write the raster without recording a rectangle. Full is a shortcut for "all
 * selected": SetPixel can only clear it, while CheckFull works it out again from the raster.
 */
#include "imaging/container/mask.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace img {

bool TImgMask::Allocate(int width, int height, int bits) {
  Free();
  // An empty rectangle that min and max can grow: a first SetPixel(5, 7, 1) makes it 5, 7, 5, 7.
  // Until then Right < Left and CopyThroughMask returns at once. It is reset before the size
  // check, so a refused allocation keeps no old bounds.
  Left = Top = INT32_MAX;
  Right = Bottom = 0;
  Full = false;
  if ((bits != 1 && bits != 8) || !PixelBudgetAllows(width, height, bits)) return false;
  width_ = width;
  height_ = height;
  bits_ = bits;
  rowLength_ = int(RowByteLength(width, bits, 32));
  data_.assign(size_t(int64_t(rowLength_) * height), 0);
  return true;
}

// The rectangle and Full keep their values here, which is why other methods test data_ as well.
void TImgMask::Free() {
  data_.clear();
  data_.shrink_to_fit();
  width_ = height_ = bits_ = rowLength_ = 0;
}

uint8_t* TImgMask::GetScanline(int row) {
  if (row < 0 || row >= height_ || data_.empty()) return nullptr;
  // Rows are stored bottom first: with 4 rows of 12 bytes, row 0 starts at byte 36.
  return data_.data() + int64_t(rowLength_) * (height_ - 1 - row);
}

const uint8_t* TImgMask::GetScanline(int row) const {
  return const_cast<TImgMask*>(this)->GetScanline(row);
}

void TImgMask::SetPixel(int x, int y, int value) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || data_.empty()) return;
  // The rectangle only grows. Writing 0 does not shrink it, so it may be larger than the
  // selection.
  if (value != 0) {
    Left = std::min(Left, x);
    Top = std::min(Top, y);
    Right = std::max(Right, x);
    Bottom = std::max(Bottom, y);
  }
  uint8_t* row = GetScanline(y);
  if (bits_ == 1) {
    if (Full) Full = value != 0;
    SetRowBit(row, x, value != 0);
  } else {
    if (Full) Full = uint8_t(value) == 255;
    row[x] = uint8_t(value);
  }
}

int TImgMask::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  const uint8_t* row = GetScanline(y);
  if (!row) return 0;
  // The bit is returned in its place, not as 1: a set pixel at x = 3 gives 16. Compare the result
  // with 0.
  if (bits_ == 1) return row[x >> 3] & (0x80 >> (x & 7));
  return row[x];
}

// The value is a byte pattern, so in a 1-bit mask each byte covers eight pixels.
void TImgMask::Fill(uint8_t value) {
  if (!data_.empty()) std::memset(data_.data(), value, data_.size());
  Full = value == 255;
}

void TImgMask::CheckFull() {
  Full = false;
  if (data_.empty()) return;
  for (int y = 0; y < height_; ++y) {
    const uint8_t* row = GetScanline(y);
    if (bits_ == 1) {
      // A width of 10 tests one whole byte, then pixels 8 and 9 singly, so padding bits do not
      // count.
      const int whole = width_ / 8;
      for (int i = 0; i < whole; ++i)
        if (row[i] != 255) return;
      for (int x = whole * 8; x < width_; ++x)
        if (!RowBit(row, x)) return;
    } else {
      for (int x = 0; x < width_; ++x)
        if (row[x] != 255) return;
    }
  }
  Full = true;
}

namespace {

// d moves toward s by m/256, the fraction taken toward minus infinity; a
// fully selected pixel (255) takes the source exactly rather than 255/256 of it.
uint8_t Blend(int d, int s, int m) {
  if (m >= 255) return uint8_t(s);
  // The shift rounds down: d = 10, s = 0, m = 1 gives -10 >> 8 = -1 and so 9, where a division
  // would leave 10.
  return uint8_t(d + (((s - d) * m) >> 8));
}

}  // namespace

// A relative side counts from the mask's Left and Top, the other from the image's origin: with
// Left = 10, mask column 12 is column 2 on a relative side and 12 otherwise. Nothing is converted,
// so both bitmaps must have the same format.
void TImgMask::CopyThroughMask(TImgBitmap& destination, TImgBitmap& source,
                               bool destinationRelative, bool sourceRelative, bool copyAlpha) {
  if (IsEmpty() || Right < Left || Bottom < Top || data_.empty()) return;
  const TImgPixelFormat format = source.GetPixelFormat();
  if (format != destination.GetPixelFormat()) return;
  // In other formats no colour is copied, but the alpha part below still runs.
  const bool supported = format == imgBGR24 || format == imgGray8 || format == imgPal8 || format == imgBW1;
  TImgBitmap* sourceAlpha = copyAlpha && source.HasAlphaChannel() ? source.GetAlphaChannel() : nullptr;
  TImgBitmap* destAlpha = copyAlpha ? destination.GetAlphaChannel() : nullptr;
  const int x2 = std::min(Right, width_ - 1), y2 = std::min(Bottom, height_ - 1);
  const int sw = source.GetWidth(), sh = source.GetHeight();
  const int dw = destination.GetWidth(), dh = destination.GetHeight();
  std::vector<uint8_t> sourceRow, alphaRow;
  for (int y = Top; y <= y2; ++y) {
    const uint8_t* maskRow = GetScanline(y);
    const int sy = sourceRelative ? y - Top : y;
    const int dy = destinationRelative ? y - Top : y;
    if (!maskRow || sy < 0 || sy >= sh || dy < 0 || dy >= dh) continue;
    // Copy the source row first: both bitmaps may keep only one row mapped.
    const uint8_t* s = source.GetScanline(sy);
    if (!s) continue;
    sourceRow.assign(s, s + source.GetRowLength());
    if (supported) {
      uint8_t* d = destination.GetScanline(dy);
      for (int x = Left; d && x <= x2; ++x) {
        const int sx = sourceRelative ? x - Left : x;
        const int dx = destinationRelative ? x - Left : x;
        if (sx < 0 || sx >= sw || dx < 0 || dx >= dw) continue;
        const int m = bits_ == 1 ? (RowBit(maskRow, x) ? 255 : 0) : maskRow[x];
        if (m == 0) continue;
        if (format == imgBW1) {
          // One bit cannot be blended, so any non-zero mask value copies the pixel whole.
          SetRowBit(d, dx, RowBit(sourceRow.data(), sx));
        } else if (format == imgBGR24) {
          for (int c = 0; c < 3; ++c)
            d[3 * dx + c] = bits_ == 1 ? sourceRow[size_t(3 * sx + c)]
                                       : Blend(d[3 * dx + c], sourceRow[size_t(3 * sx + c)], m);
        } else {
          d[dx] = bits_ == 1 ? sourceRow[size_t(sx)] : Blend(d[dx], sourceRow[size_t(sx)], m);
        }
      }
    }
    if (destAlpha && !destAlpha->IsEmpty()) {
      // Cleared for each row, so that a row without source alpha counts as opaque (255) and does
      // not reuse the row before.
      alphaRow.clear();
      if (sourceAlpha) {
        const uint8_t* a = sourceAlpha->GetScanline(sy);
        if (a) alphaRow.assign(a, a + sourceAlpha->GetRowLength());
      }
      uint8_t* d = destAlpha->GetScanline(dy);
      for (int x = Left; d && x <= x2; ++x) {
        const int sx = sourceRelative ? x - Left : x;
        const int dx = destinationRelative ? x - Left : x;
        if (dx < 0 || dx >= dw) continue;
        const int m = bits_ == 1 ? (RowBit(maskRow, x) ? 255 : 0) : maskRow[x];
        const int sa = (sx >= 0 && size_t(sx) < alphaRow.size()) ? alphaRow[size_t(sx)] : 255;
        // Unselected pixels inside the rectangle become transparent, though the colour loop left
        // them alone. Elsewhere the smaller value wins: source alpha 200 under mask 128 gives 128,
        // under 255 it gives 200.
        d[dx] = uint8_t(m == 0 ? 0 : std::min(sa, m));
      }
      destAlpha->SetFull(false);
    }
  }
}

// ---------------------------------------------------------------------------
// The alpha channel and masks

void TImgBitmap::AlphaFromMask(const TImgMask* mask) {
  if (!mask || mask->Width() <= 0 || mask->Height() <= 0) {
    Fill(255);
    return;
  }
  const TImgPixelFormat format = mask->BitsPerPixel() == 1 ? imgBW1 : imgGray8;
  // An alpha channel keeps its image's size: a mask of another size only
  // covers the common part and the rest stays opaque.
  const bool keepSize = !IsEmpty() && (GetWidth() != mask->Width() || GetHeight() != mask->Height());
  // The size is read before Allocate, which sets the image up anew in the mask's depth.
  const int w = keepSize ? GetWidth() : mask->Width();
  const int h = keepSize ? GetHeight() : mask->Height();
  if (!Allocate(w, h, format)) return;
  const int rows = std::min(h, mask->Height());
  if (keepSize) {
    // Must come before the copy, which it would otherwise overwrite. A 60 x 50 mask on a 100 x 80
    // channel sets that corner and leaves 255 elsewhere.
    Fill(255);
    const int columns = std::min(w, mask->Width());
    for (int y = 0; y < rows; ++y) {
      uint8_t* d = GetScanline(y);
      if (!d) continue;
      for (int x = 0; x < columns; ++x) {
        if (format == imgGray8)
          d[x] = uint8_t(mask->GetPixel(x, y));
        else
          SetRowBit(d, x, mask->GetPixel(x, y) != 0);
      }
    }
    full_ = false;
    return;
  }
  // Rows are paired by number through GetScanline, and the shorter row length keeps the copy
  // inside both buffers.
  const size_t bytes = size_t(std::min(GetRowLength(), mask->RowLength()));
  for (int y = 0; y < rows; ++y) {
    uint8_t* d = GetScanline(y);
    const uint8_t* s = mask->GetScanline(y);
    if (d && s) std::memcpy(d, s, bytes);
  }
  full_ = mask->Full;
}

// Any other format leaves the mask as it was; an accepted one replaces its contents and empties
// its rectangle through Allocate.
void TImgBitmap::MaskFromBitmap(TImgMask& mask) {
  const TImgPixelFormat format = GetPixelFormat();
  if (format != imgBW1 && format != imgGray8) return;
  if (!mask.Allocate(GetWidth(), GetHeight(), format == imgBW1 ? 1 : 8)) return;
  const size_t bytes = size_t(std::min(GetRowLength(), mask.RowLength()));
  for (int y = 0; y < mask.Height(); ++y) {
    const uint8_t* s = GetScanline(y);
    uint8_t* d = mask.GetScanline(y);
    if (s && d) std::memcpy(d, s, bytes);
  }
  // Taken over from the bitmap, not worked out from the copied pixels.
  mask.Full = full_;
}

}  // namespace img

/*
 * Size and format changes share one routine, which builds a new zeroed block, copies old rows into
 * it when asked, and swaps it in last. The steps that can throw come before the first member
 * changes, so a refused size leaves the bitmap as it was. Row access turns a row counted from the
 * top into an offset in the bottom-up block.
 */
#include "imaging/container/tbitmap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "imaging/container/bitmap.h"

namespace img {

int PixelFormatBits(TPixelFormat format) {
  switch (format) {
    case pf1bit: return 1;
    case pf4bit: return 4;
    case pf8bit: return 8;
    case pf15bit: return 15;
    case pf16bit: return 16;
    case pf24bit: return 24;
    case pf32bit: return 32;
    default: return 0;
  }
}

namespace {

// The screen of this platform is taken as 24-bit, so pfDevice rows hold
// blue, green, red.
int StorageBits(TPixelFormat format) {
  if (format == pfDevice) return 24;
  return PixelFormatBits(format);
}

void SetBlackAndWhite(std::array<TPaletteEntry, 256>& palette) {
  palette[0] = TPaletteEntry{0, 0, 0, 0};
  palette[1] = TPaletteEntry{255, 255, 255, 0};
}

}  // namespace

void TBitmap::Reshape(int width, int height, TPixelFormat format, bool keepPixels) {
  if (width < 0 || height < 0) throw std::length_error("Invalid bitmap size");
  const int bits = StorageBits(format);
  // A zero width or height, or a format without storage such as pfCustom, gives an empty block and
  // row length 0, yet size and format are still recorded.
  const bool hasPixels = width > 0 && height > 0 && bits > 0;
  if (hasPixels && !PixelBudgetAllows(width, height, bits))
    throw std::length_error("Bitmap size exceeds the image pixel budget");
  const int rowLength = hasPixels ? int(RowByteLength(width, bits, 32)) : 0;
  std::vector<uint8_t> bits2(size_t(int64_t(rowLength) * (hasPixels ? height : 0)), 0);
  if (keepPixels && !bits_.empty() && hasPixels) {
    const int rows = std::min(height, height_);
    const size_t bytes = size_t(std::min(rowLength, rowLength_));
    for (int y = 0; y < rows; ++y) {
      // Rows are bottom-up: the top row sits at the end of the block.
      const uint8_t* from = bits_.data() + int64_t(rowLength_) * (height_ - 1 - y);
      uint8_t* to = bits2.data() + int64_t(rowLength) * (height - 1 - y);
      std::memcpy(to, from, bytes);
    }
  }
  bits_.swap(bits2);
  width_ = width;
  height_ = height;
  rowLength_ = rowLength;
  format_ = format;
}

void TBitmap::SetSize(int width, int height) {
  if (width == width_ && height == height_) return;
  Reshape(width, height, format_, true);
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  if (format == format_) return;
  // Bytes of the old format have no meaning in the new one, so no pixels are carried over.
  Reshape(width_, height_, format, false);
  if (format == pf1bit) SetBlackAndWhite(palette_);
}

uint8_t* TBitmap::ScanLine(int row) {
  if (row < 0 || row >= height_ || bits_.empty()) return nullptr;
  // With 10 rows, row 0 starts at 9 * rowLength_ and row 9 at offset 0.
  return bits_.data() + int64_t(rowLength_) * (height_ - 1 - row);
}

const uint8_t* TBitmap::ScanLine(int row) const {
  return const_cast<TBitmap*>(this)->ScanLine(row);
}

bool TBitmap::Monochrome() const {
  if (format_ != pf1bit) return false;
  const auto& p0 = palette_[0];
  const auto& p1 = palette_[1];
  return p0.peRed == 0 && p0.peGreen == 0 && p0.peBlue == 0 && p1.peRed == 255 &&
         p1.peGreen == 255 && p1.peBlue == 255;
}

void TBitmap::SetMonochrome(bool monochrome) {
  if (monochrome) {
    SetPixelFormat(pf1bit);
    SetBlackAndWhite(palette_);
  } else if (Monochrome()) {
    // One step below white is enough to make Monochrome() false while the format stays pf1bit.
    palette_[1] = TPaletteEntry{254, 254, 254, 0};
  }
}

}  // namespace img

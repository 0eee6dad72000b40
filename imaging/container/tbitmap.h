// TBitmap: the small class-library bitmap that a TImgBitmap can use as its
// storage (location imgTBitmap) and that ImportTBitmap copies from.
//
// Contract:
// - Pixel formats pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit and
//   pf32bit hold pixels; pfDevice stands for the screen's format and holds
//   24-bit rows; pfCustom holds none.
// - Rows are padded to 4 bytes and stored bottom-up, as in a DIB; ScanLine(0)
//   is the top row. New pixels are zero.
// - Changing the size keeps the common top-left part of the pixels; changing
//   the pixel format clears them.
// - The palette has 256 entries (red, green, blue, flags); only the first
//   2^bits are meaningful for formats of 8 bits or less. Monochrome is a
//   pf1bit bitmap whose two colours are black and white.
// - Sizes are checked against the imaging layer's pixel budget; an absurd
//   size throws std::length_error and leaves the bitmap unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace img {

enum TPixelFormat : uint8_t {
  pfDevice = 0, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom
};

struct TPaletteEntry {
  uint8_t peRed = 0;
  uint8_t peGreen = 0;
  uint8_t peBlue = 0;
  uint8_t peFlags = 0;
};

// Bits per pixel of a class-library pixel format (0 for pfDevice/pfCustom).
int PixelFormatBits(TPixelFormat format);

// The imaging layer's pixel budget: whether an image of this size and bit
// count may be allocated (positive sizes, at most GlobalMaxImagePixels
// pixels, a row length that fits an int32).
bool PixelBudgetAllows(int64_t width, int64_t height, int bits);

class TBitmap {
 public:
  TBitmap() = default;
  TBitmap(const TBitmap&) = default;
  TBitmap& operator=(const TBitmap&) = default;

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  TPixelFormat PixelFormat() const { return format_; }
  int RowLength() const { return rowLength_; }

  void SetWidth(int width) { SetSize(width, height_); }
  void SetHeight(int height) { SetSize(width_, height); }
  void SetSize(int width, int height);
  void SetPixelFormat(TPixelFormat format);

  // Address of a row counted from the top; nullptr outside or without pixels.
  uint8_t* ScanLine(int row);
  const uint8_t* ScanLine(int row) const;

  std::array<TPaletteEntry, 256>& Palette() { return palette_; }
  const std::array<TPaletteEntry, 256>& Palette() const { return palette_; }
  bool Monochrome() const;
  // Sets the palette of a pf1bit bitmap to black and white (true) or leaves
  // the colours to the caller (false marks entry 1 as non-white).
  void SetMonochrome(bool monochrome);

  // Copies size, format, palette and pixels of the source.
  void Assign(const TBitmap& source) { *this = source; }

 private:
  void Reshape(int width, int height, TPixelFormat format, bool keepPixels);

  int width_ = 0;
  int height_ = 0;
  int rowLength_ = 0;
  TPixelFormat format_ = pfDevice;
  std::vector<uint8_t> bits_;
  std::array<TPaletteEntry, 256> palette_{};
};

}  // namespace img

// Conversions between a TImgBitmap and a packed device-independent bitmap
// (DIB) held in memory: a 40-byte BITMAPINFOHEADER (little-endian), an
// optional colour table of blue, green, red, reserved entries, then the pixel
// rows, each padded to ((bits * width + 31) div 32) * 4 bytes. Also the
// uncompressed YUV frame layouts that video capture delivers, named by a
// four-character code in the compression field.
//
// Contract:
// - A packed DIB is a byte block; the caller owns what BitmapToDIB returns.
// - DIBToBitmap and DrawDIB trust nothing in the block: the header size, bit
//   count, colour count, masks, dimensions and every offset are checked
//   against the lengths given, and a block that fails is refused (result 0,
//   the image or target not touched). Reads never go past the given lengths.
// - A positive height stores the bottom row first; a negative height (RGB
//   layouts) stores the top row first.
// - RLE8 and RLE4 rows are decoded; a run that leaves the image is cut.
// - A YUV frame is read from `bits` (or, when none is given, from after the
//   header); every column of the image is written.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_RLE8 = 1;
inline constexpr uint32_t BI_RLE4 = 2;
inline constexpr uint32_t BI_BITFIELDS = 3;
inline constexpr int DibHeaderSize = 40;

// Four-character code as the compression field stores it ("YUY2" etc.).
constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
         uint32_t(uint8_t(d)) << 24;
}

// The header fields, as read from or written to a block.
struct TDibHeader {
  uint32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t colorsUsed = 0;
  uint32_t colorsImportant = 0;
};

// Reads the header at the start of the block; false when it is shorter than
// 40 bytes or its size field is below 40 or beyond the block.
bool ReadDibHeader(std::span<const uint8_t> dib, TDibHeader& header);

// DIB row length in bytes for a bit count and width (64-bit).
int64_t DibRowLength(int64_t width, int bits);

// One bit-field channel of a 16 or 32-bit pixel: the lowest run of set bits
// of its mask, its values scaled to 0..255 from the run's own width, so that
// the largest value of any width is 255 (5-bit white is 255, not 248). A
// zero mask gives 0.
class TDibMaskChannel {
 public:
  TDibMaskChannel() = default;
  explicit TDibMaskChannel(uint32_t mask);
  bool Present() const { return width_ > 0; }
  uint8_t Of(uint32_t pixel) const {
    if (width_ == 0) return 0;
    const uint32_t value = uint32_t(uint64_t(pixel) >> shift_) & max_;
    return table_.empty() ? Scale(value) : table_[value];
  }

 private:
  uint8_t Scale(uint32_t value) const { return uint8_t((uint64_t(value) * 255 + max_ / 2) / max_); }
  int shift_ = 0, width_ = 0;
  uint32_t max_ = 0;
  std::vector<uint8_t> table_;  // for widths up to 16
};

// A packed DIB of the rectangle x1..x2-1, y1..y2-1 of the image (x2 or y2 of
// 0 meaning the image's width or height). 1-bit, palette and grey images keep
// their depth (grey with a grey ramp as colour table); other formats are
// exported from a 24-bit copy. The rectangle is cut to the image; an empty
// image or rectangle gives an empty block. The block ends with 4 spare bytes.
std::vector<uint8_t> BitmapToDIB(TImgBitmap& image, int x1 = 0, int y1 = 0, int x2 = 0,
                                 int y2 = 0);

// Imports a packed DIB into the image (imgBW1 for 1 bit, else imgBGR24).
// `bits`, when not empty, holds the pixel data (else it follows the header,
// masks and colour table inside `dib`). Returns the DIB's bit count, or 0 when
// the block is refused. Unsupported bit counts or compressions allocate the
// image and write nothing, as the container's allocation leaves it (zero).
int DIBToBitmap(std::span<const uint8_t> dib, TImgBitmap& image,
                std::span<const uint8_t> bits = {});

// Draws a packed DIB unscaled into the target, allocated at the DIB's size
// with 1 bit for a 1-bit DIB and 24 bits otherwise. Returns the bit count
// (0 when refused; nothing drawn for an unsupported layout).
int DrawDIB(std::span<const uint8_t> dib, TImgDibbitmap& target,
            std::span<const uint8_t> bits = {});

// One pixel of video YUV (BT.601 studio range) as a colour.
TRGB YUVToRGB(int Y, int U, int V);

// Whether a compression field names one of the YUV layouts read here.
bool IsYUVFourCC(uint32_t compression);

}  // namespace img

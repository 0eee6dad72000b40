// TImgMask: a 1- or 8-bit plane the size of an image, used by readers to
// return transparency and by the processing object as a selection.
//
// Invariants:
// - Rows are padded to 4 bytes and stored bottom-up; 1-bit rows hold the
//   leftmost pixel in the most significant bit. Data is zeroed on Allocate.
// - The bounding box holds every pixel set by a non-zero SetPixel; it is
//   empty when Left == INT32_MAX (then Top == INT32_MAX, Right == Bottom == 0).
// - Full means every pixel is known to be set (all bits, or all 255).
// - In an 8-bit mask 0 is transparent, 255 opaque, values between partial.
// - Reader protocol: Allocate(w, h, 8), Fill(255), SetPixel(x, y, 0 or a
//   partial value) per transparent pixel, optionally CheckFull; the image's
//   alpha channel then takes it with AlphaFromMask.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

class TImgMask {
 public:
  TImgMask() = default;

  // Returns false (and holds no data) for bits other than 1 and 8 or a size
  // that the pixel budget refuses.
  bool Allocate(int width, int height, int bits);
  void Free();
  void SetPixel(int x, int y, int value);
  int GetPixel(int x, int y) const;
  uint8_t* GetScanline(int row);
  const uint8_t* GetScanline(int row) const;
  void Fill(uint8_t value);
  bool IsEmpty() const { return Left == INT32_MAX; }
  void CheckFull();
  void CopyThroughMask(TImgBitmap& destination, TImgBitmap& source, bool destinationRelative,
                       bool sourceRelative, bool copyAlpha);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bits_; }
  int RowLength() const { return rowLength_; }

  int32_t Left = INT32_MAX;
  int32_t Top = INT32_MAX;
  int32_t Right = 0;
  int32_t Bottom = 0;
  bool Full = false;

 private:
  int width_ = 0;
  int height_ = 0;
  int bits_ = 0;
  int rowLength_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace img

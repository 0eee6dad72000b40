// Pixel arithmetic shared by the format conversions and pixel operations of
// TImgBitmap (SetPixelFormat, ImportTBitmap, Fill and the rectangle
// operations are members declared in bitmap.h).
//
// Contract:
// - A conversion writes every pixel of every row of the target, and the row
//   slack is zero, so no output row is left uninitialised.
// - Floating-point values outside 0..1 (and NaN) never reach an undefined
//   float-to-integer cast: they are truncated in 64 bits and the target keeps
//   the low bits of its width. The threshold to 1 bit (ThresholdToBilevel)
//   limits them to 0..255 instead.
// - CMYK pixels hold all four inks as complements (255 - ink).
#pragma once

#include <cstdint>

#include "imaging/container/bitmap.h"

namespace img {

// Complemented CMYK bytes of a colour and back.
void CMYKFromRGB(int r, int g, int b, uint8_t* cmyk);
TRGB RGBFromCMYK(const uint8_t* cmyk);

// Trunc of a double into 64 bits: NaN gives 0, values beyond +-2^62 clamp.
int64_t SafeTrunc(double value);

// Converts all pixels of `source` into `destination`, which is allocated in
// `destination`'s format at the source's size. `bwConversion` chooses how a
// 1-bit target is made (0 ordered dither, otherwise ThresholdToBilevel with
// the automatic threshold); `quantizeColors` is the palette size asked for a
// palette target, which a TImgQuantizer over the whole image fills.
void ConvertPixels(TImgBitmap& source, TImgBitmap& destination, int bwConversion,
                   int quantizeColors);

// Rewrites any TBitmap with pixels as pf24bit, keeping its colours.
void ConvertTBitmapTo24Bit(TBitmap& bitmap);
// Colours of one TBitmap row as blue, green, red triples (width * 3 bytes).
void DecodeTBitmapRow(const TBitmap& bitmap, int row, uint8_t* bgr);

}  // namespace img

// Pixel arithmetic shared by the format conversions and pixel operations of
// TImgBitmap (SetPixelFormat, ImportTBitmap, Fill and the rectangle
// operations are members declared in bitmap.h).
//
// Contract:
// - A conversion writes every pixel of every row of the target, and the row
//   slack is zero, so no output row is left uninitialised.
// - Floating-point values outside 0..1 (and NaN) never reach an undefined
//   float-to-integer cast: they are truncated in 64 bits and the target keeps
//   the low bits of its width.
// - CMYK pixels hold all four inks as complements (255 - ink).
#pragma once

#include <cstdint>

#include "imaging/core/bitmap.h"

namespace img {

// The 8 x 8 ordered-dither matrix, indexed [x mod 8][y mod 8]; a pixel of
// level 0..63 is white when its level is above the matrix value.
extern const uint8_t OrderedDitherMatrix[8][8];

// Complemented CMYK bytes of a colour and back.
void CMYKFromRGB(int r, int g, int b, uint8_t* cmyk);
TRGB RGBFromCMYK(const uint8_t* cmyk);

// Class-library colour value (red in the low byte; system colours resolved
// to this platform's defaults) as a colour record.
TRGB ColourValueToRGB(int32_t colour);

// Trunc of a double into 64 bits: NaN gives 0, values beyond +-2^62 clamp.
int64_t SafeTrunc(double value);

// Reduction of an imgBGR24 image to imgPal8: fills the 256 palette entries of
// `destination` (already allocated as imgPal8 of the source's size) and
// gives each pixel the index of its colour. The default builds one
// TImgQuantizer over the whole image; tests and tools may install another.
using TPal8Quantizer = void (*)(TImgBitmap& source, TImgBitmap& destination, int colours);
void SetPal8Quantizer(TPal8Quantizer quantizer);  // nullptr restores the default
TPal8Quantizer GetPal8Quantizer();
void DefaultPal8Quantizer(TImgBitmap& source, TImgBitmap& destination, int colours);

// Converts all pixels of `source` into `destination`, which is allocated in
// `destination`'s format at the source's size. `bwConversion` chooses how a
// 1-bit target is made (0 ordered dither, otherwise automatic threshold);
// `quantizeColors` is the palette size asked for a palette target.
void ConvertPixels(TImgBitmap& source, TImgBitmap& destination, int bwConversion,
                   int quantizeColors);

// Rewrites any TBitmap with pixels as pf24bit, keeping its colours.
void ConvertTBitmapTo24Bit(TBitmap& bitmap);
// Colours of one TBitmap row as blue, green, red triples (width * 3 bytes).
void DecodeTBitmapRow(const TBitmap& bitmap, int row, uint8_t* bgr);

}  // namespace img

// ConvertRowColorSpace: converts one pixel row between the colour layouts the
// TIFF, JPEG, JPEG 2000 and PNM codecs meet in files and the bitmap's 24-bit
// blue, green, red rows.
//
// Contract:
// - The source space is taken modulo 128 (codecs keep flags in the high bit);
//   the destination space is used as given.
// - Only the pairs listed at ConvertRowColorSpace convert; any other pair, a
//   null row or a count below 1 leaves the destination untouched.
// - The source row is only read; the caller provides `count` pixels of source
//   and destination (the destination layout's bytes per pixel).
// - No state: safe to call from any thread.
#pragma once

#include <cstdint>

namespace img {

class TIOParamsVals;

enum TImgRowColorSpace : int {
  rcsRGB = 0,         // red, green, blue
  rcsBGR = 1,         // blue, green, red (the bitmap's 24-bit rows)
  rcsCMYK = 2,        // 4 bytes, every ink stored as its complement
  rcsCMYKFile6 = 3,   // 6 bytes a pixel, the first four plain CMYK inks
  rcsCIELab = 4,      // L, a, b (a and b signed)
  rcsGray = 5,        // 1 byte
  rcsRGB48LE = 6,     // three 16-bit little-endian samples
  rcsRGB48BE = 7,     // three 16-bit big-endian samples
};

// Pairs: 0->1, 1->1, 1->2, 1->4, 1->5, 2->1, 3->1, 4->1, 6->1, 7->1.
// `params` is accepted for the codecs' call shape and not used.
void ConvertRowColorSpace(const uint8_t* source, int sourceSpace, uint8_t* destination,
                          int destinationSpace, int count, TIOParamsVals* params);

// The module's row-converter cell, through which codecs may call the
// converter; it holds ConvertRowColorSpace from start.
using TRowColorConverter = void (*)(const uint8_t* source, int sourceSpace, uint8_t* destination,
                                    int destinationSpace, int count, TIOParamsVals* params);
extern TRowColorConverter RowColorConverterCell;

}  // namespace img

// Integer and colour arithmetic of the image layer: truncation and rounding
// (ties to even), clamps and colour packing. Every imaging layer and codec
// computes its pixels through these, so they sit at the bottom with the
// container and depend on nothing but the pixel types.
#pragma once

#include <cstdint>

#include "imaging/container/bitmap.h"

namespace img {

// Trunc(x) + 1 when x has a positive fractional part, else Trunc(x).
int64_t CeilInt(long double x);
// Trunc(x) - 1 when x has a negative fractional part, else Trunc(x).
int64_t FloorInt(long double x);
// Towards zero; nearest with ties to even (the rounding of the image layer).
int64_t TruncTowardZero(long double x);
int64_t RoundHalfEven(long double x);

TRGB MakeRGB(uint8_t red, uint8_t green, uint8_t blue);
int GrayOfColor(const TRGB& colour);
// Lowest and third bytes exchanged, top byte cleared.
int32_t ExchangeRedBlue(int32_t colour);
// A class-library colour (red in the low byte) as blue, green, red. System
// colours (negative values) resolve through a fixed table of the classic
// defaults, since there is no desktop theme to ask.
TRGB TColorToRGB(int32_t colour);
double DMin(double a, double b);
double DMax(double a, double b);
int32_t IMax(int32_t a, int32_t b);
int32_t IMin(int32_t a, int32_t b);
int32_t ClampInt(int32_t value, int32_t low, int32_t high);
int ClampByte(int32_t value);
void SwapInt(int32_t& a, int32_t& b);
void SwapByte(uint8_t& a, uint8_t& b);
bool SameColor(int32_t a, int32_t b);
void OrderRect(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2);

}  // namespace img

#include "imaging/container/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace img {

// ---------------------------------------------------------------------------
// Shared arithmetic.

int64_t TruncTowardZero(long double x) {
  if (!(x == x)) return 0;  // NaN: nothing sensible to keep
  constexpr long double kMax = 9.2e18L;
  if (x >= kMax) return std::numeric_limits<int64_t>::max();
  if (x <= -kMax) return std::numeric_limits<int64_t>::min();
  return int64_t(x);  // conversion truncates towards zero
}

int64_t RoundHalfEven(long double x) {
  // Adding and removing 1.5 * 2^63 leaves x rounded to an integer in the
  // 64-bit mantissa of long double, by the default round-to-nearest-even
  // (the image layer never changes the rounding mode). This is much cheaper
  // than nearbyintl, which saves and restores the FPU environment, and the
  // kernel weights round tens of thousands of values per image.
  constexpr long double kMagic = 13835058055282163712.0L;  // 1.5 * 2^63
  if (std::numeric_limits<long double>::digits == 64 && x > -4.0e15L && x < 4.0e15L) {
    volatile long double shifted = x + kMagic;
    const long double rounded = shifted - kMagic;
    return int64_t(double(rounded));  // an integer below 2^52: exact
  }
  return TruncTowardZero(std::nearbyint(x));
}

int64_t CeilInt(long double x) {
  const int64_t t = TruncTowardZero(x);
  return (x - (long double)t) > 0 ? t + 1 : t;
}

int64_t FloorInt(long double x) {
  const int64_t t = TruncTowardZero(x);
  return (x - (long double)t) < 0 ? t - 1 : t;
}

TRGB MakeRGB(uint8_t red, uint8_t green, uint8_t blue) { return TRGB{blue, green, red}; }

int GrayOfColor(const TRGB& colour) { return GrayOfRGB(colour.r, colour.g, colour.b); }

int32_t ExchangeRedBlue(int32_t colour) {
  const uint32_t c = uint32_t(colour);
  return int32_t(((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF));
}

namespace {

// Classic default system colours (COLORREF, red in the low byte) by index.
constexpr uint32_t kSystemColours[31] = {
    0xC8D0D4, 0xA56E3A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0x000000, 0x000000,
    0x000000, 0xFFFFFF, 0xC8D0D4, 0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4,
    0x808080, 0x808080, 0x000000, 0xC8D0D4, 0xFFFFFF, 0x404040, 0xC8D0D4, 0x000000,
    0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0x6A240A, 0xC8D0D4,
};

}  // namespace

TRGB TColorToRGB(int32_t colour) {
  uint32_t c = uint32_t(colour);
  if (colour < 0) {
    const uint32_t index = c & 0xFF;
    c = index < 31 ? kSystemColours[index] : 0;
  }
  return MakeRGB(uint8_t(c & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t((c >> 16) & 0xFF));
}

double DMin(double a, double b) { return b < a ? b : a; }
double DMax(double a, double b) { return b > a ? b : a; }
int32_t IMax(int32_t a, int32_t b) { return a > b ? a : b; }
int32_t IMin(int32_t a, int32_t b) { return a < b ? a : b; }

int32_t ClampInt(int32_t value, int32_t low, int32_t high) {
  if (value <= low) return low;
  return value < high ? value : high;
}

int ClampByte(int32_t value) {
  if (value < 0) return 0;
  if (value > 255) return 255;
  return value;
}

void SwapInt(int32_t& a, int32_t& b) { std::swap(a, b); }
void SwapByte(uint8_t& a, uint8_t& b) { std::swap(a, b); }

bool SameColor(int32_t a, int32_t b) { return (uint32_t(a) & 0xFFFFFF) == (uint32_t(b) & 0xFFFFFF); }

void OrderRect(int32_t& x1, int32_t& y1, int32_t& x2, int32_t& y2) {
  if (x2 < x1) std::swap(x1, x2);
  if (y2 < y1) std::swap(y1, y2);
}

}  // namespace img

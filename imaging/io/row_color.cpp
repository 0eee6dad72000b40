/*
 * Converts one row of pixels between byte layouts, with the bitmap's blue, green, red order on at
 * least one side of each pair. ConvertRowColorSpace checks its arguments, picks a row helper from
 * the two space codes, and the helper walks the row once, stepping source and destination by their
 * own pixel sizes. Two foreign layouts have no direct route: going from CMYK to Lab takes two
 * calls with a BGR row between them.
 */
#include "imaging/io/row_color.h"

#include <algorithm>

#include "imaging/container/bitmap.h"
#include "imaging/io/streams.h"

namespace img {

TRowColorConverter RowColorConverterCell = &ConvertRowColorSpace;

namespace {

void RgbToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    // Red is saved before d[0] is written, so the swap also works when source and destination are
    // the same row.
    const uint8_t r = s[0];
    d[1] = s[1];
    d[0] = s[2];
    d[2] = r;
  }
}

// The largest channel becomes the black byte and the others are scaled against it. Red 200, green
// 100, blue 50 gives 255, 127, 63, 200; ComplementedCmykToBgr returns 200, 99, 49, as both
// divisions truncate.
void BgrToComplementedCmyk(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 4) {
    const int b = s[0], g = s[1], r = s[2];
    int m = std::max({r, g, b});
    // A black pixel would divide by zero; with m at 1 it is stored as 0, 0, 0, 1 and still reads
    // back as black.
    if (m == 0) m = 1;
    d[0] = uint8_t(r * 255 / m);
    d[1] = uint8_t(g * 255 / m);
    d[2] = uint8_t(b * 255 / m);
    d[3] = uint8_t(m);
  }
}

void BgrToLab(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) RGBToLab8(TRGB{s[0], s[1], s[2]}, d);
}

void BgrToGray(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3) d[i] = uint8_t(GrayOfRGB(s[2], s[1], s[0]));
}

// c0..c2 are the complemented inks, c3 the complemented black.
void WriteFromComplementedCmyk(int c0, int c1, int c2, int c3, uint8_t* d) {
  d[2] = uint8_t(c0 * c3 / 255);
  d[1] = uint8_t(c1 * c3 / 255);
  d[0] = uint8_t(c2 * c3 / 255);
}

void ComplementedCmykToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 4, d += 3) WriteFromComplementedCmyk(s[0], s[1], s[2], s[3], d);
}

// The file's plain inks are complemented on the fly; the source row stays as
// the caller gave it.
void FileCmykToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 6, d += 3)
    WriteFromComplementedCmyk(255 - s[0], 255 - s[1], 255 - s[2], 255 - s[3], d);
}

void LabToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 3, d += 3) {
    const TRGB c = LabToRGB8(s);
    d[0] = c.b;
    d[1] = c.g;
    d[2] = c.r;
  }
}

// Keeps the high byte of each sample, which comes second in little-endian order: 0x1234 becomes
// 0x12.
void Rgb48LeToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 6, d += 3) {
    d[0] = s[5];
    d[1] = s[3];
    d[2] = s[1];
  }
}

void Rgb48BeToBgr(const uint8_t* s, uint8_t* d, int n) {
  for (int i = 0; i < n; ++i, s += 6, d += 3) {
    d[0] = s[4];
    d[1] = s[2];
    d[2] = s[0];
  }
}

}  // namespace

void ConvertRowColorSpace(const uint8_t* source, int sourceSpace, uint8_t* destination,
                          int destinationSpace, int count, TIOParamsVals* /*params*/) {
  if (source == nullptr || destination == nullptr || count < 1) return;
  // The remainder of a negative number is negative in C++, so 128 is added and the remainder taken
  // again: 129 and -127 both give 1.
  const int from = ((sourceSpace % 128) + 128) % 128;
  if (destinationSpace == rcsBGR) {
    switch (from) {
      case rcsRGB: RgbToBgr(source, destination, count); return;
      case rcsBGR: std::copy_n(source, size_t(count) * 3, destination); return;
      case rcsCMYK: ComplementedCmykToBgr(source, destination, count); return;
      case rcsCMYKFile6: FileCmykToBgr(source, destination, count); return;
      case rcsCIELab: LabToBgr(source, destination, count); return;
      case rcsRGB48LE: Rgb48LeToBgr(source, destination, count); return;
      case rcsRGB48BE: Rgb48BeToBgr(source, destination, count); return;
      default: return;
    }
  }
  if (from != rcsBGR) return;
  switch (destinationSpace) {
    case rcsCMYK: BgrToComplementedCmyk(source, destination, count); return;
    case rcsCIELab: BgrToLab(source, destination, count); return;
    case rcsGray: BgrToGray(source, destination, count); return;
    default: return;
  }
}

}  // namespace img

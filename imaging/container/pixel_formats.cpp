/*
 * Converts whole images from one pixel format to another and brings class-library bitmaps into
 * TImgBitmap. ConvertPixels picks a routine by target format; the routines here, apart from the
 * plain copy, give ConvertRows a per-pixel rule that reads through a SourceRow and writes into a
 * cleared target row. Pairs without a direct rule first become a temporary imgBGR24 image and
 * enter ConvertPixels again. SetPixelFormat moves the old storage aside, allocates the new format
 * and converts back into it, while an image held in a TBitmap is converted on an in-memory copy
 * and assigned back.
 */
#include "imaging/container/pixel_formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/container/color_reduction.h"
#include "imaging/container/numeric.h"
#include "imaging/container/quantizer.h"

namespace img {

// Scales the channels so that the largest becomes 255 and keeps that largest value in the fourth
// byte. Red 200, green 100, blue 50 gives 255, 127, 63, 200.
void CMYKFromRGB(int r, int g, int b, uint8_t* cmyk) {
  int m = std::max(r, std::max(g, b));
  // Black would divide by zero. With m = 1 it is stored as 0, 0, 0, 1, which RGBFromCMYK turns
  // back into black.
  if (m == 0) m = 1;
  cmyk[0] = uint8_t(r * 255 / m);
  cmyk[1] = uint8_t(g * 255 / m);
  cmyk[2] = uint8_t(b * 255 / m);
  cmyk[3] = uint8_t(m);
}

// Multiplies each channel by the fourth byte again, truncating, so a round trip can lose one
// level: 255, 127, 63, 200 comes back as red 200, green 99, blue 49. TRGB is filled blue first,
// hence the reversed byte indices.
TRGB RGBFromCMYK(const uint8_t* cmyk) {
  return TRGB{uint8_t(cmyk[2] * cmyk[3] / 255), uint8_t(cmyk[1] * cmyk[3] / 255),
              uint8_t(cmyk[0] * cmyk[3] / 255)};
}

// The range tests must precede the cast, because converting NaN or an out-of-range double to an
// integer is undefined in C++. The limits have zero low bits, so a clamped value masked by
// Low8OfScaled or Low16OfScaled becomes 0.
int64_t SafeTrunc(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLimit = 4611686018427387904.0;  // 2^62
  if (value >= kLimit) return int64_t(1) << 62;
  if (value <= -kLimit) return -(int64_t(1) << 62);
  return int64_t(value);
}

// ---------------------------------------------------------------------------
// Row access

namespace {

// A view of one source row that owns nothing. The accessors check neither the format nor x, so a
// rule must pick the one that fits s.format and stay within the width.
struct SourceRow {
  TImgPixelFormat format;
  const uint8_t* row;
  const TRGB* palette;

  int Bit(int x) const { return RowBit(row, x); }
  // Words are put together from bytes, low byte first, so the result does not depend on the byte
  // order or alignment rules of the machine.
  int Word(int x) const { return row[2 * x] | (row[2 * x + 1] << 8); }
  int Word48(int x, int channel) const {  // channel 0 red, 1 green, 2 blue
    const uint8_t* p = row + 6 * x + 2 * channel;
    return p[0] | (p[1] << 8);
  }
  // memcpy reads the float without assuming that the row pointer is aligned for it.
  float Float(int x) const {
    float v;
    std::memcpy(&v, row + 4 * x, 4);
    return v;
  }
  // An image without a palette yields a default TRGB for each index instead of reading through a
  // null pointer.
  TRGB Entry(int x) const { return palette ? palette[row[x]] : TRGB{}; }
  TRGB Bgr(int x) const { return TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]}; }
};

// Keeps the low 16 bits of value, low byte first, to match SourceRow::Word.
void PutWord(uint8_t* row, int x, int value) {
  row[2 * x] = uint8_t(value);
  row[2 * x + 1] = uint8_t(value >> 8);
}
void PutFloat(uint8_t* row, int x, float value) { std::memcpy(row + 4 * x, &value, 4); }
// Takes blue, green, red, whereas PutRgb48 takes red, green, blue; both orders follow the bytes in
// the row, so arguments cannot be moved from one call to the other unchanged.
void PutBgr(uint8_t* row, int x, int b, int g, int r) {
  row[3 * x] = uint8_t(b);
  row[3 * x + 1] = uint8_t(g);
  row[3 * x + 2] = uint8_t(r);
}
void PutRgb48(uint8_t* row, int x, int r, int g, int b) {
  uint8_t* p = row + 6 * x;
  p[0] = uint8_t(r); p[1] = uint8_t(r >> 8);
  p[2] = uint8_t(g); p[3] = uint8_t(g >> 8);
  p[4] = uint8_t(b); p[5] = uint8_t(b >> 8);
}

// The weights add up to 1000, and a byte is widened by 256, so white gives 65280 and not 65535.
// The largest sum, 65,280,000, fits in an int.
int Gray16FromRGB8(const TRGB& c) { return (c.r * 256 * 212 + c.g * 256 * 713 + c.b * 256 * 75) / 1000; }
float FloatFromRGB8(const TRGB& c) {
  return float((0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255);
}
// Cuts each channel to its high byte before weighting, so the result matches the gray of the same
// colour reduced to 8 bits first.
int Gray8FromRgb48(const SourceRow& s, int x) {
  return GrayOfRGB(s.Word48(x, 0) / 256, s.Word48(x, 1) / 256, s.Word48(x, 2) / 256);
}
// Values outside 0..1 wrap instead of saturating: 1.5 scales to 382, of which the low byte 126
// remains.
int Low8OfScaled(float v, double scale) { return int(SafeTrunc(double(v) * scale) & 0xFF); }
int Low16OfScaled(float v, double scale) { return int(SafeTrunc(double(v) * scale) & 0xFFFF); }

// Every target row is cleared first: slack bytes and bit rows start at zero.
uint8_t* ClearedRow(TImgBitmap& bitmap, int y) {
  uint8_t* row = bitmap.GetScanline(y);
  // Clears the full row length, padding included, so that rules need to write only the pixels they
  // set.
  if (row) std::memset(row, 0, size_t(bitmap.GetRowLength()));
  return row;
}

// Calls pixel(source row, target row, x, y) for every pixel of the target,
// whose rows are cleared first; a row either side cannot give is skipped.
template <class PixelRule>
void ConvertRows(TImgBitmap& src, TImgBitmap& dst, PixelRule pixel) {
  // The size comes from the target alone; ConvertPixels has checked that the source has the same
  // size before its routines get here.
  const int w = dst.GetWidth(), h = dst.GetHeight();
  for (int y = 0; y < h; ++y) {
    const SourceRow s{src.GetPixelFormat(), src.GetScanline(y), src.Palette()};
    uint8_t* d = ClearedRow(dst, y);
    // ClearedRow has already run, so a target row whose source row is missing ends up zero instead
    // of keeping old bytes.
    if (!s.row || !d) continue;
    for (int x = 0; x < w; ++x) pixel(s, d, x, y);
  }
}

// Makes index and gray level equal, so ToPal8 can store a gray byte directly as a palette index.
void SetGreyRampPalette(TImgBitmap& bitmap) {
  for (int i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i), uint8_t(i)});
}

// ---------------------------------------------------------------------------
// Per-target conversions; the source format is never the target's.

void ToBGR24(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    switch (s.format) {
      case imgBW1: { const int v = s.Bit(x) ? 255 : 0; PutBgr(d, x, v, v, v); break; }
      case imgPal8: { const TRGB c = s.Entry(x); PutBgr(d, x, c.b, c.g, c.r); break; }
      case imgGray8: PutBgr(d, x, s.row[x], s.row[x], s.row[x]); break;
      // Dividing by 256 takes the high byte, so 65535 gives 255 and the widening of ToGray16 (v *
      // 256) is undone exactly.
      case imgGray16: { const int v = s.Word(x) / 256; PutBgr(d, x, v, v, v); break; }
      case ie32f: { const int v = Low8OfScaled(s.Float(x), 255); PutBgr(d, x, v, v, v); break; }
      case imgCMYK: { const TRGB c = RGBFromCMYK(s.row + 4 * x); PutBgr(d, x, c.b, c.g, c.r); break; }
      case imgRGB48:
        PutBgr(d, x, s.Word48(x, 2) / 256, s.Word48(x, 1) / 256, s.Word48(x, 0) / 256);
        break;
      default: break;
    }
  });
}

void ToGray8(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    int v = 0;
    switch (s.format) {
      case imgBW1: v = s.Bit(x) ? 255 : 0; break;
      case imgPal8: v = GrayOfColor(s.Entry(x)); break;
      case imgGray16: v = s.Word(x) / 256; break;
      case imgBGR24: v = GrayOfColor(s.Bgr(x)); break;
      case ie32f: v = Low8OfScaled(s.Float(x), 255); break;
      case imgRGB48: v = Gray8FromRgb48(s, x); break;
      // imgCMYK has no case here because ConvertPixels turns it into imgBGR24 first.
      default: break;
    }
    d[x] = uint8_t(v);
  });
}

void ToGray16(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    int v = 0;
    switch (s.format) {
      case imgBW1: v = s.Bit(x) ? 65535 : 0; break;
      case imgPal8: v = Gray16FromRGB8(s.Entry(x)); break;
      case imgGray8: v = s.row[x] * 256; break;
      case imgBGR24: v = Gray16FromRGB8(s.Bgr(x)); break;
      case ie32f: v = Low16OfScaled(s.Float(x), 65535); break;
      // The sum is at most 65535 * 1000 = 65,535,000, so plain int arithmetic cannot overflow.
      case imgRGB48: v = (s.Word48(x, 0) * 212 + s.Word48(x, 1) * 713 + s.Word48(x, 2) * 75) / 1000; break;
      default: break;
    }
    PutWord(d, x, v);
  });
}

void ToFloat(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    float v = 0;
    switch (s.format) {
      case imgBW1: v = s.Bit(x) ? 1.0f : 0.0f; break;
      case imgPal8: v = FloatFromRGB8(s.Entry(x)); break;
      case imgGray8: v = float(s.row[x] / 255.0); break;
      case imgGray16: v = float(s.Word(x) / 65535.0); break;
      case imgBGR24: v = FloatFromRGB8(s.Bgr(x)); break;
      case imgRGB48:
        v = float((0.2126 * s.Word48(x, 0) / 256 + 0.7152 * s.Word48(x, 1) / 256 +
                   0.0722 * s.Word48(x, 2) / 256) / 255);
        break;
      default: break;
    }
    PutFloat(d, x, v);
  });
}

void ToRGB48(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    switch (s.format) {
      case imgBW1: { const int v = s.Bit(x) ? 65535 : 0; PutRgb48(d, x, v, v, v); break; }
      case imgPal8: { const TRGB c = s.Entry(x); PutRgb48(d, x, c.r * 256, c.g * 256, c.b * 256); break; }
      case imgGray8: { const int v = s.row[x] * 256; PutRgb48(d, x, v, v, v); break; }
      case imgGray16: { const int v = s.Word(x); PutRgb48(d, x, v, v, v); break; }
      case imgBGR24: { const TRGB c = s.Bgr(x); PutRgb48(d, x, c.r * 256, c.g * 256, c.b * 256); break; }
      case ie32f: { const int v = Low16OfScaled(s.Float(x), 65535); PutRgb48(d, x, v, v, v); break; }
      default: break;
    }
  });
}

// Source imgBGR24 only (other formats come through it).
void ToCMYK(TImgBitmap& src24, TImgBitmap& dst) {
  ConvertRows(src24, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    const TRGB c = s.Bgr(x);
    CMYKFromRGB(c.r, c.g, c.b, d + 4 * x);
  });
}

// A TImgQuantizer over the whole imgBGR24 image fills all 256 palette
// entries; each pixel gets its colour's index.
void QuantizeToPal8(TImgBitmap& src24, TImgBitmap& dst, int colours) {
  // At least two colours are asked for, and no more than 256, since the indices are stored in one
  // byte and the palette buffer has 256 entries.
  colours = std::clamp(colours, 2, 256);
  std::vector<TRGB> palette(256);
  // The quantizer reads the whole image here, before the first pixel is mapped, and publishes just
  // `colours` entries; the rest of the buffer keeps default colours.
  const TImgQuantizer quantizer(src24, palette.data(), colours);
  for (int i = 0; i < 256; ++i) dst.SetPaletteEntry(i, palette[size_t(i)]);
  ConvertRows(src24, dst, [&quantizer](const SourceRow& s, uint8_t* d, int x, int) {
    d[x] = uint8_t(quantizer.MapToIndex(s.Bgr(x)));
  });
}

void ToPal8(TImgBitmap& src, TImgBitmap& dst, int quantizeColors) {
  const TImgPixelFormat format = src.GetPixelFormat();
  if (format == imgBGR24) {
    QuantizeToPal8(src, dst, quantizeColors);
    return;
  }
  // A bit becomes index 0 or 1, so two entries are enough. The other sources that get here are
  // gray and use the ramp; the requested palette size plays no part for either.
  if (format == imgBW1) {
    dst.SetPaletteEntry(0, TRGB{0, 0, 0});
    dst.SetPaletteEntry(1, TRGB{255, 255, 255});
  } else {
    SetGreyRampPalette(dst);
  }
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int) {
    switch (s.format) {
      case imgBW1: d[x] = uint8_t(s.Bit(x)); break;
      case imgGray8: d[x] = s.row[x]; break;
      case imgGray16: d[x] = uint8_t(s.Word(x) / 256); break;
      case ie32f: d[x] = uint8_t(Low8OfScaled(s.Float(x), 255)); break;
      default: break;
    }
  });
}

// Dither level 0..63 of a pixel (64 never occurs here: the near-white rule
// belongs to OrderedDither of class-library bitmaps).
int64_t DitherLevel(const SourceRow& s, int x) {
  switch (s.format) {
    case imgPal8: return GrayOfColor(s.Entry(x)) / 4;
    case imgGray8: return s.row[x] / 4;
    case imgGray16: return s.Word(x) / 1024;
    case imgBGR24: return GrayOfColor(s.Bgr(x)) / 4;
    // Not masked to a byte, unlike the gray conversions: a value above 1 gives a level over 63 and
    // counts as bright, and a clearly negative one stays below zero and counts as dark.
    case ie32f: return SafeTrunc(double(s.Float(x)) * 255) / 4;
    case imgRGB48: return Gray8FromRgb48(s, x) / 4;
    case imgBW1: return s.Bit(x) ? 64 : 0;
    default: return 0;
  }
}

void DitherToBW1(TImgBitmap& src, TImgBitmap& dst) {
  ConvertRows(src, dst, [](const SourceRow& s, uint8_t* d, int x, int y) {
    // The row starts at zero, so only pixels brighter than the threshold at their position need a
    // write. The comparison is strict: a level equal to the threshold stays black.
    if (DitherLevel(s, x) > OrderedDitherThreshold(x, y)) SetRowBit(d, x, true);
  });
}

void CopySameFormat(TImgBitmap& src, TImgBitmap& dst) {
  const int h = dst.GetHeight();
  // Copies no more than the shorter row, so neither buffer is overrun if the two images pad their
  // rows differently.
  const size_t bytes = size_t(std::min(src.GetRowLength(), dst.GetRowLength()));
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.GetScanline(y);
    uint8_t* d = ClearedRow(dst, y);
    if (s && d) std::memcpy(d, s, bytes);
  }
  for (int i = 0; i < dst.GetPaletteLength(); ++i) {
    TRGB c;
    src.GetPaletteEntry(i, c);
    dst.SetPaletteEntry(i, c);
  }
}

void ConvertThroughBGR24(TImgBitmap& src, TImgBitmap& dst, int bw, int colours) {
  TImgBitmap mid;
  // The intermediate image follows the source's location, except that a TBitmap source gets an
  // in-memory one.
  mid.SetLocation(src.Location() == imgTBitmap ? imgInMemory : src.Location());
  if (!mid.Allocate(src.GetWidth(), src.GetHeight(), imgBGR24)) return;
  ToBGR24(src, mid);
  // This recursion ends after one level, because mid is imgBGR24 and ConvertPixels has a direct
  // route from that format.
  ConvertPixels(mid, dst, bw, colours);
}

}  // namespace

void ConvertPixels(TImgBitmap& src, TImgBitmap& dst, int bw, int colours) {
  const TImgPixelFormat from = src.GetPixelFormat();
  const TImgPixelFormat to = dst.GetPixelFormat();
  if (dst.IsEmpty() || src.GetWidth() != dst.GetWidth() || src.GetHeight() != dst.GetHeight()) return;
  if (from == to) {
    CopySameFormat(src, dst);
    return;
  }
  // Tested before viaBGR24, so imgCMYK and imgRGB48 sources reach 24 bits without an intermediate
  // image.
  if (to == imgBGR24) {
    ToBGR24(src, dst);
    return;
  }
  // With imgCMYK on either side, every source but imgBGR24 takes the detour: imgCMYK to imgGray8
  // goes through 24 bits, imgBGR24 to imgCMYK does not. imgRGB48 needs it for a palette, since the
  // quantizer is fed 24-bit pixels, and for a thresholded 1-bit target, but is dithered directly.
  const bool viaBGR24 = from == imgCMYK || to == imgCMYK
                            ? from != imgBGR24
                            : from == imgRGB48 && (to == imgPal8 || (to == imgBW1 && bw != 0));
  if (viaBGR24 || from == imgNone) {
    if (from != imgNone) ConvertThroughBGR24(src, dst, bw, colours);
    return;
  }
  switch (to) {
    case imgBW1:
      if (bw == 0)
        DitherToBW1(src, dst);
      else
        ThresholdToBilevel(src, dst, -1);
      break;
    case imgPal8: ToPal8(src, dst, colours); break;
    case imgGray8: ToGray8(src, dst); break;
    case imgGray16: ToGray16(src, dst); break;
    case ie32f: ToFloat(src, dst); break;
    case imgCMYK: ToCMYK(src, dst); break;
    case imgRGB48: ToRGB48(src, dst); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------
// TImgBitmap::SetPixelFormat

void TImgBitmap::SetPixelFormat(TImgPixelFormat format) {
  // The range test relies on imgRGB48 being the highest format accepted here; larger values are
  // ignored.
  if (format > imgRGB48 || format == GetPixelFormat()) return;
  if (location_ == imgTBitmap) {
    ConvertInTBitmap(format);
    return;
  }
  if (IsEmpty()) {
    format_ = format;
    return;
  }
  // old takes over the pixels, so this object is free to allocate the new format while
  // ConvertPixels reads from the old one. The two must not share storage during the conversion.
  TImgBitmap old;
  old.location_ = location_;
  MoveStorageTo(old);
  if (!Allocate(old.width_, old.height_, format)) {
    // The new format would break the budget: keep the pixels as they were.
    old.MoveStorageTo(*this);
    BWConversion = old.BWConversion;
    return;
  }
  if (old.format_ != imgNone) ConvertPixels(old, *this, BWConversion, QuantizeColors);
  // The alpha plane does not depend on the colour format, so it is moved across unchanged once the
  // pixels are done.
  alpha_ = std::move(old.alpha_);
  SyncTBitmapPalette();
}

void TImgBitmap::ConvertInTBitmap(TImgPixelFormat format) {
  // A TBitmap holds 1, 8 and 24 bits only; other targets are left alone.
  if (format != imgBW1 && format != imgPal8 && format != imgGray8 && format != imgBGR24) return;
  // Without pixels there is nothing to convert: the TBitmap is created if needed and the format
  // recorded. The palette and gray formats leave the TBitmap's own pixel format alone.
  if (!tbitmap_ || IsEmpty()) {
    EnsureTBitmap();
    if (format == imgBW1 || format == imgBGR24) tbitmap_->SetPixelFormat(format == imgBW1 ? pf1bit : pf24bit);
    format_ = format;
    return;
  }
  // The copy must be in memory, because SetPixelFormat on an image located in a TBitmap would come
  // straight back to this method. It also needs its own BWConversion and QuantizeColors, which
  // SetPixelFormat reads from the object it runs on.
  TImgBitmap work;
  work.SetLocation(imgInMemory);
  work.BWConversion = BWConversion;
  work.QuantizeColors = QuantizeColors;
  work.Assign(this);
  if (work.GetPixelFormat() == imgBGR24 && format == imgBW1) {
    // The class-library reduction keeps near-white pixels white.
    if (BWConversion == 0)
      OrderedDither(work);
    else
      ConvertByThreshold(work, -1);
  } else {
    work.SetPixelFormat(format);
  }
  Assign(&work);
}

// ---------------------------------------------------------------------------
// Class-library bitmaps

void DecodeTBitmapRow(const TBitmap& bitmap, int row, uint8_t* bgr) {
  const uint8_t* s = bitmap.ScanLine(row);
  const int w = bitmap.Width();
  // A row that cannot be read decodes to black, so the caller's buffer is filled in any case.
  if (!s) {
    std::memset(bgr, 0, size_t(w) * 3);
    return;
  }
  const auto& pal = bitmap.Palette();
  auto putEntry = [&](int x, int i) {
    const TPaletteEntry& e = pal[size_t(i)];
    PutBgr(bgr, x, e.peBlue, e.peGreen, e.peRed);
  };
  for (int x = 0; x < w; ++x) {
    switch (bitmap.PixelFormat()) {
      case pf1bit: putEntry(x, RowBit(s, x)); break;
      // Two pixels share a byte, the even x in the high four bits and the odd x in the low four.
      case pf4bit: putEntry(x, (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4)); break;
      case pf8bit: putEntry(x, s[x]); break;
      case pf15bit: {
        const int v = s[2 * x] | (s[2 * x + 1] << 8);
        // Five-bit channels are shifted up without filling the low bits, so full intensity 31
        // becomes 248.
        PutBgr(bgr, x, (v & 31) << 3, ((v >> 5) & 31) << 3, ((v >> 10) & 31) << 3);
        break;
      }
      case pf16bit: {
        const int v = s[2 * x] | (s[2 * x + 1] << 8);
        // Green has six bits here and moves up by two, so its maximum 63 becomes 252 while red and
        // blue reach 248.
        PutBgr(bgr, x, (v & 31) << 3, ((v >> 5) & 63) << 2, ((v >> 11) & 31) << 3);
        break;
      }
      case pf32bit: PutBgr(bgr, x, s[4 * x], s[4 * x + 1], s[4 * x + 2]); break;
      case pf24bit:
      case pfDevice: PutBgr(bgr, x, s[3 * x], s[3 * x + 1], s[3 * x + 2]); break;
      default: PutBgr(bgr, x, 0, 0, 0); break;
    }
  }
}

void ConvertTBitmapTo24Bit(TBitmap& bitmap) {
  if (bitmap.PixelFormat() == pf24bit) return;
  // The result is built apart, since decoding still reads the old rows; the bitmap is replaced
  // only after the last one.
  TBitmap result;
  result.SetPixelFormat(pf24bit);
  result.SetSize(bitmap.Width(), bitmap.Height());
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* d = result.ScanLine(y);
    if (d) DecodeTBitmapRow(bitmap, y, d);
  }
  bitmap = result;
}

void TImgBitmap::ImportTBitmap(const TBitmap& bitmap) {
  if (location_ == imgTBitmap) {
    EnsureTBitmap();
    // The caller may pass the very TBitmap this image holds; then only the bookkeeping below has
    // to be refreshed.
    if (tbitmap_ != &bitmap) *tbitmap_ = bitmap;
    palette_.reset();
    paletteLength_ = 0;
    const TPixelFormat pf = bitmap.PixelFormat();
    format_ = pf == pf1bit ? imgBW1 : pf == pf24bit ? imgBGR24 : (pf == pf8bit ? imgNone : format_);
    StoreGeometry(bitmap.Width(), bitmap.Height(), format_);
    rowTable_.clear();
    SyncWithTBitmap();
    full_ = false;
    return;
  }
  const int w = bitmap.Width(), h = bitmap.Height();
  const TPixelFormat pf = bitmap.PixelFormat();
  const auto& pal = bitmap.Palette();
  auto entry = [&](int i) {
    const TPaletteEntry& e = pal[size_t(i)];
    return TRGB{e.peBlue, e.peGreen, e.peRed};
  };
  switch (pf) {
    case pf1bit:
      // Only a monochrome bitmap fits imgBW1. Any other 1-bit bitmap has two colours of its own,
      // so it is widened to imgPal8 with indices 0 and 1 to keep them.
      if (bitmap.Monochrome()) {
        if (!Allocate(w, h, imgBW1)) return;
        for (int y = 0; y < h; ++y) {
          uint8_t* d = GetScanline(y);
          const uint8_t* s = bitmap.ScanLine(y);
          if (d && s) std::memcpy(d, s, size_t(std::min(GetRowLength(), bitmap.RowLength())));
        }
      } else {
        if (!Allocate(w, h, imgPal8)) return;
        SetPaletteEntry(0, entry(0));
        SetPaletteEntry(1, entry(1));
        for (int y = 0; y < h; ++y) {
          uint8_t* d = GetScanline(y);
          const uint8_t* s = bitmap.ScanLine(y);
          if (!d || !s) continue;
          for (int x = 0; x < w; ++x) d[x] = uint8_t(RowBit(s, x));
        }
      }
      break;
    case pf4bit:
      if (!Allocate(w, h, imgPal8)) return;
      // A four-bit pixel keeps its value as the index, so copying the first 16 entries is enough.
      for (int i = 0; i < 16; ++i) SetPaletteEntry(i, entry(i));
      for (int y = 0; y < h; ++y) {
        uint8_t* d = GetScanline(y);
        const uint8_t* s = bitmap.ScanLine(y);
        if (!d || !s) continue;
        for (int x = 0; x < w; ++x) d[x] = uint8_t((x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4));
      }
      break;
    case pf8bit:
      if (!Allocate(w, h, imgPal8)) return;
      for (int i = 0; i < 256; ++i) SetPaletteEntry(i, entry(i));
      for (int y = 0; y < h; ++y) {
        uint8_t* d = GetScanline(y);
        const uint8_t* s = bitmap.ScanLine(y);
        // Indices are copied as they are, which holds because all 256 palette entries were taken
        // over in the same order.
        if (d && s) std::memcpy(d, s, size_t(std::min(GetRowLength(), bitmap.RowLength())));
      }
      break;
    case pf15bit:
    case pf16bit:
    case pf24bit:
    case pf32bit:
    case pfDevice:
      // None of these formats uses a palette, so DecodeTBitmapRow brings them all to 24 bits;
      // 32-bit pixels lose their fourth byte.
      if (!Allocate(w, h, imgBGR24)) return;
      for (int y = 0; y < h; ++y) {
        uint8_t* d = GetScanline(y);
        if (d) DecodeTBitmapRow(bitmap, y, d);
      }
      break;
    default:
      return;
  }
  full_ = false;
}

}  // namespace img

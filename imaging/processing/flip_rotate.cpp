/*
 * Mirrors and rotates TImgBitmap images by copying rows out, building the result in private
 * buffers and writing it back row by row. RotateBitmap hands 1-bit images to RotateBilevel; for
 * other formats it peels off quarter turns through TurnQuarter until at most 45 degrees remain,
 * which ShearInto finishes. RotateBilevel does quarter and half turns through TurnInPlace and
 * other angles by inverse lookup through TBilevelMapping. The image is often both source and
 * result, so pixels are read and geometry is settled before Allocate discards the old contents.
 * Alpha channels pass through the same geometry as their image and therefore must have its size.
 */
#include "imaging/processing/flip_rotate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "imaging/processing/color_depth.h"
#include "imaging/processing/processing.h"

namespace img {

namespace {

// All rows of a bitmap, top row first, in one block (row length stride). A
// file-located bitmap keeps only its last row valid, so rows are copied out.
struct TPixelBlock {
  int width = 0;
  int height = 0;
  int bits = 0;
  int64_t stride = 0;
  std::vector<uint8_t> bytes;
  const uint8_t* Row(int y) const { return bytes.data() + stride * y; }
  uint8_t* Row(int y) { return bytes.data() + stride * y; }
};

// The stride is the bitmap's own RowLength, so whole rows are copied, padding included. A row
// whose scanline cannot be fetched stays zero.
TPixelBlock ReadRows(TImgBitmap& bitmap) {
  TPixelBlock block;
  block.width = bitmap.Width();
  block.height = bitmap.Height();
  block.bits = bitmap.BitCount();
  block.stride = bitmap.RowLength();
  block.bytes.assign(size_t(block.stride * block.height), 0);
  for (int y = 0; y < block.height; ++y)
    if (const uint8_t* row = bitmap.GetScanline(y)) std::memcpy(block.Row(y), row, size_t(block.stride));
  return block;
}

// The block's stride comes from ReadRows or EmptyBlock and may differ from the bitmap's RowLength,
// so the shorter of the two is copied; rows are limited the same way.
void WriteRows(TImgBitmap& bitmap, const TPixelBlock& block) {
  const size_t bytes = size_t(std::min<int64_t>(block.stride, bitmap.RowLength()));
  const int rows = std::min(block.height, bitmap.Height());
  for (int y = 0; y < rows; ++y)
    if (uint8_t* row = bitmap.GetScanline(y)) std::memcpy(row, block.Row(y), bytes);
}

// A new block of the given size and depth, zeroed (row slack included).
TPixelBlock EmptyBlock(int width, int height, int bits) {
  TPixelBlock block;
  block.width = width;
  block.height = height;
  block.bits = bits;
  block.stride = RowByteLength(width, bits, 32);
  block.bytes.assign(size_t(block.stride * height), 0);
  return block;
}


// --- mirrors ----------------------------------------------------------------------

const std::array<uint8_t, 256>& BitReversal() {
  // Built once on first use, then shared. Bit i moves to bit 7 - i: 0x01 gives 0x80 and 0x06 gives
  // 0x60.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      int r = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i)) r |= 0x80 >> i;
      t[size_t(b)] = uint8_t(r);
    }
    return t;
  }();
  return table;
}

// Reverses the first `width` bits of a 1-bit row into `out` (zeroed first).
void MirrorBitRow(const uint8_t* in, uint8_t* out, int width, int64_t rowLength) {
  // With width 10 the row takes 2 bytes and leaves 6 spare bits. Reversing byte order and the bits
  // within each byte puts those 6 first, then pixels 9 down to 0, so copying 10 bits from bit 6
  // gives the mirrored row.
  const int wholeBytes = width / 8 + (width % 8 != 0 ? 1 : 0);
  const int spareBits = width % 8 != 0 ? 8 - width % 8 : 0;
  std::vector<uint8_t> reversed(static_cast<size_t>(wholeBytes));
  for (int i = 0; i < wholeBytes; ++i) reversed[size_t(i)] = BitReversal()[in[wholeBytes - 1 - i]];
  std::memset(out, 0, size_t(rowLength));
  // The spare bits of the last byte land in front; shift them out.
  CopyBits(out, reversed.data(), 0, wholeBytes, width, spareBits);
}

// Whole pixels change places while the bytes inside each keep their order, so colour channels are
// not swapped. The two rows must not overlap, and padding is left to the caller.
void MirrorPixelRow(const uint8_t* in, uint8_t* out, int width, int bytesPerPixel) {
  for (int x = 0; x < width; ++x)
    std::memcpy(out + int64_t(x) * bytesPerPixel, in + int64_t(width - 1 - x) * bytesPerPixel,
                size_t(bytesPerPixel));
}

// Works in place with two row buffers. It knows nothing of alpha channels; FlipBitmap calls it a
// second time for those.
void FlipPixels(TImgBitmap& image, int direction) {
  const int w = image.Width(), h = image.Height();
  const int bits = image.BitCount();
  const int64_t rowLength = image.RowLength();
  std::vector<uint8_t> a(static_cast<size_t>(rowLength)), b(static_cast<size_t>(rowLength));
  if (direction == FlipVertical) {
    // Swaps row pairs from the outside in; with h = 5 it swaps 0 with 4 and 1 with 3, and the
    // middle row stays.
    for (int y = 0; y < h / 2; ++y) {
      const int other = h - 1 - y;
      const uint8_t* top = image.GetScanline(y);
      if (!top) return;
      std::memcpy(a.data(), top, a.size());
      const uint8_t* bottom = image.GetScanline(other);
      if (!bottom) return;
      std::memcpy(b.data(), bottom, b.size());
      // Both rows are already saved, and each pointer is fetched anew before its write, because
      // fetching one row may invalidate the pointer to the other.
      std::memcpy(image.GetScanline(y), b.data(), b.size());
      std::memcpy(image.GetScanline(other), a.data(), a.size());
    }
    return;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.GetScanline(y);
    if (!row) return;
    std::memcpy(a.data(), row, a.size());
    // MirrorPixelRow writes only the pixels, so clearing the buffer keeps the previous row's bytes
    // and stale padding out of the result.
    std::fill(b.begin(), b.end(), 0);
    if (bits == 1)
      MirrorBitRow(a.data(), b.data(), w, rowLength);
    else
      MirrorPixelRow(a.data(), b.data(), w, bits / 8);
    std::memcpy(image.GetScanline(y), b.data(), b.size());
  }
}

// --- quarter turns ------------------------------------------------------------------

// Turns a block by a quarter: clockwise takes destination (x, y) from source
// (y, h - 1 - x); counter-clockwise from source (w - 1 - y, x).
TPixelBlock TurnBlock(const TPixelBlock& source, bool clockwise) {
  const int w = source.width, h = source.height;
  // Width and height change places. Each destination pixel is looked up in the source, so none is
  // missed or written twice.
  TPixelBlock out = EmptyBlock(h, w, source.bits);
  const int bytesPerPixel = source.bits / 8;
  for (int y = 0; y < out.height; ++y) {
    uint8_t* row = out.Row(y);
    for (int x = 0; x < out.width; ++x) {
      const int sx = clockwise ? y : w - 1 - y;
      const int sy = clockwise ? h - 1 - x : x;
      if (source.bits == 1) {
        SetRowBit(row, x, RowBit(source.Row(sy), sx));
      } else {
        std::memcpy(row + int64_t(x) * bytesPerPixel, source.Row(sy) + int64_t(sx) * bytesPerPixel,
                    size_t(bytesPerPixel));
      }
    }
  }
  return out;
}

void TurnQuarter(TImgBitmap& source, TImgBitmap& destination, bool clockwise) {
  // The same object is refused because the source's palette and alpha channel are still read after
  // the destination has been allocated.
  if (&source == &destination || source.IsEmpty()) return;
  const int w = source.Width(), h = source.Height();
  const TImgPixelFormat format = source.PixelFormat();
  // Tested with the sides swapped, before the turned block is built; up to this point a return
  // leaves the destination untouched.
  if (!ImageSizeAllowed(h, w, format)) return;
  const TPixelBlock turned = TurnBlock(ReadRows(source), clockwise);
  if (!destination.Allocate(h, w, format)) return;
  WriteRows(destination, turned);
  CopyPaletteEntries(source, destination);
  if (source.HasAlphaChannel()) {
    TImgBitmap* alpha = source.GetAlphaChannel();
    TImgBitmap* turnedAlpha = destination.GetAlphaChannel();
    if (alpha && turnedAlpha && !alpha->IsEmpty()) {
      WriteRows(*turnedAlpha, TurnBlock(ReadRows(*alpha), clockwise));
      // A quarter turn only moves alpha values and adds no transparent corners, so the Full flag
      // stays as it was. The free rotations clear it instead.
      turnedAlpha->SetFull(alpha->Full());
    }
  }
}

// --- three-shear rotation ---------------------------------------------------------

struct TShearPlan {
  // Sign of the angle; it decides which end of the image each shear shifts the most.
  bool positive = true;
  double a = 0;  // |tan(theta / 2)|
  double s = 0;  // |sin theta|
  int W = 0, H = 0;
  // The first shear gives w1 x H, the second w1 x h2, the third w3 x h2. d1 rows and d2 columns
  // are cut from each side by the second and third shear, where the previous shear left empty
  // margins.
  int64_t w1 = 0, d1 = 0, h2 = 0, d2 = 0, w3 = 0;
  double q = 0;  // progress per step
};

// Sizes the three planes for an angle within 45 degrees either way. For W = 100, H = 50 and 30
// degrees, a is 0.268 and s is 0.5: w1 = 114, d1 = 7, h2 = 108 - 14 = 94, d2 = 14 and w3 = 112.
// The extra 1 in each size leaves room for the fading trailing pixel. False means the plan must
// not be used.
bool PlanShears(int W, int H, double degrees, TShearPlan& plan) {
  const double theta = degrees * std::numbers::pi / 180;
  plan.positive = theta > 0;
  plan.a = std::fabs(std::sin(theta / 2) / std::cos(theta / 2));
  plan.s = std::fabs(std::sin(theta));
  plan.W = W;
  plan.H = H;
  const double a = plan.a, s = plan.s;
  plan.w1 = RoundHalfEven(double(H * a + W + 1));
  plan.d1 = RoundHalfEven(double((plan.w1 - W) * s));
  int64_t h2 = RoundHalfEven(double(s * plan.w1 + H + 1));
  plan.d2 = RoundHalfEven(double(a * (h2 - H - plan.d1)));
  // d2 above is computed from the uncut height, so the cut has to come after it, and w3 below
  // needs the height after the cut.
  h2 -= 2 * plan.d1;
  plan.h2 = h2;
  plan.w3 = RoundHalfEven(double(a * h2 + plan.w1 + 1 - 2 * plan.d2));
  if (plan.w1 <= 0 || plan.h2 <= 0 || plan.w3 <= 0) return false;
  // The first two planes share the width w1 and differ in height, so testing the taller one covers
  // both.
  if (!ImageSizeAllowed(plan.w1, std::max<int64_t>(H, plan.h2), imgBGR24) ||
      !ImageSizeAllowed(plan.w3, plan.h2, imgBGR24))
    return false;
  // One step per row, column and row of the three passes: 50 + 114 + 94 = 258 steps in the
  // example, about 0.39 percent each. The last step index is 257, so the report stays below 100.
  plan.q = 100.0 / double(H + plan.w1 + plan.h2);
  return true;
}

// Plain pixel buffer of `channels` bytes per pixel, no row padding.
struct TPlane {
  // At does no bounds check, and callers keep x and y inside the plane. Pixels follow one another
  // without gaps, which lets the column pass step through rows by width alone.
  int64_t width = 0, height = 0;
  int channels = 3;
  std::vector<uint8_t> bytes;
  uint8_t* At(int64_t x, int64_t y) { return bytes.data() + (y * width + x) * channels; }
  const uint8_t* At(int64_t x, int64_t y) const { return bytes.data() + (y * width + x) * channels; }
};

// background must hold at least `channels` bytes. Prefilling is what colours the corners, since
// LayRun writes only where a run lands.
TPlane FilledPlane(int64_t width, int64_t height, int channels, const uint8_t* background) {
  TPlane p;
  p.width = width;
  p.height = height;
  p.channels = channels;
  p.bytes.resize(size_t(width * height * channels));
  for (int64_t i = 0; i < width * height; ++i)
    std::memcpy(p.bytes.data() + i * channels, background, size_t(channels));
  return p;
}

// One mixed channel: previous x f + current x g, in 1/4096 units, rounded
// once by the half unit (a second rounding of the quotient would lift odd
// levels by one on every pass).
uint8_t Mix(int previous, int current, int f, int g) {
  // f and g add up to 4096, so flat areas keep their level: 200 mixed with 200 at f = 1024 gives
  // (204800 + 614400 + 2048) >> 12 = 200. The clamp is needed because f can be negative when the
  // shift was rounded up, and the sum may then leave 0..255.
  return uint8_t(ClampByte((previous * f + current * g + 2048) >> 12));
}

// Lays a run of `count` pixels (fetched by index) into a line of `length`
// pixels starting at `start`, mixed with the previous pixel when antialiased,
// with the trailing pixel that fades the last one into the background.
template <typename Source, typename Target>
void LayRun(int64_t count, int64_t start, int64_t length, int channels, bool antialias, int f,
            const uint8_t* background, Source source, Target target) {
  // f is the share of the previous pixel and g that of the current one. Before the first pixel the
  // previous one is the background, so the leading edge blends too.
  const int g = 4096 - f;
  const uint8_t* previous = background;
  for (int64_t i = 0; i < count; ++i) {
    const uint8_t* current = source(i);
    const int64_t at = start + i;
    // Start may be negative and the run may pass the end, as the margins are cut here rather than
    // in advance.
    if (at >= 0 && at < length) {
      uint8_t* out = target(at);
      for (int c = 0; c < channels; ++c)
        out[c] = antialias ? Mix(previous[c], current[c], f, g) : current[c];
    }
    // Updated for clipped pixels as well, so the first visible pixel mixes with its true
    // neighbour. Only the pointer is kept, so source and target must be different planes.
    previous = current;
  }
  const int64_t trail = start + count;
  // The share f of the last pixel spills one place further: level 200 over background 0 at f =
  // 1024 leaves 50 there.
  if (antialias && f > 0 && count > 0 && trail >= 0 && trail < length) {
    uint8_t* out = target(trail);
    for (int c = 0; c < channels; ++c) out[c] = Mix(previous[c], background[c], f, g);
  }
}

// Rotates a W x H plane by the plan into a w3 x h2 plane.
TPlane ShearRotate(const TPlane& source, const TShearPlan& plan, bool antialias,
                   const uint8_t* background, void* sender, const TImgProgressEvent& handler) {
  // Three passes shift rows, then columns, then rows again, each reading the plane the previous
  // one filled. A shift u is split into whole pixels n and a remainder f in 1/4096 pixel, with n
  // the nearest integer, so f lies within -2048..2048.
  const int channels = source.channels;
  const int64_t W = plan.W, H = plan.H;
  auto report = [&](int64_t step) {
    if (handler) handler(sender, int(TruncTowardZero((long double)(double(step) * plan.q))));
  };

  TPlane first = FilledPlane(plan.w1, H, channels, background);
  for (int64_t y = 0; y < H; ++y) {
    // For a positive angle lower rows move further right. At 30 degrees row 5 has u = 1.3397, so n
    // = 1 and f = 1391: pixels move one place and take 1391/4096 of their left neighbour.
    const double u = plan.positive ? plan.a * double(y) : plan.a * double(H - y);
    const int64_t n = RoundHalfEven(u);
    const int f = int(TruncTowardZero((long double)((u - double(n)) * 4096)));
    LayRun(W, n, plan.w1, channels, antialias, f, background,
           [&](int64_t i) { return source.At(i, y); }, [&](int64_t at) { return first.At(at, y); });
    report(y);
  }

  TPlane second = FilledPlane(plan.w1, plan.h2, channels, background);
  for (int64_t x = 0; x < plan.w1; ++x) {
    // For a positive angle the left columns drop the most. In the 100 x 50 example column 0 moves
    // down 57 and, less d1 = 7, starts at row 50, while column 113 starts at row -7 and loses its
    // first 7 rows.
    const double u = plan.positive ? plan.s * double(plan.w1 - x) : plan.s * double(x);
    const int64_t n = RoundHalfEven(u);
    const int f = int(RoundHalfEven((u - double(n)) * 4096));
    LayRun(H, n - plan.d1, plan.h2, channels, antialias, f, background,
           [&](int64_t i) { return first.At(x, i); }, [&](int64_t at) { return second.At(x, at); });
    report(H + x);
  }

  TPlane third = FilledPlane(plan.w3, plan.h2, channels, background);
  for (int64_t y = 0; y < plan.h2; ++y) {
    // Repeats the first shear over the new height h2; taking d2 off the shift drops the left
    // margin.
    const double u = plan.positive ? plan.a * double(y) : plan.a * double(plan.h2 - y);
    const int64_t n = RoundHalfEven(u);
    const int f = int(RoundHalfEven((u - double(n)) * 4096));
    LayRun(plan.w1, n - plan.d2, plan.w3, channels, antialias, f, background,
           [&](int64_t i) { return second.At(i, y); }, [&](int64_t at) { return third.At(at, y); });
    report(H + plan.w1 + y);
  }
  return third;
}

// Strips the row padding. The bitmap's pixels must be exactly `channels` bytes wide: 3 for the
// imgBGR24 work bitmap, 1 for its alpha channel.
TPlane PlaneOf(TImgBitmap& bitmap, int channels) {
  TPlane p;
  p.width = bitmap.Width();
  p.height = bitmap.Height();
  p.channels = channels;
  p.bytes.resize(size_t(p.width * p.height * channels));
  for (int64_t y = 0; y < p.height; ++y)
    if (const uint8_t* row = bitmap.GetScanline(int(y)))
      std::memcpy(p.At(0, y), row, size_t(p.width * channels));
  return p;
}

// The bitmap must already have at least the plane's size; ShearInto allocates it as w3 x h2 just
// before.
void StorePlane(const TPlane& plane, TImgBitmap& bitmap) {
  for (int64_t y = 0; y < plane.height; ++y)
    if (uint8_t* row = bitmap.GetScanline(int(y)))
      std::memcpy(row, plane.At(0, y), size_t(plane.width * plane.channels));
}

// Rotates the imgBGR24 work bitmap by `degrees` (within +-45) into the image.
void ShearInto(TImgBitmap& work, TImgBitmap& image, double degrees, bool antialias,
               int32_t background, void* sender, const TImgProgressEvent& handler) {
  TShearPlan plan;
  // An unusable plan returns before the image is touched.
  if (!PlanShears(work.Width(), work.Height(), degrees, plan)) return;
  const uint32_t bg = uint32_t(background);
  // The low byte goes first, matching the blue, green, red order of the pixels: 0xFF8000 becomes
  // 00, 80, FF.
  const uint8_t colour[3] = {uint8_t(bg), uint8_t(bg >> 8), uint8_t(bg >> 16)};
  const TPlane rotated = ShearRotate(PlaneOf(work, 3), plan, antialias, colour, sender, handler);
  TPlane rotatedAlpha;
  const bool withAlpha = work.HasAlphaChannel();
  if (withAlpha) {
    const uint8_t transparent[1] = {0};
    // Uses the same plan so that alpha stays aligned with colour. The empty handler keeps progress
    // from running through 0 to 100 a second time.
    rotatedAlpha = ShearRotate(PlaneOf(*work.GetAlphaChannel(), 1), plan, antialias, transparent,
                               nullptr, {});
  }
  if (!image.Allocate(int(plan.w3), int(plan.h2), imgBGR24)) return;
  StorePlane(rotated, image);
  if (withAlpha) {
    if (TImgBitmap* alpha = image.GetAlphaChannel()) {
      StorePlane(rotatedAlpha, *alpha);
      // The new corners hold alpha 0, so the channel can no longer count as full.
      alpha->SetFull(false);
    }
  }
}

// --- 1-bit rotation ---------------------------------------------------------------

// Destination (k, t) of an m x o result reads source (sx, sy); the mapping of
// arbitrary angles, shared by the bits and their alpha channel.
struct TBilevelMapping {
  double c = 0, s = 0;
  int W = 0, H = 0;
  int64_t m = 0, o = 0;
  // Per-column parts of the source position, computed once in Prepare and reused for every row.
  std::vector<int64_t> dx, dy;

  void Prepare(int width, int height, double angle) {
    W = width;
    H = height;
    const double beta = -angle * std::numbers::pi / 180;
    // Sine and cosine are cut to four decimals, and the result size follows from the cut values.
    // At 45 degrees both have magnitude 0.7071, so 100 x 50 gives m = trunc(70.71 + 35.355) = 106,
    // and o the same.
    c = double(TruncTowardZero((long double)(std::cos(beta) * 10000))) / 10000;
    s = double(TruncTowardZero((long double)(std::sin(beta) * 10000))) / 10000;
    m = TruncTowardZero((long double)(std::fabs(W * c) + std::fabs(H * s)));
    o = TruncTowardZero((long double)(std::fabs(-W * s) + std::fabs(c * H)));
    // Returning here leaves dx empty, which is what Valid tests. The budget is checked for 24-bit
    // pixels although the result has 1 bit, so the limit is at least as strict as the bitmap
    // needs.
    if (m <= 0 || o <= 0 || !ImageSizeAllowed(m, o, imgBGR24)) return;
    dx.resize(size_t(m));
    dy.resize(size_t(m));
    // Offsets are taken from the middle between the outer pixels: m = 4 gives 1.5, so columns lie
    // at -1.5, -0.5, 0.5 and 1.5.
    const double centre = double(m) / 2 - 0.5;
    for (int64_t k = 0; k < m; ++k) {
      dx[size_t(k)] = TruncTowardZero((long double)(c * (double(k) - centre)));
      dy[size_t(k)] = TruncTowardZero((long double)(s * -(double(k) - centre)));
    }
  }
  bool Valid() const { return !dx.empty(); }
  // Source position of destination (k, t); false when outside the source.
  bool SourceOf(int64_t k, int64_t t, int64_t& sx, int64_t& sy) const {
    // Row distance from the centre of the result. k must lie in 0..m-1, as it indexes the tables;
    // sx and sy are set even when the result is false and must not be used then.
    const double v = double(t) - (double(o) / 2 - 0.5);
    sx = TruncTowardZero((long double)((double(W) / 2 - 0.5) + s * v)) + dx[size_t(k)];
    sy = TruncTowardZero((long double)((double(H) / 2 - 0.5) + c * v)) + dy[size_t(k)];
    return sx >= 0 && sx < W && sy >= 0 && sy < H;
  }
};

// Goes through the result bit by bit and asks the mapping for the source, so no holes appear. If
// the size is refused, the image is left as it was.
void RotateBitsFreely(TImgBitmap& image, bool backgroundBit, void* sender,
                      const TImgProgressEvent& handler, double angle) {
  TBilevelMapping map;
  map.Prepare(image.Width(), image.Height(), angle);
  if (!map.Valid()) return;
  const TPixelBlock source = ReadRows(image);
  TPixelBlock out = EmptyBlock(int(map.m), int(map.o), 1);
  for (int64_t t = 0; t < map.o; ++t) {
    uint8_t* row = out.Row(int(t));
    for (int64_t k = 0; k < map.m; ++k) {
      int64_t sx, sy;
      const bool inside = map.SourceOf(k, t, sx, sy);
      SetRowBit(row, k, inside ? RowBit(source.Row(int(sy)), sx) : backgroundBit);
    }
    if (handler) handler(sender, int(t * 100 / map.o));
  }
  TPixelBlock alphaOut;
  const bool withAlpha = image.HasAlphaChannel();
  if (withAlpha) {
    const TPixelBlock alpha = ReadRows(*image.GetAlphaChannel());
    alphaOut = EmptyBlock(int(map.m), int(map.o), 8);
    for (int64_t t = 0; t < map.o; ++t)
      for (int64_t k = 0; k < map.m; ++k) {
        int64_t sx, sy;
        // Positions outside the source keep the zero from EmptyBlock, which makes the corners
        // transparent. The colour lookup's bounds serve here too, since both have the same size.
        if (map.SourceOf(k, t, sx, sy)) alphaOut.Row(int(t))[k] = alpha.Row(int(sy))[sx];
      }
  }
  // Allocate replaces the pixels and alpha, so both blocks had to be complete before this call.
  if (!image.Allocate(int(map.m), int(map.o), imgBW1)) return;
  WriteRows(image, out);
  if (withAlpha) {
    if (TImgBitmap* alpha = image.GetAlphaChannel()) {
      WriteRows(*alpha, alphaOut);
      alpha->SetFull(false);
    }
  }
}

// Quarter and half turns of any format in place, alpha channel included.
void TurnInPlace(TImgBitmap& image, int quarters) {
  // Brings any count into 0..3 counter-clockwise quarters, negatives included: -1 becomes 3.
  quarters = ((quarters % 4) + 4) % 4;
  if (quarters == 0) return;
  if (quarters == 2) {
    // Two mirrors, top-bottom and left-right, make an exact half turn without a second bitmap, and
    // FlipBitmap takes the alpha channel along.
    FlipBitmap(image, FlipVertical);
    FlipBitmap(image, FlipHorizontal);
    return;
  }
  TImgBitmap turned;
  if (quarters == 1)
    Rotate90CCW(image, turned);
  else
    Rotate90CW(image, turned);
  // A turn that was refused leaves `turned` empty, and the image is then kept.
  if (!turned.IsEmpty()) image.Assign(&turned);
}

}  // namespace

void FlipBitmap(TImgBitmap& image, int direction) {
  if (image.IsEmpty() || (direction != FlipHorizontal && direction != FlipVertical)) return;
  // Other depths have no mirror rule: at 4 bits, bits / 8 would be 0 bytes per pixel and nothing
  // would be copied.
  if (image.BitCount() % 8 != 0 && image.BitCount() != 1) return;
  FlipPixels(image, direction);
  if (image.HasAlphaChannel()) {
    TImgBitmap* alpha = image.GetAlphaChannel();
    if (alpha && !alpha->IsEmpty()) FlipPixels(*alpha, direction);
  }
}

void Rotate90CCW(TImgBitmap& source, TImgBitmap& destination) {
  TurnQuarter(source, destination, false);
}

void Rotate90CW(TImgBitmap& source, TImgBitmap& destination) {
  TurnQuarter(source, destination, true);
}

void RotateBilevel(TImgBitmap& image, bool backgroundBit, void* sender,
                   const TImgProgressEvent& handler, double angle) {
  if (image.IsEmpty() || image.PixelFormat() != imgBW1) return;
  // Exact comparisons: only these values take the lossless path, and a nearby angle such as 90.001
  // goes through the mapping.
  if (angle == 90) {
    TurnInPlace(image, 1);
  } else if (angle == -90 || angle == 270) {
    TurnInPlace(image, 3);
  } else if (angle == 180 || angle == -180) {
    TurnInPlace(image, 2);
  } else {
    RotateBitsFreely(image, backgroundBit, sender, handler, angle);
  }
}

void RotateBitmap(TImgBitmap& image, bool antialias, void* sender, const TImgProgressEvent& handler,
                  int32_t background, double angle) {
  if (angle == 0 || image.IsEmpty()) return;
  if (image.PixelFormat() == imgBW1) {
    const uint32_t bg = uint32_t(background);
    // The background bit is 1 only when blue, green and red are all non-zero; 0x00FFFF, with red
    // 0, gives 0.
    const bool backgroundBit = (bg & 0xFF) != 0 && ((bg >> 8) & 0xFF) != 0 && ((bg >> 16) & 0xFF) != 0;
    RotateBilevel(image, backgroundBit, sender, handler, angle);
    return;
  }
  // Keeps thousandths of a degree, cut toward zero, and drops full turns while keeping the sign:
  // 400 becomes 40 and -400 becomes -40.
  const int64_t t = TruncTowardZero((long double)(angle * 1000)) % 360000;
  double c = double(t) / 1000;
  // Works out in advance what the quarter turns below will leave, so that the format is converted
  // before any turn: 100 leaves 10 and needs shears, 180 leaves 0 and keeps its format.
  double rest = c;
  while (rest > 45) rest -= 90;
  while (rest < -45) rest += 90;
  // The shears mix colours; other formats turn by quarters as they are.
  if (rest != 0 && image.PixelFormat() != imgBGR24) {
    image.SetPixelFormat(imgBGR24);
    // The conversion may not have taken effect, and the shears read 3 bytes per pixel, so the
    // format is checked again.
    if (image.PixelFormat() != imgBGR24) return;
  }

  TImgBitmap work;
  if (c >= -45 && c <= 45) work.Assign(&image);
  // Each turn goes from image to work, as source and destination must differ; work is copied back
  // only if another turn follows. For 200 degrees: turn, 110 left, copy back, turn, 20 left for
  // the shears.
  while (c > 45) {
    Rotate90CCW(image, work);
    c -= 90;
    if (c > 45) image.Assign(&work);
  }
  while (c < -45) {
    Rotate90CW(image, work);
    c += 90;
    if (c < -45) image.Assign(&work);
  }
  // Work stays empty when a turn or the copy gave nothing, and there is then nothing to store.
  if (work.IsEmpty()) return;
  if (c == 0)
    image.Assign(&work);
  else
    ShearInto(work, image, c, antialias, background, sender, handler);
}

}  // namespace img

/*
 * Image effects that read and write bitmaps row by row: blur, soft shadow, histogram matching,
 * laying over a background, and HSL conversion. GaussianBlur builds one integer kernel and runs it
 * along the rows and then the columns. SoftShadow blurs and moves the alpha channel that way, then
 * compares it with a copy taken beforehand to find the pixels to paint. MatchHistogram sends each
 * sample through two lookup tables, one from the image and one from the reference. Scanlines are
 * checked for null before use, and unsuitable input mostly ends in an early return.
 */
#include "imaging/processing/image_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "imaging/processing/processing.h"

namespace img {

namespace {

// Array position of the centre weight: offset i is stored at i + kHalf.
constexpr int kHalf = GaussianKernel::MaxHalfWidth;

// Needs count of at least 1; with 0 there is no valid index to return. The row loops below call it
// only while k < count, which guarantees that.
int ClampIndex(int i, int count) { return i < 0 ? 0 : i >= count ? count - 1 : i; }

}  // namespace

// --- Gaussian blur --------------------------------------------------------------

void BuildGaussianKernel(GaussianKernel& kernel, double radius) {
  kernel = GaussianKernel{};
  // Written as a negation so that a NaN radius, for which every comparison is false, also ends up
  // here.
  if (!(radius > 0)) {
    kernel.w[kHalf] = 1;
    // 65536 stands for a weight of 1. With n at 1 the blur loops still read both neighbours, but
    // those weigh 0, so each sample comes back unchanged.
    kernel.K[kHalf] = 65536;
    kernel.n = 1;
    return;
  }
  for (int i = -kHalf; i <= kHalf; ++i) {
    const double x = double(i) / radius;
    // 2^(t * log2 e) equals e^t, so this is exp(-x * x / 2), with the radius acting as the
    // standard deviation in pixels.
    kernel.w[i + kHalf] = std::exp2(-x * x / 2 * std::numbers::log2e);
  }
  // Dividing by the sum over the 201 offsets also makes up for the tails that a large radius loses
  // at the cut-off.
  double sum = 0;
  for (int i = -kHalf; i <= kHalf; ++i) sum += kernel.w[i + kHalf];
  // Each weight is rounded on its own, so the total can miss 65536, but by at most 201 halves,
  // about 100 units. For a uniform row of 255 that is an error of about 25,600, less than the
  // 32768 added before the shift, so the row keeps its value.
  for (int i = -kHalf; i <= kHalf; ++i)
    kernel.K[i + kHalf] = int32_t(RoundHalfEven(kernel.w[i + kHalf] * 65536 / sum));
  // Trims zero weights at both ends to shorten the inner loops. For radius 1 the weight at offset
  // 4 is 9 and at offset 5 rounds to 0, so n becomes 4.
  kernel.n = kHalf;
  while (kernel.n > 1 && kernel.Weight(kernel.n) == 0 && kernel.Weight(-kernel.n) == 0) --kernel.n;
}

// Source and destination must not overlap: sample k + 1 still needs the unblurred value of sample
// k.
void BlurRow8(const GaussianKernel& kernel, const uint8_t* source, uint8_t* destination, int count) {
  for (int k = 0; k < count; ++k) {
    uint32_t sum = 0;
    for (int t = -kernel.n; t <= kernel.n; ++t)
      sum += uint32_t(kernel.Weight(t)) * source[ClampIndex(k + t, count)];
    // Adding half of 65536 before the shift rounds to nearest instead of down.
    destination[k] = uint8_t((sum + 32768) >> 16);
  }
}

void BlurRow24(const GaussianKernel& kernel, const uint8_t* source, uint8_t* destination,
               int count) {
  for (int k = 0; k < count; ++k) {
    uint32_t sum[3] = {0, 0, 0};
    for (int t = -kernel.n; t <= kernel.n; ++t) {
      const uint32_t weight = uint32_t(kernel.Weight(t));
      // The pixel index is clamped before it is multiplied by 3, so past a row end a whole pixel
      // is repeated and the channels do not mix.
      const uint8_t* p = source + 3 * ClampIndex(k + t, count);
      for (int c = 0; c < 3; ++c) sum[c] += weight * p[c];
    }
    for (int c = 0; c < 3; ++c) destination[3 * k + c] = uint8_t((sum[c] + 32768) >> 16);
  }
}

// Two one-dimensional passes give the two-dimensional blur at 2 * (2n + 1) reads per sample
// instead of (2n + 1) squared. The column pass works on the result of the row pass.
void GaussianBlur(TImgBitmap& image, void* sender, const TImgProgressEvent& handler, double radius) {
  if (!(radius > 0) || image.IsEmpty()) return;
  const TImgPixelFormat format = image.PixelFormat();
  if (format != imgGray8 && format != imgBGR24) return;
  const int channels = format == imgBGR24 ? 3 : 1;
  GaussianKernel kernel;
  BuildGaussianKernel(kernel, radius);
  const int w = image.Width(), h = image.Height();
  // Percent per step, counting h rows plus w columns. With h = 100 and w = 300 it is 0.25: the
  // first column reports 25 and the last one 99, so 100 is never sent.
  const double p = 100.0 / double(int64_t(h) + w);
  auto blur = [&](const uint8_t* from, uint8_t* to, int count) {
    if (channels == 3)
      BlurRow24(kernel, from, to, count);
    else
      BlurRow8(kernel, from, to, count);
  };

  // Both passes share these buffers, so they are sized for the longer side.
  std::vector<uint8_t> line(size_t(std::max(w, h)) * channels), blurred(line.size());
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.GetScanline(y);
    if (!row) continue;
    // The row is copied out first because the blur cannot work in place.
    std::memcpy(line.data(), row, size_t(w) * channels);
    blur(line.data(), blurred.data(), w);
    std::memcpy(image.GetScanline(y), blurred.data(), size_t(w) * channels);
    if (handler) handler(sender, int(TruncTowardZero((long double)(double(y) * p))));
  }
  // Gathers each column into a contiguous line so the row routines can serve for columns too, then
  // scatters the result back.
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y)
      if (const uint8_t* row = image.GetScanline(y))
        std::memcpy(line.data() + size_t(y) * channels, row + size_t(x) * channels, size_t(channels));
    blur(line.data(), blurred.data(), h);
    for (int y = 0; y < h; ++y)
      if (uint8_t* row = image.GetScanline(y))
        std::memcpy(row + size_t(x) * channels, blurred.data() + size_t(y) * channels, size_t(channels));
    if (handler) handler(sender, int(TruncTowardZero((long double)(double(int64_t(h) + x) * p))));
  }
}

// --- soft shadow ------------------------------------------------------------------

namespace {

// The canvas growth that leaves room for the shadow; 0 when it would not fit.
int64_t ShadowMargin(int dx, int dy, double radius) {
  // Widened to 64 bits before taking the absolute value, which would overflow for the smallest
  // int.
  const int64_t d = std::max(std::llabs(int64_t(dx)), std::llabs(int64_t(dy)));
  const int64_t e = TruncTowardZero((long double)(radius * 5));
  // Offset (3, -4) with radius 2 gives 2 * 4 + 10 = 18. The result is at least 1, even with no
  // offset and no blur.
  return std::max<int64_t>(2 * d + e, 1);
}

// Packs the alpha rows without padding, so pixel (x, y) is at y * w + x. A row that cannot be read
// stays 0, that is, transparent.
std::vector<uint8_t> AlphaValues(TImgBitmap& alpha) {
  const int w = alpha.Width(), h = alpha.Height();
  std::vector<uint8_t> values(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    if (const uint8_t* row = alpha.GetScanline(y)) std::memcpy(&values[size_t(y) * w], row, size_t(w));
  return values;
}

}  // namespace

void SoftShadow(TImgBitmap& image, int dx, int dy, void* sender, const TImgProgressEvent& handler,
                const TRGB& shadowColour, bool grow, double radius) {
  if (image.IsEmpty() || image.IsAlpha()) return;
  TImgBitmap* alpha = image.GetAlphaChannel();
  if (!alpha) return;
  // The channel is about to receive partly transparent values, so it can no longer count as fully
  // opaque.
  alpha->SetFull(false);
  if (grow) {
    const int64_t f = ShadowMargin(dx, dy, radius);
    const int64_t width = int64_t(image.Width()) + f, height = int64_t(image.Height()) + f;
    // A margin the pixel budget refuses leaves the canvas as it is.
    if (ImageSizeAllowed(width, height, image.PixelFormat()))
      image.ResizeCanvas(int(width), int(height), 0, 0, 1, 1);
    // Fetched again because resizing the canvas may have replaced the channel object.
    alpha = image.GetAlphaChannel();
    if (!alpha) return;
  }
  const int w = image.Width(), h = image.Height();
  // The loops below index both bitmaps with the same w and h, so differing sizes must stop here.
  if (alpha->Width() != w || alpha->Height() != h) return;
  // Must be taken before the blur: it is the only record of which pixels belonged to the picture.
  const std::vector<uint8_t> before = AlphaValues(*alpha);
  // With a radius of 0 or less this changes nothing, and the moved alpha gives a hard-edged
  // shadow.
  GaussianBlur(*alpha, sender, handler, radius);
  if (dx != 0 || dy != 0) alpha->MoveRect(0, 0, w - 1, h - 1, dx, dy, 0);

  const TImgPixelFormat format = image.PixelFormat();
  std::vector<uint8_t> shadow(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    uint8_t* alphaRow = alpha->GetScanline(y);
    if (!alphaRow) continue;
    std::memcpy(shadow.data(), alphaRow, shadow.size());
    const uint8_t* a = &before[size_t(y) * w];
    std::vector<int> shadowed;
    for (int x = 0; x < w; ++x) {
      // Old alpha 200 is put back whatever the blur made of it. Old alpha 0 with shadow 0 stays 0.
      // Old alpha 0 with shadow 90 keeps the 90 and is listed for painting.
      if (a[x] != 0 || a[x] == shadow[size_t(x)])
        alphaRow[x] = a[x];
      else
        shadowed.push_back(x);
    }
    if (shadowed.empty() || (format != imgBGR24 && format != imgBW1)) continue;
    uint8_t* row = image.GetScanline(y);
    if (!row) continue;
    for (int x : shadowed) {
      if (format == imgBGR24) {
        row[3 * x] = shadowColour.b;
        row[3 * x + 1] = shadowColour.g;
        row[3 * x + 2] = shadowColour.r;
      } else {
        // A bilevel pixel has no room for a colour, so shadowColour is not used here and the bit
        // is cleared.
        SetRowBit(row, x, false);
      }
    }
  }
}

// The format check comes first because it also refreshes an attached TBitmap. The undo copy
// precedes SoftShadow, so an entry is kept even if that returns without changing anything.
void AddSoftShadow(TImageProc& processor, double radius, int dx, int dy, bool grow, int32_t colour) {
  if (!processor.CheckImageFormat({})) return;
  if (processor.AutoUndo) processor.PushUndo("AddSoftShadow", 1);
  SoftShadow(processor.Image(), dx, dy, &processor, processor.OnProgress, TColorToRGB(colour), grow,
             radius);
  processor.Update();
}

// --- histogram matching -------------------------------------------------------------

namespace {

using THistogram = std::array<int64_t, 256>;

// Level map that equalises a histogram of `count` samples.
std::array<int, 256> EqualisingMap(const THistogram& histogram, int64_t count) {
  // Each level maps to the share of samples at or below it, scaled to 0..255; count must not be 0.
  // For samples 10, 10, 20 and 30 the step is 63.75, so 10 maps to 127, 20 to 191 and 30 to 255.
  std::array<int, 256> map{};
  const double step = 255.0 / double(count);
  int64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += histogram[size_t(v)];
    map[size_t(v)] = int(TruncTowardZero((long double)(double(cumulative) * step)));
  }
  return map;
}

// For each level, the first reference level whose cumulative curve is nearest.
std::array<int, 256> InverseReferenceMap(const THistogram& reference, int64_t count) {
  // Inverts the cumulative curve by full search. If half of the reference is at 50 and half at
  // 200, the curve is 0 below 50, 127.5 up to 199 and 255 from 200. Inputs 0..63 then give 0,
  // 64..191 give 50, and 192..255 give 200.
  std::array<double, 256> curve{};
  const double step = 255.0 / double(count);
  int64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += reference[size_t(v)];
    curve[size_t(v)] = step * double(cumulative);
  }
  std::array<int, 256> map{};
  for (int i = 0; i < 256; ++i) {
    int best = 0;
    double bestDistance = std::fabs(double(i) - curve[0]);
    for (int j = 1; j < 256; ++j) {
      const double distance = std::fabs(double(i) - curve[size_t(j)]);
      // The strict comparison keeps the first of equal distances. On a flat stretch of the curve
      // that is the level where it begins, so a result other than 0 is a level the reference
      // contains.
      if (distance < bestDistance) {
        best = j;
        bestDistance = distance;
      }
    }
    map[size_t(i)] = best;
  }
  return map;
}

}  // namespace

void FlattenRowOnto(uint8_t* bgr, const uint8_t* alpha, int count, const TRGB& background) {
  // Same byte order as the pixels, so c indexes both.
  const uint8_t under[3] = {background.b, background.g, background.r};
  for (int x = 0; x < count; ++x) {
    const int a = alpha[x];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      uint8_t& v = bgr[3 * x + c];
      // Adding 127 rounds to nearest: 201 at alpha 128 over 0 gives 25728 + 127, and dividing by
      // 255 yields 101. The sum stays within 65152, so the result fits a byte.
      v = uint8_t((v * a + under[c] * (255 - a) + 127) / 255);
    }
  }
}

void FlattenAlpha(TImgBitmap& image, const TRGB& background) {
  if (!image.HasAlphaChannel()) return;
  TImgBitmap* alpha = image.GetAlphaChannel();
  if (alpha != nullptr && !image.IsEmpty() && !alpha->Full()) {
    if (image.PixelFormat() != imgBGR24) image.SetPixelFormat(imgBGR24);
    // Fetched again because the format change may have replaced the channel.
    alpha = image.GetAlphaChannel();
    if (image.PixelFormat() == imgBGR24 && alpha != nullptr && alpha->PixelFormat() == imgGray8 &&
        alpha->Width() == image.Width() && alpha->Height() == image.Height()) {
      for (int y = 0; y < image.Height(); ++y) {
        uint8_t* row = image.GetScanline(y);
        const uint8_t* alphaRow = alpha->GetScanline(y);
        if (row != nullptr && alphaRow != nullptr) FlattenRowOnto(row, alphaRow, image.Width(), background);
      }
    }
  }
  // Reached even when the blending was skipped, so an image that came in with an alpha channel
  // leaves without one.
  image.RemoveAlphaChannel();
}

void MatchHistogram(TImgBitmap& reference, TImgBitmap& image) {
  if (reference.IsEmpty() || reference.PixelFormat() != imgBGR24) return;
  if (image.IsEmpty()) return;
  const TImgPixelFormat format = image.PixelFormat();
  if (format != imgBGR24 && format != imgRGB48) return;

  // Reference histograms first: the reference may be the image itself.
  std::array<THistogram, 3> referenceHistograms{};  // blue, green, red
  const int rw = reference.Width(), rh = reference.Height();
  for (int y = 0; y < rh; ++y) {
    const uint8_t* row = reference.GetScanline(y);
    if (!row) continue;
    for (int x = 0; x < rw; ++x)
      for (int c = 0; c < 3; ++c) ++referenceHistograms[size_t(c)][row[3 * x + c]];
  }
  const int64_t referenceCount = int64_t(rw) * rh;

  const int w = image.Width(), h = image.Height();
  const int64_t count = int64_t(w) * h;
  for (int channel = 0; channel < 3; ++channel) {  // blue, green, red
    // Byte offset of the channel's sample (RGB48: high byte of the word).
    const int offset = format == imgBGR24 ? channel : 2 * (2 - channel) + 1;
    // In RGB48 the offsets come out as 5, 3 and 1 for blue, green and red within a 6-byte pixel;
    // the low byte sits just before each.
    const int stride = format == imgBGR24 ? 3 : 6;
    THistogram histogram{};
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = image.GetScanline(y);
      if (!row) continue;
      for (int x = 0; x < w; ++x) ++histogram[row[stride * x + offset]];
    }
    const std::array<int, 256> equalise = EqualisingMap(histogram, count);
    // Built from the counts gathered before the loop, so changing the image cannot disturb them
    // even if it is its own reference.
    const std::array<int, 256> inverse =
        InverseReferenceMap(referenceHistograms[size_t(channel)], referenceCount);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = image.GetScanline(y);
      if (!row) continue;
      for (int x = 0; x < w; ++x) {
        uint8_t* sample = row + stride * x + offset;
        // The first table turns the sample into its rank in the image, the second finds the
        // reference level of nearly the same rank.
        const int level = inverse[size_t(equalise[*sample])];
        *sample = uint8_t(level);
        if (format == imgRGB48) sample[-1] = 0;  // low byte of the word
      }
    }
  }
}

// --- hue, saturation, lightness --------------------------------------------------------

void RGBToHSL(const TRGB& colour, double& hue, double& saturation, double& lightness) {
  const double r = colour.r / 255.0, g = colour.g / 255.0, b = colour.b / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  lightness = (mx + mn) / 2;
  // Grey has no hue, and the divisions by range below would divide by zero.
  if (mx == mn) {
    hue = 0;
    saturation = 0;
    return;
  }
  const double range = mx - mn;
  // Neither divisor can be 0 here: mx > mn makes mx + mn positive, and mn < mx <= 1 keeps 2 - mx -
  // mn positive.
  saturation = lightness >= 0.5 ? range / (2 - mx - mn) : range / (mx + mn);
  double h;
  if (mx == r)
    h = (g - b) / range;
  else if (mx == g)
    h = (b - r) / range + 2;
  else
    h = (r - g) / range + 4;
  h /= 6;
  // Only the red case can go negative, when blue exceeds green: (255, 0, 51) gives -0.2 / 6, which
  // wraps to about 0.967.
  if (h < 0) h += 1;
  hue = h;
}

namespace {

// Corrects by one turn only, so the input must lie within -1..2 to land in 0..1.
double IntoUnit(double h) {
  if (h < 0) return h + 1;
  if (h > 1) return h - 1;
  return h;
}

uint8_t ChannelByte(double x) { return uint8_t(ClampByte(int32_t(RoundHalfEven(x * 255)))); }

}  // namespace

// One channel's curve around the hue circle: it rises from p to q over the first sixth, stays at q
// until one half, falls back by two thirds and rests at p. The order of the tests matters, as each
// relies on the earlier ones having failed.
double HueToRGB(double h, double q, double p) {
  h = IntoUnit(h);
  if (6 * h < 1) return p + (q - p) * h * 6;
  if (2 * h < 1) return q;
  if (3 * h < 2) return p + (q - p) * (2.0 / 3.0 - h) * 6;
  return p;
}

TRGB HSLToRGB(double hue, double saturation, double lightness) {
  const double h = IntoUnit(hue);
  const double s = std::clamp(saturation, 0.0, 1.0);
  const double l = std::clamp(lightness, 0.0, 1.0);
  if (s == 0) {
    const uint8_t v = ChannelByte(l);
    return TRGB{v, v, v};
  }
  // q is the highest and p the lowest channel value, with lightness halfway between them.
  const double q = l > 0.5 ? l + s - l * s : l * (1 + s);
  const double p = 2 * l - q;
  // The results fill TRGB by position, so their order must follow its fields. Hue 0, saturation 1
  // and lightness 0.5 give q = 1, p = 0 and the bytes 0, 0, 255.
  return TRGB{ChannelByte(HueToRGB(h - 1.0 / 3.0, q, p)), ChannelByte(HueToRGB(h, q, p)),
              ChannelByte(HueToRGB(h + 1.0 / 3.0, q, p))};
}

}  // namespace img

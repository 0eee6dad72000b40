// The remaining image operations of the processing layer: the soft drop
// shadow (with the Gaussian blur it is built on), per-channel histogram
// matching (used to give a decoded raw image the tones of its preview) and
// the hue, saturation and lightness colour model.
//
// Contract:
// - Nothing raises. An empty image or a pixel format outside an operation's
//   set leaves the image unchanged; a radius of 0 or less means no blur.
// - The blur is separable with integer weights in units of 1/65536: a
//   uniform image stays uniform. Row ends repeat their end value.
// - SoftShadow draws the shadow only where the image was fully transparent
//   before (on an opaque image, the border that `grow` adds). The colour is
//   combined for imgBGR24 and imgBW1 images; other formats get the blurred,
//   moved alpha channel only.
// - HSL values are doubles in 0..1.
#pragma once

#include <cstdint>

#include "imaging/container/bitmap.h"
#include "imaging/processing/resample_filters.h"

namespace img {

class TImageProc;

// Weights of one radius, indexed -100..100 through Weight() / Value().
struct GaussianKernel {
  static constexpr int MaxHalfWidth = 100;
  int n = 1;                       // largest offset with a non-zero weight
  double w[2 * MaxHalfWidth + 1] = {};
  int32_t K[2 * MaxHalfWidth + 1] = {};  // units of 1/65536
  int32_t Weight(int i) const { return K[i + MaxHalfWidth]; }
  double Value(int i) const { return w[i + MaxHalfWidth]; }
};

// A radius of 0 or less (or not a number) gives the identity kernel.
void BuildGaussianKernel(GaussianKernel& kernel, double radius);
void BlurRow8(const GaussianKernel& kernel, const uint8_t* source, uint8_t* destination, int count);
// Pixels of three bytes (blue, green, red), each channel blurred alone.
void BlurRow24(const GaussianKernel& kernel, const uint8_t* source, uint8_t* destination,
               int count);

// Blurs an imgGray8 or imgBGR24 image in place; other formats are left alone.
void GaussianBlur(TImgBitmap& image, void* sender, const TImgProgressEvent& handler, double radius);

// The shadow of the image's alpha channel (made on demand), blurred by radius
// and moved by (dx, dy); grow enlarges the canvas around the image first.
void SoftShadow(TImgBitmap& image, int dx, int dy, void* sender, const TImgProgressEvent& handler,
                const TRGB& shadowColour, bool grow, double radius);

// The processing object's operation: format check, undo copy, colour from a
// class-library value, SoftShadow, Update.
void AddSoftShadow(TImageProc& processor, double radius, int dx, int dy, bool grow,
                   int32_t colour);

// Lays `count` blue, green, red pixels over a solid colour by their alpha
// (255 keeps the pixel, 0 gives the colour).
void FlattenRowOnto(uint8_t* bgr, const uint8_t* alpha, int count, const TRGB& background);

// Lays the image over a solid colour by its alpha channel and drops the
// channel: what a viewer shows of a transparent picture on that colour. An
// image without a fully opaque alpha channel becomes imgBGR24 first.
void FlattenAlpha(TImgBitmap& image, const TRGB& background);

// Gives the image (imgBGR24 or imgRGB48) the channel histograms of an
// imgBGR24 reference; other formats, or another reference, change nothing.
void MatchHistogram(TImgBitmap& reference, TImgBitmap& image);

void RGBToHSL(const TRGB& colour, double& hue, double& saturation, double& lightness);
TRGB HSLToRGB(double hue, double saturation, double lightness);
double HueToRGB(double h, double q, double p);

}  // namespace img

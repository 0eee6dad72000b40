// Resampling routines behind TImageProc::Resample and ResampleTo.
//
// Contract:
// - The destination is allocated by the caller (size and format); a routine
//   only fills it. Sizes come from the destination, never from the filter.
// - Kernel filters run in two separable passes (horizontal into a work
//   buffer, then vertical) with 8-bit fixed-point weights (units of 1/256)
//   computed once per output column and row; the pixel loops are integer
//   only. Each channel is (sum of pixel x weight) div (sum of weights), so a
//   uniform image stays uniform whatever the kernel.
// - The arithmetic is bit-exact: Trunc towards zero, Round ties to even,
//   div truncating, products and quotients stored as double where stated and
//   kept in long double elsewhere, as the reference builds do.
// - No routine raises on bad input; a source format a routine does not handle
//   leaves the destination untouched (callers that need a result convert
//   first, see ResampleTo in processing.h).
// - Single-threaded; the progress handler runs inside the call.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

enum TResampleFilter : uint8_t {
  rfNone = 0,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
  rfProjectBW,
  rfProjectWB,
};


// --- kernels -----------------------------------------------------------------

using TKernelFunction = long double (*)(double x);
struct TResampleKernel {
  TKernelFunction function;
  double support;
};
// Kernel of a filter code 1 (rfTriangle) to 8 (rfLinear); nullptr otherwise.
const TResampleKernel* ResampleKernelOf(TResampleFilter filter);
bool IsKernelFilter(TResampleFilter filter);

// One output column's (or row's) source taps, weights in units of 1/256.
struct TContributor {
  int32_t index;
  int32_t weight;
};
using TContributorList = std::vector<TContributor>;

// Scale of one direction: dst/src when either is 1, else (dst-1)/(src-1).
double ResampleScale(int sourceSize, int destSize);
// Tap lists of every destination position, source indices mirrored at the
// edges (not yet limited to the image), zero weights dropped.
std::vector<TContributorList> BuildContributors(int sourceSize, int destSize, double scale,
                                                const TResampleKernel& kernel);

// One channel of a kernel pass: sum div weightSum (truncating), or, for a
// weight sum of 0, the sum shifted right by 8 as an unsigned value; then
// limited to 0..255.
int ResampleChannelValue(int32_t sum, int32_t weightSum);

// --- routines ----------------------------------------------------------------

// imgBGR24 source into an allocated imgBGR24 destination. Dispatches the fast,
// area and projecting filters; runs the kernel filters itself. Other source
// formats: nothing.
void ResampleFiltered(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter,
                      void* sender, const TImgProgressEvent& progress);
// imgGray8 (alpha channel or grey image) into imgGray8; no progress.
void ResampleAlphaFiltered(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter);
// imgBW1 source into an imgBGR24 destination of grey values; no progress.
void ResampleBilevelFiltered(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter);

void ResampleFastLinear(TImgBitmap& source, TImgBitmap& destination, void* sender,
                        const TImgProgressEvent& progress);
void ResampleFastLinearGrey(TImgBitmap& source, TImgBitmap& destination, void* sender,
                            const TImgProgressEvent& progress);
void ResampleFastLinearBilevel(TImgBitmap& source, TImgBitmap& destination, void* sender,
                               const TImgProgressEvent& progress);
void BoxAverageBilevel(TImgBitmap& source, int x1, int y1, int x2, int y2,
                       TImgBitmap& destination);
void Project24(TImgBitmap& source, TImgBitmap& destination, bool whiteOnBlack, void* sender,
               const TImgProgressEvent& progress);
void ProjectBilevel(TImgBitmap& source, TImgBitmap& destination, bool whiteOnBlack,
                    void* sender, const TImgProgressEvent& progress);
void ResampleArea(TImgBitmap& source, TImgBitmap& destination, bool bicubic, void* sender,
                  const TImgProgressEvent& progress);
double CubicInterpolate(double pm1, double p0, double p1, double p2, double t);

}  // namespace img

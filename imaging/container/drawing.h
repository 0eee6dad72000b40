// Drawing a rectangle of one TImgBitmap into a rectangle of a 24-bit one,
// with nearest-neighbour scaling, clipping at the destination's edges and the
// source's alpha channel. The I/O object lays GIF animation frames over the
// composite image with it.
//
// Contract:
// - The destination must be imgBGR24: any other destination is left alone,
//   since the row loops write three bytes per pixel.
// - The source may be of any pixel format; its pixels become colours by the
//   rules of GetPixelRGB. Source positions come from precomputed column and
//   row maps in 14-bit fixed point (16384 = 1:1) and are kept inside the
//   source whatever the rectangles ask.
// - Alpha is used when asked for and the source has an alpha channel whose
//   Full is not set: each channel becomes d + ((t * (s - d)) >> 8), t the
//   source alpha, s the source and d the destination channel.
// - Destination rows are asked for one at a time, so a file-located
//   destination is served too. The source's Access is read-only for the
//   duration and restored on every path; nothing is raised.
#pragma once

#include "imaging/container/bitmap.h"

namespace img {

// Fixed-point unit of the position maps.
inline constexpr int DrawFixedOne = 16384;

void DrawScaled(TImgBitmap& source, TImgBitmap& destination, int dx, int dy, int dw, int dh,
                int sx, int sy, int sw, int sh, bool useAlpha);

}  // namespace img

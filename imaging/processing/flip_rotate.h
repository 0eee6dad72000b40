// Mirroring and turning a whole TImgBitmap. Angles are in degrees, positive
// counter-clockwise.
//
// Contract:
// - Mirrors and quarter turns are exact copies of pixels and work on every
//   pixel format (1-bit images bit by bit, the others pixel by pixel); the
//   palette goes with the pixels and the alpha channel is turned or mirrored
//   with the image, so it always keeps the image's size.
// - RotateBitmap turns by 90-degree steps and then, for the rest of the
//   angle, by three shears with 12-bit fixed-point mixing. The shear works on
//   24-bit colour: an image of another format (except 1-bit) that needs it is
//   converted to imgBGR24 first. 1-bit images go to RotateBilevel.
// - Every row of every result is written; new corners take the background
//   (the alpha channel's corners are transparent).
// - Nothing is raised: an empty image, angle 0 or a result beyond the pixel
//   budget leaves the image as it was.
#pragma once

#include <cstdint>

#include "imaging/container/bitmap.h"
#include "imaging/processing/resample_filters.h"

namespace img {

inline constexpr int FlipHorizontal = 0;
inline constexpr int FlipVertical = 1;

// direction 0 mirrors left-right, 1 top-bottom; other values do nothing.
void FlipBitmap(TImgBitmap& image, int direction);

// background: blue in the low byte, then green, then red.
void RotateBitmap(TImgBitmap& image, bool antialias, void* sender, const TImgProgressEvent& handler,
                  int32_t background, double angle);

// Quarter turns into a destination that the routine allocates (height x
// width of the source, same format, palette and alpha channel turned too).
// Counter-clockwise: the source's top-right corner becomes the top-left.
void Rotate90CCW(TImgBitmap& source, TImgBitmap& destination);
// Clockwise: the source's bottom-left corner becomes the top-left.
void Rotate90CW(TImgBitmap& source, TImgBitmap& destination);

// imgBW1 rotation (other formats: nothing). 90, -90/270 and 180/-180 are
// exact; other angles map each destination bit to its nearest source bit,
// positions outside the source taking backgroundBit.
void RotateBilevel(TImgBitmap& image, bool backgroundBit, void* sender,
                   const TImgProgressEvent& handler, double angle);

}  // namespace img

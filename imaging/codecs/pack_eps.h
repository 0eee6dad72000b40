// Encapsulated PostScript (.eps): the TIFF preview of a file with the DOS EPS
// binary header (C5 D0 D3 C6), read through the TIFF reader. A file without a
// TIFF preview (plain text, or a metafile preview only) is drawn by
// Ghostscript ("gs -dSAFER", a child process with a time bound, no shell) at
// 72 dots per inch over its bounding box: one pixel per point.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int EpsBinaryHeaderSize = 30;
// The longest side drawn, in points.
inline constexpr double EpsMaxRenderSide = 20000;
// Seconds Ghostscript may take for one file (wall time, and as much CPU);
// 0 turns the rendering off (the fuzzing harness, which tests our parsing).
extern double EpsRenderSeconds;

// A bounding box in points: lower left and upper right corners.
struct TEpsBox {
  double left = 0, bottom = 0, right = 0, top = 0;
};

// The box the PostScript is drawn over: the header's %%HiResBoundingBox,
// else its %%BoundingBox; one given "(atend)", or missing from the header,
// is taken from the trailer. False when there is none with an area.
bool EpsBoundingBox(const TPackBytes& postScript, TEpsBox& box);
// The picture's size in pixels at 72 dots per inch, as Ghostscript sizes
// its page with -dEPSCrop: each side rounded to the nearest pixel.
void EpsPictureSize(const TEpsBox& box, int64_t& width, int64_t& height);

// A DOS EPS binary header, or PostScript text that declares itself EPSF.
bool EpsHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void EpsReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

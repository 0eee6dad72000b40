// Encapsulated PostScript (.eps): the TIFF preview of a file with the DOS EPS
// binary header (C5 D0 D3 C6), read through the TIFF reader. A file without a
// TIFF preview (plain text, or a metafile preview only) is drawn by
// Ghostscript ("gs -dSAFER", a child process with a time bound, no shell) at
// 72 dots per inch over its %%BoundingBox: one pixel per point.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int EpsBinaryHeaderSize = 30;
// The longest side drawn, in points.
inline constexpr double EpsMaxRenderSide = 20000;
// Seconds Ghostscript may take for one file (wall time, and as much CPU);
// 0 turns the rendering off (the fuzzing harness, which tests our parsing).
extern double EpsRenderSeconds;

// A DOS EPS binary header, or PostScript text that declares itself EPSF.
bool EpsHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void EpsReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

// Encapsulated PostScript (.eps): the TIFF preview of a file with the DOS EPS
// binary header (C5 D0 D3 C6), read through the TIFF reader. PostScript is
// not interpreted, so an EPS without a TIFF preview (plain text, or a
// metafile preview only) is not read.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int EpsBinaryHeaderSize = 30;

// A DOS EPS binary header, or PostScript text that declares itself EPSF.
bool EpsHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void EpsReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

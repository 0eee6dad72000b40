// Dr. Halo pictures (.cut): a 6-byte header (width, height, a reserved 0)
// and one run-length coded row after another, each behind its byte count.
// The colours live in a separate .pal file that a stream does not carry: the
// indices are shown as grey levels.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int HaloHeaderSize = 6;

// Header and the first row must decode to exactly the width.
bool HaloHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void HaloReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

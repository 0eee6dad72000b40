// Wavefront RLA and RPF images (.rla, .rpf): a 740-byte big-endian header,
// a table of row offsets (bottom row first) and per row one run-length coded
// block per channel. 8-bit colour channels, one (grey) or three (RGB); the
// matte and auxiliary channels that follow are skipped.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int RlaHeaderSize = 740;

bool RlaHeaderTest(const TPackBytes& head, int64_t fileSize);
// Throws EPackFormatError for data it cannot use.
void RlaReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

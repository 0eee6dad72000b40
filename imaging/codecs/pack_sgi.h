// SGI image files (.bw, .rgb, .rgba, .sgi): verbatim and run-length data,
// 8- or 16-bit channels, 1 to 4 channels (grey, grey + alpha, RGB, RGBA).
// Alpha is not kept: the pack delivers 24-bit images.
#pragma once

#include <cstdint>

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr uint16_t SgiMagic = 474;
inline constexpr int SgiHeaderSize = 512;

// Whether the first bytes hold an SGI header this reader takes.
bool SgiHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void SgiReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

// Autodesk Animator cels and pictures (.cel, .pic): a 32-byte header
// (signature 0x9119), a 256-entry palette of 6-bit VGA values and
// uncompressed 8-bit indices, top row first.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr uint16_t AutodeskMagic = 0x9119;
inline constexpr int AutodeskHeaderSize = 32;

bool AutodeskHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void AutodeskReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

// Paint Shop Pro images (.psp, .pspimage) of file version 4 and later (Paint
// Shop Pro 6 onward): the full-size composite image of the composite image
// bank, with channels stored uncompressed, run-length coded or deflated
// (zlib), at 1, 4 or 8 bits with a palette (or grey) or 24 bits as three
// colour channels. Files without a composite bank (version 3, Paint Shop
// Pro 5) and JPEG-coded composites are not read: the layers are not composed.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

inline constexpr int PspSignatureSize = 32;

// Any file version: older ones are known, and refused by the reader.
bool PspHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void PspReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

// Photoshop files (.psd, .pdd): the merged image that follows the layer
// section, raw or PackBits, 8 or 16 bits per channel, in the bitmap,
// greyscale, duotone (read as grey), indexed, RGB and CMYK modes. Extra
// channels (alpha, spot colours) are not kept; layers are not composed again.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

bool PsdHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void PsdReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

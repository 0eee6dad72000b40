// Photoshop files (.psd, .pdd): the merged image that follows the layer
// section, raw, PackBits or zip (with or without prediction), 8 or 16 bits
// per channel, in the bitmap, greyscale, duotone (read as grey), indexed,
// RGB, CMYK, Lab (D50, shown as sRGB) and multichannel (the first three
// channels as inverted inks, or the first as grey) modes. The first extra
// channel of a grey, RGB, CMYK or Lab image becomes the alpha mask when it
// is the merged transparency (negative layer count, or no layers); other
// extra channels (saved selections, spot colours) are not kept; layers are
// not composed again; 32-bit and large-document (PSB) files are refused.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

bool PsdHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void PsdReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

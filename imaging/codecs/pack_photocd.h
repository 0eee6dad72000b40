// Kodak Photo-CD image packs (.pcd): the Base image (768 x 512) or, when the
// file ends before it, Base/4 (384 x 256) or Base/16 (192 x 128). The higher
// resolutions (4Base and up) are Huffman coded and not read: Base is the
// largest image delivered. The orientation recorded in the pack is applied.
#pragma once

#include "imaging/codecs/pack_support.h"

namespace img {

// Offset of the image-pack signature "PCD_IPI".
inline constexpr int64_t PcdSignatureOffset = 0x800;

bool PcdHeaderTest(const TPackBytes& head);
// Throws EPackFormatError for data it cannot use.
void PcdReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress);

}  // namespace img

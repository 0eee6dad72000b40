// Packed DIB import and drawing. The first byte picks whether the pixels come
// from a separate block (split at the second byte's share of the rest).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/image_fuzz_support.h"
#include "imaging/container/bitmap.h"
#include "imaging/container/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 2) return 0;
  const bool separateBits = (data[0] & 1) != 0;
  const bool draw = (data[0] & 2) != 0;
  std::span<const uint8_t> block(data + 2, size - 2);
  std::span<const uint8_t> bits;
  if (separateBits) {
    const size_t split = block.size() * data[1] / 255;
    bits = block.subspan(split);
    block = block.first(split);
  }
  if (draw) {
    img::TImgDibbitmap target;
    (void)img::DrawDIB(block, target, bits);
  } else {
    img::TImgBitmap image;
    (void)img::DIBToBitmap(block, image, bits);
  }
  return 0;
}

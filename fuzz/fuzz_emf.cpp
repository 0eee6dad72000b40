// EMF only: our own record player, without the slower libwmf road of the
// metafile harness, so that it gets many more runs. The first byte picks
// alpha and the requested size, kept small: the canvas is allocated per run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/core/bitmap.h"
#include "imaging/core/metafile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    img::GlobalMaxImagePixels = int64_t(1) << 18;
    return true;
  }();
  (void)prepared;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMetafile metafile;
  try {
    metafile.LoadFromBytes(std::vector<uint8_t>(data + 1, data + size));
  } catch (const img::EImgMetafileError&) {
    return 0;
  }
  if (!metafile.IsEnhanced()) return 0;
  int width = 0;
  int height = 0;
  img::MetafileRenderSize(metafile.NaturalWidth(), metafile.NaturalHeight(),
                          (mode & 2) ? 32 : 96, (mode & 4) ? -1 : 96, width, height);
  if (width <= 0 || height <= 0) return 0;
  img::TImgBitmap image;
  (void)metafile.Render(image, width, height, img::TRGB{255, 255, 255}, (mode & 1) != 0);
  return 0;
}

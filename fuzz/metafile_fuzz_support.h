// Shared body of the metafile harnesses: load the bytes after the first,
// which picks alpha and the requested size, and render small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/sources/metafile.h"

inline int RenderMetafileInput(const uint8_t* data, size_t size, bool enhancedOnly, int smallSide,
                               int largeSide) {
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
  if (enhancedOnly && !metafile.IsEnhanced()) return 0;
  int width = 0;
  int height = 0;
  img::MetafileRenderSize(metafile.NaturalWidth(), metafile.NaturalHeight(), (mode & 2) ? smallSide : largeSide,
                          (mode & 4) ? -1 : largeSide, width, height);
  if (width <= 0 || height <= 0) return 0;
  img::TImgBitmap image;
  (void)metafile.Render(image, width, height, img::TRGB{255, 255, 255}, (mode & 1) != 0);
  return 0;
}

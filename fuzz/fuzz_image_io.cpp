// The image I/O object loading from memory: content detection, the stream
// header of stored images, the JPEG reader and the metafile import, as a
// picture from a BLOB reaches them. The first byte picks the format number
// asked for (0: by content).
#include <cstddef>
#include <cstdint>
#include <exception>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    img::RegisterBuiltInFormats();
    img::GlobalMaxImagePixels = int64_t(1) << 18;
    return true;
  }();
  (void)prepared;
  if (size < 1) return 0;
  static const int32_t kFormats[] = {0, img::ioJPEG, img::ioWMF, img::ioEMF, img::ioBMP};
  const int32_t format = kFormats[data[0] % (sizeof kFormats / sizeof kFormats[0])];
  img::TImgBitmap image;
  img::TImageIO io;
  io.SetAttachedImgBitmap(&image);
  try {
    io.LoadFromBuffer(data + 1, int64_t(size - 1), format);
  } catch (const std::exception&) {
    // Refusals the object raises (unknown format and the like) are answers.
  }
  return 0;
}

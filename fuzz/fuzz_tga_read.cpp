// Targa reader on a memory stream. The first byte picks params only (bit 0)
// and whether transparency is asked for (bit 1); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/codecs/register_formats.h"
#include "imaging/codecs/tga_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"
#include "imaging/io/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    img::RegisterBuiltInFormats();
    img::GlobalMaxImagePixels = int64_t(1) << 20;
    return true;
  }();
  (void)prepared;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  (void)img::TgaHeaderTest(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  std::unique_ptr<img::TImgMask> mask;
  uint8_t abort = 0;
  img::TCodecProgress progress;
  progress.Abort = &abort;
  img::TgaRead(stream, bitmap, params, progress, (mode & 1) != 0, mask, (mode & 2) == 0);
  if (abort == 0 && !bitmap.IsEmpty()) {
    img::TImgMemoryStream out;
    img::TgaWrite(out, bitmap, params, mask.get(), progress);
  }
  return 0;
}

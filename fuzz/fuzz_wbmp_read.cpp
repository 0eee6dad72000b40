// WBMP reader on a memory stream. The first byte picks params only (bit 0);
// the rest is the file.
#include <cstddef>
#include <cstdint>

#include "imaging/codecs/pnm_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    img::RegisterBuiltInFormats();
    img::GlobalMaxImagePixels = int64_t(1) << 20;
    return true;
  }();
  (void)prepared;
  if (size < 1) return 0;
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  (void)img::WbmpHeaderTest(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  uint8_t abort = 0;
  img::TCodecProgress progress;
  progress.Abort = &abort;
  img::WbmpRead(stream, bitmap, params, (data[0] & 1) != 0, progress);
  if (abort == 0 && !bitmap.IsEmpty()) {
    img::TImgMemoryStream out;
    img::WbmpWrite(out, bitmap, params, progress);
  }
  return 0;
}

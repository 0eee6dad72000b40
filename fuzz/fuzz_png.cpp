// PNG reader on a memory stream. The first byte picks the reading mode
// (preview only, native formats, alpha composited, reading from an offset as
// an icon entry does); the rest is the file. The pixel budget is kept low so
// that large but valid pictures are not mistaken for hangs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/png_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  if ((mode & 8) != 0 && size > 4) stream.SetPosition(3);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.KeepNativeFormat = (mode & 2) != 0;
  std::unique_ptr<img::TImgMask> mask;
  TFuzzProgress run;
  (void)img::PngSignatureTest(stream);
  img::PngRead(stream, bitmap, params, run.Progress, (mode & 1) != 0, &mask, (mode & 4) != 0);
  return 0;
}

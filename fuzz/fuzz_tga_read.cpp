// Targa reader on a memory stream. The first byte picks params only (bit 0)
// and whether transparency is asked for (bit 1); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/tga_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/container/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  (void)img::TgaHeaderTest(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  std::unique_ptr<img::TImgMask> mask;
  TFuzzProgress run;
  img::TgaRead(stream, bitmap, params, run.Progress, (mode & 1) != 0, mask, (mode & 2) == 0);
  WriteBackDecoded(bitmap, run,
                   [&](img::TStream& out) { img::TgaWrite(out, bitmap, params, mask.get(), run.Progress); });
  return 0;
}

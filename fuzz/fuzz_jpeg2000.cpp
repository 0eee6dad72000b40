// JPEG 2000 reader (JP2 files and code streams) on a memory stream. The first
// byte picks preview-only reading; the rest is the file. The pixel budget is
// kept low so that large but valid pictures are not mistaken for hangs.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/jpeg2000_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 1) return 0;
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  TFuzzProgress run;
  img::Jpeg2000Read(stream, bitmap, params, run.Progress, (data[0] & 1) != 0);
  return 0;
}

// WBMP reader on a memory stream. The first byte picks params only (bit 0);
// the rest is the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/pnm_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  (void)img::WbmpHeaderTest(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  TFuzzProgress run;
  img::WbmpRead(stream, bitmap, params, (data[0] & 1) != 0, run.Progress);
  WriteBackDecoded(bitmap, run, [&](img::TStream& out) { img::WbmpWrite(out, bitmap, params, run.Progress); });
  return 0;
}

// PNM reader on a memory stream. The first byte picks params only (bit 0);
// the rest is the file. The header test runs first, as detection does.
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
  (void)img::PnmHeaderTest(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  TFuzzProgress run;
  img::PnmRead(stream, bitmap, params, (data[0] & 1) != 0, run.Progress);
  WriteBackDecoded(bitmap, run, [&](img::TStream& out) { img::PnmWrite(out, bitmap, params, run.Progress); });
  return 0;
}

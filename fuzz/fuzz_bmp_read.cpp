// BMP reader on a memory stream. The first byte picks the mode (preview
// only, headerless, native palette format, no mask, size from the header);
// the rest is the file. The pixel budget is kept low so that large but
// valid pictures are not mistaken for hangs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/bmp_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.KeepNativeFormat = (mode & 4) != 0;
  TFuzzProgress run;
  std::unique_ptr<img::TImgMask> mask;
  img::BmpRead(stream, bitmap, (mode & 16) != 0 ? 0 : int64_t(size - 1), params, run.Progress, (mode & 1) != 0,
               (mode & 2) != 0, mask, (mode & 8) != 0);
  img::TImgMemStream tests(data + 1, int64_t(size - 1));
  (void)img::EmfHeaderTest(tests);
  (void)img::WmfHeaderTest(tests);
  return 0;
}

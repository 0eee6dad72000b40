// Camera raw reader on a memory stream: the first byte picks the mode
// (preview only, half size, native 48 bits, embedded preview) and whether the
// data are walked as a heap container or only identified instead; the rest is
// the file. The
// pixel budget is kept low so that large but valid pictures are not mistaken
// for hangs.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/raw_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  img::TIOParamsVals params;
  if ((mode & 32) != 0) {
    (void)img::RawHeaderTest(stream);
    return 0;
  }
  if ((mode & 16) != 0) {
    (void)img::RawReadContainer(stream, params);
    return 0;
  }
  params.RawHalfSize = (mode & 2) != 0;
  params.KeepNativeFormat = (mode & 4) != 0;
  params.RawUseEmbeddedPreview = (mode & 8) != 0;
  img::TImgBitmap bitmap;
  TFuzzProgress run;
  img::RawRead(stream, bitmap, params, run.Progress, (mode & 1) != 0);
  return 0;
}

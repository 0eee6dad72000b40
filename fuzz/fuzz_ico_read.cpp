// Icon and cursor readers and the directory test on a memory stream. The
// first byte picks the entry (low bits), cursor or icon, preview only and no
// mask; the rest is the file. The pixel budget is kept low so that large but
// valid pictures are not mistaken for hangs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/ico_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();  // PNG entries go through the registry
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.IcoImageIndex = params.CurImageIndex = mode & 3;
  TFuzzProgress run;
  std::unique_ptr<img::TImgMask> mask;
  if ((mode & 4) != 0)
    img::CurRead(stream, bitmap, params, (mode & 8) != 0, run.Progress, mask, (mode & 16) != 0);
  else
    img::IcoRead(stream, bitmap, params, (mode & 8) != 0, run.Progress, mask, (mode & 16) != 0);
  img::TImgMemStream test(data + 1, int64_t(size - 1));
  (void)img::IcoHeaderTest(test);
  (void)img::IcoImageCount(test);
  return 0;
}

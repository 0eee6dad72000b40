// AVI frame source over a memory stream: the first byte picks the frame to
// read (and whether a second, earlier frame is read after it, which seeks
// back); the rest is the file. A short time limit per call keeps a damaged
// file that makes the libraries work hard from counting as a hang: the open
// and up to three reads each get a quarter of a second, so that even on a
// loaded machine they end well inside the runner's two-second timeout.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"
#include "imaging/sources/avi_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgAviSource source;
  source.TimeLimitMs = 250;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  const int frames = source.OpenStream(std::make_unique<img::TImgMemStream>(data + 1, int64_t(size - 1)), "fuzz.avi",
                                       params, abortFlag);
  if (frames <= 0) return 0;
  img::TImgBitmap image;
  const int index = (mode & 0x3F) % frames;
  source.ReadFrame(index, image, params);
  if ((mode & 0x40) != 0) source.ReadFrame(index / 2, image, params);
  if ((mode & 0x80) != 0) source.ReadFrame(frames, image, params);
  return 0;
}

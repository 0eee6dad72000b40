// GIF reader (through the LZW decoder cell) and the frame walk that counts
// and removes frames, on a memory stream. The first byte picks the frame to
// read (low bits), preview only, native palette format and no mask; the rest
// is the file. The pixel budget is kept low so that large but valid pictures
// are not mistaken for hangs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/gif_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();  // installs the LZW coder cells
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.GifFrameIndex = mode & 7;
  params.KeepNativeFormat = (mode & 16) != 0;
  TFuzzProgress run;
  std::unique_ptr<img::TImgMask> mask;
  int32_t frames = 0;
  img::GifRead(stream, bitmap, frames, params, run.Progress, (mode & 8) != 0, mask, (mode & 32) != 0);

  img::TImgMemStream walk(data + 1, int64_t(size - 1));
  img::TImgMemoryStream copy;
  (void)img::GifRemoveFrameStream(walk, mode & 3, &copy);
  return 0;
}

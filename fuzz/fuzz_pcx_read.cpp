// PCX reader on a memory stream. The first byte picks params only (bit 0)
// and a stream header before the file (bit 1, through the I/O object); the
// rest is the file. A decoded image is written back, so the writer meets
// every size the reader lets through.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/pcx_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  if (mode & 2) {
    img::TImageIO io;
    io.StreamHeaders = true;
    io.LoadPcxStream(stream);
    return 0;
  }
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  TFuzzProgress run;
  img::PcxRead(stream, bitmap, params, int64_t(size - 1), run.Progress, (mode & 1) != 0);
  WriteBackDecoded(bitmap, run, [&](img::TStream& out) { img::PcxWrite(out, bitmap, params, run.Progress); });
  return 0;
}

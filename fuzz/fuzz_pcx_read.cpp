// PCX reader on a memory stream. The first byte picks params only (bit 0)
// and a stream header before the file (bit 1, through the I/O object); the
// rest is the file. A decoded image is written back, so the writer meets
// every size the reader lets through.
#include <cstddef>
#include <cstdint>

#include "imaging/codecs/pcx_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = [] {
    img::RegisterBuiltInFormats();
    img::GlobalMaxImagePixels = int64_t(1) << 20;
    return true;
  }();
  (void)prepared;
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
  uint8_t abort = 0;
  img::TCodecProgress progress;
  progress.Abort = &abort;
  img::PcxRead(stream, bitmap, params, int64_t(size - 1), progress, (mode & 1) != 0);
  if (abort == 0 && !bitmap.IsEmpty()) {
    img::TImgMemoryStream out;
    img::PcxWrite(out, bitmap, params, progress);
  }
  return 0;
}

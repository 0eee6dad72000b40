// The image-format pack's content tests and readers on a memory stream. The
// first byte picks the reader (0 lets the content tests choose; 1 to 9 force
// one of the pack's formats, so each reader also meets data its test would
// refuse); the rest is the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/pack_eps.h"
#include "imaging/codecs/pack_formats.h"
#include "imaging/container/bitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  // Ghostscript is not ours to fuzz, and a child per input would only be slow.
  img::EpsRenderSeconds = 0;
  if (size < 1) return 0;
  img::TImgMemStream stream(data + 1, int64_t(size - 1));
  const int choice = data[0] % 10;
  const img::TPackFormat format =
      choice == 0 ? img::PackFormatOfStream(stream) : static_cast<img::TPackFormat>(choice);
  stream.SetPosition(0);
  img::TImgBitmap bitmap;
  img::TPackImage image{bitmap};
  TFuzzProgress run;
  img::PackReadStream(format, stream, image, run.Progress);
  return 0;
}

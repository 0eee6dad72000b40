// Shared set-up of the image reader harnesses: a low pixel budget (so that
// large but valid pictures are not mistaken for hangs), the built-in formats
// where a reader reaches others through the registry, and a progress record
// whose abort byte the harness can look at afterwards.
#pragma once

#include <cstdint>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/streams.h"

enum class TFuzzFormats { builtIn, none };

// Runs once per process; every call of one harness passes the same value.
inline void PrepareImageFuzzing(TFuzzFormats formats = TFuzzFormats::builtIn) {
  static const bool prepared = [formats] {
    if (formats == TFuzzFormats::builtIn) img::RegisterBuiltInFormats();
    img::GlobalMaxImagePixels = int64_t(1) << 20;
    return true;
  }();
  (void)prepared;
}

// A codec progress wired to its own abort byte.
struct TFuzzProgress {
  uint8_t Aborted = 0;
  img::TCodecProgress Progress;

  TFuzzProgress() { Progress.Abort = &Aborted; }
  TFuzzProgress(const TFuzzProgress&) = delete;
  TFuzzProgress& operator=(const TFuzzProgress&) = delete;
};

// Writes a completely decoded image back, so the writer meets every size the
// reader lets through.
template <class Write>
void WriteBackDecoded(img::TImgBitmap& bitmap, const TFuzzProgress& run, Write write) {
  if (run.Aborted != 0 || bitmap.IsEmpty()) return;
  img::TImgMemoryStream out;
  write(out);
}

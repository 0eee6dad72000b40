// Format detection from a stream's first bytes: any bytes give a number and
// leave the stream where it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
  img::TImgMemStream stream(data, int64_t(size));
  const int32_t format = img::DetectStreamFormat(stream);
  (void)format;
  if (stream.Seek(0, img::soCurrent) != 0) std::abort();
  (void)img::AviHeaderTest(stream);
  (void)img::StreamHeaderTag(stream);
  return 0;
}

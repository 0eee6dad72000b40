// TIFF reader on a memory stream. The first byte picks the reading mode
// (preview only, native pixel formats, image index, alpha ignored, EXIF
// thumbnail road) and whether the rest is also read as an EXIF APP1 block
// through the tag reader. The pixel budget is low so that large but valid
// pictures are not mistaken for hangs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/tiff_reader.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/exif.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* file = data + 1;
  const int64_t length = int64_t(size - 1);

  img::TImgMemStream stream(file, length);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.KeepNativeFormat = (mode & 2) != 0;
  params.TiffImageIndex = (mode >> 5) & 3;
  params.TiffAutoOrient = (mode & 0x80) != 0;
  TFuzzProgress run;
  img::TTiffReadOptions options;
  options.PreviewOnly = (mode & 1) != 0;
  options.IgnoreAlpha = (mode & 4) != 0;
  options.ExifThumbnail = (mode & 8) != 0;
  std::unique_ptr<img::TImgMask> mask;
  int32_t count = 0;
  img::TiffRead(bitmap, stream, count, &params, run.Progress, &mask, options);
  stream.SetPosition(0);
  (void)img::TiffImageCount(stream);

  if (mode & 16) {
    std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
    block.insert(block.end(), file, file + length);
    img::TIOParamsVals exif;
    (void)img::LoadExifFromApp1(block.data(), int64_t(block.size()), exif, true);
    // What was read is written again and read back.
    const std::vector<uint8_t> saved = img::SaveExifToBuffer(exif);
    img::TIOParamsVals again;
    (void)img::LoadExifFromApp1(saved.data(), int64_t(saved.size()), again, false);
  }
  return 0;
}

// JPEG reader on a memory stream. The first byte picks the reading mode
// (preview only, stored samples, metadata, tables); the rest is the file. The pixel
// budget is kept low so that large but valid pictures are not mistaken for
// hangs.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/jpeg_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* file = data + 1;
  const int64_t length = int64_t(size - 1);

  // With bit 4 the file is split: a tables-only JPEG (as JPEG-compressed
  // TIFF keeps it) at the head, the image after it.
  int64_t tablesLength = 0;
  if ((mode & 16) != 0 && length >= 2) tablesLength = int64_t(file[0]) * (length - 1) / 255;
  const uint8_t* image = (mode & 16) != 0 && length >= 2 ? file + 1 : file;
  const int64_t imageOffset = (mode & 16) != 0 && length >= 2 ? 1 + tablesLength : 0;
  img::TImgMemStream tables(image, tablesLength);
  img::TImgMemStream stream(file + imageOffset, length - imageOffset);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  TFuzzProgress run;
  img::JpegRead(stream, tablesLength > 0 ? &tables : nullptr, bitmap, params, run.Progress, (mode & 1) != 0,
                (mode & 2) != 0, (mode & 4) != 0);
  if (mode & 8) (void)img::JpegLoadExifThumbnail(params);

  img::TImgMemStream walk(file, length);
  (void)img::JpegStartOffset(walk);
  (void)img::JpegStreamLength(walk);
  img::TIOParamsVals iccParams;
  img::JpegReadICCProfile(walk, iccParams);
  return 0;
}

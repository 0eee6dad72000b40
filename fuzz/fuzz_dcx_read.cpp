// DCX container on a memory stream: the page chosen by the first byte is
// read (bit 7: params only), then a page is inserted at the place the second
// byte gives, which must refuse a damaged table rather than lose pages.
#include <cstddef>
#include <cstdint>

#include "fuzz/image_fuzz_support.h"
#include "imaging/codecs/pcx_codec.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing();
  if (size < 2) return 0;
  img::TImgMemStream stream(data + 2, int64_t(size - 2));
  (void)img::DcxHeaderTest(stream);
  (void)img::DcxPageCount(stream);
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  params.DcxPageIndex = data[0] & 0x7F;
  TFuzzProgress run;
  img::DcxReadPage(stream, bitmap, params, (data[0] & 0x80) != 0, run.Progress);

  img::TImgMemoryStream container;
  container.Write(data + 2, int64_t(size - 2));
  container.SetPosition(0);
  img::TImgBitmap page;
  if (!page.Allocate(3, 2, img::imgBGR24)) return 0;
  img::TIOParamsVals insert;
  insert.DcxPageIndex = int8_t(data[1]);
  run.Aborted = 0;
  img::DcxInsertPage(container, page, insert, run.Progress);
  return 0;
}

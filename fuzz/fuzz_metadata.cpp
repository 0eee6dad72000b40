// Metadata blocks: IPTC records, Wang annotations (tag 32932), the embedded
// colour profile and the maker-note tag directory. The first byte picks the
// reader; whatever was read is written back and read again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/image_fuzz_support.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrepareImageFuzzing(TFuzzFormats::none);
  if (size < 1) return 0;
  const uint8_t which = data[0] % 4;
  const uint8_t* block = data + 1;
  const int64_t length = int64_t(size - 1);
  if (which == 0) {
    img::TImgIPTCInfoList iptc;
    iptc.LoadFromBuffer(block, length);
    for (int i = 0; i < iptc.GetCount(); ++i) (void)iptc.GetText(i);
    const std::vector<uint8_t> saved = iptc.SaveToBuffer((data[0] & 0x80) != 0);
    img::TImgIPTCInfoList again;
    again.LoadFromBuffer(saved.data(), int64_t(saved.size()));
  } else if (which == 1) {
    img::TImgImagingAnnot annotations;
    (void)img::LoadWangAnnotations(annotations, block, length);
    const std::vector<uint8_t> saved = img::SaveWangAnnotations(annotations);
    img::TImgImagingAnnot again;
    (void)img::LoadWangAnnotations(again, saved.data(), int64_t(saved.size()));
  } else if (which == 2) {
    img::TImgICC icc;
    icc.LoadFromBuffer(block, length);
  } else {
    img::TImgTagsHandler tags;
    tags.LittleEndian = (data[0] & 0x80) == 0;
    tags.Data.Write(block, length);
    tags.ParseDirectory();
    img::TImgTagsHandler copy;
    copy.CopyFrom(tags);
  }
  return 0;
}

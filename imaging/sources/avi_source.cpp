#include "imaging/sources/avi_source.h"

#include <limits>

namespace img {

int32_t AviFrameDelayMs(uint32_t rate, uint32_t scale) {
  // A damaged header may carry a zero rate or scale.
  if (rate == 0 || scale == 0) return 0;
  const uint64_t ms = uint64_t(scale) * 1000 / rate;
  return ms > uint64_t(std::numeric_limits<int32_t>::max()) ? 0 : int32_t(ms);
}

int TImgAviSource::Open(const std::string& fileName, TIOParamsVals& params, uint8_t& abortFlag) {
  Close();
  params.AviFrameCount = 0;
  params.SourceFileName = fileName;
  params.FormatId = 0;
  // No AVI frame decoder on this platform: the file cannot be opened.
  abortFlag = 1;
  return 0;
}

bool TImgAviSource::ReadFrame(int index, TImgBitmap& /*image*/, TIOParamsVals& params) {
  if (!open_ || uint32_t(index) >= info_.length) return false;
  params.AviFrameCount = int32_t(info_.length);
  params.AviFrameDelay = AviFrameDelayMs(info_.rate, info_.scale);
  // Without a decoder no frame comes back; the image stays as it was.
  return false;
}

void TImgAviSource::Close() {
  open_ = false;
  info_ = TAviStreamInfo{};
}

}  // namespace img

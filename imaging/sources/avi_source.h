// AVI frame source of the image I/O object. No AVI frame decoder is available
// on this platform, so opening an AVI file always fails the way a missing
// source fails: the frame count stays 0 and the abort flag is set. The state
// and the frame arithmetic stand ready for a decoder.
//
// Contract:
// - IsOpen() is true only between a successful Open and Close.
// - Frame delays computed from a file's rate and scale never divide by zero.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/io/source_procs.h"

namespace img {

// The stream information an AVI decoder reports (the fields used here).
struct TAviStreamInfo {
  uint32_t scale = 0;
  uint32_t rate = 0;  // frames per second = rate / scale
  uint32_t length = 0;  // frames
};

// Milliseconds per frame, Trunc(1000 x scale / rate); 0 when rate or scale is
// 0 or the result does not fit an int32.
int32_t AviFrameDelayMs(uint32_t rate, uint32_t scale);

class TImgAviSource : public TVideoSource {
 public:
  TImgAviSource() = default;
  ~TImgAviSource() override { Close(); }
  TImgAviSource(const TImgAviSource&) = delete;
  TImgAviSource& operator=(const TImgAviSource&) = delete;

  // Closes any open file; params: AviFrameCount 0, SourceFileName = name,
  // FormatId 0. Returns the frame count (then also AviFrameCount, with
  // AviFrameDelay 0), or 0 with abortFlag = 1 when the file cannot be opened,
  // which here is always.
  int Open(const std::string& fileName, TIOParamsVals& params, uint8_t& abortFlag) override;

  // Decodes frame `index` into the image. False (image unchanged) when no
  // file is open or the index is not below the frame count (unsigned); on a
  // decoded frame the params get the frame's description.
  bool ReadFrame(int index, TImgBitmap& image, TIOParamsVals& params) override;

  void Close() override;
  bool IsOpen() const override { return open_; }
  int FrameCount() const { return int(info_.length); }

 private:
  bool open_ = false;
  TAviStreamInfo info_;
};

}  // namespace img

// AVI frame source of the image I/O object, read through FFmpeg's demuxer,
// decoders and scaler. Only the AVI container is accepted; its first video
// stream gives the frames.
//
// Contract:
// - IsOpen() is true only between a successful Open and Close.
// - Frame delays computed from a file's rate and scale never divide by zero.
// - All file bytes come through a bounds-checked stream; every call ends
//   within TimeLimitMs (the abort flag or a false result then says so), and
//   frame sizes must pass the pixel budget before anything is decoded.
// - ReadFrame(n) gives the frame shown at position n: it seeks to the key
//   frame at or before n and decodes forward to n.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/io_params.h"
#include "imaging/io/source_procs.h"
#include "imaging/io/streams.h"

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
  TImgAviSource();
  ~TImgAviSource() override;
  TImgAviSource(const TImgAviSource&) = delete;
  TImgAviSource& operator=(const TImgAviSource&) = delete;

  // Closes any open file; params: AviFrameCount 0, SourceFileName = name,
  // FormatId 0. Returns the frame count (then also AviFrameCount, with
  // AviFrameDelay 0), or 0 with abortFlag = 1 when the file is no AVI file,
  // has no video stream or no decoder for it, is damaged or too large, or
  // took longer than the time limit. The abort flag is not cleared.
  int Open(const std::string& fileName, TIOParamsVals& params, uint8_t& abortFlag) override;
  // The same for AVI bytes from a stream, which the source takes over.
  int OpenStream(std::unique_ptr<TStream> stream, const std::string& name, TIOParamsVals& params,
                 uint8_t& abortFlag);

  // Decodes frame `index` into the image as 24-bit BGR. False (image
  // unchanged) when no file is open, the index is not below the frame count
  // (unsigned), or no frame could be decoded in time; the params get the
  // frame count and delay from the stream, and on a decoded frame the
  // frame's description.
  bool ReadFrame(int index, TImgBitmap& image, TIOParamsVals& params) override;

  void Close() override;
  bool IsOpen() const override { return open_; }
  int FrameCount() const;
  const TAviStreamInfo& Info() const { return info_; }

  // Wall-clock limit of one Open or ReadFrame, in milliseconds.
  int TimeLimitMs = 10000;

  struct Impl;

 private:
  bool open_ = false;
  TAviStreamInfo info_;
  std::unique_ptr<Impl> impl_;
};

// The AVI frame source as the source procedures make it. A program that never
// reads video defines its own NewAviSource (giving none) and so links
// without FFmpeg.
std::unique_ptr<TVideoSource> NewAviSource();

}  // namespace img

// A read-only stream with a read-ahead buffer over another stream, so that
// readers which scan a file for markers read it in blocks rather than
// copying all of it while a web request waits.
//
// Contract:
// - The source is not owned; its size is taken once, at creation. The
//   stream keeps its own position and sets the source's before each fill,
//   so the source is left wherever the last fill left it.
// - Seek from the end counts back: Seek(10, soEnd) on 100 bytes is 90.
//   Positions below 0 become 0.
// - A Read larger than the buffer grows the buffer to the bytes that remain
//   (never beyond the source), so a huge count from a damaged file costs no
//   more memory than the file holds. Only bytes a fill delivered are handed
//   out: a source that ends early (or shrank) ends the read.
// - Write raises std::runtime_error "TImgBufferedReadStream cannot write!".
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/io/streams.h"

namespace search {

class TImgBufferedReadStream : public img::TStream {
 public:
  TImgBufferedReadStream(img::TStream& source, int64_t bufferSize);

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, img::TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}

 private:
  void Fill();

  img::TStream& source_;
  int64_t size_;
  int64_t position_;
  std::vector<uint8_t> buffer_;
  int64_t filled_ = 0;  // bytes of buffer_ the last fill delivered
  int64_t index_ = 0;   // next byte of buffer_ to hand out
};

}  // namespace search

/*
 * Serves reads from one block of the source held in memory. While index_ is below filled_,
 * buffer_[index_] is the byte at position_: Read advances both together, and Fill reloads the
 * block at position_ with index_ back at 0.
 */
#include "search-engine/buffered_read_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace search {

TImgBufferedReadStream::TImgBufferedReadStream(img::TStream& source, int64_t bufferSize)
    : source_(source),
      size_(source.Size()),
      position_(source.Position()),
      buffer_(static_cast<std::size_t>(std::max<int64_t>(bufferSize, 1))) {
  Fill();
}

void TImgBufferedReadStream::Fill() {
  source_.Seek(position_, img::soBeginning);
  const int64_t got = source_.Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
  // A negative count from a failed read becomes an empty block.
  filled_ = std::clamp<int64_t>(got, 0, static_cast<int64_t>(buffer_.size()));
  index_ = 0;
}

int64_t TImgBufferedReadStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Seek may pass the end: at 110 of 100 bytes, nothing remains.
  const int64_t remaining = std::max<int64_t>(size_ - position_, 0);
  const int64_t wanted = std::min(count, remaining);
  if (wanted > static_cast<int64_t>(buffer_.size())) {
    // This overwrites unread bytes, so Fill loads them again from position_.
    buffer_.assign(static_cast<std::size_t>(wanted), 0);
    Fill();
  }
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t copied = 0;
  while (copied < wanted) {
    if (index_ >= filled_) {
      Fill();
      // Without this exit, a source that delivers nothing would loop forever.
      if (filled_ == 0) break;
    }
    const int64_t n = std::min(wanted - copied, filled_ - index_);
    std::memcpy(out + copied, buffer_.data() + index_, static_cast<std::size_t>(n));
    copied += n;
    index_ += n;
    position_ += n;
  }
  return copied;
}

int64_t TImgBufferedReadStream::Write(const void*, int64_t) {
  throw std::runtime_error("TImgBufferedReadStream cannot write!");
}

int64_t TImgBufferedReadStream::Seek(int64_t offset, img::TSeekOrigin origin) {
  int64_t target = position_;
  switch (origin) {
    case img::soBeginning: target = offset; break;
    case img::soCurrent:
      // Overflow saturates instead of wrapping.
      if (__builtin_add_overflow(position_, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
      break;
    case img::soEnd:
      if (__builtin_sub_overflow(size_, offset, &target)) target = offset > 0 ? 0 : INT64_MAX;
      break;
    default: break;
  }
  target = std::max<int64_t>(target, 0);
  // Seek(0, soCurrent) keeps the block; any real move, even inside it, reads the source again.
  if (target != position_) {
    position_ = target;
    Fill();
  }
  return position_;
}

}  // namespace search

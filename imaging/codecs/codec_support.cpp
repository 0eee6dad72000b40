/*
 * Lets codecs read, convert and write rows without each handling short streams and pixel layouts
 * itself. The red-blue swap chooses its loop at run time: the shuffled one where the processor has
 * the instructions, the scalar one elsewhere and for the last pixels of a shuffled row.
 * TProgressWriter ties output to the progress object's abort state, so after one failed write its
 * later writes return false without touching the stream.
 */
#include "imaging/codecs/codec_support.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define LUMORA_ROW_SHUFFLES 1
#endif

#include "platform/os/system.h"

namespace img {

bool ReadZeroFilled(TStream& stream, uint8_t* buffer, int64_t length) {
  if (length <= 0) return true;
  // A negative result counts as nothing read; unclamped it would move the start of the zero fill
  // in front of the buffer.
  const int64_t got = std::max<int64_t>(0, stream.Read(buffer, length));
  if (got < length) std::memset(buffer + got, 0, size_t(length - got));
  return got >= length;
}

std::unique_ptr<TImgBitmap> CopyInFormat(TImgBitmap& image, TImgPixelFormat format) {
  auto copy = std::make_unique<TImgBitmap>();
  copy->Assign(static_cast<TImgBaseBitmap*>(&image));
  copy->RemoveAlphaChannel();
  copy->SetPixelFormat(format);
  return copy;
}

void PackDibDirectRow(const uint8_t* bgr, const uint8_t* alphaRow, int width, int bits, uint8_t* row) {
  if (bits == 24) {
    std::memcpy(row, bgr, size_t(width) * 3);
    return;
  }
  for (int x = 0; x < width; ++x) {
    row[size_t(x) * 4] = bgr[3 * x];
    row[size_t(x) * 4 + 1] = bgr[3 * x + 1];
    row[size_t(x) * 4 + 2] = bgr[3 * x + 2];
    row[size_t(x) * 4 + 3] = alphaRow != nullptr ? alphaRow[x] : 255;
  }
}

namespace {

void SwapRedBlueScalar(const uint8_t* source, uint8_t* target, int width) {
  for (int x = 0; x < width; ++x) {
    const uint8_t first = source[3 * x];
    target[3 * x + 1] = source[3 * x + 1];
    target[3 * x] = source[3 * x + 2];
    target[3 * x + 2] = first;
  }
}

#if LUMORA_ROW_SHUFFLES
// Four pixels a step; each 16-byte store's last four bytes are written again
// by the next step, the row's last pixels by the scalar loop. A row turned
// in place would stall every load on the store before it: give it a copy.
[[gnu::target("ssse3")]] void SwapRedBlueShuffled(const uint8_t* source, uint8_t* target, int width) {
  // Bytes 12 to 15 keep their places: they belong to pixels the next step loads afresh from the
  // source.
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  int x = 0;
  // A load of 16 bytes reaches into a sixth pixel, so six must remain although only four are
  // finished. With width 10 the steps start at 0 and 4, and the scalar loop takes pixels 8 and 9.
  for (; x + 6 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * size_t(x)), _mm_shuffle_epi8(v, swap));
  }
  SwapRedBlueScalar(source + 3 * size_t(x), target + 3 * size_t(x), width - x);
}
#endif

}  // namespace

bool HasByteShuffles() {
#if LUMORA_ROW_SHUFFLES
  static const bool has = plat::ProcessorHasByteShuffles();
  return has;
#else
  return false;
#endif
}

void SwapRedBlueRow(const uint8_t* source, uint8_t* target, int width) {
#if LUMORA_ROW_SHUFFLES
  if (HasByteShuffles()) {
    SwapRedBlueShuffled(source, target, width);
    return;
  }
#endif
  SwapRedBlueScalar(source, target, width);
}

bool TProgressWriter::Write(const void* data, int64_t length) {
  if (progress_.Aborted()) return false;
  bool failed = false;
  WriteOrAbort(stream_, failed, data, length);
  if (failed) progress_.SetAborted();
  return !failed;
}

bool TProgressWriter::NextRow(int32_t done) {
  progress_.RowCounter = done;
  return progress_.ReportRow();
}

bool StreamStartsWith(TStream& stream, const char* signature) {
  const int64_t start = stream.Position();
  const size_t length = std::strlen(signature);
  char head[8] = {};
  // The length is tested before the read, so a signature longer than the buffer is never read into
  // it.
  const bool found = length <= sizeof head && stream.Read(head, int64_t(length)) == int64_t(length) &&
                     std::memcmp(head, signature, length) == 0;
  stream.SetPosition(start);
  return found;
}

}  // namespace img

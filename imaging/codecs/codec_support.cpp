#include "imaging/codecs/codec_support.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace img {

bool ReadZeroFilled(TStream& stream, uint8_t* buffer, int64_t length) {
  if (length <= 0) return true;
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
  const bool found = length <= sizeof head && stream.Read(head, int64_t(length)) == int64_t(length) &&
                     std::memcmp(head, signature, length) == 0;
  stream.SetPosition(start);
  return found;
}

}  // namespace img

// TIFF LZW coder: the input decoded as a strip in rows of a length taken
// from the first two bytes, then encoded and decoded again, which must give
// the input back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/codecs/tiff_lzw.h"
#include "imaging/io/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t rowLength = 1 + ((data[0] | data[1] << 8) % 4096);
  const uint8_t* strip = data + 2;
  const int64_t length = int64_t(size - 2);

  void* state = nullptr;
  for (int row = 0; row < 64; ++row)
    if (img::TiffLzwDecode(strip, length, rowLength, state) == nullptr) break;
  img::TiffLzwDecode(nullptr, 0, 0, state);

  if (length == 0) return 0;
  img::TImgMemoryStream code;
  void* encoder = nullptr;
  for (int64_t at = 0; at < length; at += rowLength)
    img::TiffLzwEncode(strip + at, int32_t(std::min<int64_t>(rowLength, length - at)), &code, encoder);
  img::TiffLzwEncode(nullptr, 0, &code, encoder);
  std::vector<uint8_t> back;
  void* decoder = nullptr;
  while (int64_t(back.size()) < length) {
    const uint8_t* row = img::TiffLzwDecode(code.Data().data(), code.Size(), rowLength, decoder);
    if (row == nullptr) std::abort();
    back.insert(back.end(), row, row + rowLength);
  }
  img::TiffLzwDecode(nullptr, 0, 0, decoder);
  if (std::memcmp(back.data(), strip, size_t(length)) != 0) std::abort();
  return 0;
}

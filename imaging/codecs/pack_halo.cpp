/*
 * Recognises Dr. Halo pictures by decoding their first row and turns whole ones into grey bitmaps.
 * HeaderFits checks the size fields for both the content test and the reader, and DecodeRow
 * expands one row at a time. DecodeRow also returns where the next row starts, so the rows can
 * only be reached in order from the top.
 */
#include "imaging/codecs/pack_halo.h"

#include <cstring>
#include <vector>

namespace img {

namespace {

// Decodes one row whose coded bytes start at `at` (behind its byte count);
// returns where the next row's count lies. The row must fill `out` exactly.
int64_t DecodeRow(const TPackBytes& file, int64_t at, std::vector<uint8_t>& out) {
  const int64_t length = file.Le16(at);
  const uint8_t* data = file.At(at + 2, length);
  int64_t in = 0;
  size_t done = 0;
  while (in < length) {
    const uint8_t code = data[in++];
    const size_t count = code & 0x7F;
    // Counted bytes left over here are skipped, because the next row is found from length and not
    // from in.
    if (count == 0) break;  // end of the row
    if (count > out.size() - done) PackFail("run past the row");
    // The high bit marks a run: 0x85 0x20 writes five bytes of 0x20, while 0x05 copies the next
    // five bytes.
    if (code & 0x80) {
      if (in >= length) PackFail("run without its value");
      std::memset(out.data() + done, data[in++], count);
    } else {
      if (int64_t(count) > length - in) PackFail("literal past the row");
      std::memcpy(out.data() + done, data + in, count);
      in += int64_t(count);
    }
    done += count;
  }
  if (done != out.size()) PackFail("short row");
  return at + 2 + length;
}

bool HeaderFits(const TPackBytes& file, int64_t& width, int64_t& height) {
  if (!file.Has(0, HaloHeaderSize)) return false;
  width = file.Le16(0);
  height = file.Le16(2);
  return width > 0 && height > 0 && file.Le16(4) == 0;
}

}  // namespace

bool HaloHeaderTest(const TPackBytes& head) {
  int64_t width = 0, height = 0;
  if (!HeaderFits(head, width, height)) return false;
  std::vector<uint8_t> row(static_cast<size_t>(width));
  try {
    DecodeRow(head, HaloHeaderSize, row);
    return true;
  } catch (const EPackFormatError&) {
    return false;
  }
}

void HaloReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  int64_t width = 0, height = 0;
  if (!HeaderFits(file, width, height)) PackFail("not a Dr. Halo image");
  // A run makes at most 127 pixels from 2 bytes, just under 64 for one, hence the limit.
  PackCheckExpansion(file.Size() - HaloHeaderSize, width * height, 64);
  PackAllocate(image, width, height, 8, 1);
  std::vector<uint8_t> indices(static_cast<size_t>(width));
  int64_t at = HaloHeaderSize;
  for (int64_t y = 0; y < height; ++y) {
    PackRowProgress(progress, y, height);
    at = DecodeRow(file, at, indices);
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    for (int64_t x = 0; x < width; ++x) PackPutRGB(row, x, indices[size_t(x)], indices[size_t(x)], indices[size_t(x)]);
  }
}

}  // namespace img

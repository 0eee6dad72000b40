/*
 * Decodes run-length coded RLA rows into a 24-bit bitmap. RlaReadImage checks the header with
 * ParseHeader, then follows the offset table to each row's channel blocks, each a two-byte length
 * and its data. DecodeChannel expands a block to one full plane row, and the planes are merged
 * into pixels, a single channel serving as red, green and blue.
 */
#include "imaging/codecs/pack_wavefront.h"

#include <cstring>
#include <vector>

namespace img {

namespace {

struct RlaHeader {
  int64_t width = 0;
  int64_t height = 0;
  int channels = 0;
  int matteChannels = 0;
};

bool ParseHeader(const TPackBytes& file, RlaHeader& h) {
  if (!file.Has(0, RlaHeaderSize)) return false;
  // Signed fields let the window start below zero: left -5 and right 4 give a width of 10.
  auto s16 = [&](int64_t offset) { return int64_t(int16_t(file.Be16(offset))); };
  const int64_t left = s16(8), right = s16(10), bottom = s16(12), top = s16(14);
  h.width = right - left + 1;
  h.height = top - bottom + 1;
  const int64_t storage = s16(18);
  h.channels = int(s16(20));
  h.matteChannels = int(s16(22));
  const int64_t channelBits = s16(658);
  // Read unsigned, unlike the other fields, to compare with 0xFFFE and 0xFFFF.
  const int64_t revision = file.Be16(26);
  return h.width > 0 && h.height > 0 && storage == 0 && (h.channels == 1 || h.channels == 3) &&
         h.matteChannels >= 0 && h.matteChannels <= 1 && (channelBits == 8 || channelBits == 0) &&
         (revision == 0xFFFE || revision == 0xFFFF || revision == 0);
}

// Decodes one channel block of `length` bytes into `out` (exactly full).
void DecodeChannel(const uint8_t* data, int64_t length, std::vector<uint8_t>& out) {
  int64_t in = 0;
  size_t done = 0;
  while (done < out.size()) {
    if (in >= length) PackFail("short channel");
    // Codes 0 to 127 repeat the next byte code + 1 times, so 4 makes a run of five. Negative codes
    // copy that many bytes as they stand: 0xFD is -3 and copies three.
    const int8_t code = int8_t(data[in++]);
    if (code >= 0) {
      const size_t count = size_t(code) + 1;
      if (in >= length || count > out.size() - done) PackFail("run past the row");
      std::memset(out.data() + done, data[in++], count);
      done += count;
    } else {
      const size_t count = size_t(-int(code));
      if (int64_t(count) > length - in || count > out.size() - done) PackFail("literal past the row");
      std::memcpy(out.data() + done, data + in, count);
      in += int64_t(count);
      done += count;
    }
  }
}

}  // namespace

bool RlaHeaderTest(const TPackBytes& head, int64_t fileSize) {
  RlaHeader h;
  if (!ParseHeader(head, h)) return false;
  // The offset table must fit and its first entry point behind it.
  const int64_t tableEnd = RlaHeaderSize + 4 * h.height;
  if (tableEnd > fileSize || !head.Has(RlaHeaderSize, 4)) return false;
  const int64_t first = head.Be32(RlaHeaderSize);
  return first >= tableEnd && first < fileSize;
}

void RlaReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  RlaHeader h;
  if (!ParseHeader(file, h)) PackFail("not a Wavefront image");
  const uint8_t* table = file.At(RlaHeaderSize, 4 * h.height);
  // The best case is a two-byte run that makes 128 samples, 64 for each coded byte.
  PackCheckExpansion(file.Size() - RlaHeaderSize, h.width * h.height * h.channels, 64);
  PackAllocate(image, h.width, h.height, 8, h.channels);
  std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(h.channels), std::vector<uint8_t>(static_cast<size_t>(h.width)));
  for (int64_t y = 0; y < h.height; ++y) {
    PackRowProgress(progress, y, h.height);
    const int64_t fileRow = h.height - 1 - y;  // the table starts at the bottom row
    TPackCursor at(file, base::LoadBE32(table + 4 * fileRow));
    for (int c = 0; c < h.channels; ++c) {
      const int64_t length = at.Be16();
      // Take moves past the whole block, so the next length is found even when DecodeChannel fills
      // its row before using all the bytes.
      DecodeChannel(at.Take(length), length, planes[size_t(c)]);
    }
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    const auto& r = planes[0];
    const auto& g = planes[h.channels == 3 ? 1 : 0];
    const auto& b = planes[h.channels == 3 ? 2 : 0];
    for (int64_t x = 0; x < h.width; ++x) PackPutRGB(row, x, r[size_t(x)], g[size_t(x)], b[size_t(x)]);
  }
}

}  // namespace img

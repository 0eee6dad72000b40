/*
 * Turns an SGI file held in memory into a 24-bit bitmap. SgiReadImage has ParseHeader check and
 * unpack the header, loads the row tables when the data are run-length coded, and allocates the
 * bitmap only after that. Each output row is first gathered as separate channel planes, by
 * DecodeRleRow or ReadVerbatimRow, and then interleaved. SgiHeaderTest runs the same ParseHeader,
 * so both accept the same headers.
 */
#include "imaging/codecs/pack_sgi.h"

#include <algorithm>
#include <vector>

namespace img {

namespace {

struct SgiHeader {
  int storage = 0;  // 0 verbatim, 1 run-length
  int bytesPerChannel = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t channels = 0;
};

bool ParseHeader(const TPackBytes& file, SgiHeader& h) {
  if (!file.Has(0, SgiHeaderSize) || file.Be16(0) != SgiMagic) return false;
  h.storage = file.U8(2);
  h.bytesPerChannel = file.U8(3);
  const int dimension = file.Be16(4);
  h.width = file.Be16(6);
  // Size fields that the dimension does not use are taken as 1, whatever the file holds there:
  // dimension 1 is a single row, dimension 2 a single channel.
  h.height = dimension == 1 ? 1 : file.Be16(8);
  h.channels = dimension < 3 ? 1 : file.Be16(10);
  const uint32_t colourMap = file.Be32(104);
  return h.storage <= 1 && (h.bytesPerChannel == 1 || h.bytesPerChannel == 2) && dimension >= 1 &&
         dimension <= 3 && h.width > 0 && h.height > 0 && h.channels >= 1 && h.channels <= 4 && colourMap == 0;
}

// Decodes one run-length row of `width` values into `out` (8-bit values; the
// high byte of 16-bit ones).
void DecodeRleRow(const TPackBytes& file, int64_t offset, int64_t length, int bytesPerChannel, int64_t width,
                  uint8_t* out) {
  if (!file.Has(offset, length)) PackFail("row outside the file");
  TPackBytes row(file.Data() + offset, length);
  TPackCursor in(row, 0);
  auto value = [&] { return bytesPerChannel == 1 ? uint32_t(in.U8()) : uint32_t(in.Be16()); };
  int64_t x = 0;
  while (x < width) {
    const uint32_t code = value();
    const int64_t count = code & 0x7F;
    // A zero count ends the row. Met too early, it leaves x below width and the check after the
    // loop throws.
    if (count == 0) break;
    if (count > width - x) PackFail("run past the end of a row");
    if (code & 0x80) {
      // With the high bit set, `count` literal values follow: 0x83 copies three values, while 0x03
      // repeats the next one three times.
      for (int64_t i = 0; i < count; ++i) out[x++] = uint8_t(bytesPerChannel == 1 ? value() : value() >> 8);
    } else {
      const uint32_t v = value();
      std::fill(out + x, out + x + count, uint8_t(bytesPerChannel == 1 ? v : v >> 8));
      x += count;
    }
  }
  if (x < width) PackFail("short row");
}

void ReadVerbatimRow(const TPackBytes& file, const SgiHeader& h, int64_t channel, int64_t fileRow, uint8_t* out) {
  const int64_t rowBytes = h.width * h.bytesPerChannel;
  // Whole channels follow one another. In an 8-bit file of 10 by 5 pixels, row 2 of channel 1
  // starts at 512 + (5 + 2) * 10 = 582.
  const int64_t offset = SgiHeaderSize + (channel * h.height + fileRow) * rowBytes;
  const uint8_t* p = file.At(offset, rowBytes);
  // The first byte of a big-endian 16-bit value is its high byte, so the step alone reduces it to
  // 8 bits.
  for (int64_t x = 0; x < h.width; ++x) out[x] = p[x * h.bytesPerChannel];
}

}  // namespace

bool SgiHeaderTest(const TPackBytes& head) {
  SgiHeader h;
  return ParseHeader(head, h);
}

void SgiReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  SgiHeader h;
  if (!ParseHeader(file, h)) PackFail("not an SGI image");
  const int64_t colourChannels = h.channels >= 3 ? 3 : 1;
  // The row tables: start and length of every row of every channel.
  std::vector<uint32_t> starts, lengths;
  if (h.storage == 1) {
    const int64_t entries = h.height * h.channels;
    const uint8_t* table = file.At(SgiHeaderSize, entries * 8);
    starts.resize(size_t(entries));
    lengths.resize(size_t(entries));
    for (int64_t i = 0; i < entries; ++i) {
      starts[size_t(i)] = base::LoadBE32(table + 4 * i);
      // All starts come before all lengths, so a length lies 4 * entries bytes behind its start.
      lengths[size_t(i)] = base::LoadBE32(table + 4 * (entries + i));
    }
  } else if (!file.Has(SgiHeaderSize, h.width * h.height * h.channels * h.bytesPerChannel)) {
    PackFail("image data missing");
  }
  // A two-byte run makes at most 127 samples, just under 64 for each coded byte.
  if (h.storage == 1) PackCheckExpansion(file.Size() - SgiHeaderSize, h.width * h.height * colourChannels, 64);
  PackAllocate(image, h.width, h.height, h.bytesPerChannel * 8, int(h.channels));
  std::vector<uint8_t> planes(static_cast<size_t>(h.width * colourChannels));
  for (int64_t y = 0; y < h.height; ++y) {
    PackRowProgress(progress, y, h.height);
    const int64_t fileRow = h.height - 1 - y;  // rows are stored bottom-up
    for (int64_t c = 0; c < colourChannels; ++c) {
      uint8_t* out = planes.data() + c * h.width;
      if (h.storage == 1) {
        const size_t entry = size_t(c * h.height + fileRow);
        DecodeRleRow(file, starts[entry], lengths[entry], h.bytesPerChannel, h.width, out);
      } else {
        ReadVerbatimRow(file, h, c, fileRow, out);
      }
    }
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    const uint8_t* r = planes.data();
    const uint8_t* g = colourChannels == 3 ? r + h.width : r;
    const uint8_t* b = colourChannels == 3 ? r + 2 * h.width : r;
    for (int64_t x = 0; x < h.width; ++x) PackPutRGB(row, x, r[x], g[x], b[x]);
  }
}

}  // namespace img

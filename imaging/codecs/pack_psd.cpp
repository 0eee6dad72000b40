#include "imaging/codecs/pack_psd.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace img {

namespace {

enum PsdMode { modeBitmap = 0, modeGrey = 1, modeIndexed = 2, modeRGB = 3, modeCMYK = 4, modeDuotone = 8 };

struct PsdHeader {
  int64_t channels = 0;
  int64_t height = 0;
  int64_t width = 0;
  int depth = 0;
  int mode = 0;
};

bool ParseHeader(const TPackBytes& file, PsdHeader& h) {
  if (!file.Has(0, 26) || !file.Matches(0, "8BPS") || file.Be16(4) != 1) return false;
  h.channels = file.Be16(12);
  h.height = file.Be32(14);
  h.width = file.Be32(18);
  h.depth = file.Be16(22);
  h.mode = file.Be16(24);
  if (h.channels < 1 || h.channels > 56 || h.width < 1 || h.height < 1) return false;
  switch (h.mode) {
    case modeBitmap:
      return h.depth == 1;
    case modeGrey:
    case modeDuotone:
      return h.depth == 8 || h.depth == 16;
    case modeIndexed:
      return h.depth == 8;
    case modeRGB:
      return h.channels >= 3 && (h.depth == 8 || h.depth == 16);
    case modeCMYK:
      return h.channels >= 4 && (h.depth == 8 || h.depth == 16);
    default:
      return false;
  }
}

// Expands one PackBits row into exactly `out.size()` bytes.
void UnpackBits(const uint8_t* data, int64_t length, std::vector<uint8_t>& out) {
  int64_t in = 0;
  size_t done = 0;
  while (done < out.size()) {
    if (in >= length) PackFail("short PackBits row");
    const int8_t code = int8_t(data[in++]);
    if (code == -128) continue;
    if (code >= 0) {
      const int64_t count = int64_t(code) + 1;
      if (count > length - in || size_t(count) > out.size() - done) PackFail("literal past the row");
      std::memcpy(out.data() + done, data + in, size_t(count));
      in += count;
      done += size_t(count);
    } else {
      const int64_t count = 1 - int64_t(code);
      if (in >= length || size_t(count) > out.size() - done) PackFail("run past the row");
      std::memset(out.data() + done, data[in++], size_t(count));
      done += size_t(count);
    }
  }
}

// The 8-bit value of sample x of a stored row.
uint8_t Sample(const std::vector<uint8_t>& row, int depth, int64_t x) {
  if (depth == 16) return row[size_t(2 * x)];
  if (depth == 1) return (row[size_t(x >> 3)] >> (7 - (x & 7))) & 1 ? 0 : 255;  // 1 = black
  return row[size_t(x)];
}

}  // namespace

bool PsdHeaderTest(const TPackBytes& head) {
  PsdHeader h;
  return ParseHeader(head, h);
}

void PsdReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  PsdHeader h;
  if (!ParseHeader(file, h)) PackFail("not a Photoshop image this reader takes");
  // Sizes are 32-bit: the budget first, so that the products below stay small.
  if (!ImageSizeAllowed(h.width, h.height, imgBGR24)) PackFail("image size refused");
  TPackCursor at(file, 26);
  // Colour mode data: the palette of indexed images.
  const int64_t modeLength = at.Be32();
  const int64_t modeStart = at.Position();
  at.Skip(modeLength);
  TRGB palette[256];
  if (h.mode == modeIndexed) {
    if (modeLength < 768) PackFail("palette missing");
    const uint8_t* p = file.At(modeStart, 768);
    for (int i = 0; i < 256; ++i) palette[i] = TRGB{p[512 + i], p[256 + i], p[i]};
  }
  at.Skip(at.Be32());  // image resources
  at.Skip(at.Be32());  // layer and mask information
  const int compression = at.Be16();
  if (compression > 1) PackFail("compressed merged image not supported");

  const int64_t used = h.mode == modeRGB ? 3 : h.mode == modeCMYK ? 4 : 1;
  const int64_t rowBytes = h.depth == 1 ? (h.width + 7) / 8 : h.width * (h.depth / 8);
  // The data must be able to hold the image before anything is allocated:
  // the row counts (PackBits makes at most 128 bytes of 2), or every raw row.
  const int64_t dataBytes = file.Size() - at.Position();
  if (compression == 1) {
    if (!file.Has(at.Position(), h.channels * h.height * 2)) PackFail("row counts missing");
    PackCheckExpansion(dataBytes, used * h.height * rowBytes, 64);
  } else if (!file.Has(at.Position(), used * h.height * rowBytes)) {
    PackFail("image data missing");
  }
  PackAllocate(image, h.width, h.height, h.depth, int(h.mode == modeBitmap || h.mode == modeIndexed ||
                                                             h.mode == modeGrey || h.mode == modeDuotone
                                                         ? 1
                                                         : used));
  // Where every row of every channel starts, and its stored length.
  const int64_t rows = h.channels * h.height;
  std::vector<int64_t> rowStart(static_cast<size_t>(used * h.height));
  std::vector<int64_t> rowLength(static_cast<size_t>(used * h.height));
  if (compression == 1) {
    const int64_t countBytes = rows * 2;
    const uint8_t* counts = file.At(at.Position(), countBytes);
    int64_t offset = at.Position() + countBytes;
    for (int64_t i = 0; i < used * h.height; ++i) {
      const int64_t length = base::LoadBE16(counts + 2 * i);
      rowStart[size_t(i)] = offset;
      rowLength[size_t(i)] = length;
      offset += length;
    }
  } else {
    for (int64_t i = 0; i < used * h.height; ++i) {
      rowStart[size_t(i)] = at.Position() + i * rowBytes;
      rowLength[size_t(i)] = rowBytes;
    }
  }
  if (!file.Has(rowStart.back(), rowLength.back())) PackFail("image data missing");

  std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(used), std::vector<uint8_t>(static_cast<size_t>(rowBytes)));
  for (int64_t y = 0; y < h.height; ++y) {
    PackRowProgress(progress, y, h.height);
    for (int64_t c = 0; c < used; ++c) {
      const size_t i = size_t(c * h.height + y);
      const uint8_t* data = file.At(rowStart[i], rowLength[i]);
      if (compression == 1)
        UnpackBits(data, rowLength[i], planes[size_t(c)]);
      else
        std::memcpy(planes[size_t(c)].data(), data, size_t(rowBytes));
    }
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    for (int64_t x = 0; x < h.width; ++x) {
      switch (h.mode) {
        case modeRGB:
          PackPutRGB(row, x, Sample(planes[0], h.depth, x), Sample(planes[1], h.depth, x),
                     Sample(planes[2], h.depth, x));
          break;
        case modeCMYK: {
          // Stored inverted: 255 is no ink.
          const int k = Sample(planes[3], h.depth, x);
          PackPutRGB(row, x, uint8_t(Sample(planes[0], h.depth, x) * k / 255),
                     uint8_t(Sample(planes[1], h.depth, x) * k / 255), uint8_t(Sample(planes[2], h.depth, x) * k / 255));
          break;
        }
        case modeIndexed: {
          const TRGB& c = palette[Sample(planes[0], h.depth, x)];
          PackPutRGB(row, x, c.r, c.g, c.b);
          break;
        }
        default: {
          const uint8_t v = Sample(planes[0], h.depth, x);
          PackPutRGB(row, x, v, v, v);
          break;
        }
      }
    }
  }
}

}  // namespace img

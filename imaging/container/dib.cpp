/*
 * Converts between packed DIB blocks and TImgBitmap images. Reading starts with ReadLayout, which
 * turns the header into positions, masks and orientation; DecodeDib then picks the YUV, run-length
 * or plain row decoder by compression and depth. Decoders write into a bitmap of their own, imgBW1
 * for 1-bit DIBs and imgBGR24 for the rest, and TakeDecoded passes it on only after success, so a
 * refused block leaves the caller's image alone. Data lengths are compared with the size the
 * header implies before rows are read. BitmapToDIB goes the other way and writes an uncompressed
 * bottom-up block.
 */
#include "imaging/container/dib.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/byte_order.h"
#include "imaging/container/color_reduction.h"
#include "imaging/container/numeric.h"

namespace img {

namespace {


// Bytes from `offset` to the end of the block (empty when beyond it).
std::span<const uint8_t> Tail(std::span<const uint8_t> block, int64_t offset) {
  // An offset equal to the block's size is allowed and gives an empty span; only one beyond it is
  // refused.
  if (offset < 0 || uint64_t(offset) > block.size()) return {};
  return block.subspan(size_t(offset));
}

// Colour table of an indexed DIB; entries beyond the table read as black.
using TColourTable = std::array<TRGB, 256>;

// Where the pieces of a packed DIB lie, all checked against the block.
struct TDibLayout {
  // Holds the raw header values; width, height and topDown below are the checked forms that the
  // decoders use.
  TDibHeader header;
  int width = 0;
  int height = 0;         // rows of the image (absolute value of the header's)
  bool topDown = false;   // negative header height
  int64_t tableOffset = 0;
  // Counts entries of 4 bytes each. It may promise more than the block holds, so ReadColourTable
  // limits it again.
  int64_t tableEntries = 0;
  int64_t dataOffset = 0;  // inside the block, when no separate bits are given
  uint32_t masks[3] = {0, 0, 0};  // red, green, blue
};

// Covers the values BI_RGB, BI_RLE8, BI_RLE4 and BI_BITFIELDS, which are 0 to 3. Larger codes such
// as FourCCs have no colour table here.
bool IsRgbLayout(uint32_t compression) { return compression <= BI_BITFIELDS; }

// Reads and checks the header, masks and colour table positions. Nothing in
// the block is trusted: every position must lie inside it.
bool ReadLayout(std::span<const uint8_t> dib, TDibLayout& layout) {
  // Fills the layout step by step, so it is meaningful only when true is returned. The pixel
  // position is computed here but compared with the block's size in DecodeDib, since it does not
  // matter when the pixels come separately.
  TDibHeader& h = layout.header;
  if (!ReadDibHeader(dib, h)) return false;
  // INT32_MIN has no positive counterpart in 32 bits, so the negation two lines below would
  // overflow.
  if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return false;
  layout.width = h.width;
  layout.height = h.height < 0 ? -h.height : h.height;
  layout.topDown = h.height < 0;
  // Judged as imgBGR24 because that is the larger of the two formats the decoders produce.
  if (!ImageSizeAllowed(layout.width, layout.height, imgBGR24)) return false;

  int64_t offset = h.size;
  const bool bitfields =
      h.compression == BI_BITFIELDS && (h.bitCount == 16 || h.bitCount == 32);
  if (bitfields) {
    // A 40-byte header is followed by the masks; longer headers hold them.
    if (h.size == DibHeaderSize)
      offset += 12;
    else if (h.size < DibHeaderSize + 12)
      return false;
    // In both header forms the masks lie at bytes 40 to 51, either right behind a 40-byte header
    // or inside a longer one, so one length check serves both.
    if (uint64_t(DibHeaderSize + 12) > dib.size()) return false;
    for (int i = 0; i < 3; ++i) layout.masks[i] = base::LoadLE32(dib.data() + DibHeaderSize + 4 * i);
  }
  // For other compressions the pixel data starts right after the header.
  if (!IsRgbLayout(h.compression)) {
    layout.tableOffset = offset;
    layout.dataOffset = offset;
    return true;
  }
  if (h.colorsUsed > 256) return false;
  int64_t entries = h.colorsUsed;
  // A count of 0 means the full table for the depth: 16 entries for 4 bits, 256 for 8 bits. Above
  // 8 bits it means no table.
  if (entries == 0 && h.bitCount <= 8 && h.bitCount >= 1)
    entries = int64_t(1) << std::min<int>(h.bitCount, 8);
  // A short table is read as far as it goes only when the pixels are given
  // apart; inside the block the table must be whole.
  layout.tableOffset = offset;
  layout.tableEntries = entries;
  // A 40-byte header with 8-bit pixels and colorsUsed = 0 puts the pixels at 40 + 4 * 256 = 1064.
  layout.dataOffset = offset + 4 * entries;
  return true;
}

void ReadColourTable(std::span<const uint8_t> dib, const TDibLayout& layout, TColourTable& table) {
  // Every entry starts black, so a pixel index beyond a short table still finds a colour.
  table.fill(TRGB{});
  const std::span<const uint8_t> bytes = Tail(dib, layout.tableOffset);
  const int64_t available = int64_t(bytes.size() / 4);
  const int64_t n = std::min({layout.tableEntries, available, int64_t(256)});
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* e = bytes.data() + 4 * i;
    table[size_t(i)] = TRGB{e[0], e[1], e[2]};
  }
}

// Bytes the rows of an uncompressed DIB need; the last row may lack its
// padding, as some writers leave it off.
int64_t UncompressedDataNeeded(int64_t width, int64_t height, int bits) {
  // For 5 pixels of 24 bits and 2 rows, a row takes 16 bytes with padding, but only 16 + 15 = 31
  // bytes are required.
  return DibRowLength(width, bits) * (height - 1) + (width * bits + 7) / 8;
}

void PutPixel(uint8_t* row, int x, const TRGB& c) {
  row[3 * x] = c.b;
  row[3 * x + 1] = c.g;
  row[3 * x + 2] = c.r;
}

// DIB rows normally start at the bottom: with 4 rows, DIB row 0 goes to image row 3. A top-down
// DIB keeps its order.
int ImageRowOfDibRow(const TDibLayout& layout, int k) {
  return layout.topDown ? k : layout.height - 1 - k;
}

// --- uncompressed and bit-field rows -------------------------------------------

// The three channels of bit-field pixels. Masks that share bits are no
// layout: refused.
struct TBitFieldShifts {
  TDibMaskChannel red, green, blue;
  bool wide = false;  // 32-bit pixels through their masks
};

bool MakeBitFieldShifts(const uint32_t masks[3], TBitFieldShifts& shifts) {
  // Only shared bits are refused; a mask of 0 passes this test.
  if ((masks[0] & masks[1]) != 0 || (masks[0] & masks[2]) != 0 || (masks[1] & masks[2]) != 0) return false;
  shifts.red = TDibMaskChannel(masks[0]);
  shifts.green = TDibMaskChannel(masks[1]);
  shifts.blue = TDibMaskChannel(masks[2]);
  return true;
}

TRGB DecodeBitFieldPixel(uint32_t pixel, const TBitFieldShifts& s) {
  return TRGB{s.blue.Of(pixel), s.green.Of(pixel), s.red.Of(pixel)};
}

// Converts one source row to the target's layout. The target is imgBW1 for 1 bit and imgBGR24
// otherwise, and src must hold the whole row, which DecodeUncompressed checks beforehand.
void DecodeRow(const uint8_t* src, uint8_t* dst, int width, int bits, const TColourTable& table,
               const TBitFieldShifts& shifts) {
  switch (bits) {
    case 1: std::memcpy(dst, src, size_t((width + 7) / 8)); break;
    case 4:
      for (int x = 0; x < width; ++x) {
        const uint8_t b = src[x / 2];
        // The left pixel of each pair sits in the high four bits: byte 0x3A gives entry 3 and then
        // entry 10.
        PutPixel(dst, x, table[(x & 1) ? (b & 0x0F) : (b >> 4)]);
      }
      break;
    case 8:
      for (int x = 0; x < width; ++x) PutPixel(dst, x, table[src[x]]);
      break;
    case 16:
      for (int x = 0; x < width; ++x) PutPixel(dst, x, DecodeBitFieldPixel(base::LoadLE16(src + 2 * x), shifts));
      break;
    // The DIB and imgBGR24 both store blue, green, red, so the row can be copied whole.
    case 24: std::memcpy(dst, src, size_t(width) * 3); break;
    case 32:
      if (shifts.wide) {
        for (int x = 0; x < width; ++x) PutPixel(dst, x, DecodeBitFieldPixel(base::LoadLE32(src + 4 * x), shifts));
        break;
      }
      // Without masks the first three bytes are blue, green, red, and the fourth is dropped.
      for (int x = 0; x < width; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
      break;
    default: break;
  }
}

bool DecodeUncompressed(const TDibLayout& layout, std::span<const uint8_t> data,
                        const TColourTable& table, TImgBitmap& image) {
  const TDibHeader& h = layout.header;
  const int bits = h.bitCount;
  TBitFieldShifts shifts{};
  if (bits == 16) {
    // Plain 16-bit pixels carry no masks in the block and use 5 bits per channel, with the top bit
    // unused.
    static constexpr uint32_t kDefault555[3] = {0x7C00, 0x03E0, 0x001F};
    const bool own = h.compression == BI_BITFIELDS;
    if (!MakeBitFieldShifts(own ? layout.masks : kDefault555, shifts)) return false;
  } else if (bits == 32 && h.compression == BI_BITFIELDS) {
    if (!MakeBitFieldShifts(layout.masks, shifts)) return false;
    // Makes DecodeRow send 32-bit pixels through the masks instead of copying their bytes.
    shifts.wide = true;
  }
  if (bits == 24 && h.compression != BI_RGB) return true;  // nothing to draw
  // Has to precede the loop, which computes row addresses from the header's size without any
  // further check.
  if (int64_t(data.size()) < UncompressedDataNeeded(layout.width, layout.height, bits)) return false;
  const int64_t rowLength = DibRowLength(layout.width, bits);
  for (int k = 0; k < layout.height; ++k) {
    uint8_t* row = image.GetScanline(ImageRowOfDibRow(layout, k));
    if (row) DecodeRow(data.data() + rowLength * k, row, layout.width, bits, table, shifts);
  }
  return true;
}

// --- run-length rows ------------------------------------------------------------

// Decodes RLE8 or RLE4 data into one index per pixel, row 0 the bottom row.
// Runs and deltas that leave the image are cut; the loop ends with the data.
void DecodeRunLengths(std::span<const uint8_t> data, bool fourBits, int width, int height,
                      std::vector<uint8_t>& indices) {
  // Pixels that the data skips by a delta, an early line end or an early stop keep index 0 and so
  // get the first table colour.
  indices.assign(size_t(width) * size_t(height), 0);
  int64_t x = 0, y = 0;
  size_t i = 0;
  auto put = [&](uint8_t value) {
    // x keeps counting past the right edge, so an overlong run is cut there and does not wrap into
    // the next row.
    if (x >= 0 && x < width && y >= 0 && y < height) indices[size_t(y) * size_t(width) + size_t(x)] = value;
    ++x;
  };
  while (i + 1 < data.size() && y < height) {
    const uint8_t count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      for (int n = 0; n < count; ++n)
        put(fourBits ? ((n & 1) ? (value & 0x0F) : (value >> 4)) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (i + 1 >= data.size()) break;
      // Both offsets are unsigned bytes, so a delta moves only right and up in the picture.
      x += data[i];
      y += data[i + 1];
      i += 2;
    } else {  // absolute run, padded to a 16-bit boundary
      const size_t bytes = fourBits ? (size_t(value) + 1) / 2 : size_t(value);
      // An absolute run that the data cuts short is dropped as a whole and ends the decoding; rows
      // already decoded stay.
      if (i + bytes > data.size()) break;
      for (int n = 0; n < value; ++n) {
        const uint8_t b = data[i + size_t(fourBits ? n / 2 : n)];
        put(fourBits ? ((n & 1) ? (b & 0x0F) : (b >> 4)) : b);
      }
      // Five RLE4 pixels take 3 bytes and one byte of padding, so i advances by 4.
      i += bytes + (bytes & 1);
    }
  }
}

bool DecodeRunLengthImage(const TDibLayout& layout, std::span<const uint8_t> data,
                          const TColourTable& table, TImgBitmap& image) {
  // Run-length rows are stored bottom-up only.
  if (layout.topDown) return false;
  // The indices are collected for the whole image first, as deltas may jump between rows. Colours
  // are looked up afterwards, when each position has its final index.
  std::vector<uint8_t> indices;
  DecodeRunLengths(data, layout.header.compression == BI_RLE4, layout.width, layout.height, indices);
  for (int k = 0; k < layout.height; ++k) {
    uint8_t* row = image.GetScanline(layout.height - 1 - k);
    if (!row) continue;
    const uint8_t* index = indices.data() + size_t(k) * size_t(layout.width);
    for (int x = 0; x < layout.width; ++x) PutPixel(row, x, table[index[x]]);
  }
  return true;
}

// --- YUV frames -------------------------------------------------------------------

enum class TYuvKind { Uyvy, Yuy2, Yvyu, Iyu1, Iyu2, Y41p, Y211, Cljr, Yv12, I420, Yvu9, None };

// Codes with the same byte layout share one kind. The code itself still travels on to the
// decoders, because 'cyuv' has the layout of UYVY but a different row order.
TYuvKind YuvKindOf(uint32_t code) {
  struct Entry {
    uint32_t code;
    TYuvKind kind;
  };
  static const Entry kTable[] = {
      {FourCC('U', 'Y', 'V', 'Y'), TYuvKind::Uyvy}, {FourCC('U', 'Y', 'N', 'V'), TYuvKind::Uyvy},
      {FourCC('c', 'y', 'u', 'v'), TYuvKind::Uyvy}, {FourCC('Y', 'U', 'Y', '2'), TYuvKind::Yuy2},
      {FourCC('Y', 'U', 'N', 'V'), TYuvKind::Yuy2}, {FourCC('Y', 'V', 'Y', 'U'), TYuvKind::Yvyu},
      {FourCC('I', 'Y', 'U', '1'), TYuvKind::Iyu1}, {FourCC('I', 'Y', 'U', '2'), TYuvKind::Iyu2},
      {FourCC('Y', '4', '1', 'P'), TYuvKind::Y41p}, {FourCC('Y', '2', '1', '1'), TYuvKind::Y211},
      {FourCC('C', 'L', 'J', 'R'), TYuvKind::Cljr}, {FourCC('Y', 'V', '1', '2'), TYuvKind::Yv12},
      {FourCC('I', '4', '2', '0'), TYuvKind::I420}, {FourCC('I', 'Y', 'U', 'V'), TYuvKind::I420},
      {FourCC('Y', 'V', 'U', '9'), TYuvKind::Yvu9},
  };
  for (const Entry& e : kTable)
    if (e.code == code) return e.kind;
  return TYuvKind::None;
}

// Pixels and bytes of one group of a packed layout.
struct TPackedGroup {
  int pixels;
  int bytes;
};

TPackedGroup PackedGroupOf(TYuvKind kind) {
  switch (kind) {
    case TYuvKind::Uyvy:
    case TYuvKind::Yuy2:
    case TYuvKind::Yvyu: return {2, 4};
    case TYuvKind::Iyu1: return {4, 6};
    case TYuvKind::Iyu2: return {1, 3};
    case TYuvKind::Y41p: return {8, 12};
    case TYuvKind::Y211:
    case TYuvKind::Cljr: return {4, 4};
    // Planar kinds have no groups. DecodePackedYuv divides by the pixel count, so they must not be
    // sent there.
    default: return {0, 0};
  }
}

// Widens an n-bit field to 8 bits by repeating its top bits.
int WidenField(uint32_t value, int bits) {
  // The full range is reached at both ends: for 5 bits, 31 gives 248 | 7 = 255 and 0 stays 0. The
  // second shift needs at least 4 bits, as its count would be negative below that.
  return int((value << (8 - bits)) | (value >> (2 * bits - 8)));
}

// Luma and chroma of every pixel of one group, in pixel order.
void DecodeGroup(TYuvKind kind, const uint8_t* g, int Y[8], int U[8], int V[8]) {
  // Serves the three layouts in which two neighbouring pixels share one U and V; they differ only
  // in byte order.
  auto pair = [&](int y0, int y1, int u, int v) {
    Y[0] = y0; Y[1] = y1;
    U[0] = U[1] = u;
    V[0] = V[1] = v;
  };
  switch (kind) {
    case TYuvKind::Uyvy: pair(g[1], g[3], g[0], g[2]); break;
    case TYuvKind::Yuy2: pair(g[0], g[2], g[1], g[3]); break;
    case TYuvKind::Yvyu: pair(g[0], g[2], g[3], g[1]); break;
    case TYuvKind::Iyu1: {
      // Four pixels share one U and one V, and the bytes run U, Y, Y, V, Y, Y.
      const int ys[4] = {g[1], g[2], g[4], g[5]};
      for (int i = 0; i < 4; ++i) { Y[i] = ys[i]; U[i] = g[0]; V[i] = g[3]; }
      break;
    }
    case TYuvKind::Iyu2: Y[0] = g[1]; U[0] = g[0]; V[0] = g[2]; break;
    case TYuvKind::Y41p: {
      // The first four pixels use the chroma in bytes 0 and 2, the last four that in bytes 4 and
      // 6. The lumas of the last four follow without chroma between them.
      const int ys[8] = {g[1], g[3], g[5], g[7], g[8], g[9], g[10], g[11]};
      for (int i = 0; i < 8; ++i) {
        Y[i] = ys[i];
        U[i] = i < 4 ? g[0] : g[4];
        V[i] = i < 4 ? g[2] : g[6];
      }
      break;
    }
    case TYuvKind::Y211: {
      // Each stored luma serves two neighbouring pixels, so four pixels come from two lumas and
      // one chroma pair.
      const int ys[4] = {g[0], g[0], g[2], g[2]};
      for (int i = 0; i < 4; ++i) { Y[i] = ys[i]; U[i] = g[1]; V[i] = g[3]; }
      break;
    }
    case TYuvKind::Cljr: {
      // The 32 bits hold V in bits 0..5, U in bits 6..11 and then four 5-bit lumas from bit 12 up,
      // the leftmost pixel lowest.
      const uint32_t w = base::LoadLE32(g);
      const int u = WidenField((w >> 6) & 0x3F, 6), v = WidenField(w & 0x3F, 6);
      for (int i = 0; i < 4; ++i) {
        Y[i] = WidenField((w >> (12 + 5 * i)) & 0x1F, 5);
        U[i] = u;
        V[i] = v;
      }
      break;
    }
    default: break;
  }
}

// Frame row k goes to this image row: top-down for a positive height, except
// for the layouts that store the bottom row first.
int ImageRowOfFrameRow(TYuvKind kind, uint32_t code, bool positiveHeight, int height, int k) {
  // The sense is opposite to that of RGB DIBs: a positive height means the top row comes first.
  // With 4 rows, frame row 0 goes to image row 0, but for Y41P to row 3.
  bool topDown = positiveHeight;
  if (kind == TYuvKind::Y41p || code == FourCC('c', 'y', 'u', 'v')) topDown = !topDown;
  return topDown ? k : height - 1 - k;
}

bool DecodePackedYuv(TYuvKind kind, uint32_t code, bool positiveHeight, int width, int height,
                     std::span<const uint8_t> frame, TImgBitmap& image) {
  const TPackedGroup group = PackedGroupOf(kind);
  // A partly used last group is still stored whole: 5 pixels in pairs need 3 groups. The row is
  // then padded to 4 bytes, so 5 pixels of 3 bytes take 16 instead of 15.
  const int64_t groups = (int64_t(width) + group.pixels - 1) / group.pixels;
  const int64_t stride = (groups * group.bytes + 3) / 4 * 4;
  if (int64_t(frame.size()) < stride * (height - 1) + groups * group.bytes) return false;
  int Y[8], U[8], V[8];
  for (int k = 0; k < height; ++k) {
    uint8_t* row = image.GetScanline(ImageRowOfFrameRow(kind, code, positiveHeight, height, k));
    if (!row) continue;
    const uint8_t* src = frame.data() + stride * k;
    for (int64_t gi = 0; gi < groups; ++gi) {
      DecodeGroup(kind, src + gi * group.bytes, Y, U, V);
      for (int i = 0; i < group.pixels; ++i) {
        const int64_t x = gi * group.pixels + i;
        // The last group may hold more pixels than the row has left; the surplus is decoded but
        // not written.
        if (x < width) PutPixel(row, int(x), YUVToRGB(Y[i], U[i], V[i]));
      }
    }
  }
  return true;
}

bool DecodePlanarYuv(TYuvKind kind, uint32_t code, bool positiveHeight, int width, int height,
                     std::span<const uint8_t> frame, TImgBitmap& image) {
  const int step = kind == TYuvKind::Yvu9 ? 4 : 2;
  // Chroma sizes are rounded down, so an odd width leaves its last column without a sample of its
  // own. At width 5 and step 2 there are 2 samples, and the limit on cx makes column 4 reuse
  // sample 1.
  const int64_t cw = width / step, ch = height / step;
  if (cw == 0 || ch == 0) return false;  // no chroma sample to take
  const int64_t lumaSize = int64_t(width) * height;
  const int64_t chromaSize = cw * ch;
  // Luma rows follow each other without padding, so the frame is one full plane plus two chroma
  // planes of equal size.
  if (int64_t(frame.size()) < lumaSize + 2 * chromaSize) return false;
  const uint8_t* luma = frame.data();
  const uint8_t* first = luma + lumaSize;
  const uint8_t* second = first + chromaSize;
  // YV12 and YVU9 store V before U.
  const bool vFirst = kind != TYuvKind::I420;
  const uint8_t* uPlane = vFirst ? second : first;
  const uint8_t* vPlane = vFirst ? first : second;
  for (int k = 0; k < height; ++k) {
    uint8_t* row = image.GetScanline(ImageRowOfFrameRow(kind, code, positiveHeight, height, k));
    if (!row) continue;
    const int64_t cy = std::min<int64_t>(k / step, ch - 1);
    for (int x = 0; x < width; ++x) {
      const int64_t cx = std::min<int64_t>(x / step, cw - 1);
      const int64_t c = cy * cw + cx;
      PutPixel(row, x, YUVToRGB(luma[int64_t(k) * width + x], uPlane[c], vPlane[c]));
    }
  }
  return true;
}

// The image takes the decoded pixels; a class-library bitmap behind it keeps
// serving as its storage.
void TakeDecoded(TImgBitmap& decoded, TImgBitmap& image) {
  if (image.Location() == imgTBitmap)
    image.Assign(&decoded);
  else
    decoded.MoveStorageTo(image);
}

// Decodes the DIB into the image; 0 when refused (the image untouched).
int DecodeDib(std::span<const uint8_t> dib, std::span<const uint8_t> bits, TImgBitmap& image) {
  TDibLayout layout;
  if (!ReadLayout(dib, layout)) return 0;
  const TDibHeader& h = layout.header;
  // Separately given pixels replace the ones in the block; the header, masks and colour table
  // still come from dib.
  const std::span<const uint8_t> data = bits.empty() ? Tail(dib, layout.dataOffset) : bits;

  // YUV comes first because its codes are no RGB layout and its depth has no say in how the frame
  // is read.
  const TYuvKind yuv = YuvKindOf(h.compression);
  if (yuv != TYuvKind::None) {
    TImgBitmap frame;
    if (!frame.Allocate(layout.width, layout.height, imgBGR24)) return 0;
    const bool positive = h.height > 0;
    const bool planar = yuv == TYuvKind::Yv12 || yuv == TYuvKind::I420 || yuv == TYuvKind::Yvu9;
    const bool ok = planar ? DecodePlanarYuv(yuv, h.compression, positive, layout.width, layout.height, data, frame)
                           : DecodePackedYuv(yuv, h.compression, positive, layout.width, layout.height, data, frame);
    if (!ok) return 0;
    TakeDecoded(frame, image);
    return h.bitCount;
  }

  const int bitCount = h.bitCount;
  // No depth at all (compressed payloads such as JPEG or PNG): nothing to
  // allocate an image for.
  if (bitCount == 0) return 0;
  const bool knownDepth = bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 ||
                          bitCount == 24 || bitCount == 32;
  // The colour table must be whole when the pixels follow it in the block.
  if (bits.empty() && IsRgbLayout(h.compression) &&
      uint64_t(layout.dataOffset) > dib.size())
    return 0;
  // Uncompressed pixels must all be there before the image is allocated: a
  // small block claiming a huge size must not cost a huge allocation.
  const bool uncompressed = h.compression == BI_RGB || (h.compression == BI_BITFIELDS && bitCount != 24);
  if (knownDepth && uncompressed &&
      int64_t(data.size()) < UncompressedDataNeeded(layout.width, layout.height, bitCount))
    return 0;
  TImgBitmap decoded;
  // A depth or compression that no branch below draws still yields an image of the header's size,
  // with the pixels Allocate left in it.
  if (!decoded.Allocate(layout.width, layout.height, bitCount == 1 ? imgBW1 : imgBGR24)) return 0;
  if (knownDepth && IsRgbLayout(h.compression)) {
    TColourTable table;
    ReadColourTable(dib, layout, table);
    const bool runLengths = (h.compression == BI_RLE8 && bitCount == 8) ||
                            (h.compression == BI_RLE4 && bitCount == 4);
    // Run-length data whose depth does not match its compression is not decoded, and the image
    // counts as accepted without drawing.
    const bool noPixels = (h.compression == BI_RLE8 || h.compression == BI_RLE4) && !runLengths;
    bool ok = true;
    if (runLengths)
      ok = DecodeRunLengthImage(layout, data, table, decoded);
    else if (!noPixels)
      ok = DecodeUncompressed(layout, data, table, decoded);
    if (!ok) return 0;
  }
  TakeDecoded(decoded, image);
  return bitCount;
}

}  // namespace

// Reads the 40-byte header field by field as little-endian values, whatever the host's byte order.
// The output is assigned only on success, so the caller's header survives a refusal. The stated
// header size must be at least 40 and fit in the block.
bool ReadDibHeader(std::span<const uint8_t> dib, TDibHeader& header) {
  if (dib.size() < size_t(DibHeaderSize)) return false;
  const uint8_t* p = dib.data();
  TDibHeader h;
  h.size = base::LoadLE32(p);
  h.width = int32_t(base::LoadLE32(p + 4));
  h.height = int32_t(base::LoadLE32(p + 8));
  h.planes = base::LoadLE16(p + 12);
  h.bitCount = base::LoadLE16(p + 14);
  h.compression = base::LoadLE32(p + 16);
  h.imageSize = base::LoadLE32(p + 20);
  h.xPelsPerMeter = int32_t(base::LoadLE32(p + 24));
  h.yPelsPerMeter = int32_t(base::LoadLE32(p + 28));
  h.colorsUsed = base::LoadLE32(p + 32);
  h.colorsImportant = base::LoadLE32(p + 36);
  if (h.size < uint32_t(DibHeaderSize) || h.size > dib.size()) return false;
  header = h;
  return true;
}

// Rounds a row up to a multiple of 4 bytes: 10 pixels of 24 bits are 240 bits, and (240 + 31) / 32
// * 4 = 32. The 64-bit width keeps the product from overflowing.
int64_t DibRowLength(int64_t width, int bits) { return (bits * width + 31) / 32 * 4; }

TDibMaskChannel::TDibMaskChannel(uint32_t mask) {
  if (mask == 0) return;
  // Finds the lowest run of set bits: mask 0x03E0 gives shift 5 and width 5. The early return for
  // mask 0 matters, as this loop would otherwise never end.
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++shift_;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++width_;
  }
  // Shifting a 32-bit value by 32 is undefined, so the full-width mask has its own case.
  max_ = width_ >= 32 ? 0xFFFFFFFFu : (1u << width_) - 1;
  // Scaled values are prepared in advance only up to 16 bits, which limits the table to 65536
  // entries.
  if (width_ <= 16) {
    table_.resize(size_t(max_) + 1);
    for (uint32_t v = 0; v <= max_; ++v) table_[v] = Scale(v);
  }
}

TRGB YUVToRGB(int Y, int U, int V) {
  // Luma counts from 16 and chroma from 128: Y = 16 with neutral chroma gives 0, and Y = 235 gives
  // 1.164 * 219 = 254.9, rounded to 255. Results outside the byte range, such as 278 for Y = 255,
  // are clamped.
  const double y = 1.164 * (Y - 16);
  const double blue = y + 2.018 * (U - 128);
  const double green = y - 0.813 * (V - 128) - 0.391 * (U - 128);
  const double red = y + 1.596 * (V - 128);
  auto channel = [](double v) { return uint8_t(ClampByte(int32_t(RoundHalfEven(v)))); };
  return TRGB{channel(blue), channel(green), channel(red)};
}

bool IsYUVFourCC(uint32_t compression) { return YuvKindOf(compression) != TYuvKind::None; }

// Takes the rectangle from x1, y1 up to but not including x2, y2, where 0 for x2 or y2 stands for
// the image's full width or height. An empty result means that there was nothing to write or the
// conversion failed.
std::vector<uint8_t> BitmapToDIB(TImgBitmap& image, int x1, int y1, int x2, int y2) {
  if (image.IsEmpty()) return {};
  const TImgPixelFormat format = image.PixelFormat();
  if (format != imgBW1 && format != imgPal8 && format != imgGray8 && format != imgBGR24) {
    TImgBitmap copy;
    copy.SetLocation(imgInMemory);
    copy.AssignImage(image);
    copy.SetPixelFormat(imgBGR24);
    // Confirms the conversion took effect before the call below; without this test, an image that
    // kept its format would recurse without end.
    if (copy.IsEmpty() || copy.PixelFormat() != imgBGR24) return {};
    return BitmapToDIB(copy, x1, y1, x2, y2);
  }
  if (x2 == 0) x2 = image.Width();
  if (y2 == 0) y2 = image.Height();
  // The rectangle is cut to the image: rows outside it do not exist.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, image.Width());
  y2 = std::min(y2, image.Height());
  if (x2 <= x1 || y2 <= y1) return {};
  const int w = x2 - x1, h = y2 - y1;
  const int bits = format == imgBW1 ? 1 : format == imgBGR24 ? 24 : 8;
  const int64_t rowLength = DibRowLength(w, bits);
  // Table entries take 4 bytes: two of them for 1 bit and 256 for 8 bits. The header's colour
  // count stays 0, which readers take as the full table.
  const int64_t tableBytes = bits == 1 ? 8 : bits == 8 ? 1024 : 0;
  // Padding and the spare bytes are zero, so nothing stale leaves the process.
  std::vector<uint8_t> block(size_t(DibHeaderSize + tableBytes + rowLength * h + 4), 0);
  uint8_t* p = block.data();
  base::StoreLE32(p, DibHeaderSize);
  base::StoreLE32(p + 4, uint32_t(w));
  base::StoreLE32(p + 8, uint32_t(h));
  base::StoreLE16(p + 12, 1);
  base::StoreLE16(p + 14, uint32_t(bits));
  base::StoreLE32(p + 16, BI_RGB);

  uint8_t* table = p + DibHeaderSize;
  if (bits == 1) {
    // Entry 0 stays black from the zeroed block and entry 1 becomes white, matching how
    // RowPixelRGB shows clear and set bits.
    std::memset(table + 4, 255, 4);
  } else if (format == imgPal8) {
    for (int i = 0; i < 256; ++i) {
      TRGB c;
      image.GetPaletteEntry(i, c);
      table[4 * i] = c.b;
      table[4 * i + 1] = c.g;
      table[4 * i + 2] = c.r;
    }
  } else if (format == imgGray8) {
    // A grey ramp in which index i has the colour i, i, i, so the grey bytes can serve as indices
    // unchanged.
    for (int i = 0; i < 256; ++i) std::memset(table + 4 * i, i, 3);
  }

  uint8_t* rows = table + tableBytes;
  const int64_t sourceRowLength = image.RowLength();
  for (int k = 0; k < h; ++k) {
    // The positive height written above means bottom-up rows, so the rectangle's last row is
    // stored first.
    const uint8_t* src = image.GetScanline(y2 - 1 - k);
    if (!src) continue;
    uint8_t* dst = rows + rowLength * k;
    if (bits == 1)
      CopyBits(dst, src, 0, sourceRowLength, w, x1);
    else if (bits == 8)
      std::memcpy(dst, src + x1, size_t(w));
    else
      std::memcpy(dst, src + int64_t(x1) * 3, size_t(w) * 3);
  }
  return block;
}

int DIBToBitmap(std::span<const uint8_t> dib, TImgBitmap& image, std::span<const uint8_t> bits) {
  return DecodeDib(dib, bits, image);
}

// Decodes into a bitmap of its own and copies the rows to the target. A block with a valid header
// but a depth or compression that cannot be drawn returns its bit count and leaves the target as
// it was; 0 means a refused block or a failed allocation.
int DrawDIB(std::span<const uint8_t> dib, TImgDibbitmap& target, std::span<const uint8_t> bits) {
  TDibHeader header;
  if (!ReadDibHeader(dib, header)) return 0;
  const int bitCount = header.bitCount;
  const bool drawable =
      IsYUVFourCC(header.compression) ||
      (header.compression <= BI_BITFIELDS &&
       (bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 16 || bitCount == 24 ||
        (bitCount == 32 && (header.compression == BI_RGB || header.compression == BI_BITFIELDS))));
  if (!drawable) return bitCount;
  TImgBitmap decoded;
  decoded.SetLocation(imgInMemory);
  if (DecodeDib(dib, bits, decoded) == 0) return 0;
  const int w = decoded.Width(), h = decoded.Height();
  const bool bilevel = decoded.PixelFormat() == imgBW1;
  if (!target.AllocateBits(w, h, bilevel ? 1 : 24)) return 0;
  // Only the bytes that hold pixels are copied, so the two bitmaps may pad their rows differently.
  const size_t bytes = size_t(bilevel ? (w + 7) / 8 : w * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = decoded.GetScanline(y);
    uint8_t* dst = target.GetScanline(y);
    if (src && dst) std::memcpy(dst, src, bytes);
  }
  return bitCount;
}

}  // namespace img

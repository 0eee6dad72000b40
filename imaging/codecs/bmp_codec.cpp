/*
 * Reads and writes Windows and OS/2 bitmaps, and reads them without their file header too. On
 * reading, the headers are gathered into one TBmpInfo, the bit count and compression are checked,
 * the data are tested against the declared size, and then memory is taken and a row reader chosen
 * by bit count. On writing, provisional headers go out first, then palette and rows from the
 * bottom up, and the headers are written again once the sizes are known. Failure is reported
 * through the abort byte of the progress object, not by a return value, so callers must look
 * there.
 */
#include "imaging/codecs/bmp_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"
#include "imaging/processing/color_depth.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/container/dib.h"
#include "imaging/processing/processing.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {

// 19778 is 0x4D42: the file's bytes 0x42 'B' and 0x4D 'M' read as a little-endian 16-bit number.
constexpr uint16_t kBmpType = 19778;  // "BM"
constexpr int kCoreHeaderSize = 12;
// Also the size of the buffer both reader and writer use for a header; of a longer header the
// reader keeps just these first 64 bytes.
constexpr int kOs2HeaderSize = 64;



int DpiFromPelsPerMeter(int32_t pels) {
  // 3780 pixels per metre is 37.8 per centimetre, times 2.54 is 96.012, which rounds to 96 dpi.
  const int dpi = int(RoundHalfEven((long double)pels / 100 * 2.54L));
  return dpi;
}

// The inverse for writing: 96 dpi is 3779.5 pixels per metre, stored as 3780, which reads back as
// 96.
int32_t PelsPerMeterFromDpi(int dpi) { return int32_t(RoundHalfEven((long double)dpi / 2.54L * 100)); }

// Compression values of the info header; BI_JPEG and BI_PNG (4, 5) are
// refused with every other value the reader has no decoder for.
constexpr uint32_t kAlphaBitFields = 6;

// What the rest of the reader needs to know of a header. The height is held without its sign,
// which moves to topDown, and the sizes are 64 bits wide so that products such as width times
// height are not computed in 32 bits.
struct TBmpInfo {
  int64_t width = 0;
  int64_t height = 0;
  bool topDown = false;
  int bits = 0;
  uint32_t compression = 0;
  uint32_t imageSize = 0;
  // The full 256 entries exist whatever paletteCount says, so any index byte from the file can be
  // looked up without a range check.
  std::array<TRGB, 256> palette{};  // padded with black
  int paletteCount = 0;
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  // OS/2 2.x headers (16 and 64 bytes) give compression 3 and 4 other
  // meanings (Huffman 1-D, 24-bit RLE), which the reader does not decode.
  bool os2 = false;
};

bool KnownHeaderSize(uint32_t size) {
  // Both the header reader and the test for a bitmap without a file header use this list, so a
  // size added here changes what each of them accepts.
  switch (size) {
    case 12: case 16: case 40: case 52: case 56: case 64: case 108: case 124: return true;
    default: return false;
  }
}

bool BitFields(const TBmpInfo& info) {
  return !info.os2 && (info.compression == BI_BITFIELDS || info.compression == kAlphaBitFields);
}

// Whether the reader decodes this bit count with this compression.
bool Decodable(const TBmpInfo& info) {
  // BmpRead asks this before it allocates. It also keeps odd bit counts such as 0 or 3 away from
  // the row readers, where ReadPackedIndices divides by the bit count.
  switch (info.bits) {
    case 1: case 2: case 24: case 64: return info.compression == BI_RGB;
    case 4: return info.compression == BI_RGB || info.compression == BI_RLE4;
    case 8: return info.compression == BI_RGB || info.compression == BI_RLE8;
    case 16: case 32: return info.compression == BI_RGB || BitFields(info);
    default: return false;
  }
}

}  // namespace

// --- run-length decoding ------------------------------------------------------------

namespace {

// One walker for both forms: rle4 selects nibble runs and half-byte absolute
// runs. Pixels beyond the row's width but inside its padding are dropped:
// writers code the row's padding pixels too, which must not land on its last
// pixel. A run or a jump that leaves the padded row, or a jump past the last
// row, is damage.
// True when the data close the bitmap (an end-of-bitmap code, or every row
// ended by its end-of-line code); false when they run out before or leave
// the picture.
bool DecodeRle(const uint8_t* data, int64_t length, int32_t width, int32_t height, uint8_t* plane,
               TCodecProgress& progress, bool rle4) {
  // Without a plane the codes are only walked: whether they close the bitmap.
  if (width <= 0 || height <= 0) return true;
  // The row's width in pixels with its padding, since rows fill up to four bytes. A width of 5
  // gives 8 pixels in either form: 8 bytes at 8 bits, or 4 bytes of two pixels each at 4 bits.
  const int64_t padded = DibRowLength(width, rle4 ? 4 : 8) * (rle4 ? 2 : 1);
  int64_t at = 0;
  int64_t x = 0;
  int64_t row = 0;
  progress.RowCounter = 0;
  // Stores one pixel and moves on. The position advances for padding pixels and without a plane
  // too, so a mere walk reaches the same verdict as real decoding. The row needs no check here,
  // because the loop has tested it and no pixel run changes it.
  auto put = [&](uint8_t value) {
    if (x >= padded) return false;
    if (x < width && plane != nullptr) plane[row * width + x] = value;
    ++x;
    return true;
  };
  // Codes come in pairs of bytes, so a single byte left at the end is not read.
  while (at + 1 < length && row < height) {
    const uint8_t count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      // A 4-bit run alternates the two nibbles of its value: count 5 with value 0x37 gives 3, 7,
      // 3, 7, 3.
      for (int i = 0; i < count; ++i)
        if (!put(rle4 ? uint8_t((i & 1) ? value & 15 : value >> 4) : value)) return false;
      continue;
    }
    if (value == 0) {  // end of line
      ++row;
      x = 0;
      ++progress.RowCounter;
      // A stop requested through the progress object returns true, so that it is not taken for
      // damaged data.
      if (!progress.ReportRow()) return true;
      continue;
    }
    if (value == 1) return true;  // end of bitmap
    if (value == 2) {             // delta
      if (at + 1 >= length) return false;
      x += data[at];
      row += data[at + 1];
      at += 2;
      // A jump may land exactly at the start of the row after the last, which closes the bitmap.
      // With 4 rows, moving from row 3 to row 4 is accepted at x = 0 and refused at x = 2.
      if (x > padded || row > height || (row == height && x > 0)) return false;
      continue;
    }
    // An absolute run of 5 pixels takes 5 bytes at 8 bits, and 3 at 4 bits, the last nibble being
    // unused.
    const int64_t dataBytes = rle4 ? (value + 1) / 2 : value;
    for (int i = 0; i < value; ++i) {
      const int64_t byteAt = at + (rle4 ? i / 2 : i);
      if (byteAt >= length) return false;
      if (!put(rle4 ? uint8_t((i & 1) ? data[byteAt] & 15 : data[byteAt] >> 4) : data[byteAt])) return false;
    }
    // Absolute runs are filled up to an even number of bytes, so 3 data bytes advance by 4. If the
    // data end before the filler byte, the position passes the length and the loop stops.
    at += dataBytes + (dataBytes & 1);
  }
  return row >= height;
}

}  // namespace

// The plane takes one byte per pixel, width times height without row padding, with the file's
// first row first. Pixels skipped by a jump or an early end of line are not written, so the caller
// must clear the plane beforehand. Damage sets the abort byte but leaves the pixels decoded so
// far.
void BmpDecodeRle8(const uint8_t* data, int64_t length, int32_t width, int32_t height, uint8_t* plane,
                   TCodecProgress& progress) {
  if (!DecodeRle(data, length, width, height, plane, progress, false)) progress.SetAborted();
}

// The plane has the same layout as for 8 bits: nibbles are unpacked to one index per byte.
void BmpDecodeRle4(const uint8_t* data, int64_t length, int32_t width, int32_t height, uint8_t* plane,
                   TCodecProgress& progress) {
  if (!DecodeRle(data, length, width, height, plane, progress, true)) progress.SetAborted();
}

// --- reading --------------------------------------------------------------------------

namespace {

// Reads the bitmap header and palette; false when the header is refused.
bool ReadBitmapHeader(TStream& stream, TIOParamsVals& params, TBmpInfo& info, bool& complete) {
  // Two kinds of failure are kept apart here. A false result refuses the header outright, while a
  // palette or mask table that ends early is filled with zeros and merely clears `complete`;
  // BmpRead then still decodes the picture and sets the abort byte afterwards.
  const int64_t headerStart = stream.Position();
  uint8_t sizeBytes[4] = {};
  if (stream.Read(sizeBytes, 4) != 4) return false;
  // The size field was only peeked at. Going back lets the header be read whole, so the offsets
  // below count from its first byte.
  stream.SetPosition(headerStart);
  const uint32_t headerSize = base::LoadLE32(sizeBytes);
  // A palette is set further down only if the file has one, so one left from an earlier picture
  // must go first.
  params.FreePalette();

  if (headerSize == kCoreHeaderSize) {
    uint8_t core[kCoreHeaderSize] = {};
    if (stream.Read(core, kCoreHeaderSize) != kCoreHeaderSize) return false;
    params.BmpVersion = 2;
    // The 12-byte header holds unsigned 16-bit sizes and no compression field, so such a file is
    // bottom-up and keeps the default compression value of 0.
    info.width = base::LoadLE16(core + 4);
    info.height = base::LoadLE16(core + 6);
    info.bits = base::LoadLE16(core + 10);
    if (base::LoadLE16(core + 8) != 1) return false;
    params.SetDotsPerInchX(DefaultDpiX);
    params.SetDotsPerInchY(DefaultDpiY);
    if (info.bits <= 8) {
      // At most 256 entries of three bytes, which is exactly the 768-byte buffer.
      info.paletteCount = 1 << info.bits;
      uint8_t entries[768] = {};
      // The read stands on the left of && so that it runs whatever the flag already holds.
      complete = ReadZeroFilled(stream, entries, int64_t(info.paletteCount) * 3) && complete;
      for (int i = 0; i < info.paletteCount; ++i)
        info.palette[size_t(i)] = TRGB{entries[i * 3], entries[i * 3 + 1], entries[i * 3 + 2]};
    }
  } else {
    // Every other size is some other data: a header of an unknown size
    // cannot say where its masks and palette are.
    if (!KnownHeaderSize(headerSize)) return false;
    // The zeros matter for short headers: one of 16 bytes ends before the compression, resolution
    // and colour count, which then read as 0 and take their defaults.
    uint8_t header[kOs2HeaderSize] = {};
    const int64_t kept = std::min<int64_t>(headerSize, kOs2HeaderSize);
    if (stream.Read(header, kept) != kept) return false;
    // A header of 108 or 124 bytes was read just up to byte 64; the palette begins after its real
    // end.
    if (headerSize > kOs2HeaderSize) stream.SetPosition(headerStart + int64_t(headerSize));
    // BmpWrite looks at this value again: 2 gives the 12-byte header and 3 the 64-byte one, while
    // the others get the ordinary header.
    params.BmpVersion = headerSize == 64 ? 3 : headerSize == 40 ? 1 : 0;
    info.os2 = headerSize == 16 || headerSize == 64;
    const int32_t width = base::LoadLEInt32(header + 4);
    const int32_t height = base::LoadLEInt32(header + 8);
    // INT32_MIN is refused because its magnitude, 2147483648, does not fit the 32-bit integers the
    // height is later narrowed to.
    if (width < 0 || height == INT32_MIN) return false;
    if (base::LoadLE16(header + 12) != 1) return false;
    info.width = width;
    info.height = height < 0 ? -int64_t(height) : height;
    info.topDown = height < 0;
    info.bits = base::LoadLE16(header + 14);
    info.compression = base::LoadLE32(header + 16);
    info.imageSize = base::LoadLE32(header + 20);
    // Run-length codes walk the rows from the bottom: a top-down file
    // cannot hold them.
    if (info.topDown && (info.compression == BI_RLE8 || info.compression == BI_RLE4)) return false;
    const int dpiX = DpiFromPelsPerMeter(base::LoadLEInt32(header + 24));
    const int dpiY = DpiFromPelsPerMeter(base::LoadLEInt32(header + 28));
    // A resolution of 0 means the file does not give one, so the default stands in.
    params.SetDotsPerInchX(dpiX == 0 ? DefaultDpiX : dpiX);
    params.SetDotsPerInchY(dpiY == 0 ? DefaultDpiY : dpiY);
    // The masks come right after a 40-byte header, before any palette;
    // longer headers hold them (the alpha mask from 56 bytes on).
    if (BitFields(info)) {
      // A 40-byte header is followed by 12 bytes of masks, or 16 when the compression asks for
      // alpha as well. Reading them here also moves the stream on to the palette.
      const int maskCount = info.compression == kAlphaBitFields ? 4 : 3;
      uint8_t masks[16] = {};
      if (headerSize >= 56) {
        std::memcpy(masks, header + 40, 16);
      } else if (headerSize >= 52) {
        // A 52-byte header has no alpha mask; that entry stays 0, which ReadMasked takes as
        // opaque.
        std::memcpy(masks, header + 40, 12);
      } else {
        complete = ReadZeroFilled(stream, masks, maskCount * 4) && complete;
      }
      for (int i = 0; i < 4; ++i) info.masks[i] = base::LoadLE32(masks + 4 * i);
    }
    uint32_t used = base::LoadLE32(header + 32);
    if (info.bits <= 8) {
      // More colours than the indices can name is no bitmap.
      if (used > (1u << info.bits)) return false;
      // A count of 0 stands for the full palette, 16 entries at 4 bits for instance.
      if (used == 0) used = 1u << info.bits;
    } else if (used > 256) {
      // Direct-colour pixels do not use the palette, so an oversized count is dropped instead of
      // refusing the file. It also keeps the read below within the 1024-byte buffer.
      used = 0;
    }
    info.paletteCount = int(used);
    if (used > 0) {
      uint8_t entries[1024] = {};
      complete = ReadZeroFilled(stream, entries, int64_t(used) * 4) && complete;
      for (uint32_t i = 0; i < used; ++i)
        info.palette[i] = TRGB{entries[i * 4], entries[i * 4 + 1], entries[i * 4 + 2]};
    }
  }
  // The palette and size reach params before the bit count is judged, so a caller gets them for a
  // preview and even for a picture that is then refused.
  if (info.paletteCount > 0) params.SetPalette(info.palette.data(), info.paletteCount);
  params.ImageWidth = int32_t(std::min<int64_t>(info.width, INT32_MAX));
  params.ImageHeight = int32_t(std::min<int64_t>(info.height, INT32_MAX));
  return true;
}

// These values steer ChooseBitCount when the picture is written again. A 64-bit file counts as 8
// bits per sample because Read64 reduces it to that, and 16 bits is reported as 5 per sample
// whatever its masks are.
void SetSamples(TIOParamsVals& params, int bits) {
  switch (bits) {
    case 1: case 2: case 4: case 8: params.BitsPerSample = bits; params.SamplesPerPixel = 1; break;
    case 64: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
    case 16: params.BitsPerSample = 5; params.SamplesPerPixel = 3; break;
    case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    case 32: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
    default: break;
  }
}

// Picture row of file row k.
int PictureRow(const TBmpInfo& info, int64_t k) { return int(info.topDown ? k : info.height - 1 - k); }

void StoreIndexRow(TImgBitmap& bitmap, const TBmpInfo& info, int y, const uint8_t* indices) {
  uint8_t* row = bitmap.GetScanline(y);
  const int width = int(info.width);
  // An 8-bit paletted bitmap keeps the indices themselves; any other target here is 24-bit and
  // gets the palette's colours in blue, green, red order.
  if (bitmap.PixelFormat() == imgPal8) {
    std::memcpy(row, indices, size_t(width));
    return;
  }
  for (int x = 0; x < width; ++x) {
    const TRGB& colour = info.palette[indices[x]];
    row[x * 3] = colour.b;
    row[x * 3 + 1] = colour.g;
    row[x * 3 + 2] = colour.r;
  }
}

// The rows of an uncompressed file, one at a time. Rows the file does not
// hold read as zeros, are kept, and set the abort byte once all are stored:
// the picture is not the file's.
template <typename RowFunction>
void ForEachFileRow(TStream& stream, const TBmpInfo& info, TCodecProgress& progress, RowFunction rowFunction) {
  // The length includes the file's row padding, so reading that many bytes per row leaves the
  // stream at the start of the next one.
  const int64_t rowLength = DibRowLength(info.width, info.bits);
  std::vector<uint8_t> buffer(size_t(rowLength) + 4, 0);
  bool complete = true;
  for (int64_t k = 0; k < info.height; ++k) {
    progress.RowCounter = int32_t(k);
    if (!progress.ReportRow()) return;
    // The read comes before the flag so that rows after a short one are still fetched, or zeroed,
    // and not left holding the previous row.
    complete = ReadZeroFilled(stream, buffer.data(), rowLength) && complete;
    rowFunction(PictureRow(info, k), buffer.data());
  }
  if (!complete) progress.SetAborted();
}

// Whether the data the file holds can make the declared picture: every
// row of an uncompressed one, or run-length codes that close the bitmap. A
// few hundred bytes may declare hundreds of megapixels; such a file is
// refused before any memory is set aside for the picture. The stream's
// position is kept.
bool DataCanFillPicture(TStream& stream, const TBmpInfo& info, int64_t dataLength) {
  const int64_t position = stream.Position();
  const int64_t inFile = std::max<int64_t>(0, stream.Size() - position);
  // Uncompressed data are tested by dividing, which cannot overflow. A 24-bit picture of 10 by 10
  // has rows of 32 bytes, so 320 bytes suffice, while 319 hold just 9 whole rows and are refused.
  // BmpRead has ruled out a width of 0 by then, so the divisor is not 0.
  const bool rle = (info.bits == 8 && info.compression == BI_RLE8) || (info.bits == 4 && info.compression == BI_RLE4);
  // Rows are read from the file whatever its header says of their length.
  if (!rle) return inFile / DibRowLength(info.width, info.bits) >= info.height;
  const int64_t available = std::clamp<int64_t>(dataLength, 0, inFile);
  std::vector<uint8_t> data(size_t(available), 0);
  const bool read = ReadZeroFilled(stream, data.data(), available);
  // ReadRle reads the same bytes again from here.
  stream.SetPosition(position);
  // The trial walk gets its own progress and abort byte, so it cannot disturb the caller's row
  // counter or mark the real reading as aborted.
  uint8_t abort = 0;
  TCodecProgress walk;
  walk.Abort = &abort;
  return read && DecodeRle(data.data(), available, int32_t(info.width), int32_t(info.height), nullptr, walk,
                           info.bits == 4);
}

void ReadRle(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, int64_t dataLength,
             TCodecProgress& progress) {
  const int64_t available = std::max<int64_t>(0, stream.Size() - stream.Position());
  // The length comes from header fields, so it is brought between 0 and what the stream still
  // holds before it sizes a buffer.
  dataLength = std::clamp<int64_t>(dataLength, 0, available);
  std::vector<uint8_t> data(size_t(dataLength), 0);
  ReadZeroFilled(stream, data.data(), dataLength);
  // Starts as index 0, which is what pixels skipped by the codes keep. BmpRead has checked the
  // picture's size before this allocation.
  std::vector<uint8_t> plane(size_t(info.width * info.height), 0);
  if (info.bits == 8)
    BmpDecodeRle8(data.data(), dataLength, int32_t(info.width), int32_t(info.height), plane.data(), progress);
  else
    BmpDecodeRle4(data.data(), dataLength, int32_t(info.width), int32_t(info.height), plane.data(), progress);
  // The plane follows file order, bottom row first; PictureRow turns it over.
  for (int64_t k = 0; k < info.height; ++k)
    StoreIndexRow(bitmap, info, PictureRow(info, k), plane.data() + k * info.width);
}

// Direct-colour rows: pixelOf gives each pixel's red, green, blue and alpha
// as 0..255. Unless noMask, alpha goes to the mask; a mask that comes out
// all 0 (padding bytes, not alpha) or fully opaque is dropped.
template <typename PixelFunction>
void ReadDirect(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, TCodecProgress& progress,
                std::unique_ptr<TImgMask>& mask, bool noMask, bool hasAlpha, PixelFunction pixelOf) {
  // Stays null when no alpha is wanted, none is present or the mask cannot be allocated; the
  // picture is then read without it.
  TImgMask* alpha = nullptr;
  if (!noMask && hasAlpha) {
    if (!mask) mask = std::make_unique<TImgMask>();
    if (mask->Allocate(int(info.width), int(info.height), 8)) {
      // Rows not reached because the reading was stopped stay opaque.
      mask->Fill(255);
      alpha = mask.get();
    }
  }
  const int bytesPerPixel = info.bits / 8;
  bool allZero = true;
  ForEachFileRow(stream, info, progress, [&](int y, const uint8_t* source) {
    uint8_t* row = bitmap.GetScanline(y);
    uint8_t* alphaRow = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
    for (int64_t x = 0; x < info.width; ++x) {
      uint8_t rgba[4];
      pixelOf(source + bytesPerPixel * x, rgba);
      // pixelOf gives red first, while the bitmap stores blue first.
      row[3 * x] = rgba[2];
      row[3 * x + 1] = rgba[1];
      row[3 * x + 2] = rgba[0];
      if (alphaRow != nullptr) alphaRow[x] = rgba[3];
      allZero = allZero && rgba[3] == 0;
    }
  });
  if (alpha != nullptr) {
    alpha->CheckFull();
    // Testing for all zeros has to wait for the last row, because a single pixel with some alpha
    // makes the mask genuine.
    if (allZero || alpha->Full) mask.reset();
  } else if (!noMask) {
    // Clears a mask the caller passed in, so that it is not taken for this picture's. With noMask
    // set, the caller's mask is left as it was.
    mask.reset();
  }
}

// 16 and 32-bit pixels through their masks. Without bit fields 16 bits are
// 5-5-5 and 32 bits blue, green, red and a fourth byte taken as alpha (all 0
// means padding). A zero alpha mask means opaque.
void ReadMasked(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, TCodecProgress& progress,
                std::unique_ptr<TImgMask>& mask, bool noMask) {
  uint32_t masks[4] = {0x7C00, 0x03E0, 0x001F, 0};
  if (info.bits == 32) {
    masks[0] = 0xFF0000;
    masks[1] = 0xFF00;
    masks[2] = 0xFF;
    masks[3] = 0xFF000000;
  }
  // Bit fields whose three colour masks are all 0 would give a black picture, so the default
  // layout stays in force. Otherwise the four are taken together, including an alpha mask of 0.
  if (BitFields(info) && (info.masks[0] | info.masks[1] | info.masks[2]) != 0)
    std::copy(info.masks, info.masks + 4, masks);
  const TDibMaskChannel red(masks[0]), green(masks[1]), blue(masks[2]), alpha(masks[3]);
  const bool wide = info.bits == 32;
  // Both depths share this one conversion; only the width of the load differs. If the alpha mask
  // is absent, no mask is made whatever the conversion below yields for alpha.
  ReadDirect(stream, bitmap, info, progress, mask, noMask, alpha.Present(),
             [&](const uint8_t* p, uint8_t* rgba) {
               const uint32_t pixel = wide ? base::LoadLE32(p) : base::LoadLE16(p);
               rgba[0] = red.Of(pixel);
               rgba[1] = green.Of(pixel);
               rgba[2] = blue.Of(pixel);
               rgba[3] = alpha.Of(pixel);
             });
}

// 64-bit pixels: blue, green, red, alpha as signed 2.13 fixed point (1.0 =
// 8192), clamped to 0..1 and scaled to 8 bits.
uint8_t FixedToByte(uint16_t stored) {
  // Read as signed, so 0xFFFF is -1 and becomes 0. Adding 4096 rounds to the nearest: a stored
  // 4096, one half, gives 128, and 8192 gives 255.
  const int32_t value = std::clamp<int32_t>(int16_t(stored), 0, 8192);
  return uint8_t((value * 255 + 4096) / 8192);
}

void Read64(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, TCodecProgress& progress,
            std::unique_ptr<TImgMask>& mask, bool noMask) {
  // The file holds blue first and the target wants red first, hence the crossed indices.
  ReadDirect(stream, bitmap, info, progress, mask, noMask, true, [](const uint8_t* p, uint8_t* rgba) {
    rgba[2] = FixedToByte(base::LoadLE16(p));
    rgba[1] = FixedToByte(base::LoadLE16(p + 2));
    rgba[0] = FixedToByte(base::LoadLE16(p + 4));
    rgba[3] = FixedToByte(base::LoadLE16(p + 6));
  });
}

// Rows of packed indices of 1, 2 or 4 bits, most significant first, mapped
// through the palette.
void ReadPackedIndices(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, TCodecProgress& progress) {
  const int width = int(info.width);
  const int bits = info.bits;
  const int perByte = 8 / bits;
  const uint8_t low = uint8_t((1 << bits) - 1);
  std::vector<uint8_t> indices(size_t(width), 0);
  ForEachFileRow(stream, info, progress, [&](int y, const uint8_t* source) {
    // The shift brings the wanted pixel to the low end of its byte. With 2 bits, pixel 5 is in
    // byte 1 as its second pixel, so the byte is shifted right by 4 and masked with 3.
    for (int x = 0; x < width; ++x)
      indices[size_t(x)] = uint8_t(source[x / perByte] >> (8 - bits * (x % perByte + 1))) & low;
    StoreIndexRow(bitmap, info, y, indices.data());
  });
}

// Sets the abort byte for a bit count or compression the reader does not
// decode (a picture of zeros is not the file's).
void DecodePixels(TStream& stream, TImgBitmap& bitmap, const TBmpInfo& info, int64_t dataLength,
                  TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask) {
  const int width = int(info.width);
  if (!Decodable(info)) {
    progress.SetAborted();
    return;
  }
  switch (info.bits) {
    case 1:
      // The palette is not plain black and white, so BmpRead chose a colour format and the bits
      // must go through the palette.
      if (bitmap.PixelFormat() != imgBW1) {
        ReadPackedIndices(stream, bitmap, info, progress);
        return;
      }
      ForEachFileRow(stream, info, progress, [&](int y, const uint8_t* source) {
        std::memcpy(bitmap.GetScanline(y), source, size_t(bitmap.RowLength()));
      });
      // In a 1-bit bitmap 0 is black. If the file's entry 0 is white the copied bits mean the
      // opposite and are turned round.
      if (info.palette[0] == TRGB{255, 255, 255}) InvertBits(bitmap);
      return;
    case 2:
      ReadPackedIndices(stream, bitmap, info, progress);
      return;
    case 4:
      if (info.compression == BI_RLE4)
        ReadRle(stream, bitmap, info, dataLength, progress);
      else
        ReadPackedIndices(stream, bitmap, info, progress);
      return;
    case 8:
      if (info.compression == BI_RLE8)
        ReadRle(stream, bitmap, info, dataLength, progress);
      else
        ForEachFileRow(stream, info, progress,
                       [&](int y, const uint8_t* source) { StoreIndexRow(bitmap, info, y, source); });
      return;
    case 16:
    case 32:
      ReadMasked(stream, bitmap, info, progress, mask, noMask);
      return;
    case 24:
      // File and bitmap both store blue, green, red, so a row is copied as it is, without the
      // file's padding bytes.
      ForEachFileRow(stream, info, progress, [&](int y, const uint8_t* source) {
        std::memcpy(bitmap.GetScanline(y), source, size_t(int64_t(width) * 3));
      });
      return;
    case 64:
      Read64(stream, bitmap, info, progress, mask, noMask);
      return;
    default:
      progress.SetAborted();
      return;
  }
}

}  // namespace

void BmpRead(TStream& stream, TImgBitmap& bitmap, int64_t size, TIOParamsVals& params,
             TCodecProgress& progress, bool previewOnly, bool headerless, std::unique_ptr<TImgMask>& mask,
             bool noMask) {
  // Offsets in the file are relative to this point, not to the beginning of the stream, so a
  // bitmap may lie inside a larger stream.
  const int64_t start = stream.Position();
  uint32_t dataOffset = 0;
  if (headerless) {
    if (size < 1) size = stream.Size() - start;
  } else {
    uint8_t fileHeader[14] = {};
    if (stream.Read(fileHeader, 14) != 14 || base::LoadLE16(fileHeader) != kBmpType) {
      progress.SetAborted();
      return;
    }
    const uint32_t fileSize = base::LoadLE32(fileHeader + 2);
    // A size given by the caller wins over the one in the file.
    if (fileSize != 0 && size < 1) size = fileSize;
    dataOffset = base::LoadLE32(fileHeader + 10);
  }
  TBmpInfo info;
  bool headerComplete = true;
  if (!ReadBitmapHeader(stream, params, info, headerComplete)) {
    progress.SetAborted();
    return;
  }
  params.BmpCompression = info.compression == BI_RLE8 || info.compression == BI_RLE4;
  // An offset of 0, as without a file header, means that the pixels follow the palette directly.
  if (dataOffset != 0) stream.SetPosition(start + int64_t(dataOffset));
  // What remains of the size after the headers: a size of 154 with the data at 54 leaves 100
  // bytes. With no size known, the header's own data length is used. It bounds run-length data;
  // uncompressed rows are read regardless of it.
  const int64_t dataLength = size > 0 ? size - (stream.Position() - start) : int64_t(info.imageSize);

  SetSamples(params, info.bits);
  // Checked before the preview returns, so a preview of a picture that cannot be decoded is
  // reported as failed as well.
  if (!Decodable(info)) {
    progress.SetAborted();
    return;
  }
  // An empty picture yields its header values without being an error. This also keeps zero sizes
  // out of the divisions below.
  if (info.width == 0 || info.height == 0) previewOnly = true;
  if (previewOnly) return;

  TImgPixelFormat format = imgBGR24;
  // Plain black and white is kept at 1 bit even when native formats were not asked for; other
  // palettes need KeepNativeFormat to stay paletted.
  if (info.bits == 1 && BmpPaletteIsBlackAndWhite(info.palette.data())) format = imgBW1;
  else if (info.bits <= 8 && params.KeepNativeFormat) format = imgPal8;
  // The order counts: the size limit comes first, then the test against the data, and memory for
  // the picture is taken last.
  if (!ImageSizeAllowed(info.width, info.height, format) || !DataCanFillPicture(stream, info, dataLength) ||
      !bitmap.Allocate(int(info.width), int(info.height), format)) {
    progress.SetAborted();
    return;
  }
  if (format == imgPal8)
    for (int i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, info.palette[size_t(i)]);
  progress.PerRowFactor = 100.0 / double(info.height);
  DecodePixels(stream, bitmap, info, dataLength, progress, mask, noMask);
  // A palette or mask cut short made up the colours.
  if (!headerComplete) progress.SetAborted();
}

// --- run-length coding ------------------------------------------------------------------

namespace {

// Codes one row of indices, one index per byte in both forms. Literal pixels are gathered until a
// pair of equal neighbours starts a run. The output needs at most two bytes per pixel and two for
// the end of line. At 8 bits the row 5 5 5 1 2 3 becomes 3 5, then 0 3 1 2 3 with a filler 0, then
// 0 0.
class TRleRowCoder {
 public:
  TRleRowCoder(uint8_t* out, bool rle4) : out_(out), rle4_(rle4) {}

  int Code(const uint8_t* row, int32_t count) {
    int32_t pending = 0;  // first literal pixel not yet written
    int32_t i = 0;
    while (i < count) {
      // A literal block stores its length in one byte, so it is written out at 255.
      if (i - pending >= 255) {
        Flush(row + pending, i - pending);
        pending = i;
      }
      if (i + 1 < count && row[i] == row[i + 1]) {
        Flush(row + pending, i - pending);
        // j ends one past the run, which also stops at 255: 300 equal pixels give runs of 255 and
        // 45.
        int32_t j = i + 1;
        while (j < count && row[j] == row[i] && j - i < 255) ++j;
        Put(uint8_t(j - i));
        // At 4 bits the index goes into both nibbles, since a run alternates between them: index 7
        // is written as 0x77.
        Put(rle4_ ? uint8_t((row[i] & 15) << 4 | (row[i] & 15)) : row[i]);
        i = j;
        pending = i;
      } else {
        ++i;
      }
    }
    Flush(row + pending, count - pending);
    // Two zeros are the end-of-line code. The end of the bitmap is left to WriteIndexed, which
    // knows when the last row is done.
    Put(0);
    Put(0);
    return at_;
  }

 private:
  void Put(uint8_t value) { out_[at_++] = value; }

  void Flush(const uint8_t* pixels, int32_t n) {
    while (n > 0) {
      const int piece = std::min<int32_t>(n, 255);
      FlushPiece(pixels, piece);
      pixels += piece;
      n -= piece;
    }
  }

  void FlushPiece(const uint8_t* p, int n) {
    // One or two literals cannot be an absolute block: after a 0 byte, counts 1 and 2 mean end of
    // bitmap and jump. They are written as short runs instead.
    if (n == 1) {
      Put(1);
      Put(rle4_ ? uint8_t(p[0] << 4) : p[0]);
      return;
    }
    if (n == 2) {
      if (rle4_) {
        // A run of two alternates its nibbles, so indices 3 and 7 fit one code, 2 followed by
        // 0x37.
        Put(2);
        Put(uint8_t((p[0] & 15) << 4 | (p[1] & 15)));
      } else {
        Put(1);
        Put(p[0]);
        Put(1);
        Put(p[1]);
      }
      return;
    }
    Put(0);
    Put(uint8_t(n));
    int dataBytes = 0;
    if (rle4_) {
      for (int k = 0; k < n; k += 2) {
        Put(uint8_t((p[k] & 15) << 4 | (k + 1 < n ? p[k + 1] & 15 : 0)));
        ++dataBytes;
      }
    } else {
      for (int k = 0; k < n; ++k) Put(p[k]);
      dataBytes = n;
    }
    // DecodeRle skips a filler byte after an odd number of data bytes, so it has to be written
    // even at the end of a row.
    if (dataBytes & 1) Put(0);
  }

  uint8_t* out_;
  bool rle4_;
  int at_ = 0;
};

}  // namespace

// Returns the bytes written, end-of-line code included. The output buffer must have room for 2 *
// count + 2 bytes, as no limit is passed.
int BmpEncodeRle8Row(const uint8_t* row, int32_t count, uint8_t* out) {
  return TRleRowCoder(out, false).Code(row, count);
}

int BmpEncodeRle4Row(const uint8_t* row, int32_t count, uint8_t* out) {
  return TRleRowCoder(out, true).Code(row, count);
}

bool BmpPaletteIsBlackAndWhite(const TRGB* palette) {
  // Reads two entries, so the palette must hold at least that many. Either order is accepted;
  // DecodePixels inverts the bits when white comes first.
  const TRGB black{0, 0, 0}, white{255, 255, 255};
  return (palette[0] == black && palette[1] == white) || (palette[0] == white && palette[1] == black);
}

std::vector<uint8_t> BmpWritePaletteQuads(const TRGB* palette, int count) {
  // The fourth byte of each entry stays 0. A negative count gives an empty result.
  std::vector<uint8_t> quads(size_t(std::max(count, 0)) * 4, 0);
  for (int i = 0; i < count; ++i) {
    quads[size_t(i) * 4] = palette[i].b;
    quads[size_t(i) * 4 + 1] = palette[i].g;
    quads[size_t(i) * 4 + 2] = palette[i].r;
  }
  return quads;
}

// --- writing ------------------------------------------------------------------------------

namespace {


int ChooseBitCount(TImgBitmap& bitmap, const TIOParamsVals& params) {
  // The order decides: 1 and 4 bits win over the sample count, any other single-sample picture
  // becomes 8 bits, and the rest depends on alpha. A 16-bit file read with 3 samples is thus
  // written at 24 bits, or 32 with an alpha channel.
  if (params.BitsPerSample == 1 || params.BitsPerSample == 4) return params.BitsPerSample;
  if (params.SamplesPerPixel == 1) return 8;
  return bitmap.HasAlphaChannel() ? 32 : 24;
}

// A 24-bit copy of an image of any other format (alpha channel kept).
std::unique_ptr<TImgBitmap> Copy24(TImgBitmap& bitmap) {
  auto copy = std::make_unique<TImgBitmap>();
  copy->Assign(&bitmap);
  copy->SetPixelFormat(imgBGR24);
  return copy;
}

void WritePalette(TProgressWriter& out, const TRGB* palette, int count, bool core) {
  // BmpWrite works out where the pixels start from these entry sizes, three bytes with the 12-byte
  // header and four otherwise, so both places must change together.
  if (!core) {
    const std::vector<uint8_t> quads = BmpWritePaletteQuads(palette, count);
    out.Write(quads.data(), int64_t(quads.size()));
    return;
  }
  std::vector<uint8_t> triples(size_t(count) * 3);
  for (int i = 0; i < count; ++i) {
    triples[size_t(i) * 3] = palette[i].b;
    triples[size_t(i) * 3 + 1] = palette[i].g;
    triples[size_t(i) * 3 + 2] = palette[i].r;
  }
  out.Write(triples.data(), int64_t(triples.size()));
}

void WriteIndexed(TProgressWriter& out, TImgBitmap& bitmap, TIOParamsVals& params, int bits, bool core, bool rle) {
  std::unique_ptr<TImgBitmap> copy;
  TImgBitmap* image = &bitmap;
  // The loop below understands 24-bit and 8-bit paletted rows; anything else is converted in a
  // copy, leaving the caller's bitmap unchanged.
  if (bitmap.PixelFormat() != imgBGR24 && bitmap.PixelFormat() != imgPal8) {
    copy = Copy24(bitmap);
    image = copy.get();
  }
  const int colours = 1 << bits;
  std::array<TRGB, 256> palette{};
  TImgQuantizer quantizer(*image, palette.data(), colours);
  params.SetPalette(palette.data(), colours);
  WritePalette(out, palette.data(), colours, core);

  const int width = image->Width(), height = image->Height();
  const bool paletted = image->PixelFormat() == imgPal8;
  const TRGB* imagePalette = image->Palette();
  std::vector<uint8_t> indices(size_t(width), 0);
  const int64_t rowLength = DibRowLength(width, bits);
  std::vector<uint8_t> packed(size_t(rowLength), 0);
  // More than the coder's worst case of 2 * width + 2 bytes.
  std::vector<uint8_t> coded(size_t(width) * 10 + 4, 0);
  for (int y = height - 1; y >= 0; --y) {
    if (!out.NextRow(height - 1 - y)) return;
    const uint8_t* row = image->GetScanline(y);
    for (int x = 0; x < width; ++x) {
      // An index that fits the target depth is kept. A larger one, say 200 when writing 4 bits, is
      // looked up by its colour in the reduced palette.
      if (paletted)
        indices[size_t(x)] = row[x] < colours ? row[x] : uint8_t(quantizer.MapToIndex(imagePalette[row[x]]));
      else
        indices[size_t(x)] = uint8_t(quantizer.MapToIndex(TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]}));
    }
    if (rle) {
      const int length = bits == 4 ? BmpEncodeRle4Row(indices.data(), width, coded.data())
                                   : BmpEncodeRle8Row(indices.data(), width, coded.data());
      if (!out.Write(coded.data(), length)) return;
      continue;
    }
    if (bits == 8) {
      std::copy(indices.begin(), indices.end(), packed.begin());
    } else {
      // The nibbles are combined with OR, so the previous row must be cleared first.
      std::fill(packed.begin(), packed.end(), 0);
      for (int x = 0; x < width; ++x) packed[size_t(x / 2)] |= uint8_t((x & 1) ? indices[size_t(x)] : indices[size_t(x)] << 4);
    }
    if (!out.Write(packed.data(), rowLength)) return;
  }
  if (rle) {
    const uint8_t endOfBitmap[2] = {0, 1};
    out.Write(endOfBitmap, 2);
  }
}

void WriteBilevel(TProgressWriter& out, TImgBitmap& bitmap, TIOParamsVals& params, bool core) {
  std::unique_ptr<TImgBitmap> copy;
  TImgBitmap* image = &bitmap;
  // Used as it stands for a bitmap that is already 1 bit deep, where 0 is black.
  TRGB palette[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (bitmap.PixelFormat() != imgBW1) {
    TRGB dark, light;
    // A two-colour reduction is tried first and its colours become the palette, dark for 0.
    // Without one, a copy loses its alpha and is converted to plain black and white.
    copy = ReduceToBilevel(bitmap, dark, light);
    if (copy) {
      palette[0] = dark;
      palette[1] = light;
    } else {
      copy = std::make_unique<TImgBitmap>();
      copy->Assign(&bitmap);
      copy->RemoveAlphaChannel();
      copy->SetPixelFormat(imgBW1);
    }
    image = copy.get();
  }
  params.SetPalette(palette, 2);
  WritePalette(out, palette, 2, core);
  const int height = image->Height();
  const int64_t rowLength = DibRowLength(image->Width(), 1);
  for (int y = height - 1; y >= 0; --y) {
    if (!out.NextRow(height - 1 - y)) return;
    // Rows go out straight from the bitmap, so its 1-bit scanlines must hold the padded
    // DibRowLength bytes.
    if (!out.Write(image->GetScanline(y), rowLength)) return;
  }
}

void WriteDirect(TProgressWriter& out, TImgBitmap& bitmap, int bits) {
  std::unique_ptr<TImgBitmap> copy;
  TImgBitmap* image = &bitmap;
  if (bitmap.PixelFormat() != imgBGR24) {
    copy = Copy24(bitmap);
    image = copy.get();
  }
  const int width = image->Width(), height = image->Height();
  const int64_t rowLength = DibRowLength(width, bits);
  std::vector<uint8_t> row(size_t(rowLength), 0);
  // Copy24 keeps the alpha channel, so this also works on the converted copy. Without one,
  // PackDibDirectRow gets a null alpha row.
  TImgBitmap* alpha = bits == 32 ? image->GetAlphaChannel() : nullptr;
  for (int y = height - 1; y >= 0; --y) {
    if (!out.NextRow(height - 1 - y)) return;
    const uint8_t* alphaRow = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
    PackDibDirectRow(image->GetScanline(y), alphaRow, width, bits, row.data());
    if (!out.Write(row.data(), rowLength)) return;
  }
}

}  // namespace

void BmpWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  if (bitmap.IsEmpty()) {
    progress.SetAborted();
    return;
  }
  TProgressWriter out(stream, progress);
  const int bits = ChooseBitCount(bitmap, params);
  const bool core = params.BmpVersion == 2;
  const int width = bitmap.Width(), height = bitmap.Height();
  // The 12-byte header stores sizes in 16 bits; larger ones would be cut off.
  if (core && (width > 65535 || height > 65535)) {
    progress.SetAborted();
    return;
  }
  // The 12-byte header has no field to name a compression, so its rows stay uncompressed.
  const bool rle = !core && params.BmpCompression && (bits == 4 || bits == 8);
  const int64_t start = stream.Position();
  // Holds the place of the file header; its sizes and data offset are filled in after the rows.
  // The stream must therefore allow moving back.
  uint8_t fileHeader[14] = {'B', 'M'};
  out.Write(fileHeader, 14);

  const int64_t headerStart = stream.Position();
  uint8_t header[kOs2HeaderSize] = {};
  int headerSize = kCoreHeaderSize;
  if (core) {
    base::StoreLE32(header, kCoreHeaderSize);
    base::StoreLE16(header + 4, uint16_t(width));
    base::StoreLE16(header + 6, uint16_t(height));
    base::StoreLE16(header + 8, 1);
  } else {
    headerSize = params.BmpVersion == 3 ? kOs2HeaderSize : DibHeaderSize;
    base::StoreLE32(header, headerSize);
    base::StoreLE32(header + 4, width);
    // A positive height declares rows from the bottom up, the order the row writers use.
    base::StoreLE32(header + 8, height);
    base::StoreLE16(header + 12, 1);
    base::StoreLE32(header + 16, rle ? (bits == 4 ? int32_t(BI_RLE4) : int32_t(BI_RLE8)) : int32_t(BI_RGB));
    base::StoreLE32(header + 24, PelsPerMeterFromDpi(params.DotsPerInchX));
    base::StoreLE32(header + 28, PelsPerMeterFromDpi(params.DotsPerInchY));
    base::StoreLE32(header + 32, bits <= 8 ? 1 << bits : 0);
    base::StoreLE32(header + 36, bits == 32 ? 1 : 1 << std::min(bits, 24));
  }
  out.Write(header, headerSize);
  progress.PerRowFactor = 100.0 / double(height);

  int64_t dataStart = 0;
  auto markData = [&] { dataStart = stream.Position(); };
  if (bits == 4 || bits == 8) {
    // The palette comes before the data; WriteIndexed writes both, so the
    // start of the data is found from the palette's size.
    const int64_t paletteBytes = int64_t(1 << bits) * (core ? 3 : 4);
    dataStart = stream.Position() + paletteBytes;
    WriteIndexed(out, bitmap, params, bits, core, rle);
  } else if (bits == 1) {
    // Two palette entries of three or four bytes. With the 12-byte header the data then start at
    // 14 + 12 + 6 = 32.
    dataStart = stream.Position() + (core ? 6 : 8);
    WriteBilevel(out, bitmap, params, core);
  } else {
    markData();
    WriteDirect(out, bitmap, bits);
  }
  // After an abort the headers stay provisional, without bit count, sizes or data offset, so what
  // was written is not a usable file.
  if (progress.Aborted()) return;

  const int64_t end = stream.Position();
  base::StoreLE32(fileHeader + 2, int32_t(uint32_t(std::min<int64_t>(end - start, UINT32_MAX))));
  base::StoreLE32(fileHeader + 10, int32_t(dataStart - start));
  if (core) {
    base::StoreLE16(header + 10, uint16_t(bits));
  } else {
    base::StoreLE16(header + 14, uint16_t(bits));
    base::StoreLE32(header + 20, int32_t(uint32_t(std::min<int64_t>(end - dataStart, UINT32_MAX))));
  }
  stream.SetPosition(start);
  out.Write(fileHeader, 14);
  stream.SetPosition(headerStart);
  out.Write(header, headerSize);
  // Leaves the stream behind the bitmap, so that whatever the caller writes next does not
  // overwrite it.
  stream.SetPosition(end);
}

namespace {

// Peeks at four bytes and goes back. A file that starts with "BM" cannot match: its first two
// bytes alone make the number at least 19778, far above the known header sizes.
bool StartsWithBitmapHeader(TStream& stream) {
  const int64_t position = stream.Position();
  uint8_t size[4] = {};
  const bool read = stream.Read(size, 4) == 4;
  stream.SetPosition(position);
  return read && KnownHeaderSize(base::LoadLE32(size));
}

}  // namespace

TFormatCodec BmpCodec() {
  TFormatProcs procs;
  // A limit of 0 leaves the length to be found by BmpRead. The header peek restores the position,
  // so BmpRead starts at the same byte whichever way the test goes.
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    // A bitmap without its file header (a clipboard .dib) starts with the
    // size of its bitmap header.
    BmpRead(stream, image, args.DataLimit > 0 ? args.DataLimit : 0, params, progress, args.PreviewOnly,
            StartsWithBitmapHeader(stream), args.Mask, false);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { BmpWrite(stream, image, params, progress); };
  // Bitmaps without a file header do not pass this test, and so are not counted either; Read still
  // accepts them when called directly.
  procs.Test = [](TStream& stream) { return StreamStartsWith(stream, "BM"); };
  procs.Count = OneImageWhen(procs.Test);
  return {ioBMP, procs};
}

}  // namespace img

/*
 * Reads and writes PCX images, and DCX containers that hold PCX pages behind an offset table.
 * Reading goes from ParseHeader and LayoutOf through FillParams to DecodeRows, where
 * TPcxLineDecoder unpacks plane lines and StoreRow makes pixels of them. Writing chooses a depth,
 * converts or quantizes the bitmap and hands each plane line to TPcxLineWriter. The DCX functions
 * find or place a page and leave its content to PcxRead and PcxWrite. Unusable data and failed
 * writes are reported through progress.SetAborted.
 */
#include "imaging/codecs/pcx_codec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/byte_order.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/processing/color_depth.h"
#include "imaging/io/format_registry.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {

using base::LoadLE16;
using base::StoreLE16;

constexpr int kHeaderSize = 128;
constexpr int kPaletteBytes = 768;
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker = 12;

struct PcxHeader {
  uint8_t manufacturer = 0;
  uint8_t version = 0;
  uint8_t encoding = 0;
  uint8_t bits = 0;
  int64_t width = 0;
  int64_t height = 0;
  int dpiX = 0;
  int dpiY = 0;
  TRGB palette16[16];
  uint8_t planes = 0;
  // Length of one plane's line, which may be more than the width needs. A pixel row takes planes *
  // bytesPerLine bytes once unpacked.
  int bytesPerLine = 0;
};

PcxHeader ParseHeader(const uint8_t* b) {
  PcxHeader h;
  h.manufacturer = b[0];
  h.version = b[1];
  h.encoding = b[2];
  h.bits = b[3];
  // The window's edges are inclusive, so 0 and 639 give 640. Reversed edges give zero or a
  // negative size in 64 bits, which PcxRead refuses.
  h.width = int64_t(LoadLE16(b + 8)) - LoadLE16(b + 4) + 1;
  h.height = int64_t(LoadLE16(b + 10)) - LoadLE16(b + 6) + 1;
  h.dpiX = LoadLE16(b + 12);
  h.dpiY = LoadLE16(b + 14);
  // The file stores red, green, blue. The entries are filled blue first, so that StoreRow can copy
  // their three bytes straight into a BGR row.
  for (int i = 0; i < 16; ++i) h.palette16[i] = TRGB{b[16 + 3 * i + 2], b[16 + 3 * i + 1], b[16 + 3 * i]};
  h.planes = b[65];
  h.bytesPerLine = LoadLE16(b + 66);
  return h;
}

// The plane layouts the decoder knows.
enum class Layout { unknown, bilevel, indexed, palette256, rgb24, planes16 };

// Decides by planes and bits alone. A pair not listed, such as 4 planes of 8 bits, gives unknown,
// and PcxRead refuses it before any row is decoded.
Layout LayoutOf(const PcxHeader& h) {
  if (h.planes == 1 && h.bits == 1) return Layout::bilevel;
  if (h.planes == 1 && (h.bits == 2 || h.bits == 4)) return Layout::indexed;
  if (h.planes == 1 && h.bits == 8) return Layout::palette256;
  if (h.planes == 3 && h.bits == 8) return Layout::rgb24;
  // 2 to 4 bit planes index the 16-entry header palette.
  if (h.planes >= 2 && h.planes <= 4 && h.bits == 1) return Layout::planes16;
  return Layout::unknown;
}

// Makes one bitmap row from `lines`, which holds the plane lines one behind the other, each
// bytesPerLine long. It checks no bounds itself: PcxRead must have made sure that bytesPerLine
// covers the width.
void StoreRow(Layout layout, const PcxHeader& h, const uint8_t* lines, const TRGB* palette256,
              uint8_t* row) {
  const int64_t width = h.width;
  const int64_t bpl = h.bytesPerLine;
  switch (layout) {
    case Layout::bilevel:
      // The bits are copied without applying the header palette; its first two entries reach the
      // caller only through FillParams.
      std::memcpy(row, lines, size_t((width + 7) / 8));
      break;
    case Layout::indexed: {
      const int bits = h.bits;
      const int perByte = 8 / bits;
      const int mask = (1 << bits) - 1;
      for (int64_t x = 0; x < width; ++x) {
        // The leftmost pixel sits in the highest bits. At 2 bits, x = 5 lies in byte 1 with a
        // shift of 8 - 2 * (1 + 1) = 4.
        const int shift = 8 - bits * int(x % perByte + 1);
        const TRGB& c = h.palette16[(lines[x / perByte] >> shift) & mask];
        std::memcpy(row + 3 * x, &c, 3);
      }
      break;
    }
    case Layout::palette256:
      for (int64_t x = 0; x < width; ++x) std::memcpy(row + 3 * x, &palette256[lines[x]], 3);
      break;
    case Layout::rgb24:
      for (int64_t x = 0; x < width; ++x) {
        // The plane lines come in the order red, green, blue, while the bitmap row wants blue
        // first.
        row[3 * x + 2] = lines[x];
        row[3 * x + 1] = lines[bpl + x];
        row[3 * x] = lines[2 * bpl + x];
      }
      break;
    case Layout::planes16:
      for (int64_t x = 0; x < width; ++x) {
        int index = 0;
        // Plane k supplies bit k of the index: bits 1, 0, 1, 1 in planes 0 to 3 give 1 + 4 + 8 =
        // 13.
        for (int k = 0; k < h.planes; ++k) index |= RowBit(lines + k * bpl, x) << k;
        std::memcpy(row + 3 * x, &h.palette16[index], 3);
      }
      break;
    case Layout::unknown:
      break;
  }
}

void FillParams(const PcxHeader& h, Layout layout, const TRGB* palette256, TIOParamsVals& params) {
  params.BitsPerSample = h.bits;
  params.SamplesPerPixel = h.planes;
  params.ImageWidth = int32_t(h.width);
  params.ImageHeight = int32_t(h.height);
  params.PcxVersion = h.version;
  // A zero in either direction replaces both values, so 300 by 0 becomes the default pair.
  if (h.dpiX == 0 || h.dpiY == 0) {
    params.SetDotsPerInchX(DefaultDpiX);
    params.SetDotsPerInchY(DefaultDpiY);
  } else {
    params.SetDotsPerInchX(h.dpiX);
    params.SetDotsPerInchY(h.dpiY);
  }
  switch (layout) {
    case Layout::palette256:
      params.SetPalette(palette256, 256);
      break;
    case Layout::planes16:
      params.SetPalette(h.palette16, 1 << h.planes);
      // Bit planes are reported as one sample of several bits, replacing the values set above: 4
      // planes of 1 bit become 4 bits per sample, 1 sample and 16 palette entries.
      params.BitsPerSample = h.planes;
      params.SamplesPerPixel = 1;
      break;
    case Layout::bilevel:
    case Layout::indexed:
      params.SetPalette(h.palette16, 1 << h.bits);
      break;
    default:
      params.FreePalette();
      break;
  }
}

bool ReadExactly(TStream& stream, void* buffer, int64_t length) { return stream.Read(buffer, length) == length; }

// Unpacks and stores the rows from the top down. Data that end early do not stop it: the missing
// bytes become zeros, and the abort is set only after the last row.
void DecodeRows(TStream& stream, TImgBitmap& bitmap, const PcxHeader& h, Layout layout,
                const TRGB* palette256, int64_t dataLength, TCodecProgress& progress) {
  std::vector<uint8_t> data(size_t(std::max<int64_t>(dataLength, 0)));
  const int64_t got = stream.Read(data.data(), dataLength);
  // The decoder gets the number of bytes really read, not dataLength, so a short read shows up as
  // lines it cannot fill.
  TPcxLineDecoder decoder(data.data(), got, h.encoding == 1, h.bytesPerLine);
  std::vector<uint8_t> lines(size_t(h.planes) * size_t(h.bytesPerLine));
  progress.PerRowFactor = 100.0 / double(h.height);
  bool complete = true;
  for (int y = 0; y < int(h.height); ++y) {
    progress.RowCounter = y;
    if (!progress.ReportRow()) return;
    // The decoder call stands before `&& complete` so that it runs even after a failed line. The
    // other way round, later lines would be skipped and `lines` would keep the bytes of an earlier
    // row.
    for (int p = 0; p < h.planes; ++p)
      complete = decoder.PcxDecodeLine(lines.data() + size_t(p) * size_t(h.bytesPerLine)) && complete;
    // A run may pass from one plane line to the next inside a row. One still open after the last
    // plane marks the image as incomplete, but decoding goes on.
    if (decoder.RunOpen()) complete = false;
    uint8_t* row = bitmap.GetScanline(y);
    if (row == nullptr) break;
    StoreRow(layout, h, lines.data(), palette256, row);
  }
  // The rows that could be decoded stay; the image is not the file's.
  if (!complete) progress.SetAborted();
}

}  // namespace

// --- line coding -----------------------------------------------------------------

bool TPcxLineDecoder::PcxDecodeLine(uint8_t* line) {
  // Fills all bytesPerLine_ bytes of the line, with zeros once the data run out, and returns
  // whether the data sufficed. The position and an unfinished run carry over to the next call, so
  // lines must be decoded in file order.
  int filled = 0;
  if (!runLength_) {
    const int64_t take = std::min<int64_t>(bytesPerLine_, length_ - position_);
    if (take > 0) std::memcpy(line, data_ + position_, size_t(take));
    position_ += std::max<int64_t>(take, 0);
    filled = int(std::max<int64_t>(take, 0));
  } else {
    while (filled < bytesPerLine_) {
      // What is left of a run is used up before a new code is read. With lines of 4 bytes, a run
      // of 6 gives 4 bytes to this line and 2 to the next.
      if (pendingCount_ > 0) {
        const int take = std::min(pendingCount_, bytesPerLine_ - filled);
        std::memset(line + filled, pendingValue_, size_t(take));
        filled += take;
        pendingCount_ -= take;
        continue;
      }
      if (position_ >= length_) break;
      const uint8_t code = data_[position_++];
      // Bytes below 0xC0 stand for themselves. Others carry a count in their low six bits: 0xC5
      // 0x20 gives 0x20 five times, and 0xC0 with its value byte gives nothing.
      if (code < 0xC0) {
        line[filled++] = code;
        continue;
      }
      // A run code without its value byte is dropped, and the rest of the line is zeroed below.
      if (position_ >= length_) break;
      pendingCount_ = code & 0x3F;
      pendingValue_ = data_[position_++];
    }
  }
  if (filled < bytesPerLine_) std::memset(line + filled, 0, size_t(bytesPerLine_ - filled));
  return filled == bytesPerLine_;
}

// Codes `count` bytes taken every `stride` bytes from source + offset, and returns the coded
// length. The destination must hold 2 * count + 1 bytes: two for each byte when no runs form, plus
// the padding. Runs stop at 63, the most that six bits can count.
int PcxEncodeLine(uint8_t* destination, const uint8_t* source, int count, int stride, int offset) {
  int out = 0;
  auto at = [&](int i) { return source[int64_t(offset) + int64_t(i) * stride]; };
  for (int i = 0; i < count;) {
    const uint8_t value = at(i);
    int run = 1;
    while (i + run < count && run < 63 && at(i + run) == value) ++run;
    // A lone byte of 0xC0 or more also needs a count, or the decoder would take it for a run code:
    // 0xC8 is written as 0xC1 0xC8.
    if (run > 1 || value >= 0xC0) destination[out++] = uint8_t(0xC0 | run);
    destination[out++] = value;
    i += run;
  }
  // An odd line gets a zero so that it decodes to the even length the header states: 5 source
  // bytes unpack to 6.
  if (count % 2 != 0) destination[out++] = 0;
  return out;
}

// --- reading -----------------------------------------------------------------------

bool PcxHeaderTest(TStream& stream) {
  // The position is restored, so a read can follow from the same place. Layout and dimensions are
  // not looked at, so a header that passes here may still be refused by PcxRead.
  const int64_t start = stream.Position();
  uint8_t b[kHeaderSize];
  const bool read = ReadExactly(stream, b, kHeaderSize);
  stream.SetPosition(start);
  return read && b[0] == kManufacturer && b[1] <= 5 && b[2] <= 1 &&
         (b[3] == 1 || b[3] == 2 || b[3] == 4 || b[3] == 8);
}

// `size` counts from the stream's position and includes the header. With previewOnly the
// parameters are filled and the bitmap is left alone.
void PcxRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, int64_t size,
             TCodecProgress& progress, bool previewOnly) {
  const int64_t start = stream.Position();
  uint8_t b[kHeaderSize];
  if (size < kHeaderSize || !ReadExactly(stream, b, kHeaderSize)) {
    progress.SetAborted();
    return;
  }
  const PcxHeader h = ParseHeader(b);
  const Layout layout = LayoutOf(h);
  // The last condition is what StoreRow relies on: 10 pixels of 4 bits need 40 bits, so
  // bytesPerLine must be at least 5.
  if (h.manufacturer != kManufacturer || h.bits > 8 || h.encoding > 1 || layout == Layout::unknown ||
      h.width <= 0 || h.height <= 0 || int64_t(h.bytesPerLine) * 8 < h.width * h.bits) {
    progress.SetAborted();
    return;
  }
  try {
    bool damagedPalette = false;
    TRGB palette256[256];
    if (layout == Layout::palette256) {
      // The palette ends the data; data too short to hold it after the header
      // have none.
      uint8_t raw[kPaletteBytes];
      if (size < kHeaderSize + kPaletteBytes + 1) {
        progress.SetAborted();
        return;
      }
      // The palette is found from the end of `size`, not of the stream, so that a page inside a
      // DCX container gets its own. The marker and 768 bytes make the last 769.
      stream.SetPosition(start + size - kPaletteBytes - 1);
      uint8_t marker = 0;
      if (!ReadExactly(stream, &marker, 1) || !ReadExactly(stream, raw, kPaletteBytes)) {
        progress.SetAborted();
        return;
      }
      // Without its marker the palette is pixel data of a cut file: the
      // colours would be made up.
      if (marker != kPaletteMarker) damagedPalette = true;
      for (int i = 0; i < 256; ++i) palette256[i] = TRGB{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
      // Looking up the palette moved the position; DecodeRows reads from where the stream stands.
      stream.SetPosition(start + kHeaderSize);
    }
    // Done before the size checks below, so the parameters describe the file even when its pixels
    // are then refused.
    FillParams(h, layout, palette256, params);
    if (previewOnly) return;
    const TImgPixelFormat format = layout == Layout::bilevel ? imgBW1 : imgBGR24;
    const int64_t available = std::max<int64_t>(0, stream.Size() - (start + kHeaderSize));
    // The pixel data end where the palette's marker starts.
    const int64_t paletteTail = layout == Layout::palette256 && !damagedPalette ? kPaletteBytes + 1 : 0;
    // What the data can make: a run of two bytes makes at most 63. A file
    // that cannot make an eighth of the picture it declares is refused
    // before any memory is set aside for it; one cut shorter keeps the
    // rows it holds.
    const int64_t lineBytes = int64_t(h.planes) * h.bytesPerLine * h.height;
    const int64_t dataBytes = std::max<int64_t>(0, std::min(size - kHeaderSize - paletteTail, available));
    // As an example, 1000 run-length bytes can make 31500, so a picture of 252000 line bytes is
    // still tried.
    const bool held = (h.encoding == 1 ? dataBytes * 63 / 2 : dataBytes) >= lineBytes / 8;
    if (!held || !ImageSizeAllowed(h.width, h.height, format) ||
        !bitmap.Allocate(int(h.width), int(h.height), format)) {
      progress.SetAborted();
      return;
    }
    DecodeRows(stream, bitmap, h, layout, palette256, std::min(size - kHeaderSize - paletteTail, available),
               progress);
    // Set only after the rows are stored, because an abort set earlier would stop DecodeRows at
    // its first progress report.
    if (damagedPalette) progress.SetAborted();
  } catch (const std::exception&) {
    // A failed allocation, such as that of the data buffer in DecodeRows, ends here as an abort
    // instead of reaching the caller.
    progress.SetAborted();
  }
}

// --- writing -----------------------------------------------------------------------

namespace {

// Bytes of one plane line; PCX lines have an even length.
int EvenLength(int64_t bytes) { return int(bytes + (bytes & 1)); }

// Writes the plane lines of one picture, coded or plain, and keeps a write failure in aborted_ for
// the row loop to see. Both buffers are sized once: coded_ covers the worst case of PcxEncodeLine,
// so `count` must not exceed bytesPerLine.
class TPcxLineWriter {
 public:
  TPcxLineWriter(TStream& stream, bool runLength, int bytesPerLine)
      : stream_(stream), runLength_(runLength), bytesPerLine_(bytesPerLine),
        plain_(size_t(bytesPerLine), 0), coded_(size_t(bytesPerLine) * 2 + 2) {}

  // Writes `count` bytes taken every `stride` bytes from source + offset.
  void Write(const uint8_t* source, int count, int stride, int offset) {
    if (runLength_) {
      const int length = PcxEncodeLine(coded_.data(), source, count, stride, offset);
      WriteOrAbort(stream_, aborted_, coded_.data(), length);
      return;
    }
    // Cleared for each line, so that the padding byte behind an odd `count` is zero.
    std::fill(plain_.begin(), plain_.end(), 0);
    for (int i = 0; i < count; ++i) plain_[size_t(i)] = source[int64_t(offset) + int64_t(i) * stride];
    WriteOrAbort(stream_, aborted_, plain_.data(), bytesPerLine_);
  }
  bool Aborted() const { return aborted_; }
  // Lets the header and the palette, which are written without this class, set the same flag.
  bool& AbortedRef() { return aborted_; }

 private:
  TStream& stream_;
  bool runLength_;
  int bytesPerLine_;
  std::vector<uint8_t> plain_;
  std::vector<uint8_t> coded_;
  bool aborted_ = false;
};

}  // namespace

// Writes one PCX image at the stream's position. `work` is the bitmap the rows come from: the
// caller's own when its format fits, otherwise a converted copy held by `owned`, so the caller's
// pixels are not replaced.
void PcxWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  if (bitmap.IsEmpty()) {
    progress.SetAborted();
    return;
  }
  TImgBitmap* work = &bitmap;
  std::unique_ptr<TImgBitmap> owned;
  TRGB palette16[16] = {};
  std::vector<TRGB> palette256(256);
  int depth = 0;
  if (params.BitsPerSample == 1) {
    depth = 1;
    // Entry 0 is already black, so this makes the black and white palette that stays in use unless
    // ReduceToBilevel supplies two colours.
    palette16[1] = TRGB{255, 255, 255};
    if (bitmap.PixelFormat() != imgBW1) {
      TRGB colour0, colour1;
      owned = ReduceToBilevel(bitmap, colour0, colour1);
      if (owned) {
        palette16[0] = colour0;
        palette16[1] = colour1;
      } else {
        owned = CopyInFormat(bitmap, imgBW1);
      }
      work = owned.get();
    }
  } else {
    depth = params.BitsPerSample * params.SamplesPerPixel;
    // A pair without a PCX layout is written in full colour rather than as a
    // header without rows.
    if (depth != 4 && depth != 8 && depth != 24) depth = 24;
    // Depths 4 and 8 start from 24-bit pixels too, because indexAt reads three bytes for each
    // pixel.
    if (bitmap.PixelFormat() != imgBGR24) {
      owned = CopyInFormat(bitmap, imgBGR24);
      work = owned.get();
    }
  }
  if (work->IsEmpty() || (depth == 1 && work->PixelFormat() != imgBW1) ||
      (depth != 1 && work->PixelFormat() != imgBGR24)) {
    progress.SetAborted();
    return;
  }
  const int64_t width = work->Width();
  const int height = work->Height();
  // Bytes the pixels need in one plane line. A width of 101 takes 13 at depth 1, 51 at depth 4 and
  // 101 otherwise, which EvenLength raises to 14, 52 and 102.
  const int64_t lineBytes = depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
  const int bytesPerLine = EvenLength(lineBytes);
  // The header keeps these values in 16 bits, where larger ones would wrap.
  if (width > 65535 || height > 65535 || bytesPerLine > 65535) {
    progress.SetAborted();
    return;
  }

  std::unique_ptr<TImgQuantizer> quantizer;
  // The quantizers are built before the header, which carries the 16 colours of palette16. The 256
  // colours have no room there and follow the rows.
  if (depth == 4) quantizer = std::make_unique<TImgQuantizer>(*work, palette16, 16);
  if (depth == 8) quantizer = std::make_unique<TImgQuantizer>(*work, palette256.data(), 256);

  uint8_t header[kHeaderSize] = {};
  header[0] = kManufacturer;
  header[1] = uint8_t(params.PcxVersion);
  header[2] = params.PcxCompression ? 1 : 0;
  header[3] = depth == 1 ? 1 : depth == 4 ? 4 : 8;
  // The window's origin stays at the zeros of the cleared header, so its far edge is width - 1,
  // which ParseHeader turns back into the width.
  StoreLE16(header + 8, uint16_t(width - 1));
  StoreLE16(header + 10, uint16_t(height - 1));
  StoreLE16(header + 12, uint16_t(params.DotsPerInchX));
  StoreLE16(header + 14, uint16_t(params.DotsPerInchY));
  if (depth == 1 || depth == 4) {
    for (int i = 0; i < 16; ++i) {
      header[16 + 3 * i] = palette16[i].r;
      header[16 + 3 * i + 1] = palette16[i].g;
      header[16 + 3 * i + 2] = palette16[i].b;
    }
  }
  // Depth 24 is stored as three planes of 8 bits, the other depths as one plane.
  header[65] = depth == 24 ? 3 : 1;
  StoreLE16(header + 66, uint16_t(bytesPerLine));
  StoreLE16(header + 68, depth == 24 ? 0 : 1);

  TPcxLineWriter writer(stream, params.PcxCompression, bytesPerLine);
  WriteOrAbort(stream, writer.AbortedRef(), header, kHeaderSize);
  std::vector<uint8_t> line(size_t(std::max<int64_t>(lineBytes, 1)), 0);
  progress.PerRowFactor = 100.0 / height;
  for (int y = 0; y < height && !writer.Aborted(); ++y) {
    progress.RowCounter = y;
    if (!progress.ReportRow()) break;
    const uint8_t* row = work->GetScanline(y);
    if (row == nullptr) break;
    // The row bytes are passed on in their own order, blue first, which is how TRGB is filled
    // throughout.
    auto indexAt = [&](int64_t x) {
      return uint8_t(quantizer->MapToIndex(TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]}));
    };
    switch (depth) {
      case 1:
        writer.Write(row, int(lineBytes), 1, 0);
        break;
      case 4:
        // The two halves of a byte are merged with |=, so bits of the previous row have to go
        // first.
        std::fill(line.begin(), line.end(), 0);
        // The left pixel of a pair takes the high half: indices 3 and 10 make 0x3A. With an odd
        // width the last low half stays 0.
        for (int64_t x = 0; x < width; ++x)
          line[size_t(x / 2)] |= uint8_t((indexAt(x) & 15) << (x % 2 == 0 ? 4 : 0));
        writer.Write(line.data(), int(lineBytes), 1, 0);
        break;
      case 8:
        for (int64_t x = 0; x < width; ++x) line[size_t(x)] = indexAt(x);
        writer.Write(line.data(), int(lineBytes), 1, 0);
        break;
      default:
        // A step of 3 from offsets 2, 1 and 0 picks the red, green and blue bytes out of the BGR
        // row, giving the plane order that StoreRow expects.
        writer.Write(row, int(width), 3, 2);
        writer.Write(row, int(width), 3, 1);
        writer.Write(row, int(width), 3, 0);
        break;
    }
  }
  // The marker and palette must be the last 769 bytes of the image, since PcxRead looks for them
  // from the end. They are left out once writing or progress has aborted.
  if (depth == 8 && !writer.Aborted() && !progress.Aborted()) {
    uint8_t tail[1 + kPaletteBytes];
    tail[0] = kPaletteMarker;
    for (int i = 0; i < 256; ++i) {
      tail[1 + 3 * i] = palette256[size_t(i)].r;
      tail[2 + 3 * i] = palette256[size_t(i)].g;
      tail[3 + 3 * i] = palette256[size_t(i)].b;
    }
    WriteOrAbort(stream, writer.AbortedRef(), tail, sizeof tail);
  }
  if (writer.Aborted()) progress.SetAborted();
}

// --- DCX -------------------------------------------------------------------------

namespace {

// Reads the magic and the page table at the position (ended by 0 or by the
// table's capacity). False when the magic is wrong or the table is cut short.
bool ReadDcxTable(TStream& stream, std::vector<uint32_t>& offsets) {
  offsets.clear();
  uint8_t word[4];
  if (!ReadExactly(stream, word, 4) || base::LoadLE32(word) != DcxMagic) return false;
  for (int i = 0; i < DcxMaxTableEntries; ++i) {
    if (!ReadExactly(stream, word, 4)) return false;
    const uint32_t offset = base::LoadLE32(word);
    if (offset == 0) break;
    offsets.push_back(offset);
  }
  return true;
}

// Bytes of page p: up to the nearest page offset above it, or to the end.
int64_t PageSize(const std::vector<uint32_t>& offsets, size_t p, int64_t containerSize) {
  // Looks through all entries, because pages need not lie in table order. Offsets 100, 900 and 400
  // in a container of 1000 bytes give sizes of 300, 100 and 500.
  int64_t end = containerSize;
  for (uint32_t other : offsets)
    if (other > offsets[p]) end = std::min<int64_t>(end, other);
  // An offset past the container's end gives 0 rather than a negative size.
  return std::max<int64_t>(0, end - offsets[p]);
}

}  // namespace

// Checks the magic and that each offset lies inside the container, then restores the position. A
// table without pages passes, so DcxReadPage checks for that itself.
bool DcxHeaderTest(TStream& stream) {
  const int64_t start = stream.Position();
  std::vector<uint32_t> offsets;
  bool valid = ReadDcxTable(stream, offsets);
  const int64_t size = stream.Size() - start;
  for (uint32_t offset : offsets) valid = valid && int64_t(offset) < size;
  stream.SetPosition(start);
  return valid;
}

// Returns the number of entries read, even from a table that is cut short; a wrong magic gives 0.
// The position is restored.
int DcxPageCount(TStream& stream) {
  const int64_t start = stream.Position();
  std::vector<uint32_t> offsets;
  ReadDcxTable(stream, offsets);
  stream.SetPosition(start);
  return int(offsets.size());
}

void DcxReadPage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
                 TCodecProgress& progress) {
  const int64_t start = stream.Position();
  std::vector<uint32_t> offsets;
  // DcxHeaderTest puts the position back, so ReadDcxTable starts at the magic again.
  if (!DcxHeaderTest(stream) || !ReadDcxTable(stream, offsets) || offsets.empty()) {
    progress.SetAborted();
    return;
  }
  const int count = int(offsets.size());
  // The index is limited to the pages there are and written back for the caller: 7 in a container
  // of 3 pages becomes 2.
  params.DcxPageIndex = std::clamp(params.DcxPageIndex, 0, count - 1);
  const size_t page = size_t(params.DcxPageIndex);
  // Page offsets count from the container's start, which need not be the start of the stream.
  stream.SetPosition(start + offsets[page]);
  PcxRead(stream, bitmap, params, PageSize(offsets, page, stream.Size() - start), progress, previewOnly);
}

// Inserts the bitmap as a new page before page DcxPageIndex, or at the end when the index equals
// the page count. The whole container is rebuilt in memory, so a failure during that work leaves
// the stream's content as it was.
void DcxInsertPage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  const int64_t start = stream.Position();
  const int64_t containerSize = stream.Size() - start;
  std::vector<uint32_t> offsets;
  // With nothing behind the position a new container is begun: the table stays empty and only
  // index 0 is accepted.
  if (containerSize > 0 && (!DcxHeaderTest(stream) || !ReadDcxTable(stream, offsets))) {
    progress.SetAborted();
    return;
  }
  const int count = int(offsets.size());
  const int index = params.DcxPageIndex;
  // The table's last entry is the terminating 0.
  if (index < 0 || index > count || count + 1 >= DcxMaxTableEntries) {
    progress.SetAborted();
    return;
  }

  TImgMemoryStream built;
  bool aborted = false;
  uint8_t word[4];
  base::StoreLE32(word, DcxMagic);
  WriteOrAbort(built, aborted, word, 4);
  // Zeros keep the place of count + 1 offsets and the ending 0, which are known only once the
  // pages are written. With 2 old pages the table takes 16 bytes, and the first page starts at 20.
  std::vector<uint8_t> table(size_t(count + 2) * 4, 0);
  WriteOrAbort(built, aborted, table.data(), int64_t(table.size()));
  std::vector<int64_t> newOffsets;
  std::vector<uint8_t> chunk(65536);
  for (int p = 0; p <= count && !aborted; ++p) {
    // The new page goes in ahead of old page `index`. The loop runs to p == count so that it can
    // also be appended.
    if (p == index) {
      newOffsets.push_back(built.Position());
      PcxWrite(built, bitmap, params, progress);
      if (progress.Aborted()) return;
    }
    if (p == count) break;
    newOffsets.push_back(built.Position());
    // Old pages are copied byte for byte, not decoded, each up to the next higher offset.
    int64_t left = PageSize(offsets, size_t(p), containerSize);
    stream.SetPosition(start + offsets[size_t(p)]);
    while (left > 0 && !aborted) {
      const int64_t take = std::min<int64_t>(left, int64_t(chunk.size()));
      if (!ReadExactly(stream, chunk.data(), take)) aborted = true;
      else WriteOrAbort(built, aborted, chunk.data(), take);
      left -= take;
    }
  }
  // Offsets are stored in 32 bits, so a larger container cannot be addressed.
  if (aborted || built.Size() > int64_t(UINT32_MAX)) {
    progress.SetAborted();
    return;
  }
  for (size_t i = 0; i < newOffsets.size(); ++i) base::StoreLE32(table.data() + 4 * i, uint32_t(newOffsets[i]));
  // Goes back over the placeholder table, just behind the 4 bytes of the magic.
  built.SetPosition(4);
  WriteOrAbort(built, aborted, table.data(), int64_t(table.size()));

  // The old container is cut off only now, because its pages were read from this stream until
  // here. Everything from `start` on is replaced.
  stream.SetSize(start);
  stream.SetPosition(start);
  WriteOrAbort(stream, aborted, built.Data().data(), built.Size());
  if (aborted) progress.SetAborted();
}

// --- registry --------------------------------------------------------------------

TFormatCodec PcxCodec() {
  TFormatProcs pcx;
  pcx.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                TCodecReadArgs& args) {
    // A negative DataLimit means no limit, and the image then extends to the end of the stream.
    const int64_t size = args.DataLimit >= 0 ? args.DataLimit : stream.Size() - stream.Position();
    PcxRead(stream, image, params, size, progress, args.PreviewOnly);
    args.ImageCount = 1;
  };
  pcx.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 const TCodecWriteArgs&) { PcxWrite(stream, image, params, progress); };
  pcx.Test = PcxHeaderTest;
  pcx.Count = OneImageWhen(pcx.Test);
  return {ioPCX, pcx};
}

TFormatCodec DcxCodec() {
  TFormatProcs dcx;
  dcx.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                TCodecReadArgs& args) {
    // DcxPageCount restores the position, which DcxReadPage needs at the container's start.
    args.ImageCount = DcxPageCount(stream);
    DcxReadPage(stream, image, params, args.PreviewOnly, progress);
  };
  dcx.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 const TCodecWriteArgs&) { DcxInsertPage(stream, image, params, progress); };
  dcx.Test = DcxHeaderTest;
  // The test comes first because DcxPageCount alone would also count the entries of a table that
  // is cut short.
  dcx.Count = [](TStream& stream) { return DcxHeaderTest(stream) ? DcxPageCount(stream) : 0; };
  return {ioDCX, dcx};
}

}  // namespace img

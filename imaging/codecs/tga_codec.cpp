/*
 * Decodes and encodes Targa images, row by row, between a stream and an in-memory bitmap. Reading
 * visits the extension area at the end of the stream first, then goes back to the start and runs
 * header, ID and colour map through one buffered reader, which is left at the pixels for the row
 * decoder. Writing picks a pixel depth from the parameters and the mask, converts the bitmap to
 * match, then writes header, ID, map, rows, extension area and footer in that order. Both
 * directions report trouble through the progress object's abort state and not by a return value.
 */
#include "imaging/codecs/tga_codec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/processing/color_depth.h"
#include "imaging/io/format_registry.h"
#include "imaging/processing/processing.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {

using base::LoadLE16;
using base::StoreLE16;

// The header's 18 bytes and the footer's 26 are read and written as byte arrays, never by
// overlaying a struct, so compiler padding and the machine's byte order do not matter.
constexpr int kHeaderSize = 18;
constexpr int kFooterSize = 26;
constexpr uint8_t kRightToLeft = 0x10;
constexpr uint8_t kTopDown = 0x20;

// The unpacked header. The 16-bit fields are held as int, so sums such as mapFirst + i cannot wrap
// at 65535.
struct TgaHeader {
  uint8_t idLength = 0;
  uint8_t mapType = 0;
  uint8_t imageType = 0;
  int mapFirst = 0;
  int mapLength = 0;
  uint8_t mapEntrySize = 0;
  int xOrigin = 0;
  int yOrigin = 0;
  int width = 0;
  int height = 0;
  uint8_t depth = 0;
  // Besides the two direction bits above, the code tests the value 8 here, which marks 8 bits of
  // alpha per pixel.
  uint8_t descriptor = 0;
};

TgaHeader ParseHeader(const uint8_t* b) {
  TgaHeader h;
  h.idLength = b[0];
  h.mapType = b[1];
  h.imageType = b[2];
  h.mapFirst = LoadLE16(b + 3);
  h.mapLength = LoadLE16(b + 5);
  h.mapEntrySize = b[7];
  h.xOrigin = LoadLE16(b + 8);
  h.yOrigin = LoadLE16(b + 10);
  h.width = LoadLE16(b + 12);
  h.height = LoadLE16(b + 14);
  h.depth = b[16];
  h.descriptor = b[17];
  return h;
}

// Types 9 to 11 are the run-length coded forms of 1 to 3, exactly 8 higher. That is why other code
// asks "imageType >= 9" for coding and "imageType % 8 == 3" for grey, which holds for both 3 and
// 11.
bool KnownType(uint8_t type) { return (type >= 1 && type <= 3) || (type >= 9 && type <= 11); }
bool KnownDepth(uint8_t depth) {
  return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}
bool PassesHeaderTest(const TgaHeader& h) { return KnownType(h.imageType) && KnownDepth(h.depth) && h.mapType <= 1; }

// Reads ahead 8 KB at a time; past the end every byte reads 0 and Short()
// tells that the data ended early.
class TTgaReader {
 public:
  // The buffer starts empty, so the stream may still be repositioned until the first read. After
  // that the stream stands ahead of the reader by the bytes buffered, and moving it would mix data
  // from two places.
  explicit TTgaReader(TStream& stream) : stream_(stream), buffer_(8192) {}
  uint8_t Byte() {
    if (position_ == length_ && !Fill()) {
      short_ = true;
      return 0;
    }
    return buffer_[size_t(position_++)];
  }
  // Bytes not read yet: those buffered and those the stream still holds.
  int64_t Remaining() const {
    return (length_ - position_) + std::max<int64_t>(0, stream_.Size() - stream_.Position());
  }
  uint16_t Word() {
    // The low byte is fetched in a statement of its own: with two Byte() calls in one expression,
    // C++ would leave their order open and the halves could be swapped.
    const uint8_t low = Byte();
    return uint16_t(low | Byte() << 8);
  }
  void Bytes(uint8_t* destination, int64_t count) {
    while (count > 0) {
      // The buffer is refilled only once it is used up, so a request may be served in several
      // pieces. When the stream has no more, the rest of the destination is zeroed, so callers
      // never see uninitialised bytes.
      if (position_ == length_ && !Fill()) {
        std::memset(destination, 0, size_t(count));
        short_ = true;
        return;
      }
      const int64_t take = std::min(count, length_ - position_);
      std::memcpy(destination, buffer_.data() + position_, size_t(take));
      position_ += take;
      destination += take;
      count -= take;
    }
  }
  bool Short() const { return short_; }

 private:
  bool Fill() {
    // A negative result from the stream counts as no data. Fewer bytes than asked for are not yet
    // the end; only an empty read is.
    length_ = std::max<int64_t>(0, stream_.Read(buffer_.data(), int64_t(buffer_.size())));
    position_ = 0;
    return length_ > 0;
  }
  TStream& stream_;
  std::vector<uint8_t> buffer_;
  int64_t position_ = 0;
  int64_t length_ = 0;
  bool short_ = false;
};

// --- dates -----------------------------------------------------------------------

using namespace std::chrono;
constexpr sys_days kDateEpoch{year{1899} / December / day{30}};

// Turns a calendar date and time into days since 1899-12-30 with the time as a fraction:
// 1900-01-01 12:00:00 gives 2 + 43200 / 86400 = 2.5. The caller checks rough ranges first;
// date.ok() then catches days the month lacks, such as 31 April, and leaves value untouched.
bool EncodeTgaDate(int y, int mo, int d, int h, int mi, int s, TDateTime& value) {
  const year_month_day date{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!date.ok()) return false;
  value = double((sys_days{date} - kDateEpoch).count()) + (h * 3600.0 + mi * 60.0 + s) / 86400.0;
  return true;
}

// Fills month, day, year, hour, minute, second, the order in which the extension area stores them.
// A value out of range leaves six zeros, which ReadExtensionArea takes as no date because the
// month is 0.
void DecodeTgaDate(TDateTime value, uint16_t fields[6]) {
  std::fill(fields, fields + 6, 0);
  if (!std::isfinite(value) || value < 0 || value > 2958465.0) return;  // up to 9999-12-31
  const double whole = std::floor(value);
  const year_month_day date{kDateEpoch + days{int64_t(whole)}};
  int64_t seconds = std::llround((value - whole) * 86400.0);
  // Rounding can reach a full day: a fraction of 0.999999 is 86399.9 seconds and rounds to 86400.
  // The cap makes that 23:59:59 instead of hour 24, which the reader would reject.
  seconds = std::min<int64_t>(seconds, 86399);
  fields[0] = uint16_t(unsigned(date.month()));
  fields[1] = uint16_t(unsigned(date.day()));
  fields[2] = uint16_t(int(date.year()));
  fields[3] = uint16_t(seconds / 3600);
  fields[4] = uint16_t(seconds / 60 % 60);
  fields[5] = uint16_t(seconds % 60);
}

// Stops at the first zero byte or after room bytes, so a field filled to its end without a
// terminator is still read within its bounds.
std::string TextField(const uint8_t* bytes, int room) {
  int length = 0;
  while (length < room && bytes[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(bytes), size_t(length));
}

// --- reading the header -------------------------------------------------------------

struct TgaReadState {
  TgaHeader header;
  // Indexed by the raw 8-bit pixel value, as is alphaTable. All 256 slots are filled before
  // decoding, so no index from the file needs a check.
  TRGB palette[256];
  uint8_t alphaTable[256];
  // Set once a 32-bit map entry has been read; only then does the row decoder take alpha from
  // alphaTable.
  bool paletteAlpha = false;
};

void ReadExtensionArea(TStream& stream, int64_t start, TIOParamsVals& params) {
  // Defaults go in before anything is looked up, so each early return below leaves usable values
  // and nothing remains from a picture read earlier with the same params.
  params.TgaAuthor.clear();
  params.TgaImageName.clear();
  params.TgaDate = TodayDate();
  params.TgaBackground = TRGB{};
  params.TgaAspectRatio = 1.0;
  params.TgaGamma = 2.2;
  const int64_t size = stream.Size();
  if (size - start < kHeaderSize + kFooterSize) return;
  uint8_t footer[kFooterSize];
  stream.SetPosition(size - kFooterSize);
  if (stream.Read(footer, kFooterSize) != kFooterSize) return;
  // The 18 bytes after the two 4-byte offsets hold the 17-character signature and its closing
  // zero. Without it, the last 26 bytes are not a footer and the offset must not be used.
  if (TextField(footer + 8, 18) != TgaSignature) return;
  // The offset counts from the start of the image, not of the stream, hence start + offset below.
  // The sum is made in 64 bits so that a large 32-bit offset cannot wrap past the size check.
  const int64_t offset = int64_t(base::LoadLE32(footer));
  uint8_t e[TgaExtensionSize];
  if (offset == 0 || start + offset + TgaExtensionSize > size) return;
  stream.SetPosition(start + offset);
  if (stream.Read(e, TgaExtensionSize) != TgaExtensionSize) return;
  params.TgaAuthor = TextField(e + 2, 41);
  params.TgaImageName = TextField(e + 379, 41);
  const int month = LoadLE16(e + 367), dayOfMonth = LoadLE16(e + 369), yearNumber = LoadLE16(e + 371);
  const int hour = LoadLE16(e + 373), minute = LoadLE16(e + 375), second = LoadLE16(e + 377);
  TDateTime date = 0;
  if (month != 0 && dayOfMonth != 0 && yearNumber != 0 && yearNumber < 2500 && month < 13 && dayOfMonth < 32 &&
      hour < 24 && minute < 60 && second < 60 &&
      EncodeTgaDate(yearNumber, month, dayOfMonth, hour, minute, second, date))
    params.TgaDate = date;
  params.TgaBackground = TRGB{e[473], e[472], e[471]};
  // A zero in either half means the ratio is not given and keeps the default; testing the
  // denominator also avoids a division by zero.
  if (LoadLE16(e + 474) != 0 && LoadLE16(e + 476) != 0)
    params.TgaAspectRatio = double(LoadLE16(e + 474)) / LoadLE16(e + 476);
  if (LoadLE16(e + 478) != 0 && LoadLE16(e + 480) != 0)
    params.TgaGamma = double(LoadLE16(e + 478)) / LoadLE16(e + 480);
}

// Entries of 15 and 16 bits hold five bits per channel with blue lowest: 0x7C00 gives red 31 << 3
// = 248 and no green or blue. They leave alpha alone, so the caller must preset it.
void ReadMapEntry(TTgaReader& in, int entrySize, TRGB& colour, uint8_t& alpha, bool& hasAlpha) {
  if (entrySize == 15 || entrySize == 16) {
    const uint16_t v = in.Word();
    colour = TRGB{uint8_t((v & 31) << 3), uint8_t((v >> 5 & 31) << 3), uint8_t((v >> 10 & 31) << 3)};
    return;
  }
  colour.b = in.Byte();
  colour.g = in.Byte();
  colour.r = in.Byte();
  if (entrySize == 32) {
    alpha = in.Byte();
    hasAlpha = true;
  }
}

// Reads the extension area, the header, the ID field and the colour map;
// the reader is left at the pixel data. False for a header this reader
// cannot use.
bool TgaReadHeader(TStream& stream, TTgaReader& in, int64_t start, TIOParamsVals& params, TgaReadState& state) {
  // This must come first: it moves the stream to its end and back into the extension area. The
  // reader has buffered nothing yet, so setting the position to start is enough to line it up with
  // the header.
  ReadExtensionArea(stream, start, params);
  stream.SetPosition(start);
  uint8_t b[kHeaderSize];
  in.Bytes(b, kHeaderSize);
  if (in.Short()) return false;
  TgaHeader& h = state.header;
  h = ParseHeader(b);
  params.TgaXPos = h.xOrigin;
  params.TgaYPos = h.yOrigin;
  if (!PassesHeaderTest(h)) return false;
  if (h.mapType == 1 && h.mapEntrySize != 15 && h.mapEntrySize != 16 && h.mapEntrySize != 24 &&
      h.mapEntrySize != 32)
    return false;

  std::string id(h.idLength, '\0');
  in.Bytes(reinterpret_cast<uint8_t*>(id.data()), h.idLength);
  // The ID is a zero-ended text; keeping the zeros would grow it on each
  // round trip.
  while (!id.empty() && id.back() == '\0') id.pop_back();
  params.TgaDescriptor = id;

  // Slots that the file's own map does not set keep this fixed ramp: three bits red, three green,
  // two blue. Index 227 is j = 7, k = 0, l = 3 and becomes red 252, green 28, blue 252.
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 8; ++k)
      for (int l = 0; l < 4; ++l)
        state.palette[j * 32 + k * 4 + l] = TRGB{uint8_t(l * 64 + 60), uint8_t(k * 32 + 28), uint8_t(j * 32 + 28)};
  std::fill(std::begin(state.alphaTable), std::end(state.alphaTable), uint8_t(255));
  params.FreePalette();
  if (h.mapType == 1) {
    // The map is read whenever the header announces one, even for true-colour pixels that do not
    // use it, because the pixel data begin right after its last entry.
    for (int i = 0; i < h.mapLength; ++i) {
      TRGB colour;
      uint8_t alpha = 255;
      ReadMapEntry(in, h.mapEntrySize, colour, alpha, state.paletteAlpha);
      // Entries beyond the 256 an 8-bit index can name are skipped.
      const int index = h.mapFirst + i;
      if (index < 256) {
        state.palette[index] = colour;
        state.alphaTable[index] = alpha;
      }
    }
    if (in.Short()) return false;
    params.SetPalette(state.palette, std::min(h.mapLength, 256));
    params.TgaGrayLevel = false;
  } else if (h.depth == 8) {
    // Without a map, an 8-bit value is its own grey level, so the identity palette lets the
    // decoder treat both cases alike.
    for (int i = 0; i < 256; ++i) state.palette[i] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
    params.TgaGrayLevel = true;
  } else if (h.depth == 1) {
    state.palette[0] = TRGB{};
    state.palette[1] = TRGB{255, 255, 255};
  }
  params.TgaCompressed = h.imageType >= 9;
  return true;
}

// --- pixel rows ---------------------------------------------------------------------

class TTgaRowDecoder {
 public:
  // One decoder must serve the whole image: the open packet is kept between calls, so a run that
  // crosses a row end carries on in the next row. The reader and the state are held by reference
  // and must outlive it.
  TTgaRowDecoder(TTgaReader& in, const TgaReadState& state)
      : in_(in), state_(state), depth_(state.header.depth), pixelBytes_(depth_ / 8),
        runLength_(state.header.imageType >= 9), gray_(state.header.imageType % 8 == 3) {}

  // Decodes `width` pixels into bgr (3 bytes each) and alpha.
  void TgaReadRow(uint8_t* bgr, uint8_t* alpha, int width) {
    for (int x = 0; x < width; ++x) {
      uint8_t raw[4] = {};
      NextRaw(raw);
      Decode(raw, bgr + 3 * int64_t(x), alpha[x]);
    }
  }

  // A packet still open after the last pixel runs past the image: its
  // headers were misread, and the rows are not the file's.
  bool PacketOpen() const { return left_ > 0; }

 private:
  void NextRaw(uint8_t* raw) {
    if (!runLength_) {
      in_.Bytes(raw, pixelBytes_);
      return;
    }
    if (left_ == 0) {
      const uint8_t packet = in_.Byte();
      // The low seven bits hold the count less one and the top bit tells a run from literal
      // pixels: 0x82 is one value repeated 3 times, 0x02 is 3 pixels stored in full. A run's value
      // is read here once and then copied per pixel.
      left_ = (packet & 0x7F) + 1;
      run_ = (packet & 0x80) != 0;
      if (run_) in_.Bytes(value_, pixelBytes_);
    }
    --left_;
    if (run_)
      std::memcpy(raw, value_, size_t(pixelBytes_));
    else
      in_.Bytes(raw, pixelBytes_);
  }

  // Writes blue, green, red. Alpha is assigned only where the pixel format supplies it; otherwise
  // the caller's value stays, so the alpha row must start out as 255.
  void Decode(const uint8_t* raw, uint8_t* bgr, uint8_t& alpha) const {
    switch (depth_) {
      case 8: {
        const TRGB& c = state_.palette[raw[0]];
        bgr[0] = c.b;
        bgr[1] = c.g;
        bgr[2] = c.r;
        if (state_.paletteAlpha) alpha = state_.alphaTable[raw[0]];
        break;
      }
      case 16: {
        // A grey image of 16 bits is grey and alpha, not 5-5-5 colour.
        if (gray_) {
          bgr[0] = bgr[1] = bgr[2] = raw[0];
          alpha = raw[1];
          break;
        }
        const int v = raw[0] | raw[1] << 8;
        bgr[0] = uint8_t((v & 31) << 3);
        bgr[1] = uint8_t((v >> 5 & 31) << 3);
        bgr[2] = uint8_t((v >> 10 & 31) << 3);
        break;
      }
      case 24:
        std::memcpy(bgr, raw, 3);
        break;
      case 32:
        std::memcpy(bgr, raw, 3);
        alpha = raw[3];
        break;
      default:
        break;
    }
  }

  TTgaReader& in_;
  const TgaReadState& state_;
  int depth_;
  int pixelBytes_;
  bool runLength_;
  bool gray_;
  int left_ = 0;
  bool run_ = false;
  uint8_t value_[4] = {};
};

void ReverseBits(uint8_t* row, int width) {
  // Works from a copy because the row is overwritten from the left while its right end is still to
  // be read. Mirroring goes by pixel, not by byte: at width 10, pixel 0 takes pixel 9 and the
  // padding bits stay out of it.
  std::vector<uint8_t> copy(row, row + (width + 7) / 8);
  for (int x = 0; x < width; ++x) SetRowBit(row, x, RowBit(copy.data(), width - 1 - x));
}

void ReversePixels(uint8_t* bgr, uint8_t* alpha, int width) {
  // Swaps inwards from both ends, colour and alpha together, so the mask stays aligned with the
  // picture. A middle pixel of an odd width stays in place.
  for (int x = 0, y = width - 1; x < y; ++x, --y) {
    for (int k = 0; k < 3; ++k) std::swap(bgr[3 * int64_t(x) + k], bgr[3 * int64_t(y) + k]);
    std::swap(alpha[x], alpha[y]);
  }
}

}  // namespace

// Looks at the header only and puts the stream back where it was, so that another test or the read
// itself can start from the same place.
bool TgaHeaderTest(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t b[kHeaderSize];
  const bool read = stream.Read(b, kHeaderSize) == kHeaderSize;
  stream.SetPosition(start);
  return read && PassesHeaderTest(ParseHeader(b));
}

void TgaRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly, std::unique_ptr<TImgMask>& mask, bool noMask) {
  const int64_t start = stream.Position();
  TgaReadState state;
  TTgaReader in(stream);
  if (!TgaReadHeader(stream, in, start, params, state)) {
    progress.SetAborted();
    return;
  }
  const TgaHeader& h = state.header;
  params.ImageWidth = h.width;
  params.ImageHeight = h.height;
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  switch (h.depth) {
    case 1: params.BitsPerSample = 1; params.SamplesPerPixel = 1; break;
    case 4: params.BitsPerSample = 4; params.SamplesPerPixel = 1; break;
    case 8: params.BitsPerSample = 8; params.SamplesPerPixel = 1; break;
    case 16:
      params.BitsPerSample = h.imageType % 8 == 3 ? 8 : 5;
      params.SamplesPerPixel = h.imageType % 8 == 3 ? 2 : 3;
      break;
    case 24: params.BitsPerSample = 8; params.SamplesPerPixel = 3; break;
    default: params.BitsPerSample = 8; params.SamplesPerPixel = 4; break;
  }
  // A preview ends here with the size, depth, palette and texts in params, and no bitmap
  // allocated.
  if (previewOnly) return;
  // No decoder for 4-bit pixels or run-length coded 1-bit rows: refused
  // rather than delivered blank.
  if (h.width == 0 || h.height == 0 || h.depth == 4 || (h.depth == 1 && h.imageType >= 9)) {
    progress.SetAborted();
    return;
  }
  const TImgPixelFormat format = h.depth == 1 ? imgBW1 : imgBGR24;
  // What the data can make: a run-length packet of one pixel value makes at
  // most 128 pixels. A file that cannot make an eighth of the picture it
  // declares is refused before any memory is set aside for it; one cut
  // shorter keeps the rows it holds.
  const int64_t pixels = int64_t(h.width) * h.height;
  const int64_t pixelBytes = h.depth / 8;
  // For 1000 x 1000 pixels of 24 bits, run-length coding needs at least 7813 packets of 4 bytes,
  // 31252 bytes, so fewer than 3906 remaining are refused; uncompressed, the limit is 375000.
  // One-bit images need their own case because pixelBytes is 0 for them.
  const int64_t needed = h.imageType >= 9 ? (pixels + 127) / 128 * (1 + pixelBytes)
                         : h.depth == 1   ? (int64_t(h.width) + 7) / 8 * h.height
                                          : pixels * pixelBytes;
  if (in.Remaining() < needed / 8 || !bitmap.Allocate(h.width, h.height, format)) {
    progress.SetAborted();
    return;
  }
  const bool grayAlpha = h.depth == 16 && h.imageType % 8 == 3 && (h.descriptor & 8) != 0;
  const bool withAlpha = !noMask && ((h.depth == 32 && (h.descriptor & 8) != 0) || grayAlpha ||
                                     (h.mapType == 1 && h.mapEntrySize == 32));
  if (withAlpha) {
    if (!mask) mask = std::make_unique<TImgMask>();
    if (!mask->Allocate(h.width, h.height, 8)) {
      progress.SetAborted();
      return;
    }
    // Starts opaque, so rows never reached because the loop stopped early do not turn transparent.
    mask->Fill(255);
    mask->Full = false;
  }

  TTgaRowDecoder decoder(in, state);
  // Reused for each row. Formats without alpha never write to it, so it stays 255 for them.
  std::vector<uint8_t> alpha(size_t(h.width), 255);
  const bool topDown = (h.descriptor & kTopDown) != 0;
  const bool rightToLeft = (h.descriptor & kRightToLeft) != 0;
  progress.PerRowFactor = 100.0 / h.height;
  progress.RowCounter = 0;
  for (int i = 0; i < h.height; ++i) {
    const int y = topDown ? i : h.height - 1 - i;
    uint8_t* row = bitmap.GetScanline(y);
    if (row == nullptr) break;
    if (h.depth == 1) {
      in.Bytes(row, (h.width + 7) / 8);
      if (rightToLeft) ReverseBits(row, h.width);
    } else {
      decoder.TgaReadRow(row, alpha.data(), h.width);
      if (rightToLeft) ReversePixels(row, alpha.data(), h.width);
    }
    // Copied after any mirroring, so the mask row matches the finished colour row.
    if (withAlpha) std::memcpy(mask->GetScanline(y), alpha.data(), alpha.size());
    ++progress.RowCounter;
    if (!progress.ReportRow()) break;
  }
  if (in.Short() || decoder.PacketOpen()) progress.SetAborted();
}

// --- writing -------------------------------------------------------------------------

int64_t TgaEncodeRow(const uint8_t* source, int count, int pixelBytes, uint8_t* destination) {
  auto same = [&](int a, int b) {
    return std::memcmp(source + int64_t(a) * pixelBytes, source + int64_t(b) * pixelBytes, size_t(pixelBytes)) == 0;
  };
  int64_t out = 0;
  int x = 0;
  while (x < count) {
    // Two equal neighbours are enough to start a run. With one-letter pixels, A A A B C C becomes
    // 0x82 A, 0x00 B, 0x81 C: each packet is one count byte plus its data. Since a packet covers
    // at least one pixel, the output cannot exceed count x (pixelBytes + 1).
    if (x + 1 < count && same(x, x + 1)) {
      int run = 2;
      while (x + run < count && run < 128 && same(x, x + run)) ++run;
      destination[out++] = uint8_t(0x80 | (run - 1));
      std::memcpy(destination + out, source + int64_t(x) * pixelBytes, size_t(pixelBytes));
      out += pixelBytes;
      x += run;
      continue;
    }
    int raw = 1;
    // Literal pixels are gathered until the next two are equal, so that pair can open a run of its
    // own.
    while (x + raw < count && !(x + raw + 1 < count && same(x + raw, x + raw + 1))) {
      if (raw == 127 && x + raw + 1 < count) break;  // 128 only when it ends the row
      if (raw == 128) break;
      ++raw;
    }
    destination[out++] = uint8_t(raw - 1);
    std::memcpy(destination + out, source + int64_t(x) * pixelBytes, size_t(raw) * size_t(pixelBytes));
    out += int64_t(raw) * pixelBytes;
    x += raw;
  }
  return out;
}

namespace {

// A ratio as numerator / denominator, Trunc(value x 10000) / 10000 while the
// numerator fits 16 bits, a smaller denominator beyond.
void StoreRatio(uint8_t* field, double value) {
  // 2.5 is stored as 25000 / 10000. 8.0 would need 80000, so the denominator drops to 1000 and
  // 8000 / 1000 is stored. Past 65535 even a denominator of 1 does not help and the numerator is
  // capped.
  int denominator = 10000;
  if (!std::isfinite(value) || value < 0) value = 0;
  while (denominator > 1 && std::trunc(value * denominator) > 65535) denominator /= 10;
  StoreLE16(field, uint16_t(std::min(65535.0, std::trunc(value * denominator))));
  StoreLE16(field + 2, uint16_t(denominator));
}

void StoreText(uint8_t* field, const std::string& text) {
  // The fields are 41 bytes long; copying at most 40 into the zeroed area keeps the last byte as
  // terminator.
  std::memcpy(field, text.data(), std::min<size_t>(text.size(), 40));
}

void TgaWriteExtension(TStream& stream, bool& aborted, const TIOParamsVals& params, int depth) {
  uint8_t e[TgaExtensionSize] = {};
  StoreLE16(e, TgaExtensionSize);
  StoreText(e + 2, params.TgaAuthor);
  uint16_t date[6];
  DecodeTgaDate(params.TgaDate, date);
  for (int i = 0; i < 6; ++i) StoreLE16(e + 367 + 2 * i, date[i]);
  StoreText(e + 379, params.TgaImageName);
  e[471] = params.TgaBackground.r;
  e[472] = params.TgaBackground.g;
  e[473] = params.TgaBackground.b;
  StoreRatio(e + 474, params.TgaAspectRatio);
  StoreRatio(e + 478, params.TgaGamma);
  // Attributes type 3: the alpha channel holds straight alpha.
  e[494] = depth == 32 ? 3 : 0;
  WriteOrAbort(stream, aborted, e, TgaExtensionSize);
}

void TgaWriteFooter(TStream& stream, bool& aborted, int64_t extensionOffset) {
  uint8_t f[kFooterSize] = {};
  base::StoreLE32(f, uint32_t(extensionOffset));
  // sizeof counts the closing zero, so the 18 bytes fill the footer exactly to its end.
  std::memcpy(f + 8, TgaSignature, sizeof TgaSignature);
  WriteOrAbort(stream, aborted, f, kFooterSize);
}

}  // namespace

void TgaWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, const TImgMask* mask,
              TCodecProgress& progress) {
  // Width and height go into 16-bit header fields, so anything larger is refused before a byte is
  // written.
  if (bitmap.IsEmpty() || (bitmap.PixelFormat() != imgBGR24 && bitmap.PixelFormat() != imgBW1) ||
      bitmap.Width() > 65535 || bitmap.Height() > 65535) {
    progress.SetAborted();
    return;
  }
  // The footer's offset is relative to this position, which lets an image be written into the
  // middle of a stream and still be read from there.
  const int64_t start = stream.Position();
  TImgBitmap* work = &bitmap;
  std::unique_ptr<TImgBitmap> owned;
  int depth = 24;
  int colours = 0;
  if (params.SamplesPerPixel == 1 && params.BitsPerSample == 1) {
    depth = 1;
    // One-bit rows are always written uncompressed, since TgaRead refuses them run-length coded.
    // The caller's params are changed to say so.
    params.TgaCompressed = false;
    if (bitmap.PixelFormat() != imgBW1) {
      TRGB colour0, colour1;
      owned = ReduceToBilevel(bitmap, colour0, colour1);
      if (!owned) owned = CopyInFormat(bitmap, imgBW1);
    }
  } else if (params.SamplesPerPixel == 1 && (params.BitsPerSample == 4 || params.BitsPerSample == 8)) {
    // 16 colours go into an 8-bit image with a 16-entry map: 4-bit Targa
    // files are not read by common programs.
    depth = 8;
    colours = params.BitsPerSample == 4 ? 16 : 256;
  } else if (mask != nullptr && !mask->Full && mask->Width() == bitmap.Width() &&
             mask->Height() == bitmap.Height()) {
    // Alpha is written only when neither a 1-bit nor a palette image was asked for and the mask
    // matches the bitmap's size. These pixels are stored uncompressed too.
    depth = 32;
    params.TgaCompressed = false;
  }
  // The row loop below reads three bytes per pixel for every depth but 1, so a black-and-white
  // source has to be widened first.
  if (depth != 1 && bitmap.PixelFormat() != imgBGR24) owned = CopyInFormat(bitmap, imgBGR24);
  if (owned) work = owned.get();
  if (work->IsEmpty()) {
    progress.SetAborted();
    return;
  }
  const int width = work->Width();
  const int height = work->Height();
  const bool gray = depth == 8 && params.TgaGrayLevel;
  const bool compressed = params.TgaCompressed && (depth == 8 || depth == 24);

  std::vector<TRGB> palette(size_t(std::max(colours, 1)));
  std::unique_ptr<TImgQuantizer> quantizer;
  if (depth == 8) quantizer = std::make_unique<TImgQuantizer>(*work, palette.data(), colours);

  std::string id = params.TgaDescriptor;
  while (!id.empty() && id.back() == '\0') id.pop_back();
  // The length byte in the header counts the text plus its closing zero, so 254 characters give
  // 255, the largest value it can hold.
  if (id.size() > 254) id.resize(254);

  uint8_t header[kHeaderSize] = {};
  header[0] = uint8_t(id.size() + 1);
  if (depth == 1) {
    header[2] = 3;
  } else if (depth == 8 && gray) {
    header[2] = compressed ? 11 : 3;
  } else if (depth == 8) {
    header[1] = 1;
    header[2] = compressed ? 9 : 1;
    StoreLE16(header + 5, uint16_t(colours));
    header[7] = 24;
  } else {
    header[2] = compressed ? 10 : 2;
  }
  StoreLE16(header + 8, uint16_t(params.TgaXPos));
  StoreLE16(header + 10, uint16_t(params.TgaYPos));
  StoreLE16(header + 12, uint16_t(width));
  StoreLE16(header + 14, uint16_t(height));
  header[16] = uint8_t(depth);
  header[17] = uint8_t(kTopDown | (depth == 32 ? 8 : 0));

  bool aborted = false;
  WriteOrAbort(stream, aborted, header, kHeaderSize);
  id.push_back('\0');
  WriteOrAbort(stream, aborted, id.data(), int64_t(id.size()));
  // The map sits between the ID and the pixels, where TgaReadHeader expects it. Grey images carry
  // none, and their header says so.
  if (depth == 8 && !gray) {
    std::vector<uint8_t> map(size_t(colours) * 3);
    for (int i = 0; i < colours; ++i) std::memcpy(&map[size_t(i) * 3], &palette[size_t(i)], 3);
    WriteOrAbort(stream, aborted, map.data(), int64_t(map.size()));
  }

  const int pixelBytes = depth == 1 ? 1 : depth / 8;
  const int64_t rowBytes = depth == 1 ? (int64_t(width) + 7) / 8 : int64_t(width) * pixelBytes;
  std::vector<uint8_t> line(static_cast<size_t>(rowBytes));
  // Sized for the worst case of TgaEncodeRow, in which each pixel gets a count byte of its own.
  std::vector<uint8_t> coded(size_t(int64_t(width) * (pixelBytes + 1)));
  progress.PerRowFactor = 100.0 / height;
  progress.RowCounter = 0;
  for (int y = 0; y < height && !aborted; ++y) {
    const uint8_t* row = work->GetScanline(y);
    if (row == nullptr) break;
    switch (depth) {
      case 1:
        std::memcpy(line.data(), row, line.size());
        break;
      case 8:
        for (int x = 0; x < width; ++x) {
          const uint8_t* p = row + 3 * int64_t(x);
          const int index = quantizer->MapToIndex(TRGB{p[0], p[1], p[2]});
          // Grey images have no map in the file, so the pixel must hold the grey level of its
          // palette colour; mapped images store the index itself.
          line[size_t(x)] = gray ? uint8_t(GrayOfColor(palette[size_t(index)])) : uint8_t(index);
        }
        break;
      case 24:
        std::memcpy(line.data(), row, line.size());
        break;
      default:
        for (int x = 0; x < width; ++x) {
          std::memcpy(&line[size_t(x) * 4], row + 3 * int64_t(x), 3);
          const int a = mask->GetPixel(x, y);
          // A 1-bit mask yields only 0 or 1, which has to be stretched to 0 or 255; deeper masks
          // are stored as they are.
          line[size_t(x) * 4 + 3] = uint8_t(mask->BitsPerPixel() == 1 ? (a != 0 ? 255 : 0) : a);
        }
        break;
    }
    if (compressed) {
      // Coding restarts with each row, so packets written here never cross a row end, though the
      // reader accepts those that do.
      const int64_t length = TgaEncodeRow(line.data(), width, pixelBytes, coded.data());
      WriteOrAbort(stream, aborted, coded.data(), length);
    } else {
      WriteOrAbort(stream, aborted, line.data(), rowBytes);
    }
    ++progress.RowCounter;
    if (!progress.ReportRow()) break;
  }
  // An aborted write ends without extension area and footer. Otherwise the position now, less the
  // start, is where the extension area begins, so it must be taken before that is written.
  if (progress.Aborted()) return;
  const int64_t extensionOffset = stream.Position() - start;
  TgaWriteExtension(stream, aborted, params, depth);
  TgaWriteFooter(stream, aborted, extensionOffset);
  // Failed writes are gathered in the local flag, which also stops the row loop, and reach the
  // caller only here.
  if (aborted) progress.SetAborted();
}

TFormatCodec TgaCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    TgaRead(stream, image, params, progress, args.PreviewOnly, args.Mask, false);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs& args) { TgaWrite(stream, image, params, args.Mask, progress); };
  procs.Test = TgaHeaderTest;
  // Test has to be assigned before this line, because the count procedure is built from it.
  procs.Count = OneImageWhen(procs.Test);
  return {ioTGA, procs};
}

}  // namespace img

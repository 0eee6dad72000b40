/*
 * Reads one chosen frame of a GIF into a bitmap, writes a bitmap as a GIF of one frame, and copies
 * a GIF with one frame left out. Reading walks the blocks from the header on, stepping over
 * unwanted frames by their sub-block lengths; the wanted one goes through the LZW decoder to one
 * index per pixel, then through its colour table to the bitmap and mask. Writing runs from pixels
 * to indices and palette to the encoder. Both report failure through the progress object's abort
 * flag, while the frame remover returns the number of frames kept.
 */
#include "imaging/codecs/gif_codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "imaging/codecs/gif_lzw.h"
#include "imaging/processing/color_depth.h"
#include "imaging/container/quantizer.h"
#include "imaging/codecs/codec_support.h"

namespace img {

namespace {

using TColorTable = std::array<TRGB, 256>;

bool ReadByte(TStream& stream, uint8_t& value) { return stream.Read(&value, 1) == 1; }

// Skips data sub-blocks up to the zero length or the end of the stream;
// false when the stream ends first (the blocks are cut).
bool SkipSubBlocks(TStream& stream) {
  const int64_t size = stream.Size();
  uint8_t length = 0;
  while (ReadByte(stream, length)) {
    if (length == 0) return true;
    const int64_t next = stream.Position() + length;
    // The length is checked against the size before seeking, so a cut block is noticed. With the
    // position at 100 after a length byte of 50 and a size of 120, the block would end at 150: the
    // stream is left at 120 and the result is false. A block ending exactly at the size passes
    // here, and the next length read then fails.
    if (next > size) {
      stream.SetPosition(size);
      return false;
    }
    stream.SetPosition(next);
  }
  return false;
}

// Whether the image data at the stream's position (code size byte and
// sub-blocks) end inside the stream; the position is kept.
bool ImageDataWhole(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t codeSize = 0;
  const bool whole = ReadByte(stream, codeSize) && SkipSubBlocks(stream);
  stream.SetPosition(start);
  return whole;
}

// Reads 2^bits entries (red, green, blue in the file) as blue, green, red;
// entries the file does not hold stay black, the rest of the 256 too. False
// when the table is cut.
bool ReadColorTable(TStream& stream, int bits, TColorTable& table) {
  table.fill(TRGB{});
  const int count = 1 << bits;
  // Sized for the largest table, 256 entries of three bytes, and zeroed so that entries a short
  // read leaves out come out black.
  uint8_t bytes[768] = {};
  const bool whole = stream.Read(bytes, int64_t(count) * 3) == int64_t(count) * 3;
  for (int i = 0; i < count; ++i) table[size_t(i)] = TRGB{bytes[i * 3 + 2], bytes[i * 3 + 1], bytes[i * 3]};
  return whole;
}

struct TGraphicControl {
  uint8_t flags = 0;
  uint16_t delay = 0;
  uint8_t transparentIndex = 0;
};

void ReadGraphicControl(TStream& stream, TGraphicControl& control) {
  uint8_t size = 0;
  if (!ReadByte(stream, size)) return;
  // Large enough for any value of the size byte. A block shorter than four bytes, or one the
  // stream cuts, leaves the missing fields 0.
  uint8_t data[255] = {};
  stream.Read(data, size);
  control.flags = data[0];
  control.delay = base::LoadLE16(data + 1);
  control.transparentIndex = data[3];
  // The block's own data are read by now; this consumes its zero terminator and any further
  // sub-blocks, so the caller continues at the next introducer.
  SkipSubBlocks(stream);
}

// Each comment sub-block is one line (up to a NUL); empty lines are dropped.
void ReadComment(TStream& stream, std::vector<std::string>& comments) {
  uint8_t length = 0;
  char text[256];
  while (ReadByte(stream, length) && length != 0) {
    const int64_t got = stream.Read(text, length);
    const std::string line(text, size_t(std::max<int64_t>(got, 0)));
    // Without a NUL, find gives npos and substr keeps the whole line.
    const std::string upToNul = line.substr(0, line.find('\0'));
    if (!upToNul.empty()) comments.push_back(upToNul);
    // A short read means the stream has ended inside the block; the part that was there has
    // already been kept.
    if (got < length) return;
  }
}

// The image descriptor after its ',' byte. The packed byte holds the flags and the table size:
// 0x87 means a local table of 8 bits, 256 entries, and no interlacing, while 0x41 means an
// interlaced frame with size bits for 4 entries.
struct TFrameHeader {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  uint8_t packed = 0;
  bool Local() const { return (packed & 0x80) != 0; }
  bool Interlaced() const { return (packed & 0x40) != 0; }
  int TableBits() const { return (packed & 7) + 1; }
};

bool ReadFrameHeader(TStream& stream, TFrameHeader& frame) {
  uint8_t bytes[9] = {};
  if (stream.Read(bytes, 9) != 9) return false;
  frame.left = base::LoadLE16(bytes);
  frame.top = base::LoadLE16(bytes + 2);
  frame.width = base::LoadLE16(bytes + 4);
  frame.height = base::LoadLE16(bytes + 6);
  frame.packed = bytes[8];
  return true;
}

// Only black at index 0 and white at index 1 qualify, because DecodeFrame then stores the index
// itself as the pixel bit. A two-colour table in the reverse order has to go through the ordinary
// colour lookup.
bool IsBilevelTable(int bits, const TColorTable& table) {
  return bits == 1 && table[0] == TRGB{0, 0, 0} && table[1] == TRGB{255, 255, 255};
}

// Decodes the wanted frame's pixels into the bitmap (and mask); false on a
// failure that the caller reports. `whole` ends false when the frame's data
// are cut or reach fewer pixels than the frame has: the pixels decoded stay.
bool DecodeFrame(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, const TFrameHeader& frame,
                 const TColorTable& table, int bits, const TGraphicControl& control,
                 std::unique_ptr<TImgMask>& mask, bool noMask, bool& whole) {
  const int width = frame.width, height = frame.height;
  // The size is tested for 24 bits a pixel, the largest of the three formats the bitmap can get
  // below, so the test holds whichever one is chosen.
  if (width == 0 || height == 0 || !ImageSizeAllowed(width, height, imgBGR24)) return false;
  // The decoder writes every byte of the buffer.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size_t(int64_t(width) * height)]);
  uint8_t* const indices = buffer.get();
  const TGifLzwDecodeProc decode = params.GifLzwDecoder != nullptr ? params.GifLzwDecoder : GifLzwDecoderCell;
  const int64_t before = stream.Position();
  // This must run before the decoder, while the stream still stands at the code size byte; the
  // position is put back for the decoder to start from.
  whole = ImageDataWhole(stream);
  bool reached = true;
  // The built-in decoder also tells whether it reached the frame's last pixel. Any other installed
  // one gives only success or failure, so reached stays true and only the sub-block check can find
  // the frame cut.
  const bool decoded = decode == GifLzwDecode
                           ? GifLzwDecodeWhole(stream, height, width, indices, frame.Interlaced(), reached)
                           : decode != nullptr && decode(stream, height, width, indices, frame.Interlaced());
  // A decoder that reports success without consuming any input counts as failed too.
  if (!decoded || stream.Position() == before) return false;
  whole = whole && reached;

  const bool bilevel = IsBilevelTable(bits, table);
  // A black and white table gives one bit a pixel even when KeepNativeFormat is not set; that
  // option decides only between indices with a palette and expanded colours.
  const TImgPixelFormat format = bilevel ? imgBW1 : params.KeepNativeFormat ? imgPal8 : imgBGR24;
  if (!bitmap.Allocate(width, height, format)) return false;
  if (format == imgPal8)
    for (int i = 0; i < 256; ++i) bitmap.SetPaletteEntry(i, table[size_t(i)]);
  // A frame without a transparent colour would only make a fully opaque
  // mask, which is dropped again: none is made.
  const bool withMask = !noMask && params.GifHasTransparency;
  // The caller's mask may come from an earlier image, so it is dropped when this frame has no
  // transparency. With noMask set it is left as it is.
  if (!noMask && !withMask) mask.reset();
  if (withMask) {
    if (!mask) mask = std::make_unique<TImgMask>();
    if (!mask->Allocate(width, height, 8)) return false;
    mask->Fill(255);
  }
  for (int y = 0; y < height; ++y) {
    // Rows are taken from the top in sequence: the interlace flag went to the decoder, and nothing
    // here reorders them.
    const uint8_t* source = indices + int64_t(y) * width;
    uint8_t* row = bitmap.GetScanline(y);
    if (format == imgBW1) {
      // Clearing the row first lets the loop set only the white pixels, and leaves the padding
      // bits after the last pixel 0.
      std::memset(row, 0, size_t(bitmap.RowLength()));
      for (int x = 0; x < width; ++x)
        if (source[x] & 1) SetRowBit(row, x, true);
    } else if (format == imgPal8) {
      std::memcpy(row, source, size_t(width));
    } else {
      for (int x = 0; x < width; ++x) {
        const TRGB& colour = table[source[x]];
        row[x * 3] = colour.b;
        row[x * 3 + 1] = colour.g;
        row[x * 3 + 2] = colour.r;
      }
    }
    if (withMask) {
      uint8_t* maskRow = mask->GetScanline(y);
      for (int x = 0; x < width; ++x)
        if (source[x] == control.transparentIndex) maskRow[x] = 0;
    }
  }
  if (withMask) {
    // A frame can name a transparent colour that none of its pixels use; its mask is then full and
    // is not handed on.
    mask->CheckFull();
    if (mask->Full) mask.reset();
  }
  return true;
}

}  // namespace

// Reads the frame numbered params.GifFrameIndex, counted from 0, and leaves the number of frames
// found in frameCounter and GifFrameCount. The loop runs on past the wanted frame to count the
// rest, so a later cut frame is not counted but the decoded image stays. With previewOnly the
// parameters are filled in and the pixel data skipped.
void GifRead(TStream& stream, TImgBitmap& bitmap, int32_t& frameCounter, TIOParamsVals& params,
             TCodecProgress& progress, bool previewOnly, std::unique_ptr<TImgMask>& mask, bool noMask) {
  frameCounter = 0;
  progress.Report(0);
  if (progress.Aborted()) return;
  // Stays all zero when no control block precedes the wanted frame: no transparency, no delay,
  // index 0.
  TGraphicControl control;

  uint8_t header[13] = {};
  if (stream.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) {
    progress.SetAborted();
    return;
  }
  params.GifVersion.assign(reinterpret_cast<const char*>(header), 6);
  params.GifScreenWidth = base::LoadLE16(header + 6);
  params.GifScreenHeight = base::LoadLE16(header + 8);
  params.GifAspectRatio = header[12];
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  params.SamplesPerPixel = 1;

  TColorTable global{};
  const bool hasGlobal = (header[10] & 0x80) != 0;
  const int globalBits = (header[10] & 7) + 1;
  if (hasGlobal) {
    if (!ReadColorTable(stream, globalBits, global)) progress.SetAborted();
    params.GifBackgroundColor = global[header[11]];
    // With nothing after the table there can be no frame, so the block loop is not entered.
    if (stream.Position() >= stream.Size()) progress.SetAborted();
  }

  bool trailer = false;
  while (!progress.Aborted()) {
    uint8_t introducer = 0;
    if (!ReadByte(stream, introducer)) break;
    if (introducer == ';') {
      trailer = true;
      break;
    }
    if (introducer == '!') {
      uint8_t label = 0;
      if (!ReadByte(stream, label)) break;
      // A control block applies to the frame that follows it, so it is read only while the counter
      // stands at the wanted frame. Those of other frames fall through to the last branch and are
      // skipped.
      if (label == 0xF9 && frameCounter == params.GifFrameIndex)
        ReadGraphicControl(stream, control);
      else if (label == 0xFE)
        ReadComment(stream, params.GifComments);
      else
        SkipSubBlocks(stream);
      continue;
    }
    // Bytes that introduce no known block are passed over one at a time until a known one turns
    // up.
    if (introducer != ',') continue;

    TFrameHeader frame;
    if (!ReadFrameHeader(stream, frame)) break;
    TColorTable local{};
    const bool tableWhole = !frame.Local() || ReadColorTable(stream, frame.TableBits(), local);
    // Frames before and after the wanted one are both stepped over here, as the counter moves past
    // the index once that frame is done.
    if (frameCounter != params.GifFrameIndex) {
      // A frame the file cuts off is not counted.
      uint8_t codeSize = 0;
      if (!tableWhole || !ReadByte(stream, codeSize) || !SkipSubBlocks(stream)) break;
      ++frameCounter;
      continue;
    }
    if (!tableWhole) {
      progress.SetAborted();
      break;
    }

    progress.Report(30);
    if (progress.Aborted()) break;
    const TColorTable& table = frame.Local() ? local : global;
    // Without any table the frame's own size bits stand for it.
    const int bits = frame.Local() ? frame.TableBits() : hasGlobal ? globalBits : frame.TableBits();
    // These are set before the pixels are decoded: DecodeFrame relies on GifHasTransparency to
    // decide on a mask, and a preview returns them without decoding.
    params.GifTransparentColor = table[control.transparentIndex];
    params.GifXPos = frame.left;
    params.GifYPos = frame.top;
    params.ImageWidth = frame.width;
    params.ImageHeight = frame.height;
    params.GifDelay = control.delay;
    params.GifHasTransparency = (control.flags & 1) != 0;
    params.GifInterlaced = frame.Interlaced();
    // The disposal method sits in bits 2 to 4 above the transparency bit: flags of 9 give
    // transparency and disposal 2.
    params.GifDisposal = uint8_t((control.flags >> 2) & 7);

    if (previewOnly) {
      uint8_t codeSize = 0;
      if (!ReadByte(stream, codeSize) || !SkipSubBlocks(stream)) break;
    } else {
      bool whole = true;
      if (!DecodeFrame(stream, bitmap, params, frame, table, bits, control, mask, noMask, whole)) {
        // On failure the caller gets neither a partly filled bitmap nor a mask.
        bitmap.FreeImage(true);
        if (mask) mask.reset();
        progress.SetAborted();
        break;
      }
      if (!whole) {
        // The frame is cut: what was decoded stays, and neither it nor the
        // frames after it count as sound.
        params.BitsPerSample = bits;
        params.SetPalette(table.data(), 1 << bits);
        progress.SetAborted();
        break;
      }
      progress.Report(70);
      if (progress.Aborted()) break;
    }
    params.BitsPerSample = bits;
    params.SetPalette(table.data(), 1 << bits);
    ++frameCounter;
  }
  params.GifFrameCount = frameCounter;
  // A file that ends before the wanted frame was read whole is cut.
  if (!previewOnly && !trailer && frameCounter <= params.GifFrameIndex) progress.SetAborted();
  if (!progress.Aborted()) progress.Report(100);
}

// --- writing ------------------------------------------------------------------------

namespace {

// Turns a failed write into an abort on the progress object. Write does not look at the flag
// itself, so GifWrite tests it between its stages.
class TWriter {
 public:
  TWriter(TStream& stream, TCodecProgress& progress) : stream_(stream), progress_(progress) {}
  void Write(const void* data, int64_t length) {
    bool failed = false;
    WriteOrAbort(stream_, failed, data, length);
    if (failed) progress_.SetAborted();
  }
  void Byte(uint8_t value) { Write(&value, 1); }
  void Word(uint16_t value) {
    uint8_t bytes[2];
    base::StoreLE16(bytes, value);
    Write(bytes, 2);
  }

 private:
  TStream& stream_;
  TCodecProgress& progress_;
};

// The frame as indices, its palette (blue, green, red) and bit count.
struct TIndexedFrame {
  std::vector<uint8_t> indices;
  TColorTable palette{};
  int bits = 8;
  int colours = 256;
  bool alpha = false;
  int backgroundIndex = 0;
  int transparentIndex = 0;
};

void SpreadBilevel(TImgBitmap& image, TIndexedFrame& frame) {
  const int width = image.Width();
  frame.palette[0] = TRGB{0, 0, 0};
  frame.palette[1] = TRGB{255, 255, 255};
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.GetScanline(y);
    uint8_t* target = frame.indices.data() + int64_t(y) * width;
    for (int x = 0; x < width; ++x) target[x] = RowBit(row, x) ? 1 : 0;
  }
}

// Indices of a 24-bit or paletted working image through a quantizer; also
// the index the quantizer gives a colour (background, transparent colour).
void QuantizeFrame(TImgBitmap& image, TIndexedFrame& frame, const TIOParamsVals& params) {
  // The quantizer is given the frame's colour count, not the table size, so with alpha the
  // reserved last index stays out of its range.
  TImgQuantizer quantizer(image, frame.palette.data(), frame.colours);
  const int width = image.Width();
  const bool paletted = image.PixelFormat() == imgPal8;
  const TRGB* imagePalette = image.Palette();
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = image.GetScanline(y);
    uint8_t* target = frame.indices.data() + int64_t(y) * width;
    for (int x = 0; x < width; ++x) {
      // With alpha and 8 bits there are 255 colours: indices 0 to 254 pass unchanged and index 255
      // is mapped to its nearest colour, leaving 255 free for transparency.
      if (paletted) {
        // An index the smaller palette does not hold (or the transparent
        // one) goes to the nearest colour that it does.
        target[x] = row[x] < frame.colours ? row[x]
                                           : uint8_t(quantizer.MapToIndex(imagePalette[row[x]]));
      } else {
        target[x] = uint8_t(quantizer.MapToIndex(TRGB{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]}));
      }
    }
  }
  frame.backgroundIndex = quantizer.MapToIndex(params.GifBackgroundColor);
  frame.transparentIndex = quantizer.MapToIndex(params.GifTransparentColor);
}

// Marks every pixel whose alpha is below 255 with the transparent index.
void ApplyAlpha(TImgBitmap& image, TIndexedFrame& frame) {
  TImgBitmap* alpha = image.GetAlphaChannel();
  if (alpha == nullptr) return;
  const int width = image.Width();
  for (int y = 0; y < image.Height(); ++y) {
    const uint8_t* row = alpha->GetScanline(y);
    uint8_t* target = frame.indices.data() + int64_t(y) * width;
    for (int x = 0; x < width; ++x)
      if (row[x] != 255) target[x] = uint8_t(frame.transparentIndex);
  }
}

}  // namespace

// Writes the bitmap as a single frame: first a working image in a format that can be indexed, then
// indices and palette, then header, global table, control block, descriptor, LZW data and comments
// in file order. The caller's bitmap is used directly when its format already fits; otherwise a
// copy is converted. An empty bitmap aborts.
void GifWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  progress.Report(0);
  if (progress.Aborted() || bitmap.IsEmpty()) {
    if (bitmap.IsEmpty()) progress.SetAborted();
    return;
  }
  TIndexedFrame frame;
  frame.alpha = bitmap.HasAlphaChannel();
  TImgBitmap* working = &bitmap;
  std::unique_ptr<TImgBitmap> copy;
  const bool bilevelWanted = params.BitsPerSample == 1;
  if (bilevelWanted) {
    if (bitmap.PixelFormat() != imgBW1) {
      TRGB dark, light;
      copy = ReduceToBilevel(bitmap, dark, light);
      // When the reduction gives no image, the general conversion to one bit takes its place.
      if (!copy) {
        copy = std::make_unique<TImgBitmap>();
        copy->Assign(&bitmap);
        copy->RemoveAlphaChannel();
        copy->SetPixelFormat(imgBW1);
      }
      working = copy.get();
    }
    // One bit leaves no index for transparency: a transparent image gets
    // two bits, black and white staying indices 0 and 1.
    frame.bits = frame.alpha ? 2 : 1;
  } else {
    // A depth outside 1 to 8, such as 24 from a true colour source, becomes 8.
    frame.bits = params.BitsPerSample >= 1 && params.BitsPerSample <= 8 ? params.BitsPerSample : 8;
    const TImgPixelFormat format = bitmap.PixelFormat();
    if (format != imgBGR24 && format != imgPal8) {
      copy = std::make_unique<TImgBitmap>();
      copy->Assign(&bitmap);
      copy->RemoveAlphaChannel();
      copy->SetPixelFormat(imgBGR24);
      working = copy.get();
    }
  }
  const int width = working->Width(), height = working->Height();
  // Width and height are written as 16-bit words, so anything above 65535 cannot be expressed.
  if (width > 65535 || height > 65535 || working->IsEmpty()) {
    progress.SetAborted();
    return;
  }
  frame.colours = 1 << frame.bits;
  // One index is taken from the image colours for transparency. With 4 bits the 16 entries become
  // 15 colours, 0 to 14, and index 15 marks transparent pixels.
  if (frame.alpha) {
    frame.colours -= 1;
    params.GifHasTransparency = true;
  }
  frame.indices.assign(size_t(int64_t(width) * height + 9), 0);
  if (working->PixelFormat() == imgBW1) {
    SpreadBilevel(*working, frame);
    frame.backgroundIndex = NearestPaletteIndex(frame.palette.data(), 2, params.GifBackgroundColor);
    frame.transparentIndex = NearestPaletteIndex(frame.palette.data(), 2, params.GifTransparentColor);
  } else {
    QuantizeFrame(*working, frame, params);
  }
  if (frame.alpha) {
    // Replaces the index mapped from GifTransparentColor with the reserved one. This must come
    // before ApplyAlpha, which writes it into the pixels.
    frame.transparentIndex = frame.colours;
    // Alpha is taken from the caller's bitmap, not the working image, whose copies had their alpha
    // channel removed.
    ApplyAlpha(bitmap, frame);
  }
  progress.Report(30);
  if (progress.Aborted()) return;

  TWriter out(stream, progress);
  std::string version = params.GifVersion.substr(0, 6);
  // A version from the parameters is kept only when it has six characters and begins with GIF.
  if (version.size() < 6 || version.compare(0, 3, "GIF") != 0) version = "GIF89a";
  out.Write(version.data(), 6);
  out.Word(uint16_t(width));
  out.Word(uint16_t(height));
  // The top bit announces the global table; the bit count less one stands both as table size and
  // as colour resolution. For 8 bits the byte is 0xF7, for 2 bits 0x91.
  out.Byte(uint8_t(0x80 | (frame.bits - 1) | (frame.bits - 1) << 4));
  out.Byte(uint8_t(frame.backgroundIndex));
  out.Byte(0);
  uint8_t table[768] = {};
  const int entries = 1 << frame.bits;
  for (int i = 0; i < entries; ++i) {
    // The file holds red first, the reverse of the order ReadColorTable builds in memory.
    table[i * 3] = frame.palette[size_t(i)].r;
    table[i * 3 + 1] = frame.palette[size_t(i)].g;
    table[i * 3 + 2] = frame.palette[size_t(i)].b;
  }
  out.Write(table, entries * 3);

  // The 8 in the flags byte puts 2 into the disposal bits, whatever GifDisposal holds. The delay
  // goes low byte first, and the closing 0 ends the extension.
  const uint8_t control[8] = {0x21, 0xF9, 4, uint8_t((params.GifHasTransparency ? 1 : 0) | 8),
                              uint8_t(params.GifDelay), uint8_t(params.GifDelay >> 8),
                              uint8_t(frame.transparentIndex), 0};
  out.Write(control, 8);
  out.Byte(',');
  out.Word(uint16_t(params.GifXPos));
  out.Word(uint16_t(params.GifYPos));
  out.Word(uint16_t(width));
  out.Word(uint16_t(height));
  // 64 is the interlace bit that TFrameHeader tests; the local table bit stays clear, so the frame
  // uses the global table.
  out.Byte(params.GifInterlaced ? 64 : 0);
  progress.Report(70);
  if (progress.Aborted()) return;

  const TGifLzwEncodeProc encode = params.GifLzwEncoder != nullptr ? params.GifLzwEncoder : GifLzwEncoderCell;
  if (encode == nullptr) {
    progress.SetAborted();
    return;
  }
  // The encoder's outcome is judged by the stream position: if it has not moved, no image data
  // were written.
  const int64_t before = stream.Position();
  encode(stream, height, width, frame.bits, frame.indices.data(), params.GifInterlaced);
  if (stream.Position() == before) progress.SetAborted();
  copy.reset();
  frame.indices.clear();

  // A zero length would end the extension early: long lines go in pieces
  // of 255, empty ones are left out.
  out.Byte(0x21);
  out.Byte(0xFE);
  for (const std::string& line : params.GifComments) {
    // A line of 600 characters goes out as pieces of 255, 255 and 90, which ReadComment returns as
    // three lines.
    for (size_t at = 0; at < line.size(); at += 255) {
      const size_t piece = std::min<size_t>(255, line.size() - at);
      out.Byte(uint8_t(piece));
      out.Write(line.data() + at, int64_t(piece));
    }
  }
  out.Byte(0);
  out.Byte(';');
  if (!progress.Aborted()) progress.Report(100);
}

void GifWriteFile(const std::string& fileName, TImgBitmap& bitmap, TIOParamsVals& params,
                  TCodecProgress& progress) {
  TImgSaveFile file(fileName);
  GifWrite(file.Stream(), bitmap, params, progress);
  // The file is committed only after a write without an abort, and a failed commit is itself
  // reported as an abort.
  if (!progress.Aborted() && !file.Commit()) progress.SetAborted();
}

// --- removing a frame -----------------------------------------------------------------

namespace {

// Copies sub-blocks to `copy` (when given); false when a length runs past
// the end of the data (what was there is copied).
bool CopySubBlocks(TStream& source, TStream* copy) {
  uint8_t length = 0;
  uint8_t block[256];
  for (;;) {
    if (!ReadByte(source, length)) return false;
    block[0] = length;
    // The data go behind their length byte, so one write passes on both; the buffer holds 1 + 255
    // bytes. For the terminator only the length byte is written.
    const int64_t got = length == 0 ? 0 : source.Read(block + 1, length);
    if (copy != nullptr) copy->Write(block, 1 + std::max<int64_t>(got, 0));
    if (length == 0) return true;
    if (got < length) return false;
  }
}

}  // namespace

// Copies the source block by block, leaving out frame n and the control blocks just before it, and
// returns the number of frames kept. Without a copy stream it only counts. The source must stand
// at the header; anything that is not a GIF gives 0 and writes nothing.
int GifRemoveFrameStream(TStream& source, int32_t n, TStream* copy) {
  uint8_t header[13] = {};
  if (source.Read(header, 13) != 13 || std::memcmp(header, "GIF", 3) != 0) return 0;
  std::memcpy(header + 3, "89a", 3);
  if (copy != nullptr) copy->Write(header, 13);
  if ((header[10] & 0x80) != 0) {
    uint8_t table[768] = {};
    // Three bytes an entry: size bits of 1 give 3 << 2 = 12 bytes for 4 entries, and the largest
    // value, 7, gives 768, the size of the buffer.
    const int64_t length = int64_t(3) << ((header[10] & 7) + 1);
    const int64_t got = source.Read(table, length);
    if (copy != nullptr) copy->Write(table, std::max<int64_t>(got, 0));
  }
  int kept = 0;
  // Position in the source, which advances for the dropped frame too; kept would fall behind it
  // and could match n a second time.
  int counter = 0;
  for (;;) {
    uint8_t introducer = 0;
    if (!ReadByte(source, introducer) || introducer == ';') {
      const uint8_t trailer = ';';
      if (copy != nullptr) copy->Write(&trailer, 1);
      break;
    }
    if (introducer == '!') {
      uint8_t label = 0;
      // The stream has ended: the next introducer read fails as well, and that branch writes the
      // trailer.
      if (!ReadByte(source, label)) continue;
      // Control blocks precede their frame, so while the counter equals n they belong to the frame
      // being dropped. Comments and other extensions at the same place are kept.
      const bool drop = label == 0xF9 && counter == n;
      const uint8_t start[2] = {introducer, label};
      if (!drop && copy != nullptr) copy->Write(start, 2);
      CopySubBlocks(source, drop ? nullptr : copy);
      continue;
    }
    if (introducer != ',') {
      if (copy != nullptr) copy->Write(&introducer, 1);
      continue;
    }
    const bool drop = counter == n;
    TStream* target = drop ? nullptr : copy;
    uint8_t descriptor[10] = {','};
    if (source.Read(descriptor + 1, 9) != 9) break;
    if (target != nullptr) target->Write(descriptor, 10);
    if ((descriptor[9] & 0x80) != 0) {
      uint8_t table[768] = {};
      const int64_t length = int64_t(3) << ((descriptor[9] & 7) + 1);
      const int64_t got = source.Read(table, length);
      if (target != nullptr) target->Write(table, std::max<int64_t>(got, 0));
    }
    uint8_t codeSize = 0;
    if (!ReadByte(source, codeSize)) break;
    if (target != nullptr) target->Write(&codeSize, 1);
    const bool whole = CopySubBlocks(source, target);
    if (!drop) ++kept;
    ++counter;
    if (!whole) break;
  }
  return kept;
}

// Builds the shortened GIF in memory and replaces the file only when writeBack is set; otherwise
// the call just returns how many frames would remain. A file without the GIF signature returns 0
// and is not rewritten.
int GifRemoveFrame(const std::string& fileName, int32_t n, bool writeBack) {
  TImgMemoryStream copy;
  int kept = 0;
  {
    // This stream lives only in the inner block, so it is gone before the same file name is opened
    // for saving.
    TImgFileStream file(fileName, TImgFileStream::fmOpenRead);
    uint8_t signature[3] = {};
    const bool isGif = file.Read(signature, 3) == 3 && std::memcmp(signature, "GIF", 3) == 0;
    if (!isGif) return 0;
    // The signature test moved the position by three bytes, and the copier expects to read the
    // whole header.
    file.SetPosition(0);
    kept = GifRemoveFrameStream(file, n, &copy);
  }
  if (writeBack) {
    TImgSaveFile target(fileName);
    bool failed = false;
    WriteOrAbort(target.Stream(), failed, copy.Data().data(), int64_t(copy.Data().size()));
    if (!failed) target.Commit();
  }
  return kept;
}

// The registry offers GIF only while the LZW coders are installed
// (SyncGifRecord).
TFormatCodec GifCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    int32_t frames = 0;
    GifRead(stream, image, frames, params, progress, args.PreviewOnly, args.Mask, false);
    args.ImageCount = frames;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { GifWrite(stream, image, params, progress); };
  procs.Test = [](TStream& stream) { return StreamStartsWith(stream, "GIF"); };
  // No frame has the number -1, so none is dropped and the count covers them all; with no copy
  // stream nothing is written.
  procs.Count = [](TStream& stream) { return GifRemoveFrameStream(stream, -1, nullptr); };
  return {ioGIF, procs};
}

}  // namespace img

/*
 * Loads one entry of an icon or cursor directory into a bitmap and mask, and writes a bitmap as an
 * icon file in one or more sizes. Reading goes from the directory to the entry's data, hands PNG
 * data to the registered PNG reader and otherwise takes header, palette, XOR rows and AND rows,
 * each position derived from the one before. Icons and cursors share this path, with a flag for
 * their differing directory fields. Writing puts down an empty directory, then the images, and
 * goes back to fill the directory in. Failures are reported through the progress record.
 */
#include "imaging/codecs/ico_codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/byte_order.h"
#include "imaging/codecs/bmp_codec.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/container/dib.h"
#include "imaging/io/format_registry.h"
#include "imaging/processing/processing.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {


constexpr int kDirectoryEntrySize = 16;

uint32_t LoadU32(const uint8_t* p) { return uint32_t(base::LoadLEInt32(p)); }

// A directory record as stored. The two 16-bit fields change their meaning in a cursor, so code
// that wants the depth must know which kind it is reading.
struct TIconEntry {
  int width = 0;   // 0: from the bitmap header
  int height = 0;
  int colourCount = 0;
  int reserved = 0;
  int planes = 0;  // cursor: hot spot x
  int bitCount = 0;  // cursor: hot spot y
  uint32_t size = 0;
  uint32_t offset = 0;
};

TIconEntry ParseEntry(const uint8_t* p) {
  TIconEntry entry;
  // A byte cannot hold 256, which is stored as 0; it stays 0 here, and the reader then takes the
  // size from the bitmap header.
  entry.width = p[0];
  entry.height = p[1];
  entry.colourCount = p[2];
  entry.reserved = p[3];
  entry.planes = base::LoadLE16(p + 4);
  entry.bitCount = base::LoadLE16(p + 6);
  entry.size = LoadU32(p + 8);
  entry.offset = LoadU32(p + 12);
  return entry;
}

// Bits that hold `colours` values: log2 of a power of two, else the
// position of the highest set bit + 1; 0 for none.
int BitsForColours(int colours) {
  if (colours <= 0) return 0;
  int high = 0;
  while ((colours >> (high + 1)) != 0) ++high;
  // 16 gives 4, 17 gives 5 and 255 gives 8. A single colour gives 0, the same as none.
  return (colours & (colours - 1)) == 0 ? high : high + 1;
}

// Judges the directory alone, without looking at the images, and puts the stream back. Type 1
// (icon) and type 2 (cursor) both pass, so the test does not tell the two apart.
bool HeaderTest(TStream& stream) {
  const int64_t start = stream.Position();
  const int64_t size = stream.Size();
  bool found = false;
  uint8_t header[6] = {};
  // The header and one record take 6 + 16 = 22 bytes, and image data must follow them.
  if (size - start > 22 && stream.Read(header, 6) == 6 && base::LoadLE16(header) == 0 &&
      (base::LoadLE16(header + 2) == 1 || base::LoadLE16(header + 2) == 2) && base::LoadLE16(header + 4) > 0) {
    const int count = base::LoadLE16(header + 4);
    found = true;
    for (int i = 0; i < count && found; ++i) {
      uint8_t bytes[kDirectoryEntrySize];
      if (stream.Read(bytes, kDirectoryEntrySize) != kDirectoryEntrySize) {
        found = false;
        break;
      }
      const TIconEntry entry = ParseEntry(bytes);
      // The stream stands behind the record just read, so an image may not start inside the
      // records seen so far: the first record needs an offset of at least 22.
      found = entry.reserved == 0 && entry.size != 0 && int64_t(entry.offset) >= stream.Position() - start;
    }
  }
  stream.SetPosition(start);
  return found;
}

// Reads a PNG entry through the registry's PNG reader.
void ReadPngEntry(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
                  TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask, int64_t length) {
  // Without a registered PNG reader the entry fails. A mask the reader made passes to the caller
  // when one is wanted; otherwise the caller's mask stays as it was.
  const FormatRecord* png = FormatByType(ioPNG);
  if (png == nullptr || !png->ReadProc) {
    progress.SetAborted();
    return;
  }
  const TReadProc read = png->ReadProc;
  TCodecReadArgs args;
  args.PreviewOnly = previewOnly;
  args.DataLimit = length;
  read(stream, bitmap, params, progress, args);
  if (!noMask && args.Mask) mask = std::move(args.Mask);
}

struct TIconImage {
  int width = 0;
  int height = 0;
  int bits = 0;
  // Full size at any depth, so an 8-bit index names an entry even when the file's palette is
  // shorter.
  std::array<TRGB, 256> palette{};
  // Absolute stream position of the first stored XOR row; the AND rows are located from it.
  int64_t xorStart = 0;
};

// Decodes the XOR and AND planes of an entry into the bitmap and mask; false
// when the file holds less than the planes. A 32-bit entry's colours carry
// their own alpha, so only its XOR plane must be whole.
bool DecodeIconPixels(TStream& stream, TImgBitmap& bitmap, const TIconImage& image, const TRGB& background,
                      TImgMask* mask) {
  const int width = image.width, height = image.height, bits = image.bits;
  const int64_t xorLength = DibRowLength(width, bits);
  const int64_t andLength = DibRowLength(width, 1);
  // The AND plane starts after the whole XOR plane, so the loop seeks to and fro between the two
  // for each row.
  const int64_t andStart = image.xorStart + xorLength * height;
  std::vector<uint8_t> xorRow(size_t(xorLength) + 4, 0), andRow(size_t(andLength) + 4, 0);
  const bool whiteBackground = background == TRGB{255, 255, 255};
  const bool invertedPalette = image.palette[0] == TRGB{255, 255, 255};
  bool complete = true;
  for (int k = 0; k < height; ++k) {
    // Rows are stored from the bottom up: the first one belongs to the last line of the bitmap.
    const int y = height - 1 - k;
    stream.SetPosition(image.xorStart + xorLength * k);
    // A row the file cuts off is the last one with data: the rows after it
    // stay blank, and the work ends with the data.
    const bool ended = !ReadZeroFilled(stream, xorRow.data(), xorLength);
    complete = complete && !ended;
    stream.SetPosition(andStart + andLength * k);
    // The read stands first in the condition, so the AND row is fetched at any depth; at 32 bits
    // its result does not count.
    complete = (ReadZeroFilled(stream, andRow.data(), andLength) || bits == 32) && complete;
    uint8_t* row = bitmap.GetScanline(y);
    uint8_t* maskRow = mask != nullptr ? mask->GetScanline(y) : nullptr;
    // Two colours other than black and white take the paletted road.
    switch (bits == 1 && bitmap.PixelFormat() != imgBW1 ? 8 : bits) {
      case 1:
        // Black and white in either order: the bits, inverted for a palette
        // that starts with white.
        std::memcpy(row, xorRow.data(), size_t(bitmap.RowLength()));
        for (int x = 0; x < width; ++x) {
          const bool index = RowBit(row, x);
          if (!RowBit(andRow.data(), x)) {
            // A set bit is white in the bitmap, so with white as palette entry 0 the stored bit is
            // turned over.
            SetRowBit(row, x, index != invertedPalette);
            continue;
          }
          if (maskRow != nullptr) maskRow[x] = 0;
          // A transparent pixel goes by its stored bit and not by the palette: 0 becomes the
          // background and 1 its opposite. A background other than white counts as black here.
          SetRowBit(row, x, index != whiteBackground);
        }
        break;
      case 4:
      case 8:
      case 24:
        // A pixel whose AND bit is set is transparent: it takes the
        // background (for callers without the mask) and 0 in the mask.
        for (int x = 0; x < width; ++x) {
          TRGB colour;
          if (bits == 24) {
            colour = TRGB{xorRow[size_t(x) * 3], xorRow[size_t(x) * 3 + 1], xorRow[size_t(x) * 3 + 2]};
          } else {
            // Four-bit pixels lie two to a byte, the left one in the high half: 0x5A gives index 5
            // for even x and 10 for the odd x after it.
            const int index = bits == 8   ? xorRow[size_t(x)]
                              : bits == 1 ? int(RowBit(xorRow.data(), x))
                              : (x & 1)   ? xorRow[size_t(x / 2)] & 15
                                          : xorRow[size_t(x / 2)] >> 4;
            colour = image.palette[size_t(index)];
          }
          if (RowBit(andRow.data(), x)) {
            colour = background;
            if (maskRow != nullptr) maskRow[x] = 0;
          }
          row[3 * x] = colour.b;
          row[3 * x + 1] = colour.g;
          row[3 * x + 2] = colour.r;
        }
        break;
      // The fourth byte goes into the mask as it is; the AND row and the background play no part
      // at this depth.
      case 32:
        for (int x = 0; x < width; ++x) {
          row[3 * x] = xorRow[size_t(x) * 4];
          row[3 * x + 1] = xorRow[size_t(x) * 4 + 1];
          row[3 * x + 2] = xorRow[size_t(x) * 4 + 2];
          if (maskRow != nullptr) maskRow[x] = xorRow[size_t(x) * 4 + 3];
        }
        break;
      default:
        // A bit count with no decoder here: blank rows are not the picture.
        return false;
    }
    if (ended) break;
  }
  return complete;
}

void ReadIconOrCursor(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
                      TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask, bool cursor) {
  // Directory offsets count from here, so an icon that does not begin at position 0 of its stream
  // can be read.
  const int64_t start = stream.Position();
  const int64_t streamSize = stream.Size();
  uint8_t header[6] = {};
  if (stream.Read(header, 6) != 6) {
    progress.SetAborted();
    return;
  }
  // Data that begin with BM are a bitmap file and go whole to the BMP reader, from the position
  // where the header was read.
  if (!cursor && header[0] == 'B' && header[1] == 'M') {
    stream.SetPosition(start);
    BmpRead(stream, bitmap, streamSize - start, params, progress, previewOnly, false, mask, noMask);
    return;
  }
  const int count = base::LoadLE16(header + 4);
  // A directory without entries holds no picture at all.
  if (count == 0) {
    progress.SetAborted();
    return;
  }
  const int index = cursor ? params.CurImageIndex : params.IcoImageIndex;
  // An index outside the directory returns with the bitmap, the mask and the abort state
  // untouched.
  if (index < 0 || index >= count) return;
  // The records up to the wanted one must be there: index 2 needs 6 + 3 * 16 = 54 bytes.
  if (start + 6 + int64_t(index + 1) * kDirectoryEntrySize > streamSize) {
    progress.SetAborted();
    return;
  }

  // Lists size and depth of up to 16 entries, whichever one is loaded; the stream stands at the
  // first record here. Cursors are left out, as their bitCount field is a hot spot coordinate.
  if (!cursor) {
    params.IcoSizes.fill(TIcoSize{});
    params.IcoBitCounts.fill(0);
    for (int i = 0; i < std::min(count, 16); ++i) {
      uint8_t bytes[kDirectoryEntrySize] = {};
      if (stream.Read(bytes, kDirectoryEntrySize) != kDirectoryEntrySize) break;
      const TIconEntry entry = ParseEntry(bytes);
      params.IcoSizes[size_t(i)] = TIcoSize{entry.width, entry.height};
      const int bits = entry.bitCount != 0 ? entry.bitCount : BitsForColours(entry.colourCount);
      // An entry that tells no depth is listed with 24 bits.
      params.IcoBitCounts[size_t(i)] = bits != 0 ? bits : 24;
    }
  }
  // The listing has moved the stream for icons, so the wanted record is sought afresh.
  stream.SetPosition(start + 6 + int64_t(index) * kDirectoryEntrySize);
  uint8_t entryBytes[kDirectoryEntrySize] = {};
  stream.Read(entryBytes, kDirectoryEntrySize);
  const TIconEntry entry = ParseEntry(entryBytes);
  const int64_t dataStart = start + int64_t(entry.offset);
  // Eight bytes are the least the signature test below needs to tell PNG data from a bitmap
  // header.
  if (dataStart + 8 > streamSize) {
    progress.SetAborted();
    return;
  }
  stream.SetPosition(dataStart);
  uint8_t info[40] = {};
  stream.Read(info, 8);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(info, kPngSignature, 8) == 0) {
    stream.SetPosition(dataStart);
    // The size in the directory may exceed what the stream holds, hence the smaller of the two.
    ReadPngEntry(stream, bitmap, params, previewOnly, progress, mask, noMask,
                 std::min<int64_t>(entry.size, streamSize - dataStart));
    return;
  }
  stream.SetPosition(dataStart);
  if (stream.Read(info, 40) != 40) {
    progress.SetAborted();
    return;
  }
  const uint32_t infoSize = LoadU32(info);
  const int32_t headerWidth = base::LoadLEInt32(info + 4);
  const int32_t headerHeight = base::LoadLEInt32(info + 8);
  const int headerBits = base::LoadLE16(info + 14);

  // Pixels per metre become dots per inch: 3780 / 100 * 2.54 = 96.01, rounded to 96. A result
  // below 1, as from an empty field, is replaced by the default.
  int dpiX = int(RoundHalfEven((long double)base::LoadLEInt32(info + 24) / 100 * 2.54L));
  int dpiY = int(RoundHalfEven((long double)base::LoadLEInt32(info + 28) / 100 * 2.54L));
  params.SetDotsPerInchX(dpiX < 1 ? DefaultDpiX : dpiX);
  params.SetDotsPerInchY(dpiY < 1 ? DefaultDpiY : dpiY);

  TIconImage image;
  image.bits = headerBits;
  // The directory stands in for a header without a depth. For a cursor just the colour count can,
  // because bitCount holds the hot spot.
  if (image.bits == 0) image.bits = cursor ? BitsForColours(entry.colourCount)
                                           : entry.bitCount != 0 ? entry.bitCount : BitsForColours(entry.colourCount);
  // A depth such as 16 passes here, and the parameters are set from it; its pixels are refused
  // later by the default case in DecodeIconPixels.
  if (image.bits == 0 || image.bits > 32) {
    progress.SetAborted();
    return;
  }
  if (cursor) {
    params.SamplesPerPixel = 1;
    params.BitsPerSample = image.bits;
    params.CurHotSpotX = entry.planes;
    params.CurHotSpotY = entry.bitCount;
  } else if (image.bits > 8) {
    params.BitsPerSample = 8;
    params.SamplesPerPixel = image.bits == 32 ? 4 : 3;
  } else {
    params.BitsPerSample = image.bits;
    params.SamplesPerPixel = 1;
  }

  // The header's height covers the XOR and the AND plane, hence the half. A 256 x 256 icon has
  // zeros in the directory and 256 x 512 in the header, which gives 256 x 256.
  image.width = entry.width != 0 ? entry.width : headerWidth;
  image.height = entry.height != 0 ? entry.height : headerHeight / 2;
  // When an icon's directory and header disagree on the width, the header decides both dimensions
  // if its values are below 2048: a directory width of 16 with a header of 48 x 96 loads as 48 x
  // 48.
  if (!cursor && entry.width != headerWidth && entry.width != 0 && headerWidth != 0 && headerWidth < 2048 &&
      headerHeight < 2048) {
    image.width = headerWidth;
    image.height = headerHeight / 2;
  }
  params.ImageWidth = image.width;
  params.ImageHeight = image.height;

  params.FreePalette();
  int paletteCount = 0;
  if (cursor) {
    // The count byte ends at 255, which is taken as 256; 0 means the full number for the depth.
    // The result is at most 256, the number of entries quads below has room for.
    if (image.bits == 1 || image.bits == 4 || image.bits == 8)
      paletteCount = entry.colourCount == 255 ? 256 : entry.colourCount != 0 ? entry.colourCount : 1 << image.bits;
  } else if (image.bits <= 8) {
    paletteCount = 1 << image.bits;
  }
  // The palette follows the header, whose own size field says how long it is.
  const int64_t paletteStart = dataStart + std::max<int64_t>(40, infoSize < 1024 ? infoSize : 40);
  // A stated header size of 1024 or more is taken as 40, and so is one below 40, so a damaged
  // field cannot send the palette far off. A size of 108 is followed as it stands.
  stream.SetPosition(paletteStart);
  if (paletteCount > 0) {
    uint8_t quads[1024] = {};
    // Missing entries come out black. A preview accepts that; a full read is marked as aborted but
    // goes on.
    if (!ReadZeroFilled(stream, quads, int64_t(paletteCount) * 4) && !previewOnly) progress.SetAborted();
    for (int i = 0; i < paletteCount; ++i)
      image.palette[size_t(i)] = TRGB{quads[i * 4], quads[i * 4 + 1], quads[i * 4 + 2]};
    params.SetPalette(image.palette.data(), paletteCount);
  }
  // The pixels start right behind the entries counted above, so a wrong paletteCount would shift
  // the whole picture.
  image.xorStart = paletteStart + int64_t(paletteCount) * 4;
  // A preview ends with the parameters and palette set, before the bitmap or mask is touched.
  if (previewOnly) return;

  // Two colours load as a 1-bit picture only when they are black and white.
  const TImgPixelFormat format =
      image.bits == 1 && BmpPaletteIsBlackAndWhite(image.palette.data()) ? imgBW1 : imgBGR24;
  // A picture the file cannot hold the XOR rows of is refused before any
  // memory is set aside for it.
  const bool held = image.width > 0 && image.height > 0 &&
                    (streamSize - image.xorStart) / DibRowLength(image.width, image.bits) >= image.height;
  // The test for held divides the bytes left by the row length, so a huge height cannot overflow a
  // product, and its checks for positive sizes come first to keep the divisor above zero. A 32 x
  // 32 picture at 24 bits needs 32 rows of 96 bytes.
  if (!held || !ImageSizeAllowed(image.width, image.height, format) ||
      !bitmap.Allocate(image.width, image.height, format)) {
    progress.SetAborted();
    return;
  }
  // Points into mask, which keeps the ownership. It stays null when no mask is wanted or its
  // memory cannot be had, and decoding then goes on without it.
  TImgMask* alpha = nullptr;
  if (!noMask) {
    if (!mask) mask = std::make_unique<TImgMask>();
    if (mask->Allocate(image.width, image.height, 8)) {
      // Starts opaque, because below 32 bits the decoder writes just the zeros of transparent
      // pixels.
      mask->Fill(255);
      mask->Full = false;
      alpha = mask.get();
    }
  }
  // Cursors decode as icons do: a 32-bit cursor's shape is its alpha. The
  // planes the file holds stay; a cut file is not taken as whole.
  if (!DecodeIconPixels(stream, bitmap, image, cursor ? params.CurBackground : params.IcoBackground, alpha))
    progress.SetAborted();
  if (noMask) return;
  // A mask that could not be allocated is not handed to the caller.
  if (alpha == nullptr) {
    mask.reset();
    return;
  }
  // An icon that turns out fully opaque is returned without a mask; a cursor keeps its mask even
  // then.
  if (!cursor) {
    alpha->CheckFull();
    if (alpha->Full) mask.reset();
  }
}

}  // namespace

bool IcoHeaderTest(TStream& stream) { return HeaderTest(stream); }
bool CurHeaderTest(TStream& stream) { return HeaderTest(stream); }

// Takes the count from the header without checking the type, 0 when fewer than 6 bytes are left,
// and restores the position. Test the header first, as the codec's Count does.
int IcoImageCount(TStream& stream) {
  const int64_t start = stream.Position();
  uint8_t header[6] = {};
  const int count = stream.Read(header, 6) == 6 ? base::LoadLE16(header + 4) : 0;
  stream.SetPosition(start);
  return count;
}

void IcoRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask) {
  ReadIconOrCursor(stream, bitmap, params, previewOnly, progress, mask, noMask, false);
}

void CurRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress, std::unique_ptr<TImgMask>& mask, bool noMask) {
  ReadIconOrCursor(stream, bitmap, params, previewOnly, progress, mask, noMask, true);
}

// --- writing ------------------------------------------------------------------------

namespace {

enum class TIconKind { bits1, bits4, bits8, bits24, bits32 };

// A request of 0 takes the depth from the parameters, where combinations not listed end as 8 bits.
// Another unknown request, such as 16, gives 24 bits.
TIconKind KindOf(int requested, const TIOParamsVals& params) {
  switch (requested) {
    case 8: return TIconKind::bits8;
    case 32: return TIconKind::bits32;
    case 4: return TIconKind::bits4;
    case 1: return TIconKind::bits1;
    case 0:
      if (params.SamplesPerPixel == 3 && params.BitsPerSample == 8) return TIconKind::bits24;
      if (params.SamplesPerPixel == 4 && params.BitsPerSample == 8) return TIconKind::bits32;
      if (params.SamplesPerPixel == 1 && params.BitsPerSample == 1) return TIconKind::bits1;
      if (params.SamplesPerPixel == 1 && params.BitsPerSample == 4) return TIconKind::bits4;
      return TIconKind::bits8;
    default:
      return TIconKind::bits24;
  }
}

int BitsOfKind(TIconKind kind) {
  switch (kind) {
    case TIconKind::bits1: return 1;
    case TIconKind::bits4: return 4;
    case TIconKind::bits8: return 8;
    case TIconKind::bits24: return 24;
    default: return 32;
  }
}


// The XOR rows of a paletted entry: index 0 is black and stands for
// transparent pixels, the quantizer's colours follow.
void WritePalettedRows(TProgressWriter& out, TImgBitmap& copy, TIOParamsVals& params, int bits) {
  const int colours = 1 << bits;
  std::array<TRGB, 256> quantized{};
  // Asks for one colour fewer, since index 0 is taken: at 4 bits the 15 colours fill entries 1 to
  // 15.
  TImgQuantizer quantizer(copy, quantized.data(), colours - 1);
  std::array<TRGB, 256> palette{};
  for (int i = 1; i < colours; ++i) palette[size_t(i)] = quantized[size_t(i - 1)];
  params.SetPalette(palette.data(), 256);
  const std::vector<uint8_t> quads = BmpWritePaletteQuads(palette.data(), colours);
  out.Write(quads.data(), int64_t(quads.size()));

  const int width = copy.Width(), height = copy.Height();
  TImgBitmap* alpha = copy.HasAlphaChannel() ? copy.GetAlphaChannel() : nullptr;
  const int64_t rowLength = DibRowLength(width, bits);
  std::vector<uint8_t> row(size_t(rowLength), 0);
  for (int y = height - 1; y >= 0; --y) {
    // The 4-bit branch ORs its halves into the row, so what the previous row left must be cleared
    // first.
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* source = copy.GetScanline(y);
    const uint8_t* alphaRow = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
    for (int x = 0; x < width; ++x) {
      int index = 0;
      // Partly transparent pixels (alpha 1 to 254) keep index 0 like fully transparent ones, which
      // agrees with the AND bit WriteAndRows sets for them. Opaque ones move up by one, as the
      // palette did.
      if (alphaRow == nullptr || alphaRow[x] == 255)
        index = quantizer.MapToIndex(TRGB{source[3 * x], source[3 * x + 1], source[3 * x + 2]}) + 1;
      if (bits == 8)
        row[size_t(x)] = uint8_t(index);
      else
        row[size_t(x / 2)] |= uint8_t((x & 1) ? index : index << 4);
    }
    if (!out.Write(row.data(), rowLength)) return;
  }
}

void WriteDirectRows(TProgressWriter& out, TImgBitmap& copy, int bits) {
  const int width = copy.Width(), height = copy.Height();
  TImgBitmap* alpha = bits == 32 && copy.HasAlphaChannel() ? copy.GetAlphaChannel() : nullptr;
  const int64_t rowLength = DibRowLength(width, bits);
  std::vector<uint8_t> row(size_t(rowLength), 0);
  for (int y = height - 1; y >= 0; --y) {
    const uint8_t* alphaRow = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
    PackDibDirectRow(copy.GetScanline(y), alphaRow, width, bits, row.data());
    if (!out.Write(row.data(), rowLength)) return;
  }
}

void WriteAndRows(TProgressWriter& out, TImgBitmap& copy, TIconKind kind) {
  const int width = copy.Width(), height = copy.Height();
  // At 24 bits the alpha is ignored and the AND rows are zero, which makes the whole picture
  // opaque.
  TImgBitmap* alpha = kind != TIconKind::bits24 && copy.HasAlphaChannel() ? copy.GetAlphaChannel() : nullptr;
  const int64_t rowLength = DibRowLength(width, 1);
  std::vector<uint8_t> row(size_t(rowLength), 0);
  for (int y = height - 1; y >= 0; --y) {
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* alphaRow = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
    if (alphaRow != nullptr)
      for (int x = 0; x < width; ++x)
        if (alphaRow[x] < 255) SetRowBit(row.data(), x, true);
    if (!out.Write(row.data(), rowLength)) return;
  }
}

}  // namespace

void IcoWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, const std::vector<int32_t>& bitCounts,
              const std::vector<TIcoSize>& sizes, TCodecProgress& progress) {
  // The count field in the header has 16 bits.
  const int n = int(std::min<size_t>(sizes.size(), 65535));
  if (bitmap.IsEmpty() || n == 0) {
    progress.SetAborted();
    return;
  }
  TProgressWriter out(stream, progress);
  const int64_t fileStart = stream.Position();
  uint8_t header[6] = {0, 0, 1, 0, uint8_t(n), uint8_t(n >> 8)};
  out.Write(header, 6);
  // One step of progress is one image here, not one row: with 4 sizes each counts for 25.
  progress.PerRowFactor = 100.0 / n;
  const int64_t directoryStart = stream.Position();
  // The directory stands before the images, but its sizes and offsets are known after them, so
  // zeros hold the place. A return from inside the loop leaves these zeros in the stream.
  std::vector<uint8_t> directory(size_t(n) * kDirectoryEntrySize, 0);
  out.Write(directory.data(), int64_t(directory.size()));

  params.FreePalette();
  // A source that is not 24-bit makes a requested depth of 0 come out as 1 bit in KindOf.
  if (bitmap.PixelFormat() != imgBGR24) {
    params.BitsPerSample = 1;
    params.SamplesPerPixel = 1;
  }
  for (int i = 0; i < n; ++i) {
    progress.RowCounter = i;
    if (!progress.ReportRow()) return;
    const TIcoSize size = sizes[size_t(i)];
    // A directory byte holds 1..256 (0 meaning 256).
    if (size.Width < 1 || size.Height < 1 || size.Width > 256 || size.Height > 256) {
      progress.SetAborted();
      return;
    }
    // Each size is resampled from the source and not from the size before it, so losses do not add
    // up.
    TImageProc proc;
    TImgBitmap& copy = proc.Image();
    copy.Assign(&bitmap);
    proc.Resample(size.Width, size.Height, copy.PixelFormat() == imgBW1 ? rfNone : rfFastLinear);
    const TIconKind kind = KindOf(i < int(bitCounts.size()) ? bitCounts[size_t(i)] : 0, params);
    const int bits = BitsOfKind(kind);
    // The format must be settled before the rows are written: 1-bit rows go out straight from the
    // bitmap, while the other writers expect three bytes per pixel.
    if (kind == TIconKind::bits1) {
      if (copy.PixelFormat() != imgBW1) copy.SetPixelFormat(imgBW1);
    } else if (copy.PixelFormat() != imgBGR24) {
      copy.SetPixelFormat(imgBGR24);
    }
    const int width = copy.Width(), height = copy.Height();
    const int64_t xorLength = DibRowLength(width, bits), andLength = DibRowLength(width, 1);

    const int64_t offset = stream.Position();
    uint8_t info[40] = {};
    base::StoreLE32(info, 40);
    base::StoreLE32(info + 4, width);
    // Counts the XOR and AND rows together; the reader halves it again.
    base::StoreLE32(info + 8, 2 * height);
    base::StoreLE16(info + 12, 1);
    base::StoreLE16(info + 14, uint16_t(bits));
    const bool paletted = bits <= 8;
    // For 16 x 16 at 4 bits the rows take 8 and 4 bytes, so (8 + 4) * 16 = 192 is stored. Direct
    // colour stores 0.
    base::StoreLE32(info + 20, paletted ? int32_t((xorLength + andLength) * height) : 0);
    // Dots per inch become pixels per metre: 96 / 2.54 * 100 = 3779.5, stored as 3780.
    base::StoreLE32(info + 24, int32_t(RoundHalfEven((long double)params.DotsPerInchX / 2.54L * 100)));
    base::StoreLE32(info + 28, int32_t(RoundHalfEven((long double)params.DotsPerInchY / 2.54L * 100)));
    out.Write(info, 40);

    if (kind == TIconKind::bits1) {
      // Black first and white second agrees with the bitmap's own bits, so the rows need no
      // inversion.
      const TRGB palette[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
      const std::vector<uint8_t> quads = BmpWritePaletteQuads(palette, 2);
      out.Write(quads.data(), int64_t(quads.size()));
      for (int y = height - 1; y >= 0; --y)
        if (!out.Write(copy.GetScanline(y), xorLength)) break;
    } else if (paletted) {
      WritePalettedRows(out, copy, params, bits);
    } else {
      WriteDirectRows(out, copy, bits);
    }
    WriteAndRows(out, copy, kind);
    // A failed write ends just the row loop it happens in, so the abort state is asked here before
    // the record is filled in.
    if (progress.Aborted()) return;

    uint8_t* record = directory.data() + size_t(i) * kDirectoryEntrySize;
    // A size of 256 wraps to 0, as the directory demands.
    record[0] = uint8_t(width & 255);
    record[1] = uint8_t(height & 255);
    // 256 does not fit the byte and becomes 255. Paletted entries store 0 as their depth, so a
    // reader goes by this count: 2 gives 1 bit, 16 gives 4 and 255 gives 8 in BitsForColours.
    record[2] = paletted ? uint8_t(std::min(1 << bits, 255)) : 0;
    base::StoreLE16(record + 4, paletted ? 0 : 1);
    base::StoreLE16(record + 6, paletted ? 0 : uint16_t(bits));
    // The size runs from the bitmap header to the end of the AND rows. The offset counts from the
    // start of the icon, not of the stream, as the reader expects.
    base::StoreLE32(record + 8, int32_t(stream.Position() - offset));
    base::StoreLE32(record + 12, int32_t(offset - fileStart));
  }
  const int64_t end = stream.Position();
  // Puts the finished records over the zeros, then returns behind the last image so that the
  // caller can go on from there.
  stream.SetPosition(directoryStart);
  out.Write(directory.data(), int64_t(directory.size()));
  stream.SetPosition(end);
}

TFormatCodec IcoCodec() {
  TFormatProcs icon;
  icon.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 TCodecReadArgs& args) {
    IcoRead(stream, image, params, args.PreviewOnly, progress, args.Mask, false);
    args.ImageCount = 1;
  };
  icon.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  const TCodecWriteArgs& args) {
    // Keeps the ranges below within the 16 entries the reader fills as well. A count of 0 gives no
    // sizes, which IcoWrite reports as an abort.
    const int count = std::clamp(args.IconCount, 0, 16);
    const std::vector<TIcoSize> sizes(params.IcoSizes.begin(), params.IcoSizes.begin() + count);
    const std::vector<int32_t> bitCounts(params.IcoBitCounts.begin(), params.IcoBitCounts.begin() + count);
    IcoWrite(stream, image, params, bitCounts, sizes, progress);
  };
  icon.Test = IcoHeaderTest;
  icon.Count = [](TStream& stream) { return IcoHeaderTest(stream) ? IcoImageCount(stream) : 0; };
  return {ioICO, icon};
}

TFormatCodec CurCodec() {
  TFormatProcs cursor;
  cursor.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   TCodecReadArgs& args) {
    CurRead(stream, image, params, args.PreviewOnly, progress, args.Mask, false);
    args.ImageCount = 1;
  };
  cursor.Test = CurHeaderTest;
  // Built from Test, which therefore has to be set first. No writer is entered for cursors.
  cursor.Count = OneImageWhen(cursor.Test);
  return {ioCUR, cursor};
}

}  // namespace img

/*
 * Finds the full-size composite image in a Paint Shop Pro file, unpacks its channels and writes
 * them as RGB pixels. The file is a chain of nested blocks, which NextBlock steps through at each
 * level, from the file down to the composite bank and the composite image. PspComposite carries
 * the results between the steps: the attributes must be read first, because unpacking a channel
 * depends on the size, bit depth and compression they give. PspReadImage then works out the row
 * stride and makes the pixels.
 */
#include "imaging/codecs/pack_psp.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace img {

namespace {

constexpr char kSignature[] = "Paint Shop Pro Image File\n\x1a";
constexpr int kHeaderSize = PspSignatureSize + 4;
constexpr int kMinMajorVersion = 4;

enum PspBlock : uint16_t {
  blockImage = 0,
  blockPalette = 2,
  blockChannel = 5,
  blockCompositeImage = 9,
  blockCompositeBank = 16,
  blockCompositeAttributes = 17,
};
enum PspCompression : uint16_t { compNone = 0, compRle = 1, compLz77 = 2 };
enum PspChannel : uint16_t { chanComposite = 0, chanRed = 1, chanGreen = 2, chanBlue = 3 };

struct PspBlockHeader {
  uint16_t id = 0;
  int64_t start = 0;  // first content byte
  int64_t end = 0;    // one past the last
};

// The block at `at` inside [.., limit); false when no block header lies there.
bool NextBlock(const TPackBytes& file, int64_t at, int64_t limit, PspBlockHeader& block) {
  // A block header takes 10 bytes: "~BK", a zero byte, a 16-bit id and a 32-bit content length.
  // Anything else at this place ends the walk quietly, whereas a block that overruns its container
  // is an error.
  if (at + 10 > limit || !file.Matches(at, "~BK")) return false;
  if (file.U8(at + 3) != 0) return false;
  block.id = file.Le16(at + 4);
  const int64_t length = file.Le32(at + 6);
  block.start = at + 10;
  block.end = block.start + length;
  if (block.end > limit) PackFail("block past its container");
  return true;
}

// ReadAttributes fills the first four fields, ReadPalette and ReadChannel the rest. The palette
// stays empty when the file has none, and a channel that was not found has size 0; PspReadImage
// relies on both.
struct PspComposite {
  int64_t width = 0;
  int64_t height = 0;
  int bitDepth = 0;
  int compression = 0;
  std::vector<TRGB> palette;
  std::vector<uint8_t> channels[4];  // indexed by PspChannel, uncompressed
};

std::vector<uint8_t> Inflate(const uint8_t* data, int64_t length, int64_t expected) {
  std::vector<uint8_t> out(static_cast<size_t>(expected));
  uLongf outLength = uLongf(expected);
  // outLength goes in as the room and comes back as the bytes written, so a stream that inflates
  // to less than expected is refused as well.
  if (uncompress(out.data(), &outLength, data, uLong(length)) != Z_OK || int64_t(outLength) != expected)
    PackFail("deflated channel damaged");
  return out;
}

std::vector<uint8_t> UnpackRle(const uint8_t* data, int64_t length, int64_t expected) {
  std::vector<uint8_t> out(static_cast<size_t>(expected));
  int64_t in = 0;
  size_t done = 0;
  while (done < out.size()) {
    if (in >= length) PackFail("short run-length channel");
    const uint8_t code = data[in++];
    // Codes above 128 are runs, the others literals: 131 repeats the next byte 3 times, 128 copies
    // the next 128 bytes, and 0 copies nothing.
    if (code > 128) {
      const size_t count = code - 128;
      if (in >= length || count > out.size() - done) PackFail("run past the channel");
      std::memset(out.data() + done, data[in++], count);
      done += count;
    } else {
      const size_t count = code;
      if (int64_t(count) > length - in || count > out.size() - done) PackFail("literal past the channel");
      std::memcpy(out.data() + done, data + in, count);
      in += int64_t(count);
      done += count;
    }
  }
  return out;
}

void ReadChannel(const TPackBytes& file, const PspBlockHeader& block, PspComposite& image) {
  TPackCursor at(file, block.start);
  const int64_t chunk = at.Le32();
  const int64_t packed = at.Le32();
  const int64_t unpacked = at.Le32();
  at.Skip(2);  // bitmap type
  const int channel = at.Le16();
  // The fields read above take 16 bytes, and chunk counts itself among them. Seeking by chunk
  // rather than reading on also passes over a longer header.
  if (chunk < 16) PackFail("channel chunk too short");
  at.Seek(block.start + chunk);
  if (channel > chanBlue || at.Position() + packed > block.end) PackFail("channel damaged");
  // Never more than the rows can use (four bytes of slack a row).
  const int64_t rowMax = (image.width * image.bitDepth / (image.bitDepth == 24 ? 3 : 1) + 7) / 8 + 4;
  // In a 24-bit image each channel has 8 bits a pixel, so a width of 10 allows 10 + 4 = 14 bytes a
  // row; at 4 bits a pixel, a width of 5 allows 3 + 4 = 7. This bounds the memory UnpackRle and
  // Inflate allocate.
  if (unpacked <= 0 || unpacked > rowMax * image.height) PackFail("channel size out of range");
  const uint8_t* data = at.Take(packed);
  // Deflate makes at most about 1032 bytes of one, the run-length coding 127 of 2.
  PackCheckExpansion(packed, unpacked, image.compression == compLz77 ? 1032 : 64);
  switch (image.compression) {
    case compNone:
      if (packed < unpacked) PackFail("channel data short");
      image.channels[channel].assign(data, data + unpacked);
      break;
    case compRle:
      image.channels[channel] = UnpackRle(data, packed, unpacked);
      break;
    case compLz77:
      image.channels[channel] = Inflate(data, packed, unpacked);
      break;
    default:
      PackFail("compression not supported");
  }
}

void ReadPalette(const TPackBytes& file, const PspBlockHeader& block, PspComposite& image) {
  TPackCursor at(file, block.start);
  const int64_t chunk = at.Le32();
  const int64_t count = at.Le32();
  if (chunk < 8 || count < 1 || count > 256) PackFail("palette damaged");
  at.Seek(block.start + chunk);
  const uint8_t* entries = at.Take(count * 4);
  if (at.Position() > block.end) PackFail("palette past its block");
  image.palette.resize(size_t(count));
  // Entries are four bytes apart, and the fourth byte is not used.
  for (int64_t i = 0; i < count; ++i)
    image.palette[size_t(i)] = TRGB{entries[4 * i], entries[4 * i + 1], entries[4 * i + 2]};
}

// The sub-blocks of a composite image block: palette and channels.
void ReadCompositeImage(const TPackBytes& file, const PspBlockHeader& block, PspComposite& image) {
  const int64_t chunk = file.Le32(block.start);
  if (chunk < 8 || block.start + chunk > block.end) PackFail("composite image damaged");
  PspBlockHeader sub;
  // Palette and channels may come in either order, since indices are looked up only after all
  // sub-blocks are read. A repeated channel replaces the earlier one.
  for (int64_t at = block.start + chunk; NextBlock(file, at, block.end, sub); at = sub.end) {
    if (sub.id == blockPalette) ReadPalette(file, sub, image);
    if (sub.id == blockChannel) ReadChannel(file, sub, image);
  }
}

// Reads the attributes chunk; true when it describes the full composite.
bool ReadAttributes(const TPackBytes& file, const PspBlockHeader& block, PspComposite& image) {
  TPackCursor at(file, block.start);
  const int64_t chunk = at.Le32();
  const int64_t width = int32_t(at.Le32());
  const int64_t height = int32_t(at.Le32());
  const int bitDepth = at.Le16();
  const int compression = at.Le16();
  at.Skip(2 + 4);  // planes, colour count
  const int type = at.Le16();
  // The fields up to the type take 24 bytes, including chunk itself.
  if (chunk < 24) PackFail("composite attributes damaged");
  if (type != 0) return false;  // a thumbnail
  // Channels are unpacked before the bitmap is made: the budget first.
  if (width <= 0 || height <= 0 || !ImageSizeAllowed(width, height, imgBGR24)) PackFail("image size refused");
  image.width = width;
  image.height = height;
  image.bitDepth = bitDepth;
  image.compression = compression;
  return true;
}

bool FindComposite(const TPackBytes& file, PspComposite& image) {
  PspBlockHeader block;
  for (int64_t at = kHeaderSize; NextBlock(file, at, file.Size(), block); at = block.end) {
    if (block.id != blockCompositeBank) continue;
    const int64_t chunk = file.Le32(block.start);
    if (chunk < 8 || block.start + chunk > block.end) PackFail("composite bank damaged");
    bool full = false;
    PspBlockHeader sub;
    for (int64_t s = block.start + chunk; NextBlock(file, s, block.end, sub); s = sub.end) {
      // full reflects the latest attributes block. Until it is true, image has no size or
      // compression, so composite images met before that are passed over.
      if (sub.id == blockCompositeAttributes) full = ReadAttributes(file, sub, image);
      if (sub.id == blockCompositeImage && full) {
        ReadCompositeImage(file, sub, image);
        return true;
      }
    }
  }
  return false;
}

// Index of pixel x in a row of 1, 4 or 8 bits.
int IndexAt(const uint8_t* row, int bits, int64_t x) {
  // The leftmost pixel sits in the highest bits: with 4 bits, pixel 0 is the upper half of byte 0
  // and pixel 1 the lower half; with 1 bit, pixel 0 is bit 7.
  if (bits == 8) return row[x];
  if (bits == 4) return (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 15;
  return (row[x / 8] >> (7 - x % 8)) & 1;
}

}  // namespace

bool PspHeaderTest(const TPackBytes& head) {
  // The size less one leaves out the terminating zero of the literal, which is not part of the
  // signature.
  return head.Has(0, kHeaderSize) && std::memcmp(head.Data(), kSignature, sizeof kSignature - 1) == 0;
}

void PspReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  if (!PspHeaderTest(file)) PackFail("not a Paint Shop Pro image");
  // Older files have no composite bank and another block header.
  if (file.Le16(PspSignatureSize) < kMinMajorVersion) PackFail("Paint Shop Pro file version not read");
  PspComposite c;
  if (!FindComposite(file, c)) PackFail("no composite image");
  const int bits = c.bitDepth;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) PackFail("bit depth not supported");
  PackAllocate(image, c.width, c.height, bits == 24 ? 8 : bits, bits == 24 ? 3 : 1);
  const int64_t rowBits = bits == 24 ? c.width * 8 : c.width * bits;
  // Rows may be stored packed to whole bytes or padded to 4 bytes: 10 pixels of 4 bits are 40
  // bits, which makes 5 bytes packed and 8 aligned.
  const int64_t packedRow = (rowBits + 7) / 8;
  const int64_t alignedRow = (rowBits + 31) / 32 * 4;
  const int first = bits == 24 ? chanRed : chanComposite;
  const int last = bits == 24 ? chanBlue : chanComposite;
  int64_t stride = 0;
  for (int ch = first; ch <= last; ++ch) {
    const int64_t size = int64_t(c.channels[ch].size());
    // The stored size alone tells which layout a channel has. A missing channel has size 0 and
    // matches neither, and all channels must agree because the pixel loop uses one stride for
    // them.
    const int64_t s = size == alignedRow * c.height ? alignedRow : size == packedRow * c.height ? packedRow : 0;
    if (s == 0 || (stride != 0 && s != stride)) PackFail("channel missing or of the wrong size");
    stride = s;
  }
  if (bits != 24 && c.palette.empty()) {
    c.palette.resize(size_t(1) << bits);
    for (size_t i = 0; i < c.palette.size(); ++i) {
      // Without a palette the indices become an even grey ramp from 0 to 255: at 4 bits, index 5
      // gives 5 * 255 / 15 = 85.
      const uint8_t v = uint8_t(i * 255 / (c.palette.size() - 1));
      c.palette[i] = TRGB{v, v, v};
    }
  }
  for (int64_t y = 0; y < c.height; ++y) {
    PackRowProgress(progress, y, c.height);
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    for (int64_t x = 0; x < c.width; ++x) {
      if (bits == 24) {
        PackPutRGB(row, x, c.channels[chanRed][size_t(y * stride + x)], c.channels[chanGreen][size_t(y * stride + x)],
                   c.channels[chanBlue][size_t(y * stride + x)]);
      } else {
        const int index = IndexAt(c.channels[chanComposite].data() + y * stride, bits, x);
        // A palette may have fewer entries than the bit depth can address, so an index past its
        // end gets a default colour instead of reading outside it.
        const TRGB colour = size_t(index) < c.palette.size() ? c.palette[size_t(index)] : TRGB{};
        PackPutRGB(row, x, colour.r, colour.g, colour.b);
      }
    }
  }
}

}  // namespace img

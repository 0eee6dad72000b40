#include "imaging/codecs/pack_psd.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace img {

namespace {

enum PsdMode {
  modeBitmap = 0,
  modeGrey = 1,
  modeIndexed = 2,
  modeRGB = 3,
  modeCMYK = 4,
  modeMultichannel = 7,
  modeDuotone = 8,
  modeLab = 9
};

enum PsdCompression { storedRaw = 0, storedPackBits = 1, storedZip = 2, storedZipPredicted = 3 };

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
  const bool deep = h.depth == 8 || h.depth == 16;
  switch (h.mode) {
    case modeBitmap:
      return h.depth == 1;
    case modeGrey:
    case modeDuotone:
    case modeMultichannel:
      return deep;
    case modeIndexed:
      return h.depth == 8;
    case modeRGB:
    case modeLab:
      return h.channels >= 3 && deep;
    case modeCMYK:
      return h.channels >= 4 && deep;
    default:
      return false;
  }
}

// Channels that make the colour: multichannel images are shown from their
// first three as cyan, magenta and yellow, or from the first as grey.
int64_t ColourChannels(const PsdHeader& h) {
  switch (h.mode) {
    case modeRGB:
    case modeLab:
      return 3;
    case modeCMYK:
      return 4;
    case modeMultichannel:
      return h.channels >= 3 ? 3 : 1;
    default:
      return 1;
  }
}

bool ModeTakesAlpha(int mode) {
  return mode == modeGrey || mode == modeDuotone || mode == modeRGB || mode == modeCMYK || mode == modeLab;
}

// The layer count of the layer section at `start` (its length field
// already read): negative when the merged image's first extra channel is its
// transparency, 0 when the file has no layers. Deep files keep their layers
// in an "Lr16" / "Lr32" block after the global mask.
int64_t LayerCount(const TPackBytes& file, int64_t start, int64_t length) {
  if (length < 4 || !file.Has(start, length)) return 0;
  const int64_t end = start + length;
  const int64_t infoLength = file.Be32(start);
  if (infoLength >= 2 && infoLength <= length - 4) return int16_t(file.Be16(start + 4));
  if (infoLength != 0) return 0;
  int64_t p = start + 4;
  if (end - p < 4) return 0;
  p += 4 + int64_t(file.Be32(p));
  while (p >= 0 && p <= end - 12) {
    if (!file.Matches(p, "8BIM") && !file.Matches(p, "8B64")) break;
    const int64_t blockLength = file.Be32(p + 8);
    const int64_t data = p + 12;
    if (blockLength > end - data) break;
    if (file.Matches(p + 4, "Lr16") || file.Matches(p + 4, "Lr32"))
      return blockLength >= 2 ? int16_t(file.Be16(data)) : 0;
    p = data + blockLength + (blockLength & 1);
  }
  return 0;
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

// Inflates `length` bytes into exactly `out.size()` bytes. The channels may
// come as one zlib stream or one each; output past the wanted planes (other
// channels) is dropped, but the stream must go on soundly: a cut or damaged
// end (checksum) is an error.
void Inflate(const uint8_t* data, int64_t length, std::vector<uint8_t>& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) PackFail("zlib unavailable");
  struct Ender {
    z_stream& z;
    ~Ender() { inflateEnd(&z); }
  } ender{z};
  constexpr int64_t kChunk = int64_t(1) << 30;
  int64_t in = 0;
  size_t done = 0;
  uint8_t spare[64];
  bool ended = false;
  while (!ended) {
    const bool full = done == out.size();
    const uInt offered = uInt(std::min(length - in, kChunk));
    const uInt room = full ? uInt(sizeof spare) : uInt(std::min(int64_t(out.size() - done), kChunk));
    z.next_in = const_cast<Bytef*>(data + in);
    z.avail_in = offered;
    z.next_out = full ? spare : out.data() + done;
    z.avail_out = room;
    const int result = inflate(&z, Z_NO_FLUSH);
    in += offered - z.avail_in;
    if (!full) done += room - z.avail_out;
    if (result == Z_STREAM_END) {
      ended = done == out.size();
      if (!ended && (in >= length || inflateReset(&z) != Z_OK)) PackFail("zip data too short");
    } else if (result == Z_BUF_ERROR) {  // no progress: the input ran out
      PackFail("zip data too short");
    } else if (result != Z_OK) {
      PackFail("zip data damaged");
    } else if (full && z.avail_out == 0) {
      ended = true;  // more channels follow: the wanted ones are whole
    }
  }
}

// Undoes the per-row differences of zip with prediction, in place.
void UndoPrediction(std::vector<uint8_t>& plain, int64_t rowBytes, int depth) {
  for (int64_t start = 0; start + rowBytes <= int64_t(plain.size()); start += rowBytes) {
    uint8_t* row = plain.data() + start;
    if (depth == 16) {
      uint16_t last = base::LoadBE16(row);
      for (int64_t i = 2; i + 1 < rowBytes; i += 2) {
        last = uint16_t(last + base::LoadBE16(row + i));
        base::StoreBE16(row + i, last);
      }
    } else {
      for (int64_t i = 1; i < rowBytes; ++i) row[i] = uint8_t(row[i] + row[i - 1]);
    }
  }
}

// The stored rows of the channels the reader uses, in any of the codings.
class TPsdRows {
 public:
  TPsdRows(const TPackBytes& file, int64_t dataStart, const PsdHeader& h, int compression, int64_t used,
           int64_t rowBytes)
      : file_(file),
        compression_(compression),
        height_(h.height),
        rowBytes_(rowBytes),
        expanded_(size_t(used), std::vector<uint8_t>(size_t(compression == storedPackBits ? rowBytes : 0))) {
    // The data must be able to hold the image before anything is allocated:
    // the row counts (PackBits makes at most 128 bytes of 2, zlib about 1032
    // of 1), or every raw row.
    const int64_t dataBytes = file.Size() - dataStart;
    const int64_t planeBytes = used * h.height * rowBytes;
    switch (compression) {
      case storedRaw:
        if (!file.Has(dataStart, planeBytes)) PackFail("image data missing");
        start_ = dataStart;
        break;
      case storedPackBits: {
        const int64_t countBytes = h.channels * h.height * 2;
        if (!file.Has(dataStart, countBytes)) PackFail("row counts missing");
        PackCheckExpansion(dataBytes, planeBytes, 64);
        const uint8_t* counts = file.At(dataStart, countBytes);
        rowStart_.resize(size_t(used * h.height));
        rowLength_.resize(size_t(used * h.height));
        int64_t offset = dataStart + countBytes;
        for (size_t i = 0; i < rowStart_.size(); ++i) {
          rowStart_[i] = offset;
          rowLength_[i] = base::LoadBE16(counts + 2 * i);
          offset += rowLength_[i];
        }
        if (!file.Has(rowStart_.back(), rowLength_.back())) PackFail("image data missing");
        break;
      }
      default:
        PackCheckExpansion(dataBytes, planeBytes, 1032);
        plain_.resize(size_t(planeBytes));
        Inflate(file.At(dataStart, dataBytes), dataBytes, plain_);
        if (compression == storedZipPredicted) UndoPrediction(plain_, rowBytes, h.depth);
        break;
    }
  }

  // Row y of channel c, rowBytes long, valid until the channel's next row.
  const uint8_t* Row(int64_t c, int64_t y) {
    const int64_t i = c * height_ + y;
    switch (compression_) {
      case storedRaw:
        return file_.At(start_ + i * rowBytes_, rowBytes_);
      case storedPackBits:
        UnpackBits(file_.At(rowStart_[size_t(i)], rowLength_[size_t(i)]), rowLength_[size_t(i)],
                   expanded_[size_t(c)]);
        return expanded_[size_t(c)].data();
      default:
        return plain_.data() + i * rowBytes_;
    }
  }

 private:
  const TPackBytes& file_;
  int compression_;
  int64_t height_;
  int64_t rowBytes_;
  int64_t start_ = 0;
  std::vector<int64_t> rowStart_;
  std::vector<int64_t> rowLength_;
  std::vector<uint8_t> plain_;
  std::vector<std::vector<uint8_t>> expanded_;  // one PackBits row per channel
};

// The 8-bit value of sample x of a stored row.
uint8_t Sample(const uint8_t* row, int depth, int64_t x) {
  if (depth == 16) return row[2 * x];
  if (depth == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;  // 1 = black
  return row[x];
}

uint8_t SrgbByte(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return uint8_t(std::lround(v * 255));
}

double LabInverse(double t) {
  constexpr double delta = 6.0 / 29;
  return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29);
}

// CIE L*a*b* against the D50 white to sRGB (Bradford-adapted to D65).
void PutLab(uint8_t* out, int64_t x, double l, double a, double b) {
  const double fy = (l + 16) / 116;
  const double X = 0.96422 * LabInverse(fy + a / 500);
  const double Y = LabInverse(fy);
  const double Z = 0.82521 * LabInverse(fy - b / 200);
  PackPutRGB(out, x, SrgbByte(3.1338561 * X - 1.6168667 * Y - 0.4906146 * Z),
             SrgbByte(-0.9787684 * X + 1.9161415 * Y + 0.0334540 * Z),
             SrgbByte(0.0719453 * X - 0.2289914 * Y + 1.4052427 * Z));
}

// Sample x of a Lab row: L in 0..100, a and b around 0.
void PutLabSample(uint8_t* out, int64_t x, int depth, const uint8_t* const* planes) {
  if (depth == 16) {
    PutLab(out, x, base::LoadBE16(planes[0] + 2 * x) * 100.0 / 65535,
           (base::LoadBE16(planes[1] + 2 * x) - 32768) / 256.0, (base::LoadBE16(planes[2] + 2 * x) - 32768) / 256.0);
  } else {
    PutLab(out, x, planes[0][x] * 100.0 / 255, planes[1][x] - 128.0, planes[2][x] - 128.0);
  }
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
  const int64_t layerLength = at.Be32();
  // Extra channels are the merged transparency first when the layer count
  // says so, or when there are no layers; after positive counts they are
  // the user's (saved selections, spot colours).
  const bool transparency = LayerCount(file, at.Position(), layerLength) <= 0;
  at.Skip(layerLength);
  const int compression = at.Be16();
  if (compression > storedZipPredicted) PackFail("unknown compression");
  if (compression == storedZipPredicted && h.depth == 1) PackFail("prediction on a 1-bit image");

  const int64_t colour = ColourChannels(h);
  const bool alpha = transparency && ModeTakesAlpha(h.mode) && h.channels > colour;
  const int64_t used = colour + (alpha ? 1 : 0);
  const int64_t rowBytes = h.depth == 1 ? (h.width + 7) / 8 : h.width * (h.depth / 8);
  TPsdRows rows(file, at.Position(), h, compression, used, rowBytes);
  PackAllocate(image, h.width, h.height, h.depth, int(used));
  TImgMask* mask = alpha ? &PackAllocateMask(image) : nullptr;

  const uint8_t* planes[5] = {};
  for (int64_t y = 0; y < h.height; ++y) {
    PackRowProgress(progress, y, h.height);
    for (int64_t c = 0; c < used; ++c) planes[c] = rows.Row(c, y);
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
        case modeLab:
          PutLabSample(row, x, h.depth, planes);
          break;
        case modeIndexed: {
          const TRGB& c = palette[Sample(planes[0], h.depth, x)];
          PackPutRGB(row, x, c.r, c.g, c.b);
          break;
        }
        case modeMultichannel:
          if (colour == 3) {  // inks stored inverted, as in CMYK without black
            PackPutRGB(row, x, Sample(planes[0], h.depth, x), Sample(planes[1], h.depth, x),
                       Sample(planes[2], h.depth, x));
            break;
          }
          [[fallthrough]];
        default: {
          const uint8_t v = Sample(planes[0], h.depth, x);
          PackPutRGB(row, x, v, v, v);
          break;
        }
      }
    }
    if (mask != nullptr)
      for (int64_t x = 0; x < h.width; ++x) {
        const uint8_t a = Sample(planes[colour], h.depth, x);
        if (a != 255) mask->SetPixel(int(x), int(y), a);
      }
  }
}

}  // namespace img

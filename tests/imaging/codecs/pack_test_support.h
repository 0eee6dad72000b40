// Fixtures of the image-format pack's formats, written by the tests from the
// published layouts, and the decode helper the pack tests share.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "imaging/codecs/pack_formats.h"
#include "imaging/container/bitmap.h"

namespace pack_test {

using Bytes = std::vector<uint8_t>;

struct Decoded {
  bool ok = false;
  uint8_t aborted = 0;
  img::TImgBitmap bitmap;
  img::TPackFormat format = img::pfNone;
  int bitsPerSample = 0;
  int samplesPerPixel = 0;
  std::unique_ptr<img::TImgMask> mask;
};

// Detects and reads `bytes` as the pack's entry point does.
inline std::unique_ptr<Decoded> PackDecode(const Bytes& bytes) {
  auto result = std::make_unique<Decoded>();
  img::TImgMemStream stream(bytes.data(), int64_t(bytes.size()));
  result->format = img::PackFormatOfStream(stream);
  img::TCodecProgress progress;
  progress.Abort = &result->aborted;
  img::TPackImage image{result->bitmap};
  result->ok = img::PackReadStream(result->format, stream, image, progress);
  result->bitsPerSample = image.BitsPerSample;
  result->samplesPerPixel = image.SamplesPerPixel;
  result->mask = std::move(image.Mask);
  return result;
}

inline void Be16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void Be32(Bytes& out, uint32_t v) {
  Be16(out, v >> 16);
  Be16(out, v & 0xFFFF);
}
inline void Le16(Bytes& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void Le32(Bytes& out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}
inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// An RGB test picture, top row first, red green blue per pixel.
inline Bytes TestPicture(int width, int height) {
  Bytes rgb;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      rgb.push_back(uint8_t(x * 23 + y * 3));
      rgb.push_back(uint8_t(y * 41 + 7));
      rgb.push_back(uint8_t(200 - x * 5 + (x * y) % 7));
    }
  return rgb;
}

// Autodesk Animator cel: header, 6-bit palette, indices.
inline Bytes MakeCel(int width, int height, const Bytes& vgaPalette, const Bytes& indices) {
  Bytes out;
  Le16(out, 0x9119);
  Le16(out, uint32_t(width));
  Le16(out, uint32_t(height));
  Le16(out, 0);
  Le16(out, 0);
  out.push_back(8);
  out.push_back(0);
  Le32(out, uint32_t(width * height));
  out.resize(32, 0);
  Append(out, vgaPalette);
  Append(out, indices);
  return out;
}

// Dr. Halo: each row coded as a literal of its first half, a run of its last
// value (when it has one), then the end-of-row code.
inline Bytes MakeCut(int width, int height, const Bytes& indices) {
  Bytes out;
  Le16(out, uint32_t(width));
  Le16(out, uint32_t(height));
  Le16(out, 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = indices.data() + y * width;
    int runStart = width;
    while (runStart > 1 && row[runStart - 2] == row[width - 1] && width - runStart + 1 < 127) --runStart;
    Bytes coded;
    for (int x = 0; x < runStart - 1; x += 127) {
      const int count = std::min(127, runStart - 1 - x);
      coded.push_back(uint8_t(count));
      coded.insert(coded.end(), row + x, row + x + count);
    }
    coded.push_back(uint8_t(0x80 | (width - runStart + 1)));
    coded.push_back(row[width - 1]);
    coded.push_back(0);
    Le16(out, uint32_t(coded.size()));
    Append(out, coded);
  }
  return out;
}

// Wavefront RLA: 8-bit channels (1 or 3), rows bottom first, each channel a
// run of its first value then literals.
inline Bytes MakeRla(int width, int height, int channels, const Bytes& rgb) {
  Bytes header(740, 0);
  auto put16 = [&](int offset, int v) { base::StoreBE16(header.data() + offset, uint16_t(v)); };
  put16(0, 0), put16(2, width - 1), put16(4, 0), put16(6, height - 1);
  put16(8, 0), put16(10, width - 1), put16(12, 0), put16(14, height - 1);
  put16(16, 1), put16(18, 0), put16(20, channels), put16(22, 0), put16(24, 0), put16(26, 0xFFFE);
  put16(658, 8);
  Bytes rows;
  Bytes table;
  const uint32_t dataStart = uint32_t(740 + 4 * height);
  for (int fileRow = 0; fileRow < height; ++fileRow) {
    const int y = height - 1 - fileRow;
    Be32(table, dataStart + uint32_t(rows.size()));
    for (int c = 0; c < channels; ++c) {
      Bytes coded = {0, rgb[size_t((y * width) * 3 + c)]};  // a run of one
      for (int x = 1; x < width; x += 128) {
        const int count = std::min(128, width - x);
        coded.push_back(uint8_t(-count));
        for (int i = 0; i < count; ++i) coded.push_back(rgb[size_t((y * width + x + i) * 3 + c)]);
      }
      Be16(rows, uint32_t(coded.size()));
      Append(rows, coded);
    }
  }
  Bytes out = header;
  Append(out, table);
  Append(out, rows);
  return out;
}

// The Photoshop header (version 1) with its colour mode data, no image
// resources and the layer and mask section given without its length; the
// caller appends the compression and the image data.
inline Bytes PsdHeader(int channels, int width, int height, int depth, int mode, const Bytes& modeData = {},
                       const Bytes& layerSection = {}) {
  Bytes out = {'8', 'B', 'P', 'S'};
  Be16(out, 1);
  out.resize(out.size() + 6, 0);
  Be16(out, uint32_t(channels));
  Be32(out, uint32_t(height));
  Be32(out, uint32_t(width));
  Be16(out, uint32_t(depth));
  Be16(out, uint32_t(mode));
  Be32(out, uint32_t(modeData.size()));
  Append(out, modeData);
  Be32(out, 0);
  Be32(out, uint32_t(layerSection.size()));
  Append(out, layerSection);
  return out;
}

// Photoshop bitmap mode (1 bit, 1 = black), raw data.
inline Bytes MakePsdBitmap(int width, int height, const Bytes& packedRows) {
  Bytes out = PsdHeader(1, width, height, 1, 0);
  Be16(out, 0);
  Append(out, packedRows);
  return out;
}

// A Photoshop file of any mode from its channel planes (top row first,
// samples big-endian), stored raw (0), zipped (2) or zipped with per-row
// differences (3), as one zlib stream or one per channel.
struct PsdPlanes {
  PsdPlanes(int width, int height, int depth, int mode, std::vector<Bytes> channels, int compression = 0,
            bool streamPerChannel = false)
      : width(width),
        height(height),
        depth(depth),
        mode(mode),
        channels(std::move(channels)),
        compression(compression),
        streamPerChannel(streamPerChannel) {}

  int width;
  int height;
  int depth;
  int mode;
  std::vector<Bytes> channels;
  int compression;
  bool streamPerChannel;
  Bytes modeData;      // colour mode data (the palette of indexed images)
  Bytes layerSection;  // the layer and mask section, without its length
};

inline Bytes PsdPredicted(const Bytes& plane, int64_t rowBytes, int depth) {
  Bytes out = plane;
  for (size_t start = 0; start < plane.size(); start += size_t(rowBytes))
    if (depth == 16) {
      for (int64_t i = rowBytes - 2; i >= 2; i -= 2) {
        const uint16_t delta = uint16_t(base::LoadBE16(&plane[start + size_t(i)]) -
                                        base::LoadBE16(&plane[start + size_t(i) - 2]));
        base::StoreBE16(&out[start + size_t(i)], delta);
      }
    } else {
      for (int64_t i = rowBytes - 1; i >= 1; --i)
        out[start + size_t(i)] = uint8_t(plane[start + size_t(i)] - plane[start + size_t(i) - 1]);
    }
  return out;
}

inline Bytes Deflate(const Bytes& plain) {
  uLongf length = compressBound(uLong(plain.size()));
  Bytes out(length);
  compress(out.data(), &length, plain.data(), uLong(plain.size()));
  out.resize(length);
  return out;
}

inline Bytes MakePsd(const PsdPlanes& p) {
  Bytes out = PsdHeader(int(p.channels.size()), p.width, p.height, p.depth, p.mode, p.modeData, p.layerSection);
  Be16(out, uint32_t(p.compression));
  const int64_t rowBytes = p.depth == 1 ? (p.width + 7) / 8 : int64_t(p.width) * (p.depth / 8);
  Bytes all;
  for (const Bytes& plane : p.channels) {
    const Bytes stored = p.compression == 3 ? PsdPredicted(plane, rowBytes, p.depth) : plane;
    if (p.compression != 0 && p.streamPerChannel)
      Append(out, Deflate(stored));
    else
      Append(all, stored);
  }
  Append(out, p.compression == 0 ? all : p.streamPerChannel ? Bytes() : Deflate(all));
  return out;
}

// DOS EPS binary header with a little PostScript and the TIFF preview.
inline Bytes MakeEps(const Bytes& tiff) {
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\nshowpage\n";
  Bytes out;
  Le32(out, 0xC6D3D0C5u);
  Le32(out, 30);
  Le32(out, uint32_t(ps.size()));
  Le32(out, 0);
  Le32(out, 0);
  Le32(out, uint32_t(30 + ps.size()));
  Le32(out, uint32_t(tiff.size()));
  Le16(out, 0xFFFF);
  out.insert(out.end(), ps.begin(), ps.end());
  Append(out, tiff);
  return out;
}

// Paint Shop Pro (file version 5): attributes block and a composite bank
// holding one full composite with 24-bit channels or 8-bit indices and a
// palette. compression 0 none, 1 run-length, 2 zlib.
inline void PspBlock(Bytes& out, uint16_t id, const Bytes& content) {
  out.insert(out.end(), {'~', 'B', 'K', 0});
  Le16(out, id);
  Le32(out, uint32_t(content.size()));
  Append(out, content);
}

inline Bytes PspPack(const Bytes& plain, int compression) {
  if (compression == 0) return plain;
  Bytes out;
  if (compression == 1) {
    for (size_t i = 0; i < plain.size();) {
      size_t run = 1;
      while (i + run < plain.size() && plain[i + run] == plain[i] && run < 127) ++run;
      if (run >= 3) {
        out.push_back(uint8_t(128 + run));
        out.push_back(plain[i]);
        i += run;
      } else {
        const size_t count = std::min<size_t>(plain.size() - i, 100);
        out.push_back(uint8_t(count));
        out.insert(out.end(), plain.begin() + long(i), plain.begin() + long(i + count));
        i += count;
      }
    }
    return out;
  }
  return Deflate(plain);
}

inline Bytes MakePsp(int width, int height, int bitDepth, int compression, const Bytes& rgb, const Bytes& indices,
                     const Bytes& paletteRgb) {
  Bytes out(32, 0);
  const std::string signature = "Paint Shop Pro Image File\n\x1a";
  std::copy(signature.begin(), signature.end(), out.begin());
  Le16(out, 5);
  Le16(out, 0);
  Bytes attributes;
  Le32(attributes, 46);
  Le32(attributes, uint32_t(width));
  Le32(attributes, uint32_t(height));
  attributes.resize(attributes.size() + 9, 0);  // resolution, metric
  Le16(attributes, uint32_t(compression));
  Le16(attributes, uint32_t(bitDepth));
  attributes.resize(46, 0);
  PspBlock(out, 0, attributes);

  const int64_t stride = bitDepth == 24 ? (width + 3) / 4 * 4 : (int64_t(width) * bitDepth + 31) / 32 * 4;
  auto channel = [&](int type, const Bytes& plain) {
    const Bytes packed = PspPack(plain, compression);
    Bytes content;
    Le32(content, 16);
    Le32(content, uint32_t(packed.size()));
    Le32(content, uint32_t(plain.size()));
    Le16(content, 8);
    Le16(content, uint32_t(type));
    Append(content, packed);
    Bytes block;
    PspBlock(block, 5, content);
    return block;
  };
  Bytes image;
  Le32(image, 8);
  Le16(image, 1);
  Le16(image, bitDepth == 24 ? 3 : 1);
  if (bitDepth == 24) {
    for (int c = 0; c < 3; ++c) {
      Bytes plain(size_t(stride * height), 0);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) plain[size_t(y * stride + x)] = rgb[size_t((y * width + x) * 3 + c)];
      Append(image, channel(c + 1, plain));
    }
  } else {
    Bytes palette;
    Le32(palette, 8);
    Le32(palette, uint32_t(paletteRgb.size() / 3));
    for (size_t i = 0; i < paletteRgb.size(); i += 3)
      palette.insert(palette.end(), {paletteRgb[i + 2], paletteRgb[i + 1], paletteRgb[i], 0});
    PspBlock(image, 2, palette);
    Bytes plain(size_t(stride * height), 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) plain[size_t(y * stride + x)] = indices[size_t(y * width + x)];
    Append(image, channel(0, plain));
  }
  Bytes bank;
  Le32(bank, 8);
  Le32(bank, 1);
  Bytes compositeAttributes;
  Le32(compositeAttributes, 24);
  Le32(compositeAttributes, uint32_t(width));
  Le32(compositeAttributes, uint32_t(height));
  Le16(compositeAttributes, uint32_t(bitDepth));
  Le16(compositeAttributes, uint32_t(compression));
  Le16(compositeAttributes, bitDepth == 24 ? 3 : 1);
  Le32(compositeAttributes, bitDepth == 24 ? 0 : uint32_t(paletteRgb.size() / 3));
  Le16(compositeAttributes, 0);
  PspBlock(bank, 17, compositeAttributes);
  PspBlock(bank, 9, image);
  PspBlock(out, 16, bank);
  return out;
}

}  // namespace pack_test

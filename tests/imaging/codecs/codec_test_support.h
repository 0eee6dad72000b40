// Pieces the codec tests share beyond the imaging tests' own helpers: a
// reader of the PNM/PAM files the reference tools write, and the RGBA form in
// which pixels are compared with the tools' output.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"
#include "tests/support/image_test_support.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

// A P5, P6 or P7 file; samples as stored (16-bit big-endian ones joined).
struct Pnm {
  int width = 0;
  int height = 0;
  int depth = 0;
  int maxval = 0;
  std::vector<int> samples;
};

inline bool ReadPnm(const std::string& path, Pnm& pnm) {
  const Bytes data = image_test::ReadFile(path);
  size_t at = 0;
  auto token = [&]() {
    std::string word;
    while (at < data.size()) {
      const char c = char(data[at]);
      if (c == '#') {
        while (at < data.size() && data[at] != '\n') ++at;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        if (!word.empty()) break;
        ++at;
      } else {
        word += c;
        ++at;
      }
    }
    return word;
  };
  const std::string magic = token();
  if (magic == "P7") {
    for (std::string key = token(); !key.empty() && key != "ENDHDR"; key = token()) {
      if (key == "WIDTH") pnm.width = std::stoi(token());
      else if (key == "HEIGHT") pnm.height = std::stoi(token());
      else if (key == "DEPTH") pnm.depth = std::stoi(token());
      else if (key == "MAXVAL") pnm.maxval = std::stoi(token());
      else if (key == "TUPLTYPE") token();
    }
  } else if (magic == "P5" || magic == "P6") {
    pnm.depth = magic == "P5" ? 1 : 3;
    pnm.width = std::stoi(token());
    pnm.height = std::stoi(token());
    pnm.maxval = std::stoi(token());
  } else {
    return false;
  }
  ++at;  // the single white-space byte before the samples
  const int bytes = pnm.maxval > 255 ? 2 : 1;
  const size_t count = size_t(pnm.width) * pnm.height * pnm.depth;
  if (data.size() < at + count * bytes) return false;
  pnm.samples.resize(count);
  for (size_t i = 0; i < count; ++i)
    pnm.samples[i] = bytes == 2 ? data[at + 2 * i] << 8 | data[at + 2 * i + 1] : data[at + i];
  return true;
}

// Red, green, blue, alpha per pixel of a bitmap (1-bit, grey, palette or
// 24-bit) and an optional 8-bit mask.
inline Bytes RgbaOf(img::TImgBitmap& bitmap, const img::TImgMask* mask) {
  Bytes out;
  for (int y = 0; y < bitmap.Height(); ++y) {
    for (int x = 0; x < bitmap.Width(); ++x) {
      const img::TRGB c = img::GetPixelRGB(bitmap, x, y);
      out.push_back(c.r);
      out.push_back(c.g);
      out.push_back(c.b);
      out.push_back(mask != nullptr ? uint8_t(mask->GetPixel(x, y)) : 255);
    }
  }
  return out;
}

inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace codec_test

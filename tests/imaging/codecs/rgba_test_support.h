// Shared pieces of the raster codec tests: loading through the I/O object,
// pixels as RGBA, Pillow and other tools as oracles, small file helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace img::rgba_test {

using Bytes = std::vector<uint8_t>;

// Pixels as red, green, blue, alpha rows from the top.
struct Rgba {
  int width = 0;
  int height = 0;
  Bytes pixels;
  bool operator==(const Rgba& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }
};

inline void PrintTo(const Rgba& image, std::ostream* out) {
  *out << image.width << "x" << image.height;
}

// Where two pictures first differ, for failure messages.
inline std::string FirstDifference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height)
    return "sizes " + std::to_string(a.width) + "x" + std::to_string(a.height) + " and " + std::to_string(b.width) +
           "x" + std::to_string(b.height);
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
    if (a.pixels[i] != b.pixels[i]) {
      const size_t pixel = i / 4;
      std::string text = "pixel (" + std::to_string(pixel % size_t(a.width)) + ", " +
                         std::to_string(pixel / size_t(a.width)) + "): ";
      for (int k = 0; k < 4; ++k) text += std::to_string(a.pixels[pixel * 4 + size_t(k)]) + " ";
      text += "vs ";
      for (int k = 0; k < 4; ++k) text += std::to_string(b.pixels[pixel * 4 + size_t(k)]) + " ";
      return text;
    }
  return "same pixels";
}

// A 24-bit bitmap of the picture, with an alpha channel when any alpha is
// below 255.
inline void BitmapFromRgba(const Rgba& image, TImgBitmap& bitmap) {
  bitmap.Allocate(image.width, image.height, imgBGR24);
  bool translucent = false;
  for (size_t i = 3; i < image.pixels.size(); i += 4) translucent = translucent || image.pixels[i] != 255;
  TImgBitmap* alpha = translucent ? bitmap.GetAlphaChannel() : nullptr;
  for (int y = 0; y < image.height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.pixels.data() + (size_t(y) * size_t(image.width) + size_t(x)) * 4;
      row[3 * x] = p[2];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[0];
      if (alpha != nullptr) alpha->GetScanline(y)[x] = p[3];
    }
  }
  if (alpha != nullptr) alpha->SetFull(false);
}

inline Rgba RgbaOf(TImgBitmap& bitmap) {
  Rgba result;
  result.width = bitmap.Width();
  result.height = bitmap.Height();
  TImgBitmap* alpha = bitmap.HasAlphaChannel() ? bitmap.GetAlphaChannel() : nullptr;
  for (int y = 0; y < result.height; ++y)
    for (int x = 0; x < result.width; ++x) {
      const TRGB colour = GetPixelRGB(bitmap, x, y);
      result.pixels.insert(result.pixels.end(),
                           {colour.r, colour.g, colour.b, uint8_t(alpha ? alpha->GetScanline(y)[x] : 255)});
    }
  return result;
}

// Pixels where alpha is 0 carry no colour worth comparing: set to 0.
inline Rgba ClearTransparent(Rgba image) {
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4)
    if (image.pixels[i + 3] == 0) image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = 0;
  return image;
}

using lumora_test::ReadFileBytes;
using lumora_test::RunTool;
using lumora_test::WriteFileBytes;

inline std::string Output(const std::string& command) { return lumora_test::ToolOutput(command); }

// The real ImageMagick, not a wrapper found first on the path.
inline const char* kConvert = "/usr/bin/convert-im6.q16";

inline Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// What Pillow decodes from a file (frame `frame`), as RGBA; empty on failure.
inline Rgba PillowRgba(const std::string& path, int frame = 0) {
  static const char* script = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.seek(int(sys.argv[2]))
im = im.convert('RGBA')
print(im.size[0], im.size[1])
print(im.tobytes().hex())
)";
  const auto lines = lumora_test::SplitLines(lumora_test::RunPython(script, "", {path, std::to_string(frame)}));
  Rgba result;
  if (lines.size() < 2) return result;
  std::istringstream size(lines[0]);
  size >> result.width >> result.height;
  result.pixels = FromHex(lines[1]);
  return result;
}

// What Pillow decodes from each file (path, frame), in one run of Python;
// an empty picture for a file Pillow refuses.
inline std::vector<Rgba> PillowRgbaAll(const std::vector<std::pair<std::string, int>>& files) {
  static const char* script = R"(import sys
from PIL import Image
for line in sys.stdin.read().splitlines():
    path, frame = line.rsplit(' ', 1)
    try:
        im = Image.open(path)
        im.seek(int(frame))
        im = im.convert('RGBA')
        print(im.size[0], im.size[1])
        print(im.tobytes().hex())
    except Exception:
        print(0, 0)
        print('')
)";
  std::string input;
  for (const auto& [path, frame] : files) input += path + " " + std::to_string(frame) + "\n";
  const auto lines = lumora_test::SplitLines(lumora_test::RunPython(script, input));
  std::vector<Rgba> result(files.size());
  for (size_t i = 0; i < files.size() && 2 * i + 1 < lines.size(); ++i) {
    std::istringstream size(lines[2 * i]);
    size >> result[i].width >> result[i].height;
    result[i].pixels = FromHex(lines[2 * i + 1]);
  }
  return result;
}

// Writes an RGBA picture as PNG through Pillow (the source for other tools).
inline void WritePng(const std::string& path, const Rgba& image) {
  std::ostringstream hex;
  for (uint8_t b : image.pixels) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex << pair;
  }
  static const char* script = R"(import sys
from PIL import Image
w, h = int(sys.argv[2]), int(sys.argv[3])
Image.frombytes('RGBA', (w, h), bytes.fromhex(sys.stdin.read().strip())).save(sys.argv[1])
)";
  lumora_test::RunPython(script, hex.str(), {path, std::to_string(image.width), std::to_string(image.height)});
}

// A picture of a few colours (chosen from `colours`) with some structure.
inline Rgba Pattern(int width, int height, const std::vector<uint32_t>& colours, uint32_t seed = 7) {
  Rgba image{width, height, {}};
  uint32_t state = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      // Runs along rows so that run-length coders meet runs and literals.
      const size_t pick = ((x / 3 + y) % 4 == 0 ? (state >> 16) : uint32_t(x / 5 + y / 2)) % colours.size();
      const uint32_t c = colours[pick];
      image.pixels.insert(image.pixels.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 255});
    }
  return image;
}

inline void RegisterOnce() {
  static const bool done = [] {
    RegisterBuiltInFormats();
    return true;
  }();
  (void)done;
}

// Loads a file through the I/O object (by extension); the image and its params.
struct Loaded {
  Rgba image;
  bool ok = false;
  TImgPixelFormat format = imgNone;
  int frames = 0;
};

}  // namespace img::rgba_test

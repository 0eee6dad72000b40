// Shared pieces of the PCX, Targa and PNM codec tests: files, tools, test
// pictures and a Pillow oracle that decodes any file to RGBA.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/register_formats.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace raster_test {

using Bytes = std::vector<uint8_t>;

inline void RegisterOnce() {
  static const bool registered = [] {
    img::RegisterBuiltInFormats();
    return true;
  }();
  (void)registered;
}

using lumora_test::ReadFileBytes;
using lumora_test::RunTool;
using lumora_test::WriteFileBytes;

// Top-down RGB bytes of a bitmap, whatever its pixel format.
inline Bytes RgbOf(img::TImgBitmap& bitmap) {
  Bytes out;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) {
      const img::TRGB c = img::GetPixelRGB(bitmap, x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

inline Bytes AlphaOf(img::TImgBitmap& bitmap) {
  Bytes out;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) out.push_back(bitmap.HasAlphaChannel() ? bitmap.GetAlpha(x, y) : 255);
  return out;
}

// A picture of few colours (at most 12) so that palette writers keep it exact.
inline void MakeFewColours(img::TImgBitmap& bitmap, int width, int height) {
  ASSERT_TRUE(bitmap.Allocate(width, height, img::imgBGR24));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      const int k = (x / 3 + y * 5) % 12;
      row[3 * x] = uint8_t(k * 20);
      row[3 * x + 1] = uint8_t(255 - k * 17);
      row[3 * x + 2] = uint8_t((k * 97) % 256);
    }
  }
}

// A picture with many colours (true-colour writers only).
inline void MakeGradient(img::TImgBitmap& bitmap, int width, int height) {
  ASSERT_TRUE(bitmap.Allocate(width, height, img::imgBGR24));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = uint8_t(x * 7 + y);
      row[3 * x + 1] = uint8_t(y * 11 + (x & 3) * 50);
      row[3 * x + 2] = uint8_t(x * y + 3);
    }
  }
}

inline Bytes RgbOfRgba(const Bytes& rgba) {
  Bytes out;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  return out;
}

// What Pillow decodes from a file: its mode and size and the pixels as RGBA.
struct Decoded {
  bool ok = false;
  std::string mode;
  int width = 0;
  int height = 0;
  Bytes rgba;
  Bytes Rgb() const { return RgbOfRgba(rgba); }
  Bytes Alpha() const {
    Bytes out;
    for (size_t i = 3; i < rgba.size(); i += 4) out.push_back(rgba[i]);
    return out;
  }
};

// Decodes every file with Pillow in one run of the interpreter; an entry
// whose file Pillow cannot read has ok false.
inline std::vector<Decoded> PillowDecodeAll(const std::vector<std::string>& paths) {
  static const char* kScript = R"(
import sys
from PIL import Image
for path in sys.stdin.read().split('\n'):
    if not path:
        continue
    try:
        im = Image.open(path)
        im.load()
        open(path + '.rgba', 'wb').write(im.convert('RGBA').tobytes())
        print(im.mode, im.size[0], im.size[1])
    except Exception:
        print('error 0 0')
)";
  std::string input;
  for (const std::string& path : paths) input += path + "\n";
  std::istringstream lines(lumora_test::RunPython(kScript, input));
  std::vector<Decoded> all;
  for (const std::string& path : paths) {
    Decoded d;
    lines >> d.mode >> d.width >> d.height;
    if (d.mode != "error") {
      d.rgba = ReadFileBytes(path + ".rgba");
      d.ok = d.width > 0 && d.rgba.size() == size_t(d.width) * size_t(d.height) * 4;
    }
    all.push_back(d);
  }
  return all;
}

inline Decoded PillowDecode(const std::string& path) { return PillowDecodeAll({path}).front(); }

// A file for Pillow to write: the RGB or RGBA pixels (top-down), the mode to
// convert them to first ("P16" and "P": adaptive palettes of 16 and 256
// colours) and the save options as Python keyword text.
struct PillowJob {
  Bytes pixels;
  int width = 0;
  int height = 0;
  bool alpha = false;
  std::string mode;
  std::string path;
  std::string options;
};

// Writes every job's file in one run of the interpreter; also writes, next to
// each file, "<path>.meant" with the converted image as RGBA (what the file
// is meant to hold). False when Pillow failed.
inline bool PillowWriteAll(const std::vector<PillowJob>& jobs) {
  std::string script = R"(
import sys
from PIL import Image
def convert(im, mode):
    if mode == 'P16':
        return im.convert('P', palette=Image.ADAPTIVE, colors=16)
    if mode == 'P':
        return im.convert('P', palette=Image.ADAPTIVE, colors=256)
    return im if mode == im.mode else im.convert(mode)
jobs = []
)";
  for (size_t i = 0; i < jobs.size(); ++i) {
    const PillowJob& job = jobs[i];
    WriteFileBytes(job.path + ".raw", job.pixels);
    script += "im = convert(Image.frombytes('" + std::string(job.alpha ? "RGBA" : "RGB") + "', (" +
              std::to_string(job.width) + ", " + std::to_string(job.height) + "), open('" + job.path +
              ".raw', 'rb').read()), '" + job.mode + "')\n";
    script += "im.save('" + job.path + "'" + (job.options.empty() ? "" : ", " + job.options) + ")\n";
    script += "open('" + job.path + ".meant', 'wb').write(im.convert('RGBA').tobytes())\n";
  }
  script += "print('ok')\n";
  int status = -1;
  lumora_test::RunPython(script, {}, {}, &status);
  return status == 0;
}

// The largest difference between two byte strings of equal length (256 when
// the lengths differ).
inline int MaxDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

}  // namespace raster_test

// Shared pieces of the TIFF tests: files, tools, our decode of a TIFF file
// as RGBA, and libtiff's (tiff2rgba, read back through Pillow) for
// comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "imaging/codecs/register_formats.h"
#include "imaging/codecs/tiff_reader.h"
#include "imaging/codecs/tiff_writer.h"
#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/python_oracle.h"
#include "tests/support/temp_dir.h"

namespace img::tiff_test {

using Bytes = std::vector<uint8_t>;

using lumora_test::ReadFileBytes;
using lumora_test::RunTool;
using lumora_test::WriteFileBytes;

// With the tool's complaints: the tests look for libtiff's warnings too.
inline std::string Output(const std::string& command) {
  return lumora_test::ToolOutput(command, lumora_test::TToolErrors::kept);
}

inline void EnsureRegistered() {
  static const bool done = [] {
    RegisterBuiltInFormats();
    return true;
  }();
  (void)done;
}

// An image as RGBA bytes, top row first.
struct Rgba {
  int width = 0;
  int height = 0;
  Bytes pixels;
  uint8_t At(int x, int y, int c) const { return pixels[(size_t(y) * size_t(width) + size_t(x)) * 4 + size_t(c)]; }
};

// Our reader, through TiffRead, with the mask applied as alpha.
struct Decoded {
  bool ok = false;
  int32_t count = 0;
  Rgba rgba;
  TImgPixelFormat format = imgNone;
};

inline Rgba ToRgba(TImgBitmap& bitmap, const TImgMask* mask) {
  Rgba out;
  out.width = bitmap.Width();
  out.height = bitmap.Height();
  out.pixels.resize(size_t(out.width) * size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const TRGB c = GetPixelRGB(bitmap, x, y);
      uint8_t* p = &out.pixels[(size_t(y) * size_t(out.width) + size_t(x)) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = mask != nullptr ? uint8_t(mask->GetPixel(x, y)) : 255;
    }
  return out;
}

inline Decoded DecodeBytes(const Bytes& file, int index = 0, bool keepNative = false) {
  EnsureRegistered();
  Decoded d;
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TImgBitmap bitmap;
  TIOParamsVals params;
  params.TiffImageIndex = index;
  params.KeepNativeFormat = keepNative;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  std::unique_ptr<TImgMask> mask;
  TiffRead(bitmap, stream, d.count, &params, progress, &mask, TTiffReadOptions{});
  d.ok = abort == 0 && !bitmap.IsEmpty();
  d.format = bitmap.PixelFormat();
  if (d.ok) d.rgba = ToRgba(bitmap, mask.get());
  return d;
}

// libtiff's rendering of a TIFF file (tiff2rgba), read back by Pillow.
inline Rgba LibtiffRgba(const std::string& path, const lumora_test::TempDir& folder) {
  Rgba out;
  const std::string rgba = folder.File("oracle-rgba.tif");
  const std::string raw = folder.File("oracle.raw");
  const std::string converted = folder.File("oracle-converted.tif");
  // The copy is put in the usual bit order, which is all Pillow reads.
  if (RunTool("tiff2rgba -c none " + lumora_test::ShellQuoted(path) + " " + lumora_test::ShellQuoted(converted)) != 0 ||
      RunTool("tiffcp -f msb2lsb " + lumora_test::ShellQuoted(converted) + " " + lumora_test::ShellQuoted(rgba)) != 0)
    return out;
  const std::string size = lumora_test::RunPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
      "open(sys.argv[2], 'wb').write(im.tobytes())\nprint(im.size[0], im.size[1])\n",
      "", {rgba, raw});
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return Rgba{};
  out.pixels = ReadFileBytes(raw);
  return out;
}

// Pillow's own reading of a TIFF file as RGBA (colours not premultiplied by
// alpha, which tiff2rgba does).
inline Rgba PillowRgba(const std::string& path, const lumora_test::TempDir& folder) {
  Rgba out;
  const std::string raw = folder.File("pillow.raw");
  const std::string size = lumora_test::RunPython(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n"
      "open(sys.argv[2], 'wb').write(im.tobytes())\nprint(im.size[0], im.size[1])\n",
      "", {path, raw});
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return Rgba{};
  out.pixels = ReadFileBytes(raw);
  return out;
}

// ImageMagick's reading of a TIFF file as 8-bit RGBA (it un-premultiplies
// associated alpha and reads floating-point samples as 0..1).
inline Rgba MagickRgba(const std::string& path, const lumora_test::TempDir& folder) {
  Rgba out;
  const std::string raw = folder.File("magick.raw");
  const std::string first = lumora_test::ShellQuoted(path + "[0]");
  // ImageMagick's warnings about tags it does not know can end in a
  // non-zero status; the pixels it wrote are what counts.
  RunTool("convert " + first + " -depth 8 rgba:" + lumora_test::ShellQuoted(raw));
  const std::string size = lumora_test::ToolOutput("identify -format '%w %h' " + first);
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return Rgba{};
  out.pixels = ReadFileBytes(raw);
  if (out.pixels.size() != size_t(out.width) * size_t(out.height) * 4) return Rgba{};
  return out;
}

// Floating-point grey samples (`values`, with the picture's `size`) as
// 8-bit grey: values within 0..1 times 255, a picture reaching outside 0..1
// stretched from its least to its greatest value. Python, to follow a
// script that sets both.
inline constexpr const char* kFloatRangeToRgba =
    "finite = [v for v in values if math.isfinite(v)]\n"
    "low, high = min(finite), max(finite)\n"
    "if (low >= 0 and high <= 1) or high <= low: low, high = 0.0, 1.0\n"
    "def byte(v):\n    return 0 if math.isnan(v) else int(min(max((v - low) / (high - low), 0.0), 1.0) * 255 + 0.5)\n"
    "open(sys.argv[2], 'wb').write(bytes(c for v in values for c in (byte(v),) * 3 + (255,)))\n"
    "print(size[0], size[1])\n";

inline Rgba FloatRangeRgba(const std::string& script, const std::string& path, const std::string& raw) {
  Rgba out;
  const std::string size = lumora_test::RunPython(script + kFloatRangeToRgba, "", {path, raw});
  if (std::sscanf(size.c_str(), "%d %d", &out.width, &out.height) != 2) return Rgba{};
  out.pixels = ReadFileBytes(raw);
  return out;
}

// Pillow's floating-point grey samples, by the range rule above.
inline Rgba PillowFloatRangeRgba(const std::string& path, const lumora_test::TempDir& folder) {
  return FloatRangeRgba(
      "import sys, math\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nassert im.mode == 'F'\n"
      "values = list(im.getdata())\nsize = im.size\n",
      path, folder.File("pillow-float.raw"));
}

// libtiff's floating-point grey samples of any width (Pillow reads no
// 64-bit ones): the file copied uncompressed by tiffcp, its strips read
// as they stand, by the range rule above.
inline Rgba LibtiffFloatRangeRgba(const std::string& path, const lumora_test::TempDir& folder) {
  const std::string plain = folder.File("libtiff-float.tif");
  if (RunTool("tiffcp -c none " + lumora_test::ShellQuoted(path) + " " + lumora_test::ShellQuoted(plain)) != 0)
    return Rgba{};
  return FloatRangeRgba(
      "import sys, math, struct\ndata = open(sys.argv[1], 'rb').read()\n"
      "e = '<' if data[:2] == b'II' else '>'\nifd = struct.unpack(e + 'I', data[4:8])[0]\ntags = {}\n"
      "for i in range(struct.unpack(e + 'H', data[ifd:ifd + 2])[0]):\n"
      "    tag, kind, count, value = struct.unpack(e + 'HHI4s', data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])\n"
      "    if kind not in (3, 4): continue\n"
      "    size = (2 if kind == 3 else 4) * count\n"
      "    raw = value if size <= 4 else data[struct.unpack(e + 'I', value)[0]:][:size]\n"
      "    tags[tag] = struct.unpack(e + ('H' if kind == 3 else 'I') * count, raw[:size])\n"
      "size = (tags[256][0], tags[257][0])\nbits = tags[258][0]\n"
      "assert tags.get(277, (1,))[0] == 1 and bits in (32, 64)\n"
      "pixels = b''.join(data[o:o + c] for o, c in zip(tags[273], tags[279]))\n"
      "values = struct.unpack(e + ('d' if bits == 64 else 'f') * (size[0] * size[1]), pixels[:size[0] * size[1] * bits // 8])\n",
      plain, folder.File("libtiff-float.raw"));
}

// Lowers the pixel budget for a test, so that hostile sizes fail fast.
class TPixelBudget {
 public:
  explicit TPixelBudget(int64_t pixels) : saved_(GlobalMaxImagePixels) { GlobalMaxImagePixels = pixels; }
  ~TPixelBudget() { GlobalMaxImagePixels = saved_; }
  TPixelBudget(const TPixelBudget&) = delete;
  TPixelBudget& operator=(const TPixelBudget&) = delete;

 private:
  int64_t saved_;
};

// Largest channel difference, or 256 when the sizes differ.
inline int MaxDifference(const Rgba& a, const Rgba& b, bool withAlpha = true) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (!withAlpha && i % 4 == 3) continue;
    worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  }
  return worst;
}

// Mean channel difference (colour channels), or 256 when the sizes differ.
inline double MeanDifference(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    ++n;
  }
  return n == 0 ? 0 : sum / double(n);
}

// Writes a bitmap with the params through our writer; empty on abort.
inline Bytes WriteTiffBytes(TImgBitmap& bitmap, TIOParamsVals& params) {
  EnsureRegistered();
  TImgMemoryStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TiffWrite(stream, &bitmap, params, progress);
  if (abort != 0) return {};
  return stream.Data();
}

}  // namespace img::tiff_test

// Helpers shared by the imaging tests: private temporary folders, running
// real tools (Debian's python3 with Pillow, ImageMagick) and reading their
// output, whole-file reads and writes, small generated images, and PPM/BMP
// encoders so that formats are checked by readers we did not write.
//
// A missing tool shows as a false/empty result, and the tests decide whether
// to skip. The folder itself is the project's shared test folder.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/container/bitmap.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"

namespace image_test {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool ToolAvailable(const char* path) { return access(path, X_OK) == 0; }

inline bool PythonWithPillowAvailable() {
  if (!ToolAvailable(kPython)) return false;
  const std::string cmd = std::string(kPython) + " -c 'import PIL' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The shared test folder (made with mkdtemp, removed with everything in it,
// never by a forked child), with the file and listing helpers these tests use.
class TempFolder : public lumora_test::TempDir {
 public:
  explicit TempFolder(std::string_view tag = "lumora-image") : lumora_test::TempDir(tag) {}

  std::string operator/(std::string_view name) const { return File(name); }

  // Names in the folder, sorted, without "." and "..".
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(Path().c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Runs a shell command and collects its standard output; true when it ran
// and exited with status 0.
inline bool RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
  return pclose(pipe) == 0;
}

// Runs a Python script (saved in the folder) with arguments; returns its stdout.
inline bool RunPython(const TempFolder& folder, const std::string& script,
                      const std::string& args, std::string& output) {
  const std::string scriptFile = folder.File("oracle.py");
  {
    std::ofstream out(scriptFile);
    out << script;
  }
  return RunCommand(std::string(kPython) + " " + scriptFile + " " + args, output);
}

inline std::vector<uint8_t> ReadFile(const std::string& name) { return lumora_test::ReadFileBytes(name); }

inline std::string ReadText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Bytes>
inline void WriteFile(const std::string& name, const Bytes& bytes) {
  lumora_test::WriteFileBytes(name, bytes.data(), bytes.size());
}

// imgBGR24 bitmap whose pixel (x, y) is colour(x, y); false when it cannot
// be allocated.
inline bool MakeColourImage(img::TImgBitmap& bitmap, int width, int height,
                            const std::function<img::TRGB(int, int)>& colour) {
  if (!bitmap.Allocate(width, height, img::imgBGR24)) return false;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      const img::TRGB c = colour(x, y);
      row[x * 3] = c.b;
      row[x * 3 + 1] = c.g;
      row[x * 3 + 2] = c.r;
    }
  }
  return true;
}

// Pixel (x, y) of an imgBGR24 bitmap.
inline img::TRGB PixelOf(img::TImgBitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.GetScanline(y) + x * 3;
  return img::TRGB{p[0], p[1], p[2]};
}

// Photo-like picture: smooth gradients, a few soft blobs and mild noise from
// a fixed generator, so that every run sees the same pixels.
inline img::TRGB PhotoLikeColour(int x, int y, int width, int height) {
  uint32_t seed = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ 0x9E3779B9u;
  seed ^= seed >> 13;
  seed *= 0x5bd1e995u;
  seed ^= seed >> 15;
  const int noise = int(seed % 13) - 6;
  const double fx = double(x) / width;
  const double fy = double(y) / height;
  auto blob = [&](double cx, double cy, double r) {
    const double d = ((fx - cx) * (fx - cx) + (fy - cy) * (fy - cy)) / (r * r);
    return d < 1.0 ? (1.0 - d) : 0.0;
  };
  const double sky = 1.0 - fy;
  double red = 60 + 120 * fx + 70 * blob(0.3, 0.6, 0.25) + 40 * sky;
  double green = 80 + 100 * sky + 60 * blob(0.7, 0.4, 0.3) - 30 * fx;
  double blue = 90 + 140 * sky * (1.0 - fx) + 50 * blob(0.5, 0.8, 0.2);
  auto clampByte = [](double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : int(v)); };
  return img::TRGB{clampByte(blue + noise), clampByte(green + noise), clampByte(red + noise)};
}

// Binary PPM (P6, red green blue) of an imgBGR24 bitmap.
inline std::vector<uint8_t> EncodePpm(img::TImgBitmap& bitmap) {
  const int w = bitmap.GetWidth();
  const int h = bitmap.GetHeight();
  const std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      out.push_back(row[x * 3 + 2]);
      out.push_back(row[x * 3 + 1]);
      out.push_back(row[x * 3]);
    }
  }
  return out;
}

// An 8-bit binary PPM file (as the tools write it: one white-space byte
// after the maximum value, comment lines allowed in the header) into an imgBGR24 bitmap; false for anything else.
inline bool ReadPpm(const std::string& path, img::TImgBitmap& bitmap) {
  std::ifstream in(path, std::ios::binary);
  // Header tokens, with the '#' comment lines some tools (Ghostscript) add.
  auto token = [&in]() {
    std::string t;
    while (in >> t && t[0] == '#') std::getline(in, t);
    return t;
  };
  const std::string magic = token();
  const int w = std::atoi(token().c_str()), h = std::atoi(token().c_str()), maxval = std::atoi(token().c_str());
  in.get();
  if (magic != "P6" || maxval != 255 || !bitmap.Allocate(w, h, img::imgBGR24)) return false;
  std::vector<char> rgb(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    in.read(rgb.data(), std::streamsize(rgb.size()));
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < w; ++x) {
      row[3 * x] = uint8_t(rgb[3 * x + 2]);
      row[3 * x + 1] = uint8_t(rgb[3 * x + 1]);
      row[3 * x + 2] = uint8_t(rgb[3 * x]);
    }
  }
  return bool(in);
}

inline void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Overwrites four little-endian bytes at a known offset (a size field
// written once the record's length is known).
inline void Set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Palette BMP (4 or 8 bits) from top-down index rows already packed at that
// depth, with the palette as blue, green, red entries.
inline std::vector<uint8_t> EncodePaletteBmp(int width, int height, int bits,
                                             const std::vector<std::vector<uint8_t>>& rows,
                                             const std::vector<img::TRGB>& palette) {
  const uint32_t rowLength = uint32_t((width * bits + 31) / 32 * 4);
  const uint32_t colours = uint32_t(palette.size());
  const uint32_t offset = 14 + 40 + colours * 4;
  const uint32_t size = offset + rowLength * uint32_t(height);
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, size);
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, 40);
  Put32(out, uint32_t(width));
  Put32(out, uint32_t(height));
  Put16(out, 1);
  Put16(out, uint32_t(bits));
  Put32(out, 0);
  Put32(out, rowLength * uint32_t(height));
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, colours);
  Put32(out, colours);
  for (const img::TRGB& c : palette) {
    out.push_back(c.b);
    out.push_back(c.g);
    out.push_back(c.r);
    out.push_back(0);
  }
  for (int y = height - 1; y >= 0; --y) {
    std::vector<uint8_t> row = rows[size_t(y)];
    row.resize(rowLength, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Pillow reads a file and prints its pixels as RGB bytes in hexadecimal.
inline constexpr const char* kPillowDumpRgb = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
sys.stdout.write(im.format + ' ' + im.mode + '\n')
sys.stdout.write(im.convert('RGB').tobytes().hex())
)";

// Splits "FORMAT MODE\n<hex>" into the header line and the bytes.
inline std::vector<uint8_t> ParsePillowDump(const std::string& output, std::string& header) {
  const size_t nl = output.find('\n');
  header = output.substr(0, nl);
  std::vector<uint8_t> bytes;
  if (nl == std::string::npos) return bytes;
  for (size_t i = nl + 1; i + 1 < output.size(); i += 2)
    bytes.push_back(uint8_t(std::stoi(output.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace image_test

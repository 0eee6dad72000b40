/*
 * Runs rows of pixels through ConvertRowColorSpace and compares the result with hand-worked bytes
 * or, for CIELab, with a Python script. Source and destination spaces are given as numbers, and
 * Convert supplies a pre-filled destination so that bytes left unwritten can be told apart. The
 * CIELab test sends its pixels to Python as lines of text and reads the answers back in the same
 * order.
 */
#include "imaging/io/row_color.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The 0xEE filling marks bytes that the converter did not write. destinationBytes must be large
// enough for count pixels in the target space, since the converter is given no length.
Bytes Convert(const Bytes& source, int from, int to, int count, size_t destinationBytes) {
  Bytes destination(destinationBytes, 0xEE);
  img::ConvertRowColorSpace(source.data(), from, destination.data(), to, count, nullptr);
  return destination;
}

// The pixel count is not stored: the test derives it from the size of expected, so expected must
// hold whole pixels.
struct PairCase {
  const char* name;
  int from;
  int to;
  Bytes source;
  Bytes expected;
};

TEST(ConvertRowColorSpace, KnownPixelsOfEveryPair) {
  // Worked values: for BGR 50, 100, 200 the brightest is 200, so the inks are 200 * 255 / 200 =
  // 255, 100 * 255 / 200 = 127 and 50 * 255 / 200 = 63, with 200 kept as the fourth byte. Grey of
  // 8, 71, 21 is 5546 / 100 = 55. In the six-byte CMYK case only the first four bytes of a pixel
  // count, each taken as 255 minus itself, and the next pixel starts six bytes on.
  const std::vector<PairCase> cases = {
      {"rgb to bgr", 0, 1, {10, 20, 30, 1, 2, 3}, {30, 20, 10, 3, 2, 1}},
      {"bgr copy", 1, 1, {10, 20, 30}, {10, 20, 30}},
      {"black to cmyk keeps m = 1", 1, 2, {0, 0, 0}, {0, 0, 0, 1}},
      {"bgr to cmyk scales by the brightest", 1, 2, {50, 100, 200}, {255, 127, 63, 200}},
      {"bgr to grey", 1, 5, {8, 71, 21, 255, 255, 255}, {(21 * 21 + 71 * 71 + 8 * 8) / 100, 255}},
      {"complemented cmyk white", 2, 1, {255, 255, 255, 255}, {255, 255, 255}},
      {"complemented cmyk with black", 2, 1, {200, 100, 50, 128}, {50 * 128 / 255, 100 * 128 / 255, 200 * 128 / 255}},
      {"file cmyk of six bytes", 3, 1, {0, 155, 205, 127, 9, 9, 255, 255, 255, 255, 0, 0},
       {50 * 128 / 255, 100 * 128 / 255, 255 * 128 / 255, 0, 0, 0}},
      {"48-bit little-endian takes high bytes", 6, 1, {0x11, 0xA1, 0x22, 0xA2, 0x33, 0xA3}, {0xA3, 0xA2, 0xA1}},
      {"48-bit big-endian takes high bytes", 7, 1, {0xA1, 0x11, 0xA2, 0x22, 0xA3, 0x33}, {0xA3, 0xA2, 0xA1}},
      {"source space taken modulo 128", 128 + 0, 1, {1, 2, 3}, {3, 2, 1}},
  };
  for (const auto& c : cases) {
    // Space 2 as a target has four bytes a pixel and space 5 has one; the other targets in this
    // table have three.
    const int bytesPerPixel = c.to == 2 ? 4 : c.to == 5 ? 1 : 3;
    const int count = int(c.expected.size()) / bytesPerPixel;
    EXPECT_EQ(Convert(c.source, c.from, c.to, count, c.expected.size()), c.expected) << c.name;
  }
}

TEST(ConvertRowColorSpace, UnlistedPairsAndEmptyRowsLeaveTheDestinationAlone) {
  // Twelve bytes cover two pixels even in the six-byte spaces, so the unlisted pairs have enough
  // input whatever they would read.
  const Bytes source(12, 7);
  const Bytes untouched(12, 0xEE);
  // Equal spaces are not copied as a matter of course: 1 to 1 is a listed pair, but 0 to 0, 2 to 2
  // and 4 to 4 write nothing.
  for (auto [from, to] : {std::pair{0, 0}, {2, 2}, {5, 1}, {1, 6}, {4, 4}, {1, 3}, {6, 5}})
    EXPECT_EQ(Convert(source, from, to, 2, 12), untouched) << from << "->" << to;
  EXPECT_EQ(Convert(source, 0, 1, 0, 12), untouched);
  // A negative count has to end like zero and must not be turned into a huge unsigned length.
  EXPECT_EQ(Convert(source, 0, 1, -3, 12), untouched);
}

// The values of this space are complemented on the way to BGR. That must happen outside the
// caller's row, which may be needed again.
TEST(ConvertRowColorSpace, FileCmykSourceRowIsNotChanged) {
  const Bytes source = {10, 20, 30, 40, 50, 60};
  Bytes copy = source;
  Bytes destination(3);
  img::ConvertRowColorSpace(copy.data(), 3, destination.data(), 1, 1, nullptr);
  EXPECT_EQ(copy, source);
}

// The CIELab pair against the same formulae evaluated by Python.
const char* const kLabOracle = R"PY(
import math, sys
def lin(c8):
    c = c8 / 255.0
    return (c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4) * 100
def f(t):
    return t ** (1.0 / 3) if t > 0.008856 else 7.787 * t + 16.0 / 116
def clamp(v, lo, hi): return max(lo, min(hi, v))
def to_lab(r, g, b):
    R, G, B = lin(r), lin(g), lin(b)
    X = 0.4124 * R + 0.3576 * G + 0.1805 * B
    Y = 0.2126 * R + 0.7152 * G + 0.0722 * B
    Z = 0.0193 * R + 0.1192 * G + 0.9505 * B
    L = clamp((116 * f(Y) - 16) / 550 * 255, 0, 255)
    a = clamp(math.trunc((f(X) - f(Y)) * 500 / 200 * 128), -128, 127)
    bb = clamp(math.trunc((f(Y) - f(Z)) * 200 / 500 * 128), -128, 127)
    return int(math.trunc(L)), a & 255, bb & 255
def from_lab(L8, a8, b8):
    sa = 128 if a8 == 128 else (a8 - 256 if a8 > 127 else a8)
    sb = 128 if b8 == 128 else (b8 - 256 if b8 > 127 else b8)
    L = L8 / 255.0 * 100
    a = (sa + 127) / 255.0 * 200 - 100
    b = (sb + 127) / 255.0 * 200 - 100
    fy = (L + 16) / 116; fx = fy + a / 500; fz = fy - b / 200
    if L >= 7.9996:
        X, Y, Z = fx ** 3, fy ** 3, fz ** 3
    else:
        X = L / 903.3 + a / 3893.5; Y = L / 903.3; Z = L / 903.3 - b / 1557.4
    def ch(c):
        if not c > 0: return 0
        if c >= 1: return 255
        return int(math.trunc(math.sqrt(c) * 256))
    R = 2.69 * X - 1.276 * Y - 0.414 * Z
    G = -1.022 * X + 1.978 * Y + 0.044 * Z
    Bl = 0.061 * X - 0.224 * Y + 1.163 * Z
    return ch(Bl), ch(G), ch(R)
for line in sys.stdin:
    v = [int(t) for t in line.split()]
    if v[0] == 0:
        print(*to_lab(v[3], v[2], v[1]))
    else:
        print(*from_lab(v[1], v[2], v[3]))
)PY";

// Runs the script with input as its standard input and returns what it prints. The input goes
// through a file because a pipe opened by popen for reading cannot also be written to. If the
// script file cannot be created the result is empty, and the caller then fails for want of lines.
std::string RunPython(const std::string& script, const std::string& input) {
  char scriptPath[] = "/tmp/lumora_lab_oracle_XXXXXX";
  const int fd = mkstemp(scriptPath);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  fputs(script.c_str(), f);
  // Closing flushes the buffered text and also closes the descriptor from mkstemp, so Python finds
  // the complete script.
  fclose(f);
  char inputPath[] = "/tmp/lumora_lab_input_XXXXXX";
  const int inFd = mkstemp(inputPath);
  FILE* in = fdopen(inFd, "w");
  fputs(input.c_str(), in);
  fclose(in);
  const std::string command = std::string("/usr/bin/python3 ") + scriptPath + " < " + inputPath;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  if (pipe != nullptr) pclose(pipe);
  // Removed only after pclose has waited for Python to finish with both files.
  unlink(scriptPath);
  unlink(inputPath);
  return output;
}

TEST(ConvertRowColorSpace, CieLabBothWaysMatchPythonFormulae) {
  // Primaries, greys, dark colours (the linear branches) and a spread of others.
  std::vector<Bytes> bgr = {{0, 0, 0},       {255, 255, 255}, {0, 0, 255},   {0, 255, 0},
                            {255, 0, 0},     {128, 128, 128}, {1, 2, 3},     {10, 5, 0},
                            {40, 200, 120},  {250, 10, 90},   {33, 66, 99},  {200, 180, 20}};
  // The odd multipliers make each channel run through 40 different values, wrapping at 256: for i
  // = 7 the first byte is 259 % 256 = 3.
  for (int i = 0; i < 40; ++i) bgr.push_back({uint8_t(i * 37 % 256), uint8_t(i * 91 % 256), uint8_t(i * 53 % 256)});
  // The second and third bytes are signed. 0x7F and 0x80 stand at the two ends of that range, and
  // the script treats 0x80 as a special case. A lightness byte of 10 is 3.9 on the scale to 100,
  // below the 7.9996 where the script's linear branch ends.
  std::vector<Bytes> lab = {{0, 0, 0}, {255, 0, 0}, {128, 0x80, 0x7F}, {10, 0xF0, 0x10}, {200, 0x81, 0x80}};
  for (int i = 0; i < 40; ++i) lab.push_back({uint8_t(i * 29 % 256), uint8_t(i * 83 % 256), uint8_t(i * 47 % 256)});

  std::ostringstream input;
  // The leading 0 or 1 tells the script which direction to compute. The bytes go out blue first,
  // and the script turns them round when it calls to_lab.
  for (const auto& p : bgr) input << "0 " << int(p[0]) << ' ' << int(p[1]) << ' ' << int(p[2]) << '\n';
  for (const auto& p : lab) input << "1 " << int(p[0]) << ' ' << int(p[1]) << ' ' << int(p[2]) << '\n';
  std::istringstream expected(RunPython(kLabOracle, input.str()));

  Bytes bgrRow, labRow;
  for (const auto& p : bgr) bgrRow.insert(bgrRow.end(), p.begin(), p.end());
  for (const auto& p : lab) labRow.insert(labRow.end(), p.begin(), p.end());
  // Both spaces take three bytes a pixel, so the destination is as long as the source row.
  const Bytes toLab = Convert(bgrRow, 1, 4, int(bgr.size()), bgrRow.size());
  const Bytes toBgr = Convert(labRow, 4, 1, int(lab.size()), labRow.size());

  // Reads one answer of three numbers. It returns false when the output has run out, so a failed
  // Python run stops the test at once instead of comparing old values.
  auto next = [&expected](Bytes& v) {
    int a, b, c;
    if (!(expected >> a >> b >> c)) return false;
    v = {uint8_t(a), uint8_t(b), uint8_t(c)};
    return true;
  };
  Bytes want;
  for (size_t i = 0; i < bgr.size(); ++i) {
    ASSERT_TRUE(next(want)) << "python oracle gave too few lines";
    EXPECT_EQ(Bytes(toLab.begin() + long(i * 3), toLab.begin() + long(i * 3 + 3)), want) << "bgr #" << i;
  }
  // Goes on in the same stream, so the lab answers must follow the bgr ones exactly as the input
  // was written.
  for (size_t i = 0; i < lab.size(); ++i) {
    ASSERT_TRUE(next(want));
    EXPECT_EQ(Bytes(toBgr.begin() + long(i * 3), toBgr.begin() + long(i * 3 + 3)), want) << "lab #" << i;
  }
}

TEST(ConvertRowColorSpace, ConverterCellHoldsTheConverter) {
  // Compares function addresses: a call through the cell reaches the routine tested above.
  EXPECT_EQ(img::RowColorConverterCell, &img::ConvertRowColorSpace);
}

}  // namespace

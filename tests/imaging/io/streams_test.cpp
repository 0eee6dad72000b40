// Containers, streams and text encoders, with ASCII85 and Base64 checked
// against Python's base64 module and PackBits against Pillow's TIFF reader.

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/io/streams.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {

using image_test::TempFolder;

// Writes data to a file of the folder, runs a Python snippet with argv[1] =
// that file and returns its standard output.
std::string PythonOnFile(const TempFolder& folder, const std::vector<uint8_t>& data,
                         const std::string& code) {
  // The name can be the same for each call because every caller makes its own temporary folder.
  const std::string file = folder.File("input.bin");
  image_test::WriteFile(file, data);
  std::string out;
  image_test::RunPython(folder, code, file, out);
  return out;
}

// Inputs that reach the edges of both encoders: empty data, incomplete last groups, zero groups at
// the start and end, and lengths around 57. In Base64, 57 bytes make exactly one line of 57 / 3 *
// 4 = 76 characters, and 58 bytes spill onto a second.
std::vector<std::vector<uint8_t>> SampleInputs() {
  std::vector<std::vector<uint8_t>> inputs = {{}, {0}, {0, 0, 0, 0}, {0, 0, 0, 0, 0}, {255, 255, 255, 255},
                                              {1, 2, 3}, {'a', 'b', 'c'}, {0, 0, 0, 0, 1, 0, 0, 0, 0}};
  // The fixed seed gives the same inputs on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  for (int length : {1, 2, 3, 4, 5, 6, 7, 57, 58, 59, 60, 1000}) {
    std::vector<uint8_t> data(static_cast<size_t>(length));
    // At least about a quarter of the bytes are zero, which makes zero groups in odd places
    // likelier than with plain random data.
    for (auto& b : data) b = uint8_t(random() % 4 == 0 ? 0 : random());
    inputs.push_back(data);
  }
  return inputs;
}

TEST(TextEncoders, Ascii85MatchesPython) {
  for (const auto& data : SampleInputs()) {
    std::string ours;
    // Starts at 5 rather than 0 to show that the encoder adds to the caller's running count and
    // does not overwrite it.
    int64_t count = 5;
    const int64_t written = Ascii85Encode(data.data(), int64_t(data.size()), ours, count);
    EXPECT_EQ(written, int64_t(ours.size()));
    EXPECT_EQ(count, 5 + written);
    // Even empty data yields the four characters of the end marker. The check also keeps the
    // substr below from starting before the string.
    ASSERT_GE(ours.size(), 4u);
    ASSERT_EQ(ours.substr(ours.size() - 4), "~>\r\n");
    std::string joined;
    size_t start = 0;
    const std::string body = ours.substr(0, ours.size() - 4);
    // Takes the lines apart and joins them without their breaks, since Python's text has none. The
    // length limits follow from the groups: a line of 74 characters is not yet broken, and one
    // more group adds at most five, giving 79.
    while (start < body.size()) {
      size_t end = body.find("\r\n", start);
      if (end == std::string::npos) end = body.size();
      EXPECT_LE(end - start, 79u);  // broken once more than 74 stand on the line
      // The last line may be of any length; only lines that were broken must be longer than 74.
      if (end < body.size()) {
        EXPECT_GT(end - start, 74u);
      }
      joined += body.substr(start, end - start);
      // Steps over the two characters of the break. After the last line this lies past the end of
      // body, which ends the loop.
      start = end + 2;
    }
    const TempFolder folder("lumora-streams");
    const std::string python = PythonOnFile(
        folder, data,
        "import base64,sys\nsys.stdout.write(base64.a85encode(open(sys.argv[1],'rb').read()).decode())\n");
    EXPECT_EQ(joined, python) << "length " << data.size();
  }
  std::string z;
  int64_t count = 0;
  const uint8_t zeros[4] = {0, 0, 0, 0};
  Ascii85Encode(zeros, 4, z, count);
  // The short form z stands for a complete group of four zeros only. A single zero byte, as in the
  // second call, is written as two ordinary digits, "!!".
  EXPECT_EQ(z, "z~>\r\n");
  z.clear();
  Ascii85Encode(zeros, 1, z, count);
  EXPECT_EQ(z, "!!~>\r\n");
}

TEST(TextEncoders, Base64LinesMatchPython) {
  for (const auto& data : SampleInputs()) {
    TImgMemStream source(data.data(), int64_t(data.size()));
    TImgMemoryStream text;
    WriteBase64Lines(source, text, 76);
    std::string ours = text.Text();
    std::string unix;
    // Python ends its lines with a bare line feed. Only a carriage return directly before a line
    // feed is dropped, so a stray one would stay in the text and fail the comparison.
    for (size_t i = 0; i < ours.size(); ++i) {
      if (ours[i] == '\r' && i + 1 < ours.size() && ours[i + 1] == '\n') continue;
      unix += ours[i];
    }
    const TempFolder folder("lumora-streams");
    const std::string python = PythonOnFile(
        folder, data,
        "import base64,sys\nsys.stdout.write(base64.encodebytes(open(sys.argv[1],'rb').read()).decode())\n");
    EXPECT_EQ(unix, python) << "length " << data.size();
    // The loop above would also accept line feeds without a carriage return; equal counts rule
    // that out.
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), std::count(ours.begin(), ours.end(), '\r'));
  }
  char group[4];
  const uint8_t abc[3] = {'a', 'b', 'c'};
  Base64Group(abc, group, 3);
  EXPECT_EQ(std::string(group, 4), "YWJj");
  const uint8_t four[4] = {1, 2, 3, 4};
  TImgMemStream stream(four, 4);
  TImgMemoryStream text;
  WriteBase64Lines(stream, text, 76);
  // Four bytes are one full group, AQID, and one left over. The byte 4 gives the digits B and A,
  // and two equal signs fill the group. Even a short last line gets its line break.
  EXPECT_EQ(text.Text(), "AQIDBA==\r\n");
}

// A one-strip 8-bit grey TIFF whose strip is our run-length output.
std::vector<uint8_t> PackBitsTiff(int width, int height, const std::vector<uint8_t>& strip) {
  // Byte order mark II for little-endian, the number 42, and the offset 8 at which the directory
  // follows directly.
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](int v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i))); };
  const int entries = 8;
  // Header, entry count, eight entries of 12 bytes and the offset of the next directory: 8 + 2 +
  // 96 + 4 = 110. This must change with the number of entries, or the strip offset points to the
  // wrong place.
  const uint32_t dataOffset = 8 + 2 + entries * 12 + 4;
  // Writes one 12-byte entry with a value count of 1. A type 3 value is 16 bits wide and sits in
  // the first half of the value field, so two zero bytes fill the rest.
  auto entry = [&](int tag, int type, uint32_t value) {
    u16(tag); u16(type); u32(1);
    if (type == 3) { u16(int(value)); u16(0); } else { u32(value); }
  };
  // The entries below stand in ascending order of tag, as TIFF demands.
  u16(entries);
  entry(256, 4, uint32_t(width));
  entry(257, 4, uint32_t(height));
  entry(258, 3, 8);
  entry(259, 3, 32773);  // PackBits
  entry(262, 3, 1);      // black is zero
  entry(273, 4, dataOffset);
  entry(278, 4, uint32_t(height));
  entry(279, 4, uint32_t(strip.size()));
  // A next-directory offset of zero ends the chain: the file has one image.
  u32(0);
  f.insert(f.end(), strip.begin(), strip.end());
  return f;
}

TEST(TextEncoders, RunLengthStripsReadBackThroughPillow) {
  const int width = 300, height = 5;
  std::vector<uint8_t> pixels;
  std::mt19937 random(3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t v;
      // PackBits can state at most 128 equal bytes at once, so the 129 bytes of value 11 in row 0
      // and the 300 of value 77 in the last row have to be split. Row 1 does the same to the
      // literal form.
      switch (y) {
        case 0: v = uint8_t(x < 2 ? 9 : x < 130 ? 10 : x < 259 ? 11 : x); break;  // runs of 2, 128, 129
        case 1: v = uint8_t(x); break;                                            // one long literal
        case 2: v = uint8_t((x / 3) % 2 ? 200 : x % 2);                           // mixed
          break;
        case 3: v = uint8_t(random() % 3); break;
        default: v = 77; break;
      }
      pixels.push_back(v);
    }
  }
  std::vector<uint8_t> strip;
  for (int y = 0; y < height; ++y) {
    std::vector<uint8_t> row;
    // Rows are packed one at a time because TIFF does not let a run cross from one row into the
    // next.
    EncodeRunLength(pixels.data() + y * width, width, row);
    ASSERT_EQ(row.back(), 128);  // end of data: a no-op for TIFF readers
    strip.insert(strip.end(), row.begin(), row.end());
  }
  const TempFolder folder("lumora-streams");
  const std::string hex = PythonOnFile(
      folder, PackBitsTiff(width, height, strip),
      "import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1])\n"
      "sys.stdout.write(im.mode+' '+str(im.size)+' '+im.tobytes().hex())\n");
  // Written the way Python prints the mode and the size tuple, followed by two hexadecimal digits
  // a pixel.
  std::string expected = "L (300, 5) ";
  for (uint8_t b : pixels) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    expected += h;
  }
  EXPECT_EQ(hex, expected);

  std::vector<uint8_t> out;
  const uint8_t five[5] = {6, 6, 6, 6, 6};
  EXPECT_EQ(EncodeRunLength(five, 5, out), 3);
  // A run of n bytes is coded as 257 - n, here 252, then the value. The returned 3 includes the
  // closing 128.
  EXPECT_EQ(out, (std::vector<uint8_t>{252, 6, 128}));
}

TEST(Containers, HashSetAndByteArray) {
  THash1 hash(4);
  // 1, 17 and 33 agree in their low four bits, so a table that indexes by these must still tell
  // them apart. Insert and Add both return false for a value already present.
  EXPECT_TRUE(hash.Insert(1));
  EXPECT_TRUE(hash.Insert(17));
  EXPECT_TRUE(hash.Insert(33));
  EXPECT_FALSE(hash.Insert(17));
  EXPECT_FALSE(hash.Add(1));
  EXPECT_EQ(hash.Count(), 3);

  TImgByteArray bytes;
  EXPECT_EQ(bytes.Capacity(), 8192);
  bytes.SetSize(8193);
  // Growth adds a step of 8192 to the size asked for: 8193 + 8192 = 16385.
  EXPECT_EQ(bytes.Capacity(), 16385);
  bytes.Data()[8192] = 5;
  bytes.SetSize(100);  // below capacity - step: shrinks
  // Shrinking leaves the same step as reserve: 100 + 8192 = 8292.
  EXPECT_EQ(bytes.Capacity(), 8292);
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  TImgMemStream source(data, 10);
  // Asks for 25 bytes of a source that holds 10. The size grows by what was really read, and the
  // last byte lands at index 109.
  EXPECT_EQ(bytes.AppendFromStream(source, 25), 10);
  EXPECT_EQ(bytes.Size(), 110);
  EXPECT_EQ(bytes.Data()[109], 10);
}

// Accepts at most `room` bytes per write.
class NarrowStream : public TImgMemoryStream {
 public:
  explicit NarrowStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // The smaller count is returned as well, and that difference is how WriteOrAbort notices the
    // short write.
    return TImgMemoryStream::Write(buffer, std::min(count, room_));
  }

 private:
  int64_t room_;
};

TEST(Containers, StreamsAndShortWrites) {
  NarrowStream narrow(3);
  bool aborted = false;
  WriteOrAbort(narrow, aborted, "abcdef", 6);
  EXPECT_TRUE(aborted);
  WriteOrAbort(narrow, aborted, "ab", 2);
  EXPECT_TRUE(aborted);  // never reset by a later good write

  const char block[4] = {'w', 'x', 'y', 'z'};
  TImgMemStream memory(block, 4);
  // A stream over a fixed block refuses writes by returning 0, and SetSize does not change its
  // size.
  EXPECT_EQ(memory.Write("q", 1), 0);
  memory.SetSize(100);
  EXPECT_EQ(memory.Size(), 4);
  memory.SetPosition(2);
  char two[8] = {};
  // Only two of the eight bytes asked for remain after position 2. The array started as zeros, so
  // the text made from it ends there.
  EXPECT_EQ(memory.Read(two, 8), 2);
  EXPECT_EQ(std::string(two), "yz");
  memory.Seek(-100, soCurrent);
  EXPECT_EQ(memory.Position(), 0);
}

TEST(Containers, SeeksByHugeOffsetsStopAtTheLimits) {
  // Offsets read from a damaged file may be anything; the sum never wraps.
  TImgMemoryStream grown;
  const char text[5] = {'a', 'b', 'c', 'd', 'e'};
  grown.Write(text, 5);
  const char block[4] = {'w', 'x', 'y', 'z'};
  TImgMemStream fixed(block, 4);
  // Both kinds go through the base class and must obey the same limits, although one can grow and
  // the other cannot.
  for (TStream* stream : {static_cast<TStream*>(&grown), static_cast<TStream*>(&fixed)}) {
    stream->SetPosition(3);
    // From position 3 the true sum does not fit in 64 bits, so it stops at the largest value.
    EXPECT_EQ(stream->Seek(INT64_MAX, soCurrent), INT64_MAX);
    char c = 0;
    EXPECT_EQ(stream->Read(&c, 1), 0);
    EXPECT_EQ(stream->Seek(INT64_MAX, soEnd), INT64_MAX);
    // The position is INT64_MAX here, so the sum is -1 and is raised to 0. The read after it shows
    // that the stream is still usable.
    EXPECT_EQ(stream->Seek(INT64_MIN, soCurrent), 0);
    EXPECT_EQ(stream->Read(&c, 1), 1);
  }
  grown.Seek(INT64_MAX, soBeginning);
  EXPECT_EQ(grown.Write("q", 1), 0);  // no wrapped size, nothing written
  EXPECT_EQ(grown.Size(), 5);
}

TEST(SmallRoutines, BitsBytesPowersAndFit) {
  int w = -1, h = -1;
  ScaleToFit(100, 50, 10, 10, w, h);
  EXPECT_EQ(w, 10);
  // The scale is the smaller of 10 / 100 and 10 / 50, so the height becomes 50 / 10 = 5 and the
  // proportions stay.
  EXPECT_EQ(h, 5);
  ScaleToFit(1000, 1, 10, 10, w, h);
  EXPECT_EQ(h, 1);  // at least one pixel

  // 0x07E0 covers bits 5 to 10: six bits, ending before bit 11. An empty mask has width 0 and end
  // -1.
  EXPECT_EQ(MaskWidth(0x07E0), 6);
  EXPECT_EQ(MaskEnd(0x07E0), 11);
  EXPECT_EQ(MaskEnd(0x10), 4);
  EXPECT_EQ(MaskEnd(0), -1);
  EXPECT_EQ(MaskWidth(0), 0);

  uint8_t b = 0x01;
  ReverseBits8(b);
  EXPECT_EQ(b, 0x80);
  uint32_t v = 0x00000003;
  ReverseBits32(v);
  EXPECT_EQ(v, 0xC0000000u);
  // Only the lower two bytes change places; the upper half is passed through.
  EXPECT_EQ(ByteSwap16(0xAABBCCDDu), 0xAABBDDCCu);
  EXPECT_EQ(ByteSwap32(0x11223344u), 0x44332211u);
  EXPECT_EQ(ByteSwapIf32(0x11223344u, false), 0x11223344u);

  // The exponent comes first and the base second: 2 to the power -2 is 0.25. Any swap of the
  // arguments would show in FloatPower(3, 2), which must be 8 and not 9.
  EXPECT_EQ(IntPower(-2, 2.0L), 0.25L);
  EXPECT_EQ(IntPower(0, 9.0L), 1.0L);
  EXPECT_EQ(FloatPower(3, 2.0L), 8.0L);
  EXPECT_EQ(FloatPower(2, 0.0L), 0.0L);
  EXPECT_NEAR(double(FloatPower(0.5L, 9.0L)), 3.0, 1e-15);

  uint8_t lab[3] = {9, 9, 9};
  // Starts from nines so that zeros prove that all three bytes were written.
  RGBToLab8(TRGB{0, 0, 0}, lab);
  EXPECT_EQ(lab[0], 0);
  EXPECT_EQ(lab[1], 0);
  EXPECT_EQ(lab[2], 0);
}

}  // namespace
}  // namespace img

// The TIFF LZW coder and the CCITT coder on their own: code layout, code
// width changes, long strings, damaged and truncated input, and the run
// codes of T.4.
#include <gtest/gtest.h>

#include <random>

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/codecs/tiff_lzw.h"
#include "tests/imaging/codecs/tiff_test_support.h"

namespace img::tiff_test {
namespace {

// --- LZW ------------------------------------------------------------------------------

Bytes LzwEncode(const Bytes& data, int rowLength) {
  TImgMemoryStream stream;
  void* state = nullptr;
  for (size_t at = 0; at < data.size(); at += size_t(rowLength))
    TiffLzwEncode(data.data() + at, int32_t(std::min<size_t>(size_t(rowLength), data.size() - at)), &stream, state);
  TiffLzwEncode(nullptr, 0, &stream, state);
  EXPECT_EQ(state, nullptr);
  return stream.Data();
}

// Decodes rows of `rowLength`; false when the decoder reports damage.
bool LzwDecode(const Bytes& code, int rowLength, size_t rows, Bytes& out) {
  void* state = nullptr;
  out.clear();
  bool ok = true;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* row = TiffLzwDecode(code.data(), int64_t(code.size()), rowLength, state);
    if (row == nullptr) {
      ok = false;
      break;
    }
    out.insert(out.end(), row, row + rowLength);
  }
  TiffLzwDecode(nullptr, 0, 0, state);
  EXPECT_EQ(state, nullptr);
  return ok;
}

// Codes packed most significant bit first at the given widths.
Bytes PackCodes(const std::vector<std::pair<int, int>>& codes) {
  Bytes out;
  uint32_t accumulator = 0;
  int bits = 0;
  for (const auto& [code, width] : codes) {
    accumulator = (accumulator << width) | uint32_t(code);
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(accumulator >> bits));
    }
  }
  if (bits > 0) out.push_back(uint8_t(accumulator << (8 - bits)));
  return out;
}

TEST(TiffLzw, RoundTripsAcrossTheTableReset) {
  std::mt19937 random(3);
  struct Case {
    const char* name;
    Bytes data;
    int row;
  };
  Bytes noise(70000), run(200000, 0x5A), mixed(120000);
  for (auto& b : noise) b = uint8_t(random());
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = uint8_t((i / 7) % 13 + (random() % 3 == 0 ? random() % 4 : 0));
  // Short rows over many table resets move the decoded bytes to the front
  // of the decoder's buffer again and again; long rows of long strings make
  // it grow.
  Bytes noise2(300000);
  for (auto& b : noise2) b = uint8_t(random() % 5 == 0 ? random() : random() % 3);
  for (const Case& c : {Case{"noise", noise, 1000}, Case{"run", run, 10}, Case{"mixed", mixed, 333},
                        Case{"noise, short rows", noise2, 7}, Case{"noise, one byte rows", noise, 1},
                        Case{"run, long rows", run, 100000}, Case{"mixed, long rows", mixed, 60000}}) {
    const Bytes code = LzwEncode(c.data, c.row);
    Bytes back;
    ASSERT_TRUE(LzwDecode(code, c.row, c.data.size() / size_t(c.row), back)) << c.name;
    EXPECT_TRUE(std::equal(back.begin(), back.end(), c.data.begin())) << c.name;
  }
}

TEST(TiffLzw, DecodesTheKwKwKCaseAndEndsAtEoi) {
  // Clear, 'a', 258 (= "aa", the code being defined), EOI: "aaa".
  const Bytes code = PackCodes({{256, 9}, {'a', 9}, {258, 9}, {257, 9}});
  Bytes out;
  ASSERT_TRUE(LzwDecode(code, 3, 1, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "aaa");
}

TEST(TiffLzw, CodeWidthGrowsOneEntryEarly) {
  // 253 single bytes after Clear fill the table up to 510 entries; the
  // code after the entry 510 is added is read with 10 bits.
  std::vector<std::pair<int, int>> codes = {{256, 9}};
  Bytes expected;
  for (int i = 0; i < 254; ++i) {
    codes.push_back({i, 9});
    expected.push_back(uint8_t(i));
  }
  codes.push_back({'z', 10});
  expected.push_back('z');
  codes.push_back({257, 10});
  Bytes out;
  ASSERT_TRUE(LzwDecode(PackCodes(codes), int(expected.size()), 1, out));
  EXPECT_EQ(out, expected);
}

TEST(TiffLzw, LongStringsServeSeveralShortRows) {
  const Bytes data(5000, 7);
  const Bytes code = LzwEncode(data, 5000);
  Bytes out;
  ASSERT_TRUE(LzwDecode(code, 10, 500, out));
  EXPECT_EQ(out, data);
}

TEST(TiffLzw, DamageAndTruncationEndTheStrip) {
  // A code beyond the next free one is damage.
  Bytes out;
  EXPECT_FALSE(LzwDecode(PackCodes({{256, 9}, {'a', 9}, {400, 9}}), 4, 1, out));
  // A strip cut short gives what it holds and zeros, without reading past it.
  const Bytes data(600, 9);
  Bytes code = LzwEncode(data, 600);
  code.resize(code.size() / 2);
  ASSERT_TRUE(LzwDecode(code, 600, 1, out));
  EXPECT_EQ(out.back(), 0);
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    Bytes garbage(size_t(random() % 300));
    for (auto& b : garbage) b = uint8_t(random());
    (void)LzwDecode(garbage, 50, 4, out);
  }
}

// --- CCITT -------------------------------------------------------------------------------

std::string Bits(const std::vector<std::pair<uint32_t, int>>& codes) {
  std::string text;
  for (const auto& [code, length] : codes)
    for (int i = length - 1; i >= 0; --i) text += ((code >> i) & 1) ? '1' : '0';
  return text;
}

TEST(Ccitt, RunCodesOfT4) {
  EXPECT_EQ(Bits(CcittRunCodes(1728, false)), "010011011" "00110101");
  EXPECT_EQ(Bits(CcittRunCodes(3000, false)), "000000011111" "00110111" "01011001");
  EXPECT_EQ(Bits(CcittRunCodes(0, false)), "00110101");
  EXPECT_EQ(Bits(CcittRunCodes(0, true)), "0000110111");
  EXPECT_EQ(Bits(CcittRunCodes(64, true)), "0000001111" "0000110111");
}

Bytes EncodeRows(TCcittScheme scheme, const std::vector<Bytes>& rows, int width) {
  TImgMemoryStream stream;
  bool aborted = false;
  TCcittEncoder encoder(scheme, width, stream, aborted);
  for (const Bytes& row : rows) encoder.EncodeRow(row.data());
  encoder.Finish();
  EXPECT_FALSE(aborted);
  return stream.Data();
}

// Decodes rows (1 = white) and turns them into the encoders' convention.
// Two-dimensional rows are decoded twice over, against a reference row of
// bits and by the decoder that keeps the reference's changes: both give the
// same rows, end at the same bit and see the same damage (`twice`; garbage
// holds runs of no pixels, which only the changes keep).
std::vector<Bytes> DecodeRows(TCcittScheme scheme, const Bytes& data, size_t rows, int width, int fillOrder = 1,
                              bool twice = true) {
  const size_t rowBytes = size_t(width + 7) / 8;
  std::vector<Bytes> out;
  bool damaged = false, listDamaged = false;
  TCcittInput input{data.data(), int64_t(data.size()), fillOrder, &damaged};
  TCcittInput listInput{data.data(), int64_t(data.size()), fillOrder, &listDamaged};
  TCcittDecoder2D decoder(width);
  Bytes reference(rowBytes, 0xFF), row(rowBytes), listRow(rowBytes);
  int64_t bit = 0, byte = 0, listBit = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (scheme == TCcittScheme::G3TwoD || scheme == TCcittScheme::G4) {
      listBit = decoder.DecodeRow(listRow.data(), listInput, scheme == TCcittScheme::G3TwoD, listBit);
    }
    switch (scheme) {
      case TCcittScheme::MH: {
        TCcittInput rest{data.data() + std::min<int64_t>(byte, int64_t(data.size())),
                         std::max<int64_t>(int64_t(data.size()) - byte, 0), fillOrder};
        byte += CcittDecodeRowMH(row.data(), rest, width);
        break;
      }
      case TCcittScheme::G3OneD: bit = CcittDecodeRow1D(row.data(), input, bit, width); break;
      case TCcittScheme::G3TwoD: bit = CcittDecodeRow2D(row.data(), input, true, bit, reference.data(), width); break;
      case TCcittScheme::G4: bit = CcittDecodeRow2D(row.data(), input, false, bit, reference.data(), width); break;
    }
    if (twice && (scheme == TCcittScheme::G3TwoD || scheme == TCcittScheme::G4)) {
      EXPECT_EQ(listRow, row) << "row " << r;
      EXPECT_EQ(listBit, bit) << "row " << r;
      EXPECT_EQ(listDamaged, damaged) << "row " << r;
    }
    Bytes flipped(rowBytes);
    for (size_t i = 0; i < rowBytes; ++i) flipped[i] = uint8_t(~row[i]);
    if (width % 8) flipped.back() &= uint8_t(0xFF << (8 - width % 8));
    out.push_back(flipped);
  }
  return out;
}

TEST(Ccitt, EverySchemeRoundTrips) {
  std::mt19937 random(9);
  for (int width : {1, 7, 8, 67, 1728, 3000}) {
    const size_t rowBytes = size_t(width + 7) / 8;
    std::vector<Bytes> rows;
    for (int r = 0; r < 12; ++r) {
      Bytes row(rowBytes, 0);
      bool black = r % 3 == 1;
      for (int x = 0; x < width; ++x) {
        if (random() % (r < 6 ? 9 : 400) == 0) black = !black;
        if (black) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
      }
      rows.push_back(row);
    }
    for (TCcittScheme scheme : {TCcittScheme::MH, TCcittScheme::G3OneD, TCcittScheme::G3TwoD, TCcittScheme::G4}) {
      const Bytes code = EncodeRows(scheme, rows, width);
      EXPECT_EQ(DecodeRows(scheme, code, rows.size(), width), rows) << width << " scheme " << int(scheme);
    }
  }
}

TEST(Ccitt, FillOrderTwoReadsBitReversedBytes) {
  std::vector<Bytes> rows = {{0xF0, 0x0F, 0x00}, {0xFF, 0x81, 0x3C}};
  const Bytes code = EncodeRows(TCcittScheme::G4, rows, 24);
  Bytes reversed = code;
  for (uint8_t& b : reversed) ReverseBits8(b);
  EXPECT_EQ(DecodeRows(TCcittScheme::G4, reversed, 2, 24, 2), rows);
}

TEST(Ccitt, TwoDimensionalG3StreamLayout) {
  // EOL, 1, row 1 one-dimensional, EOL, 0, row 2 two-dimensional, EOL.
  const Bytes code = EncodeRows(TCcittScheme::G3TwoD, {Bytes{0x00}, Bytes{0x00}}, 8);
  std::string bits;
  for (uint8_t b : code)
    for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
  EXPECT_EQ(bits.substr(0, 12 + 1 + 5 + 12 + 1 + 1 + 12), "000000000001" "1" "10011" "000000000001" "0" "1"
                                                            "000000000001");
}

TEST(Ccitt, TruncatedAndEndlessInputEndsRows) {
  // A white run of 30 then a black make-up code cut off: the rest of the row
  // stays as the run left it.
  const std::vector<Bytes> rows = {Bytes{0x00, 0x00, 0x00, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF}};
  Bytes code = EncodeRows(TCcittScheme::MH, rows, 64);
  code.resize(3);
  const auto decoded = DecodeRows(TCcittScheme::MH, code, 1, 64);
  EXPECT_EQ(decoded[0][0], 0x00);
  // Nothing but EOLs: every row ends, none loops.
  const Bytes eols(4096, 0x00);
  Bytes withOnes = eols;
  for (size_t i = 1; i < withOnes.size(); i += 2) withOnes[i] = 0x01;
  for (TCcittScheme scheme : {TCcittScheme::G3OneD, TCcittScheme::G3TwoD, TCcittScheme::G4, TCcittScheme::MH}) {
    (void)DecodeRows(scheme, eols, 50, 100, 1, false);
    (void)DecodeRows(scheme, withOnes, 50, 100, 1, false);
  }
  std::mt19937 random(13);
  for (int round = 0; round < 300; ++round) {
    Bytes garbage(size_t(random() % 200));
    for (auto& b : garbage) b = uint8_t(random());
    for (TCcittScheme scheme : {TCcittScheme::G3OneD, TCcittScheme::G3TwoD, TCcittScheme::G4, TCcittScheme::MH})
      (void)DecodeRows(scheme, garbage, 6, 1 + int(random() % 90), 1, false);
  }
}

}  // namespace
}  // namespace img::tiff_test

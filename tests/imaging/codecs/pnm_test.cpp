// PNM and WBMP codecs: every form and sample size that Pillow and netpbm
// write reads equal to Pillow's decoding (within one level where a maximum
// other than 255 is scaled); the raw forms we write read equal in Pillow and
// netpbm, comments included; WBMP against netpbm's pbmtowbmp and
// wbmptopbm; the header rules and damaged files.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/pnm_codec.h"
#include "imaging/io/content_detection.h"
#include "tests/imaging/codecs/raster_test_support.h"

namespace img {
namespace {
namespace pnm_test_local {  // apart from the names of the other sources of a unity batch

using raster_test::Bytes;
using raster_test::Decoded;
using raster_test::RgbOf;

// GoogleTest builds a new fixture object for each test, so each test gets its own folder_ and file
// names such as s.ppm or s.pbm can be used again in another test without the two meeting.
class PnmTest : public ::testing::Test {
 protected:
  void SetUp() override { raster_test::RegisterOnce(); }
  std::string File(const std::string& name) const { return folder_.File(name); }
  lumora_test::TempDir folder_{"lumora_pnm"};
};

// The outcome of one load. abort starts at 1, so a Loaded that was never filled in counts as a
// failure.
struct Loaded {
  uint8_t abort = 1;
  Bytes rgb;
};

// Loads a picture held in a string. The stream gets the length from text.size(), so zero bytes
// inside a raw raster or a WBMP header count as data. The caller owns io and can look at its
// IOParams afterwards. Formats other than ioWBMP go to the PNM reader.
Loaded LoadPnmText(TImageIO& io, const std::string& text, int32_t format = ioPXM) {
  TImgMemStream stream(text.data(), int64_t(text.size()));
  if (format == ioWBMP)
    io.LoadWbmpStream(stream);
  else
    io.LoadPnmStream(stream);
  // The pixels are taken even when the load aborted; DamagedFilesFailCleanly relies on this to
  // look at the samples read before the data ran out.
  return {io.AbortFlag, RgbOf(*io.Image())};
}

TEST_F(PnmTest, ReadsEveryFormAndSampleSizeOfNetpbmAndPillow) {
  TImgBitmap source;
  raster_test::MakeGradient(source, 23, 6);
  // One gradient is written three times, as colour, grey and bilevel, which gives the raw P6, P5
  // and P4 sources that the netpbm tools below turn into the other forms.
  ASSERT_TRUE(raster_test::PillowWriteAll({{RgbOf(source), 23, 6, false, "RGB", File("s.ppm"), ""},
                                           {RgbOf(source), 23, 6, false, "L", File("s.pgm"), ""},
                                           {RgbOf(source), 23, 6, false, "1", File("s.pbm"), ""}}));
  // One file to read. samples is the expected SamplesPerPixel, 3 for the colour forms and 1 for
  // the grey and bilevel ones; scaled allows the difference of one level.
  struct Case {
    const char* name;
    std::string command;  // makes the file from the Pillow ones; empty: the Pillow file itself
    std::string path;
    int samples;
    bool scaled;
    std::string reference = {};  // what Pillow decodes for comparison; empty: the file
  };
  const std::vector<Case> cases = {
      {"P6", "", File("s.ppm"), 3, false},
      {"P5", "", File("s.pgm"), 1, false},
      {"P4", "", File("s.pbm"), 1, false},
      {"P3", "pnmtopnm -plain " + File("s.ppm"), File("p3.ppm"), 3, false},
      {"P2", "pnmtopnm -plain " + File("s.pgm"), File("p2.pgm"), 1, false},
      {"P1", "pnmtopnm -plain " + File("s.pbm"), File("p1.pbm"), 1, false},
      {"P6 max 100", "pamdepth 100 " + File("s.ppm"), File("d100.ppm"), 3, true},
      {"P5 max 100", "pamdepth 100 " + File("s.pgm"), File("d100.pgm"), 1, true},
      {"P6 max 1000", "pamdepth 1000 " + File("s.ppm"), File("d1000.ppm"), 3, true},
      // Pillow clips two-byte greys when it makes RGB: the 8-bit source is the
      // reference.
      {"P5 max 65535", "pamdepth 65535 " + File("s.pgm"), File("d65535.pgm"), 1, true, File("s.pgm")},
      {"P3 max 1000", "pamdepth 1000 " + File("s.ppm") + " | pnmtopnm -plain", File("p1000.ppm"), 3, true},
  };
  std::vector<std::string> paths;
  // The files have to exist before Pillow is called, so the tools run first. One path is pushed
  // for each case, in order, which is what lets decoded[i] be matched with cases[i] below.
  for (const Case& c : cases) {
    if (!c.command.empty()) {
      ASSERT_EQ(raster_test::RunTool(c.command + " > " + c.path), 0) << c.name;
    }
    // Only the comparison uses the reference; our reader still loads c.path. For the 65535 case it
    // reads the two-byte file while Pillow decodes s.pgm.
    paths.push_back(c.reference.empty() ? c.path : c.reference);
  }
  const std::vector<Decoded> decoded = raster_test::PillowDecodeAll(paths);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(decoded[i].ok);
    TImageIO io;
    io.LoadPnmFile(c.path);
    ASSERT_EQ(io.AbortFlag, 0);
    // Pillow rounds scaled samples, we truncate: one level apart at most.
    EXPECT_LE(raster_test::MaxDifference(RgbOf(*io.Image()), decoded[i].Rgb()), c.scaled ? 1 : 0);
    EXPECT_EQ(io.IOParams().SamplesPerPixel, c.samples);
    EXPECT_EQ(io.IOParams().ImageWidth, 23);
  }
}

TEST_F(PnmTest, HeaderAndSampleRules) {
  struct Case {
    const char* name;
    std::string text;
    Bytes rgb;
  };
  // Expected values worked out by hand. In P1 a 1 is black, so "0 1" gives white, then black. With
  // a maximum of 100 a sample of 50 becomes 50 * 255 / 100 = 127.5, cut to 127. With a maximum of
  // 10 the sample 99 is held at 10 and reads as 255. In the last case the newline that ends
  // "#note" also ends the header, so the byte 9 is the first sample.
  const Case cases[] = {
      {"P1 corners", "P1\n2 2\n0 1\n1 0\n", {255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255}},
      {"P1 digits run together", "P1 2 1 01", {255, 255, 255, 0, 0, 0}},
      {"P5 max 127", std::string("P5 2 1 127\n") + char(127) + char(0), {255, 255, 255, 0, 0, 0}},
      {"P6 max 100 scaled", std::string("P6 1 1 100\n") + char(100) + char(50) + char(0), {255, 127, 0}},
      {"P2 above max reads as max", "P2 2 1 10\n10 99\n", {255, 255, 255, 255, 255, 255}},
      {"comment before width", "P2\n# made by hand  \n1 1 # and here\n255\n7\n", {7, 7, 7}},
      {"comment in P3 data", "P3 1 1 255\n1 # the red\n 2 3\n", {1, 2, 3}},
      {"comment ends the header", std::string("P5 1 1 255#note\n") + char(9), {9, 9, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    const Loaded loaded = LoadPnmText(io, c.text);
    ASSERT_EQ(loaded.abort, 0);
    EXPECT_EQ(loaded.rgb, c.rgb);
  }
  // The same text as in the table, loaded again for its parameters: comments are kept in file
  // order, without the # and the blanks around them. A PNM header has no field for resolution, so
  // the default is expected.
  TImageIO io;
  LoadPnmText(io, "P2\n# made by hand  \n1 1 # and here\n255\n7\n");
  EXPECT_EQ(io.IOParams().PnmComments, (std::vector<std::string>{"made by hand", "and here"}));
  EXPECT_EQ(io.IOParams().DotsPerInchX, DefaultDpiX);
}

// Comments and whitespace wherever the netpbm rules allow them, in every
// form; the raster starts after the one whitespace character (or the
// comment line) that ends the header. Reference: netpbm's pnmtopng, read by
// Pillow.
TEST_F(PnmTest, HeadersWithCommentsAnywhereReadAsNetpbmReadsThem) {
  // The raw data and the plain cases hold the same pictures: A5 3C is the bit pattern 10100101
  // 00111100 of the P1 case, and hexadecimal 10 20 30 40 50 60 are the 16 32 48 64 80 96 of P2 and
  // P3.
  const std::string p4Data = std::string("\xA5\x3C", 2);
  const std::string p5Data = std::string("\x10\x20\x30\x40", 4);
  const std::string p6Data = std::string("\x10\x20\x30\x40\x50\x60", 6);
  // In p4_data_starts_with_space the first raster byte, 20, is itself a space. A reader that
  // skipped all whitespace after the height would swallow it and be one row short. In "P48 2" the
  // magic ends after two characters, so the 8 is the width.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"p4_comment_after_magic", "P4# a font tool's note\n8 2\n" + p4Data},
      {"p4_comment_line_after_magic", "P4\n# note\n8 2\n" + p4Data},
      {"p4_comments_between_every_token", "P4\n#a\n#b\n8#c\n#d\n2\n" + p4Data},
      {"p4_comment_after_height", "P4 8 2# last\n" + p4Data},
      {"p4_tabs_and_returns", "P4\t8\r2\r" + p4Data},
      {"p4_crlf_comment", "P4\r\n# note\r\n8 2\n" + p4Data},
      {"p4_data_starts_with_space", "P4 8 2\n" + std::string("\x20\x41", 2)},
      {"p4_width_right_after_magic", "P48 2\n" + p4Data},
      {"p4_width_and_comment_after_magic", "P48#c\n2\n" + p4Data},
      {"p1_comment_after_magic", "P1#c\n8 2\n1 0 1 0 0 1 0 1\n0 0 1 1 1 1 0 0\n"},
      {"p2_comment_after_magic", "P2#c\n2 2#d\n255\n16 32\n48 64\n"},
      {"p3_comment_after_magic", "P3#c\n1 2\n#e\n255\n16 32 48\n64 80 96\n"},
      {"p5_comment_after_magic", "P5#c\n2#w\n2#h\n255#m\n" + p5Data},
      {"p5_width_right_after_magic", "P54 1 255\n" + p5Data},
      {"p6_comment_after_magic", "P6#c\n1 2\n255\n" + p6Data},
  };
  std::vector<std::string> pngs;
  // The conversions are joined with && into one shell command, so a failing pnmtopng stops the
  // chain and the test ends before it compares anything.
  std::string script = "cd " + lumora_test::ShellQuoted(folder_.Path());
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".pnm";
    lumora_test::WriteFileBytes(File(name), Bytes(c.text.begin(), c.text.end()));
    script += " && pnmtopng " + name + " > " + c.name + ".png";
    pngs.push_back(File(std::string(c.name) + ".png"));
  }
  ASSERT_EQ(raster_test::RunTool(script + " 2>/dev/null"), 0) << script;
  const std::vector<Decoded> decoded = raster_test::PillowDecodeAll(pngs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(decoded[i].ok);
    // Through the file's name: .pnm is one of the format's extensions.
    const std::string path = File(std::string(cases[i].name) + ".pnm");
    TImageIO io;
    io.LoadFromFile(path);
    ASSERT_EQ(io.AbortFlag, 0);
    EXPECT_EQ(RgbOf(*io.Image()), decoded[i].Rgb());
    // By content too, whatever the name.
    EXPECT_EQ(DetectFileFormat(path, false), ioPXM);
    TImageIO byContent;
    byContent.LoadFromFileAuto(path, false);
    ASSERT_EQ(byContent.AbortFlag, 0);
    EXPECT_EQ(RgbOf(*byContent.Image()), decoded[i].Rgb());
  }
}

TEST_F(PnmTest, DamagedFilesFailCleanly) {
  struct Case {
    const char* name;
    std::string text;
    int32_t format;
  };
  // Each text breaks one rule. "raw rows cut" needs 4 * 4 * 3 = 48 bytes and has 6; "text cut"
  // needs 9 samples and has 4. "wbmp rows cut" is 16 x 16, so 32 bytes are needed and one is
  // there. In "wbmp endless size" the top bit of each FF says that another byte follows, and seven
  // groups of 7 bits are more than 32 bits hold. The WBMP strings give their length because they
  // contain zero bytes.
  const Case cases[] = {
      {"maximum 0", "P5 2 2 0\nabcd", ioPXM},
      {"maximum not a number", "P5 2 2 x\nabcd", ioPXM},
      {"maximum too large", "P5 1 1 70000\nab", ioPXM},
      {"no height", "P6 4\n", ioPXM},
      {"negative width", "P6 -4 4 255\n", ioPXM},
      {"unknown magic", "P7 4 4 255\n", ioPXM},
      {"raw rows cut", "P6 4 4 255\nabcdef", ioPXM},
      {"text cut", "P2 3 3 255\n1 2 3 4", ioPXM},
      {"P1 cut", "P1 3 3 0 1 0 1", ioPXM},
      {"huge", "P5 100000 100000 255\n", ioPXM},
      {"wbmp type", std::string("\x01\x00\x02\x02\x00\x00", 6), ioWBMP},
      {"wbmp fixed header", std::string("\x00\x80\x02\x02\x00\x00", 6), ioWBMP},
      {"wbmp rows cut", std::string("\x00\x00\x10\x10\x00", 5), ioWBMP},
      {"wbmp endless size", std::string("\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\x01", 9), ioWBMP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    EXPECT_EQ(LoadPnmText(io, c.text, c.format).abort, 1);
  }
  // What was read before the data ended stays.
  TImageIO io;
  // Three of four samples are present. Pixels take three bytes each, so rgb[6] is the red of the
  // third pixel, the first one in the second row.
  const Loaded cut = LoadPnmText(io, "P2 2 2 255\n9 8 7");
  EXPECT_EQ(cut.rgb[0], 9);
  EXPECT_EQ(cut.rgb[6], 7);
}

TEST_F(PnmTest, HeaderTest) {
  // Comments may stand before the magic as well as between the sizes, and a width of 0 is refused
  // although the magic is right.
  const std::pair<std::string, bool> cases[] = {
      {"P6 3 2 255\n", true},       {"# first\n# second\nP4\n8 8\n", true}, {"P4 0 8\n", false},
      {"P9 3 3 255\n", false},      {"GIF89a", false},                       {"", false},
      {"P3\n# w\n3\n# h\n4\n", true}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    TImgMemStream stream(text.data(), int64_t(text.size()));
    EXPECT_EQ(PnmHeaderTest(stream), expected);
    // The test must leave the stream where it found it, whether it accepts or refuses, so that a
    // loader can then read from the start.
    EXPECT_EQ(stream.Position(), 0);
  }
  // Leading blanks are skipped, a # ends the token before it, and a comment comes back as a token
  // of its own with its #. The same string is passed each time, so the last check also shows that
  // it is cleared at the end of the data and does not keep "#note".
  const std::string text = "  P5#note\n";
  TImgMemStream stream(text.data(), int64_t(text.size()));
  std::string token;
  PnmReadToken(stream, token);
  EXPECT_EQ(token, "P5");
  PnmReadToken(stream, token);
  EXPECT_EQ(token, "#note");
  PnmReadToken(stream, token);
  EXPECT_EQ(token, "");
}

TEST_F(PnmTest, WrittenRawFormsReadEqualInPillowAndNetpbm) {
  struct Case {
    const char* name;
    int bits;
    int samples;
    bool bilevel;
    char form;
  };
  // bits and samples are what the writer is asked for, and form is the digit it must choose from
  // them. "P4 from colour" starts from the gradient, so the writer has to reduce the picture
  // itself.
  const Case cases[] = {{"P4", 1, 1, true, '4'}, {"P4 from colour", 1, 1, false, '4'},
                        {"P5", 8, 1, false, '5'}, {"P6", 8, 3, false, '6'}};
  std::vector<std::string> paths;
  std::vector<Bytes> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TImageIO io;
    if (c.bilevel) {
      // 19 is not a multiple of 8: a packed row takes 3 bytes, and its last 5 bits are padding
      // that must not show up as pixels.
      ASSERT_TRUE(io.Image()->Allocate(19, 5, imgBW1));
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 19; ++x) SetRowBit(io.Image()->GetScanline(y), x, (x + 2 * y) % 3 == 0);
    } else {
      raster_test::MakeGradient(*io.Image(), 19, 5);
    }
    io.IOParams().BitsPerSample = c.bits;
    io.IOParams().SamplesPerPixel = c.samples;
    // A line break inside a comment would leave "line" standing in the header as if it were a
    // size. The writer has to turn it into a space, as the expected head and the comments read
    // back both show.
    io.IOParams().PnmComments = {"first line", "second\nline"};
    const Bytes before = RgbOf(*io.Image());
    // Two paths are added in each round, so the files are named ours0, ours2, ours4 and ours6. The
    // single digit is enough for these four cases.
    const std::string path = File(std::string("ours") + char('0' + paths.size()) + ".pnm");
    io.SavePnmFile(path);
    ASSERT_EQ(io.AbortFlag, 0);
    const Bytes file = raster_test::ReadFileBytes(path);
    // The header is compared byte for byte, blank line included, but only up to the height, since
    // P4 has no maximum after it.
    const std::string head = std::string("P") + c.form + " \n# first line\n\n# second line\n19 5";
    EXPECT_EQ(std::string(file.begin(), file.begin() + long(head.size())), head);

    // What the file should hold, from our own image.
    Bytes want;
    TImgBitmap* image = io.Image();
    if (c.form == '4') {
      TImgBitmap bilevel;
      bilevel.Assign(static_cast<TImgBaseBitmap*>(image));
      bilevel.SetPixelFormat(imgBW1);
      want = RgbOf(bilevel);
    } else if (c.form == '5') {
      for (size_t i = 0; i < before.size(); i += 3) {
        const uint8_t grey = uint8_t(GrayOfRGB(before[i], before[i + 1], before[i + 2]));
        want.insert(want.end(), {grey, grey, grey});
      }
    } else {
      want = before;
    }
    EXPECT_EQ(RgbOf(*image), before);  // the caller's image is left as it was
    paths.push_back(path);
    expected.push_back(want);
    // netpbm rewrites our file as plain text and Pillow decodes the result later, so a file that
    // netpbm reads differently shows up as wrong pixels. Both paths expect the same picture.
    ASSERT_EQ(raster_test::RunTool("pnmtopnm -plain " + path + " > " + path + ".plain"), 0);
    paths.push_back(path + ".plain");
    expected.push_back(want);

    TImageIO back;
    back.LoadPnmFile(path);
    ASSERT_EQ(back.AbortFlag, 0);
    EXPECT_EQ(RgbOf(*back.Image()), want);
    EXPECT_EQ(back.IOParams().PnmComments, (std::vector<std::string>{"first line", "second line"}));
  }
  const std::vector<Decoded> decoded = raster_test::PillowDecodeAll(paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_TRUE(decoded[i].ok);
    EXPECT_EQ(decoded[i].Rgb(), expected[i]);
  }
}

TEST_F(PnmTest, WbmpAgainstNetpbm) {
  // netpbm's WBMP read by us.
  raster_test::PillowJob job;
  job.width = 130;
  job.height = 3;
  // 130 is above 127, so the width needs two bytes, 81 02 in hexadecimal: 1 * 128 + 2. The samples
  // are just 0 or 255, which leaves nothing to dither when Pillow writes mode "1", and the result
  // can be compared exactly.
  for (int i = 0; i < 130 * 3; ++i) {
    const uint8_t v = (i % 7 == 0 || i % 11 == 0) ? 255 : 0;
    job.pixels.insert(job.pixels.end(), {v, v, v});
  }
  job.mode = "1";
  job.path = File("s.pbm");
  ASSERT_TRUE(raster_test::PillowWriteAll({job}));
  ASSERT_EQ(raster_test::RunTool("pbmtowbmp " + job.path + " > " + File("netpbm.wbmp")), 0);
  TImageIO io;
  io.LoadWbmpFile(File("netpbm.wbmp"));
  ASSERT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(RgbOf(*io.Image()), job.pixels);
  EXPECT_EQ(io.IOParams().ImageWidth, 130);

  // Ours read by netpbm: a 300 x 100 picture keeps its size, and so does
  // the caller's image.
  TImageIO writer;
  ASSERT_TRUE(writer.Image()->Allocate(300, 100, imgBW1));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x) SetRowBit(writer.Image()->GetScanline(y), x, (x * y) % 5 == 1);
  const Bytes pixels = RgbOf(*writer.Image());
  writer.SaveWbmpFile(File("ours.wbmp"));
  ASSERT_EQ(writer.AbortFlag, 0);
  EXPECT_EQ(writer.Image()->Width(), 300);
  const Bytes file = raster_test::ReadFileBytes(File("ours.wbmp"));
  // Type and fixed header take a byte each. The width 300 = 2 * 128 + 44 takes two, the height 100
  // fits in one, and a row of 300 bits fills 38 bytes: 5 + 3800 = 3805.
  EXPECT_EQ(file.size(), 2 + 2 + 1 + size_t(100) * 38);  // width takes two bytes
  ASSERT_EQ(raster_test::RunTool("wbmptopbm " + File("ours.wbmp") + " > " + File("back.pbm")), 0);
  const Decoded decoded = raster_test::PillowDecode(File("back.pbm"));
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.Rgb(), pixels);

  // A small picture: a four-byte header and the rows.
  TImageIO small;
  // The gradient is not made bilevel first, so saving has to do that. Nine pixels need 2 bytes a
  // row, which gives 4 + 3 * 2 = 10 bytes in all.
  raster_test::MakeGradient(*small.Image(), 9, 3);
  TImgMemoryStream stream;
  small.SaveWbmpStream(stream);
  ASSERT_EQ(small.AbortFlag, 0);
  EXPECT_EQ(stream.Size(), 4 + 3 * 2);
}

}  // namespace pnm_test_local
}  // namespace
}  // namespace img

// JPEG 2000 codec: opj_compress fixtures (8 and 12 bits, 1, 3 and 4
// components, subsampled, J2K and JP2) decode as opj_decompress decodes
// them; our files decode losslessly with opj_decompress; damaged files end
// with the abort byte, also where the library decodes past the damage,
// while sound streams it only warns about decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/codecs/jpeg2000_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "tests/imaging/codecs/codec_test_support.h"
#include "tests/support/thread_cpu_time.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

using codec_test::Bytes;
using codec_test::Pnm;
using image_test::TempFolder;

constexpr int kWidth = 37;
constexpr int kHeight = 23;

// Source images for opj_compress, a subsampled raw file (Y full size, the
// second and third components at half size each way) and the same planes
// all at full size.
constexpr const char* kSources = R"(import sys, struct
from PIL import Image
d, W, H = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def put(path, magic, maxval, channels, f):
    with open(path, 'wb') as out:
        out.write(b'%s\n%d %d\n%d\n' % (magic, W, H, maxval))
        for y in range(H):
            for x in range(W):
                for c in range(channels):
                    v = f(x, y, c)
                    out.write(struct.pack('>H', v) if maxval > 255 else bytes((v,)))
put(d + '/g8.pgm', b'P5', 255, 1, lambda x, y, c: (x * 7 + y * 11) % 256)
put(d + '/g12.pgm', b'P5', 4095, 1, lambda x, y, c: (x * 111 + y * 173) % 4096)
put(d + '/rgb8.ppm', b'P6', 255, 3, lambda x, y, c: (x * (5 + c) + y * (9 - c) + 40 * c) % 256)
put(d + '/rgb12.ppm', b'P6', 4095, 3, lambda x, y, c: (x * (50 + c) + y * (97 - c) + 400 * c) % 4096)
# A component of more than 4 MB as the decoder holds it (32 bits a sample):
# the decoder's blocks of that size are taken another way.
with open(d + '/g8-large.pgm', 'wb') as out:
    out.write(b'P5\n1040 1024\n255\n')
    out.write(bytes((x * 7 + y * 13 + (x * y >> 6)) % 256 for y in range(1024) for x in range(1040)))
im = Image.new('RGBA', (W, H))
im.putdata([((x * 9) % 256, (y * 13) % 256, (x + y) % 256, (x * y) % 256) for y in range(H) for x in range(W)])
im.save(d + '/rgba8.png')
# opj_compress reads subsampled raw components at the rounded-down size:
# even sides keep that exact.
W, H = W - W % 2, H - H % 2
cw, ch = W // 2, H // 2
with open(d + '/sub.raw', 'wb') as out:
    out.write(bytes((x * 6 + y * 5) % 256 for y in range(H) for x in range(W)))
    out.write(bytes((x * 37 + y * 11) % 256 for y in range(ch) for x in range(cw)))
    out.write(bytes((x * 13 + y * 29 + 100) % 256 for y in range(ch) for x in range(cw)))
# The same three planes at full size.
with open(d + '/full.raw', 'wb') as out:
    out.write(bytes((x * 6 + y * 5) % 256 for y in range(H) for x in range(W)))
    out.write(bytes((x * 37 + y * 11) % 256 for y in range(H) for x in range(W)))
    out.write(bytes((x * 13 + y * 29 + 100) % 256 for y in range(H) for x in range(W)))
)";

// A JP2 file around a code stream, with an enumerated colour space.
constexpr const char* kWrapJp2 = R"(import sys, struct
cs = open(sys.argv[1], 'rb').read()
w, h, colour = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def box(kind, body): return struct.pack('>I', 8 + len(body)) + kind + body
ihdr = box(b'ihdr', struct.pack('>IIHBBBB', h, w, 3, 7, 7, 0, 0))
colr = box(b'colr', struct.pack('>BBBI', 1, 0, 0, colour))
data = box(b'jP  ', b'\r\n\x87\n') + box(b'ftyp', b'jp2 ' + b'\0\0\0\0' + b'jp2 ') + box(b'jp2h', ihdr + colr) + box(b'jp2c', cs)
open(sys.argv[2], 'wb').write(data)
)";

// The streams of tests/data/imaging/j2k (made by make_streams.py there).
std::string J2kFixture(const std::string& name) { return std::string(LUMORA_TEST_DATA) + "/imaging/j2k/" + name; }

bool HaveOpenJpegTools() {
  return image_test::ToolAvailable("/usr/bin/opj_compress") && image_test::ToolAvailable("/usr/bin/opj_decompress");
}

struct Decoded {
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
};

void ReadJ2(TStream& stream, Decoded& decoded, bool previewOnly = false) {
  TCodecProgress progress;
  progress.Abort = &decoded.abort;
  Jpeg2000Read(stream, decoded.bitmap, decoded.params, progress, previewOnly);
}

void ReadJ2File(const std::string& path, Decoded& decoded) {
  TImgFileStream stream(path, TImgFileStream::fmOpenRead);
  ReadJ2(stream, decoded);
}

// The reference decode as RGB bytes, each sample reduced to its top 8 bits;
// a grey reference repeats its sample.
Bytes ReferenceRgb(const Pnm& pnm) {
  int precision = 0;
  while ((1 << precision) <= pnm.maxval) ++precision;
  Bytes rgb;
  for (int i = 0; i < pnm.width * pnm.height; ++i) {
    for (int c = 0; c < 3; ++c) {
      const int sample = pnm.samples[size_t(i) * pnm.depth + (pnm.depth >= 3 ? c : 0)];
      rgb.push_back(uint8_t(precision >= 8 ? sample >> (precision - 8) : sample << (8 - precision)));
    }
  }
  return rgb;
}

Bytes RgbOf(TImgBitmap& bitmap) {
  Bytes rgb;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x) {
      const TRGB c = GetPixelRGB(bitmap, x, y);
      rgb.insert(rgb.end(), {c.r, c.g, c.b});
    }
  return rgb;
}

class Jpeg2000Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterBuiltInFormats(); }
  void SetUp() override {
    LUMORA_REQUIRE_TOOL(HaveOpenJpegTools(), "libopenjp2-tools");
    LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  }

  void MakeSources() {
    std::string output;
    ASSERT_TRUE(image_test::RunPython(folder_, kSources,
                                      "'" + folder_.Path() + "' " + std::to_string(kWidth) + " " + std::to_string(kHeight),
                                      output));
  }

  void Compress(const std::string& source, const std::string& target, const std::string& options = "") {
    std::string output;
    ASSERT_TRUE(image_test::RunCommand(
        "opj_compress -n 3 " + options + " -i '" + folder_ / source + "' -o '" + folder_ / target + "' 2>&1", output))
        << output;
  }

  bool Decompress(const std::string& source, const std::string& target, Pnm& pnm) {
    std::string output;
    return image_test::RunCommand("opj_decompress -i '" + folder_ / source + "' -o '" + folder_ / target + "' 2>&1",
                                  output) &&
           codec_test::ReadPnm(folder_ / target, pnm);
  }

  TempFolder folder_{"lumora-j2k"};
};

TEST_F(Jpeg2000Test, FixturesDecodeAsOpjDecompressDecodesThem) {
  MakeSources();
  struct Case {
    const char* source;
    const char* target;
    int bits;
    int samples;
    const char* options = "";
  };
  const Case cases[] = {
      {"g8.pgm", "g8.j2k", 8, 1},      {"g8.pgm", "g8.jp2", 8, 1},      {"g12.pgm", "g12.j2k", 12, 1},
      {"g12.pgm", "g12.jp2", 12, 1},   {"rgb8.ppm", "rgb8.jp2", 8, 3},  {"rgb8.ppm", "rgb8.j2k", 8, 3},
      {"rgb12.ppm", "rgb12.jp2", 12, 3}, {"rgba8.png", "rgba8.jp2", 8, 3}, {"rgba8.png", "rgba8.j2k", 8, 3},
      // Fifteen small tiles, partial ones at the right and bottom edges.
      {"rgb8.ppm", "rgb8-tiles.j2k", 8, 3, "-t 8,8"},
      {"g8-large.pgm", "g8-large.j2k", 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Compress(c.source, c.target, c.options);
    Pnm reference;
    ASSERT_TRUE(Decompress(c.target, std::string(c.target) + ".pnm", reference));
    Decoded decoded;
    ReadJ2File(folder_ / c.target, decoded);
    ASSERT_EQ(decoded.abort, 0);
    EXPECT_EQ(decoded.params.BitsPerSample, c.bits);
    EXPECT_EQ(decoded.params.SamplesPerPixel, c.samples);
    EXPECT_EQ(decoded.bitmap.PixelFormat(), imgBGR24);
    ASSERT_EQ(decoded.bitmap.Width(), reference.width);
    ASSERT_EQ(decoded.bitmap.Height(), reference.height);
    EXPECT_EQ(RgbOf(decoded.bitmap), ReferenceRgb(reference));
  }
}

// The lossless code of the raw components, sampled at each pixel's step.
constexpr int kEvenWidth = kWidth - kWidth % 2;
constexpr int kEvenHeight = kHeight - kHeight % 2;

Bytes SubsampledExpected(const Bytes& raw, bool ycbcr, int step) {
  constexpr int kWidth = kEvenWidth, kHeight = kEvenHeight;
  const int cw = kWidth / step;
  const int ch = kHeight / step;
  const uint8_t* luma = raw.data();
  const uint8_t* second = luma + kWidth * kHeight;
  const uint8_t* third = second + cw * ch;
  const TYCbCrTables& t = YCbCrTables();
  Bytes rgb;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int first = luma[y * kWidth + x];
      const int b = second[(y / step) * cw + x / step];
      const int r = third[(y / step) * cw + x / step];
      if (!ycbcr) {
        rgb.insert(rgb.end(), {uint8_t(first), uint8_t(b), uint8_t(r)});
        continue;
      }
      auto clamp = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
      rgb.insert(rgb.end(), {clamp(first + t.RedFromCr[r]), clamp(first + t.GreenFromCb[b] + t.GreenFromCr[r]),
                             clamp(first + t.BlueFromCb[b])});
    }
  return rgb;
}

TEST_F(Jpeg2000Test, SubsampledComponentsCoverTheirStep) {
  MakeSources();
  // Chroma at half size each way, and at full size (read in place).
  for (const auto& [raw_name, step] : {std::pair<std::string, int>{"sub", 2}, {"full", 1}}) {
    SCOPED_TRACE(raw_name);
    const std::string s = std::to_string(step);
    Compress(raw_name + ".raw", raw_name + ".j2k",
             "-F " + std::to_string(kEvenWidth) + "," + std::to_string(kEvenHeight) + ",3,8,u@1x1:" + s + "x" + s +
                 ":" + s + "x" + s);
    const Bytes raw = image_test::ReadFile(folder_ / (raw_name + ".raw"));
    // A bare code stream names no colour space: three components are RGB.
    Decoded plain;
    ReadJ2File(folder_ / (raw_name + ".j2k"), plain);
    ASSERT_EQ(plain.abort, 0);
    EXPECT_EQ(RgbOf(plain.bitmap), SubsampledExpected(raw, false, step));
    // The same code stream in a JP2 file that says sYCC (enumerated 18).
    std::string output;
    ASSERT_TRUE(image_test::RunPython(folder_, kWrapJp2,
                                      "'" + folder_ / (raw_name + ".j2k") + "' '" + folder_ / (raw_name + ".jp2") +
                                          "' " + std::to_string(kEvenWidth) + " " + std::to_string(kEvenHeight) +
                                          " 18",
                                      output));
    Decoded ycc;
    ReadJ2File(folder_ / (raw_name + ".jp2"), ycc);
    ASSERT_EQ(ycc.abort, 0);
    EXPECT_EQ(RgbOf(ycc.bitmap), SubsampledExpected(raw, true, step));
  }
}

TEST_F(Jpeg2000Test, YCbCrTablesFollowTheWeights) {
  const TYCbCrTables& t = YCbCrTables();
  EXPECT_EQ(t.RedFromCr[128], 0);
  EXPECT_EQ(t.RedFromCr[255], 178);    // 1.402 x 127
  EXPECT_EQ(t.BlueFromCb[0], -227);    // 1.772 x -128
  EXPECT_EQ(t.GreenFromCr[255], -91);  // 0.714 x 127
  EXPECT_EQ(t.GreenFromCb[0], 44);     // 0.344 x 128
}

TEST_F(Jpeg2000Test, OurFilesDecodeLosslesslyWithOpjDecompress) {
  TImgBitmap colour;
  ASSERT_TRUE(colour.Allocate(kWidth, kHeight, imgBGR24));
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = colour.GetScanline(y);
    for (int x = 0; x < kWidth * 3; ++x) row[x] = uint8_t(x * 7 + y * 19);
  }
  TImgBitmap bilevel;
  ASSERT_TRUE(bilevel.Allocate(kWidth, kHeight, imgBW1));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) SetRowBit(bilevel.GetScanline(y), x, (x * y + x) % 3 == 0);

  struct Case {
    const char* name;
    TImgBitmap* bitmap;
    int colourSpace;
    TJpeg2000Output output;
  };
  const Case cases[] = {
      {"rgb.jp2", &colour, 1, j2kJp2File},   {"rgb.j2k", &colour, 1, j2kCodeStream},
      {"grey.jp2", &colour, 0, j2kJp2File},  {"ycc.jp2", &colour, 2, j2kJp2File},
      {"bw.j2k", &bilevel, 1, j2kCodeStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParamsVals params;
    params.J2kColorSpace = uint8_t(c.colourSpace);
    uint8_t abort = 0;
    {
      TImgFileStream stream(folder_ / c.name, TImgFileStream::fmCreate);
      TCodecProgress progress;
      progress.Abort = &abort;
      Jpeg2000Write(stream, *c.bitmap, params, progress, c.output);
    }
    ASSERT_EQ(abort, 0);
    Pnm reference;
    ASSERT_TRUE(Decompress(c.name, std::string(c.name) + ".pnm", reference));
    Bytes expected = RgbOf(*c.bitmap);
    if (c.bitmap == &bilevel) {
      // One bit a sample: its top 8 bits are 0 or 128.
      EXPECT_EQ(reference.maxval, 1);
      for (uint8_t& v : expected) v = v != 0 ? 128 : 0;
    } else if (c.colourSpace == 0) {
      for (size_t i = 0; i < expected.size(); i += 3)
        expected[i] = expected[i + 1] = expected[i + 2] = uint8_t(GrayOfRGB(expected[i], expected[i + 1], expected[i + 2]));
    }
    EXPECT_EQ(ReferenceRgb(reference), expected);
    Decoded back;
    ReadJ2File(folder_ / c.name, back);
    ASSERT_EQ(back.abort, 0);
    EXPECT_EQ(back.bitmap.PixelFormat(), c.bitmap == &bilevel ? imgBW1 : imgBGR24);
    EXPECT_EQ(back.params.BitsPerSample, c.bitmap == &bilevel ? 1 : 8);
  }
}

TEST_F(Jpeg2000Test, RateAndProgressionBecomeCodingOptions) {
  TIOParamsVals params;
  EXPECT_EQ(Jpeg2000OptionText(params), "rate=1 prg=lrcp");
  params.J2kRate = 0.25;
  params.J2kProgression = 1;
  EXPECT_EQ(Jpeg2000OptionText(params), "rate=0.25 prg=rlcp");
  params.J2kProgression = 7;
  EXPECT_EQ(Jpeg2000OptionText(params), "rate=0.25");

  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(64, 64, imgBGR24));
  for (int y = 0; y < 64; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < 64 * 3; ++x) row[x] = uint8_t((x * x + y * 31) % 251);
  }
  auto codedSize = [&](double rate) {
    TIOParamsVals p;
    p.J2kRate = rate;
    TImgMemoryStream stream;
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    Jpeg2000Write(stream, bitmap, p, progress, j2kCodeStream);
    EXPECT_EQ(abort, 0);
    return stream.Size();
  };
  const int64_t lossless = codedSize(1.0);
  const int64_t tenth = codedSize(0.1);
  EXPECT_LT(tenth, lossless);
  EXPECT_LE(tenth, 64 * 64 * 3 / 10 + 200);
}

TEST_F(Jpeg2000Test, HeaderTestsAndDetection) {
  MakeSources();
  Compress("g8.pgm", "g8.jp2");
  Compress("g8.pgm", "g8.j2k");
  Bytes jp2 = image_test::ReadFile(folder_ / "g8.jp2");
  Bytes j2k = image_test::ReadFile(folder_ / "g8.j2k");
  TImgMemStream jp2Stream(jp2.data(), int64_t(jp2.size()));
  TImgMemStream j2kStream(j2k.data(), int64_t(j2k.size()));
  EXPECT_TRUE(Jp2HeaderTest(jp2Stream));
  EXPECT_FALSE(J2kHeaderTest(jp2Stream));
  EXPECT_TRUE(J2kHeaderTest(j2kStream));
  EXPECT_FALSE(Jp2HeaderTest(j2kStream));
  EXPECT_EQ(jp2Stream.Position(), 0);
  // A first box of another length is not the signature.
  Bytes longer = jp2;
  longer[3] = 13;
  TImgMemStream longerStream(longer.data(), int64_t(longer.size()));
  EXPECT_FALSE(Jp2HeaderTest(longerStream));
  // Params only: the size and depth, no pixels.
  Decoded preview;
  ReadJ2(jp2Stream, preview, true);
  EXPECT_EQ(preview.abort, 0);
  EXPECT_EQ(preview.params.ImageWidth, kWidth);
  EXPECT_EQ(preview.params.ImageHeight, kHeight);
  EXPECT_TRUE(preview.bitmap.IsEmpty());
  // Both forms load through the image object by content.
  TImageIO io;
  io.LoadFromFileAuto(folder_ / "g8.j2k", false);
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().FormatId, ioJ2K);
  EXPECT_EQ(io.Image()->Width(), kWidth);
}

TEST_F(Jpeg2000Test, DamagedStreamsEndWithTheAbortFlag) {
  MakeSources();
  Compress("rgb8.ppm", "rgb8.jp2");
  Compress("rgb8.ppm", "rgb8.j2k");
  const Bytes jp2 = image_test::ReadFile(folder_ / "rgb8.jp2");
  const Bytes j2k = image_test::ReadFile(folder_ / "rgb8.j2k");
  std::vector<std::pair<std::string, Bytes>> cases;
  for (const Bytes* file : {&jp2, &j2k})
    for (size_t cut : {size_t(3), size_t(30), size_t(60), file->size() / 2, file->size() - 3})
      cases.push_back({"cut at " + std::to_string(cut), Bytes(file->begin(), file->begin() + long(cut))});
  Bytes huge = j2k;
  // SIZ: Xsiz and Ysiz far beyond the pixel budget.
  for (int i = 8; i < 16; ++i) huge[size_t(i)] = 0x7F;
  cases.push_back({"huge size", huge});
  Bytes tiny = j2k;
  // SIZ: 4096 x 4096 in one-pixel tiles, a record each in the library.
  for (int i : {8, 9, 11, 12, 13, 15, 24, 25, 26, 28, 29, 30}) tiny[size_t(i)] = 0;
  tiny[10] = tiny[14] = 0x10;
  tiny[27] = tiny[31] = 1;
  cases.push_back({"one-pixel tiles", tiny});
  // SIZ rewritten: canvas, tile size and component count. Tiles of a sound
  // size cost the library as much as tiny ones once there are many.
  auto sized = [&j2k](uint32_t width, uint32_t height, uint32_t tile, uint16_t components) {
    Bytes file = j2k;
    auto put32 = [&file](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
    };
    put32(8, width);
    put32(12, height);
    put32(16, 0);
    put32(20, 0);
    put32(24, tile);
    put32(28, tile);
    put32(32, 0);
    put32(36, 0);
    file[40] = uint8_t(components >> 8);
    file[41] = uint8_t(components);
    return file;
  };
  cases.push_back({"1,025 tiles of 256 x 256", sized(1025 * 256, 256, 256, 3)});
  cases.push_back({"16,448 tile components", sized(512, 512, 64, 257)});
  Bytes garbage = j2k;
  for (size_t i = 12; i < garbage.size(); i += 3) garbage[i] ^= 0xA5;
  cases.push_back({"garbage", garbage});
  cases.push_back({"not JPEG 2000", Bytes(100, 0x42)});
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    TImgMemStream stream(data.data(), int64_t(data.size()));
    Decoded decoded;
    // Refused at little cost: none of these may set the library to work for
    // long (decoding the largest would take the library many seconds; a
    // refusal takes milliseconds, the bound leaves room for a slow core).
    const auto started = lumora_test::ThreadCpuTime();
    ReadJ2(stream, decoded);
    EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(2));
    EXPECT_NE(decoded.abort, 0);
  }
}

// Code streams whose coding style asks for the component transform where it
// cannot apply (one component, as in f2_mono.j2c, or two) decode as
// opj_decompress decodes them: the library reports the transform left out,
// and the samples are as coded.
TEST_F(Jpeg2000Test, StreamsFlaggingAnInapplicableTransformDecode) {
  MakeSources();
  Compress("g8.pgm", "mono.j2k");
  Compress("g12.pgm", "mono12.jp2");
  // The first two of the raw file's planes (opj_compress warns of the rest).
  Compress("full.raw", "two.j2k", "-F " + std::to_string(kEvenWidth) + "," + std::to_string(kEvenHeight) + ",2,8,u");
  for (const char* name : {"mono.j2k", "mono12.jp2", "two.j2k"}) {
    SCOPED_TRACE(name);
    // The flag: byte 8 of the COD segment (after its marker, length, style,
    // progression order and layer count).
    Bytes file = image_test::ReadFile(folder_ / name);
    size_t cod = 0;
    while (cod + 9 < file.size() && !(file[cod] == 0xFF && file[cod + 1] == 0x52)) ++cod;
    ASSERT_LT(cod + 9, file.size());
    ASSERT_EQ(file[cod + 8], 0);
    file[cod + 8] = 1;
    image_test::WriteFile(folder_ / name, file);
    std::string output;
    image_test::RunCommand("opj_decompress -i '" + folder_ / name + "' -o '" + folder_ / "out.pgm" + "' 2>&1", output);
    EXPECT_NE(output.find("Skip the MCT step"), std::string::npos) << output;
    Decoded decoded;
    ReadJ2File(folder_ / name, decoded);
    ASSERT_EQ(decoded.abort, 0);
    // Two components show the first as grey, as opj_decompress writes it.
    Pnm reference;
    ASSERT_TRUE(Decompress(name, std::string(name) + ".pnm", reference));
    ASSERT_EQ(decoded.bitmap.Width(), reference.width);
    EXPECT_EQ(RgbOf(decoded.bitmap), ReferenceRgb(reference));
  }
}

// Sound streams the library warns about while it decodes every packet and
// pass they hold: code-blocks with predictable termination cut short at a
// pass (with more bytes than the passes left use, or fewer), and SOP
// markers left out before some packets, which the coding style allows.
// They decode as opj_decompress decodes them.
TEST_F(Jpeg2000Test, SoundStreamsTheLibraryWarnsAboutDecode) {
  struct Case {
    const char* file;
    const char* warning;  // what opj_decompress says of it
  };
  const Case cases[] = {
      {"pterm-long.j2k", "remaining bytes in code block"},
      {"pterm-short.j2k", "synthetized 0xFF markers read"},
      {"sop-left-out.j2k", "Expected SOP marker"},
      {"sop-left-out.jp2", "Expected SOP marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string output;
    ASSERT_TRUE(image_test::RunCommand(
        "opj_decompress -i '" + J2kFixture(c.file) + "' -o '" + folder_ / "reference.ppm" + "' 2>&1", output))
        << output;
    EXPECT_NE(output.find(c.warning), std::string::npos) << output;
    EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
    Pnm reference;
    ASSERT_TRUE(codec_test::ReadPnm(folder_ / "reference.ppm", reference));
    Decoded decoded;
    ReadJ2File(J2kFixture(c.file), decoded);
    ASSERT_EQ(decoded.abort, 0);
    ASSERT_EQ(decoded.bitmap.Width(), reference.width);
    ASSERT_EQ(decoded.bitmap.Height(), reference.height);
    EXPECT_EQ(RgbOf(decoded.bitmap), ReferenceRgb(reference));
  }
}

// The packets of a tile follow from its size, the components' sampling,
// decomposition levels, precincts and layers: a stream whose every SOP
// marker is left out (each packet has the library warn) decodes as the
// stream with its markers, and as opj_decompress decodes it, whatever those
// are.
TEST_F(Jpeg2000Test, StreamsLeavingOutEverySopMarkerDecode) {
  MakeSources();
  struct Case {
    const char* source;
    const char* target;
    std::string options;
    // opj_decompress writes no RGB picture of subsampled components.
    bool subsampled = false;
  };
  const std::string sub = "-F " + std::to_string(kEvenWidth) + "," + std::to_string(kEvenHeight) + ",3,8,u@1x1:2x2:2x2";
  const Case cases[] = {
      {"rgb8.ppm", "one-tile.j2k", "-n 3"},
      {"rgb8.ppm", "partial-tiles-layers.j2k", "-n 4 -t 24,20 -r 10,1"},
      {"rgb8.ppm", "precincts.j2k", "-n 3 -c [16,16],[8,8],[4,4]"},
      {"g12.pgm", "offsets-tile-parts.j2k", "-n 2 -d 5,3 -T 2,1 -t 16,16 -TP R"},
      {"sub.raw", "subsampled.j2k", sub + " -n 3 -c [8,8]", true},
      {"rgb8.ppm", "progression-changes.j2k", "-n 3 -r 5,1 -POC T1=0,0,2,3,LRCP/T1=0,0,3,3,RLCP"},
      {"rgb8.ppm", "tiles.jp2", "-n 2 -t 16,16 -EPH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Compress(c.source, std::string("sop-") + c.target, c.options + " -SOP");
    // Every SOP marker left out, the coding style still allowing them.
    std::string output;
    ASSERT_TRUE(image_test::RunCommand(std::string(image_test::kPython) + " '" + J2kFixture("make_streams.py") +
                                           "' drop-sop '" + folder_ / (std::string("sop-") + c.target) + "' '" +
                                           folder_ / c.target + "' 2>&1",
                                       output))
        << output;
    ASSERT_TRUE(image_test::RunCommand(
        "opj_decompress -i '" + folder_ / c.target + "' -o '" + folder_ / "reference.pnm" + "' 2>&1", output))
        << output;
    EXPECT_NE(output.find("Expected SOP marker"), std::string::npos) << output;
    EXPECT_EQ(output.find("[ERROR]"), std::string::npos) << output;
    Decoded withMarkers;
    ReadJ2File(folder_ / (std::string("sop-") + c.target), withMarkers);
    ASSERT_EQ(withMarkers.abort, 0);
    Decoded decoded;
    ReadJ2File(folder_ / c.target, decoded);
    ASSERT_EQ(decoded.abort, 0);
    EXPECT_EQ(RgbOf(decoded.bitmap), RgbOf(withMarkers.bitmap));
    if (c.subsampled) continue;
    Pnm reference;
    ASSERT_TRUE(codec_test::ReadPnm(folder_ / "reference.pnm", reference));
    ASSERT_EQ(decoded.bitmap.Width(), reference.width);
    EXPECT_EQ(RgbOf(decoded.bitmap), ReferenceRgb(reference));
  }
}

// Damage the library finds in the tile data but decodes past, leaving the
// samples it could not read at zero: such a file is refused, as
// opj_decompress reports it, while the same stream undamaged decodes as
// opj_decompress decodes it.
TEST_F(Jpeg2000Test, TileDataTheLibraryReportsDamagedEndsWithTheAbortFlag) {
  MakeSources();
  // SOP markers before each packet and EPH markers after each packet header.
  Compress("rgb8.ppm", "sop.j2k", "-SOP -EPH");
  Compress("rgb8.ppm", "sop-tiles.j2k", "-SOP -EPH -t 16,16");
  Compress("rgb8.ppm", "sop.jp2", "-SOP -EPH");
  // The offsets of every SOP marker after the first SOD.
  auto sopMarkers = [](const Bytes& file) {
    std::vector<size_t> at;
    size_t i = 0;
    while (i + 1 < file.size() && !(file[i] == 0xFF && file[i + 1] == 0x93)) ++i;
    for (; i + 1 < file.size(); ++i)
      if (file[i] == 0xFF && file[i + 1] == 0x91) at.push_back(i);
    return at;
  };
  // A sound stream that leaves the SOP markers of some packets out (each
  // such packet has the library warn): damage must still be told apart.
  image_test::WriteFile(folder_ / "sop-left-out.j2k", image_test::ReadFile(J2kFixture("sop-left-out.j2k")));
  // What the library's tool reports of a file, warnings and errors.
  auto reportsOf = [this](const std::string& path, bool& decoded) {
    std::string output;
    decoded = image_test::RunCommand("opj_decompress -i '" + path + "' -o '" + folder_ / "damaged.pnm" + "' 2>&1", output);
    std::vector<std::string> reports;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
      if (line.find("[WARNING]") != std::string::npos || line.find("[ERROR]") != std::string::npos)
        reports.push_back(line);
    return reports;
  };
  // Each packet's header in turn has one of its first bytes set: the
  // packet's length then no longer leads to the next SOP marker. Wherever the
  // library's own tool reports more than of the sound file, the file is
  // refused; in some of them the library only warns and decodes on.
  int warnedOnly = 0;
  for (const auto& [source, step] : {std::pair<const char*, size_t>{"sop.j2k", 1}, {"sop.jp2", 1}, {"sop-tiles.j2k", 1},
                                     {"sop-left-out.j2k", 4}}) {
    SCOPED_TRACE(source);
    const Bytes sound = image_test::ReadFile(folder_ / source);
    bool soundDecoded = false;
    const std::vector<std::string> soundReports = reportsOf(folder_ / source, soundDecoded);
    ASSERT_TRUE(soundDecoded);
    const std::vector<size_t> sops = sopMarkers(sound);
    ASSERT_GT(sops.size(), size_t(4));
    for (size_t k = 0; k < sops.size(); k += step)
    for (const auto& [offset, value] : {std::pair{6, 0xFF}, {8, 0xFF}, {8, 0x7F}}) {
      SCOPED_TRACE("packet " + std::to_string(k) + ", byte " + std::to_string(offset));
      Bytes file = sound;
      if (sops[k] + size_t(offset) >= file.size()) continue;
      file[sops[k] + size_t(offset)] = uint8_t(value);
      const std::string damaged = folder_ / "damaged.j2";
      image_test::WriteFile(damaged, file);
      bool decoded = false;
      const std::vector<std::string> reports = reportsOf(damaged, decoded);
      const bool reported = reports != soundReports;
      const bool errors = std::any_of(reports.begin(), reports.end(),
                                      [](const std::string& line) { return line.find("[ERROR]") != std::string::npos; });
      if (decoded && reported && !errors) ++warnedOnly;
      Decoded ours;
      TImgMemStream stream(file.data(), int64_t(file.size()));
      ReadJ2(stream, ours);
      if (reported) {
        EXPECT_NE(ours.abort, 0) << (reports.empty() ? "" : reports.back());
      }
    }
    // Undamaged, the same stream decodes as opj_decompress decodes it.
    Pnm reference;
    ASSERT_TRUE(Decompress(source, std::string(source) + ".pnm", reference));
    Decoded decoded;
    ReadJ2File(folder_ / source, decoded);
    ASSERT_EQ(decoded.abort, 0);
    ASSERT_EQ(decoded.bitmap.Width(), reference.width);
    ASSERT_EQ(decoded.bitmap.Height(), reference.height);
    EXPECT_EQ(RgbOf(decoded.bitmap), ReferenceRgb(reference));
  }
  // The table holds the kind of damage this is about.
  EXPECT_GT(warnedOnly, 0);
}

// Takes nothing after the first few bytes.
class ShortStream : public TImgMemoryStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    if (Size() + count > 50) return 0;
    return TImgMemoryStream::Write(buffer, count);
  }
};

TEST_F(Jpeg2000Test, AFailedWriteSetsTheAbortFlag) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(40, 40, imgBGR24));
  TIOParamsVals params;
  ShortStream stream;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  Jpeg2000Write(stream, bitmap, params, progress, j2kJp2File);
  EXPECT_NE(abort, 0);
}

}  // namespace
}  // namespace img

// JPEG codec: scaled decoding checked pixel for pixel against djpeg (same
// library), the progressive thumbnail save against cjpeg, markers, IPTC and
// ICC against exiftool, and a table of damaged files that must fail cleanly.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <jerror.h>

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/exif.h"
#include "imaging/io/image_io.h"
#include "imaging/io/row_color.h"
#include "tests/support/files_and_tools.h"

namespace img {
namespace {
namespace jpeg_test_local {  // apart from the names of the other sources of a unity batch

using Bytes = std::vector<uint8_t>;

// --- files and tools ---------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place and returns the same buffer, so the pattern must be a
    // writable array, and the name is copied into path_ before the array goes out of scope.
    char pattern[] = "/tmp/lumora-jpeg-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Only joins the two names; nothing is created. An empty name gives the directory with a
  // trailing slash, which is how DamagedJpegTable receives its folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using lumora_test::ReadFileBytes;
using lumora_test::RunTool;
using lumora_test::WriteFileBytes;

// The output without its last line break.
std::string Output(const std::string& command) {
  // The loop below takes off every trailing CR and LF, not just one, so a tool that prints "3\r\n"
  // compares equal to "3" and an output of nothing but line breaks becomes empty.
  std::string text = lumora_test::ToolOutput(command);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A binary PNM (P5 or P6, maxval 255).
struct Pnm {
  int width = 0;
  int height = 0;
  // 3 for P6 and 1 for P5, which is what djpeg writes for grey files.
  int channels = 0;
  // Rows from top to bottom without padding: sample c of pixel (x, y) is at (y * width + x) *
  // channels + c.
  Bytes pixels;
};

// Returns false for another magic, a maxval other than 255 or too few pixel bytes. The header
// fields may already be set by then, so a caller must not use pnm after a false. Bytes after the
// last pixel are ignored.
bool ReadPnm(const std::string& path, Pnm& pnm) {
  const Bytes data = ReadFileBytes(path);
  size_t pos = 0;
  // Skips white space and # comments, then collects up to the next white space and leaves pos on
  // it. At the end of the data it returns an empty string, which atoi turns into 0, so a header
  // that ends early fails one of the checks below.
  auto token = [&]() {
    std::string t;
    while (pos < data.size()) {
      if (data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') ++pos;
      } else if (isspace(data[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < data.size() && !isspace(data[pos])) t += char(data[pos++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  pnm.channels = magic == "P6" ? 3 : 1;
  pnm.width = std::atoi(token().c_str());
  pnm.height = std::atoi(token().c_str());
  if (std::atoi(token().c_str()) != 255) return false;
  // Exactly one white-space byte separates the maxval from the pixels. Skipping more would eat
  // samples, since a first sample of 0x20 or 0x0A looks like white space too.
  ++pos;
  const size_t size = size_t(pnm.width) * size_t(pnm.height) * size_t(pnm.channels);
  // Comes before the assign, which would otherwise read past the end of a file that was cut short.
  if (data.size() < pos + size) return false;
  pnm.pixels.assign(data.begin() + long(pos), data.begin() + long(pos + size));
  return true;
}

// Writes a 24-bit bitmap as P6 (red, green, blue).
void WritePpm(const std::string& path, TImgBitmap& bitmap) {
  std::ostringstream head;
  head << "P6\n" << bitmap.Width() << " " << bitmap.Height() << "\n255\n";
  const std::string h = head.str();
  Bytes data(h.begin(), h.end());
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      // The bitmap keeps blue, green, red; PPM wants red first, so the three bytes go out in
      // reverse.
      data.push_back(row[3 * x + 2]);
      data.push_back(row[3 * x + 1]);
      data.push_back(row[3 * x]);
    }
  }
  WriteFileBytes(path, data);
}

// Smooth gradients with a little hashed noise: enough detail for every DCT
// coefficient to matter, and chroma that differs from pixel to pixel.
void FillPattern(TImgBitmap& bitmap, int width, int height) {
  // ASSERT_TRUE leaves only this function when it fails. The calling test goes on, with the
  // failure recorded.
  ASSERT_TRUE(bitmap.Allocate(width, height, imgBGR24));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      // Computed from x and y alone, modulo 2^32, so each run and each call with the same size
      // gives the same picture. Tests rely on that when they fill a second bitmap instead of
      // sharing one.
      const uint32_t noise = (uint32_t(x) * 2654435761u) ^ (uint32_t(y) * 40503u);
      // Blue rises from left to right and green from top to bottom, staying below 255: at width
      // 203 the last column gets 202 * 255 / 203 = 253.
      row[3 * x] = uint8_t(x * 255 / width);
      row[3 * x + 1] = uint8_t(y * 255 / height);
      // Red climbs by 3 per step along either axis with 0 to 31 of noise on top, and wraps at 256,
      // which puts hard diagonal edges into the picture besides the gradients.
      row[3 * x + 2] = uint8_t(((x + y) * 3 + ((noise >> 13) & 31)) & 0xFF);
    }
  }
}

// Marker types of a JPEG file's header segments, in order, up to the first
// SOS (included).
std::vector<uint8_t> HeaderMarkers(const Bytes& file) {
  std::vector<uint8_t> types;
  // Starts behind the two bytes of SOI, which has no length field and is not listed.
  size_t pos = 2;
  while (pos + 4 <= file.size() && file[pos] == 0xFF) {
    const uint8_t type = file[pos + 1];
    types.push_back(type);
    // Entropy-coded data without a length follows the SOS segment, so the walk cannot step any
    // further.
    if (type == 0xDA) break;
    // The stored length counts its own two bytes but not the marker: a JFIF header with length 16
    // takes 18 bytes in the file.
    pos += 2 + ((size_t(file[pos + 2]) << 8) | file[pos + 3]);
  }
  return types;
}

bool Contains(const std::vector<uint8_t>& list, uint8_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// --- decoding through the codec ----------------------------------------------------

struct Decoded {
  TImgBitmap bitmap;
  TIOParamsVals params;
  // JpegRead gets the address of this byte through TCodecProgress, and the tests read the result
  // here: 0 for success, 1 for a failed or cancelled load.
  uint8_t abort = 0;
  // The starting -1 tells a callback that never ran from one that reported 0.
  int lastPercent = -1;
};

// Runs one load from memory. setup changes the params before JpegRead sees them, and the results
// stay in out. An exception from the codec is not caught here, so a test that expects an error
// must read it from abort or catch it itself.
void Decode(const Bytes& file, Decoded& out, const std::function<void(TIOParamsVals&)>& setup = {},
            bool previewOnly = false) {
  if (setup) setup(out.params);
  TImgMemStream stream(file.data(), int64_t(file.size()));
  TCodecProgress progress;
  // The codec writes through this pointer and the callback below holds out by reference, so out
  // has to live until JpegRead returns.
  progress.Abort = &out.abort;
  progress.Callback = [&out](void*, int percent) { out.lastPercent = percent; };
  JpegRead(stream, nullptr, out.bitmap, out.params, progress, previewOnly, false, true);
}

// The caller sets abort to 0 beforehand and checks it afterwards. The bytes come back whatever
// happened, so after a failure they may be empty or incomplete.
Bytes Encode(TImgBitmap& bitmap, TIOParamsVals& params, uint8_t& abort) {
  TImgMemoryStream stream;
  TCodecProgress progress;
  progress.Abort = &abort;
  JpegWrite(stream, bitmap, params, progress);
  return stream.Data();
}

// Compares a 24-bit bitmap with a djpeg P6 (RGB) or P5 (grey) picture; the
// first difference as text, empty when equal.
std::string CompareWithPnm(TImgBitmap& bitmap, const Pnm& pnm) {
  // The checks run from format to size to pixels, because the loops below index both pictures with
  // the size of pnm and three bytes per bitmap pixel.
  if (bitmap.PixelFormat() != imgBGR24) return "bitmap is not 24-bit";
  if (bitmap.Width() != pnm.width || bitmap.Height() != pnm.height) {
    std::ostringstream s;
    s << "size " << bitmap.Width() << "x" << bitmap.Height() << " vs " << pnm.width << "x" << pnm.height;
    return s.str();
  }
  for (int y = 0; y < pnm.height; ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < pnm.width; ++x) {
      const uint8_t* p = &pnm.pixels[(size_t(y) * size_t(pnm.width) + size_t(x)) * size_t(pnm.channels)];
      // A P5 picture has one sample per pixel, which must then appear in all three bytes of the
      // bitmap.
      const uint8_t r = p[0], g = pnm.channels == 3 ? p[1] : p[0], b = pnm.channels == 3 ? p[2] : p[0];
      if (row[3 * x] != b || row[3 * x + 1] != g || row[3 * x + 2] != r) {
        std::ostringstream s;
        s << "pixel " << x << "," << y << " differs";
        return s.str();
      }
    }
  }
  return "";
}

class JpegCodec : public ::testing::Test {
 protected:
  // gtest runs this once for the whole suite, whereas dir_ below is made anew for each test.
  static void SetUpTestSuite() { RegisterBuiltInFormats(); }

  // A 203 x 149 picture (sizes that are no multiple of 8 or 16) as PPM.
  std::string SourcePpm() {
    // Written at the first call within a test and reused by later calls in it. Neither side
    // divides by 8 (203 = 25 * 8 + 3, 149 = 18 * 8 + 5), so the blocks at the right and bottom
    // edges are partly filled and scaled sizes must be rounded.
    const std::string path = dir_ / "source.ppm";
    if (access(path.c_str(), F_OK) != 0) {
      TImgBitmap bitmap;
      FillPattern(bitmap, 203, 149);
      WritePpm(path, bitmap);
    }
    return path;
  }

  // Decodes with djpeg at 1/denominator and returns the path of the picture. The fixed integer DCT
  // is what makes an exact comparison meaningful. A failed run is only recorded; the ASSERT around
  // the caller's ReadPnm ends the test. Another call with the same name overwrites the file.
  std::string Djpeg(const std::string& jpeg, int denominator, const std::string& name) {
    const std::string out = dir_ / name;
    std::ostringstream cmd;
    cmd << "djpeg -dct int -scale 1/" << denominator << " -outfile '" << out << "' '" << jpeg << "'";
    EXPECT_EQ(RunTool(cmd.str()), 0) << cmd.str();
    return out;
  }

  // gtest builds a new fixture object per test, so file names need to be unique only within one
  // test.
  TempDir dir_;
};

// --- scaled decoding --------------------------------------------------------------

struct ScaledCase {
  // Also the stem of the JPEG file the case writes, so names must differ and suit a shell command.
  const char* name;
  const char* makeCommand;  // %s = source PPM, %o = output JPEG
  // As the cases use it: 0 for RGB, 1 for grey and 2 for YCbCr.
  uint8_t colourSpace;      // JpegColorSpace the reader reports
  // Components in the file, not in the bitmap: a grey file reports 1 although it is decoded to 24
  // bits.
  int samples;
};

// Replaces every %s, then every %o. Each search starts again at the front, so a source path must
// not contain %s, nor an output path %o, or the loop would never end.
std::string Expand(std::string text, const std::string& source, const std::string& output) {
  for (size_t p; (p = text.find("%s")) != std::string::npos;) text.replace(p, 2, source);
  for (size_t p; (p = text.find("%o")) != std::string::npos;) text.replace(p, 2, output);
  return text;
}

TEST_F(JpegCodec, ScaledDecodingMatchesDjpegPixelForPixel) {
  // cjpeg halves the chroma in both directions unless told otherwise, so h2v1 takes a different
  // upsampling route. The rgb case stores the components without a colour transform, and the grey
  // one makes djpeg answer with P5.
  const ScaledCase cases[] = {
      {"baseline", "cjpeg -quality 90 -outfile %o %s", 2, 3},
      {"progressive", "cjpeg -quality 85 -progressive -outfile %o %s", 2, 3},
      {"h2v1", "cjpeg -quality 80 -sample 2x1 -outfile %o %s", 2, 3},
      {"grey", "cjpeg -grayscale -outfile %o %s", 1, 1},
      {"rgb-adobe", "cjpeg -rgb -quality 90 -outfile %o %s", 0, 3},
      {"restart", "cjpeg -restart 2 -optimize -outfile %o %s", 2, 3},
  };
  const std::string source = SourcePpm();
  for (const ScaledCase& c : cases) {
    const std::string jpeg = dir_ / (std::string(c.name) + ".jpg");
    ASSERT_EQ(RunTool(Expand(c.makeCommand, source, jpeg)), 0) << c.name;
    const Bytes file = ReadFileBytes(jpeg);
    for (int scale = 1; scale <= 4; ++scale) {
      // The scale codes 1, 2, 3 and 4 stand for 1/1, 1/2, 1/4 and 1/8.
      const int denominator = 1 << (scale - 1);
      SCOPED_TRACE(std::string(c.name) + " 1/" + std::to_string(denominator));
      Decoded d;
      Decode(file, d, [scale](TIOParamsVals& p) { p.JpegScale = uint8_t(scale); });
      EXPECT_EQ(d.abort, 0);
      // The params take a code but report the denominator: code 4 comes back as 8.
      EXPECT_EQ(d.params.JpegScaleUsed, denominator);
      EXPECT_EQ(d.params.JpegColorSpace, c.colourSpace);
      EXPECT_EQ(d.params.SamplesPerPixel, c.samples);
      // The original size stays that of the file, while ImageWidth follows the bitmap. libjpeg
      // rounds scaled sizes up, so at 1/8 the bitmap is 26 x 19.
      EXPECT_EQ(d.params.JpegOriginalWidth, 203);
      EXPECT_EQ(d.params.JpegOriginalHeight, 149);
      EXPECT_EQ(d.params.ImageWidth, d.bitmap.Width());
      EXPECT_EQ(d.lastPercent, 100);
      Pnm reference;
      ASSERT_TRUE(ReadPnm(Djpeg(jpeg, denominator, "ref.pnm"), reference));
      EXPECT_EQ(CompareWithPnm(d.bitmap, reference), "");
    }
  }
}

// CMYK samples pass through the library as it delivers them; the 24-bit image
// is then made by the row converter (truncating), while djpeg rounds. The
// native samples are checked by redoing djpeg's rounding on them, and the
// 24-bit image against the converter applied to the native samples.
TEST_F(JpegCodec, CmykAndYcckFilesDecodeToTheLibrarySamples) {
  const std::string source = SourcePpm();
  const std::string cmykFile = dir_ / "cmyk.jpg";
  ASSERT_EQ(RunTool("convert '" + source + "' -colorspace CMYK -quality 90 '" + cmykFile + "'"), 0);
  // YCCK through our own writer.
  const std::string ycckFile = dir_ / "ycck.jpg";
  {
    TImgBitmap bitmap;
    FillPattern(bitmap, 203, 149);
    TIOParamsVals params;
    // Colour space 4 makes the writer turn the 24-bit pixels into four components, stored as YCCK.
    params.JpegColorSpace = 4;
    uint8_t abort = 0;
    WriteFileBytes(ycckFile, Encode(bitmap, params, abort));
    ASSERT_EQ(abort, 0);
  }
  for (const std::string& jpeg : {cmykFile, ycckFile}) {
    const Bytes file = ReadFileBytes(jpeg);
    // Full size and 1/4, given as scale codes.
    for (int scale : {1, 3}) {
      const int denominator = 1 << (scale - 1);
      SCOPED_TRACE(jpeg + " 1/" + std::to_string(denominator));
      Decoded native;
      Decode(file, native, [scale](TIOParamsVals& p) {
        p.JpegScale = uint8_t(scale);
        // Keeps the four samples per pixel, which are checked against djpeg below. The second load
        // leaves this off and gets the 24-bit image made from them.
        p.KeepNativeFormat = true;
      });
      ASSERT_EQ(native.abort, 0);
      ASSERT_EQ(native.bitmap.PixelFormat(), imgCMYK);
      EXPECT_EQ(native.params.SamplesPerPixel, 4);
      Decoded converted;
      Decode(file, converted, [scale](TIOParamsVals& p) { p.JpegScale = uint8_t(scale); });
      ASSERT_EQ(converted.bitmap.PixelFormat(), imgBGR24);

      Pnm reference;
      ASSERT_TRUE(ReadPnm(Djpeg(jpeg, denominator, "cmyk.pnm"), reference));
      ASSERT_EQ(reference.width, native.bitmap.Width());
      ASSERT_EQ(reference.height, native.bitmap.Height());
      // Matches are counted and compared once at the end, so a systematic error gives one failure
      // instead of up to 30247.
      int rounded = 0, pixels = 0;
      bool convertedMatches = true;
      for (int y = 0; y < reference.height; ++y) {
        const uint8_t* cmyk = native.bitmap.GetScanline(y);
        const uint8_t* bgr = converted.bitmap.GetScanline(y);
        // Room for 512 pixels, against the 203 of the full-size picture. A wider source would need
        // a larger buffer.
        uint8_t expected[3 * 512];
        // Runs the same converter the codec should have used, so the memcmp below tells whether
        // each row, including its last pixel, went through it unchanged.
        ConvertRowColorSpace(cmyk, rcsCMYK, expected, rcsBGR, reference.width, nullptr);
        // The last column is converted like every other.
        if (std::memcmp(expected, bgr, size_t(reference.width) * 3) != 0) convertedMatches = false;
        for (int x = 0; x < reference.width; ++x, ++pixels) {
          const uint8_t* s = cmyk + 4 * x;
          const uint8_t* p = &reference.pixels[(size_t(y) * size_t(reference.width) + size_t(x)) * 3];
          bool same = true;
          // djpeg multiplies each colour by black and rounds: samples 201 and 128 give 201 * 128 /
          // 255 = 100.89, so 101, where truncation gives 100. That difference is why djpeg's
          // picture cannot be compared with the 24-bit image directly.
          for (int i = 0; i < 3; ++i) same = same && p[i] == int(s[i] * double(s[3]) / 255.0 + 0.5);
          rounded += same;
        }
      }
      EXPECT_TRUE(convertedMatches);
      EXPECT_EQ(rounded, pixels);
    }
  }
}

TEST_F(JpegCodec, AutomaticScaleIsTheSmallestThatCoversTheBox) {
  const std::string ppm = dir_ / "big.ppm";
  {
    TImgBitmap bitmap;
    // Both sides divide by 8, so the expected sizes below are exact at each scale.
    FillPattern(bitmap, 640, 480);
    WritePpm(ppm, bitmap);
  }
  const std::string jpeg = dir_ / "big.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + ppm + "'"), 0);
  const Bytes file = ReadFileBytes(jpeg);
  // A scale counts only if both sides cover the box, and an exact fit is enough: 80 x 60 takes
  // 1/8, but 81 x 60 falls back to 1/4 because 1/8 is one column short. 600 x 450 needs the full
  // size, as 1/2 gives just 320 x 240. A wanted width of 0 switches the reduction off.
  struct {
    int wantedWidth, wantedHeight, denominator, width, height;
  } const cases[] = {
      {120, 90, 4, 160, 120}, {80, 60, 8, 80, 60},    {81, 60, 4, 160, 120},
      {600, 450, 1, 640, 480}, {0, 90, 1, 640, 480}, {320, 240, 2, 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wantedWidth) + "x" + std::to_string(c.wantedHeight));
    Decoded d;
    Decode(file, d, [&c](TIOParamsVals& p) {
      // With scale 0, ImageWidth and ImageHeight go in as the wanted box. The load then overwrites
      // them with the decoded size, as the last check in the loop shows.
      p.JpegScale = 0;
      p.ImageWidth = c.wantedWidth;
      p.ImageHeight = c.wantedHeight;
    });
    EXPECT_EQ(d.abort, 0);
    EXPECT_EQ(d.params.JpegScaleUsed, c.denominator);
    EXPECT_EQ(d.bitmap.Width(), c.width);
    EXPECT_EQ(d.bitmap.Height(), c.height);
    EXPECT_EQ(d.params.ImageWidth, c.width);
  }
  // 120 x 90 decodes exactly as djpeg does at 1/4.
  Decoded d;
  Decode(file, d, [](TIOParamsVals& p) {
    p.JpegScale = 0;
    p.ImageWidth = 120;
    p.ImageHeight = 90;
  });
  Pnm reference;
  ASSERT_TRUE(ReadPnm(Djpeg(jpeg, 4, "quarter.pnm"), reference));
  EXPECT_EQ(CompareWithPnm(d.bitmap, reference), "");
}

TEST_F(JpegCodec, PreviewReadsTheHeaderOnly) {
  const std::string jpeg = dir_ / "p.jpg";
  ASSERT_EQ(RunTool("cjpeg -progressive -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  Decoded d;
  // With the preview flag the size already follows the requested scale although no row is decoded:
  // 203 x 149 at 1/2 is rounded up to 102 x 75.
  Decode(ReadFileBytes(jpeg), d, [](TIOParamsVals& p) { p.JpegScale = 2; }, true);
  EXPECT_EQ(d.abort, 0);
  EXPECT_TRUE(d.bitmap.IsEmpty());
  EXPECT_TRUE(d.params.JpegProgressive);
  EXPECT_EQ(d.params.ImageWidth, 102);
  EXPECT_EQ(d.params.ImageHeight, 75);
}

// Declared ahead because the thumbnail test needs it before the marker section, where it is
// defined.
Bytes IccProfile(size_t size);

// --- writing --------------------------------------------------------------------

TEST_F(JpegCodec, ProgressiveThumbnailSaveMatchesCjpegAndDropsClearedMetadata) {
  // A source with EXIF-like APP1, ICC APP2 and IPTC APP13 segments.
  const std::string source = dir_ / "meta.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + source + "' '" + SourcePpm() + "'"), 0);
  const std::string icc = dir_ / "p.icc";
  // Small enough to fit one APP2 segment, so exiftool has no need to split it.
  WriteFileBytes(icc, IccProfile(3000));
  ASSERT_EQ(RunTool("exiftool -q -overwrite_original -Keywords=one -Artist=me '-ICC_Profile<=" + icc + "' '" +
                    source + "'"),
            0);
  TImageIO io;
  // At 1/4 the picture would be 51 x 38, too small for the 60 x 40 box, so the automatic choice
  // has to stop at 1/2.
  io.IOParams().JpegScale = 0;
  io.IOParams().ImageWidth = 60;
  io.IOParams().ImageHeight = 40;
  io.LoadJpegFile(source);
  ASSERT_EQ(io.AbortFlag, 0);
  ASSERT_EQ(io.Image()->Width(), 102);  // 1/2 covers 60 x 40
  // Collects the marker types kept by the load. The checks that follow prove the metadata was
  // there at all; without them its absence from the saved file would mean nothing.
  const std::vector<uint8_t> loaded = [&] {
    std::vector<uint8_t> t;
    for (int i = 0; i < io.IOParams().JpegMarkers.GetCount(); ++i) t.push_back(io.IOParams().JpegMarkers.GetMarkerType(i));
    return t;
  }();
  EXPECT_TRUE(Contains(loaded, 0xE1));
  EXPECT_TRUE(Contains(loaded, 0xE2));
  EXPECT_TRUE(Contains(loaded, 0xED));
  ASSERT_TRUE(io.IOParams().IccProfile != nullptr);
  EXPECT_EQ(io.IOParams().IccProfile->GetLength(), 3000);

  // Must come before the save, because the writer puts the markers still held in the params into
  // the new file.
  io.IOParams().ClearMetadata();
  io.IOParams().JpegQuality = 75;
  io.IOParams().JpegProgressive = true;
  const std::string ours = dir_ / "thumb.jpg";
  io.SaveJpegFile(ours);
  ASSERT_EQ(io.AbortFlag, 0);
  const std::vector<uint8_t> markers = HeaderMarkers(ReadFileBytes(ours));
  // 0xC2 is the frame header of a progressive Huffman file, in place of the 0xC0 of a baseline
  // one.
  EXPECT_TRUE(Contains(markers, 0xC2));
  for (uint8_t dropped : {uint8_t(0xE1), uint8_t(0xE2), uint8_t(0xED)}) EXPECT_FALSE(Contains(markers, dropped));

  const std::string ppm = dir_ / "thumb.ppm";
  // cjpeg gets the pixels our save got, taken from the loaded bitmap, so any difference must come
  // from the encoding.
  WritePpm(ppm, *io.Image());
  const std::string theirs = dir_ / "cjpeg.jpg";
  ASSERT_EQ(RunTool("cjpeg -quality 75 -progressive -outfile '" + theirs + "' '" + ppm + "'"), 0);
  Pnm a, b;
  // Both files go through djpeg and the pictures are compared, not the bytes, since the two
  // writers may differ in their header segments.
  ASSERT_TRUE(ReadPnm(Djpeg(ours, 1, "ours.pnm"), a));
  ASSERT_TRUE(ReadPnm(Djpeg(theirs, 1, "theirs.pnm"), b));
  EXPECT_EQ(a.width, b.width);
  EXPECT_TRUE(a.pixels == b.pixels);
}

// Four 16-pixel bands: red, green, blue and a mixed colour (blue, green, red).
constexpr uint8_t kBands[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {40, 120, 200}};

TEST_F(JpegCodec, WriterColourSpacesKeepTheColours) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(64, 48, imgBGR24));
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) std::memcpy(bitmap.GetScanline(y) + 3 * x, kBands[x / 16], 3);
  // Each colour space code with the component count exiftool should find: three for RGB (0) and
  // YCbCr (2), one for grey (1), four for CMYK (3) and YCCK (4).
  struct {
    uint8_t space;
    const char* components;
  } const cases[] = {{0, "3"}, {2, "3"}, {1, "1"}, {3, "4"}, {4, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.space));
    TIOParamsVals params;
    params.JpegColorSpace = c.space;
    params.JpegQuality = 100;
    params.SetDotsPerInchX(150);
    params.SetDotsPerInchY(0);  // written as the default resolution
    uint8_t abort = 0;
    const Bytes file = Encode(bitmap, params, abort);
    ASSERT_EQ(abort, 0);
    const std::string path = dir_ / "space.jpg";
    WriteFileBytes(path, file);
    EXPECT_EQ(Output("exiftool -s -s -s -ColorComponents '" + path + "'"), c.components);
    Decoded d;
    Decode(file, d);
    ASSERT_EQ(d.abort, 0);
    EXPECT_EQ(d.params.JpegColorSpace, c.space);
    // libjpeg writes the JFIF header just for grey and YCbCr. The other spaces get an Adobe
    // marker, which has no density fields.
    if (c.space == 1 || c.space == 2) {  // a JFIF header carries the resolution
      EXPECT_EQ(d.params.DotsPerInchX, 150);
      EXPECT_EQ(d.params.DotsPerInchY, DefaultDpiY);
    }
    // Four-component files are left out: djpeg rounds their conversion to RGB and the row
    // converter truncates, so equality cannot be expected.
    if (c.space <= 2) {
      Pnm reference;
      ASSERT_TRUE(ReadPnm(Djpeg(path, 1, "space.pnm"), reference));
      EXPECT_EQ(CompareWithPnm(d.bitmap, reference), "");
    }
    for (int band = 0; band < 4; ++band) {
      const uint8_t* pixel = d.bitmap.GetScanline(24) + 3 * (16 * band + 8);
      const uint8_t* want = kBands[band];
      if (c.space == 1) {
        // The usual luma weights, rounded. The mixed band gives 59.8 + 70.44 + 4.56 = 134.8, so
        // 135; pure red gives 76.
        const int luma = int(0.299 * want[2] + 0.587 * want[1] + 0.114 * want[0] + 0.5);
        EXPECT_NEAR(pixel[0], luma, 2) << band;
        EXPECT_EQ(pixel[0], pixel[1]);
        EXPECT_EQ(pixel[1], pixel[2]);
      } else {
        // Even at quality 100 the colour transform and the quantised coefficients round, so a
        // small tolerance is needed; a swapped channel would miss it by far.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], want[i], 4) << band << " byte " << i;
      }
    }
  }
}

TEST_F(JpegCodec, OneBitImagesAreEncodedFromA24BitCopy) {
  TImgBitmap bitmap;
  ASSERT_TRUE(bitmap.Allocate(16, 8, imgBW1));
  for (int y = 0; y < 8; ++y) bitmap.GetScanline(y)[0] = 0xF0;  // left 4 columns white
  TIOParamsVals params;
  uint8_t abort = 0;
  const Bytes file = Encode(bitmap, params, abort);
  ASSERT_EQ(abort, 0);
  // The conversion to 24 bits must happen on a copy; the caller's bitmap keeps its format.
  EXPECT_EQ(bitmap.PixelFormat(), imgBW1);
  Decoded d;
  Decode(file, d);
  // The edge at column 4 lies inside an 8 x 8 block, so the lossy coding leaves ripples on both
  // sides. Bounds are checked instead of exact 255 and 0.
  EXPECT_GT(d.bitmap.GetScanline(4)[0], 200);
  EXPECT_LT(d.bitmap.GetScanline(4)[3 * 12], 50);

  TImgBitmap empty;
  // Reset so that the 1 expected below can only come from the second call. An empty bitmap writes
  // no byte and reports through abort, without an exception.
  abort = 0;
  EXPECT_TRUE(Encode(empty, params, abort).empty());
  EXPECT_EQ(abort, 1);
}

// A stream that takes only so many bytes.
class ShortStream : public TImgMemoryStream {
 public:
  explicit ShortStream(int64_t room) : room_(room) {}
  // Stores what still fits and returns that count, as a full disk would: with 1000 bytes of room a
  // write of 4096 returns 1000 and the next one 0. The writer has to notice the short count
  // itself.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t n = std::min(count, room_);
    room_ -= n;
    return n > 0 ? TImgMemoryStream::Write(buffer, n) : 0;
  }

 private:
  // Bytes that may still be written; never falls below 0 as long as counts are not negative.
  int64_t room_;
};

TEST_F(JpegCodec, ShortWritesAbortAndLibraryErrorsRaise) {
  TImgBitmap bitmap;
  FillPattern(bitmap, 400, 300);
  TIOParamsVals params;
  // Quality 100 on 400 x 300 noisy pixels needs far more than the 1000 bytes of the stream, so the
  // shortage shows up while rows are still being written.
  params.JpegQuality = 100;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  int rows = 0;
  progress.Callback = [&rows](void*, int) { ++rows; };
  ShortStream stream(1000);
  JpegWrite(stream, bitmap, params, progress);
  EXPECT_EQ(abort, 1);
  EXPECT_LT(rows, 300);  // the remaining rows were not written

  // A marker payload the format cannot hold: the library's error comes out as
  // the exception, with the abort byte set first.
  const Bytes big(65535, 0x41);
  // The two-byte length field counts itself, so a payload may have at most 65533 bytes. 65535
  // still fits the uint16_t parameter and is therefore refused only when the marker is written.
  params.JpegMarkers.AddMarker(0xE5, big.data(), uint16_t(big.size()));
  // The short write above left it at 1, so it is cleared to show that the failing call sets it
  // again.
  abort = 0;
  TImgMemoryStream out;
  try {
    JpegWrite(out, bitmap, params, progress);
    FAIL() << "no exception";
  } catch (const EImgJpegException& e) {
    EXPECT_STREQ(e.what(), "Bogus marker length");
  }
  EXPECT_EQ(abort, 1);
}

TEST(JpegMessages, TextsFollowTheLibraryCodes) {
  // The text is looked up from the code alone, without the values a real error would carry, so
  // question marks stand in their place.
  EXPECT_EQ(JpegMessageText(JERR_NO_SOI), "Not a JPEG file: starts with ?");
  EXPECT_EQ(JpegMessageText(JERR_DAC_VALUE), "Bogus DAC value 0x?");
  EXPECT_EQ(JpegMessageText(JERR_ARITH_NOTIMPL), "Sorry, there are legal restrictions on arithmetic coding");
  EXPECT_EQ(JpegMessageText(JMSG_VERSION), "");
  EXPECT_EQ(JpegMessageText(JWRN_JPEG_EOF), "Premature end of JPEG file");
  EXPECT_EQ(JpegMessageText(JTRC_SOF), "Start Of Frame 0x?: width=?, height=?, components=?");
  // Codes outside the library's message table, above or below, fall back to one general text
  // instead of reading past the table.
  EXPECT_EQ(JpegMessageText(100000), "Corrupted");
  EXPECT_EQ(JpegMessageText(-1), "Corrupted");
}

// --- markers, IPTC, ICC ------------------------------------------------------------

// A profile header with one text tag, then filler up to `size` bytes.
Bytes IccProfile(size_t size) {
  // size must be at least 160, because the header and the tag are written at fixed positions up to
  // there. Bytes not set below stay 0.
  Bytes p(size, 0);
  // ICC numbers are big-endian: 3000 becomes 00 00 0B B8.
  auto put32 = [&p](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  // The header repeats the profile's total length, so it must agree with the size of the vector.
  put32(0, uint32_t(size));
  std::memcpy(&p[4], "lcms", 4);
  p[8] = 2, p[9] = 0x10;
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], "RGB ", 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  // The tag table follows the 128-byte header: a count of 1, then one entry with signature, offset
  // 144 and length 16.
  put32(128, 1);
  std::memcpy(&p[132], "cprt", 4);
  put32(136, 144);
  put32(140, 16);
  // A text tag is its type name, four zero bytes and then the characters, hence the jump to 152.
  // The tag ends at 144 + 16 = 160, where the filler begins.
  std::memcpy(&p[144], "text", 4);
  std::memcpy(&p[152], "Lumora", 6);
  // A running pattern instead of zeros, so chunks put together in the wrong order cannot compare
  // equal: byte 60000, where the second chunk of the round-trip test starts, is 160.
  for (size_t i = 160; i < size; ++i) p[i] = uint8_t(i * 7);
  return p;
}

// APP2 payload of one chunk.
Bytes IccChunk(const Bytes& profile, size_t begin, size_t end, int sequence, int count) {
  // Fourteen bytes come before the profile data: the name with its closing zero, the chunk's
  // number counted from 1 and the number of chunks.
  Bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(sequence), uint8_t(count)};
  chunk.insert(chunk.end(), profile.begin() + long(begin), profile.begin() + long(end));
  return chunk;
}

TEST_F(JpegCodec, MarkersAndChunkedIccRoundTripAndExiftoolReadsThem) {
  const Bytes profile = IccProfile(150000);
  // A segment holds at most 65533 - 14 = 65519 profile bytes, so 150000 need three chunks. Each
  // cut also keeps the payload length, 60014 here, within uint16_t.
  const size_t cut1 = 60000, cut2 = 120000;
  const Bytes c1 = IccChunk(profile, 0, cut1, 1, 3), c2 = IccChunk(profile, cut1, cut2, 2, 3),
              c3 = IccChunk(profile, cut2, profile.size(), 3, 3);
  const std::string comment = "made by the codec test";
  TImgBitmap bitmap;
  FillPattern(bitmap, 40, 30);

  // In the second round the file holds chunk 2 before chunk 1. The reader has to sort by the
  // number in the chunk, not by position, to get the same profile.
  for (bool inOrder : {true, false}) {
    SCOPED_TRACE(inOrder ? "chunks 1 2 3" : "chunks 2 1 3");
    TIOParamsVals params;
    params.JpegMarkers.AddMarker(0xFE, comment.data(), uint16_t(comment.size()));
    const Bytes& first = inOrder ? c1 : c2;
    const Bytes& second = inOrder ? c2 : c1;
    params.JpegMarkers.AddMarker(0xE2, first.data(), uint16_t(first.size()));
    params.JpegMarkers.AddMarker(0xE2, second.data(), uint16_t(second.size()));
    params.JpegMarkers.AddMarker(0xE2, c3.data(), uint16_t(c3.size()));
    const uint8_t adobe[12] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1};
    // With default params the writer stores YCbCr under a JFIF header, so an APP14 in the output
    // could only have been copied from this list.
    params.JpegMarkers.AddMarker(0xEE, adobe, sizeof adobe);
    uint8_t abort = 0;
    const Bytes file = Encode(bitmap, params, abort);
    ASSERT_EQ(abort, 0);
    EXPECT_FALSE(Contains(HeaderMarkers(file), 0xEE));  // no copy of the APP14 marker

    Decoded d;
    Decode(file, d);
    ASSERT_EQ(d.abort, 0);
    // The library's JFIF APP0 is dropped, the rest kept in file order.
    ASSERT_EQ(d.params.JpegMarkers.GetCount(), 4);
    // Index 0 is the comment, added first; 1 to 3 are the ICC chunks, still listed as markers
    // although the profile was also put together from them.
    EXPECT_EQ(d.params.JpegMarkers.GetMarkerType(0), 0xFE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.params.JpegMarkers.GetMarkerData(0)),
                          size_t(d.params.JpegMarkers.GetMarkerLength(0))),
              comment);
    ASSERT_TRUE(d.params.IccProfile != nullptr);
    EXPECT_TRUE(d.params.IccProfile->Profile() == profile);

    // The stand-alone walk finds the same profile and leaves the position.
    TIOParamsVals walked;
    TImgMemStream stream(file.data(), int64_t(file.size()));
    JpegReadICCProfile(stream, walked);
    EXPECT_EQ(stream.Position(), 0);
    ASSERT_TRUE(walked.IccProfile != nullptr);
    EXPECT_TRUE(walked.IccProfile->Profile() == profile);

    // exiftool is asked about the file with its chunks in order; the swapped one is checked with
    // our own readers alone.
    if (inOrder) {
      const std::string path = dir_ / "markers.jpg";
      WriteFileBytes(path, file);
      EXPECT_EQ(Output("exiftool -s -s -s -Comment '" + path + "'"), comment);
      // exiftool's name for the "lcms" that IccProfile puts at byte 4.
      EXPECT_EQ(Output("exiftool -s -s -s -ProfileCMMType '" + path + "'"), "Little CMS");
      const std::string extracted = dir_ / "x.icc";
      ASSERT_EQ(RunTool("exiftool -b -ICC_Profile '" + path + "' > '" + extracted + "'"), 0);
      EXPECT_TRUE(ReadFileBytes(extracted) == profile);
    }
  }
}

// Gathers the texts of one dataset in list order. Keywords repeat the same dataset number for each
// word, so one lookup can yield several texts.
std::vector<std::string> IptcTexts(const TImgIPTCInfoList& list, int record, int dataset) {
  std::vector<std::string> texts;
  for (int i = 0; i < list.GetCount(); ++i)
    if (list.GetRecordNumber(i) == record && list.GetDataSet(i) == dataset) texts.push_back(list.GetText(i));
  return texts;
}

TEST_F(JpegCodec, IptcRoundTripsThroughExiftool) {
  // Ours to exiftool.
  TImageIO io;
  FillPattern(*io.Image(), 32, 24);
  // Record 2 holds the application data: dataset 25 is a keyword, 5 the object name and 90 the
  // city. The last argument is the length of the text without its terminating zero.
  io.IOParams().IptcInfo.AddRecord(2, 25, "alpha", 5);
  io.IOParams().IptcInfo.AddRecord(2, 25, "beta", 4);
  io.IOParams().IptcInfo.AddRecord(2, 5, "Title", 5);
  const std::string ours = dir_ / "iptc.jpg";
  io.SaveJpegFile(ours);
  ASSERT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(Output("exiftool -s -s -s -IPTC:Keywords '" + ours + "'"), "alpha, beta");
  EXPECT_EQ(Output("exiftool -s -s -s -IPTC:ObjectName '" + ours + "'"), "Title");

  // Exiftool's to ours.
  ASSERT_EQ(RunTool("exiftool -q -overwrite_original -IPTC:Keywords+=gamma -IPTC:Keywords+=delta "
                "-IPTC:City=Paris '" + ours + "'"),
            0);
  // A fresh object, so the texts found can only have come from the file and not from the params
  // that wrote it.
  TImageIO reader;
  reader.LoadJpegFile(ours);
  ASSERT_EQ(reader.AbortFlag, 0);
  // += appends, so the two keywords we wrote must still be there, ahead of exiftool's.
  EXPECT_EQ(IptcTexts(reader.IOParams().IptcInfo, 2, 25), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(IptcTexts(reader.IOParams().IptcInfo, 2, 90), std::vector<std::string>{"Paris"});
}

// JFIF APP0 of a cjpeg file: units at byte 13, densities at 14 and 16.
void SetJfifDensity(Bytes& file, uint8_t unit, uint16_t x, uint16_t y) {
  // The fixed offsets hold only if the JFIF segment directly follows SOI, as cjpeg writes it. A
  // failure here leaves this helper, not the calling test.
  ASSERT_EQ(file[3], 0xE0);
  file[13] = unit;
  file[14] = uint8_t(x >> 8), file[15] = uint8_t(x);
  file[16] = uint8_t(y >> 8), file[17] = uint8_t(y);
}

Bytes Segment(uint8_t type, const Bytes& payload) {
  // The length field counts itself: a payload of 6 bytes is stored with length 00 08. Payloads
  // beyond 65533 bytes do not fit it.
  Bytes s = {0xFF, type, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

TEST_F(JpegCodec, ResolutionAndApp0Markers) {
  const std::string jpeg = dir_ / "d.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  const Bytes base = ReadFileBytes(jpeg);
  // Unit 2 is dots per centimetre: 100 * 2.54 = 254 and 50 * 2.54 = 127. Unit 1 is already per
  // inch. Unit 0 gives just an aspect ratio, whose numbers are passed on as they are.
  struct {
    uint8_t unit;
    uint16_t x, y;
    int dpiX, dpiY;
  } const cases[] = {{2, 100, 50, 254, 127}, {1, 72, 96, 72, 96}, {0, 3, 2, 3, 2}};
  for (const auto& c : cases) {
    Bytes file = base;
    SetJfifDensity(file, c.unit, c.x, c.y);
    Decoded d;
    Decode(file, d, {}, true);
    EXPECT_EQ(d.params.DotsPerInchX, c.dpiX);
    EXPECT_EQ(d.params.DotsPerInchY, c.dpiY);
  }

  // A second APP0 stays; the first (the JFIF header) does not.
  const Bytes extra = Segment(0xE0, {'X', 'T', 'R', 'A', 0, 1});
  // Twenty bytes are SOI plus the JFIF segment (2 + 18), so the extra APP0 lands right behind the
  // header it must not be confused with.
  Bytes two(base.begin(), base.begin() + 20);
  two.insert(two.end(), extra.begin(), extra.end());
  two.insert(two.end(), base.begin() + 20, base.end());
  Decoded d;
  Decode(two, d, {}, true);
  ASSERT_EQ(d.params.JpegMarkers.GetCount(), 1);
  EXPECT_EQ(d.params.JpegMarkers.GetMarkerType(0), 0xE0);
  // The payload alone, without the two bytes of the length field.
  EXPECT_EQ(d.params.JpegMarkers.GetMarkerLength(0), 6);

  // A file whose first marker is APP1 keeps all its APP0 markers.
  const Bytes app1 = Segment(0xE1, {'N', 'o', 't', 'E', 'x', 'i', 'f'});
  // Here the APP1 goes between SOI and the JFIF header, so the APP0 is no longer the file's first
  // marker and has to be listed like any other.
  Bytes led(base.begin(), base.begin() + 2);
  led.insert(led.end(), app1.begin(), app1.end());
  led.insert(led.end(), base.begin() + 2, base.end());
  Decoded e;
  Decode(led, e, {}, true);
  ASSERT_EQ(e.params.JpegMarkers.GetCount(), 2);
  EXPECT_EQ(e.params.JpegMarkers.GetMarkerType(0), 0xE1);
  EXPECT_EQ(e.params.JpegMarkers.GetMarkerType(1), 0xE0);
}

TEST_F(JpegCodec, StartOffsetAndStreamLength) {
  const std::string jpeg = dir_ / "s.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  const Bytes body = ReadFileBytes(jpeg);
  // The search for the start covers offsets below 100: junk of 97 bytes is still skipped, while
  // 100 bytes make the file count as no JPEG at all.
  for (int junk : {0, 12, 97, 100}) {
    SCOPED_TRACE(junk);
    // Spaces, so the junk itself holds no 0xFF that could pass for a marker.
    Bytes file(size_t(junk), 0x20);
    file.insert(file.end(), body.begin(), body.end());
    // The tail contains a second EOI. The length must end at the first one, where the JPEG data
    // stops, and not at the last in the stream.
    const Bytes tail = {1, 2, 3, 0xFF, 0xD9, 4};
    file.insert(file.end(), tail.begin(), tail.end());
    TImgMemStream stream(file.data(), int64_t(file.size()));
    EXPECT_EQ(JpegStartOffset(stream), junk < 100 ? junk : -1);
    EXPECT_EQ(stream.Position(), 0);
    if (junk < 100) {
      // JpegStreamLength measures from the current position and puts it back, so the caller has to
      // stand on SOI first.
      stream.Seek(junk, soBeginning);
      EXPECT_EQ(JpegStreamLength(stream), int64_t(body.size()));
      EXPECT_EQ(stream.Position(), junk);
    }
    Decoded d;
    Decode(file, d);
    EXPECT_EQ(d.abort, junk < 100 ? 0 : 1);
  }
}

// A file split into a tables-only stream (DQT, DHT) and an image stream
// without them, as JPEG-compressed TIFF stores it.
TEST_F(JpegCodec, TablesStreamAndStoredSamples) {
  const std::string jpeg = dir_ / "t.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  const Bytes whole = ReadFileBytes(jpeg);
  // Each of the two streams is a JPEG stream of its own and needs its own SOI.
  Bytes tables = {0xFF, 0xD8}, image = {0xFF, 0xD8};
  size_t pos = 2;
  while (pos + 4 <= whole.size() && whole[pos] == 0xFF) {
    const uint8_t type = whole[pos + 1];
    if (type == 0xDA) break;
    const size_t length = 2 + ((size_t(whole[pos + 2]) << 8) | whole[pos + 3]);
    // 0xDB is DQT and 0xC4 is DHT. Everything else before the scan, the frame header included,
    // stays with the image.
    Bytes& to = (type == 0xDB || type == 0xC4) ? tables : image;
    to.insert(to.end(), whole.begin() + long(pos), whole.begin() + long(pos + length));
    pos += length;
  }
  // From SOS on the file is copied whole, because the entropy data has no length to walk by. This
  // brings the closing EOI along, while the tables stream gets one of its own below.
  image.insert(image.end(), whole.begin() + long(pos), whole.end());
  tables.push_back(0xFF);
  tables.push_back(0xD9);

  Decoded reference;
  Decode(whole, reference);
  // The run without tables proves that the image stream really lacks them: it has to fail through
  // abort, not decode with some default.
  for (bool withTables : {true, false}) {
    SCOPED_TRACE(withTables);
    TImgBitmap bitmap;
    TIOParamsVals params;
    uint8_t abort = 0;
    TCodecProgress progress;
    progress.Abort = &abort;
    TImgMemStream imageStream(image.data(), int64_t(image.size()));
    TImgMemStream tablesStream(tables.data(), int64_t(tables.size()));
    JpegRead(imageStream, withTables ? &tablesStream : nullptr, bitmap, params, progress, false, false, false);
    EXPECT_EQ(abort, withTables ? 0 : 1);
    if (withTables) {
      ASSERT_EQ(bitmap.Height(), reference.bitmap.Height());
      // Compares the 203 * 3 pixel bytes of each row and leaves out any padding behind them.
      for (int y = 0; y < bitmap.Height(); ++y)
        ASSERT_EQ(std::memcmp(bitmap.GetScanline(y), reference.bitmap.GetScanline(y), 203 * 3), 0) << y;
    }
  }

  // Stored samples: the file's Y, Cb, Cr without conversion.
  TImgBitmap bands;
  ASSERT_TRUE(bands.Allocate(64, 16, imgBGR24));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 64; ++x) std::memcpy(bands.GetScanline(y) + 3 * x, kBands[x / 16], 3);
  TIOParamsVals writeParams;
  writeParams.JpegQuality = 100;
  uint8_t abort = 0;
  const Bytes file = Encode(bands, writeParams, abort);
  TImgBitmap raw;
  TIOParamsVals params;
  TCodecProgress progress;
  progress.Abort = &abort;
  TImgMemStream stream(file.data(), int64_t(file.size()));
  // The second flag from the end asks for the samples as stored, so the three bytes of a pixel are
  // Y, Cb, Cr in file order and not blue, green, red.
  JpegRead(stream, nullptr, raw, params, progress, false, true, false);
  ASSERT_EQ(abort, 0);
  for (int band = 0; band < 4; ++band) {
    const double b = kBands[band][0], g = kBands[band][1], r = kBands[band][2];
    const uint8_t* p = raw.GetScanline(8) + 3 * (16 * band + 8);
    // The JFIF equations. For the red band they give Y = 76.2, Cb = 85.0 and Cr = 255.5; a byte
    // ends at 255, which the tolerance of 3 covers.
    EXPECT_NEAR(p[0], 0.299 * r + 0.587 * g + 0.114 * b, 3) << band;
    EXPECT_NEAR(p[1], 128 - 0.168736 * r - 0.331264 * g + 0.5 * b, 3) << band;
    EXPECT_NEAR(p[2], 128 + 0.5 * r - 0.418688 * g - 0.081312 * b, 3) << band;
  }
}

TEST_F(JpegCodec, ProgressHandlerCanCancel) {
  const std::string jpeg = dir_ / "c.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  const Bytes file = ReadFileBytes(jpeg);
  TImgBitmap bitmap;
  TIOParamsVals params;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  int calls = 0;
  // Sets the same byte that the codec polls through progress.Abort, as a user's cancel would. The
  // load has to stop after that row, so fewer than 149 calls arrive.
  progress.Callback = [&](void*, int percent) {
    ++calls;
    if (percent >= 50) abort = 1;
  };
  TImgMemStream stream(file.data(), int64_t(file.size()));
  JpegRead(stream, nullptr, bitmap, params, progress, false, false, true);
  EXPECT_EQ(abort, 1);
  EXPECT_LT(calls, 149);
  // RowCounter must agree with the number of calls, also when the load is cut short.
  EXPECT_EQ(progress.RowCounter, calls);
}

// --- EXIF ----------------------------------------------------------------------

// Stand-in TIFF services that count how often the thumbnail is decoded.
int thumbnailDecodes = 0;
bool FakeReadParams(TStream&, TIOParamsVals& params) {
  // Ignores the stream and reports fixed values: upright, 300 dots per inch (unit 2). The EXIF
  // block in the test can therefore be a bare header.
  params.SetExifOrientation(1);
  params.SetExifXResolution(300);
  params.SetExifYResolution(300);
  params.ExifResolutionUnit = 2;
  return true;
}
bool FakeReadImage(TStream&, TIOParamsVals&, TImgBitmap& bitmap) {
  ++thumbnailDecodes;
  // 8 x 6 cannot be mistaken for any scaled size of the 203 x 149 main picture.
  return bitmap.Allocate(8, 6, imgBGR24);
}

class ExifProcsInstalled {
 public:
  // Remembers the services in place before, and the destructor puts them back even when an ASSERT
  // leaves the test early. Otherwise later tests would read EXIF through the fakes.
  ExifProcsInstalled() : saved_(GetExifTiffProcs()) {
    TExifTiffProcs procs;
    procs.ReadParams = FakeReadParams;
    procs.ReadImage = FakeReadImage;
    SetExifTiffProcs(procs);
  }
  ~ExifProcsInstalled() { SetExifTiffProcs(saved_); }

 private:
  TExifTiffProcs saved_;
};

TEST_F(JpegCodec, ExifThumbnailIsDecodedOnlyWhenAskedFor) {
  ExifProcsInstalled fake;
  const std::string jpeg = dir_ / "e.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  Bytes file = ReadFileBytes(jpeg);
  // Unit 0 with 1:1 says nothing about the resolution. Any real density here would hide whether
  // the EXIF value is used.
  SetJfifDensity(file, 0, 1, 1);
  // The smallest EXIF payload: its name, the big-endian "MM" header with 42 and a first IFD offset
  // of 8, which is where the block already ends.
  const Bytes app1 = Segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8});
  // Behind SOI and the 18-byte JFIF segment, so the JFIF header stays first.
  file.insert(file.begin() + 20, app1.begin(), app1.end());

  thumbnailDecodes = 0;
  Decoded plain;
  Decode(file, plain);
  EXPECT_EQ(plain.abort, 0);
  EXPECT_TRUE(plain.params.HasExif);
  EXPECT_EQ(thumbnailDecodes, 0);
  EXPECT_EQ(plain.bitmap.Width(), 203);
  // JFIF 1:1 without unit gives way to the EXIF resolution.
  EXPECT_EQ(plain.params.DotsPerInchX, 300);
  // The load just noted that there is EXIF data; this call does the decoding that was put off,
  // exactly once.
  EXPECT_TRUE(JpegLoadExifThumbnail(plain.params));
  EXPECT_EQ(thumbnailDecodes, 1);
  EXPECT_EQ(plain.params.ExifThumbnail->Width(), 8);

  // A caller that just asks the params for the thumbnail still gets it.
  thumbnailDecodes = 0;
  Decoded asked;
  Decode(file, asked);
  EXPECT_EQ(thumbnailDecodes, 0);
  // The first access decodes the thumbnail and the second returns the one already there, so the
  // counter stays at 1.
  EXPECT_EQ(asked.params.GetExifThumbnail().Width(), 8);
  EXPECT_EQ(asked.params.GetExifThumbnail().Width(), 8);
  EXPECT_EQ(thumbnailDecodes, 1);

  thumbnailDecodes = 0;
  Decoded thumb;
  // With this flag the thumbnail itself becomes the bitmap, which takes one decode during the
  // load.
  Decode(file, thumb, [](TIOParamsVals& p) { p.JpegUseExifThumbnail = true; });
  EXPECT_EQ(thumbnailDecodes, 1);
  EXPECT_EQ(thumb.bitmap.Width(), 8);
  EXPECT_EQ(thumb.params.ImageWidth, 203);  // the params describe the main image
  EXPECT_TRUE(thumb.params.JpegUseExifThumbnail);

  // Without a thumbnail the full read follows, at the scale the caller asked.
  const Bytes noExif = ReadFileBytes(jpeg);
  Decoded full;
  Decode(noExif, full, [](TIOParamsVals& p) {
    p.JpegUseExifThumbnail = true;
    p.JpegScale = 0;
    p.ImageWidth = 40;
    p.ImageHeight = 30;
  });
  EXPECT_EQ(full.abort, 0);
  // 203 x 149 at 1/4 is 51 x 38, which covers 40 x 30; 1/8 would be 26 x 19. The failed thumbnail
  // attempt must not have overwritten the box in the params.
  EXPECT_EQ(full.params.JpegScaleUsed, 4);
  EXPECT_EQ(full.bitmap.Width(), 51);
}

// --- damaged EXIF blocks ----------------------------------------------------------

// Little-endian TIFF pieces for hand-made EXIF blocks.
void PutLe(Bytes& out, uint32_t v, int bytes) {
  // Low byte first: 0x1388 in two bytes becomes 88 13. bytes must not exceed 4, the width of v.
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
struct IfdEntry {
  uint16_t tag, type;
  // value holds the data itself if it fits four bytes, otherwise an offset from the TIFF header. A
  // SHORT written as 32 bits little-endian lands in the first two bytes, where a reader expects
  // it.
  uint32_t count, value;
};
Bytes Ifd(const std::vector<IfdEntry>& entries, uint32_t next) {
  // An IFD takes 2 + 12 * n + 4 bytes, so 18 for one entry and 30 for two. The cases below use
  // these sums to place data behind it.
  Bytes out;
  PutLe(out, uint32_t(entries.size()), 2);
  for (const IfdEntry& e : entries) {
    PutLe(out, e.tag, 2);
    PutLe(out, e.type, 2);
    PutLe(out, e.count, 4);
    PutLe(out, e.value, 4);
  }
  PutLe(out, next, 4);
  return out;
}
// "Exif\0\0", the TIFF header naming the first IFD, then `rest` from offset 8.
Bytes ExifBlock(uint32_t firstIfd, const Bytes& rest, char order = 'I') {
  // Offsets count from the byte-order mark, six bytes into the payload. The TIFF header is 8 bytes
  // long, so offset 8 is the first byte of rest.
  Bytes out = {'E', 'x', 'i', 'f', 0, 0, uint8_t(order), uint8_t(order), 42, 0};
  PutLe(out, firstIfd, 4);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The stand-in for a TIFF reader that gives up on a block by throwing, as
// one may for a count it cannot allocate.
bool ThrowingReadParams(TStream&, TIOParamsVals& params) {
  // A value is set before the throw, so the test can see whether half-read metadata is cleared
  // away again.
  params.SetExifOrientation(6);
  throw std::bad_alloc();
}

// A damaged EXIF block leaves the picture as djpeg decodes it: the block is
// dropped or kept as far as it reads, never the picture.
TEST_F(JpegCodec, DamagedExifBlocksAreDroppedAndThePictureKept) {
  const std::string jpeg = dir_ / "exif.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + jpeg + "' '" + SourcePpm() + "'"), 0);
  const Bytes base = ReadFileBytes(jpeg);
  Pnm reference;
  ASSERT_TRUE(ReadPnm(Djpeg(jpeg, 1, "exif.ppm"), reference));

  // A JPEG thumbnail (compression 6) with its offset in 513 and length in 514. Their sum passes 32
  // bits: 0xFFFFF000 + 5000 wraps to 904, so a range check on a 32-bit sum would accept it.
  const Bytes thumbnailIfd = Ifd({{259, 3, 1, 6}, {513, 4, 1, 0xFFFFF000}, {514, 4, 1, 5000}}, 0);
  struct Case {
    const char* name;
    Bytes block;
  };
  // The loop case has an IFD at offset 8 naming 8 as the next one. The entry count bytes 88 13
  // announce 5000 entries with four bytes left to read.
  const Case cases[] = {
      {"first IFD past the end", ExifBlock(0x7FFFFFF0, Bytes(16, 0))},
      {"IFD chain looping on itself", ExifBlock(8, Ifd({{274, 3, 1, 1}}, 8))},
      {"text count far beyond the block", ExifBlock(8, Ifd({{270, 2, 0x7FFFFFFF, 8}, {274, 3, 1, 1}}, 0))},
      {"strip counts far beyond the block", ExifBlock(8, Ifd({{273, 4, 0x3FFFFFFF, 8}, {279, 4, 0x3FFFFFFF, 8}}, 0))},
      {"entry count past the end", ExifBlock(8, Bytes{0x88, 0x13, 0, 0, 0, 0})},
      {"EXIF IFD past the end", ExifBlock(8, Ifd({{274, 3, 1, 1}, {34665, 4, 1, 0xFFFFFF00}}, 0))},
      {"thumbnail past the end", [&] {
         // One entry makes the first IFD 18 bytes long, so the next one, with the thumbnail,
         // starts at 8 + 18 = 26.
         Bytes rest = Ifd({{274, 3, 1, 1}}, 8 + 18);
         rest.insert(rest.end(), thumbnailIfd.begin(), thumbnailIfd.end());
         return ExifBlock(8, rest);
       }()},
      {"resolution with a zero denominator", [] {
         // Two entries take 30 bytes, so both resolutions point to the rational at offset 38,
         // which is 72 / 0.
         Bytes rest = Ifd({{282, 5, 1, 8 + 30}, {283, 5, 1, 8 + 30}}, 0);
         PutLe(rest, 72, 4);
         PutLe(rest, 0, 4);
         return ExifBlock(8, rest);
       }()},
      {"unknown byte order", ExifBlock(8, Ifd({{274, 3, 1, 1}}, 0), 'X')},
      {"block cut inside the IFD", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = base;
    const Bytes app1 = Segment(0xE1, c.block);
    // Directly behind SOI and ahead of the JFIF header, where EXIF files usually carry it.
    file.insert(file.begin() + 2, app1.begin(), app1.end());
    // Mode 0 is a plain load, 1 asks for the EXIF thumbnail and 2 for automatic orientation. No
    // case holds a usable thumbnail and every orientation entry is 1, so all three must give
    // djpeg's full, unturned picture.
    for (int mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(mode);
      Decoded decoded;
      Decode(file, decoded, [mode](TIOParamsVals& p) {
        p.JpegUseExifThumbnail = mode == 1;
        p.JpegAutoOrient = mode == 2;
      });
      EXPECT_EQ(decoded.abort, 0);
      EXPECT_EQ(CompareWithPnm(decoded.bitmap, reference), "");
    }
  }

  // An EXIF reader that throws: the picture stays, the metadata goes and a
  // warning says so.
  TExifTiffProcs saved = GetExifTiffProcs();
  TExifTiffProcs throwing = saved;
  throwing.ReadParams = ThrowingReadParams;
  SetExifTiffProcs(throwing);
  Bytes file = base;
  // Orientation 6 would turn the picture by 90 degrees. The comparison with djpeg therefore also
  // fails if the value set before the throw is still applied.
  const Bytes app1 = Segment(0xE1, ExifBlock(8, Ifd({{274, 3, 1, 6}}, 0)));
  file.insert(file.begin() + 2, app1.begin(), app1.end());
  Decoded decoded;
  bool thrown = false;
  // Caught here so that the saved services are put back before any check runs, whichever way the
  // load ends.
  try {
    Decode(file, decoded, [](TIOParamsVals& p) { p.JpegAutoOrient = true; });
  } catch (...) {
    thrown = true;
  }
  SetExifTiffProcs(saved);
  EXPECT_FALSE(thrown);
  EXPECT_EQ(decoded.abort, 0);
  EXPECT_EQ(CompareWithPnm(decoded.bitmap, reference), "");
  EXPECT_FALSE(decoded.params.HasExif);
  // 0, not the 6 that the reader had already stored.
  EXPECT_EQ(decoded.params.ExifOrientation, 0);
  EXPECT_GT(decoded.params.JpegWarningCount, 0);
}

// --- damaged files ------------------------------------------------------------

struct Damage {
  const char* name;
  // Gets the intact baseline file. Cases that damage the progressive one, or build their bytes
  // from nothing, ignore the argument.
  std::function<Bytes(const Bytes&)> make;
  // False promises nothing about the bitmap, so the test then checks only the abort flag.
  bool rowsDelivered;  // every row comes out (the gaps filled by the library)
};

// A plain search for the byte pair, not a walk over segments, so it can also stop inside a
// payload. It starts behind SOI, which leaves 0 free to mean "not found".
size_t FindMarker(const Bytes& file, uint8_t type) {
  for (size_t i = 2; i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == type) return i;
  return 0;
}

TEST_F(JpegCodec, DamagedFilesFailWithoutCrashOrHang) {
  const std::string baselinePath = dir_ / "b.jpg", progressivePath = dir_ / "p.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + baselinePath + "' '" + SourcePpm() + "'"), 0);
  ASSERT_EQ(RunTool("cjpeg -progressive -outfile '" + progressivePath + "' '" + SourcePpm() + "'"), 0);
  const Bytes baseline = ReadFileBytes(baselinePath), progressive = ReadFileBytes(progressivePath);
  // A length beyond the end gives the whole file.
  auto cut = [](const Bytes& f, size_t n) { return Bytes(f.begin(), f.begin() + long(std::min(n, f.size()))); };
  // Overwrites bytes in its own copy and never makes the file longer, so everything behind the
  // patch keeps its position.
  auto patched = [](Bytes f, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes)
      if (at < f.size()) f[at++] = b;
    return f;
  };
  const size_t sof = FindMarker(baseline, 0xC0), sos = FindMarker(baseline, 0xDA), dht = FindMarker(baseline, 0xC4);
  ASSERT_GT(sof, 0u);
  // The first scan of the progressive file repeated well beyond any real
  // scan count: each repeat is valid on its own, the whole only makes the
  // decoder work without end.
  const Bytes scanFlood = [&] {
    const size_t first = FindMarker(progressive, 0xDA);
    // Looks for the next real marker after the SOS. FF 00 is a stuffed data byte and FF D0 to FF
    // D7 are restart markers; both belong to the scan and are passed over.
    size_t end = first + 2;
    while (end + 1 < progressive.size() &&
           !(progressive[end] == 0xFF && progressive[end + 1] != 0 && (progressive[end + 1] & 0xF8) != 0xD0))
      ++end;
    Bytes f(progressive.begin(), progressive.begin() + long(end));
    // Together with the scan already in f this makes JpegMaxScans + 51, clearly above the limit.
    for (int i = 0; i < JpegMaxScans + 50; ++i)
      f.insert(f.end(), progressive.begin() + long(first), progressive.begin() + long(end));
    f.push_back(0xFF);
    f.push_back(0xD9);
    return f;
  }();
  // The patch offsets follow the segment layouts: in SOF the height is at +5 and the width at +7,
  // in SOS the first component id is at +5, and in DHT the code counts start at +5, where four
  // times 255 is more than the 256 codes a table may have. 65535 x 65535 exceeds libjpeg's limit
  // of 65500 per side.
  const Damage cases[] = {
      {"thousands of scans", [&](const Bytes&) { return scanFlood; }, false},
      {"empty", [&](const Bytes&) { return Bytes{}; }, false},
      {"soi only", [&](const Bytes& f) { return cut(f, 2); }, false},
      {"cut in the header", [&](const Bytes& f) { return cut(f, 100); }, false},
      {"cut in the scan header", [&](const Bytes& f) { return cut(f, sos + 6); }, false},
      {"cut at the scan", [&](const Bytes& f) { return cut(f, sos + 20); }, true},
      {"cut in the middle", [&](const Bytes& f) { return cut(f, f.size() / 2); }, true},
      {"progressive cut early", [&](const Bytes&) { return cut(progressive, progressive.size() / 4); }, true},
      {"progressive cut late", [&](const Bytes&) { return cut(progressive, progressive.size() - 40); }, true},
      {"zero width", [&](const Bytes& f) { return patched(f, sof + 7, {0, 0}); }, false},
      {"zero height", [&](const Bytes& f) { return patched(f, sof + 5, {0, 0}); }, false},
      {"huge size", [&](const Bytes& f) { return patched(f, sof + 5, {0xFF, 0xFF, 0xFF, 0xFF}); }, false},
      {"segment length 0", [&](const Bytes& f) { return patched(f, sof + 2, {0, 0}); }, false},
      {"segment length past the end", [&](const Bytes& f) { return patched(f, dht + 2, {0xFF, 0xFF}); }, false},
      {"bad Huffman table", [&](const Bytes& f) { return patched(f, dht + 5, {0xFF, 0xFF, 0xFF, 0xFF}); }, false},
      {"scan names no component", [&](const Bytes& f) { return patched(f, sos + 5, {0x77}); }, false},
      {"garbage in the scan",
       [&](const Bytes& f) {
         Bytes g = f;
         // Starts at +40, well behind the 14 bytes of a three-component SOS segment, so the
         // headers stay intact and only entropy data is hit.
         for (size_t i = sos + 40; i < sos + 400 && i + 1 < g.size(); ++i) g[i] = uint8_t(i * 37);
         return g;
       },
       true},
      {"unknown marker", [&](const Bytes& f) { return patched(f, sof, {0xFF, 0x02}); }, false},
      {"no markers after the start",
       [&](const Bytes&) {
         Bytes g(4000, 0x55);
         g[0] = 0xFF, g[1] = 0xD8, g[2] = 0xFF;
         return g;
       },
       false},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.make(baseline);
    for (int scale : {1, 4}) {
      Decoded d;
      Decode(file, d, [scale](TIOParamsVals& p) { p.JpegScale = uint8_t(scale); });
      // Holds for each case, also where all rows come out: a picture with filled gaps must still
      // be reported as a failed load.
      EXPECT_EQ(d.abort, 1);
      if (c.rowsDelivered) {
        EXPECT_FALSE(d.bitmap.IsEmpty());
        EXPECT_EQ(d.lastPercent, 100);
        EXPECT_GT(d.params.JpegWarningCount, 0);
      }
    }
  }

  // The scan flood is refused while the scans are read, before any row.
  Decoded flood;
  Decode(scanFlood, flood);
  EXPECT_EQ(flood.abort, 1);
  EXPECT_TRUE(flood.bitmap.IsEmpty());

  // Complete data without the closing EOI is no failure.
  Decoded noEoi;
  // Drops just the two bytes of EOI.
  Decode(cut(baseline, baseline.size() - 2), noEoi);
  EXPECT_EQ(noEoi.abort, 0);
  // Neither are extra bytes between segments (counted as a warning).
  Bytes extra = baseline;
  extra.insert(extra.begin() + long(sof), {0x00, 0x11, 0x22});
  Decoded padded;
  Decode(extra, padded);
  EXPECT_EQ(padded.abort, 0);
  EXPECT_GT(padded.params.JpegWarningCount, 0);
}

// --- damaged files against djpeg -------------------------------------------------

// What djpeg (the same library with its own stdio source) made of a file:
// its exit status (0 clean, 2 warnings, 1 error), its messages and its
// picture.
struct DjpegVerdict {
  // Stays -1 until djpeg's exit code has been read.
  int status = -1;
  std::string messages;
  Pnm picture;
  bool hasPicture = false;

  // djpeg said that data was missing or corrupt, or gave up.
  bool DataLostOrBroken() const {
    // Status 2 alone does not decide, as it stands for any warning; the library's message texts
    // tell whether data was lost. They are matched literally and so depend on the library's own
    // wording.
    return status == 1 || messages.find("Corrupt JPEG data") != std::string::npos ||
           messages.find("Premature end of JPEG file") != std::string::npos;
  }
};

// Runs djpeg over files 0 .. count-1 named "<stem><n>.jpg" in one shell, so
// that a large test process is not forked once per file.
std::vector<DjpegVerdict> RunDjpegOverAll(const std::string& stem, int count) {
  // The stem is in single quotes and $n outside them, so the shell fills in the number but leaves
  // the path alone. Each file n leaves a .ppm, a .log with the messages and a .status with the
  // exit code.
  const std::string script =
      "for n in $(seq 0 " + std::to_string(count - 1) + "); do djpeg -dct int -outfile '" + stem +
      "'$n.ppm '" + stem + "'$n.jpg 2>'" + stem + "'$n.log; echo $? >'" + stem + "'$n.status; done";
  // The shell returns the status of its last echo, so this checks that the script ran. djpeg's own
  // exit codes come from the .status files.
  EXPECT_EQ(std::system(script.c_str()), 0);
  std::vector<DjpegVerdict> verdicts(static_cast<size_t>(count));
  for (int n = 0; n < count; ++n) {
    DjpegVerdict& v = verdicts[size_t(n)];
    const std::string base = stem + std::to_string(n);
    const Bytes status = ReadFileBytes(base + ".status"), log = ReadFileBytes(base + ".log");
    v.status = std::atoi(std::string(status.begin(), status.end()).c_str());
    v.messages.assign(log.begin(), log.end());
    // After an error a .ppm may be missing or incomplete and is not read. After mere warnings it
    // is complete and serves as the reference.
    v.hasPicture = v.status != 1 && ReadPnm(base + ".ppm", v.picture);
  }
  return verdicts;
}

// First byte of the entropy data (just after the first SOS segment), and
// the start of the last SOS marker.
size_t ScanDataStart(const Bytes& file) {
  const size_t sos = FindMarker(file, 0xDA);
  // 0 tells the caller that there is no scan, or no room for its length field.
  if (sos == 0 || sos + 4 > file.size()) return 0;
  // With three components the length is 12, so the data starts 14 bytes after the marker.
  return sos + 2 + ((size_t(file[sos + 2]) << 8) | file[sos + 3]);
}

size_t LastScanStart(const Bytes& file) {
  // The search starts behind the first SOS, so a file with a single scan gives 0.
  size_t last = 0;
  for (size_t i = ScanDataStart(file); i + 1 < file.size(); ++i)
    if (file[i] == 0xFF && file[i + 1] == 0xDA) last = i;
  return last;
}

struct DamagedJpeg {
  std::string name;
  bool arithmetic;
  Bytes file;
};

// Every way of coding the entropy data, each intact, cut at several points
// of its scans and before its last scan, and with flipped bytes in its scans.
std::vector<DamagedJpeg> DamagedJpegTable(const std::string& sourcePpm, const std::string& folder) {
  struct Coding {
    const char* name;
    std::string options;
  };
  const std::string scans = folder + "/scans.txt";
  // A cjpeg scan script: one scan for each of the three components. The temporary stream is closed
  // at the end of the statement, so the file is complete before cjpeg reads it.
  std::ofstream(scans) << "0;\n1;\n2;\n";
  const Coding codings[] = {
      {"huffman baseline", ""},
      {"huffman progressive", "-progressive"},
      {"arithmetic sequential", "-arithmetic"},
      {"arithmetic progressive", "-arithmetic -progressive"},
      {"huffman with restarts", "-restart 1"},
      {"huffman one scan per component", "-scans '" + scans + "'"},
  };
  std::vector<DamagedJpeg> table;
  for (const Coding& coding : codings) {
    const std::string intactPath = folder + "/intact.jpg";
    EXPECT_EQ(RunTool("cjpeg " + coding.options + " -outfile '" + intactPath + "' '" + sourcePpm + "'"), 0);
    const Bytes intact = ReadFileBytes(intactPath);
    const size_t data = ScanDataStart(intact);
    // Needs enough scan data that the flips and the 16-byte burst below land inside it. A coding
    // that fails this is recorded and skipped, and the others are still tested.
    if (data == 0 || data + 64 > intact.size()) {
      ADD_FAILURE() << coding.name << ": no scan data";
      continue;
    }
    // From the first entropy byte up to the EOI. In files with several scans this includes the
    // tables and headers between them, so a percentage can fall there too.
    const size_t span = intact.size() - 2 - data;
    const bool arithmetic = coding.options.find("-arithmetic") != std::string::npos;
    auto add = [&](const std::string& damage, Bytes file) {
      table.push_back({std::string(coding.name) + ", " + damage, arithmetic, std::move(file)});
    };
    auto cut = [&](size_t length) { return Bytes(intact.begin(), intact.begin() + long(length)); };
    add("intact", intact);
    for (int percent : {3, 25, 50, 75, 97})
      add("cut at " + std::to_string(percent) + "% of the scans", cut(data + span * size_t(percent) / 100));
    // Takes the EOI and the ten bytes before it.
    add("cut 12 bytes before the end", cut(intact.size() - 12));
    // For a single-scan file LastScanStart gives 0, so this entry is an empty file, which djpeg
    // answers with an error.
    add("cut before the last scan", cut(LastScanStart(intact)));
    for (int percent : {5, 30, 60, 90}) {
      Bytes flipped = intact;
      const size_t at = data + span * size_t(percent) / 100;
      flipped[at] = uint8_t(~flipped[at]);
      add("byte flipped at " + std::to_string(percent) + "%", flipped);
    }
    Bytes burst = intact;
    // None of the sixteen masks comes out as 0 modulo 256, so each byte of the burst really
    // changes.
    for (size_t i = 0; i < 16; ++i) burst[data + span / 3 + i] ^= uint8_t(0x5A + 13 * i);
    add("16 bytes scrambled", burst);
  }
  return table;
}

// Wherever djpeg reports missing or corrupt data, the load sets the abort
// flag, at full size and at the thumbnails' DCT scale; its rows still come
// out, as djpeg's do, pixel for pixel. Where djpeg reports nothing (a flip
// that still decodes), the load succeeds with djpeg's picture. Intact files
// decode as djpeg does.
TEST_F(JpegCodec, DamagedFilesAreRefusedWhereverDjpegReportsLostData) {
  const std::vector<DamagedJpeg> table = DamagedJpegTable(SourcePpm(), dir_ / "");
  const std::string stem = dir_ / "case";
  // The number in the file name is the index in the table, and verdict n below belongs to the same
  // entry.
  for (size_t n = 0; n < table.size(); ++n) WriteFileBytes(stem + std::to_string(n) + ".jpg", table[n].file);
  const std::vector<DjpegVerdict> djpeg = RunDjpegOverAll(stem, int(table.size()));

  int refused = 0, soundToDjpeg = 0;
  for (size_t n = 0; n < table.size(); ++n) {
    const DamagedJpeg& c = table[n];
    const DjpegVerdict& v = djpeg[n];
    SCOPED_TRACE(c.name + "; djpeg: status " + std::to_string(v.status) + " " + v.messages);
    Decoded ours;
    Decode(c.file, ours, [](TIOParamsVals& p) { p.JpegScale = 1; });
    if (c.name.find("intact") != std::string::npos) {
      EXPECT_EQ(v.status, 0);
    }
    // Thumbnails decode at a DCT scale: the verdict holds there too.
    Decoded eighth;
    Decode(c.file, eighth, [](TIOParamsVals& p) { p.JpegScale = 4; });
    if (v.DataLostOrBroken()) {
      EXPECT_EQ(ours.abort, 1);
      EXPECT_EQ(eighth.abort, 1);
      // Counts the load's own refusals, not djpeg's, so the total below also drops when the codec
      // lets damage through.
      refused += ours.abort;
    } else {
      EXPECT_EQ(ours.abort, 0);
      EXPECT_EQ(eighth.abort, 0);
      // Adds 1 for a damaged file that both decoders accept, such as a flipped byte that still
      // forms valid codes.
      soundToDjpeg += c.name.find("intact") == std::string::npos;
    }
    // Also for refused files: the rows delivered in spite of the damage must have the gaps filled
    // as djpeg fills them.
    if (v.hasPicture && !ours.bitmap.IsEmpty()) {
      EXPECT_EQ(CompareWithPnm(ours.bitmap, v.picture), "");
    }
  }
  // The table is about damage that djpeg notices.
  EXPECT_GT(refused, int(table.size()) * 2 / 3);
  std::printf("[          ] %d damaged files refused, %d that djpeg found sound loaded\n", refused, soundToDjpeg);
}

// A file whose only fault is its missing EOI: the Huffman decoder shows that
// no bit was missing, so the picture is the file's; the arithmetic decoder
// cannot tell such a file from one cut inside its last bytes.
TEST_F(JpegCodec, MissingEndMarkerFailsOnlyWhereDataMayBeLost) {
  struct Case {
    const char* options;
    uint8_t abort;
  } const cases[] = {{"", 0}, {"-progressive", 0}, {"-arithmetic", 1}, {"-arithmetic -progressive", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string path = dir_ / "noeoi.jpg";
    ASSERT_EQ(RunTool(std::string("cjpeg ") + c.options + " -outfile '" + path + "' '" + SourcePpm() + "'"), 0);
    Bytes file = ReadFileBytes(path);
    Decoded intact;
    Decode(file, intact);
    ASSERT_EQ(intact.abort, 0);
    // Removes FF D9 and nothing else, so the entropy data is still complete.
    file.resize(file.size() - 2);
    Decoded cut;
    Decode(file, cut);
    EXPECT_EQ(cut.abort, c.abort);
    // The missing marker is counted as a warning even where the load succeeds.
    EXPECT_GT(cut.params.JpegWarningCount, 0);
    // Either way the rows are the intact file's.
    ASSERT_EQ(cut.bitmap.Width(), intact.bitmap.Width());
    for (int y = 0; y < intact.bitmap.Height(); ++y)
      ASSERT_EQ(std::memcmp(cut.bitmap.GetScanline(y), intact.bitmap.GetScanline(y), size_t(intact.bitmap.Width()) * 3), 0) << y;
  }
}

// Segment lengths of 0 and 1 do not even cover their own length field: the
// marker walks stop there instead of stepping backwards.
TEST_F(JpegCodec, MarkerWalksStopAtLengthsBelowTwo) {
  const std::string path = dir_ / "w.jpg";
  ASSERT_EQ(RunTool("cjpeg -outfile '" + path + "' '" + SourcePpm() + "'"), 0);
  const Bytes body = ReadFileBytes(path);
  for (uint8_t length : {0, 1}) {
    // An ICC segment, another APPn and a Huffman table, so the stop cannot depend on the kind of
    // segment.
    for (uint8_t type : {uint8_t(0xE2), uint8_t(0xE5), uint8_t(0xC4)}) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(type));
      // SOI, a valid ICC chunk, then the damaged segment and the rest.
      Bytes file(body.begin(), body.begin() + 2);
      // Chunk 1 of 1, a complete profile of 40 bytes that the walk must still deliver although it
      // meets the damage afterwards.
      Bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
      for (int i = 0; i < 40; ++i) chunk.push_back(uint8_t(i));
      const Bytes icc = Segment(0xE2, chunk);
      file.insert(file.end(), icc.begin(), icc.end());
      const size_t damagedAt = file.size();
      // The EOI pairs behind the length field are bait: a walk that took the bad length for 2
      // would end on the first pair and report damagedAt + 6.
      const Bytes damaged = {0xFF, type, 0, length, 0xFF, 0xD9, 0xFF, 0xD9};
      file.insert(file.end(), damaged.begin(), damaged.end());
      file.insert(file.end(), body.begin() + 2, body.end());
      TImgMemStream stream(file.data(), int64_t(file.size()));
      // Counts up to and including the damaged marker and its length field, four bytes, and
      // nothing behind them.
      EXPECT_EQ(JpegStreamLength(stream), int64_t(damagedAt + 4));
      EXPECT_EQ(stream.Position(), 0);
      TIOParamsVals params;
      JpegReadICCProfile(stream, params);
      EXPECT_EQ(stream.Position(), 0);
      EXPECT_EQ(params.GetIccProfile().GetLength(), 40);  // the chunk before the damage
      Decoded d;
      Decode(file, d);
      EXPECT_EQ(d.abort, 1);
    }
  }
}

}  // namespace jpeg_test_local
}  // namespace
}  // namespace img

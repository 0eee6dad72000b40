// PostScript and PDF writers, checked by readers we did not write:
// Ghostscript renders our pages, qpdf and pdfinfo check our PDFs and
// pdfimages extracts their images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/codecs/pdf_writer.h"
#include "imaging/codecs/postscript_writer.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "tests/support/image_test_support.h"

namespace img {
namespace {

using image_test::RunCommand;
using image_test::TempFolder;

// A picture with flat areas (long runs) and detail (short runs).
void MakeColour(TImgBitmap& bitmap, int width, int height) {
  // The top third is one colour: at height 40 that is rows 0 to 12, since 40 / 3 is 13.
  image_test::MakeColourImage(bitmap, width, height, [&](int x, int y) {
    if (y < height / 3) return TRGB{uint8_t(40), uint8_t(200), uint8_t(10)};
    return image_test::PhotoLikeColour(x, y, width, height);
  });
}

// 1-bit rows: 1 is white. A frame, a diagonal and a checker patch.
void MakeBilevel(TImgBitmap& bitmap, int width, int height) {
  // A failed assertion returns from this helper only, and the calling test goes on. Only white
  // bits are set below, so the black pixels rely on Allocate handing out zeroed rows.
  ASSERT_TRUE(bitmap.Allocate(width, height, imgBW1));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width; ++x) {
      // The checker has cells of 3 by 3 pixels in the lower right quarter. At 61 by 37 it starts
      // at x 31, y 19: pixel (33, 19) gives 11 + 6, which is odd and black, and (36, 19) gives 12
      // + 6, which is even and white.
      const bool black = x == 0 || y == 0 || x == width - 1 || y == height - 1 || x == y ||
                         (x > width / 2 && y > height / 2 && ((x / 3 + y / 3) & 1));
      // The leftmost pixel is the highest bit: x = 10 lands in byte 1 with mask 0x20.
      if (!black) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
}

// Walks the size of the bilevel picture, so the rendered one must be at least as large. It stops
// at the first pixel that differs.
bool SameBilevelAsGrey(TImgBitmap& bilevel, TImgBitmap& rendered) {
  for (int y = 0; y < bilevel.Height(); ++y)
    for (int x = 0; x < bilevel.Width(); ++x) {
      const bool white = (bilevel.GetScanline(y)[x / 8] >> (7 - x % 8)) & 1;
      const TRGB p = image_test::PixelOf(rendered, x, y);
      // Red alone stands for the grey level, and above 127 counts as white, so the renderer need
      // not deliver exactly 0 and 255.
      if ((p.r > 127) != white) return false;
    }
  return true;
}

// The largest difference in any channel of any pixel; 0 means identical pictures. The size is
// taken from a, and b must cover it.
int MaxDifference(TImgBitmap& a, TImgBitmap& b) {
  int worst = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = image_test::PixelOf(a, x, y), q = image_test::PixelOf(b, x, y);
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  return worst;
}

// JPEG pages: the mean difference over all channels.
double MeanDifference(TImgBitmap& a, TImgBitmap& b) {
  double sum = 0;
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x) {
      const TRGB p = image_test::PixelOf(a, x, y), q = image_test::PixelOf(b, x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  // The 3.0 makes this a floating-point division. A 64 by 40 picture has 7680 channel values, so a
  // limit of 0.001 lets through a total difference of 7 but not of 8.
  return sum / (3.0 * a.Width() * a.Height());
}

// Save and Render share one folder and fixed file names, so a second Save with the same extension
// replaces the first. Each page has to be rendered or examined before the next one is saved.
class DocumentWriters : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBuiltInFormats(); }

  // Saves through the I/O object, as the programs do.
  std::string Save(TImgBitmap& source, int format, int compression, const char* extension) {
    TImageIO io;
    io.Image()->Assign(&source);
    TIOParamsVals& params = io.IOParams();
    // The paper takes the picture's size, which together with the 72 dpi in Render puts one pixel
    // on one point and allows an exact comparison.
    params.PsPaperWidth = params.PdfPaperWidth = source.Width();
    params.PsPaperHeight = params.PdfPaperHeight = source.Height();
    params.PsCompression = uint8_t(compression);
    params.PdfCompression = uint8_t(compression);
    params.JpegQuality = 95;
    const std::string path = folder_ / (std::string("page") + extension);
    if (format == ioPS) io.SavePsFile(path);
    else io.SavePdfFile(path);
    // Not fatal, because a gtest ASSERT cannot be used in a function that returns a value. The
    // path is returned even after a failed save.
    EXPECT_EQ(io.AbortFlag, 0);
    // Read after saving, since the save may change the parameters it was given, and copied because
    // params refers into io, which ends with this function.
    lastBitsPerSample_ = params.BitsPerSample;
    lastPdfCompression_ = params.PdfCompression;
    return path;
  }

  // Ghostscript at 72 dpi: one point is one pixel, and the page is the image.
  bool Render(const std::string& path, TImgBitmap& out, int width, int height) {
    std::string output;
    const std::string ppm = folder_ / "render.ppm";
    // Fixes the output at the expected pixel size, whatever page size the document asks for.
    const std::string size = " -g" + std::to_string(width) + "x" + std::to_string(height) + " -dFIXEDMEDIA";
    // Interpolation is switched off so that samples reach the output unblended. The 2>&1 brings
    // Ghostscript's error text into output for the failure message.
    if (!RunCommand("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -dInterpolateControl=0" + size +
                        " -sOutputFile=" + ppm + " " + path + " 2>&1",
                    output)) {
      ADD_FAILURE() << output;
      return false;
    }
    return image_test::ReadPpm(ppm, out);
  }

  TempFolder folder_;
  int lastBitsPerSample_ = 0;
  int lastPdfCompression_ = 0;
};

TEST_F(DocumentWriters, PostScriptPagesRenderAsTheirPixels) {
  TImgBitmap colour, bilevel;
  MakeColour(colour, 64, 40);
  // A width of 61 is not a multiple of 8: the last byte of a row holds 5 pixels and 3 bits of
  // padding, which must not show up in the page.
  MakeBilevel(bilevel, 61, 37);
  for (int compression : {0, 1, 2, 3}) {
    SCOPED_TRACE(compression);
    TImgBitmap rendered;
    ASSERT_TRUE(Render(Save(colour, ioPS, compression, ".ps"), rendered, 64, 40));
    // The size is checked first because the comparisons walk the source's dimensions.
    ASSERT_EQ(rendered.Width(), 64);
    ASSERT_EQ(rendered.Height(), 40);
    // Compression 3 is lossy for colour and gets a tolerance; the others must return each pixel
    // unchanged. The bilevel page below has to be exact under all four.
    if (compression == 3) EXPECT_LT(MeanDifference(colour, rendered), 6.0);
    else EXPECT_EQ(MaxDifference(colour, rendered), 0);

    TImgBitmap renderedBilevel;
    ASSERT_TRUE(Render(Save(bilevel, ioPS, compression, ".ps"), renderedBilevel, 61, 37));
    EXPECT_EQ(lastBitsPerSample_, 1);
    EXPECT_TRUE(SameBilevelAsGrey(bilevel, renderedBilevel));
  }
}

TEST_F(DocumentWriters, PostScriptLinesOfA640By480Page) {
  TImgBitmap colour;
  MakeColour(colour, 640, 480);
  TImgMemoryStream stream;
  TIOParamsVals params;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  PsWrite(stream, colour, params, progress);
  const std::string text = stream.Text();
  // The numbers follow from fitting 640 by 480 to the page width: 595 * 480 / 640 is 446.25, cut
  // to 446. The origin moves up to 842 and the negative height draws downwards. The page count is
  // padded to six places.
  for (const char* line : {"%!PS-Adobe-3.0\r\n", "%%Pages: 1     \r\n", "%%BoundingBox: 0 0 594 841\r\n",
                           "0 842 translate\r\n", "595 -446 scale\r\n", "640 480 8\r\n", "[ 640 0 0 480 0 0 ]\r\n",
                           "/rstr 640 string def\r\n", "true 3\r\n", "%%Trailer\r\nend\r\n%%EOF\r\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(abort, 0);
  // English names whatever the locale: "Sun Dec 13 11:20:01 2026".
  EXPECT_TRUE(PsCreationDate().size() >= 24u && PsCreationDate()[3] == ' ') << PsCreationDate();
  EXPECT_EQ(PadNumberRight(12, 6), "12    ");
  // A number wider than the field comes out whole, not cut to six digits.
  EXPECT_EQ(PadNumberRight(1234567, 6), "1234567");
}

TEST_F(DocumentWriters, PdfFilesPassQpdfAndHoldTheirImages) {
  TImgBitmap colour, bilevel;
  MakeColour(colour, 64, 40);
  MakeBilevel(bilevel, 61, 37);
  for (int compression : {0, 1, 2, 3, 4}) {
    for (TImgBitmap* source : {&colour, &bilevel}) {
      SCOPED_TRACE(std::to_string(compression) + (source == &bilevel ? " bilevel" : " colour"));
      const std::string path = Save(*source, ioPDF, compression, ".pdf");
      std::string output;
      EXPECT_TRUE(RunCommand("qpdf --check " + path + " 2>&1", output)) << output;
      EXPECT_TRUE(RunCommand("pdfinfo " + path + " 2>&1", output)) << output;
      EXPECT_NE(output.find("Pages:           1"), std::string::npos) << output;
      // Compression 4 has no bilevel form here: the save falls back to 3 and writes that into the
      // parameters.
      if (source == &bilevel && compression == 4) {
        EXPECT_EQ(lastPdfCompression_, 3);
      }
      TImgBitmap rendered;
      ASSERT_TRUE(Render(path, rendered, source->Width(), source->Height()));
      // The bilevel page must match exactly under each compression, while colour gets a real
      // tolerance only under 4.
      if (source == &bilevel)
        EXPECT_TRUE(SameBilevelAsGrey(bilevel, rendered));
      else
        EXPECT_LT(MeanDifference(colour, rendered), compression == 4 ? 6.0 : 0.001);
    }
  }
  // pdfimages takes the uncompressed colour image out byte for byte.
  const std::string path = Save(colour, ioPDF, 0, ".pdf");
  std::string output;
  // The second argument is a name prefix, to which pdfimages adds a number and an extension: the
  // first image becomes x-000.ppm.
  ASSERT_TRUE(RunCommand("pdfimages " + path + " " + (folder_ / "x") + " 2>&1", output)) << output;
  TImgBitmap extracted;
  ASSERT_TRUE(image_test::ReadPpm(folder_ / "x-000.ppm", extracted));
  EXPECT_EQ(MaxDifference(colour, extracted), 0);
}

TEST_F(DocumentWriters, PdfPagePlacementAndInfo) {
  TImgBitmap colour;
  MakeColour(colour, 640, 480);
  TImgMemoryStream stream;
  TIOParamsVals params;
  params.PdfCompression = 2;  // no colour form: stored as it is
  params.PdfInfo[pdfTitle] = "A (title)";
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  PdfWrite(stream, colour, params, progress);
  const std::string text = stream.Text();
  // The picture is 595 by 446 points. PDF measures from the bottom, so the offset 842 - 446 = 396
  // puts it at the top of the page.
  EXPECT_NE(text.find("q\n595 0 0 446 0 396 cm\n/lm1 Do\nQ"), std::string::npos);
  EXPECT_EQ(text.find("/Filter"), std::string::npos);
  // Parentheses delimit a PDF string, so those inside the title must be escaped.
  EXPECT_NE(text.find("/Title (A \\(title\\))"), std::string::npos);
  EXPECT_EQ(text.find("/Author"), std::string::npos);
  EXPECT_NE(text.find("/CreationDate (D:"), std::string::npos);
  // The length is that of the raw samples: 640 * 480 * 3 = 921600.
  EXPECT_NE(text.find("<< /Type /XObject\n/Subtype /Image\n/Length 921600\n/ColorSpace /DeviceRGB\n"
                      "/BitsPerComponent 8\n/Width 640\n/Height 480\n>>"),
            std::string::npos);
  EXPECT_EQ(abort, 0);
}

// A stream that takes only so many bytes, as a full disk does.
class TShortStream : public TImgMemoryStream {
 public:
  explicit TShortStream(int64_t room) : room_(room) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // The limit applies to the position in the stream. With room 10 and position 8, a write of 5
    // bytes takes 2. Past the limit the difference turns negative and is raised to 0.
    const int64_t n = std::max<int64_t>(0, std::min(count, room_ - Position()));
    // The return value is the only sign of a short write: nothing is thrown, so the writer has to
    // compare it with the count it asked for.
    return TImgMemoryStream::Write(buffer, n);
  }

 private:
  int64_t room_;
};

TEST_F(DocumentWriters, ShortWritesAreFailures) {
  TImgBitmap colour;
  MakeColour(colour, 64, 40);
  // The limits make the stream fill up at different depths; 10 bytes cannot even hold the 16 of
  // the first PostScript line.
  for (int room : {10, 500, 5000}) {
    for (bool pdf : {false, true}) {
      TShortStream stream(room);
      TIOParamsVals params;
      uint8_t abort = 0;
      TCodecProgress progress;
      progress.Abort = &abort;
      if (pdf) PdfWrite(stream, colour, params, progress);
      else PsWrite(stream, colour, params, progress);
      EXPECT_EQ(abort, 1) << room << (pdf ? " pdf" : " ps");
    }
  }
}

}  // namespace
}  // namespace img

// Thumbnail component: fitting arithmetic, filter choice, thumbnails of JPEG
// files made and checked by Pillow and ImageMagick, the content route for
// false extensions, decorations, and the save road's failure, interruption and
// concurrency behaviour with real child processes.
#include "catalogue/img_functions.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codecs/register_formats.h"
#include "imaging/io/image_io.h"
#include "imaging/processing/processing.h"
#include "platform/os/fault_injection.h"
#include "tests/support/image_test_support.h"
#include "tests/support/python_session.h"

namespace catalogue {
namespace {

using Bytes = std::vector<uint8_t>;
using image_test::ReadFile;
using image_test::WriteFile;

using TempDir = image_test::TempFolder;

// Standard output of a command without its trailing line ends; errors are dropped.
std::string Output(const std::string& command) {
  std::string output;
  image_test::RunCommand(command + " 2>/dev/null", output);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Pillow, run by Debian's interpreter: one session per test answers every
// question, a line each ("make", "inspect" or "compare" and their
// arguments, tab-separated).
const char* const kPillowOracle = R"(
import sys
from PIL import Image, ImageDraw, ImageOps
Resampling = getattr(Image, 'Resampling', Image)
Transpose = getattr(Image, 'Transpose', Image)

def make(path, w, h, progressive, metadata, grey):
    w, h = int(w), int(h)
    progressive, metadata = progressive == '1', metadata == '1'
    ramp = Image.linear_gradient('L')
    across = ramp.rotate(90).resize((w, h))
    down = ramp.resize((w, h))
    im = Image.merge('RGB', (across, down, ImageOps.invert(across)))
    ImageDraw.Draw(im).rectangle([w // 8, h // 8, w * 3 // 8, h * 3 // 8], fill=(20, 20, 20))
    if grey == 'grey':
        im = im.convert('L')
    options = dict(quality=90, progressive=progressive)
    if metadata:
        exif = Image.Exif()
        exif[0x010F] = 'LumoraCam'
        options['exif'] = exif.tobytes()
        options['icc_profile'] = bytes(300)
    im.save(path, 'JPEG', **options)
    return ''

def inspect(path):
    im = Image.open(path)
    progressive = 1 if (im.info.get('progressive') or im.info.get('progression')) else 0
    apps = ','.join(marker + ':' + data[:4].decode('latin-1') for marker, data in im.applist)
    return '%s %d %d %d %s' % (im.format, im.size[0], im.size[1], progressive, apps)

# Mean absolute difference per channel against Pillow's own Lanczos
# reduction of the source, and against that reduction mirrored (a wrong
# orientation or channel order would show up as the smaller one).
def compare(source, path):
    thumb = Image.open(path).convert('RGB')
    ref = Image.open(source).convert('RGB').resize(thumb.size, Resampling.LANCZOS)
    def diff(a, b):
        total = sum(abs(x - y) for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q))
        return total / (a.size[0] * a.size[1] * 3)
    return '%.2f %.2f' % (diff(thumb, ref), diff(thumb, ref.transpose(Transpose.FLIP_LEFT_RIGHT)))

for line in sys.stdin:
    words = line.rstrip('\n').split('\t')
    try:
        answer = {'make': make, 'inspect': inspect, 'compare': compare}[words[0]](*words[1:])
    except Exception:
        answer = ''
    print(answer, flush=True)
)";

class Scripts {
 public:
  void MakeJpeg(const std::string& path, int w, int h, bool progressive = false,
                bool metadata = false, bool grey = false) {
    pillow_.Ask("make\t" + path + "\t" + std::to_string(w) + "\t" + std::to_string(h) + (progressive ? "\t1" : "\t0") +
                (metadata ? "\t1" : "\t0") + (grey ? "\tgrey" : "\t"));
    ASSERT_TRUE(Exists(path)) << "Pillow could not make " << path;
  }
  // "JPEG width height progressive APP0:JFIF,..."
  std::string Inspect(const std::string& path) { return pillow_.Ask("inspect\t" + path); }
  void Compare(const std::string& source, const std::string& thumb, double& same, double& mirrored) {
    std::istringstream(pillow_.Ask("compare\t" + source + "\t" + thumb)) >> same >> mirrored;
  }

 private:
  lumora_test::PythonSession pillow_{kPillowOracle};
};

struct Logged {
  std::vector<std::string> texts;
  void Attach(TImgFunctions& functions) {
    functions.OnErrorLog = [this](TImgFunctions*, const std::string& text) { texts.push_back(text); };
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& t : texts) all += (all.empty() ? "" : " | ") + t;
    return all;
  }
};

class ImgFunctionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] { img::RegisterBuiltInFormats(); });
  }

  // The thumbnail call both programs make.
  bool Thumb(TImgFunctions& functions, const std::string& source, const std::string& destination,
             int width = 120, int height = 90) {
    return functions.CreateThumbnail(source, destination, width, height, 75, 2, true, false, true);
  }

  TempDir dir_;
  Scripts scripts_;
};

// ---- fitting ---------------------------------------------------------------------------

TEST(FitSizeTest, FitsIntoTheBoxKeepingAspectWithTiesToEven) {
  struct Case {
    int sw, sh, bw, bh, w, h;
  };
  const Case cases[] = {
      {640, 480, 120, 90, 120, 90},
      {1000, 500, 120, 90, 120, 60},
      {50, 40, 120, 90, 112, 90},   // height decides, 112.5 rounds to the even 112
      {47, 36, 120, 90, 118, 90},   // 117.5 rounds to the even 118
      {240, 180, 120, 90, 120, 90}, // equal ratios: the height decides, same result
      {3, 200, 120, 90, 1, 90},     // Round(1.35) = 1
      {640, 480, 90, 120, 90, 68},  // 67.5 -> 68
      {125, 94, 120, 90, 120, 90},
      {0, 480, 120, 90, 0, 0},
      {640, 480, 0, 90, 0, 0},
  };
  for (const Case& c : cases) {
    const TSize size = TImgFunctions::FitSize(c.sw, c.sh, c.bw, c.bh);
    EXPECT_EQ(size.cx, c.w) << c.sw << "x" << c.sh << " in " << c.bw << "x" << c.bh;
    EXPECT_EQ(size.cy, c.h) << c.sw << "x" << c.sh << " in " << c.bw << "x" << c.bh;
  }
}

TEST(FitSizeTest, FitRectHonoursEnlargeCentringAndExtraPercent) {
  // Not enlarged: a small image keeps its size.
  TRect r = TImgFunctions::FitRect(50, 40, 120, 90, 0, 0, false, true, false, false, 0);
  EXPECT_EQ(r.Right, 50);
  EXPECT_EQ(r.Bottom, 40);
  // Centred at an offset.
  r = TImgFunctions::FitRect(50, 40, 120, 90, 10, 20, false, true, true, true, 0);
  EXPECT_EQ(r.Left, 45);
  EXPECT_EQ(r.Top, 45);
  EXPECT_EQ(r.Right, 95);
  EXPECT_EQ(r.Bottom, 85);
  // 10 % more, the other side still inside its box.
  r = TImgFunctions::FitRect(100, 50, 120, 90, 0, 0, true, true, false, false, 10);
  EXPECT_EQ(r.Right, 132);
  EXPECT_EQ(r.Bottom, 66);
  // 10 % more would push the height over the box: the height is fitted instead.
  r = TImgFunctions::FitRect(100, 70, 120, 90, 0, 0, true, true, false, false, 10);
  EXPECT_EQ(r.Right, 129);
  EXPECT_EQ(r.Bottom, 90);
}

TEST(FitSizeTest, NameTestsAndShadowMargin) {
  EXPECT_EQ(TImgFunctions::ShadowMargin(3, 2), 19);
  EXPECT_EQ(TImgFunctions::ShadowMargin(5, -5), 35);
  for (const char* name : {"a.jpg", "A.JPG", "b.jpeg", "c.JpE", "C:\\Pics\\d.jpg"})
    EXPECT_TRUE(TImgFunctions::IsJPEGFile(name, false)) << name;
  for (const char* name : {"a.jif", "a.jpg.png", "jpg", "a.qjpg"})
    EXPECT_FALSE(TImgFunctions::IsJPEGFile(name, false)) << name;
  EXPECT_TRUE(TImgFunctions::IsJPEGFile("a.qjpg", true));
  TImgFunctions functions;
  EXPECT_TRUE(functions.IsOLEType("movie.Avi"));
  EXPECT_FALSE(functions.IsOLEType("movie.mpg"));
}

// ---- resampling ------------------------------------------------------------------------

img::TBitmap NoiseBitmap(int width, int height) {
  img::TBitmap bitmap;
  bitmap.SetPixelFormat(img::pf24bit);
  bitmap.SetSize(width, height);
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int i = 0; i < width * 3; ++i) {
      state = state * 1103515245u + 12345u;
      row[i] = uint8_t(state >> 16);
    }
  }
  return bitmap;
}

Bytes PixelsOf(const img::TBitmap& bitmap) {
  Bytes pixels;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    pixels.insert(pixels.end(), row, row + bitmap.Width() * 3);
  }
  return pixels;
}

TEST(ResampleTest, FilterFollowsQualityAndTinySides) {
  struct Case {
    int w, h, quality;
    img::TResampleFilter filter;
  };
  const Case cases[] = {
      {30, 20, 0, img::rfNone},      {30, 20, 1, img::rfFastLinear}, {30, 20, 2, img::rfLanczos3},
      {30, 20, 9, img::rfLanczos3},  {4, 20, 2, img::rfNone},        {30, 3, 1, img::rfNone},
      {-1, 20, 2, img::rfLanczos3},  {5, 5, 2, img::rfLanczos3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TImgFunctions::FilterFor(c.w, c.h, c.quality), c.filter)
        << c.w << "x" << c.h << " q" << c.quality;
  }

  // The component's resize gives exactly what the processing object gives
  // with that filter, and the filters really differ on this image.
  TImgFunctions functions;
  std::vector<Bytes> results;
  for (const Case& c : cases) {
    if (c.w < 0) continue;
    img::TBitmap resized = NoiseBitmap(40, 30);
    ASSERT_TRUE(functions.ResizeBitmap(resized, c.w, c.h, c.quality, false, false, false));
    ASSERT_EQ(resized.Width(), c.w);
    ASSERT_EQ(resized.Height(), c.h);

    img::TBitmap expected = NoiseBitmap(40, 30);
    img::TImageProc proc;
    proc.AutoUndo = false;
    proc.SetAttachedBitmap(&expected);
    proc.Resample(c.w, c.h, c.filter);
    proc.SetAttachedBitmap(nullptr);
    EXPECT_EQ(PixelsOf(resized), PixelsOf(expected)) << c.w << "x" << c.h << " q" << c.quality;
    if (c.w == 30 && c.h == 20 && c.quality <= 2) results.push_back(PixelsOf(resized));
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[0], results[1]);
  EXPECT_NE(results[1], results[2]);
  EXPECT_NE(results[0], results[2]);
}

// ---- thumbnails of JPEG files ----------------------------------------------------------

TEST_F(ImgFunctionsTest, JpegThumbnailIsProgressiveQuality75WithoutMetadata) {
  const std::string source = dir_ / "photo.jpg";
  const std::string thumb = dir_ / "photo_thb.jpg";
  scripts_.MakeJpeg(source, 640, 480, false, true);
  ASSERT_NE(scripts_.Inspect(source).find("APP1:Exif"), std::string::npos);
  ASSERT_NE(scripts_.Inspect(source).find("APP2:ICC_"), std::string::npos);

  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  ASSERT_TRUE(Thumb(functions, source, thumb)) << log.Joined();
  EXPECT_TRUE(log.texts.empty()) << log.Joined();
  // Read at DCT scale 4 (160 x 120), the smallest that still covers the box.
  EXPECT_EQ(functions.ImageIO().IOParams().JpegScaleUsed, 4);

  EXPECT_EQ(scripts_.Inspect(thumb), "JPEG 120 90 1 APP0:JFIF");
  // Readable as any new file is (the web server reads it), not private as
  // the temporary it was written to.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat(thumb.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(Output("identify -format '%Q %[interlace]' '" + thumb + "'"), "75 JPEG");
  double same = 0, mirrored = 0;
  scripts_.Compare(source, thumb, same, mirrored);
  EXPECT_LT(same, 6.0);
  EXPECT_GT(mirrored, 4 * same);
  // Nothing but the source and its thumbnail in the folder.
  for (const std::string& name : dir_.Entries())
    EXPECT_TRUE(name == "photo.jpg" || name == "photo_thb.jpg" || name.find(".py") != std::string::npos)
        << name;
}

TEST_F(ImgFunctionsTest, DecodesAtTheSmallestDctScaleCoveringTheBox) {
  struct Case {
    int w, h, scale, thumbW, thumbH;
  };
  const Case cases[] = {
      {640, 480, 4, 120, 90},  {1000, 750, 8, 120, 90}, {200, 150, 1, 120, 90},
      {480, 360, 4, 120, 90},  {479, 360, 2, 120, 90},  {1000, 500, 4, 120, 60},
  };
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string source = dir_ / (name + ".jpg");
    const std::string thumb = dir_ / (name + "_thb.jpg");
    scripts_.MakeJpeg(source, c.w, c.h);
    ASSERT_TRUE(Thumb(functions, source, thumb)) << name << ": " << log.Joined();
    EXPECT_EQ(functions.ImageIO().IOParams().JpegScaleUsed, c.scale) << name;
    EXPECT_EQ(scripts_.Inspect(thumb),
              "JPEG " + std::to_string(c.thumbW) + " " + std::to_string(c.thumbH) + " 1 APP0:JFIF")
        << name;
  }
}

TEST_F(ImgFunctionsTest, SmallAndThinImagesAreEnlargedIntoTheBox) {
  struct Case {
    int w, h, thumbW, thumbH;
    bool enlarge;
  };
  const Case cases[] = {
      {50, 40, 112, 90, true},  // enlarged 2.25 times
      {50, 40, 50, 40, false},  // kept as it is
      {3, 200, 1, 90, true},    // fitted to a side of 1, resampled without a filter
      {1, 50, 2, 90, true},     // one pixel wide is still an image
  };
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.enlarge ? "e" : "");
    const std::string source = dir_ / (name + ".jpg");
    const std::string thumb = dir_ / (name + "_thb.jpg");
    scripts_.MakeJpeg(source, c.w, c.h);
    ASSERT_TRUE(functions.CreateThumbnail(source, thumb, 120, 90, 75, 2, c.enlarge, false, true))
        << name << ": " << log.Joined();
    EXPECT_EQ(scripts_.Inspect(thumb),
              "JPEG " + std::to_string(c.thumbW) + " " + std::to_string(c.thumbH) + " 1 APP0:JFIF")
        << name;
  }
}

TEST_F(ImgFunctionsTest, ForcedProgressiveFlagFollowsTheSource) {
  TImgFunctions functions;
  functions.ForceJPEGProgressive = true;
  for (const bool progressive : {true, false}) {
    const std::string source = dir_ / (progressive ? "p.jpg" : "b.jpg");
    const std::string thumb = dir_ / (progressive ? "p_thb.jpg" : "b_thb.jpg");
    scripts_.MakeJpeg(source, 320, 240, progressive);
    ASSERT_TRUE(Thumb(functions, source, thumb));
    EXPECT_EQ(scripts_.Inspect(thumb), std::string("JPEG 120 90 ") + (progressive ? "1" : "0") + " APP0:JFIF");
  }
}

TEST_F(ImgFunctionsTest, WindowsPathsAreMappedOnlyAtTheFileSystem) {
  const std::string source = dir_ / "Photo.jpg";
  scripts_.MakeJpeg(source, 320, 240);
  // Backslashes and a name in another case, as the catalogue stores them.
  std::string windowsSource = dir_.Path() + "\\PHOTO.JPG";
  std::string windowsThumb = dir_.Path() + "\\PHOTO_thb.jpg";
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  ASSERT_TRUE(Thumb(functions, windowsSource, windowsThumb)) << log.Joined();
  EXPECT_TRUE(Exists(dir_ / "PHOTO_thb.jpg"));
}

// ---- broken sources and the content route -----------------------------------------------

TEST_F(ImgFunctionsTest, BrokenSourcesGiveFalseAndLogWithoutLeavingFiles) {
  const std::string good = dir_ / "good.jpg";
  scripts_.MakeJpeg(good, 320, 240);
  const Bytes data = ReadFile(good);
  WriteFile(dir_ / "text.jpg", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  WriteFile(dir_ / "cut.jpg", Bytes(data.begin(), data.begin() + long(data.size() / 2)));
  WriteFile(dir_ / "empty.jpg", Bytes());
  WriteFile(dir_ / "noise.xyz", Bytes(500, '\x17'));
  WriteFile(dir_ / "noise.gif", Bytes(500, '\x17'));

  struct Case {
    const char* source;
    const char* firstText;
  };
  const Case cases[] = {
      {"text.jpg", "JPEG Load Error"},   {"cut.jpg", "JPEG Load Error"},
      {"empty.jpg", "JPEG Load Error"},  {"missing.jpg", "JPEG Load Error"},
      {"noise.xyz", "Load Error"},       {"noise.gif", "Load Error"},
      {"movie.avi", "OLE Load Error"},
  };
  TImgFunctions functions;
  // A good thumbnail first: its picture must not turn up for a broken file.
  ASSERT_TRUE(Thumb(functions, good, dir_ / "good_thb.jpg"));
  for (const Case& c : cases) {
    Logged log;
    log.Attach(functions);
    const std::string thumb = dir_ / (std::string(c.source) + "_thb.jpg");
    EXPECT_FALSE(Thumb(functions, dir_ / c.source, thumb)) << c.source;
    ASSERT_EQ(log.texts.size(), 2u) << c.source << ": " << log.Joined();
    EXPECT_EQ(log.texts[0], c.firstText) << c.source;
    EXPECT_EQ(log.texts[1], "Thumb creation error") << c.source;
    EXPECT_FALSE(Exists(thumb)) << c.source;
  }
}

TEST_F(ImgFunctionsTest, FalseExtensionFilesAreLoadedByContent) {
  const std::string source = dir_ / "picture.dat";
  scripts_.MakeJpeg(dir_ / "picture.jpg", 320, 240);
  ASSERT_EQ(std::rename((dir_ / "picture.jpg").c_str(), source.c_str()), 0);

  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  EXPECT_FALSE(Thumb(functions, source, dir_ / "picture_thb.jpg"));
  EXPECT_EQ(log.Joined(), "Load Error | Thumb creation error");

  functions.FalseExtensionformats = "*.DAT;";
  log.texts.clear();
  ASSERT_TRUE(Thumb(functions, source, dir_ / "picture_thb.jpg")) << log.Joined();
  EXPECT_EQ(scripts_.Inspect(dir_ / "picture_thb.jpg"), "JPEG 120 90 1 APP0:JFIF");
}

// ---- decorations ------------------------------------------------------------------------

img::TRGB PixelAt(img::TBitmap& bitmap, int x, int y) {
  const uint8_t* row = bitmap.ScanLine(y);
  return img::TRGB{row[3 * x], row[3 * x + 1], row[3 * x + 2]};
}

TEST_F(ImgFunctionsTest, FrameAndHardShadowAreDrawnIntoTheBox) {
  const std::string source = dir_ / "photo.jpg";
  scripts_.MakeJpeg(source, 640, 480);
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);

  const TColor red = 0x0000FF, blue = 0xFF0000;
  img::TBitmap bitmap;
  ASSERT_TRUE(functions.LoadAndFit(bitmap, source, 120, 90, 2, true, true, red, true, blue, 5,
                                   clWhite, false))
      << log.Joined();
  // 160 x 120 fitted into 115 x 85, then grown by the shadow.
  ASSERT_EQ(bitmap.Width(), 113 + 5);
  ASSERT_EQ(bitmap.Height(), 85 + 5);
  const img::TRGB redPixel{0, 0, 255}, bluePixel{255, 0, 0}, white{255, 255, 255};
  EXPECT_EQ(PixelAt(bitmap, 0, 0), redPixel);
  EXPECT_EQ(PixelAt(bitmap, 112, 84), redPixel);
  EXPECT_EQ(PixelAt(bitmap, 60, 0), redPixel);
  EXPECT_EQ(PixelAt(bitmap, 117, 50), bluePixel);
  EXPECT_EQ(PixelAt(bitmap, 50, 89), bluePixel);
  EXPECT_EQ(PixelAt(bitmap, 117, 2), white);
  EXPECT_EQ(PixelAt(bitmap, 2, 88), white);
}

TEST_F(ImgFunctionsTest, GreyImagesAreThumbnailedAndFramedInColour) {
  const std::string source = dir_ / "grey.jpg";
  const std::string thumb = dir_ / "grey_thb.jpg";
  scripts_.MakeJpeg(source, 320, 240, false, false, true);
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  ASSERT_TRUE(Thumb(functions, source, thumb)) << log.Joined();
  EXPECT_EQ(scripts_.Inspect(thumb), "JPEG 120 90 1 APP0:JFIF");
  double same = 0, mirrored = 0;
  scripts_.Compare(source, thumb, same, mirrored);
  EXPECT_LT(same, 6.0);

  img::TBitmap bitmap;
  ASSERT_TRUE(functions.LoadAndFit(bitmap, source, 120, 90, 2, true, true, 0x0000FF, false, clNone,
                                   0, clWhite, false))
      << log.Joined();
  ASSERT_EQ(bitmap.PixelFormat(), img::pf24bit);
  ASSERT_EQ(bitmap.Width(), 120);
  EXPECT_EQ(PixelAt(bitmap, 119, 89), (img::TRGB{0, 0, 255}));
  const img::TRGB inside = PixelAt(bitmap, 60, 45);
  EXPECT_TRUE(inside.r == inside.g && inside.g == inside.b);
}

TEST_F(ImgFunctionsTest, SoftShadowStaysInsideTheBoxOnTheBackground) {
  const std::string source = dir_ / "photo.jpg";
  const std::string thumb = dir_ / "photo_thb.jpg";
  scripts_.MakeJpeg(source, 640, 480);
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);

  const TColor green = 0x00FF00;
  img::TBitmap bitmap;
  ASSERT_TRUE(functions.LoadAndFit(bitmap, source, 120, 90, 2, true, false, clNone, true, clNone,
                                   4, green, false))
      << log.Joined();
  EXPECT_GT(bitmap.Width(), 83);
  EXPECT_GT(bitmap.Height(), 62);
  EXPECT_LE(bitmap.Width(), 120);
  EXPECT_LE(bitmap.Height(), 90);
  EXPECT_EQ(bitmap.PixelFormat(), img::pf24bit);
  // The corner away from the shadow shows the background; the shadow side is
  // darker than it.
  const img::TRGB corner = PixelAt(bitmap, 0, 0);
  EXPECT_EQ(corner, (img::TRGB{0, 255, 0}));
  int darkest = 255;
  for (int y = bitmap.Height() * 3 / 4; y < bitmap.Height(); ++y)
    for (int x = bitmap.Width() * 3 / 4; x < bitmap.Width(); ++x)
      darkest = std::min(darkest, int(PixelAt(bitmap, x, y).g));
  EXPECT_LT(darkest, 128);

  ASSERT_TRUE(functions.CreateThumbnailEx(source, thumb, 120, 90, 75, 2, true, false, clNone, true,
                                          clNone, 4, green, false, true))
      << log.Joined();
  EXPECT_EQ(scripts_.Inspect(thumb),
            "JPEG " + std::to_string(bitmap.Width()) + " " + std::to_string(bitmap.Height()) +
                " 1 APP0:JFIF");
}

TEST_F(ImgFunctionsTest, BoxWithoutAreaIsRefused) {
  const std::string source = dir_ / "photo.jpg";
  scripts_.MakeJpeg(source, 320, 240);
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  EXPECT_FALSE(Thumb(functions, source, dir_ / "photo_thb.jpg", 0, 90));
  EXPECT_FALSE(Exists(dir_ / "photo_thb.jpg"));
  // A shadow wider than the box.
  EXPECT_FALSE(functions.CreateThumbnailEx(source, dir_ / "photo_thb.jpg", 20, 20, 75, 2, true,
                                           false, clNone, true, clNone, 10, clWhite, false, true));
  EXPECT_FALSE(Exists(dir_ / "photo_thb.jpg"));
  EXPECT_NE(log.Joined().find("Thumb creation error"), std::string::npos);
}

// A JPEG whose scans djpeg reports as cut or corrupt delivers rows of filler:
// that picture is not the file's, so no thumbnail is made of it.
TEST_F(ImgFunctionsTest, JpegsWithLostDataGiveNoThumbnail) {
  const std::string base = dir_ / "base.jpg";
  scripts_.MakeJpeg(base, 320, 240);
  ASSERT_EQ(Output("convert '" + base + "' '" + (dir_ / "base.ppm") + "' && echo ok"), "ok");
  const std::string arithmetic = dir_ / "arith.jpg", progressive = dir_ / "arith_p.jpg";
  ASSERT_EQ(Output("cjpeg -arithmetic -outfile '" + arithmetic + "' '" + (dir_ / "base.ppm") + "' && echo ok"),
            "ok");
  ASSERT_EQ(Output("cjpeg -arithmetic -progressive -outfile '" + progressive + "' '" + (dir_ / "base.ppm") +
                   "' && echo ok"),
            "ok");
  const Bytes huffman = ReadFile(base), arith = ReadFile(arithmetic), arithProgressive = ReadFile(progressive);
  Bytes scrambled = huffman;
  for (size_t i = 0; i < 16; ++i) scrambled[scrambled.size() / 2 + i] ^= uint8_t(0x5A + 13 * i);
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"arith_cut.jpg", Bytes(arith.begin(), arith.begin() + long(arith.size() * 3 / 4))},
      {"arith_progressive_cut.jpg",
       Bytes(arithProgressive.begin(), arithProgressive.begin() + long(arithProgressive.size() * 9 / 10))},
      {"huffman_cut.jpg", Bytes(huffman.begin(), huffman.begin() + long(huffman.size() * 3 / 4))},
      {"scrambled.jpg", scrambled},
  };
  TImgFunctions functions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = dir_ / c.name;
    WriteFile(source, c.file);
    std::string djpeg;
    image_test::RunCommand("djpeg -outfile /dev/null '" + source + "' 2>&1", djpeg);
    ASSERT_TRUE(djpeg.find("Corrupt JPEG data") != std::string::npos ||
                djpeg.find("Premature end of JPEG file") != std::string::npos)
        << djpeg;
    Logged log;
    log.Attach(functions);
    const std::string thumb = source + "_thb.jpg";
    EXPECT_FALSE(Thumb(functions, source, thumb));
    ASSERT_EQ(log.texts.size(), 2u) << log.Joined();
    EXPECT_EQ(log.texts[0], "JPEG Load Error");
    EXPECT_EQ(log.texts[1], "Thumb creation error");
    EXPECT_FALSE(Exists(thumb));
  }
}

// Whatever the source's colour space, the thumbnail is a three-component
// YCbCr JPEG (JFIF, no Adobe marker) that shows the source's colours.
TEST_F(ImgFunctionsTest, ThumbnailsAreYCbCrWhateverTheSourceColourSpace) {
  const std::string base = dir_ / "base.jpg";
  scripts_.MakeJpeg(base, 320, 240);
  ASSERT_EQ(Output("convert '" + base + "' '" + (dir_ / "base.ppm") + "' && echo ok"), "ok");
  struct Case {
    const char* name;
    std::string make;
    const char* sourceMode;  // as Pillow opens the source
  };
  const Case cases[] = {
      {"cmyk.jpg", "convert '" + base + "' -colorspace CMYK -quality 95 '" + (dir_ / "cmyk.jpg") + "'", "CMYK"},
      {"rgb.jpg", "cjpeg -rgb -quality 95 -outfile '" + (dir_ / "rgb.jpg") + "' '" + (dir_ / "base.ppm") + "'", "RGB"},
      {"grey.jpg", "cjpeg -grayscale -outfile '" + (dir_ / "grey.jpg") + "' '" + (dir_ / "base.ppm") + "'", "L"},
  };
  // Pillow's mode of each file named, and the application markers of the last.
  const std::string modes = dir_ / "modes.py";
  std::ofstream(modes) << "import sys\nfrom PIL import Image\nims = [Image.open(f) for f in sys.argv[1:]]\n"
                          "print(' '.join(im.mode for im in ims), ','.join(m for m, d in ims[-1].applist))\n";
  TImgFunctions functions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Output(c.make + " && echo ok"), "ok");
    const std::string source = dir_ / c.name;
    Logged log;
    log.Attach(functions);
    const std::string thumb = source + "_thb.jpg";
    ASSERT_TRUE(Thumb(functions, source, thumb)) << log.Joined();
    // The library marks RGB and CMYK files with an Adobe APP14 marker.
    EXPECT_EQ(Output("/usr/bin/python3 '" + modes + "' '" + source + "' '" + thumb + "'"),
              std::string(c.sourceMode) + " RGB APP0");
    if (std::string(c.sourceMode) == "CMYK") {
      double same = 0, mirrored = 0;
      scripts_.Compare(base, thumb, same, mirrored);
      EXPECT_LT(same, 8.0);
    }
  }
}

// ---- the save road ----------------------------------------------------------------------

TEST_F(ImgFunctionsTest, FailedSavesLeaveNoFileAndKeepTheOldThumbnail) {
  const std::string source = dir_ / "photo.jpg";
  scripts_.MakeJpeg(source, 320, 240);
  const Bytes old{'o', 'l', 'd'};
  WriteFile(dir_ / "kept_thb.jpg", old);
  const std::vector<std::string> before = dir_.Entries();

  struct Case {
    const char* destination;
    bool diskFull;
    const char* expected;  // the save step's own text
  };
  const Case cases[] = {
      {"kept_thb.jpg", true, "saving to "},
      {"new_thb.jpg", true, "saving to "},
      {"thumb.xyz", false, "Error saving to "},
      {"missing/thumb_thb.jpg", false, "Cannot create file"},
  };
  for (const Case& c : cases) {
    TImgFunctions functions;
    Logged log;
    log.Attach(functions);
    bool made = true;
    {
      std::unique_ptr<plat::ScopedFault> fault;
      if (c.diskFull) fault = std::make_unique<plat::ScopedFault>(plat::FaultKind::NoSpace);
      made = Thumb(functions, source, dir_ / c.destination);
    }
    EXPECT_FALSE(made) << c.destination;
    ASSERT_EQ(log.texts.size(), 2u) << c.destination << ": " << log.Joined();
    EXPECT_NE(log.texts[0].find(c.expected), std::string::npos) << log.texts[0];
    EXPECT_NE(log.texts[0].find(dir_ / c.destination), std::string::npos) << log.texts[0];
    EXPECT_EQ(log.texts[1], "Save Error");
    EXPECT_EQ(dir_.Entries(), before) << c.destination;
    EXPECT_EQ(ReadFile(dir_ / "kept_thb.jpg"), old);
  }
  // The disk-full text names the JPEG library's warning code.
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  {
    plat::ScopedFault fault(plat::FaultKind::NoSpace);
    Thumb(functions, source, dir_ / "new_thb.jpg");
  }
  ASSERT_FALSE(log.texts.empty());
  EXPECT_EQ(log.texts[0].rfind("Error #", 0), 0u) << log.texts[0];
}

TEST_F(ImgFunctionsTest, FalseExtensionDestinationsAreWrittenAsTheirContent) {
  const std::string source = dir_ / "photo.jpg";
  scripts_.MakeJpeg(source, 320, 240);
  scripts_.MakeJpeg(dir_ / "old.jpg", 64, 48);
  ASSERT_EQ(std::rename((dir_ / "old.jpg").c_str(), (dir_ / "old.dat").c_str()), 0);
  TImgFunctions functions;
  functions.FalseExtensionformats = "*.DAT;";
  Logged log;
  log.Attach(functions);
  ASSERT_TRUE(Thumb(functions, source, dir_ / "old.dat")) << log.Joined();
  EXPECT_EQ(scripts_.Inspect(dir_ / "old.dat"), "JPEG 120 90 1 APP0:JFIF");

  // A new file has no content to go by.
  EXPECT_FALSE(Thumb(functions, source, dir_ / "none.dat"));
  EXPECT_EQ(log.Joined(), "Unknown File type error | Save Unknown Extension Error | Save Error");
  EXPECT_FALSE(Exists(dir_ / "none.dat"));
}

TEST_F(ImgFunctionsTest, InterruptedSaveLeavesNoThumbnail) {
  const std::string source = dir_ / "photo.jpg";
  const std::string thumb = dir_ / "photo_thb.jpg";
  scripts_.MakeJpeg(source, 640, 480);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed in the middle of writing: once the save has started, the first
    // progress report ends the process.
    TImgFunctions functions;
    functions.OnProgress = [this](void*, int) {
      for (const std::string& name : dir_.Entries())
        if (name[0] == '.') raise(SIGKILL);
    };
    functions.CreateThumbnail(source, thumb, 120, 90, 75, 2, true, true, true);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not interrupted";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(Exists(thumb));
}

TEST_F(ImgFunctionsTest, ProcessesMakingTheSameThumbnailNeverInterleave) {
  const std::string source = dir_ / "photo.jpg";
  const std::string thumb = dir_ / "photo_thb.jpg";
  scripts_.MakeJpeg(source, 640, 480);
  constexpr int kChildren = 3;
  constexpr int kRounds = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TImgFunctions functions;
      int failures = 0;
      for (int round = 0; round < kRounds; ++round)
        if (!Thumb(functions, source, thumb)) ++failures;
      _exit(failures);
    }
    children.push_back(child);
  }
  // Whatever a reader finds under the name while they work is a whole thumbnail.
  int running = kChildren, bad = 0;
  std::vector<int> statuses;
  while (running > 0) {
    if (Exists(thumb)) {
      img::TImageIO io;
      io.LoadJpegFile(thumb);
      if (io.AbortFlag != 0 || io.Image()->Width() != 120 || io.Image()->Height() != 90) ++bad;
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      --running;
      statuses.push_back(status);
    } else {
      usleep(2000);
    }
  }
  EXPECT_EQ(bad, 0);
  for (int status : statuses) {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(scripts_.Inspect(thumb), "JPEG 120 90 1 APP0:JFIF");
  for (const std::string& name : dir_.Entries())
    EXPECT_TRUE(name == "photo.jpg" || name == "photo_thb.jpg" || name.find(".py") != std::string::npos)
        << name;
}

TEST_F(ImgFunctionsTest, ProgressIsRelayedOnlyWhenAsked) {
  const std::string source = dir_ / "photo.jpg";
  scripts_.MakeJpeg(source, 320, 240);
  TImgFunctions functions;
  int reports = 0, ends = 0;
  void* sender = nullptr;
  functions.OnProgress = [&](void* s, int) {
    ++reports;
    sender = s;
  };
  functions.OnProgressEnd = [&](void*) { ++ends; };
  ASSERT_TRUE(Thumb(functions, source, dir_ / "quiet_thb.jpg"));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(ends, 0);
  ASSERT_TRUE(functions.CreateThumbnail(source, dir_ / "loud_thb.jpg", 120, 90, 75, 2, true, true, true));
  EXPECT_GT(reports, 0);
  EXPECT_GT(ends, 0);
  EXPECT_EQ(sender, &functions.ImageIO());
}


// Pillow's view of a thumbnail of an EXIF-oriented photo: its size, whether it
// still carries an orientation tag, the mean difference to the source turned
// upright by ImageOps.exif_transpose and reduced to the thumbnail's size, and
// the smallest difference to any other of the eight turns and mirrorings.
const char* const kCompareUpright = R"(
import sys
from PIL import Image, ImageOps
Resampling = getattr(Image, 'Resampling', Image)
Transpose = getattr(Image, 'Transpose', Image)
def diff(a, b):
    total = sum(abs(x - y) for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q))
    return total / (a.size[0] * a.size[1] * 3)
turns = [None, Transpose.FLIP_LEFT_RIGHT, Transpose.ROTATE_180, Transpose.FLIP_TOP_BOTTOM,
         Transpose.TRANSPOSE, Transpose.ROTATE_270, Transpose.TRANSVERSE, Transpose.ROTATE_90]
args = sys.argv[1:]
for source, path in zip(args[0::2], args[1::2]):
    thumb = Image.open(path)
    tag = thumb.getexif().get(0x0112)
    thumb = thumb.convert('RGB')
    upright = ImageOps.exif_transpose(Image.open(source)).convert('RGB')
    scores = []
    for t in turns:
        im = upright if t is None else upright.transpose(t)
        scores.append(diff(thumb, im.resize(thumb.size, Resampling.LANCZOS)))
    print(thumb.size[0], thumb.size[1], tag if tag else 'none', '%.2f %.2f' % (scores[0], min(scores[1:])))
)";

// Photos with every EXIF orientation (set by exiftool) give upright
// thumbnails of the right size that carry no turn, whichever way the metadata
// is asked to go; one object makes them all, so no orientation leaks from one
// photo to the next.
TEST_F(ImgFunctionsTest, ThumbnailsOfOrientedPhotosAreUpright) {
  const std::string compare = dir_ / "upright.py";
  std::ofstream(compare) << kCompareUpright;
  const std::string base = dir_ / "base.jpg";
  scripts_.MakeJpeg(base, 400, 300);
  // One exiftool run tags all eight copies: a block of arguments each, ended
  // by -execute.
  std::string setTags = "true";
  std::ofstream tagArguments(dir_ / "tags.args");
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::string source = dir_ / ("o" + std::to_string(orientation) + ".jpg");
    setTags += " && cp '" + base + "' '" + source + "'";
    tagArguments << (orientation > 1 ? "-execute\n" : "") << "-q\n-overwrite_original\n-n\n-Orientation="
                 << orientation << "\n" << source << "\n";
  }
  tagArguments.close();
  ASSERT_EQ(Output(setTags + " && exiftool -@ '" + (dir_ / "tags.args") + "' && rm '" + (dir_ / "tags.args") +
                   "' && exiftool -q -s3 -n -Orientation '" + (dir_ / "o6.jpg") + "' '" + (dir_ / "o1.jpg") + "'"),
            "6\n1");
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  std::vector<std::string> names;
  std::string pairs;
  for (int orientation = 1; orientation <= 8; ++orientation) {
    for (bool clearMetadata : {true, false}) {
      const std::string source = dir_ / ("o" + std::to_string(orientation) + ".jpg");
      const std::string name = "o" + std::to_string(orientation) + (clearMetadata ? "c" : "k");
      const std::string thumb = dir_ / (name + "_thb.jpg");
      ASSERT_TRUE(functions.CreateThumbnail(source, thumb, 120, 90, 75, 2, true, false, clearMetadata))
          << name << ": " << log.Joined();
      names.push_back(name);
      pairs += " '" + source + "' '" + thumb + "'";
    }
  }
  std::istringstream verdicts(Output("/usr/bin/python3 " + compare + pairs));
  for (const std::string& name : names) {
    int w = 0, h = 0;
    std::string tag;
    double same = 99, other = 0;
    verdicts >> w >> h >> tag >> same >> other;
    const int orientation = name[1] - '0';
    EXPECT_EQ(w, orientation >= 5 ? 68 : 120) << name;
    EXPECT_EQ(h, 90) << name;
    // No tag, or (metadata kept from an upright photo) the upright one.
    EXPECT_TRUE(tag == "none" || (tag == "1" && name == "o1k")) << name << " " << tag;
    EXPECT_LT(same, 6.0) << name;
    EXPECT_GT(other, 3 * same) << name;
  }
}

TEST_F(ImgFunctionsTest, ALargeSidewaysPhotoFitsTheBoxUpright) {
  const std::string source = dir_ / "big.jpg";
  const std::string thumb = dir_ / "big_thb.jpg";
  scripts_.MakeJpeg(source, 4000, 3000);
  ASSERT_EQ(Output("exiftool -q -overwrite_original -n -Orientation=6 '" + source + "' && echo ok"), "ok");
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  ASSERT_TRUE(Thumb(functions, source, thumb)) << log.Joined();
  EXPECT_EQ(scripts_.Inspect(thumb), "JPEG 68 90 1 APP0:JFIF");
}

}  // namespace
}  // namespace catalogue

namespace catalogue {
namespace {

// ImageMagick's view of thumbnails of pictures with transparency or a TIFF
// orientation: each source turned upright (-auto-orient) and laid on white
// (or left with the colours stored under its transparency), reduced by
// Pillow to the thumbnail's size; printed are the thumbnail's size and the
// mean differences to the two. "make" draws the sources with Pillow: a
// basn6a08-like gradient with an alpha ramp (PNG, and TIFF with Orientation
// 6), an RGB picture and a fax page, tagged with an orientation by tiffset.
const char* const kCompareFlattened = R"(
import io, subprocess, sys
from PIL import Image, ImageDraw
Resampling = getattr(Image, 'Resampling', Image)
def diff(a, b):
    total = sum(abs(x - y) for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q))
    return total / (a.size[0] * a.size[1] * 3)
def shown(source, size, flatten):
    alpha = ['-background', 'white', '-alpha', 'remove'] if flatten else []
    ppm = subprocess.run(['/usr/bin/convert-im6.q16', source, '-auto-orient'] + alpha + ['-alpha', 'off', 'ppm:-'],
                         capture_output=True, check=True).stdout
    return Image.open(io.BytesIO(ppm)).convert('RGB').resize(size, Resampling.LANCZOS)
if sys.argv[1] == 'make':
    d = sys.argv[2]
    g = Image.new('RGBA', (32, 32))
    g.putdata([(x * 8, 255 - y * 8, (x + y) * 4, min(255, (x * 31 + y) // 4)) for y in range(32) for x in range(32)])
    g.save(d + '/gradient.png')
    g.save(d + '/gradient6.tif', compression='tiff_lzw')
    rgb = Image.new('RGB', (300, 200), (240, 240, 200))
    draw = ImageDraw.Draw(rgb)
    draw.rectangle([20, 20, 120, 80], fill=(200, 30, 30))
    draw.ellipse([180, 100, 280, 190], fill=(30, 30, 200))
    for o in (3, 6, 8):
        rgb.save(d + '/turned%d.tif' % o)
    fax = Image.new('1', (150, 1000), 1)
    draw = ImageDraw.Draw(fax)
    draw.rectangle([10, 10, 140, 300], fill=0)
    draw.ellipse([20, 600, 130, 980], fill=0)
    fax.save(d + '/fax6.tif', compression='group4')
    for name, o in (('gradient6', 6), ('turned3', 3), ('turned6', 6), ('turned8', 8), ('fax6', 6)):
        subprocess.run(['tiffset', '-s', '274', str(o), d + '/' + name + '.tif'], check=True)
    print('ok')
else:
    for source, path in zip(sys.argv[1::2], sys.argv[2::2]):
        thumb = Image.open(path).convert('RGB')
        print(thumb.size[0], thumb.size[1], '%.2f %.2f' % (diff(thumb, shown(source, thumb.size, True)),
                                                             diff(thumb, shown(source, thumb.size, False))))
)";

// Thumbnails show what a viewer shows on the search pages' white: the
// transparent parts of a picture are that background, never the colours
// stored under them, and a TIFF stands as its orientation tag says (a fax
// page of 150 x 1000 turned by tag 6 fits the box as 120 x 18). Turned and
// transparent together, the transparency turns with the picture.
TEST_F(ImgFunctionsTest, ThumbnailsAreUprightAndLaidOnThePageBackground) {
  const std::string script = dir_ / "flattened.py";
  std::ofstream(script) << kCompareFlattened;
  ASSERT_EQ(Output("/usr/bin/python3 " + script + " make '" + dir_.Path() + "'"), "ok");
  const std::string shared = dir_ / "alpha_2x1.png";
  ASSERT_EQ(Output("cp '" + std::string(LUMORA_TEST_DATA) + "/imaging/alpha_2x1.png' '" + shared + "' && echo ok"),
            "ok");
  struct Case {
    const char* source;
    int width, height;  // of the thumbnail in a 120 x 90 box
    bool transparent;   // the stored colours differ from the shown ones
    double tolerance;   // of the mean difference (two pixels enlarged sixty times, or a fax page
                        // reduced to 18 rows, differ more)
  };
  const Case cases[] = {
      {"alpha_2x1.png", 120, 60, true, 25}, {"gradient.png", 90, 90, true, 6}, {"gradient6.tif", 90, 90, true, 6},
      {"turned3.tif", 120, 80, false, 6},   {"turned6.tif", 60, 90, false, 6}, {"turned8.tif", 60, 90, false, 6},
      {"fax6.tif", 120, 18, false, 12},
  };
  TImgFunctions functions;
  Logged log;
  log.Attach(functions);
  std::string pairs;
  for (const Case& c : cases) {
    const std::string thumb = dir_ / (std::string(c.source) + "_thb.jpg");
    ASSERT_TRUE(Thumb(functions, dir_ / c.source, thumb)) << c.source << ": " << log.Joined();
    pairs += " '" + (dir_ / c.source) + "' '" + thumb + "'";
  }
  std::istringstream verdicts(Output("/usr/bin/python3 " + script + pairs));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    int w = 0, h = 0;
    double flattened = 99, stored = 0;
    verdicts >> w >> h >> flattened >> stored;
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    EXPECT_LT(flattened, c.tolerance);
    if (c.transparent) EXPECT_GT(stored, 3 * flattened + 3);
  }
}

// An EMF of a few kilobytes whose frame declares a picture of 12,000 x 9,000
// pixels, drawn with two hundred ellipses as large: its thumbnail is drawn
// at the thumbnail's size, in a fraction of the time and memory the whole
// picture needs. Measured in a child process (ended after 30 s): its CPU
// time and the growth of its peak resident memory.
TEST_F(ImgFunctionsTest, MetafilesAreDrawnAtTheThumbnailsSize) {
  std::vector<uint8_t> emf;
  const auto put = [&emf](std::initializer_list<int32_t> values) {
    for (int32_t v : values)
      for (int i = 0; i < 4; ++i) emf.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  const int w = 12000, h = 9000, ellipses = 200;
  put({1, 88, 0, 0, w - 1, h - 1, 0, 0, w * 25, h * 25, 0x464D4520, 0x10000, 0, 0, 2, 0, 0, 0, 1000, 1000, 250, 250});
  put({39, 24, 1, 0, 0x3366CC, 0});  // brush 1
  put({37, 12, 1});
  for (int i = 0; i < ellipses; ++i) put({42, 24, i % 97, i % 89, w - i % 83, h - i % 79});
  put({14, 20, 0, 16, 20});
  for (int i = 0; i < 4; ++i) emf[48 + size_t(i)] = uint8_t(emf.size() >> (8 * i));
  for (int i = 0; i < 4; ++i) emf[52 + size_t(i)] = uint8_t(uint32_t(ellipses + 4) >> (8 * i));
  const std::string source = dir_ / "large.emf";
  WriteFile(source, emf);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    alarm(30);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    TImgFunctions functions;
    const bool made = Thumb(functions, source, dir_ / "large_thb.jpg");
    getrusage(RUSAGE_SELF, &after);
    const long cpuMs = (after.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_utime.tv_sec -
                        before.ru_stime.tv_sec) * 1000 +
                       (after.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_utime.tv_usec -
                        before.ru_stime.tv_usec) / 1000;
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%d %ld %ld", made ? 1 : 0, cpuMs, after.ru_maxrss - before.ru_maxrss);
    (void)!write(report[1], line, size_t(n));
    _exit(0);
  }
  close(report[1]);
  char line[96] = {};
  (void)!read(report[0], line, sizeof line - 1);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  int made = 0;
  long cpuMs = -1, grownKb = -1;
  std::istringstream(line) >> made >> cpuMs >> grownKb;
  EXPECT_EQ(made, 1) << line;
  EXPECT_LT(cpuMs, 5000) << line;
  EXPECT_LT(grownKb, 64 * 1024) << line;  // the whole picture: 324 MB
  EXPECT_EQ(scripts_.Inspect(dir_ / "large_thb.jpg"), "JPEG 120 90 1 APP0:JFIF");
}

}  // namespace
}  // namespace catalogue

#include "imaging/sources/metafile.h"
#include "imaging/sources/metafile_facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "imaging/io/image_io.h"
#include "imaging/sources/emf_player.h"
#include "imaging/sources/register_sources.h"
#include "tests/support/image_test_support.h"
#include "tests/support/thread_cpu_time.h"

namespace {

using Bytes = std::vector<uint8_t>;
using img::TRGB;

using image_test::Put16;
using image_test::Put32;
using image_test::Set32;

// A 24-bit bottom-up DIB: header and rows (given top row first).
Bytes Dib24(const std::vector<std::vector<TRGB>>& rowsTopFirst, Bytes* bitsOnly = nullptr) {
  const int h = int(rowsTopFirst.size()), w = int(rowsTopFirst[0].size());
  Bytes header;
  Put32(header, 40);
  Put32(header, uint32_t(w));
  Put32(header, uint32_t(h));
  Put16(header, 1);
  Put16(header, 24);
  for (int i = 0; i < 6; ++i) Put32(header, 0);
  Bytes bits;
  for (int y = h - 1; y >= 0; --y) {
    for (const TRGB& c : rowsTopFirst[size_t(y)]) {
      bits.push_back(c.b);
      bits.push_back(c.g);
      bits.push_back(c.r);
    }
    while (bits.size() % 4 != 0) bits.push_back(0);
  }
  if (bitsOnly != nullptr) {
    *bitsOnly = bits;
    return header;
  }
  header.insert(header.end(), bits.begin(), bits.end());
  return header;
}

constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};
constexpr uint32_t RefOf(TRGB c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

// --- EMF writer --------------------------------------------------------------

class EmfWriter {
 public:
  // A picture of w x h pixels on a reference device of 4 pixels per mm.
  EmfWriter(int w, int h, uint16_t handles) {
    Put32(b_, 1);
    Put32(b_, 88);
    for (int32_t v : {0, 0, w - 1, h - 1}) Put32(b_, uint32_t(v));
    for (int32_t v : {0, 0, w * 25, h * 25}) Put32(b_, uint32_t(v));  // 0.01 mm
    Put32(b_, 0x464D4520);
    Put32(b_, 0x10000);
    Put32(b_, 0);  // bytes
    Put32(b_, 0);  // records
    Put16(b_, handles);
    Put16(b_, 0);
    Put32(b_, 0);
    Put32(b_, 0);
    Put32(b_, 0);
    for (int32_t v : {1000, 1000, 250, 250}) Put32(b_, uint32_t(v));
    records_ = 1;
  }
  void Record(uint32_t type, const Bytes& payload) {
    Put32(b_, type);
    Put32(b_, uint32_t(8 + payload.size()));
    b_.insert(b_.end(), payload.begin(), payload.end());
    ++records_;
  }
  void Ints(uint32_t type, std::initializer_list<int32_t> values) {
    Bytes p;
    for (int32_t v : values) Put32(p, uint32_t(v));
    Record(type, p);
  }
  void StretchDib(int x, int y, int cx, int cy, const std::vector<std::vector<TRGB>>& rows) {
    Bytes bits;
    const Bytes bmi = Dib24(rows, &bits);
    Bytes p;
    for (int32_t v : {x, y, x + cx, y + cy}) Put32(p, uint32_t(v));  // bounds
    const int sw = int(rows[0].size()), sh = int(rows.size());
    for (int32_t v : {x, y, 0, 0, sw, sh}) Put32(p, uint32_t(v));
    Put32(p, 80);
    Put32(p, uint32_t(bmi.size()));
    Put32(p, uint32_t(80 + bmi.size()));
    Put32(p, uint32_t(bits.size()));
    Put32(p, 0);
    Put32(p, 0x00CC0020);
    Put32(p, uint32_t(cx));
    Put32(p, uint32_t(cy));
    p.insert(p.end(), bmi.begin(), bmi.end());
    p.insert(p.end(), bits.begin(), bits.end());
    Record(81, p);
  }
  Bytes Finish() {
    Ints(14, {0, 16, 20});
    Set32(b_, 48, uint32_t(b_.size()));
    Set32(b_, 52, records_);
    return b_;
  }

 private:
  Bytes b_;
  uint32_t records_ = 0;
};

// The sample picture, 200 x 100: a green disc without outline, a red
// rectangle with a blue outline, a 2 x 2 bitmap stretched to 40 x 40, a thick
// black line and a red triangle drawn as a path.
Bytes SampleEmf() {
  EmfWriter e(200, 100, 5);
  e.Ints(39, {1, 0, int32_t(RefOf(kRed)), 0});   // brush 1: red
  e.Ints(38, {2, 0, 0, 0, int32_t(RefOf(kBlue))});  // pen 2: blue, one pixel
  e.Ints(39, {3, 0, int32_t(RefOf(kGreen)), 0});  // brush 3: green
  e.Ints(38, {4, 0, 6, 0, int32_t(RefOf(kBlack))});  // pen 4: black, 6 wide
  e.Ints(37, {3});
  e.Ints(37, {int32_t(0x80000008)});  // null pen
  e.Ints(42, {10, 10, 40, 40});
  e.Ints(37, {1});
  e.Ints(37, {2});
  e.Ints(43, {50, 20, 150, 80});
  e.StretchDib(160, 10, 40, 40, {{kGreen, kBlue}, {kBlack, kWhite}});
  e.Ints(37, {4});
  e.Ints(27, {10, 90});
  e.Ints(54, {45, 90});
  e.Ints(37, {int32_t(0x80000008)});
  e.Ints(59, {});
  e.Ints(27, {160, 60});
  e.Ints(54, {199, 60});
  e.Ints(54, {180, 95});
  e.Ints(61, {});
  e.Ints(60, {});
  e.Ints(62, {160, 60, 199, 95});
  return e.Finish();
}

// --- WMF writer --------------------------------------------------------------

class WmfWriter {
 public:
  void Record(uint16_t function, const Bytes& params) {
    Put32(records_, uint32_t(3 + params.size() / 2));
    Put16(records_, function);
    records_.insert(records_.end(), params.begin(), params.end());
  }
  void Shorts(uint16_t function, std::initializer_list<int> values) {
    Bytes p;
    for (int v : values) Put16(p, uint16_t(int16_t(v)));
    Record(function, p);
  }
  void StretchDib(int x, int y, int cx, int cy, const std::vector<std::vector<TRGB>>& rows) {
    Bytes p;
    Put32(p, 0x00CC0020);
    Put16(p, 0);
    const int sw = int(rows[0].size()), sh = int(rows.size());
    for (int v : {sh, sw, 0, 0, cy, cx, y, x}) Put16(p, uint16_t(v));
    const Bytes dib = Dib24(rows);
    p.insert(p.end(), dib.begin(), dib.end());
    Record(0x0F43, p);
  }
  // Without the placeable header.
  Bytes FinishPlain(uint16_t objects) {
    Bytes placeable = Finish(0, 0, 0, 0, 1, objects);
    return Bytes(placeable.begin() + 22, placeable.end());
  }
  Bytes Finish(int left, int top, int right, int bottom, int inch, uint16_t objects) {
    Shorts(0x0000, {});
    Bytes out;
    Put32(out, 0x9AC6CDD7);
    Put16(out, 0);
    for (int v : {left, top, right, bottom}) Put16(out, uint16_t(int16_t(v)));
    Put16(out, uint16_t(inch));
    Put32(out, 0);
    uint16_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum ^= uint16_t(out[i] | out[i + 1] << 8);
    Put16(out, sum);
    Put16(out, 1);
    Put16(out, 9);
    Put16(out, 0x0300);
    Put32(out, uint32_t((18 + records_.size()) / 2));
    Put16(out, objects);
    Put32(out, 64);
    Put16(out, 0);
    out.insert(out.end(), records_.begin(), records_.end());
    return out;
  }

 private:
  Bytes records_;
};

// 200 x 100 at 96 units per inch: a red rectangle with a blue outline, and a
// two-colour bitmap stretched to 40 x 20.
Bytes SampleWmf() {
  WmfWriter w;
  w.Shorts(0x020B, {0, 0});      // window origin y, x
  w.Shorts(0x020C, {100, 200});  // window extent y, x
  {
    Bytes p;
    Put16(p, 0);  // solid
    Put32(p, RefOf(kRed));
    Put16(p, 0);
    w.Record(0x02FC, p);  // brush, object 0
  }
  {
    Bytes p;
    Put16(p, 0);  // solid
    Put16(p, 1);
    Put16(p, 0);
    Put32(p, RefOf(kBlue));
    w.Record(0x02FA, p);  // pen, object 1
  }
  w.Shorts(0x012D, {0});
  w.Shorts(0x012D, {1});
  w.Shorts(0x041B, {80, 150, 20, 50});  // rectangle: bottom, right, top, left
  w.StretchDib(155, 5, 40, 20, {{kGreen, kBlue}, {kGreen, kBlue}});
  return w.Finish(0, 0, 200, 100, 96, 2);
}

std::string WriteTemp(const Bytes& bytes, const char* suffix) {
  std::string name = std::string("/tmp/lumora_metafile_XXXXXX") + suffix;
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int fd = mkstemps(path.data(), int(std::strlen(suffix)));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  return path.data();
}

struct TempFile {
  explicit TempFile(const Bytes& bytes, const char* suffix) : path(WriteTemp(bytes, suffix)) {}
  ~TempFile() { unlink(path.c_str()); }
  std::string path;
};

TRGB Pixel(img::TImgBitmap& image, int x, int y) { return img::GetPixelRGB(image, x, y); }

::testing::AssertionResult Near(TRGB actual, TRGB expected, int tolerance) {
  const int d = std::max({std::abs(actual.r - expected.r), std::abs(actual.g - expected.g),
                          std::abs(actual.b - expected.b)});
  if (d <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "rgb(" << int(actual.r) << "," << int(actual.g) << "," << int(actual.b)
                                       << ") expected rgb(" << int(expected.r) << "," << int(expected.g) << ","
                                       << int(expected.b) << ")";
}

constexpr int32_t kBackground = 0x00336699;  // class-library colour: red 0x99
constexpr TRGB kBackgroundRgb{0x33, 0x66, 0x99};

struct Probe {
  int x, y;
  TRGB colour;
};

// --- tests ------------------------------------------------------------------------

TEST(ImportMetafileInto, EmfSampleRendersAtItsNaturalSize) {
  TempFile file(SampleEmf(), ".emf");
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_TRUE(img::ImportMetafileInto(file.path, -1, -1, false, image, params, kBackground, abortFlag));
  EXPECT_EQ(abortFlag, 0);
  ASSERT_EQ(image.Width(), 200);
  ASSERT_EQ(image.Height(), 100);
  EXPECT_EQ(image.PixelFormat(), img::imgBGR24);
  EXPECT_FALSE(image.HasAlphaChannel());
  EXPECT_EQ(params.FormatId, 10);
  EXPECT_EQ(params.ImageWidth, 200);
  EXPECT_EQ(params.ImageHeight, 100);
  EXPECT_EQ(params.BitsPerSample, 8);
  EXPECT_EQ(params.SamplesPerPixel, 3);
  EXPECT_EQ(params.DotsPerInchX, img::DefaultDpiX);
  EXPECT_EQ(params.SourceFileName, file.path);

  const Probe probes[] = {
      {100, 5, kBackgroundRgb}, {25, 25, kGreen}, {11, 25, kGreen}, {8, 25, kBackgroundRgb},  // disc
      {100, 50, kRed},          {50, 50, kBlue},  {100, 20, kBlue}, {100, 19, kBackgroundRgb},  // rectangle
      {170, 20, kGreen},        {190, 20, kBlue}, {170, 40, kBlack}, {190, 40, kWhite},          // bitmap
      {159, 20, kBackgroundRgb}, {30, 90, kBlack}, {30, 88, kBlack}, {30, 96, kBackgroundRgb},   // line
      {180, 70, kRed},          {162, 90, kBackgroundRgb},                                        // path
  };
  for (const Probe& p : probes) EXPECT_TRUE(Near(Pixel(image, p.x, p.y), p.colour, 0)) << p.x << "," << p.y;
}

TEST(ImportMetafileInto, EmfScalesToARequestedWidthKeepingProportions) {
  TempFile file(SampleEmf(), ".emf");
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_TRUE(img::ImportMetafileInto(file.path, 400, -1, false, image, params, kBackground, abortFlag));
  ASSERT_EQ(image.Width(), 400);
  ASSERT_EQ(image.Height(), 200);
  EXPECT_TRUE(Near(Pixel(image, 200, 100), kRed, 0));
  EXPECT_TRUE(Near(Pixel(image, 100, 100), kBlue, 0));
  EXPECT_TRUE(Near(Pixel(image, 340, 40), kGreen, 0));
  EXPECT_TRUE(Near(Pixel(image, 380, 80), kWhite, 0));
}

TEST(ImportMetafileInto, AlphaMarksWhatWasNotDrawnInOnePass) {
  TempFile file(SampleEmf(), ".emf");
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_TRUE(img::ImportMetafileInto(file.path, -1, -1, true, image, params, kBackground, abortFlag));
  ASSERT_TRUE(image.HasAlphaChannel());
  EXPECT_EQ(image.GetAlpha(100, 5), 0);
  EXPECT_TRUE(Near(Pixel(image, 100, 5), kBackgroundRgb, 0));
  EXPECT_EQ(image.GetAlpha(100, 50), 255);
  EXPECT_TRUE(Near(Pixel(image, 100, 50), kRed, 0));
  EXPECT_EQ(image.GetAlpha(190, 40), 255);  // white drawn is opaque
  EXPECT_FALSE(image.GetAlphaChannel()->Full());
}

TEST(ImportMetafileInto, WmfSampleRendersThroughLibwmf) {
  TempFile file(SampleWmf(), ".wmf");
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_TRUE(img::ImportMetafileInto(file.path, -1, -1, false, image, params, kBackground, abortFlag));
  ASSERT_EQ(image.Width(), 200);
  ASSERT_EQ(image.Height(), 100);
  EXPECT_EQ(params.FormatId, 9);
  EXPECT_FALSE(image.HasAlphaChannel());
  // libwmf smooths stretched bitmaps, so their colours are checked loosely.
  EXPECT_TRUE(Near(Pixel(image, 100, 50), kRed, 0));
  EXPECT_TRUE(Near(Pixel(image, 50, 50), kBlue, 0));
  EXPECT_TRUE(Near(Pixel(image, 10, 10), kBackgroundRgb, 0));
  EXPECT_TRUE(Near(Pixel(image, 100, 90), kBackgroundRgb, 0));
  EXPECT_TRUE(Near(Pixel(image, 160, 15), kGreen, 40));
  EXPECT_TRUE(Near(Pixel(image, 190, 15), kBlue, 40));

  img::TImgBitmap withAlpha;
  ASSERT_TRUE(img::ImportMetafileInto(file.path, 100, -1, true, withAlpha, params, kBackground, abortFlag));
  ASSERT_EQ(withAlpha.Width(), 100);
  ASSERT_EQ(withAlpha.Height(), 50);
  ASSERT_TRUE(withAlpha.HasAlphaChannel());
  EXPECT_EQ(withAlpha.GetAlpha(5, 5), 0);
  EXPECT_TRUE(Near(Pixel(withAlpha, 5, 5), kBackgroundRgb, 0));
  EXPECT_EQ(withAlpha.GetAlpha(50, 25), 255);
  EXPECT_TRUE(Near(Pixel(withAlpha, 50, 25), kRed, 0));
}

// Placeable WMFs of filled shapes with a solid brush, drawn over the whole
// frame so that ImageMagick (which maps the drawing's own extent onto the
// picture) and we place them alike. Rectangles, ellipses and polygons each
// come out filled with their brush, as ImageMagick's rendering through
// libwmf shows them, within a margin for its smoothed edges.
TEST(ImportMetafileInto, FilledShapesRenderAsImageMagickDrawsThem) {
  struct Shape {
    uint16_t function;
    std::vector<int> params;
    TRGB colour;
    std::vector<Probe> inside;  // pixels well inside, at 96 units per inch
  };
  struct Case {
    const char* name;
    std::vector<Shape> shapes;
    bool outline;  // a one-pixel black pen (else the null pen)
  };
  const Shape rectangle{0x041B, {100, 100, 0, 0}, kRed, {{50, 50, kRed}, {5, 5, kRed}, {94, 94, kRed}}};
  const Shape ellipse{0x0418, {60, 200, 0, 100}, kBlue, {{150, 30, kBlue}, {110, 30, kBlue}, {150, 5, kBlue}}};
  const Shape polygon{0x0324, {3, 100, 100, 150, 50, 200, 100}, kGreen, {{150, 90, kGreen}, {120, 97, kGreen}}};
  const Shape disc{0x0418, {100, 200, 0, 0}, kBlue, {{100, 50, kBlue}, {20, 50, kBlue}, {100, 8, kBlue}}};
  const Case cases[] = {
      {"rectangle, ellipse and polygon", {rectangle, ellipse, polygon}, false},
      {"the same outlined", {rectangle, ellipse, polygon}, true},
      {"one ellipse over the frame", {disc}, false},
  };
  const bool imageMagick = [] {
    std::string formats;
    return image_test::RunCommand("convert -list format 2>/dev/null", formats) &&
           formats.find("WMF") != std::string::npos;
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WmfWriter w;
    const int objects = int(c.shapes.size()) + 1;
    {
      Bytes pen;
      Put16(pen, c.outline ? 0 : 5);  // solid, or PS_NULL
      Put16(pen, 1);
      Put16(pen, 0);
      Put32(pen, RefOf(kBlack));
      w.Record(0x02FA, pen);
      w.Shorts(0x012D, {0});
    }
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      Bytes brush;
      Put16(brush, 0);  // BS_SOLID
      Put32(brush, RefOf(c.shapes[i].colour));
      Put16(brush, 0);
      w.Record(0x02FC, brush);
      w.Shorts(0x012D, {int(i) + 1});
      Bytes shape;
      for (int v : c.shapes[i].params) Put16(shape, uint16_t(int16_t(v)));
      w.Record(c.shapes[i].function, shape);
    }
    Bytes wmf = w.Finish(0, 0, 200, 100, 96, uint16_t(objects));
    // libwmf, as ImageMagick runs it, holds the header's largest record
    // size to the truth.
    uint32_t largest = 3;
    for (size_t at = 22 + 18; at + 6 <= wmf.size();) {
      const uint32_t words = uint32_t(wmf[at] | wmf[at + 1] << 8 | wmf[at + 2] << 16 | wmf[at + 3] << 24);
      largest = std::max(largest, words);
      at += size_t(words) * 2;
    }
    Set32(wmf, 22 + 12, largest);
    TempFile file(wmf, ".wmf");
    img::TImgBitmap image;
    img::TIOParamsVals params;
    uint8_t abortFlag = 0;
    ASSERT_TRUE(img::ImportMetafileInto(file.path, -1, -1, false, image, params, int32_t(0x00FFFFFF), abortFlag));
    ASSERT_EQ(image.Width(), 200);
    ASSERT_EQ(image.Height(), 100);
    for (const Shape& shape : c.shapes)
      for (const Probe& p : shape.inside) EXPECT_TRUE(Near(Pixel(image, p.x, p.y), p.colour, 0)) << p.x << "," << p.y;

    if (!imageMagick) continue;  // the probes above still hold
    const std::string reference = file.path + ".ppm";
    std::string output;
    ASSERT_TRUE(image_test::RunCommand("convert -density 96 '" + file.path +
                                           "' -background white -flatten -depth 8 '" + reference + "' 2>&1",
                                       output))
        << output;
    img::TImgBitmap theirs;
    ASSERT_TRUE(image_test::ReadPpm(reference, theirs));
    unlink(reference.c_str());
    ASSERT_EQ(theirs.Width(), 200);
    ASSERT_EQ(theirs.Height(), 100);
    // Edges are smoothed by ImageMagick and hard here: a pixel may differ
    // where an edge passes, and nowhere else.
    int differing = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 200; ++x)
        if (!Near(Pixel(image, x, y), Pixel(theirs, x, y), 96)) ++differing;
    EXPECT_LT(differing, 200 * 100 * 3 / 100) << "pixels that differ beyond the edges' margin";
  }
}

// A solid brush made as object `index` and selected.
void SelectSolidBrush(WmfWriter& w, TRGB colour, int index) {
  Bytes brush;
  Put16(brush, 0);  // BS_SOLID
  Put32(brush, RefOf(colour));
  Put16(brush, 0);
  w.Record(0x02FC, brush);
  w.Shorts(0x012D, {index});
}

TEST(TImgMetafile, WmfWithoutPlaceableHeaderTakesItsWindowInTwips) {
  WmfWriter w;
  w.Shorts(0x020B, {0, 0});
  w.Shorts(0x020C, {1500, 3000});  // 3000 x 1500 twips: 200 x 100 pixels
  SelectSolidBrush(w, kRed, 0);
  w.Shorts(0x041B, {1500, 1500, 0, 0});  // left half
  img::TImgMetafile m;
  m.LoadFromBytes(w.FinishPlain(1));
  EXPECT_FALSE(m.IsEnhanced());
  EXPECT_EQ(m.NaturalWidth(), 200);
  EXPECT_EQ(m.NaturalHeight(), 100);
  img::TImgBitmap image;
  ASSERT_TRUE(m.Render(image, 200, 100, kWhite, false));
  EXPECT_TRUE(Near(Pixel(image, 50, 50), kRed, 0));
  EXPECT_TRUE(Near(Pixel(image, 150, 50), kWhite, 0));

  // Without window either, a plain WMF has no size.
  WmfWriter none;
  none.Shorts(0x041B, {10, 10, 0, 0});
  EXPECT_THROW(m.LoadFromBytes(none.FinishPlain(0)), img::EImgMetafileError);
}

// A map mode set by the file (as most writers set MM_ANISOTROPIC or
// MM_ISOTROPIC with their window) moves nothing: a red left half stays the
// left half.
TEST(TImgMetafile, WmfMapModesKeepTheDrawingInItsFrame) {
  for (int mode : {8, 7}) {
    SCOPED_TRACE(mode);
    WmfWriter w;
    w.Shorts(0x020C, {100, 200});  // window extent y, x
    w.Shorts(0x020B, {0, 0});
    w.Shorts(0x0103, {mode});
    SelectSolidBrush(w, kRed, 0);
    w.Shorts(0x041B, {100, 100, 0, 0});  // left half
    img::TImgMetafile m;
    m.LoadFromBytes(w.Finish(0, 0, 200, 100, 96, 1));
    img::TImgBitmap image;
    ASSERT_TRUE(m.Render(image, 200, 100, kWhite, false));
    EXPECT_TRUE(Near(Pixel(image, 50, 50), kRed, 0));
    EXPECT_TRUE(Near(Pixel(image, 150, 50), kWhite, 0));
  }
}

// A red circle with a black outline, in MM_ANISOTROPIC, whose drawing runs
// past the frame its header gives: shown whole, its extent mapped onto the
// picture, as the reference rendering (82 x 82, at 72 per inch) shows it.
TEST(ImportMetafileInto, WmfCircleMatchesItsReferenceRendering) {
  const std::string folder = std::string(LUMORA_TEST_DATA) + "/image-faults/";
  img::TImgBitmap theirs;
  const std::string reference = "/tmp/lumora_wmf_reference_" + std::to_string(getpid()) + ".ppm";
  std::string output;
  ASSERT_TRUE(image_test::RunCommand("convert '" + folder + "drawing_wmf_ref.png' -background white -flatten -depth 8 '" +
                                         reference + "' 2>&1",
                                     output))
      << output;
  ASSERT_TRUE(image_test::ReadPpm(reference, theirs));
  unlink(reference.c_str());
  ASSERT_EQ(theirs.Width(), 82);
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  ASSERT_TRUE(img::ImportMetafileInto(folder + "drawing.wmf", 82, 82, true, image, params, int32_t(0x00FFFFFF),
                                      abortFlag));
  EXPECT_EQ(abortFlag, 0);
  ASSERT_EQ(image.Width(), 82);
  ASSERT_EQ(image.Height(), 82);
  EXPECT_EQ(image.GetAlpha(41, 41), 255);
  EXPECT_TRUE(Near(Pixel(image, 41, 41), kRed, 0));
  EXPECT_EQ(image.GetAlpha(2, 2), 0);
  // The outline's pixels may fall one place apart; nothing else may differ.
  int differing = 0;
  for (int y = 0; y < 82; ++y)
    for (int x = 0; x < 82; ++x)
      if (!Near(Pixel(image, x, y), Pixel(theirs, x, y), 96)) ++differing;
  EXPECT_LT(differing, 82 * 82 * 6 / 100);
  // At its natural size (96 per inch) it is drawn as well.
  ASSERT_TRUE(img::ImportMetafileInto(folder + "drawing.wmf", -1, -1, true, image, params, int32_t(0x00FFFFFF),
                                      abortFlag));
  EXPECT_EQ(image.Width(), 110);
  EXPECT_TRUE(Near(Pixel(image, 55, 55), kRed, 0));
  EXPECT_EQ(image.GetAlpha(55, 55), 255);
}

TEST(TImgMetafile, EmfOpaqueTextBoxPaintsTheBackgroundColour) {
  EmfWriter e(100, 50, 1);
  e.Ints(25, {int32_t(RefOf(kGreen))});
  // Bounds, graphics mode, scales, then the text: reference, count, string
  // offset, options (opaque), box, dx offset.
  e.Ints(84, {0, 0, 0, 0, 1, 0, 0, 10, 10, 0, 0, 2, 10, 10, 30, 30, 0});
  img::TImgMetafile m;
  m.LoadFromBytes(e.Finish());
  img::TImgBitmap image;
  ASSERT_TRUE(m.Render(image, 100, 50, kWhite, false));
  EXPECT_TRUE(Near(Pixel(image, 20, 20), kGreen, 0));
  EXPECT_TRUE(Near(Pixel(image, 40, 20), kWhite, 0));
}

TEST(MetafileRenderSize, ProportionsSideLimitAndPixelBudget) {
  struct Case {
    int nw, nh, w, h, ew, eh;
  };
  const Case cases[] = {
      {20000, 10000, -1, -1, 16000, 8000},  // longer side cut to 16,000
      {10000, 20000, -1, -1, 8000, 16000},
      {200, 100, -1, -1, 200, 100},
      {200, 100, -1, 30, 60, 30},
      {200, 100, 50, -1, 50, 25},
      {200, 100, 10, 70, 10, 70},
      {200, 0, -1, 30, 0, 30},  // no natural height: no division, empty width
      {0, 100, 40, -1, 40, 0},
      {0, 0, -1, -1, 0, 0},
  };
  for (const Case& c : cases) {
    int w = -7, h = -7;
    img::MetafileRenderSize(c.nw, c.nh, c.w, c.h, w, h);
    EXPECT_EQ(w, c.ew) << c.nw << "x" << c.nh << " asked " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.nw << "x" << c.nh << " asked " << c.w << "x" << c.h;
  }

  const int64_t saved = img::GlobalMaxImagePixels;
  img::GlobalMaxImagePixels = 10000;
  int w = 0, h = 0;
  img::MetafileRenderSize(1000, 500, -1, -1, w, h);
  EXPECT_LE(int64_t(w) * h, 10000);
  EXPECT_GE(int64_t(w) * h, 9000);
  EXPECT_NEAR(double(w) / h, 2.0, 0.05);
  img::GlobalMaxImagePixels = saved;
}

TEST(ImportMetafileInto, PictureBeyondThePixelBudgetIsDrawnSmaller) {
  TempFile file(SampleEmf(), ".emf");
  const int64_t saved = img::GlobalMaxImagePixels;
  img::GlobalMaxImagePixels = 5000;
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  const bool ok = img::ImportMetafileInto(file.path, -1, -1, false, image, params, kBackground, abortFlag);
  img::GlobalMaxImagePixels = saved;
  ASSERT_TRUE(ok);
  EXPECT_LE(int64_t(image.Width()) * image.Height(), 5000);
  EXPECT_EQ(image.Width(), 2 * image.Height());
  EXPECT_EQ(params.ImageWidth, image.Width());
}

TEST(ImportMetafileInto, EmptyPicturesSizesAndUnreadableFiles) {
  img::TIOParamsVals params;
  img::TImgBitmap image;
  uint8_t abortFlag = 0;
  // Width or height 0: nothing at all happens.
  EXPECT_FALSE(img::ImportMetafileInto("/nonexistent/x.emf", 0, -1, false, image, params, 0, abortFlag));
  EXPECT_EQ(abortFlag, 0);

  EXPECT_THROW(img::ImportMetafileInto("/nonexistent/x.emf", -1, -1, false, image, params, 0, abortFlag),
               img::EImgMetafileError);
  TempFile text(Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', ' ', 'n', 'o', 't', ' ', 'a', ' ', 'w', 'm', 'f'},
                ".wmf");
  EXPECT_THROW(img::ImportMetafileInto(text.path, -1, -1, false, image, params, 0, abortFlag),
               img::EImgMetafileError);

  // A frame of no size is an empty picture.
  EmfWriter empty(0, 0, 1);
  TempFile file(empty.Finish(), ".emf");
  abortFlag = 0;
  EXPECT_FALSE(img::ImportMetafileInto(file.path, -1, -1, false, image, params, 0, abortFlag));
  EXPECT_EQ(abortFlag, 1);
}

TEST(TImgMetafile, WmfHeaderWithZeroUnitsPerInchIsRefused) {
  Bytes wmf = SampleWmf();
  wmf[14] = 0;
  wmf[15] = 0;
  img::TImgMetafile m;
  EXPECT_THROW(m.LoadFromBytes(wmf), img::EImgMetafileError);
}

// Records whose sizes, counts or offsets do not fit are skipped or end the
// picture; what is valid is still drawn.
TEST(TImgMetafile, DamagedEmfRecordsAreCheckedAndSkipped) {
  auto render = [](const Bytes& bytes, img::TImgBitmap& image) {
    img::TImgMetafile m;
    m.LoadFromBytes(bytes);
    return m.Render(image, 200, 100, kWhite, false);
  };
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> damage;
  };
  const std::vector<Case> cases = {
      {"polygon count far beyond the record", [](EmfWriter& e) { e.Ints(3, {0, 0, 0, 0, int32_t(0x7FFFFFFF), 1, 1}); }},
      {"polypolygon counts not adding up",
       [](EmfWriter& e) { e.Ints(8, {0, 0, 0, 0, 2, 2, 1000000, 1000000, 1, 1, 2, 2}); }},
      {"object index beyond the table", [](EmfWriter& e) { e.Ints(37, {40000}); e.Ints(39, {70000, 0, 0, 0}); }},
      {"bitmap offsets beyond the record",
       [](EmfWriter& e) {
         e.Ints(81, {0, 0, 10, 10, 0, 0, 0, 0, 2, 2, 80, 40, 0x7FFFFFF0, 16, 0, 0x00CC0020, 10, 10});
       }},
      {"bitmap of absurd size",
       [](EmfWriter& e) {
         e.Ints(81, {0, 0, 10, 10, 0, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 10, 10,
                     40, 100000, 100000, 0x00180001, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});
       }},
      {"zero and huge window extents, zero scale",
       [](EmfWriter& e) {
         e.Ints(17, {8});
         e.Ints(9, {0, 0});
         e.Ints(11, {int32_t(0x7FFFFFFF), 1});
         e.Ints(32, {1, 0, 1, 0});
         e.Ints(43, {0, 0, 10, 10});
         e.Ints(17, {1});
       }},
      {"restore of states never saved", [](EmfWriter& e) { e.Ints(34, {-5}); e.Ints(34, {3}); }},
      {"non-finite world transform",
       [](EmfWriter& e) { e.Ints(35, {int32_t(0x7F800000), 0, 0, int32_t(0x7FC00000), 0, 0}); }},
      // Found by fuzzing: sizes and edges far beyond any int pixel position.
      {"ellipse whose outline is longer than an int",
       [](EmfWriter& e) { e.Ints(42, {-2000000000, -2000000000, 2000000000, 2000000000}); }},
      {"polygon edges and blit far beyond an int after a world scale",
       [](EmfWriter& e) {
         e.Ints(33, {});
         e.Ints(35, {0x49742400, 0, 0, 0x49742400, 0, 0});  // scale by 1e6
         e.Ints(3, {0, 0, 0, 0, 3, -3000, -3000, 3000, 10, 10, 3000});
         e.Ints(76, {0, 0, 0, 0, -3000, -3000, 6000, 6000, 0x00F00021,  // pattern blit
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         e.Ints(34, {-1});
       }},
  };
  for (const Case& c : cases) {
    EmfWriter e(200, 100, 3);
    e.Ints(39, {1, 0, int32_t(RefOf(kRed)), 0});
    e.Ints(37, {1});
    c.damage(e);
    e.Ints(43, {50, 20, 150, 80});
    img::TImgBitmap image;
    ASSERT_TRUE(render(e.Finish(), image)) << c.name;
    EXPECT_TRUE(Near(Pixel(image, 100, 50), kRed, 0)) << c.name;
  }

  // A record running past the end of the data ends the picture there.
  EmfWriter e(200, 100, 3);
  e.Ints(39, {1, 0, int32_t(RefOf(kRed)), 0});
  e.Ints(37, {1});
  e.Ints(43, {50, 20, 150, 80});
  Bytes bytes = e.Finish();
  bytes.resize(bytes.size() - 20);  // the EOF record and part of the rectangle go
  Set32(bytes, bytes.size() - 4, 0xFFFFFFF0);
  img::TImgBitmap image;
  ASSERT_TRUE(render(bytes, image));
  EXPECT_TRUE(Near(Pixel(image, 100, 50), kWhite, 0));
}

TEST(TImgMetafile, DamagedWmfRecordsAreCheckedBeforeLibwmfSeesThem) {
  struct Case {
    const char* name;
    std::function<void(WmfWriter&)> damage;
  };
  const std::vector<Case> cases = {
      {"polygon count beyond the record", [](WmfWriter& w) { w.Shorts(0x0324, {30000, 1, 1}); }},
      {"polypolygon counts beyond the record", [](WmfWriter& w) { w.Shorts(0x0538, {2, 30000, 30000, 1, 1}); }},
      {"text longer than its record", [](WmfWriter& w) { w.Shorts(0x0521, {5000, 0x4141}); }},
      {"bitmap larger than its record",
       [](WmfWriter& w) {
         Bytes p;
         Put32(p, 0x00CC0020);
         Put16(p, 0);
         for (int v : {2, 2, 0, 0, 10, 10, 0, 0}) Put16(p, uint16_t(v));
         Put32(p, 40);
         Put32(p, 60000);
         Put32(p, 60000);
         Put16(p, 1);
         Put16(p, 24);
         for (int i = 0; i < 6; ++i) Put32(p, 0);
         w.Record(0x0F43, p);
       }},
      {"selection of an object that does not exist", [](WmfWriter& w) { w.Shorts(0x012D, {900}); }},
      {"zero window extent", [](WmfWriter& w) { w.Shorts(0x020C, {0, 0}); }},
      {"short pen record", [](WmfWriter& w) { w.Shorts(0x02FA, {0}); }},
      {"font face without its end and text",
       [](WmfWriter& w) {
         Bytes p;
         for (int v : {-12, 0, 0, 0, 400}) Put16(p, uint16_t(v));
         for (int i = 0; i < 8; ++i) p.push_back(0);
         for (int i = 0; i < 32; ++i) p.push_back('A');  // no terminating zero
         w.Record(0x02FB, p);
         w.Shorts(0x012D, {1});
         Bytes t;
         Put16(t, 4);
         for (char c : std::string("Text")) t.push_back(uint8_t(c));
         Put16(t, 90);
         Put16(t, 10);
         w.Record(0x0521, t);
       }},
  };
  for (const Case& c : cases) {
    WmfWriter w;
    w.Shorts(0x020B, {0, 0});
    w.Shorts(0x020C, {100, 200});
    Bytes brush;
    Put16(brush, 0);
    Put32(brush, RefOf(kRed));
    Put16(brush, 0);
    w.Record(0x02FC, brush);
    c.damage(w);
    w.Shorts(0x012D, {0});
    w.Shorts(0x041B, {80, 150, 20, 50});
    img::TImgMetafile m;
    m.LoadFromBytes(w.Finish(0, 0, 200, 100, 96, 3));
    img::TImgBitmap image;
    ASSERT_TRUE(m.Render(image, 200, 100, kWhite, false)) << c.name;
    EXPECT_TRUE(Near(Pixel(image, 100, 50), kRed, 0)) << c.name;
  }
}

// Random damage to both samples: every outcome is an error or a picture,
// never a crash or a write outside a buffer (the sanitizers watch).
// Found by fuzzing: a window one unit wide and a rectangle 30,000 units
// outside it made libwmf stroke millions of pixels with a pen hundreds of
// pixels wide, for minutes. Drawing that reaches that far from the frame is
// refused; drawing near the frame, even with a fat pen, still plays.
TEST(TImgMetafile, WmfDrawingFarBeyondItsFrameIsRefused) {
  const auto picture = [](int windowWidth, int left, int right) {
    WmfWriter w;
    w.Shorts(0x020B, {0, 0});
    w.Shorts(0x020C, {301, windowWidth});
    w.Shorts(0x041B, {80, right, 20, left});
    img::TImgMetafile m;
    m.LoadFromBytes(w.Finish(0, 0, 200, 100, 96, 1));
    img::TImgBitmap image;
    return m.Render(image, 256, 256, kWhite, false);
  };
  EXPECT_FALSE(picture(1, 50, -32618));
  EXPECT_TRUE(picture(200, 50, 150));
  EXPECT_TRUE(picture(200, -100, 300));

  // A pen thousands of pixels wide is stroked as a narrower one: the outline
  // still covers what it should, without squaring its width in work.
  WmfWriter w;
  w.Shorts(0x020B, {0, 0});
  w.Shorts(0x020C, {100, 200});
  Bytes pen;
  Put16(pen, 0);      // solid
  Put16(pen, 15617);  // width
  Put16(pen, 0);
  Put32(pen, RefOf(kBlue));
  w.Record(0x02FA, pen);
  w.Shorts(0x012D, {0});
  w.Shorts(0x041B, {80, 150, 20, 50});
  img::TImgMetafile m;
  m.LoadFromBytes(w.Finish(0, 0, 200, 100, 96, 1));
  img::TImgBitmap image;
  ASSERT_TRUE(m.Render(image, 64, 32, kWhite, false));
  EXPECT_TRUE(Near(Pixel(image, 16, 6), kBlue, 0));
}

// Found by fuzzing: a placeable header claiming far too many units per inch
// for its frame made libwmf stroke a one-point pen as a brush dozens of
// pixels wide along a long outline, for seconds. The play now lowers the
// units per inch until a point is a few pixels at most.
TEST(TImgMetafile, WmfWithAbsurdUnitsPerInchPlaysQuickly) {
  const Bytes picture = {
      0xd7, 0xcd, 0xc6, 0x9a, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0xc8, 0x00, 0x64, 0x00, 0x00, 0xd3,
      0x00, 0x00, 0x00, 0x00, 0xdd, 0x57, 0x01, 0x00, 0x09, 0x00, 0x00, 0x03, 0x5e, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0b, 0x02, 0x00, 0x00,
      0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0c, 0x02, 0x64, 0x00, 0xc8, 0x00, 0x07, 0x00, 0x00, 0x00,
      0xfc, 0x02, 0x6f, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x0e, 0x02,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2d, 0x01,
      0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2d, 0x01, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x1b, 0x04,
      0x50, 0x00, 0x96, 0x00, 0x34, 0x00, 0x32, 0x2a, 0x00, 0x00, 0x00, 0x00, 0x43, 0x0f, 0x20, 0x00,
      0xcc, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x28, 0x00,
      0x05, 0x00, 0x9b, 0x00, 0x28, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
      0x01, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0xff,
      0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00, 0x00, 0x7f, 0xe6, 0xd5, 0xeb, 0x78, 0x00, 0x00, 0xff,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  img::TImgMetafile m;
  m.LoadFromBytes(picture);
  img::TImgBitmap image;
  const auto started = lumora_test::ThreadCpuTime();
  m.Render(image, 64, 64, kWhite, false);
  EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(3));
}

// The contract of a load, as the I/O object sees it: an error it turns into
// the abort flag, a false result with the abort flag set, or a true result
// with a valid picture of the size the params report (with its alpha channel
// when one was asked for). Anything else fails the outcome.
::testing::AssertionResult LoadEndsInAbortOrPicture(const Bytes& bytes, const char* suffix, bool withAlpha,
                                                    bool& picture) {
  picture = false;
  TempFile file(bytes, suffix);
  img::TImgBitmap image;
  img::TIOParamsVals params;
  uint8_t abortFlag = 0;
  bool loaded = false;
  try {
    loaded = img::ImportMetafileInto(file.path, 60, 30, withAlpha, image, params, 0xFFFFFF, abortFlag);
  } catch (const img::EImgMetafileError&) {
    return ::testing::AssertionSuccess();
  }
  if (!loaded) {
    if (abortFlag == 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "failed without the abort flag";
  }
  if (abortFlag != 0) return ::testing::AssertionFailure() << "a picture with the abort flag set";
  if (image.Width() < 1 || image.Height() < 1 || image.PixelFormat() != img::imgBGR24)
    return ::testing::AssertionFailure() << "an invalid picture reported as loaded";
  if (params.ImageWidth != image.Width() || params.ImageHeight != image.Height())
    return ::testing::AssertionFailure() << "params say " << params.ImageWidth << "x" << params.ImageHeight;
  if (withAlpha != image.HasAlphaChannel())
    return ::testing::AssertionFailure() << "alpha channel " << (withAlpha ? "missing" : "unasked");
  if (withAlpha && (image.GetAlphaChannel()->Width() != image.Width() ||
                    image.GetAlphaChannel()->Height() != image.Height()))
    return ::testing::AssertionFailure() << "alpha channel of another size";
  picture = true;
  return ::testing::AssertionSuccess();
}

// Random damage to both samples (the sanitizers watch every access).
TEST(TImgMetafile, RandomlyDamagedSamplesEndInAnAbortOrAPicture) {
  std::mt19937 random(20261213);
  int pictures = 0, refusals = 0;
  for (const auto& [original, suffix] : {std::pair{SampleEmf(), ".emf"}, std::pair{SampleWmf(), ".wmf"}}) {
    bool picture = false;
    ASSERT_TRUE(LoadEndsInAbortOrPicture(original, suffix, false, picture));
    ASSERT_TRUE(picture);
    for (int round = 0; round < 150; ++round) {
      Bytes bytes = original;
      const int changes = 1 + int(random() % 8);
      for (int i = 0; i < changes; ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 3) {
          case 0: bytes[at] = uint8_t(random()); break;
          case 1: bytes[at] = 0xFF; break;
          default: bytes[at] = 0; break;
        }
      }
      if (random() % 5 == 0) bytes.resize(random() % bytes.size());
      EXPECT_TRUE(LoadEndsInAbortOrPicture(bytes, suffix, round % 2 == 0, picture)) << suffix << " round " << round;
      ++(picture ? pictures : refusals);
    }
  }
  // The damage leaves both kinds of outcome, so both branches are checked.
  EXPECT_GT(pictures, 0);
  EXPECT_GT(refusals, 0);
}

TEST(EmfFrame, NaturalSizeFromTheReferenceDevice) {
  const Bytes emf = SampleEmf();
  img::TEmfHeaderInfo header;
  ASSERT_TRUE(img::ReadEmfHeader(emf, header));
  int w = 0, h = 0;
  img::EmfNaturalSize(header, w, h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  // Without millimetres the bounds (inclusive) stand in.
  Bytes noMm = emf;
  Set32(noMm, 80, 0);
  ASSERT_TRUE(img::ReadEmfHeader(noMm, header));
  img::EmfNaturalSize(header, w, h);
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 100);
  // A header whose byte count is smaller than itself is no EMF.
  Bytes small = emf;
  Set32(small, 48, 40);
  EXPECT_FALSE(img::ReadEmfHeader(small, header));
}

// The I/O object reaches the player only through the source procedures.
TEST(MetafileThroughImageIO, StreamsPlayOnceTheSourcesAreRegistered) {
  // The registry starts empty: the metafiles' records first (a number
  // entered already is refused and stays as it is).
  for (const img::TFormatFacts& facts : {img::WmfFacts(), img::EmfFacts()}) {
    img::FormatRecord record;
    static_cast<img::TFormatFacts&>(record) = facts;
    img::AddFormat(record);
  }
  img::RegisterSourceProcs();
  const Bytes emf = SampleEmf();
  img::TImageIO io;
  img::TImgMemoryStream stream;
  stream.Write(emf.data(), int64_t(emf.size()));
  stream.SetPosition(0);
  io.LoadFromStream(stream);
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().FormatId, img::ioEMF);
  EXPECT_EQ(io.Image()->Width(), 200);
  EXPECT_EQ(io.Image()->PixelFormat(), img::imgBGR24);

  // The header claims more than there is.
  Bytes damaged = emf;
  damaged[4] = 200;
  damaged.resize(100);
  img::TImgMemoryStream bad;
  bad.Write(damaged.data(), int64_t(damaged.size()));
  bad.SetPosition(0);
  io.LoadStreamAsType(bad, img::ioEMF);
  EXPECT_EQ(io.AbortFlag, 1);

  TempFile file(emf, ".emf");
  io.LoadFromFile(file.path);
  EXPECT_EQ(io.AbortFlag, 0);
  EXPECT_EQ(io.IOParams().SourceFileName, file.path);
}

}  // namespace

// Found by fuzzing: a stretched bitmap whose destination extents are both
// negative (a mirrored stretch) kept libwmf's interpolation busy for
// minutes. Every sign of the two extents, and a destination far larger than
// the picture, loads and plays within a CPU-time bound.
TEST(TImgMetafile, WmfBitmapStretchesOfEverySignPlayQuickly) {
  const auto stretch = [](int destWidth, int destHeight, uint16_t function) {
    WmfWriter w;
    w.Shorts(0x020B, {0, 0});
    w.Shorts(0x020C, {100, 200});
    Bytes p;
    Put32(p, 0x00CC0020);  // SRCCOPY
    if (function == 0x0F43) Put16(p, 0);  // DIB_RGB_COLORS
    for (int v : {2, 2, 0, 0, destHeight, destWidth, 50, 100}) Put16(p, uint16_t(int16_t(v)));
    Put32(p, 40);
    Put32(p, 2);
    Put32(p, 2);
    Put16(p, 1);
    Put16(p, 24);
    for (int i = 0; i < 6; ++i) Put32(p, 0);
    for (int i = 0; i < 2 * 8; ++i) p.push_back(uint8_t(i * 40));
    w.Record(function, p);
    return w.Finish(0, 0, 200, 100, 96, 0);
  };
  const struct {
    int width, height;
  } extents[] = {{80, 40}, {-80, 40}, {80, -40}, {-80, -40}, {-32768, -32768}, {32767, 32767}, {-1, -32768}};
  for (uint16_t function : {uint16_t(0x0F43), uint16_t(0x0B41)}) {
    for (const auto& e : extents) {
      img::TImgMetafile m;
      m.LoadFromBytes(stretch(e.width, e.height, function));
      img::TImgBitmap image;
      const auto started = lumora_test::ThreadCpuTime();
      m.Render(image, 400, 200, kWhite, false);
      EXPECT_LT(lumora_test::ThreadCpuTime() - started, std::chrono::seconds(3))
          << std::hex << function << std::dec << " " << e.width << " x " << e.height;
    }
  }
}

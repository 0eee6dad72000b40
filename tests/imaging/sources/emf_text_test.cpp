// Text and clip regions of the EMF player, against glyph boxes that Pillow
// (FreeType underneath, a renderer we did not write) gives for the same
// DejaVu faces, and against regions whose pixels are known.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/sources/emf_player.h"
#include "imaging/sources/emf_records.h"
#include "tests/support/python_oracle.h"
#include "tests/support/image_test_support.h"
#include "tests/support/thread_cpu_time.h"
#include "tests/support/required_tool.h"

namespace {
namespace emf_text_test_local {  // apart from the names of the other sources of a unity batch

using Bytes = std::vector<uint8_t>;
using img::TRGB;

using image_test::Put16;
using image_test::Put32;
using image_test::Set32;

constexpr TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};
constexpr uint32_t RefOf(TRGB c) { return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16; }

using namespace img::emf;

// A picture of w x h pixels whose logical units are its pixels.
class EmfWriter {
 public:
  EmfWriter(int w, int h, uint16_t handles) : w_(w), h_(h) {
    Put32(b_, 1);
    Put32(b_, 88);
    for (int32_t v : {0, 0, w - 1, h - 1}) Put32(b_, uint32_t(v));
    for (int32_t v : {0, 0, w * 25, h * 25}) Put32(b_, uint32_t(v));  // 0.01 mm at 4 pixels a mm
    Put32(b_, 0x464D4520);
    Put32(b_, 0x10000);
    Put32(b_, 0);
    Put32(b_, 0);
    Put16(b_, handles);
    Put16(b_, 0);
    for (int i = 0; i < 3; ++i) Put32(b_, 0);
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
  // EMR_EXTCREATEFONTINDIRECTW with a LOGFONTW, selected at once.
  void Font(uint32_t index, int32_t height, int32_t weight = 400, bool italic = false, const std::u16string& face = u"",
            int32_t escapement = 0, bool underline = false) {
    Bytes p;
    Put32(p, index);
    for (int32_t v : {height, 0, escapement, escapement, weight}) Put32(p, uint32_t(v));
    p.push_back(italic ? 1 : 0);
    p.push_back(underline ? 1 : 0);
    p.push_back(0);  // strike-out
    p.push_back(0);  // charset
    for (int i = 0; i < 4; ++i) p.push_back(0);  // precisions, quality, pitch and family
    for (size_t i = 0; i < 32; ++i) Put16(p, i < face.size() ? face[i] : 0);
    Record(EMR_EXTCREATEFONTINDIRECTW, p);
    Ints(EMR_SELECTOBJECT, {int32_t(index)});
  }
  // EMR_EXTTEXTOUTW (or A for single bytes) at (x, y) with an optional box
  // and advances.
  void Text(int32_t x, int32_t y, const std::u16string& text, uint32_t options = 0,
            std::initializer_list<int32_t> box = {0, 0, -1, -1}, const std::vector<int32_t>& dx = {},
            bool wide = true, const std::string& bytes = {}, uint32_t graphicsMode = 1) {
    Bytes p;
    for (int32_t v : {0, 0, -1, -1}) Put32(p, uint32_t(v));  // bounds
    Put32(p, graphicsMode);
    Put32(p, 0);
    Put32(p, 0);
    const uint32_t count = wide ? uint32_t(text.size()) : uint32_t(bytes.size());
    const uint32_t offString = 76;
    const uint32_t stringBytes = (wide ? count * 2 : count + 3) & ~3u;
    Put32(p, uint32_t(x));
    Put32(p, uint32_t(y));
    Put32(p, count);
    Put32(p, offString);
    Put32(p, options);
    for (int32_t v : box) Put32(p, uint32_t(v));
    Put32(p, dx.empty() ? 0 : offString + stringBytes);
    if (wide) {
      for (char16_t c : text) Put16(p, c);
    } else {
      for (char c : bytes) p.push_back(uint8_t(c));
    }
    while (p.size() % 4 != 0) p.push_back(0);
    for (int32_t d : dx) Put32(p, uint32_t(d));
    Record(wide ? EMR_EXTTEXTOUTW : EMR_EXTTEXTOUTA, p);
  }
  // EMR_EXTSELECTCLIPRGN of rectangles in device pixels.
  void Region(uint32_t mode, const std::vector<std::array<int32_t, 4>>& rects) {
    Bytes p;
    if (rects.empty()) {
      Put32(p, 0);
      Put32(p, mode);
      Record(EMR_EXTSELECTCLIPRGN, p);
      return;
    }
    Put32(p, uint32_t(32 + 16 * rects.size()));
    Put32(p, mode);
    Put32(p, 32);
    Put32(p, 1);
    Put32(p, uint32_t(rects.size()));
    Put32(p, uint32_t(16 * rects.size()));
    std::array<int32_t, 4> bound{1 << 20, 1 << 20, -(1 << 20), -(1 << 20)};
    for (const auto& r : rects) {
      bound = {std::min(bound[0], r[0]), std::min(bound[1], r[1]), std::max(bound[2], r[2]), std::max(bound[3], r[3])};
    }
    for (int32_t v : bound) Put32(p, uint32_t(v));
    for (const auto& r : rects)
      for (int32_t v : r) Put32(p, uint32_t(v));
    Record(EMR_EXTSELECTCLIPRGN, p);
  }
  void Fill(TRGB colour, std::initializer_list<int32_t> rect) {
    Ints(EMR_CREATEBRUSHINDIRECT, {1, 0, int32_t(RefOf(colour)), 0});
    Ints(EMR_SELECTOBJECT, {1});
    Ints(EMR_SELECTOBJECT, {int32_t(0x80000008)});  // NULL_PEN
    Ints(EMR_RECTANGLE, rect);
  }
  Bytes Finish() {
    Ints(14, {0, 16, 20});
    Set32(b_, 48, uint32_t(b_.size()));
    Set32(b_, 52, records_);
    return b_;
  }
  int Width() const { return w_; }
  int Height() const { return h_; }

 private:
  Bytes b_;
  uint32_t records_ = 0;
  int w_, h_;
};

img::TMetafileCanvas Play(EmfWriter& e) {
  const Bytes bytes = e.Finish();
  img::TEmfHeaderInfo header;
  img::TMetafileCanvas canvas(e.Width(), e.Height(), kWhite);
  EXPECT_TRUE(img::ReadEmfHeader(bytes, header));
  EXPECT_TRUE(img::PlayEmf(bytes, header, canvas));
  return canvas;
}

TRGB At(const img::TMetafileCanvas& c, int x, int y) {
  const uint8_t* p = c.Row(y) + size_t(x) * 3;
  return TRGB{p[0], p[1], p[2]};
}
bool Same(TRGB a, TRGB b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // exclusive ends; all 0 when nothing is inked
};
Box InkBox(const img::TMetafileCanvas& c, TRGB paper = kWhite) {
  Box box{c.Width(), c.Height(), 0, 0};
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x)
      if (!Same(At(c, x, y), paper))
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1), std::max(box.y1, y + 1)};
  return box.x0 >= box.x1 ? Box{} : box;
}

const std::string kFonts = "/usr/share/fonts/truetype/dejavu/";

bool HavePillow() {
  int status = -1;
  lumora_test::RunPython("from PIL import Image, ImageFont\n", {}, {}, &status);
  return status == 0;
}

// Pillow's ink boxes: each input line is "font size anchor x y text-in-hex".
std::vector<Box> PillowInkBoxes(const std::string& lines, int w, int h) {
  const std::string script =
      "import sys\n"
      "from PIL import Image, ImageDraw, ImageFont\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    font, size, anchor, x, y, text = line.split(' ')\n"
      "    image = Image.new('L', (" + std::to_string(w) + ", " + std::to_string(h) + "), 0)\n"
      "    face = ImageFont.truetype(font, int(size))\n"
      "    ImageDraw.Draw(image).text((float(x), float(y)), bytes.fromhex(text).decode('utf-8'), fill=255, font=face, anchor=anchor)\n"
      "    box = image.getbbox() or (0, 0, 0, 0)\n"
      "    print(*box)\n";
  std::vector<Box> boxes;
  for (const std::string& line : lumora_test::SplitLines(lumora_test::RunPython(script, lines))) {
    std::istringstream in(line);
    Box b;
    in >> b.x0 >> b.y0 >> b.x1 >> b.y1;
    boxes.push_back(b);
  }
  return boxes;
}

std::string Hex(const std::string& utf8) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : utf8) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Each alignment, weight, slant and family lands its glyphs where FreeType
// through Pillow puts the same string at the same anchor.
TEST(EmfText, GlyphBoxesLandWhereTheAlignmentPutsThem) {
  LUMORA_REQUIRE_TOOL(HavePillow(), "python3-pil");
  struct Case {
    std::u16string text;
    std::string utf8;
    int32_t height, weight;
    bool italic;
    std::u16string face;
    int32_t align;
    const char* file;
    const char* anchor;
    int x, y;
  };
  const Case cases[] = {
      {u"Hello", "Hello", -20, 400, false, u"Arial", 0, "DejaVuSans.ttf", "la", 10, 10},
      {u"Hxg", "Hxg", -24, 400, false, u"", TA_BASELINE, "DejaVuSans.ttf", "ls", 20, 60},
      {u"Wy", "Wy", -18, 400, false, u"Tahoma", TA_BOTTOM, "DejaVuSans.ttf", "ld", 30, 70},
      {u"Ab", "Ab", -20, 400, false, u"", TA_RIGHT | TA_BASELINE, "DejaVuSans.ttf", "rs", 150, 50},
      {u"Mid", "Mid", -22, 400, false, u"", TA_CENTER, "DejaVuSans.ttf", "ma", 100, 20},
      {u"Bold", "Bold", -20, 700, false, u"Arial", 0, "DejaVuSans-Bold.ttf", "la", 10, 30},
      {u"Slant", "Slant", -20, 400, true, u"Arial", 0, "DejaVuSans-Oblique.ttf", "la", 10, 30},
      {u"Mono", "Mono", -20, 400, false, u"Courier New", 0, "DejaVuSansMono.ttf", "la", 10, 30},
      {u"Serif", "Serif", -20, 400, false, u"Times New Roman", 0, "DejaVuSerif.ttf", "la", 10, 30},
      {u"\u00c5\u20ac\u00df", "\xc3\x85\xe2\x82\xac\xc3\x9f", -26, 400, false, u"", 0, "DejaVuSans.ttf", "la", 40, 20},
  };
  const int w = 200, h = 100;
  std::string lines;
  for (const Case& c : cases)
    lines += kFonts + c.file + " " + std::to_string(-c.height) + " " + c.anchor + " " + std::to_string(c.x) + " " +
             std::to_string(c.y) + " " + Hex(c.utf8) + "\n";
  const std::vector<Box> want = PillowInkBoxes(lines, w, h);
  ASSERT_EQ(want.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.utf8);
    EmfWriter e(w, h, 4);
    e.Ints(EMR_SETBKMODE, {1});  // transparent
    e.Ints(EMR_SETTEXTALIGN, {c.align});
    e.Font(2, c.height, c.weight, c.italic, c.face);
    e.Text(c.x, c.y, c.text);
    const Box got = InkBox(Play(e));
    ASSERT_GT(want[i].x1, want[i].x0);
    EXPECT_NEAR(got.x0, want[i].x0, 1);
    EXPECT_NEAR(got.x1, want[i].x1, 1);
    EXPECT_NEAR(got.y0, want[i].y0, 1);
    EXPECT_NEAR(got.y1, want[i].y1, 1);
  }
}

// The text colour inks the glyphs; a transparent background leaves the rest
// of the cell as it was, an opaque one fills exactly the cell.
TEST(EmfText, ColourAndBackgroundMode) {
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque);
    EmfWriter e(120, 60, 4);
    e.Ints(EMR_SETTEXTCOLOR, {int32_t(RefOf(kRed))});
    e.Ints(EMR_SETBKCOLOR, {int32_t(RefOf(kGreen))});
    e.Ints(EMR_SETBKMODE, {opaque ? 2 : 1});
    e.Font(2, -30);
    e.Text(10, 10, u"IH");
    const img::TMetafileCanvas c = Play(e);
    bool fullInk = false;
    int greens = 0;
    for (int y = 0; y < c.Height(); ++y) {
      for (int x = 0; x < c.Width(); ++x) {
        const TRGB p = At(c, x, y);
        fullInk = fullInk || Same(p, kRed);
        if (Same(p, kGreen)) ++greens;
        // Every pixel is a mix of the text colour and what lay under it:
        // red over white keeps red full and green equal to blue; red over
        // green has no blue and red and green summing to full.
        if (Same(p, kWhite)) continue;
        if (opaque) {
          ASSERT_EQ(p.b, 0) << x << "," << y;
          ASSERT_NEAR(int(p.r) + int(p.g), 255, 1) << x << "," << y;
        } else {
          ASSERT_EQ(p.r, 255) << x << "," << y;
          ASSERT_EQ(p.g, p.b) << x << "," << y;
        }
      }
    }
    EXPECT_TRUE(fullInk);
    if (!opaque) {
      EXPECT_EQ(greens, 0);
      continue;
    }
    // The cell: from the reference point down by ascent plus descent of a
    // 30 pixel DejaVu Sans (0.928 and 0.236 of the em), across the advances.
    const Box cell = InkBox(c);
    EXPECT_EQ(cell.x0, 10);
    EXPECT_EQ(cell.y0, 10);
    EXPECT_NEAR(cell.y1 - cell.y0, 35, 1);
    EXPECT_TRUE(Same(At(c, 10, 10), kGreen));
    EXPECT_GT(greens, 100);
  }
}

// Advances from the record place each character; without them the face's
// own advances do. The current position carries text on when asked.
TEST(EmfText, AdvancesAndTheCurrentPosition) {
  EmfWriter apart(200, 60, 4);
  apart.Ints(EMR_SETBKMODE, {1});
  apart.Font(2, -20);
  apart.Text(10, 10, u"II", 0, {0, 0, -1, -1}, {100, 10});
  const img::TMetafileCanvas spread = Play(apart);
  EmfWriter one(200, 60, 4);
  one.Ints(EMR_SETBKMODE, {1});
  one.Font(2, -20);
  one.Text(10, 10, u"I");
  const Box single = InkBox(Play(one));
  const Box both = InkBox(spread);
  EXPECT_EQ(both.x0, single.x0);
  EXPECT_EQ(both.x1, single.x1 + 100);
  // Nothing between the two.
  for (int x = single.x1 + 1; x < single.x0 + 99; ++x)
    for (int y = 0; y < 60; ++y) ASSERT_TRUE(Same(At(spread, x, y), kWhite)) << x << "," << y;

  // "A" then "B" from the current position equals "AB" at once.
  EmfWriter pieces(200, 60, 4);
  pieces.Ints(EMR_SETBKMODE, {1});
  pieces.Font(2, -20);
  pieces.Ints(EMR_MOVETOEX, {15, 40});
  pieces.Ints(EMR_SETTEXTALIGN, {TA_UPDATECP | TA_BASELINE});
  pieces.Text(900, 900, u"A");  // the reference point is not used
  pieces.Text(900, 900, u"B");
  EmfWriter whole(200, 60, 4);
  whole.Ints(EMR_SETBKMODE, {1});
  whole.Font(2, -20);
  whole.Ints(EMR_SETTEXTALIGN, {TA_BASELINE});
  whole.Text(15, 40, u"AB");
  const img::TMetafileCanvas a = Play(pieces), b = Play(whole);
  EXPECT_GT(InkBox(b).x1, 0);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 200; ++x) ASSERT_TRUE(Same(At(a, x, y), At(b, x, y))) << x << "," << y;
}

// An escapement of 90 degrees runs the text up the page from its
// reference point, the glyphs' tops to the left of the baseline.
TEST(EmfText, EscapementTurnsTheBaseline) {
  EmfWriter e(100, 200, 4);
  e.Ints(EMR_SETBKMODE, {1});
  e.Ints(EMR_SETTEXTALIGN, {TA_BASELINE});
  e.Font(2, -20, 400, false, u"", 900);
  e.Text(50, 150, u"Hello");
  const Box box = InkBox(Play(e));
  EXPECT_LE(box.y1, 151);
  EXPECT_LT(box.y0, 150 - 40);
  EXPECT_GE(box.x0, 50 - 20);
  EXPECT_LT(box.x0, 50 - 10);  // the cap height of a 20 pixel em
  EXPECT_LE(box.x1, 51);

  // A world transform that turns the x axis up the page does the same to
  // text in the advanced graphics mode.
  EmfWriter turned(100, 200, 4);
  turned.Ints(EMR_SETBKMODE, {1});
  turned.Ints(EMR_SETTEXTALIGN, {TA_BASELINE});
  turned.Font(2, -20);
  Bytes x;
  for (float v : {0.0f, -1.0f, 1.0f, 0.0f, 0.0f, 0.0f}) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Put32(x, bits);
  }
  turned.Record(35, x);  // EMR_SETWORLDTRANSFORM
  turned.Text(-150, 50, u"Hello", 0, {0, 0, -1, -1}, {}, true, {}, 2);
  const Box world = InkBox(Play(turned));
  EXPECT_NEAR(world.x0, box.x0, 1);
  EXPECT_NEAR(world.x1, box.x1, 1);
  EXPECT_NEAR(world.y0, box.y0, 1);
  EXPECT_NEAR(world.y1, box.y1, 1);
}

// A clipped text box keeps the glyphs inside it; an opaque one is painted.
TEST(EmfText, ClippedAndOpaqueBoxes) {
  EmfWriter e(200, 60, 4);
  e.Ints(EMR_SETBKMODE, {1});
  e.Ints(EMR_SETBKCOLOR, {int32_t(RefOf(kGreen))});
  e.Font(2, -40);
  e.Text(10, 5, u"WWWW", ETO_CLIPPED, {20, 10, 60, 30});
  const Box box = InkBox(Play(e));
  EXPECT_GE(box.x0, 20);
  EXPECT_LE(box.x1, 60);
  EXPECT_GE(box.y0, 10);
  EXPECT_LE(box.y1, 30);
  EXPECT_GT(box.x1, box.x0);

  EmfWriter o(200, 60, 4);
  o.Ints(EMR_SETBKCOLOR, {int32_t(RefOf(kGreen))});
  o.Text(10, 10, u"", ETO_OPAQUE, {10, 10, 30, 30});
  const img::TMetafileCanvas c = Play(o);
  EXPECT_TRUE(Same(At(c, 20, 20), kGreen));
  EXPECT_TRUE(Same(At(c, 40, 20), kWhite));

  // Glyph indexes of a font that is not here draw nothing but the box.
  EmfWriter g(200, 60, 4);
  g.Ints(EMR_SETBKMODE, {1});
  g.Text(10, 10, u"\x0024\x0025", ETO_GLYPH_INDEX);
  EXPECT_EQ(InkBox(Play(g)).x1, 0);
}

// Single-byte text is Windows-1252.
TEST(EmfText, SingleByteTextIsWindows1252) {
  auto play = [](bool wide) {
    EmfWriter e(100, 60, 4);
    e.Ints(EMR_SETBKMODE, {1});
    e.Font(2, -30);
    if (wide)
      e.Text(10, 10, u"\u20ac\u00e9");
    else
      e.Text(10, 10, u"", 0, {0, 0, -1, -1}, {}, false, "\x80\xe9");
    return Play(e);
  };
  const img::TMetafileCanvas a = play(false), b = play(true);
  EXPECT_GT(InkBox(a).x1, 0);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_TRUE(Same(At(a, x, y), At(b, x, y)));
}

// A region of two rectangles leaves the gap between them unpainted, and the
// combining modes give the set each one names.
TEST(EmfClipRegion, RectanglesAndTheirCombinations) {
  {
    EmfWriter e(100, 100, 4);
    e.Region(5, {{10, 10, 40, 90}, {60, 10, 90, 90}});
    e.Fill(kBlack, {0, 0, 100, 100});
    const img::TMetafileCanvas c = Play(e);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        const bool inside = y >= 10 && y < 90 && ((x >= 10 && x < 40) || (x >= 60 && x < 90));
        ASSERT_TRUE(Same(At(c, x, y), inside ? kBlack : kWhite)) << x << "," << y;
      }
    }
  }
  // A: x in [10, 50); B: x in [30, 70); both over the rows [10, 90).
  struct Case {
    uint32_t mode;
    bool onlyA, both, onlyB, neither;
  };
  const Case cases[] = {
      {1, false, true, false, false},  // AND
      {2, true, true, true, false},    // OR
      {3, true, false, true, false},   // XOR
      {4, true, false, false, false},  // DIFF
      {5, false, true, true, false},   // COPY
  };
  for (const Case& m : cases) {
    SCOPED_TRACE(m.mode);
    EmfWriter e(100, 100, 4);
    e.Region(5, {{10, 10, 50, 90}});
    e.Region(m.mode, {{30, 10, 70, 90}});
    e.Fill(kBlack, {0, 0, 100, 100});
    const img::TMetafileCanvas c = Play(e);
    EXPECT_TRUE(Same(At(c, 20, 50), m.onlyA ? kBlack : kWhite));
    EXPECT_TRUE(Same(At(c, 40, 50), m.both ? kBlack : kWhite));
    EXPECT_TRUE(Same(At(c, 60, 50), m.onlyB ? kBlack : kWhite));
    EXPECT_TRUE(Same(At(c, 80, 50), m.neither ? kBlack : kWhite));
    EXPECT_TRUE(Same(At(c, 40, 95), kWhite));
  }
  // A rectangle taken out of the clip stays unpainted, the rest is drawn.
  {
    EmfWriter e(100, 100, 4);
    e.Ints(29, {20, 30, 60, 50});  // EMR_EXCLUDECLIPRECT
    e.Fill(kBlack, {0, 0, 100, 100});
    const img::TMetafileCanvas c = Play(e);
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        const bool excluded = x >= 20 && x < 60 && y >= 30 && y < 50;
        ASSERT_TRUE(Same(At(c, x, y), excluded ? kWhite : kBlack)) << x << "," << y;
      }
    }
  }
  // Text is kept to the region too, a saved state brings the region back,
  // and an empty copy removes it.
  EmfWriter e(100, 100, 4);
  e.Ints(EMR_SETBKMODE, {1});
  e.Font(2, -60);
  e.Ints(EMR_SAVEDC, {});
  e.Region(5, {{0, 0, 30, 100}, {70, 0, 100, 100}});
  e.Ints(EMR_SAVEDC, {});
  e.Region(5, {});
  e.Ints(EMR_RESTOREDC, {-1});
  e.Text(0, 10, u"\u2588\u2588\u2588");  // full blocks
  const img::TMetafileCanvas c = Play(e);
  for (int y = 0; y < 100; ++y)
    for (int x = 30; x < 70; ++x) ASSERT_TRUE(Same(At(c, x, y), kWhite)) << x << "," << y;
  EXPECT_TRUE(Same(At(c, 15, 40), kBlack));
  EXPECT_TRUE(Same(At(c, 85, 40), kBlack));
}

// Lengths, advance counts and rectangle counts beyond their record are
// refused; a long string at a huge size stays within the work budget.
TEST(EmfText, CountsBeyondTheRecordAreRefused) {
  struct Case {
    const char* name;
    std::function<void(EmfWriter&)> write;
  };
  auto rawText = [](EmfWriter& e, uint32_t count, uint32_t offString, uint32_t offDx) {
    e.Ints(EMR_EXTTEXTOUTW, {0, 0, -1, -1, 1, 0, 0, 10, 10, int32_t(count), int32_t(offString), 0, 0, 0, -1, -1,
                    int32_t(offDx), 0x00480048, 0x00480048});
  };
  const Case cases[] = {
      {"character count far beyond the record", [&](EmfWriter& e) { rawText(e, 0x7FFFFFFF, 76, 0); }},
      {"string offset beyond the record", [&](EmfWriter& e) { rawText(e, 2, 0xFFFFFFF0u, 0); }},
      {"advances beyond the record", [&](EmfWriter& e) { rawText(e, 4, 76, 80); }},
      {"region count beyond the record",
       [](EmfWriter& e) {
         e.Ints(EMR_EXTSELECTCLIPRGN, {48, 5, 32, 1, 0x10000000, 16, 0, 0, 10, 10, 0, 0, 10, 10});
         e.Fill(kBlack, {0, 0, 100, 100});
       }},
      {"region smaller than its header", [](EmfWriter& e) { e.Ints(EMR_EXTSELECTCLIPRGN, {8, 5, 32, 1}); }},
      {"font record cut short", [](EmfWriter& e) { e.Ints(EMR_EXTCREATEFONTINDIRECTW, {2, -20, 0}); }},
      {"huge glyphs of a long string",
       [](EmfWriter& e) {
         e.Font(2, -2000000000);
         e.Text(0, 0, std::u16string(4000, u'W'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = lumora_test::ThreadCpuTime();
    EmfWriter e(100, 100, 4);
    c.write(e);
    const img::TMetafileCanvas canvas = Play(e);
    EXPECT_LT(lumora_test::ThreadCpuTime() - start, std::chrono::seconds(5));
  }
  // The region whose count was refused left the clip alone: the fill is whole.
  EmfWriter e(100, 100, 4);
  e.Ints(EMR_EXTSELECTCLIPRGN, {48, 5, 32, 1, 0x10000000, 16, 0, 0, 10, 10, 0, 0, 10, 10});
  e.Fill(kBlack, {0, 0, 100, 100});
  EXPECT_TRUE(Same(At(Play(e), 50, 50), kBlack));
}

}  // namespace emf_text_test_local
}  // namespace

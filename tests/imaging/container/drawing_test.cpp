// Scaled drawing onto 24-bit bitmaps: alpha blending values, clipping at the
// edges, nearest-neighbour maps, every source format (floats limited to
// 0..255), file-located destinations, and destinations that are not 24-bit.
#include "imaging/container/drawing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {
namespace {

// The ASSERT inside this void helper ends just the helper when allocation fails; the calling test
// carries on. The memset covers w * 3 bytes of each row, so any padding after the last pixel keeps
// what Allocate left there.
void FillBGR(TImgBitmap& bitmap, int w, int h, uint8_t value) {
  ASSERT_TRUE(bitmap.Allocate(w, h, imgBGR24));
  for (int y = 0; y < h; ++y) std::memset(bitmap.GetScanline(y), value, size_t(w) * 3);
}

// Source pixel (x, y) has blue x, green y, red 100 + x + y.
void MakeCoordinates(TImgBitmap& bitmap, int w, int h) {
  // Each pixel encodes its own position, so a wrong source coordinate shows up as a wrong colour.
  // Red stays unique to x + y while that sum is at most 155; beyond it the byte wraps.
  ASSERT_TRUE(bitmap.Allocate(w, h, imgBGR24));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bitmap.GetScanline(y) + 3 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = uint8_t(100 + x + y);
    }
}

TRGB At(TImgBitmap& b, int x, int y) { return GetPixelRGB(b, x, y); }

TEST(DrawScaled, AlphaBlendsTowardsTheSource) {
  struct TCase {
    uint8_t alpha;
    bool full;
    uint8_t expected;
  };
  // 255 gives one level below the source (the blend shifts by 8 bits); a
  // channel whose Full is set is not blended at all.
  const TCase cases[] = {{255, false, 199}, {0, false, 0}, {128, false, 100}, {0, true, 200}};
  for (const TCase& c : cases) {
    TImgBitmap source, destination;
    FillBGR(source, 2, 2, 200);
    TImgBitmap* alpha = source.GetAlphaChannel();
    alpha->Fill(c.alpha);
    // The flag is set after Fill so that the case's own value is what DrawScaled sees.
    alpha->SetFull(c.full);
    FillBGR(destination, 4, 4, 0);
    // The arguments are destination x, y, width, height, then the same four for the source, then
    // the use-alpha switch. The 2x2 block covers columns and rows 1 to 2, which leaves (0, 0) and
    // (3, 3) as untouched corners.
    DrawScaled(source, destination, 1, 1, 2, 2, 0, 0, 2, 2, true);
    EXPECT_EQ(At(destination, 1, 1), (TRGB{c.expected, c.expected, c.expected})) << int(c.alpha);
    EXPECT_EQ(At(destination, 0, 0), (TRGB{0, 0, 0}));
    EXPECT_EQ(At(destination, 3, 3), (TRGB{0, 0, 0}));
  }
  // Without the use-alpha switch, or without a channel, every pixel replaces.
  TImgBitmap source, destination;
  FillBGR(source, 2, 2, 200);
  // Alpha 0 with Full off would keep the destination black if it were applied, so a result of 200
  // shows that the switch turned it off.
  source.GetAlphaChannel()->Fill(0);
  source.GetAlphaChannel()->SetFull(false);
  FillBGR(destination, 2, 2, 0);
  DrawScaled(source, destination, 0, 0, 2, 2, 0, 0, 2, 2, false);
  EXPECT_EQ(At(destination, 1, 1), (TRGB{200, 200, 200}));
}

TEST(DrawScaled, ClipsAtTheDestinationEdges) {
  TImgBitmap source, destination;
  MakeCoordinates(source, 10, 10);
  FillBGR(destination, 100, 20, 7);
  // The block would span columns 95 to 104, but the row ends at 99, so five columns land and blue
  // runs from 0 to 4. Column 94 checks that nothing spills to the left.
  DrawScaled(source, destination, 95, 2, 10, 10, 0, 0, 10, 10, false);
  for (int x = 95; x < 100; ++x) EXPECT_EQ(At(destination, x, 2).b, x - 95);
  EXPECT_EQ(At(destination, 94, 2), (TRGB{7, 7, 7}));

  // A negative position moves into the source by the same distance.
  FillBGR(destination, 6, 6, 7);
  DrawScaled(source, destination, -3, -2, 10, 10, 0, 0, 10, 10, false);
  // Destination (0, 0) takes source (3, 2), whose red is 100 + 3 + 2 = 105; (5, 5) takes (8, 7),
  // whose red is 115.
  EXPECT_EQ(At(destination, 0, 0), (TRGB{3, 2, 105}));
  EXPECT_EQ(At(destination, 5, 5), (TRGB{8, 7, 115}));

  // Positions at or beyond the right or bottom edge, or zero sizes: nothing.
  FillBGR(destination, 6, 6, 7);
  DrawScaled(source, destination, 6, 0, 3, 3, 0, 0, 3, 3, false);
  DrawScaled(source, destination, 0, 6, 3, 3, 0, 0, 3, 3, false);
  DrawScaled(source, destination, 0, 0, 0, 3, 0, 0, 3, 3, false);
  DrawScaled(source, destination, 0, 0, 3, 3, 0, 0, 3, 0, false);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(At(destination, x, y), (TRGB{7, 7, 7}));
}

TEST(DrawScaled, NearestNeighbourMapsAndSourceRectanglesStayInside) {
  TImgBitmap source, destination;
  MakeCoordinates(source, 4, 4);
  FillBGR(destination, 8, 8, 0);
  // Enlarging 4 to 8 maps x to x * 4 / 8, which is x / 2, so each source pixel fills a 2x2 block.
  DrawScaled(source, destination, 0, 0, 8, 8, 0, 0, 4, 4, false);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(At(destination, x, y), At(source, x / 2, y / 2));

  FillBGR(destination, 2, 2, 0);
  // Shrinking 4 to 2 maps destination 1 to 1 * 4 / 2 = 2, so source pixels 1 and 3 are skipped
  // rather than averaged.
  DrawScaled(source, destination, 0, 0, 2, 2, 0, 0, 4, 4, false);
  EXPECT_EQ(At(destination, 1, 1), At(source, 2, 2));

  // A source rectangle running past the source: positions stay inside.
  FillBGR(destination, 20, 20, 0);
  DrawScaled(source, destination, 0, 0, 20, 20, 2, 3, 50, 50, false);
  // The start (9, 9) lies wholly outside the 4x4 source and is pulled back to its last pixel, (3,
  // 3). This call redraws the whole area of the previous one, which would have left source (2, 3)
  // at the origin.
  DrawScaled(source, destination, 0, 0, 20, 20, 9, 9, 3, 3, true);
  EXPECT_EQ(At(destination, 0, 0), At(source, 3, 3));
}

TEST(DrawScaled, EverySourceFormatDrawsItsGetPixelRGBColours) {
  const TImgPixelFormat formats[] = {imgBW1,  imgPal8, imgGray8, imgGray16,
                                     imgBGR24, ie32f,  imgCMYK,  imgRGB48};
  for (TImgPixelFormat format : formats) {
    SCOPED_TRACE(int(format));
    TImgBitmap source, destination;
    // Nine pixels are not a multiple of eight, so a 1-bit row ends in a partly used byte: (9 * 1 +
    // 7) / 8 = 2 bytes.
    ASSERT_TRUE(source.Allocate(9, 3, format));
    const int bits = source.BitCount();
    for (int y = 0; y < 3; ++y) {
      uint8_t* row = source.GetScanline(y);
      for (int i = 0; i < (9 * bits + 7) / 8; ++i) row[i] = uint8_t(i * 37 + y * 101 + 13);
      // Arbitrary bytes read as floats could be NaN or far out of range, so float rows are
      // overwritten with 0 to 1 in steps of 1/8.
      if (format == ie32f)
        for (int x = 0; x < 9; ++x) {
          const float f = float(x) / 8.0f;
          std::memcpy(row + 4 * x, &f, 4);
        }
    }
    // The loop does nothing for a format whose palette length is 0. For the others the three
    // channels differ by entry, so a wrong index or swapped channels would show.
    for (int i = 0; i < source.GetPaletteLength(); ++i)
      source.SetPaletteEntry(i, TRGB{uint8_t(i), uint8_t(i * 2), uint8_t(255 - i)});
    FillBGR(destination, 9, 3, 0);
    DrawScaled(source, destination, 0, 0, 9, 3, 0, 0, 9, 3, false);
    // The expected colour comes from GetPixelRGB on the source, so this checks that drawing and
    // single-pixel reading agree for each format, not what the colours themselves should be.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 9; ++x) ASSERT_EQ(At(destination, x, y), At(source, x, y)) << x << "," << y;
  }
}

TEST(DrawScaled, FloatsOutsideZeroToOneAreLimitedNotWrapped) {
  const float values[] = {-0.5f, 1.01f, 1.5f, 0.5f};
  // 0.5 * 255 = 127.5 is truncated to 127. Without the limit, 1.01 * 255 = 257 would wrap to 1 in
  // a byte, turning a nearly white pixel nearly black.
  const uint8_t expected[] = {0, 255, 255, 127};
  TImgBitmap source, destination;
  ASSERT_TRUE(source.Allocate(4, 1, ie32f));
  std::memcpy(source.GetScanline(0), values, sizeof values);
  FillBGR(destination, 4, 1, 9);
  DrawScaled(source, destination, 0, 0, 4, 1, 0, 0, 4, 1, false);
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(At(destination, x, 0), (TRGB{expected[x], expected[x], expected[x]})) << values[x];
}

TEST(DrawScaled, FileLocatedDestinationIsDrawnRowByRow) {
  TImgBitmap source, destination;
  MakeCoordinates(source, 16, 16);
  // The threshold has to be set before FillBGR, because that helper makes the allocation whose
  // location is checked below.
  destination.MemoryThreshold = 0;  // rows in a temporary file
  FillBGR(destination, 32, 32, 0);
  ASSERT_EQ(destination.Location(), imgTempFile);
  source.GetAlphaChannel()->Fill(255);
  source.GetAlphaChannel()->SetFull(false);
  DrawScaled(source, destination, 0, 0, 32, 32, 0, 0, 16, 16, true);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const TRGB s = At(source, x / 2, y / 2), d = At(destination, x, y);
      // Alpha 255 over black gives (s * 255) >> 8, one less than the source: 15 becomes 3825 >> 8
      // = 14. Zero stays 0, hence the separate case.
      ASSERT_EQ(d.b, s.b == 0 ? 0 : s.b - 1) << x << "," << y;
    }
  EXPECT_EQ(source.Access, imgReadWrite);  // restored
}

TEST(DrawScaled, RefusesDestinationsThatAreNot24Bit) {
  TImgBitmap source;
  MakeCoordinates(source, 100, 100);
  for (TImgPixelFormat format : {imgBW1, imgGray8, imgPal8, imgRGB48}) {
    TImgBitmap destination;
    ASSERT_TRUE(destination.Allocate(8, 2, format));
    // Row 0 is copied as Allocate left it, over the full RowLength, so a write into the padding
    // would be noticed as well.
    const std::vector<uint8_t> before(destination.GetScanline(0),
                                      destination.GetScanline(0) + destination.RowLength());
    // Three bytes a pixel into a 1-bit row would overrun the heap block.
    DrawScaled(source, destination, 0, 0, 100, 100, 0, 0, 100, 100, false);
    EXPECT_EQ(std::vector<uint8_t>(destination.GetScanline(0),
                                   destination.GetScanline(0) + destination.RowLength()),
              before);
  }
}

TEST(DrawScaled, OntoItselfReadsTheOriginalPixels) {
  TImgBitmap image;
  MakeCoordinates(image, 6, 6);
  // Source and destination overlap, shifted by one pixel diagonally. A plain in-place copy from
  // the top left would read pixels it had just written: (2, 2) would take the new (1, 1), and so
  // on, spreading (0, 0, 100) down the diagonal. Getting (4, 4, 108) at (5, 5) rules that out.
  DrawScaled(image, image, 1, 1, 5, 5, 0, 0, 5, 5, false);
  EXPECT_EQ(At(image, 5, 5), (TRGB{4, 4, 108}));
  EXPECT_EQ(At(image, 1, 1), (TRGB{0, 0, 100}));
}

}  // namespace
}  // namespace img

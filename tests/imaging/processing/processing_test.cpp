// The processing object: target sizes of Resample, the routes of ResampleTo
// by pixel format and alpha channel, undo, an attached TBitmap, and the
// shared arithmetic routines.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/processing/processing.h"
#include "imaging/container/tbitmap.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace img {
namespace {

// Equal channels make a wrong byte order invisible, so callers can check rows with AllBytes alone.
void FillGrey24(TImgBitmap& bitmap, int w, int h, uint8_t value) {
  ASSERT_TRUE(image_test::MakeColourImage(bitmap, w, h, [=](int, int) { return TRGB{value, value, value}; }));
}

// bytesPerRow is the used length, three times the width for 24-bit images, so padding at the end
// of a scanline is not compared.
bool AllBytes(TImgBitmap& bitmap, int bytesPerRow, uint8_t value) {
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < bytesPerRow; ++x)
      if (row[x] != value) return false;
  }
  return true;
}

TEST(ProcessingResample, TargetSizes) {
  // W and H are the requested size, w and h the expected one. A lone -1 keeps the proportions (400
  // * 90 / 300 = 120), 0 keeps that side as it is, and other negatives count by magnitude, so -5
  // gives 5. With -1 and 0 together, the width works out at 400 * 0 / 300 = 0 and is raised to 1,
  // while the height stays 300.
  struct Case {
    int sw, sh, W, H, w, h;
  } cases[] = {
      {400, 300, -1, 90, 120, 90}, {400, 300, 200, -1, 200, 150}, {400, 300, 0, 50, 400, 50},
      {400, 300, -1, -1, 400, 300}, {400, 300, -1, 0, 1, 300},    {10, 10, -5, 20, 5, 20},
      {10, 10, 3, -7, 3, 7},
  };
  for (const Case& c : cases) {
    TImageProc proc;
    proc.AutoUndo = false;
    FillGrey24(proc.Image(), c.sw, c.sh, 50);
    proc.Resample(c.W, c.H, rfLanczos3);
    EXPECT_EQ(proc.Image().Width(), c.w) << c.W << "," << c.H;
    EXPECT_EQ(proc.Image().Height(), c.h) << c.W << "," << c.H;
    // A flat image must stay exactly flat at every size. Filter weights that did not add up to
    // one, most likely at the borders, would shift the 50.
    EXPECT_TRUE(AllBytes(proc.Image(), c.w * 3, 50));
  }
}

TEST(ProcessingResample, EmptyImageDoesNothingAndKeepsNoUndo) {
  TImageProc proc;
  proc.Resample(10, 10, rfLanczos3);
  EXPECT_TRUE(proc.Image().IsEmpty());
  // AutoUndo keeps its default here, so the zero shows that the empty image is turned away before
  // a copy is kept.
  EXPECT_EQ(proc.UndoCount(), 0);
}

TEST(ProcessingResample, AbsurdTargetIsRefused) {
  TImageProc proc;
  proc.AutoUndo = false;
  FillGrey24(proc.Image(), 4, 4, 7);
  // With a square source, -1 beside 2000000000 derives a second side just as large. In the last
  // pair each side fits an int easily, but the product is 2^40 pixels, so the check has to cover
  // the area as well as the sides.
  const std::pair<int, int> targets[] = {{2000000000, 2000000000}, {-1, 2000000000},
                                         {2000000000, -1}, {1 << 20, 1 << 20}};
  for (auto [w, h] : targets) {
    proc.Resample(w, h, rfLanczos3);
    EXPECT_EQ(proc.Image().Width(), 4);
    EXPECT_EQ(proc.Image().Height(), 4);
  }
}

TEST(ProcessingResample, NearestStretchRepeatsAndSkipsColumns) {
  // Each column holds 10 times its index, so an output byte names the source column it came from.
  // Going from 4 to 8 columns, x * 4 / 8 repeats each one; going to 2, x * 4 / 2 picks columns 0
  // and 2.
  struct Case {
    int w;
    std::vector<int> columns;
  } cases[] = {{8, {0, 0, 1, 1, 2, 2, 3, 3}}, {2, {0, 2}}};
  for (const Case& c : cases) {
    TImageProc proc;
    proc.AutoUndo = false;
    ASSERT_TRUE(proc.Image().Allocate(4, 1, imgBGR24));
    for (int x = 0; x < 4; ++x) std::memset(proc.Image().GetScanline(0) + 3 * x, 10 * x, 3);
    proc.Resample(c.w, 0, rfNone);
    ASSERT_EQ(proc.Image().Width(), c.w);
    for (int x = 0; x < c.w; ++x) EXPECT_EQ(proc.Image().GetScanline(0)[3 * x], 10 * c.columns[x]);
  }
}

TEST(ProcessingResample, NearestStretchOfBitsAndProgress) {
  TImgBitmap src, dst;
  ASSERT_TRUE(src.Allocate(4, 2, imgBW1));
  src.GetScanline(0)[0] = 0xA0;  // 1 0 1 0
  src.GetScanline(1)[0] = 0x50;  // 0 1 0 1
  ASSERT_TRUE(dst.Allocate(8, 4, imgBW1));
  std::vector<int> events;
  StretchNearest(src, dst, nullptr, [&](void*, int per) { events.push_back(per); });
  // Doubling each bit of 1010 gives 11001100, which is 0xCC, and 0101 gives 00110011, which is
  // 0x33. Target rows 0 and 1 both come from source row 0, and row 2 is the first from source row
  // 1.
  EXPECT_EQ(dst.GetScanline(0)[0], 0xCC);
  EXPECT_EQ(dst.GetScanline(1)[0], 0xCC);
  EXPECT_EQ(dst.GetScanline(2)[0], 0x33);
  // The divisor is half a row more than the height, so the last of the four rows reports 66.67 cut
  // to 66 and the sequence ends short of 100.
  EXPECT_EQ(events, (std::vector<int>{0, 22, 44, 66}));  // Trunc(100 / 4.5 * y)
}

TEST(ProcessingResample, TransparentPixelsTurnGrey) {
  TImageProc proc;
  proc.AutoUndo = false;
  FillGrey24(proc.Image(), 20, 20, 0);
  // The blue lies under zero alpha. If hidden colours leaked into the filter sums, the left of the
  // result would differ from the neutral 128 expected everywhere.
  for (int y = 0; y < 20; ++y) proc.Image().GetScanline(y)[0] = 255;  // a blue column
  TImgBitmap* alpha = proc.Image().GetAlphaChannel();
  ASSERT_NE(alpha, nullptr);
  alpha->Fill(0);
  proc.Resample(7, 5, rfLanczos3);
  EXPECT_TRUE(AllBytes(proc.Image(), 7 * 3, 128));
  ASSERT_TRUE(proc.Image().HasAlphaChannel());
  EXPECT_EQ(proc.Image().GetAlphaChannel()->Width(), 7);
  EXPECT_TRUE(AllBytes(*proc.Image().GetAlphaChannel(), 7, 0));
  // The resized alpha channel must also report that it is not fully opaque, in step with its
  // all-zero samples.
  EXPECT_FALSE(proc.Image().GetAlphaChannel()->Full());
}

TEST(ProcessingResample, BilevelBecomesGreyColour) {
  TImageProc proc;
  proc.AutoUndo = false;
  ASSERT_TRUE(proc.Image().Allocate(16, 16, imgBW1));
  // One byte covers eight of the sixteen pixels, so the black-white edge lies at x = 8. Each of
  // the 5 target columns spans 3.2 source pixels, and the middle one, centred on 8, mixes both
  // sides into a grey that one bit per pixel could not hold.
  for (int y = 0; y < 16; ++y) proc.Image().GetScanline(y)[0] = 0xFF;  // left half white
  proc.Resample(5, 5, rfLanczos3);
  ASSERT_EQ(proc.Image().PixelFormat(), imgBGR24);
  const uint8_t* row = proc.Image().GetScanline(2);
  EXPECT_GE(row[0], 240);  // the kernel reaches a little into the black half
  EXPECT_LE(row[3 * 4], 15);
  bool sawGrey = false;
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(row[3 * x], row[3 * x + 1]);
    EXPECT_EQ(row[3 * x], row[3 * x + 2]);
    sawGrey |= row[3 * x] > 0 && row[3 * x] < 255;
  }
  EXPECT_TRUE(sawGrey);
}

// Formats the 24-bit filters do not handle still come out computed.
TEST(ProcessingResample, OtherFormatsAreConvertedNotLeftBlank) {
  {
    TImageProc proc;
    proc.AutoUndo = false;
    ASSERT_TRUE(proc.Image().Allocate(30, 20, imgGray8));
    for (int y = 0; y < 20; ++y) std::memset(proc.Image().GetScanline(y), 77, 30);
    proc.Resample(11, 9, rfLanczos3);
    // 8-bit grey is the one filtered format in this test that comes back unchanged. The palette
    // and 16-bit images below end up as BGR24.
    EXPECT_EQ(proc.Image().PixelFormat(), imgGray8);
    EXPECT_TRUE(AllBytes(proc.Image(), 11, 77));
  }
  {
    TImageProc proc;
    proc.AutoUndo = false;
    ASSERT_TRUE(proc.Image().Allocate(30, 20, imgPal8));
    // Filtering has to work on the colours, since a mean of palette indices means nothing. Bytes
    // 15 to 17 below are column 5 in blue, green, red order, the same order as the TRGB
    // initialiser.
    proc.Image().SetPaletteEntry(3, TRGB{10, 20, 30});
    for (int y = 0; y < 20; ++y) std::memset(proc.Image().GetScanline(y), 3, 30);
    proc.Resample(11, 9, rfBell);
    ASSERT_EQ(proc.Image().PixelFormat(), imgBGR24);
    const uint8_t* row = proc.Image().GetScanline(4);
    EXPECT_EQ(row[15], 10);
    EXPECT_EQ(row[16], 20);
    EXPECT_EQ(row[17], 30);
  }
  {
    TImageProc proc;
    proc.AutoUndo = false;
    ASSERT_TRUE(proc.Image().Allocate(12, 10, imgGray16));
    for (int y = 0; y < 10; ++y) {
      uint8_t* row = proc.Image().GetScanline(y);
      // The low byte comes first. Reducing 0x8000 to eight bits leaves the high byte 0x80, hence
      // the 128 expected in all channels.
      for (int x = 0; x < 12; ++x) row[2 * x] = 0x00, row[2 * x + 1] = 0x80;  // 32768
    }
    proc.Resample(5, 4, rfFastLinear);
    ASSERT_EQ(proc.Image().PixelFormat(), imgBGR24);
    EXPECT_TRUE(AllBytes(proc.Image(), 5 * 3, 128));
  }
  {
    // Without a filter a palette image keeps its format and its colours.
    TImageProc proc;
    proc.AutoUndo = false;
    ASSERT_TRUE(proc.Image().Allocate(4, 4, imgPal8));
    proc.Image().SetPaletteEntry(1, TRGB{1, 2, 3});
    // Nearest sampling copies whole pixels and mixes nothing, so the indices stay valid and no
    // conversion to 24 bits is needed.
    proc.Resample(8, 8, rfNone);
    ASSERT_EQ(proc.Image().PixelFormat(), imgPal8);
    TRGB entry;
    proc.Image().GetPaletteEntry(1, entry);
    EXPECT_EQ(entry, (TRGB{1, 2, 3}));
  }
}

TEST(ProcessingResample, SinglePixelFillsTheTarget) {
  TImageProc proc;
  proc.AutoUndo = false;
  ASSERT_TRUE(proc.Image().Allocate(1, 1, imgBGR24));
  uint8_t* p = proc.Image().GetScanline(0);
  p[0] = 1, p[1] = 2, p[2] = 3;
  proc.Resample(6, 4, rfMitchell);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const uint8_t* q = proc.Image().GetScanline(y) + 3 * x;
      // The weights 1, 10 and 100 fold the three channels into one comparison: 1 + 20 + 300 = 321.
      // Swapped channels would change the sum.
      EXPECT_EQ(q[0] + 10 * q[1] + 100 * q[2], 321);
    }
}

// Images in the temporary-file location resample to the same pixels as in
// memory.
TEST(ProcessingResample, FileLocatedImagesGiveTheSamePixels) {
  // Both runs need the same varied pixels. Neighbouring bytes differ by 7 and rows by 13, modulo
  // 256, so a misplaced row or column alters the result.
  auto makeSource = [](TImgBitmap& b) {
    ASSERT_TRUE(b.Allocate(60, 40, imgBGR24));
    for (int y = 0; y < 40; ++y) {
      uint8_t* row = b.GetScanline(y);
      for (int x = 0; x < 180; ++x) row[x] = uint8_t((x * 7 + y * 13) & 0xFF);
    }
  };
  TImgBitmap memorySource, memoryTarget;
  makeSource(memorySource);
  ASSERT_TRUE(memoryTarget.Allocate(25, 17, imgBGR24));
  ResampleTo(memorySource, memoryTarget, rfLanczos3);

  const int64_t saved = GlobalMemoryThreshold;
  // The threshold is global and is read when images are allocated, so it has to drop before both
  // the source and the target are created.
  GlobalMemoryThreshold = 16;
  TImgBitmap fileSource, fileTarget;
  makeSource(fileSource);
  ASSERT_TRUE(fileTarget.Allocate(25, 17, imgBGR24));
  ResampleTo(fileSource, fileTarget, rfLanczos3);
  // Without this check the comparison could pass with both images still in memory. The threshold
  // goes back to its saved value before the requirement is tested, so leaving the test there does
  // not affect later ones.
  const bool inFiles = fileSource.Location() == imgTempFile && fileTarget.Location() == imgTempFile;
  GlobalMemoryThreshold = saved;
  LUMORA_REQUIRE(inFiles, "a writable temporary folder for file-located images");
  for (int y = 0; y < 17; ++y) {
    // 75 bytes are the 25 pixels of one target row, without padding.
    std::vector<uint8_t> a(memoryTarget.GetScanline(y), memoryTarget.GetScanline(y) + 75);
    std::vector<uint8_t> b(fileTarget.GetScanline(y), fileTarget.GetScanline(y) + 75);
    EXPECT_EQ(a, b) << "row " << y;
  }
}

TEST(ProcessingUndo, ResampleKeepsOneCopyWithItsCaption) {
  TImageProc proc;
  FillGrey24(proc.Image(), 40, 30, 9);
  proc.Resample(-1, 15, rfTriangle);
  ASSERT_EQ(proc.UndoCount(), 1);
  // The caption records the arguments as passed, not the size worked out from them, which is 20 x
  // 15.
  EXPECT_EQ(proc.UndoCaption(0), "Resample -1,15");
  EXPECT_EQ(proc.Image().Width(), 20);
  proc.Resample(-1, -1, rfTriangle);  // copy taken, size unchanged
  EXPECT_EQ(proc.UndoCount(), 1);     // limit 1: the older copy was dropped
  EXPECT_EQ(proc.UndoCaption(0), "Resample -1,-1");
  proc.SetUndoLimit(0);
  // A limit of 0 is raised to 1, so one copy stays available.
  EXPECT_EQ(proc.UndoLimit(), 1);
  proc.SetUndoLimit(3);
  // Raising the limit keeps the existing copy. Index 0 is the newest entry, so the "-1,-1" copy
  // now moves to index 1.
  proc.Resample(10, 10, rfTriangle);
  ASSERT_EQ(proc.UndoCount(), 2);
  proc.UndoAt(1);  // the 20 x 15 copy taken before "-1,-1"
  EXPECT_EQ(proc.Image().Width(), 20);
  proc.Undo();  // newest: the 20 x 15 image before "10,10"
  EXPECT_EQ(proc.Image().Height(), 15);
  // Restoring does not use up a copy, so the same entry can be restored again.
  EXPECT_EQ(proc.UndoCount(), 2);  // entries stay
}

TEST(ProcessingConvert, ThumbnailRoadConversions) {
  TImageProc proc;
  ASSERT_TRUE(proc.Image().Allocate(10, 2, imgBW1));  // undo copies need 2 x 2
  // The highest bit is the leftmost pixel. 0xA5 is 10100101, and the top two bits of 0xC0 supply
  // pixels 8 and 9.
  proc.Image().GetScanline(0)[0] = 0xA5;
  proc.Image().GetScanline(0)[1] = 0xC0;
  proc.ConvertTo24Bit();
  ASSERT_EQ(proc.Image().PixelFormat(), imgBGR24);
  const int white[10] = {1, 0, 1, 0, 0, 1, 0, 1, 1, 1};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(proc.Image().GetScanline(0)[3 * x], white[x] ? 255 : 0);
  EXPECT_EQ(proc.UndoCaption(0), "ConvertTo24Bit");
  proc.ConvertTo24Bit();  // already 24-bit: no undo copy either
  EXPECT_EQ(proc.UndoCaption(0), "ConvertTo24Bit");

  TImageProc colours;
  colours.AutoUndo = false;
  FillGrey24(colours.Image(), 8, 8, 90);
  TRGB palette[256];
  // The colours are reduced but the pixels stay 24-bit. A picture of one colour fits any palette,
  // so 90 has to survive, and turning it to grey must leave it alone too.
  colours.ConvertToPalette(256, palette, 1);
  EXPECT_EQ(colours.Image().PixelFormat(), imgBGR24);
  EXPECT_TRUE(AllBytes(colours.Image(), 24, 90));
  colours.ConvertToGray();
  EXPECT_TRUE(AllBytes(colours.Image(), 24, 90));
}

TEST(ProcessingAttached, TBitmapIsResampledInPlace) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(pf24bit);
  bitmap.SetSize(40, 30);
  for (int y = 0; y < 30; ++y) std::memset(bitmap.ScanLine(y), 200, 120);
  TImageProc proc;
  proc.AutoUndo = false;
  proc.SetAttachedBitmap(&bitmap);
  proc.Resample(-1, 15, rfLanczos3);
  EXPECT_EQ(bitmap.Width(), 20);
  EXPECT_EQ(bitmap.Height(), 15);
  // Byte 30 is the blue of column 10, near the middle of the 20 x 15 result, so the new pixels did
  // reach the attached bitmap.
  EXPECT_EQ(bitmap.ScanLine(7)[30], 200);
  proc.SetAttachedBitmap(nullptr);
  // Detaching leaves the processor with an empty image, while the TBitmap keeps its resampled
  // size.
  EXPECT_TRUE(proc.Image().IsEmpty());
  EXPECT_EQ(bitmap.Width(), 20);
}

TEST(ProcessingArithmetic, SharedRoutines) {
  // Negative inputs tell these routines apart: -2.1 rounds up to -2 and down to -3, while plain
  // truncation would give -2 for both.
  EXPECT_EQ(CeilInt(2.1L), 3);
  EXPECT_EQ(CeilInt(-2.1L), -2);
  EXPECT_EQ(CeilInt(4.0L), 4);
  EXPECT_EQ(FloorInt(-2.1L), -3);
  EXPECT_EQ(FloorInt(2.9L), 2);
  EXPECT_EQ(RoundHalfEven(2.5L), 2);
  EXPECT_EQ(RoundHalfEven(3.5L), 4);
  EXPECT_EQ(RoundHalfEven(-2.5L), -2);
  EXPECT_EQ(RoundHalfEven(-2.6L), -3);
  // Exact halves go to the even neighbour. 1e17 + 2.5 lies beyond 2^53, where a double cannot hold
  // the half, so that row relies on a wider long double. The value just below 0.5 must not be
  // pushed up to 1, as adding 0.5 and flooring could do.
  struct Tie {
    long double x;
    int64_t expected;
  } ties[] = {{0.5L, 0},   {1.5L, 2},   {-0.5L, 0},  {-1.5L, -2}, {127.5L, 128},
              {128.5L, 128}, {0.49999999999999999L, 0}, {1e15L + 0.5L, 1000000000000000},
              {1e17L + 2.5L, 100000000000000002}, {-7.5e18L, -7500000000000000000}};
  for (const Tie& t : ties) EXPECT_EQ(RoundHalfEven(t.x), t.expected) << double(t.x);
  EXPECT_EQ(TruncTowardZero(-2.9L), -2);
  EXPECT_EQ(ClampByte(-3), 0);
  EXPECT_EQ(ClampByte(300), 255);
  EXPECT_EQ(ClampInt(5, 7, 9), 7);
  EXPECT_EQ(ClampInt(12, 7, 9), 9);
  // Red sits in the lowest byte: 0x56 and 0x12 change places, 0x34 stays, and the top byte 0x7F is
  // dropped. SameColor ignores that top byte as well.
  EXPECT_EQ(ExchangeRedBlue(int32_t(0x7F123456)), 0x563412);
  EXPECT_TRUE(SameColor(0x01ABCDEF, 0x02ABCDEF));
  EXPECT_EQ(TColorToRGB(0x0000FF), (TRGB{0, 0, 255}));  // clRed
  EXPECT_EQ(GrayOfColor(MakeRGB(255, 0, 0)), 53);
  // Each axis is ordered separately: 5 and 2 are swapped, while 1 and 4 are already in order and
  // stay.
  int32_t x1 = 5, y1 = 1, x2 = 2, y2 = 4;
  OrderRect(x1, y1, x2, y2);
  EXPECT_EQ(x1, 2);
  EXPECT_EQ(x2, 5);
  EXPECT_EQ(y1, 1);
  EXPECT_EQ(DMin(1.0, 1.0), 1.0);
}

}  // namespace
}  // namespace img

// TImgMask and the transparency hand-over between masks and alpha channels.
#include <climits>
#include <cstring>

#include <gtest/gtest.h>

#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"

namespace img {
namespace {

TEST(Mask, ReaderProtocolReachesTheAlphaChannelAndBack) {
  TImgMask mask;
  ASSERT_TRUE(mask.Allocate(5, 3, 8));
  // Fill updates Full from the value but leaves the bounding box alone, so IsEmpty is still true:
  // it reports on the box, not on the stored values.
  mask.Fill(255);
  EXPECT_TRUE(mask.Full);
  EXPECT_TRUE(mask.IsEmpty());
  mask.SetPixel(4, 2, 0);    // transparent
  mask.SetPixel(0, 1, 100);  // partial
  EXPECT_FALSE(mask.Full);
  // CheckFull works the flag out again from the pixels; two of them are below 255, so it has to
  // stay false.
  mask.CheckFull();
  EXPECT_FALSE(mask.Full);

  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(5, 3, imgBGR24));
  TImgBitmap* alpha = image.GetAlphaChannel();
  alpha->AlphaFromMask(&mask);
  EXPECT_EQ(alpha->GetPixelFormat(), imgGray8);
  EXPECT_FALSE(alpha->Full());
  EXPECT_EQ(image.GetAlpha(4, 2), 0);
  EXPECT_EQ(image.GetAlpha(0, 1), 100);
  EXPECT_EQ(image.GetAlpha(3, 2), 255);

  TImgMask back;
  // The receiving mask starts unallocated; the call gives it its size and 8-bit depth as well as
  // its values, completing the round trip.
  alpha->MaskFromBitmap(back);
  EXPECT_EQ(back.BitsPerPixel(), 8);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(back.GetPixel(x, y), mask.GetPixel(x, y));
  EXPECT_FALSE(back.Full);

  // A fully opaque mask gives a full alpha channel.
  TImgMask opaque;
  opaque.Allocate(5, 3, 8);
  opaque.Fill(255);
  alpha->AlphaFromMask(&opaque);
  EXPECT_TRUE(alpha->Full());
  // A null mask is accepted and means fully opaque, so (4, 2), which was 0 after the first mask,
  // reads 255.
  alpha->AlphaFromMask(nullptr);
  EXPECT_TRUE(alpha->Full());
  EXPECT_EQ(image.GetAlpha(4, 2), 255);
}

TEST(Mask, FullFlagAndBoundingBox) {
  TImgMask bits;
  ASSERT_TRUE(bits.Allocate(10, 2, 1));
  bits.Fill(0);
  EXPECT_FALSE(bits.Full);
  bits.Fill(255);
  EXPECT_TRUE(bits.Full);

  bits.SetPixel(1, 1, 0);
  EXPECT_TRUE(bits.IsEmpty());  // a 0 does not widen the box
  bits.SetPixel(3, 1, 1);
  EXPECT_EQ(bits.Left, 3);
  EXPECT_EQ(bits.Top, 1);
  EXPECT_EQ(bits.Right, 3);
  EXPECT_EQ(bits.Bottom, 1);
  // A 1-bit mask returns the bit in its place within the byte, highest bit first: pixel 3 gives
  // 128 >> 3 = 16, not 1. Callers should test for non-zero.
  EXPECT_EQ(bits.GetPixel(3, 1), 128 >> 3);
  EXPECT_EQ(bits.GetPixel(1, 1), 0);

  // Only bits 0..9 count: the slack of a 10-pixel row does not.
  for (int y = 0; y < 2; ++y) {
    // Ten pixels use all of byte 0 and the top two bits of byte 1, which is 0xC0. Writing through
    // GetScanline bypasses SetPixel, so neither the flag nor the box follows until CheckFull is
    // called for the flag.
    bits.GetScanline(y)[0] = 0xFF;
    bits.GetScanline(y)[1] = 0xC0;
    bits.GetScanline(y)[2] = 0;
  }
  bits.CheckFull();
  EXPECT_TRUE(bits.Full);
  // Pixel 9 is the last one that counts, so clearing it tests the far end of the partial byte.
  bits.SetPixel(9, 0, 0);
  bits.CheckFull();
  EXPECT_FALSE(bits.Full);

  // Outside pixels are ignored and read as 0.
  bits.SetPixel(10, 0, 1);
  // Right is still 3 afterwards, so an ignored write does not widen the box either.
  bits.SetPixel(-1, 0, 1);
  EXPECT_EQ(bits.GetPixel(10, 0), 0);
  EXPECT_EQ(bits.Right, 3);
}

TEST(Mask, AllocationChecksItsArguments) {
  TImgMask mask;
  EXPECT_FALSE(mask.Allocate(4, 4, 4));
  // The byte count for these dimensions does not fit an int, so the request has to be refused
  // rather than wrapped to a small block.
  EXPECT_FALSE(mask.Allocate(INT_MAX, INT_MAX, 8));
  EXPECT_EQ(mask.GetScanline(0), nullptr);
  mask.SetPixel(0, 0, 1);  // no data: ignored
  EXPECT_EQ(mask.GetPixel(0, 0), 0);
}

TEST(Mask, CopyThroughMaskBlendsBySelection) {
  TImgBitmap destination, source;
  ASSERT_TRUE(destination.Allocate(4, 2, imgGray8));
  ASSERT_TRUE(source.Allocate(4, 2, imgGray8));
  source.Fill(200);
  destination.Fill(0);
  TImgMask mask;
  mask.Allocate(4, 2, 8);
  // The two selected pixels give a box of columns 1 to 2 and rows 0 to 1.
  mask.SetPixel(1, 0, 128);
  mask.SetPixel(2, 1, 255);
  mask.CopyThroughMask(destination, source, false, false, false);
  EXPECT_EQ(destination.GetScanline(0)[1], 100);
  // Mask value 255 copies the source exactly; the shifted blend would give (200 * 255) >> 8 = 199.
  // The value 128 does blend: (200 * 128) >> 8 = 100.
  EXPECT_EQ(destination.GetScanline(1)[2], 200);
  EXPECT_EQ(destination.GetScanline(0)[2], 0);  // inside the box, unselected

  // Toward a darker source the fraction rounds toward minus infinity.
  destination.Fill(201);
  source.Fill(0);
  mask.CopyThroughMask(destination, source, false, false, false);
  // -201 * 128 = -25728, which is -100.5 after division by 256 and shifts down to -101, leaving
  // 100. Rounding toward zero would leave 101.
  EXPECT_EQ(destination.GetScanline(0)[1], 201 + ((-201 * 128) >> 8));
}

TEST(Mask, CopyThroughMaskRelativeAndAlpha) {
  TImgBitmap image, work;
  ASSERT_TRUE(image.Allocate(6, 4, imgBGR24));
  ASSERT_TRUE(work.Allocate(2, 2, imgBGR24));  // worked copy of the box
  work.Fill(0xFFFFFF);
  TImgMask mask;
  mask.Allocate(6, 4, 1);
  mask.SetPixel(3, 1, 1);
  mask.SetPixel(4, 2, 1);
  // The box runs from (3, 1) to (4, 2), the size of work, and work is read relative to its corner:
  // image (3, 1) takes work (0, 0) and (4, 2) takes work (1, 1).
  mask.CopyThroughMask(image, work, false, true, true);
  EXPECT_EQ(GetPixelRGB(image, 3, 1), (TRGB{255, 255, 255}));
  EXPECT_EQ(GetPixelRGB(image, 4, 2), (TRGB{255, 255, 255}));
  EXPECT_EQ(GetPixelRGB(image, 4, 1), (TRGB{0, 0, 0}));
  EXPECT_EQ(image.GetAlpha(3, 1), 255);  // work has no alpha: 255
  EXPECT_EQ(image.GetAlpha(4, 1), 0);    // in the box, unselected
  EXPECT_EQ(image.GetAlpha(0, 0), 255);  // outside the box
  EXPECT_FALSE(image.GetAlphaChannel()->Full());
}

TEST(Mask, MaskOfAnotherSizeLeavesTheAlphaSize) {
  TImgBitmap image;
  ASSERT_TRUE(image.Allocate(4, 4, imgBGR24));
  TImgMask small;
  small.Allocate(2, 2, 8);
  small.Fill(255);
  // The 0 sits in the mask's last corner. Repeating the edge or stretching the mask over the 4x4
  // image would carry it to (3, 3), which must read 255.
  small.SetPixel(1, 1, 0);
  image.GetAlphaChannel()->AlphaFromMask(&small);
  TImgBitmap* alpha = image.GetAlphaChannel();
  EXPECT_EQ(alpha->GetWidth(), 4);
  EXPECT_EQ(alpha->GetHeight(), 4);
  EXPECT_EQ(image.GetAlpha(1, 1), 0);
  EXPECT_EQ(image.GetAlpha(2, 1), 255);  // beyond the mask: opaque
  EXPECT_EQ(image.GetAlpha(3, 3), 255);
}

}  // namespace
}  // namespace img

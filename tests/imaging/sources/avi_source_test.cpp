#include "imaging/sources/avi_source.h"

#include <gtest/gtest.h>

namespace {

TEST(AviFrameDelayMs, RateOverScaleWithoutDividingByZero) {
  struct Case {
    uint32_t rate, scale;
    int32_t ms;
  };
  const Case cases[] = {
      {25, 1, 40}, {30000, 1001, 33}, {1, 1, 1000}, {0, 1, 0}, {25, 0, 0}, {0, 0, 0},
      {1, 0xFFFFFFFFu, 0},  // beyond an int32 of milliseconds
  };
  for (const Case& c : cases) EXPECT_EQ(img::AviFrameDelayMs(c.rate, c.scale), c.ms) << c.rate << "/" << c.scale;
}

TEST(TImgAviSource, OpeningFailsAsAnUnavailableSource) {
  img::TImgAviSource source;
  img::TIOParamsVals params;
  params.AviFrameCount = 7;
  params.FormatId = 3;
  uint8_t abortFlag = 0;
  EXPECT_EQ(source.Open("/tmp/clip.avi", params, abortFlag), 0);
  EXPECT_EQ(abortFlag, 1);
  EXPECT_FALSE(source.IsOpen());
  EXPECT_EQ(params.AviFrameCount, 0);
  EXPECT_EQ(params.FormatId, 0);
  EXPECT_EQ(params.SourceFileName, "/tmp/clip.avi");

  img::TImgBitmap image;
  EXPECT_FALSE(source.ReadFrame(0, image, params));
  EXPECT_FALSE(source.ReadFrame(-1, image, params));
  EXPECT_TRUE(image.IsEmpty());
  source.Close();
  source.Close();
}

}  // namespace

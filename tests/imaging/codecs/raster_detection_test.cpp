// The PCX, DCX, Targa and PNM codecs as the I/O object meets them through
// the format registry: content detection picks each format from a stream our
// writers made, LoadFromStream reads it back, and a params-only read fills
// the size without touching the image.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/io/content_detection.h"
#include "tests/imaging/codecs/raster_test_support.h"

namespace img {
namespace {
namespace raster_detection_test_local {  // apart from the names of the other sources of a unity batch

TEST(RasterDetectionTest, WrittenStreamsAreDetectedAndReadBack) {
  raster_test::RegisterOnce();
  struct Case {
    int32_t format;
    int bits;
    int samples;
  };
  const Case cases[] = {{ioPCX, 8, 3}, {ioPCX, 8, 1}, {ioDCX, 8, 3}, {ioTGA, 8, 3},
                        {ioTGA, 8, 1}, {ioPXM, 8, 3}, {ioPXM, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.bits));
    TImageIO writer;
    raster_test::MakeFewColours(*writer.Image(), 21, 9);
    writer.IOParams().BitsPerSample = c.bits;
    writer.IOParams().SamplesPerPixel = c.samples;
    TImgMemoryStream stream;
    writer.SaveStreamAsType(stream, c.format);
    ASSERT_EQ(writer.AbortFlag, 0);
    const raster_test::Bytes written = raster_test::RgbOf(*writer.Image());

    stream.SetPosition(0);
    EXPECT_EQ(DetectStreamFormat(stream), c.format);
    stream.SetPosition(0);
    TImageIO reader;
    reader.LoadFromStream(stream);
    ASSERT_EQ(reader.AbortFlag, 0);
    EXPECT_EQ(reader.IOParams().FormatId, c.format);
    if (c.bits == 8) {
      EXPECT_EQ(raster_test::RgbOf(*reader.Image()), written);
    }
    EXPECT_EQ(reader.Image()->Width(), 21);

    stream.SetPosition(0);
    TImageIO params;
    params.ParamsFromStream(stream);
    EXPECT_EQ(params.AbortFlag, 0);
    EXPECT_EQ(params.IOParams().FormatId, c.format);
    EXPECT_EQ(params.IOParams().ImageHeight, 9);
    EXPECT_TRUE(params.Image()->IsEmpty());
  }
}

TEST(RasterDetectionTest, WbmpIsReachedByItsNumber) {
  raster_test::RegisterOnce();
  TImageIO writer;
  raster_test::MakeGradient(*writer.Image(), 10, 4);
  TImgMemoryStream stream;
  writer.SaveStreamAsType(stream, ioWBMP);
  ASSERT_EQ(writer.AbortFlag, 0);
  stream.SetPosition(0);
  TImageIO reader;
  reader.LoadStreamAsType(stream, ioWBMP);
  ASSERT_EQ(reader.AbortFlag, 0);
  EXPECT_EQ(reader.IOParams().FormatId, ioWBMP);
  EXPECT_EQ(reader.Image()->PixelFormat(), imgBW1);
  EXPECT_EQ(reader.Image()->Width(), 10);
}

}  // namespace raster_detection_test_local
}  // namespace
}  // namespace img

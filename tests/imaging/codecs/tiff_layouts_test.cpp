// TIFF layouts that libtiff, ImageMagick and Pillow read and that need more
// than the common strips: bytes filled lowest bit first, CMYK inside JPEG,
// associated alpha, floating-point samples, BigTIFF, tiles with separate
// planes. The files are in tests/data/imaging/tiff (made by
// make_fixtures.sh there, with tiffcp, ImageMagick and Pillow); each row
// names the reader our pixels are compared with. Files whose samples the
// reader has no conversion for must be refused, never shown blank.
#include <gtest/gtest.h>

#include "tests/imaging/codecs/tiff_test_support.h"

namespace img::tiff_test {
namespace {

using lumora_test::TempDir;

enum class TReference {
  libtiff,     // tiff2rgba
  pillow,      // Pillow, colours apart from alpha
  magick,      // ImageMagick
  floatRange,  // Pillow's float values, stretched to their range
  libtiffFloatRange,  // libtiff's float values (tiffcp), stretched to their range
  refused,     // the read must fail
};

struct LayoutCase {
  const char* file;
  TReference reference;
  int tolerance;
  // The reference reads this file instead (the same picture in another
  // container), when given.
  const char* referenceFile = nullptr;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.file; }

// Names with a folder are of the test data; others of its TIFF folder.
std::string FixturePath(const std::string& name) {
  return std::string(LUMORA_TEST_DATA) + (name.find('/') != std::string::npos ? "/" : "/imaging/tiff/") + name;
}

Rgba Reference(const LayoutCase& c, const std::string& path, const TempDir& folder) {
  switch (c.reference) {
    case TReference::libtiff: return LibtiffRgba(path, folder);
    case TReference::pillow: return PillowRgba(path, folder);
    case TReference::magick: return MagickRgba(path, folder);
    case TReference::floatRange: return PillowFloatRangeRgba(path, folder);
    case TReference::libtiffFloatRange: return LibtiffFloatRangeRgba(path, folder);
    case TReference::refused: break;
  }
  return Rgba{};
}

class TiffLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(TiffLayouts, MatchTheReferenceOrAreRefused) {
  const LayoutCase& c = GetParam();
  const std::string path = FixturePath(c.file);
  const Bytes file = ReadFileBytes(path);
  ASSERT_FALSE(file.empty()) << path;
  if (c.reference == TReference::refused) {
    EXPECT_FALSE(DecodeBytes(file).ok);
    EXPECT_FALSE(DecodeBytes(file, 0, true).ok);
    return;
  }
  TempDir folder("lumora_tiff_layout");
  const Rgba expected = Reference(c, c.referenceFile != nullptr ? FixturePath(c.referenceFile) : path, folder);
  ASSERT_GT(expected.width, 0) << "the reference did not read " << c.file;
  const Decoded ours = DecodeBytes(file);
  ASSERT_TRUE(ours.ok);
  EXPECT_LE(MaxDifference(ours.rgba, expected), c.tolerance);
  // The native formats show the same pixels.
  const Decoded native = DecodeBytes(file, 0, true);
  ASSERT_TRUE(native.ok);
  EXPECT_LE(MaxDifference(native.rgba, expected), c.tolerance) << "native format " << int(native.format);
}

INSTANTIATE_TEST_SUITE_P(
    FillOrderTwo, TiffLayouts,
    testing::Values(LayoutCase{"fill2-bw-none.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-bw-packbits.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-grey2-none.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-grey4-lzw.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-grey8-packbits.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-grey16-none.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-grey16-zip-be.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-rgb-lzw2.tif", TReference::libtiff, 0},
                    LayoutCase{"fill2-rgb-tiles-zip.tif", TReference::libtiff, 0},
                    // A JPEG stream keeps its bytes whatever the fill order says.
                    LayoutCase{"fill2-rgb-jpeg.tif", TReference::libtiff, 2}));

// libtiff writes the inks as they are; a stream with Adobe's marker holds
// them complemented, and reads as the same stream in a JPEG file does.
INSTANTIATE_TEST_SUITE_P(
    CmykJpeg, TiffLayouts,
    testing::Values(LayoutCase{"cmyk-jpeg-strips.tif", TReference::libtiff, 2},
                    LayoutCase{"cmyk-jpeg-tiles.tif", TReference::libtiff, 2},
                    LayoutCase{"cmyk-jpeg-adobe.tif", TReference::magick, 2, "cmyk-adobe.jpg"}));

INSTANTIATE_TEST_SUITE_P(AssociatedAlpha, TiffLayouts,
                         testing::Values(LayoutCase{"assoc-rgba8.tif", TReference::pillow, 0},
                                         LayoutCase{"assoc-rgba8-lzw.tif", TReference::pillow, 0},
                                         LayoutCase{"assoc-greya8.tif", TReference::magick, 0},
                                         LayoutCase{"assoc-rgba16.tif", TReference::magick, 1}));

INSTANTIATE_TEST_SUITE_P(
    FloatingPoint, TiffLayouts,
    testing::Values(LayoutCase{"float32-grey-unit.tif", TReference::magick, 1},
                    LayoutCase{"float32-rgb-unit.tif", TReference::magick, 1},
                    LayoutCase{"float32-rgb-zip3.tif", TReference::magick, 1},
                    LayoutCase{"float32-rgb-planar-zip.tif", TReference::magick, 1},
                    LayoutCase{"float16-rgb-unit.tif", TReference::magick, 1},
                    LayoutCase{"float64-grey-unit.tif", TReference::magick, 1},
                    LayoutCase{"float32-grey-wide.tif", TReference::floatRange, 1},
                    LayoutCase{"float32-grey-wide-lzw3.tif", TReference::floatRange, 1},
                    LayoutCase{"refused-float8-grey.tif", TReference::refused, 0},
                    LayoutCase{"refused-uint32-grey.tif", TReference::refused, 0}));

// Signed grey samples read as their bits, as libtiff's tools show them.
INSTANTIATE_TEST_SUITE_P(SignedSamples, TiffLayouts,
                         testing::Values(LayoutCase{"signed-grey8.tif", TReference::libtiff, 0},
                                         LayoutCase{"signed-grey16.tif", TReference::libtiff, 0},
                                         LayoutCase{"signed-grey16-lzw2-be.tif", TReference::libtiff, 0}));

INSTANTIATE_TEST_SUITE_P(BigAndTiled, TiffLayouts,
                         testing::Values(LayoutCase{"big-rgb-none.tif", TReference::libtiff, 0},
                                         LayoutCase{"big-rgb-lzw-be.tif", TReference::libtiff, 0},
                                         // tiff2rgba garbles the right-hand tiles of 16-bit grey
                                         LayoutCase{"big-grey16-tiles-zip.tif", TReference::magick, 1},
                                         LayoutCase{"tiles-planar-rgb-none.tif", TReference::libtiff, 0},
                                         LayoutCase{"tiles-planar-rgb-lzw.tif", TReference::libtiff, 0},
                                         LayoutCase{"tiles-planar-rgb16-lzw2.tif", TReference::libtiff, 1},
                                         LayoutCase{"tiles-rgb16-zip-128.tif", TReference::libtiff, 1},
                                         LayoutCase{"tiles-rgb16-zip2-be-256.tif", TReference::libtiff, 1}));

// Horizontal differencing undone at every floating-point width (each
// sample summed with the one before, as the integer of its bits), the
// floating-point predictor at 64 bits; a predictor no reader undoes (4-bit
// samples) is refused rather than shown as differences.
INSTANTIATE_TEST_SUITE_P(
    Predictors, TiffLayouts,
    testing::Values(LayoutCase{"float16-rgb-lzw2.tif", TReference::magick, 1},
                    LayoutCase{"float32-grey-lzw2.tif", TReference::magick, 1},
                    LayoutCase{"float32-rgb-zip2.tif", TReference::magick, 1},
                    LayoutCase{"float64-grey-zip2.tif", TReference::magick, 1},
                    LayoutCase{"float64-grey-lzw2-be.tif", TReference::magick, 1},
                    LayoutCase{"float64-grey-lzw3.tif", TReference::magick, 1},
                    LayoutCase{"image-faults/test_float64_predictor2_le_lzw.tif", TReference::libtiffFloatRange, 0},
                    LayoutCase{"refused-grey4-zip2.tif", TReference::refused, 0}));

// YCbCr without JPEG, converted by the file's luma coefficients, reference
// black and white and chroma blocks (each taking its default when absent,
// blocks of 2 x 2 among them), as libtiff converts them.
INSTANTIATE_TEST_SUITE_P(
    YCbCr, TiffLayouts,
    testing::Values(LayoutCase{"ycbcr-11.tif", TReference::libtiff, 0},
                    LayoutCase{"ycbcr-11-headroom.tif", TReference::libtiff, 0},
                    LayoutCase{"ycbcr-21-zip.tif", TReference::libtiff, 0},
                    LayoutCase{"ycbcr-22-default.tif", TReference::libtiff, 0},
                    LayoutCase{"ycbcr-42-bt709.tif", TReference::libtiff, 0},
                    LayoutCase{"ycbcr-44.tif", TReference::libtiff, 0},
                    LayoutCase{"image-faults/ycbcr_2x1.tif", TReference::libtiff, 0}));

// Extra samples the file calls unspecified data (ExtraSamples 0) are not
// alpha: the picture stays opaque. (tiff2rgba garbles the colours of the
// four-sample one; Pillow reads it.)
INSTANTIATE_TEST_SUITE_P(
    ExtraSamples, TiffLayouts,
    testing::Values(LayoutCase{"image-faults/extra_bits_gray_8b.tiff", TReference::libtiff, 0},
                    LayoutCase{"rgb-extra-unknown.tif", TReference::pillow, 0}));

// A Group 4 fax whose rows hold runs of no pixels.
INSTANTIATE_TEST_SUITE_P(Ccitt, TiffLayouts,
                         testing::Values(LayoutCase{"image-faults/testfax4.tiff", TReference::libtiff, 0}));

// The two pixels of a small YCbCr file, as tiff2rgba gives them.
TEST(TiffYCbCr, TwoPixelsConvertExactly) {
  const Decoded ours = DecodeBytes(ReadFileBytes(FixturePath("image-faults/ycbcr_2x1.tif")));
  ASSERT_TRUE(ours.ok);
  EXPECT_EQ(ours.rgba.pixels, (Bytes{254, 0, 0, 255, 0, 255, 1, 255}));
}

}  // namespace
}  // namespace img::tiff_test

// The search engine's reader builds against the shared ones: the TIFF build
// takes a compression-7 page's interchange stream, the raw build decodes the
// same pixels while reading the file as it goes. The JPEG build has tests of
// its own.
#include "search-engine/engine_readers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "catalogue/img_functions.h"
#include "imaging/codecs/raw_codec.h"
#include "imaging/codecs/register_formats.h"
#include "imaging/codecs/tiff_reader.h"
#include "tests/imaging/codecs/raw_test_support.h"
#include "tests/support/image_test_support.h"
#include "tests/support/required_tool.h"

namespace {

// A 16 x 8 TIFF page: compression 7 with a blue JPEG in its strip, or
// uncompressed green pixels; tag 513 points at a red JPEG in both.
constexpr const char* kMakeTiff = R"(import sys, struct, io
from PIL import Image
def jpeg(colour):
    b = io.BytesIO(); Image.new('RGB', (16, 8), colour).save(b, 'JPEG', quality=95, subsampling=0); return b.getvalue()
out, compression = sys.argv[1], int(sys.argv[2])
red = jpeg((255, 0, 0))
strip = jpeg((0, 0, 255)) if compression == 7 else bytes([0, 255, 0] * 16 * 8)
red_at = 8
strip_at = red_at + len(red)
bps_at = strip_at + len(strip)
ifd_at = bps_at + 6
ifd_at += ifd_at & 1
entries = [(256, 3, 1, 16), (257, 3, 1, 8), (258, 3, 3, bps_at), (259, 3, 1, compression),
           (262, 3, 1, 6 if compression == 7 else 2), (273, 4, 1, strip_at), (277, 3, 1, 3), (278, 3, 1, 8),
           (279, 4, 1, len(strip)), (512, 3, 1, 1), (513, 4, 1, red_at), (514, 4, 1, len(red))]
if compression == 7:
    entries.append((530, 3, 2, 0x00010001))
entries.sort()
ifd = struct.pack('<H', len(entries))
for tag, kind, count, value in entries:
    if kind == 3 and count == 1:
        ifd += struct.pack('<HHIHH', tag, kind, count, value, 0)
    else:
        ifd += struct.pack('<HHII', tag, kind, count, value)
ifd += struct.pack('<I', 0)
data = b'II*\0' + struct.pack('<I', ifd_at) + red + strip + struct.pack('<HHH', 8, 8, 8)
data += b'\0' * (ifd_at - len(data)) + ifd
open(out, 'wb').write(data)
)";

// The result of one read; ReadWith hands the reader a pointer to abort, and a value other than 0
// afterwards means the read failed.
struct Decoded {
  img::TImgBitmap bitmap;
  img::TIOParamsVals params;
  uint8_t abort = 0;
};

using TReadProcedure = void (*)(img::TStream&, img::TImgBitmap&, img::TIOParamsVals&, img::TCodecProgress&,
                                img::TCodecReadArgs&);

// The shared reader with default options, in the signature ReadWith takes; it is the yardstick for
// what the engine's build does differently.
void SharedTiffRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                    img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  img::TiffRead(image, stream, args.ImageCount, &params, progress, &args.Mask, img::TTiffReadOptions{});
}

// The shared raw reader in the same signature, as the yardstick for the pixels.
void SharedRawRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                   img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  img::RawRead(stream, image, params, progress, args.PreviewOnly);
}

// Opens the file anew for each read, so two readers compared on one file both start at its
// beginning. decoded is not cleared first; the tests pass a fresh one.
void ReadWith(TReadProcedure read, const std::string& path, Decoded& decoded) {
  img::TImgFileStream stream(path, img::TImgFileStream::fmOpenRead);
  img::TCodecProgress progress;
  progress.Abort = &decoded.abort;
  img::TCodecReadArgs args;
  read(stream, decoded.bitmap, decoded.params, progress, args);
}

// The pages made here have a single colour, so one pixel tells which picture was decoded; on a 16
// x 8 page it is pixel (8, 4).
img::TRGB Centre(Decoded& decoded) {
  return img::GetPixelRGB(decoded.bitmap, decoded.bitmap.Width() / 2, decoded.bitmap.Height() / 2);
}

class EngineReadersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { img::RegisterBuiltInFormats(); }

  // The script gets the quoted output path as its first argument and args behind it as they stand,
  // so args must bring any quotes it needs. False means that Pillow is missing or that the script
  // failed.
  bool Make(const char* script, const std::string& name, const std::string& args) {
    if (!image_test::PythonWithPillowAvailable()) return false;
    std::string output;
    return image_test::RunPython(folder_, script, "'" + folder_ / name + "' " + args, output);
  }

  // Belongs to the test object, so each test has a folder of its own.
  image_test::TempFolder folder_{"lumora-se-readers"};
};

// One file holds two pictures, and the colour shows which was taken: blue for the strip, red for
// the stream tag 513 points at. Both are JPEG data, which does not keep colours exactly, hence
// limits instead of exact values.
TEST_F(EngineReadersTest, JpegPageWithAnInterchangeOffsetTakesTheOldStyleRoute) {
  LUMORA_REQUIRE_TOOL(Make(kMakeTiff, "page.tif", "7"), "python3-pil");
  Decoded shared, engine;
  ReadWith(SharedTiffRead, folder_ / "page.tif", shared);
  ReadWith(search::SearchEngineTiffRead, folder_ / "page.tif", engine);
  ASSERT_EQ(shared.abort, 0);
  ASSERT_EQ(engine.abort, 0);
  const img::TRGB strip = Centre(shared);
  const img::TRGB interchange = Centre(engine);
  EXPECT_GT(strip.b, 200);  // the strip's blue JPEG
  EXPECT_LT(strip.r, 50);
  EXPECT_GT(interchange.r, 200);  // the interchange stream's red JPEG
  EXPECT_LT(interchange.b, 50);
}

// The page still has tag 513 pointing at the red JPEG, so red here would mean the offset alone had
// changed the route. The green pixels are stored uncompressed and must come back exactly.
TEST_F(EngineReadersTest, OtherCompressionsKeepTheirRouteDespiteAnInterchangeOffset) {
  LUMORA_REQUIRE_TOOL(Make(kMakeTiff, "plain.tif", "1"), "python3-pil");
  Decoded engine;
  ReadWith(search::SearchEngineTiffRead, folder_ / "plain.tif", engine);
  ASSERT_EQ(engine.abort, 0);
  const img::TRGB centre = Centre(engine);
  EXPECT_EQ(centre.g, 255);
  EXPECT_EQ(centre.r, 0);
}

TEST_F(EngineReadersTest, RawFileDecodesToTheSamePixels) {
  LUMORA_REQUIRE_TOOL(Make(raw_test::kMakeDng, "t.dng", "64 48 'Lumora'"), "python3-pil");
  Decoded shared, engine;
  ReadWith(SharedRawRead, folder_ / "t.dng", shared);
  ReadWith(search::SearchEngineRawRead, folder_ / "t.dng", engine);
  ASSERT_EQ(shared.abort, 0);
  ASSERT_EQ(engine.abort, 0);
  ASSERT_GT(shared.bitmap.Width(), 0);
  ASSERT_EQ(engine.bitmap.Width(), shared.bitmap.Width());
  ASSERT_EQ(engine.bitmap.Height(), shared.bitmap.Height());
  ASSERT_EQ(engine.bitmap.PixelFormat(), shared.bitmap.PixelFormat());
  // The row length is taken from the shared bitmap and used on both, which is sound only because
  // width, height and pixel format were asserted equal above.
  const int rowBytes = shared.bitmap.RowLength();
  for (int y = 0; y < shared.bitmap.Height(); ++y) {
    ASSERT_EQ(std::memcmp(shared.bitmap.GetScanline(y), engine.bitmap.GetScanline(y), size_t(rowBytes)), 0) << y;
  }
}

// The bytes are 0x5A throughout, so not even a TIFF byte-order mark is there to start from. The
// reader has to report this through the flag: an exception leaving it would fail the test.
TEST_F(EngineReadersTest, DamagedRawFileEndsWithTheAbortFlag) {
  const std::vector<uint8_t> junk(5000, 0x5A);
  image_test::WriteFile(folder_ / "junk.dng", junk);
  Decoded engine;
  ReadWith(search::SearchEngineRawRead, folder_ / "junk.dng", engine);
  EXPECT_NE(engine.abort, 0);
}

TEST_F(EngineReadersTest, RegistrationReplacesOnlyTheReadProcedures) {
  search::RegisterSearchEngineReaders();
  const img::FormatRecord* tiff = img::FormatByType(img::ioTIFF);
  const img::FormatRecord* raw = img::FormatByType(img::ioRAW);
  const img::FormatRecord* jpeg = img::FormatByType(img::ioJPEG);
  ASSERT_NE(tiff, nullptr);
  ASSERT_NE(raw, nullptr);
  ASSERT_NE(jpeg, nullptr);
  EXPECT_TRUE(tiff->ReadProc && tiff->WriteProc && tiff->TestProc && tiff->CountProc);
  EXPECT_TRUE(raw->ReadProc && raw->TestProc);
  EXPECT_TRUE(jpeg->ReadProc && jpeg->WriteProc && jpeg->TestProc && jpeg->CountProc);
  // For each format the entry must hold exactly the engine's function. target returns null when
  // the stored callable has another type, so wrapping the reader in a lambda would already fail
  // the first check; otherwise it points at the stored function pointer, which is then compared.
  for (auto [record, build] : {std::pair{tiff, &search::SearchEngineTiffRead},
                               std::pair{raw, &search::SearchEngineRawRead},
                               std::pair{jpeg, &search::SearchEngineJpegRead}}) {
    const TReadProcedure* entered = record->ReadProc.target<TReadProcedure>();
    ASSERT_NE(entered, nullptr);
    EXPECT_EQ(*entered, build);
  }
  // The format table outlives this test, so the built-in readers are entered again for the tests
  // that follow.
  img::RegisterBuiltInFormats();
}

// The search engine's own JPEG reader turns photos upright for the
// thumbnails it makes on the fly, as the shared reader does for the tool.
TEST_F(EngineReadersTest, OnTheFlyThumbnailsOfTurnedPhotosAreUpright) {
  LUMORA_REQUIRE_TOOL(image_test::PythonWithPillowAvailable(), "python3-pil");
  const std::string source = folder_ / "turned.jpg";
  std::string output;
  ASSERT_TRUE(image_test::RunPython(folder_,
                                    "import sys\nfrom PIL import Image, ImageDraw\n"
                                    "im = Image.new('RGB', (400, 300), (240, 240, 240))\n"
                                    "ImageDraw.Draw(im).rectangle([0, 0, 99, 74], fill=(200, 0, 0))\n"
                                    "im.save(sys.argv[1] + '/turned.jpg', quality=95)\n",
                                    "'" + folder_.Path() + "'", output));
  // The tag is set without touching the pixels: they stay 400 x 300 with the red block at top
  // left, and only a reader that heeds the tag turns them. With -n the value is written as the
  // number 6.
  ASSERT_TRUE(image_test::RunCommand("exiftool -q -overwrite_original -n -Orientation=6 '" + source + "' && echo ok",
                                     output));
  search::RegisterSearchEngineReaders();
  catalogue::TImgFunctions thumbnails;
  const std::string thumb = folder_ / "turned_thb.jpg";
  // Turned upright the picture is 300 x 400, and fitting it into 120 x 90 scales it by 90 / 400 =
  // 0.225, to 67.5 x 90, rounded to 68 x 90. Left unturned it would fill 120 x 90.
  const bool made = thumbnails.CreateThumbnail(source, thumb, 120, 90, 75, 2, true, false, true);
  // Put back before the result is asserted, so a failed thumbnail does not leave the engine's
  // readers registered.
  img::RegisterBuiltInFormats();
  ASSERT_TRUE(made);
  // Orientation 6 turns the picture clockwise: the red corner goes top right.
  ASSERT_TRUE(image_test::RunPython(folder_,
                                    "import sys\nfrom PIL import Image\n"
                                    "im = Image.open(sys.argv[1]).convert('RGB')\n"
                                    "w, h = im.size\n"
                                    "red = lambda p: p[0] > 150 and p[1] < 100\n"
                                    "print(w, h, red(im.getpixel((w - 5, 5))), red(im.getpixel((5, 5))),"
                                    " 0x0112 in im.getexif())\n",
                                    "'" + thumb + "'", output));
  // The 100 x 75 red block ends up about 17 wide and 22 high at the top right, so the sample 5
  // pixels in from that corner falls inside it. The last False says that the thumbnail has no
  // orientation tag, which would make a viewer turn it a second time.
  EXPECT_EQ(output, "68 90 True False False\n");
}

}  // namespace

// EXIF through the TIFF tag reader: JPEG files whose EXIF exiftool wrote
// (big-endian, with GPS and an IFD1 thumbnail) read as exiftool -n shows
// them; EXIF we write reads back in exiftool; looped chains end.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "imaging/io/exif.h"
#include "tests/imaging/codecs/tiff_test_support.h"

namespace img::tiff_test {
namespace {

using lumora_test::ShellQuoted;
using lumora_test::TempDir;

// Every tag exiftool -n shows for the file, by its short name (one run of
// exiftool per file: it is slow to start).
class ExiftoolTags {
 public:
  explicit ExiftoolTags(const std::string& path) {
    for (const std::string& line : lumora_test::SplitLines(Output("exiftool -n -s " + ShellQuoted(path)))) {
      // The name is padded with spaces up to the separator, so the line is split at its first " :
      // " and the padding dropped afterwards. The bare colons of a value such as 2024:05:06
      // 07:08:09 have no spaces around them and stay in it.
      const size_t colon = line.find(" : ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      tags_[name] = line.substr(colon + 3);
    }
  }
  // An absent tag gives a text that shows up in a failed string comparison; put through atoi or
  // atof it counts as 0.
  std::string operator()(const std::string& name) const {
    const auto found = tags_.find(name);
    return found == tags_.end() ? std::string("<missing>") : found->second;
  }

 private:
  std::map<std::string, std::string> tags_;
};

class ExifFromExiftool : public testing::Test {
 protected:
  // The thumbnail file must exist before exiftool runs, since exiftool embeds it. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    EnsureRegistered();
    path_ = folder_.File("photo.jpg");
    const std::string thumb = folder_.File("thumb.jpg");
    ASSERT_EQ(RunTool("convert -size 96x64 gradient:red-blue " + ShellQuoted(path_)), 0);
    ASSERT_EQ(RunTool("convert -size 40x30 gradient:green-white " + ShellQuoted(thumb)), 0);
    // With -n the values go in as raw numbers, so 6 is the stored orientation. The single quotes
    // around -ThumbnailImage<= keep the shell from taking < as a redirection; they close only
    // after the thumbnail's path, which therefore is not passed through ShellQuoted.
    ASSERT_EQ(RunTool("exiftool -q -overwrite_original -n -Orientation=6 '-DateTimeOriginal=2024:05:06 07:08:09' "
                      "-ExposureTime=0.004 -FNumber=2.8 -ExposureCompensation=-0.7 -ISO=400 -Make=Lumora "
                      "'-Model=Test Cam' -FocalLength=35.5 -GPSLatitude=48.85 -GPSLatitudeRef=N "
                      "'-UserComment=Hello there' -EXIF:Flash=16 -MeteringMode=5 -SubSecTimeOriginal=042 "
                      "'-ThumbnailImage<=" + thumb + "' " + ShellQuoted(path_)),
              0);
  }
  TempDir folder_{"lumora_tiff_exif"};
  std::string path_;
};

TEST_F(ExifFromExiftool, FieldsReadAsExiftoolShowsThem) {
  TImageIO io;
  io.LoadFromFile(path_);
  ASSERT_EQ(io.AbortFlag, 0);
  TIOParamsVals& p = io.IOParams();
  ASSERT_TRUE(p.HasExif);
  const ExiftoolTags Tag(path_);
  // The command in SetUp asks for no byte order, so this makes sure the file really exercises
  // big-endian reading.
  EXPECT_EQ(Tag("ExifByteOrder"), "MM");
  EXPECT_EQ(p.ExifMake, Tag("Make"));
  EXPECT_EQ(p.ExifModel, Tag("Model"));
  EXPECT_EQ(p.ExifOrientation, std::atoi(Tag("Orientation").c_str()));
  EXPECT_EQ(p.ExifDateTimeOriginal, Tag("DateTimeOriginal"));
  EXPECT_EQ(p.ExifSubsecTimeOriginal, Tag("SubSecTimeOriginal"));
  // The expected numbers are those exiftool reads back, not those given to it, so any rounding
  // when it stored the fractions affects both sides alike.
  EXPECT_NEAR(p.ExifExposureTime, std::atof(Tag("ExposureTime").c_str()), 1e-9);
  EXPECT_NEAR(p.ExifFNumber, std::atof(Tag("FNumber").c_str()), 1e-9);
  EXPECT_NEAR(p.ExifExposureBiasValue, std::atof(Tag("ExposureCompensation").c_str()), 1e-9);
  EXPECT_NEAR(p.ExifFocalLength, std::atof(Tag("FocalLength").c_str()), 1e-9);
  EXPECT_EQ(p.ExifIsoSpeedRatings[0], std::atoi(Tag("ISO").c_str()));
  EXPECT_EQ(p.ExifFlash, std::atoi(Tag("Flash").c_str()));
  EXPECT_EQ(p.ExifMeteringMode, std::atoi(Tag("MeteringMode").c_str()));
  EXPECT_EQ(p.ExifColorSpace, std::atoi(Tag("ColorSpace").c_str()));
  EXPECT_EQ(p.ExifVersion, Tag("ExifVersion"));
  EXPECT_EQ(p.ExifFlashPixVersion, Tag("FlashpixVersion"));
  EXPECT_EQ(p.ExifUserComment, Tag("UserComment"));
  // The code field is eight bytes, the name filled up with NULs, so just the five letters are
  // compared.
  EXPECT_EQ(p.ExifUserCommentCode.substr(0, 5), "ASCII");
}

TEST_F(ExifFromExiftool, ThumbnailDecodesUpright) {
  TImageIO io;
  io.LoadFromFile(path_);
  ASSERT_EQ(io.AbortFlag, 0);
  TImgBitmap& thumbnail = io.IOParams().GetExifThumbnail();
  ASSERT_FALSE(thumbnail.IsEmpty());
  // 40 x 30, turned by orientation 6.
  EXPECT_EQ(thumbnail.Width(), 30);
  EXPECT_EQ(thumbnail.Height(), 40);
}

// Exiftool checks the file first because a mistake shared by our writer and our reader would
// cancel out in the second half.
TEST(ExifWritten, ReadsInExiftoolAndBack) {
  EnsureRegistered();
  TempDir folder("lumora_tiff_exif_out");
  const std::string path = folder.File("saved.jpg");
  TImageIO io;
  TImgBitmap& image = *io.Image();
  ASSERT_TRUE(image.Allocate(32, 24, imgBGR24));
  TIOParamsVals& p = io.IOParams();
  p.HasExif = true;
  p.ExifMake = "Lumora";
  p.ExifModel = "Writer";
  p.SetExifOrientation(3);
  p.ExifDateTimeOriginal = "2025:01:02 03:04:05";
  p.ExifExposureTime = 1.0 / 125;
  p.ExifFNumber = 5.6;
  p.ExifExposureBiasValue = -1.3;
  p.ExifIsoSpeedRatings[0] = 800;
  p.ExifVersion = "0230";
  // The explicit length keeps the three NULs; built from the pointer alone, the string would end
  // after five bytes.
  p.ExifUserCommentCode = std::string("ASCII\0\0\0", 8);
  p.ExifUserComment = "Kept";
  io.SaveJpegFile(path);
  ASSERT_EQ(io.AbortFlag, 0);
  const ExiftoolTags Tag(path);
  EXPECT_EQ(Tag("Make"), "Lumora");
  EXPECT_EQ(Tag("Model"), "Writer");
  EXPECT_EQ(Tag("Orientation"), "3");
  EXPECT_EQ(Tag("DateTimeOriginal"), "2025:01:02 03:04:05");
  EXPECT_NEAR(std::atof(Tag("ExposureTime").c_str()), 0.008, 1e-6);
  EXPECT_NEAR(std::atof(Tag("FNumber").c_str()), 5.6, 1e-6);
  EXPECT_NEAR(std::atof(Tag("ExposureCompensation").c_str()), -1.3, 1e-6);
  EXPECT_EQ(Tag("ISO"), "800");
  EXPECT_EQ(Tag("UserComment"), "Kept");

  // A fresh object, so that the values can come from the file alone and not from those set above.
  TImageIO back;
  back.LoadFromFile(path);
  ASSERT_EQ(back.AbortFlag, 0);
  EXPECT_EQ(back.IOParams().ExifModel, "Writer");
  EXPECT_EQ(back.IOParams().ExifOrientation, 3);
  EXPECT_NEAR(back.IOParams().ExifExposureBiasValue, -1.3, 1e-6);
  EXPECT_EQ(back.IOParams().ExifUserComment, "Kept");
}

// An APP1 block whose IFD0 and IFD1 point at each other.
TEST(ExifDamage, LoopedChainsAndCutBlocksEnd) {
  EnsureRegistered();
  // The header: little-endian mark, 42, and the first IFD at offset 8. Both helpers append the low
  // byte first to match.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&](uint32_t v) {
    tiff.push_back(uint8_t(v));
    tiff.push_back(uint8_t(v >> 8));
  };
  const auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) tiff.push_back(uint8_t(v >> (8 * i)));
  };
  // IFD0 at 8: Make inline "Ab", next = 26. IFD1 at 26: width 8, next = 8.
  put16(1);
  // Type 2 is text and its count of 3 includes the NUL. Up to four bytes lie in the entry itself;
  // the last zero is padding.
  put16(271); put16(2); put32(3); tiff.insert(tiff.end(), {'A', 'b', 0, 0});
  // An IFD of one entry takes 2 + 12 + 4 = 18 bytes, so the next begins at 8 + 18 = 26. Adding an
  // entry moves this offset.
  put32(26);
  put16(1);
  // A 16-bit value sits in the first two bytes of its field, which in little-endian order is what
  // put32 writes for 8.
  put16(256); put16(3); put32(1); put32(8);
  put32(8);
  // IFD offsets count from the TIFF header, not from this six-byte prefix: offset 8 is byte 14 of
  // the block.
  Bytes block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), tiff.begin(), tiff.end());
  TIOParamsVals params;
  // The loop is no failure: the call must return, and with what IFD0 held.
  EXPECT_TRUE(LoadExifFromApp1(block.data(), int64_t(block.size()), params, true));
  EXPECT_EQ(params.ExifMake, "Ab");
  EXPECT_TRUE(params.GetExifThumbnail().IsEmpty());
  // Each proper prefix of the 50 bytes is tried, the empty one included. The result is ignored, as
  // some cuts may still leave readable tags; the calls only have to return.
  for (size_t cut = 0; cut < block.size(); ++cut) {
    TIOParamsVals partial;
    (void)LoadExifFromApp1(block.data(), int64_t(cut), partial, true);
  }
}

}  // namespace
}  // namespace img::tiff_test

// The parameters object: reset values, and which fields Assign,
// CopyWriteOptions, ClearExif and ClearMetadata touch, driven by one table of
// fields; then the resolution and orientation coupling and the owned holders.
#include "imaging/io/io_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace img {
namespace {

// Plays the owner that a parameters object reports to. It hands out a 40 by 30 bitmap, or null
// when hasBitmap is off, and records the last resolution it was told about, so a test can see both
// what the parameters take from an owner and what they send back.
class FakeOwner : public TIOParamsOwner {
 public:
  // These sizes are the reset values that the ImageWidth and ImageHeight rows of the field table
  // expect, so the two places must change together.
  FakeOwner() { bitmap.SetSize(40, 30); }
  TBitmap* GetBitmap() override { return hasBitmap ? &bitmap : nullptr; }
  void ResolutionChanged(int dpiX, int dpiY) override {
    lastDpiX = dpiX;
    lastDpiY = dpiY;
    ++notifications;
  }
  TBitmap bitmap;
  bool hasBitmap = true;
  // No test sets a negative resolution, so a later check for 300 can pass only if
  // ResolutionChanged really ran.
  int lastDpiX = -1;
  int lastDpiY = -1;
  int notifications = 0;
};

// Distinct coder procedures, to tell the cells' values from changed ones.
uint8_t* TiffDecodeA(const uint8_t*, int64_t, int32_t, void*&) { return nullptr; }
uint8_t* TiffDecodeB(const uint8_t*, int64_t, int32_t, void*&) { return nullptr; }
void TiffEncodeA(const uint8_t*, int32_t, TStream*, void*&) {}
void TiffEncodeB(const uint8_t*, int32_t, TStream*, void*&) {}
// The tests only store these procedures and compare their addresses, so the bodies do nothing
// useful. Each A procedure is what the fixture puts in a coder cell, and each B procedure is the
// changed value.
bool GifDecodeA(TStream&, int32_t, int32_t, uint8_t*, bool) { return true; }
bool GifDecodeB(TStream&, int32_t, int32_t, uint8_t*, bool) { return false; }
void GifEncodeA(TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool) {}
void GifEncodeB(TStream&, int32_t, int32_t, int32_t, const uint8_t*, bool) {}

// What each operation does to a field: true = gives it the reset value
// (ResetParams), copies it (Assign, CopyWriteOptions) or empties it (ClearExif,
// ClearMetadata).
struct Rules {
  // False means that ResetParams must leave the changed value standing, not merely that the field
  // has no known reset value.
  bool reset = true;
  // False means that the changed value must not arrive in the destination. The destination may
  // still get another value, as the EXIF resolution does when Assign derives it from the DPI.
  bool assign = true;
  bool clearExif = false;
  bool clearMetadata = false;
  bool writeOption = false;
};
// The presets name only what departs from the defaults. WriteOption, for example, still has reset
// and assign true, so such a field is also expected to be reset and to be copied by Assign.
constexpr Rules Plain{};
constexpr Rules WriteOption{.writeOption = true};
// Both flags are set because ClearMetadata is expected to empty the EXIF fields too, while
// ClearExif must leave the other metadata, marked MetadataItem, alone.
constexpr Rules ExifTag{.clearExif = true, .clearMetadata = true};
constexpr Rules MetadataItem{.clearMetadata = true};

// One row of the table: a field together with the closures that alter and inspect it. The value
// written by change must differ from the reset value, because the tests take changed returning
// false on a fresh destination as proof that nothing was copied.
struct FieldCase {
  std::string name;
  // The simple rows write the member directly and not through a setter, so no coupled field moves
  // along with it and each rule is tested on its own.
  std::function<void(TIOParamsVals&)> change;          // to a value no reset gives
  std::function<bool(const TIOParamsVals&)> changed;   // still holds that value
  std::function<bool(const TIOParamsVals&)> atReset;   // holds the reset value (owner present)
  Rules rules;
};

// A member of TIOParamsVals or of one of its field groups.
template <typename T, typename Group>
FieldCase Field(std::string name, T Group::*member, T resetValue, T changedValue, Rules rules) {
  // For a member inherited from a field group, the expression &P::Name has the type of a pointer
  // into that base, so Group is deduced as the base and not as TIOParamsVals. The assertion makes
  // sure that the pointer can be applied to a parameters object.
  static_assert(std::is_base_of_v<Group, TIOParamsVals>);
  // The lambdas capture by value because they outlive this call. T is deduced from the member and
  // from both values, so all three must agree exactly, which is why rows spell out uint8_t(0) or
  // std::string() instead of a bare 0 or a literal.
  return FieldCase{std::move(name), [=](TIOParamsVals& p) { p.*member = changedValue; },
                   [=](const TIOParamsVals& p) { return p.*member == changedValue; },
                   [=](const TIOParamsVals& p) { return p.*member == resetValue; }, rules};
}

template <typename T, size_t N, typename Group>
FieldCase ArrayField(std::string name, std::array<T, N> Group::*member, T changedValue, Rules rules) {
  static_assert(std::is_base_of_v<Group, TIOParamsVals>);
  // Only the last element is changed, so an operation that handles just the start of the array is
  // caught. In an array of six, for instance, index 5 gets the value and the other five keep
  // theirs.
  return FieldCase{std::move(name), [=](TIOParamsVals& p) { (p.*member)[N - 1] = changedValue; },
                   [=](const TIOParamsVals& p) { return (p.*member)[N - 1] == changedValue; },
                   [=](const TIOParamsVals& p) {
                     // Unlike the changed check, this one visits the whole array: each element
                     // must equal T{}, which is 0.0 for a double and an empty string for PdfInfo.
                     for (const T& item : p.*member)
                       if (item != T{}) return false;
                     return true;
                   },
                   rules};
}

FieldCase StringListField(std::string name, std::vector<std::string> TIOParamsVals::*member, Rules rules) {
  // Two different entries are used because the vector comparison covers length, content and order,
  // so a list that is cut short or reordered does not count as copied.
  return FieldCase{std::move(name), [=](TIOParamsVals& p) { (p.*member) = {"one", "two"}; },
                   [=](const TIOParamsVals& p) { return p.*member == std::vector<std::string>{"one", "two"}; },
                   [=](const TIOParamsVals& p) { return (p.*member).empty(); }, rules};
}

using P = TIOParamsVals;
const TRGB Black{};
const TRGB White{255, 255, 255};
// The three channels differ from one another, so a copy that swaps or drops a channel does not
// compare equal. The colour rows use it as the changed value because it matches neither of their
// reset colours.
const TRGB Odd{1, 2, 3};

// Builds the table that drives the ParamsTable tests. The reset values hold only under that
// fixture's conditions: an owner with a 40 by 30 bitmap, a default resolution of 300 and the A
// procedures in the coder cells. A new field needs a row here to be covered by the loops.
std::vector<FieldCase> AllFields() {
  const std::string s = "changed";
  // Most rows use a preset, and the exceptions carry their own Rules. The JPEG warning fields
  // survive a reset and are not assigned, and KeepNativeFormat is reset but not assigned.
  // ExifXResolution is changed to 72.5 while the DPI stays at 300, so Assign must not deliver the
  // 72.5.
  std::vector<FieldCase> f = {
      // general
      Field("BitsPerSample", &P::BitsPerSample, 8, 16, WriteOption),
      Field("SourceFileName", &P::SourceFileName, std::string(), s, Plain),
      Field("SamplesPerPixel", &P::SamplesPerPixel, 3, 4, WriteOption),
      Field("ImageWidth", &P::ImageWidth, 40, 12345, Plain),
      Field("ImageHeight", &P::ImageHeight, 30, 12345, Plain),
      Field("DotsPerInchX", &P::DotsPerInchX, 300, 123, Plain),
      Field("DotsPerInchY", &P::DotsPerInchY, 300, 123, Plain),
      Field("FormatId", &P::FormatId, 0, 20, Plain),
      // TIFF
      Field("TiffCompression", &P::TiffCompression, uint8_t(0), uint8_t(5), WriteOption),
      Field("TiffImageIndex", &P::TiffImageIndex, 0, 3, Plain),
      Field("TiffPhotometric", &P::TiffPhotometric, uint8_t(2), uint8_t(5), WriteOption),
      Field("TiffPlanarConfig", &P::TiffPlanarConfig, 1, 2, WriteOption),
      Field("TiffXPos", &P::TiffXPos, 0, 7, Plain),
      Field("TiffYPos", &P::TiffYPos, 0, 7, Plain),
      Field("TiffDocumentName", &P::TiffDocumentName, std::string(), s, MetadataItem),
      Field("TiffImageDescription", &P::TiffImageDescription, std::string(), s, MetadataItem),
      Field("TiffPageName", &P::TiffPageName, std::string(), s, MetadataItem),
      Field("TiffPageNumber", &P::TiffPageNumber, 0, 2, Plain),
      Field("TiffPageCount", &P::TiffPageCount, 0, 9, Plain),
      Field("TiffOrientation", &P::TiffOrientation, 1, 6, WriteOption),
      Field("TiffLzwDecoder", &P::TiffLzwDecoder, &TiffDecodeA, &TiffDecodeB, WriteOption),
      Field("TiffLzwEncoder", &P::TiffLzwEncoder, &TiffEncodeA, &TiffEncodeB, WriteOption),
      Field("TiffAutoOrient", &P::TiffAutoOrient, false, true, WriteOption),
      Field("TiffJpegQuality", &P::TiffJpegQuality, 80, 55, WriteOption),
      Field("TiffJpegColorSpace", &P::TiffJpegColorSpace, uint8_t(2), uint8_t(3), WriteOption),
      Field("DcxPageIndex", &P::DcxPageIndex, 0, 4, Plain),
      // GIF
      Field("GifVersion", &P::GifVersion, std::string("GIF89a"), std::string("GIF87a"), Plain),
      Field("GifFrameIndex", &P::GifFrameIndex, 0, 2, Plain),
      Field("GifXPos", &P::GifXPos, 0, 2, Plain),
      Field("GifYPos", &P::GifYPos, 0, 2, Plain),
      Field("GifDelay", &P::GifDelay, 0, 50, Plain),
      Field("GifHasTransparency", &P::GifHasTransparency, false, true, Plain),
      Field("GifTransparentColor", &P::GifTransparentColor, Black, Odd, Plain),
      Field("GifInterlaced", &P::GifInterlaced, false, true, WriteOption),
      Field("GifScreenWidth", &P::GifScreenWidth, 0, 64, Plain),
      Field("GifScreenHeight", &P::GifScreenHeight, 0, 64, Plain),
      Field("GifBackgroundColor", &P::GifBackgroundColor, Black, Odd, Plain),
      Field("GifAspectRatio", &P::GifAspectRatio, 0, 49, Plain),
      StringListField("GifComments", &P::GifComments, MetadataItem),
      Field("GifDisposal", &P::GifDisposal, uint8_t(0), uint8_t(2), Plain),
      Field("GifLzwDecoder", &P::GifLzwDecoder, &GifDecodeA, &GifDecodeB, WriteOption),
      Field("GifLzwEncoder", &P::GifLzwEncoder, &GifEncodeA, &GifEncodeB, WriteOption),
      // JPEG
      Field("JpegColorSpace", &P::JpegColorSpace, uint8_t(2), uint8_t(1), WriteOption),
      Field("JpegQuality", &P::JpegQuality, 80, 75, WriteOption),
      Field("JpegDctMethod", &P::JpegDctMethod, uint8_t(0), uint8_t(2), WriteOption),
      Field("JpegOptimalHuffman", &P::JpegOptimalHuffman, false, true, WriteOption),
      Field("JpegSmoothing", &P::JpegSmoothing, 0, 10, WriteOption),
      Field("JpegProgressive", &P::JpegProgressive, false, true, WriteOption),
      Field("JpegScale", &P::JpegScale, uint8_t(1), uint8_t(0), Plain),
      Field("JpegScaleUsed", &P::JpegScaleUsed, 1, 8, Plain),
      Field("JpegWarningCount", &P::JpegWarningCount, 0, 3, Rules{.reset = false, .assign = false}),
      Field("JpegWarningCode", &P::JpegWarningCode, 0, 3, Rules{.reset = false, .assign = false}),
      Field("JpegOriginalWidth", &P::JpegOriginalWidth, 0, 4000, Plain),
      Field("JpegOriginalHeight", &P::JpegOriginalHeight, 0, 3000, Plain),
      Field("JpegAutoOrient", &P::JpegAutoOrient, false, true, Plain),
      Field("JpegUseExifThumbnail", &P::JpegUseExifThumbnail, false, true, Plain),
      // JPEG 2000, PCX, BMP
      Field("J2kColorSpace", &P::J2kColorSpace, uint8_t(1), uint8_t(2), WriteOption),
      Field("J2kRate", &P::J2kRate, 1.0, 0.25, WriteOption),
      Field("J2kProgression", &P::J2kProgression, uint8_t(0), uint8_t(1), WriteOption),
      Field("PcxVersion", &P::PcxVersion, 5, 3, WriteOption),
      Field("PcxCompression", &P::PcxCompression, true, false, WriteOption),
      Field("BmpVersion", &P::BmpVersion, uint8_t(1), uint8_t(3), WriteOption),
      Field("BmpCompression", &P::BmpCompression, false, true, WriteOption),
      // icons and cursors
      Field("IcoImageIndex", &P::IcoImageIndex, 0, 2, Plain),
      Field("IcoBackground", &P::IcoBackground, White, Odd, Plain),
      Field("CurImageIndex", &P::CurImageIndex, 0, 2, Plain),
      Field("CurHotSpotX", &P::CurHotSpotX, 0, 5, Plain),
      Field("CurHotSpotY", &P::CurHotSpotY, 0, 5, Plain),
      Field("CurBackground", &P::CurBackground, White, Odd, Plain),
      // PNG
      Field("PngInterlaced", &P::PngInterlaced, false, true, WriteOption),
      Field("PngBackground", &P::PngBackground, Black, Odd, Plain),
      Field("PngFilter", &P::PngFilter, uint8_t(0), uint8_t(2), WriteOption),
      Field("PngCompression", &P::PngCompression, 5, 9, WriteOption),
      // Targa
      Field("TgaXPos", &P::TgaXPos, 0, 3, Plain),
      Field("TgaYPos", &P::TgaYPos, 0, 3, Plain),
      Field("TgaCompressed", &P::TgaCompressed, true, false, WriteOption),
      Field("TgaDescriptor", &P::TgaDescriptor, std::string(), s, MetadataItem),
      Field("TgaAuthor", &P::TgaAuthor, std::string(), s, MetadataItem),
      Field("TgaDate", &P::TgaDate, TodayDate(), 1.5, Plain),
      Field("TgaImageName", &P::TgaImageName, std::string(), s, MetadataItem),
      Field("TgaBackground", &P::TgaBackground, Black, Odd, Plain),
      Field("TgaAspectRatio", &P::TgaAspectRatio, 1.0, 2.0, Plain),
      Field("TgaGamma", &P::TgaGamma, 2.2, 1.0, Plain),
      Field("TgaGrayLevel", &P::TgaGrayLevel, false, true, WriteOption),
      // metadata lists
      StringListField("PnmComments", &P::PnmComments, MetadataItem),
      FieldCase{"IptcInfo", [](P& p) { p.IptcInfo.AddRecord(2, 25, "key", 3); },
                [](const P& p) { return p.IptcInfo.GetCount() == 1; },
                [](const P& p) { return p.IptcInfo.GetCount() == 0; }, MetadataItem},
      FieldCase{"JpegMarkers", [](P& p) { p.JpegMarkers.AddMarker(254, "c", 1); },
                [](const P& p) { return p.JpegMarkers.GetCount() == 1; },
                [](const P& p) { return p.JpegMarkers.GetCount() == 0; }, MetadataItem},
      FieldCase{"ImagingAnnot", [](P& p) { p.GetImagingAnnot().Add(); },
                [](const P& p) { return p.ImagingAnnot && p.ImagingAnnot->Count() == 1; },
                [](const P& p) { return !p.ImagingAnnot; }, MetadataItem},
      FieldCase{"IccProfile", [](P& p) { p.GetIccProfile().LoadFromBuffer("icc", 3); },
                [](const P& p) { return p.IccProfile && p.IccProfile->GetLength() == 3; },
                [](const P& p) { return !p.IccProfile; }, MetadataItem},
      FieldCase{"SecondIccProfile", [](P& p) { p.GetSecondIccProfile().LoadFromBuffer("icc", 3); },
                [](const P& p) { return p.SecondIccProfile && p.SecondIccProfile->GetLength() == 3; },
                [](const P& p) { return !p.SecondIccProfile; }, Plain},
      // EXIF
      Field("HasExif", &P::HasExif, false, true, ExifTag),
      FieldCase{"ExifThumbnail", [](P& p) { p.GetExifThumbnail().Allocate(2, 2, imgBGR24); },
                [](const P& p) { return p.ExifThumbnail && p.ExifThumbnail->Width() == 2; },
                [](const P& p) { return !p.ExifThumbnail; }, ExifTag},
      Field("ExifImageDescription", &P::ExifImageDescription, std::string(), s, ExifTag),
      Field("ExifMake", &P::ExifMake, std::string(), s, ExifTag),
      Field("ExifModel", &P::ExifModel, std::string(), s, ExifTag),
      // Assign sets these again from the DPI and TIFF orientation.
      Field("ExifOrientation", &P::ExifOrientation, 0, 8, Rules{.assign = false, .clearExif = true, .clearMetadata = true}),
      Field("ExifXResolution", &P::ExifXResolution, 0.0, 72.5, Rules{.assign = false, .clearExif = true, .clearMetadata = true}),
      Field("ExifYResolution", &P::ExifYResolution, 0.0, 72.5, Rules{.assign = false, .clearExif = true, .clearMetadata = true}),
      Field("ExifResolutionUnit", &P::ExifResolutionUnit, 0, 2, ExifTag),
      Field("ExifSoftware", &P::ExifSoftware, std::string(), s, ExifTag),
      Field("ExifDateTime", &P::ExifDateTime, std::string(), s, ExifTag),
      ArrayField("ExifWhitePoint", &P::ExifWhitePoint, 0.3127, ExifTag),
      ArrayField("ExifPrimaryChromaticities", &P::ExifPrimaryChromaticities, 0.64, ExifTag),
      ArrayField("ExifYCbCrCoefficients", &P::ExifYCbCrCoefficients, 0.114, ExifTag),
      Field("ExifYCbCrPositioning", &P::ExifYCbCrPositioning, 0, 1, ExifTag),
      ArrayField("ExifReferenceBlackWhite", &P::ExifReferenceBlackWhite, 255.0, ExifTag),
      Field("ExifCopyright", &P::ExifCopyright, std::string(), s, ExifTag),
      Field("ExifExposureTime", &P::ExifExposureTime, 0.0, 0.004, ExifTag),
      Field("ExifFNumber", &P::ExifFNumber, 0.0, 2.8, ExifTag),
      Field("ExifExposureProgram", &P::ExifExposureProgram, 0, 2, ExifTag),
      ArrayField("ExifIsoSpeedRatings", &P::ExifIsoSpeedRatings, int32_t(400), ExifTag),
      Field("ExifVersion", &P::ExifVersion, std::string(), std::string("0230"), ExifTag),
      Field("ExifDateTimeOriginal", &P::ExifDateTimeOriginal, std::string(), s, ExifTag),
      Field("ExifDateTimeDigitized", &P::ExifDateTimeDigitized, std::string(), s, ExifTag),
      Field("ExifCompressedBitsPerPixel", &P::ExifCompressedBitsPerPixel, 0.0, 4.0, ExifTag),
      Field("ExifShutterSpeedValue", &P::ExifShutterSpeedValue, 0.0, 8.0, ExifTag),
      Field("ExifApertureValue", &P::ExifApertureValue, 0.0, 3.0, ExifTag),
      Field("ExifBrightnessValue", &P::ExifBrightnessValue, 0.0, 5.0, ExifTag),
      Field("ExifExposureBiasValue", &P::ExifExposureBiasValue, 0.0, -1.0, ExifTag),
      Field("ExifMaxApertureValue", &P::ExifMaxApertureValue, 0.0, 2.0, ExifTag),
      Field("ExifSubjectDistance", &P::ExifSubjectDistance, 0.0, 3.5, ExifTag),
      Field("ExifMeteringMode", &P::ExifMeteringMode, 0, 5, ExifTag),
      Field("ExifLightSource", &P::ExifLightSource, 0, 1, ExifTag),
      Field("ExifFlash", &P::ExifFlash, 0, 16, ExifTag),
      Field("ExifFocalLength", &P::ExifFocalLength, 0.0, 35.0, ExifTag),
      Field("ExifSubsecTime", &P::ExifSubsecTime, std::string(), s, ExifTag),
      Field("ExifSubsecTimeOriginal", &P::ExifSubsecTimeOriginal, std::string(), s, ExifTag),
      Field("ExifSubsecTimeDigitized", &P::ExifSubsecTimeDigitized, std::string(), s, ExifTag),
      Field("ExifFlashPixVersion", &P::ExifFlashPixVersion, std::string(), std::string("0100"), ExifTag),
      Field("ExifColorSpace", &P::ExifColorSpace, 0, 1, ExifTag),
      Field("ExifPixelXDimension", &P::ExifPixelXDimension, 0, 640, ExifTag),
      Field("ExifPixelYDimension", &P::ExifPixelYDimension, 0, 480, ExifTag),
      Field("ExifRelatedSoundFile", &P::ExifRelatedSoundFile, std::string(), s, ExifTag),
      Field("ExifFocalPlaneXResolution", &P::ExifFocalPlaneXResolution, 0.0, 3000.0, ExifTag),
      Field("ExifFocalPlaneYResolution", &P::ExifFocalPlaneYResolution, 0.0, 3000.0, ExifTag),
      Field("ExifFocalPlaneResolutionUnit", &P::ExifFocalPlaneResolutionUnit, 0, 2, ExifTag),
      Field("ExifExposureIndex", &P::ExifExposureIndex, 0.0, 100.0, ExifTag),
      Field("ExifSensingMethod", &P::ExifSensingMethod, 0, 2, ExifTag),
      Field("ExifFileSource", &P::ExifFileSource, 0, 3, ExifTag),
      Field("ExifSceneType", &P::ExifSceneType, 0, 1, ExifTag),
      Field("ExifUserComment", &P::ExifUserComment, std::string(), s, ExifTag),
      Field("ExifUserCommentCode", &P::ExifUserCommentCode, std::string(), std::string("ASCII\0\0\0", 8), ExifTag),
      FieldCase{"ExifMakerNote",
                [](P& p) {
                  const uint8_t directory[14] = {1, 0, 1, 0, 3, 0, 1, 0, 0, 0, 7, 0, 0, 0};
                  // The bytes have to be stored before ParseDirectory runs, since that call takes
                  // no argument and works on what the note already holds. The row then expects one
                  // tag and all 14 bytes, so both the raw data and the parsed result are tested.
                  p.ExifMakerNote.Data.Write(directory, sizeof directory);
                  p.ExifMakerNote.ParseDirectory();
                },
                [](const P& p) { return p.ExifMakerNote.TagCount == 1 && p.ExifMakerNote.Data.Data().size() == 14; },
                [](const P& p) { return p.ExifMakerNote.TagCount == 0 && p.ExifMakerNote.Data.Data().empty(); },
                ExifTag},
      // AVI, PostScript, PDF
      Field("AviFrameCount", &P::AviFrameCount, 0, 10, Plain),
      Field("AviFrameDelay", &P::AviFrameDelay, 0, 40, Plain),
      Field("PsPaperWidth", &P::PsPaperWidth, 595, 612, Plain),
      Field("PsPaperHeight", &P::PsPaperHeight, 842, 792, Plain),
      Field("PsCompression", &P::PsCompression, uint8_t(1), uint8_t(0), Plain),
      Field("PsTitle", &P::PsTitle, std::string("No Title"), s, Plain),
      Field("PdfPaperWidth", &P::PdfPaperWidth, 595, 612, Plain),
      Field("PdfPaperHeight", &P::PdfPaperHeight, 842, 792, Plain),
      Field("PdfCompression", &P::PdfCompression, uint8_t(2), uint8_t(0), Plain),
      ArrayField("PdfInfo", &P::PdfInfo, s, Plain),
      // camera raw
      Field("RawHalfSize", &P::RawHalfSize, false, true, Plain),
      Field("RawGamma", &P::RawGamma, 0.6, 1.0, Plain),
      Field("RawBrightness", &P::RawBrightness, 1.0, 2.0, Plain),
      Field("RawRedScale", &P::RawRedScale, 1.0, 2.0, Plain),
      Field("RawBlueScale", &P::RawBlueScale, 1.0, 2.0, Plain),
      Field("RawOptionFlags", &P::RawOptionFlags, std::array<bool, 4>{true, true, false, false},
            std::array<bool, 4>{false, false, true, true}, Plain),
      Field("RawCameraText", &P::RawCameraText, std::string(), s, Plain),
      Field("RawUseEmbeddedPreview", &P::RawUseEmbeddedPreview, false, true, Plain),
      Field("RawAutoAdjustColors", &P::RawAutoAdjustColors, false, true, Plain),
      // other
      Field("KeepNativeFormat", &P::KeepNativeFormat, false, true, Rules{.assign = false}),
      FieldCase{"Palette",
                [](P& p) {
                  const TRGB entries[2] = {Odd, White};
                  // SetPalette fills the entries and PaletteCount together, which is why this row
                  // is written by hand: its checks look at both members, and a copy that moved
                  // only one of them would fail.
                  p.SetPalette(entries, 2);
                },
                [](const P& p) { return p.PaletteCount == 2 && p.Palette.size() == 2 && p.Palette[0] == Odd; },
                [](const P& p) { return p.PaletteCount == 0 && p.Palette.empty(); }, Plain},
      Field("GifFrameCount", &P::GifFrameCount, 0, 4, Plain),
      Field("TiffImageTotal", &P::TiffImageTotal, 0, 4, Plain),
      FieldCase{"IcoSizes", [](P& p) { p.IcoSizes[15] = TIcoSize{16, 16}; },
                [](const P& p) { return p.IcoSizes[15].Width == 16; },
                [](const P& p) {
                  // The reset state is not uniform: slot 0 holds 64 by 64 and slots 1 to 15 hold
                  // zeros. The change goes to slot 15, so a reset that restores only the first
                  // slot leaves a width of 16 behind and the loop finds it.
                  if (p.IcoSizes[0].Width != 64 || p.IcoSizes[0].Height != 64) return false;
                  for (int i = 1; i < 16; ++i)
                    if (p.IcoSizes[size_t(i)].Width != 0 || p.IcoSizes[size_t(i)].Height != 0) return false;
                  return true;
                },
                Plain},
      FieldCase{"IcoBitCounts", [](P& p) { p.IcoBitCounts[15] = 32; },
                [](const P& p) { return p.IcoBitCounts[15] == 32; },
                [](const P& p) {
                  // The same pattern as the icon sizes: slot 0 resets to 8 and the others to 0,
                  // while the change puts 32 in the last slot.
                  if (p.IcoBitCounts[0] != 8) return false;
                  for (int i = 1; i < 16; ++i)
                    if (p.IcoBitCounts[size_t(i)] != 0) return false;
                  return true;
                },
                Plain},
  };
  return f;
}

// Fixture for the table tests. The coder cells are global, so it saves them, installs known
// procedures and puts the old ones back, which keeps one test from affecting the next. The
// parameters objects hold a pointer to owner_, and as locals of the test bodies they are gone
// before it is destroyed.
class ParamsTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order here is GIF decoder, GIF encoder, TIFF decoder, TIFF encoder. TearDown reads the
    // tuple by position, so both places must keep the same order.
    savedCells_ = {GifLzwDecoderCell, GifLzwEncoderCell, TiffLzwDecoderCell, TiffLzwEncoderCell};
    // The cells must be set before a test builds its first parameters object, because the
    // constructor already picks up the coders from them.
    GifLzwDecoderCell = &GifDecodeA;
    GifLzwEncoderCell = &GifEncodeA;
    TiffLzwDecoderCell = &TiffDecodeA;
    TiffLzwEncoderCell = &TiffEncodeA;
  }
  // GoogleTest calls this even when an ASSERT has ended the test body early, so the global cells
  // are restored after a failure as well.
  void TearDown() override {
    GifLzwDecoderCell = std::get<0>(savedCells_);
    GifLzwEncoderCell = std::get<1>(savedCells_);
    TiffLzwDecoderCell = std::get<2>(savedCells_);
    TiffLzwEncoderCell = std::get<3>(savedCells_);
  }
  FakeOwner owner_;
  std::tuple<TGifLzwDecodeProc, TGifLzwEncodeProc, TTiffLzwDecodeProc, TTiffLzwEncodeProc> savedCells_;
};

TEST_F(ParamsTable, NewObjectWithOwnerHoldsEveryResetValue) {
  TIOParamsVals params(&owner_);
  for (const FieldCase& field : AllFields()) {
    // The rows left out are the two JPEG warning fields, which a reset does not touch. The
    // starting value of the warning count is checked separately after the loop.
    if (!field.rules.reset) continue;
    EXPECT_TRUE(field.atReset(params)) << field.name;
  }
  EXPECT_EQ(params.JpegWarningCount, 0);
  EXPECT_EQ(params.Owner, &owner_);
}

TEST_F(ParamsTable, ResetGivesResetValuesAndKeepsTheRest) {
  for (const FieldCase& field : AllFields()) {
    // A new object for each row keeps the changes apart, so a failure names the one field that
    // caused it.
    TIOParamsVals params(&owner_);
    field.change(params);
    // Without this check, a change that had no effect would leave the field at its reset value and
    // the test below would pass without proving anything.
    ASSERT_TRUE(field.changed(params)) << field.name;
    params.ResetParams();
    // Both outcomes are asserted. BitsPerSample must go from 16 back to 8, while JpegWarningCount
    // must still be 3 after the reset.
    if (field.rules.reset)
      EXPECT_TRUE(field.atReset(params)) << field.name;
    else
      EXPECT_TRUE(field.changed(params)) << field.name;
  }
}

TEST_F(ParamsTable, AssignCopiesAllButTheListedFields) {
  for (const FieldCase& field : AllFields()) {
    TIOParamsVals source(&owner_);
    TIOParamsVals destination(&owner_);
    field.change(source);
    destination.Assign(source);
    // Comparing with the rule tests both directions: a field marked for copying must arrive, and
    // one that is not marked must not. KeepNativeFormat, for example, is true in the source and
    // must stay false in the destination.
    EXPECT_EQ(field.changed(destination), field.rules.assign) << field.name;
    // Assign must leave its source as it was, which would fail if an owned holder such as the ICC
    // profile were moved instead of copied.
    EXPECT_TRUE(field.changed(source)) << field.name << " (source)";
  }
}

TEST_F(ParamsTable, CopyWriteOptionsCopiesOnlyWhatShapesWriting) {
  for (const FieldCase& field : AllFields()) {
    TIOParamsVals source(&owner_);
    TIOParamsVals destination(&owner_);
    field.change(source);
    destination.CopyWriteOptions(source);
    // A changed BitsPerSample of 16 has to arrive, whereas an ImageWidth of 12345 must not, and
    // the destination keeps the 40 it took from its owner's bitmap.
    EXPECT_EQ(field.changed(destination), field.rules.writeOption) << field.name;
  }
}

TEST_F(ParamsTable, ClearExifAndClearMetadataEmptyTheirFieldsOnly) {
  for (const FieldCase& field : AllFields()) {
    TIOParamsVals exif(&owner_);
    field.change(exif);
    exif.ClearExif();
    // The rule is negated because a cleared field no longer holds its changed value.
    // TiffDocumentName, for example, must keep its text here and lose it under ClearMetadata.
    EXPECT_EQ(field.changed(exif), !field.rules.clearExif) << field.name << " (ClearExif)";

    // A second object is needed: run on the first one, ClearMetadata would find the EXIF fields
    // already empty, and the test could not tell whether it clears them itself.
    TIOParamsVals metadata(&owner_);
    field.change(metadata);
    metadata.ClearMetadata();
    // The two ICC profiles differ here: IccProfile is dropped, while SecondIccProfile is a Plain
    // row and has to survive.
    EXPECT_EQ(field.changed(metadata), !field.rules.clearMetadata) << field.name << " (ClearMetadata)";
  }
}

TEST_F(ParamsTable, ResetTakesTheCodersFromTheCells) {
  TIOParamsVals params;
  GifLzwDecoderCell = &GifDecodeB;
  TiffLzwEncoderCell = &TiffEncodeB;
  // The object took its copy of the procedure when it was built, so changing a cell afterwards has
  // no effect on it until the next ResetParams. This also holds without an owner.
  EXPECT_EQ(params.GifLzwDecoder, &GifDecodeA);
  params.ResetParams();
  EXPECT_EQ(params.GifLzwDecoder, &GifDecodeB);
  EXPECT_EQ(params.TiffLzwEncoder, &TiffEncodeB);
}

// --- resolution, orientation and size -----------------------------------------------

TEST(IOParams, WithoutOwnerSizeAndResolutionStayAsTheyWere) {
  TIOParamsVals params;
  EXPECT_EQ(params.DotsPerInchX, 0);
  EXPECT_EQ(params.DotsPerInchY, 0);
  EXPECT_EQ(params.ImageWidth, 0);
  params.SetDotsPerInchX(72);
  params.ImageWidth = 9;
  // With no owner to supply them, a reset leaves the 72 and the 9 in place, but it still applies
  // to fields that do not depend on an owner, such as the orientation.
  params.ResetParams();
  EXPECT_EQ(params.DotsPerInchX, 72);
  EXPECT_EQ(params.ImageWidth, 9);
  EXPECT_EQ(params.TiffOrientation, 1);
  EXPECT_EQ(params.ExifOrientation, 0);
}

TEST(IOParams, ResetWithOwnerGivesDefaultDpiButNoExifResolution) {
  FakeOwner owner;
  // This has to come before the parameters object is built, because the constructor performs the
  // reset that asks the owner for its bitmap.
  owner.hasBitmap = false;
  TIOParamsVals params(&owner);
  EXPECT_EQ(params.DotsPerInchX, 300);
  EXPECT_EQ(params.DotsPerInchY, 300);
  // A reset sets the DPI without filling in the EXIF resolution, unlike SetDotsPerInchX and
  // SetDotsPerInchY, which keep the two equal. Fresh parameters thus hold 300 beside 0.0.
  EXPECT_EQ(params.ExifXResolution, 0.0);
  EXPECT_EQ(params.ExifYResolution, 0.0);
  EXPECT_EQ(params.TiffOrientation, 1);
  EXPECT_EQ(params.ExifOrientation, 0);
  EXPECT_EQ(params.ImageWidth, 0) << "no class-library bitmap: size unchanged";
  EXPECT_EQ(owner.lastDpiX, 300);
  EXPECT_EQ(owner.lastDpiY, 300);

  const int savedX = DefaultDpiX;
  DefaultDpiX = 96;
  params.ResetParams();
  // The global default is restored before the check, so a failing expectation cannot leave 96
  // behind for later tests. The object keeps its own copy of the value.
  DefaultDpiX = savedX;
  EXPECT_EQ(params.DotsPerInchX, 96);
}

TEST(IOParams, ResolutionSettersKeepDpiAndExifEqual) {
  TIOParamsVals params;
  params.SetExifXResolution(96.7);
  // The fraction is cut off, not rounded: 96.7 gives 96, where rounding would give 97. The EXIF
  // field then takes the whole number as well, so the two cannot drift apart by a fraction.
  EXPECT_EQ(params.DotsPerInchX, 96);
  EXPECT_EQ(params.ExifXResolution, 96.0);
  params.SetExifYResolution(72.9);
  EXPECT_EQ(params.DotsPerInchY, 72);
  EXPECT_EQ(params.ExifYResolution, 72.0);
  params.SetDotsPerInchY(150);
  EXPECT_EQ(params.ExifYResolution, 150.0);
  // A resolution from a damaged file that no int can hold becomes 0.
  params.SetExifXResolution(1e300);
  // Converting a double outside the range of int is undefined in C++, so the setter has to deal
  // with such a value before the conversion.
  EXPECT_EQ(params.DotsPerInchX, 0);

  params.ClearExif();
  // ClearExif is one-sided: it empties the EXIF resolution but leaves the DPI, so the two are
  // equal after a setter call but not after a clear.
  EXPECT_EQ(params.DotsPerInchY, 150);
  EXPECT_EQ(params.ExifYResolution, 0.0);
}

TEST(IOParams, OrientationSettersMoveBothFields) {
  TIOParamsVals params;
  params.SetExifOrientation(6);
  EXPECT_EQ(params.TiffOrientation, 6);
  EXPECT_EQ(params.ExifOrientation, 6);
  params.SetTiffOrientation(3);
  EXPECT_EQ(params.ExifOrientation, 3);
  params.ClearExif();
  // As with the resolution, clearing the EXIF side leaves the TIFF orientation in force, so the
  // image is still described as turned.
  EXPECT_EQ(params.TiffOrientation, 3);
  EXPECT_EQ(params.ExifOrientation, 0);
}

TEST(IOParams, AssignCarriesExifResolutionAndOrientationWithDpi) {
  TIOParamsVals source;
  source.SetDotsPerInchX(200);
  source.SetDotsPerInchY(100);
  source.ExifXResolution = 72.5;  // out of step, as a damaged file could leave it
  source.SetTiffOrientation(8);
  TIOParamsVals destination;
  destination.Assign(source);
  EXPECT_EQ(destination.DotsPerInchX, 200);
  // The 72.5 written straight into the source is ignored. Assign derives the EXIF value from the
  // DPI of 200, so the destination is consistent even when the source is not.
  EXPECT_EQ(destination.ExifXResolution, 200.0);
  EXPECT_EQ(destination.ExifYResolution, 100.0);
  EXPECT_EQ(destination.ExifOrientation, 8);
}

TEST(IOParams, ArrayAccessorsStayInsideTheirArrays) {
  TIOParamsVals params;
  params.SetExifIsoSpeedRating(1, 800);
  params.SetExifReferenceBlackWhite(5, 255.0);
  params.SetExifPrimaryChromaticities(6, 1.0);  // one past the end: ignored
  params.SetExifWhitePoint(-1, 1.0);
  EXPECT_EQ(params.GetExifIsoSpeedRating(1), 800);
  EXPECT_EQ(params.ExifIsoSpeedRatings[1], 800);
  EXPECT_EQ(params.GetExifReferenceBlackWhite(5), 255.0);
  // An index outside the array reads as 0.0, and the write of 1.0 at the same index above was
  // dropped, so neither accessor reaches past the six elements.
  EXPECT_EQ(params.GetExifPrimaryChromaticities(6), 0.0);
  EXPECT_EQ(params.GetExifYCbCrCoefficients(3), 0.0);
  EXPECT_EQ(params.GetExifWhitePoint(-1), 0.0);
}

// --- owned holders -----------------------------------------------------------------

TEST(IOParams, AssignFromParamsWithoutHoldersFreesIccButKeepsThumbnail) {
  TIOParamsVals source;
  TIOParamsVals destination;
  destination.GetIccProfile().LoadFromBuffer("abc", 3);
  destination.GetSecondIccProfile().LoadFromBuffer("abc", 3);
  destination.GetImagingAnnot().Add();
  destination.GetExifThumbnail().Allocate(3, 3, imgGray8);
  // The source's holders are all null. Assign passes that on for both profiles and the
  // annotations, so the destination loses its own, but a missing source thumbnail leaves the
  // destination's 3 by 3 one in place.
  destination.Assign(source);
  EXPECT_EQ(destination.IccProfile, nullptr);
  EXPECT_EQ(destination.SecondIccProfile, nullptr);
  EXPECT_EQ(destination.ImagingAnnot, nullptr);
  ASSERT_NE(destination.ExifThumbnail, nullptr);
  EXPECT_EQ(destination.ExifThumbnail->Width(), 3);
}

TEST(IOParams, AssignMakesIndependentCopies) {
  TIOParamsVals source;
  const TRGB entries[3] = {Odd, White, Black};
  source.SetPalette(entries, 3);
  source.GetIccProfile().LoadFromBuffer("profile", 7);
  source.GetExifThumbnail().Allocate(2, 1, imgBGR24);
  // Marks one pixel byte so that the check further down can tell copied pixels from a thumbnail
  // that shares its buffer with the source.
  source.ExifThumbnail->GetScanline(0)[0] = 77;
  source.JpegMarkers.AddMarker(225, "Exif", 4);
  // The reference points at the object inside the source's own list, so clearing mark.Points later
  // alters the source itself and would show up in the destination if the annotation were shared.
  TImgImagingObject& mark = source.GetImagingAnnot().Add();
  mark.Points = {{1, 2}, {3, 4}};

  TIOParamsVals destination;
  destination.Assign(source);
  // From here on each part of the source is altered after the copy. The source palette shrinks to
  // White alone, while the destination must still have three entries with Odd first.
  source.SetPalette(entries + 1, 1);
  source.GetIccProfile().Clear();
  source.ExifThumbnail->GetScanline(0)[0] = 0;
  source.JpegMarkers.Clear();
  mark.Points.clear();

  // This is an ASSERT because the next line indexes the palette, which would be out of bounds if
  // the copy had failed.
  ASSERT_EQ(destination.PaletteCount, 3);
  EXPECT_EQ(destination.Palette[0], Odd);
  EXPECT_EQ(destination.IccProfile->GetLength(), 7);
  EXPECT_EQ(destination.ExifThumbnail->GetScanline(0)[0], 77);
  EXPECT_EQ(destination.JpegMarkers.GetCount(), 1);
  ASSERT_EQ(destination.ImagingAnnot->Count(), 1);
  EXPECT_EQ(destination.ImagingAnnot->Objects[0]->Points.size(), 2u);
}

TEST(IOParams, LazyHoldersAreMadeOnceAndEmpty) {
  TIOParamsVals params;
  EXPECT_EQ(params.IccProfile, nullptr);
  TImgICC& icc = params.GetIccProfile();
  EXPECT_TRUE(icc.IsEmpty());
  // The second call must return the same object. A getter that built a new one each time would
  // discard loaded data and leave earlier references dangling.
  EXPECT_EQ(&params.GetIccProfile(), &icc);
  EXPECT_EQ(params.GetImagingAnnot().Count(), 0);
  EXPECT_TRUE(params.GetExifThumbnail().IsEmpty());
}

TEST(IOParams, TgaDateIsTodayWithoutTime) {
  TIOParamsVals params;
  // The cast drops any fraction, so the two sides are equal only for a whole number of days. A
  // value of 43831.5, for instance, would be compared with 43831.0 and fail.
  EXPECT_EQ(params.TgaDate, double(int64_t(params.TgaDate)));
  // 2020-01-01 is day 43831 of the class-library calendar.
  EXPECT_GT(params.TgaDate, 43831.0);
}

}  // namespace
}  // namespace img

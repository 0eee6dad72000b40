// TIOParamsVals: the parameters and metadata of one image I/O object. It
// carries everything about an image file that is not pixels, both ways: what
// the last reader found (size, samples, resolution, format number, per-format
// details, palette, metadata) and what the next writer must produce
// (compression, quality, versions, paper size ...). Readers and writers take
// it by reference and work on its fields directly.
//
// Contract and invariants:
// - DotsPerInchX/Y and ExifXResolution/ExifYResolution are kept equal by the
//   resolution setters; TiffOrientation and ExifOrientation by the orientation
//   setters. ClearExif zeroes the EXIF side only, so a reset object with an
//   owner has 300 x 300 DPI but EXIF resolution 0 x 0 and orientation 1 / 0.
// - Without an owner, reset leaves size and DPI as they were (0 when new).
// - The LZW coder procedures are copied from the four process-wide cells at
//   each reset; a codec falls back to the cell when the field is empty.
// - The object owns its lists, palette, thumbnail, annotations and ICC
//   holders; Assign copies them by value (see Assign for the exceptions).
// - PaletteCount == Palette.size(); change the palette with SetPalette /
//   FreePalette.
// - One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/metadata.h"
#include "imaging/io/streams.h"
#include "imaging/container/tbitmap.h"

namespace img {

// --- LZW coder procedures --------------------------------------------------------

// TIFF LZW decoder: the first call of a strip (state == nullptr) makes a state
// over `data` (`dataLength` bytes) and returns the first row; later calls
// return the next `rowLength` decoded bytes (the data arguments are then
// ignored); a call with data == nullptr frees the state. nullptr after an
// error or at the end of the data.
using TTiffLzwDecodeProc = uint8_t* (*)(const uint8_t* data, int64_t dataLength, int32_t rowLength,
                                        void*& state);
// TIFF LZW encoder: the first call (state == nullptr) starts a code stream on
// `stream`; a call with row == nullptr ends it (EOI, padding, flush) and frees
// the state.
using TTiffLzwEncodeProc = void (*)(const uint8_t* row, int32_t length, TStream* stream, void*& state);
// GIF LZW decoder: reads the minimum-code-size byte and the sub-blocks at the
// stream's position into `indexBuffer` (width x height bytes). On failure
// returns false and puts the stream back where it was.
using TGifLzwDecodeProc = bool (*)(TStream& stream, int32_t height, int32_t width, uint8_t* indexBuffer,
                                   bool interlaced);
// GIF LZW encoder: writes the minimum-code-size byte, the sub-blocks and the
// terminator for `indexBuffer` (width x height bytes).
using TGifLzwEncodeProc = void (*)(TStream& stream, int32_t height, int32_t width, int32_t bitsPerPixel,
                                   const uint8_t* indexBuffer, bool interlaced);

// Process-wide cells that the codec layer fills once per build of the format
// registry (RegisterBuiltInFormats, under its lock; the thumbnail component
// asks for it when it is made), before any image is read; every parameters
// object copies them at reset. Tests may set them by hand.
extern TGifLzwDecodeProc GifLzwDecoderCell;
extern TGifLzwEncodeProc GifLzwEncoderCell;
extern TTiffLzwDecodeProc TiffLzwDecoderCell;
extern TTiffLzwEncodeProc TiffLzwEncoderCell;

// The image layer's default resolution (300 dots per inch), taken by a reset
// with an owner and by every read whose file gives none or less than 2.
extern int DefaultDpiX;
extern int DefaultDpiY;

// --- the owner -------------------------------------------------------------------

// What a parameters object asks of the I/O object that owns it. The image I/O
// object implements it; free-standing parameters objects have no owner.
class TIOParamsOwner {
 public:
  // The class-library bitmap behind the owner's image, or nullptr.
  virtual TBitmap* GetBitmap() = 0;
  // The resolution changed; an attached image view would be told here.
  virtual void ResolutionChanged(int dpiX, int dpiY) {
    (void)dpiX;
    (void)dpiY;
  }

 protected:
  ~TIOParamsOwner() = default;
};

struct TIcoSize {
  int32_t Width = 0;
  int32_t Height = 0;
};

// Indexes of TIOParamsVals::PdfInfo.
enum TPdfInfoItem : int { pdfTitle = 0, pdfAuthor, pdfSubject, pdfKeywords, pdfCreator, pdfProducer };

// A class-library date-time: days since 1899-12-30, time as the fraction.
using TDateTime = double;
// Today's local date without time.
TDateTime TodayDate();

// The fields of TIOParamsVals by group. Each group is a plain aggregate that
// TIOParamsVals inherits, so every field keeps its name on the parameters
// object (params.JpegQuality) and a group copies as a whole with its
// defaulted copy: a field added to a group is copied by Assign without
// further code.

struct TIOGeneralFields {
  int32_t BitsPerSample = 8;
  std::string SourceFileName;
  int32_t SamplesPerPixel = 3;
  int32_t ImageWidth = 0;
  int32_t ImageHeight = 0;
  int32_t DotsPerInchX = 0;  // through SetDotsPerInchX
  int32_t DotsPerInchY = 0;  // through SetDotsPerInchY
  int32_t FormatId = 0;
};

struct TIOTiffFields {
  uint8_t TiffCompression = 0;
  int32_t TiffImageIndex = 0;
  uint8_t TiffPhotometric = 2;
  int32_t TiffPlanarConfig = 1;
  int32_t TiffXPos = 0;
  int32_t TiffYPos = 0;
  std::string TiffDocumentName;
  std::string TiffImageDescription;
  std::string TiffPageName;
  int32_t TiffPageNumber = 0;
  int32_t TiffPageCount = 0;
  int32_t TiffOrientation = 1;  // through SetTiffOrientation
  TTiffLzwDecodeProc TiffLzwDecoder = nullptr;
  TTiffLzwEncodeProc TiffLzwEncoder = nullptr;
  bool TiffAutoOrient = false;
  int32_t TiffJpegQuality = 80;
  uint8_t TiffJpegColorSpace = 2;
  int32_t TiffImageTotal = 0;

  // --- multi-page PCX
  int32_t DcxPageIndex = 0;
};

struct TIOGifFields {
  std::string GifVersion = "GIF89a";
  int32_t GifFrameIndex = 0;
  int32_t GifXPos = 0;
  int32_t GifYPos = 0;
  int32_t GifDelay = 0;
  bool GifHasTransparency = false;
  TRGB GifTransparentColor{};
  bool GifInterlaced = false;
  int32_t GifScreenWidth = 0;
  int32_t GifScreenHeight = 0;
  TRGB GifBackgroundColor{};
  int32_t GifAspectRatio = 0;
  std::vector<std::string> GifComments;
  uint8_t GifDisposal = 0;
  TGifLzwDecodeProc GifLzwDecoder = nullptr;
  TGifLzwEncodeProc GifLzwEncoder = nullptr;
  int32_t GifFrameCount = 0;
};

// JpegWarningCount and JpegWarningCode are no part of it: they describe one
// read and are neither reset nor copied.
struct TIOJpegFields {
  uint8_t JpegColorSpace = 2;  // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCbCrK
  int32_t JpegQuality = 80;
  uint8_t JpegDctMethod = 0;  // 0 integer slow, 1 integer fast, 2 floating point
  bool JpegOptimalHuffman = false;
  int32_t JpegSmoothing = 0;
  bool JpegProgressive = false;
  uint8_t JpegScale = 1;  // 0 automatic, 1 full, 2 half, 3 quarter, 4 eighth
  TImgMarkerList JpegMarkers;
  int32_t JpegScaleUsed = 1;
  int32_t JpegOriginalWidth = 0;
  int32_t JpegOriginalHeight = 0;
  bool JpegAutoOrient = false;
  bool JpegUseExifThumbnail = false;
};

struct TIOOtherFormatFields {
  // --- JPEG 2000
  uint8_t J2kColorSpace = 1;  // 0 grey, 1 RGB, 2 YCbCr
  double J2kRate = 1.0;
  uint8_t J2kProgression = 0;  // 0 "lrcp", 1 "rlcp"

  // --- PCX
  int32_t PcxVersion = 5;
  bool PcxCompression = true;

  // --- BMP
  uint8_t BmpVersion = 1;  // 0 Windows 1, 1 Windows 3, 2 OS/2 1.x, 3 OS/2 2.x
  bool BmpCompression = false;

  // --- icons and cursors
  int32_t IcoImageIndex = 0;
  TRGB IcoBackground{255, 255, 255};
  int32_t CurImageIndex = 0;
  int32_t CurHotSpotX = 0;
  int32_t CurHotSpotY = 0;
  TRGB CurBackground{255, 255, 255};
  std::array<TIcoSize, 16> IcoSizes{};
  std::array<int32_t, 16> IcoBitCounts{};

  // --- PNG
  bool PngInterlaced = false;
  TRGB PngBackground{};
  uint8_t PngFilter = 0;  // 0 none, 1 Sub, 2 Paeth
  int32_t PngCompression = 5;

  // --- Targa
  int32_t TgaXPos = 0;
  int32_t TgaYPos = 0;
  bool TgaCompressed = true;
  std::string TgaDescriptor;
  std::string TgaAuthor;
  TDateTime TgaDate = 0;
  std::string TgaImageName;
  TRGB TgaBackground{};
  double TgaAspectRatio = 1.0;
  double TgaGamma = 2.2;
  bool TgaGrayLevel = false;

  // --- AVI
  int32_t AviFrameCount = 0;
  int32_t AviFrameDelay = 0;  // milliseconds per frame
};

// The EXIF tag values (not HasExif, the thumbnail or the maker note, which
// has a copy of its own); their zero values are what ClearExif leaves.
struct TIOExifTags {
  std::string ExifImageDescription;
  std::string ExifMake;
  std::string ExifModel;
  int32_t ExifOrientation = 0;  // through SetExifOrientation
  double ExifXResolution = 0;   // through SetExifXResolution
  double ExifYResolution = 0;
  int32_t ExifResolutionUnit = 0;
  std::string ExifSoftware;
  std::string ExifDateTime;
  std::array<double, 2> ExifWhitePoint{};
  std::array<double, 6> ExifPrimaryChromaticities{};
  std::array<double, 3> ExifYCbCrCoefficients{};
  int32_t ExifYCbCrPositioning = 0;
  std::array<double, 6> ExifReferenceBlackWhite{};
  std::string ExifCopyright;
  double ExifExposureTime = 0;
  double ExifFNumber = 0;
  int32_t ExifExposureProgram = 0;
  std::array<int32_t, 2> ExifIsoSpeedRatings{};
  std::string ExifVersion;
  std::string ExifDateTimeOriginal;
  std::string ExifDateTimeDigitized;
  double ExifCompressedBitsPerPixel = 0;
  double ExifShutterSpeedValue = 0;
  double ExifApertureValue = 0;
  double ExifBrightnessValue = 0;
  double ExifExposureBiasValue = 0;
  double ExifMaxApertureValue = 0;
  double ExifSubjectDistance = 0;
  int32_t ExifMeteringMode = 0;
  int32_t ExifLightSource = 0;
  int32_t ExifFlash = 0;
  double ExifFocalLength = 0;
  std::string ExifSubsecTime;
  std::string ExifSubsecTimeOriginal;
  std::string ExifSubsecTimeDigitized;
  std::string ExifFlashPixVersion;
  int32_t ExifColorSpace = 0;
  int32_t ExifPixelXDimension = 0;
  int32_t ExifPixelYDimension = 0;
  std::string ExifRelatedSoundFile;
  double ExifFocalPlaneXResolution = 0;
  double ExifFocalPlaneYResolution = 0;
  int32_t ExifFocalPlaneResolutionUnit = 0;
  double ExifExposureIndex = 0;
  int32_t ExifSensingMethod = 0;
  int32_t ExifFileSource = 0;
  int32_t ExifSceneType = 0;
  std::string ExifUserComment;      // the text from the ninth byte on
  std::string ExifUserCommentCode;  // the first 8 bytes (character code)
};

struct TIOOutputFields {
  // --- PostScript output
  int32_t PsPaperWidth = 595;
  int32_t PsPaperHeight = 842;
  uint8_t PsCompression = 1;
  std::string PsTitle = "No Title";

  // --- PDF output
  int32_t PdfPaperWidth = 595;
  int32_t PdfPaperHeight = 842;
  uint8_t PdfCompression = 2;
  std::array<std::string, 6> PdfInfo;  // indexed by TPdfInfoItem
};

struct TIORawFields {
  bool RawHalfSize = false;
  double RawGamma = 0.6;
  double RawBrightness = 1.0;
  double RawRedScale = 1.0;
  double RawBlueScale = 1.0;
  std::array<bool, 4> RawOptionFlags{true, true, false, false};
  std::string RawCameraText;
  bool RawUseEmbeddedPreview = false;
  bool RawAutoAdjustColors = false;
};

class TIOParamsVals : public TIOGeneralFields,
                      public TIOTiffFields,
                      public TIOGifFields,
                      public TIOJpegFields,
                      public TIOOtherFormatFields,
                      public TIOExifTags,
                      public TIOOutputFields,
                      public TIORawFields {
 public:
  explicit TIOParamsVals(TIOParamsOwner* owner = nullptr);
  ~TIOParamsVals();
  TIOParamsVals(const TIOParamsVals&) = delete;
  TIOParamsVals& operator=(const TIOParamsVals&) = delete;

  // Every field to its reset value; JpegWarningCount/Code are not touched.
  void ResetParams();
  // EXIF block only: HasExif off, thumbnail freed, tag fields zero or empty,
  // maker note emptied. DPI and TiffOrientation are not touched.
  void ClearExif();
  // What a load must not inherit from the previous file: IPTC, annotations,
  // JPEG markers, EXIF, GIF and PNM comments, TIFF and Targa texts, the ICC
  // profile (not the second holder).
  void ClearMetadata();
  // Copies every field except the owner, JpegWarningCount/Code and
  // KeepNativeFormat. A source without annotations or ICC holder frees the
  // destination's; a source without EXIF thumbnail leaves the destination's.
  void Assign(const TIOParamsVals& source);
  // Copies only the fields that shape writing.
  void CopyWriteOptions(const TIOParamsVals& source);
  // Copies every EXIF tag field by value, the maker note included; not
  // HasExif, the thumbnail, DPI or TiffOrientation.
  void CopyExifTags(const TIOParamsVals& source);

  // Resolution: DPI and EXIF resolution move together.
  void SetDotsPerInchX(int value);
  void SetDotsPerInchY(int value);
  void SetExifXResolution(double value);  // truncated to whole dots per inch
  void SetExifYResolution(double value);
  // Orientation: TiffOrientation and ExifOrientation move together.
  void SetTiffOrientation(int value);
  void SetExifOrientation(int value);

  // Items of the EXIF arrays by zero-based index; an index outside the array
  // reads 0 and writes nothing.
  int32_t GetExifIsoSpeedRating(int index) const;
  void SetExifIsoSpeedRating(int index, int32_t value);
  double GetExifWhitePoint(int index) const;
  void SetExifWhitePoint(int index, double value);
  double GetExifPrimaryChromaticities(int index) const;
  void SetExifPrimaryChromaticities(int index, double value);
  double GetExifYCbCrCoefficients(int index) const;
  void SetExifYCbCrCoefficients(int index, double value);
  double GetExifReferenceBlackWhite(int index) const;
  void SetExifReferenceBlackWhite(int index, double value);

  // Lazy holders, made empty on first request.
  TImgICC& GetIccProfile();
  TImgICC& GetSecondIccProfile();
  TImgImagingAnnot& GetImagingAnnot();
  TImgBitmap& GetExifThumbnail();

  // Palette of the last read paletted image (blue, green, red entries).
  void SetPalette(const TRGB* entries, int count);
  void FreePalette();

  TIOParamsOwner* Owner = nullptr;

  // --- JPEG: the last read's warnings
  int32_t JpegWarningCount = 0;  // not reset
  int32_t JpegWarningCode = 0;   // not reset

  // --- metadata
  TImgIPTCInfoList IptcInfo;
  std::unique_ptr<TImgImagingAnnot> ImagingAnnot;  // GetImagingAnnot makes it
  std::vector<std::string> PnmComments;

  // --- EXIF (the tag values are in TIOExifTags)
  bool HasExif = false;
  std::unique_ptr<TImgBitmap> ExifThumbnail;
  // Set when an APP1 block carries a thumbnail that was not decoded yet;
  // GetExifThumbnail decodes it on first use from the saved APP1 marker.
  bool ExifThumbnailPending = false;
  TImgTagsHandler ExifMakerNote;

  // --- other
  bool KeepNativeFormat = false;
  std::vector<TRGB> Palette;  // SetPalette / FreePalette
  int32_t PaletteCount = 0;
  std::unique_ptr<TImgICC> IccProfile;        // GetIccProfile makes it
  std::unique_ptr<TImgICC> SecondIccProfile;  // GetSecondIccProfile makes it

 private:
  void ResetGifFields();
  void ResetJpegFields();
  void ResetTiffFields();
  void ResetOtherFormatFields();
  void ResetOutputFields();
  void ResetRawFields();
};

}  // namespace img

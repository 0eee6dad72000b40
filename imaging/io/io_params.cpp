/*
 * Holds the parameters that accompany an image through loading and saving, with their defaults,
 * copies and linked values. The constructor and ResetParams set the defaults group by group,
 * Assign copies a whole set, and CopyWriteOptions copies just the encoding choices. Resolution and
 * orientation each exist twice, as a general or TIFF value and as an EXIF value, so they must be
 * changed through their setters, which keep both equal and report resolution changes to the owner.
 * ICC profiles, annotations and the EXIF thumbnail are created on first request.
 */
#include "imaging/io/io_params.h"

#include "imaging/io/exif.h"

#include <chrono>

#include "platform/os/system.h"

namespace img {

// Shared by the whole program and copied into a params object when it is reset; setting one later
// does not affect objects that already exist until their next reset.
TGifLzwDecodeProc GifLzwDecoderCell = nullptr;
TGifLzwEncodeProc GifLzwEncoderCell = nullptr;
TTiffLzwDecodeProc TiffLzwDecoderCell = nullptr;
TTiffLzwEncodeProc TiffLzwEncoderCell = nullptr;

int DefaultDpiX = 300;
int DefaultDpiY = 300;

// Counts whole days from 30 December 1899, with no time of day: 1 January 1900 is 2 and 1 January
// 2000 is 36526.
TDateTime TodayDate() {
  const plat::LocalDateTime local = plat::LocalNow();
  using namespace std::chrono;
  const sys_days today{year{local.year} / month{unsigned(local.month)} / day{unsigned(local.day)}};
  const sys_days epoch{year{1899} / December / day{30}};
  return TDateTime((today - epoch).count());
}

// The reset calls back into the owner for its bitmap and to report the resolution, so the owner
// must be able to answer both while this object is still being constructed.
TIOParamsVals::TIOParamsVals(TIOParamsOwner* owner) : Owner(owner) { ResetParams(); }

TIOParamsVals::~TIOParamsVals() = default;

// --- reset ----------------------------------------------------------------------

void TIOParamsVals::ResetParams() {
  FreePalette();
  SourceFileName.clear();
  FormatId = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  KeepNativeFormat = false;
  // Without an owner the image size and the resolution are not touched by this block.
  if (Owner != nullptr) {
    if (TBitmap* bitmap = Owner->GetBitmap()) {
      ImageWidth = bitmap->Width();
      ImageHeight = bitmap->Height();
    }
    SetDotsPerInchX(DefaultDpiX);
    SetDotsPerInchY(DefaultDpiY);
  }
  ResetGifFields();
  ResetJpegFields();
  ResetTiffFields();
  ResetOtherFormatFields();
  IptcInfo.Clear();
  PnmComments.clear();
  ClearExif();
  ResetOutputFields();
  ImagingAnnot.reset();
  IccProfile.reset();
  SecondIccProfile.reset();
  ResetRawFields();
}

void TIOParamsVals::ResetGifFields() {
  GifVersion = "GIF89a";
  GifFrameIndex = 0;
  GifXPos = 0;
  GifYPos = 0;
  GifDelay = 0;
  GifHasTransparency = false;
  GifTransparentColor = TRGB{};
  GifInterlaced = false;
  GifScreenWidth = 0;
  GifScreenHeight = 0;
  GifBackgroundColor = TRGB{};
  GifAspectRatio = 0;
  GifComments.clear();
  GifDisposal = 0;
  // Taken from the shared cells at each reset, which discards a codec set on this object alone.
  GifLzwDecoder = GifLzwDecoderCell;
  GifLzwEncoder = GifLzwEncoderCell;
  GifFrameCount = 0;
}

void TIOParamsVals::ResetJpegFields() {
  JpegColorSpace = 2;
  JpegQuality = 80;
  JpegDctMethod = 0;
  JpegOptimalHuffman = false;
  JpegSmoothing = 0;
  JpegProgressive = false;
  JpegScale = 1;
  JpegMarkers.Clear();
  JpegScaleUsed = 1;
  JpegOriginalWidth = 0;
  JpegOriginalHeight = 0;
  JpegAutoOrient = false;
  JpegUseExifThumbnail = false;
}

void TIOParamsVals::ResetTiffFields() {
  TiffCompression = 0;
  TiffImageIndex = 0;
  TiffPhotometric = 2;
  TiffPlanarConfig = 1;
  TiffXPos = 0;
  TiffYPos = 0;
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  TiffPageNumber = 0;
  TiffPageCount = 0;
  // Goes through the setter so that the EXIF orientation is set along with it.
  SetTiffOrientation(1);
  TiffLzwDecoder = TiffLzwDecoderCell;
  TiffLzwEncoder = TiffLzwEncoderCell;
  TiffAutoOrient = false;
  TiffJpegQuality = 80;
  TiffJpegColorSpace = 2;
  TiffImageTotal = 0;
  DcxPageIndex = 0;
}

void TIOParamsVals::ResetOtherFormatFields() {
  J2kColorSpace = 1;
  J2kRate = 1.0;
  J2kProgression = 0;
  PcxVersion = 5;
  PcxCompression = true;
  BmpVersion = 1;
  BmpCompression = false;
  IcoImageIndex = 0;
  IcoBackground = TRGB{255, 255, 255};
  IcoSizes.fill(TIcoSize{});
  // The zero sizes behind this entry end the list, so a save with the defaults writes one icon.
  IcoSizes[0] = TIcoSize{64, 64};
  IcoBitCounts.fill(0);
  IcoBitCounts[0] = 8;
  CurImageIndex = 0;
  CurHotSpotX = 0;
  CurHotSpotY = 0;
  CurBackground = TRGB{255, 255, 255};
  PngInterlaced = false;
  PngBackground = TRGB{};
  PngFilter = 0;
  PngCompression = 5;
  TgaXPos = 0;
  TgaYPos = 0;
  TgaCompressed = true;
  TgaDescriptor.clear();
  TgaAuthor.clear();
  TgaDate = TodayDate();
  TgaImageName.clear();
  TgaBackground = TRGB{};
  TgaAspectRatio = 1.0;
  TgaGamma = 2.2;
  TgaGrayLevel = false;
  AviFrameCount = 0;
  AviFrameDelay = 0;
}

void TIOParamsVals::ResetOutputFields() {
  PsPaperWidth = 595;
  PsPaperHeight = 842;
  PsCompression = 1;
  PsTitle = "No Title";
  PdfPaperWidth = 595;
  PdfPaperHeight = 842;
  PdfCompression = 2;
  for (std::string& item : PdfInfo) item.clear();
}

void TIOParamsVals::ResetRawFields() {
  RawHalfSize = false;
  RawGamma = 0.6;
  RawBrightness = 1.0;
  RawRedScale = 1.0;
  RawBlueScale = 1.0;
  RawOptionFlags = {true, true, false, false};
  RawCameraText.clear();
  RawUseEmbeddedPreview = false;
  RawAutoAdjustColors = false;
}

// --- EXIF and metadata ---------------------------------------------------------------

void TIOParamsVals::ClearExif() {
  HasExif = false;
  ExifThumbnail.reset();
  ExifThumbnailPending = false;
  // The cast limits the assignment to the EXIF tag group; the fields of the other groups keep
  // their values. The maker note is cleared separately below.
  static_cast<TIOExifTags&>(*this) = TIOExifTags{};
  ExifMakerNote.Clear();
}

// Drops what describes one particular picture. Encoding options, the palette and the frame or page
// indices stay, so a load that follows still honours the caller's choices.
void TIOParamsVals::ClearMetadata() {
  IptcInfo.Clear();
  ImagingAnnot.reset();
  JpegMarkers.Clear();
  ClearExif();
  GifComments.clear();
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  TgaDescriptor.clear();
  TgaAuthor.clear();
  TgaImageName.clear();
  PnmComments.clear();
  IccProfile.reset();
}

// --- copies ------------------------------------------------------------------------

void TIOParamsVals::CopyExifTags(const TIOParamsVals& s) {
  // Neither HasExif nor the thumbnail is copied here; Assign handles those itself.
  if (&s == this) return;
  static_cast<TIOExifTags&>(*this) = s;
  ExifMakerNote.CopyFrom(s.ExifMakerNote);
}

void TIOParamsVals::Assign(const TIOParamsVals& s) {
  // Copying onto itself must stop here: SetPalette below would otherwise refill the palette from
  // its own storage.
  if (&s == this) return;
  // The field groups copy whole; the resolution and orientation copied with
  // them are set again through their setters at the end.
  static_cast<TIOGeneralFields&>(*this) = s;
  static_cast<TIOTiffFields&>(*this) = s;
  static_cast<TIOGifFields&>(*this) = s;
  static_cast<TIOJpegFields&>(*this) = s;
  static_cast<TIOOtherFormatFields&>(*this) = s;
  static_cast<TIOOutputFields&>(*this) = s;
  static_cast<TIORawFields&>(*this) = s;

  IptcInfo.Assign(&s.IptcInfo);
  // The getter creates this object's holder when needed, and a source without one makes this side
  // drop its own. The ICC profiles below follow the same pattern, so each object keeps separate
  // holders.
  if (s.ImagingAnnot)
    GetImagingAnnot().Assign(s.ImagingAnnot.get());
  else
    ImagingAnnot.reset();
  PnmComments = s.PnmComments;

  HasExif = s.HasExif;
  CopyExifTags(s);
  // The flag is copied as it is; nothing in the source is decoded for the sake of the copy.
  ExifThumbnailPending = s.ExifThumbnailPending;
  if (s.ExifThumbnail) GetExifThumbnail().Assign(static_cast<TImgBaseBitmap*>(s.ExifThumbnail.get()));

  // Also sets PaletteCount; an empty source palette frees this one.
  SetPalette(s.Palette.data(), int(s.Palette.size()));
  if (s.IccProfile)
    GetIccProfile().Assign(s.IccProfile.get());
  else
    IccProfile.reset();
  if (s.SecondIccProfile)
    GetSecondIccProfile().Assign(s.SecondIccProfile.get());
  else
    SecondIccProfile.reset();

  // Last, so that the EXIF resolution and orientation follow the source's
  // DPI and TIFF orientation.
  SetDotsPerInchX(s.DotsPerInchX);
  SetDotsPerInchY(s.DotsPerInchY);
  SetTiffOrientation(s.TiffOrientation);
}

// Takes over how to encode, not what the picture is: size, resolution, palette, metadata and frame
// or page indices remain this object's own. Fields are listed one by one, so a new write option
// must be added here by hand, whereas Assign receives it with its group.
void TIOParamsVals::CopyWriteOptions(const TIOParamsVals& s) {
  if (&s == this) return;
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  TiffCompression = s.TiffCompression;
  TiffPhotometric = s.TiffPhotometric;
  TiffPlanarConfig = s.TiffPlanarConfig;
  SetTiffOrientation(s.TiffOrientation);
  TiffLzwDecoder = s.TiffLzwDecoder;
  TiffLzwEncoder = s.TiffLzwEncoder;
  TiffAutoOrient = s.TiffAutoOrient;
  TiffJpegQuality = s.TiffJpegQuality;
  TiffJpegColorSpace = s.TiffJpegColorSpace;
  GifInterlaced = s.GifInterlaced;
  GifLzwDecoder = s.GifLzwDecoder;
  GifLzwEncoder = s.GifLzwEncoder;
  JpegColorSpace = s.JpegColorSpace;
  JpegQuality = s.JpegQuality;
  JpegDctMethod = s.JpegDctMethod;
  JpegOptimalHuffman = s.JpegOptimalHuffman;
  JpegSmoothing = s.JpegSmoothing;
  JpegProgressive = s.JpegProgressive;
  J2kColorSpace = s.J2kColorSpace;
  J2kRate = s.J2kRate;
  J2kProgression = s.J2kProgression;
  PcxVersion = s.PcxVersion;
  PcxCompression = s.PcxCompression;
  BmpVersion = s.BmpVersion;
  BmpCompression = s.BmpCompression;
  PngInterlaced = s.PngInterlaced;
  PngFilter = s.PngFilter;
  PngCompression = s.PngCompression;
  TgaCompressed = s.TgaCompressed;
  TgaGrayLevel = s.TgaGrayLevel;
}

// --- setters -------------------------------------------------------------------------

void TIOParamsVals::SetDotsPerInchX(int value) {
  DotsPerInchX = value;
  ExifXResolution = double(value);
  // The owner receives both values each time, so setting X and then Y notifies it twice, the first
  // time with the Y still stored.
  if (Owner != nullptr) Owner->ResolutionChanged(DotsPerInchX, DotsPerInchY);
}

void TIOParamsVals::SetDotsPerInchY(int value) {
  DotsPerInchY = value;
  ExifYResolution = double(value);
  if (Owner != nullptr) Owner->ResolutionChanged(DotsPerInchX, DotsPerInchY);
}

// A value read from a file may be anything; out of the int range it becomes 0
// rather than an undefined conversion.
static int TruncateResolution(double value) {
  // Written as a negated range test so that NaN, for which both comparisons are false, also gives
  // 0. Within the range the fraction is cut off: 72.9 becomes 72.
  if (!(value > -2147483648.0 && value < 2147483648.0)) return 0;
  return int(value);
}

// The truncated value is written back as the EXIF one, so setting 72.5 leaves both resolutions at
// 72.
void TIOParamsVals::SetExifXResolution(double value) { SetDotsPerInchX(TruncateResolution(value)); }
void TIOParamsVals::SetExifYResolution(double value) { SetDotsPerInchY(TruncateResolution(value)); }

void TIOParamsVals::SetTiffOrientation(int value) {
  TiffOrientation = value;
  ExifOrientation = value;
}

void TIOParamsVals::SetExifOrientation(int value) { SetTiffOrientation(value); }

template <typename T, std::size_t N>
static T ItemOrZero(const std::array<T, N>& items, int index) {
  // An index outside the array reads as zero instead of failing; the matching setter ignores such
  // an index. The EXIF array accessors below rely on this and do no checks of their own.
  return index >= 0 && index < int(N) ? items[std::size_t(index)] : T{};
}

template <typename T, std::size_t N>
static void SetItemInRange(std::array<T, N>& items, int index, T value) {
  if (index >= 0 && index < int(N)) items[std::size_t(index)] = value;
}

int32_t TIOParamsVals::GetExifIsoSpeedRating(int index) const { return ItemOrZero(ExifIsoSpeedRatings, index); }
void TIOParamsVals::SetExifIsoSpeedRating(int index, int32_t value) {
  SetItemInRange(ExifIsoSpeedRatings, index, value);
}
double TIOParamsVals::GetExifWhitePoint(int index) const { return ItemOrZero(ExifWhitePoint, index); }
void TIOParamsVals::SetExifWhitePoint(int index, double value) { SetItemInRange(ExifWhitePoint, index, value); }
double TIOParamsVals::GetExifPrimaryChromaticities(int index) const {
  return ItemOrZero(ExifPrimaryChromaticities, index);
}
void TIOParamsVals::SetExifPrimaryChromaticities(int index, double value) {
  SetItemInRange(ExifPrimaryChromaticities, index, value);
}
double TIOParamsVals::GetExifYCbCrCoefficients(int index) const { return ItemOrZero(ExifYCbCrCoefficients, index); }
void TIOParamsVals::SetExifYCbCrCoefficients(int index, double value) {
  SetItemInRange(ExifYCbCrCoefficients, index, value);
}
double TIOParamsVals::GetExifReferenceBlackWhite(int index) const {
  return ItemOrZero(ExifReferenceBlackWhite, index);
}
void TIOParamsVals::SetExifReferenceBlackWhite(int index, double value) {
  SetItemInRange(ExifReferenceBlackWhite, index, value);
}

// --- lazy holders and palette ---------------------------------------------------------

TImgICC& TIOParamsVals::GetIccProfile() {
  // Asking for the profile creates an empty one, and Assign takes an existing holder as a profile
  // to copy. To find out whether there is one, test the pointer instead.
  if (!IccProfile) IccProfile = std::make_unique<TImgICC>();
  return *IccProfile;
}

TImgICC& TIOParamsVals::GetSecondIccProfile() {
  if (!SecondIccProfile) SecondIccProfile = std::make_unique<TImgICC>();
  return *SecondIccProfile;
}

TImgImagingAnnot& TIOParamsVals::GetImagingAnnot() {
  if (!ImagingAnnot) ImagingAnnot = std::make_unique<TImgImagingAnnot>();
  return *ImagingAnnot;
}

TImgBitmap& TIOParamsVals::GetExifThumbnail() {
  if (!ExifThumbnail) ExifThumbnail = std::make_unique<TImgBitmap>();
  // Decoding is put off until the thumbnail is first requested. The bitmap exists before the
  // decoder runs, so its nested call returns that same bitmap, and with the flag already cleared
  // it does not recurse again.
  if (ExifThumbnailPending) {
    ExifThumbnailPending = false;  // first: the decode below comes back here
    LoadPendingExifThumbnail(*this);
  }
  return *ExifThumbnail;
}

void TIOParamsVals::SetPalette(const TRGB* entries, int count) {
  if (entries == nullptr || count <= 0) {
    FreePalette();
    return;
  }
  // The entries must not point into Palette itself, since vector::assign does not allow a source
  // range inside its own storage.
  Palette.assign(entries, entries + count);
  PaletteCount = count;
}

void TIOParamsVals::FreePalette() {
  Palette.clear();
  // Clearing alone keeps the capacity; this asks the vector to give the memory back as well.
  Palette.shrink_to_fit();
  PaletteCount = 0;
}

}  // namespace img

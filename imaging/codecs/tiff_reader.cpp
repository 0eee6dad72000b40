#include "imaging/codecs/tiff_reader.h"

#include <zlib.h>
#if LUMORA_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
#define LUMORA_TIFF_SHUFFLES 1
#endif

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/tiff_lzw.h"
#include "imaging/codecs/tiff_structure.h"
#include "imaging/io/exif.h"
#include "imaging/io/row_color.h"

namespace img {

namespace {

// Tags of the image IFD.
enum : uint16_t {
  tagNewSubfileType = 254, tagImageWidth = 256, tagImageLength = 257, tagBitsPerSample = 258,
  tagCompression = 259, tagPhotometric = 262, tagFillOrder = 266, tagDocumentName = 269,
  tagImageDescription = 270, tagMake = 271, tagModel = 272, tagStripOffsets = 273, tagOrientation = 274,
  tagSamplesPerPixel = 277, tagRowsPerStrip = 278, tagStripByteCounts = 279, tagXResolution = 282,
  tagYResolution = 283, tagPlanarConfig = 284, tagPageName = 285, tagXPosition = 286, tagYPosition = 287,
  tagT4Options = 292, tagT6Options = 293, tagResolutionUnit = 296, tagPageNumber = 297, tagSoftware = 305,
  tagDateTime = 306, tagPredictor = 317, tagWhitePoint = 318, tagPrimaryChromaticities = 319,
  tagColorMap = 320, tagTileWidth = 322, tagTileLength = 323, tagTileOffsets = 324, tagTileByteCounts = 325,
  tagExtraSamples = 338, tagSampleFormat = 339, tagJpegTables = 347, tagJpegProc = 512, tagJpegInterchange = 513,
  tagYCbCrCoefficients = 529, tagYCbCrSubSampling = 530, tagYCbCrPositioning = 531, tagReferenceBlackWhite = 532,
  tagAnnotations = 32932, tagCopyright = 33432, tagIptc = 33723, tagExifIfd = 34665, tagIcc = 34675,
};

// Tags of the EXIF IFD.
enum : uint16_t {
  exExposureTime = 33434, exFNumber = 33437, exExposureProgram = 34850, exIsoSpeed = 34855,
  exVersion = 36864, exDateTimeOriginal = 36867, exDateTimeDigitized = 36868,
  exCompressedBitsPerPixel = 37122, exShutterSpeed = 37377, exAperture = 37378, exBrightness = 37379,
  exExposureBias = 37380, exMaxAperture = 37381, exSubjectDistance = 37382, exMeteringMode = 37383,
  exLightSource = 37384, exFlash = 37385, exFocalLength = 37386, exMakerNote = 37500, exUserComment = 37510,
  exSubsecTime = 37520, exSubsecTimeOriginal = 37521, exSubsecTimeDigitized = 37522, exFlashPixVersion = 40960,
  exColorSpace = 40961, exPixelXDimension = 40962, exPixelYDimension = 40963, exRelatedSoundFile = 40964,
  exFocalPlaneXResolution = 41486, exFocalPlaneYResolution = 41487, exFocalPlaneResolutionUnit = 41488,
  exExposureIndex = 41493, exSensingMethod = 41495, exFileSource = 41728, exSceneType = 41729,
};

constexpr int kExifThumbnailLimit = 400;
constexpr int kMaxSamples = 16;
constexpr uint32_t kMaxStrips = 1u << 24;
constexpr int kMakerNoteMaxEntries = 256;
constexpr int64_t kLargestSmallTile = 1024;

int32_t ClampToInt32(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The compressions whose rows may be differenced before coding.
bool UsesPredictor(int compression) { return compression == 5 || compression == 8 || compression == 32946; }

// YCbCr samples to RGB by the file's luma coefficients and reference black
// and white: each code's share of red, green and blue, made once per image.
class TYCbCrToRgb {
 public:
  // False for coefficients that give no colour (green's weight not above 0).
  bool Init(const std::array<double, 3>& luma, const std::array<double, 6>& referenceBlackWhite) {
    const double red = luma[0], green = luma[1], blue = luma[2];
    if (!std::isfinite(red) || !std::isfinite(green) || !std::isfinite(blue) || !(green > 0)) return false;
    // Codes to full-range values: Y over 0..255, Cb and Cr over -127..127,
    // whole numbers (toward zero), as libtiff takes them.
    const auto value = [&](int code, int component, double range) {
      const double black = referenceBlackWhite[size_t(2 * component)];
      const double span = referenceBlackWhite[size_t(2 * component + 1)] - black;
      const double v = (code - black) * range / (span != 0 && std::isfinite(span) ? span : 1.0);
      return std::isfinite(v) ? std::trunc(std::clamp(v, -4096.0, 4096.0)) : 0.0;
    };
    for (int code = 0; code < 256; ++code) {
      const double cb = value(code, 1, 127), cr = value(code, 2, 127);
      y_[size_t(code)] = value(code, 0, 255);
      redFromCr_[size_t(code)] = cr * (2 - 2 * red);
      blueFromCb_[size_t(code)] = cb * (2 - 2 * blue);
      // G = (Y - blue weight x B - red weight x R) / green weight.
      greenFromCr_[size_t(code)] = -red * redFromCr_[size_t(code)] / green;
      greenFromCb_[size_t(code)] = -blue * blueFromCb_[size_t(code)] / green;
    }
    return true;
  }

  void Convert(uint8_t y, uint8_t cb, uint8_t cr, uint8_t rgb[3]) const {
    const double luma = y_[y];
    rgb[0] = Byte(luma + redFromCr_[cr]);
    rgb[1] = Byte(luma + greenFromCb_[cb] + greenFromCr_[cr]);
    rgb[2] = Byte(luma + blueFromCb_[cb]);
  }

 private:
  static uint8_t Byte(double v) { return std::isnan(v) ? 0 : uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

  std::array<double, 256> y_{}, redFromCr_{}, blueFromCb_{}, greenFromCr_{}, greenFromCb_{};
};

// The description of the image being decoded.
struct TTiffVars {
  int64_t width = 0, height = 0;
  int samples = 1, bits = 1;
  int64_t rowsPerStrip = 0;
  int64_t tileWidth = -1, tileLength = -1;
  int photometric = 2, planar = 1, orientation = 1, compression = 1, predictor = 1;
  int fillOrder = 1;
  uint32_t t4Options = 0;
  int extraSamples = 0;
  bool extraSamplesGiven = false;
  int sampleFormat = 1;  // 1 unsigned, 2 signed, 3 floating point, 4 undefined
  int jpegProc = 0;
  uint32_t jpegInterchange = 0;
  std::vector<uint64_t> offsets, byteCounts;  // strips or tiles
  std::vector<TRGB> colorMap;
  std::vector<uint8_t> jpegTables;
  bool alpha = false;
  TTiffLzwDecodeProc lzw = nullptr;
  // YCbCr without JPEG: chroma blocks (horizontal, vertical) and the
  // conversion; none for other layouts.
  int ycbcrBlock[2] = {1, 1};
  std::shared_ptr<const TYCbCrToRgb> ycbcr;

  bool Tiled() const { return tileWidth > 0 || tileLength > 0; }
  // Chroma samples cover more than one pixel: rows come in blocks.
  bool Subsampled() const { return ycbcr && ycbcrBlock[0] * ycbcrBlock[1] > 1; }
  // Colours stored multiplied by their alpha (extra sample 1).
  bool Associated() const { return alpha && extraSamples == 1; }
  bool FloatSamples() const { return sampleFormat == 3; }
  // Whole-number samples: unsigned, undefined, or signed (read as their
  // bits, as libtiff's tools show them).
  bool IntegerSamples() const { return sampleFormat == 1 || sampleFormat == 2 || sampleFormat == 4; }
};

// --- metadata --------------------------------------------------------------------------

void ReadMakerNote(TTiffFile& file, TTiffFile& exif, TIOParamsVals& params) {
  TImgTagsHandler& note = params.ExifMakerNote;
  note.Clear();
  const TTiffEntry* e = exif.Find(exMakerNote);
  if (e == nullptr) return;
  const std::vector<uint8_t> data = exif.Data(*e);
  if (data.size() < 2) return;
  const uint32_t n = file.Get16(data.data());
  if (n > kMakerNoteMaxEntries || data.size() < 2 + size_t(n) * 12) return;
  TImgMemoryStream& out = note.Data;
  const auto put16 = [&](uint32_t v) {
    const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    out.Write(b, 2);
  };
  const auto put32 = [&](uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    out.Write(b, 4);
  };
  put16(n);
  struct TPending {
    int64_t entryAt;
    uint32_t offset;
    int64_t bytes;
  };
  std::vector<TPending> pending;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = data.data() + 2 + size_t(i) * 12;
    const uint16_t tag = file.Get16(p), type = file.Get16(p + 2);
    const uint32_t count = file.Get32(p + 4);
    const int size = TiffTypeSize(type);
    const int64_t bytes = int64_t(count) * size;
    put16(tag);
    put16(type);
    put32(count);
    if (size > 0 && bytes <= 4) {
      // Inline values keep their item order, converted item by item.
      uint8_t value[4] = {0, 0, 0, 0};
      for (int64_t k = 0; k < bytes; k += size) {
        if (size == 1) value[k] = p[8 + k];
        if (size == 2) {
          const uint16_t v = file.Get16(p + 8 + k);
          value[k] = uint8_t(v);
          value[k + 1] = uint8_t(v >> 8);
        }
        if (size == 4) {
          const uint32_t v = file.Get32(p + 8);
          for (int b = 0; b < 4; ++b) value[b] = uint8_t(v >> (8 * b));
        }
      }
      out.Write(value, 4);
    } else {
      pending.push_back({out.Position(), file.Get32(p + 8), size > 0 ? bytes : 0});
      put32(0);
    }
  }
  // Values outside the entries follow them; their offsets point there.
  for (const TPending& item : pending) {
    if (item.bytes <= 0 || item.bytes > file.DataSize()) continue;
    std::vector<uint8_t> value(size_t(item.bytes));
    if (!file.ReadAt(item.offset, value.data(), item.bytes)) continue;
    const int64_t at = out.Size();
    out.SetPosition(at);
    out.Write(value.data(), item.bytes);
    out.SetPosition(item.entryAt);
    put32(uint32_t(at));
  }
  out.SetPosition(0);
  note.ParseDirectory();
}

void ReadExifIfd(TTiffFile& file, uint64_t offset, TIOParamsVals& params) {
  TTiffFile exif(file.Stream(), file.Base(), file.End(), file.LittleEndian(), file.Big());
  if (!exif.LoadIfd(offset)) return;
  params.HasExif = true;
  params.ExifExposureTime = exif.Rational(exExposureTime);
  params.ExifFNumber = exif.Rational(exFNumber);
  params.ExifExposureProgram = ClampToInt32(exif.Integer(exExposureProgram, 0));
  params.ExifIsoSpeedRatings[0] = ClampToInt32(exif.IntegerItem(exIsoSpeed, 0, 0));
  params.ExifIsoSpeedRatings[1] = ClampToInt32(exif.IntegerItem(exIsoSpeed, 1, 0));
  params.ExifVersion = exif.InlineBytes(exVersion);
  params.ExifDateTimeOriginal = exif.Ascii(exDateTimeOriginal);
  params.ExifDateTimeDigitized = exif.Ascii(exDateTimeDigitized);
  params.ExifCompressedBitsPerPixel = exif.Rational(exCompressedBitsPerPixel);
  params.ExifShutterSpeedValue = exif.Rational(exShutterSpeed);
  params.ExifApertureValue = exif.Rational(exAperture);
  params.ExifBrightnessValue = exif.Rational(exBrightness);
  params.ExifExposureBiasValue = exif.Rational(exExposureBias);
  params.ExifMaxApertureValue = exif.Rational(exMaxAperture);
  params.ExifSubjectDistance = exif.Rational(exSubjectDistance);
  params.ExifMeteringMode = ClampToInt32(exif.Integer(exMeteringMode, 0));
  params.ExifLightSource = ClampToInt32(exif.Integer(exLightSource, 0));
  params.ExifFlash = ClampToInt32(exif.Integer(exFlash, 0));
  params.ExifFocalLength = exif.Rational(exFocalLength);
  params.ExifSubsecTime = exif.Ascii(exSubsecTime);
  params.ExifSubsecTimeOriginal = exif.Ascii(exSubsecTimeOriginal);
  params.ExifSubsecTimeDigitized = exif.Ascii(exSubsecTimeDigitized);
  params.ExifFlashPixVersion = exif.InlineBytes(exFlashPixVersion);
  params.ExifColorSpace = ClampToInt32(exif.Integer(exColorSpace, 0));
  params.ExifPixelXDimension = ClampToInt32(exif.Integer(exPixelXDimension, 0));
  params.ExifPixelYDimension = ClampToInt32(exif.Integer(exPixelYDimension, 0));
  params.ExifRelatedSoundFile = exif.Ascii(exRelatedSoundFile);
  params.ExifFocalPlaneXResolution = exif.Rational(exFocalPlaneXResolution);
  params.ExifFocalPlaneYResolution = exif.Rational(exFocalPlaneYResolution);
  params.ExifFocalPlaneResolutionUnit = ClampToInt32(exif.Integer(exFocalPlaneResolutionUnit, 0));
  params.ExifExposureIndex = exif.Rational(exExposureIndex);
  params.ExifSensingMethod = ClampToInt32(exif.Integer(exSensingMethod, 0));
  params.ExifFileSource = ClampToInt32(exif.Integer(exFileSource, 0));
  params.ExifSceneType = ClampToInt32(exif.Integer(exSceneType, 0));
  const TTiffEntry* comment = exif.Find(exUserComment);
  params.ExifUserComment.clear();
  params.ExifUserCommentCode.clear();
  if (comment != nullptr && comment->Count <= 0xFFFFF) {
    const std::vector<uint8_t> data = exif.Data(*comment);
    const std::string text(data.begin(), data.end());
    params.ExifUserCommentCode = text.substr(0, 8);
    params.ExifUserComment = text.size() > 8 ? text.substr(8) : std::string();
    const size_t zero = params.ExifUserComment.find('\0');
    if (zero != std::string::npos) params.ExifUserComment.resize(zero);
  }
  ReadMakerNote(file, exif, params);
}

// SampleFormat: every item must hold the same value.
bool ReadSampleFormat(TTiffFile& file, int& format) {
  format = 1;
  if (file.Find(tagSampleFormat) == nullptr) return true;
  const std::vector<uint32_t> items = file.IntegerArray(tagSampleFormat, 1024);
  if (items.empty()) return false;
  for (uint32_t v : items)
    if (v != items[0]) return false;
  format = int(std::min<uint32_t>(items[0], 1024));
  return true;
}

bool ReadBitsPerSample(TTiffFile& file, int& bits) {
  const TTiffEntry* e = file.Find(tagBitsPerSample);
  if (e == nullptr) {
    bits = 1;
    return true;
  }
  const std::vector<uint32_t> items = file.IntegerArray(tagBitsPerSample, 1024);
  if (items.empty()) return false;
  for (uint32_t v : items)
    if (v != items[0]) return false;
  bits = int(std::min<uint32_t>(items[0], 1024));
  return true;
}

// The colour map must hold 3 x 2^bits items.
bool ReadColorMap(TTiffFile& file, TTiffVars& v) {
  v.colorMap.clear();
  if (v.bits < 1 || v.bits > 8) return file.Find(tagColorMap) == nullptr;
  const uint32_t entries = 1u << v.bits;
  const std::vector<uint32_t> items = file.IntegerArray(tagColorMap, 3 * 65536);
  if (items.size() < size_t(entries) * 3) return false;
  v.colorMap.resize(entries);
  for (uint32_t i = 0; i < entries; ++i) {
    v.colorMap[i].r = uint8_t(items[i] >> 8);
    v.colorMap[i].g = uint8_t(items[i + entries] >> 8);
    v.colorMap[i].b = uint8_t(items[i + 2 * entries] >> 8);
  }
  return true;
}

int CompressionParam(int compression, uint32_t t4Options) {
  switch (compression) {
    case 1: return 0;
    case 2: return 1;
    case 3: return (t4Options & 1) ? 3 : 2;
    case 4: return 4;
    case 5: return 5;
    case 6: return 6;
    case 7: return 7;
    case 32773: return 8;
    default: return 9;
  }
}

// Reads the description and metadata; false when the IFD cannot be decoded.
bool ReadDescription(TTiffFile& file, TTiffVars& v, TIOParamsVals& params) {
  v.width = file.Integer(tagImageWidth, 0);
  v.height = file.Integer(tagImageLength, 0);
  v.samples = int(std::clamp<int64_t>(file.Integer(tagSamplesPerPixel, 1), 0, 65535));
  if (!ReadBitsPerSample(file, v.bits) || !ReadSampleFormat(file, v.sampleFormat)) return false;
  const int64_t rows = file.Integer(tagRowsPerStrip, v.height);
  v.rowsPerStrip = (rows == 0xFFFFFFFFLL || rows <= 0) ? v.height : rows;
  v.tileWidth = file.Integer(tagTileWidth, -1);
  v.tileLength = file.Integer(tagTileLength, -1);
  v.photometric = int(file.Integer(tagPhotometric, 2));
  v.planar = int(file.Integer(tagPlanarConfig, 1));
  v.orientation = int(file.Integer(tagOrientation, 1));
  v.compression = int(file.Integer(tagCompression, 1));
  v.predictor = int(file.Integer(tagPredictor, 1));
  v.t4Options = uint32_t(file.Integer(tagT4Options, 0));
  v.fillOrder = int(file.Integer(tagFillOrder, 1));
  v.extraSamples = int(file.Integer(tagExtraSamples, 0));
  v.extraSamplesGiven = file.Find(tagExtraSamples) != nullptr;
  v.jpegProc = int(file.Integer(tagJpegProc, 0));
  v.jpegInterchange = uint32_t(file.Integer(tagJpegInterchange, 0));
  if (v.samples == 1 && v.bits == 1 && v.photometric == 2 && v.compression >= 1 && v.compression <= 4)
    v.photometric = 0;
  if (const TTiffEntry* tables = file.Find(tagJpegTables)) v.jpegTables = file.Data(*tables);

  params.BitsPerSample = v.bits;
  params.SamplesPerPixel = v.samples;
  params.ImageWidth = ClampToInt32(v.width);
  params.ImageHeight = ClampToInt32(v.height);
  params.SetTiffOrientation(v.orientation);
  params.TiffCompression = uint8_t(CompressionParam(v.compression, v.t4Options));
  if (v.photometric >= 0 && v.photometric <= 6) params.TiffPhotometric = uint8_t(v.photometric);
  if (v.photometric == 8) params.TiffPhotometric = 7;
  params.TiffPlanarConfig = v.planar;
  params.TiffDocumentName = file.Ascii(tagDocumentName);
  params.TiffImageDescription = file.Ascii(tagImageDescription);
  params.TiffPageName = file.Ascii(tagPageName);
  params.TiffPageNumber = ClampToInt32(file.IntegerItem(tagPageNumber, 0, 0));
  params.TiffPageCount = ClampToInt32(file.IntegerItem(tagPageNumber, 1, 0));

  // EXIF fields of the main IFD.
  params.ExifMake = file.Ascii(tagMake);
  params.ExifModel = file.Ascii(tagModel);
  params.ExifDateTime = file.Ascii(tagDateTime);
  params.ExifSoftware = file.Ascii(tagSoftware);
  params.ExifCopyright = file.Ascii(tagCopyright);
  params.ExifResolutionUnit = ClampToInt32(file.Integer(tagResolutionUnit, 2));
  for (int i = 0; i < 2; ++i) params.ExifWhitePoint[size_t(i)] = file.Rational(tagWhitePoint, uint32_t(i));
  for (int i = 0; i < 6; ++i) {
    params.ExifPrimaryChromaticities[size_t(i)] = file.Rational(tagPrimaryChromaticities, uint32_t(i));
    params.ExifReferenceBlackWhite[size_t(i)] = file.Rational(tagReferenceBlackWhite, uint32_t(i));
  }
  for (int i = 0; i < 3; ++i) params.ExifYCbCrCoefficients[size_t(i)] = file.Rational(tagYCbCrCoefficients, uint32_t(i));
  params.ExifYCbCrPositioning = ClampToInt32(file.Integer(tagYCbCrPositioning, 0));

  // IPTC, annotations and ICC.
  params.IptcInfo.Clear();
  if (const TTiffEntry* iptc = file.Find(tagIptc)) {
    const std::vector<uint8_t> data = file.Data(*iptc);
    params.IptcInfo.LoadFromBuffer(data.data(), int64_t(data.size()));
  }
  if (const TTiffEntry* annotations = file.Find(tagAnnotations)) {
    const std::vector<uint8_t> data = file.Data(*annotations);
    LoadWangAnnotations(params.GetImagingAnnot(), data.data(), int64_t(data.size()));
  }
  if (const TTiffEntry* icc = file.Find(tagIcc)) {
    const std::vector<uint8_t> data = file.Data(*icc);
    params.GetIccProfile().LoadFromBuffer(data.data(), int64_t(data.size()));
  }

  const bool colorMapOk = ReadColorMap(file, v);
  if (!v.colorMap.empty())
    params.SetPalette(v.colorMap.data(), int(v.colorMap.size()));
  else
    params.FreePalette();

  // Resolution (the EXIF resolution setters move the DPI along).
  const double factor = file.Integer(tagResolutionUnit, 2) == 3 ? 2.54 : 1.0;
  const double xResolution = file.Rational(tagXResolution) * factor;
  const double yResolution = file.Rational(tagYResolution) * factor;
  const auto dpi = [](double value, int fallback) {
    const double t = std::trunc(value);
    return (std::isfinite(t) && t >= 1 && t <= INT32_MAX) ? int(t) : fallback;
  };
  params.SetDotsPerInchX(dpi(xResolution, DefaultDpiX));
  params.SetDotsPerInchY(dpi(yResolution, DefaultDpiY));
  const auto position = [](double value) {
    const double t = std::trunc(value);
    return std::isfinite(t) ? ClampToInt32(int64_t(std::clamp(t, -2147483648.0, 2147483647.0))) : 0;
  };
  params.TiffXPos = position(file.Rational(tagXPosition) * factor);
  params.TiffYPos = position(file.Rational(tagYPosition) * factor);

  const int64_t exifOffset = file.Integer(tagExifIfd, 0);
  if (exifOffset > 0) ReadExifIfd(file, uint64_t(exifOffset), params);

  // A palette image without a usable colour map cannot be shown.
  if (v.photometric == 3 && (!colorMapOk || v.colorMap.empty())) return false;
  return true;
}

// --- row decompression -------------------------------------------------------------

// A buffer kept from strip to strip and not cleared (every byte used is
// written first), so that each strip does not take fresh pages.
class TScratch {
 public:
  uint8_t* Get(size_t size) {
    if (size > capacity_) {
      bytes_.reset(new uint8_t[size]);
      capacity_ = size;
    }
    return bytes_.get();
  }
#if LUMORA_HAVE_LIBDEFLATE
  // A whole-strip inflater, made on first use; none when out of memory.
  libdeflate_decompressor* Inflater() {
    if (!inflater_) inflater_.reset(libdeflate_alloc_decompressor());
    return inflater_.get();
  }
#endif

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
#if LUMORA_HAVE_LIBDEFLATE
  struct TInflaterDeleter {
    void operator()(libdeflate_decompressor* inflater) const { libdeflate_free_decompressor(inflater); }
  };
  std::unique_ptr<libdeflate_decompressor, TInflaterDeleter> inflater_;
#endif
};

// Hands out the decompressed rows of one strip or tile.
class TRowSource {
 public:
  // `rows`: the rows the chunk holds (Next is called at most that often).
  // `scratch`: where inflated rows go.
  TRowSource(const TTiffVars& v, const uint8_t* data, int64_t length, int64_t rowBytes, int width, int rows,
             TScratch& scratch)
      : v_(v), data_(data), length_(length), rowBytes_(rowBytes), width_(width), rows_(rows), scratch_(scratch),
        row_(new uint8_t[size_t(rowBytes) + 8]) {
    // Only the two-dimensional CCITT decoders read a reference row.
    if ((v.compression == 3 && (v.t4Options & 1)) || v.compression == 4)
      decoder2D_ = std::make_unique<TCcittDecoder2D>(width);
  }
  ~TRowSource() {
    if (lzwState_ != nullptr && v_.lzw != nullptr) v_.lzw(nullptr, 0, 0, lzwState_);
    if (zlibReady_) inflateEnd(&zlib_);
  }
  TRowSource(const TRowSource&) = delete;
  TRowSource& operator=(const TRowSource&) = delete;

  // Whether a row handed out so far was made up in part: the data ended
  // early or held codes that do not decode.
  bool Damaged() const { return damaged_; }

  // The next row's bytes (rowBytes of them), or nullptr when the data are
  // damaged. CCITT rows come with 1 for white.
  const uint8_t* Next() {
    switch (v_.compression) {
      case 1: return Uncompressed();
      case 2: return Mh();
      case 3: return G3();
      case 4: return G4();
      case 5: return Lzw();
      case 8:
      case 32946: return Deflate();
      case 32773: return PackBits();
      default: return nullptr;
    }
  }

 private:
  const uint8_t* Uncompressed() {
    const int64_t available = std::max<int64_t>(length_ - position_, 0);
    if (available >= rowBytes_) {
      const uint8_t* row = data_ + position_;
      position_ += rowBytes_;
      return row;
    }
    std::memset(row_.get(), 0, size_t(rowBytes_));
    if (available > 0) std::memcpy(row_.get(), data_ + position_, size_t(available));
    position_ = length_;
    damaged_ = true;
    return row_.get();
  }

  TCcittInput Input(int64_t from) const {
    TCcittInput input;
    input.Data = data_ + std::min(from, length_);
    input.Length = std::max<int64_t>(length_ - from, 0);
    input.FillOrder = v_.fillOrder;
    input.Damaged = &damaged_;
    return input;
  }

  const uint8_t* Mh() {
    position_ += CcittDecodeRowMH(row_.get(), Input(position_), width_);
    return row_.get();
  }
  const uint8_t* G3() {
    const TCcittInput input = Input(0);
    if (decoder2D_)
      bitPosition_ = decoder2D_->DecodeRow(row_.get(), input, true, bitPosition_);
    else
      bitPosition_ = CcittDecodeRow1D(row_.get(), input, bitPosition_, width_);
    return row_.get();
  }
  const uint8_t* G4() {
    bitPosition_ = decoder2D_->DecodeRow(row_.get(), Input(0), (v_.t4Options & 4) != 0, bitPosition_);
    return row_.get();
  }

  const uint8_t* Lzw() {
    if (v_.lzw == nullptr || rowBytes_ > INT32_MAX) return nullptr;
    const uint8_t* row = v_.lzw(data_, length_, int32_t(rowBytes_), lzwState_);
    if (row != nullptr && v_.lzw == TiffLzwDecode && TiffLzwLastRowShort(lzwState_)) damaged_ = true;
    return row;
  }

  // A sound strip is inflated whole in one call where the whole-buffer
  // inflater is built in; otherwise, and for a strip it does not take
  // (damaged, cut, or holding more than its rows), zlib inflates the rows a
  // block at a time into one buffer (row by row would have it copy each row
  // into its window again), handing out what decodes before any damage.
  const uint8_t* Deflate() {
    if (!deflateStarted_) {
      deflateStarted_ = true;
      if (!InflateWhole()) StartZlib();
    }
    if (blockNext_ == blockRows_ && zlibReady_ && !zlibEnded_ && !zlibFailed_) InflateBlock();
    if (blockNext_ < blockRows_) return block_ + size_t(rowBytes_) * size_t(blockNext_++);
    if (zlibFailed_ || (!zlibReady_ && !inflatedWhole_)) return nullptr;
    // The data ended before this row: what is left of it, then zeros.
    damaged_ = true;
    std::memset(row_.get(), 0, size_t(rowBytes_));
    if (blockTail_ > 0) {
      std::memcpy(row_.get(), block_ + size_t(rowBytes_) * size_t(blockRows_), size_t(blockTail_));
      blockTail_ = 0;
    }
    return row_.get();
  }

  bool InflateWhole() {
#if LUMORA_HAVE_LIBDEFLATE
    constexpr int64_t kWholeLimit = int64_t(64) << 20;
    const int64_t total = rowBytes_ * std::max<int64_t>(rows_, 1);
    if (total > kWholeLimit || length_ <= 0) return false;
    libdeflate_decompressor* inflater = scratch_.Inflater();
    if (inflater == nullptr) return false;
    uint8_t* out = scratch_.Get(size_t(total));
    size_t actual = 0;
    if (libdeflate_zlib_decompress(inflater, data_, size_t(length_), out, size_t(total), &actual) !=
        LIBDEFLATE_SUCCESS)
      return false;
    // A stream that ends before the rows do: the rows after it are made up,
    // as when zlib reaches the end.
    block_ = out;
    blockRows_ = int64_t(actual) / rowBytes_;
    blockTail_ = int64_t(actual) % rowBytes_;
    blockNext_ = 0;
    inflatedWhole_ = true;
    zlibEnded_ = true;
    return true;
#else
    return false;
#endif
  }

  void StartZlib() {
    std::memset(&zlib_, 0, sizeof zlib_);
    zlibReady_ = inflateInit(&zlib_) == Z_OK;
    zlib_.next_in = const_cast<Bytef*>(data_);
    zlib_.avail_in = uInt(std::min<int64_t>(std::max<int64_t>(length_, 0), UINT32_MAX));
  }

  void InflateBlock() {
    constexpr int64_t kBlockBytes = 512 * 1024;
    const int64_t perBlock = std::clamp<int64_t>(kBlockBytes / rowBytes_, 1, std::max<int64_t>(rows_, 1));
    if (block_ == nullptr) block_ = scratch_.Get(size_t(perBlock * rowBytes_));
    const int64_t want = std::min<int64_t>(perBlock, std::max<int64_t>(rows_ - rowsInflated_, 1)) * rowBytes_;
    zlib_.next_out = block_;
    zlib_.avail_out = uInt(want);
    while (zlib_.avail_out > 0) {
      const int result = inflate(&zlib_, Z_NO_FLUSH);
      if (result == Z_STREAM_END || result == Z_BUF_ERROR) {
        zlibEnded_ = true;
        break;
      }
      if (result != Z_OK) {
        zlibFailed_ = true;
        break;
      }
    }
    const int64_t produced = want - int64_t(zlib_.avail_out);
    blockRows_ = produced / rowBytes_;
    blockNext_ = 0;
    blockTail_ = zlibFailed_ ? 0 : produced % rowBytes_;
    rowsInflated_ += blockRows_;
  }

  // PackBits runs are at most 128 bytes; the compiler would move a copy or
  // fill it knows to be that short with a string instruction, whose start-up
  // costs more than the run. Overlapping word moves instead.
  static void CopyShort(uint8_t* d, const uint8_t* s, size_t n) {
    if (n >= 16) {
      for (size_t i = 0; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
      std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(d, s, 8);
      std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(d, s, 4);
      std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
  }
  static void FillShort(uint8_t* d, uint8_t value, size_t n) {
    const uint64_t word = value * 0x0101010101010101ull;
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8) std::memcpy(d + i, &word, 8);
      std::memcpy(d + n - 8, &word, 8);
    } else {
      for (size_t i = 0; i < n; ++i) d[i] = value;
    }
  }

  const uint8_t* PackBits() {
    int64_t out = 0;
    while (out < rowBytes_ && position_ < length_) {
      const int n = int8_t(data_[position_++]);
      if (n >= 0) {
        const int64_t count = std::min<int64_t>(n + 1, length_ - position_);
        if (count < n + 1) damaged_ = true;
        const int64_t kept = std::min(count, rowBytes_ - out);
        CopyShort(row_.get() + out, data_ + position_, size_t(std::max<int64_t>(kept, 0)));
        out += kept;
        position_ += count;
      } else if (n != -128) {
        if (position_ >= length_) break;
        const uint8_t value = data_[position_++];
        const int64_t kept = std::min<int64_t>(1 - n, rowBytes_ - out);
        FillShort(row_.get() + out, value, size_t(kept));
        out += kept;
      }
    }
    // Only what the data did not reach is cleared: a sound row is written
    // whole by its runs.
    if (out < rowBytes_) {
      damaged_ = true;
      std::memset(row_.get() + out, 0, size_t(rowBytes_ - out));
    }
    return row_.get();
  }

  const TTiffVars& v_;
  const uint8_t* data_;
  int64_t length_;
  int64_t rowBytes_;
  int width_;
  int64_t rows_;
  TScratch& scratch_;
  int64_t position_ = 0;
  int64_t bitPosition_ = 0;
  std::unique_ptr<uint8_t[]> row_;  // filled before each use
  std::unique_ptr<TCcittDecoder2D> decoder2D_;  // the reference row of two-dimensional CCITT
  void* lzwState_ = nullptr;
  z_stream zlib_{};
  bool zlibReady_ = false;
  bool zlibEnded_ = false;
  bool zlibFailed_ = false;
  bool deflateStarted_ = false;
  bool inflatedWhole_ = false;
  uint8_t* block_ = nullptr;    // inflated rows
  int64_t blockRows_ = 0;       // whole rows in the block
  int64_t blockNext_ = 0;       // the next of them to hand out
  int64_t blockTail_ = 0;       // bytes of a last, incomplete row
  int64_t rowsInflated_ = 0;
  mutable bool damaged_ = false;  // the CCITT decoder marks it through its input
};

// --- pixel conversion -------------------------------------------------------------------

// Where decoded rows go: a bitmap (the image or a tile buffer) and the mask
// at an offset.
struct TTarget {
  TImgBitmap* bitmap = nullptr;
  TImgMask* mask = nullptr;
  int maskX = 0, maskY = 0;  // position of the target's (0, 0) in the mask
  int column = 0;            // first pixel written in each bitmap row (whole-byte formats only)
};

// Floating-point samples (16, 32 or 64 bits) gathered for the whole picture:
// how they map to bytes depends on the range of all of them.
class TFloatPicture {
 public:
  bool Allocate(const TTiffVars& v) {
    width_ = v.width;
    height_ = v.height;
    samples_ = v.samples;
    bits_ = v.bits;
    // The picture's bytes are within the pixel budget; its floats may take
    // at most four times as much again.
    const double count = double(width_) * double(height_) * double(samples_);
    if (count > double(GlobalMaxImagePixels) * 4) return false;
    values_.assign(size_t(count), 0.0f);
    return true;
  }

  // Samples of one decoded row (in the file's byte order) at (x0, y).
  void Put(const uint8_t* raw, int64_t x0, int64_t y, int count, bool little) {
    if (y < 0 || y >= height_ || x0 >= width_) return;
    const int64_t n = std::min<int64_t>(count, width_ - x0) * samples_;
    float* out = values_.data() + size_t((y * width_ + x0) * samples_);
    const int bytes = bits_ / 8;
    for (int64_t i = 0; i < n; ++i) {
      const uint8_t* p = raw + i * bytes;
      uint64_t word = 0;
      for (int b = 0; b < bytes; ++b) word = word << 8 | p[little ? bytes - 1 - b : b];
      out[i] = ToFloat(word);
    }
  }

  // The bytes of row y, colours scaled by the picture's range: values in
  // 0..1 as they stand, a picture reaching outside stretched from its own
  // least to its greatest value. Extra samples (alpha) keep 0..1.
  void Row8(int64_t y, int colours, uint8_t* out) {
    if (!ranged_) FindRange(colours);
    const float* in = values_.data() + size_t(y * width_ * samples_);
    const double span = high_ - low_;
    for (int64_t i = 0; i < width_ * samples_; ++i) {
      const bool colour = i % samples_ < colours;
      const double v = colour ? (double(in[i]) - low_) / span : double(in[i]);
      out[i] = std::isnan(v) ? 0 : uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    }
  }

 private:
  float ToFloat(uint64_t word) const {
    if (bits_ == 32) {
      const uint32_t w32 = uint32_t(word);
      float f;
      std::memcpy(&f, &w32, 4);
      return f;
    }
    if (bits_ == 64) {
      double d;
      std::memcpy(&d, &word, 8);
      // Beyond a float's range: infinite, as the range then leaves it.
      if (std::fabs(d) > double(FLT_MAX)) return d > 0 ? INFINITY : -INFINITY;
      return float(d);
    }
    // Half precision: sign, 5 exponent bits, 10 fraction bits.
    const int exponent = int(word >> 10) & 31, fraction = int(word & 1023);
    const float sign = (word & 0x8000) ? -1.0f : 1.0f;
    if (exponent == 0) return sign * std::ldexp(float(fraction), -24);
    if (exponent == 31) return fraction != 0 ? NAN : sign * INFINITY;
    return sign * std::ldexp(float(fraction + 1024), exponent - 25);
  }

  void FindRange(int colours) {
    ranged_ = true;
    double low = INFINITY, high = -INFINITY;
    for (size_t i = 0; i < values_.size(); ++i) {
      if (int(i % size_t(samples_)) >= colours || !std::isfinite(values_[i])) continue;
      low = std::min(low, double(values_[i]));
      high = std::max(high, double(values_[i]));
    }
    low_ = 0;
    high_ = 1;
    if (low <= high && (low < 0 || high > 1) && high > low) {
      low_ = low;
      high_ = high;
    }
  }

  int64_t width_ = 0, height_ = 0;
  int samples_ = 1, bits_ = 32;
  std::vector<float> values_;
  bool ranged_ = false;
  double low_ = 0, high_ = 1;
};

// The floating-point predictor undone on one row of `count` samples of
// `bytes` bytes each, `stride` samples per pixel: the bytes were differenced
// along the row after each sample's bytes were spread over planes, most
// significant first. The row comes back in the file's byte order.
void UndoFloatPredictor(uint8_t* row, int64_t count, int stride, int bytes, bool littleEndian,
                        std::vector<uint8_t>& work) {
  const int64_t total = count * bytes;
  for (int64_t i = stride; i < total; ++i) row[i] = uint8_t(row[i] + row[i - stride]);
  work.assign(row, row + total);
  for (int64_t i = 0; i < count; ++i)
    for (int b = 0; b < bytes; ++b) row[i * bytes + (littleEndian ? bytes - 1 - b : b)] = work[size_t(b * count + i)];
}

class TRowConverter {
 public:
  TRowConverter(const TTiffVars& v, bool littleEndian, int width, TFloatPicture* floats = nullptr)
      : v_(v), little_(littleEndian), width_(width), floats_(floats) {
    if (v.bits < 8) samples_.resize(size_t(width) * size_t(v.samples) + 16);
    if (v.photometric == 5) work_.resize(size_t(width) * 4 + 16);
  }
  int Width() const { return width_; }

  // Converts one decompressed row (after the predictor) into row `y` of
  // the target.
  void Convert(const uint8_t* raw, int64_t rowBytes, TTarget& target, int y) {
    uint8_t* dst = target.bitmap->GetScanline(y);
    if (dst == nullptr) return;
    if (floats_ != nullptr) {
      floats_->Put(raw, target.maskX, int64_t(target.maskY) + y, width_, little_);
      return;
    }
    const TImgPixelFormat format = target.bitmap->PixelFormat();
    if (target.column > 0) dst += size_t(target.column) * size_t(BitsOfPixelFormat(format) / 8);
    const int w = width_;
    if (v_.bits == 1 && v_.samples == 1 && v_.photometric != 3) {
      ConvertBilevel(raw, rowBytes, dst, format);
      // The row's padding is white, as a fill of the page would leave it.
      const int64_t bytes = (width_ + 7) / 8;
      if (format == imgBW1 && target.column == 0 && target.bitmap->RowLength() > bytes)
        std::memset(dst + bytes, 0xFF, size_t(target.bitmap->RowLength() - bytes));
      return;
    }
    const uint8_t* s = Normalize(raw);
    const int spp = v_.samples;
    const int ph = v_.photometric;
    const auto setAlpha = [&](int x, uint8_t a) {
      if (target.mask != nullptr) target.mask->SetPixel(target.maskX + x, target.maskY + y, a);
    };
    if ((ph == 2 || ph == 6) && spp >= 3 && v_.bits <= 8) {
      const bool withAlpha = spp >= 4 && v_.alpha, associated = withAlpha && v_.Associated();
      const TYCbCrToRgb* ycbcr = ph == 6 ? v_.ycbcr.get() : nullptr;
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + size_t(x) * spp;
        uint8_t rgb[3] = {Scale(p[0]), Scale(p[1]), Scale(p[2])};
        if (ycbcr != nullptr) ycbcr->Convert(p[0], p[1], p[2], rgb);
        if (withAlpha) {
          const uint8_t a = Scale(p[3]);
          setAlpha(x, a);
          if (associated)
            for (uint8_t& c : rgb) c = Unpremultiply8(c, a);
        }
        if (format == imgBGR24) {
          dst[3 * x] = rgb[2];
          dst[3 * x + 1] = rgb[1];
          dst[3 * x + 2] = rgb[0];
        }
      }
    } else if (ph == 2 && spp >= 3 && v_.bits == 16) {
      const bool withAlpha = spp >= 4 && v_.alpha, associated = withAlpha && v_.Associated();
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = s + size_t(x) * spp * 2;
        uint16_t rgb[3] = {Sample16(p), Sample16(p + 2), Sample16(p + 4)};
        if (withAlpha) {
          const uint16_t a = Sample16(p + 6);
          setAlpha(x, uint8_t(a >> 8));
          if (associated)
            for (uint16_t& c : rgb) c = Unpremultiply16(c, a);
        }
        if (format == imgRGB48) {
          for (int c = 0; c < 3; ++c) {
            dst[6 * x + 2 * c] = uint8_t(rgb[c]);
            dst[6 * x + 2 * c + 1] = uint8_t(rgb[c] >> 8);
          }
        } else if (format == imgBGR24) {
          for (int c = 0; c < 3; ++c) dst[3 * x + 2 - c] = uint8_t(rgb[c] >> 8);
        }
      }
    } else if (ph == 2 && spp == 1 && v_.bits == 16 && format == imgBGR24) {
      for (int x = 0; x < w; ++x) {
        const uint32_t value = Sample16(s + 2 * x);
        dst[3 * x + 2] = uint8_t((value >> 10) * 8);
        dst[3 * x + 1] = uint8_t(((value >> 5) & 31) * 8);
        dst[3 * x] = uint8_t((value & 31) * 8);
      }
    } else if (ph == 3 && v_.bits <= 8) {
      const int n = int(v_.colorMap.size());
      for (int x = 0; x < w; ++x) {
        const uint8_t index = s[size_t(x) * spp];
        if (format == imgPal8) {
          dst[x] = index;
        } else if (format == imgBGR24) {
          const TRGB c = index < n ? v_.colorMap[index] : TRGB{};
          dst[3 * x] = c.b;
          dst[3 * x + 1] = c.g;
          dst[3 * x + 2] = c.r;
        }
        if (spp == 2 && v_.alpha) setAlpha(x, s[size_t(x) * 2 + 1]);
      }
    } else if ((ph == 0 || ph == 1) && v_.bits <= 8 && (spp == 1 || spp == 2)) {
      const bool withAlpha = spp == 2 && v_.alpha, associated = withAlpha && v_.Associated();
      for (int x = 0; x < w; ++x) {
        uint8_t g = Scale(s[size_t(x) * spp]);
        if (withAlpha) {
          const uint8_t a = Scale(s[size_t(x) * 2 + 1]);
          setAlpha(x, a);
          if (associated) g = Unpremultiply8(g, a);
        }
        if (ph == 0) g = uint8_t(255 - g);
        if (format == imgGray8) dst[x] = g;
        else if (format == imgBGR24) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = g;
      }
    } else if ((ph == 0 || ph == 1) && v_.bits == 16 && (spp == 1 || spp == 2)) {
      const bool withAlpha = spp == 2 && v_.alpha, associated = withAlpha && v_.Associated();
      for (int x = 0; x < w; ++x) {
        uint16_t g = Sample16(s + size_t(x) * spp * 2);
        if (associated) g = Unpremultiply16(g, Sample16(s + size_t(x) * 4 + 2));
        if (ph == 0) g = uint16_t(65535 - g);
        if (format == imgGray16) {
          dst[2 * x] = uint8_t(g);
          dst[2 * x + 1] = uint8_t(g >> 8);
        } else if (format == imgBGR24) {
          dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = uint8_t(g >> 8);
        }
        if (spp == 2 && v_.alpha) setAlpha(x, uint8_t(Sample16(s + size_t(x) * 4 + 2) >> 8));
      }
    } else if (ph == 5 && spp >= 4 && (v_.bits == 8 || v_.bits == 16)) {
      uint8_t* inks = format == imgCMYK ? dst : work_.data();
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
          const uint8_t ink = v_.bits == 8 ? s[size_t(x) * spp + c] : uint8_t(Sample16(s + (size_t(x) * spp + c) * 2) >> 8);
          inks[4 * x + c] = uint8_t(255 - ink);
        }
      }
      if (format == imgBGR24) ConvertRowColorSpace(inks, rcsCMYK, dst, rcsBGR, w, nullptr);
    } else if (ph == 8 && spp == 3 && v_.bits == 8 && format == imgBGR24) {
      ConvertRowColorSpace(s, rcsCIELab, dst, rcsBGR, w, nullptr);
    }
  }

 private:
  // Samples below 8 bits are spread to a byte each; others stay as they are.
  const uint8_t* Normalize(const uint8_t* raw) {
    if (v_.bits >= 8) return raw;
    const int64_t n = int64_t(width_) * v_.samples;
    const int bits = v_.bits;
    const uint32_t mask = (1u << bits) - 1;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t bit = i * bits;
      const uint32_t pair = uint32_t(raw[bit >> 3]) << 8 | ((bit & 7) + bits > 8 ? raw[(bit >> 3) + 1] : 0);
      samples_[size_t(i)] = uint8_t((pair >> (16 - (bit & 7) - bits)) & mask);
    }
    return samples_.data();
  }

  // A sample of `bits` (below 8) stretched to 0..255; 8-bit samples as they are.
  uint8_t Scale(uint8_t value) const {
    if (v_.bits >= 8) return value;
    const int max = (1 << v_.bits) - 1;
    return uint8_t(std::min(255, int(value) * 255 / max));
  }

  // Colours stored multiplied by alpha, divided back (none where nothing
  // shows).
  static uint8_t Unpremultiply8(uint8_t c, uint8_t a) {
    return a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, uint32_t(c) * 255 / a));
  }
  static uint16_t Unpremultiply16(uint16_t c, uint16_t a) {
    return a == 0 ? 0 : uint16_t(std::min<uint64_t>(65535, uint64_t(c) * 65535 / a));
  }

  uint16_t Sample16(const uint8_t* p) const { return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8); }

  void ConvertBilevel(const uint8_t* raw, int64_t rowBytes, uint8_t* dst, TImgPixelFormat format) {
    if (format != imgBW1) return;
    const bool ccitt = v_.compression >= 2 && v_.compression <= 4;
    // CCITT rows come with 1 for white; other rows carry the file's bits.
    const bool invert = ccitt ? v_.photometric == 1 : v_.photometric == 0;
    const int64_t bytes = std::min<int64_t>(rowBytes, (width_ + 7) / 8);
    for (int64_t i = 0; i < bytes; ++i) dst[i] = invert ? uint8_t(~raw[i]) : raw[i];
  }

  const TTiffVars& v_;
  bool little_;
  int width_;
  TFloatPicture* floats_;
  std::vector<uint8_t> samples_;
  std::vector<uint8_t> work_;
};

// One-pass rows for the common layouts: the horizontal predictor (when
// `predict`) is undone while the samples are written to the bitmap, with the
// running sums in registers and the layout chosen once per row. Template
// parameters fix the sample count so the inner loops carry no branches.
// `r`, `g`, `b`: the predictor's running sums before the first pixel.
template <int Spp, bool Predict>
void RgbRow8(const uint8_t* s, uint8_t* d, int width, int spp, uint8_t r = 0, uint8_t g = 0, uint8_t b = 0) {
  const int step = Spp > 0 ? Spp : spp;
  if constexpr (Predict) {
    for (int x = 0; x < width; ++x, s += step, d += 3) {
      r = uint8_t(r + s[0]);
      g = uint8_t(g + s[1]);
      b = uint8_t(b + s[2]);
      d[0] = b;
      d[1] = g;
      d[2] = r;
    }
  } else {
    for (int x = 0; x < width; ++x, s += step, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

// `g`: the predictor's running value before the first pixel.
template <bool Predict, bool Invert, int Out>
void GreyRow8(const uint8_t* s, uint8_t* d, int width, uint8_t g = 0) {
  for (int x = 0; x < width; ++x) {
    g = Predict ? uint8_t(g + s[x]) : s[x];
    const uint8_t value = Invert ? uint8_t(255 - g) : g;
    if constexpr (Out == 1) {
      d[x] = value;
    } else {
      d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = value;
    }
  }
}

#if LUMORA_TIFF_SHUFFLES
// The same rows 16 bytes at a time with byte shuffles, for processors with
// SSSE3 (checked at run time): four pixels per step, the store's last four
// bytes rewritten by the next step, the row's last pixels by the scalar loop.
// The predictor's running sums go across the step in two shifted adds, the
// previous step's last pixel added to all four.
template <bool Predict>
[[gnu::target("ssse3")]] void RgbRow8Shuffled(const uint8_t* s, uint8_t* d, int width) {
  const __m128i toBgr = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 12, 13, 14, 15);
  const __m128i lastPixel = _mm_setr_epi8(9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9, 10, 11, 9);
  __m128i carry = _mm_setzero_si128();
  int x = 0;
  for (; x + 6 <= width; x += 4, s += 12, d += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if constexpr (Predict) {
      v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
      v = _mm_add_epi8(v, carry);
      carry = _mm_shuffle_epi8(v, lastPixel);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, toBgr));
  }
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), carry);
  RgbRow8<3, Predict>(s, d, width - x, 3, last[0], last[1], last[2]);
}

// Grey rows sixteen pixels a step: the running sum in four shifted adds,
// the previous step's last pixel added to all; a row for 24 bits spreads
// each value over three bytes in three shuffles.
template <bool Predict, bool Invert, int Out>
[[gnu::target("ssse3")]] void GreyRow8Shuffled(const uint8_t* s, uint8_t* d, int width) {
  const __m128i lastPixel = _mm_set1_epi8(15);
  const __m128i spread0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i spread1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i spread2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  __m128i carry = _mm_setzero_si128();
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
    if constexpr (Predict) {
      v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
      v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi8(v, carry);
      carry = _mm_shuffle_epi8(v, lastPixel);
    }
    if constexpr (Invert) v = _mm_xor_si128(v, _mm_set1_epi8(-1));
    if constexpr (Out == 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), v);
    } else {
      uint8_t* out = d + size_t(x) * 3;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, spread0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(v, spread1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_shuffle_epi8(v, spread2));
    }
  }
  GreyRow8<Predict, Invert, Out>(s + x, d + size_t(x) * Out, width - x, uint8_t(_mm_cvtsi128_si32(carry)));
}
#endif

template <bool Little>
inline uint16_t Load16(const uint8_t* p) {
  return Little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8);
}

// 16-bit RGB to 48-bit rows (red, green, blue little-endian words) or to
// 24-bit blue, green, red from each sample's high byte.
template <bool Little, bool Predict, bool Wide>
void RgbRow16(const uint8_t* s, uint8_t* d, int width, int spp) {
  uint16_t r = 0, g = 0, b = 0;
  const size_t step = size_t(spp) * 2;
  for (int x = 0; x < width; ++x, s += step) {
    const uint16_t r0 = Load16<Little>(s), g0 = Load16<Little>(s + 2), b0 = Load16<Little>(s + 4);
    if (Predict) {
      r = uint16_t(r + r0);
      g = uint16_t(g + g0);
      b = uint16_t(b + b0);
    } else {
      r = r0;
      g = g0;
      b = b0;
    }
    if constexpr (Wide) {
      d[0] = uint8_t(r);
      d[1] = uint8_t(r >> 8);
      d[2] = uint8_t(g);
      d[3] = uint8_t(g >> 8);
      d[4] = uint8_t(b);
      d[5] = uint8_t(b >> 8);
      d += 6;
    } else {
      d[0] = uint8_t(b >> 8);
      d[1] = uint8_t(g >> 8);
      d[2] = uint8_t(r >> 8);
      d += 3;
    }
  }
}

// 16-bit grey to 16-bit grey rows or to 24-bit grey triples.
template <bool Little, bool Predict, bool Invert, bool Wide>
void GreyRow16(const uint8_t* s, uint8_t* d, int width) {
  uint16_t g = 0;
  for (int x = 0; x < width; ++x, s += 2) {
    g = Predict ? uint16_t(g + Load16<Little>(s)) : Load16<Little>(s);
    const uint16_t value = Invert ? uint16_t(65535 - g) : g;
    if constexpr (Wide) {
      d[2 * x] = uint8_t(value);
      d[2 * x + 1] = uint8_t(value >> 8);
    } else {
      d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = uint8_t(value >> 8);
    }
  }
}

// A row writer of the table above, chosen once per image; nullptr when the
// layout takes the general road (samples below 8 bits, palettes, CMYK, Lab,
// alpha kept in a mask, planes).
using TFastRow = void (*)(const uint8_t* raw, uint8_t* dst, int width, int spp);

template <bool Little, bool Predict>
TFastRow ChooseFastRowFor(int bits, int spp, int photometric, TImgPixelFormat format) {
  if (bits == 8 && photometric == 2 && spp >= 3 && format == imgBGR24) {
#if LUMORA_TIFF_SHUFFLES
    if (spp == 3 && HasByteShuffles())
      return [](const uint8_t* s, uint8_t* d, int w, int) { RgbRow8Shuffled<Predict>(s, d, w); };
#endif
    if (spp == 3) return [](const uint8_t* s, uint8_t* d, int w, int n) { RgbRow8<3, Predict>(s, d, w, n); };
    if (spp == 4) return [](const uint8_t* s, uint8_t* d, int w, int n) { RgbRow8<4, Predict>(s, d, w, n); };
    return [](const uint8_t* s, uint8_t* d, int w, int n) { RgbRow8<0, Predict>(s, d, w, n); };
  }
  if (bits == 8 && (photometric == 0 || photometric == 1) && spp == 1) {
    const bool invert = photometric == 0;
#if LUMORA_TIFF_SHUFFLES
    if (HasByteShuffles() && (format == imgGray8 || format == imgBGR24)) {
      if (format == imgGray8)
        return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8Shuffled<Predict, true, 1>(s, d, w); })
                      : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8Shuffled<Predict, false, 1>(s, d, w); });
      return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8Shuffled<Predict, true, 3>(s, d, w); })
                    : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8Shuffled<Predict, false, 3>(s, d, w); });
    }
#endif
    if (format == imgGray8)
      return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8<Predict, true, 1>(s, d, w); })
                    : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8<Predict, false, 1>(s, d, w); });
    if (format == imgBGR24)
      return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8<Predict, true, 3>(s, d, w); })
                    : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow8<Predict, false, 3>(s, d, w); });
    return nullptr;
  }
  if (bits == 16 && photometric == 2 && spp >= 3) {
    if (format == imgRGB48)
      return [](const uint8_t* s, uint8_t* d, int w, int n) { RgbRow16<Little, Predict, true>(s, d, w, n); };
    if (format == imgBGR24)
      return [](const uint8_t* s, uint8_t* d, int w, int n) { RgbRow16<Little, Predict, false>(s, d, w, n); };
    return nullptr;
  }
  if (bits == 16 && (photometric == 0 || photometric == 1) && spp == 1) {
    const bool invert = photometric == 0;
    if (format == imgGray16)
      return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow16<Little, Predict, true, true>(s, d, w); })
                    : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow16<Little, Predict, false, true>(s, d, w); });
    if (format == imgBGR24)
      return invert ? TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow16<Little, Predict, true, false>(s, d, w); })
                    : TFastRow([](const uint8_t* s, uint8_t* d, int w, int) { GreyRow16<Little, Predict, false, false>(s, d, w); });
  }
  return nullptr;
}

TFastRow ChooseFastRow(const TTiffVars& v, bool littleEndian, bool predict, TImgPixelFormat format, bool maskedAlpha) {
  if (maskedAlpha && v.alpha) return nullptr;
  if (!v.IntegerSamples()) return nullptr;
  if (v.planar == 2 && v.samples > 1) return nullptr;
  if (littleEndian)
    return predict ? ChooseFastRowFor<true, true>(v.bits, v.samples, v.photometric, format)
                   : ChooseFastRowFor<true, false>(v.bits, v.samples, v.photometric, format);
  return predict ? ChooseFastRowFor<false, true>(v.bits, v.samples, v.photometric, format)
                 : ChooseFastRowFor<false, false>(v.bits, v.samples, v.photometric, format);
}

// Horizontal differencing undone on `count` samples of type T in the
// file's byte order, each summed with the one `stride` samples before.
template <typename T>
void AccumulateSamples(uint8_t* row, int64_t count, int stride, bool littleEndian) {
  constexpr int kBytes = int(sizeof(T));
  const auto load = [&](int64_t i) {
    const uint8_t* p = row + i * kBytes;
    T value = 0;
    for (int b = 0; b < kBytes; ++b) value = T(value << 8 | p[littleEndian ? kBytes - 1 - b : b]);
    return value;
  };
  for (int64_t i = stride; i < count; ++i) {
    T value = T(load(i) + load(i - stride));
    uint8_t* p = row + i * kBytes;
    for (int b = 0; b < kBytes; ++b, value = T(value >> 8)) p[littleEndian ? b : kBytes - 1 - b] = uint8_t(value);
  }
}

// Horizontal differencing undone, per channel. Floating-point samples were
// differenced as the integers of their bits, as other samples of their
// width are.
void UndoPredictor(uint8_t* row, const TTiffVars& v, int width, bool littleEndian) {
  const int spp = v.samples;
  const int64_t count = int64_t(width) * spp;
  switch (v.bits) {
    case 8:
      for (int64_t i = spp; i < count; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
      break;
    case 16: AccumulateSamples<uint16_t>(row, count, spp, littleEndian); break;
    case 32: AccumulateSamples<uint32_t>(row, count, spp, littleEndian); break;
    case 64: AccumulateSamples<uint64_t>(row, count, spp, littleEndian); break;
    default: break;
  }
}

// --- the read -----------------------------------------------------------------------

// The bytes of one strip or tile, in a buffer kept between strips and not
// cleared first (every byte used is read from the file).
class TChunk {
 public:
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  uint8_t* Resize(size_t size) {
    Reserve(size);
    size_ = size;
    return bytes_.get();
  }
  // Room for the largest chunk at once: growing strip by strip would give
  // the reads fresh pages again and again.
  void Reserve(size_t size) {
    if (size > capacity_) {
      bytes_.reset(new uint8_t[size]);
      capacity_ = size;
    }
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

class TTiffDecoder {
 public:
  TTiffDecoder(TTiffFile& file, TTiffVars& v, TCodecProgress& progress) : file_(file), v_(v), progress_(progress) {}

  int64_t RowBytes(int64_t width, bool planarPlane) const {
    const int64_t samples = planarPlane ? 1 : v_.samples;
    return (samples * width * v_.bits + 7) / 8;
  }

  // The bytes of strip or tile i (into a buffer kept between calls).
  const TChunk& ReadChunk(size_t i) {
    if (!reserved_) {
      reserved_ = true;
      uint64_t largest = 0;
      for (uint64_t count : v_.byteCounts) largest = std::max(largest, count);
      chunk_.Reserve(size_t(std::min<uint64_t>(largest, uint64_t(file_.DataSize()))));
    }
    return ReadChunkInto(i, chunk_);
  }

  const TChunk& ReadChunkInto(size_t i, TChunk& data) {
    data.clear();
    if (i >= v_.offsets.size()) {
      damaged_ = true;
      return data;
    }
    if (v_.offsets[i] >= uint64_t(file_.DataSize())) {
      damaged_ = true;
      return data;
    }
    const int64_t offset = int64_t(v_.offsets[i]);
    int64_t size = i < v_.byteCounts.size() ? int64_t(std::min<uint64_t>(v_.byteCounts[i], uint64_t(INT64_MAX))) : 0;
    // No byte count: the rest of the stream.
    if (size == 0) size = file_.DataSize() - offset;
    // A chunk that the file cuts off lost its end.
    if (size > file_.DataSize() - offset) damaged_ = true;
    size = std::min(size, file_.DataSize() - offset);
    uint8_t* bytes = data.Resize(size_t(std::max<int64_t>(size, 0)));
    if (data.empty()) return data;
    if (size <= kSmallChunk && ReadAhead(offset, size)) {
      std::memcpy(bytes, ahead_.data() + (offset - aheadOffset_), size_t(size));
    } else if (!file_.ReadAt(offset, bytes, size)) {
      data.clear();
      damaged_ = true;
      return data;
    }
    // Bytes filled lowest bit first are put in the usual order before any
    // decoder sees them. The fax decoders read either order themselves, and
    // a JPEG stream is bytes, not bits: writers leave it as it is.
    if (v_.fillOrder == 2 && (v_.compression < 2 || v_.compression > 4) && v_.compression != 6 &&
        v_.compression != 7)
      ReverseBits(bytes, size_t(size));
    return data;
  }

  static void ReverseBits(uint8_t* bytes, size_t size) {
    static const auto kReversed = [] {
      std::array<uint8_t, 256> table{};
      for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
          if (i & (1 << b)) r |= 0x80 >> b;
        table[size_t(i)] = uint8_t(r);
      }
      return table;
    }();
    for (size_t i = 0; i < size; ++i) bytes[i] = kReversed[bytes[i]];
  }

  // Small strips or tiles (a fax page holds hundreds of a few hundred bytes)
  // are read a window at a time rather than one read each: the chunks of a
  // file mostly follow one another. Whether [offset, offset + size) is in
  // the window, read anew from `offset` when it was not.
  static constexpr int64_t kSmallChunk = 16 << 10;
  static constexpr int64_t kAheadWindow = 64 << 10;
  bool ReadAhead(int64_t offset, int64_t size) {
    if (!ahead_.empty() && offset >= aheadOffset_ && offset + size <= aheadOffset_ + int64_t(ahead_.size()))
      return true;
    const int64_t length = std::min(std::max(kAheadWindow, size), file_.DataSize() - offset);
    uint8_t* window = ahead_.Resize(size_t(std::max<int64_t>(length, 0)));
    if (length < size || !file_.ReadAt(offset, window, length)) {
      ahead_.clear();
      return false;
    }
    aheadOffset_ = offset;
    return true;
  }

  TRowConverter& Converter(int width) {
    if (!converter_ || converter_->Width() != width)
      converter_ = std::make_unique<TRowConverter>(v_, file_.LittleEndian(), width, floats_.get());
    return *converter_;
  }

  // The layouts with a predictor are checked by Decodable.
  bool Predicted() const { return v_.predictor == 2 && UsesPredictor(v_.compression); }
  bool FloatPredicted() const { return v_.predictor == 3 && UsesPredictor(v_.compression) && v_.FloatSamples(); }

  // Floating-point samples are gathered first (false when they would not
  // fit the budget), and turned into the bitmap's rows at the end.
  bool GatherFloats() {
    floats_ = std::make_unique<TFloatPicture>();
    return floats_->Allocate(v_);
  }
  void FinishFloats(TImgBitmap& bitmap, TImgMask* mask) {
    if (!floats_) return;
    TTiffVars bytes = v_;
    bytes.bits = 8;
    bytes.sampleFormat = 1;
    bytes.predictor = 1;
    TRowConverter converter(bytes, file_.LittleEndian(), int(v_.width));
    std::vector<uint8_t> row(size_t(v_.width) * size_t(v_.samples) + 8);
    const int colours = v_.photometric == 2 ? 3 : 1;
    for (int64_t y = 0; y < v_.height; ++y) {
      floats_->Row8(y, colours, row.data());
      TTarget target{&bitmap, mask, 0, 0};
      converter.Convert(row.data(), int64_t(v_.width) * v_.samples, target, int(y));
    }
  }

  // Whether rows decoded into a bitmap of `format` are written whole, every
  // byte of each (the one-pass writers): then the target needs no clearing
  // first, only the rows the data do not reach.
  bool WritesWholeRows(TImgPixelFormat format, bool masked) const {
    return v_.compression != 7 && ChooseFastRow(v_, file_.LittleEndian(), Predicted(), format, masked) != nullptr;
  }

  // Decodes `rows` rows of `width` pixels from one chunk into the target;
  // `written` (when given) receives how many rows, from the first, were
  // written.
  bool DecodeRows(const TChunk& data, int rows, int width, TTarget& target, int firstRow, int* written = nullptr) {
    if (written != nullptr) *written = 0;
    if (v_.compression == 7) return DecodeJpegChunk(data, rows, width, target, firstRow);
    if (v_.Subsampled()) return DecodeYCbCrBlocks(data, rows, width, target, firstRow, written);
    const int64_t rowBytes = RowBytes(width, false);
    TRowSource source(v_, data.data(), int64_t(data.size()), rowBytes, width, rows, scratch_);
    TRowConverter& converter = Converter(width);
    std::vector<uint8_t>& work = work_;
    if (work.size() < size_t(rowBytes) + 8) work.resize(size_t(rowBytes) + 8);
    const bool predict = Predicted(), floatPredict = FloatPredicted();
    TImgBitmap& bitmap = *target.bitmap;
    const TFastRow fast = ChooseFastRow(v_, file_.LittleEndian(), predict, bitmap.PixelFormat(), target.mask != nullptr);
    const size_t columnBytes = size_t(target.column) * size_t(BitsOfPixelFormat(bitmap.PixelFormat()) / 8);
    for (int r = 0; r < rows; ++r) {
      const uint8_t* row = source.Next();
      if (row == nullptr) return false;
      if (written != nullptr) *written = r + 1;
      if (fast != nullptr) {
        if (uint8_t* dst = bitmap.GetScanline(firstRow + r)) fast(row, dst + columnBytes, width, v_.samples);
      } else if (predict) {
        std::memcpy(work.data(), row, size_t(rowBytes));
        UndoPredictor(work.data(), v_, width, file_.LittleEndian());
        row = work.data();
        converter.Convert(row, rowBytes, target, firstRow + r);
      } else if (floatPredict) {
        std::memcpy(work.data(), row, size_t(rowBytes));
        UndoFloatPredictor(work.data(), int64_t(width) * v_.samples, v_.samples, v_.bits / 8, file_.LittleEndian(),
                           floatWork_);
        converter.Convert(work.data(), rowBytes, target, firstRow + r);
      } else {
        converter.Convert(row, rowBytes, target, firstRow + r);
      }
      if (!Progress()) break;
      // Rows after data that ended or lost their codes would be made up:
      // they stay blank, and the work ends with the data.
      if (source.Damaged()) break;
    }
    if (source.Damaged()) damaged_ = true;
    return true;
  }

  // YCbCr in blocks of a x d pixels: each block holds its a x d luma
  // samples, row by row, then one Cb and one Cr for all of them, and a row
  // of blocks covers d pixel rows. The blocks are spread to pixel rows of
  // Y, Cb, Cr for the converter.
  bool DecodeYCbCrBlocks(const TChunk& data, int rows, int width, TTarget& target, int firstRow, int* written) {
    const int across = v_.ycbcrBlock[0], down = v_.ycbcrBlock[1], lumas = across * down;
    const int64_t blocks = (int64_t(width) + across - 1) / across;
    const int64_t blockRowBytes = blocks * (lumas + 2);
    const int blockRows = (rows + down - 1) / down;
    TRowSource source(v_, data.data(), int64_t(data.size()), blockRowBytes, width, blockRows, scratch_);
    TRowConverter& converter = Converter(width);
    const size_t pixelRow = size_t(width) * 3;
    std::vector<uint8_t>& pixels = work_;
    if (pixels.size() < pixelRow * size_t(down)) pixels.resize(pixelRow * size_t(down));
    for (int r = 0; r < blockRows; ++r) {
      const uint8_t* row = source.Next();
      if (row == nullptr) return false;
      for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = row + b * (lumas + 2);
        for (int dy = 0; dy < down; ++dy)
          for (int dx = 0; dx < across && b * across + dx < width; ++dx) {
            uint8_t* p = &pixels[pixelRow * size_t(dy) + size_t(b * across + dx) * 3];
            p[0] = block[dy * across + dx];
            p[1] = block[lumas];
            p[2] = block[lumas + 1];
          }
      }
      const int first = r * down, end = std::min(rows, first + down);
      for (int y = first; y < end; ++y) {
        converter.Convert(&pixels[pixelRow * size_t(y - first)], int64_t(pixelRow), target, firstRow + y);
        if (written != nullptr) *written = y + 1;
        if (!Progress()) return true;
      }
      if (source.Damaged()) break;
    }
    if (source.Damaged()) damaged_ = true;
    return true;
  }

  // Planar separate: one chunk per sample, interleaved per row.
  bool DecodePlanarRows(std::vector<TChunk>& planes, int rows, int width, TTarget& target,
                        int firstRow) {
    const int spp = v_.samples;
    TTiffVars plane = v_;
    plane.samples = 1;
    const int64_t planeBytes = RowBytes(width, true);
    std::vector<std::unique_ptr<TRowSource>> sources;
    std::vector<TScratch> scratch(planes.size());
    for (size_t i = 0; i < planes.size(); ++i)
      sources.push_back(std::make_unique<TRowSource>(plane, planes[i].data(), int64_t(planes[i].size()), planeBytes,
                                                     width, rows, scratch[i]));
    if (v_.bits % 8 != 0) return false;  // other depths are not interleaved here
    const int bytesPerSample = v_.bits / 8;
    const int64_t rowBytes = int64_t(width) * spp * bytesPerSample;
    std::vector<uint8_t> chunky(size_t(rowBytes) + 8), work(size_t(planeBytes) + 8);
    TRowConverter& converter = Converter(width);
    const bool predict = Predicted(), floatPredict = FloatPredicted();
    for (int r = 0; r < rows; ++r) {
      for (int s = 0; s < spp; ++s) {
        const uint8_t* row = sources[size_t(s)]->Next();
        if (row == nullptr) return false;
        if (predict) {
          std::memcpy(work.data(), row, size_t(planeBytes));
          UndoPredictor(work.data(), plane, width, file_.LittleEndian());
          row = work.data();
        } else if (floatPredict) {
          std::memcpy(work.data(), row, size_t(planeBytes));
          UndoFloatPredictor(work.data(), width, 1, bytesPerSample, file_.LittleEndian(), floatWork_);
          row = work.data();
        }
        for (int x = 0; x < width; ++x)
          std::memcpy(&chunky[(size_t(x) * spp + s) * bytesPerSample], row + size_t(x) * bytesPerSample,
                      size_t(bytesPerSample));
      }
      converter.Convert(chunky.data(), rowBytes, target, firstRow + r);
      if (!Progress()) break;
      if (std::any_of(sources.begin(), sources.end(), [](const auto& p) { return p->Damaged(); })) break;
    }
    for (const auto& source : sources)
      if (source->Damaged()) damaged_ = true;
    return true;
  }

  bool DecodeJpegChunk(const TChunk& data, int rows, int width, TTarget& target, int firstRow) {
    if (data.empty()) return true;
    TImgMemStream strip(data.data(), int64_t(data.size()));
    TImgMemStream tables(v_.jpegTables.data(), int64_t(v_.jpegTables.size()));
    TImgBitmap picture;
    TIOParamsVals scratch;
    uint8_t abort = 0;
    TCodecProgress quiet;
    quiet.Abort = &abort;
    const bool stored = v_.photometric == 2 && !v_.jpegTables.empty();
    // Inks come as the stream holds them, complemented below only where the
    // stream does not say (by Adobe's marker) that they are already.
    const bool inks = v_.photometric == 5;
    scratch.KeepNativeFormat = inks;
    JpegRead(strip, v_.jpegTables.empty() ? nullptr : &tables, picture, scratch, quiet, false, stored, false);
    if (abort != 0 || picture.IsEmpty()) return false;
    if (inks && picture.PixelFormat() == imgCMYK) return CopyJpegInks(data, picture, rows, width, target, firstRow);
    if (picture.PixelFormat() != imgBGR24) picture.SetPixelFormat(imgBGR24);
    // The JPEG codec delivers an RGB-coded stream as blue, green, red
    // already; samples it took for YCbCr come in the file's order.
    const bool swap = stored && scratch.JpegColorSpace == 2;
    const int h = std::min(rows, picture.Height());
    const int w = std::min(width, picture.Width());
    TImgBitmap& out = *target.bitmap;
    for (int r = 0; r < h; ++r) {
      const uint8_t* s = picture.GetScanline(r);
      uint8_t* d = out.GetScanline(firstRow + r);
      if (s == nullptr || d == nullptr) continue;
      for (int x = 0; x < w && x < out.Width(); ++x) {
        const uint8_t* p = s + 3 * x;
        const uint8_t b = swap ? p[2] : p[0], g = p[1], red = swap ? p[0] : p[2];
        if (out.PixelFormat() == imgBGR24) {
          d[3 * x] = b;
          d[3 * x + 1] = g;
          d[3 * x + 2] = red;
        } else if (out.PixelFormat() == imgGray8) {
          d[x] = g;
        }
      }
    }
    ++progress_.RowCounter;
    progress_.Report(int(std::trunc(progress_.RowCounter * progress_.SecondFactor)));
    return true;
  }

  // Whether a JPEG stream (the tables or a strip) carries Adobe's APP14
  // marker, whose four-component samples are stored complemented.
  static bool HasAdobeMarker(const uint8_t* p, size_t size) {
    size_t at = 2;
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    while (at + 4 <= size) {
      if (p[at] != 0xFF) return false;
      const uint8_t marker = p[at + 1];
      if (marker == 0xFF) {
        ++at;
        continue;
      }
      if (marker == 0xDA || marker == 0xD9) return false;  // scan data or the end: no more headers
      const size_t length = size_t(p[at + 2]) << 8 | p[at + 3];
      if (length < 2) return false;
      if (marker == 0xEE && length >= 7 && at + 9 <= size && std::memcmp(p + at + 4, "Adobe", 5) == 0) return true;
      at += 2 + length;
    }
    return false;
  }

  bool CopyJpegInks(const TChunk& data, TImgBitmap& picture, int rows, int width, TTarget& target, int firstRow) {
    const bool complemented = HasAdobeMarker(data.data(), data.size()) ||
                              HasAdobeMarker(v_.jpegTables.data(), v_.jpegTables.size());
    TImgBitmap& out = *target.bitmap;
    const int h = std::min(rows, picture.Height());
    const int w = std::min({width, picture.Width(), out.Width()});
    std::vector<uint8_t> row(size_t(std::max(w, 0)) * 4);
    for (int r = 0; r < h; ++r) {
      const uint8_t* s = picture.GetScanline(r);
      uint8_t* d = out.GetScanline(firstRow + r);
      if (s == nullptr || d == nullptr) continue;
      // The bitmap's CMYK holds complemented inks, as the converter takes them.
      for (size_t i = 0; i < row.size(); ++i) row[i] = complemented ? s[i] : uint8_t(255 - s[i]);
      if (out.PixelFormat() == imgCMYK)
        std::memcpy(d, row.data(), row.size());
      else if (out.PixelFormat() == imgBGR24)
        ConvertRowColorSpace(row.data(), rcsCMYK, d, rcsBGR, w, nullptr);
    }
    ++progress_.RowCounter;
    progress_.Report(int(std::trunc(progress_.RowCounter * progress_.SecondFactor)));
    return true;
  }

  // Whether any row was made up: strips missing, cut or not decodable.
  bool Damaged() const { return damaged_; }

  bool Progress() {
    ++rowCounter_;
    if (progress_.Callback && v_.compression != 7 && v_.height > 0) {
      progress_.RowCounter = int32_t(rowCounter_);
      progress_.ReportRow();
    }
    return !progress_.Aborted();
  }

  bool ReadStrips(TImgBitmap& bitmap, TImgMask* mask) {
    progress_.PerRowFactor = 100.0 / double(v_.height);
    progress_.SecondFactor = v_.offsets.empty() ? 0 : 100.0 / double(v_.offsets.size());
    progress_.RowCounter = 0;
    TTarget target{&bitmap, mask, 0, 0};
    const int64_t rps = std::max<int64_t>(v_.rowsPerStrip, 1);
    const int64_t stripsPerPlane = (v_.height + rps - 1) / rps;
    if (v_.planar == 2 && v_.samples > 1) {
      if (int64_t(v_.offsets.size()) < stripsPerPlane * v_.samples) return false;
      if (!v_.byteCounts.empty() && v_.byteCounts.size() < v_.offsets.size()) return false;
      for (int64_t i = 0; i < stripsPerPlane && !progress_.Aborted(); ++i) {
        std::vector<TChunk> planes;
        for (int s = 0; s < v_.samples; ++s) {
          planes.emplace_back();
          ReadChunkInto(size_t(s * stripsPerPlane + i), planes.back());
        }
        const int64_t y = i * rps;
        const int rows = int(std::min(rps, v_.height - y));
        if (!DecodePlanarRows(planes, rows, int(v_.width), target, int(y))) return false;
      }
      return true;
    }
    if (v_.planar != 1 && v_.samples > 1) return true;
    const int64_t strips = std::min<int64_t>(int64_t(v_.offsets.size()), stripsPerPlane);
    if (strips < stripsPerPlane) damaged_ = true;  // rows no strip holds
    for (int64_t i = 0; i < strips && !progress_.Aborted(); ++i) {
      const TChunk& data = ReadChunk(size_t(i));
      if (data.empty()) {
        damaged_ = true;
        continue;
      }
      const int64_t y = i * rps;
      const int rows = int(std::min(rps, v_.height - y));
      int written = 0;
      const bool decoded = DecodeRows(data, rows, int(v_.width), target, int(y), &written);
      if (!rowsWritten_.empty()) std::fill_n(rowsWritten_.begin() + y, written, uint8_t(1));
      if (!decoded) return false;
    }
    return true;
  }

  // Strips of bilevel rows write each row they reach whole (padding
  // included), so the page needs no white fill first: only the rows that no
  // strip reached are filled, after the strips (see FillRowsNotWritten).
  bool WritesBilevelRowsWhole(TImgPixelFormat format) const {
    return format == imgBW1 && !v_.Tiled() && v_.bits == 1 && v_.samples == 1 && v_.photometric != 3 &&
           v_.compression != 7;
  }
  void TrackRowsWritten() { rowsWritten_.assign(size_t(std::max<int64_t>(v_.height, 0)), 0); }
  void FillRowsNotWritten(TImgBitmap& bitmap) {
    const size_t rowLength = size_t(bitmap.RowLength());
    for (size_t y = 0; y < rowsWritten_.size(); ++y)
      if (rowsWritten_[y] == 0)
        if (uint8_t* row = bitmap.GetScanline(int(y))) std::memset(row, 0xFF, rowLength);
    bitmap.SetFull(true);  // as a white fill leaves it
  }

  bool ReadTiles(TImgBitmap& bitmap, TImgMask* mask) {
    if (v_.planar == 2 && v_.samples > 1) return ReadPlanarTiles(bitmap, mask);
    const TImgPixelFormat format = bitmap.PixelFormat();
    if (format != imgBGR24 && format != imgBW1 && format != imgGray8 && format != imgPal8 && format != imgGray16 &&
        format != imgCMYK && format != imgRGB48)
      return false;
    const int64_t tw = v_.tileWidth, tl = v_.tileLength;
    const int64_t across = (v_.width + tw - 1) / tw, down = (v_.height + tl - 1) / tl;
    if (int64_t(v_.offsets.size()) < across * down) return false;
    progress_.PerRowFactor = 100.0 / double(v_.height);
    progress_.SecondFactor = 100.0 / double(across * down);
    progress_.RowCounter = 0;
    TImgBitmap tile;
    if (!tile.Allocate(int(tw), int(tl), format)) return false;
    const int bytesPerPixel = BitsOfPixelFormat(format) / 8;
    // Layouts whose rows are written whole go straight into the image where
    // the tile lies inside it (the image starts blank, so rows a damaged
    // tile does not reach stay blank); the tile buffer then needs clearing
    // only below the rows a tile wrote.
    const bool wholeRows = WritesWholeRows(format, mask != nullptr);
    for (int64_t i = 0; i < across * down && !progress_.Aborted(); ++i) {
      const TChunk& data = ReadChunk(size_t(i));
      if (data.empty()) {
        damaged_ = true;
        continue;
      }
      const int64_t x0 = (i % across) * tw, y0 = (i / across) * tl;
      if (wholeRows && format != imgBW1 && x0 + tw <= v_.width && y0 + tl <= v_.height) {
        // Rows are the image's own; columns start at the tile's.
        TTarget target{&bitmap, mask, int(x0), 0, int(x0)};
        if (!DecodeRows(data, int(tl), int(tw), target, int(y0))) return false;
        continue;
      }
      if (!wholeRows) tile.Fill(0);
      TTarget target{&tile, mask, int(x0), int(y0)};
      int written = 0;
      if (!DecodeRows(data, int(tl), int(tw), target, 0, &written)) return false;
      if (wholeRows) BlankRows(tile, written, tl, 0);
      const int64_t w = std::min(tw, v_.width - x0), h = std::min(tl, v_.height - y0);
      for (int64_t r = 0; r < h; ++r) {
        const uint8_t* s = tile.GetScanline(int(r));
        uint8_t* d = bitmap.GetScanline(int(y0 + r));
        if (s == nullptr || d == nullptr) continue;
        if (format == imgBW1)
          CopyBitsInto(d, s, x0, w);
        else
          std::memcpy(d + x0 * bytesPerPixel, s, size_t(w * bytesPerPixel));
      }
    }
    return true;
  }

  // Separate planes in tiles: the tiles of each sample form a plane of their
  // own, in the same order; the samples of one place are decoded together
  // into a tile buffer.
  bool ReadPlanarTiles(TImgBitmap& bitmap, TImgMask* mask) {
    const TImgPixelFormat format = bitmap.PixelFormat();
    if (format == imgBW1) return false;
    const int64_t tw = v_.tileWidth, tl = v_.tileLength;
    const int64_t across = (v_.width + tw - 1) / tw, down = (v_.height + tl - 1) / tl;
    const int64_t perPlane = across * down;
    if (int64_t(v_.offsets.size()) < perPlane * v_.samples) return false;
    progress_.PerRowFactor = 100.0 / double(v_.height);
    progress_.SecondFactor = 100.0 / double(perPlane);
    progress_.RowCounter = 0;
    TImgBitmap tile;
    if (!tile.Allocate(int(tw), int(tl), format)) return false;
    const int bytesPerPixel = BitsOfPixelFormat(format) / 8;
    std::vector<TChunk> planes(size_t(v_.samples));
    for (int64_t i = 0; i < perPlane && !progress_.Aborted(); ++i) {
      bool missing = false;
      for (int s = 0; s < v_.samples; ++s)
        if (ReadChunkInto(size_t(s * perPlane + i), planes[size_t(s)]).empty()) missing = true;
      if (missing) {
        damaged_ = true;
        continue;
      }
      const int64_t x0 = (i % across) * tw, y0 = (i / across) * tl;
      tile.Fill(0);
      TTarget target{&tile, mask, int(x0), int(y0)};
      if (!DecodePlanarRows(planes, int(tl), int(tw), target, 0)) return false;
      const int64_t w = std::min(tw, v_.width - x0), h = std::min(tl, v_.height - y0);
      for (int64_t r = 0; r < h; ++r) {
        const uint8_t* s = tile.GetScanline(int(r));
        uint8_t* d = bitmap.GetScanline(int(y0 + r));
        if (s != nullptr && d != nullptr) std::memcpy(d + x0 * bytesPerPixel, s, size_t(w * bytesPerPixel));
      }
    }
    return true;
  }

 private:
  // Rows [from, to) of the bitmap set to `value` in every byte.
  static void BlankRows(TImgBitmap& bitmap, int64_t from, int64_t to, uint8_t value) {
    const int64_t length = bitmap.RowLength();
    for (int64_t y = std::max<int64_t>(from, 0); y < to && y < bitmap.Height(); ++y)
      if (uint8_t* row = bitmap.GetScanline(int(y))) std::memset(row, value, size_t(length));
  }

  static void CopyBitsInto(uint8_t* d, const uint8_t* s, int64_t x0, int64_t w) {
    for (int64_t x = 0; x < w; ++x) SetRowBit(d, x0 + x, RowBit(s, x));
  }

  TTiffFile& file_;
  TTiffVars& v_;
  TCodecProgress& progress_;
  bool damaged_ = false;
  int64_t rowCounter_ = 0;
  bool reserved_ = false;
  TChunk chunk_;
  TChunk ahead_;  // file bytes from aheadOffset_, read ahead for small chunks
  int64_t aheadOffset_ = 0;
  TScratch scratch_;
  std::vector<uint8_t> work_;
  std::unique_ptr<TRowConverter> converter_;
  std::unique_ptr<TFloatPicture> floats_;  // floating-point samples, when gathered
  std::vector<uint8_t> floatWork_;
  std::vector<uint8_t> rowsWritten_;  // per image row, when tracked
};

TImgPixelFormat ChooseFormat(const TTiffVars& v, bool keepNative) {
  // Floating-point samples are mapped to bytes.
  if (v.FloatSamples()) return keepNative && v.samples == 1 && v.photometric == 1 ? imgGray8 : imgBGR24;
  if (v.bits == 1 && v.samples == 1 && v.photometric != 3) return imgBW1;
  if (!keepNative) return imgBGR24;
  if (v.bits == 8 && v.samples == 1 && v.photometric == 3) return imgPal8;
  if (v.bits == 8 && v.samples == 1 && v.photometric == 1) return imgGray8;
  if (v.bits == 16 && v.samples == 1 && v.photometric == 1) return imgGray16;
  if ((v.bits == 8 || v.bits == 16) && v.samples == 4 && v.photometric == 5) return imgCMYK;
  if (v.bits == 16 && v.samples == 3 && v.photometric == 2) return imgRGB48;
  return imgBGR24;
}

// Old-style JPEG: one interchange stream, at tag 513 or the first strip.
bool ReadOldJpeg(TTiffFile& file, TTiffVars& v, TImgBitmap& bitmap, int64_t (*streamLength)(TStream&)) {
  int64_t start = v.jpegInterchange > 0 ? int64_t(v.jpegInterchange)
                                         : (v.offsets.empty() ? -1 : int64_t(std::min<uint64_t>(v.offsets[0], INT64_MAX)));
  if (start < 0 || start >= file.DataSize()) return false;
  file.Stream().SetPosition(file.Base() + start);
  const int64_t length = std::min(streamLength(file.Stream()), file.DataSize() - start);
  if (length <= 0) return false;
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (!file.ReadAt(start, data.data(), length)) return false;
  TImgMemStream stream(data.data(), length);
  TIOParamsVals scratch;
  uint8_t abort = 0;
  TCodecProgress quiet;
  quiet.Abort = &abort;
  JpegRead(stream, nullptr, bitmap, scratch, quiet, false, false, false);
  return abort == 0 && !bitmap.IsEmpty();
}

// YCbCr samples outside JPEG: the chroma blocks and the conversion from the
// file's tags, each taking its TIFF 6.0 default when absent or short. False
// when they cannot be decoded.
bool ReadYCbCr(TTiffFile& file, TTiffVars& v) {
  if (v.photometric != 6 || v.compression == 6 || v.compression == 7) return true;
  for (int i = 0; i < 2; ++i) {
    const int64_t block = file.IntegerItem(tagYCbCrSubSampling, uint32_t(i), 2);
    if (block != 1 && block != 2 && block != 4) return false;
    v.ycbcrBlock[i] = int(block);
  }
  std::array<double, 3> luma = {0.299, 0.587, 0.114};
  const TTiffEntry* coefficients = file.Find(tagYCbCrCoefficients);
  if (coefficients != nullptr && coefficients->Count >= 3)
    for (uint32_t i = 0; i < 3; ++i) luma[i] = file.Rational(tagYCbCrCoefficients, i);
  std::array<double, 6> reference = {0, 255, 128, 255, 128, 255};
  const TTiffEntry* blackWhite = file.Find(tagReferenceBlackWhite);
  if (blackWhite != nullptr && blackWhite->Count >= 6)
    for (uint32_t i = 0; i < 6; ++i) reference[i] = file.Rational(tagReferenceBlackWhite, i);
  auto table = std::make_shared<TYCbCrToRgb>();
  if (!table->Init(luma, reference)) return false;
  v.ycbcr = std::move(table);
  return true;
}

// Checks the layout before any allocation: sizes, tiles and the offset and
// byte-count arrays.
bool ValidateLayout(TTiffFile& file, TTiffVars& v) {
  if (v.width <= 0 || v.height <= 0 || v.width > INT32_MAX || v.height > INT32_MAX) return false;
  if (v.samples < 1 || v.samples > kMaxSamples || v.bits < 1 || (v.bits > 32 && !(v.bits == 64 && v.FloatSamples())))
    return false;
  if (v.Tiled()) {
    // Tiles may be far larger than a small picture (writers keep one tile
    // size for all), but not so large that one tile's buffer dwarfs it.
    const auto tileLimit = [](int64_t side) { return std::max<int64_t>(side * 2 + 16, kLargestSmallTile); };
    if (v.tileWidth <= 0 || v.tileLength <= 0 || v.tileWidth > tileLimit(v.width) ||
        v.tileLength > tileLimit(v.height))
      return false;
    if (!ImageSizeAllowed(v.tileWidth, v.tileLength, imgRGB48)) return false;
    const int64_t tiles = ((v.width + v.tileWidth - 1) / v.tileWidth) * ((v.height + v.tileLength - 1) / v.tileLength);
    if (tiles > kMaxStrips) return false;
    const bool hasTiles = file.Find(tagTileOffsets) != nullptr;
    v.offsets = file.IntegerArray64(hasTiles ? tagTileOffsets : tagStripOffsets, kMaxStrips);
    v.byteCounts = file.IntegerArray64(hasTiles ? tagTileByteCounts : tagStripByteCounts, kMaxStrips);
  } else {
    v.offsets = file.IntegerArray64(tagStripOffsets, kMaxStrips);
    v.byteCounts = file.IntegerArray64(tagStripByteCounts, kMaxStrips);
  }
  // Byte counts, when given, must cover every chunk.
  if (!v.byteCounts.empty() && v.byteCounts.size() < v.offsets.size()) return false;
  const int64_t rowBytes = (int64_t(v.samples) * v.width * v.bits + 7) / 8;
  if (rowBytes > INT32_MAX / 2) return false;
  return true;
}

// A predictor the rows can be undone from: horizontal differencing of 8 to
// 64-bit samples, or the floating-point one; other predictors and depths
// would leave the differences as the picture.
bool PredictorUsable(const TTiffVars& v) {
  if (v.predictor == 1 || !UsesPredictor(v.compression)) return true;
  if (v.predictor == 2) return v.bits == 8 || v.bits == 16 || v.bits == 32 || v.bits == 64;
  return v.predictor == 3 && v.FloatSamples();
}

// Whether the rows of this layout have a conversion: anything else would
// leave a blank picture, so it is refused.
bool Decodable(const TTiffVars& v) {
  const int ph = v.photometric, spp = v.samples, bits = v.bits;
  if (!PredictorUsable(v)) return false;
  if (v.FloatSamples()) {
    if (bits != 16 && bits != 32 && bits != 64) return false;
    if (v.compression == 7 || v.compression == 2 || v.compression == 3 || v.compression == 4) return false;
    return ((ph == 0 || ph == 1) && spp <= 2) || (ph == 2 && spp >= 3);
  }
  if (!v.IntegerSamples()) return false;  // complex samples
  if (v.compression == 7) return bits == 8;
  if (bits == 1 && spp == 1 && ph != 3) return true;
  if (v.planar == 2 && spp > 1 && bits != 8 && bits != 16) return false;
  // YCbCr in blocks: one plane of interleaved blocks, not differenced.
  if (ph == 6)
    return v.ycbcr && bits == 8 && spp >= 3 && (!v.Subsampled() || (spp == 3 && v.planar == 1 && v.predictor == 1));
  if (ph == 2 && spp >= 3) return bits <= 8 || bits == 16;
  if (ph == 2 && spp == 1) return bits == 16;
  if (ph == 3) return bits <= 8;
  if (ph == 0 || ph == 1) return (spp == 1 || spp == 2) && (bits <= 8 || bits == 16);
  if (ph == 5) return spp >= 4 && (bits == 8 || bits == 16);
  if (ph == 8) return spp == 3 && bits == 8;
  return false;
}

}  // namespace

void TiffRead(TImgBitmap& bitmap, TStream& stream, int32_t& imageCount, TIOParamsVals* params,
              TCodecProgress& progress, std::unique_ptr<TImgMask>* mask, const TTiffReadOptions& options) {
  const int64_t base = options.FromCurrentPosition ? stream.Position() : 0;
  const int64_t entry = stream.Position();
  int64_t end = stream.Size();
  if (options.DataLimit >= 0) end = std::min(end, entry + options.DataLimit);
  bool little = true, big = false;
  uint64_t firstIfd = 0;
  if (!TTiffFile::ReadHeader(stream, entry, end, little, big, firstIfd)) {
    progress.SetAborted();
    return;
  }
  TTiffFile file(stream, base, end, little, big);
  int32_t count = 0;
  const int32_t wanted = params != nullptr ? params->TiffImageIndex : -1;
  const bool found = file.WalkIfds(firstIfd, wanted, count);
  imageCount = count;
  if (params != nullptr) params->TiffImageTotal = count;
  if (!found || params == nullptr) {
    progress.SetAborted();
    return;
  }

  TTiffVars v;
  if (!ReadDescription(file, v, *params)) {
    progress.SetAborted();
    return;
  }
  // Old-style JPEG (EXIF thumbnails among them) often gives no size of its
  // own: the interchange stream carries it.
  const bool interchangeRoute = options.OldJpegWithInterchange && v.compression == 7 && v.jpegInterchange != 0;
  if ((v.compression == 6 || interchangeRoute) && v.jpegProc < 2) {
    if (options.PreviewOnly) return;
    v.offsets = file.IntegerArray64(tagStripOffsets, kMaxStrips);
    const bool decoded =
        ReadOldJpeg(file, v, bitmap, options.JpegStreamLength != nullptr ? options.JpegStreamLength : JpegStreamLength);
    if (!decoded || (options.ExifThumbnail && (bitmap.Width() > kExifThumbnailLimit ||
                                                bitmap.Height() > kExifThumbnailLimit))) {
      bitmap.FreeImage(true);
      progress.SetAborted();
    }
    return;
  }
  if (!ValidateLayout(file, v) || !ReadYCbCr(file, v)) {
    progress.SetAborted();
    return;
  }
  if (v.compression == 5) {
    v.lzw = params->TiffLzwDecoder != nullptr ? params->TiffLzwDecoder : TiffLzwDecoderCell;
    if (v.lzw == nullptr) {
      progress.SetAborted();
      return;
    }
  }
  if (options.PreviewOnly) return;
  if (!Decodable(v) ||
      (options.ExifThumbnail && (v.width > kExifThumbnailLimit || v.height > kExifThumbnailLimit))) {
    progress.SetAborted();
    return;
  }

  // An extra sample the file calls unspecified data (0) is no alpha.
  const bool extraMayBeAlpha = !v.extraSamplesGiven || v.extraSamples == 1 || v.extraSamples == 2;
  v.alpha = !options.IgnoreAlpha && extraMayBeAlpha &&
            ((v.samples == 4 && v.extraSamples == 2) || (v.samples == 2 && v.bits == 8) ||
             (v.samples == 4 && v.photometric == 2) || (v.samples == 2 && v.bits >= 16 && v.extraSamples != 0));
  TImgMask* alphaMask = nullptr;
  if (mask != nullptr && !options.IgnoreAlpha) {
    if (v.alpha && !*mask) *mask = std::make_unique<TImgMask>();
    if (*mask) {
      if (!(*mask)->Allocate(int(v.width), int(v.height), 8)) {
        progress.SetAborted();
        return;
      }
      (*mask)->Fill(255);
      if (v.alpha) {
        (*mask)->Full = false;
        alphaMask = mask->get();
      }
    }
  }

  const TImgPixelFormat format = ChooseFormat(v, params->KeepNativeFormat);
  if (!ImageSizeAllowed(v.width, v.height, format) || !bitmap.Allocate(int(v.width), int(v.height), format)) {
    progress.SetAborted();
    return;
  }
  if (format == imgPal8) {
    for (int i = 0; i < int(v.colorMap.size()) && i < 256; ++i) bitmap.SetPaletteEntry(i, v.colorMap[size_t(i)]);
  }
  TTiffDecoder decoder(file, v, progress);
  if (v.FloatSamples() && !decoder.GatherFloats()) {
    progress.SetAborted();
    return;
  }
  const bool fillAfter = decoder.WritesBilevelRowsWhole(format);
  if (fillAfter)
    decoder.TrackRowsWritten();
  else if (format == imgBW1)
    bitmap.Fill(1);  // white until rows arrive
  TAccessScope access(bitmap, imgWrite);
  bool ok = true;
  if (v.Tiled())
    ok = decoder.ReadTiles(bitmap, alphaMask);
  else if (!v.offsets.empty())
    ok = decoder.ReadStrips(bitmap, alphaMask);
  else
    ok = false;  // no strip holds the pixels
  if (fillAfter) decoder.FillRowsNotWritten(bitmap);
  if (v.FloatSamples()) decoder.FinishFloats(bitmap, alphaMask);
  // The rows decoded stay; a picture partly made up is not the file's.
  if (!ok || decoder.Damaged() || file.IfdCut()) progress.SetAborted();
  if (alphaMask != nullptr) alphaMask->CheckFull();
  if (params->TiffAutoOrient) {
    ApplyExifOrientation(bitmap, v.orientation);
    if (alphaMask != nullptr) ApplyExifOrientation(*alphaMask, v.orientation);
  }
}

int32_t TiffImageCount(TStream& stream) {
  const int64_t start = stream.Position();
  TImgBitmap none;
  int32_t count = 0;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TTiffReadOptions options;
  options.PreviewOnly = true;
  options.IgnoreAlpha = true;
  TiffRead(none, stream, count, nullptr, progress, nullptr, options);
  stream.SetPosition(start);
  return count;
}

bool TiffReadExifParams(TStream& stream, TIOParamsVals& params) {
  TImgBitmap none;
  int32_t count = 0;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TTiffReadOptions options;
  options.PreviewOnly = true;
  options.IgnoreAlpha = true;
  TiffRead(none, stream, count, &params, progress, nullptr, options);
  // The fields read before a failure are kept; a TIFF whose first IFD could
  // be chosen counts as found.
  return count > 0;
}

bool TiffReadExifImage(TStream& stream, TIOParamsVals& params, TImgBitmap& bitmap) {
  int32_t count = 0;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  TTiffReadOptions options;
  options.IgnoreAlpha = true;
  options.ExifThumbnail = true;
  TiffRead(bitmap, stream, count, &params, progress, nullptr, options);
  return abort == 0 && !bitmap.IsEmpty();
}

}  // namespace img

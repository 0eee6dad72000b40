/*
 * Encodes one bitmap, or EXIF metadata alone, as a little-endian classic TIFF with a single main
 * directory. WriteTiff reserves the header, lets the tag list and the strips append their data to
 * the stream, writes the directory behind them and then returns to fill in the header with its
 * offset. For an image, PrepareImage first settles the working bitmap and the layout, TStripWriter
 * converts and compresses the rows, and WriteImageTags records the result in tags and params. An
 * abort flag passed by reference stops the work between rows. TiffCodec offers reading and writing
 * as one set of procedures.
 */
#include "imaging/codecs/tiff_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/tiff_structure.h"
#include "imaging/processing/color_depth.h"
#include "imaging/container/quantizer.h"
#include "imaging/io/row_color.h"
#include "imaging/codecs/tiff_reader.h"

namespace img {

namespace {

// Uncompressed bytes aimed at per strip. TStripWriter::Write derives whole rows from it, so real
// strips can be somewhat larger or smaller.
constexpr int64_t kStripTarget = 524288;

// One directory entry in memory. The lists fill it by position with braces, so the order of the
// fields matters.
struct TOutTag {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;  // inline value (little-endian layout) or offset
};

// Low byte first, matching the "II" mark that WriteTiff puts in the header.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// One tag list and the stream its out-of-line values go to.
class TTagWriter {
 public:
  TTagWriter(TStream& stream, int64_t start, bool& aborted) : stream_(stream), start_(start), aborted_(aborted) {}

  uint32_t Here() { return uint32_t(stream_.Position() - start_); }
  // A second tag list (a sub-IFD) writing to the same stream.
  TTagWriter Sibling() { return TTagWriter(stream_, start_, aborted_); }

  void Write(const void* data, int64_t length) { WriteOrAbort(stream_, aborted_, data, length); }

  void AddLong(uint16_t tag, uint32_t value) { tags_.push_back({tag, ttLong, 1, value}); }
  // Only the low 16 bits survive. They sit in the low half of the value, which Put32 writes first,
  // where a single SHORT belongs.
  void AddShort(uint16_t tag, uint32_t value) { tags_.push_back({tag, ttShort, 1, value & 0xFFFF}); }

  void AddShortArray(uint16_t tag, const std::vector<uint32_t>& values) {
    // Two SHORTs fill the value field: {3, 10} packs to 0x000A0003 and is written as 03 00 0A 00.
    // Longer arrays go out of line.
    if (values.size() <= 2) {
      uint32_t packed = 0;
      for (size_t i = 0; i < values.size(); ++i) packed |= (values[i] & 0xFFFF) << (16 * i);
      tags_.push_back({tag, ttShort, uint32_t(values.size()), packed});
      return;
    }
    std::vector<uint8_t> data;
    for (uint32_t v : values) Put16(data, v);
    AddData(tag, ttShort, uint32_t(values.size()), data);
  }

  void AddLongArray(uint16_t tag, const std::vector<uint32_t>& values) {
    if (values.size() == 1) {
      AddLong(tag, values[0]);
      return;
    }
    std::vector<uint8_t> data;
    for (uint32_t v : values) Put32(data, v);
    AddData(tag, ttLong, uint32_t(values.size()), data);
  }

  void AddRationals(uint16_t tag, const std::vector<double>& values) {
    bool negative = false;
    std::vector<uint8_t> data;
    for (double v : values) {
      const auto [numerator, denominator] = RationalFromDouble(v);
      // An entry has one type for its whole list, so a single negative value makes it signed. The
      // positive items read the same either way, because numerators stay within the signed 32-bit
      // range.
      negative = negative || numerator < 0;
      Put32(data, uint32_t(numerator));
      Put32(data, denominator);
    }
    AddData(tag, negative ? ttSRational : ttRational, uint32_t(values.size()), data);
  }
  void AddRational(uint16_t tag, double value) { AddRationals(tag, {value}); }

  void AddAscii(uint16_t tag, const std::string& text) {
    if (text.empty()) return;
    std::vector<uint8_t> data(text.begin(), text.end());
    // The closing zero counts as part of the value: "ABC" has count 4 and still fits in the entry,
    // while "ABCD" is written to the stream.
    data.push_back(0);
    AddData(tag, ttAscii, uint32_t(data.size()), data);
  }

  // Keeps at most four bytes and adds no closing zero, so the value is always inline: "0230" is
  // stored as 30 32 33 30. Empty text leaves the tag out.
  void AddUndefined(uint16_t tag, const std::string& text) {
    if (text.empty()) return;
    const std::string bytes = text.substr(0, 4);
    uint32_t packed = 0;
    for (size_t i = 0; i < bytes.size(); ++i) packed |= uint32_t(uint8_t(bytes[i])) << (8 * i);
    tags_.push_back({tag, ttUndefined, uint32_t(bytes.size()), packed});
  }

  // A value of any size: inline when it fits in 4 bytes, else written here.
  void AddData(uint16_t tag, uint16_t type, uint32_t count, const std::vector<uint8_t>& data) {
    if (data.size() <= 4) {
      uint32_t packed = 0;
      for (size_t i = 0; i < data.size(); ++i) packed |= uint32_t(data[i]) << (8 * i);
      tags_.push_back({tag, type, count, packed});
      return;
    }
    // Padding comes before the position is taken, so the recorded offset is even and points at the
    // first data byte, not at the filler.
    PadToEven();
    const uint32_t at = Here();
    Write(data.data(), int64_t(data.size()));
    tags_.push_back({tag, type, count, at});
  }

  // TIFF wants values and directories to start on even offsets.
  void PadToEven() {
    if (Here() & 1) {
      const uint8_t zero = 0;
      Write(&zero, 1);
    }
  }

  // Writes the sorted IFD at the next even position; returns its offset.
  uint32_t WriteIfd() {
    PadToEven();
    // TIFF requires ascending tags, while callers add them in any convenient order, such as 270,
    // 282, 283, 274. The stable sort keeps equal tags in the order they were added.
    std::stable_sort(tags_.begin(), tags_.end(), [](const TOutTag& a, const TOutTag& b) { return a.tag < b.tag; });
    const uint32_t at = Here();
    std::vector<uint8_t> ifd;
    Put16(ifd, uint32_t(tags_.size()));
    for (const TOutTag& t : tags_) {
      Put16(ifd, t.tag);
      Put16(ifd, t.type);
      Put32(ifd, t.count);
      Put32(ifd, t.value);
    }
    // A next offset of zero ends the chain, so each list becomes a directory with no successor.
    Put32(ifd, 0);
    Write(ifd.data(), int64_t(ifd.size()));
    return at;
  }

 private:
  TStream& stream_;
  int64_t start_;
  // A reference to the caller's flag, which sibling lists share, so an abort noted through one
  // list is seen by the others.
  bool& aborted_;
  std::vector<TOutTag> tags_;
};

// Stores the maker note, itself a small directory, at a new place. Its out-of-line offsets are
// taken as counted from the start of the block and are moved by the block's position, on a copy,
// so params keep the original form.
void WriteMakerNote(TTagWriter& tags, const TIOParamsVals& params) {
  const std::vector<uint8_t>& block = params.ExifMakerNote.Data.Data();
  if (block.size() < 12) return;
  std::vector<uint8_t> copy = block;
  const uint32_t n = uint32_t(copy[0] | copy[1] << 8);
  tags.PadToEven();
  // Taken after padding, so AddData below adds none and puts the block exactly here. With at least
  // 12 bytes the block cannot end up inline.
  const uint32_t at = tags.Here();
  // An entry is touched only if it lies wholly inside the block. A 12-byte block has none, since
  // its first entry would end at byte 14.
  for (uint32_t i = 0; i < n && 2 + (i + 1) * 12 <= copy.size(); ++i) {
    uint8_t* e = copy.data() + 2 + i * 12;
    const uint32_t type = uint32_t(e[2] | e[3] << 8);
    const uint32_t count = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
    // Values of up to four bytes sit in the entry and have no offset to move; unknown types, with
    // size 0, are left alone as well. Three SHORTs take 6 bytes, so with the block at 1000 an
    // offset of 40 becomes 1040.
    if (int64_t(count) * TiffTypeSize(type) <= 4) continue;
    uint32_t offset = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
    offset += at;
    for (int b = 0; b < 4; ++b) e[8 + b] = uint8_t(offset >> (8 * b));
  }
  tags.AddData(37500, ttUndefined, uint32_t(copy.size()), copy);
}

void WriteExifTags(TTagWriter& tags, TIOParamsVals& p) {
  tags.AddAscii(270, p.ExifImageDescription);
  // Zero means there is no resolution to write. Fractions are dropped: 72.5 is written as 72.
  if (p.ExifXResolution != 0) tags.AddRational(282, std::trunc(p.ExifXResolution));
  if (p.ExifYResolution != 0) tags.AddRational(283, std::trunc(p.ExifYResolution));
  tags.AddShort(274, uint32_t(p.ExifOrientation));
  tags.AddShort(296, 2);
  tags.AddAscii(305, p.ExifSoftware);
  tags.AddAscii(271, p.ExifMake);
  tags.AddAscii(272, p.ExifModel);
  tags.AddAscii(306, p.ExifDateTime);
  tags.AddRationals(318, {p.ExifWhitePoint.begin(), p.ExifWhitePoint.end()});
  tags.AddShort(531, uint32_t(p.ExifYCbCrPositioning));
  tags.AddRationals(319, {p.ExifPrimaryChromaticities.begin(), p.ExifPrimaryChromaticities.end()});
  tags.AddRationals(529, {p.ExifYCbCrCoefficients.begin(), p.ExifYCbCrCoefficients.end()});
  tags.AddRationals(532, {p.ExifReferenceBlackWhite.begin(), p.ExifReferenceBlackWhite.end()});
  tags.AddAscii(33432, p.ExifCopyright);

  // The camera tags go to a directory of their own. It shares the stream with the main list, so
  // the values of both may lie mixed in the file.
  TTagWriter exif = tags.Sibling();
  exif.AddRational(33434, p.ExifExposureTime);
  exif.AddRational(33437, p.ExifFNumber);
  exif.AddShort(34850, uint32_t(p.ExifExposureProgram));
  // The second ISO item is written only when there is one.
  if (p.ExifIsoSpeedRatings[1] != 0)
    exif.AddShortArray(34855, {uint32_t(p.ExifIsoSpeedRatings[0]), uint32_t(p.ExifIsoSpeedRatings[1])});
  else
    exif.AddShort(34855, uint32_t(p.ExifIsoSpeedRatings[0]));
  exif.AddUndefined(36864, p.ExifVersion);
  exif.AddAscii(36867, p.ExifDateTimeOriginal);
  exif.AddAscii(36868, p.ExifDateTimeDigitized);
  exif.AddRational(37122, p.ExifCompressedBitsPerPixel);
  exif.AddRational(37377, p.ExifShutterSpeedValue);
  exif.AddRational(37378, p.ExifApertureValue);
  exif.AddRational(37379, p.ExifBrightnessValue);
  exif.AddRational(37380, p.ExifExposureBiasValue);
  exif.AddRational(37381, p.ExifMaxApertureValue);
  exif.AddRational(37382, p.ExifSubjectDistance);
  exif.AddShort(37383, uint32_t(p.ExifMeteringMode));
  exif.AddShort(37384, uint32_t(p.ExifLightSource));
  exif.AddShort(37385, uint32_t(p.ExifFlash));
  exif.AddRational(37386, p.ExifFocalLength);
  exif.AddAscii(37520, p.ExifSubsecTime);
  exif.AddAscii(37521, p.ExifSubsecTimeOriginal);
  exif.AddAscii(37522, p.ExifSubsecTimeDigitized);
  exif.AddUndefined(40960, p.ExifFlashPixVersion);
  exif.AddShort(40961, uint32_t(p.ExifColorSpace));
  exif.AddShort(40962, uint32_t(p.ExifPixelXDimension));
  exif.AddShort(40963, uint32_t(p.ExifPixelYDimension));
  exif.AddAscii(40964, p.ExifRelatedSoundFile);
  exif.AddRational(41486, p.ExifFocalPlaneXResolution);
  exif.AddRational(41487, p.ExifFocalPlaneYResolution);
  exif.AddShort(41488, uint32_t(p.ExifFocalPlaneResolutionUnit));
  exif.AddRational(41493, p.ExifExposureIndex);
  exif.AddShort(41495, uint32_t(p.ExifSensingMethod));
  exif.AddShort(41728, uint32_t(p.ExifFileSource));
  exif.AddShort(41729, uint32_t(p.ExifSceneType));
  // The character code comes directly before the text. When both are empty, the empty string makes
  // AddAscii skip the tag.
  exif.AddAscii(37510, p.ExifUserComment.empty() && p.ExifUserCommentCode.empty()
                           ? std::string()
                           : p.ExifUserCommentCode + p.ExifUserComment);
  WriteMakerNote(exif, p);
  // The sub-directory has to be in the stream before its offset can be entered in the main list,
  // and the maker note above has to be added before that.
  tags.AddLong(34665, exif.WriteIfd());
}

// Selects the row conversion in BuildRow and, for 24-bit images, the sample and photometric tags.
enum class TClass { grey, palette, cmyk, lab, rgb };

// The layout settled on for one bitmap.
struct TLayout {
  int bits = 8, samples = 3, photometric = 2;
  TClass kind = TClass::rgb;
  int compression = 1;  // the file's compression number
  // Bit 0 selects two-dimensional Group 3 coding; the value also goes out as tag 292.
  uint32_t t4Options = 0;
  bool predictor = false;
  bool alpha = false;
  TTiffLzwEncodeProc lzw = nullptr;
  int jpegColorSpace = 2;
  int jpegQuality = 80;
  std::unique_ptr<TImgQuantizer> quantizer;
  // Filled through the quantizer, which is built over this storage, and read again by WriteTiff
  // for the color map.
  std::vector<TRGB> palette;
};

bool IsCcitt(int compression) { return compression >= 2 && compression <= 4; }

// Chooses the working image and the layout from the params.
TImgBitmap* PrepareImage(TImgBitmap& bitmap, TIOParamsVals& p, TLayout& l, std::unique_ptr<TImgBitmap>& copy) {
  const bool bilevel = p.BitsPerSample == 1 && p.SamplesPerPixel == 1;
  // Points at the caller's bitmap until a conversion is needed. Afterwards it points into copy, so
  // the caller has to keep copy alive as long as the returned pointer is used.
  TImgBitmap* work = &bitmap;
  const auto makeCopy = [&]() {
    copy = std::make_unique<TImgBitmap>();
    copy->Assign(static_cast<TImgBaseBitmap*>(&bitmap));
    work = copy.get();
  };
  const TImgPixelFormat format = bitmap.PixelFormat();
  if (bilevel && format != imgBW1) {
    TRGB c0, c1;
    // If no reduced bitmap comes back, a plain copy is converted to one bit instead.
    copy = ReduceToBilevel(bitmap, c0, c1);
    if (copy) {
      work = copy.get();
    } else {
      makeCopy();
      work->SetPixelFormat(imgBW1);
    }
  } else if (!bilevel) {
    // A 16-bit grey bitmap is kept only when params ask for exactly one 16-bit sample; with 8 bits
    // asked for it becomes 24-bit and is quantized below.
    const bool keep = format == imgBGR24 || format == imgRGB48 ||
                      (format == imgGray16 && p.BitsPerSample == 16 && p.SamplesPerPixel == 1);
    if (!keep) {
      makeCopy();
      work->SetPixelFormat(imgBGR24);
    }
  }

  int bits = p.BitsPerSample, samples = p.SamplesPerPixel, photometric = p.TiffPhotometric;
  if (work->PixelFormat() == imgGray16) {
    photometric = 1;
  } else if (samples == 1 && ((bits >= 2 && bits <= 8) || bits == 16) && work->PixelFormat() == imgBGR24) {
    // The palette has at most 256 colors even for 16-bit output: 4 bits give 16 entries, 8 and 16
    // bits give 256.
    l.palette.assign(size_t(std::min(1 << std::min(bits, 8), 256)), TRGB{});
    l.quantizer = std::make_unique<TImgQuantizer>(*work, l.palette.data(), int(l.palette.size()));
    // Quantized images keep only LZW (5) or PackBits (8); any other choice is reset to
    // uncompressed, and the caller's params show that.
    if (p.TiffCompression != 5 && p.TiffCompression != 8) p.TiffCompression = 0;
    photometric = l.quantizer->Grayscale() ? 1 : 3;
    // Color indices are at most 8 bits wide, so a 16-bit request holds only for grey.
    if (photometric == 3 && bits == 16) bits = 8;
  }
  // The rules from here on reconcile requests that contradict each other or the working bitmap,
  // and later ones build on earlier results. A palette image with four samples first turns into
  // RGB here, and the last rule then cuts it to three samples.
  if (photometric == 3 && samples > 1) photometric = 2;
  if (work->PixelFormat() == imgRGB48) {
    samples = 3;
    bits = 16;
    photometric = 2;
  } else if (bits > 8 && samples > 1) {
    samples = 3;
    bits = 8;
    photometric = 2;
  }
  if ((photometric == 0 || photometric == 1) && bits == 8 && samples == 3) photometric = 2;
  if (photometric == 2 && samples == 1 && bits == 1) photometric = 1;
  // YCbCr is kept only with JPEG, because BuildRow has no conversion for it.
  if (photometric == 6 && p.TiffCompression != 7) photometric = 2;
  if (photometric == 2 && samples > 3) samples = 3;
  l.bits = bits;
  l.samples = samples;
  l.photometric = photometric;
  switch (photometric) {
    case 0: case 1: l.kind = TClass::grey; break;
    case 3: l.kind = TClass::palette; break;
    case 5: l.kind = TClass::cmyk; break;
    case 7: l.kind = TClass::lab; break;
    default: l.kind = TClass::rgb; break;
  }

  // Params use their own numbering, which is mapped here to the file's. Their 2 and 3 both become
  // scheme 3 and differ only in the T4 option.
  switch (p.TiffCompression) {
    case 1: l.compression = 2; break;
    case 2: l.compression = 3; break;
    case 3: l.compression = 3; l.t4Options = 1; break;
    case 4: l.compression = 4; break;
    case 5:
      // An encoder given in params takes precedence over the shared cell. With neither, the image
      // is written uncompressed.
      l.lzw = p.TiffLzwEncoder != nullptr ? p.TiffLzwEncoder : TiffLzwEncoderCell;
      l.compression = l.lzw != nullptr ? 5 : 1;
      break;
    case 7: {
      l.compression = 7;
      static constexpr TClass kClasses[5] = {TClass::rgb, TClass::grey, TClass::rgb, TClass::cmyk, TClass::rgb};
      static constexpr int kSpaces[5] = {0, 1, 2, 3, 0};
      // Color space choices above 4 are treated like 4, which keeps the index inside both tables.
      const int choice = std::min<int>(p.TiffJpegColorSpace, 4);
      l.kind = kClasses[choice];
      l.jpegColorSpace = kSpaces[choice];
      if (choice == 2) l.photometric = 6;
      break;
    }
    case 8: l.compression = 32773; break;
    default: l.compression = 1; break;
  }
  // The fax coders take one-bit rows only; other images fall back to no compression, and the T4
  // option goes with it.
  if (IsCcitt(l.compression) && work->PixelFormat() != imgBW1) {
    l.compression = 1;
    l.t4Options = 0;
  }
  if (l.compression == 7 && work->PixelFormat() != imgBGR24) l.compression = 1;
  if (IsCcitt(l.compression)) {
    // The encoders take a clear bit as white.
    if (!copy) makeCopy();
    // The inversion works in place, so a copy must exist by now; otherwise the caller's own bitmap
    // would come out inverted.
    InvertBits(*work);
  }
  // Alpha is kept where the strips can carry a fourth sample simply.
  if (work->PixelFormat() == imgBGR24 && l.kind == TClass::rgb && l.samples == 3 && bitmap.HasAlphaChannel() &&
      (l.compression == 1 || l.compression == 32773 || l.compression == 5)) {
    TImgBitmap* alpha = bitmap.GetAlphaChannel();
    CheckAlphaFull(*alpha);
    // A channel that is opaque throughout adds nothing, so the fourth sample is left out.
    l.alpha = !alpha->Full();
  }
  // The differencing in BuildRow works on bytes three apart, so it is limited to three 8-bit
  // samples without alpha.
  l.predictor = l.compression == 5 && l.kind == TClass::rgb && l.bits == 8 && l.samples == 3 && !l.alpha &&
                work->PixelFormat() == imgBGR24;
  return work;
}

// Moves each row through one shared buffer: BuildRow converts the pixels, EncodeRow compresses
// them to the stream. It holds references only, so the bitmaps and the layout must outlive it.
class TStripWriter {
 public:
  TStripWriter(TStream& stream, TImgBitmap& source, TImgBitmap& work, TLayout& l, TCodecProgress& progress,
               bool& aborted, int64_t start)
      : stream_(stream), source_(source), work_(work), l_(l), progress_(progress), aborted_(aborted), start_(start) {}

  int64_t RowBytes() const {
    const TImgPixelFormat f = work_.PixelFormat();
    if (f == imgBW1) return (int64_t(work_.Width()) + 7) / 8;
    const int samples = f == imgBGR24 && l_.kind != TClass::grey && l_.kind != TClass::palette ? l_.samples + (l_.alpha ? 1 : 0)
                                                                                                : (f == imgRGB48 ? 3 : 1);
    // Rounded up to whole bytes: five 4-bit palette pixels take (20 + 7) / 8 = 3 bytes.
    return (int64_t(samples) * work_.Width() * l_.bits + 7) / 8;
  }

  void Write(TTagWriter& tags) {
    const int64_t height = work_.Height();
    const int64_t rowBytes = RowBytes();
    // For 1000 rows of 3000 bytes, 3000000 / 524288 gives 5 strips and 200 rows each. Small images
    // get one strip with all rows.
    int64_t rowsPerStrip = height / std::max<int64_t>(height * rowBytes / kStripTarget, 1);
    if (l_.compression == 7) rowsPerStrip = height;
    // Very wide rows can bring the quotient to 0: 10 rows of 600000 bytes ask for 11 strips, and
    // 10 / 11 is 0. The loop below needs at least 1 to advance.
    rowsPerStrip = std::max<int64_t>(rowsPerStrip, 1);
    std::vector<uint32_t> offsets, counts;
    row_.assign(size_t(rowBytes) + 8, 0);
    progress_.PerRowFactor = 100.0 / double(height);
    if (l_.compression == 7) {
      const int64_t at = stream_.Position();
      // JPEG data form one strip for the whole image. The codec gets fresh params with only
      // quality and color space set, so nothing else in the caller's params affects it.
      TIOParamsVals jpeg;
      jpeg.JpegQuality = l_.jpegQuality;
      jpeg.JpegColorSpace = uint8_t(l_.jpegColorSpace);
      JpegWrite(stream_, work_, jpeg, progress_);
      aborted_ = aborted_ || progress_.Aborted();
      offsets.push_back(uint32_t(at - start_));
      counts.push_back(uint32_t(stream_.Position() - at));
    } else {
      for (int64_t y0 = 0; y0 < height && !aborted_; y0 += rowsPerStrip) {
        const int64_t at = stream_.Position();
        // A new fax coder is made for each strip, so no coder is carried from one strip into the
        // next.
        BeginStrip();
        for (int64_t y = y0; y < std::min(height, y0 + rowsPerStrip) && !aborted_; ++y) {
          if (progress_.Callback) progress_.Report(int(std::trunc(double(y) * progress_.PerRowFactor)));
          BuildRow(int(y), rowBytes);
          EncodeRow(rowBytes);
          if (progress_.Aborted()) aborted_ = true;
        }
        // Closing the coder may still write bytes, so the strip's length is taken only afterwards.
        EndStrip();
        offsets.push_back(uint32_t(at - start_));
        counts.push_back(uint32_t(stream_.Position() - at));
      }
    }
    // Added after the loop because the offset and length arrays are complete only then; longer
    // ones are written to the stream behind the strips.
    tags.AddLong(278, uint32_t(rowsPerStrip));
    tags.AddLongArray(273, offsets);
    tags.AddLongArray(279, counts);
  }

 private:
  void BeginStrip() {
    const int w = work_.Width();
    switch (l_.compression) {
      case 2: ccitt_ = std::make_unique<TCcittEncoder>(TCcittScheme::MH, w, stream_, aborted_); break;
      case 3:
        ccitt_ = std::make_unique<TCcittEncoder>(l_.t4Options & 1 ? TCcittScheme::G3TwoD : TCcittScheme::G3OneD, w,
                                                 stream_, aborted_);
        break;
      case 4: ccitt_ = std::make_unique<TCcittEncoder>(TCcittScheme::G4, w, stream_, aborted_); break;
      default: break;
    }
  }

  void EndStrip() {
    if (ccitt_) ccitt_->Finish();
    ccitt_.reset();
    // A call with no row and length 0 closes the strip's LZW data. It is made only when a state
    // exists.
    if (l_.compression == 5 && lzwState_ != nullptr) l_.lzw(nullptr, 0, &stream_, lzwState_);
  }

  void EncodeRow(int64_t rowBytes) {
    switch (l_.compression) {
      case 2: case 3: case 4: ccitt_->EncodeRow(row_.data()); break;
      case 5: l_.lzw(row_.data(), int32_t(rowBytes), &stream_, lzwState_); break;
      case 32773: PackBitsRow(rowBytes); break;
      default: WriteOrAbort(stream_, aborted_, row_.data(), rowBytes); break;
    }
  }

  // Packs one row on its own, since TIFF does not let PackBits runs cross rows. Runs of four or
  // more equal bytes become a repeat pair, and shorter ones join the literals.
  void PackBitsRow(int64_t length) {
    const uint8_t* row = row_.data();
    std::vector<uint8_t> out;
    std::vector<uint8_t> literal;
    const auto flush = [&]() {
      if (literal.empty()) return;
      // The count byte is the length minus 1: three literals are written as 02 and the three
      // bytes. With at most 128 collected it stays within 127.
      out.push_back(uint8_t(literal.size() - 1));
      out.insert(out.end(), literal.begin(), literal.end());
      literal.clear();
    };
    int64_t i = 0;
    while (i < length) {
      int64_t run = 1;
      while (i + run < length && run < 128 && row[i + run] == row[i]) ++run;
      if (run >= 4) {
        flush();
        // Five bytes AA become FC AA, as 1 - 5 = -4. A full run of 128 gives -127, so the
        // no-operation code -128 does not occur.
        out.push_back(uint8_t(int8_t(1 - run)));
        out.push_back(row[i]);
        i += run;
      } else {
        literal.push_back(row[i++]);
        if (literal.size() == 128) flush();
      }
    }
    flush();
    WriteOrAbort(stream_, aborted_, out.data(), int64_t(out.size()));
  }

  void BuildRow(int y, int64_t rowBytes) {
    const uint8_t* s = work_.GetScanline(y);
    uint8_t* d = row_.data();
    // Cleared for each row because the packing of narrow samples below only sets bits; old ones
    // would shine through. A missing scanline thus gives a row of zeros.
    std::fill(row_.begin(), row_.end(), uint8_t(0));
    if (s == nullptr) return;
    const int w = work_.Width();
    const TImgPixelFormat f = work_.PixelFormat();
    if (f == imgBW1 || f == imgRGB48 || f == imgGray16) {
      std::memcpy(d, s, size_t(rowBytes));
      return;
    }
    if (f != imgBGR24) return;
    switch (l_.kind) {
      case TClass::cmyk:
        ConvertRowColorSpace(s, rcsBGR, d, rcsCMYK, w, nullptr);
        for (int64_t i = 0; i < int64_t(w) * 4; ++i) d[i] = uint8_t(255 - d[i]);
        return;
      case TClass::lab:
        ConvertRowColorSpace(s, rcsBGR, d, rcsCIELab, w, nullptr);
        return;
      case TClass::grey:
      case TClass::palette:
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = s + 3 * x;
          // Pixels lie in memory as blue, green, red, hence the reversed order for GrayOfRGB.
          // Without a quantizer the grey value itself serves as the index.
          const int index = l_.quantizer ? l_.quantizer->MapToIndex(TRGB{p[0], p[1], p[2]}) : GrayOfRGB(p[2], p[1], p[0]);
          if (l_.bits == 8) {
            d[x] = uint8_t(index);
          } else if (l_.bits == 16) {
            // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0 and 255
            // becomes 65535.
            const uint32_t v = uint32_t(index) * 257;
            d[2 * x] = uint8_t(v);
            d[2 * x + 1] = uint8_t(v >> 8);
          } else {
            // Samples are packed from the high bit down. With 4 bits, pixel 1 starts at bit 4, so
            // index 5 (0101) sets bits 5 and 7 and adds 0x05 to the first byte.
            const int64_t bit = int64_t(x) * l_.bits;
            const uint32_t value = uint32_t(index) & ((1u << l_.bits) - 1);
            for (int b = 0; b < l_.bits; ++b)
              if (value & (1u << (l_.bits - 1 - b))) d[(bit + b) >> 3] |= uint8_t(0x80 >> ((bit + b) & 7));
          }
        }
        return;
      case TClass::rgb:
        break;
    }
    if (l_.alpha) {
      // Alpha is read from the caller's bitmap, not the working one. Where it has no scanline, the
      // pixels are written as opaque.
      TImgBitmap* alpha = source_.GetAlphaChannel();
      const uint8_t* a = alpha != nullptr ? alpha->GetScanline(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        d[4 * x] = s[3 * x + 2];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x];
        d[4 * x + 3] = a != nullptr ? a[x] : 255;
      }
      return;
    }
    for (int x = 0; x < w; ++x) {
      d[3 * x] = s[3 * x + 2];
      d[3 * x + 1] = s[3 * x + 1];
      d[3 * x + 2] = s[3 * x];
    }
    // Goes from right to left so that each byte is reduced by its neighbor's original value: reds
    // 10, 12, 15 become 10, 2, 3. The first pixel stays, and negative differences wrap modulo 256.
    if (l_.predictor)
      for (int64_t i = int64_t(w) * 3 - 1; i >= 3; --i) d[i] = uint8_t(d[i] - d[i - 3]);
  }

  TStream& stream_;
  TImgBitmap& source_;
  TImgBitmap& work_;
  TLayout& l_;
  TCodecProgress& progress_;
  bool& aborted_;
  int64_t start_;
  std::vector<uint8_t> row_;
  std::unique_ptr<TCcittEncoder> ccitt_;
  // Opaque to this class: it is handed to each encoder call and kept across rows and strips.
  void* lzwState_ = nullptr;
};

// Writes the pixel data and the tags that describe them. The layout must be settled first, because
// it can differ from what params asked for; the tags follow the working bitmap.
void WriteImageTags(TTagWriter& tags, TStream& stream, TImgBitmap& bitmap, TIOParamsVals& p,
                    TCodecProgress& progress, bool& aborted, int64_t start, TLayout& l, int& samplesWritten) {
  std::unique_ptr<TImgBitmap> copy;
  TImgBitmap* work = PrepareImage(bitmap, p, l, copy);
  l.jpegQuality = p.TiffJpegQuality;
  const TImgPixelFormat f = work->PixelFormat();
  tags.AddLong(256, uint32_t(work->Width()));
  tags.AddLong(257, uint32_t(work->Height()));
  int samples = 3;
  if (f == imgBW1) {
    tags.AddShort(258, 1);
    samples = 1;
  } else if (f == imgRGB48) {
    tags.AddShortArray(258, {16, 16, 16});
  } else if (f == imgGray16) {
    tags.AddShort(258, 16);
    samples = 1;
  } else if (l.kind == TClass::grey || l.kind == TClass::palette) {
    tags.AddShort(258, uint32_t(l.bits));
    samples = 1;
  } else if (l.kind == TClass::cmyk) {
    tags.AddShortArray(258, {8, 8, 8, 8});
    samples = 4;
  } else if (l.alpha) {
    tags.AddShortArray(258, {8, 8, 8, 8});
    samples = 4;
  } else {
    tags.AddShortArray(258, {8, 8, 8});
  }
  if (f == imgBW1) l.bits = 1;
  tags.AddShort(259, uint32_t(l.compression));
  // Fax-coded images say that 0 is white, matching the bits PrepareImage inverted; other one-bit
  // images say that 0 is black.
  int photometric;
  if (f == imgBW1)
    photometric = IsCcitt(l.compression) ? 0 : 1;
  else if (f == imgGray16)
    photometric = 1;
  else if (l.photometric == 6 && l.compression == 7)
    photometric = 6;
  else
    switch (l.kind) {
      case TClass::grey: photometric = 1; break;
      case TClass::palette: photometric = 3; break;
      case TClass::cmyk: photometric = 5; break;
      case TClass::lab: photometric = 8; break;
      default: photometric = 2; break;
    }
  tags.AddShort(262, uint32_t(photometric));
  tags.AddAscii(269, p.TiffDocumentName);
  if (IsCcitt(l.compression)) {
    tags.AddShort(266, 1);
    tags.AddShort(284, 1);
    tags.AddShort(327, 0);
  }
  {
    // Access to the rows is held only while the strips are written.
    TAccessScope access(*work, imgRead);
    TStripWriter strips(stream, bitmap, *work, l, progress, aborted, start);
    strips.Write(tags);
  }
  samplesWritten = samples;
  // Params leave with the values actually written. CIELab is 8 in the file but 7 in params, so it
  // is mapped back.
  p.BitsPerSample = l.bits;
  p.SamplesPerPixel = samples;
  p.TiffPhotometric = uint8_t(photometric == 8 ? 7 : photometric);
  // 2 declares unassociated alpha: BuildRow copies the colors without multiplying them by it.
  if (l.alpha) tags.AddShort(338, 2);
}

}  // namespace

// Turns a number into a fraction for a RATIONAL: 0.5 becomes 500000 / 1000000. Infinities and NaN
// become 0 / 1.
std::pair<int64_t, uint32_t> RationalFromDouble(double x) {
  if (!std::isfinite(x)) return {0, 1};
  // Starts with six decimals and gives up one at a time until the numerator fits in 31 bits: 5000
  // would need 5000000000, so it becomes 500000000 / 100000.
  uint32_t denominator = 1000000;
  while (denominator > 1 && std::fabs(x * denominator) > 2147483640.0) denominator /= 10;
  // The clamp matters when even denominator 1 is not enough: 1e10 ends up as 2147483647 / 1.
  const double scaled = std::clamp(std::nearbyint(x * denominator), -2147483648.0, 2147483647.0);
  return {int64_t(scaled), denominator};
}

}  // namespace img

namespace img {

namespace {

// The result is 1 in either case; a failure shows in the progress record. With exifOnly, or
// without a usable bitmap, only metadata are written.
int WriteTiff(TStream& stream, TImgBitmap* bitmap, TIOParamsVals& p, TCodecProgress& progress, bool exifOnly) {
  const int64_t start = stream.Position();
  bool aborted = false;
  const uint8_t placeholder[8] = {0};
  // Holds the place of the header, whose directory offset is not known until the end.
  WriteOrAbort(stream, aborted, placeholder, 8);
  // Offsets are stream positions, as the reader takes them when a stream
  // header precedes the file (and the same as file offsets at position 0).
  TTagWriter tags(stream, 0, aborted);
  // Both branches supply description and resolution, so only one may run or those tags would
  // appear twice.
  if (p.HasExif || exifOnly) {
    WriteExifTags(tags, p);
  } else {
    tags.AddAscii(270, p.TiffImageDescription);
    tags.AddRational(282, p.DotsPerInchX);
    tags.AddRational(283, p.DotsPerInchY);
    tags.AddShort(296, 2);
  }
  TLayout layout;
  int samples = 0;
  const bool image = bitmap != nullptr && !bitmap->IsEmpty() && !exifOnly;
  if (image) WriteImageTags(tags, stream, *bitmap, p, progress, aborted, 0, layout, samples);
  // Leaving here keeps the header zeroed, so the unfinished output is not recognized as a TIFF.
  if (aborted || progress.Aborted()) {
    progress.SetAborted();
    return 1;
  }
  if (image) {
    tags.AddShort(277, uint32_t(samples));
    if (layout.predictor) tags.AddShort(317, 2);
    tags.AddAscii(285, p.TiffPageName);
    if (p.TiffXPos != 0) tags.AddRational(286, double(p.TiffXPos));
    if (p.TiffYPos != 0) tags.AddRational(287, double(p.TiffYPos));
    if (layout.compression == 3) tags.AddLong(292, layout.t4Options);
    if (layout.compression == 4) tags.AddLong(293, 0);
    tags.AddShortArray(297, {uint32_t(p.TiffPageNumber), uint32_t(p.TiffPageCount)});
    tags.AddLong(254, 0);
    if (layout.kind == TClass::palette && samples == 1 && !layout.palette.empty()) {
      // All red values, then green, then blue, each 8-bit component x 257.
      std::vector<uint32_t> map;
      // The color map needs three times 2^bits values, 48 for 4 bits. Entries beyond the palette
      // take a default color.
      const size_t n = size_t(1) << layout.bits;
      for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < n; ++i) {
          const TRGB e = i < layout.palette.size() ? layout.palette[i] : TRGB{};
          map.push_back(uint32_t(c == 0 ? e.r : c == 1 ? e.g : e.b) * 257);
        }
      tags.AddShortArray(320, map);
    }
  }
  if (!exifOnly) {
    const std::vector<uint8_t> iptc = p.IptcInfo.SaveToBuffer(false);
    if (!iptc.empty()) {
      // Declared as LONGs: the block is padded to a whole number of them.
      std::vector<uint8_t> padded = iptc;
      // Ten bytes grow to (10 + 3) / 4 * 4 = 12, declared as 3 LONGs.
      padded.resize((padded.size() + 3) / 4 * 4, 0);
      tags.AddData(33723, ttLong, uint32_t(padded.size() / 4), padded);
    }
    if (p.ImagingAnnot) {
      const std::vector<uint8_t> annotations = SaveWangAnnotations(*p.ImagingAnnot);
      if (!annotations.empty()) tags.AddData(32932, ttByte, uint32_t(annotations.size()), annotations);
    }
  }
  // Comes last because data written out of line must already have their offsets in the list.
  const uint32_t ifd = tags.WriteIfd();
  const int64_t end = stream.Position();
  uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(ifd >> (8 * i));
  stream.SetPosition(start);
  WriteOrAbort(stream, aborted, header, 8);
  // Back behind the directory, so whatever the caller writes next does not overwrite the file.
  stream.SetPosition(end);
  if (aborted) progress.SetAborted();
  return 1;
}

}  // namespace

int TiffWrite(TStream& stream, TImgBitmap* bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  return WriteTiff(stream, bitmap, params, progress, false);
}

void TiffWriteExif(TIOParamsVals& params, TStream& stream) {
  // There is no caller's progress record here, so a local abort byte serves for this one write.
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  WriteTiff(stream, nullptr, params, progress, true);
}

}  // namespace img

namespace img {

// Binds the reader and writer to the common codec interface. The image count and the mask go back
// through the read arguments.
TFormatCodec TiffCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    TTiffReadOptions options;
    options.PreviewOnly = args.PreviewOnly;
    options.FromCurrentPosition = args.FromCurrentPosition;
    options.DataLimit = args.DataLimit;
    TiffRead(image, stream, args.ImageCount, &params, progress, &args.Mask, options);
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { TiffWrite(stream, &image, params, progress); };
  // A stream passes as a TIFF only if at least one directory can be counted, not on its header
  // alone.
  procs.Test = [](TStream& stream) { return TiffImageCount(stream) > 0; };
  procs.Count = TiffImageCount;
  return {ioTIFF, procs};
}

}  // namespace img

/*
 * Reads camera raw files with LibRaw and turns the decoder's linear 16-bit samples into the output
 * bitmap. ReadRaw controls the flow: metadata and an embedded preview are gathered first, then the
 * decoder is opened over a memory copy or a stream adapter, and Decode unpacks, scales, tone-maps
 * and turns the picture. The preview in ExifThumbnail is shared state: it can be the result
 * itself, it decides whether the decoder's own preview is fetched, and it serves as the target of
 * the colour match. The luminance computed per pixel ties the later steps together, since its
 * histogram gives the white level and its value indexes the tone table. Failures are reported
 * through the progress record's abort byte.
 */
#include "imaging/codecs/raw_codec.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libraw/libraw.h>

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/io/exif.h"
#include "imaging/processing/image_ops.h"
#include "imaging/io/metadata.h"

namespace img {

namespace {

// One bin holds eight neighbouring luminance values, so the top value 65535 falls into bin 8191,
// the last one.
constexpr int kHistogramBins = 0x2000;
// The outermost heap has depth 0 and a heap at depth 8 is still walked.
constexpr int kMaxHeapDepth = 8;
// Counted over the whole walk and not per heap, because one directory's 16-bit count can already
// reach 65535.
constexpr int kMaxHeapRecords = 65536;
constexpr int kMaxMagnification = 4;

// ---------------------------------------------------------------------------
// Stream helpers

// The stream from its start, or empty when it is larger than the reader
// takes or cannot be read whole.
std::vector<uint8_t> WholeStream(TStream& stream) {
  const int64_t size = stream.Size();
  std::vector<uint8_t> data;
  // The limit is tested before the allocation, so an oversized stream costs no memory. An empty
  // stream gives the same empty result as a failed read.
  if (size <= 0 || size > RawMaxFileSize) return data;
  data.resize(size_t(size));
  stream.SetPosition(0);
  if (stream.Read(data.data(), size) != size) data.clear();
  return data;
}

// Our stream as the decoder's data source, read through a small buffer and
// with the stdio-like answers the decoder expects (item counts from read, 0
// from a successful seek, -1 at the end from get_char). Used to identify a
// camera without copying the whole stream.
class TRawStreamSource : public LibRaw_abstract_datastream {
 public:
  // Offsets the decoder sees count from the stream's position at construction, so callers place
  // the stream first. The stream is held by reference and has to outlive this object.
  explicit TRawStreamSource(TStream& stream)
      : stream_(stream), start_(stream.Position()), size_(std::max<int64_t>(stream.Size() - start_, 0)) {}

  int valid() override { return 1; }
  // Returns whole items, as fread does: with 10 bytes left and items of 4 it returns 2, although
  // the position moves on by all 10. The first test avoids a division by zero and keeps the byte
  // total within an int.
  int read(void* buffer, size_t itemSize, size_t count) override {
    if (itemSize == 0 || count > size_t(INT32_MAX) / itemSize) return 0;
    return int(ReadBytes(static_cast<uint8_t*>(buffer), int64_t(itemSize * count)) / int64_t(itemSize));
  }
  // Moves only position_; the stream itself is placed when bytes are fetched. A target before the
  // start is refused, while one past the end is accepted and reads there deliver nothing. From the
  // end of a 100-byte source, offset -10 gives position 90.
  int seek(INT64 offset, int whence) override {
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position_ : size_;
    if (offset < -base || offset > INT64_MAX / 2) return -1;
    position_ = base + offset;
    return 0;
  }
  INT64 tell() override { return position_; }
  INT64 size() override { return size_; }
  int get_char() override {
    uint8_t c = 0;
    return ReadBytes(&c, 1) == 1 ? c : -1;
  }
  // Behaves like fgets: the line feed is kept, the text is always terminated, and null comes back
  // when no character was read.
  char* gets(char* text, int length) override {
    if (text == nullptr || length <= 0) return nullptr;
    int n = 0;
    while (n < length - 1) {
      const int c = get_char();
      if (c < 0) break;
      text[n++] = char(c);
      if (c == '\n') break;
    }
    text[n] = 0;
    return n > 0 ? text : nullptr;
  }
  // One whitespace-separated word, converted by the format.
  int scanf_one(const char* format, void* value) override {
    // The result is -1 when nothing but blanks remains, otherwise what sscanf returns for the
    // word.
    int c = get_char();
    while (c >= 0 && std::isspace(c)) c = get_char();
    if (c < 0) return -1;
    char word[64];
    int n = 0;
    // At most 63 characters are taken, leaving room for the terminator. The rest of a longer word
    // stays unread for the next call.
    while (c >= 0 && !std::isspace(c) && n < int(sizeof word) - 1) {
      word[n++] = char(c);
      c = get_char();
    }
    if (c >= 0) --position_;  // the character after the word stays unread
    word[n] = 0;
    return std::sscanf(word, format, value);
  }
  // True as soon as the position reaches the size, without a failed read having to come first.
  int eof() override { return position_ >= size_ ? 1 : 0; }
  void* make_jas_stream() override { return nullptr; }

 private:
  static constexpr int64_t kBufferSize = 65536;

  // Each turn of the loop does one of three things: copies what the buffer holds, reads a large
  // remainder directly, or refills the buffer and goes round again to copy from it. An exception
  // from the stream ends the loop, so the decoder sees a short read instead of a throw.
  int64_t ReadBytes(uint8_t* out, int64_t count) {
    int64_t done = 0;
    try {
      while (done < count && position_ < size_) {
        if (position_ >= bufferStart_ && position_ < bufferStart_ + bufferLength_) {
          const int64_t n = std::min(count - done, bufferStart_ + bufferLength_ - position_);
          std::memcpy(out + done, buffer_.data() + (position_ - bufferStart_), size_t(n));
          position_ += n;
          done += n;
          continue;
        }
        // Seeks and buffered copies leave the stream where it was, so it has to be placed before
        // every real read.
        stream_.SetPosition(start_ + position_);
        // Large remainders bypass the buffer. A request for 100000 bytes with 20000 buffered
        // copies those first, then reads the other 80000 straight into the caller's memory. The
        // buffer keeps its old range, which stays valid.
        if (count - done >= kBufferSize) {
          const int64_t got = stream_.Read(out + done, std::min(count - done, size_ - position_));
          if (got <= 0) break;
          position_ += got;
          done += got;
          continue;
        }
        buffer_.resize(size_t(kBufferSize));
        const int64_t got = stream_.Read(buffer_.data(), std::min(kBufferSize, size_ - position_));
        if (got <= 0) break;
        bufferStart_ = position_;
        bufferLength_ = got;
      }
    } catch (...) {
    }
    return done;
  }

  TStream& stream_;
  // The stream position that counts as offset 0 here; position_ and bufferStart_ are relative to
  // it.
  int64_t start_;
  int64_t size_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
  // The buffer covers bufferLength_ bytes from this offset on; a length of 0 means nothing is
  // buffered.
  int64_t bufferStart_ = 0;
  int64_t bufferLength_ = 0;
};

// The JPEG in a block of memory into a bitmap (or only its size).
bool DecodeJpegBlock(const uint8_t* data, int64_t length, TImgBitmap& bitmap, bool sizeOnly, int& width,
                     int& height) {
  TImgMemStream stream(data, length);
  // Scratch params and a private abort byte keep the JPEG's size and a damaged preview from
  // touching the caller's params or aborting the main read.
  TIOParamsVals scratch;
  uint8_t abort = 0;
  TCodecProgress progress;
  progress.Abort = &abort;
  JpegRead(stream, nullptr, bitmap, scratch, progress, sizeOnly, false, false);
  width = scratch.ImageWidth;
  height = scratch.ImageHeight;
  return abort == 0 && width > 0 && height > 0;
}

// ---------------------------------------------------------------------------
// Heap container

class THeapWalk {
 public:
  // Walk only collects: texts go straight into the params, while maker-note records and the
  // smallest JPEG are held in memory. Finish has to follow once to turn those into the thumbnail
  // and the maker note.
  THeapWalk(TStream& stream, TIOParamsVals& params, bool littleEndian)
      : stream_(stream), params_(params), little_(littleEndian) {}

  // The last four bytes of a heap give its directory's offset from the heap's start. The directory
  // is a 16-bit count followed by ten-byte records: a 16-bit type, then a 32-bit size and a 32-bit
  // offset.
  void Walk(int64_t heapStart, int64_t heapLength, int depth) {
    if (depth > kMaxHeapDepth || heapLength < 6) return;
    // A heap named twice (a directory pointing back up) is walked once.
    if (!heaps_.insert({heapStart, heapLength}).second) return;
    uint8_t tail[4];
    if (!ReadAt(heapStart + heapLength - 4, tail, 4)) return;
    const int64_t directory = U32(tail);
    uint8_t countBytes[2];
    // The 6 bytes kept free are the two of the count and the four of the closing offset.
    if (directory > heapLength - 6 || !ReadAt(heapStart + directory, countBytes, 2)) return;
    const int64_t count = U16(countBytes);
    // The records must end before the closing offset. In a heap of 100 bytes with its directory at
    // 60, three records end at 92 and pass, while four would end at 102 and are refused.
    if (directory + 2 + count * 10 > heapLength - 4) return;
    std::vector<uint8_t> records(size_t(count) * 10);
    // The directory is read whole up front because handling a record moves the stream, both for
    // its data and for nested heaps.
    if (count > 0 && !ReadAt(heapStart + directory + 2, records.data(), int64_t(records.size()))) return;
    for (int64_t i = 0; i < count; ++i) {
      // Once the cap is passed, the enclosing heaps stop at their next record too, since they
      // share the counter.
      if (++visited_ > kMaxHeapRecords) return;
      const uint8_t* record = records.data() + i * 10;
      Record(heapStart, heapLength, U16(record), record + 2, depth);
    }
  }

  // The old thumbnail is dropped even if the walk found no JPEG. It then stays empty, which is
  // what tells ReadRaw to consider the decoder's own preview.
  void Finish() {
    TImgBitmap& thumbnail = params_.GetExifThumbnail();
    thumbnail.FreeImage(true);
    if (!smallestJpeg_.empty()) {
      int width = 0, height = 0;
      DecodeJpegBlock(smallestJpeg_.data(), int64_t(smallestJpeg_.size()), thumbnail, false, width, height);
    }
    if (!makerNote_.empty()) StoreMakerNote();
  }

 private:
  struct TKeptRecord {
    uint16_t tag;
    std::vector<uint8_t> data;
  };

  uint32_t U32(const uint8_t* p) const {
    return little_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                   : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
  }
  uint16_t U16(const uint8_t* p) const { return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8); }

  // Takes an absolute stream position and leaves the stream after the bytes read; a short read
  // counts as failure.
  bool ReadAt(int64_t position, void* buffer, int64_t length) {
    if (position < 0 || length < 0) return false;
    stream_.SetPosition(position);
    return stream_.Read(buffer, length) == length;
  }

  // The low 14 bits of the type name the kind, and the bits above them tell where the data is.
  // Offsets are relative to the heap that holds the record, not to the file.
  void Record(int64_t heapStart, int64_t heapLength, uint16_t type, const uint8_t* fields, int depth) {
    const uint16_t kind = type & 0x3FFF;
    const int64_t size = U32(fields);
    const int64_t offset = U32(fields + 4);
    std::vector<uint8_t> data;
    // Here the eight bytes of the size and offset fields are the data itself. Type 0x502A, for
    // instance, is kind 0x102A stored in place.
    if (type >= 0x4000) {
      data.assign(fields, fields + 8);
    } else {
      // Data must lie inside its heap: with a heap of 1000 bytes and offset 900, a size of 150
      // exceeds the 100 left and the record is skipped.
      if (offset > heapLength || size > heapLength - offset) return;
      if (IsSubdirectory(kind)) {
        // The data of such a record is a complete heap with its own closing directory offset.
        Walk(heapStart + offset, size, depth + 1);
        return;
      }
      // Tested before the allocation, so large records of no interest are neither allocated nor
      // read.
      if (!Wanted(kind)) return;
      data.resize(size_t(size));
      if (size > 0 && !ReadAt(heapStart + offset, data.data(), size)) return;
    }
    Use(kind, data);
  }

  static bool IsSubdirectory(uint16_t kind) {
    switch (kind) {
      case 0x2800: case 0x2807: case 0x3000: case 0x3002: case 0x3003: case 0x3004: case 0x300A: case 0x300B:
        return true;
      default:
        return false;
    }
  }

  // Has to list the same kinds as the cases in Use. A kind added only there would arrive only when
  // its data is stored in the record itself.
  static bool Wanted(uint16_t kind) {
    switch (kind) {
      case 0x0805: case 0x080A: case 0x080B: case 0x1810: case 0x102A: case 0x102D: case 0x2007: case 0x2008:
        return true;
      default:
        return false;
    }
  }

  // A zero-terminated text from `from`, at most to the end of the data.
  static std::string TextAt(const std::vector<uint8_t>& data, size_t from) {
    // A start beyond the end of the data gives an empty text.
    std::string text;
    for (size_t i = from; i < data.size() && data[i] != 0; ++i) text += char(data[i]);
    return text;
  }

  void Use(uint16_t kind, const std::vector<uint8_t>& data) {
    switch (kind) {
      case 0x0805: params_.ExifImageDescription = TextAt(data, 0); break;
      case 0x080A: {
        params_.ExifMake = TextAt(data, 0);
        // Make and model are two zero-terminated texts in a row. For a make of 2 characters the
        // model starts at byte 3, just after the zero.
        params_.ExifModel = TextAt(data, params_.ExifMake.size() + 1);
        break;
      }
      case 0x080B: params_.ExifSoftware = TextAt(data, 0); break;
      case 0x1810:
        if (data.size() >= 8) {
          params_.ExifPixelXDimension = int32_t(U32(data.data()));
          params_.ExifPixelYDimension = int32_t(U32(data.data() + 4));
        }
        break;
      // The first member is the tag number StoreMakerNote writes; the entries keep the order in
      // which the walk met them.
      case 0x102A: makerNote_.push_back({4, data}); break;
      case 0x102D: makerNote_.push_back({1, data}); break;
      case 0x2007: case 0x2008: KeepIfSmaller(data); break;
      default: break;
    }
  }

  // Only the JPEG's size is read here; the pixels wait for Finish. The first readable JPEG is
  // kept, and a later one replaces it only when both sides are smaller: 160 x 120 replaces 640 x
  // 480, but 100 x 500 does not replace 160 x 120.
  void KeepIfSmaller(const std::vector<uint8_t>& data) {
    TImgBitmap unused;
    int width = 0, height = 0;
    if (!DecodeJpegBlock(data.data(), int64_t(data.size()), unused, true, width, height)) return;
    if (!smallestJpeg_.empty() && !(width < smallestWidth_ && height < smallestHeight_)) return;
    smallestJpeg_ = data;
    smallestWidth_ = width;
    smallestHeight_ = height;
  }

  // A little-endian tag directory: SHORT values, count = bytes / 2.
  void StoreMakerNote() {
    std::vector<uint8_t> out;
    auto put16 = [&out](uint32_t v) { out.push_back(uint8_t(v)); out.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    put16(uint32_t(makerNote_.size()));
    // Data follows the 2-byte count and the 12-byte entries. With two records of 10 and 6 bytes,
    // the first data offset is 2 + 24 = 26 and the second is 36.
    uint32_t dataOffset = uint32_t(2 + 12 * makerNote_.size());
    for (const TKeptRecord& record : makerNote_) {
      put16(record.tag);
      put16(3);
      put32(uint32_t(record.data.size() / 2));
      put32(dataOffset);
      dataOffset += uint32_t(record.data.size());
    }
    // Same order as the entries above, since the offsets were summed in that order.
    for (const TKeptRecord& record : makerNote_) out.insert(out.end(), record.data.begin(), record.data.end());
    TImgTagsHandler& note = params_.ExifMakerNote;
    note.Clear();
    note.Data.Write(out.data(), int64_t(out.size()));
    // Back to the start before parsing; the offsets written above count from there, which is why
    // the base position is 0.
    note.Data.Seek(0, soBeginning);
    note.LittleEndian = true;
    note.BasePosition = 0;
    note.ParseDirectory();
  }

  TStream& stream_;
  TIOParamsVals& params_;
  bool little_;
  int visited_ = 0;
  std::set<std::pair<int64_t, int64_t>> heaps_;
  std::vector<TKeptRecord> makerNote_;
  std::vector<uint8_t> smallestJpeg_;
  // Meaningful only while smallestJpeg_ is not empty.
  int smallestWidth_ = 0;
  int smallestHeight_ = 0;
};

// ---------------------------------------------------------------------------
// Upright turn of the 45-degree layout

template <class Sample>
Sample* PixelAt(TImgBitmap& bitmap, int y, int x) {
  return reinterpret_cast<Sample*>(bitmap.GetScanline(y)) + 3 * int64_t(x);
}

template <class Sample>
bool IsBlack(const Sample* pixel) {
  return pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0;
}

// Works in two steps: source diagonals are gathered into the rows of a compact work image, then
// that is spread to double width with the gaps interpolated. The layout is measured from row 0
// alone, by its first and last pixels that are not black.
template <class Sample>
void RotateFuji(TImgBitmap& bitmap, TImgPixelFormat format) {
  if (bitmap.PixelFormat() != format || bitmap.IsEmpty()) return;
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  int first = -1, last = -1;
  {
    const Sample* row = reinterpret_cast<const Sample*>(bitmap.GetScanline(0));
    for (int x = 0; x < width; ++x) {
      if (IsBlack(row + 3 * x)) continue;
      if (first < 0) first = x;
      last = x;
    }
  }
  if (first < 0) return;  // nothing to measure the layout by
  // With width 100 and pixels that are not black from 40 to 60 in row 0, n is 60 and h is 200 - 80
  // - 4 = 116, so the result is 120 x 116.
  const int64_t n = last;
  const int64_t h = 2 * int64_t(width) - 2 * int64_t(first) - 4;
  if (n < 1 || h < 2 || !ImageSizeAllowed(2 * n, h, format) || !ImageSizeAllowed(n, h, format)) return;

  // Filled with zeros, so cells that no source pixel maps to stay black.
  std::vector<Sample> work(size_t(n * h * 3), 0);
  auto workAt = [&](int64_t row, int64_t column) { return work.data() + (row * n + column) * 3; };
  for (int r = 0; r < height; ++r) {
    const Sample* source = reinterpret_cast<const Sample*>(bitmap.GetScanline(r));
    for (int g = 0; g < width; ++g) {
      // One step up and right in the source is the next column of the same work row. With n and
      // last at 60, row 10, column 61 goes to row 16, column 55, and row 9, column 62 goes to row
      // 16, column 56.
      const int64_t row = int64_t(r) + g - (last + 1) + 6;
      const int64_t column = (int64_t(g) + n - r - 1) / 2;
      // Source pixels mapping outside the work image are dropped.
      if (row < 0 || row >= h || column < 0 || column >= n) continue;
      std::memcpy(workAt(row, column), source + 3 * g, 3 * sizeof(Sample));
    }
  }

  TImgBitmap result;
  if (!result.Allocate(int(2 * n), int(h), format)) return;
  // Work row j goes to result row j - 1; work row 0 serves only as an upper neighbour.
  for (int64_t j = 1; j < h; ++j) {
    Sample* out = reinterpret_cast<Sample*>(result.GetScanline(int(j - 1)));
    for (int64_t l = 1; l < 2 * n; ++l) {
      Sample* target = out + 3 * l;
      const int64_t half = l / 2;
      // Known and missing pixels alternate like a chessboard. At j = 2, l = 6 is a copy of work
      // column 3, while l = 7 is the mean of column 3 in rows 1, 2 and 3 and of column 4 in row 2.
      if ((j + l) % 2 == 0) {
        std::memcpy(target, workAt(j, half), 3 * sizeof(Sample));
        continue;
      }
      // At the far edges a neighbour is missing, so the pixel is not interpolated.
      if (j + 1 >= h || half + 1 >= n) continue;
      const Sample* up = workAt(j - 1, half);
      const Sample* down = workAt(j + 1, half);
      const Sample* left = workAt(j, half);
      const Sample* right = workAt(j, half + 1);
      for (int c = 0; c < 3; ++c) target[c] = Sample((uint32_t(up[c]) + down[c] + left[c] + right[c]) >> 2);
    }
  }
  // The old pixels are released first, then the result's storage is handed over without a copy.
  bitmap.FreeImage(true);
  result.MoveStorageTo(bitmap);
}

// ---------------------------------------------------------------------------
// Decoding

struct TRawOptions {
  // Exponent of the tone curve: a grey pixel's output grows with its value raised to this power,
  // until it clips.
  double gamma = 0.6;
  double brightness = 1.0;
  double redScale = 1.0;
  double blueScale = 1.0;
};

// Runs before the file is opened. The half-size switch is left to Decode because it depends on the
// sensor's filter pattern, known only after opening.
void SetDecoderOptions(LibRaw& raw, const TIOParamsVals& params) {
  libraw_output_params_t& o = raw.imgdata.params;
  // The tone curve is ours: the decoder delivers linear 16-bit RGB.
  o.gamm[0] = 1.0;
  o.gamm[1] = 1.0;
  o.no_auto_bright = 1;
  o.bright = 1.0f;
  o.output_bps = 16;
  o.output_color = 1;
  // Bilinear interpolation whatever the first switch says.
  o.user_qual = 0;
  o.use_auto_wb = params.RawOptionFlags[1] ? 1 : 0;
  o.use_camera_wb = params.RawOptionFlags[2] ? 1 : 0;
  o.four_color_rgb = params.RawOptionFlags[3] ? 1 : 0;
  // The 45-degree layout is turned by RawRotateFuji after the tone curve.
  o.use_fuji_rotate = 0;
}

// Luminance of a linear 16-bit pixel.
inline uint32_t Luminance(uint32_t red, uint32_t green, uint32_t blue) {
  // The weights add up to 1000, so equal channels keep their value and 65535 stays 65535. The
  // largest sum, 65535000, fits 32 bits.
  return std::min<uint32_t>((299 * red + 587 * green + 114 * blue) / 1000, 65535);
}

struct TScaledImage {
  std::vector<uint16_t> rgb;  // three samples per pixel
  std::vector<uint16_t> lum;
};

// The decoder's image with the red and blue multipliers applied and the
// luminance per pixel; the histogram of the luminance.
void ScaleDecoded(LibRaw& raw, const TRawOptions& options, TScaledImage& scaled, std::vector<uint32_t>& histogram) {
  // The processed size is used, not the sensor's, so the count is also right for a half-size
  // decode.
  const int64_t pixels = int64_t(raw.imgdata.sizes.iwidth) * raw.imgdata.sizes.iheight;
  scaled.rgb.resize(size_t(pixels) * 3);
  scaled.lum.resize(size_t(pixels));
  histogram.assign(kHistogramBins, 0);
  const ushort(*image)[4] = raw.imgdata.image;
  for (int64_t i = 0; i < pixels; ++i) {
    // Clamped while still a double, because converting an out-of-range value to an integer is
    // undefined: 40000 x 2.0 becomes 65535. Green has no multiplier and is the reference for the
    // other two.
    const uint32_t red = uint32_t(std::min(image[i][0] * options.redScale, 65535.0));
    const uint32_t green = image[i][1];
    const uint32_t blue = uint32_t(std::min(image[i][2] * options.blueScale, 65535.0));
    scaled.rgb[size_t(i) * 3] = uint16_t(red);
    scaled.rgb[size_t(i) * 3 + 1] = uint16_t(green);
    scaled.rgb[size_t(i) * 3 + 2] = uint16_t(blue);
    const uint32_t lum = Luminance(red, green, blue);
    scaled.lum[size_t(i)] = uint16_t(lum);
    ++histogram[lum >> 3];
  }
}

// Width and height are the final bitmap size, with the trim taken off and the repeats included.
// WritePixels divides the repeats out again to get its source rows and columns.
struct TOutputGeometry {
  int trim = 0;
  int horizontal = 1;
  int vertical = 1;
  int64_t width = 0;
  int64_t height = 0;
};

TOutputGeometry GeometryOf(LibRaw& raw, bool interpolated) {
  TOutputGeometry geometry;
  // Interpolated mosaic images lose one pixel on each side, where neighbours are missing. Filters
  // is 0 for images without a mosaic, which keep their border.
  geometry.trim = interpolated && raw.imgdata.idata.filters != 0 ? 1 : 0;
  const double aspect = raw.imgdata.sizes.pixel_aspect;
  // Non-square pixels are evened out by whole repeats: aspect 2.0 doubles the columns, 0.5 doubles
  // the rows, and 1.3 rounds to 1 and changes nothing.
  if (std::isfinite(aspect) && aspect > 1) geometry.horizontal = int(std::lround(aspect));
  if (std::isfinite(aspect) && aspect > 0 && aspect < 1) geometry.vertical = int(std::lround(1 / aspect));
  geometry.horizontal = std::clamp(geometry.horizontal, 1, kMaxMagnification);
  geometry.vertical = std::clamp(geometry.vertical, 1, kMaxMagnification);
  // A 3000 x 2000 image with trim 1 and two horizontal repeats gives 5996 x 1998. Tiny images can
  // come out at zero or less, which Decode refuses.
  geometry.width = (int64_t(raw.imgdata.sizes.iwidth) - 2 * geometry.trim) * geometry.horizontal;
  geometry.height = (int64_t(raw.imgdata.sizes.iheight) - 2 * geometry.trim) * geometry.vertical;
  return geometry;
}

// All three channels of a pixel are multiplied by one factor chosen by its luminance, so their
// ratios hold until a channel clips.
void WritePixels(const TScaledImage& scaled, int sourceWidth, const TOutputGeometry& g, const double* table,
                 bool native, TImgBitmap& bitmap) {
  const int rows = int(g.height / g.vertical);
  const int columns = int(g.width / g.horizontal);
  for (int y = 0; y < rows; ++y) {
    for (int repeat = 0; repeat < g.vertical; ++repeat) {
      uint8_t* target = bitmap.GetScanline(y * g.vertical + repeat);
      if (target == nullptr) return;
      // Skips the trimmed rows and the trimmed left column: with a source width of 3000 and trim
      // 1, output row 0 starts at index 3001.
      const int64_t base = int64_t(y + g.trim) * sourceWidth + g.trim;
      for (int x = 0; x < columns; ++x) {
        const int64_t i = base + x;
        const double factor = table[scaled.lum[size_t(i)]];
        const uint16_t* rgb = &scaled.rgb[size_t(i) * 3];
        for (int h = 0; h < g.horizontal; ++h) {
          const int64_t column = int64_t(x) * g.horizontal + h;
          // The table is scaled for outputs up to 255, so the 16-bit branch stretches by 257: a
          // product of 100.4 gives 100 in 8 bits and 25802 in 16. The 48-bit format stores red
          // first, the 24-bit one blue first.
          if (native) {
            auto* out = reinterpret_cast<uint16_t*>(target) + column * 3;
            for (int c = 0; c < 3; ++c)
              out[c] = uint16_t(std::min(std::trunc(rgb[c] * factor / 255.0 * 65535.0), 65535.0));
          } else {
            uint8_t* out = target + column * 3;
            for (int c = 0; c < 3; ++c) out[2 - c] = uint8_t(std::min(std::trunc(rgb[c] * factor), 255.0));
          }
        }
      }
    }
  }
}

// The camera's embedded preview through the decoder, into ExifThumbnail.
void PreviewFromDecoder(LibRaw& raw, TIOParamsVals& params) {
  // Without a usable preview the function simply returns and the read goes on, so callers test the
  // thumbnail afterwards.
  if (raw.unpack_thumb() != LIBRAW_SUCCESS) return;
  const libraw_thumbnail_t& thumb = raw.imgdata.thumbnail;
  if (thumb.thumb == nullptr || thumb.tlength == 0) return;
  TImgBitmap& thumbnail = params.GetExifThumbnail();
  if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG) {
    int width = 0, height = 0;
    if (!DecodeJpegBlock(reinterpret_cast<const uint8_t*>(thumb.thumb), int64_t(thumb.tlength), thumbnail, false,
                         width, height))
      thumbnail.FreeImage(true);
    return;
  }
  if (thumb.tformat != LIBRAW_THUMBNAIL_BITMAP || thumb.tcolors != 3) return;
  // The data must be long enough for the stated size before anything is allocated or copied.
  const int64_t expected = int64_t(thumb.twidth) * thumb.theight * 3;
  if (expected <= 0 || expected > int64_t(thumb.tlength) || !thumbnail.Allocate(thumb.twidth, thumb.theight, imgBGR24))
    return;
  const auto* source = reinterpret_cast<const uint8_t*>(thumb.thumb);
  for (int y = 0; y < thumb.theight; ++y) {
    uint8_t* row = thumbnail.GetScanline(y);
    for (int x = 0; x < thumb.twidth; ++x) {
      const uint8_t* p = source + (int64_t(y) * thumb.twidth + x) * 3;
      row[3 * x] = p[2];
      row[3 * x + 1] = p[1];
      row[3 * x + 2] = p[0];
    }
  }
}

// Also runs for preview-only reads, so the params carry the camera's name and picture size without
// a decode. The size comes from the full frame less the border, not from the half-size or repeated
// output.
void StoreIdentity(LibRaw& raw, TIOParamsVals& params) {
  params.RawCameraText = std::string(raw.imgdata.idata.make) + " " + raw.imgdata.idata.model + " " +
                         raw.imgdata.color.model2;
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  params.FreePalette();
  params.ImageWidth = std::max(int(raw.imgdata.sizes.width) - 2, 0);
  params.ImageHeight = std::max(int(raw.imgdata.sizes.height) - 2, 0);
}

void Report(const TCodecProgress& progress, int percent) { progress.Report(percent); }

// LibRaw stops its current step when this returns something other than 0; the data pointer is the
// progress record registered in Decode.
int CancelWhenAborted(void* data, enum LibRaw_progress, int, int) {
  const auto* progress = static_cast<const TCodecProgress*>(data);
  return progress->Aborted() ? 1 : 0;
}

bool Decode(LibRaw& raw, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  // Half size applies only to mosaic sensors. The decoder has to know it before unpacking, and it
  // also switches off the border trim below.
  const bool halfSize = params.RawHalfSize && raw.imgdata.idata.filters != 0;
  raw.imgdata.params.half_size = halfSize ? 1 : 0;
  const libraw_image_sizes_t& sizes = raw.imgdata.sizes;
  if (!ImageSizeAllowed(sizes.raw_width, sizes.raw_height, imgGray16) ||
      !ImageSizeAllowed(sizes.width, sizes.height, imgRGB48))
    return false;
  raw.set_progress_handler(CancelWhenAborted, &progress);
  if (raw.unpack() != LIBRAW_SUCCESS) return false;
  Report(progress, 70);
  if (raw.dcraw_process() != LIBRAW_SUCCESS || raw.imgdata.image == nullptr) return false;
  Report(progress, 85);

  TRawOptions options{params.RawGamma, params.RawBrightness, params.RawRedScale, params.RawBlueScale};
  // The same condition decides on the histogram match near the end, so the two tests have to stay
  // alike.
  if (params.RawAutoAdjustColors && params.ExifThumbnail && !params.ExifThumbnail->IsEmpty()) options.brightness = 0.5;
  const TOutputGeometry geometry = GeometryOf(raw, !halfSize);
  const TImgPixelFormat format = params.KeepNativeFormat ? imgRGB48 : imgBGR24;
  if (geometry.width < 1 || geometry.height < 1 || !ImageSizeAllowed(geometry.width, geometry.height, format))
    return false;
  TScaledImage scaled;
  std::vector<uint32_t> histogram;
  ScaleDecoded(raw, options, scaled, histogram);
  const bool fuji = std::string(raw.imgdata.idata.make).find("FUJIFILM") != std::string::npos;
  const int64_t pixels = int64_t(sizes.iwidth) * sizes.iheight;
  // The share of the brightest pixels allowed above white: of 10 million pixels, 1 percent lets
  // 100000 lie above it, and the smaller fraction half as many.
  const double level = RawWhiteLevel(histogram.data(), pixels, fuji ? 0.005 : 0.01);
  std::vector<double> table(65536);
  RawToneTable(level, options.gamma, options.brightness, table.data());

  if (!bitmap.Allocate(int(geometry.width), int(geometry.height), format)) return false;
  params.BitsPerSample = params.KeepNativeFormat ? 16 : 8;
  params.SamplesPerPixel = 3;
  WritePixels(scaled, sizes.iwidth, geometry, table.data(), params.KeepNativeFormat, bitmap);
  Report(progress, 90);
  // The turn replaces the bitmap, so the final size can differ from the geometry computed above.
  // It comes before the colour match, which then works on the upright picture.
  if (raw.imgdata.rawdata.ioparams.fuji_width != 0) {
    if (params.KeepNativeFormat)
      RawRotateFuji48(bitmap);
    else
      RawRotateFuji24(bitmap);
  }
  if (params.RawAutoAdjustColors && params.ExifThumbnail && !params.ExifThumbnail->IsEmpty())
    MatchHistogram(*params.ExifThumbnail, bitmap);
  Report(progress, 100);
  return true;
}

// Only one of the two sources is used. If the file is neither kind, the container reader returns
// false and the params stay as they were.
void ReadMetadata(TStream& stream, TIOParamsVals& params) {
  stream.SetPosition(0);
  const int64_t tiff = FindTiffHeader(stream);
  if (tiff >= 0) {
    stream.SetPosition(tiff);
    LoadExifFromTiff(stream, params);
  } else {
    stream.SetPosition(0);
    RawReadContainer(stream, params);
  }
}

bool HasThumbnail(const TIOParamsVals& params) { return params.ExifThumbnail && !params.ExifThumbnail->IsEmpty(); }

void ReadRaw(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly, bool streamed) {
  if (params.RawUseEmbeddedPreview) {
    // A preview left from an earlier read must not pass for this file's.
    params.GetExifThumbnail().FreeImage(true);
    // The nested call would otherwise take this branch again without end. The switch is set back
    // afterwards, and if no preview turned up the full read below takes over.
    params.RawUseEmbeddedPreview = false;
    ReadRaw(stream, bitmap, params, progress, true, streamed);
    params.RawUseEmbeddedPreview = true;
    if (HasThumbnail(params) && !progress.Aborted()) {
      bitmap.Assign(params.ExifThumbnail.get());
      return;
    }
    if (progress.Aborted()) return;
  }
  // Comes before the decoder because the thumbnail found here decides whether the decoder's
  // preview is needed. It also moves the stream, so both ways of opening start again from 0.
  ReadMetadata(stream, params);
  std::vector<uint8_t> data;
  std::unique_ptr<TRawStreamSource> source;
  // Declared after the data and the source, so it is destroyed before the memory or adapter it
  // reads from.
  auto raw = std::make_unique<LibRaw>(0);
  SetDecoderOptions(*raw, params);
  bool opened = false;
  if (streamed) {
    // The decoder keeps reading through the source until it is done: it
    // lives as long as the decoder.
    stream.SetPosition(0);
    source = std::make_unique<TRawStreamSource>(stream);
    opened = source->size() > 0 && source->size() <= RawMaxFileSize &&
             raw->open_datastream(source.get()) == LIBRAW_SUCCESS;
  } else {
    data = WholeStream(stream);
    opened = !data.empty() && raw->open_buffer(data.data(), data.size()) == LIBRAW_SUCCESS;
  }
  // A file that opens but names neither make nor model counts as unidentified.
  if (!opened || (raw->imgdata.idata.make[0] == 0 && raw->imgdata.idata.model[0] == 0)) {
    progress.SetAborted();
    return;
  }
  // The container walk found no preview: the decoder's own, which is what the
  // camera embedded.
  if (!HasThumbnail(params) && (previewOnly || params.RawAutoAdjustColors)) PreviewFromDecoder(*raw, params);
  StoreIdentity(*raw, params);
  // The bitmap is untouched here, and a missing preview does not set the abort byte.
  if (previewOnly) return;
  if (!Decode(*raw, bitmap, params, progress)) progress.SetAborted();
}

}  // namespace

// ---------------------------------------------------------------------------

void RawToneTable(double level, double gamma, double brightness, double* table) {
  // A white level is twice a luminance, so v x 2 / level is 1 at white. With level 1000 and
  // brightness 1, grey 500 gets the factor 0.442 and comes out as 221; brighter values run on
  // towards the clip at 255.
  const double factor = brightness * 442.0 / level;
  // Set apart because 0 raised to a negative power, as for gammas below 1, would be infinite.
  table[0] = 0;
  for (int v = 1; v < 65536; ++v) table[v] = std::pow(v * 2.0 / level, gamma - 1) * factor;
}

// With 1000 pixels and fraction 0.01 the limit is 10. If bin 8191 holds 6 and bin 8190 holds 5,
// the total passes it at 8190 and the level is 131040.
double RawWhiteLevel(const uint32_t* histogram, int64_t pixels, double fraction) {
  const double limit = double(pixels) * fraction;
  double total = 0;
  int bin = kHistogramBins - 1;
  for (; bin > 0; --bin) {
    total += histogram[bin];
    if (total > limit) break;
  }
  const double level = double(bin) * 16;
  // RawToneTable divides by the level, so an all-black picture must not give 0.
  return level == 0 ? 1 : level;
}

void RawRotateFuji24(TImgBitmap& bitmap) { RotateFuji<uint8_t>(bitmap, imgBGR24); }
void RawRotateFuji48(TImgBitmap& bitmap) { RotateFuji<uint16_t>(bitmap, imgRGB48); }

bool RawReadContainer(TStream& stream, TIOParamsVals& params) {
  const int64_t start = stream.Position();
  uint8_t header[14] = {};
  if (stream.Read(header, 14) != 14) return false;
  const bool little = header[0] == 'I' && header[1] == 'I';
  const bool big = header[0] == 'M' && header[1] == 'M';
  if ((!little && !big) || std::memcmp(header + 6, "HEAPCCDR", 8) != 0) return false;
  // The top byte is shifted as unsigned, so a value of 128 or more does not make the length
  // negative.
  const int64_t headerLength = little ? int64_t(header[2] | header[3] << 8 | header[4] << 16 | uint32_t(header[5]) << 24)
                                      : int64_t(header[5] | header[4] << 8 | header[3] << 16 | uint32_t(header[2]) << 24);
  const int64_t size = stream.Size() - start;
  // The length must cover the 14 bytes read and leave something for the heap, which runs to the
  // end of the stream. A header of 26 bytes in a file of 1000 leaves a heap of 974.
  if (headerLength < 14 || headerLength >= size) return false;
  THeapWalk walk(stream, params, little);
  walk.Walk(start + headerLength, size - headerLength, 0);
  walk.Finish();
  return true;
}

bool RawHeaderTest(TStream& stream) {
  const int64_t position = stream.Position();
  bool identified = false;
  try {
    // Tests from the start of the stream wherever the caller stood; the old position is put back
    // on success and failure alike.
    stream.SetPosition(0);
    TRawStreamSource source(stream);
    if (source.size() > 0) {
      // Lives in the inner block, so the decoder is gone before the source it reads from.
      auto raw = std::make_unique<LibRaw>(0);
      identified = raw->open_datastream(&source) == LIBRAW_SUCCESS &&
                   (raw->imgdata.idata.make[0] != 0 || raw->imgdata.idata.model[0] != 0);
    }
  } catch (...) {
    identified = false;
  }
  stream.SetPosition(position);
  return identified;
}

void RawRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly) {
  // Running out of memory becomes an abort; other exceptions pass on to the caller.
  // RawReadStreamed handles them the same way.
  try {
    ReadRaw(stream, bitmap, params, progress, previewOnly, false);
  } catch (const std::bad_alloc&) {
    progress.SetAborted();
  }
}

void RawReadStreamed(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                     bool previewOnly) {
  try {
    ReadRaw(stream, bitmap, params, progress, previewOnly, true);
  } catch (const std::bad_alloc&) {
    progress.SetAborted();
  }
}

// Camera raw is read only. Its content test runs last among the built-in
// tests: some raw formats are known by their size alone.
TFormatCodec RawCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    RawRead(stream, image, params, progress, args.PreviewOnly);
    // Reported as one image even when the read was aborted.
    args.ImageCount = 1;
  };
  procs.Test = RawHeaderTest;
  // Built from procs.Test, so the test has to be assigned first.
  procs.Count = OneImageWhen(procs.Test);
  return {ioRAW, procs};
}

}  // namespace img

/*
 * Reads the PNM forms P1 to P6, writes P4, P5 and P6, and reads and writes WBMP. A PNM read takes
 * all its characters through one TCharSource: header tokens first, then a raster reader chosen by
 * the digit of the magic, which fills a 1-bit or a 24-bit bitmap. Because that source reads ahead,
 * each way out of PnmRead calls Restore so that the stream ends where parsing ended. WBMP has a
 * small binary header and works on the stream directly. Missing data sets the abort byte, while a
 * stop asked for by ReportRow just ends the loop. The functions at the end bind the procedures to
 * their format ids.
 */
#include "imaging/codecs/pnm_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.h"
#include "imaging/codecs/codec_support.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/row_color.h"

namespace img {

namespace {

// Characters from the stream, read ahead in blocks (or one at a time, when
// the stream must end up right after the last character taken). Restore puts
// the stream at the first character not taken.
class TCharSource {
 public:
  // The start position is noted here and Restore counts from it, so nothing else may move the
  // stream while the source is in use. Without read-ahead the buffer holds one byte, so no more is
  // taken than was asked for.
  TCharSource(TStream& stream, bool readAhead)
      : stream_(stream), buffer_(readAhead ? 65536 : 1), start_(stream.Position()) {}

  // Returns 0..255, or -1 at the end of the data, which is why callers keep the result in an int.
  int Get() {
    if (position_ == length_ && !Fill()) return -1;
    return buffer_[size_t(position_++)];
  }
  // Up to `count` raw bytes; the number read.
  int64_t Read(uint8_t* destination, int64_t count) {
    // Buffered bytes go out first, so a raster that begins in the block holding the header is
    // joined up correctly with what follows in the stream.
    int64_t done = 0;
    while (done < count) {
      if (position_ == length_) {
        // Large blocks go straight from the stream.
        if (count - done >= int64_t(buffer_.size())) {
          const int64_t got = std::max<int64_t>(0, stream_.Read(destination + done, count - done));
          // The buffer is empty here, so raising consumed_ alone keeps Restore exact. The bytes
          // never pass through buffer_.
          consumed_ += got;
          done += got;
          break;
        }
        if (!Fill()) break;
      }
      const int64_t take = std::min(count - done, length_ - position_);
      std::memcpy(destination + done, buffer_.data() + position_, size_t(take));
      position_ += take;
      done += take;
    }
    return done;
  }
  // Gives back the character just taken.
  void Unget() {
    // Valid for one character directly after a successful Get, which leaves position_ at 1 or
    // more. After the end of the data Fill has set position_ to 0 and this does nothing.
    if (position_ > 0) --position_;
  }
  // Subtracts what was read ahead but not taken. With start 100, 500 bytes consumed and 480 of
  // them still in the buffer, the stream goes to 120.
  void Restore() { stream_.SetPosition(start_ + consumed_ - (length_ - position_)); }
  // The last token was ended by a '#', which was given back.
  bool endedOnHash = false;

 private:
  bool Fill() {
    // A negative result from Read counts as no data, so length_ never falls below zero and the
    // position arithmetic holds.
    length_ = std::max<int64_t>(0, stream_.Read(buffer_.data(), int64_t(buffer_.size())));
    position_ = 0;
    consumed_ += length_;
    return length_ > 0;
  }
  TStream& stream_;
  std::vector<uint8_t> buffer_;
  int64_t start_;
  int64_t position_ = 0;
  int64_t length_ = 0;
  int64_t consumed_ = 0;  // bytes taken from the stream
};

// Whatever is not a letter or digit separates tokens, signs included, so "-5" is read as "5".
bool IsTokenChar(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Takes the line end as well but does not return it. Of a CR LF pair only the CR is taken; the LF
// is then skipped as a separator by the next ReadToken.
std::string RestOfLine(TCharSource& in) {
  std::string line;
  int c;
  while ((c = in.Get()) >= 0 && c != '\n' && c != '\r') line += char(c);
  return line;
}

// A '#' that ends a token starts a comment, as anywhere else: it is given
// back for the next call.
std::string ReadToken(TCharSource& in) {
  // Reset on each call, so the flag describes the latest token only; PnmRead relies on that after
  // the header.
  in.endedOnHash = false;
  int c;
  // Skips separators up to the first token character. A '#' met on the way makes the whole comment
  // the result, with the '#' kept in front so that IsComment can tell it from a value.
  while ((c = in.Get()) >= 0 && !IsTokenChar(c))
    if (c == '#') return "#" + std::string(base::TrimSpaceAndControls(RestOfLine(in)));
  // An empty string means the end of the data; a token has at least one character.
  if (c < 0) return {};
  // The loop below also takes the one character that ends the token. A raw raster depends on this:
  // after "255\n" the next byte read is already the first sample.
  std::string token(1, char(c));
  while ((c = in.Get()) >= 0 && IsTokenChar(c)) token += char(c);
  if (c == '#') {
    in.Unget();
    in.endedOnHash = true;
  }
  return token;
}

bool IsComment(const std::string& token) { return !token.empty() && token[0] == '#'; }

// The next token that is not a comment; comments go to `comments` when given.
std::string ReadValueToken(TCharSource& in, std::vector<std::string>* comments) {
  // Ends at the first value or at the end of the data, since the empty token there is not a
  // comment.
  for (;;) {
    std::string token = ReadToken(in);
    if (!IsComment(token)) return token;
    if (comments) comments->push_back(token.substr(1));
  }
}

// A decimal token as a number; -1 when it is not one (or does not fit).
int64_t NumberOf(const std::string& token) {
  // Ten digits are at most 9999999999, which cannot overflow value; the final comparison then
  // rejects what exceeds INT32_MAX, such as 2147483648. Callers can therefore narrow a result to
  // int.
  if (token.empty() || token.size() > 10) return -1;
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= INT32_MAX ? value : -1;
}

// Sample value to 0..255: Trunc(v / maximum x 255), values above the maximum
// as the maximum.
std::vector<uint8_t> ScaleTable(int maximum) {
  // One entry for each value 0..maximum, so maximum must be at least 1; PnmRead checks this first.
  // With maximum 4, the value 1 gives 63.75 and is stored as 63, and 4 gives 255.
  std::vector<uint8_t> table(size_t(maximum) + 1);
  for (int v = 0; v <= maximum; ++v) table[size_t(v)] = uint8_t(std::trunc(double(v) / maximum * 255));
  return table;
}

uint8_t Scaled(const std::vector<uint8_t>& table, int64_t v) {
  // The last entry belongs to the maximum itself, so a sample above it becomes 255 instead of
  // indexing past the table.
  return table[size_t(std::clamp<int64_t>(v, 0, int64_t(table.size()) - 1))];
}

// A width, height or maximum of -1 stands for a missing or unreadable number. The maximum stays 1
// for P1 and P4, which have none in their header.
struct PnmHeader {
  std::string magic;
  int64_t width = -1;
  int64_t height = -1;
  int64_t maximum = 1;
};

bool IsBilevelForm(const std::string& magic) { return magic == "P1" || magic == "P4"; }
bool IsKnownMagic(const std::string& magic) {
  return magic.size() == 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6';
}

// The magic is two characters: netpbm reads the width right after it even
// without whitespace between them ("P48 2"). Returns the width's digits
// taken from the token, or nothing.
std::string SplitMagic(std::string& token) {
  // For "P48" the token is cut to "P4" and "8" is returned. When the rest is not a number the
  // token stays whole, and its length then makes IsKnownMagic refuse it.
  if (token.size() <= 2 || !IsKnownMagic(token.substr(0, 2))) return {};
  std::string rest = token.substr(2);
  if (NumberOf(rest) < 0) return {};
  token.resize(2);
  return rest;
}

PnmHeader ReadHeader(TCharSource& in, std::vector<std::string>* comments) {
  PnmHeader h;
  h.magic = ReadValueToken(in, comments);
  const std::string width = SplitMagic(h.magic);
  // If the magic already carried the width, no token may be read for it, or the height would be
  // taken as the width.
  h.width = NumberOf(!width.empty() ? width : ReadValueToken(in, comments));
  h.height = NumberOf(ReadValueToken(in, comments));
  // P1 and P4 must not read a third number: it would eat the beginning of their raster.
  if (IsKnownMagic(h.magic) && !IsBilevelForm(h.magic)) h.maximum = NumberOf(ReadValueToken(in, comments));
  return h;
}

void SetGrey(uint8_t* pixel, uint8_t value) { pixel[0] = pixel[1] = pixel[2] = value; }

// The rasters; each returns false when the data ended early.
bool ReadPlainBilevel(TCharSource& in, TImgBitmap& bitmap, int width, TCodecProgress& progress) {
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int x = 0; x < width;) {
      // Works on characters, not tokens, because the digits of a P1 raster may stand without space
      // between them: "0110" is four pixels.
      const int c = in.Get();
      if (c < 0) return false;
      if (c == '#') {
        int skip;
        while ((skip = in.Get()) >= 0 && skip != '\n' && skip != '\r') {}
        continue;
      }
      if (c != '0' && c != '1') continue;
      // x moves on only here, so separators and comments take up no pixel. A '0' is white in the
      // file and sets the bit.
      SetRowBit(row, x++, c == '0');
    }
    ++progress.RowCounter;
    // True although rows are missing: the stop was requested, the data did not run out, and
    // PnmRead must not set the abort byte for it.
    if (!progress.ReportRow()) return true;
  }
  return true;
}

bool ReadPlainSamples(TCharSource& in, TImgBitmap& bitmap, int width, int samples,
                      const std::vector<uint8_t>& scale, TCodecProgress& progress) {
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    for (int64_t x = 0; x < width; ++x) {
      uint8_t values[3];
      for (int s = 0; s < samples; ++s) {
        const std::string token = ReadValueToken(in, nullptr);
        if (token.empty()) return false;
        // A token that is not a number counts as 0, so one bad sample does not shift those after
        // it.
        values[s] = Scaled(scale, std::max<int64_t>(NumberOf(token), 0));
      }
      if (samples == 1) {
        SetGrey(row + 3 * x, values[0]);
      } else {
        // The file's order is red, green, blue; the bitmap's is blue, green, red.
        row[3 * x] = values[2];
        row[3 * x + 1] = values[1];
        row[3 * x + 2] = values[0];
      }
    }
    ++progress.RowCounter;
    if (!progress.ReportRow()) return true;
  }
  return true;
}

bool ReadRawBilevel(TCharSource& in, TImgBitmap& bitmap, int width, TCodecProgress& progress) {
  // Rows are padded to whole bytes: a width of 10 takes 2 bytes.
  const int64_t bytes = (int64_t(width) + 7) / 8;
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    const int64_t got = in.Read(row, bytes);
    // 1 is black in the file, white in the bitmap.
    for (int64_t i = 0; i < got; ++i) row[i] = uint8_t(~row[i]);
    // Checked after the inversion, so the part of a short row that did arrive has the right
    // colours.
    if (got < bytes) return false;
    ++progress.RowCounter;
    if (!progress.ReportRow()) return true;
  }
  return true;
}

bool ReadRawSamples(TCharSource& in, TImgBitmap& bitmap, int width, int samples, int64_t maximum,
                    const std::vector<uint8_t>& scale, TCodecProgress& progress) {
  // Above 255 a sample takes two bytes, high byte first: 01 02 is 258. A P6 row of 4 pixels then
  // has 4 x 3 x 2 = 24 bytes.
  const int sampleBytes = maximum > 255 ? 2 : 1;
  std::vector<uint8_t> line(size_t(int64_t(width) * samples * sampleBytes));
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.GetScanline(y);
    // Only noted here, since the row is still converted so that the pixels that arrived reach the
    // bitmap; the function returns false after that.
    const bool complete = in.Read(line.data(), int64_t(line.size())) == int64_t(line.size());
    auto sample = [&](int64_t i) {
      return sampleBytes == 1 ? int64_t(line[size_t(i)]) : int64_t(line[size_t(2 * i)]) << 8 | line[size_t(2 * i + 1)];
    };
    for (int64_t x = 0; x < width; ++x) {
      if (samples == 1) {
        SetGrey(row + 3 * x, Scaled(scale, sample(x)));
      } else {
        row[3 * x] = Scaled(scale, sample(3 * x + 2));
        row[3 * x + 1] = Scaled(scale, sample(3 * x + 1));
        row[3 * x + 2] = Scaled(scale, sample(3 * x));
      }
    }
    if (!complete) return false;
    ++progress.RowCounter;
    if (!progress.ReportRow()) return true;
  }
  return true;
}

}  // namespace

// --- PNM reading ---------------------------------------------------------------------

void PnmReadToken(TStream& stream, std::string& token) {
  // No read-ahead, so the stream ends right after the character that closed the token, or on the
  // '#' that did.
  TCharSource in(stream, false);
  token = ReadToken(in);
  in.Restore();
}

bool PnmHeaderTest(TStream& stream) {
  const int64_t start = stream.Position();
  TCharSource in(stream, true);
  std::string token;
  // Counts tokens over all calls of next, which bounds the work on data made of endless comment
  // lines.
  int read = 0;
  auto next = [&]() {
    do {
      token = ReadToken(in);
      ++read;
    } while (IsComment(token) && read < 501);
    return !IsComment(token);
  };
  bool found = false;
  std::string widthInMagic;
  // When the limit was hit, token still holds a comment; it begins with '#' and fails the magic
  // check below.
  if (next()) widthInMagic = SplitMagic(token);
  if (IsKnownMagic(token)) {
    const std::string magic = token;
    const int64_t width = !widthInMagic.empty() ? NumberOf(widthInMagic) : next() ? NumberOf(token) : -1;
    const int64_t height = next() ? NumberOf(token) : -1;
    found = width > 0 && height > 0;
    if (found && !IsBilevelForm(magic)) next();
  }
  // The test leaves the stream where it found it, whatever the outcome, so that other tests or the
  // reader can start from the same place.
  stream.SetPosition(start);
  return found;
}

void PnmRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
             TCodecProgress& progress) {
  params.PnmComments.clear();
  TCharSource in(stream, true);
  const PnmHeader h = ReadHeader(in, &params.PnmComments);
  // A comment right after the last header number ends the header with its line.
  if (in.endedOnHash) params.PnmComments.emplace_back(base::TrimSpaceAndControls(RestOfLine(in).substr(1)));
  // Nothing but the comments has been written to params up to here, so a refused header leaves the
  // other fields as they were.
  if (h.width <= 0 || h.height <= 0 || !IsKnownMagic(h.magic)) {
    in.Restore();
    progress.SetAborted();
    return;
  }
  params.FreePalette();
  params.ImageWidth = int32_t(h.width);
  params.ImageHeight = int32_t(h.height);
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  const char form = h.magic[1];
  const bool bilevel = IsBilevelForm(h.magic);
  const bool colour = form == '3' || form == '6';
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = colour ? 3 : 1;
  // A maximum of 0 would divide by zero; above 65535 there is no sample size.
  if (!bilevel && (h.maximum < 1 || h.maximum > 65535)) {
    in.Restore();
    progress.SetAborted();
    return;
  }
  if (previewOnly) {
    in.Restore();
    return;
  }
  // Grey forms also go into a 24-bit bitmap, with three equal bytes a pixel; SamplesPerPixel stays
  // 1 and is what marks them as grey.
  const TImgPixelFormat format = bilevel ? imgBW1 : imgBGR24;
  if (!bitmap.Allocate(int(h.width), int(h.height), format)) {
    in.Restore();
    progress.SetAborted();
    return;
  }
  progress.PerRowFactor = 100.0 / double(h.height);
  progress.RowCounter = 0;
  const int width = int(h.width);
  const std::vector<uint8_t> scale = bilevel ? std::vector<uint8_t>() : ScaleTable(int(h.maximum));
  bool complete = true;
  switch (form) {
    case '1': complete = ReadPlainBilevel(in, bitmap, width, progress); break;
    case '2': complete = ReadPlainSamples(in, bitmap, width, 1, scale, progress); break;
    case '3': complete = ReadPlainSamples(in, bitmap, width, 3, scale, progress); break;
    case '4': complete = ReadRawBilevel(in, bitmap, width, progress); break;
    case '5': complete = ReadRawSamples(in, bitmap, width, 1, h.maximum, scale, progress); break;
    default: complete = ReadRawSamples(in, bitmap, width, 3, h.maximum, scale, progress); break;
  }
  // Puts back the block read ahead, so the stream stands after the last raster byte taken and not
  // up to 65536 bytes further on.
  in.Restore();
  if (!complete) progress.SetAborted();
}

// --- PNM writing ------------------------------------------------------------------

namespace {

// The image itself when it has the format, else a converted copy in `owned`.
TImgBitmap* InFormat(TImgBitmap& image, TImgPixelFormat format, std::unique_ptr<TImgBitmap>& owned) {
  // The result points either to the caller's image or into `owned`, so `owned` must live as long
  // as the result is used. nullptr means the conversion did not give a usable bitmap.
  if (image.PixelFormat() == format) return &image;
  owned = CopyInFormat(image, format);
  return owned->PixelFormat() == format && !owned->IsEmpty() ? owned.get() : nullptr;
}

std::string CommentLine(const std::string& entry) {
  // A line break inside the entry would end the comment early, and the rest would be read as
  // header numbers.
  std::string text = entry;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return "\n# " + text + "\n";
}

}  // namespace

void PnmWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  const TImgPixelFormat source = bitmap.PixelFormat();
  char form = 0;
  // Order matters: a 1-bit source becomes P4 whatever the params say, while a 24-bit source with
  // params of 8 bits and 1 sample becomes P5. P6 is tried last, and its source test also takes
  // 24-bit images whose params fit no form.
  if ((params.BitsPerSample == 1 && params.SamplesPerPixel == 1) || source == imgBW1)
    form = '4';
  else if (params.BitsPerSample == 8 && params.SamplesPerPixel == 1)
    form = '5';
  else if ((params.BitsPerSample == 8 && params.SamplesPerPixel == 3) || source == imgBGR24)
    form = '6';
  std::unique_ptr<TImgBitmap> owned;
  TImgBitmap* work = nullptr;
  // P5 also works from a 24-bit bitmap; its rows are turned to grey one at a time while writing.
  if (form != 0 && !bitmap.IsEmpty()) work = InFormat(bitmap, form == '4' ? imgBW1 : imgBGR24, owned);
  if (work == nullptr) {
    // Nothing fits a PNM form: say so rather than leave an empty file.
    progress.SetAborted();
    return;
  }
  const int width = work->Width();
  const int height = work->Height();
  progress.PerRowFactor = 100.0 / height;
  progress.RowCounter = 0;
  std::string header = std::string("P") + form + " ";
  // Comments stand between the magic and the width, giving for example "P5 ", "# text" on its own
  // line, then "3 2 255". The header must end in exactly one line break, as the raster follows at
  // once.
  for (const std::string& entry : params.PnmComments) header += CommentLine(entry);
  header += std::to_string(width) + " " + std::to_string(height);
  if (form != '4') header += " 255";
  header += "\n";
  bool aborted = false;
  WriteOrAbort(stream, aborted, header.data(), int64_t(header.size()));

  // A width of 10 gives lines of 2 bytes for P4, 10 for P5 and 30 for P6.
  const int64_t lineBytes = form == '4' ? (int64_t(width) + 7) / 8 : form == '5' ? width : 3 * int64_t(width);
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes));
  for (int y = 0; y < height && !aborted; ++y) {
    const uint8_t* row = work->GetScanline(y);
    if (row == nullptr) break;
    if (form == '4') {
      // Back to the file's sense, where 1 is black; ReadRawBilevel does the same the other way.
      for (int64_t i = 0; i < lineBytes; ++i) line[size_t(i)] = uint8_t(~row[i]);
    } else if (form == '5') {
      ConvertRowColorSpace(row, rcsBGR, line.data(), rcsGray, width, &params);
    } else {
      for (int64_t x = 0; x < width; ++x) {
        line[size_t(3 * x)] = row[3 * x + 2];
        line[size_t(3 * x + 1)] = row[3 * x + 1];
        line[size_t(3 * x + 2)] = row[3 * x];
      }
    }
    WriteOrAbort(stream, aborted, line.data(), lineBytes);
    ++progress.RowCounter;
    if (!progress.ReportRow()) break;
  }
  if (aborted) progress.SetAborted();
}

// --- WBMP -----------------------------------------------------------------------

namespace {

// A WBMP multi-byte integer: 7 bits a byte, high bit set on all but the last.
bool ReadMultiByte(TStream& stream, int64_t& value) {
  value = 0;
  // Five groups are 35 bits, more than an int32 holds, hence the 64-bit value and the range check
  // at the last byte. The bytes 81 00 give 1 x 128 + 0 = 128. A fifth byte with its high bit still
  // set is refused.
  for (int i = 0; i < 5; ++i) {
    uint8_t byte = 0;
    if (stream.Read(&byte, 1) != 1) return false;
    value = value << 7 | (byte & 0x7F);
    if ((byte & 0x80) == 0) return value <= INT32_MAX;
  }
  return false;
}

void AppendMultiByte(std::vector<uint8_t>& out, uint32_t value) {
  // Groups come out lowest first and are written in reverse. 300 splits into 2C and 2 and is
  // stored as 82 2C. Five groups are enough for 32 bits, and the do loop gives 0 its one byte.
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = uint8_t(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 0) {
    --n;
    out.push_back(uint8_t(groups[n] | (n > 0 ? 0x80 : 0)));
  }
}

struct WbmpHeader {
  int64_t width = 0;
  int64_t height = 0;
};

bool ReadWbmpHeader(TStream& stream, WbmpHeader& h) {
  uint8_t fixed[2];
  // The && chain fixes the reading order: two zero bytes, the width, the height. It stops at the
  // first failure, so the stream position is then somewhere inside the header.
  return stream.Read(fixed, 2) == 2 && fixed[0] == 0 && fixed[1] == 0 && ReadMultiByte(stream, h.width) &&
         ReadMultiByte(stream, h.height);
}

}  // namespace

bool WbmpHeaderTest(TStream& stream) {
  const int64_t start = stream.Position();
  WbmpHeader h;
  bool found = ReadWbmpHeader(stream, h) && h.width > 0 && h.height > 0;
  // Two zero bytes are a weak sign, so the rows must also fit in what is left of the stream: 10 x
  // 4 pixels need 2 x 4 = 8 bytes. Both factors come from values up to INT32_MAX, so the 64-bit
  // product cannot overflow.
  if (found) found = stream.Size() - stream.Position() >= (h.width + 7) / 8 * h.height;
  stream.SetPosition(start);
  return found;
}

void WbmpRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
              TCodecProgress& progress) {
  WbmpHeader h;
  if (!ReadWbmpHeader(stream, h)) {
    progress.SetAborted();
    return;
  }
  params.BitsPerSample = 1;
  params.SamplesPerPixel = 1;
  params.ImageWidth = int32_t(h.width);
  params.ImageHeight = int32_t(h.height);
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  params.FreePalette();
  // A preview returns before the check for a zero size, so it reports such a size in params
  // without setting the abort byte.
  if (previewOnly) return;
  if (h.width == 0 || h.height == 0 || !bitmap.Allocate(int(h.width), int(h.height), imgBW1)) {
    progress.SetAborted();
    return;
  }
  const int64_t bytes = (h.width + 7) / 8;
  progress.PerRowFactor = 100.0 / double(h.height);
  for (int y = 0; y < int(h.height); ++y) {
    progress.RowCounter = y;
    if (!progress.ReportRow()) return;
    // Rows go straight into the bitmap without inversion, as 1 is white in both. A short read
    // keeps the rows before it.
    if (stream.Read(bitmap.GetScanline(y), bytes) != bytes) {
      progress.SetAborted();
      return;
    }
  }
}

void WbmpWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  (void)params;
  std::unique_ptr<TImgBitmap> owned;
  // An empty bitmap is caught before InFormat, which would hand back an empty 1-bit image
  // unchecked.
  TImgBitmap* work = bitmap.IsEmpty() ? nullptr : InFormat(bitmap, imgBW1, owned);
  if (work == nullptr) {
    progress.SetAborted();
    return;
  }
  const int height = work->Height();
  std::vector<uint8_t> header = {0, 0};
  AppendMultiByte(header, uint32_t(work->Width()));
  AppendMultiByte(header, uint32_t(height));
  bool aborted = false;
  WriteOrAbort(stream, aborted, header.data(), int64_t(header.size()));
  const int64_t bytes = (int64_t(work->Width()) + 7) / 8;
  progress.PerRowFactor = 100.0 / height;
  for (int y = 0; y < height && !aborted; ++y) {
    // Set before the report, so the count covers finished rows only; the PNM loops report after
    // each row instead.
    progress.RowCounter = y;
    if (!progress.ReportRow()) break;
    WriteOrAbort(stream, aborted, work->GetScanline(y), bytes);
  }
  if (aborted) progress.SetAborted();
}

// --- registry ------------------------------------------------------------------

TFormatCodec PnmCodec() {
  // One format id covers all six PNM forms: the reader goes by the magic, the writer by params and
  // pixel format.
  TFormatProcs pnm;
  pnm.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                TCodecReadArgs& args) {
    PnmRead(stream, image, params, args.PreviewOnly, progress);
    args.ImageCount = 1;
  };
  pnm.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 const TCodecWriteArgs&) { PnmWrite(stream, image, params, progress); };
  pnm.Test = PnmHeaderTest;
  // Count is built from Test, so Test has to be assigned first.
  pnm.Count = OneImageWhen(pnm.Test);
  return {ioPXM, pnm};
}

TFormatCodec WbmpCodec() {
  TFormatProcs wbmp;
  wbmp.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 TCodecReadArgs& args) {
    WbmpRead(stream, image, params, args.PreviewOnly, progress);
    args.ImageCount = 1;
  };
  wbmp.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  const TCodecWriteArgs&) { WbmpWrite(stream, image, params, progress); };
  wbmp.Test = WbmpHeaderTest;
  wbmp.Count = OneImageWhen(wbmp.Test);
  return {ioWBMP, wbmp};
}

}  // namespace img

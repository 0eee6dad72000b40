#include "imaging/codecs/pack_eps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/codecs/codec_support.h"
#include "imaging/codecs/tiff_reader.h"
#include "imaging/io/io_params.h"
#include "platform/os/paths.h"
#include "platform/os/process_io.h"

namespace img {

namespace {

bool HasBinaryHeader(const TPackBytes& file) {
  return file.Has(0, EpsBinaryHeaderSize) && file.Le32(0) == 0xC6D3D0C5u;
}

bool IsEpsfText(const TPackBytes& file) {
  if (!file.Matches(0, "%!PS-Adobe-")) return false;
  // "EPSF" on the first line.
  const int64_t limit = std::min<int64_t>(file.Size(), 256);
  for (int64_t i = 0; i + 4 <= limit; ++i) {
    const uint8_t c = file.Data()[i];
    if (c == '\r' || c == '\n') break;
    if (std::memcmp(file.Data() + i, "EPSF", 4) == 0) return true;
  }
  return false;
}

// The PostScript section: the binary header's, or the whole text file.
TPackBytes PostScriptOf(const TPackBytes& file) {
  if (!HasBinaryHeader(file)) return file;
  const int64_t offset = file.Le32(4), length = file.Le32(8);
  if (offset <= 0 || length <= 0 || !file.Has(offset, length)) PackFail("EPS PostScript section outside the file");
  return TPackBytes(file.At(offset, length), length);
}

// One line of the PostScript: [begin, end) without its line end, which may
// be LF, CR or CR LF.
struct TLine {
  size_t begin, end;
};

std::vector<TLine> LinesOf(const std::string& text) {
  std::vector<TLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t stop = text.find_first_of("\r\n", at);
    if (stop == std::string::npos) {
      lines.push_back({at, text.size()});
      break;
    }
    lines.push_back({at, stop});
    at = stop + (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

bool StartsWith(const std::string& text, const TLine& line, const char* key) {
  const size_t n = std::strlen(key);
  return line.end - line.begin >= n && text.compare(line.begin, n, key) == 0;
}

// The four numbers after `key` on the line; false for "(atend)", a
// missing number or a box of no area.
bool BoxOnLine(const std::string& text, const TLine& line, const char* key, TEpsBox& box) {
  if (!StartsWith(text, line, key)) return false;
  const size_t from = line.begin + std::strlen(key);
  const std::string rest = text.substr(from, line.end - from);
  double v[4];
  if (std::sscanf(rest.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  for (double value : v)
    if (!std::isfinite(value) || std::fabs(value) > 1e7) return false;
  if (!(v[2] > v[0]) || !(v[3] > v[1])) return false;
  box = {v[0], v[1], v[2], v[3]};
  return true;
}

constexpr const char* kBoxKey = "%%BoundingBox:";
constexpr const char* kHiResKey = "%%HiResBoundingBox:";

// The first usable box under `key` in the header comments (from the first
// line to %%EndComments or the first line that is no comment), else the
// last one in the rest of the file: where "(atend)" sends the reader (the
// trailer), and where some writers leave it. Embedded documents carry
// boxes of their own and are passed over.
bool FindBox(const std::string& text, const std::vector<TLine>& lines, const char* key, TEpsBox& box) {
  size_t body = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const TLine& line = lines[i];
    if (i > 0 && (line.end == line.begin || text[line.begin] != '%')) {
      body = i;
      break;
    }
    if (BoxOnLine(text, line, key, box)) return true;
    if (StartsWith(text, line, "%%EndComments")) {
      body = i + 1;
      break;
    }
  }
  bool found = false;
  int embedded = 0;
  for (size_t i = body; i < lines.size(); ++i) {
    const TLine& line = lines[i];
    if (StartsWith(text, line, "%%BeginDocument")) {
      ++embedded;
    } else if (StartsWith(text, line, "%%EndDocument")) {
      embedded = std::max(embedded - 1, 0);
    } else if (embedded == 0) {
      TEpsBox candidate;
      if (BoxOnLine(text, line, key, candidate)) {
        box = candidate;
        found = true;
      }
    }
  }
  return found;
}

// Shortest decimal text that reads back as the same value.
std::string Decimal(double value) {
  char number[64];
  const auto result = std::to_chars(number, number + sizeof number, value);
  return std::string(number, result.ptr);
}

// The PostScript Ghostscript is given: the box found put among the first
// header comments, where -dEPSCrop takes the first of each kind, so that it
// crops to the box we sized the picture by, whatever the file's own layout.
std::string WithBoxUpFront(const std::string& text, const std::vector<TLine>& lines, const TEpsBox& box) {
  const std::string numbers =
      Decimal(box.left) + " " + Decimal(box.bottom) + " " + Decimal(box.right) + " " + Decimal(box.top);
  // The integer box holds the exact one, as the conventions ask.
  const std::string whole = Decimal(std::floor(box.left)) + " " + Decimal(std::floor(box.bottom)) + " " +
                            Decimal(std::ceil(box.right)) + " " + Decimal(std::ceil(box.top));
  const std::string comments = std::string(kBoxKey) + " " + whole + "\n" + kHiResKey + " " + numbers + "\n";
  const size_t afterFirst = lines.size() > 1 ? lines[1].begin : text.size();
  std::string out = text.substr(0, afterFirst);
  if (lines.size() <= 1) out += "\n";
  out += comments;
  out.append(text, afterFirst, std::string::npos);
  return out;
}

}  // namespace

bool EpsBoundingBox(const TPackBytes& postScript, TEpsBox& box) {
  const std::string text(reinterpret_cast<const char*>(postScript.Data()), size_t(postScript.Size()));
  const std::vector<TLine> lines = LinesOf(text);
  // Ghostscript prefers the exact box to the integer one.
  return FindBox(text, lines, kHiResKey, box) || FindBox(text, lines, kBoxKey, box);
}

void EpsPictureSize(const TEpsBox& box, int64_t& width, int64_t& height) {
  // A fractional side rounds to the nearest pixel, a half upwards.
  width = int64_t(std::floor(box.right - box.left + 0.5));
  height = int64_t(std::floor(box.top - box.bottom + 0.5));
}

namespace {

// A private file holding `bytes`, removed when this ends.
class TPrivateFile {
 public:
  explicit TPrivateFile(const TPackBytes& bytes) {
    static std::atomic<unsigned> serial{0};
    std::random_device random;
    std::string folder = plat::TempFolder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      const std::string candidate = folder + "lumora-eps-" + std::to_string(random()) + "-" +
                                    std::to_string(serial++) + ".eps";
      // "x": made new or not at all, never a file (or link) already there.
      std::FILE* f = std::fopen(candidate.c_str(), "wbx");
      if (f == nullptr) continue;
      path_ = candidate;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::replace);
      const bool written = std::fwrite(bytes.Data(), 1, size_t(bytes.Size()), f) == size_t(bytes.Size());
      if (std::fclose(f) != 0 || !written) {
        Remove();
        PackFail("EPS not written for rendering");
      }
    }
    if (path_.empty()) PackFail("EPS not written for rendering");
  }
  ~TPrivateFile() { Remove(); }
  const std::string& Path() const { return path_; }

 private:
  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    path_.clear();
  }
  std::string path_;
};

// Skips blanks and comments of a PPM header.
int64_t SkipPpmBlanks(const std::string& ppm, int64_t at) {
  while (at < int64_t(ppm.size())) {
    if (ppm[size_t(at)] == '#') {
      while (at < int64_t(ppm.size()) && ppm[size_t(at)] != '\n') ++at;
    } else if (std::isspace(static_cast<unsigned char>(ppm[size_t(at)]))) {
      ++at;
    } else {
      break;
    }
  }
  return at;
}

bool PpmNumber(const std::string& ppm, int64_t& at, int64_t& value) {
  at = SkipPpmBlanks(ppm, at);
  value = 0;
  int digits = 0;
  while (at < int64_t(ppm.size()) && std::isdigit(static_cast<unsigned char>(ppm[size_t(at)])) && digits < 9) {
    value = value * 10 + (ppm[size_t(at++)] - '0');
    ++digits;
  }
  return digits > 0;
}

// Renders the PostScript through Ghostscript at 72 dots per inch, cropped
// to the bounding box: one pixel per point.
void RenderPostScript(const TPackBytes& file, TPackImage& image) {
  const TPackBytes ps = PostScriptOf(file);
  TEpsBox box;
  if (!EpsBoundingBox(ps, box)) PackFail("EPS without a bounding box");
  int64_t width = 0, height = 0;
  EpsPictureSize(box, width, height);
  if (width < 1 || height < 1) PackFail("EPS bounding box too small");
  if (!(width <= EpsMaxRenderSide && height <= EpsMaxRenderSide) || !ImageSizeAllowed(width, height, imgBGR24))
    PackFail("EPS bounding box too large");
  if (!(EpsRenderSeconds > 0)) PackFail("EPS rendering off");
  const std::string text(reinterpret_cast<const char*>(ps.Data()), size_t(ps.Size()));
  const std::string cropped = WithBoxUpFront(text, LinesOf(text), box);
  const TPrivateFile source(TPackBytes(reinterpret_cast<const uint8_t*>(cropped.data()), int64_t(cropped.size())));
  const std::vector<std::string> arguments = {
      "gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOINTERPOLATE", "-sDEVICE=ppmraw", "-r72",
      "-dEPSCrop", "-sOutputFile=-", "--", source.Path()};
  const size_t limit = size_t(width + 1) * size_t(height + 1) * 3 + 1024;
  const plat::ChildResult run = plat::RunChild(arguments, EpsRenderSeconds, limit);
  if (!run.started) PackFail("Ghostscript not found");
  if (run.timedOut) PackFail("EPS rendering ran out of time");
  if (run.exitCode != 0 || run.outputCut) PackFail("EPS not rendered");
  const std::string& ppm = run.output;
  int64_t at = 2, w = 0, h = 0, maximum = 0;
  if (ppm.compare(0, 2, "P6") != 0 || !PpmNumber(ppm, at, w) || !PpmNumber(ppm, at, h) ||
      !PpmNumber(ppm, at, maximum) || maximum != 255 || w < 1 || h < 1 || w > width + 1 || h > height + 1)
    PackFail("EPS rendering unreadable");
  ++at;  // the one blank after the maximum
  if (int64_t(ppm.size()) - at < w * h * 3) PackFail("EPS rendering cut short");
  PackAllocate(image, w, h, 8, 3);
  for (int64_t y = 0; y < h; ++y) {
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    const auto* source = reinterpret_cast<const uint8_t*>(ppm.data()) + at + y * w * 3;
    for (int64_t x = 0; x < w; ++x) PackPutRGB(row, x, source[3 * x], source[3 * x + 1], source[3 * x + 2]);
  }
}

}  // namespace

double EpsRenderSeconds = 20;

bool EpsHeaderTest(const TPackBytes& head) { return HasBinaryHeader(head) || IsEpsfText(head); }

void EpsReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  // Without a TIFF preview the PostScript itself is drawn.
  if (!HasBinaryHeader(file) || file.Le32(20) == 0 || file.Le32(24) == 0) {
    try {
      RenderPostScript(file, image);
    } catch (...) {
      progress.SetAborted();  // out of time, refused or unreadable
      throw;
    }
    return;
  }
  const int64_t tiffOffset = file.Le32(20);
  const int64_t tiffLength = file.Le32(24);
  TImgMemStream preview(file.At(tiffOffset, tiffLength), tiffLength);
  TImgBitmap decoded;
  TIOParamsVals params;
  uint8_t aborted = 0;
  TCodecProgress tiffProgress = progress;
  tiffProgress.Abort = &aborted;
  int32_t count = 0;
  TiffRead(decoded, preview, count, &params, tiffProgress, nullptr, TTiffReadOptions{});
  if (aborted != 0 || decoded.IsEmpty()) PackFail("TIFF preview unreadable");
  PackAllocate(image, decoded.Width(), decoded.Height(), params.BitsPerSample, params.SamplesPerPixel);
  if (decoded.PixelFormat() == imgBGR24) {
    image.Bitmap.AssignImage(decoded);
  } else {
    std::unique_ptr<TImgBitmap> rgb = CopyInFormat(decoded, imgBGR24);
    if (rgb->IsEmpty() || rgb->PixelFormat() != imgBGR24) PackFail("TIFF preview not convertible");
    image.Bitmap.AssignImage(*rgb);
  }
  if (image.Bitmap.PixelFormat() != imgBGR24 || image.Bitmap.Width() != image.Width)
    PackFail("TIFF preview not convertible");
}

}  // namespace img

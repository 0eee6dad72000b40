#include "imaging/codecs/pack_eps.h"

#include <algorithm>
#include <atomic>
#include <cctype>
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

// The "%%BoundingBox:" comment's four numbers (points); false when there is
// none with a positive area. "(atend)" defers to a later one.
bool BoundingBox(const TPackBytes& ps, double box[4]) {
  const std::string text(reinterpret_cast<const char*>(ps.Data()), size_t(ps.Size()));
  const std::string key = "%%BoundingBox:";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + key.size())) {
    if (at != 0 && text[at - 1] != '\n' && text[at - 1] != '\r') continue;
    const std::string line = text.substr(at + key.size(), text.find_first_of("\r\n", at) - at - key.size());
    double v[4];
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) != 4) continue;
    if (!(v[2] > v[0]) || !(v[3] > v[1])) continue;
    std::copy(v, v + 4, box);
    return true;
  }
  return false;
}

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
  double box[4];
  if (!BoundingBox(ps, box)) PackFail("EPS without a bounding box");
  const double width = std::ceil(box[2] - box[0]), height = std::ceil(box[3] - box[1]);
  if (!(width <= EpsMaxRenderSide && height <= EpsMaxRenderSide) ||
      !ImageSizeAllowed(int64_t(width), int64_t(height), imgBGR24))
    PackFail("EPS bounding box too large");
  if (!(EpsRenderSeconds > 0)) PackFail("EPS rendering off");
  const TPrivateFile source(ps);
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
      !PpmNumber(ppm, at, maximum) || maximum != 255 || w < 1 || h < 1 || w > int64_t(width) + 1 ||
      h > int64_t(height) + 1)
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

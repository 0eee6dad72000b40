#include "imaging/codecs/pack_photocd.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace img {

namespace {

// The uncompressed resolutions, largest first: sector offset and size.
struct PcdLevel {
  int64_t offset;
  int64_t width;
  int64_t height;
};
constexpr PcdLevel kLevels[] = {{0x30000, 768, 512}, {0xB800, 384, 256}, {0x2000, 192, 128}};
constexpr int64_t kOrientationOffset = 0xE02;

uint8_t Clamp(double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); }

// PhotoYCC to RGB: luma and the two chroma values around their offsets.
void YccToRgb(int luma, int c1, int c2, uint8_t* rgb) {
  const double y = 1.3584 * luma;
  const double chroma1 = 2.2179 * (c1 - 156);
  const double chroma2 = 1.8215 * (c2 - 137);
  rgb[0] = Clamp(y + chroma2);
  rgb[1] = Clamp(y - 0.194 * chroma1 - 0.509 * chroma2);
  rgb[2] = Clamp(y + chroma1);
}

}  // namespace

bool PcdHeaderTest(const TPackBytes& head) { return head.Matches(PcdSignatureOffset, "PCD_IPI"); }

void PcdReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  if (!PcdHeaderTest(file)) PackFail("not a Photo-CD image pack");
  const PcdLevel* level = nullptr;
  for (const PcdLevel& candidate : kLevels) {
    if (file.Has(candidate.offset, candidate.width * candidate.height * 3 / 2)) {
      level = &candidate;
      break;
    }
  }
  if (level == nullptr) PackFail("no image in the pack");
  const int rotation = file.Has(kOrientationOffset, 1) ? file.U8(kOrientationOffset) & 3 : 0;
  const int64_t w = level->width;
  const int64_t h = level->height;
  // Decoded in the stored orientation, turned afterwards.
  std::vector<uint8_t> rgb(static_cast<size_t>(w * h * 3));
  const uint8_t* data = file.At(level->offset, w * h * 3 / 2);
  for (int64_t pair = 0; pair < h / 2; ++pair) {
    PackRowProgress(progress, pair * 2, h);
    // Two luma rows, then the two chroma rows shared by both.
    const uint8_t* luma = data + pair * w * 3;
    const uint8_t* c1 = luma + 2 * w;
    const uint8_t* c2 = c1 + w / 2;
    for (int64_t dy = 0; dy < 2; ++dy)
      for (int64_t x = 0; x < w; ++x)
        YccToRgb(luma[dy * w + x], c1[x / 2], c2[x / 2], &rgb[size_t(((pair * 2 + dy) * w + x) * 3)]);
  }
  const bool turned = rotation == 1 || rotation == 3;
  const int64_t outW = turned ? h : w;
  const int64_t outH = turned ? w : h;
  PackAllocate(image, outW, outH, 8, 3);
  for (int64_t y = 0; y < outH; ++y) {
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    for (int64_t x = 0; x < outW; ++x) {
      // The stored pixel that lands at (x, y): 1 turns a quarter counter-clockwise.
      int64_t sx = x, sy = y;
      if (rotation == 1) { sx = w - 1 - y; sy = x; }
      if (rotation == 2) { sx = w - 1 - x; sy = h - 1 - y; }
      if (rotation == 3) { sx = y; sy = h - 1 - x; }
      const uint8_t* p = &rgb[size_t((sy * w + sx) * 3)];
      PackPutRGB(row, x, p[0], p[1], p[2]);
    }
  }
}

}  // namespace img

/*
 * Decodes uncompressed 8-bit palette pictures into 24-bit rows; the probe and the decoder share
 * one header check, so they accept the same headers.
 */
#include "imaging/codecs/pack_autodesk.h"

namespace img {

namespace {

constexpr int kPaletteBytes = 768;

bool HeaderFits(const TPackBytes& file) {
  // The length check comes first because the fixed offsets below lie inside those 32 bytes;
  // whether palette and pixels are present is left to the decoder, as the probe sees just the
  // head.
  if (!file.Has(0, AutodeskHeaderSize) || file.Le16(0) != AutodeskMagic) return false;
  const int64_t width = file.Le16(2);
  const int64_t height = file.Le16(4);
  const int depth = file.U8(10);
  const int compression = file.U8(11);
  return width > 0 && height > 0 && depth == 8 && compression == 0;
}

}  // namespace

bool AutodeskHeaderTest(const TPackBytes& head) { return HeaderFits(head); }

void AutodeskReadImage(const TPackBytes& file, TPackImage& image, TCodecProgress& progress) {
  if (!HeaderFits(file)) PackFail("not an Autodesk image");
  const int64_t width = file.Le16(2);
  const int64_t height = file.Le16(4);
  const uint8_t* vga = file.At(AutodeskHeaderSize, kPaletteBytes);
  TRGB palette[256];
  for (int i = 0; i < 256; ++i) {
    // 6-bit values; anything above 63 is out of the VGA range and saturates.
    auto scale = [](uint8_t v) { return uint8_t(v >= 63 ? 255 : v * 255 / 63); };
    // For example, a stored 32 becomes 32 * 255 / 63 = 129.
    palette[i] = TRGB{scale(vga[3 * i + 2]), scale(vga[3 * i + 1]), scale(vga[3 * i])};
  }
  // Two 16-bit sides can multiply to 4,294,836,225, hence the 64-bit operands.
  const uint8_t* pixels = file.At(AutodeskHeaderSize + kPaletteBytes, width * height);
  PackAllocate(image, width, height, 8, 1);
  for (int64_t y = 0; y < height; ++y) {
    PackRowProgress(progress, y, height);
    uint8_t* row = image.Bitmap.GetScanline(int(y));
    for (int64_t x = 0; x < width; ++x) {
      const TRGB& c = palette[pixels[y * width + x]];
      PackPutRGB(row, x, c.r, c.g, c.b);
    }
  }
}

}  // namespace img

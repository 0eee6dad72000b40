// TImgQuantizer: builds a palette of at most n colours for one image and maps
// that image's colours to palette indices.
//
// Contract:
// - The palette is written by the constructor. All n entries are written:
//   entries beyond the colours found (exact list, boxes made) are black, so a
//   caller that stores the whole palette never stores stale memory.
// - Choice of method, by the image:
//   * an imgBGR24 image that is not grey with at most n distinct colours:
//     those colours, in order of first appearance, reproduced exactly;
//   * an imgBGR24 image that is not grey with more: the self-organising
//     network when n >= 128, the box quantizer on a 32x32x32 histogram below;
//   * an imgPal8 image that is not grey: the image's own palette;
//   * anything else (grey images, grey palettes included, other formats): a
//     grey ramp, the palette that agrees with the grey index rule
//     (index = Trunc(red * n / 256)), so the index of a grey level always
//     names an entry of that level (exactly so for n = 256).
// - RGBToIndex gives the raw index: -1 for a colour missing from the exact
//   list, the palette length (256) for a colour missing from an imgPal8
//   palette. MapToIndex always gives an index in 0..n-1 (the nearest palette
//   entry when the raw index is out of range); every writer uses MapToIndex.
// - The image is borrowed and must outlive the quantizer; it is read only in
//   the constructor. Mapping keeps a small cache, so one quantizer is used by
//   one thread at a time. The arithmetic is bit-exact (integer network, doubles
//   with round-half-even in the box quantizer), so palettes are reproducible.
// - Counts are 64-bit: no pixel count or image dimension wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

class TImgQuantizer {
 public:
  enum TMethod : int32_t { qmNone = -1, qmNetwork = 0, qmBoxes = 1 };

  // palette: at least n entries (blue, green, red), may be nullptr when the
  // caller only wants indices. quality -1 chooses the network's sample factor
  // from the image size.
  TImgQuantizer(TImgBitmap& image, TRGB* palette, int n, int quality = -1);
  ~TImgQuantizer();
  TImgQuantizer(const TImgQuantizer&) = delete;
  TImgQuantizer& operator=(const TImgQuantizer&) = delete;

  // Whether the image counted as grey when the quantizer was made.
  bool Grayscale() const { return gray_; }
  TMethod Method() const { return method_; }
  // Entries of the palette that carry colours found in the image.
  int ColorCount() const { return colorCount_; }
  int Colors() const { return n_; }
  int SampleFactor() const { return sampleFactor_; }
  bool HasExactColors() const { return exactColors_.has_value(); }

  int RGBToIndex(uint8_t red, uint8_t green, uint8_t blue) const;
  int RGBToIndex(const TRGB& colour) const { return RGBToIndex(colour.r, colour.g, colour.b); }
  // RGBToIndex made safe: an index into the palette in every case (0 when
  // the palette is empty).
  int MapToIndex(const TRGB& colour) const;

  // Palette as written by the constructor (n entries).
  const std::vector<TRGB>& PaletteEntries() const { return palette_; }

  // Sample factor of the network for a quality (-1 automatic) and a pixel
  // count, limited to 1..30.
  static int NetworkSampleFactor(int quality, int64_t pixels);

  struct TNetwork;
  struct TBoxQuantizer;

 private:
  struct TExactColors {
    std::vector<TRGB> colours;
    std::unordered_map<uint32_t, int32_t> index;
  };

  bool CollectExactColors();
  void BuildGrayRamp();
  void CopyImagePalette();
  void PublishPalette(TRGB* palette) const;

  TMethod method_ = qmNone;
  std::unique_ptr<TNetwork> network_;
  std::unique_ptr<TBoxQuantizer> boxes_;
  bool gray_ = false;
  std::optional<TExactColors> exactColors_;
  int n_ = 0;
  TImgBitmap* image_ = nullptr;
  TImgPixelFormat format_ = imgNone;
  std::vector<TRGB> imagePalette_;  // copy of an imgPal8 image's palette
  std::vector<TRGB> palette_;
  // Colours already searched in the network, direct-mapped (0 = empty slot):
  // mapping an image asks for the same colours again and again.
  mutable std::vector<uint64_t> searchCache_;
  int colorCount_ = 0;
  int sampleFactor_ = 0;
};

}  // namespace img

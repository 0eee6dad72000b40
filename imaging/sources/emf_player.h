// The EMF player behind TImgMetafile, and the canvas both metafile kinds are
// drawn onto.
//
// Contract and invariants:
// - TMetafileCanvas holds width x height blue, green, red pixels, top row
//   first, with a clip rectangle inside the canvas and an optional clip
//   region. Every write goes through the clip rectangle and the region, so
//   nothing is written outside the pixels or the region. A work budget counts
//   pixel and edge steps; once spent, drawing stops (the picture stays as far
//   as it got) instead of running on without end on a hostile file.
// - ReadEmfHeader trusts nothing: the header record, its size, the
//   signature and the byte count are checked against the data.
// - PlayEmf walks the records from the header on. A record whose size is
//   below 8, not a multiple of 4 or beyond the data ends the walk; a record
//   whose counts or offsets do not fit inside it is skipped. Object indexes
//   are checked against the header's handle count.
// - Text is drawn with FreeType from the DejaVu faces of the system's font
//   folder (chosen by the logical font's name, family, weight and slant);
//   string lengths, advance arrays and region rectangle counts are checked
//   against their record, glyph sizes are capped, and each glyph's pixels
//   are taken from the work budget. Without the fonts only the text's
//   background is painted.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

class TMetafileCanvas {
 public:
  TMetafileCanvas(int width, int height, TRGB fill);

  int Width() const { return width_; }
  int Height() const { return height_; }
  uint8_t* Row(int y) { return pixels_.data() + size_t(y) * size_t(width_) * 3; }
  const uint8_t* Row(int y) const { return pixels_.data() + size_t(y) * size_t(width_) * 3; }

  struct TClip {
    int x0, y0, x1, y1;  // x0 <= x < x1, y0 <= y < y1
  };
  TClip Clip() const { return clip_; }
  void SetClip(TClip clip);  // cut to the canvas
  // No clip at all: the whole canvas, no region.
  void ResetClip() {
    clip_ = {0, 0, width_, height_};
    region_.reset();
  }
  // A clip region beside the clip rectangle: one byte a pixel, non-zero
  // inside. Drawing is kept to pixels inside both; nullptr is no region (a
  // mask of the wrong size is taken as none).
  using TRegionMask = std::shared_ptr<const std::vector<uint8_t>>;
  const TRegionMask& Region() const { return region_; }
  void SetRegion(TRegionMask region);
  // Whether a pixel is inside the clip rectangle and the region.
  bool Inside(int x, int y) const;
  // Whether a pixel of the canvas is inside the region (always without one);
  // writers check it beside the clip rectangle.
  bool InRegion(int x, int y) const {
    return !region_ || (*region_)[size_t(y) * size_t(width_) + size_t(x)] != 0;
  }

  // Takes `units` of work; false (and nothing more is drawn) once spent.
  bool Spend(int64_t units);
  bool Exhausted() const { return budget_ <= 0; }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;
  TClip clip_;
  TRegionMask region_;
  int64_t budget_;
};

struct TEmfHeaderInfo {
  int32_t boundsLeft = 0, boundsTop = 0, boundsRight = 0, boundsBottom = 0;  // device pixels
  int32_t frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;      // 0.01 mm
  int32_t deviceCx = 0, deviceCy = 0;            // reference device, pixels
  int32_t millimetersCx = 0, millimetersCy = 0;  // reference device, mm
  uint32_t bytes = 0;    // whole file, as the header says (cut to the data)
  uint32_t records = 0;
  uint16_t handles = 0;
};

// False when the data does not begin with an EMF header record.
bool ReadEmfHeader(std::span<const uint8_t> data, TEmfHeaderInfo& header);

// The picture frame in reference-device pixels, as doubles.
struct TFrameRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};
TFrameRect EmfFrameInDevicePixels(const TEmfHeaderInfo& header);

// Natural size: the frame at the reference device's resolution.
void EmfNaturalSize(const TEmfHeaderInfo& header, int& width, int& height);

// Whether a DIB's pixels can be in `pixelBytes` bytes: `info` is the
// BITMAPINFO (header, masks, colour table). Checked before decoding so that a
// header claiming a huge image over a few bytes is never allocated.
// Compressed (run-length) rows are allowed only when `allowRunLength`, up to
// 256 pixels per data byte.
bool DibDataFits(std::span<const uint8_t> info, int64_t pixelBytes, bool allowRunLength);

// Plays the records into the canvas, the frame filling it. False when the
// records could not be walked at all.
bool PlayEmf(std::span<const uint8_t> data, const TEmfHeaderInfo& header, TMetafileCanvas& canvas);

// The folder the text faces are taken from (DejaVu's TrueType files). A view
// of a constant, so that starting a program that links the player costs no
// allocation.
extern std::string_view EmfFontFolder;

}  // namespace img

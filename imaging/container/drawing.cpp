/*
 * Draws in two stages, planning first and moving pixels after. DrawScaled sets the source's access
 * and catches failures; DrawChecked refuses unusable bitmaps, has MakePlan clip the rectangles and
 * build the position maps, and picks the alpha channel. CopySpans then moves whole runs for a
 * plain 1:1 BGR24 source, and DrawRows does the rest pixel by pixel. Both take their row numbers
 * from the plan unchecked, so MakePlan must have returned true first.
 */
#include "imaging/container/drawing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/container/numeric.h"

namespace img {

namespace {

// An alpha of 255 does not quite reach a brighter source: from 0 towards 255 it gives (255 * 255)
// >> 8 = 254. A channel marked Full is left out by DrawChecked, so its pixels are copied exactly.
uint8_t Blend(uint8_t destination, uint8_t source, int alpha) {
  const int d = destination;
  return uint8_t(d + ((alpha * (int(source) - d)) >> 8));
}

// The clipped rectangles and position maps of one call.
struct TDrawPlan {
  int dx, dy, dw, dh, sx, sy, sw, sh;
  // Source pixels per destination pixel times DrawFixedOne: 50 source columns over 100 destination
  // columns give 8192.
  int64_t horizontalFixed = 0, verticalFixed = 0;
  std::vector<int> columns;  // source column of destination column dx + i
  std::vector<int> rows;     // source row of destination row dy + j
};

// Shortens a destination run that starts before 0 or runs past `limit`,
// moving and cutting the source run by the same distance at the ratio.
void ClipRun(int64_t& d, int64_t& dSize, int64_t& s, int64_t& sSize, double ratio, int64_t limit) {
  if (d < 0) {
    // The ratio is source per destination. With d = -10, dSize = 100, s = 0, sSize = 50 and ratio
    // 0.5, moved is 5 and the runs become 0, 90 and 5, 45. A run wholly before 0 ends with dSize
    // at or below 0, which MakePlan refuses.
    const int64_t moved = TruncTowardZero((long double)(double(-d) * ratio));
    dSize += d;
    s += moved;
    sSize -= moved;
    d = 0;
  }
  if (d + dSize > limit) {
    const int64_t excess = d + dSize - limit;
    dSize -= excess;
    sSize -= TruncTowardZero((long double)(double(excess) * ratio));
  }
}

bool MakePlan(int destW, int destH, int srcW, int srcH, int64_t dx, int64_t dy, int64_t dw,
              int64_t dh, int64_t sx, int64_t sy, int64_t sw, int64_t sh, TDrawPlan& plan) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
  if (dx >= destW || dy >= destH) return false;
  // Taken from the rectangles as asked, before clipping, so a picture cut at an edge keeps its
  // scale. The size test above keeps the divisors from being zero.
  const double vertical = double(sh) / double(dh);
  const double horizontal = double(sw) / double(dw);
  ClipRun(dy, dh, sy, sh, vertical, destH);
  ClipRun(dx, dw, sx, sw, horizontal, destW);
  dx = std::clamp<int64_t>(dx, 0, destW - 1);
  dy = std::clamp<int64_t>(dy, 0, destH - 1);
  // A source origin outside the image moves to the nearest edge and the destination does not shift
  // with it: sx = -5 draws from column 0.
  sx = std::clamp<int64_t>(sx, 0, srcW - 1);
  sy = std::clamp<int64_t>(sy, 0, srcH - 1);
  dw = std::clamp<int64_t>(dw, 0, destW);
  dh = std::clamp<int64_t>(dh, 0, destH);
  sw = std::clamp<int64_t>(sw, 0, srcW);
  sh = std::clamp<int64_t>(sh, 0, srcH);
  if (dw == 0 || dh == 0 || sw == 0 || sh == 0) return false;
  plan.dx = int(dx);
  plan.dy = int(dy);
  plan.dw = int(std::min<int64_t>(dw, destW - dx));
  plan.dh = int(std::min<int64_t>(dh, destH - dy));
  plan.sx = int(sx);
  plan.sy = int(sy);
  plan.sw = int(sw);
  plan.sh = int(sh);
  plan.horizontalFixed = TruncTowardZero((long double)(horizontal * DrawFixedOne));
  plan.verticalFixed = TruncTowardZero((long double)(vertical * DrawFixedOne));
  // Maps stay inside the source even where clamping shortened its rectangle.
  plan.columns.resize(size_t(plan.dw));
  // With a step of 8192, i = 0, 1, 2, 3 read columns sx, sx, sx + 1, sx + 1. The product is 64-bit
  // because at 1:1 it leaves the int range from i = 131072 on.
  for (int i = 0; i < plan.dw; ++i)
    plan.columns[size_t(i)] =
        int(std::clamp<int64_t>(sx + ((int64_t(i) * plan.horizontalFixed) >> 14), 0, srcW - 1));
  plan.rows.resize(size_t(plan.dh));
  for (int j = 0; j < plan.dh; ++j)
    plan.rows[size_t(j)] =
        int(std::clamp<int64_t>(sy + ((int64_t(j) * plan.verticalFixed) >> 14), 0, srcH - 1));
  return true;
}

// Copies whole spans of an unscaled imgBGR24 source without alpha.
void CopySpans(TImgBitmap& source, TImgBitmap& destination, const TDrawPlan& plan) {
  // The run is copied from plan.sx without the column map, so it has to be cut at the source's
  // right edge: a source 10 wide with sx = 5 gives 5 columns even when the plan has 8.
  const int columns = std::min(plan.dw, source.Width() - plan.sx);
  if (columns <= 0) return;
  std::vector<uint8_t> span(size_t(columns) * 3);
  for (int j = 0; j < plan.dh; ++j) {
    const uint8_t* from = source.GetScanline(plan.rows[size_t(j)]);
    if (!from) continue;
    std::memcpy(span.data(), from + int64_t(plan.sx) * 3, span.size());
    if (uint8_t* to = destination.GetScanline(plan.dy + j))
      std::memcpy(to + int64_t(plan.dx) * 3, span.data(), span.size());
  }
}

void DrawRows(TImgBitmap& source, TImgBitmap* alpha, TImgBitmap& destination,
              const TDrawPlan& plan) {
  const TImgPixelFormat format = source.PixelFormat();
  const TRGB* palette = source.Palette();
  std::vector<uint8_t> sourceRow(size_t(source.RowLength()));
  std::vector<uint8_t> alphaRow;
  if (alpha) alphaRow.resize(size_t(alpha->RowLength()));
  // No mapped row is -1, so the first row is always fetched. When enlarging, neighbouring
  // destination rows share a source row, which is then fetched once.
  int loadedRow = -1;
  for (int j = 0; j < plan.dh; ++j) {
    const int sy = plan.rows[size_t(j)];
    if (sy != loadedRow) {
      const uint8_t* from = source.GetScanline(sy);
      if (!from) continue;
      std::memcpy(sourceRow.data(), from, sourceRow.size());
      if (alpha) {
        const uint8_t* a = alpha->GetScanline(sy);
        if (!a) continue;
        std::memcpy(alphaRow.data(), a, alphaRow.size());
      }
      // Set only after both copies succeeded, so a row whose alpha could not be had does not count
      // as loaded.
      loadedRow = sy;
    }
    uint8_t* to = destination.GetScanline(plan.dy + j);
    if (!to) continue;
    uint8_t* out = to + int64_t(plan.dx) * 3;
    for (int i = 0; i < plan.dw; ++i, out += 3) {
      const int sx = plan.columns[size_t(i)];
      const TRGB c = RowPixelRGB(format, sourceRow.data(), palette, sx);
      if (alpha) {
        const int t = alphaRow[size_t(sx)];
        out[0] = Blend(out[0], c.b, t);
        out[1] = Blend(out[1], c.g, t);
        out[2] = Blend(out[2], c.r, t);
      } else {
        out[0] = c.b;
        out[1] = c.g;
        out[2] = c.r;
      }
    }
  }
}

void DrawChecked(TImgBitmap& source, TImgBitmap& destination, int dx, int dy, int dw, int dh,
                 int sx, int sy, int sw, int sh, bool useAlpha) {
  if (source.IsEmpty() || destination.IsEmpty()) return;
  if (destination.PixelFormat() != imgBGR24) return;
  if (BitsOfPixelFormat(source.PixelFormat()) == 0) return;
  TDrawPlan plan;
  if (!MakePlan(destination.Width(), destination.Height(), source.Width(), source.Height(), dx, dy,
                dw, dh, sx, sy, sw, sh, plan))
    return;
  TImgBitmap* alpha = nullptr;
  // DrawRows reads alpha at the source's own sx and sy, one byte per pixel, so only an 8-bit
  // channel of the same size fits. Otherwise the source is drawn opaque.
  if (useAlpha && source.HasAlphaChannel()) {
    TImgBitmap* channel = source.GetAlphaChannel();
    if (channel && !channel->Full() && channel->PixelFormat() == imgGray8 &&
        channel->Width() == source.Width() && channel->Height() == source.Height())
      alpha = channel;
  }
  // The truncated steps are compared, not the sizes: 20001 source columns over 20000 also give
  // 16384. The map is then sx + i as well, so a span copy reads the same columns.
  const bool unscaled = plan.horizontalFixed == DrawFixedOne && plan.verticalFixed == DrawFixedOne;
  if (unscaled && !alpha && source.PixelFormat() == imgBGR24) {
    CopySpans(source, destination, plan);
    return;
  }
  DrawRows(source, alpha, destination, plan);
}

}  // namespace

void DrawScaled(TImgBitmap& source, TImgBitmap& destination, int dx, int dy, int dw, int dh,
                int sx, int sy, int sw, int sh, bool useAlpha) {
  // Declared outside the try block, so it also outlives the catch and ends only when the function
  // returns.
  TAccessScope readOnly(source, imgRead);
  try {
    if (&source == &destination) {
      // Drawing a bitmap onto itself reads from a copy, so no row is read
      // after it was drawn over.
      TImgBitmap copy;
      copy.Assign(&source);
      DrawChecked(copy, destination, dx, dy, dw, dh, sx, sy, sw, sh, useAlpha);
    } else {
      DrawChecked(source, destination, dx, dy, dw, dh, sx, sy, sw, sh, useAlpha);
    }
  } catch (...) {
    // A failure while drawing leaves the destination partly drawn; the
    // caller's picture is still usable, so nothing is passed on.
  }
}

}  // namespace img

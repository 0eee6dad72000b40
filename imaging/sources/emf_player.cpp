/*
 * Draws an enhanced metafile in software onto a 24-bit BGR canvas. ReadEmfHeader must succeed
 * first, since its result sizes the picture (EmfNaturalSize) and tells PlayEmf how to map device
 * pixels to the canvas. PlayEmf then walks the records in file order, and each one either changes
 * the drawing state, stores an object for a later select, or draws. Points go from logical units
 * through the world transform and window/viewport mapping to device pixels, then through the
 * header's frame to canvas pixels. Shapes, lines, images and text respect the clip kept in the
 * canvas and draw on its shared work budget, which ends playback when used up.
 */
#include "imaging/sources/emf_player.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BITMAP_H
#include FT_OUTLINE_H

#include <map>
#include <string>

#include "base/byte_order.h"
#include "base/text.h"
#include "imaging/container/dib.h"
#include "imaging/sources/emf_records.h"

namespace img {

using namespace emf;

// FaceFor joins this directly with a file name, so the value must end in a slash. It is a view, so
// the characters it points to must stay alive for as long as metafiles are played.
std::string_view EmfFontFolder = "/usr/share/fonts/truetype/dejavu/";

// ---------------------------------------------------------------------------
// Canvas

TMetafileCanvas::TMetafileCanvas(int width, int height, TRGB fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  // Three bytes a pixel in blue, green, red order with no padding between rows. The factors are
  // widened to size_t first, so the product is not computed in int. A negative size has become 0
  // above and gives an empty buffer.
  pixels_.resize(size_t(width_) * size_t(height_) * 3);
  for (size_t i = 0; i < pixels_.size(); i += 3) {
    pixels_[i] = fill.b;
    pixels_[i + 1] = fill.g;
    pixels_[i + 2] = fill.r;
  }
  clip_ = {0, 0, width_, height_};
  // Enough for every pixel to be painted many times over, but bounded.
  budget_ = int64_t(width_) * height_ * 16 + (int64_t(1) << 27);
}

// Each right or bottom edge is clamped from the already clamped left or top edge, so an inverted
// rectangle becomes empty instead of negative. On a canvas 100 wide, x0 = 50 and x1 = 20 give 50
// and 50. Callers can therefore intersect rectangles without testing for overlap.
void TMetafileCanvas::SetClip(TClip clip) {
  clip_.x0 = std::clamp(clip.x0, 0, width_);
  clip_.x1 = std::clamp(clip.x1, clip_.x0, width_);
  clip_.y0 = std::clamp(clip.y0, 0, height_);
  clip_.y1 = std::clamp(clip.y1, clip_.y0, height_);
}

// A mask must hold one byte for every canvas pixel, because it is indexed with the canvas width
// and no further check. One of another size is dropped, and then the rectangle alone clips.
void TMetafileCanvas::SetRegion(TRegionMask region) {
  if (region && region->size() != size_t(width_) * size_t(height_)) region.reset();
  region_ = std::move(region);
}

// The rectangle is tested first, which also keeps the mask index in range: the clip never reaches
// beyond the canvas, so x and y are valid once they pass.
bool TMetafileCanvas::Inside(int x, int y) const {
  if (x < clip_.x0 || x >= clip_.x1 || y < clip_.y0 || y >= clip_.y1) return false;
  return !region_ || (*region_)[size_t(y) * size_t(width_) + size_t(x)] != 0;
}

// The balance is tested before the charge, so a charge larger than what is left is still granted
// and takes the budget to zero or below; the next call then fails. Charges under 1 count as 1, so
// work that covers no pixels cannot repeat without end.
bool TMetafileCanvas::Spend(int64_t units) {
  if (budget_ <= 0) return false;
  budget_ -= std::max<int64_t>(units, 1);
  return true;
}

namespace {


// A pixel position cut to [low, high]: coordinates far outside the canvas
// (or not numbers at all) must not reach an int conversion.
int PixelBound(double v, int low, int high) {
  // The comparisons are negated on purpose: a NaN fails both, so it lands on low here instead of
  // reaching the conversion, which would be undefined. With low 0 and high 640, 1e12 gives 640 and
  // -3.5 gives 0.
  if (!(v > low)) return low;
  if (!(v < high)) return high;
  return int(v);
}

// A COLORREF: red in the low byte.
TRGB ColorOfRef(uint32_t ref) { return TRGB{uint8_t(ref >> 16), uint8_t(ref >> 8), uint8_t(ref)}; }

// One record as Play cut it from the file. Offsets count from the record's own start, type and
// size fields included, so the first parameter is at 8.
struct TRecord {
  uint32_t type = 0;
  std::span<const uint8_t> bytes;  // the whole record, size checked

  // The sum is made in 64 bits, so two 32-bit values read from a record cannot wrap round to a
  // small number. At does no check of its own: call Has for the same range first.
  bool Has(uint64_t offset, uint64_t length) const { return offset + length <= bytes.size(); }
  const uint8_t* At(uint64_t offset) const { return bytes.data() + offset; }
};


constexpr uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr uint32_t kHeaderMinimum = 88;
// Bounds the memory a file can claim through repeated save records, as each saved state is a full
// copy of the drawing state. Further saves are ignored.
constexpr int kMaxSavedStates = 1024;

// ---------------------------------------------------------------------------
// Geometry

struct TPoint {
  double x = 0, y = 0;
};
using TRing = std::vector<TPoint>;

// Row-vector form: x' = x * m11 + y * m21 + dx. The member order is the order of the six floats in
// the transform records, which ModifyWorld relies on when it fills the struct by position.
struct TXform {
  double m11 = 1, m12 = 0, m21 = 0, m22 = 1, dx = 0, dy = 0;
  TPoint Apply(TPoint p) const { return {p.x * m11 + p.y * m21 + dx, p.x * m12 + p.y * m22 + dy}; }
};

// a then b.
TXform Multiply(const TXform& a, const TXform& b) {
  // The order matters. With a scaling by 2 and b moving x by 10, the result has m11 = 2 and dx =
  // 10, so x = 3 becomes 16; swapped, it would be 26.
  return {a.m11 * b.m11 + a.m12 * b.m21, a.m11 * b.m12 + a.m12 * b.m22,
          a.m21 * b.m11 + a.m22 * b.m21, a.m21 * b.m12 + a.m22 * b.m22,
          a.dx * b.m11 + a.dy * b.m21 + b.dx, a.dx * b.m12 + a.dy * b.m22 + b.dy};
}

// The magnitude limit comes on top of the finite test: repeated multiplications in ModifyWorld
// would otherwise grow the values until later products overflow to infinity.
bool IsFiniteXform(const TXform& x) {
  for (double v : {x.m11, x.m12, x.m21, x.m22, x.dx, x.dy})
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Drawing objects and the device context

struct TPen {
  // An invisible pen is a valid pen that draws nothing; the stroking code tests this flag before
  // it measures the width.
  bool visible = true;
  double width = 0;  // logical units; 0 draws one pixel
  bool cosmetic = true;
  TRGB colour{};
};

enum class TBrushKind { solid, hollow, hatched };

struct TBrush {
  TBrushKind kind = TBrushKind::solid;
  TRGB colour{255, 255, 255};
  uint32_t hatch = 0;
};

// The parts of a logical font that choose and size the face.
struct TLogFont {
  int32_t height = 0;      // logical units; below 0 the em size, above 0 the cell height, 0 the default
  int32_t escapement = 0;  // tenths of a degree, counter-clockwise
  int32_t weight = 400;
  bool italic = false;
  bool underline = false;
  bool strikeOut = false;
  uint8_t pitchAndFamily = 0;
  std::string faceName;  // lower case, the ASCII letters of the name
};

enum class TObjectKind { none, pen, brush, font };

// A slot of the handle table. The parts for all kinds are present side by side, and kind says
// which one was filled in; a fresh or deleted slot has kind none, and selecting it changes
// nothing.
struct TObject {
  TObjectKind kind = TObjectKind::none;
  TPen pen;
  TBrush brush;
  TLogFont font;
};

// The empty brush returned for an unknown index is itself a usable solid white brush, so a caller
// must look at known and not at the result.
TBrush StockBrush(uint32_t index, bool& known) {
  known = true;
  switch (index) {
    case 0: return {TBrushKind::solid, {255, 255, 255}, 0};
    case 1: return {TBrushKind::solid, {192, 192, 192}, 0};
    case 2: return {TBrushKind::solid, {128, 128, 128}, 0};
    case 3: return {TBrushKind::solid, {64, 64, 64}, 0};
    case 4: return {TBrushKind::solid, {0, 0, 0}, 0};
    case 5: return {TBrushKind::hollow, {}, 0};
    case 18: return {TBrushKind::solid, {255, 255, 255}, 0};  // DC brush
    default: known = false; return {};
  }
}

// Sets known afresh, so SelectObject can pass the same flag after StockBrush has cleared it. Index
// 8 is the null pen: visible is false, so shapes drawn with it are filled without an outline.
TPen StockPen(uint32_t index, bool& known) {
  known = true;
  switch (index) {
    case 6: return {true, 0, true, {255, 255, 255}};
    case 7: return {true, 0, true, {0, 0, 0}};
    case 8: return {false, 0, true, {}};
    case 19: return {true, 0, true, {0, 0, 0}};  // DC pen
    default: known = false; return {};
  }
}

enum : uint32_t {
  MM_TEXT = 1,
  MM_LOMETRIC = 2,
  MM_HIMETRIC = 3,
  MM_LOENGLISH = 4,
  MM_HIENGLISH = 5,
  MM_TWIPS = 6,
  MM_ISOTROPIC = 7,
  MM_ANISOTROPIC = 8,
};

// The state that save and restore records copy as a whole. Objects are held by value, so deleting
// or replacing a handle does not alter what is already selected.
struct TDcState {
  uint32_t mapMode = MM_TEXT;
  double winOrgX = 0, winOrgY = 0, winExtX = 1, winExtY = 1;
  double vpOrgX = 0, vpOrgY = 0, vpExtX = 1, vpExtY = 1;
  TXform world;
  TPen pen;
  TBrush brush;
  bool winding = false;
  TRGB bkColour{255, 255, 255};
  bool opaqueBk = true;
  TRGB textColour{0, 0, 0};
  uint32_t textAlign = 0;
  TLogFont font;
  // During playback the clip in force is the one in the canvas, not this copy. These two members
  // are refreshed from the canvas just before a save and written back to it on a restore.
  TMetafileCanvas::TClip clip{};
  TMetafileCanvas::TRegionMask region;
  TPoint current;  // logical
};

// ---------------------------------------------------------------------------
// Scan conversion

struct TEdge {
  double x0, y0, x1, y1;
  int direction;
};

// Fills the rings by sampling pixel centres. `paint` decides each pixel.
template <typename Paint>
void FillRings(TMetafileCanvas& canvas, const std::vector<TRing>& rings, bool winding, Paint paint) {
  std::vector<TEdge> edges;
  double minY = std::numeric_limits<double>::max(), maxY = std::numeric_limits<double>::lowest();
  for (const TRing& ring : rings) {
    for (size_t i = 0; i < ring.size(); ++i) {
      const TPoint& a = ring[i];
      const TPoint& b = ring[(i + 1) % ring.size()];
      // One bad point drops the whole shape. A NaN would also break the ordering that the sorts
      // below depend on.
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
      // A horizontal side never crosses a row's centre line, and leaving it out also keeps the
      // division by y1 - y0 further down from being by zero.
      if (a.y == b.y) continue;
      edges.push_back(a.y < b.y ? TEdge{a.x, a.y, b.x, b.y, 1} : TEdge{b.x, b.y, a.x, a.y, -1});
      minY = std::min({minY, a.y, b.y});
      maxY = std::max({maxY, a.y, b.y});
    }
  }
  if (edges.empty()) return;
  const TMetafileCanvas::TClip clip = canvas.Clip();
  // Rows are cut to the clip while still doubles, so a shape reaching far outside the canvas costs
  // no rows there and its coordinates never meet an int conversion. An empty clip gives a last row
  // below the first and returns.
  const double firstRow = std::max<double>(clip.y0, std::floor(minY - 0.5));
  const double lastRow = std::min<double>(clip.y1 - 1, std::ceil(maxY));
  if (firstRow > lastRow) return;
  // Sorted by upper end so that each side enters the active list once, when the rows reach it. The
  // active list holds pointers into this vector, so it must not grow or be reordered from here on.
  std::sort(edges.begin(), edges.end(), [](const TEdge& a, const TEdge& b) { return a.y0 < b.y0; });

  struct TCrossing {
    double x;
    int direction;
  };
  std::vector<TCrossing> crossings;
  std::vector<const TEdge*> active;
  size_t nextEdge = 0;
  for (int y = int(firstRow); y <= int(lastRow); ++y) {
    const double yc = y + 0.5;
    while (nextEdge < edges.size() && edges[nextEdge].y0 <= yc) active.push_back(&edges[nextEdge++]);
    // A side covers y0 <= yc < y1. The half-open range means that where two sides meet exactly on
    // a centre line, the one going on downwards is counted and not both, which keeps the crossing
    // count even for a closed ring.
    active.erase(std::remove_if(active.begin(), active.end(), [yc](const TEdge* e) { return e->y1 <= yc; }),
                 active.end());
    // Each row costs its active sides plus one, so tall shapes with many sides pay even where they
    // paint nothing. When the budget ends, the rows already painted stay.
    if (!canvas.Spend(int64_t(active.size()) + 1)) return;
    crossings.clear();
    for (const TEdge* e : active) {
      if (yc < e->y0 || yc >= e->y1) continue;
      const double t = (yc - e->y0) / (e->y1 - e->y0);
      // Linear interpolation along the side. From (0, 0) to (10, 4), the row with centre 1.5 has t
      // = 0.375 and crosses at x = 3.75.
      crossings.push_back({e->x0 + t * (e->x1 - e->x0), e->direction});
    }
    std::sort(crossings.begin(), crossings.end(), [](const TCrossing& a, const TCrossing& b) { return a.x < b.x; });
    int count = 0;
    for (size_t i = 0; i + 1 < crossings.size(); ++i) {
      // Winding adds the directions and is inside while the sum is not 0; the alternate rule
      // counts crossings and is inside after an odd number. For two nested rings running the same
      // way the sums are 1, 2, 1, 0, so the middle is filled; alternate leaves it open.
      count += winding ? crossings[i].direction : 1;
      const bool inside = winding ? count != 0 : (count & 1) != 0;
      if (!inside) continue;
      // Pixels whose centres lie in [xa, xb).
      const double xa = std::ceil(crossings[i].x - 0.5);
      // Crossings at 1.2 and 3.5 give ceil(0.7) = 1 and ceil(3.0) = 3, so pixels 1 and 2 are
      // painted. Pixel 3 has its centre on the right crossing and belongs to the next span, so
      // shapes that share an edge neither overlap nor leave a gap.
      const double xb = std::ceil(crossings[i + 1].x - 0.5);
      const int from = PixelBound(xa, clip.x0, clip.x1);
      const int to = PixelBound(xb, clip.x0, clip.x1);
      if (from >= to) continue;
      if (!canvas.Spend(to - from)) return;
      uint8_t* row = canvas.Row(y);
      for (int x = from; x < to; ++x)
        if (canvas.InRegion(x, y)) paint(x, y, row + size_t(x) * 3);
    }
  }
}

void PutPixel(uint8_t* p, TRGB c) {
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

// The pattern repeats every 8 canvas pixels and is fixed to the canvas origin, so neighbouring
// hatched shapes line up and the spacing does not grow with the picture. An unknown hatch number
// hits every pixel and so paints solid.
bool HatchHit(uint32_t hatch, int x, int y) {
  switch (hatch) {
    case 0: return (y & 7) == 0;                          // horizontal
    case 1: return (x & 7) == 0;                          // vertical
    case 2: return ((x - y) & 7) == 0;                    // forward diagonal
    case 3: return ((x + y) & 7) == 0;                    // backward diagonal
    case 4: return (x & 7) == 0 || (y & 7) == 0;          // cross
    case 5: return ((x - y) & 7) == 0 || ((x + y) & 7) == 0;  // diagonal cross
    default: return true;
  }
}

// ---------------------------------------------------------------------------
// The player

class TEmfPlayer {
 public:
  // Keeps references to the header and canvas and a view of the data, so all three must outlive
  // the player. Slot 0 of the handle table stands for the metafile itself, hence at least one
  // slot.
  TEmfPlayer(std::span<const uint8_t> data, const TEmfHeaderInfo& header, TMetafileCanvas& canvas)
      : data_(data), header_(header), canvas_(canvas) {
    objects_.resize(std::max<size_t>(header.handles, 1));
    const TFrameRect frame = EmfFrameInDevicePixels(header);
    frameLeft_ = frame.left;
    frameTop_ = frame.top;
    const double fw = frame.right - frame.left, fh = frame.bottom - frame.top;
    // Stretches the frame over the whole canvas: a frame 320 device pixels wide on a canvas of 640
    // gives 2. A frame with swapped sides gives a negative scale measured from its left value, so
    // its content still falls on the canvas. A frame without extent keeps scale 1.
    scaleX_ = fw != 0 ? canvas.Width() / fw : 1;
    scaleY_ = fh != 0 ? canvas.Height() / fh : 1;
    // Millimetre modes need the reference device's pixels per millimetre.
    pixelsPerMmX_ = header.millimetersCx > 0 ? double(header.deviceCx) / header.millimetersCx : 96 / 25.4;
    pixelsPerMmY_ = header.millimetersCy > 0 ? double(header.deviceCy) / header.millimetersCy : 96 / 25.4;
    dc_.clip = {0, 0, canvas.Width(), canvas.Height()};
  }
  ~TEmfPlayer() {
    for (auto& [path, face] : faces_)
      if (face != nullptr) FT_Done_Face(face);
    if (fonts_ != nullptr) FT_Done_FreeType(fonts_);
  }
  TEmfPlayer(const TEmfPlayer&) = delete;
  TEmfPlayer& operator=(const TEmfPlayer&) = delete;

  bool Play();

 private:
  // --- coordinates
  TPoint ToDevice(TPoint logical) const;
  TPoint ToCanvas(TPoint logical) const {
    const TPoint d = ToDevice(logical);
    return {(d.x - frameLeft_) * scaleX_, (d.y - frameTop_) * scaleY_};
  }
  double PenWidthInPixels() const;
  void UnitsPerLogical(double& sx, double& sy) const;

  // --- records
  void PlayRecord(const TRecord& r);
  void Polys(const TRecord& r, bool shortPoints, bool closed);
  void PolyPolys(const TRecord& r, bool shortPoints, bool closed);
  void PolyTo(const TRecord& r, bool shortPoints, bool bezier);
  void Bezier(const TRecord& r, bool shortPoints);
  void Shape(const TRecord& r, bool ellipse);
  void SelectObject(uint32_t index);
  void CreatePen(const TRecord& r);
  void CreateExtPen(const TRecord& r);
  void CreateBrush(const TRecord& r);
  void CreatePatternBrush(const TRecord& r);
  void Blit(const TRecord& r);
  void IntersectClip(const TRecord& r);
  void TextOut(const TRecord& r, bool wide);
  void ExcludeClip(const TRecord& r);
  bool MarkRect(std::vector<uint8_t>& mask, TPoint a, TPoint b);
  void CombineClip(std::vector<uint8_t> added, uint32_t mode);
  void CreateFont(const TRecord& r);
  FT_Face FaceFor(const TLogFont& font);
  void FillCanvasQuad(TPoint a, TPoint b, TPoint c, TPoint d, TRGB colour);
  void SelectClipRegion(const TRecord& r);
  void ModifyWorld(const TRecord& r, bool set);
  void ScaleExtent(const TRecord& r, bool window);
  bool ReadPoints(const TRecord& r, uint64_t offset, uint64_t count, bool shortPoints, TRing& points) const;

  // --- drawing
  void FillAndStroke(const std::vector<TRing>& logicalRings, bool closed, bool fill, bool stroke);
  void FillCanvasRings(const std::vector<TRing>& rings, const TBrush& brush, bool winding);
  void StrokeCanvasRing(const TRing& ring, bool closed);
  void ThinLine(TPoint a, TPoint b, TRGB colour);
  void AddToPath(const TRing& logicalPoints, bool startFigure, bool closed);

  std::span<const uint8_t> data_;
  const TEmfHeaderInfo& header_;
  TMetafileCanvas& canvas_;
  std::vector<TObject> objects_;
  TDcState dc_;
  std::vector<TDcState> saved_;
  double frameLeft_ = 0, frameTop_ = 0, scaleX_ = 1, scaleY_ = 1;
  double pixelsPerMmX_ = 1, pixelsPerMmY_ = 1;

  bool inPath_ = false;
  // Points are converted when they are added, so a later change of mapping or world transform does
  // not move a path already recorded.
  std::vector<TRing> path_;  // canvas coordinates
  // Runs parallel to path_, one flag a figure. Both must be cleared and extended together, as
  // stroking reads them with the same index.
  std::vector<bool> pathClosed_;

  FT_Library fonts_ = nullptr;
  bool fontsFailed_ = false;
  std::map<std::string, FT_Face> faces_;  // by file; nullptr when it did not load
};

// Gives the signed scale from page units to device pixels for the current mapping mode; the
// origins are applied by ToDevice. Modes without a case of their own, MM_TEXT among them, map one
// to one.
void TEmfPlayer::UnitsPerLogical(double& sx, double& sy) const {
  // Device pixels per logical unit (page space) for the fixed mapping modes.
  double mm = 0;
  switch (dc_.mapMode) {
    case MM_LOMETRIC: mm = 0.1; break;
    case MM_HIMETRIC: mm = 0.01; break;
    case MM_LOENGLISH: mm = 0.254; break;
    case MM_HIENGLISH: mm = 0.0254; break;
    // A twip is 1/1440 inch. At 96 pixels per inch this comes to 1/15 pixel, so 1440 units span 96
    // pixels.
    case MM_TWIPS: mm = 25.4 / 1440; break;
    default: break;
  }
  if (mm != 0) {
    sx = mm * pixelsPerMmX_;
    sy = -mm * pixelsPerMmY_;  // y grows upwards in these modes
    return;
  }
  if (dc_.mapMode == MM_ISOTROPIC || dc_.mapMode == MM_ANISOTROPIC) {
    sx = dc_.winExtX != 0 ? dc_.vpExtX / dc_.winExtX : 1;
    sy = dc_.winExtY != 0 ? dc_.vpExtY / dc_.winExtY : 1;
    if (dc_.mapMode == MM_ISOTROPIC) {
      // Same magnitude on both axes, the smaller one, keeping each sign.
      const double m = std::min(std::fabs(sx), std::fabs(sy));
      sx = std::copysign(m, sx);
      sy = std::copysign(m, sy);
    }
    return;
  }
  sx = 1;
  sy = 1;
}

// World transform first, then window to viewport. With window origin 100 and extent 200, viewport
// origin 10 and extent 400, x = 150 gives (150 - 100) * 2 + 10 = 110.
TPoint TEmfPlayer::ToDevice(TPoint logical) const {
  const TPoint page = dc_.world.Apply(logical);
  double sx, sy;
  UnitsPerLogical(sx, sy);
  return {(page.x - dc_.winOrgX) * sx + dc_.vpOrgX, (page.y - dc_.winOrgY) * sy + dc_.vpOrgY};
}

// Measures one pen width along each logical axis on the canvas and takes the mean, since the
// stroking code knows a single width. A pen 3 wide with scales 2 and 4 gives (6 + 12) / 2 = 9. The
// two transformed origins cancel out, and hypot keeps the result right under rotation.
double TEmfPlayer::PenWidthInPixels() const {
  if (dc_.pen.cosmetic || dc_.pen.width <= 0) return 1;
  const TPoint o = ToCanvas({0, 0});
  const TPoint ux = ToCanvas({dc_.pen.width, 0});
  const TPoint uy = ToCanvas({0, dc_.pen.width});
  const double wx = std::hypot(ux.x - o.x, ux.y - o.y), wy = std::hypot(uy.x - o.x, uy.y - o.y);
  const double w = (wx + wy) / 2;
  return std::isfinite(w) ? std::clamp(w, 1.0, 4096.0) : 1;
}

// Walks the records until the end record, the end of the data, a damaged record or an empty
// budget. The first record is the header, which is counted but not played. The result is true once
// at least one record was passed, so a picture cut short still counts as played.
bool TEmfPlayer::Play() {
  uint64_t offset = 0;
  const uint64_t end = std::min<uint64_t>(data_.size(), header_.bytes);
  uint64_t records = 0;
  while (offset + 8 <= end) {
    const uint32_t type = base::LoadLE32(data_.data() + offset);
    const uint32_t size = base::LoadLE32(data_.data() + offset + 4);
    // The minimum of 8 covers the type and size fields and guarantees progress: a size of 0 would
    // leave the loop on the same record for good. Nothing after a damaged record can be found,
    // because only its size leads to the next one.
    if (size < 8 || size % 4 != 0 || offset + size > end) break;  // damaged: play what came before
    TRecord r{type, data_.subspan(size_t(offset), size)};
    if (type == EMR_EOF) break;
    if (records > 0) PlayRecord(r);
    if (canvas_.Exhausted()) break;
    offset += size;
    ++records;
  }
  return records > 0;
}

bool TEmfPlayer::ReadPoints(const TRecord& r, uint64_t offset, uint64_t count, bool shortPoints,
                            TRing& points) const {
  const uint64_t each = shortPoints ? 4 : 8;
  // The count is compared with the record size by division first. That keeps the multiplication
  // from overflowing and stops a false count from causing a huge allocation before the exact range
  // check.
  if (count > r.bytes.size() / each || !r.Has(offset, count * each)) return false;
  points.resize(size_t(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = r.At(offset + i * each);
    points[size_t(i)] = shortPoints ? TPoint{double(base::LoadLEInt16(p)), double(base::LoadLEInt16(p + 2))}
                                    : TPoint{double(base::LoadLEInt32(p)), double(base::LoadLEInt32(p + 4))};
  }
  return true;
}

void TEmfPlayer::PlayRecord(const TRecord& r) {
  switch (r.type) {
    case EMR_POLYGON: Polys(r, false, true); break;
    case EMR_POLYLINE: Polys(r, false, false); break;
    case EMR_POLYGON16: Polys(r, true, true); break;
    case EMR_POLYLINE16: Polys(r, true, false); break;
    case EMR_POLYPOLYGON: PolyPolys(r, false, true); break;
    case EMR_POLYPOLYLINE: PolyPolys(r, false, false); break;
    case EMR_POLYPOLYGON16: PolyPolys(r, true, true); break;
    case EMR_POLYPOLYLINE16: PolyPolys(r, true, false); break;
    case EMR_POLYLINETO: PolyTo(r, false, false); break;
    case EMR_POLYLINETO16: PolyTo(r, true, false); break;
    case EMR_POLYBEZIERTO: PolyTo(r, false, true); break;
    case EMR_POLYBEZIERTO16: PolyTo(r, true, true); break;
    case EMR_POLYBEZIER: Bezier(r, false); break;
    case EMR_POLYBEZIER16: Bezier(r, true); break;
    case EMR_RECTANGLE:
    case EMR_ROUNDRECT: Shape(r, false); break;
    case EMR_ELLIPSE: Shape(r, true); break;
    case EMR_SETWINDOWEXTEX:
      // Extents of zero are ignored and the old ones stay, since they divide or multiply every
      // later coordinate.
      if (r.Has(8, 8) && base::LoadLEInt32(r.At(8)) != 0 && base::LoadLEInt32(r.At(12)) != 0) {
        dc_.winExtX = base::LoadLEInt32(r.At(8));
        dc_.winExtY = base::LoadLEInt32(r.At(12));
      }
      break;
    case EMR_SETWINDOWORGEX:
      if (r.Has(8, 8)) {
        dc_.winOrgX = base::LoadLEInt32(r.At(8));
        dc_.winOrgY = base::LoadLEInt32(r.At(12));
      }
      break;
    case EMR_SETVIEWPORTEXTEX:
      if (r.Has(8, 8) && base::LoadLEInt32(r.At(8)) != 0 && base::LoadLEInt32(r.At(12)) != 0) {
        dc_.vpExtX = base::LoadLEInt32(r.At(8));
        dc_.vpExtY = base::LoadLEInt32(r.At(12));
      }
      break;
    case EMR_SETVIEWPORTORGEX:
      if (r.Has(8, 8)) {
        dc_.vpOrgX = base::LoadLEInt32(r.At(8));
        dc_.vpOrgY = base::LoadLEInt32(r.At(12));
      }
      break;
    case EMR_SCALEVIEWPORTEXTEX: ScaleExtent(r, false); break;
    case EMR_SCALEWINDOWEXTEX: ScaleExtent(r, true); break;
    case EMR_SETMAPMODE:
      if (r.Has(8, 4) && base::LoadLE32(r.At(8)) >= MM_TEXT && base::LoadLE32(r.At(8)) <= MM_ANISOTROPIC) dc_.mapMode = base::LoadLE32(r.At(8));
      break;
    case EMR_SETBKMODE:
      if (r.Has(8, 4)) dc_.opaqueBk = base::LoadLE32(r.At(8)) == 2;
      break;
    case EMR_SETPOLYFILLMODE:
      if (r.Has(8, 4)) dc_.winding = base::LoadLE32(r.At(8)) == 2;
      break;
    case EMR_SETBKCOLOR:
      if (r.Has(8, 4)) dc_.bkColour = ColorOfRef(base::LoadLE32(r.At(8)));
      break;
    case EMR_SETPIXELV:
      if (r.Has(8, 12)) {
        const TPoint p = ToCanvas({double(base::LoadLEInt32(r.At(8))), double(base::LoadLEInt32(r.At(12)))});
        const auto clip = canvas_.Clip();
        if (std::isfinite(p.x) && std::isfinite(p.y)) {
          // Floored and compared with the clip while still doubles; only values known to lie on
          // the canvas are converted to int. The region mask needs its own test, as the clip
          // rectangle is just its bounding box.
          const double x = std::floor(p.x), y = std::floor(p.y);
          if (x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1 && canvas_.InRegion(int(x), int(y)))
            PutPixel(canvas_.Row(int(y)) + size_t(x) * 3, ColorOfRef(base::LoadLE32(r.At(16))));
        }
      }
      break;
    case EMR_MOVETOEX:
      if (r.Has(8, 8)) {
        dc_.current = {double(base::LoadLEInt32(r.At(8))), double(base::LoadLEInt32(r.At(12)))};
        // Within a path a move starts a new figure whose first point is the new position; the
        // lines that follow are appended to it.
        if (inPath_) AddToPath({dc_.current}, true, false);
      }
      break;
    case EMR_LINETO:
      if (r.Has(8, 8)) {
        const TPoint to{double(base::LoadLEInt32(r.At(8))), double(base::LoadLEInt32(r.At(12)))};
        if (inPath_) {
          AddToPath({to}, false, false);
        } else {
          FillAndStroke({{dc_.current, to}}, false, false, true);
        }
        dc_.current = to;
      }
      break;
    case EMR_INTERSECTCLIPRECT: IntersectClip(r); break;
    case EMR_EXCLUDECLIPRECT: ExcludeClip(r); break;
    case EMR_EXTSELECTCLIPRGN: SelectClipRegion(r); break;
    case EMR_SAVEDC:
      if (saved_.size() < kMaxSavedStates) {
        // The canvas holds the clip in force, so it must be copied into the state before the push;
        // otherwise the restore would bring back an old clip.
        dc_.clip = canvas_.Clip();
        dc_.region = canvas_.Region();
        saved_.push_back(dc_);
      }
      break;
    case EMR_RESTOREDC:
      if (r.Has(8, 4)) {
        // Only negative, relative numbers are accepted. With three states saved, -2 gives keep =
        // 1: state 1 is taken back, and it and the newer one are dropped. A number reaching below
        // the first save changes nothing.
        const int32_t relative = base::LoadLEInt32(r.At(8));
        if (relative < 0 && uint64_t(-int64_t(relative)) <= saved_.size()) {
          const size_t keep = saved_.size() - size_t(-int64_t(relative));
          dc_ = saved_[keep];
          saved_.resize(keep);
          // The restored clip has to be handed to the canvas, as drawing looks there and not at
          // dc_.
          canvas_.SetClip(dc_.clip);
          canvas_.SetRegion(dc_.region);
        }
      }
      break;
    case EMR_SETWORLDTRANSFORM: ModifyWorld(r, true); break;
    case EMR_MODIFYWORLDTRANSFORM: ModifyWorld(r, false); break;
    case EMR_SELECTOBJECT:
      if (r.Has(8, 4)) SelectObject(base::LoadLE32(r.At(8)));
      break;
    case EMR_CREATEPEN: CreatePen(r); break;
    case EMR_EXTCREATEPEN: CreateExtPen(r); break;
    case EMR_CREATEBRUSHINDIRECT: CreateBrush(r); break;
    case EMR_CREATEDIBPATTERNBRUSHPT: CreatePatternBrush(r); break;
    case EMR_DELETEOBJECT:
      // The slot is only reset; an object that is selected goes on working, because dc_ has its
      // own copy.
      if (r.Has(8, 4) && base::LoadLE32(r.At(8)) < objects_.size()) objects_[base::LoadLE32(r.At(8))] = TObject{};
      break;
    case EMR_BEGINPATH:
      inPath_ = true;
      path_.clear();
      pathClosed_.clear();
      break;
    case EMR_ENDPATH: inPath_ = false; break;
    case EMR_ABORTPATH:
      inPath_ = false;
      path_.clear();
      pathClosed_.clear();
      break;
    case EMR_CLOSEFIGURE:
      if (!pathClosed_.empty()) pathClosed_.back() = true;
      break;
    case EMR_FILLPATH:
    case EMR_STROKEANDFILLPATH:
    case EMR_STROKEPATH: {
      // One case serves three records: only stroking skips the fill, and only filling skips the
      // outline. The fill comes first so that the outline lies on top, and the path is used up
      // afterwards.
      const bool fill = r.type != EMR_STROKEPATH, stroke = r.type != EMR_FILLPATH;
      if (fill && dc_.brush.kind != TBrushKind::hollow) FillCanvasRings(path_, dc_.brush, dc_.winding);
      if (stroke && dc_.pen.visible)
        for (size_t i = 0; i < path_.size(); ++i) StrokeCanvasRing(path_[i], pathClosed_[i]);
      path_.clear();
      pathClosed_.clear();
      break;
    }
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
    case EMR_SETDIBITSTODEVICE:
    case EMR_STRETCHDIBITS: Blit(r); break;
    case EMR_EXTTEXTOUTW: TextOut(r, true); break;
    case EMR_EXTTEXTOUTA: TextOut(r, false); break;
    case EMR_EXTCREATEFONTINDIRECTW: CreateFont(r); break;
    case EMR_SETTEXTCOLOR:
      if (r.Has(8, 4)) dc_.textColour = ColorOfRef(base::LoadLE32(r.At(8)));
      break;
    case EMR_SETTEXTALIGN:
      if (r.Has(8, 4)) dc_.textAlign = base::LoadLE32(r.At(8));
      break;
    default: break;  // palettes, comments and the rest are not drawn
  }
}

// Multiplies the window or viewport extent by two fractions: an extent of 100 with 3 and 2 becomes
// 150. Zeros are refused for all four numbers, so the division is valid and an extent is not set
// to 0. The work is in doubles, so no fraction is lost between repeated scalings.
void TEmfPlayer::ScaleExtent(const TRecord& r, bool window) {
  if (!r.Has(8, 16)) return;
  const int32_t xNum = base::LoadLEInt32(r.At(8)), xDen = base::LoadLEInt32(r.At(12)), yNum = base::LoadLEInt32(r.At(16)), yDen = base::LoadLEInt32(r.At(20));
  if (xNum == 0 || xDen == 0 || yNum == 0 || yDen == 0) return;
  double& ex = window ? dc_.winExtX : dc_.vpExtX;
  double& ey = window ? dc_.winExtY : dc_.vpExtY;
  ex = ex * xNum / xDen;
  ey = ey * yNum / yDen;
}

// Reads six floats in the member order of TXform. When set is true the old transform is replaced;
// otherwise the mode at offset 32 says how to combine the two, and that field is only required
// then.
void TEmfPlayer::ModifyWorld(const TRecord& r, bool set) {
  if (!r.Has(8, 24)) return;
  TXform x{base::LoadLEFloat(r.At(8)), base::LoadLEFloat(r.At(12)), base::LoadLEFloat(r.At(16)), base::LoadLEFloat(r.At(20)), base::LoadLEFloat(r.At(24)), base::LoadLEFloat(r.At(28))};
  if (!IsFiniteXform(x)) return;
  if (set) {
    dc_.world = x;
    return;
  }
  if (!r.Has(32, 4)) return;
  TXform result;
  switch (base::LoadLE32(r.At(32))) {
    case 1: result = TXform{}; break;                    // identity
    // Left multiply applies the new transform to the points before the existing one, right
    // multiply applies it after. The result is checked again below, since two accepted inputs can
    // still multiply to something too large.
    case 2: result = Multiply(x, dc_.world); break;      // left multiply
    case 3: result = Multiply(dc_.world, x); break;      // right multiply
    case 4: result = x; break;                           // set
    default: return;
  }
  if (IsFiniteXform(result)) dc_.world = result;
}

// The top bit marks a stock object, whose number is tried as a brush, then as a pen, then as a
// font. Other values index the handle table, and one beyond it is ignored. The object is copied
// into dc_.
void TEmfPlayer::SelectObject(uint32_t index) {
  if (index & 0x80000000u) {
    bool known = false;
    const TBrush brush = StockBrush(index & 0x7FFFFFFFu, known);
    if (known) {
      dc_.brush = brush;
      return;
    }
    const TPen pen = StockPen(index & 0x7FFFFFFFu, known);
    if (known) {
      dc_.pen = pen;
      return;
    }
    const uint32_t stock = index & 0x7FFFFFFFu;
    if (stock >= 10 && stock <= 17 && stock != 15) {
      // The stock fonts: the fixed ones monospaced, all at the default size.
      dc_.font = TLogFont{};
      // FaceFor reads the low two bits of this field, and the value 1 there selects the monospaced
      // face.
      if (stock == 10 || stock == 11 || stock == 16) dc_.font.pitchAndFamily = 1;
    }
    return;
  }
  if (index >= objects_.size()) return;
  const TObject& o = objects_[index];
  if (o.kind == TObjectKind::pen) dc_.pen = o.pen;
  if (o.kind == TObjectKind::brush) dc_.brush = o.brush;
  if (o.kind == TObjectKind::font) dc_.font = o.font;
}

void TEmfPlayer::CreatePen(const TRecord& r) {
  if (!r.Has(8, 20)) return;
  const uint32_t index = base::LoadLE32(r.At(8));
  if (index == 0 || index >= objects_.size()) return;  // 0 is the metafile itself
  TObject& o = objects_[index];
  o = TObject{};
  o.kind = TObjectKind::pen;
  o.pen.visible = (base::LoadLE32(r.At(12)) & 0x0F) != 5;
  // The width may be stored negative, so its magnitude counts. Width 0 makes the pen cosmetic: it
  // stays one pixel wide however far the picture is scaled.
  o.pen.width = std::fabs(double(base::LoadLEInt32(r.At(16))));
  o.pen.cosmetic = o.pen.width == 0;
  o.pen.colour = ColorOfRef(base::LoadLE32(r.At(24)));
}

void TEmfPlayer::CreateExtPen(const TRecord& r) {
  if (!r.Has(8, 36)) return;
  const uint32_t index = base::LoadLE32(r.At(8));
  if (index == 0 || index >= objects_.size()) return;
  const uint32_t style = base::LoadLE32(r.At(28));
  TObject& o = objects_[index];
  o = TObject{};
  o.kind = TObjectKind::pen;
  o.pen.visible = (style & 0x0F) != 5 && base::LoadLE32(r.At(36)) != 1;  // null style or hollow brush
  // A cosmetic pen ignores its stored width and is drawn one pixel wide; only the geometric flag
  // makes the width count in logical units.
  o.pen.cosmetic = (style & 0x00010000u) == 0;                // not geometric
  o.pen.width = double(base::LoadLE32(r.At(32)));
  o.pen.colour = ColorOfRef(base::LoadLE32(r.At(40)));
}

void TEmfPlayer::CreateBrush(const TRecord& r) {
  if (!r.Has(8, 16)) return;
  const uint32_t index = base::LoadLE32(r.At(8));
  if (index == 0 || index >= objects_.size()) return;
  TObject& o = objects_[index];
  o = TObject{};
  o.kind = TObjectKind::brush;
  const uint32_t style = base::LoadLE32(r.At(12));
  o.brush.colour = ColorOfRef(base::LoadLE32(r.At(16)));
  o.brush.hatch = base::LoadLE32(r.At(20));
  o.brush.kind = style == 1 ? TBrushKind::hollow : style == 2 ? TBrushKind::hatched : TBrushKind::solid;
}

// A pattern brush paints with the pattern's mean colour.
void TEmfPlayer::CreatePatternBrush(const TRecord& r) {
  if (!r.Has(8, 24)) return;
  const uint32_t index = base::LoadLE32(r.At(8));
  if (index == 0 || index >= objects_.size()) return;
  const uint64_t offBmi = base::LoadLE32(r.At(16)), cbBmi = base::LoadLE32(r.At(20)), offBits = base::LoadLE32(r.At(24)), cbBits = base::LoadLE32(r.At(28));
  TObject& o = objects_[index];
  o = TObject{};
  o.kind = TObjectKind::brush;
  // The slot becomes a mid-grey brush before the bitmap is looked at, so a pattern that cannot be
  // read still leaves a brush that can be selected, not the previous object.
  o.brush.colour = {128, 128, 128};
  if (!r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits) || cbBmi == 0) return;
  // The header is checked against the bytes present before the decoder sees it, so the size it
  // claims cannot make the decoder allocate or read beyond them.
  if (!DibDataFits(r.bytes.subspan(size_t(offBmi), size_t(cbBmi)), int64_t(cbBits), true)) return;
  TImgBitmap pattern;
  pattern.SetLocation(imgInMemory);
  if (DIBToBitmap(r.bytes.subspan(size_t(offBmi), size_t(cbBmi)), pattern,
                  r.bytes.subspan(size_t(offBits), size_t(cbBits))) == 0)
    return;
  const int w = pattern.Width(), h = pattern.Height();
  // Averaging visits every pixel, so patterns above 65,536 pixels, such as anything over 256 x
  // 256, keep the grey.
  if (int64_t(w) * h > 65536 || w <= 0 || h <= 0) return;
  int64_t sum[3] = {0, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const TRGB c = GetPixelRGB(pattern, x, y);
      sum[0] += c.b;
      sum[1] += c.g;
      sum[2] += c.r;
    }
  const int64_t n = int64_t(w) * h;
  o.brush.colour = {uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)};
}

// The count is at offset 24, after the bounds, and the points follow at 28. Closed figures are
// filled and outlined, open ones only outlined; neither uses nor moves the current position.
void TEmfPlayer::Polys(const TRecord& r, bool shortPoints, bool closed) {
  if (!r.Has(24, 4)) return;
  TRing points;
  if (!ReadPoints(r, 28, base::LoadLE32(r.At(24)), shortPoints, points) || points.empty()) return;
  if (inPath_) {
    AddToPath(points, true, closed);
    return;
  }
  FillAndStroke({points}, closed, closed, true);
}

void TEmfPlayer::PolyPolys(const TRecord& r, bool shortPoints, bool closed) {
  if (!r.Has(24, 8)) return;
  const uint64_t polygons = base::LoadLE32(r.At(24)), total = base::LoadLE32(r.At(28));
  if (polygons > r.bytes.size() / 4 || !r.Has(32, polygons * 4)) return;
  TRing all;
  if (!ReadPoints(r, 32 + polygons * 4, total, shortPoints, all)) return;
  std::vector<TRing> rings;
  uint64_t used = 0;
  for (uint64_t i = 0; i < polygons; ++i) {
    const uint64_t n = base::LoadLE32(r.At(32 + i * 4));
    // Subtracting from total cannot wrap, because used never passes it. With 10 points and counts
    // of 4 and 7, the second finds only 6 left and the whole record is dropped, nothing having
    // been drawn yet.
    if (n > total - used) return;  // counts must add up within the points given
    rings.emplace_back(all.begin() + long(used), all.begin() + long(used + n));
    used += n;
  }
  if (inPath_) {
    for (const TRing& ring : rings) AddToPath(ring, true, closed);
    return;
  }
  // All rings go in one call, because the fill rule has to see them together to leave holes where
  // they overlap.
  FillAndStroke(rings, closed, closed, true);
}

// Cubic Bézier segments flattened into the ring, starting after `from`.
void FlattenBezier(TPoint from, const TPoint* control, size_t count, TRing& out) {
  constexpr int kSteps = 16;
  for (size_t i = 0; i + 2 < count; i += 3) {
    const TPoint p0 = from, p1 = control[i], p2 = control[i + 1], p3 = control[i + 2];
    for (int s = 1; s <= kSteps; ++s) {
      const double t = double(s) / kSteps, u = 1 - t;
      out.push_back({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                     u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
    }
    from = p3;
  }
}

void TEmfPlayer::PolyTo(const TRecord& r, bool shortPoints, bool bezier) {
  if (!r.Has(24, 4)) return;
  TRing points;
  if (!ReadPoints(r, 28, base::LoadLE32(r.At(24)), shortPoints, points) || points.empty()) return;
  TRing line;
  if (bezier) {
    FlattenBezier(dc_.current, points.data(), points.size(), line);
  } else {
    line = points;
  }
  // A Bézier record with fewer than three points gives no line, and then the current position must
  // stay where it is.
  if (line.empty()) return;
  if (inPath_) {
    AddToPath(line, false, false);
  } else {
    TRing withStart{dc_.current};
    withStart.insert(withStart.end(), line.begin(), line.end());
    FillAndStroke({withStart}, false, false, true);
  }
  // The position moves to the end of the last whole curve, matching what FlattenBezier drew. With
  // 7 points the index is 7 - 1 - 1 = 5, the end of the second curve; the seventh point is
  // ignored.
  dc_.current = points.size() >= 3 && bezier ? points[points.size() - points.size() % 3 - 1] : points.back();
}

void TEmfPlayer::Bezier(const TRecord& r, bool shortPoints) {
  if (!r.Has(24, 4)) return;
  TRing points;
  // The first point is the start and each curve needs three more, so fewer than four draw nothing.
  // Unlike PolyTo, this neither uses nor moves the current position.
  if (!ReadPoints(r, 28, base::LoadLE32(r.At(24)), shortPoints, points) || points.size() < 4) return;
  TRing line{points[0]};
  FlattenBezier(points[0], points.data() + 1, points.size() - 1, line);
  if (inPath_) {
    AddToPath(line, true, false);
    return;
  }
  FillAndStroke({line}, false, false, true);
}

// The outline is built in logical units and transformed afterwards, so a rotated or skewed world
// turns the shape correctly. Rounded rectangles come here too and get square corners, as their
// corner size is not read.
void TEmfPlayer::Shape(const TRecord& r, bool ellipse) {
  if (!r.Has(8, 16)) return;
  const double l = base::LoadLEInt32(r.At(8)), t = base::LoadLEInt32(r.At(12)), rt = base::LoadLEInt32(r.At(16)), b = base::LoadLEInt32(r.At(20));
  TRing ring;
  if (ellipse) {
    const double cx = (l + rt) / 2, cy = (t + b) / 2, rx = std::fabs(rt - l) / 2, ry = std::fabs(b - t) / 2;
    const TPoint a = ToCanvas({l, t}), c = ToCanvas({rt, b});
    const double span = std::fabs(c.x - a.x) + std::fabs(c.y - a.y);
    // The number of sides follows the size on the canvas: a box of 100 x 50 pixels gives 150. The
    // limits keep tiny ellipses round and huge ones affordable.
    const int steps = std::isfinite(span) ? int(std::clamp(span, 16.0, 1024.0)) : 16;
    for (int i = 0; i < steps; ++i) {
      const double angle = 2 * std::numbers::pi * i / steps;
      ring.push_back({cx + rx * std::cos(angle), cy + ry * std::sin(angle)});
    }
  } else {
    ring = {{l, t}, {rt, t}, {rt, b}, {l, b}};
  }
  if (inPath_) {
    AddToPath(ring, true, true);
    return;
  }
  FillAndStroke({ring}, true, true, true);
}

// A new figure begins when asked for or when the path has none yet; otherwise the points extend
// the last figure. The closed flag is only ever set here, so adding further points does not reopen
// a figure.
void TEmfPlayer::AddToPath(const TRing& logicalPoints, bool startFigure, bool closed) {
  if (startFigure || path_.empty()) {
    path_.emplace_back();
    pathClosed_.push_back(false);
  }
  for (const TPoint& p : logicalPoints) path_.back().push_back(ToCanvas(p));
  if (closed) pathClosed_.back() = true;
}

// Converts the rings to canvas pixels once and uses them for both passes. Filling comes first, so
// the outline stays whole on top of it.
void TEmfPlayer::FillAndStroke(const std::vector<TRing>& logicalRings, bool closed, bool fill, bool stroke) {
  std::vector<TRing> rings;
  rings.reserve(logicalRings.size());
  for (const TRing& ring : logicalRings) {
    TRing c;
    c.reserve(ring.size());
    for (const TPoint& p : ring) c.push_back(ToCanvas(p));
    rings.push_back(std::move(c));
  }
  if (fill && dc_.brush.kind != TBrushKind::hollow) FillCanvasRings(rings, dc_.brush, dc_.winding);
  if (stroke && dc_.pen.visible)
    for (const TRing& ring : rings) StrokeCanvasRing(ring, closed);
}

void TEmfPlayer::FillCanvasRings(const std::vector<TRing>& rings, const TBrush& brush, bool winding) {
  if (brush.kind == TBrushKind::hatched) {
    const TRGB bk = dc_.bkColour;
    const bool opaque = dc_.opaqueBk;
    // The gaps between hatch lines take the background colour only in opaque mode; otherwise the
    // pixels beneath remain. The brush is captured by reference, which is fine because FillRings
    // finishes before this returns.
    FillRings(canvas_, rings, winding, [&brush, bk, opaque](int x, int y, uint8_t* p) {
      if (HatchHit(brush.hatch, x, y))
        PutPixel(p, brush.colour);
      else if (opaque)
        PutPixel(p, bk);
    });
    return;
  }
  const TRGB colour = brush.colour;
  FillRings(canvas_, rings, winding, [colour](int, int, uint8_t* p) { PutPixel(p, colour); });
}

// Cuts the segment to the rectangle (Liang-Barsky); false when nothing is left.
bool ClipSegment(TPoint& a, TPoint& b, double x0, double y0, double x1, double y1) {
  double t0 = 0, t1 = 1;
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {a.x - x0, x1 - a.x, a.y - y0, y1 - a.y};
  for (int i = 0; i < 4; ++i) {
    // The segment runs parallel to this side, so it is either wholly outside or not limited by it.
    // This also lets a single point, where all four are 0, pass through without a division by
    // zero.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      t0 = std::max(t0, t);
    } else {
      t1 = std::min(t1, t);
    }
    if (t0 > t1) return false;
  }
  // The order matters: both ends are computed from the original a, so a must be overwritten last.
  b = {a.x + t1 * dx, a.y + t1 * dy};
  a = {a.x + t0 * dx, a.y + t0 * dy};
  return true;
}

void TEmfPlayer::ThinLine(TPoint a, TPoint b, TRGB colour) {
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
  const auto clip = canvas_.Clip();
  // Cutting first keeps the step count tied to the canvas even when an end lies millions of pixels
  // away. One pixel of margin is left so that rounding at the cut does not lose pixels on the
  // border; the loop tests each pixel exactly.
  if (!ClipSegment(a, b, clip.x0 - 1.0, clip.y0 - 1.0, clip.x1 + 1.0, clip.y1 + 1.0)) return;
  const double dx = b.x - a.x, dy = b.y - a.y;
  // One more step than the longer side, so successive samples are less than a pixel apart and the
  // line has no gaps. A single point gives one step instead of zero, which keeps the division
  // below valid.
  const int64_t steps = int64_t(std::max(std::fabs(dx), std::fabs(dy))) + 1;
  if (!canvas_.Spend(steps)) return;
  for (int64_t i = 0; i <= steps; ++i) {
    const double t = double(i) / double(steps);
    const double x = std::floor(a.x + dx * t), y = std::floor(a.y + dy * t);
    if (x >= clip.x0 && x < clip.x1 && y >= clip.y0 && y < clip.y1 && canvas_.InRegion(int(x), int(y)))
      PutPixel(canvas_.Row(int(y)) + size_t(x) * 3, colour);
  }
}

void TEmfPlayer::StrokeCanvasRing(const TRing& ring, bool closed) {
  if (ring.empty()) return;
  const double width = PenWidthInPixels();
  const TRGB colour = dc_.pen.colour;
  // An open ring has one segment fewer than it has points; the early return for an empty ring
  // keeps this from wrapping below zero.
  const size_t segments = closed ? ring.size() : ring.size() - 1;
  // Widths up to 1.5 pixels are drawn as one-pixel lines. A ring of a single point would have no
  // segment when open, so it is drawn as a dot.
  if (width <= 1.5) {
    if (ring.size() == 1) ThinLine(ring[0], ring[0], colour);
    for (size_t i = 0; i < segments && !canvas_.Exhausted(); ++i)
      ThinLine(ring[i], ring[(i + 1) % ring.size()], colour);
    return;
  }
  // Thick pens: each segment as a quadrilateral, each joint as a square.
  const double h = width / 2;
  std::vector<TRing> quads;
  for (size_t i = 0; i < segments; ++i) {
    const TPoint a = ring[i], b = ring[(i + 1) % ring.size()];
    const double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
    if (len == 0 || !std::isfinite(len)) continue;
    const double nx = -dy / len * h, ny = dx / len * h;
    quads.push_back({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
  }
  for (const TPoint& p : ring) quads.push_back({{p.x - h, p.y - h}, {p.x + h, p.y - h}, {p.x + h, p.y + h}, {p.x - h, p.y + h}});
  FillRings(canvas_, quads, true, [colour](int, int, uint8_t* p) { PutPixel(p, colour); });
}

// Only the canvas's clip rectangle shrinks; a region mask stays and goes on applying. Opposite
// corners may arrive in either order, since mapping modes can flip an axis, hence the min and max.
// SetClip turns a result without overlap into an empty clip.
void TEmfPlayer::IntersectClip(const TRecord& r) {
  if (!r.Has(8, 16)) return;
  const TPoint a = ToCanvas({double(base::LoadLEInt32(r.At(8))), double(base::LoadLEInt32(r.At(12)))});
  const TPoint b = ToCanvas({double(base::LoadLEInt32(r.At(16))), double(base::LoadLEInt32(r.At(20)))});
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
  auto toInt = [](double v) { return int(std::clamp(std::round(v), -1e9, 1e9)); };
  const auto clip = canvas_.Clip();
  canvas_.SetClip({std::max(clip.x0, toInt(std::min(a.x, b.x))), std::max(clip.y0, toInt(std::min(a.y, b.y))),
                   std::min(clip.x1, toInt(std::max(a.x, b.x))), std::min(clip.y1, toInt(std::max(a.y, b.y)))});
}

// --- clip regions ------------------------------------------------------------

// EMR_EXTSELECTCLIPRGN: the region's rectangles (device pixels) combined
// with the present clip by the record's mode.
void TEmfPlayer::SelectClipRegion(const TRecord& r) {
  if (!r.Has(8, 8)) return;
  const uint32_t cb = base::LoadLE32(r.At(8)), mode = base::LoadLE32(r.At(12));
  enum : uint32_t { RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5 };
  if (mode < RGN_AND || mode > RGN_COPY) return;
  // A record without region data is only meaningful as a copy, where it lifts all clipping; for
  // the other modes it changes nothing.
  if (cb == 0) {
    if (mode == RGN_COPY) canvas_.ResetClip();  // no region: no clip
    return;
  }
  if (cb < 32 || !r.Has(16, cb)) return;
  const uint8_t* h = r.At(16);
  const uint32_t count = base::LoadLE32(h + 8);
  // The region data starts with 32 bytes of header and goes on with 16 bytes a rectangle. With cb
  // = 80 at most (80 - 32) / 16 = 3 fit, and a larger count rejects the record.
  if (count > (cb - 32) / 16) return;  // more rectangles than the record holds
  const int width = canvas_.Width(), height = canvas_.Height();
  const size_t pixels = size_t(width) * size_t(height);
  if (!canvas_.Spend(int64_t(pixels / 64) + count)) return;
  // The rectangles are already in device pixels, so they take only the frame mapping. ToCanvas
  // would wrongly apply the world transform and the mapping mode as well.
  auto toCanvasX = [this](double x) { return (x - frameLeft_) * scaleX_; };
  auto toCanvasY = [this](double y) { return (y - frameTop_) * scaleY_; };
  std::vector<uint8_t> added(pixels, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* q = h + 32 + size_t(i) * 16;
    // If the budget ends part-way, the mask is thrown away and the old clip stays, not one made
    // from some of the rectangles.
    if (!MarkRect(added, {toCanvasX(base::LoadLEInt32(q)), toCanvasY(base::LoadLEInt32(q + 4))},
                  {toCanvasX(base::LoadLEInt32(q + 8)), toCanvasY(base::LoadLEInt32(q + 12))}))
      return;
  }
  CombineClip(std::move(added), mode);
}

// Sets the rectangle's pixels to 1 by the same pixel-centre rule as FillRings, so a clip and a
// fill with equal coordinates cover the same pixels. False means only that the budget ran out; a
// rectangle covering no pixel is a success. Eight pixels cost one unit, as a whole row span is set
// at once.
bool TEmfPlayer::MarkRect(std::vector<uint8_t>& mask, TPoint a, TPoint b) {
  const int width = canvas_.Width(), height = canvas_.Height();
  // Pixels whose centres lie inside.
  auto edge = [](double v, int high) { return PixelBound(std::ceil(v - 0.5), 0, high); };
  const int x0 = edge(std::min(a.x, b.x), width), x1 = edge(std::max(a.x, b.x), width);
  const int y0 = edge(std::min(a.y, b.y), height), y1 = edge(std::max(a.y, b.y), height);
  if (x0 >= x1 || y0 >= y1) return true;
  if (!canvas_.Spend(int64_t(x1 - x0) * (y1 - y0) / 8)) return false;
  for (int y = y0; y < y1; ++y) std::memset(mask.data() + size_t(y) * width + x0, 1, size_t(x1 - x0));
  return true;
}

// EMR_EXCLUDECLIPRECT: the rectangle (logical units) leaves the clip.
void TEmfPlayer::ExcludeClip(const TRecord& r) {
  if (!r.Has(8, 16)) return;
  const TPoint a = ToCanvas({double(base::LoadLEInt32(r.At(8))), double(base::LoadLEInt32(r.At(12)))});
  const TPoint b = ToCanvas({double(base::LoadLEInt32(r.At(16))), double(base::LoadLEInt32(r.At(20)))});
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
  const size_t pixels = size_t(canvas_.Width()) * size_t(canvas_.Height());
  if (!canvas_.Spend(int64_t(pixels / 64) + 1)) return;
  std::vector<uint8_t> removed(pixels, 0);
  if (MarkRect(removed, a, b)) CombineClip(std::move(removed), 4);
}

// The clip becomes the present clip (rectangle and region) combined with
// `mask` by a region mode: 1 and, 2 or, 3 xor, 4 difference, 5 copy.
void TEmfPlayer::CombineClip(std::vector<uint8_t> added, uint32_t mode) {
  enum : uint32_t { RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5 };
  const int width = canvas_.Width(), height = canvas_.Height();
  // Always a new buffer: states saved earlier may still hold the present mask, so it must not be
  // changed in place.
  auto result = std::make_shared<std::vector<uint8_t>>(std::move(added));
  std::vector<uint8_t>& mask = *result;
  if (mode != RGN_COPY) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = mask.data() + size_t(y) * width;
      for (int x = 0; x < width; ++x) {
        // Inside must see the old clip, so the canvas is updated only after the whole mask is
        // done. The present clip counts as rectangle and mask together; copy mode skips this pass
        // and takes the new mask as it is.
        const bool now = canvas_.Inside(x, y), with = row[x] != 0;
        bool keep = false;
        switch (mode) {
          case RGN_AND: keep = now && with; break;
          case RGN_OR: keep = now || with; break;
          case RGN_XOR: keep = now != with; break;
          default: keep = now && !with; break;  // RGN_DIFF
        }
        row[x] = keep ? 1 : 0;
      }
    }
  }
  // Starts inverted, so the first set pixel defines all four sides; one pixel at (3, 2) gives 3,
  // 2, 4, 3. The box lets drawing skip rows and columns without looking at the mask. With no pixel
  // set it is replaced by an empty clip, so nothing more is painted.
  TMetafileCanvas::TClip bound{width, height, 0, 0};
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = mask.data() + size_t(y) * width;
    for (int x = 0; x < width; ++x) {
      if (row[x] == 0) continue;
      bound = {std::min(bound.x0, x), std::min(bound.y0, y), std::max(bound.x1, x + 1), std::max(bound.y1, y + 1)};
    }
  }
  if (bound.x0 >= bound.x1) bound = {0, 0, 0, 0};
  canvas_.SetClip(bound);
  canvas_.SetRegion(std::move(result));
}

// --- text --------------------------------------------------------------------

namespace {

constexpr uint32_t kMaxTextChars = 8192;
constexpr double kMaxGlyphPixels = 2048;
constexpr int32_t kDefaultTextPixels = 16;  // the stock fonts' size on a 96 dpi device
// Work units of loading one glyph outline, beside the pixels it covers: a
// file of many long strings ends within the canvas's budget.
constexpr int64_t kGlyphLoadCost = 4096;

bool Contains(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

void TEmfPlayer::CreateFont(const TRecord& r) {
  // The handle, then the LOGFONTW (92 bytes); the longer forms add to it.
  if (!r.Has(8, 4 + 92)) return;
  const uint32_t index = base::LoadLE32(r.At(8));
  if (index == 0 || index >= objects_.size()) return;
  const uint8_t* f = r.At(12);
  TLogFont font;
  font.height = base::LoadLEInt32(f);
  font.escapement = base::LoadLEInt32(f + 8);
  font.weight = base::LoadLEInt32(f + 16);
  font.italic = f[20] != 0;
  font.underline = f[21] != 0;
  font.strikeOut = f[22] != 0;
  font.pitchAndFamily = f[27];
  for (int i = 0; i < 32; ++i) {
    const uint16_t c = base::LoadLE16(f + 28 + 2 * i);
    if (c == 0) break;
    // Letters outside ASCII are dropped, since the name is only searched for lower-case ASCII
    // words in FaceFor.
    if (c < 128) font.faceName.push_back(base::AsciiLower(char(c)));
  }
  TObject& o = objects_[index];
  o = TObject{};
  o.kind = TObjectKind::font;
  o.font = font;
}

// The DejaVu face closest to the logical font: monospaced, serif or sans by
// name and family, bold from semi-bold up, slanted when italic.
FT_Face TEmfPlayer::FaceFor(const TLogFont& font) {
  // FreeType is started on the first text that needs it, so a picture without text does not pay
  // for it. A failed start is remembered and not tried again for each string.
  if (fonts_ == nullptr) {
    if (fontsFailed_) return nullptr;
    if (FT_Init_FreeType(&fonts_) != 0) {
      fonts_ = nullptr;
      fontsFailed_ = true;
      return nullptr;
    }
  }
  const std::string& name = font.faceName;
  const uint8_t family = font.pitchAndFamily & 0xF0;
  std::string base = "DejaVuSans";
  // The monospaced test comes first and wins over the others. For the rest, "sans" in the name
  // blocks the serif face, because a name such as "ms sans serif" contains "serif" as well.
  if ((font.pitchAndFamily & 3) == 1 || family == 0x30 || Contains(name, {"courier", "mono", "consol", "fixed"}))
    base = "DejaVuSansMono";
  else if (family == 0x10 || Contains(name, {"times", "serif", "roman", "georgia", "garamond", "cambria", "book"}))
    if (!Contains(name, {"sans"})) base = "DejaVuSerif";
  const bool bold = font.weight >= 600;
  std::string style;
  if (bold) style = "Bold";
  // The serif files call their slanted style Italic, the others Oblique. A bold slanted sans gives
  // DejaVuSans-BoldOblique.ttf.
  if (font.italic) style += base == "DejaVuSerif" ? "Italic" : "Oblique";
  const std::string file = std::string(EmfFontFolder) + base + (style.empty() ? "" : "-" + style) + ".ttf";
  // Looked up before opening, and a null entry counts as found, so a file that failed to load is
  // not tried again for every string.
  auto found = faces_.find(file);
  if (found != faces_.end()) return found->second;
  FT_Face face = nullptr;
  if (FT_New_Face(fonts_, file.c_str(), 0, &face) != 0) face = nullptr;
  if (face == nullptr && file != std::string(EmfFontFolder) + "DejaVuSans.ttf") {
    // Any face is better than none.
    faces_[file] = nullptr;
    TLogFont plain;
    return faces_[file] = FaceFor(plain);
  }
  faces_[file] = face;
  return face;
}

void TEmfPlayer::FillCanvasQuad(TPoint a, TPoint b, TPoint c, TPoint d, TRGB colour) {
  FillRings(canvas_, {{a, b, c, d}}, false, [colour](int, int, uint8_t* p) { PutPixel(p, colour); });
}

// EMR_EXTTEXTOUTW / EMR_EXTTEXTOUTA: the opaque box, then the string along
// its baseline from the reference point as the text alignment places it,
// with the record's advances when it has them.
void TEmfPlayer::TextOut(const TRecord& r, bool wide) {
  // Bounds, graphics mode and scales, then the EMRTEXT up to its dx offset.
  if (!r.Has(36, 40)) return;
  TPoint reference{double(base::LoadLEInt32(r.At(36))), double(base::LoadLEInt32(r.At(40)))};
  const uint32_t chars = base::LoadLE32(r.At(44));
  const uint32_t offString = base::LoadLE32(r.At(48));
  const uint32_t options = base::LoadLE32(r.At(52));
  const double l = base::LoadLEInt32(r.At(56)), t = base::LoadLEInt32(r.At(60)), rt = base::LoadLEInt32(r.At(64)),
               b = base::LoadLEInt32(r.At(68));
  const uint32_t offDx = base::LoadLE32(r.At(72));
  const TPoint boxA = ToCanvas({l, t}), boxB = ToCanvas({rt, t}), boxC = ToCanvas({rt, b}), boxD = ToCanvas({l, b});
  // The box is painted before the string is checked, so a record with no characters still works as
  // a filled rectangle.
  if (options & ETO_OPAQUE) FillCanvasQuad(boxA, boxB, boxC, boxD, dc_.bkColour);

  const uint64_t unit = wide ? 2 : 1;
  if (chars == 0 || chars > kMaxTextChars || !r.Has(offString, uint64_t(chars) * unit)) return;
  // Glyph indexes belong to the font the file was made with, which is not here.
  if (options & ETO_GLYPH_INDEX) return;
  // Code points, each with the index of its first unit (for the advances).
  std::vector<char32_t> text;
  std::vector<uint32_t> firstUnit;
  for (uint32_t i = 0; i < chars; ++i) {
    char32_t c;
    const uint32_t first = i;
    if (wide) {
      c = base::LoadLE16(r.At(offString + uint64_t(i) * 2));
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < chars) {
        const char32_t low = base::LoadLE16(r.At(offString + uint64_t(i + 1) * 2));
        if (low >= 0xDC00 && low < 0xE000) {
          // Joins a surrogate pair into one code point and skips its second unit: 0xD83D and
          // 0xDE00 give 0x1F600. A lone surrogate is kept as it stands.
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    } else {
      c = base::Windows1252ToUnicode(*r.At(offString + i));
    }
    text.push_back(c);
    firstUnit.push_back(first);
  }
  // Advances in logical units, one a unit, when the record has them all.
  std::vector<double> dx;
  // With ETO_PDY each character has an x and a y advance, so entries are 8 bytes apart and only
  // the x part is read. If the table does not fit in the record, dx stays empty and the font's own
  // advances are used.
  const uint64_t perDx = (options & ETO_PDY) ? 8 : 4;
  if (offDx != 0 && r.Has(offDx, uint64_t(chars) * perDx)) {
    dx.resize(chars);
    for (uint32_t i = 0; i < chars; ++i) dx[i] = base::LoadLEInt32(r.At(offDx + uint64_t(i) * perDx));
  }

  const bool updateCp = (dc_.textAlign & TA_UPDATECP) != 0;
  if (updateCp) reference = dc_.current;
  const TPoint origin = ToCanvas(reference);
  // One logical unit along each axis, measured on the canvas, gives the text scale even under a
  // rotated world. An axis that collapses to 0 is refused below, since both values are used as
  // divisors.
  const TPoint alongX = ToCanvas({reference.x + 1, reference.y}), alongY = ToCanvas({reference.x, reference.y + 1});
  const double sx = std::hypot(alongX.x - origin.x, alongX.y - origin.y);
  const double sy = std::hypot(alongY.x - origin.x, alongY.y - origin.y);
  if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(origin.x) || !std::isfinite(origin.y) || sx <= 0 ||
      sy <= 0)
    return;
  FT_Face face = FaceFor(dc_.font);
  if (face == nullptr) return;

  // The em in canvas pixels: a negative height is the em, a positive one the
  // whole cell.
  double em = 0;
  if (dc_.font.height < 0) {
    em = -double(dc_.font.height) * sy;
  } else if (dc_.font.height > 0) {
    const double cell = double(face->ascender) - double(face->descender);
    // The cell height is scaled down to the em by the face's own proportions. With an em of 1000
    // units and a cell of 1250, a height of 25 pixels gives an em of 20.
    em = double(dc_.font.height) * sy * (cell > 0 ? face->units_per_EM / cell : 1);
  } else {
    // The default size is counted in device pixels, so it follows the picture's scaling but not
    // the mapping mode.
    em = kDefaultTextPixels * scaleY_;
  }
  if (!std::isfinite(em) || em < 1) return;
  em = std::min(em, kMaxGlyphPixels);
  // Sizes are in 1/64 point, and at 72 dpi a point is a pixel, so an em of 20 pixels is passed as
  // 1280.
  if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(em * 64)), 72, 72) != 0) return;
  double angle = double(dc_.font.escapement % 3600) / 10 * std::numbers::pi / 180;
  // In the advanced graphics mode the world transform turns the text too:
  // the baseline follows the logical x axis.
  constexpr uint32_t GM_ADVANCED = 2;
  const bool advanced = base::LoadLE32(r.At(24)) == GM_ADVANCED;
  // The canvas y axis points down while angles count counter-clockwise, so the y difference is
  // negated.
  if (advanced) angle += std::atan2(-(alongX.y - origin.y), alongX.x - origin.x);
  const double cosA = std::cos(angle), sinA = std::sin(angle);
  // The em is sized by the vertical scale, so the difference in the horizontal scale goes into the
  // matrix: sx = 3 and sy = 2 make glyphs 1.5 times as wide. The matrix is 16.16 fixed point,
  // hence the factor 65536.
  const double stretch = std::clamp(sx / sy, 0.01, 100.0);
  FT_Matrix matrix;
  matrix.xx = FT_Fixed(std::lround(cosA * stretch * 65536));
  matrix.xy = FT_Fixed(std::lround(-sinA * 65536));
  matrix.yx = FT_Fixed(std::lround(sinA * stretch * 65536));
  matrix.yy = FT_Fixed(std::lround(cosA * 65536));
  const bool rotated = std::fabs(std::remainder(angle, 2 * std::numbers::pi)) > 1e-9;
  const FT_Int32 loadFlags = FT_LOAD_NO_BITMAP | (rotated || stretch != 1 ? FT_LOAD_NO_HINTING : 0);
  FT_Set_Transform(face, &matrix, nullptr);

  // Baseline direction and the direction down the page, in canvas pixels.
  const TPoint along{cosA, -sinA}, down{sinA, cosA};
  // Advances along the baseline.
  std::vector<double> advance(text.size(), 0);
  double width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!dx.empty()) {
      const uint32_t last = i + 1 < text.size() ? firstUnit[i + 1] : chars;
      // Advances are stored per UTF-16 unit, so a character made from a surrogate pair gets the
      // sum of both.
      for (uint32_t u = firstUnit[i]; u < last; ++u) advance[i] += dx[u] * sx;
    } else if (canvas_.Spend(kGlyphLoadCost) && FT_Load_Char(face, FT_ULong(text[i]), loadFlags) == 0) {
      // FreeType turns the advance with the matrix, so the length of the vector is the distance
      // along the baseline. It is in 1/64 pixel.
      advance[i] = std::hypot(double(face->glyph->advance.x), double(face->glyph->advance.y)) / 64;
    }
    width += advance[i];
  }
  const double ascent = double(face->size->metrics.ascender) / 64;
  const double descent = -double(face->size->metrics.descender) / 64;
  // The distance from the reference point down to the baseline. Top alignment needs the full
  // ascent and bottom alignment moves up by the descent. Baseline is tested before bottom and
  // centre before right, as each of the former's masks contains the latter's bit.
  double lift = ascent;  // TA_TOP
  if ((dc_.textAlign & TA_BASELINE) == TA_BASELINE)
    lift = 0;
  else if (dc_.textAlign & TA_BOTTOM)
    lift = -descent;
  double shift = 0;  // TA_LEFT
  if ((dc_.textAlign & TA_CENTER) == TA_CENTER)
    shift = -width / 2;
  else if (dc_.textAlign & TA_RIGHT)
    shift = -width;
  const TPoint start{origin.x + down.x * lift + along.x * shift, origin.y + down.y * lift + along.y * shift};
  if (updateCp) {
    // The current position moves past the text (before it when right-aligned).
    const double direction = alongX.x >= origin.x ? 1 : -1;
    if ((dc_.textAlign & TA_CENTER) != TA_CENTER)
      dc_.current.x += direction * ((dc_.textAlign & TA_RIGHT) ? -width : width) / sx;
  }

  const TMetafileCanvas::TClip outer = canvas_.Clip();
  if (options & ETO_CLIPPED) {
    auto toInt = [](double v) { return int(std::clamp(std::round(v), -1e9, 1e9)); };
    const double x0 = std::min({boxA.x, boxC.x}), x1 = std::max({boxA.x, boxC.x});
    const double y0 = std::min({boxA.y, boxC.y}), y1 = std::max({boxA.y, boxC.y});
    canvas_.SetClip({std::max(outer.x0, toInt(x0)), std::max(outer.y0, toInt(y0)), std::min(outer.x1, toInt(x1)),
                     std::min(outer.y1, toInt(y1))});
  }
  auto at = [&](double a, double d) {
    return TPoint{start.x + along.x * a + down.x * d, start.y + along.y * a + down.y * d};
  };
  // An opaque background mode fills the character cells.
  if (dc_.opaqueBk && width != 0)
    FillCanvasQuad(at(0, -ascent), at(width, -ascent), at(width, descent), at(0, descent), dc_.bkColour);

  const TRGB colour = dc_.textColour;
  // Read after the clipped option has narrowed the canvas's clip, so the glyph loop keeps to the
  // text box as well.
  const auto clip = canvas_.Clip();
  std::vector<uint8_t> coverage;
  double pen = 0;
  for (size_t i = 0; i < text.size() && !canvas_.Exhausted(); ++i) {
    const TPoint p = at(pen, 0);
    pen += advance[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    // Glyphs that cannot reach the clip are not rendered at all.
    const double reach = em * (stretch + 1) * 2;
    if (p.x + reach < clip.x0 || p.x - reach > clip.x1 || p.y + reach < clip.y0 || p.y - reach > clip.y1) continue;
    const double ix = std::floor(p.x), iy = std::floor(p.y);
    // The position is split into a whole pixel and a fraction in 1/64 pixel, so glyphs are placed
    // between pixels. The y fraction changes sign because FreeType's y axis points up.
    FT_Vector delta{FT_Pos(std::lround((p.x - ix) * 64)), FT_Pos(std::lround(-(p.y - iy) * 64))};
    FT_Set_Transform(face, &matrix, &delta);
    if (!canvas_.Spend(kGlyphLoadCost)) break;
    if (FT_Load_Char(face, FT_ULong(text[i]), loadFlags) != 0) continue;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    // Only the part of the glyph inside the clip is rasterized, so a glyph
    // far larger than the picture costs no more than the picture.
    FT_Outline& outline = face->glyph->outline;
    FT_BBox box;
    FT_Outline_Get_CBox(&outline, &box);
    const double gx0 = ix + std::floor(box.xMin / 64.0), gx1 = ix + std::ceil(box.xMax / 64.0);
    const double gy0 = iy - std::ceil(box.yMax / 64.0), gy1 = iy - std::floor(box.yMin / 64.0);
    const int x0 = PixelBound(gx0, clip.x0, clip.x1), x1 = PixelBound(gx1, clip.x0, clip.x1);
    const int y0 = PixelBound(gy0, clip.y0, clip.y1), y1 = PixelBound(gy1, clip.y0, clip.y1);
    if (x0 >= x1 || y0 >= y1) continue;
    if (!canvas_.Spend(int64_t(x1 - x0) * (y1 - y0))) break;
    // Must be zeroed for every glyph, since the buffer is reused and FreeType draws into it
    // without clearing it.
    coverage.assign(size_t(x1 - x0) * size_t(y1 - y0), 0);
    FT_Bitmap target;
    FT_Bitmap_Init(&target);
    target.width = unsigned(x1 - x0);
    target.rows = unsigned(y1 - y0);
    // A positive pitch means that the first row in memory is the top one, the same order as the
    // canvas.
    target.pitch = x1 - x0;
    target.buffer = coverage.data();
    target.num_grays = 256;
    target.pixel_mode = FT_PIXEL_MODE_GRAY;
    // Canvas pixel (x, y) is target column x - x0, row y - y0 from the top.
    FT_Outline_Translate(&outline, FT_Pos((ix - x0) * 64), FT_Pos((y1 - iy) * 64));
    if (FT_Outline_Get_Bitmap(fonts_, &outline, &target) != 0) continue;
    for (int y = y0; y < y1; ++y) {
      const uint8_t* cover = coverage.data() + size_t(y - y0) * size_t(x1 - x0);
      uint8_t* line = canvas_.Row(y);
      for (int x = x0; x < x1; ++x) {
        const unsigned a = cover[x - x0];
        if (a == 0 || !canvas_.InRegion(x, y)) continue;
        uint8_t* q = line + size_t(x) * 3;
        // Mixes the text colour with what is there by coverage, and 127 rounds to the nearest
        // value. Black on 255 with a = 128 gives (255 * 127 + 127) / 255 = 127.
        q[0] = uint8_t((q[0] * (255 - a) + colour.b * a + 127) / 255);
        q[1] = uint8_t((q[1] * (255 - a) + colour.g * a + 127) / 255);
        q[2] = uint8_t((q[2] * (255 - a) + colour.r * a + 127) / 255);
      }
    }
  }
  // The face is shared by later strings through faces_, so the transform must not stay on it.
  FT_Set_Transform(face, nullptr, nullptr);
  // Underline and strike-out as bars along the baseline.
  if ((dc_.font.underline || dc_.font.strikeOut) && width != 0 && face->units_per_EM > 0) {
    const double unitPx = em / face->units_per_EM;
    const double thick = std::max(1.0, face->underline_thickness * unitPx);
    if (dc_.font.underline) {
      const double y = -face->underline_position * unitPx;
      FillCanvasQuad(at(0, y - thick / 2), at(width, y - thick / 2), at(width, y + thick / 2), at(0, y + thick / 2),
                     colour);
    }
    if (dc_.font.strikeOut) {
      const double y = -ascent / 3;
      FillCanvasQuad(at(0, y - thick / 2), at(width, y - thick / 2), at(width, y + thick / 2), at(0, y + thick / 2),
                     colour);
    }
  }
  // Puts back the rectangle from before the text. No return lies between the narrowing and this
  // line; one added there would leave the clip too small for all later records.
  if (options & ETO_CLIPPED) canvas_.SetClip(outer);
}
// The ternary raster operation applied per bit to pattern, source and
// destination.
uint8_t Rop3(uint8_t rop, uint8_t p, uint8_t s, uint8_t d) {
  uint8_t result = 0;
  for (int i = 0; i < 8; ++i) {
    if (!((rop >> i) & 1)) continue;
    const uint8_t mp = (i & 4) ? p : uint8_t(~p), ms = (i & 2) ? s : uint8_t(~s), md = (i & 1) ? d : uint8_t(~d);
    result |= uint8_t(mp & ms & md);
  }
  return result;
}

// Draws a bitmap, or a pure pattern operation, into a rectangle. The records differ only in where
// their fields lie; after the switch all share one path that decodes the source, maps the corners
// and runs the raster operation on each pixel. A world rotation is not followed: only two corners
// are mapped, and they span an upright rectangle.
void TEmfPlayer::Blit(const TRecord& r) {
  // Destination rectangle (logical), source rectangle (bitmap pixels), the
  // bitmap pieces and the raster operation, by record kind.
  double xDest, yDest, cxDest, cyDest;
  int64_t xSrc, ySrc, cxSrc, cySrc;
  uint64_t offBmi, cbBmi, offBits, cbBits;
  uint32_t rop;
  bool dibOrigin = false;  // source y counted from the bottom of a bottom-up DIB
  switch (r.type) {
    case EMR_STRETCHDIBITS:
      if (!r.Has(8, 72)) return;
      xDest = base::LoadLEInt32(r.At(24)); yDest = base::LoadLEInt32(r.At(28));
      xSrc = base::LoadLEInt32(r.At(32)); ySrc = base::LoadLEInt32(r.At(36)); cxSrc = base::LoadLEInt32(r.At(40)); cySrc = base::LoadLEInt32(r.At(44));
      offBmi = base::LoadLE32(r.At(48)); cbBmi = base::LoadLE32(r.At(52)); offBits = base::LoadLE32(r.At(56)); cbBits = base::LoadLE32(r.At(60));
      rop = base::LoadLE32(r.At(68));
      cxDest = base::LoadLEInt32(r.At(72)); cyDest = base::LoadLEInt32(r.At(76));
      dibOrigin = true;
      break;
    case EMR_SETDIBITSTODEVICE:
      if (!r.Has(8, 68)) return;
      xDest = base::LoadLEInt32(r.At(24)); yDest = base::LoadLEInt32(r.At(28));
      xSrc = base::LoadLEInt32(r.At(32)); ySrc = base::LoadLEInt32(r.At(36)); cxSrc = base::LoadLEInt32(r.At(40)); cySrc = base::LoadLEInt32(r.At(44));
      offBmi = base::LoadLE32(r.At(48)); cbBmi = base::LoadLE32(r.At(52)); offBits = base::LoadLE32(r.At(56)); cbBits = base::LoadLE32(r.At(60));
      rop = 0x00CC0020;
      cxDest = double(cxSrc); cyDest = double(cySrc);
      dibOrigin = true;
      break;
    case EMR_BITBLT:
    case EMR_STRETCHBLT:
      if (!r.Has(8, r.type == EMR_STRETCHBLT ? 100 : 92)) return;
      xDest = base::LoadLEInt32(r.At(24)); yDest = base::LoadLEInt32(r.At(28)); cxDest = base::LoadLEInt32(r.At(32)); cyDest = base::LoadLEInt32(r.At(36));
      rop = base::LoadLE32(r.At(40));
      xSrc = base::LoadLEInt32(r.At(44)); ySrc = base::LoadLEInt32(r.At(48));
      offBmi = base::LoadLE32(r.At(84)); cbBmi = base::LoadLE32(r.At(88)); offBits = base::LoadLE32(r.At(92)); cbBits = base::LoadLE32(r.At(96));
      if (r.type == EMR_STRETCHBLT) {
        cxSrc = base::LoadLEInt32(r.At(100)); cySrc = base::LoadLEInt32(r.At(104));
      } else {
        cxSrc = int64_t(cxDest); cySrc = int64_t(cyDest);
      }
      break;
    default: return;
  }
  const uint8_t rop3 = uint8_t(rop >> 16);
  // Compares the results for source bit 1 with those for source bit 0; if they agree the source
  // has no effect. For 0xF0 both sides are 0x30, so no bitmap is needed; for 0xCC they are 0x33
  // and 0.
  const bool usesSource = ((rop3 >> 2) & 0x33) != (rop3 & 0x33);

  TImgBitmap source;
  source.SetLocation(imgInMemory);
  if (usesSource) {
    if (cbBmi == 0 || !r.Has(offBmi, cbBmi) || !r.Has(offBits, cbBits)) return;
    const auto bmi = r.bytes.subspan(size_t(offBmi), size_t(cbBmi));
    if (!DibDataFits(bmi, int64_t(cbBits), true)) return;
    if (DIBToBitmap(bmi, source, r.bytes.subspan(size_t(offBits), size_t(cbBits))) == 0) return;
    if (source.PixelFormat() != imgBGR24) source.SetPixelFormat(imgBGR24);
    // The pixel loop copies three bytes a pixel, so a bitmap that did not become 24-bit must not
    // go on.
    if (source.PixelFormat() != imgBGR24) return;
    TDibHeader dh;
    // Turns a y counted from the bottom into one from the top. For a bitmap 100 high, ySrc = 10
    // and cySrc = 20 give 70. Top-down bitmaps have a negative height in the header and need no
    // change.
    if (dibOrigin && ReadDibHeader(bmi, dh) && dh.height > 0) ySrc = int64_t(source.Height()) - ySrc - cySrc;
  }
  if (usesSource && (cxSrc == 0 || cySrc == 0)) return;

  const TPoint a = ToCanvas({xDest, yDest}), b = ToCanvas({xDest + cxDest, yDest + cyDest});
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
  if (a.x == b.x || a.y == b.y) return;
  const auto clip = canvas_.Clip();
  const double left = std::min(a.x, b.x), right = std::max(a.x, b.x);
  const double top = std::min(a.y, b.y), bottom = std::max(a.y, b.y);
  const int x0 = PixelBound(std::ceil(left - 0.5), clip.x0, clip.x1);
  const int x1 = PixelBound(std::ceil(right - 0.5), clip.x0, clip.x1);
  const int y0 = PixelBound(std::ceil(top - 0.5), clip.y0, clip.y1);
  const int y1 = PixelBound(std::ceil(bottom - 0.5), clip.y0, clip.y1);
  if (x0 >= x1 || y0 >= y1) return;
  if (!canvas_.Spend(int64_t(x1 - x0) * (y1 - y0))) return;

  const TRGB pattern = dc_.brush.colour;
  const int sw = source.Width(), sh = source.Height();
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = canvas_.Row(y);
    // Position inside the destination rectangle, 0..1, following its direction.
    const double v = ((y + 0.5) - a.y) / (b.y - a.y);
    const int64_t sy = ySrc + int64_t(std::floor(v * double(cySrc)));
    const uint8_t* srcRow = usesSource && sy >= 0 && sy < sh ? source.GetScanline(int(sy)) : nullptr;
    for (int x = x0; x < x1; ++x) {
      if (!canvas_.InRegion(x, y)) continue;
      uint8_t* p = row + size_t(x) * 3;
      uint8_t s[3] = {0, 0, 0};
      if (usesSource) {
        const double u = ((x + 0.5) - a.x) / (b.x - a.x);
        const int64_t sx = xSrc + int64_t(std::floor(u * double(cxSrc)));
        if (srcRow == nullptr || sx < 0 || sx >= sw) continue;  // outside the bitmap: left as is
        std::memcpy(s, srcRow + size_t(sx) * 3, 3);
      }
      const uint8_t pat[3] = {pattern.b, pattern.g, pattern.r};
      for (int c = 0; c < 3; ++c) p[c] = Rop3(rop3, pat[c], s[c], p[c]);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

bool DibDataFits(std::span<const uint8_t> info, int64_t pixelBytes, bool allowRunLength) {
  TDibHeader h;
  if (!ReadDibHeader(info, h) || pixelBytes < 0) return false;
  // A negative height means top-down rows and is allowed. The smallest int32 is not, as its
  // magnitude does not fit an int32.
  if (h.width <= 0 || h.height == 0 || h.height == INT32_MIN) return false;
  const int64_t rows = h.height < 0 ? -int64_t(h.height) : int64_t(h.height);
  if (!ImageSizeAllowed(h.width, rows, imgBGR24)) return false;
  // Colour counts beyond a palette's 256 entries make decoders walk billions
  // of entries.
  if (h.colorsUsed > 256 || h.colorsImportant > 256) return false;
  const int bits = h.bitCount;
  if ((h.compression == BI_RLE8 && bits == 8) || (h.compression == BI_RLE4 && bits == 4))
    return allowRunLength && int64_t(h.width) * rows <= pixelBytes * 256;
  if (h.compression != BI_RGB && h.compression != BI_BITFIELDS) return false;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return false;
  return DibRowLength(h.width, bits) * rows <= pixelBytes;
}

// Every field read here lies within the first 88 bytes, which the size test guarantees. Use h only
// when the result is true: the last check fails after the fields have been filled in.
bool ReadEmfHeader(std::span<const uint8_t> data, TEmfHeaderInfo& h) {
  if (data.size() < kHeaderMinimum) return false;
  const uint8_t* p = data.data();
  const uint32_t size = base::LoadLE32(p + 4);
  if (base::LoadLE32(p) != EMR_HEADER || size < kHeaderMinimum || size % 4 != 0 || size > data.size()) return false;
  if (base::LoadLE32(p + 40) != kEmfSignature) return false;
  h.boundsLeft = base::LoadLEInt32(p + 8);
  h.boundsTop = base::LoadLEInt32(p + 12);
  h.boundsRight = base::LoadLEInt32(p + 16);
  h.boundsBottom = base::LoadLEInt32(p + 20);
  h.frameLeft = base::LoadLEInt32(p + 24);
  h.frameTop = base::LoadLEInt32(p + 28);
  h.frameRight = base::LoadLEInt32(p + 32);
  h.frameBottom = base::LoadLEInt32(p + 36);
  h.bytes = base::LoadLE32(p + 48);
  h.records = base::LoadLE32(p + 52);
  h.handles = base::LoadLE16(p + 56);
  h.deviceCx = base::LoadLEInt32(p + 72);
  h.deviceCy = base::LoadLEInt32(p + 76);
  h.millimetersCx = base::LoadLEInt32(p + 80);
  h.millimetersCy = base::LoadLEInt32(p + 84);
  // A byte count beyond the data is cut to it; one below the header is wrong.
  if (h.bytes < size) return false;
  // The header size was already found to fit the data, so the cut value still covers the whole
  // header.
  if (h.bytes > data.size()) h.bytes = uint32_t(data.size());
  return true;
}

TFrameRect EmfFrameInDevicePixels(const TEmfHeaderInfo& h) {
  if (h.millimetersCx > 0 && h.millimetersCy > 0 && h.deviceCx > 0 && h.deviceCy > 0 &&
      h.frameRight != h.frameLeft && h.frameBottom != h.frameTop) {
    // The frame is in hundredths of a millimetre. A device of 1024 pixels on 320 mm gives 1024 /
    // 32000 = 0.032 pixels a unit, so a frame 10000 wide is 320 pixels.
    const double sx = double(h.deviceCx) / (double(h.millimetersCx) * 100);
    const double sy = double(h.deviceCy) / (double(h.millimetersCy) * 100);
    return {h.frameLeft * sx, h.frameTop * sy, h.frameRight * sx, h.frameBottom * sy};
  }
  // No usable frame: the bounds, which are inclusive device pixels.
  return {double(h.boundsLeft), double(h.boundsTop), double(h.boundsRight) + 1, double(h.boundsBottom) + 1};
}

// Swapped frame sides give the same size as ordered ones. A side beyond 1e9 is reported as 0,
// which keeps the rounding within int and tells the caller that there is no usable size; PlayEmf
// refuses a canvas without area.
void EmfNaturalSize(const TEmfHeaderInfo& header, int& width, int& height) {
  const TFrameRect f = EmfFrameInDevicePixels(header);
  auto side = [](double v) {
    v = std::fabs(v);
    return v > 1e9 ? 0 : int(std::lround(v));
  };
  width = side(f.right - f.left);
  height = side(f.bottom - f.top);
}

// The header must come from a successful ReadEmfHeader on the same data. True means that records
// were walked, not that anything visible was drawn or that the file was complete.
bool PlayEmf(std::span<const uint8_t> data, const TEmfHeaderInfo& header, TMetafileCanvas& canvas) {
  if (canvas.Width() <= 0 || canvas.Height() <= 0) return false;
  TEmfPlayer player(data, header, canvas);
  return player.Play();
}

}  // namespace img

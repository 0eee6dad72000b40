#include "imaging/sources/metafile.h"

#include <libwmf/api.h>
#include <libwmf/gd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <span>

#include "base/byte_order.h"
#include "imaging/container/dib.h"
#include "imaging/sources/emf_player.h"
#include "platform/os/paths.h"
#include "platform/os/process_io.h"

// The GD back end's image release; declared in libwmf's bundled GD header,
// which needs include paths of its own.
struct gdImageStruct;
extern "C" void gdImageDestroy(gdImageStruct* image);

namespace img {

namespace {

// Larger files are refused before they are read whole.
constexpr int64_t kMaxMetafileBytes = int64_t(256) << 20;


// a x b / c rounded to nearest, for a, b >= 0 and c > 0.
int64_t MulDivRound(int64_t a, int64_t b, int64_t c) { return (a * b + c / 2) / c; }

// ---------------------------------------------------------------------------
// WMF: the records are checked and copied into a clean stream before libwmf
// sees them.

constexpr uint32_t kPlaceableKey = 0x9AC6CDD7;
constexpr size_t kPlaceableSize = 22;
constexpr size_t kWmfHeaderSize = 18;
// Records one load reads at most; the rest of a larger file is dropped.
constexpr size_t kMaxWmfRecords = 200000;

enum : uint16_t {
  META_EOF = 0x0000,
  META_SAVEDC = 0x001E,
  META_SETBKMODE = 0x0102,
  META_SETMAPMODE = 0x0103,
  META_SETROP2 = 0x0104,
  META_SETRELABS = 0x0105,
  META_SETPOLYFILLMODE = 0x0106,
  META_SETSTRETCHBLTMODE = 0x0107,
  META_SETTEXTCHAREXTRA = 0x0108,
  META_RESTOREDC = 0x0127,
  META_INVERTREGION = 0x012A,
  META_PAINTREGION = 0x012B,
  META_SELECTCLIPREGION = 0x012C,
  META_SELECTOBJECT = 0x012D,
  META_SETTEXTALIGN = 0x012E,
  META_DIBCREATEPATTERNBRUSH = 0x0142,
  META_DELETEOBJECT = 0x01F0,
  META_CREATEPATTERNBRUSH = 0x01F9,
  META_SETBKCOLOR = 0x0201,
  META_SETTEXTCOLOR = 0x0209,
  META_SETTEXTJUSTIFICATION = 0x020A,
  META_SETWINDOWORG = 0x020B,
  META_SETWINDOWEXT = 0x020C,
  META_SETVIEWPORTORG = 0x020D,
  META_SETVIEWPORTEXT = 0x020E,
  META_OFFSETWINDOWORG = 0x020F,
  META_OFFSETVIEWPORTORG = 0x0211,
  META_LINETO = 0x0213,
  META_MOVETO = 0x0214,
  META_OFFSETCLIPRGN = 0x0220,
  META_FILLREGION = 0x0228,
  META_SETMAPPERFLAGS = 0x0231,
  META_SELECTPALETTE = 0x0234,
  META_CREATEPALETTE = 0x00F7,
  META_CREATEPENINDIRECT = 0x02FA,
  META_CREATEFONTINDIRECT = 0x02FB,
  META_CREATEBRUSHINDIRECT = 0x02FC,
  META_POLYGON = 0x0324,
  META_POLYLINE = 0x0325,
  META_SCALEWINDOWEXT = 0x0410,
  META_SCALEVIEWPORTEXT = 0x0412,
  META_EXCLUDECLIPRECT = 0x0415,
  META_INTERSECTCLIPRECT = 0x0416,
  META_ELLIPSE = 0x0418,
  META_FLOODFILL = 0x0419,
  META_RECTANGLE = 0x041B,
  META_SETPIXEL = 0x041F,
  META_FRAMEREGION = 0x0429,
  META_TEXTOUT = 0x0521,
  META_POLYPOLYGON = 0x0538,
  META_EXTFLOODFILL = 0x0548,
  META_ROUNDRECT = 0x061C,
  META_PATBLT = 0x061D,
  META_ESCAPE = 0x0626,
  META_CREATEREGION = 0x06FF,
  META_ARC = 0x0817,
  META_PIE = 0x081A,
  META_CHORD = 0x0830,
  META_DIBBITBLT = 0x0940,
  META_EXTTEXTOUT = 0x0A32,
  META_DIBSTRETCHBLT = 0x0B41,
  META_SETDIBTODEV = 0x0D33,
  META_STRETCHDIB = 0x0F43,
};

// Parameter words every record of a fixed layout needs at least; -1 for the
// records whose layout is checked on its own, 0 for records not passed on.
int FixedParameterWords(uint16_t function) {
  switch (function) {
    case META_SETBKMODE: case META_SETMAPMODE: case META_SETROP2: case META_SETRELABS:
    case META_SETPOLYFILLMODE: case META_SETSTRETCHBLTMODE: case META_SETTEXTCHAREXTRA:
    case META_RESTOREDC: case META_SETTEXTALIGN: case META_SELECTPALETTE:
      return 1;
    case META_SETBKCOLOR: case META_SETTEXTCOLOR: case META_SETTEXTJUSTIFICATION:
    case META_SETVIEWPORTORG: case META_OFFSETWINDOWORG: case META_OFFSETVIEWPORTORG:
    case META_LINETO: case META_MOVETO: case META_SETMAPPERFLAGS:
    case META_SETWINDOWORG: case META_OFFSETCLIPRGN:
      return 2;
    case META_EXCLUDECLIPRECT: case META_INTERSECTCLIPRECT: case META_ELLIPSE: case META_RECTANGLE:
    case META_SETPIXEL: case META_FLOODFILL:
      return 4;
    case META_EXTFLOODFILL: return 5;
    case META_ROUNDRECT: case META_PATBLT: return 6;
    case META_ARC: case META_PIE: case META_CHORD: return 8;
    default: return -1;
  }
}

struct TWmfLayout {
  bool placeable = false;
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  uint16_t inch = 0;
  uint16_t objects = 0;
  bool hasWindowOrg = false, hasWindowExt = false;
  int16_t winOrgX = 0, winOrgY = 0, winExtX = 0, winExtY = 0;
  std::vector<uint8_t> records;  // checked records, without header and EOF
  // Bytes of `records` that set the picture up before its first drawing
  // record (all of them when nothing is drawn).
  size_t setupEnd = SIZE_MAX;
};

// The DIB at `dib` (header, masks, colour table, pixels) must be one whose
// pixels fit the bytes that follow; run-length data is not handed on.
bool DibFits(std::span<const uint8_t> dib) {
  TDibHeader h;
  if (!ReadDibHeader(dib, h) || h.colorsUsed > 256) return false;
  const int64_t masks = h.compression == BI_BITFIELDS && h.size == uint32_t(DibHeaderSize) ? 12 : 0;
  const int64_t table =
      h.colorsUsed != 0 ? int64_t(h.colorsUsed) : h.bitCount <= 8 ? int64_t(1) << (h.bitCount & 15) : 0;
  const int64_t pixels = int64_t(dib.size()) - int64_t(h.size) - masks - table * 4;
  return DibDataFits(dib, pixels, false);
}

enum class TRecordCheck { keep, drop, placeholder };

// Checks one record's parameters (`params` words at `p`).
TRecordCheck CheckWmfRecord(uint16_t function, const uint8_t* p, uint64_t params, TWmfLayout& layout) {
  auto need = [params](uint64_t words) { return words <= params; };
  const int fixed = FixedParameterWords(function);
  if (function == META_SAVEDC) return TRecordCheck::keep;
  if (fixed > 0) return need(uint64_t(fixed)) ? TRecordCheck::keep : TRecordCheck::drop;
  switch (function) {
    case META_SETWINDOWEXT:
    case META_SETVIEWPORTEXT:
      // A zero extent would divide by zero when mapping.
      if (!need(2) || base::LoadLEInt16(p) == 0 || base::LoadLEInt16(p + 2) == 0) return TRecordCheck::drop;
      return TRecordCheck::keep;
    case META_SCALEWINDOWEXT:
    case META_SCALEVIEWPORTEXT:
      if (!need(4)) return TRecordCheck::drop;
      for (int i = 0; i < 4; ++i)
        if (base::LoadLEInt16(p + 2 * i) == 0) return TRecordCheck::drop;
      return TRecordCheck::keep;
    case META_SELECTOBJECT:
    case META_DELETEOBJECT:
    case META_SELECTCLIPREGION:
    case META_INVERTREGION:
    case META_PAINTREGION:
      return need(1) && base::LoadLE16(p) < layout.objects ? TRecordCheck::keep : TRecordCheck::drop;
    case META_FILLREGION:
      return need(2) && base::LoadLE16(p) < layout.objects && base::LoadLE16(p + 2) < layout.objects ? TRecordCheck::keep
                                                                              : TRecordCheck::drop;
    case META_FRAMEREGION:
      return need(4) && base::LoadLE16(p) < layout.objects && base::LoadLE16(p + 2) < layout.objects ? TRecordCheck::keep
                                                                              : TRecordCheck::drop;
    case META_POLYGON:
    case META_POLYLINE:
      return need(1) && need(1 + 2 * uint64_t(base::LoadLE16(p))) && base::LoadLE16(p) > 0 ? TRecordCheck::keep : TRecordCheck::drop;
    case META_POLYPOLYGON: {
      if (!need(1)) return TRecordCheck::drop;
      const uint64_t polys = base::LoadLE16(p);
      if (polys == 0 || !need(1 + polys)) return TRecordCheck::drop;
      uint64_t points = 0;
      for (uint64_t i = 0; i < polys; ++i) points += base::LoadLE16(p + 2 + 2 * i);
      return need(1 + polys + 2 * points) ? TRecordCheck::keep : TRecordCheck::drop;
    }
    case META_TEXTOUT: {
      if (!need(1)) return TRecordCheck::drop;
      const uint64_t length = base::LoadLE16(p);
      return need(1 + (length + 1) / 2 + 2) ? TRecordCheck::keep : TRecordCheck::drop;
    }
    case META_EXTTEXTOUT: {
      if (!need(4)) return TRecordCheck::drop;
      const uint64_t count = base::LoadLE16(p + 4);
      const uint16_t options = base::LoadLE16(p + 6);
      const uint64_t rect = (options & 0x0006) != 0 ? 4 : 0;  // opaque or clipped
      return need(4 + rect + (count + 1) / 2) ? TRecordCheck::keep : TRecordCheck::drop;
    }
    case META_ESCAPE:
      return need(2) && need(2 + (uint64_t(base::LoadLE16(p + 2)) + 1) / 2) ? TRecordCheck::keep : TRecordCheck::drop;
    case META_STRETCHDIB:  // rop, usage, 8 coordinates, DIB
      return need(11) && DibFits({p + 22, size_t(params * 2 - 22)}) ? TRecordCheck::keep : TRecordCheck::drop;
    case META_DIBSTRETCHBLT:  // rop, 8 coordinates, DIB
      return need(10) && DibFits({p + 20, size_t(params * 2 - 20)}) ? TRecordCheck::keep : TRecordCheck::drop;
    case META_DIBBITBLT:  // rop, 6 coordinates, DIB
      return need(8) && DibFits({p + 16, size_t(params * 2 - 16)}) ? TRecordCheck::keep : TRecordCheck::drop;
    case META_SETDIBTODEV:  // usage, 8 values, DIB
      return need(9) && DibFits({p + 18, size_t(params * 2 - 18)}) ? TRecordCheck::keep : TRecordCheck::drop;
    // Object records take a slot of the object table: a damaged one is
    // replaced by a hollow brush so later indexes still name the same objects.
    case META_CREATEPENINDIRECT:
      return need(5) ? TRecordCheck::keep : TRecordCheck::placeholder;
    case META_CREATEBRUSHINDIRECT:
      return need(4) ? TRecordCheck::keep : TRecordCheck::placeholder;
    case META_CREATEFONTINDIRECT:
      return need(10) ? TRecordCheck::keep : TRecordCheck::placeholder;
    case META_CREATEPALETTE:
      return need(2) && need(2 + 2 * uint64_t(base::LoadLE16(p + 2))) ? TRecordCheck::keep : TRecordCheck::placeholder;
    case META_DIBCREATEPATTERNBRUSH:
      return need(2) && DibFits({p + 4, size_t(params * 2 - 4)}) ? TRecordCheck::keep : TRecordCheck::placeholder;
    case META_CREATEPATTERNBRUSH:
    case META_CREATEREGION:
      return TRecordCheck::placeholder;
    default:
      return TRecordCheck::drop;  // not drawn here
  }
}

void AppendHollowBrush(std::vector<uint8_t>& out) {
  base::AppendLE32(out, 7);
  base::AppendLE16(out, META_CREATEBRUSHINDIRECT);
  base::AppendLE16(out, 1);  // BS_NULL
  base::AppendLE32(out, 0);
  base::AppendLE16(out, 0);
}

bool IsDrawingRecord(uint16_t function) {
  switch (function) {
    case META_SETWINDOWORG: case META_SETWINDOWEXT: case META_SETMAPMODE: case META_SETBKMODE:
    case META_SETBKCOLOR: case META_SETTEXTCOLOR: case META_SETPOLYFILLMODE: case META_SETROP2:
    case META_SETSTRETCHBLTMODE: case META_SETTEXTALIGN: case META_SAVEDC:
    case META_SETVIEWPORTORG: case META_SETVIEWPORTEXT:
    case META_CREATEPENINDIRECT: case META_CREATEBRUSHINDIRECT: case META_CREATEFONTINDIRECT:
    case META_CREATEPALETTE: case META_SELECTOBJECT: case META_SELECTPALETTE: case META_ESCAPE:
      return false;
    default:
      return true;
  }
}

// libwmf's image back end outlines an ellipse but leaves its inside
// unpainted, whatever the brush; it fills polygons soundly. An ellipse is
// therefore handed on as the polygon through points on its outline, in
// the same logical units, drawn with the same pen and brush. The number of
// points grows with the size so that no side strays from the curve by
// more than about a tenth of a unit.
constexpr int kMinEllipsePoints = 16;
constexpr int kMaxEllipsePoints = 128;

void AppendEllipseAsPolygon(std::vector<uint8_t>& out, const uint8_t* p) {
  const double bottom = base::LoadLEInt16(p), right = base::LoadLEInt16(p + 2);
  const double top = base::LoadLEInt16(p + 4), left = base::LoadLEInt16(p + 6);
  const double cx = (left + right) / 2, cy = (top + bottom) / 2;
  const double rx = std::fabs(right - left) / 2, ry = std::fabs(bottom - top) / 2;
  // A chord of a circle of radius r over angle a strays r (1 - cos(a / 2)).
  const double radius = std::max({rx, ry, 1.0});
  const double step = 2 * std::acos(std::max(0.0, 1 - 0.1 / radius));
  const int points =
      std::clamp(int(std::ceil(2 * std::numbers::pi / std::max(step, 1e-3))), kMinEllipsePoints, kMaxEllipsePoints);
  base::AppendLE32(out, uint32_t(3 + 1 + 2 * points));
  base::AppendLE16(out, META_POLYGON);
  base::AppendLE16(out, uint16_t(points));
  for (int i = 0; i < points; ++i) {
    const double angle = 2 * std::numbers::pi * i / points;
    const long x = std::lround(cx + rx * std::cos(angle));
    const long y = std::lround(cy + ry * std::sin(angle));
    base::AppendLE16(out, uint16_t(int16_t(std::clamp(x, -32768L, 32767L))));
    base::AppendLE16(out, uint16_t(int16_t(std::clamp(y, -32768L, 32767L))));
  }
}

// Reads the headers and checks every record. Raises on a damaged header.
TWmfLayout ReadWmf(const std::vector<uint8_t>& data) {
  TWmfLayout layout;
  size_t offset = 0;
  if (data.size() >= 4 && base::LoadLE32(data.data()) == kPlaceableKey) {
    if (data.size() < kPlaceableSize) throw EImgMetafileError("Invalid metafile");
    const uint8_t* p = data.data();
    layout.placeable = true;
    layout.left = base::LoadLEInt16(p + 6);
    layout.top = base::LoadLEInt16(p + 8);
    layout.right = base::LoadLEInt16(p + 10);
    layout.bottom = base::LoadLEInt16(p + 12);
    layout.inch = base::LoadLE16(p + 14);
    // Units per inch divide every size; zero is a damaged header.
    if (layout.inch == 0) throw EImgMetafileError("Invalid metafile");
    offset = kPlaceableSize;
  }
  if (data.size() < offset + kWmfHeaderSize) throw EImgMetafileError("Invalid metafile");
  const uint8_t* h = data.data() + offset;
  const uint16_t type = base::LoadLE16(h), headerWords = base::LoadLE16(h + 2);
  if ((type != 1 && type != 2) || headerWords != 9) throw EImgMetafileError("Invalid metafile");
  layout.objects = base::LoadLE16(h + 10);
  offset += kWmfHeaderSize;

  bool drawingSeen = false;
  size_t records = 0;
  while (offset + 6 <= data.size() && records++ < kMaxWmfRecords) {
    const uint8_t* r = data.data() + offset;
    const uint64_t words = base::LoadLE32(r);
    const uint16_t function = base::LoadLE16(r + 4);
    // A record smaller than its own head or running past the data ends the
    // picture; what came before is kept.
    if (words < 3 || words * 2 > data.size() - offset) break;
    if (function == META_EOF) break;
    const uint64_t params = words - 3;
    const uint8_t* p = r + 6;
    const TRecordCheck check = CheckWmfRecord(function, p, params, layout);
    if (check == TRecordCheck::keep) {
      if (!drawingSeen) {
        if (function == META_SETWINDOWORG && !layout.hasWindowOrg) {
          layout.hasWindowOrg = true;
          layout.winOrgY = base::LoadLEInt16(p);
          layout.winOrgX = base::LoadLEInt16(p + 2);
        } else if (function == META_SETWINDOWEXT && !layout.hasWindowExt) {
          layout.hasWindowExt = true;
          layout.winExtY = base::LoadLEInt16(p);
          layout.winExtX = base::LoadLEInt16(p + 2);
        }
        drawingSeen = IsDrawingRecord(function);
        if (drawingSeen) layout.setupEnd = layout.records.size();
      }
      if (function == META_ELLIPSE) {
        AppendEllipseAsPolygon(layout.records, p);
      } else {
        layout.records.insert(layout.records.end(), r, r + words * 2);
        if (function == META_CREATEFONTINDIRECT) layout.records.back() = 0;  // face name ends inside
      }
    } else if (check == TRecordCheck::placeholder) {
      AppendHollowBrush(layout.records);
    }
    offset += size_t(words * 2);
  }
  // Without a placeable header the window gives the picture's extent, in
  // twips.
  if (!layout.placeable) {
    if (!layout.hasWindowExt) throw EImgMetafileError("Invalid metafile");
    layout.inch = 1440;
    layout.left = layout.hasWindowOrg ? layout.winOrgX : 0;
    layout.top = layout.hasWindowOrg ? layout.winOrgY : 0;
    layout.right = int16_t(std::clamp<int>(layout.left + layout.winExtX, INT16_MIN, INT16_MAX));
    layout.bottom = int16_t(std::clamp<int>(layout.top + layout.winExtY, INT16_MIN, INT16_MAX));
  }
  return layout;
}

// The picture frame in logical units: the window the records set up before
// drawing, else the bounding box.
struct TLogicalFrame {
  double left, top, right, bottom;
};
TLogicalFrame WmfFrame(const TWmfLayout& l) {
  double left = l.left, top = l.top, right = l.right, bottom = l.bottom;
  if (l.hasWindowExt) {
    left = l.hasWindowOrg ? l.winOrgX : l.left;
    top = l.hasWindowOrg ? l.winOrgY : l.top;
    right = left + l.winExtX;
    bottom = top + l.winExtY;
  }
  return {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

// A STRETCHDIB record painting the frame with one colour: the background
// the picture is drawn on.
void AppendFill(std::vector<uint8_t>& out, const TLogicalFrame& f, TRGB colour) {
  const size_t start = out.size();
  base::AppendLE32(out, 0);  // size, set below
  base::AppendLE16(out, META_STRETCHDIB);
  base::AppendLE32(out, 0x00CC0020);  // SRCCOPY
  base::AppendLE16(out, 0);           // DIB_RGB_COLORS
  base::AppendLE16(out, 1);           // source height
  base::AppendLE16(out, 1);           // source width
  base::AppendLE16(out, 0);           // ySrc
  base::AppendLE16(out, 0);           // xSrc
  auto clamp16 = [](double v) { return uint16_t(int16_t(std::clamp(std::lround(v), -32768L, 32767L))); };
  base::AppendLE16(out, clamp16(f.bottom - f.top));
  base::AppendLE16(out, clamp16(f.right - f.left));
  base::AppendLE16(out, clamp16(f.top));
  base::AppendLE16(out, clamp16(f.left));
  // 1 x 1, 24-bit DIB.
  base::AppendLE32(out, 40);
  base::AppendLE32(out, 1);
  base::AppendLE32(out, 1);
  base::AppendLE16(out, 1);
  base::AppendLE16(out, 24);
  for (int i = 0; i < 6; ++i) base::AppendLE32(out, 0);
  out.push_back(colour.b);
  out.push_back(colour.g);
  out.push_back(colour.r);
  out.push_back(0);
  base::StoreLE32(out.data() + start, uint32_t((out.size() - start) / 2));
}

// The checked records behind a placeable header; with `fill`, the `paint`
// rectangle painted in that colour after the records that set the picture
// up (so that it takes the mapping the drawing takes).
std::vector<uint8_t> CleanWmfStream(const TWmfLayout& l, const TRGB* fill, const TLogicalFrame& paint) {
  std::vector<uint8_t> out;
  // Placeable header with its checksum.
  base::AppendLE32(out, kPlaceableKey);
  base::AppendLE16(out, 0);
  base::AppendLE16(out, uint16_t(l.left));
  base::AppendLE16(out, uint16_t(l.top));
  base::AppendLE16(out, uint16_t(l.right));
  base::AppendLE16(out, uint16_t(l.bottom));
  base::AppendLE16(out, l.inch);
  base::AppendLE32(out, 0);
  uint16_t checksum = 0;
  for (size_t i = 0; i < 20; i += 2) checksum ^= uint16_t(out[i] | out[i + 1] << 8);
  base::AppendLE16(out, checksum);
  const size_t header = out.size();
  base::AppendLE16(out, 1);
  base::AppendLE16(out, 9);
  base::AppendLE16(out, 0x0300);
  base::AppendLE32(out, 0);  // size in words, set below
  base::AppendLE16(out, l.objects);
  base::AppendLE32(out, 0);  // largest record, set below
  base::AppendLE16(out, 0);
  const size_t recordsStart = out.size();
  const auto setupEnd = l.records.begin() + ptrdiff_t(std::min(l.setupEnd, l.records.size()));
  out.insert(out.end(), l.records.begin(), setupEnd);
  if (fill != nullptr) AppendFill(out, paint, *fill);
  out.insert(out.end(), setupEnd, l.records.end());
  base::AppendLE32(out, 3);
  base::AppendLE16(out, META_EOF);
  uint32_t largest = 3;
  for (size_t at = recordsStart; at + 6 <= out.size();) {
    const uint32_t words = base::LoadLE32(out.data() + at);
    largest = std::max(largest, words);
    at += size_t(words) * 2;
  }
  base::StoreLE32(out.data() + header + 6, uint32_t((out.size() - header) / 2));
  out[header + 12] = uint8_t(largest);
  out[header + 13] = uint8_t(largest >> 8);
  out[header + 14] = uint8_t(largest >> 16);
  out[header + 15] = uint8_t(largest >> 24);
  return out;
}

// libwmf keeps process-wide state (fonts, the GD back end); one play at a time.
std::mutex& WmfLock() {
  static std::mutex lock;
  return lock;
}

struct TWmfApi {
  wmfAPI* api = nullptr;
  bool opened = false;
  gdImageStruct* image = nullptr;
  double started = 0;  // thread CPU seconds when the work began
  ~TWmfApi() {
    if (image != nullptr) gdImageDestroy(image);
    if (opened) wmf_mem_close(api);
    if (api != nullptr) wmf_api_destroy(api);
  }
};

// The GD back end spends work on every pixel of a line or a pen stroke,
// inside the canvas or not, so a picture whose drawing (pens included, as
// the scan measures it) reaches far beyond its frame would take time without
// bound at a large scale. Such a picture is damaged and is not played.
constexpr double kMaxWmfReachPerSide = 8;
constexpr double kMinWmfReachLimit = 4096;

bool DrawingStaysNearFrame(const wmfD_Rect& frame, const wmfD_Rect& scanned, int width, int height) {
  const double limit = std::max(kMinWmfReachLimit, kMaxWmfReachPerSide * std::max(width, height));
  const double reachX = double(scanned.BR.x - scanned.TL.x) / double(frame.BR.x - frame.TL.x) * width;
  const double reachY = double(scanned.BR.y - scanned.TL.y) / double(frame.BR.y - frame.TL.y) * height;
  return reachX <= limit && reachY <= limit;  // false for NaN too
}

// The GD back end strokes a wide pen by stamping a square brush of the pen's
// width at every pixel of the line, so the work grows with the square of the
// width. Pens are cut to this many canvas pixels (at the frame's scale),
// which looks the same for any outline a thumbnail shows.
constexpr double kMaxWmfPenPixels = 64;

void CutWidePens(std::vector<uint8_t>& stream, size_t recordsStart, const TLogicalFrame& frame, int width,
                 int height) {
  const double scale = std::max(width / std::max(frame.right - frame.left, 1.0),
                                height / std::max(frame.bottom - frame.top, 1.0));
  const int16_t widest = int16_t(std::clamp(std::floor(kMaxWmfPenPixels / scale), 1.0, 32767.0));
  for (size_t at = recordsStart; at + 6 <= stream.size();) {
    const uint64_t words = base::LoadLE32(stream.data() + at);
    if (words < 3 || at + words * 2 > stream.size()) break;
    // Style, then the width as a point (x is the width), then the colour.
    if (base::LoadLE16(stream.data() + at + 4) == META_CREATEPENINDIRECT && words >= 3 + 5) {
      uint8_t* w = stream.data() + at + 8;
      if (std::abs(int(base::LoadLEInt16(w))) > widest) {
        w[0] = uint8_t(widest);
        w[1] = uint8_t(uint16_t(widest) >> 8);
      }
    }
    at += size_t(words * 2);
  }
}

// libwmf's bitmap stretch walks every destination pixel of the record, and
// with negative destination extents (a mirrored stretch) it walks far
// beyond them: minutes for one record of a small file. Extents are made
// positive (the picture is not mirrored, which a thumbnail does not miss),
// and a stretch whose destination covers more than this many canvases is
// not played.
constexpr double kMaxWmfStretchCanvases = 16;

void Store16(uint8_t* p, int value) {
  const uint16_t v = uint16_t(int16_t(std::clamp(value, int(INT16_MIN), int(INT16_MAX))));
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void TameStretches(std::vector<uint8_t>& stream, size_t recordsStart, const TLogicalFrame& frame, int width,
                   int height) {
  const double scaleX = width / std::max(std::abs(frame.right - frame.left), 1.0);
  const double scaleY = height / std::max(std::abs(frame.bottom - frame.top), 1.0);
  const double most = kMaxWmfStretchCanvases * std::max(width, 1) * std::max(height, 1);
  for (size_t at = recordsStart; at + 6 <= stream.size();) {
    const uint64_t words = base::LoadLE32(stream.data() + at);
    if (words < 3 || at + words * 2 > stream.size()) break;
    const uint16_t function = base::LoadLE16(stream.data() + at + 4);
    // The destination (height, width, y, x) follows the source's four words.
    int destination = -1;
    if (function == META_STRETCHDIB && words >= 3 + 11) destination = 6 + 2 * 7;
    if (function == META_DIBSTRETCHBLT && words >= 3 + 10) destination = 6 + 2 * 6;
    if (destination > 0) {
      uint8_t* d = stream.data() + at + size_t(destination);
      int h = base::LoadLEInt16(d), w = base::LoadLEInt16(d + 2);
      int y = base::LoadLEInt16(d + 4), x = base::LoadLEInt16(d + 6);
      if (w < 0) {
        x += w;
        w = -w;
      }
      if (h < 0) {
        y += h;
        h = -h;
      }
      // Too large to stretch in bounded time: drawn as nothing.
      if (double(w) * scaleX * double(h) * scaleY > most) w = h = 0;
      Store16(d, h);
      Store16(d + 2, w);
      Store16(d + 4, y);
      Store16(d + 6, x);
    }
    at += size_t(words * 2);
  }
}

// The CPU time one play may spend: libwmf asks between records whether to
// go on.
constexpr double kMaxWmfPlaySeconds = 20;

int StopWhenOverTime(void* context, float) {
  const double started = *static_cast<const double*>(context);
  return plat::ThreadCpuSeconds() - started > kMaxWmfPlaySeconds ? 1 : 0;
}

// libwmf's thinnest pen is one device unit (a point), and it scales device
// units onto the canvas. A picture whose units per inch are far too many for
// its frame (a damaged header) would make every pen a brush many pixels wide,
// and the brush's work grows with the square of its width. Units per inch are
// lowered, for the play only, until a point covers at most this many pixels.
constexpr double kMaxWmfPixelsPerPoint = 4;

TWmfLayout WithModestPointSize(const TWmfLayout& layout, int width, int height) {
  const TLogicalFrame f = WmfFrame(layout);
  const double most = 72.0 * kMaxWmfPixelsPerPoint *
                      std::min(std::max(f.right - f.left, 1.0) / std::max(width, 1),
                               std::max(f.bottom - f.top, 1.0) / std::max(height, 1));
  TWmfLayout modest = layout;
  if (layout.inch > most) modest.inch = uint16_t(std::clamp(std::floor(most), 1.0, 65535.0));
  return modest;
}

// Opens `stream` (kept alive by the caller) in `w` and scans it: the
// extent of what it draws in libwmf's device space, pens included; false
// when libwmf does not take the stream. The play that may follow is timed
// from here.
bool OpenAndScan(TWmfApi& w, std::vector<uint8_t>& stream, wmfD_Rect& extent) {
  wmfAPI_Options options{};
  options.function = wmf_gd_function;
  const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
  if (wmf_api_create(&w.api, flags, &options) != wmf_E_None || w.api == nullptr) return false;
  if (wmf_mem_open(w.api, stream.data(), long(stream.size())) != wmf_E_None) return false;
  w.opened = true;
  w.started = plat::ThreadCpuSeconds();
  wmf_status_function(w.api, &w.started, StopWhenOverTime);
  return wmf_scan(w.api, 0, &extent) == wmf_E_None;
}

bool ScanWmf(std::vector<uint8_t>& stream, wmfD_Rect& extent) {
  TWmfApi w;
  return OpenAndScan(w, stream, extent);
}

// Whether `inner` lies inside `outer`, give or take a pen's edge (a
// fiftieth of the outer side).
bool InsideFrame(const wmfD_Rect& inner, const wmfD_Rect& outer) {
  const double marginX = (outer.BR.x - outer.TL.x) / 50.0, marginY = (outer.BR.y - outer.TL.y) / 50.0;
  return inner.TL.x >= outer.TL.x - marginX && inner.TL.y >= outer.TL.y - marginY &&
         inner.BR.x <= outer.BR.x + marginX && inner.BR.y <= outer.BR.y + marginY;
}

// The picture's frame is where libwmf puts it, not where it would be at
// 72 units per inch: a map mode set by the file moves the drawing, and
// with it the frame, measured by scanning the background fill alone after
// the records that set the mapping up. A drawing that reaches outside its
// frame (a header that does not match the records) is shown whole, its
// own extent mapped onto the picture, as other readers show it; a frame
// that would show nothing of a drawing is no picture.
bool RenderWmf(const TWmfLayout& original, TMetafileCanvas& canvas, TRGB fill) {
  const TWmfLayout layout = WithModestPointSize(original, canvas.Width(), canvas.Height());
  const TLogicalFrame logical = WmfFrame(layout);
  const auto prepared = [&](const TWmfLayout& l, const TRGB* colour, const TLogicalFrame& paint) {
    std::vector<uint8_t> stream = CleanWmfStream(l, colour, paint);
    CutWidePens(stream, kPlaceableSize + kWmfHeaderSize, logical, canvas.Width(), canvas.Height());
    TameStretches(stream, kPlaceableSize + kWmfHeaderSize, logical, canvas.Width(), canvas.Height());
    return stream;
  };
  std::lock_guard<std::mutex> guard(WmfLock());
  TWmfLayout setup = layout;
  setup.records.resize(std::min(layout.setupEnd, layout.records.size()));
  std::vector<uint8_t> frameOnly = prepared(setup, &fill, logical);
  wmfD_Rect frame;
  if (!ScanWmf(frameOnly, frame) || !(frame.BR.x > frame.TL.x) || !(frame.BR.y > frame.TL.y)) return false;
  TLogicalFrame paint = logical;
  if (layout.setupEnd < layout.records.size()) {
    std::vector<uint8_t> drawingOnly = prepared(layout, nullptr, logical);
    wmfD_Rect drawn;
    if (!ScanWmf(drawingOnly, drawn) || !DrawingStaysNearFrame(frame, drawn, canvas.Width(), canvas.Height()))
      return false;
    if (!InsideFrame(drawn, frame)) {
      if (!(drawn.BR.x > drawn.TL.x) || !(drawn.BR.y > drawn.TL.y)) return false;
      // Device to logical units, by the frame's two places in each.
      const double scaleX = (logical.right - logical.left) / double(frame.BR.x - frame.TL.x);
      const double scaleY = (logical.bottom - logical.top) / double(frame.BR.y - frame.TL.y);
      paint = {logical.left + (drawn.TL.x - frame.TL.x) * scaleX, logical.top + (drawn.TL.y - frame.TL.y) * scaleY,
               logical.left + (drawn.BR.x - frame.TL.x) * scaleX, logical.top + (drawn.BR.y - frame.TL.y) * scaleY};
      frame = drawn;
    }
  }

  std::vector<uint8_t> stream = prepared(layout, &fill, paint);
  TWmfApi w;
  wmfD_Rect scanned;
  if (!OpenAndScan(w, stream, scanned)) return false;

  wmf_gd_t* device = WMF_GD_GetData(w.api);
  device->type = wmf_gd_image;
  device->width = unsigned(canvas.Width());
  device->height = unsigned(canvas.Height());
  device->bbox = frame;
  const wmf_error_t played = wmf_play(w.api, 0, &frame);
  w.image = static_cast<gdImageStruct*>(device->gd_image);
  if (played != wmf_E_None || w.image == nullptr) return false;
  const int* pixels = wmf_gd_image_pixels(w.image);
  if (pixels == nullptr) return false;
  for (int y = 0; y < canvas.Height(); ++y) {
    uint8_t* row = canvas.Row(y);
    const int* source = pixels + size_t(y) * size_t(canvas.Width());
    for (int x = 0; x < canvas.Width(); ++x) {
      const uint32_t v = uint32_t(source[x]);  // alpha, red, green, blue
      row[3 * x] = uint8_t(v);
      row[3 * x + 1] = uint8_t(v >> 8);
      row[3 * x + 2] = uint8_t(v >> 16);
    }
  }
  return true;
}

// The colour of the transparent parts while drawing with alpha.
constexpr TRGB kKeyColour{1, 2, 3};

// System colours (high byte set) have no fixed value here: white.
TRGB ColourOfClassLibrary(int32_t colour) {
  const uint32_t v = uint32_t(colour);
  if ((v & 0xFF000000u) != 0) return TRGB{255, 255, 255};
  return TRGB{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

}  // namespace

// ---------------------------------------------------------------------------

void TImgMetafile::LoadFromFile(const std::string& fileName) {
  const std::string path = plat::ToNativePath(fileName);
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) throw EImgMetafileError("Cannot open file \"" + fileName + "\"");
  std::vector<uint8_t> bytes;
  bool tooLarge = false;
  uint8_t buffer[65536];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n == 0) break;
    if (int64_t(bytes.size() + n) > kMaxMetafileBytes) {
      tooLarge = true;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw EImgMetafileError("Cannot read file \"" + fileName + "\"");
  if (tooLarge) throw EImgMetafileError("Metafile too large");
  LoadFromBytes(std::move(bytes));
}

void TImgMetafile::LoadFromBytes(std::vector<uint8_t> bytes) {
  bytes_ = std::move(bytes);
  naturalWidth_ = naturalHeight_ = 0;
  TEmfHeaderInfo header;
  if (ReadEmfHeader(bytes_, header)) {
    kind_ = TMetafileKind::emf;
    EmfNaturalSize(header, naturalWidth_, naturalHeight_);
    return;
  }
  kind_ = TMetafileKind::wmf;
  const TWmfLayout layout = ReadWmf(bytes_);
  // Screen pixels at 96 per inch, through hundredths of millimetres as the
  // class library's metafile keeps them.
  const int64_t mmWidth = MulDivRound(std::abs(int64_t(layout.right) - layout.left), 2540, layout.inch);
  const int64_t mmHeight = MulDivRound(std::abs(int64_t(layout.bottom) - layout.top), 2540, layout.inch);
  naturalWidth_ = int(MulDivRound(mmWidth, 96, 2540));
  naturalHeight_ = int(MulDivRound(mmHeight, 96, 2540));
}

bool TImgMetafile::Render(TImgBitmap& image, int width, int height, TRGB background, bool withAlpha) const {
  if (width <= 0 || height <= 0 || !ImageSizeAllowed(width, height, imgBGR24)) return false;
  const TRGB fill = withAlpha ? kKeyColour : background;
  TMetafileCanvas canvas(width, height, fill);
  bool drawn;
  if (kind_ == TMetafileKind::emf) {
    TEmfHeaderInfo header;
    drawn = ReadEmfHeader(bytes_, header) && PlayEmf(bytes_, header, canvas);
  } else {
    drawn = RenderWmf(ReadWmf(bytes_), canvas, fill);
  }
  if (!drawn) return false;

  image.RemoveAlphaChannel();
  if (!image.Allocate(width, height, imgBGR24)) return false;
  for (int y = 0; y < height; ++y) std::memcpy(image.GetScanline(y), canvas.Row(y), size_t(width) * 3);
  if (!withAlpha) return true;

  TImgBitmap* alpha = image.GetAlphaChannel();
  if (alpha == nullptr) return false;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.GetScanline(y);
    uint8_t* a = alpha->GetScanline(y);
    for (int x = 0; x < width; ++x) {
      uint8_t* p = row + size_t(x) * 3;
      const bool key = p[0] == kKeyColour.b && p[1] == kKeyColour.g && p[2] == kKeyColour.r;
      a[x] = key ? 0 : 255;
      if (key) {
        p[0] = background.b;
        p[1] = background.g;
        p[2] = background.r;
      }
    }
  }
  CheckAlphaFull(*alpha);
  return true;
}

void MetafileRenderSize(int naturalWidth, int naturalHeight, int width, int height, int& renderWidth,
                        int& renderHeight) {
  int64_t w, h;
  if (width >= 0 && height >= 0) {
    w = width;
    h = height;
  } else if (width < 0 && height >= 0) {
    h = height;
    w = naturalHeight != 0 ? int64_t(height) * naturalWidth / naturalHeight : 0;
  } else if (height < 0 && width >= 0) {
    w = width;
    h = naturalWidth != 0 ? int64_t(width) * naturalHeight / naturalWidth : 0;
  } else {
    w = naturalWidth;
    h = naturalHeight;
  }
  w = std::max<int64_t>(w, 0);
  h = std::max<int64_t>(h, 0);
  if (w > MetafileMaxSide || h > MetafileMaxSide) {
    if (w >= h) {
      h = h * MetafileMaxSide / w;
      w = MetafileMaxSide;
    } else {
      w = w * MetafileMaxSide / h;
      h = MetafileMaxSide;
    }
  }
  if (w > 0 && h > 0 && !ImageSizeAllowed(w, h, imgBGR24)) {
    // Shrink in proportion until the pixel budget admits the picture.
    const double f = std::sqrt(double(std::max<int64_t>(GlobalMaxImagePixels, 1)) / (double(w) * double(h)));
    int64_t nw = std::max<int64_t>(int64_t(double(w) * f), 1), nh = std::max<int64_t>(int64_t(double(h) * f), 1);
    while ((nw > 1 || nh > 1) && !ImageSizeAllowed(nw, nh, imgBGR24)) {
      if (nw >= nh) {
        --nw;
      } else {
        --nh;
      }
    }
    if (!ImageSizeAllowed(nw, nh, imgBGR24)) nw = nh = 0;
    w = nw;
    h = nh;
  }
  renderWidth = int(w);
  renderHeight = int(h);
}

namespace {

// Sizes a loaded metafile, fills the params and renders it (see
// ImportMetafileInto).
bool PlayInto(const TImgMetafile& metafile, const std::string& sourceFileName, int width, int height,
              bool withAlpha, TImgBitmap& image, TIOParamsVals& params, int32_t background,
              uint8_t& abortFlag) {
  int w = 0, h = 0;
  MetafileRenderSize(metafile.NaturalWidth(), metafile.NaturalHeight(), width, height, w, h);
  if (w <= 0 || h <= 0) {
    abortFlag = 1;
    return false;
  }
  params.SourceFileName = sourceFileName;
  params.FormatId = metafile.IsEnhanced() ? 10 : 9;
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  params.ImageWidth = w;
  params.ImageHeight = h;
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  params.FreePalette();
  if (!metafile.Render(image, w, h, ColourOfClassLibrary(background), withAlpha)) {
    abortFlag = 1;
    return false;
  }
  return true;
}

}  // namespace

bool ImportMetafileInto(const std::string& fileName, int width, int height, bool withAlpha, TImgBitmap& image,
                        TIOParamsVals& params, int32_t background, uint8_t& abortFlag) {
  if (width == 0 || height == 0) return false;
  params.ClearMetadata();
  TImgMetafile metafile;
  metafile.LoadFromFile(fileName);
  return PlayInto(metafile, fileName, width, height, withAlpha, image, params, background, abortFlag);
}

bool ImportMetafileBytesInto(std::vector<uint8_t> bytes, TImgBitmap& image, TIOParamsVals& params,
                             int32_t background) {
  TImgMetafile metafile;
  try {
    metafile.LoadFromBytes(std::move(bytes));
  } catch (const EImgMetafileError&) {
    return false;
  }
  uint8_t abortFlag = 0;
  return PlayInto(metafile, std::string(), -1, -1, true, image, params, background, abortFlag);
}

}  // namespace img

#include "imaging/codecs/jpeg2000_codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <openjpeg.h>
#include <stdlib.h>

#include "platform/os/system.h"

// The library takes the memory of every decoded component, and of the
// codec's whole-tile buffers that become them, through this public pair of
// functions, and reaches them through the dynamic linker: defined here they
// take its place. A component of a page-sized image is tens of megabytes,
// written code-block by code-block a row apart, so on 4 KB pages the decode
// faults in every page one at a time and misses the TLB on nearly every row
// of a code-block; blocks of 4 MB and more are aligned to 2 MB and asked for
// huge pages instead (only a hint: where the system gives none, nothing
// changes). Blocks stay malloc's, so either free releases them. The pair is
// weak: a program that links the library in statically (lumorafind) keeps
// the library's own.
extern "C" {
__attribute__((weak)) void* OPJ_CALLCONV opj_image_data_alloc(OPJ_SIZE_T size) {
  constexpr std::size_t kHugePage = std::size_t(2) << 20;
  if (size == 0) return nullptr;
  const bool large = size >= 2 * kHugePage;
  void* block = nullptr;
  // The library reads its samples with 16-byte vector loads.
  if (posix_memalign(&block, large ? kHugePage : 16, size) != 0) return nullptr;
  if (large) plat::AdviseHugePages(block, size);
  return block;
}

__attribute__((weak)) void OPJ_CALLCONV opj_image_data_free(void* block) { std::free(block); }
}

namespace img {

namespace {

constexpr OPJ_SIZE_T kStreamChunk = 1 << 20;
// The library's own limit on component precision.
constexpr int kMaxPrecision = 31;

// ---------------------------------------------------------------------------
// Library objects and streams

struct TCodecDeleter {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct TStreamDeleter {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct TImageDeleter {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
using TCodecPtr = std::unique_ptr<opj_codec_t, TCodecDeleter>;
using TStreamPtr = std::unique_ptr<opj_stream_t, TStreamDeleter>;
using TImagePtr = std::unique_ptr<opj_image_t, TImageDeleter>;

// Our stream seen from the library: positions count from `start`.
struct TStreamGlue {
  TStream* stream = nullptr;
  int64_t start = 0;
  bool shortWrite = false;
};

OPJ_SIZE_T ReadFn(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* glue = static_cast<TStreamGlue*>(user);
  try {
    const int64_t got = glue->stream->Read(buffer, int64_t(count));
    return got > 0 ? OPJ_SIZE_T(got) : OPJ_SIZE_T(-1);
  } catch (...) {
    return OPJ_SIZE_T(-1);
  }
}

OPJ_SIZE_T WriteFn(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* glue = static_cast<TStreamGlue*>(user);
  try {
    const int64_t written = glue->stream->Write(buffer, int64_t(count));
    if (written == int64_t(count)) return count;
  } catch (...) {
  }
  glue->shortWrite = true;
  return OPJ_SIZE_T(-1);
}

OPJ_OFF_T SkipFn(OPJ_OFF_T count, void* user) {
  auto* glue = static_cast<TStreamGlue*>(user);
  try {
    const int64_t from = glue->stream->Position();
    const int64_t to = glue->stream->Seek(from + count, soBeginning);
    return to == from + count ? count : OPJ_OFF_T(-1);
  } catch (...) {
    return OPJ_OFF_T(-1);
  }
}

OPJ_BOOL SeekFn(OPJ_OFF_T position, void* user) {
  auto* glue = static_cast<TStreamGlue*>(user);
  try {
    const int64_t target = glue->start + position;
    return glue->stream->Seek(target, soBeginning) == target ? OPJ_TRUE : OPJ_FALSE;
  } catch (...) {
    return OPJ_FALSE;
  }
}

void QuietHandler(const char*, void*) {}

void SilenceCodec(opj_codec_t* codec) {
  opj_set_info_handler(codec, QuietHandler, nullptr);
  opj_set_warning_handler(codec, QuietHandler, nullptr);
  opj_set_error_handler(codec, QuietHandler, nullptr);
}

// The library goes on past much of what it finds wrong in the tile data:
// a packet or code-block it cannot read is reported and left out, and the
// decode still succeeds with those samples at their zero value, which for
// a whole tile is one flat colour. Whatever it reports that way makes the
// picture not the file's.
struct TDecodeReports {
  bool damaged = false;
  // Packets the library found without the SOP marker the coding style
  // allows: a sound stream may leave any of them out, so these are counted
  // and weighed against the stream's own markers once the decode is done.
  int64_t packetsWithoutSop = 0;
};

// Warnings that speak of damaged or missing data, by the words the
// library's texts use; the others (colour boxes it ignores, notes on
// options) leave the pixels as coded.
bool WarnsOfDamage(const char* text) {
  if (text == nullptr) return false;
  std::string lower(text);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  static const char* const kWords[] = {"corrupt",   "damage",  "truncat", "too short", "too long",   "not enough",
                                       "inconsist", "expected", "missing", "loss of",   "malformed", "invalid",
                                       "premature", "incomplete", "end of",  "unexpected", "failed",
                                       "segment",   "outside", "exceed",  "wrong"};
  for (const char* word : kWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A component transform flagged for components it cannot apply to (fewer
// than three, or three of different sizes) is left out, as the standard
// leaves it out; the library reports that as an error, but the samples are
// as coded.
bool SkipsAnInapplicableTransform(const char* text) {
  return text != nullptr && std::strstr(text, "Skip the MCT step") != nullptr;
}

// The check of a code-block's predictable termination runs after every
// pass the stream holds for the block is decoded: nothing is left out. It
// cannot tell a block the encoder cut short at a pass that is no
// termination point (as rate control does) from a changed byte, so a sound
// lossy stream sets it off; the samples are the library's decode of the
// whole block either way.
bool ChecksPredictableTermination(const char* text) {
  return text != nullptr && std::strstr(text, "PTERM check failure") != nullptr;
}

bool FindsNoStartOfPacket(const char* text) {
  return text != nullptr && std::strstr(text, "SOP marker") != nullptr;
}

void ErrorReported(const char* text, void* user) {
  if (!SkipsAnInapplicableTransform(text)) static_cast<TDecodeReports*>(user)->damaged = true;
}

void WarningReported(const char* text, void* user) {
  auto* reports = static_cast<TDecodeReports*>(user);
  if (FindsNoStartOfPacket(text)) {
    ++reports->packetsWithoutSop;
  } else if (WarnsOfDamage(text) && !SkipsAnInapplicableTransform(text) && !ChecksPredictableTermination(text)) {
    reports->damaged = true;
  }
}

void ListenForDamage(opj_codec_t* codec, TDecodeReports& reports) {
  opj_set_info_handler(codec, QuietHandler, nullptr);
  opj_set_warning_handler(codec, WarningReported, &reports);
  opj_set_error_handler(codec, ErrorReported, &reports);
}

TStreamPtr MakeStream(TStreamGlue& glue, bool input) {
  TStreamPtr stream(opj_stream_create(kStreamChunk, input ? OPJ_TRUE : OPJ_FALSE));
  if (!stream) return stream;
  opj_stream_set_user_data(stream.get(), &glue, nullptr);
  if (input) {
    const int64_t size = glue.stream->Size();
    opj_stream_set_user_data_length(stream.get(), OPJ_UINT64(std::max<int64_t>(size - glue.start, 0)));
    opj_stream_set_read_function(stream.get(), ReadFn);
  } else {
    opj_stream_set_write_function(stream.get(), WriteFn);
  }
  opj_stream_set_skip_function(stream.get(), SkipFn);
  opj_stream_set_seek_function(stream.get(), SeekFn);
  return stream;
}

// ---------------------------------------------------------------------------
// Header checks before the library sees the data

constexpr int kMaxTopBoxes = 1024;
// The library builds a record per tile and per tile component while it
// reads the main header, at about half a millisecond a tile and a few
// hundredths per tile component, whatever the tiles' size: more than 1,024
// tiles or more than 16,384 tile components would cost seconds and tens of
// megabytes before a pixel is read, and are refused before that.
constexpr int64_t kMaxTiles = 1024;
constexpr int64_t kMaxTileComponents = 16384;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Position of the code stream: the stream's position for a bare code stream,
// the contents of the first top-level "jp2c" box for a JP2 file; -1 when
// there is none.
int64_t CodeStreamStart(TStream& stream, bool jp2) {
  const int64_t start = stream.Position();
  if (!jp2) return start;
  const int64_t end = stream.Size();
  int64_t at = start;
  for (int box = 0; box < kMaxTopBoxes && at + 8 <= end; ++box) {
    uint8_t header[16];
    stream.SetPosition(at);
    if (stream.Read(header, 8) != 8) return -1;
    int64_t length = Be32(header);
    int64_t headerLength = 8;
    if (length == 1) {
      if (stream.Read(header + 8, 8) != 8) return -1;
      length = int64_t(uint64_t(Be32(header + 8)) << 32 | Be32(header + 12));
      headerLength = 16;
    } else if (length == 0) {
      length = end - at;
    }
    if (std::memcmp(header + 4, "jp2c", 4) == 0) return at + headerLength;
    if (length < headerLength || length > end - at) return -1;
    at += length;
  }
  return -1;
}

// The SIZ segment after SOC: sizes, tiles and components the library can
// take without spending memory out of proportion to the image.
bool SizSegmentSane(TStream& stream, int64_t codeStream) {
  uint8_t siz[42];
  stream.SetPosition(codeStream);
  if (stream.Read(siz, sizeof siz) != int64_t(sizeof siz)) return false;
  if (Be16(siz) != 0xFF4F || Be16(siz + 2) != 0xFF51) return false;
  const int64_t xsiz = Be32(siz + 8), ysiz = Be32(siz + 12);
  const int64_t xosiz = Be32(siz + 16), yosiz = Be32(siz + 20);
  const int64_t xtsiz = Be32(siz + 24), ytsiz = Be32(siz + 28);
  const int64_t xtosiz = Be32(siz + 32), ytosiz = Be32(siz + 36);
  const int64_t components = Be16(siz + 40);
  if (xsiz <= xosiz || ysiz <= yosiz || xtsiz == 0 || ytsiz == 0 || xtosiz > xosiz || ytosiz > yosiz ||
      components == 0)
    return false;
  // Each count and side is below 2^32, so their products fit unsigned 64
  // bits; the tile product is compared by division so it never overflows.
  const uint64_t tilesAcross = uint64_t((xsiz - xtosiz + xtsiz - 1) / xtsiz);
  const uint64_t tilesDown = uint64_t((ysiz - ytosiz + ytsiz - 1) / ytsiz);
  if (tilesAcross == 0 || tilesDown == 0 || tilesAcross > uint64_t(kMaxTiles) / tilesDown) return false;
  const uint64_t tiles = tilesAcross * tilesDown;
  return tiles <= uint64_t(kMaxTileComponents / components);
}

bool HeaderSane(TStream& stream, bool jp2) {
  const int64_t position = stream.Position();
  const int64_t codeStream = CodeStreamStart(stream, jp2);
  const bool sane = codeStream >= 0 && SizSegmentSane(stream, codeStream);
  stream.SetPosition(position);
  return sane;
}

// What the packet count of a tile depends on: per component, the number of
// decomposition levels and the precinct size exponents of each resolution
// (15 where the coding style gives none), and the layers.
struct TPacketStyle {
  int levels = -1;  // -1: not given at this level
  uint8_t precincts[33] = {};
};

struct TTileStyles {
  int layers = -1;
  TPacketStyle all;                        // COD
  std::vector<TPacketStyle> components;    // COC
};

// Reads a COD segment's or a COC segment's style (after the length) into
// `styles`; false when the segment is too short for what it declares.
bool ReadPacketStyle(const std::vector<uint8_t>& segment, int components, bool cod, TTileStyles& styles) {
  size_t at = 0;
  int component = -1;
  if (!cod) {
    const size_t width = components < 257 ? 1 : 2;
    if (segment.size() < width) return false;
    component = width == 1 ? segment[0] : Be16(segment.data());
    if (component >= components) return false;
    at = width;
  }
  if (segment.size() < at + (cod ? 5 : 1) + 5) return false;
  const uint8_t style = segment[at++];
  if (cod) {
    styles.layers = Be16(segment.data() + at + 1);
    at += 4;
  }
  TPacketStyle packets;
  packets.levels = segment[at];
  if (packets.levels > 32) return false;
  at += 5;
  for (int r = 0; r <= packets.levels; ++r) {
    if ((style & 1) != 0) {
      if (at >= segment.size()) return false;
      packets.precincts[r] = segment[at++];
    } else {
      packets.precincts[r] = 0xFF;
    }
  }
  if (cod) {
    styles.all = packets;
  } else {
    styles.components.resize(size_t(components));
    styles.components[size_t(component)] = packets;
  }
  return true;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The packets of a tile: one per layer, component, resolution and precinct.
// `siz` is the SIZ segment after its length.
// Far more packets than a tile's data could hold, yet times 65535 layers
// still inside 64 bits.
constexpr int64_t kMostPackets = int64_t(1) << 40;

int64_t PacketsOfTile(const uint8_t* siz, int tile, const TTileStyles& main, const TTileStyles& own) {
  const int64_t xsiz = Be32(siz + 2), ysiz = Be32(siz + 6), xosiz = Be32(siz + 10), yosiz = Be32(siz + 14);
  const int64_t xtsiz = Be32(siz + 18), ytsiz = Be32(siz + 22), xtosiz = Be32(siz + 26), ytosiz = Be32(siz + 30);
  const int components = Be16(siz + 34);
  if (xtsiz == 0 || ytsiz == 0 || xsiz <= xtosiz) return -1;
  const int64_t across = CeilDiv(xsiz - xtosiz, xtsiz);
  const int64_t p = tile % across, q = tile / across;
  const int64_t tx0 = std::max(xtosiz + p * xtsiz, xosiz), tx1 = std::min(xtosiz + (p + 1) * xtsiz, xsiz);
  const int64_t ty0 = std::max(ytosiz + q * ytsiz, yosiz), ty1 = std::min(ytosiz + (q + 1) * ytsiz, ysiz);
  const int layers = own.layers >= 0 ? own.layers : main.layers;
  int64_t packets = 0;
  for (int c = 0; c < components; ++c) {
    const auto given = [c](const TTileStyles& styles) {
      return size_t(c) < styles.components.size() && styles.components[size_t(c)].levels >= 0
                 ? &styles.components[size_t(c)]
                 : nullptr;
    };
    const TPacketStyle* style = given(own);
    if (style == nullptr) style = own.all.levels >= 0 ? &own.all : given(main);
    if (style == nullptr) style = &main.all;
    const int dx = siz[36 + 3 * c + 1], dy = siz[36 + 3 * c + 2];
    if (dx == 0 || dy == 0 || style->levels < 0) return -1;
    const int64_t cx0 = CeilDiv(tx0, dx), cx1 = CeilDiv(tx1, dx), cy0 = CeilDiv(ty0, dy), cy1 = CeilDiv(ty1, dy);
    for (int r = 0; r <= style->levels; ++r) {
      const int64_t scale = int64_t(1) << (style->levels - r);
      const int64_t rx0 = CeilDiv(cx0, scale), rx1 = CeilDiv(cx1, scale);
      const int64_t ry0 = CeilDiv(cy0, scale), ry1 = CeilDiv(cy1, scale);
      if (rx1 <= rx0 || ry1 <= ry0) continue;
      const int ppx = style->precincts[r] & 0x0F, ppy = style->precincts[r] >> 4;
      const int64_t wide = CeilDiv(rx1, int64_t(1) << ppx) - (rx0 >> ppx);
      const int64_t high = CeilDiv(ry1, int64_t(1) << ppy) - (ry0 >> ppy);
      // A header may declare more precincts than any stream can hold: such
      // a count cannot be weighed, and must not wrap.
      if (wide > kMostPackets || high > kMostPackets || wide * high > kMostPackets - packets) return -1;
      packets += wide * high;
    }
  }
  return packets * layers;
}

// The packets a code stream holds without an SOP marker: for each tile, its
// packets less the markers in its tile-parts' data. The markers are found by
// their bytes, where nothing else can take that form (the packet and
// code-block coders never write 0xFF followed by a byte above 0x8F).
// -1 when the marker segments cannot be followed.
int64_t PacketsLeftWithoutSop(TStream& stream, int64_t codeStream) {
  const int64_t end = stream.Size();
  auto readAt = [&stream, end](int64_t at, uint8_t* buffer, int64_t count) {
    if (at < 0 || count < 0 || at > end - count) return false;
    stream.SetPosition(at);
    return stream.Read(buffer, count) == count;
  };
  std::vector<uint8_t> siz, segment;
  TTileStyles main;
  std::vector<TTileStyles> tiles;
  std::vector<int64_t> markers;
  // Marker segments from `at` up to the marker `until`, which is left at
  // `at`; COD and COC segments go into `styles`.
  auto readSegments = [&](int64_t& at, uint16_t until, TTileStyles& styles) {
    uint8_t bytes[4];
    while (readAt(at, bytes, 4) && Be16(bytes) != until) {
      const uint16_t marker = Be16(bytes), length = Be16(bytes + 2);
      if (marker < 0xFF00 || length < 2) return false;
      if (marker == 0xFF51 || marker == 0xFF52 || marker == 0xFF53) {
        segment.resize(length - 2u);
        if (!readAt(at + 4, segment.data(), int64_t(segment.size()))) return false;
        if (marker == 0xFF51) {
          siz = segment;
          if (siz.size() < 36 || siz.size() < 36 + 3 * size_t(Be16(siz.data() + 34))) return false;
        } else if (siz.empty() || !ReadPacketStyle(segment, Be16(siz.data() + 34), marker == 0xFF52, styles)) {
          return false;
        }
      }
      at += 2 + length;
    }
    return readAt(at, bytes, 2);
  };
  int64_t at = codeStream + 2;
  if (!readSegments(at, 0xFF90, main) || siz.empty() || main.layers < 0) return -1;
  std::vector<uint8_t> chunk;
  uint8_t sot[12];
  while (readAt(at, sot, 12) && Be16(sot) == 0xFF90) {
    const uint16_t tile = Be16(sot + 4);
    const uint32_t length = Be32(sot + 6);
    const int64_t partEnd = length == 0 ? end : at + length;
    if (partEnd > end || (length != 0 && length < 14)) return -1;
    if (tile >= tiles.size()) {
      tiles.resize(size_t(tile) + 1);
      markers.resize(size_t(tile) + 1, -1);
    }
    int64_t data = at + 12;
    if (!readSegments(data, 0xFF93, tiles[tile]) || data + 2 > partEnd) return -1;
    data += 2;
    markers[tile] = std::max<int64_t>(markers[tile], 0);
    // The data a chunk at a time; a marker's four bytes may span two chunks.
    constexpr int64_t kChunk = 1 << 16;
    for (int64_t from = data; from + 4 <= partEnd; from += kChunk) {
      const int64_t count = std::min<int64_t>(kChunk + 3, partEnd - from);
      chunk.resize(size_t(count));
      if (!readAt(from, chunk.data(), count)) return -1;
      for (int64_t i = 0; i + 4 <= count && i < kChunk; ++i) {
        const uint8_t* p = chunk.data() + i;
        if (p[0] == 0xFF && p[1] == 0x91 && Be16(p + 2) == 4) ++markers[tile];
      }
    }
    if (length == 0) break;
    at = partEnd;
  }
  int64_t leftOut = 0;
  for (size_t t = 0; t < tiles.size(); ++t) {
    if (markers[t] < 0) continue;
    const int64_t packets = PacketsOfTile(siz.data(), int(t), main, tiles[t]);
    if (packets < markers[t]) return -1;
    leftOut += packets - markers[t];
  }
  return leftOut;
}

// ---------------------------------------------------------------------------
// Reading

enum class TLayout { grey, rgb, ycbcr, unsupported };

TLayout LayoutOf(const opj_image_t& image) {
  const OPJ_UINT32 count = image.numcomps;
  switch (image.color_space) {
    case OPJ_CLRSPC_GRAY:
      return count >= 1 ? TLayout::grey : TLayout::unsupported;
    case OPJ_CLRSPC_SRGB:
      return count >= 3 ? TLayout::rgb : TLayout::unsupported;
    case OPJ_CLRSPC_SYCC:
      return count >= 3 ? TLayout::ycbcr : TLayout::unsupported;
    case OPJ_CLRSPC_UNSPECIFIED:
    case OPJ_CLRSPC_UNKNOWN:
      if (count == 0) return TLayout::unsupported;
      return count <= 2 ? TLayout::grey : TLayout::rgb;
    default:
      return TLayout::unsupported;
  }
}

int ComponentsOf(TLayout layout) { return layout == TLayout::grey ? 1 : 3; }

bool HeaderReadable(const opj_image_t& image, TLayout layout) {
  if (layout == TLayout::unsupported || image.x1 <= image.x0 || image.y1 <= image.y0) return false;
  for (int c = 0; c < ComponentsOf(layout); ++c) {
    const opj_image_comp_t& comp = image.comps[c];
    if (comp.dx == 0 || comp.dy == 0 || comp.prec < 1 || comp.prec > kMaxPrecision) return false;
  }
  return true;
}

void StoreParams(const opj_image_t& image, TLayout layout, TIOParamsVals& params) {
  params.BitsPerSample = int32_t(image.comps[0].prec);
  params.SamplesPerPixel = ComponentsOf(layout);
  params.SetDotsPerInchX(DefaultDpiX);
  params.SetDotsPerInchY(DefaultDpiY);
  params.FreePalette();
  params.ImageWidth = int32_t(std::min<OPJ_UINT32>(image.x1 - image.x0, INT32_MAX));
  params.ImageHeight = int32_t(std::min<OPJ_UINT32>(image.y1 - image.y0, INT32_MAX));
}

// Budget for what the library will allocate: each decoded component whole.
bool ComponentsWithinBudget(const opj_image_t& image, int used) {
  for (int c = 0; c < used; ++c) {
    const opj_image_comp_t& comp = image.comps[c];
    const int64_t width = (int64_t(image.x1) - image.x0 + comp.dx - 1) / comp.dx;
    const int64_t height = (int64_t(image.y1) - image.y0 + comp.dy - 1) / comp.dy;
    if (!ImageSizeAllowed(width, height, imgGray8)) return false;
  }
  return true;
}

// One component's samples along an image row, as 8 bits.
class TComponentRow {
 public:
  TComponentRow(const opj_image_t& image, const opj_image_comp_t& comp, int width)
      : comp_(comp), image_(image), samples_(size_t(width)), columns_(size_t(width)) {
    adjust_ = comp.sgnd ? int64_t(1) << (comp.prec - 1) : 0;
    largest_ = (int64_t(1) << comp.prec) - 1;
    for (int x = 0; x < width; ++x) {
      const int64_t column = (int64_t(image.x0) + x) / comp.dx - int64_t(comp.x0);
      columns_[size_t(x)] = column >= 0 && column < int64_t(comp.w) ? column : -1;
    }
  }

  const uint8_t* Row(int y) {
    const int64_t row = (int64_t(image_.y0) + y) / comp_.dy - int64_t(comp_.y0);
    const bool inside = row >= 0 && row < int64_t(comp_.h);
    const OPJ_INT32* data = inside ? comp_.data + row * int64_t(comp_.w) : nullptr;
    for (size_t x = 0; x < samples_.size(); ++x) {
      const int64_t column = columns_[x];
      samples_[x] = data != nullptr && column >= 0 ? To8Bits(data[column]) : 0;
    }
    return samples_.data();
  }

 private:
  // The top 8 of the sample's bits.
  uint8_t To8Bits(OPJ_INT32 sample) const {
    const int64_t value = std::clamp<int64_t>(int64_t(sample) + adjust_, 0, largest_);
    const int precision = int(comp_.prec);
    return uint8_t(precision >= 8 ? value >> (precision - 8) : value << (8 - precision));
  }

  const opj_image_comp_t& comp_;
  const opj_image_t& image_;
  int64_t adjust_ = 0;
  int64_t largest_ = 0;
  std::vector<uint8_t> samples_;
  std::vector<int64_t> columns_;
};

bool DecodedComponentsUsable(const opj_image_t& image, int used) {
  if (int(image.numcomps) < used) return false;
  for (int c = 0; c < used; ++c) {
    const opj_image_comp_t& comp = image.comps[c];
    if (comp.data == nullptr || comp.dx == 0 || comp.dy == 0 || comp.prec < 1 || comp.prec > kMaxPrecision)
      return false;
  }
  return true;
}

// Whether a component covers the image sample for pixel, with no steps or
// offsets: then its rows are read in place.
bool ComponentAligned(const opj_image_t& image, const opj_image_comp_t& comp, int width, int height) {
  return comp.dx == 1 && comp.dy == 1 && comp.x0 == image.x0 && comp.y0 == image.y0 && comp.w >= OPJ_UINT32(width) &&
         comp.h >= OPJ_UINT32(height);
}

// The top 8 bits of samples of one component, in one pass over the row.
struct TTo8Bits {
  explicit TTo8Bits(const opj_image_comp_t& comp)
      : adjust(comp.sgnd ? int64_t(1) << (comp.prec - 1) : 0), largest((int64_t(1) << comp.prec) - 1),
        down(comp.prec >= 8 ? int(comp.prec) - 8 : 0), up(comp.prec >= 8 ? 0 : 8 - int(comp.prec)) {}
  uint8_t operator()(OPJ_INT32 sample) const {
    const int64_t value = std::clamp<int64_t>(int64_t(sample) + adjust, 0, largest);
    return uint8_t((value >> down) << up);
  }
  int64_t adjust, largest;
  int down, up;
};

// 24-bit rows from components that map one sample to one pixel: no
// intermediate rows, the conversion in the same loop as the interleave.
void WriteAlignedRows(const opj_image_t& image, TLayout layout, TImgBitmap& bitmap, TCodecProgress& progress) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  const TYCbCrTables& tables = YCbCrTables();
  const opj_image_comp_t& c0 = image.comps[0];
  const TTo8Bits to0(c0);
  progress.PerRowFactor = 100.0 / height;
  progress.RowCounter = 0;
  for (int y = 0; y < height; ++y) {
    uint8_t* target = bitmap.GetScanline(y);
    if (target == nullptr) return;
    const OPJ_INT32* first = c0.data + int64_t(y) * c0.w;
    if (layout == TLayout::grey) {
      for (int x = 0; x < width; ++x) target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = to0(first[x]);
    } else {
      const opj_image_comp_t& c1 = image.comps[1];
      const opj_image_comp_t& c2 = image.comps[2];
      const TTo8Bits to1(c1), to2(c2);
      const OPJ_INT32* second = c1.data + int64_t(y) * c1.w;
      const OPJ_INT32* third = c2.data + int64_t(y) * c2.w;
      const bool plain8 = c0.prec == 8 && c1.prec == 8 && c2.prec == 8 && !c0.sgnd && !c1.sgnd && !c2.sgnd;
      if (layout == TLayout::rgb && plain8) {
        // The common case, kept free of per-component shifts.
        const auto byte = [](OPJ_INT32 v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        for (int x = 0; x < width; ++x) {
          const uint8_t r = byte(first[x]), g = byte(second[x]), b = byte(third[x]);
          target[3 * x] = b;
          target[3 * x + 1] = g;
          target[3 * x + 2] = r;
        }
      } else if (layout == TLayout::rgb) {
        for (int x = 0; x < width; ++x, target += 3) {
          target[0] = to2(third[x]);
          target[1] = to1(second[x]);
          target[2] = to0(first[x]);
        }
      } else {
        for (int x = 0; x < width; ++x, target += 3) {
          const int luma = to0(first[x]), cb = to1(second[x]), cr = to2(third[x]);
          target[2] = uint8_t(std::clamp(luma + tables.RedFromCr[cr], 0, 255));
          target[1] = uint8_t(std::clamp(luma + tables.GreenFromCb[cb] + tables.GreenFromCr[cr], 0, 255));
          target[0] = uint8_t(std::clamp(luma + tables.BlueFromCb[cb], 0, 255));
        }
      }
    }
    progress.RowCounter = y;
    if (!progress.ReportRow()) return;
  }
}

void WriteRows(const opj_image_t& image, TLayout layout, TImgBitmap& bitmap, TCodecProgress& progress) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  if (bitmap.PixelFormat() == imgBGR24) {
    bool aligned = true;
    for (int c = 0; c < ComponentsOf(layout); ++c)
      aligned = aligned && ComponentAligned(image, image.comps[c], width, height);
    if (aligned) {
      WriteAlignedRows(image, layout, bitmap, progress);
      return;
    }
  }
  std::vector<TComponentRow> rows;
  for (int c = 0; c < ComponentsOf(layout); ++c) rows.emplace_back(image, image.comps[c], width);
  const TYCbCrTables& tables = YCbCrTables();
  const bool bilevel = bitmap.PixelFormat() == imgBW1;
  progress.PerRowFactor = 100.0 / height;
  progress.RowCounter = 0;
  for (int y = 0; y < height; ++y) {
    uint8_t* target = bitmap.GetScanline(y);
    if (target == nullptr) return;
    if (layout == TLayout::grey) {
      const uint8_t* grey = rows[0].Row(y);
      for (int x = 0; x < width; ++x) {
        if (bilevel) {
          SetRowBit(target, x, grey[x] != 0);
        } else {
          target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = grey[x];
        }
      }
    } else {
      const uint8_t* first = rows[0].Row(y);
      const uint8_t* second = rows[1].Row(y);
      const uint8_t* third = rows[2].Row(y);
      for (int x = 0; x < width; ++x) {
        if (layout == TLayout::rgb) {
          target[3 * x] = third[x];
          target[3 * x + 1] = second[x];
          target[3 * x + 2] = first[x];
        } else {
          const int luma = first[x], cb = second[x], cr = third[x];
          target[3 * x + 2] = uint8_t(std::clamp(luma + tables.RedFromCr[cr], 0, 255));
          target[3 * x + 1] = uint8_t(std::clamp(luma + tables.GreenFromCb[cb] + tables.GreenFromCr[cr], 0, 255));
          target[3 * x] = uint8_t(std::clamp(luma + tables.BlueFromCb[cb], 0, 255));
        }
      }
    }
    progress.RowCounter = y;
    if (!progress.ReportRow()) return;
  }
}

void ReadJpeg2000(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                  bool previewOnly) {
  const bool jp2 = Jp2HeaderTest(stream);
  if ((!jp2 && !J2kHeaderTest(stream)) || !HeaderSane(stream, jp2)) {
    progress.SetAborted();
    return;
  }
  TStreamGlue glue;
  glue.stream = &stream;
  glue.start = stream.Position();
  TCodecPtr codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  TStreamPtr libraryStream = MakeStream(glue, true);
  if (!codec || !libraryStream) {
    progress.SetAborted();
    return;
  }
  TDecodeReports reports;
  ListenForDamage(codec.get(), reports);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* header = nullptr;
  // Truncated data are a failure, not a partly grey picture.
  if (!opj_setup_decoder(codec.get(), &parameters) || !opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE) ||
      !opj_read_header(libraryStream.get(), codec.get(), &header)) {
    if (header != nullptr) opj_image_destroy(header);
    progress.SetAborted();
    return;
  }
  TImagePtr image(header);
  TLayout layout = LayoutOf(*image);
  if (!HeaderReadable(*image, layout)) {
    progress.SetAborted();
    return;
  }
  StoreParams(*image, layout, params);
  if (previewOnly) return;

  const int used = ComponentsOf(layout);
  const int64_t width = int64_t(image->x1) - image->x0;
  const int64_t height = int64_t(image->y1) - image->y0;
  // Only the components the bitmap needs: one grey, or the first three of
  // many (decoding fewer than all of a colour transform's three would skip
  // the transform; a JP2 palette or channel definition keeps all of a few).
  const bool restrict = jp2 ? image->numcomps > 4 : (used == 1 ? image->numcomps > 1 : image->numcomps > 4);
  const int decoded = restrict ? used : int(image->numcomps);
  if (!ImageSizeAllowed(width, height, imgBGR24) || !ComponentsWithinBudget(*image, decoded)) {
    progress.SetAborted();
    return;
  }
  if (restrict) {
    std::vector<OPJ_UINT32> wanted;
    for (int c = 0; c < used; ++c) wanted.push_back(OPJ_UINT32(c));
    if (!opj_set_decoded_components(codec.get(), OPJ_UINT32(used), wanted.data(), OPJ_FALSE)) {
      progress.SetAborted();
      return;
    }
  }
  if (!opj_decode(codec.get(), libraryStream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), libraryStream.get()) || reports.damaged) {
    progress.SetAborted();
    return;
  }
  // A packet without its SOP marker is sound where the stream left the
  // marker out; where the stream has it, the library lost its place in the
  // data (a damaged packet length) and read the packet from the wrong bytes.
  // So the library must have found exactly the stream's packets without one.
  if (reports.packetsWithoutSop > 0) {
    stream.SetPosition(glue.start);
    const int64_t codeStream = CodeStreamStart(stream, jp2);
    if (codeStream < 0 || PacketsLeftWithoutSop(stream, codeStream) != reports.packetsWithoutSop) {
      progress.SetAborted();
      return;
    }
  }
  // A JP2 palette or channel definition can change the components.
  layout = LayoutOf(*image);
  if (layout == TLayout::unsupported || !DecodedComponentsUsable(*image, ComponentsOf(layout))) {
    progress.SetAborted();
    return;
  }
  if (ComponentsOf(layout) == 1) params.SamplesPerPixel = 1;
  // The decoder's own memory goes back before the bitmap takes its pages:
  // the image alone is read from here on.
  libraryStream.reset();
  codec.reset();
  const bool bilevel = image->comps[0].prec == 1 && layout == TLayout::grey;
  if (!bitmap.Allocate(int(width), int(height), bilevel ? imgBW1 : imgBGR24)) {
    progress.SetAborted();
    return;
  }
  WriteRows(*image, layout, bitmap, progress);
}

// ---------------------------------------------------------------------------
// Writing

struct TEncodeOptions {
  double rate = 1.0;
  OPJ_PROG_ORDER order = OPJ_LRCP;
};

// The writer's option text, read back word by word.
TEncodeOptions ParseOptionText(const std::string& text) {
  TEncodeOptions options;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word.rfind("rate=", 0) == 0) {
      const std::string value = word.substr(5);
      double rate = 0;
      const auto result = std::from_chars(value.data(), value.data() + value.size(), rate);
      if (result.ec == std::errc()) options.rate = rate;
    } else if (word == "prg=lrcp") {
      options.order = OPJ_LRCP;
    } else if (word == "prg=rlcp") {
      options.order = OPJ_RLCP;
    }
  }
  return options;
}

// A rate is the coded size as a fraction of the samples' size; the library
// takes the inverse, a compression ratio. A rate of 1 or more (or none) is
// lossless.
void ApplyOptions(const TEncodeOptions& options, int width, int height, int components,
                  opj_cparameters_t& parameters) {
  parameters.tcp_numlayers = 1;
  parameters.cp_disto_alloc = 1;
  parameters.tcp_rates[0] = options.rate > 0 && options.rate < 1 ? float(1.0 / options.rate) : 0.0f;
  parameters.irreversible = 0;
  parameters.prog_order = options.order;
  parameters.tcp_mct = components == 3 ? 1 : 0;
  // Small images cannot carry the default number of resolutions.
  int resolutions = parameters.numresolution;
  while (resolutions > 1 && (int64_t(1) << (resolutions - 1)) > std::min(width, height)) --resolutions;
  parameters.numresolution = resolutions;
}

TImagePtr MakeImage(int width, int height, int components, int bits) {
  opj_image_cmptparm_t parts[3];
  std::memset(parts, 0, sizeof parts);
  for (int c = 0; c < components; ++c) {
    parts[c].dx = parts[c].dy = 1;
    parts[c].w = OPJ_UINT32(width);
    parts[c].h = OPJ_UINT32(height);
    parts[c].prec = OPJ_UINT32(bits);
    parts[c].sgnd = 0;
  }
  TImagePtr image(opj_image_create(OPJ_UINT32(components), parts,
                                   components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (image) {
    image->x0 = image->y0 = 0;
    image->x1 = OPJ_UINT32(width);
    image->y1 = OPJ_UINT32(height);
  }
  return image;
}

// Fills the components from the bitmap; false when the abort byte stopped it.
bool FillComponents(TImgBitmap& work, opj_image_t& image, int bits, TCodecProgress& progress) {
  const int width = work.Width();
  const int height = work.Height();
  const int64_t largest = (int64_t(1) << bits) - 1;
  const bool grey = image.numcomps == 1;
  const bool bilevel = work.PixelFormat() == imgBW1;
  progress.PerRowFactor = height > 0 ? 100.0 / height : 0;
  progress.RowCounter = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = work.GetScanline(y);
    if (row == nullptr) return false;
    const int64_t base = int64_t(y) * width;
    for (int x = 0; x < width; ++x) {
      if (bilevel) {
        const bool set = RowBit(row, x);
        image.comps[0].data[base + x] = grey ? (set ? 1 : 0) : OPJ_INT32(set ? largest : 0);
        if (!grey) image.comps[1].data[base + x] = image.comps[2].data[base + x] = image.comps[0].data[base + x];
        continue;
      }
      const int blue = row[3 * x], green = row[3 * x + 1], red = row[3 * x + 2];
      if (grey) {
        image.comps[0].data[base + x] = OPJ_INT32(GrayOfRGB(red, green, blue) * largest / 255);
      } else {
        image.comps[0].data[base + x] = OPJ_INT32(red * largest / 255);
        image.comps[1].data[base + x] = OPJ_INT32(green * largest / 255);
        image.comps[2].data[base + x] = OPJ_INT32(blue * largest / 255);
      }
    }
    progress.RowCounter = y;
    if (!progress.ReportRow()) return false;
  }
  return true;
}

bool Encode(TStream& stream, opj_image_t& image, const opj_cparameters_t& source, TJpeg2000Output output) {
  opj_cparameters_t parameters = source;
  TCodecPtr codec(opj_create_compress(output == j2kCodeStream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  TStreamGlue glue;
  glue.stream = &stream;
  glue.start = stream.Position();
  TStreamPtr libraryStream = MakeStream(glue, false);
  if (!codec || !libraryStream) return false;
  SilenceCodec(codec.get());
  if (!opj_setup_encoder(codec.get(), &parameters, &image)) return false;
  const bool coded = opj_start_compress(codec.get(), &image, libraryStream.get()) &&
                     opj_encode(codec.get(), libraryStream.get()) &&
                     opj_end_compress(codec.get(), libraryStream.get());
  libraryStream.reset();  // flushes what the library still holds
  return coded && !glue.shortWrite;
}

void WriteJpeg2000(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                   TJpeg2000Output output) {
  TImgBitmap* work = &bitmap;
  std::unique_ptr<TImgBitmap> copy;
  if (bitmap.PixelFormat() != imgBW1 && bitmap.PixelFormat() != imgBGR24) {
    copy = std::make_unique<TImgBitmap>();
    copy->AssignImage(bitmap);
    copy->SetPixelFormat(imgBGR24);
    work = copy.get();
  }
  if (work->IsEmpty() || (work->PixelFormat() != imgBW1 && work->PixelFormat() != imgBGR24)) {
    progress.SetAborted();
    return;
  }
  if (work->PixelFormat() == imgBW1) {
    params.BitsPerSample = 1;
    params.J2kColorSpace = 0;
  }
  const int bits = params.BitsPerSample >= 1 && params.BitsPerSample <= 16 ? params.BitsPerSample : 8;
  // Colour spaces beyond YCbCr have no coding of their own: RGB.
  const int components = params.J2kColorSpace == 0 ? 1 : 3;
  TImagePtr image = MakeImage(work->Width(), work->Height(), components, bits);
  if (!image) {
    progress.SetAborted();
    return;
  }
  if (!FillComponents(*work, *image, bits, progress)) return;
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  ApplyOptions(ParseOptionText(Jpeg2000OptionText(params)), work->Width(), work->Height(), components, parameters);
  if (!Encode(stream, *image, parameters, output)) progress.SetAborted();
}

TYCbCrTables BuildYCbCrTables() {
  const double red = double(0.299f), blue = double(0.114f), green = double(0.587f);
  const double f = 2 - 2 * red;
  const double m = 2 - 2 * blue;
  const double h = red * f / green;
  const double o = blue * m / green;
  TYCbCrTables tables{};
  for (int i = 0; i < 256; ++i) {
    const double c = i - 128;
    tables.RedFromCr[i] = int(std::nearbyint(f * c));
    tables.BlueFromCb[i] = int(std::nearbyint(m * c));
    tables.GreenFromCr[i] = -int(std::nearbyint(h * c));
    tables.GreenFromCb[i] = -int(std::nearbyint(o * c));
  }
  return tables;
}

}  // namespace

const TYCbCrTables& YCbCrTables() {
  static const TYCbCrTables tables = BuildYCbCrTables();
  return tables;
}

std::string Jpeg2000OptionText(const TIOParamsVals& params) {
  // Shortest text that reads back as the same value, with a decimal point.
  char number[64];
  const auto result = std::to_chars(number, number + sizeof number, params.J2kRate);
  std::string text = "rate=" + std::string(number, result.ptr);
  if (params.J2kProgression == 0) text += " prg=lrcp";
  if (params.J2kProgression == 1) text += " prg=rlcp";
  return text;
}

void Jpeg2000Read(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                  bool previewOnly) {
  try {
    ReadJpeg2000(stream, bitmap, params, progress, previewOnly);
  } catch (const std::bad_alloc&) {
    progress.SetAborted();
  }
}

void Jpeg2000Write(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
                   TJpeg2000Output output) {
  WriteJpeg2000(stream, bitmap, params, progress, output);
}

}  // namespace img

namespace img {

namespace {

// JP2 files and bare code streams share one reader, which tells them apart by
// their headers; the writer takes the form from the format asked for.
TFormatCodec Jpeg2000Codec(int32_t formatId, bool codeStream) {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    Jpeg2000Read(stream, image, params, progress, args.PreviewOnly);
    args.ImageCount = 1;
  };
  procs.Write = [codeStream](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                             const TCodecWriteArgs& args) {
    Jpeg2000Write(stream, image, params, progress, codeStream || args.CodeStream ? j2kCodeStream : j2kJp2File);
  };
  procs.Test = codeStream ? TTestProc(J2kHeaderTest) : TTestProc(Jp2HeaderTest);
  procs.Count = OneImageWhen(procs.Test);
  return {formatId, procs};
}

}  // namespace

TFormatCodec Jp2Codec() { return Jpeg2000Codec(ioJP2, false); }
TFormatCodec J2kCodec() { return Jpeg2000Codec(ioJ2K, true); }

}  // namespace img

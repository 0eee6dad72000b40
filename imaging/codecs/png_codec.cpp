/*
 * Reads and writes PNG through libpng. ReadPng takes the header, fills the params, picks a row
 * route, allocates the bitmap and pulls the rows, with alpha going to a mask or being composited
 * onto a background. PngWrite first makes a plan, converting or quantizing the bitmap where
 * needed, and only then starts the library and writes rows by that plan. TPngGlue joins the two
 * sides: the callbacks reach the stream and the abort byte through it, and a library error jumps
 * back through its jump buffer, which PngCall must have set just before.
 */
#include "imaging/codecs/png_codec.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>
// Left undefined elsewhere, where ScatterTurned then has only its scalar path.
#define LUMORA_PNG_SHUFFLES 1
#endif

#include "imaging/codecs/codec_support.h"
#include "imaging/processing/color_depth.h"
#include "imaging/processing/image_ops.h"
#include "imaging/container/quantizer.h"

namespace img {

namespace {

// Largest buffer the library may take for one chunk's data.
constexpr int64_t kMaxChunkBytes = 8000000;

// ---------------------------------------------------------------------------
// Library glue

// What the callbacks reach through the library's error and I/O pointers.
struct TPngGlue {
  // Filled by PngCall and valid only until that PngCall returns.
  std::jmp_buf jump;
  TStream* stream = nullptr;
  // The progress record's abort byte; the callbacks test it for null before writing to it.
  uint8_t* abort = nullptr;
};

// The library's message is dropped: callers learn of the error from the abort byte and from
// PngCall returning false.
[[noreturn]] void ErrorFn(png_structp png, png_const_charp) {
  auto* glue = static_cast<TPngGlue*>(png_get_error_ptr(png));
  if (glue->abort != nullptr) *glue->abort = 1;
  // Back into the glue: the library must not go on after an error, and no
  // C++ exception may unwind its frames.
  std::longjmp(glue->jump, 1);
}

// Does nothing on purpose; with no function given, libpng would print its warnings to stderr.
void WarningFn(png_structp, png_const_charp) {}

// Exceptions of the stream are caught here because they must not pass through the library's C
// frames. png_error is called after the catch block has ended, so its long jump does not leave a
// handler half finished. A short read counts as an error just like a thrown one.
void ReadFn(png_structp png, png_bytep data, size_t length) {
  auto* glue = static_cast<TPngGlue*>(png_get_io_ptr(png));
  int64_t got = -1;
  try {
    got = glue->stream->Read(data, int64_t(length));
  } catch (...) {
    got = -1;
  }
  if (got != int64_t(length)) png_error(png, "Read Error");
}

void WriteFn(png_structp png, png_bytep data, size_t length) {
  auto* glue = static_cast<TPngGlue*>(png_get_io_ptr(png));
  int64_t written = -1;
  try {
    written = glue->stream->Write(data, int64_t(length));
  } catch (...) {
    written = -1;
  }
  // A short write stops the rows; the library itself carries on buffering.
  if (written != int64_t(length) && glue->abort != nullptr) *glue->abort = 1;
}

// Has to exist although it does nothing: without a flush function libpng would take the glue
// pointer for a FILE and flush that.
void FlushFn(png_structp) {}

// Runs library calls; false when the library took its error exit. The body
// must hold no object with a destructor: the error exit jumps straight back
// here.
template <class Body>
[[gnu::noinline]] bool PngCall(TPngGlue& glue, Body&& body) {
  // setjmp returns 0 when called and a second time, non-zero, when ErrorFn jumps. Being kept out
  // of line, it has a frame of its own, so the second return does not disturb the locals of the
  // calling function.
  if (setjmp(glue.jump) != 0) return false;
  body();
  return true;
}

// Owns the library's two read structures. A library error lands in PngCall and comes back to the
// caller as a plain false, so this destructor runs on the error paths as well. Copying is barred
// because both copies would free the same structures.
class TPngReadStructs {
 public:
  explicit TPngReadStructs(TPngGlue& glue) {
    // The library keeps the glue's address as its error pointer, so the glue must outlive this
    // object.
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &glue, ErrorFn, WarningFn);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~TPngReadStructs() {
    // The info structure may be missing when only the first creation succeeded.
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  TPngReadStructs(const TPngReadStructs&) = delete;
  TPngReadStructs& operator=(const TPngReadStructs&) = delete;
  bool Ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The writing counterpart of TPngReadStructs, with the same ownership and the same need for the
// glue to live longer.
class TPngWriteStructs {
 public:
  explicit TPngWriteStructs(TPngGlue& glue) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &glue, ErrorFn, WarningFn);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~TPngWriteStructs() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  TPngWriteStructs(const TPngWriteStructs&) = delete;
  TPngWriteStructs& operator=(const TPngWriteStructs&) = delete;
  bool Ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// ---------------------------------------------------------------------------
// Reading

// How the transformed rows reach the bitmap.
enum class TRowRoute {
  bilevel,   // 1-bit grey (or a black-and-white palette) as it is
  palette8,  // one palette index per byte into an imgPal8 bitmap
  gray8,     // 8-bit grey into an imgGray8 bitmap
  bgr24,     // blue, green, red straight into the row
  bgra32,    // blue, green, red, alpha through a row buffer
};

// The header's facts copied out of the library, so that the later steps choose routes and build
// masks without asking it again.
struct TFileHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colorType = 0;
  int interlace = 0;
  bool hasTrns = false;
  std::vector<TRGB> palette;  // PLTE, blue-green-red
  std::vector<uint8_t> paletteAlpha;  // tRNS of a palette image
  png_color_16 transparentColour{};   // tRNS of a grey or RGB image
};

// A file sample of `depth` bits as 8 bits.
uint8_t SampleTo8Bits(unsigned value, int depth) {
  // Keeps the high byte, as png_set_strip_16 does for the pixels, so a 16-bit background matches
  // the rows: 0x1234 becomes 0x12.
  if (depth >= 16) return uint8_t(std::min(value, 65535u) >> 8);
  if (depth == 8) return uint8_t(std::min(value, 255u));
  const unsigned largest = (1u << depth) - 1;
  // Spreads the small range over 0 to 255: at 2 bits the largest value is 3, so 2 becomes 2 * 255
  // / 3 = 170.
  return uint8_t(std::min(value, largest) * 255 / largest);
}

int SamplesOfColorType(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    // Grey and palette images both have one sample per pixel.
    default: return 1;
  }
}

// Copies at most 256 palette entries, turned to the container's blue-green-red order, and the
// transparency in whichever of its two forms the file has: a table for palette images, one colour
// for grey and RGB.
void ReadHeaderFields(png_structp png, png_infop info, TFileHeader& header) {
  png_get_IHDR(png, info, &header.width, &header.height, &header.depth, &header.colorType,
               &header.interlace, nullptr, nullptr);
  png_colorp entries = nullptr;
  int count = 0;
  if (png_get_PLTE(png, info, &entries, &count) != 0 && entries != nullptr) {
    for (int i = 0; i < count && i < 256; ++i) header.palette.push_back(TRGB{entries[i].blue, entries[i].green, entries[i].red});
  }
  png_bytep alpha = nullptr;
  int alphaCount = 0;
  png_color_16p colour = nullptr;
  if (png_get_tRNS(png, info, &alpha, &alphaCount, &colour) != 0) {
    header.hasTrns = true;
    // The table may be shorter than the palette; MaskFromTrns takes entries beyond its end as
    // opaque.
    if (alpha != nullptr)
      header.paletteAlpha.assign(alpha, alpha + std::clamp(alphaCount, 0, 256));
    if (colour != nullptr) header.transparentColour = *colour;
  }
}

// bKGD as the library keeps it: samples in the file's bit depth, or a
// palette index.
bool FileBackground(png_structp png, png_infop info, const TFileHeader& header, TRGB& colour) {
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) == 0 || background == nullptr) return false;
  if (header.colorType == PNG_COLOR_TYPE_PALETTE) {
    // An index outside the palette counts as no background at all, and colour is left as it was.
    if (background->index >= header.palette.size()) return false;
    colour = header.palette[background->index];
  } else if ((header.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    const uint8_t grey = SampleTo8Bits(background->gray, header.depth);
    colour = TRGB{grey, grey, grey};
  } else {
    colour = TRGB{SampleTo8Bits(background->blue, header.depth), SampleTo8Bits(background->green, header.depth),
                  SampleTo8Bits(background->red, header.depth)};
  }
  return true;
}

// Runs for previews too, so the params are filled before anything is allocated. The clamped sizes
// are for the params only; AllocateBitmap checks the header's unclamped ones.
void StoreParams(png_structp png, png_infop info, const TFileHeader& header, TIOParamsVals& params) {
  params.ImageWidth = int32_t(std::min<png_uint_32>(header.width, INT32_MAX));
  params.ImageHeight = int32_t(std::min<png_uint_32>(header.height, INT32_MAX));
  params.BitsPerSample = header.depth;
  params.SamplesPerPixel = SamplesOfColorType(header.colorType);
  const int32_t dpiX = PngDotsPerInch(png_get_x_pixels_per_meter(png, info));
  const int32_t dpiY = PngDotsPerInch(png_get_y_pixels_per_meter(png, info));
  // 0 means that the file gives no resolution in metres, and the default then stands in.
  params.SetDotsPerInchX(dpiX != 0 ? dpiX : DefaultDpiX);
  params.SetDotsPerInchY(dpiY != 0 ? dpiY : DefaultDpiY);
  // Clears the palette of an earlier image, which a file without one would otherwise leave in
  // place.
  params.FreePalette();
  if (header.colorType == PNG_COLOR_TYPE_PALETTE && !header.palette.empty())
    params.SetPalette(header.palette.data(), int(header.palette.size()));
  params.PngInterlaced = header.interlace != PNG_INTERLACE_NONE;
}

// Only the order black, white qualifies: the file's bits then mean the same as the container's,
// where 1 is white. A white, black palette would come out inverted on the bilevel route, so it is
// treated as coloured.
bool IsBlackWhitePalette(const TFileHeader& header) {
  return header.palette.size() == 2 && header.palette[0] == TRGB{0, 0, 0} &&
         header.palette[1] == TRGB{255, 255, 255};
}

// Chooses the route and sets the library's transformations for it.
TRowRoute ChooseRoute(png_structp png, const TFileHeader& header, const TIOParamsVals& params, bool ignoreAlpha) {
  const bool palette = header.colorType == PNG_COLOR_TYPE_PALETTE;
  const bool grey = header.colorType == PNG_COLOR_TYPE_GRAY;
  // Compositing on a background needs colour rows.
  const bool native = params.KeepNativeFormat && !(ignoreAlpha && header.hasTrns);
  // 1-bit data stay 1-bit; a palette other than black and white needs its
  // colours, and transparency needs a mask, so those are expanded.
  if (header.depth == 1 && !header.hasTrns && (grey || (palette && IsBlackWhitePalette(header))))
    return TRowRoute::bilevel;
  if (native && palette) {
    // Spreads indexes of 1, 2 or 4 bits to one per byte, as the 8-bit bitmap needs them.
    if (header.depth < 8) png_set_packing(png);
    return TRowRoute::palette8;
  }
  // Grey of 2, 4 or 16 bits has no native route and goes on to the colour rows below.
  if (native && grey && header.depth == 8) return TRowRoute::gray8;
  // Turns palette indexes into colours, small grey samples into 8 bits and a tRNS chunk into an
  // alpha channel.
  png_set_expand(png);
  if (header.depth == 16) png_set_strip_16(png);
  if ((header.colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  // Rows of one pass are turned to blue first on their way to the bitmap,
  // several pixels a step; an interlaced pass adds its pixels to rows already
  // turned, so the library turns those.
  if (header.interlace != PNG_INTERLACE_NONE) png_set_bgr(png);
  // A tRNS chunk counts as well, because the expansion above has made a fourth byte of it.
  const bool alpha = (header.colorType & PNG_COLOR_MASK_ALPHA) != 0 || header.hasTrns;
  return alpha ? TRowRoute::bgra32 : TRowRoute::bgr24;
}

TImgPixelFormat FormatOfRoute(TRowRoute route) {
  switch (route) {
    case TRowRoute::bilevel: return imgBW1;
    case TRowRoute::palette8: return imgPal8;
    case TRowRoute::gray8: return imgGray8;
    // Both colour routes fill a three-byte bitmap; the alpha of bgra32 goes into a mask.
    default: return imgBGR24;
  }
}

// The row size this code expects from the library, which ReadPng compares with the library's own
// figure. A bilevel row of 10 pixels takes 2 bytes.
size_t RowBytesOfRoute(TRowRoute route, png_uint_32 width) {
  switch (route) {
    case TRowRoute::bilevel: return (size_t(width) + 7) / 8;
    case TRowRoute::palette8:
    case TRowRoute::gray8: return size_t(width);
    case TRowRoute::bgr24: return size_t(width) * 3;
    case TRowRoute::bgra32: return size_t(width) * 4;
  }
  return 0;
}

// Declared outside every PngCall body because its header holds vectors, whose destructors a jump
// would skip.
struct TReadState {
  TFileHeader header;
  TRowRoute route = TRowRoute::bgr24;
  // 7 for an interlaced file, otherwise 1.
  int passes = 1;
  bool turn = false;         // colour rows come red first, through a buffer
  TImgMask* mask = nullptr;  // receives alpha on the bgra32 route
};

// The 4-byte row of an interlaced pass is put together again from what the
// earlier passes left in the bitmap and the mask, so the library can add its
// pixels to it.
void GatherRow(const uint8_t* target, const uint8_t* alpha, uint8_t* buffer, int width) {
  for (int x = 0; x < width; ++x) {
    std::memcpy(buffer + 4 * x, target + 3 * x, 3);
    buffer[4 * x + 3] = alpha[x];
  }
}

// The reverse of GatherRow. The colours keep their order, since the library has already turned an
// interlaced image's rows to blue first.
void ScatterRow(const uint8_t* buffer, uint8_t* target, uint8_t* alpha, int width) {
  for (int x = 0; x < width; ++x) {
    std::memcpy(target + 3 * x, buffer + 4 * x, 3);
    alpha[x] = buffer[4 * x + 3];
  }
}

// Also finishes the last pixels for the shuffled version, so both must give the same result.
void ScatterRowTurned(const uint8_t* buffer, uint8_t* target, uint8_t* alpha, int width) {
  for (int x = 0; x < width; ++x) {
    target[3 * x] = buffer[4 * x + 2];
    target[3 * x + 1] = buffer[4 * x + 1];
    target[3 * x + 2] = buffer[4 * x];
    alpha[x] = buffer[4 * x + 3];
  }
}

#if LUMORA_PNG_SHUFFLES
// Four pixels a step; each 16-byte colour store's last four bytes are
// written again by the next step, the row's last pixels by the scalar loop.
[[gnu::target("ssse3")]] void ScatterRowTurnedShuffled(const uint8_t* buffer, uint8_t* target, uint8_t* alpha,
                                                       int width) {
  // Each number names the source byte for that place: 2, 1, 0 reverses the first pixel's colours
  // and skips its alpha at 3. A -1 writes a zero byte.
  const __m128i colours = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  // Collects the four alpha bytes into the lowest four places.
  const __m128i alphas = _mm_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  int x = 0;
  // A store covers 16 bytes, more than five 3-byte pixels, so six must remain or it would run past
  // the row. Width 10 takes steps at 0 and 4, the second ending at byte 28 of 30, and leaves two
  // pixels to the scalar loop.
  for (; x + 6 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + 4 * size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * size_t(x)), _mm_shuffle_epi8(v, colours));
    const int32_t four = _mm_cvtsi128_si32(_mm_shuffle_epi8(v, alphas));
    std::memcpy(alpha + x, &four, 4);
  }
  ScatterRowTurned(buffer + 4 * size_t(x), target + 3 * size_t(x), alpha + x, width - x);
}
#endif

// A red-first 4-byte row into the bitmap's row and the mask's.
void ScatterTurned(const uint8_t* buffer, uint8_t* target, uint8_t* alpha, int width) {
#if LUMORA_PNG_SHUFFLES
  // Asked at run time, because the shuffled function uses instructions that not every x86-64
  // processor has.
  if (HasByteShuffles()) {
    ScatterRowTurnedShuffled(buffer, target, alpha, width);
    return;
  }
#endif
  ScatterRowTurned(buffer, target, alpha, width);
}

// Pulls the rows of all passes into the bitmap and, on the bgra32 route, the mask. Returns false
// for a library error, a missing bitmap row or a stop asked for through ReportRow; ReadPng ends
// there in each case.
bool ReadRows(TPngGlue& glue, png_structp png, TReadState& state, TImgBitmap& bitmap, TCodecProgress& progress) {
  const int width = bitmap.Width();
  const int height = bitmap.Height();
  std::vector<uint8_t> buffer;
  // The other routes let the library write straight into the bitmap's rows.
  if (state.route == TRowRoute::bgra32 || state.turn)
    buffer.resize(RowBytesOfRoute(state.route, png_uint_32(width)));
  // Percent per row over all passes: 200 rows in 7 passes make 1400 steps of about 0.07 each.
  progress.PerRowFactor = 100.0 / (double(height) * state.passes);
  progress.RowCounter = 0;
  for (int pass = 0; pass < state.passes; ++pass) {
    // Every pass calls for every row, even those to which an interlaced pass adds nothing; the
    // library counts on it.
    for (int y = 0; y < height; ++y) {
      uint8_t* target = bitmap.GetScanline(y);
      if (target == nullptr) return false;
      if (state.route == TRowRoute::bgra32) {
        uint8_t* alpha = state.mask->GetScanline(y);
        // Before the second pass there is nothing from earlier passes to put back.
        if (pass > 0) GatherRow(target, alpha, buffer.data(), width);
        // A plain pointer is taken out here so that the body below creates no object with a
        // destructor.
        uint8_t* row = buffer.data();
        if (!PngCall(glue, [&] { png_read_row(png, row, nullptr); })) return false;
        if (state.turn)
          ScatterTurned(row, target, alpha, width);
        else
          ScatterRow(row, target, alpha, width);
      } else if (state.turn) {
        uint8_t* row = buffer.data();
        if (!PngCall(glue, [&] { png_read_row(png, row, nullptr); })) return false;
        SwapRedBlueRow(row, target, width);
      } else if (!PngCall(glue, [&] { png_read_row(png, target, nullptr); })) {
        return false;
      }
      ++progress.RowCounter;
      if (!progress.ReportRow()) return false;
    }
  }
  return true;
}

// Transparency of the native routes, from the tRNS chunk.
void MaskFromTrns(TImgBitmap& bitmap, const TReadState& state, TImgMask& mask) {
  // Runs after the rows are in, since the native routes keep indexes or grey values and the
  // library delivers no alpha with them. Grey can be compared directly with the chunk's sample
  // because the gray8 route takes only files of 8 bits.
  const TFileHeader& header = state.header;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    uint8_t* alpha = mask.GetScanline(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      if (state.route == TRowRoute::palette8)
        alpha[x] = row[x] < header.paletteAlpha.size() ? header.paletteAlpha[row[x]] : 255;
      else
        alpha[x] = row[x] == header.transparentColour.gray ? 0 : 255;
    }
  }
}

// The image over a background colour, through the alpha read.
void Composite(TImgBitmap& bitmap, const TImgMask& mask, const TRGB& background) {
  for (int y = 0; y < bitmap.Height(); ++y)
    FlattenRowOnto(bitmap.GetScanline(y), mask.GetScanline(y), bitmap.Width(), background);
}

bool AllocateBitmap(TImgBitmap& bitmap, const TReadState& state) {
  const TFileHeader& header = state.header;
  const TImgPixelFormat format = FormatOfRoute(state.route);
  // Judges the header's full 32-bit sizes before they are narrowed to int below.
  if (!ImageSizeAllowed(header.width, header.height, format)) return false;
  if (!bitmap.Allocate(int(header.width), int(header.height), format)) return false;
  if (format == imgPal8) {
    for (size_t i = 0; i < header.palette.size(); ++i) bitmap.SetPaletteEntry(int(i), header.palette[i]);
  }
  // The 4-byte rows go through a buffer; the bitmap takes three bytes a pixel.
  const TRowRoute direct = state.route == TRowRoute::bgra32 ? TRowRoute::bgr24 : state.route;
  // Fails when the bitmap's row is shorter than the route fills, because the rows are later
  // written without any further check.
  return size_t(bitmap.RowLength()) >= RowBytesOfRoute(direct, header.width);
}

// Chunks the reader has no use for are skipped unread, and no chunk buffer
// may be larger than what is left of the stream: a damaged length then costs
// nothing before the read fails.
void LimitChunks(png_structp png, TStream& stream) {
  static const png_byte kIgnored[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf\0hIST\0pCAL\0sCAL\0tIME\0oFFs\0sBIT\0";
  // Each name takes 5 bytes, four letters and a zero. The array has 61 with the literal's own
  // closing zero, and 61 / 5 gives the 12 names. Chunks read elsewhere here, such as pHYs, tRNS
  // and bKGD, must stay off this list.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIgnored, int(sizeof kIgnored / 5));
  const int64_t left = std::max<int64_t>(stream.Size() - stream.Position(), 0);
  // The added 1 keeps the limit from being 0 at the end of the stream, which libpng would take as
  // no limit.
  png_set_chunk_malloc_max(png, png_alloc_size_t(std::min<int64_t>(left + 1, kMaxChunkBytes)));
}

void ReadPng(TPngGlue& glue, TPngReadStructs& s, TImgBitmap& bitmap, TIOParamsVals& params,
             TCodecProgress& progress, bool previewOnly, std::unique_ptr<TImgMask>* alphaMask,
             bool ignoreAlpha) {
  png_structp png = s.Png();
  png_infop info = s.Info();
  // The glue becomes the I/O pointer too, which ReadFn casts back.
  png_set_read_fn(png, &glue, ReadFn);
  // On failure a plain return is enough here and below, as ErrorFn has already set the abort byte.
  if (!PngCall(glue, [&] {
        LimitChunks(png, *glue.stream);
        png_read_info(png, info);
      }))
    return;
  TReadState state;
  ReadHeaderFields(png, info, state.header);
  StoreParams(png, info, state.header, params);
  TRGB fileBackground;
  const bool hasBackground = FileBackground(png, info, state.header, fileBackground);
  // Without a bKGD chunk the caller's colour stays and serves as the background for compositing.
  if (hasBackground) params.PngBackground = fileBackground;
  // Nothing has been allocated and no row read up to here.
  if (previewOnly) return;

  // The order matters: the transformations and the interlace handling must be set before
  // png_read_update_info, which works out the final row size that is tested next.
  if (!PngCall(glue, [&] {
        state.route = ChooseRoute(png, state.header, params, ignoreAlpha);
        state.passes = png_set_interlace_handling(png);
        state.turn = state.header.interlace == PNG_INTERLACE_NONE &&
                     (state.route == TRowRoute::bgr24 || state.route == TRowRoute::bgra32);
        png_read_update_info(png, info);
      }))
    return;
  // If the library's rows were longer than the route assumes, it would write past the buffer or
  // the bitmap row.
  if (png_get_rowbytes(png, info) != RowBytesOfRoute(state.route, state.header.width) ||
      !AllocateBitmap(bitmap, state)) {
    progress.SetAborted();
    return;
  }

  // These rows carry no alpha of their own, so the mask is built from the chunk after reading.
  const bool transparentNative = state.header.hasTrns &&
                                 (state.route == TRowRoute::palette8 || state.route == TRowRoute::gray8);
  const bool alphaRead = state.route == TRowRoute::bgra32 || transparentNative;
  // Serves when the caller gives no place for a mask or wants the alpha ignored: the rows still
  // need somewhere to put it, and compositing reads it from there.
  TImgMask ownMask;
  TImgMask* mask = &ownMask;
  if (alphaRead && !ignoreAlpha && alphaMask != nullptr) {
    // A mask the caller already has is used again instead of being replaced.
    if (!*alphaMask) *alphaMask = std::make_unique<TImgMask>();
    mask = alphaMask->get();
  }
  if (alphaRead) {
    if (!mask->Allocate(bitmap.Width(), bitmap.Height(), 8)) {
      progress.SetAborted();
      return;
    }
    // Starts fully opaque, so rows that are not reached do not come out transparent.
    mask->Fill(255);
    state.mask = mask;
  }

  if (!ReadRows(glue, png, state, bitmap, progress)) return;
  if (transparentNative) MaskFromTrns(bitmap, state, *mask);
  if (alphaRead) {
    mask->CheckFull();
    // ChooseRoute keeps transparent images off the native routes when alpha is ignored, so they
    // arrive here as 24-bit rows. The file's own background goes before the one in the params.
    if (ignoreAlpha && bitmap.PixelFormat() == imgBGR24)
      Composite(bitmap, *mask, hasBackground ? fileBackground : params.PngBackground);
  }
  // Reads what follows the pixels up to the end chunk. The result can be dropped, since an error
  // there sets the abort byte.
  if (!progress.Aborted()) PngCall(glue, [&] { png_read_end(png, nullptr); });
}

// ---------------------------------------------------------------------------
// Writing

enum class TWriteRoute {
  bilevel,       // grey, 1 bit: the bitmap's rows
  gray,          // grey of 2, 4, 8 or 16 bits from the quantizer's index
  gray16Native,  // grey, 16 bits, from an imgGray16 bitmap
  palette,       // palette indexes, packed by the library below 8 bits
  paletteAlpha,  // palette of 8 bits, index 0 transparent
  rgb8,          // blue, green, red (and alpha)
  rgb16,         // 48-bit rows (and alpha)
};

// Everything the writing half needs, settled by MakePlan and only read afterwards. work points
// either to the caller's bitmap or into copy, so the plan must not outlive the bitmap.
struct TWritePlan {
  TWriteRoute route = TWriteRoute::rgb8;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool alpha = false;
  TImgBitmap* work = nullptr;  // the bitmap whose rows are written
  std::unique_ptr<TImgBitmap> copy;
  std::unique_ptr<TImgQuantizer> quantizer;
  std::vector<TRGB> quantizerPalette;
  // Stays empty for grey and RGB files, and SetHeaderChunks then writes no PLTE chunk.
  std::vector<png_color> palette;
  int backgroundIndex = 0;
};

// A mask of another size or depth is treated like none, and a fully opaque one as well, so such
// images are written without alpha. A true result therefore also promises MakeRow a mask that
// matches the bitmap.
bool MaskHasTransparency(TImgBitmap& bitmap, const TImgMask* mask) {
  if (mask == nullptr || mask->BitsPerPixel() != 8 || mask->Width() != bitmap.Width() ||
      mask->Height() != bitmap.Height())
    return false;
  for (int y = 0; y < mask->Height(); ++y) {
    const uint8_t* row = mask->GetScanline(y);
    for (int x = 0; x < mask->Width(); ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

// A copy of the bitmap in another pixel format.
std::unique_ptr<TImgBitmap> ConvertedCopy(TImgBitmap& bitmap, TImgPixelFormat format) {
  auto copy = std::make_unique<TImgBitmap>();
  copy->AssignImage(bitmap);
  copy->SetPixelFormat(format);
  // The conversion is checked by its outcome; null tells the planner that this format could not be
  // had.
  if (copy->PixelFormat() != format || copy->Width() != bitmap.Width()) return nullptr;
  return copy;
}

// Converts only when needed. The caller's bitmap is never changed: a conversion happens in
// plan.copy, which the plan owns for as long as its rows are written.
bool UseOrConvert(TWritePlan& plan, TImgBitmap& bitmap, TImgPixelFormat format) {
  if (bitmap.PixelFormat() == format) {
    plan.work = &bitmap;
    return true;
  }
  plan.copy = ConvertedCopy(bitmap, format);
  plan.work = plan.copy.get();
  return plan.work != nullptr;
}

// Valid palette and grey depths below 16.
int DepthOfBits(int bits) {
  // Rounds up to the next depth: 3 bits become 4, and 5 or more become 8. A request for 1 bit does
  // not get here, as MakePlan sends it to PlanBilevel.
  if (bits <= 2) return 2;
  if (bits <= 4) return 4;
  return 8;
}

// Writes 1-bit images as grey, where 0 is black and 1 white as in the container, so the bitmap's
// rows can go out unchanged.
bool PlanBilevel(TWritePlan& plan, TImgBitmap& bitmap) {
  plan.route = TWriteRoute::bilevel;
  plan.depth = 1;
  plan.colorType = PNG_COLOR_TYPE_GRAY;
  if (bitmap.PixelFormat() == imgBW1) {
    plan.work = &bitmap;
    return true;
  }
  if (bitmap.PixelFormat() == imgBGR24) {
    TRGB colour0, colour1;
    // The two colours handed back are not used, since a grey file has no palette to hold them.
    plan.copy = ReduceToBilevel(bitmap, colour0, colour1);
  }
  // Takes every other pixel format, and also a 24-bit image for which the reduction gave nothing.
  if (!plan.copy) plan.copy = ConvertedCopy(bitmap, imgBW1);
  plan.work = plan.copy.get();
  return plan.work != nullptr;
}

// Chooses among grey and palette files. 16-bit grey goes out as it is; anything else passes
// through the quantizer, which decides between grey and palette by the image's colours. With
// transparency the file is always an 8-bit palette image.
bool PlanOneSample(TWritePlan& plan, TImgBitmap& bitmap, TIOParamsVals& params, bool alpha) {
  const int bits = params.BitsPerSample;
  if (!alpha && bits == 16 && bitmap.PixelFormat() == imgGray16) {
    plan.route = TWriteRoute::gray16Native;
    plan.depth = 16;
    plan.colorType = PNG_COLOR_TYPE_GRAY;
    plan.work = &bitmap;
    return true;
  }
  // RowPixelRGB reads these formats directly, so they need no converted copy; all others become
  // 24-bit first.
  const bool keep = bitmap.PixelFormat() == imgBGR24 || (!alpha && bitmap.PixelFormat() == imgGray8);
  if (keep) {
    plan.work = &bitmap;
  } else if (!UseOrConvert(plan, bitmap, imgBGR24)) {
    return false;
  }
  plan.quantizerPalette.assign(256, TRGB{});
  if (alpha) {
    // Entry 0 is the transparent background; the image's colours follow.
    const int colours = std::min(1 << DepthOfBits(bits), 255);
    plan.quantizer = std::make_unique<TImgQuantizer>(*plan.work, plan.quantizerPalette.data(), colours);
    plan.route = TWriteRoute::paletteAlpha;
    plan.depth = 8;
    plan.colorType = PNG_COLOR_TYPE_PALETTE;
    const TRGB& back = params.PngBackground;
    plan.palette.push_back(png_color{back.r, back.g, back.b});
    for (int i = 0; i < colours && plan.palette.size() < 256; ++i) {
      const TRGB& c = plan.quantizerPalette[size_t(i)];
      plan.palette.push_back(png_color{c.r, c.g, c.b});
    }
    plan.backgroundIndex = 0;
    return true;
  }
  const int depth = DepthOfBits(bits);
  const int colours = 1 << depth;
  // The palette has its 256 entries before its address is handed over, and is not resized
  // afterwards.
  plan.quantizer = std::make_unique<TImgQuantizer>(*plan.work, plan.quantizerPalette.data(), colours);
  if (plan.quantizer->Grayscale()) {
    plan.route = TWriteRoute::gray;
    // A 16-bit request for an image that is not 16-bit grey still has only 256 levels, which
    // MakeRow widens to 16-bit samples.
    plan.depth = bits == 16 ? 16 : depth;
    plan.colorType = PNG_COLOR_TYPE_GRAY;
    return true;
  }
  plan.route = TWriteRoute::palette;
  plan.depth = depth;
  plan.colorType = PNG_COLOR_TYPE_PALETTE;
  // Enters all places of the chosen depth, used or not, so every index the quantizer can give has
  // an entry.
  for (int i = 0; i < colours; ++i) {
    const TRGB& c = plan.quantizerPalette[size_t(i)];
    plan.palette.push_back(png_color{c.r, c.g, c.b});
  }
  plan.backgroundIndex = plan.quantizer->MapToIndex(params.PngBackground);
  return true;
}

bool PlanColour(TWritePlan& plan, TImgBitmap& bitmap, TIOParamsVals& params, bool alpha) {
  plan.alpha = alpha;
  plan.colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
  // 16-bit colour needs both a 48-bit bitmap and a request for 16 bits; every other combination is
  // written with 8 bits per sample.
  if (bitmap.PixelFormat() == imgRGB48 && params.BitsPerSample == 16) {
    plan.route = TWriteRoute::rgb16;
    plan.depth = 16;
    plan.work = &bitmap;
    return true;
  }
  plan.route = TWriteRoute::rgb8;
  plan.depth = 8;
  return UseOrConvert(plan, bitmap, imgBGR24);
}

bool MakePlan(TWritePlan& plan, TImgBitmap& bitmap, TIOParamsVals& params, bool alpha) {
  // One bit comes first, whatever the number of samples. PngWrite passes no alpha in that case.
  if (params.BitsPerSample == 1) return PlanBilevel(plan, bitmap);
  if (params.SamplesPerPixel == 1) return PlanOneSample(plan, bitmap, params, alpha);
  return PlanColour(plan, bitmap, params, alpha);
}

// Sizes the row buffer as MakeRow fills it, before the library packs anything; hence 1 even for
// 2-bit indexes. Bilevel rows skip the buffer and need nothing.
int BytesPerPixel(const TWritePlan& plan) {
  switch (plan.route) {
    case TWriteRoute::gray: return plan.depth == 16 ? 2 : 1;
    case TWriteRoute::gray16Native: return 2;
    case TWriteRoute::palette:
    case TWriteRoute::paletteAlpha: return 1;
    case TWriteRoute::rgb8: return plan.alpha ? 4 : 3;
    case TWriteRoute::rgb16: return plan.alpha ? 8 : 6;
    case TWriteRoute::bilevel: return 0;
  }
  return 0;
}

void PutBigEndian16(uint8_t* out, unsigned value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

// One row as the library takes it: big-endian 16-bit samples, one index or
// grey sample per byte below 8 bits (the library packs them).
void MakeRow(const TWritePlan& plan, int y, const TImgMask* mask, uint8_t* out) {
  TImgBitmap& work = *plan.work;
  const uint8_t* row = work.GetScanline(y);
  const TImgPixelFormat format = work.PixelFormat();
  const TRGB* palette = work.Palette();
  // The mask is touched only when transparency was found in it, so a null mask is never used here.
  const uint8_t* alpha = plan.alpha || plan.route == TWriteRoute::paletteAlpha ? mask->GetScanline(y) : nullptr;
  const int width = work.Width();
  for (int x = 0; x < width; ++x) {
    switch (plan.route) {
      case TWriteRoute::gray: {
        const int index = plan.quantizer->MapToIndex(RowPixelRGB(format, row, palette, x));
        // Multiplying by 257 repeats the byte in both halves, so the ends of the range meet: 255
        // becomes 65535 and 128 becomes 0x8080.
        if (plan.depth == 16)
          PutBigEndian16(out + 2 * x, unsigned(index) * 257);
        else
          out[x] = uint8_t(index);
        break;
      }
      case TWriteRoute::gray16Native:
        // The bitmap holds the low byte first while PNG wants the high byte first.
        PutBigEndian16(out + 2 * x, unsigned(row[2 * x] | row[2 * x + 1] << 8));
        break;
      case TWriteRoute::palette:
        out[x] = uint8_t(plan.quantizer->MapToIndex(RowPixelRGB(format, row, palette, x)));
        break;
      case TWriteRoute::paletteAlpha:
        // A palette index cannot carry partial alpha, so any value under 255 becomes the
        // transparent entry 0. Opaque pixels move up by one to pass over it; with at most 255
        // colours the largest index is 254 + 1 = 255.
        out[x] = alpha[x] == 255
                     ? uint8_t(plan.quantizer->MapToIndex(RowPixelRGB(format, row, palette, x)) + 1)
                     : 0;
        break;
      case TWriteRoute::rgb8:
        if (plan.alpha) {
          // Copied blue first; WritePng has told the library to turn these rows.
          std::memcpy(out + 4 * x, row + 3 * x, 3);
          out[4 * x + 3] = alpha[x];
        } else {
          std::memcpy(out + 3 * x, row + 3 * x, 3);
        }
        break;
      case TWriteRoute::rgb16: {
        // The three samples keep their order, as the library is not asked to turn 48-bit rows.
        const int step = plan.alpha ? 8 : 6;
        for (int c = 0; c < 3; ++c)
          PutBigEndian16(out + step * x + 2 * c, unsigned(row[6 * x + 2 * c] | row[6 * x + 2 * c + 1] << 8));
        if (plan.alpha) PutBigEndian16(out + step * x + 6, unsigned(alpha[x]) * 257);
        break;
      }
      // Not reached from WriteRows, which hands over bilevel rows directly.
      case TWriteRoute::bilevel:
        break;
    }
  }
}

int FilterFlags(uint8_t filter) {
  switch (filter) {
    case 0: return PNG_FILTER_NONE;
    case 1: return PNG_FILTER_SUB;
    case 2: return PNG_FILTER_PAETH;
    // SetHeaderChunks then sets no filter and leaves the choice to the library.
    default: return -1;
  }
}

// bKGD in the written file's own terms.
png_color_16 BackgroundChunk(const TWritePlan& plan, const TRGB& colour) {
  // Zeroed first, so the fields the colour type does not use stay 0.
  png_color_16 background{};
  if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
    background.index = png_byte(plan.backgroundIndex);
  } else if ((plan.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    const unsigned grey = unsigned(GrayOfRGB(colour.r, colour.g, colour.b));
    // Scales 8-bit grey to the file's depth: 200 becomes 200 >> 6 = 3 at 2 bits and 200 * 257 =
    // 51400 at 16 bits.
    background.gray = png_uint_16(plan.depth == 16 ? grey * 257 : grey >> (8 - plan.depth));
  } else {
    const unsigned scale = plan.depth == 16 ? 257 : 1;
    background.red = png_uint_16(colour.r * scale);
    background.green = png_uint_16(colour.g * scale);
    background.blue = png_uint_16(colour.b * scale);
  }
  return background;
}

// Called inside a PngCall body, so it must not create objects with destructors.
void SetHeaderChunks(png_structp png, png_infop info, const TWritePlan& plan, TIOParamsVals& params) {
  TImgBitmap& work = *plan.work;
  png_set_IHDR(png, info, png_uint_32(work.Width()), png_uint_32(work.Height()), plan.depth, plan.colorType,
               params.PngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!plan.palette.empty()) png_set_PLTE(png, info, plan.palette.data(), int(plan.palette.size()));
  if (plan.route == TWriteRoute::paletteAlpha) {
    // One entry is enough, because palette entries without a tRNS value count as opaque.
    png_byte transparent[1] = {0};
    png_set_tRNS(png, info, transparent, 1, nullptr);
  }
  png_set_pHYs(png, info, png_uint_32(PngPixelsPerMetre(params.DotsPerInchX)),
               png_uint_32(PngPixelsPerMetre(params.DotsPerInchY)), PNG_RESOLUTION_METER);
  if (plan.route != TWriteRoute::bilevel) {
    png_color_16 background = BackgroundChunk(plan, params.PngBackground);
    png_set_bKGD(png, info, &background);
  }
  const int filter = FilterFlags(params.PngFilter);
  if (filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
  // A level outside 0 to 9 leaves the library's default in force.
  if (params.PngCompression >= 0 && params.PngCompression <= 9) png_set_compression_level(png, params.PngCompression);
}

// Writes every pass of rows; false when the library failed. A short write
// stops the rows with the abort byte set.
bool WriteRows(TPngGlue& glue, png_structp png, const TWritePlan& plan, int passes, const TImgMask* mask,
               TCodecProgress& progress) {
  TImgBitmap& work = *plan.work;
  const int height = work.Height();
  // Room for one unpacked row and 8 bytes more: 100 pixels of 16-bit colour with alpha take 800 +
  // 8.
  std::vector<uint8_t> buffer(size_t(work.Width()) * size_t(std::max(BytesPerPixel(plan), 1)) + 8);
  progress.PerRowFactor = 100.0 / (double(height) * passes);
  progress.RowCounter = 0;
  for (int pass = 0; pass < passes; ++pass) {
    // Each interlaced pass is given every full row again, and the library picks out the pixels
    // that belong to it.
    for (int y = 0; y < height; ++y) {
      uint8_t* row = buffer.data();
      if (plan.route == TWriteRoute::bilevel) {
        row = work.GetScanline(y);
      } else {
        MakeRow(plan, y, mask, row);
      }
      if (!PngCall(glue, [&] { png_write_row(png, row); })) return false;
      ++progress.RowCounter;
      // Returns true because a stop or a short write is no library failure; WritePng sees the
      // abort byte next.
      if (!progress.ReportRow()) return true;
    }
  }
  return true;
}

// Returns false only for a library error, which PngWrite turns into an exception. A stop or a
// short write returns true with the abort byte set.
bool WritePng(TPngGlue& glue, TPngWriteStructs& s, const TWritePlan& plan, TIOParamsVals& params,
              const TImgMask* mask, TCodecProgress& progress) {
  png_structp png = s.Png();
  png_infop info = s.Info();
  int passes = 1;
  const bool headerWritten = PngCall(glue, [&] {
    png_set_write_fn(png, &glue, WriteFn, FlushFn);
    SetHeaderChunks(png, info, plan, params);
    // The packing and colour-turning settings follow after this call because they apply to the
    // rows; the header must describe the file as it will be, not the buffer.
    png_write_info(png, info);
    // Bilevel rows already hold eight pixels a byte, so packing them again would ruin them.
    if (plan.depth < 8 && plan.route != TWriteRoute::bilevel) png_set_packing(png);
    if (plan.route == TWriteRoute::rgb8) png_set_bgr(png);
    passes = png_set_interlace_handling(png);
  });
  if (!headerWritten) return false;
  // A short write in the header raises no library error, so the abort byte has to be looked at
  // before the rows start.
  if (progress.Aborted()) return true;
  if (!WriteRows(glue, png, plan, passes, mask, progress)) return false;
  if (progress.Aborted()) return true;
  return PngCall(glue, [&] { png_write_end(png, nullptr); });
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t PngPixelsPerMetre(int32_t dotsPerInch) {
  // 300 dots per inch are 11811.02 per metre and give 11811. Negative input becomes 0.
  return int32_t(std::clamp(std::nearbyint(double(dotsPerInch) * 100.0 / 2.54), 0.0, double(INT32_MAX)));
}

int32_t PngDotsPerInch(uint32_t pixelsPerMetre) {
  // Undoes PngPixelsPerMetre in spite of its rounding: 11811 gives 299.9994 and so 300. Even the
  // largest 32-bit input stays near 109 million and fits the result.
  return int32_t(std::nearbyint(double(pixelsPerMetre) / 100.0 * 2.54));
}

// The version of the header compiled against, not one asked of the library at run time.
std::string PngLibraryVersion() { return PNG_LIBPNG_VER_STRING; }

void PngRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
             bool previewOnly, std::unique_ptr<TImgMask>* alphaMask, bool ignoreAlpha) {
  // Declared before the structures so that it is destroyed after them, as they hold its address.
  TPngGlue glue;
  glue.stream = &stream;
  glue.abort = progress.Abort;
  TPngReadStructs structs(glue);
  if (!structs.Ok()) {
    progress.SetAborted();
    return;
  }
  ReadPng(glue, structs, bitmap, params, progress, previewOnly, alphaMask, ignoreAlpha);
}

void PngWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress,
              const TImgMask* mask) {
  // An empty bitmap sets only the abort byte; the exception below is kept for failures of the
  // library.
  if (bitmap.IsEmpty()) {
    progress.SetAborted();
    return;
  }
  TWritePlan plan;
  // A 1-bit file has no route for alpha, so the mask is not even searched.
  const bool alpha = params.BitsPerSample != 1 && MaskHasTransparency(bitmap, mask);
  if (!MakePlan(plan, bitmap, params, alpha)) {
    progress.SetAborted();
    return;
  }
  TPngGlue glue;
  glue.stream = &stream;
  glue.abort = progress.Abort;
  bool failed = false;
  {
    // The inner block frees the library's structures before the exception is thrown.
    TPngWriteStructs structs(glue);
    failed = !structs.Ok() || !WritePng(glue, structs, plan, params, mask, progress);
  }
  if (failed) {
    progress.SetAborted();
    throw EInvalidGraphic("Error on creating PNG");
  }
}

// Icon entries holding PNG data read through this procedure too: it reads
// from the stream's position and hands the transparency back as the mask.
TFormatCodec PngCodec() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    // Alpha is never flattened on this way in; it goes to args.Mask.
    PngRead(stream, image, params, progress, args.PreviewOnly, &args.Mask, false);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs& args) { PngWrite(stream, image, params, progress, args.Mask); };
  procs.Test = PngSignatureTest;
  // A stream that passes the signature test counts as one image.
  procs.Count = OneImageWhen(procs.Test);
  return {ioPNG, procs};
}

}  // namespace img

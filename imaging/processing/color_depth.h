// Colour-depth conversion: expansion of 1-bit images to 24 bits, reduction to
// black and white (threshold, ordered dither, two-colour detection), palette
// reduction through TImgQuantizer and the row converter between 1, 4, 8, 24
// and 32 bits; threshold, dither and bit routines are the container's
// (color_reduction.h), included here for the callers of both.
//
// Contract:
// - No routine raises on unsuitable input: an empty image or a pixel format
//   outside a routine's set leaves the image unchanged.
// - Every routine that produces rows writes every byte of them (padding and
//   unused bits are zero), so no output carries stale memory.
// - Grey levels use the process-wide weights: (R*21 + G*71 + B*8) div 100.
// - Progress percentages are reported after each row, never above 100.
// - The processing object's ConvertTo24Bit, ConvertToPalette, ConvertTo and
//   ConvertToGray do their format check and undo copy, then call
//   ConvertImageTo24Bit, ConvertImageToPalette and ConvertRectToGray here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "imaging/container/bitmap.h"
#include "imaging/container/color_reduction.h"
#include "imaging/processing/resample_filters.h"
#include "imaging/container/tbitmap.h"

namespace img {

class TImgQuantizer;

// Dither choice of the palette conversions.
enum TDitherChoice : uint8_t { dcOrderedDither = 0, dcThreshold = 1 };

// Entry b: the eight pixels of source byte b as blue, green, red triples,
// most significant bit first, white for a set bit.
using TBilevelExpansionTable = std::array<std::array<uint8_t, 24>, 256>;
const TBilevelExpansionTable& BilevelExpansionTable();

// --- whole-image operations ----------------------------------------------------

// Source imgBW1; destination allocated as imgBGR24 of the same size.
void ExpandBilevel(TImgBitmap& source, TImgBitmap& destination, void* sender = nullptr,
                   const TImgProgressEvent& progress = {});
// The same between class-library bitmaps (source pf1bit; destination pf24bit).
void ExpandBilevelTBitmap(const TBitmap& source, TBitmap& destination, void* sender = nullptr,
                          const TImgProgressEvent& progress = {});
// A copy owned by the caller; an empty source gives 1 x 1 of its format.
std::unique_ptr<TBitmap> CloneTBitmap(const TBitmap& bitmap);
void CopyTBitmap(const TBitmap& source, TBitmap& destination);

// imgBGR24 only: every pixel replaced by its palette colour for n colours.
// palette: at least n entries, or nullptr for a private one.
void QuantizeInPlace(TImgBitmap& image, int n, TRGB* palette, void* sender = nullptr,
                     const TImgProgressEvent& progress = {});
// A new imgBW1 bitmap when the image holds exactly two colours, colour 0 the
// darker one (bits 0) and colour 1 the other; nullptr otherwise.
std::unique_ptr<TImgBitmap> ReduceToBilevel(TImgBitmap& image, TRGB& colour0, TRGB& colour1);
// Complements every byte of every row.
void InvertBits(TImgBitmap& bitmap);

// --- the processing object's conversions ------------------------------------------

// imgBW1 image to imgBGR24 in place (alpha channel kept); other formats: nothing.
void ConvertImageTo24Bit(TImgBitmap& image, void* sender = nullptr,
                         const TImgProgressEvent& progress = {});
// The body of ConvertToPalette / ConvertTo for an imgBGR24 image: n below 3
// reduces to imgBW1 by the dither choice (palette black, white), 3..1024
// quantizes in place, above 1024 nothing. palette may be nullptr.
void ConvertImageToPalette(TImgBitmap& image, int n, TRGB* palette, int ditherChoice,
                           void* sender = nullptr, const TImgProgressEvent& progress = {});
// imgBGR24 only: pixels of columns x1..x2-1, rows y1..y2-1 become grey.
void ConvertRectToGray(TImgBitmap& image, int x1, int y1, int x2, int y2, void* sender = nullptr,
                       const TImgProgressEvent& progress = {});

// One row from sourceBits to destinationBits (1, 4, 8, 24; 32 to 24).
// palette: paletteCount entries (fewer read as black). quantizer gives the
// indices of 24-bit sources (out-of-range indices map to the nearest entry).
// Returns the destination length: (w+7)/8, (w+1)/2, w, 3w, or 0 for another
// destination depth. Every byte of that length is written; pairs without a
// rule give zeros.
int ConvertRowDepth(const uint8_t* source, uint8_t* destination, int sourceBits,
                    const TImgQuantizer* quantizer, int paletteCount, const TRGB* palette,
                    int width, int destinationBits);

}  // namespace img

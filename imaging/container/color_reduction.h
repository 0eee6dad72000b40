// Colour reduction that the container's own pixel-format conversion needs:
// black-and-white by threshold and ordered dither, nearest palette entry, and
// the bit and channel-order row routines the codecs share. The processing
// layer's colour-depth conversion builds on these.
//
// Contract:
// - No routine raises on unsuitable input: an empty image or a pixel format
//   outside a routine's set leaves the image unchanged.
// - Every routine that produces rows writes every byte of them (padding and
//   unused bits are zero), so no output carries stale memory.
// - Grey levels use the process-wide weights: (R*21 + G*71 + B*8) div 100.
// - Progress percentages are reported after each row, never above 100.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/container/bitmap.h"

namespace img {

// Standard 8x8 Bayer matrix (values 0..63), indexed [x mod 8][y mod 8].
int OrderedDitherThreshold(int x, int y);

// imgBGR24 only: the image becomes imgBW1 by the ordered dither.
void OrderedDither(TImgBitmap& image, void* sender = nullptr, const TImgProgressEvent& progress = {});
// Destination becomes imgBW1 of the source's size: grey below the threshold is
// black, at or above it white. Threshold -1 takes it from AverageColor.
void ThresholdToBilevel(TImgBitmap& source, TImgBitmap& destination, int threshold,
                        void* sender = nullptr, const TImgProgressEvent& progress = {});
// The image itself becomes imgBW1 through ThresholdToBilevel.
void ConvertByThreshold(TImgBitmap& image, int threshold, void* sender = nullptr,
                        const TImgProgressEvent& progress = {});
// Average of the row averages (each channel 0..255); black for an empty image.
TRGB AverageColor(TImgBitmap& image);
// Index with the smallest sum of channel differences, the first of equals; 0
// when count is 0.
int NearestPaletteIndex(const TRGB* palette, int count, const TRGB& colour);

// --- bits and channels ------------------------------------------------------------

// Copies bitCount bits from source bit sourceBitOffset (most significant bit
// first) to destination bit destBitOffset; the destination bits around the
// run keep their values. Source bits beyond sourceLength bytes read as 0.
void CopyBits(uint8_t* destination, const uint8_t* source, int64_t destBitOffset,
              int64_t sourceLength, int64_t bitCount, int64_t sourceBitOffset);
bool TestBit(const uint8_t* buffer, int64_t n);
void PutBit(uint8_t* buffer, int64_t n, bool value);

void CopySwapRedBlue(uint8_t* destination, const uint8_t* source, int64_t n);
void SwapRedBlue(uint8_t* pixels, int64_t n);
void SwapPaletteRedBlue(TRGB* palette, int64_t n);

// --- row loop helpers of the reduction and depth conversions -----------------------

// Trunc(100 / (height + 0.5) * (y + 1)), the per-row progress of these loops.
int RowPercent(int y, int height);
void ReportPercent(const TImgProgressEvent& progress, void* sender, int percent);
// One row of any pixel format as colours (the rules of GetPixelRGB).
void ReadRowColours(TImgBitmap& image, int y, std::vector<TRGB>& out);
// Keeps target when it already is imgBW1 of the image's size, else allocates it.
bool AllocateBilevelLike(TImgBitmap& image, TImgBitmap& target);
// Writes a prepared row (row length bytes) into a bitmap row.
void StoreRow(TImgBitmap& bitmap, int y, const std::vector<uint8_t>& bytes);

}  // namespace img

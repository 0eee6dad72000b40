// PostScript writer: a level-2 document with one page per image scaled to
// fit the paper, the pixels as ASCII85 text, run-length coded or compressed
// as CCITT Group 4, Group 3 or JPEG. The I/O object hands it 1-bit or 24-bit
// images only.
//
// Contract:
// - PsWrite makes a one-page document: header, page, trailer.
// - A 1-bit page always has a data source: compression 3 (JPEG) has no
//   bilevel form and is written as Group 4.
// - The creation date uses English day and month names whatever the locale.
// - A short write sets the progress record's abort byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

// The positions a document in progress keeps: the "%%Pages: " line and
// where the next page goes.
struct TPsDocument {
  int64_t PagesLinePosition = 0;
  int64_t PagePosition = 0;
};

void PsWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);
// A short write sets the abort byte of `progress` when one is given.
std::unique_ptr<TPsDocument> PsWriteHeader(TStream& stream, TIOParamsVals& params,
                                           TCodecProgress* progress = nullptr);
void PsAddPage(TPsDocument& document, TStream& stream, TImgBitmap& bitmap, TCodecProgress& progress,
               TIOParamsVals& params);
void PsWritePage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, int paperHeight, int paperWidth,
                 int pageNumber, TCodecProgress& progress);
// The page's pixel data as ASCII85 text; returns the characters written.
int64_t PsWriteImageData(TImgMemoryStream& stream, TImgBitmap& bitmap, TIOParamsVals& params,
                         TCodecProgress& progress);
// Does nothing for a null document.
void PsWriteTrailer(std::unique_ptr<TPsDocument> document, TStream& stream, TCodecProgress* progress = nullptr);
// The decimal text of n followed by blanks up to the width (never cut).
std::string PadNumberRight(int64_t n, int width);
// "ddd mmm dd hh:nn:ss yyyy" of the current local time, English names.
std::string PsCreationDate();

// The registry's procedures for PostScript: a writer only.
TFormatCodec PsCodec();

}  // namespace img

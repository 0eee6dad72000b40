// The search engine's builds of two image readers, entered into the format
// registry in place of the shared ones:
// - TIFF: a JPEG-compressed page that also carries an interchange offset is
//   decoded from that interchange stream (the old-style route);
// - camera raw: the decoder reads the file through an 8 KB read-ahead
//   stream as it goes, never from a second copy of the file in memory.
// Everything else about both readers is the shared readers' own.
#pragma once

#include "imaging/container/bitmap.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace search {

inline constexpr int64_t kReadAheadSize = 8192;

void SearchEngineTiffRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args);
void SearchEngineRawRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args);

// Enters both builds as the read procedures of the TIFF and raw records.
// Call after img::RegisterBuiltInFormats.
void RegisterSearchEngineReaders();

}  // namespace search

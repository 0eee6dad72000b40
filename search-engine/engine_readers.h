// The search engine's builds of three image readers, entered into the format
// registry in place of the shared ones:
// - JPEG: the ICC profile is gathered by a walk through an 8 KB read-ahead
//   stream from the JPEG's start, which ends as soon as it holds every chunk
//   the chunk headers announce; after the EXIF-thumbnail preview pass the
//   stream goes back to where the read began also when the thumbnail is
//   delivered;
// - TIFF: a JPEG-compressed page that also carries an interchange offset is
//   decoded from that interchange stream (the old-style route), measured
//   through the read-ahead stream;
// - camera raw: the decoder reads the file through an 8 KB read-ahead
//   stream as it goes, never from a second copy of the file in memory.
// Everything else about these readers is the shared readers' own.
#pragma once

#include "imaging/container/bitmap.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace search {

inline constexpr int64_t kReadAheadSize = 8192;

// Bytes from the source's position to the end of the JPEG's EOI marker (or
// to the end of the source); the source's position is left unchanged.
int64_t SearchEngineJpegStreamLength(img::TStream& source);
// Gathers the APP2 "ICC_PROFILE" chunks of the JPEG at the source's position
// into the params' profile, joined in sequence order; the walk ends at the
// first scan, at EOI, at the end of the source, or once it holds as many
// chunks as the last chunk's header announces. The source's position is
// left unchanged.
void SearchEngineJpegReadICCProfile(img::TStream& source, img::TIOParamsVals& params);

void SearchEngineJpegRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args);
void SearchEngineTiffRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args);
void SearchEngineRawRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args);

// Enters the builds as the read procedures of the JPEG, TIFF and raw records.
// Call after img::RegisterBuiltInFormats.
void RegisterSearchEngineReaders();

}  // namespace search

// The configuration tool's extra image formats: nine read-only formats of
// the image-format pack entered into the format registry under the numbers
// 10001 to 10009, all read by ReadExtraFormat, which tells the format by
// content whatever number or extension led to it.
//
// Contract: ReadExtraFormat never lets an exception out; every failure (no
// format recognised, bad data, cancel) sets the progress record's abort
// byte. The search engine does not register these formats.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "imaging/container/bitmap.h"
#include "imaging/container/mask.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace cfg {

// Raised inside ReadExtraFormat when no reader takes the stream.
class EQFormatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int32_t ExtraFormatFirst = 10001;
inline constexpr int32_t ExtraFormatLast = 10009;

// Adds the nine records (read procedure and content test, no writer).
void RegisterExtraFormats();
// Removes the records 10001 to 10009.
void UnregisterExtraFormats();

// The read procedure of all nine records: the stream from its start. The
// transparency a reader keeps goes to `mask`, as the built-in readers hand
// theirs back (left alone when the image has none).
void ReadExtraFormat(img::TStream& stream, img::TImgBitmap& bitmap, img::TIOParamsVals& params,
                     img::TCodecProgress& progress, std::unique_ptr<img::TImgMask>* mask = nullptr);

// Progress of the pack's readers: the last percentage, kept for anyone who
// asks; no further call-back is made.
void ExtraProgress(void* sender, int percent);
extern std::atomic<int> ExtraProgressPercent;

}  // namespace cfg

// JPEG codec: the glue between TImgBitmap / TIOParamsVals and libjpeg-turbo
// (IJG API). Entropy coding, DCT work, colour conversion and marker parsing
// are the library's; here are the error manager, the stream source and
// destination managers, the mapping of the parameters onto the library's
// settings, DCT-scaled decoding for thumbnails and the metadata kept with the
// image (markers, IPTC, EXIF, ICC).
//
// Contract and invariants:
// - Every 24-bit row the reader delivers and the writer takes is blue, green,
//   red; the library is asked for that order directly (JCS_EXT_BGR), so RGB
//   JPEG files come out with the right colours too.
// - The library's error exit never returns into the library: it jumps back
//   to the glue (setjmp/longjmp around each library call, with no C++ object
//   alive between the two), and the glue then sets the abort byte (reader) or
//   raises EImgJpegException (writer) outside the library. No C++ exception
//   ever crosses library frames: the stream callbacks catch everything.
// - The reader reports bad data only through the abort byte of the progress
//   record. A truncated or damaged file still delivers every row the library
//   makes (the missing part filled by its end-of-data handling) and counts the
//   warnings, but the abort byte is set: the image is not the file's. Warnings
//   that lose no image data (extra bytes between segments, a missing EOI after
//   complete data) do not fail the read. Sizes are checked against the image layer's pixel
//   budget and the library's memory is capped, so a hostile header cannot make
//   it allocate without bound; progressive files with an absurd number of scans
//   are refused.
// - Each call owns its decompressor or compressor and managers; nothing
//   survives a call except what is written into the params and the bitmap.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "imaging/container/bitmap.h"
#include "imaging/io/content_detection.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

struct jpeg_decompress_struct;
struct jpeg_compress_struct;

namespace img {

// Raised by the writer for a library error; the message is the library's
// text for the error, each formatted argument written as '?'.
class EImgJpegException : public std::runtime_error {
 public:
  explicit EImgJpegException(const std::string& message) : std::runtime_error(message) {}
};

// Text for a library message code as the error manager reports it: the
// message with each argument written as '?', "" for the library's
// identification texts, "Corrupted" for a code the library does not know.
std::string JpegMessageText(int code);

// Decodes the JPEG found at or shortly after the stream's position into the
// bitmap and fills the params. `tablesStream` (nullptr, or the same stream,
// for none) is a tables-only JPEG read first (JPEG-compressed TIFF).
// previewOnly: params only, no pixels. storedSamples: the library's samples
// without colour conversion. readMetadata: IPTC and EXIF markers into the
// params (and the EXIF orientation applied when JpegAutoOrient is set).
// Failure sets the abort byte; only non-library exceptions (allocation)
// leave the call.
void JpegRead(TStream& stream, TStream* tablesStream, TImgBitmap& bitmap, TIOParamsVals& params,
              TCodecProgress& progress, bool previewOnly, bool storedSamples, bool readMetadata);

// What a program's own build of the reader does differently; the defaults
// are the shared reader.
struct TJpegReadHooks {
  // Collects the ICC profile from the stream positioned at the JPEG's start
  // and leaves the position. Unset: the profile is taken from the header
  // markers the decoder keeps.
  void (*ReadIccProfile)(TStream& stream, TIOParamsVals& params) = nullptr;
  // After the EXIF-thumbnail preview pass the stream goes back to where the
  // read began also when the thumbnail is delivered (it always does when
  // the full read follows).
  bool RewindAfterExifThumbnail = false;
};
void JpegRead(TStream& stream, TStream* tablesStream, TImgBitmap& bitmap, TIOParamsVals& params,
              TCodecProgress& progress, bool previewOnly, bool storedSamples, bool readMetadata,
              const TJpegReadHooks& hooks);

// Encodes a 24-bit or 1-bit bitmap (other formats are encoded from a 24-bit
// copy) at the stream's position. A short write sets the abort byte and stops;
// a library error raises EImgJpegException (after setting the abort byte).
void JpegWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// JpegStartOffset lives with content detection.
// Bytes from the stream's position to the end of the JPEG's EOI marker (or to
// the end of the stream); the position is left unchanged.
int64_t JpegStreamLength(TStream& stream);
// Collects the APP2 "ICC_PROFILE" chunks of the JPEG at the stream's position
// into the params' ICC profile (joined in sequence order). The walk goes over
// the marker segments only and stops at the first scan; the position is left
// unchanged. Nothing changes when the file has no profile.
// stopAtChunkCount: the walk also ends once it holds as many chunks as the
// last chunk's header says the profile has.
void JpegReadICCProfile(TStream& stream, TIOParamsVals& params, bool stopAtChunkCount = false);

// Decodes the EXIF thumbnail from the first APP1 marker the last read kept
// in params.JpegMarkers into params.ExifThumbnail. The reader itself decodes
// it only on the EXIF-thumbnail road; others ask here. False when there is
// none.
bool JpegLoadExifThumbnail(TIOParamsVals& params);

// Stream managers. The source keeps a 65,536-byte buffer; setting it again on
// the same decompressor replaces the stream and empties the buffer state.
// Hand-made managers must be released with the matching Free call.
void JpegSetStreamSource(jpeg_decompress_struct* decompressor, TStream* stream, uint8_t* abort);
void JpegFreeStreamSource(jpeg_decompress_struct* decompressor);
void JpegSetStreamDest(jpeg_compress_struct* compressor, TStream* stream, uint8_t* abort);
void JpegFreeStreamDest(jpeg_compress_struct* compressor);

// Largest number of scans the reader accepts in one file: real progressive
// files have a dozen or so; thousands only serve to make decoding crawl.
inline constexpr int JpegMaxScans = 1000;
// Memory the library may use for one decode (coefficient buffers of
// progressive files); beyond it the file is refused instead of swapped.
inline constexpr long JpegMaxMemory = 1024L * 1024L * 1024L;

// The registry's procedures for JPEG.
TFormatCodec JpegCodec();

}  // namespace img

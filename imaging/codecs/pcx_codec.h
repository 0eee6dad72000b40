// PCX codec and the DCX multi-page container whose pages are PCX images.
//
// Contract and invariants:
// - Nothing read from a file is trusted: the header's sizes are checked
//   against each other (width against bytes per line, planes and bits against
//   the layouts the decoder knows) and the image against the pixel budget
//   before anything is allocated; the 256-colour palette is read only when
//   the data hold it after the header. Failure sets the abort byte of the
//   progress record; no exception leaves a reader.
// - A truncated file delivers the rows that could be decoded (the rest
//   zero) and sets the abort byte: the image is not the file's.
// - PcxWrite always produces a complete file: a bits-per-sample and
//   samples-per-pixel pair it has no layout for is written as 24 bits.
// - DcxInsertPage builds the new container whole in memory and replaces the
//   stream's content only when every page was written; an empty table or an
//   insertion place outside 0..page count is reported, never dropped.
// - The container starts at the stream position the routines find on entry;
//   the test and count routines put the position back.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/streams.h"

namespace img {

inline constexpr uint32_t DcxMagic = 0x3ADE68B1;
// Table entries a DCX container holds, the terminating 0 included.
inline constexpr int DcxMaxTableEntries = 1024;

// Decodes consecutive plane lines of `bytesPerLine` bytes from PCX image
// data; a run that reaches past the end of a line goes on into the next one.
class TPcxLineDecoder {
 public:
  TPcxLineDecoder(const uint8_t* data, int64_t length, bool runLength, int bytesPerLine)
      : data_(data), length_(length), runLength_(runLength), bytesPerLine_(bytesPerLine) {}
  // Fills `line` (bytesPerLine bytes); false when the data ended first (the
  // rest of the line is then 0).
  bool PcxDecodeLine(uint8_t* line);
  // Whether a run is still open: at the end of a scan line (all its planes)
  // that means the runs were misread, as each scan line is coded on its own.
  bool RunOpen() const { return pendingCount_ > 0; }

 private:
  const uint8_t* data_;
  int64_t length_;
  int64_t position_ = 0;
  bool runLength_;
  int bytesPerLine_;
  int pendingCount_ = 0;  // what is left of a run begun in an earlier line
  uint8_t pendingValue_ = 0;
};

// Reads the PCX image of `size` bytes (header included) at the stream's
// position. previewOnly fills the params only.
void PcxRead(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, int64_t size,
             TCodecProgress& progress, bool previewOnly);
void PcxWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// Codes `count` bytes taken every `stride` bytes from source + offset into
// `destination` (room for 2 x count + 1 bytes); an odd count gets the line's
// padding byte 0. Returns the coded length.
int PcxEncodeLine(uint8_t* destination, const uint8_t* source, int count, int stride, int offset);

// Whether the 128-byte header at the position looks like a PCX header.
bool PcxHeaderTest(TStream& stream);

bool DcxHeaderTest(TStream& stream);
int DcxPageCount(TStream& stream);
void DcxReadPage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, bool previewOnly,
                 TCodecProgress& progress);
void DcxInsertPage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);

// Enters the PCX and DCX procedures into the format registry.
// The registry's procedures for PCX and for DCX.
TFormatCodec PcxCodec();
TFormatCodec DcxCodec();

}  // namespace img

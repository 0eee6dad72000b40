/*
 * Decodes a picture in one forward pass: signature and sizes first, then one row at a time into
 * the allocated image. FarbfeldCodec ties the procedures to the format number from the facts
 * record. Failures are reported through progress, and rows converted before a failure stay in the
 * image.
 */
#include "tests/recipes/format/farbfeld_codec.h"

#include <cstdint>
#include <vector>

#include "imaging/codecs/codec_support.h"
#include "imaging/io/io_params.h"
#include "tests/recipes/format/farbfeld_facts.h"

namespace img {

namespace {

constexpr int64_t kHeaderSize = 16;

// Each byte is widened before its shift, since a top byte of 0x80 or more would not fit a signed
// int. Bytes 00 00 01 2C give 300.
uint32_t BigEndian32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

bool FarbfeldTest(TStream& stream) { return StreamStartsWith(stream, "farbfeld"); }

void FarbfeldRead(TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
  uint8_t header[kHeaderSize];
  // The sizes are taken at offsets 8 and 12 from the signature, so the test must leave the stream
  // where it found it.
  if (!FarbfeldTest(stream) || !ReadZeroFilled(stream, header, kHeaderSize)) {
    progress.SetAborted();
    return;
  }
  const uint32_t width = BigEndian32(header + 8), height = BigEndian32(header + 12);
  // The upper bound keeps the casts to int32_t and int below from turning negative.
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
    progress.SetAborted();
    return;
  }
  params.ImageWidth = int32_t(width);
  params.ImageHeight = int32_t(height);
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  args.ImageCount = 1;
  // A preview has its sizes by now and needs no pixel memory.
  if (args.PreviewOnly) return;
  // Allocate checks the size against the pixel budget.
  if (!image.Allocate(int(width), int(height), imgBGR24)) {
    progress.SetAborted();
    return;
  }
  // Four samples of two bytes per pixel. Made only after Allocate has accepted the size, so a
  // forged width cannot ask for a huge row first.
  std::vector<uint8_t> row(size_t(width) * 8);
  for (uint32_t y = 0; y < height; ++y) {
    if (!ReadZeroFilled(stream, row.data(), int64_t(row.size()))) {
      progress.SetAborted();
      return;
    }
    uint8_t* out = image.GetScanline(int(y));
    for (uint32_t x = 0; x < width; ++x) {
      // The high byte of each sample: 16 bits to 8.
      out[3 * x + 0] = row[8 * x + 4];
      out[3 * x + 1] = row[8 * x + 2];
      out[3 * x + 2] = row[8 * x + 0];
    }
  }
}

}  // namespace

TFormatCodec FarbfeldCodec() {
  TFormatProcs procs;
  procs.Read = FarbfeldRead;
  procs.Test = FarbfeldTest;
  // Reads procs.Test, so it has to follow that assignment.
  procs.Count = OneImageWhen(procs.Test);
  return {FarbfeldFacts().FormatId, procs};
}

}  // namespace img

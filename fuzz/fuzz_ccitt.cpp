// CCITT decoders on arbitrary bits (every scheme, both fill orders, a width
// from the first two bytes), then the input taken as rows to encode with
// every scheme, which must decode to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/io/streams.h"

namespace {

using img::TCcittScheme;

// Decodes a fixed number of rows and returns them inverted, with the unused low bits of each row's
// last byte cleared, so that the result can be compared byte for byte with packed source rows.
std::vector<uint8_t> DecodeRows(TCcittScheme scheme, const uint8_t* data, int64_t length, int width, int rows,
                                int fillOrder) {
  const size_t rowBytes = size_t(width + 7) / 8;
  std::vector<uint8_t> out, row(rowBytes), reference(rowBytes, 0xFF);
  const img::TCcittInput input{data, length, fillOrder};
  int64_t bit = 0, byte = 0;
  for (int r = 0; r < rows; ++r) {
    switch (scheme) {
      case TCcittScheme::MH: {
        // MH rows are counted in bytes used, while the other schemes return the next bit position.
        // The clamp keeps the pointer inside the input and the remaining length at zero or more,
        // even if the count has run past the end.
        const int64_t at = std::min(byte, length);
        byte += img::CcittDecodeRowMH(row.data(), img::TCcittInput{data + at, length - at, fillOrder}, width);
        break;
      }
      case TCcittScheme::G3OneD: bit = img::CcittDecodeRow1D(row.data(), input, bit, width); break;
      case TCcittScheme::G3TwoD: bit = img::CcittDecodeRow2D(row.data(), input, true, bit, reference.data(), width); break;
      case TCcittScheme::G4: bit = img::CcittDecodeRow2D(row.data(), input, false, bit, reference.data(), width); break;
    }
    for (size_t i = 0; i < rowBytes; ++i) {
      uint8_t v = uint8_t(~row[i]);
      // For width 10 a row takes two bytes and the mask is 0xC0, keeping the two pixels in the
      // last one.
      if (i + 1 == rowBytes && width % 8) v &= uint8_t(0xFF << (8 - width % 8));
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The width is 1 to 2600, never zero: the bytes 0x28 0x0A give 2600, whose remainder 0 becomes
  // width 1.
  const int width = 1 + ((data[0] | data[1] << 8) % 2600);
  const uint8_t* bits = data + 2;
  const int64_t length = int64_t(size - 2);
  const TCcittScheme schemes[] = {TCcittScheme::MH, TCcittScheme::G3OneD, TCcittScheme::G3TwoD, TCcittScheme::G4};
  // The rows are thrown away here. Sixteen are asked for however short the input is, so decoding
  // at and past its end is tried too.
  for (TCcittScheme scheme : schemes)
    for (int fillOrder : {1, 2}) (void)DecodeRows(scheme, bits, length, width, 16, fillOrder);

  const size_t rowBytes = size_t(width + 7) / 8;
  // Bytes left over after the last whole row are not used.
  const int rows = int(size_t(length) / rowBytes);
  if (rows == 0) return 0;
  std::vector<uint8_t> source(bits, bits + size_t(rows) * rowBytes);
  // DecodeRows clears the padding bits, so they must be clear here as well or the comparison would
  // fail on bits outside the picture.
  if (width % 8)
    for (int r = 0; r < rows; ++r) source[size_t(r + 1) * rowBytes - 1] &= uint8_t(0xFF << (8 - width % 8));
  for (TCcittScheme scheme : schemes) {
    img::TImgMemoryStream stream;
    bool aborted = false;
    img::TCcittEncoder encoder(scheme, width, stream, aborted);
    for (int r = 0; r < rows; ++r) encoder.EncodeRow(source.data() + size_t(r) * rowBytes);
    encoder.Finish();
    const std::vector<uint8_t> back =
        DecodeRows(scheme, stream.Data().data(), stream.Size(), width, rows, 1);
    // Any difference is made a crash, which the fuzzer reports.
    if (back != source) std::abort();
  }
  return 0;
}

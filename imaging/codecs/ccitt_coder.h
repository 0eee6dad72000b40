// CCITT coder: bilevel rows in ITU-T T.4 (modified Huffman, Group 3 one- and
// two-dimensional with EOL codes) and T.6 (Group 4), as TIFF compressions
// 2, 3 and 4 hold them.
//
// Row conventions: a decoded row uses 1 for white and 0 for black (it starts
// all ones and black runs are cleared); a row to encode uses 0 for white and
// 1 for black. Rows are ceil(width / 8) bytes, most significant bit first.
//
// Contract:
// - Decoding never fails and never reads outside the given input: unknown
//   bits are skipped one at a time, data that end early end the row (the
//   rest white, or black when the row was inside a black run), every run and
//   changing element is clipped to the row. Each call consumes input or ends
//   the row, so a caller decoding a fixed number of rows always finishes.
// - Encoders keep their state (reference row, pending bits) in a
//   TCcittEncoder that lives for one strip; output goes through
//   WriteOrAbort, so a short write sets the abort flag.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/io/streams.h"

namespace img {

// Bit order of the input: 1 most significant bit first, 2 least first.
struct TCcittInput {
  const uint8_t* Data = nullptr;
  int64_t Length = 0;  // bytes
  int FillOrder = 1;
  // Set when a row met a code no table holds, a run past the row's end, an
  // EOL before the row was complete, or the end of the data.
  bool* Damaged = nullptr;
  void MarkDamaged() const {
    if (Damaged != nullptr) *Damaged = true;
  }
};

// One modified Huffman row from `startBit`; returns the bit position after it.
int64_t CcittDecodeRow1D(uint8_t* row, const TCcittInput& input, int64_t startBit, int width);
// One row coded from the input's first bit (TIFF compression 2); returns the
// bytes consumed, rounded up to a whole byte.
int64_t CcittDecodeRowMH(uint8_t* row, const TCcittInput& input, int width);
// One two-dimensional row against `reference` (same convention, updated to
// the decoded row); returns the bit position after it. With eolHandling an
// EOL at the row's start is followed by the one/two-dimensional tag bit.
// A reference of bits holds no runs of no pixels: rows coded against one
// that had them decode exactly only through TCcittDecoder2D.
int64_t CcittDecodeRow2D(uint8_t* row, const TCcittInput& input, bool eolHandling, int64_t startBit,
                         uint8_t* reference, int width);

// The rows of one strip decoded two-dimensionally in turn, as
// CcittDecodeRow2D decodes them against the previous row (all white before
// the first). The reference is kept as the row's changing elements, not its
// bits, so finding b1 and b2 is a step along a list rather than a search,
// and runs of no pixels the coder wrote count as the coder counted them.
class TCcittDecoder2D {
 public:
  explicit TCcittDecoder2D(int width);
  ~TCcittDecoder2D();
  TCcittDecoder2D(const TCcittDecoder2D&) = delete;
  TCcittDecoder2D& operator=(const TCcittDecoder2D&) = delete;
  // Decodes the next row into `row` (1 for white); returns the bit position after it.
  int64_t DecodeRow(uint8_t* row, const TCcittInput& input, bool eolHandling, int64_t startBit);

 private:
  struct TState;
  int width_;
  std::unique_ptr<TState> state_;
};

enum class TCcittScheme { MH, G3OneD, G3TwoD, G4 };

class TCcittEncoder {
 public:
  TCcittEncoder(TCcittScheme scheme, int width, TStream& stream, bool& aborted);
  // Encodes one row (0 white, 1 black).
  void EncodeRow(const uint8_t* row);
  // Ends the strip: G3 two-dimensional writes a final EOL, G4 the EOFB; the
  // last partial byte is padded with zero bits and written.
  void Finish();

 private:
  void PutBits(uint32_t code, int length);
  void PutRun(int run, bool black);
  void CodeRuns1D(const uint8_t* row);
  void CodeRow2D(const uint8_t* row);
  void FlushWholeBytes();
  void PadToByte();

  TCcittScheme scheme_;
  int width_;
  TStream& stream_;
  bool& aborted_;
  std::vector<uint8_t> reference_;
  std::vector<uint8_t> bytes_;
  uint32_t pending_ = 0;  // bits not yet a whole byte (low bits)
  int pendingCount_ = 0;
  bool firstRow_ = true;
};

// The codes for a run, appended most significant bit first; for tests.
std::vector<std::pair<uint32_t, int>> CcittRunCodes(int run, bool black);

}  // namespace img

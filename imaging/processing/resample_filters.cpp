/*
 * Resizes bitmaps with a choice of methods: weighted kernels, a fast fixed-point linear or box
 * path, area averaging with optional interpolation, and ink-preserving projection for line art.
 * The filter entry points check the pixel formats, pick a path and hand it small row readers and
 * writers, so one engine serves colour, grey and bilevel data. The kernel path turns each axis
 * into lists of integer weights, filters the source rows horizontally into a work buffer of
 * destination width by source height, then filters that buffer vertically into target rows. The
 * horizontal pass has to finish first, because a target row can draw on several buffered rows. An
 * unsupported format, filter or size makes the entry points return with the destination untouched.
 */
#include "imaging/processing/resample_filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/processing/processing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace img {

// ---------------------------------------------------------------------------
// Kernels. They compute in double; the result widens to long double because
// the weight arithmetic that follows runs in extended precision.

namespace {

long double TriangleKernel(double x) {
  double a = std::fabs(x);
  if (a < 1.0) return 1.0 - a;
  return 0.0;
}

// Evaluates 2a^3 - 3a^2 + 1 in factored form. It gives 1 at a = 0, 0.5 at a = 0.5 and reaches 0 at
// a = 1 with zero slope, so the curve joins the zero outside its support smoothly.
long double HermiteKernel(double x) {
  double a = std::fabs(x);
  if (a < 1.0) {
    double t = 2.0 * a - 3.0;
    double a2 = a * a;
    double p = t * a2;
    return p + 1.0;
  }
  return 0.0;
}

// The two parabolas meet at a = 0.5, where both 0.75 - 0.25 and 0.5 * 1 give 0.5. A change to one
// piece has to keep that joint, or the weights jump there.
long double BellKernel(double x) {
  double a = std::fabs(x);
  if (a < 0.5) {
    double a2 = a * a;
    return 0.75 - a2;
  }
  if (a < 1.5) {
    double t = a - 1.5;
    double t2 = t * t;
    return 0.5 * t2;
  }
  return 0.0;
}

// The peak is 2/3, not 1, so this kernel smooths even at scale 1: a pixel gets 2/3 and each direct
// neighbour 1/6. Both branches give 1/6 at a = 1.
long double BSplineKernel(double x) {
  double a = std::fabs(x);
  if (a < 1.0) {
    double a2 = a * a;
    double a3 = a2 * a;
    double h = 0.5 * a3;
    return h - a2 + 2.0 / 3.0;
  }
  if (a < 2.0) {
    double t = 2.0 - a;
    double t3 = t * t * t;
    return t3 / 6.0;
  }
  return 0.0;
}

// The test for zero avoids 0 / 0, which would make the weight of the pixel exactly under the
// centre NaN.
double Sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = x * M_PI;
  return std::sin(px) / px;
}

// The sinc is windowed by a second sinc stretched three times, which brings it to zero at the edge
// of its support. Some weights are negative, so channel sums can leave 0..255 and depend on the
// clamp at the end.
long double Lanczos3Kernel(double x) {
  double a = std::fabs(x);
  if (a < 3.0) {
    double s1 = Sinc(x);
    double s3 = Sinc(x / 3.0);
    return s1 * s3;
  }
  return 0.0;
}

// Both pieces give 1/18 at a = 1, and the peak is 8/9. The outer piece goes negative, so the final
// clamp matters here as well.
long double MitchellKernel(double x) {
  double a = std::fabs(x);
  double a2 = a * a;
  double a3 = a2 * a;
  if (a < 1.0) {
    double p = 7.0 * a3 - 12.0 * a2;
    return (p + 16.0 / 3.0) / 6.0;
  }
  if (a < 2.0) {
    double p = -(7.0 / 3.0) * a3 + 12.0 * a2;
    p = p - 20.0 * a;
    return (p + 32.0 / 3.0) / 6.0;
  }
  return 0.0;
}

long double NearestKernel(double x) {
  if (x > -0.5 && x <= 0.5) return 1.0;
  return 0.0;
}

long double LinearKernel(double x) {
  if (x < -1.0 || x >= 1.0) return 0.0;
  if (x >= 0.0) return 1.0 - x;
  return x + 1.0;
}

// ResampleKernelOf indexes this table by the distance from rfTriangle, so the entries must stay in
// enumerator order. The second value is the half-width that BuildContributors scans. It may exceed
// the non-zero part of a kernel, as for NearestKernel, because zero weights are dropped there.
const TResampleKernel kKernels[8] = {
    {TriangleKernel, 1.0}, {HermiteKernel, 1.0}, {BellKernel, 1.5},     {BSplineKernel, 2.0},
    {Lanczos3Kernel, 3.0}, {MitchellKernel, 2.0}, {NearestKernel, 1.0}, {LinearKernel, 1.0},
};

}  // namespace

// Returns null for filters outside the kernel range; callers use that to tell kernel filters from
// the others.
const TResampleKernel* ResampleKernelOf(TResampleFilter filter) {
  if (filter >= rfTriangle && filter <= rfLinear) return &kKernels[filter - rfTriangle];
  return nullptr;
}

bool IsKernelFilter(TResampleFilter filter) { return ResampleKernelOf(filter) != nullptr; }

// Maps the first and last pixels of both sides onto each other: 5 to 9 pixels gives 8 / 4 = 2, so
// target 8 has its centre at source 4. With one pixel on either side that formula would divide by
// zero or yield a scale of 0, which BuildContributors then divides by, so the plain size ratio is
// used.
double ResampleScale(int sourceSize, int destSize) {
  if (sourceSize == 1 || destSize == 1) return double((long double)destSize / sourceSize);
  return double((long double)(destSize - 1) / (sourceSize - 1));
}

namespace {

// The two edges mirror differently. On the left -1 becomes 1, so pixel 0 is not repeated; on the
// right, with size 4, index 4 becomes 3 and 5 becomes 2, so the last pixel is repeated.
int MirrorIndex(int64_t j, int size) {
  if (j < 0) j = -j;
  else if (j >= size) j = 2 * int64_t(size) - 1 - j;
  // Very wide kernels on tiny images can still fall outside once mirrored;
  // the passes limit indices to the image, so do it once here.
  return int(std::clamp<int64_t>(j, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Lists, for each target position, the source pixels it draws on with weights in units of 1/256.
// Example: 9 to 5 pixels with the triangle kernel gives scale 0.5, factor 2 and width 2. Target 1
// has centre 2; pixels 1, 2 and 3 weigh 64, 128 and 64, and pixels 0 and 4 weigh zero and are
// dropped. Rounding can move the total away from 256, which is why later code divides by the
// actual sum.
std::vector<TContributorList> BuildContributors(int sourceSize, int destSize, double scale,
                                                const TResampleKernel& kernel) {
  std::vector<TContributorList> lists(size_t(std::max(destSize, 0)));
  // Shrinking widens the kernel by 1/scale and lowers its weights alike;
  // enlarging keeps it as it is (factor 1 divides exactly).
  const bool shrinking = scale < 1.0;
  const double width = shrinking ? double((long double)kernel.support / scale) : kernel.support;
  const double factor = shrinking ? double(1.0L / scale) : 1.0;
  for (int i = 0; i < destSize; ++i) {
    const double centre = double((long double)i / scale);
    TContributorList& list = lists[size_t(i)];
    list.reserve(size_t(TruncTowardZero(2.0L * width + 1)));
    // Rounding outwards makes the scan include each pixel the kernel can reach. Positions outside
    // the image are kept here and mirrored when they are stored, so edge targets keep the weight
    // of their missing neighbours.
    const int64_t first = FloorInt((long double)centre - width);
    const int64_t last = CeilInt((long double)centre + width);
    for (int64_t j = first; j <= last; ++j) {
      // The distance is divided by factor to stretch the kernel, and the weight is divided by it
      // again below so that the total stays near 256 however many pixels take part.
      const double arg = double(((long double)centre - j) / factor);
      const int64_t weight = RoundHalfEven(kernel.function(arg) * 256 / factor);
      if (weight != 0) list.push_back({MirrorIndex(j, sourceSize), int32_t(weight)});
    }
    // Shrinking by more than about 512 rounds every weight to zero; an
    // empty list would paint the column black, so take the nearest pixel.
    if (list.empty()) list.push_back({MirrorIndex(RoundHalfEven(centre), sourceSize), 256});
  }
  return lists;
}

// ---------------------------------------------------------------------------
// Separable kernel engine shared by the colour, alpha and bilevel variants.
// Every variant reads a source row as blue, green, red bytes (grey sources
// repeat the value) and receives destination rows as 4-byte pixels.

namespace {

// Normalises a weighted channel sum. A weight sum of zero cannot be divided by, so the sum is
// taken as 1/256 units instead. That shift is unsigned: a negative sum becomes a large positive
// number and ends at 255, not 0.
inline int ChannelResult(int32_t sum, int32_t weightSum) {
  if (weightSum != 0) return ClampByte(sum / weightSum);
  return ClampByte(int32_t(uint32_t(sum) >> 8));
}

// Tap pairs of one output position, in the form the inner loops use: each
// pair names two source positions and two 16-bit weights packed in one int32
// (low half for the first). Taps that fall on the same pixel after mirroring
// are merged (the products add up the same).
struct TPairedTaps {
  std::vector<int32_t> first;       // per pair
  std::vector<int32_t> second;      // per pair
  std::vector<int32_t> packed;      // per pair
  // Holds one entry more than there are lists, so start[i + 1] is valid for the last list too. An
  // empty range would simply have equal ends.
  std::vector<uint32_t> start;      // per list, pairs [start[i], start[i+1])
  // Sum of the unmerged weights, which equals the sum after merging. It is the divisor for this
  // output position.
  std::vector<int32_t> weightSum;   // per list
  bool fitsInt16 = true;
};

// The casts through uint16_t stop a negative low weight from spreading its sign into the upper
// half. Weights -1 and 2 pack to 0x0002FFFF.
int32_t PackWeights(int32_t a, int32_t b) {
  return int32_t((uint32_t(uint16_t(int16_t(a)))) | (uint32_t(uint16_t(int16_t(b))) << 16));
}

// adjacent: pair consecutive pixels (j, j + 1) where possible, as the
// horizontal pass reads a prebuilt row of such pairs; otherwise pair taps in
// order.
TPairedTaps PairTaps(const std::vector<TContributorList>& lists, int sourceSize, bool adjacent) {
  // Each list is clamped, sorted, merged and then cut into pairs. Taps on pixels 3, 4 and 6 become
  // (3, 4) and (6, 7) in adjacent mode, with weight 0 for 7; in the other mode they become (3, 4)
  // and (6, 6), with weight 0 for the second 6.
  TPairedTaps taps;
  taps.start.reserve(lists.size() + 1);
  taps.weightSum.reserve(lists.size());
  // (index, weight) of one list, sorted by index with duplicates merged.
  std::vector<std::pair<int32_t, int64_t>> merged;
  for (const TContributorList& list : lists) {
    taps.start.push_back(uint32_t(taps.first.size()));
    int32_t sum = 0;
    merged.clear();
    for (const TContributor& c : list) {
      sum += c.weight;
      // Mirrored indices of wide kernels may still lie outside the image, so they are limited to
      // it before they serve as row or pixel offsets.
      merged.emplace_back(std::clamp(c.index, 0, sourceSize - 1), c.weight);
    }
    std::sort(merged.begin(), merged.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // Merges in place. The write position kept never passes the read position k, so no unread
    // entry is overwritten. The sort need not be stable, because equal indices are added together.
    size_t kept = 0;
    for (size_t k = 0; k < merged.size(); ++k) {
      if (kept > 0 && merged[kept - 1].first == merged[k].first) merged[kept - 1].second += merged[k].second;
      else merged[kept++] = merged[k];
    }
    merged.resize(kept);
    taps.weightSum.push_back(sum);
    for (const auto& entry : merged) {
      if (entry.second < -32768 || entry.second > 32767) taps.fitsInt16 = false;
    }
    auto it = merged.begin();
    while (it != merged.end()) {
      const int32_t j = it->first;
      const int32_t w = int32_t(it->second);
      ++it;
      if (adjacent) {
        // Only a direct neighbour can share the pair, since the pair row stores pixels j and j + 1
        // together. A gap leaves the second half with weight 0.
        if (it != merged.end() && it->first == j + 1) {
          taps.first.push_back(j);
          taps.second.push_back(j + 1);
          taps.packed.push_back(PackWeights(w, int32_t(it->second)));
          ++it;
        } else {
          taps.first.push_back(j);
          // This index can equal sourceSize when j is the last pixel. The SSE2 pass reads a zero
          // there, and the scalar pass tests the index before using it.
          taps.second.push_back(j + 1);
          taps.packed.push_back(PackWeights(w, 0));
        }
      } else if (it != merged.end()) {
        taps.first.push_back(j);
        taps.second.push_back(it->first);
        taps.packed.push_back(PackWeights(w, int32_t(it->second)));
        ++it;
      } else {
        taps.first.push_back(j);
        // The leftover tap names its own row twice. The vertical pass loads both rows whatever
        // their weights, so the second index has to be a real row as well.
        taps.second.push_back(j);
        taps.packed.push_back(PackWeights(w, 0));
      }
    }
  }
  // The closing entry ends the range of the last list.
  taps.start.push_back(uint32_t(taps.first.size()));
  return taps;
}

// Division of a pixel's four channel sums by the weight sum. The double
// quotient truncates to the same integer as integer division while the
// weight sum stays below 2^22 (the quotient's error is then smaller than
// the distance of a non-integer quotient to the next integer).
inline bool DoubleDivisionExact(int32_t weightSum) {
  return weightSum != 0 && weightSum > -(1 << 22) && weightSum < (1 << 22);
}

#if defined(__SSE2__)
// Takes four int32 channel sums and returns the pixel with channel 0 in the lowest byte. The
// truncating conversion matches C++ integer division, so this path and FinishPixelScalar agree. A
// quotient of 300 saturates to 255 and -5 to 0.
inline uint32_t FinishPixel(__m128i acc, int32_t weightSum) {
  if (DoubleDivisionExact(weightSum)) {
    const __m128d w = _mm_set1_pd(double(weightSum));
    const __m128d lo = _mm_div_pd(_mm_cvtepi32_pd(acc), w);
    // The conversion to double reads just the low two integers, so the upper two are moved down
    // first.
    const __m128d hi = _mm_div_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(acc, acc)), w);
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
    // Saturating packs clamp to 0..255 exactly as ClampByte does.
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    return uint32_t(_mm_cvtsi128_si32(bytes));
  }
  // The aligned store below requires a 16-byte boundary.
  alignas(16) int32_t sums[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), acc);
  uint32_t result = 0;
  for (int c = 0; c < 4; ++c) result |= uint32_t(ChannelResult(sums[c], weightSum)) << (8 * c);
  return result;
}
#endif

inline uint32_t FinishPixelScalar(const int32_t* sums, int32_t weightSum) {
  uint32_t result = 0;
  for (int c = 0; c < 4; ++c) result |= uint32_t(ChannelResult(sums[c], weightSum)) << (8 * c);
  return result;
}

// The int16_t cast restores the sign that PackWeights masked off, so 0x0002FFFF gives -1 here and
// 2 from HighWeight.
inline int32_t LowWeight(int32_t packed) { return int16_t(uint16_t(uint32_t(packed) & 0xFFFF)); }
inline int32_t HighWeight(int32_t packed) { return int16_t(uint16_t(uint32_t(packed) >> 16)); }

// Runs both passes for one pair of sizes. work_ and workStride_ are set by Run and used by both
// passes; work_ points into a buffer local to Run and has no meaning once Run returns.
class TKernelEngine {
 public:
  TKernelEngine(int sw, int sh, int dw, int dh, const TResampleKernel& kernel)
      : sw_(sw), sh_(sh), dw_(dw), dh_(dh), kernel_(kernel) {}

  // Bytes of the work buffer (destination width x source height, 4 bytes a
  // pixel); the caller refuses absurd sizes before running.
  static int64_t WorkBytes(int sw, int sh, int dw) {
    (void)sw;
    // Rounds the width up to a multiple of four pixels, the same padding that Run applies: a width
    // of 5 counts as 8 pixels, or 32 bytes a row. The 64-bit arithmetic keeps large sizes from
    // overflowing.
    return (int64_t(dw) + 3) / 4 * 16 * int64_t(sh);
  }

  // readRow(y, bgr): fills 3 * sw bytes. writeRow(i, pixels): 4 bytes a pixel.
  // rowDone(y) after each horizontal row; columnDone(x) for each vertical
  // column, in order.
  template <class ReadRow, class WriteRow, class RowDone, class ColumnDone>
  void Run(ReadRow readRow, WriteRow writeRow, RowDone rowDone, ColumnDone columnDone) {
    // The padding lets the vertical SSE2 loop step through whole blocks of 16 bytes without a
    // separate tail for the last one to three pixels.
    const int dwPadded = (dw_ + 3) / 4 * 4;
    workStride_ = size_t(dwPadded) * 4;
    TWorkBuffer buffer(workStride_ * size_t(sh_));
    work_ = buffer.data();
    {
      // The inner scope frees the horizontal weights before the vertical ones are built; the work
      // buffer is all the second pass needs from the first.
      const auto lists = BuildContributors(sw_, dw_, ResampleScale(sw_, dw_), kernel_);
      TPairedTaps taps = PairTaps(lists, sw_, true);
      HorizontalPass(taps, readRow, rowDone);
    }
    const auto lists = BuildContributors(sh_, dh_, ResampleScale(sh_, dh_), kernel_);
    TPairedTaps taps = PairTaps(lists, sh_, false);
    // Relies on each row of the work buffer having been filled, as a tap may name any source row.
    VerticalPass(taps, writeRow, columnDone);
  }

 private:
  // Filters each source row into the work-buffer row with the same number. Reading one source row
  // at a time means the source is never held in memory twice; only the narrowed or widened result
  // is kept.
  template <class ReadRow, class RowDone>
  void HorizontalPass(const TPairedTaps& taps, ReadRow& readRow, RowDone& rowDone) {
    // Source row in BGR with slack so that 16-byte loads stay inside.
    std::vector<uint8_t> bgr(static_cast<size_t>(sw_) * 3 + 32, 0);
    // Pair row: for each j the pixels j and j + 1 interleaved per channel as
    // eight int16 (b, b', g, g', r, r', x, x'); pixel sw counts as 0.
    std::vector<int16_t> pairRow(static_cast<size_t>(sw_) * 8 + 8, 0);
    for (int y = 0; y < sh_; ++y) {
      readRow(y, bgr.data());
      // Clears the slack after each read, since the last pixel takes its right-hand partner from
      // there. A leftover byte would become the colour of a pixel beyond the edge.
      std::memset(bgr.data() + size_t(sw_) * 3, 0, 32);
      uint8_t* out = work_ + workStride_ * size_t(y);
#if defined(__SSE2__)
      if (taps.fitsInt16) {
        BuildPairRow(bgr.data(), pairRow.data());
        HorizontalRowSse(taps, pairRow.data(), out);
      } else {
        HorizontalRowScalar(taps, bgr.data(), out);
      }
#else
      HorizontalRowScalar(taps, bgr.data(), out);
#endif
      rowDone(y);
    }
  }

#if defined(__SSE2__)
  // Shifting the loaded bytes by three lines up pixel j + 1 with pixel j, and interleaving puts
  // equal channels side by side. The load takes 8 bytes, of which 6 belong to the two pixels. The
  // fourth lane therefore holds bytes of the following pixels and carries no meaning; the row
  // writers ignore it.
  void BuildPairRow(const uint8_t* bgr, int16_t* pairRow) const {
    const __m128i zero = _mm_setzero_si128();
    for (int j = 0; j < sw_; ++j) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bgr + size_t(j) * 3));
      const __m128i b = _mm_srli_si128(a, 3);
      const __m128i ab = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pairRow + size_t(j) * 8), ab);
    }
    // Pixel sw (the partner of the last one) must weigh nothing: its bytes
    // came from the slack, which is zero, so the pair row already holds 0.
  }

  // Each multiply-add handles two neighbouring source pixels for four channels at once: it forms b
  // * w + b' * w' and likewise for green and red. The array second is not needed, because the pair
  // row already contains pixel j + 1.
  void HorizontalRowSse(const TPairedTaps& taps, const int16_t* pairRow, uint8_t* out) const {
    const int32_t* first = taps.first.data();
    const int32_t* packed = taps.packed.data();
    for (int i = 0; i < dw_; ++i) {
      __m128i acc0 = _mm_setzero_si128();
      __m128i acc1 = _mm_setzero_si128();
      uint32_t k = taps.start[size_t(i)];
      const uint32_t end = taps.start[size_t(i) + 1];
      // Two separate accumulators let two pairs proceed without waiting for each other. Integer
      // addition gives the same total in any order, so joining them at the end changes nothing. An
      // odd pair is handled after the loop.
      for (; k + 1 < end; k += 2) {
        const __m128i p0 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairRow + size_t(first[k]) * 8));
        const __m128i p1 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairRow + size_t(first[k + 1]) * 8));
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(p0, _mm_set1_epi32(packed[k])));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(p1, _mm_set1_epi32(packed[k + 1])));
      }
      if (k < end) {
        const __m128i p0 =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairRow + size_t(first[k]) * 8));
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(p0, _mm_set1_epi32(packed[k])));
      }
      const uint32_t pixel = FinishPixel(_mm_add_epi32(acc0, acc1), taps.weightSum[size_t(i)]);
      // The copy avoids an alignment requirement on the output. Channel 0 sits in the lowest byte,
      // so on a little-endian machine blue lands first.
      std::memcpy(out + size_t(i) * 4, &pixel, 4);
    }
  }
#endif

  void HorizontalRowScalar(const TPairedTaps& taps, const uint8_t* bgr, uint8_t* out) const {
    for (int i = 0; i < dw_; ++i) {
      int32_t sums[4] = {0, 0, 0, 0};
      for (uint32_t k = taps.start[size_t(i)]; k < taps.start[size_t(i) + 1]; ++k) {
        AddTap(sums, bgr, taps.first[k], LowWeight(taps.packed[k]));
        // The partner of the last pixel lies outside the row and has weight 0, so it is skipped.
        if (taps.second[k] < sw_) AddTap(sums, bgr, taps.second[k], HighWeight(taps.packed[k]));
      }
      sums[3] = 0;
      const uint32_t pixel = FinishPixelScalar(sums, taps.weightSum[size_t(i)]);
      std::memcpy(out + size_t(i) * 4, &pixel, 4);
    }
  }

  // Adds one source pixel to the blue, green and red sums; the fourth sum is left alone because a
  // source row has three bytes a pixel.
  static void AddTap(int32_t* sums, const uint8_t* bgr, int32_t j, int32_t w) {
    const uint8_t* p = bgr + size_t(j) * 3;
    sums[0] += p[0] * w;
    sums[1] += p[1] * w;
    sums[2] += p[2] * w;
  }

  // Produces the target rows in order and passes each to writeRow from one reused buffer, so the
  // writer has to take its data before it returns.
  template <class WriteRow, class ColumnDone>
  void VerticalPass(const TPairedTaps& taps, WriteRow& writeRow, ColumnDone& columnDone) {
    std::vector<uint8_t> out(workStride_ + 16, 0);
    int columnsReported = 0;
    for (int i = 0; i < dh_; ++i) {
#if defined(__SSE2__)
      if (taps.fitsInt16) VerticalRowSse(taps, i, out.data());
      else VerticalRowScalar(taps, i, out.data());
#else
      VerticalRowScalar(taps, i, out.data());
#endif
      writeRow(i, out.data());
      // The rows are produced across all columns at once (cache-friendly);
      // column progress advances in proportion, in the same order.
      const int columnsDone = int(int64_t(i + 1) * dw_ / dh_);
      while (columnsReported < columnsDone) columnDone(columnsReported++);
    }
    while (columnsReported < dw_) columnDone(columnsReported++);
  }

#if defined(__SSE2__)
  // Handles four pixels per step. The bytes of rows a and b are interleaved first, so that after
  // widening each multiply-add combines the same channel of both rows with the two packed weights.
  // The padding columns are computed as well, which is why out must hold a full workStride_.
  void VerticalRowSse(const TPairedTaps& taps, int i, uint8_t* out) const {
    const __m128i zero = _mm_setzero_si128();
    const uint32_t begin = taps.start[size_t(i)];
    // The same taps apply to each column of the row, so the range and the divisor are fetched once
    // outside the loop.
    const uint32_t end = taps.start[size_t(i) + 1];
    const int32_t weightSum = taps.weightSum[size_t(i)];
    const uint8_t* work = work_;
    for (size_t x = 0; x < workStride_; x += 16) {
      __m128i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
      for (uint32_t k = begin; k < end; ++k) {
        const __m128i a = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(work + workStride_ * size_t(taps.first[k]) + x));
        const __m128i b = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(work + workStride_ * size_t(taps.second[k]) + x));
        const __m128i w = _mm_set1_epi32(taps.packed[k]);
        const __m128i lo = _mm_unpacklo_epi8(a, b);
        const __m128i hi = _mm_unpackhi_epi8(a, b);
        acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
        acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
        acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
        acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
      }
      const uint32_t p0 = FinishPixel(acc0, weightSum);
      const uint32_t p1 = FinishPixel(acc1, weightSum);
      const uint32_t p2 = FinishPixel(acc2, weightSum);
      const uint32_t p3 = FinishPixel(acc3, weightSum);
      std::memcpy(out + x, &p0, 4);
      std::memcpy(out + x + 4, &p1, 4);
      std::memcpy(out + x + 8, &p2, 4);
      std::memcpy(out + x + 12, &p3, 4);
    }
  }
#endif

  // Gives the same three colour bytes as the vector version, but stops at the real width and
  // leaves the fourth byte 0, so padding and unused bytes may differ between the two.
  void VerticalRowScalar(const TPairedTaps& taps, int i, uint8_t* out) const {
    const uint32_t begin = taps.start[size_t(i)];
    const uint32_t end = taps.start[size_t(i) + 1];
    for (int x = 0; x < dw_; ++x) {
      int32_t sums[4] = {0, 0, 0, 0};
      for (uint32_t k = begin; k < end; ++k) {
        const uint8_t* a = work_ + workStride_ * size_t(taps.first[k]) + size_t(x) * 4;
        const uint8_t* b = work_ + workStride_ * size_t(taps.second[k]) + size_t(x) * 4;
        const int32_t wa = LowWeight(taps.packed[k]);
        const int32_t wb = HighWeight(taps.packed[k]);
        for (int c = 0; c < 3; ++c) sums[c] += a[c] * wa + b[c] * wb;
      }
      const uint32_t pixel = FinishPixelScalar(sums, taps.weightSum[size_t(i)]);
      std::memcpy(out + size_t(x) * 4, &pixel, 4);
    }
  }

  // The work buffer is kept per thread between calls: thumbnail runs
  // resample many images of one size, and a fresh buffer of a few megabytes
  // costs its page faults every time. Very large ones are given back.
  class TWorkBuffer {
   public:
    explicit TWorkBuffer(size_t bytes) {
      // A progress handler that resamples again on this thread gets a
      // buffer of its own.
      Shared& shared = SharedStorage();
      // The flag marks the thread's buffer as taken until the destructor runs. A nested call that
      // used the same storage could resize it under the outer run and leave its work_ pointer
      // dangling.
      if (!shared.inUse) {
        shared.inUse = true;
        shared_ = &shared;
        buffer_ = &shared.buffer;
      } else {
        buffer_ = &own_;
      }
      // Every byte gets a defined value once; the padding columns past the
      // target width are read by the vector loads and their results dropped.
      if (buffer_->size() < bytes) buffer_->assign(bytes, 0);
    }
    ~TWorkBuffer() {
      // A run that used its own buffer has nothing to hand back and must not clear the flag of the
      // outer run.
      if (!shared_) return;
      // Swapping with an empty vector releases the memory; clear would keep the capacity. The
      // buffer must be trimmed before the flag is dropped only in the sense that both belong to
      // this owner.
      if (shared_->buffer.size() > kKeepBytes) std::vector<uint8_t>().swap(shared_->buffer);
      shared_->inUse = false;
    }
    // A copy would clear inUse a second time while another run might hold the buffer.
    TWorkBuffer(const TWorkBuffer&) = delete;
    TWorkBuffer& operator=(const TWorkBuffer&) = delete;
    uint8_t* data() { return buffer_->data(); }

   private:
    struct Shared {
      std::vector<uint8_t> buffer;
      bool inUse = false;
    };
    static constexpr size_t kKeepBytes = size_t(64) << 20;
    static Shared& SharedStorage() {
      // One instance per thread, so runs on different threads need no lock.
      thread_local Shared storage;
      return storage;
    }
    Shared* shared_ = nullptr;
    std::vector<uint8_t>* buffer_ = nullptr;
    std::vector<uint8_t> own_;
  };

  int sw_, sh_, dw_, dh_;
  // Held by value, so the engine does not depend on the lifetime of the caller's kernel object.
  TResampleKernel kernel_;
  uint8_t* work_ = nullptr;
  size_t workStride_ = 0;
};

// The work buffer holds destination width x source height pixels; refuse
// what the pixel budget would refuse for an image.
bool WorkSizeAllowed(int sw, int sh, int dw) {
  (void)sw;
  return ImageSizeAllowed(dw, sh, imgBGR24);
}

bool BothSizesUsable(TImgBitmap& source, TImgBitmap& destination) {
  return source.Width() > 0 && source.Height() > 0 && destination.Width() > 0 &&
         destination.Height() > 0;
}

// A 1 x 1 source has nothing to interpolate; every target pixel is its one
// pixel (rather than leaving the target as allocated).
template <class WriteRow>
void FillFromSinglePixel(uint32_t pixel, int dw, int dh, WriteRow writeRow) {
  // One row is prepared and written dh times, since all target rows are equal.
  std::vector<uint8_t> row(static_cast<size_t>(dw) * 4);
  for (int x = 0; x < dw; ++x) std::memcpy(row.data() + size_t(x) * 4, &pixel, 4);
  for (int i = 0; i < dh; ++i) writeRow(i, row.data());
}

// Progress percent helpers: p = 100 / (sh + dw + 0.5), stored as a double.
struct KernelProgress {
  double p;
  void* sender;
  const TImgProgressEvent* handler;
  void Report(int64_t steps) const {
    // Tests both the pointer and the function it points to, because a caller may pass an empty
    // handler.
    if (handler && *handler) (*handler)(sender, int(TruncTowardZero((long double)steps * p)));
  }
};

// readRow(y, bgr) gives a source row as blue, green, red bytes; a 1 x 1
// source is read once and fills the target, without progress.
template <class ReadRow, class WriteRow>
void RunKernelFilter(int sw, int sh, int dw, int dh, const TResampleKernel& kernel,
                     ReadRow readRow, WriteRow writeRow, const KernelProgress* progress) {
  // Both sizes have to be 1 for this shortcut. A source of one row or one column still has a
  // direction to interpolate in and goes through the engine.
  if (sw < 2 && sh < 2) {
    uint8_t bgr[3] = {};
    readRow(0, bgr);
    FillFromSinglePixel(uint32_t(bgr[0]) | uint32_t(bgr[1]) << 8 | uint32_t(bgr[2]) << 16, dw, dh,
                        writeRow);
    return;
  }
  // A refusal is silent: nothing is written, and the caller gets no sign of it.
  if (!WorkSizeAllowed(sw, sh, dw)) return;
  TKernelEngine engine(sw, sh, dw, dh, kernel);
  engine.Run(
      readRow, writeRow,
      [&](int y) {
        if (progress) progress->Report(int64_t(y) + 1);
      },
      [&](int x) {
        // Column steps continue where the row steps ended: rows report 1 to sh and columns sh + 1
        // to sh + dw, so the percentage never falls back.
        if (progress) progress->Report(int64_t(x) + sh + 1);
      });
}

}  // namespace

// Exposes the engine's own rounding and clamping rule outside this source, so that single values
// can be computed exactly as the passes do.
int ResampleChannelValue(int32_t sum, int32_t weightSum) { return ChannelResult(sum, weightSum); }

// ---------------------------------------------------------------------------
// Kernel filter entry points.

void ResampleFiltered(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter,
                      void* sender, const TImgProgressEvent& progress) {
  // This check comes before the dispatch and so covers the non-kernel filters too. Those check the
  // destination format themselves, while the kernel branch does it further down.
  if (source.PixelFormat() != imgBGR24) return;
  switch (filter) {
    case rfFastLinear:
      ResampleFastLinear(source, destination, sender, progress);
      return;
    case rfBilinear:
      ResampleArea(source, destination, false, sender, progress);
      return;
    case rfBicubic:
      ResampleArea(source, destination, true, sender, progress);
      return;
    case rfProjectBW:
      Project24(source, destination, false, sender, progress);
      return;
    case rfProjectWB:
      Project24(source, destination, true, sender, progress);
      return;
    default:
      break;
  }
  const TResampleKernel* kernel = ResampleKernelOf(filter);
  if (!kernel || !BothSizesUsable(source, destination)) return;
  if (destination.PixelFormat() != imgBGR24) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  auto writeRow = [&](int i, const uint8_t* pixels) {
    uint8_t* d = destination.GetScanline(i);
    // Copies three of the four bytes; the fourth has no defined meaning in the engine's output.
    for (int x = 0; x < dw; ++x) std::memcpy(d + size_t(x) * 3, pixels + size_t(x) * 4, 3);
  };
  const KernelProgress kp{double(100.0L / ((long double)sh + dw + 0.5L)), sender, &progress};
  RunKernelFilter(
      sw, sh, dw, dh, *kernel,
      [&](int y, uint8_t* bgr) { std::memcpy(bgr, source.GetScanline(y), size_t(sw) * 3); },
      writeRow, &kp);
}

void ResampleAlphaFiltered(TImgBitmap& source, TImgBitmap& destination, TResampleFilter filter) {
  if (source.PixelFormat() != imgGray8 || destination.PixelFormat() != imgGray8) return;
  // Filters in this range share the fast linear method for alpha, so bicubic or projecting choices
  // do not get their own treatment here. Progress is not reported.
  if (filter >= rfFastLinear && filter <= rfProjectWB) {
    ResampleFastLinearGrey(source, destination, nullptr, {});
    return;
  }
  const TResampleKernel* kernel = ResampleKernelOf(filter);
  if (!kernel || !BothSizesUsable(source, destination)) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  auto writeRow = [&](int i, const uint8_t* pixels) {
    uint8_t* d = destination.GetScanline(i);
    // The source value was repeated in three channels, so each channel carries the same result and
    // the first one is enough.
    for (int x = 0; x < dw; ++x) d[x] = pixels[size_t(x) * 4];
  };
  RunKernelFilter(
      sw, sh, dw, dh, *kernel,
      [&](int y, uint8_t* bgr) {
        const uint8_t* s = source.GetScanline(y);
        for (int x = 0; x < sw; ++x) bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = s[x];
      },
      writeRow, nullptr);
}

void ResampleBilevelFiltered(TImgBitmap& source, TImgBitmap& destination,
                             TResampleFilter filter) {
  if (source.PixelFormat() != imgBW1) return;
  // The three interpolating filters share one bilevel routine, which itself decides between
  // interpolation and box averaging.
  switch (filter) {
    case rfFastLinear:
    case rfBilinear:
    case rfBicubic:
      ResampleFastLinearBilevel(source, destination, nullptr, {});
      return;
    case rfProjectBW:
      ProjectBilevel(source, destination, false, nullptr, {});
      return;
    case rfProjectWB:
      ProjectBilevel(source, destination, true, nullptr, {});
      return;
    default:
      break;
  }
  const TResampleKernel* kernel = ResampleKernelOf(filter);
  if (!kernel || !BothSizesUsable(source, destination)) return;
  if (destination.PixelFormat() != imgBGR24) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  auto writeRow = [&](int i, const uint8_t* pixels) {
    uint8_t* d = destination.GetScanline(i);
    // The target has 24 bits because filtering two-level data yields greys between 0 and 255; the
    // one result byte fills blue, green and red.
    for (int x = 0; x < dw; ++x) std::memset(d + size_t(x) * 3, pixels[size_t(x) * 4], 3);
  };
  RunKernelFilter(
      sw, sh, dw, dh, *kernel,
      [&](int y, uint8_t* bgr) {
        const uint8_t* s = source.GetScanline(y);
        for (int x = 0; x < sw; ++x) {
          const uint8_t v = RowBit(s, x) ? 255 : 0;
          bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = v;
        }
      },
      writeRow, nullptr);
}

// ---------------------------------------------------------------------------
// Fast fixed-point linear / box resampler.

namespace {

// Per target column: left is the first source pixel, frac the position past it in units of
// 1/131072, and end the last pixel of the box used for shrinking. Interpolation uses the first
// two, averaging the first and last.
struct TFastLinearColumns {
  std::vector<int32_t> left, frac, end;
};

// Example for 6 to 3 pixels, where cx is 0.5: left is 0, 2, 4 and end is 2, 4, 4. Neighbouring
// boxes share their border pixel, and the last box is a single pixel because its end is computed
// from dw - 1.
TFastLinearColumns FastLinearColumns(int sw, int dw, double cx) {
  TFastLinearColumns t;
  t.left.resize(size_t(dw));
  t.frac.resize(size_t(dw));
  t.end.resize(size_t(dw));
  for (int i = 0; i < dw; ++i) {
    const double g = double((long double)i / cx);
    const int64_t left = TruncTowardZero(g);
    t.left[size_t(i)] = int32_t(std::clamp<int64_t>(left, 0, sw - 1));
    // 131072 is 2^17, matching the shift in Blend17. The fraction stays below it, so a channel
    // difference of 255 times the fraction is at most about 33.4 million and fits an int.
    t.frac[size_t(i)] = int32_t(TruncTowardZero(((long double)g - left) * 131072));
    const int64_t end =
        TruncTowardZero((long double)std::min(i + 1, dw - 1) / cx + 1e-10L);
    // The lower bound is left, so a box has at least one pixel and the division by its count is
    // defined.
    t.end[size_t(i)] = int32_t(std::clamp<int64_t>(end, t.left[size_t(i)], sw - 1));
  }
  return t;
}

// p0 + ((p1 - p0) * frac) shifted right by 17 with the sign kept.
inline uint8_t Blend17(int p0, int p1, int32_t frac) {
  // From 100 to 200 with frac 65536 the product shifts down to 50, giving 150. A negative
  // difference rounds downwards instead of towards zero, but the result still lies between p0 and
  // p1, so no clamp is needed.
  return uint8_t(p0 + (((p1 - p0) * frac) >> 17));
}

// channels bytes a pixel; readRow(y, out) fills sw * channels bytes and
// writeRow(j, in) takes dw * channels bytes. bothLinear: the bilevel rule
// (interpolate both ways as soon as one direction does not shrink).
template <int channels, class ReadRow, class WriteRow>
void FastLinearCore(int sw, int sh, int dw, int dh, bool bothLinear, ReadRow readRow,
                    WriteRow writeRow, void* sender, const TImgProgressEvent& progress) {
  // The horizontal stage writes a buffer of dw by sh pixels, which the vertical stage then blends
  // or averages. The ratios are target over source, so values above 1 mean enlarging. Each
  // direction chooses its own method unless bothLinear is set.
  const double cx = double((long double)dw / sw);
  const double cy = double((long double)dh / sh);
  const bool linearX = bothLinear ? true : cx > 1.0;
  const bool linearY = bothLinear ? true : cy > 1.0;
  // Progress counts source rows first and then target rows, starting at step 0, so the highest
  // report stays below 100.
  const double q = double(100.0L / ((long double)sh + dh + 0.5L));
  const TFastLinearColumns cols = FastLinearColumns(sw, dw, cx);
  const size_t workStride = size_t(dw) * channels;
  std::vector<uint8_t> work(workStride * size_t(sh));
  std::vector<uint8_t> src(static_cast<size_t>(sw) * channels);
  for (int y = 0; y < sh; ++y) {
    readRow(y, src.data());
    uint8_t* out = work.data() + workStride * size_t(y);
    for (int i = 0; i < dw; ++i) {
      const int l = cols.left[size_t(i)];
      if (linearX) {
        // The last pixel has no right neighbour and is blended with itself.
        const int r = std::min(l + 1, sw - 1);
        for (int c = 0; c < channels; ++c) {
          out[size_t(i) * channels + c] =
              Blend17(src[size_t(l) * channels + c], src[size_t(r) * channels + c],
                      cols.frac[size_t(i)]);
        }
      } else {
        const int e = cols.end[size_t(i)];
        const int count = e - l + 1;
        for (int c = 0; c < channels; ++c) {
          int sum = 0;
          for (int k = l; k <= e; ++k) sum += src[size_t(k) * channels + c];
          out[size_t(i) * channels + c] = uint8_t(sum / count);
        }
      }
    }
    if (progress) progress(sender, int(TruncTowardZero((long double)q * y)));
  }
  std::vector<uint8_t> row(workStride);
  std::vector<int32_t> sums(workStride);
  for (int j = 0; j < dh; ++j) {
    if (linearY) {
      const double g = double((long double)j / cy);
      const int64_t m64 = TruncTowardZero(g);
      // The vertical fraction uses the same 17-bit scale as the columns, as both go through
      // Blend17.
      const int32_t f = int32_t(TruncTowardZero(((long double)g - m64) * 131072));
      const int m = int(std::clamp<int64_t>(m64, 0, sh - 1));
      // Past the last source row the row is paired with itself, which repeats the edge.
      const int m1 = std::min(m + 1, sh - 1);
      const uint8_t* a = work.data() + workStride * size_t(m);
      const uint8_t* b = work.data() + workStride * size_t(m1);
      // Works on bytes, not pixels: the buffer has the same channel order in each row, so blending
      // byte by byte needs no knowledge of the channel count.
      for (size_t x = 0; x < workStride; ++x) row[x] = Blend17(a[x], b[x], f);
    } else {
      const int first =
          int(std::clamp<int64_t>(TruncTowardZero((long double)j / cy), 0, sh - 1));
      const int last = int(std::clamp<int64_t>(
          TruncTowardZero((long double)std::min(j + 1, dh - 1) / cy), first, sh - 1));
      // The sums belong to one target row and must start from zero each time.
      std::fill(sums.begin(), sums.end(), 0);
      for (int k = first; k <= last; ++k) {
        const uint8_t* a = work.data() + workStride * size_t(k);
        for (size_t x = 0; x < workStride; ++x) sums[x] += a[x];
      }
      const int count = last - first + 1;
      for (size_t x = 0; x < workStride; ++x) row[x] = uint8_t(sums[x] / count);
    }
    writeRow(j, row.data());
    if (progress) progress(sender, int(TruncTowardZero((long double)q * (int64_t(sh) + j))));
  }
}

}  // namespace

void ResampleFastLinear(TImgBitmap& source, TImgBitmap& destination, void* sender,
                        const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBGR24 || destination.PixelFormat() != imgBGR24) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  // Equal sizes are handled by a direct assignment, without filtering and without a progress call.
  if (dw == sw && dh == sh) {
    destination.Assign(&source);
    return;
  }
  if (!WorkSizeAllowed(sw, sh, dw)) return;
  FastLinearCore<3>(
      sw, sh, dw, dh, false,
      [&](int y, uint8_t* out) { std::memcpy(out, source.GetScanline(y), size_t(sw) * 3); },
      [&](int j, const uint8_t* in) {
        std::memcpy(destination.GetScanline(j), in, size_t(dw) * 3);
      },
      sender, progress);
}

void ResampleFastLinearGrey(TImgBitmap& source, TImgBitmap& destination, void* sender,
                            const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  // Checks the bit depth and not the exact pixel format, so other 8-bit formats are accepted as
  // well.
  if (source.BitCount() != 8 || destination.BitCount() != 8) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  if (dw == sw && dh == sh) {
    // A plain copy of the rows; Assign would also drag an alpha channel's
    // identity along.
    for (int y = 0; y < sh; ++y) std::memcpy(destination.GetScanline(y), source.GetScanline(y), size_t(sw));
    return;
  }
  if (!WorkSizeAllowed(sw, sh, dw)) return;
  FastLinearCore<1>(
      sw, sh, dw, dh, false,
      [&](int y, uint8_t* out) { std::memcpy(out, source.GetScanline(y), size_t(sw)); },
      [&](int j, const uint8_t* in) { std::memcpy(destination.GetScanline(j), in, size_t(dw)); },
      sender, progress);
}

void ResampleFastLinearBilevel(TImgBitmap& source, TImgBitmap& destination, void* sender,
                               const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBW1) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  // This case returns before the destination format is tested, so at equal size the destination
  // need not be imgBGR24 beforehand.
  if (dw == sw && dh == sh) {
    destination.Assign(&source);
    return;
  }
  if (destination.PixelFormat() != imgBGR24) return;
  const double cx = double((long double)dw / sw);
  const double cy = double((long double)dh / sh);
  // One direction that does not shrink is enough to interpolate in both; box averaging is left for
  // the case where both shrink. With 100 x 100 to 50 x 100, cy is 1 and interpolation is chosen.
  if (cx >= 1.0 || cy >= 1.0) {
    if (!WorkSizeAllowed(sw, sh, dw)) return;
    FastLinearCore<1>(
        sw, sh, dw, dh, true,
        [&](int y, uint8_t* out) {
          const uint8_t* s = source.GetScanline(y);
          for (int x = 0; x < sw; ++x) out[x] = RowBit(s, x) ? 255 : 0;
        },
        [&](int j, const uint8_t* in) {
          uint8_t* d = destination.GetScanline(j);
          for (int x = 0; x < dw; ++x) std::memset(d + size_t(x) * 3, in[x], 3);
        },
        sender, progress);
    return;
  }
  BoxAverageBilevel(source, 0, 0, sw - 1, sh - 1, destination);
}

// Averages bits as 0 or 255 over a box around each target position. The corners x2 and y2 are
// inclusive, hence the + 1 in the ratios. The boxes are limited to the image, not to the given
// region, so those at the region's border may take in pixels just outside it.
void BoxAverageBilevel(TImgBitmap& source, int x1, int y1, int x2, int y2,
                       TImgBitmap& destination) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBW1 || destination.PixelFormat() != imgBGR24) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  const double rx = double((long double)(int64_t(x2) - x1 + 1) / dw);
  const double ry = double((long double)(int64_t(y2) - y1 + 1) / dh);
  std::vector<int32_t> colFirst(static_cast<size_t>(dw)), colLast(static_cast<size_t>(dw));
  for (int k = 0; k < dw; ++k) {
    // The box reaches half a ratio to either side of k * rx. For 8 pixels to 2, rx is 4: target 0
    // covers -2..2, limited to 0..2, and target 1 covers 2..6. Both ends are included, so boxes
    // overlap.
    const int64_t a = x1 + TruncTowardZero((long double)k * rx - (long double)rx / 2);
    const int64_t b = x1 + TruncTowardZero((long double)rx / 2 + (long double)k * rx);
    colFirst[size_t(k)] = int32_t(std::clamp<int64_t>(a, 0, sw - 1));
    colLast[size_t(k)] = int32_t(std::clamp<int64_t>(b, 0, sw - 1));
  }
  std::vector<uint8_t> bits(static_cast<size_t>(sw));
  std::vector<int32_t> counts(static_cast<size_t>(dw));
  std::vector<int32_t> sums(static_cast<size_t>(dw));
  for (int i = 0; i < dh; ++i) {
    const int64_t a = y1 + TruncTowardZero((long double)i * ry - (long double)ry / 2);
    const int64_t b =
        y1 + TruncTowardZero((long double)TruncTowardZero(ry) / 2 + (long double)i * ry);
    const int first = int(std::clamp<int64_t>(a, 0, sh - 1));
    const int last = int(std::clamp<int64_t>(b, 0, sh - 1));
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    for (int y = first; y <= last; ++y) {
      const uint8_t* s = source.GetScanline(y);
      // Unpacks the row once, because overlapping boxes read the same bits several times.
      for (int x = 0; x < sw; ++x) bits[size_t(x)] = RowBit(s, x) ? 255 : 0;
      for (int k = 0; k < dw; ++k) {
        for (int x = colFirst[size_t(k)]; x <= colLast[size_t(k)]; ++x) {
          sums[size_t(k)] += bits[size_t(x)];
          ++counts[size_t(k)];
        }
      }
    }
    uint8_t* d = destination.GetScanline(i);
    for (int k = 0; k < dw; ++k) {
      // A reversed region can leave a box empty; the target pixel is then black instead of causing
      // a division by zero.
      const int v = counts[size_t(k)] ? sums[size_t(k)] / counts[size_t(k)] : 0;
      std::memset(d + size_t(k) * 3, v, 3);
    }
  }
}

// ---------------------------------------------------------------------------
// Projecting reductions for line art: a target pixel turns dark (light) as
// soon as any source pixel of its box is dark (light).

namespace {

// The caller supplies the test for ink, so the same loops serve both depths and both polarities. A
// target pixel is ink when the test succeeds anywhere in its box, which keeps thin lines that
// averaging would fade.
template <class PixelIsInk>
void ProjectCore(TImgBitmap& source, TImgBitmap& destination, bool whiteOnBlack, void* sender,
                 const TImgProgressEvent& progress, PixelIsInk pixelIsInk) {
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  // Both access modes are changed for the duration of the loops and put back at the end, so a
  // return added in between would leave the bitmaps altered.
  const int savedSourceAccess = source.Access, savedDestAccess = destination.Access;
  source.Access = imgRead;
  destination.Access = imgWrite;
  const double colRatio = double((long double)sw / dw);
  const double r = double((long double)sh / dh);
  std::vector<int32_t> s(static_cast<size_t>(dw));
  for (int k = 0; k < dw; ++k) {
    // Gives the right end of each target's box; the left end is the value before it. For 6 to 3
    // pixels the entries are 0, 2, 4, so target 1 looks at pixels 0..2 and target 2 at 2..4.
    s[size_t(k)] = int32_t(std::clamp<int64_t>(TruncTowardZero((long double)colRatio * k), 0, sw - 1));
  }
  const double percent = double(100.0L / ((long double)dh + 0.5L));
  const uint8_t background = whiteOnBlack ? 0 : 255;
  const uint8_t ink = whiteOnBlack ? 255 : 0;
  std::vector<uint8_t> hit(static_cast<size_t>(dw));
  std::vector<uint8_t> out(static_cast<size_t>(dw) * 3);
  for (int j = 0; j < dh; ++j) {
    // Target row 0 looks at source row 0 alone; later rows span from the start of the previous
    // target row to their own, so neighbouring boxes share a border row.
    int first = 0, last = 0;
    if (j > 0) {
      first = int(std::clamp<int64_t>(TruncTowardZero((long double)r * (j - 1)), 0, sh - 1));
      last = int(std::clamp<int64_t>(TruncTowardZero((long double)r * j), first, sh - 1));
    }
    std::fill(hit.begin(), hit.end(), 0);
    for (int y = first; y <= last; ++y) {
      const uint8_t* row = source.GetScanline(y);
      for (int k = 0; k < dw; ++k) {
        // Once ink is found the pixel is settled for the remaining source rows, which makes the
        // scan cheap in dark areas.
        if (hit[size_t(k)]) continue;
        const int c0 = k > 0 ? s[size_t(k) - 1] : 0;
        const int c1 = k > 0 ? s[size_t(k)] : 0;
        for (int x = c0; x <= c1; ++x) {
          if (pixelIsInk(row, x)) {
            hit[size_t(k)] = 1;
            break;
          }
        }
      }
    }
    for (int k = 0; k < dw; ++k) std::memset(out.data() + size_t(k) * 3, hit[size_t(k)] ? ink : background, 3);
    std::memcpy(destination.GetScanline(j), out.data(), out.size());
    if (progress) progress(sender, int(TruncTowardZero((long double)percent * j)));
  }
  source.Access = savedSourceAccess;
  destination.Access = savedDestAccess;
}

}  // namespace

// A pixel is ink only if all three channels lie on the same side of 128. Pure red, with channels
// 0, 0 and 255, is ink in neither polarity, and a channel of exactly 128 also rules it out.
void Project24(TImgBitmap& source, TImgBitmap& destination, bool whiteOnBlack, void* sender,
               const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBGR24 || destination.PixelFormat() != imgBGR24) return;
  if (whiteOnBlack) {
    ProjectCore(source, destination, true, sender, progress, [](const uint8_t* row, int x) {
      const uint8_t* p = row + size_t(x) * 3;
      return p[0] > 128 && p[1] > 128 && p[2] > 128;
    });
  } else {
    ProjectCore(source, destination, false, sender, progress, [](const uint8_t* row, int x) {
      const uint8_t* p = row + size_t(x) * 3;
      return p[0] < 128 && p[1] < 128 && p[2] < 128;
    });
  }
}

// A set bit is light, as in the other bilevel routines, so the dark case looks for a cleared bit.
void ProjectBilevel(TImgBitmap& source, TImgBitmap& destination, bool whiteOnBlack,
                    void* sender, const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBW1 || destination.PixelFormat() != imgBGR24) return;
  if (whiteOnBlack) {
    ProjectCore(source, destination, true, sender, progress,
                [](const uint8_t* row, int x) { return RowBit(row, x); });
  } else {
    ProjectCore(source, destination, false, sender, progress,
                [](const uint8_t* row, int x) { return !RowBit(row, x); });
  }
}

// Interpolates between p0 at t = 0 and p1 at t = 1. At t = 0.5 the weights are -0.125, 0.625,
// 0.625 and -0.125, which add up to 1. Samples 0, 255, 255, 0 would give 318.75, so the result is
// limited to the byte range.
double CubicInterpolate(double pm1, double p0, double p1, double p2, double t) {
  auto kernel = [](double d) {
    const double a = std::fabs(d);
    const double a2 = a * a;
    const double a3 = a2 * a;
    if (a < 1.0) return a3 - 2.0 * a2 + 1.0;
    if (a < 2.0) return -a3 + 5.0 * a2 - 8.0 * a + 4.0;
    return 0.0;
  };
  const double v = pm1 * kernel(t + 1.0) + p0 * kernel(t) + p1 * kernel(t - 1.0) +
                   p2 * kernel(t - 2.0);
  return std::clamp(v, 0.0, 255.0);
}

namespace {

// One piece of a row (or column) where a source pixel and a target pixel
// overlap: the pieces are cut at every source boundary (1, 2, ...) and every
// target boundary (g, 2g, ...), in order.
struct TAreaSegment {
  int32_t source;     // source pixel the piece lies in
  int32_t target;     // target pixel the piece lies in
  double length;
  double end;         // position of the piece's end inside the source pixel
  bool closesTarget;  // the piece ends at a target boundary
};

// For 3 source and 2 target pixels g is 1.5 and the pieces have lengths 1, 0.5, 0.5, 1 and 0. The
// second and fourth close a target pixel. The last piece carries target index 2, beyond the final
// pixel, so users must stop when the index reaches the target size.
std::vector<TAreaSegment> AreaSegments(int sourceSize, int targetSize, double g) {
  std::vector<TAreaSegment> segments;
  segments.reserve(size_t(sourceSize) + size_t(targetSize));
  double position = 0;
  int n = 0, m = 0;
  // Each step consumes either one source or one target boundary, so the sum of both sizes is
  // exactly the number of steps that uses them all up.
  for (int64_t k = 0; k < int64_t(sourceSize) + targetSize; ++k) {
    const double b = double(n + 1);
    const double d = double((long double)(m + 1) * g);
    TAreaSegment s;
    // After the last source boundary n equals sourceSize, and the remaining pieces are still
    // counted to the last pixel.
    s.source = std::min(n, sourceSize - 1);
    s.target = m;
    // A source boundary within 1e-4 of a target boundary counts as after it.
    if (n < sourceSize && (b + 1e-4 < d || m >= targetSize)) {
      s.length = b - position;
      s.end = 1.0;
      s.closesTarget = false;
      position = b;
      ++n;
    } else {
      s.length = d - position;
      // Measured from the start of the source pixel, this is the fraction at which ResampleArea
      // samples. It can be 1, which then selects the next pixel entirely.
      s.end = double((long double)d - s.source);
      s.closesTarget = true;
      position = d;
      ++m;
    }
    segments.push_back(s);
  }
  return segments;
}

}  // namespace

// Adds up source samples weighted by the area they share with a target pixel, then divides by the
// area of a target pixel measured in source pixels. Directions that enlarge also interpolate
// within the source pixel; the others take its value as it is. The rows are cut in target order,
// so one accumulator row is enough.
void ResampleArea(TImgBitmap& source, TImgBitmap& destination, bool bicubic, void* sender,
                  const TImgProgressEvent& progress) {
  if (!BothSizesUsable(source, destination)) return;
  if (source.PixelFormat() != imgBGR24 || destination.PixelFormat() != imgBGR24) return;
  const int sw = source.Width(), sh = source.Height();
  const int dw = destination.Width(), dh = destination.Height();
  const double gx = double((long double)sw / dw);
  const double gy = double((long double)sh / dh);
  // Mode 0 enlarges both ways, 1 only in x, 2 only in y, and 3 in neither, where plain area
  // averaging is used. An unchanged direction has ratio 1 and counts as not enlarging.
  const int mode = gx < 1 && gy < 1 ? 0 : gx < 1 ? 1 : gy < 1 ? 2 : 3;
  const std::vector<TAreaSegment> columns = AreaSegments(sw, dw, gx);
  const std::vector<TAreaSegment> rows = AreaSegments(sh, dh, gy);
  const long double scale = 1.0L / ((long double)gx * gy);

  // Rows y - 1 .. y + 2 of the current source row y, edges repeated.
  std::vector<uint8_t> held[4];
  for (auto& r : held) r.resize(size_t(sw) * 3);
  // No source row has this number, so the first call always loads.
  int heldRow = -1;
  auto holdRows = [&](int y) {
    // When enlarging vertically several pieces lie in the same source row; the test saves copying
    // its four rows again.
    if (y == heldRow) return;
    for (int k = 0; k < 4; ++k) {
      const int yy = std::clamp(y - 1 + k, 0, sh - 1);
      std::memcpy(held[k].data(), source.GetScanline(yy), size_t(sw) * 3);
    }
    heldRow = y;
  };
  // Pixel at column x (limited to the image) of held row k, channel c.
  auto px = [&](int k, int x, int c) -> double {
    return held[k][size_t(std::clamp(x, 0, sw - 1)) * 3 + size_t(c)];
  };
  auto cubicAlongX = [&](int k, int x, int c, double u) {
    return CubicInterpolate(px(k, x - 1, c), px(k, x, c), px(k, x + 1, c), px(k, x + 2, c), u);
  };

  std::vector<double> acc(size_t(dw) * 3, 0.0);
  std::vector<uint8_t> out(size_t(dw) * 3);
  int rowsWritten = 0;
  auto writeRow = [&](int target) {
    for (size_t k = 0; k < acc.size(); ++k) {
      // The value is first limited to -1..256, so that the narrowing to int32_t cannot overflow,
      // and ClampByte then brings it into range.
      out[k] = uint8_t(ClampByte(int32_t(std::clamp<int64_t>(
          TruncTowardZero((long double)acc[k] * scale), -1, 256))));
    }
    std::memcpy(destination.GetScanline(target), out.data(), out.size());
    // The accumulator is shared by successive target rows, so it is cleared as soon as one is
    // written.
    std::fill(acc.begin(), acc.end(), 0.0);
    ++rowsWritten;
    if (progress) {
      progress(sender, int(TruncTowardZero((long double)(target + 1) / dh * 100)));
    }
  };

  for (const TAreaSegment& v : rows) {
    if (v.target >= dh) break;
    holdRows(v.source);
    const double t = v.end;
    for (const TAreaSegment& h : columns) {
      // The pieces are ordered, so the first one past the last target column ends the row.
      if (h.target >= dw) break;
      const double area = h.length * v.length;
      const double u = h.end;
      const int x = h.source;
      for (int c = 0; c < 3; ++c) {
        double sample;
        if (mode == 3) {
          // Held row 1 is the current source row; 0 is the one above, and 2 and 3 are the ones
          // below.
          sample = px(1, x, c);
        } else if (!bicubic) {
          const double top = (1 - u) * px(1, x, c) + u * px(1, x + 1, c);
          if (mode == 1) {
            sample = top;
          } else if (mode == 2) {
            sample = (1 - t) * px(1, x, c) + t * px(2, x, c);
          } else {
            const double bottom = (1 - u) * px(2, x, c) + u * px(2, x + 1, c);
            sample = (1 - t) * top + t * bottom;
          }
        } else if (mode == 1) {
          sample = cubicAlongX(1, x, c, u);
        } else if (mode == 2) {
          sample = CubicInterpolate(px(0, x, c), px(1, x, c), px(2, x, c), px(3, x, c), t);
        } else {
          double column[4];
          // Interpolates four rows along x and cuts each to a whole value before the step along y.
          // Keeping the fractions would change some results by one.
          for (int k = 0; k < 4; ++k) column[k] = double(TruncTowardZero(cubicAlongX(k, x, c, u)));
          sample = CubicInterpolate(column[0], column[1], column[2], column[3], t);
        }
        // A piece of zero length, as arises where two boundaries coincide, adds nothing.
        acc[size_t(h.target) * 3 + size_t(c)] += area * sample;
      }
    }
    if (v.closesTarget) writeRow(v.target);
  }
  // Floating-point cuts may leave the last target row unclosed.
  while (rowsWritten < dh) writeRow(rowsWritten);
}

}  // namespace img

/*
 * Reduces the colours of an image to a palette of n entries and maps colours to its indices. The
 * constructor picks one way: an exact list when a 24-bit image has few enough colours, a trained
 * network for 128 or more entries, box splitting for fewer, the image's own palette, or a gray
 * ramp. RGBToIndex follows the state that choice left behind, and MapToIndex falls back to the
 * nearest entry when no usable index comes out. Each builder depends on its order: Learn, Unbias,
 * palette copy, BuildGreenIndex, then Search; or BuildHistogram, SplitBoxes, BuildInverse.
 */
#include "imaging/container/quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "imaging/container/color_reduction.h"

namespace img {

namespace {

// Nearest with ties to even (the default floating-point rounding mode).
int64_t RoundHalfToEven(double x) { return int64_t(std::nearbyint(x)); }

// Red lands in bits 16 to 23, so a key stays below 2^24 and key + 1 fits easily in the 32-bit tag
// of the search cache.
uint32_t ColorKey(uint8_t red, uint8_t green, uint8_t blue) {
  return (uint32_t(red) << 16) | (uint32_t(green) << 8) | uint32_t(blue);
}

uint8_t ToByte(int32_t v) { return uint8_t(std::clamp(v, 0, 255)); }

}  // namespace

// ---------------------------------------------------------------------------
// Self-organising network (NeuQuant). Colours inside the network are scaled
// by 16; all arithmetic is integer, divisions truncate towards zero.

struct TImgQuantizer::TNetwork {
  static constexpr int kChannels = 4;  // blue, green, red, index before sorting

  int n = 0;
  int sampleFactor = 1;
  int width = 0;
  int height = 0;
  std::vector<std::array<int32_t, kChannels>> neurons;
  // For each green value, the position in the sorted neurons where Search begins; valid only after
  // BuildGreenIndex.
  std::array<int32_t, 256> greenIndex{};
  std::vector<int32_t> bias;
  std::vector<int32_t> freq;
  // Pull on a neighbour by its distance from the winner. It has n / 8 entries, which is also the
  // largest radius Learn uses, so MoveNeighbours stays inside it.
  std::vector<int32_t> radPower;

  TNetwork(int colours, int factor, int w, int h)
      : n(colours), sampleFactor(factor), width(w), height(h), neurons(size_t(colours)),
        bias(size_t(colours), 0), freq(size_t(colours), 0),
        radPower(size_t(std::max(colours / 8, 1)), 0) {
    for (int i = 0; i < n; ++i) {
      // The neurons start evenly spaced on the gray diagonal: with 256 of them, neuron i has the
      // value 16 * i in all three channels.
      const int32_t v = int32_t((int64_t(i) * 4096) / n);
      neurons[size_t(i)] = {v, v, v, 0};
      freq[size_t(i)] = 65536 / n;
    }
  }

  void ComputeRadPower(int alpha, int rad) {
    // The pull falls off with the square of the distance. For alpha 1024, rad 32 and k 16 the
    // entry is 1024 * 192 = 196608, three quarters of the 262144 that MoveNeighbours divides by.
    // With rad 0 the loop does not run, so r2 is never a divisor of zero.
    const int64_t r2 = int64_t(rad) * rad;
    for (int k = 0; k < rad; ++k)
      radPower[size_t(k)] = int32_t(alpha * (((r2 - int64_t(k) * k) * 256) / r2));
  }

  // Returns the winner (smallest biased distance) and updates the frequencies
  // and biases; the closest neuron (smallest plain distance) gets the boost.
  int Contest(int32_t b, int32_t g, int32_t r) {
    int32_t bestDist = INT32_MAX;
    int32_t bestBiasDist = INT32_MAX;
    int bestPos = -1;
    int bestBiasPos = -1;
    for (int i = 0; i < n; ++i) {
      const auto& nu = neurons[size_t(i)];
      const int32_t dist = std::abs(nu[0] - b) + std::abs(nu[1] - g) + std::abs(nu[2] - r);
      if (dist < bestDist) {
        bestDist = dist;
        bestPos = i;
      }
      // A larger bias makes a neuron seem closer, which lets seldom chosen neurons win and spreads
      // them over the colours of the image.
      const int32_t biasDist = dist - (bias[size_t(i)] >> 12);
      if (biasDist < bestBiasDist) {
        bestBiasDist = biasDist;
        bestBiasPos = i;
      }
      // A frequency of 1024 or more decays by about 1/1024 per sample, and the loss is added to
      // the bias 1024-fold; smaller frequencies stay as they are.
      const int32_t betaFreq = freq[size_t(i)] >> 10;
      freq[size_t(i)] -= betaFreq;
      bias[size_t(i)] += betaFreq << 10;
    }
    freq[size_t(bestPos)] += 64;
    // 65536 is 16 after the shift by 12, so the closest neuron looks one 8-bit level farther away
    // at the next sample.
    bias[size_t(bestPos)] -= 65536;
    return bestBiasPos;
  }

  // Moves a neuron towards the sample by the fraction factor / scale. At factor 1024 and scale
  // 1024, as for the first winner, it lands on the sample itself; as long as factor does not
  // exceed scale it cannot overshoot.
  static void Move(std::array<int32_t, kChannels>& nu, int64_t factor, int64_t scale, int32_t b,
                   int32_t g, int32_t r) {
    nu[0] -= int32_t(((nu[0] - b) * factor) / scale);
    nu[1] -= int32_t(((nu[1] - g) * factor) / scale);
    nu[2] -= int32_t(((nu[2] - r) * factor) / scale);
  }

  void MoveNeighbours(int rad, int winner, int32_t b, int32_t g, int32_t r) {
    // Both bounds are exclusive, so neighbours at distances 1 to rad - 1 move and the network's
    // ends are respected. m starts at 1 because the winner has been moved already, and it grows
    // once per pass so that both sides share one weight.
    const int hi = std::min(winner + rad, n);
    const int lo = std::max(winner - rad, -1);
    int up = winner + 1;
    int down = winner - 1;
    size_t m = 1;
    while (up < hi || down > lo) {
      const int64_t a = radPower[m++];
      if (up < hi) Move(neurons[size_t(up++)], a, 262144, b, g, r);
      if (down > lo) Move(neurons[size_t(down--)], a, 262144, b, g, r);
    }
  }

  void Learn(TImgBitmap& image) {
    const int64_t pixels = int64_t(width) * height;
    const int alphaDecrement = 30 + (sampleFactor - 1) / 3;
    const int64_t samples = (pixels * 3) / (3 * int64_t(sampleFactor));
    int64_t delta = samples / 100;
    // Fewer than 100 samples would give 0 here, and i % delta below would divide by zero.
    // Otherwise the rates are lowered about 100 times in a run.
    if (delta < 1) delta = 1;
    int alpha = 1024;
    int radius = (n / 8) * 64;
    // The radius is kept in 64ths so that it can shrink slowly: 256 neurons start at 2048, a
    // radius of 32. Anything under 2 counts as 0 and leaves the neighbours alone.
    int rad = radius > 127 ? radius >> 6 : 0;
    ComputeRadPower(alpha, rad);

    const int64_t length = pixels * 3;
    int64_t step = 503;
    // A prime that does not divide the length shares no factor with the pixel count, so the walk
    // visits every pixel before it repeats one. For 640 by 480 pixels the length 921600 is not a
    // multiple of 499, and the step is 499.
    if (length % 499 != 0)
      step = 499;
    else if (length % 491 != 0)
      step = 491;
    else if (length % 487 != 0)
      step = 487;

    int64_t position = 0;
    for (int64_t i = 0; i < samples;) {
      const uint8_t* row = image.GetScanline(int(position / width));
      const uint8_t* px = row + (position % width) * 3;
      const int32_t b = int32_t(px[0]) << 4;
      const int32_t g = int32_t(px[1]) << 4;
      const int32_t r = int32_t(px[2]) << 4;

      const int winner = Contest(b, g, r);
      Move(neurons[size_t(winner)], alpha, 1024, b, g, r);
      if (rad > 0) MoveNeighbours(rad, winner, b, g, r);

      // The prime step walks the whole image; an image smaller than the step
      // wraps by the remainder so the position never leaves it.
      position = (position + step) % pixels;

      ++i;
      if (i % delta == 0) {
        // Learning cools down so that late samples only refine the colours. With sample factor 1,
        // alpha goes from 1024 to 990 and a radius of 2048 to 1980, so rad drops from 32 to 30.
        // The power table depends on both and must be rebuilt afterwards.
        alpha -= alpha / alphaDecrement;
        radius -= radius / 30;
        rad = radius > 127 ? radius >> 6 : 0;
        ComputeRadPower(alpha, rad);
      }
    }
  }

  void Unbias() {
    for (int i = 0; i < n; ++i) {
      auto& nu = neurons[size_t(i)];
      nu[0] >>= 4;
      nu[1] >>= 4;
      nu[2] >>= 4;
      // Remembers the position in the published palette, because BuildGreenIndex is about to
      // reorder the neurons and Search has to return the original index.
      nu[3] = i;
    }
  }

  // Sorts the neurons by green with a selection sort and fills the start table in the same pass. A
  // green that occurs gets the middle of its run, a gap gets the position of the next higher
  // green. Sorted greens 10, 10, 20 put 1 at entry 10, 2 at entries 11 to 19, and 2 from 20
  // upwards.
  void BuildGreenIndex() {
    int previous = 0;
    int start = 0;
    for (int i = 0; i < n; ++i) {
      int smallPos = i;
      int32_t smallVal = neurons[size_t(i)][1];
      for (int j = i + 1; j < n; ++j) {
        if (neurons[size_t(j)][1] < smallVal) {
          smallPos = j;
          smallVal = neurons[size_t(j)][1];
        }
      }
      if (smallPos != i) std::swap(neurons[size_t(i)], neurons[size_t(smallPos)]);
      // Unbiased greens are 0..255; the clamp only guards the table.
      const int v = std::clamp(int(smallVal), 0, 255);
      if (v != previous) {
        greenIndex[size_t(previous)] = (start + i) >> 1;
        for (int j = previous + 1; j < v; ++j) greenIndex[size_t(j)] = i;
        previous = v;
        start = i;
      }
    }
    greenIndex[size_t(previous)] = (start + n - 1) >> 1;
    for (int j = previous + 1; j < 256; ++j) greenIndex[size_t(j)] = n - 1;
  }

  int Search(int32_t b, int32_t g, int32_t r) const {
    // Larger than the greatest possible distance of 3 * 255 = 765, so the first neuron looked at
    // is accepted and the result is a real index.
    int32_t best = 1000;
    int result = -1;
    int i = greenIndex[size_t(g)];
    int j = i - 1;
    // A neuron whose green alone is not yet beaten: add blue, then red,
    // stopping as soon as the sum is no better.
    auto consider = [&](const std::array<int32_t, kChannels>& nu, int32_t greenDistance) {
      int32_t d = std::abs(greenDistance) + std::abs(nu[0] - b);
      if (d >= best) return;
      d += std::abs(nu[2] - r);
      if (d >= best) return;
      best = d;
      result = nu[3];
    };
    // Outwards from the green index in both directions; a direction ends
    // once its green distance alone reaches the best sum.
    while (i < n || j >= 0) {
      if (i < n) {
        const auto& nu = neurons[size_t(i)];
        // The neurons are sorted by green, so all those beyond this one are at least as far away
        // and the upward search can stop.
        if (nu[1] - g >= best) {
          i = n;
        } else {
          ++i;
          consider(nu, nu[1] - g);
        }
      }
      if (j >= 0) {
        const auto& nu = neurons[size_t(j)];
        if (g - nu[1] >= best) {
          j = -1;
        } else {
          --j;
          consider(nu, g - nu[1]);
        }
      }
    }
    return result;
  }
};

// ---------------------------------------------------------------------------
// Variance-splitting box quantizer on 5-bit cells.

namespace {

constexpr int kLevels = 32;
constexpr int kCells = kLevels * kLevels * kLevels;
// TrySplit returns this when a channel cannot be cut, and Split accepts only scores below it.
constexpr double kFailedSplitScore = 17523.6;

// Puts five bits of each channel into one index, red highest; the largest is 31 * 1024 + 31 * 32 +
// 31 = 32767, the last cell.
int CellOf(int r5, int g5, int b5) { return r5 * 1024 + g5 * 32 + b5; }

// A block of colour cells with its pixel count and one histogram per channel. Arrays over channels
// run red, green, blue, the reverse of the pixel bytes. Bounds, count and marginals must describe
// the same cells, as ComputeStatistics relies on all three.
struct TBox {
  double error = 0.0;
  std::array<double, 3> mean{};  // red, green, blue in 5-bit units
  int64_t count = 0;
  std::array<std::array<int64_t, kLevels>, 3> marginal{};
  std::array<int, 3> lo{};  // inclusive
  std::array<int, 3> hi{};  // exclusive
};

}  // namespace

struct TImgQuantizer::TBoxQuantizer {
  std::vector<int64_t> histogram = std::vector<int64_t>(kCells, 0);
  std::vector<TBox> boxes;
  // Box index by cell. One byte is enough because boxes are used only for fewer than 128 colours.
  std::vector<uint8_t> inverse = std::vector<uint8_t>(kCells, 0);
  int64_t pixels = 0;
  int maxBoxes = 0;

  void BuildHistogram(TImgBitmap& image, int width, int height) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = image.GetScanline(y);
      for (int x = 0; x < width; ++x) {
        const uint8_t* px = row + size_t(x) * 3;
        ++histogram[size_t(CellOf(px[2] >> 3, px[1] >> 3, px[0] >> 3))];
      }
    }
    // Must be set before ComputeStatistics, which divides by it. The first box spans all cells and
    // therefore holds every pixel.
    pixels = int64_t(width) * height;
    TBox box;
    box.lo = {0, 0, 0};
    box.hi = {kLevels, kLevels, kLevels};
    box.count = pixels;
    RebuildMarginals(box);
    boxes.push_back(box);
    ComputeStatistics(boxes[0]);
  }

  void RebuildMarginals(TBox& box) const {
    for (auto& m : box.marginal) m.fill(0);
    for (int r = box.lo[0]; r < box.hi[0]; ++r)
      for (int g = box.lo[1]; g < box.hi[1]; ++g)
        for (int b = box.lo[2]; b < box.hi[2]; ++b) {
          const int64_t h = histogram[size_t(CellOf(r, g, b))];
          box.marginal[0][size_t(r)] += h;
          box.marginal[1][size_t(g)] += h;
          box.marginal[2][size_t(b)] += h;
        }
  }

  void ComputeStatistics(TBox& box) const {
    box.error = 0.0;
    box.mean = {0.0, 0.0, 0.0};
    // An empty box keeps zero error and mean, which avoids a division by zero.
    if (box.count == 0) return;
    double error = 0.0;
    for (int c = 0; c < 3; ++c) {
      double first = 0.0;
      double second = 0.0;
      for (int v = box.lo[c]; v < box.hi[c]; ++v) {
        const double h = double(box.marginal[size_t(c)][size_t(v)]);
        first += double(v) * h;
        second += double(v) * double(v) * h;
      }
      const double mean = first / double(box.count);
      box.mean[size_t(c)] = mean;
      // Sum of squared distances from the mean, without a second pass. Two pixels at level 10 and
      // two at 20 have mean 15 and give 1000 - 900 = 100.
      error += second - mean * mean * double(box.count);
    }
    // Divided by the pixels of the whole image and not of the box, so the errors of different
    // boxes can be compared and added, and a populous box weighs more.
    box.error = error / double(pixels);
  }

  // Drops levels without pixels from both ends. No pixel leaves the box, and cuts are tried only
  // over the range that is really occupied.
  static void ShrinkBounds(TBox& box) {
    for (int c = 0; c < 3; ++c) {
      const auto& m = box.marginal[size_t(c)];
      int lo = box.lo[c];
      int hi = box.hi[c];
      while (lo < hi && m[size_t(lo)] == 0) ++lo;
      while (hi > lo && m[size_t(hi - 1)] == 0) --hi;
      box.lo[c] = lo;
      box.hi[c] = hi;
    }
  }

  // Tries a cut in one channel; on success fills the two halves and returns
  // the sum of their errors, else the failure score.
  double TrySplit(const TBox& box, int c, TBox& first, TBox& second) const {
    const int lo = box.lo[c];
    const int hi = box.hi[c];
    if (hi - lo <= 1) return kFailedSplitScore;
    const auto& h = box.marginal[size_t(c)];
    const double m = box.mean[size_t(c)];
    const double nb = double(box.count);
    // Only levels between halfway from lo to the mean and halfway from the mean to hi are tried:
    // lo 0, hi 32 and mean 10 give cuts from 5 to 21.
    const int64_t start = RoundHalfToEven((lo + m) * 0.5);
    const int64_t end = RoundHalfToEven((m + hi) * 0.5);
    int64_t count = 0;
    for (int64_t v = lo; v < start && v < hi; ++v) count += h[size_t(v)];
    double total = 0.0;
    double bestScore = 0.0;
    int cut = -1;
    int64_t recorded = 0;
    for (int64_t e = std::max<int64_t>(start, lo); e <= end && e < hi; ++e) {
      count += h[size_t(e)];
      // Once the first part holds all pixels the second would be empty, and the score would divide
      // by zero.
      if (count >= box.count) break;
      total += double(h[size_t(e)]) * double(e) / nb;
      const double score = double(count) / double(box.count - count) * (m - total) * (m - total);
      if (score > bestScore) {
        bestScore = score;
        cut = int(e);
        recorded = count;
      }
    }
    if (cut < 0 || recorded == 0 || box.count - recorded == 0) return kFailedSplitScore;

    first = box;
    second = box;
    first.count = recorded;
    second.count = box.count - recorded;
    // The cut level belongs to the first half: hi is exclusive and lo inclusive, so the same
    // number serves both without gap or overlap.
    first.hi[c] = cut + 1;
    second.lo[c] = cut + 1;
    RebuildMarginals(first);
    // The halves add up to the parent, so the second set of marginals follows by subtraction and
    // its cells need not be walked.
    for (int k = 0; k < 3; ++k)
      for (int v = 0; v < kLevels; ++v)
        second.marginal[size_t(k)][size_t(v)] =
            box.marginal[size_t(k)][size_t(v)] - first.marginal[size_t(k)][size_t(v)];
    ShrinkBounds(first);
    ShrinkBounds(second);
    ComputeStatistics(first);
    ComputeStatistics(second);
    return first.error + second.error;
  }

  bool Split(size_t index) {
    std::array<TBox, 3> firsts;
    std::array<TBox, 3> seconds;
    std::array<double, 3> score{};
    // All three channels are tried in full and the lowest total error wins; on a tie red goes
    // before green and green before blue.
    for (int c = 0; c < 3; ++c)
      score[size_t(c)] = TrySplit(boxes[index], c, firsts[size_t(c)], seconds[size_t(c)]);
    int chosen = -1;
    if (score[0] < kFailedSplitScore && score[0] <= score[1] && score[0] <= score[2])
      chosen = 0;
    else if (score[1] < kFailedSplitScore && score[1] <= score[0] && score[1] <= score[2])
      chosen = 1;
    else if (score[2] < kFailedSplitScore)
      chosen = 2;
    if (chosen < 0) return false;
    // The first half takes the parent's place and the second goes to the end, so the other boxes
    // keep their indices.
    boxes[index] = firsts[size_t(chosen)];
    boxes.push_back(seconds[size_t(chosen)]);
    return true;
  }

  // Keeps splitting the box with the largest error. One that cannot be cut has its error set to 0
  // and is not picked again, so the loop ends even when the image yields fewer boxes than asked
  // for.
  void SplitBoxes() {
    while (int(boxes.size()) < maxBoxes) {
      size_t best = boxes.size();
      double bestError = 0.0;
      for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i].error > bestError) {
          bestError = boxes[i].error;
          best = i;
        }
      }
      if (best == boxes.size()) break;
      if (!Split(best)) boxes[best].error = 0.0;
    }
  }

  // Writes each box's index into its cells. Cells trimmed away by ShrinkBounds stay 0; they hold
  // no pixel of the image.
  void BuildInverse() {
    for (size_t i = 0; i < boxes.size(); ++i) {
      const TBox& box = boxes[i];
      for (int r = box.lo[0]; r < box.hi[0]; ++r)
        for (int g = box.lo[1]; g < box.hi[1]; ++g)
          for (int b = box.lo[2]; b < box.hi[2]; ++b) inverse[size_t(CellOf(r, g, b))] = uint8_t(i);
    }
  }

  TRGB ColourOf(const TBox& box) const {
    // Rounds the mean to a five-bit level and shifts it back to byte range, so a mean of 12.5
    // becomes 12 and then 96, and the brightest value is 248.
    auto level = [](double mean) { return uint8_t(std::clamp<int64_t>(RoundHalfToEven(mean), 0, 31) << 3); };
    TRGB c;
    c.r = level(box.mean[0]);
    c.g = level(box.mean[1]);
    c.b = level(box.mean[2]);
    return c;
  }
};

// ---------------------------------------------------------------------------

int TImgQuantizer::NetworkSampleFactor(int quality, int64_t pixels) {
  int64_t factor;
  // -1 derives the factor from the image size, so larger images are sampled more thinly: 150000
  // pixels give 13 + 2 = 15. An explicit quality of 100 gives 1, and 0 gives 30.
  if (quality == -1) {
    if (pixels < 2000)
      factor = 1;
    else
      factor = RoundHalfToEven(double(13 * (pixels - 2000)) / 148000.0 + 2.0);
  } else {
    factor = int64_t(double(100 - quality) / 100.0 * 29.0) + 1;
  }
  // Out-of-range qualities would give a factor of 0 (a division by zero) or
  // skip the whole image; keep the factor in the range the network expects.
  return int(std::clamp<int64_t>(factor, 1, 30));
}

TImgQuantizer::TImgQuantizer(TImgBitmap& image, TRGB* palette, int n, int quality)
    : n_(std::max(n, 0)), image_(&image) {
  palette_.assign(size_t(n_), TRGB{});
  format_ = image.GetPixelFormat();
  gray_ = IsGrayscale(image);
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  const bool hasPixels = !image.IsEmpty() && width > 0 && height > 0;

  if (n_ == 0) {
    // Nothing to build; every colour maps to 0.
  } else if (format_ == imgBGR24 && !gray_ && hasPixels) {
    // Tried first because it loses nothing; on success it has already filled palette_ and
    // exactColors_, and no other method is built.
    if (!CollectExactColors()) {
      if (n_ >= 128) {
        method_ = qmNetwork;
        sampleFactor_ = NetworkSampleFactor(quality, int64_t(width) * height);
        network_ = std::make_unique<TNetwork>(n_, sampleFactor_, width, height);
        network_->Learn(image);
        network_->Unbias();
        // The palette must be copied between Unbias, which brings the values back to byte range,
        // and BuildGreenIndex, which reorders the neurons.
        for (int i = 0; i < n_; ++i) {
          const auto& nu = network_->neurons[size_t(i)];
          palette_[size_t(i)] = TRGB{ToByte(nu[0]), ToByte(nu[1]), ToByte(nu[2])};
        }
        colorCount_ = n_;
        network_->BuildGreenIndex();
        searchCache_.assign(size_t(1) << 16, 0);
      } else {
        method_ = qmBoxes;
        boxes_ = std::make_unique<TBoxQuantizer>();
        boxes_->maxBoxes = n_;
        boxes_->BuildHistogram(image, width, height);
        boxes_->SplitBoxes();
        for (size_t i = 0; i < boxes_->boxes.size(); ++i)
          palette_[i] = boxes_->ColourOf(boxes_->boxes[i]);
        colorCount_ = int(boxes_->boxes.size());
        boxes_->BuildInverse();
      }
    }
  } else if (format_ == imgPal8 && !gray_ && image.Palette() != nullptr) {
    CopyImagePalette();
  } else {
    BuildGrayRamp();
  }
  PublishPalette(palette);
}

TImgQuantizer::~TImgQuantizer() = default;

// Gathers the distinct colours in order of first appearance and gives up at the first one past n_.
// The work is done in a local object, so a failed attempt leaves the palette untouched for the
// next method.
bool TImgQuantizer::CollectExactColors() {
  TExactColors exact;
  const int width = image_->GetWidth();
  const int height = image_->GetHeight();
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image_->GetScanline(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* px = row + size_t(x) * 3;
      const uint32_t key = ColorKey(px[2], px[1], px[0]);
      if (exact.index.find(key) != exact.index.end()) continue;
      if (int(exact.colours.size()) >= n_) return false;
      exact.index.emplace(key, int32_t(exact.colours.size()));
      exact.colours.push_back(TRGB{px[0], px[1], px[2]});
    }
  }
  std::copy(exact.colours.begin(), exact.colours.end(), palette_.begin());
  colorCount_ = int(exact.colours.size());
  exactColors_ = std::move(exact);
  return true;
}

void TImgQuantizer::BuildGrayRamp() {
  for (int i = 0; i < n_; ++i) {
    // Entries are spaced 256 / n apart and begin at black: 16 entries run 0, 16, 32 up to 240.
    const uint8_t v = uint8_t(int(256.0 / double(n_) * double(i)));
    palette_[size_t(i)] = TRGB{v, v, v};
  }
  colorCount_ = n_;
}

void TImgQuantizer::CopyImagePalette() {
  const int length = image_->GetPaletteLength();
  // The full palette is kept even if n_ is smaller. RGBToIndex may then find an index at or past
  // n_, which MapToIndex replaces with the nearest of the first n_ entries.
  imagePalette_.assign(image_->Palette(), image_->Palette() + length);
  const int count = std::min(n_, length);
  std::copy(imagePalette_.begin(), imagePalette_.begin() + count, palette_.begin());
  colorCount_ = count;
}

void TImgQuantizer::PublishPalette(TRGB* palette) const {
  // Copies all n_ entries, used or not, so the caller's array needs room for that many; null skips
  // the copy.
  if (palette != nullptr) std::copy(palette_.begin(), palette_.end(), palette);
}

int TImgQuantizer::RGBToIndex(uint8_t red, uint8_t green, uint8_t blue) const {
  if (exactColors_) {
    const auto it = exactColors_->index.find(ColorKey(red, green, blue));
    return it == exactColors_->index.end() ? -1 : it->second;
  }
  // Red stands for the gray level, as the channels are equal in a gray image. With 16 entries, red
  // 200 gives 12, whose ramp colour is 192.
  if (gray_) return int(double(red) * double(n_) / 256.0);
  if (method_ == qmNetwork) {
    const uint32_t key = ColorKey(red, green, blue);
    // The multiplication wraps in 32 bits and its top 16 bits choose one of the 65536 slots. A
    // colour that hits an occupied slot simply replaces it. This const method writes the cache, so
    // threads sharing one quantizer need a lock.
    uint64_t& slot = searchCache_[size_t((key * 2654435761u) >> 16)];
    // The upper half holds key + 1, so a slot that is still zero matches no colour, not even black
    // with key 0.
    if ((slot >> 32) == uint64_t(key) + 1) return int(int32_t(uint32_t(slot)));
    const int index = network_->Search(int32_t(blue), int32_t(green), int32_t(red));
    slot = ((uint64_t(key) + 1) << 32) | uint32_t(index);
    return index;
  }
  if (method_ == qmBoxes) return boxes_->inverse[size_t(CellOf(red >> 3, green >> 3, blue >> 3))];
  if (format_ == imgPal8 && !imagePalette_.empty()) {
    const TRGB colour{blue, green, red};
    for (size_t i = 0; i < imagePalette_.size(); ++i)
      if (imagePalette_[i] == colour) return int(i);
    return int(imagePalette_.size());
  }
  return 0;
}

int TImgQuantizer::MapToIndex(const TRGB& colour) const {
  if (n_ == 0) return 0;
  const int index = RGBToIndex(colour);
  // Filters out the -1 of an unknown exact colour and indices outside the palette, so the result
  // can be used directly as an index below n_.
  if (index >= 0 && index < n_) return index;
  return NearestPaletteIndex(palette_.data(), n_, colour);
}

}  // namespace img

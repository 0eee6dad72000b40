/*
 * Implements the memory streams and small containers, plus text encoders, Lab conversion,
 * bit-mask, byte-order and power routines. Both memory streams compute positions through
 * SeekTarget, which may lie past the end, so reading and writing have to cope with that. The
 * encoders work either on a block, appending to the caller's buffer, or from stream to stream in
 * small groups. Apart from the streams and containers, the routines keep no state between calls.
 */
#include "imaging/io/streams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace img {

// Measures by seeking to the end and then back, so the position is moved for a moment and restored
// before returning.
int64_t TStream::Size() {
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

// ---------------------------------------------------------------------------

namespace {

// Position a seek arrives at: never below 0, and an offset (often read from
// a file) that would overflow stops at the largest position instead.
int64_t SeekTarget(int64_t base, int64_t offset) {
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) return offset > 0 ? INT64_MAX : 0;
  return std::max<int64_t>(0, target);
}

}  // namespace

int64_t TImgMemoryStream::Read(void* buffer, int64_t count) {
  // Seek accepts positions past the end, where the difference is negative; the clamp turns that
  // into a read of 0 bytes.
  const int64_t available = std::max<int64_t>(0, int64_t(data_.size()) - position_);
  const int64_t n = std::clamp<int64_t>(count, 0, available);
  if (n > 0) std::memcpy(buffer, data_.data() + position_, size_t(n));
  position_ += n;
  return n;
}

// The limit test subtracts the position instead of adding the count, so a huge position cannot
// overflow it.
int64_t TImgMemoryStream::Write(const void* buffer, int64_t count) {
  // A write that cannot grow the block writes nothing, as a full disk would.
  if (count <= 0 || count > int64_t(data_.max_size()) - position_) return 0;
  // Writing past the end fills the gap with zeros: with 10 bytes stored and the position at 15,
  // writing 5 bytes gives 20, of which bytes 10 to 14 are zero.
  if (position_ + count > int64_t(data_.size())) {
    try {
      data_.resize(size_t(position_ + count));
    } catch (const std::bad_alloc&) {
      // A failed resize leaves the vector as it was, and the position has not moved yet, so the
      // stream is unchanged.
      return 0;
    }
  }
  std::memcpy(data_.data() + position_, buffer, size_t(count));
  position_ += count;
  return count;
}

int64_t TImgMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : int64_t(data_.size());
  position_ = SeekTarget(base, offset);
  return position_;
}

void TImgMemoryStream::SetSize(int64_t size) {
  data_.resize(size_t(std::max<int64_t>(0, size)));
  // Shrinking pulls the position back to the new end; growing does not advance it.
  position_ = std::min(position_, int64_t(data_.size()));
}

TImgMemStream::TImgMemStream(const void* block, int64_t size)
    : block_(static_cast<const uint8_t*>(block)), size_(block ? std::max<int64_t>(0, size) : 0) {}

// The block is not copied, so it must outlive the stream. A null block was given size 0 by the
// constructor, and reads from it return 0.
int64_t TImgMemStream::Read(void* buffer, int64_t count) {
  const int64_t n = std::clamp<int64_t>(count, 0, std::max<int64_t>(0, size_ - position_));
  if (n > 0) std::memcpy(buffer, block_ + position_, size_t(n));
  position_ += n;
  return n;
}

int64_t TImgMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? position_ : size_;
  position_ = SeekTarget(base, offset);
  return position_;
}

// ---------------------------------------------------------------------------

THash1::THash1(int bits)
    : bits_(std::clamp(bits, 0, 24)),
      mask_((uint32_t(1) << bits_) - 1),
      buckets_(size_t(1) << bits_) {}

// The low bits of the key choose the bucket. The first key sits in the bucket itself without an
// allocation, the second moves both into a chain, and later ones are appended at its tail. With 4
// bits, keys 3 and 19 share bucket 3.
bool THash1::Insert(uint32_t key) {
  Bucket& bucket = buckets_[Hash(key)];
  switch (bucket.state) {
    case 0:
      bucket.key = key;
      bucket.state = 1;
      break;
    case 1: {
      if (bucket.key == key) return false;
      auto second = std::make_unique<Item>(Item{key, nullptr});
      // The older key goes first in the chain; from state 2 on, bucket.key is no longer consulted.
      bucket.chain = std::make_unique<Item>(Item{bucket.key, std::move(second)});
      bucket.state = 2;
      break;
    }
    default: {
      Item* item = bucket.chain.get();
      while (true) {
        if (item->key == key) return false;
        // The key is compared before this test, so the last item has been checked too and is the
        // one the new key is linked to.
        if (!item->next) break;
        item = item->next.get();
      }
      item->next = std::make_unique<Item>(Item{key, nullptr});
      break;
    }
  }
  ++count_;
  return true;
}

// ---------------------------------------------------------------------------

void TImgByteArray::SetSize(int32_t size) {
  size = std::max(size, 0);
  const bool grow = size > capacity_;
  // The buffer is replaced when the size exceeds the capacity or falls more than one step below
  // it. Growing from 8192 to 9000 sets the capacity to 17192, which then serves sizes from 9000 to
  // 17192 without another allocation.
  const bool shrink = int64_t(size) < int64_t(capacity_) - step_;
  if (grow || shrink) {
    const int32_t capacity = int32_t(std::min<int64_t>(int64_t(size) + step_, INT32_MAX));
    auto data = std::make_unique<uint8_t[]>(size_t(capacity));
    // Copies what both sizes share, so size_ must still hold the old size here. Pointers taken
    // from Data() are invalid once the block is replaced.
    std::memcpy(data.get(), data_.get(), size_t(std::min(size, size_)));
    data_ = std::move(data);
    capacity_ = capacity;
  }
  size_ = size;
}

int32_t TImgByteArray::AppendFromStream(TStream& stream, int32_t n) {
  if (n <= 0 || int64_t(size_) + n > INT32_MAX - step_) return 0;
  const int32_t old = size_;
  SetSize(size_ + n);
  // The address is taken after SetSize, which may have moved the block. The second SetSize then
  // cuts off the part the stream did not deliver.
  const int64_t got = stream.Read(data_.get() + old, n);
  SetSize(old + int32_t(std::clamp<int64_t>(got, 0, n)));
  return int32_t(size_ - old);
}

// ---------------------------------------------------------------------------

void WriteOrAbort(TStream& stream, bool& aborted, const void* data, int64_t length) {
  if (stream.Write(data, length) < length) aborted = true;
}

// The smaller of the two ratios keeps the shape: 400 by 300 in a 100 by 100 box gives 100 by 75.
// Small images are enlarged, a side never drops below 1, and a zero width or height leaves the
// outputs unset.
void ScaleToFit(int width, int height, int boxWidth, int boxHeight, int& newWidth, int& newHeight) {
  if (width == 0 || height == 0) return;
  const double scale = std::min(double(boxHeight) / height, double(boxWidth) / width);
  newWidth = std::max(1, int(std::trunc(width * scale)));
  newHeight = std::max(1, int(std::trunc(height * scale)));
}

int64_t Ascii85Encode(const uint8_t* source, int64_t length, std::string& destination, int64_t& count) {
  const size_t start = destination.size();
  int line = 0;
  for (int64_t i = 0; i < length; i += 4) {
    const int n = int(std::min<int64_t>(4, length - i));
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) group = (group << 8) | (k < n ? source[i + k] : 0);
    // The short form is for full groups. A single zero byte at the end is written as "!!", so its
    // length can be recovered.
    if (n == 4 && group == 0) {
      destination += 'z';
      line += 1;
    } else {
      char digits[5];
      for (int k = 4; k >= 0; --k) {
        digits[k] = char(group % 85 + 33);
        group /= 85;
      }
      // A group of n bytes is padded with zeros and keeps its first n + 1 digits, which is enough
      // to restore those n bytes.
      destination.append(digits, size_t(n + 1));
      line += n + 1;
    }
    if (line > 74) {
      destination += "\r\n";
      line = 0;
    }
  }
  destination += "~>\r\n";
  const int64_t written = int64_t(destination.size() - start);
  count += written;
  return written;
}

// Runs of 2 to 128 equal bytes become 257 - run and the byte; other stretches become length - 1
// and the bytes. A A A B C gives 254 A, 1 B C, 128. Run codes span 129 to 255 and literal codes 0
// to 127, which leaves 128 free as the end mark.
int64_t EncodeRunLength(const uint8_t* source, int64_t length, std::vector<uint8_t>& destination) {
  const size_t start = destination.size();
  int64_t i = 0;
  while (i < length) {
    int64_t run = 1;
    while (i + run < length && run < 128 && source[i + run] == source[i]) ++run;
    if (run >= 2) {
      destination.push_back(uint8_t(257 - run));
      destination.push_back(source[i]);
      i += run;
      continue;
    }
    int64_t literal = 1;
    // The literal stops at a byte equal to the one before it, but has already taken the first of
    // that pair: A B B gives 1 A B, then 0 B.
    while (i + literal < length && literal < 128 && source[i + literal] != source[i + literal - 1])
      ++literal;
    destination.push_back(uint8_t(literal - 1));
    destination.insert(destination.end(), source + i, source + i + literal);
    i += literal;
  }
  destination.push_back(128);
  return int64_t(destination.size() - start);
}

void WriteTextLine(TStream& stream, const std::string& text) {
  const std::string line = text + "\r\n";
  stream.Write(line.data(), int64_t(line.size()));
}

// Needs at least one byte, as bytes[0] is read unconditionally. The byte 0x4D alone gives "TQ==".
void Base64Group(const uint8_t* bytes, char* destination, int count) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint32_t b0 = bytes[0];
  const uint32_t b1 = count > 1 ? bytes[1] : 0;
  const uint32_t b2 = count > 2 ? bytes[2] : 0;
  const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
  destination[0] = kAlphabet[(v >> 18) & 63];
  destination[1] = kAlphabet[(v >> 12) & 63];
  destination[2] = count < 2 ? '=' : kAlphabet[(v >> 6) & 63];
  destination[3] = count < 3 ? '=' : kAlphabet[v & 63];
}

void WriteBase64Lines(TStream& stream, TStream& text, int lineLength) {
  // Lines hold whole groups, so a length of 70 gives 17 groups, or 68 characters.
  const int groupsPerLine = std::max(1, lineLength / 4);
  std::string line;
  int groups = 0;
  uint8_t bytes[3];
  while (true) {
    const int64_t n = stream.Read(bytes, 3);
    if (n <= 0) break;
    char out[4];
    Base64Group(bytes, out, int(n));
    line.append(out, 4);
    if (++groups == groupsPerLine) {
      WriteTextLine(text, line);
      line.clear();
      groups = 0;
    }
    // Fewer than three bytes counts as the end of the stream, because padding may only appear in
    // the last group.
    if (n < 3) break;
  }
  if (!line.empty()) WriteTextLine(text, line);
}

// ---------------------------------------------------------------------------

void RGBToLab8(const TRGB& colour, uint8_t lab[3]) {
  // Undoes the sRGB gamma curve and scales the result to 0 to 100.
  auto linear = [](int c8) {
    const double c = c8 / 255.0;
    return (c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4)) * 100;
  };
  const double r = linear(colour.r), g = linear(colour.g), b = linear(colour.b);
  const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  // Y runs to 100, not 1, so white has f(y) of about 4.64 and a lightness of about 522; the
  // division by 550 brings that to 242 in the byte.
  const double l = std::clamp((116 * f(y) - 16) / 550 * 255, 0.0, 255.0);
  const double a = std::clamp(std::trunc((f(x) - f(y)) * 500 / 200 * 128), -128.0, 127.0);
  const double bb = std::clamp(std::trunc((f(y) - f(z)) * 200 / 500 * 128), -128.0, 127.0);
  lab[0] = uint8_t(std::trunc(l));
  // The value is already clamped to the signed byte range, so the casts just store its two's
  // complement: -1 becomes 255.
  lab[1] = uint8_t(int8_t(a));
  lab[2] = uint8_t(int8_t(bb));
}

TRGB LabToRGB8(const uint8_t lab[3]) {
  // 0x80 reads as 128 rather than -128, so channels run from -127 to 128, and adding 127 maps them
  // onto 0 to 255 and then -100 to 100.
  auto signedChannel = [](uint8_t v) { return v == 0x80 ? 128 : int(int8_t(v)); };
  const double l = lab[0] / 255.0 * 100;
  const double a = (signedChannel(lab[1]) + 127) / 255.0 * 200 - 100;
  const double b = (signedChannel(lab[2]) + 127) / 255.0 * 200 - 100;
  const double fy = (l + 16) / 116, fx = fy + a / 500, fz = fy - b / 200;
  double x, y, z;
  // The cubes hold above this lightness and the straight lines below it; near 8 both give a Y of
  // about 0.00886, so there is no visible jump.
  if (l >= 7.9996) {
    x = fx * fx * fx;
    y = fy * fy * fy;
    z = fz * fz * fz;
  } else {
    x = l / 903.3 + a / 3893.5;
    y = l / 903.3;
    z = l / 903.3 - b / 1557.4;
  }
  auto channel = [](double c) -> uint8_t {
    // Written as a negation so that a NaN also ends up as 0. Above that, the square root stands in
    // for the gamma curve: 0.25 gives 128.
    if (!(c > 0)) return 0;
    if (c >= 1) return 255;
    return uint8_t(std::trunc(std::sqrt(c) * 256));
  };
  const double r = 2.69 * x - 1.276 * y - 0.414 * z;
  const double g = -1.022 * x + 1.978 * y + 0.044 * z;
  const double bl = 0.061 * x - 0.224 * y + 1.163 * z;
  return TRGB{channel(bl), channel(g), channel(r)};
}

// ---------------------------------------------------------------------------

int MaskWidth(uint32_t mask) {
  // Without this return the loop below would shift a zero mask forever. For 0x7E0 the result is 6;
  // bits above the first gap are not counted.
  if (mask == 0) return 0;
  while (!(mask & 1)) mask >>= 1;
  int width = 0;
  while (mask & 1) {
    ++width;
    mask >>= 1;
  }
  return width;
}

// An empty mask gives -1, a single bit its own index, and several bits one past the highest: 0x20
// gives 5, 0x7E0 gives 11.
int MaskEnd(uint32_t mask) {
  int end = -1;
  bool first = true;
  for (int bit = 0; bit < 32; ++bit) {
    if (!(mask & (uint32_t(1) << bit))) continue;
    end = first ? bit : bit + 1;
    first = false;
  }
  return end;
}

namespace {
// Filled when the program is compiled: no start-up work, no written page.
struct ReverseTable {
  uint8_t table[256]{};
  constexpr ReverseTable() {
    for (int i = 0; i < 256; ++i) {
      int r = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 0x80 >> b;
      table[i] = uint8_t(r);
    }
  }
};
constexpr ReverseTable kReverse;
}  // namespace

void ReverseBits8(uint8_t& value) { value = kReverse.table[value]; }

void ReverseBits32(uint32_t& value) {
  uint32_t r = 0;
  // The lowest byte is taken first and ends up on top, which reverses the byte order while the
  // table reverses the bits: 1 becomes 0x80000000.
  for (int i = 0; i < 4; ++i) r = (r << 8) | kReverse.table[(value >> (8 * i)) & 0xFF];
  value = r;
}

// The upper half is kept as it is: 0xABCD1234 becomes 0xABCD3412.
uint32_t ByteSwap16(uint32_t value) {
  return (value & 0xFFFF0000u) | ((value & 0xFF) << 8) | ((value >> 8) & 0xFF);
}

uint32_t ByteSwap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

uint32_t ByteSwapIf16(uint32_t value, bool swap) { return swap ? ByteSwap16(value) : value; }
uint32_t ByteSwapIf32(uint32_t value, bool swap) { return swap ? ByteSwap32(value) : value; }

// Repeated squaring, one step per bit of the exponent: for 5, the base is multiplied by its fourth
// power. The exponent is widened first because the smallest int has no positive counterpart.
long double IntPower(int exponent, long double base) {
  long long n = exponent;
  const bool negative = n < 0;
  if (negative) n = -n;
  long double result = 1;
  long double square = base;
  while (n > 0) {
    if (n & 1) result *= square;
    square *= square;
    n >>= 1;
  }
  return negative ? 1 / result : result;
}

long double FloatPower(long double exponent, long double base) {
  if (exponent == 0) return 1;
  if (base == 0 && exponent > 0) return 0;
  // Whole exponents avoid the logarithm, so negative bases work with them; with a fractional
  // exponent a negative base gives NaN. The bound keeps the cast to int in range.
  if (std::trunc(exponent) == exponent && std::fabs(exponent) <= 2147483647.0L)
    return IntPower(int(exponent), base);
  return std::exp(exponent * std::log(base));
}

}  // namespace img

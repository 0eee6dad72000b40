#include "engine/services/compression.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <new>
#include <random>

#include "engine/services/engine_errors.h"
#include "platform/os/files.h"
#include "platform/os/system.h"

namespace ldb {
namespace {

constexpr std::size_t kFirstOutputChunk = 4096;
// zlib counts in unsigned int; feed it at most this much at once.
constexpr std::size_t kMaxZlibChunk = 1u << 30;

uInt ChunkOf(std::size_t n) { return static_cast<uInt>(std::min(n, kMaxZlibChunk)); }

// Makes room for more output: doubles the buffer, bounded by `limit`. False
// when the buffer already holds `limit` bytes.
bool GrowOutput(TByteBuffer& output, std::size_t limit) {
  if (output.size() >= limit) return false;
  const std::size_t grown = std::max(kFirstOutputChunk, output.size() * 2);
  output.resize(std::min(grown, limit));
  return true;
}

// A zlib stream for one direction, ended on every way out.
class TZlibStream {
 public:
  enum class TDirection { Deflate, Inflate };

  explicit TZlibStream(TDirection direction) : Direction(direction) {
    const int result = direction == TDirection::Deflate ? deflateInit(&Stream, Z_BEST_COMPRESSION)
                                                        : inflateInit(&Stream);
    if (result != Z_OK) RaiseEngineError(direction == TDirection::Deflate ? LDB_COMPRESS : LDB_UNCOMPRESS);
  }
  ~TZlibStream() {
    if (Direction == TDirection::Deflate) deflateEnd(&Stream);
    else inflateEnd(&Stream);
  }
  TZlibStream(const TZlibStream&) = delete;
  TZlibStream& operator=(const TZlibStream&) = delete;
  z_stream* operator->() { return &Stream; }
  z_stream* get() { return &Stream; }

  // Hands zlib the next piece of the input once it has used up the last.
  void FeedInput(std::span<const std::uint8_t> input, std::size_t& consumed) {
    if (Stream.avail_in != 0 || consumed >= input.size()) return;
    Stream.next_in = const_cast<Bytef*>(input.data() + consumed);
    Stream.avail_in = ChunkOf(input.size() - consumed);
    consumed += Stream.avail_in;
  }

  // One call of deflate or inflate writing into output from `produced` on;
  // produced grows by what it wrote.
  int Step(TByteBuffer& output, std::size_t& produced, int flush) {
    Stream.next_out = output.data() + produced;
    Stream.avail_out = ChunkOf(output.size() - produced);
    const uInt room = Stream.avail_out;
    const int result = Direction == TDirection::Deflate ? deflate(&Stream, flush) : inflate(&Stream, flush);
    produced += room - Stream.avail_out;
    return result;
  }

 private:
  TDirection Direction;
  z_stream Stream{};
};

TByteBuffer Deflate(std::span<const std::uint8_t> input) {
  TZlibStream stream(TZlibStream::TDirection::Deflate);
  TByteBuffer output;
  // Usually enough for the whole stream in one pass; grown otherwise.
  output.resize(std::max<std::size_t>(
      kFirstOutputChunk, deflateBound(stream.get(), static_cast<uLong>(ChunkOf(input.size())))));
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    stream.FeedInput(input, consumed);
    if (produced == output.size() && !GrowOutput(output, std::numeric_limits<std::size_t>::max()))
      RaiseEngineError(LDB_COMPRESS);
    const int flush = consumed == input.size() ? Z_FINISH : Z_NO_FLUSH;
    const int result = stream.Step(output, produced, flush);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) RaiseEngineError(LDB_COMPRESS);
  }
  output.resize(produced);
  output.shrink_to_fit();
  return output;
}

TByteBuffer Inflate(std::span<const std::uint8_t> input, std::size_t maxOutput) {
  TZlibStream stream(TZlibStream::TDirection::Inflate);
  TByteBuffer output;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  for (;;) {
    stream.FeedInput(input, consumed);
    if (produced == output.size() && !GrowOutput(output, maxOutput)) {
      // Full to the limit: only acceptable when the stream ends right here.
      std::uint8_t probe = 0;
      stream->next_out = &probe;
      stream->avail_out = 1;
      const int result = inflate(stream.get(), Z_NO_FLUSH);
      if (result == Z_STREAM_END && stream->avail_out == 1) break;
      RaiseEngineError(LDB_UNCOMPRESS);
    }
    const int result = stream.Step(output, produced, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    // No progress with all input given means a truncated stream.
    const bool stalled = result == Z_BUF_ERROR && stream->avail_in == 0 &&
                         consumed == input.size() && stream->avail_out > 0;
    if ((result != Z_OK && result != Z_BUF_ERROR) || stalled)
      RaiseEngineError(LDB_UNCOMPRESS);
  }
  output.resize(produced);
  output.shrink_to_fit();
  return output;
}

}  // namespace

TByteBuffer CompressBuffer(std::span<const std::uint8_t> input) {
  try {
    return Deflate(input);
  } catch (const std::bad_alloc&) {
    RaiseEngineError(LDB_COMPRESS);
  } catch (const std::length_error&) {
    RaiseEngineError(LDB_COMPRESS);
  }
}

TByteBuffer DecompressBuffer(std::span<const std::uint8_t> input, std::size_t maxOutput) {
  try {
    return Inflate(input, maxOutput);
  } catch (const std::bad_alloc&) {
    RaiseEngineError(LDB_UNCOMPRESS);
  } catch (const std::length_error&) {
    RaiseEngineError(LDB_UNCOMPRESS);
  }
}

void ScrambleBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint8_t lowSeed,
                    std::uint8_t highSeed) {
  // The stored format leaves blocks whose length is a multiple of 65,536
  // unscrambled; keep it so, or such files would not read back.
  if ((length & 0xFFFFu) == 0 || buffer == nullptr) return;
  std::uint8_t low = lowSeed;
  std::uint8_t high = highSeed;
  for (std::uint32_t i = 0; i < length; ++i) {
    buffer[i] = static_cast<std::uint8_t>(buffer[i] ^ low ^ high);
    ++low;   // both wrap at 256, independently
    --high;
  }
}

void UnscrambleBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint8_t lowSeed,
                      std::uint8_t highSeed) {
  ScrambleBuffer(buffer, length, lowSeed, highSeed);
}

namespace {

// SplitMix64: slots and draws need independence between processes, not a
// long period, and seeding a Mersenne twister through a seed sequence costs
// more than the rest of a small request's table open.
class TSplitMix64 {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }
  void seed(std::uint64_t value) { state_ = value; }
  result_type operator()() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

struct TEngineRandom {
  std::mutex lock;
  TSplitMix64 generator;
  std::uint32_t seededFor = 0;  // 0 until seeded
};

TEngineRandom& EngineRandom() {
  static TEngineRandom random;
  return random;
}

void SeedLocked(TEngineRandom& random) {
  const auto wall = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto mono = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint32_t pid = plat::ProcessId();
  // getrandom rather than std::random_device, whose set-up probes the
  // processor with CPUID: a trap into the hypervisor on every start in a guest.
  TSplitMix64 mix;
  mix.seed(wall ^ (mono << 1) ^ (std::uint64_t(pid) << 32) ^ plat::RandomBits());
  random.generator.seed(mix() ^ (std::uint64_t(plat::RandomBits()) << 32));
  random.seededFor = pid;
}

TSplitMix64& SeededGenerator(TEngineRandom& random) {
  // A forked child inherits the parent's state: give it its own sequence.
  if (random.seededFor != plat::ProcessId()) SeedLocked(random);
  return random.generator;
}

}  // namespace

void SeedEngineRandom() {
  TEngineRandom& random = EngineRandom();
  std::lock_guard<std::mutex> guard(random.lock);
  SeedLocked(random);
}

std::uint16_t DrawReadSlot() {
  TEngineRandom& random = EngineRandom();
  std::lock_guard<std::mutex> guard(random.lock);
  std::uniform_int_distribution<std::uint32_t> slot(1, 65535);
  return static_cast<std::uint16_t>(slot(SeededGenerator(random)));
}

std::uint32_t DrawRandomBelow(std::uint32_t bound) {
  if (bound == 0) return 0;
  TEngineRandom& random = EngineRandom();
  std::lock_guard<std::mutex> guard(random.lock);
  std::uniform_int_distribution<std::uint32_t> number(0, bound - 1);
  return number(SeededGenerator(random));
}

}  // namespace ldb

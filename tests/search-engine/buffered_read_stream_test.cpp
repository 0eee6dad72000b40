/*
 * Compares TImgBufferedReadStream with plain memory streams over the same bytes: positions,
 * delivered counts and contents must agree. Bytes supplies repeatable data, and CountingStream
 * measures what the buffer really takes from its source. Sources are declared before the buffered
 * streams that read from them, so they outlive them.
 */
#include "search-engine/buffered_read_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace {
namespace buffered_read_stream_test_local {  // apart from the names of the other sources of a unity batch

// A memory stream that counts the bytes its readers take from it.
class CountingStream : public img::TImgMemStream {
 public:
  using img::TImgMemStream::TImgMemStream;
  // Counts the bytes delivered, not those requested; a call that finds the end still counts as a
  // read.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = img::TImgMemStream::Read(buffer, count);
    bytesRead += n;
    ++reads;
    return n;
  }
  int64_t bytesRead = 0;
  int reads = 0;
};

std::vector<uint8_t> Bytes(std::size_t n) {
  std::vector<uint8_t> data(n);
  // i * 7 alone repeats every 256 bytes, so a block taken from the wrong place could look right.
  // The i / 251 term breaks that: data[0] is 0, but data[256] is 1.
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

TEST(BufferedReadStream, EdgeCases) {
  const std::vector<uint8_t> data = Bytes(100);
  img::TImgMemStream source(data.data(), int64_t(data.size()));
  search::TImgBufferedReadStream stream(source, 8192);
  uint8_t out[16] = {};
  EXPECT_EQ(stream.Seek(97, img::soBeginning), 97);
  // Three bytes are left after position 97, so a request for 10 is cut short.
  EXPECT_EQ(stream.Read(out, 10), 3);
  EXPECT_EQ(out[0], data[97]);
  EXPECT_EQ(out[2], data[99]);
  EXPECT_EQ(stream.Seek(0, img::soEnd), 100);
  EXPECT_EQ(stream.Read(out, 10), 0);
  // Offsets from the end count backwards: 100 - 10 = 90.
  EXPECT_EQ(stream.Seek(10, img::soEnd), 90);
  EXPECT_EQ(stream.Read(out, 1), 1);
  EXPECT_EQ(out[0], data[90]);
  // The position is 91 after the one-byte read; going back 500 stops at 0.
  EXPECT_EQ(stream.Seek(-500, img::soCurrent), 0);
  EXPECT_EQ(stream.Seek(5, static_cast<img::TSeekOrigin>(7)), 0);
  EXPECT_EQ(stream.Size(), 100);
  EXPECT_THROW(stream.Write(out, 1), std::runtime_error);
}

TEST(BufferedReadStream, StartsAtTheSourcePositionAndReadsInBlocks) {
  const std::vector<uint8_t> data = Bytes(100000);
  CountingStream source(data.data(), int64_t(data.size()));
  // Done before the buffered stream is built, since that is when it takes over the position.
  source.Seek(1000, img::soBeginning);
  search::TImgBufferedReadStream stream(source, 8192);
  EXPECT_EQ(stream.Position(), 1000);
  // Small reads across the whole file take it in 8 KB blocks.
  std::vector<uint8_t> all;
  uint8_t byte;
  while (stream.Read(&byte, 1) == 1) all.push_back(byte);
  EXPECT_EQ(all, std::vector<uint8_t>(data.begin() + 1000, data.end()));
  // The 99000 bytes from position 1000 need 13 blocks of 8192, and one more read may find the end.
  EXPECT_LE(source.reads, 14);
  EXPECT_LE(source.bytesRead, int64_t(data.size()) + 8192);
}

TEST(BufferedReadStream, MatchesTheSourceUnderRandomSeeksAndReads) {
  const std::vector<uint8_t> data = Bytes(50000);
  img::TImgMemStream source(data.data(), int64_t(data.size()));
  img::TImgMemStream reference(data.data(), int64_t(data.size()));
  // The buffer is much smaller than many of the reads below, so they have to cross or exceed it.
  search::TImgBufferedReadStream stream(source, 1000);
  // The fixed seed makes a failing step repeat on each run.
  std::mt19937 random(7);
  std::vector<uint8_t> got(20000), want(20000);
  for (int step = 0; step < 500; ++step) {
    // Reaches up to 51999, past the 50000 bytes of data, so seeks beyond the end are compared too.
    const int64_t to = random() % 52000;
    stream.Seek(to, img::soBeginning);
    reference.Seek(to, img::soBeginning);
    const int64_t count = (step % 10 == 0) ? random() % 20000 : random() % 1500;
    const int64_t a = stream.Read(got.data(), count);
    const int64_t b = reference.Read(want.data(), count);
    // Checked before the contents, because a is the length that the next comparison uses.
    ASSERT_EQ(a, b) << step;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + a, want.begin())) << step;
    ASSERT_EQ(stream.Position(), reference.Position()) << step;
  }
}

TEST(BufferedReadStream, HugeCountsCostNoMoreThanTheFile) {
  const std::vector<uint8_t> data = Bytes(3000);
  img::TImgMemStream source(data.data(), int64_t(data.size()));
  search::TImgBufferedReadStream stream(source, 8192);
  // Holds the file and no more, so delivering a byte beyond the 3000 would overrun it.
  std::vector<uint8_t> out(3000);
  // A count a damaged length field might give; only what the file holds is
  // delivered, and no buffer of that size is made.
  EXPECT_EQ(stream.Read(out.data(), int64_t(1) << 40), 3000);
}

TEST(BufferedReadStream, ASourceThatEndsEarlyEndsTheRead) {
  // The source claims 1000 bytes but delivers 600.
  class ShortSource : public img::TImgMemStream {
   public:
    using img::TImgMemStream::TImgMemStream;
    // Only the size is overstated; Read is inherited and still stops after 600 bytes.
    int64_t Size() override { return 1000; }
  };
  const std::vector<uint8_t> data = Bytes(600);
  ShortSource source(data.data(), 600);
  search::TImgBufferedReadStream stream(source, 256);
  // The filler shows whether the 400 promised but undelivered bytes were left alone: out[600] must
  // still be 0xEE.
  std::vector<uint8_t> out(1000, 0xEE);
  EXPECT_EQ(stream.Read(out.data(), 1000), 600);
  EXPECT_EQ(out[600], 0xEE);
}

}  // namespace buffered_read_stream_test_local
}  // namespace

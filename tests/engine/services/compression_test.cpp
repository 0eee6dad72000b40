/*
 * Tests the engine's zlib compression, its byte scrambler and its random draws. Python's zlib
 * reads the engine's streams and writes others for it, passing them through files in a temporary
 * directory, so an error shared by CompressBuffer and DecompressBuffer cannot hide itself. CodeOf
 * turns the exception of a damaged stream into an error code to compare. The scrambler tests
 * recompute the key bytes on their own, and the random tests call SeedEngineRandom before the
 * first draw.
 */
#include "engine/services/compression.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "engine/services/engine_exception.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/python_oracle.h"

namespace ldb {
namespace {

namespace fs = std::filesystem;

// Half text, half noise, long enough for the output buffer to grow.
TByteBuffer SampleBytes(std::size_t size) {
  TByteBuffer bytes(size);
  std::mt19937 noise(7);
  // The pattern repeats after 2048 bytes: indexes 0 to 1023 are text, 1024 to 2047 noise. The text
  // has 18 characters, so i % 18 stays inside it; a size of 1024 or less gives text without noise.
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = i % 2048 < 1024 ? static_cast<std::uint8_t>("catalogue keyword "[i % 18])
                               : static_cast<std::uint8_t>(noise());
  return bytes;
}

using lumora_test::ReadFileBytes;
using lumora_test::WriteFileBytes;

// The exit code of a Python program given two file names.
int RunPython(const std::string& script, const std::string& a, const std::string& b) {
  int status = -1;
  lumora_test::RunPython(script, {}, {a, b}, &status);
  return status;
}

// Gives LDB_NONE when the call returns normally. Exceptions of another type are not caught here
// and fail the test.
TErrorCode CodeOf(auto&& call) {
  try {
    call();
  } catch (const ELDBEngineError& error) {
    return error.ErrorCode;
  }
  return LDB_NONE;
}

TEST(Compression, PythonZlibReadsOurStreams) {
  lumora_test::TempDir dir{"lumora-zlib"};
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    const TByteBuffer input = SampleBytes(size);
    const TByteBuffer packed = CompressBuffer(input);
    // Even empty input must give a stream with its header, and the two reads below need those
    // bytes to exist, hence ASSERT.
    ASSERT_GE(packed.size(), 2u);
    EXPECT_EQ(packed[0], 0x78);
    EXPECT_EQ(packed[1], 0xDA);  // header of a level-9 stream
    WriteFileBytes(dir.File("packed"), packed);
    ASSERT_EQ(RunPython("import sys, zlib; "
                        "open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read()))",
                        dir.File("packed"), dir.File("plain")),
              0);
    EXPECT_EQ(ReadFileBytes(dir.File("plain")), input);
    EXPECT_EQ(DecompressBuffer(packed), input);
  }
}

TEST(Compression, WeReadPythonZlibStreams) {
  lumora_test::TempDir dir{"lumora-zlib"};
  const TByteBuffer input = SampleBytes(200000);
  WriteFileBytes(dir.File("plain"), input);
  for (int level : {0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(RunPython("import sys, zlib; open(sys.argv[2], 'wb').write(zlib.compress("
                        "open(sys.argv[1], 'rb').read(), " + std::to_string(level) + "))",
                        dir.File("plain"), dir.File("packed")),
              0);
    EXPECT_EQ(DecompressBuffer(ReadFileBytes(dir.File("packed"))), input);
  }
}

TEST(Compression, DamagedOrOversizedStreamsRaiseUncompress) {
  const TByteBuffer input = SampleBytes(50000);
  const TByteBuffer packed = CompressBuffer(input);

  const TByteBuffer truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  TByteBuffer badChecksumBytes = packed;
  // The last byte belongs to the Adler-32 checksum, so the data still inflates in full and just
  // the final comparison can tell.
  badChecksumBytes.back() ^= 0x01;
  const TByteBuffer& badChecksum = badChecksumBytes;
  const TByteBuffer noHeader(packed.begin() + 2, packed.end());
  // 'L' is 0x4C, whose low four bits are 12, while a zlib header needs 8 there.
  const TByteBuffer notZlib{'L', 'D', 'B', ' ', 'd', 'a', 't', 'a'};
  for (const TByteBuffer* damaged : {&truncated, &badChecksum, &noHeader, &notZlib}) {
    EXPECT_EQ(CodeOf([&] { DecompressBuffer(*damaged); }), LDB_UNCOMPRESS);
  }
  EXPECT_EQ(CodeOf([] { DecompressBuffer({}); }), LDB_UNCOMPRESS);

  // A stream that inflates past the caller's limit is refused; exactly at the
  // limit it is fine.
  const TByteBuffer zeros(1 << 20, 0);
  const TByteBuffer bomb = CompressBuffer(zeros);
  EXPECT_LT(bomb.size(), 2000u);
  EXPECT_EQ(CodeOf([&] { DecompressBuffer(bomb, zeros.size() - 1); }), LDB_UNCOMPRESS);
  EXPECT_EQ(DecompressBuffer(bomb, zeros.size()), zeros);

  try {
    DecompressBuffer(notZlib);
  } catch (const ELDBEngineError& error) {
    EXPECT_EQ(error.Message, "LDB Engine Error # 15002 Error uncompressing data");
    EXPECT_EQ(error.ErrorTable, "");
  }
}

TEST(Scrambler, KeystreamFollowsTheSeedsAndUndoesItself) {
  TByteBuffer plain = SampleBytes(1000);
  TByteBuffer bytes = plain;
  // With these seeds both halves wrap early: at i = 2, low is 0xFE + 2 = 0x00 and high is 0x01 - 2
  // = 0xFF, so the key byte is 0xFF.
  ScrambleBuffer(bytes.data(), 1000, 0xFE, 0x01);
  // Byte i is XORed with (low + i) and (high - i), each wrapping by itself.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{255},
                        std::size_t{999}}) {
    const auto low = static_cast<std::uint8_t>(0xFE + i);
    const auto high = static_cast<std::uint8_t>(0x01 - i);
    EXPECT_EQ(bytes[i], plain[i] ^ low ^ high) << i;
  }
  UnscrambleBuffer(bytes.data(), 1000, 0xFE, 0x01);
  EXPECT_EQ(bytes, plain);

  TByteBuffer shorter(plain.begin(), plain.begin() + 300);
  TByteBuffer longer = plain;
  ScrambleBuffer(shorter.data(), 300, kDataScrambleSeed);
  ScrambleBuffer(longer.data(), 1000, kDataScrambleSeed);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
  // Guards the prefix check above, which two untouched buffers would also pass.
  EXPECT_NE(shorter, TByteBuffer(plain.begin(), plain.begin() + 300));
}

TEST(Scrambler, LengthsOfWhole64KiBStayAsTheyAre) {
  // 768 bytes per field descriptor: 256 fields fill 196,608 bytes.
  for (std::uint32_t fields : {255u, 256u, 257u, 512u, 1024u}) {
    SCOPED_TRACE(fields);
    const std::uint32_t length = fields * 768;
    TByteBuffer block = SampleBytes(length);
    const TByteBuffer before = block;
    ScrambleBuffer(block.data(), length, kDataScrambleSeed);
    // 256 * 768 is 3 * 65536, so that block must come back unchanged, as must those for 512 and
    // 1024 fields; 255 and 257 leave remainders of 64768 and 768 and must change.
    EXPECT_EQ(block == before, length % 65536 == 0);
  }
  TByteBuffer one{0x41};
  ScrambleBuffer(one.data(), 0, kTextScrambleSeed);
  EXPECT_EQ(one[0], 0x41);
}

TEST(EngineRandom, ReadSlotsStayInRange) {
  SeedEngineRandom();
  std::array<int, 2> seen{};
  for (int i = 0; i < 20000; ++i) {
    const std::uint16_t slot = DrawReadSlot();
    ASSERT_GE(slot, 1);
    // Slots 1 to 32768 count in seen[0], higher ones in seen[1]; an even spread puts about 10000
    // in each.
    ++seen[slot > 32768 ? 1 : 0];
  }
  EXPECT_GT(seen[0], 9000);  // both halves of the range are drawn
  EXPECT_GT(seen[1], 9000);
  EXPECT_EQ(DrawRandomBelow(0), 0u);
  EXPECT_LT(DrawRandomBelow(3), 3u);
}

// A child forked after the parent seeded must not repeat the parent's slots.
TEST(EngineRandom, ForkedChildDrawsItsOwnSlots) {
  SeedEngineRandom();
  DrawReadSlot();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  constexpr int kDraws = 8;
  if (child == 0) {
    std::array<std::uint16_t, kDraws> slots;
    for (auto& slot : slots) slot = DrawReadSlot();
    const ssize_t written = write(fds[1], slots.data(), sizeof slots);
    // _exit ends the child without running the test framework's exit handlers or flushing stdio
    // buffers copied from the parent.
    _exit(written == static_cast<ssize_t>(sizeof slots) ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the child dies
  // before writing.
  close(fds[1]);
  std::array<std::uint16_t, kDraws> parentSlots;
  for (auto& slot : parentSlots) slot = DrawReadSlot();
  std::array<std::uint16_t, kDraws> childSlots{};
  ASSERT_EQ(read(fds[0], childSlots.data(), sizeof childSlots),
            static_cast<ssize_t>(sizeof childSlots));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parentSlots, childSlots);
}

}  // namespace
}  // namespace ldb

// Byte-level services of the storage layer: whole-buffer zlib compression,
// the table scrambler, and the process's pseudo-random numbers.
//
// Compression produces the complete zlib format (header, deflate data at
// level 9, Adler-32), with no length prefix of our own. Failures raise
// LDB_COMPRESS or LDB_UNCOMPRESS with every context text empty; nothing is
// returned then. Decompression stops with LDB_UNCOMPRESS when the output
// would pass its limit, so a hostile stream cannot exhaust memory.
//
// The scrambler only obfuscates the table files of encrypted tables against
// casual reading; it is not encryption. It XORs a keystream that depends only
// on the seed pair and the byte position, so one call both scrambles and
// unscrambles. The seed pairs are fixed: every file we write depends on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace ldb {

using TByteBuffer = std::vector<std::uint8_t>;

// Outputs are bounded by the 32-bit lengths the engine passes around.
inline constexpr std::size_t kMaxUncompressedSize =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

TByteBuffer CompressBuffer(std::span<const std::uint8_t> input);
TByteBuffer DecompressBuffer(std::span<const std::uint8_t> input,
                             std::size_t maxOutput = kMaxUncompressedSize);

struct TScrambleSeed {
  std::uint8_t Low;
  std::uint8_t High;
};

// Texts inside the data-file header (description, password), each by itself.
inline constexpr TScrambleSeed kTextScrambleSeed{0x6B, 0xD4};
// Records, field descriptors, index pages and header, BLOB blocks and header.
inline constexpr TScrambleSeed kDataScrambleSeed{0x35, 0xA9};

// XORs byte i with (low + i) mod 256 and (high - i) mod 256. A length whose low
// 16 bits are all zero (0, 65,536, ...) leaves the buffer as it is: the file
// format stores such blocks unscrambled.
void ScrambleBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint8_t lowSeed,
                    std::uint8_t highSeed);
void UnscrambleBuffer(std::uint8_t* buffer, std::uint32_t length, std::uint8_t lowSeed,
                      std::uint8_t highSeed);
inline void ScrambleBuffer(std::uint8_t* buffer, std::uint32_t length, TScrambleSeed seed) {
  ScrambleBuffer(buffer, length, seed.Low, seed.High);
}
inline void UnscrambleBuffer(std::uint8_t* buffer, std::uint32_t length, TScrambleSeed seed) {
  UnscrambleBuffer(buffer, length, seed.Low, seed.High);
}

// The process's pseudo-random generator. It is seeded from the clock and the
// process id, and seeded again in a child after fork, so that two processes
// started at the same moment (or a parent and its child) do not draw the same
// read-lock slots. Thread-safe.
void SeedEngineRandom();
// A read-lock slot: 1 to 65535.
std::uint16_t DrawReadSlot();
// A number from 0 to bound - 1 (0 when bound is 0).
std::uint32_t DrawRandomBelow(std::uint32_t bound);

}  // namespace ldb

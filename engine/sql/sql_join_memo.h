// The rows a join's key look-ups found, kept for the rest of the run by the
// key's bytes: small tables joined from a large one (cities, products, the
// links of a chain) are asked the same keys over and over, and a second ask
// then costs a hash look-up instead of a descent of the index and a record
// read. What is kept is only what the index and the records said while
// nothing could change them; the walk drops it when that may no longer hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/services/value_offsets.h"

namespace ldb {

// The rows of one key of an index that is not unique, met for a join's
// current outer row (TJoinWalk's key walk): the records of the key's
// entries in the index's order and the next to read. The inner table points
// to it while its rows come from such runs.
struct TKeyRun {
  std::vector<std::int32_t> Links;
  std::size_t Next = 0;
  // Where the key's column lies in a record (its presence byte included):
  // a record read must hold the probe image's bytes there.
  std::size_t KeyAt = 0;
  std::size_t KeySize = 0;
  const std::uint8_t* Image = nullptr;
  // The statement reads no field of the table but the key's: each entry's
  // row is the image, and no record is read.
  bool KeyOnly = false;
  // The table's change counts when the links were read: a record that no
  // longer fits its entry is another writer's change only when they moved.
  std::int32_t DataCount = 0;
  std::int32_t IndexCount = 0;
  // A run that asks for about as many keys as a thirty-second of the
  // table's records (an edge opened for many outer rows) reads the index's
  // entries once, as (key, record) in key order, and looks each key up in
  // them: kept while the table's change counts stay those they were read
  // under. Only for a first field of four-byte integers (Listable).
  bool Listable = false;
  bool Listed = false;
  std::uint64_t Asked = 0;
  std::int32_t ListDataCount = 0;
  std::int32_t ListIndexCount = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> Entries;
  // Keys close together: each key's run in Entries, found without a search.
  // Empty otherwise.
  TValueOffsets Offsets;
};

class TJoinMemo {
 public:
  // keyFrom/keySize: where in a probe image the key's bytes lie;
  // recordSize: the bytes of a row kept for a found key, and of the image.
  TJoinMemo(std::size_t keyFrom, std::size_t keySize, std::size_t recordSize)
      : keyFrom_(keyFrom),
        keySize_(keySize),
        keyBytes_(keySize <= 8 ? 8 : keySize),
        recordSize_(recordSize),
        entrySize_(keyBytes_ + 1 + recordSize) {}

  bool Matches(std::size_t keyFrom, std::size_t keySize, std::size_t recordSize) const {
    return keyFrom == keyFrom_ && keySize == keySize_ && recordSize == recordSize_;
  }

  // The entry kept for the key of `image`: nullptr when none is. A kept
  // entry says whether the key has a row (Found) and holds its bytes.
  const std::uint8_t* Find(const std::uint8_t* image) {
    ++asked_;
    if (buckets_.empty()) return nullptr;
    const std::uint8_t* key = image + keyFrom_;
    const std::uint64_t word = Word(key);
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t at = Hash(key, word) & mask;; at = (at + 1) & mask) {
      const std::uint32_t n = buckets_[at];
      if (n == 0) return nullptr;
      const std::uint8_t* entry = entries_.data() + std::size_t(n - 1) * entrySize_;
      if (Same(entry, key, word)) {
        ++hits_;
        return entry;
      }
    }
  }
  bool Found(const std::uint8_t* entry) const { return entry[keyBytes_] != 0; }
  const std::uint8_t* Row(const std::uint8_t* entry) const { return entry + keyBytes_ + 1; }

  // Keeps what a look-up of the key of `image` found (record: the row, when
  // found). Past the memory allowed, or where few keys come back, nothing
  // more is kept.
  void Remember(const std::uint8_t* image, bool found, const std::uint8_t* record) {
    if (!Worthwhile()) {
      if (count_ != 0) Clear();
      return;
    }
    if (count_ >= kMaxEntries || (count_ + 1) * entrySize_ > kMaxBytes) return;
    if (2 * (count_ + 1) > buckets_.size()) Grow();
    const std::uint8_t* key = image + keyFrom_;
    entries_.resize((count_ + 1) * entrySize_);
    std::uint8_t* entry = entries_.data() + count_ * entrySize_;
    if (keySize_ <= 8) {
      const std::uint64_t word = Word(key);
      std::memcpy(entry, &word, 8);
    } else {
      std::memcpy(entry, key, keySize_);
    }
    entry[keyBytes_] = found ? 1 : 0;
    if (found) std::memcpy(entry + keyBytes_ + 1, record, recordSize_);
    else std::memset(entry + keyBytes_ + 1, 0, recordSize_);
    ++count_;
    Place(entry, std::uint32_t(count_));
  }

  // Whether keys come back often enough to pay for keeping them: one in
  // sixty-four after a thousand asks (a large table asked at random gives
  // up early), one in four after a few thousand. Below that, the entries
  // kept for the few keys that come back cost more (fresh memory written
  // for every miss, a hash look-up that misses the processor's cache) than
  // the look-ups they save.
  bool Worthwhile() const {
    return asked_ < kFirstTrialAsks || (hits_ * 64 >= asked_ && (asked_ < kTrialAsks || hits_ * 4 >= asked_));
  }

  // The table's change counts the kept rows were read under: other counts
  // (another process wrote between two holds of the read lock) drop them.
  void CheckCounts(std::int32_t dataCount, std::int32_t indexCount) {
    if (dataCount == dataCount_ && indexCount == indexCount_) return;
    Clear();
    dataCount_ = dataCount;
    indexCount_ = indexCount;
  }

  void Clear() {
    buckets_.clear();
    entries_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::size_t kMaxEntries = std::size_t(1) << 20;
  static constexpr std::size_t kMaxBytes = std::size_t(16) << 20;
  static constexpr std::uint64_t kFirstTrialAsks = 1024;
  static constexpr std::uint64_t kTrialAsks = 4096;

  // A key of up to eight bytes as one number (its bytes past the key zero),
  // compared and hashed without a loop over the bytes.
  std::uint64_t Word(const std::uint8_t* key) const {
    std::uint64_t word = 0;
    if (keySize_ > 8) return word;
    // Eight bytes read at once where the image runs on that far.
    if (keyFrom_ + 8 <= recordSize_) {
      std::memcpy(&word, key, 8);
      return keySize_ == 8 ? word : word & ((std::uint64_t(1) << (8 * keySize_)) - 1);
    }
    for (std::size_t i = 0; i < keySize_; ++i) word |= std::uint64_t(key[i]) << (8 * i);
    return word;
  }
  bool Same(const std::uint8_t* entry, const std::uint8_t* key, std::uint64_t word) const {
    if (keySize_ > 8) return std::memcmp(entry, key, keySize_) == 0;
    std::uint64_t kept;
    std::memcpy(&kept, entry, 8);
    return kept == word;
  }
  std::size_t Hash(const std::uint8_t* key, std::uint64_t word) const {
    std::uint64_t h = (word ^ 0x9E3779B97F4A7C15ull) * 0xFF51AFD7ED558CCDull;
    for (std::size_t i = 0; keySize_ > 8 && i < keySize_; i += 8) {
      std::uint64_t part = 0;
      std::memcpy(&part, key + i, std::min<std::size_t>(8, keySize_ - i));
      h = (h ^ part) * 0xFF51AFD7ED558CCDull;
    }
    return std::size_t(h ^ (h >> 29));
  }
  void Place(const std::uint8_t* entry, std::uint32_t n) {
    const std::size_t mask = buckets_.size() - 1;
    std::uint64_t word = 0;
    if (keySize_ <= 8) std::memcpy(&word, entry, 8);
    std::size_t at = Hash(entry, word) & mask;
    while (buckets_[at] != 0) at = (at + 1) & mask;
    buckets_[at] = n;
  }
  void Grow() {
    buckets_.assign(buckets_.empty() ? 1024 : buckets_.size() * 2, 0);
    for (std::size_t i = 0; i < count_; ++i) Place(entries_.data() + i * entrySize_, std::uint32_t(i + 1));
  }

  std::size_t keyFrom_;
  std::size_t keySize_;
  std::size_t keyBytes_;  // a short key's place holds its number
  std::size_t recordSize_;
  std::size_t entrySize_;
  std::vector<std::uint32_t> buckets_;
  std::vector<std::uint8_t> entries_;
  std::size_t count_ = 0;
  std::uint64_t asked_ = 0;
  std::uint64_t hits_ = 0;
  std::int32_t dataCount_ = 0;
  std::int32_t indexCount_ = 0;
};

}  // namespace ldb

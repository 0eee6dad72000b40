// A set of 64-bit integers gathered once and then asked about many times,
// as x IN (SELECT ...) asks about every outer row: a bitmap over their range
// when they lie close together (keys, counts, dates), else an open hash
// table. Either answers with one or two memory reads, where a node-based
// set chases a pointer per look-up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace ldb {

class TIntegerSet {
 public:
  // Values are added first; Seal makes the set that Contains reads.
  void Add(std::int64_t value) { pending_.push_back(value); }
  void Seal() {
    bits_.clear();
    slots_.clear();
    span_ = 0;
    hasEmptyValue_ = false;
    if (pending_.empty()) return;
    const auto [low, high] = std::minmax_element(pending_.begin(), pending_.end());
    low_ = *low;
    const std::uint64_t span = std::uint64_t(*high) - std::uint64_t(*low) + 1;
    // A bitmap of up to 64 bits a value (and a few pages regardless) costs
    // no more memory than the hash table.
    constexpr std::uint64_t kMaxBitmapBits = std::uint64_t(1) << 31;
    if (span != 0 && span <= kMaxBitmapBits && span <= 64 * std::uint64_t(pending_.size()) + 32768) {
      span_ = span;
      bits_.assign(std::size_t((span + 63) / 64), 0);
      for (const std::int64_t v : pending_) {
        const std::uint64_t at = std::uint64_t(v) - std::uint64_t(low_);
        bits_[std::size_t(at / 64)] |= std::uint64_t(1) << (at % 64);
      }
    } else {
      std::size_t capacity = 16;
      while (capacity < 2 * pending_.size()) capacity *= 2;
      shift_ = 64;
      for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
      slots_.assign(capacity, kEmpty);
      for (const std::int64_t v : pending_) {
        if (v == kEmpty) {
          hasEmptyValue_ = true;
          continue;
        }
        for (std::size_t at = Slot(v);; at = (at + 1) & (capacity - 1)) {
          if (slots_[at] == v) break;
          if (slots_[at] == kEmpty) {
            slots_[at] = v;
            break;
          }
        }
      }
    }
    pending_.clear();
    pending_.shrink_to_fit();
  }
  bool Contains(std::int64_t value) const {
    if (span_ != 0) {
      const std::uint64_t at = std::uint64_t(value) - std::uint64_t(low_);
      return at < span_ && ((bits_[std::size_t(at / 64)] >> (at % 64)) & 1) != 0;
    }
    if (slots_.empty()) return false;
    if (value == kEmpty) return hasEmptyValue_;
    for (std::size_t at = Slot(value);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == value) return true;
      if (slots_[at] == kEmpty) return false;
    }
  }

 private:
  static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
  std::size_t Slot(std::int64_t value) const {
    return std::size_t((std::uint64_t(value) * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  std::vector<std::int64_t> pending_;
  // The bitmap (span_ > 0): bit i for the value low_ + i.
  std::int64_t low_ = 0;
  std::uint64_t span_ = 0;
  std::vector<std::uint64_t> bits_;
  // The hash table: kEmpty marks a free slot; that value itself is a flag.
  std::vector<std::int64_t> slots_;
  unsigned shift_ = 60;
  bool hasEmptyValue_ = false;
};

}  // namespace ldb

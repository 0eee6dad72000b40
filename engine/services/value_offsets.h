// Where each value's run starts in a list grouped by value, when the values
// lie close together: a value's run is then found with no search. Used by
// the lists a repeated filter keeps and by a join's key runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ldb {

struct TValueOffsets {
  std::int64_t Low = 0;
  // Value v's run is [First[v - Low], First[v - Low + 1]); empty when the
  // values lie too far apart for a table.
  std::vector<std::int32_t> First;

  // Whether n values from low to high are close enough: the table is at
  // most about twice as long as the list.
  static bool Close(std::int64_t low, std::int64_t high, std::size_t n) {
    return std::uint64_t(high) - std::uint64_t(low) <= 2 * std::uint64_t(n) + 1024;
  }
  // Start, Add each value once, then Finish: the runs in value order.
  void Start(std::int64_t low, std::int64_t high) {
    Low = low;
    First.assign(std::size_t(high - low) + 2, 0);
  }
  void Add(std::int64_t value) { ++First[std::size_t(value - Low) + 1]; }
  void Finish() {
    for (std::size_t v = 1; v < First.size(); ++v) First[v] += First[v - 1];
  }
  // The run of value (empty for one outside the table).
  std::pair<std::int32_t, std::int32_t> Run(std::int64_t value) const {
    if (value < Low || std::uint64_t(value) - std::uint64_t(Low) >= First.size() - 1) return {0, 0};
    const std::size_t v = std::size_t(value - Low);
    return {First[v], First[v + 1]};
  }
};

}  // namespace ldb

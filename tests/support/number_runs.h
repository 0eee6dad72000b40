// Record numbers laid out as the run tests need them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lumora_test {

// from, from ± 1, ..., to: rising or falling as the ends lie.
inline std::vector<std::int32_t> Numbers(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> numbers;
  for (std::int32_t n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1) numbers.push_back(n);
  return numbers;
}

// The parts one after another.
inline std::vector<std::int32_t> Joined(std::initializer_list<std::vector<std::int32_t>> parts) {
  std::vector<std::int32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace lumora_test

// The cached pages of one index slot, found by page number.
//
// An open-addressing table (linear probing, backward-shift deletion) from
// page number to page object. Page number 0 never names a cached page (a
// fetch of page 0 is refused before the cache is asked), so it marks a free
// cell. The table keeps at most half of its cells in use, so a probe ends
// quickly and a lookup costs about one cache line, however many pages the
// slot holds. It does not own the page objects; the index file does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ldb {

class TPage;

class TPageTable {
 public:
  struct TCell {
    std::uint32_t Number = 0;
    TPage* Page = nullptr;
  };

  TPage* Find(std::uint32_t n) const {
    if (Cells.empty()) return nullptr;
    for (std::size_t i = Home(n);; i = (i + 1) & Mask()) {
      const TCell& c = Cells[i];
      if (c.Number == n) return c.Page;
      if (c.Number == 0) return nullptr;
    }
  }

  // n must not be in the table yet.
  void Insert(std::uint32_t n, TPage* page) {
    if ((Used + 1) * 2 > Cells.size()) Grow();
    std::size_t i = Home(n);
    while (Cells[i].Number != 0) i = (i + 1) & Mask();
    Cells[i] = {n, page};
    ++Used;
  }

  // False when n is not in the table.
  bool Erase(std::uint32_t n) {
    if (Cells.empty()) return false;
    std::size_t i = Home(n);
    while (Cells[i].Number != n) {
      if (Cells[i].Number == 0) return false;
      i = (i + 1) & Mask();
    }
    // Pull later members of the probe run back so no lookup stops early.
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & Mask(); Cells[j].Number != 0; j = (j + 1) & Mask()) {
      const std::size_t home = Home(Cells[j].Number);
      // j may move to the hole when its home does not lie in (hole, j].
      const bool homeInRange = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!homeInRange) {
        Cells[hole] = Cells[j];
        hole = j;
      }
    }
    Cells[hole] = {};
    --Used;
    return true;
  }

  void Clear() {
    for (TCell& c : Cells) c = {};
    Used = 0;
  }

  std::size_t Size() const { return Used; }

  // Calls fn(page) for every cached page, in no particular order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const TCell& c : Cells)
      if (c.Number != 0) fn(c.Page);
  }

 private:
  std::size_t Mask() const { return Cells.size() - 1; }
  std::size_t Home(std::uint32_t n) const {
    // Fibonacci hashing spreads runs of consecutive page numbers.
    return std::size_t((std::uint64_t(n) * 0x9E3779B97F4A7C15ull) >> 32) & Mask();
  }
  void Grow() {
    std::vector<TCell> old;
    old.swap(Cells);
    Cells.assign(old.empty() ? 16 : old.size() * 2, TCell{});
    Used = 0;
    for (const TCell& c : old)
      if (c.Number != 0) Insert(c.Number, c.Page);
  }

  std::vector<TCell> Cells;  // size is 0 or a power of two
  std::size_t Used = 0;
};

}  // namespace ldb

/*
 * Stores index keys as a shared word part plus a small entry, and rebuilds whole keys on demand.
 * Add splits a key: WordOf finds or appends its word part through a hash table, and the last four
 * bytes go into the entry as a number. Sort runs the costly word comparison on distinct words
 * only, then orders the entries by the resulting ranks and by tail. Word numbers index words_ and
 * wordHashes_ alike and stay valid through Truncate, Clear and Sort, so spellings kept in forms_
 * can go on using them.
 */
#include "engine/files/text_key_run.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/byte_order.h"

namespace ldb {

namespace {

std::uint64_t HashBytes(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  for (; n > 0; ++p, --n) h = (h ^ *p) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

}  // namespace

TTextKeyRun::TTextKeyRun(std::size_t keySize)
    : keySize_(keySize), wordSize_(keySize > kTailSize ? keySize - kTailSize : 0), made_(2 * keySize) {
  // The size must stay a power of two, because probes wrap with size - 1 as a mask.
  table_.assign(1024, 0);
}

void TTextKeyRun::Reserve(std::size_t keys) { entries_.reserve(keys); }

void TTextKeyRun::GrowTable() {
  std::vector<std::uint32_t> table(table_.size() * 2, 0);
  const std::size_t mask = table.size() - 1;
  // The words are known to be distinct, so the kept hashes are enough to place them and no word
  // bytes are compared.
  for (std::uint32_t w = 0; w < wordHashes_.size(); ++w) {
    std::size_t at = std::size_t(wordHashes_[w]) & mask;
    while (table[at] != 0) at = (at + 1) & mask;
    table[at] = w + 1;
  }
  table_.swap(table);
}

std::uint32_t TTextKeyRun::WordOf(const std::uint8_t* key) {
  const std::uint64_t hash = HashBytes(key, wordSize_);
  const std::size_t mask = table_.size() - 1;
  std::size_t at = std::size_t(hash) & mask;
  for (; table_[at] != 0; at = (at + 1) & mask) {
    const std::uint32_t w = table_[at] - 1;
    // The hash rules out most mismatches cheaply; the byte comparison keeps two words with equal
    // hashes apart.
    if (wordHashes_[w] == hash && std::memcmp(WordAt(w), key, wordSize_) == 0) return w;
  }
  const auto word = std::uint32_t(wordHashes_.size());
  // This may move words_, so a pointer from WordAt does not outlast it, and key must not point
  // into words_.
  words_.insert(words_.end(), key, key + wordSize_);
  wordHashes_.push_back(hash);
  table_[at] = word + 1;
  // At most half full, so that probes stay short.
  if (wordHashes_.size() * 2 > table_.size()) GrowTable();
  return word;
}

void TTextKeyRun::Add(const std::uint8_t* key, std::int32_t link) {
  // Read big-endian, tails compare as numbers just as their bytes would: 00 00 01 02 becomes 258,
  // above 00 00 00 FF as 255.
  entries_.push_back({WordOf(key), base::LoadBE32(key + wordSize_), link});
}

const TTextKeyRun::TWordForm* TTextKeyRun::FindForm(std::string_view form) const {
  const auto found = forms_.find(form);
  return found != forms_.end() ? &found->second : nullptr;
}

const TTextKeyRun::TWordForm& TTextKeyRun::KeepForm(std::string_view form, const std::uint8_t* key, bool stop) {
  // Names in the thousands of thousands each spelled once would only fill
  // memory: the spellings are forgotten now and then, never the words.
  constexpr std::size_t kMostForms = std::size_t(1) << 20;
  // Clearing also ends every pointer or reference that FindForm and KeepForm gave out earlier.
  if (forms_.size() >= kMostForms) forms_.clear();
  return forms_.emplace(std::string(form), TWordForm{WordOf(key), stop}).first->second;
}

void TTextKeyRun::Truncate(std::size_t count) {
  // Entries are cut from the end, so these are the latest additions only while Sort has not
  // reordered them.
  if (count < entries_.size()) entries_.resize(count);
}

void TTextKeyRun::Clear() { entries_.clear(); }

std::int64_t TTextKeyRun::MemoryBytes() const {
  // A kept spelling: its text, its node and its bucket.
  constexpr std::int64_t kFormBytes = 64;
  return std::int64_t(entries_.size()) * kBytesPerKey + std::int64_t(words_.size()) +
         std::int64_t(wordHashes_.size() * sizeof(std::uint64_t) + table_.size() * sizeof(std::uint32_t)) +
         std::int64_t(forms_.size()) * kFormBytes;
}

void TTextKeyRun::Sort(const std::function<int(const std::uint8_t*, const std::uint8_t*)>& compareWords) {
  const std::size_t wordCount = wordHashes_.size();
  std::vector<std::uint32_t> order(wordCount);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return compareWords(WordAt(a), WordAt(b)) < 0; });
  // Words the order holds equal share a rank.
  std::vector<std::uint32_t> rank(wordCount);
  std::uint32_t r = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k > 0 && compareWords(WordAt(order[k - 1]), WordAt(order[k])) != 0) ++r;
    rank[order[k]] = r;
  }
  // One counting pass puts the keys in rank order, keeping their order
  // within a rank: appends come in rising record IDs, so a rank's keys are
  // mostly in order already.
  std::vector<std::size_t> end(std::size_t(r) + 2, 0);
  for (const TEntry& e : entries_) ++end[std::size_t(rank[e.Word]) + 1];
  for (std::size_t k = 1; k < end.size(); ++k) end[k] += end[k - 1];
  std::vector<TEntry> sorted(entries_.size());
  for (const TEntry& e : entries_) sorted[end[rank[e.Word]]++] = e;
  // Assigning a new vector releases the old storage before the tail sorts, which clear() would not
  // do.
  entries_ = std::vector<TEntry>();
  std::size_t begin = 0;
  for (std::size_t k = 0; k + 1 < end.size(); begin = end[k], ++k) {
    const auto first = sorted.begin() + std::ptrdiff_t(begin), last = sorted.begin() + std::ptrdiff_t(end[k]);
    const bool rising =
        std::is_sorted(first, last, [](const TEntry& a, const TEntry& b) { return a.Tail < b.Tail; });
    if (!rising)
      std::stable_sort(first, last, [](const TEntry& a, const TEntry& b) { return a.Tail < b.Tail; });
  }
  entries_.swap(sorted);
}

const std::uint8_t* TTextKeyRun::Key(std::size_t i) {
  madeTurn_ ^= 1;
  std::uint8_t* key = made_.data() + madeTurn_ * keySize_;
  const TEntry& e = entries_[i];
  // Words that share a rank still keep their own bytes, so the key comes back exactly as added.
  std::memcpy(key, WordAt(e.Word), wordSize_);
  base::StoreBE32(key + wordSize_, e.Tail);
  return key;
}

}  // namespace ldb

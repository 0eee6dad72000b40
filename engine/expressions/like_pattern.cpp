/*
 * Matches values against LIKE patterns, where % stands for any stretch of characters and _ for
 * exactly one. The constructor cuts the pattern at each % into runs; Matches pins the first and
 * last run to the ends of the value and looks for the others in between, left to right. Locale
 * comparisons and prepared patterns are cached per thread without locks. A pattern with a locale
 * points into its thread's cache, so it must stay on that thread.
 */
#include "engine/expressions/like_pattern.h"

#include <array>
#include <bitset>
#include <cstring>
#include <map>
#include <memory>

#include "engine/services/locales.h"

namespace ldb {

// Which value bytes each pattern byte equals in one locale; a row is asked
// of the locale the first time a pattern holds its byte.
struct TLocaleCharEquality {
  std::uint16_t languageId = 0;
  std::uint16_t sortId = 0;
  std::array<std::bitset<256>, 256> equal;
  std::bitset<256> known;

  const std::bitset<256>& Row(unsigned char c) {
    // Filling a row costs 256 locale comparisons, so it is done once per pattern byte, locale and
    // thread.
    if (!known.test(c)) {
      for (int v = 0; v < 256; ++v)
        equal[c].set(v, CompareLocaleChars(languageId, sortId, static_cast<char>(c), static_cast<char>(v)) == 0);
      known.set(c);
    }
    return equal[c];
  }
};

namespace {

TLocaleCharEquality& LocaleCharEquality(std::uint16_t languageId, std::uint16_t sortId) {
  thread_local std::map<std::uint32_t, std::unique_ptr<TLocaleCharEquality>> locales;
  // Both IDs fit side by side in the key: language 2 and sort 3 give 2 * 65536 + 3 = 131075, so no
  // two pairs collide.
  std::unique_ptr<TLocaleCharEquality>& entry = locales[std::uint32_t(languageId) << 16 | sortId];
  if (!entry) {
    entry = std::make_unique<TLocaleCharEquality>();
    entry->languageId = languageId;
    entry->sortId = sortId;
  }
  return *entry;
}

}  // namespace

TLikePattern::TLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern)
    : languageId_(languageId), sortId_(sortId), pattern_(pattern) {
  TLocaleCharEquality* equality =
      languageId == kAnsiStandardLanguage ? nullptr : &LocaleCharEquality(languageId, sortId);
  equality_ = equality;
  TRun run;
  // Runs one step past the end so that the last run is closed like the others. 'ab%c' gives 'ab'
  // and 'c', 'ab%' gives 'ab' and an empty run, and an empty pattern gives one empty run.
  for (std::size_t i = 0; i <= pattern_.size(); ++i) {
    if (i == pattern_.size() || pattern_[i] == '%') {
      run.length = i - run.from;
      runs_.push_back(run);
      run = TRun{i + 1, 0, true};
      continue;
    }
    const auto c = static_cast<unsigned char>(pattern_[i]);
    if (c == '_') {
      run.plain = false;
    } else if (equality != nullptr) {
      // This call also fills the row that RunMatchesAt later reads directly from the table without
      // asking for it.
      const std::bitset<256>& row = equality->Row(c);
      // Raw byte comparison is allowed only if the byte equals itself and nothing else in this
      // locale; where 'a' equals 'A', the row has two bits and the run is not plain.
      if (row.count() != 1 || !row.test(c)) run.plain = false;
    }
  }
  contains_ = runs_.size() == 3 && runs_.front().length == 0 && runs_.back().length == 0;
}

// The caller must make sure that run.length bytes can be read at the given place; no length is
// checked here.
bool TLikePattern::RunMatchesAt(const TRun& run, const char* at) const {
  if (run.length == 0) return true;
  const char* p = pattern_.data() + run.from;
  if (run.plain) return std::memcmp(p, at, run.length) == 0;
  for (std::size_t i = 0; i < run.length; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const auto v = static_cast<unsigned char>(at[i]);
    if (c == '_') continue;
    if (equality_ == nullptr ? c != v : !equality_->equal[c].test(v)) return false;
  }
  return true;
}

std::size_t TLikePattern::FindRun(const TRun& run, std::string_view value, std::size_t from, std::size_t end) const {
  // The first test keeps the unsigned subtraction in the second from wrapping around.
  if (end < from || end - from < run.length) return std::string_view::npos;
  if (run.length == 0) return from;
  if (run.plain) {
    // The values are mostly short: the run's first byte found by memchr and
    // the rest compared in place beat a general substring search.
    const char* p = pattern_.data() + run.from;
    // The last place the run can start: with end 10 and a run of 3 that is 7, which also keeps
    // at[i] inside the range.
    const char* const last = value.data() + (end - run.length);
    for (const char* at = value.data() + from; at <= last; ++at) {
      at = static_cast<const char*>(std::memchr(at, p[0], std::size_t(last - at) + 1));
      if (at == nullptr) break;
      std::size_t i = 1;
      while (i < run.length && at[i] == p[i]) ++i;
      if (i == run.length) return static_cast<std::size_t>(at - value.data());
    }
    return std::string_view::npos;
  }
  for (std::size_t at = from; at + run.length <= end; ++at)
    if (RunMatchesAt(run, value.data() + at)) return at;
  return std::string_view::npos;
}

bool TLikePattern::Matches(std::string_view value) const {
  const std::size_t n = value.size();
  // '%run%': the run anywhere in the value.
  if (contains_) return FindRun(runs_[1], value, 0, n) != std::string_view::npos;
  const TRun& first = runs_.front();
  if (runs_.size() == 1) return n == first.length && RunMatchesAt(first, value.data());
  const TRun& last = runs_.back();
  // The two ends may not share characters: 'ab%ba' does not match 'aba', since 2 + 2 > 3.
  if (first.length + last.length > n) return false;
  if (!RunMatchesAt(first, value.data()) || !RunMatchesAt(last, value.data() + n - last.length)) return false;
  std::size_t at = first.length;
  const std::size_t end = n - last.length;
  for (std::size_t i = 1; i + 1 < runs_.size(); ++i) {
    // The earliest place is always good enough, as it leaves the most room for the runs after it;
    // no backtracking is needed.
    const std::size_t found = FindRun(runs_[i], value, at, end);
    if (found == std::string_view::npos) return false;
    at = found + runs_[i].length;
  }
  return true;
}

// The reference must not be kept across later calls on the same thread, because a new pattern may
// take over its slot and destroy it.
const TLikePattern& PreparedLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern) {
  // A condition rarely holds more patterns than this; they are replaced in turn.
  constexpr std::size_t kSlots = 8;
  thread_local std::array<std::unique_ptr<TLikePattern>, kSlots> slots;
  thread_local std::size_t next = 0;
  for (const auto& slot : slots)
    if (slot && slot->IsFor(languageId, sortId, pattern)) return *slot;
  std::unique_ptr<TLikePattern>& slot = slots[next];
  next = (next + 1) % kSlots;
  slot = std::make_unique<TLikePattern>(languageId, sortId, pattern);
  return *slot;
}

}  // namespace ldb

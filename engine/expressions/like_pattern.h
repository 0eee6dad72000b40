// LIKE with its pattern prepared once instead of walked for every value.
//
// The pattern is split at its '%' characters into runs. Without a '%' the
// one run must cover the whole value; otherwise the first run is tied to the
// start of the value, the last to its end, and the runs between are found in
// order, each at its leftmost place (a later place never leaves more room for
// the rest). The answers are exactly MatchLikePattern's (text_routines.h):
// '%' any run, '_' one character, any other character equal by the locale's
// character compare, no escape character.
//
// Character equality of a locale is taken from CompareLocaleChars once per
// pattern character and thread; a run whose characters each equal only
// themselves is searched as plain bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ldb {

struct TLocaleCharEquality;

class TLikePattern {
 public:
  TLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern);

  bool Matches(std::string_view value) const;
  bool IsFor(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern) const {
    return languageId == languageId_ && sortId == sortId_ && pattern == pattern_;
  }

 private:
  // A stretch of the pattern between two '%' (or an end).
  struct TRun {
    std::size_t from = 0;
    std::size_t length = 0;
    bool plain = true;  // no '_', every character equals only itself
  };

  bool RunMatchesAt(const TRun& run, const char* at) const;
  // The leftmost place in [from, end) where the run matches; npos if none.
  std::size_t FindRun(const TRun& run, std::string_view value, std::size_t from, std::size_t end) const;

  std::uint16_t languageId_;
  std::uint16_t sortId_;
  std::string pattern_;
  std::vector<TRun> runs_;
  const TLocaleCharEquality* equality_ = nullptr;  // null: plain bytes
  bool contains_ = false;                          // '%run%'
};

// The prepared form of a pattern, from a small cache of the calling thread;
// valid until the thread prepares another pattern.
const TLikePattern& PreparedLikePattern(std::uint16_t languageId, std::uint16_t sortId, std::string_view pattern);

}  // namespace ldb

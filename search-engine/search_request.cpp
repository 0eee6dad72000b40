/*
 * Turns the string variables of one request into a TSearchRequest whose numbers, column and
 * keyword IDs have been parsed and range-checked. ReadSearchRequest first settles between a search
 * page and a search, then reads the values both share, and only for a search goes on to kind, page
 * size and position. The parsers report bad input as nullopt, and the reader answers that with a
 * default or a refusal flag, so a malformed variable does not stop the request. A warning turns a
 * search back into a page and returns early, leaving the later fields at their defaults.
 */
#include "search-engine/search_request.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "catalogue/routines.h"

namespace search {
namespace {

// The chosen names of a multiple-choice list: one per line, empty lines
// dropped.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      // A CR LF pair ends the line at the CR; the LF then meets an empty line and adds nothing.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // The last name may come without a line end.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<std::int64_t> ParseBoundedInteger(std::string_view text, std::int64_t low, std::int64_t high) {
  text = base::TrimBlanks(text);
  // from_chars accepts a minus but not a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Overflow sets ec, while trailing characters as in "12x" leave ptr short of the end; both count
  // as no number.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<std::vector<std::int32_t>> ParseKeywordList(std::string_view text) {
  std::vector<std::int32_t> ids;
  // A blank text is a valid empty list, unlike an empty item between commas, which refuses the
  // list.
  if (base::TrimBlanks(text).empty()) return ids;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing comma is noticed: for "4," start becomes 2,
  // the size, and the empty item found there refuses the list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = base::TrimBlanks(text.substr(start, comma - start));
    // Signs are refused here because ParseBoundedInteger would let "+4" and "-0" through.
    if (item.empty() || item.front() == '-' || item.front() == '+') return std::nullopt;
    const auto value = ParseBoundedInteger(item, 0, INT32_MAX);
    if (!value) return std::nullopt;
    ids.push_back(static_cast<std::int32_t>(*value));
    start = comma + 1;
    if (comma == text.size()) break;
  }
  return ids;
}

std::string KeywordListText(const std::vector<std::int32_t>& ids) {
  std::string text;
  for (std::int32_t id : ids) {
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

// The result is one of two literals, not the caller's spelling, so "filename" comes back as
// "FileName" and request text never becomes a column name.
std::optional<std::string> SearchFieldColumn(std::string_view requested) {
  requested = base::TrimBlanks(requested);
  if (requested.empty() || base::SameTextIgnoringCase(requested, "Description")) return std::string("Description");
  if (base::SameTextIgnoringCase(requested, "FileName")) return std::string("FileName");
  return std::nullopt;
}

TSearchRequest ReadSearchRequest(const TVariableLookup& variable, const TRequestSettings& settings) {
  TSearchRequest r;
  std::string pa = variable("postaction", "");
  bool pageOnly = false;
  bool textPage = false;
  if (pa.empty()) {
    const std::string mode = base::AsciiUpperCase(variable("mode", ""));
    if (mode == "DESCRIPTION") {
      textPage = true;
      pageOnly = true;
      r.ModeNumber = 1;
    } else if (mode == "ALL") {
      // Gives mode ALL the path of a posted search; FromModeAll later exempts it from the missing
      // keywords check.
      pa = "search";
      r.FromModeAll = true;
      r.ModeNumber = -1;
    } else {
      pageOnly = true;
      r.ModeNumber = 0;
    }
  } else {
    r.ModeNumber = 9;
  }
  if (pageOnly) {
    const bool silent = settings.DebugMode > 0;
    r.PostAction = silent ? "XYZ" : "";
    r.Action = textPage ? (silent ? TRequestAction::kTextPageSilent : TRequestAction::kTextPage)
                        : (silent ? TRequestAction::kKeywordPageSilent : TRequestAction::kKeywordPage);
  } else {
    r.Action = TRequestAction::kSearch;
    r.PostAction = pa;
  }

  r.ThumbStyle = static_cast<int>(ParseBoundedInteger(variable("thumbstyle", "1"), 0, 2).value_or(1));
  // A type no file has, however large, keeps no file;
  // 0 or less keeps all.
  const std::int64_t fileTypes =
      ParseBoundedInteger(variable("filetypes", "0"), INT64_MIN / 4, INT64_MAX / 4).value_or(0);
  // Capped before the cast, so 5000000000 becomes 2147483647 instead of wrapping to another type.
  r.FileTypes = fileTypes <= 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(fileTypes, INT32_MAX));
  r.SearchText = variable("searchtext", "");
  r.SearchField = variable("searchfield", "");
  if (auto column = SearchFieldColumn(r.SearchField)) {
    r.SearchColumn = *column;
  } else {
    r.SearchFieldRefused = true;
  }
  r.MatchCase = catalogue::TextToBool(variable("matchcase", "False"), false);
  r.SearchOrder = variable("searchorder", "alphabetical");
  r.MaxHits = variable("maxhits", "50");
  // Pages stop here and keep the struct's defaults for Kind, PageSize and CurrentPos.
  if (r.Action != TRequestAction::kSearch) return r;

  bool emptySelection = false;
  const bool textKind = pa == "searchdescription" || pa == "searchdescagain";
  if (textKind && r.SearchText.size() > kMaxSearchTextLength) {
    // The engine takes a text parameter up to this length; a longer text
    // gets the text page again with the reason.
    r.Warning = std::string(kLongTextWarning);
    r.Action = TRequestAction::kTextPage;
    return r;
  }
  if (pa == "searchdescription" && r.SearchText.empty()) {
    if (settings.RedisplaySearchIfNoSelection) {
      r.Warning = std::string(kNoTextWarning);
      r.Action = TRequestAction::kTextPage;
      return r;
    }
    emptySelection = true;
  }
  r.SearchType = variable("searchtype", "");
  // This paging action carries IDs in keywordlist, read further down, so missing names are no
  // empty selection.
  if (pa != "searchagain") {
    r.KeywordNames = SplitLines(variable("Keywords", ""));
    if (r.KeywordNames.empty() && !r.FromModeAll) {
      const std::string type = variable("searchtype", "allfiles");
      if (type != "allfiles") {
        if (settings.RedisplaySearchIfNoSelection) {
          r.Warning = std::string(kNoKeywordsWarning);
          r.Action = TRequestAction::kKeywordPage;
          return r;
        }
        emptySelection = true;
      }
    }
  }

  // Tested first, because searchtype may still ask for a keyword search that has no keywords.
  if (emptySelection) {
    r.Kind = skAllFiles;
  } else if (pa == "searchdescription" || pa == "searchdescagain") {
    r.Kind = skText;
  } else if (r.SearchType == "anyselect") {
    r.Kind = skAnyKeyword;
  } else if (r.SearchType == "allselect") {
    r.Kind = skAllKeywords;
  } else {
    r.Kind = skAllFiles;
  }

  // std::clamp needs its low bound not above the high one, so a MaxSelection of 0 or less counts
  // as 1.
  const std::int64_t maxSelection = std::max<std::int64_t>(1, settings.MaxSelection);
  r.PageSize = ParseBoundedInteger(r.MaxHits, INT64_MIN / 4, INT64_MAX / 4).value_or(100);
  // With MaxSelection 999, "5000" gives 999 and "0" gives 1. The position step below relies on
  // this final size.
  r.PageSize = std::clamp<std::int64_t>(r.PageSize, 1, maxSelection);

  if (pa == "searchagain" || pa == "searchdescagain") {
    r.Again = true;
    if (pa == "searchagain" && (r.Kind == skAnyKeyword || r.Kind == skAllKeywords)) {
      if (auto ids = ParseKeywordList(variable("keywordlist", ""))) {
        r.KeywordIDs = *ids;
      } else {
        r.KeywordListRefused = true;
      }
    }
    std::int64_t pos = ParseBoundedInteger(variable("currentpos", "0"), 0, kMaxPosition).value_or(0);
    if (variable("direction", "next") == "next") {
      pos += r.PageSize;
    } else {
      pos -= r.PageSize;
    }
    // Stepping back from 20 by 50 gives -30, which becomes 0, the first page.
    r.CurrentPos = std::clamp<std::int64_t>(pos, 0, kMaxPosition);
  }
  return r;
}

}  // namespace search

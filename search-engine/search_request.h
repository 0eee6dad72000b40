// One search request read from its variables: what to answer (a search page
// or a search), and every value a search uses, already checked.
//
// Contract (nothing from the request reaches SQL or a page unchecked):
// - Numbers are parsed as bounded integers: `thumbstyle` 0..2 (else 1),
//   `filetypes` 0 or less (or not a number) = all types, a larger number
//   kept as given (one no file has keeps no file), `maxhits` clamped to
//   1..MaxSelection (a non-number gives 100 before the clamp), `currentpos`
//   0..kMaxPosition as a 64-bit value (a non-number gives 0).
// - `searchfield` is one of the files table's text columns the text page
//   offers ("Description", "FileName"); anything else is refused and the
//   search runs on Description.
// - `keywordlist` is a comma-separated list of decimal IDs; a list with any
//   other item is refused whole (the search then finds nothing).
// - The search text stays text: it goes to the statement as a parameter; a
//   text longer than kMaxSearchTextLength bytes gets the text page with
//   kLongTextWarning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace search {

inline constexpr std::int64_t kMaxPosition = std::int64_t{1} << 40;

// Search kinds.
enum TSearchKind : int { skText = -1, skAnyKeyword = 1, skAllKeywords = 2, skAllFiles = 3 };

// What the request handler does.
enum class TRequestAction {
  kKeywordPage,       // the keyword search page, nothing else
  kTextPage,          // the text search page, nothing else
  kKeywordPageSilent, // the keyword page, then the silent query (DebugMode > 0)
  kTextPageSilent,    // the text page, then the silent query
  kSearch,            // a search and the hits page
};

// Optional integer of decimal text (blanks around, optional sign); nothing
// when it is not one or lies outside [low, high].
std::optional<std::int64_t> ParseBoundedInteger(std::string_view text, std::int64_t low, std::int64_t high);

// The keyword ID list "4,9" as numbers; nothing when an item is not a
// non-negative 32-bit decimal integer. An empty text is an empty list.
std::optional<std::vector<std::int32_t>> ParseKeywordList(std::string_view text);
// The IDs as "4,9".
std::string KeywordListText(const std::vector<std::int32_t>& ids);

// The column a text search may look in, or nothing for a refused name.
std::optional<std::string> SearchFieldColumn(std::string_view requested);

struct TSearchRequest {
  TRequestAction Action = TRequestAction::kKeywordPage;
  // The log's mode number: 9 with a postaction, 1 text page, 0 keyword page,
  // -1 "ALL".
  int ModeNumber = 0;
  std::string PostAction;  // "XYZ" for the silent query
  int Kind = skAllFiles;
  bool FromModeAll = false;

  int ThumbStyle = 1;
  std::int32_t FileTypes = 0;
  std::string SearchText;
  std::string SearchField;       // as received (carried by the paging links)
  std::string SearchColumn = "Description";  // the checked column
  bool SearchFieldRefused = false;
  bool MatchCase = false;
  std::vector<std::string> KeywordNames;
  std::string SearchType;   // as received
  std::string SearchOrder;  // as received, "alphabetical" when missing
  std::string MaxHits;      // as received
  std::int64_t PageSize = 50;
  std::int64_t CurrentPos = 0;
  bool Again = false;  // a paging link: position from the link, IDs from keywordlist
  bool KeywordListRefused = false;
  std::vector<std::int32_t> KeywordIDs;  // from keywordlist (paging) only
  // A warning that replaces the search (empty selection or empty text).
  std::string Warning;

  // Display flags.
  bool ThumbCells() const { return ThumbStyle < 2; }
  bool DescriptionCells() const { return ThumbStyle > 0; }
};

struct TRequestSettings {
  std::int32_t DebugMode = 1;
  std::int32_t MaxSelection = 999;
  bool RedisplaySearchIfNoSelection = true;
};

using TVariableLookup = std::function<std::string(std::string_view name, std::string_view defaultValue)>;

// Reads the request (steps of the request handler up to the statement).
TSearchRequest ReadSearchRequest(const TVariableLookup& variable, const TRequestSettings& settings);

// The longest search text a text search takes (the text field's maxlength).
inline constexpr std::size_t kMaxSearchTextLength = 250;
inline constexpr std::string_view kLongTextWarning =
    "Your search text is too long: please enter at most 250 characters!";
inline constexpr std::string_view kNoTextWarning = "You have not entered any text to search on!";
inline constexpr std::string_view kNoKeywordsWarning = "You have not selected any keywords to search for!";

}  // namespace search

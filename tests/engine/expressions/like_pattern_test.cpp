// LIKE through a prepared pattern: a table of known answers that the
// character-by-character matcher must give as well, random patterns against
// that matcher in plain bytes and in a language compare, and conditions
// evaluated row after row through reused value tokens against fresh
// evaluations of the same rows and against their whole value tokens.
#include "tests/engine/expressions/expression_fixture.h"

#include <random>
#include <thread>

#include "engine/expressions/like_pattern.h"

namespace lumora_test {
namespace {

constexpr std::uint16_t kFrench = 1036;

struct LikeCase {
  std::uint16_t language;
  std::string value;
  std::string pattern;
  bool match;
};

TEST(LikePattern, KnownAnswersOfBothMatchers) {
  const std::vector<LikeCase> cases = {
      // Plain bytes: '%' any run, '_' one byte, case counts.
      {0, "anna_17", "%an%", true},     {0, "hans", "%an%", true},       {0, "HANS", "%an%", false},
      {0, "an", "%an%", true},          {0, "a", "%an%", false},         {0, "abc", "abc", true},
      {0, "abc", "ab", false},          {0, "ab", "abc", false},         {0, "abc", "a_c", true},
      {0, "ac", "a_c", false},          {0, "abc", "_%_", true},         {0, "a", "_%_", false},
      {0, "abcabc", "%bc", true},       {0, "abcab", "%bc", false},      {0, "abab", "ab%ab", true},
      {0, "aba", "ab%ab", false},       {0, "xaybz", "%a%b%", true},     {0, "xbyaz", "%a%b%", false},
      {0, "aXbXc", "a%X%c", true},      {0, "aaab", "%a_b", true},       {0, "aab", "%a_b", true},
      {0, "ab", "%a_b", false},
      // Only wildcards, the empty pattern and the empty value.
      {0, "", "", true},                {0, "a", "", false},             {0, "", "%", true},
      {0, "", "%%", true},              {0, "abc", "%%%", true},         {0, "", "_", false},
      {0, "abc", "___", true},          {0, "abcd", "___", false},       {0, "abc", "%_%", true},
      {0, "", "%_%", false},            {0, "abc", "abc%%", true},       {0, "abc", "abc%%d", false},
      // No escape character: a backslash is an ordinary character and
      // '%' or '_' in the value match only as wildcards.
      {0, "a%b", "a\\%b", false},       {0, "a\\xb", "a\\%b", true},     {0, "50%", "50%", true},
      {0, "_x", "\\_x", false},         {0, "\\_x", "\\_x", true},
      // Windows-1252 letters are single bytes; in language 0 they are plain.
      {0, "caf\xE9", "caf_", true},     {0, "caf\xE9", "%\xE9", true},   {0, "caf\xE9", "%e", false},
      {0, "\xC9t\xE9", "\xC9%", true},  {0, "\xC9t\xE9", "\xE9%", false},
      {0, "stra\xDF" "e", "%\xDF%", true},
      // UTF-8 letters are two bytes: '_' takes one of them.
      {0, "caf\xC3\xA9", "caf_", false}, {0, "caf\xC3\xA9", "caf__", true},
      {0, "\xC3\xBC" "ber", "%\xC3\xBC%", true},
      // A language compare: accents do not count, case does.
      {kFrench, "\xC9t\xE9", "Ete", true},   {kFrench, "\xC9t\xE9", "E%", true},
      {kFrench, "\xC9t\xE9", "e%", false},   {kFrench, "caf\xE9", "%fe", true},
      {kFrench, "caf\xE9", "%FE", false},    {kFrench, "r\xE9sum\xE9", "%esu%", true},
      {kFrench, "r\xE9sum\xE9", "r_sum_", true},
  };
  for (const LikeCase& c : cases) {
    const std::string label = "'" + c.value + "' LIKE '" + c.pattern + "' in language " + std::to_string(c.language);
    EXPECT_EQ(TLikePattern(c.language, 0, c.pattern).Matches(c.value), c.match) << label;
    EXPECT_EQ(MatchLikePattern(c.language, 0, c.value, c.pattern), c.match) << label;
  }
}

// Short texts over a few characters, wildcards and accented letters find
// the corners (overlapping runs, runs at both ends, '_' beside '%').
TEST(LikePattern, RandomPatternsAgreeWithTheCharacterMatcher) {
  const std::string valueChars = "aAbe\xE9\xC9%_";
  const std::string patternChars = "aAbe\xE9\xC9%%__";
  std::mt19937 random(7);
  auto text = [&](const std::string& chars, std::size_t maxLength) {
    std::string t(random() % (maxLength + 1), ' ');
    for (char& c : t) c = chars[random() % chars.size()];
    return t;
  };
  for (const std::uint16_t language : {std::uint16_t{0}, kFrench}) {
    for (int i = 0; i < 20000; ++i) {
      const std::string value = text(valueChars, 8);
      const std::string pattern = text(patternChars, 6);
      ASSERT_EQ(PreparedLikePattern(language, 0, pattern).Matches(value),
                MatchLikePattern(language, 0, value, pattern))
          << "'" << value << "' LIKE '" << pattern << "' in language " << language;
    }
  }
}

TEST(LikePattern, PreparedPatternsKeepTheirLocaleApart) {
  // The same text prepared for two languages gives each its own answer,
  // however the calls alternate.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(PreparedLikePattern(kFrench, 0, "%e").Matches("caf\xE9"));
    EXPECT_FALSE(PreparedLikePattern(0, 0, "%e").Matches("caf\xE9"));
  }
}

// A source that, as the cursor does, writes only the value it fetches and
// leaves the token's bytes alone for a NULL.
class CursorLikeTable : public FakeTable {
 public:
  using FakeTable::FakeTable;
  void FetchColumnValue(const std::uint8_t* record, TExpToken& token) override {
    TExpToken value;
    value.Clear();
    value.FieldNumber = token.FieldNumber;
    FakeTable::FetchColumnValue(record, value);
    token.IsNull = value.IsNull;
    if (value.IsNull) return;
    token.SetValueBuffer(value.Size);
    std::memcpy(token.Value(), value.Value(), static_cast<std::size_t>(value.Size));
    token.Size = value.Size;
  }
};

// What a condition gives on a thread of its own, whose value tokens are all
// new: the answer without any earlier row's leftovers.
std::pair<bool, bool> AnswersOnAFreshThread(const TExpToken& tree, FakeTable& table) {
  std::pair<bool, bool> answers;
  std::thread([&] {
    answers = {EvaluateCondition(tree, nullptr, &table, 0, 0), EvaluateFilterCondition(tree, nullptr, &table, 0, 0)};
  }).join();
  return answers;
}

// A condition tested row after row reuses its value tokens; a NULL or
// shorter row after a longer one must not see the earlier row's bytes.
TEST(LikePattern, ConditionsRowAfterRowAnswerAsFreshEvaluations) {
  CursorLikeTable table({{"Name", kFieldString, 21}, {"Other", kFieldString, 21}, {"Qty", kFieldInteger, 4}});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"anna_17", "x"}, {"", "hans"}, {"stefan", ""}, {"an", "an"}, {"", ""}, {"caf\xE9", "CAF\xC9"}, {"a", "banana"},
  };
  for (const auto& [name, other] : rows) {
    const std::size_t row = table.AddRow();
    table.SetText(row, "Name", name);
    table.SetText(row, "Other", other);
    if (name.size() % 2 == 0) table.Set<std::int32_t>(row, "Qty", static_cast<std::int32_t>(name.size()));
  }
  // Answers per row where they are plain to see; "" where the fresh thread
  // alone decides.
  const std::vector<std::pair<std::string, std::string>> conditions = {
      {"Name LIKE '%an%'", "1011000"},
      {"Name NOT LIKE '%an%'", "0100111"},
      {"Name LIKE Other", "0001000"},
      {"Other LIKE Name", ""},
      {"UPPER(Name) LIKE '%AN%' OR Other LIKE 'h%'", "1111000"},
      {"Name < 'b'", ""},
      {"Name = Other", ""},
      {"Name LIKE '%an%' AND Qty > 2", "0010000"},
      {"NOT (Qty IS NULL) AND Name LIKE 'a%'", "0001000"},
      {"OCCURS(UPPER('an') IN UPPER(Other)) > 0", "0101001"},
      {"OCCURS(Name IN Other) > 0", "0001001"},
      {"OCCURS('' IN Other) > 0", "0000000"},
      {"OCCURS('an' IN Other) > 1", "0000001"},
      {"Qty IN (2, 6, 7)", "0011000"},
      {"Qty BETWEEN 3 AND 6", "0010010"},
      {"Name > 'a'", "1011010"},
      {"Name || Other = Other", "0100100"},
  };
  for (const auto& [text, expected] : conditions) {
    TExpTree tree = CheckedFilter(text, table);
    for (int pass = 0; pass < 2; ++pass) {
      std::string answers;
      for (std::size_t row = 0; row < table.RowCount(); ++row) {
        table.SelectRow(row);
        const bool holds = ConditionHolds(*tree, table);
        const bool filterHolds = EvaluateFilterCondition(*tree, nullptr, &table, 0, 0);
        answers += holds ? '1' : '0';
        EXPECT_EQ(std::make_pair(holds, filterHolds), AnswersOnAFreshThread(*tree, table)) << text << " on row " << row;
        // The condition's whole value token says the same.
        TExpTokenPtr value = EvaluateExpression(*tree, nullptr, &table, 0, 0);
        EXPECT_EQ(std::make_pair(holds, filterHolds),
                  std::make_pair(value->GetWord() != 0, !value->IsNull && value->GetWord() != 0))
            << text << " on row " << row;
      }
      if (!expected.empty()) {
        EXPECT_EQ(answers, expected) << text;
      }
    }
  }
}

}  // namespace
}  // namespace lumora_test

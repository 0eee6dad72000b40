#include "engine/cursor/filter_text_part.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>
#include <string_view>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/text_index_words.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_tree.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/locales.h"

namespace ldb {

namespace {

// The standard language compares and upper-cases byte by byte through one
// table, which is what lets a word's key stand for the text it came from.
constexpr std::uint16_t kStandardLanguage = 0;

bool ZeroConstant(const TExpToken* n) {
  if (n == nullptr || n->TokenClass != tcConstant || n->IsParameter || n->IsNull || n->ValueCapacity < 4) return false;
  return (n->DataType == kFieldInteger && n->GetInt32() == 0) || (n->DataType == kFieldSmallint && n->GetInt16() == 0);
}

// A byte that always stands inside a word and is never dropped from it.
bool WordByte(const TTextCharSet& include, const TTextCharSet& space, std::uint8_t c) {
  return c != 0 && InCharSet(include, c) && !InCharSet(space, c);
}

// Whether the upper-cased text holds wanted (upper case already). The
// places where a match can start are found with memchr, one first form at
// a time, instead of upper-casing every byte.
bool ContainsUpperCased(const std::uint8_t* bytes, std::size_t length, std::string_view wanted,
                        const std::array<std::uint8_t, 256>& upper, const std::vector<std::uint8_t>& firstForms) {
  const std::size_t n = wanted.size();
  if (n == 0 || n > length) return n == 0;
  const auto* w = reinterpret_cast<const std::uint8_t*>(wanted.data());
  const std::size_t starts = length - n + 1;
  auto matchesAt = [&](std::size_t i) {
    std::size_t k = 1;
    while (k < n && upper[bytes[i + k]] == w[k]) ++k;
    return k == n;
  };
  constexpr std::size_t kMaxForms = 4;
  if (firstForms.size() > kMaxForms) {
    for (std::size_t i = 0; i < starts; ++i)
      if (upper[bytes[i]] == w[0] && matchesAt(i)) return true;
    return false;
  }
  // The next place of each first form at or after the place tried last.
  std::array<std::size_t, kMaxForms> next{};
  const std::size_t forms = firstForms.size();
  auto find = [&](std::size_t form, std::size_t from) -> std::size_t {
    if (from >= starts) return starts;
    const void* at = std::memchr(bytes + from, firstForms[form], starts - from);
    return at ? std::size_t(static_cast<const std::uint8_t*>(at) - bytes) : starts;
  };
  for (std::size_t f = 0; f < forms; ++f) next[f] = find(f, 0);
  for (;;) {
    std::size_t i = starts;
    for (std::size_t f = 0; f < forms; ++f) i = std::min(i, next[f]);
    if (i >= starts) return false;
    if (matchesAt(i)) return true;
    for (std::size_t f = 0; f < forms; ++f)
      if (next[f] == i) next[f] = find(f, i + 1);
  }
}

}  // namespace

bool TextPartQueryFor(TDataCursor& cursor, const TExpToken& node, TTextPartQuery& query) {
  if (cursor.IsRemote() || cursor.Layout().LocaleID != kStandardLanguage) return false;
  if (node.TokenClass != tcBinary || node.Code != opGreater || !ZeroConstant(node.Right)) return false;
  const TExpToken* occurs = node.Left;
  if (occurs == nullptr || occurs->TokenClass != tcFunction || occurs->Code != fnOccurs ||
      occurs->DataType != kFieldInteger || occurs->Arguments.size() != 2)
    return false;
  const TExpToken* search = occurs->GetArgument(0);
  const TExpToken* text = occurs->GetArgument(1);
  if (search == nullptr || text == nullptr || ContainsColumn(search)) return false;
  // Without case the text is searched in the upper-cased field.
  const bool anyCase = IsUpperFunctionToken(text);
  const TExpToken* column = anyCase ? text->GetArgument(0) : text;
  if (column == nullptr || column->TokenClass != tcColumn || (anyCase && text->Arguments.size() != 1) ||
      !cursor.TextIndex().IsTextIndexField(column->FieldNumber))
    return false;
  TExpTokenPtr value = EvaluateExpression(*search, nullptr, nullptr, cursor.Layout().LocaleID, cursor.Layout().SortID);
  if (value->Value() == nullptr || value->ValueCapacity <= 0) return false;
  if (value->IsNull && value->DataType != kFieldString && value->DataType != kFieldBlob) return false;
  // The evaluator reads a text up to its terminator.
  const std::string_view wanted(value->ValueText(), strnlen(value->ValueText(), std::size_t(value->ValueCapacity)));
  if (wanted.empty()) return false;
  try {
    const TTextCharSet include = cursor.TextIndex().GetIncludeChars();
    const TTextCharSet space = cursor.TextIndex().GetSpaceChars();
    for (const char ch : wanted) {
      const auto c = static_cast<std::uint8_t>(ch);
      if (!anyCase) {
        if (!WordByte(include, space, c)) return false;
        continue;
      }
      // The upper-cased field shows c wherever the field held a byte that
      // upper-cases to it: every such byte must be a word byte.
      for (int b = 0; b < 256; ++b)
        if (static_cast<std::uint8_t>(UpperCaseLocaleChar(kStandardLanguage, 0, char(b))) == c &&
            !WordByte(include, space, std::uint8_t(b)))
          return false;
    }
    std::string part(wanted);
    if (!anyCase) UpperCaseLocale(kStandardLanguage, cursor.Layout().SortID, part);
    // A word equal to a stop word without case has no key.
    const TLanguageStringList& stopWords = cursor.TextIndex().GetStopWords();
    for (int i = 0; i < stopWords.Count(); ++i) {
      std::string stop = stopWords[i];
      UpperCaseLocale(kStandardLanguage, cursor.Layout().SortID, stop);
      if (stop.find(part) != std::string::npos) return false;
    }
    // A stop word as long as a cut word could take a word's only key away.
    bool longStopWord = false;
    for (int i = 0; i < stopWords.Count(); ++i)
      longStopWord = longStopWord || stopWords[i].size() >= std::size_t(kMaxTextWordLength);
    query.Marks = anyCase && !longStopWord && cursor.TextIndex().TextMarksKept();
    query.FieldNumber = column->FieldNumber;
    query.Part = std::move(part);
    query.Wanted = std::string(wanted);
    query.AnyCase = anyCase;
    return true;
  } catch (const ELDBEngineError&) {
    // Parameters that cannot be read leave the records to answer.
    return false;
  }
}

namespace {

// What a text test keeps between records.
struct TTextTestState {
  std::array<std::uint8_t, 256> Upper{};
  // The bytes that upper-case to the text's first byte: where a match can
  // start.
  std::vector<std::uint8_t> FirstForms;
  std::vector<std::uint8_t> Image;
  std::vector<std::uint8_t> Stored;
};

std::shared_ptr<TTextTestState> TextTestState(const std::string& wanted) {
  auto state = std::make_shared<TTextTestState>();
  for (int c = 0; c < 256; ++c)
    state->Upper[std::size_t(c)] = static_cast<std::uint8_t>(UpperCaseLocaleChar(kStandardLanguage, 0, char(c)));
  if (!wanted.empty())
    for (int c = 1; c < 256; ++c)
      if (state->Upper[std::size_t(c)] == static_cast<std::uint8_t>(wanted[0])) state->FirstForms.push_back(std::uint8_t(c));
  return state;
}

// Whether bytes, read up to the first zero byte as the evaluator reads a
// value, hold wanted (upper-cased first when anyCase).
bool TextHolds(const TTextTestState& state, const std::uint8_t* bytes, std::size_t size, const std::string& wanted,
               bool anyCase) {
  const void* end = size == 0 ? nullptr : std::memchr(bytes, 0, size);
  const std::size_t length = end ? std::size_t(static_cast<const std::uint8_t*>(end) - bytes) : size;
  const std::size_t n = wanted.size();
  if (n == 0 || n > length) return false;
  if (!anyCase) return std::string_view(reinterpret_cast<const char*>(bytes), length).find(wanted) != std::string_view::npos;
  return ContainsUpperCased(bytes, length, wanted, state.Upper, state.FirstForms);
}

}  // namespace

TFilterCallback TextPartServedTest(TDataCursor& cursor, const TTextPartQuery& query) {
  const TFieldDescriptor d = cursor.Fields().GetTableFieldDescriptor(query.FieldNumber);
  auto state = TextTestState(query.Wanted);
  const std::string wanted = query.Wanted;
  const bool anyCase = query.AnyCase;
  return [state, d, wanted, anyCase](void*, TDataCursor& c, const std::uint8_t* record, std::int32_t) {
    const std::size_t at = d.Offset();
    const std::size_t size = c.Layout().RecordSize;
    if (d.Type() == kFieldString && !d.NotStored() && at + 1 + std::size_t(d.StoredSize()) <= size) {
      if (record[at] == 0) return false;
      return TextHolds(*state, record + at + 1, std::size_t(d.StoredSize()), wanted, anyCase);
    }
    if (d.Type() == kFieldBlob && d.Subtype() == kSubtypeMemo && !d.NotStored() && at + 9 <= size) {
      if (record[at] == 0) return false;
      state->Image.assign(record, record + size);
      if (!c.Blobs().ReadStoredBlob(d, state->Image.data(), state->Image.size(), state->Stored)) return true;
      return TextHolds(*state, state->Stored.data(), state->Stored.size(), wanted, anyCase);
    }
    return true;
  };
}

TFilterCallback TextPartRecordTest(const TExpToken& node, const TTextPartQuery& query) {
  auto state = TextTestState(query.Wanted);
  const int field = query.FieldNumber;
  const std::string wanted = query.Wanted;
  const bool anyCase = query.AnyCase;
  const TExpToken* condition = &node;
  return [state, field, wanted, anyCase, condition](void*, TDataCursor& cursor, const std::uint8_t* record,
                                                     std::int32_t) {
    const TFieldDescriptor& d = cursor.Fields().GetFieldDescriptor(field);
    const std::size_t at = d.Offset();
    const std::size_t size = cursor.Layout().RecordSize;
    if (d.Type() == kFieldBlob && d.Subtype() == kSubtypeMemo && !d.NotStored() && at + 9 <= size) {
      // A NULL memo holds no text: OCCURS gives 0.
      if (record[at] == 0) return false;
      state->Image.assign(record, record + size);
      if (cursor.Blobs().ReadStoredBlob(field, state->Image.data(), state->Image.size(), state->Stored))
        return TextHolds(*state, state->Stored.data(), state->Stored.size(), wanted, anyCase);
    }
    return EvaluateFilterCondition(*condition, record, &cursor, cursor.Layout().LocaleID, cursor.Layout().SortID);
  };
}

}  // namespace ldb

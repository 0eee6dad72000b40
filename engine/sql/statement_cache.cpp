#include "engine/sql/statement_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/expressions/type_check.h"
#include "engine/files/index_file.h"
#include "engine/services/numbers.h"
#include "engine/services/os_layer.h"
#include "engine/services/text_routines.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Statements one database keeps at most; the oldest kept goes first.
constexpr std::size_t kMaxKeptStatements = 32;

class TNoColumns : public IColumnBinder {
 public:
  bool BindColumnToken(TExpToken&) override { return false; }
};

struct TKeptStatement {
  std::unique_ptr<TStatementQueries> Queries;
  // Each source table's structure as the statement was bound to it, in the
  // order ForEachSource visits them.
  std::vector<std::string> Structures;
  // The texts of the pinned literals, by literal; empty for the others.
  std::vector<std::string> Pinned;
  // Queries whose result table lies in the statement's own database: the
  // kept statement counts no use of it, so that closing the database is not
  // held up by what it keeps.
  std::vector<TDataQuery*> OwnResults;
  std::uint64_t Age = 0;
};

// A taken statement leaves its entry behind, without Queries, holding the
// structure buffers for the keep after its run: that keep then writes into
// them in place of a new entry and new buffers.

class TStatementCache final : public TDataDirectory::TKept {
 public:
  std::unordered_map<std::string, TKeptStatement> Kept;
  std::uint64_t Clock = 0;
  // The parse side a statement object made and a kept statement replaced:
  // the next statement object starts with it instead of making its own.
  std::unique_ptr<TStatementQueries> Blank;
};

TStatementCache* CacheOf(const TDataDirectory& directory) {
  return static_cast<TStatementCache*>(directory.KeptStatements.get());
}

// A literal as the statement's parse makes a VALUES item of it, typed as
// the check of INSERT values types it; null when it does not read so.
TExpTree MakeLiteral(const std::string& text) {
  try {
    TExpressionParser parser;
    parser.ErrorCode = LDB_SQLPARSE;
    parser.ContextText = "value expression";
    parser.SetText(text);
    parser.NextToken();
    TExpTree tree = parser.ParseLoneColumn(pfParameters);
    if (!tree) tree = parser.ParseExpression(pfParameters);
    if (!tree || !parser.IsTokenKind(tkEnd)) return {};
    TNoColumns none;
    TTypeCheckContext context;
    context.ErrorCode = LDB_SQLPARSE;
    context.ContextText = "insert values";
    context.Binder = &none;
    CheckExpressionTypes(context, *tree, nullptr, false);
    if (tree->TokenClass != tcConstant || tree->IsParameter || tree->Left != nullptr || tree->Right != nullptr ||
        !tree->Arguments.empty())
      return {};
    return tree;
  } catch (...) {
    return {};
  }
}

bool SameBytes(const TExpToken& a, const TExpToken& b) {
  if (a.Size != b.Size) return false;
  if (a.Size <= 0) return true;
  if (a.Value() == nullptr || b.Value() == nullptr) return a.Value() == b.Value();
  return std::memcmp(a.Value(), b.Value(), static_cast<std::size_t>(a.Size)) == 0;
}

// Whether `made` may stand where `bound` stood: a value the bind would have
// typed and checked alike. A text going into a text column may differ in
// length; anything else keeps its type to the byte.
bool SameShape(const TExpToken& bound, const TExpToken& made, const TUpdateField& field) {
  if (made.TokenClass != bound.TokenClass || made.DataType != bound.DataType || made.SubType != bound.SubType ||
      made.Scale != bound.Scale || made.IsNull != bound.IsNull || made.IsParameter != bound.IsParameter)
    return false;
  if (made.DataType == kFieldString && (field.Type == kFieldString || field.Type == kFieldBlob)) return true;
  return made.Size == bound.Size;
}

bool KeepableInsert(const TStatementQueries& queries) {
  const TDataQuery& master = *queries.MasterQuery;
  if (master.InsertSelect() || master.UpdateValues().size() != master.UpdateFields().size()) return false;
  return master.Sources().size() == 1;
}

// A SELECT, UPDATE or DELETE: every table it reads lies in its own
// database, every result is a table of its own (a live result is its
// source's cursor, set to an index the bind chose) and nothing takes locks.
bool KeepableReader(const TStatementQueries& queries) {
  for (const auto& query : queries.Queries) {
    const std::uint8_t kind = query->Kind();
    if (kind != skSelect && !(query.get() == queries.MasterQuery && (kind == skUpdate || kind == skDelete)))
      return false;
    if (query->WithLocks() || query->LiveResult() || query->Road().SharesSourceCursor || !query->TableName().empty())
      return false;
    // The result table stays with the statement only as the database would
    // park it: small, held in memory, as it was made (no index a user added),
    // outside a transaction.
    if (kind == skSelect) {
      const TDataCursor* result = query->Outcome().OwnedResultCursor.get();
      if (result == nullptr || !result->IsActive() || result->GetTable() == nullptr || !result->GetTable()->CanPark())
        return false;
    }
  }
  return true;
}

bool Keepable(const TStatementQueries& queries) {
  const TDataQuery* master = queries.MasterQuery;
  if (master == nullptr || queries.MoreStatements() || queries.Database == nullptr) return false;
  bool kindKept = false;
  switch (master->Kind()) {
    case skInsert: kindKept = queries.Queries.size() == 1 && KeepableInsert(queries); break;
    case skSelect:
    case skUpdate:
    case skDelete: kindKept = KeepableReader(queries); break;
    default: return false;
  }
  if (!kindKept) return false;
  for (const auto& query : queries.Queries) {
    if (!query->AutoIncTables().empty() || query->Sources().empty()) return false;
    for (const auto& source : query->Sources())
      if (source->InMemory || source->Database != queries.Database || !source->CursorObject ||
          !source->CursorObject->IsActive())
        return false;
  }
  return true;
}

// A table's structure as a bind depends on it: its columns, language and
// sort, and (where rows are read) its indexes' definitions, handed to `put`
// piece by piece (bytes, count); false from put stops the walk.
template <class Put>
bool VisitStructure(const TDataCursor& cursor, bool indexes, Put&& put) {
  const int fields = cursor.Layout().FieldCount;
  const std::uint16_t ids[2] = {cursor.Layout().LocaleID, GetSortID(cursor)};
  if (!put(reinterpret_cast<const char*>(ids), sizeof ids)) return false;
  for (int i = 1; i <= fields; ++i) {
    const auto& field = cursor.Fields().GetTableFieldDescriptor(i).Bytes;
    if (!put(reinterpret_cast<const char*>(field.data()), field.size())) return false;
  }
  if (indexes && cursor.GetTable() != nullptr) {
    // The slots in use: past the secondary indexes a dropped one's bytes may
    // linger. The last slot is the full-text index's.
    const int secondary = cursor.GetTable()->IndexFile().GetSecondaryIndexCount();
    const char count = static_cast<char>(secondary);
    if (!put(&count, 1)) return false;
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
      if (slot > secondary && slot != kIndexSlotCount - 1) continue;
      const TIndexDescriptor index = TableIndexDescriptor(cursor, slot);
      // The definition and its marks; the root and free pages move as rows come.
      const auto* at = reinterpret_cast<const char*>(index.Bytes.data());
      if (!put(at, TIndexDescriptor::kRootPage) || !put(at + TIndexDescriptor::kRebuildMark, 2) ||
          !put(at + TIndexDescriptor::kNoSubtreeCounts, 2))
        return false;
    }
  }
  return true;
}

void WriteStructure(const TDataCursor& cursor, bool indexes, std::string& bytes) {
  bytes.clear();
  bytes.reserve(8 + static_cast<std::size_t>(cursor.Layout().FieldCount) * kFieldDescriptorSize +
                (indexes ? kIndexSlotCount * (TIndexDescriptor::kRootPage + 4) : 0));
  VisitStructure(cursor, indexes, [&](const char* at, std::size_t size) {
    bytes.append(at, size);
    return true;
  });
}

// Whether the table's structure is the one written before, compared where
// it stands (a take compares several KB of field descriptors per table).
bool SameStructure(const TDataCursor& cursor, bool indexes, const std::string& written) {
  std::size_t offset = 0;
  const bool same = VisitStructure(cursor, indexes, [&](const char* at, std::size_t size) {
    if (written.size() - offset < size || std::memcmp(written.data() + offset, at, size) != 0) return false;
    offset += size;
    return true;
  });
  return same && offset == written.size();
}

// An INSERT's cursor keeps every index whatever they are; a query that
// reads no row asks nothing of them.
bool StructureHasIndexes(const TDataQuery& query) {
  return query.Kind() != skInsert && !query.Road().DescribedSources;
}

template <class Visit>
void ForEachSource(TStatementQueries& queries, Visit&& visit) {
  for (const auto& query : queries.Queries)
    for (const auto& source : query->Sources()) visit(*query, *source);
}

// Lets go of a source's table and of the use of its database.
void CloseTarget(TSourceTable& target) {
  try {
    if (target.CursorObject) target.CursorObject->Close();
  } catch (...) {
    // The table is released all the same.
  }
  if (target.Database != nullptr) {
    TDataDirectory* database = target.Database;
    target.Database = nullptr;
    database->Session().CloseDatabase(database);
  }
}

void CloseSources(TStatementQueries& queries) {
  ForEachSource(queries, [](TDataQuery&, TSourceTable& source) { CloseTarget(source); });
}

// Opens the kept statement's tables again; false when one of them is not
// the table the statement was bound to (its tables are then closed).
bool ReopenSources(TDataDirectory& directory, TStatementQueries& queries, const std::vector<std::string>& structures) {
  std::size_t at = 0;
  bool same = true;
  // Tables opened only to be described share one read of the name changes.
  TDiskNameRound names;
  try {
    ForEachSource(queries, [&](TDataQuery& query, TSourceTable& source) {
      if (!same) return;
      // A source names its database by its folder, which finds the
      // statement's own database while that is open, as it is now: the use
      // is counted without looking for it again. A name that leaves the
      // folder to the session's default is looked for, as that may move.
      if (!directory.Session().Remote() && !TrimSpaceAndControls(source.DatabaseName).empty()) {
        directory.AddUse();
        source.Database = &directory;
      } else {
        source.Database = &directory.Session().OpenDatabase(source.DatabaseName, source.DatabaseName);
      }
      if (source.Database != &directory || at >= structures.size()) {
        same = false;
        return;
      }
      TDataCursor& cursor = *source.CursorObject;
      cursor.Callbacks().SetPasswordCallback([&queries](TDataCursor&) { return queries.AskPassword(); });
      try {
        cursor.Open();
      } catch (...) {
        cursor.Callbacks().SetPasswordCallback(nullptr);
        throw;
      }
      cursor.Callbacks().SetPasswordCallback(nullptr);
      // Restructured, dropped or made again otherwise, the text is bound anew.
      same = SameStructure(cursor, StructureHasIndexes(query), structures[at++]);
    });
  } catch (...) {
    same = false;
  }
  if (!same || at != structures.size()) {
    CloseSources(queries);
    return false;
  }
  return true;
}

}  // namespace

namespace {

bool IsWordByte(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'); }

bool SameWord(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// The first word of the text, blanks before it skipped; empty when the text
// starts otherwise (a comment, a parenthesis).
std::string_view FirstWord(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) <= 32 && text[at] != '\0') ++at;
  std::size_t end = at;
  while (end < text.size() && IsWordByte(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(at, end - at);
}

// The shape of an INSERT text read without the expression parser: the key
// is the text itself with each lifted literal cut out and its kind left in
// its place, so two texts share a key only when they are the same text but
// for those literals. The tokens are read as the parser reads them; a text
// holding anything this reading does not know (comments, names in quotes
// or brackets, characters outside ASCII between tokens, a zero byte) goes
// to the parser's reading instead (false). A literal read wrongly would
// still do no harm: the bind pins a literal that is not the value it fills.
bool ShapeOfPlainInsert(std::string_view text, TStatementShape& shape) {
  struct TToken {
    std::size_t At, Length;
    std::uint8_t Kind;  // tkSymbol, tkInteger, tkFloat, tkSingleQuoted or the character
  };
  TToken tokens[96];
  std::size_t count = 0;
  bool values = false, select = false;
  std::size_t valuesAt = 0;
  const std::size_t size = text.size();
  for (std::size_t p = 0; p < size;) {
    const unsigned char c = static_cast<unsigned char>(text[p]);
    if (c == 0) return false;
    if (c <= 32) {
      ++p;
      continue;
    }
    if (count == std::size(tokens)) return false;
    TToken& token = tokens[count++];
    token.At = p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      while (p < size && IsWordByte(static_cast<unsigned char>(text[p]))) ++p;
      token.Kind = tkSymbol;
      const std::string_view word = text.substr(token.At, p - token.At);
      if (!values && SameWord(word, "VALUES")) {
        values = true;
        valuesAt = count - 1;
      }
      if (SameWord(word, "SELECT")) select = true;
    } else if (c >= '0' && c <= '9') {
      token.Kind = tkInteger;
      while (p < size && text[p] >= '0' && text[p] <= '9') ++p;
      for (; p < size; ++p) {
        const char d = text[p];
        if ((d >= '0' && d <= '9') || d == '.' || d == 'E' || d == 'e' ||
            ((d == '+' || d == '-') && (text[p - 1] == 'E' || text[p - 1] == 'e'))) {
          token.Kind = tkFloat;
          continue;
        }
        break;
      }
    } else if (c == '\'') {
      ++p;
      for (;;) {
        if (p >= size || text[p] == '\0') return false;  // the parse says what is wrong
        if (text[p] == '\'') {
          if (p + 1 < size && text[p + 1] == '\'') {
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        ++p;
      }
      token.Kind = tkSingleQuoted;
    } else if (c == '(' || c == ')' || c == ',' || c == '*' || c == '=' || c == '<' || c == '>' || c == '+' ||
               c == '-' || c == '?' || c == ';' || (c == '/' && (p + 1 >= size || text[p + 1] != '*'))) {
      token.Kind = c;
      ++p;
    } else {
      return false;
    }
    token.Length = p - token.At;
  }
  shape.Key.assign(1, '\xff');
  if (!values || select || valuesAt + 1 >= count || tokens[valuesAt + 1].Kind != '(') {
    shape.Key.append(text);
    return true;
  }
  shape.Key.reserve(text.size() + 8);
  std::size_t copied = 0;  // text up to here is in the key
  std::size_t item = 0;
  for (std::size_t at = valuesAt + 2; at + 1 < count; ++at) {
    const TToken& token = tokens[at];
    const std::uint8_t before = tokens[at - 1].Kind, after = tokens[at + 1].Kind;
    const bool alone = (before == '(' || before == ',') && (after == ',' || after == ')');
    if (alone && (token.Kind == tkInteger || token.Kind == tkFloat || token.Kind == tkSingleQuoted)) {
      TStatementShape::TLiteral literal;
      literal.Item = item;
      literal.Kind = token.Kind;
      literal.Text.assign(text.substr(token.At, token.Length));
      shape.Literals.push_back(std::move(literal));
      shape.Key.append(text.substr(copied, token.At - copied));
      shape.Key += static_cast<char>(token.Kind);
      copied = token.At + token.Length;
    }
    // Only the list's own commas and closing parenthesis end an item.
    if (token.Kind == '(') {
      std::size_t nested = 1;
      while (nested > 0 && ++at + 1 < count) {
        if (tokens[at].Kind == '(') ++nested;
        else if (tokens[at].Kind == ')') --nested;
      }
      continue;
    }
    if (token.Kind == ',') ++item;
    else if (token.Kind == ')') break;
  }
  shape.Key.append(text.substr(copied));
  return true;
}

}  // namespace

bool ShapeOfStatement(std::string_view text, TStatementShape& shape) {
  shape.Key.clear();
  shape.Literals.clear();
  const std::string_view first = FirstWord(text);
  // A SELECT, UPDATE or DELETE is kept under its very text: its literals
  // stay part of it, since the plan may depend on their values.
  if (SameWord(first, "SELECT") || SameWord(first, "UPDATE") || SameWord(first, "DELETE")) {
    if (text.find('\0') != std::string_view::npos) return false;
    shape.Key.reserve(text.size() + 1);
    shape.Key.assign(1, '\xfe');
    shape.Key.append(text);
    return true;
  }
  if (SameWord(first, "INSERT") && ShapeOfPlainInsert(text, shape)) return true;
  shape.Key.clear();
  shape.Literals.clear();
  // The key is written as the tokens come; each token's text is found in
  // it again by offset, and lifted literals are cut out at the end.
  struct TToken {
    std::uint8_t Kind;
    std::size_t At;  // offset of the token's text in the key
    std::size_t Length;
    bool Values;  // the keyword VALUES
  };
  std::vector<TToken> tokens;
  tokens.reserve(32);
  shape.Key.reserve(text.size() + 64);
  bool insert = false;
  try {
    TExpressionParser parser;
    parser.SetText(text);
    while (parser.NextToken() != tkEnd) {
      const std::uint8_t kind = parser.TokenKind();
      if (tokens.empty()) {
        insert = parser.IsKeyword("INSERT");
        // Nothing but an INSERT is kept: no key is worth writing.
        if (!insert) return false;
      } else if (parser.IsKeyword("SELECT")) {
        insert = false;  // an INSERT ... SELECT lifts nothing
      }
      shape.Key += static_cast<char>(kind);
      const std::size_t at = shape.Key.size();
      shape.Key += parser.TokenText();
      tokens.push_back({kind, at, shape.Key.size() - at, parser.IsKeyword("VALUES")});
      shape.Key += '\0';
    }
  } catch (...) {
    return false;
  }
  if (!insert) return true;
  const auto isChar = [&](const TToken& token, char c) {
    return token.Kind == static_cast<std::uint8_t>(c) && token.Length == 1;
  };
  // Items of the VALUES list that are one literal each.
  std::vector<std::size_t> lifted;
  std::size_t depth = 0, i = 0;
  for (; i < tokens.size(); ++i) {
    if (isChar(tokens[i], '(')) ++depth;
    else if (isChar(tokens[i], ')') && depth > 0) --depth;
    else if (depth == 0 && tokens[i].Values) break;
  }
  if (i + 1 >= tokens.size() || !isChar(tokens[i + 1], '(')) return true;
  std::size_t item = 0;
  for (std::size_t at = i + 2; at + 1 < tokens.size(); ++at) {
    const TToken& token = tokens[at];
    const bool alone = (isChar(tokens[at - 1], '(') || isChar(tokens[at - 1], ',')) &&
                       (isChar(tokens[at + 1], ',') || isChar(tokens[at + 1], ')'));
    if (alone && (token.Kind == tkInteger || token.Kind == tkFloat || token.Kind == tkSingleQuoted)) {
      lifted.push_back(at);
      TStatementShape::TLiteral literal;
      literal.Item = item;
      literal.Kind = token.Kind;
      const std::string_view inside = std::string_view(shape.Key).substr(token.At, token.Length);
      if (token.Kind == tkSingleQuoted) {
        literal.Text.reserve(inside.size() + 2);
        literal.Text = "'";
        for (char c : inside) {
          literal.Text += c;
          if (c == '\'') literal.Text += c;
        }
        literal.Text += "'";
      } else {
        literal.Text = inside;
      }
      shape.Literals.push_back(std::move(literal));
    }
    // Only the list's own commas and closing parenthesis end an item.
    if (isChar(token, '(')) {
      std::size_t nested = 1;
      while (nested > 0 && ++at + 1 < tokens.size()) {
        if (isChar(tokens[at], '(')) ++nested;
        else if (isChar(tokens[at], ')')) --nested;
      }
      continue;
    }
    if (isChar(token, ',')) ++item;
    else if (isChar(token, ')')) break;
  }
  // The lifted literals' texts out of the key, their kinds left in place.
  for (auto it = lifted.rbegin(); it != lifted.rend(); ++it)
    shape.Key.erase(tokens[*it].At, tokens[*it].Length);
  return true;
}

bool StatementCanBeKept(const TStatementQueries& queries, TStatementShape& shape) {
  if (!Keepable(queries)) return false;
  const TDataQuery* master = queries.MasterQuery;
  if (master->Kind() != skInsert) return shape.Literals.empty();
  for (TStatementShape::TLiteral& literal : shape.Literals) {
    if (literal.Item >= master->UpdateValues().size()) return false;
    const TUpdateValue& value = *master->UpdateValues()[literal.Item];
    const TUpdateField& field = *master->UpdateFields()[literal.Item];
    if (!value.Value) return false;
    // A text read as a date or time is checked by its value when bound; a
    // literal the parse made otherwise than alone is not swapped either.
    const TExpTree made = MakeLiteral(literal.Text);
    literal.Pinned = (value.Value->DataType == kFieldString && field.Type != kFieldString &&
                      field.Type != kFieldBlob) ||
                     value.ValueText != literal.Text || !made || !SameShape(*value.Value, *made, field) ||
                     made->Size != value.Value->Size || !SameBytes(*made, *value.Value) ||
                     made->Text != value.Value->Text;
  }
  return true;
}

void KeepStatement(TDataDirectory& directory, const TStatementShape& shape,
                   std::unique_ptr<TStatementQueries>& queries) {
  if (!queries || !Keepable(*queries)) return;
  if (!directory.KeptStatements) directory.KeptStatements = std::make_unique<TStatementCache>();
  TStatementCache& cache = *CacheOf(directory);
  TKeptStatement& slot = cache.Kept[shape.Key];
  TKeptStatement kept;
  kept.Structures = std::move(slot.Structures);
  std::size_t count = 0;
  ForEachSource(*queries, [&](TDataQuery& query, TSourceTable& source) {
    if (count == kept.Structures.size()) kept.Structures.emplace_back();
    WriteStructure(*source.CursorObject, StructureHasIndexes(query), kept.Structures[count++]);
  });
  kept.Structures.resize(count);
  for (const TStatementShape::TLiteral& literal : shape.Literals)
    kept.Pinned.push_back(literal.Pinned ? literal.Text : std::string());
  CloseSources(*queries);
  for (const auto& query : queries->Queries) {
    TQueryOutcome& outcome = query->Outcome();
    // The rows of the last run are not kept: the next run would empty the
    // table first all the same. The one row of an aggregate-only result
    // stays for the next run to write over.
    const bool oneRow = query->Grouped() && query->AggregateOnly() && !query->HasUnion() && !query->UnionBranch();
    if (outcome.OwnedResultCursor && outcome.OwnedResultCursor->IsActive() &&
        outcome.OwnedResultCursor->Navigator().RecordCount() > (oneRow ? 1 : 0)) {
      outcome.OwnedResultCursor->Filters().DropFilter(kAllFilters);
      outcome.OwnedResultCursor->Maintenance().EmptyTable();
      outcome.ResultTableUntouched = true;
    }
    if (outcome.ResultDatabase == &directory) {
      outcome.ResultDatabase = nullptr;
      directory.ReleaseUse();
      kept.OwnResults.push_back(query.get());
    }
  }
  // Nothing of the caller stays with it.
  queries->PasswordCallback = nullptr;
  queries->ProgressCallback = nullptr;
  kept.Queries = std::move(queries);
  kept.Age = ++cache.Clock;
  slot = std::move(kept);
  if (cache.Kept.size() > kMaxKeptStatements) {
    auto oldest = cache.Kept.begin();
    for (auto it = cache.Kept.begin(); it != cache.Kept.end(); ++it)
      if (it->second.Age < oldest->second.Age) oldest = it;
    cache.Kept.erase(oldest);
  }
}

std::unique_ptr<TStatementQueries> TakeKeptStatement(TDataDirectory& directory, const TStatementShape& shape,
                                                     const TStatementQueries& settings) {
  TStatementCache* cache = CacheOf(directory);
  if (cache == nullptr) return nullptr;
  const auto found = cache->Kept.find(shape.Key);
  if (found == cache->Kept.end() || !found->second.Queries) return nullptr;
  TKeptStatement kept = std::move(found->second);
  found->second = TKeptStatement();
  // Dropped unless taken: the text is then prepared anew.
  struct TEntry {
    TStatementCache& cache;
    const std::string& key;
    bool taken = false;
    ~TEntry() {
      if (!taken) cache.Kept.erase(key);
    }
  } entry{*cache, shape.Key};
  TStatementQueries& queries = *kept.Queries;
  if (queries.AllowPaths != settings.AllowPaths) return nullptr;
  TDataQuery& master = *queries.MasterQuery;
  // The literals first: a value that would be typed otherwise sends the
  // text to a parse of its own, before any table is touched.
  std::vector<TExpTree> values;
  // Integers that take the place of the integer constant the bind typed:
  // the constant's value and text change where it stands.
  std::vector<std::pair<std::size_t, std::int32_t>> integers;
  if (kept.Pinned.size() != shape.Literals.size()) return nullptr;
  for (std::size_t i = 0; i < shape.Literals.size(); ++i) {
    const TStatementShape::TLiteral& literal = shape.Literals[i];
    if (literal.Item >= master.UpdateValues().size()) return nullptr;
    values.emplace_back();
    if (!kept.Pinned[i].empty()) {
      if (kept.Pinned[i] != literal.Text) return nullptr;
      continue;
    }
    const TExpToken* bound = master.UpdateValues()[literal.Item]->Value.get();
    std::int32_t integer = 0;
    if (literal.Kind == tkInteger && bound != nullptr && bound->TokenClass == tcConstant &&
        bound->DataType == kFieldInteger && bound->Size == 4 && !bound->IsNull && !bound->IsParameter &&
        bound->Left == nullptr && bound->Right == nullptr && bound->Arguments.empty() &&
        TryTextToInt(literal.Text, integer)) {
      integers.emplace_back(i, integer);
      continue;
    }
    TExpTree made = MakeLiteral(literal.Text);
    if (!made || !SameShape(*master.UpdateValues()[literal.Item]->Value, *made, *master.UpdateFields()[literal.Item]))
      return nullptr;
    values.back() = std::move(made);
  }
  queries.PasswordCallback = settings.PasswordCallback;
  queries.ProgressCallback = settings.ProgressCallback;
  if (!ReopenSources(directory, queries, kept.Structures)) return nullptr;
  for (TDataQuery* query : kept.OwnResults) {
    directory.AddUse();
    query->Outcome().ResultDatabase = &directory;
  }
  kept.OwnResults.clear();
  for (const auto& [i, integer] : integers) {
    TUpdateValue& value = *master.UpdateValues()[shape.Literals[i].Item];
    value.Value->SetInt32(integer);
    value.Value->Text = shape.Literals[i].Text;
    value.ValueText = shape.Literals[i].Text;
  }
  for (std::size_t i = 0; i < shape.Literals.size(); ++i) {
    if (!values[i]) continue;
    TUpdateValue& value = *master.UpdateValues()[shape.Literals[i].Item];
    value.Value = std::move(values[i]);
    value.ValueText = shape.Literals[i].Text;
  }
  entry.taken = true;
  found->second.Structures = std::move(kept.Structures);
  found->second.Age = kept.Age;
  return std::move(kept.Queries);
}

std::unique_ptr<TStatementQueries> MakeStatementQueries(TDataDirectory& directory) {
  if (TStatementCache* cache = CacheOf(directory); cache != nullptr && cache->Blank) return std::move(cache->Blank);
  return std::make_unique<TStatementQueries>(&directory);
}

void KeepBlankQueries(TDataDirectory& directory, std::unique_ptr<TStatementQueries> queries) {
  TStatementCache* cache = CacheOf(directory);
  if (cache == nullptr || !queries || queries->Database != &directory || !queries->Blank()) return;
  queries->AllowPaths = false;
  queries->PasswordCallback = nullptr;
  queries->ProgressCallback = nullptr;
  cache->Blank = std::move(queries);
}

std::size_t KeptStatementCount(const TDataDirectory& directory) {
  const TStatementCache* cache = CacheOf(directory);
  if (cache == nullptr) return 0;
  return static_cast<std::size_t>(
      std::count_if(cache->Kept.begin(), cache->Kept.end(), [](const auto& kept) { return kept.second.Queries != nullptr; }));
}

}  // namespace ldb

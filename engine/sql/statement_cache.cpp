#include "engine/sql/statement_cache.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "engine/expressions/type_check.h"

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
  // The columns of the table as the statement was bound to them.
  std::vector<std::array<std::uint8_t, kFieldDescriptorSize>> Fields;
  // The texts of the pinned literals, by literal; empty for the others.
  std::vector<std::string> Pinned;
  std::uint64_t Age = 0;
};

class TStatementCache final : public TDataDirectory::TKept {
 public:
  std::unordered_map<std::string, TKeptStatement> Kept;
  std::uint64_t Clock = 0;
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

const TDataQuery* KeepableMaster(const TStatementQueries& queries) {
  const TDataQuery* master = queries.MasterQuery;
  if (master == nullptr || queries.Queries.size() != 1 || queries.MoreStatements()) return nullptr;
  if (master->Kind() != skInsert || master->InsertSelect() || !master->AutoIncTables().empty()) return nullptr;
  if (master->Sources().size() != 1 || master->UpdateValues().size() != master->UpdateFields().size()) return nullptr;
  const TSourceTable& target = *master->FirstSource();
  if (target.InMemory || target.Database == nullptr || target.Database != queries.Database) return nullptr;
  if (!target.CursorObject || !target.CursorObject->IsActive()) return nullptr;
  return master;
}

// Lets go of the statement's table and of the use of its database.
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

}  // namespace

bool ShapeOfStatement(std::string_view text, TStatementShape& shape) {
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
  const TDataQuery* master = KeepableMaster(queries);
  if (master == nullptr) return false;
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
  if (!queries || KeepableMaster(*queries) == nullptr) return;
  TSourceTable& target = *queries->MasterQuery->FirstSource();
  TKeptStatement kept;
  const TDataCursor& cursor = *target.CursorObject;
  for (int i = 1; i <= cursor.GetFieldCount(); ++i) kept.Fields.push_back(cursor.GetTableFieldDescriptor(i).Bytes);
  for (const TStatementShape::TLiteral& literal : shape.Literals)
    kept.Pinned.push_back(literal.Pinned ? literal.Text : std::string());
  CloseTarget(target);
  // Nothing of the caller stays with it.
  queries->PasswordCallback = nullptr;
  queries->ProgressCallback = nullptr;
  kept.Queries = std::move(queries);
  if (!directory.KeptStatements) directory.KeptStatements = std::make_unique<TStatementCache>();
  TStatementCache& cache = *CacheOf(directory);
  kept.Age = ++cache.Clock;
  cache.Kept[shape.Key] = std::move(kept);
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
  if (found == cache->Kept.end()) return nullptr;
  TKeptStatement kept = std::move(found->second);
  cache->Kept.erase(found);
  TStatementQueries& queries = *kept.Queries;
  if (queries.AllowPaths != settings.AllowPaths) return nullptr;
  TDataQuery& master = *queries.MasterQuery;
  // The literals first: a value that would be typed otherwise sends the
  // text to a parse of its own, before any table is touched.
  std::vector<TExpTree> values;
  if (kept.Pinned.size() != shape.Literals.size()) return nullptr;
  for (std::size_t i = 0; i < shape.Literals.size(); ++i) {
    const TStatementShape::TLiteral& literal = shape.Literals[i];
    if (literal.Item >= master.UpdateValues().size()) return nullptr;
    if (!kept.Pinned[i].empty()) {
      if (kept.Pinned[i] != literal.Text) return nullptr;
      values.emplace_back();
      continue;
    }
    TExpTree made = MakeLiteral(literal.Text);
    if (!made || !SameShape(*master.UpdateValues()[literal.Item]->Value, *made, *master.UpdateFields()[literal.Item]))
      return nullptr;
    values.push_back(std::move(made));
  }
  queries.PasswordCallback = settings.PasswordCallback;
  queries.ProgressCallback = settings.ProgressCallback;
  TSourceTable& target = *master.FirstSource();
  try {
    target.Database = &directory.Session().OpenDatabase(target.DatabaseName, target.DatabaseName);
    if (target.Database != &directory) {
      CloseTarget(target);
      return nullptr;
    }
    TDataCursor& cursor = *target.CursorObject;
    cursor.Callbacks().SetPasswordCallback([&queries](TDataCursor&) { return queries.AskPassword(); });
    try {
      cursor.Open();
    } catch (...) {
      cursor.Callbacks().SetPasswordCallback(nullptr);
      throw;
    }
    cursor.Callbacks().SetPasswordCallback(nullptr);
    // The table must be the one the statement was bound to, column by
    // column: restructured, dropped or made again otherwise, the text is
    // bound anew.
    bool same = cursor.GetFieldCount() == static_cast<int>(kept.Fields.size());
    for (int i = 1; same && i <= cursor.GetFieldCount(); ++i)
      same = cursor.GetTableFieldDescriptor(i).Bytes == kept.Fields[static_cast<std::size_t>(i - 1)];
    if (!same) {
      CloseTarget(target);
      return nullptr;
    }
  } catch (...) {
    CloseTarget(target);
    return nullptr;
  }
  for (std::size_t i = 0; i < shape.Literals.size(); ++i) {
    if (!values[i]) continue;
    TUpdateValue& value = *master.UpdateValues()[shape.Literals[i].Item];
    value.Value = std::move(values[i]);
    value.ValueText = shape.Literals[i].Text;
  }
  return std::move(kept.Queries);
}

std::size_t KeptStatementCount(const TDataDirectory& directory) {
  const TStatementCache* cache = CacheOf(directory);
  return cache == nullptr ? 0 : cache->Kept.size();
}

}  // namespace ldb

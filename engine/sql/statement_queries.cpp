#include "engine/sql/statement_queries.h"

#include <algorithm>

namespace ldb {

namespace {

// The directory part of a path text, without its trailing separators; a
// drive colon stays with the directory.
std::string DirectoryPart(const std::string& text) {
  const std::size_t last = text.find_last_of("\\:");
  if (last == std::string::npos) return {};
  std::string directory = text.substr(0, last + 1);
  if (directory.back() == ':') return directory;
  return StripTrailingSeparators(directory);
}

// A directory text as two texts naming one folder compare.
std::string FolderText(const std::string& text) { return StripTrailingSeparators(NormalizePathSeparators(text)); }

}  // namespace

void ResolveTableText(const std::string& text, bool inMemory, const std::string& statementDatabase,
                      std::string& databaseName, std::string& tableName) {
  // Most texts are a bare name: no separator, drive or extension to take
  // apart, so the name stands as written.
  if (!text.empty() &&
      std::none_of(text.begin(), text.end(), [](char c) { return c == '\\' || c == '/' || c == ':' || c == '.'; })) {
    tableName = ShortName(text);
    databaseName = inMemory ? std::string(kMemoryDatabaseName) : ShortName(statementDatabase);
    return;
  }
  const std::string normal = NormalizePathSeparators(text);
  tableName = ShortName(ExtractTableName(normal, ".DAT"));
  if (inMemory) {
    databaseName = kMemoryDatabaseName;
  } else if (HasPathCharacters(normal)) {
    databaseName = ShortName(DirectoryPart(normal));
  } else {
    databaseName = ShortName(statementDatabase);
  }
}

TStatementQueries::TStatementQueries(TDataDirectory* database) : Database(database) {
  Parser.ErrorCode = LDB_SQLPARSE;
  Parser.ContextText = "SQL statement";
  unparsedMaster_ = &NewQuery();
}

TStatementQueries::~TStatementQueries() { FreeQueries(); }

std::string TStatementQueries::StatementDatabase() const {
  return Database != nullptr ? Database->GetLocation() : DatabaseLocation;
}

void TStatementQueries::LoadText(std::string_view text) {
  Parser.ErrorCode = LDB_SQLPARSE;
  Parser.ContextText = "SQL statement";
  loaded_ = true;
  Parser.SetText(text);
  parseDatabase_ = StatementDatabase();
  Parser.NextToken();
}

void TStatementQueries::FreeQueries() {
  Params.clear();
  // Last first: a branch or sub-select may still name an earlier query.
  while (!Queries.empty()) Queries.pop_back();
  MasterQuery = nullptr;
  unparsedMaster_ = nullptr;
}

TDataQuery& TStatementQueries::NewQuery() {
  Queries.push_back(std::make_unique<TDataQuery>(*this));
  if (MasterQuery == nullptr) MasterQuery = Queries.front().get();
  return *Queries.back();
}

std::int32_t TStatementQueries::IndexOfQuery(const TDataQuery* query) const {
  for (std::size_t i = 0; i < Queries.size(); ++i)
    if (Queries[i].get() == query) return static_cast<std::int32_t>(i);
  return -1;
}

TDataQuery& TStatementQueries::ParseNextStatement() {
  // The master a new statement object starts with serves its first parse:
  // nothing has touched it, so it holds what a fresh one would.
  const bool unparsed = unparsedMaster_ != nullptr && Queries.size() == 1 && Queries.front().get() == unparsedMaster_;
  unparsedMaster_ = nullptr;
  if (!unparsed) {
    FreeQueries();
    NewQuery();
  }
  TableReferences.clear();
  TDataQuery& master = *MasterQuery;
  try {
    master.ParseStatement(false, false, nullptr);
  } catch (...) {
    // Tokens of the tree that failed went back to the pool with it.
    Params.clear();
    throw;
  }
  CheckTableReferences(*this, AllowPaths);
  return master;
}

void TStatementQueries::AddTableReference(const std::string& clause, const std::string& text, bool inMemory) {
  std::string databaseName, tableName;
  ResolveTableText(text, inMemory, ParseDatabase(), databaseName, tableName);
  AddResolvedTableReference(clause, text, inMemory, databaseName, tableName);
}

void TStatementQueries::AddResolvedTableReference(const std::string& clause, const std::string& text, bool inMemory,
                                                  const std::string& databaseName, const std::string& tableName) {
  TTableReference reference;
  reference.Clause = clause;
  reference.Text = text;
  reference.InMemory = inMemory;
  reference.DatabaseName = databaseName;
  reference.TableName = tableName;
  TableReferences.push_back(std::move(reference));
}

std::vector<std::uint8_t> StatementKinds(std::string_view text, const std::string& databaseLocation) {
  TStatementQueries statement;
  statement.DatabaseLocation = databaseLocation;
  statement.LoadText(text);
  std::vector<std::uint8_t> kinds;
  do {
    kinds.push_back(statement.ParseNextStatement().Kind());
  } while (statement.MoreStatements());
  return kinds;
}

void CheckSingleSelect(std::string_view text, const std::string& databaseLocation) {
  const std::vector<std::uint8_t> kinds = StatementKinds(text, databaseLocation);
  if (kinds.size() != 1 || kinds.front() != skSelect)
    RaiseSqlError("Only a single SELECT statement is allowed here");
}

void CheckTableReferences(const TStatementQueries& statement, bool allowPaths) {
  if (allowPaths || statement.TableReferences.empty()) return;
  const std::string home = statement.StatementDatabase();
  std::string homeFolder;  // made for the first reference that needs it
  for (const TTableReference& reference : statement.TableReferences) {
    if (reference.InMemory) continue;
    // A table named without a path lies in the statement's own database.
    if (reference.DatabaseName == home) continue;
    if (SameTextIgnoringCase(reference.DatabaseName, kMemoryDatabaseName)) continue;
    if (homeFolder.empty()) homeFolder = FolderText(home);
    if (SameTextIgnoringCase(FolderText(reference.DatabaseName), homeFolder)) continue;
    RaiseSqlError("Table '" + reference.Text + "' in " + reference.Clause +
                  " lies outside the database of the statement");
  }
}

}  // namespace ldb

// The parse side of an SQL statement object: the expression parser that
// tokenises the text, every TDataQuery of the statement being run, its "?"
// parameter tokens and every table reference the text made.
//
// One statement of a script is parsed at a time: ParseNextStatement drops
// the previous statement's queries and parses the next one into a fresh
// master. Nothing here opens a table; the references are resolved to
// database and table names only, so that CheckTableReferences can decide in
// one place whether the statement stays inside its own database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/sql_statement_model.h"

namespace ldb {

// A table the statement text names, as resolved at parse time.
struct TTableReference {
  std::string Clause;        // "FROM", "INTO", "CREATE TABLE", "LASTAUTOINC", ...
  std::string Text;          // as written (two names joined by "\")
  std::string DatabaseName;  // "Memory" for the in-memory database
  std::string TableName;
  bool InMemory = false;
};

// Splits a written table text into database and table names: "/" counts as
// "\", ".DAT" is dropped, MEMORY names the in-memory database, a text with a
// path part names that directory, anything else lies in `statementDatabase`.
void ResolveTableText(const std::string& text, bool inMemory, const std::string& statementDatabase,
                      std::string& databaseName, std::string& tableName);

class TStatementQueries : public IQueryStatement {
 public:
  // `database` may be null (a parse without a database, as tests make); the
  // location then comes from DatabaseLocation.
  explicit TStatementQueries(TDataDirectory* database = nullptr);
  ~TStatementQueries() override;
  TStatementQueries(const TStatementQueries&) = delete;
  TStatementQueries& operator=(const TStatementQueries&) = delete;

  TDataDirectory* Database;
  // The statement's database directory when no directory object is given.
  std::string DatabaseLocation;
  TExpressionParser Parser{this};
  TDataQuery* MasterQuery = nullptr;
  // The master first, then the other queries in the order the parse made them.
  std::vector<std::unique_ptr<TDataQuery>> Queries;
  // "?" tokens in text order; the tokens belong to the queries' trees.
  std::vector<TExpToken*> Params;
  std::vector<TTableReference> TableReferences;
  // Whether tables may lie outside the statement's database and "Memory"
  // (the session's choice); checked after every parse.
  bool AllowPaths = false;
  // Asked for the password of an encrypted table being opened; true means
  // try again.
  std::function<bool()> PasswordCallback;
  bool AskPassword() const { return PasswordCallback ? PasswordCallback() : false; }
  // Told the percentage done of the running statement; may set the abort flag.
  std::function<void(int percent, bool& abort)> ProgressCallback;

  // The directory tables without a path of their own lie in.
  std::string StatementDatabase() const;
  // StatementDatabase as it was when the text was loaded: the parse
  // resolves the text's tables against it without asking each time.
  const std::string& ParseDatabase() const { return parseDatabase_; }

  // Loads the text and reads its first token.
  void LoadText(std::string_view text);
  // Frees every query, creates a new master and parses the next statement
  // of the text into it; then checks where its tables lie.
  TDataQuery& ParseNextStatement();
  // Whether the text holds a further statement.
  bool MoreStatements() const { return !Parser.IsTokenKind(tkEnd); }
  void FreeQueries();
  TDataQuery& NewQuery();
  // Whether nothing was parsed, loaded or asked of it since it was made:
  // it holds what a fresh one would but for its settings.
  bool Blank() const {
    return unparsedMaster_ != nullptr && Queries.size() == 1 && Queries.front().get() == unparsedMaster_ &&
           MasterQuery == unparsedMaster_ && Params.empty() && TableReferences.empty() && !loaded_;
  }
  std::int32_t IndexOfQuery(const TDataQuery* query) const;

  void AddTableReference(const std::string& clause, const std::string& text, bool inMemory);
  // As AddTableReference, with the names ResolveTableText gave for the text.
  void AddResolvedTableReference(const std::string& clause, const std::string& text, bool inMemory,
                                 const std::string& databaseName, const std::string& tableName);

  // IQueryStatement
  void AddParameter(TExpToken& token) override { Params.push_back(&token); }
  IDataQuery& CreateQuery() override { return NewQuery(); }

 private:
  // The master made with the statement object while no parse has used it.
  TDataQuery* unparsedMaster_ = nullptr;
  std::string parseDatabase_;
  bool loaded_ = false;  // a text was loaded
};

// The kinds of every statement of a script, in order; parse errors raise.
std::vector<std::uint8_t> StatementKinds(std::string_view text, const std::string& databaseLocation = {});

// Raises 11949 unless the text is exactly one SELECT statement.
void CheckSingleSelect(std::string_view text, const std::string& databaseLocation = {});

// Raises 11949 for the first table reference that lies outside the
// statement's database and the in-memory database, unless paths are allowed.
void CheckTableReferences(const TStatementQueries& statement, bool allowPaths);

}  // namespace ldb

// Prepared statements kept by their text between statement objects of one
// database, so that a text met again is neither parsed nor bound again.
//
// An INSERT's key is its text with the literals that are only values cut
// out, each leaving its kind in its place; the literal's text is given to
// the kept statement when it is taken: 100,000 INSERT texts that differ
// only in their values share one prepared statement. Only the items of an
// INSERT's VALUES list that are a single number or quoted text are lifted
// so. A lifted literal that the bind reads by its value (a text going into
// a date column) is pinned: the kept statement serves that literal text
// only. A SELECT, UPDATE or DELETE is kept under its very text: its
// literals (TOP n, ORDER BY column numbers, LIKE patterns, conditions) may
// steer the plan. A SELECT asked for live or canned, or with another row
// count, is another key.
//
// A kept statement holds no table open and no use of its database: other
// processes lock its tables as if it did not exist. Taking it opens its
// tables again and compares each with the structure it was bound to
// (columns, language and sort; the indexes where it reads rows); a table
// dropped, renamed, made again otherwise or restructured (by this process
// or another) since then makes it be dropped, and the text is prepared
// anew. A SELECT keeps its result table, emptied, only while the database
// could park it (small, held in memory, as made, outside a transaction);
// letting go of the parked tables lets go of the kept statements too.
//
// What is kept: an INSERT ... VALUES of one table, and a SELECT (canned,
// its sub-selects too), UPDATE or DELETE, whose tables all lie in the
// statement's own database, without LASTAUTOINC or WITH LOCKS; a script
// of several statements, anything else, is prepared each time as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/statement_queries.h"

namespace ldb {

// A statement text as the cache knows it: its key and the literals the key
// leaves out, in text order.
struct TStatementShape {
  struct TLiteral {
    std::size_t Item = 0;  // the VALUES item it stands for, from 0
    std::uint8_t Kind = 0;  // tkInteger, tkFloat or tkSingleQuoted
    std::string Text;       // as written, quotes included
    // Set when the bound statement holds the value as more than a value
    // (a text read as a date, a literal typed by its value): the kept
    // statement then serves this very literal text only.
    bool Pinned = false;
  };
  std::string Key;
  std::vector<TLiteral> Literals;
};

// The shape of a text; false when the text does not read as tokens (its
// parse will say why) or is of a kind no statement is kept of.
bool ShapeOfStatement(std::string_view text, TStatementShape& shape);

// Whether the bound statement may be kept under the shape: of a kind the
// cache holds. Pins each lifted literal that does not stand alone as the
// value it fills.
bool StatementCanBeKept(const TStatementQueries& queries, TStatementShape& shape);

// Keeps a bound statement that StatementCanBeKept allowed: its table is
// closed and its database let go. Takes `queries` when it keeps it.
void KeepStatement(TDataDirectory& directory, const TStatementShape& shape,
                   std::unique_ptr<TStatementQueries>& queries);

// The statement kept under the shape's key, its table open again and its
// literals those of the shape; null when there is none or it no longer fits
// its table. `settings` gives the callbacks and path choice the statement
// takes over before its table opens.
std::unique_ptr<TStatementQueries> TakeKeptStatement(TDataDirectory& directory, const TStatementShape& shape,
                                                     const TStatementQueries& settings);

// A parse side for a new statement object of the database: the blank one
// a taken statement stood in for, or a new one. Its settings are the
// defaults (no paths, no callbacks).
std::unique_ptr<TStatementQueries> MakeStatementQueries(TDataDirectory& directory);

// Keeps `queries` for the next MakeStatementQueries when it is blank (see
// TStatementQueries::Blank) and of this database; frees it otherwise.
void KeepBlankQueries(TDataDirectory& directory, std::unique_ptr<TStatementQueries> queries);

// How many statements the database keeps.
std::size_t KeptStatementCount(const TDataDirectory& directory);

}  // namespace ldb

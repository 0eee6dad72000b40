// Prepared statements kept by their text between statement objects of one
// database, so that a text met again is neither parsed nor bound again.
//
// The key is the text as tokens (comments and spacing left out). Where a
// literal is only a value, the key holds its kind in its place and the
// literal's text is given to the kept statement when it is taken: 100,000
// INSERT texts that differ only in their values share one prepared
// statement. Only the items of an INSERT's VALUES list that are a single
// number or quoted text are lifted so; every other literal (TOP n, ORDER BY
// column numbers, LIKE patterns, conditions) stays part of the key, since
// the plan may depend on its value. A lifted literal that the bind reads
// by its value (a text going into a date column) is pinned: the kept
// statement serves that literal text only.
//
// A kept statement holds no table open and no use of its database: other
// processes lock its tables as if it did not exist. Taking it opens its
// table again and compares the table's columns with those it was bound
// to; a table dropped, renamed, made again or restructured (by this process
// or another) since then makes it be dropped, and the text is prepared anew.
//
// What is kept: an INSERT ... VALUES of one table of the statement's own
// database, without sub-selects or LASTAUTOINC; anything else is prepared
// each time as before.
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
// parse will say why) or is no INSERT (no other statement is kept).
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

// How many statements the database keeps.
std::size_t KeptStatementCount(const TDataDirectory& directory);

}  // namespace ldb

// OCCURS(text IN column) > 0 and OCCURS(UPPER(text) IN UPPER(column)) > 0
// answered with the help of the full-text index: the records holding a word
// that contains the text are the only ones that can pass.
//
// Contract:
//   - A text made only of word characters lies inside one word of the field
//     wherever it occurs, so the records whose indexed words contain it (or
//     a word cut at the longest length) include every record that passes;
//     the filter then tests those records alone, so the answer is the record
//     scan's, record for record.
//   - Without case, where the index marks the records whose words do not
//     stand for their text, a record passes when one of its words holds the
//     text and it is not marked; the marked ones are tested, candidates or
//     not (a word cut at its longest length can hide the text).
//   - The index is not asked when it could miss a record: a table with a
//     language other than the standard one, a text with a character that is
//     not a word character (or, without case, whose lower-case forms are
//     not), a text inside a stop word, an empty text, a column outside the
//     text index, a remote cursor.
#pragma once

#include <string>

#include "engine/cursor/data_cursor.h"
#include "engine/expressions/exp_token.h"

namespace ldb {

struct TTextPartQuery {
  int FieldNumber = 0;
  // The text as the index's keys hold it (upper case).
  std::string Part;
  // The text as the condition searches for it, and whether it searches the
  // upper-cased field.
  std::string Wanted;
  bool AnyCase = false;
  // Without case, on an index whose records carry their marks: the words
  // answer alone for every record but the marked ones.
  bool Marks = false;
};

// The index's question for a comparison node, when it can answer it.
bool TextPartQueryFor(TDataCursor& cursor, const TExpToken& node, TTextPartQuery& query);

// The node's test of one record, as the evaluator answers it: a memo's
// stored text is searched where it is read, without a value token per
// record; anything else goes to the evaluator.
TFilterCallback TextPartRecordTest(const TExpToken& node, const TTextPartQuery& query);

// Whether a row the cursor serves holds the text (the query's field as the
// table defines it, whatever fields the cursor's view shows): the test of
// the rows a look-up named from the index's words without reading them.
// A value it cannot read here is not judged (true).
TFilterCallback TextPartServedTest(TDataCursor& cursor, const TTextPartQuery& query);

}  // namespace ldb

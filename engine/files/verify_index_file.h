// Checks of the index file beyond what opening it needs.
//
// TIndexFile::CheckHeader (declared with the file) refuses, at table open, a
// header whose descriptors do not fit the table's fields; VerifyHeader
// reports every such finding to the verify log and, in repair mode, corrects
// what it can in the held header. VerifyIndexPages walks the pages of one
// index: the tree level by level and the free list, each page visited once,
// so a page cycle or a tree deeper than a descent may go ends the walk with
// a finding instead of a loop. The index contents themselves are rebuilt by
// the table's repair, above this layer; a page finding here only says so.
//
// The table's field descriptors come from its data file; the index layer only
// reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/cursor_callbacks.h"
#include "engine/files/data_file.h"
#include "engine/files/index_file.h"

namespace ldb {

// Raises 12035 or 8961 at the first finding; changes nothing.
void CheckIndexHeader(const TIndexFile& file, const std::vector<TFieldDescriptor>& fields);

// True when nothing was found. Every finding is one line to cursor.DoVerifyLog;
// with verifyOnly clear the held header is corrected and marked modified.
bool VerifyIndexHeader(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly,
                       const std::vector<TFieldDescriptor>& fields);

// True when the pages of the cursor's index are sound: kinds, entry counts,
// keys rising in the index's order, level links, subtree counts, depth, and a
// free list of free pages without a cycle. The caller puts the cursor on each
// index in turn, as keys compare by the cursor's index. In repair mode a
// damaged free list is given up (its head becomes 0: the pages it held are
// lost to the index, but no live page can be handed out).
bool VerifyIndexPages(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly);

}  // namespace ldb

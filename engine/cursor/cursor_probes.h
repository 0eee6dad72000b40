// The unique-key probes of a cursor: a join's look-up of one row per outer
// row by the whole key of the current unique index, the tests whether such a
// row exists (one key, or many in ascending order along the leaves), and the
// second integer parts of an index's keys read from its leaves alone.
//
// The cursor makes one with itself and hands it out through Probes(). It is
// handed the parts it reads (the layout, the index, the range) and the
// position, whose point-read flag a probe sets while it reads its record;
// it reaches the cursor only through its public calls.
//
// Invariants:
//   - A probe on a local table neither moves the position nor works out a
//     sequence number; any other order or road takes FindKey's way.
//   - A miss on a shared table is asked again under the table's read lock
//     before it counts, and a key in the older NULL form is asked too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/services/engine_errors.h"

namespace ldb {

class TDataCursor;
// Where the second integers of TCursorProbes's key parts go as the leaves
// are read (cursor_key_parts.cpp).
class TSecondsOut;
struct TCursorLayout;
struct TCursorIndex;
struct TCursorRange;
struct TCursorPosition;

class TCursorProbes {
 public:
  TCursorProbes(TDataCursor& cursor, const TCursorLayout& layout, const TCursorIndex& index,
                const TCursorRange& range, TCursorPosition& position)
      : c_(cursor), layout_(layout), index_(index), range_(range), pos_(position) {}
  TCursorProbes(const TCursorProbes&) = delete;
  TCursorProbes& operator=(const TCursorProbes&) = delete;

  // The record whose whole key in the current unique index the record image
  // `source` gives, copied into recordBuffer (RecordSize bytes); false when
  // no visible record has it. Meant for a join that looks up one row per
  // outer row: on a local table the position does not move, no sequence
  // number is worked out and the record is read once, into the buffer.
  // Other orders and roads take FindKey's way (and its position).
  bool ProbeUniqueKey(const std::uint8_t* source, std::uint8_t* recordBuffer);
  // ProbeUniqueKey for keys asked in ascending order, looked up through the
  // leaf `leaf` as HasUniqueKeyNear does (0 to start; it comes back as the
  // leaf the key belongs in).
  bool ProbeUniqueKeyNear(const std::uint8_t* source, std::uint8_t* recordBuffer, std::int32_t& leaf);
  // Whether ProbeUniqueKey would find a record (HasUniqueKeyNear from the
  // root).
  bool HasUniqueKey(const std::uint8_t* source);
  // Whether ProbeUniqueKey would find a record, asked of the index alone on
  // a local table (no record is read; other roads read it), for keys asked
  // in ascending order: `leaf` (0 to start) keeps the leaf the last key was
  // looked up in, and a key that falls inside it is looked up there without
  // a descent from the root.
  bool HasUniqueKeyNear(const std::uint8_t* source, std::int32_t& leaf);
  // HasUniqueKeyNear for `count` values of field `field` at once, each as
  // SetField takes it, `valueSize` bytes apart; found[i] is 1 where it
  // holds. Values of a unique index of that field alone, in its ascending
  // order, take one walk along the leaves (cursor_keys_in_order.cpp).
  void HasUniqueKeysInOrder(int field, const std::uint8_t* values, std::size_t valueSize, std::size_t count,
                            std::vector<std::uint8_t>& found);
  // The record numbers of the current index's entries that the filters let
  // show and whose key's first field holds the value that field has in the
  // record image `source`, in key order: a join's look-up of the rows of one
  // key of an index that is not unique. Keys asked in ascending order start
  // from the leaf `leaf` (0 to start; kept as HasUniqueKeyNear keeps it).
  // False, with links empty, when the index has no such key (a NULL, a
  // value its first field cannot hold) or is no index of the table.
  bool LinksOfFirstField(const std::uint8_t* source, std::vector<std::int32_t>& links, std::int32_t& leaf);
  // The first field's values of the current index's entries that the
  // filters let show, each with its record number, in key order (NULL
  // first fields left out): a join that asks for many keys of the index
  // looks them up in memory. Read from the leaves alone, in one pass that
  // sees one state of the table. False, with nothing gathered, unless the
  // first field is an ascending four-byte integer.
  bool FirstIntegersOfKeys(std::vector<std::pair<std::int32_t, std::int32_t>>& entries);
  // Record n, met among the current index's entries, into recordBuffer as
  // ProbeUniqueKey reads its record; false when it is deleted.
  bool ReadEntryRecord(std::int32_t n, std::uint8_t* recordBuffer);
  // The second field's values, an integer, of the current index's keys
  // whose first field equals each of `firsts` (stored bytes of a first
  // field's value): one ascending run per value, runEnds[i] the end of the
  // i-th; NULL seconds left out. Read from the leaves alone, in one pass
  // that sees one state of the table (cursor_key_parts.cpp). False, with
  // nothing gathered, when the keys do not hold such a second field.
  bool SecondIntegersOfKeys(const std::vector<std::vector<std::uint8_t>>& firsts, std::vector<std::int32_t>& seconds,
                            std::vector<std::size_t>& runEnds);
  // The values SecondIntegersOfKeys gives, as a set of those from `least`
  // on: marks (all 0 when handed over) set to 1 at v - least for each v
  // below least + marks.size(), the others passed. Keys to be tested
  // against the values ask a byte each, and the values are never listed.
  // When one value's keys are most of the index, the second values of all
  // the other keys (NULL first fields too) are marked instead, and
  // othersMarked is set: a value the table holds is then one of those asked
  // exactly when it is unmarked.
  bool MarkSecondIntegersOfKeys(const std::vector<std::vector<std::uint8_t>>& firsts, std::int64_t least,
                                std::vector<std::uint8_t>& marks, bool& othersMarked);

 private:
  // The open cursor, else LDB_NOTINITIALIZED.
  void RequireOpen() const;
  [[noreturn]] void RaiseError(TErrorCode code) const;
  // The unique index's entry for the record image's key (0 none), looked
  // up as ProbeUniqueKey does, when ProbesUniqueKeyInIndex.
  bool ProbesUniqueKeyInIndex() const;
  std::int32_t UniqueKeyLink(const std::uint8_t* source);
  // BuildIndexKey for a look-up by the key alone: a unique key of one plain
  // integer is written without BuildIndexKey's general road, the buffer zero
  // only through its first eight bytes.
  bool BuildProbeKey(const std::uint8_t* source, std::uint8_t* key) const;
  // Whether the record a probe read is live and holds the source's key.
  bool ProbedRecordFits(const std::uint8_t* source, const std::uint8_t* record);
  // UniqueKeyLink through the leaf `leaf` (LinkOfKeyNear), for
  // HasUniqueKeyNear and ProbeUniqueKeyNear.
  std::int32_t UniqueKeyLinkNear(const std::uint8_t* source, std::int32_t& leaf);
  // The walk of SecondIntegersOfKeys and MarkSecondIntegersOfKeys.
  // othersTaken (null: never) is set when the keys outside the one range
  // were walked instead: those below it, then those above it.
  bool WalkSecondIntegers(const std::vector<std::vector<std::uint8_t>>& firsts, TSecondsOut& out, bool* othersTaken);

  TDataCursor& c_;
  const TCursorLayout& layout_;
  const TCursorIndex& index_;
  const TCursorRange& range_;
  TCursorPosition& pos_;
};

}  // namespace ldb

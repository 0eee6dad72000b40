// The cursor's own state and inner steps, as the cursor tests look at them:
// positions, locks and flags a test checks directly, and the key helpers the
// filters and the index upkeep use. Production code goes through the
// cursor's public face and its collaborators instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_records.h"
#include "engine/cursor/cursor_probes.h"
#include "engine/cursor/cursor_bounds.h"
#include "engine/cursor/data_cursor.h"

namespace ldb {

// Opens the cursor's inner state and steps to tests through static functions that take the cursor
// as their first argument and keep no state of their own. State accessors return references into
// the layout, position, options, index and change parts, so an assignment through them takes
// effect at once and updates nothing that depends on it. The step functions pass their arguments
// on to the collaborator that does the work, or to a free function of the engine. Calls that come
// in pairs, such as GetRecord with ReleaseRecord and BeginWrite with EndWrite, are left to the
// test to balance.
struct TCursorTestAccess {
  using C = TDataCursor;

  // ---- state ----
  static std::string& TableName(C& c) { return c.layout_.TableName; }
  static std::vector<TFieldDescriptor>& Fields(C& c) { return c.layout_.Fields; }
  // Kept apart from the Fields vector: a test that adds or removes a descriptor there has to set
  // this count itself.
  static std::uint16_t& FieldCount(C& c) { return c.layout_.FieldCount; }
  static std::uint16_t& RecordSize(C& c) { return c.layout_.RecordSize; }
  static std::int32_t& RecordNo(C& c) { return c.pos_.RecordNo; }
  // A member separate from RecordNo. Assigning one of them neither moves the other nor loads a
  // record.
  static std::int32_t& PhysicalRecord(C& c) { return c.pos_.PhysicalRecord; }
  static bool& Bof(C& c) { return c.pos_.Bof; }
  static bool& Eof(C& c) { return c.pos_.Eof; }
  static std::int32_t& LockedRecord(C& c) { return c.Changes().lockedRecord_; }
  // A flag held by the change part. ChangedByOthers below asks the lock part instead, so the two
  // can be checked against each other.
  static bool& ChangedByOther(C& c) { return c.Changes().othersChanged_; }
  static bool& HasChecks(C& c) { return c.layout_.HasChecks; }
  static bool& HasDefaults(C& c) { return c.layout_.HasDefaults; }
  static bool& HasComputedFields(C& c) { return c.layout_.HasComputedFields; }
  static bool& HasAutoInc(C& c) { return c.layout_.HasAutoInc; }
  static std::string& IndexName(C& c) { return c.index_.Name; }
  // Read-only on purpose of use: an expression is put in place through SetFieldExpression, which
  // goes through the computed part.
  static const std::vector<TExpTree>& FieldExpressions(C& c) { return c.Fields().Computed().Expressions(); }
  // The open-time settings, also while the cursor is open.
  static TCursorOptions& Options(C& c) { return c.options_; }
  // The same member that Options(c).ReadAheadCount names, so a change through either shows in
  // both.
  static std::int32_t& ReadAheadCount(C& c) { return c.options_.ReadAheadCount; }
  static const std::uint8_t* CurrentRecordImage(const C& c) { return c.records_->CurrentRecordImage(); }
  static const std::uint8_t* CurrentKey(const C& c) { return c.Navigator().CurrentKey(); }
  // Reads the size stored with the current index, while KeyLength asks the navigator. A test
  // should pick the one it means.
  static std::uint16_t CurrentKeySize(const C& c) { return c.index_.KeySize; }
  static const std::string& CurrentIndexName(const C& c) { return c.index_.Name; }
  // Follows the position's page pointer directly, so the cursor must already stand on an index
  // page.
  static std::uint32_t CurrentPageNumber(const C& c) { return c.pos_.Page->PageNumber; }
  static std::int32_t GetRangeFirst(const C& c) { return c.range_.First; }
  static std::int32_t GetRangeLast(const C& c) { return c.range_.Last; }
  static bool IsPhysicalOrder(const C& c) { return c.IsPhysicalOrder(); }
  static std::uint16_t KeyLength(const C& c) { return c.Navigator().KeyLength(); }

  // ---- counts and fields ----
  static std::int32_t TableRecordCount(const C& c) { return ldb::TableRecordCount(c); }
  // The ldb:: prefix is required. Inside this struct the bare name finds this member first, and
  // the call would recurse without end.
  static std::int32_t PhysicalRecordCount(const C& c) { return ldb::PhysicalRecordCount(c); }
  static std::int32_t GetLastRecordID(C& c) { return c.GetLastRecordID(); }
  static int CursorFieldNumberByName(const C& c, const std::string& name) { return c.Fields().FieldNumberByName(name); }
  static const TFieldDescriptor& FindCursorFieldByName(const C& c, const std::string& name) {
    return c.Fields().FindFieldByName(name);
  }
  static void CheckRecordConstraints(C& c, const std::uint8_t* image) { c.Changes().CheckRecordConstraints(image); }
  static void SetFieldExpression(C& c, int fieldNo, TExpTree expression) {
    // The tree arrives by value and is moved on, so a caller that passes a temporary pays for no
    // copy here.
    c.Fields().Computed().SetExpression(fieldNo, std::move(expression));
  }
  static void ComputeFields(C& c, std::uint8_t* image) { c.Fields().Compute(image); }
  static void PositionLast(C& c) { c.Navigator().PositionLast(); }

  // ---- keys and ranges ----
  static bool HasUniqueKey(C& c, const std::uint8_t* source) { return c.Probes().HasUniqueKey(source); }
  static bool SetComparisonRange(C& c, int code, const std::uint8_t* value, int partialLength = 0) {
    return c.Filters().SetComparisonRange(code, value, partialLength);
  }
  // The key is the caller's own writable buffer and must hold at least n bytes.
  static bool IncrementKey(const C& c, std::uint8_t* key, int n) { return c.filtersPart_->IncrementKey(key, n); }
  static bool DecrementKey(const C& c, std::uint8_t* key, int n) { return c.filtersPart_->DecrementKey(key, n); }
  static void ClearRange(C& c) { c.Bounds().ClearRange(); }
  // Works for the index the cursor has selected, so choose the slot first, as ForEachKey does.
  // Check the result before using the key bytes.
  static bool BuildKey(const C& c, const std::uint8_t* image, std::uint8_t* key,
                       const std::uint8_t* idSource = nullptr) {
    return BuildIndexKey(c, image, key, idSource);
  }
  static void BuildRecordIDKey(const C& c, const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource) {
    c.Index().BuildRecordIDKey(image, key, idSource);
  }
  static void SetIndexSlot(C& c, int slot) { c.SetIndexSlot(slot); }
  static int CompareKeys(C& c, const std::uint8_t* a, const std::uint8_t* b, int n) { return c.CompareKeys(a, b, n); }
  // Acts on the table behind the cursor, not on a part of the cursor itself.
  static void DiscardBuffers(C& c, bool trim, bool reread) { c.table_->DiscardBuffers(trim, reread); }

  // ---- records of the table ----
  static bool GetRecord(C& c, std::int32_t n, TRecord*& record, bool readAhead, bool forward) {
    return c.Records().GetRecord(n, record, readAhead, forward);
  }
  // Copy or derive what is needed from the record before this call; ForEachKey builds its key
  // first and releases afterwards.
  static void ReleaseRecord(C& c, TRecord*& record) { c.Records().ReleaseRecord(record); }
  static std::int32_t CountConsecutiveRecords(C& c, std::int32_t limit, int direction) {
    return c.CountConsecutiveRecords(limit, direction);
  }
  static void BeginWrite(C& c) { c.Locks().BeginWrite(); }
  // Nothing ends the write automatically: a failed ASSERT_ after BeginWrite returns from the test
  // body and skips this call.
  static void EndWrite(C& c) { c.Locks().EndWrite(); }
  static bool ChangedByOthers(const C& c) { return c.locks_->ChangedByOthers(); }
};

}  // namespace ldb

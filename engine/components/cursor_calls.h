// Calls of cursor operations that are still being written on other
// branches (record changes, filters, table upgrade, closed-table versions).
// Each call compiles against whatever TDataCursor offers: while the
// operation is missing, the call raises "not available" instead of
// breaking the build, and it starts to work as soon as the cursor has it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/components/component_errors.h"
#include "engine/services/value_texts.h"
#include "engine/tables/data_table.h"

namespace ldb::cursorcall {

[[noreturn]] inline void NotAvailable(const char* what) {
  DatabaseError(std::string("The operation is not available: ") + what);
}

template <class C>
void AppendRecord(C& c, std::uint8_t* buffer) {
  if constexpr (requires { c.AppendRecord(buffer, true); })
    c.AppendRecord(buffer, true);
  else if constexpr (requires { c.AppendRecord(buffer); })
    c.AppendRecord(buffer);
  else
    NotAvailable("append record");
}

template <class C>
void ModifyRecord(C& c, std::uint8_t* buffer) {
  if constexpr (requires { c.ModifyRecord(buffer, true); })
    c.ModifyRecord(buffer, true);
  else if constexpr (requires { c.ModifyRecord(buffer); })
    c.ModifyRecord(buffer);
  else
    NotAvailable("modify record");
}

template <class C>
void DeleteRecord(C& c, std::uint8_t* buffer) {
  if constexpr (requires { c.DeleteRecord(buffer, true); })
    c.DeleteRecord(buffer, true);
  else if constexpr (requires { c.DeleteRecord(buffer); })
    c.DeleteRecord(buffer);
  else
    NotAvailable("delete record");
}

template <class C>
void CancelRecord(C& c) {
  if constexpr (requires { c.CancelRecord(); }) c.CancelRecord();
}

// Fields' default values; a cleared record while the cursor has no defaults.
template <class C>
void InitRecordDefaults(C& c, std::uint8_t* buffer) {
  if constexpr (requires { c.InitRecordDefaults(buffer); })
    c.InitRecordDefaults(buffer);
  else
    c.ClearRecordBuffer(buffer);
}

// The current record read for editing, locked where the cursor can lock.
template <class C>
auto GetCurrentRecordForEdit(C& c, std::uint8_t* buffer) {
  if constexpr (requires { c.GetCurrentRecord(buffer, true); })
    return c.GetCurrentRecord(buffer, true);
  else
    return c.GetCurrentRecord(buffer);
}

template <class C>
void UpgradeTable(C& c, bool progress, bool log) {
  if constexpr (requires { c.UpgradeTable(progress, log); })
    c.UpgradeTable(progress, log);
  else
    NotAvailable("upgrade table");
}

// The format version text of a closed cursor's table, read from its header
// where the cursor can; else the table is opened for a moment.
template <class C>
std::string TableVersionText(C& c) {
  if constexpr (requires(std::string& s) { c.GetTableVersionText(s); }) {
    std::string text;
    c.GetTableVersionText(text);
    return text;
  } else {
    c.Open();
    const std::string text = VersionIndexToText(c.GetTable()->GetTableVersion());
    c.Close();
    return text;
  }
}

}  // namespace ldb::cursorcall

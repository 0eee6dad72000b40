// Calls of cursor operations that are still being written on another
// branch (table upgrade, closed-table versions).
// Each call compiles against whatever TDataCursor offers: while the
// operation is missing, the call raises "not available" instead of
// breaking the build, and it starts to work as soon as the cursor has it.
#pragma once

#include <concepts>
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
  if constexpr (requires { { c.GetTableVersionText() } -> std::convertible_to<std::string>; }) {
    return c.GetTableVersionText();
  } else {
    c.Open();
    const std::string text = VersionIndexToText(c.GetTable()->GetTableVersion());
    c.Close();
    return text;
  }
}

// The user major version of a closed cursor's table, likewise.
template <class C>
std::uint16_t UserMajorVersion(C& c) {
  if constexpr (requires { { c.GetUserMajorVersion() } -> std::convertible_to<std::uint16_t>; }) {
    return c.GetUserMajorVersion();
  } else {
    c.Open();
    const std::uint16_t version = c.GetTable()->GetUserMajorVersion();
    c.Close();
    return version;
  }
}

}  // namespace ldb::cursorcall

// The process-wide objects every session, table and cursor shares while the
// engine is started: the expression-token pool, the records-bitmap pool, the
// file registry, plus the Windows 95 flag. (The library lock, held while the
// run time's format settings are replaced, is the locales' own and lives for
// the whole process, as does their collation-map cache.)
//
// Engine start creates them (CreateLibraryGlobals) and engine stop frees them
// in the reverse order (FreeLibraryGlobals); both run under the start/stop
// lock of engine_start.cpp, never while another thread uses the engine. Each
// object guards itself.
#pragma once

#include <cstdint>

namespace ldb {

void CreateLibraryGlobals();
void FreeLibraryGlobals();
bool LibraryGlobalsExist();

bool IsWindows95Flag();

// Frees a heap block and clears the reference; nothing for an empty one.
template <class T>
void FreeMemAndNil(T*& pointer) {
  delete pointer;
  pointer = nullptr;
}

// The socket layer's error handler of the remote transport: does nothing.
void IgnoreSocketError();

}  // namespace ldb

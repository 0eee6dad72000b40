// Engine start and stop: the library globals and the engine session, and the
// reference to the current engine session that the session components switch.
//
// StopEngine frees the session StartEngine made (whatever the reference names
// at that moment), so a session owned elsewhere is never freed twice.
//
// One lock, owned here, serialises start, stop and the globals they create
// and free; a second start while started and a stop while stopped do nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace ldb {

class TDataSession;

void StartEngine();
void StopEngine();
bool EngineStarted();
// Raises LDB_NOTINITIALIZED while the engine is stopped.
TDataSession& GetEngineSession();
void SetEngineSession(TDataSession* session);
std::unique_ptr<TDataSession> CreateDataSession(std::int32_t serverFlag = 0);
// Frees the session (nothing for none); when it is the current engine
// session, the reference goes back to the session made at start.
void FreeDataSession(std::unique_ptr<TDataSession>& session);

}  // namespace ldb

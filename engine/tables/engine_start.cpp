#include "engine/tables/engine_start.h"

#include <memory>
#include <mutex>

#include "engine/services/engine_errors.h"
#include "engine/tables/data_session.h"
#include "engine/tables/library_globals.h"

namespace ldb {

namespace {

struct TEngineState {
  std::recursive_mutex lock;
  bool started = false;
  std::unique_ptr<TDataSession> own;  // made by StartEngine
  TDataSession* session = nullptr;    // the current engine session
};

// For the whole process: the engine may be stopped from a static destructor.
TEngineState& State() {
  static TEngineState& state = *new TEngineState;
  return state;
}

}  // namespace

void StartEngine() {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (s.started) return;
  CreateLibraryGlobals();
  try {
    s.own = std::make_unique<TDataSession>(0);
  } catch (...) {
    FreeLibraryGlobals();
    throw;
  }
  s.session = s.own.get();
  s.started = true;
}

void StopEngine() {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!s.started) return;
  // Only the session made at start is freed here: a session component's own
  // session belongs to its component, which frees it.
  s.session = nullptr;
  s.own.reset();
  FreeLibraryGlobals();
  s.started = false;
}

bool EngineStarted() {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  return s.started;
}

TDataSession& GetEngineSession() {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  if (!s.started || !s.session) RaiseEngineError(LDB_NOTINITIALIZED);
  return *s.session;
}

void SetEngineSession(TDataSession* session) {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  s.session = session;
}

std::unique_ptr<TDataSession> CreateDataSession(std::int32_t serverFlag) {
  return std::make_unique<TDataSession>(serverFlag);
}

void FreeDataSession(std::unique_ptr<TDataSession>& session) {
  TEngineState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // The reference must not outlive the session it names.
  if (session && s.session == session.get()) s.session = s.own.get();
  session.reset();
}

}  // namespace ldb

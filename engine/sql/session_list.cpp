/*
 * Keeps session pointers in the order they were added, along with a bit set of the automatic
 * numbers in use, both under one lock. Searches run from the front, so the earliest match wins,
 * and the empty name leads to the session flagged as default. Lookups return bare pointers after
 * letting go of the lock, so a caller must make sure the session outlives their use.
 */
#include "engine/sql/session_list.h"

#include <algorithm>

#include "engine/services/engine_exception.h"
#include "engine/services/text_routines.h"

namespace ldb {

void TLDBSessionList::AddSession(TLDBSessionItem& session) {
  std::lock_guard hold(lock_);
  if (sessions_.empty()) session.IsDefaultSession = true;
  sessions_.push_back(&session);
}

void TLDBSessionList::RemoveSession(TLDBSessionItem& session) {
  std::lock_guard hold(lock_);
  const auto found = std::find(sessions_.begin(), sessions_.end(), &session);
  if (found != sessions_.end()) sessions_.erase(found);
}

void TLDBSessionList::FreeAllSessions() {
  // The delete runs after the lock is released, and the list is read afresh each round, so a
  // destructor may call RemoveSession, which then finds no entry and changes nothing.
  for (;;) {
    TLDBSessionItem* last = nullptr;
    {
      std::lock_guard hold(lock_);
      if (sessions_.empty()) return;
      last = sessions_.back();
      // Taken off first, so a session whose destructor does not remove itself
      // cannot be destroyed twice.
      sessions_.pop_back();
    }
    delete last;
  }
}

TLDBSessionItem* TLDBSessionList::DefaultSession() const {
  std::lock_guard hold(lock_);
  for (TLDBSessionItem* session : sessions_)
    if (session->IsDefaultSession) return session;
  return nullptr;
}

TLDBSessionItem* TLDBSessionList::FindSession(const std::string& name) const {
  if (name.empty()) return DefaultSession();
  std::lock_guard hold(lock_);
  for (TLDBSessionItem* session : sessions_)
    if (SameTextIgnoringCase(session->SessionName(), name)) return session;
  return nullptr;
}

TLDBSessionItem& TLDBSessionList::GetSession(const std::string& name) const {
  TLDBSessionItem* session = FindSession(name);
  if (session == nullptr) throw EDatabaseError("Session name " + name + " is not valid.");
  return *session;
}

std::size_t TLDBSessionList::Count() const {
  std::lock_guard hold(lock_);
  return sessions_.size();
}

int TLDBSessionList::TakeAutoSessionNumber() {
  std::lock_guard hold(lock_);
  // Zero is not handed out, so numbers run from 1 to 1023; with 1 and 3 taken the next is 2.
  for (std::size_t n = 1; n < autoNumbers_.size(); ++n)
    if (!autoNumbers_.test(n)) {
      autoNumbers_.set(n);
      return static_cast<int>(n);
    }
  throw EDatabaseError("No automatic session name is free");
}

void TLDBSessionList::ReleaseAutoSessionNumber(int number) {
  std::lock_guard hold(lock_);
  // Numbers outside the set are ignored; bitset::reset would throw for them.
  if (number > 0 && static_cast<std::size_t>(number) < autoNumbers_.size()) autoNumbers_.reset(number);
}

TLDBSessionList& Sessions() {
  static TLDBSessionList list;
  return list;
}

TLDBSessionItem* GetDefaultSession() { return Sessions().DefaultSession(); }

bool NameIsPath(const std::string& name) { return HasPathCharacters(name); }

}  // namespace ldb

// The process-wide list of session components and the session lock.
//
// Sessions add themselves in their constructor and remove themselves in
// their destructor; the list itself owns nothing until FreeAllSessions,
// which destroys every listed session, last first (each destructor then
// removes its own entry). The first session ever added is marked as the
// default one. The list's lock is held only inside its own operations and
// takes no other lock; the session lock is a separate one that the session
// components take around engine work.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ldb {

// What the list needs of a session component.
class TLDBSessionItem {
 public:
  virtual ~TLDBSessionItem() = default;
  virtual std::string SessionName() const = 0;
  bool IsDefaultSession = false;
};

class TLDBSessionList {
 public:
  TLDBSessionList() = default;
  ~TLDBSessionList() { FreeAllSessions(); }
  TLDBSessionList(const TLDBSessionList&) = delete;
  TLDBSessionList& operator=(const TLDBSessionList&) = delete;

  // Marks the session as default when the list is empty, then appends it.
  void AddSession(TLDBSessionItem& session);
  void RemoveSession(TLDBSessionItem& session);
  // Destroys every session, from the last to the first.
  void FreeAllSessions();
  // The empty name gives the default session; otherwise the first session
  // whose name equals `name` without regard to case, or nullptr.
  TLDBSessionItem* FindSession(const std::string& name) const;
  // As FindSession; an unknown name raises EDatabaseError
  // "Session name <name> is not valid."
  TLDBSessionItem& GetSession(const std::string& name) const;
  TLDBSessionItem* DefaultSession() const;
  std::size_t Count() const;

  // Auto-session numbers: the lowest free number is taken and marked used.
  int TakeAutoSessionNumber();
  void ReleaseAutoSessionNumber(int number);

  // The process-wide session lock.
  std::recursive_mutex& SessionLock() { return sessionLock_; }

 private:
  mutable std::recursive_mutex lock_;
  std::vector<TLDBSessionItem*> sessions_;
  std::bitset<1024> autoNumbers_;
  std::recursive_mutex sessionLock_;
};

// The one list of the process, made on first use.
TLDBSessionList& Sessions();
// The session marked default ("Default", made by the components at start);
// nullptr before one exists.
TLDBSessionItem* GetDefaultSession();

// True for the empty name and for a name holding ':' or '\' (a path rather
// than a database name). Names are Windows-1252 single-byte text, so every
// '\' counts.
bool NameIsPath(const std::string& name);

}  // namespace ldb

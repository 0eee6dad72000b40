// Whether a file's name still names the file held open, asked of the
// kernel's change events (inotify) instead of a stat each time.
//
// A table kept open between statements asks, each time it is taken back,
// whether its names still name the files it holds (another process may have
// swapped them in a restructure, renamed or deleted them). A stat per file
// answers that at the cost of a system call each; here the answer comes
// from the events of the folders the name is resolved through: every
// folder from the root down to the file's own watches for a name of the
// path being created, removed, renamed or given other attributes (and for
// the folder itself going). While none of those came since the last stat
// that found the file, the name still names it with the attributes that
// stat saw, and no stat is needed; one read of the event queue per take
// back serves every file.
//
// The kernel queues an event before the call that made the change returns,
// so a change another process made before it let go of its exclusive share
// mode is in the queue once ours is taken back. Only names resolved through
// folders of local file systems whose every change goes through this
// kernel are watched; a relative path, one through a symbolic link or a
// "." or ".." part, a network or user-space file system, a process without
// inotify (or over its limits) and a fork's child (which shares its
// parent's queue) take a stat each time, as before.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/files.h"

namespace plat {

// Reads the change events queued since the last call (one system call when
// there are none). Call after taking back the share modes of the files
// whose names NameWatch::PathNamesFile is then asked about.
void CollectNameChanges();

// A round of asks about files of which nothing was taken back, such as the
// tables one statement describes from what they hold: any read of the queue
// that began after the round began serves them all, since a change another
// process completed before the round began was queued before it. Without
// share modes taken back, nothing orders a later change before the asks
// anyway: they answer as of that read. Open on this thread while the object
// lives; rounds nest and the innermost counts.
class NameChangeRound {
 public:
  NameChangeRound();
  ~NameChangeRound();
  NameChangeRound(const NameChangeRound&) = delete;
  NameChangeRound& operator=(const NameChangeRound&) = delete;

 private:
  friend void CollectNameChangesOfRound();
  std::uint64_t mark_;  // the reads of the queue begun when the round began
  NameChangeRound* outer_;
};

// As CollectNameChanges, without reading when a read began (in any thread)
// since this thread's open round began; with no round open, it reads. Nor
// does it read when the queue, which signals the thread that last read
// here, has not signalled since the last read: the signal reaches the
// thread before any system call of its returns, so a change ordered before
// the call by that call (a wait for the process that made it, say) is
// read. Not for asks that follow a take-back of share modes: those need a
// read begun after the take-back, which CollectNameChanges is.
void CollectNameChangesOfRound();

// One file's name, watched. Not thread-safe on its own: its owner guards it.
class NameWatch {
 public:
  // As plat::PathNamesFile, but without a system call while no watched
  // change came (CollectNameChanges) since the last answer of 1 for `path`.
  int PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes);
  // Forgets the last answer: the next call asks the disk.
  void Forget() { known_ = false; }

 private:
  bool known_ = false;
  std::string path_;
  FileIdentity identity_;
  std::int32_t attributes_ = 0;
  // The watches' generation when the last stat began (see name_watch.cpp).
  std::uint64_t generation_ = 0;
};

}  // namespace plat

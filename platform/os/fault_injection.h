// Failure injection for tests.
//
// A test arms a fault and the next matching operations of platform/os fail as
// the real condition would make them fail, with the same errno:
//   NoSpace       writes, truncations and flushes fail with ENOSPC;
//   ReadOnlyMedia opens and creations that ask for write access fail with EROFS;
//   LockBusy      byte-range locks are refused with kLockViolation;
//   CrossDevice   moves by name act as between two file systems (they copy,
//                 flush and unlink instead of renaming).
// The hook is process-global and thread-safe; production code never arms it,
// and an unarmed check costs an atomic count and load.
#pragma once

namespace plat {

enum class FaultKind { NoSpace, ReadOnlyMedia, LockBusy, CrossDevice };

// The next `count` operations of the kind fail; a negative count arms the
// fault until it is disarmed.
void ArmFault(FaultKind kind, int count = -1);
void DisarmFault(FaultKind kind);
void DisarmAllFaults();
// A disk that fills up part way: the first `passing` operations of the kind
// go through, then `count` fail (a negative count: every later one, until
// the fault is disarmed).
void ArmFaultAfter(FaultKind kind, long passing, int count = -1);
// How many operations of the kind have been checked since the last reset,
// armed or not: a dry run counts the steps a fault can hit.
long FaultChecks(FaultKind kind);
void ResetFaultChecks();

// Used by platform/os: true (and one use consumed) when the fault is armed.
bool ConsumeFault(FaultKind kind);

// Crash simulation: after `writes` more file writes go through, the process
// is killed with SIGKILL just before the next one, as a kill -9 at that
// instant would leave the files. A negative count disarms it. The writes
// are counted whether armed or not, so a dry run can count a change's writes.
void ArmCrashAfterWrites(long writes);
long CountedWrites();
void ResetWriteCount();
// Used by platform/os before each file write.
void BeforeFileWrite();
// The same for changes of names in folders (unlink, rmdir, rename, symlink
// through platform/os): a kill -9 between the steps of a removal or a
// switch.
void ArmCrashAfterNameChanges(long changes);
// Used by platform/os before each change of a name.
void BeforeNameChange();

// Arms a fault for the life of the object.
class ScopedFault {
 public:
  explicit ScopedFault(FaultKind kind, int count = -1) : kind_(kind) { ArmFault(kind, count); }
  ~ScopedFault() { DisarmFault(kind_); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  FaultKind kind_;
};

}  // namespace plat

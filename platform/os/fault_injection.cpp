/*
 * Holds process-wide atomic counters, indexed by FaultKind, that decide whether a checked
 * operation fails, and two countdowns that kill the process before a chosen write or name change.
 * Arming calls only store numbers; ConsumeFault, BeforeFileWrite and BeforeNameChange spend them
 * from whichever thread arrives. The arrays have four slots, so another FaultKind needs them
 * enlarged.
 */
#include "platform/os/fault_injection.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace plat {
namespace {

// Remaining uses per kind: 0 unarmed, negative armed until disarmed.
std::array<std::atomic<int>, 4> remaining{};
// Uses that still pass before an armed fault hits, and checks counted.
std::array<std::atomic<long>, 4> passingFirst{};
std::array<std::atomic<long>, 4> checks{};

// Writes (name changes) left before the crash; negative when no crash is
// armed.
std::atomic<long> crashCountdown{-1};
std::atomic<long> writesSeen{0};
std::atomic<long> nameCrashCountdown{-1};

std::atomic<int>& Slot(FaultKind kind) { return remaining[static_cast<std::size_t>(kind)]; }

// Armed with 2, two calls lower the count to 1 and 0 and return; the third finds 0 and dies.
void CountDownToCrash(std::atomic<long>& countdown) {
  long left = countdown.load();
  while (left >= 0) {
    if (left == 0) {
      kill(getpid(), SIGKILL);
      // Holds this thread until the signal lands, so the operation cannot slip through.
      pause();
    }
    if (countdown.compare_exchange_weak(left, left - 1)) return;
  }
}

}  // namespace

void ArmFault(FaultKind kind, int count) {
  passingFirst[static_cast<std::size_t>(kind)].store(0);
  Slot(kind).store(count < 0 ? -1 : count);
}

void ArmFaultAfter(FaultKind kind, long passing, int count) {
  // Stored before the slot, which ConsumeFault loads first: a thread that sees the new slot value
  // also sees its pass count.
  passingFirst[static_cast<std::size_t>(kind)].store(passing < 0 ? 0 : passing);
  Slot(kind).store(count < 0 ? -1 : count);
}

void DisarmFault(FaultKind kind) {
  Slot(kind).store(0);
  passingFirst[static_cast<std::size_t>(kind)].store(0);
}

void DisarmAllFaults() {
  for (auto& slot : remaining) slot.store(0);
  for (auto& passing : passingFirst) passing.store(0);
}

long FaultChecks(FaultKind kind) { return checks[static_cast<std::size_t>(kind)].load(); }

void ResetFaultChecks() {
  for (auto& count : checks) count.store(0);
}

bool ConsumeFault(FaultKind kind) {
  checks[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
  std::atomic<int>& slot = Slot(kind);
  int value = slot.load();
  if (value == 0) return false;
  std::atomic<long>& passing = passingFirst[static_cast<std::size_t>(kind)];
  // With passing 2 and count 1, two checks return false here, the third fails its operation, and
  // later ones pass.
  for (long left = passing.load(); left > 0;) {
    if (passing.compare_exchange_weak(left, left - 1)) return false;
  }
  while (value != 0) {
    if (value < 0) return true;
    // If another thread took the last use, value reloads as 0 and this check passes.
    if (slot.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}

void ArmCrashAfterWrites(long writes) { crashCountdown.store(writes < 0 ? -1 : writes); }

long CountedWrites() { return writesSeen.load(); }

void ResetWriteCount() { writesSeen.store(0); }

void BeforeFileWrite() {
  writesSeen.fetch_add(1);
  CountDownToCrash(crashCountdown);
}

void ArmCrashAfterNameChanges(long changes) { nameCrashCountdown.store(changes < 0 ? -1 : changes); }

void BeforeNameChange() { CountDownToCrash(nameCrashCountdown); }

}  // namespace plat

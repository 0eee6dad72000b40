#include "platform/os/fault_injection.h"

#include <array>
#include <atomic>

namespace plat {
namespace {

// Remaining uses per kind: 0 unarmed, negative armed until disarmed.
std::array<std::atomic<int>, 4> remaining{};

std::atomic<int>& Slot(FaultKind kind) { return remaining[static_cast<std::size_t>(kind)]; }

}  // namespace

void ArmFault(FaultKind kind, int count) { Slot(kind).store(count < 0 ? -1 : count); }

void DisarmFault(FaultKind kind) { Slot(kind).store(0); }

void DisarmAllFaults() {
  for (auto& slot : remaining) slot.store(0);
}

bool ConsumeFault(FaultKind kind) {
  std::atomic<int>& slot = Slot(kind);
  int value = slot.load();
  while (value != 0) {
    if (value < 0) return true;
    if (slot.compare_exchange_weak(value, value - 1)) return true;
  }
  return false;
}

}  // namespace plat

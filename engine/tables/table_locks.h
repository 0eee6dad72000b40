// Locks of several tables at once, taken so that no two processes can each
// hold one the other waits for.
#pragma once

#include <cstddef>
#include <functional>

namespace ldb {

// Takes one lock of each of `count` tables, given in the common order
// (TransactionOrderKey): tryOnce(i) tries table i's lock once (false: busy,
// nothing taken), release(i) gives it back. With nothing held a lock is
// waited for as long as the file layer waits for one; while others are held
// it is tried only kTriesWhileHolding times, then every lock taken goes back
// and the round starts again. A process that holds that lock and waits for
// one of ours (one that took them in another order) can then go on.
// Returns count when every lock is held; otherwise the index of the lock
// that stayed busy for the file layer's whole patience, with none held. A
// failure of tryOnce gives back what was taken and passes on.
inline constexpr int kTriesWhileHolding = 64;
std::size_t LockEachInOrder(std::size_t count, const std::function<bool(std::size_t)>& tryOnce,
                            const std::function<void(std::size_t)>& release);

}  // namespace ldb

#include "platform/os/name_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/os/system.h"

namespace plat {
namespace {

// What may change the file a name resolves to, or its attributes: a name
// made, removed or moved in a watched folder, attributes changed (the
// read-only bit), the folder itself removed or moved.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose every change goes through this kernel (a network or
// user-space one may change on another host, unseen by inotify).
bool LocalFileSystem(const std::string& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: return true;
    default: return false;
  }
}

// A round may skip the read of the queue when the kernel has not told the
// reading thread that events came: the queue signals its owner thread
// (F_SETOWN_EX) when an event is queued, and the signal reaches that thread
// before any system call of its returns, so a change ordered before the
// round by anything the thread did is known. SIGURG is ignored by default,
// so a stray one harms no process that never asked for it. The handler
// turns the signals off until the next read: one interruption per read at
// most, however busy the watched folders.
constexpr int kQueueSignal = SIGURG;
// A read at least this often whatever the signals say, should the host
// take the signal over or block it later.
constexpr std::int64_t kSafetyReadMs = 10;

std::atomic<bool> queueSignalled{false};
std::atomic<int> signalledQueue{-1};
std::atomic<int> queueFlagsWithoutSignals{0};

void OnQueueSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  // Off before the flag: a read that clears the flag turns them on again
  // after this, never before.
  const int queue = signalledQueue.load();
  if (queue >= 0) fcntl(queue, F_SETFL, queueFlagsWithoutSignals.load());
  queueSignalled.store(true);
  errno = saved;
}

std::int64_t CoarseMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The owner epoch this thread took the queue's signals in (0: none), and
// the one in which it last found it blocks the signal.
thread_local std::uint64_t signalEpochOfThread = 0;
thread_local std::uint64_t blockedInEpoch = 0;

std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

// The process's one event queue and what it watches. The generation moves
// with every event that may concern a watched name (names compared
// case-blind, as a name may be found so), with a lost watch and with a lost
// event (queue overflow); a folder path's watch is looked up again after any
// such move, as the path may now lead elsewhere.
struct TWatches {
  std::mutex lock;
  int queue = -1;
  bool unavailable = false;
  std::uint32_t owner = 0;
  std::uint64_t generation = 1;
  std::uint64_t reads = 0;  // reads of the queue begun (NameChangeRound)
  // Moves whenever the queue's signals change owner, or stop.
  std::uint64_t signalEpoch = 1;
  bool signalsOn = false;         // the queue signals signalEpoch's thread
  bool signalsUnusable = false;   // the signal is another's, or fcntl refused
  std::int64_t lastReadMs = 0;
  std::unordered_map<int, std::vector<std::string>> names;  // by watch: the folded names watched there
  std::unordered_map<std::string, int> folders;             // folder path -> its watch

  void Moved() {
    ++generation;
    folders.clear();
  }

  // A fork's child shares its parent's queue: reading it would take the
  // parent's events, so the child starts a queue of its own.
  void LeaveParentsQueue() {
    if (queue < 0 || owner == ProcessId()) return;
    signalledQueue.store(-1);
    close(queue);
    queue = -1;
    signalsOn = false;
    ++signalEpoch;
    names.clear();
    Moved();
  }

  // Whether this thread owns the queue's signals and none came since the
  // last read: then no event is queued that a read would find.
  bool Quiet() {
    LeaveParentsQueue();
    return queue >= 0 && signalsOn && signalEpochOfThread == signalEpoch && !queueSignalled.load() &&
           CoarseMs() - lastReadMs < kSafetyReadMs;
  }

  // Makes the queue signal this thread from now on (the caller reads next).
  void TakeSignals() {
    if (queue < 0 || signalsUnusable || signalEpochOfThread == signalEpoch || blockedInEpoch == signalEpoch) return;
    struct sigaction current {};
    if (sigaction(kQueueSignal, nullptr, &current) != 0) return;
    if (!((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnQueueSignal)) {
      if ((current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
        signalsUnusable = true;  // the host handles this signal
        return;
      }
      struct sigaction handler {};
      handler.sa_sigaction = OnQueueSignal;
      handler.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&handler.sa_mask);
      if (sigaction(kQueueSignal, &handler, nullptr) != 0) {
        signalsUnusable = true;
        return;
      }
    }
    // A thread blocking the signal would never hear of an event.
    sigset_t blocked;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, kQueueSignal)) {
      blockedInEpoch = signalEpoch;
      return;
    }
    const f_owner_ex self{F_OWNER_TID, static_cast<pid_t>(ThreadId())};
    const int flags = fcntl(queue, F_GETFL);
    if (flags < 0 || fcntl(queue, F_SETSIG, kQueueSignal) != 0 || fcntl(queue, F_SETOWN_EX, &self) != 0) {
      signalsUnusable = true;
      return;
    }
    queueFlagsWithoutSignals.store(flags & ~O_ASYNC);
    signalledQueue.store(queue);
    // Set as if a signal came: the read that follows turns them on.
    queueSignalled.store(true);
    signalsOn = true;
    signalEpochOfThread = ++signalEpoch;
  }

  bool Open() {
    LeaveParentsQueue();
    if (queue >= 0) return true;
    if (unavailable) return false;
    queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue < 0) {
      unavailable = true;
      return false;
    }
    owner = ProcessId();
    return true;
  }

  bool Concerns(const inotify_event& event) const {
    if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return true;
    if (event.len == 0) return true;  // the folder's own attributes
    const auto watched = names.find(event.wd);
    if (watched == names.end()) return false;
    const std::string name = Folded(event.name);
    for (const std::string& n : watched->second)
      if (n == name) return true;
    return false;
  }

  void Collect() {
    ++reads;
    LeaveParentsQueue();
    if (queue < 0) return;
    lastReadMs = CoarseMs();
    // Cleared before the read, turned on again after the clear: an event
    // queued from here on is either read below or signalled.
    if (signalsOn && queueSignalled.exchange(false) &&
        fcntl(queue, F_SETFL, queueFlagsWithoutSignals.load() | O_ASYNC) != 0) {
      signalsOn = false;
      ++signalEpoch;
    }
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = read(queue, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) Moved();
        return;
      }
      bool moved = false;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto& event = *reinterpret_cast<const inotify_event*>(buffer + at);
        if (event.mask & IN_IGNORED) names.erase(event.wd);
        moved = moved || Concerns(event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      }
      if (moved) Moved();
      // A read that left room for another event of any size emptied the queue.
      if (got + static_cast<ssize_t>(sizeof(inotify_event) + NAME_MAX + 1) <= static_cast<ssize_t>(sizeof buffer))
        return;
    }
  }

  // Watches every folder `path` is resolved through for the name it is
  // resolved by there; false when the path cannot be watched so.
  bool Watch(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.back() == '/' || !Open()) return false;
    std::size_t start = 1;
    std::string folder = "/";
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                    : slash - start);
      if (part.empty() || part == "." || part == "..") return false;
      int watch;
      if (const auto known = folders.find(folder); known != folders.end()) {
        watch = known->second;
      } else {
        // Below the root no folder is followed through a symbolic link: the
        // link's own target could change unseen.
        watch = LocalFileSystem(folder) ? inotify_add_watch(queue, folder.c_str(),
                                                            kEvents | IN_ONLYDIR | (folder == "/" ? 0 : IN_DONT_FOLLOW))
                                        : -1;
        // A folder that cannot be watched is not tried again until a watched change.
        folders.emplace(folder, watch);
      }
      if (watch < 0) return false;
      std::vector<std::string>& watched = names[watch];
      std::string name = Folded(part);
      bool present = false;
      for (const std::string& n : watched) present = present || n == name;
      if (!present) watched.push_back(std::move(name));
      if (slash == std::string::npos) return true;
      folder = path.substr(0, slash);
      start = slash + 1;
    }
  }
};

TWatches& Watches() {
  // Never destroyed: tables close at exit after static destructors may run.
  static TWatches* watches = new TWatches;
  return *watches;
}

thread_local NameChangeRound* openRound = nullptr;

}  // namespace

void CollectNameChanges() {
  TWatches& watches = Watches();
  std::lock_guard<std::mutex> guard(watches.lock);
  watches.Collect();
}

NameChangeRound::NameChangeRound() : outer_(openRound) {
  TWatches& watches = Watches();
  std::lock_guard<std::mutex> guard(watches.lock);
  // Taken under the lock: no read is under way, so any read counted later
  // begins after this point.
  mark_ = watches.reads;
  openRound = this;
}

NameChangeRound::~NameChangeRound() { openRound = outer_; }

void CollectNameChangesOfRound() {
  TWatches& watches = Watches();
  std::lock_guard<std::mutex> guard(watches.lock);
  if (openRound != nullptr && watches.reads != openRound->mark_) return;
  if (watches.Quiet()) return;
  watches.TakeSignals();
  watches.Collect();
}

int NameWatch::PathNamesFile(const std::string& path, const FileIdentity& identity, std::int32_t& attributes) {
  TWatches& watches = Watches();
  std::uint64_t generation;
  bool watched;
  {
    std::lock_guard<std::mutex> guard(watches.lock);
    watches.LeaveParentsQueue();
    if (known_ && watches.generation == generation_ && path == path_ && identity.device == identity_.device &&
        identity.inode == identity_.inode) {
      attributes = attributes_;
      return 1;
    }
    known_ = false;
    // The watches stand before the stat: a change after it is an event.
    watched = watches.Watch(path);
    generation = watches.generation;
  }
  bool isLink = false;
  const int named = plat::PathNamesFile(path, identity, attributes, isLink);
  if (named == 1 && watched && !isLink) {
    known_ = true;
    path_ = path;
    identity_ = identity;
    attributes_ = attributes;
    generation_ = generation;
  }
  return named;
}

}  // namespace plat

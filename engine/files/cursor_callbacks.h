// The cursor as the index layer sees it.
//
// B-tree pages never order keys themselves: every comparison goes through the
// cursor that works on the index, because the order depends on the cursor's
// current index (locale, descending fields). The B-tree maintenance records
// its way down the tree in the cursor's descent path, so the cursor can find
// the pages again after an insert or delete. The page cache asks the cursor to
// resynchronise before it reads from disk, and the data file asks it how many
// records follow in the current order for read-ahead. The cursor layer sits
// above this one and implements TIndexCursor; tests use a small stand-in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ldb {

// A descent never goes deeper than this many levels.
inline constexpr int kMaxIndexLevels = 64;

// Level 1 is the root. For level L, PathEntries[L] is the entry position in
// the page at level L (0 during an insert means "before the first entry") and
// PathPages[L] is the number of that page's parent (0 at level 1).
class TDescentPath {
 public:
  int Level() const { return PathLevel; }
  void SetLevel(int level) { PathLevel = level; }

  std::int32_t PathEntry() const { return PathEntries[PathLevel]; }
  void SetPathEntry(std::int32_t n) { PathEntries[PathLevel] = n; }
  std::int32_t PathPage() const { return PathPages[PathLevel]; }
  void SetPathPage(std::int32_t n) { PathPages[PathLevel] = n; }

  std::int32_t EntryAt(int level) const { return PathEntries[level]; }
  void SetEntryAt(int level, std::int32_t n) { PathEntries[level] = n; }
  std::int32_t PageAt(int level) const { return PathPages[level]; }

  void ClearPathEntries() { PathEntries.fill(0); }
  void ClearPathPages() { PathPages.fill(0); }

  // Callers check the depth limit before going down.
  void PushPathLevel() {
    if (PathLevel < kMaxIndexLevels) ++PathLevel;
  }
  void PopPathLevel() {
    if (PathLevel > 1) --PathLevel;
  }

 private:
  int PathLevel = 1;
  // Index 0 is unused so that levels index the arrays directly.
  std::array<std::int32_t, kMaxIndexLevels + 1> PathPages{};
  std::array<std::int32_t, kMaxIndexLevels + 1> PathEntries{};
};

class TIndexCursor {
 public:
  virtual ~TIndexCursor() = default;

  // -1, 0 or 1 over the first n bytes of two keys of the current index.
  virtual int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) = 0;

  // True when CompareKeys of the current index gives exactly the order of
  // the key images as unsigned bytes (no locale collation, nothing
  // descending). Page searches then compare the images themselves, which
  // gives the same positions without a call per comparison.
  virtual bool KeysCompareAsBytes() const { return false; }

  // Index slot (0-32) the cursor works on.
  virtual int IndexSlot() const = 0;

  virtual TDescentPath& DescentPath() = 0;

  // Called before a page or record is read from disk when change detection
  // is not strict: true when another process had changed the table and the
  // cursor has resynchronised (the caller then starts its operation again).
  virtual bool SyncWithTable() = 0;

  // Records (the current one included) that follow (direction 1) or precede
  // the current one in the current order with physical numbers that run on
  // without a gap, at most limit.
  virtual std::int32_t CountConsecutiveRecords(std::int32_t limit, int direction) = 0;

  // One line of a verify or repair run.
  virtual void DoVerifyLog(const std::string& text) = 0;
};

}  // namespace ldb

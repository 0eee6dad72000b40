/*
 * Checks an index file's header descriptors against the table's fields, and the pages of one index
 * against each other. CheckIndexHeader raises at the first descriptor that does not fit.
 * VerifyIndexHeader hands the same descriptors to THeaderVerifier, which logs what it finds and,
 * in repair mode, writes corrected copies back slot by slot before a closing step removes marked
 * slots. VerifyIndexPages hands the cursor's index to TPageWalker, which walks the tree and then
 * the free list. Both verifiers report through the cursor's verify log and return false once
 * something is found.
 */
#include "engine/files/verify_index_file.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "engine/services/engine_exception.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/text_routines.h"

namespace ldb {

namespace {

constexpr int kMaxKeyLength = 522;
constexpr int kLogLineLimit = 255;

// Judges the first character after trimming, so " Name" and "_x" pass while "1st" and a blank name
// fail. Bytes 128 to 254 pass as letters; 255 does not.
bool ValidNameStart(const std::string& name) {
  const std::string t(base::TrimSpaces(name));
  if (t.empty()) return false;
  const unsigned c = AnsiUpperChar(std::uint8_t(t[0]));
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 128 && c <= 254);
}

const TFieldDescriptor* FindField(const std::vector<TFieldDescriptor>& fields, std::uint16_t number) {
  // 0 marks an unused place in a descriptor's field list, so it must not match a field, even one
  // whose own number is 0.
  if (number == 0) return nullptr;
  for (const TFieldDescriptor& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

// Works from the type and the declared size instead of any stored size the descriptor holds, then
// adds one byte per field. CheckSlotFields and VerifyFields both sum this, so open and verify
// agree on the key length.
int KeyPartLength(const TFieldDescriptor& field) {
  const std::uint8_t stored = FieldPhysicalSize(field.Type(), field.DeclaredSize());
  return FieldKeySize(field.Type(), stored) + 1;
}

bool IsTextIndexField(const TFieldDescriptor& field) {
  return field.Type() == kFieldString || (field.Type() == kFieldBlob && field.Subtype() == kSubtypeMemo);
}

// Another secondary slot (with laterOnly, a later one: a pair is then found
// from its first slot) whose trimmed name equals this one's without case.
bool HasDuplicateName(const TIndexFile& file, int slot, int count, bool laterOnly = false) {
  const std::string name(base::TrimSpaces(file.GetIndexDescriptor(slot).Name()));
  for (int other = laterOnly ? slot + 1 : 1; other <= count; ++other)
    if (other != slot && SameTextIgnoringCase(base::TrimSpaces(file.GetIndexDescriptor(other).Name()), name)) return true;
  return false;
}

// 0 stands for "no page" and passes here. TIndexFile judges any other number for the given slot.
bool ValidPage(const TIndexFile& file, int slot, std::int32_t n) { return n == 0 || file.ValidPageLink(slot, n); }

void CheckPages(const TIndexFile& file, int slot, const TIndexDescriptor& d) {
  for (std::int32_t n : {d.RootPage(), d.FreePage(), d.DataRootPage()})
    if (!ValidPage(file, slot, n)) file.RaiseError(LDB_HEADERCORRUPT);
}

// Field numbers of one slot: a 0 ends the list, but not when a non-zero
// number follows. Returns the key length.
int CheckSlotFields(const TIndexFile& file, int slot, const TIndexDescriptor& d,
                    const std::vector<TFieldDescriptor>& fields) {
  // An internal primary index may have no table field at all, which is why an unknown number is
  // tolerated for it below.
  const bool internalPrimary = slot == kPrimarySlot && file.GetInternalPrimaryIndex();
  int length = 0;
  for (int i = 0; i < kMaxIndexFields; ++i) {
    const std::uint16_t number = d.FieldNumber(i);
    if (number == 0) {
      // The numbers must be packed to the front: 3, 5, 0 is accepted, while 3, 0, 5 raises because
      // 5 follows the end of the list.
      for (int j = i + 1; j < kMaxIndexFields; ++j)
        if (d.FieldNumber(j) != 0) file.RaiseError(LDB_HEADERCORRUPT);
      break;
    }
    const TFieldDescriptor* field = FindField(fields, number);
    if (!field) {
      if (internalPrimary) break;
      file.RaiseError(LDB_HEADERCORRUPT);
    }
    // The text slot takes only string and memo fields, while every other slot refuses BLOB fields,
    // memos included.
    if (slot == kTextIndexSlot ? !IsTextIndexField(*field) : field->IsBlob()) file.RaiseError(LDB_HEADERCORRUPT);
    length += KeyPartLength(*field);
  }
  return length;
}

}  // namespace

void CheckIndexHeader(const TIndexFile& file, const std::vector<TFieldDescriptor>& fields) {
  // The version is tested before any descriptor is read, so a table of another version is refused
  // as such and not as a corrupt one.
  if (file.HeaderImage()[idxhdr::kVersion] != kIndexTableVersion) file.RaiseError(LDB_OLDVERSION);
  const int count = file.GetSecondaryIndexCount();
  // Must come before the loop, which uses the count as its last slot number.
  if (count > kMaxSecondaryIndexes) file.RaiseError(LDB_HEADERCORRUPT);
  for (int slot = 0; slot <= count; ++slot) {
    const TIndexDescriptor d = file.GetIndexDescriptor(slot);
    if (slot > 0 && (!ValidNameStart(d.Name()) || HasDuplicateName(file, slot, count)))
      file.RaiseError(LDB_HEADERCORRUPT);
    const bool internalPrimary = slot == kPrimarySlot && file.GetInternalPrimaryIndex();
    // The primary slot carries no name, and it must be unique unless it is the internal primary
    // index.
    if (slot == kPrimarySlot && (!d.Name().empty() || (!d.Unique() && !internalPrimary)))
      file.RaiseError(LDB_HEADERCORRUPT);
    if (d.FieldCount() > kMaxIndexFields) file.RaiseError(LDB_HEADERCORRUPT);
    const int length = CheckSlotFields(file, slot, d, fields);
    // A key of 522 bytes is accepted and one of 523 refused. Length 0 means no field was found,
    // which only an internal primary index may have.
    if (length > kMaxKeyLength || (length == 0 && !internalPrimary)) file.RaiseError(LDB_HEADERCORRUPT);
    CheckPages(file, slot, d);
  }
  // The text slot is checked apart from the loop. Its name is not tested and the length that
  // CheckSlotFields returns is not used.
  const TIndexDescriptor text = file.GetIndexDescriptor(kTextIndexSlot);
  if (text.FieldCount() > kMaxIndexFields) file.RaiseError(LDB_HEADERCORRUPT);
  CheckSlotFields(file, kTextIndexSlot, text, fields);
  CheckPages(file, kTextIndexSlot, text);
}

// ---- verify and repair of the header ---------------------------------------------

namespace {

// Verifies the held header for one call of Run. Get returns a copy of a descriptor, and a change
// counts only after Put, so each step reads the slot anew; writing back a copy taken before
// another step's Put would undo that step.
class THeaderVerifier {
 public:
  THeaderVerifier(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly,
                  const std::vector<TFieldDescriptor>& fields)
      : File(file), Cursor(cursor), VerifyOnly(verifyOnly), Fields(fields) {}

  bool Run() {
    // The count is capped, so a damaged value cannot lead the walk beyond the secondary slots.
    const int count = std::min(File.GetSecondaryIndexCount(), kMaxSecondaryIndexes);
    for (int slot = 0; slot <= count; ++slot) VerifySlot(slot, count);
    VerifyTextSlot();
    if (!VerifyOnly) FinishRepair(count);
    return Sound;
  }

 private:
  // Every finding must go through here, since this is what makes Run return false. The text is cut
  // to 255 bytes.
  void Log(std::string text) {
    Sound = false;
    if (text.size() > kLogLineLimit) text.resize(kLogLineLimit);
    Cursor.DoVerifyLog(text);
  }
  std::string Fixed() const { return VerifyOnly ? "" : ", error fixed"; }

  TIndexDescriptor Get(int slot) const { return File.GetIndexDescriptor(slot); }
  void Put(int slot, const TIndexDescriptor& d) { File.StoreRawDescriptor(slot, d); }

  void VerifySlot(int slot, int count) {
    TIndexDescriptor d = Get(slot);
    // Clears a mark left from earlier, so FinishRepair deletes only the slots that this run marks.
    d.Bytes[TIndexDescriptor::kDropMark] = 0;
    Put(slot, d);
    if (slot > 0) VerifyName(slot, count);
    // Done before VerifyKeySize, which expects no record-ID tail on a unique index. No line is
    // logged, so this alone does not change the result of Run.
    if (slot == kPrimarySlot && !VerifyOnly) {
      d = Get(slot);
      if (!d.Name().empty() || !d.Unique()) {
        d.SetName("");
        d.SetUnique(true);
        Put(slot, d);
      }
    }
    const int length = VerifyFields(slot);
    const bool internalPrimary = slot == kPrimarySlot && File.GetInternalPrimaryIndex();
    // Read again because VerifyFields may have removed field numbers; storing the older copy would
    // bring them back.
    d = Get(slot);
    bool dropped = false;
    // A secondary index with no usable field, or with a key over 522 bytes, cannot be kept. It is
    // only marked here: deleting it at once could renumber slots that Run has still to visit.
    if (length > kMaxKeyLength || (length == 0 && slot > 0)) {
      Log("Invalid key size of " + std::to_string(length) + " for index " + d.Name() +
          (VerifyOnly ? "" : ", error fixed and index removed"));
      if (!VerifyOnly) {
        d.Bytes[TIndexDescriptor::kDropMark] = 1;
        Put(slot, d);
      }
      // Set in verify-only mode too, so that VerifyKeySize does not log a second key size finding
      // for the same index.
      dropped = true;
    } else if (length == 0 && slot == kPrimarySlot && !internalPrimary) {
      // With no usable field and the flag clear, the primary slot is taken to be an internal
      // primary index. Repair sets the flag, and the remaining checks are passed over.
      Log("Invalid internal primary index flag in header" + Fixed());
      if (!VerifyOnly) File.SetInternalPrimaryIndex(true);
      return;
    }
    if (!dropped) VerifyKeySize(slot, length);
    VerifyFieldCount(slot);
    VerifyPages(slot);
  }

  void VerifyName(int slot, int count) {
    TIndexDescriptor d = Get(slot);
    if (!ValidNameStart(d.Name())) {
      Log("Invalid index name for index " + d.Name() + Fixed());
      if (!VerifyOnly) Rename(slot);
      // One name finding per slot: the duplicate test is not reached, so the slot is renamed at
      // most once.
      return;
    }
    if (HasDuplicateName(File, slot, count, true)) {
      Log("Duplicate index name for index " + d.Name() + Fixed());
      if (!VerifyOnly) Rename(slot);
    }
  }

  // The leading underscore satisfies ValidNameStart whatever follows it: "1st" becomes "_1st", and
  // an empty name becomes "_".
  void Rename(int slot) {
    TIndexDescriptor d = Get(slot);
    d.SetName("_" + d.Name());  // cut to 30 characters
    Put(slot, d);
  }

  // Walks the field numbers; returns the key length of the valid ones.
  int VerifyFields(int slot) {
    const bool primary = slot == kPrimarySlot;
    int length = 0;
    int examined = 0;
    int i = 0;
    while (i < kMaxIndexFields) {
      // Read on each turn, since a removal below stores a shortened list and then looks at the
      // same position again.
      TIndexDescriptor d = Get(slot);
      const std::uint16_t number = d.FieldNumber(i);
      bool restFree = true;
      for (int j = i + 1; j < kMaxIndexFields; ++j) restFree = restFree && d.FieldNumber(j) == 0;
      // A 0 ends the list only when nothing follows. A 0 with a later number falls through to
      // FindField, which knows no field 0, and is handled as an invalid number.
      if (number == 0 && restFree) break;
      const TFieldDescriptor* field = FindField(Fields, number);
      // A number that names a real field contradicts the internal primary flag. Repair clears the
      // flag and takes the same position again, now as an ordinary primary index.
      if (primary && slot != kTextIndexSlot && File.GetInternalPrimaryIndex()) {
        if (!field) break;
        Log("Invalid internal primary index flag in header" + Fixed());
        if (VerifyOnly) break;
        File.SetInternalPrimaryIndex(false);
        continue;
      }
      if (!field) {
        Log("Invalid field number " + std::to_string(number) + " in index " + d.Name() +
            (VerifyOnly ? "" : ", error fixed and field removed from index"));
        // The unknown number still counts as examined, so 7, 99, 12 with a stored count of 3 gives
        // one finding for 99 and none for the count.
        if (VerifyOnly) {
          ++i;
          ++examined;
          continue;
        }
        // Closes the gap and leaves i where it is: with 99 unknown, 7, 99, 12 becomes 7, 12, and
        // position 1 is examined again as 12. Each removal moves a 0 in at the end, so the loop
        // ends.
        for (int j = i; j + 1 < kMaxIndexFields; ++j) d.SetFieldNumber(j, d.FieldNumber(j + 1));
        d.SetFieldNumber(kMaxIndexFields - 1, 0);
        Put(slot, d);
        continue;
      }
      length += KeyPartLength(*field);
      ++i;
      ++examined;
    }
    Examined = examined;
    return length;
  }

  void VerifyKeySize(int slot, int length) {
    TIndexDescriptor d = Get(slot);
    const bool internalPrimary = slot == kPrimarySlot && File.GetInternalPrimaryIndex();
    // A non-unique index stores the record ID after its fields, so its key is longer by that tail.
    // Unique and internal primary indexes have none.
    const int expected = length + ((!d.Unique() && !internalPrimary) ? kRecordIdTailSize : 0);
    if (d.KeySize() == expected) return;
    // A unique secondary index whose stored size has the record-ID tail says
    // the flag is the damage: made unique by a damaged byte, the index would
    // lose every row with a repeated value in the rebuild. (The other way
    // round the size is mended, which loses nothing.)
    if (slot != kPrimarySlot && d.Unique() && length > 0 && d.KeySize() == length + kRecordIdTailSize) {
      Log("Invalid unique flag for index " + d.Name() + Fixed());
      if (!VerifyOnly) {
        // The stored size already includes the tail, so it is right once the flag is cleared and
        // is left alone.
        d.SetUnique(false);
        Put(slot, d);
      }
      return;
    }
    Log("Invalid key size of " + std::to_string(d.KeySize()) + " for index " + d.Name() + Fixed());
    if (!VerifyOnly) {
      d.SetKeySize(std::uint16_t(expected));
      Put(slot, d);
    }
  }

  // Compares with Examined, so VerifyFields must have run last for this same slot. After a repair
  // that dropped 99 from 7, 99, 12, a stored count of 3 is logged and becomes 2.
  void VerifyFieldCount(int slot) {
    TIndexDescriptor d = Get(slot);
    if (d.FieldCount() == Examined) return;
    Log("Invalid key field count of " + std::to_string(d.FieldCount()) + " for index " + d.Name() + Fixed());
    if (!VerifyOnly) {
      d.SetFieldCount(std::uint8_t(Examined));
      Put(slot, d);
    }
  }

  // A bad page pointer is reported only: the pages it should name are found
  // by rebuilding the index, not here.
  void VerifyPages(int slot) {
    const TIndexDescriptor d = Get(slot);
    const std::string cannot = VerifyOnly ? "" : ", error cannot be fixed";
    if (!ValidPage(File, slot, d.RootPage())) Log("Invalid root page pointer for index " + d.Name() + cannot);
    if (!ValidPage(File, slot, d.FreePage())) Log("Invalid free page pointer for index " + d.Name() + cannot);
    if (!ValidPage(File, slot, d.DataRootPage()))
      Log("Invalid data root page pointer for index " + d.Name() + cannot);
  }

  // The key length is not used here, because FinishRepair gives this slot a fixed key size.
  void VerifyTextSlot() {
    VerifyFields(kTextIndexSlot);
    VerifyFieldCount(kTextIndexSlot);
    VerifyPages(kTextIndexSlot);
  }

  void FinishRepair(int count) {
    // Goes from the highest slot down, so a deletion cannot change the number of a slot still to
    // be visited.
    for (int slot = count; slot >= 0; --slot)
      if (Get(slot).DropMark()) File.DeleteIndexDescriptor(slot, true);
    // The two system slots get these values on every repair, whether or not anything was found.
    // The text slot keeps its field numbers and count, which VerifyTextSlot has already settled.
    TIndexDescriptor deleted = Get(kDeletedIndexSlot);
    deleted.SetName("Sys Deleted");
    deleted.SetKeySize(5);
    deleted.SetCompression(kcNone);
    deleted.SetFieldCount(0);
    for (int i = 0; i < kMaxIndexFields; ++i) deleted.SetFieldNumber(i, 0);
    Put(kDeletedIndexSlot, deleted);
    TIndexDescriptor text = Get(kTextIndexSlot);
    text.SetName("Sys Text");
    text.SetKeySize(68);
    text.SetCompression(kcBoth);
    Put(kTextIndexSlot, text);
    File.SetVersionByte(kIndexTableVersion);
    File.MarkHeaderModified();
  }

  TIndexFile& File;
  TIndexCursor& Cursor;
  bool VerifyOnly;
  const std::vector<TFieldDescriptor>& Fields;
  // Only Log changes this, and nothing sets it back to true.
  bool Sound = true;
  // Number of field entries counted by the latest VerifyFields, kept for VerifyFieldCount.
  int Examined = 0;
};

}  // namespace

bool VerifyIndexHeader(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly,
                       const std::vector<TFieldDescriptor>& fields) {
  return THeaderVerifier(file, cursor, verifyOnly, fields).Run();
}

// ---- walk of the pages ---------------------------------------------------------------

namespace {

// Walks the pages of the index the cursor stands on. Each of the two walks stops at its first
// finding, so one run logs at most two lines.
class TPageWalker {
 public:
  TPageWalker(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly)
      : File(file), Cursor(cursor), VerifyOnly(verifyOnly), Slot(cursor.IndexSlot()),
        Name(file.GetIndexDescriptor(Slot).Name()) {}

  bool Run() {
    // Both results are taken before they are combined. Joining the calls with && would skip the
    // free list, and its repair, whenever the tree is damaged.
    const bool tree = WalkTree();
    const bool freeList = WalkFreeList();
    return tree && freeList;
  }

 private:
  void Report(const std::string& text) {
    std::string line = text;
    if (line.size() > kLogLineLimit) line.resize(kLogLineLimit);
    Cursor.DoVerifyLog(line);
  }

  // Fetches page n: false when it cannot be read or loaded as a page.
  bool Fetch(std::int32_t n, TPageRef& ref) {
    if (!File.ValidPageLink(Slot, n)) return false;
    // An engine error while loading a page becomes a plain false, so a damaged page ends as a
    // finding and does not break off the whole verification.
    try {
      return File.GetPage(Cursor, n, ref.Out());
    } catch (const ELDBEngineError&) {
      return false;
    }
  }

  struct TNode {
    std::int32_t Page;
    std::int64_t Count;  // the parent's subtree count, -1 when not kept
  };

  // Level by level from the root: every page a B-tree page of the kind its
  // level needs, met once, linked to its neighbours, with the records its
  // parent counts; all leaves on one level, at most 64 levels.
  bool WalkTree() {
    const std::int32_t root = File.RootPageNumber(Slot);
    if (root == 0) return true;
    std::unordered_set<std::int32_t> seen;
    // The root has no parent to count its records, hence -1.
    std::vector<TNode> level{{root, -1}};
    for (int depth = 1; !level.empty(); ++depth) {
      if (depth > kMaxIndexLevels) return TreeFinding(level.front().Page);
      std::vector<TNode> below;
      bool leaves = false;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const TNode node = level[i];
        // The set spans all levels, so it catches a link back to a higher page as well as two
        // parents naming the same page.
        if (!seen.insert(node.Page).second) return TreeFinding(node.Page);
        TPageRef page(File);
        // The order matters: Fetch must succeed before the page is looked at, and KindFits turns
        // away pages of the wrong kind before their keys are compared.
        if (!Fetch(node.Page, page) || page->Freed || !KindFits(*page, depth, i == 0 ? -1 : leaves) ||
            !KeysAscend(*page))
          return TreeFinding(node.Page);
        leaves = page->IsLeaf();
        // The expected neighbours come from the parents' order. In a level of pages 5, 9, 12, page
        // 9 must link back to 5 and on to 12, page 5 back to 0 and page 12 on to 0.
        const std::uint32_t prev = i == 0 ? 0 : std::uint32_t(level[i - 1].Page);
        const std::uint32_t next = i + 1 == level.size() ? 0 : std::uint32_t(level[i + 1].Page);
        if (page->PrevPage != prev || page->NextPage != next) return TreeFinding(node.Page);
        if (node.Count >= 0 && page->SubtreeTotal() != node.Count) return TreeFinding(node.Page);
        if (page->IsLeaf()) continue;
        for (int e = 1; e <= page->EntryCount; ++e)
          below.push_back({page->GetEntryLink(e), page->KeepsSubtreeCounts() ? page->GetSubtreeCount(e) : -1});
      }
      // Below a level of leaves nothing was collected, so the swap leaves the level empty and ends
      // the loop.
      level.swap(below);
    }
    return true;
  }

  // Every key of an index is distinct (a non-unique key ends in the record
  // ID), so the keys of a page rise strictly in the index's order.
  bool KeysAscend(TPage& page) {
    // Starts at the second entry, so a page with one key passes. Equal keys fail as well as
    // falling ones.
    for (int e = 2; e <= page.EntryCount; ++e)
      if (Cursor.CompareKeys(page.GetEntryKey(e - 1), page.GetEntryKey(e), page.KeySize) >= 0) return false;
    return true;
  }

  // leavesOfLevel: -1 for the first page of a level, else whether the level's
  // first page was a leaf.
  static bool KindFits(const TPage& page, int depth, int leavesOfLevel) {
    // Relies on the order of the kinds, with the tree kinds not above pkRootLeaf. An empty page is
    // refused, the root included: an index without keys has root page 0.
    if (page.Kind > pkRootLeaf || page.EntryCount == 0) return false;
    if (page.IsRoot() != (depth == 1)) return false;
    // An internal root must have at least two entries.
    if (page.Kind == pkRootInternal && page.EntryCount < 2) return false;
    return leavesOfLevel < 0 || bool(leavesOfLevel) == page.IsLeaf();
  }

  // Always returns false, so WalkTree can log and stop in one statement. Repair changes nothing in
  // the tree.
  bool TreeFinding(std::int32_t page) {
    Report("Invalid index page " + std::to_string(page) + " in index " + Name +
           (VerifyOnly ? "" : ", error cannot be fixed"));
    return false;
  }

  // Every page on the free list is a free page, none twice.
  bool WalkFreeList() {
    std::unordered_set<std::int32_t> seen;
    std::int32_t n = File.GetIndexDescriptor(Slot).FreePage();
    while (n != 0) {
      TPageRef page(File);
      // The insert comes first, so a list running 4, 7, 4 stops at the second 4 without loading it
      // again.
      if (!seen.insert(n).second || !Fetch(n, page) || !LooksFree(*page)) {
        Report("Invalid free page list for index " + Name + (VerifyOnly ? "" : ", error fixed"));
        if (!VerifyOnly) File.SetFreePageNumber(Slot, 0);
        return false;
      }
      n = std::int32_t(page->NextPage);
    }
    return true;
  }

  // A page of a tree kind counts as free only without entries, which KindFits refuses, so no such
  // page can pass both walks. A raw data page is accepted unless it is the slot's data root page,
  // which is in use.
  bool LooksFree(const TPage& page) const {
    if (page.Freed) return true;
    if (page.Kind == pkRawData) return std::int32_t(page.PageNumber) != File.DataRootPageNumber(Slot);
    return page.Kind <= pkRootLeaf && page.EntryCount == 0;
  }

  TIndexFile& File;
  TIndexCursor& Cursor;
  bool VerifyOnly;
  // Must stay declared before Name, whose initializer reads the descriptor of this slot; members
  // are initialized in the order of declaration.
  int Slot;
  std::string Name;
};

}  // namespace

bool VerifyIndexPages(TIndexFile& file, TIndexCursor& cursor, bool verifyOnly) {
  const int slot = cursor.IndexSlot();
  // The range is tested first because the walker's constructor already reads the descriptor of
  // this slot.
  if (slot < 0 || slot >= kIndexSlotCount) file.RaiseError(LDB_INDEXCORRUPT);
  return TPageWalker(file, cursor, verifyOnly).Run();
}

}  // namespace ldb

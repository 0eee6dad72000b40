// The parts of a cursor's state, each owned by the cursor (data_cursor.h):
// the open table's layout, the current index's description, the range, the
// position, the change counters and the scan under way. Plain structs: the
// walks read their fields on every row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/btree_pages.h"
#include "engine/files/data_file.h"
#include "engine/files/index_file.h"
#include "engine/services/records_bitmap.h"

namespace ldb {

inline constexpr std::uint8_t kPhysicalOrderSlot = 255;
// Largest key image: 522 bytes of key fields and a 4-byte record-ID tail.
inline constexpr int kKeyBufferSize = kMaxKeySize;

using TKeyBuffer = std::array<std::uint8_t, kKeyBufferSize>;

// Where a cursor stands, kept across a resynchronisation: the current key
// (index order) or the physical record number, and the crack flags.
struct TPositionMark {
  std::uint8_t IndexSlot = kPhysicalOrderSlot;
  std::int32_t PhysicalRecord = 0;
  std::int32_t RecordNo = 0;
  bool Bof = true;
  bool Eof = true;
  TKeyBuffer Key{};
};

// The open table as the cursor reads it: its name, fields (the view's under
// ShowFields), record size, language and what its records carry.
struct TCursorLayout {
  std::string TableName;
  std::vector<TFieldDescriptor> Fields;  // Fields[0] is field 1
  std::uint16_t SortID = 0;
  std::uint16_t LocaleID = 0;
  std::uint16_t FieldCount = 0;
  std::uint16_t RecordSize = 0;
  std::array<std::uint8_t, 256> CollationMap{};
  bool HasChecks = false;
  bool HasDefaults = false;
  bool HasComputedFields = false;
  bool HasAutoInc = false;
  // Restructure mode's table descriptors by field number (stable addresses).
  mutable std::map<std::uint16_t, TFieldDescriptor> FoundTableFields;
};

// The current index: its slot (kPhysicalOrderSlot in physical order), name
// and key description, loaded when the order changes.
struct TCursorIndex {
  std::uint8_t Slot = kPhysicalOrderSlot;
  std::string Name;
  std::uint16_t KeySize = 0;
  std::uint8_t FieldCount = 0;
  bool Descending = false;
  bool Unique = false;
  bool NoCase = false;
  bool NoSubtreeCounts = false;
  // Grown to the largest FieldCount loaded: most cursors never need all
  // kMaxIndexFields descriptors of 768 bytes.
  std::vector<TFieldDescriptor> Fields;
  std::array<bool, kMaxIndexFields> FieldDescending{};
  // Where the keys end in the record ID (an index that repeats values): -1
  // when they do not, -2 until worked out for the index loaded.
  std::int16_t RecordIdTail = -2;

  // Fills the key from `from` on with the lowest (or highest) value in the
  // index's order, field by field (texts in the layout's collation).
  void PadKey(std::uint8_t* key, int from, bool high, const TCursorLayout& layout) const;
  // The record-ID index's key of a record image (the record ID from
  // idSource), built without selecting that index's slot: cleared through
  // this index's key size.
  void BuildRecordIDKey(const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource) const;
  // BuildRecordIDKey for `count` record images (image i at images + i *
  // imageStride, its own record ID) into keys of KeySize bytes, key i at
  // keys + i * KeySize, each opening with `mark` (1: the deleted form).
  void BuildRecordIDKeyRun(const std::uint8_t* images, std::size_t imageStride, std::size_t count,
                           std::uint8_t* keys, std::uint8_t mark) const;
  // The description of index Slot read from the table's files; false when
  // it is damaged (a key too long, a field the table lacks).
  bool Load(const TIndexFile& index, const TDataFile& data);
  // Key bytes that `fields` whole fields (0: all) and, with partialLength,
  // that many characters of the next one take.
  int CompareLength(int fields, int partialLength) const;
  // The older form of a key holding NULLs (keys written before a NULL was
  // keyed as the zero value's image) into older; false when it is the key.
  bool OlderNullKey(const TCursorLayout& layout, const std::uint8_t* key, std::uint8_t* older, int length) const;
};

// The range of the current index order: its bounds' keys and the record
// numbers of its first and last records.
struct TCursorRange {
  std::int32_t First = 0;
  std::int32_t Last = 0;
  TKeyBuffer StartKey{};
  TKeyBuffer EndKey{};
  bool Active = false;
  // Set while First and Last are being worked out: the walks that find
  // them must not refresh the filters or the bounds again.
  bool ComputingBounds = false;
};

// Works out the range's First and Last again. The range's calls serve it
// (TCursorBounds), standing above the walk and the filters, which ask for
// it when the visible set or the table's records changed; the cursor hands
// it to them where it makes them.
class TRangeBoundsUpkeep {
 public:
  virtual ~TRangeBoundsUpkeep() = default;
  virtual void ComputeRangeBounds() = 0;
};

// Where the cursor stands.
struct TCursorPosition {
  std::int32_t RecordNo = 0;
  std::int32_t PhysicalRecord = 0;
  bool Bof = false;
  bool Eof = false;
  // After a resynchronisation found the current record gone, the cursor
  // stands on the following record but in the crack before it: the next
  // forward move takes that record instead of passing it.
  bool CrackBefore = false;
  // The cursor's own change, left unpositioned in an index order, may have
  // split or merged the leaf it holds a copy of: the next move finds the
  // current key again before it steps from that copy.
  bool LeafStale = false;
  // The current entry (1 the first) of Page, the private copy of the leaf
  // page that holds the current key.
  std::int32_t Entry = 0;
  std::unique_ptr<TPage> Page = std::make_unique<TPage>();
  // Visible entries a walk forward in an index order over a bitmap has
  // stood on since its first, -1 when the cursor moved any other way: a walk
  // that reaches the end must have met every visible record once, or an
  // entry names a record other than its own (IndexMoveBy).
  std::int64_t WalkedVisible = -1;
  // An exact key look-up loads its one record: reading ahead along the
  // index would fill the cache with neighbours a random look-up never asks
  // for (a walk that follows reads ahead from its next record).
  bool PointRead = false;

  // No current record: in the crack before the first and after the last.
  void Clear() {
    CrackBefore = false;
    WalkedVisible = -1;
    RecordNo = 0;
    Bof = Eof = true;
    Page->Clear();
    Entry = 0;
    PhysicalRecord = 0;
  }
};

// The table's change counters as this cursor last took them in.
struct TCursorCounters {
  std::int32_t Data = 0;
  std::int32_t Index = 0;
  std::int32_t Blob = 0;
  // Whether the table's change counters on disk can be read through its
  // mappings: strict change detection then takes its lock only when they
  // differ from what the table last read.
  bool HeadsMapped = false;
};

// The settings a cursor opens its table with, set while it is closed
// (ReadOnly and ReadOnlyFiles are also set by Open when the files allow no
// writes).
struct TCursorOptions {
  bool Exclusive = false;
  bool ReadOnly = false;
  // The table's files are open for reading alone: no locks are taken.
  bool ReadOnlyFiles = false;
  bool InMemory = false;
  // A table of the engine's own (a statement's result): its writes skip the
  // unique checks unless it is also a query source.
  bool Internal = false;
  bool Temporary = false;
  bool QuerySource = false;
  // Set by a restructure for the table it changes: the table's descriptors
  // are looked up by their found positions.
  bool RestructureMode = false;
  // Open may create a missing index file and rebuild the record-ID index.
  bool RepairIndex = false;
  // The opener reads no record, only the description: an idle table is lent as it
  // lies (TDataDirectory::OpenTable), and no order, range or filter is set up.
  bool DescribeOnly = false;
  // Records a remote walk asks the server for with each step.
  std::int32_t ReadAheadCount = 1;
  // A clone shares its source's exclusive table (set by the clone).
  bool ShareExclusive = false;
  // Appends keep the record IDs their images carry (a restructure's copy,
  // or SuppressAutoInc) instead of numbering them.
  bool KeepRecordIDs = false;
};

// A record scan under way (the filters'): while it runs, the record it
// reads and the candidates it visits (null when it reads every record up to
// Last). The cursor's read-ahead follows the scan, which does not move the
// cursor.
struct TCursorScan {
  std::int32_t At = 0;
  std::int32_t Last = 0;
  const TRecordsBitmap* Candidates = nullptr;
};

}  // namespace ldb

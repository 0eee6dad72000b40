// One open handle on one table of a database.
//
// Everything above the storage reads a table through a TDataCursor: it opens
// the shared TDataTable through its TDataDirectory, keeps its own position
// (physical order through a bitmap of visible records, or an index order
// through a private copy of the current leaf page), its range and its copies
// of the field descriptors, and serves the table files as their call-back
// cursor (key order, descent path, change detection, read-ahead counts).
//
// Invariants:
//   - table_ is set exactly while Active; a failed Open leaves the cursor
//     closed with nothing held.
//   - FieldCount descriptors are held while open; IndexFields 1..IndexFieldCount
//     describe the current index unless the order is physical.
//   - Bof and Eof both set: no current record. One of them: the position
//     still names the first (Bof) or last (Eof) visible record.
//   - Key buffers hold the largest key (526 bytes) so a key of any index,
//     record-ID tail included, fits.
//   - Every public operation runs in the locks' operation bracket
//     (TOperationScope, cursor_locks.h), also when it raises.
//   - Used by one thread at a time; other cursors and processes are seen only
//     through the table's header change counters.
//   - Operations whose road differs for the table files of this process and
//     for a server take the server's road when remote_ is set (made with a
//     cursor of a remote session): each then sends one request through the
//     session's transport (TRemoteRequests, remote_requests.h) and touches no
//     table file. Each road of an operation is written once, in the
//     operation itself.
//   - The cursor owns its collaborators: the progress and question
//     call-backs (TCursorCallbacks, cursor_events.h), the open BLOBs
//     (TCursorBlobs, cursor_blobs.h), the page road of the index order
//     (TIndexWalk, cursor_index_walk.h: fetches, descents, leaf steps, the
//     descent path), the walk over it with the position's upkeep and the
//     bookmarks (TCursorNavigator), the locks with the operation bracket
//     (TCursorLocks), the record reads and the record buffer
//     (TCursorRecords), the unique-key probes (TCursorProbes), the range's
//     calls (TCursorBounds), the filters (TCursorFilters), the record
//     changes with the index upkeep (TCursorChanges), the full-text index
//     (TCursorTextIndex), the field access with the computed fields
//     (TCursorFields), the remote requests (a cursor of a remote session)
//     and the table's maintenance (TTableMaintenance, made at the first
//     call). Each is held through a unique_ptr to a class this header only
//     declares, made and freed in cursor_life.cpp: this header and
//     data_cursor.cpp include no collaborator, whose own files include this
//     one. A collaborator holds the cursor, owns its own state and reaches
//     the cursor through its public calls and the parts it is handed; the
//     tests' TCursorTestAccess is the one friend.
//   - The cursor's state is its parts (cursor_parts.h): the table's layout,
//     the current index, the range and the position, read by others through
//     Layout(), Index(), Range() and Position() (the change counters are
//     the locks').
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/byte_order.h"
#include "engine/cursor/cursor_parts.h"
#include "engine/cursor/filter_types.h"
#include "engine/cursor/text_index_words.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/expression_hosts.h"
#include "engine/files/blob_chains.h"
#include "engine/files/btree_pages.h"
#include "engine/files/cursor_callbacks.h"
#include "engine/files/data_callbacks.h"
#include "engine/files/data_file.h"
#include "engine/files/index_file.h"
#include "engine/files/record_sort.h"
#include "engine/services/engine_errors.h"
#include "engine/services/records_bitmap.h"
#include "engine/tables/data_table.h"
#include "engine/tables/remote_frames.h"

namespace ldb {

class TDataDirectory;
class TDataTable;
class TFilter;
class TDataSession;
class TTableAccess;
class TTableMaintenance;
class TRemoteRequests;
class TCursorBlobs;
class TCursorFilters;
class TCursorTextIndex;
class TCursorChanges;
class TCursorFields;
class TCursorNavigator;
class TCursorCallbacks;
class TCursorLocks;
class TCursorRecords;
class TCursorProbes;
class TCursorBounds;
class TIndexWalk;

inline constexpr int kMaxCursorFields = 1024;
inline constexpr std::size_t kMaxOpenBlobs = 128;
// The key image a remote cursor keeps of its position: a presence byte and
// the longest key.
inline constexpr std::size_t kRemoteKeySize = 1 + 522;

// Counters of a table as a server reports them with the cursor state.
struct TRemoteTableCounters {
  std::int32_t PhysicalRecordCount = 0;
  std::int32_t LastRecordID = 0;
  double LastUpdateTime = 0;
  std::int32_t ActiveRecordCount = 0;
};

// A table definition with what CreateTable and RestructureTable take beside
// it. Without a stop-word list, and for an all-zero character set, a new
// table gets the defaults and a restructured one keeps its own.
struct TCreateDefinition {
  TTableDefinition Table;
  bool Overwrite = false;
  // A primary index without fields gives the table its internal one.
  bool AllowFieldlessPrimary = false;
  std::optional<std::vector<std::string>> StopWords;
  std::array<std::uint8_t, 32> SpaceChars{};
  std::array<std::uint8_t, 32> IncludeChars{};
  // The cursor is left open on the new table; a local one stays open from
  // its creation instead of being closed and read back.
  bool KeepOpen = false;
  // Nobody but its creator reads the table and it goes at its close (a
  // statement's result): default text-index parameters are not written,
  // as a table without them reads as having the defaults.
  bool Scratch = false;
};

// What one verify or repair run changed beyond the log: rows never vanish
// silently, so every renumbered and every removed record is listed here
// (physical record numbers), with or without a log callback.
struct TRepairReport {
  std::vector<std::int32_t> RenumberedRecords;
  std::vector<std::int32_t> DroppedRecords;
  bool IndexesRebuilt = false;
};

// Kinds of the data-loss callback's questions.
enum TDataLossKind : std::int32_t {
  dlOtherError = 0,
  dlKeyViolation = 1,
  dlConstraint = 2,
  dlFieldDropped = 3,
  dlConversion = 4,
};

// The record ID and the physical record number (the link) that a record
// image carries after its deleted flag.
inline std::int32_t GetRecordIDOf(const std::uint8_t* image) { return base::LoadLEInt32(image + 5); }
inline void SetRecordIDOf(std::int32_t value, std::uint8_t* image) { base::StoreLE32(image + 5, std::uint32_t(value)); }
inline std::int32_t GetRecordLinkOf(const std::uint8_t* image) { return base::LoadLEInt32(image + 1); }

// Thrown inside a cursor and its parts when a page fetch saw the table
// change: the operation starts again.
struct TCursorRestartTag {};

// Runs body again while a page fetch inside it saw the table change, up to
// a thousand times (a table that never settles raises the last restart).
template <class F>
auto WithRestarts(F&& body) -> decltype(body()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return body();
    } catch (const TCursorRestartTag&) {
      if (attempt >= 1000) throw;
    }
  }
}

// A change the cursor made itself, which it follows (FollowOwnChange).
enum class TOwnChange : std::uint8_t { Appended, Modified, Deleted };

class TDataCursor final : public TIndexCursor,
                          public TFileCursor,
                          public IExpressionCursor,
                          public IColumnBinder,
                          public IColumnValueSource {
 public:
  explicit TDataCursor(TDataDirectory& database, bool noRemoteCreate = false);
  ~TDataCursor() override;

  // ---- life and options ----------------------------------------------------------
  // The settings the table is opened with; Options() raises LDB_TABLEOPEN
  // while open.
  TCursorOptions& Options();
  const TCursorOptions& GetOptions() const { return options_; }
  // Keeps the file-name part without ".DAT". A name whose path parts would
  // leave the database folder is refused unless allowPath is given. Raises
  // LDB_TABLEOPEN while open.
  void SetTableName(const std::string& name, bool allowPath = false);

  void Open(bool serverAlreadyOpen = false);
  void Close(bool discardTemporary = false);
  std::unique_ptr<TDataCursor> Clone();
  // Takes in others' changes. With atBegin, for a walk from the start: the
  // position is not carried over (no record is read again); the cursor
  // stands before its first record.
  void Refresh(bool atBegin = false);

  // ---- collaborators ---------------------------------------------------------------
  // The requests of a cursor of a remote session (remote_requests.h), made
  // with the cursor; a cursor on this process's table files has none and
  // raises LDB_NOTINITIALIZED.
  TRemoteRequests& Remote() const;
  // Operations on the table as a whole (create, delete, rename, empty,
  // verify, upgrade, restructure, bulk appends) and index upkeep
  // (table_maintenance.h); made at the first call.
  TTableMaintenance& Maintenance();
  // The progress and question call-backs and test hooks (cursor_events.h).
  TCursorCallbacks& Callbacks() { return *callbacks_; }
  // The cursor's open BLOBs and their block road (cursor_blobs.h).
  TCursorBlobs& Blobs() const { return *blobs_; }
  // The record changes: new images' defaults and constraints, and the
  // current index's key upkeep (cursor_changes.h), made with the cursor.
  TCursorChanges& Changes() const { return *changes_; }
  // The cursor's filters with their scans and key-range helpers
  // (cursor_filters.h), and the upkeep and look-ups of its table's full-text
  // index (cursor_text_index.h), each with its own state and code.
  TCursorFilters& Filters() { return *filtersPart_; }
  TCursorTextIndex& TextIndex() { return *textIndexPart_; }
  // The page road of the current index: descents, leaf steps and their
  // checks (cursor_index_walk.h).
  TIndexWalk& IndexWalk() { return *walk_; }
  // The unique-key probes: a join's look-ups of one row by the whole key
  // of the current unique index, and the index-only tests (cursor_probes.h).
  TCursorProbes& Probes() { return *probes_; }
  // The calls that set the range (its keys, first and last records, the
  // cut to the first rows) on the range part Range() reads (cursor_bounds.h).
  TCursorBounds& Bounds() { return *bounds_; }
  // The walk in physical and index order, the searches, the position's
  // upkeep after changes and the bookmarks (cursor_navigator.h), made with
  // the cursor: the navigation above hands its moves over to it.
  TCursorNavigator& Navigator() const { return *nav_; }

  // The table's locks, the operation bracket (TOperationScope) and change
  // detection (cursor_locks.h), and the record reads with the record buffer
  // (cursor_records.h), made with the cursor.
  TCursorLocks& Locks() { return *locks_; }
  TCursorRecords& Records() { return *records_; }

  // ---- information ------------------------------------------------------------------
  // A cursor of a remote session: its operations take the server's road.
  bool IsRemote() const { return remote_ != nullptr; }
  bool IsActive() const { return Active; }
  // The open table (null while closed and on a remote session): its header
  // values, counters and descriptors.
  TDataTable* GetTable() const { return table_; }
  TDataDirectory& GetDatabase() const { return database_; }
  // The cursor's parts (cursor_parts.h), to read: the table's layout (its
  // name, fields in their order, the view's under ShowFields, Fields[i] for
  // field i + 1 outside restructure mode; the language and sort order its
  // texts compare in), the current index's description and key building
  // (Slot is kPhysicalOrderSlot in physical order), the range and where the
  // cursor stands.
  const TCursorLayout& Layout() const { return layout_; }
  const TCursorIndex& Index() const { return index_; }
  const TCursorRange& Range() const { return range_; }
  const TCursorPosition& Position() const { return pos_; }

  // ---- navigation -------------------------------------------------------------------
  // The counts and steps of the walk are the navigator's (RecordCount,
  // RecordNumber, PhysicalRecordNumber, MoveBy).
  void SetToBegin();
  void SetToEnd();
  bool SetToRecordNumber(std::int32_t n);
  TErrorCode GetNextRecord(std::uint8_t* buffer);
  // GetNextRecord(nullptr) up to n times, reading only the records a walk
  // test needs: the number of rows stepped over, fewer than n at the end.
  std::int32_t SkipRecords(std::int32_t n);
  TErrorCode GetPriorRecord(std::uint8_t* buffer);
  TErrorCode ReadRecordBlock(std::int32_t& count, std::uint8_t* buffer);
  // With forEdit the edit starts first (the record lock protocol): 8708
  // LDB_KEYORRECDELETED when the record is no longer what buffer holds.
  TErrorCode GetCurrentRecord(std::uint8_t* buffer, bool forEdit = false);

  // ---- keys, search and ranges ----------------------------------------------------------
  // keyFields 0 means every field; partialLength > 0 cuts the last given
  // string field to that many characters.
  bool FindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength, bool nearest,
               std::uint8_t* recordBuffer);
  void SetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,
                int endFields);
  void ResetRange();

  // ---- fields and descriptors ------------------------------------------------------------
  // Field values in record images, descriptors, a statement's live view and
  // the computed fields (cursor_fields.h).
  TCursorFields& Fields() const { return *fields_; }

  // ---- index selection ---------------------------------------------------------------------
  // Switch order keeping the position; with atBegin the cursor stands
  // before the new order's first record instead, as SetToBegin leaves it:
  // for a walk from the start, which would throw the carried position away
  // (no record is read again, no key searched for).
  void SetIndexNumber(int slot, bool atBegin = false);
  void SetIndexName(const std::string& name);

  // ---- positioning on another cursor -------------------------------------------------------
  // 0, or LDB_RECNOTFOUND when the other cursor's record is not visible here.
  TErrorCode SetToCursor(TDataCursor& other);

  // ---- for the filters ----
  // What the filters (cursor_filters.h) work the cursor's order, range and
  // records with, beside the parts' accessors.
  bool IsPhysicalOrder() const {
    if (index_.Slot == kPhysicalOrderSlot) return true;
    return index_.Slot == kPrimarySlot && table_ && table_->IndexFile().GetInternalPrimaryIndex();
  }
  // Two keys of the current index compared over n bytes in its order.
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) override;

  // ---- for the table's collaborators ----
  // The filters, the full-text index, the record changes, the table's
  // maintenance runs and the remote requests work the current index's keys
  // on the slot this selects, and a create hands the cursor its new table.
  // Neither synchronises nor repositions.
  // Selects the index slot at the lowest level; the key calls work on it.
  void SetIndexSlot(int slot);
  // A table the cursor just created, open on it; with start the cursor's
  // state is taken from it as an open takes it.
  void TakeCreatedTable(TDataTable* table, std::uint16_t localeID, std::uint16_t sortID, bool start);

 private:
  // ---- the cursor's own parts, reached by its collaborators --------------------------------------
  // Tests look at the cursor's own state through TCursorTestAccess
  // (tests/engine/cursor/cursor_test_access.h).
  friend struct TCursorTestAccess;
  // The field access with the computed fields (cursor_fields.h), made with
  // the cursor.
  std::unique_ptr<TCursorFields> fields_;

  TCursorOptions options_;

  bool ReadsTableFiles() const;
  std::string GetDatabaseLocation() const;

  // ---- the files' and the expressions' call-backs ----
  // Reached through the interfaces the cursor serves (TIndexCursor,
  // TFileCursor, IExpressionCursor, IColumnBinder, IColumnValueSource).
  bool KeysCompareAsBytes() const override;
  int IndexSlot() const override { return index_.Slot; }
  TDescentPath& DescentPath() override;
  std::int32_t CountConsecutiveRecords(std::int32_t limit, int direction) override;
  // The files' verification findings, to the verify log call-back.
  void DoVerifyLog(const std::string& text) override;
  std::int32_t GetLastRecordID() override;
  // A column named like one of the cursor's fields (without regard to case)
  // takes that field's number, type and size.
  bool BindColumnToken(TExpToken& token) override;
  // The field's value in the record image: a BLOB whole (a memo with a
  // terminating zero byte), a string with its length + 1 as size.
  void FetchColumnValue(const std::uint8_t* record, TExpToken& valueToken) override;


 private:
  // ---- the roads to the table ----
  // The client side of the remote protocol (remote_requests.h), made with a
  // cursor of a remote session: every operation whose road differs takes
  // the server's road when it is set and reads the table files of this
  // process otherwise.
  std::unique_ptr<TRemoteRequests> remote_;
  // The BLOB road (table_access.h), handed to the open BLOBs.
  std::unique_ptr<TTableAccess> access_;
  // Verify, repair, upgrade and restructure runs (table_maintenance.h), made
  // at the first run; it works on the table files through this cursor.
  std::unique_ptr<TTableMaintenance> maintenance_;
  // The roads to the filters and the full-text index, made with the cursor.
  std::unique_ptr<TCursorFilters> filtersPart_;
  std::unique_ptr<TCursorTextIndex> textIndexPart_;
  // The cursor's state on its open table; headersRead: the table's headers
  // came from its files (and are checked), not from the cursor's create.
  void StartOnTable(bool headersRead);

 private:
  using TRestartTag = TCursorRestartTag;


 private:
  void RequireClosed() const;
  void RequireOpen() const;
  [[noreturn]] void RaiseCursorError(TErrorCode code) const;
  void OpenTableLocally();
  bool MendStoppedCommit();
  void CheckPassword();
  void FreeFieldInfo();

  // Index-order helpers. A page fetch that reports a change of the table
  // throws TRestartTag (walk_, made with the cursor); the public moves
  // repeat from the start.
  std::unique_ptr<TIndexWalk> walk_;
  // The walk over walk_'s pages and the position (cursor_navigator.h).
  std::unique_ptr<TCursorNavigator> nav_;

  TDataDirectory& database_;
  TDataTable* table_ = nullptr;

  // ---- the cursor's own plumbing: used by its parts and collaborators alone ----

  // ---- state: the parts the cursor owns (cursor_parts.h) ------------------------------------
  TCursorLayout layout_;
  TCursorIndex index_;
  TCursorRange range_;
  TCursorPosition pos_;
  std::unique_ptr<TCursorProbes> probes_;
  std::unique_ptr<TCursorBounds> bounds_;
  bool Active = false;

 private:
  // The locks and the record reads (cursor_locks.h, cursor_records.h).
  std::unique_ptr<TCursorLocks> locks_;
  std::unique_ptr<TCursorRecords> records_;
  // The open BLOBs (cursor_blobs.h), made with the cursor.
  std::unique_ptr<TCursorBlobs> blobs_;
  // The record changes (cursor_changes.h), made with the cursor.
  std::unique_ptr<TCursorChanges> changes_;
  // The call-backs (cursor_events.h), made with the cursor.
  std::unique_ptr<TCursorCallbacks> callbacks_;
  void MapFileHeads();
  // Refresh on the table files; with atBegin the position is not carried over.
  void RefreshThen(bool atBegin);
  // Raises for a slot the table has no index in.
  void CheckIndexNumber(int slot) const;
  // The new order with its range and filters, the position left as it lies.
  void SwitchIndexSlot(int slot);




  // The files' cache-miss call-back and the expression evaluator's word
  // tests, called through TFileCursor and IExpressionCursor; others ask the
  // word tests through TextIndex().
  bool SyncWithTable() override;
  bool TextSearch(std::uint16_t fieldNumber, std::string_view search, std::string_view text) override;
  std::int32_t TextOccurs(std::uint16_t fieldNumber, std::string_view search, std::string_view text) override;
};

// Records of the table, and physical records, whatever the order, range and
// filters: the table files' counts, or those a server last sent.
std::int32_t TableRecordCount(const TDataCursor& cursor);
std::int32_t PhysicalRecordCount(const TDataCursor& cursor);
// The open table's descriptor of the index in slot: empty for physical
// order, a closed cursor and a slot out of range.
TIndexDescriptor TableIndexDescriptor(const TDataCursor& cursor, int slot);
// No writer but this cursor can change the table while it is open: it holds
// it exclusively (not as a clone's share) or its files are read-only.
inline bool WritersShutOut(const TDataCursor& cursor) {
  const TCursorOptions& o = cursor.GetOptions();
  return (o.Exclusive && !o.ShareExclusive) || o.ReadOnlyFiles;
}
// Key image of the current index from a record image (record-ID tail of a
// non-unique index from idSource); false when a key field cannot be indexed.
// The record-ID index's key is Index().BuildRecordIDKey.
bool BuildIndexKey(const TDataCursor& cursor, const std::uint8_t* image, std::uint8_t* key,
                   const std::uint8_t* idSource = nullptr);
// BuildIndexKey for `count` record images (image i at images + i *
// imageStride, its own record ID in the tail) into keys of the index's
// KeySize bytes, key i at keys + i * KeySize: each as BuildIndexKey writes
// it, cut to KeySize, the index's fields laid out once for all. How many
// were built before one whose field could not be indexed (count: all).
std::size_t BuildIndexKeyRun(const TDataCursor& cursor, const std::uint8_t* images, std::size_t imageStride,
                             std::size_t count, std::uint8_t* keys);
// The table name and open flags of a cursor onto its closed clone, which
// then opens the same table the same way (an exclusive table shared).
void CopyOpenOptions(const TDataCursor& from, TDataCursor& copy);

// Physical record n of the cursor's open table into image (RecordSize bytes,
// zeros past a shorter record); whether it is deleted. False for a record it
// cannot read. The cursor's own reads and the maintenance runs share it.
bool TryReadPhysicalRecord(TDataCursor& cursor, std::int32_t n, bool readAhead, std::uint8_t* image, bool& deleted);
// Appends store each image as given: no checks or computed fields, record
// IDs numbered, and no clone shares the exclusive table.
bool WritesPlainRecords(const TDataCursor& cursor);
// The indexes a change of the table touches, in writing order (slot 31 not
// included): the record changes' and the append runs' list.
std::vector<int> ChangedIndexSlots(const TIndexFile& index);

// Raises the engine error `code` (nothing for 0) for the cursor's table,
// with `text` as its detail.
void CheckCursorResult(const TDataCursor& cursor, TErrorCode code, const std::string& text = {});

}  // namespace ldb

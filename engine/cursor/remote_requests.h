// The client side of the remote protocol for one cursor.
//
// A cursor of a remote session owns one (TDataCursor::Remote()): it builds
// each request of the cursor's operations, sends it through the session's
// transport, answers the server's callbacks while the reply is awaited and
// reads the reply back into the cursor (its state, counters, fields and
// records). Every reply item is checked against the reply's length and the
// place it goes to before anything of the cursor changes.
//
// Invariants:
//   - One request at a time per session: callers hold RemoteLock() from
//     BeginRequest until the reply is read.
//   - handle_ names the server's cursor while it exists, 0 otherwise.
//   - It touches no table file. The cursor and its collaborators hold a
//     pointer to it when their table lies on a server (none otherwise) and
//     take the remote road of an operation through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/text_index_words.h"
#include "engine/tables/remote_frames.h"

namespace ldb {

class TDataSession;

class TRemoteRequests {
 public:
  // The cursor hands its requests the parts a server's replies set: the
  // current index, the range, the position and the open settings.
  TRemoteRequests(TDataCursor& cursor, TCursorIndex& index, TCursorRange& range, TCursorPosition& position,
                  TCursorOptions& options)
      : c_(cursor), index_(index), range_(range), pos_(position), options_(options) {}
  TRemoteRequests(const TRemoteRequests&) = delete;
  TRemoteRequests& operator=(const TRemoteRequests&) = delete;

  TDataCursor& Cursor() const { return c_; }

  // ---- building, sending and reading one request ----
  // One request at a time: callers hold RemoteLock() from BeginRequest until
  // the reply is read.
  std::recursive_mutex& RemoteLock();
  void EnsureConnected();
  void SetRequestCode(TRequestCode code);
  void BeginRequest();
  // SetRequestCode, BeginRequest and the server cursor's handle as the first item.
  void BeginCursorRequest(TRequestCode code);
  void AddRequestItem(const void* bytes, std::uint32_t length);
  void AddRequestUInt8(std::uint8_t value) { AddRequestItem(&value, 1); }
  void AddRequestInt32(std::int32_t value);
  // The current key (BookmarkLength bytes of the server's key), Bof and Eof.
  void AddRequestPosition();
  void FinishRequest();
  // Sends and receives, answering the server's callbacks meanwhile; after a
  // lost connection the session re-connects once and both are repeated,
  // unless the request changes data (the server may have done it already):
  // then the failure is raised.
  void SendAndReceive();
  void CheckReply();
  // EnsureConnected and BeginCursorRequest: how every cursor request starts.
  void StartCursorRequest(TRequestCode code);
  // FinishRequest, SendAndReceive and CheckReply: how it is sent and answered.
  void CompleteRequest();
  // A field number as its 2-byte item.
  void AddRequestFieldNumber(int field);
  TErrorCode GetReplyCode() const;
  // The next reply item into destination (at most capacity bytes); returns
  // its length. LDB_UNCOMPRESS when it is missing, runs past the reply or
  // does not fit.
  std::uint32_t ReadReplyItem(void* destination, std::size_t capacity);
  std::int32_t ReadReplyInt32();
  bool ReadReplyBool();
  // The cursor state of a reply: read whole before anything changes.
  void ReadCursorState();
  void ReadCursorInfo();
  // A count and the descriptors of a server cursor's fields, computed fields
  // with their expressions from servers of version 30800 on; installed only
  // when the whole list has been read.
  void ReadFieldDescriptors();
  // The remote forms of the navigation requests.
  void RemoteSetToBegin();
  void RemoteSetToEnd();
  TErrorCode RemoteGetNextRecord(std::uint8_t* buffer);
  TErrorCode RemoteGetPriorRecord(std::uint8_t* buffer);
  // A server cursor for this one, and its end (nothing when there is none).
  void RemoteCreate();
  void RemoteFree();
  void RemoteRefresh();
  void RemoteSuppressAutoInc(bool value);
  // Open on the server (unless it already is), the table information, the
  // cursor state and the order the server chose.
  void RemoteOpen(bool serverAlreadyOpen);
  // The server cursor's close; its failures are ignored.
  void RemoteClose();
  std::unique_ptr<TDataCursor> RemoteClone();
  bool RemoteSetToRecordNumber(std::int32_t n);
  bool RemoteSetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin);
  TErrorCode RemoteSetToCursor(TDataCursor& other);
  TErrorCode RemoteGetCurrentRecord(std::uint8_t* buffer, bool edit = false);
  TErrorCode RemoteCloneCurrentRecord(std::uint8_t* buffer);
  TErrorCode RemoteReadRecordBlock(std::int32_t& count, std::uint8_t* buffer);
  // The search key (RemoteSearchKeyLength() bytes) of a key or a record
  // image, whose key is built here: the server builds none.
  void SearchKeyOf(const std::uint8_t* source, bool sourceIsKey, std::uint8_t* key) const;
  bool RemoteFindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength, bool nearest,
                     std::uint8_t* recordBuffer);
  // A missing bound goes as zeros.
  void RemoteSetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields, const std::uint8_t* end,
                      int endFields);
  void RemoteResetRange();
  void RemoteSetIndexName(const std::string& name);
  void RemoteAddIndex(const TIndexDescriptor& descriptor, bool remoteFlag);
  void RemoteDeleteIndex(const std::string& name, bool removeSlot);
  void RemoteWriteLockTable();
  void RemoteWriteUnlockTable();
  // BLOBs of a server before 31100: every operation is a request, the
  // buffers live on the server. Results are the server's codes.
  TErrorCode RemoteOpenBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost);
  TErrorCode RemoteFreeBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag);
  void RemoteFreeAllBlobs(bool all);
  TErrorCode RemoteGetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                           std::int64_t offset, std::uint8_t* destination, std::int64_t length);
  TErrorCode RemotePutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                           const std::uint8_t* source, std::int64_t length);
  TErrorCode RemoteTruncateBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t newLength);
  TErrorCode RemoteGetBlobSize(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& size);
  // Bytes of a search key of the current order: the index's key size when
  // the cursor knows it, else the length of the key the server last sent.
  std::uint16_t RemoteSearchKeyLength() const;
  // A bookmark's length: 4 bytes in physical order, else the search key's.
  std::uint16_t BookmarkLength() const;
  // Open BLOB buffers with changes not yet stored (sent with record changes).
  std::int32_t PendingBlobCount() const;
  // Servers before 31100 keep a remote cursor's BLOB buffers; later ones
  // leave them to the client, which loads a value with one request.
  bool RemoteBlobsOnServer() const;
  // Request 62 of a client-side buffer: the code, the record (whose field
  // then holds the server's handle), the value's size and data.
  TErrorCode RemoteLoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering, bool freeOnPost,
                            TBlobBuffer& buffer);
  // After the pending count of a record change: each modified buffer's
  // server handle, free-on-post flag (servers from 32700 on), size and data.
  void AddRemoteBlobItems();


  // ---- the operations whose local road lives elsewhere ----
  void RemoteAppendRecord(const std::uint8_t* record, bool reposition);
  void RemoteModifyRecord(const std::uint8_t* record, bool releaseLock, bool reposition);
  void RemoteDeleteRecord(const std::uint8_t* record, bool reposition);
  void RemoteCancelRecord();
  void RemoteFlushBuffers(bool force, bool toDisk, bool data, bool index, bool blobs);
  void RemoteUnlockRecord(std::int32_t physicalRecord);
  // The filter's server handle (and, for an expression, its level).
  std::int32_t RemoteAddExpressionFilter(TExpToken* tree, bool ownsTree, bool late, bool costCheck,
                                         bool estimateCounts, int& level);
  std::int32_t RemoteAddCallbackFilter(bool late, bool costCheck, bool estimateCounts);
  // A new filter of the cursor's list made on the server too.
  void RemoteFilterAdded(TFilter& added);
  // The server's handle of a filter (0 for all of them).
  std::int32_t ServerFilterHandle(TFilterHandle filter) const;
  void RemoteDropFilter(std::int32_t filterHandle);
  void RemoteActivateFilter(std::int32_t filterHandle);
  void RemoteDeactivateFilter(std::int32_t filterHandle);
  // The data header image (kDataHeaderSize bytes) of the table TableName.
  std::vector<std::uint8_t> RemoteReadTableHeader();
  void RemoteDeleteTable();
  void RemoteRenameTable(const std::string& newName);
  void RemoteEmptyTable();
  bool RemoteVerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                         bool rebuildIndexes);
  void RemoteUpgradeTable(bool progressAssigned, bool logAssigned);

  // ---- table operations, full-text parameters and filters ----
  // Remote road of the filter requests: not served yet.
  [[noreturn]] void RemoteFilterRequest(TRequestCode code);
  // Remote form of the parameters (cursor_remote_tables.cpp): a count (-1
  // without a list), the words, then the two sets as texts.
  void AddRequestTextIndexParams(const TLanguageStringList* stopWords, const TTextCharSet& spaceChars,
                                 const TTextCharSet& includeChars);
  void ReadReplyTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars,
                                TTextCharSet& includeChars);
  // Into the lists as they are when the server is too old to send them.
  void RemoteLoadTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars, TTextCharSet& includeChars);
  // Remote forms; a server does the work (the others are in cursor_remote.cpp).
  void RemoteReadTableHeader(std::uint8_t* header);
  void RemoteCreateTable(const TCreateDefinition& definition);
  // The remote forms; a remote session cannot run them yet.
  bool RemoteRepairTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2, bool rebuildIndexes);
  void RemoteRestructureTable(const TCreateDefinition& definition, std::int32_t lastRecordID, bool noBackup,
                              bool serverFlag1, bool serverFlag2);

  // ---- what the cursor asks of the server's state ----
  // The table's counters and the cursor's record count as the server last sent them.
  const TRemoteTableCounters& ServerCounters() const { return counters_; }
  std::int32_t ServerRecordCount() const { return recordCount_; }
  // The server's key of the current position into out (length bytes, at
  // most the size of the key buffer): a bookmark in an index order.
  void CopyServerKey(std::uint8_t* out, std::size_t length) const;

 private:
  // Tests set and look at the server's state through TRemoteTestAccess
  // (tests/engine/cursor/remote_test_access.h).
  friend struct TRemoteTestAccess;
  TDataSession& Session() const;
  void AnswerCallback();
  // Keeps the header of a request just sent for the record-block reads.
  void NoteRequestSent();
  TErrorCode RemoteStep(TRequestCode code, std::uint8_t* buffer);
  void ReadStateWith(const std::function<std::uint32_t(void*, std::size_t)>& read);

  // ---- the reply of a read-ahead step, taken one step at a time ----
  void SaveReply();
  std::uint32_t ReadSavedReplyItem(void* destination, std::size_t capacity);
  void SkipSavedReplyItem();
  std::int32_t ReadSavedReplyInt32();
  std::uint32_t SavedReplyRemaining() const;
  // After a failed step the rest of the reply is not used.
  void DropSavedReply() { savedPos_ = savedLength_; }
  // The code of the last request sent that a record block read follows.
  TRequestCode LastRequestCode() const;
  // The cursor state (of the saved reply) and the table counters of a reply;
  // the whole item list is read before anything changes.
  void ReadSavedCursorState();
  void ReadTableCounters();
  void ReadSavedTableCounters();

  // A server's reply: the position, the range (-1 left as it is), and the
  // order the server chose (named; null name: the index the cursor now
  // stands on loaded, as after a dropped index; opening: the table's layout
  // and writability taken in first).
  void TakeServerPosition(std::int32_t recordNo, std::int32_t physical, bool bof, bool eof, int range = -1);
  void TakeServerOrder(std::uint8_t slot, const std::string* name, bool opening);

  TDataCursor& c_;
  TCursorIndex& index_;
  TCursorRange& range_;
  TCursorPosition& pos_;
  TCursorOptions& options_;
  // The server's cursor; 0 when there is none.
  std::int32_t handle_ = 0;
  // The current position's key as the server last sent it, and its length.
  std::array<std::uint8_t, kRemoteKeySize> key_{};
  std::uint16_t keyLength_ = 0;
  std::int32_t recordCount_ = 0;
  TRemoteTableCounters counters_;
  std::array<std::uint8_t, kFrameHeaderSize> lastRequestHeader_{};
  std::vector<std::uint8_t> savedReply_;
  std::uint32_t savedPos_ = 0;
  std::uint32_t savedLength_ = 0;
};

}  // namespace ldb

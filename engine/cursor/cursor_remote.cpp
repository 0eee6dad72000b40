// The remote path of the cursor: one request per operation through the
// session's transport, the server's callbacks answered while a reply is
// awaited, and the reply items read with every length checked against the
// reply and against the place it goes to.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/remote_requests.h"
#include "engine/services/engine_exception.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {
namespace {

// The cursor's table error for code (its database and table named).
[[noreturn]] void RaiseFor(const TDataCursor& c, TErrorCode code) {
  RaiseTableError(code, c.GetDatabase().GetLocation(), c.Layout().TableName);
}

void RequireOpenCursor(const TDataCursor& c) {
  if (!c.IsActive()) RaiseFor(c, LDB_NOTINITIALIZED);
}

// Requests that leave the last request header alone, so that a record block read
// ahead stays valid across them.
bool KeepsLastRequestHeader(TRequestCode code) {
  // A code missing from this list ends the read-ahead of RemoteStep, since NoteRequestSent then
  // overwrites the header that LastRequestCode reads. After a next-record step, REQUEST_GETBLOB
  // leaves the block usable, while REQUEST_REFRESH makes the next step ask the server again. A new
  // request code belongs here only if it neither moves the cursor nor changes which records it
  // shows.
  switch (code) {
    case REQUEST_CLONECURSOR:
    case REQUEST_FLUSHBUFFERS:
    case REQUEST_FLUSHOSBUFFERS:
    case REQUEST_TABLEISLOCKED:
    case REQUEST_RECORDISLOCKED:
    case REQUEST_WRITEUNLOCKTABLE:
    case REQUEST_WRITEUNLOCKRECORD:
    case REQUEST_LOCKSEMAPHORE:
    case REQUEST_UNLOCKSEMAPHORE:
    case REQUEST_GETDATAHEADER:
    case REQUEST_SUPPRESSAUTOINC:
    case REQUEST_OPENBLOB:
    case REQUEST_FREEBLOB:
    case REQUEST_FREEALLBLOBS:
    case REQUEST_GETBLOB:
    case REQUEST_PUTBLOB:
    case REQUEST_TRUNCATEBLOB:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_ADDEXPRFILTER:
    case REQUEST_ADDCALLBACKFILTER:
    case REQUEST_CALLBACKRESPONSE:
    case REQUEST_BEGINBUFFERLOAD:
    case REQUEST_ENDBUFFERLOAD:
    case REQUEST_BEGINBUFFERSAVE:
    case REQUEST_TEXTINDEXPARAMS:
      return true;
    default:
      return false;
  }
}

// The slot of FurtherProgressCallbacks that a further-progress kind fills.
std::size_t FurtherProgressSlot(TCallbackKind kind) {
  // The default covers CALLBACK_FURTHERPROGRESS4, the one remaining kind that AnswerCallback
  // passes in. Another kind sent here would land in slot 3 as well.
  switch (kind) {
    case CALLBACK_FURTHERPROGRESS1: return 0;
    case CALLBACK_FURTHERPROGRESS2: return 1;
    case CALLBACK_FURTHERPROGRESS3: return 2;
    default: return 3;
  }
}

}  // namespace

TDataSession& TRemoteRequests::Session() const { return c_.GetDatabase().Session(); }

// The lock belongs to the session, not to the cursor, because the request being built and the
// reply being read are the session's. Callers hold it from the first request item until the last
// reply item is read, so that no other cursor's request comes in between. It is recursive, so a
// method that holds it may call another that takes it.
std::recursive_mutex& TRemoteRequests::RemoteLock() { return Session().RequestLock(); }

void TRemoteRequests::EnsureConnected() { Session().EnsureConnected(); }

void TRemoteRequests::SetRequestCode(TRequestCode code) { Session().SetRequestCode(code); }

void TRemoteRequests::BeginRequest() { Session().BeginRequest(); }

// The code is set before the request begins, and the cursor's handle goes in as the first item.
// The connection is not looked at here: callers go through StartCursorRequest or call
// EnsureConnected themselves first.
void TRemoteRequests::BeginCursorRequest(TRequestCode code) {
  SetRequestCode(code);
  BeginRequest();
  AddRequestInt32(handle_);
}
void TRemoteRequests::AddRequestItem(const void* bytes, std::uint32_t length) { Session().AddRequestItem(bytes, length); }

void TRemoteRequests::AddRequestInt32(std::int32_t value) { Session().AddRequestInt32(value); }

// Tells the server where this cursor stands: the key it last sent in a cursor state, then the Bof
// and Eof flags. The length is capped at kRemoteKeySize because key_ holds no more bytes than
// that.
void TRemoteRequests::AddRequestPosition() {
  AddRequestItem(key_.data(), std::min<std::uint32_t>(BookmarkLength(), kRemoteKeySize));
  AddRequestUInt8(c_.Position().Bof ? 1 : 0);
  AddRequestUInt8(c_.Position().Eof ? 1 : 0);
}

void TRemoteRequests::FinishRequest() { Session().FinishRequest(); }

// Runs for a request that went out and keeps a copy of its header, from which LastRequestCode
// later reads the code. Codes in KeepsLastRequestHeader's list leave the older copy in place.
void TRemoteRequests::NoteRequestSent() {
  const TRemoteFrame& request = Session().GetRequestBuffer();
  if (!KeepsLastRequestHeader(request.Code())) {
    std::memcpy(lastRequestHeader_.data(), request.Data(), kFrameHeaderSize);
  }
}

// Handles one callback frame: reads its kind and the items that belong to it, runs the cursor's
// callback if one is set, sends an answer for the kinds that want one, and receives the next
// frame. That frame may be another callback or the reply to the request itself, so the session
// calls this as often as needed.
void TRemoteRequests::AnswerCallback() {
  TDataSession& session = Session();
  TCallbackKind kind = 0;
  if (ReadReplyItem(&kind, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  auto percent = [this] { return ReadReplyInt32(); };
  auto text = [&session] { return session.ReadReplyText(); };
  auto callPercent = [this](const TCursorCallbacks::TPercentCallback& callback, int value) {
    if (callback) callback(c_, value);
  };
  // The progress and log kinds send a line (and a percentage) and want no answer.
  auto lineAndPercent = [&](const auto& callback) {
    // The line lies before the percentage in the frame. Both are read whether or not a callback is
    // set.
    const std::string line = text();
    const int value = percent();
    if (callback) callback(c_, line, value);
  };
  auto lineOnly = [&](const auto& callback) {
    const std::string line = text();
    if (callback) callback(c_, line);
  };
  bool answered = false;
  std::vector<std::uint8_t> answer;
  switch (kind) {
    case CALLBACK_PASSWORD:
      answer.push_back(c_.Callbacks().CallPasswordCallback() ? 1 : 0);
      answered = true;
      break;
    case CALLBACK_FILTERRECORD: {
      std::vector<std::uint8_t> record(c_.Layout().RecordSize);
      const std::uint32_t length = ReadReplyItem(record.data(), record.size());
      const std::int32_t number = ReadReplyInt32();
      // The record passes only when a filter callback is set, the image has exactly RecordSize
      // bytes and the callback accepts it. A record of another length is answered with 0 and the
      // callback never sees it.
      const bool passes = c_.Callbacks().RemoteFilterCallback && length == c_.Layout().RecordSize &&
                          c_.Callbacks().RemoteFilterCallback(c_, record.data(), number);
      answer.push_back(passes ? 1 : 0);
      answered = true;
      break;
    }
    case CALLBACK_VERIFYPROGRESS:
      lineAndPercent(c_.Callbacks().VerifyProgressCallback);
      break;
    case CALLBACK_VERIFYLOG:
      lineOnly(c_.Callbacks().VerifyLogCallback);
      break;
    case CALLBACK_INDEXPROGRESS:
      // The percentage is read as an argument, before callPercent looks whether a callback is set,
      // so the item is taken from the frame in either case.
      callPercent(c_.Callbacks().IndexProgressCallback, percent());
      break;
    case CALLBACK_FURTHERPROGRESS1:
    case CALLBACK_FURTHERPROGRESS2:
    case CALLBACK_FURTHERPROGRESS3:
    case CALLBACK_FURTHERPROGRESS4:
      callPercent(c_.Callbacks().FurtherProgressCallbacks[FurtherProgressSlot(kind)], percent());
      break;
    case CALLBACK_RESTRUCTUREPROGRESS:
      callPercent(c_.Callbacks().RestructureProgressCallback, percent());
      break;
    case CALLBACK_RESTRUCTUREDATALOSS: {
      const std::int32_t lossKind = ReadReplyInt32();
      const std::string line = text();
      // The two flags start with the server's values, are handed to the callback, and are sent
      // back in the same order. With no callback set the server gets its own choice back.
      std::uint8_t askNoMore = ReadReplyBool() ? 1 : 0;
      std::uint8_t goOn = ReadReplyBool() ? 1 : 0;
      if (c_.Callbacks().RestructureDataLossCallback)
        c_.Callbacks().RestructureDataLossCallback(c_, lossKind, line, askNoMore, goOn);
      answer = {askNoMore, goOn};
      answered = true;
      break;
    }
    case CALLBACK_UPGRADEPROGRESS:
      lineAndPercent(c_.Callbacks().UpgradeProgressCallback);
      break;
    case CALLBACK_UPGRADELOG:
      lineOnly(c_.Callbacks().UpgradeLogCallback);
      break;
    default:
      // The server waits for an answer we cannot give: the conversation is lost.
      session.Disconnect();
      RaiseEngineError(LDB_REMOTECALLBACKERR, session.GetServerName());
  }
  // Only the password, filter and data loss kinds set answered. The answer's bytes go as separate
  // items, so the data loss kind sends two of them in one response frame.
  if (answered) {
    session.BeginRequest(REQUEST_CALLBACKRESPONSE);
    for (std::uint8_t byte : answer) session.AddRequestUInt8(byte);
    session.FinishRequest();
    session.SendRequest();
  }
  // The next frame is awaited for the kinds without an answer too, since the server simply goes on
  // with its work after sending them.
  session.ReceiveReply();
}

// The first function is run for callback frames that arrive before the reply, the second once the
// request is sent. Both run while the caller holds RemoteLock, so a slow callback holds up the
// other cursors of the session.
void TRemoteRequests::SendAndReceive() {
  Session().CallServerAnswering([this] { AnswerCallback(); }, [this] { NoteRequestSent(); });
}

void TRemoteRequests::CheckReply() { Session().CheckReply(); }

void TRemoteRequests::StartCursorRequest(TRequestCode code) {
  EnsureConnected();
  BeginCursorRequest(code);
}

// Sends the request built since StartCursorRequest and waits for its reply. CheckReply comes last
// and before any item is read, so that the callers only go on to read results from a reply that
// passed it.
void TRemoteRequests::CompleteRequest() {
  FinishRequest();
  SendAndReceive();
  CheckReply();
}

void TRemoteRequests::AddRequestFieldNumber(int field) { Session().AddRequestUInt16(std::uint16_t(field)); }

TErrorCode TRemoteRequests::GetReplyCode() const { return Session().GetReplyCode(); }

// Gives the item's own length, which may be less than capacity. Callers that expect a fixed size
// must compare the result, as ReadReplyInt32 does.
std::uint32_t TRemoteRequests::ReadReplyItem(void* destination, std::size_t capacity) {
  return Session().ReadReplyItem(destination, capacity);
}

// Integers travel as items of four little-endian bytes. An item of another length means the reply
// is not laid out as expected, and it is reported as damaged rather than padded.
std::int32_t TRemoteRequests::ReadReplyInt32() {
  std::uint8_t bytes[4];
  if (ReadReplyItem(bytes, 4) != 4) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return std::int32_t(base::LoadLE32(bytes));
}

bool TRemoteRequests::ReadReplyBool() {
  std::uint8_t byte = 0;
  if (ReadReplyItem(&byte, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return byte != 0;
}

// ---- the saved reply ------------------------------------------------------------------------

void TRemoteRequests::SaveReply() {
  // The reply is copied out of the session because requests made between two steps, such as BLOB
  // reads, bring replies of their own into the session's buffer.
  const TRemoteFrame& reply = Session().GetReplyBuffer();
  // The payload as it stands now (decompressed), not as it travelled.
  const std::uint32_t length = kFrameHeaderSize + reply.PayloadLength();
  // The buffer only grows, in whole steps of kFrameGrowStep: a reply one byte longer than two
  // steps gets three. Later replies of similar size then need no new allocation.
  if (savedReply_.size() < length) {
    savedReply_.resize((std::size_t(length) + kFrameGrowStep - 1) / kFrameGrowStep * kFrameGrowStep);
  }
  std::memcpy(savedReply_.data(), reply.Data(), length);
  // The header's first four bytes get the length of the frame as it is stored here, so that they
  // match a payload that was decompressed. Reading starts right behind the header.
  base::StoreLE32(savedReply_.data(), length);
  savedLength_ = length;
  savedPos_ = kFrameHeaderSize;
}

std::uint32_t TRemoteRequests::ReadSavedReplyItem(void* destination, std::size_t capacity) {
  // An item is a four-byte length followed by that many bytes. The sums are done in 64 bits so
  // that a huge length cannot wrap: at position 100 a length of 0xFFFFFFFF gives 4294967399 and is
  // refused, where 32 bits would give 103 and pass. savedPos_ moves only after both checks, so a
  // refused item leaves it where it was.
  const std::uint64_t at = savedPos_;
  if (at + 4 > savedLength_) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  const std::uint64_t length = base::LoadLE32(savedReply_.data() + at);
  if (at + 4 + length > savedLength_ || length > capacity) {
    RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  }
  if (length > 0) std::memcpy(destination, savedReply_.data() + at + 4, std::size_t(length));
  savedPos_ = std::uint32_t(at + 4 + length);
  return std::uint32_t(length);
}

void TRemoteRequests::SkipSavedReplyItem() {
  // The checks are those of ReadSavedReplyItem without a capacity, as nothing is copied: the item
  // must still lie wholly inside the saved reply.
  const std::uint64_t at = savedPos_;
  if (at + 4 > savedLength_) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  const std::uint64_t length = base::LoadLE32(savedReply_.data() + at);
  if (at + 4 + length > savedLength_) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  savedPos_ = std::uint32_t(at + 4 + length);
}

std::int32_t TRemoteRequests::ReadSavedReplyInt32() {
  std::uint8_t bytes[4];
  if (ReadSavedReplyItem(bytes, 4) != 4) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return std::int32_t(base::LoadLE32(bytes));
}

std::uint32_t TRemoteRequests::SavedReplyRemaining() const {
  // Gives 0 when nothing is saved or all of it was read. The comparison keeps the unsigned
  // subtraction from wrapping to a large number, which RemoteStep would take for steps still
  // waiting.
  return savedPos_ < savedLength_ ? savedLength_ - savedPos_ : 0;
}

// In a frame header the two-byte request code follows the four-byte length, hence the offset of 4.
TRequestCode TRemoteRequests::LastRequestCode() const { return base::LoadLE16(lastRequestHeader_.data() + 4); }

// ---- cursor state -----------------------------------------------------------------------------

void TRemoteRequests::ReadStateWith(const std::function<std::uint32_t(void*, std::size_t)>& read) {
  // The one reader of a cursor state, working on the live or the saved reply through `read`. The
  // items must be taken in exactly this order: record number, physical record number, record
  // count, the table's four counters, key, Bof, Eof. Fixed-size items go through `exact`, which
  // refuses any other length.
  auto exact = [&](void* destination, std::size_t size) {
    if (read(destination, size) != size) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  };
  auto int32 = [&] {
    std::uint8_t bytes[4];
    exact(bytes, 4);
    return std::int32_t(base::LoadLE32(bytes));
  };
  auto flag = [&] {
    std::uint8_t byte = 0;
    exact(&byte, 1);
    return byte != 0;
  };
  // Everything is read before anything is changed: a damaged reply leaves
  // the cursor as it was.
  const std::int32_t recordNo = int32();
  const std::int32_t physical = int32();
  const std::int32_t count = int32();
  TRemoteTableCounters counters;
  counters.PhysicalRecordCount = int32();
  counters.LastRecordID = int32();
  std::uint8_t time[8];
  exact(time, 8);
  // The time is copied as its eight raw bytes, without the little-endian load that the integers
  // get.
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = int32();
  std::array<std::uint8_t, kRemoteKeySize> key{};
  // The key is the one item here whose length may vary. Bytes beyond it stay zero, since the array
  // starts zeroed, so nothing of an earlier, longer key is left behind.
  const std::uint32_t keyLength = read(key.data(), key.size());
  const bool bof = flag();
  const bool eof = flag();
  recordCount_ = count;
  counters_ = counters;
  key_ = key;
  // The length is kept for RemoteSearchKeyLength, which falls back on it when the index descriptor
  // gives no key size.
  keyLength_ = std::uint16_t(keyLength);
  TakeServerPosition(recordNo, physical, bof, eof);
}

void TRemoteRequests::ReadCursorState() {
  ReadStateWith([this](void* d, std::size_t c) { return ReadReplyItem(d, c); });
}

// RemoteStep reads the state after each step of a block this way, so the cursor's position follows
// the step handed out, not the last one the server made.
void TRemoteRequests::ReadSavedCursorState() {
  ReadStateWith([this](void* d, std::size_t c) { return ReadSavedReplyItem(d, c); });
}

void TRemoteRequests::ReadTableCounters() {
  // The same four counters as inside a cursor state, for replies that carry them alone. They are
  // gathered in a local copy first, so a reply that breaks off leaves counters_ unchanged.
  TRemoteTableCounters counters;
  counters.PhysicalRecordCount = ReadReplyInt32();
  counters.LastRecordID = ReadReplyInt32();
  std::uint8_t time[8];
  if (ReadReplyItem(time, 8) != 8) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = ReadReplyInt32();
  counters_ = counters;
}

void TRemoteRequests::ReadSavedTableCounters() {
  TRemoteTableCounters counters;
  counters.PhysicalRecordCount = ReadSavedReplyInt32();
  counters.LastRecordID = ReadSavedReplyInt32();
  std::uint8_t time[8];
  if (ReadSavedReplyItem(time, 8) != 8) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = ReadSavedReplyInt32();
  counters_ = counters;
}

void TRemoteRequests::ReadCursorInfo() {
  // The name and the flags are read in full before handle_ is replaced, so a damaged reply does
  // not leave the cursor with a new handle and old options.
  const std::int32_t handle = ReadReplyInt32();
  const std::string name = Session().ReadReplyText();
  const bool exclusive = ReadReplyBool();
  const bool inMemory = ReadReplyBool();
  const bool temporary = ReadReplyBool();
  const bool internal = ReadReplyBool();
  const bool querySource = ReadReplyBool();
  handle_ = handle;
  // The server's cursor as this closed one's: its table and open flags.
  c_.SetTableName(name, true);
  TCursorOptions& options = c_.Options();
  options.Exclusive = exclusive;
  options.InMemory = inMemory;
  options.Temporary = temporary;
  options.Internal = internal;
  options.QuerySource = querySource;
}

void TRemoteRequests::ReadFieldDescriptors() {
  TDataSession& session = Session();
  std::uint8_t countBytes[2];
  if (ReadReplyItem(countBytes, 2) != 2) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  // The count is loaded as a signed number, so bytes FF FF give -1 and are refused. It must be
  // checked before the two vectors are sized by it.
  const int count = base::LoadLEInt16(countBytes);
  if (count < 0 || count > kMaxCursorFields) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  // Servers from 30800 on send an expression right after the descriptor of each field that is not
  // stored. For an older server no such item may be read, or the next descriptor would be taken
  // for an expression.
  const bool withExpressions = session.ServerVersion() >= 30800;
  std::vector<TFieldDescriptor> fields(static_cast<std::size_t>(count));
  std::vector<TExpTree> trees(static_cast<std::size_t>(count));
  TRemoteFrame& reply = session.GetReplyBuffer();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    TFieldDescriptor& d = fields[k];
    if (ReadReplyItem(d.Bytes.data(), d.Bytes.size()) != d.Bytes.size()) {
      RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    }
    // trees runs parallel to fields. Its entry stays empty for a stored field, and for all fields
    // of a server that sends no expressions.
    if (!withExpressions || !d.NotStored()) continue;
    // The expression's length is checked against the reply before anything
    // is allocated for it.
    if (!reply.HasItem()) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    // This looks at the coming item's length without taking the item. ReadReplyItem then reads
    // from the same place into a buffer of that size.
    const std::uint32_t length = base::LoadLE32(reply.Data() + reply.Position());
    if (length > reply.PayloadLength()) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    std::vector<std::uint8_t> bytes(length);
    ReadReplyItem(bytes.data(), bytes.size());
    trees[k].reset(DeserializeTree(bytes.data(), std::int32_t(length)));
    if (!trees[k]) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  // Computed fields lie behind the stored record in the record buffer.
  std::uint32_t recordSize = c_.Layout().RecordSize;
  // Each computed field takes its stored size plus one byte, in field order. With a stored record
  // of 100 bytes, a computed field of 4 bytes gets offset 100 and one of 10 bytes gets offset 105,
  // and the record grows to 116.
  bool computed = false;
  for (TFieldDescriptor& d : fields) {
    if (!d.NotStored()) continue;
    computed = true;
    d.SetOffset(std::uint16_t(recordSize));
    recordSize += std::uint32_t(d.StoredSize()) + 1;
    // Offsets and the record size are kept in 16 bits. The check follows each field, so the offset
    // given to the next one is known to fit.
    if (recordSize > 0xFFFF) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  // fields is moved away here and must not be used afterwards. The expression trees are handed
  // over by address, matched to the fields by index.
  c_.Fields().TakeFields(std::move(fields), std::uint16_t(recordSize), computed, &trees);
}

// ---- navigation --------------------------------------------------------------------------------

void TRemoteRequests::RemoteSetToBegin() {
  // No position is sent, since the start does not depend on where the cursor stands. The request
  // also replaces the last request header, so steps read ahead before it are not used after it.
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETTOBEGIN);
  CompleteRequest();
  ReadCursorState();
}

void TRemoteRequests::RemoteSetToEnd() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETTOEND);
  CompleteRequest();
  ReadCursorState();
}

void TRemoteRequests::RemoteCreate() {
  std::lock_guard hold(RemoteLock());
  // StartCursorRequest cannot be used here, as it would send handle_, which the server has yet to
  // give. The database's handle goes in its place.
  EnsureConnected();
  SetRequestCode(REQUEST_CREATECURSOR);
  BeginRequest();
  AddRequestInt32(c_.GetDatabase().RemoteHandle);
  CompleteRequest();
  handle_ = ReadReplyInt32();
}

void TRemoteRequests::RemoteFree() {
  // A handle of 0 means that the server holds no cursor for this one, so a second call does
  // nothing. If the request throws, handle_ keeps its value.
  if (handle_ == 0) return;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_FREECURSOR);
  CompleteRequest();
  handle_ = 0;
}

void TRemoteRequests::RemoteRefresh() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_REFRESH);
  // The position goes along so that the server refreshes from where this side stands, which may be
  // behind the server's own place when steps were read ahead.
  AddRequestPosition();
  CompleteRequest();
  ReadCursorState();
}

void TRemoteRequests::RemoteSuppressAutoInc(bool value) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SUPPRESSAUTOINC);
  AddRequestUInt8(value ? 1 : 0);
  CompleteRequest();
}

// The reply holds up to ReadAheadCount steps, each a result, a record and the
// cursor state after it; the steps are taken one by one while no other
// request has come in between.
TErrorCode TRemoteRequests::RemoteStep(TRequestCode code, std::uint8_t* buffer) {
  std::lock_guard hold(RemoteLock());
  // A new block is asked for when the saved one is used up, or when another request has replaced
  // the noted code. Turning from next to prior does this too: the block's steps run the wrong way,
  // and the position sent tells the server where this side really stands.
  if (SavedReplyRemaining() == 0 || LastRequestCode() != code) {
    StartCursorRequest(code);
    AddRequestPosition();
    // At least one step is asked for even when ReadAheadCount is 0 or negative. With 10, one
    // request can serve ten calls.
    AddRequestInt32(std::max<std::int32_t>(c_.GetOptions().ReadAheadCount, 1));
    CompleteRequest();
    SaveReply();
  }
  const TErrorCode result = TErrorCode(ReadSavedReplyInt32());
  // The record goes into a local buffer first, so the caller's buffer is left alone when the step
  // fails or its length is wrong.
  std::vector<std::uint8_t> record(c_.Layout().RecordSize);
  const std::uint32_t length = ReadSavedReplyItem(record.data(), record.size());
  // The state is taken before the result is looked at: a step that runs off the end fails, yet its
  // Bof or Eof must still reach the cursor.
  ReadSavedCursorState();
  if (result != 0) {
    // The rest of the block is given up after a failed step, so that a later call does not go on
    // handing out steps from behind the failure.
    DropSavedReply();
    return result;
  }
  if (length != c_.Layout().RecordSize) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  if (buffer != nullptr && c_.Layout().RecordSize > 0) std::memcpy(buffer, record.data(), c_.Layout().RecordSize);
  return result;
}
TErrorCode TRemoteRequests::RemoteGetNextRecord(std::uint8_t* buffer) { return RemoteStep(REQUEST_GETNEXTRECORD, buffer); }

TErrorCode TRemoteRequests::RemoteGetPriorRecord(std::uint8_t* buffer) {
  return RemoteStep(REQUEST_GETPRIORRECORD, buffer);
}

namespace {

// Servers from this version on keep BLOB buffers on the client and take the
// pending BLOB count with record changes.
constexpr std::int64_t kClientBlobServerVersion = 31100;

std::uint8_t Flag(bool value) { return value ? 1 : 0; }

// The 2-byte result that opens every BLOB reply.
TErrorCode ReadBlobCode(TRemoteRequests& cursor, TDataSession& session) {
  // BLOB replies open with a two-byte code, unlike the navigation replies, whose result travels as
  // four bytes.
  std::uint8_t bytes[2];
  if (cursor.ReadReplyItem(bytes, 2) != 2) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  return base::LoadLE16(bytes);
}

// A BLOB request's code and, when it succeeded, the record image the server
// changed (its BLOB handle), into the caller's record.
TErrorCode ReadBlobReplyRecord(TRemoteRequests& cursor, TDataSession& session, std::uint8_t* record) {
  const TErrorCode code = ReadBlobCode(cursor, session);
  // A failed request has no record to read, so the caller's record is left as it was.
  if (code != LDB_NONE) return code;
  const std::uint16_t size = cursor.Cursor().Layout().RecordSize;
  // The image is read into a buffer of its own and copied only when its length is right. The
  // caller's record is never half replaced.
  std::vector<std::uint8_t> image(size);
  if (cursor.ReadReplyItem(image.data(), image.size()) != size) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  if (size > 0) std::memcpy(record, image.data(), size);
  return code;
}

}  // namespace

// ---- open, close and clone -------------------------------------------------------------------

std::uint16_t TRemoteRequests::BookmarkLength() const {
  // A bookmark in physical order is four bytes long. A primary slot whose primary index is
  // internal counts as physical order too. In any other order the bookmark is an index key.
  const std::uint8_t slot = c_.Index().Slot;
  const bool physical = slot == kPhysicalOrderSlot || (slot == kPrimarySlot && c_.GetTable() &&
                                                       c_.GetTable()->IndexFile().GetInternalPrimaryIndex());
  return physical ? 4 : RemoteSearchKeyLength();
}

void TRemoteRequests::CopyServerKey(std::uint8_t* out, std::size_t length) const {
  // No more than key_ holds is copied. When length is larger, the bytes of out behind the key are
  // not written.
  std::memcpy(out, key_.data(), std::min(length, key_.size()));
}

std::uint16_t TRemoteRequests::RemoteSearchKeyLength() const {
  // The descriptor of the current index decides. When it gives no key size, the length of the key
  // in the last cursor state is used, so the result can change with each state read.
  const std::uint16_t size = TableIndexDescriptor(c_, c_.Index().Slot).KeySize();
  return size > 0 ? size : keyLength_;
}

void TRemoteRequests::RemoteOpen(bool serverAlreadyOpen) {
  TDataSession& session = Session();
  std::lock_guard hold(RemoteLock());
  // When the server has opened the cursor already, its open reply lies in the session's reply
  // buffer, read as far as the handle. The caller must then hold RemoteLock since the request that
  // brought it, as RemoteClone does.
  if (!serverAlreadyOpen) {
    StartCursorRequest(REQUEST_OPENCURSOR);
    session.AddRequestText(c_.Layout().TableName);
    AddRequestUInt8(Flag(c_.GetOptions().Exclusive));
    AddRequestUInt8(Flag(c_.GetOptions().ReadOnly));
    AddRequestUInt8(Flag(c_.GetOptions().InMemory));
    CompleteRequest();
  }
  const std::int64_t version = session.ServerVersion();
  // The reply does not say whether it carries the table information, so this must follow the rule
  // each server version uses. A wrong choice here would shift the reading of all later items. From
  // 30600 on it is sent when exactly one of Internal and QuerySource is set, or to the table's
  // first user cursor; from 30500 on to its first opening; before that to all.
  bool withInfo;
  if (version >= 30600)
    withInfo = (c_.GetOptions().Internal != c_.GetOptions().QuerySource) || c_.GetTable()->UserCursorCount() == 1;
  else if (version >= 30500)
    withInfo = c_.GetTable()->OpenCount() == 1;
  else
    withInfo = true;
  if (withInfo) c_.GetTable()->ReadRemoteTableInfo();
  ReadCursorState();
  std::uint8_t slot = 0;
  if (ReadReplyItem(&slot, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  // A slot must be the physical order or lie below kIndexSlotCount, because it picks an index
  // descriptor later on.
  if (slot != kPhysicalOrderSlot && slot >= kIndexSlotCount) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  // The order is taken last, once the table information and the state are in place: with opening
  // set, TakeServerOrder reads the table's layout and its read-only flags.
  TakeServerOrder(slot, nullptr, true);
}

void TRemoteRequests::RemoteClose() {
  // An internal cursor sends no close request and frees no BLOBs on the server here.
  if (c_.GetOptions().Internal) return;
  try {
    std::lock_guard hold(RemoteLock());
    StartCursorRequest(REQUEST_CLOSECURSOR);
    CompleteRequest();
  } catch (...) {
    // The server closes what a lost session held; the cursor closes here either way.
  }
  // Servers below this version hold the open BLOB buffers themselves, so they are told to drop
  // them. The request has its own try block so that it is sent even when the close request failed,
  // and its own failure does not stop the close either.
  if (Session().ServerVersion() < kClientBlobServerVersion) {
    try {
      RemoteFreeAllBlobs(true);
    } catch (...) {
    }
  }
}

std::unique_ptr<TDataCursor> TRemoteRequests::RemoteClone() {
  RequireOpenCursor(c_);
  auto copy = std::make_unique<TDataCursor>(c_.GetDatabase(), true);
  // The rest of the reply is the new cursor's open reply: held until read.
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_CLONECURSOR);
  AddRequestPosition();
  CompleteRequest();
  // Only the new handle is read here. The items behind it are left in the session's reply for the
  // Open call below.
  copy->Remote().handle_ = ReadReplyInt32();
  // The options must be copied before Open, since RemoteOpen looks at Internal and QuerySource to
  // decide whether the reply carries table information.
  CopyOpenOptions(c_, *copy);
  copy->Open(true);
  return copy;
}

// ---- positioning ---------------------------------------------------------------------------

bool TRemoteRequests::RemoteSetToRecordNumber(std::int32_t n) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETTORECNO);
  AddRequestPosition();
  AddRequestInt32(n);
  CompleteRequest();
  // The flag comes before the cursor state in the reply. The state is taken when the record was
  // not found as well, so the cursor stands where the server put it.
  const bool found = ReadReplyBool();
  ReadCursorState();
  return found;
}

bool TRemoteRequests::RemoteSetToBookmark(const std::uint8_t* bookmark, bool keepCrack, bool skipBegin) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETTOBOOKMARK);
  // BookmarkLength bytes are read from the caller's bookmark, so it must have been made in the
  // order that is current now: four bytes in physical order, a key otherwise.
  AddRequestItem(bookmark, BookmarkLength());
  AddRequestUInt8(Flag(keepCrack));
  AddRequestUInt8(Flag(skipBegin));
  CompleteRequest();
  const bool found = ReadReplyBool();
  ReadCursorState();
  return found;
}

TErrorCode TRemoteRequests::RemoteSetToCursor(TDataCursor& other) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETTOCURSOR);
  AddRequestPosition();
  AddRequestInt32(other.Remote().handle_);
  // The other cursor's position is added through its own session, so both cursors must belong to
  // the same session for it to land in this request. Its handle goes before its position, just as
  // with this cursor.
  other.Remote().AddRequestPosition();
  CompleteRequest();
  const TErrorCode result = TErrorCode(ReadReplyInt32());
  ReadCursorState();
  return result;
}

// ---- records --------------------------------------------------------------------------------

TErrorCode TRemoteRequests::RemoteGetCurrentRecord(std::uint8_t* buffer, bool edit) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_GETCURRECORD);
  AddRequestPosition();
  AddRequestUInt8(Flag(edit));
  CompleteRequest();
  // The result, the record and the state are all read before the result is acted on, so the
  // position is brought up to date even when there is no current record.
  const TErrorCode result = TErrorCode(ReadReplyInt32());
  std::vector<std::uint8_t> record(c_.Layout().RecordSize);
  const std::uint32_t length = ReadReplyItem(record.data(), record.size());
  ReadCursorState();
  if (result == LDB_NONE && length != c_.Layout().RecordSize) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  // On failure the caller's buffer is zeroed rather than left with the record it held before. A
  // null buffer takes the position alone.
  if (buffer != nullptr && c_.Layout().RecordSize > 0) {
    if (result == LDB_NONE)
      std::memcpy(buffer, record.data(), c_.Layout().RecordSize);
    else
      std::memset(buffer, 0, c_.Layout().RecordSize);
  }
  return result;
}

TErrorCode TRemoteRequests::RemoteCloneCurrentRecord(std::uint8_t* buffer) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_CLONECURRECORD);
  AddRequestPosition();
  CompleteRequest();
  const TErrorCode result = TErrorCode(ReadReplyInt32());
  std::vector<std::uint8_t> record(c_.Layout().RecordSize);
  const std::uint32_t length = ReadReplyItem(record.data(), record.size());
  ReadCursorState();
  if (result == LDB_NONE && length != c_.Layout().RecordSize) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  // On failure the buffer is left as it was, unlike in RemoteGetCurrentRecord, which zeroes it.
  if (result != LDB_NONE || buffer == nullptr) return result;
  if (c_.Layout().RecordSize > 0) std::memcpy(buffer, record.data(), c_.Layout().RecordSize);
  // Client-side buffers: each BLOB of the copy is opened here, so that its
  // handle is valid on this side.
  if (Session().ServerVersion() >= kClientBlobServerVersion) {
    for (int field = 1; field <= int(c_.Layout().Fields.size()); ++field) {
      const TFieldDescriptor& d = c_.Layout().Fields[std::size_t(field - 1)];
      // A BLOB field is passed over when its first byte is 0, or when its flag byte and four-byte
      // handle do not fit the record: at offset 96 of a 100-byte record the field would end at
      // 101.
      if (d.Type() != kFieldBlob || std::size_t(d.Offset()) + 5 > c_.Layout().RecordSize || buffer[d.Offset()] == 0) continue;
      std::int64_t size = 0;
      CheckCursorResult(c_, c_.Blobs().OpenBlob(field, buffer, size, true, false));
    }
  }
  return result;
}

TErrorCode TRemoteRequests::RemoteReadRecordBlock(std::int32_t& count, std::uint8_t* buffer) {
  // count comes in as the number asked for and goes out as the number read. It is set to 0 at
  // once, so it reads 0 if anything below throws, even when some records have already reached the
  // buffer.
  const std::int32_t asked = std::max<std::int32_t>(count, 0);
  count = 0;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_READRECORDBLOCK);
  AddRequestPosition();
  AddRequestInt32(asked);
  CompleteRequest();
  const TErrorCode result = TErrorCode(ReadReplyInt32());
  ReadCursorState();
  const std::int32_t got = ReadReplyInt32();
  // Never more records than were asked for: the buffer holds no more.
  if (got < 0 || got > asked) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  std::vector<std::uint8_t> record(c_.Layout().RecordSize);
  // Records are packed RecordSize bytes apart: with 100-byte records the fourth starts at 300. The
  // buffer must hold as many as were asked for. With a null buffer the records are read and
  // dropped, and count still tells how many there were.
  for (std::int32_t i = 0; i < got; ++i) {
    if (ReadReplyItem(record.data(), record.size()) != c_.Layout().RecordSize) {
      RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
    }
    if (buffer != nullptr && c_.Layout().RecordSize > 0) {
      std::memcpy(buffer + std::size_t(i) * c_.Layout().RecordSize, record.data(), c_.Layout().RecordSize);
    }
  }
  count = got;
  return result;
}

// ---- keys, search and ranges ----------------------------------------------------------------

// The server builds no key: a record image needs the index's fields here.
void TRemoteRequests::SearchKeyOf(const std::uint8_t* source, bool sourceIsKey, std::uint8_t* key) const {
  // A key is copied as it stands, RemoteSearchKeyLength bytes of it. A record image is turned into
  // a key on this side, which fails with LDB_INVALIDKEY when the index has no known fields or the
  // key cannot be built.
  if (sourceIsKey)
    std::memcpy(key, source, RemoteSearchKeyLength());
  else if (TableIndexDescriptor(c_, c_.Index().Slot).FieldCount() == 0 || !BuildIndexKey(c_, source, key))
    RaiseFor(c_, LDB_INVALIDKEY);
}

bool TRemoteRequests::RemoteFindKey(const std::uint8_t* source, bool sourceIsKey, int keyFields, int partialLength,
                                    bool nearest, std::uint8_t* recordBuffer) {
  TKeyBuffer key{};
  // The key is built before the request is started, so a key that cannot be built raises an error
  // with no half-made request left behind.
  SearchKeyOf(source, sourceIsKey, key.data());
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_FIND);
  AddRequestPosition();
  AddRequestItem(key.data(), RemoteSearchKeyLength());
  AddRequestInt32(keyFields);
  AddRequestUInt8(Flag(nearest));
  // The partial length travels in one byte, so it is clamped rather than cut: 300 is sent as 255
  // and -1 as 0.
  AddRequestUInt8(std::uint8_t(std::clamp(partialLength, 0, 255)));
  // This flag asks the server to send the record along. The reply must then hold a full record
  // image, found or not, and the caller's buffer is filled in both cases.
  AddRequestUInt8(Flag(recordBuffer != nullptr));
  CompleteRequest();
  const bool found = ReadReplyBool();
  ReadCursorState();
  if (recordBuffer != nullptr) {
    std::vector<std::uint8_t> record(c_.Layout().RecordSize);
    if (ReadReplyItem(record.data(), record.size()) != c_.Layout().RecordSize) {
      RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
    }
    if (c_.Layout().RecordSize > 0) std::memcpy(recordBuffer, record.data(), c_.Layout().RecordSize);
  }
  return found;
}

void TRemoteRequests::RemoteSetRange(bool sourcesAreKeys, const std::uint8_t* start, int startFields,
                                     const std::uint8_t* end, int endFields) {
  // A missing bound goes as zeros.
  TKeyBuffer startKey{}, endKey{};
  if (start) SearchKeyOf(start, sourcesAreKeys, startKey.data());
  if (end) SearchKeyOf(end, sourcesAreKeys, endKey.data());
  // Both bounds are sent with this length, a missing one included. How many of a key's fields
  // count is told by startFields and endFields.
  const std::uint16_t length = RemoteSearchKeyLength();
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETRANGE);
  AddRequestPosition();
  AddRequestItem(startKey.data(), length);
  AddRequestInt32(startFields);
  AddRequestItem(endKey.data(), length);
  AddRequestInt32(endFields);
  CompleteRequest();
  ReadCursorState();
  // The position values are the ones ReadCursorState has just stored. The call is made for its
  // last argument, which marks the range as active.
  TakeServerPosition(c_.Navigator().RecordNumber(), c_.Navigator().PhysicalRecordNumber(), c_.Position().Bof, c_.Position().Eof, 1);
}

void TRemoteRequests::RemoteResetRange() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_RESETRANGE);
  AddRequestPosition();
  CompleteRequest();
  ReadCursorState();
  // As in RemoteSetRange, the position is handed back unchanged, and the 0 marks the range as no
  // longer active.
  TakeServerPosition(c_.Navigator().RecordNumber(), c_.Navigator().PhysicalRecordNumber(), c_.Position().Bof, c_.Position().Eof, 0);
}

// ---- index selection and index changes ---------------------------------------------------------

namespace {
std::uint8_t ReadSlot(TRemoteRequests& cursor, TDataSession& session) {
  // The same limits as in RemoteOpen: the slot goes on to TakeServerOrder, which loads the index
  // it names.
  std::uint8_t slot = 0;
  if (cursor.ReadReplyItem(&slot, 1) != 1 || (slot != kPhysicalOrderSlot && slot >= kIndexSlotCount)) {
    RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  return slot;
}
}  // namespace

void TRemoteRequests::RemoteSetIndexName(const std::string& name) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_SETINDEXNAME);
  AddRequestPosition();
  Session().AddRequestText(name);
  CompleteRequest();
  // The slot lies before the state in the reply, but it is put to use only after the state is
  // read. A reply damaged further on thus leaves the order as it was.
  const std::uint8_t slot = ReadSlot(*this, Session());
  ReadCursorState();
  TakeServerOrder(slot, &name, false);
}

void TRemoteRequests::RemoteAddIndex(const TIndexDescriptor& descriptor, bool remoteFlag) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_ADDSECONDARYINDEX);
  AddRequestPosition();
  AddRequestItem(descriptor.Bytes.data(), std::uint32_t(descriptor.Bytes.size()));
  AddRequestUInt8(Flag(remoteFlag));
  CompleteRequest();
  // The reply names no slot, so the cursor keeps its current order and only its position and
  // counters are renewed.
  ReadCursorState();
}

void TRemoteRequests::RemoteDeleteIndex(const std::string& name, bool removeSlot) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_DELETEINDEX);
  AddRequestPosition();
  Session().AddRequestText(name);
  AddRequestUInt8(Flag(removeSlot));
  CompleteRequest();
  // Deleting an index can change the order the cursor is in, so the server tells the slot it now
  // uses, and TakeServerOrder loads that index.
  const std::uint8_t slot = ReadSlot(*this, Session());
  ReadCursorState();
  TakeServerOrder(slot, nullptr, false);
}

// ---- locks ------------------------------------------------------------------------------------

void TRemoteRequests::RemoteWriteLockTable() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_WRITELOCKTABLE);
  // The reply brings a fresh state, and the request replaces the last request header. Steps read
  // ahead before the lock are therefore not handed out after it.
  AddRequestPosition();
  CompleteRequest();
  ReadCursorState();
}

void TRemoteRequests::RemoteWriteUnlockTable() {
  std::lock_guard hold(RemoteLock());
  // No position is sent and no state is read. The code is one that leaves the header alone, so
  // steps read ahead under the lock stay in use.
  StartCursorRequest(REQUEST_WRITEUNLOCKTABLE);
  CompleteRequest();
}

// ---- BLOBs -------------------------------------------------------------------------------------

namespace {
// Sizes and offsets travel as 4 bytes: anything wider is refused before a
// request goes out.
bool FitsBlobWord(std::int64_t value) { return value >= 0 && value <= INT32_MAX; }
}  // namespace

TErrorCode TRemoteRequests::RemoteOpenBlob(int field, std::uint8_t* record, int mode, bool tableNumbering,
                                       bool freeOnPost) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_OPENBLOB);
  AddRequestPosition();
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestUInt8(std::uint8_t(mode));
  AddRequestUInt8(Flag(tableNumbering));
  AddRequestUInt8(Flag(freeOnPost));
  CompleteRequest();
  std::uint8_t codeBytes[2];
  if (ReadReplyItem(codeBytes, 2) != 2) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  const TErrorCode code = base::LoadLE16(codeBytes);
  // A failed open carries no record and no state, so both the record and the position stay as they
  // were.
  if (code != LDB_NONE) return code;
  std::vector<std::uint8_t> image(c_.Layout().RecordSize);
  if (ReadReplyItem(image.data(), image.size()) != c_.Layout().RecordSize) {
    RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  }
  ReadCursorState();
  // The caller's record is written last, once the image and the state have been read without an
  // error.
  if (c_.Layout().RecordSize > 0) std::memcpy(record, image.data(), c_.Layout().RecordSize);
  return code;
}


TErrorCode TRemoteRequests::RemoteFreeBlob(int field, std::uint8_t* record, bool tableNumbering, bool serverFlag) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_FREEBLOB);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestUInt8(Flag(tableNumbering));
  AddRequestUInt8(Flag(serverFlag));
  CompleteRequest();
  return ReadBlobReplyRecord(*this, Session(), record);
}

void TRemoteRequests::RemoteFreeAllBlobs(bool all) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_FREEALLBLOBS);
  AddRequestUInt8(Flag(all));
  CompleteRequest();
}

TErrorCode TRemoteRequests::RemoteGetBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t& count,
                                      std::int64_t offset, std::uint8_t* destination, std::int64_t length) {
  // count is cleared first, so that the early returns and a reply without data report nothing
  // read.
  count = 0;
  if (offset < 0 || length < 0) return LDB_INVALIDBLOBOFFSET;
  if (!FitsBlobWord(offset) || !FitsBlobWord(length)) return LDB_BLOBLIMIT;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_GETBLOB);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestInt32(std::int32_t(offset));
  AddRequestInt32(std::int32_t(length));
  AddRequestUInt8(Flag(tableNumbering));
  CompleteRequest();
  const TErrorCode code = ReadBlobCode(*this, Session());
  // Whether data follows is judged by the reply's items, not by the code. The code is returned
  // unchanged beside whatever was read.
  if (!Session().GetReplyBuffer().HasItem()) return code;
  const std::int32_t got = ReadReplyInt32();
  // The data goes into the caller's buffer of length bytes and no further.
  if (got < 0 || got > length) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  // The item's length must agree with the count sent before it. Fewer bytes than asked for are
  // accepted: of 1000 asked, a count of 200 with a 200-byte item gives 200.
  if (ReadReplyItem(destination, std::size_t(length)) != std::uint32_t(got)) {
    RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  }
  count = got;
  return code;
}

TErrorCode TRemoteRequests::RemotePutBlob(int field, std::uint8_t* record, bool tableNumbering, std::int64_t offset,
                                      const std::uint8_t* source, std::int64_t length) {
  if (offset < 0 || length < 0) return LDB_INVALIDBLOBOFFSET;
  // The end of the written part must fit as well: offset 2147483000 with length 1000 ends at
  // 2147484000, above INT32_MAX, though each value fits alone. The sum is formed only after both
  // have passed, so it cannot overflow.
  if (!FitsBlobWord(offset) || !FitsBlobWord(length) || !FitsBlobWord(offset + length)) return LDB_BLOBLIMIT;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_PUTBLOB);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestInt32(std::int32_t(offset));
  AddRequestInt32(std::int32_t(length));
  AddRequestItem(source, std::uint32_t(length));
  AddRequestUInt8(Flag(tableNumbering));
  CompleteRequest();
  return ReadBlobReplyRecord(*this, Session(), record);
}

TErrorCode TRemoteRequests::RemoteTruncateBlob(int field, std::uint8_t* record, bool tableNumbering,
                                           std::int64_t newLength) {
  if (newLength < 0) return LDB_INVALIDBLOBLEN;
  // A length that does not fit four bytes is refused before any request goes out, so the cast
  // below loses nothing.
  if (!FitsBlobWord(newLength)) return LDB_BLOBLIMIT;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_TRUNCATEBLOB);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestInt32(std::int32_t(newLength));
  AddRequestUInt8(Flag(tableNumbering));
  CompleteRequest();
  return ReadBlobReplyRecord(*this, Session(), record);
}

TErrorCode TRemoteRequests::RemoteGetBlobSize(int field, std::uint8_t* record, bool tableNumbering,
                                          std::int64_t& size) {
  // The size reads 0 for a BLOB the server refuses. The caller must look at the code to tell that
  // from an empty one.
  size = 0;
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_GETBLOBSIZE);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestUInt8(Flag(tableNumbering));
  CompleteRequest();
  const TErrorCode code = ReadBlobCode(*this, Session());
  if (code != LDB_NONE) return code;
  const std::int32_t value = ReadReplyInt32();
  if (value < 0) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  size = value;
  return code;
}

// ---- remote requests of other areas ---------------------------------------------------------------

bool TRemoteRequests::RemoteBlobsOnServer() const {
  // True for a remote cursor whose server keeps the open BLOB buffers itself.
  return c_.IsRemote() && Session().ServerVersion() < kClientBlobServerVersion;
}

TErrorCode TRemoteRequests::RemoteLoadBlob(int field, std::uint8_t* record, int mode, bool tableNumbering,
                                       bool freeOnPost, TBlobBuffer& buffer) {
  // Opens the BLOB on the server and brings its whole value over in the same reply: code, record
  // image, size, data. The caller's buffer and record are changed only after all of these have
  // been checked.
  TDataSession& session = Session();
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_OPENBLOB);
  AddRequestFieldNumber(field);
  AddRequestItem(record, c_.Layout().RecordSize);
  AddRequestUInt8(std::uint8_t(mode));
  AddRequestUInt8(Flag(tableNumbering));
  AddRequestUInt8(Flag(freeOnPost));
  CompleteRequest();
  const TErrorCode code = ReadBlobCode(*this, session);
  if (code != LDB_NONE) return code;
  std::vector<std::uint8_t> image(c_.Layout().RecordSize);
  if (ReadReplyItem(image.data(), image.size()) != c_.Layout().RecordSize) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  const std::int32_t size = ReadReplyInt32();
  // The size is checked against what the reply holds before the buffer grows.
  if (size < 0 || std::uint64_t(size) > session.GetReplyBuffer().PayloadLength()) {
    RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  // One byte more than the value is allocated, so data() points at real memory for an empty value
  // too.
  std::vector<std::uint8_t> data(std::size_t(size) + 1);
  if (ReadReplyItem(data.data(), std::size_t(size)) != std::uint32_t(size)) {
    RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  const TFieldDescriptor d = c_.Blobs().BlobFieldDescriptor(field, tableNumbering);
  // The field holds one leading byte and a four-byte handle, which is read below at offset + 1.
  // All five bytes must lie inside the record.
  if (std::size_t(d.Offset()) + 5 > c_.Layout().RecordSize) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  buffer.SetSize(size);
  if (size > 0) std::memcpy(buffer.GetData(), data.data(), std::size_t(size));
  // A freshly loaded value counts as unchanged, so AddRemoteBlobItems does not send it back unless
  // it is modified later.
  buffer.Modified = false;
  // The server's handle is kept with the buffer, because AddRemoteBlobItems uses it to tell the
  // server which BLOB a modified value belongs to.
  buffer.RemoteHandle = base::LoadLE32(image.data() + d.Offset() + 1);
  if (c_.Layout().RecordSize > 0) std::memcpy(record, image.data(), c_.Layout().RecordSize);
  return code;
}

void TRemoteRequests::AddRemoteBlobItems() {
  // Only servers from 32700 on expect the extra flag between the handle and the size. An older one
  // would take it for the size.
  const bool withFreeOnPost = Session().ServerVersion() >= 32700;
  for (const TCursorBlobs::TOpenBlob& open : c_.Blobs().OpenBuffers()) {
    const TBlobBuffer& buffer = *open.Buffer;
    if (!buffer.Modified) continue;
    AddRequestInt32(std::int32_t(buffer.RemoteHandle));
    if (withFreeOnPost) AddRequestUInt8(Flag(buffer.FreeOnPost));
    AddRequestInt32(buffer.GetSize());
    // An empty BLOB is sent as size 0 with no data item behind it, so the receiver must go by the
    // size to know whether one follows.
    if (buffer.GetSize() > 0) AddRequestItem(buffer.GetData(), std::uint32_t(buffer.GetSize()));
  }
}

std::int32_t TRemoteRequests::PendingBlobCount() const {
  // This number goes out just before AddRemoteBlobItems writes the BLOBs, so both must choose
  // buffers by the same Modified flag. No buffer may change between the two calls.
  std::int32_t count = 0;
  for (const TCursorBlobs::TOpenBlob& blob : c_.Blobs().OpenBuffers())
    if (blob.Buffer && blob.Buffer->Modified) ++count;
  return count;
}

namespace {
// The record changes send one frame shape: position, record image, their
// flags, and from servers that keep BLOB buffers on the client the modified
// BLOBs; the reply carries the cursor state.
void RecordChangeRequest(TRemoteRequests& cursor, TRequestCode code, const std::uint8_t* record,
                         std::initializer_list<bool> flags) {
  std::lock_guard hold(cursor.RemoteLock());
  cursor.EnsureConnected();
  cursor.BeginCursorRequest(code);
  cursor.AddRequestPosition();
  cursor.AddRequestItem(record, cursor.Cursor().Layout().RecordSize);
  // The flags travel as one byte each, in the order the caller lists them. That order is part of
  // the frame and differs from one request code to another.
  for (const bool flag : flags) cursor.AddRequestUInt8(Flag(flag));
  // An older server holds the BLOB buffers itself and expects neither the count nor the BLOBs, so
  // nothing is added for it, not even a count of 0.
  if (cursor.Cursor().GetDatabase().Session().ServerVersion() >= kClientBlobServerVersion) {
    cursor.AddRequestInt32(cursor.PendingBlobCount());
    cursor.AddRemoteBlobItems();
  }
  cursor.FinishRequest();
  cursor.SendAndReceive();
  cursor.CheckReply();
  // The change may have moved the cursor and altered the record count, so the server's state
  // replaces this side's.
  cursor.ReadCursorState();
}
}  // namespace

void TRemoteRequests::RemoteAppendRecord(const std::uint8_t* record, bool reposition) {
  RecordChangeRequest(*this, REQUEST_APPENDRECORD, record, {reposition});
}

void TRemoteRequests::RemoteModifyRecord(const std::uint8_t* record, bool releaseLock, bool reposition) {
  RecordChangeRequest(*this, REQUEST_MODIFYRECORD, record, {releaseLock, reposition});
}

void TRemoteRequests::RemoteDeleteRecord(const std::uint8_t* record, bool reposition) {
  RecordChangeRequest(*this, REQUEST_DELETERECORD, record, {reposition});
}

void TRemoteRequests::RemoteCancelRecord() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_CANCELRECORD);
  CompleteRequest();
}

void TRemoteRequests::RemoteFlushBuffers(bool force, bool toDisk, bool data, bool index, bool blobs) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_FLUSHBUFFERS);
  // The five flags go in the order of the parameters. The request leaves the last request header
  // alone, so a flush does not cost the cursor its read-ahead.
  for (bool value : {force, toDisk, data, index, blobs}) AddRequestUInt8(Flag(value));
  CompleteRequest();
}

void TRemoteRequests::RemoteUnlockRecord(std::int32_t physicalRecord) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_WRITEUNLOCKRECORD);
  AddRequestInt32(physicalRecord);
  CompleteRequest();
}

namespace {
std::int32_t ReadFilterLevel(TRemoteRequests& cursor, TDataSession& session) {
  std::uint8_t bytes[4] = {};
  const std::uint32_t length = cursor.ReadReplyItem(bytes, 4);
  // The level is accepted as one byte or as a four-byte integer. Either way it must come out
  // between 0 and 2.
  if (length != 1 && length != 4) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  const std::int32_t level = length == 1 ? bytes[0] : std::int32_t(base::LoadLE32(bytes));
  if (level < 0 || level > 2) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  return level;
}
}  // namespace

std::int32_t TRemoteRequests::RemoteAddExpressionFilter(TExpToken* tree, bool ownsTree, bool late, bool costCheck,
                                                    bool estimateCounts, int& level) {
  TDataSession& session = Session();
  std::vector<std::uint8_t> bytes;
  // Servers below 30400 read an older form of the expression tree. The tree is turned into bytes
  // before the lock is taken, so one that cannot be written costs no request.
  const std::int32_t length =
      session.ServerVersion() >= 30400 ? SerializeTree(tree, bytes) : SerializeTreeLegacy(tree, bytes);
  if (length <= 0 || std::size_t(length) > bytes.size()) RaiseFor(c_, LDB_REMOTEINVREQUEST);
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_ADDEXPRFILTER);
  AddRequestItem(bytes.data(), std::uint32_t(length));
  AddRequestUInt8(Flag(ownsTree));
  AddRequestUInt8(Flag(late));
  AddRequestUInt8(Flag(costCheck));
  // Older servers do not expect this last flag, so the caller's estimateCounts has no effect on
  // them.
  if (session.ServerVersion() >= kClientBlobServerVersion) AddRequestUInt8(Flag(estimateCounts));
  CompleteRequest();
  const std::int32_t handle = ReadReplyInt32();
  level = ReadFilterLevel(*this, session);
  return handle;
}

std::int32_t TRemoteRequests::RemoteAddCallbackFilter(bool late, bool costCheck, bool estimateCounts) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_ADDCALLBACKFILTER);
  AddRequestUInt8(Flag(late));
  AddRequestUInt8(Flag(costCheck));
  if (Session().ServerVersion() >= kClientBlobServerVersion) AddRequestUInt8(Flag(estimateCounts));
  CompleteRequest();
  // The reply to a callback filter carries a handle and no level, unlike that to an expression
  // filter.
  return ReadReplyInt32();
}

void TRemoteRequests::RemoteFilterAdded(TFilter& added) {
  // The server keeps and evaluates the filter; a callback filter is asked
  // about each record through the server's callback.
  if (added.IsCallback) {
    added.RemoteHandle = RemoteAddCallbackFilter(added.Late, added.CostCheck, added.EstimateCounts);
    // The callback keeps a bare pointer to the filter, so the filter must stay alive at this
    // address for as long as the server may ask about records. AnswerCallback is where those
    // questions arrive.
    TFilter* filter = &added;
    c_.Callbacks().RemoteFilterCallback = [filter](TDataCursor& cursor, const std::uint8_t* record, std::int32_t n) {
      return filter->Callback(filter->CallbackData, cursor, record, n);
    };
  } else {
    int level = 0;
    added.RemoteHandle =
        RemoteAddExpressionFilter(added.Tree, false, added.Late, added.CostCheck, added.EstimateCounts, level);
    // The cast loses nothing, as ReadFilterLevel lets only 0 to 2 through.
    added.Level = std::uint8_t(level);
  }
}

std::int32_t TRemoteRequests::ServerFilterHandle(TFilterHandle filter) const {
  // kAllFilters becomes handle 0 in the request. Any other handle must belong to a filter in the
  // cursor's list, since the index found is used as it is.
  return filter != kAllFilters ? c_.Filters().List()[c_.Filters().FindFilterIndex(filter)]->RemoteHandle : 0;
}

namespace {
void FilterRequest(TRemoteRequests& cursor, TRequestCode code, std::int32_t filterHandle) {
  // Dropping, activating and deactivating share one frame: position, then the server's filter
  // handle. Which records show may change with it, so the state that comes back replaces the
  // cursor's position and counts.
  std::lock_guard hold(cursor.RemoteLock());
  cursor.EnsureConnected();
  cursor.BeginCursorRequest(code);
  cursor.AddRequestPosition();
  cursor.AddRequestInt32(filterHandle);
  cursor.FinishRequest();
  cursor.SendAndReceive();
  cursor.CheckReply();
  cursor.ReadCursorState();
}
}  // namespace
void TRemoteRequests::RemoteDropFilter(std::int32_t filterHandle) { FilterRequest(*this, REQUEST_DROPFILTER, filterHandle); }
void TRemoteRequests::RemoteActivateFilter(std::int32_t filterHandle) {
  FilterRequest(*this, REQUEST_ACTIVATEFILTER, filterHandle);
}
void TRemoteRequests::RemoteDeactivateFilter(std::int32_t filterHandle) {
  FilterRequest(*this, REQUEST_DEACTIVATEFILTER, filterHandle);
}

std::vector<std::uint8_t> TRemoteRequests::RemoteReadTableHeader() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_GETDATAHEADER);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  CompleteRequest();
  std::vector<std::uint8_t> header(kDataHeaderSize);
  // A header of any other length is refused, so the caller can rely on kDataHeaderSize bytes.
  if (ReadReplyItem(header.data(), header.size()) != header.size()) {
    RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  }
  return header;
}

void TRemoteRequests::RemoteDeleteTable() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_DELETETABLE);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  CompleteRequest();
}

void TRemoteRequests::RemoteRenameTable(const std::string& newName) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_RENAMETABLE);
  // The table is named by its current name, then the memory flag, then the new name. The name in
  // this cursor's layout is not changed here.
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  Session().AddRequestText(newName);
  CompleteRequest();
}

void TRemoteRequests::RemoteEmptyTable() {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_EMPTYTABLE);
  CompleteRequest();
  ReadCursorState();
}

bool TRemoteRequests::RemoteVerifyTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                    bool rebuildIndexes) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_REPAIRTABLE);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  AddRequestUInt8(Flag(verifyOnly));
  AddRequestUInt8(Flag(tolerantStamps));
  AddRequestUInt8(Flag(serverFlag1));
  AddRequestUInt8(Flag(serverFlag2));
  // A server below 30800 is not told about rebuildIndexes, so the caller's choice does not reach
  // it.
  if (Session().ServerVersion() >= 30800) AddRequestUInt8(Flag(rebuildIndexes));
  CompleteRequest();
  // Progress and log lines arrive while CompleteRequest waits and go to the cursor's verify
  // callbacks. By the time this flag is read they have all been handled.
  return ReadReplyBool();
}

void TRemoteRequests::RemoteUpgradeTable(bool progressAssigned, bool logAssigned) {
  std::lock_guard hold(RemoteLock());
  StartCursorRequest(REQUEST_UPGRADETABLE);
  Session().AddRequestText(c_.Layout().TableName);
  AddRequestUInt8(Flag(c_.GetOptions().InMemory));
  // The two flags tell the server whether this side has progress and log callbacks. AnswerCallback
  // reads such frames properly even if none is set.
  AddRequestUInt8(Flag(progressAssigned));
  AddRequestUInt8(Flag(logAssigned));
  CompleteRequest();
}

void TRemoteRequests::RemoteFilterRequest(TRequestCode code) {  // requests a server does not serve
  // Raises at once, with the code in the message and nothing sent to the server.
  RaiseEngineError(LDB_REMOTEUNKNOWN, {}, {}, c_.GetDatabase().GetLocation(), c_.Layout().TableName, {}, {},
                   "filter request " + std::to_string(code) + " is not served");
}

bool TRemoteRequests::RemoteRepairTable(bool verifyOnly, bool tolerantStamps, bool serverFlag1, bool serverFlag2,
                                    bool rebuildIndexes) {
  // Repairing and verifying are the same request. verifyOnly alone tells the server which of the
  // two is wanted.
  return RemoteVerifyTable(verifyOnly, tolerantStamps, serverFlag1, serverFlag2, rebuildIndexes);
}

}  // namespace ldb

namespace ldb {

// ---- the cursor's side of a server's replies ------------------------------------------------

void TRemoteRequests::TakeServerPosition(std::int32_t recordNo, std::int32_t physical, bool bof, bool eof, int range) {
  // The cursor's position is replaced as a whole by the server's. range has three meanings:
  // negative leaves the range flag alone, 0 clears it, and a positive value sets it.
  pos_.RecordNo = recordNo;
  pos_.PhysicalRecord = physical;
  pos_.Bof = bof;
  pos_.Eof = eof;
  if (range >= 0) range_.Active = range != 0;
}

void TRemoteRequests::TakeServerOrder(std::uint8_t slot, const std::string* name, bool opening) {
  TDataTable* table = c_.GetTable();
  // Opening takes the table's layout and read-only state as well as the slot, and returns before
  // the part meant for a later change of order.
  if (opening) {
    // ReadOnly is only ever switched on here. A cursor opened as read-only stays so on a writable
    // table, and read-only files force it.
    if (table->ReadOnly()) options_.ReadOnly = true;
    options_.ReadOnlyFiles = table->ReadOnlyFiles();
    if (options_.ReadOnlyFiles) options_.ReadOnly = true;
    c_.Fields().TakeTableLayout();
    c_.Filters().SetUseBitmap(false);
    range_.Active = false;
    c_.SetIndexSlot(slot);
    if (slot == kPhysicalOrderSlot) c_.Filters().SetUseBitmap(true);
    return;
  }
  // From here on the cursor is already open. Without a name only the slot is set and its index
  // loaded, while the index name, the range flag and the bitmap choice stay as they are.
  index_.Slot = slot;
  if (name) {
    // Physical order has no index and so gets an empty name, whatever name was asked for. A change
    // of order by name also ends the range, since its bounds belonged to the old index.
    index_.Name = slot == kPhysicalOrderSlot ? std::string() : *name;
    range_.Active = false;
    c_.Filters().SetUseBitmap(slot == kPhysicalOrderSlot);
  }
  if (slot != kPhysicalOrderSlot && table != nullptr && !index_.Load(table->IndexFile(), table->DataFile()))
    RaiseTableError(LDB_INDEXCORRUPT, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
}

}  // namespace ldb

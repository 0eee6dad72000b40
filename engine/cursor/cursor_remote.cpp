// The remote path of the cursor: one request per operation through the
// session's transport, the server's callbacks answered while a reply is
// awaited, and the reply items read with every length checked against the
// reply and against the place it goes to.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_exception.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace ldb {
namespace {

// A server that keeps sending callbacks instead of its reply is broken: the
// wait ends after this many.
constexpr int kMaxCallbacksPerReply = 1000000;

// Requests that leave LastRequestHeader alone, so that a record block read
// ahead stays valid across them.
bool KeepsLastRequestHeader(TRequestCode code) {
  return code == 17 || code == 31 || code == 32 || code == 38 || code == 39 || (code >= 41 && code <= 45) ||
         (code >= 61 && code <= 70) || code == 75 || (code >= 83 && code <= 85) || code == 120;
}

}  // namespace

TDataSession& TDataCursor::Session() const { return database_.Session(); }

bool TDataCursor::IsRemote() const { return database_.Session().Remote(); }

std::recursive_mutex& TDataCursor::RemoteLock() { return Session().RequestLock(); }

void TDataCursor::EnsureConnected() { Session().EnsureConnected(); }

void TDataCursor::SetRequestCode(TRequestCode code) { Session().SetRequestCode(code); }

void TDataCursor::BeginRequest() { Session().BeginRequest(); }

void TDataCursor::BeginCursorRequest(TRequestCode code) {
  SetRequestCode(code);
  BeginRequest();
  AddRequestInt32(RemoteHandle);
}

void TDataCursor::AddRequestItem(const void* bytes, std::uint32_t length) { Session().AddRequestItem(bytes, length); }

void TDataCursor::AddRequestInt32(std::int32_t value) { Session().AddRequestInt32(value); }

void TDataCursor::AddRequestPosition() {
  AddRequestItem(RemoteKey.data(), std::min<std::uint32_t>(KeyLength(), kRemoteKeySize));
  AddRequestUInt8(Bof ? 1 : 0);
  AddRequestUInt8(Eof ? 1 : 0);
}

void TDataCursor::FinishRequest() { Session().FinishRequest(); }

void TDataCursor::SendRequest() {
  TDataSession& session = Session();
  session.SendRequest();
  const TRemoteFrame& request = session.GetRequestBuffer();
  if (!KeepsLastRequestHeader(request.Code())) {
    std::memcpy(LastRequestHeader.data(), request.Data(), kFrameHeaderSize);
  }
}

void TDataCursor::ReceiveReply() {
  Session().ReceiveReply();
  for (int callbacks = 0; GetReplyCode() == LDB_REMOTECALLBACK; ++callbacks) {
    if (callbacks >= kMaxCallbacksPerReply) {
      Session().Disconnect();
      RaiseEngineError(LDB_REMOTECALLBACKERR, Session().GetServerName());
    }
    try {
      AnswerCallback();
    } catch (...) {
      // The server still waits for its answer, or the callback's items were
      // damaged: the conversation cannot go on, so the next request starts
      // on a fresh connection.
      Session().Disconnect();
      throw;
    }
  }
}

void TDataCursor::AnswerCallback() {
  TDataSession& session = Session();
  std::uint8_t kind = 0;
  if (ReadReplyItem(&kind, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  auto percent = [this] { return ReadReplyInt32(); };
  auto text = [&session] { return session.ReadReplyText(); };
  auto callPercent = [this](const TPercentCallback& callback, int value) {
    if (callback) callback(*this, value);
  };
  bool answered = false;
  std::vector<std::uint8_t> answer;
  switch (kind) {
    case 0:
      answer.push_back(CallPasswordCallback() ? 1 : 0);
      answered = true;
      break;
    case 1: {
      std::vector<std::uint8_t> record(RecordSize);
      const std::uint32_t length = ReadReplyItem(record.data(), record.size());
      const std::int32_t number = ReadReplyInt32();
      const bool passes = RemoteFilterCallback && length == RecordSize &&
                          RemoteFilterCallback(*this, record.data(), number);
      answer.push_back(passes ? 1 : 0);
      answered = true;
      break;
    }
    case 2: {
      const std::string line = text();
      const int value = percent();
      if (VerifyProgressCallback) VerifyProgressCallback(*this, line, value);
      break;
    }
    case 3: {
      const std::string line = text();
      if (VerifyLogCallback) VerifyLogCallback(*this, line);
      break;
    }
    case 4: callPercent(IndexProgressCallback, percent()); break;
    case 5: callPercent(FurtherProgressCallbacks[0], percent()); break;
    case 6: callPercent(FurtherProgressCallbacks[1], percent()); break;
    case 15: callPercent(FurtherProgressCallbacks[2], percent()); break;
    case 16: callPercent(FurtherProgressCallbacks[3], percent()); break;
    case 7: callPercent(RestructureProgressCallback, percent()); break;
    case 8: {
      const std::int32_t lossKind = ReadReplyInt32();
      const std::string line = text();
      std::uint8_t askNoMore = ReadReplyBool() ? 1 : 0;
      std::uint8_t goOn = ReadReplyBool() ? 1 : 0;
      if (RestructureDataLossCallback) RestructureDataLossCallback(*this, lossKind, line, askNoMore, goOn);
      answer = {askNoMore, goOn};
      answered = true;
      break;
    }
    case 9: {
      const std::string line = text();
      const int value = percent();
      if (UpgradeProgressCallback) UpgradeProgressCallback(*this, line, value);
      break;
    }
    case 10: {
      const std::string line = text();
      if (UpgradeLogCallback) UpgradeLogCallback(*this, line);
      break;
    }
    default:
      // The server waits for an answer we cannot give: the conversation is lost.
      session.Disconnect();
      RaiseEngineError(LDB_REMOTECALLBACKERR, session.GetServerName());
  }
  if (answered) {
    session.BeginRequest(REQUEST_CALLBACKRESPONSE);
    for (std::uint8_t byte : answer) session.AddRequestUInt8(byte);
    session.FinishRequest();
    session.SendRequest();
  }
  session.ReceiveReply();
}

void TDataCursor::SendAndReceive() {
  TDataSession& session = Session();
  if (!session.Connected()) session.Reconnect();
  // The frame is kept: callback answers and the re-connect reuse the buffer.
  TRemoteFrame& request = session.GetRequestBuffer();
  const TRequestCode code = request.Code();
  const std::vector<std::uint8_t> kept(request.Data(), request.Data() + request.Total());
  try {
    SendRequest();
    ReceiveReply();
    return;
  } catch (const ELDBEngineError& error) {
    // Only a lost connection is worth a second try, and never for a request
    // the server may already have carried out.
    if (error.ErrorCode != LDB_REMOTECOMMLOST || session.Connected() || IsWriteRequest(code)) throw;
  }
  session.Reconnect();
  request.Begin(code);
  request.Reserve(kept.size());
  std::memcpy(request.Data(), kept.data(), kept.size());
  request.SetTotal(std::uint32_t(kept.size()));
  SendRequest();
  ReceiveReply();
}

void TDataCursor::CheckReply() { Session().CheckReply(); }

TErrorCode TDataCursor::GetReplyCode() const { return Session().GetReplyCode(); }

std::uint32_t TDataCursor::ReadReplyItem(void* destination, std::size_t capacity) {
  return Session().ReadReplyItem(destination, capacity);
}

std::int32_t TDataCursor::ReadReplyInt32() {
  std::uint8_t bytes[4];
  if (ReadReplyItem(bytes, 4) != 4) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return std::int32_t(base::LoadLE32(bytes));
}

bool TDataCursor::ReadReplyBool() {
  std::uint8_t byte = 0;
  if (ReadReplyItem(&byte, 1) != 1) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return byte != 0;
}

// ---- the saved reply ------------------------------------------------------------------------

void TDataCursor::SaveReply() {
  const TRemoteFrame& reply = Session().GetReplyBuffer();
  // The payload as it stands now (decompressed), not as it travelled.
  const std::uint32_t length = kFrameHeaderSize + reply.PayloadLength();
  if (SavedReply.size() < length) {
    SavedReply.resize((std::size_t(length) + kFrameGrowStep - 1) / kFrameGrowStep * kFrameGrowStep);
  }
  std::memcpy(SavedReply.data(), reply.Data(), length);
  base::StoreLE32(SavedReply.data(), length);
  SavedReplyLength = length;
  SavedReplyPos = kFrameHeaderSize;
}

std::uint32_t TDataCursor::ReadSavedReplyItem(void* destination, std::size_t capacity) {
  const std::uint64_t at = SavedReplyPos;
  if (at + 4 > SavedReplyLength) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  const std::uint64_t length = base::LoadLE32(SavedReply.data() + at);
  if (at + 4 + length > SavedReplyLength || length > capacity) {
    RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  }
  if (length > 0) std::memcpy(destination, SavedReply.data() + at + 4, std::size_t(length));
  SavedReplyPos = std::uint32_t(at + 4 + length);
  return std::uint32_t(length);
}

void TDataCursor::SkipSavedReplyItem() {
  const std::uint64_t at = SavedReplyPos;
  if (at + 4 > SavedReplyLength) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  const std::uint64_t length = base::LoadLE32(SavedReply.data() + at);
  if (at + 4 + length > SavedReplyLength) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  SavedReplyPos = std::uint32_t(at + 4 + length);
}

std::int32_t TDataCursor::ReadSavedReplyInt32() {
  std::uint8_t bytes[4];
  if (ReadSavedReplyItem(bytes, 4) != 4) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  return std::int32_t(base::LoadLE32(bytes));
}

std::uint32_t TDataCursor::SavedReplyRemaining() const {
  return SavedReplyPos < SavedReplyLength ? SavedReplyLength - SavedReplyPos : 0;
}

TRequestCode TDataCursor::LastRequestCode() const { return base::LoadLE16(LastRequestHeader.data() + 4); }

// ---- cursor state -----------------------------------------------------------------------------

void TDataCursor::ReadStateWith(const std::function<std::uint32_t(void*, std::size_t)>& read) {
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
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = int32();
  std::array<std::uint8_t, kRemoteKeySize> key{};
  read(key.data(), key.size());
  const bool bof = flag();
  const bool eof = flag();
  RecordNo = recordNo;
  PhysicalRecord = physical;
  RemoteRecordCount = count;
  RemoteCounters = counters;
  RemoteKey = key;
  Bof = bof;
  Eof = eof;
}

void TDataCursor::ReadCursorState() {
  ReadStateWith([this](void* d, std::size_t c) { return ReadReplyItem(d, c); });
}

void TDataCursor::ReadSavedCursorState() {
  ReadStateWith([this](void* d, std::size_t c) { return ReadSavedReplyItem(d, c); });
}

void TDataCursor::ReadTableCounters() {
  TRemoteTableCounters counters;
  counters.PhysicalRecordCount = ReadReplyInt32();
  counters.LastRecordID = ReadReplyInt32();
  std::uint8_t time[8];
  if (ReadReplyItem(time, 8) != 8) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = ReadReplyInt32();
  RemoteCounters = counters;
}

void TDataCursor::ReadSavedTableCounters() {
  TRemoteTableCounters counters;
  counters.PhysicalRecordCount = ReadSavedReplyInt32();
  counters.LastRecordID = ReadSavedReplyInt32();
  std::uint8_t time[8];
  if (ReadSavedReplyItem(time, 8) != 8) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  std::memcpy(&counters.LastUpdateTime, time, 8);
  counters.ActiveRecordCount = ReadSavedReplyInt32();
  RemoteCounters = counters;
}

void TDataCursor::ReadCursorInfo() {
  const std::int32_t handle = ReadReplyInt32();
  const std::string name = Session().ReadReplyText();
  const bool exclusive = ReadReplyBool();
  const bool inMemory = ReadReplyBool();
  const bool temporary = ReadReplyBool();
  const bool internal = ReadReplyBool();
  const bool querySource = ReadReplyBool();
  RemoteHandle = handle;
  TableName = name;
  Exclusive = exclusive;
  InMemory = inMemory;
  Temporary = temporary;
  Internal = internal;
  QuerySource = querySource;
}

void TDataCursor::ReadFieldDescriptors() {
  TDataSession& session = Session();
  std::uint8_t countBytes[2];
  if (ReadReplyItem(countBytes, 2) != 2) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  const int count = base::LoadLEInt16(countBytes);
  if (count < 0 || count > kMaxCursorFields) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  const bool withExpressions = session.ServerVersion() >= 30800;
  std::vector<TFieldDescriptor> fields(static_cast<std::size_t>(count));
  std::vector<TExpTree> trees(static_cast<std::size_t>(count));
  TRemoteFrame& reply = session.GetReplyBuffer();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    TFieldDescriptor& d = fields[k];
    if (ReadReplyItem(d.Bytes.data(), d.Bytes.size()) != d.Bytes.size()) {
      RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    }
    if (!withExpressions || !d.NotStored()) continue;
    // The expression's length is checked against the reply before anything
    // is allocated for it.
    if (!reply.HasItem()) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    const std::uint32_t length = base::LoadLE32(reply.Data() + reply.Position());
    if (length > reply.PayloadLength()) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
    std::vector<std::uint8_t> bytes(length);
    ReadReplyItem(bytes.data(), bytes.size());
    trees[k].reset(DeserializeTree(bytes.data(), std::int32_t(length)));
    if (!trees[k]) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  // Computed fields lie behind the stored record in the record buffer.
  std::uint32_t recordSize = RecordSize;
  bool computed = false;
  for (TFieldDescriptor& d : fields) {
    if (!d.NotStored()) continue;
    computed = true;
    d.SetOffset(std::uint16_t(recordSize));
    recordSize += std::uint32_t(d.StoredSize()) + 1;
    if (recordSize > 0xFFFF) RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
  }
  Fields = std::move(fields);
  FieldExpressions = std::move(trees);
  FieldCount = std::uint16_t(count);
  RecordSize = std::uint16_t(recordSize);
  HasComputedFields = computed;
}

// ---- navigation --------------------------------------------------------------------------------

void TDataCursor::RemoteSetToBegin() {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  BeginCursorRequest(REQUEST_SETTOBEGIN);
  FinishRequest();
  SendAndReceive();
  CheckReply();
  ReadCursorState();
}

void TDataCursor::RemoteSetToEnd() {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  BeginCursorRequest(REQUEST_SETTOEND);
  FinishRequest();
  SendAndReceive();
  CheckReply();
  ReadCursorState();
}

void TDataCursor::RemoteCreate() {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  SetRequestCode(REQUEST_CREATECURSOR);
  BeginRequest();
  AddRequestInt32(database_.RemoteHandle);
  FinishRequest();
  SendAndReceive();
  CheckReply();
  RemoteHandle = ReadReplyInt32();
}

void TDataCursor::RemoteFree() {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  BeginCursorRequest(REQUEST_FREECURSOR);
  FinishRequest();
  SendAndReceive();
  CheckReply();
  RemoteHandle = 0;
}

void TDataCursor::RemoteRefresh() {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  BeginCursorRequest(REQUEST_REFRESH);
  AddRequestPosition();
  FinishRequest();
  SendAndReceive();
  CheckReply();
  ReadCursorState();
}

void TDataCursor::RemoteSuppressAutoInc(bool value) {
  std::lock_guard hold(RemoteLock());
  EnsureConnected();
  BeginCursorRequest(REQUEST_SUPPRESSAUTOINC);
  AddRequestUInt8(value ? 1 : 0);
  FinishRequest();
  SendAndReceive();
  CheckReply();
}

// The reply holds up to ReadAheadCount steps, each a result, a record and the
// cursor state after it; the steps are taken one by one while no other
// request has come in between.
TErrorCode TDataCursor::RemoteStep(TRequestCode code, std::uint8_t* buffer) {
  std::lock_guard hold(RemoteLock());
  if (SavedReplyRemaining() == 0 || LastRequestCode() != code) {
    EnsureConnected();
    BeginCursorRequest(code);
    AddRequestPosition();
    AddRequestInt32(std::max<std::int32_t>(ReadAheadCount, 1));
    FinishRequest();
    SendAndReceive();
    CheckReply();
    SaveReply();
  }
  const TErrorCode result = TErrorCode(ReadSavedReplyInt32());
  std::vector<std::uint8_t> record(RecordSize);
  const std::uint32_t length = ReadSavedReplyItem(record.data(), record.size());
  ReadSavedCursorState();
  if (result != 0) {
    SavedReplyPos = SavedReplyLength;
    return result;
  }
  if (length != RecordSize) RaiseEngineError(LDB_UNCOMPRESS, Session().GetServerName());
  if (buffer != nullptr && RecordSize > 0) std::memcpy(buffer, record.data(), RecordSize);
  return result;
}

TErrorCode TDataCursor::RemoteGetNextRecord(std::uint8_t* buffer) { return RemoteStep(REQUEST_GETNEXTRECORD, buffer); }

TErrorCode TDataCursor::RemoteGetPriorRecord(std::uint8_t* buffer) {
  return RemoteStep(REQUEST_GETPRIORRECORD, buffer);
}

}  // namespace ldb

// The statement's remote path: each operation is one request to the server
// with the statement's handle first, the server's callbacks are answered
// while a reply is awaited, and a SELECT's rows are read through a cursor on
// the server's result table.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "engine/cursor/data_cursor.h"
#include "engine/services/engine_exception.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_params.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"

namespace ldb {
namespace {

// Servers from these versions on send SelectStar with a prepared
// statement's flags, name their result table, take the parameters inside
// the execute request, and send the parameter count.
constexpr std::int64_t kSelectStarServerVersion = 30600;
constexpr std::int64_t kParamsInExecuteServerVersion = 30900;
constexpr std::int64_t kParamCountServerVersion = 32800;

// The callbacks a server may send while a statement runs.
constexpr std::uint8_t kCallbackPassword = 11;
constexpr std::uint8_t kCallbackProgress = 12;
constexpr std::uint8_t kCallbackInformation = 13;
constexpr std::uint8_t kCallbackNotification = 14;

// The bytes of a BLOB parameter after its presence byte: a 32-bit length and
// the address of the bytes.
constexpr std::size_t kBlobAddressAt = 1 + 4;

[[noreturn]] void RaiseDamagedReply(const TDataSession& session) {
  RaiseEngineError(LDB_UNCOMPRESS, session.GetServerName());
}

std::uint8_t ReadByte(TDataSession& session) {
  std::uint8_t byte = 0;
  if (session.ReadReplyItem(&byte, 1) != 1) RaiseDamagedReply(session);
  return byte;
}

}  // namespace

void TQueryStatement::BeginStatementRequest(TRequestCode code) {
  TDataSession& session = database_.Session();
  session.EnsureConnected();
  session.BeginRequest(code);
  session.AddRequestInt32(std::int32_t(RemoteHandle));
}

void TQueryStatement::CallServer() {
  TDataSession& session = database_.Session();
  session.FinishRequest();
  session.CallServerAnswering([this] { AnswerCallback(); });
  session.CheckReply();
}

void TQueryStatement::RemoteCreate() {
  TDataSession& session = database_.Session();
  std::lock_guard hold(session.RequestLock());
  session.EnsureConnected();
  // The statement has no handle yet: the database's goes first.
  session.BeginRequest(REQUEST_CREATESTMT);
  session.AddRequestInt32(database_.RemoteHandle);
  CallServer();
  RemoteHandle = std::uint32_t(session.ReadReplyInt32());
}

void TQueryStatement::RemoteFree() noexcept {
  CloseRemoteCursor();
  if (RemoteHandle == 0) return;
  TDataSession& session = database_.Session();
  try {
    std::lock_guard hold(session.RequestLock());
    BeginStatementRequest(REQUEST_FREESTMT);
    CallServer();
  } catch (...) {
    // A server that is gone has dropped the statement with the session.
  }
  RemoteHandle = 0;
}

void TQueryStatement::CloseRemoteCursor() noexcept {
  if (remoteCursor_ == nullptr) return;
  try {
    remoteCursor_->Close();
  } catch (...) {
    // Closing asks the server to close its cursor; a failure there leaves
    // nothing open on this side.
  }
  remoteCursor_.reset();
}

void TQueryStatement::RemotePrepare() {
  TDataSession& session = database_.Session();
  CloseRemoteCursor();
  std::lock_guard hold(session.RequestLock());
  BeginStatementRequest(REQUEST_PREPARESTMT);
  if (text_.size() > kMaxFrameSize) RaiseEngineError(LDB_REMOTEINVREQUEST, session.GetServerName());
  session.AddRequestInt32(std::int32_t(text_.size()));
  session.AddRequestItem(text_.data(), std::uint32_t(text_.size()));
  session.AddRequestUInt8(RequestLive ? 1 : 0);
  session.AddRequestInt32(MaxRowCount);
  CallServer();
  const std::int64_t version = session.ServerVersion();
  const std::uint8_t kind = ReadByte(session);
  const bool live = ReadByte(session) != 0;
  const bool shares = ReadByte(session) != 0;
  const bool star = version >= kSelectStarServerVersion ? ReadByte(session) != 0 : false;
  std::int32_t params = 0;
  if (version >= kParamCountServerVersion) {
    params = session.ReadReplyInt32();
    if (params < 0) RaiseDamagedReply(session);
  }
  Kind = kind;
  LiveResult = live;
  SharesSourceCursor = shares;
  SelectStar = star;
  ParamCount = params;
  CallInfoCallback();
}

// The parameter count, each descriptor, then each value: its presence byte
// and stored bytes, and for a BLOB the bytes it points at as an item of
// their own.
void TQueryStatement::AddParamItems(std::int32_t count, const TFieldDescriptor* descriptors,
                                    const std::uint8_t* data) {
  TDataSession& session = database_.Session();
  const std::size_t n = std::size_t(std::clamp<std::int32_t>(count, 0, 0xFFFF));
  session.AddRequestUInt16(std::uint16_t(n));
  for (std::size_t i = 0; i < n; ++i)
    session.AddRequestItem(descriptors[i].Bytes.data(), std::uint32_t(descriptors[i].Bytes.size()));
  std::vector<std::uint8_t> value;
  for (std::size_t i = 0; i < n; ++i) {
    const TFieldDescriptor& d = descriptors[i];
    const std::uint8_t* at = data + d.Offset();
    value.assign(at, at + std::size_t(d.StoredSize()) + 1);
    if (d.Type() != kFieldBlob) {
      session.AddRequestItem(value.data(), std::uint32_t(value.size()));
      continue;
    }
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    if (value.size() >= kBlobAddressAt + 8) ReadBlobReference(at + 1, length, bytes);
    // The address means nothing on the server; it is not sent.
    if (value.size() > kBlobAddressAt)
      std::fill(value.begin() + kBlobAddressAt, value.end(), std::uint8_t(0));
    session.AddRequestItem(value.data(), std::uint32_t(value.size()));
    if (at[0] == 0 || bytes == nullptr) length = 0;
    session.AddRequestItem(bytes, length);
  }
}

void TQueryStatement::RemoteSetParams(std::int32_t count, const TFieldDescriptor* descriptors,
                                      const std::uint8_t* data) {
  TDataSession& session = database_.Session();
  std::lock_guard hold(session.RequestLock());
  BeginStatementRequest(REQUEST_SETSTMTPARAMS);
  AddParamItems(count, descriptors, data);
  CallServer();
}

TDataCursor* TQueryStatement::RemoteExecute(std::int32_t count, const TFieldDescriptor* descriptors,
                                            const std::uint8_t* data, bool progressWanted) {
  TDataSession& session = database_.Session();
  InScript = false;
  FailedStatement = 0;
  // The server makes its result table again: the old cursor on it goes first.
  CloseRemoteCursor();
  const bool paramsInside = session.ServerVersion() >= kParamsInExecuteServerVersion;
  if (count != 0 && !paramsInside) RemoteSetParams(count, descriptors, data);
  {
    std::lock_guard hold(session.RequestLock());
    BeginStatementRequest(REQUEST_EXECUTESTMT);
    if (paramsInside) AddParamItems(count, descriptors, data);
    session.AddRequestUInt8(progressWanted ? 1 : 0);
    CallServer();
    double time = 0;
    std::uint8_t timeBytes[8];
    if (session.ReadReplyItem(timeBytes, 8) != 8) RaiseDamagedReply(session);
    std::memcpy(&time, timeBytes, 8);
    const std::int32_t rows = session.ReadReplyInt32();
    std::string name = kDefaultRemoteResultName;
    if (session.ServerVersion() >= kSelectStarServerVersion && session.GetReplyBuffer().HasItem()) {
      name = session.ReadReplyText();
      if (name.empty()) name = kDefaultRemoteResultName;
    }
    ExecutionTime = time;
    RowsAffected = rows;
    RemoteTableName = name;
  }
  if (Kind != skSelect) return nullptr;
  auto cursor = std::make_unique<TDataCursor>(database_);
  cursor->SetTableName(RemoteTableName);
  cursor->Options().ReadOnly = !LiveResult;
  cursor->Open();
  remoteCursor_ = std::move(cursor);
  return remoteCursor_.get();
}

void TQueryStatement::AnswerCallback() {
  TDataSession& session = database_.Session();
  const std::uint8_t kind = ReadByte(session);
  std::vector<std::uint8_t> answer;
  switch (kind) {
    case kCallbackPassword: {
      const bool retry = queries_->PasswordCallback && queries_->PasswordCallback();
      answer.push_back(retry ? 1 : 0);
      break;
    }
    case kCallbackProgress: {
      const std::int32_t percent = session.ReadReplyInt32();
      bool abort = false;
      if (queries_->ProgressCallback) queries_->ProgressCallback(percent, abort);
      answer.push_back(abort ? 1 : 0);
      break;
    }
    case kCallbackInformation: {
      const std::uint8_t statementKind = ReadByte(session);
      const bool star = ReadByte(session) != 0;
      const bool shares = ReadByte(session) != 0;
      const bool live = ReadByte(session) != 0;
      Kind = statementKind;
      SelectStar = star;
      SharesSourceCursor = shares;
      LiveResult = live;
      // The transaction ran on the server; this side only follows its state.
      if (Kind == skStartTransaction) database_.StartTransaction(true);
      else if (Kind == skCommit && database_.InTransaction()) database_.CommitTransaction(true, false, true);
      else if (Kind == skRollback && database_.InTransaction()) database_.RollbackTransaction(true);
      CallInfoCallback();
      break;
    }
    case kCallbackNotification: {
      const std::int32_t value = session.ReadReplyInt32();
      if (notifyCallback_) notifyCallback_(value);
      break;
    }
    default:
      // The server waits for an answer we cannot give: the conversation is lost.
      RaiseEngineError(LDB_REMOTECALLBACKERR, session.GetServerName());
  }
  session.BeginRequest(REQUEST_CALLBACKRESPONSE);
  for (std::uint8_t byte : answer) session.AddRequestUInt8(byte);
  session.FinishRequest();
  session.SendRequest();
  session.ReceiveReply();
}

}  // namespace ldb

// The statement object on a remote session against a fake server on
// 127.0.0.1: its requests byte for byte for a new and an old server, the
// callbacks the server sends while a statement runs, a SELECT's rows read
// from the server's result table, and servers that fail.
#include <chrono>
#include <cstring>
#include <memory>

#include "engine/sql/query_statement.h"
#include "engine/sql/sql_params.h"
#include "engine/tables/remote_frames.h"
#include "tests/engine/cursor/remote_test_support.h"
#include "tests/support/test_timing.h"

namespace ldb {
namespace {

using namespace std::chrono_literals;
using cursortest::TServedTable;
using enginetest::CodeOf;
using tablestest::FakeServer;
using tablestest::JoinItems;
using tablestest::LE;
using tablestest::MakeFrame;
using tablestest::MakeReply;
using tablestest::ReceivedFrame;
using tablestest::ServerAction;

// The two handles differ, so a request that carries the wrong one shows up in the byte
// comparisons.
constexpr std::int32_t kDatabaseHandle = 42;
constexpr std::int32_t kStatementHandle = 7;

// Builds an item of exactly one byte. The length is given explicitly because Byte(0) must be one
// zero byte, not an empty string.
std::string Byte(int value) { return std::string(1, char(value)); }

// Copies the eight bytes of the double as they lie in memory, without any conversion to text.
std::string DoubleItem(double value) {
  std::string item(8, '\0');
  std::memcpy(item.data(), &value, 8);
  return item;
}

std::string DescriptorItem(const TFieldDescriptor& d) {
  return std::string(reinterpret_cast<const char*>(d.Bytes.data()), d.Bytes.size());
}

// Used twice: Start hands these requests to the test's handler, and StatementFrames keeps them
// when it filters the recorded frames. Reconnects and cursor requests are not among them.
bool IsStatementRequest(std::uint16_t code) {
  return code == REQUEST_CREATESTMT || code == REQUEST_PREPARESTMT || code == REQUEST_SETSTMTPARAMS ||
         code == REQUEST_EXECUTESTMT || code == REQUEST_FREESTMT || code == REQUEST_CALLBACKRESPONSE;
}

// The server answers the session's own requests, serves its result table
// from a local table, and leaves the statement's requests to the test.
class TRemoteStatementTest : public ::testing::Test {
 protected:
  using Handler = std::function<ServerAction(const ReceivedFrame&)>;

  // Each test calls this before NewStatement. The version goes to the served table and into the
  // connect reply, and it decides how the statement sends its parameters: 33000 puts them into the
  // execute request, 30300 into one of their own.
  void Start(std::int64_t serverVersion = 33000) {
    served_ = std::make_unique<TServedTable>(12);
    served_->ServerVersion = serverVersion;
    server_ = std::make_unique<FakeServer>([this, serverVersion](const ReceivedFrame& f) {
      switch (f.Code) {
        case REQUEST_CONNECTPARAMS:
          return ServerAction::Reply(MakeReply(0, {LE(77, 4), LE(std::uint64_t(serverVersion), 8)}, false));
        case REQUEST_RECONNECT: return ServerAction::Reply(MakeReply(0, {}, false));
        case REQUEST_OPENDATADIR: return ServerAction::Reply(MakeReply(0, {LE(kDatabaseHandle, 4)}, false));
        // Creating and freeing a statement is answered here, before the default branch, so
        // handler_ never sees these two requests.
        case REQUEST_CREATESTMT: return ServerAction::Reply(MakeReply(0, {LE(kStatementHandle, 4)}, false));
        case REQUEST_FREESTMT: return ServerAction::Reply(MakeReply(0, {}, false));
        default:
          // handler_ is looked up when a request arrives, so a test may set it after Start.
          // Without one the connection is closed, which makes an unexpected statement request
          // fail.
          if (IsStatementRequest(f.Code)) return handler_ ? handler_(f) : ServerAction::CloseNow();
          return served_->Answer(f);
      }
    });
    database_ = &cursortest::ConnectToFakeServer(session_, server_->Port());
  }
  void TearDown() override {
    // The statement goes first because its destructor still closes its result and sends a free
    // request, and both need a running server and a connected session.
    statement_.reset();
    server_.reset();
    session_.Disconnect();
  }

  // The constructor already sends the create request, so Start must have run. The fixture keeps
  // ownership and the reference ends with statement_.
  TQueryStatement& NewStatement() {
    statement_ = std::make_unique<TQueryStatement>(*database_);
    return *statement_;
  }

  // The frames of the statement (the session's connect and open left out).
  std::vector<ReceivedFrame> StatementFrames(std::size_t atLeast = 0) {
    std::vector<ReceivedFrame> out;
    // The 2 stands for the connect and open frames, which the server records as well. Reconnects
    // are kept so that a test can see where in the sequence they happen.
    for (const ReceivedFrame& f : server_->Frames(atLeast + 2))
      if (IsStatementRequest(f.Code) || f.Code == REQUEST_RECONNECT) out.push_back(f);
    return out;
  }
  std::vector<ReceivedFrame> FramesWithCode(std::uint16_t code) {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : server_->Frames())
      if (f.Code == code) out.push_back(f);
    return out;
  }

  // Code 0 marks success. Tests pass an error code to make the request fail, or LDB_REMOTECALLBACK
  // to have the items taken as a callback.
  static ServerAction Reply(const std::vector<std::string>& items, std::uint16_t code = 0) {
    return ServerAction::Reply(MakeReply(code, items, false));
  }
  // What a server of this version says to a prepared SELECT * with one parameter.
  static ServerAction SelectPrepared() { return Reply({Byte(skSelect), Byte(0), Byte(0), Byte(1), LE(1, 4)}); }

  Handler handler_;
  std::unique_ptr<TServedTable> served_;
  std::unique_ptr<FakeServer> server_;
  TDataSession session_;
  // Set by Start and null before it; the fixture does not own the directory.
  TDataDirectory* database_ = nullptr;
  std::unique_ptr<TQueryStatement> statement_;
};

// One integer and one memo parameter, laid out as the query component does.
struct TTwoParams {
  // A value is stored as one marker byte followed by its data. The integer has its marker at 0 and
  // its data at 1 to 4, so the memo starts at offset 5 and its reference at 6. Offsets count from
  // the marker, while the stored size leaves it out.
  TTwoParams() {
    descriptors[0].SetNumber(1);
    descriptors[0].SetName("v");
    descriptors[0].SetType(kFieldInteger);
    descriptors[0].SetStoredSize(4);
    descriptors[0].SetOffset(0);
    descriptors[1].SetNumber(2);
    descriptors[1].SetName("m");
    descriptors[1].SetType(kFieldBlob);
    descriptors[1].SetSubtype(kSubtypeMemo);
    descriptors[1].SetStoredSize(kBlobReferenceSize);
    descriptors[1].SetOffset(5);
    data.assign(5 + 1 + kBlobReferenceSize, 0);
    data[0] = 1;
    base::StoreLE32(data.data() + 1, 1234);
    memo.DataType = ftMemo;
    memo.IsNull = false;
    memo.Value = text;
    data[5] = 1;
    // Must follow the assignment of memo.Value, since it writes a reference to those bytes. A copy
    // of this struct would still hold the address of the first one's memo, so tests pass pointers
    // into the original.
    CopyParamValue(memo, data.data() + 6);
  }
  // The items the server gets: count, descriptors, each value (a BLOB's
  // address never leaves this machine) and the memo's bytes.
  std::vector<std::string> Items() const {
    // The memo's item is the marker, the length (16 for this text) and eight zero bytes in place
    // of the address. The text itself follows as the last item.
    std::string blob = Byte(1) + LE(text.size(), 4) + std::string(8, '\0');
    return {LE(2, 2), DescriptorItem(descriptors[0]), DescriptorItem(descriptors[1]), Byte(1) + LE(1234, 4), blob,
            text};
  }
  std::string text = "a memo parameter";
  TParam memo;  // holds the bytes the memo's address points at
  TFieldDescriptor descriptors[2];
  std::vector<std::uint8_t> data;
};

TEST_F(TRemoteStatementTest, RequestsCarryTheirItemsAndASelectIsReadFromTheServersResultTable) {
  Start();
  const std::string text = "SELECT * FROM T WHERE I > :v OR S = :m";
  // Only prepare and execute are expected here, so whatever is not a prepare gets the execute
  // reply: the time, the row count and the name of the result table.
  handler_ = [&](const ReceivedFrame& f) {
    if (f.Code == REQUEST_PREPARESTMT) return SelectPrepared();
    return Reply({DoubleItem(0.25), LE(12, 4), "RQ_17"});
  };
  TQueryStatement& statement = NewStatement();
  EXPECT_EQ(statement.RemoteHandle, std::uint32_t(kStatementHandle));
  // The live flag and the row limit travel in the prepare request, so both have to be set before
  // Prepare.
  statement.RequestLive = false;
  statement.SetMaxRowCount(50);
  statement.Prepare(text);
  EXPECT_EQ(statement.Kind, skSelect);
  EXPECT_TRUE(statement.SelectStar);
  EXPECT_FALSE(statement.LiveResult);
  // The count comes from the server's reply. The text names two parameters and the execute below
  // sends two, but the client does not count them itself.
  EXPECT_EQ(statement.ParamCount, 1);

  // The rows the server holds, in the order it serves them.
  std::vector<std::string> expected;
  {
    // Reads the served table directly, without the network, to learn what the remote cursor has to
    // deliver. The rewind afterwards undoes the movement this causes.
    TDataCursor& local = *served_->Cursor;
    std::vector<std::uint8_t> b(local.Layout().RecordSize);
    while (local.GetNextRecord(b.data()) == LDB_NONE) expected.push_back(cursortest::Text(b.data(), b.size()));
    local.SetToBegin();
  }
  // Guards the comparison of rows below, which two empty lists would pass.
  ASSERT_EQ(expected.size(), 12u);

  TTwoParams params;
  // The cursor belongs to the statement and is closed by the next Execute or by the statement's
  // end.
  TDataCursor* cursor = statement.Execute(2, params.descriptors, params.data.data(), false);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(statement.RowsAffected, 12);
  EXPECT_EQ(statement.ExecutionTime, 0.25);
  EXPECT_EQ(statement.RemoteTableName, "RQ_17");

  auto frames = StatementFrames(3);
  // Create, prepare and execute, and no request for the parameters alone: this server takes them
  // inside the execute.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_CREATESTMT, JoinItems({LE(kDatabaseHandle, 4)})));
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_PREPARESTMT, JoinItems({LE(kStatementHandle, 4), LE(text.size(), 4),
                                                                     text, Byte(0), LE(50, 4)})));
  std::vector<std::string> execute{LE(kStatementHandle, 4)};
  for (const std::string& item : params.Items()) execute.push_back(item);
  // The last item is Execute's fourth argument, here false; the second run below passes true and
  // sends 1.
  execute.push_back(Byte(0));
  EXPECT_EQ(frames[2].Raw, MakeFrame(REQUEST_EXECUTESTMT, JoinItems(execute)));

  // The result table is opened read-only under the name the server gave.
  const auto opens = FramesWithCode(REQUEST_OPENCURSOR);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Items, (std::vector<std::string>{LE(TServedTable::kHandle, 4), "RQ_17", Byte(0), Byte(1),
                                                      Byte(0)}));
  std::vector<std::string> got;
  std::vector<std::uint8_t> buffer(cursor->Layout().RecordSize);
  cursor->SetToBegin();
  // The size limit ends the loop for a cursor that never reports its end. One row too many is
  // enough to make the comparison fail.
  while (cursor->GetNextRecord(buffer.data()) == LDB_NONE && got.size() <= expected.size())
    got.push_back(cursortest::Text(buffer.data(), buffer.size()));
  EXPECT_EQ(got, expected);

  // A second run closes the old result first; the end frees the statement.
  statement.Execute(0, nullptr, nullptr, true);
  EXPECT_EQ(FramesWithCode(REQUEST_CLOSECURSOR).size(), 1u);
  EXPECT_EQ(FramesWithCode(REQUEST_EXECUTESTMT).back().Items.back(), Byte(1));
  statement_.reset();
  // The free request is the very last frame, so the second result's cursor was closed before it.
  const auto last = server_->Frames(1).back();
  EXPECT_EQ(last.Raw, MakeFrame(REQUEST_FREESTMT, JoinItems({LE(kStatementHandle, 4)})));
  EXPECT_EQ(FramesWithCode(REQUEST_CLOSECURSOR).size(), 2u);
}

TEST_F(TRemoteStatementTest, AnOldServerGetsItsParametersInARequestOfTheirOwn) {
  Start(30300);
  handler_ = [&](const ReceivedFrame& f) {
    // An old server's reply stops after the kind and two flags. The missing items leave SelectStar
    // false and ParamCount 0 instead of raising an error.
    if (f.Code == REQUEST_PREPARESTMT) return Reply({Byte(skSelect), Byte(1), Byte(1)});
    if (f.Code == REQUEST_SETSTMTPARAMS) return Reply({});
    return Reply({DoubleItem(1.5), LE(4, 4)});
  };
  TQueryStatement& statement = NewStatement();
  statement.RequestLive = true;
  statement.Prepare("SELECT * FROM T");
  EXPECT_TRUE(statement.LiveResult);
  EXPECT_TRUE(statement.SharesSourceCursor);
  EXPECT_FALSE(statement.SelectStar);
  EXPECT_EQ(statement.ParamCount, 0);
  TTwoParams params;
  ASSERT_NE(statement.Execute(2, params.descriptors, params.data.data(), true), nullptr);
  const auto frames = StatementFrames(4);
  ASSERT_EQ(frames.size(), 4u);
  // No row limit was set, so the default -1 is sent as four bytes of 0xFF. The 15 is the length of
  // the text.
  EXPECT_EQ(frames[1].Items, (std::vector<std::string>{LE(kStatementHandle, 4), LE(15, 4), "SELECT * FROM T",
                                                       Byte(1), LE(std::uint32_t(-1), 4)}));
  std::vector<std::string> set{LE(kStatementHandle, 4)};
  for (const std::string& item : params.Items()) set.push_back(item);
  // The parameter items are the same as in a new server's execute request, only in a frame of
  // their own, which has to arrive before the execute.
  EXPECT_EQ(frames[2].Raw, MakeFrame(REQUEST_SETSTMTPARAMS, JoinItems(set)));
  EXPECT_EQ(frames[3].Raw, MakeFrame(REQUEST_EXECUTESTMT, JoinItems({LE(kStatementHandle, 4), Byte(1)})));
  // No name from an old server: its result table has the default one, and
  // a live result may be edited.
  const auto opens = FramesWithCode(REQUEST_OPENCURSOR);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].Items[1], "Remote_Query");
  EXPECT_EQ(opens[0].Items[3], Byte(0));
}

TEST_F(TRemoteStatementTest, CallbacksAreAnsweredUntilTheReplyComes) {
  Start();
  int callback = 0;
  // The execute request sets the position back to 0 and gets the first callback. Each answer from
  // the client then draws the next one, and after the fifth comes the real reply, which ends the
  // client's loop.
  handler_ = [&](const ReceivedFrame& f) {
    if (f.Code == REQUEST_PREPARESTMT) return Reply({Byte(skUpdate), Byte(0), Byte(0), Byte(0), LE(0, 4)});
    // The script's statements as the server runs them: START TRANSACTION
    // with progress, a notification and a password question, then COMMIT.
    const std::vector<std::vector<std::string>> callbacks{
        {Byte(13), Byte(skStartTransaction), Byte(0), Byte(0), Byte(0)},
        {Byte(12), LE(40, 4)},
        {Byte(14), LE(5, 4)},
        {Byte(11)},
        {Byte(13), Byte(skCommit), Byte(0), Byte(0), Byte(0)}};
    if (f.Code == REQUEST_EXECUTESTMT) callback = 0;
    if (std::size_t(callback) < callbacks.size())
      return Reply(callbacks[std::size_t(callback++)], LDB_REMOTECALLBACK);
    return Reply({DoubleItem(0), LE(3, 4)});
  };
  TQueryStatement& statement = NewStatement();
  std::vector<std::string> seen;
  bool inTransactionAtProgress = false;
  statement.SetInfoCallback([&](TQueryStatement&, std::uint8_t kind, bool, bool, bool) {
    seen.push_back("info " + std::to_string(kind));
  });
  statement.SetProgressCallback([&](int percent, bool& abort) {
    seen.push_back("progress " + std::to_string(percent));
    // Read while the script is still running, because the final COMMIT ends the transaction again.
    // The client learns of both only through the info callbacks.
    inTransactionAtProgress = database_->InTransaction();
    // Asks for an abort so that the answer carries a 1. This server goes on regardless, which lets
    // the remaining callbacks be tested too.
    abort = true;
  });
  statement.SetNotifyCallback([&](std::int32_t value) { seen.push_back("notify " + std::to_string(value)); });
  statement.SetPasswordCallback([&] {
    seen.push_back("password");
    return true;
  });
  statement.Prepare("START TRANSACTION; UPDATE T SET I = 1; COMMIT");
  // Drops whatever Prepare may have recorded, so that only the callbacks of the execution are
  // compared.
  seen.clear();
  EXPECT_EQ(statement.Execute(), nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"info 10", "progress 40", "notify 5", "password", "info 12"}));
  EXPECT_TRUE(inTransactionAtProgress);
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(statement.RowsAffected, 3);
  const auto answers = FramesWithCode(REQUEST_CALLBACKRESPONSE);
  ASSERT_EQ(answers.size(), 5u);
  // Only progress and the password question send a value back: the abort flag and the callback's
  // result. Info and notification are answered by a request without items, which the server still
  // needs before it goes on.
  const std::vector<std::vector<std::string>> expected{{}, {Byte(1)}, {}, {Byte(1)}, {}};
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].Items, expected[i]) << i;
}

TEST_F(TRemoteStatementTest, FailingServersGiveTheRemoteErrors) {
  struct Case {
    const char* name;
    std::function<ServerAction(const ReceivedFrame&, int call)> prepare;
    TErrorCode code;
  };
  // A reply that arrives but cannot be taken apart gives LDB_UNCOMPRESS: too few items, a flag of
  // two bytes, a count of -3. When no usable frame arrives at all, the connection counts as lost.
  // An error the server reports keeps its own code.
  const std::vector<Case> cases{
      {"server error", [](const ReceivedFrame&, int) { return Reply({"", "", "", "", "", "no such table"}, LDB_SQLPARSE); },
       LDB_SQLPARSE},
      {"kind missing", [](const ReceivedFrame&, int) { return Reply({}); }, LDB_UNCOMPRESS},
      {"flag too long", [](const ReceivedFrame&, int) { return Reply({Byte(1), "xx"}); }, LDB_UNCOMPRESS},
      {"negative parameter count",
       [](const ReceivedFrame&, int) { return Reply({Byte(1), Byte(0), Byte(0), Byte(0), LE(std::uint32_t(-3), 4)}); },
       LDB_UNCOMPRESS},
      {"item past the reply",
       [](const ReceivedFrame&, int) {
         // The item claims 0x7FFFFFFF bytes while a single one follows, so the length has to be
         // checked against the reply before anything is read.
         return ServerAction::Reply(MakeFrame(0, tablestest::Bytes{0xFF, 0xFF, 0xFF, 0x7F, 1}));
       },
       LDB_UNCOMPRESS},
      {"unknown callback", [](const ReceivedFrame&, int) { return Reply({Byte(99)}, LDB_REMOTECALLBACK); },
       LDB_REMOTECALLBACKERR},
      {"closes twice", [](const ReceivedFrame&, int) { return ServerAction::CloseNow(); }, LDB_REMOTECOMMLOST},
      {"hangs", [](const ReceivedFrame&, int) { return ServerAction::HangUp(); }, LDB_REMOTECOMMLOST},
      {"oversized frame",
       [](const ReceivedFrame&, int) {
         tablestest::Bytes frame;
         // The frame claims 0xFFFFFFF0 bytes and its body 0xFFFFFFE6, ten less, which is just the
         // size of the three header fields. The two lengths agree with each other, so only a limit
         // on the size can refuse the frame.
         tablestest::PutLE(frame, 0xFFFFFFF0u, 4);
         tablestest::PutLE(frame, 0, 2);
         tablestest::PutLE(frame, 0xFFFFFFE6u, 4);
         return ServerAction::Reply(frame);
       },
       LDB_REMOTECOMMLOST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's statement, server and connection before Start builds new ones. It
    // also runs before the first case, where there is nothing to end yet.
    TearDown();
    int calls = 0;
    Start();
    // Keeps the hanging server from holding up the test; the time check below confirms that this
    // timeout, not the default one, ended the wait.
    session_.SetReplyTimeout(300ms);
    // The handler refers to variables of this round. The free request sent after they are gone is
    // answered in Start's switch and does not reach it.
    handler_ = [&](const ReceivedFrame& f) { return c.prepare(f, ++calls); };
    TQueryStatement& statement = NewStatement();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { statement.Prepare("SELECT * FROM T"); }), c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, lumora_test::kWellBeforeTheDefaultWait);
    // A failed Prepare must not leave a kind behind, even where the broken reply began with a
    // valid one.
    EXPECT_EQ(statement.Kind, skUnknown);
  }
}

TEST_F(TRemoteStatementTest, PrepareIsSentAgainAfterALostConnectionButExecuteNever) {
  Start();
  int prepares = 0;
  handler_ = [&](const ReceivedFrame& f) {
    // Only the first prepare loses its connection. The counter rises for prepare requests alone,
    // because the code is tested first.
    if (f.Code == REQUEST_PREPARESTMT && ++prepares == 1) return ServerAction::CloseNow();
    if (f.Code == REQUEST_PREPARESTMT) return SelectPrepared();
    return ServerAction::CloseNow();
  };
  TQueryStatement& statement = NewStatement();
  statement.Prepare("SELECT * FROM T");
  EXPECT_EQ(statement.Kind, skSelect);
  auto frames = StatementFrames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].Code, REQUEST_RECONNECT);
  // The repeated request is the same byte for byte, including the statement handle, so the handle
  // is kept across the reconnect.
  EXPECT_EQ(frames[3].Raw, frames[1].Raw);

  EXPECT_EQ(CodeOf([&] { statement.Execute(); }), LDB_REMOTECOMMLOST);
  // A lost connection does not tell whether the server had already run the statement, and sending
  // it again could change the data twice. So there is one request, an error, and no attempt to
  // open a result table.
  EXPECT_EQ(FramesWithCode(REQUEST_EXECUTESTMT).size(), 1u);
  EXPECT_EQ(FramesWithCode(REQUEST_OPENCURSOR).size(), 0u);
}

TEST_F(TRemoteStatementTest, ADatabaseTheServerDoesNotKnowRunsNoStatement) {
  Start();
  TDataDirectory& unknown = session_.OpenDatabase("Elsewhere", "", true);
  // The test stops here if the handle is not 0, since the refusal below depends on it.
  ASSERT_EQ(unknown.RemoteHandle, 0);
  // It is the constructor that throws, and it does so before a create request leaves the client.
  EXPECT_EQ(CodeOf([&] { TQueryStatement statement(unknown); }), LDB_REMOTEINVREQUEST);
  EXPECT_EQ(FramesWithCode(REQUEST_CREATESTMT).size(), 0u);
}

}  // namespace
}  // namespace ldb

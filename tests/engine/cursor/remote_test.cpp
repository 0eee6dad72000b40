// The cursor's remote requests against a fake server on 127.0.0.1: request
// codes and items byte for byte, the server's callbacks, read-ahead through
// the saved reply, a table served from a local cursor, and damaged, closed
// or silent servers.
#include <chrono>
#include <mutex>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "engine/tables/remote_frames.h"
#include "tests/engine/cursor/remote_test_access.h"
#include "tests/engine/cursor/remote_test_support.h"
#include "tests/support/test_timing.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {
namespace remote_test_local {  // apart from the names of the other sources of a unity batch

using namespace std::chrono_literals;
using tablestest::Bytes;
using tablestest::FakeServer;
using tablestest::JoinItems;
using tablestest::LE;
using tablestest::MakeFrame;
using tablestest::MakeReply;
using tablestest::ReceivedFrame;
using tablestest::ServerAction;

// Planted into the cursor by StartServer, so expected request frames can start with LE(9, 4)
// without a create request having been answered first.
constexpr std::int32_t kHandle = 9;
// Also planted, since no table is open on cursor_ to supply it. Tests size their record images and
// buffers by it.
constexpr std::uint16_t kRecordSize = 16;

// Answers the session's own requests; the test answers the cursor's.
class TRemoteCursorTest : public ::testing::Test {
 protected:
  using Handler = std::function<ServerAction(const ReceivedFrame&)>;

  // Starts the server, connects the session, opens the directory and builds the cursor, in that
  // order, because each needs the one before. The handler sees only codes outside the three
  // answered here, so a test can count its cursor requests without the session's traffic. With
  // compressed set, the open reply and the client side both use compression.
  void StartServer(Handler handler, bool compressed = false) {
    // Stored before the server exists, because the server's lambda calls it through this.
    handler_ = std::move(handler);
    server_ = std::make_unique<FakeServer>([this, compressed](const ReceivedFrame& f) {
      switch (f.Code) {
        case REQUEST_CONNECTPARAMS:
          return ServerAction::Reply(MakeReply(0, {LE(77, 4), LE(33000, 8)}, false));
        case REQUEST_RECONNECT:
          return ServerAction::Reply(MakeReply(0, {}, false));
        case REQUEST_OPENDATADIR:
          // The 42 is the directory's handle on the server; it comes back as the only item of
          // REQUEST_CREATECURSOR.
          return ServerAction::Reply(MakeReply(0, {LE(42, 4)}, compressed));
        default:
          return handler_(f);
      }
    });
    database_ = &ConnectToFakeServer(session_, server_->Port(), compressed);
    // Built with true, the cursor sends no create request, which is why the handle is written by
    // hand below. A cursor built from the directory alone does send one.
    cursor_ = std::make_unique<TDataCursor>(*database_, true);
    TRemoteTestAccess::Handle(cursor_->Remote()) = kHandle;
    TCursorTestAccess::RecordSize(*cursor_) = kRecordSize;
  }
  // The server goes first: its handlers use the test's locals, and the
  // cursor's last request (freeing its server cursor) may then fail quietly.
  void TearDown() override {
    server_.reset();
    cursor_.reset();
    session_.Disconnect();
  }

  // The frames the cursor sent (the session's connect and open left out).
  std::vector<ReceivedFrame> CursorFrames(std::size_t atLeast = 0) {
    std::vector<ReceivedFrame> out;
    // Frames() counts the connect and open frames too, hence the 2 added to what the caller
    // expects. A REQUEST_RECONNECT is not filtered out, so tests that lose the connection must
    // count it.
    for (const ReceivedFrame& f : server_->Frames(atLeast + 2))
      if (f.Code != REQUEST_CONNECTPARAMS && f.Code != REQUEST_OPENDATADIR) out.push_back(f);
    return out;
  }

  Handler handler_;
  std::unique_ptr<FakeServer> server_;
  TDataSession session_;
  // Refers to the directory that belongs to session_; the fixture does not own it.
  TDataDirectory* database_ = nullptr;
  std::unique_ptr<TDataCursor> cursor_;
};

// A move request carries the handle alone, and the reply's state items must each land in the right
// field of the cursor or of its server counters.
TEST_F(TRemoteCursorTest, SetToBeginSendsTheHandleAndReadsTheState) {
  // Nearly all values differ, so two swapped items show up. The key is built with an explicit
  // length of 5, because a plain literal would end at its first zero byte.
  TState state{1, 5, 30, 31, 40, 46000.5, 30, std::string("\x01\x05\x00\x00\x00", 5), true, false};
  StartServer([state](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, StateItems(state), false)); });
  cursor_->SetToBegin();
  const auto frames = CursorFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_SETTOBEGIN, JoinItems({LE(kHandle, 4)})));
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 1);
  EXPECT_EQ(TCursorTestAccess::PhysicalRecord(*cursor_), 5);
  EXPECT_EQ(cursor_->Remote().ServerRecordCount(), 30);
  EXPECT_EQ(cursor_->Remote().ServerCounters().PhysicalRecordCount, 31);
  EXPECT_EQ(cursor_->Remote().ServerCounters().LastRecordID, 40);
  EXPECT_EQ(cursor_->Remote().ServerCounters().LastUpdateTime, 46000.5);
  EXPECT_EQ(cursor_->Remote().ServerCounters().ActiveRecordCount, 30);
  // Compared as a string of 5 bytes so that the zero bytes in the key count as well.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(TRemoteTestAccess::Key(cursor_->Remote()).data()), 5), state.Key);
  EXPECT_TRUE(TCursorTestAccess::Bof(*cursor_));
  EXPECT_FALSE(TCursorTestAccess::Eof(*cursor_));
  EXPECT_EQ(TRemoteTestAccess::LastRequestCode(cursor_->Remote()), REQUEST_SETTOBEGIN);

  cursor_->SetToEnd();
  EXPECT_EQ(CursorFrames(2).back().Raw, MakeFrame(REQUEST_SETTOEND, JoinItems({LE(kHandle, 4)})));
}

// One reply holds three steps, each made of a result code, a record image and a state. The cursor
// takes the first step at once and serves later calls from the rest, as long as the saved reply is
// still valid.
TEST_F(TRemoteCursorTest, NextRecordSendsPositionAndReadAheadAndWorksFromTheSavedReply) {
  const std::string record(kRecordSize, 'r');
  StartServer([&](const ReceivedFrame& f) {
    std::vector<std::string> items;
    if (f.Code == REQUEST_GETNEXTRECORD) {
      for (int k = 1; k <= 3; ++k) {
        // The images are filled with 'b', 'c' and 'd' for k = 1, 2 and 3, so buffer[0] tells which
        // step was consumed.
        items = Concat(items, {LE(0, 4), std::string(kRecordSize, char('a' + k))});
        items = Concat(items, StateItems({k, k, 3, 3, 3, 0, 3, LE(std::uint32_t(k), 4), false, false}));
      }
    }
    return ServerAction::Reply(MakeReply(0, items, false));
  });
  // Sent as the last item of the request; it asks the server for three records in one reply.
  TCursorTestAccess::ReadAheadCount(*cursor_) = 3;
  TCursorTestAccess::Bof(*cursor_) = true;
  // Key and Bof are set by hand so that the request's position items have values that can be
  // recognised: 7 for the key and 1 for the first flag.
  std::memcpy(TRemoteTestAccess::Key(cursor_->Remote()).data(), "\x07\x00\x00\x00", 4);
  std::vector<std::uint8_t> buffer(kRecordSize);
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(buffer[0], 'b');
  auto frames = CursorFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  // The order on the wire is handle, key, the two position flags, then the read-ahead count.
  const std::vector<std::string> items{LE(kHandle, 4), std::string("\x07\x00\x00\x00", 4), std::string(1, '\x01'),
                                       std::string(1, '\x00'), LE(3, 4)};
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_GETNEXTRECORD, JoinItems(items)));
  // A request that keeps the header leaves the read-ahead valid.
  {
    // The lock is held over the whole exchange, from building the request to checking its reply.
    // The enclosing block releases it before the next cursor call.
    std::lock_guard hold(cursor_->Remote().RemoteLock());
    cursor_->Remote().BeginCursorRequest(REQUEST_FLUSHBUFFERS);
    cursor_->Remote().FinishRequest();
    cursor_->Remote().SendAndReceive();
    cursor_->Remote().CheckReply();
  }
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(buffer[0], 'c');
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(buffer[0], 'd');
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 3);
  // Three steps sent and three consumed, so nothing is left over.
  EXPECT_EQ(TRemoteTestAccess::SavedReplyRemaining(cursor_->Remote()), 0u);
  // The two frames are the first read and the flush. Records 'c' and 'd' cost no request.
  EXPECT_EQ(CursorFrames(2).size(), 2u);
  // Used up: the next step asks again.
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), LDB_NONE);
  EXPECT_EQ(CursorFrames(3).size(), 3u);
  // Another request in between makes the rest of the saved reply stale.
  {
    // At this point the saved reply still holds the steps for 'c' and 'd'.
    std::lock_guard hold(cursor_->Remote().RemoteLock());
    cursor_->Remote().BeginCursorRequest(REQUEST_TABLEEXISTS);
    cursor_->Remote().FinishRequest();
    cursor_->Remote().SendAndReceive();
  }
  // The leftover bytes are not thrown away. What makes them stale is the changed last request
  // code, checked next.
  EXPECT_GT(TRemoteTestAccess::SavedReplyRemaining(cursor_->Remote()), 0u);
  EXPECT_EQ(TRemoteTestAccess::LastRequestCode(cursor_->Remote()), REQUEST_TABLEEXISTS);
  ASSERT_EQ(cursor_->GetNextRecord(buffer.data()), LDB_NONE);
  // The server starts again at k = 1, so a fresh reply yields 'b'; using the stale rest would have
  // yielded 'c'.
  EXPECT_EQ(buffer[0], 'b');
  // Three reads, the flush and the table check make five frames.
  EXPECT_EQ(CursorFrames(5).size(), 5u);
}

// Checks the remote path against a real table: the order of record IDs read locally must be the
// order seen through the server, across several read-ahead blocks and up to the end.
TEST_F(TRemoteCursorTest, ReadsTheRowsOfALocalTableServedByTheServer) {
  // The server's side: a local table read through a local cursor.
  lumora_test::TempDir dir{"lumora_remote_cursor"};
  TDataSession local;
  local.SetPrivateDir(dir.Path());
  TDataDirectory& localDb = local.OpenDatabase("db", dir.Path());
  TDataTable* table = nullptr;
  ASSERT_EQ(localDb.CreateTable("T", false, false, TestDefinition(), table), 0);
  ASSERT_EQ(localDb.CloseTable(table, false, false, false), 0);
  std::vector<TRow> rows = MakeRows(25, 3);
  std::vector<std::int32_t> expected;
  // This cursor does the server's work. Its position is the server-side position, so each record
  // it reads for a reply moves it on.
  auto served = std::make_unique<TDataCursor>(localDb);
  served->SetTableName("T");
  served->Open();
  InsertRows(*served, rows);
  {
    std::vector<std::uint8_t> b(served->Layout().RecordSize);
    served->SetToBegin();
    while (served->GetNextRecord(b.data()) == LDB_NONE) expected.push_back(GetRecordIDOf(b.data()));
    // Back to the start after collecting the expected IDs, since the handler goes on with this
    // same cursor.
    served->SetToBegin();
  }
  ASSERT_EQ(expected.size(), rows.size());

  // Makes handler calls take turns on the served cursor, whose position changes with each step.
  std::mutex m;
  // Builds the state in the order StateItems expects. The key is the physical record number as 4
  // little-endian bytes, and the two zeros are counters this test does not look at.
  auto stateOf = [&](TDataCursor& c) {
    std::string key(4, '\0');
    base::StoreLE32(reinterpret_cast<std::uint8_t*>(key.data()), std::uint32_t(c.Navigator().PhysicalRecordNumber()));
    return StateItems({c.Navigator().RecordNumber(), c.Navigator().PhysicalRecordNumber(), c.Navigator().RecordCount(),
                       TCursorTestAccess::PhysicalRecordCount(c), 0, 0, TCursorTestAccess::TableRecordCount(c), key,
                       c.Position().Bof, c.Position().Eof});
  };
  StartServer([&](const ReceivedFrame& f) {
    std::lock_guard hold(m);
    if (f.Code == REQUEST_SETTOBEGIN) {
      served->SetToBegin();
      return ServerAction::Reply(MakeReply(0, stateOf(*served), false));
    }
    // A read request has five items, the last being the read-ahead count. Closing on anything else
    // turns an unexpected request into a failure of the test.
    if (f.Code != REQUEST_GETNEXTRECORD || f.Items.size() != 5) return ServerAction::CloseNow();
    const std::int32_t count = std::int32_t(tablestest::GetLE(
        reinterpret_cast<const std::uint8_t*>(f.Items[4].data()), 4));
    std::vector<std::string> items;
    // The second bound keeps the reply small even if the count item were wrong; with a read-ahead
    // of 4 it is not reached.
    for (std::int32_t k = 0; k < count && k < 100; ++k) {
      std::string image(served->Layout().RecordSize, '\0');
      const TErrorCode result = served->GetNextRecord(reinterpret_cast<std::uint8_t*>(image.data()));
      // The step that finds the end has an empty image but still carries a state, which is how the
      // remote cursor learns that Eof is set.
      if (result != LDB_NONE) image.clear();
      items = Concat(items, {LE(result, 4), image});
      items = Concat(items, stateOf(*served));
      if (result != LDB_NONE) break;
    }
    return ServerAction::Reply(MakeReply(0, items, false));
  });
  // Must match the served table, because the images in the reply have that size and not
  // kRecordSize.
  TCursorTestAccess::RecordSize(*cursor_) = served->Layout().RecordSize;
  TCursorTestAccess::ReadAheadCount(*cursor_) = 4;
  std::vector<std::uint8_t> buffer(TCursorTestAccess::RecordSize(*cursor_));
  std::vector<std::int32_t> got;
  cursor_->SetToBegin();
  TErrorCode result = LDB_NONE;
  // The size check ends the loop if the end is never reported: after one record too many it stops
  // with LDB_NONE, and the two checks below fail instead of the test hanging.
  while ((result = cursor_->GetNextRecord(buffer.data())) == LDB_NONE && got.size() <= expected.size())
    got.push_back(GetRecordIDOf(buffer.data()));
  EXPECT_NE(result, LDB_NONE);
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(TCursorTestAccess::Eof(*cursor_));
  // One request per four records, plus the start and the one that found the end.
  EXPECT_EQ(CursorFrames().size(), 1u + (expected.size() + 3) / 4 + (expected.size() % 4 == 0 ? 1 : 0));
  session_.Disconnect();
  // Stopped here and not left to TearDown, because the handler reads through the served cursor,
  // which is released next.
  server_.reset();
  served.reset();
}

// ---- callbacks ---------------------------------------------------------------------------------

TEST_F(TRemoteCursorTest, PasswordCallbackIsAnsweredAndTheFollowingReplyBelongsToTheRequest) {
  TState state{2, 2, 9, 9, 9, 0, 9, LE(2, 4), false, false};
  StartServer([&](const ReceivedFrame& f) {
    // The reply code LDB_REMOTECALLBACK turns the reply into a question. The cursor answers it and
    // keeps reading, and the reply to the answer completes the original SetToBegin.
    if (f.Code == REQUEST_SETTOBEGIN) {
      return ServerAction::Reply(MakeReply(LDB_REMOTECALLBACK, {KindItem(CALLBACK_PASSWORD)}, false));
    }
    if (f.Code == REQUEST_CALLBACKRESPONSE) return ServerAction::Reply(MakeReply(0, StateItems(state), false));
    return ServerAction::CloseNow();
  });
  int asked = 0;
  // Returns true for the first question only, so the expected answer byte 1 also shows that the
  // handler was not asked twice.
  cursor_->Callbacks().SetPasswordCallback([&](TDataCursor&) { return ++asked == 1; });
  cursor_->SetToBegin();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 2);
  const auto frames = CursorFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_CALLBACKRESPONSE, JoinItems({std::string(1, '\x01')})));
  // The answer does not count as the last request of a record-block read.
  EXPECT_EQ(TRemoteTestAccess::LastRequestCode(cursor_->Remote()), REQUEST_SETTOBEGIN);
}

// Runs each callback kind through one SetToBegin. A case gives the items the server sends, the
// answer expected back and the text its handler records, for example "checking" and 40 become
// "checking40".
TEST_F(TRemoteCursorTest, CallbacksReachTheirHandlers) {
  struct Case {
    std::vector<std::string> items;  // kind first
    std::vector<std::string> answer;  // empty: the kind has none
    std::string seen;
  };
  const std::vector<Case> cases{
      {{KindItem(CALLBACK_VERIFYPROGRESS), "checking", LE(40, 4)}, {}, "checking40"},
      {{KindItem(CALLBACK_VERIFYLOG), "a line"}, {}, "a line"},
      {{KindItem(CALLBACK_INDEXPROGRESS), LE(55, 4)}, {}, "index55"},
      {{KindItem(CALLBACK_FURTHERPROGRESS4), LE(66, 4)}, {}, "16:66"},
      {{KindItem(CALLBACK_RESTRUCTUREPROGRESS), LE(77, 4)}, {}, "r77"},
      {{KindItem(CALLBACK_UPGRADEPROGRESS), "upgrading", LE(10, 4)}, {}, "upgrading10"},
      {{KindItem(CALLBACK_UPGRADELOG), "upgrade line"}, {}, "upgrade line"},
      {{KindItem(CALLBACK_RESTRUCTUREDATALOSS), LE(3, 4), "field lost", std::string(1, '\0'), std::string(1, '\x01')},
       {std::string(1, '\x01'), std::string(1, '\0')}, "field lost3"},
      {{KindItem(CALLBACK_FILTERRECORD), std::string(kRecordSize, 'x'), LE(12, 4)}, {std::string(1, '\x01')}, "x12"},
  };
  // Shared with the server's handler, which picks the case by it. The loop below changes it only
  // after the previous request has ended.
  std::size_t current = 0;
  StartServer([&](const ReceivedFrame& f) {
    // The closing reply is an error without items. It needs no state, and its code arriving in the
    // caller proves that the cursor read on past the callback.
    const Bytes done = MakeReply(LDB_RECNOTFOUND, {}, false);
    if (f.Code == REQUEST_SETTOBEGIN) {
      // Both replies may go out in a single write, so the cursor has to stop exactly at the end of
      // the first and find the second behind it.
      Bytes data = MakeReply(LDB_REMOTECALLBACK, cases[current].items, false);
      // A kind without an answer is followed by the reply at once.
      if (cases[current].answer.empty()) data.insert(data.end(), done.begin(), done.end());
      return ServerAction::Reply(data);
    }
    if (f.Code == REQUEST_CALLBACKRESPONSE) return ServerAction::Reply(done);
    return ServerAction::CloseNow();
  });
  std::vector<std::string> seen;
  auto textPercent = [&](TDataCursor&, const std::string& t, int p) { seen.push_back(t + std::to_string(p)); };
  auto text = [&](TDataCursor&, const std::string& t) { seen.push_back(t); };
  cursor_->Callbacks().SetVerifyProgressCallback(textPercent);
  cursor_->Callbacks().SetVerifyLogCallback(text);
  cursor_->Callbacks().SetUpgradeProgressCallback(textPercent);
  cursor_->Callbacks().SetUpgradeLogCallback(text);
  cursor_->Callbacks().IndexProgressCallback = [&](TDataCursor&, int p) {
    seen.push_back("index" + std::to_string(p));
  };
  // The array counts from zero, so the kind numbered 4 reaches index 3.
  cursor_->Callbacks().FurtherProgressCallbacks[3] = [&](TDataCursor&, int p) {
    seen.push_back("16:" + std::to_string(p));
  };
  cursor_->Callbacks().RestructureProgressCallback = [&](TDataCursor&, int p) {
    seen.push_back("r" + std::to_string(p));
  };
  // The server sent 0 and 1 for the two flags. The handler sets 1 and 0, so the expected answer
  // cannot be met by echoing the items back.
  cursor_->Callbacks().RestructureDataLossCallback = [&](TDataCursor&, std::int32_t kind, const std::string& t,
                                                         std::uint8_t& askNoMore, std::uint8_t& goOn) {
    seen.push_back(t + std::to_string(kind));
    askNoMore = 1;
    goOn = 0;
  };
  // The image starts with 'x' and the number is 12, giving "x12"; the returned true goes back as a
  // single byte 1.
  cursor_->Callbacks().RemoteFilterCallback = [&](TDataCursor&, const std::uint8_t* image, std::int32_t n) {
    seen.push_back(std::string(1, char(image[0])) + std::to_string(n));
    return true;
  };
  std::size_t frameCount = 0;
  for (current = 0; current < cases.size(); ++current) {
    seen.clear();
    EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_RECNOTFOUND) << current;
    EXPECT_EQ(seen, std::vector<std::string>{cases[current].seen}) << current;
    // One frame for the request, plus one for the answer if the kind has one. The total grows over
    // the cases because the server keeps all frames.
    frameCount += cases[current].answer.empty() ? 1 : 2;
    const auto frames = CursorFrames(frameCount);
    ASSERT_EQ(frames.size(), frameCount) << current;
    if (!cases[current].answer.empty()) {
      EXPECT_EQ(frames.back().Raw, MakeFrame(REQUEST_CALLBACKRESPONSE, JoinItems(cases[current].answer))) << current;
    }
  }
}

TEST_F(TRemoteCursorTest, UnknownCallbackKindIsACallbackError) {
  // The kind byte 0x63 has no handler. Unlike an ordinary server error, this ends the connection
  // as well as the request.
  StartServer([&](const ReceivedFrame&) {
    return ServerAction::Reply(MakeReply(LDB_REMOTECALLBACK, {std::string(1, '\x63')}, false));
  });
  EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_REMOTECALLBACKERR);
  EXPECT_FALSE(session_.Connected());
}

// ---- failures -----------------------------------------------------------------------------------

TEST_F(TRemoteCursorTest, ReadRequestIsRepeatedOnceAfterALostConnection) {
  TState state{4, 4, 8, 8, 8, 0, 8, LE(4, 4), false, false};
  // The count lives in the lambda itself, which must therefore be mutable. The first SetToBegin
  // loses its connection, the second gets the state.
  StartServer([state, seen = 0](const ReceivedFrame& f) mutable {
    if (f.Code == REQUEST_SETTOBEGIN && ++seen == 1) return ServerAction::CloseNow();
    return ServerAction::Reply(MakeReply(0, StateItems(state), false));
  });
  cursor_->SetToBegin();
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 4);
  // The frames are the lost request, the reconnect and the repeat, which has to be the same byte
  // for byte and to arrive on the second connection.
  const auto frames = CursorFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].Code, REQUEST_RECONNECT);
  EXPECT_EQ(frames[2].Raw, frames[0].Raw);
  EXPECT_EQ(frames[2].Connection, 2);
}

// The server drops the repeat as well. The three frames are request, reconnect and repeat, so
// there is no third attempt, and the caller gets the error.
TEST_F(TRemoteCursorTest, SecondFailureIsRaised) {
  StartServer([&](const ReceivedFrame& f) {
    if (f.Code == REQUEST_SETTOBEGIN) return ServerAction::CloseNow();
    return ServerAction::Reply(MakeReply(0, {}, false));
  });
  EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_REMOTECOMMLOST);
  EXPECT_EQ(CursorFrames(3).size(), 3u);
}

// An append may already have been carried out when the connection breaks, and sending it again
// could add the record twice. One frame and no reconnect is therefore the expected outcome.
TEST_F(TRemoteCursorTest, WriteRequestIsNeverRepeated) {
  StartServer([&](const ReceivedFrame&) { return ServerAction::CloseNow(); });
  EXPECT_EQ(CodeOf([&] {
              std::lock_guard hold(cursor_->Remote().RemoteLock());
              cursor_->Remote().BeginCursorRequest(REQUEST_APPENDRECORD);
              cursor_->Remote().AddRequestItem("record", 6);
              cursor_->Remote().FinishRequest();
              cursor_->Remote().SendAndReceive();
            }),
            LDB_REMOTECOMMLOST);
  const auto frames = CursorFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Code, REQUEST_APPENDRECORD);
}

// An error code is a complete reply, so the connection stays usable after it is raised. The items
// that come with the code are not examined here.
TEST_F(TRemoteCursorTest, ServerErrorIsRaisedWithItsCode) {
  StartServer([&](const ReceivedFrame&) {
    return ServerAction::Reply(MakeReply(LDB_TABLEOPEN, {"a", "b", "c", "d", "e", "f"}, false));
  });
  EXPECT_EQ(CodeOf([&] { cursor_->SetToEnd(); }), LDB_TABLEOPEN);
  EXPECT_TRUE(session_.Connected());
}

TEST_F(TRemoteCursorTest, SilentServerEndsInCommLostPromptly) {
  StartServer([&](const ReceivedFrame&) { return ServerAction::HangUp(); });
  // Shortened so that the time check below can tell this timeout from the session's default wait.
  session_.SetReplyTimeout(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_REMOTECOMMLOST);
  EXPECT_LT(std::chrono::steady_clock::now() - start, lumora_test::kWellBeforeTheDefaultWait);
}

// The state must be read and checked in full before any of it is applied, so a reply that goes
// wrong at its last item changes nothing.
TEST_F(TRemoteCursorTest, DamagedRepliesRaiseUncompressAndLeaveTheCursorAsItWas) {
  TState good{1, 1, 1, 1, 1, 0, 1, LE(1, 4), false, false};
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> items;
  };
  // Each case builds a new state and damages one place: item 0 is the record number, 7 the key, 8
  // the first flag and the last one Eof. In "missing eof" all the items before the gap are good,
  // which would expose a cursor that applies them one by one.
  const std::vector<Case> cases{
      {"no state", [] { return std::vector<std::string>{}; }},
      {"short record number", [&] { auto s = StateItems(good); s[0] = "abc"; return s; }},
      {"key longer than any key", [&] { auto s = StateItems(good); s[7] = std::string(600, 'k'); return s; }},
      {"missing eof", [&] { auto s = StateItems(good); s.pop_back(); return s; }},
      {"wide flag", [&] { auto s = StateItems(good); s[8] = "xx"; return s; }},
  };
  std::size_t current = 0;
  StartServer([&](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, cases[current].items(), false)); });
  for (current = 0; current < cases.size(); ++current) {
    // Both values differ from those in the good state (1 and false), so even a partly applied
    // reply is noticed.
    TCursorTestAccess::RecordNo(*cursor_) = 99;
    TCursorTestAccess::Bof(*cursor_) = true;
    EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_UNCOMPRESS) << cases[current].name;
    EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 99) << cases[current].name;
    EXPECT_TRUE(TCursorTestAccess::Bof(*cursor_)) << cases[current].name;
  }
}

// Items in the saved reply have a 4-byte length in front of their bytes. That length comes from
// the server, so it must be checked against both the remaining reply and the caller's buffer
// before copying.
TEST_F(TRemoteCursorTest, SavedReplyItemsAreBoundChecked) {
  struct Case {
    const char* name;
    Bytes payload;
  };
  auto steps = [](std::vector<std::string> items) { return JoinItems(items); };
  Bytes cut = steps({LE(0, 4), std::string(kRecordSize, 'a')});
  // The full payload is 4 + 4 + 4 + 16 = 28 bytes. Cut to 25, it still announces 16 bytes of
  // record but holds only 13.
  cut.resize(cut.size() - 3);  // the record runs past the reply
  Bytes huge = steps({LE(0, 4)});
  // Taken as a signed 32-bit number this length would be -16, so it also catches a comparison made
  // with the wrong sign.
  tablestest::PutLE(huge, 0xFFFFFFF0u, 4);  // a length far past the end
  const std::vector<Case> cases{
      {"record past the end", cut},
      {"huge length", huge},
      {"record wider than the buffer", steps({LE(0, 4), std::string(kRecordSize + 1, 'a')})},
      {"state missing", steps({LE(0, 4), std::string(kRecordSize, 'a')})},
      {"half a length", Bytes{1, 0}},
  };
  std::size_t current = 0;
  StartServer([&](const ReceivedFrame&) {
    // Framed directly from the raw payload, because building the reply from items would write
    // correct lengths.
    return ServerAction::Reply(MakeFrame(0, cases[current].payload));
  });
  std::vector<std::uint8_t> buffer(kRecordSize, 0xEE);
  for (current = 0; current < cases.size(); ++current) {
    EXPECT_EQ(CodeOf([&] { cursor_->GetNextRecord(buffer.data()); }), LDB_UNCOMPRESS) << cases[current].name;
    // The fill byte must survive in each case. In "state missing" the record itself is intact, so
    // this also shows that the buffer is written only once the whole step has been read.
    EXPECT_EQ(buffer[0], 0xEE) << cases[current].name;
    // Without this, bytes left from the damaged reply could be taken for read-ahead, and the next
    // case would not reach the server.
    TRemoteTestAccess::DropSavedReply(cursor_->Remote());
  }
  // Reading or skipping past the end of what is saved.
  EXPECT_EQ(CodeOf([&] { TRemoteTestAccess::SkipSavedReplyItem(cursor_->Remote()); }), LDB_UNCOMPRESS);
  std::uint8_t byte;
  EXPECT_EQ(CodeOf([&] { TRemoteTestAccess::ReadSavedReplyItem(cursor_->Remote(), &byte, 1); }), LDB_UNCOMPRESS);
}

TEST_F(TRemoteCursorTest, CursorInfoIsReadIntoItsFields) {
  StartServer([&](const ReceivedFrame&) {
    // Handle, table name and five flags. The flags alternate between 1 and 0, so reading them
    // shifted by one place gives wrong options.
    return ServerAction::Reply(MakeReply(0, {LE(31, 4), "Result", std::string(1, '\x01'), std::string(1, '\0'),
                                             std::string(1, '\x01'), std::string(1, '\0'), std::string(1, '\x01')},
                                         false));
  });
  std::lock_guard hold(cursor_->Remote().RemoteLock());
  // The request code serves only to fetch a reply, as the handler answers any code alike.
  // ReadCursorInfo takes the items from that reply, so it has to follow CheckReply.
  cursor_->Remote().BeginCursorRequest(REQUEST_GETDATAHEADER);
  cursor_->Remote().FinishRequest();
  cursor_->Remote().SendAndReceive();
  cursor_->Remote().CheckReply();
  cursor_->Remote().ReadCursorInfo();
  EXPECT_EQ(TRemoteTestAccess::Handle(cursor_->Remote()), 31);
  EXPECT_EQ(TCursorTestAccess::TableName(*cursor_), "Result");
  EXPECT_TRUE(cursor_->GetOptions().Exclusive);
  EXPECT_FALSE(cursor_->GetOptions().InMemory);
  EXPECT_TRUE(cursor_->GetOptions().Temporary);
  EXPECT_FALSE(cursor_->GetOptions().Internal);
  EXPECT_TRUE(cursor_->GetOptions().QuerySource);
}

TEST_F(TRemoteCursorTest, RefreshAndSuppressAutoIncSendTheirItems) {
  TState state{6, 6, 7, 7, 7, 0, 7, LE(6, 4), false, true};
  StartServer([state](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, StateItems(state), false)); });
  std::memcpy(TRemoteTestAccess::Key(cursor_->Remote()).data(), "\x05\x00\x00\x00", 4);
  cursor_->Refresh();
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 6);
  EXPECT_TRUE(TCursorTestAccess::Eof(*cursor_));
  // Set by hand, because no table is open on this cursor to provide it.
  TCursorTestAccess::HasAutoInc(*cursor_) = true;
  cursor_->Changes().SuppressAutoInc(true);
  cursor_->Changes().SuppressAutoInc(true);  // unchanged: nothing to send
  const auto frames = CursorFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  // A refresh sends the same position items as a record read, but no read-ahead count.
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_REFRESH, JoinItems({LE(kHandle, 4), std::string("\x05\x00\x00\x00", 4),
                                                                 std::string(1, '\0'), std::string(1, '\0')})));
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_SUPPRESSAUTOINC, JoinItems({LE(kHandle, 4), std::string(1, '\x01')})));
}

// NextToken loads the first token, which ParseExpression needs to start from.
TExpTree Parse(const std::string& text) {
  TExpressionParser parser;
  parser.SetText(text);
  parser.NextToken();
  return parser.ParseExpression(pfExtended);
}

// Gives a field descriptor's raw bytes, the form in which it travels as one reply item. A computed
// field is marked as not stored.
std::string Descriptor(std::uint16_t number, const std::string& name, std::uint8_t type, std::uint8_t stored,
                       bool computed) {
  TFieldDescriptor d = MakeField(number, name, type);
  d.SetStoredSize(stored);
  d.SetNotStored(computed);
  return std::string(reinterpret_cast<const char*>(d.Bytes.data()), d.Bytes.size());
}

// The reply holds a 2-byte field count, the descriptors and then the expression tree of the
// computed field. Any damage must raise an error and leave the cursor's fields and record size
// alone.
TEST_F(TRemoteCursorTest, FieldDescriptorsWithComputedExpressions) {
  TExpTree expression = Parse("a + 1");
  std::vector<std::uint8_t> serialised;
  ASSERT_GT(SerializeTree(expression.get(), serialised), 0);
  const std::string tree(serialised.begin(), serialised.end());
  const std::string a = Descriptor(1, "a", kFieldInteger, 4, false);
  const std::string b = Descriptor(2, "b", kFieldInteger, 4, true);
  struct Case {
    const char* name;
    std::vector<std::string> items;
    TErrorCode code;
  };
  // Read as a signed 16-bit number, 0xFFFF is -1. With a count of 3, the serialised tree stands
  // where the third descriptor is expected.
  const std::vector<Case> cases{
      {"good", {LE(2, 2), a, b, tree}, LDB_NONE},
      {"negative count", {LE(0xFFFF, 2), a}, LDB_UNCOMPRESS},
      {"too many fields", {LE(1025, 2), a}, LDB_UNCOMPRESS},
      {"short descriptor", {LE(1, 2), a.substr(1)}, LDB_UNCOMPRESS},
      {"fewer descriptors than counted", {LE(3, 2), a, b, tree}, LDB_UNCOMPRESS},
      {"expression missing", {LE(2, 2), a, b}, LDB_UNCOMPRESS},
      {"expression damaged", {LE(2, 2), a, b, std::string(9, '\x7f')}, LDB_UNCOMPRESS},
  };
  std::size_t current = 0;
  StartServer([&](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, cases[current].items, false)); });
  for (current = 0; current < cases.size(); ++current) {
    // Set again for each case, so that the checks after a failure compare with known values and
    // not with what an earlier case left.
    TCursorTestAccess::FieldCount(*cursor_) = 0;
    TCursorTestAccess::RecordSize(*cursor_) = 11;
    EXPECT_EQ(CodeOf([&] {
                std::lock_guard hold(cursor_->Remote().RemoteLock());
                cursor_->Remote().BeginCursorRequest(REQUEST_GETDATAHEADER);
                cursor_->Remote().FinishRequest();
                cursor_->Remote().SendAndReceive();
                cursor_->Remote().CheckReply();
                cursor_->Remote().ReadFieldDescriptors();
              }),
              cases[current].code)
        << cases[current].name;
    if (cases[current].code != LDB_NONE) {
      EXPECT_EQ(TCursorTestAccess::FieldCount(*cursor_), 0) << cases[current].name;
      EXPECT_EQ(TCursorTestAccess::RecordSize(*cursor_), 11) << cases[current].name;
      continue;
    }
    ASSERT_EQ(TCursorTestAccess::FieldCount(*cursor_), 2);
    EXPECT_TRUE(TCursorTestAccess::HasComputedFields(*cursor_));
    EXPECT_EQ(TCursorTestAccess::Fields(*cursor_)[1].Offset(), 11);  // behind the stored record
    // Field a lies inside the 11 stored bytes and adds nothing. Field b is computed, starts at
    // offset 11 and adds its 4 bytes plus one more, making 16.
    EXPECT_EQ(TCursorTestAccess::RecordSize(*cursor_), 11 + 4 + 1);
    // The expressions run parallel to the fields: the stored field a has a null entry, the
    // computed b has its tree.
    ASSERT_EQ(TCursorTestAccess::FieldExpressions(*cursor_).size(), 2u);
    EXPECT_EQ(TCursorTestAccess::FieldExpressions(*cursor_)[0], nullptr);
    ASSERT_NE(TCursorTestAccess::FieldExpressions(*cursor_)[1], nullptr);
    EXPECT_TRUE(ExpressionTreesEqual(TCursorTestAccess::FieldExpressions(*cursor_)[1].get(), expression.get()));
  }
}

// If a callback cannot be carried out, the cursor sends neither an answer nor a second request but
// gives up the connection. An exception from the handler reaches the caller with its own type.
TEST_F(TRemoteCursorTest, FailedCallbackEndsTheConversationWithoutARepeat) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool throws;
  };
  const std::vector<Case> cases{
      {"callback throws", {KindItem(CALLBACK_PASSWORD)}, true},
      {"percent missing", {KindItem(CALLBACK_VERIFYPROGRESS), "text"}, false},
      {"kind missing", {}, false},
  };
  std::size_t current = 0;
  StartServer([&](const ReceivedFrame& f) {
    if (f.Code == REQUEST_SETTOBEGIN)
      return ServerAction::Reply(MakeReply(LDB_REMOTECALLBACK, cases[current].items, false));
    return ServerAction::Reply(MakeReply(0, {}, false));
  });
  cursor_->Callbacks().SetPasswordCallback([](TDataCursor&) -> bool { throw std::runtime_error("cancelled"); });
  for (current = 0; current < cases.size(); ++current) {
    // Counted anew for each case, because the frames of earlier cases, reconnects included, stay
    // in the list.
    const std::size_t before = CursorFrames().size();
    if (cases[current].throws) {
      EXPECT_THROW(cursor_->SetToBegin(), std::runtime_error) << cases[current].name;
    } else {
      EXPECT_EQ(CodeOf([&] { cursor_->SetToBegin(); }), LDB_UNCOMPRESS) << cases[current].name;
    }
    EXPECT_FALSE(session_.Connected()) << cases[current].name;
    std::vector<std::uint16_t> codes;
    for (const ReceivedFrame& f : CursorFrames(before + 1)) codes.push_back(f.Code);
    // The older codes are copied from the list itself, so the comparison really tests the tail:
    // exactly one REQUEST_SETTOBEGIN, with no callback response and no repeat behind it.
    std::vector<std::uint16_t> expected(codes.begin(), codes.begin() + std::ptrdiff_t(before));
    expected.push_back(REQUEST_SETTOBEGIN);
    EXPECT_EQ(codes, expected) << cases[current].name;
    // The failed case left the session disconnected, and the next one needs a connection to start
    // from.
    session_.EnsureConnected();
  }
}

TEST_F(TRemoteCursorTest, ServerCursorIsCreatedAndFreedWithTheCursor) {
  StartServer([&](const ReceivedFrame& f) {
    if (f.Code == REQUEST_CREATECURSOR) return ServerAction::Reply(MakeReply(0, {LE(123, 4)}, false));
    return ServerAction::Reply(MakeReply(0, {}, false));
  });
  const std::size_t before = CursorFrames().size();
  // Built without the second argument, the cursor asks the server for a handle in its constructor
  // and gives that handle back when destroyed.
  auto cursor = std::make_unique<TDataCursor>(*database_);
  EXPECT_EQ(TRemoteTestAccess::Handle(cursor->Remote()), 123);
  cursor.reset();
  auto frames = CursorFrames(before + 2);
  ASSERT_EQ(frames.size(), before + 2);
  EXPECT_EQ(frames[before].Raw, MakeFrame(REQUEST_CREATECURSOR, JoinItems({LE(42, 4)})));
  EXPECT_EQ(frames[before + 1].Raw, MakeFrame(REQUEST_FREECURSOR, JoinItems({LE(123, 4)})));
  // A server that is gone does not stop the cursor from going.
  cursor = std::make_unique<TDataCursor>(*database_);
  server_.reset();
  // The free request cannot be delivered now, and the failure must stay inside: destructors are
  // noexcept by default, so an exception leaving one would end the program.
  EXPECT_NO_THROW(cursor.reset());
}

TEST_F(TRemoteCursorTest, CompressedTransportCarriesTheSameItems) {
  TState state{3, 3, 3, 3, 3, 0, 3, LE(3, 4), false, false};
  StartServer([state](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, StateItems(state), true)); }, true);
  cursor_->SetToBegin();
  EXPECT_EQ(TCursorTestAccess::RecordNo(*cursor_), 3);
  const auto frames = CursorFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].Compressed);
  EXPECT_EQ(frames[0].Code, REQUEST_SETTOBEGIN);
  // The items are compared after unpacking, and not the raw frame as elsewhere, because the
  // compressed bytes depend on the compressor.
  EXPECT_EQ(frames[0].Items, std::vector<std::string>{LE(kHandle, 4)});
}

}  // namespace remote_test_local
}  // namespace
}  // namespace ldb::cursortest

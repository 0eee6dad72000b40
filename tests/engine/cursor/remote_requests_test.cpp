// The cursor's remote requests beyond navigation: open, close and clone,
// keys and ranges, bookmarks, index changes, BLOBs, locks, the requests of
// the other areas and the remote database's own requests. A fake server on
// 127.0.0.1 checks every frame byte for byte, and serves a local table
// through a local cursor for the end-to-end reads.
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/remote_requests.h"

#include <chrono>
#include <optional>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/expressions/exp_parser.h"
#include "engine/expressions/exp_tree.h"
#include "platform/os/system.h"
#include "tests/engine/cursor/remote_test_access.h"
#include "tests/engine/cursor/remote_test_support.h"
#include "engine/cursor/cursor_filters.h"
#include "tests/support/test_timing.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "engine/cursor/cursor_locks.h"

namespace ldb::cursortest {
namespace {

using namespace std::chrono_literals;
using tablestest::Bytes;
using tablestest::FakeServer;
using tablestest::JoinItems;
using tablestest::MakeFrame;
using tablestest::MakeReply;
using tablestest::ReceivedFrame;
using tablestest::ServerAction;

// The handle the served table gives its cursor. A cursor request's frame opens with it as four
// little-endian bytes, so the expected frames are built from this constant.
constexpr std::int32_t kHandle = TServedTable::kHandle;

// One row of a request table. `code` does two jobs: it builds the expected frame, and it tells the
// script which incoming request gets `reply`. `call` must send exactly one cursor request. `check`
// runs after the frame was compared and may be null.
struct TRequestCase {
  const char* name;
  TRequestCode code;
  std::vector<std::string> items;  // after the handle
  std::vector<std::string> reply;
  std::function<void()> call;
  std::function<void()> check;
};

// Frames are answered in three tiers: the session's own requests by the handler in Start, then
// `script_` if it returns an action, then the served table. A test that needs a script sets it
// before Start and steers it afterwards through locals it captured by reference.
class TRemoteRequestsTest : public ::testing::Test {
 protected:
  using Script = std::function<std::optional<ServerAction>(const ReceivedFrame&)>;

  // The version goes out in the connect reply, and the client picks its request forms by it: with
  // 33000 BLOB contents are kept on the client, with 31000 each BLOB call becomes a request, and
  // with 30300 the full-text items are left out of a table definition. The connect and reconnect
  // replies stay uncompressed even when `compressed` is set.
  void Start(int rows = 30, std::int64_t serverVersion = 33000, bool withBlob = false, bool compressed = false) {
    // Built before the server, because the handler below dereferences `served_` for a frame that
    // neither the switch nor the script answers.
    served_ = std::make_unique<TServedTable>(rows, withBlob);
    served_->Compressed = compressed;
    // The lambda captures `this`, so it looks at `script_` anew for each frame. `serverVersion`
    // and `compressed` are copied, since they are gone once Start returns.
    server_ = std::make_unique<FakeServer>([this, serverVersion, compressed](const ReceivedFrame& f) {
      switch (f.Code) {
        case REQUEST_CONNECTPARAMS:
          return ServerAction::Reply(MakeReply(0, {LE(77, 4), LE(std::uint64_t(serverVersion), 8)}, false));
        case REQUEST_RECONNECT: return ServerAction::Reply(MakeReply(0, {}, false));
        // The 42 becomes the database's handle on the client. It comes back as LE(42, 4) at the
        // front of the create-cursor, table-exists and transaction frames that the tests compare.
        case REQUEST_OPENDATADIR: return ServerAction::Reply(MakeReply(0, {LE(42, 4)}, compressed));
        default: break;
      }
      // An empty optional means "not mine": the frame then goes on to the served table. That lets
      // a script replace a single reply while the open and the other requests keep working.
      if (script_) {
        if (std::optional<ServerAction> action = script_(f)) return *action;
      }
      return served_->Answer(f);
    });
    database_ = &ConnectToFakeServer(session_, server_->Port(), compressed);
  }
  // The order matters. Destroying a cursor still sends a free request, so the cursors go while the
  // server can answer. The server goes before the served table, which its handler uses.
  void TearDown() override {
    // The scripts use the test's locals; no request is in flight here.
    script_ = nullptr;
    cursors_.clear();
    server_.reset();
    session_.Disconnect();
    served_.reset();
  }

  // The cursor belongs to `cursors_`. The reference stays good when more cursors are added,
  // because the vector moves only the pointers, and it ends with `cursors_.clear()` or TearDown.
  // The call produces two frames, create and open.
  TDataCursor& OpenRemote() {
    cursors_.push_back(std::make_unique<TDataCursor>(*database_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("T");
    cursor.Open();
    return cursor;
  }

  // The frames of the cursor requests (the session's own left out).
  std::vector<ReceivedFrame> Frames(std::size_t atLeast = 0) {
    // `atLeast` counts cursor requests only. The 2 added for the server stands for the connect and
    // open-directory frames of the session, which the loop then filters out together with any
    // reconnect.
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : server_->Frames(atLeast + 2))
      if (f.Code != REQUEST_CONNECTPARAMS && f.Code != REQUEST_OPENDATADIR && f.Code != REQUEST_RECONNECT)
        out.push_back(f);
    return out;
  }

  // Each case's request must match byte for byte; the server answers with
  // the case's reply. Every case starts on the key 05 00 00 00, off both ends.
  void RunCases(TDataCursor& cursor, std::optional<std::pair<TRequestCode, std::vector<std::string>>>& next,
                const std::vector<TRequestCase>& cases, const std::function<void()>& reset) {
    // The cases run in the given order on one cursor, so what one case leaves behind, such as a
    // filter, is there for the next. Only the position and whatever `reset` restores are put back
    // in between.
    for (const TRequestCase& c : cases) {
      // The position is written straight into the remote state, without a request. The reply of
      // the preceding case may have moved it, and many requests send key, Bof and Eof as their
      // first items, so a leftover would change the expected bytes.
      std::memcpy(TRemoteTestAccess::Key(cursor.Remote()).data(), "\x05\0\0\0", 4);
      TRemoteTestAccess::KeyLength(cursor.Remote()) = 4;
      TCursorTestAccess::Bof(cursor) = TCursorTestAccess::Eof(cursor) = false;
      // Lets the caller restore its own buffers. The record buffer is one of them: opening or
      // freeing a BLOB copies the server's record over it, and the next case would then send that
      // record.
      reset();
      // The script holds a reference to this optional, so the assignment arms the reply before the
      // call. Only a frame with this code gets it; other codes fall through to the served table.
      next = std::make_pair(c.code, c.reply);
      const std::size_t before = Frames().size();
      SCOPED_TRACE(c.name);
      c.call();
      const auto frames = Frames(before + 1);
      // Exact equality also catches a call that sends an additional request, for instance a
      // refresh nobody asked for. The assertion leaves RunCases at once, so later cases are not
      // run after it fails.
      ASSERT_EQ(frames.size(), before + 1);
      // The handle is put in front here, which is why the case tables leave it out. A case with no
      // items therefore still expects a frame holding the four handle bytes.
      EXPECT_EQ(frames.back().Raw, MakeFrame(c.code, JoinItems(Concat({LE(kHandle, 4)}, c.items))));
      if (c.check) c.check();
    }
  }

  Script script_;
  std::unique_ptr<TServedTable> served_;
  std::unique_ptr<FakeServer> server_;
  TDataSession session_;
  // Points into what `session_` opened and is not owned here. It is set by Start and must not be
  // used before that.
  TDataDirectory* database_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

// The rows are first read through the local cursor and later through the remote one, and the two
// lists must be equal. In between, the open frames and the table description taken from the server
// are checked.
TEST_F(TRemoteRequestsTest, OpenTakesTheTableFromTheServerAndReadsItsRows) {
  Start();
  TDataCursor& local = *served_->Cursor;
  std::vector<std::string> expected;
  {
    std::vector<std::uint8_t> b(local.Layout().RecordSize);
    while (local.GetNextRecord(b.data()) == LDB_NONE) expected.push_back(Text(b.data(), b.size()));
    // The server answers from this very cursor. Having just been read to its end, it has to go
    // back to the start, or the remote cursor would not open at Bof as expected below.
    local.SetToBegin();
  }
  TDataCursor& cursor = OpenRemote();
  auto frames = Frames(2);
  ASSERT_EQ(frames.size(), 2u);
  // Opening takes two steps: the first request names the database and brings back a cursor handle,
  // the second uses that handle together with the table name.
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_CREATECURSOR, JoinItems({LE(42, 4)})));
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_OPENCURSOR, JoinItems({LE(kHandle, 4), "T", std::string(1, '\0'),
                                                                    std::string(1, '\0'), std::string(1, '\0')})));
  EXPECT_TRUE(cursor.IsActive());
  EXPECT_EQ(cursor.Layout().FieldCount, local.Layout().FieldCount);
  EXPECT_EQ(cursor.Layout().RecordSize, local.Layout().RecordSize);
  EXPECT_EQ(cursor.Fields().GetFieldDescriptor(kS).Name(), "S");
  EXPECT_EQ(cursor.Fields().GetFieldDescriptor(kS).Origin(), "T.S");
  EXPECT_TRUE(TCursorTestAccess::HasAutoInc(cursor));
  EXPECT_EQ(cursor.Index().Slot, kPrimarySlot);
  EXPECT_EQ(cursor.Navigator().RecordCount(), 30);
  EXPECT_EQ(TCursorTestAccess::TableRecordCount(cursor), 30);
  EXPECT_TRUE(cursor.Position().Bof);
  // Nothing of the table exists here.
  EXPECT_FALSE(DiskFileExists("T.DAT"));

  // Seven does not divide the 30 rows: blocks of seven make four full ones and a last one of two.
  // The walk so crosses block borders and ends inside a partly filled block.
  TCursorTestAccess::ReadAheadCount(cursor) = 7;
  std::vector<std::string> got;
  std::vector<std::uint8_t> buffer(cursor.Layout().RecordSize);
  // The size limit ends the loop after 31 rows if the end is never reported. The comparison then
  // fails instead of the test running forever.
  while (cursor.GetNextRecord(buffer.data()) == LDB_NONE && got.size() <= expected.size())
    got.push_back(Text(buffer.data(), buffer.size()));
  EXPECT_EQ(got, expected);

  // Closing takes the table out of the database's list but keeps the cursor's handle on the
  // server. That is why the same object can open again below, and why the free request comes only
  // when the cursor is destroyed.
  cursor.Close();
  EXPECT_FALSE(cursor.IsActive());
  EXPECT_EQ(database_->TableCount(), 0u);
  EXPECT_EQ(Frames().back().Raw, MakeFrame(REQUEST_CLOSECURSOR, JoinItems({LE(kHandle, 4)})));
  cursor.Open();  // reopens on the server
  EXPECT_TRUE(cursor.IsActive());
  cursors_.clear();
  EXPECT_EQ(Frames().back().Raw, MakeFrame(REQUEST_FREECURSOR, JoinItems({LE(kHandle, 4)})));
}

// Positions, keys and bookmarks are taken from server replies and sent back later. Before each
// return the cursor is moved to the beginning, so a call that did nothing would be noticed.
TEST_F(TRemoteRequestsTest, KeysRangesAndBookmarksThroughTheServer) {
  Start();
  TDataCursor& cursor = OpenRemote();
  // The client sends just the name; the slot, 1 for this index, comes from the reply.
  cursor.SetIndexName("ByI");
  EXPECT_EQ(cursor.Index().Slot, 1);
  EXPECT_EQ(Frames().back().Items.back(), "ByI");
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize), found(cursor.Layout().RecordSize);

  ASSERT_TRUE(cursor.SetToRecordNumber(10));
  EXPECT_EQ(cursor.Navigator().RecordNumber(), 10);
  ASSERT_EQ(cursor.GetCurrentRecord(record.data()), LDB_NONE);
  // A copy, because the key buffer of the remote state is overwritten by the next positioning. It
  // serves below as a search key and as the upper end of the range.
  const std::vector<std::uint8_t> key10(TRemoteTestAccess::Key(cursor.Remote()).begin(), TRemoteTestAccess::Key(cursor.Remote()).begin() + TRemoteTestAccess::KeyLength(cursor.Remote()));
  // A key of this index is the field's key part plus four more bytes. AddIndex arrives at the same
  // size for a new index on this field.
  EXPECT_EQ(TRemoteTestAccess::KeyLength(cursor.Remote()), KeyPartSize(kI) + 4);
  const std::vector<std::uint8_t> bookmark = cursor.Navigator().GetBookmark();
  // On a remote cursor the bookmark is the current key itself, byte for byte. Going back to it
  // needs no other data, as the jump from the beginning to record number 10 below shows.
  EXPECT_EQ(bookmark, key10);

  cursor.SetToBegin();
  ASSERT_TRUE(cursor.FindKey(key10.data(), true, 1, 0, false, found.data()));
  bool isNull = false;
  std::int32_t want = 0, have = 0;
  cursor.Fields().GetField(kI, record.data(), isNull, reinterpret_cast<std::uint8_t*>(&want));
  cursor.Fields().GetField(kI, found.data(), isNull, reinterpret_cast<std::uint8_t*>(&have));
  EXPECT_EQ(have, want);

  cursor.SetToBegin();
  ASSERT_TRUE(cursor.Navigator().SetToBookmark(bookmark.data()));
  EXPECT_EQ(cursor.Navigator().RecordNumber(), 10);

  ASSERT_TRUE(cursor.SetToRecordNumber(5));
  const std::vector<std::uint8_t> key5(TRemoteTestAccess::Key(cursor.Remote()).begin(), TRemoteTestAccess::Key(cursor.Remote()).begin() + TRemoteTestAccess::KeyLength(cursor.Remote()));
  // Both ends come from real rows, numbers 5 and 10 of this order. The number of rows between them
  // is only bounded loosely; the strict check is that a walk over the range meets as many rows as
  // RecordCount reported.
  cursor.SetRange(true, key5.data(), 0, key10.data(), 0);
  EXPECT_TRUE(cursor.Range().Active);
  const std::int32_t inRange = cursor.Navigator().RecordCount();
  EXPECT_GE(inRange, 1);
  EXPECT_LE(inRange, 30);
  cursor.SetToBegin();
  // Passing no buffer moves the cursor without fetching the record's bytes to the caller. The
  // limit stops the walk after 31 steps in case the range never ends.
  int walked = 0;
  while (cursor.GetNextRecord(nullptr) == LDB_NONE && walked <= 30) ++walked;
  EXPECT_EQ(walked, inRange);
  cursor.ResetRange();
  EXPECT_FALSE(cursor.Range().Active);
  EXPECT_EQ(cursor.Navigator().RecordCount(), 30);
}

// A table of calls with the exact items each must send. The values are chosen to differ from their
// neighbours where possible, so that swapped or dropped items change the frame.
TEST_F(TRemoteRequestsTest, EveryRequestCarriesItsItemsByteForByte) {
  std::optional<std::pair<TRequestCode, std::vector<std::string>>> next;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    // Until a case is armed, and for codes other than the armed one, the served table answers. The
    // open below relies on this.
    if (!next || f.Code != next->first) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, next->second, false));
  };
  Start();
  TDataCursor& cursor = OpenRemote();
  // Another cursor of the session; its position is all the request takes.
  cursors_.push_back(std::make_unique<TDataCursor>(*database_, true));
  TDataCursor& other = *cursors_.back();
  // This cursor is not opened, so its handle and position are set by hand. Key 06, Bof true and
  // Eof false differ from the first cursor's key 05 with both flags false, which makes mixed-up
  // positions visible in the "set to cursor" frame.
  TRemoteTestAccess::Handle(other.Remote()) = 12;
  std::memcpy(TRemoteTestAccess::Key(other.Remote()).data(), "\x06\0\0\0", 4);
  TRemoteTestAccess::KeyLength(other.Remote()) = 4;
  TCursorTestAccess::Bof(other) = true;
  TCursorTestAccess::Eof(other) = false;

  const std::uint16_t size = cursor.Layout().RecordSize;
  // Two recognisable records: 'r' bytes are what the client sends, 's' bytes mostly what the
  // server returns. A buffer full of 's' proves that it was filled from the reply.
  const std::string rec(size, 'r'), rec2(size, 's');
  const std::string key = std::string("\x05\0\0\0", 4);
  const std::string h = LE(kHandle, 4), zero(1, '\0'), one(1, '\1');
  // The position as it travels after the handle: the key, then Bof and Eof as one byte each.
  const std::vector<std::string> pos{key, zero, zero};
  // The state a server appends to its reply. Its record number is 3, which the first case reads
  // back from the cursor, and its key equals the starting key.
  const std::vector<std::string> state = StateItems({3, 3, 30, 30, 30, 0, 30, key, false, false});
  const std::uint16_t blobField = 2;
  const std::string field = LE(blobField, 2), ok2 = LE(0, 2);
  auto at = [&](std::vector<std::string> a, const std::vector<std::string>& b) { return Concat(std::move(a), b); };

  // Room for the two records of the block case plus eight bytes. The 0xEE filling matches neither
  // record, so untouched bytes cannot pass for a reply.
  std::vector<std::uint8_t> buffer(size * 2 + 8, 0xEE);
  std::vector<std::uint8_t> record(rec.begin(), rec.end());
  TIndexDescriptor newIndex;
  newIndex.SetName("New");
  newIndex.SetFieldNumber(0, kI);
  // The descriptor that should arrive. The caller sets only name and field; the client must fill
  // in the field count of 1 and the key size, the field's key part plus 4, before sending it.
  TIndexDescriptor sentIndex = newIndex;
  sentIndex.SetKeySize(std::uint16_t(KeyPartSize(kI) + 4));
  sentIndex.SetFieldCount(1);
  TExpressionParser parser;
  parser.SetText("I > 3");
  // Loads the first token, which ParseExpression expects to find already read.
  parser.NextToken();
  TExpTree tree = parser.ParseExpression(pfExtended);
  std::vector<std::uint8_t> treeBytes;
  // The filter travels as the serialised tree, so the expected item is made by the same
  // serialiser. `tree` itself has to live as long as the cases, because one of them passes its
  // pointer.
  ASSERT_GT(SerializeTree(tree.get(), treeBytes), 0);
  const std::string serialised(treeBytes.begin(), treeBytes.end());
  std::string header(kDataHeaderSize, 'h');
  int level = 0;
  // Shared by three cases in a row: one adds a filter and stores its handle here, the next
  // activates it, the last drops it. They must stay in this order.
  TFilterHandle added = 0;

  // Besides the frame, the replies differ in shape: those that move the cursor end with the state,
  // some put a result in front of it, and others are empty. The lambdas hold references to the
  // locals above, so the table must not outlive this test.
  const std::vector<TRequestCase> cases{
      {"set to record number", REQUEST_SETTORECNO, at(pos, {LE(7, 4)}), at({one}, state),
       [&] { EXPECT_TRUE(cursor.SetToRecordNumber(7)); }, [&] { EXPECT_EQ(TCursorTestAccess::RecordNo(cursor), 3); }},
      {"set to bookmark",
       REQUEST_SETTOBOOKMARK,
       {key, one, zero},
       at({one}, state),
       [&] { EXPECT_TRUE(cursor.Navigator().SetToBookmark(reinterpret_cast<const std::uint8_t*>(key.data()), true)); },
       nullptr},
      {"set to cursor", REQUEST_SETTOCURSOR, at(at(pos, {LE(12, 4)}), {std::string("\x06\0\0\0", 4), one, zero}),
       at({LE(0, 4)}, state), [&] { EXPECT_EQ(cursor.SetToCursor(other), LDB_NONE); }, nullptr},
      {"current record", REQUEST_GETCURRECORD, at(pos, {zero}), at({LE(0, 4), rec2}, state),
       [&] { EXPECT_EQ(cursor.GetCurrentRecord(buffer.data()), LDB_NONE); },
       [&] { EXPECT_EQ(Text(buffer.data(), size), rec2); }},
      {"clone current record", REQUEST_CLONECURRECORD, pos, at({LE(0, 4), rec}, state),
       [&] { EXPECT_EQ(cursor.Navigator().CloneCurrentRecord(buffer.data()), LDB_NONE); },
       [&] { EXPECT_EQ(Text(buffer.data(), size), rec); }},
      {"record block", REQUEST_READRECORDBLOCK, at(pos, {LE(2, 4)}), at(at({LE(0, 4)}, state), {LE(2, 4), rec2, rec}),
       [&] {
         // `count` goes both ways: the number of records wanted on the way in, the number
         // delivered on the way out. The two records come back in the order 's', 'r', which the
         // check compares as one piece.
         std::int32_t count = 2;
         EXPECT_EQ(cursor.ReadRecordBlock(count, buffer.data()), LDB_NONE);
         EXPECT_EQ(count, 2);
       },
       [&] { EXPECT_EQ(Text(buffer.data(), size * 2u), rec2 + rec); }},
      {"find key", REQUEST_FIND, at(pos, {key, LE(1, 4), one, std::string(1, '\3'), one}), at(at({one}, state), {rec2}),
       [&] {
         // Since a buffer is passed, the reply has to carry the found record after the state.
         // Without it the client refuses the reply, as the damaged-reply cases show.
         EXPECT_TRUE(cursor.FindKey(reinterpret_cast<const std::uint8_t*>(key.data()), true, 1, 3, true, buffer.data()));
       },
       [&] { EXPECT_EQ(Text(buffer.data(), size), rec2); }},
      {"set range", REQUEST_SETRANGE, at(pos, {key, LE(1, 4), std::string("\x09\0\0\0", 4), LE(2, 4)}), state,
       [&] {
         // The ends use different field counts, 1 and 2, and different keys, so the frame shows
         // whether each count stayed with its own key.
         cursor.SetRange(true, reinterpret_cast<const std::uint8_t*>(key.data()), 1,
                         reinterpret_cast<const std::uint8_t*>("\x09\0\0\0"), 2);
       },
       [&] { EXPECT_TRUE(cursor.Range().Active); }},
      {"reset range", REQUEST_RESETRANGE, pos, state, [&] { cursor.ResetRange(); },
       [&] { EXPECT_FALSE(cursor.Range().Active); }},
      {"index name", REQUEST_SETINDEXNAME, at(pos, {"ByS"}), at({std::string(1, '\2')}, state),
       [&] { cursor.SetIndexName("ByS"); }, [&] { EXPECT_EQ(cursor.Index().Slot, 2); }},
      {"add index", REQUEST_ADDSECONDARYINDEX, at(pos, {Text(sentIndex.Bytes.data(), sentIndex.Bytes.size()), zero}),
       state, [&] { cursor.Maintenance().AddIndex(newIndex); }, nullptr},
      {"delete index", REQUEST_DELETEINDEX, at(pos, {"ByS", one}), at({zero}, state),
       [&] { cursor.Maintenance().DeleteIndex("ByS"); }, [&] { EXPECT_EQ(cursor.Index().Slot, 0); }},
      {"write lock", REQUEST_WRITELOCKTABLE, pos, state, [&] { cursor.Locks().WriteLockTable(); }, nullptr},
      {"write unlock", REQUEST_WRITEUNLOCKTABLE, {}, {}, [&] { cursor.Locks().WriteUnlockTable(); }, nullptr},
      {"append", REQUEST_APPENDRECORD, at(pos, {rec, one, LE(0, 4)}), state,
       [&] { cursor.Remote().RemoteAppendRecord(record.data(), true); }, nullptr},
      {"modify", REQUEST_MODIFYRECORD, at(pos, {rec, one, zero, LE(0, 4)}), state,
       [&] { cursor.Remote().RemoteModifyRecord(record.data(), true, false); }, nullptr},
      {"delete", REQUEST_DELETERECORD, at(pos, {rec, zero, LE(0, 4)}), state,
       [&] { cursor.Remote().RemoteDeleteRecord(record.data(), false); }, nullptr},
      {"cancel", REQUEST_CANCELRECORD, {}, {}, [&] { cursor.Remote().RemoteCancelRecord(); }, nullptr},
      {"flush",
       REQUEST_FLUSHBUFFERS,
       {one, zero, one, zero, one},
       {},
       [&] { cursor.Remote().RemoteFlushBuffers(true, false, true, false, true); },
       nullptr},
      {"unlock record",
       REQUEST_WRITEUNLOCKRECORD,
       {LE(8, 4)},
       {},
       [&] { cursor.Remote().RemoteUnlockRecord(8); },
       nullptr},
      {"expression filter",
       REQUEST_ADDEXPRFILTER,
       {serialised, one, zero, one, one},
       {LE(5, 4), std::string(1, '\2')},
       [&] { EXPECT_EQ(cursor.Remote().RemoteAddExpressionFilter(tree.get(), true, false, true, true, level), 5); },
       [&] { EXPECT_EQ(level, 2); }},
      {"callback filter",
       REQUEST_ADDCALLBACKFILTER,
       {one, zero, one},
       {LE(4, 4)},
       [&] { EXPECT_EQ(cursor.Remote().RemoteAddCallbackFilter(true, false, true), 4); },
       nullptr},
      {"drop filter", REQUEST_DROPFILTER, at(pos, {LE(4, 4)}), state, [&] { cursor.Remote().RemoteDropFilter(4); },
       nullptr},
      {"activate filter", REQUEST_ACTIVATEFILTER, at(pos, {LE(4, 4)}), state,
       [&] { cursor.Remote().RemoteActivateFilter(4); }, nullptr},
      {"deactivate filter", REQUEST_DEACTIVATEFILTER, at(pos, {LE(0, 4)}), state,
       [&] { cursor.Remote().RemoteDeactivateFilter(0); }, nullptr},
      {"cursor's callback filter",
       REQUEST_ADDCALLBACKFILTER,
       {zero, zero, zero},
       {LE(7, 4)},
       [&] {
         // Two handles are in play: AddFilter returns the client's own, and the filter keeps the
         // server's 7 as RemoteHandle. The following cases pass the first and expect the second in
         // the frame.
         added = cursor.Filters().AddFilter(
             {.Callback = [](void*, TDataCursor&, const std::uint8_t*, std::int32_t) { return true; }});
       },
       [&] { EXPECT_EQ(cursor.Filters().FindFilter(added)->RemoteHandle, 7); }},
      {"cursor activates it", REQUEST_ACTIVATEFILTER, at(pos, {LE(7, 4)}), state,
       [&] { cursor.Filters().ActivateFilter(added); },
       [&] { EXPECT_TRUE(cursor.Filters().FindFilter(added)->Active); }},
      {"cursor drops it", REQUEST_DROPFILTER, at(pos, {LE(7, 4)}), state, [&] { cursor.Filters().DropFilter(added); },
       [&] { EXPECT_TRUE(cursor.Filters().List().empty()); }},
      {"table header",
       REQUEST_GETDATAHEADER,
       {"T", zero},
       {header},
       [&] {
         EXPECT_EQ(cursor.Remote().RemoteReadTableHeader(), std::vector<std::uint8_t>(header.begin(), header.end()));
       },
       nullptr},
      {"delete table", REQUEST_DELETETABLE, {"T", zero}, {}, [&] { cursor.Remote().RemoteDeleteTable(); }, nullptr},
      {"rename table",
       REQUEST_RENAMETABLE,
       {"T", zero, "U"},
       {},
       [&] { cursor.Remote().RemoteRenameTable("U"); },
       nullptr},
      {"empty table", REQUEST_EMPTYTABLE, {}, state, [&] { cursor.Remote().RemoteEmptyTable(); }, nullptr},
      {"verify table",
       REQUEST_REPAIRTABLE,
       {"T", zero, one, zero, one, zero, one},
       {one},
       [&] { EXPECT_TRUE(cursor.Remote().RemoteVerifyTable(true, false, true, false, true)); },
       nullptr},
      {"upgrade table",
       REQUEST_UPGRADETABLE,
       {"T", zero, one, zero},
       {},
       [&] { cursor.Remote().RemoteUpgradeTable(true, false); },
       nullptr},
  };
  // Set directly on the cursor after it was opened, so the open request is unaffected and the
  // index changes in the table run on an exclusive cursor.
  TCursorTestAccess::Options(cursor).Exclusive = true;
  RunCases(cursor, next, cases, [&] { record.assign(rec.begin(), rec.end()); });
}

// Replies whose frames are sound but whose items contradict the request. Each must end in an
// error, with no byte written beyond the caller's buffer.
TEST_F(TRemoteRequestsTest, DamagedRepliesGiveUncompressAndNothingPastTheBuffers) {
  std::optional<std::pair<TRequestCode, std::vector<std::string>>> next;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (!next || f.Code != next->first) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, next->second, false));
  };
  Start(30, 31000);  // BLOB requests of a server that keeps the buffers
  TDataCursor& cursor = OpenRemote();
  const std::uint16_t size = cursor.Layout().RecordSize;
  const std::string key = std::string("\x05\0\0\0", 4);
  const std::vector<std::string> state = StateItems({3, 3, 30, 30, 30, 0, 30, key, false, false});
  const std::string rec(size, 'r');
  // Exactly as large as the request allows: ASan sees any write past them.
  std::vector<std::uint8_t> one(size), four(4), record(rec.begin(), rec.end());
  std::int64_t count = 0;
  struct Case {
    const char* name;
    TRequestCode code;
    std::vector<std::string> reply;
    std::function<void()> call;
  };
  // Each reply breaks one rule of its request. For "blob count past the length" the server claims
  // and sends 10 bytes where 4 were asked; for "blob data past its count" it claims 2 but sends 4,
  // so the count has to be compared with the data too.
  const std::vector<Case> cases{
      {"more records than asked", REQUEST_READRECORDBLOCK, Concat(Concat({LE(0, 4)}, state), {LE(3, 4), rec, rec, rec}),
       [&] {
         std::int32_t n = 1;
         cursor.ReadRecordBlock(n, one.data());
       }},
      {"negative record count", REQUEST_READRECORDBLOCK, Concat(Concat({LE(0, 4)}, state), {LE(0xFFFFFFFF, 4)}),
       [&] {
         // 0xFFFFFFFF reads as -1 in a signed 32-bit count. It is below the one record asked for,
         // so an upper limit alone would let it through.
         std::int32_t n = 1;
         cursor.ReadRecordBlock(n, one.data());
       }},
      {"record wider than the buffer", REQUEST_GETCURRECORD, Concat({LE(0, 4), rec + "x"}, state),
       [&] { cursor.GetCurrentRecord(one.data()); }},
      {"short record", REQUEST_GETCURRECORD, Concat({LE(0, 4), rec.substr(1)}, state),
       [&] { cursor.GetCurrentRecord(one.data()); }},
      {"blob count past the length", REQUEST_GETBLOB, {LE(0, 2), LE(10, 4), std::string(10, 'd')},
       [&] { cursor.Blobs().GetBlob(2, record.data(), false, count, 0, four.data(), 4); }},
      {"blob data past its count", REQUEST_GETBLOB, {LE(0, 2), LE(2, 4), std::string(4, 'd')},
       [&] { cursor.Blobs().GetBlob(2, record.data(), false, count, 0, four.data(), 4); }},
      {"blob code too wide", REQUEST_GETBLOBSIZE, {LE(0, 4), LE(1, 4)},
       [&] { cursor.Blobs().GetBlobSize(2, record.data(), false, count); }},
      {"blob record too wide", REQUEST_TRUNCATEBLOB, {LE(0, 2), rec + "x"},
       [&] { cursor.Blobs().TruncateBlob(2, record.data(), false, 1); }},
      {"slot out of range", REQUEST_SETINDEXNAME, Concat({std::string(1, '\x50')}, state),
       [&] { cursor.SetIndexName("ByS"); }},
      {"wanted record missing", REQUEST_FIND, Concat({std::string(1, '\1')}, state),
       [&] { cursor.FindKey(reinterpret_cast<const std::uint8_t*>(key.data()), true, 0, 0, false, one.data()); }},
      {"filter level unknown", REQUEST_ADDCALLBACKFILTER, {},
       [&] { cursor.Remote().RemoteAddCallbackFilter(false, false, false); }},
      {"header short", REQUEST_GETDATAHEADER, {std::string(10, 'h')}, [&] { cursor.Remote().RemoteReadTableHeader(); }},
  };
  // The position is restored because a reply can be refused after part of it was taken over.
  // Frames are not compared here, only the resulting error, and a failed case does not stop the
  // ones after it.
  for (const Case& c : cases) {
    std::memcpy(TRemoteTestAccess::Key(cursor.Remote()).data(), key.data(), 4);
    TRemoteTestAccess::KeyLength(cursor.Remote()) = 4;
    next = std::make_pair(c.code, c.reply);
    EXPECT_EQ(CodeOf(c.call), LDB_UNCOMPRESS) << c.name;
  }
}

// An open reply is the table information, the state and one byte for the slot. Each case damages
// one of these, and the cursor must end up as if it had not been opened.
TEST_F(TRemoteRequestsTest, DamagedOpenRepliesLeaveTheCursorClosed) {
  std::optional<std::vector<std::string>> open;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (!open || f.Code != REQUEST_OPENCURSOR) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, *open, false));
  };
  Start();
  // Taken from a working table, so the damage made below is what separates these replies from good
  // ones. Item 2 is the header, and the field descriptors follow later in the list.
  const std::vector<std::string> info = served_->TableInfo();
  const std::vector<std::string> state = served_->State();
  // Works on its own copy, so `info` stays whole for the other cases.
  auto without = [](std::vector<std::string> v, std::size_t at) {
    v.erase(v.begin() + std::ptrdiff_t(at));
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::string> reply;
  };
  // A header whose record size is overwritten low byte first: 2 and 0 give a record of two bytes,
  // too small for the fields it is said to hold. Its length stays right, so only a check of the
  // contents can notice.
  std::string wideRecord = info[2];
  wideRecord[dathdr::kRecordSize] = 2;  // the descriptors lie past the record
  wideRecord[dathdr::kRecordSize + 1] = 0;
  std::vector<std::string> wide = info;
  wide[2] = wideRecord;
  const std::vector<Case> cases{
      {"a descriptor missing", Concat(Concat(without(info, 4), state), {std::string(1, '\0')})},
      {"short header", Concat(Concat(Concat({info[0], info[1], info[2].substr(1)}, {}), state), {})},
      {"slot out of range", Concat(Concat(info, state), {std::string(1, '\x40')})},
      {"slot missing", Concat(info, state)},
      {"fields past the record", Concat(Concat(wide, state), {std::string(1, '\0')})},
  };
  for (const Case& c : cases) {
    open = c.reply;
    // A new cursor for each case, so nothing from a failed open can help or disturb the next one.
    // Only the open reply is damaged; the create request before it is served normally.
    cursors_.push_back(std::make_unique<TDataCursor>(*database_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("T");
    const TErrorCode code = CodeOf([&] { cursor.Open(); });
    // Either code will do: it depends on whether the client stumbles over the reply's items or
    // over the header's contents.
    EXPECT_TRUE(code == LDB_UNCOMPRESS || code == LDB_HEADERCORRUPT) << c.name << " " << code;
    EXPECT_FALSE(cursor.IsActive()) << c.name;
    // The table must also be gone from the database's list, otherwise a later open could pick up
    // the half-built description.
    EXPECT_EQ(database_->TableCount(), 0u) << c.name;
  }
}

TEST_F(TRemoteRequestsTest, LostOrSilentServersEndPromptlyAndWritesAreSentOnce) {
  // Read by the script at each frame, so assigning `mode` between two calls changes how the very
  // next request is treated.
  enum Mode { Serve, Hang, CloseMidReply, Close } mode = Serve;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    // Create, free and close are served in all modes. The cursor can so be set up and torn down
    // while the other requests meet a silent or closing server.
    if (f.Code == REQUEST_CREATECURSOR || f.Code == REQUEST_FREECURSOR || f.Code == REQUEST_CLOSECURSOR)
      return std::nullopt;
    switch (mode) {
      case Hang: return ServerAction::HangUp();
      case CloseMidReply: {
        // Twenty items of 100 bytes, cut to half the frame. The client sees the start of a valid
        // reply and then waits for bytes that do not come.
        Bytes reply = MakeReply(0, std::vector<std::string>(20, std::string(100, 'x')), false);
        reply.resize(reply.size() / 2);
        return ServerAction::HangUp(reply);
      }
      case Close: return ServerAction::CloseNow();
      case Serve: break;
    }
    return std::nullopt;
  };
  // The older version matters for PutBlob: a 33000 server's BLOBs are changed on the client, and
  // no request would go out to be counted.
  Start(30, 31000);
  TDataCursor& cursor = OpenRemote();
  // Shortened only after the open, so that each silent case costs about 200 ms and not the default
  // wait.
  session_.SetReplyTimeout(200ms);
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize);
  for (Mode m : {Hang, CloseMidReply}) {
    mode = m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CodeOf([&] { cursor.GetCurrentRecord(record.data()); }), LDB_REMOTECOMMLOST) << m;
    // The error code alone would also come after the default wait. The time limit shows that the
    // shorter timeout applies, even when half a reply has already arrived.
    EXPECT_LT(std::chrono::steady_clock::now() - start, lumora_test::kWellBeforeTheDefaultWait) << m;
  }
  // A write that may have reached the server is never sent again.
  mode = Close;
  struct Write {
    TRequestCode code;
    std::function<void()> call;
  };
  TIndexDescriptor index;
  index.SetName("New");
  index.SetFieldNumber(0, kI);
  TCursorTestAccess::Options(cursor).Exclusive = true;
  // Opening a BLOB and cloning a cursor stand among the writes: they too must go out once only,
  // though they change no record.
  const std::vector<Write> writes{
      {REQUEST_APPENDRECORD, [&] { cursor.Remote().RemoteAppendRecord(record.data(), true); }},
      {REQUEST_ADDSECONDARYINDEX, [&] { cursor.Maintenance().AddIndex(index); }},
      {REQUEST_PUTBLOB, [&] { cursor.Blobs().PutBlob(2, record.data(), false, 0, record.data(), 2); }},
      {REQUEST_OPENBLOB,
       [&] {
         std::int64_t size = 0;
         cursor.Blobs().OpenBlob(2, record.data(), size, false, false);
       }},
      {REQUEST_CLONECURSOR, [&] { cursor.Clone(); }},
  };
  for (const Write& w : writes) {
    const std::size_t before = Frames().size();
    EXPECT_EQ(CodeOf(w.call), LDB_REMOTECOMMLOST) << w.code;
    std::size_t sent = 0;
    // This counts over all frames since the start, not just the new ones. It works because none of
    // these codes was sent earlier in the test; a code used before would make the count too high.
    for (const ReceivedFrame& f : Frames(before + 1)) sent += f.Code == w.code;
    EXPECT_EQ(sent, 1u) << w.code;
  }
  // A read is tried once more on a new connection.
  const std::size_t before = Frames().size();
  EXPECT_EQ(CodeOf([&] { cursor.Remote().RemoteReadTableHeader(); }), LDB_REMOTECOMMLOST);
  std::size_t sent = 0;
  // Two frames in total: the first attempt and one repeat. The server closes on both, so the call
  // still ends with the lost connection, and there is no third try.
  for (const ReceivedFrame& f : Frames(before + 2)) sent += f.Code == REQUEST_GETDATAHEADER;
  EXPECT_EQ(sent, 2u);
  mode = Serve;
}

// Covers requests that belong to the database and not to a cursor. Their frames start with the
// database handle 42.
TEST_F(TRemoteRequestsTest, RemoteDatabaseAsksTheServerAndKeepsNoFiles) {
  std::optional<std::vector<std::string>> answer;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code == REQUEST_TABLEEXISTS || f.Code == REQUEST_STARTTXN || f.Code == REQUEST_COMMITTXN ||
        f.Code == REQUEST_ROLLBACKTXN)
      return ServerAction::Reply(MakeReply(0, answer.value_or(std::vector<std::string>{}), false));
    return std::nullopt;
  };
  Start();
  answer = std::vector<std::string>{std::string(1, '\1')};
  EXPECT_TRUE(database_->TableExists("T", true));
  EXPECT_EQ(Frames(1).back().Raw,
            MakeFrame(REQUEST_TABLEEXISTS, JoinItems({LE(42, 4), "T", std::string(1, '\1')})));
  // A reply without items is no valid answer to a yes-or-no question. It must raise an error and
  // not be read as "no".
  answer = std::vector<std::string>{};
  EXPECT_EQ(CodeOf([&] { database_->TableExists("T", false); }), LDB_UNCOMPRESS);

  TDataCursor& cursor = OpenRemote();
  answer.reset();
  database_->StartTransaction();
  EXPECT_TRUE(database_->InTransaction());
  database_->CommitTransaction(true, false);
  database_->StartTransaction();
  database_->RollbackTransaction();
  // With `noRequest` the client changes its own transaction state and sends nothing. Three starts
  // and three ends are called in all, yet the expected list below holds four frames.
  database_->StartTransaction(/*noRequest=*/true);
  database_->RollbackTransaction(/*noRequest=*/true);
  EXPECT_FALSE(database_->InTransaction());
  const auto frames = Frames();
  std::vector<Bytes> txn;
  // Picks the transaction frames by a range of codes, which relies on start, commit and rollback
  // being numbered without foreign codes in between.
  for (const ReceivedFrame& f : frames)
    if (f.Code >= REQUEST_STARTTXN && f.Code <= REQUEST_ROLLBACKTXN) txn.push_back(f.Raw);
  const std::vector<Bytes> expected{
      MakeFrame(REQUEST_STARTTXN, JoinItems({LE(42, 4)})),
      MakeFrame(REQUEST_COMMITTXN, JoinItems({LE(42, 4), std::string(1, '\1'), std::string(1, '\0')})),
      MakeFrame(REQUEST_STARTTXN, JoinItems({LE(42, 4)})),
      MakeFrame(REQUEST_ROLLBACKTXN, JoinItems({LE(42, 4)})),
  };
  EXPECT_EQ(txn, expected);
  EXPECT_TRUE(cursor.IsActive());
}

// The clone gets a handle of its own, 21, from the reply and starts from the state sent with it.
// The request carries the original's position.
TEST_F(TRemoteRequestsTest, CloneOpensTheServersCopy) {
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code != REQUEST_CLONECURSOR) return std::nullopt;
    // The table is open here already: no table information, only the state
    // and the order.
    return ServerAction::Reply(MakeReply(
        0, Concat(Concat({LE(21, 4)}, served_->State()), {std::string(1, char(served_->Cursor->Index().Slot))}),
        false));
  };
  Start();
  TDataCursor& cursor = OpenRemote();
  // Moves off the beginning first, so that the key in the clone request is that of a real row.
  ASSERT_TRUE(cursor.SetToRecordNumber(4));
  const std::vector<std::uint8_t> key(TRemoteTestAccess::Key(cursor.Remote()).begin(), TRemoteTestAccess::Key(cursor.Remote()).begin() + TRemoteTestAccess::KeyLength(cursor.Remote()));
  const std::size_t before = Frames().size();
  // The clone's open is answered from the same served cursor: it already
  // stands where this one does.
  std::unique_ptr<TDataCursor> copy = cursor.Clone();
  const auto frames = Frames(before + 1);
  ASSERT_GE(frames.size(), before + 1);
  // `before` is the index of the first new frame, because it equals the number of frames sent
  // earlier. The last two items are the original's Bof and Eof, both false on record 4.
  EXPECT_EQ(frames[before].Raw,
            MakeFrame(REQUEST_CLONECURSOR,
                      JoinItems({LE(kHandle, 4), Text(key.data(), key.size()), std::string(1, '\0'),
                                 std::string(1, '\0')})));
  EXPECT_EQ(TRemoteTestAccess::Handle(copy->Remote()), 21);
  EXPECT_TRUE(copy->IsActive());
  EXPECT_EQ(copy->Layout().RecordSize, cursor.Layout().RecordSize);
  copy.reset();
  // Freeing the clone must name 21. Sending the original's handle here would close the wrong
  // cursor on the server.
  EXPECT_EQ(Frames().back().Raw, MakeFrame(REQUEST_FREECURSOR, JoinItems({LE(21, 4)})));
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

// The open is answered with a question instead of a result. The client runs the password callback,
// sends its answer, and takes the reply to that answer as the reply to the open.
TEST_F(TRemoteRequestsTest, PasswordCallbackDuringOpenIsAnsweredAndTheOpenReplyFollows) {
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code == REQUEST_OPENCURSOR) {
      return ServerAction::Reply(MakeReply(LDB_REMOTECALLBACK, {KindItem(CALLBACK_PASSWORD)}, false));
    }
    if (f.Code == REQUEST_CALLBACKRESPONSE) {
      // The frame is given the open's code so that the served table builds the ordinary open
      // reply. The client gets it although its last request was the callback response.
      ReceivedFrame open = f;
      open.Code = REQUEST_OPENCURSOR;
      return served_->Answer(open);
    }
    return std::nullopt;
  };
  Start();
  cursors_.push_back(std::make_unique<TDataCursor>(*database_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("T");
  int asked = 0;
  // Counts the calls and returns true each time, which travels as the byte 1 checked below.
  // Exactly one call is expected.
  cursor.Callbacks().SetPasswordCallback([&](TDataCursor&) { return ++asked > 0; });
  cursor.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(cursor.IsActive());
  EXPECT_EQ(cursor.Navigator().RecordCount(), 30);
  // Create, open and callback response. The open request is not sent again after the callback, and
  // the response carries no cursor handle.
  const auto frames = Frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].Raw, MakeFrame(REQUEST_CALLBACKRESPONSE, JoinItems({std::string(1, '\1')})));
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

// Description and password are questions a cursor can answer without being open. It asks the
// server for the raw header and decodes it on the client.
TEST_F(TRemoteRequestsTest, ClosedCursorAsksTheServerForTheTableHeader) {
  std::string header(kDataHeaderSize, '\0');
  // Strings in the header are a length byte followed by the characters: 5, then "hello". The
  // password field further down is laid out in the same way with 3 and "pwd".
  header[dathdr::kDescription] = 5;
  header.replace(dathdr::kDescription + 1, 5, "hello");
  header[dathdr::kPassword] = 3;
  header.replace(dathdr::kPassword + 1, 3, "pwd");  // not encrypted: never shown
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code != REQUEST_GETDATAHEADER) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, {header}, false));
  };
  Start();
  cursors_.push_back(std::make_unique<TDataCursor>(*database_));
  TDataCursor& cursor = *cursors_.back();
  cursor.SetTableName("T");
  EXPECT_EQ(cursor.Maintenance().GetDescription(), "hello");
  EXPECT_FALSE(cursor.Maintenance().IsEncrypted());
  EXPECT_EQ(cursor.Maintenance().GetPassword(), "");
  const auto frames = Frames(4);
  // One frame creates the cursor and each of the three getters sends a header request of its own,
  // so the header is not kept between calls.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_GETDATAHEADER, JoinItems({LE(kHandle, 4), "T", std::string(1, '\0')})));
  EXPECT_FALSE(DiskFileExists("T.DAT"));
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

// With a server of this version the BLOB buffers live on the server. Each call sends the field
// number in two bytes and the whole record, and several of them bring a record back.
TEST_F(TRemoteRequestsTest, BlobRequestsOfAnOlderServerCarryTheirItems) {
  std::optional<std::pair<TRequestCode, std::vector<std::string>>> next;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (!next || f.Code != next->first) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, next->second, false));
  };
  Start(30, 31000);
  TDataCursor& cursor = OpenRemote();
  const std::uint16_t size = cursor.Layout().RecordSize;
  const std::string rec(size, 'r'), rec2(size, 's');
  const std::string key = std::string("\x05\0\0\0", 4);
  const std::string zero(1, '\0'), one(1, '\1');
  const std::vector<std::string> pos{key, zero, zero};
  const std::vector<std::string> state = StateItems({3, 3, 30, 30, 30, 0, 30, key, false, false});
  const std::uint16_t blobField = 2;
  const std::string field = LE(blobField, 2), ok2 = LE(0, 2);
  auto at = [&](std::vector<std::string> a, const std::vector<std::string>& b) { return Concat(std::move(a), b); };
  std::vector<std::uint8_t> buffer(size * 2 + 8, 0xEE);
  std::vector<std::uint8_t> record(rec.begin(), rec.end());
  std::int64_t number = 0;
  // Only opening sends the position and gets a state back; the other calls name just the field and
  // the record. Reply codes are two bytes here, in contrast to the four bytes of the record
  // requests.
  const std::vector<TRequestCase> cases{
      {"open blob", REQUEST_OPENBLOB, at(pos, {field, rec, one, zero, one}), at({ok2, rec2}, state),
       [&] { EXPECT_EQ(cursor.Blobs().OpenBlob(blobField, record.data(), number, true, false, 1), LDB_NONE); },
       [&] { EXPECT_EQ(Text(record.data(), size), rec2); }},
      {"free blob", REQUEST_FREEBLOB, {field, rec, zero, one}, {ok2, rec2},
       [&] { EXPECT_EQ(cursor.Blobs().FreeBlob(blobField, record.data(), true, false), LDB_NONE); },
       [&] { EXPECT_EQ(Text(record.data(), size), rec2); }},
      {"free all blobs", REQUEST_FREEALLBLOBS, {one}, {}, [&] { cursor.Blobs().FreeAllBlobs(true); }, nullptr},
      {"get blob", REQUEST_GETBLOB, {field, rec, LE(10, 4), LE(6, 4), zero}, {ok2, LE(6, 4), "abcdef"},
       [&] {
         // Offset 10 and length 6 are sent as two four-byte items in that order. The length that
         // arrives with the data is stored in `number`.
         EXPECT_EQ(cursor.Blobs().GetBlob(blobField, record.data(), false, number, 10, buffer.data(), 6), LDB_NONE);
       },
       [&] {
         EXPECT_EQ(number, 6);
         EXPECT_EQ(Text(buffer.data(), 6), "abcdef");
       }},
      {"put blob", REQUEST_PUTBLOB, {field, rec, LE(2, 4), LE(3, 4), "xyz", zero}, {ok2, rec},
       [&] {
         EXPECT_EQ(cursor.Blobs().PutBlob(blobField, record.data(), false, 2, reinterpret_cast<const std::uint8_t*>("xyz"), 3),
                   LDB_NONE);
       },
       nullptr},
      {"truncate blob", REQUEST_TRUNCATEBLOB, {field, rec, LE(5, 4), zero}, {ok2, rec},
       [&] { EXPECT_EQ(cursor.Blobs().TruncateBlob(blobField, record.data(), false, 5), LDB_NONE); }, nullptr},
      {"blob size", REQUEST_GETBLOBSIZE, {field, rec, zero}, {ok2, LE(100, 4)},
       [&] { EXPECT_EQ(cursor.Blobs().GetBlobSize(blobField, record.data(), false, number), LDB_NONE); },
       [&] { EXPECT_EQ(number, 100); }},
  };
  // Opening and freeing put the 's' record into `record`, while the next case expects to send 'r'
  // bytes again. The reset between the cases takes care of that.
  RunCases(cursor, next, cases, [&] { record.assign(rec.begin(), rec.end()); });
  // Closing frees the server's buffers of this cursor.
  next = std::make_pair(REQUEST_FREEALLBLOBS, std::vector<std::string>{});
  cursor.Close();
  const auto frames = Frames();
  ASSERT_GE(frames.size(), 2u);
  // The cursor is closed first and its BLOB buffers are freed after that, still under the same
  // handle.
  EXPECT_EQ(frames[frames.size() - 2].Code, REQUEST_CLOSECURSOR);
  EXPECT_EQ(frames.back().Raw, MakeFrame(REQUEST_FREEALLBLOBS, JoinItems({LE(kHandle, 4), one})));
}

// One BLOB followed through its life with a newer server: loaded whole by the open, read and
// changed without requests, sent along with the append, and given back by the free.
TEST_F(TRemoteRequestsTest, ClientSideBlobsLoadOnceAndTravelWithTheRecordChange) {
  std::optional<std::pair<TRequestCode, std::vector<std::string>>> next;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (!next || f.Code != next->first) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, next->second, false));
  };
  Start(5, 33000, /*withBlob=*/true);
  TDataCursor& cursor = OpenRemote();
  const std::uint16_t size = cursor.Layout().RecordSize;
  const int field = TServedTable::kBlobField;
  // The field's place in the record: one leading byte at `at`, then a four-byte number. The record
  // first holds 7 there and, once the BLOB is open, the server's handle.
  const std::size_t at = cursor.Fields().GetFieldDescriptor(field).Offset();
  std::vector<std::uint8_t> record(size, 0);
  record[at] = 1;
  base::StoreLE32(record.data() + at + 1, 7);  // first block 7 as the client saw it
  std::vector<std::uint8_t> reply = record;
  base::StoreLE32(reply.data() + at + 1, 0xFFFFFF00u);  // the server's handle
  const std::string h = LE(kHandle, 4), zero(1, '\0'), one(1, '\1');
  // The reply to the open contains everything at once: a code, the record with the server's
  // handle, the size 5 and the five bytes themselves.
  next = std::make_pair(REQUEST_OPENBLOB, std::vector<std::string>{LE(0, 2), Text(reply.data(), size), LE(5, 4), "hello"});
  std::int64_t blobSize = 0;
  ASSERT_EQ(cursor.Blobs().OpenBlob(field, record.data(), blobSize, false, false), LDB_NONE);
  EXPECT_EQ(blobSize, 5);
  // Rebuilt by hand, because OpenBlob has replaced `record` by now. It is both what the open
  // request must have carried and what `record` must look like again after the free.
  std::vector<std::uint8_t> sent(size, 0);
  sent[at] = 1;
  base::StoreLE32(sent.data() + at + 1, 7);
  EXPECT_EQ(Frames().back().Raw, MakeFrame(REQUEST_OPENBLOB, JoinItems({h, LE(std::uint16_t(field), 2),
                                                                        Text(sent.data(), size), zero, zero, zero})));
  // Reads, writes and the size stay on this side.
  const std::size_t requests = Frames().size();
  std::uint8_t out[8] = {};
  std::int64_t count = 0;
  EXPECT_EQ(cursor.Blobs().GetBlob(field, record.data(), false, count, 1, out, 3), LDB_NONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ell");
  // Writing one byte at offset 5, just behind "hello", makes the value "hello!" and its size 6.
  // The read before it took three bytes from offset 1, "ell".
  EXPECT_EQ(cursor.Blobs().PutBlob(field, record.data(), false, 5, reinterpret_cast<const std::uint8_t*>("!"), 1), LDB_NONE);
  EXPECT_EQ(cursor.Blobs().GetBlobSize(field, record.data(), false, blobSize), LDB_NONE);
  EXPECT_EQ(blobSize, 6);
  // The same number of frames as before the three calls proves that they were answered from the
  // client's copy.
  EXPECT_EQ(Frames().size(), requests);
  // The record change carries the changed value under the server's handle.
  next = std::make_pair(REQUEST_APPENDRECORD, served_->State());
  cursor.Remote().RemoteAppendRecord(record.data(), false);
  const ReceivedFrame append = Frames().back();
  ASSERT_EQ(append.Code, REQUEST_APPENDRECORD);
  ASSERT_GE(append.Items.size(), 5u);
  // The changed BLOBs follow the usual items of the append. Here that is five items: a count of 1,
  // the server's handle, a zero byte, the size 6 and the bytes.
  const std::vector<std::string> tail(append.Items.end() - 5, append.Items.end());
  EXPECT_EQ(tail, (std::vector<std::string>{LE(1, 4), LE(0xFFFFFF00u, 4), zero, LE(6, 4), "hello!"}));
  // The last free hands the server its handle back.
  next = std::make_pair(REQUEST_FREEBLOB, std::vector<std::string>{LE(0, 2), Text(sent.data(), size)});
  EXPECT_EQ(cursor.Blobs().FreeBlob(field, record.data(), true, false), LDB_NONE);
  EXPECT_EQ(Frames().back().Raw, MakeFrame(REQUEST_FREEBLOB, JoinItems({h, LE(std::uint16_t(field), 2),
                                                                        Text(reply.data(), size), zero, one})));
  EXPECT_EQ(cursor.Blobs().OpenBlobCount(), 0u);
  EXPECT_EQ(record, sent);
  // A size past what the reply holds, or data that is not that size.
  for (const auto& items : {std::vector<std::string>{LE(0, 2), Text(reply.data(), size), LE(0x7FFFFFF0, 4), "x"},
                            std::vector<std::string>{LE(0, 2), Text(reply.data(), size), LE(3, 4), "toolong"}}) {
    next = std::make_pair(REQUEST_OPENBLOB, items);
    EXPECT_EQ(CodeOf([&] { cursor.Blobs().OpenBlob(field, record.data(), blobSize, false, false); }), LDB_UNCOMPRESS);
    EXPECT_EQ(cursor.Blobs().OpenBlobCount(), 0u);
    EXPECT_EQ(record, sent);
  }
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

TEST_F(TRemoteRequestsTest, TemporaryNamesOfARemoteDatabaseComeFromTheServer) {
  int asked = 0;
  script_ = [&](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code != REQUEST_TABLEEXISTS) return std::nullopt;
    // The first two names asked about are reported as taken and the third as free, so the search
    // has to go on twice before it succeeds.
    return ServerAction::Reply(MakeReply(0, {std::string(1, char(++asked <= 2))}, false));
  };
  Start();
  // The names begin with the thread's number, cut to five characters. Counting starts at 0, so
  // after 0 and 1 were refused the name ends in 2.
  std::string prefix = std::to_string(plat::ThreadId());
  if (prefix.size() > 5) prefix.resize(5);
  const std::string name = database_->MakeTempTableName(false);
  EXPECT_EQ(name, prefix + "2.DAT");
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Frames().back().Items, (std::vector<std::string>{LE(42, 4), prefix + "2.DAT", std::string(1, '\0')}));
  // Giving up the name must work for a remote database too, where no local file backs the claim.
  database_->DeleteTempTableClaim(name, false);
  EXPECT_FALSE(DiskFileExists(name));
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

TEST_F(TRemoteRequestsTest, CompressedTransportOpensAndReadsTheSameTable) {
  Start(40, 33000, false, /*compressed=*/true);
  TDataCursor& local = *served_->Cursor;
  std::vector<std::string> expected;
  {
    std::vector<std::uint8_t> b(local.Layout().RecordSize);
    while (local.GetNextRecord(b.data()) == LDB_NONE) expected.push_back(Text(b.data(), b.size()));
    local.SetToBegin();
  }
  TDataCursor& cursor = OpenRemote();
  EXPECT_EQ(cursor.Layout().RecordSize, local.Layout().RecordSize);
  // Forty rows with a read-ahead of 16 make two full blocks and one of eight, so compressed blocks
  // of different sizes are unpacked.
  TCursorTestAccess::ReadAheadCount(cursor) = 16;
  std::vector<std::string> got;
  std::vector<std::uint8_t> buffer(cursor.Layout().RecordSize);
  while (cursor.GetNextRecord(buffer.data()) == LDB_NONE && got.size() <= expected.size())
    got.push_back(Text(buffer.data(), buffer.size()));
  EXPECT_EQ(got, expected);
  // Looks at the requests as they arrived. The session's own frames are not in this list, so the
  // check covers the cursor's requests only.
  for (const ReceivedFrame& f : Frames()) EXPECT_TRUE(f.Compressed) << f.Code;
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

// A definition with everything that travels: a password, a description, a
// full-text index with its own stop words and space characters.
TCreateDefinition RemoteDefinition() {
  TCreateDefinition def;
  def.Table = TestDefinition();
  def.Table.LanguageId = 0;
  // The two bytes of each version number differ, so a wrong byte order would show in the frame.
  def.Table.UserMajorVersion = 0x0102;
  def.Table.UserMinorVersion = 0x0304;
  def.Table.Encrypted = true;
  def.Table.Password = "Secret15";
  def.Table.Description = "Desc";
  def.Table.BlobBlockSize = 0x0200;
  def.Table.Indexes[kTextIndexSlot].SetFieldNumber(0, kS);
  // "THE" repeats "the" in other case, and the list is unsorted. The frame must carry just "and"
  // and "the", in that order, which shows that the client normalises the words before sending.
  def.StopWords = std::vector<std::string>{"the", "and", "THE"};
  def.SpaceChars = TextToCharSet("- ");
  def.AllowFieldlessPrimary = true;
  def.Overwrite = false;
  return def;
}

class TRemoteTableDefinitionTest : public TRemoteRequestsTest {
 protected:
  // Exclusive mode is set on a cursor that has not been opened. Creating and restructuring work by
  // table name, and no request is sent until one of them is called.
  TDataCursor& Closed() {
    cursors_.push_back(std::make_unique<TDataCursor>(*database_));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName("N");
    cursor.Options().Exclusive = true;
    return cursor;
  }
  // The items from the language id to the full-text parameters, built from
  // the definition as the checks leave it.
  static std::vector<std::string> DefinitionItems(TDataCursor& cursor, TCreateDefinition def, bool withTextIndex) {
    // The client completes a definition before it sends it, for example with key sizes, so the
    // expectation must go through the same step. `def` is a copy, and the caller's definition
    // stays as it was.
    cursor.Maintenance().ValidateTableDefinition(def);
    // Items in sending order. The 3 at the end is the number of fields, whose descriptors follow
    // next.
    std::vector<std::string> items{LE(0, 2),      LE(0, 2),     LE(0x0102, 2),    LE(0x0304, 2), std::string(1, '\1'),
                                   "Secret15",    "Desc",       LE(0x0200, 2),    LE(3, 2)};
    for (const TFieldDescriptor& f : def.Table.Fields) items.push_back(Text(f.Bytes.data(), f.Bytes.size()));
    items.push_back(std::string(1, char(def.Table.SecondaryIndexCount)));
    // Runs up to and including the count, because slot 0 is the primary index: with n secondary
    // indexes there are n + 1 descriptors.
    for (int slot = 0; slot <= def.Table.SecondaryIndexCount; ++slot)
      items.push_back(Text(def.Table.Indexes[slot].Bytes.data(), kIndexDescriptorSize));
    if (withTextIndex) {
      const TIndexDescriptor& text = def.Table.Indexes[kTextIndexSlot];
      EXPECT_EQ(text.KeySize(), 68);
      items.push_back(Text(text.Bytes.data(), kIndexDescriptorSize));
      // The words go sorted, once each; the sets as their member bytes in order.
      items = Concat(items, {LE(2, 4), "and", "the", " -", ""});
    }
    return items;
  }

  void Serve(std::int64_t version) {
    // `replyCode_` and `hangUp_` are read at each frame, so a test can switch from success to
    // refusal or to a lost connection between two calls. Hanging up takes precedence over the
    // code.
    script_ = [this](const ReceivedFrame& f) -> std::optional<ServerAction> {
      if (f.Code != REQUEST_CREATETABLE && f.Code != REQUEST_RESTRUCTURETABLE) return std::nullopt;
      if (hangUp_) return ServerAction::CloseNow();
      return ServerAction::Reply(MakeReply(replyCode_, {}, false));
    };
    Start(30, version);
    // Tracing is on so that CheckFrames can search the collected text for the password. The
    // callback reaches the vector through the owner pointer, as it captures nothing.
    session_.RemoteTrace = true;
    session_.SetTraceCallback(&traces_, [](void* owner, const std::string& text) {
      static_cast<std::vector<std::string>*>(owner)->push_back(text);
    });
  }

  std::vector<ReceivedFrame> FramesOf(TRequestCode code, std::size_t atLeast) {
    std::vector<ReceivedFrame> out;
    // `atLeast` counts cursor requests of any code, while the result holds only those with the
    // wanted one. It may therefore be shorter than `atLeast`.
    for (const ReceivedFrame& f : Frames(atLeast))
      if (f.Code == code) out.push_back(f);
    return out;
  }

  void CheckFrames(TDataCursor& cursor, bool withText) {
    const std::vector<std::string> definition = DefinitionItems(cursor, RemoteDefinition(), withText);
    const std::string zero(1, '\0'), one(1, '\1');

    cursor.Maintenance().CreateTable(RemoteDefinition());
    EXPECT_FALSE(cursor.IsActive());
    // Read only after the create call, because a cursor that was not opened gets its server handle
    // with its first request.
    const std::string h = LE(std::uint32_t(TRemoteTestAccess::Handle(cursor.Remote())), 4);
    const auto created = FramesOf(REQUEST_CREATETABLE, 1);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].Raw,
              MakeFrame(REQUEST_CREATETABLE, JoinItems(Concat(Concat({h, "N", zero, zero}, definition), {one, zero}))));

    // 77 and the flags true, false, true follow the definition as four bytes and three single
    // bytes. Ahead of the definition there is one zero byte fewer than in the create request.
    cursor.Maintenance().RestructureTable(RemoteDefinition(), 77, true, false, true);
    const auto restructured = FramesOf(REQUEST_RESTRUCTURETABLE, 2);
    ASSERT_EQ(restructured.size(), 1u);
    EXPECT_EQ(restructured[0].Raw,
              MakeFrame(REQUEST_RESTRUCTURETABLE,
                        JoinItems(Concat(Concat({h, "N", zero}, definition), {one, LE(77, 4), one, zero, one}))));
    if (withText) {
      // Without a stop-word list the server keeps its own (count -1).
      TCreateDefinition def = RemoteDefinition();
      def.StopWords.reset();
      cursor.Maintenance().CreateTable(def);
      const auto again = FramesOf(REQUEST_CREATETABLE, 3);
      // Both create requests of this cursor are in the list, so the new one is the second. Its raw
      // bytes are searched, since a missing word list changes the count and removes the words.
      ASSERT_EQ(again.size(), 2u);
      const std::string frame(again[1].Raw.begin(), again[1].Raw.end());
      EXPECT_NE(frame.find(LE(0xFFFFFFFF, 4)), std::string::npos);
      EXPECT_EQ(frame.find("the"), std::string::npos);
    }
    // Without this check the loop below would also succeed if nothing had been traced at all.
    EXPECT_FALSE(traces_.empty());
    for (const std::string& t : traces_) EXPECT_EQ(t.find("Secret15"), std::string::npos) << t;
  }

  std::vector<std::string> traces_;
  std::int32_t replyCode_ = 0;
  bool hangUp_ = false;
};

TEST_F(TRemoteTableDefinitionTest, CreateAndRestructureCarryTheWholeDefinitionByteForByte) {
  Serve(33000);
  CheckFrames(Closed(), true);
}

TEST_F(TRemoteTableDefinitionTest, AnOlderServerGetsNoFullTextItems) {
  // The definition still contains the full-text index and passes the same checks. Only its items
  // are left out of the frames, because this version would not expect them.
  Serve(30300);
  CheckFrames(Closed(), false);
}

TEST_F(TRemoteTableDefinitionTest, RefusalsAndLostServersLeaveTheRequestSentOnce) {
  Serve(33000);
  TDataCursor& cursor = Closed();
  // The server's refusal is raised with its code; the password is in no
  // part of the error.
  replyCode_ = LDB_TABLEEXISTS;
  try {
    cursor.Maintenance().CreateTable(RemoteDefinition());
    ADD_FAILURE() << "no error";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode, LDB_TABLEEXISTS);
    EXPECT_EQ(std::string(e.what()).find("Secret15"), std::string::npos);
  }
  replyCode_ = 0;
  // Checks on the client come first: nothing is sent for a bad definition.
  TCreateDefinition bad = RemoteDefinition();
  // Sixteen characters are more than the client accepts, while the eight of the regular definition
  // pass. Everything else in `bad` is valid, so the error can only come from the password.
  bad.Table.Password = std::string(16, 'p');
  const std::size_t before = Frames().size();
  EXPECT_EQ(CodeOf([&] { cursor.Maintenance().CreateTable(bad); }), LDB_INVALIDPASSWORD);
  EXPECT_EQ(CodeOf([&] { cursor.Maintenance().RestructureTable(bad, -1, false); }), LDB_INVALIDPASSWORD);
  EXPECT_EQ(Frames().size(), before);
  // A lost connection after the request may have reached the server: the
  // change is never made a second time.
  session_.SetReplyTimeout(200ms);
  hangUp_ = true;
  for (TRequestCode code : {REQUEST_CREATETABLE, REQUEST_RESTRUCTURETABLE}) {
    // The refused create request from above is already in the list, so each round compares against
    // the count before its own call and expects exactly one more.
    const std::size_t sentBefore = FramesOf(code, 0).size();
    const auto call = [&] {
      if (code == REQUEST_CREATETABLE)
        cursor.Maintenance().CreateTable(RemoteDefinition());
      else
        cursor.Maintenance().RestructureTable(RemoteDefinition(), -1, false);
    };
    EXPECT_EQ(CodeOf(call), LDB_REMOTECOMMLOST) << code;
    EXPECT_EQ(FramesOf(code, 0).size(), sentBefore + 1) << code;
  }
  hangUp_ = false;
}

}  // namespace
}  // namespace ldb::cursortest

// The remote form of the full-text parameters against a fake server on
// 127.0.0.1: the request of a remote load, the items of the parameters byte
// for byte, and damaged replies.
#include <chrono>

#include "engine/cursor/remote_requests.h"
#include "engine/cursor/text_index_words.h"
#include "engine/tables/remote_frames.h"
#include "tests/engine/cursor/remote_test_access.h"
#include "tests/engine/cursor/remote_test_support.h"
#include "engine/cursor/cursor_text_index.h"

namespace ldb::cursortest {
namespace {
namespace text_index_remote_test_local {  // apart from the names of the other sources of a unity batch

using namespace std::chrono_literals;
using tablestest::FakeServer;
using tablestest::JoinItems;
using tablestest::LE;
using tablestest::MakeFrame;
using tablestest::MakeReply;
using tablestest::ReceivedFrame;
using tablestest::ServerAction;

// Start writes this into the cursor's remote part by hand, so no open request is needed. The
// requests compared below carry it as their first item, four little-endian bytes.
constexpr std::int32_t kHandle = 5;
// Any request code serves to carry the parameters out and back.
constexpr TRequestCode kCarrier = REQUEST_TEXTINDEXPARAMS;

class TRemoteTextParamsTest : public ::testing::Test {
 protected:
  // The fake server answers the two connection requests itself and passes other codes to the
  // handler. The handler is stored before the server exists, because the server's callback calls
  // it, and the server exists before the cursor, because the session connects to its port.
  void Start(std::function<ServerAction(const ReceivedFrame&)> handler) {
    handler_ = std::move(handler);
    server_ = std::make_unique<FakeServer>([this](const ReceivedFrame& f) {
      switch (f.Code) {
        case REQUEST_CONNECTPARAMS:
          return ServerAction::Reply(MakeReply(0, {LE(77, 4), LE(33000, 8)}, false));
        case REQUEST_OPENDATADIR:
          return ServerAction::Reply(MakeReply(0, {LE(42, 4)}, false));
        default:
          return handler_(f);
      }
    });
    cursor_ = std::make_unique<TDataCursor>(ConnectToFakeServer(session_, server_->Port()), true);
    TRemoteTestAccess::Handle(cursor_->Remote()) = kHandle;
  }
  // The cursor was built on the connection that session_ made, so it goes before the session
  // disconnects.
  void TearDown() override {
    server_.reset();
    cursor_.reset();
    session_.Disconnect();
  }
  // Connecting leaves two frames in the server's list ahead of the test's own, hence the two added
  // to atLeast and the filter that takes them out again.
  std::vector<ReceivedFrame> CursorFrames(std::size_t atLeast) {
    std::vector<ReceivedFrame> out;
    for (const ReceivedFrame& f : server_->Frames(atLeast + 2))
      if (f.Code != REQUEST_CONNECTPARAMS && f.Code != REQUEST_OPENDATADIR) out.push_back(f);
    return out;
  }

  std::function<ServerAction(const ReceivedFrame&)> handler_;
  std::unique_ptr<FakeServer> server_;
  TDataSession session_;
  std::unique_ptr<TDataCursor> cursor_;
};

// The second load must find the parameters already there, so one frame is expected for two calls.
// "dog" was sent second but stands first, as the list is kept sorted.
TEST_F(TRemoteTextParamsTest, ALoadAsksOnceAndTheServersRulesSplitWords) {
  Start([](const ReceivedFrame&) {
    return ServerAction::Reply(MakeReply(0, {LE(2, 4), "THE", "dog", " ,", "abcdeghot"}, false));
  });
  cursor_->TextIndex().LoadTextIndexParams();
  cursor_->TextIndex().LoadTextIndexParams();
  const auto frames = CursorFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Raw, MakeFrame(REQUEST_TEXTINDEXPARAMS, JoinItems({LE(kHandle, 4)})));
  ASSERT_EQ(cursor_->TextIndex().GetStopWords().Count(), 2);
  EXPECT_EQ(cursor_->TextIndex().GetStopWords()[0], "dog");
  EXPECT_EQ(cursor_->TextIndex().GetSpaceChars(), TextToCharSet(" ,"));
  EXPECT_EQ(cursor_->TextIndex().GetIncludeChars(), TextToCharSet("abcdeghot"));
  // "-" is in neither set: it is dropped inside a word.
  EXPECT_EQ(cursor_->TextIndex().TextOccurs(0, "cab", "ca-b, cab x"), 2);
  // Both words of the search are stop words under the server's list, so nothing has to be found
  // and the answer is true although "cab" holds neither.
  EXPECT_TRUE(cursor_->TextIndex().TextSearch(0, "the dog", "cab"));
}

TEST_F(TRemoteTextParamsTest, ParametersGoOutAndComeBackAsItems) {
  Start([](const ReceivedFrame& f) {
    // Echo every item after the handle.
    std::vector<std::string> items(f.Items.begin() + 1, f.Items.end());
    return ServerAction::Reply(MakeReply(0, items, false));
  });
  TLanguageStringList words;
  // An empty word and one of 255 bytes, the longest that passes, go along as items of their own;
  // the test of damaged replies has 256 bytes refused.
  for (const std::string& w : {std::string("zeta"), std::string("Alpha"), std::string(), std::string(255, 'w')})
    words.Add(w);
  const TTextCharSet space = GetDefaultSpaceChars(), include = TextToCharSet("xyz\xFF");
  // A missing list travels as the count 0xFFFFFFFF with no word items, while the two sets still
  // follow. It reads back as an empty list.
  for (const TLanguageStringList* sent : {static_cast<const TLanguageStringList*>(&words), static_cast<const TLanguageStringList*>(nullptr)}) {
    std::lock_guard hold(cursor_->Remote().RemoteLock());
    cursor_->Remote().EnsureConnected();
    // The steps depend on each other in this order: the request is begun, filled and finished
    // before it is sent, and the reply is checked before its items are read.
    cursor_->Remote().BeginCursorRequest(kCarrier);
    cursor_->Remote().AddRequestTextIndexParams(sent, space, include);
    cursor_->Remote().FinishRequest();
    cursor_->Remote().SendAndReceive();
    cursor_->Remote().CheckReply();
    std::vector<std::string> expected = {LE(kHandle, 4), LE(sent ? std::uint32_t(sent->Count()) : 0xFFFFFFFFu, 4)};
    if (sent)
      for (int i = 0; i < sent->Count(); ++i) expected.push_back((*sent)[i]);
    expected.push_back(CharSetToText(space));
    expected.push_back("xyz\xFF");
    // On the second round the first round's request is still in the list, so the newest frame is
    // the one to compare.
    EXPECT_EQ(CursorFrames(1).back().Items, expected);
    TLanguageStringList back;
    TTextCharSet backSpace{}, backInclude{};
    cursor_->Remote().ReadReplyTextIndexParams(back, backSpace, backInclude);
    if (sent) {
      EXPECT_TRUE(SameWordLists(0, 0, &back, sent));
    } else {
      EXPECT_EQ(back.Count(), 0);
    }
    EXPECT_EQ(backSpace, space);
    EXPECT_EQ(backInclude, include);
  }
}

TEST_F(TRemoteTextParamsTest, DamagedRepliesAreRefused) {
  const std::vector<std::vector<std::string>> replies = {
      {LE(3, 4), "one"},                                 // fewer words than counted
      {LE(1, 4), std::string(256, 'w'), "", ""},         // a word no stop word can be
      {LE(0, 4), " "},                                   // a set missing
      {LE(0x7FFFFFFF, 4)},                               // a count far beyond the reply
  };
  // The handler captures this by reference and reads it when a request arrives, so each round of
  // the loop is answered with its own damaged reply.
  std::size_t next = 0;
  Start([&](const ReceivedFrame&) { return ServerAction::Reply(MakeReply(0, replies[next], false)); });
  for (next = 0; next < replies.size(); ++next) {
    EXPECT_EQ(CodeOf([&] { cursor_->TextIndex().LoadTextIndexParams(); }), LDB_UNCOMPRESS) << next;
    // A refused reply must not count as loaded. If it did, the next round would send no request
    // and its reply would go untested.
    EXPECT_FALSE(cursor_->TextIndex().ParamsLoaded());
  }
}

}  // namespace text_index_remote_test_local
}  // namespace
}  // namespace ldb::cursortest

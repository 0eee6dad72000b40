// The remote transport against a fake server on 127.0.0.1: frames, items,
// compression and request codes byte for byte, the login, re-connects, and
// servers that hang, close or send damaged replies.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "engine/services/engine_exception.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/services/os_layer.h"
#include "engine/tables/remote_frames.h"
#include "platform/os/system.h"
#include "remote_fake_server.h"
#include "tables_test_support.h"
#include "tests/support/test_timing.h"

namespace ldb::tablestest {
namespace {
namespace remote_transport_test_local {  // apart from the names of the other sources of a unity batch

using namespace std::chrono_literals;

// What the standard responder answers; a test may take over single requests.
struct Script {
  // Decides only how replies are packed. How requests are unpacked follows the flag in the
  // client's own connect frame, so a test that wants compression sets this and also passes
  // compressed to PointAt.
  bool Compressed = false;
  // Goes out in the connect reply, and the client must send it back in the re-connect frame, where
  // the tests expect 77 as four bytes.
  std::int32_t SessionId = 77;
  std::optional<std::int64_t> Version;  // none: the connect reply gives no version
  std::string User = "alice";
  std::string Password = "s3cret";
  // Asked before the standard answers; nullopt lets the standard answer stand. It runs on the
  // server's thread, so whatever it captures by reference has to outlive the server.
  std::function<std::optional<ServerAction>(const ReceivedFrame&)> Override;
};

// Runs on the server's thread once per frame, after the frame has been recorded. A request without
// a case of its own gets a success reply with no items, so a test can send it without scripting an
// answer.
ServerAction StandardReply(const Script& script, const ReceivedFrame& request) {
  if (script.Override) {
    if (auto action = script.Override(request)) return *action;
  }
  // Connect and re-connect replies stay plain even in a compressed script, the same exception
  // ReadFrame makes for requests with codes 82 and 0.
  const bool packed = request.Code != REQUEST_CONNECTPARAMS && request.Code != REQUEST_RECONNECT && script.Compressed;
  switch (request.Code) {
    case REQUEST_CONNECTPARAMS: {
      // The cast keeps the bit pattern of the signed id: 77 becomes 4D 00 00 00. With its length
      // and the header the reply is 10 + 4 + 4 = 18 bytes, the size the trace test looks for.
      std::vector<std::string> items{LE(std::uint32_t(script.SessionId), 4)};
      if (script.Version) items.push_back(LE(std::uint64_t(*script.Version), 8));
      return ServerAction::Reply(MakeReply(0, items, false));
    }
    case REQUEST_RECONNECT:
      return ServerAction::Reply(MakeReply(0, {}, false));
    case REQUEST_LOGIN:
      // Compares the items after decompression. A login payload that cannot be unpacked yields no
      // items and is therefore refused like a wrong password.
      if (request.Items.size() == 2 && request.Items[0] == script.User && request.Items[1] == script.Password) {
        return ServerAction::Reply(MakeReply(0, {}, packed));
      }
      // An error reply carries six texts in a fixed order: user, database, table, field, index and
      // error text. Here all six are empty.
      return ServerAction::Reply(MakeReply(LDB_REMOTEINVLOGIN, {"", "", "", "", "", ""}, packed));
    case REQUEST_LOGOUT:
      // The client does not wait for an answer to a logout. The server just goes back to reading
      // and leaves when the client closes.
      return ServerAction::NoReply();
    case REQUEST_OPENDATADIR:
      // 42 is the database handle that later shows up in RemoteHandle and in the close request.
      return ServerAction::Reply(MakeReply(0, {LE(42, 4)}, packed));
    default:
      return ServerAction::Reply(MakeReply(0, {}, packed));
  }
}

// The responder keeps a reference to the script, so the script must be declared before the server
// and outlive it. The server is held by pointer because its thread uses this and the class can be
// neither copied nor moved.
std::unique_ptr<FakeServer> StartServer(const Script& script) {
  return std::make_unique<FakeServer>([&script](const ReceivedFrame& f) { return StandardReply(script, f); });
}

// Must be called before Connect, because the session ignores changes to the remote and compression
// flags while it is connected.
void PointAt(TDataSession& session, const FakeServer& server, bool compressed = false) {
  session.SetRemote(true);
  // The session's flag has the opposite sense of the parameter, hence the negation.
  session.SetUncompressedTransport(!compressed);
  session.RemoteAddress = "127.0.0.1";
  session.RemotePort = server.Port();
  session.SetReplyTimeout(lumora_test::kTestReplyTimeout);
}

// Turns a thrown engine error into a value whose fields can be checked after the call. Exceptions
// that are not an ELDBEngineError pass through and fail the test.
template <class F>
std::optional<ELDBEngineError> ErrorOf(F&& f) {
  try {
    f();
  } catch (const ELDBEngineError& e) {
    return e;
  }
  return std::nullopt;
}

// Gives LDB_NONE when nothing was thrown, so a call that wrongly succeeds shows up as a code
// mismatch and no empty optional is read.
TErrorCode CodeOf(const std::optional<ELDBEngineError>& e) { return e ? e->ErrorCode : LDB_NONE; }

// ---- frames ---------------------------------------------------------------------------

TEST(RemoteFrames, RequestCodeNames) {
  // Mixes known codes with unassigned ones, both in gaps (117, 119) and past the end (139, 65535).
  // An unknown code has to give an empty name.
  const std::pair<TRequestCode, const char*> cases[] = {
      {0, "REQUEST_RECONNECT"},        {1, "REQUEST_LOGIN"},         {82, "REQUEST_CONNECTPARAMS"},
      {116, "REQUEST_EXPORTTABLE"},    {117, ""},                    {119, ""},
      {120, "REQUEST_TEXTINDEXPARAMS"}, {138, "REQUEST_DELETERECORDBLOCK"}, {139, ""},
      {65535, ""}};
  for (const auto& [code, name] : cases) EXPECT_EQ(RequestCodeName(code), name) << code;
}

// Checks our frame writer against the fake server's independent MakeFrame. The frame is 10 + (4 +
// 3) + (4 + 0) = 21 bytes: an empty item still takes its four length bytes.
TEST(RemoteFrames, UncompressedRequestBytes) {
  TRemoteFrame frame;
  frame.Begin(REQUEST_OPENDATADIR);
  frame.AddItem("Cat", 3);
  frame.AddItem("", 0);
  frame.Finish(false);
  const Bytes expected = MakeFrame(REQUEST_OPENDATADIR, JoinItems({"Cat", ""}));
  ASSERT_EQ(frame.Total(), expected.size());
  EXPECT_EQ(Bytes(frame.Data(), frame.Data() + frame.Total()), expected);
}

TEST(RemoteFrames, CompressedRequestIsOneZlibStreamAfterTheHeader) {
  TRemoteFrame frame;
  frame.Begin(REQUEST_LOGIN);
  const std::string user(1000, 'u');
  frame.AddItem(user.data(), std::uint32_t(user.size()));
  frame.Finish(true);
  const Bytes raw(frame.Data(), frame.Data() + frame.Total());
  EXPECT_EQ(GetLE(raw.data(), 4), raw.size());
  EXPECT_EQ(GetLE(raw.data() + 4, 2), 1u);
  // The second length in the header counts the compressed bytes, not the 1004 bytes the payload
  // had before.
  EXPECT_EQ(GetLE(raw.data() + 6, 4), raw.size() - 10);
  // Shows that the payload really shrank: 1004 bytes of repeated text must fit into fewer than 190
  // after the header.
  EXPECT_LT(raw.size(), 200u);
  // ZlibUncompress gives an empty result for a damaged stream, so this also proves that the bytes
  // after the header are one valid stream.
  EXPECT_EQ(ZlibUncompress(Bytes(raw.begin() + 10, raw.end())), JoinItems({user}));
}

// Every frame here has a header that agrees with its size, so LoadHeader accepts it and the
// refusal has to come from ReadItem.
TEST(RemoteFrames, ItemsAreReadOnlyInsideThePayloadAndTheirDestination) {
  struct Case {
    const char* name;
    Bytes payload;
    std::size_t capacity;
  };
  Bytes hugeLength;
  PutLE(hugeLength, 0xFFFFFFF0u, 4);
  const Case cases[] = {
      {"no item left", {}, 8},
      {"length cut short", {1, 0}, 8},
      {"item runs past the end", Bytes{9, 0, 0, 0, 'a', 'b'}, 8},
      {"length wraps 32 bits", hugeLength, 8},
      {"item larger than destination", JoinItems({"123456789"}), 8},
  };
  for (const Case& c : cases) {
    TRemoteFrame frame;
    const Bytes raw = MakeFrame(0, c.payload);
    // Room has to be reserved before the bytes are copied in through Data(), and the total set
    // before LoadHeader looks at them.
    frame.Reserve(raw.size());
    std::memcpy(frame.Data(), raw.data(), raw.size());
    frame.SetTotal(std::uint32_t(raw.size()));
    ASSERT_TRUE(frame.LoadHeader()) << c.name;
    std::uint8_t destination[8];
    // Starts as LDB_NONE so that a read which wrongly succeeds fails the comparison below.
    TErrorCode code = LDB_NONE;
    try {
      // In the last case the nine-byte item lies wholly inside the payload, so only the capacity
      // of 8 can stop it from running over the destination.
      frame.ReadItem(destination, c.capacity);
    } catch (const ELDBEngineError& e) {
      code = e.ErrorCode;
    }
    EXPECT_EQ(code, LDB_UNCOMPRESS) << c.name;
  }
}

// A small stream can unpack to a huge payload, so the caller's limit must hold whatever the stream
// contains. Here 2 MB plus a four-byte length is tried against 1 MB and then 4 MB.
TEST(RemoteFrames, DecompressionStopsAtTheLimit) {
  const Bytes plain = JoinItems({std::string(2u << 20, 'z')});
  const Bytes raw = MakeFrame(0, ZlibCompress(plain));
  TRemoteFrame frame;
  frame.Reserve(raw.size());
  std::memcpy(frame.Data(), raw.data(), raw.size());
  frame.SetTotal(std::uint32_t(raw.size()));
  ASSERT_TRUE(frame.LoadHeader());
  TErrorCode code = LDB_NONE;
  try {
    frame.DecompressPayload(1u << 20);
  } catch (const ELDBEngineError& e) {
    code = e.ErrorCode;
  }
  EXPECT_EQ(code, LDB_UNCOMPRESS);
  // Uses the same frame again: the failed attempt must have left the compressed payload as it was,
  // or this one would have nothing to unpack.
  frame.DecompressPayload(4u << 20);
  EXPECT_EQ(frame.PayloadLength(), plain.size());
  // The total is brought up to the unpacked size: 2097156 payload bytes plus the 10 of the header.
  EXPECT_EQ(frame.Total(), plain.size() + 10);
  EXPECT_EQ(Bytes(frame.Data() + 10, frame.Data() + frame.Total()), plain);
}

// The mark decides what happens when a connection is lost: an unmarked request may be sent again,
// a marked one may not. Requests that create or free something on the server, such as cursors,
// filters and statements, count as writes too.
TEST(RemoteFrames, WriteRequestsAreMarked) {
  for (TRequestCode code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD, REQUEST_COMMITTXN,
                            REQUEST_CREATETABLE, REQUEST_EMPTYTABLE, REQUEST_PUTBLOB, REQUEST_EXECUTESTMT,
                            REQUEST_ADDRECORDBLOCK, REQUEST_OPENBLOB, REQUEST_FREEBLOB, REQUEST_CLONECURSOR,
                            REQUEST_CREATECURSOR, REQUEST_ADDEXPRFILTER, REQUEST_DROPFILTER, REQUEST_CREATESTMT,
                            REQUEST_FREESTMT}) {
    EXPECT_TRUE(IsWriteRequest(code)) << RequestCodeName(code);
  }
  // These may be repeated after a re-connect. A code that moves between the two lists changes
  // whether a lost reply is hidden from the caller or raised.
  for (TRequestCode code : {REQUEST_GETTABLENAMES, REQUEST_GETCURRECORD, REQUEST_TABLEEXISTS, REQUEST_GETBLOB,
                            REQUEST_SESSIONPARAMS, REQUEST_GETUSER, REQUEST_READRECORDBLOCK, REQUEST_FIND,
                            REQUEST_SETRANGE, REQUEST_GETBLOBSIZE, REQUEST_PREPARESTMT, REQUEST_SETSTMTPARAMS}) {
    EXPECT_FALSE(IsWriteRequest(code)) << RequestCodeName(code);
  }
}

// ---- connect, login, session parameters ---------------------------------------------

TEST(RemoteTransport, ConnectIsUncompressedAndTheLoginThatFollowsIsCompressed) {
  Script script;
  // Without this the server would answer the login with a plain payload while the client expects a
  // zlib stream.
  script.Compressed = true;
  auto server = StartServer(script);
  {
    TDataSession session;
    PointAt(session, *server, /*compressed=*/true);
    session.RemoteUser = script.User;
    session.RemotePassword = script.Password;
    session.Connect();
    EXPECT_TRUE(session.Connected());
    EXPECT_EQ(session.RemoteSessionId(), 77);
    EXPECT_EQ(session.ServerVersion(), 30300);  // the reply gave none
    session.Login();
    EXPECT_TRUE(session.LoggedIn());
  }
  // No count to wait for: both requests were answered, and the server records a frame before it
  // answers.
  const auto frames = server->Frames();
  ASSERT_EQ(frames.size(), 2u);
  const ReceivedFrame& connect = frames[0];
  EXPECT_EQ(connect.Code, REQUEST_CONNECTPARAMS);
  EXPECT_FALSE(connect.Compressed);
  // The single zero byte is the compression flag, with 0 asking for compressed frames and 1 for
  // plain ones. The last two items name the calling process and thread, so the list has to be
  // built on the thread that called Connect.
  const std::vector<std::string> expectedItems{
      LE(33000, 8), std::string(1, '\0'), plat::ComputerName() + std::to_string(plat::ProcessId()),
      LE(plat::ThreadId(), 4)};
  EXPECT_EQ(connect.Raw, MakeFrame(REQUEST_CONNECTPARAMS, JoinItems(expectedItems)));

  const ReceivedFrame& login = frames[1];
  EXPECT_EQ(login.Code, REQUEST_LOGIN);
  EXPECT_TRUE(login.Compressed);
  // As in the frame test, the header gives the compressed length.
  EXPECT_EQ(GetLE(login.Raw.data() + 6, 4), login.Raw.size() - 10);
  EXPECT_EQ(login.Payload, JoinItems({"alice", "s3cret"}));
}

// 30399 and 30400 stand on the two sides of the version from which the lock protocol is sent. A
// server that gives no version counts as 30300 and so falls on the older side.
TEST(RemoteTransport, SessionParametersFollowTheServerVersion) {
  struct Case {
    std::optional<std::int64_t> version;
    bool sendsLockProtocol;
  };
  for (const Case c : {Case{std::nullopt, false}, Case{30399, false}, Case{30400, true}, Case{30800, true}}) {
    Script script;
    script.Version = c.version;
    auto server = StartServer(script);
    {
      TDataSession session;
      PointAt(session, *server);
      session.RemoteUser = script.User;
      session.RemotePassword = script.Password;
      session.Connect();
      session.Login();
      // Sends the parameters once as they stand. Of the setters below, the wait time sends them
      // again, and the lock protocol does so for newer servers, which makes three frames or two.
      session.SendSessionParams();
      session.SetLockProtocol(1);      // sent only to servers that know it
      session.SetLockRetryCount(15);   // unchanged: nothing sent
      session.SetLockWaitTime(250);
    }
    std::vector<ReceivedFrame> params;
    for (const ReceivedFrame& f : server->Frames()) {
      if (f.Code == REQUEST_SESSIONPARAMS) params.push_back(f);
    }
    const std::string v = c.version ? std::to_string(*c.version) : "none";
    ASSERT_EQ(params.size(), c.sendsLockProtocol ? 3u : 2u) << v;
    // The values before any change: the third item is the retry count of 15, the fourth the wait
    // time of 100 as two bytes.
    std::vector<std::string> first{std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\x0f'), LE(100, 2)};
    // The lock protocol goes between the wait time and the last item, so the position of the last
    // item depends on the server's version.
    if (c.sendsLockProtocol) first.push_back(std::string(1, '\0'));
    first.push_back(LE(20, 2));
    EXPECT_EQ(params[0].Raw, MakeFrame(REQUEST_SESSIONPARAMS, JoinItems(first))) << v;
    // A change sends the whole list again, not just the new value: the wait time is now 250 (FA
    // 00) and the retry count is still there.
    std::vector<std::string> last{std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\x0f'), LE(250, 2)};
    if (c.sendsLockProtocol) last.push_back(std::string(1, '\x01'));
    last.push_back(LE(20, 2));
    // Taken from the back because the number of frames differs between old and new servers.
    EXPECT_EQ(params.back().Raw, MakeFrame(REQUEST_SESSIONPARAMS, JoinItems(last))) << v;
  }
}

TEST(RemoteTransport, ServerErrorCarriesTheServerNameAndSixTexts) {
  Script script;
  script.Override = [](const ReceivedFrame& f) -> std::optional<ServerAction> {
    // Leaves the connect request to the standard answers; without that the session would not get
    // as far as the failing request.
    if (f.Code != REQUEST_GETTABLENAMES) return std::nullopt;
    return ServerAction::Reply(
        MakeReply(9729, {"bob", "Sales", "Orders", "Price", "ByPrice", std::string(300, 'x')}, false));
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  const auto error = ErrorOf([&] {
    session.BeginRequest(REQUEST_GETTABLENAMES);
    session.FinishRequest();
    session.CallServer();
    session.CheckReply();
  });
  // Stops the test here when no error was raised, since the lines below read through the optional.
  ASSERT_EQ(CodeOf(error), 9729);
  // The server's name is not among the six texts. The client fills it in from the address it
  // connected to.
  EXPECT_EQ(error->ErrorRemoteServer, "127.0.0.1");
  EXPECT_EQ(error->ErrorUser, "bob");
  EXPECT_EQ(error->ErrorDatabase, "Sales");
  EXPECT_EQ(error->ErrorTable, "Orders");
  EXPECT_EQ(error->ErrorField, "Price");
  EXPECT_EQ(error->ErrorIndex, "ByPrice");
  // The server sent 300 characters; the error keeps the first 255.
  EXPECT_EQ(error->ErrorText, std::string(255, 'x'));
  EXPECT_TRUE(session.Connected());  // a server's refusal is not a lost connection
}

TEST(RemoteTransport, ReadingPastTheReplyRaisesUncompress) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  session.BeginRequest(REQUEST_GETTABLENAMES);
  session.FinishRequest();
  session.CallServer();
  session.CheckReply();
  // The standard answer has no items, so the first read already runs past the end. It raises the
  // same code as ReadItem does on a bare frame.
  EXPECT_EQ(CodeOf(ErrorOf([&] { session.ReadReplyInt32(); })), LDB_UNCOMPRESS);
}

TEST(RemoteTransport, ThreeRefusedLoginsRaiseInvalidLogin) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  // The first attempt uses these credentials without asking the callback. The two refusals that
  // follow ask it for wrong-2 and wrong-3, which makes three logins but only two questions.
  session.RemoteUser = "alice";
  session.RemotePassword = "wrong-1";
  int asked = 0;
  // The callback captures nothing and reaches the counter through the owner pointer that is
  // registered with it.
  session.SetLoginCallback(&asked, [](void* owner, std::string& user, std::size_t maxUser, std::size_t maxPassword,
                                      std::string& password) {
    EXPECT_EQ(maxUser, 255u);
    EXPECT_EQ(maxPassword, 255u);
    EXPECT_TRUE(user.empty());  // cleared by the refusal
    const int n = ++*static_cast<int*>(owner);
    user = "alice";
    password = "wrong-" + std::to_string(n + 1);
    return true;
  });
  session.Connect();
  const auto error = ErrorOf([&] { session.Login(); });
  EXPECT_EQ(CodeOf(error), LDB_REMOTEINVLOGIN);
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(session.Connected());
  EXPECT_FALSE(session.LoggedIn());
  // A refused password must not reach the texts of an error, which may end up in a log or on a
  // screen.
  for (const std::string& text : {error->ErrorRemoteServer, error->ErrorUser, error->ErrorText}) {
    EXPECT_EQ(text.find("wrong"), std::string::npos);
  }
  EXPECT_EQ(server->Codes(),
            (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_LOGIN, REQUEST_LOGIN}));
}

TEST(RemoteTransport, LoginCallbackThatGivesUpAbortsSilently) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.SetLoginCallback(nullptr, [](void*, std::string&, std::size_t, std::size_t, std::string&) { return false; });
  session.Connect();
  // Giving up raises its own exception type, so callers can tell it from a login that the server
  // refused.
  EXPECT_THROW(session.Login(), ELDBSilentAbort);
  EXPECT_FALSE(session.Connected());
  // Without any callback the login gives up the same way.
  TDataSession other;
  // The fake server handles one connection at a time, so this session gets its connect reply only
  // because the first one has closed its connection.
  PointAt(other, *server);
  other.Connect();
  EXPECT_THROW(other.Login(), ELDBSilentAbort);
}

TEST(RemoteTransport, LoginWithTheCallbacksCredentials) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  // The session has no user or password of its own here. The literals repeat the defaults in
  // Script, which the standard responder compares with.
  session.SetLoginCallback(nullptr, [](void*, std::string& user, std::size_t, std::size_t, std::string& password) {
    user = "alice";
    password = "s3cret";
    return true;
  });
  session.Connect();
  session.Login();
  EXPECT_TRUE(session.LoggedIn());
}

TEST(RemoteTransport, TracesNeverShowThePassword) {
  Script script;
  script.Compressed = true;
  auto server = StartServer(script);
  std::vector<std::string> traces;
  {
    TDataSession session;
    PointAt(session, *server, true);
    session.RemoteTrace = true;
    session.RemoteUser = script.User;
    session.RemotePassword = script.Password;
    // Storing the text before throwing lets the test count the traces and still show that an
    // exception from the callback does not disturb the session.
    session.SetTraceCallback(&traces, [](void* owner, const std::string& text) {
      static_cast<std::vector<std::string>*>(owner)->push_back(text);
      throw std::runtime_error("a failing trace is swallowed");
    });
    session.Connect();
    session.Login();
    session.AddPassword("table-secret");
    session.Logout();
    EXPECT_FALSE(session.Connected());
  }
  // One trace for the connection, two each (request and reply) for connect, login and the added
  // password, and one for the logout, which has no reply: 1 + 2 + 2 + 2 + 1 = 8.
  ASSERT_EQ(traces.size(), 8u);
  const std::string port = std::to_string(server->Port());
  // rfind with position 0 tests for a prefix; the times after it differ from run to run.
  EXPECT_EQ(traces[0].rfind("Connection to port " + port + " at host 127.0.0.1 completed in ", 0), 0u) << traces[0];
  EXPECT_EQ(traces[1].rfind("Send request - Code: REQUEST_CONNECTPARAMS Size: ", 0), 0u) << traces[1];
  EXPECT_EQ(traces[2].rfind("Receive reply - Code: LDB_NONE Size: 18 Total Time: ", 0), 0u) << traces[2];
  EXPECT_EQ(traces[3].rfind("Send request - Code: REQUEST_LOGIN Size: ", 0), 0u) << traces[3];
  EXPECT_EQ(traces[5].rfind("Send request - Code: REQUEST_ADDPASSWORD Size: ", 0), 0u) << traces[5];
  // The 18 bytes are the header and the 8 bytes of a zlib stream with nothing in it.
  EXPECT_EQ(traces[7].rfind("Send request - Code: REQUEST_LOGOUT Size: 18 Total Time: ", 0), 0u) << traces[7];
  for (const std::string& text : traces) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("table-secret"), std::string::npos) << text;
    EXPECT_EQ(text.compare(text.size() - 6, 6, " msecs"), 0) << text;
  }
  // Waits for the fourth frame: nothing answers a logout, so the client may be done before the
  // server has read it.
  const auto frames = server->Frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].Code, REQUEST_ADDPASSWORD);
  EXPECT_EQ(frames[2].Items, std::vector<std::string>{"table-secret"});
  // Logout: no items (an empty zlib stream on a compressed transport), no reply read.
  EXPECT_EQ(frames[3].Code, REQUEST_LOGOUT);
  EXPECT_TRUE(frames[3].Compressed);
  EXPECT_TRUE(frames[3].Payload.empty());
}

// ---- chunks -------------------------------------------------------------------------------

TEST(RemoteTransport, LargeRequestGoesInChunksOf65536) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  // One item of 199986 bytes: 10 + 4 + 199986 = 200000 bytes on the wire.
  std::string blob(199986, '\0');
  // Makes neighbouring chunks differ: 65536 bytes further on, i * 7 has grown by a multiple of 256
  // but i >> 9 by 128. A chunk sent twice or swapped with the next one would show in the
  // comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7 + (i >> 9));
  session.BeginRequest(REQUEST_PUTBLOB);
  session.AddRequestText(blob);
  session.FinishRequest();
  session.CallServer();
  session.CheckReply();
  EXPECT_EQ(session.GetRequestBuffer().Total(), 200000u);
  // Three full chunks make 196608 bytes, which leaves 3392 of the 200000. The header counts as
  // part of the first chunk.
  EXPECT_EQ(session.LastRequestChunks(), (std::vector<std::uint32_t>{65536, 65536, 65536, 3392}));
  const auto frames = server->Frames();
  // Chunks divide the sending, not the request: the server still sees the connect frame and one
  // whole frame.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].Raw, MakeFrame(REQUEST_PUTBLOB, JoinItems({blob})));
}

TEST(RemoteTransport, LargeCompressedReplyIsDecompressed) {
  Script script;
  script.Compressed = true;
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
  // Holds big by reference, which works because big is declared before the server and so outlives
  // its thread.
  script.Override = [&big](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code != REQUEST_GETBLOB) return std::nullopt;
    return ServerAction::Reply(MakeReply(0, {big, LE(5, 4)}, true));
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server, true);
  session.Connect();
  session.BeginRequest(REQUEST_GETBLOB);
  session.FinishRequest();
  session.CallServer();
  session.CheckReply();
  // The buffer's total is the size after unpacking, 300022 bytes, and not what came over the wire.
  EXPECT_EQ(session.GetReplyBuffer().Total(), 10u + 4 + big.size() + 4 + 4);
  EXPECT_EQ(session.ReadReplyText(big.size()), big);
  // The small item after the large one shows that the read position moved on by exactly the length
  // of the first.
  EXPECT_EQ(session.ReadReplyInt32(), 5);
}

// ---- lost connections and re-sending -------------------------------------------------

TEST(RemoteTransport, ReadRequestIsSentAgainAfterAReconnect) {
  Script script;
  int seen = 0;
  script.Override = [&seen](const ReceivedFrame& f) -> std::optional<ServerAction> {
    // The code is tested first, so only table-name requests are counted. The first one loses its
    // connection and the second gets the answer.
    if (f.Code == REQUEST_GETTABLENAMES && ++seen == 1) return ServerAction::CloseNow();
    if (f.Code == REQUEST_GETTABLENAMES) return ServerAction::Reply(MakeReply(0, {"KRV_File"}, false));
    return std::nullopt;
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  session.BeginRequest(REQUEST_GETTABLENAMES);
  session.AddRequestText("Cat");
  session.FinishRequest();
  // The loss stays hidden from the caller: this one call sees the close, re-connects, sends the
  // request again and returns with the reply.
  session.CallServer();
  session.CheckReply();
  EXPECT_EQ(session.ReadReplyText(), "KRV_File");
  const auto frames = server->Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(server->Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_GETTABLENAMES,
                                                         REQUEST_RECONNECT, REQUEST_GETTABLENAMES}));
  EXPECT_EQ(frames[3].Raw, frames[1].Raw);  // the kept request, unchanged
  EXPECT_EQ(frames[2].Connection, 2);
  // The re-connect names the session by the id from the connect reply, 77, so the server can find
  // it again. The byte 1 after it asks for plain frames.
  const std::vector<std::string> reconnect{LE(33000, 8), LE(77, 4), std::string(1, '\x01'),
                                           plat::ComputerName() + std::to_string(plat::ProcessId()),
                                           LE(plat::ThreadId(), 4)};
  EXPECT_EQ(frames[2].Raw, MakeFrame(REQUEST_RECONNECT, JoinItems(reconnect)));
}

TEST(RemoteTransport, WriteRequestIsNeverSentTwice) {
  Script script;
  script.Override = [](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code == REQUEST_APPENDRECORD) return ServerAction::CloseNow();
    return std::nullopt;
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  session.BeginRequest(REQUEST_APPENDRECORD);
  session.AddRequestText("record");
  session.FinishRequest();
  // The server may have carried out the append before the connection broke, so sending it again
  // could add the record twice. The caller gets the error instead and has to decide.
  EXPECT_EQ(CodeOf(ErrorOf([&] { session.CallServer(); })), LDB_REMOTECOMMLOST);
  EXPECT_FALSE(session.Connected());
  // The failed write does not re-connect by itself; that waits for the next request.
  EXPECT_EQ(server->Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_APPENDRECORD}));
  // The next request re-connects before anything is sent.
  session.BeginRequest(REQUEST_TABLEEXISTS);
  session.FinishRequest();
  session.CallServer();
  EXPECT_EQ(server->Codes(), (std::vector<std::uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_APPENDRECORD,
                                                         REQUEST_RECONNECT, REQUEST_TABLEEXISTS}));
}

// ---- damaged and silent servers ----------------------------------------------------------

Bytes WithHeader(std::uint32_t total, std::uint16_t code, std::uint32_t payloadLength, const Bytes& payload) {
  // Builds a frame like MakeFrame, but takes the sizes from the caller so that they can contradict
  // each other or the payload.
  Bytes frame;
  PutLE(frame, total, 4);
  PutLE(frame, code, 2);
  PutLE(frame, payloadLength, 4);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

TEST(RemoteTransport, BadRepliesGiveCommLostPromptly) {
  struct Case {
    const char* name;
    ServerAction action;
    bool compressed;
  };
  const Bytes items = JoinItems({"abc"});
  const Bytes whole = MakeFrame(0, items);
  // The whole reply is 10 + 4 + 3 = 17 bytes. These 12 hold the full header and half of the item's
  // length, so the client knows that five more bytes should follow.
  const Bytes cutShort(whole.begin(), whole.begin() + 12);
  // Each damage is meant to be caught on its own. The two sizes in the 4 GB case agree (0xFFFFFFF0
  // less 10 is 0xFFFFFFE6), so only a bound on the total can refuse it before memory is reserved.
  // The last case is a sound frame whose plain payload arrives where a zlib stream is expected.
  const Case cases[] = {
      {"silent server", ServerAction::HangUp(), false},
      {"closed before replying", ServerAction::CloseNow(), false},
      {"closed mid-reply", ServerAction::Reply(cutShort), false},
      {"stalled mid-reply", ServerAction::HangUp(cutShort), false},
      {"stalled inside the length", ServerAction::HangUp(Bytes{17, 0}), false},
      {"total below the header", ServerAction::Reply(WithHeader(6, 0, 0, {})), false},
      {"total of 4 GB", ServerAction::Reply(WithHeader(0xFFFFFFF0u, 0, 0xFFFFFFE6u, items)), false},
      {"payload length disagrees", ServerAction::Reply(WithHeader(10 + 7, 0, 99, items)), false},
      {"payload is not zlib", ServerAction::Reply(MakeFrame(0, items)), true},
  };
  for (const Case& c : cases) {
    Script script;
    script.Compressed = c.compressed;
    script.Override = [&c](const ReceivedFrame& f) -> std::optional<ServerAction> {
      // Connect and re-connect still get proper answers, so the second try reaches the same bad
      // reply.
      if (f.Code == REQUEST_TABLEEXISTS) return c.action;
      return std::nullopt;
    };
    auto server = StartServer(script);
    TDataSession session;
    PointAt(session, *server, c.compressed);
    session.Connect();
    // Shortened only after Connect, so that a slow machine does not fail the handshake. The silent
    // cases then cost about 150 ms per try.
    session.SetReplyTimeout(150ms);
    session.BeginRequest(REQUEST_TABLEEXISTS);
    session.FinishRequest();
    const auto start = std::chrono::steady_clock::now();
    // A read request is tried twice: both fail the same way.
    EXPECT_EQ(CodeOf(ErrorOf([&] { session.CallServer(); })), LDB_REMOTECOMMLOST) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, lumora_test::kWellBeforeTheDefaultWait) << c.name;
    EXPECT_FALSE(session.Connected()) << c.name;
  }
}

TEST(RemoteTransport, MalformedConnectReplyDisconnects) {
  // A good reply has a four-byte session id and, if it wants, an eight-byte version. These have no
  // id, an id of two bytes and a version of four bytes.
  for (const std::vector<std::string>& items :
       {std::vector<std::string>{}, std::vector<std::string>{"12"}, std::vector<std::string>{LE(5, 4), "1234"}}) {
    Script script;
    script.Override = [&items](const ReceivedFrame& f) -> std::optional<ServerAction> {
      if (f.Code == REQUEST_CONNECTPARAMS) return ServerAction::Reply(MakeReply(0, items, false));
      return std::nullopt;
    };
    auto server = StartServer(script);
    TDataSession session;
    PointAt(session, *server);
    // The frame itself is sound and only its items are wrong, so the error is the one for
    // unreadable items and not a lost connection.
    EXPECT_EQ(CodeOf(ErrorOf([&] { session.Connect(); })), LDB_UNCOMPRESS) << items.size();
    EXPECT_FALSE(session.Connected());
  }
}

TEST(RemoteTransport, ConnectRefusedByTheServer) {
  Script script;
  script.Override = [](const ReceivedFrame& f) -> std::optional<ServerAction> {
    // Sends no texts at all: the error code must come through even when the six items are missing.
    if (f.Code == REQUEST_CONNECTPARAMS) return ServerAction::Reply(MakeReply(LDB_REMOTEMAXCONNECT, {}, false));
    return std::nullopt;
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  const auto error = ErrorOf([&] { session.Connect(); });
  EXPECT_EQ(CodeOf(error), LDB_REMOTEMAXCONNECT);
  EXPECT_EQ(error->ErrorRemoteServer, "127.0.0.1");
  EXPECT_FALSE(session.Connected());
}

TEST(RemoteTransport, RefusedConnectionRaisesRemoteConnect) {
  int port = 0;
  {
    Script script;
    auto server = StartServer(script);
    // Borrowing a port the kernel has just handed out and then closing the server gives a number
    // that is very likely free, without fixing one in the test.
    port = server->Port();
  }  // closed again: nothing listens there now
  TDataSession session;
  session.SetRemote(true);
  session.RemotePort = port;
  const auto error = ErrorOf([&] { session.Connect(); });
  EXPECT_EQ(CodeOf(error), LDB_REMOTECONNECT);
  // No address was set in this test, so this is the session's default.
  EXPECT_EQ(error->ErrorRemoteServer, "127.0.0.1");
  EXPECT_FALSE(session.Connected());
}

TEST(RemoteTransport, RemoteFlagsAreIgnoredWhileConnected) {
  Script script;
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  session.Connect();
  // The connect frame has already told the server whether frames are compressed. A change now
  // would leave the two sides reading each other's payloads differently, so both setters have no
  // effect until the session disconnects.
  session.SetUncompressedTransport(false);
  session.SetRemote(false);
  EXPECT_TRUE(session.UncompressedTransport());
  EXPECT_TRUE(session.Remote());
}

// ---- remote session operations ----------------------------------------------------------

TEST(RemoteSession, DatabasesArePerNameAndCarryTheServerHandle) {
  Script script;
  auto server = StartServer(script);
  {
    TDataSession session;
    PointAt(session, *server);
    session.RemoteUser = script.User;
    session.RemotePassword = script.Password;
    session.Connect();
    session.Login();
    TDataDirectory& first = session.OpenDatabase("Catalogue", "ignored");
    EXPECT_EQ(first.RemoteHandle, 42);
    EXPECT_EQ(first.Path(), "");
    // Names match without regard to case and surrounding blanks. The second open sends nothing; it
    // returns the same object and raises its use count.
    TDataDirectory& again = session.OpenDatabase(" catalogue ", "");
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(first.UseCount(), 2);
    // With noRequest the directory exists only on the client, so it has no server handle and its
    // close must be told to send nothing as well.
    TDataDirectory& local = session.OpenDatabase("Stmt", "", /*noRequest=*/true);
    EXPECT_EQ(local.RemoteHandle, 0);
    // Takes the use count from 2 to 1 without a request. The next close reaches zero and sends the
    // one close frame.
    session.CloseDatabase(&first);
    session.CloseDatabase(&first);
    session.CloseDatabase(&local, /*noRequest=*/true);
    EXPECT_EQ(session.DatabaseCount(), 0u);
    session.RemoveAllPasswords();
  }
  const auto frames = server->Frames();
  // Connect, login, one open, one close and the password removal. The repeated open, the first
  // close and the local directory add nothing.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[2].Raw, MakeFrame(REQUEST_OPENDATADIR, JoinItems({"Catalogue"})));
  EXPECT_EQ(frames[3].Raw, MakeFrame(REQUEST_CLOSEDATADIR, JoinItems({LE(42, 4)})));
  EXPECT_EQ(frames[4].Raw, MakeFrame(REQUEST_DELALLPASSWORDS, {}));
}

TEST(RemoteSession, OpenDatabaseReconnectsAndReportsTheServersError) {
  Script script;
  script.Override = [](const ReceivedFrame& f) -> std::optional<ServerAction> {
    if (f.Code != REQUEST_OPENDATADIR) return std::nullopt;
    // The texts keep their places even when unused: the user comes first and the database second,
    // which is where ErrorDatabase comes from.
    return ServerAction::Reply(MakeReply(LDB_REMOTENODB, {"alice", "Nope", "", "", "", ""}, false));
  };
  auto server = StartServer(script);
  TDataSession session;
  PointAt(session, *server);
  // Never connected: the open re-connects first.
  const auto error = ErrorOf([&] { session.OpenDatabase("Nope", ""); });
  EXPECT_EQ(CodeOf(error), LDB_REMOTENODB);
  EXPECT_EQ(error->ErrorDatabase, "Nope");
  // The refused open must not leave a directory without a valid handle in the session's list.
  EXPECT_EQ(session.DatabaseCount(), 0u);
  EXPECT_EQ(server->Codes(), (std::vector<std::uint16_t>{REQUEST_RECONNECT, REQUEST_OPENDATADIR}));
}

}  // namespace remote_transport_test_local
}  // namespace
}  // namespace ldb::tablestest

namespace ldb::tablestest {
namespace {
namespace remote_transport_test_local {  // apart from the names of the other sources of a unity batch

// Needs no server: the session is marked remote but not connected, and opening with noRequest does
// not make it connect.
TEST(RemoteSession, DirectoryRefusesDiskTablesWithoutTouchingLocalFiles) {
  TDataSession session;
  session.SetRemote(true);
  TDataDirectory& directory = session.OpenDatabase("Statement", "", /*noRequest=*/true);
  TDataTable* table = nullptr;
  // The process id keeps test runs going on at the same time from seeing each other's files.
  const std::string name = "RemoteOnlyTable_" + std::to_string(plat::ProcessId());
  // The directory's methods return the negated error code and do not raise it, so the checks
  // compare with minus LDB_REMOTEINVREQUEST.
  EXPECT_EQ(directory.CreateTable(name, false, false, SmallDefinition(), table), -LDB_REMOTEINVREQUEST);
  EXPECT_EQ(directory.OpenTable(name, false, false, false, false, false, false, table), -LDB_REMOTEINVREQUEST);
  EXPECT_EQ(directory.DeleteTable(name, false), -LDB_REMOTEINVREQUEST);
  EXPECT_FALSE(directory.TableExists(name, false));
  // The refused calls must leave the caller's pointer alone, so it is still null here.
  EXPECT_EQ(table, nullptr);
  EXPECT_FALSE(DiskFileExists(name + ".DAT"));
  // In-memory tables still work: a remote statement keeps its results there.
  EXPECT_EQ(directory.CreateTable(name, true, true, SmallDefinition(), table), 0);
  EXPECT_NE(table, nullptr);
}

}  // namespace remote_transport_test_local
}  // namespace
}  // namespace ldb::tablestest

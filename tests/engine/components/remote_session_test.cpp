// Remote session components against the loopback fake server: settings,
// the connect, login and session parameters on activation, the logout on
// deactivation, the login event and traces that never show a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/component_errors.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_query.h"
#include "engine/components/ldb_session.h"
#include "engine/services/engine_exception.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/remote_frames.h"
#include "engine/tables/remote_transport.h"
#include "engine/sql/sql_statement_model.h"
#include "tests/engine/cursor/remote_test_support.h"
#include "tests/engine/tables/remote_fake_server.h"

namespace ldb::componenttest {
namespace {

using tablestest::FakeServer;
using tablestest::LE;
using tablestest::MakeReply;
using tablestest::ReceivedFrame;
using tablestest::ServerAction;

// These two serve both sides: Answer compares the login items with them, and the trace test
// searches the collected texts for kPassword, so the password must not be a word that turns up in
// a trace for another reason.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-pw";

// Answers like a server whose only account is alice; replies are packed
// the way the request was.
ServerAction Answer(const ReceivedFrame& request) {
  // Replies follow request.Compressed, except the one to the connect request, which is unpacked
  // whatever the transport. The internet test relies on that: its connect frame is plain and
  // packing starts with the login.
  switch (request.Code) {
    case REQUEST_CONNECTPARAMS:
      // The session id, four bytes wide; the activation test expects to read 31 back from
      // RemoteSessionId().
      return ServerAction::Reply(MakeReply(0, {LE(31, 4)}, false));
    case REQUEST_LOGIN:
      // A login must carry exactly two items, the user first and the password second. The size is
      // tested first so that a shorter request is refused and not indexed out of range.
      if (request.Items.size() == 2 && request.Items[0] == kUser && request.Items[1] == kPassword)
        return ServerAction::Reply(MakeReply(0, {}, request.Compressed));
      return ServerAction::Reply(MakeReply(LDB_REMOTEINVLOGIN, {"", "", "", "", "", ""}, request.Compressed));
    case REQUEST_LOGOUT:
      // A logout gets no answer, so a client must not wait for one when it deactivates.
      return ServerAction::NoReply();
    case REQUEST_OPENDATADIR:
      // The handle of the opened database, which the database test finds again in
      // Handle().RemoteHandle.
      return ServerAction::Reply(MakeReply(0, {LE(42, 4)}, request.Compressed));
    default:
      return ServerAction::Reply(MakeReply(0, {}, request.Compressed));
  }
}

// Server is declared before Session, so its port is known when the constructor body hands it on,
// and it is destroyed after Session. The session is left inactive and without credentials; each
// test adds what it needs before activating.
class TRemoteSessionTest : public ::testing::Test {
 protected:
  TRemoteSessionTest() : Server(Answer) {
    Session.SetSessionName("Remote1");
    Session.SetSessionType(stRemote);
    Session.SetRemotePort(Server.Port());
  }
  FakeServer Server;
  TLDBSession Session;
};

TEST_F(TRemoteSessionTest, NewSessionDefaults) {
  // A separate session is needed because the fixture has already changed the type and the port of
  // its own.
  TLDBSession fresh;
  EXPECT_EQ(fresh.SessionType(), stLocal);
  EXPECT_EQ(fresh.RemoteType(), rtLAN);
  EXPECT_EQ(fresh.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(fresh.RemotePort(), 12005);
  EXPECT_FALSE(fresh.RemoteTrace());
  EXPECT_TRUE(fresh.RemoteHost().empty());
}

TEST_F(TRemoteSessionTest, ActivationLogsInAndDeactivationLogsOut) {
  Session.SetRemoteUser(kUser);
  Session.SetRemotePassword(kPassword);
  Session.SetActive(true);
  ASSERT_TRUE(Session.Active());
  EXPECT_TRUE(Session.Engine().Remote());
  EXPECT_TRUE(Session.Engine().LoggedIn());
  EXPECT_EQ(Session.Engine().RemoteSessionId(), 31);
  // The LAN transport sends everything unpacked.
  const auto frames = Server.Frames(3);
  // The fatal assertion ends the test before the indexing below could run past a short list.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].Code, REQUEST_CONNECTPARAMS);
  EXPECT_EQ(frames[1].Code, REQUEST_LOGIN);
  EXPECT_EQ(frames[2].Code, REQUEST_SESSIONPARAMS);
  for (const auto& f : frames) EXPECT_FALSE(f.Compressed);
  Session.SetActive(false);
  EXPECT_FALSE(Session.Active());
  const auto codes = Server.Codes();
  // Exactly four frames: connect, login, session parameters and logout. A second logout or any
  // other extra request would break the count, which the check of the last frame alone would not
  // show.
  ASSERT_EQ(Server.Frames(4).size(), 4u);
  EXPECT_EQ(Server.Frames().back().Code, REQUEST_LOGOUT);
  (void)codes;
}

TEST_F(TRemoteSessionTest, InternetTransportPacksTheLogin) {
  // The transport is chosen before activation, since an active session refuses the change.
  Session.SetRemoteType(rtInternet);
  Session.SetRemoteUser(kUser);
  Session.SetRemotePassword(kPassword);
  Session.SetActive(true);
  const auto frames = Server.Frames(2);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_FALSE(frames[0].Compressed);
  EXPECT_TRUE(frames[1].Compressed);
  Session.SetActive(false);
}

TEST_F(TRemoteSessionTest, RemoteSettingsChangeOnlyWhileInactive) {
  Session.SetRemoteUser(kUser);
  Session.SetRemotePassword(kPassword);
  Session.SetActive(true);
  // The new values differ from the current ones, for instance stLocal against stRemote, so no
  // setter can pass over the call as a change to the same value.
  const std::vector<std::function<void()>> changes = {
      [&] { Session.SetSessionType(stLocal); },     [&] { Session.SetRemoteType(rtInternet); },
      [&] { Session.SetRemoteHost("elsewhere"); },  [&] { Session.SetRemoteAddress("10.0.0.1"); },
      [&] { Session.SetRemotePort(1); },            [&] { Session.SetRemoteService("svc"); },
      [&] { Session.SetRemoteUser("bob"); },        [&] { Session.SetRemotePassword("x"); }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    try {
      changes[i]();
      // Reached only when the setter did not throw. The failure is not fatal, so the loop still
      // tries the remaining setters, and the index tells which one was accepted.
      ADD_FAILURE() << "change " << i << " was accepted on an active session";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message, "Cannot perform this operation on an active session.");
    }
  }
  Session.SetActive(false);
  Session.SetRemoteService("svc");
  EXPECT_EQ(Session.RemoteService(), "svc");
}

TEST_F(TRemoteSessionTest, LongTextsAreRefusedNeverCut) {
  // The limit is tested from both sides: 256 characters throw, while 255 are taken and read back
  // at full length.
  EXPECT_THROW(Session.SetRemotePassword(std::string(256, 'p')), EDatabaseError);
  EXPECT_THROW(Session.SetRemoteHost(std::string(256, 'h')), EDatabaseError);
  Session.SetRemoteUser(std::string(255, 'u'));
  EXPECT_EQ(Session.RemoteUser().size(), 255u);
}

TEST_F(TRemoteSessionTest, LoginEventGivesTheCredentials) {
  int asked = 0;
  // No user or password was set on the session, so activation has to ask. The handler answers
  // through its reference parameters, and go = true lets the login proceed with what it filled in.
  Session.OnRemoteLogin = [&](TLDBSession& sender, std::string& user, std::string& password, bool& go) {
    EXPECT_EQ(&sender, &Session);
    ++asked;
    user = kUser;
    password = kPassword;
    go = true;
  };
  Session.SetActive(true);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(Session.Engine().LoggedIn());
  Session.SetActive(false);
}

TEST_F(TRemoteSessionTest, GivingUpTheLoginLeavesTheSessionInactive) {
  // Without a login handler there is nobody to ask: the login is given up.
  EXPECT_THROW(Session.SetActive(true), ELDBSilentAbort);
  EXPECT_FALSE(Session.Active());
  Session.OnRemoteLogin = [](TLDBSession&, std::string& user, std::string& password, bool& go) {
    user = kUser;
    password = "wrong";
    go = true;
  };
  // This time the login is sent and Answer refuses it with LDB_REMOTEINVLOGIN, because the second
  // item is not kPassword. A refusal by the server surfaces as an engine error, whereas a login
  // nobody supplied is the silent abort above.
  EXPECT_THROW(Session.SetActive(true), ELDBEngineError);
  EXPECT_FALSE(Session.Active());
  // Settings may change again after the failure.
  Session.SetRemoteUser(kUser);
}

TEST_F(TRemoteSessionTest, TracesReachTheEventWithoutThePassword) {
  std::vector<std::string> lines;
  Session.OnRemoteTrace = [&](TLDBSession&, const std::string& text) { lines.push_back(text); };
  // Tracing is switched on before activation so that the login, the request that carries the
  // password, is among the traced ones.
  Session.SetRemoteTrace(true);
  Session.SetRemoteUser(kUser);
  Session.SetRemotePassword(kPassword);
  Session.SetActive(true);
  // A second secret, of another kind and added once the session is active, has to stay out of the
  // texts as well.
  Session.AddPassword("table-secret");
  Session.SetActive(false);
  ASSERT_FALSE(lines.empty());
  bool sawLogin = false;
  for (const std::string& text : lines) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find("table-secret"), std::string::npos) << text;
    // Without this the two searches above could succeed merely because the login was never traced.
    sawLogin = sawLogin || text.find("REQUEST_LOGIN") != std::string::npos;
  }
  EXPECT_TRUE(sawLogin);
}

TEST_F(TRemoteSessionTest, DatabasesOpenOnTheServerByRemoteName) {
  Session.SetRemoteUser(kUser);
  Session.SetRemotePassword(kPassword);
  std::vector<std::pair<std::string, bool>> seen;
  // Each event is recorded before the throw, so the list is complete although every call ends in
  // an exception. The opens below must succeed all the same, which means the exception has to be
  // swallowed on the way.
  Session.DatabaseObserver = [&](TLDBDatabase& d, bool connected) {
    seen.emplace_back(d.DatabaseName(), connected);
    throw std::runtime_error("an observer never stops the database");
  };
  {
    TLDBDatabase database;
    database.SetSessionName("Remote1");
    database.SetDatabaseName("Catalog");
    database.SetRemoteDatabase("/Korvia/");
    // The slashes around the name are stripped when it is set, so the server is asked for the bare
    // name.
    EXPECT_EQ(database.RemoteDatabase(), "Korvia");
    database.SetConnected(true);
    ASSERT_TRUE(database.Connected());
    EXPECT_EQ(database.Handle().RemoteHandle, 42);
    // A name nobody declared becomes a temporary database on the server.
    TLDBDatabase& temporary = Session.OpenDatabase("Memory", nullptr);
    EXPECT_EQ(temporary.RemoteDatabase(), "Memory");
    EXPECT_TRUE(temporary.Temporary());
    bool askedForKorvia = false, askedForMemory = false;
    // The received requests are searched for the names themselves, since Answer gives handle 42 to
    // any name and a successful open would not prove which one was sent.
    for (const auto& f : Server.Frames())
      if (f.Code == REQUEST_OPENDATADIR && f.Items.size() == 1) {
        askedForKorvia = askedForKorvia || f.Items[0] == "Korvia";
        askedForMemory = askedForMemory || f.Items[0] == "Memory";
      }
    EXPECT_TRUE(askedForKorvia);
    EXPECT_TRUE(askedForMemory);
    // Closed by hand while the session is still active, so that this event comes third, ahead of
    // any that the session's deactivation brings for the temporary database.
    database.SetConnected(false);
  }
  Session.SetActive(false);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("Catalog"), true));
  EXPECT_EQ(seen[1], std::make_pair(std::string("Memory"), true));
  EXPECT_EQ(seen[2], std::make_pair(std::string("Catalog"), false));
}

TEST(RemoteQuery, ASelectRunsOnTheServerAndItsRowsAreReadFromTheResultTable) {
  // The server's result table: a local table read through a local cursor.
  cursortest::TServedTable served(9);
  // The IDs in the order the local cursor delivers them; the query must later return the same
  // values in the same order.
  std::vector<std::int32_t> expected;
  {
    TDataCursor& local = *served.Cursor;
    std::vector<std::uint8_t> b(local.Layout().RecordSize);
    while (local.GetNextRecord(b.data()) == LDB_NONE) expected.push_back(GetRecordIDOf(b.data()));
    // The loop left the cursor at its end, so it is put back to the start before the table is
    // served to the query.
    local.SetToBegin();
  }
  std::string preparedText;
  // The handler refers to served, expected and preparedText, which are declared earlier and
  // therefore outlive the server.
  FakeServer server([&](const ReceivedFrame& f) {
    auto reply = [&f](const std::vector<std::string>& items) {
      return ServerAction::Reply(MakeReply(0, items, f.Compressed));
    };
    switch (f.Code) {
      case REQUEST_CONNECTPARAMS: return reply({LE(31, 4), LE(33000, 8)});
      case REQUEST_LOGIN:
      case REQUEST_SESSIONPARAMS:
      case REQUEST_FREESTMT: return reply({});
      case REQUEST_LOGOUT: return ServerAction::NoReply();
      case REQUEST_OPENDATADIR: return reply({LE(42, 4)});
      case REQUEST_CREATESTMT: return reply({LE(5, 4)});
      case REQUEST_PREPARESTMT:
        // The statement text travels as the third item; the size check keeps a shorter request
        // from being indexed out of range.
        if (f.Items.size() > 2) preparedText = f.Items[2];
        return reply({std::string(1, char(skSelect)), std::string(1, '\0'), std::string(1, '\0'),
                      std::string(1, '\1'), LE(0, 4)});
      case REQUEST_EXECUTESTMT: {
        std::string time(8, '\0');
        // The reply announces the row count and names the result table. The rows are not part of
        // it: they are fetched by further requests, which fall to the default branch.
        return reply({time, LE(std::uint32_t(expected.size()), 4), "Remote_Query"});
      }
      default:
        served.Compressed = f.Compressed;  // packed the way the request was
        return served.Answer(f);
    }
  });
  TLDBSession session;
  session.SetSessionName("RemoteQ");
  session.SetSessionType(stRemote);
  session.SetRemotePort(server.Port());
  session.SetRemoteUser(kUser);
  session.SetRemotePassword(kPassword);
  {
    // The query and the database live in an inner scope, so both are closed and destroyed before
    // the session is deactivated.
    TLDBDatabase database;
    database.SetSessionName("RemoteQ");
    database.SetDatabaseName("Catalog");
    database.SetRemoteDatabase("Korvia");
    database.SetConnected(true);
    TLDBQuery query;
    query.SetSessionName("RemoteQ");
    query.SetDatabaseName("Catalog");
    query.SetSQLText("SELECT * FROM T");
    query.Open();
    EXPECT_EQ(preparedText, "SELECT * FROM T");
    std::vector<std::int32_t> got;
    // The size test bounds the loop if Eof never comes: with three expected rows it stops after a
    // fourth, and the extra row then makes the comparison fail.
    for (query.First(); !query.Eof() && got.size() <= expected.size(); query.Next())
      got.push_back(query.FieldByName("ID").AsInteger());
    EXPECT_EQ(got, expected);
    query.Close();
    database.SetConnected(false);
  }
  session.SetActive(false);
  bool freed = false;
  // The handle 5 given out for REQUEST_CREATESTMT must come back in a free request as its only
  // item, otherwise the statement would stay allocated on the server.
  for (const auto& f : server.Frames())
    freed = freed || (f.Code == REQUEST_FREESTMT && f.Items.size() == 1 && f.Items[0] == LE(5, 4));
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace ldb::componenttest

// Helpers of the remote cursor tests: the cursor state as a server sends it,
// and a "server" that answers the cursor's requests from a local table
// through a local cursor, the way a database server would.
#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/tables/remote_fake_server.h"
#include "tests/support/test_timing.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "engine/cursor/cursor_navigator.h"

namespace ldb::cursortest {

using tablestest::LE;

struct TState {
  std::int32_t RecordNo = 0;
  std::int32_t Physical = 0;
  std::int32_t Count = 0;
  std::int32_t TablePhysical = 0;
  std::int32_t LastId = 0;
  double Updated = 0;
  std::int32_t Active = 0;
  std::string Key;
  bool Bof = false;
  bool Eof = false;
};

// Connects session to a fake server on 127.0.0.1 and opens the database
// "Cat" there. The reply time-out leaves a sanitizer build on a loaded
// machine room to answer (a test that wants the time-out sets a short one).
inline TDataDirectory& ConnectToFakeServer(TDataSession& session, int port, bool compressed = false) {
  session.SetRemote(true);
  session.SetUncompressedTransport(!compressed);
  session.RemoteAddress = "127.0.0.1";
  session.RemotePort = port;
  session.SetReplyTimeout(lumora_test::kTestReplyTimeout);
  session.Connect();
  return session.OpenDatabase("Cat", "");
}

inline std::vector<std::string> StateItems(const TState& s) {
  std::string time(8, '\0');
  std::memcpy(time.data(), &s.Updated, 8);
  return {LE(std::uint32_t(s.RecordNo), 4), LE(std::uint32_t(s.Physical), 4), LE(std::uint32_t(s.Count), 4),
          LE(std::uint32_t(s.TablePhysical), 4), LE(std::uint32_t(s.LastId), 4), time,
          LE(std::uint32_t(s.Active), 4), s.Key, std::string(1, char(s.Bof)), std::string(1, char(s.Eof))};
}

// The first item of a callback reply: its kind.
inline std::string KindItem(TCallbackKind kind) { return std::string(1, char(kind)); }

inline std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Text(const std::uint8_t* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

inline std::int32_t Int32Of(const std::string& item) {
  return std::int32_t(tablestest::GetLE(reinterpret_cast<const std::uint8_t*>(item.data()), 4));
}

// A table "T" in a temp folder with rows, and the cursor a server would
// keep for the client's cursor.
class TServedTable {
 public:
  static constexpr std::int32_t kHandle = 9;

  static constexpr std::uint16_t kBlobField = 4;

  // withBlob adds a memo field kBlobField behind the test table's fields.
  explicit TServedTable(int rowCount, bool withBlob = false) {
    session_.SetPrivateDir(dir_.Path());
    database_ = &session_.OpenDatabase("db", dir_.Path());
    TTableDefinition definition = TestDefinition();
    if (withBlob) definition.Fields.push_back(MakeField(kBlobField, "B", kFieldBlob, 0, kSubtypeMemo));
    TDataTable* table = nullptr;
    EXPECT_EQ(database_->CreateTable("T", false, false, definition, table), 0);
    EXPECT_EQ(database_->CloseTable(table, false, false, false), 0);
    Cursor = std::make_unique<TDataCursor>(*database_);
    Cursor->SetTableName("T");
    Cursor->Open();
    Rows = MakeRows(rowCount, 5);
    InsertRows(*Cursor, Rows);
    Cursor->SetToBegin();
  }

  std::vector<std::string> State() {
    TDataCursor& c = *Cursor;
    const std::vector<std::uint8_t> key = c.Navigator().GetBookmark();
    return StateItems({c.Navigator().RecordNumber(), c.Navigator().PhysicalRecordNumber(), c.Navigator().RecordCount(),
                       TCursorTestAccess::PhysicalRecordCount(c), TCursorTestAccess::GetLastRecordID(c), 0,
                       TCursorTestAccess::TableRecordCount(c), Text(key.data(), key.size()), c.Position().Bof, c.Position().Eof});
  }

  // Read-only flag, read-only-files flag, data header, descriptors, the
  // index and BLOB change counters.
  std::vector<std::string> TableInfo() {
    TDataTable& table = *Cursor->GetTable();
    std::string header(kDataHeaderSize, '\0');
    table.DataFile().CopyHeader(reinterpret_cast<std::uint8_t*>(header.data()));
    std::vector<std::string> items{std::string(1, '\0'), std::string(1, '\0'), header};
    // Servers before 30800 send no read-only flag.
    if (ServerVersion < 30800) items.erase(items.begin());
    for (int i = 1; i <= table.DataFile().GetFieldCount(); ++i) {
      TFieldDescriptor d;
      table.DataFile().GetFieldDescriptor(i, d);
      items.push_back(Text(d.Bytes.data(), d.Bytes.size()));
    }
    items.push_back(LE(std::uint32_t(table.IndexFile().GetChangeCount()), 4));
    items.push_back(LE(std::uint32_t(table.GetBlobChangeCount()), 4));
    return items;
  }

  std::string Record() { return Text(TCursorTestAccess::CurrentRecordImage(*Cursor), Cursor->Layout().RecordSize); }

  // The reply to one of the cursor's requests; items[0] is the handle, then
  // for positioned requests the key, Bof and Eof.
  tablestest::ServerAction Answer(const tablestest::ReceivedFrame& f) {
    using tablestest::MakeReply;
    using tablestest::ServerAction;
    TDataCursor& c = *Cursor;
    const auto& items = f.Items;
    auto reply = [this](const std::vector<std::string>& out) {
      return ServerAction::Reply(MakeReply(0, out, Compressed));
    };
    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    switch (f.Code) {
      case REQUEST_CREATECURSOR: return reply({LE(kHandle, 4)});
      case REQUEST_OPENCURSOR:
        return reply(Concat(Concat(TableInfo(), State()), {std::string(1, char(c.Index().Slot))}));
      case REQUEST_CLOSECURSOR:
      case REQUEST_FREECURSOR: return reply({});
      case REQUEST_SETTOBEGIN: c.SetToBegin(); return reply(State());
      case REQUEST_SETTOEND: c.SetToEnd(); return reply(State());
      case REQUEST_GETNEXTRECORD: {
        if (items.size() != 5) break;
        std::vector<std::string> out;
        for (std::int32_t k = 0; k < Int32Of(items[4]) && k < 100; ++k) {
          std::string image(c.Layout().RecordSize, '\0');
          const TErrorCode result = c.GetNextRecord(reinterpret_cast<std::uint8_t*>(image.data()));
          if (result != LDB_NONE) image.clear();
          out = Concat(Concat(out, {LE(result, 4), image}), State());
          if (result != LDB_NONE) break;
        }
        return reply(out);
      }
      case REQUEST_SETTORECNO: {
        if (items.size() != 5) break;
        const bool found = c.SetToRecordNumber(Int32Of(items[4]));
        return reply(Concat({std::string(1, char(found))}, State()));
      }
      case REQUEST_GETCURRECORD: {
        std::string image(c.Layout().RecordSize, '\0');
        const TErrorCode result = c.GetCurrentRecord(reinterpret_cast<std::uint8_t*>(image.data()));
        return reply(Concat({LE(result, 4), image}, State()));
      }
      case REQUEST_SETINDEXNAME: {
        if (items.size() != 5) break;
        c.SetIndexName(items[4]);
        return reply(Concat({std::string(1, char(c.Index().Slot))}, State()));
      }
      case REQUEST_FIND: {
        if (items.size() != 9) break;
        const bool want = items[8] == std::string(1, '\1');
        std::string image(c.Layout().RecordSize, '\0');
        const bool found = c.FindKey(bytes(items[4]), true, Int32Of(items[5]), items[7][0], items[6][0] != 0,
                                     want ? reinterpret_cast<std::uint8_t*>(image.data()) : nullptr);
        auto out = Concat({std::string(1, char(found))}, State());
        if (want) out.push_back(image);
        return reply(out);
      }
      case REQUEST_SETRANGE:
        if (items.size() != 8) break;
        c.SetRange(true, bytes(items[4]), Int32Of(items[5]), bytes(items[6]), Int32Of(items[7]));
        return reply(State());
      case REQUEST_RESETRANGE: c.ResetRange(); return reply(State());
      case REQUEST_SETTOBOOKMARK: {
        if (items.size() != 4) break;
        const bool found = c.Navigator().SetToBookmark(bytes(items[1]), items[2][0] != 0);
        return reply(Concat({std::string(1, char(found))}, State()));
      }
      default: break;
    }
    return ServerAction::CloseNow();
  }

  // Declared before the cursor, which goes first.
 private:
  lumora_test::TempDir dir_{"lumora_remote_served"};
  TDataSession session_;
  TDataDirectory* database_ = nullptr;

 public:
  std::unique_ptr<TDataCursor> Cursor;
  std::vector<TRow> Rows;
  // Replies as one zlib stream, for a client that asked for compression.
  bool Compressed = false;
  std::int64_t ServerVersion = 33000;
};

}  // namespace ldb::cursortest

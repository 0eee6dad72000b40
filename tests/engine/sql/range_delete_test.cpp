// Key ranges deleted from a table with memos and a locale-ordered index
// holding duplicates and NULLs, and the freed records and BLOB blocks taken
// again by new rows and new memo values: after every round the rows (memos
// included) are the ones SQLite leaves, and the table verifies.
#include <filesystem>
#include <map>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/table_maintenance.h"
#include "tests/engine/sql/sql_exec_support.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/process_io.h"

namespace ldb::sqltest {
namespace {

class TRangeDeleteTest : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE t (ID INTEGER, Name VARCHAR(20), Grp INTEGER, Note MEMO, PRIMARY KEY (ID) "
        "LANGUAGE 'English (USA)')");
    Run("CREATE INDEX ByName ON t (Name)");
    Run("CREATE INDEX ByGrp ON t (Grp)");
    Lite.Exec("CREATE TABLE t (ID INTEGER PRIMARY KEY, Name TEXT, Grp INTEGER, Note TEXT)");
    Insert(1, kRows, "first");
  }

  // A memo of one block or of several, depending on the row and the round.
  static std::string Note(int id, const std::string& round) {
    std::string note = round + " note " + std::to_string(id) + ":";
    const std::size_t length = 20 + std::size_t(id * 37 % 1500);
    while (note.size() < length) note += " w" + std::to_string(note.size() * 7 % 1000);
    return note;
  }

  // Rows first..last, names repeating every 40 rows (lower case: the
  // locale's order and SQLite's agree on them), every 13th group NULL.
  void Insert(int first, int last, const std::string& round) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (int id = first; id <= last; ++id) {
      char name[16];
      std::snprintf(name, sizeof name, "n%02d", id % 40);
      const std::string grp = id % 13 == 0 ? "NULL" : std::to_string(id % 7);
      const std::string values =
          std::to_string(id) + ", '" + name + "', " + grp + ", '" + Note(id, round) + "')";
      Run("INSERT INTO t (ID, Name, Grp, Note) VALUES (" + values);
      Lite.Exec("INSERT INTO t VALUES (" + values);
    }
    Run("COMMIT");
    Lite.Exec("COMMIT");
  }

  void Both(const std::string& sql) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    Run(sql);
    Lite.Exec(sql);
    Run("COMMIT");
    Lite.Exec("COMMIT");
  }

  void ExpectSameRowsAndSoundTable() {
    for (const std::string& sql : {std::string("SELECT ID, Name, Grp, Note FROM t ORDER BY ID"),
                                   std::string("SELECT Name, ID FROM t WHERE Name >= 'n10' AND Name < 'n20' ORDER BY Name, ID"),
                                   std::string("SELECT ID FROM t WHERE Grp IS NULL ORDER BY ID")})
      EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
    TDataCursor check(*Directory);
    check.SetTableName("t");
    check.Options().Exclusive = true;
    EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
  }

  // Removes row `id`'s key from ByGrp, then deletes IDs 200-699 in a
  // transaction: the delete fails and every row keeps its keys.
  void ExpectMissingKeyStopsTheRun(std::uint32_t id) {
    const std::string byID = "SELECT ID, Name, Grp FROM t WHERE ID >= 150 AND ID < 750 ORDER BY ID";
    const std::string byName = "SELECT Name, ID FROM t WHERE Name >= 'n05' AND Name < 'n09' ORDER BY Name, ID";
    const TRows rowsByID = Query(byID), rowsByName = Query(byName);
    ASSERT_EQ(rowsByID, Lite.Rows(byID));
    {
      TDataCursor damage(*Directory);
      damage.SetTableName("t");
      damage.Options().Exclusive = true;
      damage.Open();
      damage.SetIndexName("ByGrp");
      std::vector<std::uint8_t> record(damage.Layout().RecordSize, 0);
      damage.SetToBegin();
      bool found = false;
      while (!found && damage.GetNextRecord(record.data()) == 0) {
        std::uint8_t value[8] = {};
        bool isNull = true;
        damage.Fields().GetField(1, record.data(), isNull, value);
        found = LoadLE32(value) == id;
      }
      ASSERT_TRUE(found);
      const std::vector<std::uint8_t> key = damage.Navigator().GetBookmark();
      damage.Maintenance().RemoveKey(key.data());
      damage.Close();
    }
    Run("START TRANSACTION");
    EXPECT_NE(ErrorOf("DELETE FROM t WHERE ID >= 200 AND ID < 700"), "no error");
    Run("COMMIT");
    EXPECT_EQ(Query(byID), rowsByID);
    EXPECT_EQ(Query(byName), rowsByName);
  }

  // The read system calls `sql` makes in a transaction of its own (the
  // COMMIT's reads left out).
  long ReadCallsOf(const std::string& sql) {
    Run("START TRANSACTION");
    const long before = lumora_test::ReadSystemCallsSoFar();
    EXPECT_GE(before, 0) << "no read count in /proc/self/io";
    Run(sql);
    const long reads = lumora_test::ReadSystemCallsSoFar() - before;
    Run("COMMIT");
    return reads;
  }

  static constexpr int kRows = 1200;
  TSqliteOracle Lite;
};

TEST_F(TRangeDeleteTest, DeletedKeyRangesAndTheRowsAndMemosThatTakeTheirPlaceAreLeftAsSqliteLeavesThem) {
  struct TRound {
    const char* Name;
    std::string Delete;
    int RefillFirst, RefillLast;  // rows put back afterwards with new memos
  };
  const TRound rounds[] = {
      {"primary key range", "DELETE FROM t WHERE ID >= 200 AND ID < 700", 200, 699},
      // The same range again: its records and blocks came off the free lists.
      {"the same range again", "DELETE FROM t WHERE ID >= 200 AND ID < 700", 200, 699},
      {"duplicates of a locale-ordered index", "DELETE FROM t WHERE Name >= 'n05' AND Name < 'n12'", 0, -1},
      {"rows with NULL keys", "DELETE FROM t WHERE Grp IS NULL", 0, -1},
      {"a range over the rows put back", "DELETE FROM t WHERE ID > 450 AND ID <= 1100", 1201, 1700},
      {"everything", "DELETE FROM t", 1, 300},
  };
  for (const TRound& round : rounds) {
    SCOPED_TRACE(round.Name);
    Both(round.Delete);
    ExpectSameRowsAndSoundTable();
    if (round.RefillFirst > round.RefillLast) continue;
    Insert(round.RefillFirst, round.RefillLast, round.Name);
    ExpectSameRowsAndSoundTable();
    // New values written over memos stored in reused blocks.
    Both("UPDATE t SET Note = 'over ' || Name WHERE Grp = 3");
    ExpectSameRowsAndSoundTable();
  }
}

// A transaction rolled back after a range delete (each index lost the
// range's keys a leaf at a time) leaves every row, key and memo in place.
TEST_F(TRangeDeleteTest, ARangeDeleteRolledBackLeavesEveryRowKeyAndMemo) {
  const TRows before = Query("SELECT ID, Name, Grp, Note FROM t ORDER BY ID");
  for (const char* sql : {"DELETE FROM t WHERE ID >= 100 AND ID < 1100", "DELETE FROM t WHERE Name >= 'n03'",
                          "DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    Run("START TRANSACTION");
    Run(sql);
    EXPECT_LT(Query("SELECT ID FROM t").size(), before.size());
    Run("ROLLBACK");
    EXPECT_EQ(Query("SELECT ID, Name, Grp, Note FROM t ORDER BY ID"), before);
    ExpectSameRowsAndSoundTable();
  }
  // The table takes the same delete afterwards as SQLite does.
  Both("DELETE FROM t WHERE ID >= 100 AND ID < 1100");
  ExpectSameRowsAndSoundTable();
}

// Rows changed or added earlier in the same transaction (their records
// live only in this process's cache until COMMIT) and then deleted with a
// range: the delete frees the records and memo chains as they stand in the
// transaction, not as the file still holds them.
TEST_F(TRangeDeleteTest, RowsChangedOrAddedInTheTransactionAreDeletedAsTheyStandInIt) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Before;  // in the transaction, before the delete
    std::string Delete;
  };
  const TCase cases[] = {
      {"memos written over, then deleted",
       {"UPDATE t SET Note = 'rewritten ' || Name || ' with a longer memo value than before' WHERE ID >= 300 AND "
        "ID < 500"},
       "DELETE FROM t WHERE ID >= 250 AND ID < 450"},
      {"rows added, then deleted with older ones",
       {"INSERT INTO t (ID, Name, Grp, Note) VALUES (1301, 'n01', 1, 'added in the transaction')",
        "INSERT INTO t (ID, Name, Grp, Note) VALUES (1302, 'n02', NULL, 'added as well')"},
       "DELETE FROM t WHERE ID > 1150"},
      {"rows deleted one by one, then the range around them",
       {"DELETE FROM t WHERE ID = 610", "DELETE FROM t WHERE ID = 640"}, "DELETE FROM t WHERE ID >= 600 AND ID < 700"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (const std::string& sql : c.Before) {
      Run(sql);
      Lite.Exec(sql);
    }
    Run(c.Delete);
    Lite.Exec(c.Delete);
    Run("COMMIT");
    Lite.Exec("COMMIT");
    ExpectSameRowsAndSoundTable();
  }
}

// A run of record numbers given to the cursor that names a record the data
// file does not hold is refused whole, before any row goes; the file gains
// no record either.
TEST_F(TRangeDeleteTest, ARunNamingARecordPastTheFileIsRefusedWhole) {
  TDataCursor cursor(*Directory);
  cursor.SetTableName("t");
  cursor.Open();
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  std::int32_t ten = 0, twenty = 0;
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::uint8_t value[8] = {};
    bool isNull = true;
    cursor.Fields().GetField(1, record.data(), isNull, value);
    if (LoadLE32(value) == 10) ten = cursor.Navigator().PhysicalRecordNumber();
    if (LoadLE32(value) == 20) twenty = cursor.Navigator().PhysicalRecordNumber();
  }
  ASSERT_GT(ten, 0);
  ASSERT_GT(twenty, 0);
  const std::string all = "SELECT ID, Name, Grp, Note FROM t ORDER BY ID";
  const TRows before = Query(all);
  const std::int32_t past = cursor.GetTable()->DataFile().GetNextRecordNumber();
  const std::vector<std::int32_t> runs[] = {{ten, past}, {past + 5, twenty}, {twenty, ten, past}};
  for (const auto& run : runs) {
    SCOPED_TRACE(testing::PrintToString(run));
    Directory->StartTransaction();
    EXPECT_EQ(enginetest::CodeOf([&] { cursor.Changes().DeleteRecords(run); }), LDB_NOCURRREC);
    Directory->CommitTransaction(true, true);
    EXPECT_EQ(Query(all), before);
    EXPECT_EQ(cursor.GetTable()->DataFile().GetNextRecordNumber(), past);
  }
  EXPECT_EQ(enginetest::CodeOf([&] { cursor.Changes().DeleteRecords(std::vector<std::int32_t>{past}); }), LDB_NOCURRREC);
  EXPECT_EQ(cursor.GetTable()->DataFile().GetNextRecordNumber(), past);
  // The records the file holds go.
  Directory->StartTransaction();
  EXPECT_EQ(cursor.Changes().DeleteRecords(std::vector<std::int32_t>{twenty, ten}), 2);
  Directory->CommitTransaction(true, true);
  cursor.Close();
  Lite.Exec("DELETE FROM t WHERE ID IN (10, 20)");
  ExpectSameRowsAndSoundTable();
}

// An index that lacks one row's key (damaged) stops a range delete inside a
// transaction part-way through the run: the keys the run had taken from the
// other indexes go back, so no row is lost to the indexes that were sound.
// The row is one inside the run, or its last record.
TEST_F(TRangeDeleteTest, ARunStoppedByAMissingKeyGivesBackTheKeysItTook) { ExpectMissingKeyStopsTheRun(600); }
TEST_F(TRangeDeleteTest, ARunStoppedByTheMissingKeyOfItsLastRowGivesBackTheKeysItTook) {
  ExpectMissingKeyStopsTheRun(699);
}

// Another cursor of the process stands on a record inside the range a
// DELETE removes; its next step takes the first record after the range in
// its own order, and the walk goes on over what SQLite leaves.
TEST_F(TRangeDeleteTest, ACursorStandingInsideADeletedRangeGoesOnAfterIt) {
  struct TCase {
    const char* Index;  // empty: the primary index
    int StandOn;        // the ID of the record the cursor stands on
    const char* Delete;
    const char* Rest;  // the rows after the cursor's, by SQLite
  };
  const TCase cases[] = {
      {"", 300, "DELETE FROM t WHERE ID >= 200 AND ID < 700", "SELECT ID FROM t WHERE ID > 300 ORDER BY ID"},
      {"ByName", 47, "DELETE FROM t WHERE Name >= 'n05' AND Name < 'n12'",
       "SELECT ID FROM t WHERE Name > 'n07' ORDER BY Name, ID"},
      {"ByGrp", 11, "DELETE FROM t WHERE Grp = 4 OR Grp = 5",
       "SELECT ID FROM t WHERE Grp > 4 ORDER BY Grp, ID"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Delete);
    TDataCursor cursor(*Directory);
    cursor.SetTableName("t");
    cursor.Open();
    if (*c.Index) cursor.SetIndexName(c.Index);
    std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
    const auto nextID = [&] {
      if (cursor.GetNextRecord(record.data()) != 0) return std::string("end");
      std::uint8_t value[8] = {};
      bool isNull = true;
      cursor.Fields().GetField(1, record.data(), isNull, value);
      return std::to_string(std::int32_t(LoadLE32(value)));
    };
    cursor.SetToBegin();
    std::string at;
    while ((at = nextID()) != "end" && at != std::to_string(c.StandOn)) {
    }
    ASSERT_EQ(at, std::to_string(c.StandOn));
    Both(c.Delete);
    TRows rest;
    for (std::string id = nextID(); id != "end"; id = nextID()) rest.push_back(id);
    EXPECT_EQ(rest, Lite.Rows(c.Rest));
    cursor.Close();
    ExpectSameRowsAndSoundTable();
    Both("DELETE FROM t");
    Insert(1, kRows, "again");
  }
}

// Memos NULL, empty, of one block and of many go with their rows: ranges
// deleted (one of them first rolled back), then new rows whose memos take
// the freed blocks, which the file then holds no more of than before.
TEST_F(TRangeDeleteTest, MemosNullEmptyAndOfManyBlocksGoWithTheirRowsAndTheirBlocksAreTakenAgain) {
  Run("CREATE TABLE m (ID INTEGER, Note MEMO, PRIMARY KEY (ID))");
  Lite.Exec("CREATE TABLE m (ID INTEGER PRIMARY KEY, Note TEXT)");
  // By id % 5: NULL, empty, a few words, one of up to ~1 KB, one of 3-9 KB.
  const auto note = [](int id, const std::string& round) -> std::string {
    std::string text;
    switch (id % 5) {
      case 0: return "NULL";
      case 1: return "''";
      case 2: text = round + " short " + std::to_string(id); break;
      default:
        const std::size_t length = id % 5 == 3 ? 100 + std::size_t(id * 31 % 900) : 3000 + std::size_t(id * 53 % 6000);
        while (text.size() < length) text += round + std::to_string(text.size() * 13 % 997) + " ";
    }
    return "'" + text + "'";
  };
  const auto fill = [&](int first, int last, const std::string& round) {
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (int id = first; id <= last; ++id) {
      const std::string value = note(id, round);
      const std::string sql = "INSERT INTO m (ID, Note) VALUES (" + std::to_string(id) + ", ";
      Run(sql + value + ")");
      // An empty memo reads back as NULL here.
      Lite.Exec(sql + (value == "''" ? "NULL" : value) + ")");
    }
    Run("COMMIT");
    Lite.Exec("COMMIT");
  };
  const auto expectSame = [&] {
    for (const std::string& sql : {std::string("SELECT ID, Note FROM m ORDER BY ID"),
                                   std::string("SELECT COUNT(*), COUNT(Note), SUM(ID) FROM m")})
      EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
    TDataCursor check(*Directory);
    check.SetTableName("m");
    check.Options().Exclusive = true;
    EXPECT_TRUE(check.Maintenance().VerifyTable(true, false, false, false, false));
  };
  fill(1, 400, "a");
  const std::string blobFile = Dir.Path() + "/m.BLB";
  const std::uintmax_t fullSize = std::filesystem::file_size(blobFile);
  struct TCase {
    const char* Name;
    const char* Delete;
    bool RolledBackFirst;
    int RefillFirst, RefillLast;
  };
  const TCase cases[] = {
      {"a range of every kind", "DELETE FROM m WHERE ID >= 50 AND ID < 250", false, 50, 249},
      {"a range rolled back, then deleted", "DELETE FROM m WHERE ID > 120 AND ID <= 380", true, 121, 380},
      {"the last rows", "DELETE FROM m WHERE ID > 390", false, 0, -1},
      {"everything", "DELETE FROM m", false, 1, 400},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.RolledBackFirst) {
      const TRows before = Query("SELECT ID, Note FROM m ORDER BY ID");
      Run("START TRANSACTION");
      Run(c.Delete);
      Run("ROLLBACK");
      EXPECT_EQ(Query("SELECT ID, Note FROM m ORDER BY ID"), before);
    }
    Both(c.Delete);
    expectSame();
    if (c.RefillFirst > c.RefillLast) continue;
    fill(c.RefillFirst, c.RefillLast, c.Name);
    expectSame();
  }
  // Every round's new memos are as long as the ones they replace give or
  // take their round's name: the freed blocks served them.
  EXPECT_LE(std::filesystem::file_size(blobFile), fullSize + fullSize / 4);
}

// Runs of deleted records broken by the rows kept between them (a filter,
// names spread over the file, a commit interval ending each run part-way,
// lone rows at the table's ends), and runs handed to the cursor with another
// process's change between them (the deleting cursor's filter keeps count):
// exactly the runs' rows and memo blocks go, the kept ones stay whole, and
// new rows take the freed records and blocks.
TEST_F(TRangeDeleteTest, RunsBrokenByKeptRowsFreeTheirOwnRowsAndMemosAlone) {
  const std::string blobFile = Dir.Path() + "/t.BLB";
  const std::uintmax_t fullSize = std::filesystem::file_size(blobFile);
  struct TCase {
    const char* Name;
    std::string Ours, Theirs;  // the same rows in either engine's words
    bool Transaction;          // else the statement commits as it goes
    int RefillFirst, RefillLast;
  };
  const std::string names = "DELETE FROM t WHERE Name = 'n07' OR Name = 'n08' OR Name = 'n31'";
  const TCase cases[] = {
      {"a filter keeps a row in every few", "DELETE FROM t WHERE ID >= 100 AND ID < 900 AND Grp IN (0, 1, 3, 4, 6)",
       "DELETE FROM t WHERE ID >= 100 AND ID < 900 AND Grp IN (0, 1, 3, 4, 6)", true, 0, -1},
      {"names spread over the file", names, names, true, 0, -1},
      {"runs ended by a commit interval", "DELETE FROM t WHERE ID >= 50 AND ID < 650 COMMIT INTERVAL 37",
       "DELETE FROM t WHERE ID >= 50 AND ID < 650", false, 50, 649},
      {"lone rows at the ends", "DELETE FROM t WHERE ID = 1 OR ID = 2 OR ID = 1200",
       "DELETE FROM t WHERE ID = 1 OR ID = 2 OR ID = 1200", true, 1, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Transaction) Run("START TRANSACTION");
    Run(c.Ours);
    if (c.Transaction) Run("COMMIT");
    Lite.Exec(c.Theirs);
    ExpectSameRowsAndSoundTable();
    const std::string counts = "SELECT COUNT(*), SUM(ID), COUNT(Grp) FROM t";
    EXPECT_EQ(Query(counts), Lite.Rows(counts));
    if (c.RefillFirst > c.RefillLast) continue;
    Insert(c.RefillFirst, c.RefillLast, c.Name);
    ExpectSameRowsAndSoundTable();
  }
  // The rows put back wrote their memos into the blocks the runs freed.
  EXPECT_LE(std::filesystem::file_size(blobFile), fullSize + fullSize / 8);

  // Runs handed to the cursor itself, their records by ID.
  TDataCursor cursor(*Directory);
  cursor.SetTableName("t");
  cursor.Open();
  std::map<std::int32_t, std::int32_t> recordOf;
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::uint8_t value[8] = {};
    bool isNull = true;
    cursor.Fields().GetField(1, record.data(), isNull, value);
    recordOf[std::int32_t(LoadLE32(value))] = cursor.Navigator().PhysicalRecordNumber();
  }
  // The cursor deleting the runs filters its rows: each run leaves its
  // count and walk as the rows left.
  cursor.Filters().ActivateFilter(cursor.Filters().AddFilter({.Text = "ID >= 890"}));
  const auto expectFilteredRows = [&] {
    const std::string count = Lite.Rows("SELECT COUNT(*) FROM t WHERE ID >= 890").at(0);
    EXPECT_EQ(std::to_string(cursor.Navigator().RecordCount()), count);
    EXPECT_EQ(std::to_string(CursorRows(cursor).size()), count);
  };
  expectFilteredRows();
  // The rows of IDs first..last, step apart, that the table still holds.
  const auto records = [&](int first, int last, int step) {
    std::vector<std::int32_t> run;
    for (int id = first; id <= last; id += step)
      if (recordOf.count(id)) run.push_back(recordOf[id]);
    return run;
  };
  const std::vector<std::int32_t> firstRun = records(900, 960, 2);
  Directory->StartTransaction();
  EXPECT_EQ(cursor.Changes().DeleteRecords(firstRun), std::int64_t(firstRun.size()));
  Directory->CommitTransaction(true, true);
  Lite.Exec("DELETE FROM t WHERE ID >= 900 AND ID <= 960 AND ID % 2 = 0");
  expectFilteredRows();
  // Between the runs another process writes longer memos into rows of the
  // next one and deletes one of them: the run frees the chains as they stand
  // now and passes over the row already gone.
  const std::string change = "UPDATE t SET Note = Name || ' rewritten by another process, ' || Name || ' ' || "
                             "Name || ' ' || Name WHERE ID >= 1001 AND ID <= 1021";
  const std::int32_t changed = std::int32_t(records(1001, 1021, 1).size());
  ASSERT_TRUE(recordOf.count(1011));
  const pid_t peer = StartPeer(Dir.Path(), [&](TDataDirectory& db) {
    return RunStatement(db, change) == changed && RunStatement(db, "DELETE FROM t WHERE ID = 1011") == 1 ? 0 : 1;
  });
  ASSERT_EQ(WaitForPeer(peer), 0);
  Lite.Exec(change);
  Lite.Exec("DELETE FROM t WHERE ID = 1011");
  const std::vector<std::int32_t> secondRun = records(1001, 1031, 1);
  Directory->StartTransaction();
  EXPECT_EQ(cursor.Changes().DeleteRecords(secondRun), std::int64_t(secondRun.size()) - 1);
  Directory->CommitTransaction(true, true);
  Lite.Exec("DELETE FROM t WHERE ID >= 1001 AND ID <= 1031");
  expectFilteredRows();
  cursor.Close();
  ExpectSameRowsAndSoundTable();
  Insert(1001, 1031, "after the runs");
  ExpectSameRowsAndSoundTable();
}

// A record of the range that another cursor of the process holds for an
// edit stops the DELETE whole; the records it locked before that one are
// let go with the transaction, and once the edit is cancelled the same
// DELETE removes the range as SQLite does.
TEST_F(TRangeDeleteTest, ARangeDeleteMeetingARecordHeldForAnEditLetsGoOfTheLocksItTook) {
  TDataCursor holder(*Directory);
  holder.SetTableName("t");
  holder.Open();
  std::vector<std::uint8_t> record(holder.Layout().RecordSize, 0);
  holder.SetToBegin();
  bool found = false;
  while (!found && holder.GetNextRecord(record.data()) == 0) {
    std::uint8_t value[8] = {};
    bool isNull = true;
    holder.Fields().GetField(1, record.data(), isNull, value);
    found = LoadLE32(value) == 500;
  }
  ASSERT_TRUE(found);
  ASSERT_EQ(holder.GetCurrentRecord(record.data(), true), LDB_NONE);
  const std::string range = "DELETE FROM t WHERE ID >= 300 AND ID < 700";
  const TRows before = Query("SELECT ID, Name, Grp, Note FROM t ORDER BY ID");
  ASSERT_EQ(ErrorOf("START TRANSACTION"), "no error");
  EXPECT_NE(ErrorOf(range), "no error");
  Statements.clear();  // the failed statement lets go of the table
  ASSERT_EQ(ErrorOf("COMMIT"), "no error");
  EXPECT_EQ(Query("SELECT ID, Name, Grp, Note FROM t ORDER BY ID"), before);
  // Another process changes rows of the range the failed run locked first,
  // with no retry: no lock of theirs is left.
  const pid_t peer = StartPeer(Dir.Path(), [](TDataDirectory& db) {
    db.Session().SetLockRetryCount(0);
    return RunStatement(db, "UPDATE t SET Grp = 99 WHERE ID >= 300 AND ID < 310") == 10 ? 0 : 1;
  });
  EXPECT_EQ(WaitForPeer(peer), 0);
  Lite.Exec("UPDATE t SET Grp = 99 WHERE ID >= 300 AND ID < 310");
  holder.Changes().CancelRecord();
  holder.Close();
  Both(range);
  ExpectSameRowsAndSoundTable();
}

// A deleted key range's memos are checked block by block before they go,
// which takes only their headers: the walk reads them a listing span at a
// time, not a cache's worth (64 blocks of the default cache) a call. Rows
// whose memos are NULL, deleted alike, show what the rest costs.
TEST_F(TRangeDeleteTest, ADeletedRangeReadsItsMemoHeadersInFewCalls) {
  constexpr int kMany = 6000;
  Run("CREATE TABLE withMemos (ID INTEGER, Note MEMO, PRIMARY KEY (ID))");
  Run("CREATE TABLE withoutMemos (ID INTEGER, Note MEMO, PRIMARY KEY (ID))");
  Run("START TRANSACTION");
  for (int id = 1; id <= kMany; ++id) {
    Run("INSERT INTO withMemos VALUES (" + std::to_string(id) + ", 'note " + std::to_string(id) + std::string(100, 'x') + "')");
    Run("INSERT INTO withoutMemos VALUES (" + std::to_string(id) + ", NULL)");
  }
  Run("COMMIT");
  ASSERT_GE(lumora_test::ReadSystemCallsSoFar(), 0) << "no read count in /proc/self/io";
  const auto readsToDelete = [&](const std::string& table) {
    const long reads = ReadCallsOf("DELETE FROM " + table + " WHERE ID >= 1 AND ID <= " + std::to_string(kMany));
    EXPECT_EQ(Query("SELECT COUNT(*) FROM " + table), TRows{"0"});
    return reads;
  };
  const long plain = readsToDelete("withoutMemos");
  const long memos = readsToDelete("withMemos");
  // 6,000 one-block memos: about 12 spans of 512 blocks, where 64-block
  // runs took about 95 calls.
  EXPECT_LT(memos - plain, 30) << plain << " reads without memos, " << memos << " with";
}

// Leaves split while keys went in lie a few pages apart, the table's other
// indexes holding the pages between, and in falling page order when the
// keys went in falling: a key range's walk and its removal read them a run
// of pages at a time all the same. The deletes below take about 160 and 230
// read calls, records included; page by page they took 320 and 590.
TEST_F(TRangeDeleteTest, LeavesLyingApartOrFallingAreReadInRuns) {
  constexpr int kRowCount = 30000;
  for (const bool falling : {false, true}) {
    const std::string t = falling ? "fall" : "rise";
    const long mostReads = falling ? 400 : 240;
    SCOPED_TRACE(t);
    const std::string create = "CREATE TABLE " + t + " (ID INTEGER, Rank INTEGER, Other INTEGER";
    Run(create + ", PRIMARY KEY (ID))");
    Run("CREATE INDEX " + t + "ByRank ON " + t + " (Rank)");
    Lite.Exec(create + ")");
    Run("START TRANSACTION");
    Lite.Exec("BEGIN");
    for (int i = 1; i <= kRowCount; ++i) {
      const int id = falling ? kRowCount + 1 - i : i;
      const std::string values = std::to_string(id) + ", " + std::to_string(2 * id) + ", " + std::to_string(id * 7919 % 30011);
      Run("INSERT INTO " + t + " VALUES (" + values + ")");
      Lite.Exec("INSERT INTO " + t + " VALUES (" + values + ")");
    }
    Run("COMMIT");
    Lite.Exec("COMMIT");
    Directory->CloseIdleTables();
    const std::string range = " WHERE ID >= 1000 AND ID <= 29000";
    ASSERT_GE(lumora_test::ReadSystemCallsSoFar(), 0) << "no read count in /proc/self/io";
    const long reads = ReadCallsOf("DELETE FROM " + t + range);
    Lite.Exec("DELETE FROM " + t + range);
    EXPECT_LT(reads, mostReads);
    for (const std::string& sql : {"SELECT ID, Rank, Other FROM " + t + " ORDER BY ID",
                                   "SELECT Rank, ID FROM " + t + " WHERE Rank < 5000 ORDER BY Rank"})
      EXPECT_EQ(Query(sql), Lite.Rows(sql)) << sql;
  }
}

}  // namespace
}  // namespace ldb::sqltest

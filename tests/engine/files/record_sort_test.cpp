// The record sort against SQLite: ORDER BY, DISTINCT and LIMIT over the same
// key images agree with ours, in memory and through run files; grouping,
// filtering and the row limit's edge cases; run files never stay behind.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "engine/files/record_sort.h"
#include "platform/os/fault_injection.h"
#include "engine/services/key_images.h"
#include "tests/engine/files/data_test_support.h"

namespace ldb::datatest {
namespace {

// ID auto-increment; Name string 10 at offset 9; Num integer at offset 21.
constexpr std::size_t kNameAt = 9;
constexpr std::size_t kNumAt = 21;

std::vector<TFieldDescriptor> SortFields() {
  return {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(2, "Name", kFieldString, 10),
          MakeField(3, "Num", kFieldInteger)};
}

struct TRow {
  std::string Name;  // "" with NameNull
  bool NameNull = false;
  std::int32_t Num = 0;
  bool NumNull = false;
  std::int32_t Id = 0;
};

class TSortHost : public TRecordSortHost {
 public:
  std::string PrivateDirectory() const override { return Dir; }
  void SetTableRecordCount(std::int32_t count) override { TableCount = count; }
  std::string Dir;
  std::int32_t TableCount = -1;
};

class RecordSortTest : public ::testing::Test {
 public:
  void SetUp() override {
    Private = Folder.File("private");
    std::filesystem::create_directory(Private);
    SortHost.Dir = Private;
  }

  std::string Path() const { return Folder.File("R.DAT"); }

  // Writes the rows as records 1..n (record IDs 1..n); returns the open file.
  std::unique_ptr<TDataFile> MakeTable(const std::vector<TRow>& rows, bool encrypted = false) {
    CreateDataFile(Host, Path(), SortFields(), encrypted);
    auto file = std::make_unique<TDataFile>(Host);
    file->FileName = Path();
    file->Open();
    for (const TRow& row : rows) {
      TRecord* record = nullptr;
      EXPECT_TRUE(file->GetRecord(nullptr, file->GetNextRecordNumber(), false, false, true, record));
      record->Initialize(true);
      std::uint8_t* b = record->GetBuffer();
      if (!row.NameNull) {
        b[kNameAt] = 1;
        std::memcpy(b + kNameAt + 1, row.Name.data(), row.Name.size());
      }
      if (!row.NumNull) {
        b[kNumAt] = 1;
        StoreLE32(b + kNumAt + 1, row.Num);
      }
      record->SetDirty();
      file->ReleaseRecord(record);
    }
    return file;
  }

  // Rows as the file now holds them, in physical order.
  std::vector<TRow> Rows(TDataFile& file) {
    std::vector<TRow> rows;
    for (std::int32_t n = 1; n <= file.GetPhysicalRecordCount(); ++n) {
      TRecordRef r(file);
      EXPECT_TRUE(file.GetRecord(nullptr, n, false, false, true, r.Out()));
      const std::uint8_t* b = r.Get()->GetBuffer();
      TRow row;
      row.NameNull = b[kNameAt] == 0;
      if (!row.NameNull) row.Name = reinterpret_cast<const char*>(b + kNameAt + 1);
      row.NumNull = b[kNumAt] == 0;
      row.Num = LoadLE32(b + kNumAt + 1);
      row.Id = LoadLE32(b + 5);
      EXPECT_EQ(LoadLE32(b + 1), n);
      rows.push_back(row);
    }
    return rows;
  }

  TSortRequest Request(bool numDescending) {
    TSortRequest request;
    std::vector<TFieldDescriptor> fields = SortFields();
    // Offsets as the table lays them out.
    LayoutFields(fields);
    fields[2].SetSortDescending(numDescending);
    request.KeyFields = {fields[1], fields[2]};
    return request;
  }

  bool PrivateFolderEmpty() const { return std::filesystem::is_empty(Private); }

  THost Host;
  TTempFolder Folder;
  std::string Private;
  TSortHost SortHost;
};

std::vector<TRow> RandomRows(int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const char* names[] = {"pear", "apple", "Apple", "fig", "kiwi", "a", "", "zz", "apple pie", "b"};
  std::vector<TRow> rows;
  for (int i = 0; i < n; ++i) {
    TRow row;
    row.NameNull = rng() % 13 == 0;
    if (!row.NameNull) row.Name = names[rng() % 10];
    row.NumNull = rng() % 11 == 0;
    row.Num = std::int32_t(rng() % 7) - 3;
    rows.push_back(row);
  }
  return rows;
}

// SQLite orders the same key images (BLOBs compare as memcmp) with the record
// ID after them; returns the record IDs in SQLite's order.
std::vector<std::int32_t> SqliteOrder(const std::vector<TRow>& rows, bool numDescending, const char* query) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(k BLOB, rid INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint8_t key[12 + 5] = {};
    std::uint8_t value[11] = {};
    if (!rows[i].NameNull) {
      key[0] = 1;
      std::memcpy(value, rows[i].Name.data(), rows[i].Name.size());
      BuildFieldKey(kKeyTypeString, 11, value, key, 0, 0, false, false);
    }
    if (!rows[i].NumNull) {
      key[12] = 1;
      std::uint8_t num[4];
      StoreLE32(num, rows[i].Num);
      BuildFieldKey(kKeyTypeInteger, 4, num, key + 12, 0, 0, numDescending, false);
    } else if (numDescending) {
      InvertKeyBytes(key + 12, 5);
    }
    sqlite3_bind_blob(insert, 1, key, sizeof key, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, int(i + 1));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  std::vector<std::int32_t> ids;
  sqlite3_stmt* select = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, query, -1, &select, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (sqlite3_step(select) == SQLITE_ROW) ids.push_back(sqlite3_column_int(select, 0));
  sqlite3_finalize(select);
  sqlite3_close(db);
  return ids;
}

// The sorted rows are the rows in SQLite's order of their IDs; `renumbered`:
// each row also carries its new position as its record ID.
void ExpectSqliteOrder(const std::vector<TRow>& sorted, const std::vector<TRow>& rows,
                       const std::vector<std::int32_t>& expected, bool renumbered) {
  ASSERT_EQ(sorted.size(), expected.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    SCOPED_TRACE(i);
    const TRow& want = rows[std::size_t(expected[i] - 1)];
    EXPECT_EQ(sorted[i].NameNull, want.NameNull);
    EXPECT_EQ(sorted[i].Name, want.Name);
    EXPECT_EQ(sorted[i].NumNull, want.NumNull);
    if (!want.NumNull) {
      EXPECT_EQ(sorted[i].Num, want.Num);
    }
    if (renumbered) {
      EXPECT_EQ(sorted[i].Id, std::int32_t(i + 1));
    }
  }
}

struct TSortCase {
  const char* what;
  bool distinct;
  std::int64_t limit;
  bool numDescending;
  const char* query;
};

// Where the records are when the sort starts.
enum class TRoad { InMemory, OneRun, Spilled };

class SortAgainstSqlite : public RecordSortTest, public ::testing::WithParamInterface<std::tuple<TSortCase, TRoad>> {};

TEST_P(SortAgainstSqlite, SameRowsInTheSameOrder) {
  const auto& [c, road] = GetParam();
  if (road == TRoad::Spilled) Host.RecordCount = 5;  // a tiny cache: the sort goes through run files
  const std::vector<TRow> rows = RandomRows(600, 11);
  auto file = MakeTable(rows);
  if (road != TRoad::InMemory) {
    file->WriteDirtyRecords();
    // Uncached records that one run holds.
    if (road == TRoad::OneRun) file->DiscardRecords();
    file->TrimRecordCache();
  }
  // Not every record is cached, so the sort must read the file.
  if (road != TRoad::InMemory) {
    ASSERT_LT(file->CachedRecordCount(), rows.size());
  } else {
    ASSERT_EQ(file->CachedRecordCount(), rows.size());
  }
  TSortRequest request = Request(c.numDescending);
  request.Distinct = c.distinct;
  request.RowLimit = c.limit;
  const std::int32_t count = SortRecords(*file, SortHost, request);
  const std::vector<std::int32_t> expected = SqliteOrder(rows, c.numDescending, c.query);
  ASSERT_EQ(count, std::int32_t(expected.size()));
  ExpectSqliteOrder(Rows(*file), rows, expected, true);
  EXPECT_TRUE(PrivateFolderEmpty());
  EXPECT_EQ(file->GetNextRecordNumber(), count + 1);
  file->Close();
  EXPECT_EQ(ReadAll(Path()).size(), 127u + 3 * 768u + std::size_t(count) * file->GetRecordSize());
}

const TSortCase kSortCases[] = {
    {"order", false, -1, false, "SELECT rid FROM t ORDER BY k, rid"},
    {"order, number descending", false, -1, true, "SELECT rid FROM t ORDER BY k, rid"},
    {"distinct", true, -1, false, "SELECT min(rid) FROM t GROUP BY k ORDER BY k"},
    {"limit 37", false, 37, false, "SELECT rid FROM t ORDER BY k, rid LIMIT 37"},
    {"distinct, limit 4", true, 4, true, "SELECT min(rid) FROM t GROUP BY k ORDER BY k LIMIT 4"},
    {"limit 0", false, 0, false, "SELECT rid FROM t ORDER BY k, rid LIMIT 0"},
};

const char* RoadName(TRoad road) {
  switch (road) {
    case TRoad::InMemory: return "_in_memory";
    case TRoad::OneRun: return "_one_run";
    default: return "_spilled";
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndSpilled, SortAgainstSqlite,
                         ::testing::Combine(::testing::ValuesIn(kSortCases),
                                            ::testing::Values(TRoad::InMemory, TRoad::OneRun, TRoad::Spilled)),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param).what) +
                                              RoadName(std::get<1>(info.param));
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

TEST_F(RecordSortTest, EqualKeysKeepRecordIdOrderAndAreRenumbered) {
  std::vector<TRow> rows(3);
  rows[0] = {"same", false, 1};
  rows[1] = {"same", false, 1};
  rows[2] = {"same", false, 1};
  auto file = MakeTable(rows);
  EXPECT_EQ(SortRecords(*file, SortHost, Request(false)), 3);
  const auto sorted = Rows(*file);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sorted[std::size_t(i)].Id, i + 1);
}

// Groups by name, summing Num into the group's row; the filter drops the
// group "a". With a row limit the groups that are output are whole.
TEST_F(RecordSortTest, GroupingFoldsFiltersAndCountsWholeGroups) {
  const std::vector<TRow> rows = {{"b", false, 5}, {"a", false, 1}, {"c", false, 7}, {"a", false, 2},
                                  {"b", false, 6}, {"c", false, 8}, {"b", false, 9}};
  for (bool spill : {false, true}) {
    for (std::int64_t limit : {-1, 1, 2}) {
      SCOPED_TRACE(std::to_string(limit) + (spill ? " spilled" : ""));
      Host.RecordCount = spill ? 2 : 8192;
      auto file = MakeTable(rows);
      if (spill) {
        file->WriteDirtyRecords();
        file->TrimRecordCache();
      }
      TSortRequest request = Request(false);
      request.KeyFields.resize(1);
      request.Grouping = true;
      request.RowLimit = limit;
      int finished = 0;
      request.Fold = [](bool start, const std::uint8_t* source, std::uint8_t* target) {
        if (start) return;  // the first row of a group carries its own Num
        StoreLE32(target + kNumAt + 1, LoadLE32(target + kNumAt + 1) + LoadLE32(source + kNumAt + 1));
      };
      request.Finish = [&](std::uint8_t*) { ++finished; };
      request.Filter = [](std::uint8_t* row) { return std::string(reinterpret_cast<char*>(row + kNameAt + 1)) != "a"; };
      SortRecords(*file, SortHost, request);
      const auto sorted = Rows(*file);
      std::vector<std::pair<std::string, std::int32_t>> got;
      for (const TRow& r : sorted) got.emplace_back(r.Name, r.Num);
      std::vector<std::pair<std::string, std::int32_t>> want = {{"b", 20}, {"c", 15}};
      if (limit >= 0) want.resize(std::size_t(limit));
      EXPECT_EQ(got, want);
      EXPECT_EQ(SortHost.TableCount, std::int32_t(want.size()));
      EXPECT_TRUE(PrivateFolderEmpty());
      file.reset();
    }
  }
}

TEST_F(RecordSortTest, EncryptedRecordsSortThroughRunsAndStayScrambled) {
  Host.RecordCount = 3;
  const std::vector<TRow> rows = RandomRows(50, 5);
  auto file = MakeTable(rows, true);
  file->WriteDirtyRecords();
  file->TrimRecordCache();
  SortRecords(*file, SortHost, Request(false));
  const auto sorted = Rows(*file);
  const auto expected = SqliteOrder(rows, false, "SELECT rid FROM t ORDER BY k, rid");
  ASSERT_EQ(sorted.size(), expected.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i].Name, rows[std::size_t(expected[i] - 1)].Name);
  file->Close();
  // No plain name is readable in the file.
  const auto bytes = ReadAll(Path());
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find("apple"), std::string::npos);
}

// A sort of one run leaves the rows that already stand where the order puts
// them as they are and rewrites the rest: each file is right against
// SQLite's order, and one in order already is not written at all.
TEST_F(RecordSortTest, OneRunRewritesOnlyRowsOutOfPlace) {
  const std::vector<TRow> random = RandomRows(300, 7);
  std::vector<TRow> ordered;
  for (const std::int32_t id : SqliteOrder(random, false, "SELECT rid FROM t ORDER BY k, rid"))
    ordered.push_back(random[std::size_t(id - 1)]);
  for (const std::size_t inPlace : {std::size_t(0), std::size_t(1), std::size_t(150), std::size_t(298), ordered.size()}) {
    SCOPED_TRACE(inPlace);
    std::vector<TRow> rows = ordered;
    std::reverse(rows.begin() + std::ptrdiff_t(inPlace), rows.end());
    auto file = MakeTable(rows);
    file->WriteDirtyRecords();
    file->DiscardRecords();
    plat::ResetWriteCount();
    EXPECT_EQ(SortRecords(*file, SortHost, Request(false)), std::int32_t(rows.size()));
    if (inPlace >= rows.size() - 1) {
      EXPECT_EQ(plat::CountedWrites(), 0);
    }
    const std::vector<std::int32_t> expected = SqliteOrder(rows, false, "SELECT rid FROM t ORDER BY k, rid");
    ExpectSqliteOrder(Rows(*file), rows, expected, true);
    file.reset();
  }
}

// A file of up to twice the records the cache may hold sorts in one run, with
// no run file (the private folder is gone, so making one would fail); a
// larger one goes through run files. Both give SQLite's order.
TEST_F(RecordSortTest, UpToTwiceTheCacheSortsInOneRun) {
  Host.RecordCount = 100;
  for (const bool spills : {false, true}) {
    SCOPED_TRACE(spills ? "spills" : "one run");
    const std::vector<TRow> rows = RandomRows(spills ? 260 : 190, 5);
    auto file = MakeTable(rows);
    file->WriteDirtyRecords();
    file->DiscardRecords();
    SortHost.Dir = spills ? Private : Folder.File("gone");
    ASSERT_EQ(SortRecords(*file, SortHost, Request(true)), std::int32_t(rows.size()));
    const std::vector<std::int32_t> expected = SqliteOrder(rows, true, "SELECT rid FROM t ORDER BY k, rid");
    ExpectSqliteOrder(Rows(*file), rows, expected, false);
    EXPECT_TRUE(PrivateFolderEmpty());
    file.reset();
  }
  SortHost.Dir = Private;
  Host.RecordCount = 100;
  auto file = MakeTable(RandomRows(260, 5));
  file->WriteDirtyRecords();
  file->DiscardRecords();
  SortHost.Dir = Folder.File("gone");
  EXPECT_ANY_THROW(SortRecords(*file, SortHost, Request(false))) << "more than one run needs a run file";
}

// A failing callback in the middle of the merge leaves no run file behind.
TEST_F(RecordSortTest, RunFilesGoAwayWhenTheSortFails) {
  Host.RecordCount = 4;
  auto file = MakeTable(RandomRows(100, 3));
  file->WriteDirtyRecords();
  file->TrimRecordCache();
  TSortRequest request = Request(false);
  request.Grouping = true;
  int calls = 0;
  request.Fold = [&](bool, const std::uint8_t*, std::uint8_t*) {
    if (++calls == 20) throw std::runtime_error("fold failed");
  };
  EXPECT_THROW(SortRecords(*file, SortHost, request), std::runtime_error);
  EXPECT_TRUE(PrivateFolderEmpty());
  EXPECT_EQ(file->RecordsInUse(), 0u);
}

}  // namespace
}  // namespace ldb::datatest

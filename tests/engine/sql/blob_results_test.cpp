// Canned results (joins, sorted copies, unions, INSERT ... SELECT) of tables
// with memo and binary BLOB columns, row by row against SQLite. A cursor holds
// only so many open BLOBs, so every copied value must be let go with its row.
#include <list>
#include <optional>

#include "engine/cursor/cursor_fields.h"
#include "tests/engine/sql/sql_exec_support.h"

namespace ldb::sqltest {
namespace {

constexpr int kFiles = 450;
constexpr int kLongNote = 302;   // a memo over several BLOB blocks
constexpr int kLongData = 425;   // a binary BLOB over several BLOB blocks

// Empty BLOBs are NULL to the engine; the oracle gets NULL for them too.
std::optional<std::string> NoteOf(int id) {
  if (id % 5 == 0) return std::nullopt;
  if (id % 5 == 1) return std::string();
  if (id == kLongNote) {
    std::string text;
    for (int k = 0; text.size() < 3000; ++k) text += "line " + std::to_string(k) + "; ";
    return text;
  }
  return "note " + std::to_string(id);
}

std::optional<std::string> DataOf(int id) {
  if (id % 6 == 0) return std::nullopt;
  if (id % 6 == 1) return std::string();
  std::string bytes;
  const int size = id == kLongData ? 2100 : 3 + id % 9;
  for (int k = 0; k < size; ++k) bytes.push_back(static_cast<char>((id * 31 + k * 7) & 0xFF));
  bytes[1] = '\0';
  return bytes;
}

std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t k = 0; k < size; ++k) {
    text.push_back(kDigits[bytes[k] >> 4]);
    text.push_back(kDigits[bytes[k] & 15]);
  }
  return text;
}

// A result row as "a|b|c": memos as text, binary BLOBs in hex, as the
// oracle's hex() writes them.
TRows ResultRows(TDataCursor& cursor) {
  TRows rows;
  std::vector<std::uint8_t> record(cursor.Layout().RecordSize, 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string row;
    for (int n = 1; n <= cursor.Layout().FieldCount; ++n) {
      const TFieldDescriptor& d = cursor.Fields().GetFieldDescriptor(n);
      std::uint8_t value[256] = {};
      bool isNull = true;
      cursor.Fields().GetField(n, record.data(), isNull, value);
      if (n > 1) row += "|";
      if (isNull) {
        row += "NULL";
      } else if (d.Type() == kFieldBlob) {
        TExpTokenPtr token = MakeExpToken();
        token->FieldNumber = static_cast<std::uint16_t>(n);
        static_cast<IColumnValueSource&>(cursor).FetchColumnValue(record.data(), *token);
        const bool memo = d.Subtype() == kSubtypeMemo;
        const std::size_t size = static_cast<std::size_t>(std::max(token->Size - (memo ? 1 : 0), 0));
        row += memo ? std::string(reinterpret_cast<const char*>(token->Value()), size) : Hex(token->Value(), size);
      } else {
        row += FormatValue(d.Type(), value);
      }
    }
    rows.push_back(row);
  }
  return rows;
}

// The tables are filled once for all tests (in a folder of their own); each
// test opens them in a fresh session.
class SqlBlobResults : public TSqlFixture {
 protected:
  static void TearDownTestSuite() {
    Oracle.reset();
    Shared.reset();
  }

  void SetUp() override {
    TSqlFixture::SetUp();
    const bool fill = Shared == nullptr;
    if (fill) {
      Shared = std::make_unique<lumora_test::TempDir>("lumora_sqlblobs");
      Oracle = std::make_unique<TSqliteOracle>();
    }
    Directory = &Session->OpenDatabase("shared", Shared->Path());
    if (fill) Fill();
  }

  // files: one row per id with a memo and a binary BLOB; links: none for
  // every tenth file, two for every seventh, one for the others.
  void Fill() {
    const char* files = "CREATE TABLE files (ID INTEGER, NAME VARCHAR(20), NOTE MEMO, DATA BLOB, PRIMARY KEY (ID))";
    const char* links = "CREATE TABLE links (ID INTEGER, FILEID INTEGER, TAG VARCHAR(10), PRIMARY KEY (ID))";
    Run(files);
    Run(links);
    Run("CREATE INDEX ByFile ON links (FILEID)");
    Oracle->Exec(files);
    Oracle->Exec(links);
    Oracle->Exec("BEGIN");
    std::list<std::string> kept;
    TQueryStatement& insert = NewStatement();
    insert.Prepare("INSERT INTO files VALUES (?, ?, ?, ?)");
    for (int id = 1; id <= kFiles; ++id) {
      const std::string name = "file" + std::to_string((id * 37) % kFiles);
      TParamValues p;
      p.Int(id);
      p.Text(name);
      AddBlob(p, kSubtypeMemo, NoteOf(id), kept);
      AddBlob(p, 0, DataOf(id), kept);
      insert.Execute(4, p.Descriptors.data(), p.Data.data());
      Oracle->Exec("INSERT INTO files VALUES (" + std::to_string(id) + ", '" + name + "', " +
                   Literal(NoteOf(id), false) + ", " + Literal(DataOf(id), true) + ")");
    }
    TQueryStatement& link = NewStatement();
    link.Prepare("INSERT INTO links VALUES (?, ?, ?)");
    int linkId = 0;
    for (int id = 1; id <= kFiles; ++id) {
      const int count = id % 10 == 0 ? 0 : id % 7 == 0 ? 2 : 1;
      for (int k = 0; k < count; ++k) {
        const std::string tag = "tag" + std::to_string(id % 13);
        TParamValues p;
        p.Int(++linkId);
        p.Int(id);
        p.Text(tag);
        link.Execute(3, p.Descriptors.data(), p.Data.data());
        Oracle->Exec("INSERT INTO links VALUES (" + std::to_string(linkId) + ", " + std::to_string(id) + ", '" + tag +
                     "')");
      }
    }
    Statements.clear();
    Oracle->Exec("COMMIT");
  }

  // A BLOB parameter: its length and the address of its bytes, which must
  // live until the statement has run.
  static void AddBlob(TParamValues& p, std::uint8_t subtype, const std::optional<std::string>& value,
                      std::list<std::string>& kept) {
    kept.push_back(value.value_or(std::string()));
    std::uint8_t reference[12] = {};
    const std::uint32_t length = static_cast<std::uint32_t>(kept.back().size());
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(kept.back().data());
    std::memcpy(reference, &length, 4);
    std::memcpy(reference + 4, &address, 8);
    p.Add(kFieldBlob, reference, sizeof reference, value.has_value());
    p.Descriptors.back().SetSubtype(subtype);
  }

  static std::string Literal(const std::optional<std::string>& value, bool binary) {
    if (!value || value->empty()) return "NULL";
    if (binary) return "X'" + Hex(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()) + "'";
    return "'" + *value + "'";
  }

  TRows Canned(const std::string& sql) {
    TQueryStatement& s = NewStatement();
    s.Prepare(sql);
    EXPECT_FALSE(s.LiveResult) << sql;
    TDataCursor* cursor = s.Execute();
    TRows rows = cursor != nullptr ? ResultRows(*cursor) : TRows{};
    Statements.pop_back();
    return rows;
  }

  // Our rows against the oracle's, in order or as sets.
  void ExpectSameRows(const std::string& sql, const std::string& oracle, bool ordered) {
    TRows ours = Canned(sql);
    TRows expected = Oracle->Rows(oracle);
    if (!ordered) {
      std::sort(ours.begin(), ours.end());
      std::sort(expected.begin(), expected.end());
    }
    ASSERT_FALSE(expected.empty()) << oracle;
    EXPECT_EQ(ours.size(), expected.size()) << sql;
    // Whole rows may be long: name the first that differs, shortened.
    const auto differs = std::mismatch(ours.begin(), ours.end(), expected.begin(), expected.end());
    if (differs.first != ours.end() && differs.second != expected.end())
      ADD_FAILURE() << sql << "\n ours:     " << differs.first->substr(0, 160) << "\n expected: "
                    << differs.second->substr(0, 160);
  }

  static inline std::unique_ptr<lumora_test::TempDir> Shared;
  static inline std::unique_ptr<TSqliteOracle> Oracle;
};

// Every file joined with its links: the memo and the binary BLOB of each
// joined row reach the result, NULL and empty ones as NULL.
TEST_F(SqlBlobResults, JoinedRowsCarryEveryBlob) {
  ExpectSameRows("SELECT f.* FROM files f JOIN links l ON f.ID = l.FILEID",
                 "SELECT f.ID, f.NAME, f.NOTE, nullif(hex(f.DATA), '') FROM files f JOIN links l ON f.ID = l.FILEID",
                 false);
  ExpectSameRows("SELECT * FROM files f INNER JOIN links l ON l.FILEID = f.ID ORDER BY l.ID",
                 "SELECT f.ID, f.NAME, f.NOTE, nullif(hex(f.DATA), ''), l.* FROM files f JOIN links l "
                 "ON l.FILEID = f.ID ORDER BY l.ID",
                 true);
  ExpectSameRows("SELECT f.ID, l.TAG, f.DATA, f.NOTE FROM files f LEFT OUTER JOIN links l ON l.FILEID = f.ID",
                 "SELECT f.ID, l.TAG, nullif(hex(f.DATA), ''), f.NOTE FROM files f LEFT JOIN links l ON l.FILEID = f.ID",
                 false);
}

// The other roads that copy rows into a result: sorting, expressions,
// UNION ALL, and DISTINCT, GROUP BY and aggregates over rows whose BLOBs
// are read for the conditions.
TEST_F(SqlBlobResults, OtherCopyingRoadsCarryEveryBlob) {
  struct TCase {
    const char* sql;
    const char* oracle;
    bool ordered;
  };
  const TCase cases[] = {
      {"SELECT l.ID, f.NOTE, f.DATA FROM links l LEFT OUTER JOIN files f ON f.ID = l.FILEID + 3 WHERE l.ID > 150",
       "SELECT l.ID, f.NOTE, nullif(hex(f.DATA), '') FROM links l LEFT JOIN files f ON f.ID = l.FILEID + 3 "
       "WHERE l.ID > 150",
       false},
      {"SELECT ID, NAME, NOTE, DATA FROM files WHERE ID > 100 ORDER BY NAME DESC",
       "SELECT ID, NAME, NOTE, nullif(hex(DATA), '') FROM files WHERE ID > 100 ORDER BY NAME DESC", true},
      {"SELECT NAME, ID * 2, DATA, NOTE FROM files WHERE NOTE LIKE '%7%' OR DATA IS NULL",
       "SELECT NAME, ID * 2, nullif(hex(DATA), ''), NOTE FROM files WHERE NOTE LIKE '%7%' OR DATA IS NULL", false},
      {"SELECT ID, NOTE, DATA FROM files WHERE ID < 150 UNION ALL SELECT ID, NOTE, DATA FROM files WHERE ID > 300",
       "SELECT ID, NOTE, nullif(hex(DATA), '') FROM files WHERE ID < 150 UNION ALL "
       "SELECT ID, NOTE, nullif(hex(DATA), '') FROM files WHERE ID > 300",
       false},
      {"SELECT DISTINCT l.TAG FROM files f JOIN links l ON l.FILEID = f.ID WHERE f.NOTE IS NOT NULL",
       "SELECT DISTINCT l.TAG FROM files f JOIN links l ON l.FILEID = f.ID WHERE f.NOTE IS NOT NULL", false},
      {"SELECT l.TAG, COUNT(*) FROM files f JOIN links l ON l.FILEID = f.ID WHERE f.DATA IS NOT NULL GROUP BY l.TAG",
       "SELECT l.TAG, COUNT(*) FROM files f JOIN links l ON l.FILEID = f.ID WHERE f.DATA IS NOT NULL GROUP BY l.TAG",
       false},
      {"SELECT COUNT(f.NOTE), COUNT(f.DATA), COUNT(*) FROM files f JOIN links l ON l.FILEID = f.ID",
       "SELECT COUNT(f.NOTE), COUNT(f.DATA), COUNT(*) FROM files f JOIN links l ON l.FILEID = f.ID", true},
  };
  for (const TCase& c : cases) ExpectSameRows(c.sql, c.oracle, c.ordered);
}

// A UNION without ALL drops duplicate rows by sorting on every column; a
// BLOB column cannot be compared there and is refused, as under DISTINCT.
TEST_F(SqlBlobResults, UnionWithoutAllRefusesBlobColumns) {
  EXPECT_EQ(ErrorOf("SELECT ID, NOTE FROM files WHERE ID < 5 UNION SELECT ID, NOTE FROM files WHERE ID > 445"),
            "Invalid BLOB column 'NOTE' specified in UNION query");
  ExpectSameRows("SELECT ID, NAME FROM files WHERE ID < 300 UNION SELECT ID, NAME FROM files WHERE ID > 200",
                 "SELECT ID, NAME FROM files WHERE ID < 300 UNION SELECT ID, NAME FROM files WHERE ID > 200", false);
}

// The long values survive the copy whole.
TEST_F(SqlBlobResults, LongValuesAreCopiedWhole) {
  const std::string ids = std::to_string(kLongNote) + ", " + std::to_string(kLongData);
  ExpectSameRows("SELECT f.ID, f.NOTE, f.DATA FROM files f JOIN links l ON f.ID = l.FILEID WHERE f.ID IN (" + ids + ")",
                 "SELECT f.ID, f.NOTE, nullif(hex(f.DATA), '') FROM files f JOIN links l ON f.ID = l.FILEID "
                 "WHERE f.ID IN (" + ids + ")",
                 false);
  const TRows rows = Canned("SELECT f.NOTE FROM files f JOIN links l ON f.ID = l.FILEID WHERE f.ID = " +
                            std::to_string(kLongNote));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], *NoteOf(kLongNote));
}

// INSERT ... SELECT from a join (a canned result) and from one table (a
// live one), then the copy read back: every row's BLOBs were written.
TEST_F(SqlBlobResults, InsertSelectCopiesBlobs) {
  const char* copy = "CREATE TABLE copy (ID INTEGER, LINK INTEGER, NOTE MEMO, DATA BLOB, PRIMARY KEY (LINK))";
  Run(copy);
  Oracle->Exec(copy);
  for (const char* fill : {"INSERT INTO copy SELECT f.ID, l.ID, f.NOTE, f.DATA FROM files f JOIN links l ON f.ID = l.FILEID",
                           "INSERT INTO copy SELECT ID, ID + 5000, NOTE, DATA FROM files"}) {
    const std::int32_t written = Run(fill);
    Oracle->Exec(fill);
    EXPECT_EQ(written, Oracle->Changes()) << fill;
  }
  ExpectSameRows("SELECT ID, LINK, NOTE, DATA FROM copy ORDER BY LINK",
                 "SELECT ID, LINK, NOTE, nullif(hex(DATA), '') FROM copy ORDER BY LINK", true);
  Run("DROP TABLE copy");
  Oracle->Exec("DROP TABLE copy");
}

}  // namespace
}  // namespace ldb::sqltest

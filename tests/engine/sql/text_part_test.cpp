// OCCURS of a text in a memo or string column answered with the full-text
// index's help gives the rows that the same statement gives on a table
// without the index, and those SQLite's instr gives: random tables, before
// and after rows change, with and without case, with a second condition, an
// order and a row limit, and as a count; and the walk along the leaves of a
// look-up, which reads them from their disk images, against damage.
#include <fstream>
#include <random>

#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/text_index_words.h"
#include "engine/files/index_file.h"

#include "tests/engine/sql/sql_exec_support.h"
#include "tests/engine/cursor/cursor_test_access.h"
#include "tests/support/files_and_tools.h"

namespace ldb::sqltest {
namespace {

class TextPartDifferential : public TSqlFixture {
 protected:
  void SetUp() override {
    TSqlFixture::SetUp();
    Run("CREATE TABLE x (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID) TEXT INDEX (M, S))");
    Run("CREATE TABLE y (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID))");
    Oracle.Exec("CREATE TABLE x (ID INTEGER, D INTEGER, M TEXT, S TEXT, PRIMARY KEY (ID))");
  }

  std::string Text(int words, int maxLength) {
    static const std::string kWords[] = {"Sunset", "sunset's", "sun-set", "SUNSETS", "don't", "The",   "the",
                                         "then",   "x_y",      "cat",     "e-mail",  "a",     "sun'set",
                                         std::string(62, 'q') + "TailEnd"};
    std::string text;
    for (int w = 0; w < words; ++w) {
      const std::string& word = kWords[Random() % (sizeof kWords / sizeof kWords[0])];
      text += (text.empty() ? "" : (Random() % 3 == 0 ? ", " : " ")) + word;
    }
    if (int(text.size()) > maxLength) text.resize(std::size_t(maxLength));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  std::string Value(int maxWords, int maxLength) {
    const std::string text = Text(1 + int(Random() % unsigned(maxWords)), maxLength);
    return Random() % 6 == 0 || text.empty() ? "NULL" : "'" + Quoted(text) + "'";
  }
  static std::string Quoted(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
  // The engine's OCCURS condition for a search text in a column, with or
  // without case, and the oracle's (OCCURS of a NULL text is 0, where instr
  // gives NULL).
  static std::pair<std::string, std::string> Conditions(const std::string& p, const std::string& column, bool anyCase) {
    std::string upper = p;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (anyCase)
      return {"OCCURS(UPPER('" + Quoted(p) + "') IN UPPER(" + column + ")) > 0",
              "IFNULL(instr(upper(" + column + "), '" + Quoted(upper) + "'), 0) > 0"};
    return {"OCCURS('" + Quoted(p) + "' IN " + column + ") > 0",
            "IFNULL(instr(" + column + ", '" + Quoted(p) + "'), 0) > 0"};
  }
  void Both(const std::string& sql) {
    for (const char* table : {"x", "y"}) {
      std::string mine = sql;
      mine.replace(mine.find("@"), 1, table);
      Run(mine);
    }
    std::string theirs = sql;
    theirs.replace(theirs.find("@"), 1, "x");
    Oracle.Exec(theirs);
  }
  void Fill(int rows) {
    for (int id = 1; id <= rows; ++id)
      Both("INSERT INTO @ VALUES (" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
           Value(12, 400) + ", " + Value(3, 24) + ")");
  }

  // The statement with @ for the table on both engine tables, and the
  // oracle's form.
  void Compare(const std::string& engine, const std::string& oracle, bool ordered, std::int32_t maxRows = -1) {
    std::string onX = engine, onY = engine;
    onX.replace(onX.find("@"), 1, "x");
    onY.replace(onY.find("@"), 1, "y");
    TRows indexed = Query(onX, maxRows), plain = Query(onY, maxRows);
    TRows theirs = Oracle.Rows(oracle);
    if (maxRows >= 0 && theirs.size() > std::size_t(maxRows)) theirs.resize(std::size_t(maxRows));
    if (!ordered) {
      std::sort(indexed.begin(), indexed.end());
      std::sort(plain.begin(), plain.end());
      std::sort(theirs.begin(), theirs.end());
    }
    EXPECT_EQ(indexed, plain) << onX;
    EXPECT_EQ(indexed, theirs) << onX;
  }

  void CompareAll() {
    const char* const patterns[] = {"sunset", "SUN", "un", "ont", "x_y", "he", "n-s", "n's", "tailend", "qqqqq", "zz"};
    for (const char* p : patterns) {
      for (const char* column : {"M", "S"}) {
        for (bool anyCase : {true, false}) {
          const auto [mine, theirs] = Conditions(p, column, anyCase);
          SCOPED_TRACE(mine);
          Compare("SELECT ID FROM @ WHERE " + mine, "SELECT ID FROM x WHERE " + theirs, false);
          Compare("SELECT ID, D FROM @ WHERE " + mine + " AND D > 20",
                  "SELECT ID, D FROM x WHERE " + theirs + " AND D > 20", false);
          Compare("SELECT ID FROM @ WHERE NOT (" + mine + ")", "SELECT ID FROM x WHERE NOT (" + theirs + ")", false);
          Compare("SELECT COUNT(*) FROM @ WHERE " + mine, "SELECT COUNT(*) FROM x WHERE " + theirs, true);
          Compare("SELECT ID, D FROM @ WHERE " + mine + " ORDER BY D, ID",
                  "SELECT ID, D FROM x WHERE " + theirs + " ORDER BY D, ID", true, 7);
        }
      }
    }
  }

  std::mt19937 Random{20261215};
  TSqliteOracle Oracle;
};

TEST_F(TextPartDifferential, IndexedTablesGiveThePlainRowsBeforeAndAfterChanges) {
  Fill(300);
  CompareAll();
  // Texts change, rows go and come: the index follows, and so do the answers.
  for (int id = 1; id <= 300; id += 7) Both("UPDATE @ SET M = " + Value(12, 400) + " WHERE ID = " + std::to_string(id));
  for (int id = 3; id <= 300; id += 11) Both("DELETE FROM @ WHERE ID = " + std::to_string(id));
  for (int id = 301; id <= 340; ++id)
    Both("INSERT INTO @ VALUES (" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
         Value(12, 400) + ", " + Value(3, 24) + ")");
  CompareAll();
  // The cases find rows, and not every row.
  const TRows some = Query("SELECT ID FROM x WHERE OCCURS(UPPER('sunset') IN UPPER(M)) > 0");
  EXPECT_FALSE(some.empty());
  EXPECT_LT(some.size(), Query("SELECT ID FROM x").size());
  EXPECT_FALSE(Query("SELECT ID FROM x WHERE OCCURS(UPPER('tailend') IN UPPER(M)) > 0").empty());
}

// The rows a word look-up names without reading each hit's record: the
// word at a record's start or end, in another case, records deleted,
// texts changed after the index was filled, an empty table, an order with
// ties (D repeats). Then an entry of the word naming another record: a
// statement serves the rows of the sound index or fails, never that record.
TEST_F(TextPartDifferential, WordLookUpsServeTheirRowsOrFailOnDamage) {
  const std::string texts[] = {"sunset over the bay", "the bay at SUNSET", "Sunsets, late", "bay, no word",
                               "sun set",             "a sunSet",          "bay",           "x SUNSET x"};
  const auto fill = [&](int rows) {
    for (int id = 1; id <= rows; ++id)
      Both("INSERT INTO @ VALUES (" + std::to_string(id) + ", " + std::to_string(id % 3) + ", '" +
           texts[std::size_t(id) % std::size(texts)] + "', '" + texts[std::size_t(id * 5) % std::size(texts)] + "')");
  };
  const auto compare = [&] {
    for (const char* column : {"M", "S"}) {
      for (bool anyCase : {true, false}) {
        const auto [mine, theirs] = Conditions("sunset", column, anyCase);
        SCOPED_TRACE(mine);
        Compare("SELECT COUNT(*) FROM @ WHERE " + mine, "SELECT COUNT(*) FROM x WHERE " + theirs, true);
        Compare("SELECT ID, D FROM @ WHERE " + mine + " ORDER BY D, ID",
                "SELECT ID, D FROM x WHERE " + theirs + " ORDER BY D, ID", true);
        Compare("SELECT ID, D FROM @ WHERE " + mine + " ORDER BY D, ID", "SELECT ID, D FROM x WHERE " + theirs +
                " ORDER BY D, ID", true, 5);
      }
    }
  };
  // The IDs from `from` on in steps of `step`, as an IN list.
  const auto every = [](int from, int step) {
    std::string list;
    for (int id = from; id <= 40; id += step) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return "(" + list + ")";
  };
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"an empty table", [] {}},
      {"rows filled", [&] { fill(40); }},
      {"rows deleted", [&] { Both("DELETE FROM @ WHERE ID IN " + every(1, 4)); }},
      {"texts changed", [&] {
         Both("UPDATE @ SET M = 'bay' WHERE ID IN " + every(5, 5));
         Both("UPDATE @ SET M = 'SunSet at the end' WHERE ID IN " + every(2, 5));
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    change();
    compare();
  }

  // The entry of a record holding the word is pointed at a record that
  // holds neither it nor a word containing it.
  const std::string sql = "SELECT ID, D FROM x WHERE OCCURS(UPPER('sunset') IN UPPER(M)) > 0 ORDER BY D, ID";
  const TRows sound = Query(sql);
  ASSERT_FALSE(sound.empty());
  {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("x");
    cursor.Open();
    const std::int32_t records = TCursorTestAccess::PhysicalRecordCount(cursor);
    std::int32_t holder = 0, other = 0;
    std::int32_t holderId = 0;
    TRecordsBitmap bits;
    bits.SetSize(records);
    bits.ClearAll();
    cursor.TextIndex().AddTextWordRecords(3, "SUNSET", bits);
    TRecordsBitmap parts;
    parts.SetSize(records);
    parts.ClearAll();
    cursor.TextIndex().AddTextPartRecords(3, "SUNSET", parts, false);
    for (std::int32_t n = 1; n <= records && (holder == 0 || other == 0); ++n) {
      TRecord* record = nullptr;
      ASSERT_TRUE(TCursorTestAccess::GetRecord(cursor, n, record, false, true));
      const std::uint8_t* image = record->GetBuffer();
      const std::int32_t id = GetRecordIDOf(image);
      const bool live = image[0] == 0;
      TCursorTestAccess::ReleaseRecord(cursor, record);
      if (!live) continue;
      if (bits.IsSet(n) && holder == 0) {
        holder = n;
        holderId = id;
      } else if (!parts.IsSet(n) && other == 0) {
        other = n;
      }
    }
    ASSERT_GT(holder, 0);
    ASSERT_GT(other, 0);
    std::uint8_t key[kTextKeySize];
    BuildTextKey(0, 0, 3, "SUNSET", holderId, key);
    TCursorTestAccess::SetIndexSlot(cursor, kTextIndexSlot);
    cursor.Maintenance().RemoveKey(key);
    cursor.Maintenance().InsertKey(key, other);
    cursor.Close();
  }
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "copied");
    TRows rows;
    try {
      rows = Query(sql, -1, live);
    } catch (const ELDBEngineError& e) {
      EXPECT_EQ(e.ErrorCode, LDB_INDEXCORRUPT);
      continue;
    }
    EXPECT_EQ(rows, sound);
  }
}

// A part look-up walks the leaves after its descent from their disk images
// (the cache keeps none of them), and damage met in such a leaf is the
// index corruption error: each case spoils one leaf well inside the chain
// of the memo's keys in the file, and the look-up must fail, never read
// past the page or serve what the leaf says.
TEST_F(TextPartDifferential, LeavesReadFromTheirImagesStayOutOfTheCacheAndShowDamage) {
  // Words of a few records each, which the walk steps over entry by entry,
  // and two long runs of words that hold the part.
  constexpr int kRows = 900;
  const auto holds = [](int id) { return id % 2 == 0 || id % 3 == 0; };
  for (int id = 1; id <= kRows; ++id) {
    std::string text = "a" + std::to_string(id) + " b" + std::to_string(id / 2) + " c" + std::to_string(id / 4) +
                       " d" + std::to_string(id / 8) + " t" + std::to_string(id);
    if (id % 3 == 0) text += " sunset";
    if (id % 2 == 0) text += " sunsets";
    Run("INSERT INTO x VALUES (" + std::to_string(id) + ", 0, '" + text + "', 'bay')");
  }
  Statements.clear();
  const std::string idx = Dir.Path() + "/x.IDX";
  // The memo's leaves in key order (field 3 of the keys).
  std::vector<std::int32_t> leaves;
  {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("x");
    cursor.Open();
    TCursorTestAccess::SetIndexSlot(cursor, kTextIndexSlot);
    std::uint8_t low[kTextKeySize];
    BuildTextKey(0, 0, 3, {}, INT32_MIN, low);
    TPage leaf(&cursor.GetTable()->IndexFile());
    int entry = 0;
    std::int64_t recordNo = 0;
    cursor.IndexWalk().DescendTo(low, true, leaf, entry, recordNo);
    do {
      if (std::memcmp(leaf.GetEntryKey(1), low, kTextKeyWordOffset) != 0) break;
      leaves.push_back(std::int32_t(leaf.PageNumber));
    } while (cursor.IndexWalk().NextLeafPage(leaf, entry));
    cursor.Close();
  }
  ASSERT_GE(leaves.size(), 8u);
  const std::vector<std::uint8_t> sound = lumora_test::ReadFileBytes(idx);
  // The part look-up of the memo over a cold cache: its bits, and the pages
  // of the text index it left cached.
  const auto lookUp = [&](bool exclusive, TRecordsBitmap& bits) {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("x");
    cursor.Options().Exclusive = exclusive;
    cursor.Open();
    bits.SetSize(TCursorTestAccess::PhysicalRecordCount(cursor));
    bits.ClearAll();
    cursor.TextIndex().AddTextPartRecords(3, "SUNSET", bits, false);
    const int cached = cursor.GetTable()->IndexFile().CachedPageCount(kTextIndexSlot);
    cursor.Close();
    return cached;
  };
  TRecordsBitmap found;
  // The root, an interior level or two and the leaf of the descent; an
  // exclusive cursor's cache would have room for every leaf.
  EXPECT_LE(lookUp(true, found), 4);
  ASSERT_EQ(found.Size(), kRows);
  for (std::int32_t n = 1; n <= kRows; ++n) EXPECT_EQ(found.IsSet(n), holds(n)) << n;

  // A leaf well inside the chain, whose first two keys share their word
  // (the order case spoils the first one's record ID).
  std::int32_t target = 0;
  for (std::size_t i = 2; i + 2 < leaves.size() && target == 0; ++i) {
    TPageIndexInfo info;
    info.KeySize = kTextKeySize;
    info.Compression = kcBoth;
    TPackedLeafReader reader(sound.data() + std::size_t(leaves[i]) * kIndexPageSize, info, INT32_MAX);
    const std::uint8_t* key = nullptr;
    std::int32_t link = 0;
    if (reader.Next(key, link) && reader.Next(key, link) && reader.Shared() >= kTextKeyRecordIdOffset)
      target = leaves[i];
  }
  ASSERT_NE(target, 0);
  const std::size_t at = std::size_t(target) * kIndexPageSize;
  const std::size_t earlier = std::size_t(leaves[1]) * kIndexPageSize;
  // The first entry packs no shared bytes: its counts, the key's bytes
  // before the record ID (less the trailing zeros), the ID and the link.
  const std::size_t firstId = at + 13 + 2 + std::size_t(kTextKeyRecordIdOffset - sound[at + 14]);
  struct TCase {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  const std::vector<TCase> cases = {
      {"the first key above the second", [&](auto& f) { std::fill_n(f.begin() + std::ptrdiff_t(firstId), 4, 0xFF); }},
      {"a link of no record", [&](auto& f) { std::fill_n(f.begin() + std::ptrdiff_t(firstId + 4), 4, 0); }},
      {"keys below the leaf before's", [&](auto& f) {
         // An earlier leaf's entries under this leaf's kind and links.
         std::copy_n(sound.begin() + std::ptrdiff_t(earlier + 13), kEntryAreaSize, f.begin() + std::ptrdiff_t(at + 13));
         std::copy_n(sound.begin() + std::ptrdiff_t(earlier + 1), 2, f.begin() + std::ptrdiff_t(at + 1));
         std::copy_n(sound.begin() + std::ptrdiff_t(earlier + 11), 2, f.begin() + std::ptrdiff_t(at + 11));
       }},
      {"no link back to the leaf before", [&](auto& f) { StoreLE32(f.data() + at + 3, leaves[0]); }},
      {"a next leaf that is itself", [&](auto& f) { StoreLE32(f.data() + at + 7, target); }},
      {"a next leaf past the file", [&](auto& f) { StoreLE32(f.data() + at + 7, 0x7FFFFFF0); }},
      {"a root among the leaves", [&](auto& f) { f[at] = pkRootLeaf; }},
      {"an interior kind", [&](auto& f) { f[at] = pkInternal; }},
      {"no entries", [&](auto& f) { f[at + 1] = f[at + 2] = 0; }},
      {"more entries than the bytes hold", [&](auto& f) { StoreLE16(f.data() + at + 1, 4000); }},
      {"used bytes past the entries",
       [&](auto& f) { StoreLE16(f.data() + at + 11, std::uint16_t(LoadLE16(f.data() + at + 11) + 7)); }},
      {"used bytes past the page", [&](auto& f) { StoreLE16(f.data() + at + 11, 0xFFFF); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> spoilt = sound;
    c.spoil(spoilt);
    lumora_test::WriteFileBytes(idx, spoilt);
    for (bool exclusive : {false, true}) {
      TRecordsBitmap bits;
      try {
        lookUp(exclusive, bits);
        ADD_FAILURE() << "served " << bits.CountSet() << " records";
      } catch (const ELDBEngineError& e) {
        EXPECT_EQ(e.ErrorCode, LDB_INDEXCORRUPT);
      }
    }
  }
  lumora_test::WriteFileBytes(idx, sound);
  TRecordsBitmap again;
  lookUp(false, again);
  EXPECT_EQ(again.CountSet(), found.CountSet());
}

// Texts made byte by byte against three tables: one whose index marks the
// records its words cannot stand for, one whose index was filled without
// marks (as an older writer leaves it), and one without a text index.
class TextMarksDifferential : public TextPartDifferential {
 protected:
  void SetUp() override {
    TextPartDifferential::SetUp();
    Run("CREATE TABLE z (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID) TEXT INDEX (M, S))");
    Run("CREATE TABLE w (ID INTEGER, D INTEGER, M MEMO, S VARCHAR(24), PRIMARY KEY (ID))");
    // An index made before the marks carries zero in their byte.
    SetMarksByte("z", 0);
  }

  std::string IndexFile(const std::string& table) { return Dir.Path() + "/" + table + ".IDX"; }
  static constexpr std::streamoff kMarksAt =
      idxhdr::kDescriptors + kTextIndexSlot * kIndexDescriptorSize + TIndexDescriptor::kTextMarks;
  void SetMarksByte(const std::string& table, char value) {
    std::fstream f(IndexFile(table), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << IndexFile(table);
    f.seekp(kMarksAt);
    f.put(value);
  }
  int MarksByte(const std::string& table) {
    std::ifstream f(IndexFile(table), std::ios::binary);
    f.seekg(kMarksAt);
    return f.get();
  }

  // Pieces run together make words joined over dropped bytes and words over
  // the longest length; gaps end words.
  std::string RawText() {
    static const std::string kPieces[] = {"sun",  "set",  "Sunset", "the", "THEN", "a",     "x_y",  "\xE9t\xE9",
                                          "\xC9T\xC9", "'", "!",   "\"",  "@",    "\xFF",  "^",    std::string(58, 'q'),
                                          "Q",    "zz",   "don"};
    static const std::string kGaps[] = {" ", ", ", "\n", "-", ". "};
    std::string text;
    const int pieces = int(Random() % 16);
    for (int i = 0; i < pieces; ++i) {
      if (!text.empty() && Random() % 3 != 0) text += kGaps[Random() % (sizeof kGaps / sizeof kGaps[0])];
      text += kPieces[Random() % (sizeof kPieces / sizeof kPieces[0])];
    }
    return text;
  }
  std::string RawValue(std::size_t maxLength) {
    std::string text = RawText();
    if (text.size() > maxLength) text.resize(maxLength);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return Random() % 7 == 0 || text.empty() ? "NULL" : "'" + Quoted(text) + "'";
  }
  void Row(const std::string& into, int id) {
    All("INSERT INTO " + into + " VALUES (" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
        RawValue(400) + ", " + RawValue(24) + ")");
  }
  // The statement with @ on x, y and z (and the oracle's table).
  void All(const std::string& sql) {
    for (const char* table : {"x", "y", "z"}) {
      std::string mine = sql;
      mine.replace(mine.find("@"), 1, table);
      Run(mine);
    }
    std::string theirs = sql;
    theirs.replace(theirs.find("@"), 1, "x");
    if (theirs.find(" FROM w") == std::string::npos) Oracle.Exec(theirs);
  }

  void CompareRows(const std::string& engine, const std::string& oracle, bool withOracle) {
    auto on = [&](const char* table) {
      std::string sql = engine;
      sql.replace(sql.find("@"), 1, table);
      TRows rows = Query(sql);
      std::sort(rows.begin(), rows.end());
      return rows;
    };
    const TRows plain = on("y");
    EXPECT_EQ(on("x"), plain) << engine;
    EXPECT_EQ(on("z"), plain) << engine;
    if (!withOracle) return;
    TRows theirs = Oracle.Rows(oracle);
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(plain, theirs) << engine;
  }

  void CompareSearches() {
    const std::string searches[] = {"sunset", "SUN",  "unse", "nse",  "the",  "hen",  "x_y",  "qqqq", "QZZ",
                                    "qz",     "zzs",  "dont", "ns",   "n's",  "s",    "%",    "_",    "\xC9T",
                                    "\xE9",   "t\xE9", "*",   "sun*", "a",    "ZZQ"};
    for (const std::string& p : searches) {
      const bool ascii = std::all_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
      for (const char* column : {"M", "S"}) {
        for (bool anyCase : {true, false}) {
          const auto [mine, theirs] = Conditions(p, column, anyCase);
          SCOPED_TRACE(mine);
          CompareRows("SELECT ID FROM @ WHERE " + mine, "SELECT ID FROM x WHERE " + theirs, ascii);
          CompareRows("SELECT ID FROM @ WHERE " + mine + " AND D > 20",
                      "SELECT ID FROM x WHERE " + theirs + " AND D > 20", ascii);
          CompareRows("SELECT ID FROM @ WHERE NOT (" + mine + ")", "SELECT ID FROM x WHERE NOT (" + theirs + ")",
                      ascii);
          CompareRows("SELECT COUNT(*) FROM @ WHERE " + mine + " OR D = 3",
                      "SELECT COUNT(*) FROM x WHERE " + theirs + " OR D = 3", ascii);
        }
      }
    }
  }

  // Whether a verify run finds the table sound: its indexes, and the BLOB
  // blocks the memo changes gave back.
  bool IndexesSound(const std::string& table, std::vector<std::string>& findings) {
    Statements.clear();
    TDataCursor check(*Directory);
    check.SetTableName(table);
    check.Options().Exclusive = true;
    check.Callbacks().SetVerifyLogCallback([&](TDataCursor&, const std::string& line) {
      if (line.rfind("Verification of table", 0) != 0) findings.push_back(line);
    });
    return check.Maintenance().VerifyTable(true, false, false, false, false) && findings.empty();
  }
};

TEST_F(TextMarksDifferential, MarkedAndUnmarkedIndexesGiveThePlainRowsThroughChanges) {
  for (int id = 1; id <= 250; ++id) Row("@", id);
  CompareSearches();
  for (int id = 1; id <= 250; id += 5) All("UPDATE @ SET M = " + RawValue(400) + " WHERE ID = " + std::to_string(id));
  for (int id = 2; id <= 250; id += 9) All("DELETE FROM @ WHERE ID = " + std::to_string(id));
  // Rows that come in one statement from another table.
  for (int id = 1001; id <= 1040; ++id) {
    const std::string values = "(" + std::to_string(id) + ", " + std::to_string(Random() % 40) + ", " +
                               RawValue(400) + ", " + RawValue(24) + ")";
    Run("INSERT INTO w VALUES " + values);
    Oracle.Exec("INSERT INTO x VALUES " + values);
  }
  All("INSERT INTO @ SELECT ID, D, M, S FROM w");
  CompareSearches();
  // Only the new index carries marks, and the changes kept its flag.
  EXPECT_EQ(MarksByte("x"), 1);
  EXPECT_EQ(MarksByte("z"), 0);
  // Verify expects the marks where the flag says so, and not elsewhere; the
  // plain table came through the same changes sound as well.
  for (const char* table : {"x", "y", "z"}) {
    std::vector<std::string> findings;
    EXPECT_TRUE(IndexesSound(table, findings)) << table << ::testing::PrintToString(findings);
  }
  // A rebuild of the older index gives every record its mark, and the flag.
  {
    Statements.clear();
    TDataCursor rebuild(*Directory);
    rebuild.SetTableName("z");
    rebuild.Options().Exclusive = true;
    rebuild.Maintenance().VerifyTable(false, false, false, false, true);
  }
  EXPECT_EQ(MarksByte("z"), 1);
  std::vector<std::string> rebuilt;
  EXPECT_TRUE(IndexesSound("z", rebuilt)) << ::testing::PrintToString(rebuilt);
  CompareSearches();
  // The marked records are found: a mark key gone is damage.
  const TRows marked = Query("SELECT ID FROM x WHERE OCCURS(UPPER('ZZQ') IN UPPER(M)) > 0");
  ASSERT_FALSE(marked.empty());
  {
    TDataCursor cursor(*Directory);
    cursor.SetTableName("x");
    cursor.Options().Exclusive = true;
    cursor.Open();
    TRecordsBitmap bits;
    bits.SetSize(TCursorTestAccess::PhysicalRecordCount(cursor));
    bits.ClearAll();
    cursor.TextIndex().AddTextWordRecords(3, {}, bits);
    const std::int32_t first = bits.NextSet(0);
    ASSERT_GT(first, 0);
    TRecord* record = nullptr;
    ASSERT_TRUE(TCursorTestAccess::GetRecord(cursor, first, record, false, true));
    const std::int32_t id = GetRecordIDOf(record->GetBuffer());
    TCursorTestAccess::ReleaseRecord(cursor, record);
    std::uint8_t key[kTextKeySize];
    BuildTextKey(0, 0, 3, {}, id, key);
    TCursorTestAccess::SetIndexSlot(cursor, kTextIndexSlot);
    cursor.Maintenance().RemoveKey(key);
    cursor.Close();
  }
  std::vector<std::string> findings;
  EXPECT_FALSE(IndexesSound("x", findings)) << ::testing::PrintToString(findings);
}

}  // namespace
}  // namespace ldb::sqltest

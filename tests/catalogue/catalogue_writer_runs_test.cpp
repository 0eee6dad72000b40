// The catalogue writer builds each index from the sorted keys of all rows at
// the end of the write. A catalogue written so must be the one that filing
// every key as its row goes in gives: the same records in the order of every
// index, tables that verify clean, the same records under every word of the
// full-text index, and the same answers to the search pages' text searches,
// with and without case.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/catalogue_schema.h"
#include "engine/components/ldb_database.h"
#include "engine/components/ldb_query.h"
#include "engine/components/ldb_session.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/records_bitmap.h"
#include "engine/tables/data_table.h"
#include "tests/support/temp_dir.h"
#include "catalogue/catalogue_writer.h"

namespace catalogue {
namespace {

// Generated rows, and descriptions whose words a key run could get wrong:
// spellings of one word in several cases, stop words, a word longer than a
// key holds, Windows-1252 letters in both cases, punctuation, none at all.
CatalogueRows Rows() {
  CatalogueRows rows = GenerateCatalogueRows(1200, 5);
  const char* const descriptions[] = {
      "The cat, the CAT and the Cat",
      "the and of",
      "Cat catalogue CATS cat",
      "\xC4rger \xE4rger \xC4RGER caf\xE9 CAF\xC9 cafe",
      "don't e-mail 3.5 #hash% &amp; x+y",
      "",
      "  blanks   around  ",
      "supercalifragilisticexpialidocious-and-then-some-more-letters-to-pass-sixty tail",
      "supercalifragilisticexpialidocious-and-then-some-more-letters-to-pass-sixty-too",
      "sunset SUNSET Sunset beach",
  };
  for (std::size_t i = 0; i < rows.Files.size(); i += 97) {
    rows.Files[i].Description = descriptions[(i / 97) % std::size(descriptions)];
  }
  return rows;
}

struct TWritten {
  explicit TWritten(const std::string& dir, const std::string& name) {
    session.SetSessionName(name);
    session.SetPrivateDir(dir);
    session.SetActive(true);
    database.SetSessionName(name);
    database.SetDatabaseName(name + "DB");
    database.SetDirectory(dir);
    database.Open();
  }
  ldb::TLDBSession session;
  ldb::TLDBDatabase database;
};

// Each index's name with the record images in its order.
std::map<std::string, std::vector<std::vector<std::uint8_t>>> RecordsByIndex(TWritten& w, const TableSchema& s) {
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> out;
  ldb::TDataCursor cursor(w.database.Handle());
  cursor.SetTableName(s.File.substr(0, s.File.size() - 4));
  cursor.Open();
  for (const ldb::TIndexDef& index : s.Indexes) {
    // The primary index goes by the empty name.
    cursor.SetIndexName(index.Has(ldb::ixPrimary) ? std::string() : index.Name);
    auto& records = out[index.Name];
    std::vector<std::uint8_t> image(std::size_t(cursor.Layout().RecordSize));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(image.data()) == ldb::LDB_NONE) records.push_back(image);
  }
  return out;
}

bool VerifiesClean(TWritten& w, const TableSchema& s) {
  ldb::TDataCursor cursor(w.database.Handle());
  cursor.SetTableName(s.File.substr(0, s.File.size() - 4));
  cursor.Options().Exclusive = true;
  return cursor.Maintenance().VerifyTable(true, false, false, false, false);
}

// The files a description search finds, as the search pages ask for them.
std::vector<std::int32_t> Found(TWritten& w, const std::string& text, bool matchCase) {
  ldb::TLDBQuery q;
  q.SetSessionName(w.session.SessionName());
  q.SetDatabaseName(w.database.DatabaseName());
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  quoted += "'";
  q.SetSQLText(matchCase ? "SELECT FileID FROM \"KRV_File.DAT\" WHERE OCCURS(" + quoted + " IN Description) > 0"
                         : "SELECT FileID FROM \"KRV_File.DAT\" WHERE OCCURS(UPPER(" + quoted +
                               ") IN UPPER(Description)) > 0");
  q.Open();
  std::vector<std::int32_t> ids;
  for (q.First(); !q.Eof(); q.Next()) ids.push_back(std::int32_t(q.FieldByName("FileID").AsInteger()));
  q.Close();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The records the full-text index files under each word of the texts (cut
// at blanks and at punctuation), the empty word of the marks included.
std::map<std::string, std::vector<std::int32_t>> RecordsByWord(TWritten& w, const CatalogueRows& rows) {
  std::set<std::string> words = {""};
  for (const CatalogueFileRow& f : rows.Files) {
    std::string word;
    for (const char c : f.Description + " ") {
      if (c == ' ' || c == ',' || c == '-' || c == '.' || c == '+' || c == '#' || c == '%' || c == ';') {
        words.insert(word);
        word.clear();
      } else {
        word += c;
      }
    }
  }
  ldb::TDataCursor cursor(w.database.Handle());
  cursor.SetTableName("KRV_File");
  cursor.Open();
  const int field = cursor.GetTable()->DataFile().FieldNumberByName("Description");
  std::map<std::string, std::vector<std::int32_t>> out;
  for (const std::string& word : words) {
    ldb::TRecordsBitmap bits;
    bits.SetSize(std::int32_t(rows.Files.size()));
    bits.ClearAll();
    cursor.TextIndex().AddTextWordRecords(field, word, bits);
    std::vector<std::int32_t>& records = out[word];
    for (std::int32_t n = bits.NextSet(0); n > 0; n = bits.NextSet(n)) records.push_back(n);
  }
  return out;
}

TEST(CatalogueWriterRuns, SortedBuildsWriteTheCatalogueThatKeyByKeyFilingWrites) {
  lumora_test::TempDir runsDir, rowsDir;
  const CatalogueRows rows = Rows();
  const std::string runs = runsDir.Path(), byRow = rowsDir.Path();
  WriteCatalogue(rows, runs);
  WriteCatalogue(rows, byRow, {}, WriterOptions{.KeysRowByRow = true});
  TWritten a(runs, "RunsWritten"), b(byRow, "RowsWritten");
  for (const TableSchema& s : CatalogueTables()) {
    if (s.InMemory) continue;
    SCOPED_TRACE(s.File);
    EXPECT_TRUE(VerifiesClean(a, s));
    EXPECT_TRUE(VerifiesClean(b, s));
    const auto expected = RecordsByIndex(b, s);
    const auto actual = RecordsByIndex(a, s);
    for (const auto& [name, records] : expected) {
      EXPECT_EQ(actual.at(name).size(), records.size()) << name;
      EXPECT_TRUE(actual.at(name) == records) << name;
    }
  }
  const auto wordRecords = RecordsByWord(a, rows);
  for (const auto& [word, records] : RecordsByWord(b, rows)) EXPECT_EQ(wordRecords.at(word), records) << word;
  struct Search {
    const char* text;
    bool matchCase;
  } searches[] = {{"cat", false},        {"CAT", true},         {"Cat", true},     {"the", false},
                  {"garden", false},     {"\xE4rger", false},   {"caf\xE9", true}, {"e-mail", false},
                  {"sunset beach", false}, {"supercalifragilisticexpialidocious-and-then-some-more-letters-to-pass", false},
                  {"zebu", false},       {"ca", false}};
  for (const Search& search : searches) {
    SCOPED_TRACE(search.text);
    const std::vector<std::int32_t> expected = Found(b, search.text, search.matchCase);
    EXPECT_EQ(Found(a, search.text, search.matchCase), expected);
  }
  // The searches find something: the comparison is not between two nothings.
  EXPECT_FALSE(Found(a, "cat", false).empty());
  EXPECT_FALSE(Found(a, "\xE4rger", false).empty());
}

// The folders' and keywords' name indexes come from the sorted names too,
// in full pages, although the names come in no order: the index files are
// smaller than those filed name by name, and the orders the same.
TEST(CatalogueWriterRuns, NameIndexesAreBuiltInFullPages) {
  lumora_test::TempDir runsDir, rowsDir;
  CatalogueRows rows = GenerateCatalogueRows(200, 7);
  for (int i = 0; i < 3000; ++i) {
    // Scrambled: each name's place in key order is far from its row's.
    const std::string n = std::to_string((i * 7919) % 3001);
    // Long names, which leaf compression cannot make short.
    rows.Keywords.push_back(n + " is a keyword of a name long enough to fill its key");
    rows.Folders.push_back(n + "\\photos\\of a folder with a name long enough to fill its key");
  }
  const std::string runs = runsDir.Path(), byRow = rowsDir.Path();
  WriteCatalogue(rows, runs);
  WriteCatalogue(rows, byRow, {}, WriterOptions{.KeysRowByRow = true});
  TWritten a(runs, "RunsNames"), b(byRow, "RowsNames");
  for (const char* component : {"tblKeywords", "tblPath"}) {
    const TableSchema& s = *FindTableSchema(component);
    SCOPED_TRACE(s.File);
    EXPECT_TRUE(VerifiesClean(a, s));
    EXPECT_TRUE(RecordsByIndex(a, s) == RecordsByIndex(b, s));
    const std::string idx = s.File.substr(0, s.File.size() - 4) + ".IDX";
    const auto built = std::filesystem::file_size(runs + "/" + idx);
    const auto filed = std::filesystem::file_size(byRow + "/" + idx);
    EXPECT_LT(double(built), 0.85 * double(filed)) << built << " against " << filed;
  }
}

// The descriptions take whole BLOB blocks of a size that suits them, not
// 512-byte blocks each holding a hundred characters; the name indexes keep
// their keys short in their leaves (names fill a fraction of a key's room).
// Measured against the bytes of the texts themselves.
TEST(CatalogueWriterRuns, DescriptionsAndNamesTakeLittleMoreRoomThanTheirText) {
  lumora_test::TempDir dir;
  CatalogueRows rows = GenerateCatalogueRows(3000, 11);
  for (int i = 0; i < 2000; ++i) {
    rows.Keywords.push_back("keyword " + std::to_string(i));
    rows.Folders.push_back("\\srv\\photos\\2019\\holiday " + std::to_string(i));
  }
  WriteCatalogue(rows, dir.Path());
  const auto size = [&](const char* file) { return double(std::filesystem::file_size(dir.Path() + "/" + file)); };
  const auto textBytes = [](const auto& texts, const auto& text) {
    double bytes = 0;
    for (const auto& t : texts) bytes += double(text(t).size());
    return bytes;
  };
  const double descriptions = textBytes(rows.Files, [](const CatalogueFileRow& f) { return f.Description; });
  const double names = textBytes(rows.Keywords, [](const std::string& k) { return k; });
  const double folders = textBytes(rows.Folders, [](const std::string& k) { return k; });
  // Every description has its blocks, each with an 18-byte header.
  EXPECT_LT(size("KRV_File.BLB"), 1.8 * descriptions);
  // Two keys per keyword and folder (its number and its name), the numbers'
  // whole; an index file has a header page and a root for each index.
  const double perEntry = 9 + 9;
  EXPECT_LT(size("KRV_Keyw.IDX"), 4096 * 3 + 1.5 * (names + perEntry * double(rows.Keywords.size())));
  EXPECT_LT(size("KRV_Path.IDX"), 4096 * 4 + 1.5 * (folders + perEntry * double(rows.Folders.size())));
  TWritten w(dir.Path(), "Sizes");
  for (const char* component : {"tblfiles", "tblPath", "tblLinks", "tblKeywords"})
    EXPECT_TRUE(VerifiesClean(w, *FindTableSchema(component))) << component;
}

}  // namespace
}  // namespace catalogue

// The query component: preparing, running SELECT and data-changing
// statements, parameters and their NULL rules, parse errors.
#include <unistd.h>

#include <filesystem>

#include "engine/components/ldb_query.h"
#include "tests/engine/components/components_test_support.h"

namespace ldb::componenttest {
namespace {

// Three keywords, one in group 1 and two in group 2, are the data for most tests here. A test
// builds a query from its text, runs it with Open or ExecuteStatement, and often checks the effect
// on the table through a second, independent query.
class TQueryTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    InsertRows(Directory(), "KRV_Keyw",
               {{Text(kKeywordName, "Alpha"), Int(kGroupID, 1)},
                {Text(kKeywordName, "Beta"), Int(kGroupID, 2)},
                {Text(kKeywordName, "Gamma"), Int(kGroupID, 2)}});
  }
  // The query comes back closed and unprepared. Faulty text is not reported here but when the
  // query is opened or executed, so tests guard that call and not this one.
  std::unique_ptr<TLDBQuery> MakeQuery(const std::string& text) {
    auto q = std::make_unique<TLDBQuery>();
    q->SetSessionName(Session->SessionName());
    q->SetDatabaseName("Korvia Database");
    q->SetSQLText(text);
    return q;
  }
  std::vector<std::string> Names(TLDBQuery& q) {
    std::vector<std::string> names;
    for (q.First(); !q.Eof(); q.Next()) names.push_back(q.FieldByName("KeywordName").AsString());
    return names;
  }
};

// Open prepares the statement by itself, and Close undoes the preparation along with the result.
TEST_F(TQueryTest, SelectOpensOnTheResultAndCloseUnprepares) {
  auto q = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\" WHERE KeywordGroupID = 2 ORDER BY KeywordName");
  q->Open();
  EXPECT_TRUE(q->Prepared());
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Beta", "Gamma"}));
  q->Close();
  EXPECT_FALSE(q->Prepared());
  // Every open runs the text again.
  q->Open();
  EXPECT_EQ(q->RecordCount(), 2);
}

// An average's working count stays out of the query's fields: the fields
// are the statement's columns, grouped or not.
TEST_F(TQueryTest, AveragesGiveOneFieldEach) {
  struct TCase {
    const char* Sql;
    std::vector<std::string> Fields;
  };
  // A column without an alias takes its name from the function and its argument, as in Average Of
  // KeywordGroupID. The grouped case also fixes the order of the fields.
  const std::vector<TCase> cases = {
      {"SELECT AVG(KeywordGroupID) FROM \"KRV_Keyw.DAT\"", {"Average Of KeywordGroupID"}},
      {"SELECT KeywordGroupID, AVG(KeywordGroupID), COUNT(*) FROM \"KRV_Keyw.DAT\" GROUP BY KeywordGroupID",
       {"KeywordGroupID", "Average Of KeywordGroupID", "Count Of *"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    auto q = MakeQuery(c.Sql);
    q->Open();
    std::vector<std::string> names;
    // Collects all the field names, so a surplus field makes the comparison fail by length as well
    // as by name.
    for (std::size_t i = 0; i < q->FieldCount(); ++i) names.push_back(q->Fields(int(i)).FieldName());
    EXPECT_EQ(names, c.Fields);
  }
  auto q = MakeQuery(cases[0].Sql);
  q->Open();
  // Groups 1, 2 and 2 average to 5/3. The fraction must survive although the column holds
  // integers.
  EXPECT_DOUBLE_EQ(q->Fields(0).AsFloat(), 5.0 / 3.0);
}

TEST_F(TQueryTest, TooShortOrEmptyTextIsRefused) {
  for (const char* text : {"", "S"}) {
    auto q = MakeQuery(text);
    try {
      q->Open();
      // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
      FAIL() << "opened '" << text << "'";
    } catch (const EDatabaseError& e) {
      // The message is searched for the phrase, not compared whole, so text around it does not
      // matter.
      EXPECT_NE(std::string(e.what()).find("No SQL statement available"), std::string::npos);
    }
    EXPECT_FALSE(q->Active());
  }
}

TEST_F(TQueryTest, DeleteRunsClosedAndUnpreparedWithItsRowCount) {
  auto q = MakeQuery("DELETE FROM \"KRV_Keyw.DAT\" WHERE KeywordGroupID = 2");
  // A DELETE has no result to show, so the query ends closed and unprepared, yet RowsAffected can
  // still be read afterwards.
  q->ExecuteStatement();
  EXPECT_FALSE(q->Active());
  EXPECT_FALSE(q->Prepared());
  EXPECT_EQ(q->RowsAffected(), 2);
  auto check = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\"");
  check->Open();
  EXPECT_EQ(Names(*check), (std::vector<std::string>{"Alpha"}));
}

TEST_F(TQueryTest, ParametersOutsideQuotesOnlyAndBlankStringsAreNull) {
  // The quoted ':other' is an ordinary string, so the list holds one parameter. Its name is stored
  // without the colon.
  auto q = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\" WHERE KeywordName = :name OR KeywordName = ':other'");
  ASSERT_EQ(q->Params().size(), 1u);
  EXPECT_EQ(q->Params()[0].Name, "name");
  q->SetParamString("name", "Beta");
  q->Open();
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Beta"}));
  q->Close();
  // Only blanks: NULL, so nothing compares equal.
  q->SetParamString("name", "   ");
  q->Open();
  EXPECT_EQ(q->RecordCount(), 0);
  q->Close();
  // A parameter of the same name keeps its value over a text change.
  q->SetParamString("name", "Gamma");
  q->SetSQLText("SELECT * FROM \"KRV_Keyw.DAT\" WHERE KeywordName = :name");
  q->Open();
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Gamma"}));
}

TEST_F(TQueryTest, UnsetParameterIsRefused) {
  auto q = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\" WHERE KeywordGroupID = :g");
  try {
    q->Open();
    FAIL();
  } catch (const EDatabaseError& e) {
    // A parameter never given a value is an error and is not taken as NULL, unlike the blank
    // string in the test above.
    EXPECT_NE(std::string(e.what()).find("No value for parameter 'g'"), std::string::npos);
  }
  // The refusal leaves the query usable: once the value is set, the same object opens.
  q->SetParamInteger("g", 1);
  q->Open();
  EXPECT_EQ(Names(*q), (std::vector<std::string>{"Alpha"}));
}

TEST_F(TQueryTest, SyntaxErrorRaisesParseCodeAndLeavesUnprepared) {
  auto q = MakeQuery("SELECT FROM WHERE");
  try {
    q->Open();
    FAIL();
  } catch (const ELDBEngineError& e) {
    // Parse errors arrive as the engine's own exception type, which carries a code to compare.
    EXPECT_EQ(e.ErrorCode, LDB_SQLPARSE);
  }
  // A failed parse must leave no half-prepared statement behind.
  EXPECT_FALSE(q->Prepared());
  EXPECT_FALSE(q->Active());
}

TEST_F(TQueryTest, SingleSelectModeRefusesOtherStatementsBeforeTouchingTables) {
  auto q = MakeQuery("DELETE FROM \"KRV_Keyw.DAT\"");
  // The mode must be set before the statement runs. The DELETE is valid SQL, so the refusal comes
  // from the mode alone.
  q->SetSingleSelectOnly(true);
  EXPECT_THROW(q->ExecuteStatement(), ELDBEngineError);
  // The text begins with a permitted SELECT, so looking at the first statement alone would let the
  // DELETE through. The whole text is refused.
  auto two = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\"; DELETE FROM \"KRV_Keyw.DAT\"");
  two->SetSingleSelectOnly(true);
  EXPECT_THROW(two->Open(), ELDBEngineError);
  auto check = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\"");
  check->Open();
  // All three rows are still there, so neither refused text deleted anything.
  EXPECT_EQ(check->RecordCount(), 3);
}

TEST_F(TQueryTest, ExecuteStatementOpensASelectAndReadOnlyNeedsAClosedQuery) {
  auto q = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\"");
  // For a SELECT this does the same as Open and leaves the result open.
  q->ExecuteStatement();
  EXPECT_TRUE(q->Active());
  EXPECT_EQ(q->RecordCount(), 3);
  // Both calls are refused while the result is open. After Close the read-only setting is accepted
  // and holds for the next open.
  EXPECT_THROW(q->SetReadOnly(true), EDatabaseError);
  EXPECT_THROW(q->ExecuteStatement(), EDatabaseError);
  q->Close();
  q->SetReadOnly(true);
  q->Open();
  EXPECT_FALSE(q->CanModify());
}

TEST_F(TQueryTest, LiveResultOnReadOnlyFilesStaysReadOnly) {
  auto table = MakeTable("KRV_Keyw.DAT");
  table->SetReadOnly(true);
  table->Open();
  table->Close();
  for (const char* name : {"KRV_Keyw.DAT", "KRV_Keyw.IDX"})
    std::filesystem::permissions(
        Dir.File(name),
        std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
        std::filesystem::perm_options::replace);
  // Root writes anything: the query runs in a child that gave root up.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  // Test assertions that fail in a child process do not reach the parent, so the child reports
  // through its return code.
  const int code = enginetest::RunUnprivileged([&] {
    // Checks the premise first: if the file can still be written, a read-only result would prove
    // nothing, and code 10 says so.
    if (::access(Dir.File("KRV_Keyw.DAT").c_str(), W_OK) == 0) return 10;
    auto q = MakeQuery("SELECT * FROM \"KRV_Keyw.DAT\"");
    // Asking for a live result on files that cannot be written is no error. The query opens, still
    // shows its rows and refuses changes.
    q->RequestLive = true;
    q->Open();
    if (!q->ReadOnly()) return 11;
    if (q->CanModify()) return 12;
    return q->RecordCount() == 3 ? 0 : 13;
  });
  EXPECT_EQ(code, 0) << "10: the file was writable, 11-12: the result was not read-only, 13: rows lost";
}

}  // namespace
}  // namespace ldb::componenttest

namespace ldb::componenttest {
namespace {

// Rows found through an index range: every one of them goes.
TEST_F(TQueryTest, DeleteThroughAnIndexRangeRemovesEveryMatchingRow) {
  // The primary index is PathID, KeywordID, so (2,1) and (2,3) are neighbours in the range. A scan
  // that lost its place after the first delete would leave one of them behind.
  InsertRows(Directory(), "KRV_DfKw",
             {{Int(kLinkFileID, 1), Int(kLinkKeywordID, 1)},
              {Int(kLinkFileID, 2), Int(kLinkKeywordID, 3)},
              {Int(kLinkFileID, 2), Int(kLinkKeywordID, 1)}});
  auto q = MakeQuery("Delete from \"KRV_DfKw.DAT\" where PathID = 2");
  q->ExecuteStatement();
  EXPECT_EQ(q->RowsAffected(), 2);
  auto check = MakeQuery("SELECT * FROM \"KRV_DfKw.DAT\"");
  check->Open();
  EXPECT_EQ(check->RecordCount(), 1);
}

}  // namespace
}  // namespace ldb::componenttest

namespace ldb::componenttest {
namespace {

// The same while a table component of a strict change-detection session has
// the table open and appended a row: the statement's own transaction keeps
// its buffered changes, so both rows it counts go.
TEST_F(TQueryTest, DeleteWhileATableComponentHasTheTableOpen) {
  Session->SetStrictChangeDetection(true);
  InsertRows(Directory(), "KRV_DfKw", {{Int(kLinkFileID, 1), Int(kLinkKeywordID, 1)}, {Int(kLinkFileID, 2), Int(kLinkKeywordID, 3)}});
  auto table = MakeTable("KRV_DfKw.DAT");
  table->SetIndexFieldNames("PathID");
  table->Open();
  // The values go in field order, PathID and then KeywordID. The new row (2,1) is posted through
  // the table component, and the statement must count it along with (2,3).
  table->AppendRecord({TVariant(2), TVariant(1)});
  auto q = MakeQuery("Delete from \"KRV_DfKw.DAT\" where PathID = 2");
  q->ExecuteStatement();
  EXPECT_EQ(q->RowsAffected(), 2);
  // The table was opened before the delete, so it is refreshed before its count is compared.
  table->Refresh();
  EXPECT_EQ(table->RecordCount(), 1);
  auto check = MakeQuery("SELECT * FROM \"KRV_DfKw.DAT\"");
  check->Open();
  EXPECT_EQ(check->RecordCount(), 1);
}

}  // namespace
}  // namespace ldb::componenttest

namespace ldb::componenttest {
namespace {

class TQueryBlobTest : public TComponentFixture {};

// A canned result read through the query's fields: every row's memo and
// binary BLOB, over many more rows than a cursor may hold BLOBs open.
TEST_F(TQueryBlobTest, CannedRowsReadTheirBlobsThroughTheFields) {
  // Going past 255 brings the high byte of the row number into play.
  constexpr int kRows = 300;
  // Gives each row its own bytes: row 300 yields 0, 0x2C, 1, 0xFF. The leading zero would cut the
  // value to nothing if it were handled as a C string.
  const auto bytesOf = [](int i) { return std::vector<std::uint8_t>{0, std::uint8_t(i), std::uint8_t(i >> 8), 0xFF}; };
  const auto memoOf = [](int i) {
    const std::string text = "about " + std::to_string(i);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  std::vector<std::vector<TValue>> files, links;
  // PathID repeats the row number, so any row read back tells which memo and bytes belong to it.
  for (int i = 1; i <= kRows; ++i) {
    files.push_back({Text(kFilename, "f" + std::to_string(i)), Int(kFilePathID, i), Blob(kFileBlob, bytesOf(i)),
                     Blob(kDescription, memoOf(i))});
    // One link for each file, so the join returns every file exactly once and the count stays at
    // kRows.
    links.push_back({Int(kLinkFileID, i), Int(kLinkKeywordID, 1)});
  }
  InsertRows(Directory(), "KRV_File", files);
  InsertRows(Directory(), "KRV_DfKw", links);
  for (const char* sql : {"SELECT f.* FROM KRV_File f JOIN KRV_DfKw l ON l.PathID = f.PathID",
                          "SELECT * FROM KRV_File ORDER BY Filename DESC"}) {
    TLDBQuery q;
    q.SetSessionName(Session->SessionName());
    q.SetDatabaseName("Korvia Database");
    q.SetSQLText(sql);
    q.RequestLive = true;
    q.Open();
    int rows = 0;
    for (q.First(); !q.Eof(); q.Next(), ++rows) {
      // The expected values come from the row itself, because descending name order differs from
      // insertion order: f99 comes before f300.
      const int id = q.FieldByName("PathID").AsInteger();
      ASSERT_EQ(q.FieldByName("Description").AsString(), "about " + std::to_string(id)) << sql;
      // FieldByName returns the base type. A cast on the pointer yields null for a field of
      // another class, and the next line turns that into a test failure.
      auto* blob = dynamic_cast<TBlobField*>(&q.FieldByName("Blob"));
      ASSERT_NE(blob, nullptr);
      ASSERT_EQ(blob->AsBytes(), bytesOf(id)) << sql;
    }
    EXPECT_EQ(rows, kRows) << sql;
  }
}

}  // namespace
}  // namespace ldb::componenttest

namespace ldb::componenttest {
namespace {

// A BCD field converts its stored record like every other field: text,
// float and integer, and takes values back in each form.
TEST_F(TQueryTest, BcdFieldsConvertTheirValues) {
  // The same literal goes into both columns, so their scales of 2 and 4 show in what is kept:
  // 1.2345 becomes 1.23 in Price and stays whole in Fine.
  auto create = MakeQuery(
      "CREATE TABLE Prices (ID INTEGER, Price DECIMAL(10,2), Fine "
      "DECIMAL(12,4), PRIMARY KEY (ID))");
  create->ExecSQL();
  struct TCase {
    const char* Literal;
    const char* Price;
    double PriceValue;
    const char* Fine;
    double FineValue;
    // Price read as an integer is rounded, not cut: 19.99 gives 20. A half need not move away from
    // zero, as -2.5 gives -2.
    std::int64_t Rounded;
  } const cases[] = {
      {"19.99", "19.99", 19.99, "19.99", 19.99, 20},
      {"3.15", "3.15", 3.15, "3.15", 3.15, 3},
      {"0", "0", 0, "0", 0, 0},
      {"-2.5", "-2.5", -2.5, "-2.5", -2.5, -2},
      {"1.2345", "1.23", 1.23, "1.2345", 1.2345, 1},
      {"100", "100", 100, "100", 100, 100},
  };
  int id = 0;
  for (const TCase& c : cases) {
    // IDs count up from 1 in the order of the cases, so the ORDER BY ID below returns the rows in
    // step with the array.
    auto insert =
        MakeQuery("INSERT INTO Prices VALUES (" + std::to_string(++id) + ", " + c.Literal + ", " + c.Literal + ")");
    insert->ExecSQL();
  }
  auto q = MakeQuery("SELECT * FROM Prices ORDER BY ID");
  q->Open();
  q->First();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Literal);
    // Stops the test if rows are missing, before any field is read past the end.
    ASSERT_FALSE(q->Eof());
    TField& price = q->FieldByName("Price");
    TField& fine = q->FieldByName("Fine");
    // The text form drops trailing zeros: 100 and -2.5, not 100.00 and -2.50.
    EXPECT_EQ(price.AsString(), c.Price);
    EXPECT_DOUBLE_EQ(price.AsFloat(), c.PriceValue);
    EXPECT_EQ(fine.AsString(), c.Fine);
    EXPECT_DOUBLE_EQ(fine.AsFloat(), c.FineValue);
    EXPECT_EQ(price.AsLargeInt(), c.Rounded);
    EXPECT_DOUBLE_EQ(price.Value().AsFloat(), c.PriceValue);
    q->Next();
  }
  q->Close();
  // Written back through the fields: as text, as a float and as an integer.
  auto table = MakeTable("Prices.DAT");
  table->Open();
  table->First();
  table->Edit();
  table->FieldByName("Price").SetAsString("7.25");
  // 0.0001 is the smallest step four decimals can hold, so a loss in the conversion from float
  // would show.
  table->FieldByName("Fine").SetAsFloat(0.0001);
  table->Post();
  table->Next();
  table->Edit();
  table->FieldByName("Price").SetAsInteger(12);
  table->FieldByName("Fine").SetAsString("-3.1416");
  table->Post();
  // Moves back to the first row, so the values are read from the stored record and not from the
  // edit just posted.
  table->First();
  EXPECT_EQ(table->FieldByName("Price").AsString(), "7.25");
  EXPECT_EQ(table->FieldByName("Fine").AsString(), "0.0001");
  table->Next();
  EXPECT_EQ(table->FieldByName("Price").AsString(), "12");
  EXPECT_DOUBLE_EQ(table->FieldByName("Fine").AsFloat(), -3.1416);
  table->Close();
  // Each condition fits one row, Price the first and Fine the second. Both stored values must
  // therefore equal their decimal literals for the count to be 2.
  auto check = MakeQuery("SELECT ID FROM Prices WHERE Price = 7.25 OR Fine = -3.1416");
  check->Open();
  EXPECT_EQ(check->RecordCount(), 2);
}

}  // namespace
}  // namespace ldb::componenttest

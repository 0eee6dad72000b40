// Editing through the table component: insert, edit, delete, key
// violations, BLOBs posted through a stream and read back after reopening.
#include "engine/cursor/cursor_blobs.h"
#include "tests/engine/components/components_test_support.h"
#include "engine/components/ldb_blob_stream.h"
#include "tests/support/files_and_tools.h"

namespace ldb::componenttest {
namespace {

class TEditingTest : public TComponentFixture {
 protected:
  std::unique_ptr<TLDBTable> OpenKeywords(const std::string& order = "KeywordName") {
    auto t = MakeTable("KRV_Keyw");
    t->SetIndexFieldNames(order);
    t->Open();
    return t;
  }
  static std::vector<std::string> Names(TLDBTable& t) {
    std::vector<std::string> names;
    for (t.First(); !t.Eof(); t.Next()) names.push_back(t.FieldByName("KeywordName").AsString());
    return names;
  }
};

TEST_F(TEditingTest, InsertEditDeleteKeepTheOrderAndTheCurrentRecord) {
  auto keywords = OpenKeywords();
  for (const char* name : {"pear", "apple", "quince"}) {
    keywords->Append();
    EXPECT_EQ(keywords->State(), dsInsert);
    EXPECT_EQ(keywords->RecNo(), -1);  // a new record has no number yet
    keywords->FieldByName("KeywordName").SetAsString(name);
    keywords->FieldByName("KeywordGroupID").SetAsInteger(2);
    keywords->Post();
    EXPECT_EQ(keywords->State(), dsBrowse);
    // The posted record is the current one.
    EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), name);
    EXPECT_GT(keywords->FieldByName("KeywordID").AsInteger(), 0);
  }
  EXPECT_EQ(Names(*keywords), (std::vector<std::string>{"apple", "pear", "quince"}));
  ASSERT_TRUE(keywords->Locate("KeywordName", {TVariant("pear")}, 0));
  keywords->Edit();
  keywords->FieldByName("KeywordName").SetAsString("banana");
  keywords->Post();
  EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), "banana");
  EXPECT_EQ(Names(*keywords), (std::vector<std::string>{"apple", "banana", "quince"}));
  ASSERT_TRUE(keywords->Locate("KeywordName", {TVariant("apple")}, 0));
  keywords->Delete();
  EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), "banana");
  EXPECT_EQ(keywords->RecordCount(), 2);
  // Cancelling an edit leaves the record as it was.
  keywords->Edit();
  keywords->FieldByName("KeywordName").SetAsString("cherry");
  keywords->Cancel();
  EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), "banana");
  EXPECT_EQ(Names(*keywords), (std::vector<std::string>{"banana", "quince"}));
  // Cancelling an insert returns to the record it started from.
  keywords->Last();
  keywords->Insert();
  keywords->Cancel();
  EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), "quince");
  // Another cursor sees the changes.
  auto other = OpenKeywords("KeywordID");
  EXPECT_EQ(other->RecordCount(), 2);
  // Deleting the last record steps back; deleting every record empties the table.
  keywords->Last();
  keywords->Delete();
  EXPECT_EQ(keywords->FieldByName("KeywordName").AsString(), "banana");
  keywords->Delete();
  EXPECT_TRUE(keywords->IsEmpty());
  EXPECT_TRUE(keywords->Bof() && keywords->Eof());
  EXPECT_TRUE(keywords->FieldByName("KeywordName").IsNull());
  EXPECT_THROW(keywords->Delete(), EDatabaseError);
  // Edit on an empty table starts an insert.
  keywords->Edit();
  EXPECT_EQ(keywords->State(), dsInsert);
  keywords->Cancel();
  EXPECT_TRUE(keywords->IsEmpty());
}

TEST_F(TEditingTest, KeyViolationOnPostRaisesItsCodeAndKeepsTheInsert) {
  auto defaults = MakeTable("KRV_DfKw");
  defaults->Open();
  defaults->AppendRecord({TVariant(1), TVariant(4)});
  EXPECT_EQ(defaults->RecordCount(), 1);
  try {
    defaults->AppendRecord({TVariant(1), TVariant(4)});
    ADD_FAILURE() << "a duplicate primary key was posted";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode, LDB_KEYVIOL);
  }
  EXPECT_EQ(defaults->State(), dsBrowse);
  EXPECT_EQ(defaults->RecordCount(), 1);
  defaults->Append();
  defaults->FieldByName("PathID").SetAsInteger(1);
  defaults->FieldByName("KeywordID").SetAsInteger(4);
  EXPECT_EQ(enginetest::CodeOf([&] { defaults->Post(); }), LDB_KEYVIOL);
  EXPECT_EQ(defaults->State(), dsInsert);
  defaults->FieldByName("KeywordID").SetAsInteger(5);
  defaults->Post();
  EXPECT_EQ(defaults->RecordCount(), 2);
}

TEST_F(TEditingTest, JpegPostedThroughAWriteStreamReadsBackAfterReopening) {
  const std::string jpegPath = Dir.File("photo.jpg");
  ASSERT_EQ(lumora_test::RunTool("convert -size 160x120 plasma:fractal -seed 3 -quality 90 " + jpegPath), 0);
  const std::vector<std::uint8_t> jpeg = lumora_test::ReadFileBytes(jpegPath);
  ASSERT_GT(jpeg.size(), 2000u);
  std::int32_t id = 0;
  {
    auto files = MakeTable("KRV_File");
    files->Open();
    files->Append();
    files->FieldByName("Filename").SetAsString("photo.jpg");
    files->FieldByName("PathID").SetAsInteger(1);
    {
      TLDBBlobStream stream(files->FieldByName("Blob"), 1);
      stream.Write(jpeg.data(), std::int64_t(jpeg.size()));
    }
    files->FieldByName("Description").SetAsString("A plasma picture");
    files->Post();
    id = files->FieldByName("FileID").AsInteger();
    EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
  }
  Database->Close();
  Database->Open();
  auto files = MakeTable("KRV_File");
  files->Open();
  ASSERT_TRUE(files->Locate("FileID", {TVariant(id)}, 0));
  EXPECT_TRUE(static_cast<TBlobField&>(files->FieldByName("Blob")).AsBytes() == jpeg);
  EXPECT_EQ(files->FieldByName("Description").AsString(), "A plasma picture");
  // Written back to a file, ImageMagick reads it as the same picture.
  const std::string copy = Dir.File("copy.jpg");
  lumora_test::WriteFileBytes(copy, static_cast<TBlobField&>(files->FieldByName("Blob")).AsBytes());
  EXPECT_EQ(lumora_test::ToolOutput("identify -format %wx%h " + copy), "160x120");
  // Clearing the BLOB in an edit and posting stores it as NULL.
  files->Edit();
  files->FieldByName("Blob").Clear();
  files->Post();
  EXPECT_TRUE(files->FieldByName("Blob").IsNull());
}

TEST_F(TEditingTest, LookupCacheFollowsPostedChanges) {
  InsertRows(Directory(), "KRV_Path", {{Text(kPath, "C:\\One")}});
  InsertRows(Directory(), "KRV_File", {{Text(kFilename, "a.jpg"), Int(kFilePathID, 1)}});
  auto paths = MakeTable("KRV_Path");
  paths->Open();
  auto files = MakeTable("KRV_File");
  files->AddField("FileID", ftAutoInc);
  files->AddField("PathID", ftInteger);
  files->AddLookupField("Path", ftString, 250, *paths, "PathID", "PathID", "Path", true);
  files->Open();
  EXPECT_EQ(files->FieldByName("Path").AsString(), "C:\\One");
  paths->Append();
  paths->FieldByName("Path").SetAsString("D:\\Two");
  paths->Post();
  files->Edit();
  files->FieldByName("PathID").SetAsInteger(paths->FieldByName("PathID").AsInteger());
  files->Post();
  EXPECT_EQ(files->FieldByName("Path").AsString(), "D:\\Two");
}

}  // namespace
}  // namespace ldb::componenttest

namespace ldb::componenttest {
namespace {

// The record lock of an edit must not shut out the write of its own post,
// with or without strict change detection.
TEST_F(TEditingTest, EditAndPostUnderBothChangeDetections) {
  InsertRows(Directory(), "KRV_Keyw", {{Text(kKeywordName, "one")}});
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    Session->SetStrictChangeDetection(strict);
    auto keywords = OpenKeywords("KeywordID");
    keywords->Edit();
    keywords->FieldByName("KeywordGroupID").SetAsInteger(strict ? 2 : 1);
    keywords->Post();
    auto other = OpenKeywords("KeywordID");
    EXPECT_EQ(other->FieldByName("KeywordGroupID").AsInteger(), strict ? 2 : 1);
    // A second editor of the same record is refused at once (no retries).
    keywords->Edit();
    EXPECT_EQ(enginetest::CodeOf([&] { other->Edit(); }), LDB_RECLOCKFAILED);
    keywords->Cancel();
    other->Edit();
    other->Cancel();
  }
}

}  // namespace
}  // namespace ldb::componenttest

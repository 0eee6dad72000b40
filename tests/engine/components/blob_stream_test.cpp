// BLOB streams over a real JPEG, and tables opened read-only.
#include <sys/stat.h>

#include <filesystem>

#include "tests/engine/components/components_test_support.h"
#include "engine/components/ldb_blob_stream.h"
#include "tests/support/files_and_tools.h"

namespace ldb::componenttest {
namespace {

class TBlobStreamTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    // A real JPEG from ImageMagick, so the bytes are those of a file a user stores.
    const std::string jpeg = Dir.File("photo.jpg");
    ASSERT_EQ(lumora_test::RunTool("convert -size 128x96 plasma:fractal -seed 7 -quality 85 " + jpeg), 0);
    Jpeg = lumora_test::ReadFileBytes(jpeg);
    ASSERT_GT(Jpeg.size(), 1000u);
    ASSERT_EQ(Jpeg[0], 0xFF);
    ASSERT_EQ(Jpeg[1], 0xD8);
    ids_ = InsertRows(Directory(), "KRV_File",
                      {{Text(kFilename, "photo.jpg"), Int(kFilePathID, 1), Blob(kFileBlob, Jpeg)},
                       {Text(kFilename, "empty.txt"), Int(kFilePathID, 1)}});
  }

  std::vector<std::uint8_t> Jpeg;
  std::vector<std::int32_t> ids_;
};

TEST_F(TBlobStreamTest, ReadStreamGivesTheStoredJpegByteForByte) {
  auto files = MakeTable("KRV_File");
  files->Open();
  ASSERT_TRUE(files->Locate("FileID", {TVariant(ids_[0])}, 0));
  TField& blob = files->FieldByName("Blob");
  EXPECT_FALSE(blob.IsNull());
  {
    TLDBBlobStream stream(blob, 0);
    ASSERT_TRUE(stream.Opened());
    EXPECT_EQ(stream.Size(), std::int64_t(Jpeg.size()));
    std::vector<std::uint8_t> back(Jpeg.size() + 100);
    // Asking for more than the BLOB holds answers what it holds.
    EXPECT_EQ(stream.Read(back.data(), std::int64_t(back.size())), std::int64_t(Jpeg.size()));
    back.resize(Jpeg.size());
    EXPECT_TRUE(back == Jpeg);
    EXPECT_EQ(stream.Position(), std::int64_t(Jpeg.size()));
    // Beyond the end: nothing.
    stream.Seek(10, 2);
    std::uint8_t one = 0;
    EXPECT_EQ(stream.Read(&one, 1), 0);
    stream.Seek(2, 0);
    std::uint8_t part[4];
    EXPECT_EQ(stream.Read(part, 4), 4);
    EXPECT_EQ(std::memcmp(part, Jpeg.data() + 2, 4), 0);
  }
  EXPECT_TRUE(static_cast<TBlobField&>(blob).AsBytes() == Jpeg);
  EXPECT_EQ(files->Cursor().OpenBlobCount(), 0u);
  // A record without a BLOB reads as empty and NULL.
  files->Next();
  EXPECT_TRUE(blob.IsNull());
  EXPECT_TRUE(static_cast<TBlobField&>(blob).AsBytes().empty());
  // The write stream needs the edit state.
  EXPECT_THROW(TLDBBlobStream(blob, 1), EDatabaseError);
}

TEST_F(TBlobStreamTest, WriteStreamInEditEmptiesFirstAndKeepsTheBlobUntilCancel) {
  auto files = MakeTable("KRV_File");
  files->Open();
  ASSERT_TRUE(files->Locate("FileID", {TVariant(ids_[1])}, 0));
  auto& blob = static_cast<TBlobField&>(files->FieldByName("Blob"));
  files->Edit();
  {
    TLDBBlobStream stream(blob, 1);
    EXPECT_EQ(stream.Size(), 0);
    for (std::size_t at = 0; at < Jpeg.size(); at += 700)
      stream.Write(Jpeg.data() + at, std::int64_t(std::min<std::size_t>(700, Jpeg.size() - at)));
  }
  EXPECT_TRUE(blob.Modified);
  EXPECT_TRUE(files->Modified());
  EXPECT_EQ(files->Cursor().OpenBlobCount(), 1u);
  // Read back from the open BLOB of the edited record.
  EXPECT_TRUE(blob.AsBytes() == Jpeg);
  {
    // Mode 1 on a modified BLOB empties it again before writing.
    TLDBBlobStream stream(blob, 1);
    const std::uint8_t tail[3] = {1, 2, 3};
    stream.Write(tail, 3);
  }
  EXPECT_EQ(blob.AsBytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  files->Cancel();
  EXPECT_FALSE(blob.Modified);
  EXPECT_EQ(files->Cursor().OpenBlobCount(), 0u);
  EXPECT_TRUE(blob.IsNull());
}

TEST_F(TBlobStreamTest, EngineErrorsCarryTheTableAndFieldOfTheStream) {
  auto files = MakeTable("KRV_File");
  files->Open();
  ASSERT_TRUE(files->Locate("FileID", {TVariant(ids_[0])}, 0));
  // Leave a different context behind first.
  EXPECT_THROW(RaiseEngineError(LDB_KEYVIOL, {}, {}, "elsewhere", "OtherTable", "OtherField"), ELDBEngineError);
  // A BLOB reference the cursor has no buffer for.
  TRecordBuffer* record = files->ActiveRecordBuffer();
  const TFieldDescriptor& d = files->Cursor().GetFieldDescriptor(kFileBlob);
  StoreLE32(record->Data.data() + d.Offset() + 1, -12345);
  try {
    TLDBBlobStream stream(files->FieldByName("Blob"), 0);
    ADD_FAILURE() << "a damaged BLOB reference opened";
  } catch (const ELDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode, LDB_INVALIDBLOBOFFSET);
    EXPECT_EQ(e.ErrorTable, "KRV_File");
    EXPECT_EQ(e.ErrorField, "Blob");
    EXPECT_NE(e.ErrorDatabase, "elsewhere");
  }
}

TEST_F(TBlobStreamTest, ReadStreamOnARecordChangedElsewhereReadsItAgain) {
  auto reader = MakeTable("KRV_File");
  reader->Open();
  ASSERT_TRUE(reader->Locate("FileID", {TVariant(ids_[0])}, 0));
  auto writer = MakeTable("KRV_File");
  writer->Open();
  ASSERT_TRUE(writer->Locate("FileID", {TVariant(ids_[0])}, 0));
  writer->Edit();
  writer->FieldByName("Blob").Clear();
  writer->Post();
  writer->Edit();
  const std::vector<std::uint8_t> replacement(5000, 0x5A);
  static_cast<TBlobField&>(writer->FieldByName("Blob")).SetAsBytes(replacement);
  writer->Post();
  // The reader's record still names the old BLOB.
  EXPECT_TRUE(static_cast<TBlobField&>(reader->FieldByName("Blob")).AsBytes() == replacement);
}

// Every byte of every file in the folder.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Snapshot(const std::string& folder) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), lumora_test::ReadFileBytes(entry.path().string()));
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(TBlobStreamTest, ReadOnlyTablesWriteNothingToTheirFiles) {
  Database->Close();
  const auto before = Snapshot(Dir.Path());
  Database->Open();
  {
    auto files = MakeTable("KRV_File");
    files->SetReadOnly(true);
    files->Open();
    EXPECT_FALSE(files->CanModify());
    EXPECT_THROW(files->SetReadOnly(false), EDatabaseError);
    int count = 0;
    for (files->First(); !files->Eof(); files->Next()) ++count;
    EXPECT_EQ(count, 2);
    files->First();
    EXPECT_TRUE(static_cast<TBlobField&>(files->FieldByName("Blob")).AsBytes() == Jpeg);
    EXPECT_THROW(files->Edit(), EDatabaseError);
    EXPECT_THROW(files->Insert(), EDatabaseError);
    EXPECT_THROW(files->Delete(), EDatabaseError);
    EXPECT_THROW(TLDBBlobStream(files->FieldByName("Blob"), 1), EDatabaseError);
    EXPECT_EQ(files->State(), dsBrowse);
    files->Close();
  }
  Database->Close();
  EXPECT_TRUE(Snapshot(Dir.Path()) == before);
}

TEST_F(TBlobStreamTest, TableOnReadOnlyFilesTurnsReadOnlyByItself) {
  Database->Close();
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().filename().string().rfind("KRV_File", 0) == 0) ::chmod(entry.path().c_str(), 0444);
  // Root writes read-only files: the table opens in a child that gave root up.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  const int code = enginetest::RunUnprivileged([&] {
    if (::access(Dir.File("KRV_File.DAT").c_str(), W_OK) == 0) return 10;
    Database->Open();
    auto files = MakeTable("KRV_File");
    files->Open();
    if (!files->ReadOnly()) return 11;
    if (files->CanModify()) return 12;
    files->Close();
    return files->ReadOnly() ? 0 : 13;
  });
  EXPECT_EQ(code, 0) << "10: the files were writable, 11-13: the table did not turn read-only";
}

}  // namespace
}  // namespace ldb::componenttest

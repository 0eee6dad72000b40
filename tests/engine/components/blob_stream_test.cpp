// BLOB streams over a real JPEG, and tables opened read-only.
#include <sys/stat.h>

#include <filesystem>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_fields.h"
#include "tests/engine/components/components_test_support.h"
#include "engine/components/ldb_blob_stream.h"
#include "tests/support/files_and_tools.h"

namespace ldb::componenttest {
namespace {

// Gives each test a KRV_File table with two records: ids_[0] holds the JPEG, and ids_[1] has no
// BLOB. The tests locate records by these IDs, so the order of the inserted rows must stay as it
// is.
class TBlobStreamTest : public TComponentFixture {
 protected:
  void SetUp() override {
    TComponentFixture::SetUp();
    // A real JPEG from ImageMagick, so the bytes are those of a file a user stores.
    const std::string jpeg = Dir.File("photo.jpg");
    ASSERT_EQ(lumora_test::RunTool("convert -size 128x96 plasma:fractal -seed 7 -quality 85 " + jpeg), 0);
    Jpeg = lumora_test::ReadFileBytes(jpeg);
    // Over 1000 bytes, so writing in pieces of 700 takes at least two calls.
    ASSERT_GT(Jpeg.size(), 1000u);
    // FF D8 opens a JPEG file; checking it shows that the tool wrote the format asked for.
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
    // The inner block ends the stream before the count of open BLOBs is checked further down.
    TLDBBlobStream stream(blob, 0);
    ASSERT_TRUE(stream.Opened());
    EXPECT_EQ(stream.Size(), std::int64_t(Jpeg.size()));
    // The 100 spare bytes make the request longer than the value, so the count returned must come
    // from the BLOB and not from the request.
    std::vector<std::uint8_t> back(Jpeg.size() + 100);
    // Asking for more than the BLOB holds answers what it holds.
    EXPECT_EQ(stream.Read(back.data(), std::int64_t(back.size())), std::int64_t(Jpeg.size()));
    back.resize(Jpeg.size());
    EXPECT_TRUE(back == Jpeg);
    EXPECT_EQ(stream.Position(), std::int64_t(Jpeg.size()));
    // Beyond the end: nothing.
    stream.Seek(10, 2);
    // Origin 2 counts from the end, so the position is now ten bytes past it. The read there
    // answers 0 instead of throwing.
    std::uint8_t one = 0;
    EXPECT_EQ(stream.Read(&one, 1), 0);
    // Origin 0 counts from the start: the four bytes read are those at offsets 2 to 5 of the file.
    stream.Seek(2, 0);
    std::uint8_t part[4];
    EXPECT_EQ(stream.Read(part, 4), 4);
    EXPECT_EQ(std::memcmp(part, Jpeg.data() + 2, 4), 0);
  }
  EXPECT_TRUE(static_cast<TBlobField&>(blob).AsBytes() == Jpeg);
  EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
  // A record without a BLOB reads as empty and NULL.
  files->Next();
  // The field object belongs to the table, not to a record, so after Next it shows the value of
  // ids_[1].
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
    // Mode 1 starts with an empty value, whatever the record held.
    EXPECT_EQ(stream.Size(), 0);
    // Pieces of 700 bytes with a shorter last one: a value of 5000 bytes would take seven full
    // pieces and one of 100. The stream moves its position on by itself, so no Seek is needed
    // between them.
    for (std::size_t at = 0; at < Jpeg.size(); at += 700)
      stream.Write(Jpeg.data() + at, std::int64_t(std::min<std::size_t>(700, Jpeg.size() - at)));
  }
  EXPECT_TRUE(blob.Modified);
  EXPECT_TRUE(files->Modified());
  // The stream is gone, but the edited value has to live on with the record being edited, so one
  // BLOB stays open until Cancel lets it go.
  EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 1u);
  // Read back from the open BLOB of the edited record.
  EXPECT_TRUE(blob.AsBytes() == Jpeg);
  {
    // Mode 1 on a modified BLOB empties it again before writing.
    TLDBBlobStream stream(blob, 1);
    // Three bytes over a long value show the emptying: had the old content stayed, the rest of the
    // JPEG would follow them.
    const std::uint8_t tail[3] = {1, 2, 3};
    stream.Write(tail, 3);
  }
  EXPECT_EQ(blob.AsBytes(), (std::vector<std::uint8_t>{1, 2, 3}));
  // Cancel drops both written values and closes the BLOB. The record had none stored, so the field
  // is NULL again.
  files->Cancel();
  EXPECT_FALSE(blob.Modified);
  EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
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
  // The descriptor gives the place of the reference inside the record image, which is changed
  // directly below, past the field interface.
  const TFieldDescriptor& d = files->Cursor().Fields().GetFieldDescriptor(kFileBlob);
  // The reference is a 32-bit little-endian number one byte after the field's offset. Stored BLOBs
  // are named by positive block numbers; this negative one matches no buffer of the cursor, so
  // opening must fail.
  StoreLE32(record->Data.data() + d.Offset() + 1, -12345);
  try {
    TLDBBlobStream stream(files->FieldByName("Blob"), 0);
    ADD_FAILURE() << "a damaged BLOB reference opened";
  } catch (const ELDBEngineError& e) {
    // Table and field must be those of this stream. Had the error kept the context raised before,
    // it would still say OtherTable and OtherField.
    EXPECT_EQ(e.ErrorCode, LDB_INVALIDBLOBOFFSET);
    EXPECT_EQ(e.ErrorTable, "KRV_File");
    EXPECT_EQ(e.ErrorField, "Blob");
    EXPECT_NE(e.ErrorDatabase, "elsewhere");
  }
}

TEST_F(TBlobStreamTest, ReadStreamOnARecordChangedElsewhereReadsItAgain) {
  auto reader = MakeTable("KRV_File");
  reader->Open();
  // The reader fetches its record before the writer changes it, so its buffer keeps the old
  // reference.
  ASSERT_TRUE(reader->Locate("FileID", {TVariant(ids_[0])}, 0));
  auto writer = MakeTable("KRV_File");
  writer->Open();
  ASSERT_TRUE(writer->Locate("FileID", {TVariant(ids_[0])}, 0));
  writer->Edit();
  // The change takes two posts: the first removes the old BLOB and the second stores a new one in
  // its place.
  writer->FieldByName("Blob").Clear();
  writer->Post();
  writer->Edit();
  // 5000 equal bytes cannot be mistaken for the JPEG, so a read of the old content would show.
  const std::vector<std::uint8_t> replacement(5000, 0x5A);
  static_cast<TBlobField&>(writer->FieldByName("Blob")).SetAsBytes(replacement);
  writer->Post();
  // The reader's record still names the old BLOB.
  EXPECT_TRUE(static_cast<TBlobField&>(reader->FieldByName("Blob")).AsBytes() == replacement);
}

// Everything a read stream gives and leaves behind: the bytes (or the
// engine error) and the record image once the stream is gone.
struct TStreamRead {
  std::vector<std::uint8_t> Bytes;
  TErrorCode Error = LDB_NONE;
  std::vector<std::uint8_t> Image;
};

// Reads a field through a mode 0 stream and keeps an engine error as a code instead of letting it
// out, so that a caller can compare it with another way of reading. After an error Bytes may hold
// zeros of the announced size, so Error has to be looked at first.
TStreamRead ReadByStream(TLDBTable& table, TField& field) {
  TStreamRead r;
  try {
    TLDBBlobStream stream(field, 0);
    r.Bytes.resize(std::size_t(stream.Size()));
    // The second resize cuts the buffer to what was really read, so a short read shows as a
    // shorter value.
    r.Bytes.resize(std::size_t(stream.Read(r.Bytes.data(), std::int64_t(r.Bytes.size()))));
  } catch (const ELDBEngineError& e) {
    r.Error = e.ErrorCode;
  }
  // Taken after the try block, when the stream is destroyed, so the image includes what its
  // closing does to the record.
  r.Image = table.ActiveRecordBuffer()->Data;
  return r;
}

TEST_F(TBlobStreamTest, WholeValueReadsAgreeWithTheReadStream) {
  const std::string memo = "A sunset over the harbour";
  const std::vector<std::uint8_t> memoBytes(memo.begin(), memo.end());
  // This row sets no Blob, just a Description, so the memo is tested in a field of its own.
  const std::int32_t memoId = InsertRows(Directory(), "KRV_File",
                                         {{Text(kFilename, "memo.txt"), Blob(kDescription, memoBytes)}})[0];
  auto files = MakeTable("KRV_File");
  files->Open();
  struct TCase {
    std::int32_t Id;
    const char* Field;
    std::vector<std::uint8_t> Expected;
  };
  const TCase cases[] = {{ids_[0], "Blob", Jpeg},  // a chain of many blocks
                         {memoId, "Description", memoBytes},  // one block
                         {ids_[1], "Blob", {}}};  // no value
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Id) + " " + c.Field);
    ASSERT_TRUE(files->Locate("FileID", {TVariant(c.Id)}, 0));
    auto& field = static_cast<TBlobField&>(files->FieldByName(c.Field));
    // Kept because reading by stream may change the record image, for instance the BLOB reference
    // in it.
    const std::vector<std::uint8_t> stored = files->ActiveRecordBuffer()->Data;
    const TStreamRead byStream = ReadByStream(*files, field);
    ASSERT_EQ(byStream.Error, LDB_NONE);
    EXPECT_TRUE(byStream.Bytes == c.Expected);
    // Puts the image back as it was after Locate, so that both ways of reading start from the same
    // bytes and their results can be compared.
    files->ActiveRecordBuffer()->Data = stored;
    EXPECT_TRUE(field.AsBytes() == c.Expected);
    // Nothing stays open, and the record reads afterwards as after the stream.
    EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
    EXPECT_TRUE(files->ActiveRecordBuffer()->Data == byStream.Image);
  }
  // A lookup by key reads a memo whole, as a search page shows it.
  files->First();
  const TVariant found = files->Lookup("FileID", {TVariant(memoId)}, "Description");
  ASSERT_FALSE(found.IsNull());
  EXPECT_EQ(found.AsString(), memo);
  EXPECT_TRUE(files->Lookup("FileID", {TVariant(ids_[1])}, "Description").IsNull());
  EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
}

TEST_F(TBlobStreamTest, DamagedChainGivesTheReadStreamsErrorOnAWholeRead) {
  // A second, longer value behind the JPEG, so that a damaged link can
  // point into another chain.
  const std::vector<std::uint8_t> other(3000, 0x33);
  const std::int32_t otherId =
      InsertRows(Directory(), "KRV_File", {{Text(kFilename, "other.bin"), Blob(kFileBlob, other)}})[0];
  // The block numbers where the two values start, and the block size: together they give the place
  // in the file to damage.
  std::int32_t first = 0, otherFirst = 0;
  std::int64_t blockSize = 0;
  {
    auto files = MakeTable("KRV_File");
    files->Open();
    const TFieldDescriptor& d = files->Cursor().Fields().GetFieldDescriptor(kFileBlob);
    ASSERT_TRUE(files->Locate("FileID", {TVariant(otherId)}, 0));
    // Same layout as in the record image elsewhere: one byte, then the little-endian number of the
    // first block.
    otherFirst = std::int32_t(LoadLE32(files->ActiveRecordBuffer()->Data.data() + d.Offset() + 1));
    ASSERT_TRUE(files->Locate("FileID", {TVariant(ids_[0])}, 0));
    first = std::int32_t(LoadLE32(files->ActiveRecordBuffer()->Data.data() + d.Offset() + 1));
    blockSize = std::int64_t(files->Cursor().Blobs().GetBlobBlockSize());
  }
  ASSERT_GT(first, 0);
  // The second value was stored later and must lie behind the JPEG, or the link into another chain
  // would not be the case it claims to be.
  ASSERT_GT(otherFirst, first);
  const std::string blb = Dir.File("KRV_File.BLB");
  // Each damage is applied to a fresh copy of these bytes, so the cases do not add up, and the
  // file is put back from them at the end.
  const std::vector<std::uint8_t> sound = lumora_test::ReadFileBytes(blb);
  // One damage overwrites four bytes: Block and At say where, At counting from the start of the
  // block, and Value says with what. A broken length or link is expected as a corrupt memo, while
  // a foreign stamp is expected as a record changed or deleted.
  struct TDamage {
    const char* What;
    std::int32_t Block;
    int At;
    std::int32_t Value;
    TErrorCode Expected;
  };
  const TDamage damages[] = {
      {"a length no file could hold", first, blkhdr::kTotalLength, 0x7FFFFFF0, LDB_MEMOCORRUPT},
      {"a link back to the block itself", first, blkhdr::kNext, first, LDB_MEMOCORRUPT},
      {"a link into another chain", first, blkhdr::kNext, otherFirst + 1, LDB_MEMOCORRUPT},
      {"a link past the last block", first, blkhdr::kNext, 0x7FFFFFF0, LDB_MEMOCORRUPT},
      {"a stamp of another value", first, blkhdr::kStamp, 0x0BADF00D, LDB_KEYORRECDELETED},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.What);
    std::vector<std::uint8_t> bytes = sound;
    // Blocks are numbered from 1 and follow the file header. With a block size of 512, for
    // example, block 3 would start at kBlobHeaderSize + 1024, and At is added to that.
    const std::size_t at = std::size_t(kBlobHeaderSize + (damage.Block - 1) * blockSize + damage.At);
    // Keeps the four-byte store below inside the buffer.
    ASSERT_LE(at + 4, bytes.size());
    StoreLE32(bytes.data() + at, std::uint32_t(damage.Value));
    // The damage is done to a closed table: one kept idle would trust its
    // blocks, as the change counters the damage leaves alone say it may.
    Directory().CloseIdleTables();
    lumora_test::WriteFileBytes(blb, bytes);
    {
      auto files = MakeTable("KRV_File");
      files->SetReadOnly(true);
      files->Open();
      ASSERT_TRUE(files->Locate("FileID", {TVariant(ids_[0])}, 0));
      auto& field = static_cast<TBlobField&>(files->FieldByName("Blob"));
      const std::vector<std::uint8_t> stored = files->ActiveRecordBuffer()->Data;
      const TStreamRead byStream = ReadByStream(*files, field);
      EXPECT_EQ(byStream.Error, damage.Expected);
      // Undoes what the failed stream left in the record, so that AsBytes meets the damage itself
      // and not a leftover of the first attempt.
      files->ActiveRecordBuffer()->Data = stored;
      try {
        field.AsBytes();
        ADD_FAILURE() << "a damaged chain read as sound";
      } catch (const ELDBEngineError& e) {
        // Both ways of reading must fail alike, so the code is compared with the stream's and not
        // with the table of damages again.
        EXPECT_EQ(e.ErrorCode, byStream.Error);
        EXPECT_EQ(e.ErrorTable, "KRV_File");
        EXPECT_EQ(e.ErrorField, "Blob");
      }
      EXPECT_EQ(files->Cursor().Blobs().OpenBlobCount(), 0u);
      // The sound value of another record still reads.
      ASSERT_TRUE(files->Locate("FileID", {TVariant(otherId)}, 0));
      EXPECT_TRUE(field.AsBytes() == other);
    }
  }
  // Leaves a sound file behind for the closing of the database.
  lumora_test::WriteFileBytes(blb, sound);
}

// Every byte of every file in the folder.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Snapshot(const std::string& folder) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), lumora_test::ReadFileBytes(entry.path().string()));
  // A directory is listed in no fixed order; sorting by path lets two snapshots be compared as a
  // whole.
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(TBlobStreamTest, ReadOnlyTablesWriteNothingToTheirFiles) {
  // Closed before the snapshot is taken, so that writes still due at closing are in it and do not
  // show up later as changes.
  Database->Close();
  const auto before = Snapshot(Dir.Path());
  Database->Open();
  {
    auto files = MakeTable("KRV_File");
    files->SetReadOnly(true);
    files->Open();
    EXPECT_FALSE(files->CanModify());
    // The setting cannot be changed while the table is open.
    EXPECT_THROW(files->SetReadOnly(false), EDatabaseError);
    int count = 0;
    for (files->First(); !files->Eof(); files->Next()) ++count;
    EXPECT_EQ(count, 2);
    files->First();
    EXPECT_TRUE(static_cast<TBlobField&>(files->FieldByName("Blob")).AsBytes() == Jpeg);
    EXPECT_THROW(files->Edit(), EDatabaseError);
    EXPECT_THROW(files->Insert(), EDatabaseError);
    EXPECT_THROW(files->Delete(), EDatabaseError);
    // A write stream needs the edit state, which this table refuses, so it fails too.
    EXPECT_THROW(TLDBBlobStream(files->FieldByName("Blob"), 1), EDatabaseError);
    // The refused calls must leave the table browsing, not halfway into an edit or insert.
    EXPECT_EQ(files->State(), dsBrowse);
    files->Close();
  }
  // Closing comes before the second snapshot, so that anything written at that moment would be
  // noticed.
  Database->Close();
  EXPECT_TRUE(Snapshot(Dir.Path()) == before);
}

TEST_F(TBlobStreamTest, TableOnReadOnlyFilesTurnsReadOnlyByItself) {
  Database->Close();
  // A name that starts with KRV_File belongs to the table; those files lose their write
  // permission, while the rest of the folder keeps its own.
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
    if (entry.path().filename().string().rfind("KRV_File", 0) == 0) ::chmod(entry.path().c_str(), 0444);
  // Root writes read-only files: the table opens in a child that gave root up.
  ASSERT_EQ(::chmod(Dir.Path().c_str(), 0755), 0);
  // The body runs in another process, where a failed expectation would not reach this test, so it
  // answers by exit code and the parent checks that.
  const int code = enginetest::RunUnprivileged([&] {
    // If the files can still be written, the rest would prove nothing, so this has a code of its
    // own.
    if (::access(Dir.File("KRV_File.DAT").c_str(), W_OK) == 0) return 10;
    Database->Open();
    auto files = MakeTable("KRV_File");
    files->Open();
    if (!files->ReadOnly()) return 11;
    if (files->CanModify()) return 12;
    files->Close();
    // The table turned read-only while opening, and the setting has to outlast the closing.
    return files->ReadOnly() ? 0 : 13;
  });
  EXPECT_EQ(code, 0) << "10: the files were writable, 11-13: the table did not turn read-only";
}

}  // namespace
}  // namespace ldb::componenttest

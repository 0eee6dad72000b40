// BLOB values through the cursor: open, read, write, truncate, post and
// read back after reopening.
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/expressions/exp_token.h"
#include "tests/engine/cursor/cursor_test_support.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

// Writes memo values through a cursor, posts them and reads them back by handle, from a cloned
// record and through an expression. The fixture keeps one cursor open on a table with an ID and a
// memo field. A test appends an empty record and works on a copy of its image: OpenBlob puts a
// handle into the field, PutBlob and TruncateBlob find the value by it, and Post stores the value
// and replaces the handle. The same image buffer must therefore go through all these calls.
constexpr int kNotes = 2;

TTableDefinition BlobDefinition() {
  TTableDefinition def;
  def.Fields = {MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc), MakeField(kNotes, "Notes", kFieldBlob, 0, kSubtypeMemo)};
  TIndexDescriptor& primary = def.Indexes[kPrimarySlot];
  primary.SetFieldCount(1);
  primary.SetFieldNumber(0, 1);
  primary.SetKeySize(5);
  primary.SetUnique(true);
  return def;
}

class TBlobTest : public TCursorFixture {
 protected:
  void SetUp() override {
    TCursorFixture::SetUp();
    CreateTable("B", BlobDefinition());
    Cursor = OpenCursor("B");
  }
  void TearDown() override {
    // The cursor is released before the base fixture tears down what it was opened from.
    Cursor.reset();
    TCursorFixture::TearDown();
  }

  // Appends an empty record and returns a copy of its image.
  std::vector<std::uint8_t> NewRecordImage() {
    TDataTable& table = *Cursor->GetTable();
    TRecord* record = table.DataFile().NewRecord(nullptr);
    record->Initialize(true);
    // The image is copied while the record is still held; the buffer belongs to the record and is
    // not touched here after ReleaseRecord.
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + Cursor->Layout().RecordSize);
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    // This append goes straight to the data file, so the count in the index file is raised by
    // hand. No key is added, which is why a later walk over such rows has to use physical order.
    table.IndexFile().IncRecordCount();
    return image;
  }

  // Stores the open BLOBs and writes the image as its record, as a post does.
  void Post(std::vector<std::uint8_t>& image) {
    // The order matters: stamps are assigned before the values are saved, the image then takes
    // what names the stored values in place of its handles, and the open BLOBs are freed last
    // because the steps before still use them.
    Cursor->Blobs().AssignBlobStamps(image.data(), false);
    Cursor->Blobs().SaveModifiedBlobs();
    Cursor->Blobs().StoreBlobHandles(image.data(), false);
    Cursor->Blobs().FreeAllBlobs(false);
    TDataTable& table = *Cursor->GetTable();
    TRecord* record = nullptr;
    // The image carries its own record link, so the post finds its record by that. A failed
    // ASSERT_TRUE returns from Post only; the calling test goes on.
    ASSERT_TRUE(table.DataFile().GetRecord(nullptr, GetRecordLinkOf(image.data()), false, false, true, record));
    record->PutFieldData(image.data());
    record->SetDirty();
    table.DataFile().ReleaseRecord(record);
    // The headers are marked before the flush so that it has them to write along with the record.
    table.MarkHeadersModified(true, true, true);
    table.FlushBuffers(false, false, false, false, false);
  }

  // Fetches record n through the given cursor and returns a copy, so a test sees what the table
  // holds and not an image it has edited itself.
  std::vector<std::uint8_t> StoredImage(TDataCursor& c, std::int32_t n) {
    TRecord* record = nullptr;
    EXPECT_TRUE(TCursorTestAccess::GetRecord(c, n, record, false, true));
    std::vector<std::uint8_t> image(record->GetBuffer(), record->GetBuffer() + c.Layout().RecordSize);
    TCursorTestAccess::ReleaseRecord(c, record);
    return image;
  }

  static std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> data(n);
    // The data depends only on size and seed, so a reader can rebuild it instead of keeping it.
    // Multiples of 7 repeat after 256 bytes; the shifted term breaks that up. With seed 0, byte 0
    // is 0 and byte 512 is 1, so a piece read from the wrong place shows.
    for (std::size_t i = 0; i < n; ++i) data[i] = std::uint8_t(seed + i * 7 + (i >> 9));
    return data;
  }

  std::unique_ptr<TDataCursor> Cursor;
};

TEST_F(TBlobTest, ValuesOfManySizesSurviveWriteTruncateAndReopen) {
  const std::int64_t block = Cursor->Blobs().GetBlobBlockDataSize();
  // The sizes sit around the block boundary: empty, one byte, one short of a full block, exactly
  // full, one byte into a second block, then several blocks and a long chain.
  const std::vector<std::int64_t> sizes = {0, 1, block - 1, block, block + 1, 5 * block + 3, 10 * 1024 * 1024};
  std::vector<std::int32_t> numbers;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    auto image = NewRecordImage();
    numbers.push_back(GetRecordLinkOf(image.data()));
    std::int64_t size = -1;
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
    EXPECT_EQ(size, 0);
    // Each value is written 100 bytes too long and then cut, so every size also tests truncation.
    // The size block - 1 starts as block + 99 bytes, and size 0 starts as 100 bytes.
    const auto data = Pattern(std::size_t(sizes[k]) + 100, std::uint8_t(k));
    ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), sizes[k] + 100), LDB_NONE);
    ASSERT_EQ(Cursor->Blobs().TruncateBlob(kNotes, image.data(), false, sizes[k]), LDB_NONE);
    Post(image);
    EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 0u);
  }
  // Closing and opening again makes the reads below start from a new cursor with no BLOBs open.
  Cursor->Close();
  Cursor = OpenCursor("B");
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    SCOPED_TRACE(sizes[k]);
    auto image = StoredImage(*Cursor, numbers[k]);
    // The field's first byte tells whether there is a value: it is zero for the empty one and
    // nonzero for the others.
    EXPECT_EQ(image[Cursor->Fields().GetFieldDescriptor(kNotes).Offset()] != 0, sizes[k] > 0);
    std::int64_t size = -1;
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, false, false), LDB_NONE);
    ASSERT_EQ(size, sizes[k]);
    // The spare byte gives the read a real buffer even when the size is 0; it is dropped before
    // the comparison.
    std::vector<std::uint8_t> back(std::size_t(size) + 1);
    std::int64_t count = -1;
    ASSERT_EQ(Cursor->Blobs().GetBlob(kNotes, image.data(), false, count, 0, back.data(), size), LDB_NONE);
    back.resize(std::size_t(size));
    auto expected = Pattern(std::size_t(sizes[k]) + 100, std::uint8_t(k));
    expected.resize(std::size_t(size));
    EXPECT_TRUE(back == expected);
    if (size > 10) {
      // A partial read from the middle.
      std::uint8_t part[10];
      // Starting at half the size makes the read find its place inside the value; for the long
      // values that is well along the chain.
      ASSERT_EQ(Cursor->Blobs().GetBlob(kNotes, image.data(), false, count, size / 2, part, 10), LDB_NONE);
      EXPECT_EQ(std::memcmp(part, expected.data() + size / 2, 10), 0);
    }
    EXPECT_EQ(Cursor->Blobs().FreeBlob(kNotes, image.data(), false, false), LDB_NONE);
  }
}

TEST_F(TBlobTest, ReadsPastTheEndAndBadArgumentsGiveCodes) {
  auto image = NewRecordImage();
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
  const auto data = Pattern(100, 3);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), 100), LDB_NONE);
  std::uint8_t out[16];
  std::int64_t count = -1;
  struct TCase {
    std::int64_t Offset, Length, Count;
    TErrorCode Code;
  };
  // The value has 100 bytes. Ten bytes from 95 give the last 5 and the end code, while ten from 90
  // stop exactly at the end and succeed. An offset of 2^40 is merely past the end, and cut to 32
  // bits it would become 0 and read data.
  const TCase cases[] = {{95, 10, 5, LDB_ENDOFBLOB}, {99, 10, 1, LDB_ENDOFBLOB}, {100, 10, 0, LDB_ENDOFBLOB},
                         {90, 10, 10, LDB_NONE},     {-1, 4, 0, LDB_INVALIDBLOBOFFSET}, {0, -4, 0, LDB_INVALIDBLOBLEN},
                         {std::int64_t(1) << 40, 4, 0, LDB_ENDOFBLOB}};
  for (const TCase& k : cases) {
    EXPECT_EQ(Cursor->Blobs().GetBlob(kNotes, image.data(), false, count, k.Offset, out, k.Length), k.Code) << k.Offset;
    // The count variable is shared by the cases, so a refused call has to set it itself: the case
    // at offset -1 follows one that left 10 there.
    EXPECT_EQ(count, k.Count) << k.Offset;
  }
  EXPECT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, -5, data.data(), 1), LDB_INVALIDBLOBOFFSET);
  // An offset of 2^33 would also be 0 in 32 bits, and the write would then go through instead of
  // hitting the limit.
  EXPECT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, std::int64_t(1) << 33, data.data(), 1), LDB_BLOBLIMIT);
  EXPECT_EQ(Cursor->Blobs().TruncateBlob(kNotes, image.data(), false, -1), LDB_INVALIDBLOBLEN);
  // Writing 3 bytes at the start replaces them in place; the length stays 100, since shortening
  // takes TruncateBlob.
  EXPECT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), 3), LDB_NONE);
  std::int64_t length = 0;
  EXPECT_EQ(Cursor->Blobs().GetBlobSize(kNotes, image.data(), false, length), LDB_NONE);
  EXPECT_EQ(length, 100);
  // Field 1 is no BLOB.
  EXPECT_EQ(Cursor->Blobs().OpenBlob(1, image.data(), size, true, false), LDB_NOTABLOB);
}

TEST_F(TBlobTest, HandlesAreCountedAndBelongToTheirCursor) {
  auto image = NewRecordImage();
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, false, false), LDB_NONE);
  // The four bytes after the field's first byte hold the handle. An open BLOB's handle is negative
  // as a signed number.
  const std::uint32_t handle = LoadLE32(image.data() + Cursor->Fields().GetFieldDescriptor(kNotes).Offset() + 1);
  EXPECT_LT(std::int32_t(handle), 0);
  // Opening through an image that already holds a handle gives the same handle and adds one use,
  // so two FreeBlob calls are needed below.
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, false, false), LDB_NONE);
  EXPECT_EQ(LoadLE32(image.data() + Cursor->Fields().GetFieldDescriptor(kNotes).Offset() + 1), handle);
  auto other = OpenCursor("B");
  // The copy carries a handle from the first cursor. The second cursor must refuse it both for
  // freeing and for opening, and the first cursor's uses stay as they were.
  auto copy = image;
  EXPECT_EQ(other->Blobs().FreeBlob(kNotes, copy.data(), false, false), LDB_INVALIDBLOBHANDLE);
  EXPECT_EQ(other->Blobs().OpenBlob(kNotes, copy.data(), size, false, false), LDB_INVALIDBLOBOFFSET);
  EXPECT_EQ(Cursor->Blobs().FreeBlob(kNotes, image.data(), false, false), LDB_NONE);
  // The first free takes back one use and the BLOB stays open. The second closes it and sets the
  // handle bytes to 0.
  EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 1u);
  EXPECT_EQ(Cursor->Blobs().FreeBlob(kNotes, image.data(), false, false), LDB_NONE);
  EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 0u);
  EXPECT_EQ(LoadLE32(image.data() + Cursor->Fields().GetFieldDescriptor(kNotes).Offset() + 1), 0u);
}

TEST_F(TBlobTest, TheOpenBlobLimitIsEnforced) {
  // Each open needs an image of its own, because a second open through the same image would only
  // add a use to the BLOB already there. Zeroed images are enough; no record is appended.
  std::vector<std::vector<std::uint8_t>> images(kMaxOpenBlobs + 1, std::vector<std::uint8_t>(Cursor->Layout().RecordSize));
  std::int64_t size = 0;
  for (std::size_t i = 0; i < kMaxOpenBlobs; ++i)
    ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, images[i].data(), size, false, false), LDB_NONE);
  EXPECT_EQ(Cursor->Blobs().OpenBlob(kNotes, images.back().data(), size, false, false), LDB_OPENBLOBLIMIT);
}

TEST_F(TBlobTest, TruncatingToZeroAndPostingFreesTheChain) {
  auto image = NewRecordImage();
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
  const auto data = Pattern(5000, 1);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), 5000), LDB_NONE);
  Post(image);
  // Post has updated this image, so it can be opened again directly, and the size of 5000 now
  // comes from the stored value.
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
  EXPECT_EQ(size, 5000);
  ASSERT_EQ(Cursor->Blobs().TruncateBlob(kNotes, image.data(), false, 0), LDB_NONE);
  Post(image);
  const std::size_t at = Cursor->Fields().GetFieldDescriptor(kNotes).Offset();
  // An emptied value leaves both the first byte and the four bytes behind it at zero, as in a
  // field that has no value.
  EXPECT_EQ(image[at], 0);
  EXPECT_EQ(LoadLE32(image.data() + at + 1), 0u);
  // The block count rounds up: no bytes need no block, a full block needs one, and a single byte
  // more needs two.
  EXPECT_EQ(Cursor->Blobs().BlobBlocksNeeded(0), 0);
  EXPECT_EQ(Cursor->Blobs().BlobBlocksNeeded(Cursor->Blobs().GetBlobBlockDataSize()), 1);
  EXPECT_EQ(Cursor->Blobs().BlobBlocksNeeded(Cursor->Blobs().GetBlobBlockDataSize() + 1), 2);
}

TEST_F(TBlobTest, CloneCurrentRecordCopiesTheBlobValue) {
  auto image = NewRecordImage();
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
  const auto data = Pattern(3000, 9);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), 3000), LDB_NONE);
  Post(image);
  Cursor->Close();
  Cursor = OpenCursor("B", true);  // the test writes no keys: walk in physical order
  std::vector<std::uint8_t> copy(Cursor->Layout().RecordSize);
  // The walk makes the record current, since CloneCurrentRecord works from the cursor's current
  // record.
  ASSERT_EQ(Cursor->GetNextRecord(copy.data()), LDB_NONE);
  ASSERT_EQ(Cursor->Navigator().CloneCurrentRecord(copy.data()), LDB_NONE);
  const std::size_t at = Cursor->Fields().GetFieldDescriptor(kNotes).Offset();
  EXPECT_LT(std::int32_t(LoadLE32(copy.data() + at + 1)), 0);  // a fresh open BLOB
  ASSERT_EQ(Cursor->Blobs().GetBlobSize(kNotes, copy.data(), false, size), LDB_NONE);
  EXPECT_EQ(size, 3000);
  std::vector<std::uint8_t> back(3000);
  std::int64_t count = 0;
  ASSERT_EQ(Cursor->Blobs().GetBlob(kNotes, copy.data(), false, count, 0, back.data(), 3000), LDB_NONE);
  EXPECT_EQ(back, data);
  EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 1u);

  // An expression reading the memo sees its text with a terminating zero.
  TExpToken column;
  // The field is defined as "Notes", so binding by this spelling shows that case does not matter.
  column.Name = "notes";
  ASSERT_TRUE(static_cast<IColumnBinder&>(*Cursor).BindColumnToken(column));
  EXPECT_EQ(column.FieldNumber, kNotes);
  TExpToken value;
  value.FieldNumber = column.FieldNumber;
  // The cursor's current record is used here, not the clone, whose field holds a handle.
  std::vector<std::uint8_t> stored(TCursorTestAccess::CurrentRecordImage(*Cursor),
                                   TCursorTestAccess::CurrentRecordImage(*Cursor) + Cursor->Layout().RecordSize);
  static_cast<IColumnValueSource&>(*Cursor).FetchColumnValue(stored.data(), value);
  EXPECT_FALSE(value.IsNull);
  // The 3000 bytes of the memo plus the terminating zero.
  EXPECT_EQ(value.Size, 3001);
  EXPECT_EQ(std::memcmp(value.Value(), data.data(), 3000), 0);
  EXPECT_EQ(value.Value()[3000], 0);
  EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), 1u);  // the column's BLOB was freed again
  column.Name = "nope";
  EXPECT_FALSE(static_cast<IColumnBinder&>(*Cursor).BindColumnToken(column));
}

// An expression's read of a BLOB column gives what the open BLOB gives:
// the stored value read from its chain, a value still open in the record
// (a handle), and a record whose stamp no longer names its chain, which
// both refuse alike.
TEST_F(TBlobTest, ExpressionReadsGiveWhatTheOpenBlobGives) {
  auto image = NewRecordImage();
  std::int64_t size = 0;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, image.data(), size, true, false), LDB_NONE);
  const auto data = Pattern(1200, 3);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, image.data(), false, 0, data.data(), std::int64_t(data.size())), LDB_NONE);
  Post(image);
  const std::vector<std::uint8_t> stored = StoredImage(*Cursor, 1);
  const std::size_t at = Cursor->Fields().GetFieldDescriptor(kNotes).Offset();

  // What OpenBlob and GetBlob give for a record image: the bytes, or the
  // error code (returned or raised).
  auto viaOpenBlob = [&](std::vector<std::uint8_t> record) -> std::pair<TErrorCode, std::vector<std::uint8_t>> {
    std::int64_t n = 0;
    try {
      if (const TErrorCode code = Cursor->Blobs().OpenBlob(kNotes, record.data(), n, false, false)) return {code, {}};
    } catch (const ELDBEngineError& error) {
      return {error.ErrorCode, {}};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
    std::int64_t count = 0;
    const TErrorCode code = Cursor->Blobs().GetBlob(kNotes, record.data(), false, count, 0, bytes.data(), n);
    Cursor->Blobs().FreeBlob(kNotes, record.data(), false, false);
    return {code, bytes};
  };
  auto viaExpression = [&](const std::vector<std::uint8_t>& record) -> std::pair<TErrorCode, std::vector<std::uint8_t>> {
    TExpToken value;
    value.FieldNumber = kNotes;
    try {
      static_cast<IColumnValueSource&>(*Cursor).FetchColumnValue(record.data(), value);
    } catch (const ELDBEngineError& error) {
      return {error.ErrorCode, {}};
    }
    EXPECT_FALSE(value.IsNull);
    EXPECT_EQ(value.Value()[value.Size - 1], 0);  // a memo's text ends in a zero
    // The terminating zero is left out, so the bytes can be compared directly with what GetBlob
    // returns.
    return {LDB_NONE, std::vector<std::uint8_t>(value.Value(), value.Value() + value.Size - 1)};
  };

  std::vector<std::uint8_t> open = stored;
  ASSERT_EQ(Cursor->Blobs().OpenBlob(kNotes, open.data(), size, true, false), LDB_NONE);
  const auto edited = Pattern(700, 40);
  ASSERT_EQ(Cursor->Blobs().PutBlob(kNotes, open.data(), false, 0, edited.data(), std::int64_t(edited.size())), LDB_NONE);
  // The edit overwrites the first 700 of 1200 bytes, and the cut removes the rest. This value is
  // not posted, so a read that went to the stored chain would give the old bytes.
  ASSERT_EQ(Cursor->Blobs().TruncateBlob(kNotes, open.data(), false, std::int64_t(edited.size())), LDB_NONE);
  std::vector<std::uint8_t> staleStamp = stored;
  // The stamp follows the first byte and the four link bytes, at offset 5. One more than the
  // stored stamp no longer matches the chain.
  StoreLE32(staleStamp.data() + at + 5, LoadLE32(staleStamp.data() + at + 5) + 1);

  const struct {
    const char* what;
    const std::vector<std::uint8_t>& record;
    bool readable;
  } cases[] = {{"stored", stored, true}, {"open", open, true}, {"stale stamp", staleStamp, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The edited image keeps its BLOB open through the whole loop, so the count is compared with
    // its earlier value and not with 0.
    const std::size_t openBefore = Cursor->Blobs().OpenBlobCount();
    const auto expected = viaOpenBlob(c.record);
    const auto got = viaExpression(c.record);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.second, expected.second);
    // Agreement alone would also hold if both ways failed, so the expected outcome is checked for
    // each case.
    EXPECT_EQ(got.first == LDB_NONE, c.readable);
    EXPECT_EQ(Cursor->Blobs().OpenBlobCount(), openBefore);  // nothing left open
  }
  // Both ways could agree on wrong bytes, so the readable cases are also compared with the data
  // that was written.
  EXPECT_EQ(viaExpression(stored).second, data);
  EXPECT_EQ(viaExpression(open).second, edited);
}

}  // namespace
}  // namespace ldb::cursortest

// Upgrade of tables written in the older file versions: a writer here lays
// out old data, index and BLOB files byte by byte (encrypted or not, with
// BLOBs, BCD and every field type), the upgrade converts them, and the
// result reads back, verifies clean and keeps the old files as backups.
// Failures at every step (a thrown error, a read-only folder, a killed
// process) leave the old table exactly as it was.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/verify_texts.h"
#include "engine/services/compression.h"
#include "engine/services/locales.h"
#include "engine/services/numbers.h"
#include "tests/engine/cursor/file_modes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"
#include "engine/cursor/cursor_text_index.h"
#include "tests/support/required_tool.h"
#include "tests/engine/cursor/cursor_test_access.h"

namespace ldb::cursortest {
namespace {

// The writer also gives the BLOB file header 512 bytes, so block n starts at 512 + (n - 1) * 512:
// block 1 at 512, block 5 at 2560.
constexpr std::uint32_t kBlock = 512;
// A block opens with 18 bytes of its own: previous offset (0), next offset (4), bytes used (8),
// stamp (10) and full value size (14). That leaves 494 bytes for data.
constexpr int kBlockData = int(kBlock) - 18;

// One field as the old files describe it. Size and Decimals are the declared values; the bytes a
// field takes in a record are worked out by OldBytes, and its offset by LayOutFields.
struct TOldFieldPlan {
  const char* Name;
  std::uint8_t Type;
  std::uint8_t Subtype;
  std::uint8_t Size;
  std::uint8_t Decimals;
  const char* Default;
};

// Every field type an old table may hold.
const std::vector<TOldFieldPlan>& OldFields() {
  // The order matters twice: the f... constants count along this list, and a table without BLOBs
  // is made by leaving off the last two entries. The DATE, TIME and NOW defaults are old keywords
  // that the upgrade has to rewrite.
  static const std::vector<TOldFieldPlan> fields = {
      {"ID", kFieldInteger, kSubtypeAutoInc, 0, 0, ""},
      {"Name", kFieldString, 0, 20, 0, "none"},
      {"Born", kFieldDate, 0, 0, 0, "DATE"},
      {"Flag", kFieldBoolean, 0, 0, 0, ""},
      {"Small", kFieldSmallint, 0, 0, 0, ""},
      {"Count", kFieldInteger, 0, 0, 0, "7"},
      {"Ratio", kFieldFloat, 0, 0, 0, "1.5"},
      {"Price", kFieldBcd, 0, 0, 2, ""},
      {"Raw", 9, 0, 6, 0, ""},
      {"At", kFieldTime, 0, 0, 0, "TIME"},
      {"Stamp", kFieldTimestamp, 0, 0, 0, "NOW"},
      {"W", 12, 0, 0, 0, ""},
      {"Big", 18, 0, 0, 0, ""},
      {"Notes", kFieldBlob, kSubtypeMemo, 0, 0, ""},
      {"Pic", kFieldBlob, 0, 0, 0, ""},
  };
  return fields;
}

// Field numbers start at 1 and ID takes that one, so the names begin at 2 and end with fPic = 15.
// They must follow the order of OldFields(); subtract 1 before indexing FieldOffsets or the field
// list.
enum : int { fName = 2, fBorn, fFlag, fSmall, fCount, fRatio, fPrice, fRaw, fAt, fStamp, fW, fBig, fNotes, fPic };

// Values that differ from row to row. The other fields are computed from the record number in
// TOldTableWriter::Record, and the tests repeat the same sums when they read back.
struct TOldRow {
  bool Deleted = false;
  std::string Name;
  std::int32_t Count = 0;
  std::optional<std::int64_t> Packed;  // price as an old packed decimal
  std::string Notes, Pic;               // empty: NULL
};

// The BLOB lengths pick the block chains: 700 bytes need two blocks, 1200 need three, and
// kBlockData fills one exactly. Row 3 is deleted, so the live ids are 1, 2 and 4, and by Count
// they sort as 2, 1, 4. Changing a row changes those expected lists.
std::vector<TOldRow> OldRows() {
  return {
      {false, "first", 11, 12342, std::string(700, 'n'), ""},
      {false, "second", -5, std::nullopt, "short note", std::string(30, 'p')},
      {true, "gone", 3, 992, "", ""},
      {false, "third", 2000000000, -15012, std::string(1200, 't'), std::string(kBlockData, 'q')},
  };
}

// Writes one table of an older version in the layouts that version used.
class TOldTableWriter {
 public:
  // The version selects the layouts: 0 to 2 share the early descriptors and index header, 3 and 4
  // use the descriptor classes, and 4 alone adds BLOB stamps and a character case. Without
  // encryption Scramble leaves the bytes as they are.
  TOldTableWriter(std::uint8_t version, bool encrypted, std::uint16_t language = 0, bool withBlobs = true)
      : version_(version), encrypted_(encrypted), language_(language), withBlobs_(withBlobs) {}

  // The order counts. LayOutFields must set the offsets before descriptors and records use them,
  // and BlobFile must run before DataFile because it records the first block and stamp that each
  // record's BLOB field points to. Without BLOBs the built blocks are simply not written.
  void Write(const std::string& base, const std::vector<TOldRow>& rows) {
    LayOutFields();
    std::vector<std::uint8_t> blob = BlobFile(rows);
    WriteBytes(base + ".DAT", DataFile(rows));
    WriteBytes(base + ".IDX", IndexFile());
    if (withBlobs_) WriteBytes(base + ".BLB", blob);
  }

  // Without BLOBs the table ends before its two BLOB fields.
  std::size_t FieldCount() const { return withBlobs_ ? OldFields().size() : OldFields().size() - 2; }

  // Offsets of the null bytes from the start of a record, indexed from 0. ID is the exception: it
  // has no null byte and its entry points straight at the value.
  std::vector<std::int32_t> FieldOffsets;
  // The first 9 bytes of a record are the deleted flag, a 4-byte number and the 4-byte record id;
  // field data follows.
  std::uint16_t RecordSize = 9;
  static constexpr const char* kPassword = "secret";
  // Versions 3 and 4: the page the text-index parameters were stored on (0: none).
  std::int32_t TextParamsPage = 0;

 private:
  // A null byte and a 4-byte offset into the BLOB file; version 4 adds a 4-byte stamp.
  int BlobBytes() const { return version_ == 4 ? 9 : 5; }
  // Bytes the field takes in a record, null byte included. ID takes none because it shares the
  // record id at offset 5, and an old price is 8 packed bytes rather than the current BCD size.
  int OldBytes(const TOldFieldPlan& f) const {
    if (f.Subtype == kSubtypeAutoInc) return 0;
    if (f.Type == kFieldBlob) return BlobBytes();
    if (f.Type == kFieldBcd) return 9;
    return FieldPhysicalSize(f.Type, f.Size) + 1;
  }
  // Starts afresh at 9 on each call and places the fields one after another without gaps. Name
  // therefore sits at 9, and Born at 9 plus whatever OldBytes gives for Name.
  void LayOutFields() {
    FieldOffsets.clear();
    RecordSize = 9;
    for (std::size_t i = 0; i < FieldCount(); ++i) {
      const TOldFieldPlan& f = OldFields()[i];
      if (f.Subtype == kSubtypeAutoInc) {
        FieldOffsets.push_back(5);
        continue;
      }
      FieldOffsets.push_back(RecordSize);
      RecordSize = std::uint16_t(RecordSize + OldBytes(f));
    }
  }
  // Each call starts again from the seed, so whatever has to be decoded by itself must be
  // scrambled by its own call.
  void Scramble(std::uint8_t* bytes, std::size_t count) const {
    if (encrypted_) ScrambleBuffer(bytes, std::uint32_t(count), kDataScrambleSeed);
  }
  static void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    WriteWholeFile(path, std::vector<char>(bytes.begin(), bytes.end()));
  }

  // Takes an index from 0 and stores field number i + 1. The result is plain; DataFile scrambles
  // all descriptors together.
  std::vector<std::uint8_t> Descriptor(int i) const {
    const TOldFieldPlan& f = OldFields()[std::size_t(i)];
    if (version_ >= 3) {
      TFieldDescriptor d;
      d.SetNumber(std::uint16_t(i + 1));
      d.SetName(f.Name);
      d.SetType(f.Type);
      d.SetSubtype(f.Subtype);
      d.SetDeclaredSize(f.Size);
      d.SetDeclaredDecimals(f.Decimals);
      // Stored sizes leave out the null byte: 8 for a version 4 BLOB link, 4 for a version 3 one
      // and 8 for a packed price. They must stay one less than what OldBytes returns.
      d.SetStoredSize(std::uint8_t(f.Type == kFieldBlob ? (version_ == 4 ? 8 : 4) : f.Type == kFieldBcd ? 8 : FieldPhysicalSize(f.Type, f.Size)));
      d.SetStoredDecimals(f.Decimals);
      d.SetOffset(std::uint16_t(FieldOffsets[std::size_t(i)]));
      d.SetDefault(f.Default);
      // Just this version and this field carry a character case, so the read-back expects 2 after
      // upgrading version 4 and 0 after the others.
      if (version_ == 4 && i + 1 == fName) d.SetCharCase(2);
      return {d.Bytes.begin(), d.Bytes.end()};
    }
    // The early descriptor is a fixed 265 bytes with the type at 84 and the record offset at 88.
    // The header damage cases patch those same positions, so the two places must agree.
    std::vector<std::uint8_t> d(265, 0);
    StoreLE16(d.data(), std::uint16_t(i + 1));
    StoreShortString(d.data() + 2, 30, f.Name);
    d[84] = f.Type;
    d[85] = f.Subtype;
    d[86] = f.Size;
    d[87] = f.Decimals;
    StoreLE16(d.data() + 88, std::uint16_t(FieldOffsets[std::size_t(i)]));
    StoreShortString(d.data() + 194, 50, f.Default);
    return d;
  }

  // Lays out the header, then the descriptors, then the records. Record numbers start at 1, so
  // four rows give a next record of 5 and a last id of 4, with the deleted row counted in both.
  std::vector<std::uint8_t> DataFile(const std::vector<TOldRow>& rows) {
    std::vector<std::uint8_t> out(kDataHeaderSize, 0);
    StoreLE32(out.data() + dathdr::kBlobBlockSize, kBlock);
    out[dathdr::kVersion] = version_;
    StoreLE32(out.data() + dathdr::kNextRecord, std::uint32_t(rows.size() + 1));
    StoreLE32(out.data() + dathdr::kLastRecordId, std::uint32_t(rows.size()));
    StoreLE16(out.data() + dathdr::kRecordSize, RecordSize);
    StoreLE16(out.data() + dathdr::kFieldCount, std::uint16_t(FieldCount()));
    StoreLE16(out.data() + dathdr::kBlobFieldCount, withBlobs_ ? 2 : 0);
    StoreLE16(out.data() + dathdr::kLanguageId, language_);
    out[dathdr::kEncrypted] = encrypted_ ? 1 : 0;
    if (encrypted_) {
      // The length byte stays readable and only the n characters after it are scrambled, with the
      // text seed instead of the data seed.
      const std::size_t n = StoreShortString(out.data() + dathdr::kPassword, kPasswordLength, kPassword);
      ScrambleBuffer(out.data() + dathdr::kPassword + 1, std::uint32_t(n), kTextScrambleSeed);
    }
    // The list head holds one record number. With row 3 as the sole deleted row it becomes 3; with
    // no deleted row it stays 0.
    for (std::int32_t r = 0; r < std::int32_t(rows.size()); ++r)
      if (rows[std::size_t(r)].Deleted) StoreLE32(out.data() + dathdr::kFreeListHead, std::uint32_t(r + 1));
    std::vector<std::uint8_t> descriptors;
    for (std::size_t i = 0; i < FieldCount(); ++i) {
      const auto d = Descriptor(int(i));
      descriptors.insert(descriptors.end(), d.begin(), d.end());
    }
    // Before version 4 the scrambled length is cut to 16 bits. The early layout has 15 * 265 =
    // 3975 bytes here, so the cut changes nothing for it; it would matter from 65536 bytes on.
    if (encrypted_)
      ScrambleBuffer(descriptors.data(),
                     std::uint32_t(version_ >= 4 ? descriptors.size() : descriptors.size() % 65536), kDataScrambleSeed);
    out.insert(out.end(), descriptors.begin(), descriptors.end());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // Records are scrambled one at a time, each from the start of the seed, so a record can be
      // decoded without the ones before it.
      std::vector<std::uint8_t> record = Record(rows[r], std::int32_t(r + 1));
      Scramble(record.data(), record.size());
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  }

  // Builds record n from zeros. A field whose null byte stays 0 is NULL, which is why Stamp, never
  // touched here, is NULL in every row. Not const, because looking up a missing BLOB in
  // firstBlocks_ adds a zero entry.
  std::vector<std::uint8_t> Record(const TOldRow& row, std::int32_t n) {
    std::vector<std::uint8_t> rec(RecordSize, 0);
    rec[0] = row.Deleted ? 1 : 0;
    // A deleted record holds 0 here and a live one its own number, while the id at offset 5 is
    // kept in both cases.
    StoreLE32(rec.data() + 1, std::uint32_t(row.Deleted ? 0 : n));
    StoreLE32(rec.data() + 5, std::uint32_t(n));
    // Turns a field number into the address of its null byte, so values start at +1. The lambda
    // reads rec's buffer, which must not be resized while it is in use.
    auto at = [&](int field) { return rec.data() + FieldOffsets[std::size_t(field - 1)]; };
    at(fName)[0] = 1;
    // No length byte is written and the zeros already in the record end the text. The name must
    // fit the 20 characters declared for the field, since nothing cuts it here.
    std::memcpy(at(fName) + 1, row.Name.data(), row.Name.size());
    at(fBorn)[0] = 1;
    StoreLE32(at(fBorn) + 1, std::uint32_t(730000 + n));
    at(fFlag)[0] = 1;
    StoreLE16(at(fFlag) + 1, std::uint16_t(n % 2));
    at(fSmall)[0] = 1;
    // Negative on purpose: record 1 stores -1, bytes FF FF.
    StoreLE16(at(fSmall) + 1, std::uint16_t(-n));
    at(fCount)[0] = 1;
    StoreLE32(at(fCount) + 1, std::uint32_t(row.Count));
    at(fRatio)[0] = 1;
    const double ratio = n / 4.0;
    std::memcpy(at(fRatio) + 1, &ratio, 8);
    if (row.Packed) {
      at(fPrice)[0] = 1;
      // The signed value goes in as its 64-bit two's complement, low half first. For -15012 the
      // upper half is FFFFFFFF, so a reader that took just the low half would lose the sign.
      const std::uint64_t packed = std::uint64_t(*row.Packed);
      StoreLE32(at(fPrice) + 1, std::uint32_t(packed));
      StoreLE32(at(fPrice) + 5, std::uint32_t(packed >> 32));
    } else {
      // A NULL value over stray bytes: the upgrade must not convert them.
      std::memset(at(fPrice) + 1, 0x5A, 8);
    }
    at(fRaw)[0] = 1;
    for (int k = 0; k < 6; ++k) at(fRaw)[1 + k] = std::uint8_t(n * 16 + k);
    at(fAt)[0] = 1;
    StoreLE32(at(fAt) + 1, std::uint32_t(n * 1000));
    at(fW)[0] = 1;
    // 60001 and up do not fit a signed 16-bit number, so a conversion that treats this field as
    // signed shows up in the read-back.
    StoreLE16(at(fW) + 1, std::uint16_t(60000 + n));
    at(fBig)[0] = 1;
    // Fills just the upper four of the eight bytes, giving n * 2^32. A conversion that keeps 32
    // bits would turn it into 0.
    StoreLE32(at(fBig) + 5, std::uint32_t(n));
    for (int field : {fNotes, fPic}) {
      if (!withBlobs_) break;
      // BlobFile stores nothing for an empty value or a deleted row, and the map then yields 0,
      // which is no block number. The field stays NULL.
      const std::int32_t first = firstBlocks_[{n, field}];
      if (first == 0) continue;
      at(field)[0] = 1;
      // Block number to file offset: Notes of record 4 begins at block 5, so 512 + 4 * 512 = 2560
      // is stored.
      StoreLE32(at(field) + 1, std::uint32_t(512 + (first - 1) * kBlock));
      if (version_ == 4) StoreLE32(at(field) + 5, std::uint32_t(stamps_[{n, field}]));
    }
    return rec;
  }

  // Cuts each value into a chain of blocks and notes its first block and stamp for Record. Values
  // are laid down in record order, Notes before Pic: record 1 takes blocks 1 and 2, record 2 takes
  // 3 and 4, record 4 takes 5 to 8, and the free block is number 9.
  std::vector<std::uint8_t> BlobFile(const std::vector<TOldRow>& rows) {
    std::vector<std::vector<std::uint8_t>> blocks;
    // Maps block numbers, counted from 1, to file offsets, and 0 or less to offset 0, which stands
    // for no block.
    auto offsetOf = [](std::int64_t number) { return std::uint32_t(number <= 0 ? 0 : 512 + (number - 1) * kBlock); };
    std::int32_t stamp = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const std::int32_t n = std::int32_t(r + 1);
      for (int field : {fNotes, fPic}) {
        const std::string& value = field == fNotes ? rows[r].Notes : rows[r].Pic;
        if (value.empty() || rows[r].Deleted) continue;
        const std::int64_t first = std::int64_t(blocks.size()) + 1;
        // Rounds up: 700 bytes give 1193 / 494 = 2 blocks, while 494 bytes give 987 / 494 = 1 and
        // no empty second block.
        const std::int64_t count = (std::int64_t(value.size()) + kBlockData - 1) / kBlockData;
        firstBlocks_[{n, field}] = std::int32_t(first);
        // Stamps count stored values only, so they run 1 for record 1, 2 and 3 for record 2, 4 and
        // 5 for record 4. Blocks and records carry them in version 4 alone.
        stamps_[{n, field}] = ++stamp;
        for (std::int64_t k = 0; k < count; ++k) {
          std::vector<std::uint8_t> block(kBlock, 0);
          const std::int64_t number = first + k;
          // The first block has 0 as its previous link and the last has 0 as its next. Blocks of
          // one value are neighbours, so the links are just number - 1 and number + 1.
          StoreLE32(block.data(), offsetOf(k == 0 ? 0 : number - 1));
          StoreLE32(block.data() + 4, offsetOf(k + 1 < count ? number + 1 : 0));
          const std::size_t from = std::size_t(k) * kBlockData;
          // Full blocks hold 494 bytes and the last one the rest: 700 bytes split into 494 and
          // 206.
          const std::size_t used = std::min<std::size_t>(kBlockData, value.size() - from);
          StoreLE16(block.data() + 8, std::uint16_t(used));
          StoreLE32(block.data() + 10, std::uint32_t(version_ == 4 ? stamp : 0));
          // The full size is stored in the first block of a chain; later blocks keep 0 there.
          if (k == 0) StoreLE32(block.data() + 14, std::uint32_t(value.size()));
          std::memcpy(block.data() + 18, value.data() + from, used);
          blocks.push_back(block);
        }
      }
    }
    // One free block at the end, on the free list.
    std::vector<std::uint8_t> freeBlock(kBlock, 0);
    blocks.push_back(freeBlock);
    std::vector<std::uint8_t> out(512, 0);
    out[8] = version_;
    // Two offsets go into the header: the last block, which is the free one, and the place right
    // after it. With 9 blocks they are 4608 and 5120, the latter being the file's length.
    StoreLE32(out.data() + 9, offsetOf(std::int64_t(blocks.size())));
    StoreLE32(out.data() + 13, offsetOf(std::int64_t(blocks.size()) + 1));
    Scramble(out.data(), out.size());
    for (auto& block : blocks) {
      // Block header and data are scrambled apart, so the 18 header bytes can be decoded without
      // reading the data.
      Scramble(block.data(), 18);
      Scramble(block.data() + 18, block.size() - 18);
      out.insert(out.end(), block.begin(), block.end());
    }
    // Counts the free block too, giving 9 for these rows. The test compares it with the number of
    // BLOB blocks in the upgrade's log.
    BlockCount = std::int32_t(blocks.size());
    return out;
  }

  // Writes a real header with an unusable body: the pages the indexes point to are filled with
  // 0xEE. The indexes of the upgraded table can therefore only come from a rebuild out of the
  // records.
  std::vector<std::uint8_t> IndexFile() const {
    std::vector<std::uint8_t> out;
    if (version_ >= 3) {
      out.assign(3 * 4096, 0xEE);  // pages after the header are dropped
      std::fill(out.begin(), out.begin() + 4096, 0);
      out[idxhdr::kVersion] = version_;
      // Pages 0, 1 and 2 exist, so 3 is the next one. The primary index claims page 1 and ByCount
      // page 2 as root.
      StoreLE32(out.data() + idxhdr::kNextPage, 3);
      out[idxhdr::kSecondaryCount] = 1;
      TIndexDescriptor primary;
      primary.SetFieldCount(1);
      primary.SetFieldNumber(0, 1);
      primary.SetKeySize(5);
      primary.SetUnique(true);
      primary.SetRootPage(1);
      TIndexDescriptor byCount;
      byCount.SetName("ByCount");
      byCount.SetFieldCount(1);
      byCount.SetFieldNumber(0, fCount);
      byCount.SetKeySize(9);
      byCount.SetRootPage(2);
      std::memcpy(out.data() + idxhdr::kDescriptors, primary.Bytes.data(), kIndexDescriptorSize);
      std::memcpy(out.data() + idxhdr::kDescriptors + kIndexDescriptorSize, byCount.Bytes.data(), kIndexDescriptorSize);
      // The two system indexes have fixed slots far from the user's, so they are copied to their
      // slot numbers and are not part of the secondary count of 1.
      TIndexDescriptor deleted;
      deleted.SetName("Sys Deleted");
      deleted.SetKeySize(5);
      std::memcpy(out.data() + idxhdr::kDescriptors + kDeletedIndexSlot * kIndexDescriptorSize, deleted.Bytes.data(),
                  kIndexDescriptorSize);
      TIndexDescriptor text;
      text.SetName("Sys Text");
      text.SetKeySize(68);
      text.SetCompression(kcBoth);
      // With 0 no parameters are stored. A 2 names a page that the old file has but that holds
      // filler, and a 9 lies past its three pages; the index header tests use these three cases.
      text.SetDataRootPage(TextParamsPage);
      std::memcpy(out.data() + idxhdr::kDescriptors + kTextIndexSlot * kIndexDescriptorSize, text.Bytes.data(),
                  kIndexDescriptorSize);
      // Only the header page is scrambled; the filler pages stay as they are.
      Scramble(out.data(), 4096);
      return out;
    }
    // The early index file is a 2560-byte header followed by one page of filler.
    out.assign(2560 + 4096, 0xEE);
    std::fill(out.begin(), out.begin() + 2560, 0);
    StoreLE32(out.data(), 77);
    out[13] = 1;
    // Fills one 76-byte descriptor; they start at offset 14, so slot 0 is at 14 and slot 1 at 90.
    // Just one key field is written, at offset 36, with its count of 1 at 35.
    auto put = [&](int slot, const std::string& name, std::uint8_t keySize, bool unique, std::uint16_t field) {
      std::uint8_t* d = out.data() + 14 + slot * 76;
      StoreShortString(d, 30, name);
      d[31] = keySize;
      d[34] = unique ? 1 : 0;
      d[35] = 1;
      StoreLE16(d + 36, field);
      StoreLE32(d + 68, 9);  // a root page the new file does not have
    };
    put(0, "", 5, true, 1);
    put(1, "ByCount", 9, false, fCount);
    // The whole early header is one scrambled piece, so this must come after both descriptors are
    // in place.
    Scramble(out.data(), 2560);
    return out;
  }

 public:
  std::int32_t BlockCount = 0;
  // Keyed by record number and field number, both counted from 1. BlobFile fills the two maps and
  // nothing clears them, so a writer should lay out one table only.
  std::map<std::pair<std::int32_t, int>, std::int32_t> firstBlocks_;
  std::map<std::pair<std::int32_t, int>, std::int32_t> stamps_;

 private:
  std::uint8_t version_;
  bool encrypted_;
  std::uint16_t language_;
  bool withBlobs_;
};

// Names that start with a dot are left out, which drops "." and ".." along with hidden files. A
// folder that cannot be opened gives an empty set, the same as an empty folder.
std::set<std::string> FolderFiles(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    closedir(dir);
  }
  return names;
}

class TUpgradeTest : public TCursorFixture {
 protected:
  // Makes a new writer each time, so no block numbers of an earlier table remain, and keeps the
  // bytes just written in Original for later comparison. A test that patches a file afterwards
  // must update Original itself if it wants to compare with the patched bytes.
  void WriteOld(std::uint8_t version, bool encrypted, std::uint16_t language = 0, std::int32_t textParamsPage = 0) {
    Writer = std::make_unique<TOldTableWriter>(version, encrypted, language);
    Writer->TextParamsPage = textParamsPage;
    Writer->Write(Dir.File("OLD"), OldRows());
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) Original[ext] = ReadWholeFile(Dir.File(std::string("OLD") + ext));
  }

  // Empties Lines before attaching it, so a second call in a test starts a new log and drops the
  // first. Check the log of one run before asking for the next cursor.
  std::unique_ptr<TDataCursor> UpgradeCursor() {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName("OLD");
    cursor->Options().Exclusive = true;
    Lines = TRunLines{};
    Lines.AttachUpgrade(*cursor);
    return cursor;
  }

  void ExpectOriginalFiles() {
    for (const char* ext : {".DAT", ".IDX", ".BLB"})
      EXPECT_EQ(ReadWholeFile(Dir.File(std::string("OLD") + ext)), Original[ext]) << ext;
  }

  // Uses a log of its own and leaves Lines with the upgrade's messages. Other cursors on the table
  // must not have it open, since this one asks for exclusive use.
  bool VerifyClean() {
    auto cursor = std::make_unique<TDataCursor>(*Directory);
    cursor->SetTableName("OLD");
    cursor->Options().Exclusive = true;
    TRunLines lines;
    lines.Attach(*cursor);
    const bool ok = cursor->Maintenance().VerifyTable(true, false, false, false, false);
    EXPECT_TRUE(ok) << ::testing::PrintToString(lines.Log);
    return ok;
  }

  // An empty folder again for the next case.
  void TempDirReset() {
    for (const std::string& name : FolderFiles(Dir.Path())) unlink(Dir.File(name).c_str());
  }

  std::unique_ptr<TOldTableWriter> Writer;
  std::map<std::string, std::vector<char>> Original;
  TRunLines Lines;
};

// Reads a whole BLOB, giving an empty string for NULL, which is how TOldRow writes NULL. OpenBlob
// must come first because it supplies the size for the buffer, and FreeBlob ends the access before
// the next record is read into the image.
std::string Blob(TDataCursor& cursor, std::vector<std::uint8_t>& image, int field) {
  bool isNull = true;
  cursor.Fields().GetField(field, image.data(), isNull, nullptr);
  if (isNull) return {};
  std::int64_t size = 0;
  EXPECT_EQ(cursor.Blobs().OpenBlob(field, image.data(), size, false, false), LDB_NONE);
  std::string data(std::size_t(size), '\0');
  std::int64_t count = 0;
  EXPECT_EQ(cursor.Blobs().GetBlob(field, image.data(), false, count, 0, reinterpret_cast<std::uint8_t*>(data.data()), size),
            LDB_NONE);
  cursor.Blobs().FreeBlob(field, image.data(), false, false);
  return data;
}

// The parameters are the old version and whether the table is encrypted.
class TUpgradeVersions : public TUpgradeTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

TEST_P(TUpgradeVersions, OldTablesUpgradeReadBackAndVerifyClean) {
  const auto [version, encrypted] = GetParam();
  WriteOld(std::uint8_t(version), encrypted);
  if (encrypted) Session->AddPassword(TOldTableWriter::kPassword);
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(true, true);

  // The upgrade's own lines, in order; the repair's lines come between the
  // BLOB lines and the end line.
  const std::string v = " upgraded to latest table version 3.00";
  // The count of 4 includes the deleted record: the upgrade converts it too, although only three
  // records can be read afterwards.
  std::vector<std::string> expected = {"Field definitions of OLD" + v, "4 records of OLD" + v};
  expected.push_back(version >= 3 ? "Index header of OLD" + v : "Index definitions of OLD" + v);
  expected.push_back("BLOB header of OLD" + v);
  expected.push_back(std::to_string(Writer->BlockCount) + " BLOB blocks of OLD" + v);
  // Four more lines are needed around the expected ones: start and end of the upgrade, start and
  // end of the repair. It is an ASSERT because the checks below index into the log and would run
  // past its end.
  ASSERT_GE(Lines.Log.size(), expected.size() + 4) << ::testing::PrintToString(Lines.Log);
  EXPECT_EQ(Lines.Log[0].rfind("Upgrade of table OLD to version 3.00 started at ", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(Lines.Log.begin() + 1, Lines.Log.begin() + 1 + std::ptrdiff_t(expected.size())),
            expected);
  EXPECT_EQ(Lines.Log[expected.size() + 1].rfind("Repair of table OLD started at ", 0), 0u);
  EXPECT_EQ(Lines.Log[Lines.Log.size() - 2].rfind("Repair of table OLD completed at ", 0), 0u);
  EXPECT_EQ(Lines.Log.back().rfind("Upgrade of table OLD to version 3.00 completed at ", 0), 0u);
  for (const char* text : {"Upgrading field definitions for OLD", "Upgrading records for OLD",
                           "Upgrading BLOB blocks for OLD", "Repairing headers", "Rebuilding indexes"})
    EXPECT_TRUE(Lines.HasProgress(text)) << text;
  // From version 3 on the header page is carried over as a whole, so there are no single
  // definitions to report progress for.
  EXPECT_EQ(Lines.HasProgress("Upgrading index definitions for OLD"), version < 3);
  // Each progress text rises to 100 once.
  std::map<std::string, int> last;
  for (const auto& [text, percent] : Lines.Progress) {
    // Strictly greater, so the same percentage may not be reported twice for one text; the check
    // after the loop then requires each text to have ended at 100.
    if (last.count(text)) {
      EXPECT_GT(percent, last[text]) << text;
    }
    last[text] = percent;
  }
  for (const auto& [text, percent] : last) EXPECT_EQ(percent, 100) << text;
  // The callbacks are cleared once the upgrade is done.
  EXPECT_FALSE(cursor->Callbacks().UpgradeLogCallback);

  // The old files stay as backups, byte for byte.
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DUP")), Original[".DAT"]);
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.IUP")), Original[".IDX"]);
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.BUP")), Original[".BLB"]);
  // An exact set: a temporary file left behind by the upgrade or the repair would fail here.
  EXPECT_EQ(FolderFiles(Dir.Path()),
            (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.BLB", "OLD.DUP", "OLD.IUP", "OLD.BUP"}));
  ASSERT_TRUE(VerifyClean());

  auto table = OpenCursor("OLD");
  EXPECT_EQ(table->Maintenance().IsEncrypted(), encrypted);
  // The number stored in the file is 5, while the messages call the same format 3.00.
  EXPECT_EQ(table->GetTable()->DataFile().GetTableVersion(), 5);
  EXPECT_EQ(table->Navigator().RecordCount(), 3);
  // The old keywords DATE, TIME and NOW must come out as their standard SQL names.
  EXPECT_EQ(table->Fields().GetFieldDescriptor(fBorn).Default(), "CURRENT_DATE");
  EXPECT_EQ(table->Fields().GetFieldDescriptor(fAt).Default(), "CURRENT_TIME");
  EXPECT_EQ(table->Fields().GetFieldDescriptor(fStamp).Default(), "CURRENT_TIMESTAMP");
  EXPECT_EQ(table->Fields().GetFieldDescriptor(fName).CharCase(), version == 4 ? 2 : 0);
  const std::vector<TOldRow> rows = OldRows();
  std::vector<std::uint8_t> image(table->Layout().RecordSize);
  table->SetToBegin();
  std::vector<std::int32_t> ids;
  while (table->GetNextRecord(image.data()) == LDB_NONE) {
    const std::int32_t id = GetRecordIDOf(image.data());
    ids.push_back(id);
    // Ids equal row positions counted from 1, so id 4 is rows[3], the row called "third".
    const TOldRow& row = rows[std::size_t(id - 1)];
    SCOPED_TRACE(id);
    std::uint8_t value[256] = {};
    bool isNull = true;
    table->Fields().GetField(fName, image.data(), isNull, value);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value)), row.Name);
    table->Fields().GetField(fCount, image.data(), isNull, value);
    EXPECT_EQ(std::int32_t(LoadLE32(value)), row.Count);
    table->Fields().GetField(fBorn, image.data(), isNull, value);
    EXPECT_EQ(std::int32_t(LoadLE32(value)), 730000 + id);
    table->Fields().GetField(fW, image.data(), isNull, value);
    EXPECT_EQ(LoadLE16(value), 60000 + id);
    table->Fields().GetField(fRaw, image.data(), isNull, value);
    EXPECT_EQ(value[5], std::uint8_t(id * 16 + 5));
    table->Fields().GetField(fPrice, image.data(), isNull, value);
    EXPECT_EQ(isNull, !row.Packed);
    if (row.Packed) {
      // Both sides are turned into currency, so the new BCD bytes are compared by value with the
      // old packed number.
      EXPECT_EQ(BcdToCurrency(BcdFromBytes(value)), PackedDecimalToCurrency(*row.Packed));
    } else {
      // Stored all zeros, null byte included.
      const std::size_t at = table->Fields().GetFieldDescriptor(fPrice).Offset();
      // The 35 bytes are the null byte and 34 bytes of BCD. The writer put 0x5A under the NULL
      // price, so zeros show that those bytes were dropped instead of carried over.
      EXPECT_TRUE(std::all_of(image.begin() + std::ptrdiff_t(at), image.begin() + std::ptrdiff_t(at + 35),
                              [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(Blob(*table, image, fNotes), row.Notes);
    EXPECT_EQ(Blob(*table, image, fPic), row.Pic);
    // Old versions had no stamps: they are numbered in record order.
    if (version < 4 && !row.Notes.empty()) {
      // Ids 1, 2 and 4 expect 1, 3 and 7: each record uses up two stamps, one per BLOB field, even
      // where Pic is NULL or the record is deleted.
      EXPECT_EQ(table->Blobs().GetBlobStamp(fNotes, image.data(), true), (id - 1) * 2 + 1);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 2, 4}));
  // The highest id given out must survive, or new records could receive ids already in use.
  EXPECT_EQ(TCursorTestAccess::GetLastRecordID(*table), 4);
  table->SetIndexName("ByCount");
  table->SetToBegin();
  ids.clear();
  while (table->GetNextRecord(image.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(image.data()));
  // Counts are -5, 11 and 2000000000, so the rebuilt index must order signed values; unsigned
  // order would put record 2 last.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 1, 4}));
}

// Five versions, each plain and encrypted, make ten runs.
INSTANTIATE_TEST_SUITE_P(Versions, TUpgradeVersions,
                         ::testing::Combine(::testing::Values(0, 1, 2, 3, 4), ::testing::Bool()));

TEST_F(TUpgradeTest, TableWithoutBlobsHasNoBlobFileBeforeOrAfter) {
  // One version from each of the two descriptor layouts, with version 4 also encrypted. This uses
  // its own writer, so Original is not filled and the data file's bytes are kept in a local
  // variable.
  for (int version : {1, 4}) {
    SCOPED_TRACE(version);
    TempDirReset();
    TOldTableWriter writer(std::uint8_t(version), version == 4, 0, false);
    writer.Write(Dir.File("OLD"), OldRows());
    const std::vector<char> dat = ReadWholeFile(Dir.File("OLD.DAT"));
    if (version == 4) Session->AddPassword(TOldTableWriter::kPassword);
    auto cursor = UpgradeCursor();
    cursor->Maintenance().UpgradeTable(false, false);
    EXPECT_FALSE(Lines.Has("BLOB header of OLD upgraded to latest table version 3.00"));
    EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DUP")), dat);
    EXPECT_EQ(FolderFiles(Dir.Path()), (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.DUP", "OLD.IUP"}));
    EXPECT_TRUE(VerifyClean());
    auto table = OpenCursor("OLD");
    // 13 fields: the full list without Notes and Pic.
    EXPECT_EQ(table->Layout().FieldCount, OldFields().size() - 2);
    EXPECT_EQ(table->Navigator().RecordCount(), 3);
  }
}

// The upgraded files keep the permissions, owner and group of the files they
// replace, and the old files keep theirs as backups: a reader running as
// another user opens the table as before, a file kept from others stays so.
TEST_F(TUpgradeTest, UpgradedFilesKeepEachFilesPermissions) {
  struct TModes {
    mode_t Dat, Idx, Blb;
  };
  const TOwnership ownership;
  // The last set gives the three files different modes, so copying the data file's mode to all of
  // them would be noticed.
  for (const TModes& modes : {TModes{0644, 0644, 0644}, TModes{0640, 0640, 0640}, TModes{0600, 0600, 0600},
                              TModes{0640, 0600, 0644}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << modes.Dat << " " << modes.Idx << " " << modes.Blb);
    TempDirReset();
    WriteOld(4, false);
    const std::pair<const char*, mode_t> files[] = {{"OLD.DAT", modes.Dat}, {"OLD.IDX", modes.Idx},
                                                    {"OLD.BLB", modes.Blb}};
    for (const auto& [name, mode] : files) ownership.Give(Dir.File(name), mode);
    // The cursor is a temporary and is gone at the end of this statement, before the modes are
    // read and the table is opened again.
    UpgradeCursor()->Maintenance().UpgradeTable(false, false);
    const std::pair<const char*, mode_t> after[] = {{"OLD.DAT", modes.Dat}, {"OLD.IDX", modes.Idx},
                                                    {"OLD.BLB", modes.Blb}, {"OLD.DUP", modes.Dat},
                                                    {"OLD.IUP", modes.Idx}, {"OLD.BUP", modes.Blb}};
    for (const auto& [name, mode] : after) EXPECT_EQ(ModesOf(Dir.File(name)), ownership.Expected(mode)) << name;
    EXPECT_TRUE(VerifyClean());
  }
}

// The upgrade decides by the version in the header. For both an equal and a higher version the
// single log line shows that it stopped before its start message.
TEST_F(TUpgradeTest, CurrentAndNewerTablesAreLeftAlone) {
  CreateTable("OLD");
  const std::vector<char> before = ReadWholeFile(Dir.File("OLD.DAT"));
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(false, false);
  EXPECT_EQ(Lines.Log, std::vector<std::string>{
                           "OLD is already at the highest table version of 3.00, upgrade aborted"});
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DAT")), before);

  std::vector<char> newer = before;
  // Only the version number is changed, to one above the current 5; the rest is still a valid
  // current table.
  newer[dathdr::kVersion] = 6;
  WriteWholeFile(Dir.File("OLD.DAT"), newer);
  cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(false, false);
  EXPECT_EQ(Lines.Log, std::vector<std::string>{"OLD is already at a higher table version then the current engine "
                                                "version, upgrade aborted"});
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DAT")), newer);
  EXPECT_FALSE(FolderFiles(Dir.Path()).count("OLD.DUP"));
}

TEST_F(TUpgradeTest, EncryptedTableNeedsItsPassword) {
  WriteOld(4, true);
  auto cursor = UpgradeCursor();
  // The refusal must come before any file is created, so the folder is checked as well as the
  // contents.
  EXPECT_EQ(CodeOf([&] { cursor->Maintenance().UpgradeTable(false, false); }), LDB_NOTSUFFTABLERIGHTS);
  ExpectOriginalFiles();
  EXPECT_EQ(FolderFiles(Dir.Path()), (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.BLB"}));
  cursor = UpgradeCursor();
  int asked = 0;
  // The callback supplies the password and returns true to have the check repeated. One question
  // must be enough, hence asked == 1.
  cursor->Callbacks().SetPasswordCallback([&](TDataCursor&) {
    ++asked;
    Session->AddPassword(TOldTableWriter::kPassword);
    return true;
  });
  cursor->Maintenance().UpgradeTable(false, false);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(VerifyClean());
}

TEST_F(TUpgradeTest, OlderBackupIsReplaced) {
  WriteOld(3, false);
  // Ten bytes that match no table file, so a backup that was kept or appended to cannot equal the
  // old data file.
  WriteWholeFile(Dir.File("OLD.DUP"), std::vector<char>(10, 'x'));
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(false, false);
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DUP")), Original[".DAT"]);
}

TEST_F(TUpgradeTest, DescriptorTextsAreReadInTheTablesNotation) {
  // German notation: decimal comma, day.month.year dates.
  LocaleFormatSettings german;
  GetLocaleFormatSettings(0x0407, 0, german);
  // If the German locale data is absent the separator is not a comma, and the rest of the test
  // would prove nothing.
  LUMORA_REQUIRE_TOOL(german.DecimalSeparator == ',', "libicu72 (ICU's locale data)");
  WriteOld(4, false, 0x0407);
  // Patch the Ratio default to "1,5" in the old descriptor.
  std::vector<char> dat = ReadWholeFile(Dir.File("OLD.DAT"));
  // Skips the header and the six descriptors before Ratio, field 7. This works on a plain table;
  // in an encrypted one the descriptors would have to be unscrambled first.
  std::uint8_t* d = reinterpret_cast<std::uint8_t*>(dat.data()) + kDataHeaderSize + (fRatio - 1) * kFieldDescriptorSize;
  StoreShortString(d + TFieldDescriptor::kDefault, 50, "1,5");
  WriteWholeFile(Dir.File("OLD.DAT"), dat);
  const char before = CurrentFormatSettings().DecimalSeparator;
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(false, false);
  // Reading German texts must not leave the program's current settings changed.
  EXPECT_EQ(CurrentFormatSettings().DecimalSeparator, before);
  auto table = OpenCursor("OLD");
  // "1,5" in the table's notation is stored again with a decimal point, independent of the table's
  // language.
  EXPECT_EQ(table->Fields().GetFieldDescriptor(fRatio).Default(), "1.5");
}

// ---- failures ----------------------------------------------------------------------------

TEST_F(TUpgradeTest, FailingStepLeavesTheOldTableAsItWas) {
  for (const char* step : {"first record", "data written", "index written", "BLOB written", "backup made"}) {
    SCOPED_TRACE(step);
    TempDirReset();
    WriteOld(2, true);
    Session->AddPassword(TOldTableWriter::kPassword);
    auto cursor = UpgradeCursor();
    const std::string failAt = step;
    int calls = 0;
    cursor->Callbacks().UpgradeStepHook = [&](const char* at) {
      // "backup made" fails after the second file moved.
      if (failAt == at && (failAt != "backup made" || ++calls == 2)) RaiseEngineError(LDB_WRITEERR);
    };
    EXPECT_EQ(CodeOf([&] { cursor->Maintenance().UpgradeTable(false, false); }), LDB_WRITEERR);
    ExpectOriginalFiles();
    EXPECT_EQ(FolderFiles(Dir.Path()), (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.BLB"}));
    // And it can run again.
    cursor->Callbacks().UpgradeStepHook = nullptr;
    // The same cursor is used again, which shows that the failed run left neither the cursor nor
    // the files in a state that blocks a retry.
    cursor->Maintenance().UpgradeTable(false, false);
    EXPECT_TRUE(VerifyClean());
  }
}

TEST_F(TUpgradeTest, ReadOnlyFolderLeavesTheOldTableAsItWas) {
  WriteOld(3, false);
  ASSERT_EQ(chmod(Dir.Path().c_str(), 0555), 0);
  // Root ignores folder permissions: the upgrade then runs in a child that
  // has given them up.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FreeFileList();
    // The group has to be given up first: once the user id is no longer root, setgid would be
    // refused. Exit code 2 makes the parent's check fail if the change does not work.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto session = std::make_unique<TDataSession>();
    TDataDirectory& db = session->OpenDatabase("db", Dir.Path());
    TDataCursor cursor(db);
    cursor.SetTableName("OLD");
    cursor.Options().Exclusive = true;
    const TErrorCode code = CodeOf([&] { cursor.Maintenance().UpgradeTable(false, false); });
    // 0 stands for "refused", whatever the error, and 1 for an upgrade that went through. _exit
    // leaves without running the exit handlers and static destructors copied from the parent.
    _exit(code == LDB_NONE ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Write access is given back before the remaining checks, so the folder can be cleaned up even
  // if one of them ends the test.
  chmod(Dir.Path().c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the upgrade went through a read-only folder";
  ExpectOriginalFiles();
  EXPECT_EQ(FolderFiles(Dir.Path()), (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.BLB"}));
}

TEST_F(TUpgradeTest, KilledProcessLeavesOldFilesOrTheWholeNewTable) {
  for (const char* step : {"first record", "data written", "index written", "BLOB written", "swapped"}) {
    SCOPED_TRACE(step);
    TempDirReset();
    WriteOld(1, false);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's own file registry: the inherited one shares the parent's
      // open file descriptions.
      FreeFileList();
      auto session = std::make_unique<TDataSession>();
      TDataDirectory& db = session->OpenDatabase("db", Dir.Path());
      TDataCursor cursor(db);
      cursor.SetTableName("OLD");
      cursor.Options().Exclusive = true;
      const std::string killAt = step;
      cursor.Callbacks().UpgradeStepHook = [&](const char* at) {
        // SIGKILL cannot be caught, so no destructor or error handler of the upgrade runs, unlike
        // in the test with thrown errors.
        if (killAt == at) raise(SIGKILL);
      };
      // An exception must not leave this block, or the child would go on as a second test runner.
      // Reaching _exit(3) means that the step was never hit, and the parent sees a normal exit
      // instead of the signal.
      try {
        cursor.Maintenance().UpgradeTable(false, false);
      } catch (...) {
      }
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Before the swap the old names must still hold the old bytes. Leftover files are allowed
    // here, since nobody could remove them, so the exact folder contents are not compared.
    if (std::string(step) != "swapped") {
      ExpectOriginalFiles();
      // What the killed run left behind never passes for a table.
      for (const std::string& name : FolderFiles(Dir.Path())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".DAT") == 0) {
          EXPECT_EQ(name, "OLD.DAT");
        }
      }
      continue;
    }
    // Everything was swapped in: the new table is whole and its old files
    // are the backups; a repair gives it its indexes.
    EXPECT_EQ(ReadWholeFile(Dir.File("OLD.DUP")), Original[".DAT"]);
    EXPECT_EQ(ReadWholeFile(Dir.File("OLD.IUP")), Original[".IDX"]);
    EXPECT_EQ(ReadWholeFile(Dir.File("OLD.BUP")), Original[".BLB"]);
    auto cursor = UpgradeCursor();
    // The data file already carries the current version, so the upgrade stops after one line. That
    // is why the indexes have to come from the separate repair below.
    cursor->Maintenance().UpgradeTable(false, false);
    EXPECT_EQ(Lines.Log.size(), 1u);
    auto repair = UpgradeCursor();
    repair->Maintenance().VerifyTable(false, true, false, false, true);
    EXPECT_TRUE(VerifyClean());
    EXPECT_EQ(OpenCursor("OLD")->Navigator().RecordCount(), 3);
  }
}

}  // namespace
}  // namespace ldb::cursortest

namespace ldb::cursortest {
namespace {

// Old headers and descriptors that do not describe their own file are
// refused before anything is written.
struct THeaderDamage {
  const char* Name;
  // Gets the bytes of the whole data file to change in place, and the writer for cases that depend
  // on its layout.
  std::function<void(std::vector<char>&, const TOldTableWriter&)> Apply;
};

TEST_F(TUpgradeTest, DamagedOldHeadersAreRefusedAndChangeNothing) {
  const std::vector<THeaderDamage> cases = {
      {"field count past the limit",
       [](std::vector<char>& f, const TOldTableWriter&) { StoreLE16(reinterpret_cast<std::uint8_t*>(f.data()) + dathdr::kFieldCount, 5000); }},
      {"no fields",
       [](std::vector<char>& f, const TOldTableWriter&) { StoreLE16(reinterpret_cast<std::uint8_t*>(f.data()) + dathdr::kFieldCount, 0); }},
      {"records past the end of the file",
       [](std::vector<char>& f, const TOldTableWriter&) { StoreLE32(reinterpret_cast<std::uint8_t*>(f.data()) + dathdr::kNextRecord, 1000000); }},
      {"record size smaller than its fields",
       [](std::vector<char>& f, const TOldTableWriter& w) {
         // 20 bytes less than the fields need, so the last ones reach past the end of the record.
         StoreLE16(reinterpret_cast<std::uint8_t*>(f.data()) + dathdr::kRecordSize, std::uint16_t(w.RecordSize - 20));
       }},
      {"field offset past the record",
       [](std::vector<char>& f, const TOldTableWriter&) {
         // Descriptor fBig - 1, counted from 0, in the 265-byte layout, with the record offset at
         // 88. The cases therefore fit early versions only.
         StoreLE16(reinterpret_cast<std::uint8_t*>(f.data()) + kDataHeaderSize + 265 * (fBig - 1) + 88, 60000);
       }},
      {"field of type 0",
       [](std::vector<char>& f, const TOldTableWriter&) { f[kDataHeaderSize + 265 * (fName - 1) + 84] = 0; }},
  };
  for (const THeaderDamage& damage : cases) {
    SCOPED_TRACE(damage.Name);
    TempDirReset();
    // Must be an early version and unencrypted, because the damage functions write plain bytes at
    // fixed positions.
    WriteOld(1, false);
    std::vector<char> dat = Original[".DAT"];
    damage.Apply(dat, *Writer);
    WriteWholeFile(Dir.File("OLD.DAT"), dat);
    // From here on the damaged file counts as the original, so the check is that the upgrade did
    // not touch it, not even to mend it.
    Original[".DAT"] = dat;
    auto cursor = UpgradeCursor();
    EXPECT_EQ(CodeOf([&] { cursor->Maintenance().UpgradeTable(false, false); }), LDB_HEADERCORRUPT);
    ExpectOriginalFiles();
    EXPECT_EQ(FolderFiles(Dir.Path()), (std::set<std::string>{"OLD.DAT", "OLD.IDX", "OLD.BLB"}));
  }
}

TEST_F(TUpgradeTest, BlobLinkOffTheBlockGridIsCutAndReported) {
  WriteOld(4, false);
  // Record 1's Notes names an offset inside a block.
  std::vector<char> dat = Original[".DAT"];
  // Records begin after the header and all 15 descriptors. Record 1 comes first, so adding the
  // field offset is enough to reach its Notes.
  const std::size_t records = kDataHeaderSize + OldFields().size() * kFieldDescriptorSize;
  std::uint8_t* notes = reinterpret_cast<std::uint8_t*>(dat.data()) + records + std::size_t(Writer->FieldOffsets[fNotes - 1]);
  // Skips the null byte and stores 612. Blocks start at 512, 1024 and so on, so 612 falls inside
  // block 1.
  StoreLE32(notes + 1, 512 + 100);
  WriteWholeFile(Dir.File("OLD.DAT"), dat);
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(false, false);
  EXPECT_TRUE(Lines.Has("Invalid BLOB offset into BLOB file for physical record # 1, error fixed"))
      << ::testing::PrintToString(Lines.Log);
  EXPECT_TRUE(VerifyClean());
  // Only the link is cut: the record itself stays, and all three live records are still there.
  EXPECT_EQ(OpenCursor("OLD")->Navigator().RecordCount(), 3);
}

// Versions 3 and 4 keep their index header page: its links name pages the
// new index file does not have, and the repair reports and mends them in its
// own order. Stored text-index parameters are among what it finds.
class TUpgradeIndexHeader : public TUpgradeTest, public ::testing::WithParamInterface<std::tuple<int, bool, int>> {};

TEST_P(TUpgradeIndexHeader, RepairReportsTheDroppedPagesInItsOrder) {
  const auto [version, encrypted, paramsPage] = GetParam();
  WriteOld(std::uint8_t(version), encrypted, 0, paramsPage);
  if (encrypted) Session->AddPassword(TOldTableWriter::kPassword);
  auto cursor = UpgradeCursor();
  cursor->Maintenance().UpgradeTable(true, true);
  const std::string fixedParams = "Invalid or corrupt text indexing parameters in index, error fixed";
  // Position of the first log line that begins with the prefix, or -1 if there is none. Lines that
  // end in a time can thus be found, and the order checks become comparisons of numbers.
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < Lines.Log.size(); ++i)
      if (Lines.Log[i].rfind(prefix, 0) == 0) return std::ptrdiff_t(i);
    return std::ptrdiff_t(-1);
  };
  const std::ptrdiff_t header = at("Index header of OLD upgraded to latest table version 3.00");
  const std::ptrdiff_t start = at("Repair of table OLD started at ");
  const std::ptrdiff_t params = at(fixedParams);
  const std::ptrdiff_t end = at("Repair of table OLD completed at ");
  // Checked first and fatally, because a missing header line would give -1 and make the order
  // check after it pass for the wrong reason.
  ASSERT_GE(header, 0) << ::testing::PrintToString(Lines.Log);
  ASSERT_GT(start, header);
  ASSERT_GT(end, start);
  if (paramsPage != 2) {
    // Nothing was stored, or a link past the old file's own pages (a damaged
    // header) was dropped: the defaults stand and nothing is reported.
    EXPECT_EQ(params, -1) << ::testing::PrintToString(Lines.Log);
  } else {
    // After the header findings (the old links dangle in the new file), as
    // the parameters' own damage, before the repair ends.
    EXPECT_GT(params, start) << ::testing::PrintToString(Lines.Log);
    EXPECT_LT(params, end) << ::testing::PrintToString(Lines.Log);
    // Every line between the repair's start and the parameters message has to mention the index
    // header; any other finding in between would mean a different order.
    for (std::ptrdiff_t i = start + 1; i < params; ++i)
      EXPECT_NE(Lines.Log[std::size_t(i)].find("index header"), std::string::npos) << Lines.Log[std::size_t(i)];
  }
  EXPECT_EQ(Lines.Log.back().rfind("Upgrade of table OLD to version 3.00 completed at ", 0), 0u);
  // The old header page stays whole in the backup.
  EXPECT_EQ(ReadWholeFile(Dir.File("OLD.IUP")), Original[".IDX"]);
  ASSERT_TRUE(VerifyClean());
  auto table = OpenCursor("OLD");
  EXPECT_EQ(table->Navigator().RecordCount(), 3);
  // The parameters the repair wrote read back.
  EXPECT_NO_THROW(table->TextIndex().LoadTextIndexParams());
  table->SetIndexName("ByCount");
  std::vector<std::uint8_t> image(table->Layout().RecordSize);
  std::vector<std::int32_t> ids;
  table->SetToBegin();
  while (table->GetNextRecord(image.data()) == LDB_NONE) ids.push_back(GetRecordIDOf(image.data()));
  // ByCount was only filler in the old file, so this order shows that it was rebuilt from the
  // records.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{2, 1, 4}));
}

// Two versions, plain and encrypted, with three parameter pages: twelve runs.
INSTANTIATE_TEST_SUITE_P(Versions, TUpgradeIndexHeader,
                         ::testing::Combine(::testing::Values(3, 4), ::testing::Bool(), ::testing::Values(0, 2, 9)));

TEST(TVerifyTexts, DefaultDateTimeTextFollowsTheFormats) {
  LocaleFormatSettings usa;
  GetLocaleFormatSettings(0x0409, 0, usa);
  // The formats and separators are set by hand, so the expected texts do not depend on what the
  // locale data says about them.
  usa.ShortDateFormat = "M/d/yyyy";
  usa.LongTimeFormat = "h:mm:ss AMPM";
  usa.DateSeparator = '/';
  usa.TimeSeparator = ':';
  // 14:05:09 becomes 2:05:09 PM: a single h is neither padded nor kept on the 24-hour clock, while
  // mm after it means minutes with two digits.
  EXPECT_EQ(DefaultDateTimeText(usa, 2026, 12, 3, 14, 5, 9), "12/3/2026 2:05:09 PM");
  // Hour 0 must read 12 on the 12-hour clock, not 0.
  EXPECT_EQ(DefaultDateTimeText(usa, 2026, 1, 13, 0, 0, 0), "1/13/2026 12:00:00 AM");
  LocaleFormatSettings iso = usa;
  // Here mm stands for the month, and the time format uses nn for minutes. Doubled letters pad to
  // two digits, so month 2 gives 02 and hour 9 gives 09.
  iso.ShortDateFormat = "yyyy-mm-dd";
  iso.DateSeparator = '-';
  iso.LongTimeFormat = "hh:nn:ss";
  EXPECT_EQ(DefaultDateTimeText(iso, 2026, 2, 7, 9, 4, 3), "2026-02-07 09:04:03");
}

}  // namespace
}  // namespace ldb::cursortest

// The data file's header check at open and its verify and repair, with the
// log texts; the damaged descriptors that opening refuses are each reported.
#include <functional>

#include "engine/files/verify_data_file.h"
#include "tests/engine/files/data_test_support.h"

namespace ldb::datatest {
namespace {

// Builds a small data file on disk, changes chosen bytes of it, opens it for repair and compares
// error codes and log texts with exact expectations. The fixture holds the host and the temporary
// folder, and a damaging test calls its helpers in the order MakeTable, Damage, OpenForRepair,
// Verify. Verify-only runs come before the repairing run, since repair changes the descriptors
// that the later checks read. Descriptors start at byte 127 and take 768 bytes apiece, so a test
// reaches one value by adding its offset to DescriptorAt.
constexpr std::size_t kDescriptors = 127;
// Fields count from 1: field 1 starts at byte 127, field 2 at 127 + 768 = 895. The argument must
// be at least 1, because field - 1 is turned into an unsigned size.
std::size_t DescriptorAt(int field) { return kDescriptors + 768 * std::size_t(field - 1); }

class DataHeaderChecks : public ::testing::Test {
 public:
  std::string Path() const { return Folder.File("T.DAT"); }

  // The small table (ID auto-increment, Name string 10) with four records.
  void MakeTable(int records = 4) {
    CreateDataFile(Host, Path(), SmallTableFields());
    TDataFile file(Host);
    file.FileName = Path();
    file.Open();
    AppendNamedRecords(file, records);
    // Records and header are both written before the file object ends with this method, so Damage
    // finds a complete image on disk.
    file.WriteDirtyRecords();
    file.WriteHeader(false);
  }

  // Reads the whole file, lets the caller change or resize the bytes and writes them back. Call it
  // before opening the file under test, so that the open meets the changed bytes.
  void Damage(const std::function<void(std::vector<std::uint8_t>&)>& change) {
    auto bytes = ReadAll(Path());
    change(bytes);
    WriteAll(Path(), bytes);
  }

  std::unique_ptr<TDataFile> OpenForRepair() {
    auto file = std::make_unique<TDataFile>(Host);
    file->FileName = Path();
    // Has to be set before Open: a plain open refuses the damaged descriptors tried below, while
    // this one gets through so that they can be verified and repaired.
    file->OpenForRepair = true;
    file->Open();
    return file;
  }

  // Uses a new cursor, so the returned log holds the findings of this call alone. The result must
  // agree with the log: a repair that fixed something still returns false, because it logged the
  // fix.
  std::vector<std::string> Verify(TDataFile& file, bool verifyOnly) {
    TCursor cursor;
    const bool sound = VerifyDataHeader(file, cursor, verifyOnly);
    EXPECT_EQ(sound, cursor.Log.empty());
    return cursor.Log;
  }

  THost Host;
  TTempFolder Folder;
};

TEST_F(DataHeaderChecks, SoundHeaderPassesAndRepairStillEmptiesTheFreeList) {
  MakeTable();
  auto file = OpenForRepair();
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_NONE);
  EXPECT_TRUE(Verify(*file, true).empty());
  // A list head of 2 is no finding, so the log stays empty, yet repair sets it to 0 and marks the
  // descriptors modified.
  file->SetFreeListHead(2);
  EXPECT_TRUE(Verify(*file, false).empty());
  EXPECT_EQ(file->GetFreeListHead(), 0);
  EXPECT_TRUE(file->DescriptorsModified());
}

TEST_F(DataHeaderChecks, NameFindingsAndTheirRepairs) {
  MakeTable();
  // Both names start with a digit and are equal but for case, so each field has two findings at
  // once.
  Damage([](auto& b) {
    StoreShortString(b.data() + DescriptorAt(1) + 2, 30, "1abc");
    StoreShortString(b.data() + DescriptorAt(2) + 2, 30, "1ABC");
  });
  auto file = OpenForRepair();
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(Verify(*file, true),
            (std::vector<std::string>{"Invalid field name (first character) for field 1abc in table header",
                                      "Invalid field name (duplicate) for field 1abc in table header",
                                      "Invalid field name (first character) for field 1ABC in table header",
                                      "Invalid field name (duplicate) for field 1ABC in table header"}));
  // Field 1 is renamed twice: the bad first character gives _1abc, then the duplicate finding puts
  // an underscore and the field number in front, giving _1_1abc. Field 2 then needs its first
  // character mended and nothing more, as _1ABC no longer equals the name of field 1.
  EXPECT_EQ(Verify(*file, false),
            (std::vector<std::string>{
                "Invalid field name (first character) for field 1abc in table header, error fixed",
                "Invalid field name (duplicate) for field _1abc in table header, error fixed",
                "Invalid field name (first character) for field 1ABC in table header, error fixed"}));
  EXPECT_EQ(file->Descriptors()[0].Name(), "_1_1abc");
  EXPECT_EQ(file->Descriptors()[1].Name(), "_1ABC");
  EXPECT_TRUE(Verify(*file, true).empty());
}

// Names equal but for case: both are reported; repair renames the first,
// after which the second passes, and the result opens again.
TEST_F(DataHeaderChecks, DuplicateNamesGetTheFieldNumberInFront) {
  MakeTable();
  Damage([](auto& b) {
    StoreShortString(b.data() + DescriptorAt(1) + 2, 30, "Name");
    StoreShortString(b.data() + DescriptorAt(2) + 2, 30, "NAME");
  });
  auto file = OpenForRepair();
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(Verify(*file, true), (std::vector<std::string>{"Invalid field name (duplicate) for field Name in table header",
                                                            "Invalid field name (duplicate) for field NAME in table header"}));
  EXPECT_EQ(Verify(*file, false),
            (std::vector<std::string>{"Invalid field name (duplicate) for field Name in table header, error fixed"}));
  EXPECT_EQ(file->Descriptors()[0].Name(), "_1Name");
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_NONE);
}

TEST_F(DataHeaderChecks, HalfARecordIsCutOffAndTheCountSet) {
  MakeTable(3);
  // Three records end at byte 127 + 2 * 768 + 3 * 21 = 1726; ten more bytes are not a whole
  // record.
  Damage([](auto& b) { b.resize(b.size() + 10); });  // 3.5 records of 21 bytes
  auto file = OpenForRepair();
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(Verify(*file, true), (std::vector<std::string>{"Physical records not aligned on even record size boundaries"}));
  // The run above had no complaint about the count, because a next number of 4 fits three records.
  // Setting 9 gives the repair a second finding.
  file->SetNextRecordNumber(9);
  EXPECT_EQ(Verify(*file, false),
            (std::vector<std::string>{"Physical records not aligned on even record size boundaries, error fixed",
                                      "Physical record count not correct, error fixed"}));
  EXPECT_EQ(file->GetNextRecordNumber(), 4);
  EXPECT_EQ(file->GetSize(), std::int64_t(127 + 2 * 768 + 3 * 21));
}

// The descriptors that opening refuses: each is reported by verification,
// and repair leaves a header that opens again with the records as they were.
TEST_F(DataHeaderChecks, DamagedDescriptorsAreRefusedAtOpenAndReported) {
  // verifyOnly lists the exact findings in log order; repairable decides whether the case goes on
  // to repair and reopening.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::vector<std::string> verifyOnly;
    bool repairable;
  };
  // Start of the descriptor of field 2, Name. From there the cases reach the type at 84, the
  // stored size at 88, the offset at 90 and the not-stored mark at 247. The offset has its low
  // byte first, so 0x60, 0xEA reads as 60000 against a record of 21 bytes.
  const std::size_t name = DescriptorAt(2);
  const std::vector<Case> cases = {
      {"stored size past the record", [&](auto& b) { b[name + 88] = 200; },
       {"Invalid field length for field Name in table header"}, true},
      {"stored size not the type's", [](auto& b) { b[DescriptorAt(1) + 88] = 2; },
       {"Invalid field length for field ID in table header"}, true},
      {"offset past the record", [&](auto& b) { b[name + 90] = 0x60, b[name + 91] = 0xEA; },
       {"Invalid field offset for field Name in table header"}, true},
      {"offset inside the record prefix", [&](auto& b) { b[name + 90] = 3; },
       {"Invalid field offset for field Name in table header"}, true},
      {"not-stored field", [&](auto& b) { b[name + 247] = 1; },
       {"Invalid field data type (not stored) for field Name in table header"}, true},
      {"unknown type", [&](auto& b) { b[name + 84] = 77; },
       {"Invalid field data type (Unknown) for field Name in table header",
        "Invalid field length for field Name in table header", "Invalid physical record length in table header"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each case, so that neither damage nor repairs carry over from the one
    // before.
    MakeTable();
    Damage(c.damage);
    {
      // The inner block ends this refused object before the repair opens the same path.
      TDataFile plain(Host);
      plain.FileName = Path();
      EXPECT_EQ(CodeOf([&] { plain.Open(); }), LDB_HEADERCORRUPT);
      EXPECT_FALSE(plain.Opened);
    }
    auto file = OpenForRepair();
    EXPECT_EQ(Verify(*file, true), c.verifyOnly);
    if (!c.repairable) continue;
    Verify(*file, false);
    // Repair changes the open object. Header and descriptors must be written, and the object
    // ended, before a second object can read the result from disk.
    file->WriteHeader(false);
    file->WriteFieldDescriptors();
    file.reset();
    TDataFile again(Host);
    again.FileName = Path();
    again.Open();
    EXPECT_EQ(CodeOf([&] { CheckDataHeader(again); }), LDB_NONE);
    TRecordRef r(again);
    ASSERT_TRUE(again.GetRecord(nullptr, 2, false, false, true, r.Out()));
    // Reading r2 from record 2 shows that the repaired size and offset of Name again fit the bytes
    // stored in the records.
    EXPECT_EQ(NameOf(*r.Get()), "r2");
  }
}

TEST_F(DataHeaderChecks, SizesTextsAndNumbers) {
  MakeTable();
  Damage([](auto& b) {
    b[DescriptorAt(1) + 86] = 4;                                   // declared size on an integer
    StoreShortString(b.data() + DescriptorAt(1) + 196, 50, "abc");  // default
    b[DescriptorAt(2) + 87] = 2;                                   // decimals on a string
    b[DescriptorAt(2) + 0] = 7;                                    // field number
  });
  auto file = OpenForRepair();
  EXPECT_EQ(CodeOf([&] { CheckDataHeader(*file); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(Verify(*file, true), (std::vector<std::string>{"Invalid field length for field ID in table header",
                                                            "Invalid default value for field ID in table header",
                                                            "Invalid field decimals for field Name in table header",
                                                            "Invalid field number for field Name in table header"}));
  // One repairing pass must settle all four findings, as the verify-only run after it may log
  // nothing. The field number goes back to the field's position, 2, and the default is emptied.
  Verify(*file, false);
  EXPECT_TRUE(Verify(*file, true).empty());
  EXPECT_EQ(file->Descriptors()[1].Number(), 2);
  EXPECT_EQ(file->Descriptors()[0].Default(), "");
}

}  // namespace
}  // namespace ldb::datatest

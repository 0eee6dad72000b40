// Index files made damaged from a sound one: each damage gives the index
// corruption error, leaves the other indexes' keys as they were, and the page
// verification reports it; and the header checks and their log texts.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "engine/files/verify_index_file.h"
#include "engine/services/key_images.h"
#include "tests/engine/files/index_test_support.h"
#include "tests/support/files_and_tools.h"

namespace ldb::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

using lumora_test::ReadFileBytes;
using lumora_test::WriteFileBytes;

// Builds index files, makes them wrong in a chosen way and compares the error codes and log texts
// that searching, inserting, verifying and repairing give. The page tests build one sound file of
// three indexes, keep its bytes in good, and patch copies at offsets found through PageAt and the
// saved page numbers. The header tests alter the descriptors of an open file object instead. In
// both fixtures one cursor is shared by the helpers: its Slot selects the index and its Log
// gathers findings, so the page helpers set the slot and the verifying helpers clear the log
// first.
void PutI32(Bytes& b, std::size_t at, std::int32_t v) {
  // Low byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(std::uint32_t(v) >> (8 * i));
}

std::size_t PageAt(std::int64_t n) { return std::size_t(n) * 4096; }

constexpr int kPlainSlot = 1;       // "K": unique 5-byte keys, no compression
constexpr int kCompressedSlot = 2;  // "C": the same keys, leading bytes compressed
constexpr int kWideSlot = 3;        // "W": 300-byte keys, three levels
// A plain entry takes at least 9 bytes, the key of 5 and a link of 4, so a page of 4096 holds at
// most 453 and 2000 keys need five leaves or more below a root.
constexpr int kSmallKeys = 2000;
// At 304 bytes an entry a page holds at most 13, so 200 keys need at least 16 leaves. That is more
// than one root can point to, hence the third level.
constexpr int kWideKeys = 200;

// The number goes in high byte first, so that comparing bytes gives numeric order: 300 becomes 1,
// 0, 0, 1, 44 and sorts right after 299.
Bytes SmallKey(int i) {
  return {1, std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)};
}

// Two bytes carry the number, high byte first, so keys stay distinct and ascending up to 65535.
// The zeros behind them make the key long and the tree deep.
Bytes WideKey(int i) {
  Bytes key(300, 0);
  key[0] = 1;
  key[1] = std::uint8_t(i >> 8);
  key[2] = std::uint8_t(i);
  return key;
}

int KeyCount(int slot) { return slot == kWideSlot ? kWideKeys : kSmallKeys; }
Bytes KeyOf(int slot, int i) { return slot == kWideSlot ? WideKey(i) : SmallKey(i); }

class DamagedIndexPages : public testing::Test {
 public:
  void SetUp() override {
    table.Dir = dir.Path;
    table.BufferSize = 1 << 20;
    name = dir.Path + "/T.IDX";
    auto file = std::make_unique<TIndexFile>(table);
    file->FileName = name;
    file->CreateFile();
    // The order of these calls gives the slots: K gets 1, C gets 2 and W gets 3, as the constants
    // above expect.
    file->AddIndexDescriptor(MakeDefinition("K", 5, true, kcNone));
    file->AddIndexDescriptor(MakeDefinition("C", 5, true, kcLeading));
    file->AddIndexDescriptor(MakeDefinition("W", 300, true, kcNone));
    for (int slot : {kPlainSlot, kCompressedSlot, kWideSlot}) {
      cursor.Slot = slot;
      for (int i = 0; i < KeyCount(slot); ++i) InsertIndexKey(*file, cursor, KeyOf(slot, i).data(), i + 1);
    }
    // Two free pages of the plain index: Q heads the list, then P.
    cursor.Slot = kPlainSlot;
    TPage* p = nullptr;
    TPage* q = nullptr;
    // Both pages are taken before either is freed, or the second call could hand back the page
    // just freed. This comes after the trees are built, so that no insert uses the free pages up.
    file->NewPage(cursor, p);
    file->NewPage(cursor, q);
    freeP = std::int32_t(p->PageNumber);
    freeQ = std::int32_t(q->PageNumber);
    // Freeing puts a page at the head of the list, so P and then Q leaves Q linking to P. The page
    // numbers are saved beforehand, and the pages are released only after FreePage has worked on
    // them.
    file->FreePage(cursor, *p);
    file->FreePage(cursor, *q);
    file->ReleasePage(p);
    file->ReleasePage(q);
    for (int slot : {kPlainSlot, kCompressedSlot, kWideSlot}) {
      root[slot] = file->RootPageNumber(slot);
      cursor.Slot = slot;
      TPageRef r(*file);
      ASSERT_TRUE(file->GetPage(cursor, root[slot], r.Out()));
      // The first entry of the root links to the leftmost child. That is a leaf in K and C, but an
      // internal page in W, which has one level more.
      firstChild[slot] = r->GetEntryLink(1);
    }
    // Pages and header are written and the file closed before its bytes are read, so that good
    // holds the complete file.
    file->WriteDirtyPages(false);
    file->WriteHeader(true);
    file->Close();
    good = ReadFileBytes(name);
  }

  // Opens whatever image now lies at name. The patched images of these tests open without error;
  // their damage shows up later, in a search, an insert or the verification.
  std::unique_ptr<TIndexFile> Open() {
    auto file = std::make_unique<TIndexFile>(table);
    file->FileName = name;
    file->Open();
    return file;
  }

  // True when every key of the slot is found.
  bool AllKeysFound(TIndexFile& file, int slot) {
    // The cursor stays on this slot after the call, so code that needs another index must set Slot
    // again.
    cursor.Slot = slot;
    for (int i = 0; i < KeyCount(slot); ++i)
      if (!IndexKeyExists(file, cursor, KeyOf(slot, i).data())) return false;
    return true;
  }

  // Verifies the pages of every index in turn.
  std::vector<std::string> VerifyLog(bool verifyOnly) {
    auto file = Open();
    return VerifyAll(*file, verifyOnly);
  }
  std::vector<std::string> VerifyAll(TIndexFile& file, bool verifyOnly) {
    cursor.Log.clear();
    bool sound = true;
    for (int slot : {kPlainSlot, kCompressedSlot, kWideSlot}) {
      cursor.Slot = slot;
      // The call stands left of the && so that a finding in one index does not keep the later ones
      // from being verified.
      sound = VerifyIndexPages(file, cursor, verifyOnly) && sound;
    }
    EXPECT_EQ(sound, cursor.Log.empty());
    return cursor.Log;
  }

  TTempDir dir;
  TTestTable table;
  TTestCursor cursor;
  std::string name;
  Bytes good;
  std::int32_t freeP = 0, freeQ = 0;
  // Indexed by slot number, 1 to 3.
  std::int32_t root[4] = {}, firstChild[4] = {};
};

TEST_F(DamagedIndexPages, SoundFileVerifiesWithoutFindings) {
  EXPECT_TRUE(VerifyLog(true).empty());
  auto file = Open();
  for (int slot : {kPlainSlot, kCompressedSlot, kWideSlot}) EXPECT_TRUE(AllKeysFound(*file, slot)) << slot;
}

TEST_F(DamagedIndexPages, EachDamageGivesItsErrorKeepsTheOtherIndexesAndIsReported) {
  // Keys from 100000 up are new to the unique index and sort behind the 2000 present. 1500 entries
  // of at least 9 bytes make 13500 bytes; even if one page's worth fits into the last leaf, three
  // new pages are needed. The free list has two, so the inserts come round the cycle.
  const auto insertMany = [](int slot) {
    return [slot](DamagedIndexPages& t, TIndexFile& file) {
      t.cursor.Slot = slot;
      for (int i = 0; i < 1500; ++i) InsertIndexKey(file, t.cursor, SmallKey(100000 + i).data(), 9000 + i);
    };
  };
  // The result of the search is dropped, because these cases ask for a thrown error: keys merely
  // not found would give no error code and fail the case.
  const auto search = [](int slot) {
    return [slot](DamagedIndexPages& t, TIndexFile& file) { t.AllKeysFound(file, slot); };
  };
  // One new page is enough when the list head itself is wrong, since the head is what NewPage
  // takes first.
  const auto newPage = [](DamagedIndexPages& t, TIndexFile& file) {
    t.cursor.Slot = kPlainSlot;
    TPage* page = nullptr;
    file.NewPage(t.cursor, page);
    file.ReleasePage(page);
  };
  // damage patches the file image, and use then runs into it on the open file. damagedSlot is the
  // index left out when the others are checked for their keys.
  struct Case {
    const char* what;
    std::function<void(DamagedIndexPages&, Bytes&)> damage;
    std::function<void(DamagedIndexPages&, TIndexFile&)> use;
    int damagedSlot;
    std::string logLine;  // verify-only; "" for the page number filled in below
  };
  // Offsets within a page: byte 0 is the kind, 1 and 2 the entry count, 7 the link to the next
  // free page, and 13 the first entry, whose own link follows its key. In the header the free list
  // head of a slot is at 14 + 120 * slot + 90, which is 224 for K.
  const std::vector<Case> cases = {
      {"free list head naming a live leaf",
       [](auto& t, Bytes& b) { PutI32(b, 14 + 120 * kPlainSlot + 90, t.firstChild[kPlainSlot]); }, newPage,
       kPlainSlot, "Invalid free page list for index K"},
      {"free list head naming the root",
       [](auto& t, Bytes& b) { PutI32(b, 14 + 120 * kPlainSlot + 90, t.root[kPlainSlot]); }, newPage, kPlainSlot,
       "Invalid free page list for index K"},
      {"free list in a cycle", [](auto& t, Bytes& b) { PutI32(b, PageAt(t.freeP) + 7, t.freeQ); },
       insertMany(kPlainSlot), kPlainSlot, "Invalid free page list for index K"},
      {"compressed leaf claiming 65535 entries",
       [](auto& t, Bytes& b) { b[PageAt(t.firstChild[kCompressedSlot]) + 1] = 0xFF,
                               b[PageAt(t.firstChild[kCompressedSlot]) + 2] = 0xFF; },
       search(kCompressedSlot), kCompressedSlot, ""},
      {"leaf marked internal", [](auto& t, Bytes& b) { b[PageAt(t.firstChild[kPlainSlot])] = pkInternal; },
       search(kPlainSlot), kPlainSlot, ""},
      {"leaf marked root", [](auto& t, Bytes& b) { b[PageAt(t.firstChild[kPlainSlot])] = pkRootLeaf; },
       search(kPlainSlot), kPlainSlot, ""},
      {"leaf marked raw data", [](auto& t, Bytes& b) { b[PageAt(t.firstChild[kPlainSlot])] = pkRawData; },
       search(kPlainSlot), kPlainSlot, ""},
      {"internal page marked leaf", [](auto& t, Bytes& b) { b[PageAt(t.firstChild[kWideSlot])] = pkLeaf; },
       search(kWideSlot), kWideSlot, ""},
      {"child link back to the root",
       [](auto& t, Bytes& b) { PutI32(b, PageAt(t.root[kWideSlot]) + 13 + 300, t.root[kWideSlot]); },
       search(kWideSlot), kWideSlot, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Patching a copy of good replaces the file whole, so nothing an earlier case wrote remains.
    Bytes image = good;
    c.damage(*this, image);
    WriteFileBytes(name, image);
    {
      auto file = Open();
      EXPECT_EQ(CodeOf([&] { c.use(*this, *file); }), LDB_INDEXCORRUPT);
      // The same open object must go on serving the other two indexes after the error.
      for (int slot : {kPlainSlot, kCompressedSlot, kWideSlot}) {
        if (slot == c.damagedSlot) continue;
        EXPECT_TRUE(AllKeysFound(*file, slot)) << slot;
      }
      // A refused free-list page was not wiped: the index it belongs to is whole.
      if (c.logLine.rfind("Invalid free page list", 0) == 0) {
        EXPECT_TRUE(AllKeysFound(*file, c.damagedSlot));
      }
    }
    const char* index = c.damagedSlot == kPlainSlot ? "K" : c.damagedSlot == kCompressedSlot ? "C" : "W";
    const std::vector<std::string> log = VerifyLog(true);
    // One damage must give one line, with no further lines for pages that hang on the bad one.
    ASSERT_EQ(log.size(), 1u);
    if (!c.logLine.empty()) {
      EXPECT_EQ(log[0], c.logLine);
    } else {
      // A search backwards from position 0 can match only at the start, so a result of 0 means the
      // line begins with this text. The page number in it is not compared.
      EXPECT_EQ(log[0].rfind("Invalid index page ", 0), 0u) << log[0];
      EXPECT_NE(log[0].find(std::string(" in index ") + index), std::string::npos) << log[0];
    }
  }
}

TEST_F(DamagedIndexPages, RepairGivesUpADamagedFreeListAndSaysWhatItCannotFix) {
  Bytes image = good;
  PutI32(image, PageAt(freeP) + 7, freeQ);                  // free list cycle
  image[PageAt(firstChild[kWideSlot])] = pkLeaf;            // damaged tree
  WriteFileBytes(name, image);
  auto file = Open();
  // The two damages lie in different indexes. Slots are verified in rising order, so the line for
  // K comes before the one for W.
  const auto log = VerifyAll(*file, false);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Invalid free page list for index K, error fixed");
  EXPECT_EQ(log[1], "Invalid index page " + std::to_string(firstChild[kWideSlot]) + " in index W, error cannot be fixed");
  // A free list is empty when its head equals the next page number to be given out.
  EXPECT_EQ(file->FreePageNumber(kPlainSlot), file->NextPageNumber(kPlainSlot));  // list emptied
  EXPECT_EQ(VerifyAll(*file, true).size(), 1u);  // only the tree remains
}

// A root whose kind says leaf reads its child entries as leaf entries: no
// count above it can tell, but the keys it then shows do not ascend.
TEST_F(DamagedIndexPages, RootMarkedLeafIsFoundByVerification) {
  Bytes image = good;
  image[PageAt(root[kPlainSlot])] = pkRootLeaf;
  WriteFileBytes(name, image);
  // One line in all: the pages below the root add none, and C and W are sound.
  EXPECT_EQ(VerifyLog(true),
            std::vector<std::string>{"Invalid index page " + std::to_string(root[kPlainSlot]) + " in index K"});
}

// A cycle through the free list or the level links never makes the
// walk run on: every page is visited at most once.
TEST_F(DamagedIndexPages, CyclesEndTheWalk) {
  Bytes image = good;
  PutI32(image, PageAt(freeQ) + 7, freeQ);  // self-loop
  // 13 + 5 is the link of the root's first entry, behind its key of 5 bytes, so the leftmost child
  // of C is now the root itself.
  PutI32(image, PageAt(root[kCompressedSlot]) + 13 + 5, root[kCompressedSlot]);
  WriteFileBytes(name, image);
  const auto log = VerifyLog(true);
  // One finding for the free list of K and one for the tree of C.
  EXPECT_EQ(log.size(), 2u);
}

// A fetch that keeps answering "the table changed" must not keep the
// search going for ever.
TEST_F(DamagedIndexPages, EndlessResynchronisationEndsInAnError) {
  table.Strict = false;
  auto file = Open();
  cursor.Slot = kPlainSlot;
  cursor.ChangedByOthers = true;
  EXPECT_EQ(CodeOf([&] { IndexKeyExists(*file, cursor, SmallKey(5).data()); }), LDB_INDEXCORRUPT);
  TPage* page = nullptr;
  bool retry = false;
  // Points the data root at a page number that exists in the file, then asks the same of the
  // second call that can be told to retry: it must end with the corruption error too.
  file->SetDataRootPage(kPlainSlot, freeP);
  EXPECT_EQ(CodeOf([&] { file->GetDataRootPage(cursor, page, retry); }), LDB_INDEXCORRUPT);
}

// ---- header ----------------------------------------------------------------------

TFieldDescriptor Field(std::uint16_t number, const std::string& name, std::uint8_t type, std::uint8_t size = 0,
                       std::uint8_t subtype = 0) {
  TFieldDescriptor f;
  f.SetNumber(number);
  f.SetName(name);
  f.SetType(type);
  f.SetSubtype(subtype);
  f.SetDeclaredSize(size);
  // Derived from the type and the declared size, so a field made here agrees with itself and the
  // findings below come from the index descriptors.
  f.SetStoredSize(FieldPhysicalSize(type, size));
  return f;
}

class IndexHeaderChecks : public testing::Test {
 public:
  // FindingsAndTheirTexts calls this again for each case, so it must rebuild what a damage may
  // have touched: the file, the field list and the primary index.
  void SetUp() override {
    table.Dir = dir.Path;
    file = std::make_unique<TIndexFile>(table);
    file->FileName = dir.Path + "/H.IDX";
    file->CreateFile();
    fields = {Field(1, "ID", kFieldInteger), Field(2, "Name", kFieldString, 20), Field(3, "Notes", kFieldBlob, 0, 22),
              Field(4, "Size", kFieldInteger), Field(5, "Day", kFieldDate)};
    TIndexDescriptor primary = MakeDefinition("", 5, true, kcNone);
    file->SetPrimaryIndex(primary);
  }
  // Writes the numbers from position 0 and fills the rest with 0; an empty list clears them all.
  // The descriptor is a copy, so the change takes effect only with StoreRawDescriptor. Key size
  // and field count stay as they were and may no longer fit the new list.
  void SetFields(int slot, std::initializer_list<std::uint16_t> numbers) {
    TIndexDescriptor d = file->GetIndexDescriptor(slot);
    int i = 0;
    for (std::uint16_t n : numbers) d.SetFieldNumber(i++, n);
    for (; i < kMaxIndexFields; ++i) d.SetFieldNumber(i, 0);
    file->StoreRawDescriptor(slot, d);
  }
  std::vector<std::string> Verify(bool verifyOnly) {
    cursor.Log.clear();
    const bool sound = VerifyIndexHeader(*file, cursor, verifyOnly, fields);
    EXPECT_EQ(sound, cursor.Log.empty());
    return cursor.Log;
  }
  TTempDir dir;
  TTestTable table;
  TTestCursor cursor;
  std::unique_ptr<TIndexFile> file;
  std::vector<TFieldDescriptor> fields;
};

TEST_F(IndexHeaderChecks, SoundHeaderPassesAndRepairRestoresTheSystemSlots) {
  // Key sizes count 5 bytes for an integer or date field and 4 more for the record ID when the
  // index is not unique, so this one has 5 + 4 = 9.
  file->AddIndexDescriptor(MakeDefinition("BySize", 9, false, kcNone));
  SetFields(1, {4});
  EXPECT_EQ(CodeOf([&] { CheckIndexHeader(*file, fields); }), 0);
  EXPECT_TRUE(Verify(true).empty());
  TIndexDescriptor text = file->GetIndexDescriptor(kTextIndexSlot);
  text.SetName("junk");
  file->StoreRawDescriptor(kTextIndexSlot, text);
  // A wrong name in a system slot is no finding: repair logs nothing, but puts the name back and
  // marks the header modified.
  EXPECT_TRUE(Verify(false).empty());
  EXPECT_EQ(file->GetIndexDescriptor(kTextIndexSlot).Name(), "Sys Text");
  EXPECT_EQ(file->GetIndexDescriptor(kDeletedIndexSlot).Name(), "Sys Deleted");
  EXPECT_TRUE(file->HeaderModified());
}

TEST_F(IndexHeaderChecks, AGapInTheFieldListIsReportedAndClosed) {
  file->AddIndexDescriptor(MakeDefinition("Pair", 10, true, kcNone, 2));
  // The 0 stands between two real fields, while the descriptor declares 2 fields and a key of 5 +
  // 5 = 10 bytes.
  SetFields(1, {4, 0, 5});
  EXPECT_EQ(CodeOf([&] { CheckIndexHeader(*file, fields); }), LDB_HEADERCORRUPT);
  EXPECT_EQ(Verify(true), (std::vector<std::string>{"Invalid field number 0 in index Pair",
                                                     "Invalid key field count of 2 for index Pair"}));
  // Closing the gap moves field 5 to the second position. The list is then 4, 5 and fits the
  // declared count of 2, so the count finding of the verify-only run does not come up here.
  EXPECT_EQ(Verify(false),
            (std::vector<std::string>{"Invalid field number 0 in index Pair, error fixed and field removed from index"}));
  const TIndexDescriptor d = file->GetIndexDescriptor(1);
  EXPECT_EQ(d.FieldNumber(0), 4);
  EXPECT_EQ(d.FieldNumber(1), 5);
  EXPECT_EQ(d.FieldNumber(2), 0);
  EXPECT_TRUE(Verify(true).empty());
}

TEST_F(IndexHeaderChecks, FindingsAndTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(IndexHeaderChecks&)> damage;
    std::vector<std::string> verifyOnly;
    std::vector<std::string> repair;
    bool refusedAtOpen = true;  // the open check does not compare stored sizes
  };
  const auto secondary = [](const char* name, int keySize, bool unique, std::initializer_list<std::uint16_t> f) {
    return [=](IndexHeaderChecks& t) {
      TIndexDescriptor d = MakeDefinition(name, keySize, unique, kcNone, int(f.size()));
      t.file->AddIndexDescriptor(d);
      // Slot 0 is the primary index, so the count of secondary indexes is also the slot of the one
      // just added.
      t.SetFields(t.file->GetSecondaryIndexCount(), f);
    };
  };
  // Size is an integer, so without uniqueness its key needs 5 + 4 = 9 bytes and a stored 5 is a
  // finding. Field 9 is not among the five fields: dropping it leaves no fields and a key size of
  // 0, so repair removes the index and also corrects its field count of 1.
  const std::vector<Case> cases = {
      {"names differing only in case",
       [&](IndexHeaderChecks& t) {
         secondary("Size", 5, true, {4})(t);
         secondary("Day", 5, true, {5})(t);
         TIndexDescriptor d = t.file->GetIndexDescriptor(2);
         // Renamed in the stored descriptor after both were added under distinct names. One line
         // names the pair, with the spelling of slot 1.
         d.SetName("SIZE");
         t.file->StoreRawDescriptor(2, d);
       },
       {"Duplicate index name for index Size"},
       {"Duplicate index name for index Size, error fixed"}},
      {"name starting with a digit",
       [&](IndexHeaderChecks& t) {
         secondary("Size", 5, true, {4})(t);
         TIndexDescriptor d = t.file->GetIndexDescriptor(1);
         d.SetName("1st");
         t.file->StoreRawDescriptor(1, d);
       },
       {"Invalid index name for index 1st"}, {"Invalid index name for index 1st, error fixed"}},
      {"stored key size without the record-ID tail", secondary("Size", 5, false, {4}),
       {"Invalid key size of 5 for index Size"}, {"Invalid key size of 5 for index Size, error fixed"}, false},
      {"field that does not exist", secondary("Size", 5, true, {9}),
       {"Invalid field number 9 in index Size", "Invalid key size of 0 for index Size"},
       {"Invalid field number 9 in index Size, error fixed and field removed from index",
        "Invalid key size of 0 for index Size, error fixed and index removed",
        "Invalid key field count of 1 for index Size, error fixed"}},
      {"root page beyond the file",
       [&](IndexHeaderChecks& t) {
         secondary("Size", 5, true, {4})(t);
         t.file->SetRootPage(1, 7);
       },
       {"Invalid root page pointer for index Size"},
       {"Invalid root page pointer for index Size, error cannot be fixed"}},
      {"free page beyond the file",
       [&](IndexHeaderChecks& t) {
         secondary("Size", 5, true, {4})(t);
         t.file->SetFreePageNumber(1, 3);
       },
       {"Invalid free page pointer for index Size"},
       {"Invalid free page pointer for index Size, error cannot be fixed"}},
      {"primary index without fields and without the flag", [&](IndexHeaderChecks& t) { t.SetFields(0, {}); },
       {"Invalid internal primary index flag in header"},
       {"Invalid internal primary index flag in header, error fixed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the old file object before SetUp creates the file again under the same path.
    file.reset();
    SetUp();
    c.damage(*this);
    EXPECT_EQ(CodeOf([&] { CheckIndexHeader(*file, fields); }), c.refusedAtOpen ? LDB_HEADERCORRUPT : 0);
    // Verify-only has to come first, since the repairing run changes the descriptors both report
    // on.
    EXPECT_EQ(Verify(true), c.verifyOnly);
    EXPECT_EQ(Verify(false), c.repair);
  }
}

TEST_F(IndexHeaderChecks, InternalPrimaryIndexWithoutFieldsPasses) {
  // Sets the flag that the last case above lacks; the open check and the verification then both
  // accept the header.
  file->SetInternalPrimaryIndex(true);
  EXPECT_EQ(CodeOf([&] { CheckIndexHeader(*file, fields); }), 0);
  EXPECT_TRUE(Verify(true).empty());
}

TEST_F(IndexHeaderChecks, BlobKeyFieldIsRefusedAtOpenOnly) {
  file->AddIndexDescriptor(MakeDefinition("Notes", 9, true, kcNone));
  // Field 3 is the blob field of the list made in SetUp. Just the open check is run on it here.
  SetFields(1, {3});
  EXPECT_EQ(CodeOf([&] { CheckIndexHeader(*file, fields); }), LDB_HEADERCORRUPT);
}

}  // namespace
}  // namespace ldb::test

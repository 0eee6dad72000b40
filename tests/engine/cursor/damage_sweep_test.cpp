// A damage sweep over a table with memos and three indexes (about 2,700
// rows, some deleted): every field of the data header, of the index header,
// of each field descriptor and of each index descriptor is set to 0, to its
// largest value and to a value out of range; the data free list is pointed
// at a live record, into a cycle and out of range; index leaf links are
// turned into cycles. For each damage: verification ends (no crash, no
// hang) and reports what is wrong; repair leaves a table that verifies clean
// and still serves every row; later writes change only their own rows; and
// the repaired files pass an independent reading of the header layout.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/services/engine_exception.h"
#include "tests/engine/cursor/record_changes_test_support.h"
#include "tests/engine/cursor/verify_test_support.h"

namespace ldb::changetest {
namespace {
namespace damage_sweep_test_local {  // apart from the names of the other sources of a unity batch

using cursortest::ReadWholeFile;
using cursortest::TRunLines;
using cursortest::WriteWholeFile;

// Enough rows for four leaves in every index and a long free list (the
// damage cases below pick leaves and links by position;
// the test checks the shape first), and no more: every case copies, verifies
// and repairs the whole table.
constexpr int kRowCount = 1800;

struct TFiles {
  std::vector<char> Dat, Idx, Blb;
};

using TModel = std::map<std::int32_t, TModelRow>;

TModelRow RowFor(int k) {
  TModelRow row;
  row.K = 100000 + k;
  if (k % 10 != 3) row.S = "s" + std::to_string(k % 97);
  if (k % 3 != 0) row.Memo = std::string(std::size_t(40 + (k * 37) % 700), char('a' + k % 26)) + std::to_string(k);
  return row;
}

// The table is written once by the engine and copied for every case.
struct TPristine {
  TFiles Files;
  TModel Rows;
};

const TPristine& Pristine() {
  static const TPristine made = [] {
    TPristine p;
    lumora_test::TempDir dir("lumora_sweep_src");
    auto session = std::make_unique<TDataSession>();
    session->SetLockRetryCount(0);
    session->SetLockWaitTime(0);
    session->SetPrivateDir(dir.Path());
    TDataDirectory& directory = session->OpenDatabase("db", dir.Path());
    TDataTable* table = nullptr;
    if (directory.CreateTable("T", false, false, ChangeDefinition(), table) != 0) return p;
    directory.CloseTable(table, false, false, false);
    {
      TDataCursor c(directory);
      c.SetTableName("T");
      c.Options().Exclusive = true;
      c.Open();
      std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
      for (int k = 0; k < kRowCount; ++k) {
        const TModelRow row = RowFor(k);
        c.Changes().InitRecordDefaults(buffer.data());
        FillImage(c, buffer.data(), row, !row.Memo.empty());
        c.Changes().AppendRecord(buffer.data(), false);
        DropOpenMemo(c, buffer.data());
        p.Rows[GetRecordIDOf(buffer.data())] = row;
      }
      // Every ninth row goes, so the free lists of the data and BLOB files
      // are not empty.
      for (auto it = p.Rows.begin(); it != p.Rows.end();) {
        if (it->first % 9 != 4) {
          ++it;
          continue;
        }
        FindById(c, it->first);
        c.GetCurrentRecord(buffer.data());
        c.Changes().DeleteRecord(buffer.data(), false);
        it = p.Rows.erase(it);
      }
      c.Close();
    }
    session.reset();
    p.Files.Dat = ReadWholeFile(dir.File("T.DAT"));
    p.Files.Idx = ReadWholeFile(dir.File("T.IDX"));
    p.Files.Blb = ReadWholeFile(dir.File("T.BLB"));
    return p;
  }();
  return made;
}

// ---- byte access -------------------------------------------------------------------------

void Put(std::vector<char>& bytes, std::size_t at, int width, std::uint64_t value) {
  for (int i = 0; i < width && at + std::size_t(i) < bytes.size(); ++i) bytes[at + std::size_t(i)] = char(value >> (8 * i));
}

std::uint64_t Get(const std::vector<char>& bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value |= std::uint64_t(std::uint8_t(bytes[at + std::size_t(i)])) << (8 * i);
  return value;
}

std::uint64_t MaxOf(int width) { return width >= 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * width)) - 1; }

constexpr std::size_t kFieldCount = 4;
constexpr std::size_t DescriptorAt(std::size_t field) { return std::size_t(kDataHeaderSize) + field * std::size_t(kFieldDescriptorSize); }
constexpr std::size_t IndexDescriptorAt(int slot) { return std::size_t(idxhdr::kDescriptors) + std::size_t(slot) * kIndexDescriptorSize; }

std::int64_t RecordSizeOf(const TFiles& f) { return std::int64_t(Get(f.Dat, dathdr::kRecordSize, 2)); }
std::size_t RecordAt(const TFiles& f, std::int32_t n) {
  return DescriptorAt(kFieldCount) + std::size_t(n - 1) * std::size_t(RecordSizeOf(f));
}
std::int32_t PhysicalCount(const TFiles& f) {
  return std::int32_t((std::int64_t(f.Dat.size()) - std::int64_t(DescriptorAt(kFieldCount))) / RecordSizeOf(f));
}

// The free records of the pristine table in list order.
std::vector<std::int32_t> FreeChain(const TFiles& f) {
  std::vector<std::int32_t> chain;
  std::int32_t n = std::int32_t(Get(f.Dat, dathdr::kFreeListHead, 4));
  while (n > 0 && chain.size() < 100000) {
    chain.push_back(n);
    n = std::int32_t(Get(f.Dat, RecordAt(f, n) + 1, 4));
  }
  return chain;
}

std::int32_t FirstLive(const TFiles& f) {
  for (std::int32_t n = 1; n <= PhysicalCount(f); ++n)
    if (f.Dat[RecordAt(f, n)] == 0) return n;
  return 1;
}

// The leaf pages of an index slot from left to right: down the first
// entries from the root, then along the next links.
std::vector<std::int32_t> Leaves(const TFiles& f, int slot) {
  const std::size_t d = IndexDescriptorAt(slot);
  const int key = int(Get(f.Idx, d + TIndexDescriptor::kKeySize, 2));
  std::int32_t page = std::int32_t(Get(f.Idx, d + TIndexDescriptor::kRootPage, 4));
  std::vector<std::int32_t> leaves;
  for (int depth = 0; page > 0 && depth < 64; ++depth) {
    const std::size_t at = std::size_t(page) * kIndexPageSize;
    const std::uint8_t kind = std::uint8_t(f.Idx[at]);
    if (kind == 2 || kind == 3) break;
    page = std::int32_t(Get(f.Idx, at + 13 + std::size_t(key), 4));
  }
  while (page > 0 && leaves.size() < 100000) {
    leaves.push_back(page);
    page = std::int32_t(Get(f.Idx, std::size_t(page) * kIndexPageSize + 7, 4));
  }
  return leaves;
}

// ---- the cases ---------------------------------------------------------------------------

enum class TWhere { Dat, Idx };

struct TCase {
  std::string Name;
  std::function<void(TFiles&)> Damage;
  // Values that are not damage (a counter, a time, a text): verification
  // may pass; everything else must hold the same.
  bool MayPass = false;
  // The error both runs refuse with, leaving the files as they are.
  std::int32_t Refused = 0;
  // The repair reports that it cannot go on and changes nothing.
  bool Unrepairable = false;
  // Before any repair, walks of the damaged table must end.
  bool Walk = false;
};

struct THeaderField {
  const char* Name;
  std::size_t At;
  int Width;
  std::uint64_t OutOfRange;
  bool MayPass;
  std::int32_t Refused = 0;
  bool Unrepairable = false;
};

void AddFieldCases(std::vector<TCase>& cases, const std::string& prefix, TWhere where, const THeaderField& target) {
  const std::pair<const char*, std::uint64_t> values[] = {
      {"0", 0}, {"max", MaxOf(target.Width)}, {"out of range", target.OutOfRange}};
  for (const auto& [label, value] : values) {
    if (value == 0 && target.At == std::size_t(dathdr::kBlobFieldCount) && where == TWhere::Dat) continue;
    // 0 is a sound value for these: an empty list, no language, no
    // secondary index.
    const std::string name = target.Name;
    const bool valid = value == 0 && ((where == TWhere::Dat && (target.At == std::size_t(dathdr::kFreeListHead) ||
                                                                target.At == std::size_t(dathdr::kLanguageId))) ||
                                      (where == TWhere::Idx && (name == "free page" || name == "data root page" ||
                                                                name == "secondary count")));
    const std::size_t at = target.At;
    const int width = target.Width;
    const std::uint64_t v = value;
    cases.push_back({prefix + target.Name + " = " + label,
                     [where, at, width, v](TFiles& f) { Put(where == TWhere::Dat ? f.Dat : f.Idx, at, width, v); },
                     target.MayPass || valid, target.Refused, target.Unrepairable});
  }
}

std::vector<TCase> SweepCases() {
  std::vector<TCase> cases;
  // Data header.
  const THeaderField dataHeader[] = {
      {"change counter", dathdr::kChangeCounter, 4, 12345, true},
      // The BLOB block size and a BLOB field count of 0 decide how the .BLB
      // is read; they belong to the sweep of the BLOB file.
      {"version", dathdr::kVersion, 1, 9, false, LDB_OLDVERSION},
      // 0 is an empty list: the deleted records are only not reused.
      {"free-list head", dathdr::kFreeListHead, 4, 1000000, false},
      {"next record", dathdr::kNextRecord, 4, 5, false},
      {"last record ID", dathdr::kLastRecordId, 4, 7, false},
      {"record size", dathdr::kRecordSize, 2, 600, false},
      {"field count", dathdr::kFieldCount, 2, 3, false},
      {"BLOB field count", dathdr::kBlobFieldCount, 2, 5, false},  // 0: see above
      {"last update", dathdr::kLastUpdate + 4, 4, 0x7FF80000, true},
      {"description length", dathdr::kDescription, 1, 51, true},
      {"encrypted flag", dathdr::kEncrypted, 1, 2, true},
      {"password length", dathdr::kPassword, 1, 16, true},
      {"language", dathdr::kLanguageId, 2, 999, false},
      {"sort order", dathdr::kSortId, 2, 999, true},  // not read in a table of language 0
      {"user major version", dathdr::kUserMajor, 2, 7, true},
      {"user minor version", dathdr::kUserMinor, 2, 7, true},
      {"modified flag", dathdr::kModifiedFlag, 1, 2, true},
      {"last BLOB stamp", dathdr::kLastBlobStamp, 4, 9, true},
      {"engine version", dathdr::kEngineVersion, 4, 1, true},
  };
  for (const THeaderField& target : dataHeader) AddFieldCases(cases, "data header ", TWhere::Dat, target);
  // Field descriptors.
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    const std::size_t d = DescriptorAt(field);
    const THeaderField descriptor[] = {
        {"number", d + TFieldDescriptor::kNumber, 2, 9, false},
        {"name length", d + TFieldDescriptor::kName, 1, 31, false},
        {"name", d + TFieldDescriptor::kName + 1, 1, '1', true},  // 0xFF is a letter of the name rules
        {"type", d + TFieldDescriptor::kType, 1, 40, false, 0, true},
        {"subtype", d + TFieldDescriptor::kSubtype, 1, 77, field != 0},
        {"declared size", d + TFieldDescriptor::kDeclaredSize, 1, 251, false},
        {"declared decimals", d + TFieldDescriptor::kDeclaredDecimals, 1, 5, false},
        {"stored size", d + TFieldDescriptor::kStoredSize, 1, 200, false},
        {"stored decimals", d + TFieldDescriptor::kStoredDecimals, 1, 5, true},
        {"record offset", d + TFieldDescriptor::kOffset, 2, 600, false},
        {"required", d + TFieldDescriptor::kRequired, 1, 2, true},
        {"character case", d + TFieldDescriptor::kCharCase, 1, 9, true},
        {"minimum length", d + TFieldDescriptor::kMinimum, 1, 51, field >= 2},  // any text suits a string or memo
        {"default length", d + TFieldDescriptor::kDefault, 1, 51, field >= 2},
        {"not stored", d + TFieldDescriptor::kNotStored, 1, 2, false},
    };
    for (const THeaderField& target : descriptor)
      AddFieldCases(cases, "field " + std::to_string(field + 1) + " ", TWhere::Dat, target);
  }
  // Index header.
  const THeaderField indexHeader[] = {
      {"change counter", idxhdr::kChangeCounter, 4, 77, true},
      {"version", idxhdr::kVersion, 1, 9, false},
      {"next page", idxhdr::kNextPage, 4, 5, false},
      {"secondary count", idxhdr::kSecondaryCount, 1, 17, false},
      {"record count", idxhdr::kRecordCount, 4, 7, false},
      {"internal primary flag", idxhdr::kInternalPrimary, 1, 2, false},
      {"modified flag", idxhdr::kModifiedFlag, 1, 2, true},
  };
  for (const THeaderField& target : indexHeader) AddFieldCases(cases, "index header ", TWhere::Idx, target);
  // Index descriptors: the three user indexes, the record-ID index and the
  // text index.
  for (int slot : {0, 1, 2, kDeletedIndexSlot, kTextIndexSlot}) {
    const std::size_t d = IndexDescriptorAt(slot);
    const THeaderField descriptor[] = {
        // A longer name reads as its first 30 characters; slots 31 and 32 are
        // written back to their standard values by every repair.
        {"name length", d + TIndexDescriptor::kName, 1, 31, true},
        {"key size", d + TIndexDescriptor::kKeySize, 2, 600, slot == kTextIndexSlot},
        {"descending", d + TIndexDescriptor::kDescending, 1, 2, slot >= kDeletedIndexSlot},
        {"no case", d + TIndexDescriptor::kNoCase, 1, 2, slot != 2},  // only the text index orders by case
        {"unique", d + TIndexDescriptor::kUnique, 1, 2, slot != 2},  // any non-zero byte is unique
        {"compression", d + TIndexDescriptor::kCompression, 1, 7, slot >= kDeletedIndexSlot},
        {"field count", d + TIndexDescriptor::kFieldCount, 1, 17, slot >= kDeletedIndexSlot},
        {"field descending", d + TIndexDescriptor::kFieldDescending, 1, 2, slot >= kDeletedIndexSlot},
        {"first field number", d + TIndexDescriptor::kFieldNumbers, 2, 9, slot >= kDeletedIndexSlot},
        {"second field number", d + TIndexDescriptor::kFieldNumbers + 2, 2, 3, slot >= kDeletedIndexSlot},
        {"root page", d + TIndexDescriptor::kRootPage, 4, 5000000, false},
        {"free page", d + TIndexDescriptor::kFreePage, 4, 5000000, false},
        {"rebuild mark", d + TIndexDescriptor::kRebuildMark, 1, 2, true},
        {"drop mark", d + TIndexDescriptor::kDropMark, 1, 2, true},
        {"data root page", d + TIndexDescriptor::kDataRootPage, 4, 5000000, false},
        {"no subtree counts", d + TIndexDescriptor::kNoSubtreeCounts, 1, 2, slot == kTextIndexSlot},
        {"temporary", d + TIndexDescriptor::kTemporary, 1, 2, false},
    };
    for (const THeaderField& target : descriptor)
      AddFieldCases(cases, "index slot " + std::to_string(slot) + " ", TWhere::Idx, target);
  }
  // The data free list.
  cases.push_back({"free-list head names a live record",
                   [](TFiles& f) { Put(f.Dat, dathdr::kFreeListHead, 4, std::uint64_t(FirstLive(f))); }});
  cases.push_back({"free-list link names a live record", [](TFiles& f) {
                     const auto chain = FreeChain(f);
                     Put(f.Dat, RecordAt(f, chain[0]) + 1, 4, std::uint64_t(FirstLive(f)));
                   }});
  cases.push_back({"free-list link names itself", [](TFiles& f) {
                     const auto chain = FreeChain(f);
                     Put(f.Dat, RecordAt(f, chain[3]) + 1, 4, std::uint64_t(chain[3]));
                   }});
  cases.push_back({"free-list link names an earlier free record", [](TFiles& f) {
                     const auto chain = FreeChain(f);
                     Put(f.Dat, RecordAt(f, chain[10]) + 1, 4, std::uint64_t(chain[2]));
                   }});
  cases.push_back({"free-list link out of range", [](TFiles& f) {
                     const auto chain = FreeChain(f);
                     Put(f.Dat, RecordAt(f, chain[5]) + 1, 4, std::uint64_t(PhysicalCount(f) + 40));
                   }});
  cases.push_back({"free-list link negative", [](TFiles& f) {
                     const auto chain = FreeChain(f);
                     Put(f.Dat, RecordAt(f, chain[5]) + 1, 4, 0xFFFFFFF0u);
                   }});
  // Index leaf links.
  for (int slot : {0, 1, 2, kDeletedIndexSlot}) {
    const std::string s = std::to_string(slot);
    cases.push_back({"slot " + s + " leaf links to itself", [slot](TFiles& f) {
                       const auto leaves = Leaves(f, slot);
                       const std::int32_t page = leaves[leaves.size() / 2];
                       Put(f.Idx, std::size_t(page) * kIndexPageSize + 7, 4, std::uint64_t(page));
                     }, false, 0, false, true});
    cases.push_back({"slot " + s + " leaf links to an earlier leaf", [slot](TFiles& f) {
                       const auto leaves = Leaves(f, slot);
                       Put(f.Idx, std::size_t(leaves[leaves.size() - 2]) * kIndexPageSize + 7, 4,
                           std::uint64_t(leaves[1]));
                     }, false, 0, false, true});
    cases.push_back({"slot " + s + " leaf's previous link to a later leaf", [slot](TFiles& f) {
                       const auto leaves = Leaves(f, slot);
                       Put(f.Idx, std::size_t(leaves[1]) * kIndexPageSize + 3, 4,
                           std::uint64_t(leaves[leaves.size() - 2]));
                     }, false, 0, false, true});
    cases.push_back({"slot " + s + " leaf's previous link to itself", [slot](TFiles& f) {
                       const auto leaves = Leaves(f, slot);
                       const std::int32_t page = leaves[leaves.size() / 2];
                       Put(f.Idx, std::size_t(page) * kIndexPageSize + 3, 4, std::uint64_t(page));
                     }, false, 0, false, true});
  }
  // Lost and unreadable index files.
  cases.push_back({"index file missing", [](TFiles& f) { f.Idx.clear(); }});
  cases.push_back({"index file cut inside the header", [](TFiles& f) { f.Idx.resize(1000); }});
  cases.push_back({"index file cut after the header", [](TFiles& f) { f.Idx.resize(kIndexPageSize + 100); }});
  return cases;
}

// ---- the run of one case -------------------------------------------------------------------

class TDamageSweepTest : public ::testing::Test {
 protected:
  struct TRun {
    bool Threw = false;
    std::int32_t Code = 0;
    bool Result = false;
    std::vector<std::string> Lines;
  };

  void Place(const TFiles& files) {
    Dir = std::make_unique<lumora_test::TempDir>("lumora_sweep");
    WriteWholeFile(Dir->File("T.DAT"), files.Dat);
    if (!files.Idx.empty()) WriteWholeFile(Dir->File("T.IDX"), files.Idx);
    WriteWholeFile(Dir->File("T.BLB"), files.Blb);
    OpenSession();
  }
  void OpenSession() {
    Session = std::make_unique<TDataSession>();
    Session->SetLockRetryCount(0);
    Session->SetLockWaitTime(0);
    Session->SetPrivateDir(Dir->Path());
    Directory = &Session->OpenDatabase("db", Dir->Path());
  }
  TFiles Files() const {
    return {ReadWholeFile(Dir->File("T.DAT")), ReadWholeFile(Dir->File("T.IDX")), ReadWholeFile(Dir->File("T.BLB"))};
  }

  TRun Verify(bool verifyOnly) {
    TRun run;
    TDataCursor cursor(*Directory);
    cursor.SetTableName("T");
    cursor.Options().Exclusive = true;
    TRunLines lines;
    lines.Attach(cursor);
    try {
      run.Result = cursor.Maintenance().VerifyTable(verifyOnly, false, false, false, false);
    } catch (const std::exception& e) {
      run.Threw = true;
      run.Code = GetExceptionErrorCode(e);
    }
    run.Lines = lines.Findings();
    return run;
  }

  // Every row the cursor serves in primary order against the model: rows
  // whose record is gone are counted, a row that differs is a finding.
  std::vector<std::string> Compare(TDataCursor& c, const TModel& model, std::size_t& served) {
    std::vector<std::string> findings;
    served = 0;
    c.SetIndexNumber(kSlotId);
    std::vector<std::uint8_t> buffer(c.Layout().RecordSize);
    c.SetToBegin();
    std::set<std::int32_t> seen;
    while (c.GetNextRecord(buffer.data()) == LDB_NONE) {
      const std::int32_t id = GetRecordIDOf(buffer.data());
      // A damaged descending flag may turn the order round; no row comes twice.
      if (!seen.insert(id).second) {
        findings.push_back("row " + std::to_string(id) + " twice");
        break;
      }
      const auto it = model.find(id);
      if (it == model.end()) {
        findings.push_back("unknown row " + std::to_string(id));
        continue;
      }
      ++served;
      if (GetInt(c, buffer.data(), kFK) != it->second.K || GetText(c, buffer.data(), kFS) != it->second.S ||
          ReadMemo(c, buffer.data()) != it->second.Memo)
        findings.push_back("row " + std::to_string(id) + " differs");
      if (findings.size() > 5) break;
    }
    return findings;
  }

  // Appends, changes and deletes a few rows, then checks that every other
  // row is as it was.
  std::vector<std::string> WriteAndCompare(TModel model, const std::function<void(const char*)>& mark) {
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Open();
    std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
    for (int k = 0; k < 12; ++k) {
      TModelRow row{900000 + k, "new" + std::to_string(k), std::string(700 + 50 * k, 'n')};
      c->Changes().InitRecordDefaults(buffer.data());
      FillImage(*c, buffer.data(), row, !row.Memo.empty());
      c->Changes().AppendRecord(buffer.data(), false);
      DropOpenMemo(*c, buffer.data());
      model[GetRecordIDOf(buffer.data())] = row;
    }
    int changed = 0, deleted = 0;
    for (auto it = model.begin(); it != model.end() && (changed < 4 || deleted < 4);) {
      if (it->first % 211 == 5 && deleted < 4 && FindById(*c, it->first)) {
        c->GetCurrentRecord(buffer.data());
        c->Changes().DeleteRecord(buffer.data(), false);
        it = model.erase(it);
        ++deleted;
        continue;
      }
      if (it->first % 173 == 7 && changed < 4 && FindById(*c, it->first)) {
        c->GetCurrentRecord(buffer.data());
        c->GetCurrentRecord(buffer.data(), true);
        it->second.Memo = std::string(900, 'c') + std::to_string(it->first);
        it->second.S = "chg";
        FillImage(*c, buffer.data(), it->second);
        c->Changes().ModifyRecord(buffer.data(), true, false);
        DropOpenMemo(*c, buffer.data());
        ++changed;
      }
      ++it;
    }
    mark("changes");
    std::size_t served = 0;
    std::vector<std::string> findings = Compare(*c, model, served);
    if (served != model.size())
      findings.push_back("served " + std::to_string(served) + " of " + std::to_string(model.size()));
    c.reset();
    const TRun check = Verify(true);
    if (check.Threw || !check.Result) findings.push_back("verify after writes: " + ::testing::PrintToString(check.Lines));
    return findings;
  }

  std::vector<std::string> CheckCase(const TCase& item, const std::string& script);

  std::unique_ptr<lumora_test::TempDir> Dir;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
};

std::string LayoutProblems(const std::string& dat, const std::string& idx, const std::string& script);

// The header layout read by a small reader of its own, written from the
// format description alone.
// It reads one "DAT<TAB>IDX" pair a line from its input and answers each
// with its problems and a line "=" (one reader serves all the cases of a
// worker: its start-up is most of what a single reading costs).
constexpr const char* kLayoutReader = R"PY(
import struct, sys

def check(dat_path, idx_path):
  dat = open(dat_path, 'rb').read()
  idx = open(idx_path, 'rb').read()
  problems = []
  version, free_head, next_rec, last_id, rec_size, fields, blob_fields = struct.unpack_from('<BiiiHHH', dat, 8)
  if version != 5: problems.append('data version')
  start = 127 + 768 * fields
  running = 9
  blobs = 0
  for i in range(fields):
      d = dat[127 + 768 * i: 127 + 768 * (i + 1)]
      number, = struct.unpack_from('<H', d, 0)
      ftype, subtype, size, decimals, stored, sdec = d[84], d[85], d[86], d[87], d[88], d[89]
      offset, = struct.unpack_from('<H', d, 90)
      if number != i + 1: problems.append('field number %d' % i)
      if ftype == 3: blobs += 1
      if ftype == 6 and subtype == 29:
          if offset != 5: problems.append('auto-increment offset')
          continue
      if offset != running: problems.append('offset of field %d' % (i + 1))
      running += stored + 1
  if rec_size != running: problems.append('record size')
  if blobs != blob_fields: problems.append('BLOB field count')
  body = len(dat) - start
  if body % rec_size: problems.append('partial record')
  records = body // rec_size
  if next_rec != records + 1: problems.append('next record')
  seen = set()
  n = free_head
  while n:
      if n < 0 or n > records or n in seen:
          problems.append('free list'); break
      seen.add(n)
      rec = dat[start + (n - 1) * rec_size: start + n * rec_size]
      if rec[0] != 1: problems.append('free list names live record %d' % n); break
      n, = struct.unpack_from('<i', rec, 1)
  live = sum(1 for k in range(records) if dat[start + k * rec_size] == 0)
  if idx[8] != 5: problems.append('index version')
  next_page, secondaries = struct.unpack_from('<iB', idx, 9)
  if len(idx) != next_page * 4096: problems.append('index file size %d for %d pages' % (len(idx), next_page))
  if secondaries > 30: problems.append('secondary count')
  count, = struct.unpack_from('<i', idx, 3974)
  if count != live: problems.append('record count %d for %d live' % (count, live))
  for s in list(range(secondaries + 1)) + [31, 32]:
      d = idx[14 + 120 * s: 14 + 120 * (s + 1)]
      key_size, = struct.unpack_from('<H', d, 31)
      if key_size > 526: problems.append('key size of slot %d' % s)
      if d[36] > 3: problems.append('compression of slot %d' % s)
      if d[37] > 16: problems.append('field count of slot %d' % s)
      for at in (86, 90, 96):
          page, = struct.unpack_from('<i', d, at)
          if page < 0 or page >= next_page: problems.append('page link of slot %d' % s)
  return problems

for line in sys.stdin:
    dat_path, idx_path = line.rstrip('\n').split('\t')
    try:
        problems = check(dat_path, idx_path)
    except Exception:
        problems = ['reader failed']
    for problem in problems:
        print(problem)
    print('=', flush=True)
)PY";

// The reader of the calling process, started on its first question. A forked
// worker starts its own: the pipes it inherited belong to its parent's.
struct TLayoutReader {
  pid_t Owner = -1;
  pid_t Pid = -1;
  FILE* Ask = nullptr;
  FILE* Answer = nullptr;
  void (*OldPipeHandler)(int) = SIG_DFL;
};

TLayoutReader& LayoutReader() {
  static TLayoutReader reader;
  return reader;
}

void StopLayoutReader() {
  TLayoutReader& r = LayoutReader();
  if (r.Owner == ::getpid()) {
    std::fclose(r.Ask);
    std::fclose(r.Answer);
    int status = 0;
    ::waitpid(r.Pid, &status, 0);
    ::signal(SIGPIPE, r.OldPipeHandler);
  } else if (r.Ask != nullptr) {
    std::fclose(r.Ask);
    std::fclose(r.Answer);
  }
  r = TLayoutReader{};
}

bool StartLayoutReader(const std::string& script) {
  StopLayoutReader();
  int ask[2], answer[2];
  if (::pipe(ask) != 0) return false;
  if (::pipe(answer) != 0) {
    ::close(ask[0]);
    ::close(ask[1]);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ask[0], 0);
    ::dup2(answer[1], 1);
    ::close(ask[0]);
    ::close(ask[1]);
    ::close(answer[0]);
    ::close(answer[1]);
    ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ask[0]);
  ::close(answer[1]);
  if (pid < 0) {
    ::close(ask[1]);
    ::close(answer[0]);
    return false;
  }
  TLayoutReader& r = LayoutReader();
  r.Owner = ::getpid();
  r.Pid = pid;
  r.Ask = ::fdopen(ask[1], "w");
  r.Answer = ::fdopen(answer[0], "r");
  // A reader that died shows as a closed pipe, not as a signal to the test.
  r.OldPipeHandler = ::signal(SIGPIPE, SIG_IGN);
  return true;
}

std::string LayoutProblems(const std::string& dat, const std::string& idx, const std::string& script) {
  TLayoutReader& r = LayoutReader();
  if (r.Owner != ::getpid() && !StartLayoutReader(script)) return "cannot run the reader";
  std::fprintf(r.Ask, "%s\t%s\n", dat.c_str(), idx.c_str());
  std::fflush(r.Ask);
  std::string out;
  char line[512];
  while (std::fgets(line, sizeof line, r.Answer)) {
    if (std::strcmp(line, "=\n") == 0) return out;
    out += line;
  }
  // No end mark: the reader is gone.
  StopLayoutReader();
  return out + "reader failed";
}

// What one damage must leave; each problem is one line.
std::vector<std::string> TDamageSweepTest::CheckCase(const TCase& item, const std::string& script) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& text) { problems.push_back(item.Name + ": " + text); };
  const bool times = std::getenv("LUMORA_SWEEP_TIMES") != nullptr;
  auto t0 = std::chrono::steady_clock::now();
  auto mark = [&](const char* what) {
    if (!times) return;
    const auto t1 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "%s %s %.0f ms\n", item.Name.c_str(), what,
                 std::chrono::duration<double, std::milli>(t1 - t0).count());
    t0 = t1;
  };
  const TPristine& pristine = Pristine();
  TFiles damaged = pristine.Files;
  item.Damage(damaged);
  // A value that was already there is no damage.
  const bool unchanged = damaged.Dat == pristine.Files.Dat && damaged.Idx == pristine.Files.Idx;
  const bool mayPass = item.MayPass || unchanged;
  Place(damaged);

  if (item.Walk) {
    // Each index walked both ways on the damaged files ends, with the rows
    // or with an error, and never serves more rows than the table has.
    const std::size_t limit = 1000000;
    try {
      auto c = std::make_unique<TDataCursor>(*Directory);
      c->SetTableName("T");
      c->Open();
      std::vector<std::uint8_t> buffer(c->Layout().RecordSize);
      for (int slot : {int(kSlotId), int(kSlotK), int(kSlotS), kDeletedIndexSlot}) {
        for (bool forward : {true, false}) {
          std::size_t steps = 0;
          try {
            c->SetIndexNumber(slot);
            forward ? c->SetToBegin() : c->SetToEnd();
            while ((forward ? c->GetNextRecord(buffer.data()) : c->GetPriorRecord(buffer.data())) == LDB_NONE &&
                   ++steps <= limit) {
            }
          } catch (const std::exception&) {
          }
          if (steps > limit) problem("endless walk of slot " + std::to_string(slot) + (forward ? " forward" : " back"));
          // A cycle is cut within as many leaves as the file has pages.
          if (steps > 100 * pristine.Rows.size())
            problem("walk of slot " + std::to_string(slot) + " served " + std::to_string(steps) + " rows");
        }
      }
    } catch (const std::exception&) {
    }
    Session.reset();
    OpenSession();
  }

  mark("place and walk");
  // Verification changes nothing and, for real damage, reports it.
  const TRun check = Verify(true);
  mark("verify");
  const TFiles after = Files();
  if (!(after.Dat == damaged.Dat && (damaged.Idx.empty() || after.Idx == damaged.Idx) && after.Blb == damaged.Blb))
    problem("verification changed the files");
  if (item.Refused != 0) {
    // A table of another file version is the upgrade's: both runs refuse it
    // with that error and leave it as it is.
    if (!check.Threw || check.Code != item.Refused) problem("verify did not refuse with " + std::to_string(item.Refused));
    Session.reset();
    OpenSession();
    const TRun repair = Verify(false);
    if (!repair.Threw || repair.Code != item.Refused) problem("repair did not refuse");
    const TFiles kept = Files();
    if (kept.Dat != damaged.Dat || kept.Idx != damaged.Idx) problem("refused repair changed the files");
    return problems;
  }
  if (check.Threw) {
    // Only a missing index file stops a verification, with its own error.
    if (!(damaged.Idx.empty() && check.Code == LDB_OSENOENT)) problem("verify raised " + std::to_string(check.Code));
  } else if (!mayPass && check.Result) {
    problem("damage not reported");
  }

  Session.reset();
  OpenSession();
  const TRun repair = Verify(false);
  mark("repair");
  if (repair.Threw) {
    problem("repair raised " + std::to_string(repair.Code) + " " + ::testing::PrintToString(repair.Lines));
    return problems;
  }
  if (item.Unrepairable) {
    // A field whose type is lost leaves nothing to lay records out by: the
    // repair says so and leaves the files as they were.
    if (repair.Result) problem("unrepairable damage repaired");
    const TFiles kept = Files();
    if (kept.Dat != damaged.Dat || kept.Idx != damaged.Idx || kept.Blb != damaged.Blb)
      problem("a repair that cannot go on changed the files");
    return problems;
  }
  const TRun recheck = Verify(true);
  mark("recheck");
  if (recheck.Threw || !recheck.Result) {
    problem("after repair: " + ::testing::PrintToString(recheck.Lines) +
            " repair said: " + ::testing::PrintToString(repair.Lines));
    return problems;
  }
  if (!script.empty()) {
    const std::string layout = LayoutProblems(Dir->File("T.DAT"), Dir->File("T.IDX"), script);
    if (!layout.empty()) problem("layout: " + layout);
  }
  mark("layout");
  try {
    // Every row is served as it was written.
    auto c = std::make_unique<TDataCursor>(*Directory);
    c->SetTableName("T");
    c->Open();
    std::size_t served = 0;
    for (const std::string& finding : Compare(*c, pristine.Rows, served)) problem(finding);
    if (served != pristine.Rows.size())
      problem("served " + std::to_string(served) + " of " + std::to_string(pristine.Rows.size()));
    c.reset();
    mark("compare");
    // Later writes touch only their own rows.
    for (const std::string& finding : WriteAndCompare(pristine.Rows, mark)) problem("after writes: " + finding);
    mark("writes");
  } catch (const std::exception& e) {
    problem("after repair raised " + std::to_string(GetExceptionErrorCode(e)));
  }
  return problems;
}

TEST_F(TDamageSweepTest, EveryDamageIsReportedAndRepairedWithoutLosingRows) {
  const TPristine& pristine = Pristine();
  // The shape the cases rely on: a leaf in the middle and two apart from the
  // ends of each index, and free records far enough down the list.
  ASSERT_GT(pristine.Rows.size(), 1500u);
  for (int slot : {0, 1, 2, kDeletedIndexSlot}) ASSERT_GE(Leaves(pristine.Files, slot).size(), 4u) << slot;
  ASSERT_GT(FreeChain(pristine.Files).size(), 10u);
  lumora_test::TempDir scripts("lumora_sweep_py");
  std::string script;
  if (::access("/usr/bin/python3", X_OK) == 0) {
    script = scripts.File("layout.py");
    WriteWholeFile(script, std::vector<char>(kLayoutReader, kLayoutReader + std::strlen(kLayoutReader)));
  }

  // The undamaged table passes every check.
  Place(pristine.Files);
  const TRun sound = Verify(true);
  ASSERT_FALSE(sound.Threw) << sound.Code;
  ASSERT_TRUE(sound.Result) << ::testing::PrintToString(sound.Lines);
  if (!script.empty()) {
    EXPECT_EQ(LayoutProblems(Dir->File("T.DAT"), Dir->File("T.IDX"), script), "");
    StopLayoutReader();
  }
  Session.reset();

  // The cases run in a few child processes; each sends back its problems.
  // A child that crashes or hangs (it is stopped after a while) is a
  // problem of the cases it had.
  // LUMORA_SWEEP_CASES narrows the sweep to the cases whose name holds it.
  std::vector<TCase> cases = SweepCases();
  if (const char* only = std::getenv("LUMORA_SWEEP_CASES")) {
    std::vector<TCase> chosen;
    for (TCase& c : cases)
      if (c.Name.find(only) != std::string::npos) chosen.push_back(std::move(c));
    cases = std::move(chosen);
  }
  constexpr int kWorkers = 4;
  struct TWorker {
    pid_t Pid = -1;
    int Pipe = -1;
  };
  std::vector<TWorker> workers;
  for (int w = 0; w < kWorkers; ++w) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ForkChild([&, w, fds] {
      ::close(fds[0]);
      ::alarm(3000);
      for (std::size_t k = std::size_t(w); k < cases.size(); k += kWorkers) {
        std::string text = "case " + cases[k].Name + "\n";
        for (const std::string& line : CheckCase(cases[k], script)) text += "problem " + line + "\n";
        if (::write(fds[1], text.data(), text.size()) != ssize_t(text.size())) return 2;
      }
      StopLayoutReader();
      Session.reset();
      return 0;
    });
    ::close(fds[1]);
    ASSERT_GT(pid, 0);
    workers.push_back({pid, fds[0]});
  }
  std::size_t done = 0;
  for (TWorker& worker : workers) {
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = ::read(worker.Pipe, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(got));
    ::close(worker.Pipe);
    const int status = WaitChild(worker.Pid);
    EXPECT_EQ(status, 0) << "a worker ended with " << status << " after:\n" << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t end = out.find('\n', at);
      const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? out.size() : end + 1;
      if (line.rfind("case ", 0) == 0) ++done;
      if (line.rfind("problem ", 0) == 0) ADD_FAILURE() << line.substr(8);
    }
  }
  EXPECT_EQ(done, cases.size());
}

}  // namespace damage_sweep_test_local
}  // namespace
}  // namespace ldb::changetest

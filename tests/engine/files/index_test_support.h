// Stand-ins for the table and the cursor that the index file and the B-tree
// code call back into, plus a checker that walks a whole index.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/files/btree.h"
#include "engine/services/engine_errors.h"
#include "engine/files/index_file.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/temp_dir.h"

namespace ldb::test {

// Supplies the callbacks that the index code needs from a table and a cursor, answered from plain
// public members, so a test steers encryption, strictness, transactions or outside changes by
// assigning a field. The checker then verifies an index in two passes. The first descends depth
// first from the root of the cursor's slot, checking each page against its parent and gathering
// leaf keys and page numbers per level; the second uses those lists to check sibling links and key
// order. Failures are non-fatal expectations, so one walk can report several.
class TTestTable : public TIndexFileHost {
 public:
  std::string TableName() const override { return "t"; }
  std::string DatabaseLocation() const override { return "db"; }
  bool IsEncrypted() const override { return Encrypted; }
  void ScrambleBlock(std::uint8_t* data, std::size_t count) override {
    // The mask depends on the position within the call: byte 0 is XORed with 0x5A, byte 1 with
    // 0x5B, wrapping past 0xFF. A block must therefore be unscrambled from the same starting byte.
    for (std::size_t i = 0; i < count; ++i) data[i] ^= std::uint8_t(0x5A + i);
  }
  // XOR with the same mask undoes itself, so one routine serves both directions.
  void UnscrambleBlock(std::uint8_t* data, std::size_t count) override { ScrambleBlock(data, count); }
  std::int32_t IndexBufferSize() const override { return BufferSize; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return Strict; }
  bool InTransaction() const override { return Transaction; }
  bool WrittenFlag() const override { return Written; }
  void SetWrittenFlag() override { Written = true; }
  // The name is written only on a match; otherwise the caller's string stays as it was.
  bool IsBlobField(std::uint16_t fieldNumber, std::string& name) const override {
    if (fieldNumber != BlobField) return false;
    name = "Picture";
    return true;
  }
  // Counts up before use, so the first name ends in tmp1.IDX. The counter belongs to this object:
  // two tables sharing a Dir would produce the same names.
  std::string MakeTemporaryIndexFileName() override { return Dir + "/tmp" + std::to_string(++TempCount) + ".IDX"; }

  bool Encrypted = false;
  bool Strict = true;
  std::int32_t BufferSize = 16384;
  bool Transaction = false;
  bool Written = false;
  std::uint16_t BlobField = 0xFFFF;
  std::string Dir;
  int TempCount = 0;
};

// Keys compare as plain bytes, as in a table of language 0.
class TTestCursor : public TIndexCursor {
 public:
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) override {
    // memcmp promises only a sign, so the result is reduced to -1, 0 or 1. Bytes compare unsigned:
    // 0x80 sorts after 0x7F.
    const int c = std::memcmp(a, b, std::size_t(n));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  bool KeysCompareAsBytes() const override { return BytesOrder; }
  int IndexSlot() const override { return Slot; }
  TDescentPath& DescentPath() override { return Path; }
  bool SyncWithTable() override { return ChangedByOthers; }
  std::int32_t CountConsecutiveRecords(std::int32_t, int) override { return 1; }
  void DoVerifyLog(const std::string& text) override { Log.push_back(text); }

  int Slot = 1;
  // Lets the pages compare key images themselves (same order as above).
  bool BytesOrder = false;
  bool ChangedByOthers = false;
  TDescentPath Path;
  std::vector<std::string> Log;
};

// Each test's own folder, its path as a plain member.
class TTempDir : public lumora_test::TempDir {
 public:
  // The base is built before the member, so its path can be copied here. The member hides the
  // base's function of that name, hence the qualified call.
  TTempDir() : lumora_test::TempDir("lumora_idx"), Path(lumora_test::TempDir::Path()) {}
  std::string Path;
};

using enginetest::CodeOf;

inline TIndexDescriptor MakeDefinition(const std::string& name, int keySize, bool unique,
                                       int compression, int fieldCount = 1) {
  TIndexDescriptor d;
  d.SetName(name);
  d.SetKeySize(std::uint16_t(keySize));
  d.SetUnique(unique);
  d.SetCompression(std::uint8_t(compression));
  d.SetFieldCount(std::uint8_t(fieldCount));
  // Positions count from 0 but field numbers from 1: three fields get the numbers 1, 2, 3.
  for (int i = 0; i < fieldCount; ++i) d.SetFieldNumber(i, std::uint16_t(i + 1));
  return d;
}

// Walks one index and checks every structural rule: key order across the
// whole level, kinds, first keys equal to the parent's entries, subtree
// counts, level links. Returns the keys in walk order with their links.
struct TWalkResult {
  std::vector<std::vector<std::uint8_t>> Keys;
  // Parallel to Keys: Links[i] belongs to Keys[i].
  std::vector<std::int32_t> Links;
  // Stays 0 for an index with no root page; a lone root leaf gives 1.
  int Depth = 0;
};

class TIndexChecker {
 public:
  TIndexChecker(TIndexFile& file, TTestCursor& cursor) : File(file), Cursor(cursor) {}

  TWalkResult Walk() {
    TWalkResult result;
    // Cleared so that one checker can walk again after the index has changed.
    Levels.clear();
    const std::int32_t root = File.RootPageNumber(Cursor.Slot);
    if (root == 0) return result;
    const std::int64_t total = Visit(root, 1, nullptr, result);
    EXPECT_EQ(total, std::int64_t(result.Keys.size()));
    result.Depth = int(Levels.size());
    // Children are visited left to right, so each level's list is in sibling order. For pages 5,
    // 9, 12, page 9 must link back to 5 and on to 12, and the outer ends must hold 0.
    for (std::size_t level = 0; level < Levels.size(); ++level) {
      const auto& pages = Levels[level];
      for (std::size_t i = 0; i < pages.size(); ++i) {
        TPageRef page(File);
        EXPECT_TRUE(File.GetPage(Cursor, pages[i], page.Out()));
        EXPECT_EQ(page->PrevPage, i == 0 ? 0u : std::uint32_t(pages[i - 1])) << "level " << level;
        EXPECT_EQ(page->NextPage, i + 1 == pages.size() ? 0u : std::uint32_t(pages[i + 1]))
            << "level " << level;
      }
    }
    // Strictly rising, so two equal key images fail even in an index that isn't unique.
    for (std::size_t i = 1; i < result.Keys.size(); ++i)
      EXPECT_LT(std::memcmp(result.Keys[i - 1].data(), result.Keys[i].data(), result.Keys[i].size()), 0);
    return result;
  }

 private:
  // Returns the number of leaf entries below page n; firstKey is null only for the root, which has
  // no parent entry.
  std::int64_t Visit(std::int32_t n, int level, const std::uint8_t* firstKey, TWalkResult& out) {
    if (int(Levels.size()) < level) Levels.resize(std::size_t(level));
    Levels[std::size_t(level - 1)].push_back(n);
    TPageRef page(File);
    EXPECT_TRUE(File.GetPage(Cursor, n, page.Out()));
    const int k = page->KeySize;
    EXPECT_GT(page->EntryCount, 0);
    EXPECT_FALSE(page->IsOverfull());
    if (level == 1) {
      EXPECT_TRUE(page->Kind == pkRootInternal || page->Kind == pkRootLeaf);
      if (page->Kind == pkRootInternal) {
        EXPECT_GE(page->EntryCount, 2);
      }
    } else {
      EXPECT_TRUE(page->Kind == pkInternal || page->Kind == pkLeaf);
    }
    if (firstKey) {
      EXPECT_EQ(std::memcmp(page->GetEntryKey(1), firstKey, std::size_t(k)), 0);
    }
    if (page->IsLeaf()) {
      for (int i = 1; i <= page->EntryCount; ++i) {
        out.Keys.emplace_back(page->GetEntryKey(i), page->GetEntryKey(i) + k);
        out.Links.push_back(page->GetEntryLink(i));
      }
      return page->EntryCount;
    }
    std::int64_t total = 0;
    for (int i = 1; i <= page->EntryCount; ++i) {
      // Key and count are taken before the descent, so the comparisons don't depend on this page's
      // buffer while child pages are fetched.
      std::vector<std::uint8_t> key(page->GetEntryKey(i), page->GetEntryKey(i) + k);
      const std::int32_t child = page->GetEntryLink(i);
      const std::int32_t counted = page->GetSubtreeCount(i);
      const std::int64_t below = Visit(child, level + 1, key.data(), out);
      if (page->KeepsSubtreeCounts()) {
        EXPECT_EQ(counted, below);
      }
      // Adds the walked count, not the stored one, so a wrong stored count isn't carried upwards.
      total += below;
    }
    return total;
  }

  TIndexFile& File;
  TTestCursor& Cursor;
  // Page numbers by depth, the root's at index 0; filled by Visit and read by Walk.
  std::vector<std::vector<std::int32_t>> Levels;
};

}  // namespace ldb::test

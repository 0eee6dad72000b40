// The bulk load of an index from sorted keys against the same keys inserted
// one by one in random order: equal walks, sound pages, and a tree that
// inserts, deletes and a reopen keep working on.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "engine/files/verify_index_file.h"
#include "engine/services/key_images.h"
#include "tests/engine/files/index_test_support.h"

namespace ldb::test {
namespace {

using Key = std::vector<std::uint8_t>;

struct TBulkCase {
  const char* name;
  int fieldBytes;
  bool unique;
  int compression;
  int keys;
  bool noCounts = false;
  bool fewValues = false;  // long runs of equal fields (and shared prefixes)
};

class BulkLoad : public testing::TestWithParam<TBulkCase> {};

TEST_P(BulkLoad, GivesTheTreeThatInsertsGive) {
  const TBulkCase c = GetParam();
  TTempDir dir;
  TTestTable table;
  table.Dir = dir.Path;
  table.BufferSize = 1 << 16;
  const std::string name = dir.Path + "/B.IDX";
  const int keySize = c.fieldBytes + (c.unique ? 0 : 4);
  std::mt19937 rng(777 + std::uint32_t(c.keys));

  // Random keys: a presence byte (NULLs too), a body, the record-ID tail.
  std::vector<Key> keys;
  std::set<Key> seen;
  for (std::int32_t rid = 1; int(keys.size()) < c.keys; ++rid) {
    Key key(std::size_t(keySize), 0);
    if (rng() % 10 != 0) {
      key[0] = 1;
      const int len = int(rng() % std::uint32_t(c.fieldBytes));
      for (int i = 1; i < len; ++i)
        key[std::size_t(i)] = std::uint8_t(c.fewValues ? 'A' + rng() % 2 : rng() % 256);
    }
    if (!c.unique) EncodeIntegerKey(rid, key.data() + c.fieldBytes);
    if (seen.insert(key).second) keys.push_back(key);
  }
  std::vector<std::int32_t> links(keys.size());
  for (std::size_t i = 0; i < links.size(); ++i) links[i] = std::int32_t(i + 1);

  TTestCursor cursor;
  TWalkResult inserted;
  TWalkResult loaded;
  {
    TIndexFile file(table);
    file.FileName = name;
    file.CreateFile();
    for (const char* index : {"ByInsert", "ByLoad"}) {
      TIndexDescriptor d = MakeDefinition(index, keySize, c.unique, c.compression);
      d.SetNoSubtreeCounts(c.noCounts);
      file.AddIndexDescriptor(d);
    }
    std::vector<std::size_t> shuffled(keys.size());
    for (std::size_t i = 0; i < shuffled.size(); ++i) shuffled[i] = i;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    cursor.Slot = 1;
    for (std::size_t i : shuffled) InsertIndexKey(file, cursor, keys[i].data(), links[i]);
    inserted = TIndexChecker(file, cursor).Walk();

    std::vector<std::size_t> order = shuffled;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<const std::uint8_t*> sortedKeys;
    std::vector<std::int32_t> sortedLinks;
    for (std::size_t i : order) {
      sortedKeys.push_back(keys[i].data());
      sortedLinks.push_back(links[i]);
    }
    cursor.Slot = 2;
    BulkLoadIndex(file, cursor, sortedKeys, sortedLinks);
    loaded = TIndexChecker(file, cursor).Walk();
    EXPECT_EQ(loaded.Keys, inserted.Keys);
    EXPECT_EQ(loaded.Links, inserted.Links);
    EXPECT_LE(loaded.Depth, std::max(inserted.Depth, 1));
    EXPECT_TRUE(VerifyIndexPages(file, cursor, true));
    EXPECT_TRUE(cursor.Log.empty());
    // A second load onto a tree that is not empty is refused.
    if (!keys.empty()) {
      EXPECT_EQ(CodeOf([&] { BulkLoadIndex(file, cursor, sortedKeys, sortedLinks); }), LDB_INDEXCORRUPT);
    }
    file.WriteDirtyPages(false);
    file.WriteHeader(false);
    file.Close();
  }

  // After a reopen the loaded tree still walks the same, and takes inserts
  // and deletes (splits, merges, a root that gives up levels).
  TIndexFile file(table);
  file.FileName = name;
  file.Open();
  cursor.Slot = 2;
  EXPECT_EQ(TIndexChecker(file, cursor).Walk().Keys, inserted.Keys);
  std::set<Key> present(keys.begin(), keys.end());
  for (int i = 0; i < 300; ++i) {
    Key key(std::size_t(keySize), 0);
    key[0] = 1;
    for (int b = 1; b < c.fieldBytes; ++b) key[std::size_t(b)] = std::uint8_t(rng() % 256);
    if (!c.unique) EncodeIntegerKey(100000 + i, key.data() + c.fieldBytes);
    if (!present.insert(key).second) continue;
    InsertIndexKey(file, cursor, key.data(), 100000 + i);
  }
  std::vector<Key> victims(present.begin(), present.end());
  std::shuffle(victims.begin(), victims.end(), rng);
  victims.resize(victims.size() * 9 / 10);
  for (const Key& key : victims) {
    DeleteIndexKey(file, cursor, key.data());
    present.erase(key);
  }
  const TWalkResult after = TIndexChecker(file, cursor).Walk();
  EXPECT_EQ(after.Keys, std::vector<Key>(present.begin(), present.end()));
  EXPECT_TRUE(VerifyIndexPages(file, cursor, true));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BulkLoad,
    testing::Values(TBulkCase{"Empty", 5, false, kcNone, 0}, TBulkCase{"OneKey", 5, false, kcNone, 1},
                    // 7 wide keys fill a leaf: one root leaf, then two leaves.
                    TBulkCase{"WideFullRoot", 522, false, kcNone, 7},
                    TBulkCase{"WideRootSplits", 522, false, kcNone, 8},
                    TBulkCase{"WideDeep", 522, false, kcNone, 700},
                    TBulkCase{"WideNoCounts", 522, true, kcNone, 400, true},
                    TBulkCase{"IntNonUnique", 5, false, kcNone, 5000},
                    TBulkCase{"IntUnique", 5, true, kcNone, 3000},
                    TBulkCase{"Leading", 24, false, kcLeading, 4000, false, true},
                    TBulkCase{"Trailing", 40, false, kcTrailing, 3000},
                    TBulkCase{"Both", 40, false, kcBoth, 4000, false, true},
                    TBulkCase{"BothUnique", 40, true, kcBoth, 3000, false, true},
                    TBulkCase{"WideBoth", 522, false, kcBoth, 600, false, true}),
    [](const testing::TestParamInfo<TBulkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ldb::test

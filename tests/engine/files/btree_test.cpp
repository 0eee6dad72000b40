// B-tree pages, key compression and maintenance, checked against SQLite's
// ordering of the same keys stored as BLOBs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <set>
#include <span>

#include "engine/services/key_images.h"
#include "tests/engine/files/index_test_support.h"

namespace ldb::test {
namespace {

using Key = std::vector<std::uint8_t>;

void PutBigEndianFlipped(std::uint8_t* out, std::int32_t v) {
  const std::uint32_t u = std::uint32_t(v) ^ 0x80000000u;
  out[0] = std::uint8_t(u >> 24);
  out[1] = std::uint8_t(u >> 16);
  out[2] = std::uint8_t(u >> 8);
  out[3] = std::uint8_t(u);
}

std::int32_t RecordIdOf(const Key& key) {
  const std::size_t k = key.size();
  const std::uint32_t u = std::uint32_t(key[k - 4]) << 24 | std::uint32_t(key[k - 3]) << 16 |
                          std::uint32_t(key[k - 2]) << 8 | key[k - 1];
  return std::int32_t(u ^ 0x80000000u);
}

// The index facts of the page-level tests' pages (index slot 1).
TPageIndexInfo LooseInfo(int keySize, bool unique, int compression) {
  TPageIndexInfo info;
  info.KeySize = std::uint16_t(keySize);
  info.IndexSlot = 1;
  info.Unique = unique;
  info.Compression = std::uint8_t(compression);
  return info;
}

// A page object that is not cached, for the page-level tests.
struct TLoosePage {
  explicit TLoosePage(int keySize, bool unique, int compression, std::uint8_t kind = pkRootLeaf) {
    Page.SetupForIndex(LooseInfo(keySize, unique, compression));
    Page.SetKind(kind);
  }
  void Append(const Key& key, std::int32_t link) {
    int p = Page.EntryCount;
    Page.InsertEntryAt(key.data(), p);
    Page.SetEntryLink(p, link);
  }
  // Appends the key unless it would overfill the page; whether it went in.
  bool AppendIfRoom(const Key& key, std::int32_t link) {
    Append(key, link);
    Page.ComputePackedSize();
    if (!Page.IsOverfull()) return true;
    int last = Page.EntryCount;
    Page.RemoveEntryAt(last);
    Page.ComputePackedSize();
    return false;
  }
  // Appends keys in order, linked 1, 2, ..., until the next would overfill
  // the page; the keys that went in.
  std::vector<Key> Fill(const std::set<Key>& keys) {
    std::vector<Key> kept;
    std::int32_t link = 1;
    for (const Key& key : keys) {
      if (!AppendIfRoom(key, link++)) break;
      kept.push_back(key);
    }
    return kept;
  }
  TPage Page;
};

// ---- compression --------------------------------------------------------------

Key TextKey(const std::string& text, int keySize, bool unique, std::int32_t rid) {
  Key key(std::size_t(keySize), 0);
  key[0] = 1;
  std::memcpy(key.data() + 1, text.data(), std::min<std::size_t>(text.size(), std::size_t(keySize) - 6));
  if (!unique) PutBigEndianFlipped(key.data() + keySize - 4, rid);
  return key;
}

TEST(KeyCompression, EveryModeRoundTripsThroughAPageImage) {
  std::mt19937 rng(7);
  const char* alphabet = "AAB\0C";
  for (int mode = 0; mode <= 3; ++mode) {
    for (bool unique : {true, false}) {
      for (int keySize : {5, 9, 40, 300, 526}) {
        if (!unique && keySize < 5) continue;
        SCOPED_TRACE(testing::Message() << "mode " << mode << " unique " << unique << " k " << keySize);
        std::set<Key> keys;
        for (int i = 0; keys.size() < 60 && i < 1000; ++i) {
          std::string text(std::size_t(rng() % std::min(keySize, 300)), 'A');
          for (char& c : text) c = alphabet[rng() % 5];
          // Zero rid bytes inside the tail must survive trailing-zero compression.
          keys.insert(TextKey(text, keySize, unique, unique ? 0 : std::int32_t(rng() % 3) - 2147483647 - 1 + int(i % 2) * 256));
        }
        TLoosePage page(keySize, unique, mode);
        const std::vector<Key> kept = page.Fill(keys);
        std::uint8_t image[kIndexPageSize];
        page.Page.SaveToBuffer(image);
        TLoosePage loaded(keySize, unique, mode);
        loaded.Page.LoadFromBuffer(image, false);
        ASSERT_EQ(loaded.Page.EntryCount, kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i) {
          ASSERT_EQ(0, std::memcmp(loaded.Page.GetEntryKey(int(i) + 1), kept[i].data(), kept[i].size())) << i;
          ASSERT_EQ(loaded.Page.GetEntryLink(int(i) + 1), std::int32_t(i) + 1);
        }
        std::uint8_t again[kIndexPageSize];
        loaded.Page.SaveToBuffer(again);
        EXPECT_EQ(0, std::memcmp(image, again, kIndexPageSize));
        // A page object the cache hands on still holds its last page's
        // bytes: the zero bytes a key's packing left out come back all the same.
        TLoosePage reused(keySize, unique, mode);
        for (std::int32_t i = 1; i <= 8; ++i) reused.Append(Key(std::size_t(keySize), std::uint8_t(0xE0 + i)), i);
        reused.Page.LoadFromBuffer(image, false);
        ASSERT_EQ(reused.Page.EntryCount, kept.size());
        for (std::size_t i = 0; i < kept.size(); ++i)
          ASSERT_EQ(0, std::memcmp(reused.Page.GetEntryKey(int(i) + 1), kept[i].data(), kept[i].size())) << i;
        reused.Page.SaveToBuffer(again);
        EXPECT_EQ(0, std::memcmp(image, again, kIndexPageSize));
      }
    }
  }
}

// Another writer may pack a leaf without sharing a byte: every entry its
// counts of zero, its whole key and its link. Such a page reads as it stands,
// and goes back to disk packed as this engine packs it, whether as read or
// after a change.
TEST(KeyCompression, ALeafPackedLooselyByAnotherWriterIsReadAndWrittenBackPacked) {
  constexpr int k = 12;
  std::vector<Key> keys;
  for (std::uint8_t i = 1; i <= 5; ++i) keys.push_back({1, 'N', 'A', 'M', 'E', std::uint8_t('0' + i), 0, 0, 0, 0, 0, 0});
  for (const int mode : {int(kcLeading), int(kcTrailing), int(kcBoth)}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const int counts = mode == kcBoth ? 2 : 1;
    std::uint8_t loose[kIndexPageSize] = {};
    loose[0] = pkRootLeaf;
    loose[1] = std::uint8_t(keys.size());
    const int entry = counts + k + 4;
    loose[11] = std::uint8_t(entry * int(keys.size()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::uint8_t* at = loose + kPageHeaderSize + i * std::size_t(entry);
      std::memcpy(at + counts, keys[i].data(), k);
      at[counts + k] = std::uint8_t(i + 1);
    }
    // What this engine writes for the same keys, all of them or all but the
    // second.
    const auto packed = [&](bool withoutSecond) {
      TLoosePage fresh(k, true, mode);
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (!(withoutSecond && i == 1)) fresh.Append(keys[i], std::int32_t(i + 1));
      std::array<std::uint8_t, kIndexPageSize> image{};
      fresh.Page.SaveToBuffer(image.data());
      return image;
    };
    for (const bool change : {false, true}) {
      TLoosePage read(k, true, mode);
      read.Page.LoadFromBuffer(loose, false);
      ASSERT_EQ(read.Page.EntryCount, keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(read.Page.GetEntryKey(int(i) + 1), keys[i].data(), k)) << i;
        EXPECT_EQ(read.Page.GetEntryLink(int(i) + 1), std::int32_t(i) + 1);
      }
      if (change) {
        int second = 2;
        read.Page.RemoveEntryAt(second);
      }
      std::array<std::uint8_t, kIndexPageSize> written{};
      read.Page.SaveToBuffer(written.data());
      const std::array<std::uint8_t, kIndexPageSize> expected = packed(change);
      EXPECT_LT(expected[11], loose[11]);
      EXPECT_EQ(written, expected) << (change ? "after a key was taken out" : "as read");
    }
  }
}

TEST(KeyCompression, PackedSizesOfTheEdgeCases) {
  const int k = 20;
  {  // leading duplicates: the first entry stores p = 0, the next p = 2
    TLoosePage page(k, true, kcLeading);
    Key a(k, 0), b(k, 0);
    a[0] = 1, a[1] = 'A', a[2] = 'B';
    b[0] = 1, b[1] = 'A', b[2] = 'C';
    page.Append(a, 1);
    page.Append(b, 2);
    page.Page.ComputePackedSize();
    EXPECT_EQ(page.Page.GetEntryPrefix(1), 0);
    EXPECT_EQ(page.Page.GetEntryPrefix(2), 2);
    EXPECT_EQ(page.Page.UsedBytes, (k + 5) + (k + 3));
  }
  {  // trailing zeros of a non-unique text key: the zero record-ID tail is kept
    TLoosePage page(k, false, kcTrailing);
    Key a = TextKey("AB", k, false, std::int32_t(0x80000000u));  // tail 00 00 00 00
    page.Append(a, 9);
    page.Page.ComputePackedSize();
    EXPECT_EQ(page.Page.GetEntryTrailing(1), k - 4 - 3);
    std::uint8_t image[kIndexPageSize];
    page.Page.SaveToBuffer(image);
    // t, 3 key bytes, 4 tail bytes, link
    EXPECT_EQ(image[13], k - 7);
    EXPECT_EQ(image[14], 1);
    EXPECT_EQ(image[15], 'A');
    EXPECT_EQ(image[16], 'B');
    EXPECT_EQ(0, image[17] | image[18] | image[19] | image[20]);
    EXPECT_EQ(image[21], 9);
    EXPECT_EQ(page.Page.UsedBytes, k - (k - 7) + 5);
  }
  {  // both: p reaching into the record-ID tail leaves t = 0
    TLoosePage page(k, false, kcBoth);
    Key a = TextKey("AB", k, false, 5), b = TextKey("AB", k, false, 6);
    page.Append(a, 1);
    page.Append(b, 2);
    page.Page.ComputePackedSize();
    EXPECT_EQ(page.Page.GetEntryPrefix(2), k - 1);
    EXPECT_EQ(page.Page.GetEntryTrailing(2), 0);
    EXPECT_EQ(page.Page.UsedBytes, (k - 0 - (k - 7) + 6) + (k - (k - 1) + 6));
  }
  {  // 300 equal leading bytes store p = 254
    TLoosePage page(300, true, kcLeading);
    Key a(300, 'x'), b(300, 'x');
    b[299] = 'y';
    page.Append(a, 1);
    page.Append(b, 2);
    page.Page.ComputePackedSize();
    EXPECT_EQ(page.Page.GetEntryPrefix(2), 254);
  }
}

TEST(PageCapacity, MaximumEntries) {
  struct Case {
    int keySize;
    std::uint8_t kind;
    int compression;
    int expected;
  } cases[] = {{522, pkInternal, 0, 7}, {522, pkLeaf, 0, 7}, {5, pkInternal, 0, 314},
               {5, pkLeaf, 0, 453}, {526, pkLeaf, 0, 7}, {526, pkInternal, 0, 7}};
  for (const Case& c : cases) {
    TLoosePage page(c.keySize, true, c.compression, c.kind);
    EXPECT_EQ(page.Page.MaxEntries(), c.expected) << c.keySize << " kind " << int(c.kind);
  }
}

TEST(PageSearch, PositionsAndConsecutiveLinks) {
  for (bool bytesOrder : {false, true}) {
  SCOPED_TRACE(bytesOrder ? "images compared by the page" : "through CompareKeys");
  TTestCursor cursor;
  cursor.BytesOrder = bytesOrder;
  TLoosePage page(5, true, kcNone);
  std::int32_t links[] = {7, 8, 9, 11};
  for (int i = 0; i < 4; ++i) {
    Key key(5, 0);
    key[0] = 1;
    PutBigEndianFlipped(key.data() + 1, (i + 1) * 10);
    page.Append(key, links[i]);
  }
  Key low(5, 0);
  int p = -1;
  page.Page.FindInsertPosition(cursor, low.data(), p);
  EXPECT_EQ(p, 0);
  EXPECT_FALSE(page.Page.FindKey(cursor, low.data(), p));
  EXPECT_EQ(p, 1);
  EXPECT_EQ(page.Page.CountConsecutiveRecords(10, 1, 1), 3);
  EXPECT_EQ(page.Page.CountConsecutiveRecords(2, 1, 1), 2);
  EXPECT_EQ(page.Page.CountConsecutiveRecords(10, 2, 3), 3);

  Key mid(5, 0);
  mid[0] = 1;
  PutBigEndianFlipped(mid.data() + 1, 25);
  std::int64_t count = 0;
  EXPECT_FALSE(page.Page.FindKeyCounted(cursor, mid.data(), true, p, count));
  EXPECT_EQ(p, 3);  // the first entry above
  count = 0;
  EXPECT_FALSE(page.Page.FindKeyCounted(cursor, mid.data(), false, p, count));
  EXPECT_EQ(p, 2);  // the last entry below
  std::set<std::int32_t> bits;
  p = 1;
  EXPECT_FALSE(page.Page.AddRangeToBitmap(cursor, mid.data(), p, [&](std::int32_t r) { bits.insert(r); }));
  EXPECT_EQ(bits, (std::set<std::int32_t>{7, 8}));

  TLoosePage empty(5, true, kcNone);
  EXPECT_EQ(CodeOf([&] { empty.Page.FindKey(cursor, low.data(), p); }), LDB_INDEXCORRUPT);
  }
}

// The page's own comparison of key images must order exactly as memcmp does,
// whatever the length and wherever the first difference lies.
TEST(PageSearch, KeyImageComparisonMatchesMemcmp) {
  std::mt19937 rng(3);
  for (int n : {1, 5, 7, 8, 9, 16, 17, 40, 526}) {
    for (int i = 0; i < 200; ++i) {
      Key a(static_cast<std::size_t>(n));
      Key b;
      for (auto& x : a) x = std::uint8_t(rng() % 3 == 0 ? 0x80 + rng() % 2 : rng() % 256);
      b = a;
      if (i % 4 != 0) b[rng() % std::size_t(n)] = std::uint8_t(rng() % 256);
      const int c = std::memcmp(a.data(), b.data(), std::size_t(n));
      EXPECT_EQ(CompareKeyBytes(a.data(), b.data(), std::uint16_t(n), false), (c > 0) - (c < 0)) << n;
    }
  }
}

// What FindKeyCounted answers for a probe, through the cursor's comparison
// and with the page comparing the key images itself.
struct TSearchAnswer {
  bool Equal = false;
  int Position = 0;
  std::int64_t Count = 0;
};
std::array<TSearchAnswer, 2> SearchBothWays(const TPage& page, const Key& probe, bool nearest) {
  std::array<TSearchAnswer, 2> answers;
  for (int bytes = 0; bytes < 2; ++bytes) {
    TTestCursor cursor;
    cursor.BytesOrder = bytes == 1;
    TSearchAnswer& a = answers[std::size_t(bytes)];
    a.Equal = page.FindKeyCounted(cursor, probe.data(), nearest, a.Position, a.Count);
  }
  return answers;
}

// Short keys are compared by the page as whole numbers: the positions found
// must be those that memcmp's order gives, whatever the bytes after the key
// (its link, a subtree count) hold.
TEST(PageSearch, ShortKeysFoundWhereMemcmpOrderPutsThem) {
  std::mt19937 rng(5);
  auto randomByte = [&] {
    static const std::uint8_t edges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
    return rng() % 2 ? edges[rng() % 6] : std::uint8_t(rng() % 256);
  };
  for (int n : {1, 3, 4, 5, 8, 9}) {
    for (std::uint8_t kind : {pkRootLeaf, pkInternal}) {
      SCOPED_TRACE("key size " + std::to_string(n) + (kind == pkInternal ? " internal" : " leaf"));
      std::set<Key> keys;
      while (keys.size() < 60) {
        Key k(std::size_t(n), 0);
        for (auto& x : k) x = randomByte();
        keys.insert(k);
      }
      TLoosePage page(n, true, kcNone, kind);
      for (const Key& k : keys) page.Append(k, std::int32_t(rng()));
      if (kind == pkInternal)
        for (int e = 1; e <= page.Page.EntryCount; ++e) page.Page.SetSubtreeCount(e, std::int32_t(rng() % 1000));
      for (int i = 0; i < 300; ++i) {
        Key probe = i % 3 == 0 ? *std::next(keys.begin(), rng() % keys.size()) : Key(std::size_t(n), 0);
        if (i % 3 != 0)
          for (auto& x : probe) x = randomByte();
        for (bool nearest : {false, true}) {
          const auto [general, bytes] = SearchBothWays(page.Page, probe, nearest);
          ASSERT_EQ(bytes.Equal, general.Equal);
          ASSERT_EQ(bytes.Position, general.Position);
          ASSERT_EQ(bytes.Count, general.Count);
        }
      }
    }
  }
}

// A page searches integer keys from where an even spread would put the
// key: keys that bunch, thin out, repeat or fill a page whole must still be
// found exactly where the order puts them, as the entry count at or below
// the probe, and placed below, within or above the page's keys, for every
// probe between, on and beside the keys.
TEST(PageSearch, IntegerKeysFoundHoweverTheySpread) {
  const auto keyOf = [](std::int64_t v) {
    Key k(5, 0);
    k[0] = 1;
    PutBigEndianFlipped(k.data() + 1, std::int32_t(v));
    return k;
  };
  std::mt19937 rng(11);
  const struct {
    const char* Name;
    std::function<std::int64_t(int, int)> Value;  // (i, count), ascending in i
  } spreads[] = {
      {"dense", [](int i, int) { return 1000 + i; }},
      {"even gaps", [](int i, int) { return -5000 + 7 * std::int64_t(i); }},
      {"two bunches far apart", [](int i, int n) { return i < n / 2 ? i : 2000000000 - n + i; }},
      {"one far outlier at each end",
       [](int i, int n) { return i == 0 ? -2147483647 : i == n - 1 ? 2147483647 : std::int64_t(i); }},
      {"doubling", [](int i, int) { return std::int64_t(1) << std::min(i, 30); }},
      {"squares", [](int i, int) { return std::int64_t(i) * i; }},
      {"runs of equal keys", [](int i, int) { return std::int64_t(i / 5) * 3; }},
      {"all equal", [](int, int) { return 42; }},
  };
  for (const auto& spread : spreads) {
    for (int count : {1, 2, 3, 17, 300, 453}) {
      for (std::uint8_t kind : {pkRootLeaf, pkInternal}) {
        SCOPED_TRACE(std::string(spread.Name) + ", " + std::to_string(count) + " keys" +
                     (kind == pkInternal ? ", internal" : ", leaf"));
        std::vector<std::int64_t> values;
        for (int i = 0; i < count; ++i) values.push_back(spread.Value(i, count));
        std::sort(values.begin(), values.end());
        // Equal keys stand side by side only on internal pages of a unique index.
        if (kind == pkRootLeaf) values.erase(std::unique(values.begin(), values.end()), values.end());
        TLoosePage page(5, true, kcNone, kind);
        for (std::int64_t v : values) page.Append(keyOf(v), std::int32_t(rng()));
        std::vector<std::int64_t> probes = {-2147483647, 2147483647, 0};
        for (std::int64_t v : values)
          for (std::int64_t d : {-1, 0, 1}) probes.push_back(std::clamp<std::int64_t>(v + d, -2147483647, 2147483647));
        for (int i = 0; i < 200; ++i) probes.push_back(std::int32_t(rng()));
        for (std::int64_t v : probes) {
          const Key probe = keyOf(v);
          const auto notAbove = std::upper_bound(values.begin(), values.end(), v) - values.begin();
          const auto [general, bytes] = SearchBothWays(page.Page, probe, false);
          ASSERT_EQ(bytes.Equal, general.Equal) << v;
          ASSERT_EQ(bytes.Position, general.Position) << v;
          ASSERT_EQ(bytes.Equal, std::binary_search(values.begin(), values.end(), v)) << v;
          if (!bytes.Equal) ASSERT_EQ(bytes.Position, std::max<std::int64_t>(notAbove, 1)) << v;
          const int place = v < values.front() ? -1 : v > values.back() ? 1 : 0;
          for (bool asBytes : {false, true}) {
            TTestCursor cursor;
            cursor.BytesOrder = asBytes;
            ASSERT_EQ(page.Page.PlaceOfKey(cursor, probe.data()), place) << v << " " << asBytes;
          }
        }
      }
    }
  }
}

// A child fetched through an internal entry fits it only when its first key
// is the entry's, its last key is not above the next entry's and its keys
// are the entry's count; short integer keys (compared as numbers) and long
// ones, in a byte order or the cursor's, are judged alike.
TEST(PageChecks, AChildFitsItsParentsEntry) {
  const auto keyOf = [](int size, std::int32_t v) {
    Key k(std::size_t(size), 0);
    k[0] = 1;
    PutBigEndianFlipped(k.data() + 1, v);
    return k;
  };
  const struct {
    const char* Name;
    int Position;  // of the parent's entries 100, 200, 300
    std::int32_t First, Last;
    int CountDelta;
    bool Fits;
  } cases[] = {
      {"exact", 2, 200, 299, 0, true},         {"last equal to the next entry", 2, 200, 300, 0, true},
      {"last above the next entry", 2, 200, 301, 0, false}, {"first below the entry", 2, 199, 299, 0, false},
      {"first above the entry", 2, 201, 299, 0, false},     {"count short", 2, 200, 299, -1, false},
      {"count over", 2, 200, 299, 1, false},    {"last entry, any last key", 3, 300, 2000000000, 0, true},
      {"last entry, first off", 3, 301, 400, 0, false},     {"first entry", 1, 100, 150, 0, true},
  };
  for (int size : {5, 9}) {
    for (const auto& c : cases) {
      for (bool bytes : {false, true}) {
        SCOPED_TRACE(std::string(c.Name) + ", key size " + std::to_string(size) + (bytes ? ", as bytes" : ""));
        TLoosePage child(size, true, kcNone, pkLeaf);
        child.Append(keyOf(size, c.First), 1);
        child.Append(keyOf(size, c.First + 1 <= c.Last - 1 ? c.First + 1 : c.First), 2);
        child.Append(keyOf(size, c.Last), 3);
        TLoosePage parent(size, true, kcNone, pkRootInternal);
        for (std::int32_t v : {100, 200, 300}) parent.Append(keyOf(size, v), v);
        for (int e = 1; e <= 3; ++e)
          parent.Page.SetSubtreeCount(e, e == c.Position ? child.Page.EntryCount + c.CountDelta : 7);
        TTestCursor cursor;
        cursor.BytesOrder = bytes;
        EXPECT_EQ(parent.Page.HoldsChild(cursor, c.Position, child.Page), c.Fits);
      }
    }
  }
}

TEST(PageImage, FreedPageKeepsKindAndLinks) {
  TLoosePage page(5, true, kcNone, pkLeaf);
  page.Append(Key(5, 3), 4);
  page.Page.SetPrevPage(12);
  page.Page.SetNextPage(34);
  page.Page.Freed = true;
  std::uint8_t image[kIndexPageSize];
  page.Page.SaveToBuffer(image);
  EXPECT_EQ(image[0], pkLeaf);
  EXPECT_EQ(image[1] | image[2], 0);
  EXPECT_EQ(image[3], 12);
  EXPECT_EQ(image[7], 34);
  for (int i = 13; i < kIndexPageSize; ++i) ASSERT_EQ(image[i], 0);
}

TEST(PageImage, DamagedEntryAreasAreRejected) {
  auto load = [](std::uint8_t* image, int keySize, bool unique, int compression) {
    TLoosePage page(keySize, unique, compression);
    return CodeOf([&] { page.Page.LoadFromBuffer(image, false); });
  };
  std::uint8_t image[kIndexPageSize] = {};
  image[0] = pkLeaf;
  image[1] = 0xE8, image[2] = 0x03;  // 1000 entries of 9 bytes cannot fit
  EXPECT_EQ(load(image, 5, true, kcNone), LDB_INDEXCORRUPT);
  image[0] = 9;  // no such kind
  image[1] = 1, image[2] = 0;
  EXPECT_EQ(load(image, 5, true, kcNone), LDB_INDEXCORRUPT);
  image[0] = pkLeaf;
  image[13] = 3;  // first entry claims a shared prefix
  EXPECT_EQ(load(image, 5, true, kcLeading), LDB_INDEXCORRUPT);
  image[13] = 0;
  image[1] = 0xFF, image[2] = 0xFF;  // entries run past the area
  EXPECT_EQ(load(image, 5, true, kcLeading), LDB_INDEXCORRUPT);
  image[1] = 1, image[2] = 0;
  image[13] = 200;  // more trailing zeros than the key has
  EXPECT_EQ(load(image, 40, true, kcTrailing), LDB_INDEXCORRUPT);
  image[13] = 0;
  image[11] = 0xFF, image[12] = 0xFF;  // used bytes above the area
  EXPECT_EQ(load(image, 5, true, kcBoth), LDB_INDEXCORRUPT);
  image[11] = image[12] = 0;
  EXPECT_EQ(load(image, 5, true, 7), LDB_INDEXCORRUPT);  // unknown compression
  EXPECT_EQ(load(image, 5, true, kcNone), 0);
}

// Every entry a packed-leaf reader gives, as (key, link).
std::vector<std::pair<Key, std::int32_t>> ReadPacked(const std::uint8_t* image, int keySize, bool unique, int mode,
                                                     std::int64_t maxLink) {
  TPackedLeafReader reader(image, LooseInfo(keySize, unique, mode), maxLink);
  std::vector<std::pair<Key, std::int32_t>> out;
  const std::uint8_t* key = nullptr;
  std::int32_t link = 0;
  while (reader.Next(key, link)) out.emplace_back(Key(key, key + keySize), link);
  return out;
}

TEST(PackedLeafReader, GivesWhatALoadedPageHolds) {
  std::mt19937 rng(11);
  const char* alphabet = "AAB\0C";
  for (int mode = kcLeading; mode <= kcBoth; ++mode) {
    for (bool unique : {true, false}) {
      for (int keySize : {5, 9, 68, 300}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " unique " << unique << " k " << keySize);
        std::set<Key> keys;
        for (int i = 0; keys.size() < 80 && i < 1000; ++i) {
          std::string text(std::size_t(rng() % std::min(keySize, 70)), 'A');
          for (char& c : text) c = alphabet[rng() % 5];
          keys.insert(TextKey(text, keySize, unique, unique ? 0 : std::int32_t(rng() % 5000) - 2147483647 - 1));
        }
        TLoosePage page(keySize, unique, mode, pkLeaf);
        page.Fill(keys);
        std::uint8_t image[kIndexPageSize];
        page.Page.SaveToBuffer(image);
        TLoosePage loaded(keySize, unique, mode, pkLeaf);
        loaded.Page.LoadFromBuffer(image, false);
        const auto read = ReadPacked(image, keySize, unique, mode, loaded.Page.EntryCount);
        ASSERT_EQ(read.size(), std::size_t(loaded.Page.EntryCount));
        for (std::size_t i = 0; i < read.size(); ++i) {
          ASSERT_EQ(read[i].first, Key(loaded.Page.GetEntryKey(int(i) + 1), loaded.Page.GetEntryKey(int(i) + 1) + keySize)) << i;
          ASSERT_EQ(read[i].second, loaded.Page.GetEntryLink(int(i) + 1)) << i;
        }
      }
    }
  }
}

// Keys packed in any order, each read with its order against the one
// before (the first against the key Follow gave), as memcmp tells it:
// neighbours that share a start, tie, differ only past a zero run or only
// in the record-ID tail, and stand either way round.
TEST(PackedLeafReader, TellsEachEntrysByteOrderAsItUnpacks) {
  std::mt19937 rng(23);
  const char* alphabet = "AB\0\0C";
  for (int mode = kcLeading; mode <= kcBoth; ++mode) {
    for (bool unique : {true, false}) {
      for (int keySize : {5, 9, 68, 300}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode << " unique " << unique << " k " << keySize);
        const auto randomKey = [&] {
          std::string text(std::size_t(rng() % std::min(keySize, 12)), 'A');
          for (char& c : text) c = alphabet[rng() % 5];
          return TextKey(text, keySize, unique, unique ? 0 : std::int32_t(rng() % 4) - 2);
        };
        TLoosePage page(keySize, unique, mode, pkLeaf);
        std::vector<Key> keys;
        for (int i = 0; i < 200; ++i) {
          Key key = keys.empty() || rng() % 3 == 0 ? randomKey() : keys.back();
          if (!keys.empty() && rng() % 2 == 0) {
            // A neighbour: the same key, or one byte moved either way.
            const std::size_t at = rng() % std::size_t(keySize);
            key[at] = std::uint8_t(key[at] + int(rng() % 3) - 1);
          }
          if (!page.AppendIfRoom(key, i + 1)) break;
          keys.push_back(key);
        }
        std::uint8_t image[kIndexPageSize];
        page.Page.SaveToBuffer(image);
        const TPageIndexInfo info = LooseInfo(keySize, unique, mode);
        TPackedLeafReader reader(image, info, 1000);
        const Key start = randomKey();
        reader.Follow(start.data());
        Key before = start;
        const std::uint8_t* key = nullptr;
        std::int32_t link = 0;
        bool ascending = false;
        int risen = 0, fallen = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          ASSERT_TRUE(reader.NextInByteOrder(key, link, ascending)) << i;
          ASSERT_EQ(Key(key, key + keySize), keys[i]) << i;
          const bool expected = std::memcmp(before.data(), keys[i].data(), std::size_t(keySize)) <= 0;
          ASSERT_EQ(ascending, expected) << i;
          ++(expected ? risen : fallen);
          before = keys[i];
        }
        EXPECT_FALSE(reader.NextInByteOrder(key, link, ascending));
        EXPECT_GT(risen, 0);
        EXPECT_GT(fallen, 0);
      }
    }
  }
}

// A scan that asks only some bytes of each key: the bytes of every key from
// a leaf's keys in order or in random order, for every packing and key
// size, each slice of the key (inside the stored body, across the shared
// prefix, into the zeros and the record-ID tail), stopped at any entry and
// taken up again by a scan or by single steps. Keys in random order end
// the scan at the first that falls below the key before it.
TEST(PackedLeafReader, ScanGivesTheBytesAskedAndTheFirstKeyOutOfOrder) {
  std::mt19937 rng(29);
  const char* alphabet = "AB\0\0C";
  using TScan = TPackedLeafReader::TScan;
  int stopped = 0, outOfOrder = 0, sliced = 0;
  for (int mode = kcLeading; mode <= kcBoth; ++mode) {
    for (bool unique : {true, false}) {
      for (int keySize : {5, 9, 68, 300}) {
        for (bool sorted : {true, false}) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << " unique " << unique << " k " << keySize
                                          << (sorted ? " sorted" : " random"));
          const auto randomKey = [&] {
            std::string text(std::size_t(rng() % std::min(keySize, 12)), 'A');
            for (char& c : text) c = alphabet[rng() % 5];
            return TextKey(text, keySize, unique, unique ? 0 : std::int32_t(rng() % 4) - 2);
          };
          std::vector<Key> keys;
          for (int i = 0; i < 200; ++i) {
            Key key = keys.empty() || rng() % 3 == 0 ? randomKey() : keys.back();
            if (!keys.empty() && rng() % 2 == 0) key[rng() % std::size_t(keySize)] += std::uint8_t(rng() % 3) - 1;
            keys.push_back(key);
          }
          if (sorted) std::sort(keys.begin(), keys.end());
          TLoosePage page(keySize, unique, mode, pkLeaf);
          std::size_t held = 0;
          while (held < keys.size() && page.AppendIfRoom(keys[held], std::int32_t(held + 1))) ++held;
          keys.resize(held);
          ASSERT_GT(held, 8u);
          std::uint8_t image[kIndexPageSize];
          page.Page.SaveToBuffer(image);
          const TPageIndexInfo info = LooseInfo(keySize, unique, mode);
          // Where the keys first fall, with the zero key before the first.
          std::size_t firstFall = keys.size();
          for (std::size_t i = 1; i < keys.size() && firstFall == keys.size(); ++i)
            if (keys[i] < keys[i - 1]) firstFall = i;
          ASSERT_EQ(sorted, firstFall == keys.size());
          const int widths[] = {1, 2, 4, 5};
          for (int round = 0; round < 12; ++round) {
            const int width = std::min(keySize, widths[rng() % 4]);
            const int from = round == 0 ? keySize - width : int(rng() % std::uint32_t(keySize - width + 1));
            // Stops after the entry `stop` (none when past the end), then
            // goes on by steps or by a second scan.
            const std::size_t stop = rng() % (keys.size() + 4);
            const bool bySteps = rng() % 2 == 0;
            SCOPED_TRACE(testing::Message() << "from " << from << " width " << width << " stop " << stop
                                            << (bySteps ? " steps" : " scan"));
            TPackedLeafReader reader(image, info, 1000);
            std::size_t i = 0;
            bool sameBytes = true;
            const auto see = [&](const std::uint8_t* bytes) {
              sameBytes = sameBytes && i < keys.size() &&
                          std::equal(bytes, bytes + width, keys[i].begin() + from);
              return i++ != stop;
            };
            const std::uint8_t* key = nullptr;
            std::int32_t link = 0;
            TScan how = reader.ScanInByteOrder(from, width, key, link, see);
            ASSERT_TRUE(sameBytes);
            sliced += int(i);
            if (how == TScan::kStopped) {
              ++stopped;
              ASSERT_LT(stop, firstFall);
              ASSERT_EQ(i, stop + 1);
              ASSERT_EQ(Key(key, key + keySize), keys[stop]);
              ASSERT_EQ(link, std::int32_t(stop + 1));
              if (bySteps) {
                bool ascending = false;
                for (; i < keys.size(); ++i) {
                  ASSERT_TRUE(reader.NextInByteOrder(key, link, ascending)) << i;
                  ASSERT_EQ(Key(key, key + keySize), keys[i]) << i;
                  ASSERT_EQ(link, std::int32_t(i + 1));
                  ASSERT_EQ(ascending, i != firstFall) << i;
                  if (!ascending) break;
                }
                if (i == keys.size()) EXPECT_FALSE(reader.NextInByteOrder(key, link, ascending));
                continue;
              }
              how = reader.ScanInByteOrder(from, width, key, link, see);
              ASSERT_TRUE(sameBytes);
            }
            if (how == TScan::kOutOfOrder) {
              ++outOfOrder;
              EXPECT_EQ(i, firstFall);
              continue;
            }
            ASSERT_EQ(how, TScan::kEnd);
            EXPECT_EQ(firstFall, keys.size());
            EXPECT_EQ(i, keys.size());
            EXPECT_EQ(Key(key, key + keySize), keys.back());
            EXPECT_EQ(link, std::int32_t(keys.size()));
            bool ascending = false;
            EXPECT_FALSE(reader.NextInByteOrder(key, link, ascending));
          }
        }
      }
    }
  }
  EXPECT_GT(stopped, 20);
  EXPECT_GT(outOfOrder, 20);
  EXPECT_GT(sliced, 10000);
}

TEST(PackedLeafReader, DamageIsTheIndexCorruptError) {
  // A good leaf of three 68-byte keys packed with both counts, links 1..3.
  constexpr int k = 68;
  TLoosePage page(k, false, kcBoth, pkLeaf);
  for (std::int32_t i = 1; i <= 3; ++i) page.Append(TextKey("SUNSET", k, false, i), i);
  page.Page.ComputePackedSize();
  std::uint8_t good[kIndexPageSize];
  page.Page.SaveToBuffer(good);
  const int used = LoadLE16(good + 11);
  const int first = 2 + (k - 4 - good[14]) + 4 + 4;  // the first entry packs its counts, body, ID and link
  struct TCase {
    const char* what;
    std::function<void(std::uint8_t*)> spoil;
    std::int64_t maxLink;
  };
  const std::vector<TCase> cases = {
      {"first entry claims a shared prefix", [](std::uint8_t* im) { im[13] = 3; }, 3},
      {"prefix count above the key", [&](std::uint8_t* im) { im[13 + first] = k + 1; }, 3},
      {"prefix count above the format's", [&](std::uint8_t* im) { im[13 + first] = 255; }, 3},
      {"trailing count larger than the key", [](std::uint8_t* im) { im[14] = 250; }, 3},
      {"entries run past the page", [](std::uint8_t* im) { im[1] = 0xFF, im[2] = 0x02; }, 3},
      {"one entry more than packed", [](std::uint8_t* im) { im[1] = 4; }, 3},
      {"one entry fewer than packed", [](std::uint8_t* im) { im[1] = 2; }, 3},
      {"used bytes above the area", [](std::uint8_t* im) { im[11] = 0xFF, im[12] = 0xFF; }, 3},
      {"a link past the records", [](std::uint8_t*) {}, 2},
      {"a link of zero", [&](std::uint8_t* im) { std::memset(im + 13 + used - 4, 0, 4); }, 3},
      {"not a leaf", [](std::uint8_t* im) { im[0] = pkInternal; }, 3},
  };
  EXPECT_EQ(ReadPacked(good, k, false, kcBoth, 3).size(), 3u);
  for (const TCase& c : cases) {
    std::uint8_t image[kIndexPageSize];
    std::memcpy(image, good, kIndexPageSize);
    c.spoil(image);
    EXPECT_EQ(CodeOf([&] { ReadPacked(image, k, false, kcBoth, c.maxLink); }), LDB_INDEXCORRUPT) << c.what;
  }
  EXPECT_EQ(CodeOf([&] { ReadPacked(good, k, false, 7, 3); }), LDB_INDEXCORRUPT) << "unknown compression";
  // Eight 526-byte unique keys with leading counts: the eighth would end
  // past the page (the image is exactly one page, so a read past it shows).
  std::vector<std::uint8_t> longKeys(kIndexPageSize, 0);
  longKeys[0] = pkLeaf;
  longKeys[1] = 8;
  for (int at = kPageHeaderSize + 1 + kMaxKeySize; at + 4 <= kIndexPageSize; at += 1 + kMaxKeySize + 4)
    longKeys[std::size_t(at)] = 1;
  EXPECT_EQ(CodeOf([&] { ReadPacked(longKeys.data(), kMaxKeySize, true, kcLeading, 3); }), LDB_INDEXCORRUPT)
      << "an entry past the page";
}

// ---- maintenance against SQLite -----------------------------------------------

class TSqliteMirror {
 public:
  TSqliteMirror() {
    sqlite3_open(":memory:", &Db);
    Exec("CREATE TABLE t(kf BLOB NOT NULL, rid INTEGER NOT NULL)");
    Exec("CREATE INDEX tk ON t(kf, rid)");
  }
  ~TSqliteMirror() { sqlite3_close(Db); }
  void Exec(const char* sql) { ASSERT_EQ(sqlite3_exec(Db, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  void Insert(const Key& fields, std::int32_t rid) { Change("INSERT INTO t VALUES(?, ?)", fields, rid); }
  void Delete(const Key& fields, std::int32_t rid) { Change("DELETE FROM t WHERE kf = ? AND rid = ?", fields, rid); }
  std::vector<std::pair<Key, std::int64_t>> Ordered() {
    std::vector<std::pair<Key, std::int64_t>> rows;
    sqlite3_stmt* st;
    sqlite3_prepare_v2(Db, "SELECT kf, rid FROM t ORDER BY kf, rid", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* b = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
      rows.emplace_back(Key(b, b + sqlite3_column_bytes(st, 0)), sqlite3_column_int64(st, 1));
    }
    sqlite3_finalize(st);
    return rows;
  }
  std::int64_t CountBelow(const Key& fields, std::int32_t rid) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(Db, "SELECT count(*) FROM t WHERE kf < ?1 OR (kf = ?1 AND rid < ?2)", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, fields.data(), int(fields.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, rid);
    sqlite3_step(st);
    const std::int64_t n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

 private:
  void Change(const char* sql, const Key& fields, std::int32_t rid) {
    sqlite3_stmt* st;
    sqlite3_prepare_v2(Db, sql, -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, fields.data(), int(fields.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, rid);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3* Db = nullptr;
};

// Keys of an index below a probe key, from the subtree counts.
std::int64_t CountKeysBelow(TIndexFile& file, TTestCursor& cursor, const Key& probe) {
  TPageRef page(file);
  bool retry;
  if (!file.GetRootPage(cursor, page.Out(), retry)) return 0;
  std::int64_t count = 0;
  for (;;) {
    int p;
    page->FindKeyCounted(cursor, probe.data(), true, p, count);
    if (page->IsLeaf()) {
      if (std::memcmp(page->GetEntryKey(p), probe.data(), probe.size()) < 0) ++count;
      return count;
    }
    const std::int32_t child = page->GetEntryLink(p);
    page.Release();
    EXPECT_TRUE(file.GetPage(cursor, child, page.Out()));
  }
}

// Sequence number of a key of the index (1 for the first), from the counts
// passed on the way down.
std::int64_t SequenceNumberOf(TIndexFile& file, TTestCursor& cursor, const Key& key) {
  TPageRef page(file);
  bool retry;
  if (!file.GetRootPage(cursor, page.Out(), retry)) return 0;
  std::int64_t number = 1;
  for (;;) {
    int p;
    const bool equal = page->FindKeyCounted(cursor, key.data(), false, p, number);
    if (page->IsLeaf()) return equal ? number : -1;
    const std::int32_t child = page->GetEntryLink(p);
    page.Release();
    EXPECT_TRUE(file.GetPage(cursor, child, page.Out()));
  }
}

struct TWorkload {
  const char* name;
  int fieldBytes;  // presence byte and value of the key field(s)
  bool unique;
  int compression;
  std::int32_t bufferSize;
  int inserts;
  bool bytesOrder = false;  // pages compare key images themselves
  bool ascending = false;   // each inserted key above all before it (a counter)
};

class BTreeAgainstSqlite : public testing::TestWithParam<TWorkload> {};

TEST_P(BTreeAgainstSqlite, RandomInsertsAndDeletesKeepOrderCountsAndSurviveReopen) {
  const TWorkload w = GetParam();
  TTempDir dir;
  TTestTable table;
  table.Dir = dir.Path;
  table.BufferSize = w.bufferSize;
  const std::string name = dir.Path + "/T.IDX";
  const int keySize = w.fieldBytes + (w.unique ? 0 : 4);
  std::mt19937 rng(12345);
  TSqliteMirror mirror;
  TTestCursor cursor;
  cursor.BytesOrder = w.bytesOrder;
  std::vector<std::pair<Key, std::int32_t>> present;  // fields, rid
  std::int32_t counter = -2000;

  auto randomFields = [&]() {
    Key fields(std::size_t(w.fieldBytes), 0);
    fields[0] = 1;
    if (w.fieldBytes == 5 || w.ascending) {
      PutBigEndianFlipped(fields.data() + 1, std::int32_t(rng() % 4000) - 2000);
    } else {
      const int len = int(rng() % 24);
      for (int i = 0; i < len; ++i) fields[std::size_t(1 + i)] = std::uint8_t('A' + rng() % 3);
    }
    return fields;
  };
  auto makeFields = [&]() {
    if (!w.ascending) return randomFields();
    Key fields(std::size_t(w.fieldBytes), 0);
    fields[0] = 1;
    PutBigEndianFlipped(fields.data() + 1, counter++);
    return fields;
  };
  auto fullKey = [&](const Key& fields, std::int32_t rid) {
    Key key = fields;
    if (!w.unique) {
      key.resize(std::size_t(keySize));
      PutBigEndianFlipped(key.data() + w.fieldBytes, rid);
    }
    return key;
  };
  auto check = [&](TIndexFile& file) -> int {
    TIndexChecker checker(file, cursor);
    const TWalkResult walk = checker.Walk();
    const auto rows = mirror.Ordered();
    EXPECT_EQ(walk.Keys.size(), rows.size());
    for (std::size_t i = 0; i < std::min(rows.size(), walk.Keys.size()); ++i) {
      const Key fields(walk.Keys[i].begin(), walk.Keys[i].begin() + w.fieldBytes);
      const bool same = fields == rows[i].first && walk.Links[i] == std::int32_t(rows[i].second) &&
                        (w.unique || RecordIdOf(walk.Keys[i]) == rows[i].second);
      if (!same) {
        ADD_FAILURE() << "walk and SQLite differ at position " << i;
        return -1;
      }
    }
    for (int i = 0; i < 20; ++i) {
      const Key fields = randomFields();
      const std::int32_t rid = std::int32_t(rng() % 5000);
      const Key probe = fullKey(fields, w.unique ? 0 : rid);
      EXPECT_EQ(CountKeysBelow(file, cursor, probe),
                mirror.CountBelow(fields, w.unique ? std::numeric_limits<std::int32_t>::min() : rid));
    }
    for (int i = 0; i < 20 && !present.empty(); ++i) {
      const auto& [fields, rid] = present[rng() % present.size()];
      EXPECT_EQ(SequenceNumberOf(file, cursor, fullKey(fields, rid)),
                mirror.CountBelow(fields, w.unique ? std::numeric_limits<std::int32_t>::min() : rid) + 1);
    }
    return walk.Depth;
  };

  int depth = 0;
  {
    TIndexFile file(table);
    file.FileName = name;
    file.CreateFile();
    file.AddIndexDescriptor(MakeDefinition("ByKey", keySize, w.unique, w.compression));
    std::int32_t nextRid = 1;
    for (int op = 0; op < w.inserts * 3 / 2; ++op) {
      const bool insert = present.empty() || op < w.inserts / 2 || rng() % 3 != 0;
      if (insert) {
        const Key fields = makeFields();
        const std::int32_t rid = nextRid++;
        const Key key = fullKey(fields, rid);
        if (w.unique && IndexKeyExists(file, cursor, key.data())) continue;
        InsertIndexKey(file, cursor, key.data(), rid);
        mirror.Insert(fields, rid);
        present.emplace_back(fields, rid);
      } else {
        const std::size_t victim = rng() % present.size();
        const auto [fields, rid] = present[victim];
        const Key key = fullKey(fields, rid);
        ASSERT_TRUE(IndexKeyExists(file, cursor, key.data()));
        DeleteIndexKey(file, cursor, key.data());
        mirror.Delete(fields, rid);
        present[victim] = present.back();
        present.pop_back();
      }
      if (op % 500 == 499) check(file);
      if (HasFatalFailure()) return;
    }
    // A key that is not there: the error, and nothing changes.
    const Key missing = fullKey(Key(std::size_t(w.fieldBytes), 0xEE), 999999);
    EXPECT_EQ(CodeOf([&] { DeleteIndexKey(file, cursor, missing.data()); }), LDB_INDEXCORRUPT);
    depth = check(file);
    file.WriteDirtyPages(false);
    file.WriteHeader(false);
    file.Close();
  }
  EXPECT_GE(depth, 2);
  TIndexFile reopened(table);
  reopened.FileName = name;
  reopened.Open();
  EXPECT_EQ(check(reopened), depth);
  // Ranges of keys removed as a range delete removes them: ascending, the
  // keys a leaf holds side by side with one descent. Some ranges keep every
  // few keys (the runs break inside leaves), others take whole leaves.
  struct TRange {
    double From, To;  // of the keys in order
    int KeepEvery;    // 0: none kept
  };
  for (const TRange range : {TRange{0.10, 0.30, 0}, TRange{0.40, 0.47, 3}, TRange{0.0, 0.04, 0},
                             TRange{0.90, 1.0, 0}, TRange{0.15, 0.85, 5}}) {
    const auto rows = mirror.Ordered();
    std::vector<Key> keys;
    std::vector<std::pair<Key, std::int32_t>> removed;
    const auto first = std::size_t(range.From * double(rows.size()));
    const auto end = std::size_t(range.To * double(rows.size()));
    for (std::size_t i = first; i < end; ++i) {
      if (range.KeepEvery > 0 && i % std::size_t(range.KeepEvery) == 0) continue;
      removed.emplace_back(rows[i].first, std::int32_t(rows[i].second));
      keys.push_back(fullKey(rows[i].first, std::int32_t(rows[i].second)));
    }
    std::vector<const std::uint8_t*> order;
    for (const Key& key : keys) order.push_back(key.data());
    for (std::size_t at = 0; at < order.size();) {
      const std::size_t run = RemoveIndexKeysInLeaf(reopened, cursor, std::span(order).subspan(at));
      ASSERT_GT(run, 0u) << "key " << at << " of " << order.size() << " not found";
      at += run;
    }
    for (const auto& [fields, rid] : removed) {
      mirror.Delete(fields, rid);
      present.erase(std::find(present.begin(), present.end(), std::make_pair(fields, rid)));
    }
    check(reopened);
    if (HasFailure()) return;
    if (range.KeepEvery == 0) continue;
    // The keys go back as the deleted forms of record-ID keys go in: in
    // order, a leaf's room at a time (a full or compressed leaf takes its
    // key alone and splits).
    std::vector<std::int32_t> links;
    for (const auto& entry : removed) links.push_back(entry.second);
    for (std::size_t at = 0; at < order.size();) {
      std::size_t run = InsertIndexKeysInLeaf(reopened, cursor, std::span(order).subspan(at),
                                              std::span(links).subspan(at));
      if (run == 0) {
        InsertIndexKey(reopened, cursor, order[at], links[at]);
        run = 1;
      }
      at += run;
    }
    for (const auto& [fields, rid] : removed) {
      mirror.Insert(fields, rid);
      present.emplace_back(fields, rid);
    }
    check(reopened);
    if (HasFailure()) return;
  }
  // A key the index does not hold: nothing is removed.
  const Key absent = fullKey(Key(std::size_t(w.fieldBytes), 0xEE), 999999);
  const std::uint8_t* absentKey = absent.data();
  EXPECT_EQ(RemoveIndexKeysInLeaf(reopened, cursor, std::span(&absentKey, 1)), 0u);
  check(reopened);
  // Emptying the index through deletes gives the pages back and no root.
  for (const auto& [fields, rid] : present) {
    const Key key = fullKey(fields, rid);
    DeleteIndexKey(reopened, cursor, key.data());
    mirror.Delete(fields, rid);
  }
  present.clear();
  EXPECT_EQ(reopened.RootPageNumber(1), 0);
  EXPECT_NE(reopened.GetIndexDescriptor(1).FreePage(), 0);
  check(reopened);
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, BTreeAgainstSqlite,
    testing::Values(TWorkload{"IntNonUnique", 5, false, kcNone, 1 << 20, 2000},
                    TWorkload{"IntUnique", 5, true, kcNone, 1 << 20, 2000},
                    TWorkload{"IntLeading", 5, false, kcLeading, 1 << 20, 2000},
                    TWorkload{"TextTrailing", 40, false, kcTrailing, 1 << 20, 2000},
                    TWorkload{"TextBoth", 40, false, kcBoth, 1 << 20, 2000},
                    TWorkload{"WideKeys", 522, false, kcNone, 1 << 20, 800},
                    TWorkload{"WideKeysCompressed", 522, false, kcBoth, 1 << 20, 800},
                    TWorkload{"WideKeysTinyCache", 522, false, kcNone, 16384, 400},
                    TWorkload{"IntTinyCache", 5, false, kcNone, 16384, 2000},
                    TWorkload{"IntBytesOrder", 5, false, kcNone, 16384, 2000, true},
                    TWorkload{"TextBothBytesOrder", 40, false, kcBoth, 1 << 20, 2000, true},
                    // Appends split off the last two entries: pages mostly full,
                    // the rightmost ones nearly empty, then deleted at random.
                    TWorkload{"IntAscending", 5, true, kcNone, 1 << 20, 3000, false, true},
                    TWorkload{"WideAscending", 522, false, kcNone, 1 << 20, 800, false, true},
                    TWorkload{"WideAscendingCompressed", 522, false, kcBoth, 1 << 20, 800, false, true}),
    [](const testing::TestParamInfo<TWorkload>& info) { return std::string(info.param.name); });

// ---- structural edge cases ----------------------------------------------------

class SmallTree : public testing::Test {
 protected:
  void SetUp() override {
    table.Dir = dir.Path;
    table.BufferSize = 1 << 20;
    file = std::make_unique<TIndexFile>(table);
    file->FileName = dir.Path + "/S.IDX";
    file->CreateFile();
    file->AddIndexDescriptor(MakeDefinition("Wide", 526, false, kcNone));
  }
  Key WideKey(int value) {
    Key key(526, 0);
    key[0] = 1;
    PutBigEndianFlipped(key.data() + 1, value);
    PutBigEndianFlipped(key.data() + 522, value);
    return key;
  }
  TPage* Root(TPageRef& ref) {
    EXPECT_TRUE(file->GetPage(cursor, file->RootPageNumber(1), ref.Out()));
    return ref.Get();
  }
  TTempDir dir;
  TTestTable table;
  TTestCursor cursor;
  std::unique_ptr<TIndexFile> file;
};

TEST_F(SmallTree, RootLeafSplitsIntoTwoLeavesUnderANewRoot) {
  InsertIndexKey(*file, cursor, WideKey(1).data(), 1);
  {
    TPageRef root(*file);
    EXPECT_EQ(Root(root)->Kind, pkRootLeaf);
  }
  for (int i = 2; i <= 8; ++i) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
  TPageRef root(*file);
  Root(root);
  EXPECT_EQ(root->Kind, pkRootInternal);
  ASSERT_EQ(root->EntryCount, 2);
  EXPECT_EQ(root->GetSubtreeCount(1) + root->GetSubtreeCount(2), 8);
  for (int i = 1; i <= 2; ++i) {
    TPageRef child(*file);
    ASSERT_TRUE(file->GetPage(cursor, root->GetEntryLink(i), child.Out()));
    EXPECT_EQ(child->Kind, pkLeaf);
  }
}

// A full page splits in halves, unless the key went in above every other:
// then only the last two entries move, since appends come in order.
TEST_F(SmallTree, SplitsHalveAPageButKeepAppendedPagesFull) {
  const struct {
    const char* name;
    int last;  // inserted after 2, 4, ..., 14 filled the root leaf
    int left, right;
  } cases[] = {{"above all", 16, 6, 2}, {"within", 5, 4, 4}, {"below all", 0, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file->AddIndexDescriptor(MakeDefinition(std::string("W") + c.name, 526, false, kcNone));
    cursor.Slot = file->GetSecondaryIndexCount();
    for (int i = 2; i <= 14; i += 2) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
    InsertIndexKey(*file, cursor, WideKey(c.last).data(), c.last);
    TPageRef root(*file);
    ASSERT_TRUE(file->GetPage(cursor, file->RootPageNumber(cursor.Slot), root.Out()));
    ASSERT_EQ(root->EntryCount, 2);
    EXPECT_EQ(root->GetSubtreeCount(1), c.left);
    EXPECT_EQ(root->GetSubtreeCount(2), c.right);
    EXPECT_EQ(TIndexChecker(*file, cursor).Walk().Keys.size(), 8u);
  }
}

// The rightmost pages of every level hold the fewest entries after appends;
// taking the keys back from the top makes each of them underfull in turn.
TEST_F(SmallTree, KeysAppendedThenDeletedFromTheTopKeepTheTreeSound) {
  for (int round = 1; round <= 2; ++round) {
    for (int i = 1; i <= 300; ++i) {
      InsertIndexKey(*file, cursor, WideKey(i).data(), i);
      if (i % 50 == 0) ASSERT_EQ(TIndexChecker(*file, cursor).Walk().Keys.size(), std::size_t(i));
    }
    for (int i = 300; i >= 1; --i) {
      DeleteIndexKey(*file, cursor, WideKey(i).data());
      if (i % 50 == 0) ASSERT_EQ(TIndexChecker(*file, cursor).Walk().Keys.size(), std::size_t(i - 1));
    }
    EXPECT_EQ(file->RootPageNumber(1), 0);
  }
}

TEST_F(SmallTree, AppendedIntegerKeysFillTheirLeaves) {
  file->AddIndexDescriptor(MakeDefinition("Counter", 5, true, kcNone));
  cursor.Slot = 2;
  const std::int32_t before = file->GetPageCount();
  constexpr int kKeys = 5000;
  for (int i = 1; i <= kKeys; ++i) {
    Key key(5, 1);
    PutBigEndianFlipped(key.data() + 1, i);
    InsertIndexKey(*file, cursor, key.data(), i);
  }
  const int perLeaf = kEntryAreaSize / (5 + 4) - 2;  // all but the two split off
  EXPECT_LE(file->GetPageCount() - before, (kKeys + perLeaf - 1) / perLeaf + 1);  // and the root
  const TWalkResult walk = TIndexChecker(*file, cursor).Walk();
  EXPECT_EQ(walk.Keys.size(), std::size_t(kKeys));
  EXPECT_EQ(walk.Depth, 2);
}

// Every search passes the interior pages again: a slot whose list holds two
// pages keeps them beside it, so that a search reads no more than its leaf
// (each read is a miss, and a miss asks the cursor for changes first).
TEST_F(SmallTree, SearchesThroughASmallPageListReadOnlyTheirLeaves) {
  constexpr int kKeys = 120;  // a few keys a page: more interior pages than the list holds
  for (int i = 1; i <= kKeys; ++i) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
  file->WriteDirtyPages(false);
  file->WriteHeader(false);
  file->Close();
  struct TReadCounter : TTestCursor {
    bool SyncWithTable() override {
      ++Reads;
      return false;
    }
    int Reads = 0;
  } counter;
  table.BufferSize = 16384;
  table.Strict = false;
  TIndexFile small(table);
  small.FileName = file->FileName;
  small.Open();
  ASSERT_EQ(small.PageListCapacity(1), 2);
  ASSERT_GE(TIndexChecker(small, cursor).Walk().Depth, 3);
  small.DiscardPages(false);
  std::mt19937 rng(7);
  constexpr int kSearches = 200;
  for (int i = 0; i < kSearches; ++i) {
    const int value = 1 + int(rng() % kKeys);
    ASSERT_TRUE(IndexKeyExists(small, counter, WideKey(value).data())) << value;
  }
  EXPECT_LE(counter.Reads, kSearches + int(kInteriorPagesKept));
  EXPECT_LE(small.CachedPageCount(1), small.PageListCapacity(1) + int(kInteriorPagesKept));
  // Unused pages go back to the list's size.
  small.TrimPageCache();
  EXPECT_EQ(small.CachedPageCount(1), 2);
}

TEST_F(SmallTree, LowestKeyTravelsUpTheLeftmostPath) {
  for (int i = 100; i < 200; ++i) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
  InsertIndexKey(*file, cursor, WideKey(5).data(), 5);
  TPageRef page(*file);
  ASSERT_TRUE(file->GetPage(cursor, file->RootPageNumber(1), page.Out()));
  int levels = 1;
  for (;;) {
    EXPECT_EQ(0, std::memcmp(page->GetEntryKey(1), WideKey(5).data(), 526));
    if (page->IsLeaf()) break;
    const std::int32_t child = page->GetEntryLink(1);
    page.Release();
    ASSERT_TRUE(file->GetPage(cursor, child, page.Out()));
    ++levels;
  }
  EXPECT_GE(levels, 3);
}

TEST_F(SmallTree, UnderfullLeafMergesOrBorrowsAndRootGivesUpALevel) {
  for (int i = 1; i <= 8; ++i) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
  // Appended, the keys split into leaves of 6 and 2. Taking 8 leaves the
  // right one at 1, which borrows (6 + 1 is not below 7) to 4 and 3; taking
  // 7 then leaves it at 2, and 4 + 2 < 7 merges them, so the root hands
  // over to the merged leaf.
  DeleteIndexKey(*file, cursor, WideKey(8).data());
  {
    TPageRef root(*file);
    EXPECT_EQ(Root(root)->Kind, pkRootInternal);
  }
  DeleteIndexKey(*file, cursor, WideKey(7).data());
  TPageRef root(*file);
  Root(root);
  EXPECT_EQ(root->Kind, pkRootLeaf);
  EXPECT_EQ(root->EntryCount, 6);
  EXPECT_EQ(root->PrevPage, 0u);
  EXPECT_EQ(root->NextPage, 0u);
  root.Release();
  for (int i = 1; i <= 6; ++i) DeleteIndexKey(*file, cursor, WideKey(i).data());
  EXPECT_EQ(file->RootPageNumber(1), 0);
  // Freed pages are taken back before the file grows.
  const std::int32_t pages = file->GetPageCount();
  for (int i = 1; i <= 8; ++i) InsertIndexKey(*file, cursor, WideKey(i).data(), i);
  EXPECT_EQ(file->GetPageCount(), pages);
}

TEST_F(SmallTree, KeyRunsRemovedAndPutBackALeafAtATimeKeepTheTreeSound) {
  std::vector<Key> keys;
  for (int i = 1; i <= 300; ++i) keys.push_back(WideKey(i));
  for (int i = 1; i <= 300; ++i) InsertIndexKey(*file, cursor, keys[std::size_t(i - 1)].data(), i);
  ASSERT_GE(TIndexChecker(*file, cursor).Walk().Depth, 3);
  const auto removeRun = [&](int from, int to) {
    std::vector<const std::uint8_t*> run;
    for (int i = from; i <= to; ++i) run.push_back(keys[std::size_t(i - 1)].data());
    for (std::size_t at = 0; at < run.size();) {
      const std::size_t removed = RemoveIndexKeysInLeaf(*file, cursor, std::span(run).subspan(at));
      ASSERT_GT(removed, 0u);
      at += removed;
    }
  };
  // The leftmost leaves (their first keys travel up), a stretch of whole
  // leaves in the middle, the rightmost ones, then everything left.
  removeRun(1, 40);
  removeRun(100, 220);
  removeRun(260, 300);
  const TWalkResult walk = TIndexChecker(*file, cursor).Walk();
  ASSERT_EQ(walk.Keys.size(), 98u);
  EXPECT_EQ(walk.Links.front(), 41);
  EXPECT_EQ(walk.Links[59], 221);
  EXPECT_EQ(walk.Links.back(), 259);
  // Keys put back in runs: into the leaves around the gaps and past the
  // last key, the leaves filling up and splitting on the way.
  const auto insertRun = [&](int from, int to) {
    std::vector<const std::uint8_t*> run;
    std::vector<std::int32_t> links;
    for (int i = from; i <= to; ++i) {
      run.push_back(keys[std::size_t(i - 1)].data());
      links.push_back(i);
    }
    for (std::size_t at = 0; at < run.size();) {
      std::size_t inserted = InsertIndexKeysInLeaf(*file, cursor, std::span(run).subspan(at), std::span(links).subspan(at));
      if (inserted == 0) {
        InsertIndexKey(*file, cursor, run[at], links[at]);
        inserted = 1;
      }
      at += inserted;
    }
  };
  insertRun(100, 220);
  insertRun(260, 300);
  const TWalkResult refilled = TIndexChecker(*file, cursor).Walk();
  ASSERT_EQ(refilled.Keys.size(), 260u);
  for (std::size_t i = 0; i < refilled.Links.size(); ++i) EXPECT_EQ(refilled.Links[i], std::int32_t(41 + i));
  removeRun(41, 300);
  EXPECT_EQ(file->RootPageNumber(1), 0);
  // Every page went back to the free list: refilling does not grow the file.
  const std::int32_t pages = file->GetPageCount();
  for (int i = 1; i <= 300; ++i) InsertIndexKey(*file, cursor, keys[std::size_t(i - 1)].data(), i);
  EXPECT_EQ(file->GetPageCount(), pages);
  EXPECT_EQ(TIndexChecker(*file, cursor).Walk().Keys.size(), 300u);
}

TEST_F(SmallTree, ARunTakingAFirstChildWholeBesideAFullSiblingKeepsItsParentsKeys) {
  // Appends leave leaves of 6; one more key fills the second leaf to 7.
  for (int i = 1; i <= 60; ++i) InsertIndexKey(*file, cursor, WideKey(i * 10).data(), i * 10);
  InsertIndexKey(*file, cursor, WideKey(75).data(), 75);
  std::vector<Key> keys;
  for (int i = 1; i <= 6; ++i) keys.push_back(WideKey(i * 10));
  std::vector<const std::uint8_t*> run;
  for (const Key& key : keys) run.push_back(key.data());
  for (std::size_t at = 0; at < run.size();) {
    const std::size_t removed = RemoveIndexKeysInLeaf(*file, cursor, std::span(run).subspan(at));
    ASSERT_GT(removed, 0u);
    at += removed;
  }
  const TWalkResult walk = TIndexChecker(*file, cursor).Walk();
  ASSERT_EQ(walk.Keys.size(), 55u);
  EXPECT_EQ(walk.Links.front(), 70);
}

TEST_F(SmallTree, EmptiedCompressedLeafLeavesItsLevelAndParent) {
  file->AddIndexDescriptor(MakeDefinition("Packed", 526, false, kcBoth));
  cursor.Slot = 2;
  // Keys that do not compress well: about 6 per leaf.
  auto key = [&](int i) {
    Key k(526, 0);
    for (std::size_t b = 0; b < 522; ++b) k[b] = std::uint8_t(1 + (b * 7 + std::size_t(i) * 13) % 250);
    k[0] = std::uint8_t(i);
    PutBigEndianFlipped(k.data() + 522, i);
    return k;
  };
  for (int i = 1; i <= 40; ++i) InsertIndexKey(*file, cursor, key(i).data(), i);
  TIndexChecker checker(*file, cursor);
  const int leavesBefore = [&] {
    TWalkResult w = checker.Walk();
    return int(w.Keys.size());
  }();
  EXPECT_EQ(leavesBefore, 40);
  // Compressed leaves never merge: deleting all but one key of a leaf keeps it.
  for (int i = 1; i <= 20; ++i) DeleteIndexKey(*file, cursor, key(i).data());
  const TWalkResult after = checker.Walk();
  EXPECT_EQ(after.Keys.size(), 20u);
  for (int i = 21; i <= 40; ++i) DeleteIndexKey(*file, cursor, key(i).data());
  EXPECT_EQ(file->RootPageNumber(2), 0);
}

}  // namespace
}  // namespace ldb::test

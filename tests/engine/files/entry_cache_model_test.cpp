// The entry cache against a plain model: random look-ups, insertions, holds,
// changes, writes, trims and drops; after every step the cache holds what
// the model holds, evicts the entry the model names (least recent, clean,
// unheld) and hands dirty entries over in number order.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/files/record_cache.h"

namespace ldb {
namespace {

class TPlainEntry : public TCacheEntry {
 public:
  void LoadFromBuffer(std::uint8_t*) override { Dirty = 0; }
  void SaveToBuffer(std::uint8_t*) override { Dirty = 0; }
};

struct TModelClient : TCacheClient {
  std::unique_ptr<TCacheEntry> CreateEntry() override { return std::make_unique<TPlainEntry>(); }
  void ResetEntry(TCacheEntry& entry) override { entry.Dirty = 0; }
  bool MayWriteEarly() override { return WriteEarly; }
  bool WriteDirtyEntries() override {
    const std::vector<TCacheEntry*> dirty = Cache->CollectDirty(0, -1);
    Written.push_back({});
    for (TCacheEntry* e : dirty) {
      Written.back().push_back(e->Number);
      e->Dirty = 0;
    }
    return !dirty.empty();
  }
  [[noreturn]] void RaiseCacheCorrupt() override { throw std::runtime_error("cache corrupt"); }

  TEntryCache* Cache = nullptr;
  bool WriteEarly = true;
  std::vector<std::vector<std::int32_t>> Written;
};

TEST(EntryCache, BehavesLikeAPlainLruModelUnderRandomWork) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    std::mt19937 random(seed);
    TModelClient client;
    TEntryCache cache(client, 4, 8);
    client.Cache = &cache;
    cache.SetCapacity(16);
    // The model: recency order (front = most recent), holds and dirt.
    std::list<std::int32_t> recency;
    std::map<std::int32_t, TCacheEntry*> held;  // number -> entry, one use each
    std::vector<TCacheEntry*> detachedHeld;
    const auto touch = [&](std::int32_t n) {
      recency.remove(n);
      recency.push_front(n);
    };
    const auto entryOf = [&](std::int32_t n) { return cache.Find(n); };
    for (int step = 0; step < 4000; ++step) {
      // Sequential runs and random jumps, over a range larger than the cache.
      const std::int32_t n = random() % 3 == 0 ? 1 + std::int32_t(random() % 200) : 1 + std::int32_t(step % 200);
      const int op = int(random() % 10);
      if (op < 5) {
        TCacheEntry* found = cache.Lookup(n);
        const bool modelHas = std::find(recency.begin(), recency.end(), n) != recency.end();
        ASSERT_EQ(found != nullptr, modelHas) << seed << " " << step;
        if (!found) {
          // The victim the model expects: least recent, clean and unheld.
          std::int32_t expected = 0;
          if (recency.size() >= cache.Capacity()) {
            for (auto it = recency.rbegin(); it != recency.rend(); ++it) {
              TCacheEntry* e = entryOf(*it);
              if (!e->Dirty && !e->InUse()) {
                expected = *it;
                break;
              }
            }
            if (expected == 0 && client.WriteEarly) {
              // Everything unheld gets written and becomes clean.
              for (auto it = recency.rbegin(); it != recency.rend(); ++it)
                if (!entryOf(*it)->InUse()) {
                  expected = *it;
                  break;
                }
            }
          }
          found = cache.Insert(n);
          if (expected != 0) {
            recency.remove(expected);
            ASSERT_EQ(cache.Find(expected), nullptr) << seed << " " << step;
          }
        }
        touch(n);
        ASSERT_EQ(found->Number, n);
        if (op == 0 && !found->InUse()) {
          found->AddUse();
          held[n] = found;
        } else if (op == 1) {
          found->Dirty = 1;
        }
      } else if (op < 7 && !held.empty()) {
        auto it = held.begin();
        std::advance(it, random() % held.size());
        cache.Release(it->second);
        held.erase(it);
      } else if (op == 7) {
        client.WriteEarly = !client.WriteEarly;
        if (client.WriteEarly) client.WriteDirtyEntries();
      } else if (op == 8 && random() % 20 == 0) {
        for (auto& [number, entry] : held) detachedHeld.push_back(entry);
        held.clear();
        cache.DiscardAll();
        recency.clear();
        ASSERT_EQ(cache.Count(), 0u);
      } else if (op == 9 && random() % 10 == 0) {
        client.WriteEarly = true;
        cache.Trim(8);
        // Trim takes least recent unheld entries first.
        std::vector<std::int32_t> keep;
        for (std::int32_t m : recency)
          if (cache.Find(m)) keep.push_back(m);
        recency.assign(keep.begin(), keep.end());
      }
      ASSERT_EQ(cache.Count(), recency.size()) << seed << " " << step;
      ASSERT_EQ(cache.MostRecentNumber(), recency.empty() ? 0 : recency.front());
      ASSERT_EQ(cache.LeastRecentNumber(), recency.empty() ? 0 : recency.back());
      for (std::int32_t m : recency) ASSERT_NE(cache.Find(m), nullptr) << m;
      const std::vector<const TCacheEntry*> entries = cache.Entries();
      ASSERT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                                 [](const TCacheEntry* a, const TCacheEntry* b) { return a->Number < b->Number; }));
      for (const std::vector<std::int32_t>& run : client.Written) ASSERT_TRUE(std::is_sorted(run.begin(), run.end()));
      client.Written.clear();
    }
    // Held entries, detached or not, go with their last use.
    EXPECT_EQ(cache.DetachedCount(), detachedHeld.size());
    for (TCacheEntry* e : detachedHeld) cache.Release(e);
    EXPECT_EQ(cache.DetachedCount(), 0u);
    for (auto& [number, entry] : held) cache.Release(entry);
    EXPECT_EQ(cache.InUseCount(), 0u);
  }
}

// A read after many changes: the dirty entries at the old end are written
// once, in number order, when an eviction passes a long run of them, not
// walked past on every insertion; inside a transaction they stay dirty.
TEST(EntryCache, ALongDirtyRunBeforeTheVictimIsWrittenOnceOutsideATransaction) {
  for (const bool writeEarly : {true, false}) {
    TModelClient client;
    TEntryCache cache(client, 4, 8);
    client.Cache = &cache;
    client.WriteEarly = writeEarly;
    cache.SetCapacity(300);
    for (std::int32_t n = 200; n >= 1; --n) cache.Insert(n)->Dirty = 1;
    for (std::int32_t n = 1001; n <= 1100; ++n) cache.Insert(n);
    for (std::int32_t n = 1101; n <= 1400; ++n) cache.Insert(n);
    if (writeEarly) {
      ASSERT_EQ(client.Written.size(), 1u);
      std::vector<std::int32_t> expected;
      for (std::int32_t n = 1; n <= 200; ++n) expected.push_back(n);
      EXPECT_EQ(client.Written[0], expected);
      // Written, they went as the least recent entries.
      EXPECT_EQ(cache.Find(200), nullptr);
    } else {
      EXPECT_TRUE(client.Written.empty());
      for (std::int32_t n = 1; n <= 200; ++n) ASSERT_TRUE(cache.Find(n) && cache.Find(n)->Dirty) << n;
    }
    EXPECT_EQ(cache.Count(), 300u);
  }
}

// Inside a transaction the search passes the dirty old end once and goes on
// from there; an entry it passed is still the first to go once it turns
// free: a held one released clean, dirty ones once written.
TEST(EntryCache, EntriesPassedByTheSearchGoFirstOnceFree) {
  TModelClient client;
  TEntryCache cache(client, 4, 8);
  client.Cache = &cache;
  client.WriteEarly = false;
  cache.SetCapacity(100);
  for (std::int32_t n = 1; n <= 50; ++n) cache.Insert(n)->Dirty = 1;
  TCacheEntry* held = cache.Insert(51);
  held->AddUse();
  for (std::int32_t n = 52; n <= 100; ++n) cache.Insert(n);
  const auto insertEvicts = [&](std::int32_t n, std::int32_t victim) {
    cache.Insert(n);
    EXPECT_EQ(cache.Find(victim), nullptr) << n;
    EXPECT_EQ(cache.Count(), 100u) << n;
  };
  for (std::int32_t n = 101; n <= 110; ++n) insertEvicts(n, n - 49);
  // Touched, a clean entry leaves the old end and goes last.
  ASSERT_NE(cache.Lookup(70), nullptr);
  for (std::int32_t n = 111; n <= 118; ++n) insertEvicts(n, n - 49);
  insertEvicts(119, 71);
  EXPECT_NE(cache.Find(70), nullptr);
  cache.Release(held);
  insertEvicts(120, 51);
  client.WriteDirtyEntries();
  insertEvicts(121, 1);
  insertEvicts(122, 2);
  EXPECT_EQ(cache.LeastRecentNumber(), 3);
  EXPECT_EQ(cache.Capacity(), 100u);
}

TEST(EntryCache, ANumberInsertedTwiceIsCorruption) {
  TModelClient client;
  TEntryCache cache(client, 4, 8);
  client.Cache = &cache;
  cache.SetCapacity(4);
  cache.Insert(7);
  EXPECT_THROW(cache.Insert(7), std::runtime_error);
  EXPECT_EQ(cache.Count(), 1u);
}

}  // namespace
}  // namespace ldb

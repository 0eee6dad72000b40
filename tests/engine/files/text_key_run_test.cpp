// The compact run of full-text keys against a stable sort of the whole keys
// by (word order, record-ID bytes): record IDs rising, falling and mixed
// within a word, words the order holds equal, repeated keys (they keep the
// order they came in), more words than the first hash table holds, and
// keys of an append that did not stand taken back.
#include "engine/files/text_key_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/byte_order.h"

namespace ldb {
namespace {

constexpr std::size_t kKeySize = 68;
constexpr std::size_t kWordSize = kKeySize - TTextKeyRun::kTailSize;

struct TKey {
  std::vector<std::uint8_t> Bytes;
  std::int32_t Link;
};

std::vector<std::uint8_t> MakeKey(const std::string& word, std::uint32_t id) {
  std::vector<std::uint8_t> key(kKeySize, 0);
  key[0] = 1;
  std::memcpy(key.data() + 3, word.data(), std::min(word.size(), kWordSize - 3));
  base::StoreBE32(key.data() + kWordSize, id);
  return key;
}

// Words compare without case (their bytes otherwise): "cat" and "CAT" are
// one word whose keys interleave by record ID.
int CompareWords(const std::uint8_t* a, const std::uint8_t* b) {
  for (std::size_t i = 0; i < kWordSize; ++i) {
    const int x = std::toupper(a[i]), y = std::toupper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

TEST(TextKeyRunTest, SortsAsTheWholeKeysAndKeepsTheOrderOfEqualOnes) {
  enum class TIds { Rising, Falling, Mixed };
  struct Case {
    const char* name;
    TIds ids;
    int words;
    int keys;
  } cases[] = {
      {"rising ids, few words", TIds::Rising, 5, 400},
      {"falling ids", TIds::Falling, 7, 400},
      {"mixed ids with repeats", TIds::Mixed, 3, 600},
      {"more words than the first table holds", TIds::Mixed, 3000, 9000},
      {"nothing", TIds::Rising, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    TTextKeyRun run(kKeySize);
    std::vector<TKey> given;
    for (int i = 0; i < c.keys; ++i) {
      std::string word = "w" + std::to_string(rng() % unsigned(c.words));
      if (rng() % 3 == 0) std::transform(word.begin(), word.end(), word.begin(), ::toupper);
      const std::uint32_t id = c.ids == TIds::Rising    ? std::uint32_t(i / 3)
                               : c.ids == TIds::Falling ? std::uint32_t(100000 - i)
                                                        : std::uint32_t(rng() % 50);
      given.push_back({MakeKey(word, id), i});
      run.Add(given.back().Bytes.data(), i);
    }
    // An append that did not stand: its keys go.
    const std::vector<std::uint8_t> dropped = MakeKey("w0", 7);
    run.Add(dropped.data(), -1);
    run.Truncate(given.size());
    std::stable_sort(given.begin(), given.end(), [](const TKey& a, const TKey& b) {
      const int w = CompareWords(a.Bytes.data(), b.Bytes.data());
      if (w != 0) return w < 0;
      return std::memcmp(a.Bytes.data() + kWordSize, b.Bytes.data() + kWordSize, TTextKeyRun::kTailSize) < 0;
    });
    run.Sort(CompareWords);
    ASSERT_EQ(run.Count(), given.size());
    const std::uint8_t* previous = nullptr;
    std::vector<std::uint8_t> previousCopy;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const std::uint8_t* key = run.Key(i);
      ASSERT_EQ(std::vector<std::uint8_t>(key, key + kKeySize), given[i].Bytes) << i;
      ASSERT_EQ(run.Link(i), given[i].Link) << i;
      // The key before stays whole while the next is made.
      if (previous) ASSERT_EQ(std::vector<std::uint8_t>(previous, previous + kKeySize), previousCopy) << i;
      previous = key;
      previousCopy.assign(key, key + kKeySize);
    }
  }
}

// Spellings kept for the run find the word part their key was made with.
TEST(TextKeyRunTest, KeptSpellingsNameTheirWords) {
  TTextKeyRun run(kKeySize);
  const std::vector<std::uint8_t> cat = MakeKey("CAT", 1), dog = MakeKey("DOG", 1);
  EXPECT_EQ(run.FindForm("cat"), nullptr);
  const std::uint32_t catWord = run.KeepForm("cat", cat.data(), false).Word;
  EXPECT_EQ(run.KeepForm("Cat", cat.data(), false).Word, catWord);
  EXPECT_NE(run.KeepForm("dog", dog.data(), true).Word, catWord);
  ASSERT_NE(run.FindForm("dog"), nullptr);
  EXPECT_TRUE(run.FindForm("dog")->Stop);
  run.AddWord(catWord, 5, 50);
  run.Add(cat.data(), 10);
  run.Sort([](const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, kWordSize); });
  ASSERT_EQ(run.Count(), 2u);
  const std::uint8_t* first = run.Key(0);
  EXPECT_EQ(std::vector<std::uint8_t>(first, first + kKeySize), cat);
  EXPECT_EQ(run.Link(0), 10);
  EXPECT_EQ(run.Link(1), 50);
}

}  // namespace
}  // namespace ldb

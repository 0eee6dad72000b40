// The token pool under several threads: every thread takes and gives back
// tokens (some given back by another thread), each comes back cleared, and
// the idle tokens stay bounded.
#include "tests/engine/expressions/expression_fixture.h"

#include <thread>

namespace lumora_test {
namespace {

TEST(ExpTokenPool, ThreadsTakeAndGiveBackWithoutSharingATokenAtOnce) {
  ASSERT_TRUE(ExpTokenPoolExists());
  constexpr int kThreads = 6;
  std::vector<std::vector<TExpToken*>> handedOver(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &handedOver, &failures] {
      std::vector<TExpToken*> mine;
      for (int round = 0; round < 2000; ++round) {
        const std::size_t want = std::size_t(1 + (round * 7 + t) % 100);
        while (mine.size() < want) {
          TExpToken* token = NewExpToken();
          // A token in two hands at once would show the other's mark.
          if (token->Value()[0] != 0 || token->FieldNumber != 0 || !token->Text.empty()) ++failures[t];
          token->Value()[0] = std::uint8_t(t + 1);
          token->FieldNumber = std::uint16_t(t + 1);
          token->Text = "held";
          mine.push_back(token);
        }
        for (TExpToken* token : mine)
          if (token->Value()[0] != t + 1 || token->FieldNumber != t + 1) ++failures[t];
        while (mine.size() > want / 2) {
          ReleaseExpToken(mine.back());
          mine.pop_back();
        }
      }
      handedOver[std::size_t(t)] = mine;  // released by the main thread
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[std::size_t(t)], 0) << t;
    for (TExpToken*& token : handedOver[std::size_t(t)]) ReleaseExpToken(token);
  }
  // The pool's 256 and this thread's own 64 at most.
  EXPECT_LE(PooledExpTokenCount(), TExpTokenStack::kCapacity + 64);
  TExpTokenPtr again = MakeExpToken();
  EXPECT_EQ(again->Value()[0], 0);
  EXPECT_TRUE(again->Text.empty());
}

}  // namespace
}  // namespace lumora_test

// Tokens, the pool, tree utilities and the transfer form.
#include "tests/engine/expressions/expression_fixture.h"

#include <random>

namespace lumora_test {
namespace {

// The pool bounds what it keeps, not what it hands out: all 257 tokens are outstanding at once,
// and the last one given back is not kept.
TEST(ExpTokenPool, KeepsAtMost256IdleTokens) {
  // A pool of its own, so the counts do not depend on tokens that other tests left in the shared
  // one.
  TExpTokenStack pool;
  std::vector<TExpToken*> tokens;
  for (int i = 0; i < 257; ++i) tokens.push_back(pool.Acquire());
  for (TExpToken*& token : tokens) {
    pool.Release(token);
    // Release takes the pointer by reference and clears it, so the caller is not left holding a
    // token that now belongs to the pool.
    EXPECT_EQ(token, nullptr);
  }
  EXPECT_EQ(pool.IdleCount(), 256u);
  TExpToken* none = nullptr;
  // Releasing a null pointer is allowed and changes nothing.
  pool.Release(none);
  EXPECT_EQ(pool.IdleCount(), 256u);
}

// Follows one token through the pool twice, first with a grown value buffer and then with one of
// the standard 256 bytes, as the pool treats the two differently.
TEST(ExpTokenPool, TokensComeBackCleared) {
  TExpTokenStack pool;
  TExpToken* fresh = pool.Acquire();
  EXPECT_EQ(fresh->ValueCapacity, 256);
  EXPECT_TRUE(fresh->Arguments.empty());
  // A size of 300 does not fit 256 bytes, so the capacity goes up to 512.
  fresh->SetValueSize(300);
  EXPECT_EQ(fresh->ValueCapacity, 512);
  EXPECT_EQ(fresh->Size, 300);
  // A smaller size does not shrink the buffer while the token is in use; only the trip through the
  // pool brings it back to 256.
  fresh->SetValueSize(10);
  EXPECT_EQ(fresh->ValueCapacity, 512);
  fresh->Text = "x";
  fresh->Value()[0] = 'q';
  pool.Release(fresh);
  TExpToken* again = pool.Acquire();
  EXPECT_EQ(again->ValueCapacity, 256);
  EXPECT_EQ(again->Value()[0], 0);
  EXPECT_TRUE(again->Text.empty());
  // A 256-byte buffer is kept and zeroed, not reallocated.
  again->Value()[5] = 'z';
  const std::uint8_t* buffer = again->Value();
  pool.Release(again);
  TExpToken* third = pool.Acquire();
  EXPECT_EQ(third->Value(), buffer);
  EXPECT_EQ(third->Value()[5], 0);
  pool.Release(third);
}

// A token reused for another node holds what a cleared copy would: every
// field, and the value bytes, whatever it held before.
TEST(ExpToken, ResetToGivesWhatClearAndAssignNodeGive) {
  // Gives three kinds of source at once: a function node with arguments, a column and a constant.
  TExpTree node = ParseText("SUBSTRING(Name FROM 2 FOR 3)");
  TExpToken grownNode;
  grownNode.Clear();
  grownNode.TokenClass = tcConstant;
  // 700 characters need more than the standard 256 bytes, so copying this node has to deal with a
  // larger buffer.
  grownNode.SetText(std::string(700, 'g'));
  for (TExpToken* source : {node.get(), node->GetArgument(0), node->GetArgument(1), &grownNode}) {
    TExpToken expected;
    expected.Clear();
    expected.AssignNode(*source);
    // The reused token starts with its initial buffer, with 256 bytes, or with 1024, which is more
    // than even the 700-character source needs.
    for (const std::int32_t before : {0, 256, 1024}) {
      TExpToken reused;
      if (before > 0) reused.SetValueSize(before);
      // Fills the buffer to its full capacity, so that a byte ResetTo fails to write shows up as
      // an x.
      std::memset(reused.Value(), 'x', static_cast<std::size_t>(reused.ValueCapacity));
      reused.Text = "stale";
      reused.TableName = "T";
      // The token's own address serves as a stale non-null pointer here and in Arguments. ResetTo
      // has to drop such links without freeing what they point to.
      reused.Third = &reused;
      reused.Arguments.push_back(&reused);
      reused.LeftOffset = reused.ArgumentsOffset = reused.WritePosition = 9;
      reused.ResetTo(*source);
      const std::string label = source->Text + " over a token of " + std::to_string(before);
      EXPECT_TRUE(reused.SameNode(expected)) << label;
      EXPECT_EQ(reused.Text, expected.Text) << label;
      EXPECT_EQ(reused.TableName, expected.TableName) << label;
      EXPECT_EQ(reused.IsNull, expected.IsNull) << label;
      EXPECT_EQ(reused.Left, expected.Left) << label;
      EXPECT_EQ(reused.Third, nullptr) << label;
      EXPECT_TRUE(reused.Arguments.empty()) << label;
      EXPECT_EQ(reused.LeftOffset + reused.ArgumentsOffset + reused.WritePosition, 0) << label;
      // This must stop the test on a mismatch, since the comparison below reads
      // expected.ValueCapacity bytes from both buffers.
      ASSERT_EQ(reused.ValueCapacity, expected.ValueCapacity) << label;
      EXPECT_EQ(std::memcmp(reused.Value(), expected.Value(), static_cast<std::size_t>(expected.ValueCapacity)), 0)
          << label;
    }
  }
}

// Assign copies the argument pointers, not the trees behind them, so copy and source point to the
// same nodes. Asking for an argument past the end gives null.
TEST(ExpToken, AssignSharesArgumentsAndSameNodeComparesConstants) {
  TExpTree source = ParseText("SUBSTRING(a FROM 1 FOR 2)");
  TExpToken copy;
  copy.Assign(*source);
  ASSERT_EQ(copy.Arguments.size(), 3u);
  EXPECT_EQ(copy.GetArgument(0), source->GetArgument(0));
  EXPECT_EQ(copy.GetArgument(3), nullptr);
  copy.Arguments.clear();  // the arguments stay the source's alone

  TExpTree a = ParseText("Name"), b = ParseText("NAME");
  // Column names compare without regard to case.
  EXPECT_TRUE(a->SameNode(*b));
  TExpTree n1 = ParseText("NULL"), n2 = ParseText("NULL");
  // A bare NULL has no type, so type and size are set by hand to give SameNode four value bytes to
  // compare.
  n1->DataType = n2->DataType = kFieldInteger;
  n1->Size = n2->Size = 4;
  EXPECT_TRUE(n1->SameNode(*n2));
  n2->Value()[1] = 7;  // leftover bytes within the size count
  EXPECT_FALSE(n1->SameNode(*n2));

  TExpToken holder;
  // Setting argument 2 of an empty list makes it three long, with places 0 and 1 filled in.
  holder.SetArgument(2, nullptr);
  EXPECT_EQ(holder.Arguments.size(), 3u);
}

TEST(ExpressionTrees, UtilitiesAnswerAsNamed) {
  // The token found lies inside the temporary tree, which lives until the end of this statement,
  // so it has to be dumped right here.
  EXPECT_EQ(Dump(FindColumnToken(ParseText("1 + (2 * c)").get())), "col:c");
  EXPECT_EQ(FindColumnToken(ParseText("5").get()), nullptr);
  EXPECT_TRUE(ContainsColumn(ParseText("UPPER(c)").get()));
  EXPECT_FALSE(ContainsColumn(ParseText("UPPER('c')").get()));
  EXPECT_TRUE(ContainsAggregate(ParseText("1 + SUM(x)", pfAggregates).get()));
  EXPECT_FALSE(ContainsAggregate(ParseText("1 + ABS(x)").get()));
  EXPECT_EQ(AggregateCodeOf("sum"), fnSum);
  EXPECT_EQ(AggregateCodeOf("TOTAL"), 0);
  EXPECT_TRUE(ExpressionTreesEqual(nullptr, nullptr));
  EXPECT_FALSE(ExpressionTreesEqual(ParseText("a").get(), nullptr));
  EXPECT_FALSE(ExpressionTreesEqual(ParseText("SUM(a)", 1).get(), ParseText("SUM(b)", 1).get()));
  EXPECT_TRUE(ExpressionTreesEqual(ParseText("SUM(a)", 1).get(), ParseText("sum(A)", 1).get()));
  // The test looks through the NOT to the AND below it.
  EXPECT_TRUE(IsAndCondition(ParseText("NOT (a = 1 AND b = 2)").get()));
  EXPECT_TRUE(IsOrCondition(ParseText("a = 1 OR b = 2").get()));

  FakeTable table({{"a", kFieldInteger, 4}, {"b", kFieldInteger, 4}});
  TExpTree negated = CheckedFilter("NOT (a = 1 AND b = 2)", table);
  // The root is the NOT, its left the AND, and the left of that is a = 1. The node itself carries
  // no NOT, so the answer has to come from the nodes above it.
  EXPECT_TRUE(IsNegatedCondition(negated->Left->Left));
  TExpTree plain = CheckedFilter("a = 1", table);
  EXPECT_FALSE(IsNegatedCondition(plain.get()));
  EXPECT_FALSE(IsNegatedCondition(nullptr));

  TExpTree tree = ParseText("IF(a > 1, UPPER(b), 'x' || c) = 'y' AND d IN (1, 2)");
  TExpTree copy(CopyExpressionTree(tree.get()));
  EXPECT_TRUE(ExpressionTreesEqual(tree.get(), copy.get()));
  EXPECT_EQ(CountTreeNodes(copy.get()), CountTreeNodes(tree.get()));
}

// Writes each tree to bytes, reads it back and compares both the nodes and the dump. The texts
// cover argument lists, strings, an empty string, floats and a negated constant.
TEST(ExpressionTrees, TransferFormRoundTrips) {
  const char* const texts[] = {"IF(a > 1, UPPER(b), 'x' || c) = 'y' AND d IN (1, 2, 3)",
                               "NOT (x BETWEEN 1.5 AND 2e3) OR y LIKE 'a%'", "OCCURS('SUN' IN UPPER(Description)) > 0",
                               "''", "CAST(a AS DECIMAL(10, 2)) + -5"};
  for (const char* text : texts) {
    TExpTree tree = ParseText(text);
    std::vector<std::uint8_t> buffer;
    const std::int32_t length = SerializeTree(tree.get(), buffer);
    EXPECT_EQ(static_cast<std::size_t>(length), buffer.size()) << text;
    TExpTree back(DeserializeTree(buffer.data(), length));
    // A null result has to stop the test here, as the checks below use the tree.
    ASSERT_NE(back, nullptr) << text;
    EXPECT_TRUE(ExpressionTreesEqual(tree.get(), back.get())) << text;
    EXPECT_EQ(Dump(back), Dump(tree)) << text;
    std::vector<std::uint8_t> legacy;
    EXPECT_GT(SerializeTreeLegacy(tree.get(), legacy), 0) << text;
    EXPECT_EQ(Dump(tree), Dump(ParseText(text))) << "the legacy writer leaves the tree alone";
  }
  TExpToken empty;
  empty.Clear();
  std::vector<std::uint8_t> buffer;
  empty.WriteRecord(buffer, 0, false);
  EXPECT_EQ(static_cast<std::int32_t>(buffer.size()), empty.RecordSize(false));
  EXPECT_EQ(buffer[0] | buffer[1] | buffer[2] | buffer[3], 0);  // empty text item
}

TEST(ExpressionTrees, DamagedTransferBuffersGiveNoTree) {
  TExpTree tree = ParseText("IF(a > 1, UPPER(b), 'x' || c) = 'y' AND d IN (1, 2, 3)");
  std::vector<std::uint8_t> good;
  const std::int32_t length = SerializeTree(tree.get(), good);
  // Every truncation fails cleanly.
  for (std::int32_t cut = 0; cut < length; ++cut) {
    // Only the length passed in shrinks, from 0 up to one byte less than the whole, and no length
    // on the way may give a partial tree.
    TExpTree back(DeserializeTree(good.data(), cut));
    EXPECT_EQ(back, nullptr) << cut;
  }
  // Random damage: a tree or nothing, never a crash or an overrun (ASan).
  std::mt19937 random(3);
  for (int n = 0; n < 3000; ++n) {
    std::vector<std::uint8_t> bad = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) {
      const std::size_t at = random() % bad.size();
      // About a third of the hits write 0xFF, which drives length and offset fields to extreme
      // values more often than random bytes would.
      bad[at] = random() % 3 == 0 ? 0xFF : static_cast<std::uint8_t>(random());
    }
    TExpTree back(DeserializeTree(bad.data(), static_cast<std::int32_t>(bad.size())));
    if (back) {
      // Ties the nodes to the bytes at 72 a node, so a 720-byte buffer may give 11 at most.
      // Damaged offsets must not multiply nodes out of the same bytes.
      EXPECT_LE(CountTreeNodes(back.get()), bad.size() / 72 + 1);
    }
  }
  // A chain of nodes each claiming a left operand, deeper than any tree.
  std::vector<std::uint8_t> deep;
  std::int32_t position = 0;
  for (int i = 0; i < 3 * kMaxExpressionDepth; ++i) {
    TExpToken node;
    node.Clear();
    node.TokenClass = tcUnary;
    node.Code = opNegate;
    node.LeftOffset = 1;
    // WriteRecord returns the position after the record, so the records lie end to end in the
    // buffer.
    position = node.WriteRecord(deep, position, false);
  }
  EXPECT_EQ(DeserializeTree(deep.data(), static_cast<std::int32_t>(deep.size())), nullptr);
  // An oversized name item is refused, not copied.
  TExpToken named;
  named.Clear();
  named.Name = std::string(255, 'n');
  std::vector<std::uint8_t> record;
  named.WriteRecord(record, 0, false);
  // An item is a four-byte length followed by its bytes. The first item is empty and the next
  // three hold one byte each, so the name item starts at 4 + 5 + 5 + 5 = 19.
  const std::size_t nameItem = 4 + 0 + 4 + 1 + 4 + 1 + 4 + 1;  // after items 1 to 4
  record[nameItem] = 0x00;
  record[nameItem + 1] = 0x01;  // 256 bytes claimed
  // Adds the 256th name byte, so the claimed length is really present and the refusal comes from
  // its size, not from a record that ends too soon.
  record.insert(record.begin() + nameItem + 4 + 255, 'x');
  EXPECT_EQ(DeserializeTree(record.data(), static_cast<std::int32_t>(record.size())), nullptr);
}

}  // namespace
}  // namespace lumora_test

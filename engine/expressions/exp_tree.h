// Operations on whole expression trees: copy, free, compare, search,
// classify, and the byte form in which a tree crosses the remote transport.
//
// A tree is its root; operands hang on Left and Right, function and
// predicate arguments in Arguments. Every node of a tree is owned by that
// tree alone (no node is linked twice), so FreeExpressionTree can give each
// back to the pool exactly once. TExpTree holds a tree for a scope.
//
// DeserializeTree trusts nothing in the buffer: every length, offset, count
// and the depth are bounded, and a bad buffer gives no tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/expressions/exp_token.h"

namespace ldb {

// Trees deeper than this are refused by the parser and the tree reader, so
// that every recursive walk stays well inside the stack.
inline constexpr int kMaxExpressionDepth = 1000;

void FreeExpressionTree(TExpToken*& root);

struct TExpTreeReleaser {
  void operator()(TExpToken* root) const { FreeExpressionTree(root); }
};
using TExpTree = std::unique_ptr<TExpToken, TExpTreeReleaser>;

TExpToken* CopyExpressionTree(const TExpToken* root);
bool ExpressionTreesEqual(const TExpToken* a, const TExpToken* b);
TExpToken* FindColumnToken(TExpToken* root);
bool ContainsColumn(const TExpToken* root);
// A comparison of a column, as stored (not through a case-insensitive
// form), with an expression that names no column: +1 when it bounds the
// column from below (>, >=), -1 from above (<, <=), 0 when it is no bound.
int ColumnBoundSide(const TExpToken* node);
bool ContainsAggregate(const TExpToken* root);
bool IsAndCondition(const TExpToken* node);
// The terms of node's AND chain, left to right, appended to out (node itself
// when it is no AND); nothing for no node.
void CollectConjuncts(const TExpToken* node, std::vector<const TExpToken*>& out);
bool IsOrCondition(const TExpToken* node);
bool IsNegatedCondition(const TExpToken* node);
std::uint8_t AggregateCodeOf(std::string_view name);
bool IsUpperFunctionToken(const TExpToken* node);
// UPPER or LOWER over exactly one argument, a column.
bool IsCaseFunctionOfColumn(const TExpToken* node);

// Number of nodes, for bounds and tests.
std::size_t CountTreeNodes(const TExpToken* root);

// Newer (argument-list) form; returns the number of bytes written.
std::int32_t SerializeTree(TExpToken* root, std::vector<std::uint8_t>& buffer);
// Older (operand-link) form for servers before 30400; the tree itself is not
// changed (a copy is converted and written).
std::int32_t SerializeTreeLegacy(const TExpToken* root, std::vector<std::uint8_t>& buffer);
// Rewrites argument lists into operand links, in place. Nodes that no link
// reaches any more stay owned by the caller (SerializeTreeLegacy frees them).
void ConvertToLegacyTree(TExpToken* root);
// Reads a tree in the newer form; nullptr for a buffer that is not one.
TExpToken* DeserializeTree(const std::uint8_t* buffer, std::int32_t length);

}  // namespace ldb

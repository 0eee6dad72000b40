/*
 * Recursive walks over expression trees: free, copy, compare, search, classify and turn into bytes
 * and back. Writing goes through PlaceTree, which lays out each node's record followed by its
 * sub-trees; TTreeReader reads the records back in that same order. For the older form,
 * SerializeTreeLegacy converts a copy with ConvertToLegacyTree and writes that, so the caller's
 * tree keeps its argument lists. Walks that only read accept a null root and hand back pointers
 * into the tree, while copying and reading give a new tree the caller must free.
 */
#include "engine/expressions/exp_tree.h"

#include "engine/expressions/function_table.h"

#include "engine/services/text_routines.h"

namespace ldb {

void FreeExpressionTree(TExpToken*& root) {
  if (root == nullptr) return;
  // Children go first, because their links can no longer be read once the node itself is released.
  FreeExpressionTree(root->Left);
  FreeExpressionTree(root->Right);
  FreeExpressionTree(root->Third);
  for (TExpToken*& argument : root->Arguments) FreeExpressionTree(argument);
  root->Arguments.clear();
  ReleaseExpToken(root);
}

TExpToken* CopyExpressionTree(const TExpToken* root) {
  if (root == nullptr) return nullptr;
  TExpTree copy(NewExpToken());
  copy->AssignNode(*root);
  // The holder frees whatever hangs on the copy, so Left and Right must not point into the source
  // tree if an allocation below throws.
  copy->Left = copy->Right = nullptr;
  copy->Arguments.resize(root->Arguments.size(), nullptr);
  copy->Left = CopyExpressionTree(root->Left);
  if (copy->Left) copy->Left->Parent = copy.get();
  copy->Right = CopyExpressionTree(root->Right);
  if (copy->Right) copy->Right->Parent = copy.get();
  for (std::size_t i = 0; i < root->Arguments.size(); ++i) {
    copy->Arguments[i] = CopyExpressionTree(root->Arguments[i]);
    if (copy->Arguments[i]) copy->Arguments[i]->Parent = copy.get();
  }
  return copy.release();
}

// Operands and arguments are compared position by position and no reordering is tried. Two null
// links are equal; a null and a node are not.
bool ExpressionTreesEqual(const TExpToken* a, const TExpToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!a->SameNode(*b)) return false;
  if (!ExpressionTreesEqual(a->Left, b->Left) || !ExpressionTreesEqual(a->Right, b->Right)) return false;
  if (a->Arguments.size() != b->Arguments.size()) return false;
  for (std::size_t i = 0; i < a->Arguments.size(); ++i)
    if (!ExpressionTreesEqual(a->Arguments[i], b->Arguments[i])) return false;
  return true;
}

// Searches depth first, left to right, and gives the first column met as a pointer into the tree,
// still owned by it. Token classes without a case here count as holding no column and are not
// descended into.
TExpToken* FindColumnToken(TExpToken* root) {
  if (root == nullptr) return nullptr;
  switch (root->TokenClass) {
    case tcColumn:
      return root;
    case tcUnary:
      return FindColumnToken(root->Left);
    case tcBinary:
    case tcPartialMatch:
      if (TExpToken* found = FindColumnToken(root->Left)) return found;
      return FindColumnToken(root->Right);
    case tcFunction:
    case tcPredicate:
      for (TExpToken* argument : root->Arguments)
        if (TExpToken* found = FindColumnToken(argument)) return found;
      return nullptr;
    default:
      return nullptr;
  }
}

bool ContainsColumn(const TExpToken* root) {
  // The cast is harmless because the search writes nothing and only the null test leaves this
  // function.
  return FindColumnToken(const_cast<TExpToken*>(root)) != nullptr;
}

// Only a column on the left counts: Age > 5 gives 1 and Age <= 5 gives -1, but 5 < Age gives 0. So
// does Age > Limit when Limit is a column, since the right side is then no fixed bound.
int ColumnBoundSide(const TExpToken* node) {
  if (node == nullptr || node->TokenClass != tcBinary || node->CaseInsensitive || node->Left == nullptr ||
      node->Left->TokenClass != tcColumn || node->Right == nullptr || ContainsColumn(node->Right))
    return 0;
  if (node->Code == opGreater || node->Code == opGreaterEqual) return 1;
  if (node->Code == opLess || node->Code == opLessEqual) return -1;
  return 0;
}

bool ContainsAggregate(const TExpToken* root) {
  if (root == nullptr) return false;
  switch (root->TokenClass) {
    case tcUnary:
      return ContainsAggregate(root->Left);
    case tcBinary:
      return ContainsAggregate(root->Left) || ContainsAggregate(root->Right);
    case tcFunction:
      // Works as a range test because the aggregate codes lie together from fnSum to fnAvg; a code
      // placed between them would be taken for an aggregate.
      if (root->Code >= fnSum && root->Code <= fnAvg) return true;
      // Another function may still hold an aggregate in an argument, as ROUND(SUM(x)) does.
      [[fallthrough]];
    case tcPredicate:
      for (const TExpToken* argument : root->Arguments)
        if (ContainsAggregate(argument)) return true;
      return false;
    default:
      return false;
  }
}

namespace {
// Looks through any number of leading NOTs, so NOT (a AND b) also answers true for opAnd. Another
// unary operator ends the search with false.
bool IsLogicalCondition(const TExpToken* node, std::uint8_t code) {
  while (node != nullptr && node->TokenClass == tcUnary) {
    if (node->Code != opNot) return false;
    node = node->Left;
  }
  return node != nullptr && node->TokenClass == tcBinary && node->Code == code;
}
}  // namespace

bool IsAndCondition(const TExpToken* node) { return IsLogicalCondition(node, opAnd); }
bool IsOrCondition(const TExpToken* node) { return IsLogicalCondition(node, opOr); }

// For a AND (b AND c) AND d the output is a, b, c, d. The pointers lead into the tree and are
// valid only while it lives.
void CollectConjuncts(const TExpToken* node, std::vector<const TExpToken*>& out) {
  if (node == nullptr) return;
  // IsAndCondition is also true for a NOT over an AND. Asking for both operands keeps such a unary
  // node, with its operand on Left alone, whole; split, its terms would lose the NOT.
  if (IsAndCondition(node) && node->Left != nullptr && node->Right != nullptr) {
    CollectConjuncts(node->Left, out);
    CollectConjuncts(node->Right, out);
    return;
  }
  out.push_back(node);
}

// Climbs from the node through binary parents until a unary node decides: true for NOT, false for
// another operator. The node itself is looked at first, so a NOT passed in answers true.
bool IsNegatedCondition(const TExpToken* node) {
  // Parents were set by the type checker; a chain longer than any tree we
  // build is taken as broken.
  for (int steps = 0; node != nullptr && steps <= kMaxExpressionDepth * 4; ++steps) {
    if (node->TokenClass == tcUnary) return node->Code == opNot;
    if (node->TokenClass != tcBinary) return false;
    node = node->Parent;
  }
  return false;
}

std::uint8_t AggregateCodeOf(std::string_view name) {
  const TFunctionDescriptor* function = FunctionByName(name);
  // 0 can mean no aggregate because FunctionRowsFault refuses a built-in row with code 0.
  return function != nullptr && function->Form == TArgumentForm::aggregate ? function->Code : 0;
}

bool IsUpperFunctionToken(const TExpToken* node) {
  return node != nullptr && IsUpperFunctionToken(node->TokenClass, node->Code);
}

bool IsCaseFunctionOfColumn(const TExpToken* node) {
  if (node == nullptr) return false;
  const TExpToken* first = node->GetArgument(0);
  return IsCaseFunctionOfColumn(node->TokenClass, node->Code, static_cast<int>(node->Arguments.size()),
                                first ? first->TokenClass : -1);
}

std::size_t CountTreeNodes(const TExpToken* root) {
  if (root == nullptr) return 0;
  std::size_t n = 1 + CountTreeNodes(root->Left) + CountTreeNodes(root->Right) + CountTreeNodes(root->Third);
  for (const TExpToken* argument : root->Arguments) n += CountTreeNodes(argument);
  return n;
}

// ---- Transfer form -------------------------------------------------------------

namespace {

// Places the node at `position` after its sub-trees: the sub-trees come
// first in the walk so that their positions are known when the node's own
// record is written.
std::int32_t PlaceTree(TExpToken* node, std::vector<std::uint8_t>& buffer, std::int32_t position, bool legacy) {
  // next is the first free byte; each sub-tree starts there and returns its own end. If every
  // record took 100 bytes, a root at 0 with two leaves would put Left at 100 and Right at 200 and
  // return 300.
  std::int32_t next = position + node->RecordSize(legacy);
  // Offset 0 means no sub-tree. No sub-tree can really start there, as the root's record occupies
  // position 0.
  node->LeftOffset = node->RightOffset = node->ThirdOffset = node->ArgumentsOffset = 0;
  if (node->Left) {
    node->LeftOffset = next;
    next = PlaceTree(node->Left, buffer, next, legacy);
  }
  if (node->Right) {
    node->RightOffset = next;
    next = PlaceTree(node->Right, buffer, next, legacy);
  }
  if (legacy) {
    if (node->Third) {
      node->ThirdOffset = next;
      next = PlaceTree(node->Third, buffer, next, legacy);
    }
  } else if (!node->Arguments.empty()) {
    // Only the first argument's position is kept; the others follow it directly, each with its own
    // sub-trees.
    node->ArgumentsOffset = next;
    for (TExpToken* argument : node->Arguments) {
      // A nil slot cannot travel; an empty constant keeps the count right.
      if (argument == nullptr) {
        TExpToken empty;
        empty.Clear();
        next = PlaceTree(&empty, buffer, next, legacy);
      } else {
        next = PlaceTree(argument, buffer, next, legacy);
      }
    }
  }
  // Sub-trees have already grown the buffer to their end, so this mostly serves leaves. It must
  // come before WriteRecord, which writes into that space.
  if (buffer.size() < static_cast<std::size_t>(next)) buffer.resize(next);
  node->WriteRecord(buffer, position, legacy);
  return next;
}

void CollectNodes(TExpToken* node, std::vector<TExpToken*>& nodes) {
  if (node == nullptr) return;
  nodes.push_back(node);
  CollectNodes(node->Left, nodes);
  CollectNodes(node->Right, nodes);
  CollectNodes(node->Third, nodes);
  for (TExpToken* argument : node->Arguments) CollectNodes(argument, nodes);
}

// Sets `link` of `node` only when it is free, so no sub-tree is lost.
void LinkIfFree(TExpToken* node, TExpToken* TExpToken::*link, TExpToken* target) {
  if (node != nullptr && node->*link == nullptr) node->*link = target;
}

// Rebuilds a tree from consecutive records. nodesLeft is shared by the whole recursion and so
// limits the total number of nodes, while depth limits nesting.
struct TTreeReader {
  const std::uint8_t* buffer;
  std::int32_t length;
  std::size_t nodesLeft;

  // Moves position past the record and its sub-trees and returns a tree the caller owns. On any
  // failure it returns nullptr, and the holder frees the part built so far.
  TExpToken* Read(std::int32_t& position, int depth) {
    if (depth > kMaxExpressionDepth || nodesLeft == 0) return nullptr;
    --nodesLeft;
    TExpTree node(NewExpToken());
    const std::int32_t next = node->ReadRecord(buffer, length, position);
    if (next < 0) return nullptr;
    position = next;
    // Offsets serve only as yes or no flags. The sub-trees are found by position, in the order
    // PlaceTree wrote them, so no offset from the buffer is followed.
    const bool hasLeft = node->LeftOffset != 0, hasRight = node->RightOffset != 0;
    const bool hasArguments = node->ArgumentsOffset != 0;
    node->LeftOffset = node->RightOffset = node->ArgumentsOffset = 0;
    // Keeps the argument count from the record while Arguments itself is emptied, so that the list
    // never holds a slot that was not read.
    std::vector<TExpToken*> slots(node->Arguments.size(), nullptr);
    node->Arguments.clear();  // filled below; a failure frees what was read
    if (hasLeft && (node->Left = Read(position, depth + 1)) == nullptr) return nullptr;
    if (node->Left) node->Left->Parent = node.get();
    if (hasRight && (node->Right = Read(position, depth + 1)) == nullptr) return nullptr;
    if (node->Right) node->Right->Parent = node.get();
    if (hasArguments) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        TExpToken* argument = Read(position, depth + 1);
        if (argument == nullptr) return nullptr;
        argument->Parent = node.get();
        node->Arguments.push_back(argument);
      }
    }
    return node.release();
  }
};

}  // namespace

// The root is not const because PlaceTree stores the offsets in the nodes themselves.
std::int32_t SerializeTree(TExpToken* root, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (root == nullptr) return 0;
  return PlaceTree(root, buffer, 0, false);
}

void ConvertToLegacyTree(TExpToken* node) {
  if (node == nullptr) return;
  if (node->TokenClass == tcUnary || node->TokenClass == tcBinary || node->TokenClass == tcPartialMatch) {
    ConvertToLegacyTree(node->Left);
    ConvertToLegacyTree(node->Right);
    return;
  }
  if (node->TokenClass != tcFunction && node->TokenClass != tcPredicate) return;
  // Arguments are converted before they are linked: LinkIfFree must see whether an argument's own
  // conversion has already taken its Right.
  for (TExpToken* argument : node->Arguments) ConvertToLegacyTree(argument);
  auto arg = [&](std::size_t i) { return node->GetArgument(i); };
  const std::uint8_t c = node->Code;
  bool linked = true;
  if ((c >= fnSum && c <= fnAvg) || c == fnUpper || c == fnLower || c == fnLength ||
      (c >= fnExtractYear && c <= fnExtractSecond) || c == fnAbs) {
    node->Left = arg(0);
  } else if (c == fnSubstring || c == prBetween || c == prNotBetween || c == fnCast) {
    // SUBSTRING(a FROM b FOR c) becomes a on Left, b on Right and c on b's Right. Without a third
    // argument b's Right stays empty.
    node->Left = arg(0);
    node->Right = arg(1);
    LinkIfFree(arg(1), &TExpToken::Right, arg(2));
  } else if (c == fnReplace) {
    // Arguments x, y, z become z on Left, x on Right and y on x's Right.
    node->Left = arg(2);
    node->Right = arg(0);
    LinkIfFree(arg(0), &TExpToken::Right, arg(1));
  } else if (c == fnPos || c == fnOccurs || (c >= fnTrimLeading && c <= fnTrimBoth)) {
    node->Left = arg(1);
    node->Right = arg(0);
  } else if (c == fnIf) {
    node->Left = arg(0);
    node->Right = arg(1);
    node->Third = arg(2);
  } else if (c == fnRound || c == prLike || c == prNotLike || c == prInSelect || c == prNotInSelect) {
    node->Left = arg(0);
    node->Right = arg(1);
  } else if (c == prIn || c == prNotIn) {
    // The list becomes a chain along Right: x IN (1, 2, 3) has x on Left, 1 on Right, 2 on 1's
    // Right and 3 on 2's Right.
    node->Left = arg(0);
    TExpToken* previous = node;
    for (std::size_t i = 1; i < node->Arguments.size(); ++i) {
      // An item with an operand of its own on Right ends the chain, as the next link would
      // overwrite that operand. The node itself is exempt, being where the chain starts.
      if (previous->Right != nullptr && previous != node) break;
      previous->Right = arg(i);
      previous = arg(i);
      if (previous == nullptr) break;
    }
  } else {
    linked = false;
  }
  // Emptied only where links have taken over, or the same node would be reachable both ways.
  if (linked) node->Arguments.clear();
}

std::int32_t SerializeTreeLegacy(const TExpToken* root, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  if (root == nullptr) return 0;
  TExpToken* copy = CopyExpressionTree(root);
  std::vector<TExpToken*> nodes;
  // Must run before the conversion, while every node can still be reached; afterwards some may
  // hang on no link and could not be freed.
  CollectNodes(copy, nodes);
  ConvertToLegacyTree(copy);
  const std::int32_t written = PlaceTree(copy, buffer, 0, true);
  // The converted links may share or drop nodes; free each node once.
  for (TExpToken* node : nodes) {
    node->Left = node->Right = node->Third = nullptr;
    node->Arguments.clear();
    ReleaseExpToken(node);
  }
  return written;
}

TExpToken* DeserializeTree(const std::uint8_t* buffer, std::int32_t length) {
  if (buffer == nullptr || length <= 0) return nullptr;
  // The node budget follows the buffer's size: 720 bytes allow at most 11 nodes (720 / 72 + 1).
  TTreeReader reader{buffer, length, static_cast<std::size_t>(length) / 72 + 1};
  std::int32_t position = 0;
  TExpToken* root = reader.Read(position, 0);
  // Upward walks such as IsNegatedCondition end at a null Parent.
  if (root != nullptr) root->Parent = nullptr;
  return root;
}

}  // namespace ldb

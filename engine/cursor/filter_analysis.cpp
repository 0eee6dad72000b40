// The cursor's side of filter optimisation: which condition nodes an index
// can answer, how many keys each selects, the order of AND chains, and the
// key-range counts and scans that filters are built from.
//
// The analysis switches the cursor's index while it looks for one; the
// index in use on entry is restored on every path. A node is marked for an
// index only when the index road gives exactly the records that the
// evaluator gives record by record: the constant must be of the column's
// own type and fit its key (a longer text, an empty text, a NULL bound of an
// ordering comparison and types whose key order differs from the
// evaluator's comparison stay with record reads).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/filter_text_part.h"
#include "engine/expressions/exp_tree.h"
#include "engine/expressions/optimizer.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Far more leaf pages than any index file holds: a guard against a damaged
// leaf chain that loops.
constexpr std::int64_t kMaxLeafSteps = std::int64_t(1) << 31;

bool IsComparisonCode(int code) { return code >= opEqual && code <= opLessEqual; }
bool IsOrderingCode(int code) { return code >= opGreater && code <= opLessEqual; }

bool IndexableType(std::uint8_t type) {
  switch (type) {
    case kFieldString:
    case kFieldDate:
    case kFieldSmallint:
    case kFieldInteger:
    case kFieldFloat:
    case kFieldBcd:
    case kFieldTime:
    case kFieldTimestamp:
    case kFieldWord:
    case kFieldLargeint:
      return true;
    default:
      return false;
  }
}

// The column tested by an operand: the column itself, or the column inside
// UPPER/LOWER when the node compares without case.
const TExpToken* ColumnOf(const TExpToken* operand, bool caseInsensitive) {
  if (operand == nullptr) return nullptr;
  if (operand->TokenClass == tcColumn) return operand;
  if (caseInsensitive && IsCaseFunctionOfColumn(operand)) return operand->GetArgument(0);
  return nullptr;
}

// In a table with a language, strings compare by the locale's collation,
// whose case and accent levels interleave the texts that share a prefix
// ("ab" < "Ab" < "ac"): only equality finds its keys in one stretch of a
// collated index. Ordering comparisons, ranges and prefix matches of strings
// there are read record by record.
bool CollatedStringNeedsRecords(std::uint16_t languageId, const TExpToken& column, int code, int partialLength) {
  if (languageId == 0 || column.DataType != kFieldString) return false;
  return IsOrderingCode(code) || code == prBetween || code == prNotBetween || partialLength > 0;
}

}  // namespace

bool TCursorFilters::ConstantKeyValue(const TExpToken& column, const TExpToken* constant,
                                      std::vector<std::uint8_t>& value, bool& isNull) {
  value.assign(std::max<std::size_t>(256, std::size_t(column.Size) + 1), 0);
  isNull = constant == nullptr || constant->IsNull;
  if (isNull) return constant == nullptr || constant->TokenClass == tcConstant;
  if (constant->TokenClass != tcConstant || constant->Value() == nullptr) return false;
  if (!IndexableType(column.DataType) || constant->DataType != column.DataType) return false;
  if (column.DataType == kFieldBcd && constant->Scale != column.Scale) return false;
  const std::size_t capacity = std::size_t(std::max(0, constant->ValueCapacity));
  if (column.DataType == kFieldString) {
    const std::size_t length = strnlen(constant->ValueText(), capacity);
    // An empty text compares like a NULL string; a text longer than the
    // field can never be stored: neither has a key range of its own.
    if (length == 0 || column.Size < 1 || length > std::size_t(column.Size) - 1) return false;
    std::memcpy(value.data(), constant->Value(), length);
    return true;
  }
  if (column.DataType == kFieldFloat || column.DataType == kFieldTimestamp) {
    // Zero has two images and NaN none in key order; the evaluator treats
    // them by value.
    const double d = constant->GetDouble();
    if (d == 0.0 || std::isnan(d)) return false;
  }
  std::memcpy(value.data(), constant->Value(), std::min(capacity, value.size()));
  return true;
}

// ---- index choice -------------------------------------------------------------------------

bool TCursorFilters::FindIndexForField(int fieldNo, bool wantNoCase, bool anyCase) {
  const int secondary = c_.GetTable()->IndexFile().GetSecondaryIndexCount();
  const int first = c_.GetTable()->IndexFile().GetInternalPrimaryIndex() ? 1 : 0;
  for (int slot = first; slot <= secondary && slot < kDeletedIndexSlot; ++slot) {
    const TIndexDescriptor d = TableIndexDescriptor(c_, slot);
    if (d.FieldCount() == 0 || d.FieldNumber(0) != fieldNo) continue;
    TFieldDescriptor f;
    if (!c_.GetTable()->DataFile().FindFieldDescriptor(fieldNo, f)) continue;
    if (anyCase || d.NoCase() == wantNoCase || f.Type() != kFieldString) {
      c_.SetIndexSlot(slot);
      return true;
    }
  }
  return false;
}

// ---- counts and scans of key ranges ----------------------------------------------------------

// Sequence number of the first key at or after key (first) or the last key
// at or before it; 0 when there is none.
std::int32_t TCursorFilters::LocateKey(const std::uint8_t* key, bool first) {
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  c_.IndexWalk().DescendTo(key, first, leaf, entry, recordNo);
  if (entry == 0) return 0;
  if (first) {
    if (c_.CompareKeys(leaf.GetEntryKey(entry), key, c_.Index().KeySize) < 0) {
      if (entry < leaf.EntryCount) {
        ++entry;
      } else {
        if (leaf.NextPage == 0) return 0;
        TPageRef next(c_.IndexWalk().Index());
        c_.IndexWalk().FetchPage(next, std::int32_t(leaf.NextPage));
        c_.IndexWalk().CheckLeafStep(leaf, *next, true);
        leaf.Assign(*next);
        entry = 1;
      }
      ++recordNo;
      if (c_.CompareKeys(leaf.GetEntryKey(entry), key, c_.Index().KeySize) < 0) return 0;
    }
  } else if (c_.CompareKeys(leaf.GetEntryKey(entry), key, c_.Index().KeySize) > 0) {
    if (entry > 1) {
      --entry;
    } else {
      if (leaf.PrevPage == 0) return 0;
      TPageRef prior(c_.IndexWalk().Index());
      c_.IndexWalk().FetchPage(prior, std::int32_t(leaf.PrevPage));
      c_.IndexWalk().CheckLeafStep(leaf, *prior, false);
      leaf.Assign(*prior);
      entry = leaf.EntryCount;
    }
    --recordNo;
    if (c_.CompareKeys(leaf.GetEntryKey(entry), key, c_.Index().KeySize) > 0) return 0;
  }
  return std::int32_t(std::clamp<std::int64_t>(recordNo, 0, INT32_MAX));
}

std::int32_t TCursorFilters::CountKeyRange(const std::uint8_t* low, const std::uint8_t* high) {
  if (c_.CompareKeys(low, high, c_.Index().KeySize) > 0) return 0;
  const std::int32_t first = LocateKey(low, true);
  const std::int32_t last = LocateKey(high, false);
  return first > 0 && last >= first ? last - first + 1 : 0;
}

void TCursorFilters::ScanKeyRange(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap) {
  bitmap.ClearAll();
  ScanKeyRangeInto(low, high, bitmap, nullptr);
}

void TCursorFilters::ScanKeyRangeInto(const std::uint8_t* low, const std::uint8_t* high, TRecordsBitmap& bitmap,
                                      std::vector<std::int32_t>* collected) {
  if (c_.CompareKeys(low, high, c_.Index().KeySize) > 0) return;
  TPage leaf;
  int entry = 0;
  std::int64_t recordNo = 0;
  c_.IndexWalk().DescendTo(low, true, leaf, entry, recordNo);
  if (entry == 0) return;
  auto nextLeaf = [&] { return c_.IndexWalk().NextLeafPage(leaf, entry); };
  if (c_.CompareKeys(leaf.GetEntryKey(entry), low, c_.Index().KeySize) < 0) {
    if (entry < leaf.EntryCount)
      ++entry;
    else if (!nextLeaf()) return;
    if (c_.CompareKeys(leaf.GetEntryKey(entry), low, c_.Index().KeySize) < 0) return;
  }
  if (c_.CompareKeys(leaf.GetEntryKey(entry), high, c_.Index().KeySize) > 0) return;
  auto setBit = [&](std::int32_t n) {
    bitmap.SetBit(n);
    if (collected) collected->push_back(n);
  };
  for (std::int64_t steps = 0; steps < kMaxLeafSteps; ++steps) {
    if (!leaf.AddRangeToBitmap(c_, high, entry, setBit)) return;
    if (!nextLeaf()) return;
  }
  RaiseError(LDB_INDEXCORRUPT);
}

// The key ranges a comparison selects on the first field of the current
// index: one, or two when a string comparison below a text also takes the
// NULL strings (the evaluator compares a NULL string as an empty text).
int TCursorFilters::FilterKeyRanges(int code, const std::uint8_t* value, int partialLength, TKeyBuffer* lows,
                                    TKeyBuffer* highs) {
  int n = 0;
  if (ComparisonKeyRange(code, value, partialLength, lows[n].data(), highs[n].data())) ++n;
  if (value != nullptr && (code == opLess || code == opLessEqual) && c_.Index().FieldCount > 0 &&
      c_.Index().Fields[0].Type() == kFieldString &&
      ComparisonKeyRange(opEqual, nullptr, 0, lows[n].data(), highs[n].data()))
    ++n;
  return n;
}

std::int32_t TCursorFilters::EstimateCount(int code, const TExpToken& column, int partialLength,
                                           const TExpToken* constant) {
  std::vector<std::uint8_t> value;
  bool isNull = false;
  if (!ConstantKeyValue(column, constant, value, isNull)) return TableRecordCount(c_);
  TKeyBuffer lows[2], highs[2];
  for (int attempt = 0;; ++attempt) {
    try {
      TOperationScope scope(c_.Locks());
      const int ranges = FilterKeyRanges(code, isNull ? nullptr : value.data(), partialLength, lows, highs);
      std::int64_t count = 0;
      for (int i = 0; i < ranges; ++i) count += CountKeyRange(lows[i].data(), highs[i].data());
      return std::int32_t(std::min<std::int64_t>(count, INT32_MAX));
    } catch (const TRestartTag&) {
      if (attempt >= 1000) throw;
    }
  }
}

// ---- analysis ---------------------------------------------------------------------------------

int TCursorFilters::AnalyzeOptimization(TExpToken* node, bool estimateCounts, bool costCheck) {
  if (node == nullptr || !c_.GetTable()) return 0;
  const std::uint8_t saved = c_.Index().Slot;
  int level = 0;
  try {
    level = AnalyzeNode(node, estimateCounts, costCheck, 0);
  } catch (...) {
    c_.SetIndexSlot(saved);
    throw;
  }
  c_.SetIndexSlot(saved);
  return level;
}

void TCursorFilters::MarkNode(TExpToken& node, std::int32_t count, bool estimateCounts, bool costCheck) {
  if (!estimateCounts) {
    node.OptimizeLevel = 2;
    node.EstimatedCount = node.EstimatedCost = -1;
    return;
  }
  node.EstimatedCount = count;
  node.EstimatedCost = std::int32_t(std::min<std::int64_t>(std::int64_t(count) * c_.Index().KeySize, INT32_MAX));
  node.OptimizeLevel = 2;
  if (costCheck && std::int64_t(count) > std::int64_t(std::trunc(TableRecordCount(c_) * 0.9))) {
    node.OptimizeLevel = 0;
    node.IndexDeclined = true;
  }
}

int TCursorFilters::AnalyzeNode(TExpToken* node, bool estimateCounts, bool costCheck, int depth) {
  if (node == nullptr) return 0;
  if (depth > kMaxExpressionDepth) RaiseError(LDB_INVALIDFILTER);
  TExpToken& n = *node;
  n.OptimizeLevel = 0;
  n.IndexDeclined = false;
  n.EstimatedCount = n.EstimatedCost = -1;
  auto estimate = [&](int code, const TExpToken& column, int partial, const TExpToken* constant) {
    return estimateCounts ? EstimateCount(code, column, partial, constant) : -1;
  };
  std::vector<std::uint8_t> value;
  bool isNull = false;
  switch (n.TokenClass) {
    case tcUnary: {
      if (n.Code == 1 || n.Code == 2) {
        const TExpToken* column = ColumnOf(n.Left, false);
        if (column && IndexableType(column->DataType) && FindIndexForField(column->FieldNumber, false, true))
          MarkNode(n, estimate(n.Code == 1 ? opEqual : opNotEqual, *column, 0, nullptr), estimateCounts, costCheck);
      } else if (n.Code == opNot || n.Code == opNegate || n.Code == opPlusSign) {
        AnalyzeNode(n.Left, estimateCounts, costCheck, depth + 1);
        if (n.Left) {
          n.OptimizeLevel = n.Left->OptimizeLevel;
          n.EstimatedCount = n.Left->EstimatedCount;
          n.EstimatedCost = n.Left->EstimatedCost;
        }
      }
      break;
    }
    case tcBinary:
      if (n.Code == opAnd || n.Code == opOr) {
        AnalyzeNode(n.Left, estimateCounts, costCheck, depth + 1);
        AnalyzeNode(n.Right, estimateCounts, costCheck, depth + 1);
        if (n.Left == nullptr || n.Right == nullptr) break;
        TExpToken& l = *n.Left;
        TExpToken& r = *n.Right;
        const bool bothCounted = l.EstimatedCount >= 0 && r.EstimatedCount >= 0;
        if (bothCounted)
          n.EstimatedCount = n.Code == opAnd ? std::min(l.EstimatedCount, r.EstimatedCount)
                                             : std::max(l.EstimatedCount, r.EstimatedCount);
        n.EstimatedCost = l.EstimatedCost < 0 || r.EstimatedCost < 0
                              ? -1
                              : std::int32_t(std::min<std::int64_t>(std::int64_t(l.EstimatedCost) + r.EstimatedCost,
                                                                    INT32_MAX));
        if (costCheck) {
          for (TExpToken* declined : {&l, &r}) {
            const TExpToken& other = declined == &l ? r : l;
            if (declined->OptimizeLevel == 0 && declined->IndexDeclined && other.OptimizeLevel == 2) {
              declined->OptimizeLevel = 2;
              declined->IndexDeclined = false;
            }
          }
        }
        if (n.Code == opOr) {
          n.OptimizeLevel = l.OptimizeLevel == 2 && r.OptimizeLevel == 2 ? 2 : 0;
        } else if (l.OptimizeLevel == 2 && r.OptimizeLevel == 2) {
          n.OptimizeLevel = 2;
        } else if (l.OptimizeLevel >= 1) {
          n.OptimizeLevel = 1;
        } else if (r.OptimizeLevel >= 1) {
          n.OptimizeLevel = 1;
          SwapOperands(n);
        }
        break;
      }
      if (IsComparisonCode(n.Code)) {
        const TExpToken* left = n.Left;
        if (left && left->TokenClass == tcFunction && left->Code == fnTextSearch) {
          // Only "= TRUE", "= FALSE", "<> TRUE" and "<> FALSE" have an index answer.
          const TExpToken* column = left->GetArgument(1);
          const TExpToken* right = n.Right;
          if ((n.Code == opEqual || n.Code == opNotEqual) && right && right->TokenClass == tcConstant &&
              !right->IsNull && right->DataType == kFieldBoolean && column && column->TokenClass == tcColumn &&
              left->GetArgument(0) && !ContainsColumn(left->GetArgument(0)) &&
              c_.TextIndex().IsTextIndexField(column->FieldNumber))
            n.OptimizeLevel = 2;
          break;
        }
        if (left && left->TokenClass == tcFunction && left->Code == fnOccurs) {
          // The full-text index names the records that may hold the text.
          TTextPartQuery query;
          if (TextPartQueryFor(c_, n, query)) n.OptimizeLevel = 2;
          break;
        }
        const TExpToken* column = ColumnOf(left, n.CaseInsensitive);
        if (column == nullptr || !ConstantKeyValue(*column, n.Right, value, isNull)) break;
        if (isNull && IsOrderingCode(n.Code)) break;
        if (CollatedStringNeedsRecords(c_.Layout().LocaleID, *column, n.Code, 0)) break;
        const bool caseForm = column != left;
        if (FindIndexForField(column->FieldNumber, caseForm, false))
          MarkNode(n, estimate(n.Code, *column, 0, n.Right), estimateCounts, costCheck);
      }
      break;
    case tcPartialMatch: {
      if (n.Code != opEqual && n.Code != opNotEqual) break;
      const TExpToken* column = ColumnOf(n.Left, n.CaseInsensitive);
      if (column == nullptr || column->DataType != kFieldString) break;
      if (!ConstantKeyValue(*column, n.Right, value, isNull)) break;
      if (CollatedStringNeedsRecords(c_.Layout().LocaleID, *column, n.Code, n.PartialLength)) break;
      if (!isNull && n.PartialLength > 0 &&
          std::int32_t(strnlen(n.Right->ValueText(), std::size_t(n.Right->ValueCapacity))) != n.PartialLength)
        break;
      const bool wantNoCase = column != n.Left ? true : n.CaseInsensitive;
      if (FindIndexForField(column->FieldNumber, wantNoCase, false))
        MarkNode(n, estimate(n.Code, *column, n.PartialLength, n.Right), estimateCounts, costCheck);
      break;
    }
    case tcPredicate: {
      const bool list = n.Code == prIn || n.Code == prNotIn;
      const bool range = n.Code == prBetween || n.Code == prNotBetween;
      if (!list && !range) break;
      if (n.Arguments.size() < (range ? 3u : 2u)) break;
      const TExpToken* column = ColumnOf(n.Arguments[0], n.CaseInsensitive);
      if (column == nullptr || CollatedStringNeedsRecords(c_.Layout().LocaleID, *column, n.Code, 0)) break;
      bool usable = true;
      for (std::size_t i = 1; i < n.Arguments.size() && usable; ++i) {
        usable = ConstantKeyValue(*column, n.Arguments[i], value, isNull) && n.Arguments[i] != nullptr;
        if (range && isNull) usable = false;
      }
      if (!usable || (range && n.Arguments.size() != 3)) break;
      if (!FindIndexForField(column->FieldNumber, column != n.Arguments[0], false)) break;
      std::int32_t count = -1;
      if (estimateCounts) {
        if (list) {
          for (std::size_t i = 1; i < n.Arguments.size(); ++i) {
            const std::int32_t c = EstimateCount(opEqual, *column, 0, n.Arguments[i]);
            count = count < 0 ? c : std::min(count, c);
          }
        } else {
          count = std::min(EstimateCount(opLessEqual, *column, 0, n.Arguments[2]),
                           EstimateCount(opGreaterEqual, *column, 0, n.Arguments[1]));
        }
      }
      MarkNode(n, count, estimateCounts, costCheck);
      break;
    }
    default:
      break;
  }
  return n.OptimizeLevel;
}

// ---- order of AND chains ------------------------------------------------------------------------

namespace {

// OCCURS answered with the full-text index still reads the stored text of
// every record the index names.
bool ReadsCandidateTexts(const TExpToken* n) {
  return n->OptimizeLevel == 2 && n->TokenClass == tcBinary && n->Left && n->Left->TokenClass == tcFunction &&
         n->Left->Code == fnOccurs;
}

const TExpToken* CheaperCondition(const TExpToken* a, const TExpToken* b) {
  // A condition answered from keys alone goes first: the text test then
  // reads only the records that passed it.
  if (a->OptimizeLevel == 2 && b->OptimizeLevel == 2 && ReadsCandidateTexts(a) != ReadsCandidateTexts(b))
    return ReadsCandidateTexts(a) ? b : a;
  if (a->EstimatedCost >= 0 && b->EstimatedCost >= 0) return b->EstimatedCost < a->EstimatedCost ? b : a;
  if ((a->OptimizeLevel == 0 && b->OptimizeLevel >= 1) || (a->OptimizeLevel == 1 && b->OptimizeLevel == 2)) return b;
  return a;
}

TExpToken* ChainLeaf(TExpToken* node, TExpToken* parent, int depth) {
  node->Parent = parent;
  node->ChainDepth = depth;
  if (node->TokenClass == tcBinary && node->Code == opAnd && node->Left && node->Right && depth < kMaxExpressionDepth) {
    TExpToken* l = ChainLeaf(node->Left, node, depth + 1);
    TExpToken* r = ChainLeaf(node->Right, node, depth + 1);
    return const_cast<TExpToken*>(CheaperCondition(l, r));
  }
  return node;
}

void OrderNode(TExpToken* node, int depth) {
  if (node == nullptr || depth > kMaxExpressionDepth) return;
  node->ChainDepth = 1;
  if (node->TokenClass != tcBinary || node->Code != opAnd || !node->Left || !node->Right) return;
  TExpToken* l = ChainLeaf(node->Left, node, 2);
  TExpToken* r = ChainLeaf(node->Right, node, 2);
  if (l != r) {
    if (CheaperCondition(l, r) == l) {
      if (r->ChainDepth < l->ChainDepth) {
        ExchangeSubtrees(*l, *r);
        SwapOperands(*node);
      }
    } else if (l->ChainDepth < r->ChainDepth) {
      ExchangeSubtrees(*l, *r);
    } else {
      SwapOperands(*node);
    }
  }
  OrderNode(node->Left, depth + 1);
  OrderNode(node->Right, depth + 1);
}

}  // namespace

void TCursorFilters::OrderConditions(TExpToken* node) {
  if (node == nullptr) return;
  TExpToken* parent = node->Parent;
  OrderNode(node, 0);
  node->Parent = parent;
}

}  // namespace ldb

// Evaluation of one filter into its records bitmap.
//
// Every node's result is exact for the candidates it was given: an index
// scan is exact over the whole table; a record scan under AND (parent code
// 10) reads the candidates only, whose bits are the only ones set; any
// other record scan reads every record. A complement or a union may set
// bits outside the candidates. AND intersects with its candidates and the
// cursor intersects each filter's result with its valid and range records,
// so bits outside the candidates never show.

#include "engine/cursor/filter.h"

#include <algorithm>
#include <cstring>

#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_text_index.h"
#include "engine/cursor/filter_text_part.h"
#include "engine/expressions/evaluation.h"
#include "engine/expressions/exp_tree.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

// Stands for "under an AND": a record scan with this parent code reads just the set bits. Evaluate
// passes it for the root too, so the root's scan keeps to the candidates it was given.
constexpr int kParentAnd = opAnd;

// Relies on the comparison codes lying side by side from opEqual to opLessEqual; a code put
// between them would be taken for a comparison.
bool IsComparisonCode(int code) { return code >= opEqual && code <= opLessEqual; }

// A work bitmap from the pool, given back when the scope ends.
class TWorkBitmap {
 public:
  // Size and bits are not set here, so a user begins with Assign or SetSize before it counts on
  // either.
  TWorkBitmap() : bitmap_(AcquireRecordsBitmap()) {}
  ~TWorkBitmap() { ReleaseRecordsBitmap(bitmap_); }
  // A copy would give the same bitmap back to the pool twice.
  TWorkBitmap(const TWorkBitmap&) = delete;
  TWorkBitmap& operator=(const TWorkBitmap&) = delete;
  TRecordsBitmap& operator*() { return *bitmap_; }
  TRecordsBitmap* operator->() { return bitmap_.get(); }

 private:
  TRecordsBitmapPtr bitmap_;
};

void SetEveryRecord(TRecordsBitmap& b) { b.SetAll(); }

}  // namespace

// Defined where TFilter is complete, so that code knowing just its forward declaration can still
// hold one through an owning pointer.
void TFilterDeleter::operator()(TFilter* filter) const { delete filter; }

// A filter tests either by callback or by tree. With a callback given, Tree stays null and the
// level and ordering work is skipped.
TFilter::TFilter(TDataCursor& cursor, TExpToken* tree, bool ownsTree, bool late, bool estimateCounts, bool costCheck,
                 void* callbackData, TFilterCallback callback)
    : Cursor(cursor), Late(late), EstimateCounts(estimateCounts), CostCheck(costCheck) {
  if (callback) {
    IsCallback = true;
    Callback = std::move(callback);
    CallbackData = callbackData;
  } else {
    Tree = tree;
    OwnsTree = ownsTree;
    if (cursor.Filters().EvaluatedHere() && Tree) {
      // Has to run before the analysis: it turns nodes into constants, and the level must be
      // worked out for the tree that is really evaluated.
      SettleNullBounds(Tree, 0);
      // The analysis weighs costs just for the cursor of a query source that is not internal. The
      // CostCheck field keeps the argument as given, and ScanRange and EvaluateSparse go by the
      // field.
      Level = std::uint8_t(
          cursor.Filters().AnalyzeOptimization(Tree, estimateCounts,
                                               costCheck && cursor.GetOptions().QuerySource && !cursor.GetOptions().Internal));
      cursor.Filters().OrderConditions(Tree);
    }
  }
  // Where the filter is not evaluated here Bitmap stays null, and Evaluate, EvaluateSparse,
  // TestRecord and ExcludeRecord return without doing anything.
  if (cursor.Filters().EvaluatedHere()) Bitmap = AcquireRecordsBitmap();
}

TFilter::~TFilter() {
  FreeTree();
  if (Bitmap) ReleaseRecordsBitmap(Bitmap);
  Active = false;
  Level = 0;
}

// A tree that is not owned is just let go, since its owner frees it. OwnsTree keeps its value, so
// ReplaceExpression takes the next tree under the same ownership. A second call finds Tree null
// and frees nothing.
void TFilter::FreeTree() {
  if (OwnsTree && Tree) FreeExpressionTree(Tree);
  Tree = nullptr;
  // Their nodes were the tree's.
  ServedTests.clear();
  TrustedText = false;
}

// BETWEEN with a NULL bound selects nothing (NOT BETWEEN everything): the
// node becomes that boolean constant in place, so that the index road, the
// record road and every caller holding the tree agree.
void TFilter::SettleNullBounds(TExpToken*& node, int depth) {
  // The depth limit bounds the recursion; nodes below it stay as they are.
  if (node == nullptr || depth > kMaxExpressionDepth) return;
  TExpToken& n = *node;
  // Argument 0 is the tested operand, 1 and 2 are the bounds. Just a bound that is a NULL constant
  // counts here; one that is still an expression is left alone.
  if (n.TokenClass == tcPredicate && (n.Code == prBetween || n.Code == prNotBetween) && n.Arguments.size() == 3) {
    const TExpToken* low = n.Arguments[1];
    const TExpToken* high = n.Arguments[2];
    const bool nullBound = (low && low->TokenClass == tcConstant && low->IsNull) ||
                           (high && high->TokenClass == tcConstant && high->IsNull);
    if (nullBound) {
      const bool answer = n.Code == prNotBetween;
      // The node keeps its address and changes its content, so the parent's pointer to it stays
      // good. For a root "x BETWEEN 5 AND NULL" the node becomes False, EvaluateNode finds no
      // column in it and clears the bitmap; with NOT BETWEEN it becomes True and sets all bits.
      for (TExpToken*& argument : n.Arguments)
        if (argument) FreeExpressionTree(argument);
      n.Arguments.clear();
      n.TokenClass = tcConstant;
      n.Code = opNone;
      n.Text = answer ? "True" : "False";
      n.DataType = kFieldBoolean;
      n.IsNull = false;
      // A boolean is held as a two-byte word, which EvaluateNode reads back with GetWord.
      n.Size = 2;
      n.SetWord(answer ? 1 : 0);
      return;
    }
  }
  SettleNullBounds(n.Left, depth + 1);
  SettleNullBounds(n.Right, depth + 1);
  for (TExpToken*& argument : n.Arguments) SettleNullBounds(argument, depth + 1);
}

// Takes the new tree without cost estimates and without reordering its conditions. Bitmap still
// holds the old expression's answer until the filter is evaluated again.
int TFilter::ReplaceExpression(TExpToken* tree) {
  FreeTree();
  Tree = tree;
  SettleNullBounds(Tree, 0);
  Level = std::uint8_t(Cursor.Filters().AnalyzeOptimization(Tree, false, false));
  return Level;
}

// Weighs the index scan against reading the candidates: at 100 bytes a record and 500 candidates
// the limit is 50,000, so a cost of 40,000 takes the index and 60,000 reads the records. A cost of
// -1 means there is none to weigh. The product is formed in 64 bits, as 2,000 bytes by 2,000,000
// candidates would overflow 32.
bool TFilter::IndexWorthUsing(int level, std::int32_t cost, std::int32_t candidates) const {
  if (level == 0) return false;
  return cost == -1 || std::int64_t(cost) <= std::int64_t(Cursor.Layout().RecordSize) * candidates;
}

bool TFilter::WorthIt(const TExpToken& n, const TRecordsBitmap& b) const {
  if (n.OptimizeLevel == 0) return false;
  // The candidates are counted only when there is a cost to weigh them against.
  if (n.EstimatedCost < 0) return true;
  return IndexWorthUsing(n.OptimizeLevel, n.EstimatedCost, b.CountSet());
}

namespace {

// Looks for a comparison on OCCURS along the AND chain. Each node on the way must have level 2,
// and the search goes down through ANDs alone: an OR has no function as its left side, so it
// answers false.
bool ReadsTextsOfCandidates(const TExpToken* n, int depth) {
  if (n == nullptr || depth > kMaxExpressionDepth || n->OptimizeLevel != 2 || n->TokenClass != tcBinary) return false;
  if (n->Code == opAnd) return ReadsTextsOfCandidates(n->Left, depth + 1) || ReadsTextsOfCandidates(n->Right, depth + 1);
  return n->Left && n->Left->TokenClass == tcFunction && n->Left->Code == fnOccurs;
}

}  // namespace

bool TFilter::ReadsCandidateTexts() const {
  return !IsCallback && Tree != nullptr && Cursor.Filters().EvaluatedHere() && ReadsTextsOfCandidates(Tree, 0);
}

// Sparse lists exactly the set bits of Bitmap while SparseKnown holds. It must be dropped before
// bits are set by another road, as EvaluateSparse would otherwise clear the listed bits and leave
// the others standing.
void TFilter::ForgetSparse() {
  SparseKnown = false;
  Sparse.clear();
}

// Bitmap is input and output: on entry its set bits are the candidates and its size the number of
// records, on return it holds the answer. The caller therefore fills it first; with size 0 a tree
// is not evaluated at all.
void TFilter::Evaluate() {
  if (!Bitmap) return;
  ForgetSparse();
  TrustedText = false;
  ServedTests.clear();
  if (IsCallback || Tree == nullptr) {
    Level = 0;
    // The node is null on both roads here; the member ScanRecords puts in the callback where the
    // filter has one.
    ScanRecords(*Bitmap, nullptr, kParentAnd);
    return;
  }
  EvaluateNode(*Bitmap, *Tree, kParentAnd);
}

namespace {

// Whether node is one of the conditions an AND chain from root asks for
// (root itself included): every record that passes root passes it.
bool TopConjunct(const TExpToken* root, const TExpToken* node) {
  // Compares addresses, not content. In "(a AND b) AND (c OR d)" the nodes a, b and the whole OR
  // are such conditions; c and d are not, since a record may pass the root without passing either
  // one.
  if (root == node) return true;
  if (root == nullptr || root->TokenClass != tcBinary || root->Code != opAnd) return false;
  return TopConjunct(root->Left, node) || TopConjunct(root->Right, node);
}

}  // namespace

// Keeps the node's test for rows whose bits came from index entries that were taken unread. The
// change counts of both files mark the state of the table those bits belong to; without a local
// table they are 0.
void TFilter::TrustText(const TTextPartQuery& query) {
  ServedTests.push_back(TextPartServedTest(Cursor, query));
  TrustedText = true;
  Cursor.Filters().NoteTrustedText();
  TDataTable* table = Cursor.GetTable();
  TrustedCounts[0] = table ? table->DataFile().GetChangeCount() : 0;
  TrustedCounts[1] = table ? table->IndexFile().GetChangeCount() : 0;
}

// Brings one record's bit up to date without a new evaluation. The bitmap grows when the record
// lies past its end, as an appended one does; record numbers start at 1, so 0 and below are
// ignored.
void TFilter::TestRecord(std::int32_t n, const std::uint8_t* record) {
  if (!Bitmap || n <= 0) return;
  ForgetSparse();
  if (Bitmap->Size() < n) Bitmap->SetSize(n);
  Bitmap->SetBit(n);
  if (!Cursor.Filters().TestFilterRecord(IsCallback ? nullptr : Tree, Callback, CallbackData, record, n))
    Bitmap->ClearBit(n);
}

// Unlike TestRecord this keeps the sparse list: taking one number out leaves it sorted, and the
// binary search relies on the order KeepSparse gave it.
void TFilter::ExcludeRecord(std::int32_t n) {
  if (!Bitmap) return;
  Bitmap->ClearBit(n);
  if (SparseKnown) {
    const auto at = std::lower_bound(Sparse.begin(), Sparse.end(), n);
    if (at != Sparse.end() && *at == n) Sparse.erase(at);
  }
}

// A shorter road for a condition answered wholly by one index: it touches just the bits of the old
// and the new answer. It takes no candidates, so the answer covers the whole table. False means
// the bitmap and the list are unchanged and the caller has to use Evaluate.
bool TFilter::EvaluateSparse() {
  if (!Bitmap || IsCallback || Tree == nullptr || CostCheck) return false;
  TExpToken& n = *Tree;
  if (n.OptimizeLevel != 2 || n.EstimatedCost >= 0) return false;
  const std::int32_t size = Cursor.Filters().VisibleBitmap().Size();
  std::vector<std::int32_t> found;
  // The old answer's bits go one by one; the bitmap is otherwise clear.
  auto clearBitmap = [&] {
    // With 12 records listed for a table of a million, 12 bits are cleared instead of the whole
    // bitmap. This holds only while the size is the same; otherwise the bitmap is sized and
    // cleared as a whole.
    if (SparseKnown && Bitmap->Size() == size) {
      for (std::int32_t r : Sparse) Bitmap->ClearBit(r);
    } else {
      Bitmap->SetSize(size);
      Bitmap->ClearAll();
    }
    ForgetSparse();
  };
  bool cleared = false;
  const bool bounded = ScanBoundedRange(n, [&](const std::uint8_t* low, const std::uint8_t* high) {
    if (!cleared) clearBitmap();
    cleared = true;
    // A null low key reports a range without keys: the cleared bitmap is then the finished answer.
    if (low != nullptr) Cursor.Filters().ScanKeyRangeInto(low, high, *Bitmap, &found);
  });
  if (bounded) return KeepSparse(found, size);
  // "<>" is left to Evaluate, which forms it as the complement of "=" and so has no short list of
  // found records. The unary codes 1 and 2 are the tests for NULL and for not NULL.
  const bool comparison = n.TokenClass == tcBinary && IsComparisonCode(n.Code) && n.Code != opNotEqual;
  const bool partial = n.TokenClass == tcPartialMatch && n.Code == opEqual;
  const bool predicate = n.TokenClass == tcPredicate && (n.Code == prIn || n.Code == prBetween);
  const bool nullTest = n.TokenClass == tcUnary && (n.Code == 1 || n.Code == 2);
  if (!comparison && !partial && !predicate && !nullTest) return false;
  const TExpToken* tested = predicate ? n.GetArgument(0) : n.Left;
  // Comparisons on a function, such as OCCURS, TEXTSEARCH or a case function, take the road
  // through EvaluateComparison.
  if (comparison && tested && tested->TokenClass == tcFunction) return false;
  const TExpToken* column = TestedColumn(tested, nullTest ? false : n.CaseInsensitive);
  if (column == nullptr) return false;
  // The constants' key values, all checked before anything changes.
  std::vector<const TExpToken*> constants;
  if (predicate)
    constants.assign(n.Arguments.begin() + 1, n.Arguments.end());
  else if (!nullTest)
    constants.push_back(n.Right);
  if (predicate && (constants.empty() || (n.Code == prBetween && constants.size() != 2))) return false;
  std::vector<std::vector<std::uint8_t>> values(constants.size());
  std::vector<bool> nulls(constants.size());
  for (std::size_t i = 0; i < constants.size(); ++i) {
    bool isNull = false;
    if (!TCursorFilters::ConstantKeyValue(*column, constants[i], values[i], isNull)) return false;
    // A NULL constant is accepted for equality, an IN list and a partial match, where
    // FilterKeyRanges gets a null value for it. The ordered comparisons and BETWEEN go to Evaluate
    // instead.
    if (isNull && (n.Code == prBetween || (comparison && n.Code != opEqual))) return false;
    nulls[i] = isNull;
  }
  // The two pointers differ when the column stands inside a case function; such a condition needs
  // an index that ignores case. A partial match needs one also when the condition itself ignores
  // case.
  const bool caseForm = column != tested;
  const bool wantNoCase = partial ? (caseForm || n.CaseInsensitive) : caseForm;
  // A NULL test may use an index of either kind, since the case of a text does not matter to it.
  const bool done = OnIndex(column->FieldNumber, nullTest || wantNoCase, nullTest, [&] {
    TKeyBuffer lows[2], highs[2];
    auto scan = [&](int ranges) {
      for (int r = 0; r < ranges; ++r)
        Cursor.Filters().ScanKeyRangeInto(lows[r].data(), highs[r].data(), *Bitmap, &found);
    };
    // Runs only once an index was found and the constants were converted, so no earlier return of
    // false loses the old answer.
    clearBitmap();
    if (nullTest) {
      scan(Cursor.Filters().FilterKeyRanges(n.Code == 1 ? opEqual : opNotEqual, nullptr, 0, lows, highs));
    } else if (n.Code == prBetween) {
      // BETWEEN is built from two one-sided ranges. For 3 AND 7 they are 3 to the highest key and
      // the lowest key to 7; the larger start and the smaller end give 3 to 7. If either range
      // cannot be formed, the answer stays empty.
      TKeyBuffer fromLow{}, toHighest{}, fromLowest{}, toHigh{};
      if (Cursor.Filters().ComparisonKeyRange(prBetween, values[0].data(), 0, fromLow.data(), toHighest.data()) &&
          Cursor.Filters().ComparisonKeyRange(opLessEqual, values[1].data(), 0, fromLowest.data(), toHigh.data())) {
        TCursorFilters& filters = Cursor.Filters();
        lows[0] = filters.CompareIndexKeys(fromLow.data(), fromLowest.data()) >= 0 ? fromLow : fromLowest;
        highs[0] = filters.CompareIndexKeys(toHighest.data(), toHigh.data()) <= 0 ? toHighest : toHigh;
        scan(1);
      }
    } else {
      // Each IN value is scanned as an equality. IN (4, 9, 4) scans 4 twice and puts its records
      // into found twice; KeepSparse takes the duplicates out.
      const int code = predicate ? int(opEqual) : int(n.Code);
      for (std::size_t i = 0; i < values.size(); ++i)
        scan(Cursor.Filters().FilterKeyRanges(code, nulls[i] ? nullptr : values[i].data(),
                                              partial ? n.PartialLength : 0, lows, highs));
    }
  });
  if (!done) return false;
  return KeepSparse(found, size);
}

// The bitmap is already the full answer; this decides whether a sorted list without duplicates is
// kept beside it. It returns true either way, and SparseKnown stays false when the list is
// dropped.
bool TFilter::KeepSparse(std::vector<std::int32_t>& found, std::int32_t size) {
  // A long list costs more than the bitmap operations it saves. The bitmap
  // holds one bit per record found, so its count tells a list to drop
  // before it is sorted for nothing.
  const std::size_t longest = std::size_t(size) / 32 + 64;
  // For 32,000 records the limit is 1,064. The list's length alone does not decide, as it may hold
  // duplicates: 1,500 entries for 900 different records are still sorted and kept.
  if (found.size() > longest && std::size_t(Bitmap->CountSet()) > longest) return true;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() <= longest) {
    Sparse = std::move(found);
    SparseKnown = true;
  }
  return true;
}

// ---- nodes -----------------------------------------------------------------------------------

const TExpToken* TFilter::TestedColumn(const TExpToken* operand, bool caseInsensitive) {
  // Gives the column whose index could answer the condition, or null. Callers compare the result
  // with the operand to see whether a case function was stepped over.
  if (operand == nullptr) return nullptr;
  if (operand->TokenClass == tcColumn) return operand;
  if (caseInsensitive && IsCaseFunctionOfColumn(operand)) return operand->GetArgument(0);
  return nullptr;
}

// Runs body with the cursor switched to an index on the field. False means that no such index was
// found and body did not run; a failure inside body has to be reported through a variable it
// captures, as scanned and single are.
bool TFilter::OnIndex(int fieldNo, bool wantNoCase, bool anyCase, const std::function<void()>& body) {
  const int saved = Cursor.Index().Slot;
  if (!Cursor.Filters().FindIndexForField(fieldNo, wantNoCase, anyCase)) return false;
  try {
    body();
  } catch (...) {
    // The cursor must be back on its own index before the exception leaves. It is passed on
    // unchanged, so that a TCursorRestartTag still reaches WithRestarts.
    Cursor.Filters().ReturnToIndex(saved);
    throw;
  }
  Cursor.Filters().ReturnToIndex(saved);
  return true;
}

// On entry b holds the node's candidates and on return its answer. The answer may have bits
// outside the candidates, so a caller that needs them gone intersects afterwards.
void TFilter::EvaluateNode(TRecordsBitmap& b, TExpToken& n, int parentCode) {
  if (b.Size() == 0) return;
  // A condition without a column has one answer for the whole table, so it is evaluated once and
  // no record is read. NULL counts as not true.
  if (!ContainsColumn(&n)) {
    TExpTokenPtr value = EvaluateExpression(n, nullptr, nullptr, Cursor.Layout().LocaleID, Cursor.Layout().SortID);
    if (!value->IsNull && value->GetWord() != 0)
      SetEveryRecord(b);
    else
      b.ClearAll();
    return;
  }
  switch (n.TokenClass) {
    case tcUnary:
      return EvaluateUnary(b, n, parentCode);
    case tcBinary:
      return EvaluateBinary(b, n, parentCode);
    case tcPartialMatch:
      return EvaluateComparison(b, n, parentCode, true);
    case tcPredicate:
      return EvaluatePredicate(b, n, parentCode);
    default:
      return;
  }
}

void TFilter::EvaluateUnary(TRecordsBitmap& b, TExpToken& n, int parentCode) {
  if (n.Left == nullptr) return;
  switch (n.Code) {
    case 1:
    case 2: {
      const TExpToken* column = TestedColumn(n.Left, false);
      const bool done = WorthIt(n, b) && column && OnIndex(column->FieldNumber, false, true, [&] {
        IndexRangeScan(b, n.Code == 1 ? opEqual : opNotEqual, 0, nullptr, *column);
      });
      if (!done) ScanRecords(b, &n, parentCode);
      return;
    }
    // The inversion also sets bits outside the candidates. With six records, candidates 2, 3 and 4
    // and an index answer of 1 and 3 for the inner condition, b becomes 2, 4, 5 and 6; the
    // caller's intersection leaves 2 and 4.
    case opNot: {
      if (!WorthIt(n, b)) return ScanRecords(b, &n, parentCode);
      TWorkBitmap copy;
      copy->Assign(b);
      EvaluateNode(*copy, *n.Left, opNot);
      b.Assign(*copy);
      b.Invert();
      return;
    }
    case opNegate:
    case opPlusSign: {
      if (!WorthIt(n, b)) return ScanRecords(b, &n, parentCode);
      TWorkBitmap copy;
      copy->Assign(b);
      EvaluateNode(*copy, *n.Left, n.Code);
      b.Assign(*copy);
      return;
    }
    default:
      return;
  }
}

void TFilter::EvaluateBinary(TRecordsBitmap& b, TExpToken& n, int parentCode) {
  if (n.Left == nullptr || n.Right == nullptr) return;
  if (IsComparisonCode(n.Code)) return EvaluateComparison(b, n, parentCode, false);
  if (n.Code == opAnd) {
    if (!WorthIt(n, b)) return ScanRecords(b, &n, parentCode);
    // Records outside the one key range leave the candidates; a crossed
    // pair leaves none.
    const bool bounded = ScanBoundedRange(n, [&](const std::uint8_t* low, const std::uint8_t* high) {
      // The pair of bounds excludes each other, so no candidate can pass.
      if (low == nullptr) return b.ClearAll();
      TWorkBitmap range;
      range->SetSize(b.Size());
      ScanRange(*range, low, high);
      b.AndWith(*range);
    });
    if (bounded) return;
    TWorkBitmap left;
    left->Assign(b);
    EvaluateNode(*left, *n.Left, opAnd);
    // An index scan answers for the whole table, so its bits outside the candidates are cut here,
    // before they become the right side's candidates.
    left->AndWith(b);
    TWorkBitmap right;
    // The right side starts from what the left side let through: if 40 of 10,000 candidates
    // remain, a record scan on the right reads 40 records. This is why the order of the conditions
    // affects the cost but not the answer.
    right->Assign(*left);
    EvaluateNode(*right, *n.Right, opAnd);
    right->AndWith(*left);
    b.Assign(*right);
    return;
  }
  if (n.Code == opOr) {
    // Below level 2 the whole OR is read record by record in one pass, rather than its sides being
    // evaluated apart.
    if (n.OptimizeLevel != 2 || !WorthIt(n, b)) return ScanRecords(b, &n, parentCode);
    TWorkBitmap left;
    left->Assign(b);
    EvaluateNode(*left, *n.Left, opOr);
    TWorkBitmap right;
    right->Assign(*left);
    // The right side must not start from the left side's answer: a record the left side refused
    // can still pass on the right. The Assign before it serves to give the bitmap its size.
    SetEveryRecord(*right);
    EvaluateNode(*right, *n.Right, opOr);
    right->OrWith(*left);
    b.Assign(*right);
  }
}

void TFilter::EvaluateComparison(TRecordsBitmap& b, TExpToken& n, int parentCode, bool partialMatch) {
  if (n.Left == nullptr || n.Right == nullptr) return;
  if (!WorthIt(n, b)) return ScanRecords(b, &n, parentCode);
  if (!partialMatch && n.Left->TokenClass == tcFunction && n.Left->Code == fnOccurs) {
    TTextPartQuery query;
    // The query could not be formed for this condition, so the records are read; b still holds the
    // candidates.
    if (!TextPartQueryFor(Cursor, n, query)) return ScanRecords(b, &n, parentCode);
    TWorkBitmap words;
    words->SetSize(b.Size());
    words->ClearAll();
    // The entries are taken unread where every candidate is read below
    // (no marks), or where the words answer alone and each row served
    // through this filter must pass the node (an AND chain from the root).
    const bool served = query.Marks && TopConjunct(Tree, &n);
    if (Cursor.TextIndex().AddTextPartRecords(query.FieldNumber, query.Part, *words, !query.Marks,
                                              served || !query.Marks) &&
        served)
      TrustText(query);
    // Outside an AND the node answers for every record.
    if (parentCode != kParentAnd) SetEveryRecord(b);
    // Example: candidates 1 to 5, words found in 1, 2 and 4, marked records 4 and 5. Records 4 and
    // 5 are read and, say, 5 passes; from the words 1 and 2 remain, as 4 is marked; b becomes 1, 2
    // and 5. The copy into tested has to come before marked is inverted and before b is cut down.
    if (query.Marks) {
      // Unmarked records hold the text exactly when a word of theirs does;
      // only the marked ones are read.
      TWorkBitmap marked;
      marked->SetSize(b.Size());
      marked->ClearAll();
      Cursor.TextIndex().AddTextWordRecords(query.FieldNumber, {}, *marked);
      TWorkBitmap tested;
      tested->Assign(b);
      tested->AndWith(*marked);
      // The AND code keeps the scan to the bits set in tested whatever the node's real parent is;
      // the widening for other parents was already done on b.
      Cursor.Filters().ScanRecords(*tested, nullptr, TextPartRecordTest(n, query), nullptr, kParentAnd, false);
      marked->Invert();
      words->AndWith(*marked);
      b.AndWith(*words);
      b.OrWith(*tested);
      return;
    }
    // Without marks the words merely narrow the records; the scan below reads each one left and
    // decides.
    b.AndWith(*words);
    // A word's key does not show the characters dropped from it, nor the
    // case: the records with such a word say whether they hold the text.
    Cursor.Filters().ScanRecords(b, nullptr, TextPartRecordTest(n, query), nullptr, kParentAnd, false);
    return;
  }
  if (!partialMatch && n.Left->TokenClass == tcFunction && n.Left->Code == fnTextSearch) {
    // TextSearch refuses before it changes b, so the record scan still finds the candidates in it.
    if (!TextSearch(b, *n.Left)) return ScanRecords(b, &n, parentCode);
    // The search gives the records where TEXTSEARCH is TRUE; "= FALSE" and
    // "<> TRUE" ask for the others.
    const bool wantTrue = (n.Right->GetWord() != 0) == (n.Code == opEqual);
    // For "<> FALSE" both sides of the comparison above are false, so wantTrue holds and the
    // search result stands as it is.
    if (!wantTrue) b.Invert();
    return;
  }
  const TExpToken* column = TestedColumn(n.Left, n.CaseInsensitive);
  if (column == nullptr) return ScanRecords(b, &n, parentCode);
  const bool caseForm = column != n.Left;
  const bool wantNoCase = partialMatch ? (caseForm || n.CaseInsensitive) : caseForm;
  // Tells a found index whose key cannot be formed from the constant apart from a missing index.
  // Both end in the record scan, which can still use b because IndexRangeScan changes nothing when
  // it returns false.
  bool scanned = true;
  const bool done = OnIndex(column->FieldNumber, wantNoCase, false, [&] {
    scanned = IndexRangeScan(b, n.Code, partialMatch ? n.PartialLength : 0, n.Right, *column);
  });
  if (!done || !scanned) return ScanRecords(b, &n, parentCode);
  // "<>" is the complement of "="; with a NULL constant the range was
  // already that of the present values.
  if (n.Code == opNotEqual && !n.Right->IsNull) b.Invert();
}

void TFilter::EvaluatePredicate(TRecordsBitmap& b, TExpToken& n, int parentCode) {
  const bool list = n.Code == prIn || n.Code == prNotIn;
  const bool range = n.Code == prBetween || n.Code == prNotBetween;
  // These have no index road here and are decided by reading records.
  if (n.Code == prLike || n.Code == prNotLike || n.Code == prInSelect || n.Code == prNotInSelect)
    return ScanRecords(b, &n, parentCode);
  if (!list && !range) return;
  if (!WorthIt(n, b) || n.Arguments.size() < 2) return ScanRecords(b, &n, parentCode);
  const TExpToken* column = TestedColumn(n.Arguments[0], n.CaseInsensitive);
  if (column == nullptr) return ScanRecords(b, &n, parentCode);
  bool scanned = true;
  const bool done = OnIndex(column->FieldNumber, column != n.Arguments[0], false, [&] {
    if (range) {
      scanned = n.Arguments.size() == 3 && RangeScanBetween(b, n.Arguments[1], n.Arguments[2], *column);
      return;
    }
    TWorkBitmap work;
    // The values' records are gathered apart from b. If a later constant of the list cannot be
    // turned into a key, b still holds the candidates the record scan needs.
    TRecordsBitmap result;
    result.SetSize(b.Size());
    for (std::size_t i = 1; i < n.Arguments.size() && scanned; ++i) {
      work->SetSize(b.Size());
      scanned = IndexRangeScan(*work, opEqual, 0, n.Arguments[i], *column);
      if (i == 1)
        result.Assign(*work);
      else
        result.OrWith(*work);
    }
    if (scanned) b.Assign(result);
  });
  if (!done || !scanned) return ScanRecords(b, &n, parentCode);
  // The scan above answered the positive form. The inversion comes after the check for a fallback,
  // because ScanRecords evaluates the node itself, NOT included.
  if (n.Code == prNotIn || n.Code == prNotBetween) b.Invert();
}

// ---- index scans ------------------------------------------------------------------------------

bool TFilter::IndexRangeScan(TRecordsBitmap& b, int code, int partialLength, const TExpToken* constant,
                             const TExpToken& column) {
  // Works on the cursor's current index, so it has to be called inside OnIndex. False is returned
  // before b is touched.
  std::vector<std::uint8_t> value;
  bool isNull = false;
  if (!TCursorFilters::ConstantKeyValue(column, constant, value, isNull)) return false;
  TKeyBuffer lows[2], highs[2];
  const int ranges =
      Cursor.Filters().FilterKeyRanges(code, isNull ? nullptr : value.data(), partialLength, lows, highs);
  if (ranges == 1) {
    ScanRange(b, lows[0].data(), highs[0].data());
    return true;
  }
  // ScanKeyRangeInto adds to what is set, so b is cleared once and two ranges unite in it. With no
  // range at all b stays empty, which is the right answer.
  b.ClearAll();
  for (int i = 0; i < ranges; ++i) Cursor.Filters().ScanKeyRangeInto(lows[i].data(), highs[i].data(), b, nullptr);
  return true;
}

bool TFilter::RangeScanBetween(TRecordsBitmap& b, const TExpToken* low, const TExpToken* high,
                               const TExpToken& column) {
  std::vector<std::uint8_t> lowValue, highValue;
  bool lowNull = false, highNull = false;
  if (!TCursorFilters::ConstantKeyValue(column, low, lowValue, lowNull) ||
      !TCursorFilters::ConstantKeyValue(column, high, highValue, highNull))
    return false;
  // A NULL bound selects nothing; for NOT BETWEEN the caller's inversion turns this into all
  // records, as SettleNullBounds does for a constant.
  if (lowNull || highNull) {
    b.ClearAll();
    return true;
  }
  TKeyBuffer fromLow{}, toHighest{}, fromLowest{}, toHigh{};
  TCursorFilters& filters = Cursor.Filters();
  const bool a = filters.ComparisonKeyRange(prBetween, lowValue.data(), 0, fromLow.data(), toHighest.data());
  const bool c = filters.ComparisonKeyRange(opLessEqual, highValue.data(), 0, fromLowest.data(), toHigh.data());
  if (!a || !c) {
    b.ClearAll();
    return true;
  }
  // The two one-sided ranges in index order; their overlap is the range.
  const std::uint8_t* start =
      filters.CompareIndexKeys(fromLow.data(), fromLowest.data()) >= 0 ? fromLow.data() : fromLowest.data();
  const std::uint8_t* end =
      filters.CompareIndexKeys(toHighest.data(), toHigh.data()) <= 0 ? toHighest.data() : toHigh.data();
  ScanRange(b, start, end);
  return true;
}

bool TFilter::ScanBoundedRange(const TExpToken& n,
                               const std::function<void(const std::uint8_t*, const std::uint8_t*)>& scan) {
  // Recognises a lower and an upper bound on one column, in either order, so that "x >= 3 AND x <
  // 9" costs one scan of the keys between instead of two long scans and an intersection.
  // ColumnBoundSide is positive for the lower bound, negative for the upper and 0 for anything
  // else.
  if (n.TokenClass != tcBinary || n.Code != opAnd) return false;
  const int side = ColumnBoundSide(n.Left);
  if (side == 0 || ColumnBoundSide(n.Right) != -side) return false;
  const TExpToken* lower = side > 0 ? n.Left : n.Right;
  const TExpToken* upper = side > 0 ? n.Right : n.Left;
  const TExpToken& column = *lower->Left;
  // The bounds must be on the same column of the same table, as they share one index range.
  if (upper->Left->FieldNumber != column.FieldNumber || upper->Left->SourceTable != column.SourceTable) return false;
  std::vector<std::uint8_t> lowValue, highValue;
  bool lowNull = false, highNull = false;
  if (!TCursorFilters::ConstantKeyValue(column, lower->Right, lowValue, lowNull) ||
      !TCursorFilters::ConstantKeyValue(column, upper->Right, highValue, highNull) || lowNull || highNull)
    return false;
  bool single = true;
  const bool done = OnIndex(column.FieldNumber, false, false, [&] {
    TKeyBuffer lows[2], highs[2], upperLows[2], upperHighs[2];
    TCursorFilters& filters = Cursor.Filters();
    const int a = filters.FilterKeyRanges(lower->Code, lowValue.data(), 0, lows, highs);
    const int c = filters.FilterKeyRanges(upper->Code, highValue.data(), 0, upperLows, upperHighs);
    // A string bound below a text also takes the NULL strings: two ranges,
    // left to the conditions one by one.
    if (a > 1 || c > 1) {
      single = false;
      return;
    }
    // Null keys tell the caller that no record can match. This still counts as answered, unlike
    // the two-range case above, which makes the method return false.
    if (a == 0 || c == 0) return scan(nullptr, nullptr);
    const std::uint8_t* start =
        filters.CompareIndexKeys(lows[0].data(), upperLows[0].data()) >= 0 ? lows[0].data() : upperLows[0].data();
    const std::uint8_t* end =
        filters.CompareIndexKeys(highs[0].data(), upperHighs[0].data()) <= 0 ? highs[0].data() : upperHighs[0].data();
    // Crossed bounds, as in "x > 9 AND x < 3", where the start lies behind the end.
    if (filters.CompareIndexKeys(start, end) > 0) return scan(nullptr, nullptr);
    // The keys lie in buffers local to this body, so scan has to finish with them before it
    // returns.
    scan(start, end);
  });
  return done && single;
}

void TFilter::ScanRange(TRecordsBitmap& b, const std::uint8_t* low, const std::uint8_t* high) {
  // Both calls are for one closed key range on the current index; CostCheck alone picks the way it
  // is scanned.
  if (CostCheck)
    Cursor.Filters().ScanKeyRangeFromSmallerSide(low, high, b);
  else
    Cursor.Filters().ScanKeyRange(low, high, b);
}

// Every search word's records from the full-text index, intersected. Stop
// words are skipped as the record-by-record test skips them, so a search of
// stop words alone keeps every candidate on both roads.
bool TFilter::TextSearch(TRecordsBitmap& b, const TExpToken& call) {
  // False comes back before b is changed, when the second argument is not a column held in the
  // full-text index. A NULL search text is treated as an empty one.
  const TExpToken* search = call.GetArgument(0);
  const TExpToken* column = call.GetArgument(1);
  if (search == nullptr || column == nullptr || column->TokenClass != tcColumn ||
      !Cursor.TextIndex().IsTextIndexField(column->FieldNumber))
    return false;
  TExpTokenPtr text = EvaluateExpression(*search, nullptr, nullptr, Cursor.Layout().LocaleID, Cursor.Layout().SortID);
  const std::string_view searchText =
      text->IsNull || text->Value() == nullptr
          ? std::string_view()
          : std::string_view(text->ValueText(), strnlen(text->ValueText(), std::size_t(std::max(0, text->ValueCapacity))));
  TLanguageStringList words(Cursor.Layout().LocaleID, Cursor.Layout().SortID);
  Cursor.TextIndex().ExtractWords(searchText, true, words);
  const TLanguageStringList& stopWords = Cursor.TextIndex().GetStopWords();
  TWorkBitmap work;
  for (int i = 0; i < words.Count(); ++i) {
    const std::string& word = words[i];
    int at = 0;
    // A word ending in '*' is searched for even if it is listed as a stop word.
    if (word.back() != '*' && stopWords.Find(word, at)) continue;
    // The work bitmap is shared by all words and must be emptied for each, or a record with an
    // earlier word would count as having this one.
    work->SetSize(b.Size());
    work->ClearAll();
    Cursor.TextIndex().AddTextWordRecords(column->FieldNumber, word, *work);
    b.AndWith(*work);
  }
  return true;
}

void TFilter::ScanRecords(TRecordsBitmap& b, const TExpToken* node, int parentCode) {
  // One empty callback kept for all calls; a tree filter passes it to show that the node decides.
  static const TFilterCallback none;
  // A callback filter drops the node and hands over its callback; the hint that just fields are
  // read is passed for a callback alone.
  Cursor.Filters().ScanRecords(b, IsCallback ? nullptr : node, IsCallback ? Callback : none, CallbackData, parentCode,
                     IsCallback && ReadsFieldsOnly);
}

}  // namespace ldb

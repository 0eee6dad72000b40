// The full-text index of a table (index slot 32): word splitting, the word
// parameters kept in the slot's raw-data pages, the keys of a record's words,
// and the TEXTSEARCH and TEXTOCCURS tests.
//
// One key per (field, distinct word, record): the word's number of
// occurrences lives only in the word lists, never in the index. Every key
// operation here runs on slot 32 and gives the cursor its former order back
// afterwards, so a caller's position and order survive.
//
// The parameter pages come from the file: the chain, every length and the
// set sizes are checked before use, a page met twice ends the read, and any
// damage raises LDB_INDEXCORRUPT instead of reading past a page.
#include "engine/cursor/cursor_text_index.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/byte_order.h"
#include "engine/cursor/cursor_blobs.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_index_walk.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/files/text_key_run.h"
#include "engine/services/field_types.h"
#include "engine/services/engine_exception.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"

namespace ldb {

namespace {

constexpr const char* kDefaultStopWords[kDefaultStopWordCount] = {
    "A",  "AN", "AND",  "BE",  "FOR",  "HOW",  "IN",   "IS",    "IT",  "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};

constexpr std::int32_t kCharSetItemLength = 32;
constexpr int kMaxPageRestarts = 1000;

}  // namespace

namespace {

// The text index's entries in key order from a descent on. The leaf a
// descent ends in, and every leaf the page cache holds, are read as page
// objects; the other leaves after it, when their entries are packed, from
// their disk images one entry at a time (TPackedLeafReader), at a fraction
// of what loading each costs. What a load checks of a page is then checked
// as the entries go by: the leaf's kind, count and links, its packed form
// (the reader) and the order of its keys against the key before, from the
// last key of the leaf before on. Damage goes through the walk's
// RaiseIndexDamage: another process's commit under way starts the walk
// over instead.
class TTextLeaves {
 public:
  explicit TTextLeaves(TDataCursor& cursor)
      : c_(cursor), walk_(cursor.IndexWalk()), leaf_(cursor.GetTable()->IndexFile()) {
    info_ = walk_.Index().SlotInfo(kTextIndexSlot);
    packed_ = info_.Compression >= kcLeading && info_.Compression <= kcBoth && info_.KeySize == kTextKeySize;
  }
  TTextLeaves(const TTextLeaves&) = delete;
  TTextLeaves& operator=(const TTextLeaves&) = delete;

  // To the first entry at or past key, or the last of the leaf it falls
  // in; false for an empty index.
  bool Descend(const std::uint8_t* key) {
    reader_.reset();
    leaf_.Release();
    std::int64_t recordNo = 0;
    walk_.DescendTo(key, true, leaf_, entry_, recordNo);
    if (!leaf_.Get() || entry_ < 1 || entry_ > leaf_->EntryCount) return false;
    page_ = leaf_->PageNumber;
    TakePageEntry();
    return true;
  }
  const std::uint8_t* Key() const { return key_; }
  std::int32_t Link() const { return link_; }
  // The next entry; false after the last.
  bool Next() {
    if (reader_) return NextInImage();
    if (entry_ < leaf_->EntryCount) {
      ++entry_;
      TakePageEntry();
      return true;
    }
    return NextLeaf();
  }

 private:
  void TakePageEntry() {
    key_ = leaf_->GetEntryKey(entry_);
    link_ = leaf_->GetEntryLink(entry_);
  }

  [[noreturn]] void RaiseDamage() { walk_.RaiseIndexDamage(); }

  // A step of the reader; its corruption error is the walk's damage.
  bool ReadEntry() {
    try {
      return reader_->Next(key_, link_);
    } catch (const ELDBEngineError& e) {
      if (e.ErrorCode != LDB_INDEXCORRUPT) throw;
    }
    RaiseDamage();
  }

  bool NextInImage() {
    std::memcpy(before_, key_, kTextKeySize);
    if (!ReadEntry()) return NextLeaf();
    // Keys that share the field and word differ in the record ID alone.
    const bool inOrder = reader_->Shared() >= kTextKeyRecordIdOffset
                             ? base::LoadBE32(key_ + kTextKeyRecordIdOffset) >=
                                   base::LoadBE32(before_ + kTextKeyRecordIdOffset)
                             : c_.CompareKeys(before_, key_, kTextKeySize) <= 0;
    if (!inOrder) RaiseDamage();
    return true;
  }

  bool NextLeaf() {
    const std::uint32_t next = reader_ ? reader_->NextPage() : leaf_->NextPage;
    if (next == 0) return false;
    const bool fromImage = reader_.has_value();
    if (!fromImage) std::memcpy(before_, leaf_->GetEntryKey(leaf_->EntryCount), kTextKeySize);
    walk_.CountLeafStep(true);
    if (packed_ && walk_.ReadLeafImage(std::int32_t(next), image_)) {
      leaf_.Release();
      if (!walk_.OpenLeafImage(reader_, image_, info_, kTextIndexSlot, page_, next)) RaiseDamage();
      page_ = next;
      if (!ReadEntry() || c_.CompareKeys(before_, key_, kTextKeySize) > 0) RaiseDamage();
      return true;
    }
    TPageRef sibling(walk_.Index());
    walk_.FetchPage(sibling, std::int32_t(next));
    if (!fromImage) {
      walk_.CheckLeafStep(*leaf_, *sibling, true);
    } else if (!walk_.FollowsLeafImage(*sibling, page_, before_, kTextKeySize)) {
      RaiseDamage();
    }
    reader_.reset();
    leaf_.Release();
    std::swap(leaf_.Out(), sibling.Out());
    page_ = next;
    entry_ = 1;
    TakePageEntry();
    return true;
  }

  TDataCursor& c_;
  TIndexWalk& walk_;
  TPageIndexInfo info_;
  bool packed_ = false;
  // The page road's leaf, pinned in the cache while its entries go by.
  TPageRef leaf_;
  int entry_ = 0;
  // The image road's leaf.
  std::optional<TPackedLeafReader> reader_;
  std::uint32_t page_ = 0;
  const std::uint8_t* key_ = nullptr;
  std::int32_t link_ = 0;
  // The key before the current one, for the order check.
  std::uint8_t before_[kTextKeySize] = {};
  std::uint8_t image_[kIndexPageSize];
};

}  // namespace

// Gives the cursor its order back (also on failure), with the bitmap mode
// that order had.
class TCursorTextIndex::TOrderKeeper {
 public:
  explicit TOrderKeeper(TDataCursor& cursor)
      : cursor_(cursor), slot_(cursor.Index().Slot), useBitmap_(cursor.Filters().UseBitmap()) {}
  ~TOrderKeeper() {
    try {
      if (cursor_.Index().Slot != slot_) cursor_.SetIndexSlot(slot_);
    } catch (...) {
      // The order was readable when it was left; nothing to report here.
    }
    cursor_.Filters().SetUseBitmap(useBitmap_);
  }
  TOrderKeeper(const TOrderKeeper&) = delete;
  TOrderKeeper& operator=(const TOrderKeeper&) = delete;

  // What a walk over the text index does with one entry.
  enum class TStep { kTake, kPass, kStop, kDescend };
  // The text index's entries from `low` on, in key order, walked along the
  // leaves and from the start again when the table changes under the walk:
  // visit(key, from, first) answers for each entry at or past `from` (low
  // at first; `first` for the first entry of each try), kDescend after it
  // moved `from` on. The records of the entries taken go to links and ids,
  // or, given `found`, straight to its bits (1 up to its size): no lists
  // of a few hundred thousand hits are built when nothing reads them.
  template <class Visit>
  void WalkTextKeys(const std::uint8_t* low, std::vector<std::int32_t>& links, std::vector<std::uint32_t>& ids,
                    Visit&& visit, TRecordsBitmap* found = nullptr) {
    for (int attempt = 0;; ++attempt) {
      links.clear();
      ids.clear();
      if (found) found->ClearAll();
      try {
        TTextLeaves leaves(cursor_);
        std::uint8_t from[kTextKeySize];
        std::memcpy(from, low, kTextKeySize);
        bool more = leaves.Descend(from);
        bool first = true;
        // Keys stand in order: once one reaches `from`, those after it do
        // too, and are not compared with it again.
        bool reached = false;
        while (more) {
          const std::uint8_t* key = leaves.Key();
          if (!reached) reached = cursor_.CompareKeys(key, from, kTextKeySize) >= 0;
          if (reached) {
            const TStep step = visit(key, from, first);
            first = false;
            if (step == TStep::kStop) break;
            if (step == TStep::kDescend) {
              more = leaves.Descend(from);
              reached = false;
              continue;
            }
            if (step == TStep::kTake) {
              const std::int32_t link = leaves.Link();
              if (!found) {
                links.push_back(link);
                ids.push_back(LoadLE32(key + kTextKeyRecordIdOffset));
              } else if (link >= 1 && link <= found->Size()) {
                found->SetBit(link);
              }
            }
          }
          more = leaves.Next();
        }
        break;
      } catch (const TCursorRestartTag&) {
        if (attempt >= kMaxPageRestarts)
          RaiseTableError(LDB_INDEXCORRUPT, cursor_.GetDatabase().GetLocation(), cursor_.Layout().TableName);
      }
    }
  }

 private:
  TDataCursor& cursor_;
  std::uint8_t slot_;
  bool useBitmap_;
};

namespace {

// A piece of a parameter item (a length, or the bytes after it) that would
// not end inside the current page's data area goes whole to the start of the
// next page of the chain.
bool PieceFits(std::int64_t at, std::int64_t size) { return at + size <= kEntryAreaSize; }

std::string TextOf(const std::uint8_t* bytes, std::size_t n) {
  return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(bytes), n);
}

// Tables without a text index skip the key work of every record change.
bool HasTextIndex(TDataTable* table) {
  return table && table->IndexFile().GetIndexDescriptor(kTextIndexSlot).FieldCount() > 0;
}

}  // namespace

// The cursor's error for its table, as its own operations raise it.
void TCursorTextIndex::RaiseError(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), c_.Layout().TableName);
}

void TCursorTextIndex::RequireOpen() const {
  if (!c_.IsActive()) RaiseError(LDB_NOTINITIALIZED);
}

// ---- word splitting and parameters --------------------------------------------------------

bool IsEmptyCharSet(const TTextCharSet& set) {
  return std::all_of(set.begin(), set.end(), [](std::uint8_t b) { return b == 0; });
}

void ExtractTextWords(std::string_view text, TLanguageStringList& words, bool allowWildcard,
                      const TTextCharSet& includeChars, const TTextCharSet& spaceChars) {
  // Exact repeats are counted on the way; words equal only without case
  // (or by the locale) are merged once at the end, so a long text costs
  // one sort of its distinct words.
  std::unordered_map<std::string, std::size_t> seen;
  std::vector<std::pair<std::string, std::intptr_t>> forms;
  ForEachTextWord(text, allowWildcard, includeChars, spaceChars, [&](std::string_view word) {
    const auto [at, fresh] = seen.try_emplace(std::string(word), forms.size());
    if (fresh) forms.emplace_back(word, 0);
    std::intptr_t& count = forms[at->second].second;
    if (count < kMaxTextWordCount) ++count;
  });
  FillSortedWordList(words, forms);
}

void FillSortedWordList(TLanguageStringList& list, const std::vector<std::pair<std::string, std::intptr_t>>& items) {
  TLanguageStringList sorted(std::uint16_t(list.LanguageId), std::uint16_t(list.SortId));
  for (const auto& [text, count] : items) sorted.Append(text, count);
  sorted.Sort();
  list.Clear();
  list.AcceptDuplicates = false;
  const std::uint16_t language = std::uint16_t(list.LanguageId), sort = std::uint16_t(list.SortId);
  std::vector<std::pair<std::string, std::intptr_t>> merged;
  for (int i = 0; i < sorted.Count(); ++i) {
    // The sort is stable: of equal texts the earliest given comes first.
    if (!merged.empty() && CompareLocaleStrings(language, sort, merged.back().first, true, sorted[i]) == 0) {
      merged.back().second = std::min(merged.back().second + sorted.ObjectAt(i), kMaxTextWordCount);
      continue;
    }
    merged.emplace_back(sorted[i], sorted.ObjectAt(i));
  }
  for (const auto& [text, count] : merged) list.Append(text, count);
}

void SplitAtBlanks(std::string_view text, std::vector<std::string>& list) {
  list.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) {
      list.emplace_back(text.substr(start));
      return;
    }
    list.emplace_back(text.substr(start, blank - start));
    start = blank + 1;
  }
}

TTextCharSet GetDefaultSpaceChars() {
  TTextCharSet set{};
  for (int c = 1; c <= 32; ++c) AddToCharSet(set, std::uint8_t(c));
  for (int c = '*'; c <= '/'; ++c) AddToCharSet(set, std::uint8_t(c));
  for (int c = ':'; c <= '>'; ++c) AddToCharSet(set, std::uint8_t(c));
  AddToCharSet(set, '\\');
  AddToCharSet(set, '`');
  return set;
}

TTextCharSet GetDefaultIncludeChars() {
  TTextCharSet set{};
  for (int c = '0'; c <= '9'; ++c) AddToCharSet(set, std::uint8_t(c));
  for (int c = 'A'; c <= 'Z'; ++c) AddToCharSet(set, std::uint8_t(c));
  for (int c = 'a'; c <= 'z'; ++c) AddToCharSet(set, std::uint8_t(c));
  AddToCharSet(set, '_');
  for (int c = 128; c <= 254; ++c) AddToCharSet(set, std::uint8_t(c));
  return set;
}

void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TTextCharSet& spaceChars,
                               TTextCharSet& includeChars) {
  // Every table created (each statement's result among them) starts from
  // these: the sorted inserts by the locale compare are made once a thread.
  thread_local TLanguageStringList sorted;
  thread_local bool made = false;
  if (stopWords.Count() == 0 && made && sorted.LanguageId == stopWords.LanguageId &&
      sorted.SortId == stopWords.SortId && sorted.AcceptDuplicates == stopWords.AcceptDuplicates) {
    stopWords = sorted;
  } else {
    const bool fresh = stopWords.Count() == 0;
    for (const char* word : kDefaultStopWords) stopWords.Add(word);
    if (fresh) {
      sorted = stopWords;
      made = true;
    }
  }
  spaceChars = GetDefaultSpaceChars();
  includeChars = GetDefaultIncludeChars();
}

std::string CharSetToText(const TTextCharSet& set) {
  std::string text;
  for (int c = 1; c <= 255; ++c)
    if (InCharSet(set, std::uint8_t(c))) text += char(c);
  return text;
}

TTextCharSet TextToCharSet(std::string_view text) {
  TTextCharSet set{};
  for (const char c : text) AddToCharSet(set, std::uint8_t(c));
  return set;
}

bool SameWordLists(std::uint16_t languageId, std::uint16_t sortId, const TLanguageStringList* a,
                   const TLanguageStringList* b) {
  if (!a || !b) return !a && !b;
  if (a->Count() != b->Count()) return false;
  for (int i = 0; i < a->Count(); ++i)
    if (CompareLocaleStrings(languageId, sortId, (*a)[i], true, (*b)[i]) != 0) return false;
  return true;
}

void BuildTextKey(std::uint16_t languageId, std::uint16_t sortId, std::uint16_t fieldNumber, std::string_view word,
                  std::int32_t recordId, std::uint8_t* key) {
  std::memset(key, 0, kTextKeySize);
  key[0] = 1;
  EncodeWordKey(fieldNumber, key + 1);
  std::string upper(word.substr(0, kMaxTextWordLength));
  UpperCaseLocale(languageId, sortId, upper);
  std::memcpy(key + kTextKeyWordOffset, upper.data(), std::min<std::size_t>(upper.size(), kMaxTextWordLength));
  EncodeIntegerKey(recordId, key + kTextKeyRecordIdOffset);
}

// ---- parameters of the cursor ------------------------------------------------------------------

void TCursorTextIndex::LoadTextIndexParams() {
  if (TextParamsLoaded) return;
  if (remote_) {
    // A server too old to send them gives none: no stop words, empty sets.
    StopWords = TLanguageStringList(c_.Layout().LocaleID, c_.Layout().SortID);
    SpaceChars.fill(0);
    IncludeChars.fill(0);
    remote_->RemoteLoadTextIndexParams(StopWords, SpaceChars, IncludeChars);
  } else {
    RequireOpen();
    TOrderKeeper keep(c_);
    ReadTextIndexParams();
  }
  TextParamsLoaded = true;
}

void TCursorTextIndex::ReadTextIndexParams() {
  RequireOpen();
  TOperationScope scope(c_.Locks());
  StopWords = TLanguageStringList(c_.GetTable()->DataFile().GetLocaleId(), c_.GetTable()->DataFile().GetSortOrderId());
  SpaceChars.fill(0);
  IncludeChars.fill(0);
  c_.SetIndexSlot(kTextIndexSlot);
  for (int attempt = 0;; ++attempt) {
    try {
      ReadTextParamPages();
      break;
    } catch (const TCursorRestartTag&) {
      // The table changed under the read: start again from the first page.
      StopWords.Clear();
      SpaceChars.fill(0);
      IncludeChars.fill(0);
      if (attempt >= kMaxPageRestarts) RaiseError(LDB_INDEXCORRUPT);
    }
  }
  TextParamsModified = false;
}

void TCursorTextIndex::ReadTextParamPages() {
  TPageRef page(c_.GetTable()->IndexFile());
  bool retry = false;
  if (!c_.GetTable()->IndexFile().GetDataRootPage(c_, page.Out(), retry)) {
    if (retry) throw TCursorRestartTag{};
    GetDefaultTextIndexParams(StopWords, SpaceChars, IncludeChars);
    return;
  }
  std::unordered_set<std::uint32_t> seen;
  auto checkPage = [&] {
    if (page->Kind != pkRawData || page->Buffer.size() < std::size_t(kIndexPageSize) ||
        !seen.insert(page->PageNumber).second)
      RaiseError(LDB_INDEXCORRUPT);
  };
  checkPage();
  std::int64_t at = 0;
  // Brings the next piece of size bytes onto one page and answers where it starts.
  auto piece = [&](std::int64_t size) -> const std::uint8_t* {
    if (!PieceFits(at, size)) {
      const std::uint32_t next = page->NextPage;
      if (next == 0 || !c_.GetTable()->IndexFile().ValidPageLink(kTextIndexSlot, next)) RaiseError(LDB_INDEXCORRUPT);
      page.Release();
      if (!c_.IndexWalk().GetPage(std::int32_t(next), page.Out())) throw TCursorRestartTag{};
      checkPage();
      at = 0;
    }
    const std::uint8_t* data = page->GetData() + at;
    at += size;
    return data;
  };
  auto length = [&](std::int64_t limit) {
    const std::int32_t n = std::int32_t(LoadLE32(piece(4)));
    if (n < 0 || n > kEntryAreaSize || n > limit) RaiseError(LDB_INDEXCORRUPT);
    return n;
  };
  const std::int32_t count = std::int32_t(LoadLE32(piece(4)));
  if (count < 0) RaiseError(LDB_INDEXCORRUPT);
  std::vector<std::pair<std::string, std::intptr_t>> words;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t n = length(kMaxStopWordLength);
    words.emplace_back(TextOf(piece(n), std::size_t(n)), 0);
  }
  for (TTextCharSet* set : {&SpaceChars, &IncludeChars}) {
    if (length(kCharSetItemLength) != kCharSetItemLength) RaiseError(LDB_INDEXCORRUPT);
    std::memcpy(set->data(), piece(kCharSetItemLength), kCharSetItemLength);
  }
  FillSortedWordList(StopWords, words);
}

void TCursorTextIndex::WriteTextIndexParams() {
  if (remote_ || !c_.GetTable()) return;
  const bool takeWriteLock = !c_.GetTable()->HasWriteLock();
  if (takeWriteLock) c_.Locks().BeginWrite();
  try {
    TOrderKeeper keep(c_);
    c_.SetIndexSlot(kTextIndexSlot);
    WriteTextParamPages();
    c_.GetTable()->MarkHeadersModified(false, true, false);
    c_.GetTable()->FlushBuffers(false, false, false, false, false);
  } catch (...) {
    if (takeWriteLock) c_.Locks().EndWrite();
    throw;
  }
  if (takeWriteLock) c_.Locks().EndWrite();
  TextParamsModified = false;
}

void TCursorTextIndex::WriteTextParamPages() {
  TIndexFile& index = c_.GetTable()->IndexFile();
  TPageRef page(index);
  auto takeNewPage = [&](TPageRef& ref) {
    index.NewPage(c_, ref.Out());
    ref->SetKind(pkRawData);
    std::memset(ref->GetData(), 0, kEntryAreaSize);
  };
  bool retry = false;
  const std::int32_t root = index.DataRootPageNumber(kTextIndexSlot);
  if (root == 0 || !index.ValidPageLink(kTextIndexSlot, root) ||
      !c_.GetTable()->IndexFile().GetDataRootPage(c_, page.Out(), retry) || page->Kind != pkRawData) {
    // No chain yet, or a damaged root: a new chain replaces it and whatever
    // the old link named is left alone.
    page.Release();
    takeNewPage(page);
    c_.GetTable()->IndexFile().SetDataRootPage(kTextIndexSlot, std::int32_t(page->PageNumber));
  }
  std::unordered_set<std::uint32_t> written{page->PageNumber};
  page->Dirty = true;
  std::int64_t at = 0;
  auto piece = [&](std::int64_t size) -> std::uint8_t* {
    if (!PieceFits(at, size)) {
      std::memset(page->GetData() + at, 0, std::size_t(kEntryAreaSize - at));
      const std::uint32_t next = page->NextPage;
      TPageRef following(index);
      // An older chain is reused page by page; a link that leads anywhere
      // but to another parameter page is not followed (that page may be
      // live B-tree data).
      if (next != 0 && index.ValidPageLink(kTextIndexSlot, next) && !written.count(next) &&
          c_.GetTable()->IndexFile().GetPage(c_, std::int32_t(next), following.Out()) && following->Kind == pkRawData) {
        following->Dirty = true;
      } else {
        following.Release();
        takeNewPage(following);
        page->SetNextPage(following->PageNumber);
      }
      page->Dirty = true;
      written.insert(following->PageNumber);
      std::swap(page.Out(), following.Out());
      at = 0;
    }
    std::uint8_t* data = page->GetData() + at;
    at += size;
    return data;
  };
  auto putInt = [&](std::int32_t value) { StoreLE32(piece(4), value); };
  auto putBytes = [&](const void* bytes, std::int32_t n) {
    putInt(n);
    if (n > 0) std::memcpy(piece(n), bytes, std::size_t(n));
  };
  putInt(StopWords.Count());
  for (int i = 0; i < StopWords.Count(); ++i) {
    const std::string& word = StopWords[i];
    putBytes(word.data(), std::int32_t(std::min<std::size_t>(word.size(), std::size_t(kMaxStopWordLength))));
  }
  putBytes(SpaceChars.data(), kCharSetItemLength);
  putBytes(IncludeChars.data(), kCharSetItemLength);
  std::memset(page->GetData() + at, 0, std::size_t(kEntryAreaSize - at));
}

const TLanguageStringList& TCursorTextIndex::GetStopWords() {
  LoadTextIndexParams();
  return StopWords;
}

TTextCharSet TCursorTextIndex::GetSpaceChars() {
  LoadTextIndexParams();
  return SpaceChars;
}

TTextCharSet TCursorTextIndex::GetIncludeChars() {
  LoadTextIndexParams();
  return IncludeChars;
}

void TCursorTextIndex::SetTextIndexParams(const TLanguageStringList* stopWords, const TTextCharSet& spaceChars,
                                          const TTextCharSet& includeChars) {
  // A stop word is a short string: a longer one could never be read back
  // (and, longer than any word, never matches one anyway).
  std::vector<std::pair<std::string, std::intptr_t>> words;
  if (stopWords)
    for (int i = 0; i < stopWords->Count(); ++i)
      words.emplace_back((*stopWords)[i].substr(0, std::size_t(kMaxStopWordLength)), 0);
  const std::uint16_t language = c_.GetTable() ? c_.GetTable()->DataFile().GetLocaleId() : c_.Layout().LocaleID;
  const std::uint16_t sort = c_.GetTable() ? c_.GetTable()->DataFile().GetSortOrderId() : c_.Layout().SortID;
  // Tables are mostly given the same words again (the defaults): the last
  // list sorted by the locale compare is kept per thread.
  struct TLastSorted {
    bool Made = false;
    std::uint16_t Language = 0, Sort = 0;
    std::vector<std::pair<std::string, std::intptr_t>> Given;
    TLanguageStringList Sorted;
  };
  thread_local TLastSorted last;
  if (last.Made && last.Language == language && last.Sort == sort && last.Given == words) {
    StopWords = last.Sorted;
  } else {
    StopWords = TLanguageStringList(language, sort);
    FillSortedWordList(StopWords, words);
    last.Made = true;
    last.Language = language;
    last.Sort = sort;
    last.Given = std::move(words);
    last.Sorted = StopWords;
  }
  SpaceChars = spaceChars;
  IncludeChars = includeChars;
  // Installed parameters must not be replaced by a later load from the file.
  TextParamsLoaded = true;
  TextParamsModified = true;
}

void TCursorTextIndex::ExtractWords(std::string_view text, bool allowWildcard, TLanguageStringList& words) {
  LoadTextIndexParams();
  words.LanguageId = std::int16_t(c_.Layout().LocaleID);
  words.SortId = std::int16_t(c_.Layout().SortID);
  ExtractTextWords(text, words, allowWildcard, IncludeChars, SpaceChars);
}

bool TCursorTextIndex::TextMarksKept() const {
  return c_.GetTable() != nullptr && c_.GetTable()->IndexFile().GetIndexDescriptor(kTextIndexSlot).TextMarks();
}

void TCursorTextIndex::ExtractKeyWords(std::string_view text, TLanguageStringList& words) {
  ExtractWords(text, false, words);
  if (!TextMarksKept() || !TextIrregularForIndex(text, IncludeChars, SpaceChars)) return;
  // A text of stop words alone has no key to hide a match behind.
  for (int i = 0; i < words.Count(); ++i)
    if (!words[i].empty() && !IsStopWord(words[i])) {
      words.Add(std::string());
      return;
    }
}

bool TCursorTextIndex::IsStopWord(const std::string& word) const {
  int index = 0;
  return StopWords.Find(word, index);
}

// ---- keys of records -----------------------------------------------------------------------

bool TCursorTextIndex::IsTextIndexField(int fieldNo) const {
  return c_.GetTable() && TextIndexHoldsField(c_.GetTable()->IndexFile(), fieldNo);
}

// A restructure's new table still carries the old field numbers: its keys
// take the field's position, which the restructure then makes its number.
std::uint16_t TCursorTextIndex::TextKeyField(int indexField) const {
  const TFieldDescriptor& d = c_.Index().Fields[std::size_t(indexField)];
  return c_.GetOptions().RestructureMode ? d.FoundPosition() : d.Number();
}

std::string TCursorTextIndex::StoredMemoText(std::uint16_t fieldNumber, std::uint8_t const* record) {
  std::vector<std::uint8_t> copy(record, record + c_.Layout().RecordSize);
  std::int64_t size = 0;
  if (const TErrorCode code = c_.Blobs().OpenBlob(fieldNumber, copy.data(), size, false, true))
    RaiseError(code);
  std::string text;
  TFieldDescriptor d;
  TBlobBuffer* buffer = nullptr;
  if (c_.Blobs().OpenedBlob(fieldNumber, copy.data(), true, d, buffer) == LDB_NONE)
    text = TextOf(buffer->GetData(), std::size_t(buffer->GetSize()));
  if (const TErrorCode code = c_.Blobs().FreeBlob(fieldNumber, copy.data(), false, true)) RaiseError(code);
  return text;
}

std::vector<TCursorTextIndex::TFieldText> TCursorTextIndex::RecordTexts(const std::uint8_t* record, TMemoText memo) {
  const std::size_t count = std::min<std::size_t>(c_.Index().FieldCount, c_.Index().Fields.size());
  std::vector<std::uint16_t> keyFields(count);
  for (std::size_t i = 0; i < count; ++i) keyFields[i] = TextKeyField(int(i));
  return RecordTexts(std::span<const TFieldDescriptor>(c_.Index().Fields.data(), count), keyFields, record, memo);
}

// The field must lie inside the record: descriptors come from the file.
bool TCursorTextIndex::StringFieldText(const TFieldDescriptor& d, const std::uint8_t* record, std::string& text) const {
  const std::size_t at = d.Offset(), size = d.StoredSize();
  if (at + 1 + size > c_.Layout().RecordSize) RaiseError(LDB_FILECORRUPT);
  text.clear();
  if (record[at] == 0) return false;
  const char* value = reinterpret_cast<const char*>(record + at + 1);
  text.assign(value, strnlen(value, size));
  return true;
}

std::vector<TCursorTextIndex::TFieldText> TCursorTextIndex::RecordTexts(std::span<const TFieldDescriptor> fields,
                                                                        std::span<const std::uint16_t> keyFields,
                                                                        const std::uint8_t* record, TMemoText memo) {
  std::vector<TFieldText> texts;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& d = fields[i];
    const std::uint16_t keyField = keyFields[i];
    if (d.Type() == kFieldString) {
      std::string text;
      if (StringFieldText(d, record, text)) texts.push_back({keyField, std::move(text)});
    } else if (d.IsBlob() && d.Subtype() == kSubtypeMemo) {
      if (memo == TMemoText::Stored) {
        texts.push_back({keyField, StoredMemoText(d.Number(), record)});
        continue;
      }
      for (const TCursorBlobs::TOpenBlob& open : c_.Blobs().OpenBuffers()) {
        const TBlobBuffer& buffer = *open.Buffer;
        if (buffer.FieldNumber != d.Number() || !buffer.Modified) continue;
        if (memo == TMemoText::ModifiedData)
          texts.push_back({keyField, TextOf(buffer.GetData(), std::size_t(buffer.GetSize()))});
        else
          texts.push_back({keyField, TextOf(buffer.GetOriginalData().data(), buffer.GetOriginalData().size())});
      }
    }
  }
  return texts;
}

void TCursorTextIndex::InsertWordKeys(std::uint16_t keyField, const TLanguageStringList& words, std::int32_t recordId,
                                      std::int32_t link) {
  std::uint8_t key[kTextKeySize];
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, keyField, words[i], recordId, key);
    c_.Maintenance().InsertKey(key, link);
  }
}

void TCursorTextIndex::RemoveWordKeys(std::uint16_t keyField, const TLanguageStringList& words, std::int32_t recordId) {
  std::uint8_t key[kTextKeySize];
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, keyField, words[i], recordId, key);
    c_.Maintenance().RemoveKey(key);
  }
}

void TCursorTextIndex::InsertRecordTextKeys(const std::uint8_t* record, TMemoText memo) {
  if (!HasTextIndex(c_.GetTable())) return;
  LoadTextIndexParams();
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  const std::int32_t id = GetRecordIDOf(record);
  const std::int32_t link = GetRecordLinkOf(record);
  TLanguageStringList words;
  for (const TFieldText& field : RecordTexts(record, memo)) {
    ExtractKeyWords(field.Text, words);
    InsertWordKeys(field.KeyField, words, id, link);
  }
}

// A new record: its memos as the open buffers hold them.
void TCursorTextIndex::AddRecordTextKeys(const std::uint8_t* record) {
  InsertRecordTextKeys(record, TMemoText::ModifiedData);
}

// An append run gathers the text keys with the others and builds their tree
// in one sorted pass at its end: inserting a record's words one by one
// costs a descent of the tree per word.
void TCursorTextIndex::DeferTextKeys(TTableMaintenance::TDeferredKeys& deferred, std::int64_t records) {
  if (!HasTextIndex(c_.GetTable())) return;
  // A guess of the words per record; more only make the list grow. Keys
  // beyond the memory for them are gathered in parts, each filed when the
  // next would not fit (GatherAppendTextKeys).
  constexpr std::int64_t kWordsPerRecord = 16;
  const std::int64_t memory = c_.Maintenance().IndexBuildMemory;
  if (memory < TTextKeyRun::kBytesPerKey) return;
  const std::int64_t words =
      std::min(std::max<std::int64_t>(records, 0) * kWordsPerRecord, memory / TTextKeyRun::kBytesPerKey);
  LoadTextIndexParams();
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  const std::size_t count = std::min<std::size_t>(c_.Index().FieldCount, c_.Index().Fields.size());
  deferred.TextFields.assign(c_.Index().Fields.begin(), c_.Index().Fields.begin() + std::ptrdiff_t(count));
  deferred.TextKeyFields.resize(count);
  for (std::size_t i = 0; i < count; ++i) deferred.TextKeyFields[i] = TextKeyField(int(i));
  if (c_.GetTable()->IndexFile().SlotInfo(kTextIndexSlot).KeySize != kTextKeySize) return;
  auto text = std::make_unique<TTextKeyRun>(std::size_t(kTextKeySize));
  text->Reserve(std::size_t(words));
  deferred.Text = std::move(text);
}

void TCursorTextIndex::GatherAppendTextKeys(const std::uint8_t* record) {
  TTableMaintenance::TDeferredKeys& d = *c_.Maintenance().DeferredKeys();
  // Keys of an append that did not stand go.
  TTextKeyRun& keys = *d.Text;
  keys.Truncate(d.TextKept);
  // Keys that outgrew the memory for them go into the tree, sorted, and the
  // run gathers on. (A run held for a transaction is built whole instead,
  // once its keys outgrow the memory: reading the tree here would end it.)
  if (keys.MemoryBytes() > c_.Maintenance().IndexBuildMemory && c_.GetTable()->IndexFile().HeldKeysOwner() != &c_) {
    TOrderKeeper keep(c_);
    c_.Maintenance().FileTextKeys(keys);
    keys.Clear();
    d.TextKept = 0;
  }
  const std::int32_t id = GetRecordIDOf(record);
  const std::int32_t link = GetRecordLinkOf(record);
  std::uint8_t key[kTextKeySize];
  // Without a language, spellings equal without case are the ones whose
  // upper case is equal: a word's key stands for every spelling of it, so
  // each spelling is looked up, not sorted and merged with the record's
  // others. (A zero byte in a word ends its compare but not its key.)
  const bool plainWords = c_.Layout().LocaleID == kAnsiStandardLanguage && !InCharSet(IncludeChars, 0);
  EncodeIntegerKey(id, key + kTextKeyRecordIdOffset);
  const std::uint32_t tail = base::LoadBE32(key + kTextKeyRecordIdOffset);
  std::string spelling;
  std::vector<std::uint32_t> taken;
  int marksKept = -1;
  for (const TFieldText& field : RecordTexts(d.TextFields, d.TextKeyFields, record, TMemoText::ModifiedData)) {
    if (!plainWords) {
      TLanguageStringList words;
      ExtractKeyWords(field.Text, words);
      for (int i = 0; i < words.Count(); ++i) {
        if (IsStopWord(words[i])) continue;
        BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, field.KeyField, words[i], id, key);
        keys.Add(key, link);
      }
      continue;
    }
    // Of the spellings of one word the first decides, as in ExtractKeyWords.
    taken.clear();
    bool filed = false;
    const auto file = [&](std::string_view word) {
      spelling.assign(reinterpret_cast<const char*>(&field.KeyField), sizeof field.KeyField);
      spelling.append(word);
      const TTextKeyRun::TWordForm* form = keys.FindForm(spelling);
      if (!form) {
        BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, field.KeyField, word, id, key);
        form = &keys.KeepForm(spelling, key, IsStopWord(std::string(word)));
      }
      if (std::find(taken.begin(), taken.end(), form->Word) != taken.end()) return;
      taken.push_back(form->Word);
      if (form->Stop) return;
      keys.AddWord(form->Word, tail, link);
      if (!word.empty()) filed = true;
    };
    ForEachTextWord(field.Text, false, IncludeChars, SpaceChars, file);
    if (!filed) continue;
    if (marksKept < 0) marksKept = TextMarksKept() ? 1 : 0;
    if (marksKept == 1 && TextIrregularForIndex(field.Text, IncludeChars, SpaceChars)) file(std::string_view());
  }
}

bool TCursorTextIndex::UpdateRecordTextKeys(const std::uint8_t* newRecord, const std::uint8_t* oldRecord) {
  if (!HasTextIndex(c_.GetTable())) return false;
  LoadTextIndexParams();
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  struct TChange {
    std::uint16_t KeyField;
    std::string Old;
    std::string New;
  };
  std::vector<TChange> changes;
  for (int i = 0; i < c_.Index().FieldCount; ++i) {
    const TFieldDescriptor& d = c_.Index().Fields[std::size_t(i)];
    const std::uint16_t keyField = TextKeyField(i);
    if (d.Type() == kFieldString) {
      std::string oldText, newText;
      const bool oldNull = !StringFieldText(d, oldRecord, oldText), newNull = !StringFieldText(d, newRecord, newText);
      if (oldNull && newNull) continue;
      changes.push_back({keyField, std::move(oldText), std::move(newText)});
    } else if (d.IsBlob() && d.Subtype() == kSubtypeMemo) {
      const TBlobBuffer* modified = nullptr;
      for (const TCursorBlobs::TOpenBlob& open : c_.Blobs().OpenBuffers())
        if (open.Buffer->FieldNumber == d.Number() && open.Buffer->Modified) modified = open.Buffer.get();
      const std::size_t at = d.Offset();
      const bool oldNull = at < std::size_t(c_.Layout().RecordSize) && oldRecord[at] == 0;
      const bool newNull = at < std::size_t(c_.Layout().RecordSize) && newRecord[at] == 0;
      if (oldNull != newNull) {
        // A memo set to NULL (or back) need not have read its text into a
        // buffer: the text on file gives the words that go (or come back).
        const std::string newText = newNull   ? std::string()
                                    : modified ? TextOf(modified->GetData(), std::size_t(modified->GetSize()))
                                               : StoredMemoText(d.Number(), newRecord);
        changes.push_back({keyField, oldNull ? std::string() : StoredMemoText(d.Number(), oldRecord), newText});
      } else if (modified) {
        changes.push_back({keyField, TextOf(modified->GetOriginalData().data(), modified->GetOriginalData().size()),
                           TextOf(modified->GetData(), std::size_t(modified->GetSize()))});
      }
    }
  }
  // Reading a stored memo may have moved the cursor to another index.
  c_.SetIndexSlot(kTextIndexSlot);
  const std::int32_t oldId = GetRecordIDOf(oldRecord);
  const std::int32_t newId = GetRecordIDOf(newRecord);
  const std::int32_t link = GetRecordLinkOf(newRecord);
  bool changed = false;
  TLanguageStringList oldWords, newWords;
  for (const TChange& change : changes) {
    ExtractKeyWords(change.Old, oldWords);
    ExtractKeyWords(change.New, newWords);
    if (oldId == newId) {
      // Words in both texts keep their keys.
      TLanguageStringList keptOld(c_.Layout().LocaleID, c_.Layout().SortID);
      for (int i = 0; i < oldWords.Count(); ++i) {
        int at = 0;
        if (newWords.Find(oldWords[i], at)) {
          newWords.Delete(at);
        } else {
          keptOld.Append(oldWords[i], oldWords.ObjectAt(i));
        }
      }
      oldWords = std::move(keptOld);
    }
    for (int i = 0; i < oldWords.Count() && !changed; ++i) changed = !IsStopWord(oldWords[i]);
    for (int i = 0; i < newWords.Count() && !changed; ++i) changed = !IsStopWord(newWords[i]);
    RemoveWordKeys(change.KeyField, oldWords, oldId);
    InsertWordKeys(change.KeyField, newWords, newId, link);
  }
  return changed;
}

void TCursorTextIndex::DeleteRecordTextKeys(const std::uint8_t* record) {
  if (!HasTextIndex(c_.GetTable())) return;
  LoadTextIndexParams();
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  const std::int32_t id = GetRecordIDOf(record);
  TLanguageStringList words;
  for (const TFieldText& field : RecordTexts(record, TMemoText::ModifiedOriginal)) {
    ExtractKeyWords(field.Text, words);
    RemoveWordKeys(field.KeyField, words, id);
  }
}

// Repair and restructure: the memos as stored.
void TCursorTextIndex::RebuildRecordTextKeys(const std::uint8_t* record) {
  InsertRecordTextKeys(record, TMemoText::Stored);
}

bool TCursorTextIndex::RecordTextKeysPresent(const std::uint8_t* record, std::int64_t* keys) {
  if (keys) *keys = 0;
  if (!HasTextIndex(c_.GetTable())) return true;
  LoadTextIndexParams();
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  const std::int32_t id = GetRecordIDOf(record);
  const std::int32_t link = GetRecordLinkOf(record);
  TLanguageStringList words;
  // Words cut to the key's length may give one key twice: it is one entry.
  std::vector<std::array<std::uint8_t, kTextKeySize>> built;
  for (const TFieldText& field : RecordTexts(record, TMemoText::Stored)) {
    ExtractKeyWords(field.Text, words);
    for (int i = 0; i < words.Count(); ++i) {
      if (IsStopWord(words[i])) continue;
      std::array<std::uint8_t, kTextKeySize>& key = built.emplace_back();
      BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, field.KeyField, words[i], id, key.data());
      if (!c_.Maintenance().VerifyKey(key.data(), link)) return false;
    }
  }
  if (keys) {
    std::sort(built.begin(), built.end());
    *keys = std::int64_t(std::unique(built.begin(), built.end()) - built.begin());
  }
  return true;
}

// ---- index look-up for filters ----------------------------------------------------------------

void TCursorTextIndex::AddTextWordRecords(int fieldNo, std::string_view word, TRecordsBitmap& bitmap) {
  RequireOpen();
  TOperationScope scope(c_.Locks());
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  const bool prefix = !word.empty() && word.back() == '*';
  if (prefix) word.remove_suffix(1);
  std::uint8_t low[kTextKeySize];
  BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, std::uint16_t(fieldNo), word, INT32_MIN, low);
  const char* wanted = reinterpret_cast<const char*>(low + kTextKeyWordOffset);
  const std::uint16_t wantedLength = std::uint16_t(strnlen(wanted, kMaxTextWordLength));
  // Whether an entry at or after the low key still holds the word.
  auto matches = [&](const std::uint8_t* key) {
    if (std::memcmp(key, low, kTextKeyWordOffset) != 0) return false;
    const char* stored = reinterpret_cast<const char*>(key + kTextKeyWordOffset);
    if (prefix)
      return wantedLength == 0 ||
             CompareLocaleStrings(c_.Layout().LocaleID, c_.Layout().SortID, stored, false, wantedLength, wanted) == 0;
    return CompareLocaleStrings(c_.Layout().LocaleID, c_.Layout().SortID, stored, false, kTextKeyWordBytes, wanted) == 0;
  };
  std::vector<std::int32_t> links;
  std::vector<std::uint32_t> ids;
  const auto collect = [&](bool) {
    keep.WalkTextKeys(low, links, ids, [&](const std::uint8_t* key, std::uint8_t*, bool) {
      return matches(key) ? TOrderKeeper::TStep::kTake : TOrderKeeper::TStep::kStop;
    });
  };
  CollectRecordLinks(collect, links, ids, bitmap.Size(), false);
  for (const std::int32_t n : links)
    if (n >= 1 && n <= bitmap.Size()) bitmap.SetBit(n);
}

bool TCursorTextIndex::AddTextPartRecords(int fieldNo, std::string_view part, TRecordsBitmap& bitmap, bool cutWords,
                                          bool unchecked) {
  RequireOpen();
  TOperationScope scope(c_.Locks());
  TOrderKeeper keep(c_);
  c_.SetIndexSlot(kTextIndexSlot);
  std::uint8_t low[kTextKeySize];
  BuildTextKey(c_.Layout().LocaleID, c_.Layout().SortID, std::uint16_t(fieldNo), {}, INT32_MIN, low);
  // Entries of one word stand together: a word that does not hold the part
  // is stepped over entry by entry for a while, then passed with a descent.
  constexpr int kStepsBeforeDescent = 16;
  std::vector<std::int32_t> links;
  std::vector<std::uint32_t> ids;
  std::array<char, kTextKeyWordBytes> word{};
  bool wanted = false;
  int steps = 0;
  const auto visit = [&](const std::uint8_t* key, std::uint8_t* from, bool first) {
    if (first) {
      word.fill(0);
      wanted = false;
      steps = 0;
    }
    if (std::memcmp(key, low, kTextKeyWordOffset) != 0) return TOrderKeeper::TStep::kStop;
    const char* stored = reinterpret_cast<const char*>(key + kTextKeyWordOffset);
    if (std::memcmp(stored, word.data(), kTextKeyWordBytes) != 0) {
      std::memcpy(word.data(), stored, kTextKeyWordBytes);
      const std::string_view text(word.data(), strnlen(word.data(), kMaxTextWordLength));
      wanted = (cutWords && text.size() >= std::size_t(kMaxTextWordLength)) ||
               text.find(part) != std::string_view::npos;
      steps = 0;
    }
    if (wanted) return TOrderKeeper::TStep::kTake;
    if (++steps <= kStepsBeforeDescent) return TOrderKeeper::TStep::kPass;
    // Past every entry of this word: its key with the highest record ID.
    std::memcpy(from, key, kTextKeyRecordIdOffset);
    std::memset(from + kTextKeyRecordIdOffset, 0xFF, kTextKeySize - kTextKeyRecordIdOffset);
    return TOrderKeeper::TStep::kDescend;
  };
  TRecordsBitmap found;
  const auto collect = [&](bool direct) {
    if (direct && found.Size() != bitmap.Size()) found.SetSize(bitmap.Size());
    keep.WalkTextKeys(low, links, ids, visit, direct ? &found : nullptr);
  };
  const bool taken = CollectRecordLinks(collect, links, ids, bitmap.Size(), unchecked);
  if (taken) bitmap.OrWith(found);
  for (const std::int32_t n : links)
    if (n >= 1 && n <= bitmap.Size()) bitmap.SetBit(n);
  return taken;
}

bool TCursorTextIndex::CollectRecordLinks(const std::function<void(bool)>& collect, const std::vector<std::int32_t>& links,
                                          const std::vector<std::uint32_t>& ids, std::int32_t last,
                                          bool unchecked) {
  TDataTable& table = *c_.GetTable();
  const bool exclusive = WritersShutOut(c_);
  // Under the read lock no writer runs, and the lock re-reads changed
  // headers (dropping stale caches) as it is taken.
  const bool hadLock = table.HasReadLock();
  table.ReadLock();
  const bool tookLock = !hadLock && table.HasReadLock();
  // With no writer able to run during the walk, the entries stand for the
  // records as they are now: a hit's record is read only when a page shows
  // it, not once per hit to check its ID.
  const bool steady = unchecked && (exclusive || table.HasReadLock() || table.HasHeldReadLock() || table.TableLocked() ||
                      table.HasTransactionLock() || table.HasWriteLock());
  bool fit = false;
  try {
    collect(steady);
    fit = steady || LinkedRecordsFit(links, ids, last);
  } catch (...) {
    if (tookLock) table.ReadUnlock();
    throw;
  }
  if (tookLock) table.ReadUnlock();
  if (!fit) RaiseError(LDB_INDEXCORRUPT);
  return steady;
}

bool TCursorTextIndex::LinkedRecordsFit(const std::vector<std::int32_t>& links, const std::vector<std::uint32_t>& ids,
                                        std::int32_t last) {
  TDataFile& file = c_.GetTable()->DataFile();
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::int32_t n = links[i];
    if (n < 1 || n > last) continue;
    // The prefix alone: the deleted flag, the number and the record ID.
    std::uint8_t prefix[kRecordPrefixSize] = {};
    std::size_t copied = 0;
    // A change by another process met on the way counts as a mismatch: the
    // check under the read lock settles it.
    if (!file.CopyRecord(&c_, n, true, true, prefix, sizeof prefix, copied)) return false;
    if (copied < sizeof prefix) continue;
    std::uint8_t id[kRecordIdKeySize];
    EncodeIntegerKey(GetRecordIDOf(prefix), id);
    if (prefix[0] != 0 || std::uint32_t(LoadLE32(id)) != ids[i]) return false;
  }
  return true;
}

// ---- TEXTSEARCH and TEXTOCCURS ------------------------------------------------------------------

namespace {

// The range of items of a sorted list whose first n characters equal the
// prefix: they stand together, around the one a search finds.
std::pair<int, int> PrefixRange(const TLanguageStringList& list, const std::string& prefix) {
  if (prefix.empty()) return {0, list.Count()};
  const std::uint16_t n = std::uint16_t(prefix.size());
  int at = 0;
  if (!list.FindPrefix(prefix, at, n)) return {0, 0};
  auto same = [&](int i) {
    return CompareLocaleStrings(std::uint16_t(list.LanguageId), std::uint16_t(list.SortId), list[i].c_str(), true, n,
                                prefix.c_str()) == 0;
  };
  int first = at, last = at + 1;
  while (first > 0 && same(first - 1)) --first;
  while (last < list.Count() && same(last)) ++last;
  return {first, last};
}

}  // namespace

bool TCursorTextIndex::TextSearch(std::uint16_t /*fieldNumber*/, std::string_view search, std::string_view text) {
  TLanguageStringList searchWords, fieldWords;
  ExtractWords(search, true, searchWords);
  ExtractWords(text, false, fieldWords);
  for (int i = 0; i < searchWords.Count(); ++i) {
    const std::string& word = searchWords[i];
    if (word.back() == '*') {
      const auto [first, last] = PrefixRange(fieldWords, word.substr(0, word.size() - 1));
      if (first == last) return false;
      continue;
    }
    if (IsStopWord(word)) continue;
    int at = 0;
    if (!fieldWords.Find(word, at)) return false;
  }
  return true;
}

std::int32_t TCursorTextIndex::TextOccurs(std::uint16_t /*fieldNumber*/, std::string_view search,
                                          std::string_view text) {
  TLanguageStringList searchWords, fieldWords;
  ExtractWords(search, true, searchWords);
  ExtractWords(text, false, fieldWords);
  std::int64_t total = 0;
  for (int i = 0; i < searchWords.Count(); ++i) {
    const std::string& word = searchWords[i];
    if (word.back() == '*') {
      const auto [first, last] = PrefixRange(fieldWords, word.substr(0, word.size() - 1));
      for (int k = first; k < last; ++k) total += fieldWords.ObjectAt(k);
      continue;
    }
    if (IsStopWord(word)) continue;
    int at = 0;
    if (fieldWords.Find(word, at)) total += fieldWords.ObjectAt(at);
  }
  return std::int32_t(std::min<std::int64_t>(total, INT32_MAX));
}

// The expression evaluator asks the cursor; the rules are the index's.
bool TDataCursor::TextSearch(std::uint16_t fieldNumber, std::string_view search, std::string_view text) {
  return textIndexPart_->TextSearch(fieldNumber, search, text);
}

std::int32_t TDataCursor::TextOccurs(std::uint16_t fieldNumber, std::string_view search, std::string_view text) {
  return textIndexPart_->TextOccurs(fieldNumber, search, text);
}

}  // namespace ldb

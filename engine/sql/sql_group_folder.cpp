/*
 * Folds result rows into one kept row per group while they arrive. For decides whether the query
 * qualifies and records where each key part lies in a result row. Fold then finds a row's group
 * through KeyHash and SameKey and has the builder fold the row into it, or starts a new group,
 * until a limit makes it return false. WriteGroups comes last and appends the kept rows in the
 * order their groups began, so ordering them is left to the caller. The slots hold group numbers
 * rather than pointers, because the kept rows move as their buffer grows.
 */
#include "engine/sql/sql_group_folder.h"

#include <cstring>

#include "engine/cursor/cursor_changes.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/services/locales.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/sql/sql_statement_model.h"

namespace ldb {

namespace {

// Past this many groups, or this much room for their rows, the rows go to
// the sort, which keeps them on file.
constexpr std::size_t kMaxGroups = 1 << 20;
// 64 MiB, which rows wider than 64 bytes reach before the group limit: at 1000 bytes a row, the
// 67109th group is refused.
constexpr std::size_t kMaxKeptBytes = std::size_t(64) << 20;

std::uint64_t Mix(std::uint64_t h, std::uint64_t word) {
  h ^= word + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

std::uint64_t MixBytes(std::uint64_t h, const std::uint8_t* bytes, std::size_t size) {
  while (size >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    h = Mix(h, word);
    bytes += 8;
    size -= 8;
  }
  // The count of leftover bytes goes in ahead of them, so tails of different lengths give
  // different words: "AB" leaves 0x024142. At most seven bytes remain, so count and bytes fit in
  // 64 bits.
  std::uint64_t tail = size;
  for (std::size_t i = 0; i < size; ++i) tail = (tail << 8) | bytes[i];
  return Mix(h, tail);
}

}  // namespace

std::unique_ptr<TGroupFolder> TGroupFolder::For(TDataQuery& query, TResultBuilder& builder) {
  TDataCursor* result = query.Outcome().ResultCursorObject;
  if (!query.Grouped() || query.AggregateOnly() || query.Distinct() || query.HasUnion() || query.UnionBranch() ||
      query.Road().HasBlobColumns || query.Road().HasComputedBlob || result == nullptr || result->IsRemote() ||
      HasComputedFields(*result) || query.GroupBy().empty())
    return nullptr;
  // A running sum carries on from one group to the next, so it depends on an order the hash table
  // does not have.
  for (const auto& column : query.Columns())
    if (column->Aggregate == agRunSum) return nullptr;
  std::vector<TPart> parts;
  for (const auto& item : query.GroupBy()) {
    const int field = item->ColumnNumber;
    if (field < 1 || field > result->Layout().FieldCount) return nullptr;
    const TFieldDescriptor& d = result->Fields().GetFieldDescriptor(field);
    switch (d.Type()) {
      case kFieldSmallint:
      case kFieldInteger:
      case kFieldWord:
      case kFieldLargeint:
      case kFieldDate:
      case kFieldTime: break;
      case kFieldString:
        // Other languages' orders may hold different texts equal.
        if (result->Layout().LocaleID != kAnsiStandardLanguage || d.CharCase() != 0) return nullptr;
        break;
      default: return nullptr;
    }
    TPart part{.At = d.Offset(), .Size = d.StoredSize(), .Nullable = !d.IsAutoInc(), .Text = d.Type() == kFieldString};
    if (d.IsAutoInc()) part.Size = 4;
    // KeyHash and SameKey read the parts without bounds checks, so a field reaching past the
    // record is refused here. A nullable four-byte field at offset 10 needs a record of at least
    // 15 bytes.
    if (part.At + (part.Nullable ? 1 : 0) + part.Size > result->Layout().RecordSize) return nullptr;
    parts.push_back(part);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TGroupFolder>(new TGroupFolder(query, builder, *result, std::move(parts)));
}

TGroupFolder::TGroupFolder(TDataQuery& query, TResultBuilder& builder, TDataCursor& result, std::vector<TPart> parts)
    : Query(query), Builder(builder), Result(result), Parts(std::move(parts)), RecordSize(result.Layout().RecordSize) {}

// A NULL part hashes and compares apart from every value; a text up to its
// terminator (no terminator inside it), whatever lies after.
std::uint32_t TGroupFolder::KeyHash(const std::uint8_t* record) const {
  std::uint64_t h = 0;
  for (const TPart& part : Parts) {
    if (part.Nullable && record[part.At] == 0) {
      h = Mix(h, 0x51ed27);
      continue;
    }
    const std::uint8_t* value = record + part.At + (part.Nullable ? 1 : 0);
    const std::size_t size =
        part.Text ? strnlen(reinterpret_cast<const char*>(value), part.Size) : part.Size;
    h = MixBytes(h, value, size);
  }
  return static_cast<std::uint32_t>(h >> 32);
}

bool TGroupFolder::SameKey(const std::uint8_t* a, const std::uint8_t* b) const {
  for (const TPart& part : Parts) {
    if (part.Nullable) {
      if ((a[part.At] == 0) != (b[part.At] == 0)) return false;
      if (a[part.At] == 0) continue;
    }
    const std::uint8_t* x = a + part.At + (part.Nullable ? 1 : 0);
    const std::uint8_t* y = b + part.At + (part.Nullable ? 1 : 0);
    // Texts must agree in length before their bytes are compared, otherwise "ab" would match the
    // start of "abc".
    if (part.Text) {
      const std::size_t size = strnlen(reinterpret_cast<const char*>(x), part.Size);
      if (size != strnlen(reinterpret_cast<const char*>(y), part.Size) || std::memcmp(x, y, size) != 0) return false;
    } else if (std::memcmp(x, y, part.Size) != 0) {
      return false;
    }
  }
  return true;
}

void TGroupFolder::Grow() {
  // The size stays a power of two, so the mask can stand in for a modulo.
  std::vector<TSlot> grown(slots_.empty() ? 1024 : slots_.size() * 2);
  const std::size_t mask = grown.size() - 1;
  for (const TSlot& slot : slots_) {
    if (slot.Group == 0) continue;
    // The groups already differ, so the stored hash is enough to place a slot and no kept row is
    // read.
    std::size_t i = slot.Hash & mask;
    while (grown[i].Group != 0) i = (i + 1) & mask;
    grown[i] = slot;
  }
  slots_ = std::move(grown);
}

bool TGroupFolder::Fold(const std::uint8_t* record) {
  // Growing at half full keeps a free slot in the table, without which the probe below would not
  // end. The first call also lands here (0 >= 0) and makes the first 1024 slots; the 513th group
  // brings 2048.
  if (groups_ * 2 >= slots_.size()) Grow();
  const std::uint32_t hash = KeyHash(record);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].Group != 0; i = (i + 1) & mask) {
    if (slots_[i].Hash != hash) continue;
    std::uint8_t* kept = kept_.data() + std::size_t(slots_[i].Group - 1) * RecordSize;
    if (!SameKey(record, kept)) continue;
    Builder.FoldGroupRow(false, record, kept);
    return true;
  }
  // Only a row that would start a group is refused; rows of groups already kept still fold after
  // that.
  if (groups_ >= kMaxGroups || kept_.size() + RecordSize > kMaxKeptBytes) return false;
  slots_[i] = {.Group = static_cast<std::uint32_t>(++groups_), .Hash = hash};
  // An offset is taken because the insert may reallocate the buffer; the row's address is worked
  // out afterwards.
  const std::size_t at = kept_.size();
  kept_.insert(kept_.end(), record, record + RecordSize);
  // The first row of a group starts it, as the sort's grouping does.
  std::uint8_t* kept = kept_.data() + at;
  Builder.FoldGroupRow(true, kept, kept);
  return true;
}

void TGroupFolder::WriteGroups() {
  const bool finish = Query.HasAverage() || Query.Road().HiddenColumnCount > 0;
  const bool having = Query.HasHaving() && Query.Having();
  for (std::size_t at = 0; at < kept_.size(); at += RecordSize) {
    std::uint8_t* row = kept_.data() + at;
    // Done in the kept row itself and before HAVING, whose condition may test an average.
    if (finish) Builder.FinishAverages(row);
    if (having && !Builder.HavingHolds(row)) continue;
    Result.Changes().AppendRecord(row, false);
  }
}

}  // namespace ldb

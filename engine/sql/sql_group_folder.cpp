#include "engine/sql/sql_group_folder.h"

#include <cstring>

#include "engine/services/locales.h"
#include "engine/sql/sql_result_builder.h"
#include "engine/sql/sql_statement_model.h"

namespace ldb {

namespace {

// Past this many groups the rows go to the sort, which keeps them on file.
constexpr std::size_t kMaxGroups = 1 << 16;

}  // namespace

std::unique_ptr<TGroupFolder> TGroupFolder::For(TDataQuery& query, TResultBuilder& builder) {
  TDataCursor* result = query.Outcome().ResultCursorObject;
  if (!query.Grouped() || query.AggregateOnly() || query.Distinct() || query.HasUnion() || query.UnionBranch() ||
      query.Road().HasBlobColumns || query.Road().HasComputedBlob || result == nullptr || result->IsRemote() ||
      HasComputedFields(*result) || query.GroupBy().empty())
    return nullptr;
  for (const auto& column : query.Columns())
    if (column->Aggregate == agRunSum) return nullptr;
  std::vector<TPart> parts;
  for (const auto& item : query.GroupBy()) {
    const int field = item->ColumnNumber;
    if (field < 1 || field > result->GetFieldCount()) return nullptr;
    const TFieldDescriptor& d = result->GetFieldDescriptor(field);
    switch (d.Type()) {
      case kFieldSmallint:
      case kFieldInteger:
      case kFieldWord:
      case kFieldLargeint:
      case kFieldDate:
      case kFieldTime: break;
      case kFieldString:
        // Other languages' orders may hold different texts equal.
        if (result->GetLocaleID() != kAnsiStandardLanguage || d.CharCase() != 0) return nullptr;
        break;
      default: return nullptr;
    }
    TPart part{.At = d.Offset(), .Size = d.StoredSize(), .Nullable = !d.IsAutoInc(), .Text = d.Type() == kFieldString};
    if (d.IsAutoInc()) part.Size = 4;
    if (part.At + (part.Nullable ? 1 : 0) + part.Size > result->GetRecordSize()) return nullptr;
    parts.push_back(part);
  }
  return std::unique_ptr<TGroupFolder>(new TGroupFolder(query, builder, *result, std::move(parts)));
}

TGroupFolder::TGroupFolder(TDataQuery& query, TResultBuilder& builder, TDataCursor& result, std::vector<TPart> parts)
    : Query(query), Builder(builder), Result(result), Parts(std::move(parts)), RecordSize(result.GetRecordSize()) {}

bool TGroupFolder::Fold(const std::uint8_t* record) {
  key_.clear();
  for (const TPart& part : Parts) {
    if (part.Nullable && record[part.At] == 0) {
      key_.push_back('\0');
      continue;
    }
    key_.push_back('\1');
    const auto* value = reinterpret_cast<const char*>(record + part.At + (part.Nullable ? 1 : 0));
    // A text ends at its terminator (no terminator inside it), whatever
    // lies after.
    if (part.Text) key_.append(value, strnlen(value, part.Size)).push_back('\0');
    else key_.append(value, part.Size);
  }
  const auto [at, added] = groups_.try_emplace(key_, kept_.size());
  if (added) {
    if (groups_.size() > kMaxGroups) return false;
    kept_.insert(kept_.end(), record, record + RecordSize);
    // The first row of a group starts it, as the sort's grouping does.
    std::uint8_t* kept = kept_.data() + at->second;
    Builder.FoldGroupRow(true, kept, kept);
    return true;
  }
  Builder.FoldGroupRow(false, record, kept_.data() + at->second);
  return true;
}

void TGroupFolder::WriteGroups() {
  const bool finish = Query.HasAverage() || Query.Road().HiddenColumnCount > 0;
  const bool having = Query.HasHaving() && Query.Having();
  for (std::size_t at = 0; at < kept_.size(); at += RecordSize) {
    std::uint8_t* row = kept_.data() + at;
    if (finish) Builder.FinishAverages(row);
    if (having && !Builder.HavingHolds(row)) continue;
    Result.AppendRecord(row, false);
  }
}

}  // namespace ldb

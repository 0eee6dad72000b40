// GROUP BY folded as the joined rows come: one kept row a group, found by
// its key's stored bytes in a hash table, instead of every row written to
// the result and sorted to bring each group together. Only where groups
// are equal exactly when those bytes are (integers, dates, times, texts of
// the standard language; no floats), no running sum spans the groups, and
// their number stays modest; the run then writes the kept rows and sorts
// those alone into the groups' order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ldb {

class TDataCursor;
class TDataQuery;
class TResultBuilder;

class TGroupFolder {
 public:
  // The folder for the query's grouping, or null where it does not apply.
  static std::unique_ptr<TGroupFolder> For(TDataQuery& query, TResultBuilder& builder);

  // Folds one filled result row into its group; false, with nothing kept,
  // once the groups would be too many to keep.
  bool Fold(const std::uint8_t* record);
  // Each group's kept row, its averages finished and HAVING tested, appended
  // to the result.
  void WriteGroups();

 private:
  struct TPart {
    std::size_t At = 0;
    std::size_t Size = 0;
    bool Nullable = true;
    bool Text = false;
  };
  TGroupFolder(TDataQuery& query, TResultBuilder& builder, TDataCursor& result, std::vector<TPart> parts);

  TDataQuery& Query;
  TResultBuilder& Builder;
  TDataCursor& Result;
  const std::vector<TPart> Parts;
  const std::size_t RecordSize;
  std::string key_;
  std::unordered_map<std::string, std::size_t> groups_;
  // The kept rows, one after another in the order their groups began.
  std::vector<std::uint8_t> kept_;
};

}  // namespace ldb

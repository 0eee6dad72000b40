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
  // A slot of the open table: the group's number plus one (0: free) and
  // its key's hash, so that most misses compare no bytes.
  struct TSlot {
    std::uint32_t Group = 0;
    std::uint32_t Hash = 0;
  };
  TGroupFolder(TDataQuery& query, TResultBuilder& builder, TDataCursor& result, std::vector<TPart> parts);

  // The hash of a row's key and whether two rows' keys are equal, read
  // from the key's stored bytes in the rows.
  std::uint32_t KeyHash(const std::uint8_t* record) const;
  bool SameKey(const std::uint8_t* a, const std::uint8_t* b) const;
  void Grow();

  TDataQuery& Query;
  TResultBuilder& Builder;
  TDataCursor& Result;
  const std::vector<TPart> Parts;
  const std::size_t RecordSize;
  // Open addressing over the kept rows, which hold their groups' keys:
  // no key is copied and no node allocated per group.
  std::vector<TSlot> slots_;
  std::size_t groups_ = 0;
  // The kept rows, one after another in the order their groups began.
  std::vector<std::uint8_t> kept_;
};

}  // namespace ldb

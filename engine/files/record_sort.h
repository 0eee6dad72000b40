// Rewrites every record of a data file in the order of a sort key and
// renumbers them 1, 2, 3, ... (physical number and record ID alike).
//
// While it writes it can drop rows whose key equals the previous row's
// (DISTINCT), fold the rows of a group into one (GROUP BY, through the fold
// callback), drop finished rows that a filter rejects (HAVING) and stop after
// a number of rows. The SQL layer uses it on result tables of its own.
//
// When every record is in the record cache the sort runs in memory;
// otherwise sorted runs of at most 4 MB (and twice the records the cache may
// hold) go to temporary files in the
// session's private folder and are merged; the last run stays in memory, so
// a file of one run's records needs no run file. All input is in memory or in run
// files before the first output write. Run files are created exclusively
// under unique names and removed on every way out, errors included.
//
// Row limit: a negative limit means none; 0 gives no rows; with grouping the
// limit counts complete groups (a group is never cut short by the limit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/data_file.h"

namespace ldb {

// What the sort needs of the table and its session.
class TRecordSortHost {
 public:
  virtual ~TRecordSortHost() = default;
  // Where run files go.
  virtual std::string PrivateDirectory() const = 0;
  // The table's record count after a sort that dropped rows.
  virtual void SetTableRecordCount(std::int32_t count) = 0;
};

struct TSortRequest {
  // Copies of the key fields' descriptors, in key order; a descriptor's
  // SortDescending() marks a descending key field.
  std::vector<TFieldDescriptor> KeyFields;
  std::int64_t RowLimit = -1;
  bool Distinct = false;
  bool Grouping = false;
  // String keys compare upper-cased by the table's locale.
  bool CaseInsensitive = false;
  // The callbacks see record images. Filter: false removes the finished row.
  // Finish completes a row whose group ended. Fold with start true prepares
  // target as the first row of a new group, otherwise folds source into it.
  // An empty function is a callback that was not given.
  std::function<bool(std::uint8_t* row)> Filter;
  std::function<void(std::uint8_t* row)> Finish;
  std::function<void(bool start, const std::uint8_t* source, std::uint8_t* target)> Fold;
};

// Sorts the file's records; the number of output rows.
std::int32_t SortRecords(TDataFile& file, TRecordSortHost& host, const TSortRequest& request);

// The first rows of a stream in the sort's order, kept in memory, so that a
// limited sort need not store the rest. Equal keys go by the record ID field
// of the offered image, as in the sort. Only KeyFields, CaseInsensitive and a
// non-negative RowLimit of the request count; the file gives the record
// layout and the locale.
class TTopRecords {
 public:
  TTopRecords(const TDataFile& file, const TSortRequest& request);
  ~TTopRecords();
  TTopRecords(const TTopRecords&) = delete;
  TTopRecords& operator=(const TTopRecords&) = delete;

  // False when the row would not be kept. Only the key fields and the record
  // ID of the image are read, so a caller may ask before filling the rest.
  bool Admits(const std::uint8_t* record);
  // Whether every slot is taken: until then every row is kept.
  bool Full() const;
  void Offer(const std::uint8_t* record);
  // The kept rows in order, valid until the next Offer.
  std::vector<const std::uint8_t*> Rows() const;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace ldb

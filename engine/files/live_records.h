// Which records of a data file are live (not on its free list), as the last
// cursor that worked it out from the deleted records' keys left it: the next
// cursor of the table copies it instead of walking those keys again, so a
// statement that touches one row does not pay for every deleted record.
//
// Invariants:
//   - The data file moves the version on at every change to which records
//     are live that it can see: a record freed or taken, the free list head
//     or the next record number set, its header read again (another
//     process's change, a rollback, a restructure), its cached records
//     dropped, the file emptied, cut or closed. Callers that change records
//     behind its back (a repair) move it on themselves.
//   - A bitmap is given out only at the version it was kept at, for the same
//     number of physical records and of live ones: a keeper that worked at
//     an older version keeps nothing.
#pragma once

#include <cstdint>

#include "engine/services/records_bitmap.h"

namespace ldb {

class TLiveRecords {
 public:
  TLiveRecords() = default;
  TLiveRecords(const TLiveRecords&) = delete;
  TLiveRecords& operator=(const TLiveRecords&) = delete;

  std::uint64_t Version() const { return version_; }
  void Forget() { ++version_; }
  // Copies the kept bitmap into out when it stands for the records as they
  // are: kept at this version, over `physical` records, `live` of them set.
  bool CopyTo(TRecordsBitmap& out, std::int32_t physical, std::int32_t live) const {
    if (keptAt_ != version_ || kept_.Size() != physical || keptLive_ != live) return false;
    out.Assign(kept_);
    return true;
  }
  // Keeps `bits`, worked out from the table as it was at `version` (read
  // before the work began). Its own count of set records is what CopyTo
  // matches, so a bitmap that does not hold as many live records as the
  // table counts is never given out.
  void Keep(const TRecordsBitmap& bits, std::uint64_t version) {
    if (version != version_) return;
    kept_.Assign(bits);
    keptAt_ = version;
    keptLive_ = kept_.CountSet();
  }
  // The file closed: the bitmap's memory goes too.
  void Release() {
    Forget();
    kept_.SetSize(0);
    keptAt_ = 0;
  }

 private:
  std::uint64_t version_ = 1;
  std::uint64_t keptAt_ = 0;
  std::int32_t keptLive_ = -1;
  TRecordsBitmap kept_;
};

}  // namespace ldb

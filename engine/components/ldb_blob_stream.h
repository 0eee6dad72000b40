// A stream over one BLOB field of the active record of a dataset. The data
// moves through the cursor's open BLOB, which holds the whole BLOB until the
// record is posted or cancelled.
//
// Every engine failure is raised with the table and the field as context,
// never with what an earlier error left in the context.
#pragma once

#include <cstdint>

namespace ldb {

class TField;
class TLDBDataSet;
struct TRecordBuffer;

class TLDBBlobStream {
 public:
  // mode 0 read, 1 write (the BLOB is emptied), 2 read and write.
  TLDBBlobStream(TField& field, int mode);
  ~TLDBBlobStream();
  TLDBBlobStream(const TLDBBlobStream&) = delete;
  TLDBBlobStream& operator=(const TLDBBlobStream&) = delete;

  bool Opened() const { return opened_; }
  // Bytes read; fewer at the end of the BLOB, 0 beyond it or when not opened.
  std::int64_t Read(std::uint8_t* buffer, std::int64_t count);
  std::int64_t Write(const std::uint8_t* buffer, std::int64_t count);
  // origin 0 start, 1 current position, 2 end.
  std::int64_t Seek(std::int64_t offset, int origin);
  std::int64_t Position() const { return position_; }
  std::int64_t Size();
  // Cuts the BLOB at the current position.
  void Truncate();

 private:
  [[noreturn]] void RaiseFieldError(std::uint16_t code) const;
  std::uint16_t OpenBlob(bool write);

  TField& field_;
  TLDBDataSet& dataset_;
  TRecordBuffer* buffer_ = nullptr;
  int fieldNo_ = 0;
  int mode_ = 0;
  bool opened_ = false;
  bool written_ = false;
  std::int64_t position_ = 0;
};

}  // namespace ldb

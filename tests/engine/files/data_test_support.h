// Stand-ins for the table and the cursor that the data and BLOB files call
// back into, and small helpers for their tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/files/blob_chains.h"
#include "engine/files/blob_file.h"
#include "engine/files/data_file.h"
#include "engine/services/engine_errors.h"
#include "engine/services/engine_exception.h"
#include "tests/support/engine_test_support.h"
#include "tests/support/files_and_tools.h"
#include "tests/support/proc_locks.h"
#include "tests/support/temp_dir.h"

namespace ldb::datatest {

// Supplies the two callback objects the data and BLOB files need, with answers a test sets through
// public fields, and the helpers that build and inspect tables. CreateDataFile writes an empty
// table from a field list such as SmallTableFields, AppendNamedRecords fills it through an open
// TDataFile, and NameOf reads the names back. The append helper leaves records dirty, so the
// caller still has to write them and the header. ReadAll, WriteAll and the integer helpers work on
// the file image directly.
class THost : public TDataFileHost {
 public:
  std::string TableName() const override { return "T"; }
  std::string DatabaseLocation() const override { return "db"; }
  std::int32_t RecordBufferBytes() const override { return RecordBytes; }
  std::int32_t RecordBufferCount() const override { return RecordCount; }
  std::int32_t BlobBufferBytes() const override { return BlobBytes; }
  std::int32_t BlobBufferCount() const override { return BlobCount; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return Strict; }
  bool InTransaction() const override { return Transaction; }
  bool WrittenFlag() const override { return Written; }
  void SetWrittenFlag() override { Written = true; }
  bool InternalPrimaryIndex() const override { return InternalPrimary; }
  bool IsEncrypted() const override { return Encrypted; }

  std::int32_t RecordBytes = 16384;
  std::int32_t RecordCount = 8192;
  std::int32_t BlobBytes = 32768;
  std::int32_t BlobCount = 8192;
  bool Strict = true;
  bool Transaction = false;
  // Goes to true through SetWrittenFlag and never back by itself; a test that reuses the host
  // resets it.
  bool Written = false;
  bool InternalPrimary = false;
  bool Encrypted = false;
};

class TCursor : public TFileCursor {
 public:
  // Counts the calls and reports whatever the test has put into ChangedByOthers, so a test can
  // play another user's change and see how often the code asked.
  bool SyncWithTable() override {
    ++SyncCalls;
    return ChangedByOthers;
  }
  std::int32_t CountConsecutiveRecords(std::int32_t limit, int) override {
    // The run length is capped at the caller's limit: with Consecutive at 50 and a limit of 10 the
    // answer is 10, with the default it is 1 for any limit above zero.
    return Consecutive < limit ? Consecutive : limit;
  }
  void DoVerifyLog(const std::string& text) override { Log.push_back(text); }

  bool ChangedByOthers = false;
  int SyncCalls = 0;
  std::int32_t Consecutive = 1;
  std::vector<std::string> Log;
};

// Each test's own folder.
using TTempFolder = lumora_test::TempDir;

using enginetest::CodeOf;
using enginetest::MakeField;

inline std::vector<std::uint8_t> ReadAll(const std::string& path) { return lumora_test::ReadFileBytes(path); }

inline void WriteAll(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  lumora_test::WriteFileBytes(path, bytes);
}

inline void PutI32(std::vector<std::uint8_t>& bytes, std::size_t at, std::int32_t v) {
  // Lowest byte first. The value is made unsigned before shifting so that negative numbers keep
  // their two's complement bytes: -5 becomes FB FF FF FF. The vector must already reach to at + 3.
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = std::uint8_t(std::uint32_t(v) >> (8 * i));
}

inline std::int32_t GetI32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Collected unsigned, because shifting a byte of 0x80 or more into the top position would not
  // fit a signed int.
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= std::uint32_t(bytes[at + std::size_t(i)]) << (8 * i);
  return std::int32_t(u);
}

inline std::uint16_t GetU16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint16_t(bytes[at] | bytes[at + 1] << 8);
}

// A table of an auto-increment field and a 10-character string field (record
// size 21), plus a BLOB field when asked.
inline std::vector<TFieldDescriptor> SmallTableFields(bool withBlob = false) {
  std::vector<TFieldDescriptor> fields{MakeField(1, "ID", kFieldInteger, 0, kSubtypeAutoInc),
                                       MakeField(2, "Name", kFieldString, 10)};
  if (withBlob) fields.push_back(MakeField(3, "Notes", kFieldBlob, 0, kSubtypeMemo));
  return fields;
}

// Creates a data file on disk with the given fields, header and descriptors
// written, and closes it.
inline void CreateDataFile(THost& host, const std::string& path, const std::vector<TFieldDescriptor>& fields,
                           bool encrypted = false, std::uint32_t blobBlockSize = 512) {
  TDataFile file(host);
  file.FileName = path;
  // The last two arguments are the user minor version, then the major: 2 and 1 here read back as
  // version 1.2 in the layout test.
  file.InitHeader(0, 0, fields, blobBlockSize, "A table", encrypted ? "secret" : "", encrypted, 2, 1);
  file.WriteHeader(true);
  file.WriteFieldDescriptors();
  file.Close();
}

// Appends `count` records whose name is "r<n>", returning nothing.
inline void AppendNamedRecords(TDataFile& file, int count) {
  for (int i = 0; i < count; ++i) {
    TRecord* record = nullptr;
    // Asked for anew on each pass: getting the record with the next number appends it and moves
    // that number on.
    const std::int32_t n = file.GetNextRecordNumber();
    ASSERT_TRUE(file.GetRecord(nullptr, n, false, false, true, record));
    // Must come before the name is stored, since it prepares the whole buffer, including the zero
    // bytes that end the text.
    record->Initialize(true);
    const std::string name = "r" + std::to_string(n);
    // Byte 9 is the Name field's flag saying it holds a value; the text follows from byte 10, so
    // this helper fits only tables with Name at offset 9.
    record->GetBuffer()[9] = 1;
    std::memcpy(record->GetBuffer() + 10, name.data(), name.size());
    // Marked before the release, so the record counts as changed and WriteDirtyRecords picks it
    // up.
    record->SetDirty();
    file.ReleaseRecord(record);
  }
}

inline std::string NameOf(const TRecord& record) {
  // Reads up to the first zero byte, so the buffer must hold a terminated text from byte 10 on.
  return std::string(reinterpret_cast<const char*>(record.GetBuffer() + 10));
}

inline std::vector<std::string> LockRanges(const std::string& path) { return lumora_test::OfdLockRanges(path); }

}  // namespace ldb::datatest

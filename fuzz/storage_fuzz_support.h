// Shared pieces of the table-file harnesses: a private scratch folder (in
// memory when /dev/shm exists), writing the input to a file there, and
// stand-ins for the table and cursor callbacks.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/files/cursor_callbacks.h"
#include "engine/files/data_callbacks.h"
#include "engine/files/index_file.h"

namespace lumora_fuzz {

// Made on first use, removed with everything in it when the program ends.
class TScratchFolder {
 public:
  TScratchFolder() {
    // mkdtemp needs a path that ends in six X's and writes the unique name over them, which is why
    // it is handed the string's own writable buffer.
    path_ = std::string(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + "/lumora_fuzz_XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) ::abort();
  }
  ~TScratchFolder() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& ScratchFolder() {
  // The folder is made at the first call and deleted by the static's destructor at normal exit. A
  // process that ends through abort skips that destructor and leaves the folder behind.
  static const TScratchFolder folder;
  return folder.Path();
}

// An earlier file of the same name is replaced. The stream closes as the function returns, so the
// bytes have left its buffer before the caller opens the path.
inline std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return path;
}

// One object answers both the data-file and the index-file callbacks, so a harness can hand the
// same table to either. The answers are fixed apart from the written flag and the temporary-name
// counter.
class TFuzzTable : public ldb::TDataFileHost, public ldb::TIndexFileHost {
 public:
  std::string TableName() const override { return "T"; }
  std::string DatabaseLocation() const override { return "db"; }
  bool IsEncrypted() const override { return false; }
  // Data and BLOB files.
  std::int32_t RecordBufferBytes() const override { return 16384; }
  std::int32_t RecordBufferCount() const override { return 64; }
  std::int32_t BlobBufferBytes() const override { return 32768; }
  std::int32_t BlobBufferCount() const override { return 64; }
  bool ForceBufferFlush() const override { return false; }
  bool StrictChangeDetection() const override { return true; }
  bool InTransaction() const override { return false; }
  bool WrittenFlag() const override { return Written; }
  // Nothing in this class clears the flag again; a harness that wants to see a second write resets
  // Written itself.
  void SetWrittenFlag() override { Written = true; }
  bool InternalPrimaryIndex() const override { return false; }
  // Index files.
  void ScrambleBlock(std::uint8_t*, std::size_t) override {}
  void UnscrambleBlock(std::uint8_t*, std::size_t) override {}
  std::int32_t IndexBufferSize() const override { return 16384; }
  bool IsBlobField(std::uint16_t, std::string&) const override { return false; }
  std::string MakeTemporaryIndexFileName() override {
    // The counter is raised before use, so the first name ends in tmp1.IDX. It belongs to the
    // object while the folder is shared, so a second table starts again at the same name.
    return ScratchFolder() + "/tmp" + std::to_string(++TempCount) + ".IDX";
  }

  bool Written = false;
  int TempCount = 0;
};

class TFuzzFileCursor : public ldb::TFileCursor {
 public:
  bool SyncWithTable() override { return false; }
  // A limit of 10 gives 4 and a limit of 2 gives 2, so the answer does not exceed what was asked
  // for.
  std::int32_t CountConsecutiveRecords(std::int32_t limit, int) override { return limit < 4 ? limit : 4; }
  void DoVerifyLog(const std::string&) override {}
};

// Keys compare as plain bytes, as in a table of language 0.
class TFuzzIndexCursor : public ldb::TIndexCursor {
 public:
  int CompareKeys(const std::uint8_t* a, const std::uint8_t* b, int n) override {
    const int c = std::memcmp(a, b, std::size_t(n));
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  int IndexSlot() const override { return Slot; }
  ldb::TDescentPath& DescentPath() override { return Path; }
  bool SyncWithTable() override { return false; }
  std::int32_t CountConsecutiveRecords(std::int32_t, int) override { return 1; }
  void DoVerifyLog(const std::string&) override {}

  int Slot = 1;
  ldb::TDescentPath Path;
};

}  // namespace lumora_fuzz

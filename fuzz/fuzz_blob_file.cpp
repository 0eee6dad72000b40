// BLOB file (.BLB). The first ten bytes are the block size (u16), the first
// block (u32) and the stamp (u32) of one value; the rest is the file. Load
// that value and store a new one over its chain, verify and free the chain,
// then verify the whole file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "engine/files/blob_chains.h"
#include "engine/files/blob_file.h"
#include "fuzz/storage_fuzz_support.h"

namespace {
uint32_t LoadLE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  const uint32_t blockSize = LoadLE(data, 2);
  const uint32_t first = LoadLE(data + 2, 4);
  const uint32_t stamp = LoadLE(data + 6, 4);
  lumora_fuzz::TFuzzTable table;
  const std::string path = lumora_fuzz::WriteScratchFile("T.BLB", data + 10, size - 10);
  try {
    ldb::TBlobFile file(table);
    file.FileName = path;
    file.SetBlockSize(blockSize);
    file.Open();
    ldb::TDirectBlobCursor cursor(file);
    if (first != 0) {
      try {
        ldb::TBlobBuffer buffer(cursor);
        buffer.FirstBlock = first;
        buffer.SetStoredStamp(stamp);
        buffer.Load();
        // Store a value of a different length over the same chain.
        buffer.SetSize(buffer.GetSize() / 2 + 700);
        std::memset(buffer.GetData(), 0x5A, size_t(buffer.GetSize()));
        buffer.AssignStamp(stamp + 1);
        buffer.Save();
      } catch (const std::exception&) {
      }
    }
    lumora_fuzz::TFuzzFileCursor verifier;
    if (first != 0) {
      try {
        std::int32_t chain = std::int32_t(first);
        (void)file.VerifyBlob(verifier, (stamp & 2) != 0, (stamp & 4) != 0, 1, std::int32_t(stamp), chain);
        chain = std::int32_t(first);
        (void)file.FreeBlob(nullptr, chain, (stamp & 8) != 0, 1, std::int32_t(stamp));
      } catch (const std::exception&) {
      }
    }
    (void)file.VerifyFile(verifier, (stamp & 1) != 0);
    file.WriteDirtyBlocks();
    file.WriteHeader(false);
  } catch (const std::exception&) {
  }
  return 0;
}

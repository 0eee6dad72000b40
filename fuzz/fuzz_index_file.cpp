// Index file (.IDX): the input is the whole file. Open it and, for each
// index in use, search for a few keys, insert one and delete it again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/storage/btree.h"
#include "engine/storage/index_file.h"
#include "fuzz/storage_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumora_fuzz::TFuzzTable table;
  const std::string path = lumora_fuzz::WriteScratchFile("T.IDX", data, size);
  try {
    ldb::TIndexFile file(table);
    file.FileName = path;
    file.Open();
    const int slots = file.GetSecondaryIndexCount() + 1;
    for (int slot = 0; slot < slots && slot < ldb::kIndexSlotCount; ++slot) {
      const int keySize = file.GetIndexDescriptor(slot).KeySize();
      if (keySize <= 0) continue;
      lumora_fuzz::TFuzzIndexCursor cursor;
      cursor.Slot = slot;
      // Room for the key and the record link some layouts append.
      std::vector<std::uint8_t> key(std::size_t(keySize) + 8, 0);
      try {
        (void)ldb::IndexKeyExists(file, cursor, key.data());
        std::fill(key.begin(), key.end(), 0xFF);
        (void)ldb::IndexKeyExists(file, cursor, key.data());
        std::fill(key.begin(), key.end(), 0x41);
        ldb::InsertIndexKey(file, cursor, key.data(), 7);
        ldb::DeleteIndexKey(file, cursor, key.data());
      } catch (const std::exception&) {
      }
    }
    file.WriteDirtyPages(false);
    file.WriteHeader(false);
  } catch (const std::exception&) {
  }
  return 0;
}

// Index file (.IDX): the input is the whole file. Open it and, for each
// index in use, walk its leaf level as a cursor does (leftmost descent, then
// the next-page links, with the links as the pages give them), search for a
// few keys, insert one and delete it again.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "engine/files/btree.h"
#include "engine/files/index_file.h"
#include "fuzz/storage_fuzz_support.h"

namespace {

// Page numbers go to GetPage as read: checking them is the file's job.
void WalkLeafLevel(ldb::TIndexFile& file, lumora_fuzz::TFuzzIndexCursor& cursor) {
  bool retry = false;
  ldb::TPageRef page(file);
  if (!file.GetRootPage(cursor, page.Out(), retry) || page.Get() == nullptr) return;
  for (int depth = 0; page->IsInternal() && depth < 16; ++depth) {
    const std::int32_t child = page->GetEntryLink(1);
    (void)page->SubtreeTotal();
    page.Release();
    if (!file.GetPage(cursor, child, page.Out())) return;
  }
  for (int pages = 0; pages < 64; ++pages) {
    for (int n = 1; n <= page->EntryCount; ++n) {
      (void)page->GetEntryKey(n);
      (void)page->GetEntryLink(n);
    }
    (void)page->CountBefore(page->EntryCount);
    const std::uint32_t next = page->NextPage;
    page.Release();
    if (next == 0 || !file.GetPage(cursor, std::int32_t(next), page.Out())) return;
  }
}

}  // namespace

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
        WalkLeafLevel(file, cursor);
      } catch (const std::exception&) {
      }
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

// Data file (.DAT): the input is the whole file. Open it, read the
// descriptors and the first records, take a new record (free list walk) and
// write back. Engine errors are the expected answer to damage.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/files/data_file.h"
#include "fuzz/storage_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumora_fuzz::TFuzzTable table;
  const std::string path = lumora_fuzz::WriteScratchFile("T.DAT", data, size);
  try {
    ldb::TDataFile file(table);
    file.FileName = path;
    file.Open();
    (void)file.GetDescription();
    for (int i = 1; i <= file.GetFieldCount(); ++i) {
      ldb::TFieldDescriptor d;
      if (file.GetFieldDescriptor(i, d)) (void)file.FieldNumberByName(d.Name());
    }
    const std::int32_t last = file.GetPhysicalRecordCount();
    for (std::int32_t n = 1; n <= last && n <= 32; ++n) {
      ldb::TRecordRef record(file);
      (void)file.GetRecord(nullptr, n, true, false, true, record.Out());
    }
    // New records come from the free list first: walk it a little.
    for (int i = 0; i < 3; ++i) {
      ldb::TRecordRef record(file);
      record.Reset(file.NewRecord(nullptr));
    }
    if (last >= 1) {
      ldb::TRecordRef record(file);
      if (file.GetRecord(nullptr, 1, false, false, true, record.Out()) && record.Get() != nullptr)
        file.FreeRecord(*record);
    }
    file.WriteDirtyRecords();
    file.WriteHeader(false);
  } catch (const std::exception&) {
  }
  return 0;
}

/*
 * Forwards to the mapped file and keeps its name from a successful creation until Close.
 */
#include "imaging/container/temp_file_mapping.h"

namespace img {

int TTempFileMapping::TryCreate(const std::string& name, int64_t size) {
  const int result = file_.Create(name, size);
  if (result > 0) name_ = name;
  return result;
}

void TTempFileMapping::Close() {
  file_.Close();
  name_.clear();
}

}  // namespace img

// TTempFileMapping: a temporary file created exclusively in a folder,
// unlinked at once, given its blocks up front and mapped read-write whole.
//
// Contract: nothing is left in the folder at any time after Create returns,
// even if the process dies; the blocks are reserved so that writing through
// the mapping cannot fault on a full disk later (platform/os does the file
// work). Not copyable; closing unmaps.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/files.h"

namespace img {

class TTempFileMapping {
 public:
  TTempFileMapping() = default;
  ~TTempFileMapping() { Close(); }
  TTempFileMapping(const TTempFileMapping&) = delete;
  TTempFileMapping& operator=(const TTempFileMapping&) = delete;

  // `folder` ends with '/'; `makeName` gives a new candidate name per attempt.
  // False (and nothing open) when the file cannot be made, sized or mapped.
  template <typename MakeName>
  bool Create(MakeName&& makeName, int64_t size) {
    Close();
    if (size <= 0) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = makeName();
      const int result = TryCreate(name, size);
      if (result > 0) return true;
      if (result < 0) return false;  // anything but a name collision
    }
    return false;
  }
  void Close();
  uint8_t* Data() const { return file_.Data(); }
  int64_t Size() const { return file_.Size(); }
  const std::string& Name() const { return name_; }

 private:
  // 1 made, 0 the name exists, -1 failed.
  int TryCreate(const std::string& name, int64_t size);

  plat::MappedTempFile file_;
  std::string name_;
};

}  // namespace img

// Helpers shared by the engine's file and table tests: the error code a call
// ends with, and field descriptors built in one line.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "engine/files/data_file.h"
#include "engine/services/engine_errors.h"

namespace ldb::enginetest {

// The engine error code `f` throws, or LDB_NONE when it returns.
template <class F>
TErrorCode CodeOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return GetExceptionErrorCode(e);
  }
  return LDB_NONE;
}

inline TFieldDescriptor MakeField(std::uint16_t number, const std::string& name, std::uint8_t type,
                                  std::uint8_t size = 0, std::uint8_t subtype = 0) {
  TFieldDescriptor d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetType(type);
  d.SetSubtype(subtype);
  d.SetDeclaredSize(size);
  return d;
}

}  // namespace ldb::enginetest

// Numbers in the engine's field format (little-endian, as the records hold
// them), read and written as 64-bit integers by the roads that fold, look up
// or list stored values. A FLOAT or TIMESTAMP is read truncated and written
// as its double; DATE, TIME and INTEGER take four bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "engine/services/field_types.h"

namespace ldb {

inline std::int64_t ReadStoredInteger(std::uint8_t type, const std::uint8_t* bytes) {
  switch (type) {
    case kFieldSmallint: return static_cast<std::int16_t>(base::LoadLE16(bytes));
    case kFieldWord: return base::LoadLE16(bytes);
    case kFieldLargeint: return static_cast<std::int64_t>(base::LoadLE64(bytes));
    case kFieldFloat:
    case kFieldTimestamp: {
      double d;
      std::memcpy(&d, bytes, sizeof d);
      return static_cast<std::int64_t>(d);
    }
    default: return static_cast<std::int32_t>(base::LoadLE32(bytes));
  }
}

inline void WriteStoredInteger(std::uint8_t type, std::int64_t value, std::uint8_t* bytes) {
  switch (type) {
    case kFieldSmallint:
    case kFieldWord: base::StoreLE16(bytes, static_cast<std::uint16_t>(value)); break;
    case kFieldLargeint:
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
      break;
    case kFieldFloat:
    case kFieldTimestamp: {
      const double d = static_cast<double>(value);
      std::memcpy(bytes, &d, sizeof d);
      break;
    }
    default: base::StoreLE32(bytes, static_cast<std::uint32_t>(value)); break;
  }
}

}  // namespace ldb

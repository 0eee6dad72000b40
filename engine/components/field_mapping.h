// Field types of the dataset framework against the engine's types and subtypes.
#pragma once

#include <cstdint>

#include "engine/components/fields.h"

namespace ldb {

struct TEngineFieldType {
  std::uint8_t Type = 0;
  std::uint8_t Subtype = 0;
};

TEngineFieldType EngineTypeOfField(TFieldType type);
// ftUnknown where the engine type gives no field definition.
TFieldType FieldTypeOfEngine(std::uint8_t type, std::uint8_t subtype);

}  // namespace ldb

// The field type and subtype codes of the table format (field descriptor
// bytes 84 and 85). The expression language types its values by them as the
// data file does, so they live below both.
#pragma once

#include <cstdint>

namespace ldb {

// The class library's field types, in its order (datasets, fields and
// query parameters share them).
enum TFieldType : std::uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
  ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference, ftDataSet,
  ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid
};

// Field types (descriptor byte 84).
enum TFieldTypeCode : std::uint8_t {
  kFieldString = 1,
  kFieldDate = 2,
  kFieldBlob = 3,
  kFieldBoolean = 4,
  kFieldSmallint = 5,
  kFieldInteger = 6,
  kFieldFloat = 7,
  kFieldBcd = 8,
  kFieldBytes = 9,
  kFieldTime = 10,
  kFieldTimestamp = 11,
  kFieldWord = 12,
  kFieldType13 = 13,
  kFieldType14 = 14,
  kFieldVarBytes = 15,
  kFieldLargeint = 18,
};

// Subtypes (descriptor byte 85).
enum TFieldSubtypeCode : std::uint8_t {
  kSubtypeNone = 0,
  kSubtypeMoney = 21,
  kSubtypeMemo = 22,
  kSubtypeBinary = 23,
  kSubtypeFormattedMemo = 24,
  kSubtypeGraphic = 26,
  kSubtypeTypedBinary = 28,
  kSubtypeAutoInc = 29,
};

}  // namespace ldb

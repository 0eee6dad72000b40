// Index key images: the byte strings whose plain unsigned byte order is the
// order of an index.
//
// A key is built into a zero-filled buffer of the index's key size: per
// index field a null byte (1 = has a value, 0 = NULL) followed by
// FieldKeySize bytes of order-preserving value image; a non-unique index
// (and every sort key) ends with the record ID through EncodeIntegerKey.
// Numbers are big-endian with the sign bit flipped; doubles keep their bits
// with the sign bit set when >= 0 and are inverted entirely when < 0.
// In tables of language 0 a descending field is stored inverted; tables
// with a language keep descending fields uninverted and reverse them when
// comparing, because inverted bytes would not reverse a locale's text order.
//
// Every routine writes only inside the destination part it is given:
// FieldKeySize bytes after the null byte.
#pragma once

#include <cstdint>

#include "base/byte_order.h"

namespace ldb {

// Field type codes as stored in a field descriptor.
enum TKeyFieldType : uint8_t {
  kKeyTypeString = 1,
  kKeyTypeDate = 2,
  kKeyTypeBlob = 3,
  kKeyTypeBoolean = 4,
  kKeyTypeSmallint = 5,
  kKeyTypeInteger = 6,
  kKeyTypeFloat = 7,
  kKeyTypeBcd = 8,
  kKeyTypeBytes = 9,
  kKeyTypeTime = 10,
  kKeyTypeTimestamp = 11,
  kKeyTypeWord = 12,
  kKeyType13 = 13,
  kKeyType14 = 14,
  kKeyTypeVarBytes = 15,
  kKeyTypeLargeint = 18,
};

// Largest sum of (FieldKeySize + 1) over the fields of one index.
constexpr uint16_t kMaxIndexFieldsKeySize = 522;
constexpr uint16_t kRecordIdKeySize = 4;

void EncodeIntegerKey(int32_t value, uint8_t* destination);
void EncodeSmallintKey(int16_t value, uint8_t* destination);
void EncodeWordKey(uint16_t value, uint8_t* destination);
void EncodeInt64Key(int64_t value, uint8_t* destination);
void EncodeCurrencyKey(int64_t scaledValue, uint8_t* destination);
void EncodeFloatKey(double value, uint8_t* destination);

// Inverse of EncodeIntegerKey (record IDs read back from key tails), inline:
// walks over many keys read one per entry.
inline int32_t DecodeIntegerKey(const uint8_t* source) {
  return static_cast<int32_t>(base::LoadBE32(source) ^ 0x80000000u);
}

// Every one of the first n bytes becomes 255 minus itself.
void InvertKeyBytes(uint8_t* buffer, uint16_t n);

// Stored size of a field from its type and declared size (string +1; fixed
// sizes for numbers; bytes types their declared size). 0 for an unknown type.
uint8_t FieldPhysicalSize(uint8_t fieldType, uint8_t declaredSize);
// Key-part size of a field: 8 for BCD, otherwise the stored size.
uint16_t FieldKeySize(uint8_t fieldType, uint8_t storedSize);

// Writes the value image of one field after its null byte at `nullByte`
// (the caller writes the null byte first) and, for a descending field of a
// language-0 table, inverts the part. `value` holds the field's stored
// bytes (storedSize of them; 34 for BCD). Returns false for a type that
// cannot be indexed (BLOB), an unknown type, or a fixed-width type whose
// stored size is not its width, writing nothing.
bool BuildFieldKey(uint8_t fieldType, uint8_t storedSize, const uint8_t* value,
                   uint8_t* nullByte, uint16_t languageId, uint16_t sortId,
                   bool descending, bool caseInsensitive);

// -1, 0 or 1 over n bytes, unsigned; negated when descending. An absent a
// gives 1; n = 0 gives 0.
int CompareKeyBytes(const uint8_t* a, const uint8_t* b, uint16_t n, bool descending);

// Key compression helpers of the index pages.
uint16_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, uint16_t n);
// Counts zero bytes backwards from lastByte (inclusive), at most n and 254.
uint16_t TrailingZeroCount(const uint8_t* lastByte, uint16_t n);
void ZeroFillBytes(uint8_t* buffer, uint8_t n);

}  // namespace ldb

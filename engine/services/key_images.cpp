// Index key images: order-preserving byte images of field values.
#include "engine/services/key_images.h"

#include <bit>
#include <cstring>

#include "engine/services/locales.h"
#include "engine/services/numbers.h"

namespace ldb {

namespace {

void StoreBigEndian(uint64_t bits, int byteCount, uint8_t* destination) {
  for (int i = byteCount - 1; i >= 0; --i) {
    destination[i] = static_cast<uint8_t>(bits & 0xFFu);
    bits >>= 8;
  }
}

// Stored values are little-endian in the record.
uint64_t LoadLittleEndian(const uint8_t* source, int byteCount) {
  uint64_t bits = 0;
  for (int i = byteCount - 1; i >= 0; --i) bits = (bits << 8) | source[i];
  return bits;
}

void BuildStringKey(uint8_t storedSize, const uint8_t* value, uint8_t* part, uint16_t languageId, uint16_t sortId,
                    bool caseInsensitive) {
  if (storedSize == 0) return;
  // The last byte of the part is always the terminator, even for a damaged
  // record whose text fills the whole field.
  size_t length = strnlen(reinterpret_cast<const char*>(value), storedSize - 1u);
  std::memset(part, 0, storedSize);
  std::memcpy(part, value, length);
  if (caseInsensitive) UpperCaseLocale(languageId, sortId, reinterpret_cast<char*>(part));
}

}  // namespace

void EncodeIntegerKey(int32_t value, uint8_t* destination) {
  StoreBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, 4, destination);
}

void EncodeSmallintKey(int16_t value, uint8_t* destination) {
  StoreBigEndian(static_cast<uint16_t>(value) ^ 0x8000u, 2, destination);
}

void EncodeWordKey(uint16_t value, uint8_t* destination) { StoreBigEndian(value, 2, destination); }

void EncodeInt64Key(int64_t value, uint8_t* destination) {
  StoreBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, destination);
}

void EncodeCurrencyKey(int64_t scaledValue, uint8_t* destination) { EncodeInt64Key(scaledValue, destination); }

void EncodeFloatKey(double value, uint8_t* destination) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // Both zeros key as +0 with the sign bit set; NaN takes the inverted form.
  if (value >= 0.0) {
    if (value == 0.0) bits = 0;
    bits |= 0x8000000000000000ull;
  } else {
    bits = ~bits;
  }
  StoreBigEndian(bits, 8, destination);
}

void InvertKeyBytes(uint8_t* buffer, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(255 - buffer[i]);
}

uint8_t FieldPhysicalSize(uint8_t fieldType, uint8_t declaredSize) {
  switch (fieldType) {
    case kKeyTypeString: return declaredSize == 255 ? 255 : static_cast<uint8_t>(declaredSize + 1);
    case kKeyTypeDate:
    case kKeyTypeInteger:
    case kKeyTypeTime:
    case kKeyType13: return 4;
    case kKeyTypeBlob:
    case kKeyTypeFloat:
    case kKeyTypeTimestamp:
    case kKeyTypeLargeint: return 8;
    case kKeyTypeBoolean:
    case kKeyTypeSmallint:
    case kKeyTypeWord: return 2;
    case kKeyTypeBcd: return 34;
    case kKeyType14: return 10;
    case kKeyTypeBytes:
    case kKeyTypeVarBytes: return declaredSize;
    default: return 0;
  }
}

uint16_t FieldKeySize(uint8_t fieldType, uint8_t storedSize) {
  return fieldType == kKeyTypeBcd ? 8 : storedSize;
}

namespace {

// A fixed-width type reads and keys its own width: a stored size that says
// otherwise comes from a damaged descriptor, and the key part the caller
// sized from it would not hold the image.
bool StoredSizeFitsType(uint8_t fieldType, uint8_t storedSize) {
  switch (fieldType) {
    case kKeyTypeString:
    case kKeyTypeBytes:
    case kKeyTypeVarBytes: return true;
    default: {
      const uint8_t width = FieldPhysicalSize(fieldType, 0);
      return width == 0 || width == storedSize;
    }
  }
}

}  // namespace

bool BuildFieldKey(uint8_t fieldType, uint8_t storedSize, const uint8_t* value, uint8_t* nullByte,
                   uint16_t languageId, uint16_t sortId, bool descending, bool caseInsensitive) {
  if (!StoredSizeFitsType(fieldType, storedSize)) return false;
  uint8_t* part = nullByte + 1;
  switch (fieldType) {
    case kKeyTypeString:
      BuildStringKey(storedSize, value, part, languageId, sortId, caseInsensitive);
      break;
    case kKeyTypeDate:
    case kKeyTypeInteger:
    case kKeyTypeTime:
      EncodeIntegerKey(static_cast<int32_t>(LoadLittleEndian(value, 4)), part);
      break;
    case kKeyTypeBoolean:
    case kKeyTypeWord:
      EncodeWordKey(static_cast<uint16_t>(LoadLittleEndian(value, 2)), part);
      break;
    case kKeyTypeSmallint:
      EncodeSmallintKey(static_cast<int16_t>(LoadLittleEndian(value, 2)), part);
      break;
    case kKeyTypeFloat:
    case kKeyTypeTimestamp: {
      uint64_t bits = LoadLittleEndian(value, 8);
      double number;
      std::memcpy(&number, &bits, sizeof number);
      EncodeFloatKey(number, part);
      break;
    }
    case kKeyTypeLargeint:
      EncodeInt64Key(static_cast<int64_t>(LoadLittleEndian(value, 8)), part);
      break;
    case kKeyTypeBcd:
      EncodeCurrencyKey(BcdToCurrency(BcdFromBytes(value)), part);
      break;
    case kKeyTypeBytes:
    case kKeyTypeVarBytes:
    case kKeyType13:
    case kKeyType14:
      std::memcpy(part, value, storedSize);
      break;
    default:
      return false;  // BLOBs and unknown types have no key image
  }
  if (descending && languageId == kAnsiStandardLanguage) {
    uint16_t keySize = FieldKeySize(fieldType, storedSize);
    // A string part keeps its last byte: it is always the terminator of a
    // full-length text and carries no order.
    uint16_t inverted = fieldType == kKeyTypeString ? keySize : static_cast<uint16_t>(keySize + 1);
    InvertKeyBytes(nullByte, inverted);
  }
  return true;
}

int CompareKeyBytes(const uint8_t* a, const uint8_t* b, uint16_t n, bool descending) {
  if (a == nullptr) return 1;
  if (n == 0) return 0;
  int order = std::memcmp(a, b, n);
  if (order == 0) return 0;
  order = order < 0 ? -1 : 1;
  return descending ? -order : order;
}

// Every page load measures each key against the one before it: eight bytes
// are compared at a time, the first differing byte found from the XOR.
uint16_t CommonPrefixLength(const uint8_t* a, const uint8_t* b, uint16_t n) {
  const uint16_t limit = n < 254 ? n : 254;
  uint16_t count = 0;
  while (count + 8 <= limit) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a + count, 8);
    std::memcpy(&y, b + count, 8);
    if (x != y) {
      const uint64_t diff = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      return uint16_t(count + bit / 8);
    }
    count = uint16_t(count + 8);
  }
  while (count < limit && a[count] == b[count]) ++count;
  return count;
}

uint16_t TrailingZeroCount(const uint8_t* lastByte, uint16_t n) {
  const uint16_t limit = n < 254 ? n : 254;
  uint16_t count = 0;
  while (count + 8 <= limit) {
    uint64_t x = 0;
    std::memcpy(&x, lastByte - count - 7, 8);
    if (x != 0) {
      // The highest-addressed nonzero byte ends the run.
      const int bit = std::endian::native == std::endian::little ? std::countl_zero(x) : std::countr_zero(x);
      return uint16_t(count + bit / 8);
    }
    count = uint16_t(count + 8);
  }
  while (count < limit && *(lastByte - count) == 0) ++count;
  return count;
}

void ZeroFillBytes(uint8_t* buffer, uint8_t n) { std::memset(buffer, 0, n); }

}  // namespace ldb

// Key images must order by plain byte compare exactly as their values do.
#include "engine/services/key_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/services/numbers.h"

namespace ldb {
namespace {

using Bytes = std::vector<uint8_t>;

// Two upper-case digits for each byte with single spaces between them and none at the ends, so {1,
// 0xC9} gives "01 C9" and can be compared with a literal.
std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

template <typename T>
Bytes LittleEndian(T value) {
  // The object's memory is copied as it lies, so the result is little-endian on a little-endian
  // host, which the expected images below rely on.
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// One field part (null byte + value image) of a value with a stored image.
Bytes FieldPart(uint8_t type, uint8_t storedSize, const Bytes& stored, bool descending = false,
                bool hasValue = true, bool caseInsensitive = false) {
  Bytes part(1 + FieldKeySize(type, storedSize), 0);
  // The caller sets the null flag before the build. BuildFieldKey puts the image after it and, for
  // a descending field, inverts the flag too: 1 becomes FE and 0 becomes FF.
  part[0] = hasValue ? 1 : 0;
  // EXPECT, because ASSERT would need a function without a result.
  EXPECT_TRUE(BuildFieldKey(type, storedSize, stored.data(), part.data(), 0, 0, descending, caseInsensitive));
  return part;
}

// Stores a text as a field does: declared size 5 gives 6 bytes, and "AB" becomes 41 42 00 00 00
// 00. Copying at most size - 1 bytes cuts longer text and keeps the final zero.
Bytes StringStored(const std::string& text, uint8_t declaredSize) {
  Bytes stored(FieldPhysicalSize(kKeyTypeString, declaredSize), 0);
  std::memcpy(stored.data(), text.data(), std::min(text.size(), stored.size() - 1));
  return stored;
}

// TCurrency counts ten-thousandths, so 15000 stands for 1.5. The stored form takes 34 bytes,
// whereas its key image takes 8.
Bytes BcdStored(TCurrency value, uint8_t decimals) {
  TBcd bcd;
  CurrencyToBcd(decimals, bcd, value);
  Bytes stored(34);
  BcdToBytes(bcd, stored.data());
  return stored;
}

TEST(KeyImages, ImagesOfSingleValues) {
  struct Case {
    const char* what;
    Bytes part;
    const char* expected;
  };
  // Signed integers are stored high byte first with the sign bit flipped: -1 gives 7F FF FF FF and
  // 0 gives 80 00 00 00, so negatives sort lower. Words keep their bits. Negative doubles have all
  // bits inverted, turning BF F0 for -1.0 into 40 0F, while positive ones get the sign bit set;
  // both zeros share one image. A descending string is inverted except for its last byte, which
  // stays zero.
  const Case cases[] = {
      {"integer -2147483648", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(INT32_MIN)), "01 00 00 00 00"},
      {"integer -1", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(-1)), "01 7F FF FF FF"},
      {"integer 0", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(0)), "01 80 00 00 00"},
      {"integer 1", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(1)), "01 80 00 00 01"},
      {"NULL integer", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(0), false, false), "00 80 00 00 00"},
      {"descending NULL integer", FieldPart(kKeyTypeInteger, 4, LittleEndian<int32_t>(0), true, false),
       "FF 7F FF FF FF"},
      {"smallint -32768", FieldPart(kKeyTypeSmallint, 2, LittleEndian<int16_t>(-32768)), "01 00 00"},
      {"smallint 32767", FieldPart(kKeyTypeSmallint, 2, LittleEndian<int16_t>(32767)), "01 FF FF"},
      {"word 1", FieldPart(kKeyTypeWord, 2, LittleEndian<uint16_t>(1)), "01 00 01"},
      {"boolean true", FieldPart(kKeyTypeBoolean, 2, LittleEndian<uint16_t>(1)), "01 00 01"},
      {"float +0", FieldPart(kKeyTypeFloat, 8, LittleEndian(0.0)), "01 80 00 00 00 00 00 00 00"},
      {"float -0", FieldPart(kKeyTypeFloat, 8, LittleEndian(-0.0)), "01 80 00 00 00 00 00 00 00"},
      {"float -1", FieldPart(kKeyTypeFloat, 8, LittleEndian(-1.0)), "01 40 0F FF FF FF FF FF FF"},
      {"timestamp 1", FieldPart(kKeyTypeTimestamp, 8, LittleEndian(1.0)), "01 BF F0 00 00 00 00 00 00"},
      {"date 1", FieldPart(kKeyTypeDate, 4, LittleEndian<int32_t>(1)), "01 80 00 00 01"},
      {"time 1", FieldPart(kKeyTypeTime, 4, LittleEndian<int32_t>(1)), "01 80 00 00 01"},
      {"BCD 1.5", FieldPart(kKeyTypeBcd, 34, BcdStored(15000, 2)), "01 80 00 00 00 00 00 3A 98"},
      {"BCD -1.5", FieldPart(kKeyTypeBcd, 34, BcdStored(-15000, 2)), "01 7F FF FF FF FF FF C5 68"},
      {"string AB", FieldPart(kKeyTypeString, 6, StringStored("AB", 5)), "01 41 42 00 00 00 00"},
      {"descending string AB", FieldPart(kKeyTypeString, 6, StringStored("AB", 5), true),
       "FE BE BD FF FF FF 00"},
      {"case-insensitive string", FieldPart(kKeyTypeString, 6, StringStored("ab\xe9", 5), false, true, true),
       "01 41 42 C9 00 00 00"},
      {"bytes unchanged", FieldPart(kKeyTypeBytes, 3, Bytes{0xFF, 0x00, 0x7F}), "01 FF 00 7F"},
  };
  // Comparing the printed form makes a mismatch show both images as readable bytes.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.part), c.expected) << c.what;
}

TEST(KeyImages, SizesAndRefusedTypes) {
  // A string takes one byte more than its declared size, for the terminator; VarBytes below adds
  // nothing to its 20.
  EXPECT_EQ(FieldPhysicalSize(kKeyTypeString, 5), 6);
  EXPECT_EQ(FieldPhysicalSize(kKeyTypeBcd, 0), 34);
  EXPECT_EQ(FieldKeySize(kKeyTypeBcd, 34), 8);
  EXPECT_EQ(FieldPhysicalSize(kKeyType14, 0), 10);
  EXPECT_EQ(FieldPhysicalSize(kKeyTypeVarBytes, 20), 20);
  // The part has room for a flag and 8 image bytes, so a refusal comes from the type and not from
  // a lack of space.
  uint8_t blob[8] = {}, part[9] = {};
  EXPECT_FALSE(BuildFieldKey(kKeyTypeBlob, 8, blob, part, 0, 0, false, false));
  EXPECT_FALSE(BuildFieldKey(99, 8, blob, part, 0, 0, false, false));
}

TEST(KeyImages, DamagedStringStaysInsideItsPart) {
  // A stored text without terminator: the key still ends with a zero and
  // nothing past the part is touched.
  Bytes stored(6, 'X');
  // Flag, six image bytes and one guard byte. The guard's 0xAA must survive, and the sixth X has
  // to give way to the closing zero.
  Bytes key(1 + 6 + 1, 0xAA);
  key[0] = 1;
  ASSERT_TRUE(BuildFieldKey(kKeyTypeString, 6, stored.data(), key.data(), 0, 0, false, false));
  EXPECT_EQ(Hex(key), "01 58 58 58 58 58 00 AA");
}

TEST(KeyImages, CompareKeyBytes) {
  // a and b differ in the last byte, so the result depends on the length: 3 sees the difference, 2
  // does not. The descending flag turns -1 into 1.
  const uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 4}, c[] = {1, 0xFF, 0};
  EXPECT_EQ(CompareKeyBytes(a, b, 3, false), -1);
  EXPECT_EQ(CompareKeyBytes(a, b, 3, true), 1);
  EXPECT_EQ(CompareKeyBytes(a, b, 2, false), 0);
  EXPECT_EQ(CompareKeyBytes(c, a, 3, false), 1);  // unsigned bytes
  EXPECT_EQ(CompareKeyBytes(a, b, 0, false), 0);
  // A null first key gives 1 and is not read.
  EXPECT_EQ(CompareKeyBytes(nullptr, b, 3, false), 1);
}

TEST(KeyImages, CompressionHelpersAreCapped) {
  Bytes zeros(400, 0);
  Bytes other = zeros;
  // The first difference lies at 300, beyond the cap, so 254 is expected and not 300. The later
  // change at index 3 lies below the cap and gives the true count.
  other[300] = 1;
  EXPECT_EQ(CommonPrefixLength(zeros.data(), other.data(), 400), 254);
  EXPECT_EQ(CommonPrefixLength(zeros.data(), other.data(), 10), 10);
  other[3] = 9;
  EXPECT_EQ(CommonPrefixLength(zeros.data(), other.data(), 400), 3);
  // TrailingZeroCount takes the address of the last byte and counts backwards, unlike
  // CommonPrefixLength, which starts at the first byte.
  EXPECT_EQ(TrailingZeroCount(&zeros[399], 400), 254);
  Bytes tail = {5, 0, 0};
  EXPECT_EQ(TrailingZeroCount(&tail[2], 3), 2);
  EXPECT_EQ(TrailingZeroCount(&tail[2], 1), 1);
  Bytes fill(10, 7);
  ZeroFillBytes(fill.data(), 4);
  EXPECT_EQ(Hex(fill), "00 00 00 00 07 07 07 07 07 07");
}

// The counts read several bytes at a time: every place of the first
// difference (or the last nonzero byte), every length and every alignment
// against a byte-by-byte count.
TEST(KeyImages, CompressionHelpersMatchByteCounts) {
  Bytes base(300, 0);
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 7 + 1);
  for (int offset : {0, 1, 3}) {
    // The lengths lie around the 8-byte word and around the cap of 254, where a count by words can
    // go wrong at its edges.
    for (int length : {0, 1, 7, 8, 9, 16, 31, 68, 253, 254, 256}) {
      // Running up to length + 1 also places the difference just past the compared range, where it
      // must not affect the result.
      for (int differ = 0; differ <= length + 1 && differ < 280; ++differ) {
        Bytes other = base;
        if (differ + offset < int(other.size())) other[std::size_t(differ + offset)] ^= 0x40;
        uint16_t expected = 0;
        while (expected < std::min(length, 254) && base[expected + offset] == other[expected + offset]) ++expected;
        ASSERT_EQ(CommonPrefixLength(base.data() + offset, other.data() + offset, uint16_t(length)), expected)
            << offset << " " << length << " " << differ;
        Bytes tail(300, 0);
        const int last = offset + length - 1;
        // The nonzero byte sits differ places before the end, so the count is differ unless the
        // length or the cap is smaller. With offset 1, length 9 and differ 2, last is 9 and byte 7
        // is set, leaving two zeros. When last is -1 there is no byte to point at and the check is
        // skipped.
        if (last >= 0 && differ <= last) tail[std::size_t(last - differ)] = 0x80;
        expected = 0;
        while (last >= 0 && expected < std::min(length, 254) && tail[std::size_t(last - expected)] == 0) ++expected;
        if (last >= 0)
          ASSERT_EQ(TrailingZeroCount(tail.data() + last, uint16_t(length)), expected)
              << offset << " " << length << " " << differ;
      }
    }
  }
}

TEST(KeyImages, NonUniqueKeysOrderEqualValuesByRecordId) {
  // A key of one integer field plus the record-ID tail.
  auto key = [](int32_t value, int32_t recordId) {
    Bytes k(1 + 4 + kRecordIdKeySize, 0);
    k[0] = 1;
    Bytes stored = LittleEndian(value);
    BuildFieldKey(kKeyTypeInteger, 4, stored.data(), k.data(), 0, 0, false, false);
    // The record ID starts at offset 5, after the flag and the four value bytes, and closes the
    // 9-byte key.
    EncodeIntegerKey(recordId, k.data() + 5);
    return k;
  };
  // Records 2 and 10 share the value 7, so the ID decides. The third key has the lowest ID but the
  // value 8, and must still come last.
  Bytes first = key(7, 2), second = key(7, 10), bigger = key(8, 1);
  EXPECT_EQ(first.size(), 9u);
  EXPECT_LT(CompareKeyBytes(first.data(), second.data(), 9, false), 0);
  EXPECT_LT(CompareKeyBytes(second.data(), bigger.data(), 9, false), 0);
  EXPECT_EQ(DecodeIntegerKey(second.data() + 5), 10);
}

// ---- Order of random values ----------------------------------------------------

// Checks that memcmp of the parts orders like `less` on the values, both
// ascending and (with inverted descending parts) descending; NULLs first.
template <typename T, typename Less, typename Store>
void ExpectKeyOrder(const std::vector<T>& values, uint8_t type, uint8_t storedSize, Less less, Store store,
                    const char* what) {
  for (bool descending : {false, true}) {
    std::vector<std::pair<T, Bytes>> keyed;
    for (const T& v : values) keyed.emplace_back(v, FieldPart(type, storedSize, store(v), descending));
    // Sorts by key bytes alone. For vectors of uint8_t of equal length this is the order memcmp
    // gives, so the values come out in the order an index would have.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (size_t i = 1; i < keyed.size(); ++i) {
      const T& before = keyed[i - 1].first;
      const T& after = keyed[i].first;
      // Checking neighbours is enough, since the keys are sorted and less is a consistent order.
      // Equal neighbours pass in both directions.
      bool wrongOrder = descending ? less(before, after) : less(after, before);
      ASSERT_FALSE(wrongOrder) << what << (descending ? " descending" : " ascending") << " at " << i;
      // Values of which neither is less than the other must share one key, and different values
      // must not. For doubles this also requires 0.0 and -0.0 to match.
      bool equalValues = !less(before, after) && !less(after, before);
      ASSERT_EQ(equalValues, keyed[i - 1].second == keyed[i].second) << what << " equal values, equal keys";
    }
    // Ascending, the flag 00 puts NULL below the values' 01; descending, its inverse FF puts NULL
    // above their FE.
    Bytes nullPart = FieldPart(type, storedSize, Bytes(storedSize, 0), descending, false);
    for (const auto& k : keyed) {
      ASSERT_EQ(descending ? nullPart > k.second : nullPart < k.second, true) << what << " NULL placement";
    }
  }
}

TEST(KeyImages, RandomIntegersOrderByBytes) {
  std::mt19937_64 random(20240611);
  // Both ends of the range and the neighbours of zero, where the sign handling changes; random
  // values would seldom hit them.
  std::vector<int16_t> smallints = {INT16_MIN, -1, 0, 1, INT16_MAX};
  std::vector<int32_t> integers = {INT32_MIN, -5, -1, 0, 7, INT32_MAX};
  std::vector<int64_t> largeints = {INT64_MIN, -1, 0, 1, INT64_MAX};
  std::vector<uint16_t> words = {0, 1, 0x7FFF, 0x8000, 0xFFFF};
  for (int i = 0; i < 400; ++i) {
    uint64_t r = random();
    smallints.push_back(static_cast<int16_t>(r));
    integers.push_back(static_cast<int32_t>(r >> 7));
    largeints.push_back(static_cast<int64_t>(r));
    words.push_back(static_cast<uint16_t>(r >> 40));
  }
  auto lessThan = [](auto a, auto b) { return a < b; };
  ExpectKeyOrder(smallints, kKeyTypeSmallint, 2, lessThan, [](int16_t v) { return LittleEndian(v); }, "smallint");
  ExpectKeyOrder(integers, kKeyTypeInteger, 4, lessThan, [](int32_t v) { return LittleEndian(v); }, "integer");
  ExpectKeyOrder(integers, kKeyTypeDate, 4, lessThan, [](int32_t v) { return LittleEndian(v); }, "date");
  ExpectKeyOrder(largeints, kKeyTypeLargeint, 8, lessThan, [](int64_t v) { return LittleEndian(v); }, "largeint");
  ExpectKeyOrder(words, kKeyTypeWord, 2, lessThan, [](uint16_t v) { return LittleEndian(v); }, "word");
}

TEST(KeyImages, RandomDoublesOrderByBytes) {
  std::mt19937_64 random(7);
  const double denormal = std::numeric_limits<double>::denorm_min();
  std::vector<double> values = {-1e300, -1.0, -0.0, 0.0, 1e-300, 1.0,
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                denormal, -denormal, 4 * denormal, -4 * denormal,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                std::numeric_limits<double>::min(), -std::numeric_limits<double>::min()};
  std::uniform_real_distribution<double> uniform(-1e6, 1e6);
  for (int i = 0; i < 300; ++i) {
    values.push_back(uniform(random));
    uint64_t bits = random();
    double any;
    // Random bits reach exponents that the uniform range above does not. NaN is left out because
    // it compares false with everything and would break the order check.
    std::memcpy(&any, &bits, sizeof any);
    if (!std::isnan(any)) values.push_back(any);
  }
  auto lessThan = [](double a, double b) { return a < b; };
  ExpectKeyOrder(values, kKeyTypeFloat, 8, lessThan, [](double v) { return LittleEndian(v); }, "float");
  ExpectKeyOrder(values, kKeyTypeTimestamp, 8, lessThan, [](double v) { return LittleEndian(v); }, "timestamp");
}

TEST(KeyImages, RandomCurrencyAndBcdOrderByBytes) {
  std::mt19937_64 random(99);
  std::vector<TCurrency> values = {INT64_MIN, -15000, -1, 0, 1, 15000, INT64_MAX};
  // The shift by 0 to 59 bits spreads the magnitudes, as unshifted 64-bit values would nearly all
  // be huge.
  for (int i = 0; i < 300; ++i) values.push_back(static_cast<TCurrency>(random()) >> (random() % 60));
  auto lessThan = [](TCurrency a, TCurrency b) { return a < b; };
  for (TCurrency v : values) {
    Bytes a(8), b(8);
    EncodeCurrencyKey(v, a.data());
    EncodeInt64Key(v, b.data());
    ASSERT_EQ(a, b);
  }
  // Four decimals match TCurrency's scale, so no digit is lost and different values keep different
  // keys.
  ExpectKeyOrder(values, kKeyTypeBcd, 34, lessThan, [](TCurrency v) { return BcdStored(v, 4); }, "BCD");
}

TEST(KeyImages, RandomStringsOrderByBytes) {
  std::mt19937 random(3);
  std::vector<std::string> values = {"", "A", "AB", "ABC", "B", "a", "\xff", "\x01", "AB\x01"};
  for (int i = 0; i < 400; ++i) {
    std::string s(random() % 11, ' ');
    // Characters run from 1 to 255; a zero would end the stored text early. With at most 10
    // characters, nothing is cut by the declared size of 10 either.
    for (char& c : s) c = static_cast<char>(1 + random() % 255);
    values.push_back(s);
  }
  // Compares as unsigned bytes, because char may be signed and "\xff" would then sort below "A". A
  // shorter text comes first, matching the zero padding in the key.
  auto byteLess = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  };
  ExpectKeyOrder(values, kKeyTypeString, 11, byteLess, [](const std::string& v) { return StringStored(v, 10); },
                 "string");
}

}  // namespace
}  // namespace ldb

/*
 * Converts between a field's native bytes in the record buffer, the TVariant that carries a value
 * of any type, and the typed accessors of TField. Reads go from GetData through Value to the As*
 * methods; writes go from the SetAs* methods through SetValue, which builds the native bytes, to
 * SetData. The dataset does the storing, with a false result or a null pointer standing for NULL.
 * Blob fields take their own path through ReadBlob and WriteBlob. Reads on one thread share a
 * scratch buffer, so its bytes must be used before the next read.
 */
#include "engine/components/fields.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/components/component_errors.h"
#include "engine/components/dataset.h"
#include "engine/expressions/value_conversion.h"
#include "engine/services/numbers.h"

namespace ldb {

bool IsBlobFieldType(TFieldType type) {
  switch (type) {
    case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
    case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return true;
    default:
      return false;
  }
}

bool IsStringFieldType(TFieldType type) {
  return type == ftString || type == ftFixedChar || type == ftWideString || type == ftGuid;
}

// Strings need one byte more than their size for the terminating zero, so a size of 20 takes 21
// bytes, while ftBytes and ftVarBytes take exactly their size. Types without a fixed length here,
// blobs among them, give 0.
int FieldDataSize(TFieldType type, int size) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return size + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return 34;
    case ftBytes: case ftVarBytes: return size;
    default: return 0;
  }
}

std::vector<std::string> SplitFieldNames(const std::string& names) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes names.size() so that the last name is handled like the others; the step
  // past it then ends the loop. Blank entries are dropped: "A; B;;" gives "A" and "B", and an
  // empty list gives no names.
  while (start <= names.size()) {
    std::size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    const std::string item(base::TrimSpaceAndControls(std::string_view(names).substr(start, end - start)));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// ---- TVariant -----------------------------------------------------------------------------

std::string TVariant::AsString() const {
  if (IsNull()) return {};
  if (IsBoolean()) return std::get<bool>(value_) ? "True" : "False";
  if (IsInteger()) return std::to_string(std::get<std::int64_t>(value_));
  if (IsFloat()) {
    // The flag tells a date from a plain number; both are held as a double.
    if (isDateTime_) return TimestampToAnsiText(true, std::get<double>(value_));
    return FloatToAnsiText(std::get<double>(value_));
  }
  return std::get<std::string>(value_);
}

std::int64_t TVariant::AsInteger() const {
  if (IsNull()) return 0;
  if (IsBoolean()) return std::get<bool>(value_) ? 1 : 0;
  if (IsInteger()) return std::get<std::int64_t>(value_);
  if (IsFloat()) return std::int64_t(std::llround(std::get<double>(value_)));
  const std::string text(base::TrimSpaceAndControls(std::get<std::string>(value_)));
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    // stoll stops at the first character it can't use, so the count is compared with the whole
    // length: "12x" uses 2 of 3 characters and is refused. Empty or out-of-range text makes stoll
    // throw, which is swallowed here so that callers see EConvertError alone.
    if (used == text.size()) return v;
  } catch (...) {
  }
  throw EConvertError("'" + text + "' is not a valid integer value");
}

double TVariant::AsFloat() const {
  if (IsFloat()) return std::get<double>(value_);
  if (IsString()) return AnsiTextToFloat(std::string(base::TrimSpaceAndControls(std::get<std::string>(value_))));
  // Null, boolean and integer values are left here; null becomes 0.
  return double(AsInteger());
}

bool TVariant::AsBoolean() const {
  if (IsBoolean()) return std::get<bool>(value_);
  if (IsString()) return AnsiTextToBoolean(std::get<std::string>(value_));
  return AsInteger() != 0;
}

// ---- TField -------------------------------------------------------------------------------

TField::TField(TDataSet& dataset, std::string fieldName, TFieldType dataType, int size, TFieldKind kind)
    : dataset_(dataset), FieldName_(std::move(fieldName)), DataType_(dataType), Size_(size), FieldKind_(kind) {}

// Calculated and lookup fields live in the calculated part of the buffer, data fields in the
// record image. False means NULL in both cases.
bool TField::GetData(std::vector<std::uint8_t>& out) const {
  if (FieldKind_ != fkData) return dataset_.GetCalcFieldData(*this, out);
  return dataset_.GetFieldData(*this, out);
}

void TField::SetData(const std::uint8_t* value) { dataset_.SetFieldData(*this, value); }

namespace {

// The bytes of a value while a field reads it, kept from read to read so
// that reading a row's fields does not allocate each time. Nothing a read
// calls reads a field in turn.
std::vector<std::uint8_t>& ReadBuffer() {
  // One buffer per thread, handed out by reference. A second read on the same thread overwrites
  // the first, so a caller must copy out what it keeps.
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

}  // namespace

// Fetches the whole value into the shared buffer just to learn the result, so calling it between a
// read into that buffer and the use of its bytes would replace them.
bool TField::IsNull() const { return !GetData(ReadBuffer()); }

namespace {

TDateTime TimestampToDateTimeNumber(double timestamp) {
  std::int64_t day = 0;
  std::int32_t ms = 0;
  SplitTimestamp(timestamp, day, ms);
  return CombineDateTime(DayNumberToDateTime(day), double(ms) / double(kMsPerDay));
}

double DateTimeNumberToTimestamp(TDateTime value) {
  const std::int32_t day = DateTimeToDayNumber(value);
  // The fraction counts forward from midnight even when the number is negative, hence the absolute
  // value: -1.25 has the fraction 0.25, which is 6 hours or 21,600,000 ms.
  const double fraction = std::fabs(value - std::trunc(value));
  return JoinTimestamp(day, std::llround(fraction * double(kMsPerDay)));
}

// A BCD field's stored record (34 bytes) as a currency value; a damaged
// record raises the conversion error.
TCurrency StoredCurrency(const std::vector<std::uint8_t>& data) {
  // BcdFromBytes gets a bare pointer without a length, so a short record must be stopped here.
  if (data.size() < sizeof(TBcd)) throw EConvertError("Invalid BCD value");
  return BcdToCurrency(BcdFromBytes(data.data()));
}

// The places a BCD field keeps: its size.
std::uint8_t BcdPlaces(int size) { return std::uint8_t(std::clamp(size, 0, 32)); }

}  // namespace

TVariant TField::Value() const {
  if (IsBlob()) {
    // Tested first so that a NULL blob gives a null variant instead of an empty string.
    if (IsNull()) return {};
    const auto bytes = static_cast<const TBlobField&>(*this).AsBytes();
    return TVariant(std::string(bytes.begin(), bytes.end()));
  }
  std::vector<std::uint8_t>& d = ReadBuffer();
  if (!GetData(d)) return {};
  const std::uint8_t* p = d.data();
  switch (DataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid:
      // The length is bounded by the buffer, as a value filling all its bytes may have no
      // terminating zero.
      return TVariant(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), d.size())));
    // The cast to a signed 16-bit type keeps negative values: the bytes FF FF are -1 here but
    // 65535 for ftWord.
    case ftSmallint: return TVariant(std::int64_t(std::int16_t(LoadLE16(p))));
    case ftWord: return TVariant(std::int64_t(LoadLE16(p)));
    case ftBoolean: {
      bool set = false;
      // Any nonzero byte counts as true, whichever of the bytes holds it.
      for (std::uint8_t b : d) set = set || b != 0;
      return TVariant(set);
    }
    case ftInteger: case ftAutoInc: return TVariant(std::int64_t(std::int32_t(LoadLE32(p))));
    case ftLargeint: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return TVariant(v);
    }
    case ftFloat: case ftCurrency: {
      double v;
      std::memcpy(&v, p, 8);
      return TVariant(v);
    }
    case ftBCD:
      // Passing through currency limits the result to four decimal places, whatever the field's
      // size.
      return TVariant(double(CurrencyToDouble(StoredCurrency(d))));
    case ftDate: return TVariant::DateTime(DayNumberToDateTime(std::int32_t(LoadLE32(p))));
    // Milliseconds since midnight become a fraction of a day: 21,600,000 gives 0.25.
    case ftTime: return TVariant::DateTime(double(std::int32_t(LoadLE32(p))) / double(kMsPerDay));
    case ftDateTime: {
      double v;
      std::memcpy(&v, p, 8);
      return TVariant::DateTime(TimestampToDateTimeNumber(v));
    }
    default:
      // Byte fields keep their full length, embedded zeros included.
      return TVariant(std::string(d.begin(), d.end()));
  }
}

std::string TField::AsString() const {
  if (DataType_ == ftBCD) {
    // The run time's currency text, as a CAST to a string gives it.
    std::vector<std::uint8_t> d;
    if (!GetData(d)) return {};
    // Called for its check alone: it raises on a short or damaged record before the copy below
    // reads sizeof(TBcd) bytes.
    StoredCurrency(d);
    std::uint8_t buffer[kConversionBufferSize + 1] = {};
    std::memcpy(buffer, d.data(), sizeof(TBcd));
    // The conversion works in place, so the buffer holds the BCD record before the call and the
    // text after it.
    if (!ConvertFieldValue(kFieldBcd, sizeof(TBcd), BcdPlaces(Size()), kFieldString, kConversionBufferSize, 0, buffer))
      throw EConvertError("Invalid BCD value");
    return std::string(reinterpret_cast<const char*>(buffer));
  }
  const TVariant v = Value();
  if (v.IsNull()) return {};
  // A variant marked as a date prints as a full timestamp, so fields holding only a date or only a
  // time are formatted here.
  switch (DataType_) {
    case ftDate: return DateToAnsiText(v.AsFloat());
    case ftTime: return TimeToAnsiText(true, v.AsFloat());
    default: return v.AsString();
  }
}

std::int32_t TField::AsInteger() const { return std::int32_t(AsLargeInt()); }
std::int64_t TField::AsLargeInt() const {
  // Handled apart because TVariant::AsInteger rounds halves away from zero: a stored 2.5 gives 2
  // here, where going through Value would give 3.
  if (DataType_ == ftBCD) {
    // Currency / 10,000 to the nearest integer, halves to even.
    std::vector<std::uint8_t> d;
    if (!GetData(d)) return 0;
    return std::int64_t(std::nearbyint(CurrencyToDouble(StoredCurrency(d))));
  }
  return Value().AsInteger();
}
double TField::AsFloat() const { return Value().AsFloat(); }
bool TField::AsBoolean() const { return Value().AsBoolean(); }

TDateTime TField::AsDateTime() const {
  const TVariant v = Value();
  if (v.IsNull()) return 0;
  // Text is parsed as a timestamp; numeric fields are taken as day numbers as they stand.
  if (v.IsString()) return AnsiTextToTimestamp(v.AsString());
  return v.AsFloat();
}

void TField::SetValue(const TVariant& value) {
  if (value.IsNull()) {
    Clear();
    return;
  }
  if (IsBlob()) {
    const std::string text = value.AsString();
    static_cast<TBlobField&>(*this).SetAsBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
    return;
  }
  // At least 8 bytes, so that the widest fixed store below fits whatever DataSize gives. The
  // string, BCD and default cases replace the contents with their own length.
  std::vector<std::uint8_t> d(std::size_t(std::max(DataSize(), 8)), 0);
  std::uint8_t* p = d.data();
  switch (DataType_) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: {
      const std::string text = value.AsString();
      // SetData passes no length, so the buffer covers the field's size and a terminating zero.
      // With size 10, "abc" gives 11 bytes, the last 8 of them zero. Longer text is not cut here;
      // the buffer grows to hold it.
      d.assign(std::max<std::size_t>(text.size(), std::size_t(Size_)) + 1, 0);
      std::memcpy(d.data(), text.data(), text.size());
      break;
    }
    case ftSmallint: StoreLE16(p, std::uint16_t(std::int16_t(value.AsInteger()))); break;
    case ftWord: StoreLE16(p, std::uint16_t(value.AsInteger())); break;
    case ftBoolean: StoreLE16(p, value.AsBoolean() ? 1 : 0); break;
    case ftInteger: case ftAutoInc: StoreLE32(p, std::uint32_t(std::int32_t(value.AsInteger()))); break;
    case ftLargeint: {
      const std::int64_t v = value.AsInteger();
      std::memcpy(p, &v, 8);
      break;
    }
    case ftFloat: case ftCurrency: {
      const double v = value.AsFloat();
      std::memcpy(p, &v, 8);
      break;
    }
    case ftBCD: {
      TCurrency c = 0;
      // Text is converted to BCD directly, without a double in between that could blur the
      // decimals.
      if (value.IsString()) {
        std::uint8_t buffer[kConversionBufferSize + 1] = {};
        const std::string text(base::TrimSpaceAndControls(value.AsString()));
        // One byte less than the conversion size is copied at most, which leaves a terminating
        // zero.
        std::memcpy(buffer, text.data(), std::min<std::size_t>(text.size(), kConversionBufferSize - 1));
        if (!ConvertFieldValue(kFieldString, kConversionBufferSize, 0, kFieldBcd, sizeof(TBcd), 4, buffer))
          throw EConvertError("'" + text + "' is not a valid BCD value");
        c = BcdToCurrency(BcdFromBytes(buffer));
      } else if (value.IsFloat()) {
        c = CurrencyFromDouble(value.AsFloat());
      } else {
        const std::int64_t i = value.AsInteger();
        // Checked before scaling, because the signed multiplication below would otherwise
        // overflow. In range, 5 becomes 50,000 in ten-thousandths.
        if (i > INT64_MAX / kCurrencyScale || i < INT64_MIN / kCurrencyScale) throw EConvertError("BCD overflow");
        c = i * kCurrencyScale;
      }
      d.assign(sizeof(TBcd), 0);
      TBcd bcd{};
      // Every source has become a currency by now, so the field's own number of places is applied
      // once, here.
      CurrencyToBcd(BcdPlaces(Size()), bcd, c);
      BcdToBytes(bcd, d.data());
      break;
    }
    case ftDate: case ftTime: case ftDateTime: {
      const TDateTime t = value.IsString() ? AnsiTextToTimestamp(value.AsString()) : value.AsFloat();
      // Each type keeps its own part of the value: for 36526.75 a date field stores only the day,
      // a time field only 0.75 of a day, 64,800,000 ms, and a date-time field both.
      if (DataType_ == ftDate) StoreLE32(p, std::uint32_t(DateTimeToDayNumber(t)));
      if (DataType_ == ftTime)
        StoreLE32(p, std::uint32_t(std::llround(std::fabs(t - std::trunc(t)) * double(kMsPerDay))));
      if (DataType_ == ftDateTime) {
        const double ts = DateTimeNumberToTimestamp(t);
        std::memcpy(p, &ts, 8);
      }
      break;
    }
    default: {
      const std::string text = value.AsString();
      d.assign(text.begin(), text.end());
      // Pads with zeros or cuts to the field's size. At least one byte stays, since an empty
      // vector may give a null data pointer, which SetData would take as NULL.
      d.resize(std::size_t(std::max(DataSize(), 1)), 0);
    }
  }
  SetData(d.data());
}

void TField::SetAsString(const std::string& value) {
  // Empty text means NULL for numbers, dates and the like; string fields go on to store an empty
  // string.
  if (value.empty() && !IsStringFieldType(DataType_) && !IsBlob()) {
    Clear();
    return;
  }
  switch (DataType_) {
    case ftSmallint: case ftWord: case ftInteger: case ftAutoInc: case ftLargeint:
      // The text is parsed before SetValue, so a malformed number raises without touching the
      // record.
      SetValue(TVariant(TVariant(value).AsInteger()));
      break;
    case ftFloat: case ftCurrency: SetValue(TVariant(AnsiTextToFloat(value))); break;
    case ftBoolean: SetValue(TVariant(AnsiTextToBoolean(value))); break;
    default: SetValue(TVariant(value));
  }
}

void TField::SetAsInteger(std::int64_t value) { SetValue(TVariant(value)); }
void TField::SetAsFloat(double value) { SetValue(TVariant(value)); }
void TField::SetAsDateTime(TDateTime value) { SetValue(TVariant::DateTime(value)); }
void TField::SetAsBoolean(bool value) { SetValue(TVariant(value)); }
void TField::Clear() {
  if (IsBlob()) {
    // A blob is cleared by writing zero bytes, the others by a null pointer to SetData.
    static_cast<TBlobField&>(*this).SetAsBytes({});
    return;
  }
  SetData(nullptr);
}

// ReadBlob takes a non-const field, so the const is cast away for the call.
std::vector<std::uint8_t> TBlobField::AsBytes() const { return DataSet().ReadBlob(const_cast<TBlobField&>(*this)); }

void TBlobField::SetAsBytes(const std::vector<std::uint8_t>& bytes) { DataSet().WriteBlob(*this, bytes); }

std::unique_ptr<TField> CreateField(TDataSet& dataset, const std::string& name, TFieldType type, int size,
                                    TFieldKind kind) {
  // Blob types must be made as TBlobField: Value, SetValue and Clear downcast with static_cast,
  // which checks nothing at run time.
  if (IsBlobFieldType(type)) return std::make_unique<TBlobField>(dataset, name, type, size, kind);
  return std::make_unique<TField>(dataset, name, type, size, kind);
}

}  // namespace ldb

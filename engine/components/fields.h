// Field objects of the dataset framework: one object per column of a
// dataset (a table column, a calculated value or a lookup), reading and
// writing the active record of its dataset through AsString, AsInteger,
// AsFloat, AsDateTime, AsBoolean and Value, and the small value type
// (TVariant) that Locate, Lookup and lookup fields pass around.
//
// A field's native value is the engine's value form of its type: text with
// a zero byte, 16/32/64-bit integers, a double, a day number (date), the
// milliseconds of the day (time) or of the calendar (date-time). Calculated
// and lookup fields keep that form after a not-null byte in the record
// buffer's calculated part.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "engine/services/value_texts.h"
#include "engine/services/field_types.h"

namespace ldb {

class TDataSet;


enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup };

bool IsBlobFieldType(TFieldType type);
bool IsStringFieldType(TFieldType type);
// Bytes of the native value (a string: Size + 1); 0 for BLOBs.
int FieldDataSize(TFieldType type, int size);

// Null, or a Boolean, an integer, a float, a text or a date-time number.
class TVariant {
 public:
  TVariant() = default;
  TVariant(bool v) : value_(v) {}
  TVariant(int v) : value_(std::int64_t(v)) {}
  TVariant(std::int64_t v) : value_(v) {}
  TVariant(double v) : value_(v) {}
  TVariant(const char* v) : value_(std::string(v)) {}
  TVariant(std::string v) : value_(std::move(v)) {}
  static TVariant DateTime(TDateTime v) {
    TVariant r(v);
    r.isDateTime_ = true;
    return r;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
  bool IsBoolean() const { return std::holds_alternative<bool>(value_); }
  bool IsInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  bool IsFloat() const { return std::holds_alternative<double>(value_); }
  bool IsString() const { return std::holds_alternative<std::string>(value_); }
  bool IsDateTime() const { return isDateTime_; }

  // Conversions; a text that is not a number raises EConvertError.
  std::string AsString() const;
  std::int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  bool operator==(const TVariant& other) const { return value_ == other.value_ && isDateTime_ == other.isDateTime_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string> value_;
  bool isDateTime_ = false;
};

class TField {
 public:
  TField(TDataSet& dataset, std::string fieldName, TFieldType dataType, int size, TFieldKind kind = fkData);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TDataSet& DataSet() const { return dataset_; }
  const std::string& FieldName() const { return FieldName_; }
  TFieldType DataType() const { return DataType_; }
  TFieldKind FieldKind() const { return FieldKind_; }
  int Size() const { return Size_; }
  int DataSize() const { return FieldDataSize(DataType_, Size_); }
  bool Calculated() const { return FieldKind_ == fkCalculated; }
  bool Lookup() const { return FieldKind_ == fkLookup; }
  bool IsBlob() const { return IsBlobFieldType(DataType_); }
  // The engine's field number of a data field (0 for calculated and lookup fields).
  int FieldNo = 0;
  int Index = 0;
  std::string DisplayLabel;
  int DisplayWidth = 0;
  bool ReadOnly = false;
  bool Required = false;
  bool Visible = true;
  std::string Origin;
  // Lookups: LookupResultField of LookupDataSet where LookupKeyFields equal
  // this record's KeyFields (names separated by ';').
  TDataSet* LookupDataSet = nullptr;
  std::string KeyFields;
  std::string LookupKeyFields;
  std::string LookupResultField;
  bool LookupCache = false;
  // Where a calculated or lookup value lies in the calculated part.
  int Offset = 0;
  // Made by the dataset on open (not persistent).
  bool DefaultField = false;

  const std::string& DisplayName() const { return DisplayLabel.empty() ? FieldName_ : DisplayLabel; }

  bool IsNull() const;
  std::string AsString() const;
  std::int32_t AsInteger() const;
  std::int64_t AsLargeInt() const;
  double AsFloat() const;
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  TVariant Value() const;
  void SetAsString(const std::string& value);
  void SetAsInteger(std::int64_t value);
  void SetAsFloat(double value);
  void SetAsDateTime(TDateTime value);
  void SetAsBoolean(bool value);
  void SetValue(const TVariant& value);
  void Clear();

  // The native value; false when NULL (out then holds zeros).
  bool GetData(std::vector<std::uint8_t>& out) const;
  // Writes the native value (none for NULL) into the active record.
  void SetData(const std::uint8_t* value);

 private:
  TDataSet& dataset_;
  std::string FieldName_;
  TFieldType DataType_;
  int Size_;
  TFieldKind FieldKind_;
};

// BLOB fields (memo, graphic, binary) read and write through a BLOB stream
// of their dataset.
class TBlobField : public TField {
 public:
  using TField::TField;
  // Marked when a write stream changed the BLOB of the edited record.
  bool Modified = false;
  std::vector<std::uint8_t> AsBytes() const;
  void SetAsBytes(const std::vector<std::uint8_t>& bytes);
};

std::unique_ptr<TField> CreateField(TDataSet& dataset, const std::string& name, TFieldType type, int size,
                                    TFieldKind kind = fkData);

// Definitions of columns and indexes as the dataset reads them from its table.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  bool Required = false;
  int FieldNo = 0;
};

enum TIndexOption : std::uint8_t {
  ixPrimary = 1,
  ixUnique = 2,
  ixDescending = 4,
  ixCaseInsensitive = 8,
  ixExpression = 16,
};

struct TIndexDef {
  std::string Name;
  std::string Fields;  // names separated by ';'
  std::uint8_t Options = 0;
  // How CreateTable has the index's leaves store their keys: 0 whole, 1 without
  // the bytes a key shares with the one before, 2 without trailing zeros, 3 both.
  std::uint8_t Compression = 0;
  bool Has(TIndexOption o) const { return (Options & o) != 0; }
};

// Names of a ';'-separated list, blanks trimmed, empty items dropped.
std::vector<std::string> SplitFieldNames(const std::string& names);

// Field names compare without regard to ASCII case; names of another length
// are told apart without the call, as most names in a list are.
inline bool SameFieldName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::SameTextIgnoringCase(a, b);
}

}  // namespace ldb

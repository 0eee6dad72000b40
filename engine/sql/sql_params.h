// Query parameters on their way from the query component to a statement:
// the class library's field types, the parameter object, the three routines
// that give a parameter's engine type, size and value bytes, the reading of
// those bytes into a "?" token, and the scan that turns ":name" markers of a
// query text into "?".
//
// Safety: a long string or BLOB parameter travels as a reference, a 32-bit
// length followed by the full 64-bit address of the bytes (12 bytes, never a
// truncated pointer); the receiving token always takes a copy, and a memo
// copy always ends in a zero byte, whatever the sender's bytes hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expressions/exp_token.h"
#include "engine/services/field_types.h"

namespace ldb {


// Engine type and subtype of a class-library field type.
struct TEngineFieldType {
  std::uint8_t Type = 0;
  std::uint8_t Subtype = 0;
};
TEngineFieldType EngineFieldTypeOf(TFieldType type);

inline constexpr std::size_t kMaxParamStringLength = 250;
// A 32-bit length and a 64-bit address.
inline constexpr std::int32_t kBlobReferenceSize = 12;

// One parameter: its type, NULL state and value. Strings, memos and BLOBs
// hold their bytes in Value; other types hold their native bytes there (the
// engine's field format of the type).
struct TParam {
  std::string Name;
  TFieldType DataType = ftUnknown;
  bool IsNull = true;
  std::string Value;

  bool IsBlobClass() const { return DataType >= ftBlob && DataType <= ftTypedBinary; }
  // The class library's data size: strings with their terminator, fixed
  // types their width, bytes types their length.
  std::int32_t GetDataSize() const;
};

// Long strings (more than 250 characters) and BLOB-class parameters are
// BLOBs; a long ftFixedChar keeps the string type.
std::uint8_t ParamFieldType(const TParam& param);
std::uint8_t ParamFieldSubtype(const TParam& param);
std::int32_t ParamDataSize(const TParam& param);
// Writes ParamDataSize bytes to destination: the native bytes, or the BLOB
// reference to the parameter's own Value (which must outlive the execution).
void CopyParamValue(const TParam& param, std::uint8_t* destination);
// Reads a BLOB reference written by CopyParamValue.
void ReadBlobReference(const std::uint8_t* source, std::uint32_t& length, const std::uint8_t*& data);

// Gives a "?" token a parameter's value from its field type and the bytes at
// `data` (a presence byte, then the value, as CopyParamValue wrote it after
// that byte). `size` is the value's size (ParamDataSize). BLOBs and memos are
// copied; a memo's copy is terminated.
void AssignParamToken(TExpToken& token, std::uint8_t type, std::uint8_t subtype, std::int32_t size,
                      std::uint8_t scale, const std::uint8_t* data);

// Replaces every ":name" marker of a query text by "?" and lists the names in
// order. Markers count only outside single- and double-quoted text, bracketed
// names and comments; "::" stands for one ':' and a ':' not followed by a
// name stays as it is. A name is a run of letters, digits and '_', or a
// double-quoted text (":"my name"").
std::string ReplaceParamNames(std::string_view text, std::vector<std::string>& names);

}  // namespace ldb

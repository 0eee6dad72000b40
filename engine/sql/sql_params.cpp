/*
 * Carries parameter values between the query component and the statement's "?" tokens. A sender
 * asks for type, subtype and size, provides that many bytes and has CopyParamValue fill them;
 * AssignParamToken reads them back after a presence byte. Both ends rely on one split: most values
 * travel in place, while BLOB-class values and long strings travel as a reference to memory the
 * parameter still owns, so it must live until the token has its copy. ReplaceParamNames is
 * independent of this and works on query text alone.
 */
#include "engine/sql/sql_params.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/services/engine_errors.h"
#include "engine/services/field_types.h"

namespace ldb {

namespace {

constexpr std::uint8_t kSubtypeFixed = 31;
constexpr std::uint8_t kSubtypeWide = 32;

// Counts bytes, not characters: 250 still travel in place, 251 do not. An ftWideString is never
// long, whatever its size.
bool IsLongText(const TParam& param) {
  return (param.DataType == ftString || param.DataType == ftFixedChar) && param.Value.size() > kMaxParamStringLength;
}

// Bytes from 128 up count as name characters, which keeps multi-byte letters whole. The argument
// is unsigned because a negative char would fail that test.
bool IsNameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c >= 128;
}

}  // namespace

TEngineFieldType EngineFieldTypeOf(TFieldType type) {
  switch (type) {
    case ftString: return {kFieldString, 0};
    case ftFixedChar: return {kFieldString, kSubtypeFixed};
    case ftWideString: return {kFieldString, kSubtypeWide};
    case ftGuid: return {kFieldString, 0};
    case ftSmallint: return {kFieldSmallint, 0};
    case ftInteger: return {kFieldInteger, 0};
    case ftWord: return {kFieldWord, 0};
    case ftBoolean: return {kFieldBoolean, 0};
    case ftFloat: return {kFieldFloat, 0};
    case ftCurrency: return {kFieldFloat, kSubtypeMoney};
    case ftBCD: return {kFieldBcd, 0};
    case ftDate: return {kFieldDate, 0};
    case ftTime: return {kFieldTime, 0};
    case ftDateTime: return {kFieldTimestamp, 0};
    case ftBytes: return {kFieldBytes, 0};
    case ftVarBytes: return {kFieldVarBytes, 0};
    case ftAutoInc: return {kFieldInteger, kSubtypeAutoInc};
    case ftBlob:
    case ftParadoxOle:
    case ftDBaseOle:
    case ftOraBlob:
    case ftOraClob: return {kFieldBlob, 0};
    case ftMemo: return {kFieldBlob, kSubtypeMemo};
    case ftGraphic: return {kFieldBlob, kSubtypeGraphic};
    case ftFmtMemo: return {kFieldBlob, kSubtypeFormattedMemo};
    case ftTypedBinary: return {kFieldBlob, kSubtypeTypedBinary};
    case ftCursor: return {17, 0};
    case ftLargeint: return {kFieldLargeint, 0};
    case ftADT: return {20, 0};
    case ftArray: return {21, 0};
    case ftReference: return {22, 0};
    case ftDataSet: return {23, 0};
    default: return {0, 0};
  }
}

// Text counts its closing zero, so "abc" gives 4. Fixed-width types ignore Value: an ftInteger
// reports 4 even when Value is empty.
std::int32_t TParam::GetDataSize() const {
  switch (DataType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftMemo:
    case ftFmtMemo: return static_cast<std::int32_t>(Value.size()) + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean: return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime: return 4;
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
    case ftLargeint: return 8;
    case ftBCD: return 34;
    default: return static_cast<std::int32_t>(Value.size());
  }
}

std::uint8_t ParamFieldType(const TParam& param) {
  if (param.IsBlobClass() || (param.DataType == ftString && IsLongText(param))) return kFieldBlob;
  return EngineFieldTypeOf(param.DataType).Type;
}

std::uint8_t ParamFieldSubtype(const TParam& param) {
  // The memo subtype makes AssignParamToken count the closing zero in the token's size.
  if (param.DataType == ftString && IsLongText(param)) return kSubtypeMemo;
  return EngineFieldTypeOf(param.DataType).Subtype;
}

std::int32_t ParamDataSize(const TParam& param) {
  // The same test decides the layout in CopyParamValue. Change both together, or the bytes written
  // no longer match the size reported here.
  if (param.IsBlobClass() || IsLongText(param)) return kBlobReferenceSize;
  return param.GetDataSize();
}

void CopyParamValue(const TParam& param, std::uint8_t* destination) {
  const std::int32_t size = ParamDataSize(param);
  if (param.IsBlobClass() || IsLongText(param)) {
    const std::uint32_t length = static_cast<std::uint32_t>(param.Value.size());
    const std::uint64_t address = reinterpret_cast<std::uintptr_t>(param.Value.data());
    std::memcpy(destination, &length, 4);
    std::memcpy(destination + 4, &address, 8);
    return;
  }
  // Zeroes first, so a short Value is padded and text gets its terminator; the min below cuts a
  // Value longer than the type's width.
  std::memset(destination, 0, static_cast<std::size_t>(size));
  std::memcpy(destination, param.Value.data(), std::min<std::size_t>(param.Value.size(), static_cast<std::size_t>(size)));
}

void ReadBlobReference(const std::uint8_t* source, std::uint32_t& length, const std::uint8_t*& data) {
  std::uint64_t address = 0;
  std::memcpy(&length, source, 4);
  std::memcpy(&address, source + 4, 8);
  data = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(address));
}

void AssignParamToken(TExpToken& token, std::uint8_t type, std::uint8_t subtype, std::int32_t size,
                      std::uint8_t scale, const std::uint8_t* data) {
  token.DataType = type;
  token.SubType = subtype;
  // A NULL is only flagged. Its value bytes are still read below, so they must be present after
  // the presence byte.
  token.IsNull = data[0] == 0;
  const std::uint8_t* value = data + 1;
  if (type != kFieldBlob) {
    const std::int32_t bytes = size < 0 ? 0 : size;
    token.SetValueBuffer(bytes + 1);
    std::memcpy(token.Value(), value, static_cast<std::size_t>(bytes));
    token.Value()[bytes] = 0;  // a string that filled its width still ends
    token.Size = bytes;
    token.Scale = scale;
    return;
  }
  std::uint32_t length = 0;
  const std::uint8_t* bytes = nullptr;
  ReadBlobReference(value, length, bytes);
  // A null address gives an empty BLOB, whatever length came with it.
  if (bytes == nullptr) length = 0;
  const bool memo = subtype == kSubtypeMemo;
  // Computed in 64 bits, since a length of 4294967295 plus one would wrap to 0 in 32 bits and pass
  // the limit check.
  const std::int64_t capacity = static_cast<std::int64_t>(length) + 1;
  if (capacity > INT32_MAX) RaiseEngineError(LDB_BLOBLIMIT);
  token.SetValueBuffer(static_cast<std::int32_t>(capacity));
  if (length > 0) std::memcpy(token.Value(), bytes, length);
  token.Value()[length] = 0;
  // Five bytes give Size 6 for a memo, which counts its zero, and 5 for other BLOBs.
  token.Size = static_cast<std::int32_t>(memo ? capacity : length);
  token.Scale = 0;
}

// Repeated names are listed each time, so names and "?" marks pair up by position: ":a + :b + :a"
// becomes "? + ? + ?" with a, b, a.
std::string ReplaceParamNames(std::string_view text, std::vector<std::string>& names) {
  names.clear();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  auto copyUntil = [&](std::size_t end) {
    out.append(text.substr(i, end - i));
    i = end;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] == close) {
          // A doubled quote, as in 'it''s', stays inside the text; a bracketed name ends at its
          // first ']'.
          if (close != ']' && end + 1 < text.size() && text[end + 1] == close) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      // Without a closing mark end equals the text size, and min keeps the copy from running past
      // it.
      copyUntil(std::min(end + 1, text.size()));
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      copyUntil(end == std::string_view::npos ? text.size() : end + 2);
    } else if (c == ':' && i + 1 < text.size() && text[i + 1] == ':') {
      // Both colons are consumed, so "::x" becomes ":x" and x is not taken as a marker.
      out += ':';
      i += 2;
    } else if (c == ':' && i + 1 < text.size() && text[i + 1] == '"') {
      const std::size_t end = text.find('"', i + 2);
      if (end == std::string_view::npos) {
        copyUntil(text.size());
      } else {
        names.emplace_back(text.substr(i + 2, end - i - 2));
        out += '?';
        i = end + 1;
      }
    } else if (c == ':' && i + 1 < text.size() && IsNameChar(static_cast<unsigned char>(text[i + 1]))) {
      std::size_t end = i + 1;
      while (end < text.size() && IsNameChar(static_cast<unsigned char>(text[end]))) ++end;
      names.emplace_back(text.substr(i + 1, end - i - 1));
      out += '?';
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace ldb

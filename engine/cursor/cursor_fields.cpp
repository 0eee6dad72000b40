// Field values in record images, descriptors and the keys of records (the
// choice of the order is cursor_index_choice.cpp; the clone of the current
// record and the expressions' column values, which read BLOBs, are
// cursor_record_values.cpp).
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/text.h"
#include "engine/cursor/cursor_computed.h"
#include "engine/cursor/cursor_fields.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/remote_requests.h"
#include "engine/expressions/exp_token.h"
#include "engine/services/engine_exception.h"
#include "engine/services/field_types.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace ldb {

TCursorFields::TCursorFields(TDataCursor& cursor, TCursorLayout& layout, TCursorOptions& options)
    : c_(cursor), layout_(layout), options_(options), computedFields_(std::make_unique<TComputedFields>(
          cursor, [this](int fieldNo, std::uint8_t* image, const std::uint8_t* value) {
            SetField(fieldNo, image, false, true, value);
          })) {}

TCursorFields::~TCursorFields() = default;

void TCursorFields::Raise(TErrorCode code) const {
  RaiseTableError(code, c_.GetDatabase().GetLocation(), layout_.TableName);
}

void TCursorFields::Compute(std::uint8_t* image) const { computedFields_->Compute(image); }

// ---- field values ----------------------------------------------------------------------

void TCursorFields::ReadFieldValue(const TFieldDescriptor& d, const std::uint8_t* image, bool& isNull,
                                 std::uint8_t* value) const {
  const std::size_t size = d.IsBlob() ? 4 : d.StoredSize();
  const std::size_t at = d.Offset();
  if (d.IsAutoInc()) {
    if (at + 4 > layout_.RecordSize) Raise(LDB_FILECORRUPT);
    isNull = false;
    if (value) std::memcpy(value, image + at, 4);
    return;
  }
  // Descriptors come from the file: a field that does not fit the record is
  // damage, not something to read past.
  if (at + 1 + size > layout_.RecordSize) Raise(LDB_FILECORRUPT);
  isNull = image[at] == 0;
  if (!value) return;
  if (isNull)
    std::memset(value, 0, size);
  else
    std::memcpy(value, image + at + 1, size);
}

void TCursorFields::WriteFieldValue(const TFieldDescriptor& d, std::uint8_t* image, bool emptyBlob, bool writeComputed,
                                  const std::uint8_t* value) const {
  if (d.NotStored() && !writeComputed) return;
  const std::size_t at = d.Offset();
  if (d.IsAutoInc()) {
    if (at + 4 > layout_.RecordSize) Raise(LDB_FILECORRUPT);
    if (value) std::memcpy(image + at, value, 4);
    return;
  }
  const std::size_t size = d.IsBlob() ? 4 : d.StoredSize();
  if (at + 1 + size > layout_.RecordSize) Raise(LDB_FILECORRUPT);
  std::uint8_t* nullByte = image + at;
  std::uint8_t* part = image + at + 1;
  if (!value) {
    *nullByte = 0;
    std::memset(part, 0, size);
    return;
  }
  switch (d.Type()) {
    case kFieldString: {
      std::string text(reinterpret_cast<const char*>(value), strnlen(reinterpret_cast<const char*>(value), size));
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (d.CharCase() == 1) LowerCaseLocale(layout_.LocaleID, layout_.SortID, text);
      if (d.CharCase() == 2) UpperCaseLocale(layout_.LocaleID, layout_.SortID, text);
      if (size > 0 && text.size() > size - 1) text.resize(size - 1);
      std::memset(part, 0, size);
      std::memcpy(part, text.data(), text.size());
      *nullByte = text.empty() ? 0 : 1;
      break;
    }
    case kFieldBlob: {
      const std::int32_t reference = std::int32_t(LoadLE32(value));
      std::memcpy(part, value, 4);
      *nullByte = reference < 0 ? !emptyBlob : reference != 0;
      break;
    }
    case kFieldBoolean: {
      bool set = false;
      for (std::size_t i = 0; i < size; ++i) set = set || value[i] != 0;
      std::memset(part, 0, size);
      part[0] = set ? 1 : 0;
      *nullByte = 1;
      break;
    }
    default:
      std::memcpy(part, value, size);
      *nullByte = 1;
  }
}

void TCursorFields::GetTableField(int fieldNo, const std::uint8_t* image, bool& isNull, std::uint8_t* value) const {
  ReadFieldValue(GetTableFieldDescriptor(fieldNo), image, isNull, value);
}

void TCursorFields::SetField(int fieldNo, std::uint8_t* image, bool emptyBlob, bool writeComputed,
                           const std::uint8_t* value) const {
  const TFieldDescriptor& d = GetFieldDescriptor(fieldNo);
  WriteFieldValue(d, image, emptyBlob, writeComputed, value);
  // Computed columns follow the stored values they read. Evaluating may open
  // a BLOB of the cursor for a moment, hence the cast.
  if (layout_.HasComputedFields && !d.NotStored()) computedFields_->Compute(image);
}

void TCursorFields::SetTableField(int fieldNo, std::uint8_t* image, bool emptyBlob, const std::uint8_t* value) const {
  WriteFieldValue(GetTableFieldDescriptor(fieldNo), image, emptyBlob, false, value);
}

// ---- descriptors --------------------------------------------------------------------------

// Out of line, so that the lookups read by every row stay small.
[[noreturn]] __attribute__((noinline, cold)) void TCursorFields::RaiseNoField(int fieldNo) const {
  RaiseEngineError(LDB_OUTOFRANGE, {}, {}, c_.GetDatabase().GetLocation(), layout_.TableName, std::to_string(fieldNo));
}

const TFieldDescriptor& TCursorFields::FieldDescriptorByNumber(int fieldNo) const {
  if (options_.RestructureMode) {
    for (const TFieldDescriptor& d : layout_.Fields)
      if (d.Number() == fieldNo) return d;
  }
  RaiseNoField(fieldNo);
}

const TFieldDescriptor& TCursorFields::GetTableFieldDescriptor(int fieldNo) const {
  if (c_.GetTable() && !options_.RestructureMode) {
    if (const TFieldDescriptor* d = c_.GetTable()->DataFile().FieldDescriptorAt(fieldNo)) [[likely]]
      return *d;
  } else if (c_.GetTable()) {
    TFieldDescriptor d;
    if (c_.GetTable()->DataFile().FindFieldDescriptor(std::uint16_t(fieldNo), d))
      return layout_.FoundTableFields[std::uint16_t(fieldNo)] = d;
  }
  RaiseNoField(fieldNo);
}

int TCursorFields::FieldNumberByName(const std::string& name) const {
  for (std::size_t i = 0; i < layout_.Fields.size(); ++i)
    if (base::SameTextAnsiCase(layout_.Fields[i].Name(), name)) return int(i + 1);
  return 0;
}

const TFieldDescriptor& TCursorFields::FindFieldByName(const std::string& name) const {
  const int n = FieldNumberByName(name);
  if (n == 0) RaiseEngineError(LDB_OUTOFRANGE, {}, {}, c_.GetDatabase().GetLocation(), layout_.TableName, name);
  return layout_.Fields[std::size_t(n - 1)];
}

TIndexDescriptor TableIndexDescriptor(const TDataCursor& cursor, int slot) {
  TDataTable* table = cursor.GetTable();
  if (slot == kPhysicalOrderSlot || !table || slot < 0 || slot >= kIndexSlotCount) return TIndexDescriptor{};
  return table->IndexFile().GetIndexDescriptor(slot);
}

// ---- keys of records ---------------------------------------------------------------------

bool BuildIndexKey(const TDataCursor& cursor, const std::uint8_t* image, std::uint8_t* key, const std::uint8_t* idSource) {
  const TCursorIndex& index = cursor.Index();
  const TCursorLayout& layout = cursor.Layout();
  // Each field writes its whole part (null byte and value image), so only
  // what follows the last part is cleared: the buffer comes out as if
  // zero-filled first. A refused field leaves zeros from its part on.
  int at = 0;
  const auto refuse = [&](int from) {
    std::memset(key + from, 0, std::size_t(kKeyBufferSize - from));
    return false;
  };
  for (int i = 0; i < index.FieldCount; ++i) {
    const TFieldDescriptor& f = index.Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    if (at + 1 + size > kMaxKeyFieldBytes) return refuse(at);
    const bool invert = index.FieldDescending[std::size_t(i)] && !index.Descending;
    // The common key part, a plain integer, straight from the record: its
    // presence byte and the value's order-preserving bytes (a NULL's those
    // of zero, as below).
    if (f.Type() == kFieldInteger && !f.IsAutoInc() && f.StoredSize() == 4 && !invert &&
        std::size_t(f.Offset()) + 5 <= std::size_t(layout.RecordSize)) {
      const std::uint8_t* stored = image + f.Offset();
      key[at] = stored[0] != 0 ? 1 : 0;
      EncodeIntegerKey(stored[0] != 0 ? std::int32_t(LoadLE32(stored + 1)) : 0, key + at + 1);
      at += size + 1;
      continue;
    }
    // Filled by the read up to the stored size, all a key image reads; a
    // NULL's value bytes are zeros: the image of the zero-filled stored
    // value (inverted with it for a descending field). Keys written before
    // held zeros there; the comparison takes both forms as the same NULL.
    std::uint8_t value[256];
    bool isNull = true;
    cursor.Fields().ReadFieldValue(f, image, isNull, value);
    // A descending field of an ascending index is stored inverted (language
    // 0) so the bytes order it; a descending index is compared reversed.
    key[at] = isNull ? 0 : 1;
    if (!BuildFieldKey(f.Type(), f.IsAutoInc() ? 4 : f.StoredSize(), value, key + at, layout.LocaleID, layout.SortID, invert,
                       index.NoCase))
      return refuse(at + 1);
    at += size + 1;
  }
  if (!index.Unique && at + kRecordIdKeySize <= kMaxKeySize) {
    EncodeIntegerKey(GetRecordIDOf(idSource ? idSource : image), key + at);
    at += kRecordIdKeySize;
  }
  std::memset(key + at, 0, std::size_t(kKeyBufferSize - at));
  return true;
}

std::size_t BuildIndexKeyRun(const TDataCursor& cursor, const std::uint8_t* images, std::size_t imageStride,
                             std::size_t count, std::uint8_t* keys) {
  const TCursorIndex& index = cursor.Index();
  const TCursorLayout& layout = cursor.Layout();
  const std::size_t stride = index.KeySize;
  // The parts laid out once for the run, as BuildIndexKey lays them out for
  // each key: where each starts, its size, and whether it is a plain integer
  // read straight from the record.
  struct TPart {
    const TFieldDescriptor* Field;
    int At;
    int Size;
    bool Plain;
    bool Invert;
  };
  std::array<TPart, kMaxIndexFields> parts;
  int fields = 0;
  int at = 0;
  for (int i = 0; i < index.FieldCount && index.FieldCount <= kMaxIndexFields; ++i) {
    const TFieldDescriptor& f = index.Fields[std::size_t(i)];
    const int size = FieldKeySize(f.Type(), f.StoredSize());
    // A part past the key's room refuses every key at it.
    if (at + 1 + size > kMaxKeyFieldBytes) return 0;
    const bool invert = index.FieldDescending[std::size_t(i)] && !index.Descending;
    const bool plain = f.Type() == kFieldInteger && !f.IsAutoInc() && f.StoredSize() == 4 && !invert &&
                       std::size_t(f.Offset()) + 5 <= std::size_t(layout.RecordSize);
    parts[std::size_t(fields++)] = TPart{&f, at, size, plain, invert};
    at += size + 1;
  }
  const bool idTail = !index.Unique && at + kRecordIdKeySize <= kMaxKeySize;
  const int end = at + (idTail ? kRecordIdKeySize : 0);
  // Parts that would not fit the run's keys are built whole and cut.
  if (std::size_t(end) > stride || index.FieldCount > kMaxIndexFields) {
    TKeyBuffer key;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* image = images + i * imageStride;
      if (!BuildIndexKey(cursor, image, key.data(), image)) return i;
      std::memcpy(keys + i * stride, key.data(), stride);
    }
    return count;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* image = images + i * imageStride;
    std::uint8_t* key = keys + i * stride;
    for (int k = 0; k < fields; ++k) {
      const TPart& part = parts[std::size_t(k)];
      const TFieldDescriptor& f = *part.Field;
      std::uint8_t* out = key + part.At;
      if (part.Plain) {
        const std::uint8_t* stored = image + f.Offset();
        out[0] = stored[0] != 0 ? 1 : 0;
        EncodeIntegerKey(stored[0] != 0 ? std::int32_t(LoadLE32(stored + 1)) : 0, out + 1);
        continue;
      }
      std::uint8_t value[256];
      bool isNull = true;
      cursor.Fields().ReadFieldValue(f, image, isNull, value);
      out[0] = isNull ? 0 : 1;
      if (!BuildFieldKey(f.Type(), f.IsAutoInc() ? 4 : f.StoredSize(), value, out, layout.LocaleID, layout.SortID,
                         part.Invert, index.NoCase))
        return i;
    }
    if (idTail) EncodeIntegerKey(GetRecordIDOf(image), key + at);
    if (std::size_t(end) < stride) std::memset(key + end, 0, stride - std::size_t(end));
  }
  return count;
}

void TCursorFields::ReadTableFields() {
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  // Copied straight in: a descriptor is 768 bytes, not worth zeroing first.
  layout_.Fields.clear();
  layout_.Fields.reserve(layout_.FieldCount);
  // Texts are told empty by their length byte, and every origin is built in
  // one string: a cursor opens without a string made per field.
  std::string origin;
  if (!options_.Internal) origin = layout_.TableName + ".";
  const std::size_t prefix = origin.size();
  for (int i = 1; i <= layout_.FieldCount; ++i) {
    const TFieldDescriptor* held = c_.GetTable()->DataFile().FieldDescriptorAt(i);
    if (held == nullptr) Raise(LDB_FILECORRUPT);
    TFieldDescriptor& d = layout_.Fields.emplace_back(*held);
    const auto& bytes = d.Bytes;
    if (d.IsAutoInc()) layout_.HasAutoInc = true;
    if (d.Required() || bytes[TFieldDescriptor::kMinimum] != 0 || bytes[TFieldDescriptor::kMaximum] != 0)
      layout_.HasChecks = true;
    if (bytes[TFieldDescriptor::kDefault] != 0) layout_.HasDefaults = true;
    if (!options_.Internal) {
      const std::size_t nameLength =
          std::min<std::size_t>(bytes[TFieldDescriptor::kName], std::size_t(TFieldDescriptor::kNameLength));
      origin.resize(prefix);
      origin.append(reinterpret_cast<const char*>(bytes.data() + TFieldDescriptor::kName + 1), nameLength);
      // SetOrigin keeps the first 100 characters.
      d.SetOrigin(origin);
    }
  }
}


// ---- a statement's live view -----------------------------------------------------------

void TCursorFields::ShowFields(const std::vector<TFieldDescriptor>& fields) {
  if (fields.empty()) {
    // The table's own fields again.
    if (!viewShown_) return;
    ForgetView();
    if (!c_.IsActive() || !c_.GetTable()) return;
    layout_.FieldCount = c_.GetTable()->DataFile().GetFieldCount();
    ReadTableFields();
    return;
  }
  if (!c_.IsActive()) Raise(LDB_NOTINITIALIZED);
  if (fields.size() > std::size_t(kMaxCursorFields)) Raise(LDB_FLDLIMIT);
  if (!viewShown_) {
    viewSavedReadOnly_ = options_.ReadOnly;
    viewShown_ = true;
  }
  layout_.Fields = fields;
  layout_.FieldCount = std::uint16_t(fields.size());
  // A view shows stored values only and takes no changes: nothing of the
  // table's checks, defaults or counters applies to it.
  layout_.HasChecks = layout_.HasDefaults = layout_.HasComputedFields = layout_.HasAutoInc = false;
  options_.ReadOnly = true;
}

void TCursorFields::ForgetView() {
  if (!viewShown_) return;
  viewShown_ = false;
  options_.ReadOnly = viewSavedReadOnly_;
}

}  // namespace ldb

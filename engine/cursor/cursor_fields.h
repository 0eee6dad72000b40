// The field access of one cursor: values in record images by field number,
// the descriptors (the cursor's fields, the view's under ShowFields, or the
// table's own), a statement's live view and the computed fields.
//
// The cursor owns one, made with it (TDataCursor::Fields()), and hands it the
// layout it reads and changes (the field list, its flags) and the options it
// reads (restructure mode; the view's writability). It reaches the rest of
// the cursor (its table, its errors) through the cursor's public calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/cursor_parts.h"
#include "engine/expressions/exp_tree.h"
#include "engine/services/engine_errors.h"

namespace ldb {

class TDataCursor;
class TComputedFields;

class TCursorFields {
 public:
  TCursorFields(TDataCursor& cursor, TCursorLayout& layout, TCursorOptions& options);
  ~TCursorFields();
  TCursorFields(const TCursorFields&) = delete;
  TCursorFields& operator=(const TCursorFields&) = delete;

  // value holds the bare value (no null byte): the stored size, 4 for a BLOB.
  // Field numbers outside 1..FieldCount raise LDB_OUTOFRANGE.
  void GetField(int fieldNo, const std::uint8_t* image, bool& isNull, std::uint8_t* value) const {
    ReadFieldValue(GetFieldDescriptor(fieldNo), image, isNull, value);
  }
  void GetTableField(int fieldNo, const std::uint8_t* image, bool& isNull, std::uint8_t* value) const;
  // A null value makes the field NULL.
  void SetField(int fieldNo, std::uint8_t* image, bool emptyBlob, bool writeComputed, const std::uint8_t* value) const;
  // Inline: every row a statement reads asks it for each of its columns.
  const TFieldDescriptor& GetFieldDescriptor(int fieldNo) const {
    if (!options_.RestructureMode && fieldNo >= 1 && fieldNo <= int(layout_.Fields.size())) [[likely]]
      return layout_.Fields[std::size_t(fieldNo - 1)];
    return FieldDescriptorByNumber(fieldNo);
  }
  // GetField and SetField through a descriptor (of the cursor's or the
  // table's fields), computed fields left as they are.
  void ReadFieldValue(const TFieldDescriptor& d, const std::uint8_t* image, bool& isNull, std::uint8_t* value) const;
  void WriteFieldValue(const TFieldDescriptor& d, std::uint8_t* image, bool emptyBlob, bool writeComputed,
                       const std::uint8_t* value) const;
  // The table's own field (not the view's of ShowFields), as the table holds
  // it (in restructure mode a copy carrying its found position, kept in the
  // layout); its value set in a record image.
  const TFieldDescriptor& GetTableFieldDescriptor(int fieldNo) const;
  void SetTableField(int fieldNo, std::uint8_t* image, bool emptyBlob, const std::uint8_t* value) const;
  // 0 for no field of that name (without regard to case).
  int FieldNumberByName(const std::string& name) const;
  const TFieldDescriptor& FindFieldByName(const std::string& name) const;

  // Shows the given fields alone, in their order: a statement's live result
  // of some of the table's columns. Each descriptor keeps its table field's
  // offset, so it reads the value where it lies in the table's record image;
  // records keep the table's size. The cursor takes no changes until
  // ShowFields gets an empty list, which gives back the table's own fields
  // (and the cursor's own writability); closing the cursor ends the view too.
  void ShowFields(const std::vector<TFieldDescriptor>& fields);
  // The view ended by a close: the writability given back, the fields left
  // to the close.
  void ForgetView();

  // The open table's field list read from its data file (FieldCount of the
  // layout set), with the flags of what its fields carry.
  void ReadTableFields();
  // The cursor's field list (computed fields after the stored record, which
  // recordSize includes), with the computed fields' expressions when given.
  void TakeFields(std::vector<TFieldDescriptor> fields, std::uint16_t recordSize, bool computed,
                  std::vector<TExpTree>* expressions = nullptr);
  // Evaluates every computed field of the image into it.
  void Compute(std::uint8_t* image) const;
  TComputedFields& Computed() const { return *computedFields_; }

  // ---- the table's layout taken in again (a run, a server's reply) ----
  // The open table's language, sort order, fields and record size as its
  // data file now holds them (a repaired header may differ from the open's),
  // with a record buffer of that size.
  void TakeTableLayout();

 private:
  [[noreturn]] void Raise(TErrorCode code) const;
  [[noreturn]] void RaiseNoField(int fieldNo) const;
  // GetFieldDescriptor in restructure mode (by the field's own number) and
  // for a number out of range (raises).
  const TFieldDescriptor& FieldDescriptorByNumber(int fieldNo) const;

  TDataCursor& c_;
  TCursorLayout& layout_;
  TCursorOptions& options_;
  // The computed fields' expressions and their evaluation (cursor_computed.h).
  std::unique_ptr<TComputedFields> computedFields_;
  // ShowFields is in force; the writability to give back at its end.
  bool viewShown_ = false;
  bool viewSavedReadOnly_ = false;
};

}  // namespace ldb

#include "engine/files/verify_data_file.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "engine/services/key_images.h"
#include "engine/services/locales.h"
#include "engine/services/value_texts.h"

namespace ldb {

namespace {

constexpr int kMaxDeclaredTextSize = 250;

// The name as stored, its length byte not capped: a length above 30 is a
// finding of its own.
std::string RawName(const TFieldDescriptor& f) {
  const int length = f.Bytes[TFieldDescriptor::kName];
  return std::string(reinterpret_cast<const char*>(f.Bytes.data() + TFieldDescriptor::kName + 1),
                     std::size_t(std::min(length, 30)));
}
int RawNameLength(const TFieldDescriptor& f) { return f.Bytes[TFieldDescriptor::kName]; }

bool ValidNameStart(const std::string& name) {
  const unsigned c = AnsiUpperChar(std::uint8_t(name[0]));
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 128 && c <= 254);
}

bool IsSizedType(std::uint8_t type) {
  return type == kFieldString || type == kFieldBytes || type == kFieldVarBytes;
}

bool KnownType(std::uint8_t type) { return (type >= kFieldString && type <= kFieldVarBytes) || type == kFieldLargeint; }

bool DuplicateName(const std::vector<TFieldDescriptor>& fields, std::size_t at, const std::string& name) {
  for (std::size_t j = 0; j < fields.size(); ++j)
    if (j != at && base::SameTextAnsiCase(base::TrimSpaces(fields[j].Name()), base::TrimSpaces(name))) return true;
  return false;
}

// Whether a field's name repeats an earlier field's. Every open checks its
// header: each name is read and trimmed once, and each pair compared once.
bool RepeatsAnEarlierName(const std::vector<std::string>& names, std::size_t at) {
  const std::string_view name = base::TrimSpaces(names[at]);
  for (std::size_t j = 0; j < at; ++j)
    if (base::SameTextAnsiCase(base::TrimSpaces(names[j]), name)) return true;
  return false;
}

struct TFileShape {
  std::int64_t DataStart;  // D: header and descriptors
  std::int64_t Size;       // S
};

TFileShape ShapeOf(TDataFile& file) {
  return {kDataHeaderSize + kFieldDescriptorSize * std::int64_t(file.GetFieldCount()), file.GetSize()};
}

}  // namespace

void CheckDataHeader(TDataFile& file) {
  if (file.GetTableVersion() != kDataTableVersion) file.RaiseError(LDB_OLDVERSION);
  if (file.GetLocaleId() != 0 && !IsLocaleInstalled(MakeLocaleId(file.GetLocaleId(), file.GetSortOrderId())))
    file.RaiseError(LDB_CANNOTLOADLDDRV);
  const std::vector<TFieldDescriptor>& fields = file.Descriptors();
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const TFieldDescriptor& f : fields) names.push_back(RawName(f));
  std::int64_t running = kRecordPrefixSize;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const TFieldDescriptor& f = fields[i];
    const std::string& name = names[i];
    if (base::TrimSpaces(name).empty() || !ValidNameStart(std::string(base::TrimSpaces(name))) || RawNameLength(f) > 30)
      file.RaiseError(LDB_HEADERCORRUPT);
    if (RepeatsAnEarlierName(names, i)) file.RaiseError(LDB_HEADERCORRUPT);
    if (!KnownType(f.Type()) || f.NotStored()) file.RaiseError(LDB_HEADERCORRUPT);
    if (IsSizedType(f.Type()) ? f.DeclaredSize() > kMaxDeclaredTextSize : f.DeclaredSize() != 0)
      file.RaiseError(LDB_HEADERCORRUPT);
    if (!IsValidValueText(f.Default(), f.Type()) || !IsValidValueText(f.Minimum(), f.Type()) ||
        !IsValidValueText(f.Maximum(), f.Type()))
      file.RaiseError(LDB_HEADERCORRUPT);
    if (f.Type() != kFieldBcd && f.DeclaredDecimals() != 0) file.RaiseError(LDB_HEADERCORRUPT);
    const std::int64_t stored = FieldPhysicalSize(f.Type(), f.DeclaredSize());
    if (f.IsAutoInc()) {
      if (f.Offset() != 5) file.RaiseError(LDB_HEADERCORRUPT);
    } else {
      if (f.Offset() != running) file.RaiseError(LDB_HEADERCORRUPT);
      running += stored + 1;
    }
    if (f.Number() != i + 1) file.RaiseError(LDB_HEADERCORRUPT);
  }
  if (file.GetRecordSize() != running) file.RaiseError(LDB_HEADERCORRUPT);
  const TFileShape shape = ShapeOf(file);
  const std::int64_t recordSize = file.GetRecordSize();
  const std::int64_t records = shape.Size > shape.DataStart ? (shape.Size - shape.DataStart) / recordSize : 0;
  if (shape.Size > shape.DataStart && (shape.Size - shape.DataStart) % recordSize != 0)
    file.RaiseError(LDB_HEADERCORRUPT);
  if (file.GetNextRecordNumber() != records + 1) file.RaiseError(LDB_HEADERCORRUPT);
  if (file.GetFreeListHead() < 0 || file.GetFreeListHead() > records) file.RaiseError(LDB_HEADERCORRUPT);
}

// ---- verify and repair -----------------------------------------------------------------

namespace {

class TDataHeaderVerifier {
 public:
  TDataHeaderVerifier(TDataFile& file, TFileCursor& cursor, bool verifyOnly)
      : File(file), Cursor(cursor), VerifyOnly(verifyOnly), Fields(file.MutableDescriptors()) {}

  bool Run() {
    VerifyCountAndLocale();
    std::int64_t running = kRecordPrefixSize;
    for (std::size_t i = 0; i < Fields.size(); ++i) VerifyField(i, running);
    // With a field whose type or size cannot be known, the sizes the fields
    // add up to are not the records' size: cutting or renumbering records by
    // them would lose rows.
    if (Unfixable && !VerifyOnly) {
      Log("Physical record layout cannot be determined" + CannotFix());
      return Sound;
    }
    VerifyFileShape(running);
    if (!VerifyOnly) {
      File.SetTableVersion(kDataTableVersion);
      File.SetFreeListHead(0);  // the free list is given up
      File.MarkHeaderModified();
      File.MarkDescriptorsModified();
    }
    return Sound;
  }

 private:
  void Log(const std::string& text) {
    Sound = false;
    Cursor.DoVerifyLog(text);
  }
  std::string Fixed() const { return VerifyOnly ? "" : ", error fixed"; }
  std::string CannotFix() const { return VerifyOnly ? "" : ", error cannot be fixed"; }
  std::string Where(const TFieldDescriptor& f) const { return "for field " + RawName(f) + " in table header"; }

  void VerifyCountAndLocale() {
    if (File.FieldCountOnDisk() >= 0) {
      Log("Invalid field count in table header" + Fixed());
      if (!VerifyOnly) File.SetFieldCount(File.GetFieldCount());
    }
    // A table whose language is not installed cannot be opened; the default
    // language takes its place and the indexes are filed again under it.
    if (File.GetLocaleId() != 0 && !IsLocaleInstalled(MakeLocaleId(File.GetLocaleId(), File.GetSortOrderId()))) {
      Log("Invalid language in table header" + Fixed());
      if (!VerifyOnly) File.SetLocale(0, 0);
    }
  }

  void VerifyField(std::size_t i, std::int64_t& running) {
    TFieldDescriptor& f = Fields[i];
    VerifyName(i);
    if (!KnownType(f.Type())) {
      Log("Invalid field data type (Unknown) " + Where(f) + CannotFix());
      Unfixable = true;
    }
    // A table file holds every field it describes.
    if (f.NotStored()) {
      Log("Invalid field data type (not stored) " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetNotStored(false);
    }
    VerifySize(f);
    VerifyTexts(f);
    if (f.Type() != kFieldBcd && f.DeclaredDecimals() != 0) {
      Log("Invalid field decimals " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetDeclaredDecimals(0);
    }
    const std::int64_t stored = FieldPhysicalSize(f.Type(), f.DeclaredSize());
    // Readers take the value's width from the stored size: one that the type
    // does not give is reported, and repair computes it again.
    if (KnownType(f.Type()) && f.StoredSize() != stored && !(IsSizedType(f.Type()) && f.DeclaredSize() == 0)) {
      Log("Invalid field length " + Where(f) + Fixed());
    }
    if (!VerifyOnly) {
      f.SetStoredSize(std::uint8_t(stored));
      f.SetStoredDecimals(f.DeclaredDecimals());
    }
    VerifyAutoIncrement(f, running);
    const std::int64_t expected = f.IsAutoInc() ? 5 : running;
    if (f.Offset() != expected) {
      Log("Invalid field offset " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetOffset(std::uint16_t(expected));
    }
    if (!f.IsAutoInc()) running += stored + 1;
    if (f.Number() != i + 1) {
      Log("Invalid field number " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetNumber(std::uint16_t(i + 1));
    }
  }

  // The auto-increment field is the record ID at offset 5. An integer there
  // that lost its subtype, or an auto-increment subtype on an integer at the
  // running offset, is a damaged subtype: moving the field instead would
  // read every later field from the wrong bytes.
  void VerifyAutoIncrement(TFieldDescriptor& f, std::int64_t running) {
    if (f.Type() != kFieldInteger) return;
    if (!f.IsAutoInc() && f.Offset() == 5 && running != 5) {
      Log("Invalid field subtype " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetSubtype(kSubtypeAutoInc);
    } else if (f.IsAutoInc() && f.Offset() != 5 && f.Offset() == running) {
      Log("Invalid field subtype " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetSubtype(0);
    }
  }

  // The four name checks look at the name as it stood before this field's
  // repairs; each text quotes the name as it is at that moment.
  void VerifyName(std::size_t i) {
    TFieldDescriptor& f = Fields[i];
    const std::string before = RawName(f);
    const int beforeLength = RawNameLength(f);
    const std::string upper = base::AnsiUpperCase(base::TrimSpaces(before));
    if (upper.empty()) {
      Log("Invalid field name (blank) for field # " + std::to_string(f.Number()) + " in table header" + Fixed());
      if (!VerifyOnly) f.SetName("Repaired_Fld" + std::to_string(f.Number()));
    }
    if (!upper.empty() && !ValidNameStart(upper)) {
      Log("Invalid field name (first character) " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetName("_" + RawName(f));
    }
    if (beforeLength > 30) {
      Log("Invalid field name (too long) " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetName(RawName(f));
    }
    if (!upper.empty() && DuplicateName(Fields, i, before)) {
      Log("Invalid field name (duplicate) " + Where(f) + Fixed());
      // The field number goes in front behind a "_": a name that began with
      // the digit would fail the open check that follows every repair.
      if (!VerifyOnly) f.SetName("_" + std::to_string(f.Number()) + RawName(f));
    }
  }

  // The room a field has in the record: up to the next stored field's
  // offset, or the record's end for the last; -1 when it cannot be told.
  std::int64_t RoomOf(const TFieldDescriptor& f) const {
    std::int64_t end = File.GetRecordSize();
    for (const TFieldDescriptor& g : Fields)
      if (!g.IsAutoInc() && g.Offset() > f.Offset() && g.Offset() < end) end = g.Offset();
    return end > f.Offset() ? end - f.Offset() - 1 : -1;
  }

  void VerifySize(TFieldDescriptor& f) {
    const int size = f.DeclaredSize();
    // A declared size that disagrees with the stored size, where the stored
    // size fills the field's room in the record exactly, is the damage: the
    // declared size is taken from the stored one, so no later field moves.
    if (IsSizedType(f.Type()) && f.StoredSize() > (f.Type() == kFieldString ? 1 : 0) &&
        FieldPhysicalSize(f.Type(), std::uint8_t(size)) != f.StoredSize() && RoomOf(f) == f.StoredSize()) {
      const int declared = f.StoredSize() - (f.Type() == kFieldString ? 1 : 0);
      if (declared <= kMaxDeclaredTextSize) {
        Log("Invalid field length for field " + RawName(f) + " in table header (" + std::to_string(size) + ")" +
            Fixed());
        if (!VerifyOnly) f.SetDeclaredSize(std::uint8_t(declared));
        return;
      }
    }
    if (IsSizedType(f.Type())) {
      const std::string text = "Invalid field length for field " + RawName(f) + " in table header (" +
                               std::to_string(size) + ")";
      if (size == 0) {
        Log(text + CannotFix());
        Unfixable = true;
      }
      if (size > kMaxDeclaredTextSize) {
        Log(text + Fixed());
        if (!VerifyOnly) f.SetDeclaredSize(kMaxDeclaredTextSize);
      }
    } else if (size != 0) {
      Log("Invalid field length " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetDeclaredSize(0);
    }
  }

  void VerifyTexts(TFieldDescriptor& f) {
    if (!IsValidValueText(f.Default(), f.Type())) {
      Log("Invalid default value " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetDefault("");
    }
    if (!IsValidValueText(f.Minimum(), f.Type())) {
      Log("Invalid minimum value " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetMinimum("");
    }
    if (!IsValidValueText(f.Maximum(), f.Type())) {
      Log("Invalid maximum value " + Where(f) + Fixed());
      if (!VerifyOnly) f.SetMaximum("");
    }
  }

  void VerifyFileShape(std::int64_t running) {
    if (File.GetRecordSize() != running) {
      Log("Invalid physical record length in table header" + Fixed());
      if (!VerifyOnly) File.SetRecordSize(std::uint16_t(running));
    }
    // A record size of 0 left in place by verify-only mode is not divided by:
    // the sizes are then measured with the size the fields add up to.
    const std::int64_t recordSize = File.GetRecordSize() >= kRecordPrefixSize ? File.GetRecordSize() : running;
    const TFileShape shape = ShapeOf(File);
    const std::int64_t records = shape.Size > shape.DataStart ? (shape.Size - shape.DataStart) / recordSize : 0;
    if (shape.Size > shape.DataStart && (shape.Size - shape.DataStart) % recordSize != 0) {
      Log("Physical records not aligned on even record size boundaries" + Fixed());
      if (!VerifyOnly) CutPartialRecord(shape.DataStart + records * recordSize);
    }
    if (File.GetNextRecordNumber() != records + 1) {
      Log("Physical record count not correct" + Fixed());
      if (!VerifyOnly) File.SetNextRecordNumber(std::int32_t(records + 1));
    }
    if (File.GetFreeListHead() < 0 || File.GetFreeListHead() > records) {
      Log("Invalid next free record pointer" + Fixed());
      if (!VerifyOnly) File.SetFreeListHead(0);
    }
    int blobFields = 0;
    for (const TFieldDescriptor& f : Fields) blobFields += f.IsBlob() ? 1 : 0;
    if (File.GetBlobFieldCount() != blobFields) {
      Log("Invalid BLOB field count in table header" + Fixed());
      if (!VerifyOnly) File.SetBlobFieldCount(std::uint16_t(blobFields));
    }
  }

  void CutPartialRecord(std::int64_t end) {
    {
      TFileAccess access(File);
      File.Seek(0, end);
      File.Write(nullptr, 0);
    }
    if (File.Table().ForceBufferFlush()) File.Flush();
  }

  TDataFile& File;
  TFileCursor& Cursor;
  bool VerifyOnly;
  std::vector<TFieldDescriptor>& Fields;
  bool Sound = true;
  bool Unfixable = false;
};

}  // namespace

bool VerifyDataHeader(TDataFile& file, TFileCursor& cursor, bool verifyOnly) {
  return TDataHeaderVerifier(file, cursor, verifyOnly).Run();
}

bool DataLayoutSound(const TDataFile& file) {
  std::int64_t running = kRecordPrefixSize;
  for (const TFieldDescriptor& f : file.Descriptors()) {
    const std::int64_t stored = FieldPhysicalSize(f.Type(), f.DeclaredSize());
    if (!KnownType(f.Type()) || f.NotStored() || stored == 0 || f.StoredSize() != stored) return false;
    if (f.IsAutoInc()) {
      if (f.Offset() != 5) return false;
      continue;
    }
    if (f.Offset() != running) return false;
    running += stored + 1;
  }
  return file.GetRecordSize() == running && running <= kMaxRecordSize;
}

}  // namespace ldb

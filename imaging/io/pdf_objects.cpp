/*
 * Builds the object graph of a paged PDF in memory and serialises it to a stream. Each object
 * writes its own syntax through the text helpers, containers write their children inline, and
 * indirect links are reference objects carrying a number. The object list is the shared state: a
 * position in it fixes the object number, and writing stores the offsets the cross-reference table
 * needs. So the catalog is added first, then resources, contents and pages, then the page tree;
 * after that come header, objects and trailer.
 */
#include "imaging/io/pdf_objects.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace img {

// --- text helpers --------------------------------------------------------------

void WriteText(TStream& stream, const std::string& text) {
  if (text.empty()) return;
  if (stream.Write(text.data(), int64_t(text.size())) != int64_t(text.size()))
    throw EImgPdfWriteError("Stream write error");
}

void WriteLine(TStream& stream, const std::string& text) { WriteText(stream, text + "\n"); }

// Text already long enough comes back whole, never cut; that early return also keeps the unsigned
// subtraction from wrapping.
std::string PadLeft(const std::string& text, size_t length, char fill) {
  if (text.size() >= length) return text;
  return std::string(length - text.size(), fill) + text;
}

std::string PdfNumberText(double value) {
  // PDF has no syntax for infinity or NaN, so both become 0.
  if (!std::isfinite(value)) return "0";
  char buffer[64];
  // Fifteen digits hide binary rounding noise: 0.1 + 0.2 gives 0.3, and 612.0 gives 612. General
  // form switches to an exponent below 0.0001 and from 1e15 up, which the rest of the function
  // handles. For 0.00001234 the floor of the logarithm is -5, so 19 decimals are asked for, and
  // trimming leaves 0.00001234.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::string text(buffer, result.ptr);
  if (text.find('e') == std::string::npos) return text;
  // PDF numbers have no exponent: the same 15 digits in fixed form.
  result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                         std::max(0, 14 - int(std::floor(std::log10(std::fabs(value))))));
  // Text that does not fit the 64-character buffer becomes 0; 1e-70, for instance, would ask for
  // 84 decimals.
  if (result.ec != std::errc()) return "0";
  text.assign(buffer, result.ptr);
  // Zeros are trimmed only behind a period; without this test 1e20, written with no decimals,
  // would shrink to 1.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text == "-0" ? "0" : text;
}

// Escaped parentheses cannot end the string early, and escaped line ends are not normalised by a
// reader. Other bytes, those above 127 included, go out as they are.
std::string PdfStringText(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '(': out += "\\("; break;
      case ')': out += "\\)"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + ")";
}

std::string PdfNameText(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/";
  for (const char c : name) {
    // Where char is signed, a byte above 127 would be negative and index outside kHex. As an
    // unsigned value, a space (32) becomes #20.
    const auto b = uint8_t(c);
    if (b < 33 || b > 126) {
      out += '#';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// --- object kinds -------------------------------------------------------------------

void TImgPDFRefObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, std::to_string(Number) + " " + std::to_string(Generation) + " R");
}

void TImgPDFBooleanObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, Value ? "true" : "false");
}

void TImgPDFNumericObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, PdfNumberText(Value));
}

void TImgPDFStringObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, PdfStringText(Text));
}

void TImgPDFNameObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, PdfNameText(Name));
}

// Items are written in place, even one that also sits in the object list; to link to an indirect
// object, store a reference object. The separator follows every item, giving "[0 0 612 792 ]".
void TImgPDFArrayObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, "[");
  for (const auto& item : Items) {
    item->WriteTo(stream);
    WriteText(stream, " ");
  }
  WriteText(stream, "]");
}

void TImgPDFDictionaryObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  WriteText(stream, "<< ");
  for (const auto& [key, value] : Entries) {
    // Keys are plain names of the writer and go out unencoded.
    WriteText(stream, "/" + key + " ");
    value->WriteTo(stream);
    WriteText(stream, "\n");
  }
  WriteText(stream, ">>");
}

void TImgPDFDictionaryObject::Add(const std::string& key, TPdfObjectPtr value) {
  Entries.emplace_back(key, std::move(value));
}

// An index past the end is clamped, so the entry is appended. Existing keys are not looked up.
void TImgPDFDictionaryObject::Insert(size_t index, const std::string& key, TPdfObjectPtr value) {
  index = std::min(index, Entries.size());
  Entries.insert(Entries.begin() + std::ptrdiff_t(index), {key, std::move(value)});
}

TPdfObjectPtr TImgPDFDictionaryObject::Find(const std::string& key) const {
  for (const auto& [k, v] : Entries)
    if (k == key) return v;
  return nullptr;
}

// Overwrites the first match in place, so the entry keeps its position in the output; a missing
// key is appended.
void TImgPDFDictionaryObject::Replace(const std::string& key, TPdfObjectPtr value) {
  for (auto& [k, v] : Entries)
    if (k == key) {
      v = std::move(value);
      return;
    }
  Add(key, std::move(value));
}

TImgPDFStreamObject::TImgPDFStreamObject() : Dictionary(std::make_shared<TImgPDFDictionaryObject>()) {
  Dictionary->Add("Length", std::make_shared<TImgPDFNumericObject>(0));
}

TImgPDFStreamObject::TImgPDFStreamObject(const void* data, int64_t length) : TImgPDFStreamObject() {
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    Data.assign(bytes, bytes + length);
  }
}

void TImgPDFStreamObject::WriteTo(TStream& stream) {
  FilePosition = stream.Position();
  // Taken from Data at write time, so Data may change freely until then. The line feed before
  // "endstream" is not counted.
  Dictionary->Replace("Length", std::make_shared<TImgPDFNumericObject>(double(Data.size())));
  Dictionary->WriteTo(stream);
  WriteText(stream, "\nstream\n");
  if (!Data.empty() && stream.Write(Data.data(), int64_t(Data.size())) != int64_t(Data.size()))
    throw EImgPdfWriteError("Stream write error");
  WriteText(stream, "\nendstream");
}

// --- document routines -------------------------------------------------------------------

void PdfAddObject(TPdfObjectList& objects, const TPdfObjectPtr& object) {
  objects.push_back(object);
  object->ObjectNumber = int32_t(objects.size());
}

void PdfWriteHeader(TStream& stream) {
  WriteLine(stream, "%PDF-1.4");
  // A comment of bytes above 127 marks the file as binary for transfer tools.
  WriteLine(stream, std::string("%\xC8\xD2\xF0\xFE"));
}

void PdfWriteObjects(TStream& stream, TPdfObjectList& objects) {
  for (const auto& object : objects) {
    const int64_t start = stream.Position();
    WriteLine(stream, std::to_string(object->ObjectNumber) + " 0 obj");
    object->WriteTo(stream);
    WriteText(stream, "\nendobj\n");
    // WriteTo stored the position after the "N 0 obj" line, but the table must point at that
    // line's start. With the header at stream position 0, object 1 starts at 15, WriteTo records
    // 23, and 15 is put back.
    object->FilePosition = start;
  }
}

// Must be the first object added: the trailer names object 1 as the root, and PdfAddPages looks
// for the catalog at the front of the list.
void PdfAddCatalog(TPdfObjectList& objects) {
  auto catalog = std::make_shared<TImgPDFDictionaryObject>();
  catalog->Add("Type", std::make_shared<TImgPDFNameObject>("Catalog"));
  PdfAddObject(objects, catalog);
}

namespace {

TPdfObjectPtr RefTo(int32_t number) { return std::make_shared<TImgPDFRefObject>(number, 0); }

}  // namespace

// Resources must already be in the object list, since their number is read here. The page is
// shared by both lists, so the Parent entry that PdfAddPages adds later reaches the object that
// gets written. The media box is written inline and may be shared between pages.
void PdfAddPage(TPdfObjectList& objects, std::vector<std::shared_ptr<TImgPDFDictionaryObject>>& pages,
                const TPdfObjectPtr& resources, int32_t contentsNumber,
                const std::shared_ptr<TImgPDFArrayObject>& mediaBox) {
  auto page = std::make_shared<TImgPDFDictionaryObject>();
  page->Add("Type", std::make_shared<TImgPDFNameObject>("Page"));
  if (resources) page->Add("Resources", RefTo(resources->ObjectNumber));
  page->Add("MediaBox", mediaBox);
  page->Add("Contents", RefTo(contentsNumber));
  PdfAddObject(objects, page);
  pages.push_back(page);
}

// Call once, after the last page and before writing; a second call would add further Parent and
// Pages entries.
void PdfAddPages(TPdfObjectList& objects, std::vector<std::shared_ptr<TImgPDFDictionaryObject>>& pages) {
  auto tree = std::make_shared<TImgPDFDictionaryObject>();
  // Numbers the tree before the pages and the catalog refer to it.
  PdfAddObject(objects, tree);
  tree->Add("Type", std::make_shared<TImgPDFNameObject>("Pages"));
  auto kids = std::make_shared<TImgPDFArrayObject>();
  for (const auto& page : pages) kids->Items.push_back(RefTo(page->ObjectNumber));
  tree->Add("Kids", kids);
  tree->Add("Count", std::make_shared<TImgPDFNumericObject>(double(pages.size())));
  for (const auto& page : pages) page->Add("Parent", RefTo(tree->ObjectNumber));
  if (auto* catalog = dynamic_cast<TImgPDFDictionaryObject*>(objects.front().get()))
    catalog->Add("Pages", RefTo(tree->ObjectNumber));
}

// Needs the offsets left by PdfWriteObjects, and info must be in the object list to have a number.
// Offsets are stream positions, so the PDF has to begin at position 0. The text is built whole, so
// a refused offset leaves nothing of the table written.
void PdfWriteXRefAndTrailer(TStream& stream, const TPdfObjectList& objects, const TImgPDFObject& info) {
  // Each cross-reference entry has room for ten digits.
  constexpr int64_t kLargestOffset = 9999999999;
  const int64_t start = stream.Position();
  if (start > kLargestOffset) throw EImgPdfWriteError("PDF too large for its cross-reference table");
  // One more than the list, for the free entry of object 0: three objects give "0 4" and Size 4.
  const std::string count = std::to_string(objects.size() + 1);
  std::string text = "xref\n0 " + count + "\n0000000000 65535 f \n";
  for (const auto& object : objects) {
    if (object->FilePosition > kLargestOffset)
      throw EImgPdfWriteError("PDF too large for its cross-reference table");
    // Entries have a fixed 20 bytes, so the space before the line feed is needed. Offset 15
    // becomes "0000000015 00000 n ".
    text += PadLeft(std::to_string(object->FilePosition), 10, '0') + " 00000 n \n";
  }
  text += "trailer\n<< /Size " + count + "\n/Root 1 0 R\n/Info " + std::to_string(info.ObjectNumber) +
          " 0 R\n>>\nstartxref\n" + std::to_string(start) + "\n%%EOF\n";
  WriteText(stream, text);
}

}  // namespace img

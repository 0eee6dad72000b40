// A small in-memory model of PDF 1.4 objects: the PDF writer builds a
// document of image pages from these and serialises it in one go, with the
// header, the numbered indirect objects, the cross-reference table and the
// trailer.
//
// Contract:
// - Objects are shared: a container keeps its children alive, and the
//   document's object list keeps the indirect objects alive, so an object
//   may sit in a container and in the object list at once.
// - Numbers are written with a period whatever the locale; positions and
//   lengths are 64-bit, and a cross-reference offset that does not fit the
//   table's ten digits is refused rather than cut.
// - A short write raises EImgPdfWriteError; nothing else is checked (a
//   dictionary may hold a key twice; a reference may name any number).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imaging/io/streams.h"

namespace img {

class EImgPdfWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TImgPDFObject {
 public:
  virtual ~TImgPDFObject() = default;
  // Writes the object's PDF syntax; first stores the stream position as the
  // object's file position.
  virtual void WriteTo(TStream& stream) = 0;

  int32_t ObjectNumber = 0;  // 0 until added to a document's object list
  int64_t FilePosition = 0;
};

using TPdfObjectPtr = std::shared_ptr<TImgPDFObject>;
using TPdfObjectList = std::vector<TPdfObjectPtr>;

class TImgPDFRefObject : public TImgPDFObject {
 public:
  TImgPDFRefObject(int32_t number, int32_t generation) : Number(number), Generation(generation) {}
  void WriteTo(TStream& stream) override;
  int32_t Number;
  int32_t Generation;
};

class TImgPDFBooleanObject : public TImgPDFObject {
 public:
  explicit TImgPDFBooleanObject(bool value) : Value(value) {}
  void WriteTo(TStream& stream) override;
  bool Value;
};

class TImgPDFNumericObject : public TImgPDFObject {
 public:
  explicit TImgPDFNumericObject(double value) : Value(value) {}
  void WriteTo(TStream& stream) override;
  double Value;
};

class TImgPDFStringObject : public TImgPDFObject {
 public:
  explicit TImgPDFStringObject(std::string text) : Text(std::move(text)) {}
  void WriteTo(TStream& stream) override;
  std::string Text;
};

class TImgPDFNameObject : public TImgPDFObject {
 public:
  explicit TImgPDFNameObject(std::string name) : Name(std::move(name)) {}
  void WriteTo(TStream& stream) override;
  std::string Name;
};

class TImgPDFArrayObject : public TImgPDFObject {
 public:
  void WriteTo(TStream& stream) override;
  TPdfObjectList Items;
};

class TImgPDFDictionaryObject : public TImgPDFObject {
 public:
  void WriteTo(TStream& stream) override;
  // Appends an entry; entries are written in insertion order.
  void Add(const std::string& key, TPdfObjectPtr value);
  void Insert(size_t index, const std::string& key, TPdfObjectPtr value);
  // The first entry with the key, or nullptr.
  TPdfObjectPtr Find(const std::string& key) const;
  void Replace(const std::string& key, TPdfObjectPtr value);
  std::vector<std::pair<std::string, TPdfObjectPtr>> Entries;
};

class TImgPDFStreamObject : public TImgPDFObject {
 public:
  // No data: a dictionary holding "Length" = 0.
  TImgPDFStreamObject();
  TImgPDFStreamObject(const void* data, int64_t length);
  // Replaces "Length" by the data length, then writes the dictionary, LF,
  // "stream" LF, the data, LF, "endstream".
  void WriteTo(TStream& stream) override;
  std::vector<uint8_t> Data;
  std::shared_ptr<TImgPDFDictionaryObject> Dictionary;
};

// Writers used by the model and the PDF writer; a short write raises.
void WriteText(TStream& stream, const std::string& text);
void WriteLine(TStream& stream, const std::string& text);
// The text prefixed with `fill` until it has `length` characters.
std::string PadLeft(const std::string& text, size_t length, char fill);
// Up to 15 significant digits, no fraction for integral values, a period as
// the decimal separator, never an exponent (PDF has none).
std::string PdfNumberText(double value);
// "(" + escaped text + ")" and "/" + encoded name.
std::string PdfStringText(const std::string& text);
std::string PdfNameText(const std::string& name);

void PdfAddObject(TPdfObjectList& objects, const TPdfObjectPtr& object);
void PdfWriteHeader(TStream& stream);
void PdfWriteObjects(TStream& stream, TPdfObjectList& objects);
void PdfAddCatalog(TPdfObjectList& objects);
void PdfAddPage(TPdfObjectList& objects, std::vector<std::shared_ptr<TImgPDFDictionaryObject>>& pages,
                const TPdfObjectPtr& resources, int32_t contentsNumber,
                const std::shared_ptr<TImgPDFArrayObject>& mediaBox);
void PdfAddPages(TPdfObjectList& objects, std::vector<std::shared_ptr<TImgPDFDictionaryObject>>& pages);
void PdfWriteXRefAndTrailer(TStream& stream, const TPdfObjectList& objects, const TImgPDFObject& info);

}  // namespace img

// PDF writer: one page per image, the image an XObject scaled to fit the
// paper and placed at its top-left corner. The document is built as a list
// of numbered objects and written in one go at the end. The I/O object hands
// it 1-bit or 24-bit images only and saves through a temporary file, so a
// failed write leaves no partial document.
//
// Contract:
// - A 1-bit image with compression 4 (JPEG) is written as Group 3 and the
//   params afterwards hold 3; a colour image with compression 1, 2 or 3 is
//   stored uncompressed.
// - A short write or an encoder failure sets the progress record's abort
//   byte.
#pragma once

#include <memory>
#include <vector>

#include "imaging/container/bitmap.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/io/pdf_objects.h"

namespace img {

struct TPdfDocument {
  TPdfObjectList Objects;
  std::vector<std::shared_ptr<TImgPDFDictionaryObject>> Pages;
  std::vector<std::shared_ptr<TImgPDFStreamObject>> Images;
  std::vector<std::shared_ptr<TImgPDFStreamObject>> Contents;
  std::shared_ptr<TImgPDFDictionaryObject> Resources;
  std::shared_ptr<TImgPDFDictionaryObject> XObjects;  // inside Resources
};

void PdfWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress);
std::unique_ptr<TPdfDocument> PdfCreateDocument();
void PdfAddImagePage(TPdfDocument& document, TImgBitmap& bitmap, TIOParamsVals& params,
                     TCodecProgress& progress);
// Does nothing for a null document; otherwise completes, writes and frees it.
// False when the stream took less than was written.
bool PdfWriteDocument(std::unique_ptr<TPdfDocument> document, TStream& stream, TIOParamsVals& params);
// "D:" + local time as yyyymmddhhmmss.
std::string PdfCreationDate();

// The registry's procedures for PDF: a writer only.
TFormatCodec PdfCodec();

}  // namespace img

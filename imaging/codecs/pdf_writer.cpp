/*
 * Builds a PDF in memory as a list of numbered objects, one page per image, and writes it to a
 * stream in one go. PdfWrite chains three steps that can also be called one by one:
 * PdfCreateDocument sets up the catalog and the shared resources, PdfAddImagePage appends an
 * image, its drawing commands and a page, and PdfWriteDocument adds the page tree and the info
 * dictionary and writes it out. The pixel format picks BilevelImage or ColourImage, and
 * params.PdfCompression picks the coding inside them.
 */
#include "imaging/codecs/pdf_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/codecs/jpeg_codec.h"
#include "platform/os/system.h"

namespace img {

namespace {

// These numbers are compared with params.PdfCompression as callers set it, so an entry cannot be
// renumbered alone.
enum TPdfCompression : int { pdfNone = 0, pdfRunLength = 1, pdfG4 = 2, pdfG3 = 3, pdfJpeg = 4 };

template <class T, class... Args>
TPdfObjectPtr Make(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

TPdfObjectPtr Name(const char* name) { return Make<TImgPDFNameObject>(name); }
TPdfObjectPtr Number(double value) { return Make<TImgPDFNumericObject>(value); }
// The object's number is read at this moment, so the object must already have been added to the
// document's list. The 0 is the generation number.
TPdfObjectPtr RefTo(const TImgPDFObject& object) { return Make<TImgPDFRefObject>(object.ObjectNumber, 0); }

// CCITT coding of every row into one memory stream. The container's rows
// (1 = white) go to the coder as they are; /BlackIs1 reads them back
// unchanged.
struct TPdfFaxData {
  TImgMemoryStream coded;
  bool aborted = false;

  // PdfBeginFaxData and the rows.
  void Code(TImgBitmap& bitmap, TCcittScheme scheme, TCodecProgress& progress) {
    // The encoder gets the two members directly: coded collects its output, and aborted is looked
    // at after Finish and passed on to the progress record.
    TCcittEncoder encoder(scheme, bitmap.Width(), coded, aborted);
    for (int y = 0; y < bitmap.Height() && !progress.Aborted(); ++y) encoder.EncodeRow(bitmap.GetScanline(y));
    encoder.Finish();
    if (aborted) progress.SetAborted();
  }

  // PdfEndFaxData: the stream object with its filter and parameters.
  std::shared_ptr<TImgPDFStreamObject> End(int k, int width, int height) {
    auto image = std::make_shared<TImgPDFStreamObject>(coded.Data().data(), int64_t(coded.Data().size()));
    image->Dictionary->Add("Filter", Name("CCITTFaxDecode"));
    auto parms = std::make_shared<TImgPDFDictionaryObject>();
    // A negative K means pure two-dimensional Group 4 coding, a positive one Group 3 with mixed
    // rows.
    parms->Add("K", Number(k));
    parms->Add("BlackIs1", Make<TImgPDFBooleanObject>(true));
    // Without this entry a reader would assume 1728 columns.
    parms->Add("Columns", Number(width));
    parms->Add("Rows", Number(height));
    parms->Add("EndOfLine", Make<TImgPDFBooleanObject>(false));
    parms->Add("Uncompressed", Make<TImgPDFBooleanObject>(true));
    parms->Add("EncodedByteAlign", Make<TImgPDFBooleanObject>(false));
    // With no end-of-block pattern promised, a reader relies on Rows above to know where the image
    // ends.
    parms->Add("EndOfBlock", Make<TImgPDFBooleanObject>(false));
    image->Dictionary->Add("DecodeParms", parms);
    return image;
  }
};

std::shared_ptr<TImgPDFStreamObject> BilevelImage(TImgBitmap& bitmap, TIOParamsVals& params,
                                                  TCodecProgress& progress) {
  const int width = bitmap.Width(), height = bitmap.Height();
  const size_t rowBytes = size_t(width + 7) / 8;
  // Has to come before the tests below, which then take the fax branch.
  if (params.PdfCompression == pdfJpeg) params.PdfCompression = pdfG3;
  std::shared_ptr<TImgPDFStreamObject> image;
  if (params.PdfCompression == pdfG4 || params.PdfCompression == pdfG3) {
    TPdfFaxData fax;
    const bool g4 = params.PdfCompression == pdfG4;
    fax.Code(bitmap, g4 ? TCcittScheme::G4 : TCcittScheme::G3TwoD, progress);
    // The coder writes one 1-D row and then only 2-D rows: a Group 3 K
    // smaller than the row count would make readers expect 1-D rows.
    image = fax.End(g4 ? -1 : std::max(1, height), width, height);
  } else {
    std::vector<uint8_t> rows(rowBytes * size_t(height));
    // Copies only the bytes that carry pixels, so the rows lie without gaps: 10 pixels take 2
    // bytes, whatever length the bitmap's own rows have.
    for (int y = 0; y < height; ++y) std::memcpy(rows.data() + rowBytes * size_t(y), bitmap.GetScanline(y), rowBytes);
    if (params.PdfCompression == pdfRunLength) {
      std::vector<uint8_t> coded;
      EncodeRunLength(rows.data(), int64_t(rows.size()), coded);
      image = std::make_shared<TImgPDFStreamObject>(coded.data(), int64_t(coded.size()));
      auto filters = std::make_shared<TImgPDFArrayObject>();
      filters->Items.push_back(Name("RunLengthDecode"));
      image->Dictionary->Add("Filter", filters);
    } else {
      image = std::make_shared<TImgPDFStreamObject>(rows.data(), int64_t(rows.size()));
    }
  }
  // One-bit DeviceGray reads 0 as black and 1 as white, the same as the container's rows, so no
  // branch above has to invert them.
  image->Dictionary->Add("ColorSpace", Name("DeviceGray"));
  image->Dictionary->Add("BitsPerComponent", Number(1));
  return image;
}

std::shared_ptr<TImgPDFStreamObject> ColourImage(TImgBitmap& bitmap, TIOParamsVals& params,
                                                 TCodecProgress& progress) {
  const int width = bitmap.Width(), height = bitmap.Height();
  std::shared_ptr<TImgPDFStreamObject> image;
  if (params.PdfCompression == pdfJpeg) {
    TImgMemoryStream jpeg;
    // Relies on PdfAddImagePage having set 8 bits and 3 samples in the params first.
    JpegWrite(jpeg, bitmap, params, progress);
    image = std::make_shared<TImgPDFStreamObject>(jpeg.Data().data(), int64_t(jpeg.Data().size()));
    image->Dictionary->Add("Filter", Name("DCTDecode"));
  } else {
    image = std::make_shared<TImgPDFStreamObject>();
    const size_t rowBytes = size_t(width) * 3;
    image->Data.resize(rowBytes * size_t(height));
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = bitmap.GetScanline(y);
      uint8_t* out = image->Data.data() + rowBytes * size_t(y);
      for (int x = 0; x < width; ++x) {  // blue, green, red to red, green, blue
        out[x * 3] = row[x * 3 + 2];
        out[x * 3 + 1] = row[x * 3 + 1];
        out[x * 3 + 2] = row[x * 3];
      }
    }
  }
  image->Dictionary->Add("ColorSpace", Name("DeviceRGB"));
  image->Dictionary->Add("BitsPerComponent", Number(8));
  return image;
}

}  // namespace

std::string PdfCreationDate() {
  const plat::LocalDateTime now = plat::LocalNow();
  char text[32];
  // The prefix and 14 digits take 16 characters, well inside the buffer.
  std::snprintf(text, sizeof text, "D:%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour,
                now.minute, now.second);
  return text;
}

void PdfWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  auto document = PdfCreateDocument();
  PdfAddImagePage(*document, bitmap, params, progress);
  if (!PdfWriteDocument(std::move(document), stream, params)) progress.SetAborted();
}

std::unique_ptr<TPdfDocument> PdfCreateDocument() {
  auto document = std::make_unique<TPdfDocument>();
  PdfAddCatalog(document->Objects);
  document->Resources = std::make_shared<TImgPDFDictionaryObject>();
  auto procSet = std::make_shared<TImgPDFArrayObject>();
  procSet->Items.push_back(Name("PDF"));
  procSet->Items.push_back(Name("ImageB"));
  document->Resources->Add("ProcSet", procSet);
  document->XObjects = std::make_shared<TImgPDFDictionaryObject>();
  // The resources and the document share this dictionary, so the names PdfAddImagePage adds later
  // also appear in the resources.
  document->Resources->Add("XObject", document->XObjects);
  PdfAddObject(document->Objects, document->Resources);
  return document;
}

void PdfAddImagePage(TPdfDocument& document, TImgBitmap& bitmap, TIOParamsVals& params,
                     TCodecProgress& progress) {
  const bool bilevel = bitmap.PixelFormat() == imgBW1;
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = bilevel ? 1 : 3;
  auto image = bilevel ? BilevelImage(bitmap, params, progress) : ColourImage(bitmap, params, progress);
  // Inserted at places 0 and 1 because the image builders have already added entries, and these
  // two should lead the dictionary.
  image->Dictionary->Insert(0, "Type", Name("XObject"));
  image->Dictionary->Insert(1, "Subtype", Name("Image"));
  image->Dictionary->Add("Width", Number(bitmap.Width()));
  image->Dictionary->Add("Height", Number(bitmap.Height()));
  // Must precede RefTo below, which uses the image's object number.
  PdfAddObject(document.Objects, image);
  document.Images.push_back(image);
  // Counted after the image was appended, so the first one is lm1.
  const std::string k = std::to_string(document.Images.size());

  int fittedWidth = 1, fittedHeight = 1;
  ScaleToFit(bitmap.Width(), bitmap.Height(), params.PdfPaperWidth, params.PdfPaperHeight, fittedWidth,
             fittedHeight);
  // The cm matrix stretches the unit square of the image to the fitted size. PDF measures upwards
  // from the bottom edge, so the vertical offset is what the image leaves free: paper 842 high and
  // an image fitted to 600 give 242, which puts it at the top.
  const std::string text = "q\n" + std::to_string(fittedWidth) + " 0 0 " + std::to_string(fittedHeight) + " 0 " +
                           std::to_string(params.PdfPaperHeight - fittedHeight) + " cm\n/lm" + k + " Do\nQ";
  auto contents = std::make_shared<TImgPDFStreamObject>(text.data(), int64_t(text.size()));
  PdfAddObject(document.Objects, contents);
  document.Contents.push_back(contents);
  document.XObjects->Add("lm" + k, RefTo(*image));

  auto mediaBox = std::make_shared<TImgPDFArrayObject>();
  for (int v : {0, 0, int(params.PdfPaperWidth), int(params.PdfPaperHeight)}) mediaBox->Items.push_back(Number(v));
  PdfAddPage(document.Objects, document.Pages, document.Resources, contents->ObjectNumber, mediaBox);
}

bool PdfWriteDocument(std::unique_ptr<TPdfDocument> document, TStream& stream, TIOParamsVals& params) {
  if (!document) return true;
  // The page tree needs the full list of pages, so it is added only now.
  PdfAddPages(document->Objects, document->Pages);
  static const char* const kInfoKeys[] = {"Title", "Author", "Subject", "Keywords", "Creator", "Producer"};
  auto info = std::make_shared<TImgPDFDictionaryObject>();
  // Texts and keys are matched by position, so PdfInfo may hold six entries at most; empty texts
  // get no key.
  for (size_t i = 0; i < params.PdfInfo.size(); ++i)
    if (!params.PdfInfo[i].empty()) info->Add(kInfoKeys[i], Make<TImgPDFStringObject>(params.PdfInfo[i]));
  info->Add("CreationDate", Make<TImgPDFStringObject>(PdfCreationDate()));
  PdfAddObject(document->Objects, info);
  // The cross-reference table comes after the objects because it records where they were written.
  // Only EImgPdfWriteError becomes false; other exceptions pass to the caller.
  try {
    PdfWriteHeader(stream);
    PdfWriteObjects(stream, document->Objects);
    PdfWriteXRefAndTrailer(stream, document->Objects, *info);
  } catch (const EImgPdfWriteError&) {
    return false;
  }
  return true;
}

// PDF is written, never read.
TFormatCodec PdfCodec() {
  TFormatProcs procs;
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { PdfWrite(stream, image, params, progress); };
  return {ioPDF, procs};
}

}  // namespace img

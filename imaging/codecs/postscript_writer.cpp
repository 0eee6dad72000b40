/*
 * Writes images as pages of a level 2 PostScript document. PsWriteHeader puts out the comments and
 * prolog and notes two stream positions in a TPsDocument; each PsAddPage goes back to the first to
 * raise the page count, then writes its page at the second and moves that on; PsWriteTrailer
 * closes the document there. PsWrite runs the three in this order for a single image. Pixel data
 * is coded as CCITT, JPEG or run length and then as ASCII85 text. The stream must therefore allow
 * seeking and reading back.
 */
#include "imaging/codecs/postscript_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codecs/ccitt_coder.h"
#include "imaging/codecs/jpeg_codec.h"
#include "platform/os/system.h"

namespace img {

namespace {

// The numbers are the values params.PsCompression carries, so they must not be reordered.
enum TPsCompression : int { psRunLength = 0, psG4 = 1, psG3 = 2, psJpeg = 3 };

// Lines end with CR LF; a short write marks the save as failed.
void Line(TStream& stream, const std::string& text, TCodecProgress* progress) {
  // WriteOrAbort reports through a plain bool, which is passed on to the progress object. Header
  // and trailer may come with a null progress; a short write then goes unreported.
  bool aborted = false;
  const std::string line = text + "\r\n";
  WriteOrAbort(stream, aborted, line.data(), int64_t(line.size()));
  if (aborted && progress != nullptr) progress->SetAborted();
}

void Line(TStream& stream, const std::string& text, TCodecProgress& progress) { Line(stream, text, &progress); }

// Codes data as ASCII85 text and writes it; count comes from Ascii85Encode and ends up as the
// figure in the page's %%BeginData line.
void WriteAscii85(TStream& stream, const uint8_t* data, int64_t length, int64_t& count,
                  TCodecProgress& progress) {
  std::string text;
  Ascii85Encode(data, length, text, count);
  bool aborted = false;
  WriteOrAbort(stream, aborted, text.data(), int64_t(text.size()));
  if (aborted) progress.SetAborted();
}

// A title is a comment line: a line break in it would start PostScript code.
std::string OneLine(std::string text) {
  // Every byte below 32 becomes a space, tabs included. The cast matters where char is signed:
  // bytes from 128 up would be negative there and be blanked too.
  for (char& c : text)
    if (uint8_t(c) < 32) c = ' ';
  return text;
}

// Bytes of a 1-bit row, rounded up to whole bytes: width 10 gives 17 / 8 = 2.
int RowBytes1(int width) { return (width + 7) / 8; }

// CCITT data of all rows; the container's rows (1 = white) go to the coder
// as they are, which the BlackIs1 filters of the page read back unchanged.
std::vector<uint8_t> CcittData(TImgBitmap& bitmap, TCcittScheme scheme, TCodecProgress& progress) {
  TImgMemoryStream coded;
  bool aborted = false;
  TCcittEncoder encoder(scheme, bitmap.Width(), coded, aborted);
  for (int y = 0; y < bitmap.Height() && !progress.Aborted(); ++y) {
    encoder.EncodeRow(bitmap.GetScanline(y));
    ++progress.RowCounter;
    progress.ReportRow();
  }
  // Finish has to come before the data is taken, and it also runs when an abort ended the loop
  // early.
  encoder.Finish();
  if (aborted) progress.SetAborted();
  return coded.Data();
}

bool WantsBilevel(TImgBitmap& bitmap) { return bitmap.PixelFormat() == imgBW1; }

// 1-bit pages have no JPEG form: Group 4 serves them.
int PageCompression(TImgBitmap& bitmap, const TIOParamsVals& params) {
  // A number above 3 falls back to Group 4. PsWritePage and PsWriteImageData both ask here, so the
  // filters named on the page match the data. A colour image given Group 3 or 4 ends in the
  // run-length branch of both.
  const int compression = params.PsCompression <= 3 ? int(params.PsCompression) : int(psG4);
  if (WantsBilevel(bitmap) && compression == psJpeg) return psG4;
  return compression;
}

constexpr int kPagesFieldWidth = 6;
constexpr int kPagesLineLength = 15;  // "%%Pages: " and the padded count

}  // namespace

// Pads with spaces on the right and never cuts: a number longer than width comes back whole.
std::string PadNumberRight(int64_t n, int width) {
  std::string text = std::to_string(n);
  if (int(text.size()) < width) text.append(size_t(width) - text.size(), ' ');
  return text;
}

std::string PsCreationDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const plat::LocalDateTime now = plat::LocalNow();
  char text[64];
  // The names come from fixed English tables, not the locale. The clamps keep an out-of-range
  // weekday or month from reading past them; month counts from 1, weekday from 0 for Sunday.
  std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", kDays[std::clamp(now.weekday, 0, 6)],
                kMonths[std::clamp(now.month, 1, 12) - 1], now.day, now.hour, now.minute, now.second,
                now.year);
  return text;
}

void PsWrite(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, TCodecProgress& progress) {
  auto document = PsWriteHeader(stream, params, &progress);
  PsAddPage(*document, stream, bitmap, progress, params);
  PsWriteTrailer(std::move(document), stream, &progress);
}

std::unique_ptr<TPsDocument> PsWriteHeader(TStream& stream, TIOParamsVals& params, TCodecProgress* progress) {
  auto document = std::make_unique<TPsDocument>();
  Line(stream, "%!PS-Adobe-3.0", progress);
  Line(stream, "%%Creator: lumora imaging", progress);
  Line(stream, "%%Title: " + OneLine(params.PsTitle), progress);
  Line(stream, "%%CreationDate: " + PsCreationDate(), progress);
  Line(stream, "%%DocumentData: Clean7Bit", progress);
  Line(stream, "%%LanguageLevel: 2", progress);
  // Noted before the line is written, so that PsAddPage can overwrite it in place.
  document->PagesLinePosition = stream.Position();
  Line(stream, "%%Pages: " + PadNumberRight(0, kPagesFieldWidth), progress);
  Line(stream,
       "%%BoundingBox: 0 0 " + std::to_string(params.PsPaperWidth - 1) + " " +
           std::to_string(params.PsPaperHeight - 1),
       progress);
  // The dictionary opened here stays open across all pages and holds their rstr, gstr and bstr;
  // the "end" in PsWriteTrailer closes it.
  for (const char* text : {"%%EndComments", "%%BeginProlog", "10 dict begin", "%%EndProlog"})
    Line(stream, text, progress);
  document->PagePosition = stream.Position();
  return document;
}

void PsAddPage(TPsDocument& document, TStream& stream, TImgBitmap& bitmap, TCodecProgress& progress,
               TIOParamsVals& params) {
  stream.SetPosition(document.PagesLinePosition);
  char line[kPagesLineLength] = {};
  int64_t pages = 1;
  if (stream.Read(line, kPagesLineLength) == kPagesLineLength) {
    // The count starts after the 9 characters of "%%Pages: ". On the first page the field reads
    // "0" plus spaces, is trimmed to "0", and the line is rewritten with 1.
    std::string field(line + 9, 5);
    field.erase(0, field.find_first_not_of(' '));
    field.erase(field.find_last_not_of(' ') + 1);
    pages = 1;
    if (!field.empty() && field.size() <= 5 && std::all_of(field.begin(), field.end(), ::isdigit))
      pages = std::stoll(field);
  }
  stream.SetPosition(document.PagesLinePosition);
  // The padding keeps the line at 15 characters plus CR LF, so the new count covers the old one
  // exactly and leaves the next header line intact.
  Line(stream, "%%Pages: " + PadNumberRight(pages + 1, kPagesFieldWidth), progress);
  stream.SetPosition(document.PagePosition);
  PsWritePage(stream, bitmap, params, params.PsPaperHeight, params.PsPaperWidth, int(pages + 1), progress);
  document.PagePosition = stream.Position();
}

void PsWritePage(TStream& stream, TImgBitmap& bitmap, TIOParamsVals& params, int paperHeight, int paperWidth,
                 int pageNumber, TCodecProgress& progress) {
  const int width = bitmap.Width(), height = bitmap.Height();
  const std::string p = std::to_string(pageNumber);
  Line(stream, "%%Page: " + p + " " + p, progress);
  // Moves the origin to the paper's top left corner; the negative height in the scale then makes y
  // run downwards, so the first row lands on top. With paper height 842 and fitted height 400 the
  // image spans y 842 to 442. Translate must precede scale, which would otherwise multiply the
  // offset.
  Line(stream, "0 " + std::to_string(paperHeight) + " translate", progress);
  int fittedWidth = 1, fittedHeight = 1;
  ScaleToFit(width, height, paperWidth, paperHeight, fittedWidth, fittedHeight);
  Line(stream, std::to_string(fittedWidth) + " -" + std::to_string(fittedHeight) + " scale", progress);
  const bool bilevel = WantsBilevel(bitmap);
  // Set before PsWriteImageData, which reads both fields. The caller's params keep these values
  // afterwards.
  params.BitsPerSample = bilevel ? 1 : 8;
  params.SamplesPerPixel = bilevel ? 1 : 3;
  const std::string w = std::to_string(width), h = std::to_string(height);
  Line(stream, w + " " + h + " " + std::to_string(params.BitsPerSample), progress);
  Line(stream, "[ " + w + " 0 0 " + h + " 0 0 ]", progress);

  // The data is coded into memory first because its length has to be stated in %%BeginData, ahead
  // of the data itself.
  TImgMemoryStream data;
  const int64_t characters = PsWriteImageData(data, bitmap, params, progress);
  const std::string beginData = "%%BeginData:      " + std::to_string(characters) + " ASCII Bytes";
  const int compression = PageCompression(bitmap, params);
  if (bilevel) {
    if (compression == psRunLength) {
      Line(stream, "currentfile /ASCII85Decode filter /RunLengthDecode filter", progress);
    } else {
      // The coder writes one 1-D row and then only 2-D rows: a Group 3 K
      // smaller than the row count would make readers expect 1-D rows.
      const std::string k = compression == psG4 ? "-1" : std::to_string(std::max(1, height));
      // With EndOfBlock false the decoder looks for no end marker and stops after /Rows rows, so
      // the height must be exact.
      Line(stream,
           "currentfile /ASCII85Decode filter << /K " + k + " /BlackIs1 true /Columns " + w + " /Rows " + h +
               " /EndOfLine false /Uncompressed true /EncodedByteAlign false /EndOfBlock false >> "
               "/CCITTFaxDecode filter",
           progress);
    }
    Line(stream, beginData, progress);
    Line(stream, "image", progress);
  } else if (compression == psJpeg) {
    Line(stream, "currentfile /ASCII85Decode filter << >> /DCTDecode filter", progress);
    // "false 3" tells colorimage that one source delivers all three components interleaved, as the
    // JPEG decoder does.
    Line(stream, "false 3", progress);
    Line(stream, beginData, progress);
    Line(stream, "colorimage", progress);
  } else {
    for (const char* plane : {"rstr", "gstr", "bstr"}) Line(stream, std::string("/") + plane + " " + w + " string def", progress);
    // colorimage calls these procedures in turn, and each call sets up new filters on the current
    // file and reads one plane of one row. PsWriteImageData has to code the planes separately and
    // in the same order.
    for (const char* plane : {"rstr", "gstr", "bstr"})
      Line(stream, std::string("{currentfile /ASCII85Decode filter /RunLengthDecode filter ") + plane +
                       " readstring pop}",
           progress);
    Line(stream, "true 3", progress);
    Line(stream, beginData, progress);
    Line(stream, "colorimage", progress);
  }
  bool aborted = false;
  WriteOrAbort(stream, aborted, data.Data().data(), int64_t(data.Data().size()));
  if (aborted) progress.SetAborted();
  Line(stream, "%%EndData", progress);
  // showpage also resets the coordinate system, so the next page's translate and scale start
  // afresh.
  Line(stream, "showpage", progress);
}

int64_t PsWriteImageData(TImgMemoryStream& stream, TImgBitmap& bitmap, TIOParamsVals& params,
                         TCodecProgress& progress) {
  const int width = bitmap.Width(), height = bitmap.Height();
  progress.PerRowFactor = height > 0 ? 100.0 / height : 0;
  if (params.SamplesPerPixel == 1 && params.BitsPerSample > 1) {
    params.SamplesPerPixel = 3;
    params.BitsPerSample = 8;
  }
  if (params.SamplesPerPixel > 3) params.SamplesPerPixel = 3;
  int64_t count = 0;
  const int compression = PageCompression(bitmap, params);
  if (WantsBilevel(bitmap)) {
    if (compression == psRunLength) {
      // Rows are packed without gaps and coded as one run, since image reads them all through a
      // single filter. Width 10 and height 3 make 6 bytes.
      const size_t rowBytes = size_t(RowBytes1(width));
      std::vector<uint8_t> rows(rowBytes * size_t(height));
      for (int y = 0; y < height; ++y) {
        std::memcpy(rows.data() + rowBytes * size_t(y), bitmap.GetScanline(y), rowBytes);
        ++progress.RowCounter;
        progress.ReportRow();
      }
      std::vector<uint8_t> coded;
      EncodeRunLength(rows.data(), int64_t(rows.size()), coded);
      WriteAscii85(stream, coded.data(), int64_t(coded.size()), count, progress);
    } else {
      const auto coded = CcittData(bitmap, compression == psG4 ? TCcittScheme::G4 : TCcittScheme::G3TwoD, progress);
      WriteAscii85(stream, coded.data(), int64_t(coded.size()), count, progress);
    }
    return count;
  }
  if (compression == psJpeg) {
    // JPEG output is binary, so it is held in memory and then written as ASCII85, keeping to the
    // Clean7Bit promise of the header.
    TImgMemoryStream jpeg;
    JpegWrite(jpeg, bitmap, params, progress);
    WriteAscii85(stream, jpeg.Data().data(), int64_t(jpeg.Data().size()), count, progress);
    return count;
  }
  std::vector<uint8_t> plane(static_cast<size_t>(width));
  std::vector<uint8_t> coded;
  // Whatever is not imgBW1 is read as three bytes a pixel. A height of 2 gives six coded pieces:
  // red, green and blue of row 0, then of row 1.
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = bitmap.GetScanline(y);
    for (int channel : {2, 1, 0}) {  // red, green, blue of a blue-green-red row
      for (int x = 0; x < width; ++x) plane[size_t(x)] = row[size_t(x) * 3 + size_t(channel)];
      coded.clear();
      EncodeRunLength(plane.data(), width, coded);
      WriteAscii85(stream, coded.data(), int64_t(coded.size()), count, progress);
    }
    ++progress.RowCounter;
    progress.ReportRow();
  }
  return count;
}

void PsWriteTrailer(std::unique_ptr<TPsDocument> document, TStream& stream, TCodecProgress* progress) {
  // Takes over the document and frees it on return; a null one writes nothing.
  if (!document) return;
  stream.SetPosition(document->PagePosition);
  for (const char* text : {"%%Trailer", "end", "%%EOF"}) Line(stream, text, progress);
}

// PostScript is written, never read.
TFormatCodec PsCodec() {
  TFormatProcs procs;
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { PsWrite(stream, image, params, progress); };
  return {ioPS, procs};
}

}  // namespace img

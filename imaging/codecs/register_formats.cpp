#include "imaging/codecs/register_formats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codecs/bmp_codec.h"
#include "imaging/codecs/gif_codec.h"
#include "imaging/codecs/gif_lzw.h"
#include "imaging/codecs/ico_codec.h"
#include "imaging/codecs/jpeg2000_codec.h"
#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/pcx_codec.h"
#include "imaging/codecs/pdf_writer.h"
#include "imaging/codecs/png_codec.h"
#include "imaging/codecs/pnm_codec.h"
#include "imaging/codecs/postscript_writer.h"
#include "imaging/codecs/raw_codec.h"
#include "imaging/codecs/tga_codec.h"
#include "imaging/codecs/tiff_lzw.h"
#include "imaging/codecs/tiff_reader.h"
#include "imaging/codecs/tiff_writer.h"
#include "imaging/io/exif.h"
#include "imaging/io/format_registry.h"
#include "imaging/io/image_io.h"
#include "imaging/io/io_params.h"
#include "imaging/sources/register_sources.h"

namespace img {

namespace {

void RegisterJpeg() {
  TFormatProcs procs;
  // The I/O object asks for the IPTC and EXIF markers; the TIFF paths call
  // JpegRead themselves without them.
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    JpegRead(stream, nullptr, image, params, progress, args.PreviewOnly, false, true);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { JpegWrite(stream, image, params, progress); };
  procs.Test = [](TStream& stream) { return JpegStartOffset(stream) >= 0; };
  procs.Count = [](TStream& stream) { return JpegStartOffset(stream) >= 0 ? 1 : 0; };
  SetFormatProcs(ioJPEG, procs);
}

// PostScript and PDF are written, never read.
void RegisterDocumentWriters() {
  TFormatProcs ps;
  ps.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                const TCodecWriteArgs&) { PsWrite(stream, image, params, progress); };
  SetFormatProcs(ioPS, ps);
  TFormatProcs pdf;
  pdf.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 const TCodecWriteArgs&) { PdfWrite(stream, image, params, progress); };
  SetFormatProcs(ioPDF, pdf);
}

void RegisterTiff() {
  TiffLzwDecoderCell = TiffLzwDecode;
  TiffLzwEncoderCell = TiffLzwEncode;
  TExifTiffProcs exif;
  exif.ReadParams = TiffReadExifParams;
  exif.ReadImage = TiffReadExifImage;
  exif.WriteExif = TiffWriteExif;
  SetExifTiffProcs(exif);

  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    TTiffReadOptions options;
    options.PreviewOnly = args.PreviewOnly;
    options.FromCurrentPosition = args.FromCurrentPosition;
    options.DataLimit = args.DataLimit;
    TiffRead(image, stream, args.ImageCount, &params, progress, &args.Mask, options);
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { TiffWrite(stream, &image, params, progress); };
  procs.Test = [](TStream& stream) { return TiffImageCount(stream) > 0; };
  procs.Count = [](TStream& stream) { return TiffImageCount(stream); };
  SetFormatProcs(ioTIFF, procs);
}

// Icon entries holding PNG data read through this procedure too: it reads
// from the stream's position and hands the transparency back as the mask.
void RegisterPng() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    PngRead(stream, image, params, progress, args.PreviewOnly, &args.Mask, false);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs& args) { PngWrite(stream, image, params, progress, args.Mask); };
  procs.Test = [](TStream& stream) { return PngSignatureTest(stream); };
  procs.Count = [](TStream& stream) { return PngSignatureTest(stream) ? 1 : 0; };
  SetFormatProcs(ioPNG, procs);
}

// JP2 files and bare code streams share one reader, which tells them apart by
// their headers; the writer takes the form from the format asked for.
void RegisterJpeg2000(int32_t formatId, bool codeStream) {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    Jpeg2000Read(stream, image, params, progress, args.PreviewOnly);
    args.ImageCount = 1;
  };
  procs.Write = [codeStream](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                             const TCodecWriteArgs& args) {
    Jpeg2000Write(stream, image, params, progress, codeStream || args.CodeStream ? j2kCodeStream : j2kJp2File);
  };
  procs.Test = codeStream ? TTestProc(J2kHeaderTest) : TTestProc(Jp2HeaderTest);
  procs.Count = [codeStream](TStream& stream) {
    return (codeStream ? J2kHeaderTest(stream) : Jp2HeaderTest(stream)) ? 1 : 0;
  };
  SetFormatProcs(formatId, procs);
}

// Camera raw is read only. Its content test runs last among the built-in
// tests: some raw formats are known by their size alone.
void RegisterRaw() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    RawRead(stream, image, params, progress, args.PreviewOnly);
    args.ImageCount = 1;
  };
  procs.Test = [](TStream& stream) { return RawHeaderTest(stream); };
  procs.Count = [](TStream& stream) { return RawHeaderTest(stream) ? 1 : 0; };
  SetFormatProcs(ioRAW, procs);
}

// Whether the stream holds `signature` at its position; the position stays.
bool StartsWith(TStream& stream, const char* signature) {
  const int64_t start = stream.Position();
  const size_t length = std::strlen(signature);
  char head[8] = {};
  const bool found = stream.Read(head, int64_t(length)) == int64_t(length) && std::memcmp(head, signature, length) == 0;
  stream.SetPosition(start);
  return found;
}

void RegisterBmp() {
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    BmpRead(stream, image, args.DataLimit > 0 ? args.DataLimit : 0, params, progress, args.PreviewOnly, false,
            args.Mask, false);
    args.ImageCount = 1;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { BmpWrite(stream, image, params, progress); };
  procs.Test = [](TStream& stream) { return StartsWith(stream, "BM"); };
  procs.Count = [](TStream& stream) { return StartsWith(stream, "BM") ? 1 : 0; };
  SetFormatProcs(ioBMP, procs);
}

void RegisterIcoAndCur() {
  TFormatProcs icon;
  icon.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                 TCodecReadArgs& args) {
    IcoRead(stream, image, params, args.PreviewOnly, progress, args.Mask, false);
    args.ImageCount = 1;
  };
  icon.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  const TCodecWriteArgs& args) {
    const int count = std::clamp(args.IconCount, 0, 16);
    const std::vector<TIcoSize> sizes(params.IcoSizes.begin(), params.IcoSizes.begin() + count);
    const std::vector<int32_t> bitCounts(params.IcoBitCounts.begin(), params.IcoBitCounts.begin() + count);
    IcoWrite(stream, image, params, bitCounts, sizes, progress);
  };
  icon.Test = [](TStream& stream) { return IcoHeaderTest(stream); };
  icon.Count = [](TStream& stream) { return IcoHeaderTest(stream) ? IcoImageCount(stream) : 0; };
  SetFormatProcs(ioICO, icon);

  TFormatProcs cursor;
  cursor.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   TCodecReadArgs& args) {
    CurRead(stream, image, params, args.PreviewOnly, progress, args.Mask, false);
    args.ImageCount = 1;
  };
  cursor.Test = [](TStream& stream) { return CurHeaderTest(stream); };
  cursor.Count = [](TStream& stream) { return CurHeaderTest(stream) ? 1 : 0; };
  SetFormatProcs(ioCUR, cursor);
}

void RegisterGif() {
  GifLzwDecoderCell = &GifLzwDecode;
  GifLzwEncoderCell = &GifLzwEncode;
  TFormatProcs procs;
  procs.Read = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                  TCodecReadArgs& args) {
    int32_t frames = 0;
    GifRead(stream, image, frames, params, progress, args.PreviewOnly, args.Mask, false);
    args.ImageCount = frames;
  };
  procs.Write = [](TStream& stream, TImgBitmap& image, TIOParamsVals& params, TCodecProgress& progress,
                   const TCodecWriteArgs&) { GifWrite(stream, image, params, progress); };
  procs.Test = [](TStream& stream) { return StartsWith(stream, "GIF"); };
  procs.Count = [](TStream& stream) { return GifRemoveFrameStream(stream, -1, nullptr); };
  SetFormatProcs(ioGIF, procs);
  SyncGifRecord();
}

}  // namespace

void RegisterBuiltInFormats() {
  RegisterSourceProcs();
  RegisterJpeg();
  RegisterDocumentWriters();
  RegisterPcxFormats();
  RegisterTgaFormat();
  RegisterPnmFormats();
  RegisterTiff();
  RegisterPng();
  RegisterJpeg2000(ioJP2, false);
  RegisterJpeg2000(ioJ2K, true);
  RegisterRaw();
  RegisterBmp();
  RegisterIcoAndCur();
  RegisterGif();
}

}  // namespace img

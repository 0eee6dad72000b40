#include "imaging/codecs/register_formats.h"

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/pcx_codec.h"
#include "imaging/codecs/pdf_writer.h"
#include "imaging/codecs/pnm_codec.h"
#include "imaging/codecs/postscript_writer.h"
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

}  // namespace

void RegisterBuiltInFormats() {
  RegisterSourceProcs();
  RegisterJpeg();
  RegisterDocumentWriters();
  RegisterPcxFormats();
  RegisterTgaFormat();
  RegisterPnmFormats();
  RegisterTiff();
}

}  // namespace img

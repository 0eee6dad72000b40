#include "imaging/codecs/register_formats.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/codecs/bmp_codec.h"
#include "imaging/codecs/built_in_formats.h"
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

// The coders that params objects and the EXIF code reach through cells.
void InstallCoders() {
  GifLzwDecoderCell = &GifLzwDecode;
  GifLzwEncoderCell = &GifLzwEncode;
  TiffLzwDecoderCell = TiffLzwDecode;
  TiffLzwEncoderCell = TiffLzwEncode;
  TExifTiffProcs exif;
  exif.ReadParams = TiffReadExifParams;
  exif.ReadImage = TiffReadExifImage;
  exif.WriteExif = TiffWriteExif;
  SetExifTiffProcs(exif);
}

}  // namespace

void EnterCodecs(const std::vector<TFormatCodec>& codecs) {
  for (const TFormatCodec& codec : codecs) {
    // A codec whose facts record is missing would leave its pictures filed
    // as "other" in every program: stop at start instead.
    if (!SetFormatProcs(codec))
      throw std::logic_error("the codec of format " + std::to_string(codec.FormatId) +
                             " has no facts record: add it to BuiltInFormatFacts");
  }
}

void EnterBuiltInFormatRecords() {
  for (const TFormatFacts& facts : BuiltInFormatFacts()) {
    FormatRecord record;
    static_cast<TFormatFacts&>(record) = facts;
    AddFormat(record);
  }
}

// The records come from the facts beside each codec (built_in_formats.cpp);
// then one line per format in the list below: the codec file hands over its
// procedures for the record of its number. Entered once per emptying of the
// registry, under a lock: programs, tests and the thumbnail component may all
// ask, from any thread.
void RegisterBuiltInFormats() {
  static std::mutex lock;
  static int enteredGeneration = -1;
  std::lock_guard<std::mutex> hold(lock);
  if (enteredGeneration == FormatRegistryGeneration()) return;
  EnterBuiltInFormatRecords();
  RegisterSourceProcs();
  InstallCoders();
  EnterCodecs({
      TiffCodec(),
      GifCodec(),
      JpegCodec(),
      PcxCodec(),
      BmpCodec(),
      IcoCodec(),
      CurCodec(),
      PngCodec(),
      TgaCodec(),
      PnmCodec(),
      Jp2Codec(),
      J2kCodec(),
      WbmpCodec(),
      PsCodec(),
      PdfCodec(),
      DcxCodec(),
      RawCodec(),
  });
  SyncGifRecord();
  enteredGeneration = FormatRegistryGeneration();
}

}  // namespace img

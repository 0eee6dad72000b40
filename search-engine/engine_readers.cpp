/*
 * Wraps the shared JPEG, TIFF and camera-raw decoders with the search engine's own options and a
 * small read-ahead buffer. Registration enters three read procedures in the format registry. The
 * JPEG and TIFF ones pass a helper defined above them as a callback, through which the shared
 * decoder gets the ICC profile or the length of an embedded JPEG. Both helpers put the source back
 * where they found it, so the decoder can go on from there.
 */
#include "search-engine/engine_readers.h"

#include "imaging/codecs/jpeg_codec.h"
#include "imaging/codecs/raw_codec.h"
#include "imaging/codecs/tiff_reader.h"
#include "search-engine/buffered_read_stream.h"

namespace search {

int64_t SearchEngineJpegStreamLength(img::TStream& source) {
  const int64_t start = source.Position();
  int64_t length = 0;
  {
    TImgBufferedReadStream buffered(source, kReadAheadSize);
    length = img::JpegStreamLength(buffered);
  }
  // Read-ahead takes more from the source than the walk uses, so the position is put back only
  // once the buffered stream is gone.
  source.Seek(start, img::soBeginning);
  return length;
}

void SearchEngineJpegReadICCProfile(img::TStream& source, img::TIOParamsVals& params) {
  const int64_t start = source.Position();
  {
    TImgBufferedReadStream buffered(source, kReadAheadSize);
    img::JpegReadICCProfile(buffered, params, true);
  }
  source.Seek(start, img::soBeginning);
}

void SearchEngineJpegRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  img::TJpegReadHooks hooks;
  hooks.ReadIccProfile = SearchEngineJpegReadICCProfile;
  hooks.RewindAfterExifThumbnail = true;
  // As the shared build: the I/O object wants the IPTC and EXIF markers.
  img::JpegRead(stream, nullptr, image, params, progress, args.PreviewOnly, false, true, hooks);
  args.ImageCount = 1;
}

void SearchEngineTiffRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  img::TTiffReadOptions options;
  options.PreviewOnly = args.PreviewOnly;
  options.FromCurrentPosition = args.FromCurrentPosition;
  options.DataLimit = args.DataLimit;
  options.OldJpegWithInterchange = true;
  options.JpegStreamLength = SearchEngineJpegStreamLength;
  img::TiffRead(image, stream, args.ImageCount, &params, progress, &args.Mask, options);
}

void SearchEngineRawRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  TImgBufferedReadStream buffered(stream, kReadAheadSize);
  // The raw decoder starts at the file's first byte, wherever the stream stood before the call.
  buffered.Seek(0, img::soBeginning);
  img::RawReadStreamed(buffered, image, params, progress, args.PreviewOnly);
  args.ImageCount = 1;
}

void RegisterSearchEngineReaders() {
  img::TFormatProcs jpeg;
  jpeg.Read = SearchEngineJpegRead;
  img::SetFormatProcs(img::ioJPEG, jpeg);
  img::TFormatProcs tiff;
  tiff.Read = SearchEngineTiffRead;
  img::SetFormatProcs(img::ioTIFF, tiff);
  img::TFormatProcs raw;
  raw.Read = SearchEngineRawRead;
  img::SetFormatProcs(img::ioRAW, raw);
}

}  // namespace search

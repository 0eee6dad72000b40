#include "search-engine/engine_readers.h"

#include "imaging/codecs/raw_codec.h"
#include "imaging/codecs/tiff_reader.h"
#include "search-engine/buffered_read_stream.h"

namespace search {

void SearchEngineTiffRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                          img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  img::TTiffReadOptions options;
  options.PreviewOnly = args.PreviewOnly;
  options.FromCurrentPosition = args.FromCurrentPosition;
  options.DataLimit = args.DataLimit;
  options.OldJpegWithInterchange = true;
  img::TiffRead(image, stream, args.ImageCount, &params, progress, &args.Mask, options);
}

void SearchEngineRawRead(img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args) {
  TImgBufferedReadStream buffered(stream, kReadAheadSize);
  buffered.Seek(0, img::soBeginning);
  img::RawReadStreamed(buffered, image, params, progress, args.PreviewOnly);
  args.ImageCount = 1;
}

void RegisterSearchEngineReaders() {
  img::TFormatProcs tiff;
  tiff.Read = SearchEngineTiffRead;
  img::SetFormatProcs(img::ioTIFF, tiff);
  img::TFormatProcs raw;
  raw.Read = SearchEngineRawRead;
  img::SetFormatProcs(img::ioRAW, raw);
}

}  // namespace search

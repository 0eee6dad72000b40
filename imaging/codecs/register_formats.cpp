#include "imaging/codecs/register_formats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/codecs/bmp_codec.h"
#include "imaging/codecs/gif_codec.h"
#include "imaging/codecs/gif_lzw.h"
#include "imaging/codecs/ico_codec.h"
#include "imaging/codecs/jpeg_codec.h"
#include "imaging/core/format_registry.h"
#include "imaging/core/image_io.h"
#include "imaging/core/io_params.h"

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
  RegisterJpeg();
  RegisterBmp();
  RegisterIcoAndCur();
  RegisterGif();
}

}  // namespace img

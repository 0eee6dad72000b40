#include "config-tool/extra_formats.h"

#include <string>
#include <utility>

#include "imaging/codecs/pack_formats.h"
#include "imaging/io/format_registry.h"

namespace cfg {

std::atomic<int> ExtraProgressPercent{0};

namespace {

struct ExtraFormat {
  int32_t id;
  const char* name;
  const char* extensions;
  img::TPackFormat format;
};

constexpr ExtraFormat kExtraFormats[] = {
    {10001, "GFI Fax Image", "fax", img::pfGfiFax},
    {10002, "SGI Image", "bw;rgb;rgba;sgi", img::pfSgi},
    {10003, "Autodesk Image", "cel;pic", img::pfAutodesk},
    {10004, "Kodak Photo-CD Image", "pcd", img::pfPhotoCd},
    {10005, "SGI Wavefront Image", "rla;rpf", img::pfWavefront},
    {10006, "Dr. Halo Image", "cut;pal", img::pfHalo},
    {10007, "Photoshop Image", "psd;pdd", img::pfPhotoshop},
    {10008, "Paintshop Pro Image", "psp;pspimage", img::pfPaintShopPro},
    {10009, "Encapsulated Postscript images", "eps", img::pfEps},
};

}  // namespace

void RegisterExtraFormats() {
  for (const ExtraFormat& extra : kExtraFormats) {
    img::FormatRecord record;
    record.FormatId = extra.id;
    record.DisplayName = extra.name;
    record.ExtensionList = extra.extensions;
    record.ReadProc = [](img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args) {
      ReadExtraFormat(stream, image, params, progress, &args.Mask);
      args.ImageCount = progress.Aborted() ? 0 : 1;
    };
    const img::TPackFormat format = extra.format;
    record.TestProc = [format](img::TStream& stream) { return img::PackFormatTest(format, stream); };
    img::AddFormat(record);
  }
}

void UnregisterExtraFormats() {
  for (int32_t id = ExtraFormatFirst; id <= ExtraFormatLast; ++id) img::RemoveFormat(id);
}

void ExtraProgress(void*, int percent) { ExtraProgressPercent = percent; }

void ReadExtraFormat(img::TStream& stream, img::TImgBitmap& bitmap, img::TIOParamsVals& params,
                     img::TCodecProgress& progress, std::unique_ptr<img::TImgMask>* mask) {
  try {
    stream.SetPosition(0);
    const img::TPackFormat format = img::PackFormatOfStream(stream);
    stream.SetPosition(0);
    if (format == img::pfNone) throw EQFormatsError("LoadGraphicClass is nil");
    // The pack reports to ExtraProgress only, and stops on the caller's abort byte.
    img::TCodecProgress packProgress;
    packProgress.Callback = ExtraProgress;
    packProgress.Abort = progress.Abort;
    img::TImgBitmap decoded;
    img::TPackImage image{decoded};
    std::string reason;
    if (!img::PackReadStream(format, stream, image, packProgress, &reason)) throw EQFormatsError(reason);
    bitmap.RemoveAlphaChannel();
    bitmap.AssignImage(decoded);
    if (bitmap.PixelFormat() != img::imgBGR24 || bitmap.Width() != image.Width) throw EQFormatsError("no image");
    params.BitsPerSample = image.BitsPerSample;
    params.SamplesPerPixel = image.SamplesPerPixel;
    params.ImageWidth = image.Width;
    params.ImageHeight = image.Height;
    params.SetDotsPerInchX(1);
    params.SetDotsPerInchY(1);
    if (mask != nullptr && image.Mask) *mask = std::move(image.Mask);
  } catch (...) {
    progress.SetAborted();
  }
}

}  // namespace cfg

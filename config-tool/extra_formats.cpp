/*
 * Connects the image pack to the format registry and reads its formats. Registration gives each
 * record its own content test but one shared reader, which works out the format from the stream
 * itself. The reader decodes into a bitmap of its own and copies the result to the caller only on
 * success. Inside it, failures are exceptions; at its edge they become the progress record's abort
 * flag, which the registered procedure turns into an image count of 0.
 */
#include "config-tool/extra_formats.h"

#include <string>
#include <utility>

#include "imaging/codecs/pack_facts.h"
#include "imaging/codecs/pack_formats.h"
#include "imaging/io/format_registry.h"

namespace cfg {

std::atomic<int> ExtraProgressPercent{0};

namespace {

// The pack's formats are numbered from 10001 on in TPackFormat's order.
static_assert(img::pfGfiFax == 1 && img::pfEps == 9 && ExtraFormatLast - ExtraFormatFirst == 8);

// Maps 10001 to 1 and 10009 to 9; the assertion above keeps the two ranges in step.
img::TPackFormat PackFormatOf(int32_t formatId) { return img::TPackFormat(formatId - ExtraFormatFirst + 1); }

}  // namespace

void RegisterExtraFormats() {
  for (const img::TFormatFacts& facts : img::PackFormatFacts()) {
    img::FormatRecord record;
    static_cast<img::TFormatFacts&>(record) = facts;
    record.ReadProc = [](img::TStream& stream, img::TImgBitmap& image, img::TIOParamsVals& params,
                         img::TCodecProgress& progress, img::TCodecReadArgs& args) {
      ReadExtraFormat(stream, image, params, progress, &args.Mask);
      args.ImageCount = progress.Aborted() ? 0 : 1;
    };
    const img::TPackFormat format = PackFormatOf(facts.FormatId);
    // The format is captured by value, so each test keeps its own after the loop variable has
    // moved on.
    record.TestProc = [format](img::TStream& stream) { return img::PackFormatTest(format, stream); };
    img::AddFormat(record);
  }
}

void UnregisterExtraFormats() {
  for (const img::TFormatFacts& facts : img::PackFormatFacts()) img::RemoveFormat(facts.FormatId);
}

void ExtraProgress(void*, int percent) { ExtraProgressPercent = percent; }

void ReadExtraFormat(img::TStream& stream, img::TImgBitmap& bitmap, img::TIOParamsVals& params,
                     img::TCodecProgress& progress, std::unique_ptr<img::TImgMask>* mask) {
  try {
    stream.SetPosition(0);
    const img::TPackFormat format = img::PackFormatOfStream(stream);
    // Recognising the format moves the stream, so it is rewound again before decoding.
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
    // Checked before params is touched, so a decode that did not give a 24-bit image of the
    // reported width leaves the caller's parameters alone.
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

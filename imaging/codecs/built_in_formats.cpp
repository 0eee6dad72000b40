#include "imaging/codecs/built_in_formats.h"

#include <atomic>
#include <mutex>

#include "imaging/codecs/bmp_facts.h"
#include "imaging/codecs/gif_facts.h"
#include "imaging/codecs/ico_facts.h"
#include "imaging/codecs/jpeg2000_facts.h"
#include "imaging/codecs/jpeg_facts.h"
#include "imaging/codecs/pack_facts.h"
#include "imaging/codecs/pcx_facts.h"
#include "imaging/codecs/pdf_facts.h"
#include "imaging/codecs/png_facts.h"
#include "imaging/codecs/pnm_facts.h"
#include "imaging/codecs/postscript_facts.h"
#include "imaging/codecs/raw_facts.h"
#include "imaging/codecs/tga_facts.h"
#include "imaging/codecs/tiff_facts.h"
#include "imaging/sources/metafile_facts.h"

namespace img {

// One line per format.
const std::vector<TFormatFacts>& BuiltInFormatFacts() {
  static const std::vector<TFormatFacts> formats = {
      TiffFacts(),
      GifFacts(),
      JpegFacts(),
      PcxFacts(),
      BmpFacts(),
      IcoFacts(),
      CurFacts(),
      PngFacts(),
      WmfFacts(),
      EmfFacts(),
      TgaFacts(),
      PnmFacts(),
      WbmpFacts(),
      Jp2Facts(),
      J2kFacts(),
      PsFacts(),
      PdfFacts(),
      DcxFacts(),
      RawFacts(),
  };
  return formats;
}

void EnterBuiltInFormatFacts() {
  // The usual call finds the list entered already.
  static std::atomic<int> enteredGeneration{-1};
  if (enteredGeneration.load(std::memory_order_acquire) == FormatFactsGeneration()) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  const int generation = FormatFactsGeneration();
  if (enteredGeneration.load(std::memory_order_relaxed) == generation) return;
  for (const TFormatFacts& facts : BuiltInFormatFacts()) AddFormatFacts(facts);
  for (const TFormatFacts& facts : PackFormatFacts()) AddFormatFacts(facts);
  enteredGeneration.store(generation, std::memory_order_release);
}

}  // namespace img

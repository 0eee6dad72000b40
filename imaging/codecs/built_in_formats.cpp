#include "imaging/codecs/built_in_formats.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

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

namespace {

// Two records of one number would make every lookup by number answer for the
// first alone; a number out of the built-in blocks could meet one AddFormat
// hands out. Either is a mistake in the list, found at start.
std::vector<TFormatFacts> CheckedBuiltInFormats(std::vector<TFormatFacts> formats) {
  const std::string fault = BuiltInFormatNumbersFault(formats);
  if (!fault.empty()) throw std::logic_error(fault);
  return formats;
}

}  // namespace

std::string BuiltInFormatNumbersFault(const std::vector<TFormatFacts>& formats) {
  std::set<int32_t> seen;
  for (const TFormatFacts& facts : formats) {
    const int32_t id = facts.FormatId;
    if (!IsBuiltInFormatNumber(id))
      return facts.DisplayName + " has format number " + std::to_string(id) + ", outside the built-in numbers (" +
             std::to_string(ioFirstNewBuiltInFormat) + " to " + std::to_string(ioLastNewBuiltInFormat) +
             " for a new format)";
    if (!seen.insert(id).second)
      return facts.DisplayName + " has format number " + std::to_string(id) + ", which another record has";
  }
  return {};
}

// One line per format.
const std::vector<TFormatFacts>& BuiltInFormatFacts() {
  static const std::vector<TFormatFacts> formats = CheckedBuiltInFormats({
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
  });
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

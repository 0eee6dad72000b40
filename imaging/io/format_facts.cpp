/*
 * Keeps one process-wide list of facts about image formats and answers questions from it: file
 * masks for thumbnail and viewer programs, and the catalogue type of an extension. Each public
 * function that touches the list takes its mutex for the whole call and returns results by value,
 * so callers hold nothing that a later change could invalidate. The mask strings are built on the
 * first request and reused until the list changes. Code that alters the list must therefore clear
 * the flag that marks them as made.
 */
#include "imaging/io/format_facts.h"

#include <mutex>
#include <utility>

#include "base/text.h"

namespace img {

namespace {

struct FactsList {
  std::mutex lock;
  std::vector<TFormatFacts> facts;
  // Masks made from `facts`, emptied whenever it changes.
  std::string toolMasks, engineMasks, viewerMasks;
  bool masksMade = false;
  // Counts resets only; adding or removing a single format does not change it.
  int generation = 0;
};

FactsList& TheList() {
  static FactsList list;
  return list;
}

// Calls `each` with every extension of a ';'-list, up to its first empty part.
template <typename Each>
void ForEachExtension(std::string_view list, Each each) {
  // An empty part ends the walk, so "jpg;;png" yields just "jpg", while a closing ';' as in "jpg;"
  // does no harm. Without a further ';', `end` is npos and substr takes the rest.
  while (!list.empty()) {
    const size_t end = list.find(';');
    const std::string_view part = list.substr(0, end);
    if (part.empty()) return;
    each(part);
    if (end == std::string_view::npos) return;
    list.remove_prefix(end + 1);
  }
}

// The extensions a listing column names for one format ("*": all of them).
template <typename Each>
void ForEachListed(const TFormatFacts& facts, const std::string& column, Each each) {
  if (column == "*") {
    ForEachExtension(facts.ExtensionList, each);
    ForEachExtension(facts.OtherExtensions, each);
  } else {
    ForEachExtension(column, each);
  }
}

// `column` selects which listing field to read, so one routine serves the three kinds of mask.
// Formats are taken in list order: "jpg;jpeg" becomes "*.JPG;*.JPEG;", with the closing ';' kept.
std::string MasksOf(const std::vector<TFormatFacts>& all, std::string TFormatListing::*column) {
  std::string masks;
  for (const TFormatFacts& facts : all) {
    ForEachListed(facts, facts.Listing.*column, [&masks](std::string_view extension) {
      const std::string mask = "*." + base::AsciiUpperCase(extension) + ";";
      // Each once: ';' ends every mask, so a find of "*.EXT;" is exact.
      if (masks.find(mask) == std::string::npos) masks += mask;
    });
  }
  return masks;
}

// The caller must hold the list's lock. The flag is set last, so an exception while building
// leaves the masks marked as not made and the next request starts over.
void MakeMasks(FactsList& list) {
  if (list.masksMade) return;
  list.toolMasks = MasksOf(list.facts, &TFormatListing::ToolThumbnails);
  list.engineMasks = MasksOf(list.facts, &TFormatListing::EngineThumbnails);
  list.viewerMasks = MasksOf(list.facts, &TFormatListing::ViewerImages);
  list.masksMade = true;
}

}  // namespace

TFormatTraits FormatTraits(uint32_t bits, std::string streamTag) {
  TFormatTraits traits;
  traits.OwnLoad = (bits & ftOwnLoad) != 0;
  traits.OwnSave = (bits & ftOwnSave) != 0;
  traits.Metafile = (bits & ftMetafile) != 0;
  traits.Writes24Bit = (bits & ftWrites24Bit) != 0;
  traits.WritesMask = (bits & ftWritesMask) != 0;
  traits.CountsImages = (bits & ftCountsImages) != 0;
  // The one inverted bit: `bits` of 0 gives AdjustsDpi true and the other flags false.
  traits.AdjustsDpi = (bits & ftNoDpiAdjust) == 0;
  traits.StreamTag = std::move(streamTag);
  traits.ContentLoad = (bits & ftContentLoad) != 0;
  traits.ContentSave = (bits & ftContentSave) != 0;
  return traits;
}

void ResetFormatFacts() {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  list.facts.clear();
  // The old strings stay in memory, but with the flag cleared they are rebuilt before the next
  // use.
  list.masksMade = false;
  ++list.generation;
}

int FormatFactsGeneration() {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  return list.generation;
}

bool AddFormatFacts(const TFormatFacts& facts) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  // The first entry for a format number stays and a second is refused. Search and insertion share
  // one lock, so two threads cannot both add the same number.
  for (const TFormatFacts& entered : list.facts)
    if (entered.FormatId == facts.FormatId) return false;
  list.facts.push_back(facts);
  list.masksMade = false;
  return true;
}

void RemoveFormatFacts(int32_t formatId) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (auto it = list.facts.begin(); it != list.facts.end(); ++it) {
    if (it->FormatId == formatId) {
      list.facts.erase(it);
      list.masksMade = false;
      // Must leave the loop at once, since erase has invalidated `it`. One removal is enough
      // because AddFormatFacts keeps the numbers unique.
      return;
    }
  }
}

std::string ThumbnailMasks(TThumbnailProgram program) {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  MakeMasks(list);
  return program == TThumbnailProgram::tool ? list.toolMasks : list.engineMasks;
}

std::string ViewerImageMasks() {
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  MakeMasks(list);
  return list.viewerMasks;
}

int32_t CatalogueTypeOfExtension(std::string_view extension) {
  // Takes the extension with or without its dot; "." alone becomes empty and gives cfNone.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  if (extension.empty()) return cfNone;
  FactsList& list = TheList();
  std::lock_guard<std::mutex> hold(list.lock);
  for (const TFormatFacts& facts : list.facts) {
    // Skipped rather than answered, so a later format that shares the extension and has a
    // catalogue type can still decide.
    if (facts.Listing.CatalogueType == cfNone) continue;
    bool listed = false;
    // The walk cannot be stopped from inside, so the match is accumulated: once true, it stays
    // true through the remaining parts of both lists.
    auto same = [&](std::string_view part) { listed = listed || base::SameTextIgnoringCase(part, extension); };
    ForEachExtension(facts.ExtensionList, same);
    ForEachExtension(facts.OtherExtensions, same);
    if (listed) return facts.Listing.CatalogueType;
  }
  return cfNone;
}

}  // namespace img
